// Placing single BARs: claiming what firmware programmed, assigning a
// free range inside the right window, growing, releasing, resizing and
// writing a BAR back; enabling decoding; Enhanced Allocation entries;
// administrator-requested alignments; and mapping a BAR into user space.
#include "nolvo/kernel.h"
#include "nolvo/ctype.h"
#include "nolvo/errno.h"
#include "nolvo/interrupt.h"
#include "nolvo/mm.h"
#include "nolvo/slab.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/sprintf.h"
#include "nolvo/sscanf.h"
#include "nolvo/user_pages.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/processor.h"
#include "pci_internal.h"

// ---- claiming ----------------------------------------------------------------------------------

int pci_claim_resource(struct pci_dev *dev, int resource) {
  // Claiming keeps the address the resource already holds and books it in the tree under the
  // matching window. When no window fits or the range conflicts, UNSET is set, so pci_write_bar
  // and pci_decode_enable both refuse the BAR until pci_assign_resource finds it a new place.
  struct resource *res = &dev->resource[resource];
  if (res->flags & IORESOURCE_UNSET) {
    pci_info(dev, "can't claim BAR %d %pR: no address assigned\n", resource, res);
    return -EINVAL;
  }
  // A ROM copied to RAM needs nothing in the tree.
  if (res->flags & IORESOURCE_ROM_SHADOW) return 0;
  struct resource *root = pci_find_parent_resource(dev, res);
  if (!root) {
    pci_info(dev, "can't claim BAR %d %pR: no compatible bridge window\n", resource, res);
    res->flags |= IORESOURCE_UNSET;
    return -EINVAL;
  }
  struct resource *conflict = resource_claim_child(root, res);
  if (conflict) {
    pci_info(dev, "can't claim BAR %d %pR: address conflict with %s %pR\n", resource, res, conflict->name,
             conflict);
    res->flags |= IORESOURCE_UNSET;
    return -EBUSY;
  }
  return 0;
}

// ---- writing a BAR back ------------------------------------------------------------------------

void pci_write_bar(struct pci_dev *dev, int resno) {
  // Copies the resource's address into the device's register and reads it back to check that it
  // stuck. VF BARs go to the SR-IOV code, and anything numbered above them, such as a bridge
  // window, has no BAR register and is left alone.
  struct resource *res = &dev->resource[resno];
  if (resno >= PCI_IOV_RESOURCES) {
    if (resno <= PCI_IOV_RESOURCE_END) pci_sriov_write_vf_bar(dev, resno);
    return;
  }
  // A virtual function's own BAR registers are not programmable; its ranges come from the VF BARs
  // of the physical function.
  if (dev->is_vf) return;
  if (!res->flags) return;
  // An UNSET start is not a bus address: it may be 0 after a release, or an alignment value while
  // STARTALIGN is set.
  if (res->flags & IORESOURCE_UNSET) return;
  if (res->flags & IORESOURCE_PCI_FIXED) return;
  struct pci_bus_region region;
  // The register takes the bus address, which may differ from the CPU address kept in res.
  pcibios_resource_to_bus(dev->bus, &region, res);
  u32 newv = (u32)region.start, mask;
  int reg;
  if (res->flags & IORESOURCE_IO) {
    mask = (u32)PCI_BASE_ADDRESS_IO_MASK;
    newv |= res->flags & ~PCI_BASE_ADDRESS_IO_MASK & 3;
  } else if (resno == PCI_ROM_RESOURCE) {
    mask = PCI_ROM_ADDRESS_MASK;
  } else {
    mask = (u32)PCI_BASE_ADDRESS_MEM_MASK;
    // The low four bits of a memory BAR hold its type and prefetch flags. They are written along
    // with the address but lie outside mask, so the check below compares address bits alone.
    newv |= res->flags & 0xf;
  }
  if (resno < PCI_ROM_RESOURCE) {
    reg = PCI_BASE_ADDRESS_0 + 4 * resno;
  } else if (resno == PCI_ROM_RESOURCE) {
    // A ROM whose decoding is off keeps its register as it is; the resource still holds the
    // address.
    if (!(res->flags & IORESOURCE_ROM_ENABLE)) return;
    reg = dev->rom_bar_offset;
    newv |= PCI_ROM_ADDRESS_ENABLE;
  } else {
    return;
  }
  // A 64-bit BAR takes two config writes, and between them the register holds half of the old
  // address and half of the new one. Memory decoding is off meanwhile, so the device can't answer
  // at that mixed address. keep_decoding_on exempts devices that must go on decoding.
  bool disable = (res->flags & IORESOURCE_MEM_64) && !dev->keep_decoding_on;
  u16 cmd = 0;
  if (disable) {
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_MEMORY);
  }
  u32 check;
  pci_write_config_dword(dev, reg, newv);
  pci_read_config_dword(dev, reg, &check);
  if ((newv ^ check) & mask) pci_err(dev, "BAR %d: error updating (%#08x != %#08x)\n", resno, newv, check);
  if (res->flags & IORESOURCE_MEM_64) {
    newv = (u32)(region.start >> 32);
    pci_write_config_dword(dev, reg + 4, newv);
    pci_read_config_dword(dev, reg + 4, &check);
    if (check != newv) pci_err(dev, "BAR %d: error updating (high %#08x != %#08x)\n", resno, newv, check);
  }
  // Restores the command word as read before, so a device that had memory decoding off stays that
  // way.
  if (disable) pci_write_config_word(dev, PCI_COMMAND, cmd);
}

