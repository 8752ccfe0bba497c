// Binding drivers to devices: probing one pair, a new device looking for a
// driver and a new driver looking for devices (synchronously or as
// asynchronous calls), unbinding, and waiting until no probe runs.
#include "nolvo/kernel.h"
#include "nolvo/async.h"
#include "nolvo/atomic.h"
#include "nolvo/device.h"
#include "nolvo/module.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/interrupt.h"
#include "nolvo/pinctrl.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/wait.h"
#include "base.h"

// Pairs devices with drivers and takes the pairs apart again. A device walking the drivers of its
// bus and a driver walking the devices of its bus both reach really_probe, which either ends in
// driver_bound or undoes its steps so that another driver may try. A device that must wait is
// parked through the deferral functions, and a successful binding triggers a retry of the parked
// ones. Asynchronous calls hold a device reference and check the device again under its mutex.
// probe_count counts the probes in progress; waiters sleep on probe_waitqueue until it reaches
// zero.
static atomic_t probe_count = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);
// While this is set, really_probe parks every device it is given instead of probing it.
static bool defer_all_probes;

// Driver names from "driver_async_probe=", comma-separated.
char async_probe_drv_names[256];

static int __init save_async_options(char *buf) {
  if (strlen(buf) >= sizeof(async_probe_drv_names))
    pr_warn("Too long list of driver names for 'driver_async_probe'!\n");
  // Keeps at most 255 characters. A longer list is cut, possibly inside a name, and the cut name
  // then no longer matches its driver.
  strlcpy(async_probe_drv_names, buf, sizeof(async_probe_drv_names));
  // Returning 1 marks the option as handled.
  return 1;
}
__setup("driver_async_probe=", save_async_options);

// Compares whole entries, never prefixes. Looking for "bar" in "foo,barbaz", the first entry has
// the right length but other text, and the second has length 6 instead of 3, so the answer is
// false. An empty list matches nothing.
static bool name_in_list(const char *list, const char *name) {
  size_t len = strlen(name);
  for (const char *p = list; *p;) {
    const char *end = strchrnul(p, ',');
    if ((size_t)(end - p) == len && !strncmp(p, name, len)) return true;
    // Steps over the comma, or stays on the terminating NUL so that the loop ends.
    p = *end ? end + 1 : end;
  }
  return false;
}

// A module may ask for asynchronous probing with its "async_probe" load parameter.
static bool module_requested_async_probing(struct module *owner) { return owner && owner->async_probe_requested; }

// A mode set by the driver itself wins. The command line and the module parameter count only for
// drivers that state no preference.
bool driver_allows_async_probing(struct device_driver *drv) {
  switch (drv->probe_mode) {
    case PROBE_PREFER_ASYNCHRONOUS: return true;
    case PROBE_FORCE_SYNCHRONOUS: return false;
    default:
      return name_in_list(async_probe_drv_names, drv->name) || module_requested_async_probing(drv->owner);
  }
}

// Decides both whether the "state_synced" file is created and whether it is removed, so unbinding
// must ask while dev->driver is still set.
static bool device_has_sync_state(struct device *dev) {
  return (dev->bus && dev->bus->sync_state) || (dev->driver && dev->driver->sync_state);
}

static ssize_t state_synced_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  mutex_lock(&dev->mutex);
  bool val = dev->state_synced;
  mutex_unlock(&dev->mutex);
  return sysfs_emit(buf, "%u\n", val);
}

static struct device_attribute_file dev_attr_state_synced = {{"state_synced", 0444}, state_synced_show, nullptr};

// The written text is ignored; any write is the request. The mutex keeps the driver from being
// unbound during its callback, and the full count is returned even when there is no driver or no
// callback.
static ssize_t coredump_store(struct device *dev, struct device_attribute_file *attr, const char *buf, size_t count) {
  mutex_lock(&dev->mutex);
  if (dev->driver && dev->driver->coredump) dev->driver->coredump(dev);
  mutex_unlock(&dev->mutex);
  return count;
}

static struct device_attribute_file dev_attr_coredump = {{"coredump", 0200}, nullptr, coredump_store};

// ---- the driver links -----------------------------------------------------------------------------

