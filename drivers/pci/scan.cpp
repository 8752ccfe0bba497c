// The depth-first bus scan: slots and functions, bridges with their bus
// numbers (firmware's or new ones), child buses and their speeds, the
// windows firmware programmed into bridges, rescans, and the payload pass
// over a PCI Express fabric.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "pci_internal.h"

// Finds devices by probing the slots of a bus and then descending through its bridges in two
// passes: the first keeps usable bus numbers already programmed, the second hands out new ones.
// pci_scan_child_bus_extend and pci_scan_bridge_extend call each other, passing a budget of bus
// numbers down and the highest number used back up. A new child bus points at its bridge's window
// resources and inherits its parent's access restrictions. The rescan functions scan, assign
// resources and add devices in that order. The payload pass is separate and works from a bridge
// downwards over functions already found.
static constexpr unsigned int CARDBUS_RESERVE_BUSNR = 3;

// ---- bus speeds of a bridge's secondary bus ------------------------------------------------------

static u8 agp_speed(int agp3, int agpstat) {
  static const u8 agp_speeds[] = {AGP_UNKNOWN, AGP_1X, AGP_2X, AGP_4X, AGP_8X};
  int index = 0;
  if (agpstat & 4)
    index = 3;
  else if (agpstat & 2)
    index = 2;
  else if (agpstat & 1)
    index = 1;
  else
    goto out;
  // In AGP 3 mode the same rate bits mean higher speeds. Bit 0 gives index 1 + 2 = 3, which is 4X,
  // and bit 1 gives 4, which is 8X. Bit 2 would give 5, past the table, and is turned into
  // unknown.
  if (agp3) {
    index += 2;
    if (index == 5) index = 0;
  }
out:
  return agp_speeds[index];
}

static void pci_set_bus_speed(struct pci_bus *bus) {
  struct pci_dev *bridge = bus->bridge_dev;
  int pos = pci_find_capability(bridge, PCI_CAP_ID_AGP);
  if (!pos) pos = pci_find_capability(bridge, PCI_CAP_ID_AGP3);
  if (pos) {
    u32 agpstat, agpcmd;
    pci_read_config_dword(bridge, pos + PCI_AGP_STATUS, &agpstat);
    // The status register lists the rates supported and the command register the one selected, so
    // the same decoder yields the maximum and then the current speed. The AGP 3 mode bit is taken
    // from the status in both cases.
    bus->max_speed = agp_speed(agpstat & 8, (int)(agpstat & 7));
    pci_read_config_dword(bridge, pos + PCI_AGP_COMMAND, &agpcmd);
    bus->current_speed = agp_speed(agpstat & 8, (int)(agpcmd & 7));
  }
  pos = pci_find_capability(bridge, PCI_CAP_ID_PCIX);
  if (pos) {
    static const u8 pcix_bus_speed[] = {PCI_SPEED_UNKNOWN, PCI_SPEED_66MHz_PCIX, PCI_SPEED_100MHz_PCIX,
                                        PCI_SPEED_133MHz_PCIX, PCI_SPEED_UNKNOWN, PCI_SPEED_66MHz_PCIX_ECC,
                                        PCI_SPEED_100MHz_PCIX_ECC, PCI_SPEED_133MHz_PCIX_ECC, PCI_SPEED_UNKNOWN,
                                        PCI_SPEED_66MHz_PCIX_266, PCI_SPEED_100MHz_PCIX_266,
                                        PCI_SPEED_133MHz_PCIX_266, PCI_SPEED_UNKNOWN, PCI_SPEED_66MHz_PCIX_533,
                                        PCI_SPEED_100MHz_PCIX_533, PCI_SPEED_133MHz_PCIX_533};
    u16 status;
    pci_read_config_word(bridge, pos + PCI_X_SSTATUS, &status);
    u8 max;
    // Tested from the fastest mode down, because a bridge capable of a faster mode may set the
    // slower bits too.
    if (status & 0x8000)
      max = PCI_SPEED_133MHz_PCIX_533;
    else if (status & 0x4000)
      max = PCI_SPEED_133MHz_PCIX_266;
    else if (status & 0x0002)
      max = ((status & 0x3000) >> 12) == 2 ? PCI_SPEED_133MHz_PCIX_ECC : PCI_SPEED_133MHz_PCIX;
    else
      max = PCI_SPEED_66MHz_PCIX;
    bus->max_speed = max;
    // The 4-bit field indexes a table of 16 entries, so no value can fall outside it. A field of
    // 3, for example, reads as 133 MHz PCI-X.
    bus->current_speed = pcix_bus_speed[(status >> 6) & 0xf];
    return;
  }
  if (pci_is_pcie(bridge)) {
    u32 linkcap;
    u16 linksta;
    pcie_capability_read_dword(bridge, PCI_EXP_LNKCAP, &linkcap);
    bus->max_speed = (u8)pcie_link_speed_value(linkcap & PCI_EXP_LNKCAP_SLS);
    bridge->reports_link_active = !!(linkcap & PCI_EXP_LNKCAP_DLLLARC);
    pcie_capability_read_word(bridge, PCI_EXP_LNKSTA, &linksta);
    pcie_update_link_speed(bus, linksta);
  }
}