// ---- assignment --------------------------------------------------------------------------------

resource_size_t pci_min_mem_address(void) { return pcibios_min_mem; }

// res must be an element of dev->resource, since its index comes from pointer subtraction. VF BARs
// and CardBus windows get their alignment from elsewhere than the resource; everything else uses
// resource_alignment. A result of 0 makes pci_assign_resource give up.
resource_size_t pci_resource_alignment(struct pci_dev *dev, struct resource *res) {
  int resno = (int)(res - dev->resource);
  if (resno >= PCI_IOV_RESOURCES && resno <= PCI_IOV_RESOURCE_END) return pci_sriov_vf_bar_size(dev, resno);
  if ((dev->class_code >> 8) == PCI_CLASS_BRIDGE_CARDBUS && resno >= PCI_BRIDGE_RESOURCES) {
    if (res->flags & IORESOURCE_IO) return pci_cardbus_io_size;
    if (res->flags & IORESOURCE_MEM) return pci_cardbus_mem_size;
  }
  return resource_alignment(res);
}

// One bus: windows agreeing in prefetch and 64-bit first, then in
// prefetch only (64-bit prefetchable), then any memory window.
int pci_bus_assign_on(struct pci_bus *bus, struct pci_dev *dev, struct resource *res, int resno,
                      resource_size_t size, resource_size_t align) {
  // The floor keeps allocations out of the low addresses, with one limit for ports and another for
  // memory.
  resource_size_t min = (res->flags & IORESOURCE_IO) ? PCIBIOS_MIN_IO : pci_min_mem_address();
  unsigned long mask = IORESOURCE_PREFETCH | IORESOURCE_MEM_64;
  int ret = pci_bus_alloc_resource(bus, res, size, align, min, mask, pcibios_align_resource, dev);
  if (ret == 0) return 0;
  // Drops the 64-bit match but keeps prefetch, so a 64-bit prefetchable BAR may use a 32-bit
  // prefetchable window before falling back to a plain one.
  if ((res->flags & (IORESOURCE_PREFETCH | IORESOURCE_MEM_64)) == (IORESOURCE_PREFETCH | IORESOURCE_MEM_64)) {
    ret = pci_bus_alloc_resource(bus, res, size, align, min, IORESOURCE_PREFETCH, pcibios_align_resource, dev);
    if (ret == 0) return 0;
  }
  // A resource with neither flag has no condition left to relax, so the result of the first
  // attempt stands.
  if (res->flags & (IORESOURCE_PREFETCH | IORESOURCE_MEM_64))
    ret = pci_bus_alloc_resource(bus, res, size, align, min, 0, pcibios_align_resource, dev);
  return ret;
}

// Tries the device's own bus first. A subtractive-decode bridge also passes on addresses outside
// its windows, so behind one the parent bus's space works too and the search climbs a level. It
// ends at the root bus or at the first bridge that decodes positively.
static int _pci_assign_resource(struct pci_dev *dev, int resno, resource_size_t size, resource_size_t align) {
  struct resource *res = &dev->resource[resno];
  struct pci_bus *bus = dev->bus;
  int ret;
  while ((ret = pci_bus_assign_on(bus, dev, res, resno, size, align))) {
    if (!bus->parent || !bus->bridge_dev->subtractive_decode) break;
    bus = bus->parent;
  }
  return ret;
}

// The address firmware had programmed, when the allocator found none.
static int pci_revert_fw_address(struct resource *res, struct pci_dev *dev, int resno, resource_size_t size) {
  // Last resort of pci_assign_resource. It puts the recorded firmware address into res, then
  // claims that range. Each failure after that restores start, end and UNSET, so the caller sees
  // the resource as it was. A recorded address of 0 means there is none.
  resource_size_t fw_addr = pcibios_fw_bar_address(dev, resno);
  if (!fw_addr) return -ENOMEM;
  resource_size_t start = res->start, end = res->end;
  res->start = fw_addr;
  // The end is inclusive: 0x1000 bytes at 0xfe000000 end at 0xfe000fff.
  res->end = res->start + size - 1;
  res->flags &= ~IORESOURCE_UNSET;
  struct resource *root = pci_find_parent_resource(dev, res);
  if (!root) {
    // Behind a bridge, only what lies in its windows reaches the device.
    if (pci_upstream_bridge(dev)) {
      res->start = start;
      res->end = end;
      res->flags |= IORESOURCE_UNSET;
      return -ENXIO;
    }
    // With no bridge above the device, no window limits what reaches it, so the whole port or
    // memory space serves as parent.
    root = (res->flags & IORESOURCE_IO) ? &ioport_resource : &iomem_resource;
  }
  pci_info(dev, "BAR %d: trying firmware assignment %pR\n", resno, res);
  struct resource *conflict = resource_claim_child(root, res);
  if (conflict) {
    pci_info(dev, "BAR %d: %pR conflicts with %s %pR\n", resno, res, conflict->name, conflict);
    res->start = start;
    res->end = end;
    res->flags |= IORESOURCE_UNSET;
    return -EBUSY;
  }
  return 0;
}

