// Capability searches (conventional, extended and HyperTransport), the
// device serial number, upstream bridges, interrupt-pin swizzling, ARI
// forwarding, the ACS redirect override, fixed DMA aliases and the
// device specifier of command-line options.
#include "nolvo/kernel.h"
#include "nolvo/bitmap.h"
#include "nolvo/errno.h"
#include "nolvo/kstrtox.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sscanf.h"
#include "nolvo/string.h"

static constexpr int PCI_FIND_CAP_TTL = 48;
// The most 8-byte capabilities 3840 bytes of extended space can hold.
static constexpr int PCI_EXT_CAP_TTL = (PCI_CFG_SPACE_EXP_SIZE - PCI_CFG_SPACE_SIZE) / 8;

// ---- conventional capabilities -----------------------------------------------------------------

static u8 pci_find_next_cap_ttl(struct pci_bus *bus, unsigned int devfn, u8 pos, int cap, int *ttl) {
  u8 p;
  pci_bus_read_config_byte(bus, devfn, pos, &p);
  pos = p;
  while ((*ttl)--) {
    if (pos < 0x40) break;
    pos &= ~3;
    u16 ent;
    pci_bus_read_config_word(bus, devfn, pos, &ent);
    u8 id = (u8)(ent & 0xff);
    if (id == 0xff) break;
    if (id == cap) return pos;
    pos = (u8)(ent >> 8);
  }
  return 0;
}

static u8 pci_find_next_cap(struct pci_bus *bus, unsigned int devfn, u8 pos, int cap) {
  int ttl = PCI_FIND_CAP_TTL;
  return pci_find_next_cap_ttl(bus, devfn, pos, cap, &ttl);
}

u8 pci_find_next_capability(struct pci_dev *dev, u8 pos, int cap) {
  return pci_find_next_cap(dev->bus, dev->devfn, pos + PCI_CAP_LIST_NEXT, cap);
}

static u8 pci_cap_start(struct pci_bus *bus, unsigned int devfn, u8 hdr_type) {
  u16 status;
  pci_bus_read_config_word(bus, devfn, PCI_STATUS, &status);
  if (!(status & PCI_STATUS_CAP_LIST)) return 0;
  switch (hdr_type) {
  case PCI_HEADER_TYPE_NORMAL:
  case PCI_HEADER_TYPE_BRIDGE: return PCI_CAPABILITY_LIST;
  case PCI_HEADER_TYPE_CARDBUS: return PCI_CB_CAPABILITY_LIST;
  }
  return 0;
}

u8 pci_find_capability(struct pci_dev *dev, int cap) {
  u8 pos = pci_cap_start(dev->bus, dev->devfn, dev->header_type);
  if (pos) pos = pci_find_next_cap(dev->bus, dev->devfn, pos, cap);
  return pos;
}

u8 pci_bus_find_capability(struct pci_bus *bus, unsigned int devfn, int cap) {
  u8 hdr_type;
  pci_bus_read_config_byte(bus, devfn, PCI_HEADER_TYPE, &hdr_type);
  u8 pos = pci_cap_start(bus, devfn, hdr_type & 0x7f);
  if (pos) pos = pci_find_next_cap(bus, devfn, pos, cap);
  return pos;
}

// ---- extended capabilities ---------------------------------------------------------------------

u16 pci_find_next_ext_capability(struct pci_dev *dev, u16 start, int cap) {
  if (dev->config_space_size <= PCI_CFG_SPACE_SIZE) return 0;
  int ttl = PCI_EXT_CAP_TTL;
  int pos = start ? start : PCI_CFG_SPACE_SIZE;
  u32 header;
  if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL) return 0;
  // An empty header means no extended capabilities at all.
  if (header == 0) return 0;
  while (ttl-- > 0) {
    if ((int)(header & 0xffff) == cap && pos != start) return (u16)pos;
    pos = (int)((header >> 20) & 0xffc);
    if (pos < PCI_CFG_SPACE_SIZE) break;
    if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL) break;
  }
  return 0;
}

u16 pci_find_ext_capability(struct pci_dev *dev, int cap) { return pci_find_next_ext_capability(dev, 0, cap); }

u64 pci_get_dsn(struct pci_dev *dev) {
  u16 pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_DSN);
  if (!pos) return 0;
  u32 lo, hi;
  pos += 4;
  pci_read_config_dword(dev, pos, &lo);
  pci_read_config_dword(dev, pos + 4, &hi);
  return ((u64)hi << 32) | lo;
}

// ---- HyperTransport ----------------------------------------------------------------------------

