// Legacy I/O regions of south bridges: ranges decoded through chipset
// registers (power management, SMBus, GPIO, hardware monitoring) become
// claimed resources in the bridge-window slots 13-15, decoded ranges
// that stay unclaimed are logged, a south bridge with a wrong header gets
// its BARs rebuilt, and one north bridge's VGA ports are reserved.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/ioport.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "pci_internal.h"

// Turns a chipset base register into a claimed I/O resource of slot `slot`.
void claim_chipset_io_range(struct pci_dev *dev, int reg, unsigned int size, int slot, const char *label) {
  // The register is read as a 16-bit word, so the resulting base cannot lie above 0xffff.
  u16 value;
  // A failed read or a zero base returns before the slot is touched; zero is taken to mean that no
  // range was programmed.
  if (pci_read_config_word(dev, reg, &value)) return;
  // size must be a power of two, since size - 1 then masks the offset bits and also drops flag
  // bits at the low end of the register. With 0xe401 and size 64 the base is 0xe400 and the range
  // ends at 0xe43f.
  u32 base = value & ~(size - 1);
  if (!base) return;
  struct resource *res = &dev->resource[slot];
  res->name = pci_name(dev);
  res->flags = IORESOURCE_IO;
  struct pci_bus_region region = {base, base + size - 1};
  // The register holds a bus address, which has to be converted into res before the claim, because
  // the claim works on the slot's resource and not on region.
  pcibios_bus_to_resource(dev->bus, res, &region);
  // When the claim fails, nothing is logged here and the slot keeps the name, flags and range set
  // above.
  if (pci_claim_resource(dev, slot) == 0) pci_info(dev, "quirk: %pR claimed by %s\n", res, label);
}

// Logs a PIIX4 device-resource I/O range whose enable bits are all set.
void log_piix4_io_range(struct pci_dev *dev, const char *label, int reg, u32 enable) {
  u32 devres;
  if (pci_read_config_dword(dev, reg, &devres)) return;
  // Every bit in enable must be set: with 3 << 21, a register that has only bit 21 set is skipped.
  if ((devres & enable) != enable) return;
  u32 mask = (devres >> 16) & 15;
  // The highest set mask bit decides the size: mask 7 gives fls 3 and 8 ports, mask 15 gives 16
  // ports, and mask 0 gives a single port.
  u32 size = mask ? 1u << fls(mask) : 1;
  // The base is rounded down to the size, so a low half of 0x0803 with 8 ports is logged as
  // 0800-0807.
  u32 base = devres & 0xffff & ~(size - 1);
  pci_info(dev, "%s PIO at %04x-%04x\n", label, base, base + size - 1);
}

// Logs a PIIX4 device-resource memory range that is enabled.
void log_piix4_mem_range(struct pci_dev *dev, const char *label, int reg) {
  u32 devres;
  if (pci_read_config_dword(dev, reg, &devres)) return;
  // Bit 7 is the enable bit here, and the six bits below it are the size mask.
  if (!(devres & 0x80)) return;
  u32 mask = devres & 0x3f;
  // Sizes start at 128 KiB and double with the position of the highest set mask bit: mask 1 gives
  // 0x20000, mask 3 gives 0x40000.
  u32 size = mask ? (128u << 10) << (fls(mask) - 1) : 1;
  // With mask 1, an upper half of 0xfed3 is rounded down and logged as fed20000-fed3ffff.
  u32 base = (devres & 0xffff0000u) & ~(size - 1);
  pci_info(dev, "%s MMIO at %04x-%04x\n", label, base, base + size - 1);
}

static void quirk_ali7101_acpi(struct pci_dev *dev) {
  // Each range needs a bridge-window slot of its own, because a second claim on the same slot
  // would overwrite the first one's resource.
  claim_chipset_io_range(dev, 0xe0, 64, PCI_BRIDGE_RESOURCES, "ali7101 ACPI");
  claim_chipset_io_range(dev, 0xe2, 32, PCI_BRIDGE_RESOURCES + 1, "ali7101 SMB");
}
DECLARE_PCI_FIXUP(header, 0x10b9, 0x7101, quirk_ali7101_acpi);

