// Device model: the start-up step of the first task, which makes the top of
// the device tree.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/printk.h"
#include "../../startup/boot_services.h"
#include "base.h"

struct kobject *firmware_kobj;

int firmware_init(void) {
  firmware_kobj = kobject_create_and_add("firmware", nullptr);
  return firmware_kobj ? 0 : -ENOMEM;
}

void __init driver_core_setup(void) {
  devices_init();
  buses_init();
  classes_init();
  firmware_init();
  platform_bus_init();
  cpu_dev_init();
  container_dev_init();
}
