// Memory-mapped configuration space (MMCONFIG): the regions from the ACPI
// MCFG table or from chipset registers, their reservation checks, the
// accesses through one fixed-map page, and the hot-add and removal of
// regions for host bridges.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_interp.h"
#include "nolvo/bug.h"
#include "nolvo/dmi.h"
#include "nolvo/e820.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/ioport.h"
#include "nolvo/mutex.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/x86/e820.h"
#include "nolvo/x86/fixmap.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/pci_x86.h"
#include "nolvo/x86/pgtable.h"

// Configuration space is reached here by plain memory loads and stores, through a sorted list of
// regions that each map a range of buses in one segment. At boot the list is filled from chipset
// registers or, if they give nothing, from the MCFG table. Each region is then checked against
// what firmware reserves, and only when all pass does ext_config_ops switch to the accessors here.
// One bad region empties the whole list. Later, host bridges add and remove single regions under
// mmconfig_lock, while accesses look regions up under RCU.
LIST_HEAD(mmconfig_regions);
// Serializes additions to the list and removals from it. Lookups take the RCU read lock instead,
// because configuration accesses run with interrupts off and cannot sleep on a mutex.
static DEFINE_MUTEX(mmconfig_lock);
bool mmconfig_known_bridge, mmconfig_arch_failed, mmconfig_running;
static bool mmconfig_mcp55_checked;

// One bus takes 32 devices x 8 functions x 4 KiB = 1 MiB, so bus numbers and sizes convert by a
// shift of 20.
static constexpr u64 MMCONFIG_BUS_SIZE = 1u << 20;

// ---- the region list ---------------------------------------------------------------------------

static void region_set_name_and_range(struct mmconfig_region *r) {
  // The address belongs to bus 0 of the segment, even when the region starts at a higher bus. With
  // address 0xe0000000 and buses 40-7f, the resource runs from 0xe4000000 to 0xe7ffffff. Whoever
  // changes end_bus must call this again, or the resource and the name keep the old range.
  r->res.start = (resource_size_t)(r->address + (u64)r->start_bus * MMCONFIG_BUS_SIZE);
  r->res.end = (resource_size_t)(r->address + ((u64)r->end_bus + 1) * MMCONFIG_BUS_SIZE - 1);
  snprintf(r->name, sizeof(r->name), "PCI MMCONFIG %04x [bus %02x-%02x]", r->segment, r->start_bus, r->end_bus);
}

// Two-level paging reaches 32-bit physical addresses only: every
// function's page of the region must lie below 4 GiB to be mapped.
static bool region_mappable(const struct mmconfig_region *r) {
  return r->address + ((u64)r->end_bus + 1) * MMCONFIG_BUS_SIZE - 1 <= 0xffffffffULL;
}

// Returns null for address 0 as well as for lack of memory, so a caller that must tell the two
// apart tests the address first, as mmconfig_add_for_bridge does. The region is not yet on the
// list and belongs to the caller.
static struct mmconfig_region *region_alloc(int segment, int start, int end, u64 addr) {
  if (addr == 0) return nullptr;
  struct mmconfig_region *r = (struct mmconfig_region *)kzalloc(sizeof(*r), GFP_KERNEL);
  if (!r) return nullptr;
  INIT_LIST_HEAD(&r->list);
  r->address = addr;
  r->segment = (u16)segment;
  r->start_bus = (u8)start;
  r->end_bus = (u8)end;
  region_set_name_and_range(r);
  r->res.flags = IORESOURCE_MEM | IORESOURCE_BUSY;
  // The resource points into the region itself, so it must leave the resource tree before the
  // region is freed.
  r->res.name = r->name;
  return r;
}

