// Slot resets through hot-plug controllers, which the PCI core calls: this
// system builds no hot-plug controller driver.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/pci.h"
#include "pci_internal.h"


// No slot has a hot-plug controller, so none has a reset operation.
int pci_hotplug_slot_reset(void *slot, bool probe) { return -ENOTTY; }
