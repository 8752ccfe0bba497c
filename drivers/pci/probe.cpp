// Bringing a function into existence: probing an address, reading the
// header, sizing the base address registers and bridge windows, the size
// of configuration space, payload settings against the upstream bridge,
// and the registration with the device model.
#include "nolvo/kernel.h"
#include "nolvo/bitmap.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/hex.h"
#include "nolvo/pci.h"
#include "nolvo/pci_acpi.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "pci_internal.h"

// ---- bus speeds --------------------------------------------------------------------------------

const char *pci_speed_string(unsigned int speed) {
  static const char *const names[] = {
      "33 MHz PCI", "66 MHz PCI", "66 MHz PCI-X", "100 MHz PCI-X", "133 MHz PCI-X", nullptr, nullptr, nullptr,
      nullptr, "66 MHz PCI-X 266", "100 MHz PCI-X 266", "133 MHz PCI-X 266", "Unknown AGP", "1x AGP", "2x AGP",
      "4x AGP", "8x AGP", "66 MHz PCI-X 533", "100 MHz PCI-X 533", "133 MHz PCI-X 533", "2.5 GT/s PCIe",
      "5.0 GT/s PCIe", "8.0 GT/s PCIe", "16.0 GT/s PCIe", "32.0 GT/s PCIe",
  };
  if (speed < ARRAY_SIZE(names)) return names[speed];
  return "Unknown";
}

unsigned int pcie_link_speed_value(unsigned int field) {
  static const u8 table[16] = {PCI_SPEED_UNKNOWN, PCIE_SPEED_2_5GT, PCIE_SPEED_5_0GT, PCIE_SPEED_8_0GT,
                               PCIE_SPEED_16_0GT, PCIE_SPEED_32_0GT, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
                               PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
                               PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN};
  return table[field & 0xf];
}

void pcie_update_link_speed(struct pci_bus *bus, u16 link_status) {
  bus->current_speed = (u8)pcie_link_speed_value(link_status & PCI_EXP_LNKSTA_CLS);
}

// ---- records -----------------------------------------------------------------------------------

static void pci_release_dev(struct device *dev) {
  struct pci_dev *pdev = to_pci_dev(dev);
  pci_vpd_free(pdev);
  pci_sriov_free(pdev);
  pci_free_cap_save_buffers(pdev);
  pcibios_release_device(pdev);
  put_device(&pdev->bus->dev);
  kfree(pdev->driver_override);
  bitmap_free(pdev->dma_alias_devfns);
  kfree(pdev);
}

const struct device_type pci_dev_type = {nullptr, nullptr, nullptr, nullptr, pci_release_dev, nullptr};

struct pci_dev *pci_alloc_dev(struct pci_bus *bus) {
  struct pci_dev *dev = (struct pci_dev *)kzalloc(sizeof(*dev), GFP_KERNEL);
  if (!dev) return nullptr;
  INIT_LIST_HEAD(&dev->bus_node);
  INIT_LIST_HEAD(&dev->saved_caps);
  dev->dev.type = &pci_dev_type;
  dev->bus = bus;
  get_device(&bus->dev);
  return dev;
}

// ---- probing an address ------------------------------------------------------------------------

static bool pci_bus_wait_crs(struct pci_bus *bus, int devfn, u32 *l, int timeout) {
  int delay = 1;
  if (!timeout) return false;
  while ((*l & 0xffff) == 0x0001) {
    if (delay > timeout) {
      printk(KERN_WARNING "pci %04x:%02x:%02x.%d: not ready after %dms; giving up\n", pci_domain_nr(bus),
             bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn), delay - 1);
      return false;
    }
    if (delay >= 1000)
      printk(KERN_INFO "pci %04x:%02x:%02x.%d: not ready after %dms; waiting\n", pci_domain_nr(bus), bus->number,
             PCI_SLOT(devfn), PCI_FUNC(devfn), delay - 1);
    msleep((unsigned int)delay);
    delay *= 2;
    if (pci_bus_read_config_dword(bus, (unsigned int)devfn, PCI_VENDOR_ID, l)) return false;
  }
  if (delay >= 1000)
    printk(KERN_INFO "pci %04x:%02x:%02x.%d: ready after %dms\n", pci_domain_nr(bus), bus->number, PCI_SLOT(devfn),
           PCI_FUNC(devfn), delay - 1);
  return true;
}

