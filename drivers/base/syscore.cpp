// The registry of system-core operations and their shutdown walk, and the
// devices' shutdown walk before them.
#include "nolvo/kernel.h"
#include "nolvo/cpufreq.h"
#include "nolvo/device.h"
#include "nolvo/init.h"
#include "nolvo/syscore_ops.h"
#include "base.h"

LIST_HEAD(syscore_ops_list);
DEFINE_MUTEX(syscore_list_mutex);

void register_syscore_ops(struct syscore_ops *ops) {
  mutex_lock(&syscore_list_mutex);
  list_add_tail(&ops->node, &syscore_ops_list);
  mutex_unlock(&syscore_list_mutex);
}

void unregister_syscore_ops(struct syscore_ops *ops) {
  mutex_lock(&syscore_list_mutex);
  list_del(&ops->node);
  mutex_unlock(&syscore_list_mutex);
}

// Hooks registered later may rely on earlier ones (a timer on its
// interrupt controller): they go first.
void syscore_shutdown_all(void) {
  mutex_lock(&syscore_list_mutex);
  struct syscore_ops *ops;
  list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
    if (!ops->shutdown) continue;
    if (initcall_debug) pr_info("PM: Calling %pS\n", (void *)ops->shutdown);
    ops->shutdown();
  }
  mutex_unlock(&syscore_list_mutex);
}

// Probes already running finish and no new one starts; then the last device
// of /sys/devices is taken off the list and shut down, again and again until
// the list is empty. The end of the list is read afresh for every device, so
// a device that a shutdown hook (or anyone else) unregisters meanwhile is
// simply not seen, and the references keep the device in hand and its parent
// alive while its hooks run. Devices stay registered otherwise, and probing
// stays blocked.
void device_shutdown_all(void) {
  wait_for_device_probe();
  device_block_probing();
  cpufreq_suspend();
  if (!devices_set) return;
  while (!list_empty(&devices_set->members)) {
    struct device *dev = kobj_to_dev(list_last_entry(&devices_set->members, struct kobject, entry));
    struct device *parent = get_device(dev->parent);
    get_device(dev);
    list_del_init(&dev->kobj.entry);

    if (parent) mutex_lock(&parent->mutex);
    mutex_lock(&dev->mutex);
    if (dev->class_ && dev->class_->shutdown_pre) {
      if (initcall_debug) dev_info(dev, "shutdown_pre\n");
      dev->class_->shutdown_pre(dev);
    }
    if (dev->bus && dev->bus->shutdown) {
      if (initcall_debug) dev_info(dev, "shutdown\n");
      dev->bus->shutdown(dev);
    } else if (dev->driver && dev->driver->shutdown) {
      if (initcall_debug) dev_info(dev, "shutdown\n");
      dev->driver->shutdown(dev);
    }
    mutex_unlock(&dev->mutex);
    if (parent) mutex_unlock(&parent->mutex);

    put_device(dev);
    put_device(parent);
  }
}
