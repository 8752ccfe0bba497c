// Interrupt defects of chipsets: MSI forbidden for a function, below a
// bridge or everywhere; HyperTransport MSI mappings; INTx masking that
// does not work; boot interrupts (INTx copies of I/O APIC interrupts);
// VIA and NVIDIA interrupt lines; devices firmware left interrupting.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/dmi.h"
#include "nolvo/iomap.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/io_apic.h"
#include "nolvo/x86/pci_x86.h"
#include "pci_internal.h"

namespace {
constexpr int ht_captype_slave = 0x00;
constexpr int ht_captype_msi_mapping = 0xa8;
// Bounds the walks over the capability list, so that a list that loops back on itself still ends.
// It equals the number of 4-byte entries that fit between 0x40 and 0x100: 192 / 4 = 48.
constexpr int ht_msi_caps_max = 48;
} // namespace

// The slot window on bus 0 whose interrupt lines a VIA south bridge needs
// rewritten (lowest -1: no VIA south bridge seen).
int via_vlink_dev_lo = -1, via_vlink_dev_hi = 18;

// ---- HyperTransport MSI mappings --------------------------------------------------------------------

int ht_msi_map_is_on(struct pci_dev *dev) {
  // The first mapping whose flags can be read decides, and later ones are not consulted. No
  // mapping, or none readable, counts as off.
  int ttl = ht_msi_caps_max;
  for (u8 pos = pci_find_ht_capability(dev, ht_captype_msi_mapping); pos && ttl--;
       pos = pci_find_next_ht_capability(dev, pos, ht_captype_msi_mapping)) {
    u8 flags;
    if (pci_read_config_byte(dev, pos + 2, &flags) == 0) {
      pci_info(dev, "Found %s HT MSI Mapping\n", (flags & 1) ? "enabled" : "disabled");
      return flags & 1;
    }
  }
  return 0;
}

// Returns 0 without a mapping capability, 1 if there are some but none reads as enabled, and 2 if
// at least one is enabled. Unlike ht_msi_map_is_on it goes past a disabled mapping to look for an
// enabled one. nv_msi_ht_rule depends on these three values.
int ht_msi_map_status(struct pci_dev *dev) {
  int ttl = ht_msi_caps_max;
  u8 pos = pci_find_ht_capability(dev, ht_captype_msi_mapping);
  if (!pos) return 0;
  for (; pos && ttl--; pos = pci_find_next_ht_capability(dev, pos, ht_captype_msi_mapping)) {
    u8 flags;
    if (pci_read_config_byte(dev, pos + 2, &flags) == 0 && (flags & 1)) return 2;
  }
  return 1;
}

// Changes bit 0 in each mapping it reaches, not just the first. One that cannot be read is
// skipped, since its other flag bits would be unknown.
static void ht_msi_map_switch(struct pci_dev *dev, bool on) {
  int ttl = ht_msi_caps_max;
  for (u8 pos = pci_find_ht_capability(dev, ht_captype_msi_mapping); pos && ttl--;
       pos = pci_find_next_ht_capability(dev, pos, ht_captype_msi_mapping)) {
    u8 flags;
    if (pci_read_config_byte(dev, pos + 2, &flags)) continue;
    pci_info(dev, on ? "Enabling HT MSI Mapping\n" : "Disabling HT MSI Mapping\n");
    pci_write_config_byte(dev, pos + 2, on ? (flags | 1) : (flags & ~1));
  }
}
void ht_msi_map_turn_on(struct pci_dev *dev) { ht_msi_map_switch(dev, true); }
void ht_msi_map_turn_off(struct pci_dev *dev) { ht_msi_map_switch(dev, false); }

// The caller must have checked that dev->subordinate is not null. The flag goes on the bus below
// the bridge, so the bridge's own MSI is not affected by it.
static void forbid_msi_below(struct pci_dev *dev) {
  pci_warn(dev, "MSI quirk detected; subordinate MSI disabled\n");
  dev->subordinate->restriction_flags |= PCI_BUS_FLAGS_NO_MSI;
}

// ---- MSI ------------------------------------------------------------------------------------------

static void quirk_disable_all_msi(struct pci_dev *dev) {
  // One matching device is enough to turn MSI off for the whole system, not just for that device.
  pci_msi_forbid_all();
  pci_warn(dev, "MSI quirk detected; MSI disabled\n");
}
DECLARE_PCI_FIXUP(final, 0x1166, 0x0017, quirk_disable_all_msi);
DECLARE_PCI_FIXUP(final, 0x1002, 0x5950, quirk_disable_all_msi);
DECLARE_PCI_FIXUP(final, 0x1002, 0x5a33, quirk_disable_all_msi);
DECLARE_PCI_FIXUP(final, 0x1106, 0x0204, quirk_disable_all_msi);
DECLARE_PCI_FIXUP(final, 0x1106, 0x0336, quirk_disable_all_msi);
DECLARE_PCI_FIXUP(final, 0x1106, 0x0351, quirk_disable_all_msi);
DECLARE_PCI_FIXUP(final, 0x1106, 0x0364, quirk_disable_all_msi);
DECLARE_PCI_FIXUP(final, 0x1039, 0x0761, quirk_disable_all_msi);