// Finds a place for the resource, falls back to the firmware's address and then writes the BAR. A
// fixed resource counts as success without being touched. On failure UNSET stays set, which blocks
// later writes of the BAR and enabling of its decoding.
int pci_assign_resource(struct pci_dev *dev, int resno) {
  struct resource *res = &dev->resource[resno];
  if (res->flags & IORESOURCE_PCI_FIXED) return 0;
  res->flags |= IORESOURCE_UNSET;
  // Alignment and size are read before allocating because start may itself encode the alignment
  // (STARTALIGN), and a successful allocation overwrites it.
  resource_size_t align = pci_resource_alignment(dev, res);
  if (!align) {
    pci_info(dev, "BAR %d: can't assign %pR (bogus alignment)\n", resno, res);
    return -EINVAL;
  }
  resource_size_t size = resource_size(res);
  int ret = _pci_assign_resource(dev, resno, size, align);
  if (ret < 0) {
    pci_info(dev, "BAR %d: no space for %pR\n", resno, res);
    ret = pci_revert_fw_address(res, dev, resno, size);
  }
  if (ret < 0) {
    pci_info(dev, "BAR %d: failed to assign %pR\n", resno, res);
    return ret;
  }
  // From here start is a real address, so STARTALIGN must go too, or a later alignment query would
  // take that address for an alignment.
  res->flags &= ~(IORESOURCE_UNSET | IORESOURCE_STARTALIGN);
  pci_info(dev, "BAR %d: assigned %pR\n", resno, res);
  // Bridge windows are not BARs; whoever sets up the bridge has to program their registers.
  if (resno < PCI_BRIDGE_RESOURCES) pci_write_bar(dev, resno);
  return 0;
}

// Moves an already placed resource to a range larger by addsize, with the alignment the caller
// gives. The resource must be in the tree. If no larger range is found, the saved flags come back,
// clearing the temporary UNSET.
int pci_grow_resource(struct pci_dev *dev, int resno, resource_size_t addsize, resource_size_t min_align) {
  struct resource *res = &dev->resource[resno];
  if (res->flags & IORESOURCE_PCI_FIXED) return 0;
  unsigned long flags = res->flags;
  res->flags |= IORESOURCE_UNSET;
  if (!res->parent) {
    pci_info(dev, "BAR %d: can't reassign an unassigned resource %pR\n", resno, res);
    return -EINVAL;
  }
  resource_size_t new_size = resource_size(res) + addsize;
  int ret = _pci_assign_resource(dev, resno, new_size, min_align);
  if (ret) {
    res->flags = flags;
    pci_info(dev, "BAR %d: %pR (failed to expand by %#llx)\n", resno, res, (unsigned long long)addsize);
    return ret;
  }
  res->flags &= ~(IORESOURCE_UNSET | IORESOURCE_STARTALIGN);
  pci_info(dev, "BAR %d: reassigned %pR (expanded by %#llx)\n", resno, res, (unsigned long long)addsize);
  if (resno < PCI_BRIDGE_RESOURCES) pci_write_bar(dev, resno);
  return 0;
}

// Takes the range out of the tree but keeps its size, so that it can be assigned again. A resource
// with no parent is left unchanged.
void pci_release_resource(struct pci_dev *dev, int resno) {
  struct resource *res = &dev->resource[resno];
  pci_info(dev, "BAR %d: releasing %pR\n", resno, res);
  if (!res->parent) return;
  release_resource(res);
  // The end has to be computed before start is cleared, because resource_size uses both:
  // 0xe0000000-0xe00fffff becomes 0-0xfffff, still 1 MB.
  res->end = resource_size(res) - 1;
  res->start = 0;
  res->flags |= IORESOURCE_UNSET;
}

// ---- resizable BARs ----------------------------------------------------------------------------

static constexpr int PCI_REBAR_CAP = 4, PCI_REBAR_CTRL = 8;

