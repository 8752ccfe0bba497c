// Early PCI configuration cycles (mechanism 1), usable before the PCI core.
#include "nolvo/x86/pci-direct.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/pci_x86.h"

static inline u32 early_address(u8 bus, u8 slot, u8 func, u8 offset) {
  return 0x80000000u | ((u32)bus << 16) | ((u32)slot << 11) | ((u32)func << 8) | offset;
}

u32 early_config_read32(u8 bus, u8 slot, u8 func, u8 offset) {
  outl(early_address(bus, slot, func, offset), 0xcf8);
  return inl(0xcfc);
}

u8 early_config_read8(u8 bus, u8 slot, u8 func, u8 offset) {
  outl(early_address(bus, slot, func, offset), 0xcf8);
  return inb(0xcfc + (offset & 3));
}

u16 early_config_read16(u8 bus, u8 slot, u8 func, u8 offset) {
  outl(early_address(bus, slot, func, offset), 0xcf8);
  return inw(0xcfc + (offset & 2));
}

void early_config_write32(u8 bus, u8 slot, u8 func, u8 offset, u32 val) {
  outl(early_address(bus, slot, func, offset), 0xcf8);
  outl(val, 0xcfc);
}

void early_config_write8(u8 bus, u8 slot, u8 func, u8 offset, u8 val) {
  outl(early_address(bus, slot, func, offset), 0xcf8);
  outb(val, 0xcfc + (offset & 3));
}

void early_config_write16(u8 bus, u8 slot, u8 func, u8 offset, u16 val) {
  outl(early_address(bus, slot, func, offset), 0xcf8);
  outw(val, 0xcfc + (offset & 2));
}

bool early_config_allowed(void) { return (pci_probe_flags & (PCI_PROBE_CONF1 | PCI_PROBE_NOEARLY)) == PCI_PROBE_CONF1; }
