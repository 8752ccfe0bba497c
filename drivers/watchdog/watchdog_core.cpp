// The watchdog core: ids 0-31, registration (deferred until the core has
// started), the timeout checks, the reboot notifier and restart handler,
// and the "watchdog." parameters.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/bitops.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/idr.h"
#include "nolvo/init.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/reboot.h"
#include "nolvo/string.h"
#include "watchdog_internal.h"

#undef MODULE_PARAM_PREFIX
// Gives each watchdog an id, has watchdog_dev_register create its files, then hooks up the reboot
// and restart notifiers. Until watchdog_init has run, watchdog_register_device only queues the
// device; watchdog_init sets up the device layer, sets wtd_deferred_reg_done and registers the
// queue. One mutex, wtd_deferred_reg_mutex, covers the flag, the list and the registration itself.
// Unregistering takes a device off the queue or undoes the steps, notifiers first.
#define MODULE_PARAM_PREFIX "watchdog."
// -1 leaves the driver's own WDOG_STOP_ON_REBOOT bit alone, 0 clears it and any other value sets
// it.
static int stop_on_reboot = -1;
module_param(stop_on_reboot, int, 0444);
unsigned int watchdog_open_timeout;
module_param_named(open_timeout, watchdog_open_timeout, uint, 0644);
bool watchdog_handle_boot = true;
module_param_named(handle_boot_enabled, watchdog_handle_boot, bool, 0444);

static DEFINE_IDA(watchdog_ida);
static DEFINE_MUTEX(wtd_deferred_reg_mutex);
static LIST_HEAD(wtd_deferred_reg_list);
static bool wtd_deferred_reg_done;

// Bad limits are dropped, not refused: a minimum of 10 over a maximum of 5 leaves both at 0.
// Skipped when max_hw_heartbeat_ms is set.
static void watchdog_check_min_max_timeout(struct watchdog_device *wdd) {
  if (!wdd->max_hw_heartbeat_ms && wdd->min_timeout > wdd->max_timeout) {
    printk(KERN_INFO "watchdog: Invalid min and max timeout values, resetting to 0!\n");
    wdd->min_timeout = 0;
    wdd->max_timeout = 0;
  }
}

// A timeout_parm of 0 means no request and keeps wdd->timeout. An out-of-range value keeps it too
// but returns -EINVAL, so a driver can carry on with its default.
int watchdog_init_timeout(struct watchdog_device *wdd, unsigned int timeout_parm, struct device *dev) {
  const char *name = dev ? dev_name(dev) : "watchdog";
  watchdog_check_min_max_timeout(wdd);
  if (!timeout_parm) return 0;
  if (!watchdog_timeout_invalid(wdd, timeout_parm)) {
    wdd->timeout = timeout_parm;
    return 0;
  }
  printk(KERN_ERR "%s: driver supplied timeout (%u) out of range\n", name, timeout_parm);
  if (wdd->timeout) printk(KERN_WARNING "%s: falling back to default timeout (%u)\n", name, wdd->timeout);
  return -EINVAL;
}
EXPORT_SYMBOL(watchdog_init_timeout);

static int watchdog_reboot_notifier(struct notifier_block *nb, unsigned long code, void *) {
  struct watchdog_device *wdd = container_of(nb, struct watchdog_device, reboot_nb);
  // Calls the driver's stop directly, not watchdog_stop, so nowayout doesn't hold here. A failed
  // stop returns NOTIFY_BAD.
  if (code == SYS_RESTART || code == SYS_HALT) {
    if (watchdog_active(wdd) && wdd->ops->stop) {
      if (wdd->ops->stop(wdd)) return NOTIFY_BAD;
    }
  }
  return NOTIFY_DONE;
}

static int watchdog_restart_notifier(struct notifier_block *nb, unsigned long action, void *data) {
  struct watchdog_device *wdd = container_of(nb, struct watchdog_device, restart_nb);
  return wdd->ops->restart(wdd, action, data) ? NOTIFY_BAD : NOTIFY_DONE;
}

void watchdog_set_restart_priority(struct watchdog_device *wdd, int priority) { wdd->restart_nb.priority = priority; }
EXPORT_SYMBOL(watchdog_set_restart_priority);

