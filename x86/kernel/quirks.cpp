// Chipset fixups the PCI core runs at their stage: HPET force-enable for
// chipsets whose firmware hid the block, its re-enable on resume, the VIA
// bridge DAC limit, the ATI SBx00 MSI flag and the AMD scrub settings.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/bug.h"
#include "nolvo/init.h"
#include "nolvo/io.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/rwsem.h"
#include "nolvo/setup.h"
#include "nolvo/string.h"
#include "nolvo/x86/fixmap.h"
#include "nolvo/x86/hpet.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/pci-direct.h"
#include "nolvo/x86/quirks.h"

// Finds or switches on an HPET that the firmware did not announce, and applies a few other
// per-chipset settings, in handlers the PCI core calls for matching device ids. Each force-enable
// handler first checks whether an address is already known, so the first to store a nonzero
// hpet_forced_base wins and the later ones do nothing. Handlers that switched the block on also
// record how they did it, and hpet_forced_reenable uses that record on resume to repeat the
// register writes. Mapping and port access go through chipset_io, while the handlers reach
// configuration space with the pci_* helpers directly.
u32 hpet_forced_base;
// Selects the arm of hpet_forced_reenable that repeats the enable on resume.
enum hpet_force_kind hpet_forced_kind;
// Holds the reference taken by remember_dev, so the device is still valid at resume. The ICH path
// leaves it alone and works through ich_rcba_window instead.
struct pci_dev *hpet_forced_dev;
// Set only when the ICH enable bit was written and read back set. The mapping is then kept,
// because resume writes the same register through it.
void *ich_rcba_window;
bool hpet_no_msi_channels;
// Set by "iommu=usedac" and read by via_bridge_no_dac, which then leaves the bridge's devices
// unrestricted.
bool iommu_usedac;

// ---- the machine's accessors ----------------------------------------------------------------------

static u8 machine_in8(u16 port) { return inb(port); }
static void machine_out8(u8 val, u16 port) { outb(val, port); }
static void *machine_early_map(u64 phys, unsigned long size) { return early_ioremap((unsigned long)phys, size); }
static void *machine_map(u64 phys, unsigned long size) { return ioremap(phys, size); }
static void machine_unmap(void *addr) { iounmap(addr); }
static int table_found(struct acpi_table_header *) { return 0; }
// The callback does no work with the table; the answer is the return code of acpi_table_parse
// alone.
static bool machine_table_present(const char *signature) { return acpi_table_parse(signature, table_found) == 0; }

const struct chipset_quirk_access chipset_machine_io = {
    early_config_read32, early_config_read16, early_config_read8, early_config_write32, early_config_write16,
    early_config_write8,  machine_in8,         machine_out8,       machine_early_map,    early_iounmap,
    machine_map,          machine_unmap,       machine_table_present,
};
// A writable copy of the constant table above. The fixups call through this one, so replacing a
// member changes what they use.
struct chipset_quirk_access chipset_io = chipset_machine_io;

// "iommu=" with comma-separated options.
// Only "usedac" is read: this system drives no IOMMU, so the word's other
// options have nothing to set.
static int __init iommu_setup_word(char *value) {
  // A missing value is refused here, before strchr would read through the null pointer.
  if (!value) return -EINVAL;
  for (char *opt = value; opt && *opt;) {
    // Splits the string in place, overwriting each comma with a terminator. For "soft,usedac" the
    // first pass compares "soft" and moves on, and the second matches "usedac". A trailing comma
    // leaves an empty option, which ends the loop.
    char *comma = strchr(opt, ',');
    if (comma) *comma = '\0';
    if (!strcmp(opt, "usedac")) iommu_usedac = true;
    opt = comma ? comma + 1 : nullptr;
  }
  return 0;
}
early_param("iommu", iommu_setup_word);

// ---- HPET force-enable ----------------------------------------------------------------------------

#define HPET_FORCED_DEFAULT 0xfed00000u

// The firmware's address, or one a fixup already found, leaves the chipset alone.
static bool hpet_address_known(void) { return hpet_base_address || hpet_forced_base; }

// True tells the caller to stop. Callers test hpet_address_known first, so the hint is printed
// only while no HPET address is known.
static bool hpet_force_missing(void) {
  if (hpet_force) return false;
  printk(KERN_INFO "HPET not enabled in BIOS. You might try hpet=force boot option\n");
  return true;
}