// Kept sorted by segment, then start bus; an equal key goes first.
static void region_insert_locked(struct mmconfig_region *n) {
  struct mmconfig_region *r;
  list_for_each_entry(r, &mmconfig_regions, list) {
    if (r->segment > n->segment || (r->segment == n->segment && r->start_bus >= n->start_bus)) {
      list_add_tail(&n->list, &r->list);
      return;
    }
  }
  // No entry sorts after the new one, or the list is empty: it goes to the end.
  list_add_tail(&n->list, &mmconfig_regions);
}

struct mmconfig_region *mmconfig_add_region(int segment, int start, int end, u64 addr) {
  struct mmconfig_region *r = region_alloc(segment, start, end, addr);
  if (!r) return nullptr;
  mutex_lock(&mmconfig_lock);
  region_insert_locked(r);
  mutex_unlock(&mmconfig_lock);
  printk(KERN_INFO "PCI: MMCONFIG for domain %04x [bus %02x-%02x] at %pR (base %#lx)\n", segment, start, end,
         &r->res, (unsigned long)addr);
  return r;
}

void mmconfig_free_regions(void) {
  mutex_lock(&mmconfig_lock);
  while (!list_empty(&mmconfig_regions)) {
    struct mmconfig_region *r = list_first_entry(&mmconfig_regions, struct mmconfig_region, list);
    list_del(&r->list);
    // Only a region that was inserted in the resource tree has a parent; one dropped during early
    // set-up has none and needs no release.
    if (r->res.parent) release_resource(&r->res);
    kfree(r);
  }
  mutex_unlock(&mmconfig_lock);
}

struct mmconfig_region *mmconfig_lookup(int segment, int bus) {
  struct mmconfig_region *found = nullptr, *r;
  rcu_read_lock();
  list_for_each_entry(r, &mmconfig_regions, list) {
    if (r->segment == segment && r->start_bus <= bus && bus <= r->end_bus) {
      found = r;
      break;
    }
  }
  rcu_read_unlock();
  return found;
}

// ---- accesses through the fixed-map page ----------------------------------------------------------

static u32 mmconfig_last_device;
// Holds -1 while the fixed-map page has no usable mapping and 0 once it has one. The device
// address alone could not tell, since 0 is also its starting value.
static int mmconfig_last_cpu = -1;

static u64 mmconfig_base(unsigned int seg, unsigned int bus) {
  struct mmconfig_region *r = mmconfig_lookup((int)seg, (int)bus);
  return r ? r->address : 0;
}

// Points the single fixed-map page at one function's 4 KiB and skips the remapping when the last
// access went to the same function. For base 0xe0000000, bus 3 and devfn 0x08 the page is
// 0xe0000000 | 0x300000 | 0x8000 = 0xe0308000. Callers keep interrupts off until they are done
// with the page.
static volatile u8 *mmconfig_map_device(u64 base, unsigned int bus, unsigned int devfn) {
  u32 dev_base = (u32)(base | ((u64)bus << 20) | ((u64)devfn << 12));
  if (dev_base != mmconfig_last_device || mmconfig_last_cpu != 0) {
    mmconfig_last_device = dev_base;
    mmconfig_last_cpu = 0;
    // PCD and PWT turn caching off: device registers must be read and written afresh on each
    // access.
    x86_fixmap_map(FIX_PCIE_MCFG, dev_base, PAGE_KERNEL | _PAGE_PCD | _PAGE_PWT);
  }
  return (volatile u8 *)fix_to_virt(FIX_PCIE_MCFG);
}

static int mmio_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value) {
  // A function has 4096 bytes of configuration space here, so reg may go up to 4095. On failure
  // the value is all ones, which is also what a read of an absent PCI device gives.
  if (bus > 255 || devfn > 255 || reg < 0 || reg > 4095) {
    *value = 0xffffffffu;
    return -EINVAL;
  }
  unsigned long flags;
  // The mapped page is shared by all accesses. With interrupts on, a handler making its own access
  // could move the page to another device between the mapping and the read below.
  local_irq_save(flags);
  u64 base = mmconfig_base(seg, bus);
  if (!base) {
    local_irq_restore(flags);
    *value = 0xffffffffu;
    return -EINVAL;
  }
  volatile u8 *page = mmconfig_map_device(base, bus, devfn);
  switch (len) {
  case 1: *value = readb(page + reg); break;
  case 2: *value = readw(page + reg); break;
  case 4: *value = readl(page + reg); break;
  }
  local_irq_restore(flags);
  return 0;
}

