// Root buses and their windows from the routing registers of AMD
// northbridges, and the switch that lets mechanism 1 reach extended
// configuration registers on family 10h and later.
#include "nolvo/kernel.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/init.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/x86/amd_nb.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/pci-direct.h"
#include "nolvo/x86/pci_x86.h"
#include "nolvo/x86/processor.h"
#include "../kernel/cpu/probe.h"

struct root_bus_info *root_bus_info_alloc(int bus_min, int bus_max, int node, int link) {
  struct root_bus_info *info = (struct root_bus_info *)kzalloc(sizeof(*info), GFP_KERNEL);
  if (!info) return nullptr;
  snprintf(info->name, sizeof(info->name), "PCI Bus #%02x", bus_min);
  INIT_LIST_HEAD(&info->list);
  INIT_LIST_HEAD(&info->windows);
  info->busn.name = info->name;
  info->busn.start = (resource_size_t)bus_min;
  info->busn.end = (resource_size_t)bus_max;
  info->busn.flags = IORESOURCE_BUS;
  info->node = node;
  info->link = link;
  list_add_tail(&info->list, &root_bus_infos);
  return info;
}

void root_bus_info_add_window(struct root_bus_info *info, resource_size_t start, resource_size_t end,
                              unsigned long flags, bool merge) {
  if (start > end || start == (resource_size_t)~0u) return;
  if (merge) {
    struct resource_list_entry *w;
    list_for_each_entry(w, &info->windows, node) {
      struct resource *res = w->res;
      if (res->flags != flags) continue;
      resource_size_t common_start = max(res->start, start), common_end = min(res->end, end);
      // Overlapping or touching windows become one.
      if (common_start > common_end + 1) continue;
      res->start = min(res->start, start);
      res->end = max(res->end, end);
      return;
    }
  }
  struct resource_list_entry *w = resource_list_create_entry(nullptr, 0);
  if (!w) return;
  w->res->name = info->name;
  w->res->start = start;
  w->res->end = end;
  w->res->flags = flags;
  list_add_tail(&w->node, &info->windows);
}

namespace {

// Free ranges while windows are carved out of an address space.
struct free_ranges {
  u64 start[16], end[16];
  int n;
  void add(u64 s, u64 e) {
    if (n < 16 && s <= e) {
      start[n] = s;
      end[n] = e;
      n++;
    }
  }
  void remove(u64 s, u64 e) {
    for (int i = 0; i < n; i++) {
      if (end[i] < s || start[i] > e) continue;
      if (start[i] >= s && end[i] <= e) {
        start[i] = start[n - 1];
        end[i] = end[n - 1];
        n--;
        i--;
        continue;
      }
      if (start[i] < s && end[i] > e) {
        u64 tail_s = e + 1, tail_e = end[i];
        end[i] = s - 1;
        add(tail_s, tail_e);
        continue;
      }
      if (start[i] < s)
        end[i] = s - 1;
      else
        start[i] = e + 1;
    }
  }
};

struct nb_id {
  u8 bus, slot;
  u16 device;
};
const nb_id northbridges[] = {
    {0, 0x18, 0x1100}, {0, 0x18, 0x1200}, {0xff, 0, 0x1200}, {0, 0x18, 0x1300}, {0, 0x18, 0x1600},
};

struct root_bus_info *info_for(int node, int link) {
  struct root_bus_info *info;
  list_for_each_entry(info, &root_bus_infos, list) if (info->node == node && info->link == link) return info;
  return nullptr;
}

} // namespace