// "HPET at" for a block the firmware had enabled, "Force enabled HPET at"
// for one a fixup enabled.
static void forced(struct pci_dev *dev, bool by_fixup) {
  // The address printed is read from hpet_forced_base, so callers must store it before calling.
  if (by_fixup)
    dev_printk(KERN_DEBUG, &dev->dev, "Force enabled HPET at 0x%lx\n", (unsigned long)hpet_forced_base);
  else
    dev_printk(KERN_DEBUG, &dev->dev, "HPET at 0x%lx\n", (unsigned long)hpet_forced_base);
}

static void remember_dev(struct pci_dev *dev, enum hpet_force_kind kind) {
  hpet_forced_dev = pci_dev_get(dev);
  hpet_forced_kind = kind;
}

static void ich_force_enable_hpet(struct pci_dev *dev) {
  if (hpet_address_known()) return;
  u32 rcba = 0;
  pci_read_config_dword(dev, 0xf0, &rcba);
  // Keeps the 16 KiB aligned base and drops the low 14 bits, which are not address: 0xfed1c001
  // gives 0xfed1c000. A base of zero is taken to mean the block is disabled.
  rcba &= 0xffffc000u;
  if (!rcba) {
    dev_printk(KERN_DEBUG, &dev->dev, "RCBA disabled; cannot force enable HPET\n");
    return;
  }
  void *window = chipset_io.map(rcba, 0x4000);
  if (!window) {
    dev_printk(KERN_DEBUG, &dev->dev, "ioremap failed; cannot force enable HPET\n");
    return;
  }
  // The offset lies inside the 0x4000 bytes mapped above. With a base of 0xfed1c000 the register
  // is at 0xfed1f404.
  volatile u8 *reg = (volatile u8 *)window + 0x3404;
  u32 val = readl(reg);
  // Bit 7 is the enable bit, and bits 0-1 choose one of four addresses 4 KiB apart: a value of
  // 0x82 means 0xfed02000.
  if (val & 0x80) {
    // The firmware enabled it; only the address was not announced.
    hpet_forced_base = HPET_FORCED_DEFAULT | ((val & 3) << 12);
    forced(dev, true);
    chipset_io.unmap(window);
    return;
  }
  writel(val | 0x80, reg);
  // Reading back shows whether the chipset accepted the bit; the address is taken from this value,
  // not from the one written.
  val = readl(reg);
  if (val & 0x80) {
    hpet_forced_base = HPET_FORCED_DEFAULT | ((val & 3) << 12);
    hpet_forced_kind = HPET_FORCE_ICH;
    // Must stay mapped from here on, since hpet_forced_reenable stops the kernel if this pointer
    // is null for the ICH kind.
    ich_rcba_window = window;
    forced(dev, true);
  } else {
    hpet_forced_base = 0;
    chipset_io.unmap(window);
    dev_printk(KERN_DEBUG, &dev->dev, "Failed to force enable HPET\n");
  }
}

// Old ICH: dword 0xd0, bit 17 enables, bits 15-16 select the address.
static u32 old_ich_address(u32 val) { return HPET_FORCED_DEFAULT | (((val >> 15) & 3) << 12); }
// Clears bits 15-17 and then sets only bit 17, so the enabled block lands at address choice 0,
// which is 0xfed00000. For example 0x00018000 becomes 0x00020000. Other bits are kept.
static u32 old_ich_enable_value(u32 val) { return (val & ~(7u << 15)) | (4u << 15); }

static void old_ich_force_enable_hpet(struct pci_dev *dev) {
  if (hpet_address_known()) return;
  u32 val = 0;
  pci_read_config_dword(dev, 0xd0, &val);
  // Already enabled: the address in use is adopted, whichever of the four it is, and no device or
  // kind is recorded, so this path asks for nothing on resume.
  if (val & (1u << 17)) {
    hpet_forced_base = old_ich_address(val);
    forced(dev, false);
    return;
  }
  pci_write_config_dword(dev, 0xd0, old_ich_enable_value(val));
  pci_read_config_dword(dev, 0xd0, &val);
  // Only a bit that reads back set counts as success. Otherwise hpet_forced_base stays zero and
  // another fixup may still try.
  if (val & (1u << 17)) {
    hpet_forced_base = old_ich_address(val);
    remember_dev(dev, HPET_FORCE_OLD_ICH);
    forced(dev, true);
  } else {
    dev_printk(KERN_DEBUG, &dev->dev, "Failed to force enable HPET\n");
  }
}

// The same, on chipsets where it is done only when asked for.
static void old_ich_force_enable_hpet_user(struct pci_dev *dev) {
  if (hpet_address_known() || !hpet_force) return;
  old_ich_force_enable_hpet(dev);
}

