// The Zhaoxin core PMU: version-2 architectural counters with global
// control, status and acknowledge registers and up to three fixed counters,
// the ZXC, ZXD and ZXE generations' event ids, constraints and cache tables.
#include "zhaoxin_core.h"

#include "../pmu_internal.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/x86/hw_irq.h"

namespace {

// Programs the performance counters of certain family 6 and 7 processors and serves their overflow
// interrupts. The init function checks CPUID, fills the shared x86_pmu_desc with the callbacks
// defined here, then picks event ids, cache table and constraints by family and model. The const
// tables are sources: init edits writable copies of them and points the descriptor at those. The
// per-event callbacks set a counter's own enable bits, while one global control register starts
// and stops the counters together. The interrupt handler runs with that register at zero and
// restores it before it returns.
const u64 zx_default_events[PERF_COUNT_HW_MAX] = {
    0x0082,  // cycles
    0x00C0,  // instructions
    0x0515,  // cache references
    0x051A,  // cache misses
    0,       // branch instructions
    0,       // branch misses
    0x0083,  // bus cycles
    0, 0, 0,
};
u64 zx_events[PERF_COUNT_HW_MAX];

u64 zhaoxin_event_config(int id) { return zx_events[id]; }

const counter_constraint zxc_constraints_src[] = {
    FIXED_EVENT_CONSTRAINT(0x0082, 1),
    EVENT_CONSTRAINT_END,
};
const counter_constraint zxd_constraints_src[] = {
    FIXED_EVENT_CONSTRAINT(0x00C0, 0),
    FIXED_EVENT_CONSTRAINT(0x0082, 1),
    FIXED_EVENT_CONSTRAINT(0x0083, 2),
    EVENT_CONSTRAINT_END,
};
// The boot's copy: each entry also gets every general-purpose counter.
counter_constraint zx_constraints[4];

// Fills the combinations for which a table gives no event id. The LL row of zxe_cache holds 0
// instead, which is a different value.
constexpr u64 X = ~0ull;
// Builds one cache's row: read, write and prefetch, each as an access id followed by a miss id.
#define OPS(ra, rm, wa, wm, pa, pm) {{ra, rm}, {wa, wm}, {pa, pm}}

struct zx_cache {
  u64 ids[7][3][2];
};

const zx_cache zxd_cache = {{
    OPS(0x0042, 0x0538, 0x0043, 0x0562, X, X),          // L1D
    OPS(0x0300, 0x0301, X, X, 0x030A, 0x030B),          // L1I
    OPS(X, X, X, X, X, X),                              // LL
    OPS(0x0042, 0x052C, 0x0043, 0x0530, 0x0564, 0x0565),  // DTLB
    OPS(0x00C0, 0x0534, X, X, X, X),                    // ITLB
    OPS(0x0700, 0x0709, X, X, X, X),                    // BPU
    OPS(X, X, X, X, X, X),                              // NODE
}};
const zx_cache zxe_cache = {{
    OPS(0x0568, 0x054B, 0x0669, 0x0562, X, X),          // L1D
    OPS(0x0300, 0x0301, X, X, 0x030A, 0x030B),          // L1I
    OPS(0, 0, 0, 0, 0, 0),                              // LL
    OPS(0x0568, 0x052C, 0x0669, 0x0530, 0x0564, 0x0565),  // DTLB
    OPS(0x00C0, 0x0534, X, X, X, X),                    // ITLB
    OPS(0x0028, 0x0029, X, X, X, X),                    // BPU
    OPS(X, X, X, X, X, X),                              // NODE
}};
// Reaches x86_pmu_desc.cache_events for family 7 only; on family 6 that pointer stays null.
zx_cache zx_cache_copy;

ssize_t zhaoxin_events_show(char *page, u64 config) {
  return x86_event_sysfs_show(page, config);
}

// The counters' own enable bits are left alone, so a single write in zhaoxin_pmu_enable_all
// resumes what was running.
void zhaoxin_pmu_disable_all(void) { x86_pmu_wrmsr(MSR_CORE_PERF_GLOBAL_CTRL, 0); }

void zhaoxin_pmu_enable_all(int) { x86_pmu_wrmsr(MSR_CORE_PERF_GLOBAL_CTRL, x86_pmu_desc.global_ctrl); }

bool is_fixed(struct perf_event *event) { return event->x86.counter >= INTEL_PMC_IDX_FIXED; }

// The fixed counters share one control register with four bits apiece, so the write must preserve
// the neighbours' fields. For fixed counter 1 the shift is 4: bits 4 to 7 are cleared and a value
// of 0xB goes in as 0xB0.
void fixed_field_write(struct perf_event *event, u64 bits) {
  int shift = 4 * (event->x86.counter - INTEL_PMC_IDX_FIXED);
  u64 ctrl = x86_pmu_rdmsr(MSR_ARCH_PERFMON_FIXED_CTR_CTRL);
  ctrl = (ctrl & ~(0xFull << shift)) | (bits << shift);
  x86_pmu_wrmsr(MSR_ARCH_PERFMON_FIXED_CTR_CTRL, ctrl);
}

void zhaoxin_pmu_enable_event(struct perf_event *event) {
  if (is_fixed(event)) {
    // Counting in both user and kernel mode gives 0x8 | 0x2 | 0x1 = 0xB.
    u64 bits = 0x8;  // interrupt on overflow
    if (event->x86.hw_config & ARCH_PERFMON_EVENTSEL_USR) bits |= 0x2;
    if (event->x86.hw_config & ARCH_PERFMON_EVENTSEL_OS) bits |= 0x1;
    fixed_field_write(event, bits);
    return;
  }
  // The generic start, without its look at is_enabled: global control gates it.
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  // The exclusion mask is applied last, so a bit named there stays clear even when hw_config sets
  // it.
  x86_pmu_wrmsr(event->x86.config_msr, (event->x86.hw_config | ARCH_PERFMON_EVENTSEL_ENABLE) & ~cpuc->exclusion_mask);
}

void zhaoxin_pmu_disable_event(struct perf_event *event) {
  if (is_fixed(event)) {
    fixed_field_write(event, 0);
    return;
  }
  x86_pmu_stop_one(event);
}

const counter_constraint *zhaoxin_get_event_constraints(struct x86_pmu_cpu_state *, int, struct perf_event *event) {
  // The first match wins, and the entry with weight -1 ends the table. A null table is accepted
  // and means that no event is constrained.
  for (const counter_constraint *c = x86_pmu_desc.constraints; c && c->weight != -1; c++)
    if ((event->x86.hw_config & c->match_mask) == c->code) return c;
  return &x86_unconstrained;
}

void zhaoxin_ack(u64 status) {
  // With the flag set, the acknowledge is written while the counters are globally enabled. The
  // closing zero puts back the stopped state in which the interrupt handler does its work.
  if (x86_pmu_desc.ack_while_enabled) {
    x86_pmu_wrmsr(MSR_CORE_PERF_GLOBAL_CTRL, x86_pmu_desc.global_ctrl);
    x86_pmu_wrmsr(MSR_CORE_PERF_GLOBAL_OVF_CTRL, status);
    x86_pmu_wrmsr(MSR_CORE_PERF_GLOBAL_CTRL, 0);
  } else {
    x86_pmu_wrmsr(MSR_CORE_PERF_GLOBAL_OVF_CTRL, status);
  }
}

bool zx_stuck_warned;

int zhaoxin_pmu_handle_irq(struct saved_regs *regs) {
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  int handled = 0, loops = 0;
  // The local APIC masks this entry when it delivers a counter interrupt; without the rewrite no
  // further overflow would be signalled.
  x86_pmu_lvtpc_write(APIC_LVTPC_DM_NMI);
  zhaoxin_pmu_disable_all();
  u64 status = x86_pmu_rdmsr(MSR_CORE_PERF_GLOBAL_STATUS);
  while (status) {
    // A status that never clears would hold the processor in the NMI.
    if (++loops > 100) {
      // The warning is given once per boot, but the registers are dumped each time the loop gives
      // up.
      if (!zx_stuck_warned) {
        zx_stuck_warned = true;
        WARN(1, "perf: irq loop stuck!\n");
      }
      x86_pmu_print_debug_registers();
      break;
    }
    // Exactly the bits just read are acknowledged, before their events are handled, so a bit
    // raised later survives and is found by the read at the end of the loop.
    zhaoxin_ack(status);
    irq_stat.apic_perf_irqs++;
    // Bit 63 is acknowledged but is not a counter. When it was the only bit set, the loop ends
    // without adding to the handled count.
    status &= ~(1ull << 63);
    if (!status) break;
    for (int bit = 0; bit < 64; bit++) {
      if (!(status & (1ull << bit))) continue;
      // Counted before the checks below, so an overflow from a counter no longer in use is still
      // reported as handled.
      handled++;
      if (!(cpuc->counting_mask & (1ull << bit))) continue;
      struct perf_event *event = cpuc->event_on_counter[bit];
      if (!event) continue;
      x86_perf_event_update(event);
      struct perf_sample_info info;
      perf_sample_init(&info, 0, event->period_last);
      if (!x86_perf_event_set_period(event)) continue;
      if (perf_overflow_report(event, &info, regs)) x86_pmu_stop(event, 0);
    }
    status = x86_pmu_rdmsr(MSR_CORE_PERF_GLOBAL_STATUS);
  }
  zhaoxin_pmu_enable_all(0);
  return handled;
}

// Reached through boot_fixups. It edits zx_events, the array that zhaoxin_event_config reads, and
// leaves the const defaults intact.
void zhaoxin_arch_events_quirk(void) { x86_pmu_drop_missing_arch_events(zx_events); }
struct x86_pmu_fixup arch_events_fixup = {nullptr, zhaoxin_arch_events_quirk};

// The destination has four slots, so a source may hold at most three entries before its
// terminator; zxd_constraints_src uses them all.
void use_constraints(const counter_constraint *src) {
  int n = 0;
  for (; src[n].weight != -1; n++) zx_constraints[n] = src[n];
  zx_constraints[n] = EVENT_CONSTRAINT_END;
}

}  // namespace