static void quirk_piix4_acpi(struct pci_dev *dev) {
  claim_chipset_io_range(dev, 0x40, 64, PCI_BRIDGE_RESOURCES, "PIIX4 ACPI");
  claim_chipset_io_range(dev, 0x90, 16, PCI_BRIDGE_RESOURCES + 1, "PIIX4 SMB");
  u32 res_a;
  // This register holds the enables for E to H. If it can't be read, no device resource is logged,
  // but the two claims above stand.
  if (pci_read_config_dword(dev, 0x5c, &res_a)) return;
  // B and C count as enabled only with bits 21 and 22 both set, whereas the other I/O ranges test
  // bit 20 alone.
  log_piix4_io_range(dev, "PIIX4 devres B", 0x60, 3 << 21);
  log_piix4_io_range(dev, "PIIX4 devres C", 0x64, 3 << 21);
  // Bit 29 gates the pair E and F, and bit 30 gates G and H; each range must also pass its own
  // enable test in the helper.
  if (res_a & (1u << 29)) {
    log_piix4_io_range(dev, "PIIX4 devres E", 0x68, 1 << 20);
    log_piix4_mem_range(dev, "PIIX4 devres F", 0x6c);
  }
  if (res_a & (1u << 30)) {
    log_piix4_io_range(dev, "PIIX4 devres G", 0x70, 1 << 20);
    log_piix4_mem_range(dev, "PIIX4 devres H", 0x74);
  }
  log_piix4_io_range(dev, "PIIX4 devres I", 0x78, 1 << 20);
  log_piix4_io_range(dev, "PIIX4 devres J", 0x7c, 1 << 20);
}
DECLARE_PCI_FIXUP(header, 0x8086, 0x7113, quirk_piix4_acpi);
DECLARE_PCI_FIXUP(header, 0x8086, 0x719b, quirk_piix4_acpi);

