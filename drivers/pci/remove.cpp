// Taking subtrees away: stopping devices (drivers detach, files go), then
// removing them and their buses from the tree and the device model.
#include "nolvo/kernel.h"
#include "nolvo/pci.h"
#include "pci_internal.h"

// Takes PCI devices and buses away in two passes: stopping detaches drivers and removes the proc
// and sysfs files, then removal unlinks the devices, frees their resources and drops references.
// Both passes handle children before the bridge above them. Stopping must come first, as the
// combined helpers do it, so that no driver is bound while its device is dismantled. List changes
// are made under pci_topology_lock.
void pci_release_dev_resources(struct pci_dev *dev) {
  for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
    struct resource *res = &dev->resource[i];
    if (res->parent) release_resource(res);
  }
}

void pci_stop_bus_device(struct pci_dev *dev) {
  struct pci_bus *bus = dev->subordinate;
  if (bus) {
    struct pci_dev *child, *tmp;
    list_for_each_entry_safe_reverse(child, tmp, &bus->device_list, bus_node) pci_stop_bus_device(child);
  }
  pci_pme_active(dev, false);
  // The added flag is cleared below, so stopping a device twice detaches and removes files only
  // once.
  if (pci_dev_is_added(dev)) {
    device_release_driver(&dev->dev);
    pci_proc_remove_function(dev);
    pci_sysfs_remove_device_files(dev);
    pci_dev_assign_added(dev, false);
  }
}

void pci_remove_bus(struct pci_bus *bus) {
  pci_proc_remove_bus(bus);
  down_write(&pci_topology_lock);
  list_del(&bus->sibling_node);
  pci_bus_release_busn_res(bus);
  up_write(&pci_topology_lock);
  if (bus->ops->remove_bus) bus->ops->remove_bus(bus);
  pcibios_remove_bus(bus);
  // Comes last because it may drop the final reference and free the bus.
  device_unregister(&bus->dev);
}

void pci_remove_bus_device(struct pci_dev *dev) {
  struct pci_bus *bus = dev->subordinate;
  if (bus) {
    struct pci_dev *child, *tmp;
    list_for_each_entry_safe(child, tmp, &bus->device_list, bus_node) pci_remove_bus_device(child);
    pci_remove_bus(bus);
    dev->subordinate = nullptr;
  }
  // A device already taken out of the device model must not be unlinked or released again.
  if (!device_is_registered(&dev->dev)) return;
  device_del(&dev->dev);
  down_write(&pci_topology_lock);
  list_del(&dev->bus_node);
  up_write(&pci_topology_lock);
  pci_bridge_d3_recheck(dev, true);
  pci_release_dev_resources(dev);
  // May free dev, so nothing may touch it afterwards.
  put_device(&dev->dev);
}

void pci_stop_and_remove_bus_device(struct pci_dev *dev) {
  pci_stop_bus_device(dev);
  pci_remove_bus_device(dev);
}

// For callers that do not already hold the rescan-remove lock.
void pci_stop_and_remove_bus_device_locked(struct pci_dev *dev) {
  pci_lock_rescan_remove();
  pci_stop_and_remove_bus_device(dev);
  pci_unlock_rescan_remove();
}

void pci_stop_root_bus(struct pci_bus *bus) {
  if (!pci_is_root_bus(bus)) return;
  struct pci_host_bridge *host = pci_find_host_bridge(bus);
  struct pci_dev *child, *tmp;
  list_for_each_entry_safe_reverse(child, tmp, &bus->device_list, bus_node) pci_stop_bus_device(child);
  device_release_driver(&host->dev);
}

void pci_remove_root_bus(struct pci_bus *bus) {
  if (!pci_is_root_bus(bus)) return;
  struct pci_host_bridge *host = pci_find_host_bridge(bus);
  struct pci_dev *child, *tmp;
  list_for_each_entry_safe(child, tmp, &bus->device_list, bus_node) pci_remove_bus_device(child);
  pci_remove_bus(bus);
  // Cleared because the root bus was unregistered just above and may be gone.
  host->bus = nullptr;
  device_del(&host->dev);
}
