// The services the PCI core calls whose owners are not built yet, each in
// its smallest form: bus-wide resource assignment.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/pci.h"
#include "pci_internal.h"

// Smallest form: bridge windows are sized and unassigned resources placed by bus-wide resource assignment, built later; on pc the firmware leaves nothing unassigned.
void pci_assign_unassigned_resources(void) {}
void pci_assign_unassigned_bridge_resources(struct pci_dev *bridge) {}
void pci_bus_size_bridges(struct pci_bus *bus) {}
void pci_bus_assign_resources(const struct pci_bus *bus) {}

// Smallest form: probe-only claiming of a whole tree comes with bus-wide resource assignment.
void pci_bus_claim_resources(struct pci_bus *bus) {}