static int mmio_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value) {
  if (bus > 255 || devfn > 255 || reg < 0 || reg > 4095) return -EINVAL;
  unsigned long flags;
  // Same rule as in mmio_read: the page must not be remapped before the write has gone through it,
  // or the value would land in another device.
  local_irq_save(flags);
  u64 base = mmconfig_base(seg, bus);
  if (!base) {
    local_irq_restore(flags);
    return -EINVAL;
  }
  volatile u8 *page = mmconfig_map_device(base, bus, devfn);
  switch (len) {
  case 1: writeb((u8)value, page + reg); break;
  case 2: writew((u16)value, page + reg); break;
  case 4: writel(value, page + reg); break;
  }
  local_irq_restore(flags);
  return 0;
}

const struct raw_config_ops config_mmio = {mmio_read, mmio_write};

// Forgets the cached window, so that the next access maps again.
static void mmconfig_forget_window(void) {
  unsigned long flags;
  local_irq_save(flags);
  mmconfig_last_device = 0;
  mmconfig_last_cpu = -1;
  x86_fixmap_clear(FIX_PCIE_MCFG);
  local_irq_restore(flags);
}

// ---- chipset probes ----------------------------------------------------------------------------

static u32 base_read(unsigned int bus, unsigned int devfn, int reg, int len) {
  u32 v = 0;
  base_config_ops->read(0, bus, devfn, reg, len, &v);
  return v;
}

static const char *probe_e7520(void) {
  // Only the top four bits count, and they become address bits 28-31: 0xe000 gives a base of
  // 0xe0000000 for all 256 buses. The value 0xf000 is refused, as 256 MiB from there would fill
  // the space right up to 4 GiB.
  u32 win = base_read(0, PCI_DEVFN(0, 0), 0xce, 2) & 0xf000;
  if (win == 0x0000 || win == 0xf000) return nullptr;
  if (!mmconfig_add_region(0, 0, 255, (u64)win << 16)) return nullptr;
  return "Intel Corporation E7520 Memory Controller Hub";
}

// Bit 0 enables the window and bits 1-2 choose its size: 256, 128 or 64 MiB, one bus per MiB. For
// 0xe0000005 the size code is 2, the base 0xe0000000 and the last bus 63.
static const char *probe_intel_945(void) {
  u32 pciexbar = base_read(0, PCI_DEVFN(0, 0), 0x48, 4);
  if (!(pciexbar & 1)) return nullptr;
  u32 mask, len;
  switch ((pciexbar >> 1) & 3) {
  case 0: mask = 0xf0000000u; len = 0x10000000u; break;
  case 1: mask = 0xf8000000u; len = 0x08000000u; break;
  case 2: mask = 0xfc000000u; len = 0x04000000u; break;
  default: return nullptr;
  }
  u32 base = pciexbar & mask;
  // The base must be a multiple of 256 MiB even for the smaller windows, so 0xe8000000 is refused
  // although the 128 MiB mask lets it through.
  if ((base & (0x10000000u - 1)) || base >= 0xf0000000u) return nullptr;
  if (!mmconfig_add_region(0, 0, (int)(len >> 20) - 1, base)) return nullptr;
  return "Intel Corporation 945G/GZ/P/PL Express Memory Controller Hub";
}

