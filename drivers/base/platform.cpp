// The platform bus: platform devices (a name, an instance id and a table of
// resources claimed in the resource trees when the device is added), their
// drivers, matching by override, id table or name, the device files, and
// the interrupt and resource lookups drivers use.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/fwnode.h"
#include "nolvo/gpio_acpi.h"
#include "nolvo/idr.h"
#include "nolvo/iomap.h"
#include "nolvo/irq.h"
#include "nolvo/kobject.h"
#include "nolvo/mm_types.h"
#include "nolvo/platform_device.h"
#include "nolvo/slab.h"
#include "nolvo/swnode.h"
#include "nolvo/sysfs.h"
#include "base.h"

// Runs a bus whose devices are created by code and paired with drivers. A device is allocated or
// initialized, given its resources, data and properties, and then added, which names it, claims
// its memory and port ranges and makes it visible. Drivers are entered through adapter hooks that
// turn generic device calls into platform ones, and they find their ranges and interrupts in the
// device's resource table. platform_bus_init has to run before devices or drivers are added.
struct device platform_bus;

namespace {

// The automatic instance ids of all platform devices.
DEFINE_IDA(platform_devid_ida);

// A device made by platform_device_alloc, with its name behind it.
struct platform_object {
  struct platform_device pdev;
  // Stored in the same allocation as the device, so pdev.name stays valid exactly as long as the
  // device and needs no separate free.
  char name[];
};

void platform_device_release(struct device *dev) {
  struct platform_object *pa = container_of(dev, struct platform_object, pdev.dev);
  // Everything hanging off the device is freed here, so these pointers must be null or come from
  // the kernel allocator. Devices passed to platform_device_register directly do not get this
  // release function.
  kfree(pa->pdev.driver_override);
  kfree(pa->pdev.resources);
  kfree(pa->pdev.dev.board_data);
  kfree(pa->pdev.cell);
  kfree(pa);
}

void setup_dma_masks(struct platform_device *pdev) {
  pdev->dev.dma_parameters = &pdev->dma_parameters;
  // Masks that are already set are kept; otherwise both default to 32 bits. The streaming mask is
  // a pointer, so its default needs storage inside the platform device.
  if (!pdev->dev.coherent_mask) pdev->dev.coherent_mask = 0xffffffffULL;
  if (!pdev->dev.streaming_mask) {
    pdev->mask_storage = 0xffffffffULL;
    pdev->dev.streaming_mask = &pdev->mask_storage;
  }
}

const struct platform_device_id *match_id(const struct platform_device_id *id, struct platform_device *pdev) {
  // The table ends at an entry with an empty name. The matching entry is recorded on the device,
  // so a driver's probe can tell which of its ids applied.
  for (; id->name[0]; id++) {
    if (!strcmp(pdev->name, id->name)) {
      pdev->matched_id = id;
      return id;
    }
  }
  return nullptr;
}

int platform_match(struct device *dev, struct device_driver *drv) {
  struct platform_device *pdev = to_platform_device(dev);
  struct platform_driver *pdrv = to_platform_driver(drv);
  // Firmware (ACPI) matching comes first where devices have a companion.
  if (pdev->driver_override) return !strcmp(pdev->driver_override, drv->name);
  if (acpi_driver_match_device(dev, drv)) return 1;
  // A driver with an id table is matched by that table alone; its own name is not tried as a
  // fallback.
  if (pdrv->id_table) return match_id(pdrv->id_table, pdev) != nullptr;
  return !strcmp(pdev->name, drv->name);
}

// A device made for an ACPI device carries the ACPI alias instead.
int platform_uevent(struct device *dev, struct uevent_env *env) {
  int rc = acpi_device_uevent_modalias(dev, env);
  // -ENODEV means there is no ACPI alias to report, and the platform one is used. Other results,
  // errors included, are passed on.
  if (rc != -ENODEV) return rc;
  return add_uevent_var(env, "MODALIAS=%s%s", "platform:", to_platform_device(dev)->name);
}

// DMA set-up comes from the ACPI coherency attribute of devices that have
// an ACPI node; the others need none.
int platform_dma_setup(struct device *dev) {
  if (!is_acpi_device_node(dev->fwnode)) return 0;
  struct acpi_device *adev = to_acpi_device_node(dev->fwnode);
  return acpi_dma_configure_id(dev, acpi_get_dma_attr(adev), nullptr);
}

// ---- device files ----------------------------------------------------------------

ssize_t modalias_show(struct device *dev, struct device_attribute_file *, char *buf) {
  ssize_t len = acpi_device_modalias(dev, buf, PAGE_SIZE - 1);
  if (len != -ENODEV) return len;
  return sysfs_emit(buf, "platform:%s\n", to_platform_device(dev)->name);
}

ssize_t numa_node_show(struct device *, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", -1);
}

ssize_t driver_override_show(struct device *dev, struct device_attribute_file *, char *buf) {
  // The device lock keeps the string from being replaced while it is printed.
  mutex_lock(&dev->mutex);
  ssize_t len = sysfs_emit(buf, "%s\n", to_platform_device(dev)->driver_override);
  mutex_unlock(&dev->mutex);
  return len;
}

ssize_t driver_override_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  int rc = driver_set_override(dev, &to_platform_device(dev)->driver_override, buf, count);
  return rc ? rc : (ssize_t)count;
}