// Extended configuration space reaches a bus only through PCI Express
// ports and PCI-X 266/533 bridges.
static bool pci_bridge_child_ext_cfg_accessible(struct pci_dev *bridge) {
  // The restriction carries downwards: if configuration accesses cannot reach the bridge's own bus
  // with extended addresses, nothing below it can be reached with them either.
  if (bridge->bus->restriction_flags & PCI_BUS_FLAGS_NO_EXTCFG) return false;
  if (pci_is_pcie(bridge)) {
    int type = pci_pcie_type(bridge);
    if (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_UPSTREAM || type == PCI_EXP_TYPE_DOWNSTREAM)
      return true;
  }
  int pos = pci_find_capability(bridge, PCI_CAP_ID_PCIX);
  if (!pos) return false;
  u32 status;
  pci_read_config_dword(bridge, pos + PCI_X_STATUS, &status);
  return !!(status & (PCI_X_STATUS_266MHZ | PCI_X_STATUS_533MHZ));
}

// ---- child buses -------------------------------------------------------------------------------

static struct pci_bus *pci_alloc_child_bus(struct pci_bus *parent, struct pci_dev *bridge, int busnr) {
  // Builds the bus but does not link it into the parent's list; pci_add_new_bus does that under
  // the topology lock. Inherited fields are copied before the bridge is looked at, so that the
  // bridge can then tighten or replace them.
  struct pci_bus *child = pci_alloc_bus(parent);
  if (!child) return nullptr;
  child->parent = parent;
  child->msi = parent->msi;
  child->host_sysdata = parent->host_sysdata;
  child->restriction_flags = parent->restriction_flags;
  struct pci_host_bridge *host = pci_find_host_bridge(parent);
  child->ops = host && host->child_config_ops ? host->child_config_ops : parent->ops;
  device_initialize(&child->dev);
  child->dev.class_ = &pcibus_class;
  dev_set_name(&child->dev, "%04x:%02x", pci_domain_nr(child), busnr);
  child->number = (u8)busnr;
  child->bus_numbers.start = (resource_size_t)busnr;
  child->primary_number = parent->number;
  // A provisional upper end. The real range is known only after the buses below have been scanned,
  // or when firmware's range is taken over.
  child->bus_numbers.end = 0xff;
  if (!bridge) {
    child->dev.parent = parent->bridge;
  } else {
    child->bridge_dev = bridge;
    // The child holds a reference on its bridge device, so the pointer stays valid for as long as
    // that reference is kept.
    child->bridge = get_device(&bridge->dev);
    child->dev.parent = child->bridge;
    pci_set_bus_speed(child);
    if (!pci_bridge_child_ext_cfg_accessible(bridge)) {
      child->restriction_flags |= PCI_BUS_FLAGS_NO_EXTCFG;
      dev_info(&child->dev, "extended config space not accessible\n");
    }
    for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++) {
      // The windows are pointers to the bridge's own resources, not copies, so a change through
      // either is seen by both. Their name points into child->name, which pci_scan_bridge_extend
      // fills in later.
      child->windows[i] = &bridge->resource[PCI_BRIDGE_RESOURCES + i];
      child->windows[i]->name = child->name;
    }
    bridge->subordinate = child;
  }
  // The bus's MSI domain: its bridge's own, else the one inherited from above.
  if (bridge && bridge->dev.msi_domain) child->msi = bridge->dev.msi_domain;
  int ret = device_add(&child->dev);
  WARN_ON(ret < 0);
  pcibios_add_bus(child);
  if (child->ops->add_bus) {
    ret = child->ops->add_bus(child);
    if (WARN_ON(ret < 0)) dev_err(&child->dev, "failed to add bus: %d\n", ret);
  }
  return child;
}