static const char *probe_amd_fam10h(void) {
  if (!(pci_probe_flags & PCI_CHECK_ENABLE_AMD_MMCONF)) return nullptr;
  u64 msr;
  if (msr_read_safe(0xc0010058, &msr)) return nullptr;
  if (!(msr & 1)) return nullptr;
  // The field is the base-2 logarithm of the number of buses. Above 8 the extra bits count
  // segments, because a segment holds at most 256 buses: 9 gives two segments of 256 buses, the
  // second 256 MiB above the first.
  unsigned int busbit = (unsigned int)((msr >> 2) & 0xf);
  if (!busbit) return nullptr;
  unsigned int segnbits = 0;
  if (busbit > 8) {
    segnbits = busbit - 8;
    busbit = 8;
  }
  u64 base = msr & (0xfffffffULL << 20);  // bits 20-47
  for (unsigned int s = 0; s < (1u << segnbits); s++) {
    if (!mmconfig_add_region((int)s, 0, (1 << busbit) - 1, base + ((u64)s << 28))) {
      // A partial set of segments is not kept. This empties the whole list, including regions that
      // an earlier probe added.
      mmconfig_free_regions();
      return nullptr;
    }
  }
  return "AMD Family 10h NB";
}

static const char *probe_nvidia_mcp55(void) {
  if (!acpi_disabled || !list_empty(&mmconfig_regions) || mmconfig_mcp55_checked) return nullptr;
  // Set only after the tests above, so a call they turn away does not use up the single scan.
  mmconfig_mcp55_checked = true;
  static const u32 masks[] = {0x7ff8, 0x7ffc, 0x7ffe, 0x7fff};
  static const int counts[] = {256, 128, 64, 32};
  int added = 0;
  for (unsigned int bus = 0; bus < 256; bus++) {
    u32 id = base_read(bus, PCI_DEVFN(0, 0), 0, 4);
    if (id != 0x036910deu) continue;
    u32 l = base_read(bus, PCI_DEVFN(0, 0), 0x90, 4);
    if (!(l & (1u << 31))) continue;
    // Bits 28-29 choose both the address mask and the number of buses, bits 16-23 give the first
    // bus, and the low bits give the base in units of 32 MiB. For 0xa0400070 the code is 2, so 64
    // buses from bus 64 to 127, with base 0x70 << 25 = 0xe0000000.
    unsigned int code = (l >> 28) & 3;
    u64 base = (u64)(l & masks[code]) << 25;
    int start = (int)((l >> 16) & 0xff);
    int end = start + counts[code] - 1;
    // Bus numbers are stored in 8 bits: 64 buses from bus 240 would end at 303, which would wrap
    // to 47.
    if (end > 255) end = 255;
    if (mmconfig_add_region(0, start, end, base)) added++;
  }
  return added ? "nVidia MCP55" : nullptr;
}

namespace {
struct chipset_probe {
  u32 bus;
  u32 devfn;
  u16 vendor, device;
  const char *(*probe)(void);
};
const chipset_probe chipset_probes[] = {
    {0, PCI_DEVFN(0, 0), 0x8086, 0x3590, probe_e7520},
    {0, PCI_DEVFN(0, 0), 0x8086, 0x2770, probe_intel_945},
    {0, PCI_DEVFN(0x18, 0), 0x1022, 0x1200, probe_amd_fam10h},
    {0xff, PCI_DEVFN(0, 0), 0x1022, 0x1200, probe_amd_fam10h},
    {0, PCI_DEVFN(0, 0), 0x10de, 0x0369, probe_nvidia_mcp55},
};
} // namespace

// Runs the probe of every table entry whose vendor and device IDs are found at its place. More
// than one may add regions; the name returned is that of the last to succeed, or null.
const char *mmconfig_probe_chipsets(void) {
  const char *last = nullptr;
  for (const chipset_probe &p : chipset_probes) {
    u32 l = base_read(p.bus, p.devfn, 0, 4);
    if ((l & 0xffff) != p.vendor || (l >> 16) != p.device) continue;
    const char *name = p.probe();
    if (name) {
      printk(KERN_INFO "PCI: %s with MMCONFIG support\n", name);
      last = name;
    }
  }
  return last;
}