struct device_attribute_file dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
struct device_attribute_file dev_attr_numa_node = {{"numa_node", 0444}, numa_node_show, nullptr};
struct device_attribute_file dev_attr_driver_override = {{"driver_override", 0644}, driver_override_show,
                                                         driver_override_store};

struct sysfs_attribute *platform_dev_attrs[] = {&dev_attr_modalias.attr, &dev_attr_numa_node.attr,
                                                &dev_attr_driver_override.attr, nullptr};

// One processor, no NUMA nodes: "numa_node" would always read -1.
u16 platform_dev_attr_visible(struct kobject *, struct sysfs_attribute *attr, int) {
  return attr == &dev_attr_numa_node.attr ? 0 : attr->mode;
}

const struct sysfs_attribute_group platform_dev_group = {
    .name = nullptr, .attr_visible = platform_dev_attr_visible, .bin_attr_visible = nullptr,
    .attrs = platform_dev_attrs, .bin_attrs = nullptr};
const struct sysfs_attribute_group *platform_dev_groups[] = {&platform_dev_group, nullptr};

// ---- driver adapters -----------------------------------------------------------------

int platform_drv_probe(struct device *dev) {
  struct platform_driver *drv = to_platform_driver(dev->driver);
  // A driver without a probe function binds successfully.
  int ret = drv->probe ? drv->probe(to_platform_device(dev)) : 0;
  if (drv->no_deferral && ret == -EPROBE_DEFER) {
    dev_warn(dev, "probe deferral not supported\n");
    // Drivers registered through __platform_driver_probe get no second chance, so a deferral is
    // turned into a final failure.
    ret = -ENXIO;
  }
  return ret;
}

void platform_drv_remove(struct device *dev) {
  struct platform_driver *drv = to_platform_driver(dev->driver);
  if (drv->remove) drv->remove(to_platform_device(dev));
}

void platform_drv_shutdown(struct device *dev) {
  struct platform_driver *drv = to_platform_driver(dev->driver);
  if (drv->shutdown) drv->shutdown(to_platform_device(dev));
}

int platform_probe_fail(struct device *) { return -ENXIO; }

int count_device(struct device *, void *data) {
  (*(unsigned int *)data)++;
  // Returning 0 keeps driver_for_each_device going, so that all bound devices are counted.
  return 0;
}

int match_driver(struct device *dev, const void *data) {
  // The match can record an id table entry on the device, so even a search has this side effect.
  return platform_match(dev, (struct device_driver *)data);
}

} // namespace

struct bus_type platform_bus_type = {
    .name = "platform",
    .device_groups = platform_dev_groups,
    .match = platform_match,
    .uevent = platform_uevent,
    .dma_setup = platform_dma_setup,
};

// ---- devices ----------------------------------------------------------------------

