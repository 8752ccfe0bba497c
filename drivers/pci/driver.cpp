// The "pci" bus of the device model: driver registration, matching by
// driver override, dynamic ids and id tables, probe, remove and shutdown,
// the uevent keys, and the "new_id" and "remove_id" files of a driver.
#include "nolvo/kernel.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kexec.h"
#include "nolvo/kobject.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sscanf.h"
#include "nolvo/string.h"
#include "pci_internal.h"

// ---- matching ----------------------------------------------------------------------------------

static inline bool pci_id_entry_matches(const struct pci_id_entry *id, const struct pci_dev *dev) {
  return (id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
         (id->device == PCI_ANY_ID || id->device == dev->device) &&
         (id->subsys_vendor == PCI_ANY_ID || id->subsys_vendor == dev->subsystem_vendor) &&
         (id->subsys_device == PCI_ANY_ID || id->subsys_device == dev->subsystem_device) &&
         !((id->class_code ^ dev->class_code) & id->class_select);
}

static inline bool pci_id_entry_is_end(const struct pci_id_entry *id) {
  return !id->vendor && !id->subsys_vendor && !id->class_select;
}

const struct pci_id_entry *pci_match_id(const struct pci_id_entry *ids, struct pci_dev *dev) {
  if (!ids) return nullptr;
  for (; !pci_id_entry_is_end(ids); ids++)
    if (pci_id_entry_matches(ids, dev)) return ids;
  return nullptr;
}

static const struct pci_id_entry pci_device_id_any = {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0};

static const struct pci_id_entry *pci_pick_id(struct pci_driver_record *drv, struct pci_dev *dev) {
  if (dev->driver_override && strcmp(dev->driver_override, drv->name)) return nullptr;
  const struct pci_id_entry *found = nullptr;
  mutex_lock(&drv->dynamic_ids_lock);
  struct pci_dynamic_id *dynid;
  list_for_each_entry(dynid, &drv->dynamic_ids, node) {
    if (pci_id_entry_matches(&dynid->id, dev)) {
      found = &dynid->id;
      break;
    }
  }
  mutex_unlock(&drv->dynamic_ids_lock);
  if (!found) found = pci_match_id(drv->id_table, dev);
  // An override names this driver: it binds whatever the ids say.
  if (!found && dev->driver_override) found = &pci_device_id_any;
  return found;
}

static int pci_bus_match(struct device *dev, struct device_driver *drv) {
  struct pci_dev *pci_dev = to_pci_dev(dev);
  if (!pci_dev->may_bind) return 0;
  return pci_pick_id(to_pci_driver(drv), pci_dev) != nullptr;
}

int pci_add_dynid(struct pci_driver_record *drv, unsigned int vendor, unsigned int device, unsigned int subvendor,
                  unsigned int subdevice, unsigned int cls, unsigned int class_mask, unsigned long driver_data) {
  struct pci_dynamic_id *dynid = (struct pci_dynamic_id *)kzalloc(sizeof(*dynid), GFP_KERNEL);
  if (!dynid) return -ENOMEM;
  dynid->id = {vendor, device, subvendor, subdevice, cls, class_mask, driver_data};
  mutex_lock(&drv->dynamic_ids_lock);
  list_add_tail(&dynid->node, &drv->dynamic_ids);
  mutex_unlock(&drv->dynamic_ids_lock);
  return driver_attach(&drv->driver);
}

static void pci_free_dynids(struct pci_driver_record *drv) {
  mutex_lock(&drv->dynamic_ids_lock);
  struct pci_dynamic_id *dynid, *n;
  list_for_each_entry_safe(dynid, n, &drv->dynamic_ids, node) {
    list_del(&dynid->node);
    kfree(dynid);
  }
  mutex_unlock(&drv->dynamic_ids_lock);
}

// ---- "new_id" and "remove_id" ----------------------------------------------------------------

ssize_t pci_driver_new_id(struct pci_driver_record *pdrv, const char *buf, size_t count) {
  const struct pci_id_entry *ids = pdrv->id_table;
  u32 vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, cls = 0, class_mask = 0;
  unsigned long driver_data = 0;
  int fields = sscanf(buf, "%x %x %x %x %x %x %lx", &vendor, &device, &subvendor, &subdevice, &cls, &class_mask,
                      &driver_data);
  if (fields < 2) return -EINVAL;
  if (fields != 7) {
    struct pci_dev *pdev = (struct pci_dev *)kzalloc(sizeof(*pdev), GFP_KERNEL);
    if (!pdev) return -ENOMEM;
    pdev->vendor = (u16)vendor;
    pdev->device = (u16)device;
    pdev->subsystem_vendor = (u16)subvendor;
    pdev->subsystem_device = (u16)subdevice;
    pdev->class_code = cls;
    bool known = pci_match_id(ids, pdev) != nullptr;
    kfree(pdev);
    if (known) return -EEXIST;
  }
  // Only driver data the driver itself uses in its table is accepted.
  if (ids) {
    int retval = -EINVAL;
    for (; !pci_id_entry_is_end(ids); ids++) {
      if (driver_data == ids->driver_value) {
        retval = 0;
        break;
      }
    }
    if (retval) return retval;
  }
  int retval = pci_add_dynid(pdrv, vendor, device, subvendor, subdevice, cls, class_mask, driver_data);
  if (retval) return retval;
  return (ssize_t)count;
}

ssize_t pci_driver_remove_id(struct pci_driver_record *pdrv, const char *buf, size_t count) {
  u32 vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, cls = 0, class_mask = 0;
  int fields = sscanf(buf, "%x %x %x %x %x %x", &vendor, &device, &subvendor, &subdevice, &cls, &class_mask);
  if (fields < 2) return -EINVAL;
  ssize_t retval = -ENODEV;
  mutex_lock(&pdrv->dynamic_ids_lock);
  struct pci_dynamic_id *dynid, *n;
  list_for_each_entry_safe(dynid, n, &pdrv->dynamic_ids, node) {
    struct pci_id_entry *id = &dynid->id;
    if (id->vendor == vendor && id->device == device && (subvendor == PCI_ANY_ID || id->subsys_vendor == subvendor) &&
        (subdevice == PCI_ANY_ID || id->subsys_device == subdevice) && !((id->class_code ^ cls) & class_mask)) {
      list_del(&dynid->node);
      kfree(dynid);
      retval = (ssize_t)count;
      break;
    }
  }
  mutex_unlock(&pdrv->dynamic_ids_lock);
  return retval;
}

static ssize_t new_id_store(struct device_driver *driver, const char *buf, size_t count) {
  return pci_driver_new_id(to_pci_driver(driver), buf, count);
}

static ssize_t remove_id_store(struct device_driver *driver, const char *buf, size_t count) {
  return pci_driver_remove_id(to_pci_driver(driver), buf, count);
}

static struct driver_attribute_file driver_attr_new_id = {{"new_id", 0200}, nullptr, new_id_store};
static struct driver_attribute_file driver_attr_remove_id = {{"remove_id", 0200}, nullptr, remove_id_store};
static struct sysfs_attribute *pci_drv_attrs[] = {&driver_attr_new_id.attr, &driver_attr_remove_id.attr, nullptr};
static const struct sysfs_attribute_group pci_drv_group = {nullptr, nullptr, nullptr, pci_drv_attrs, nullptr};
static const struct sysfs_attribute_group *pci_drv_groups[] = {&pci_drv_group, nullptr};

// ---- probe, remove, shutdown -------------------------------------------------------------------

static int pci_call_probe(struct pci_driver_record *drv, struct pci_dev *dev, const struct pci_id_entry *id) {
  dev->bound_driver = drv;
  dev->probing = 1;
  int rc = drv->probe(dev, id);
  dev->probing = 0;
  if (rc < 0) {
    dev->bound_driver = nullptr;
    return rc;
  }
  if (rc > 0) pci_warn(dev, "Driver probe function unexpectedly returned %d\n", rc);
  return 0;
}

static int pci_device_probe(struct device *dev) {
  struct pci_dev *pci_dev = to_pci_dev(dev);
  struct pci_driver_record *drv = to_pci_driver(dev->driver);
  if (!pci_vf_may_autoprobe(pci_dev)) return -ENODEV;
  pci_route_legacy_irq(pci_dev);
  int error = pcibios_alloc_irq(pci_dev);
  if (error < 0) return error;
  pci_dev_get(pci_dev);
  error = 0;
  if (!pci_dev->bound_driver && drv->probe) {
    error = -ENODEV;
    const struct pci_id_entry *id = pci_pick_id(drv, pci_dev);
    if (id) error = pci_call_probe(drv, pci_dev, id);
  }
  if (error) {
    pcibios_free_irq(pci_dev);
    pci_dev_put(pci_dev);
  }
  return error;
}

static void pci_device_remove(struct device *dev) {
  struct pci_dev *pci_dev = to_pci_dev(dev);
  struct pci_driver_record *drv = pci_dev->bound_driver;
  if (drv) {
    if (drv->remove) drv->remove(pci_dev);
    pcibios_free_irq(pci_dev);
    pci_dev->bound_driver = nullptr;
    pci_sriov_driver_gone(pci_dev);
  }
  if (pci_dev->power_state == PCI_D0) pci_dev->power_state = PCI_POWER_UNKNOWN;
  pci_dev_put(pci_dev);
}

static void pci_device_shutdown(struct device *dev) {
  struct pci_dev *pci_dev = to_pci_dev(dev);
  struct pci_driver_record *drv = pci_dev->bound_driver;
  if (drv && drv->shutdown) drv->shutdown(pci_dev);
  // A kernel started in place of this one must not find a device still
  // writing into memory it now owns.
  if (kexec_in_progress && pci_dev->power_state >= PCI_D0 && pci_dev->power_state <= PCI_D3hot) pci_clear_master(pci_dev);
}

// ---- uevents -----------------------------------------------------------------------------------

static int pci_uevent(struct device *dev, struct uevent_env *env) {
  if (!dev) return -ENODEV;
  struct pci_dev *pdev = to_pci_dev(dev);
  if (add_uevent_var(env, "PCI_CLASS=%04X", pdev->class_code)) return -ENOMEM;
  if (add_uevent_var(env, "PCI_ID=%04X:%04X", pdev->vendor, pdev->device)) return -ENOMEM;
  if (add_uevent_var(env, "PCI_SUBSYS_ID=%04X:%04X", pdev->subsystem_vendor, pdev->subsystem_device)) return -ENOMEM;
  if (add_uevent_var(env, "PCI_SLOT_NAME=%s", pci_name(pdev))) return -ENOMEM;
  if (add_uevent_var(env, "MODALIAS=pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X", pdev->vendor, pdev->device,
                     pdev->subsystem_vendor, pdev->subsystem_device, (u8)(pdev->class_code >> 16),
                     (u8)(pdev->class_code >> 8), (u8)pdev->class_code))
    return -ENOMEM;
  return 0;
}

// DMA is configured from the host bridge's ACPI companion, when it has one.
static int pci_dma_configure(struct device *dev) {
  struct pci_host_bridge *host = pci_find_host_bridge(to_pci_dev(dev)->bus);
  struct acpi_device *adev = host ? acpi_companion(&host->dev) : nullptr;
  if (!adev) return 0;
  return acpi_dma_configure_id(dev, acpi_get_dma_attr(adev), nullptr);
}

struct bus_type pci_bus_type = {
    .name = "pci",
    .device_name_prefix = nullptr,
    .root_device = nullptr,
    .directory_groups = pci_bus_type_groups,
    .device_groups = pci_dev_groups,
    .driver_groups = pci_drv_groups,
    .match = pci_bus_match,
    .uevent = pci_uevent,
    .probe = pci_device_probe,
    .sync_state = nullptr,
    .remove = pci_device_remove,
    .shutdown = pci_device_shutdown,
    .online = nullptr,
    .offline = nullptr,
    .dma_setup = pci_dma_configure,
    .pm = nullptr,
    .subsys = nullptr,
    .lock_parent_on_probe = false,
};

// ---- registration ------------------------------------------------------------------------------

int __pci_register_driver(struct pci_driver_record *drv, struct module *owner, const char *mod_name) {
  drv->driver.name = drv->name;
  drv->driver.bus = &pci_bus_type;
  drv->driver.owner = owner;
  drv->driver.module_name = mod_name;
  drv->driver.groups = drv->groups;
  mutex_init(&drv->dynamic_ids_lock);
  INIT_LIST_HEAD(&drv->dynamic_ids);
  return driver_register(&drv->driver);
}

void pci_unregister_driver(struct pci_driver_record *drv) {
  driver_unregister(&drv->driver);
  pci_free_dynids(drv);
}

static struct pci_driver_record pci_compat_driver = {.name = "compat"};

struct pci_driver_record *pci_dev_driver(const struct pci_dev *dev) {
  if (dev->bound_driver) return dev->bound_driver;
  for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
    if (dev->resource[i].flags & IORESOURCE_BUSY) return &pci_compat_driver;
  return nullptr;
}

int pci_set_driver_override(struct pci_dev *dev, const char *name) {
  char *copy = nullptr;
  if (name && *name) {
    copy = kstrdup(name, GFP_KERNEL);
    if (!copy) return -ENOMEM;
  }
  mutex_lock(&dev->dev.mutex);
  const char *old = dev->driver_override;
  dev->driver_override = copy;
  mutex_unlock(&dev->dev.mutex);
  kfree(old);
  return 0;
}

static int __init pci_driver_init(void) {
  int ret = bus_register(&pci_bus_type);
  if (ret) return ret;
  pcibus_class.device_groups = pcibus_groups;
  return class_register(&pcibus_class);
}
postcore_initcall(pci_driver_init);
