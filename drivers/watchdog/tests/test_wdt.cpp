// The test build's watchdog driver ("watchdog_test.enable=1"): a core
// watchdog on a high-resolution timer that restarts the machine when no
// ping arrives within the timeout, for the boot tests of the device files.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/hrtimer.h"
#include "nolvo/init.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/reboot.h"
#include "nolvo/time.h"
#include "nolvo/watchdog.h"

#undef MODULE_PARAM_PREFIX
// Registers a watchdog made of a single timer: start arms it for the timeout, stop cancels it, and
// an expiry logs a line and calls emergency_restart. There is no ping op, so the core calls start
// for a ping, which arms the timer afresh for the full timeout. Without the enable parameter the
// init call returns 0 and registers nothing.
#define MODULE_PARAM_PREFIX "watchdog_test."
namespace {
bool enable;
}
module_param(enable, bool, 0444);

namespace {

struct hrtimer expiry_timer;

enum hrtimer_restart expired(struct hrtimer *) {
  printk(KERN_CRIT "watchdog_test: Initiating system reboot\n");
  emergency_restart();
}

void arm(struct watchdog_device *wdd) {
  hrtimer_start(&expiry_timer, (s64)wdd->timeout * NSEC_PER_SEC, HRT_REL);
}

int test_start(struct watchdog_device *wdd) {
  arm(wdd);
  return 0;
}
int test_stop(struct watchdog_device *) {
  hrtimer_cancel(&expiry_timer);
  return 0;
}
// Only stores the value; a timer already armed keeps its old expiry. The core's WDIOC_SETTIMEOUT
// pings right after this call, and that ping reaches test_start, which arms the new timeout.
int test_set_timeout(struct watchdog_device *wdd, unsigned int t) {
  wdd->timeout = t;
  return 0;
}

const struct watchdog_ident test_info = {WDIOF_SETTIMEOUT | WDIOF_MAGICCLOSE | WDIOF_KEEPALIVEPING, 0,
                                         "Test Watchdog"};
const struct watchdog_driver_ops test_ops = {
    .start = test_start,
    .stop = test_stop,
    .set_timeout = test_set_timeout,
};
struct watchdog_device test_wdd;

}  // namespace

static int __init test_wdt_init(void) {
  if (!enable) return 0;
  hrtimer_init(&expiry_timer, CLOCK_MONOTONIC, HRT_REL);
  expiry_timer.callback = expired;
  test_wdd.info = &test_info;
  test_wdd.ops = &test_ops;
  test_wdd.timeout = 2;
  test_wdd.min_timeout = 1;
  test_wdd.max_timeout = 3600;
  return watchdog_register_device(&test_wdd);
}
device_initcall(test_wdt_init);