static int driver_sysfs_add(struct device *dev) {
  bus_notify(dev, bus_event_driver_binding);
  // dev->driver must already be set by the caller, because it supplies the directory to link into.
  struct kobject *drv_kobj = &dev->driver->core_state->kobj;
  int ret = sysfs_create_link(drv_kobj, &dev->kobj, kobject_name(&dev->kobj));
  if (ret) return ret;
  ret = sysfs_create_link(&dev->kobj, drv_kobj, "driver");
  if (ret) goto rm_dev;
  // The "coredump" file exists only for drivers with that callback; driver_sysfs_remove tests the
  // same condition.
  if (!dev->driver->coredump) return 0;
  ret = device_create_file(dev, &dev_attr_coredump);
  if (!ret) return 0;
  sysfs_remove_link(&dev->kobj, "driver");
rm_dev:
  sysfs_remove_link(drv_kobj, kobject_name(&dev->kobj));
  return ret;
}

static void driver_sysfs_remove(struct device *dev) {
  struct device_driver *drv = dev->driver;
  // The links are found through dev->driver, so the unwinding paths call this before they clear
  // the pointer.
  if (!drv) return;
  if (drv->coredump) device_remove_file(dev, &dev_attr_coredump);
  sysfs_remove_link(&drv->core_state->kobj, kobject_name(&dev->kobj));
  sysfs_remove_link(&dev->kobj, "driver");
}

// Joining the driver's list is what makes a device count as bound. It happens last in a probe,
// after every step that can fail.
static void driver_bound(struct device *dev) {
  if (klist_node_attached(&dev->core_state->driver_node)) {
    pr_warn("%s: device %s already bound\n", "driver_bound", kobject_name(&dev->kobj));
    return;
  }
  klist_add_tail(&dev->core_state->driver_node, &dev->driver->core_state->devices);
  device_links_driver_bound(dev);
  // Must precede the trigger: otherwise this device, if still parked, would be moved to the retry
  // list as well. The trigger then gives other parked devices a chance, as they may have waited
  // for this one.
  deferral_remove(dev);
  deferral_trigger();
  bus_notify(dev, bus_event_driver_bound);
  kobject_uevent(&dev->kobj, KOBJ_BIND);
}

// Binds the device to the driver already stored in dev->driver without calling any probe. On
// failure that pointer stays set, and __device_attach clears it.
int device_bind_driver(struct device *dev) {
  int ret = driver_sysfs_add(dev);
  if (!ret) {
    device_links_force_bind(dev);
    driver_bound(dev);
  } else {
    bus_notify(dev, bus_event_bind_failed);
  }
  return ret;
}

// The list is tested rather than dev->driver, because that pointer is already set while a probe is
// still running.
bool device_is_bound(struct device *dev) {
  return dev->core_state && klist_node_attached(&dev->core_state->driver_node);
}

// ---- probing one pair -----------------------------------------------------------------------------

// Parks the device; a trigger that came while it was deferring is not lost.
static void deferral_add_trigger(struct device *dev, int local_trigger_count) {
  deferral_add(dev);
  // If the count was 5 when the probe began and is 6 now, a trigger ran before this device was
  // parked and so missed it. Triggering again keeps the device from waiting for a binding that may
  // already have happened.
  if (local_trigger_count != __atomic_load_n(&deferral_trigger_count, __ATOMIC_RELAXED)) deferral_trigger();
}

// Undoes what a probe left behind, for a device that ends up without a driver.
static void probe_unwind(struct device *dev) {
  device_links_no_driver(dev);
  devres_unwind_device(dev);
  dev->pins = nullptr;  // the pin states went with the managed resources
  kfree(dev->dma_offset_map);
  // Cleared after the free so that a later unwinding does not free the same map twice.
  dev->dma_offset_map = nullptr;
  driver_sysfs_remove(dev);
  dev->driver = nullptr;
  dev_set_drvdata(dev, nullptr);
  dev->power.no_pm = false;
}

