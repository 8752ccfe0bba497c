// Device-specific resets and ACS redirect control (the two dispatch tables
// the core consults), DMA aliases with their walk, GPU companion power
// links, a GPU firmware left running, and the vendor-id read behind the
// 111d:80b5 switch.
#include "nolvo/kernel.h"
#include "nolvo/bitmap.h"
#include "nolvo/delay.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/iomap.h"
#include "nolvo/jiffies.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/timer.h"
#include "pci_internal.h"

namespace {
constexpr u32 devcap_flr = 0x10000000u;  // Function Level Reset capability

bool flr_supported(struct pci_dev *dev) {
  // The flag overrides whatever the device reports, so it is tested before the capability. A
  // failed capability read also counts as no support.
  if (dev->dev_flags & PCI_DEV_FLAGS_NO_FLR_RESET) return false;
  u32 cap;
  if (!pci_is_pcie(dev) || pcie_capability_read_dword(dev, PCI_EXP_DEVCAP, &cap)) return false;
  return (cap & devcap_flr) != 0;
}
} // namespace

// ---- device-specific resets -------------------------------------------------------------------------

static int reset_intel_82599_sfp_virtfn(struct pci_dev *dev, bool probe) {
  // The reset is issued without asking flr_supported, so it does not depend on what the function
  // advertises. A probe only answers 0.
  if (!probe) pcie_flr(dev);
  return 0;
}

static int reset_ivb_igd(struct pci_dev *dev, bool probe) {
  if (probe) return 0;
  // A length of 0 maps the whole BAR, which the register offsets up to 0xd0100 need.
  void *mmio = pci_iomap(dev, 0, 0);
  if (!mmio) return -ENOMEM;
  char *base = (char *)mmio;
  iowrite32(0x00000002, base + 0x45010);
  iowrite32(0x00000005, base + 0xc2004);
  // Only bit 0 is cleared; the read-modify-write keeps the other control bits as they were.
  iowrite32(ioread32(base + 0xc7204) & ~0x1u, base + 0xc7204);
  unsigned long timeout = jiffies + 1000;
  // The status bits under 0xb0000000 must drop before the final write. The wait is bounded at 1000
  // jiffies; on timeout it warns, and the final write and the unmap still follow.
  while (ioread32(base + 0xc7200) & 0xb0000000u) {
    if (time_after(jiffies, timeout)) {
      pci_warn(dev, "timeout during reset\n");
      break;
    }
    msleep(10);
  }
  iowrite32(0x00000002, base + 0xd0100);
  pci_iounmap(dev, mmio);
  return 0;
}

static int nvme_disable_and_flr(struct pci_dev *dev, bool probe) {
  // These tests run for probes too, so a probe succeeds only for an NVMe class device with FLR and
  // an assigned BAR 0.
  if (dev->class_code != 0x010802 || !flr_supported(dev) || !pci_resource_start(dev, 0)) return -ENOTTY;
  if (probe) return 0;
  // Up to and including the status register at 0x1c.
  void *mmio = pci_iomap(dev, 0, 0x20);
  if (!mmio) return -ENOTTY;
  char *bar = (char *)mmio;
  u16 cmd;
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  // Memory decoding must be on before the first register access, or the reads below would not
  // reach the controller.
  pci_write_config_word(dev, PCI_COMMAND, cmd | PCI_COMMAND_MEMORY);
  u32 cfg = ioread32(bar + 0x14);
  // Bit 0 of the configuration register is the controller enable. A controller that is already
  // disabled goes straight to the FLR.
  if (cfg & 1) {
    // Clears the enable bit together with bits 14 and 15, the shutdown notification, so that this
    // is a plain disable and not a shutdown request.
    cfg &= ~(u32)((1u << 0) | (1u << 14) | (1u << 15));
    iowrite32(cfg, bar + 0x14);
    u32 cap = ioread32(bar + 0x00);
    // The top byte of the low capability word gives the ready timeout in units of 500 ms, and one
    // unit is added: 20 allows 21 * HZ / 2 jiffies, or 10.5 seconds.
    unsigned long timeout = jiffies + ((cap >> 24) + 1) * (HZ / 2);
    // Bit 0 of the status register is the ready bit, and the FLR should come after it has cleared.
    // A timeout only ends the wait, and the FLR is still issued.
    while (ioread32(bar + 0x1c) & 1) {
      if (time_after(jiffies, timeout)) {
        pci_warn(dev, "Timeout waiting for NVMe ready status to clear after disable\n");
        break;
      }
      msleep(100);
    }
  }
  pci_iounmap(dev, mmio);
  pcie_flr(dev);
  return 0;
}