static void quirk_ich4_lpc_acpi(struct pci_dev *dev) {
  u8 enable;
  // The base register is used only when the control register was read and its enable bit is set.
  // The && order keeps enable from being tested after a failed read.
  if (pci_read_config_byte(dev, 0x44, &enable) == 0 && (enable & 0x10))
    claim_chipset_io_range(dev, 0x40, 128, PCI_BRIDGE_RESOURCES, "ICH4 ACPI/GPIO/TCO");
  if (pci_read_config_byte(dev, 0x5c, &enable) == 0 && (enable & 0x10))
    claim_chipset_io_range(dev, 0x58, 64, PCI_BRIDGE_RESOURCES + 1, "ICH4 GPIO");
}
DECLARE_PCI_FIXUP(header, 0x8086, 0x2410, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP(header, 0x8086, 0x2420, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP(header, 0x8086, 0x2440, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP(header, 0x8086, 0x244c, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP(header, 0x8086, 0x2480, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP(header, 0x8086, 0x248c, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP(header, 0x8086, 0x24c0, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP(header, 0x8086, 0x24cc, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP(header, 0x8086, 0x24d0, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP(header, 0x8086, 0x25a1, quirk_ich4_lpc_acpi);

// Shared by the ICH6 and ICH7 quirks. Compared with ICH4, the ACPI enable is bit 7 instead of bit
// 4, and the GPIO base and control registers sit at 0x48 and 0x4c.
static void ich6_lpc_acpi_gpio(struct pci_dev *dev) {
  u8 enable;
  if (pci_read_config_byte(dev, 0x44, &enable) == 0 && (enable & 0x80))
    claim_chipset_io_range(dev, 0x40, 128, PCI_BRIDGE_RESOURCES, "ICH6 ACPI/GPIO/TCO");
  if (pci_read_config_byte(dev, 0x4c, &enable) == 0 && (enable & 0x10))
    claim_chipset_io_range(dev, 0x48, 64, PCI_BRIDGE_RESOURCES + 1, "ICH6 GPIO");
}

static void ich6_lpc_generic_decode(struct pci_dev *dev, int reg, const char *name, int dynsize) {
  u32 val;
  if (pci_read_config_dword(dev, reg, &val)) return;
  if (!(val & 1)) return;
  u32 base, size;
  // dynsize only selects between two fixed sizes: nonzero gives 128 ports, zero gives 16. A value
  // of 0x0681 is thus logged as 0680-06ff or as 0680-068f.
  if (dynsize) {
    base = val & 0xff80;
    size = 128;
  } else {
    base = val & 0xfff0;
    size = 16;
  }
  pci_info(dev, "%s PIO at %04x-%04x\n", name, base, base + size - 1);
}

static void quirk_ich6_lpc(struct pci_dev *dev) {
  ich6_lpc_acpi_gpio(dev);
  ich6_lpc_generic_decode(dev, 0x84, "LPC Generic IO decode 1", 1);
  ich6_lpc_generic_decode(dev, 0x88, "LPC Generic IO decode 2", 0);
}
DECLARE_PCI_FIXUP(header, 0x8086, 0x2640, quirk_ich6_lpc);
DECLARE_PCI_FIXUP(header, 0x8086, 0x2641, quirk_ich6_lpc);

static void ich7_lpc_generic_decode(struct pci_dev *dev, int reg, const char *name) {
  u32 val;
  if (pci_read_config_dword(dev, reg, &val)) return;
  if (!(val & 1)) return;
  u32 base = val & 0xfffc;
  // The upper half holds the address bits to ignore, and the lowest two are always added because
  // decoding works on 4-byte units. For 0x007c0801 the base is 0800 and the mask 7f, which spans
  // 128 ports.
  u32 mask = ((val >> 16) & 0xfc) | 3;
  pci_info(dev, "%s PIO at %04x (mask %04x)\n", name, base, mask);
}

static void quirk_ich7_lpc(struct pci_dev *dev) {
  ich6_lpc_acpi_gpio(dev);
  ich7_lpc_generic_decode(dev, 0x84, "ICH7 LPC Generic IO decode 1");
  ich7_lpc_generic_decode(dev, 0x88, "ICH7 LPC Generic IO decode 2");
  ich7_lpc_generic_decode(dev, 0x8c, "ICH7 LPC Generic IO decode 3");
  ich7_lpc_generic_decode(dev, 0x90, "ICH7 LPC Generic IO decode 4");
}
DECLARE_PCI_FIXUP(header, 0x8086, 0x27b8, quirk_ich7_lpc);
DECLARE_PCI_FIXUP(header, 0x8086, 0x27b9, quirk_ich7_lpc);
DECLARE_PCI_FIXUP(header, 0x8086, 0x27bd, quirk_ich7_lpc);
DECLARE_PCI_FIXUP(header, 0x8086, 0x2810, quirk_ich7_lpc);
DECLARE_PCI_FIXUP(header, 0x8086, 0x2811, quirk_ich7_lpc);
DECLARE_PCI_FIXUP(header, 0x8086, 0x2812, quirk_ich7_lpc);
DECLARE_PCI_FIXUP(header, 0x8086, 0x2814, quirk_ich7_lpc);
DECLARE_PCI_FIXUP(header, 0x8086, 0x2815, quirk_ich7_lpc);
DECLARE_PCI_FIXUP(header, 0x8086, 0x2912, quirk_ich7_lpc);
DECLARE_PCI_FIXUP(header, 0x8086, 0x2914, quirk_ich7_lpc);
DECLARE_PCI_FIXUP(header, 0x8086, 0x2916, quirk_ich7_lpc);
DECLARE_PCI_FIXUP(header, 0x8086, 0x2918, quirk_ich7_lpc);
DECLARE_PCI_FIXUP(header, 0x8086, 0x3a16, quirk_ich7_lpc);

static void quirk_vt82c586_acpi(struct pci_dev *dev) {
  // The range is claimed only when bit 4 of the revision is set, so revision 0x0f is skipped and
  // 0x10 is handled.
  if (dev->revision & 0x10) claim_chipset_io_range(dev, 0x48, 256, PCI_BRIDGE_RESOURCES, "vt82c586 ACPI");
}
DECLARE_PCI_FIXUP(header, 0x1106, 0x3040, quirk_vt82c586_acpi);

static void quirk_vt82c686_acpi(struct pci_dev *dev) {
  // The power management range still depends on the revision test in there; the two claims below
  // are made either way, in the next two slots.
  quirk_vt82c586_acpi(dev);
  claim_chipset_io_range(dev, 0x70, 128, PCI_BRIDGE_RESOURCES + 1, "vt82c686 HW-mon");
  claim_chipset_io_range(dev, 0x90, 16, PCI_BRIDGE_RESOURCES + 2, "vt82c686 SMB");
}
DECLARE_PCI_FIXUP(header, 0x1106, 0x3057, quirk_vt82c686_acpi);

static void quirk_vt8235_acpi(struct pci_dev *dev) {
  claim_chipset_io_range(dev, 0x88, 128, PCI_BRIDGE_RESOURCES, "vt8235 PM");
  claim_chipset_io_range(dev, 0xd0, 16, PCI_BRIDGE_RESOURCES + 1, "vt8235 SMB");
}
DECLARE_PCI_FIXUP(header, 0x1106, 0x3177, quirk_vt8235_acpi);

// CS5536: firmware gives the ISA bridge a wrong header; BARs 0-2 are rebuilt.
static void quirk_cs5536_vsa(struct pci_dev *dev) {
  static const char name[] = "CS5536 ISA bridge";
  // A length of 8 for BAR 0 means that the header was read correctly, and then none of the BARs is
  // touched.
  if (pci_resource_len(dev, 0) == 8) return;
  // The sizes are fixed here per BAR instead of being probed, and each is a power of two, as the
  // masking below needs.
  static const unsigned int sizes[3] = {8, 256, 64};
  for (int i = 0; i < 3; i++) {
    int reg = PCI_BASE_ADDRESS_0 + 4 * i;
    u32 value;
    // A BAR that can't be read or holds zero keeps its old resource, and the loop goes on with the
    // next one.
    if (pci_read_config_dword(dev, reg, &value) || !value) continue;
    struct resource *res = &dev->resource[i];
    res->name = pci_name(dev);
    // The low two bits of the BAR are carried into the flags, and the fixed flag keeps resource
    // assignment from moving the range.
    res->flags = IORESOURCE_IO | IORESOURCE_PCI_FIXED | IORESOURCE_SIZEALIGN | (value & 3);
    u32 base = value & ~(sizes[i] - 1);
    struct pci_bus_region region = {base, base + sizes[i] - 1};
    pcibios_bus_to_resource(dev->bus, res, &region);
    pci_info(dev, "[Firmware Bug]: %s quirk: reg 0x%x: %pR\n", name, reg, res);
  }
  pci_info(dev, "%s bug detected (incorrect header); workaround applied\n", name);
}
DECLARE_PCI_FIXUP(header, 0x1022, 0x2090, quirk_cs5536_vsa);

static void quirk_ati_northbridge_vga(struct pci_dev *dev) {
  pci_info(dev, "ATI Northbridge, reserving I/O ports 0x3b0 to 0x3bb\n");
  // Twelve ports from 0x3b0 end at 0x3bb; port 0x3d3 is reserved separately. Neither region is
  // released here.
  request_region(0x3b0, 0x0c, "RadeonIGP");
  request_region(0x3d3, 0x01, "RadeonIGP");
}
DECLARE_PCI_FIXUP(final, 0x1002, 0xcab0, quirk_ati_northbridge_vga);