static void quirk_disable_msi(struct pci_dev *dev) {
  // A function with no bus below it is left alone, which also meets the precondition of
  // forbid_msi_below.
  if (dev->subordinate) forbid_msi_below(dev);
}
DECLARE_PCI_FIXUP(final, 0x1022, 0x7450, quirk_disable_msi);
DECLARE_PCI_FIXUP(final, 0x1106, 0xa238, quirk_disable_msi);
DECLARE_PCI_FIXUP(final, 0x1002, 0x5a3f, quirk_disable_msi);

// The AMD RS780 host bridge: MSI below its internal graphics bridge fails.
static void quirk_amd_780_apc_msi(struct pci_dev *host_bridge) {
  // The graphics bridge is looked for at device 1, function 0 on the host bridge's own bus. Its id
  // is checked because another device may occupy that slot.
  struct pci_dev *apc = pci_get_slot(host_bridge->bus, PCI_DEVFN(1, 0));
  if (apc && apc->device == 0x9602 && apc->subordinate) forbid_msi_below(apc);
  pci_dev_put(apc);
}
DECLARE_PCI_FIXUP(final, 0x1022, 0x9600, quirk_amd_780_apc_msi);
DECLARE_PCI_FIXUP(final, 0x1022, 0x9601, quirk_amd_780_apc_msi);

static void quirk_msi_ht_cap(struct pci_dev *dev) {
  // A bridge with no mapping capability counts as off here, so MSI is forbidden below it too.
  if (dev->subordinate && !ht_msi_map_is_on(dev)) forbid_msi_below(dev);
}
DECLARE_PCI_FIXUP(final, 0x1166, 0x0132, quirk_msi_ht_cap);

static void quirk_nvidia_ck804_msi_ht_cap(struct pci_dev *dev) {
  if (!dev->subordinate) return;
  // Devfn 0 is device 0, function 0 of the same bus. An enabled mapping on either of the two
  // functions is enough to keep MSI; if nothing is found there, no decision is made.
  struct pci_dev *pdev = pci_get_slot(dev->bus, 0);
  if (!pdev) return;
  if (!ht_msi_map_is_on(dev) && !ht_msi_map_is_on(pdev)) forbid_msi_below(dev);
  pci_dev_put(pdev);
}
DECLARE_PCI_FIXUP(final, 0x10de, 0x005d, quirk_nvidia_ck804_msi_ht_cap);

static void ht_enable_msi_mapping(struct pci_dev *dev) { ht_msi_map_turn_on(dev); }
DECLARE_PCI_FIXUP(header, 0x1166, 0x0036, ht_enable_msi_mapping);
DECLARE_PCI_FIXUP(header, 0x1022, 0x7458, ht_enable_msi_mapping);

// Whether the function's HT slave capability says it ends the chain (the host bit).
static bool ht_slave_has_host_bit(struct pci_dev *dev) {
  u8 pos = pci_find_ht_capability(dev, ht_captype_slave);
  if (!pos) return false;
  u16 flags, ctrl;
  if (pci_read_config_word(dev, pos + 2, &flags)) return false;
  // Bit 10 of the flags word selects which of the two link control words is read: the one at pos +
  // 4 if set, the one at pos + 8 if clear. Bit 6 of that word is the answer, and a failed read
  // counts as no.
  int off = (flags & (1 << 10)) ? 4 : 8;
  if (pci_read_config_word(dev, pos + off, &ctrl)) return false;
  return (ctrl & (1 << 6)) != 0;
}

// The reference on the returned device belongs to the caller, who must drop it.
static struct pci_dev *slot_fn0(struct pci_dev *dev, int slot) {
  return pci_get_slot(dev->bus, PCI_DEVFN(slot, 0));
}

