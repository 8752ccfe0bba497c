// The frequency-update hook: a governor installs one callback per CPU that
// the scheduling classes call whenever the CPU's load may have changed.
#pragma once

#include "nolvo/types.h"

// Updates caused by a task waking from I/O wait.
#define SCHED_CPUFREQ_IOWAIT 0x1u

struct update_util_data {
  void (*func)(struct update_util_data *data, u64 time, unsigned int flags);
};

void cpufreq_add_update_util_hook(int cpu, struct update_util_data *data,
                                  void (*func)(struct update_util_data *data, u64 time, unsigned int flags));
// Callers wait for an RCU grace period before freeing the record.
void cpufreq_remove_update_util_hook(int cpu);
bool cpufreq_hook_installed(int cpu);
