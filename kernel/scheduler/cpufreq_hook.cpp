// The frequency-update hook of the one CPU: a sampling governor (ondemand)
// installs it; without one the classes' calls find it empty.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched/cpufreq.h"
#include "sched_internal.h"

static struct update_util_data *freq_update_hook;

void cpufreq_add_update_util_hook(int cpu, struct update_util_data *data,
                                  void (*func)(struct update_util_data *data, u64 time, unsigned int flags)) {
  if (WARN_ON(!data || !func)) return;
  if (WARN_ON(cpu != 0 || freq_update_hook)) return;
  data->func = func;
  rcu_assign_pointer(freq_update_hook, data);
}

void cpufreq_remove_update_util_hook(int cpu) {
  if (cpu == 0) rcu_assign_pointer(freq_update_hook, (struct update_util_data *)nullptr);
}

bool cpufreq_hook_installed(int cpu) { return cpu == 0 && READ_ONCE(freq_update_hook); }

void cpufreq_update_util(struct run_queue *rq, unsigned int flags) {
  struct update_util_data *data = rcu_dereference(freq_update_hook);
  if (data) data->func(data, rq->clock, flags);
}