// Two cases lead to a change. With an HT slave capability on the host bridge and the mapping of
// dev off, the mapping may be turned on. With no such capability and the mapping on, it is turned
// off. `all` turns it on directly, without looking at the other devices of the chain.
static void nv_msi_ht_rule(struct pci_dev *dev, bool all) {
  int s = ht_msi_map_status(dev);
  if (!s) return;
  // Looks up device 0, function 0 on bus 0 of the same domain as dev, which need not be the bus of
  // dev.
  struct pci_dev *host_bridge = pci_get_domain_bus_and_slot(pci_domain_nr(dev->bus), 0, PCI_DEVFN(0, 0));
  if (!host_bridge) {
    pci_warn(dev, "nv_msi_ht_cap_quirk didn't locate host bridge\n");
    return;
  }
  bool host_slave = pci_find_ht_capability(host_bridge, ht_captype_slave) != 0;
  // Only the yes or no above is needed, so the reference is dropped before the branches, several
  // of which return.
  pci_dev_put(host_bridge);
  if (host_slave && s == 1) {
    if (all) {
      ht_msi_map_turn_on(dev);
      return;
    }
    struct pci_dev *host_fn = nullptr;
    // Walks down from the slot of dev to the nearest function 0 with a slave capability; from slot
    // 5 it tries 5, 4 and so on to 0. Starting at its own slot means dev itself can be the one
    // found. The break keeps the reference on the device found, the others are released.
    for (int slot = (int)PCI_SLOT(dev->devfn); slot >= 0; slot--) {
      struct pci_dev *f = slot_fn0(dev, slot);
      if (!f) continue;
      if (pci_find_ht_capability(f, ht_captype_slave)) {
        host_fn = f;
        break;
      }
      pci_dev_put(f);
    }
    if (!host_fn) return;
    // When dev heads its own chain and is marked as its end, the slots above are searched for a
    // device with a mapping of its own. If dev is in slot 4, slot 5 is empty and slot 6 has a
    // mapping but no slave capability, dev is left off.
    if (host_fn == dev && ht_slave_has_host_bit(dev)) {
      for (int slot = (int)PCI_SLOT(dev->devfn) + 1; slot < 32; slot++) {
        struct pci_dev *f = slot_fn0(dev, slot);
        if (!f) continue;
        bool slave = pci_find_ht_capability(f, ht_captype_slave) != 0;
        bool mapping = pci_find_ht_capability(f, ht_captype_msi_mapping) != 0;
        // Both answers are taken first so that the reference can be dropped here, ahead of the
        // break and the return.
        pci_dev_put(f);
        // A slave capability marks the start of another chain, so later slots do not count for
        // dev. The test precedes the one for a mapping: a device with both ends the search.
        if (slave) break;
        if (mapping) {
          pci_dev_put(host_fn);
          return;
        }
      }
    }
    // If the head of the chain already has its mapping on, dev is left as it is. Where dev is the
    // head, its mapping is known to be off and gets turned on.
    if (!ht_msi_map_is_on(host_fn)) ht_msi_map_turn_on(dev);
    pci_dev_put(host_fn);
  } else if (!host_slave && s == 2) {
    ht_msi_map_turn_off(dev);
  }
}
static void nv_msi_ht_cap_quirk_leaf(struct pci_dev *dev) {
  if (pci_msi_enabled()) nv_msi_ht_rule(dev, false);
}
static void nv_msi_ht_cap_quirk_all(struct pci_dev *dev) {
  if (pci_msi_enabled()) nv_msi_ht_rule(dev, true);
}
// Functions of vendor 0x10de go through the search for the chain head, those of 0x10b9 are turned
// on without it. Both are repeated at resume_early because the enable bit may be lost in sleep.
DECLARE_PCI_FIXUP(final, 0x10de, PCI_ANY_FIXUP_ID, nv_msi_ht_cap_quirk_leaf);
DECLARE_PCI_FIXUP(resume_early, 0x10de, PCI_ANY_FIXUP_ID, nv_msi_ht_cap_quirk_leaf);
DECLARE_PCI_FIXUP(final, 0x10b9, PCI_ANY_FIXUP_ID, nv_msi_ht_cap_quirk_all);
DECLARE_PCI_FIXUP(resume_early, 0x10b9, PCI_ANY_FIXUP_ID, nv_msi_ht_cap_quirk_all);

// Marks the function itself. Devices behind a bridge are not covered by this flag;
// forbid_msi_below is what reaches them.
static void quirk_no_msi(struct pci_dev *dev) { dev->msi_forbidden = true; }
DECLARE_PCI_FIXUP(final, 0x8086, 0x3590, quirk_no_msi);
DECLARE_PCI_FIXUP(final, 0x8086, 0x3592, quirk_no_msi);
DECLARE_PCI_FIXUP(final, 0x8086, 0x359e, quirk_no_msi);
DECLARE_PCI_FIXUP_CLASS(final, 0x19e5, 0x1610, 0x0604, 8, quirk_no_msi);
// The class test limits the entry to PCI-to-PCI bridges (0x0604), so a function with the same id
// but another class is not marked.
#define NV_BRIDGE_NO_MSI(id) DECLARE_PCI_FIXUP_CLASS(early, 0x10de, id, 0x0604, 8, quirk_no_msi)
NV_BRIDGE_NO_MSI(0x0bf0); NV_BRIDGE_NO_MSI(0x0bf1); NV_BRIDGE_NO_MSI(0x0e12); NV_BRIDGE_NO_MSI(0x0e13);
NV_BRIDGE_NO_MSI(0x0e1c); NV_BRIDGE_NO_MSI(0x0e1d); NV_BRIDGE_NO_MSI(0x0fae); NV_BRIDGE_NO_MSI(0x0faf);
NV_BRIDGE_NO_MSI(0x10e5); NV_BRIDGE_NO_MSI(0x10e6); NV_BRIDGE_NO_MSI(0x1ad0); NV_BRIDGE_NO_MSI(0x1ad1);
NV_BRIDGE_NO_MSI(0x1ad2);
#undef NV_BRIDGE_NO_MSI

static void quirk_no_msi_rootport(struct pci_dev *dev) {
  // The port type has a meaning only for a PCI Express function, so that is tested first. The
  // entry below takes any device of the vendor, and this line narrows it to root ports.
  if (pci_is_pcie(dev) && pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT) dev->msi_forbidden = true;
}
DECLARE_PCI_FIXUP(final, 0x1957, PCI_ANY_FIXUP_ID, quirk_no_msi_rootport);

static void quirk_pcie_pxh(struct pci_dev *dev) {
  dev->msi_forbidden = true;
  pci_warn(dev, "PXH quirk detected; SHPC device MSI disabled\n");
}
DECLARE_PCI_FIXUP(early, 0x8086, 0x0320, quirk_pcie_pxh);
DECLARE_PCI_FIXUP(early, 0x8086, 0x0321, quirk_pcie_pxh);
DECLARE_PCI_FIXUP(early, 0x8086, 0x0329, quirk_pcie_pxh);
DECLARE_PCI_FIXUP(early, 0x8086, 0x032a, quirk_pcie_pxh);
DECLARE_PCI_FIXUP(early, 0x8086, 0x032c, quirk_pcie_pxh);

