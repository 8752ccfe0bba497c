// The processor-idle core, in its smallest form until idle-state drivers
// exist: the CPU has a device but no driver, so the idle loop always runs
// the default idle routine.
#include "nolvo/kernel.h"
#include "nolvo/cpuidle.h"
#include "nolvo/spinlock.h"

static struct cpuidle_device cpu0_idle_device;

struct cpuidle_device *cpuidle_get_cpu_device(void) { return &cpu0_idle_device; }

// Smallest form: no idle-state driver is registered.
struct cpuidle_driver *cpuidle_get_cpu_driver(struct cpuidle_device *dev) { return nullptr; }

bool cpuidle_unusable(struct cpuidle_driver *drv, struct cpuidle_device *dev) { return !drv || !dev; }

// Smallest form: without a driver there is only state 0.
int cpuidle_deepest_state_find(struct cpuidle_driver *drv, struct cpuidle_device *dev, u64 latency_limit_ns) {
  return 0;
}

// Smallest form: no governor is registered; state 0.
int cpuidle_governor_select(struct cpuidle_driver *drv, struct cpuidle_device *dev, bool *stop_tick) { return 0; }

// Smallest form: no state can be entered without a driver.
int cpuidle_enter_selected(struct cpuidle_driver *drv, struct cpuidle_device *dev, int index) {
  local_irq_enable();
  return -ENODEV;
}

// Smallest form: no governor learns from the outcome.
void cpuidle_governor_reflect(struct cpuidle_device *dev, int index) {}

void cpuidle_force_deepest(u64 latency_limit_ns) { cpu0_idle_device.forced_latency_ns = latency_limit_ns; }
