// The platform bus: its root device and bus at start-up.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "base.h"

// Smallest form: platform devices and drivers come with the platform bus; the bus matches nothing by name yet.
static int platform_match(struct device *dev, struct device_driver *drv) { return 0; }

struct bus_type platform_bus_type = {
    .name = "platform",
    .match = platform_match,
};

static struct device *platform_root;

int platform_bus_init(void) {
  platform_root = root_device_register("platform");
  if (IS_ERR(platform_root)) return PTR_ERR(platform_root);
  int error = bus_register(&platform_bus_type);
  if (error) root_device_unregister(platform_root);
  return error;
}
