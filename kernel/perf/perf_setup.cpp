// Performance events: the start-up step (the built-in PMUs, this CPU's
// contexts and the reboot notifier) and the settings under
// /proc/sys/kernel.
#include "perf_internal.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/notifier.h"
#include "nolvo/printk.h"
#include "nolvo/reboot.h"
#include "nolvo/sysctl.h"
#include "../../startup/boot_services.h"

namespace {

// The online check skips the stop when CPU 0's contexts are already down, and NOTIFY_OK lets the
// rest of the reboot chain run.
int reboot_notify(struct notifier_block *, unsigned long, void *) {
  if (perf_cpu_is_online(0)) perf_cpu_stop(0);
  return NOTIFY_OK;
}
struct notifier_block reboot_block = {.notifier_call = reboot_notify};

// The bounds are variables because a table entry's extra1 and extra2 hold pointers to the limits,
// not the limits themselves.
int max_sample_rate_min = 1;
int percent_max = 100;

int sample_rate_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  // This tests the percentage setting, not the rate being written: at 0 or 100 a write fails
  // before the buffer is parsed, while reads still work.
  if (write && (sysctl_perf_cpu_time_max_percent == 0 || sysctl_perf_cpu_time_max_percent == 100)) return -EINVAL;
  int ret = proc_dointvec_minmax(entry, write, buffer, lenp, ppos);
  if (!ret && write) perf_sample_limits_update();
  return ret;
}

// The new percentage is already stored when it is tested, so the warning goes by the value just
// written. Writing 100 succeeds and warns, and from then on sample_rate_handler refuses writes
// until a value from 1 to 99 is set; writing 101 fails the range check and changes nothing.
int cpu_time_percent_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  int ret = proc_dointvec_minmax(entry, write, buffer, lenp, ppos);
  if (ret || !write) return ret;
  if (sysctl_perf_cpu_time_max_percent == 0 || sysctl_perf_cpu_time_max_percent == 100)
    pr_warn("perf: Dynamic interrupt throttling disabled, can hang your system!\n");
  perf_sample_limits_update();
  return 0;
}
int max_stack_max = 655360;
int max_contexts_max = 1000;

// Entries using plain proc_dointvec have no bounds, so they take negative values too. The empty
// entry at the end terminates the table and must stay last.
struct sysctl_table perf_sysctls[] = {
    {.name = "perf_event_paranoid", .data = &sysctl_perf_event_paranoid, .maxlen = sizeof(int), .mode = 0644,
     .child = nullptr, .handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.name = "perf_event_max_stack", .data = &sysctl_perf_event_max_stack, .maxlen = sizeof(int), .mode = 0644,
     .child = nullptr, .handler = perf_callchain_sysctl_handler, .poll = nullptr, .extra1 = SYSCTL_ZERO,
     .extra2 = &max_stack_max},
    {.name = "perf_event_max_contexts_per_stack", .data = &sysctl_perf_event_max_contexts_per_stack,
     .maxlen = sizeof(int), .mode = 0644, .child = nullptr, .handler = perf_callchain_sysctl_handler,
     .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = &max_contexts_max},
    {.name = "perf_event_max_sample_rate", .data = &sysctl_perf_event_max_sample_rate, .maxlen = sizeof(int),
     .mode = 0644, .child = nullptr, .handler = sample_rate_handler, .poll = nullptr,
     .extra1 = &max_sample_rate_min, .extra2 = nullptr},
    {.name = "perf_cpu_time_max_percent", .data = &sysctl_perf_cpu_time_max_percent, .maxlen = sizeof(int),
     .mode = 0644, .child = nullptr, .handler = cpu_time_percent_handler, .poll = nullptr, .extra1 = SYSCTL_ZERO,
     .extra2 = &percent_max},
    {.name = "perf_event_mlock_kb", .data = &sysctl_perf_event_mlock_kb, .maxlen = sizeof(int), .mode = 0644,
     .child = nullptr, .handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {},
};

int __init perf_sysctl_init(void) {
  register_sysctl("kernel", perf_sysctls);
  return 0;
}

}  // namespace

device_initcall(perf_sysctl_init);

void __init perf_events_setup(void) {
  // The first registration also sets up the type numbers and the SRCU state that later ones rely
  // on. PERF_TYPE_SOFTWARE takes no number from the allocator, so perf_pmu_by_type does not find
  // this PMU.
  perf_pmu_register(&perf_swevent_pmu, "software", PERF_TYPE_SOFTWARE);
  // Without a name the type argument is ignored: the PMU keeps type -1, gets no device on the bus,
  // and goes to the head of the PMU list.
  perf_pmu_register(&perf_cpu_clock_pmu, nullptr, -1);
  perf_pmu_register(&perf_task_clock_pmu, nullptr, -1);
  hw_breakpoint_setup();
  perf_cpu_start(0);
  register_reboot_notifier(&reboot_block);
}
