// The "isa" bus: a driver names its possible instances, the bus makes one
// device per instance under the "isa" root and keeps those the driver's
// match accepts.
#include "nolvo/kernel.h"
#include "nolvo/isa.h"
#include "nolvo/slab.h"
#include "nolvo/init.h"
#include "nolvo/errno.h"

static struct device *isa_root;

namespace {

struct isa_device *to_isa_device(struct device *d) { return container_of(d, struct isa_device, dev); }
struct isa_driver *to_isa_driver(struct device_driver *d) { return container_of(d, struct isa_driver, driver); }
struct isa_driver *bound_driver(struct device *d) { return static_cast<struct isa_driver *>(d->board_data); }

int isa_bus_match(struct device *dev, struct device_driver *driver) {
  struct isa_driver *isa = to_isa_driver(driver);
  if (dev->board_data != isa) return 0;
  if (isa->match && !isa->match(dev, to_isa_device(dev)->id)) {
    dev->board_data = nullptr;
    return 0;
  }
  return 1;
}

int isa_bus_probe(struct device *dev) {
  struct isa_driver *isa = bound_driver(dev);
  return isa && isa->probe ? isa->probe(dev, to_isa_device(dev)->id) : 0;
}

void isa_bus_remove(struct device *dev) {
  struct isa_driver *isa = bound_driver(dev);
  if (isa && isa->remove) isa->remove(dev, to_isa_device(dev)->id);
}

void isa_bus_shutdown(struct device *dev) {
  struct isa_driver *isa = bound_driver(dev);
  if (isa && isa->shutdown) isa->shutdown(dev, to_isa_device(dev)->id);
}

void isa_dev_release(struct device *dev) { kfree(to_isa_device(dev)); }

void isa_unregister_devices(struct isa_driver *drv) {
  struct device *dev = drv->devices;
  while (dev) {
    struct device *next = to_isa_device(dev)->next;
    device_unregister(dev);
    dev = next;
  }
  drv->devices = nullptr;
}

}  // namespace

// This system has no system sleep, so the bus passes no suspend or resume to the isa_driver callbacks.
struct bus_type isa_bus_type = {
    .name = "isa",
    .device_name_prefix = nullptr,
    .root_device = nullptr,
    .directory_groups = nullptr,
    .device_groups = nullptr,
    .driver_groups = nullptr,
    .match = isa_bus_match,
    .uevent = nullptr,
    .probe = isa_bus_probe,
    .sync_state = nullptr,
    .remove = isa_bus_remove,
    .shutdown = isa_bus_shutdown,
    .online = nullptr,
    .offline = nullptr,
    .dma_setup = nullptr,
    .pm = nullptr,
    .subsys = nullptr,
    .lock_parent_on_probe = false,
};

int isa_register_driver(struct isa_driver *drv, unsigned int ndev) {
  drv->driver.bus = &isa_bus_type;
  drv->devices = nullptr;
  int error = driver_register(&drv->driver);
  if (error) return error;
  for (unsigned int id = 0; id < ndev; id++) {
    auto *isa = static_cast<struct isa_device *>(kzalloc(sizeof(struct isa_device), GFP_KERNEL));
    if (!isa) {
      error = -ENOMEM;
      break;
    }
    device_initialize(&isa->dev);
    isa->dev.parent = isa_root;
    isa->dev.bus = &isa_bus_type;
    dev_set_name(&isa->dev, "%s.%u", drv->driver.name, id);
    isa->dev.board_data = drv;
    isa->dev.release = isa_dev_release;
    isa->id = id;
    isa->dma_mask = 0xffffff;
    isa->dev.coherent_mask = 0xffffff;
    isa->dev.streaming_mask = &isa->dma_mask;
    error = device_add(&isa->dev);
    if (error) {
      put_device(&isa->dev);
      break;
    }
    if (isa->dev.board_data) {
      isa->next = drv->devices;
      drv->devices = &isa->dev;
    } else {
      device_unregister(&isa->dev);
    }
  }
  if (!error && !drv->devices) error = -ENODEV;
  if (error) {
    isa_unregister_devices(drv);
    driver_unregister(&drv->driver);
  }
  return error;
}

void isa_unregister_driver(struct isa_driver *drv) {
  isa_unregister_devices(drv);
  driver_unregister(&drv->driver);
}

static int isa_bus_init(void) {
  int error = bus_register(&isa_bus_type);
  if (error) return error;
  isa_root = root_device_register("isa");
  if (IS_ERR_OR_NULL(isa_root)) {
    bus_unregister(&isa_bus_type);
    return isa_root ? (int)PTR_ERR(isa_root) : -ENOMEM;
  }
  return 0;
}
core_initcall(isa_bus_init);