static void quirk_no_msix_bridge(struct pci_dev *dev) {
  dev->msi_forbidden = true;
  pci_warn(dev, "Disabling MSI/MSI-X\n");
}
DECLARE_PCI_FIXUP_CLASS(final, 0x1c36, 0x0031, 0x0604, 8, quirk_no_msix_bridge);

static void quirk_sb800_msi_defect(struct pci_dev *dev) {
  pci_info(dev, "avoiding MSI to work around a hardware defect\n");
  dev->msi_forbidden = true;
}
DECLARE_PCI_FIXUP(final, 0x1002, 0x4386, quirk_sb800_msi_defect);
DECLARE_PCI_FIXUP(final, 0x1002, 0x4387, quirk_sb800_msi_defect);
DECLARE_PCI_FIXUP(final, 0x1002, 0x4388, quirk_sb800_msi_defect);
DECLARE_PCI_FIXUP(final, 0x1002, 0x4389, quirk_sb800_msi_defect);
DECLARE_PCI_FIXUP(final, 0x1002, 0x438a, quirk_sb800_msi_defect);
DECLARE_PCI_FIXUP(final, 0x1002, 0x438b, quirk_sb800_msi_defect);

// Thunderbolt bridges' hot-plug ports.
static void quirk_thunderbolt_hotplug_msi(struct pci_dev *pdev) {
  // Ports of these chips that do not take hot-plug devices keep MSI.
  if (!pdev->hotplug_bridge) return;
  // 0x1547 is exempt from revision 2 on; its revisions 0 and 1 are treated like the other ids.
  if (pdev->device == 0x1547 && pdev->revision >= 2) return;
  pdev->msi_forbidden = true;
}
DECLARE_PCI_FIXUP(final, 0x8086, 0x1513, quirk_thunderbolt_hotplug_msi);
DECLARE_PCI_FIXUP(final, 0x8086, 0x151a, quirk_thunderbolt_hotplug_msi);
DECLARE_PCI_FIXUP(final, 0x8086, 0x151b, quirk_thunderbolt_hotplug_msi);
DECLARE_PCI_FIXUP(final, 0x8086, 0x1547, quirk_thunderbolt_hotplug_msi);
DECLARE_PCI_FIXUP(final, 0x8086, 0x1549, quirk_thunderbolt_hotplug_msi);

static void quirk_mcp55_nic_msi(struct pci_dev *dev) {
  const char *board = dmi_get_system_info(DMI_BOARD_NAME);
  // The board name can be missing, so it is tested before strstr uses it. The match is on a
  // substring, so text before or after the name does not matter.
  if (!board || (!strstr(board, "P5N32-SLI PREMIUM") && !strstr(board, "P5N32-E SLI"))) return;
  pci_info(dev, "Disabling MSI for MCP55 NIC on P5N32-SLI\n");
  dev->msi_forbidden = true;
}
DECLARE_PCI_FIXUP(early, 0x10de, 0x0373, quirk_mcp55_nic_msi);

// Only records the defect in dev_flags and touches no register. The bit is ORed in, so flags set
// by other fixups survive.
static void quirk_msi_intx_disable_bug(struct pci_dev *dev) { dev->dev_flags |= PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG; }
#define INTX_BUG(v, id) DECLARE_PCI_FIXUP(final, v, id, quirk_msi_intx_disable_bug)
INTX_BUG(0x14e4, 0x1668); INTX_BUG(0x14e4, 0x1669); INTX_BUG(0x14e4, 0x166a); INTX_BUG(0x14e4, 0x166b);
INTX_BUG(0x14e4, 0x1678); INTX_BUG(0x14e4, 0x1679); INTX_BUG(0x1002, 0x4373); INTX_BUG(0x1002, 0x4374);
INTX_BUG(0x1002, 0x4375); INTX_BUG(0x1969, 0x1062); INTX_BUG(0x1969, 0x1063); INTX_BUG(0x1969, 0x1073);
INTX_BUG(0x1969, 0x1083); INTX_BUG(0x1969, 0x2060); INTX_BUG(0x1969, 0x2062);
#undef INTX_BUG

// SB700 SATA: the bug depends on the SMBus function's revision.
static void quirk_msi_intx_disable_ati_bug(struct pci_dev *dev) {
  // The revision that counts is that of the SMBus function 1002:4385, not that of dev. Without
  // such a function no flag is set. The range is inclusive: 0x3a sets the flag, 0x3b does not.
  struct pci_dev *p = pci_get_device(0x1002, 0x4385, nullptr);
  if (!p) return;
  if (p->revision >= 0x30 && p->revision <= 0x3a) dev->dev_flags |= PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG;
  pci_dev_put(p);
}
DECLARE_PCI_FIXUP(final, 0x1002, 0x4390, quirk_msi_intx_disable_ati_bug);
DECLARE_PCI_FIXUP(final, 0x1002, 0x4391, quirk_msi_intx_disable_ati_bug);
DECLARE_PCI_FIXUP(final, 0x1002, 0x4392, quirk_msi_intx_disable_ati_bug);
DECLARE_PCI_FIXUP(final, 0x1002, 0x4393, quirk_msi_intx_disable_ati_bug);
DECLARE_PCI_FIXUP(final, 0x1002, 0x4394, quirk_msi_intx_disable_ati_bug);