struct pci_bus *pci_add_new_bus(struct pci_bus *parent, struct pci_dev *dev, int busnr) {
  struct pci_bus *child = pci_alloc_child_bus(parent, dev, busnr);
  if (child) {
    // The write lock covers only the list insertion. Creating the bus, with its device
    // registration and callbacks, happens before the lock is taken.
    down_write(&pci_topology_lock);
    list_add_tail(&child->sibling_node, &parent->child_buses);
    up_write(&pci_topology_lock);
  }
  return child;
}

// ---- bridge windows ----------------------------------------------------------------------------

static void pci_read_bridge_io(struct pci_bus *child) {
  struct pci_dev *dev = child->bridge_dev;
  struct resource *res = child->windows[0];
  unsigned long io_mask = 0xf0, io_granularity = 0x1000;
  if (dev->io_window_1k_granular) {
    io_mask = 0xfc;
    io_granularity = 0x400;
  }
  u8 io_base_lo, io_limit_lo;
  pci_read_config_byte(dev, PCI_IO_BASE, &io_base_lo);
  pci_read_config_byte(dev, PCI_IO_LIMIT, &io_limit_lo);
  // The registers hold only the upper address bits. With 4 KiB granularity, a base byte of 0x10
  // and a limit byte of 0x20 give 0x1000 and 0x2000; adding the granularity less one makes the
  // window 0x1000-0x2fff.
  unsigned long base = (io_base_lo & io_mask) << 8, limit = (io_limit_lo & io_mask) << 8;
  if ((io_base_lo & PCI_IO_RANGE_TYPE_MASK) == PCI_IO_RANGE_TYPE_32) {
    u16 io_base_hi, io_limit_hi;
    pci_read_config_word(dev, PCI_IO_BASE_UPPER16, &io_base_hi);
    pci_read_config_word(dev, PCI_IO_LIMIT_UPPER16, &io_limit_hi);
    base |= (unsigned long)io_base_hi << 16;
    limit |= (unsigned long)io_limit_hi << 16;
  }
  // A base above the limit is how a bridge expresses a closed window; the resource is then left
  // untouched.
  if (base <= limit) {
    res->flags = (io_base_lo & PCI_IO_RANGE_TYPE_MASK) | IORESOURCE_IO;
    struct pci_bus_region region = {base, limit + io_granularity - 1};
    pcibios_bus_to_resource(dev->bus, res, &region);
    pci_info(dev, "  bridge window %pR\n", res);
  }
}

static void pci_read_bridge_mmio(struct pci_bus *child) {
  struct pci_dev *dev = child->bridge_dev;
  struct resource *res = child->windows[1];
  u16 mem_base_lo, mem_limit_lo;
  pci_read_config_word(dev, PCI_MEMORY_BASE, &mem_base_lo);
  pci_read_config_word(dev, PCI_MEMORY_LIMIT, &mem_limit_lo);
  // Base and limit are in units of 1 MiB, with type bits in the low four. Registers 0xe000 and
  // 0xe010 give a window of 0xe0000000-0xe01fffff, the last megabyte being added through 0xfffff.
  unsigned long base = ((unsigned long)mem_base_lo & ~0xful) << 16;
  unsigned long limit = ((unsigned long)mem_limit_lo & ~0xful) << 16;
  if (base <= limit) {
    res->flags = (mem_base_lo & 0xf) | IORESOURCE_MEM;
    struct pci_bus_region region = {base, limit + 0xfffff};
    pcibios_bus_to_resource(dev->bus, res, &region);
    pci_info(dev, "  bridge window %pR\n", res);
  }
}

