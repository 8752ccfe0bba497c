// The registry of system-core operations and their shutdown walk, and the
// devices' shutdown walk before them.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/init.h"
#include "nolvo/syscore_ops.h"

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

void device_shutdown_all(void) {
  if (!devices_set) return;
  struct kobject *k;
  list_for_each_entry_reverse(k, &devices_set->members, entry) {
    struct device *dev = kobj_to_dev(k);
    if (dev->bus && dev->bus->shutdown)
      dev->bus->shutdown(dev);
    else if (dev->driver && dev->driver->shutdown)
      dev->driver->shutdown(dev);
  }
}