// End buses: one below its start reaches the top; one that reaches the
// next region's start is cut short of it.
static void mmconfig_repair_end_buses(void) {
  struct mmconfig_region *r;
  list_for_each_entry(r, &mmconfig_regions, list) {
    if (r->end_bus < r->start_bus) {
      r->end_bus = 255;
      region_set_name_and_range(r);
    }
    if (!list_is_last(&r->list, &mmconfig_regions)) {
      struct mmconfig_region *next = list_next_entry(r, list);
      // The list is sorted, so only the next entry needs a look. Buses 0-255 followed by 64-127 in
      // the same segment become 0-63 and 64-127. Two regions with the same start are left alone,
      // since cutting would put the end below the start.
      if (next->segment == r->segment && r->end_bus >= next->start_bus && next->start_bus > r->start_bus) {
        r->end_bus = (u8)(next->start_bus - 1);
        region_set_name_and_range(r);
      }
    }
  }
}

static bool mmconfig_check_hostbridge(void) {
  if (!base_config_ops) return false;
  // Starts from an empty list, so that what is left at the end comes from the chipset probes
  // alone.
  mmconfig_free_regions();
  mmconfig_probe_chipsets();
  mmconfig_repair_end_buses();
  return !list_empty(&mmconfig_regions);
}

// ---- the MCFG table ----------------------------------------------------------------------------

namespace {
// Packed because entries begin at offset 44 of the table, where the 64-bit address need not be
// aligned to 8 bytes.
struct __packed mcfg_entry {
  u64 address;
  u16 segment;
  u8 start_bus;
  u8 end_bus;
  u32 reserved;
};
static_assert(sizeof(mcfg_entry) == 16);
constexpr u32 MCFG_FIRST_ENTRY = 44;
} // namespace

static bool mcfg_entry_acceptable(const struct acpi_table_header *hdr, const struct mcfg_entry *e) {
  // Physical addresses have 32 bits here: a region must end below 4 GiB
  // to be reached at all.
  if (e->address + ((u64)e->end_bus + 1) * MMCONFIG_BUS_SIZE - 1 > 0xffffffffULL) return false;
  if (e->address <= 0xfffffffeULL) return true;
  if (!strncmp(hdr->oem_id, "SGI", 3)) return true;
  return hdr->revision >= 1 && dmi_get_bios_year() >= 2010;
}

// Replaces the list with the table's entries, or leaves it empty on any failure. The count is
// rounded down, so a table of 70 bytes has (70 - 44) / 16 = 1 entry and the 10 bytes after it are
// ignored.
int mmconfig_parse_mcfg(const void *table, u32 length) {
  const struct acpi_table_header *hdr = (const struct acpi_table_header *)table;
  mmconfig_free_regions();
  u32 entries = length > MCFG_FIRST_ENTRY ? (length - MCFG_FIRST_ENTRY) / (u32)sizeof(mcfg_entry) : 0;
  if (!entries) {
    printk(KERN_ERR "PCI: MMCONFIG has no entries\n");
    return -ENODEV;
  }
  const struct mcfg_entry *e = (const struct mcfg_entry *)((const u8 *)table + MCFG_FIRST_ENTRY);
  for (u32 i = 0; i < entries; i++, e++) {
    if (!mcfg_entry_acceptable(hdr, e)) {
      printk(KERN_ERR "PCI: MCFG region for %04x [bus %02x-%02x] at %#llx is above 4GB, ignored\n", e->segment,
             e->start_bus, e->end_bus, (unsigned long long)e->address);
      mmconfig_free_regions();
      return -ENODEV;
    }
    if (!mmconfig_add_region(e->segment, e->start_bus, e->end_bus, e->address)) {
      printk(KERN_WARNING "PCI: no memory for MCFG entries\n");
      mmconfig_free_regions();
      return -ENOMEM;
    }
  }
  return 0;
}

