// Early PCI configuration cycles (mechanism 1), usable before the PCI core.
#include "nolvo/x86/pci-direct.h"
#include "nolvo/x86/io.h"

static inline u32 conf1_address(u8 bus, u8 slot, u8 func, u8 offset) {
  return 0x80000000u | ((u32)bus << 16) | ((u32)(slot & 0x1f) << 11) | ((u32)(func & 7) << 8) |
         (offset & 0xfc);
}

u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset) {
  outl(conf1_address(bus, slot, func, offset), 0xcf8);
  return inl(0xcfc);
}

u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset) {
  outl(conf1_address(bus, slot, func, offset), 0xcf8);
  return inb(0xcfc + (offset & 3));
}

u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset) {
  outl(conf1_address(bus, slot, func, offset), 0xcf8);
  return inw(0xcfc + (offset & 2));
}

void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val) {
  outl(conf1_address(bus, slot, func, offset), 0xcf8);
  outl(val, 0xcfc);
}