bool pci_bus_generic_read_dev_vendor_id(struct pci_bus *bus, int devfn, u32 *l, int timeout) {
  if (pci_bus_read_config_dword(bus, (unsigned int)devfn, PCI_VENDOR_ID, l)) return false;
  if (*l == 0xffffffffu || *l == 0x00000000u || *l == 0x0000ffffu || *l == 0xffff0000u) return false;
  if ((*l & 0xffff) == 0x0001) return pci_bus_wait_crs(bus, devfn, l, timeout);
  return true;
}

bool pci_bus_read_dev_vendor_id(struct pci_bus *bus, int devfn, u32 *l, int timeout) {
  struct pci_dev *bridge = bus->bridge_dev;
  if (bridge && bridge->vendor == 0x111d && bridge->device == 0x80b5)
    return pci_idt_vendor_id_read(bus, devfn, l, timeout);
  return pci_bus_generic_read_dev_vendor_id(bus, devfn, l, timeout);
}

bool pci_device_is_present(struct pci_dev *pdev) {
  if (pdev->channel_state == pci_channel_io_perm_failure) return false;
  u32 v;
  return pci_bus_read_dev_vendor_id(pdev->bus, (int)pdev->devfn, &v, 0);
}

// ---- base address registers ----------------------------------------------------------------------

static u64 pci_size(u64 base, u64 maxbase, u64 mask) {
  u64 size = mask & maxbase;
  if (!size) return 0;
  size &= ~(size - 1);
  if (base == maxbase && ((base | (size - 1)) & mask) != mask) return 0;
  return size;
}

int pci_bar_probe(struct pci_dev *dev, bool rom, struct resource *res, unsigned int pos) {
  u32 l = 0, sz = 0;
  u64 l64, sz64, mask64;
  u16 orig_cmd = 0;
  struct pci_bus_region region, inverted_region;
  u32 mask = rom ? PCI_ROM_ADDRESS_MASK : ~0u;

  res->name = pci_name(dev);
  if (!dev->keep_decoding_on) {
    pci_read_config_word(dev, PCI_COMMAND, &orig_cmd);
    if (orig_cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
      pci_write_config_word(dev, PCI_COMMAND, orig_cmd & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY));
  }
  pci_read_config_dword(dev, (int)pos, &l);
  pci_write_config_dword(dev, (int)pos, mask);
  pci_read_config_dword(dev, (int)pos, &sz);
  pci_write_config_dword(dev, (int)pos, l);
  if (sz == 0xffffffffu) sz = 0;
  if (l == 0xffffffffu) l = 0;

  if (!rom) {
    if (l & PCI_BASE_ADDRESS_SPACE_IO) {
      res->flags = IORESOURCE_IO | IORESOURCE_SIZEALIGN | (l & 3);
      l64 = l & PCI_BASE_ADDRESS_IO_MASK;
      sz64 = sz & PCI_BASE_ADDRESS_IO_MASK;
      mask64 = PCI_BASE_ADDRESS_IO_MASK & 0xffffu;
    } else {
      res->flags = IORESOURCE_MEM | IORESOURCE_SIZEALIGN | (l & 0xf);
      if (l & PCI_BASE_ADDRESS_MEM_PREFETCH) res->flags |= IORESOURCE_PREFETCH;
      if ((l & PCI_BASE_ADDRESS_MEM_TYPE_MASK) == PCI_BASE_ADDRESS_MEM_TYPE_64) res->flags |= IORESOURCE_MEM_64;
      l64 = l & PCI_BASE_ADDRESS_MEM_MASK;
      sz64 = sz & PCI_BASE_ADDRESS_MEM_MASK;
      mask64 = PCI_BASE_ADDRESS_MEM_MASK;
    }
  } else {
    if (l & PCI_ROM_ADDRESS_ENABLE) res->flags |= IORESOURCE_ROM_ENABLE;
    l64 = l & PCI_ROM_ADDRESS_MASK;
    sz64 = sz & PCI_ROM_ADDRESS_MASK;
    mask64 = PCI_ROM_ADDRESS_MASK;
  }

  if (res->flags & IORESOURCE_MEM_64) {
    pci_read_config_dword(dev, (int)pos + 4, &l);
    pci_write_config_dword(dev, (int)pos + 4, ~0u);
    pci_read_config_dword(dev, (int)pos + 4, &sz);
    pci_write_config_dword(dev, (int)pos + 4, l);
    l64 |= (u64)l << 32;
    sz64 |= (u64)sz << 32;
    mask64 |= (u64)~0u << 32;
  }

  if (!dev->keep_decoding_on && (orig_cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)))
    pci_write_config_word(dev, PCI_COMMAND, orig_cmd);

  if (!sz64) goto fail;
  sz64 = pci_size(l64, sz64, mask64);
  if (!sz64) {
    pci_info(dev, "[Firmware Bug]: reg 0x%x: invalid BAR (can't size)\n", pos);
    goto fail;
  }
  if (res->flags & IORESOURCE_MEM_64) {
    // A range of 4 GiB or more cannot be held by this system's resources.
    if (sz64 >= 0x100000000ULL) {
      res->flags |= IORESOURCE_UNSET | IORESOURCE_DISABLED;
      res->start = 0;
      res->end = 0;
      pci_err(dev, "reg 0x%x: can't handle BAR larger than 4GB (size %#010llx)\n", pos, (unsigned long long)sz64);
      goto out;
    }
    if (l64 >> 32) {
      res->flags |= IORESOURCE_UNSET;
      res->start = 0;
      res->end = (resource_size_t)(sz64 - 1);
      pci_info(dev, "reg 0x%x: can't handle BAR above 4GB (bus address %#010llx)\n", pos, (unsigned long long)l64);
      goto out;
    }
  }
  region.start = l64;
  region.end = l64 + sz64 - 1;
  pcibios_bus_to_resource(dev->bus, res, &region);
  pcibios_resource_to_bus(dev->bus, &inverted_region, res);
  if (inverted_region.start != region.start) {
    res->flags |= IORESOURCE_UNSET;
    res->start = 0;
    res->end = (resource_size_t)(region.end - region.start);
    pci_info(dev, "reg 0x%x: initial BAR value %#010llx invalid\n", pos, (unsigned long long)region.start);
  }
  goto out;

