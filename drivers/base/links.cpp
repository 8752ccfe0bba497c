// What binding and registration call of device links, pin states, module
// links and platform notification, and the move of a device to the end of
// the device order.
#include "nolvo/kernel.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/device.h"
#include "base.h"

// Smallest form: device links come later; no device has suppliers to wait for.
int device_links_check_suppliers(struct device *dev) {
  dev->link_state = DL_DEV_PROBING;
  return 0;
}

// Smallest form: device links come later; binding only moves the device's link state.
void device_links_driver_bound(struct device *dev) { dev->link_state = DL_DEV_DRIVER_BOUND; }

// Smallest form: device links come later; a failed probe only moves the device's link state.
void device_links_no_driver(struct device *dev) { dev->link_state = DL_DEV_NO_DRIVER; }

// Smallest form: device links come later; no device has consumers, so none is busy.
bool device_links_busy(struct device *dev) {
  dev->link_state = DL_DEV_UNBINDING;
  return false;
}

// Smallest form: device links come later; no device has consumers to unbind.
void device_links_unbind_consumers(struct device *dev) {}

// Smallest form: device links come later; unbinding only moves the device's link state.
void device_links_driver_cleanup(struct device *dev) { dev->link_state = DL_DEV_NO_DRIVER; }

// Smallest form: device links come later; a deleted device has no links to purge.
void device_links_purge(struct device *dev) {}

// Smallest form: device links come later; a forced binding has no links to mark.
void device_links_force_bind(struct device *dev) {}

// Smallest form: firmware nodes describe no suppliers before the firmware-node code.
void fw_devlink_link_device(struct device *dev) {}

// Smallest form: pin control comes later; no device has pin states to bind.
int pinctrl_bind_pins(struct device *dev) { return 0; }

// Smallest form: pin control comes later; no device has pin states to finish.
void pinctrl_init_done(struct device *dev) {}

// Smallest form: modules have no sysfs directories before the module loader, so drivers get no module links.
void module_add_driver(struct module *mod, struct device_driver *drv) {}

// Smallest form: modules have no sysfs directories before the module loader, so there are no module links to remove.
void module_remove_driver(struct device_driver *drv) {}

// Devices being added (0) or removed (1) get or lose their ACPI companion.
// Smallest form: software nodes come with their own service; only ACPI companions are bound.
void device_platform_notify(struct device *dev, int action) { acpi_device_platform_notify(dev, action); }

static int reorder_child(struct device *dev, void *data) {
  device_pm_move_to_tail(dev);
  return 0;
}

// The device, then its children, go to the end of the order shutdown walks
// backwards (consumers would follow them once device links exist).
void device_pm_move_to_tail(struct device *dev) {
  if (!device_is_registered(dev)) return;
  list_move_tail(&dev->kobj.entry, &devices_set->members);
  device_for_each_child(dev, nullptr, reorder_child);
}
