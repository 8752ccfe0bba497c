// The "msr" pmu: counting events on free-running registers of this CPU
// (the time-stamp counter by RDTSC, the actual, maximum and productive
// frequency counters, the SMI count, the processor's time-stamp counter
// and retired-instruction counter, the thermal margin).  No sampling.
#include "probe.h"

#include "../../kernel/perf/perf_internal.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/pmu.h"
#include "nolvo/x86/tsc.h"

namespace {

// These ids are the config values users pass, the indexes of msr_table and the bit numbers of
// msr_mask, so all three have to change together.
enum : int {
  PERF_MSR_TSC = 0,
  PERF_MSR_APERF = 1,
  PERF_MSR_MPERF = 2,
  PERF_MSR_PPERF = 3,
  PERF_MSR_SMI = 4,
  PERF_MSR_PTSC = 5,
  PERF_MSR_IRPERF = 6,
  PERF_MSR_THERM = 7,
  PERF_MSR_EVENT_MAX = 8,
};

// The braces nest as the file's name and mode, its show and store functions, then an id of 0 and
// the text to print.
#define EVENT_ATTR(var, aname, text) \
  struct perf_pmu_events_attr var = {{{aname, 0444}, perf_event_sysfs_show, nullptr}, 0, text}

EVENT_ATTR(ev_tsc, "tsc", "event=0x00");
EVENT_ATTR(ev_aperf, "aperf", "event=0x01");
EVENT_ATTR(ev_mperf, "mperf", "event=0x02");
EVENT_ATTR(ev_pperf, "pperf", "event=0x03");
EVENT_ATTR(ev_smi, "smi", "event=0x04");
EVENT_ATTR(ev_ptsc, "ptsc", "event=0x05");
EVENT_ATTR(ev_irperf, "irperf", "event=0x06");
EVENT_ATTR(ev_therm, "cpu_thermal_margin", "event=0x07");
// Tells the perf tool that the value is a reading to show as it is, not a count to subtract;
// msr_event_update sets the count for this event instead of adding to it.
EVENT_ATTR(ev_therm_snap, "cpu_thermal_margin.snapshot", "1");
EVENT_ATTR(ev_therm_unit, "cpu_thermal_margin.unit", "C");

// Each event has a group of its own because the probe hides whole groups through attr_visible. For
// the same reason the groups are not const.
#define EVENT_GROUP(gvar, avar, ...)                      \
  struct sysfs_attribute *avar[] = {__VA_ARGS__, nullptr}; \
  struct sysfs_attribute_group gvar = {"events", nullptr, nullptr, avar, nullptr}

EVENT_GROUP(g_tsc, a_tsc, &ev_tsc.attr.attr);
EVENT_GROUP(g_aperf, a_aperf, &ev_aperf.attr.attr);
EVENT_GROUP(g_mperf, a_mperf, &ev_mperf.attr.attr);
EVENT_GROUP(g_pperf, a_pperf, &ev_pperf.attr.attr);
EVENT_GROUP(g_smi, a_smi, &ev_smi.attr.attr);
EVENT_GROUP(g_ptsc, a_ptsc, &ev_ptsc.attr.attr);
EVENT_GROUP(g_irperf, a_irperf, &ev_irperf.attr.attr);
EVENT_GROUP(g_therm, a_therm, &ev_therm.attr.attr, &ev_therm_snap.attr.attr, &ev_therm_unit.attr.attr);

// Indexed by event id. The time-stamp counter needs no register and skips the check; the other
// entries count as present only if perf_msr_probe can read them without a fault.
struct perf_msr msr_table[PERF_MSR_EVENT_MAX] = {
    {0, &g_tsc, nullptr, true},
    {0xE8, &g_aperf, nullptr, false},
    {0xE7, &g_mperf, nullptr, false},
    {0x64E, &g_pperf, nullptr, false},
    {0x34, &g_smi, nullptr, false},
    {0xC0010280, &g_ptsc, nullptr, false},
    {0xC00000E9, &g_irperf, nullptr, false},
    {0x19C, &g_therm, nullptr, false},
};

// The event id takes up the whole of config, so no bits are left over for modifiers.
X86_FORMAT_ATTR(f_event, "event", "config:0-63");
struct sysfs_attribute *format_attrs[] = {&f_event.attr.attr, nullptr};
const struct sysfs_attribute_group format_group = {"format", nullptr, nullptr, format_attrs, nullptr};
struct sysfs_attribute *no_attrs[] = {nullptr};
const struct sysfs_attribute_group events_group = {"events", nullptr, nullptr, no_attrs, nullptr};
const struct sysfs_attribute_group *msr_groups[] = {&events_group, &format_group, nullptr};
const struct sysfs_attribute_group *msr_update_groups[] = {&g_tsc, &g_aperf, &g_mperf, &g_pperf, &g_smi,
                                                          &g_ptsc, &g_irperf, &g_therm, nullptr};

// Bit n is set when event id n can be counted. msr_pmu_probe writes it and msr_event_init tests
// it.
unsigned long msr_mask;

// Returns -ENOENT for an event of another pmu's type, and -EINVAL for one of this pmu that cannot
// be counted.
int msr_event_init(struct perf_event *event) {
  if ((int)event->attr.type != event->pmu->type) return -ENOENT;
  u64 cfg = event->attr.config;
  // Has to come before the shift below, which is undefined for a count of 64 or more.
  if (cfg >= PERF_MSR_EVENT_MAX) return -EINVAL;
  if (!(msr_mask & (1ul << cfg))) return -EINVAL;
  if (perf_is_sampling(event)) return -EINVAL;
  event->hw_idx = -1;
  event->x86.hw_config = cfg;
  event->x86.counter_msr = (u32)msr_table[cfg].msr;
  return 0;
}

u64 msr_read_counter(struct perf_event *event) {
  // The table holds register 0 for this id, so it must not reach the register read.
  if (event->x86.hw_config == PERF_MSR_TSC) return rdtsc_read();
  return x86_pmu_rdmsr(event->x86.counter_msr);
}

// Serves as both read and stop. perf_free_running_update swaps the new raw value into last_raw, so
// each call accounts only for what passed since the last one.
void msr_event_update(struct perf_event *event) {
  u64 now;
  u64 prev = perf_free_running_update(event, msr_read_counter, &now);
  u64 delta = now - prev;
  switch (event->x86.hw_config) {
    case PERF_MSR_SMI:
      // Only the low 32 bits of the difference count, which carries the sum over a wrap: from
      // 0xFFFFFFFF to 0 the 64-bit difference is 0xFFFFFFFF00000001, and its low half adds 1.
      atomic64_add((s64)(s32)(u32)delta, &event->count);
      break;
    // A level, not a sum, so prev and delta go unused. A raw value of 0x88230000 has bit 31 set
    // and 0x23 in the field, which gives 35 degrees; with bit 31 clear the count becomes -1.
    case PERF_MSR_THERM:
      // Bits 21-16: degrees below the limit, valid while bit 31 is set.
      atomic64_set(&event->count, (now & (1ull << 31)) ? (s64)((now >> 16) & 0x3F) : -1);
      break;
    default:
      atomic64_add((s64)delta, &event->count);
  }
}

// Takes the baseline, so that whatever the register gathered before the start is not counted.
void msr_event_start(struct perf_event *event, int) { event->last_raw = msr_read_counter(event); }

// The register keeps running; stopping only folds in the last stretch, whatever the flags say.
void msr_event_stop(struct perf_event *event, int) { msr_event_update(event); }

void msr_event_del(struct perf_event *event, int flags) { msr_event_stop(event, flags | PERF_EF_UPDATE); }

int msr_event_add(struct perf_event *event, int flags) {
  if (flags & PERF_EF_START) msr_event_start(event, flags);
  return 0;
}

}  // namespace

struct pmu msr_pmu = {
    .sysfs_groups = msr_groups,
    .update_attr_groups = msr_update_groups,
    .capabilities = PERF_PMU_CAP_NO_INTERRUPT | PERF_PMU_CAP_NO_EXCLUDE,
    .task_ctx_kind = perf_sw_context,
    .event_init = msr_event_init,
    .add = msr_event_add,
    .del = msr_event_del,
    .start = msr_event_start,
    .stop = msr_event_stop,
    .read = msr_event_update,
};

unsigned long msr_pmu_events(void) { return msr_mask; }

unsigned long msr_pmu_probe(void) {
  // Zero is allowed because a register such as the SMI count can properly read 0.
  msr_mask = perf_msr_probe(msr_table, PERF_MSR_EVENT_MAX, true, nullptr);
  return msr_mask;
}

int msr_pmu_init(void) {
  if (!boot_cpu_has(X86_FEATURE_TSC)) {
    pr_cont("no MSR PMU driver.\n");
    return 0;
  }
  // Comes before registration, so that the mask and the hidden groups are settled by the time
  // events can be opened.
  msr_pmu_probe();
  perf_pmu_register(&msr_pmu, "msr", -1);
  return 0;
}
device_initcall(msr_pmu_init);