// Returns the config offset of the entry for this BAR, or a negative error. Entries are 8 bytes
// apart, and the offset is advanced with them, so adding PCI_REBAR_CAP or PCI_REBAR_CTRL works for
// whichever entry was found.
static int pci_rebar_find_pos(struct pci_dev *pdev, int bar) {
  u16 pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_REBAR);
  if (!pos) return -ENOTSUPP;
  u32 ctrl;
  pci_read_config_dword(pdev, pos + PCI_REBAR_CTRL, &ctrl);
  // Bits 5 to 7 of the first control register give the number of entries; bits 0 to 2 of each
  // entry's own register name its BAR.
  unsigned int nbars = (ctrl & 0xe0) >> 5;
  for (unsigned int i = 0; i < nbars; i++, pos += 8) {
    pci_read_config_dword(pdev, pos + PCI_REBAR_CTRL, &ctrl);
    if ((int)(ctrl & 0x7) == bar) return pos;
  }
  return -ENOENT;
}

// Returns a bitmap in which bit n stands for a size of 2^(n+20) bytes: bit 0 is 1 MB and bit 8 is
// 256 MB. A BAR that can't be resized gives 0.
static u32 pci_rebar_get_possible_sizes(struct pci_dev *pdev, int bar) {
  int pos = pci_rebar_find_pos(pdev, bar);
  if (pos < 0) return 0;
  u32 cap;
  pci_read_config_dword(pdev, pos + PCI_REBAR_CAP, &cap);
  cap = (cap & 0xfffffff0u) >> 4;
  // This device lists one size too few.
  if (pdev->vendor == 0x1002 && pdev->device == 0x731f && bar == 0 && cap == 0x7000) cap = 0x3f000;
  return cap;
}

// Returns the size as the same bit number used in the bitmap of possible sizes, or a negative
// error, so callers must test the sign before using it.
static int pci_rebar_get_current_size(struct pci_dev *pdev, int bar) {
  int pos = pci_rebar_find_pos(pdev, bar);
  if (pos < 0) return pos;
  u32 ctrl;
  pci_read_config_dword(pdev, pos + PCI_REBAR_CTRL, &ctrl);
  return (int)((ctrl & 0x1f00) >> 8);
}

// Changes just the size field, bits 8 to 12, and writes back the BAR index and entry count as
// read. The size isn't checked here; pci_resize_resource does that against the bitmap.
static int pci_rebar_set_size(struct pci_dev *pdev, int bar, int size) {
  int pos = pci_rebar_find_pos(pdev, bar);
  if (pos < 0) return pos;
  u32 ctrl;
  pci_read_config_dword(pdev, pos + PCI_REBAR_CTRL, &ctrl);
  ctrl = (ctrl & ~0x1f00u) | ((u32)size << 8);
  pci_write_config_dword(pdev, pos + PCI_REBAR_CTRL, ctrl);
  return 0;
}

// Last address of a BAR of 2^(size+20) bytes. The sum is done in 64 bits to catch overflow: from
// start 0, size 8 gives 0x0fffffff and size 12 gives 0xffffffff, while size 13 exceeds 32 bits and
// yields 0.
static resource_size_t rebar_end(resource_size_t start, int size) {
  u64 end = (u64)start + (1ull << (size + 20)) - 1;
  return end > 0xffffffffull ? 0 : (resource_size_t)end;
}

// Changes the size in hardware and in the resource, then has the bridge windows above rebuilt to
// fit. On a bus without a bridge device nothing is assigned here, so the resource is still UNSET
// on return and the caller must place it.
int pci_resize_resource(struct pci_dev *dev, int resno, int size) {
  struct resource *res = &dev->resource[resno];
  struct pci_host_bridge *host = pci_find_host_bridge(dev->bus);
  if (host && host->keep_firmware_config) return -ENOTSUPP;
  u16 cmd;
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  // The BAR must have been released and memory decoding switched off first. Otherwise the device
  // would start decoding a larger range over its neighbours, or a claimed range would change size
  // inside the tree.
  if (!(res->flags & IORESOURCE_UNSET) || (cmd & PCI_COMMAND_MEMORY)) return -EBUSY;
  u32 sizes = pci_rebar_get_possible_sizes(dev, resno);
  if (!sizes) return -ENOTSUPP;
  // The range test comes first because shifting a 32-bit value by a negative count or by more than
  // 31 is undefined.
  if (size < 0 || size > 31 || !(sizes & (1u << size))) return -EINVAL;
  int old = pci_rebar_get_current_size(dev, resno);
  if (old < 0) return old;
  int ret = pci_rebar_set_size(dev, resno, size);
  if (ret) return ret;
  res->end = rebar_end(res->start, size);
  if (dev->bus->bridge_dev) {
    ret = pci_rebuild_bridge_windows(dev->bus->bridge_dev, res->flags);
    if (ret) {
      // The hardware and the resource must agree on the size, so both return to the old one when
      // the windows can't be rebuilt.
      pci_rebar_set_size(dev, resno, old);
      res->end = rebar_end(res->start, old);
      return ret;
    }
  }
  return 0;
}

// ---- enabling decoding -------------------------------------------------------------------------