static int delay_250ms_after_flr(struct pci_dev *dev, bool probe) {
  if (!flr_supported(dev)) return -ENOTTY;
  if (probe) return 0;
  pcie_flr(dev);
  // The extra pause comes on top of any waiting in pcie_flr and delays the caller's next access to
  // the device.
  msleep(250);
  return 0;
}

static int reset_chelsio_generic_dev(struct pci_dev *dev, bool probe) {
  // The table entry matches every device id of this vendor, so the narrowing happens here: 0x4401
  // is accepted, 0x5401 gets -ENOTTY.
  if ((dev->device & 0xf000) != 0x4000) return -ENOTTY;
  if (probe) return 0;
  u16 old_command;
  pci_read_config_word(dev, PCI_COMMAND, &old_command);
  // Bus mastering stays on across the FLR so that DMA still in flight inside the chip can drain.
  pci_write_config_word(dev, PCI_COMMAND, old_command | PCI_COMMAND_MASTER);
  // The state is saved before MSI-X is changed below, so the restore after the FLR also brings
  // back the original MSI-X setting.
  pci_save_state(dev);
  if (dev->msix_cap_offset) {
    u16 msix_flags;
    pci_read_config_word(dev, dev->msix_cap_offset + PCI_MSIX_FLAGS, &msix_flags);
    // MSI-X is enabled for the time of the reset if it was off, with all vectors masked so that no
    // interrupt is delivered.
    if (!(msix_flags & PCI_MSIX_FLAGS_ENABLE))
      pci_write_config_word(dev, dev->msix_cap_offset + PCI_MSIX_FLAGS,
                            msix_flags | PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL);
  }
  pcie_flr(dev);
  pci_restore_state(dev);
  // The saved state contains the bus master bit set above, so the original command word has to be
  // written after the restore.
  pci_write_config_word(dev, PCI_COMMAND, old_command);
  return 0;
}

static int reset_hinic_vf_dev(struct pci_dev *pdev, bool probe) {
  if (probe) return 0;
  void *mmio = pci_iomap(pdev, 0, 0);
  if (!mmio) return -ENOTTY;
  char *bar = (char *)mmio;
  // The registers of this device are big-endian. Bit 30 tells whether the reset handshake below is
  // available; without it the mapping is released and -ENOTTY returned.
  if (!(ioread32be(bar + 0x1000) & (1u << 30))) {
    pci_iounmap(pdev, mmio);
    return -ENOTTY;
  }
  // Bit 18 is set before the FLR as a marker and is expected to clear when the reset is done,
  // which is what the loop polls for.
  iowrite32be(ioread32be(bar + 0xe80) | (1u << 18), bar + 0xe80);
  pcie_flr(pdev);
  // After an FLR the function has to capture its bus and device number again, and a config write
  // makes it do so. The vendor id is read-only, so the value written does not matter.
  pci_write_config_word(pdev, PCI_VENDOR_ID, 0);
  unsigned long timeout = jiffies + 1500;
  u32 val;
  for (;;) {
    // The register is read before the time is checked, so val is set even if the deadline has
    // already passed, and the warning below reports the last value seen.
    val = ioread32be(bar + 0xe80);
    if (!(val & (1u << 18)) || time_after(jiffies, timeout)) break;
    msleep(20);
  }
  if (val & (1u << 18)) pci_warn(pdev, "Reset dev timeout, FLR ack reg: %#010x\n", val);
  pci_iounmap(pdev, mmio);
  return 0;
}

struct pci_quirk_reset_entry {
  u16 vendor, device;
  // With probe true the handler only tells whether it applies and leaves the device alone. It
  // returns 0 for yes or success and a negative error otherwise.
  int (*reset)(struct pci_dev *dev, bool probe);
};

