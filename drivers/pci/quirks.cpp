// Device corrections: what a function reports about itself (class codes,
// BAR sizes, configuration space size, a hidden PCI Express capability)
// and what the core may do with it (payload and ordering limits, power
// states, delays, PME, resets, bridge aliases, ATS, PCI-X read counts).
#include "nolvo/kernel.h"
#include "nolvo/ioport.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "pci_internal.h"

// ---- resources and configuration space --------------------------------------------------------------

// Host bridges keep decoding on while their BARs are sized.
static void quirk_mmio_always_on(struct pci_dev *dev) { dev->keep_decoding_on = true; }
// The class is compared with the low 8 bits shifted out, so the programming interface does not
// matter. The entry is early because the flag has to stand before the BARs are sized.
DECLARE_PCI_FIXUP_CLASS(early, PCI_ANY_FIXUP_ID, PCI_ANY_FIXUP_ID, 0x0600, 8, quirk_mmio_always_on);

// Limits the function to its first 160 bytes. The proc file takes its size and its transfer limits
// from this field, so accesses there stop at 0xa0 too.
static void quirk_ibm_cfg_size(struct pci_dev *dev) { dev->config_space_size = 0xa0; }
DECLARE_PCI_FIXUP(header, 0x1014, 0x028c, quirk_ibm_cfg_size);

// Cuts the space to 1536 bytes: more than the conventional 256, less than the full 4096 of PCI
// Express.
static void quirk_exar_cfg_size(struct pci_dev *dev) { dev->config_space_size = 0x600; }
DECLARE_PCI_FIXUP(header, 0x19ee, 0x4000, quirk_exar_cfg_size);
DECLARE_PCI_FIXUP(header, 0x19ee, 0x5000, quirk_exar_cfg_size);
DECLARE_PCI_FIXUP(header, 0x19ee, 0x6000, quirk_exar_cfg_size);
DECLARE_PCI_FIXUP(header, 0x19ee, 0x6003, quirk_exar_cfg_size);

// Turns a resource into a bare size request: from start 0, `end` is the size minus one, and
// IORESOURCE_UNSET says that the address is not valid and one has still to be assigned. Callers
// therefore pass values such as 0xffffff for 16 MiB.
static void mark_unset(struct resource *r, resource_size_t end) {
  r->start = 0;
  r->end = end;
  r->flags |= IORESOURCE_UNSET;
}

// S3 868/968: a 64 MiB window, aligned to its size.
static void quirk_s3_64M(struct pci_dev *dev) {
  struct resource *r = &dev->resource[0];
  // The mask covers the low 26 bits. A window at 0xe2000000 leaves 0x2000000 after masking, so it
  // is misaligned and given up; one at 0xe4000000 with the right end is kept.
  if ((r->start & 0x3ffffff) || r->end != r->start + 0x3ffffff) mark_unset(r, 0x3ffffff);
}
DECLARE_PCI_FIXUP(header, 0x5333, 0x8880, quirk_s3_64M);
DECLARE_PCI_FIXUP(header, 0x5333, 0x88f0, quirk_s3_64M);

// Applies without looking at the current values: BAR 1 becomes an unassigned 16 MiB window
// whatever was read from it.
static void quirk_cs5536_16M(struct pci_dev *dev) { mark_unset(&dev->resource[1], 0xffffff); }
DECLARE_PCI_FIXUP(header, 0x5544, 0x0001, quirk_cs5536_16M);

static void quirk_citrine(struct pci_dev *dev) {
  struct resource *r = &dev->resource[0];
  // A start with bit 3 set is not 16-byte aligned. Asking for 16 bytes gets a new address aligned
  // to that size, where bit 3 is clear.
  if (r->start & 0x8) mark_unset(r, 0xf);
}
DECLARE_PCI_FIXUP(header, 0x102f, 0x0105, quirk_citrine);

// PLX 9050 up to revision 1: a 128-byte BAR at an address with bit 7 set
// cannot be reached; it is given 256 bytes instead.
static void quirk_plx_pci9050(struct pci_dev *dev) {
  if (dev->revision >= 2) return;
  // BARs 0 and 1 alone are examined; the others keep their size and address.
  for (unsigned int bar = 0; bar <= 1; bar++) {
    struct resource *r = &dev->resource[bar];
    // Both conditions must hold: 128 bytes at 0xfebff080 are moved, while the same size at
    // 0xfebff000 has bit 7 clear and stays put.
    if (pci_resource_len(dev, (int)bar) == 0x80 && (r->start & 0x80)) {
      pci_info(dev, "Re-allocating PLX PCI 9050 BAR %u to length 256 to avoid bit 7 bug\n", bar);
      // Alignment to 256 bytes guarantees that bit 7 of the new start is 0.
      mark_unset(r, 0xff);
    }
  }
}
DECLARE_PCI_FIXUP(header, 0x10b5, 0x9050, quirk_plx_pci9050);
DECLARE_PCI_FIXUP(header, 0x1402, 0x2000, quirk_plx_pci9050);
DECLARE_PCI_FIXUP(header, 0x1402, 0x2600, quirk_plx_pci9050);

static void quirk_extend_bar_to_page(struct pci_dev *dev) {
  for (int i = 0; i <= PCI_STD_RESOURCE_END; i++) {
    struct resource *r = &dev->resource[i];
    // I/O BARs are passed over, and so are memory BARs that already fill a 4 KiB page.
    if (!(r->flags & IORESOURCE_MEM) || pci_resource_len(dev, i) >= 4096) continue;
    // Same size request as mark_unset makes: 0 to 4095 is one page, waiting for an address.
    r->start = 0;
    r->end = 4095;
    r->flags |= IORESOURCE_UNSET;
    pci_info(dev, "expanded BAR %d to page size: %pR\n", i, r);
  }
}
DECLARE_PCI_FIXUP(header, 0x1014, 0x034a, quirk_extend_bar_to_page);