static void quirk_msi_intx_disable_qca_bug(struct pci_dev *dev) {
  // Revisions from 0x18 up are not flagged.
  if (dev->revision < 0x18) {
    pci_info(dev, "set MSI_INTX_DISABLE_BUG flag\n");
    dev->dev_flags |= PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG;
  }
}
DECLARE_PCI_FIXUP(final, 0x1969, 0x1090, quirk_msi_intx_disable_qca_bug);
DECLARE_PCI_FIXUP(final, 0x1969, 0x1091, quirk_msi_intx_disable_qca_bug);
DECLARE_PCI_FIXUP(final, 0x1969, 0x10a0, quirk_msi_intx_disable_qca_bug);
DECLARE_PCI_FIXUP(final, 0x1969, 0x10a1, quirk_msi_intx_disable_qca_bug);
DECLARE_PCI_FIXUP(final, 0x1969, 0xe091, quirk_msi_intx_disable_qca_bug);

static void quirk_nvidia_msi_masking(struct pci_dev *dev) { dev->dev_flags |= PCI_DEV_FLAGS_HAS_MSI_MASKING; }
DECLARE_PCI_FIXUP(final, 0x10de, 0x0ab8, quirk_nvidia_msi_masking);

static void quirk_broken_intx_masking(struct pci_dev *dev) { dev->intx_mask_broken = true; }
#define INTX_MASK(v, id) DECLARE_PCI_FIXUP(final, v, id, quirk_broken_intx_masking)
INTX_MASK(0x1425, 0x0030); INTX_MASK(0x1814, 0x0601); INTX_MASK(0x1b7c, 0x0004); INTX_MASK(0x10ec, 0x8169);
INTX_MASK(0x8086, 0x1572); INTX_MASK(0x8086, 0x1574); INTX_MASK(0x8086, 0x1580); INTX_MASK(0x8086, 0x1581);
INTX_MASK(0x8086, 0x1583); INTX_MASK(0x8086, 0x1584); INTX_MASK(0x8086, 0x1585); INTX_MASK(0x8086, 0x1586);
INTX_MASK(0x8086, 0x1587); INTX_MASK(0x8086, 0x1588); INTX_MASK(0x8086, 0x1589); INTX_MASK(0x8086, 0x158a);
INTX_MASK(0x8086, 0x158b); INTX_MASK(0x8086, 0x37d0); INTX_MASK(0x8086, 0x37d1); INTX_MASK(0x8086, 0x37d2);
#undef INTX_MASK

// Mellanox: INTx masking by device, and on ConnectX-4 by firmware version.
static void mellanox_check_broken_intx_masking(struct pci_dev *pdev) {
  static const u16 broken[] = {0x6340, 0x634a, 0x6354, 0x6732, 0x673c, 0x6368, 0x6750,
                               0x6372, 0x675a, 0x6764, 0x6746, 0x676e, 0x1003, 0x1007};
  // These ids are marked whatever their firmware, and the return avoids enabling and mapping the
  // device for nothing.
  for (u16 id : broken)
    if (pdev->device == id) {
      pdev->intx_mask_broken = true;
      return;
    }
  // Only these two ids have their firmware version read; other devices of the vendor leave here
  // unmarked.
  if (pdev->device != 0x1013 && pdev->device != 0x1015) return;
  // The device must decode memory before BAR 0 can be read. From here on each path has to reach
  // pci_disable_device at the end, which is why a failed mapping does not return.
  if (pci_enable_device_mem(pdev)) {
    pci_warn(pdev, "Can't enable device memory\n");
    return;
  }
  // Both words of the version are read: the mapping covers eight bytes.
  void *fw_ver = pci_iomap(pdev, 0, 8);
  if (!fw_ver) {
    pci_warn(pdev, "Can't map ConnectX-4 initialization segment\n");
  } else {
    // The words are big-endian. The first holds the minor version in its upper half and the major
    // in its lower: 0x000e000c is major 12, minor 14.
    u32 w0 = ioread32be(fw_ver), w1 = ioread32be((char *)fw_ver + 4);
    unsigned int major = w0 & 0xffff, minor = w0 >> 16, subminor = w1 & 0xffff;
    // Only the minor number decides, and 14 to 99 passes. So 12.14 keeps INTx masking, while 12.10
    // is marked as broken.
    if (minor < 14 || minor > 99) {
      pci_warn(pdev,
               "ConnectX-4: FW %u.%u.%u doesn't support INTx masking, disabling. Please upgrade FW to %d.14.1100 "
               "and up for INTx support\n",
               major, minor, subminor, pdev->device == 0x1013 ? 12 : 14);
      pdev->intx_mask_broken = true;
    }
    pci_iounmap(pdev, fw_ver);
  }
  pci_disable_device(pdev);
}
DECLARE_PCI_FIXUP(final, 0x15b3, PCI_ANY_FIXUP_ID, mellanox_check_broken_intx_masking);

// ---- boot interrupts ------------------------------------------------------------------------------

static void log_boot_irq_off(struct pci_dev *dev) {
  pci_info(dev, "disabled boot interrupts on device [%04x:%04x]\n", dev->vendor, dev->device);
}

