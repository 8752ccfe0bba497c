// The services the PCI core calls whose owners are not built yet, each in
// its smallest form: slot resets through hot-plug controllers.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/pci.h"
#include "pci_internal.h"


// Smallest form: hot-plug controllers come with PCI slots; no slot has a reset operation.
int pci_hotplug_slot_reset(void *slot, bool probe) { return -ENOTTY; }