int pci_decode_enable(struct pci_dev *dev, int mask) {
  // Bit i of mask selects resource i. The command register is written after all selected resources
  // have passed, so an error leaves the device as it was. Decoding bits already on are kept, and
  // without a change there is no write.
  u16 cmd, old_cmd;
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  old_cmd = cmd;
  for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
    if (!(mask & (1 << i))) continue;
    struct resource *r = &dev->resource[i];
    if (!(r->flags & (IORESOURCE_IO | IORESOURCE_MEM))) continue;
    if (i == PCI_ROM_RESOURCE && !(r->flags & IORESOURCE_ROM_ENABLE)) continue;
    if (r->flags & IORESOURCE_UNSET) {
      pci_err(dev, "can't enable device: BAR %d %pR not assigned\n", i, r);
      return -EINVAL;
    }
    // An address outside the tree might overlap another device's range, so having one is not
    // enough to turn decoding on.
    if (!r->parent) {
      pci_err(dev, "can't enable device: BAR %d %pR not claimed\n", i, r);
      return -EINVAL;
    }
    if (r->flags & IORESOURCE_IO) cmd |= PCI_COMMAND_IO;
    if (r->flags & IORESOURCE_MEM) cmd |= PCI_COMMAND_MEMORY;
  }
  if (cmd != old_cmd) {
    pci_info(dev, "enabling device (%04x -> %04x)\n", old_cmd, cmd);
    pci_write_config_word(dev, PCI_COMMAND, cmd);
  }
  return 0;
}

// ---- Enhanced Allocation -----------------------------------------------------------------------

namespace {
// The BEI values say which resource an entry describes; the EA_P values say what kind of space it
// is.
enum : int {
  EA_BEI_BAR0 = 0,
  EA_BEI_BAR5 = 5,
  EA_BEI_ROM = 8,
  EA_BEI_VF_BAR0 = 9,
  EA_BEI_VF_BAR5 = 14,
  EA_P_MEM = 0,
  EA_P_MEM_PREFETCH = 1,
  EA_P_IO = 2,
  EA_P_VF_MEM_PREFETCH = 3,
  EA_P_VF_MEM = 4,
  EA_P_LAST_DEFINED = 7,
  EA_P_RESERVED_FIRST = 8,
  EA_P_RESERVED_LAST = 0xfc,
};

// BEI and property must fit together: BARs 0 to 5 take the ordinary properties and VF BARs the VF
// ones. BEI 10 with a VF property, for example, maps to PCI_IOV_RESOURCES + 1. Null means the
// combination isn't supported.
struct resource *ea_resource(struct pci_dev *dev, int bei, int prop) {
  if (bei <= EA_BEI_BAR5 && prop <= EA_P_IO) return &dev->resource[bei];
  if (bei == EA_BEI_ROM) return &dev->resource[PCI_ROM_RESOURCE];
  if (bei >= EA_BEI_VF_BAR0 && bei <= EA_BEI_VF_BAR5 && (prop == EA_P_VF_MEM || prop == EA_P_VF_MEM_PREFETCH))
    return &dev->resource[PCI_IOV_RESOURCES + bei - EA_BEI_VF_BAR0];
  return nullptr;
}

// Returns 0 for a property with no matching resource type, such as 5 to 7, which the caller treats
// as unsupported.
unsigned long ea_flags(int prop) {
  switch (prop) {
  case EA_P_MEM:
  case EA_P_VF_MEM: return IORESOURCE_MEM;
  case EA_P_MEM_PREFETCH:
  case EA_P_VF_MEM_PREFETCH: return IORESOURCE_MEM | IORESOURCE_PREFETCH;
  case EA_P_IO: return IORESOURCE_IO;
  }
  return 0;
}

// One entry at offset: the offset of the next.
int ea_read_entry(struct pci_dev *dev, int offset) {
  // Decodes the entry completely before touching the resource, so a rejected one changes nothing.
  // Every exit returns offset plus the size from the header, which lets the caller step over a bad
  // or disabled entry to the next.
  int ent_offset = offset;
  u32 dw0;
  pci_read_config_dword(dev, ent_offset, &dw0);
  ent_offset += 4;
  // The size field counts the dwords after the first one.
  int ent_size = (int)(((dw0 & 7) + 1) << 2);
  int bei = (int)((dw0 >> 4) & 0xf);
  int prop = (int)((dw0 >> 8) & 0xff);
  // Bit 31 is the enable bit; a disabled entry is skipped without a message.
  if (!(dw0 & (1u << 31))) goto out;
  // A reserved primary property (8 to 252) gives way to the secondary one.
  if (prop >= EA_P_RESERVED_FIRST && prop <= EA_P_RESERVED_LAST) prop = (int)((dw0 >> 16) & 0xff);
  if (prop > EA_P_LAST_DEFINED) goto out;
  {
    struct resource *res = ea_resource(dev, bei, prop);
    if (!res) {
      pci_err(dev, "Unsupported EA entry BEI: %u\n", bei);
      goto out;
    }
    unsigned long flags = ea_flags(prop);
    if (!flags) {
      pci_err(dev, "Unsupported EA properties: %#x\n", prop);
      goto out;
    }
    u32 base, max_offset;
    pci_read_config_dword(dev, ent_offset, &base);
    u64 start = base & ~3u;
    ent_offset += 4;
    pci_read_config_dword(dev, ent_offset, &max_offset);
    ent_offset += 4;
    bool support_64 = false;
    // The low two bits of both fields are flags, not address. They are cleared in the base and set
    // in the offset, which names the last byte: base 0xfe000000 with offset 0xffc gives
    // 0xfe000000-0xfe000fff.
    u64 maxo = max_offset | 3;
    // Bit 1 announces an upper dword, which must be read even if it is 0 so that the length check
    // below adds up. A nonzero one puts the range beyond 32 bits, and the entry is skipped.
    if (base & 2) {
      u32 base_upper;
      pci_read_config_dword(dev, ent_offset, &base_upper);
      ent_offset += 4;
      flags |= IORESOURCE_MEM_64;
      support_64 = true;
      if (base_upper) goto out;
    }
    if (max_offset & 2) {
      u32 max_upper;
      pci_read_config_dword(dev, ent_offset, &max_upper);
      ent_offset += 4;
      flags |= IORESOURCE_MEM_64;
      if (max_upper) goto out;
    }
    (void)support_64;
    // A range running past the top of the 32-bit address space cannot be held.
    u64 end = start + maxo;
    if (end < start || end > (u64)(resource_size_t)~0u) {
      pci_err(dev, "EA Entry crosses address boundary\n");
      goto out;
    }
    // The length read must equal the length in the header. Header, base and offset make 12 bytes,
    // so the size field has to be 2, and each upper dword adds one.
    if (ent_size != ent_offset - offset) {
      pci_err(dev, "EA Entry Size (%d) does not match length read (%d)\n", ent_size, ent_offset - offset);
      goto out;
    }
    res->name = pci_name(dev);
    res->start = (resource_size_t)start;
    res->end = (resource_size_t)end;
    // PCI_FIXED makes assigning, growing, writing back and alignment requests leave this range
    // alone, since its address can't be changed.
    res->flags = flags | IORESOURCE_PCI_FIXED | IORESOURCE_PCI_EA_BEI;
    if (bei <= EA_BEI_BAR5)
      pci_info(dev, "BAR %d: %pR (from Enhanced Allocation, properties %#02x)\n", bei, res, prop);
    else if (bei == EA_BEI_ROM)
      pci_info(dev, "ROM: %pR (from Enhanced Allocation, properties %#02x)\n", res, prop);
    else if (bei >= EA_BEI_VF_BAR0 && bei <= EA_BEI_VF_BAR5)
      pci_info(dev, "VF BAR %d: %pR (from Enhanced Allocation, properties %#02x)\n", bei - EA_BEI_VF_BAR0, res,
               prop);
    else
      pci_info(dev, "BEI %d res: %pR (from Enhanced Allocation, properties %#02x)\n", bei, res, prop);
  }
out:
  return offset + ent_size;
}
} // namespace

