// What the idle framework's files share: the current driver and governor,
// the registries, the lock, and the sysfs calls of the core.
#pragma once

#include "nolvo/cpuidle.h"
#include "nolvo/mutex.h"



extern struct cpuidle_driver *cpuidle_curr_driver;
extern struct cpuidle_governor *cpuidle_curr_governor;
extern struct cpuidle_governor *cpuidle_prev_governor;
extern struct list_head cpuidle_governors;
extern struct list_head cpuidle_detected_devices;
extern struct mutex cpuidle_lock;
extern int cpuidle_disabled_flag;
extern char param_governor[CPUIDLE_NAME_LEN];

bool cpuidle_disabled(void);
void cpuidle_install_idle_handler(void);
void cpuidle_uninstall_idle_handler(void);
// The one CPU's mask, for drivers that name none.
extern const unsigned long cpuidle_possible_mask[1];

// sysfs (the global group, the per-CPU directory and its state directories).
int cpuidle_add_interface(void);
int cpuidle_add_sysfs(struct cpuidle_device *dev);
void cpuidle_remove_sysfs(struct cpuidle_device *dev);
int cpuidle_add_device_sysfs(struct cpuidle_device *dev);
void cpuidle_remove_device_sysfs(struct cpuidle_device *dev);

// The ladder governor (its calls, for tests).
extern struct cpuidle_governor ladder_governor;
int ladder_select_state(struct cpuidle_driver *drv, struct cpuidle_device *dev, bool *stop_tick);
int ladder_enable_device(struct cpuidle_driver *drv, struct cpuidle_device *dev);
