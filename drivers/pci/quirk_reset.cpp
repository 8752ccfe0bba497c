// The table of device-specific reset methods, tried before the standard
// ones.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/pci.h"
#include "pci_internal.h"

// Smallest form: the device-specific reset table comes with the reset quirks; no entry matches any function.
int pci_quirk_reset(struct pci_dev *dev, bool probe) { return -ENOTTY; }
