// Intel core PMU: the architectural selection with its model table, global
// control, fixed counters, the overflow interrupt, shared companion
// registers, the hardware-thread exclusion scheme, TSX force abort,
// top-down metrics, Intel event checks, the guest MSR list, CPU hot-plug
// and the boot fix-ups.
#include "intel_core.h"
#include "ds.h"
#include "nolvo/x86/bts.h"
#include "nolvo/x86/lbr.h"

#include "../pmu_internal.h"

#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/kstrtox.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/setup.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/intel_pt.h"
#include "nolvo/x86/processor.h"

// ---- the records a core's hardware threads share ---------------------------------

struct shared_slot {
  spinlock_t lock;
  u64 value;
  u32 msr;
  int refs;
};

struct intel_shared_regs {
  shared_slot regs[EXTRA_REG_MAX];
  int core_id;
  int refcnt;
};


struct intel_excl_cntrs {
  spinlock_t lock;
  u8 state[2][64];
  bool has_exclusive[2];
  int exclusive_present;
  int core_id;
  int refcnt;
  bool sched_started;
};

// ---- MSRs and bits ----------------------------------------------------------

namespace {

constexpr u32 MSR_FIXED_CTR0 = 0x309;
constexpr u32 MSR_FIXED_CTRL = 0x38d;
constexpr u32 MSR_GLOBAL_STATUS = 0x38e;
constexpr u32 MSR_GLOBAL_CTRL = 0x38f;
constexpr u32 MSR_GLOBAL_OVF_CTRL = 0x390;
constexpr u32 MSR_DEBUGCTL = 0x1d9;
constexpr u32 MSR_TSX_FORCE_ABORT = 0x10f;
constexpr u32 MSR_OFFCORE_RSP0 = 0x1a6;
constexpr u32 MSR_OFFCORE_RSP1 = 0x1a7;
constexpr u32 MSR_PERF_METRICS = 0x329;
constexpr u32 MSR_PMC0 = 0xc1;
constexpr u32 MSR_EVNTSEL0 = 0x186;
constexpr u32 MSR_PMC0_FULL = 0x4c1;

constexpr u64 DEBUGCTL_FREEZE_PERFMON_ON_PMI = 1ull << 12;
constexpr u64 DEBUGCTL_FREEZE_IN_SMM = 1ull << 14;

constexpr u64 EVSEL_USR = 1ull << 16, EVSEL_OS = 1ull << 17, EVSEL_EDGE = 1ull << 18, EVSEL_PIN = 1ull << 19,
              EVSEL_INT = 1ull << 20, EVSEL_ANY = 1ull << 21, EVSEL_ENABLE = 1ull << 22, EVSEL_INV = 1ull << 23,
              EVSEL_CMASK = 0xffull << 24, EVSEL_IN_TX = 1ull << 32, EVSEL_IN_TX_CP = 1ull << 33;
constexpr u64 RAW_MASK = 0xFF84FFFFull;

constexpr int IDX_FIXED = 32, IDX_BTS = 47, IDX_METRIC = 48, IDX_GUEST_LBR = 58;
constexpr u64 STATUS_PEBS_OVF = 1ull << 62, STATUS_TRACE = 1ull << 55, STATUS_METRICS = 1ull << 48;
constexpr u64 STATUS_IGNORED = (1ull << 63) | (1ull << 60) | (1ull << 58);

constexpr u64 SLOTS_EVENT = 0x0400;
constexpr u64 GUEST_LBR_EVENT = 0x1b00;

constexpr int FLAG_NO_HT_SHARING = 0x1, FLAG_HAS_RSP_1 = 0x2, FLAG_EXCL_CNTRS = 0x4, FLAG_EXCL_ENABLED = 0x8,
              FLAG_PEB_ALL = 0x10, FLAG_TFA = 0x20;

constexpr int SLOT_RSP0 = 0, SLOT_RSP1 = 1, SLOT_LBR_SELECT = 2, SLOT_NR = EXTRA_REG_MAX;
enum : u8 { EXCL_UNUSED = 0, EXCL_SHARED = 1, EXCL_EXCLUSIVE = 2 };

inline bool skips(struct perf_event *e, u64 flag) { return e->attr.flags & flag; }

// ---- the processor as CPUID and the capability MSR describe it ---------------

struct intel_cpu_id {
  unsigned family, model, stepping, microcode;
  bool arch_perfmon, pdcm, hypervisor, rtm, hle, arch_lbr, tsx_force_abort;
};

intel_cpu_id cpu;

void read_cpu_id(void) {
  u32 r[4];
  u32 &a = r[0], &b = r[1], &c = r[2], &d = r[3];
  cpu = {};
  x86_pmu_cpuid(0, 0, r);
  u32 max_leaf = a;
  x86_pmu_cpuid(1, 0, r);
  cpu.family = (a >> 8) & 0xf;
  cpu.model = (a >> 4) & 0xf;
  if (cpu.family == 0xf) cpu.family += (a >> 20) & 0xff;
  if (cpu.family >= 6) cpu.model |= ((a >> 16) & 0xf) << 4;
  cpu.stepping = a & 0xf;
  cpu.pdcm = c & (1u << 15);
  cpu.hypervisor = c & (1u << 31);
  if (max_leaf >= 7) {
    x86_pmu_cpuid(7, 0, r);
    cpu.hle = b & (1u << 4);
    cpu.rtm = b & (1u << 11);
    cpu.tsx_force_abort = d & (1u << 13);
    cpu.arch_lbr = d & (1u << 19);
  }
  if (max_leaf >= 0xa) {
    x86_pmu_cpuid(0xa, 0, r);
    cpu.arch_perfmon = (a & 0xff) && ((a >> 8) & 0xff) > 1;
  }
  cpu.microcode = boot_cpu_data.microcode;
}

// True when the microcode is at least the revision a table lists for this
// model and stepping, or the table lists neither.
struct ucode_min {
  u8 model, stepping;
  u32 rev;
};
bool ucode_at_least(const ucode_min *t, unsigned n) {
  for (unsigned i = 0; i < n; i++)
    if (t[i].model == cpu.model && t[i].stepping == cpu.stepping) return cpu.microcode >= t[i].rev;
  return true;
}

// ---- per-CPU Intel state ------------------------------------------------------

struct x86_pmu_cpu_state *icpu(void) { return x86_pmu_this_cpu(); }

// Boot settings.
bool perf_v4_pmi_setting;
bool allow_tsx_force_abort = true;
char pmu_name_str[30];
unsigned format_set;
const ucode_min *isolation_table;
unsigned isolation_len;

// ---- generic events ----------------------------------------------------------------

// Cycles, instructions, cache references and misses, branches and misses,
// bus cycles, front-end and back-end stalls (set by the model), reference
// cycles.
const u64 intel_generic_defaults[10] = {
    0x003c, 0x00c0, 0x4f2e, 0x412e, 0x00c4, 0x00c5, 0x013c, 0, 0, 0x0300,
};
u64 intel_generic_events[10];

u64 intel_generic_event_config(int id) { return intel_generic_events[id]; }

// ---- global control ------------------------------------------------------------

bool bts_counting(void) { return x86_pmu_this_cpu()->counting_mask & (1ull << IDX_BTS); }

void intel_pmu_disable_all(void) {
  x86_pmu_wrmsr(MSR_GLOBAL_CTRL, 0);
  if (bts_counting()) intel_pmu_disable_bts();
  intel_pmu_pebs_disable_all();
  intel_pmu_lbr_disable_all();
}

// Set while the overflow interrupt starts the counters again: the branch
// records keep their filter then (and on version 4 and later the
// acknowledge has unfrozen them already).
bool restart_from_pmi;

void intel_pmu_enable_all(int added) {
  (void)added;
  struct x86_pmu_cpu_state *c = icpu();
  intel_pmu_lbr_enable_all(restart_from_pmi);
  intel_pmu_pebs_enable_all();
  x86_pmu_wrmsr(MSR_GLOBAL_CTRL, x86_pmu_desc.global_ctrl & ~c->guest_mask);
  if (bts_counting()) {
    struct perf_event *event = x86_pmu_this_cpu()->event_on_counter[IDX_BTS];
    if (event) intel_pmu_enable_bts(event->x86.hw_config);
  }
}

void intel_tfa_pmu_enable_all(int added) {
  struct x86_pmu_cpu_state *s = x86_pmu_this_cpu();
  struct x86_pmu_cpu_state *c = icpu();
  if (!(s->counting_mask & (1ull << 3)) && c->tfa_shadow) {
    c->tfa_shadow = 0;
    x86_pmu_wrmsr(MSR_TSX_FORCE_ABORT, 0);
  }
  intel_pmu_enable_all(added);
}

// Fixed counter n's 4-bit field in the fixed-counter control.
void fixed_field_write(int n, u64 bits, u64 pebs_bit) {
  u64 ctrl = x86_pmu_rdmsr(MSR_FIXED_CTRL);
  ctrl &= ~((0xfull << (4 * n)) | (1ull << (32 + n)));
  ctrl |= (bits << (4 * n)) | pebs_bit;
  x86_pmu_wrmsr(MSR_FIXED_CTRL, ctrl);
}

bool is_metric_idx(int idx) { return idx >= IDX_METRIC && idx < IDX_METRIC + 4; }
bool is_topdown_idx(int idx) { return is_metric_idx(idx) || idx == IDX_FIXED + 3; }
bool is_metric_event(struct perf_event *e) {
  u64 c = e->attr.config & 0xffff;
  return x86_pmu_desc.perf_capabilities & (1ull << 15) && (c & 0xff) == 0 && c >= 0x8000 && c <= 0x8300;
}
bool is_slots_event(struct perf_event *e) { return (e->attr.config & 0xffff) == SLOTS_EVENT; }
bool is_topdown_event(struct perf_event *e) { return is_metric_event(e) || is_slots_event(e); }

// Other users of fixed counter 3 (the slots event and the four metrics)
// that count now, besides `idx`.
bool fixed3_has_other_user(int idx) {
  u64 users = (1ull << (IDX_FIXED + 3)) | (0xfull << IDX_METRIC);
  return x86_pmu_this_cpu()->counting_mask & users & ~(1ull << idx);
}

void intel_pmu_enable_event(struct perf_event *event) {
  struct x86_hw_event *hw = &event->x86;
  struct x86_pmu_cpu_state *c = icpu();
  int idx = hw->counter;
  u64 bit = 1ull << idx;
  if (idx == IDX_BTS) {
    if (x86_pmu_this_cpu()->is_enabled) intel_pmu_enable_bts(hw->hw_config);
    return;
  }
  if (perf_event_precision(event)) intel_pmu_pebs_enable(event);
  if (skips(event, perf_attr_skip_host)) c->guest_mask |= bit;
  if (skips(event, perf_attr_skip_guest)) c->host_mask |= bit;
  if (hw->hw_config & EVSEL_IN_TX_CP) c->checkpoint_mask |= bit;
  if (idx == IDX_GUEST_LBR) return;
  if (idx < IDX_FIXED) {
    // Global control gates the counters: the select is written at once.
    if (hw->extra_reg.slot != EXTRA_REG_NONE && hw->extra_reg.msr) x86_pmu_wrmsr(hw->extra_reg.msr, hw->extra_reg.value);
    x86_pmu_wrmsr(hw->config_msr, (hw->hw_config | EVSEL_ENABLE) & ~c->exclusion_mask);
    return;
  }
  if (idx < IDX_FIXED + 4 || is_metric_idx(idx)) {
    int n = is_metric_idx(idx) ? 3 : idx - IDX_FIXED;
    if (is_topdown_idx(idx) && fixed3_has_other_user(idx)) return;
    u64 bits = 0x8;
    if (hw->hw_config & EVSEL_USR) bits |= 0x2;
    if (hw->hw_config & EVSEL_OS) bits |= 0x1;
    if (hw->hw_config & EVSEL_ANY) bits |= 0x4;
    u64 pebs = (x86_pmu_desc.perf_capabilities & (1ull << 14) && perf_event_precision(event)) ? 1ull << (32 + n) : 0;
    fixed_field_write(n, bits, pebs);
    return;
  }
  pr_warn("core: Failed to enable the event with invalid index %d\n", idx);
}

void intel_pmu_disable_event(struct perf_event *event) {
  struct x86_hw_event *hw = &event->x86;
  struct x86_pmu_cpu_state *c = icpu();
  int idx = hw->counter;
  if (idx == IDX_BTS) {
    intel_pmu_disable_bts();
    intel_pmu_drain_bts_buffer();
    return;
  }
  u64 bit = 1ull << idx;
  c->guest_mask &= ~bit;
  c->host_mask &= ~bit;
  c->checkpoint_mask &= ~bit;
  if (idx < IDX_FIXED) {
    x86_pmu_stop_one(event);
  } else if (idx < IDX_FIXED + 4 || is_metric_idx(idx)) {
    if (!(is_topdown_idx(idx) && fixed3_has_other_user(idx))) fixed_field_write(is_metric_idx(idx) ? 3 : idx - IDX_FIXED, 0, 0);
  } else if (idx != IDX_GUEST_LBR) {
    pr_warn("core: Failed to disable the event with invalid index %d\n", idx);
  }
  if (perf_event_precision(event)) intel_pmu_pebs_disable(event);
}

// The "core" (version 1) start: events that exclude the host do not start.
void core_pmu_enable_event(struct perf_event *event) {
  if (!skips(event, perf_attr_skip_host)) x86_pmu_start_one(event);
}

void core_pmu_enable_all(int added) {
  (void)added;
  struct x86_pmu_cpu_state *s = x86_pmu_this_cpu();
  for (int i = 0; i < x86_pmu_desc.generic_counters; i++)
    if ((s->counting_mask & (1ull << i)) && !skips(s->event_on_counter[i], perf_attr_skip_host))
      x86_pmu_start_one(s->event_on_counter[i]);
}

// ---- top-down metrics -----------------------------------------------------------

u64 metric_value(int i, u64 slots, u64 metrics) {
  return slots * ((metrics >> (8 * i)) & 0xff) / 255;
}

u64 topdown_value_of(struct perf_event *e, u64 slots, u64 metrics) {
  if (is_slots_event(e)) return slots;
  return metric_value((int)((e->attr.config >> 8) & 0x3), slots, metrics);
}

// Each event counts from the pair of its own last update; the new pair is
// saved in it.
void topdown_account(struct perf_event *e, u64 slots, u64 metrics) {
  struct x86_hw_event *hw = &e->x86;
  u64 now = topdown_value_of(e, slots, metrics);
  u64 before = topdown_value_of(e, hw->saved_slots, hw->saved_metrics);
  if (now > before) atomic64_add((s64)(now - before), &e->count);
  hw->saved_slots = slots;
  hw->saved_metrics = metrics;
}

u64 icl_update_topdown_event(struct perf_event *event) {
  struct x86_pmu_cpu_state *s = x86_pmu_this_cpu();
  u64 slots = x86_pmu_rdpmc(0x40000003) & x86_pmu_desc.counter_mask;
  u64 metrics = x86_pmu_rdpmc(0x20000000);
  struct perf_event *counted[5];
  int n = 0;
  for (int idx = IDX_FIXED + 3; idx < IDX_METRIC + 4; idx++) {
    if (!is_topdown_idx(idx) || !(s->counting_mask & (1ull << idx))) continue;
    struct perf_event *o = s->event_on_counter[idx];
    if (!o || o == event) continue;
    topdown_account(o, slots, metrics);
    counted[n++] = o;
  }
  if (event) topdown_account(event, slots, metrics);
  int idx = event ? event->x86.counter : -1;
  if (event && (idx < 0 || !(s->counting_mask & (1ull << idx)))) {
    // Stopped: its pair is kept for its next start, the registers run on.
    return slots;
  }
  // Fixed counter 3 before the metrics register. Every event that was just
  // brought up to date counts from 0 again, or the next update would find
  // its saved pair above the registers and lose what they counted.
  x86_pmu_wrmsr(MSR_FIXED_CTR0 + 3, 0);
  x86_pmu_wrmsr(MSR_PERF_METRICS, 0);
  for (int i = 0; i < n; i++) counted[i]->x86.saved_slots = counted[i]->x86.saved_metrics = 0;
  if (event) event->x86.saved_slots = event->x86.saved_metrics = 0;
  return slots;
}

int icl_set_topdown_event_period(struct perf_event *event) {
  struct x86_hw_event *hw = &event->x86;
  if ((u64)event->period_remaining == x86_pmu_desc.period_max) {
    x86_pmu_wrmsr(MSR_FIXED_CTR0 + 3, 0);
    x86_pmu_wrmsr(MSR_PERF_METRICS, 0);
    hw->saved_slots = hw->saved_metrics = 0;
  } else if (is_slots_event(event) && (hw->saved_slots || hw->saved_metrics)) {
    x86_pmu_wrmsr(MSR_FIXED_CTR0 + 3, hw->saved_slots);
    x86_pmu_wrmsr(MSR_PERF_METRICS, hw->saved_metrics);
  }
  perf_event_update_userpage(event);
  return 0;
}

void intel_pmu_read_event(struct perf_event *event) {
  if (event->x86.x86_flags & PERF_X86_EVENT_AUTO_RELOAD) {
    intel_pmu_auto_reload_read(event);
    return;
  }
  if (event->x86.x86_flags & PERF_X86_EVENT_TOPDOWN && x86_pmu_desc.topdown_update) {
    // A slots leader read outside an adding transaction: the PMU is off
    // meanwhile, so the group's registers are read and reset together.
    bool off = event->group_leader == event && is_slots_event(event) && event->pmu &&
               x86_pmu_this_cpu()->txn_kind != PERF_TXN_ADD;
    if (off) perf_pmu_disable_nested(event->pmu);
    x86_pmu_desc.topdown_update(event);
    if (off) perf_pmu_enable_nested(event->pmu);
    return;
  }
  x86_perf_event_update(event);
}

// The PEBS part of adding and removing an event, and of task switches.
// PEBS and the branch records both follow an event's add and delete and
// the context switches (the branch records pass over events without them).
void intel_pmu_add_event(struct perf_event *event) {
  if (perf_event_precision(event)) intel_pmu_pebs_add(event);
  intel_pmu_lbr_add(event);
}
void intel_pmu_del_event(struct perf_event *event) {
  if (perf_event_precision(event)) intel_pmu_pebs_del(event);
  intel_pmu_lbr_del(event);
}
void intel_pmu_sched_task(struct perf_ctx *ctx, bool in) {
  intel_pmu_pebs_sched_task(ctx, in);
  intel_pmu_lbr_sched_task(ctx, in);
}

// ---- the overflow interrupt --------------------------------------------------

void intel_pmu_reset(void) {
  unsigned long flags;
  local_irq_save(flags);
  pr_info("core: clearing PMU state on CPU#%d\n", 0);  // one processor
  for (int i = 0; i < x86_pmu_desc.generic_counters; i++) {
    x86_pmu_wrmsr(x86_pmu_config_addr(i), 0);
    x86_pmu_wrmsr(x86_pmu_event_addr(i), 0);
  }
  for (int i = 0; i < x86_pmu_desc.fixed_counters; i++) x86_pmu_wrmsr(MSR_FIXED_CTR0 + i, 0);
  x86_pmu_wrmsr(MSR_FIXED_CTRL, 0);
  x86_pmu_wrmsr(MSR_GLOBAL_OVF_CTRL, ~0ull);  // every status bit
  if (x86_pmu_desc.version >= 2) x86_pmu_wrmsr(MSR_PEBS_ENABLE, 0);
  x86_pmu_wrmsr(MSR_DEBUGCTL, 0);
  icpu()->pebs_enabled = 0;
  local_irq_restore(flags);
}

// The branch records are read by the caller, before the acknowledge.
int handle_pmi_common(struct saved_regs *regs, u64 status) {
  struct x86_pmu_cpu_state *s = x86_pmu_this_cpu();
  struct x86_pmu_cpu_state *c = icpu();
  int handled = 0;
  irq_stat.apic_perf_irqs++;
  status &= ~STATUS_IGNORED;
  u64 pebs_owned = (x86_pmu_desc.pmu_flags & FLAG_PEB_ALL) ? c->pebs_enabled : (c->pebs_enabled & 0xff);
  status &= ~pebs_owned;
  if (status & STATUS_PEBS_OVF) {
    handled++;
    u64 old = c->pebs_enabled;
    if (x86_pmu_desc.pebs_flush) x86_pmu_desc.pebs_flush(regs, nullptr);
    status &= x86_pmu_desc.global_ctrl | STATUS_TRACE;
    if (old != c->pebs_enabled) x86_pmu_wrmsr(MSR_PEBS_ENABLE, c->pebs_enabled);
  }
  if (status & STATUS_TRACE) {
    handled++;
    status &= ~STATUS_TRACE;
    struct perf_guest_info_callbacks *g = perf_guest_callbacks();
    if (g && g->handle_intel_pt_intr && g->is_in_guest && g->is_in_guest()) g->handle_intel_pt_intr();
    else intel_pt_interrupt();
  }
  if (status & STATUS_METRICS) {
    handled++;
    status &= ~STATUS_METRICS;
    if (x86_pmu_desc.topdown_update) x86_pmu_desc.topdown_update(nullptr);
  }
  status |= c->checkpoint_mask;
  for (int bit = 0; bit < 64; bit++) {
    if (!(status & (1ull << bit))) continue;
    if (!(s->counting_mask & (1ull << bit))) continue;
    struct perf_event *event = s->event_on_counter[bit];
    if (!event) continue;
    handled++;
    x86_perf_event_update(event);
    if (c->checkpoint_mask & (1ull << bit)) {
      x86_pmu_wrmsr(event->x86.counter_msr, 0);
      event->last_raw = 0;
    }
    if (!x86_perf_event_set_period(event)) continue;
    struct perf_sample_info info;
    perf_sample_init(&info, 0, event->period_last);
    if (event->attr.sample_kinds & perf_sample_with_branch_stack) intel_pmu_lbr_sample(&info);
    if (perf_overflow_report(event, &info, regs)) x86_pmu_stop(event, 0);
  }
  return handled;
}

int intel_pmu_handle_irq(struct saved_regs *regs) {
  struct x86_pmu_cpu_state *s = x86_pmu_this_cpu();
  bool late_ack = x86_pmu_desc.ack_at_end;
  int handled = 0, loops = 0;
  if (!late_ack) x86_pmu_lvtpc_write(APIC_LVTPC_DM_NMI);
  intel_bts_disable_local();
  int was_enabled = s->is_enabled;
  s->is_enabled = 0;
  x86_pmu_wrmsr(MSR_GLOBAL_CTRL, 0);
  if (bts_counting()) intel_pmu_disable_bts();
  handled += intel_pmu_drain_bts_buffer();
  handled += intel_bts_interrupt();
  u64 status = x86_pmu_rdmsr(MSR_GLOBAL_STATUS);
  while (status) {
    if (++loops > 100) {
      static bool warned;
      if (!warned) {
        warned = true;
        WARN(1, "perfevents: irq loop stuck!\n");
        x86_pmu_print_debug_registers();
      }
      intel_pmu_reset();
      break;
    }
    // The records first: acknowledging the status unfreezes them.
    intel_pmu_lbr_read();
    x86_pmu_wrmsr(MSR_GLOBAL_OVF_CTRL, status);
    handled += handle_pmi_common(regs, status);
    status = x86_pmu_rdmsr(MSR_GLOBAL_STATUS);
  }
  s->is_enabled = was_enabled;
  if (was_enabled) {
    restart_from_pmi = true;
    x86_pmu_desc.start_all(0);
    restart_from_pmi = false;
  }
  intel_bts_enable_local();
  if (late_ack) x86_pmu_lvtpc_write(APIC_LVTPC_DM_NMI);
  return handled;
}

// Counters freeze on overflow (version 4).
void restart_bts(void) {
  struct perf_event *event = x86_pmu_this_cpu()->event_on_counter[IDX_BTS];
  if (event && bts_counting()) intel_pmu_enable_bts(event->x86.hw_config);
}

int intel_pmu_handle_irq_v4(struct saved_regs *regs) {
  struct x86_pmu_cpu_state *s = x86_pmu_this_cpu();
  int was_enabled = s->is_enabled;
  int handled = 0;
  s->is_enabled = 0;
  bool bts = bts_counting();
  if (bts) {
    intel_pmu_disable_bts();
    handled += intel_pmu_drain_bts_buffer();
  }
  u64 status = x86_pmu_rdmsr(MSR_GLOBAL_STATUS);
  if (!status) {
    x86_pmu_lvtpc_write(APIC_LVTPC_DM_NMI);
    status = x86_pmu_rdmsr(MSR_GLOBAL_STATUS);
    if (!status) {
      if (bts) restart_bts();
      s->is_enabled = was_enabled;
      return handled;
    }
  }
  intel_pmu_lbr_read();
  handled += handle_pmi_common(regs, status);
  x86_pmu_lvtpc_write(APIC_LVTPC_DM_NMI);
  x86_pmu_wrmsr(MSR_GLOBAL_OVF_CTRL, status);
  if (bts) restart_bts();
  s->is_enabled = was_enabled;
  return handled;
}

// ---- configure -------------------------------------------------------------------

// An event counting branch instructions (the generic id's event and unit mask).
bool is_branch_instructions(struct perf_event *event) {
  u64 br = intel_generic_events[4] & 0xffff;
  return br && (event->x86.hw_config & 0xffff) == br;
}

// The BTS event: branch instructions with period 1, not in frequency mode.
bool is_bts_event(struct perf_event *event) {
  return is_branch_instructions(event) && !(event->attr.flags & perf_attr_use_frequency) && event->period == 1;
}

// A precise event: automatic reload, multi-record PEBS when its sample
// types allow, the model's substitute.
void intel_pebs_configure(struct perf_event *event) {
  const struct perf_open_attr &a = event->attr;
  bool wakeup_count = a.wakeup_threshold && !(a.flags & perf_attr_wakeup_by_bytes);
  if (!(a.flags & perf_attr_use_frequency) && !wakeup_count) {
    event->x86.x86_flags |= PERF_X86_EVENT_AUTO_RELOAD;
    u64 types = x86_pmu_desc.multi_pebs_sample_types;
    if (a.flags & perf_attr_use_clock_id) types &= ~perf_sample_with_time;
    if (!(a.flags & perf_attr_skip_kernel)) types &= ~perf_sample_with_user_regs;
    if (a.user_regs_mask & ~0x3FFull) types &= ~(perf_sample_with_user_regs | perf_sample_with_intr_regs);
    if (!(a.sample_kinds & ~types)) event->x86.x86_flags |= PERF_X86_EVENT_LARGE_PEBS;
  }
  if (x86_pmu_desc.pebs_substitute) x86_pmu_desc.pebs_substitute(event);
  // The PEBS flush takes the chain from the interrupted registers.
  if (a.sample_kinds & perf_sample_with_callchain) event->attr.sample_kinds |= perf_sample_early_callchain;
}

int intel_pmu_configure(struct perf_event *event) {
  int ret = x86_pmu_configure(event);
  if (ret) return ret;
  if (is_bts_event(event)) {
    ret = intel_pmu_bts_event_setup(event);
    if (ret) return ret;
  }
  if (perf_event_precision(event)) {
    if ((event->attr.config & 0xffff) == GUEST_LBR_EVENT) return -EINVAL;
    intel_pebs_configure(event);
  }
  // A branch stack; or the IP fix-up of the older PEBS formats, which reads
  // the last branch record: the generic configure gave that event its
  // filter, and it uses the records as well.
  bool branch_stack = event->attr.sample_kinds & perf_sample_with_branch_stack;
  if (event->attr.branch_filter && (branch_stack || perf_event_precision(event) > 1)) {
    if (!x86_pmu_desc.lbr_nr) return -EOPNOTSUPP;
    // The BTS event already holds its facility: only the filter is set up.
    ret = is_bts_event(event) ? intel_pmu_setup_lbr_filter(event) : intel_pmu_lbr_event_setup(event);
    if (ret) return ret;
  }
  if ((event->attr.flags & perf_attr_aux_output)) {
    if (!perf_event_precision(event)) return -EINVAL;
    event->x86.x86_flags |= PERF_X86_EVENT_PEBS_VIA_PT;
  }
  if (event->attr.type != PERF_TYPE_RAW) return 0;

  if (x86_pmu_desc.perf_capabilities & (1ull << 15) && is_topdown_event(event)) {
    if (event->attr.config1 || event->attr.config2) return -EINVAL;
    if (event->attr.config & (EVSEL_EDGE | EVSEL_PIN | EVSEL_ANY | EVSEL_INV | EVSEL_CMASK | EVSEL_IN_TX |
                              EVSEL_IN_TX_CP))
      return -EINVAL;
    if (is_metric_event(event)) {
      struct perf_event *leader = event->group_leader;
      if (event->attr.sample_interval) return -EINVAL;
      if (leader == event || !is_slots_event(leader) || leader->attr.sample_interval) return -EINVAL;
      event->event_traits |= PERF_EV_SIBLING_ONLY;
      leader->x86.x86_flags |= PERF_X86_EVENT_TOPDOWN;
    }
    event->x86.x86_flags |= PERF_X86_EVENT_TOPDOWN;
  }

  if (event->attr.config & EVSEL_ANY) {
    if (x86_pmu_desc.version < 3) return -EINVAL;
    if (sysctl_perf_event_paranoid >= 1 && !capable(CAP_PERFMON) && !capable(CAP_SYS_ADMIN)) return -EACCES;
    event->x86.hw_config |= EVSEL_ANY;
  }
  return 0;
}

int hsw_configure(struct perf_event *event) {
  int ret = intel_pmu_configure(event);
  if (ret) return ret;
  if ((cpu.rtm || cpu.hle) && event->attr.type == PERF_TYPE_RAW)
    event->x86.hw_config |= event->attr.config & (EVSEL_IN_TX | EVSEL_IN_TX_CP);
  u64 tx = event->x86.hw_config & (EVSEL_IN_TX | EVSEL_IN_TX_CP);
  if (tx && ((event->attr.config & EVSEL_ANY) || perf_event_precision(event))) return -EOPNOTSUPP;
  if (event->x86.hw_config & EVSEL_IN_TX_CP && event->period >= 1 && event->period <= 0x7FFFFFFE)
    return -EOPNOTSUPP;
  return 0;
}

// Version 1: events without the host or guest side are not supported.
int core_pmu_configure(struct perf_event *event) {
  if (skips(event, perf_attr_skip_host) && skips(event, perf_attr_skip_guest)) return -EINVAL;
  return x86_pmu_configure(event);
}

u64 nhm_limit_period(struct perf_event *event, u64 left) {
  (void)event;
  return left < 32 ? 32 : left;
}

u64 bdw_limit_period(struct perf_event *event, u64 left) {
  if ((event->x86.hw_config & 0xffff) == 0x01c0) {
    if (left < 128) left = 128;
    left &= ~0x3full;
  }
  return left;
}

int intel_pmu_check_period(struct perf_event *event, u64 value) {
  return is_branch_instructions(event) && !(event->attr.flags & perf_attr_use_frequency) && value == 1 ? -EINVAL : 0;
}

// ---- shared companion registers -------------------------------------------------


bool take_shared_slot(intel_shared_regs *sr, int slot, u32 msr, u64 value) {
  shared_slot *r = &sr->regs[slot];
  unsigned long flags;
  spin_lock_irqsave(&r->lock, flags);
  bool ok = !r->refs || (r->value == value && r->msr == msr);
  if (ok) {
    r->refs++;
    r->value = value;
    r->msr = msr;
  }
  spin_unlock_irqrestore(&r->lock, flags);
  return ok;
}

void put_shared_slot(intel_shared_regs *sr, int slot) {
  shared_slot *r = &sr->regs[slot];
  unsigned long flags;
  spin_lock_irqsave(&r->lock, flags);
  if (r->refs) r->refs--;
  spin_unlock_irqrestore(&r->lock, flags);
}

// Moves an off-core event to the other response register when its value
// fits there; false when it does not.
bool alter_offcore(struct perf_event *event) {
  struct x86_extra_reg_use *er = &event->x86.extra_reg;
  int other = er->slot == SLOT_RSP0 ? SLOT_RSP1 : SLOT_RSP0;
  for (extra_msr_rule *r = x86_pmu_desc.companion_rules; r && r->msr; r++) {
    if (r->slot != other) continue;
    if (event->attr.config1 & ~r->valid_mask) return false;
    er->slot = other;
    er->msr = other == SLOT_RSP0 ? MSR_OFFCORE_RSP0 : MSR_OFFCORE_RSP1;
    event->x86.hw_config = (event->x86.hw_config & ~0xffffull) | (other == SLOT_RSP0 ? 0x01b7 : 0x01bb);
    return true;
  }
  return false;
}

// The shared registers are those of the state asked for: a scratch state
// (validation) has none, and leaves the processor's and the events' own
// allocations as they are.
bool take_extra(struct x86_pmu_cpu_state *s, struct perf_event *event) {
  intel_shared_regs *sr = s->shared_regs;
  struct x86_extra_reg_use *er = &event->x86.extra_reg;
  if (er->slot < 0 || er->allocated) return true;
  if (!sr) return true;
  int first = er->slot;
  for (;;) {
    if (take_shared_slot(sr, er->slot, er->msr, er->value)) {
      er->allocated = true;
      return true;
    }
    if (!(x86_pmu_desc.pmu_flags & FLAG_HAS_RSP_1) || (er->slot != SLOT_RSP0 && er->slot != SLOT_RSP1)) break;
    if (!alter_offcore(event) || er->slot == first) break;
  }
  return false;
}

bool take_branch_filter(struct x86_pmu_cpu_state *s, struct perf_event *event) {
  intel_shared_regs *sr = s->shared_regs;
  struct x86_branch_reg_use *br = &event->x86.branch_reg;
  if (br->slot < 0 || br->allocated || !sr) return true;
  if (!take_shared_slot(sr, SLOT_LBR_SELECT, 0, br->value)) return false;
  br->allocated = true;
  return true;
}

void put_extra_and_branch(struct x86_pmu_cpu_state *c, struct perf_event *event) {
  if (!c->shared_regs) return;
  if (event->x86.extra_reg.allocated) {
    put_shared_slot(c->shared_regs, event->x86.extra_reg.slot);
    event->x86.extra_reg.allocated = false;
  }
  if (event->x86.branch_reg.allocated) {
    put_shared_slot(c->shared_regs, SLOT_LBR_SELECT);
    event->x86.branch_reg.allocated = false;
  }
}

// ---- hardware-thread exclusion ------------------------------------------------

// This CPU's copy of a constraint at collection position idx, to be
// changed for one scheduling pass; null without a copy area.
counter_constraint *dyn_copy(int idx, const counter_constraint *c) {
  counter_constraint *area = icpu()->dynamic_constraints;
  if (!area) return nullptr;
  if (c >= area && c < area + X86_PMC_IDX_MAX) return const_cast<counter_constraint *>(c);
  counter_constraint *d = &area[idx];
  *d = *c;
  d->flags |= PERF_X86_EVENT_DYNAMIC;
  return d;
}

const counter_constraint *excl_filter(struct x86_pmu_cpu_state *s, struct perf_event *event, int idx,
                                      const counter_constraint *c) {
  intel_excl_cntrs *x = s->excl_cntrs;
  if (!x || !(x86_pmu_desc.pmu_flags & FLAG_EXCL_ENABLED) || s->is_scratch) return c;
  int tid = s->excl_thread_id, other = tid ^ 1;
  counter_constraint *d = dyn_copy(idx, c);
  if (!d) return c;
  bool excl = event->x86.x86_flags & PERF_X86_EVENT_EXCL;
  if (excl && !(event->x86.x86_flags & PERF_X86_EVENT_EXCL_ACCT)) {
    event->x86.x86_flags |= PERF_X86_EVENT_EXCL_ACCT;
    if (x->exclusive_present++ == 0) x->has_exclusive[tid] = true;
  }
  for (int i = 0; i < X86_PMC_IDX_MAX; i++) {
    if (!(d->counters & (1ull << i))) continue;
    u8 st = x->state[other][i];
    if (st == EXCL_EXCLUSIVE || (excl && st == EXCL_SHARED)) d->counters &= ~(1ull << i);
  }
  d->weight = __builtin_popcountll(d->counters);
  return d->weight ? d : &x86_empty_constraint;
}

void intel_start_scheduling(struct x86_pmu_cpu_state *s) {
  intel_excl_cntrs *x = icpu()->excl_cntrs;
  if (!x || s->is_scratch || !(x86_pmu_desc.pmu_flags & FLAG_EXCL_ENABLED)) return;
  spin_lock(&x->lock);
  x->sched_started = true;
}

void intel_commit_scheduling(struct x86_pmu_cpu_state *s, int i, int cntr) {
  struct x86_pmu_cpu_state *ic = icpu();
  intel_excl_cntrs *x = ic->excl_cntrs;
  if (!x || s->is_scratch || !(x86_pmu_desc.pmu_flags & FLAG_EXCL_ENABLED) || cntr >= 64) return;
  struct perf_event *e = s->collected[i];
  x->state[ic->excl_thread_id][cntr] = (e->x86.x86_flags & PERF_X86_EVENT_EXCL) ? EXCL_EXCLUSIVE : EXCL_SHARED;
}

void intel_stop_scheduling(struct x86_pmu_cpu_state *s) {
  intel_excl_cntrs *x = icpu()->excl_cntrs;
  if (!x || s->is_scratch || !(x86_pmu_desc.pmu_flags & FLAG_EXCL_ENABLED) || !x->sched_started) return;
  x->sched_started = false;
  spin_unlock(&x->lock);
}

void intel_tfa_commit_scheduling(struct x86_pmu_cpu_state *s, int i, int cntr) {
  intel_commit_scheduling(s, i, cntr);
  struct x86_pmu_cpu_state *ic = icpu();
  if (!s->is_scratch && cntr == 3 && !ic->tfa_shadow) {
    ic->tfa_shadow = 1;
    x86_pmu_wrmsr(MSR_TSX_FORCE_ABORT, 1);
  }
}

// ---- constraint look-up ------------------------------------------------------------

constexpr counter_constraint guest_lbr_constraint = counter_constraint_make(0, 0, 1ull << IDX_GUEST_LBR);
constexpr counter_constraint bts_constraint = counter_constraint_make(0, 0, 1ull << IDX_BTS);
constexpr counter_constraint counter0_constraint = counter_constraint_make(0, 0, 0x1);
constexpr counter_constraint counter2_constraint = counter_constraint_make(0, 0, 0x4);
constexpr counter_constraint fixed0_constraint = counter_constraint_make(0, 0, 1ull << IDX_FIXED);

// A table's entry for an event, its flags given to the event; null when none matches.
const counter_constraint *table_constraint(const counter_constraint *table, struct perf_event *event) {
  const counter_constraint *c = counter_constraint_lookup(table, event->x86.hw_config);
  if (c) event->x86.x86_flags |= (u32)c->flags;
  return c;
}

const counter_constraint *intel_get_event_constraints_base(struct x86_pmu_cpu_state *s, int idx, struct perf_event *event) {
  if ((event->x86.hw_config & 0xffff) == GUEST_LBR_EVENT) return &guest_lbr_constraint;
  if (is_bts_event(event)) return &bts_constraint;
  if (!take_extra(s, event)) return &x86_empty_constraint;
  if (!take_branch_filter(s, event)) {
    put_extra_and_branch(s, event);
    return &x86_empty_constraint;
  }
  const counter_constraint *c = intel_pebs_constraints(event);
  if (!c) c = table_constraint(x86_pmu_desc.constraints, event);
  if (!c) c = &x86_unconstrained;
  const counter_constraint *cached = s->collected_constraint[idx];
  counter_constraint *area = s->dynamic_constraints;
  if (cached && area && cached >= area && cached < area + X86_PMC_IDX_MAX) {
    counter_constraint *d = const_cast<counter_constraint *>(cached);
    d->counters = c->counters;
    d->weight = c->weight;
    return d;
  }
  return c;
}

const counter_constraint *intel_get_event_constraints(struct x86_pmu_cpu_state *s, int idx, struct perf_event *event) {
  return excl_filter(s, event, idx, intel_get_event_constraints_base(s, idx, event));
}

const counter_constraint *hsw_get_event_constraints(struct x86_pmu_cpu_state *s, int idx, struct perf_event *event) {
  const counter_constraint *c = intel_get_event_constraints(s, idx, event);
  if (event->x86.hw_config & EVSEL_IN_TX_CP) return (c->counters & (1ull << 2)) ? &counter2_constraint : &x86_empty_constraint;
  return c;
}

const counter_constraint *icl_get_event_constraints(struct x86_pmu_cpu_state *s, int idx, struct perf_event *event) {
  if (perf_event_precision(event) == 3 && (event->x86.hw_config & 0xffff) == 0x01c0) return &fixed0_constraint;
  return hsw_get_event_constraints(s, idx, event);
}

const counter_constraint *glp_get_event_constraints(struct x86_pmu_cpu_state *s, int idx, struct perf_event *event) {
  if (perf_event_precision(event) == 3) return &counter0_constraint;
  return intel_get_event_constraints(s, idx, event);
}

const counter_constraint *tnt_get_event_constraints(struct x86_pmu_cpu_state *s, int idx, struct perf_event *event) {
  if (perf_event_precision(event) == 3)
    return (event->x86.hw_config & 0xffff) == 0x00c0 ? &fixed0_constraint : &counter0_constraint;
  return intel_get_event_constraints(s, idx, event);
}

const counter_constraint *tfa_get_event_constraints(struct x86_pmu_cpu_state *s, int idx, struct perf_event *event) {
  const counter_constraint *c = hsw_get_event_constraints(s, idx, event);
  if (!allow_tsx_force_abort && (c->counters & (1ull << 3))) {
    counter_constraint *d = dyn_copy(idx, c);
    if (d) {
      d->counters &= ~(1ull << 3);
      d->weight--;
      return d;
    }
  }
  return c;
}

void intel_put_event_constraints(struct x86_pmu_cpu_state *s, struct perf_event *event) {
  put_extra_and_branch(s, event);
  struct x86_pmu_cpu_state *ic = icpu();
  intel_excl_cntrs *x = ic->excl_cntrs;
  if (!x || s->is_scratch) return;
  if (event->x86.x86_flags & PERF_X86_EVENT_EXCL_ACCT) {
    event->x86.x86_flags &= ~PERF_X86_EVENT_EXCL_ACCT;
    if (--x->exclusive_present == 0) x->has_exclusive[ic->excl_thread_id] = false;
  }
  int cntr = event->x86.counter;
  if (cntr >= 0 && cntr < 64) x->state[ic->excl_thread_id][cntr] = EXCL_UNUSED;
}

// ---- AUX output ---------------------------------------------------------------------

// A precise event may write its records into the AUX area of a processor
// trace event where PEBS output into the trace exists.
int intel_pmu_aux_output_match(struct perf_event *event) {
  if (!(x86_pmu_desc.perf_capabilities & (1ull << 16))) return 0;
  return is_intel_pt_event(event);
}

// ---- guest MSR list ----------------------------------------------------------------

struct x86_pmu_guest_msr guest_msrs_buf[32];

struct x86_pmu_guest_msr *intel_guest_get_msrs(int *nr) {
  struct x86_pmu_cpu_state *c = icpu();
  u64 pebs_mask = (x86_pmu_desc.pmu_flags & FLAG_PEB_ALL) ? c->pebs_enabled : (c->pebs_enabled & 0xff);
  guest_msrs_buf[0] = {MSR_GLOBAL_CTRL, x86_pmu_desc.global_ctrl & ~c->guest_mask,
                       x86_pmu_desc.global_ctrl & ~c->host_mask & ~pebs_mask};
  *nr = 1;
  if (x86_pmu_desc.has_pebs && x86_pmu_desc.pebs_lacks_isolation) {
    guest_msrs_buf[1] = {MSR_PEBS_ENABLE, c->pebs_enabled, 0};
    *nr = 2;
  }
  return guest_msrs_buf;
}

struct x86_pmu_guest_msr *core_guest_get_msrs(int *nr) {
  struct x86_pmu_cpu_state *s = x86_pmu_this_cpu();
  for (int i = 0; i < x86_pmu_desc.generic_counters && i < 32; i++) {
    struct perf_event *e = s->event_on_counter[i];
    guest_msrs_buf[i].msr = x86_pmu_config_addr(i);
    if (!(s->counting_mask & (1ull << i)) || !e) {
      guest_msrs_buf[i].host = guest_msrs_buf[i].guest = 0;
      continue;
    }
    u64 v = e->x86.hw_config | EVSEL_ENABLE;
    guest_msrs_buf[i].host = skips(e, perf_attr_skip_host) ? v & ~EVSEL_ENABLE : v;
    guest_msrs_buf[i].guest = skips(e, perf_attr_skip_guest) ? v & ~EVSEL_ENABLE : v;
  }
  *nr = x86_pmu_desc.generic_counters;
  return guest_msrs_buf;
}

// ---- CPU hot-plug -----------------------------------------------------------------

intel_shared_regs *alloc_shared_regs(void) {
  intel_shared_regs *r = (intel_shared_regs *)kzalloc(sizeof(*r), GFP_KERNEL);
  if (!r) return nullptr;
  for (int i = 0; i < SLOT_NR; i++) spin_lock_init(&r->regs[i].lock);
  r->core_id = -1;
  return r;
}

int intel_pmu_cpu_prepare(int cpu_nr) {
  (void)cpu_nr;
  struct x86_pmu_cpu_state *c = icpu();
  if (x86_pmu_desc.companion_rules || x86_pmu_desc.lbr_select_map) {
    c->shared_regs = alloc_shared_regs();
    if (!c->shared_regs) goto err;
  }
  if (x86_pmu_desc.pmu_flags & (FLAG_EXCL_CNTRS | FLAG_TFA)) {
    c->dynamic_constraints = (counter_constraint *)kzalloc(64 * sizeof(counter_constraint), GFP_KERNEL);
    if (!c->dynamic_constraints) goto err;
  }
  if (x86_pmu_desc.pmu_flags & FLAG_EXCL_CNTRS) {
    c->excl_cntrs = (intel_excl_cntrs *)kzalloc(sizeof(intel_excl_cntrs), GFP_KERNEL);
    if (!c->excl_cntrs) goto err;
    spin_lock_init(&c->excl_cntrs->lock);
    c->excl_cntrs->core_id = -1;
    c->excl_thread_id = 0;
  }
  return 0;
err:
  kfree(c->shared_regs);
  kfree(c->dynamic_constraints);
  kfree(c->excl_cntrs);
  c->shared_regs = nullptr;
  c->dynamic_constraints = nullptr;
  c->excl_cntrs = nullptr;
  return -ENOMEM;
}

void intel_pmu_cpu_starting(int cpu_nr) {
  struct x86_pmu_cpu_state *c = icpu();
  init_debug_store_on_cpu(cpu_nr);
  if (x86_pmu_desc.lbr_nr && x86_pmu_desc.lbr_reset) x86_pmu_desc.lbr_reset();
  c->tfa_shadow = 0;
  if (x86_pmu_desc.pmu_flags & FLAG_TFA) x86_pmu_wrmsr(MSR_TSX_FORCE_ABORT, 0);
  if (x86_pmu_desc.version > 1) {
    u64 d = x86_pmu_rdmsr(MSR_DEBUGCTL);
    d = x86_pmu_desc.freeze_on_smi ? d | DEBUGCTL_FREEZE_IN_SMM : d & ~DEBUGCTL_FREEZE_IN_SMM;
    x86_pmu_wrmsr(MSR_DEBUGCTL, d);
  }
  if (x86_pmu_desc.freeze_on_overflow) x86_pmu_wrmsr(MSR_DEBUGCTL, x86_pmu_rdmsr(MSR_DEBUGCTL) | DEBUGCTL_FREEZE_PERFMON_ON_PMI);
  if (x86_pmu_desc.perf_capabilities & (1ull << 15)) {
    u64 caps = 0;
    if (x86_pmu_rdmsr_safe(MSR_PERF_CAPABILITIES, &caps) || !(caps & (1ull << 15))) {
      x86_pmu_desc.perf_capabilities &= ~(1ull << 15);
      x86_pmu_desc.global_ctrl &= ~STATUS_METRICS;
    }
  }
  // One processor: no sibling thread shares this core's records, so each
  // record keeps its own copy and takes its own reference.
  if (c->shared_regs) {
    c->shared_regs->core_id = cpu_nr;
    c->shared_regs->refcnt++;
  }
  if (c->excl_cntrs) {
    c->excl_cntrs->core_id = cpu_nr;
    c->excl_cntrs->refcnt++;
    c->excl_thread_id = 0;
  }
}

void intel_pmu_cpu_dying(int cpu_nr) { fini_debug_store_on_cpu(cpu_nr); }

void intel_pmu_cpu_dead(int cpu_nr) {
  (void)cpu_nr;
  struct x86_pmu_cpu_state *c = icpu();
  if (c->shared_regs && (c->shared_regs->core_id == -1 || --c->shared_regs->refcnt == 0)) kfree(c->shared_regs);
  c->shared_regs = nullptr;
  if (c->excl_cntrs && (c->excl_cntrs->core_id == -1 || --c->excl_cntrs->refcnt == 0)) kfree(c->excl_cntrs);
  c->excl_cntrs = nullptr;
  kfree(c->dynamic_constraints);
  c->dynamic_constraints = nullptr;
}

// ---- boot fix-ups ------------------------------------------------------------------

void intel_arch_events_quirk(void) { x86_pmu_drop_missing_arch_events(intel_generic_events); }

void intel_clovertown_quirk(void) {
  pr_warn("core: PEBS disabled due to CPU errata\n");
  x86_pmu_desc.pebs_unusable = 1;
  x86_pmu_desc.has_pebs = 0;
  x86_pmu_desc.pebs_table = nullptr;
}

void intel_nehalem_quirk(void) {
  if (!(x86_pmu_desc.arch_events_missing & (1u << 6))) return;
  intel_generic_events[5] = 0x7f89;  // branch misses through the retired-mispredicts event
  x86_pmu_desc.arch_events_missing &= ~(1u << 6);
  pr_info("core: CPU erratum AAJ80 worked around\n");
}

const ucode_min glm_freeze_table[] = {
    {0x5c, 2, 0x0e}, {0x5c, 9, 0x2e}, {0x5c, 10, 0x08}, {0x5f, 1, 0x28}, {0x7a, 1, 0x28}, {0x7a, 8, 0x06},
};

void intel_counter_freezing_quirk(void) {
  if (!x86_pmu_desc.freeze_on_overflow) return;  // "perf_v4_pmi=" left freezing off
  if (ucode_at_least(glm_freeze_table, ARRAY_SIZE(glm_freeze_table))) return;
  pr_info("core: PMU counter freezing disabled due to CPU errata,please upgrade microcode\n");
  x86_pmu_desc.freeze_on_overflow = 0;
  x86_pmu_desc.on_interrupt = intel_pmu_handle_irq;
}

void intel_ht_bug_quirk(void) {
  x86_pmu_desc.pmu_flags |= FLAG_EXCL_CNTRS | FLAG_EXCL_ENABLED;
  x86_pmu_desc.sched_begin = intel_start_scheduling;
  x86_pmu_desc.sched_commit = x86_pmu_desc.sched_commit ? x86_pmu_desc.sched_commit : intel_commit_scheduling;
  x86_pmu_desc.sched_end = intel_stop_scheduling;
}

const ucode_min snb_pebs_table[] = {{0x2a, 7, 0x28}, {0x2d, 6, 0x618}, {0x2d, 7, 0x70c}};

void intel_snb_check_microcode(void) {
  bool broken = !ucode_at_least(snb_pebs_table, ARRAY_SIZE(snb_pebs_table));
  if (broken == (bool)x86_pmu_desc.pebs_unusable) return;
  x86_pmu_desc.pebs_unusable = broken;
  if (broken) pr_info("core: PEBS disabled due to CPU errata, please upgrade microcode\n");
  else pr_info("core: PEBS enabled due to microcode update\n");
}

void intel_snb_quirk(void) {
  x86_pmu_desc.microcode_check = intel_snb_check_microcode;
  intel_snb_check_microcode();
}

const ucode_min hsw_isolation[] = {{0x3c, 3, 0x22}, {0x3f, 2, 0x3a}, {0x45, 1, 0x21}, {0x46, 1, 0x17}};
const ucode_min bdw_isolation[] = {{0x3d, 4, 0x21}, {0x47, 1, 0x18}, {0x4f, 1, 0xb000021}, {0x56, 2, 0x15}};
const ucode_min skl_isolation[] = {{0x4e, 3, 0xc2}, {0x5e, 3, 0xc2}, {0x55, 4, 0x200004d}, {0x8e, 9, 0x70},
                                   {0x9e, 9, 0x70}, {0x8e, 10, 0x70}, {0x9e, 10, 0x70}};

void intel_check_pebs_isolation(void) {
  x86_pmu_desc.pebs_lacks_isolation = isolation_table && !ucode_at_least(isolation_table, isolation_len);
}

void intel_pebs_isolation_quirk(void) {
  x86_pmu_desc.microcode_check = intel_check_pebs_isolation;
  intel_check_pebs_isolation();
}

// One processor has no sibling thread: the exclusion scheme is switched
// off again once the processors are up.
int fixup_ht_bug(void) {
  if (!(x86_pmu_desc.pmu_flags & FLAG_EXCL_CNTRS) || !(x86_pmu_desc.pmu_flags & FLAG_EXCL_ENABLED)) return 0;
  x86_pmu_desc.pmu_flags &= ~(u64)FLAG_EXCL_ENABLED;
  x86_pmu_desc.sched_begin = nullptr;
  if (x86_pmu_desc.sched_commit == intel_commit_scheduling) x86_pmu_desc.sched_commit = nullptr;
  x86_pmu_desc.sched_end = nullptr;
  pr_info("core: PMU erratum BJ122, BV98, HSD29 workaround disabled, HT off\n");
  return 0;
}

// The fix-ups run in list order, the newest first.
struct x86_pmu_fixup fixup_pool[8];
int fixup_used;

void add_fixup(void (*fn)(void)) {
  if (fixup_used == ARRAY_SIZE(fixup_pool)) return;
  struct x86_pmu_fixup *q = &fixup_pool[fixup_used++];
  q->routine = fn;
  q->next = x86_pmu_desc.boot_fixups;
  x86_pmu_desc.boot_fixups = q;
}

// ---- bases -------------------------------------------------------------------------

void load_common_base(void) {
  x86_pmu_desc.select_msr_base = MSR_EVNTSEL0;
  x86_pmu_desc.counter_msr_base = MSR_PMC0;
  x86_pmu_desc.generic_event_config = intel_generic_event_config;
  x86_pmu_desc.generic_event_count = 10;
  x86_pmu_desc.has_apic = 1;
  x86_pmu_desc.period_max = 0x7FFFFFFF;
  x86_pmu_desc.constraint_of = intel_get_event_constraints;
  x86_pmu_desc.release_constraint = intel_put_event_constraints;
  x86_pmu_desc.on_cpu_prepare = intel_pmu_cpu_prepare;
  x86_pmu_desc.on_cpu_starting = intel_pmu_cpu_starting;
  x86_pmu_desc.on_cpu_dying = intel_pmu_cpu_dying;
  x86_pmu_desc.on_cpu_dead = intel_pmu_cpu_dead;
  x86_pmu_desc.multi_pebs_sample_types = 0xF93CB;
}

void load_core_base(void) {
  load_common_base();
  x86_pmu_desc.name = "core";
  x86_pmu_desc.on_interrupt = x86_pmu_handle_irq;
  x86_pmu_desc.stop_all = x86_pmu_stop_all;
  x86_pmu_desc.start_all = core_pmu_enable_all;
  x86_pmu_desc.start_one = core_pmu_enable_event;
  x86_pmu_desc.stop_one = x86_pmu_stop_one;
  x86_pmu_desc.configure = core_pmu_configure;
  x86_pmu_desc.format_attributes = x86_intel_v1_format_attrs;
  x86_pmu_desc.freeze_on_smi = 0;
  x86_pmu_desc.guest_msrs = core_guest_get_msrs;
}

void load_intel_base(void) {
  load_common_base();
  x86_pmu_desc.name = "Intel";
  x86_pmu_desc.on_interrupt = intel_pmu_handle_irq;
  x86_pmu_desc.stop_all = intel_pmu_disable_all;
  x86_pmu_desc.start_all = intel_pmu_enable_all;
  x86_pmu_desc.start_one = intel_pmu_enable_event;
  x86_pmu_desc.stop_one = intel_pmu_disable_event;
  x86_pmu_desc.read_count = intel_pmu_read_event;
  x86_pmu_desc.after_add = intel_pmu_add_event;
  x86_pmu_desc.after_del = intel_pmu_del_event;
  x86_pmu_desc.on_context_switch = intel_pmu_sched_task;
  x86_pmu_desc.configure = intel_pmu_configure;
  x86_pmu_desc.format_attributes = x86_intel_format_attrs;
  x86_pmu_desc.freeze_on_smi = 1;
  x86_pmu_desc.period_check = intel_pmu_check_period;
  x86_pmu_desc.guest_msrs = intel_guest_get_msrs;
  x86_pmu_desc.aux_output_ok = intel_pmu_aux_output_match;
}

// ---- the model table --------------------------------------------------------------

// The models that change an entry use a copy of the table.
cache_table cache_copy, cache_extra_copy;

void use_cache(const cache_table *ids, const cache_table *extra) {
  x86_pmu_desc.cache_events = ids->ids;
  x86_pmu_desc.cache_extra_regs = extra ? extra->ids : nullptr;
}

void set_cache_entry(int cache, int op, int result, u64 v) {
  if (x86_pmu_desc.cache_events != cache_copy.ids) {
    memcpy(cache_copy.ids, x86_pmu_desc.cache_events, sizeof(cache_copy.ids));
    x86_pmu_desc.cache_events = cache_copy.ids;
  }
  cache_copy.ids[cache][op][result] = v;
}

void set_cache_extra(int cache, int op, int result, u64 v) {
  if (x86_pmu_desc.cache_extra_regs != cache_extra_copy.ids) {
    memcpy(cache_extra_copy.ids, x86_pmu_desc.cache_extra_regs, sizeof(cache_extra_copy.ids));
    x86_pmu_desc.cache_extra_regs = cache_extra_copy.ids;
  }
  cache_extra_copy.ids[cache][op][result] = v;
}

// The boot's copies of the model's tables: the constraint table is adjusted
// to this processor's counters and the rules record which MSRs answer.
counter_constraint constraint_buf[32], pebs_buf[24];
extra_msr_rule rule_buf[8];

template <typename T, size_t N> T *copy_table(T (&buf)[N], const T *table, bool (*end)(const T &)) {
  size_t n = 0;
  while (!end(table[n])) n++;
  if (n + 1 > N) return nullptr;
  memcpy(buf, table, (n + 1) * sizeof(T));
  return buf;
}

bool constraint_end(const counter_constraint &c) { return c.weight == -1; }
bool rule_end(const extra_msr_rule &r) { return !r.msr; }

void use_constraints(const counter_constraint *t) { x86_pmu_desc.constraints = copy_table(constraint_buf, t, constraint_end); }
void use_pebs(const counter_constraint *t) { x86_pmu_desc.pebs_table = t ? copy_table(pebs_buf, t, constraint_end) : nullptr; }
void use_rules(const extra_msr_rule *t) { x86_pmu_desc.companion_rules = copy_table(rule_buf, t, rule_end); }

void set_lbr(lbr_family f) { intel_pmu_lbr_init(f); }

void m_core(void) { use_constraints(intel_core_constraints); }

void m_core2(void) {
  use_cache(&intel_core2_cache, nullptr);
  set_lbr(lbr_family::core2);
  use_constraints(intel_core2_constraints);
  use_pebs(intel_core2_pebs);
  x86_pmu_desc.pebs_substitute = intel_pebs_substitute_core2;
  if (cpu.model == 0x0f) add_fixup(intel_clovertown_quirk);
}

void nhm_like(void) {
  x86_pmu_desc.period_floor = nhm_limit_period;
  intel_generic_events[7] = 0x180010e;
  intel_generic_events[8] = 0x1803fb1;
  set_lbr(lbr_family::nehalem);
  intel_pebs_data_source_init(pebs_dse_class::nehalem, false);
}

void m_nehalem(void) {
  use_cache(&intel_nehalem_cache, &intel_nehalem_cache_extra);
  use_constraints(intel_nehalem_constraints);
  use_pebs(intel_nehalem_pebs);
  use_rules(intel_nehalem_rules);
  x86_pmu_desc.pebs_lacks_tlb_info = 1;
  nhm_like();
  add_fixup(intel_nehalem_quirk);
}

void m_atom(void) {
  use_cache(&intel_atom_cache, nullptr);
  use_constraints(intel_atom_constraints);
  use_pebs(intel_atom_pebs);
  x86_pmu_desc.pebs_substitute = intel_pebs_substitute_core2;
  set_lbr(lbr_family::atom);
  if (cpu.model == 0x1c && cpu.stepping <= 9) {
    pr_cont("LBR disabled due to erratum");
    x86_pmu_desc.lbr_nr = 0;
  }
}

void m_slm(void) {
  format_set |= INTEL_FORMAT_SMALL_CORE_MEM;
  use_cache(&intel_slm_cache, &intel_slm_cache_extra);
  use_constraints(intel_slm_constraints);
  use_pebs(intel_slm_pebs);
  use_rules(intel_slm_rules);
  x86_pmu_desc.pmu_flags |= FLAG_HAS_RSP_1;
  set_lbr(lbr_family::slm);
}

void m_glm(void) {
  format_set |= INTEL_FORMAT_SMALL_CORE_MEM | INTEL_FORMAT_TOPDOWN_SMALL;
  use_cache(&intel_glm_cache, &intel_glm_cache_extra);
  use_constraints(intel_slm_constraints);
  use_pebs(intel_glm_pebs);
  use_rules(intel_glm_rules);
  x86_pmu_desc.pebs_precise_distribution = 1;
  x86_pmu_desc.pmu_flags |= FLAG_HAS_RSP_1;
  x86_pmu_desc.lbr_with_trace = true;
  set_lbr(lbr_family::skylake);
  add_fixup(intel_counter_freezing_quirk);
}

void m_glp(void) {
  m_glm();
  use_cache(&intel_glp_cache, &intel_glm_cache_extra);
  x86_pmu_desc.pebs_table = nullptr;
  x86_pmu_desc.pmu_flags |= FLAG_PEB_ALL;
  x86_pmu_desc.constraint_of = glp_get_event_constraints;
}

void m_tnt(void) {
  format_set |= INTEL_FORMAT_SMALL_CORE_MEM;
  use_cache(&intel_glp_cache, &intel_glm_cache_extra);
  set_cache_entry(4, 0, 0, ~0ull);  // ITLB read access: not valid
  use_constraints(intel_slm_constraints);
  use_rules(intel_tnt_rules);
  x86_pmu_desc.ack_at_end = 1;
  x86_pmu_desc.pebs_precise_distribution = 1;
  x86_pmu_desc.pmu_flags |= FLAG_HAS_RSP_1;
  x86_pmu_desc.lbr_with_trace = true;
  x86_pmu_desc.constraint_of = tnt_get_event_constraints;
  set_lbr(lbr_family::skylake);
}

void m_westmere(void) {
  use_cache(&intel_westmere_cache, &intel_nehalem_cache_extra);
  use_constraints(intel_westmere_constraints);
  use_pebs(intel_westmere_pebs);
  use_rules(intel_westmere_rules);
  x86_pmu_desc.pmu_flags |= FLAG_HAS_RSP_1;
  nhm_like();
  x86_pmu_desc.period_floor = nullptr;
}

void snb_like(bool server) {
  use_rules(server ? intel_snbep_rules : intel_snb_rules);
  x86_pmu_desc.pmu_flags |= FLAG_HAS_RSP_1 | FLAG_NO_HT_SHARING;
  add_fixup(intel_ht_bug_quirk);
  set_lbr(lbr_family::sandybridge);
}

void m_snb(void) {
  format_set |= INTEL_FORMAT_TOPDOWN;
  use_cache(&intel_snb_cache, &intel_snb_cache_extra);
  use_constraints(intel_snb_constraints);
  use_pebs(intel_snb_pebs);
  x86_pmu_desc.pebs_substitute = intel_pebs_substitute_snb;
  snb_like(cpu.model == 0x2d);
  add_fixup(intel_snb_quirk);
  intel_generic_events[7] = 0x180010e;
  intel_generic_events[8] = 0x18001b1;
}

void m_ivb(void) {
  format_set |= INTEL_FORMAT_TOPDOWN;
  use_cache(&intel_snb_cache, &intel_snb_cache_extra);
  set_cache_entry(3, 0, 1, 0x8108);  // DTLB read miss: the walk-completed event
  use_constraints(intel_ivb_constraints);
  use_pebs(intel_ivb_pebs);
  x86_pmu_desc.pebs_substitute = intel_pebs_substitute_ivb;
  x86_pmu_desc.pebs_precise_distribution = 1;
  snb_like(cpu.model == 0x3e);
  intel_generic_events[7] = 0x180010e;
}

void hsw_like(void) {
  use_rules(intel_hsw_rules);
  x86_pmu_desc.pmu_flags |= FLAG_HAS_RSP_1 | FLAG_NO_HT_SHARING;
  x86_pmu_desc.ack_at_end = 1;
  x86_pmu_desc.configure = hsw_configure;
  x86_pmu_desc.constraint_of = hsw_get_event_constraints;
  x86_pmu_desc.lbr_abort_twice = true;
  x86_pmu_desc.pebs_precise_distribution = 1;
  set_lbr(lbr_family::haswell);
}

void m_hsw(void) {
  format_set |= INTEL_FORMAT_TOPDOWN; if (cpu.rtm || cpu.hle) format_set |= INTEL_FORMAT_TSX;
  use_cache(&intel_hsw_cache, &intel_hsw_cache_extra);
  use_constraints(intel_hsw_constraints);
  use_pebs(intel_hsw_pebs);
  x86_pmu_desc.pebs_substitute = intel_pebs_substitute_ivb;
  hsw_like();
  add_fixup(intel_ht_bug_quirk);
  isolation_table = hsw_isolation;
  isolation_len = ARRAY_SIZE(hsw_isolation);
  add_fixup(intel_pebs_isolation_quirk);
}

void m_bdw(void) {
  format_set |= INTEL_FORMAT_TOPDOWN; if (cpu.rtm || cpu.hle) format_set |= INTEL_FORMAT_TSX;
  use_cache(&intel_hsw_cache, &intel_hsw_cache_extra);
  // The last-level-cache events count through the off-core response with
  // the values of this generation.
  set_cache_extra(2, 0, 0, 0x3f803c0091ull);
  set_cache_extra(2, 0, 1, 0x3fbfc00091ull);
  set_cache_extra(2, 1, 0, 0x3f803c0122ull);
  set_cache_extra(2, 1, 1, 0x3fbfc00122ull);
  use_constraints(intel_bdw_constraints);
  use_pebs(intel_bdw_pebs);
  x86_pmu_desc.pebs_substitute = intel_pebs_substitute_ivb;
  hsw_like();
  x86_pmu_desc.period_floor = bdw_limit_period;
  isolation_table = bdw_isolation;
  isolation_len = ARRAY_SIZE(bdw_isolation);
  add_fixup(intel_pebs_isolation_quirk);
}

void m_knl(void) {
  format_set |= INTEL_FORMAT_SMALL_CORE_MEM;
  use_cache(&intel_slm_cache, nullptr);
  use_constraints(intel_slm_constraints);
  use_pebs(intel_slm_pebs);
  use_rules(intel_knl_rules);
  x86_pmu_desc.pmu_flags |= FLAG_HAS_RSP_1 | FLAG_NO_HT_SHARING;
  set_lbr(lbr_family::knl);
}

void tfa_setup(void) {
  if (!cpu.tsx_force_abort) return;
  x86_pmu_desc.pmu_flags |= FLAG_TFA;
  x86_pmu_desc.constraint_of = tfa_get_event_constraints;
  x86_pmu_desc.start_all = intel_tfa_pmu_enable_all;
  x86_pmu_desc.sched_commit = intel_tfa_commit_scheduling;
}

void m_skl(void) {
  format_set |= INTEL_FORMAT_TOPDOWN | INTEL_FORMAT_FRONTEND; if (cpu.rtm || cpu.hle) format_set |= INTEL_FORMAT_TSX;
  use_cache(&intel_skl_cache, &intel_skl_cache_extra);
  use_constraints(intel_skl_constraints);
  use_pebs(intel_skl_pebs);
  x86_pmu_desc.pebs_substitute = intel_pebs_substitute_skl;
  use_rules(intel_skl_rules);
  x86_pmu_desc.pmu_flags |= FLAG_HAS_RSP_1 | FLAG_NO_HT_SHARING;
  x86_pmu_desc.ack_at_end = 1;
  x86_pmu_desc.pebs_precise_distribution = 1;
  x86_pmu_desc.configure = hsw_configure;
  x86_pmu_desc.constraint_of = hsw_get_event_constraints;
  set_lbr(lbr_family::skylake);
  isolation_table = skl_isolation;
  isolation_len = ARRAY_SIZE(skl_isolation);
  add_fixup(intel_pebs_isolation_quirk);
  tfa_setup();
  intel_pebs_data_source_init(pebs_dse_class::skylake, cpu.model == 0x55);
}

void m_icl(void) {
  format_set |= INTEL_FORMAT_TOPDOWN | INTEL_FORMAT_FRONTEND | INTEL_FORMAT_ICL_EVENTS; if (cpu.rtm || cpu.hle) format_set |= INTEL_FORMAT_TSX;
  use_cache(&intel_skl_cache, &intel_skl_cache_extra);
  set_cache_entry(4, 0, 0, ~0ull);  // ITLB read access: not valid
  use_constraints(intel_icl_constraints);
  use_pebs(intel_icl_pebs);
  use_rules(intel_icl_rules);
  x86_pmu_desc.pmu_flags |= FLAG_HAS_RSP_1 | FLAG_NO_HT_SHARING;
  x86_pmu_desc.ack_at_end = 1;
  x86_pmu_desc.pebs_precise_distribution = 1;
  x86_pmu_desc.lbr_with_trace = true;
  x86_pmu_desc.configure = hsw_configure;
  x86_pmu_desc.constraint_of = icl_get_event_constraints;
  x86_pmu_desc.tsx_abort_event = 0x4c9;
  x86_pmu_desc.topdown_update = icl_update_topdown_event;
  x86_pmu_desc.topdown_set_period = icl_set_topdown_event_period;
  set_lbr(lbr_family::skylake);
  tfa_setup();
  intel_pebs_data_source_init(pebs_dse_class::skylake, cpu.model == 0x6a || cpu.model == 0x6c);
}

void m_generic_v1(void) { use_constraints(intel_v1_constraints); }
void m_generic_v2(void) { use_constraints(intel_gen_constraints); }

struct intel_model_row {
  u8 models[8];  // 0 ends the list
  const char *fragment;
  const char *pmu_name;
  void (*setup)(void);
};

const intel_model_row intel_models[] = {
    {{0x0e}, "Core events, ", "core", m_core},
    {{0x0f, 0x16, 0x17, 0x1d}, "Core2 events, ", "core2", m_core2},
    {{0x1a, 0x1e, 0x2e}, "Nehalem events, ", "nehalem", m_nehalem},
    {{0x1c, 0x26, 0x27, 0x35, 0x36}, "Atom events, ", "bonnell", m_atom},
    {{0x37, 0x4a, 0x4c, 0x4d, 0x5a}, "Silvermont events, ", "silvermont", m_slm},
    {{0x5c, 0x5f}, "Goldmont events, ", "goldmont", m_glm},
    {{0x7a}, "Goldmont plus events, ", "goldmont_plus", m_glp},
    {{0x86, 0x96, 0x9c}, "Tremont events, ", "Tremont", m_tnt},
    {{0x25, 0x2c, 0x2f}, "Westmere events, ", "westmere", m_westmere},
    {{0x2a, 0x2d}, "SandyBridge events, ", "sandybridge", m_snb},
    {{0x3a, 0x3e}, "IvyBridge events, ", "ivybridge", m_ivb},
    {{0x3c, 0x3f, 0x45, 0x46}, "Haswell events, ", "haswell", m_hsw},
    {{0x3d, 0x47, 0x4f, 0x56}, "Broadwell events, ", "broadwell", m_bdw},
    {{0x57, 0x85}, "Knights Landing/Mill events, ", "knights-landing", m_knl},
    {{0x4e, 0x5e, 0x55, 0x8e, 0x9e, 0xa5, 0xa6}, "Skylake events, ", "skylake", m_skl},
    {{0x6a, 0x6c, 0x7d, 0x7e, 0x8c, 0x8d}, "Icelake events, ", "icelake", m_icl},
};

const intel_model_row generic_v1_row = {{0}, "generic architected perfmon v1, ", "generic_arch_v1", m_generic_v1};
const intel_model_row generic_v2_row = {{0}, "generic architected perfmon, ", "generic_arch_v2+", m_generic_v2};

const intel_model_row *find_model_row(void) {
  if (cpu.family == 6)
    for (const intel_model_row &r : intel_models)
      for (u8 m : r.models) {
        if (!m) break;
        if (m == cpu.model) return &r;
      }
  return x86_pmu_desc.version == 1 ? &generic_v1_row : &generic_v2_row;
}

// The model's constraint table as this processor's counters make it: an
// entry of fixed counter 3 or a metric only gets its weight again; every
// other fixed-counter entry may also use every general-purpose counter
// (except the one of fixed counter 2 alone); counters the processor lacks
// go.
void adjust_constraints(void) {
  counter_constraint *t = x86_pmu_desc.constraints;
  if (!t) return;
  u64 gp = (1ull << x86_pmu_desc.generic_counters) - 1;
  u64 fixed = ((1ull << x86_pmu_desc.fixed_counters) - 1) << IDX_FIXED;
  u64 td = (1ull << (IDX_FIXED + 3)) | (0xfull << IDX_METRIC);
  for (counter_constraint *c = t; c->weight != -1; c++) {
    if (c->counters & td) {
      c->weight = __builtin_popcountll(c->counters);
      continue;
    }
    if (c->match_mask == X86_CONSTRAINT_FIXED_MASK && c->counters != (1ull << (IDX_FIXED + 2))) c->counters |= gp;
    c->counters &= ~(INTEL_PMC_FIXED_MASK & ~fixed);
    c->weight = __builtin_popcountll(c->counters);
  }
}

// ---- probes -------------------------------------------------------------------------

// Whether an MSR can be used: at once on real hardware; under a hypervisor
// it must take a changed value and give it back (a branch-record FROM
// register the value its record format keeps).
bool check_msr(u32 msr, u64 mask) {
  if (!cpu.hypervisor) return true;
  u64 old, now;
  if (x86_pmu_rdmsr_safe(msr, &old)) return false;
  u64 val = old ^ mask;
  if (x86_pmu_desc.lbr_nr && msr >= x86_pmu_desc.lbr_from && msr < x86_pmu_desc.lbr_from + x86_pmu_desc.lbr_nr)
    val = intel_lbr_from_value(val);
  if (x86_pmu_wrmsr_safe(msr, val)) return false;
  bool ok = !x86_pmu_rdmsr_safe(msr, &now) && now == val;
  x86_pmu_wrmsr_safe(msr, old);
  return ok;
}

}  // namespace