// Walks the entries in order; each one's length gives the position of the next. In a bridge's
// header one more dword precedes the first entry, hence the extra 4.
void pci_ea_setup(struct pci_dev *dev) {
  int ea = pci_find_capability(dev, PCI_CAP_ID_EA);
  if (!ea) return;
  u8 num_ent;
  pci_bus_read_config_byte(dev->bus, dev->devfn, ea + PCI_EA_NUM_ENT, &num_ent);
  num_ent &= 0x3f;
  int offset = ea + PCI_EA_FIRST_ENT;
  if (dev->header_type == PCI_HEADER_TYPE_BRIDGE) offset += 4;
  for (int i = 0; i < num_ent; ++i) offset = ea_read_entry(dev, offset);
}

// ---- alignment requests ------------------------------------------------------------------------

static resource_size_t pci_specified_resource_alignment(struct pci_dev *dev, bool *resize) {
  // Static, so the message appears once and not for every device scanned.
  static bool probe_only_said;
  const char *p = pci_alignment_request_text;
  if (!p || !*p) return 0;
  if (pci_scan_flags & PCI_SCAN_PROBE_ONLY) {
    if (!probe_only_said) {
      probe_only_said = true;
      printk(KERN_INFO "PCI: Ignoring requested alignments (PCI_PROBE_ONLY)\n");
    }
    return 0;
  }
  resource_size_t align = 0;
  // Each request is an optional order and '@', then a device description; ';' or ',' separates
  // them. The first one matching dev wins. A leading "20@" asks for 1 << 20, or 1 MB; without a
  // prefix the order is 12, or 4 KB.
  while (*p) {
    int count = 0, align_order;
    // The order prefix is decimal digits only: a sign is no prefix, and a
    // number too large for an int is as invalid as one above 63.
    if (!isdigit((unsigned char)*p) || sscanf(p, "%d%n", &align_order, &count) != 1 || p[count] != '@') {
      align_order = 12;
    } else {
      p += count + 1;
      if (align_order > 63 || align_order < 0) {
        printk(KERN_ERR "PCI: Invalid requested alignment (order %d)\n", align_order);
        align_order = 12;
      }
    }
    const char *end = p;
    int ret = pci_dev_spec_match(dev, p, &end);
    if (ret == 1) {
      *resize = true;
      // An alignment of 4 GB or more doesn't fit, and the 0 returned makes
      // pci_apply_alignment_request do nothing.
      align = align_order >= 32 ? 0 : (resource_size_t)1 << align_order;
      break;
    }
    if (ret < 0) {
      printk(KERN_ERR "PCI: Can't parse resource_alignment parameter: %s\n", p);
      break;
    }
    p = end;
    // Anything but a separator ends the list, including the terminating null.
    if (*p != ';' && *p != ',') break;
    p++;
  }
  return align;
}