// Device 0x25ac has its disable bit in a word at 0x40, bit 14. The other ids use bit 25 of the
// dword at 0x14c, which lies in extended configuration space. An id added to the list below takes
// the second path unless it gets a case of its own.
static void quirk_disable_intel_boot_interrupt(struct pci_dev *dev) {
  if (ioapic_quirk_off) return;
  if (dev->device == 0x25ac) {
    u16 w;
    if (pci_read_config_word(dev, 0x40, &w)) return;
    pci_write_config_word(dev, 0x40, w | (1 << 14));
  } else {
    u32 d;
    if (pci_read_config_dword(dev, 0x14c, &d)) return;
    pci_write_config_dword(dev, 0x14c, d | (1u << 25));
  }
  log_boot_irq_off(dev);
}
// The resume entry sets the bit again, since the register may lose it during sleep.
#define INTEL_BOOTIRQ(id)                                                    \
  DECLARE_PCI_FIXUP(final, 0x8086, id, quirk_disable_intel_boot_interrupt); \
  DECLARE_PCI_FIXUP(resume, 0x8086, id, quirk_disable_intel_boot_interrupt)
INTEL_BOOTIRQ(0x25ac); INTEL_BOOTIRQ(0x3c28); INTEL_BOOTIRQ(0x0e28); INTEL_BOOTIRQ(0x2f28); INTEL_BOOTIRQ(0x6f28);
INTEL_BOOTIRQ(0x2034);
#undef INTEL_BOOTIRQ

static void quirk_disable_amd_813x_boot_interrupt(struct pci_dev *dev) {
  // Revisions 0x12 and 0x13 are passed over. On the others bit 0 of 0x40 is cleared and the rest
  // of the register is kept.
  if (ioapic_quirk_off || dev->revision == 0x12 || dev->revision == 0x13) return;
  u32 d;
  if (pci_read_config_dword(dev, 0x40, &d)) return;
  pci_write_config_dword(dev, 0x40, d & ~1u);
  log_boot_irq_off(dev);
}
DECLARE_PCI_FIXUP(final, 0x1022, 0x7450, quirk_disable_amd_813x_boot_interrupt);
DECLARE_PCI_FIXUP(resume, 0x1022, 0x7450, quirk_disable_amd_813x_boot_interrupt);
DECLARE_PCI_FIXUP(final, 0x1022, 0x7458, quirk_disable_amd_813x_boot_interrupt);
DECLARE_PCI_FIXUP(resume, 0x1022, 0x7458, quirk_disable_amd_813x_boot_interrupt);

static void quirk_disable_amd_8111_boot_interrupt(struct pci_dev *dev) {
  if (ioapic_quirk_off) return;
  u16 w;
  if (pci_read_config_word(dev, 0x56, &w)) return;
  // Zero means there is nothing to turn off. Otherwise the whole word is cleared, not a single
  // bit.
  if (!w) {
    pci_info(dev, "boot interrupts on device [%04x:%04x] already disabled\n", dev->vendor, dev->device);
    return;
  }
  pci_write_config_word(dev, 0x56, 0);
  log_boot_irq_off(dev);
}
DECLARE_PCI_FIXUP(final, 0x1022, 0x746b, quirk_disable_amd_8111_boot_interrupt);
DECLARE_PCI_FIXUP(resume, 0x1022, 0x746b, quirk_disable_amd_8111_boot_interrupt);

// ServerWorks HT1000: the boot-interrupt table through its index port pair.
static void quirk_disable_broadcom_boot_interrupt(struct pci_dev *dev) {
  if (ioapic_quirk_off) return;
  u32 saved;
  if (pci_read_config_dword(dev, 0x64, &saved)) return;
  // Bit 0 must be on while the port pair is used. Writing the saved value back after the loop
  // returns the register to the state in which it was found.
  pci_write_config_dword(dev, 0x64, saved | 1);
  // Covers 32 entries, 0x10 to 0x2f. The index goes to 0xc00 before the data goes to 0xc01,
  // because the data port acts on the entry selected last.
  for (u8 irq = 0x10; irq < 0x30; irq++) {
    outb(irq, 0xc00);
    outb(0, 0xc01);
  }
  pci_write_config_dword(dev, 0x64, saved);
  log_boot_irq_off(dev);
}
DECLARE_PCI_FIXUP(final, 0x1166, 0x0205, quirk_disable_broadcom_boot_interrupt);
DECLARE_PCI_FIXUP(resume, 0x1166, 0x0205, quirk_disable_broadcom_boot_interrupt);

static int dmi_disable_ioapicreroute(const struct dmi_system_id *d) {
  // Nothing here lowers ioapic_reroute_off again, so one match holds for all later devices and
  // resumes.
  ioapic_reroute_off = 1;
  printk(KERN_INFO "%s detected: disable boot interrupt reroute\n", d->ident);
  return 0;
}
// The empty last entry ends the table and must stay last.
static const struct dmi_system_id boot_interrupt_dmi_table[] = {
    {.callback = dmi_disable_ioapicreroute, .ident = "ASUSTek Computer INC. M2N-LR",
     .matches = {DMI_MATCH(DMI_SYS_VENDOR, "ASUSTek Computer INC."), DMI_MATCH(DMI_PRODUCT_NAME, "M2N-LR")}},
    {},
};