// The first matching entry decides, and the entry with a null handler ends the walk. A device id
// of 0xffff stands for any device of the vendor.
static const struct pci_quirk_reset_entry pci_quirk_reset_table[] = {
    {0x8086, 0x10ed, reset_intel_82599_sfp_virtfn},
    {0x8086, 0x0156, reset_ivb_igd},
    {0x8086, 0x0166, reset_ivb_igd},
    {0x144d, 0xa804, nvme_disable_and_flr},
    {0x8086, 0x0953, delay_250ms_after_flr},
    {0x1425, 0xffff, reset_chelsio_generic_dev},
    {0x19e5, 0x375e, reset_hinic_vf_dev},
    {0, 0, nullptr},
};

// The wildcard works only on the table's side, so want must be the entry's id and have the
// device's.
static bool id_matches(u16 want, u16 have) { return want == 0xffff || want == have; }

int pci_quirk_reset(struct pci_dev *dev, bool probe) {
  // The handler's result is final: if it returns -ENOTTY, later entries are not tried.
  for (const auto *e = pci_quirk_reset_table; e->reset; e++)
    if (id_matches(e->vendor, dev->vendor) && id_matches(e->device, dev->device)) return e->reset(dev, probe);
  return -ENOTTY;
}

// ---- ACS redirect -------------------------------------------------------------------------------

static bool pci_quirk_intel_spt_pch_acs_match(struct pci_dev *dev) {
  // Both ends of each range belong to it, so 0xa110 and 0xa11f match and 0xa120 does not.
  static const struct {
    u16 lo, hi;
  } spt_ranges[] = {{0x9d10, 0x9d1b}, {0xa110, 0xa11f}, {0xa167, 0xa16a}, {0xa290, 0xa29f}, {0xa2e7, 0xa2ee}};
  if (!pci_is_pcie(dev) || pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT) return false;
  for (const auto &r : spt_ranges)
    if (dev->device >= r.lo && dev->device <= r.hi) return true;
  return false;
}

static int pci_quirk_disable_intel_spt_pch_acs_redir(struct pci_dev *dev) {
  // The table sends every Intel device here, so the port check must come first; a port without an
  // ACS capability is refused as well.
  if (!pci_quirk_intel_spt_pch_acs_match(dev) || !dev->acs_cap_offset) return -ENOTTY;
  int pos = dev->acs_cap_offset;
  u32 ctrl;
  // These ports keep their control register 2 bytes later than the standard.
  pci_read_config_dword(dev, pos + 8, &ctrl);
  // Clears request redirect, completion redirect and egress control and keeps the other bits: 0x1d
  // becomes 0x11.
  ctrl &= ~(u32)(0x04 | 0x08 | 0x20);
  pci_write_config_dword(dev, pos + 8, ctrl);
  pci_info(dev, "Intel SPT PCH root port workaround: disabled ACS redirect\n");
  return 0;
}

struct pci_quirk_acs_redirect_entry {
  u16 vendor, device;
  int (*disable_acs_redir)(struct pci_dev *dev);
};

static const struct pci_quirk_acs_redirect_entry pci_quirk_acs_redirect_table[] = {
    {0x8086, 0xffff, pci_quirk_disable_intel_spt_pch_acs_redir},
    {0, 0, nullptr},
};

// Uses the same first-match walk as the reset table and returns -ENOTTY when no entry fits.
int pci_quirk_disable_acs_redirect(struct pci_dev *dev) {
  for (const auto *e = pci_quirk_acs_redirect_table; e->disable_acs_redir; e++)
    if (id_matches(e->vendor, dev->vendor) && id_matches(e->device, dev->device))
      return e->disable_acs_redir(dev);
  return -ENOTTY;
}

// ---- DMA aliases --------------------------------------------------------------------------------

static inline u16 requester_id(const struct pci_dev *dev) { return (u16)(dev->bus->number << 8 | dev->devfn); }