// Touches no register: the block is taken to be at the default address. HPET_FORCE_NONE has no arm
// in hpet_forced_reenable, so resume returns without doing anything.
static void fixed_address_force_enable_hpet(struct pci_dev *dev) {
  if (hpet_address_known()) return;
  hpet_forced_base = HPET_FORCED_DEFAULT;
  hpet_forced_kind = HPET_FORCE_NONE;
  forced(dev, true);
}

static void via_force_enable_hpet(struct pci_dev *dev) {
  if (hpet_address_known() || hpet_force_missing()) return;
  u32 val = 0;
  pci_read_config_dword(dev, 0x68, &val);
  // Bit 7 enables the block and bits 10-31 hold its address, so masking the low ten bits removes
  // the enable bit: 0xfed00080 gives 0xfed00000.
  if (val & 0x80) {
    hpet_forced_base = val & 0xfffffc00u;
    forced(dev, false);
    return;
  }
  pci_write_config_dword(dev, 0x68, HPET_FORCED_DEFAULT | 0x80);
  pci_read_config_dword(dev, 0x68, &val);
  if (val & 0x80) {
    hpet_forced_base = val & 0xfffffc00u;
    remember_dev(dev, HPET_FORCE_VIA);
    forced(dev, true);
  } else {
    dev_printk(KERN_DEBUG, &dev->dev, "Failed to force enable HPET\n");
  }
}

static void nvidia_force_enable_hpet(struct pci_dev *dev) {
  if (hpet_address_known() || hpet_force_missing()) return;
  u32 val = 0;
  // Bit 0 goes in with the address, so 0xfed00001 is written, and the bit is masked off again when
  // the address is taken from the value read back.
  pci_write_config_dword(dev, 0x44, HPET_FORCED_DEFAULT | 1);
  pci_read_config_dword(dev, 0x44, &val);
  hpet_forced_base = val & ~1u;
  remember_dev(dev, HPET_FORCE_NVIDIA);
  forced(dev, true);
}

// Sets bit 0 of the SB4x0 power-management register 0x72 through its
// index and data ports; whether it reads back set.
static bool sb4x0_pm_enable_hpet(void) {
  // The accessor takes the value first and the port second. 0xcd6 selects the register and 0xcd7
  // carries its data; the index is selected again before each data access.
  chipset_io.port_out8(0x72, 0xcd6);
  u8 b = chipset_io.port_in8(0xcd7);
  chipset_io.port_out8(0x72, 0xcd6);
  chipset_io.port_out8(b | 1, 0xcd7);
  chipset_io.port_out8(0x72, 0xcd6);
  b = chipset_io.port_in8(0xcd7);
  return b & 1;
}

static void ati_force_enable_hpet(struct pci_dev *dev) {
  if (hpet_address_known() || hpet_force_missing()) return;
  u8 b = 0;
  u32 d = 0;
  // Error codes are ORed together, so one warning covers all five configuration accesses. The
  // revision is read after both writes.
  int err = pci_read_config_byte(dev, 0xac, &b);
  b &= (u8)~0x20;
  err |= pci_write_config_byte(dev, 0xac, b);
  err |= pci_read_config_dword(dev, 0x70, &d);
  d |= 1u << 8;
  err |= pci_write_config_dword(dev, 0x70, d);
  err |= pci_read_config_dword(dev, 0x08, &d);
  u32 revision = d & 0xff;
  dev_printk(KERN_DEBUG, &dev->dev, "SB4X0 revision 0x%x\n", revision);
  WARN_ONCE(err, "ati_force_enable_hpet: configuration access failed\n");
  // Revisions up to 0x81 stop here without an HPET address, though the writes to 0xac and 0x70
  // have already been made.
  if (revision <= 0x81) return;

  u32 address = 0;
  pci_write_config_dword(dev, 0x14, HPET_FORCED_DEFAULT);
  pci_read_config_dword(dev, 0x14, &address);
  // Two separate enables must hold, this one and bit 10 of dword 0x64. If either does not read
  // back set, the function leaves before storing an address.
  if (!sb4x0_pm_enable_hpet()) return;
  pci_read_config_dword(dev, 0x64, &d);
  d |= 1u << 10;
  pci_write_config_dword(dev, 0x64, d);
  pci_read_config_dword(dev, 0x64, &d);
  if (!(d & (1u << 10))) return;
  // Stored last, because a nonzero base makes every later force-enable fixup treat the HPET as
  // found.
  hpet_forced_base = address;
  remember_dev(dev, HPET_FORCE_ATI);
  forced(dev, true);
}