fail:
  res->flags = 0;
out:
  if (res->flags) pci_info(dev, "reg 0x%x: %pR\n", pos, res);
  return (res->flags & IORESOURCE_MEM_64) ? 1 : 0;
}

static void pci_dev_probe_bars(struct pci_dev *dev, unsigned int howmany, int rom) {
  if (dev->bars_noncompliant || dev->is_vf) return;
  for (unsigned int pos = 0; pos < howmany; pos++) {
    struct resource *res = &dev->resource[pos];
    unsigned int reg = PCI_BASE_ADDRESS_0 + (pos << 2);
    pos += (unsigned int)pci_bar_probe(dev, false, res, reg);
  }
  if (rom) {
    struct resource *res = &dev->resource[PCI_ROM_RESOURCE];
    dev->rom_bar_offset = (u8)rom;
    res->flags = IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_READONLY | IORESOURCE_SIZEALIGN;
    pci_bar_probe(dev, true, res, (unsigned int)rom);
  }
}

// Which windows a bridge implements (their values are read later).
static void pci_bridge_probe_windows(struct pci_dev *bridge) {
  u16 io;
  pci_read_config_word(bridge, PCI_IO_BASE, &io);
  if (!io) {
    pci_write_config_word(bridge, PCI_IO_BASE, 0xe0f0);
    pci_read_config_word(bridge, PCI_IO_BASE, &io);
    pci_write_config_word(bridge, PCI_IO_BASE, 0x0);
  }
  if (io) bridge->has_io_window = 1;
  // This bridge's prefetchable window is not used.
  if (bridge->vendor == 0x1011 && bridge->device == 0x0001) return;
  u32 pmem;
  pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
  if (!pmem) {
    pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0xffe0fff0u);
    pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
    pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0x0);
  }
  if (!pmem) return;
  bridge->has_pref_window = 1;
  if ((pmem & PCI_PREF_RANGE_TYPE_MASK) == PCI_PREF_RANGE_TYPE_64) {
    u32 mem_base_hi, tmp;
    pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &mem_base_hi);
    pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0xffffffffu);
    pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &tmp);
    if (tmp) bridge->has_pref64_window = 1;
    pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, mem_base_hi);
  }
}