// Intel IOAT on Ivytown: the sizes of BARs 2 and 4 are in bytes 0xd0 and 0xd1.
static void quirk_intel_ntb(struct pci_dev *dev) {
  static const struct {
    // `bar` indexes dev->resource, and `reg` is the configuration offset of the byte holding that
    // BAR's size as a power of two.
    int bar, reg;
  } regs[] = {{2, 0xd0}, {4, 0xd1}};
  for (const auto &c : regs) {
    u8 val;
    // A failed read leaves this BAR as it was found and goes on to the next.
    if (pci_read_config_byte(dev, c.reg, &val)) continue;
    struct resource *r = &dev->resource[c.bar];
    // Bit 5 set means an empty BAR: an end one below the start gives length 0. Otherwise the low
    // five bits are the exponent, so 0x14 gives 1 << 20, or 1 MiB. The shift is done in
    // resource_size_t because an exponent of 31 would not fit an int.
    if (val & 0x20)
      r->end = r->start - 1;
    else
      r->end = r->start + ((resource_size_t)1 << (val & 0x1f)) - 1;
  }
}
DECLARE_PCI_FIXUP(header, 0x8086, 0x0e08, quirk_intel_ntb);
DECLARE_PCI_FIXUP(header, 0x8086, 0x0e0d, quirk_intel_ntb);

// The IXP4xx as a PCI target: resource 0 is system memory to be kept out
// of assignment; the other BARs are not usable.
static void quirk_ixp4xx_target(struct pci_dev *dev) {
  // Other functions with this id but a different class are left untouched.
  if ((dev->class_code >> 8) != 0xff00) return;
  struct resource *r = &dev->resource[0];
  // Claiming the range in the memory tree keeps later assignments from landing on it. An empty
  // resource, or one starting at 0, is not inserted.
  if (pci_resource_len(dev, 0) && r->start) insert_resource(&iomem_resource, r);
  // With the flags cleared these entries are no longer memory or I/O, so code that tests the type,
  // such as the proc mmap search, passes over them.
  for (int i = 1; i <= PCI_STD_RESOURCE_END; i++) {
    dev->resource[i].start = 0;
    dev->resource[i].end = 0;
    dev->resource[i].flags = 0;
  }
}
DECLARE_PCI_FIXUP(header, 0x8086, 0x0008, quirk_ixp4xx_target);

// ---- bridge kinds ---------------------------------------------------------------------------------

static void quirk_transparent_bridge(struct pci_dev *dev) { dev->subtractive_decode = true; }
// A subtractive bridge forwards accesses that no other agent on its primary bus claims, so traffic
// may reach the devices behind it without matching a window.
DECLARE_PCI_FIXUP(header, 0x8086, 0x124b, quirk_transparent_bridge);
DECLARE_PCI_FIXUP(header, 0x1179, 0x0605, quirk_transparent_bridge);

static void quirk_hotplug_bridge(struct pci_dev *dev) { dev->hotplug_bridge = true; }
DECLARE_PCI_FIXUP(header, 0x3388, 0x0020, quirk_hotplug_bridge);

static void quirk_p64h2_1k_io(struct pci_dev *dev) {
  u16 en1k;
  if (pci_read_config_word(dev, 0x40, &en1k)) return;
  // Bit 9 of the word at 0x40 shows whether the finer granularity is switched on. It is only read
  // here; if it is clear or unreadable, the flag is not set and the usual 4 KiB I/O window steps
  // apply.
  if (en1k & 0x200) {
    pci_info(dev, "Enable I/O Space to 1KB granularity\n");
    dev->io_window_1k_granular = true;
  }
}
DECLARE_PCI_FIXUP(header, 0x8086, 0x1460, quirk_p64h2_1k_io);

// ---- class codes ----------------------------------------------------------------------------------

static void quirk_eisa_bridge(struct pci_dev *dev) { dev->class_code = 0x060200; }
DECLARE_PCI_FIXUP(header, 0x8086, 0x0482, quirk_eisa_bridge);

// The table entry matches only when the upper 16 bits of the class are zero, so the OR amounts to
// setting them, and the programming interface survives: 0x000001 becomes 0x088001.
static void quirk_no_class_system_peripheral(struct pci_dev *dev) { dev->class_code |= 0x088000; }
DECLARE_PCI_FIXUP_CLASS(header, 0x1ac1, 0x089a, 0x0000, 8, quirk_no_class_system_peripheral);

static void quirk_ncr_class(struct pci_dev *dev) {
  // A function that does report a class keeps it. This also makes the old value in the message
  // below a known 0.
  if (dev->class_code) return;
  dev->class_code = 0x010000;
  pci_info(dev, "NCR 53c810 rev 1 PCI class overridden (%#08x -> %#08x)\n", 0u, 0x10000u);
}
DECLARE_PCI_FIXUP(header, 0x1000, 0x0001, quirk_ncr_class);

// Replaces the cached class code and logs both values, so the old one is saved before the
// assignment. Nothing is written to the device; a later read of its class register still gives
// what the hardware reports.
static void override_class(struct pci_dev *dev, u32 cls, const char *prefix, const char *suffix) {
  u32 old = dev->class_code;
  dev->class_code = cls;
  pci_info(dev, "%sPCI class overridden (%#08x -> %#08x)%s\n", prefix, old, cls, suffix);
}

static void quirk_ti_816x_class(struct pci_dev *dev) { override_class(dev, 0x040000, "", ""); }
// Matches this id only while the upper 16 bits of its class are zero, so a part that reports a
// proper class is not overridden.
DECLARE_PCI_FIXUP_CLASS(early, 0x104c, 0xb800, 0x0000, 8, quirk_ti_816x_class);