// Repeats on resume the enable that worked at boot, picking the registers by hpet_forced_kind.
// Where the enable bit is read back, a failure is fatal through BUG_ON. Kinds without an arm, and
// arms whose base or device is missing, return before the final message.
void hpet_forced_reenable(void) {
  struct pci_dev *dev = hpet_forced_dev;
  u32 val = 0;
  switch (hpet_forced_kind) {
    case HPET_FORCE_OLD_ICH:
      if (!hpet_forced_base || !dev) return;
      pci_read_config_dword(dev, 0xd0, &val);
      pci_write_config_dword(dev, 0xd0, old_ich_enable_value(val));
      pci_read_config_dword(dev, 0xd0, &val);
      // Bits 15-17 must read as 4, meaning enabled with address choice 0, which is exactly what
      // old_ich_enable_value writes.
      BUG_ON(((val >> 15) & 7) != 4);
      break;
    case HPET_FORCE_ICH: {
      if (!hpet_forced_base) return;
      BUG_ON(!ich_rcba_window);
      volatile u8 *reg = (volatile u8 *)ich_rcba_window + 0x3404;
      val = readl(reg);
      // Written only if the bit was lost; the check below reads the register afresh in both cases.
      if (!(val & 0x80)) writel(val | 0x80, reg);
      BUG_ON(!(readl(reg) & 0x80));
      break;
    }
    case HPET_FORCE_VIA:
      if (!hpet_forced_base || !dev) return;
      pci_write_config_dword(dev, 0x68, HPET_FORCED_DEFAULT | 0x80);
      pci_read_config_dword(dev, 0x68, &val);
      BUG_ON(!(val & 0x80));
      break;
    case HPET_FORCE_NVIDIA:
      if (!dev) return;
      pci_write_config_dword(dev, 0x44, HPET_FORCED_DEFAULT | 1);
      break;
    case HPET_FORCE_ATI:
      if (!dev) return;
      pci_write_config_dword(dev, 0x14, HPET_FORCED_DEFAULT);
      break;
    default:
      return;
  }
  printk(KERN_DEBUG "Force enabled HPET at resume\n");
}

