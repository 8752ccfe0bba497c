// The test build's idle driver, for boot tests that list and switch idle
// states from user space: POLL, HLT through the default idle routine, and
// HLT as a state that stops the local timer (the tick goes to broadcast
// around it).  Present only when booted with "cpuidle_test.driver=1".
#include "nolvo/kernel.h"
#include "nolvo/cpuidle.h"
#include "nolvo/init.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/idle.h"

#define MODULE_PARAM_PREFIX "cpuidle_test."

namespace {

int driver;
module_param(driver, int, 0444);

int __cpuidle enter_hlt(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index) {
  x86_default_idle();
  return index;
}

// The broadcast hand-back expects interrupts still disabled.
int __cpuidle enter_hlt_timer_stop(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index) {
  x86_default_idle();
  local_irq_disable();
  return index;
}

struct cpuidle_driver test_idle_driver;

int cpuidle_test_driver_start(void) {
  if (driver != 1) return 0;
  struct cpuidle_driver *drv = &test_idle_driver;
  drv->name = "test_idle";
  cpuidle_poll_state_init(drv);
  struct cpuidle_state *s = &drv->states[1];
  strscpy(s->name, "HLT", sizeof(s->name));
  strscpy(s->desc, "test HLT", sizeof(s->desc));
  s->exit_latency = 2;
  s->target_residency = 2;
  s->power_usage = 1000;
  s->enter = enter_hlt;
  s = &drv->states[2];
  strscpy(s->name, "HLT-TS", sizeof(s->name));
  strscpy(s->desc, "test HLT, local timer stopped", sizeof(s->desc));
  s->exit_latency = 50;
  s->target_residency = 150;
  s->power_usage = 100;
  s->flags = CPUIDLE_FLAG_TIMER_STOP;
  s->enter = enter_hlt_timer_stop;
  drv->state_count = 3;
  int err = cpuidle_register(drv, nullptr);
  if (err) pr_err("cpuidle_test: the test idle driver is not registered (%d)\n", err);
  return 0;
}

}  // namespace

device_initcall(cpuidle_test_driver_start);
