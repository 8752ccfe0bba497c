// The services the PCI core calls whose owners are not built yet, each in
// its smallest form: the /proc files of functions.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/pci.h"
#include "pci_internal.h"

// Smallest form: /proc/bus/pci comes with its own service; no entries are made.
void pci_proc_attach_device(struct pci_dev *dev) {}
void pci_proc_detach_device(struct pci_dev *dev) {}
void pci_proc_detach_bus(struct pci_bus *bus) {}