static void pci_read_bridge_mmio_pref(struct pci_bus *child) {
  struct pci_dev *dev = child->bridge_dev;
  struct resource *res = child->windows[2];
  u16 mem_base_lo, mem_limit_lo;
  pci_read_config_word(dev, PCI_PREF_MEMORY_BASE, &mem_base_lo);
  pci_read_config_word(dev, PCI_PREF_MEMORY_LIMIT, &mem_limit_lo);
  u64 base64 = ((u64)mem_base_lo & ~0xfull) << 16;
  u64 limit64 = ((u64)mem_limit_lo & ~0xfull) << 16;
  if ((mem_base_lo & PCI_PREF_RANGE_TYPE_MASK) == PCI_PREF_RANGE_TYPE_64) {
    u32 mem_base_hi, mem_limit_hi;
    pci_read_config_dword(dev, PCI_PREF_BASE_UPPER32, &mem_base_hi);
    pci_read_config_dword(dev, PCI_PREF_LIMIT_UPPER32, &mem_limit_hi);
    // Upper halves with the base above the limit are ignored, and the low halves alone describe
    // the window.
    if (mem_base_hi <= mem_limit_hi) {
      base64 |= (u64)mem_base_hi << 32;
      limit64 |= (u64)mem_limit_hi << 32;
    }
  }
  // A window that starts above 4 GiB is reported and left unread. One that starts below but ends
  // above goes on to the clamp further down.
  if (base64 >> 32) {
    pci_err(dev, "can't handle bridge window above 4GB (bus address %#010llx)\n", (unsigned long long)base64);
    return;
  }
  if (base64 <= limit64) {
    res->flags = (mem_base_lo & PCI_PREF_RANGE_TYPE_MASK) | IORESOURCE_MEM | IORESOURCE_PREFETCH;
    if (res->flags & PCI_PREF_RANGE_TYPE_64) res->flags |= IORESOURCE_MEM_64;
    // A window reaching past 4 GiB keeps the part a 32-bit resource can
    // hold; its end is never cut to 32 bits below its start.
    u64 end64 = limit64 + 0xfffff;
    if (end64 > 0xffffffffull) end64 = 0xffffffffull;
    struct pci_bus_region region = {base64, end64};
    pcibios_bus_to_resource(dev->bus, res, &region);
    pci_info(dev, "  bridge window %pR\n", res);
  }
}

void pci_read_bridge_bases(struct pci_bus *child) {
  struct pci_dev *dev = child->bridge_dev;
  // A root bus has no bridge windows to read, so this check comes before the bridge pointer is
  // used.
  if (pci_is_root_bus(child)) return;
  pci_info(dev, "PCI bridge to %pR%s\n", &child->bus_numbers, dev->subtractive_decode ? " (subtractive decode)" : "");
  pci_bus_remove_windows(child);
  // The window list was just emptied, so the pointers to the bridge's resources are set again
  // before the three readers fill in what they point to.
  for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++) child->windows[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];
  pci_read_bridge_io(child);
  pci_read_bridge_mmio(child);
  pci_read_bridge_mmio_pref(child);
  if (dev->subtractive_decode) {
    for (int i = 0;; i++) {
      struct resource *res = pci_bus_resource_n(child->parent, i);
      // Null entries among the first PCI_BRIDGE_RESOURCE_NUM are only gaps and are passed over;
      // beyond them, the first null ends the list. A subtractive bridge forwards what others do
      // not claim, so the parent's windows count as its own.
      if (i >= PCI_BRIDGE_RESOURCE_NUM && !res) break;
      if (res && res->flags) {
        pci_bus_add_window(child, res, PCI_WINDOW_SUBTRACTIVE);
        pci_info(dev, "  bridge window %pR (subtractive decode)\n", res);
      }
    }
  }
}

// ---- slots and functions -----------------------------------------------------------------------

// Below a PCI Express downstream port only device 0 exists.
static bool only_one_child(struct pci_bus *bus) {
  struct pci_dev *bridge = bus->bridge_dev;
  if (pci_scan_flags & PCI_SCAN_ALL_PCIE_DEVS) return false;
  if (!bridge || !pci_is_pcie(bridge)) return false;
  int type = pci_pcie_type(bridge);
  return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM || type == PCI_EXP_TYPE_PCIE_BRIDGE;
}

// With ARI, functions form a linked list: bits 8-15 of the capability word name the next one, so
// 0x0300 leads to function 3. The number must rise on every step; otherwise 0 ends the walk, which
// keeps a looping list from running forever. A missing function has no link to follow and ends it
// as well.
static int next_ari_fn(struct pci_bus *bus, struct pci_dev *dev, int fn) {
  if (!dev) return 0;
  u16 pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI);
  if (!pos) return 0;
  u16 cap;
  pci_read_config_word(dev, pos + PCI_ARI_CAP, &cap);
  int next_fn = cap >> 8;
  if (next_fn <= fn) return 0;
  return next_fn;
}

// Returns 0 when there is nothing more to probe. Without ARI, a gap in the numbering (dev null)
// does not stop the walk, since functions need not be contiguous, and (7 + 1) % 8 wraps to 0 after
// the last.
static int next_fn(struct pci_bus *bus, struct pci_dev *dev, int fn) {
  if (bus->bridge_dev && bus->bridge_dev->ari_enabled) return next_ari_fn(bus, dev, fn);
  if (dev && !dev->is_multifunction) return 0;
  return (fn + 1) % 8;
}