// Calls fn for each id under which the device's DMA may appear, from the device up towards the
// root. A nonzero result from fn stops the walk and is returned.
int pci_walk_dma_aliases(struct pci_dev *pdev, int (*fn)(struct pci_dev *pdev, u16 alias, void *data), void *data) {
  int ret = fn(pdev, requester_id(pdev), data);
  if (ret) return ret;
  if (pdev->dma_alias_devfns) {
    // The bitmap has one bit for each devfn on the device's own bus. If it includes the device's
    // own devfn, fn sees that id a second time.
    for (unsigned int devfn = 0; devfn < 256; devfn++) {
      if (!test_bit(devfn, pdev->dma_alias_devfns)) continue;
      ret = fn(pdev, (u16)(pdev->bus->number << 8 | devfn), data);
      if (ret) return ret;
    }
  }
  for (struct pci_bus *bus = pdev->bus; !pci_is_root_bus(bus); bus = bus->parent) {
    struct pci_dev *tmp = bus->bridge_dev;
    // A bus without a bridge device adds no id, and the walk continues with its parent.
    if (!tmp) continue;
    // Translation takes place at this bridge, so ids from further up don't matter. ret is 0 here,
    // since nonzero results have already returned.
    if (tmp->dev_flags & PCI_DEV_FLAGS_BRIDGE_XLATE_ROOT) return ret;
    if (pci_is_pcie(tmp)) {
      switch (pci_pcie_type(tmp)) {
      // A PCIe-to-PCI bridge issues requests with its secondary bus number and devfn 0: secondary
      // bus 5 gives 0x0500. The opposite kind, below, uses its own id.
      case PCI_EXP_TYPE_PCI_BRIDGE: ret = fn(tmp, (u16)(tmp->subordinate->number << 8), data); break;
      case PCI_EXP_TYPE_PCIE_BRIDGE: ret = fn(tmp, requester_id(tmp), data); break;
      // Other PCIe ports pass requester ids through unchanged, so they add no alias and ret stays
      // 0.
      default: break;
      }
    } else if (tmp->dev_flags & PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS) {
      ret = fn(tmp, (u16)(tmp->subordinate->number << 8), data);
    } else {
      ret = fn(tmp, requester_id(tmp), data);
    }
    if (ret) return ret;
  }
  return ret;
}

static void quirk_dma_func0_alias(struct pci_dev *dev) {
  // Function 0 already has this id and needs no alias. For slot 1, function 2 (devfn 0x0a) the
  // alias is 0x08.
  if (PCI_FUNC(dev->devfn) != 0) pci_dma_alias_add(dev, (u8)PCI_DEVFN(PCI_SLOT(dev->devfn), 0), 1);
}
DECLARE_PCI_FIXUP(header, 0x1180, 0xe476, quirk_dma_func0_alias);
DECLARE_PCI_FIXUP(header, 0x1180, 0xe832, quirk_dma_func0_alias);