// The bus file "resource_alignment": the requests in force, and new ones
// for the functions found from then on.
static ssize_t resource_alignment_show(struct bus_type *, char *buf) {
  const char *text = pci_alignment_request_text ? pci_alignment_request_text : "";
  return scnprintf(buf, PAGE_SIZE, "%s\n", text);
}

// Returning the full count tells the writer that everything was consumed; an error from storing
// the text is passed on instead.
static ssize_t resource_alignment_store(struct bus_type *, const char *buf, size_t count) {
  int ret = pci_set_alignment_request_text(buf, count);
  return ret ? ret : (ssize_t)count;
}

struct bus_attribute_file pci_bus_attr_resource_alignment = {
    {"resource_alignment", 0644}, resource_alignment_show, resource_alignment_store};

// Raises the alignment of one memory BAR and marks it UNSET so that it is placed anew. A BAR at
// least as large as align is left alone, being naturally aligned to its size already.
static void pci_request_resource_alignment(struct pci_dev *dev, int bar, resource_size_t align, bool resize) {
  struct resource *r = &dev->resource[bar];
  if (!(r->flags & IORESOURCE_MEM)) return;
  if (r->flags & IORESOURCE_PCI_FIXED) {
    pci_info(dev, "BAR%d %pR: ignoring requested alignment %#llx\n", bar, r, (unsigned long long)align);
    return;
  }
  resource_size_t size = resource_size(r);
  if (size >= align) return;
  pci_info(dev, "BAR%d %pR: requesting alignment to %#llx\n", bar, r, (unsigned long long)align);
  // Two ways to get the alignment, shown for a 0x100-byte BAR and align 0x1000. Growing it to
  // 0-0xfff makes its size enforce the alignment. Otherwise the size stays, STARTALIGN says that
  // start holds the alignment, and the range reads 0x1000-0x10ff until it is assigned.
  if (resize) {
    r->start = 0;
    r->end = align - 1;
  } else {
    r->flags &= ~IORESOURCE_SIZEALIGN;
    r->flags |= IORESOURCE_STARTALIGN;
    r->start = align;
    r->end = r->start + size - 1;
  }
  r->flags |= IORESOURCE_UNSET;
}

// Runs before resources are assigned, since it discards the addresses of the BARs it changes and
// relies on later assignment to place them.
void pci_apply_alignment_request(struct pci_dev *dev) {
  if (dev->is_vf) return;
  bool resize = false;
  resource_size_t align = pci_specified_resource_alignment(dev, &resize);
  if (!align) return;
  if (dev->header_type == PCI_HEADER_TYPE_NORMAL && (dev->class_code >> 8) == PCI_CLASS_BRIDGE_HOST) {
    pci_warn(dev, "Can't reassign resources to host bridge\n");
    return;
  }
  u16 command;
  // The BARs are about to lose their addresses, so the device must stop decoding the old ones.
  // Memory decoding stays off when this returns.
  pci_read_config_word(dev, PCI_COMMAND, &command);
  command &= ~PCI_COMMAND_MEMORY;
  pci_write_config_word(dev, PCI_COMMAND, command);
  for (int i = 0; i <= PCI_ROM_RESOURCE; i++) pci_request_resource_alignment(dev, i, align, resize);
  if (dev->header_type == PCI_HEADER_TYPE_BRIDGE) {
    // The windows must be sized again for the realigned devices behind the bridge. Each becomes
    // 0-based and UNSET, with end computed while start is still valid.
    for (int i = PCI_BRIDGE_RESOURCES; i < PCI_NUM_RESOURCES; i++) {
      struct resource *r = &dev->resource[i];
      if (!(r->flags & IORESOURCE_MEM)) continue;
      r->flags |= IORESOURCE_UNSET;
      r->end = resource_size(r) - 1;
      r->start = 0;
    }
    // A base above its limit closes a bridge window. Here the base field is 0xfff0 and the limit
    // 0, for both the memory and the prefetchable window, so the bridge stops forwarding memory to
    // the old ranges.
    pci_write_config_dword(dev, PCI_MEMORY_BASE, 0x0000fff0);
    pci_write_config_dword(dev, PCI_PREF_LIMIT_UPPER32, 0);
    pci_write_config_dword(dev, PCI_PREF_MEMORY_BASE, 0x0000fff0);
    pci_write_config_dword(dev, PCI_PREF_BASE_UPPER32, 0xffffffffu);
  }
}