static void quirk_reroute_to_boot_interrupts_intel(struct pci_dev *dev) {
  // This has to run before the next line, because its callback may set the ioapic_reroute_off
  // tested there. Repeating it for each device and each resume just sets the same value again.
  dmi_check_system(boot_interrupt_dmi_table);
  if (ioapic_quirk_off || ioapic_reroute_off) return;
  // Only a mark on the device; no chipset register is written here.
  dev->irq_reroute_variant = 1;
  pci_info(dev, "rerouting interrupts for [%04x:%04x]\n", dev->vendor, dev->device);
}
#define REROUTE(id)                                                              \
  DECLARE_PCI_FIXUP(final, 0x8086, id, quirk_reroute_to_boot_interrupts_intel); \
  DECLARE_PCI_FIXUP(resume, 0x8086, id, quirk_reroute_to_boot_interrupts_intel)
REROUTE(0x0370); REROUTE(0x0372); REROUTE(0x2670); REROUTE(0x0329); REROUTE(0x032a); REROUTE(0x032c);
REROUTE(0x0330); REROUTE(0x0332);
#undef REROUTE

// ---- VIA and NVIDIA interrupt lines -------------------------------------------------------------------

static void quirk_via_bridge(struct pci_dev *dev) {
  switch (dev->device) {
  // The parts of the 0x0686 are functions of one device that can sit in any slot, so the window
  // shrinks to that slot.
  case 0x0686:
    via_vlink_dev_lo = (int)PCI_SLOT(dev->devfn);
    via_vlink_dev_hi = (int)PCI_SLOT(dev->devfn);
    break;
  // These cases move only the lower end. With the upper end at its initial 18, 0x3177 gives slots
  // 16 to 18.
  case 0x3074: case 0x3109: case 0x3147: case 0x8231: via_vlink_dev_lo = 17; break;
  case 0x3177: via_vlink_dev_lo = 16; break;
  case 0x3227: case 0x3337: via_vlink_dev_lo = 15; break;
  default: break;
  }
}
DECLARE_PCI_FIXUP(header, 0x1106, 0x0686, quirk_via_bridge);
DECLARE_PCI_FIXUP(header, 0x1106, 0x3074, quirk_via_bridge);
DECLARE_PCI_FIXUP(header, 0x1106, 0x3109, quirk_via_bridge);
DECLARE_PCI_FIXUP(header, 0x1106, 0x3147, quirk_via_bridge);
DECLARE_PCI_FIXUP(header, 0x1106, 0x3177, quirk_via_bridge);
DECLARE_PCI_FIXUP(header, 0x1106, 0x3227, quirk_via_bridge);
DECLARE_PCI_FIXUP(header, 0x1106, 0x3337, quirk_via_bridge);
DECLARE_PCI_FIXUP(header, 0x1106, 0x8231, quirk_via_bridge);

// Devices inside a VIA south bridge take their interrupt line from the
// line register only; it must agree with the routed irq.
static void quirk_via_vlink(struct pci_dev *dev) {
  if (via_vlink_dev_lo == -1) return;
  // Zero means that no interrupt is assigned, and numbers above 15 are outside the legacy range
  // this fixup deals with.
  if (!dev->irq || dev->irq > 15) return;
  if (dev->bus->number != 0) return;
  int slot = (int)PCI_SLOT(dev->devfn);
  // With a window of 16 to 18, a function at 00:10.0 (slot 16) goes on, one at 00:0f.0 (slot 15)
  // is left alone.
  if (slot > via_vlink_dev_hi || slot < via_vlink_dev_lo) return;
  u8 irq;
  if (pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq)) return;
  // The register is written, after the delay, only when it disagrees with dev->irq, so enabling a
  // device again usually costs just one read.
  if (irq != dev->irq) {
    pci_info(dev, "VIA VLink IRQ fixup, from %d to %d\n", irq, dev->irq);
    __udelay(15);
    pci_write_config_byte(dev, PCI_INTERRUPT_LINE, (u8)dev->irq);
  }
}
DECLARE_PCI_FIXUP(enable, 0x1106, PCI_ANY_FIXUP_ID, quirk_via_vlink);

static void quirk_via_acpi(struct pci_dev *d) {
  u8 irq;
  if (pci_read_config_byte(d, 0x42, &irq)) return;
  // The mask 0x0d leaves out bit 1, so a low nibble of 0 or 2 does not change d->irq; irq 2 is the
  // cascade input of the legacy interrupt controllers. The upper bits are dropped: 0x29 gives irq
  // 9.
  if (irq & 0x0d) d->irq = irq & 0x0f;
}
DECLARE_PCI_FIXUP(header, 0x1106, 0x3040, quirk_via_acpi);
DECLARE_PCI_FIXUP(header, 0x1106, 0x3057, quirk_via_acpi);

static void quirk_via_ioapic(struct pci_dev *dev) {
  // Without an I/O APIC in use the register gets 0, which turns external routing off. The same
  // value picks the wording of the message.
  u8 tmp = ioapic_count() > 0 ? 0x1f : 0;
  pci_info(dev, "%sbling VIA external APIC routing\n", tmp ? "Ena" : "Disa");
  pci_write_config_byte(dev, 0x58, tmp);
}
DECLARE_PCI_FIXUP(final, 0x1106, 0x0686, quirk_via_ioapic);
DECLARE_PCI_FIXUP(resume_early, 0x1106, 0x0686, quirk_via_ioapic);

