// The services the PCI core calls whose owners are not built yet, each in
// its smallest form: power states, MSI and MSI-X, the sysfs and /proc
// files of functions, and bus-wide resource assignment.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/pci.h"
#include "pci_internal.h"

// Smallest form: power management is built later; every function counts as in D0.
void pci_update_current_state(struct pci_dev *dev, int state) { dev->power_state = PCI_D0; }

// Smallest form: power management is built later; D0 is the only state that can be set, and it always succeeds.
int pci_set_power_state(struct pci_dev *dev, int state) {
  if (state != PCI_D0) return -EIO;
  dev->power_state = PCI_D0;
  return 0;
}

// Smallest form: the power-management capability is read with power management; nothing is recorded.
void pci_pm_init(struct pci_dev *dev) {}

// Smallest form: bridges never go to D3 before power management is built.
void pci_bridge_d3_update(struct pci_dev *dev) {}

// Smallest form: PME is armed with power management; nothing to disarm.
void pci_pme_active(struct pci_dev *dev, bool enable) {}

// Smallest form: MSI and MSI-X are never switched on until they are built, so there is nothing to switch off.
void pci_disable_msi(struct pci_dev *dev) {}
void pci_disable_msix(struct pci_dev *dev) {}

// Smallest form: the functions' attribute files come with the PCI sysfs files.
void pci_create_sysfs_dev_files(struct pci_dev *dev) {}
void pci_remove_sysfs_dev_files(struct pci_dev *dev) {}

// Smallest form: /proc/bus/pci comes with its own service; no entries are made.
void pci_proc_attach_device(struct pci_dev *dev) {}
void pci_proc_detach_device(struct pci_dev *dev) {}
void pci_proc_detach_bus(struct pci_bus *bus) {}

// Smallest form: bridge windows are sized and unassigned resources placed by bus-wide resource assignment, built later; on pc the firmware leaves nothing unassigned.
void pci_assign_unassigned_resources(void) {}
void pci_assign_unassigned_bridge_resources(struct pci_dev *bridge) {}
void pci_bus_size_bridges(struct pci_bus *bus) {}
void pci_bus_assign_resources(const struct pci_bus *bus) {}

// Smallest form: probe-only claiming of a whole tree comes with bus-wide resource assignment.
void pci_bus_claim_resources(struct pci_bus *bus) {}