static void mmconfig_parse_mcfg_table(void) {
  struct acpi_table_header *hdr;
  if (acpi_disabled || acpi_get_table("MCFG", 0, &hdr) != AE_OK) return;
  // The result is not needed: a failed parse leaves the list empty, and mmconfig_common_setup then
  // changes nothing. The regions hold copies of the entries' values, so the table can be put back
  // at once.
  mmconfig_parse_mcfg(hdr, hdr->length);
  acpi_put_table(hdr);
}

// ---- reservation checks --------------------------------------------------------------------------

// Whether a motherboard device ("PNP0C01", "PNP0C02") lists a memory range
// in its _CRS that holds [start, end).
struct mboard_search {
  u64 start, end;
  bool found;
};

static acpi_status mboard_resource(struct acpi_resource *res, void *data) {
  struct mboard_search *s = (struct mboard_search *)data;
  u64 base, len;
  struct acpi_resource_address64 a;
  if (res->type == ACPI_RESOURCE_TYPE_FIXED_MEMORY32) {
    base = res->data.fixed_memory32.address;
    len = res->data.fixed_memory32.address_length;
  } else if (res->type == ACPI_RESOURCE_TYPE_MEMORY32) {
    base = res->data.memory32.minimum;
    len = res->data.memory32.address_length;
  } else if (!acpi_resource_to_address64(res, &a) && a.resource_type == ACPI_MEMORY_RANGE) {
    base = a.minimum;
    len = a.address_length;
  } else {
    return AE_OK;
  }
  // The end is exclusive, and one descriptor must hold the whole range; two adjoining descriptors
  // that cover it together do not count.
  if (s->start >= base && s->end <= base + len) {
    s->found = true;
    return AE_CTRL_TERMINATE;
  }
  return AE_OK;
}

static acpi_status mboard_device(acpi_handle handle, u32, void *data, void **) {
  struct mboard_search *s = (struct mboard_search *)data;
  acpi_walk_resources(handle, "_CRS", mboard_resource, s);
  // Ends the search over devices as well, once the resource walk has found a match.
  return s->found ? AE_CTRL_TERMINATE : AE_OK;
}

static bool acpi_motherboard_reserves(u64 start, u64 end) {
  // The search walks the ACPI namespace, so without a root node the answer is no.
  if (acpi_disabled || !acpi_gbl_root_node) return false;
  struct mboard_search s = {start, end, false};
  acpi_get_devices("PNP0C01", mboard_device, &s, nullptr);
  if (!s.found) acpi_get_devices("PNP0C02", mboard_device, &s, nullptr);
  return s.found;
}

static bool e820_reserves(u64 start, u64 end) { return e820__covered_by_type(start, end, E820_TYPE_RESERVED); }

// The size is halved (down to 16 MiB) until the source wholly reserves
// the region's start; a region that had to shrink below that is refused.
bool mmconfig_covered(struct device *dev, struct mmconfig_region *r, bool (*reserved)(u64, u64), const char *source) {
  u64 start = r->res.start;
  // A 256 MiB region of which only the first 64 MiB are reserved is tried at 256, 128 and 64 MiB,
  // then kept with 64 buses. A region that is under 16 MiB to begin with passes only if the first,
  // full-size try succeeds.
  u64 old_size = (u64)r->res.end - r->res.start + 1, size = old_size;
  while (!reserved(start, start + size)) {
    size >>= 1;
    if (size < (16u << 20)) break;
  }
  if (size < (16u << 20) && size != old_size) return false;
  if (dev)
    dev_info(dev, "MMCONFIG at %pR reserved in %s\n", &r->res, source);
  else
    printk(KERN_INFO "PCI: MMCONFIG at %pR reserved in %s\n", &r->res, source);
  if (size != old_size) {
    r->end_bus = (u8)(r->start_bus + size / MMCONFIG_BUS_SIZE - 1);
    region_set_name_and_range(r);
    if (dev)
      dev_info(dev, "MMCONFIG at %pR (base %#lx) (size reduced!)\n", &r->res, (unsigned long)r->address);
    else
      printk(KERN_INFO "PCI: MMCONFIG for %04x [bus%02x-%02x] at %pR (base %#lx) (size reduced!)\n", r->segment,
             r->start_bus, r->end_bus, &r->res, (unsigned long)r->address);
  }
  return true;
}