int pci_scan_slot(struct pci_bus *bus, int devfn) {
  if (only_one_child(bus) && devfn > 0) return 0;
  struct pci_dev *dev = pci_scan_single_device(bus, devfn);
  // Function 0 must exist for the slot to count as occupied, so its absence ends the probe.
  if (!dev) return 0;
  int nr = 0;
  if (!pci_dev_is_added(dev)) nr++;
  for (int fn = next_fn(bus, dev, 0); fn > 0; fn = next_fn(bus, dev, fn)) {
    dev = pci_scan_single_device(bus, devfn + fn);
    if (dev) {
      if (!pci_dev_is_added(dev)) nr++;
      // Marking the function is more than bookkeeping: next_fn stops at a device without this
      // flag, so a higher function whose own header lacks it would otherwise cut the walk short.
      dev->is_multifunction = 1;
    }
  }
  // Counts only functions not yet added, so rescanning an unchanged slot yields 0.
  return nr;
}

// ---- bridges -----------------------------------------------------------------------------------

static void pci_enable_crs(struct pci_dev *pdev) {
  u16 root_cap = 0;
  if (!pci_is_pcie(pdev) || pci_pcie_type(pdev) != PCI_EXP_TYPE_ROOT_PORT) return;
  pcie_capability_read_word(pdev, PCI_EXP_RTCAP, &root_cap);
  // Lets software see a retry status from a device that is still starting up, instead of having
  // the root port repeat the read. Only root ports that advertise this are touched.
  if (root_cap & PCI_EXP_RTCAP_CRSVIS) pcie_capability_clear_and_set_word(pdev, PCI_EXP_RTCTL, 0, PCI_EXP_RTCTL_CRSSVE);
}

bool pci_ea_fixed_busnrs(struct pci_dev *dev, u8 *sec, u8 *sub) {
  if (dev->header_type != PCI_HEADER_TYPE_BRIDGE) return false;
  int ea = pci_find_capability(dev, PCI_CAP_ID_EA);
  if (!ea) return false;
  u32 dw;
  pci_read_config_dword(dev, ea + PCI_EA_FIRST_ENT, &dw);
  u8 s = (u8)(dw & 0xff), b = (u8)((dw >> 8) & 0xff);
  // Rejects a zero secondary number and a range that runs backwards. The outputs are written only
  // when true is returned, so the caller's defaults survive a failure.
  if (!s || b < s) return false;
  *sec = s;
  *sub = b;
  return true;
}

