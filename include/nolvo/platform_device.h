// The platform bus: devices that no hardware bus discovers (board devices
// made by start-up code, serial ports, devices drivers create), each with a
// name, an instance id and a table of resources, and their drivers.
#pragma once

#include "nolvo/device.h"
#include "nolvo/ioport.h"

struct mfd_cell;
struct module;

// A driver's id table entry; the table ends with an entry of empty name.
struct platform_device_id {
  char name[20];
  unsigned long driver_data;
};

// A device's DMA segment limits.
struct device_dma_parameters {
  unsigned int max_segment_size;
  unsigned long segment_boundary_mask;
};

// Instance ids: none, or one picked from a shared allocator.
#define PLATFORM_DEVID_NONE (-1)
#define PLATFORM_DEVID_AUTO (-2)

struct platform_device {
  const char *name;
  int id;
  bool auto_id;
  struct device dev;
  u64 mask_storage;  // the DMA mask when the creator gave none
  struct device_dma_parameters dma_parameters;
  u32 resource_count;
  struct resource *resources;
  const struct platform_device_id *matched_id;
  const char *driver_override;  // only a driver of this name may bind
  struct mfd_cell *cell;
  void *arch_data;
};

static inline struct platform_device *to_platform_device(struct device *dev) {
  return container_of(dev, struct platform_device, dev);
}
static inline void *platform_get_drvdata(const struct platform_device *pdev) { return dev_get_drvdata(&pdev->dev); }
static inline void platform_set_drvdata(struct platform_device *pdev, void *data) { dev_set_drvdata(&pdev->dev, data); }

struct platform_driver {
  int (*probe)(struct platform_device *pdev);
  int (*remove)(struct platform_device *pdev);
  void (*shutdown)(struct platform_device *pdev);
  int (*suspend)(struct platform_device *pdev, int state);
  int (*resume)(struct platform_device *pdev);
  struct device_driver driver;
  const struct platform_device_id *id_table;
  bool no_deferral;  // a probe deferral becomes a plain failure
};

static inline struct platform_driver *to_platform_driver(struct device_driver *drv) {
  return container_of(drv, struct platform_driver, driver);
}

struct property_entry;
// What platform_device_register_full makes a device from.
struct platform_device_params {
  struct device *parent;
  struct fwnode_handle *fwnode;
  bool of_node_copied;
  const char *name;
  int id;
  const struct resource *resources;
  unsigned int resource_count;
  const void *data;
  size_t data_size;
  u64 dma_mask_value;  // 0: the default
  const struct property_entry *properties;  // a software node's properties, or null
};

// /sys/devices/platform, the parent of platform devices that have none.
extern struct device platform_bus;
extern struct bus_type platform_bus_type;

struct platform_device *platform_device_alloc(const char *name, int id);
int platform_device_add_resources(struct platform_device *pdev, const struct resource *res, unsigned int count);
int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size);
struct property_entry;
int platform_device_add_properties(struct platform_device *pdev, const struct property_entry *properties);
int platform_device_add(struct platform_device *pdev);
int platform_device_register(struct platform_device *pdev);
struct platform_device *platform_device_register_full(const struct platform_device_params *params);
int platform_add_devices(struct platform_device **devs, int count);
void platform_device_del(struct platform_device *pdev);
void platform_device_unregister(struct platform_device *pdev);
void platform_device_put(struct platform_device *pdev);

static inline struct platform_device *platform_device_register_simple(const char *name, int id,
                                                                      const struct resource *res,
                                                                      unsigned int count) {
  struct platform_device_params p = {};
  p.name = name;
  p.id = id;
  p.resources = res;
  p.resource_count = count;
  return platform_device_register_full(&p);
}

struct resource *platform_get_resource(struct platform_device *pdev, unsigned int type, unsigned int index);
struct resource *platform_get_resource_byname(struct platform_device *pdev, unsigned int type, const char *name);
// The interrupt number of the index-th interrupt resource, or -ENXIO;
// -EINVAL for one the ACPI device of the platform device lists as disabled.
int platform_get_irq_optional(struct platform_device *pdev, unsigned int index);
// The same, reporting a missing interrupt.
int platform_get_irq(struct platform_device *pdev, unsigned int index);
int platform_irq_count(struct platform_device *pdev);
int platform_get_irq_byname_optional(struct platform_device *pdev, const char *name);
int platform_get_irq_byname(struct platform_device *pdev, const char *name);

// The memory resource found by index or name mapped for the device's
// lifetime: the mapping, or an error pointer (a missing resource included);
// the second also gives the resource (null when there is none).
void *devm_platform_ioremap_resource(struct platform_device *pdev, unsigned int index);
void *devm_platform_get_and_ioremap_resource(struct platform_device *pdev, unsigned int index, struct resource **res);
void *devm_platform_ioremap_resource_byname(struct platform_device *pdev, const char *name);

int __platform_driver_register(struct platform_driver *drv, struct module *owner);
#define platform_driver_register(drv) __platform_driver_register((drv), nullptr)
void platform_driver_unregister(struct platform_driver *drv);
int __platform_register_drivers(struct platform_driver *const *drivers, unsigned int count, struct module *owner);
#define platform_register_drivers(drivers, count) __platform_register_drivers((drivers), (count), nullptr)
void platform_unregister_drivers(struct platform_driver *const *drivers, unsigned int count);
// Registers a driver that binds only the devices present now: 0, or -ENODEV
// (and gone again) when none was bound.
int __platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *pdev),
                            struct module *owner);
#define platform_driver_probe(drv, probe) __platform_driver_probe((drv), (probe), nullptr)
struct platform_device *__platform_create_bundle(struct platform_driver *drv,
                                                 int (*probe)(struct platform_device *pdev),
                                                 const struct resource *res, unsigned int n_res, const void *data,
                                                 size_t size, struct module *owner);
// The next platform device after `start` that the driver matches, referenced.
struct device *platform_find_device_by_driver(struct device *start, const struct device_driver *drv);