static void quirk_tw686x_class(struct pci_dev *dev) { override_class(dev, 0x048001, "TW686x ", ""); }
// As above, the four ids are corrected only when they come up without a class.
DECLARE_PCI_FIXUP_CLASS(early, 0x1797, 0x6864, 0x0000, 8, quirk_tw686x_class);
DECLARE_PCI_FIXUP_CLASS(early, 0x1797, 0x6865, 0x0000, 8, quirk_tw686x_class);
DECLARE_PCI_FIXUP_CLASS(early, 0x1797, 0x6868, 0x0000, 8, quirk_tw686x_class);
DECLARE_PCI_FIXUP_CLASS(early, 0x1797, 0x6869, 0x0000, 8, quirk_tw686x_class);

// Compared with the 0x0c0330 matched for the HAPS entries below, only the programming interface
// byte changes. That is enough to stop a driver that binds on the full xHCI class from matching.
static void quirk_to_dwc3(struct pci_dev *dev) {
  override_class(dev, 0x0c03fe, "", " so dwc3 driver can claim this instead of xhci");
}
static void quirk_synopsys_haps(struct pci_dev *dev) {
  // The table entry covers the whole vendor, so the three device ids 0xabcd to 0xabcf are picked
  // out here.
  if (dev->device >= 0xabcd && dev->device <= 0xabcf) quirk_to_dwc3(dev);
}
// A shift of 0 compares all 24 class bits, so a controller with another programming interface is
// not touched.
DECLARE_PCI_FIXUP_CLASS(header, 0x16c3, PCI_ANY_FIXUP_ID, 0x0c0330, 0, quirk_synopsys_haps);
DECLARE_PCI_FIXUP(header, 0x1022, 0x7912, quirk_to_dwc3);

// Netmos cards with parallel ports go to the combined serial/parallel driver.
static void quirk_netmos(struct pci_dev *dev) {
  // This one board is exempt although its device id is in the list below; it keeps its serial
  // class.
  if (dev->device == 0x9835 && dev->subsystem_vendor == 0x1014 && dev->subsystem_device == 0x0299) return;
  switch (dev->device) {
  case 0x9735: case 0x9745: case 0x9835: case 0x9845: case 0x9855: break;
  default: return;
  }
  // The subsystem id encodes the port counts in its two low digits: 0x0012 means one parallel and
  // two serial ports.
  unsigned int num_parallel = (dev->subsystem_device & 0xf0) >> 4;
  unsigned int num_serial = dev->subsystem_device & 0xf;
  // A card with serial ports alone stays with the plain serial driver.
  if (!num_parallel) return;
  pci_info(dev, "Netmos %04x (%u parallel, %u serial); changing class SERIAL to OTHER (use parport_serial)\n",
           dev->device, num_parallel, num_serial);
  // Replaces base class and subclass and keeps the programming interface: 0x070002 becomes
  // 0x078002.
  dev->class_code = (0x0780u << 8) | (dev->class_code & 0xff);
}
DECLARE_PCI_FIXUP_CLASS(header, 0x9710, PCI_ANY_FIXUP_ID, 0x0700, 8, quirk_netmos);

// Clears bits 0 and 2 of the programming interface, which select native mode for the primary and
// secondary IDE channel. The cached class and the register are both changed so that they agree:
// 0x8f becomes 0x8a in each. The cached copy changes even when the register cannot be read.
static void ide_to_legacy(struct pci_dev *dev) {
  dev->class_code &= ~0x5u;
  u8 prog;
  if (pci_read_config_byte(dev, PCI_CLASS_PROG, &prog) == 0) pci_write_config_byte(dev, PCI_CLASS_PROG, prog & ~0x5);
}

static void quirk_svwks_csb5ide(struct pci_dev *dev) {
  // One channel in native mode is enough to send both to legacy mode.
  if (dev->class_code & 0x5) ide_to_legacy(dev);
}
DECLARE_PCI_FIXUP(early, 0x1166, 0x0212, quirk_svwks_csb5ide);

static void quirk_ide_samemode(struct pci_dev *dev) {
  u32 mode = dev->class_code & 0x5;
  // Values 1 and 4 mean that one channel is native and the other legacy. Both legacy (0) and both
  // native (5) are consistent and are left alone.
  if (mode == 1 || mode == 4) {
    pci_info(dev, "IDE mode mismatch; forcing legacy mode\n");
    ide_to_legacy(dev);
  }
}
DECLARE_PCI_FIXUP(early, 0x8086, 0x248a, quirk_ide_samemode);