static int pci_scan_bridge_extend(struct pci_bus *bus, struct pci_dev *dev, int max, unsigned int available_buses,
                                  int pass) {
  struct pci_bus *child = nullptr;
  bool is_cardbus = dev->header_type == PCI_HEADER_TYPE_CARDBUS;
  bool broken = false, fixed_buses;
  u8 fixed_sec = 0, fixed_sub = 0;
  u32 buses;
  u16 bctl;
  pci_read_config_dword(dev, PCI_PRIMARY_BUS, &buses);
  u8 primary = (u8)(buses & 0xff), secondary = (u8)((buses >> 8) & 0xff), subordinate = (u8)((buses >> 16) & 0xff);
  // Some bridges have a primary number register that always reads 0. If the other two numbers are
  // set, the bridge is taken to sit on the bus where it was found instead of being judged
  // misconfigured.
  if (!primary && primary != bus->number && secondary && subordinate) {
    pci_warn(dev, "Primary bus is hard wired to 0\n");
    primary = bus->number;
  }
  // Checked in the first pass only. A bridge found invalid has its numbers cleared there, so in
  // the second pass it reads as unconfigured and takes the numbering branch.
  if (!pass && (primary != bus->number || secondary <= bus->number || secondary > subordinate)) {
    pci_info(dev, "bridge configuration invalid ([bus %02x-%02x]), reconfiguring\n", secondary, subordinate);
    broken = true;
  }
  pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &bctl);
  // Probing absent devices ends in master aborts, so reporting them is switched off during the
  // scan. The original control word is written back at the out label, which every path reaches.
  pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl & ~PCI_BRIDGE_CTL_MASTER_ABORT);
  pci_enable_crs(dev);

  if ((secondary || subordinate) && !pcibios_assign_all_busses() && !is_cardbus && !broken) {
    if (pass) goto out;
    // On a rescan the child bus already exists and is scanned again in place; a new one is created
    // only the first time.
    child = pci_find_bus(pci_domain_nr(bus), secondary);
    if (!child) {
      child = pci_add_new_bus(bus, dev, secondary);
      if (!child) goto out;
      child->primary_number = primary;
      pci_bus_insert_busn_res(child, secondary, subordinate);
      child->bridge_control = bctl;
    }
    int cmax = (int)pci_scan_child_bus_extend(child, subordinate - secondary);
    if (cmax > subordinate) pci_warn(dev, "bridge has subordinate %02x but max busn %02x\n", subordinate, cmax);
    // The whole range programmed by firmware counts as used, even if fewer buses were found in it,
    // so that new numbers do not collide with it.
    if (subordinate > max) max = subordinate;
  } else {
    if (!pass) {
      // Clears the three bus numbers but keeps the top byte. Until the second pass, the bridge
      // then cannot claim numbers that also belong to a bridge still to be scanned.
      if (pcibios_assign_all_busses() || broken || is_cardbus)
        pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses & ~0xffffffu);
      goto out;
    }
    // The error bits in the status register are cleared by writing ones to them.
    pci_write_config_word(dev, PCI_STATUS, 0xffff);
    fixed_buses = pci_ea_fixed_busnrs(dev, &fixed_sec, &fixed_sub);
    int next_busnr = fixed_buses ? fixed_sec : max + 1;
    child = pci_find_bus(pci_domain_nr(bus), next_busnr);
    if (!child) {
      child = pci_add_new_bus(bus, dev, next_busnr);
      if (!child) goto out;
      pci_bus_insert_busn_res(child, next_busnr, (int)bus->bus_numbers.end);
    }
    max++;
    // The child bus itself uses one number of the budget; the rest is passed on to what lies below
    // it.
    if (available_buses) available_buses--;
    buses = (buses & 0xff000000u) | ((u32)child->primary_number << 0) | ((u32)child->bus_numbers.start << 8) |
            ((u32)child->bus_numbers.end << 16);
    if (is_cardbus) {
      buses &= ~0xff000000u;
      buses |= (u32)PCI_CB_LATENCY_TIMER_DEFAULT << 24;
    }
    // The subordinate number written here is the wide provisional end, so that configuration
    // cycles reach any bus discovered deeper down. It is narrowed to the number really used once
    // the scan returns.
    pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses);
    if (!is_cardbus) {
      child->bridge_control = bctl;
      max = (int)pci_scan_child_bus_extend(child, available_buses);
    } else {
      unsigned int i;
      // Sets aside up to three further numbers for cards inserted later. It stops early at a
      // number already in use, or where a parent's range would be outgrown; in that case the count
      // is halved. With a parent ending at max + 2, the loop stops at i = 2 and reserves 1.
      for (i = 0; i < CARDBUS_RESERVE_BUSNR; i++) {
        bool stop = false;
        if (pci_find_bus(pci_domain_nr(bus), max + (int)i + 1)) break;
        for (struct pci_bus *parent = bus; parent->parent; parent = parent->parent) {
          if (!pcibios_assign_all_busses() && (int)parent->bus_numbers.end > max &&
              (int)parent->bus_numbers.end <= max + (int)i)
            stop = true;
        }
        if (stop) {
          i /= 2;
          break;
        }
      }
      max += (int)i;
    }
    // Numbers fixed by the device override whatever the scan arrived at.
    if (fixed_buses) max = fixed_sub;
    pci_bus_update_busn_res_end(child, max);
    pci_write_config_byte(dev, PCI_SUBORDINATE_BUS, (u8)max);
  }

  snprintf(child->name, sizeof(child->name), is_cardbus ? "PCI CardBus %04x:%02x" : "PCI Bus %04x:%02x",
           pci_domain_nr(bus), child->number);
  // Only reports: if the child's range does not fit inside that of a bus above it, accesses will
  // not be routed there, but the bus is kept.
  for (struct pci_bus *b = bus; b->parent; b = b->parent) {
    if (child->bus_numbers.end > b->bus_numbers.end || child->number > b->bus_numbers.end ||
        child->number < b->number || child->bus_numbers.end < b->number) {
      pci_info(dev, "devices behind bridge are unusable because %pR cannot be assigned for them\n",
               &child->bus_numbers);
      break;
    }
  }
out:
  pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl);
  return max;
}

int pci_scan_bridge(struct pci_bus *bus, struct pci_dev *dev, int max, int pass) {
  return pci_scan_bridge_extend(bus, dev, max, 0, pass);
}