struct platform_device *platform_device_alloc(const char *name, int id) {
  size_t len = strlen(name);
  // The extra byte holds the terminating zero. The name is copied, so the caller's string need not
  // live on.
  auto *pa = (struct platform_object *)kzalloc(sizeof(struct platform_object) + len + 1, GFP_KERNEL);
  if (!pa) return nullptr;
  memcpy(pa->name, name, len + 1);
  pa->pdev.name = pa->name;
  pa->pdev.id = id;
  // From here on the device is reference counted and must be given up with platform_device_put,
  // not kfree.
  device_initialize(&pa->pdev.dev);
  pa->pdev.dev.release = platform_device_release;
  setup_dma_masks(&pa->pdev);
  return &pa->pdev;
}

int platform_device_add_resources(struct platform_device *pdev, const struct resource *res, unsigned int count) {
  struct resource *copy = nullptr;
  if (res) {
    copy = (struct resource *)kmemdup(res, sizeof(struct resource) * count, GFP_KERNEL);
    if (!copy) return -ENOMEM;
  }
  // The old array is freed, so it must come from an earlier call here or be null. Call this before
  // the device is added: afterwards the resource trees point into the array. A null res empties
  // the table.
  kfree(pdev->resources);
  pdev->resources = copy;
  pdev->resource_count = res ? count : 0;
  return 0;
}

int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size) {
  void *copy = nullptr;
  if (data) {
    copy = kmemdup(data, size, GFP_KERNEL);
    if (!copy) return -ENOMEM;
  }
  kfree(pdev->dev.board_data);
  pdev->dev.board_data = copy;
  return 0;
}

int platform_device_add_properties(struct platform_device *pdev, const struct property_entry *properties) {
  return device_add_properties(&pdev->dev, properties);
}

int platform_device_add(struct platform_device *pdev) {
  if (!pdev) return -EINVAL;
  if (!pdev->dev.parent) pdev->dev.parent = &platform_bus;
  pdev->dev.bus = &platform_bus_type;
  int ret;
  // With the name "foo", an automatic id of 5 gives "foo.5.auto", no id gives "foo", and id 3
  // gives "foo.3". The suffix keeps automatic names apart from fixed ones with the same number.
  switch (pdev->id) {
  case PLATFORM_DEVID_AUTO:
    ret = ida_alloc(&platform_devid_ida, GFP_KERNEL);
    if (ret < 0) return ret;
    pdev->id = ret;
    pdev->auto_id = true;
    ret = dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, pdev->id);
    break;
  case PLATFORM_DEVID_NONE: ret = dev_set_name(&pdev->dev, "%s", pdev->name); break;
  default: ret = dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id); break;
  }
  // i counts the resources dealt with so far. A naming failure leaves it at 0, so the cleanup
  // releases nothing.
  unsigned int i = 0;
  if (ret) goto failed;
  for (; i < pdev->resource_count; i++) {
    struct resource *r = &pdev->resources[i];
    if (!r->name) r->name = dev_name(&pdev->dev);
    struct resource *recorded = r->parent, *p = recorded;
    // A recorded parent wins over the type's root. Other types without a parent, such as
    // interrupts, are not claimed in a tree.
    if (!p) {
      if (resource_type(r) == IORESOURCE_MEM) p = &iomem_resource;
      else if (resource_type(r) == IORESOURCE_IO) p = &ioport_resource;
    }
    if (p) {
      r->parent = nullptr;
      ret = insert_resource(p, r);
      if (ret) {
        dev_err(&pdev->dev, "failed to claim resource %d: %pR\n", (int)i, r);
        r->parent = recorded;
        goto failed;
      }
    }
  }
  ret = device_add(&pdev->dev);
  if (!ret) return 0;
failed:
  if (pdev->auto_id) {
    ida_free(&platform_devid_ida, (unsigned int)pdev->id);
    // The automatic marker is put back, so a later add draws a fresh id instead of treating the
    // old number as a fixed one.
    pdev->id = PLATFORM_DEVID_AUTO;
    pdev->auto_id = false;
  }
  // Release what was claimed, last first; the failed one keeps its
  // recorded parent for another try.
  while (i--) {
    struct resource *r = &pdev->resources[i];
    // If the third claim fails, i is 2 and the entries 1 and 0 are released; if device_add fails,
    // i equals the count and all entries are visited. Unclaimed ones have no parent and are
    // skipped.
    if (r->parent) release_resource(r);
  }
  return ret;
}