int zhaoxin_pmu_init(void) {
  pr_info("core: Welcome to zhaoxin pmu!\n");
  u32 r[4];
  x86_pmu_cpuid(0xA, 0, r);
  u32 eax = r[0], ebx = r[1], edx = r[3];
  // The low byte of EAX is the PMU version and the top byte the number of architectural events
  // described by EBX. A mismatch is refused before x86_pmu_desc is touched.
  if ((eax & 0xFF) != 2 || ((eax >> 24) & 0xFF) < 6) return -ENODEV;

  memset(&x86_pmu_desc, 0, sizeof(x86_pmu_desc));
  memcpy(zx_events, zx_default_events, sizeof(zx_events));
  x86_pmu_desc.name = "zhaoxin";
  x86_pmu_desc.on_interrupt = zhaoxin_pmu_handle_irq;
  x86_pmu_desc.stop_all = zhaoxin_pmu_disable_all;
  x86_pmu_desc.start_all = zhaoxin_pmu_enable_all;
  x86_pmu_desc.start_one = zhaoxin_pmu_enable_event;
  x86_pmu_desc.stop_one = zhaoxin_pmu_disable_event;
  x86_pmu_desc.configure = x86_pmu_configure;
  x86_pmu_desc.schedule_events = x86_schedule_events;
  x86_pmu_desc.select_msr_base = MSR_ARCH_PERFMON_EVENTSEL0;
  x86_pmu_desc.counter_msr_base = MSR_ARCH_PERFMON_PERFCTR0;
  x86_pmu_desc.generic_event_config = zhaoxin_event_config;
  x86_pmu_desc.generic_event_count = PERF_COUNT_HW_MAX;
  x86_pmu_desc.period_max = (1ull << 47) - 1;
  x86_pmu_desc.has_apic = 1;
  x86_pmu_desc.constraint_of = zhaoxin_get_event_constraints;
  x86_pmu_desc.format_attributes = x86_knc_format_attrs;
  x86_pmu_desc.events_show = zhaoxin_events_show;
  pr_info("core: Version check pass!\n");

  x86_pmu_desc.version = 2;
  x86_pmu_desc.generic_counters = (int)((eax >> 8) & 0xFF);
  x86_pmu_desc.counter_bits = (int)((eax >> 16) & 0xFF);
  // A shift by 64 is undefined, so full-width counters get the all-ones mask directly. A width of
  // 40 gives 0xFFFFFFFFFF.
  x86_pmu_desc.counter_mask = x86_pmu_desc.counter_bits >= 64 ? ~0ull : (1ull << x86_pmu_desc.counter_bits) - 1;
  x86_pmu_desc.arch_events_missing = ebx;
  x86_pmu_desc.arch_events_len = (int)((eax >> 24) & 0xFF);
  x86_pmu_desc.fixed_counters = (int)(edx & 0x1F);
  arch_events_fixup.next = nullptr;
  x86_pmu_desc.boot_fixups = &arch_events_fixup;

  x86_pmu_cpuid(1, 0, r);
  unsigned family = (r[0] >> 8) & 0xF;
  if (family == 0xF) family += (r[0] >> 20) & 0xFF;
  unsigned model = (r[0] >> 4) & 0xF;
  // The extended model supplies the upper four bits: a base model of 0xB with an extended model of
  // 1 becomes 0x1B.
  if (family >= 6) model |= ((r[0] >> 16) & 0xF) << 4;

  const counter_constraint *table;
  if (family == 6 && (model == 0x0F || model == 0x19)) {
    // ZXC
    x86_pmu_desc.period_max = x86_pmu_desc.counter_mask >> 1;
    x86_pmu_desc.ack_while_enabled = 1;
    table = zxc_constraints_src;
    // Clears instructions, cache references, cache misses and bus cycles, which leaves cycles as
    // the one generic event with an id.
    zx_events[1] = zx_events[2] = zx_events[3] = zx_events[6] = 0;
    pr_cont("ZXC events, ");
  } else if (family == 7 && (model == 0x1B || model == 0x3B)) {
    zx_events[7] = 0x1800101;  // event 0x01, unit mask 0x01, inverted, counter mask 1
    zx_events[8] = 0x40F;
    table = zxd_constraints_src;
    if (model == 0x1B) {
      memcpy(&zx_cache_copy, &zxd_cache, sizeof(zx_cache_copy));
      // The branch ids match the read pair in the BPU row of the cache table copied just above.
      zx_events[4] = 0x700;
      zx_events[5] = 0x709;
      pr_cont("ZXD events, ");
    } else {
      memcpy(&zx_cache_copy, &zxe_cache, sizeof(zx_cache_copy));
      zx_events[4] = 0x28;
      zx_events[5] = 0x29;
      pr_cont("ZXE events, ");
    }
    x86_pmu_desc.cache_events = zx_cache_copy.ids;
  } else {
    return -ENODEV;
  }

  int gp = x86_pmu_desc.generic_counters;
  u64 gp_mask = gp >= 64 ? ~0ull : (1ull << gp) - 1;
  // General-purpose counters take the low bits and fixed counters start at bit 32. Four of the
  // former and three of the latter give 0x70000000F.
  x86_pmu_desc.global_ctrl = gp_mask | ((1ull << x86_pmu_desc.fixed_counters) - 1) << 32;
  use_constraints(table);
  // Lets a constrained event fall back to a general-purpose counter. The weight grows by the same
  // number of counters as the mask, and working on a fresh copy keeps a repeated init from adding
  // them twice.
  for (counter_constraint *c = zx_constraints; c->weight != -1; c++) {
    c->counters |= gp_mask;
    c->weight += gp;
  }
  x86_pmu_desc.constraints = zx_constraints;
  return 0;
}
