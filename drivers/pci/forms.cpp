// The services the PCI core calls whose owners are not built yet, each in
// its smallest form: the /proc files of functions, ATS and SR-IOV state
// after a reset, and slot resets through hot-plug controllers.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/pci.h"
#include "pci_internal.h"

// Smallest form: /proc/bus/pci comes with its own service; no entries are made.
void pci_proc_attach_device(struct pci_dev *dev) {}
void pci_proc_detach_device(struct pci_dev *dev) {}
void pci_proc_detach_bus(struct pci_bus *bus) {}

// Smallest form: ATS comes with SR-IOV and ATS; no function has ATS state to put back.
void pci_ats_restore(struct pci_dev *dev) {}
// Smallest form: SR-IOV comes later; no function has virtual functions to put back.
void pci_sriov_restore(struct pci_dev *dev) {}

// Smallest form: hot-plug controllers come with PCI slots; no slot has a reset operation.
int pci_hotplug_slot_reset(void *slot, bool probe) { return -ENOTTY; }