// ---- buses -------------------------------------------------------------------------------------

unsigned int pci_scan_child_bus_extend(struct pci_bus *bus, unsigned int available_buses) {
  int used_buses = 0, normal_bridges = 0, hotplug_bridges = 0;
  int start = (int)bus->bus_numbers.start;
  // Steps by 8 because the low three bits of devfn are the function number, which pci_scan_slot
  // walks itself.
  for (unsigned int devfn = 0; devfn < 256; devfn += 8) pci_scan_slot(bus, (int)devfn);
  used_buses = pci_sriov_extra_buses(bus);
  int max = start + used_buses;
  // Platform fixups run once per bus, so a rescan does not repeat them.
  if (!bus->fixed_up) {
    pcibios_fixup_bus(bus);
    bus->fixed_up = 1;
  }
  struct pci_dev *dev;
  for_each_pci_bridge(dev, bus) {
    if (dev->hotplug_bridge)
      hotplug_bridges++;
    else
      normal_bridges++;
  }
  for_each_pci_bridge(dev, bus) {
    int cmax = max;
    max = pci_scan_bridge_extend(bus, dev, max, 0, 0);
    // Each bridge is charged one bus at once, even if its numbering waits for the second pass, so
    // that hotplug bridges do not take numbers their siblings need. Buses beyond the first are
    // added separately.
    used_buses++;
    if (max - cmax > 1) used_buses += max - cmax - 1;
  }
  for_each_pci_bridge(dev, bus) {
    int buses = 0;
    // A sole ordinary bridge receives the whole budget. Otherwise hotplug bridges share it: with
    // 16 available and two unconfigured hotplug bridges, used_buses is 2 and the first gets min(8,
    // 16 - 2 + 1) = 8. If it uses all 8, used_buses becomes 9 and the second gets min(8, 8) = 8.
    if (!hotplug_bridges && normal_bridges == 1) {
      buses = (int)available_buses;
    } else if (dev->hotplug_bridge) {
      buses = (int)available_buses / hotplug_bridges;
      buses = min(buses, (int)available_buses - used_buses + 1);
    }
    if (buses < 0) buses = 0;
    int cmax = max;
    max = pci_scan_bridge_extend(bus, dev, cmax, (unsigned int)buses, 1);
    if (max - cmax > 1) used_buses += max - cmax - 1;
  }
  if (bus->bridge_dev && bus->bridge_dev->hotplug_bridge) {
    // Keeps numbers free behind a hotplug bridge for devices that arrive later. The bus itself
    // counts towards the reserve, hence the minus one: a reserve of 8 on a bus starting at 2
    // raises max to 9, but never past the end of the bus's range.
    int keep = max((int)available_buses, (int)hotplug_bus_reserve - 1);
    if (max - start < keep) max = min(start + keep, (int)bus->bus_numbers.end);
  }
  return (unsigned int)max;
}

unsigned int pci_scan_child_bus(struct pci_bus *bus) { return pci_scan_child_bus_extend(bus, 0); }

int pci_hp_add_bridge(struct pci_dev *dev) {
  struct pci_bus *parent = dev->bus;
  int busnr, start = (int)parent->bus_numbers.start, end = (int)parent->bus_numbers.end;
  for (busnr = start; busnr <= end; busnr++) {
    if (!pci_find_bus(pci_domain_nr(parent), busnr)) break;
  }
  // The loop stops at the first free number, while the scan expects the highest one in use and
  // adds one itself, so busnr is stepped back. The comparison uses the value before the decrement.
  if (busnr-- > end) {
    pci_err(dev, "No bus number available for hot-added bridge\n");
    return -1;
  }
  // Both passes are needed here too: the first accepts or clears existing numbers, the second
  // assigns new ones with whatever remains of the parent's range.
  busnr = pci_scan_bridge_extend(parent, dev, busnr, 0, 0);
  int available = end - busnr;
  if (available < 0) available = 0;
  pci_scan_bridge_extend(parent, dev, busnr, (unsigned int)available, 1);
  return dev->subordinate ? 0 : -1;
}

unsigned int pci_rescan_bus(struct pci_bus *bus) {
  unsigned int max = pci_scan_child_bus(bus);
  // Resources are assigned between scanning and adding, so that devices have their addresses
  // before they are made available to drivers.
  pci_assign_unassigned_bus_resources(bus);
  pci_bus_add_devices(bus);
  return max;
}