// Asks ACPI first, except early, and then E820. Once mmconfig_running is set, the E820 map is no
// longer asked and the region is accepted. A true result may come with a smaller region, so
// callers must read end_bus and the resource again afterwards.
bool mmconfig_check_reserved(struct device *dev, struct mmconfig_region *cfg, bool early) {
  if (!early && !acpi_disabled) {
    if (mmconfig_covered(dev, cfg, acpi_motherboard_reserves, "ACPI motherboard resources")) return true;
    if (dev)
      dev_info(dev, "[Firmware Info]: MMCONFIG at %pR not reserved in ACPI motherboard resources\n", &cfg->res);
    else
      printk(KERN_INFO "PCI: [Firmware Info]: MMCONFIG at %pR not reserved in ACPI motherboard resources\n",
             &cfg->res);
  }
  if (mmconfig_running) return true;
  if (base_config_ops) return mmconfig_covered(dev, cfg, e820_reserves, "E820");
  return false;
}

// ---- set-up ------------------------------------------------------------------------------------

static void mmconfig_common_setup(bool early) {
  struct mmconfig_region *r;
  list_for_each_entry(r, &mmconfig_regions, list) {
    if (!mmconfig_check_reserved(nullptr, r, early)) {
      printk(KERN_INFO "PCI: not using MMCONFIG\n");
      mmconfig_free_regions();
      return;
    }
  }
  if (list_empty(&mmconfig_regions)) return;
  // While the last bus is unknown, the last region of segment 0 gives it.
  if (pcibios_last_bus < 0) {
    list_for_each_entry(r, &mmconfig_regions, list) {
      // Segments are in ascending order, so the first nonzero one ends the search. With no region
      // in segment 0 the last bus stays unknown.
      if (r->segment) break;
      pcibios_last_bus = r->end_bus;
    }
  }
  // The mapping set-up: a region the fixed-map page cannot reach turns
  // MMCONFIG off as a whole.
  list_for_each_entry(r, &mmconfig_regions, list) {
    if (!region_mappable(r)) {
      mmconfig_free_regions();
      mmconfig_arch_failed = true;
      return;
    }
  }
  printk(KERN_INFO "PCI: Using MMCONFIG for extended config space\n");
  // Comes last, after every check of every region, so that no access goes through a list that may
  // still be thrown away.
  ext_config_ops = &config_mmio;
  pci_probe_flags = (pci_probe_flags & ~PCI_PROBE_MASK) | PCI_PROBE_MMCONF;
}

void pci_mmcfg_early_init(void) {
  if (!(pci_probe_flags & PCI_PROBE_MMCONF)) return;
  if (mmconfig_check_hostbridge())
    mmconfig_known_bridge = true;
  else
    mmconfig_parse_mcfg_table();
  // The early flag leaves out the ACPI motherboard check, so the regions are judged by E820 alone.
  mmconfig_common_setup(true);
}

void pci_mmcfg_late_init(void) {
  if (!(pci_probe_flags & PCI_PROBE_MMCONF) || mmconfig_known_bridge) return;
  // The late attempt is for a system where one of the older access methods is still selected; a
  // successful set-up replaces the bits under PCI_PROBE_MASK with PCI_PROBE_MMCONF. The table is
  // read again from the start, this time with the ACPI check.
  if (!(pci_probe_flags & (PCI_PROBE_BIOS | PCI_PROBE_CONF1 | PCI_PROBE_CONF2))) return;
  mmconfig_parse_mcfg_table();
  mmconfig_common_setup(false);
}