// Returns 1 when bound and a negative error when the device was not tried at all. A probe that ran
// and failed gives 0, even for -EPROBE_DEFER, so that the walk over the drivers goes on. The
// callers here hold the device's mutex.
static int really_probe(struct device *dev, struct device_driver *drv) {
  // Read before the supplier check and the probe, so that any trigger during either shows up as a
  // difference.
  int local_trigger_count = __atomic_load_n(&deferral_trigger_count, __ATOMIC_RELAXED);
  if (defer_all_probes) {
    deferral_add(dev);
    return -EPROBE_DEFER;
  }
  // Checked before probe_count is raised, so these early returns have nothing to lower again.
  int ret = device_links_check_suppliers(dev);
  if (ret == -EPROBE_DEFER) {
    deferral_add_trigger(dev, local_trigger_count);
    return ret;
  }
  if (ret) return ret;

  atomic_inc(&probe_count);
  // Managed resources left from before would be released with this driver's own. The exit skips
  // probe_unwind, so nothing of the device is touched.
  if (!devres_list_empty(dev)) {
    dev_crit(dev, "Resources present before probing\n");
    ret = -EBUSY;
    goto done;
  }
  // Set before the steps below because driver_sysfs_add and the callbacks reach the driver through
  // the device.
  dev->driver = drv;
  ret = device_bind_pin_states(dev);
  if (ret) goto pinctrl_bind_failed;
  if (dev->bus->dma_setup) {
    ret = dev->bus->dma_setup(dev);
    if (ret) goto probe_failed;
  }
  ret = driver_sysfs_add(dev);
  if (ret) {
    pr_err("%s: driver_sysfs_add(%s) failed\n", "really_probe", dev_name(dev));
    goto probe_failed;
  }
  // The bus's probe takes precedence over the driver's. With neither, ret is still 0 from the step
  // before and the binding succeeds.
  if (dev->bus->probe)
    ret = dev->bus->probe(dev);
  else if (drv->probe)
    ret = drv->probe(dev);
  if (ret) goto probe_failed;
  ret = device_add_groups(dev, drv->device_groups);
  if (ret) {
    dev_err(dev, "device_add_groups() failed\n");
    goto dev_groups_failed;
  }
  if (device_has_sync_state(dev)) {
    ret = device_create_file(dev, &dev_attr_state_synced);
    if (ret) {
      dev_err(dev, "state_synced sysfs add failed\n");
      goto dev_sysfs_state_synced_failed;
    }
  }
  pinctrl_after_probe(dev);
  driver_bound(dev);
  ret = 1;
  goto done;

// The labels undo the steps in reverse and fall through. Errors after a successful probe pass
// through the remove callback; a failed probe enters below it, since there is nothing for the
// driver to remove.
dev_sysfs_state_synced_failed:
  device_remove_groups(dev, drv->device_groups);
dev_groups_failed:
  if (dev->bus->remove)
    dev->bus->remove(dev);
  else if (drv->remove)
    drv->remove(dev);
probe_failed:
  if (dev->bus) bus_notify(dev, bus_event_bind_failed);
pinctrl_bind_failed:
  probe_unwind(dev);
  switch (ret) {
    case -EPROBE_DEFER: deferral_add_trigger(dev, local_trigger_count); break;
    // With these two codes the driver declines the device, which is normal, so no warning is
    // printed.
    case -ENODEV:
    case -ENXIO: break;
    default: pr_warn("%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
  }
  // The next driver may try.
  ret = 0;
done:
  // Lowered before the wake-up, because the waiters test for zero when they wake.
  atomic_dec(&probe_count);
  wake_up_all(&probe_waitqueue);
  return ret;
}

int driver_probe_device(struct device_driver *drv, struct device *dev) {
  if (!device_is_registered(dev)) return -ENODEV;
  return really_probe(dev, drv);
}

// The parent is locked before the device and unlocked after it. device_release_driver_internal
// uses the same order, which prevents two paths from deadlocking on the pair.
static void lock_for_probe(struct device *dev) {
  if (dev->parent && dev->bus->lock_parent_on_probe) mutex_lock(&dev->parent->mutex);
  mutex_lock(&dev->mutex);
}

static void unlock_for_probe(struct device *dev) {
  mutex_unlock(&dev->mutex);
  if (dev->parent && dev->bus->lock_parent_on_probe) mutex_unlock(&dev->parent->mutex);
}

// ---- a device looks for a driver ------------------------------------------------------------------

struct device_attach_data {
  struct device *dev;
  bool check_async;  // only drivers of the wanted mode
  bool want_async;
  bool have_async;   // a matching driver wanted the other mode
};

// Called for each driver on the bus: 0 moves on to the next driver, and anything else ends the
// walk, be it 1 for a binding or an error.
static int device_attach_driver(struct device_driver *drv, void *_data) {
  struct device_attach_data *data = (struct device_attach_data *)_data;
  struct device *dev = data->dev;
  int ret = driver_match_device(drv, dev);
  if (ret == 0) return 0;
  if (ret == -EPROBE_DEFER) {
    // The match itself could not be decided yet, so the device is parked and the walk ends.
    deferral_add(dev);
    return ret;
  }
  if (ret < 0) return ret;
  bool async_allowed = driver_allows_async_probing(drv);
  if (async_allowed) data->have_async = true;
  // In the first pass of device_initial_probe, check_async is true and want_async false, so an
  // asynchronous driver is only noted in have_async. The later asynchronous pass wants true and
  // probes just those. device_attach leaves check_async false and takes drivers of both kinds.
  if (data->check_async && async_allowed != data->want_async) return 0;
  return driver_probe_device(drv, dev);
}

static void device_attach_async_helper(void *_dev, async_cookie_t cookie) {
  struct device *dev = (struct device *)_dev;
  struct device_attach_data data = {dev, true, true, false};
  mutex_lock(&dev->mutex);
  // The mutex was free between scheduling and this call, so the device may have been removed or
  // bound in the meantime.
  if (!dev->core_state->dead && !dev->driver) bus_for_each_drv(dev->bus, nullptr, &data, device_attach_driver);
  mutex_unlock(&dev->mutex);
  put_device(dev);
}

// Returns 1 if the device has a driver afterwards, 0 if none was found or an asynchronous pass is
// still to come, and a negative error otherwise.
static int __device_attach(struct device *dev, bool allow_async) {
  int ret = 0;
  bool async = false;
  mutex_lock(&dev->mutex);
  if (dev->core_state->dead) goto out_unlock;
  if (dev->driver) {
    // A driver that is set but not linked was chosen beforehand; it is bound without probing. If
    // that fails, the choice is dropped and 0 is returned.
    if (klist_node_attached(&dev->core_state->driver_node)) {
      ret = 1;
      goto out_unlock;
    }
    ret = device_bind_driver(dev);
    if (ret == 0) {
      ret = 1;
    } else {
      dev->driver = nullptr;
      ret = 0;
    }
  } else {
    struct device_attach_data data = {dev, allow_async, false, false};
    ret = bus_for_each_drv(dev->bus, nullptr, &data, device_attach_driver);
    if (!ret && allow_async && data.have_async) {
      // Keeps the device alive until the helper has run; the helper drops this reference.
      get_device(dev);
      async = true;
    }
  }
out_unlock:
  mutex_unlock(&dev->mutex);
  // Scheduled only after the unlock, because the helper takes the same mutex.
  if (async) async_schedule(device_attach_async_helper, dev);
  return ret;
}

int device_attach(struct device *dev) { return __device_attach(dev, false); }

void device_initial_probe(struct device *dev) { __device_attach(dev, true); }

// ---- a driver looks for devices -------------------------------------------------------------------

static int device_driver_attach(struct device_driver *drv, struct device *dev) {
  int ret = 0;
  lock_for_probe(dev);
  if (!dev->core_state->dead && !dev->driver) ret = driver_probe_device(drv, dev);
  unlock_for_probe(dev);
  return ret;
}

static void driver_attach_async_helper(void *_dev, async_cookie_t cookie) {
  struct device *dev = (struct device *)_dev;
  lock_for_probe(dev);
  // The asynchronous call carries a single pointer, the device, so the driver is handed over in
  // this field.
  struct device_driver *drv = dev->core_state->async_probe_driver;
  if (drv && !dev->core_state->dead && !dev->driver) driver_probe_device(drv, dev);
  unlock_for_probe(dev);
  put_device(dev);
}

// Returns 0 after a probe whatever its result, since one device's failure must not keep the driver
// from the remaining devices. Only an error from matching ends the walk.
static int driver_attach_device(struct device *dev, void *data) {
  struct device_driver *drv = (struct device_driver *)data;
  int ret = driver_match_device(drv, dev);
  if (ret == 0) return 0;
  if (ret == -EPROBE_DEFER) {
    deferral_add(dev);
    return 0;
  }
  if (ret < 0) return ret;
  if (driver_allows_async_probing(drv)) {
    bool schedule = false;
    mutex_lock(&dev->mutex);
    if (!dev->driver) {
      get_device(dev);
      dev->core_state->async_probe_driver = drv;
      schedule = true;
    }
    mutex_unlock(&dev->mutex);
    if (schedule) async_schedule(driver_attach_async_helper, dev);
    return 0;
  }
  device_driver_attach(drv, dev);
  return 0;
}

int driver_attach(struct device_driver *drv) { return bus_for_each_dev(drv->bus, nullptr, drv, driver_attach_device); }

// ---- unbinding ------------------------------------------------------------------------------------

static void __device_release_driver(struct device *dev, struct device *parent) {
  struct device_driver *drv = dev->driver;
  if (!drv) return;
  bool lock_parent = parent && dev->bus && dev->bus->lock_parent_on_probe;
  // The consumers have to be unbound first, and that is done with both mutexes released. Another
  // thread may unbind or rebind the device in that gap, so a changed driver ends the work here.
  while (device_links_busy(dev)) {
    mutex_unlock(&dev->mutex);
    if (lock_parent) mutex_unlock(&parent->mutex);
    device_links_unbind_consumers(dev);
    if (lock_parent) mutex_lock(&parent->mutex);
    mutex_lock(&dev->mutex);
    if (dev->driver != drv) return;
  }
  // The links and files go before the remove callback, so that user space cannot reach a driver
  // that is already shutting down through them.
  driver_sysfs_remove(dev);
  bus_notify(dev, bus_event_driver_unbinding);
  if (device_has_sync_state(dev)) device_remove_file(dev, &dev_attr_state_synced);
  device_remove_groups(dev, drv->device_groups);
  if (dev->bus && dev->bus->remove)
    dev->bus->remove(dev);
  else if (drv->remove)
    drv->remove(dev);
  device_links_driver_cleanup(dev);
  // Comes after the remove callback, which may still use the managed resources.
  devres_unwind_device(dev);
  dev->pins = nullptr;  // the pin states went with the managed resources
  kfree(dev->dma_offset_map);
  dev->dma_offset_map = nullptr;
  dev->driver = nullptr;
  dev_set_drvdata(dev, nullptr);
  dev->power.no_pm = false;
  klist_remove(&dev->core_state->driver_node);
  bus_notify(dev, bus_event_driver_unbound);
  kobject_uevent(&dev->kobj, KOBJ_UNBIND);
}

// A null drv means whichever driver is bound. Otherwise the comparison, made under the mutex,
// leaves alone a device that has since moved to another driver.
void device_release_driver_internal(struct device *dev, struct device_driver *drv, struct device *parent) {
  bool lock_parent = parent && dev->bus && dev->bus->lock_parent_on_probe;
  if (lock_parent) mutex_lock(&parent->mutex);
  mutex_lock(&dev->mutex);
  if (!drv || drv == dev->driver) __device_release_driver(dev, parent);
  mutex_unlock(&dev->mutex);
  if (lock_parent) mutex_unlock(&parent->mutex);
}

void device_release_driver(struct device *dev) { device_release_driver_internal(dev, nullptr, nullptr); }

// The last device still bound to the driver, referenced, or null.
static struct device *driver_last_device(struct device_driver *drv) {
  struct list_head *head = &drv->core_state->devices.k_list;
  unsigned long flags;
  local_irq_save(flags);
  struct device *dev = nullptr;
  // Walks backwards from the tail, where driver_bound adds, so the device bound last is unbound
  // first.
  for (struct list_head *pos = head->prev; pos != head; pos = pos->prev) {
    struct klist_node *n = list_entry(pos, struct klist_node, n_node);
    if (n->n_klist & 1) continue;  // dead: only an iterator still holds it
    dev = get_device(container_of(n, struct device_core_state, driver_node)->device);
    break;
  }
  local_irq_restore(flags);
  return dev;
}

void driver_detach(struct device_driver *drv) {
  // Lets running asynchronous probes finish first; one of them could otherwise bind a device after
  // the loop had found the list empty.
  if (driver_allows_async_probing(drv)) async_synchronize_full();
  while (struct device *dev = driver_last_device(drv)) {
    device_release_driver_internal(dev, drv, dev->parent);
    put_device(dev);
  }
}

// Unbinds a bound device (under its parent's mutex too when the bus asks
// for it), then looks for a driver as for a new device, bound or not before.
int device_reprobe(struct device *dev) {
  if (dev->driver) device_release_driver_internal(dev, nullptr, dev->parent);
  if (dev->parent && dev->bus->lock_parent_on_probe) mutex_lock(&dev->parent->mutex);
  int ret = device_attach(dev);
  if (dev->parent && dev->bus->lock_parent_on_probe) mutex_unlock(&dev->parent->mutex);
  // Whether a driver was found (1) or not (0), the caller sees 0; only errors are passed on.
  return ret < 0 ? ret : 0;
}

// ---- waiting --------------------------------------------------------------------------------------

void wait_for_device_probe(void) {
  // The retry worker goes first because it can start new probes, and the asynchronous calls come
  // last because the probes before them may have scheduled some.
  deferral_flush();
  wait_event(probe_waitqueue, atomic_read(&probe_count) == 0);
  async_synchronize_full();
}

void device_block_probing(void) {
  // Set before waiting: later probes are parked, while those already past the test are waited for.
  defer_all_probes = true;
  wait_for_device_probe();
}

void device_unblock_probing(void) {
  defer_all_probes = false;
  // Retries the devices that were parked while probing was blocked.
  deferral_trigger();
}

int driver_probe_done(void) { return atomic_read(&probe_count) ? -EBUSY : 0; }