static int __watchdog_register_device(struct watchdog_device *wdd) {
  if (!wdd || !wdd->info || !wdd->ops) return -EINVAL;
  // stop may be missing only when max_hw_heartbeat_ms is set: watchdog_stop then marks the
  // hardware as running and the worker goes on feeding it.
  if (!wdd->ops->start || (!wdd->ops->stop && !wdd->max_hw_heartbeat_ms)) return -EINVAL;
  watchdog_check_min_max_timeout(wdd);

  int id = ida_alloc_range(&watchdog_ida, 0, 31, GFP_KERNEL);
  if (id < 0) return id;
  wdd->id = id;
  int ret = watchdog_dev_register(wdd);
  if (ret) {
    // Only id 0 registers the misc device, so -EBUSY there gets a second try from 1 up. Id 0 goes
    // back to the pool, and the next registration tries it again.
    ida_free(&watchdog_ida, (unsigned int)id);
    if (!(id == 0 && ret == -EBUSY)) return ret;
    // A legacy driver holds minor 130: the next free id, file only.
    id = ida_alloc_range(&watchdog_ida, 1, 31, GFP_KERNEL);
    if (id < 0) return id;
    wdd->id = id;
    ret = watchdog_dev_register(wdd);
    if (ret) {
      ida_free(&watchdog_ida, (unsigned int)id);
      return ret;
    }
  }

  if (stop_on_reboot != -1) {
    if (stop_on_reboot) set_bit(WDOG_STOP_ON_REBOOT, &wdd->status);
    else clear_bit(WDOG_STOP_ON_REBOOT, &wdd->status);
  }
  if (test_bit(WDOG_STOP_ON_REBOOT, &wdd->status)) {
    if (!wdd->ops->stop) {
      printk(KERN_WARNING "watchdog%d: stop_on_reboot not supported\n", wdd->id);
    } else {
      wdd->reboot_nb.notifier_call = watchdog_reboot_notifier;
      ret = register_reboot_notifier(&wdd->reboot_nb);
      if (ret) {
        printk(KERN_ERR "watchdog%d: Cannot register reboot notifier (%d)\n", wdd->id, ret);
        // The files exist by now, so this failure must remove them and give the id back. A failed
        // restart handler below only warns, and the watchdog stays registered.
        watchdog_dev_unregister(wdd);
        ida_free(&watchdog_ida, (unsigned int)wdd->id);
        return ret;
      }
    }
  }
  if (wdd->ops->restart) {
    wdd->restart_nb.notifier_call = watchdog_restart_notifier;
    ret = register_restart_handler(&wdd->restart_nb);
    if (ret) printk(KERN_WARNING "watchdog%d: Cannot register restart handler (%d)\n", wdd->id, ret);
  }
  return 0;
}

// Before the core has started, 0 means only that the device is queued: its checks run later, in
// watchdog_init, so the wdd must stay valid until then.
int watchdog_register_device(struct watchdog_device *wdd) {
  int ret = 0;
  mutex_lock(&wtd_deferred_reg_mutex);
  if (wtd_deferred_reg_done) ret = __watchdog_register_device(wdd);
  else list_add_tail(&wdd->deferred, &wtd_deferred_reg_list);
  mutex_unlock(&wtd_deferred_reg_mutex);
  if (ret) {
    const char *name = wdd && wdd->parent ? dev_name(wdd->parent)
                       : wdd && wdd->info ? (const char *)wdd->info->identity
                                          : "watchdog";
    printk(KERN_ERR "%s: failed to register watchdog device (err = %d)\n", name, ret);
  }
  return ret;
}
EXPORT_SYMBOL(watchdog_register_device);

static void __watchdog_unregister_device(struct watchdog_device *wdd) {
  if (!wdd) return;
  if (wdd->ops->restart) unregister_restart_handler(&wdd->restart_nb);
  if (test_bit(WDOG_STOP_ON_REBOOT, &wdd->status) && wdd->ops->stop) unregister_reboot_notifier(&wdd->reboot_nb);
  int id = wdd->id;
  watchdog_dev_unregister(wdd);
  ida_free(&watchdog_ida, (unsigned int)id);
}

void watchdog_unregister_device(struct watchdog_device *wdd) {
  mutex_lock(&wtd_deferred_reg_mutex);
  if (wtd_deferred_reg_done) {
    __watchdog_unregister_device(wdd);
  } else if (wdd) {
    struct watchdog_device *w, *n;
    // A queued device has no files or id yet, so leaving the queue is all there is to undo; a
    // device not on it is left alone.
    list_for_each_entry_safe(w, n, &wtd_deferred_reg_list, deferred) {
      if (w == wdd) {
        list_del(&w->deferred);
        break;
      }
    }
  }
  mutex_unlock(&wtd_deferred_reg_mutex);
}
EXPORT_SYMBOL(watchdog_unregister_device);

static void devm_watchdog_unregister_device(struct device *, void *res) {
  watchdog_unregister_device(*(struct watchdog_device **)res);
}

int devm_watchdog_register_device(struct device *dev, struct watchdog_device *wdd) {
  // Allocated first, so that running out of memory leaves nothing to unregister. devres_add comes
  // only after success, so the release callback never gets a device whose registration failed.
  struct watchdog_device **rcwdd =
      (struct watchdog_device **)devres_alloc(devm_watchdog_unregister_device, sizeof(*rcwdd), GFP_KERNEL);
  if (!rcwdd) return -ENOMEM;
  int ret = watchdog_register_device(wdd);
  if (ret) {
    devres_free(rcwdd);
    return ret;
  }
  *rcwdd = wdd;
  devres_add(dev, rcwdd);
  return 0;
}
EXPORT_SYMBOL(devm_watchdog_register_device);

static int __init watchdog_init(void) {
  // Must precede the queue: registering needs the worker, the class and the device numbers made
  // here. On failure the flag stays false and devices stay queued.
  int err = watchdog_dev_init();
  if (err < 0) return err;
  mutex_lock(&wtd_deferred_reg_mutex);
  wtd_deferred_reg_done = true;
  while (!list_empty(&wtd_deferred_reg_list)) {
    struct watchdog_device *wdd = list_first_entry(&wtd_deferred_reg_list, struct watchdog_device, deferred);
    list_del(&wdd->deferred);
    __watchdog_register_device(wdd);
  }
  mutex_unlock(&wtd_deferred_reg_mutex);
  return 0;
}
subsys_initcall_sync(watchdog_init);