// CPUID's architectural-event bits 0-6 and the generic ids they stand for.
namespace {
const struct {
  int id;
  const char *name;
} arch_events[7] = {
    {0, "cpu cycles"},   {1, "instructions"},        {6, "bus cycles"},    {2, "cache references"},
    {3, "cache misses"}, {4, "branch instructions"}, {5, "branch misses"},
};
}  // namespace

void x86_pmu_drop_missing_arch_events(u64 *generic_events) {
  for (int bit = 0; bit < 7; bit++) {
    if (!(x86_pmu_desc.arch_events_missing & (1u << bit))) continue;
    generic_events[arch_events[bit].id] = 0;
    pr_warn("core: CPUID marked event: '%s' unavailable\n", arch_events[bit].name);
  }
}

// ---- the selection ----------------------------------------------------------------

static int __init parse_perf_v4_pmi(char *s) {
  bool v;
  if (kstrtobool(s, &v)) return -EINVAL;
  perf_v4_pmi_setting = v;
  return 0;
}
early_param("perf_v4_pmi", parse_perf_v4_pmi);

late_initcall(fixup_ht_bug);
int intel_pmu_late_fixups(void) { return fixup_ht_bug(); }

struct x86_pmu_guest_msr *perf_guest_get_msrs(int *nr) {
  if (x86_pmu_desc.guest_msrs) return x86_pmu_desc.guest_msrs(nr);
  *nr = 0;
  return nullptr;
}