// The regions' resources join the memory tree once everything else there
// is known; from then on a hot-added region is inserted at once.
static int __init pci_mmcfg_late_insert_resources(void) {
  // Set even when MMCONFIG is off, before the test below.
  mmconfig_running = true;
  if (!(pci_probe_flags & PCI_PROBE_MMCONF)) return 1;
  struct mmconfig_region *r;
  list_for_each_entry(r, &mmconfig_regions, list) if (!r->res.parent) insert_resource(&iomem_resource, &r->res);
  return 0;
}
late_initcall(pci_mmcfg_late_insert_resources);

// ---- host-bridge regions -------------------------------------------------------------------------

int mmconfig_add_for_bridge(struct device *dev, u16 seg, u8 start, u8 end, u64 addr) {
  if (!(pci_probe_flags & PCI_PROBE_MMCONF) || mmconfig_arch_failed) return -ENODEV;
  if (start > end) return -EINVAL;
  mutex_lock(&mmconfig_lock);
  struct mmconfig_region *r = mmconfig_lookup(seg, start);
  if (r) {
    if (r->end_bus < end)
      dev_info(dev, "[Firmware Info]: MMCONFIG for domain %04x [bus %02x-%02x] only partially covers this bridge\n",
               r->segment, r->start_bus, r->end_bus);
    mutex_unlock(&mmconfig_lock);
    return -EEXIST;
  }
  if (!addr) {
    mutex_unlock(&mmconfig_lock);
    return -EINVAL;
  }
  int rc = 0;
  r = region_alloc(seg, start, end, addr);
  if (!r) {
    dev_warn(dev, "fail to add MMCONFIG (out of memory)\n");
    rc = -ENOMEM;
  } else if (!region_mappable(r)) {
    // Its resource cannot hold the range either, so nothing is checked
    // against it.
    dev_warn(dev, "fail to map MMCONFIG %pR.\n", &r->res);
    rc = -EBUSY;
  } else if (!mmconfig_check_reserved(dev, r, false)) {
    dev_warn(dev, "[Firmware Bug]: MMCONFIG %pR isn't reserved\n", &r->res);
    rc = -EBUSY;
  } else {
    // Before the late initcall the region only joins the list, and pci_mmcfg_late_insert_resources
    // puts it in the tree later.
    if (mmconfig_running) {
      struct resource *conflict = resource_insert_adopting(&iomem_resource, &r->res);
      if (conflict) {
        dev_warn(dev, "MMCONFIG %pR conflicts with %s %pR\n", &r->res, conflict->name, conflict);
        rc = -EBUSY;
      }
    }
    if (!rc) {
      region_insert_locked(r);
      dev_info(dev, "MMCONFIG at %pR (base %#lx)\n", &r->res, (unsigned long)addr);
    }
  }
  // On any failure the region never reached the list, so no lookup can hold it and it is freed
  // without a grace period.
  if (rc && r) {
    if (r->res.parent) release_resource(&r->res);
    kfree(r);
  }
  mutex_unlock(&mmconfig_lock);
  return rc;
}

int mmconfig_remove_for_bridge(u16 seg, u8 start, u8 end) {
  mutex_lock(&mmconfig_lock);
  struct mmconfig_region *r;
  list_for_each_entry(r, &mmconfig_regions, list) {
    // All three values must match the region as it stands now, including an end bus that was
    // reduced by the reservation check.
    if (r->segment == seg && r->start_bus == start && r->end_bus == end) {
      list_del(&r->list);
      // Lookups that may still be on this entry must finish before it is freed. The cached window
      // goes after that, so that the page no longer maps the removed range, and the resource is
      // released before the memory that holds it.
      synchronize_rcu();
      mmconfig_forget_window();
      if (r->res.parent) release_resource(&r->res);
      mutex_unlock(&mmconfig_lock);
      kfree(r);
      return 0;
    }
  }
  mutex_unlock(&mmconfig_lock);
  return -ENOENT;
}
