// The Netburst (Pentium 4 and Xeon, family 0x0F) core PMU: 18 counters,
// each with a counter configuration control register (CCCR) that counts
// what an event selection control register (ESCR) describes.  An event's
// configuration is a CCCR image (low half) and an ESCR image (high half)
// whose event-select field indexes the binding table below; the driver's
// own configure, scheduling pass (counters and ESCRs, with the cycles
// event's alternative encoding), counter start and stop and overflow
// interrupt.
#include "intel_core.h"

#include "../pmu_internal.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/processor.h"

namespace {

// ---- configuration bits ----
constexpr u64 P4_HIGH(u64 v) { return v << 32; }

enum : u64 {
  P4_METRIC_MASK = 0x3F,                 // cache-event metric, driver-owned
  P4_METRIC_ENABLE = 1ull << 7,          // refused from user space
  P4_ALIASABLE = 1ull << 9,              // may switch to its alternative encoding
  P4_CCCR_RESERVED = 0xFFF,              // cleared before the CCCR is written
  P4_CCCR_ENABLE = 1ull << 12,
  P4_CCCR_ESCR_SELECT_SHIFT = 13,
  P4_CCCR_THREAD_ANY = 3ull << 16,
  P4_CCCR_OVF_PMI_T0 = 1ull << 26,
  P4_CCCR_OVF_PMI_T1 = 1ull << 27,
  P4_CCCR_CASCADE = 1ull << 30,
  P4_CCCR_OVF = 1ull << 31,
  P4_ESCR_T1_USR = 1ull << 32,
  P4_ESCR_T1_OS = 1ull << 33,
  P4_ESCR_T0_USR = 1ull << 34,
  P4_ESCR_T0_OS = 1ull << 35,
  P4_EVENT_MASK = 0xFFFFull << 41,       // ESCR bits 9-24
  P4_BIND_SHIFT = 57,                    // ESCR bits 25-30: the binding index
  P4_HT_THREAD = 1ull << 63,             // the configuration is for thread 1
};

// What a raw configuration may set: no privilege bits, no thread bit, no
// enable, ESCR select, interrupt targets, cascade or overflow bits.
constexpr u64 P4_RAW_MASK = P4_HIGH(0x7FFFFFF0) | 0x01FF0FFF;
// The cycles event's two encodings, compared under the alias mask; the
// bits a switch keeps from the old configuration.
constexpr u64 P4_ALIAS_MASK = P4_HIGH(0x7FFFFFF0) | 0x01FC0000;
constexpr u64 P4_ALIAS_KEEP = P4_HIGH(0x8000000F) | 0xCE030200;
constexpr u64 P4_ALIAS_PRIMARY = P4_HIGH(0x30000200);
constexpr u64 P4_ALIAS_ALTERNATIVE = P4_HIGH(0x4801FE00) | 0xFC0000;

constexpr int P4_COUNTERS = 18;
constexpr u32 P4_CCCR_BASE = 0x360;
constexpr u32 P4_COUNTER_BASE = 0x300;
constexpr u32 MSR_IA32_MISC_ENABLE = 0x1A0;
constexpr u64 MISC_ENABLE_PERF_AVAIL = 1ull << 7;
constexpr u32 MSR_P4_PEBS_MATRIX_VERT = 0x3F2;
constexpr u64 P4_COUNTER_TOP = 1ull << 39;

// ---- the binding table ----
struct p4_binding {
  u8 code, select;
  u32 escr_msr[2];   // thread 0, thread 1
  u32 valid_mask;    // valid event-mask bits, ESCR positions 9-24
  bool shared;       // shared between the threads
  s8 counters[2][3]; // thread 0, thread 1; -1 none
};

#define P4_LOW4 {{4, 5, -1}, {6, 7, -1}}
#define P4_LOW0 {{0, -1, -1}, {2, -1, -1}}
#define P4_MID8 {{8, 9, -1}, {10, 11, -1}}
#define P4_HI12 {{12, 13, 16}, {14, 15, 17}}

const p4_binding bindings[] = {
    /* 0 */ {0x01, 1, {0x3C4, 0x3C5}, 0xFE00, true, P4_LOW4},
    /* 1 */ {0x03, 0, {0x3B2, 0x3B3}, 0x200, false, P4_LOW0},
    /* 2 */ {0x18, 3, {0x3B6, 0x3B7}, 0xE00, false, P4_LOW0},
    /* 3 */ {0x02, 5, {0x3A8, 0x3A9}, 0x1800, false, P4_MID8},
    /* 4 */ {0x08, 2, {0x3AE, 0x3AF}, 0x600, false, P4_MID8},
    /* 5 */ {0x04, 2, {0x3AE, 0x3AF}, 0x400, false, P4_MID8},
    /* 6 */ {0x05, 2, {0x3AE, 0x3AF}, 0x400, false, P4_MID8},
    /* 7 */ {0x03, 2, {0x3AA, 0x3AB}, 0x7400, false, P4_LOW0},
    /* 8 */ {0x01, 4, {0x3AC, 0x3AD}, 0x600, true, P4_LOW0},
    /* 9 */ {0x0C, 7, {0x3A0, 0x3A1}, 0xE7E00, false, P4_LOW0},
    /* 10 */ {0x03, 6, {0x3A2, 0x3A3}, 0x1DFC200, false, P4_LOW0},
    /* 11 */ {0x1A, 6, {0x3A3, 0x3A3}, 0x1DFC200, false, {{2, -1, -1}, {3, -1, -1}}},
    /* 12 */ {0x17, 6, {0x3A2, 0x3A3}, 0x7E00, true, P4_LOW0},
    /* 13 */ {0x05, 7, {0x3A0, 0x3A0}, 0x7FDE00, false, {{0, -1, -1}, {1, -1, -1}}},
    /* 14 */ {0x06, 7, {0x3A1, 0x3A1}, 0x7FDE00, false, {{2, -1, -1}, {3, -1, -1}}},
    /* 15 */ {0x34, 1, {0x3A4, 0x3A5}, 0x1000000, true, P4_MID8},
    /* 16 */ {0x08, 1, {0x3A4, 0x3A5}, 0x1000000, true, P4_MID8},
    /* 17 */ {0x0C, 1, {0x3A4, 0x3A5}, 0x1000000, true, P4_MID8},
    /* 18 */ {0x0A, 1, {0x3A4, 0x3A5}, 0x1000000, true, P4_MID8},
    /* 19 */ {0x0E, 1, {0x3A4, 0x3A5}, 0x1000000, true, P4_MID8},
    /* 20 */ {0x02, 1, {0x3A4, 0x3A5}, 0x1000000, true, P4_MID8},
    /* 21 */ {0x1A, 1, {0x3A4, 0x3A5}, 0x1000000, true, P4_MID8},
    /* 22 */ {0x04, 1, {0x3A4, 0x3A5}, 0x1000000, true, P4_MID8},
    /* 23 */ {0x06, 1, {0x3C4, 0x3C5}, 0x2000, false, P4_LOW4},
    /* 24 */ {0x13, 6, {0x3A2, 0x3A3}, 0x200, false, P4_LOW0},
    /* 25 */ {0x05, 0, {0x3C0, 0x3C1}, 0x200, false, P4_LOW4},
    /* 26 */ {0x09, 0, {0x3C0, 0x3C1}, 0xE00, false, P4_LOW4},
    /* 27 */ {0x05, 2, {0x3C2, 0x3C2}, 0x3C00, false, P4_LOW4},
    /* 28 */ {0x04, 2, {0x3C2, 0x3C3}, 0x3C00, false, P4_LOW4},
    /* 29 */ {0x01, 1, {0x3CA, 0x3CB}, 0x4000, false, P4_HI12},
    /* 30 */ {0x05, 5, {0x3A8, 0x3A9}, 0x600, true, P4_MID8},
    /* 31 */ {0x16, 3, {0x3A2, 0x3A3}, 0, false, P4_LOW0},
    /* 32 */ {0x08, 3, {0x3A2, 0x3A3}, 0, false, P4_LOW0},
    /* 33 */ {0x06, 3, {0x3A2, 0x3A3}, 0, false, P4_LOW0},
    /* 34 */ {0x04, 3, {0x3A2, 0x3A3}, 0, false, P4_LOW0},
    /* 35 */ {0x08, 5, {0x3CC, 0x3CD}, 0x600, false, P4_HI12},
    /* 36 */ {0x0C, 5, {0x3CC, 0x3CD}, 0x1FE00, false, P4_HI12},
    /* 37 */ {0x09, 5, {0x3CC, 0x3CD}, 0x600, false, P4_HI12},
    /* 38 */ {0x02, 4, {0x3B8, 0x3B9}, 0x1E00, false, P4_HI12},
    /* 39 */ {0x01, 4, {0x3B8, 0x3B9}, 0x600, false, P4_HI12},
    /* 40 */ {0x02, 2, {0x3BC, 0x3BD}, 0xC00, false, P4_HI12},
    /* 41 */ {0x06, 5, {0x3CC, 0x3CD}, 0x1E00, false, P4_HI12},
    /* 42 */ {0x03, 4, {0x3B8, 0x3B9}, 0x200, false, P4_HI12},
    /* 43 */ {0x03, 5, {0x3CC, 0x3CD}, 0x3E00, false, P4_HI12},
    /* 44 */ {0x02, 5, {0x3CC, 0x3CD}, 0xE00, false, P4_HI12},
    /* 45 */ {0x07, 4, {0x3B8, 0x3B9}, 0x600, false, P4_HI12},
};
constexpr int P4_BINDINGS = (int)(sizeof(bindings) / sizeof(bindings[0]));
static_assert(P4_BINDINGS == 46, "the binding table has 46 entries");
// The binding only models 3, 4 and 6 have.
constexpr int P4_BIND_MODEL_346 = 45;

// ---- the ESCR index table ----
// ESCR MSR 0x3A0 + i exists for i in 0-37, 40-45 and 64-65.
constexpr int P4_ESCR_INDEXES = 66;
constexpr u32 P4_ESCR_BASE = 0x3A0;

bool escr_exists(int i) { return (i >= 0 && i <= 37) || (i >= 40 && i <= 45) || i == 64 || i == 65; }

// The ESCR's index, or -1 when the MSR is not an ESCR.
int escr_index(u32 msr) {
  int i = (int)(msr - P4_ESCR_BASE);
  if (msr < P4_ESCR_BASE || i >= P4_ESCR_INDEXES || !escr_exists(i)) return -1;
  return i;
}

// ---- the metric table (values for MSR 0x3F1 and 0x3F2) ----
struct p4_metric {
  u32 pebs_enable, matrix_vert;
};
const p4_metric metrics[] = {
    {0, 0},           {0x1000001, 1},    {0x1000002, 1},    {0x1000004, 1}, {0x1000004, 2},
    {0x1000004, 3},   {0x1018000, 0x10}, {0x1000200, 1},    {0x1000400, 1}, {0x1000400, 2},
};
constexpr u64 P4_METRIC_MAX = 9;

// ---- generic and cache events ----
const u64 generic_events[PERF_COUNT_HW_MAX] = {
    0x3000020000000200ull,  // cycles: binding 24, aliasable
    0x4C000A0000000000ull,  // instructions: binding 38
    0x12007E0000000000ull,  // cache references: binding 9
    0x120E000000000000ull,  // cache misses: binding 9
    0x38003C0000000000ull,  // branch instructions: binding 28
    0x5400020000000000ull,  // branch misses: binding 42
    0x1800060001040000ull,  // bus cycles: binding 12, compare and edge
    0, 0, 0,
};

constexpr u64 NONE = ~0ull;
// [cache][operation][result]: L1D, L1I, LL, DTLB, ITLB, BPU, NODE.
const u64 p4_cache_events[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX][PERF_COUNT_HW_CACHE_RESULT_MAX] = {
    {{0, 0x4A0002000000A001ull}, {0, 0}, {0, 0}},
    {{0, 0}, {0, 0}, {0, 0}},
    {{0, 0x4A0002000000A002ull}, {0, 0}, {0, 0}},
    {{0, 0x4A0002000000A003ull}, {0, 0x4A0002000000A004ull}, {0, 0}},
    {{0x0400020000006000ull, 0x0400040000006000ull}, {NONE, NONE}, {NONE, NONE}},
    {{0, 0}, {0, 0}, {0, 0}},
    {{NONE, NONE}, {NONE, NONE}, {NONE, NONE}},
};
u64 cache_copy[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX][PERF_COUNT_HW_CACHE_RESULT_MAX];

// ---- helpers ----
int bind_index(u64 config) { return (int)((config >> P4_BIND_SHIFT) & 0x3F); }

// The configuration's binding, or none for an index past the table.
const p4_binding *binding_of(u64 config) {
  int i = bind_index(config);
  return i < P4_BINDINGS ? &bindings[i] : nullptr;
}

u64 select_bits(const p4_binding *b) { return (u64)b->select << P4_CCCR_ESCR_SELECT_SHIFT; }

unsigned int boot_model;

u64 p4_generic_event(int id) {
  if (id < 0 || id >= PERF_COUNT_HW_MAX) return 0;
  u64 config = generic_events[id];
  if (!config) return 0;
  const p4_binding *b = binding_of(config);
  return config | select_bits(b);
}

// ---- configure ----
int p4_configure(struct perf_event *event) {
  event->x86.hw_config = P4_CCCR_THREAD_ANY | P4_CCCR_OVF_PMI_T0;
  if (!(event->attr.flags & perf_attr_skip_kernel)) event->x86.hw_config |= P4_ESCR_T0_OS;
  if (!(event->attr.flags & perf_attr_skip_user)) event->x86.hw_config |= P4_ESCR_T0_USR;

  if (event->attr.type == PERF_TYPE_RAW) {
    event->attr.config &= P4_RAW_MASK;
    u64 config = event->attr.config;
    int idx = bind_index(config);
    if (idx >= P4_BINDINGS) return -EINVAL;
    if (idx == P4_BIND_MODEL_346 && boot_model != 3 && boot_model != 4 && boot_model != 6) return -EINVAL;
    const p4_binding *b = &bindings[idx];
    u64 emask = (config >> 32) & 0x01FFFE00;
    if (emask & ~(u64)b->valid_mask) return -EINVAL;
    if (config & P4_METRIC_ENABLE) return -EINVAL;
    if ((config & P4_METRIC_MASK) > P4_METRIC_MAX) return -EINVAL;
    event->x86.hw_config |= config | select_bits(b);
  }
  return x86_setup_perfctr(event);
}

// ---- scheduling ----
struct escr_set {
  u64 bits[2];
  bool test(int i) const { return bits[i >> 6] & (1ull << (i & 63)); }
  void set(int i) { bits[i >> 6] |= 1ull << (i & 63); }
};

// Switches a cycles event between its two encodings; false when the
// configuration is neither.
bool switch_alias(struct x86_hw_event *hw) {
  u64 config = hw->hw_config;
  if (!(config & P4_ALIASABLE)) return false;
  u64 other;
  if ((config & P4_ALIAS_MASK) == P4_ALIAS_PRIMARY) other = P4_ALIAS_ALTERNATIVE;
  else if ((config & P4_ALIAS_MASK) == P4_ALIAS_ALTERNATIVE) other = P4_ALIAS_PRIMARY;
  else return false;
  config = (config & P4_ALIAS_KEEP) | other;
  // The kept bits carry no ESCR select: the new binding's is added, so
  // that the CCCR picks the ESCR the new encoding programs.
  hw->hw_config = config | select_bits(binding_of(config));
  return true;
}

// A configuration for the second thread moved to the first.
void move_to_thread0(struct x86_hw_event *hw) {
  u64 c = hw->hw_config;
  c &= ~P4_CCCR_OVF_PMI_T1;
  c |= P4_CCCR_OVF_PMI_T0;
  if (c & P4_ESCR_T1_OS) c = (c & ~P4_ESCR_T1_OS) | P4_ESCR_T0_OS;
  if (c & P4_ESCR_T1_USR) c = (c & ~P4_ESCR_T1_USR) | P4_ESCR_T0_USR;
  c &= ~P4_HT_THREAD;
  hw->hw_config = c;
}

int first_free_counter(const p4_binding *b, u64 used) {
  for (s8 c : b->counters[0])
    if (c >= 0 && !(used & (1ull << c))) return c;
  return -1;
}

int p4_schedule_events(struct x86_pmu_cpu_state *cpuc, int n, int *assign) {
  u64 used = 0;
  escr_set escrs = {};
  for (int i = 0; i < n; i++) {
    struct x86_hw_event *hw = &cpuc->collected[i]->x86;
    int passes = 3, counter = -1, escr = -1;
    for (;;) {
      const p4_binding *b = binding_of(hw->hw_config);
      if (!b) return -EINVAL;
      escr = escr_index(b->escr_msr[0]);
      if (escr < 0) {
        pr_warn_once("P4 PMU: Wrong address passed: %x\n", b->escr_msr[0]);
        return -EINVAL;
      }
      // An event keeps its counter, unless this pass already gave that
      // counter or the ESCR to another event (a re-added event's counter
      // may have been taken meanwhile).
      if (hw->counter >= 0 && hw->counter < P4_COUNTERS && !(hw->hw_config & P4_HT_THREAD) &&
          !(used & (1ull << hw->counter)) && !escrs.test(escr)) {
        counter = hw->counter;
        break;
      }
      counter = first_free_counter(b, used);
      if (counter < 0 || escrs.test(escr)) {
        if (!switch_alias(hw)) return -EINVAL;
        if (--passes > 0) continue;
        return -EINVAL;
      }
      if (hw->hw_config & P4_HT_THREAD) {
        hw->counter = -1;
        move_to_thread0(hw);
      }
      break;
    }
    if (counter < 0 || counter >= P4_COUNTERS) return -EINVAL;
    if (assign) assign[i] = counter;
    used |= 1ull << counter;
    escrs.set(escr);
  }
  return 0;
}

// ---- start and stop ----
void p4_start_one(struct perf_event *event) {
  struct x86_hw_event *hw = &event->x86;
  u64 config = hw->hw_config;
  int thread = (config & P4_HT_THREAD) ? 1 : 0;
  const p4_binding *b = binding_of(config);
  if (!b) return;
  u32 escr_msr = b->escr_msr[thread];
  u64 escr = (config >> 32) & ~(1ull << 31);
  escr = (escr & ~(0x3Full << 25)) | ((u64)b->code << 25);
  WARN_ON_ONCE(config & P4_CCCR_CASCADE);
  WARN_ON_ONCE(hw->counter == 1);
  u64 metric = config & P4_METRIC_MASK;
  if (metric && metric <= P4_METRIC_MAX) {
    x86_pmu_wrmsr(MSR_PEBS_ENABLE, metrics[metric].pebs_enable);
    x86_pmu_wrmsr(MSR_P4_PEBS_MATRIX_VERT, metrics[metric].matrix_vert);
  }
  x86_pmu_wrmsr(escr_msr, escr);
  x86_pmu_wrmsr(hw->config_msr, ((u32)config & ~P4_CCCR_RESERVED) | P4_CCCR_ENABLE);
}

// Enable, overflow flag and the driver's bits cleared: a stopped counter
// cannot raise the interrupt again through a pending overflow flag.
void p4_stop_one(struct perf_event *event) {
  x86_pmu_wrmsr(event->x86.config_msr, (u32)event->x86.hw_config & 0x7FFFE000u);
}

void p4_stop_all(void) {
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  for (int idx = 0; idx < P4_COUNTERS; idx++) {
    struct perf_event *event = cpuc->event_on_counter[idx];
    if (!(cpuc->counting_mask & (1ull << idx)) || !event) continue;
    p4_stop_one(event);
  }
}

void p4_start_all(int) {
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  for (int idx = 0; idx < P4_COUNTERS; idx++) {
    struct perf_event *event = cpuc->event_on_counter[idx];
    if (!(cpuc->counting_mask & (1ull << idx)) || !event) continue;
    p4_start_one(event);
  }
}

// ---- the overflow interrupt ----
int p4_on_interrupt(struct saved_regs *regs) {
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  int handled = 0;
  for (int idx = 0; idx < P4_COUNTERS; idx++) {
    u64 bit = 1ull << idx;
    struct perf_event *event = cpuc->event_on_counter[idx];
    if (!(cpuc->counting_mask & bit) || !event) {
      // An interrupt still in flight from a counter just stopped.
      if (cpuc->started_mask & bit) {
        cpuc->started_mask &= ~bit;
        handled++;
      }
      continue;
    }
    WARN_ON_ONCE(event->x86.counter != idx);
    bool overflow = false;
    u64 cccr = x86_pmu_rdmsr(P4_CCCR_BASE + (u32)idx);
    if (cccr & P4_CCCR_OVF) {
      x86_pmu_wrmsr(P4_CCCR_BASE + (u32)idx, cccr & ~P4_CCCR_OVF);
      overflow = true;
    } else if (!(x86_pmu_rdmsr(P4_COUNTER_BASE + (u32)idx) & P4_COUNTER_TOP)) {
      overflow = true;  // passed zero without the flag
    }
    u64 now = x86_perf_event_update(event);
    if (!overflow && (now & P4_COUNTER_TOP)) continue;
    if (overflow) handled++;
    struct perf_sample_info data;
    perf_sample_init(&data, 0, event->period_last);
    if (!x86_perf_event_set_period(event)) continue;
    if (perf_overflow_report(event, &data, regs)) x86_pmu_stop(event, 0);
  }
  if (handled) irq_stat.apic_perf_irqs++;
  // Only now that the flags are clear: the line stays asserted while one is set.
  x86_pmu_lvtpc_write(APIC_LVTPC_DM_NMI);
  return handled;
}

// ---- sysfs formats ----
X86_FORMAT_ATTR(format_cccr, "cccr", "config:0-31");
X86_FORMAT_ATTR(format_escr, "escr", "config:32-62");
X86_FORMAT_ATTR(format_ht, "ht", "config:63");

struct sysfs_attribute *p4_format_attrs[] = {
    &format_cccr.attr.attr,
    &format_escr.attr.attr,
    &format_ht.attr.attr,
    nullptr,
};

}  // namespace

