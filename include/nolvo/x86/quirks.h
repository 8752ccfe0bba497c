// Chipset help from the platform code: PCI device fixups that force-enable
// an HPET the firmware hid, the re-enable on resume, the VIA bridge DAC
// limit, and the early quirks run over the buses with early configuration
// cycles before the ACPI interrupt set-up.
#pragma once

#include "nolvo/types.h"
#include "nolvo/ioport.h"

struct pci_dev;

// ---- HPET force-enable ----------------------------------------------------------------------------

enum hpet_force_kind : u8 {
  HPET_FORCE_NONE = 0,
  HPET_FORCE_OLD_ICH = 1,
  HPET_FORCE_ICH = 2,
  HPET_FORCE_VIA = 3,
  HPET_FORCE_NVIDIA = 4,
  HPET_FORCE_ATI = 5,
};

// Physical base of an HPET a fixup enabled or found (0: none); the HPET
// driver uses it when the firmware announced none.
extern u32 hpet_forced_base;
extern enum hpet_force_kind hpet_forced_kind;
// The device whose configuration is rewritten on resume (old ICH, VIA,
// nVidia, ATI), holding a reference.
extern struct pci_dev *hpet_forced_dev;
// The ICH root-complex register block, kept mapped for resume.
extern void *ich_rcba_window;
// Set for the ATI SBx00: no per-processor HPET MSI channels.
extern bool hpet_no_msi_channels;

// Applies the force-enable again (the HPET clock source's resume).  A
// chipset that does not take it is a fatal assertion.
void hpet_forced_reenable(void);

// The "usedac" option of "iommu=": VIA bridges keep 64-bit DMA.
extern bool iommu_usedac;

// ---- early quirks ---------------------------------------------------------------------------------

// What the quirks reach the machine through: early configuration cycles,
// ports, boot-time and run-time mappings, and the ACPI table lookup.
// Tests replace it with a made-up machine.
struct chipset_quirk_access {
  u32 (*read32)(u8 bus, u8 slot, u8 func, u8 offset);
  u16 (*read16)(u8 bus, u8 slot, u8 func, u8 offset);
  u8 (*read8)(u8 bus, u8 slot, u8 func, u8 offset);
  void (*write32)(u8 bus, u8 slot, u8 func, u8 offset, u32 val);
  void (*write16)(u8 bus, u8 slot, u8 func, u8 offset, u16 val);
  void (*write8)(u8 bus, u8 slot, u8 func, u8 offset, u8 val);
  u8 (*port_in8)(u16 port);
  void (*port_out8)(u8 val, u16 port);
  void *(*early_map)(u64 phys, unsigned long size);
  void (*early_unmap)(void *addr, unsigned long size);
  void *(*map)(u64 phys, unsigned long size);
  void (*unmap)(void *addr);
  bool (*acpi_table_present)(const char *signature);
};
extern struct chipset_quirk_access chipset_io;
// The machine's own accessors.
extern const struct chipset_quirk_access chipset_machine_io;

// Walks bus 0 (and the buses behind its bridges) running the early quirk
// table, when early configuration access is allowed.  Start-up, before the
// ACPI interrupt set-up.
void early_quirks_run(void);
// The walk itself (tests run it over a made-up machine).
void early_quirks_scan(void);
// Clears the applied marks of the table (tests).
void early_quirks_reset(void);

// Memory stolen by Intel integrated graphics, once a quirk found it.
extern struct resource intel_stolen_res;
// Set at start-up on Apple machines (DMI system vendor).
extern bool x86_machine_is_apple;