// ---- header pieces -----------------------------------------------------------------------------

static void pci_read_irq(struct pci_dev *dev) {
  if (dev->is_vf) {
    dev->intx_pin = 0;
    dev->irq = 0;
    return;
  }
  u8 irq;
  pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &irq);
  dev->intx_pin = irq;
  if (irq) pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
  dev->irq = irq;
}

static bool pci_ext_cfg_is_aliased(struct pci_dev *dev) {
  u32 header, tmp;
  if (pci_read_config_dword(dev, PCI_VENDOR_ID, &header)) return false;
  for (int pos = PCI_CFG_SPACE_SIZE; pos < PCI_CFG_SPACE_EXP_SIZE; pos += PCI_CFG_SPACE_SIZE) {
    if (pci_read_config_dword(dev, pos, &tmp) != PCIBIOS_SUCCESSFUL || header != tmp) return false;
  }
  return true;
}

static int pci_cfg_space_size_ext(struct pci_dev *dev) {
  u32 status;
  if (pci_read_config_dword(dev, PCI_CFG_SPACE_SIZE, &status) != PCIBIOS_SUCCESSFUL || status == 0xffffffffu)
    return PCI_CFG_SPACE_SIZE;
  if (pci_ext_cfg_is_aliased(dev)) return PCI_CFG_SPACE_SIZE;
  return PCI_CFG_SPACE_EXP_SIZE;
}

int pci_cfg_space_size(struct pci_dev *dev) {
  if (dev->is_vf) return PCI_CFG_SPACE_EXP_SIZE;
  if (dev->bus->restriction_flags & PCI_BUS_FLAGS_NO_EXTCFG) return PCI_CFG_SPACE_SIZE;
  if ((dev->class_code >> 8) == PCI_CLASS_BRIDGE_HOST || pci_is_pcie(dev)) return pci_cfg_space_size_ext(dev);
  u8 pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
  if (!pos) return PCI_CFG_SPACE_SIZE;
  u32 status;
  pci_read_config_dword(dev, pos + PCI_X_STATUS, &status);
  if (status & (PCI_X_STATUS_266MHZ | PCI_X_STATUS_533MHZ)) return pci_cfg_space_size_ext(dev);
  return PCI_CFG_SPACE_SIZE;
}

static void pci_set_pcie_port_type(struct pci_dev *pdev) {
  int pos = pci_find_capability(pdev, PCI_CAP_ID_EXP);
  if (!pos) return;
  pdev->pcie_cap_offset = (u8)pos;
  u16 reg16;
  pci_read_config_word(pdev, pos + PCI_EXP_FLAGS, &reg16);
  pdev->pcie_caps_reg = reg16;
  u32 devcap;
  pci_read_config_dword(pdev, pos + PCI_EXP_DEVCAP, &devcap);
  pdev->mps_supported = (u8)(devcap & PCI_EXP_DEVCAP_PAYLOAD);
  // A wrong port type is corrected against the bridge above.
  struct pci_dev *parent = pci_upstream_bridge(pdev);
  if (!parent || !pci_is_pcie(parent)) return;
  int type = pci_pcie_type(pdev), ptype = pci_pcie_type(parent);
  if (type == PCI_EXP_TYPE_DOWNSTREAM &&
      (ptype == PCI_EXP_TYPE_ROOT_PORT || ptype == PCI_EXP_TYPE_DOWNSTREAM || ptype == PCI_EXP_TYPE_PCIE_BRIDGE)) {
    pci_info(pdev, "claims to be downstream port but is acting as upstream port, correcting type\n");
    pdev->pcie_caps_reg = (u16)((pdev->pcie_caps_reg & ~PCI_EXP_FLAGS_TYPE) | (PCI_EXP_TYPE_UPSTREAM << 4));
  } else if (type == PCI_EXP_TYPE_UPSTREAM && ptype == PCI_EXP_TYPE_UPSTREAM) {
    pci_info(pdev, "claims to be upstream port but is acting as downstream port, correcting type\n");
    pdev->pcie_caps_reg = (u16)((pdev->pcie_caps_reg & ~PCI_EXP_FLAGS_TYPE) | (PCI_EXP_TYPE_DOWNSTREAM << 4));
  }
}