static void quirk_via_vt8237_bypass_apic_deassert(struct pci_dev *dev) {
  u8 misc;
  if (pci_read_config_byte(dev, 0x5b, &misc)) return;
  // Already set, so neither the message nor the write is needed.
  if (misc & 0x08) return;
  pci_info(dev, "Bypassing VIA 8237 APIC De-Assert Message\n");
  pci_write_config_byte(dev, 0x5b, misc | 0x08);
}
DECLARE_PCI_FIXUP(final, 0x1106, 0x3227, quirk_via_vt8237_bypass_apic_deassert);
DECLARE_PCI_FIXUP(resume_early, 0x1106, 0x3227, quirk_via_vt8237_bypass_apic_deassert);

static void quirk_nvidia_mcp55_irq_routing(struct pci_dev *dev) {
  // A function without a HyperTransport capability is left as firmware set it.
  if (!pci_find_capability(dev, PCI_CAP_ID_HT)) return;
  u32 reg;
  if (pci_read_config_dword(dev, 0x74, &reg)) return;
  // 0x8004 is bits 2 and 15. Either one is enough to trigger the rewrite, which clears both and
  // keeps the rest: 0x8005 becomes 0x0001.
  if (!(reg & 0x8004)) return;
  pci_info(dev, "Rewriting IRQ routing register on MCP55\n");
  pci_write_config_dword(dev, 0x74, reg & ~0x8004u);
}
DECLARE_PCI_FIXUP(early, 0x10de, 0x0360, quirk_nvidia_mcp55_irq_routing);
DECLARE_PCI_FIXUP(early, 0x10de, 0x0364, quirk_nvidia_mcp55_irq_routing);

// ---- devices firmware left interrupting -------------------------------------------------------------

static bool is_e100_device(u16 d) {
  // Inclusive ranges, with lo equal to hi for a single id. 0x1033 falls in 0x1030 to 0x1034, while
  // 0x1035 is in none.
  static const struct {
    u16 lo, hi;
  } ids[] = {{0x1029, 0x1029}, {0x1030, 0x1034}, {0x1038, 0x103e}, {0x1050, 0x1057}, {0x1059, 0x1059},
             {0x1064, 0x106b}, {0x1091, 0x1095}, {0x1209, 0x1209}, {0x1229, 0x1229}, {0x2449, 0x2449},
             {0x2459, 0x2459}, {0x245d, 0x245d}, {0x27dc, 0x27dc}};
  for (const auto &r : ids)
    if (d >= r.lo && d <= r.hi) return true;
  return false;
}

static void quirk_e100_interrupt(struct pci_dev *dev) {
  // The entry below matches any Ethernet function of the vendor, so the id list has to filter out
  // the chips with a different register layout.
  if (!is_e100_device(dev->device)) return;
  u16 command;
  if (pci_read_config_word(dev, PCI_COMMAND, &command)) return;
  // The registers can be read only if memory decoding is on and BAR 0 has an address. Both are
  // checked, not changed.
  if (!(command & PCI_COMMAND_MEMORY) || !pci_resource_start(dev, 0)) return;
  // No power management capability means there is no sleep state to rule out. A nonzero state
  // field means the device is not in D0, where its memory registers do not answer, so it is left
  // alone.
  if (dev->pm_cap_offset) {
    u16 pmcsr;
    if (pci_read_config_word(dev, dev->pm_cap_offset + PCI_PM_CTRL, &pmcsr)) return;
    if (pmcsr & PCI_PM_CTRL_STATE_MASK) return;
  }
  void *csr = pci_iomap(dev, 0, 8);
  if (!csr) {
    pci_warn(dev, "Can't map e100 registers\n");
    return;
  }
  // Zero in this byte means that interrupts are not masked; writing 1 masks them. A nonzero byte
  // is left as it is.
  if (ioread8((char *)csr + 3) == 0) {
    pci_warn(dev, "Firmware left e100 interrupts enabled; disabling\n");
    iowrite8(1, (char *)csr + 3);
  }
  pci_iounmap(dev, csr);
}
DECLARE_PCI_FIXUP_CLASS(final, 0x8086, PCI_ANY_FIXUP_ID, 0x0200, 8, quirk_e100_interrupt);

static void disable_igfx_irq(struct pci_dev *dev) {
  void *regs = pci_iomap(dev, 0, 0);
  if (!regs) {
    pci_warn(dev, "igfx quirk: Can't iomap PCI device\n");
    return;
  }
  // The register occupies offsets 0x4400c to 0x4400f, so the mapping of BAR 0 has to reach at
  // least 0x44010 bytes.
  char *iir = (char *)regs + 0x4400c;
  // Any bit set is taken as interrupts left on, and the whole register is then cleared. The
  // mapping is released in either case.
  if (ioread32(iir)) {
    pci_warn(dev, "BIOS left Intel GPU interrupts enabled; disabling\n");
    iowrite32(0, iir);
  }
  pci_iounmap(dev, regs);
}
DECLARE_PCI_FIXUP(final, 0x8086, 0x0042, disable_igfx_irq);
DECLARE_PCI_FIXUP(final, 0x8086, 0x0046, disable_igfx_irq);
DECLARE_PCI_FIXUP(final, 0x8086, 0x004a, disable_igfx_irq);
DECLARE_PCI_FIXUP(final, 0x8086, 0x0102, disable_igfx_irq);
DECLARE_PCI_FIXUP(final, 0x8086, 0x0106, disable_igfx_irq);
DECLARE_PCI_FIXUP(final, 0x8086, 0x010a, disable_igfx_irq);
DECLARE_PCI_FIXUP(final, 0x8086, 0x0152, disable_igfx_irq);
