// The processor-idle layer as the idle loop uses it: the CPU's idle-state
// device and driver, the governor's choice and the entry of a state.
#pragma once

#include "nolvo/types.h"

struct cpuidle_driver;
struct cpuidle_state;

struct cpuidle_device {
  u64 forced_latency_ns;   // idle injection: the deepest state within it; 0 none
  u64 last_residency_ns;
};

// The CPU's device; its driver, or null.
struct cpuidle_device *cpuidle_get_cpu_device(void);
struct cpuidle_driver *cpuidle_get_cpu_driver(struct cpuidle_device *dev);
// True when idle states cannot be used (switched off, not set up, no driver).
bool cpuidle_unusable(struct cpuidle_driver *drv, struct cpuidle_device *dev);
int cpuidle_deepest_state_find(struct cpuidle_driver *drv, struct cpuidle_device *dev, u64 latency_limit_ns);
int cpuidle_governor_select(struct cpuidle_driver *drv, struct cpuidle_device *dev, bool *stop_tick);
// The index entered or a negative error; returns with interrupts enabled.
int cpuidle_enter_selected(struct cpuidle_driver *drv, struct cpuidle_device *dev, int index);
void cpuidle_governor_reflect(struct cpuidle_device *dev, int index);
// Idle injection: the deepest state within `latency_limit_ns`; 0 stops it.
void cpuidle_force_deepest(u64 latency_limit_ns);