static void quirk_dma_func1_alias(struct pci_dev *dev) {
  // The alias is added whether or not a function 1 exists in the slot, since only the id used for
  // DMA counts.
  if (PCI_FUNC(dev->devfn) != 1) pci_dma_alias_add(dev, (u8)PCI_DEVFN(PCI_SLOT(dev->devfn), 1), 1);
}
DECLARE_PCI_FIXUP(header, 0x1b4b, 0x9120, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP(header, 0x1b4b, 0x9123, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP(header, 0x1b4b, 0x9125, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP(header, 0x1b4b, 0x9128, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP(header, 0x1b4b, 0x9130, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP(header, 0x1b4b, 0x9170, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP(header, 0x1b4b, 0x9172, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP(header, 0x1b4b, 0x917a, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP(header, 0x1b4b, 0x9182, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP(header, 0x1b4b, 0x9183, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP(header, 0x1b4b, 0x91a0, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP(header, 0x1b4b, 0x9215, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP(header, 0x1b4b, 0x9220, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP(header, 0x1b4b, 0x9230, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP(header, 0x1103, 0x0642, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP(header, 0x1103, 0x0645, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP(header, 0x197b, 0x2392, quirk_dma_func1_alias);
DECLARE_PCI_FIXUP(header, 0x1c28, 0x0122, quirk_dma_func1_alias);

static void quirk_mic_x200_dma_alias(struct pci_dev *pdev) {
  // The three devfns are slot 16 function 0, slot 17 function 0 and slot 18 function 3.
  pci_dma_alias_add(pdev, 0x80, 1);
  pci_dma_alias_add(pdev, 0x88, 1);
  pci_dma_alias_add(pdev, 0x93, 1);
}
DECLARE_PCI_FIXUP(header, 0x8086, 0x2260, quirk_mic_x200_dma_alias);
DECLARE_PCI_FIXUP(header, 0x8086, 0x2264, quirk_mic_x200_dma_alias);

// The QuickData DMA engines of these chipsets: functions 0-4 of every slot.
static void quirk_pex_vca_alias(struct pci_dev *pdev) {
  // Each call adds five consecutive devfns, so slot 3 covers 0x18 to 0x1c.
  for (unsigned int slot = 0; slot < 32; slot++) pci_dma_alias_add(pdev, (u8)PCI_DEVFN(slot, 0), 5);
}
DECLARE_PCI_FIXUP(header, 0x8086, 0x2954, quirk_pex_vca_alias);
DECLARE_PCI_FIXUP(header, 0x8086, 0x2955, quirk_pex_vca_alias);
DECLARE_PCI_FIXUP(header, 0x8086, 0x2956, quirk_pex_vca_alias);
DECLARE_PCI_FIXUP(header, 0x8086, 0x2958, quirk_pex_vca_alias);
DECLARE_PCI_FIXUP(header, 0x8086, 0x2959, quirk_pex_vca_alias);
DECLARE_PCI_FIXUP(header, 0x8086, 0x295a, quirk_pex_vca_alias);

static void quirk_fixed_dma_alias(struct pci_dev *dev) {
  // The device id alone is too broad, so the alias for slot 1, function 0 is limited to two
  // subsystem ids.
  if (dev->subsystem_vendor != 0x9005) return;
  if (dev->subsystem_device != 0x02bb && dev->subsystem_device != 0x02bc) return;
  pci_dma_alias_add(dev, 0x08, 1);
}
DECLARE_PCI_FIXUP(header, 0x9005, 0x0285, quirk_fixed_dma_alias);

static void quirk_plx_ntb_dma_alias(struct pci_dev *pdev) {
  pci_info(pdev, "Setting PLX NTB proxy ID aliases\n");
  // Covers all 256 devfns, so any slot and function on the device's bus is accepted as an alias.
  pci_dma_alias_add(pdev, 0, 256);
}
DECLARE_PCI_FIXUP(header, 0x10b5, 0x87b0, quirk_plx_ntb_dma_alias);
DECLARE_PCI_FIXUP(header, 0x10b5, 0x87b1, quirk_plx_ntb_dma_alias);

// Switchtec NTB: the requester ids of the other partitions, from their
// proxy tables in BAR 0.
void switchtec_add_aliases(struct pci_dev *pdev, const char *bar) {
  u8 own = (u8)ioread8(bar + 0x10001);
  // The partition map is split over two 32-bit registers; the cast comes before the shift so that
  // the upper half is not lost.
  u64 map = ioread32(bar + 0x10004) | ((u64)ioread32(bar + 0x10024) << 32);
  // A partition number past the map's 64 bits names no bit to clear.
  if (own < 64) map &= ~(1ull << own);
  for (int p = 0; p < 64; p++) {
    if (!(map & (1ull << p))) continue;
    // Each partition has a block of 0x2000 bytes: partition 2 starts at 0x18000.
    const char *region = bar + 0x14000 + p * 0x2000;
    u16 table_sz = ioread16(region + 0x1c);
    if (!table_sz) {
      pci_warn(pdev, "Partition %d table_sz 0\n", p);
      continue;
    }
    // The limit bounds the loop below: 512 entries of 4 bytes from 0x400 end at 0xc00, within the
    // partition's block.
    if (table_sz > 512) {
      pci_warn(pdev, "Invalid Switchtec partition %d table_sz %d\n", p, table_sz);
      continue;
    }
    for (int te = 0; te < table_sz; te++) {
      u32 rid_entry = ioread32(region + 0x400 + te * 4);
      // The devfn sits in bits 1 to 8 of the entry, so 0x0301 yields 0x80.
      pci_dma_alias_add(pdev, (u8)((rid_entry >> 1) & 0xff), 1);
    }
  }
}

static void quirk_switchtec_ntb_dma_alias(struct pci_dev *pdev) {
  // The device must be enabled before BAR 0 can be read. Every later exit disables it again, so
  // the enable count stays balanced.
  if (pci_enable_device(pdev)) {
    pci_err(pdev, "Cannot enable Switchtec device\n");
    return;
  }
  void *mmio = pci_iomap(pdev, 0, 0);
  if (!mmio) {
    pci_disable_device(pdev);
    pci_err(pdev, "Cannot iomap Switchtec device\n");
    return;
  }
  pci_info(pdev, "Setting Switchtec proxy ID aliases\n");
  switchtec_add_aliases(pdev, (const char *)mmio);
  pci_iounmap(pdev, mmio);
  pci_disable_device(pdev);
}
// The shift of 8 leaves the programming interface out of the comparison, so functions with these
// ids but a class other than 0x0680 are not touched.
#define SWITCHTEC(id) DECLARE_PCI_FIXUP_CLASS(final, 0x11f8, id, 0x0680, 8, quirk_switchtec_ntb_dma_alias)
SWITCHTEC(0x4000); SWITCHTEC(0x4028); SWITCHTEC(0x4036); SWITCHTEC(0x4052); SWITCHTEC(0x4068); SWITCHTEC(0x4084);
SWITCHTEC(0x4100); SWITCHTEC(0x4128); SWITCHTEC(0x4136); SWITCHTEC(0x4152); SWITCHTEC(0x4168); SWITCHTEC(0x4184);
SWITCHTEC(0x4200); SWITCHTEC(0x4228); SWITCHTEC(0x4236); SWITCHTEC(0x4252); SWITCHTEC(0x4268); SWITCHTEC(0x4284);
SWITCHTEC(0x8531); SWITCHTEC(0x8532); SWITCHTEC(0x8533); SWITCHTEC(0x8534); SWITCHTEC(0x8535); SWITCHTEC(0x8536);
SWITCHTEC(0x8541); SWITCHTEC(0x8542); SWITCHTEC(0x8543); SWITCHTEC(0x8544); SWITCHTEC(0x8545); SWITCHTEC(0x8546);
SWITCHTEC(0x8551); SWITCHTEC(0x8552); SWITCHTEC(0x8553); SWITCHTEC(0x8554); SWITCHTEC(0x8555); SWITCHTEC(0x8556);
SWITCHTEC(0x8561); SWITCHTEC(0x8562); SWITCHTEC(0x8563); SWITCHTEC(0x8564); SWITCHTEC(0x8565); SWITCHTEC(0x8566);
SWITCHTEC(0x8571); SWITCHTEC(0x8572); SWITCHTEC(0x8573); SWITCHTEC(0x8574); SWITCHTEC(0x8575); SWITCHTEC(0x8576);
#undef SWITCHTEC

// ---- GPU companions -----------------------------------------------------------------------------

// The audio, USB and serial functions of a GPU follow it in power: the
// link makes the GPU the supplier.
static void quirk_gpu_companion(struct pci_dev *pdev, unsigned int fn) {
  if (PCI_FUNC(pdev->devfn) != fn) return;
  // Function 0 of the same slot is looked up as the supplier. The lookup takes a reference, which
  // is dropped at the end whether or not a link was made.
  struct pci_dev *supplier = pci_get_slot(pdev->bus, PCI_DEVFN(PCI_SLOT(pdev->devfn), 0));
  if (!supplier) return;
  // The top byte of the class code must be 3, display controller, so a companion-like function
  // beside another kind of device gets no link.
  if ((supplier->class_code >> 16) == 0x03) {
    if (!device_link_add(&pdev->dev, &supplier->dev, dl::no_state_tracking | dl::runtime_pm))
      pci_err(pdev, "Cannot enforce power dependency on %s\n", pci_name(supplier));
    else
      pci_info(pdev, "D0 power state depends on %s\n", pci_name(supplier));
  }
  pci_dev_put(supplier);
}
// The wrappers supply the expected function number, because a fixup handler receives only the
// device: audio is 1, USB 2 and the serial function 3.
static void quirk_gpu_hda(struct pci_dev *hda) { quirk_gpu_companion(hda, 1); }
static void quirk_gpu_usb(struct pci_dev *usb) { quirk_gpu_companion(usb, 2); }
static void quirk_gpu_usb_typec_ucsi(struct pci_dev *ucsi) { quirk_gpu_companion(ucsi, 3); }
DECLARE_PCI_FIXUP_CLASS(final, 0x1002, PCI_ANY_FIXUP_ID, 0x0403, 8, quirk_gpu_hda);
DECLARE_PCI_FIXUP_CLASS(final, 0x1022, PCI_ANY_FIXUP_ID, 0x0403, 8, quirk_gpu_hda);
DECLARE_PCI_FIXUP_CLASS(final, 0x10de, PCI_ANY_FIXUP_ID, 0x0403, 8, quirk_gpu_hda);
DECLARE_PCI_FIXUP_CLASS(final, 0x10de, PCI_ANY_FIXUP_ID, 0x0c03, 8, quirk_gpu_usb);
DECLARE_PCI_FIXUP_CLASS(final, 0x1002, PCI_ANY_FIXUP_ID, 0x0c03, 8, quirk_gpu_usb);
DECLARE_PCI_FIXUP_CLASS(final, 0x10de, PCI_ANY_FIXUP_ID, 0x0c80, 8, quirk_gpu_usb_typec_ucsi);
DECLARE_PCI_FIXUP_CLASS(final, 0x1002, PCI_ANY_FIXUP_ID, 0x0c80, 8, quirk_gpu_usb_typec_ucsi);

// A Lenovo board whose firmware leaves the GPU initialised.
static void quirk_reset_lenovo_thinkpad_p50_nvgpu(struct pci_dev *pdev) {
  if (pdev->subsystem_vendor != 0x17aa || pdev->subsystem_device != 0x222e) return;
  // Without a reset method there is nothing to be done, so the device is not even enabled.
  if (!pdev->reset_supported) return;
  if (pci_enable_device_mem(pdev)) return;
  // The mapped length must reach past the status register at 0x2240c, which is read below.
  void *map = pci_iomap(pdev, 0, 0x23000);
  if (!map) {
    pci_err(pdev, "Can't map MMIO space\n");
    pci_disable_device(pdev);
    return;
  }
  // Bit 1 is taken as the sign that firmware left the GPU running; if it is clear, no reset is
  // made.
  if (ioread32((char *)map + 0x2240c) & 0x2) {
    pci_info(pdev, "[Firmware Bug]: GPU left initialized by EFI, resetting\n");
    int ret = pci_reset_bus(pdev);
    if (ret < 0) pci_err(pdev, "Failed to reset GPU: %d\n", ret);
  }
  pci_iounmap(pdev, map);
  pci_disable_device(pdev);
}
DECLARE_PCI_FIXUP_CLASS(final, 0x10de, 0x13b1, 0x0300, 8, quirk_reset_lenovo_thinkpad_p50_nvgpu);

// ---- the vendor-id read behind the IDT switch -----------------------------------------------------

// The switch checks requests' source ids before its functions know their
// bus numbers: Source Validation is off for the probe.
bool pci_idt_vendor_id_read(struct pci_bus *bus, int devfn, u32 *l, int timeout) {
  struct pci_dev *bridge = bus->bridge_dev;
  u16 ctrl = 0;
  bool sv_cleared = false;
  // Without a bridge device or an ACS capability pos is 0, and the read below runs with no change
  // to any control register.
  int pos = bridge ? bridge->acs_cap_offset : 0;
  if (pos) {
    pci_read_config_word(bridge, pos + PCI_ACS_CTRL, &ctrl);
    // Bit 0 is Source Validation. sv_cleared records that it was on, so a bridge that had it off
    // is not written to at all.
    if (ctrl & 0x0001) {
      pci_write_config_word(bridge, pos + PCI_ACS_CTRL, ctrl & ~0x0001);
      sv_cleared = true;
    }
  }
  bool found = pci_bus_generic_read_dev_vendor_id(bus, devfn, l, timeout);
  // The write makes the function capture its bus number.
  if (found) pci_bus_write_config_dword(bus, (unsigned int)devfn, PCI_VENDOR_ID, 0);
  // The full original control word goes back even if no device answered.
  if (sv_cleared) pci_write_config_word(bridge, pos + PCI_ACS_CTRL, ctrl);
  return found;
}