// The ICH ids act without being asked, as do 0x24d0 and 0x24dc of the older group. The ids bound
// to old_ich_force_enable_hpet_user need hpet_force set.
DECLARE_PCI_FIXUP_SECTION(header, 0x8086, 0x2640, PCI_ANY_FIXUP_CLASS, 0, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x8086, 0x2641, PCI_ANY_FIXUP_CLASS, 0, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x8086, 0x2670, PCI_ANY_FIXUP_CLASS, 0, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x8086, 0x27b8, PCI_ANY_FIXUP_CLASS, 0, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x8086, 0x27b9, PCI_ANY_FIXUP_CLASS, 0, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x8086, 0x27bd, PCI_ANY_FIXUP_CLASS, 0, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x8086, 0x2811, PCI_ANY_FIXUP_CLASS, 0, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x8086, 0x2815, PCI_ANY_FIXUP_CLASS, 0, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x8086, 0x2916, PCI_ANY_FIXUP_CLASS, 0, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x8086, 0x3a16, PCI_ANY_FIXUP_CLASS, 0, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x8086, 0x24d0, PCI_ANY_FIXUP_CLASS, 0, old_ich_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x8086, 0x24dc, PCI_ANY_FIXUP_CLASS, 0, old_ich_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x8086, 0x2480, PCI_ANY_FIXUP_CLASS, 0, old_ich_force_enable_hpet_user);
DECLARE_PCI_FIXUP_SECTION(header, 0x8086, 0x248c, PCI_ANY_FIXUP_CLASS, 0, old_ich_force_enable_hpet_user);
DECLARE_PCI_FIXUP_SECTION(header, 0x8086, 0x24c0, PCI_ANY_FIXUP_CLASS, 0, old_ich_force_enable_hpet_user);
DECLARE_PCI_FIXUP_SECTION(header, 0x8086, 0x24cc, PCI_ANY_FIXUP_CLASS, 0, old_ich_force_enable_hpet_user);
DECLARE_PCI_FIXUP_SECTION(header, 0x8086, 0x25a1, PCI_ANY_FIXUP_CLASS, 0, old_ich_force_enable_hpet_user);
DECLARE_PCI_FIXUP_SECTION(header, 0x8086, 0x8183, PCI_ANY_FIXUP_CLASS, 0, fixed_address_force_enable_hpet);
// The VIA, ATI and NVIDIA force-enable handlers do nothing but print a hint unless hpet_force is
// set.
DECLARE_PCI_FIXUP_SECTION(header, 0x1106, 0x3177, PCI_ANY_FIXUP_CLASS, 0, via_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x1106, 0x3227, PCI_ANY_FIXUP_CLASS, 0, via_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x1106, 0x8324, PCI_ANY_FIXUP_CLASS, 0, via_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x1002, 0x4372, PCI_ANY_FIXUP_CLASS, 0, ati_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x10de, 0x0050, PCI_ANY_FIXUP_CLASS, 0, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x10de, 0x0051, PCI_ANY_FIXUP_CLASS, 0, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x10de, 0x0260, PCI_ANY_FIXUP_CLASS, 0, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x10de, 0x0360, PCI_ANY_FIXUP_CLASS, 0, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x10de, 0x0361, PCI_ANY_FIXUP_CLASS, 0, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x10de, 0x0362, PCI_ANY_FIXUP_CLASS, 0, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x10de, 0x0363, PCI_ANY_FIXUP_CLASS, 0, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x10de, 0x0364, PCI_ANY_FIXUP_CLASS, 0, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x10de, 0x0365, PCI_ANY_FIXUP_CLASS, 0, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x10de, 0x0366, PCI_ANY_FIXUP_CLASS, 0, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_SECTION(header, 0x10de, 0x0367, PCI_ANY_FIXUP_CLASS, 0, nvidia_force_enable_hpet);

// ---- other chipset fixups -------------------------------------------------------------------------

// VIA bridges cannot pass 64-bit DMA addresses: the devices behind one are
// held to 32 bits unless "iommu=usedac" was given.
static void via_bridge_no_dac(struct pci_dev *dev) {
  // A bridge with no subordinate bus has no device list to walk.
  if (iommu_usedac || !dev->subordinate) return;
  pci_info(dev, "disabling DAC on VIA PCI bridge\n");
  // Held for reading across the walk, so the list of devices on the bus cannot change under it.
  down_read(&pci_topology_lock);
  struct pci_dev *child;
  list_for_each_entry(child, &dev->subordinate->device_list, bus_node) child->dev.bus_dma_limit = 0xffffffffull;
  up_read(&pci_topology_lock);
}
// The class code is shifted right by 8 before the comparison, so 0x060400 and 0x060401 both match
// 0x0604, a PCI-to-PCI bridge of any programming interface.
DECLARE_PCI_FIXUP_CLASS(final, 0x1106, PCI_ANY_FIXUP_ID, 0x0604, 8, via_bridge_no_dac);

static void ati_sbx00_no_hpet_msi(struct pci_dev *) { hpet_no_msi_channels = true; }
DECLARE_PCI_FIXUP_SECTION(header, 0x1002, 0x4385, PCI_ANY_FIXUP_CLASS, 0, ati_sbx00_no_hpet_msi);

// Intel parts whose registers are read and left as they are here.
static void intel_read_only_84(struct pci_dev *dev) {
  u32 v;
  pci_read_config_dword(dev, 0x84, &v);
}
static void intel_read_only_84_98(struct pci_dev *dev) {
  u32 v;
  pci_read_config_dword(dev, 0x84, &v);
  pci_read_config_dword(dev, 0x98, &v);
}
DECLARE_PCI_FIXUP_SECTION(early, 0x8086, 0x0ec3, PCI_ANY_FIXUP_CLASS, 0, intel_read_only_84);
DECLARE_PCI_FIXUP_SECTION(early, 0x8086, 0x2fc0, PCI_ANY_FIXUP_CLASS, 0, intel_read_only_84);
DECLARE_PCI_FIXUP_SECTION(early, 0x8086, 0x6fc0, PCI_ANY_FIXUP_CLASS, 0, intel_read_only_84);
DECLARE_PCI_FIXUP_SECTION(early, 0x8086, 0x2083, PCI_ANY_FIXUP_CLASS, 0, intel_read_only_84_98);

// AMD 0x1533: DRAM scrubbing and scrub redirection off.
static void amd_disable_scrub(struct pci_dev *dev) {
  u32 v = 0;
  pci_read_config_dword(dev, 0x58, &v);
  // Written back only if one of the low five bits is set, with the rest of the dword kept:
  // 0x00160016 becomes 0x00160000. Bit 0 of 0x5c is handled the same way below.
  if (v & 0x1f) pci_write_config_dword(dev, 0x58, v & ~0x1fu);
  pci_read_config_dword(dev, 0x5c, &v);
  if (v & 1) pci_write_config_dword(dev, 0x5c, v & ~1u);
}
DECLARE_PCI_FIXUP_SECTION(final, 0x1022, 0x1533, PCI_ANY_FIXUP_CLASS, 0, amd_disable_scrub);