static void pci_set_hotplug_bridge(struct pci_dev *pdev) {
  u32 reg32;
  pcie_capability_read_dword(pdev, PCI_EXP_SLTCAP, &reg32);
  if (reg32 & PCI_EXP_SLTCAP_HPC) pdev->hotplug_bridge = 1;
}

static void pci_mark_thunderbolt(struct pci_dev *dev) {
  if (dev->vendor != 0x8086) return;
  u16 vsec = 0;
  while ((vsec = pci_find_next_ext_capability(dev, vsec, PCI_EXT_CAP_ID_VNDR))) {
    u32 header;
    pci_read_config_dword(dev, vsec + 4, &header);
    if ((header & 0xffff) == 0x1234) {
      dev->thunderbolt_port = 1;
      return;
    }
  }
}

static void pci_mark_untrusted(struct pci_dev *dev) {
  struct pci_dev *parent = pci_upstream_bridge(dev);
  if (parent && (parent->not_trusted || parent->external_port)) dev->not_trusted = 1;
}

// Legacy-mode IDE channels decode the fixed ISA ports.
static void pci_legacy_ide_resources(struct pci_dev *dev) {
  u8 progif;
  pci_read_config_byte(dev, PCI_CLASS_PROG, &progif);
  static const struct {
    u8 bit;
    int index;
    resource_size_t start, end;
    const char *msg;
  } ports[] = {
      {0x01, 0, 0x1f0, 0x1f7, "legacy IDE quirk: reg 0x10: %pR\n"},
      {0x01, 1, 0x3f6, 0x3f6, "legacy IDE quirk: reg 0x14: %pR\n"},
      {0x04, 2, 0x170, 0x177, "legacy IDE quirk: reg 0x18: %pR\n"},
      {0x04, 3, 0x376, 0x376, "legacy IDE quirk: reg 0x1c: %pR\n"},
  };
  for (const auto &p : ports) {
    if (progif & p.bit) continue;
    struct resource *res = &dev->resource[p.index];
    struct pci_bus_region region = {p.start, p.end};
    res->flags = IORESOURCE_IO | IORESOURCE_PCI_FIXED;
    pcibios_bus_to_resource(dev->bus, res, &region);
    pci_info(dev, p.msg, res);
  }
}