static u8 pci_find_next_ht_cap(struct pci_dev *dev, u8 pos, int ht_cap) {
  int ttl = PCI_FIND_CAP_TTL;
  u8 mask = (ht_cap == 0x00 || ht_cap == 0x20) ? 0xe0 : 0xf8;
  pos = pci_find_next_cap_ttl(dev->bus, dev->devfn, pos, PCI_CAP_ID_HT, &ttl);
  while (pos) {
    u8 cap;
    if (pci_read_config_byte(dev, pos + 3, &cap) != PCIBIOS_SUCCESSFUL) return 0;
    if ((cap & mask) == ht_cap) return pos;
    pos = pci_find_next_cap_ttl(dev->bus, dev->devfn, pos + PCI_CAP_LIST_NEXT, PCI_CAP_ID_HT, &ttl);
  }
  return 0;
}

u8 pci_find_next_ht_capability(struct pci_dev *dev, u8 pos, int ht_cap) {
  return pci_find_next_ht_cap(dev, pos + PCI_CAP_LIST_NEXT, ht_cap);
}

u8 pci_find_ht_capability(struct pci_dev *dev, int ht_cap) {
  u8 pos = pci_cap_start(dev->bus, dev->devfn, dev->header_type);
  if (pos) pos = pci_find_next_ht_cap(dev, pos, ht_cap);
  return pos;
}

// ---- the tree above a function -----------------------------------------------------------------

struct pci_dev *pci_upstream_bridge(struct pci_dev *dev) {
  dev = pci_physfn(dev);
  if (!dev->bus || pci_is_root_bus(dev->bus)) return nullptr;
  return dev->bus->bridge_dev;
}

struct pci_dev *pcie_find_root_port(struct pci_dev *dev) {
  for (struct pci_dev *bridge = pci_upstream_bridge(dev); bridge; bridge = pci_upstream_bridge(bridge)) {
    if (pci_is_pcie(bridge) && pci_pcie_type(bridge) == PCI_EXP_TYPE_ROOT_PORT) return bridge;
  }
  return nullptr;
}

// ---- interrupt pins ----------------------------------------------------------------------------

u8 pci_swizzle_pin(struct pci_dev *dev, u8 pin) {
  int slot = (dev->bus->bridge_dev && dev->bus->bridge_dev->ari_enabled) ? 0 : (int)PCI_SLOT(dev->devfn);
  return (u8)((((int)pin - 1 + slot) % 4) + 1);
}

int pci_pin_at_root(struct pci_dev *dev, struct pci_dev **bridge) {
  u8 pin = dev->intx_pin;
  if (pin == 0) return -1;
  while (!pci_is_root_bus(dev->bus)) {
    pin = pci_swizzle_pin(dev, pin);
    dev = dev->bus->bridge_dev;
  }
  *bridge = dev;
  return pin;
}

u8 pci_common_swizzle(struct pci_dev *dev, u8 *pinp) {
  u8 pin = *pinp;
  while (!pci_is_root_bus(dev->bus)) {
    pin = pci_swizzle_pin(dev, pin);
    dev = dev->bus->bridge_dev;
  }
  *pinp = pin;
  return (u8)PCI_SLOT(dev->devfn);
}

// ---- ARI forwarding ----------------------------------------------------------------------------

void pci_ari_setup(struct pci_dev *dev) {
  if (pci_ari_disabled || !pci_is_pcie(dev) || dev->devfn) return;
  struct pci_dev *bridge = dev->bus->bridge_dev;
  if (!bridge || !pci_is_pcie(bridge)) return;
  u32 cap;
  pcie_capability_read_dword(bridge, PCI_EXP_DEVCAP2, &cap);
  if (!(cap & PCI_EXP_DEVCAP2_ARI)) return;
  if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI)) {
    pcie_capability_clear_and_set_word(bridge, PCI_EXP_DEVCTL2, 0, PCI_EXP_DEVCTL2_ARI);
    bridge->ari_enabled = 1;
  } else {
    pcie_capability_clear_and_set_word(bridge, PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI, 0);
    bridge->ari_enabled = 0;
  }
}

// ---- device specifiers -------------------------------------------------------------------------

// Parses "%x.%x" (device, function) at p: the characters used, or 0.
static int parse_slot_func(const char *p, unsigned int *slot, unsigned int *func) {
  int n = 0;
  if (sscanf(p, "%x.%x%n", slot, func, &n) != 2) return 0;
  return n;
}