int platform_device_register(struct platform_device *pdev) {
  // For devices whose storage the caller provides. The reference taken here remains after a failed
  // add, so the caller still has to drop it with platform_device_put.
  device_initialize(&pdev->dev);
  setup_dma_masks(pdev);
  return platform_device_add(pdev);
}

void platform_device_del(struct platform_device *pdev) {
  if (IS_ERR_OR_NULL(pdev)) return;
  // The device goes first, which unbinds its driver, so the ranges are no longer in use when they
  // are released below.
  device_del(&pdev->dev);
  if (pdev->auto_id) {
    ida_free(&platform_devid_ida, (unsigned int)pdev->id);
    pdev->id = PLATFORM_DEVID_AUTO;
    pdev->auto_id = false;
  }
  for (unsigned int i = 0; i < pdev->resource_count; i++) {
    struct resource *r = &pdev->resources[i];
    if (r->parent) release_resource(r);
  }
}

void platform_device_put(struct platform_device *pdev) {
  if (!IS_ERR_OR_NULL(pdev)) put_device(&pdev->dev);
}

void platform_device_unregister(struct platform_device *pdev) {
  if (IS_ERR_OR_NULL(pdev)) return;
  platform_device_del(pdev);
  platform_device_put(pdev);
}

struct platform_device *platform_device_register_full(const struct platform_device_params *params) {
  struct platform_device *pdev = platform_device_alloc(params->name, params->id);
  if (!pdev) return (struct platform_device *)ERR_PTR(-ENOMEM);
  pdev->dev.parent = params->parent;
  pdev->dev.fwnode = params->fwnode;
  pdev->dev.of_node_copied = params->of_node_copied;
  // Replaces the 32-bit defaults set by platform_device_alloc for both masks; a value of 0 leaves
  // them alone.
  if (params->dma_mask_value) {
    pdev->mask_storage = params->dma_mask_value;
    pdev->dev.streaming_mask = &pdev->mask_storage;
    pdev->dev.coherent_mask = params->dma_mask_value;
  }
  int ret = platform_device_add_resources(pdev, params->resources, params->resource_count);
  if (!ret) ret = platform_device_add_data(pdev, params->data, params->data_size);
  // Properties go on before the device is added, because adding it may already bind a driver that
  // reads them.
  if (!ret && params->properties) ret = device_add_properties(&pdev->dev, params->properties);
  if (!ret) ret = platform_device_add(pdev);
  if (!ret) return pdev;
  if (params->properties) device_remove_properties(&pdev->dev);
  // The primary firmware node goes; a secondary node takes its place.
  struct fwnode_handle *fn = pdev->dev.fwnode;
  pdev->dev.fwnode = fn && !IS_ERR_OR_NULL(fn->secondary) ? fn->secondary : nullptr;
  platform_device_put(pdev);
  return (struct platform_device *)ERR_PTR(ret);
}

int platform_add_devices(struct platform_device **devs, int count) {
  for (int i = 0; i < count; i++) {
    int ret = platform_device_register(devs[i]);
    if (ret) {
      while (--i >= 0) platform_device_unregister(devs[i]);
      return ret;
    }
  }
  return 0;
}

// ---- resources and interrupts --------------------------------------------------------

struct resource *platform_get_resource(struct platform_device *pdev, unsigned int type, unsigned int index) {
  for (unsigned int i = 0; i < pdev->resource_count; i++) {
    struct resource *r = &pdev->resources[i];
    // The index counts only entries of the wanted type, since the decrement runs only after the
    // type matched. In a table of memory, interrupt, memory, memory index 1 is the third entry.
    if (type == resource_type(r) && index-- == 0) return r;
  }
  return nullptr;
}