int p4_pmu_init(void) {
  u32 r[4];
  x86_pmu_cpuid(1, 0, r);
  unsigned int model = (r[0] >> 4) & 0xF;
  if (((r[0] >> 8) & 0xF) >= 6) model |= ((r[0] >> 16) & 0xF) << 4;
  u64 misc = x86_pmu_rdmsr(MSR_IA32_MISC_ENABLE);
  if (!(misc & MISC_ENABLE_PERF_AVAIL)) {
    pr_cont("unsupported Netburst CPU model %d ", model);
    return -ENODEV;
  }
  boot_model = model;
  memcpy(cache_copy, p4_cache_events, sizeof(cache_copy));
  pr_cont("Netburst events, ");

  memset(&x86_pmu_desc, 0, sizeof(x86_pmu_desc));
  struct x86_pmu_record *d = &x86_pmu_desc;
  d->name = "Netburst P4/Xeon";
  d->on_interrupt = p4_on_interrupt;
  d->stop_all = p4_stop_all;
  d->start_all = p4_start_all;
  d->start_one = p4_start_one;
  d->stop_one = p4_stop_one;
  d->configure = p4_configure;
  d->schedule_events = p4_schedule_events;
  d->select_msr_base = P4_CCCR_BASE;
  d->counter_msr_base = P4_COUNTER_BASE;
  d->generic_event_config = p4_generic_event;
  d->generic_event_count = PERF_COUNT_HW_MAX;
  d->generic_counters = P4_COUNTERS;
  d->counter_bits = 40;
  d->counter_mask = (1ull << 40) - 1;
  d->period_max = (1ull << 39) - 1;
  d->has_apic = 1;
  d->constraint_of = x86_get_event_constraints;  // no table: every event unconstrained
  d->counter_write_twice = 1;
  d->format_attributes = p4_format_attrs;
  d->cache_events = cache_copy;

  for (u32 i = 0; i < (u32)P4_COUNTERS; i++) x86_pmu_wrmsr(P4_CCCR_BASE + i, 0);
  return 0;
}