int pci_dev_read_header(struct pci_dev *dev) {
  u8 hdr_type;
  // A virtual function takes what its PF recorded from VF 0.
  if (dev->is_vf)
    hdr_type = dev->parent_pf->pf_state->vf_header_type;
  else if (pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr_type))
    return -EIO;
  dev->host_sysdata = dev->bus->host_sysdata;
  dev->dev.parent = dev->bus->bridge;
  dev->dev.bus = &pci_bus_type;
  dev->header_type = hdr_type & 0x7f;
  dev->is_multifunction = !!(hdr_type & PCI_HEADER_MULTIFUNCTION);
  dev->channel_state = pci_channel_io_normal;
  pci_set_pcie_port_type(dev);
  pci_slot_link_function(dev);
  dev->dma_addr_mask = 0xffffffffu;
  dev_set_name(&dev->dev, "%04x:%02x:%02x.%d", pci_domain_nr(dev->bus), dev->bus->number, PCI_SLOT(dev->devfn),
               PCI_FUNC(dev->devfn));
  u32 cls;
  if (dev->is_vf)
    cls = dev->parent_pf->pf_state->vf_class;
  else
    pci_read_config_dword(dev, PCI_CLASS_REVISION, &cls);
  dev->revision = (u8)(cls & 0xff);
  dev->class_code = cls >> 8;
  if (pci_early_dump) {
    pci_info(dev, "config space:\n");
    u8 config[256];
    for (int i = 0; i < 256; i += 4) {
      u32 v = 0;
      pci_read_config_dword(dev, i, &v);
      memcpy(config + i, &v, 4);
    }
    print_hex_dump(KERN_INFO, "", DUMP_PREFIX_OFFSET, 16, 1, config, 256, false);
  }
  dev->config_space_size = pci_cfg_space_size(dev);
  pci_mark_thunderbolt(dev);
  pci_mark_untrusted(dev);
  dev->power_state = PCI_POWER_UNKNOWN;
  pci_fixup_device(pci_fixup_early, dev);
  pci_info(dev, "[%04x:%04x] type %02x class %#08x\n", dev->vendor, dev->device, dev->header_type, dev->class_code);
  cls = dev->class_code >> 8;

  u16 cmd;
  if (dev->bars_noncompliant && !dev->keep_decoding_on) {
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) {
      pci_info(dev, "device has non-compliant BARs; disabling IO/MEM decoding\n");
      cmd &= ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY);
      pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
  }
  // Whether Interrupt Disable sticks.
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  u16 written = cmd ^ PCI_COMMAND_INTX_DISABLE, readback;
  pci_write_config_word(dev, PCI_COMMAND, written);
  pci_read_config_word(dev, PCI_COMMAND, &readback);
  pci_write_config_word(dev, PCI_COMMAND, cmd);
  if (readback != written) dev->intx_mask_broken = 1;

  switch (dev->header_type) {
  case PCI_HEADER_TYPE_NORMAL:
    if (cls == PCI_CLASS_BRIDGE_PCI) goto bad;
    pci_read_irq(dev);
    pci_dev_probe_bars(dev, 6, PCI_ROM_ADDRESS);
    if (!dev->is_vf) {
      pci_read_config_word(dev, PCI_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
      pci_read_config_word(dev, PCI_SUBSYSTEM_ID, &dev->subsystem_device);
    } else {
      dev->subsystem_vendor = dev->parent_pf->pf_state->vf_subsystem_vendor;
      dev->subsystem_device = dev->parent_pf->pf_state->vf_subsystem_device;
    }
    if (cls == PCI_CLASS_STORAGE_IDE) pci_legacy_ide_resources(dev);
    break;
  case PCI_HEADER_TYPE_BRIDGE: {
    pci_read_irq(dev);
    dev->subtractive_decode = (dev->class_code & 0xff) == 1;
    pci_dev_probe_bars(dev, 2, PCI_ROM_ADDRESS1);
    pci_bridge_probe_windows(dev);
    pci_set_hotplug_bridge(dev);
    u8 pos = pci_find_capability(dev, PCI_CAP_ID_SSVID);
    if (pos) {
      pci_read_config_word(dev, pos + 4, &dev->subsystem_vendor);
      pci_read_config_word(dev, pos + 6, &dev->subsystem_device);
    }
    break;
  }
  case PCI_HEADER_TYPE_CARDBUS:
    if (cls != PCI_CLASS_BRIDGE_CARDBUS) goto bad;
    pci_read_irq(dev);
    pci_dev_probe_bars(dev, 1, 0);
    pci_read_config_word(dev, PCI_CB_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
    pci_read_config_word(dev, PCI_CB_SUBSYSTEM_ID, &dev->subsystem_device);
    break;
  default:
    pci_err(dev, "unknown header type %02x, ignoring device\n", dev->header_type);
    return -EIO;
  bad:
    pci_err(dev, "ignoring class %#08x (doesn't match header type %02x)\n", dev->class_code, dev->header_type);
    dev->class_code = 0;
  }
  return 0;
}

// ---- payload settings --------------------------------------------------------------------------

static void pci_configure_mps(struct pci_dev *dev) {
  if (!pci_is_pcie(dev)) return;
  struct pci_dev *bridge = pci_upstream_bridge(dev);
  if (pci_pcie_type(dev) == PCI_EXP_TYPE_RC_END) {
    int mps = pcie_tuning_mode == PCIE_BUS_PEER2PEER ? 128 : 128 << dev->mps_supported;
    if (pcie_set_mps(dev, mps))
      pci_warn(dev, "can't set Max Payload Size to %d; if necessary, use \"pci=pcie_bus_safe\" and report a bug\n",
               mps);
    return;
  }
  if (!bridge || !pci_is_pcie(bridge)) return;
  int mps = pcie_get_mps(dev), p_mps = pcie_get_mps(bridge);
  if (mps == p_mps) return;
  if (pcie_tuning_mode == PCIE_BUS_TUNE_OFF) {
    pci_warn(dev, "Max Payload Size %d, but upstream %s set to %d; if necessary, use \"pci=pcie_bus_safe\" and report a bug\n",
             mps, pci_name(bridge), p_mps);
    return;
  }
  if (pcie_tuning_mode != PCIE_BUS_DEFAULT) return;
  int mpss = 128 << dev->mps_supported;
  if (mpss < p_mps && pci_pcie_type(bridge) == PCI_EXP_TYPE_ROOT_PORT) {
    pcie_set_mps(bridge, mpss);
    pci_info(dev, "Upstream bridge's Max Payload Size set to %d (was %d, max %d)\n", mpss, p_mps,
             128 << bridge->mps_supported);
    p_mps = pcie_get_mps(bridge);
  }
  if (pcie_set_mps(dev, p_mps))
    pci_warn(dev, "can't set Max Payload Size to %d; if necessary, use \"pci=pcie_bus_safe\" and report a bug\n",
             p_mps);
  else
    pci_info(dev, "Max Payload Size set to %d (was %d, max %d)\n", p_mps, mps, mpss);
}

void pci_configure_extended_tags(struct pci_dev *dev) {
  if (!pci_is_pcie(dev)) return;
  u32 cap;
  u16 ctl;
  if (pcie_capability_read_dword(dev, PCI_EXP_DEVCAP, &cap)) return;
  if (!(cap & PCI_EXP_DEVCAP_EXT_TAG)) return;
  if (pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl)) return;
  struct pci_host_bridge *host = pci_find_host_bridge(dev->bus);
  if (!host) return;
  if (host->forbid_ext_tags) {
    if (ctl & PCI_EXP_DEVCTL_EXT_TAG) {
      pci_info(dev, "disabling Extended Tags\n");
      pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_EXT_TAG, 0);
    }
    return;
  }
  if (!(ctl & PCI_EXP_DEVCTL_EXT_TAG)) {
    pci_info(dev, "enabling Extended Tags\n");
    pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, 0, PCI_EXP_DEVCTL_EXT_TAG);
  }
}