unsigned int pci_rescan_below_bridge(struct pci_dev *bridge) {
  struct pci_bus *bus = bridge->subordinate;
  // A bridge without a child bus has nothing to scan, and 0 is returned.
  if (!bus) return 0;
  unsigned int max = pci_scan_child_bus(bus);
  pci_assign_unassigned_bridge_resources(bridge);
  pci_bus_add_devices(bus);
  return max;
}

// ---- the payload pass --------------------------------------------------------------------------

static int pcie_find_smpss(struct pci_dev *dev, void *data) {
  u8 *smpss = (u8 *)data;
  // Only PCI Express functions have a payload size: a conventional
  // function behind a bridge sets no bound on the fabric.
  if (!pci_is_pcie(dev)) return 0;
  // Payload sizes are stored as n for 128 << n bytes. A slot that may later receive any device is
  // limited to 0, that is 128 bytes, the size every PCI Express device supports.
  if (dev->hotplug_bridge && pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT) *smpss = 0;
  if (*smpss > dev->mps_supported) *smpss = dev->mps_supported;
  return 0;
}

static void pcie_write_mps(struct pci_dev *dev, int mps) {
  if (pcie_tuning_mode == PCIE_BUS_PERFORMANCE) {
    // In this mode the common value is ignored: each function takes its own maximum, capped by
    // what its bridge is set to now. One that supports 512 below a bridge set to 256 gets 256. The
    // bridge must therefore be configured before the functions below it.
    mps = 128 << dev->mps_supported;
    if (pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT && dev->bus->bridge_dev) {
      int p_mps = pcie_get_mps(dev->bus->bridge_dev);
      if (p_mps < mps) mps = p_mps;
    }
  }
  if (pcie_set_mps(dev, mps)) pci_err(dev, "Failed attempting to set the MPS\n");
}

static void pcie_write_mrrs(struct pci_dev *dev) {
  if (pcie_tuning_mode != PCIE_BUS_PERFORMANCE) return;
  // Payloads can differ between functions in this mode. Limiting reads to the function's own
  // payload size keeps it from being sent completions larger than it accepts.
  int mrrs = pcie_get_mps(dev);
  // Halves the request until one is accepted, for example 512, 256, 128. Falling below 128 means
  // that no valid size was taken, which the check after the loop reports.
  while (mrrs != pcie_get_readrq(dev) && mrrs >= 128) {
    if (!pcie_set_readrq(dev, mrrs)) break;
    pci_warn(dev, "Failed attempting to set the MRRS\n");
    mrrs /= 2;
  }
  if (mrrs < 128)
    pci_err(dev, "MRRS was unable to be configured with a safe value.  If problems are experienced, try running with pci=pcie_bus_safe\n");
}

static int pcie_bus_configure_set(struct pci_dev *dev, void *data) {
  if (!pci_is_pcie(dev)) return 0;
  if (pcie_tuning_mode == PCIE_BUS_TUNE_OFF || pcie_tuning_mode == PCIE_BUS_DEFAULT) return 0;
  int mps = 128 << *(u8 *)data;
  int orig_mps = pcie_get_mps(dev);
  pcie_write_mps(dev, mps);
  pcie_write_mrrs(dev);
  pci_info(dev, "Max Payload Size set to %4d/%4d (was %4d), Max Read Rq %4d\n", pcie_get_mps(dev),
           128 << dev->mps_supported, orig_mps, pcie_get_readrq(dev));
  return 0;
}

void pcie_bus_configure_settings(struct pci_bus *bus) {
  if (!bus->bridge_dev || !pci_is_pcie(bus->bridge_dev)) return;
  if (pcie_tuning_mode == PCIE_BUS_TUNE_OFF || pcie_tuning_mode == PCIE_BUS_DEFAULT) return;
  // Stays 0, meaning 128 bytes, unless the mode is PCIE_BUS_SAFE, where the smallest size
  // supported by the bridge and the functions below it is found first.
  u8 smpss = 0;
  if (pcie_tuning_mode == PCIE_BUS_SAFE) {
    smpss = bus->bridge_dev->mps_supported;
    pcie_find_smpss(bus->bridge_dev, &smpss);
    pci_walk_bus(bus, pcie_find_smpss, &smpss);
  }
  // The bridge goes first because pcie_write_mps may read its setting when it limits the functions
  // below.
  pcie_bus_configure_set(bus->bridge_dev, &smpss);
  pci_walk_bus(bus, pcie_bus_configure_set, &smpss);
}