int early_root_info_init(void) {
  u8 bus = 0, slot = 0;
  bool found = false;
  for (const nb_id &id : northbridges) {
    u32 vd = probe_pci_read32(id.bus, id.slot, 0, PCI_VENDOR_ID);
    u16 vendor = (u16)vd, device = (u16)(vd >> 16);
    if ((vendor == 0x1022 || vendor == 0x1d94) && device == id.device) {
      bus = id.bus;
      slot = id.slot;
      found = true;
      break;
    }
  }
  if (!found) return 0;
  for (u8 reg = 0xe0; reg <= 0xec; reg += 4) {
    u32 val = probe_pci_read32(bus, slot, 1, reg);
    if ((val & 7) != 3) continue;
    int min_bus = (val >> 16) & 0xff, max_bus = (val >> 24) & 0xff;
    root_bus_info_alloc(min_bus, max_bus, (val >> 4) & 7, (val >> 8) & 3);
  }
  if (boot_cpu_data.x86 > 0x11) return 0;
  int def_node = (probe_pci_read32(bus, slot, 0, 0x60) >> 8) & 7;
  int def_link = (probe_pci_read32(bus, slot, 0, 0x64) >> 8) & 3;
  struct root_bus_info *def = info_for(def_node, def_link);

  free_ranges io = {};
  io.add(0, 0xffff);
  for (u8 reg = 0xc0; reg <= 0xd8; reg += 8) {
    u32 base = probe_pci_read32(bus, slot, 1, reg), limit = probe_pci_read32(bus, slot, 1, reg + 4);
    if (!(base & 3)) continue;
    struct root_bus_info *info = info_for((int)(limit & 7), (int)((limit >> 4) & 3));
    if (!info) continue;
    u64 start = base & 0xfff000, end = (limit & 0xfff000) | 0xfff;
    printk(KERN_DEBUG "node %d link %d: io port [%llx, %llx]\n", info->node, info->link, (unsigned long long)start,
           (unsigned long long)end);
    if (end > 0xffff) end = 0xffff;
    root_bus_info_add_window(info, (resource_size_t)start, (resource_size_t)end, IORESOURCE_IO, true);
    io.remove(start, end);
  }
  if (def)
    for (int i = 0; i < io.n; i++)
      root_bus_info_add_window(def, (resource_size_t)io.start[i], (resource_size_t)io.end[i], IORESOURCE_IO, true);

  free_ranges mem = {};
  mem.add(0, 0xffffffffull);
  u64 tom = 0;
  if (!probe_msr_read(0xc001001a, &tom)) {
    tom &= 0xff800000ull;
    printk(KERN_DEBUG "TOM: %016llx aka %lldM\n", (unsigned long long)tom, (long long)(tom >> 20));
    if (tom && tom < 0x100000000ull) mem.remove(0, tom - 1);
  }
  // The family-10h configuration range is neither free memory nor part of any node's window.
  struct resource mmconf = {};
  const bool has_mmconf = amd_mmconfig_range(&mmconf) && mmconf.start <= mmconf.end;
  const u64 mmconf_start = mmconf.start, mmconf_end = mmconf.end;
  if (has_mmconf) {
    printk(KERN_DEBUG "Fam 10h mmconf %pR\n", &mmconf);
    mem.remove(mmconf_start, mmconf_end);
  }
  // A piece of a node's window, within the 32-bit memory space.
  auto add_mem = [&mem](struct root_bus_info *info, u64 start, u64 end) {
    if (end > 0xffffffffull) end = 0xffffffffull;
    if (start > end) return;
    root_bus_info_add_window(info, (resource_size_t)start, (resource_size_t)end, IORESOURCE_MEM, true);
    mem.remove(start, end);
  };
  for (u8 reg = 0x80; reg <= 0xb8; reg += 8) {
    u32 base = probe_pci_read32(bus, slot, 1, reg), limit = probe_pci_read32(bus, slot, 1, reg + 4);
    if (!(base & 3)) continue;
    struct root_bus_info *info = info_for((int)(limit & 7), (int)((limit >> 4) & 3));
    if (!info) continue;
    u64 start = (u64)(base & 0xffffff00u) << 8, end = ((u64)(limit & 0xffffff00u) << 8) | 0xffff;
    printk(KERN_DEBUG "node %d link %d: mmio [%llx, %llx]", info->node, info->link, (unsigned long long)start,
           (unsigned long long)end);
    if (!has_mmconf || start > mmconf_end || end < mmconf_start) {
      pr_cont("\n");
      add_mem(info, start, end);
      continue;
    }
    // The parts below and above the configuration range go on alone.
    const bool below = start < mmconf_start, above = end > mmconf_end;
    if (below) {
      pr_cont(" ==> [%llx, %llx]", (unsigned long long)start, (unsigned long long)(mmconf_start - 1));
      add_mem(info, start, mmconf_start - 1);
    }
    if (above) {
      pr_cont(" %s [%llx, %llx]", below ? "and" : "==>", (unsigned long long)(mmconf_end + 1),
              (unsigned long long)end);
      add_mem(info, mmconf_end + 1, end);
    }
    if (!below && !above) pr_cont(" ==> none");
    pr_cont("\n");
  }
  u64 syscfg;
  if (!probe_msr_read(0xc0010010, &syscfg) && (syscfg & (1u << 21))) {
    u64 tom2;
    if (!probe_msr_read(0xc001001d, &tom2)) {
      tom2 &= 0xff800000ull;
      printk(KERN_DEBUG "TOM2: %016llx aka %lldM\n", (unsigned long long)tom2, (long long)(tom2 >> 20));
    }
  }
  if (def)
    for (int i = 0; i < mem.n; i++) {
      u64 e = min(mem.end[i], 0xffffffffull);
      root_bus_info_add_window(def, (resource_size_t)mem.start[i], (resource_size_t)e, IORESOURCE_MEM, true);
    }
  struct root_bus_info *info;
  list_for_each_entry(info, &root_bus_infos, list) {
    printk(KERN_INFO "bus: %pR on node %x link %x\n", &info->busn, info->node, info->link);
    struct resource_list_entry *w;
    list_for_each_entry(w, &info->windows, node) printk(KERN_INFO "bus: %02x %pR\n", (int)info->busn.start, w->res);
  }
  return 0;
}