const char *intel_pmu_name(void) { return pmu_name_str; }
unsigned intel_format_set(void) { return format_set; }
bool intel_has_rtm(void) { return cpu.rtm; }
bool intel_allow_tsx_force_abort(void) { return allow_tsx_force_abort; }
void intel_set_allow_tsx_force_abort(bool allow) { allow_tsx_force_abort = allow; }

int intel_pmu_init(void) {
  read_cpu_id();
  if (!cpu.arch_perfmon) {
    if (cpu.family == 6) return p6_pmu_init();
    if (cpu.family == 0x0B) return knc_pmu_init();
    if (cpu.family == 0xf) return p4_pmu_init();
    return -ENODEV;
  }
  u32 r[4];
  x86_pmu_cpuid(0xa, 0, r);
  u32 eax = r[0], ebx = r[1], edx = r[3];
  if (((eax >> 24) & 0xff) < 7) return -ENODEV;

  memset(&x86_pmu_desc, 0, sizeof(x86_pmu_desc));
  memcpy(intel_generic_events, intel_generic_defaults, sizeof(intel_generic_events));
  fixup_used = 0;
  isolation_table = nullptr;
  format_set = 0;
  unsigned version = eax & 0xff;
  if (version == 1) load_core_base();
  else load_intel_base();
  x86_pmu_desc.version = (int)version;
  x86_pmu_desc.generic_counters = (eax >> 8) & 0xff;
  x86_pmu_desc.counter_bits = (eax >> 16) & 0xff;
  x86_pmu_desc.counter_mask = x86_pmu_desc.counter_bits >= 64 ? ~0ull : (1ull << x86_pmu_desc.counter_bits) - 1;
  x86_pmu_desc.arch_events_missing = ebx;
  x86_pmu_desc.arch_events_len = (eax >> 24) & 0xff;
  x86_pmu_desc.pebs_max_events = min(x86_pmu_desc.generic_counters, 8);

  if (version >= 2) {
    int fixed = (int)(edx & 0x1f);
    x86_pmu_desc.fixed_counters = cpu.hypervisor ? fixed : max(fixed, 3);
  }
  if (version >= 4) x86_pmu_desc.freeze_on_overflow = perf_v4_pmi_setting;

  if (cpu.pdcm) {
    u64 caps = 0;
    x86_pmu_rdmsr_safe(MSR_PERF_CAPABILITIES, &caps);
    x86_pmu_desc.perf_capabilities = caps;
  }
  if (cpu.arch_lbr) intel_pmu_arch_lbr_init();
  intel_ds_init();
  add_fixup(intel_arch_events_quirk);

  bool any_deprecated = version >= 5 && (edx & (1u << 15));
  if (any_deprecated) pr_cont(" AnyThread deprecated, ");

  const intel_model_row *row = find_model_row();
  intel_pebs_data_source_init(pebs_dse_class::base, false);  // the rows that replace entries do it in setup
  row->setup();
  pr_cont("%s", row->fragment);
  strscpy(pmu_name_str, row->pmu_name, sizeof(pmu_name_str));
  x86_pmu_desc.extra_attr_groups = intel_attr_groups();

  if (x86_pmu_desc.generic_counters > 32) {
    WARN(1, KERN_ERR "hw perf events %d > max(%d), clipping!", x86_pmu_desc.generic_counters, 32);
    x86_pmu_desc.generic_counters = 32;
  }
  if (x86_pmu_desc.fixed_counters > 4) {
    WARN(1, KERN_ERR "hw perf events fixed %d > max(%d), clipping!", x86_pmu_desc.fixed_counters, 4);
    x86_pmu_desc.fixed_counters = 4;
  }
  x86_pmu_desc.global_ctrl = ((1ull << x86_pmu_desc.generic_counters) - 1) |
                             (((1ull << x86_pmu_desc.fixed_counters) - 1) << 32);
  if (any_deprecated) x86_pmu_desc.format_attributes = x86_intel_v1_format_attrs;

  adjust_constraints();

  bool branch_filter_ok = true;
  for (extra_msr_rule *rule = x86_pmu_desc.companion_rules; rule && rule->msr; rule++) {
    rule->accessible = check_msr(rule->msr, 0x11);
    if (rule->slot == SLOT_LBR_SELECT && !rule->accessible) branch_filter_ok = false;
  }
  if (!branch_filter_ok) x86_pmu_desc.lbr_select_map = nullptr;

  if (x86_pmu_desc.lbr_nr) {
    bool ok = !x86_pmu_desc.lbr_tos || check_msr(x86_pmu_desc.lbr_tos, 3);
    for (u32 i = 0; ok && i < x86_pmu_desc.lbr_nr; i++)
      ok = check_msr(x86_pmu_desc.lbr_from + i, 0xffff) && check_msr(x86_pmu_desc.lbr_to + i, 0xffff);
    if (!ok) x86_pmu_desc.lbr_nr = 0;
  }
  if (x86_pmu_desc.lbr_nr) pr_cont("%d-deep LBR, ", x86_pmu_desc.lbr_nr);

  if (x86_pmu_desc.perf_capabilities & (1ull << 13)) {
    pr_cont("full-width counters, ");
    x86_pmu_desc.counter_msr_base = MSR_PMC0_FULL;
    x86_pmu_desc.period_max = x86_pmu_desc.counter_mask >> 1;
  }
  if (x86_pmu_desc.freeze_on_overflow) x86_pmu_desc.on_interrupt = intel_pmu_handle_irq_v4;
  if (x86_pmu_desc.perf_capabilities & (1ull << 15)) x86_pmu_desc.global_ctrl |= STATUS_METRICS;
  return 0;
}