// ATI/AMD SATA in IDE mode: switched to AHCI.
static void quirk_amd_ide_mode(struct pci_dev *pdev) {
  u8 sub;
  // The byte at PCI_CLASS_DEVICE is the subclass, and 0x01 is IDE. A controller already in another
  // mode is left as it is, so running this again after a successful switch writes nothing.
  if (pci_read_config_byte(pdev, PCI_CLASS_DEVICE, &sub) || sub != 0x01) return;
  u8 unlock;
  if (pci_read_config_byte(pdev, 0x40, &unlock)) return;
  // Bit 0 of register 0x40 is raised just for the two class writes that follow. The value read
  // before is put back afterwards, so the class bytes must be written between these two steps.
  pci_write_config_byte(pdev, 0x40, unlock | 1);
  pci_write_config_byte(pdev, PCI_CLASS_PROG, 0x01);
  pci_write_config_byte(pdev, PCI_CLASS_DEVICE, 0x06);
  pci_write_config_byte(pdev, 0x40, unlock);
  // Brings the cached class in line with the bytes just written: subclass 0x06, programming
  // interface 0x01.
  pdev->class_code = 0x010601;
  pci_info(pdev, "set SATA to AHCI mode\n");
}
DECLARE_PCI_FIXUP(header, 0x1002, 0x4380, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP(header, 0x1002, 0x4390, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP(header, 0x1022, 0x7800, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP(header, 0x1022, 0x7900, quirk_amd_ide_mode);
// Repeated early in resume, because the controller may come back from sleep in IDE mode. If it
// kept the setting, the subclass test ends the call at once.
DECLARE_PCI_FIXUP(resume_early, 0x1002, 0x4380, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP(resume_early, 0x1002, 0x4390, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP(resume_early, 0x1022, 0x7800, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP(resume_early, 0x1022, 0x7900, quirk_amd_ide_mode);

// ---- PCI Express -----------------------------------------------------------------------------------

static void quirk_no_ata_d3(struct pci_dev *pdev) { pdev->dev_flags |= PCI_DEV_FLAGS_NO_D3; }
// These entries cover a whole vendor but only its IDE class, with any programming interface.
DECLARE_PCI_FIXUP_CLASS(early, 0x1166, PCI_ANY_FIXUP_ID, 0x0101, 8, quirk_no_ata_d3);
DECLARE_PCI_FIXUP_CLASS(early, 0x1002, PCI_ANY_FIXUP_ID, 0x0101, 8, quirk_no_ata_d3);
DECLARE_PCI_FIXUP_CLASS(early, 0x10b9, PCI_ANY_FIXUP_ID, 0x0101, 8, quirk_no_ata_d3);
DECLARE_PCI_FIXUP_CLASS(early, 0x1106, PCI_ANY_FIXUP_ID, 0x0101, 8, quirk_no_ata_d3);

// The Intel 5100 MCH hides its PCI Express capability at 0x50, behind MSI.
static void quirk_intel_mc_errata_hidden_pcie(struct pci_dev *pdev) {
  // Nothing to do if the capability is already recorded or can be reached through the normal list.
  if (pdev->pcie_cap_offset || pci_find_capability(pdev, PCI_CAP_ID_EXP)) return;
  u8 msi = pci_find_capability(pdev, PCI_CAP_ID_MSI);
  if (!msi) return;
  u8 next;
  // The byte after a capability's id is the pointer to the next one. A nonzero pointer means that
  // MSI is not the end of the list, so the layout is not the expected one.
  if (pci_read_config_byte(pdev, msi + 1, &next) || next) return;
  u16 word;
  // Read as one word, the low byte 0x10 is the PCI Express capability id and the high byte 0 a
  // next pointer that ends the list. Anything else at 0x50 is not taken for the capability.
  if (pci_read_config_word(pdev, 0x50, &word) || word != 0x0010) return;
  pdev->pcie_cap_offset = 0x50;
  u16 reg;
  // The capability's own flags register sits 2 bytes in, and Device Capabilities 4 bytes in. The
  // low three bits of the latter encode the largest payload as 128 << n, so 1 stands for 256
  // bytes.
  if (pci_read_config_word(pdev, 0x52, &reg) == 0) pdev->pcie_caps_reg = reg;
  if (pci_read_config_word(pdev, 0x54, &reg) == 0) pdev->mps_supported = reg & 7;
  u32 ext;
  // The size is raised before the probe because offset 0x100 lies beyond the conventional 256
  // bytes. A failed read or all ones means that no extended space answers, and the size falls back
  // to 256.
  pdev->config_space_size = 4096;
  if (pci_read_config_dword(pdev, 0x100, &ext) || ext == 0xffffffffu) pdev->config_space_size = 256;
  // Its save buffer: Device, Link, Slot and Root Control, then the three
  // Control 2 registers, as they stand now.
  if (pci_find_saved_cap(pdev, PCI_CAP_ID_EXP, false) || pci_add_cap_save_buffer(pdev, PCI_CAP_ID_EXP, false, 14))
    return;
  // Seven 16-bit registers make up the 14 bytes requested above; changing this list means changing
  // that size as well.
  static const int regs[7] = {PCI_EXP_DEVCTL,  PCI_EXP_LNKCTL,  PCI_EXP_SLTCTL, PCI_EXP_RTCTL,
                              PCI_EXP_DEVCTL2, PCI_EXP_LNKCTL2, PCI_EXP_SLTCTL2};
  u16 *saved = (u16 *)pci_find_saved_cap(pdev, PCI_CAP_ID_EXP, false)->data;
  // The PCI_EXP_ values are offsets within the capability, hence the base of 0x50. Slot i of the
  // buffer belongs to regs[i], so the order of the list is the layout of the saved data.
  for (int i = 0; i < 7; i++) pci_read_config_word(pdev, 0x50 + regs[i], &saved[i]);
}
DECLARE_PCI_FIXUP(early, 0x8086, 0x0443, quirk_intel_mc_errata_hidden_pcie);

// The field holds the exponent in 128 << n, so 1 limits the function to 256-byte payloads.
static void fixup_mpss_256(struct pci_dev *dev) { dev->mps_supported = 1; }
DECLARE_PCI_FIXUP(early, 0x1924, 0x0703, fixup_mpss_256);
DECLARE_PCI_FIXUP(early, 0x1924, 0x0710, fixup_mpss_256);
DECLARE_PCI_FIXUP(early, 0x1924, 0x6703, fixup_mpss_256);
DECLARE_PCI_FIXUP(early, 0x1b21, 0x0612, fixup_mpss_256);

// Returning 0 tells pci_walk_bus to continue, so the whole hierarchy is visited.
static int rerun_ext_tags(struct pci_dev *dev, void *) {
  pci_configure_extended_tags(dev);
  return 0;
}

static void quirk_no_ext_tags(struct pci_dev *pdev) {
  struct pci_host_bridge *bridge = pci_find_host_bridge(pdev->bus);
  if (!bridge) return;
  // Set before the walk, so that functions configured earlier are evaluated again with the ban in
  // place. The ban belongs to the host bridge: one such device turns the feature off for
  // everything below it, not just for itself.
  bridge->forbid_ext_tags = true;
  pci_info(pdev, "disabling Extended Tags (this device can't handle them)\n");
  pci_walk_bus(bridge->bus, rerun_ext_tags, nullptr);
}
DECLARE_PCI_FIXUP(early, 0x1166, 0x0132, quirk_no_ext_tags);
DECLARE_PCI_FIXUP(early, 0x1166, 0x0140, quirk_no_ext_tags);
DECLARE_PCI_FIXUP(early, 0x1166, 0x0141, quirk_no_ext_tags);
DECLARE_PCI_FIXUP(early, 0x1166, 0x0142, quirk_no_ext_tags);
DECLARE_PCI_FIXUP(early, 0x1166, 0x0144, quirk_no_ext_tags);
DECLARE_PCI_FIXUP(early, 0x1166, 0x0420, quirk_no_ext_tags);
DECLARE_PCI_FIXUP(early, 0x1166, 0x0422, quirk_no_ext_tags);

// Marks the function in dev_flags; no register is written here.
static void quirk_relaxedordering_disable(struct pci_dev *dev) {
  dev->dev_flags |= PCI_DEV_FLAGS_NO_RELAXED_ORDERING;
  pci_info(dev, "Disable Relaxed Ordering Attributes to avoid PCIe Completion erratum\n");
}
#define NO_RELAXED_ORDERING(vendor, id) \
  DECLARE_PCI_FIXUP_CLASS(early, vendor, id, 0x0000, 8, quirk_relaxedordering_disable)
NO_RELAXED_ORDERING(0x8086, 0x6f01); NO_RELAXED_ORDERING(0x8086, 0x6f02); NO_RELAXED_ORDERING(0x8086, 0x6f03);
NO_RELAXED_ORDERING(0x8086, 0x6f04); NO_RELAXED_ORDERING(0x8086, 0x6f05); NO_RELAXED_ORDERING(0x8086, 0x6f06);
NO_RELAXED_ORDERING(0x8086, 0x6f07); NO_RELAXED_ORDERING(0x8086, 0x6f08); NO_RELAXED_ORDERING(0x8086, 0x6f09);
NO_RELAXED_ORDERING(0x8086, 0x6f0a); NO_RELAXED_ORDERING(0x8086, 0x6f0b); NO_RELAXED_ORDERING(0x8086, 0x6f0c);
NO_RELAXED_ORDERING(0x8086, 0x6f0d); NO_RELAXED_ORDERING(0x8086, 0x6f0e); NO_RELAXED_ORDERING(0x8086, 0x2f01);
NO_RELAXED_ORDERING(0x8086, 0x2f02); NO_RELAXED_ORDERING(0x8086, 0x2f03); NO_RELAXED_ORDERING(0x8086, 0x2f04);
NO_RELAXED_ORDERING(0x8086, 0x2f05); NO_RELAXED_ORDERING(0x8086, 0x2f06); NO_RELAXED_ORDERING(0x8086, 0x2f07);
NO_RELAXED_ORDERING(0x8086, 0x2f08); NO_RELAXED_ORDERING(0x8086, 0x2f09); NO_RELAXED_ORDERING(0x8086, 0x2f0a);
NO_RELAXED_ORDERING(0x8086, 0x2f0b); NO_RELAXED_ORDERING(0x8086, 0x2f0c); NO_RELAXED_ORDERING(0x8086, 0x2f0d);
NO_RELAXED_ORDERING(0x8086, 0x2f0e);
NO_RELAXED_ORDERING(0x1022, 0x1a00); NO_RELAXED_ORDERING(0x1022, 0x1a01); NO_RELAXED_ORDERING(0x1022, 0x1a02);
#undef NO_RELAXED_ORDERING

// Chelsio T5 0x54xx: the root port above must not use No Snoop or
// Relaxed Ordering with its completions.
static void quirk_chelsio_t5_disable_root_port_attributes(struct pci_dev *pdev) {
  // The table entry matches the whole vendor, and the mask keeps ids 0x5400 to 0x54ff.
  if ((pdev->device & 0xff00) != 0x5400) return;
  // Virtual functions answer through their physical function's bridges.
  struct pci_dev *dev = pcie_find_root_port(pdev);
  // Without a root port above, there is no register to change, so the possible errors are just
  // reported against the adapter.
  if (!dev) {
    pci_warn(pdev, "PCIe Completion erratum may cause device errors\n");
    return;
  }
  pci_info(dev, "Disabling No Snoop/Relaxed Ordering Attributes to avoid PCIe Completion erratum in %s\n",
           pci_name(pdev));
  // Clears both enable bits in the root port's Device Control register and sets none. The
  // adapter's own register is not changed, which is why the message is logged for the port and
  // names the adapter.
  pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_RELAX_EN | PCI_EXP_DEVCTL_NOSNOOP_EN, 0);
}
DECLARE_PCI_FIXUP(header, 0x1425, PCI_ANY_FIXUP_ID, quirk_chelsio_t5_disable_root_port_attributes);

static void quirk_brcm_5719_limit_mrrs(struct pci_dev *dev) {
  u32 rev;
  if (pci_read_config_dword(dev, 0xf4, &rev)) return;
  // Applies to one exact chip revision and only ever lowers the read request size. A setting of
  // 4096 becomes 2048, while smaller ones stay as they are.
  if (rev == 0x05719000 && pcie_get_readrq(dev) > 2048) pcie_set_readrq(dev, 2048);
}
DECLARE_PCI_FIXUP(enable, 0x14e4, 0x1657, quirk_brcm_5719_limit_mrrs);

// Only records the need for the workaround; the link itself is not retrained here.
static void quirk_enable_clear_retrain_link(struct pci_dev *dev) {
  dev->retrain_link_clear_quirk = true;
  pci_info(dev, "Enable PCIe Retrain Link quirk\n");
}
DECLARE_PCI_FIXUP(header, 0x12d8, 0xe110, quirk_enable_clear_retrain_link);
DECLARE_PCI_FIXUP(header, 0x12d8, 0xe111, quirk_enable_clear_retrain_link);
DECLARE_PCI_FIXUP(header, 0x12d8, 0xe130, quirk_enable_clear_retrain_link);

// ---- power management -------------------------------------------------------------------------------

// Intel 5000-series ports: 120 ms after D3hot for everyone, no D1 or D2.
static void quirk_intel_pcie_pm(struct pci_dev *dev) {
  // This is a system-wide variable, unlike the field set next, so one matching port slows D3hot
  // exits for other devices as well. Further matches store the same value again.
  pci_d3hot_min_delay_ms = 120;
  dev->d1d2_forbidden = true;
}
#define INTEL_PCIE_PM(id) DECLARE_PCI_FIXUP(final, 0x8086, id, quirk_intel_pcie_pm)
INTEL_PCIE_PM(0x25e2); INTEL_PCIE_PM(0x25e3); INTEL_PCIE_PM(0x25e4); INTEL_PCIE_PM(0x25e5); INTEL_PCIE_PM(0x25e6); INTEL_PCIE_PM(0x25e7);
INTEL_PCIE_PM(0x25f7); INTEL_PCIE_PM(0x25f8); INTEL_PCIE_PM(0x25f9); INTEL_PCIE_PM(0x25fa); INTEL_PCIE_PM(0x2601); INTEL_PCIE_PM(0x2602);
INTEL_PCIE_PM(0x2603); INTEL_PCIE_PM(0x2604); INTEL_PCIE_PM(0x2605); INTEL_PCIE_PM(0x2606); INTEL_PCIE_PM(0x2607); INTEL_PCIE_PM(0x2608);
INTEL_PCIE_PM(0x2609); INTEL_PCIE_PM(0x260a); INTEL_PCIE_PM(0x260b);
#undef INTEL_PCIE_PM

// Drops this function's own wait and leaves the system-wide pci_d3hot_min_delay_ms alone.
static void quirk_remove_d3hot_delay(struct pci_dev *dev) { dev->d3hot_wait_ms = 0; }
#define NO_D3HOT_DELAY(id) DECLARE_PCI_FIXUP(final, 0x8086, id, quirk_remove_d3hot_delay)
NO_D3HOT_DELAY(0x0412); NO_D3HOT_DELAY(0x0c00); NO_D3HOT_DELAY(0x0c0c); NO_D3HOT_DELAY(0x2280);
NO_D3HOT_DELAY(0x2298); NO_D3HOT_DELAY(0x229c); NO_D3HOT_DELAY(0x22b0); NO_D3HOT_DELAY(0x22b5);
NO_D3HOT_DELAY(0x22b7); NO_D3HOT_DELAY(0x22b8); NO_D3HOT_DELAY(0x22d8); NO_D3HOT_DELAY(0x22dc);
NO_D3HOT_DELAY(0x8c02); NO_D3HOT_DELAY(0x8c18); NO_D3HOT_DELAY(0x8c1c); NO_D3HOT_DELAY(0x8c20);
NO_D3HOT_DELAY(0x8c22); NO_D3HOT_DELAY(0x8c26); NO_D3HOT_DELAY(0x8c2d); NO_D3HOT_DELAY(0x8c31);
NO_D3HOT_DELAY(0x8c3a); NO_D3HOT_DELAY(0x8c3d); NO_D3HOT_DELAY(0x8c4e);
#undef NO_D3HOT_DELAY

// Raises the wait but never shortens it: 10 becomes 20 when 20 is asked for, while a function
// already at 120 keeps that and nothing is logged.
static void extend_d3hot_delay(struct pci_dev *pdev, unsigned int delay) {
  if (pdev->d3hot_wait_ms >= delay) return;
  pdev->d3hot_wait_ms = delay;
  pci_info(pdev, "extending delay after power-on from D3hot to %d msec\n", (int)delay);
}
static void quirk_radeon_pm(struct pci_dev *dev) {
  // The delay is needed on one particular board, so the subsystem ids are checked as well as the
  // device id.
  if (dev->subsystem_vendor == 0x106b && dev->subsystem_device == 0x00e2) extend_d3hot_delay(dev, 20);
}
DECLARE_PCI_FIXUP(final, 0x1002, 0x6741, quirk_radeon_pm);
static void quirk_ryzen_xhci_d3hot(struct pci_dev *dev) { extend_d3hot_delay(dev, 20); }
DECLARE_PCI_FIXUP(final, 0x1022, 0x15e0, quirk_ryzen_xhci_d3hot);
DECLARE_PCI_FIXUP(final, 0x1022, 0x15e1, quirk_ryzen_xhci_d3hot);
DECLARE_PCI_FIXUP(final, 0x1022, 0x1639, quirk_ryzen_xhci_d3hot);

static void pci_fixup_no_d0_pme(struct pci_dev *dev) {
  pci_info(dev, "PME# does not work under D0, disabling it\n");
  // Bit 0 stands for D0; wake-up signalling from the deeper states stays as reported.
  dev->pme_states &= ~1u;
}
DECLARE_PCI_FIXUP(final, 0x1b21, 0x2142, pci_fixup_no_d0_pme);

static void pci_fixup_no_msi_no_pme(struct pci_dev *dev) {
  pci_info(dev, "MSI is not implemented on this device, disabling it\n");
  dev->msi_forbidden = true;
  pci_info(dev, "PME# is unreliable, disabling it\n");
  // Clearing the whole mask leaves no power state from which PME# may be used.
  dev->pme_states = 0;
}
DECLARE_PCI_FIXUP(final, 0x12d8, 0x400e, pci_fixup_no_msi_no_pme);
DECLARE_PCI_FIXUP(final, 0x12d8, 0x400f, pci_fixup_no_msi_no_pme);

// JMicron multi-function controllers power their functions up in order.
static void quirk_jmicron_no_async_suspend(struct pci_dev *dev) {
  // A single-function device has no sibling to wait for, so it may still suspend in parallel with
  // others.
  if (!dev->is_multifunction) return;
  dev->dev.power.async_suspend = false;
  pci_info(dev, "async suspend disabled to avoid multi-function power-on ordering issue\n");
}
// The two class entries catch IDE with any programming interface and exactly AHCI 1.0; the two
// device ids after them match whatever class is reported.
DECLARE_PCI_FIXUP_CLASS(final, 0x197b, PCI_ANY_FIXUP_ID, 0x0101, 8, quirk_jmicron_no_async_suspend);
DECLARE_PCI_FIXUP_CLASS(final, 0x197b, PCI_ANY_FIXUP_ID, 0x010601, 0, quirk_jmicron_no_async_suspend);
DECLARE_PCI_FIXUP(final, 0x197b, 0x2362, quirk_jmicron_no_async_suspend);
DECLARE_PCI_FIXUP(final, 0x197b, 0x236f, quirk_jmicron_no_async_suspend);

// ---- resets ---------------------------------------------------------------------------------------

static void quirk_no_bus_reset(struct pci_dev *dev) { dev->dev_flags |= PCI_DEV_FLAGS_NO_BUS_RESET; }
DECLARE_PCI_FIXUP(header, 0x168c, 0x0030, quirk_no_bus_reset);
DECLARE_PCI_FIXUP(header, 0x168c, 0x0032, quirk_no_bus_reset);
DECLARE_PCI_FIXUP(header, 0x168c, 0x0033, quirk_no_bus_reset);
DECLARE_PCI_FIXUP(header, 0x168c, 0x0034, quirk_no_bus_reset);
DECLARE_PCI_FIXUP(header, 0x168c, 0x003c, quirk_no_bus_reset);
DECLARE_PCI_FIXUP(header, 0x168c, 0x003e, quirk_no_bus_reset);
DECLARE_PCI_FIXUP(header, 0x177d, 0xa100, quirk_no_bus_reset);
DECLARE_PCI_FIXUP(header, 0x104c, 0xb005, quirk_no_bus_reset);

static void quirk_nvidia_no_bus_reset(struct pci_dev *dev) {
  // The mask drops the low six bits, so device ids 0x2340 to 0x237f are affected and the vendor's
  // other parts can still be reset through their bus.
  if ((dev->device & 0xffc0) == 0x2340) quirk_no_bus_reset(dev);
}
DECLARE_PCI_FIXUP(header, 0x10de, PCI_ANY_FIXUP_ID, quirk_nvidia_no_bus_reset);

static void quirk_no_pm_reset(struct pci_dev *dev) {
  // A function directly on a root bus is exempt and may still be reset through its power states.
  if (!pci_is_root_bus(dev->bus)) dev->dev_flags |= PCI_DEV_FLAGS_NO_PM_RESET;
}
DECLARE_PCI_FIXUP_CLASS(header, 0x1002, PCI_ANY_FIXUP_ID, 0x0300, 8, quirk_no_pm_reset);

// Rules out function level reset alone; the flags for bus and power management resets are
// separate.
static void quirk_no_flr(struct pci_dev *dev) { dev->dev_flags |= PCI_DEV_FLAGS_NO_FLR_RESET; }
DECLARE_PCI_FIXUP(early, 0x1022, 0x1487, quirk_no_flr);
DECLARE_PCI_FIXUP(early, 0x1022, 0x148c, quirk_no_flr);
DECLARE_PCI_FIXUP(early, 0x1022, 0x149c, quirk_no_flr);
DECLARE_PCI_FIXUP(early, 0x8086, 0x1502, quirk_no_flr);
DECLARE_PCI_FIXUP(early, 0x8086, 0x1503, quirk_no_flr);

// ---- requester ids behind bridges -------------------------------------------------------------------

// Conventional PCI bridges below PCI Express that forward DMA under their
// secondary bus's id.
static void quirk_use_pcie_bridge_dma_alias(struct pci_dev *pdev) {
  // A root bus has no bridge above it to check, and a bridge with its own PCI Express capability
  // is recognised without help.
  if (pci_is_root_bus(pdev->bus) || pdev->header_type != PCI_HEADER_TYPE_BRIDGE || pci_is_pcie(pdev)) return;
  struct pci_dev *up = pdev->bus->bridge_dev;
  // A bridge right below a PCI Express port must convert to conventional PCI even though it shows
  // no such capability. If the device above is itself a PCI Express to PCI bridge, this one is an
  // ordinary PCI bridge on a conventional bus and needs no alias.
  if (!up || !pci_is_pcie(up) || pci_pcie_type(up) == PCI_EXP_TYPE_PCI_BRIDGE) return;
  pdev->dev_flags |= PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS;
}
DECLARE_PCI_FIXUP(header, 0x1b21, 0x1080, quirk_use_pcie_bridge_dma_alias);
DECLARE_PCI_FIXUP(header, 0x10e3, 0x8113, quirk_use_pcie_bridge_dma_alias);
DECLARE_PCI_FIXUP(header, 0x1283, 0x8892, quirk_use_pcie_bridge_dma_alias);
DECLARE_PCI_FIXUP(header, 0x1283, 0x8893, quirk_use_pcie_bridge_dma_alias);
DECLARE_PCI_FIXUP(header, 0x8086, 0x244e, quirk_use_pcie_bridge_dma_alias);

static void quirk_bridge_cavm_thrx2_pcie_root(struct pci_dev *pdev) {
  pdev->dev_flags |= PCI_DEV_FLAGS_BRIDGE_XLATE_ROOT;
}
DECLARE_PCI_FIXUP(header, 0x14e4, 0x9000, quirk_bridge_cavm_thrx2_pcie_root);
DECLARE_PCI_FIXUP(header, 0x14e4, 0x9084, quirk_bridge_cavm_thrx2_pcie_root);

// ---- ATS, PCI-X, fast back-to-back, link states, parity -------------------------------------------

static void quirk_amd_harvest_no_ats(struct pci_dev *pdev) {
  // For these ids only some revisions are affected: 0x7312 and 0x7341 at revision 0x00, and 0x7340
  // at 0xc5. The other two ids in the table lose ATS at any revision.
  if ((pdev->device == 0x7312 || pdev->device == 0x7341) && pdev->revision != 0x00) return;
  if (pdev->device == 0x7340 && pdev->revision != 0xc5) return;
  pci_info(pdev, "disabling ATS\n");
  // An offset of 0 makes the function look as if it had no ATS capability.
  pdev->ats_cap_offset = 0;
}
DECLARE_PCI_FIXUP(final, 0x1002, 0x98e4, quirk_amd_harvest_no_ats);
DECLARE_PCI_FIXUP(final, 0x1002, 0x6900, quirk_amd_harvest_no_ats);
DECLARE_PCI_FIXUP(final, 0x1002, 0x7312, quirk_amd_harvest_no_ats);
DECLARE_PCI_FIXUP(final, 0x1002, 0x7340, quirk_amd_harvest_no_ats);
DECLARE_PCI_FIXUP(final, 0x1002, 0x7341, quirk_amd_harvest_no_ats);

static void quirk_amd_8131_mmrbc(struct pci_dev *dev) {
  // The restriction is stored on the secondary bus, so a bridge without one is skipped, as are
  // revisions above 0x12.
  if (dev->subordinate && dev->revision <= 0x12) {
    pci_info(dev, "AMD8131 rev %x detected; disabling PCI-X MMRBC\n", dev->revision);
    dev->subordinate->restriction_flags |= PCI_BUS_FLAGS_NO_MMRBC;
  }
}
DECLARE_PCI_FIXUP(final, 0x1022, 0x7450, quirk_amd_8131_mmrbc);

static void quirk_tc86c001_fbb(struct pci_dev *dev) {
  if (!dev->subordinate) return;
  pci_warn(dev, "TI XIO2000a quirk detected; secondary bus fast back-to-back transfers disabled\n");
  struct pci_dev *pdev;
  // Visits the functions directly on the secondary bus that are already in its list; buses further
  // down are not entered.
  list_for_each_entry(pdev, &dev->subordinate->device_list, bus_node) {
    u16 command;
    if (pci_read_config_word(pdev, PCI_COMMAND, &command)) continue;
    // Bit 9 of the command register enables fast back-to-back transfers. The write is skipped when
    // the bit is already clear.
    if (command & 0x0200) pci_write_config_word(pdev, PCI_COMMAND, command & ~0x0200);
  }
}
DECLARE_PCI_FIXUP(final, 0x104c, 0x8231, quirk_tc86c001_fbb);

static void quirk_disable_aspm_l0s(struct pci_dev *dev) { pci_info(dev, "Disabling L0s\n"); }
#define NO_L0S(id) DECLARE_PCI_FIXUP(final, 0x8086, id, quirk_disable_aspm_l0s)
NO_L0S(0x10a7); NO_L0S(0x10a9); NO_L0S(0x10b6); NO_L0S(0x10c6); NO_L0S(0x10c7); NO_L0S(0x10c8); NO_L0S(0x10d6);
NO_L0S(0x10db); NO_L0S(0x10dd); NO_L0S(0x10e1); NO_L0S(0x10ec); NO_L0S(0x10f1); NO_L0S(0x10f4); NO_L0S(0x1508);
#undef NO_L0S

static void quirk_disable_aspm_l0s_l1(struct pci_dev *dev) { pci_info(dev, "Disabling ASPM L0s/L1\n"); }
DECLARE_PCI_FIXUP(final, 0x1b21, 0x1080, quirk_disable_aspm_l0s_l1);

static void quirk_mellanox_tavor(struct pci_dev *dev) { dev->broken_parity_status = true; }
DECLARE_PCI_FIXUP(final, 0x15b3, 0x5a44, quirk_mellanox_tavor);
DECLARE_PCI_FIXUP(final, 0x15b3, 0x5a46, quirk_mellanox_tavor);

// Intel 5000-series ports and read completion coalescing with 256-byte payloads.
static void quirk_disable_intel_rcc(struct pci_dev *dev) {
  // In the default tuning mode, or one ordered below it, the register is left alone.
  if (pcie_tuning_mode <= PCIE_BUS_DEFAULT) return;
  // Shared by all matching ports, so the notice appears once although each port is changed
  // separately.
  static bool logged;
  u16 rcc;
  if (pci_read_config_word(dev, 0x48, &rcc)) {
    pci_err(dev, "Error attempting to read the read completion coalescing register\n");
    return;
  }
  // With bit 10 already clear there is nothing to write, and this port does not trigger the notice
  // either.
  if (!(rcc & (1 << 10))) return;
  // Clears bit 10 alone; a register value of 0x0c00 is written back as 0x0800.
  rcc &= ~(1 << 10);
  if (pci_write_config_word(dev, 0x48, rcc)) {
    pci_err(dev, "Error attempting to write the read completion coalescing register\n");
    return;
  }
  if (!logged) {
    logged = true;
    printk(KERN_INFO "Read completion coalescing disabled due to hardware erratum relating to 256B MPS\n");
  }
}
#define INTEL_RCC(id) DECLARE_PCI_FIXUP(header, 0x8086, id, quirk_disable_intel_rcc)
INTEL_RCC(0x25c0); INTEL_RCC(0x25d0); INTEL_RCC(0x25d4); INTEL_RCC(0x25d8); INTEL_RCC(0x25e2); INTEL_RCC(0x25e3);
INTEL_RCC(0x25e4); INTEL_RCC(0x25e5); INTEL_RCC(0x25e6); INTEL_RCC(0x25e7); INTEL_RCC(0x25f7); INTEL_RCC(0x25f8);
INTEL_RCC(0x25f9); INTEL_RCC(0x25fa); INTEL_RCC(0x65c0); INTEL_RCC(0x65e2); INTEL_RCC(0x65e3); INTEL_RCC(0x65e4);
INTEL_RCC(0x65e5); INTEL_RCC(0x65e6); INTEL_RCC(0x65e7); INTEL_RCC(0x65f7); INTEL_RCC(0x65f8); INTEL_RCC(0x65f9);
INTEL_RCC(0x65fa);
#undef INTEL_RCC

// Intel 8086:1547 keeps its entry at the suspend_late stage, where it has
// nothing to change on this system.
static void quirk_intel_1547_suspend_late(struct pci_dev *) {}
DECLARE_PCI_FIXUP(suspend_late, 0x8086, 0x1547, quirk_intel_1547_suspend_late);