int pci_dev_spec_match(struct pci_dev *dev, const char *p, const char **endptr) {
  int ret, count;
  unsigned short vendor, device, subsystem_vendor, subsystem_device;
  if (!strncmp(p, "pci:", 4)) {
    p += 4;
    ret = sscanf(p, "%hx:%hx:%hx:%hx%n", &vendor, &device, &subsystem_vendor, &subsystem_device, &count);
    if (ret != 4) {
      ret = sscanf(p, "%hx:%hx%n", &vendor, &device, &count);
      if (ret != 2) return -EINVAL;
      subsystem_vendor = 0;
      subsystem_device = 0;
    }
    p += count;
    if ((!vendor || vendor == dev->vendor) && (!device || device == dev->device) &&
        (!subsystem_vendor || subsystem_vendor == dev->subsystem_vendor) &&
        (!subsystem_device || subsystem_device == dev->subsystem_device))
      goto found;
    *endptr = p;
    return 0;
  }
  {
    // A path: the bus address of the top, then "/dd.f" per bridge level.
    const char *end = strchrnul(p, ';');
    const char *comma = strchrnul(p, ',');
    if (comma < end) end = comma;
    size_t len = (size_t)(end - p);
    char *wpath = (char *)kmalloc(len + 1, GFP_KERNEL);
    if (!wpath) return -ENOMEM;
    memcpy(wpath, p, len);
    wpath[len] = 0;
    struct pci_dev *cur = dev;
    for (;;) {
      char *slash = strrchr(wpath, '/');
      if (!slash) break;
      unsigned int slot, func;
      int used = parse_slot_func(slash + 1, &slot, &func);
      if (!used || slash[1 + used] != 0) {
        kfree(wpath);
        return -EINVAL;
      }
      if (cur->devfn != PCI_DEVFN(slot, func)) {
        kfree(wpath);
        *endptr = end;
        return 0;
      }
      cur = pci_upstream_bridge(cur);
      if (!cur) {
        kfree(wpath);
        *endptr = end;
        return 0;
      }
      *slash = 0;
    }
    unsigned int seg, bus, slot, func;
    int n = 0;
    ret = sscanf(wpath, "%x:%x:%x.%x%n", &seg, &bus, &slot, &func, &n);
    if (ret != 4 || wpath[n]) {
      seg = 0;
      n = 0;
      ret = sscanf(wpath, "%x:%x.%x%n", &bus, &slot, &func, &n);
      if (ret != 3 || wpath[n]) {
        kfree(wpath);
        return -EINVAL;
      }
    }
    kfree(wpath);
    *endptr = end;
    if (seg == (unsigned int)pci_domain_nr(cur->bus) && bus == cur->bus->number && cur->devfn == PCI_DEVFN(slot, func))
      return 1;
    return 0;
  }
found:
  *endptr = p;
  return 1;
}

// ---- ACS ---------------------------------------------------------------------------------------

void pci_acs_apply(struct pci_dev *dev) {
  const char *p = pci_acs_redirect_text;
  if (!p || !*p) return;
  static bool parse_error_reported;
  while (*p) {
    const char *end = p;
    int ret = pci_dev_spec_match(dev, p, &end);
    if (ret < 0) {
      if (!parse_error_reported) {
        parse_error_reported = true;
        printk(KERN_INFO "PCI: Can't parse disable_acs_redir parameter: %s\n", pci_acs_redirect_text);
      }
      return;
    }
    if (ret == 1) {
      if (!pci_quirk_disable_acs_redirect(dev)) return;
      if (!dev->acs_cap_offset) {
        pci_warn(dev, "cannot disable ACS redirect for this hardware as it does not have ACS capabilities\n");
        return;
      }
      u16 ctrl;
      pci_read_config_word(dev, dev->acs_cap_offset + PCI_ACS_CTRL, &ctrl);
      ctrl &= ~(0x04 | 0x08 | 0x20);
      pci_write_config_word(dev, dev->acs_cap_offset + PCI_ACS_CTRL, ctrl);
      pci_info(dev, "disabled ACS redirect\n");
      return;
    }
    p = end;
    if (*p != ';' && *p != ',') break;
    p++;
  }
}

void pci_acs_setup(struct pci_dev *dev) {
  dev->acs_cap_offset = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ACS);
  pci_acs_apply(dev);
}

// ---- DMA aliases -------------------------------------------------------------------------------

void pci_dma_alias_add(struct pci_dev *dev, u8 devfn_from, unsigned int nr_devfns) {
  nr_devfns = min(nr_devfns, 256u - devfn_from);
  if (!nr_devfns) return;
  if (!dev->dma_alias_devfns) dev->dma_alias_devfns = bitmap_zalloc(256, GFP_KERNEL);
  if (!dev->dma_alias_devfns) {
    pci_warn(dev, "Unable to allocate DMA alias mask\n");
    return;
  }
  bitmap_set(dev->dma_alias_devfns, devfn_from, nr_devfns);
  unsigned int devfn_to = devfn_from + nr_devfns - 1;
  if (nr_devfns == 1)
    pci_info(dev, "Enabling fixed DMA alias to %02x.%d\n", PCI_SLOT(devfn_from), PCI_FUNC(devfn_from));
  else
    pci_info(dev, "Enabling fixed DMA alias for devfn range from %02x.%d to %02x.%d\n", PCI_SLOT(devfn_from),
             PCI_FUNC(devfn_from), PCI_SLOT(devfn_to), PCI_FUNC(devfn_to));
}
