// Platform devices for ACPI devices that no bus of their own enumerates:
// their firmware node is the ACPI device, their resources those of _CRS.
// Legacy ids that other code owns never become platform devices.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_resource.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ioport.h"
#include "nolvo/notifier.h"
#include "nolvo/pci.h"
#include "nolvo/platform_device.h"
#include "nolvo/slab.h"
#include "nolvo/swnode.h"

namespace {

const struct acpi_device_id forbidden_id_list[] = {
    {"PNP0000", 0, 0, 0},   // PIC
    {"PNP0100", 0, 0, 0},   // timer
    {"PNP0200", 0, 0, 0},   // AT DMA controller
    {"ACPI0009", 0, 0, 0},  // IOxAPIC
    {"ACPI000A", 0, 0, 0},  // IOAPIC
    {"SMB0001", 0, 0, 0},   // ACPI SMBus virtual device
    {"", 0, 0, 0},
};

int match_fwnode(struct device *dev, const void *data) { return dev->fwnode == data; }

// The resource of the PCI device that holds r, as r's parent.
void fill_parent_resource(struct pci_dev *pdev, struct resource *r) {
  struct resource *parent = pci_find_resource(pdev, r);
  if (parent) r->parent = parent;
}

int acpi_platform_device_remove_notify(struct notifier_block *, unsigned long value, void *arg) {
  auto *adev = static_cast<struct acpi_device *>(arg);
  if (value != 1) return NOTIFY_DONE;  // only removals
  if ((adev->flags & (ACPI_DEV_INITIALIZED | ACPI_DEV_VISITED)) != (ACPI_DEV_INITIALIZED | ACPI_DEV_VISITED))
    return NOTIFY_DONE;
  struct device *dev = bus_find_device(&platform_bus_type, nullptr, &adev->fwnode, match_fwnode);
  if (!dev) return NOTIFY_DONE;
  struct platform_device *pdev = to_platform_device(dev);
  device_remove_properties(dev);
  platform_device_unregister(pdev);
  put_device(dev);
  return NOTIFY_DONE;
}

struct notifier_block acpi_platform_notifier = {acpi_platform_device_remove_notify, nullptr, 0};

} // namespace

struct platform_device *acpi_create_platform_device(struct acpi_device *adev, const struct property_entry *properties) {
  // A device that already has a physical node is someone else's.
  if (adev->physical_node_count) return nullptr;
  if (!acpi_match_device_ids(adev, forbidden_id_list)) return (struct platform_device *)ERR_PTR(-EINVAL);

  struct list_head resource_list;
  INIT_LIST_HEAD(&resource_list);
  int count = acpi_dev_get_resources(adev, &resource_list, nullptr, nullptr);
  if (count < 0) return nullptr;

  struct resource *resources = nullptr;
  struct device *parent = adev->parent ? acpi_get_first_physical_node(adev->parent) : nullptr;
  if (count > 0) {
    resources = (struct resource *)kcalloc((size_t)count, sizeof(*resources), GFP_KERNEL);
    if (!resources) {
      dev_err(&adev->dev, "No memory for resources\n");
      acpi_dev_free_resource_list(&resource_list);
      return (struct platform_device *)ERR_PTR(-ENOMEM);
    }
    int i = 0;
    struct resource_list_entry *rentry;
    list_for_each_entry(rentry, &resource_list, node) {
      if (i >= count) break;
      resources[i] = *rentry->res;
      resources[i].parent = nullptr;
      resources[i].sibling = nullptr;
      resources[i].child = nullptr;
      if (parent && parent->bus == &pci_bus_type) fill_parent_resource(to_pci_dev(parent), &resources[i]);
      i++;
    }
  }
  acpi_dev_free_resource_list(&resource_list);

  struct platform_device_params p = {};
  p.parent = parent;
  p.fwnode = &adev->fwnode;
  p.name = dev_name(&adev->dev);
  p.id = PLATFORM_DEVID_NONE;
  p.resources = resources;
  p.resource_count = (unsigned int)count;
  p.properties = properties;
  // DMA is supported for every ACPI device that exists: a 32-bit mask.
  p.dma_mask_value = 0xffffffffULL;
  struct platform_device *pdev = platform_device_register_full(&p);
  kfree(resources);
  if (IS_ERR(pdev))
    dev_err(&adev->dev, "platform device creation failed: %ld\n", PTR_ERR(pdev));
  return pdev;
}

void acpi_platform_init(void) { acpi_reconfig_notifier_register(&acpi_platform_notifier); }