struct resource *platform_get_resource_byname(struct platform_device *pdev, unsigned int type, const char *name) {
  for (unsigned int i = 0; i < pdev->resource_count; i++) {
    struct resource *r = &pdev->resources[i];
    if (type == resource_type(r) && r->name && !strcmp(r->name, name)) return r;
  }
  return nullptr;
}

void *devm_platform_get_and_ioremap_resource(struct platform_device *pdev, unsigned int index, struct resource **res) {
  struct resource *r = platform_get_resource(pdev, IORESOURCE_MEM, index);
  // Filled in before mapping, so the caller sees the entry, or null if there is none, even when
  // mapping fails.
  if (res) *res = r;
  return devm_ioremap_resource(&pdev->dev, r);
}

void *devm_platform_ioremap_resource(struct platform_device *pdev, unsigned int index) {
  return devm_platform_get_and_ioremap_resource(pdev, index, nullptr);
}

void *devm_platform_ioremap_resource_byname(struct platform_device *pdev, const char *name) {
  return devm_ioremap_resource(&pdev->dev, platform_get_resource_byname(pdev, IORESOURCE_MEM, name));
}

int platform_get_irq_optional(struct platform_device *pdev, unsigned int index) {
  int ret = -ENXIO;
  struct resource *r = platform_get_resource(pdev, IORESOURCE_IRQ, index);
  bool acpi = is_acpi_device_node(pdev->dev.fwnode);
  if (r) {
    // A device made for an ACPI device may list an interrupt it must not use.
    if (acpi && (r->flags & IORESOURCE_DISABLED)) return -EINVAL;
    ret = (int)r->start;
    unsigned int trigger = (unsigned int)(r->flags & IRQ_TYPE_SENSE_MASK);
    // Trigger bits listed with the interrupt are applied to it before the number is returned, so
    // this lookup also changes the interrupt's settings.
    if (trigger) {
      struct irq_data *d = irq_get_irq_data(r->start);
      if (!d) return -ENXIO;
      irqd_set_trigger_type(d, trigger);
    }
  } else if (acpi && index == 0) {
    // Without a listed interrupt, the first GPIO interrupt of the ACPI device.
    int gpio = acpi_dev_gpio_irq_get_by(to_acpi_device_node(pdev->dev.fwnode), nullptr, 0);
    // A deferral is passed on so that the probe can be retried; other GPIO errors become -ENXIO,
    // as if no interrupt were listed.
    if (gpio >= 0 || gpio == -EPROBE_DEFER) ret = gpio;
  }
  WARN(ret == 0, "0 is an invalid IRQ number\n");
  return ret;
}

int platform_get_irq(struct platform_device *pdev, unsigned int index) {
  int ret = platform_get_irq_optional(pdev, index);
  if (ret < 0 && ret != -EPROBE_DEFER) dev_err(&pdev->dev, "IRQ index %u not found\n", index);
  return ret;
}

int platform_irq_count(struct platform_device *pdev) {
  // Counts upwards until a lookup fails, so a refused entry ends the count even if usable ones
  // follow. A deferral is returned as an error, because the count is not known yet.
  int count = 0, ret;
  while ((ret = platform_get_irq_optional(pdev, (unsigned int)count)) >= 0) count++;
  return ret == -EPROBE_DEFER ? ret : count;
}

int platform_get_irq_byname_optional(struct platform_device *pdev, const char *name) {
  struct resource *r = platform_get_resource_byname(pdev, IORESOURCE_IRQ, name);
  // Works from the resource table alone: unlike the lookup by index, there is no GPIO fallback and
  // no trigger set-up.
  if (!r) return -ENXIO;
  WARN(r->start == 0, "0 is an invalid IRQ number\n");
  return (int)r->start;
}

int platform_get_irq_byname(struct platform_device *pdev, const char *name) {
  int ret = platform_get_irq_byname_optional(pdev, name);
  if (ret < 0 && ret != -EPROBE_DEFER) dev_err(&pdev->dev, "IRQ %s not found\n", name);
  return ret;
}

// ---- drivers ------------------------------------------------------------------------

