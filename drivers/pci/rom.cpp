// Expansion ROMs: switching the ROM BAR's decoding on and off, mapping the
// ROM and finding where its chain of images ends.
#include "nolvo/kernel.h"
#include "nolvo/io.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"

int pci_enable_rom(struct pci_dev *pdev) {
  struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];
  if (!res->flags) return -1;
  // A shadow copy in RAM is used instead of the ROM.
  if (res->flags & IORESOURCE_ROM_SHADOW) return 0;
  struct pci_bus_region region;
  pcibios_resource_to_bus(pdev->bus, &region, res);
  u32 rom_addr;
  pci_read_config_dword(pdev, pdev->rom_bar_offset, &rom_addr);
  rom_addr &= ~PCI_ROM_ADDRESS_MASK;
  rom_addr |= (u32)region.start | PCI_ROM_ADDRESS_ENABLE;
  pci_write_config_dword(pdev, pdev->rom_bar_offset, rom_addr);
  return 0;
}

void pci_disable_rom(struct pci_dev *pdev) {
  struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];
  if (res->flags & IORESOURCE_ROM_SHADOW) return;
  u32 rom_addr;
  pci_read_config_dword(pdev, pdev->rom_bar_offset, &rom_addr);
  rom_addr &= ~(u32)PCI_ROM_ADDRESS_ENABLE;
  pci_write_config_dword(pdev, pdev->rom_bar_offset, rom_addr);
}

// Where the chain of images in the mapped ROM ends (never beyond `size`).
// The ROM's contents come from the device: every pointer in them is
// checked against the mapping before it is followed.
size_t pci_rom_image_size(struct pci_dev *pdev, void *rom, size_t size) {
  u8 *base = (u8 *)rom, *image = base, *end = base + size;
  bool last_image;
  unsigned int length;
  do {
    if (image + 0x1a > end) break;
    u16 sig = readw(image);
    if (sig != 0xaa55) {
      pci_info(pdev, "Invalid PCI ROM header signature: expecting 0xaa55, got %#06x\n", sig);
      break;
    }
    u16 pds_offset = readw(image + 0x18);
    u8 *pds = image + pds_offset;
    if (pds + 0x16 > end) {
      pci_info(pdev, "Invalid PCI ROM data signature: expecting 0x52494350, got %#010x\n", 0xffffffffu);
      break;
    }
    u32 data_sig = readl(pds);
    if (data_sig != 0x52494350u) {
      pci_info(pdev, "Invalid PCI ROM data signature: expecting 0x52494350, got %#010x\n", data_sig);
      break;
    }
    last_image = readb(pds + 0x15) & 0x80;
    length = readw(pds + 0x10);
    if ((size_t)length * 512 >= (size_t)(end - image)) {
      image = end;
      break;
    }
    image += (size_t)length * 512;
    if (!last_image && length) {
      if (image + 2 > end || readw(image) != 0xaa55) {
        pci_info(pdev, "No more image in the PCI ROM\n");
        break;
      }
    }
  } while (length && !last_image);
  size_t used = (size_t)(image - base);
  return used < size ? used : size;
}

void *pci_map_rom(struct pci_dev *pdev, size_t *size) {
  struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];
  if (!res->parent && pci_assign_resource(pdev, PCI_ROM_RESOURCE)) return nullptr;
  resource_size_t start = pci_resource_start(pdev, PCI_ROM_RESOURCE);
  *size = pci_resource_len(pdev, PCI_ROM_RESOURCE);
  if (*size == 0) return nullptr;
  if (pci_enable_rom(pdev)) return nullptr;
  void *rom = ioremap(start, *size);
  if (rom) {
    *size = pci_rom_image_size(pdev, rom, *size);
    if (*size) return rom;
    iounmap(rom);
  }
  if (!(res->flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW))) pci_disable_rom(pdev);
  return nullptr;
}

void pci_unmap_rom(struct pci_dev *pdev, void *rom) {
  struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];
  iounmap(rom);
  if (!(res->flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW))) pci_disable_rom(pdev);
}
