// Option ROMs in the legacy area below 1 MiB.
#pragma once

#include "nolvo/ioport.h"
#include "nolvo/types.h"

struct pci_dev;

struct option_rom_set {
  struct resource video, adapter[6], extension, system;
};

// The records before a scan, and the scan of a window whose byte at
// `window + phys` is physical address phys; with do_claim the ROMs found
// are registered as busy memory.
void option_rom_set_init(struct option_rom_set *set);
void x86_option_roms_scan(struct option_rom_set *set, const u8 *window, bool do_claim);
void probe_option_roms(void);
// The adapter ROM of a device in a scanned set, or null.
const struct resource *x86_find_oprom(const struct option_rom_set *set, const u8 *window, const struct pci_dev *dev);
void *pci_map_biosrom(struct pci_dev *dev);
void pci_unmap_biosrom(void *image);
size_t pci_biosrom_size(struct pci_dev *dev);