bool pcie_relaxed_ordering_enabled(struct pci_dev *dev) {
  u16 v;
  pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &v);
  return !!(v & PCI_EXP_DEVCTL_RELAX_EN);
}

static void pci_configure_relaxed_ordering(struct pci_dev *dev) {
  if (!pcie_relaxed_ordering_enabled(dev)) return;
  struct pci_dev *root = pcie_find_root_port(dev);
  if (!root) return;
  if (root->dev_flags & PCI_DEV_FLAGS_NO_RELAXED_ORDERING) {
    pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_RELAX_EN, 0);
    pci_info(dev, "Relaxed Ordering disabled because the Root Port didn't support it\n");
  }
}

static void pci_configure_serr(struct pci_dev *dev) {
  if (dev->header_type != PCI_HEADER_TYPE_BRIDGE) return;
  u16 control;
  pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &control);
  if (!(control & PCI_BRIDGE_CTL_SERR))
    pci_write_config_word(dev, PCI_BRIDGE_CONTROL, control | PCI_BRIDGE_CTL_SERR);
}

static void pci_configure_device(struct pci_dev *dev) {
  if (!dev->is_vf) pci_configure_mps(dev);
  pci_configure_extended_tags(dev);
  pci_configure_relaxed_ordering(dev);
  pci_configure_serr(dev);
  pci_acpi_apply_hotplug_params(dev);
}

