// The Atom power controller's set-up as its tests reach it: the functions
// it maps registers and reaches ports with, and a set-up undone.
#pragma once

#include "nolvo/types.h"

struct pci_dev;

struct pmc_atom_io {
  void *(*map)(u64 phys, unsigned long size);
  void (*unmap)(void *addr);
  u32 (*inl)(u16 port);
  void (*outl)(u32 v, u16 port);
};
// Installs the functions (null: the real mapping and port I/O).
void pmc_atom_set_io(const struct pmc_atom_io *io);
// Sets up the controller behind this function: -ENODEV when it is none.
int pmc_atom_setup(struct pci_dev *pdev);
// The start-up walk over all functions: the first controller's set-up, or -ENODEV.
int pmc_atom_scan(void);
// Undoes a set-up (its clock device, views, mapping and power-off handler).
void pmc_atom_teardown(void);
void pmc_power_off(void);