int __platform_driver_register(struct platform_driver *drv, struct module *owner) {
  // All hooks are filled in first, since driver_register may probe matching devices before it
  // returns.
  drv->driver.owner = owner;
  drv->driver.bus = &platform_bus_type;
  drv->driver.probe = platform_drv_probe;
  drv->driver.remove = platform_drv_remove;
  drv->driver.shutdown = platform_drv_shutdown;
  return driver_register(&drv->driver);
}

void platform_driver_unregister(struct platform_driver *drv) { driver_unregister(&drv->driver); }

int __platform_register_drivers(struct platform_driver *const *drivers, unsigned int count, struct module *owner) {
  for (unsigned int i = 0; i < count; i++) {
    int err = __platform_driver_register(drivers[i], owner);
    if (err) {
      pr_err("failed to register platform driver %ps: %d\n", drivers[i], err);
      while (i--) platform_driver_unregister(drivers[i]);
      return err;
    }
  }
  return 0;
}

void platform_unregister_drivers(struct platform_driver *const *drivers, unsigned int count) {
  while (count--) platform_driver_unregister(drivers[count]);
}

int __platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *pdev),
                            struct module *owner) {
  // The check for bound devices below follows straight after registration, so probing must have
  // finished by then.
  if (drv->driver.probe_mode == PROBE_PREFER_ASYNCHRONOUS) {
    pr_err("%s: drivers registered with %s can not be probed asynchronously\n", drv->driver.name,
           "__platform_driver_probe");
    return -EINVAL;
  }
  drv->driver.probe_mode = PROBE_FORCE_SYNCHRONOUS;
  drv->no_deferral = true;
  drv->driver.no_bind_files = true;
  drv->probe = probe;
  int err = __platform_driver_register(drv, owner);
  if (err) return err;
  // From now on no device binds: the devices present had their chance.
  drv->probe = nullptr;
  // Clearing drv->probe is not enough, as platform_drv_probe treats a missing probe as success;
  // this hook makes later attempts fail.
  drv->driver.probe = platform_probe_fail;
  unsigned int bound = 0;
  driver_for_each_device(&drv->driver, nullptr, &bound, count_device);
  if (bound) return 0;
  // With no device bound, the driver could never become useful, so it is taken off again.
  platform_driver_unregister(drv);
  return -ENODEV;
}

struct platform_device *__platform_create_bundle(struct platform_driver *drv,
                                                 int (*probe)(struct platform_device *pdev),
                                                 const struct resource *res, unsigned int n_res, const void *data,
                                                 size_t size, struct module *owner) {
  struct platform_device *pdev = platform_device_alloc(drv->driver.name, PLATFORM_DEVID_NONE);
  if (!pdev) return (struct platform_device *)ERR_PTR(-ENOMEM);
  int err = platform_device_add_resources(pdev, res, n_res);
  if (!err) err = platform_device_add_data(pdev, data, size);
  if (!err) {
    // The device is added before the driver registers, because __platform_driver_probe only serves
    // devices already present. It shares the driver's name, so plain name matching pairs them.
    err = platform_device_add(pdev);
    if (!err) {
      err = __platform_driver_probe(drv, probe, owner);
      if (!err) return pdev;
      platform_device_del(pdev);
    }
  }
  platform_device_put(pdev);
  return (struct platform_device *)ERR_PTR(err);
}

struct device *platform_find_device_by_driver(struct device *start, const struct device_driver *drv) {
  // Pass the previous result as start to continue a search. The device found comes with a
  // reference that the caller drops with put_device.
  return bus_find_device(&platform_bus_type, start, drv, match_driver);
}

// ---- start-up --------------------------------------------------------------------------

int platform_bus_init(void) {
  // This device is the default parent of platform devices, so it is added before the bus they sit
  // on is registered.
  device_initialize(&platform_bus);
  platform_bus.initial_name = "platform";
  int error = device_add(&platform_bus);
  if (error) {
    put_device(&platform_bus);
    return error;
  }
  error = bus_register(&platform_bus_type);
  if (error) device_del(&platform_bus);
  return error;
}
