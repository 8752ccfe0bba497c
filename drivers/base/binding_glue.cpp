// What the driver core does around driver registration and probing: the
// links between a driver and the module that provides it, the initial pin
// state a device gets before its driver probes, and the platform
// notification of added and removed devices.
#include "nolvo/kernel.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/module.h"
#include "nolvo/mutex.h"
#include "nolvo/pinctrl.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/swnode.h"
#include "../../kernel/module/internal.h"
#include "base.h"

// ---- module links ---------------------------------------------------------------------------------

static DEFINE_MUTEX(module_drivers_mutex);

// The module object behind a driver: its owner's, else that of the built-in
// module it names (found once in /sys/module and remembered).
static struct module_kobject *driver_module_kobject(struct device_driver *drv, struct module *mod) {
  if (mod) return &mod->mkobj;
  if (drv->core_state->module_kobj) return container_of(drv->core_state->module_kobj, struct module_kobject, kobj);
  if (!drv->module_name || !module_kset) return nullptr;
  struct kobject *k = kset_find_obj(module_kset, drv->module_name);
  if (!k) return nullptr;
  drv->core_state->module_kobj = k;  // the reference is dropped with the links
  return container_of(k, struct module_kobject, kobj);
}

static char *module_link_name(struct device_driver *drv) {
  return kasprintf(GFP_KERNEL, "%s:%s", drv->bus->name, drv->name);
}

void driver_module_link_add(struct module *mod, struct device_driver *drv) {
  if (!drv) return;
  struct module_kobject *mk = driver_module_kobject(drv, mod);
  if (!mk) return;
  struct kobject *drv_kobj = &drv->core_state->kobj;
  // Failures leave the links out; the driver works without them.
  (void)sysfs_create_link(drv_kobj, &mk->kobj, "module");
  char *name = module_link_name(drv);
  if (!name) return;
  mutex_lock(&module_drivers_mutex);
  if (!mk->drivers_dir) mk->drivers_dir = kobject_create_and_add("drivers", &mk->kobj);
  if (mk->drivers_dir) (void)sysfs_create_link(mk->drivers_dir, drv_kobj, name);
  mutex_unlock(&module_drivers_mutex);
  kfree(name);
}

void driver_module_link_remove(struct device_driver *drv) {
  if (!drv) return;
  sysfs_remove_link(&drv->core_state->kobj, "module");
  struct module_kobject *mk = driver_module_kobject(drv, drv->owner);
  if (mk && mk->drivers_dir) {
    char *name = module_link_name(drv);
    if (name) {
      sysfs_remove_link(mk->drivers_dir, name);
      kfree(name);
    }
  }
  if (drv->core_state->module_kobj) {
    kobject_put(drv->core_state->module_kobj);
    drv->core_state->module_kobj = nullptr;
  }
}

// ---- pin states -----------------------------------------------------------------------------------

// Only -517 (try again later) and -22 stop a probe; any other pin-control
// failure lets the device probe without pin control.
static int pin_states_result(int ret) { return ret == -EPROBE_DEFER || ret == -EINVAL ? ret : 0; }

int device_bind_pin_states(struct device *dev) {
  if (dev->of_node_copied) return 0;
  dev->pins = (struct dev_pin_info *)devm_kzalloc(dev, sizeof(*dev->pins), GFP_KERNEL);
  if (!dev->pins) return -ENOMEM;
  int ret;
  dev->pins->p = devm_pinctrl_get(dev);
  if (IS_ERR(dev->pins->p)) {
    ret = PTR_ERR(dev->pins->p);
    goto free_record;
  }
  dev->pins->default_state = pinctrl_lookup_state(dev->pins->p, "default");
  if (IS_ERR(dev->pins->default_state)) {
    ret = 0;  // a device without a default state needs no pin setup
    goto release;
  }
  dev->pins->init_state = pinctrl_lookup_state(dev->pins->p, "init");
  if (IS_ERR(dev->pins->init_state))
    ret = pinctrl_select_state(dev->pins->p, dev->pins->default_state);
  else
    ret = pinctrl_select_state(dev->pins->p, dev->pins->init_state);
  if (!ret) return 0;
release:
  devm_pinctrl_put(dev->pins->p);
free_record:
  devm_kfree(dev, dev->pins);
  dev->pins = nullptr;
  return pin_states_result(ret);
}

// Devices being added (0) or removed (1) get or lose their ACPI companion, and their software node is told.
void device_platform_notify(struct device *dev, int action) {
  acpi_device_platform_notify(dev, action);
  software_node_notify(dev, action);
}