namespace {

int amd_bus_cpu_online(unsigned int cpu) {
  u64 reg;
  if (!msr_read_safe(0xc001001f, &reg) && !(reg & (1ull << 46))) {
    reg |= 1ull << 46;
    msr_write_safe(0xc001001f, &reg);
  }
  return 0;
}

// Extended configuration access through port 0xcf8 on every northbridge.
void pci_enable_pci_io_ecs(void) {
  bool found = false;
  for (u8 slot = 0x18; slot < 0x20; slot++) {
    u32 id = early_config_read32(0, slot, 3, PCI_VENDOR_ID);
    if ((id & 0xffff) != 0x1022 && (id & 0xffff) != 0x1d94) continue;
    found = true;
    u32 reg = early_config_read32(0, slot, 3, 0x8c);
    if (!(reg & (1u << 14))) early_config_write32(0, slot, 3, 0x8c, reg | (1u << 14));
  }
  if (found) return;
  for (int bus = 0xff; bus >= 0xfe; bus--) {
    for (u8 slot = 0; slot < 0x20; slot++) {
      u32 id = early_config_read32((u8)bus, slot, 3, PCI_VENDOR_ID);
      if ((id & 0xffff) != 0x1022 && (id & 0xffff) != 0x1d94) continue;
      u32 reg = early_config_read32((u8)bus, slot, 3, 0x8c);
      if (!(reg & (1u << 14))) early_config_write32((u8)bus, slot, 3, 0x8c, reg | (1u << 14));
    }
  }
}

} // namespace

static int __init amd_postcore_init(void) {
  if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD && boot_cpu_data.x86_vendor != X86_VENDOR_HYGON) return 0;
  if (early_config_allowed()) early_root_info_init();
  if (boot_cpu_data.x86 < 0x10) return 0;
  if (early_config_allowed()) pci_enable_pci_io_ecs();
  __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "pci/amd_bus:online", true, amd_bus_cpu_online, nullptr, false);
  pci_probe_flags |= PCI_HAS_IO_ECS;
  return 0;
}
postcore_initcall(amd_postcore_init);