// ---- user-space views of a BAR -----------------------------------------------------------------

void pci_user_range(struct pci_dev *dev, int bar, const struct resource *rsrc, resource_size_t *start,
                    resource_size_t *end) {
  *start = rsrc->start;
  *end = rsrc->end;
}

// Maps a memory BAR into the area; the /proc form gets absolute page
// offsets.
int pci_mmap_resource_range(struct pci_dev *pdev, int bar, struct vm_area_struct *vma, bool write_combine,
                            bool absolute) {
  unsigned long pgoff = vma->file_pgoff;
  // If the offset lies below the BAR, this unsigned subtraction wraps to a huge value, which the
  // range check below rejects.
  if (absolute) pgoff -= pci_resource_start(pdev, bar) >> 12;
  resource_size_t len = pci_resource_len(pdev, bar);
  if (!len) return -EINVAL;
  // The length is rounded up to whole pages, so a 256-byte BAR still allows a mapping of one page.
  unsigned long nr = vma_pages(vma), size = ((unsigned long)len + 4095) >> 12;
  // The first test catches a sum that wraps around, which would otherwise pass the second as a
  // small number.
  if (pgoff + nr < pgoff || pgoff + nr > size) return -EINVAL;
  if (pci_resource_flags(pdev, bar) & IORESOURCE_IO) return -EINVAL;
  u32 prot = vma->page_prot;
  // A 386 has no cache to keep out of the way.
  if (write_combine || boot_cpu_data.family > 3)
    prot = (prot & ~_PAGE_CACHE_MASK) |
           cachemode2protval(write_combine ? _PAGE_CACHE_MODE_WC : _PAGE_CACHE_MODE_UC_MINUS);
  vma->page_prot = prot;
  unsigned long pfn = (pci_resource_start(pdev, bar) >> 12) + pgoff;
  return remap_pfn_range(vma, vma->start, pfn, vma->end - vma->start, prot);
}

// ---- interrupts --------------------------------------------------------------------------------

void pci_route_legacy_irq(struct pci_dev *dev) {
  // Without an irq_map hook on the host bridge, dev->irq and the line register keep what they had.
  struct pci_host_bridge *host = pci_find_host_bridge(dev->bus);
  if (!host || !host->irq_map) return;
  u8 pin;
  pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
  // Pins 1 to 4 stand for INTA to INTD and 0 for no interrupt pin; a larger value is treated as
  // INTA.
  if (pin > 4) pin = 1;
  int irq = 0;
  if (pin) {
    // The swizzle hook gets a pointer to pin and may change it on the way up through the bridges,
    // so irq_map must be called after it.
    u8 slot = host->pin_swizzle ? host->pin_swizzle(dev, &pin) : 0xff;
    irq = host->irq_map(dev, slot, pin);
    if (irq == -1) irq = 0;
  }
  dev->irq = (unsigned int)irq;
  // The line register doesn't route anything; it records the number for software that reads it.
  pci_write_config_byte(dev, PCI_INTERRUPT_LINE, (u8)irq);
}

// The name is formatted into allocated memory that must live as long as the handler is registered.
// It is freed here on failure; on success pci_free_irq frees it.
int pci_request_irq(struct pci_dev *dev, unsigned int nr, int (*handler)(int, void *), int (*thread_fn)(int, void *),
                    void *dev_id, const char *fmt, ...) {
  unsigned long irqflags = IRQ_REQ_SHARED;
  // With no hard handler nothing quiets the device before the thread runs, so the line has to stay
  // masked until the thread is done.
  if (!handler) irqflags |= IRQ_REQ_ONESHOT;
  va_list ap;
  va_start(ap, fmt);
  char *devname = kvasprintf(GFP_KERNEL, fmt, ap);
  va_end(ap);
  if (!devname) return -ENOMEM;
  int vector = pci_irq_vector(dev, nr);
  if (vector < 0) {
    kfree(devname);
    return vector;
  }
  int ret = request_threaded_irq((unsigned int)vector, handler, thread_fn, irqflags, devname, dev_id);
  if (ret) kfree(devname);
  return ret;
}

// dev_id must be the one given to pci_request_irq, as it picks the handler on a shared line.
// free_irq hands back the name allocated there, and it is freed here.
void pci_free_irq(struct pci_dev *dev, unsigned int nr, void *dev_id) {
  int vector = pci_irq_vector(dev, nr);
  if (vector < 0) return;
  kfree(free_irq((unsigned int)vector, dev_id));
}