// MSI and MSI-X start switched off.
static void pci_msi_caps_setup(struct pci_dev *dev) {
  dev->msi_cap_offset = pci_find_capability(dev, PCI_CAP_ID_MSI);
  if (dev->msi_cap_offset) {
    u16 control;
    pci_read_config_word(dev, dev->msi_cap_offset + PCI_MSI_FLAGS, &control);
    if (control & PCI_MSI_FLAGS_ENABLE)
      pci_write_config_word(dev, dev->msi_cap_offset + PCI_MSI_FLAGS, control & ~PCI_MSI_FLAGS_ENABLE);
  }
  dev->msix_cap_offset = pci_find_capability(dev, PCI_CAP_ID_MSIX);
  if (dev->msix_cap_offset) {
    u16 control;
    pci_read_config_word(dev, dev->msix_cap_offset + PCI_MSIX_FLAGS, &control);
    if (control & PCI_MSIX_FLAGS_ENABLE)
      pci_write_config_word(dev, dev->msix_cap_offset + PCI_MSIX_FLAGS, control & ~PCI_MSIX_FLAGS_ENABLE);
  }
}

static void pci_init_capabilities(struct pci_dev *dev) {
  pci_ea_setup(dev);
  pci_msi_caps_setup(dev);
  pci_allocate_cap_save_buffers(dev);
  pci_pm_setup(dev);
  pci_vpd_setup(dev);
  pci_ari_setup(dev);
  pci_sriov_setup(dev);
  pci_ats_setup(dev);
  pci_acs_setup(dev);
  if (pci_is_pcie(dev) && !dev->is_vf && PCI_FUNC(dev->devfn) == 0) {
    int type = pci_pcie_type(dev);
    if (type == PCI_EXP_TYPE_ENDPOINT || type == PCI_EXP_TYPE_LEG_END || type == PCI_EXP_TYPE_UPSTREAM)
      pcie_report_downtraining(dev);
  }
}

static void pci_init_embedded_device(struct pci_dev *dev) {
  // The name and parent set while the header was read survive.
  const char *name = dev->dev.kobj.name;
  struct device *parent = dev->dev.parent;
  struct bus_type *bus = dev->dev.bus;
  device_initialize(&dev->dev);
  dev->dev.kobj.name = name;
  dev->dev.parent = parent;
  dev->dev.bus = bus;
  dev->dev.release = pci_release_dev;
  dev->dev.streaming_mask = &dev->dma_addr_mask;
  dev->dev.coherent_mask = 0xffffffffull;
  dev->dma_limits.max_segment_size = 65536;
  dev->dma_limits.segment_boundary_mask = 0xffffffffu;
  dev->dev.dma_parameters = &dev->dma_limits;
}

void pci_dev_register_new(struct pci_dev *dev, struct pci_bus *bus) {
  pci_configure_device(dev);
  pci_init_embedded_device(dev);
  pci_fixup_device(pci_fixup_header, dev);
  pci_apply_alignment_request(dev);
  dev->config_saved = 0;
  pci_init_capabilities(dev);
  dev->reset_supported = pci_reset_method_probe(dev) == 0;
  down_write(&pci_topology_lock);
  list_add_tail(&dev->bus_node, &bus->device_list);
  up_write(&pci_topology_lock);
  int ret = pcibios_add_device(dev);
  WARN_ON(ret < 0);
  // The function's own MSI domain, or else its bus's.
  dev->dev.msi_domain = pci_msi_device_domain(dev);
  if (!dev->dev.msi_domain) dev->dev.msi_domain = (struct irq_domain *)bus->msi;
  dev->may_bind = false;
  ret = device_add(&dev->dev);
  WARN_ON(ret < 0);
}

struct pci_dev *pci_scan_single_device(struct pci_bus *bus, int devfn) {
  struct pci_dev *dev = pci_get_slot(bus, (unsigned int)devfn);
  if (dev) {
    pci_dev_put(dev);
    return dev;
  }
  u32 l;
  if (!pci_bus_read_dev_vendor_id(bus, devfn, &l, 60 * 1000)) return nullptr;
  dev = pci_alloc_dev(bus);
  if (!dev) return nullptr;
  dev->devfn = (unsigned int)devfn;
  dev->vendor = (u16)(l & 0xffff);
  dev->device = (u16)((l >> 16) & 0xffff);
  if (pci_dev_read_header(dev)) {
    put_device(&bus->dev);
    kfree(dev->dev.kobj.name);
    kfree(dev);
    return nullptr;
  }
  pci_dev_register_new(dev, bus);
  return dev;
}
