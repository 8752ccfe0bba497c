// Repairs for firmware descriptions known to be wrong or incomplete, run
// against every PnP device before it is registered.
#include "nolvo/kernel.h"
#include "nolvo/pnp.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/printk.h"
#include "nolvo/pci.h"
#include "nolvo/x86/amd_nb.h"

namespace {

// Sound Blaster AWE cards list only the first of their three port
// windows; the other two sit 0x400 and 0x800 above it.
void quirk_awe_ports(struct pnp_device *dev) {
  struct pnp_option_entry *o;
  bool have_prev = false;
  unsigned int prev_set = 0;
  list_for_each_entry(o, &dev->options, list) {
    if (!pnp_option_is_dependent(o)) continue;
    unsigned int set = pnp_option_set(o);
    if (have_prev && set == prev_set) continue;
    have_prev = true;
    prev_set = set;
    static const resource_size_t adds[2] = {0x800, 0x400};
    for (resource_size_t add : adds) {
      auto *c = static_cast<struct pnp_option_entry *>(kmalloc(sizeof(struct pnp_option_entry), GFP_KERNEL));
      if (!c) {
        dev_err(&dev->dev, "couldn't add ioport region to option set %d\n", set);
        continue;
      }
      *c = *o;
      c->u.port.min += add;
      c->u.port.max += add;
      list_add(&c->list, &o->list);
      dev_info(&dev->dev, "added ioport region %#llx-%#llx to set %d\n", (unsigned long long)c->u.port.min,
               (unsigned long long)c->u.port.max, set);
    }
  }
}

void quirk_irq_dma_limits(struct pnp_device *dev) {
  struct pnp_option_entry *o;
  list_for_each_entry(o, &dev->options, list) {
    if (!pnp_option_is_dependent(o)) continue;
    if (o->type == PNP_RES_IRQ) {
      memset(o->u.irq.map, 0, sizeof(o->u.irq.map));
      o->u.irq.map[0] = (1u << 5) | (1u << 7) | (1u << 10);
      dev_info(&dev->dev, "set possible IRQs in option set %d to 5, 7, 10\n", pnp_option_set(o));
    } else if (o->type == PNP_RES_DMA && (o->u.dma.flags & PNP_DMA_WIDTH_MASK) == 0 && o->u.dma.map != 0x0a) {
      dev_info(&dev->dev, "changing possible DMA channel mask in option set %d from %#02x to 0x0A (1, 3)\n",
               pnp_option_set(o), o->u.dma.map);
      o->u.dma.map = 0x0a;
    }
  }
}

void quirk_widen_third_port(struct pnp_device *dev) {
  struct pnp_option_entry *o;
  u32 prev_flags = 0;
  bool have_prev = false;
  int count = 0;
  list_for_each_entry(o, &dev->options, list) {
    if (have_prev && o->flags != prev_flags) count = 0;
    have_prev = true;
    prev_flags = o->flags;
    if (!pnp_option_is_dependent(o) || o->type != PNP_RES_IO) continue;
    if (++count == 3 && o->u.port.min == o->u.port.max) {
      resource_size_t old = o->u.port.max;
      o->u.port.max = o->u.port.min + 0x70;
      dev_info(&dev->dev, "increased option port range from %#llx-%#llx to %#llx-%#llx\n",
               (unsigned long long)o->u.port.min, (unsigned long long)old, (unsigned long long)o->u.port.min,
               (unsigned long long)o->u.port.max);
    }
  }
}

void quirk_independent_irq_optional(struct pnp_device *dev) {
  struct pnp_option_entry *o, *irq = nullptr;
  int n = 0;
  list_for_each_entry(o, &dev->options, list) {
    if (!pnp_option_is_dependent(o) && o->type == PNP_RES_IRQ) {
      irq = o;
      n++;
    }
  }
  if (n == 1) {
    irq->u.irq.flags |= PNP_IRQ_OPTIONAL;
    dev_info(&dev->dev, "made independent IRQ optional\n");
  }
}

void quirk_add_irq_optional_sets(struct pnp_device *dev) {
  unsigned int sets = dev->num_dependent_sets;
  for (unsigned int i = 0; i < sets; i++) {
    struct pnp_option_entry *o, *last_dep = nullptr;
    list_for_each_entry(o, &dev->options, list)
      if (pnp_option_is_dependent(o)) last_dep = o;
    if (!last_dep) {
      dev_err(&dev->dev, "no dependent option sets\n");
      return;
    }
    unsigned int set = dev->num_dependent_sets++;
    u32 flags = PNP_OPTION_DEPENDENT | ((set & PNP_OPTION_SET_MASK) << PNP_OPTION_SET_SHIFT) |
                PNP_RES_PRIORITY_FUNCTIONAL;
    struct pnp_option_entry *stop = last_dep, *tail = last_dep;
    list_for_each_entry(o, &dev->options, list) {
      if (pnp_option_is_dependent(o) && pnp_option_set(o) == i) {
        auto *c = static_cast<struct pnp_option_entry *>(kmalloc(sizeof(struct pnp_option_entry), GFP_KERNEL));
        if (!c) {
          dev_err(&dev->dev, "couldn't clone dependent set %d\n", i);
          return;
        }
        *c = *o;
        c->flags = flags;
        if (c->type == PNP_RES_IRQ) c->u.irq.flags |= PNP_IRQ_OPTIONAL;
        list_add(&c->list, &tail->list);
        tail = c;
      }
      if (o == stop) break;
    }
    dev_info(&dev->dev, "added dependent option set %d (same as set %d except IRQ optional)\n", set, i);
  }
}

void quirk_pci_overlap(struct pnp_device *dev) {
  struct pci_dev *pci = nullptr;
  while ((pci = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pci))) {
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
      struct resource *pr = &pci->resource[i];
      unsigned long type = pr->flags & (PNP_RES_IO | PNP_RES_MEM);
      if (!type || (pr->flags & PNP_RES_UNSET) || (pr->start == 0 && pr->end == 0) || pr->end < pr->start)
        continue;
      struct pnp_resource_entry *e;
      list_for_each_entry(e, &dev->resources, list) {
        struct resource *r = &e->res;
        if ((r->flags & PNP_RES_TYPE_MASK) != type || (r->start == 0 && r->end == 0)) continue;
        if (r->start <= pr->end && r->end >= pr->start && (pr->start < r->start || r->end < pr->end)) {
          char a[64], b[64];
          dev_warn(&dev->dev, "disabling %s because it overlaps %s BAR %d %s\n",
                   pnp_format_resource(a, sizeof(a), r), pci_name(pci), i, pnp_format_resource(b, sizeof(b), pr));
          r->flags |= PNP_RES_DISABLED;
        }
      }
    }
  }
}

void quirk_intel_mch(struct pnp_device *dev) {
  static const u16 ids[] = {0x0154, 0x0a04, 0x0c00, 0x1604};
  struct pci_dev *host = nullptr;
  for (u16 id : ids) {
    host = pci_get_device(0x8086, id, nullptr);
    if (host) break;
  }
  if (!host) return;
  u32 val = 0;
  pci_read_config_dword(host, 0x48, &val);
  struct pci_bus_region region = {val & ~0x7fffu, (val & ~0x7fffu) + 0x7fff};
  struct resource mch = {};
  mch.flags = PNP_RES_MEM;
  pcibios_bus_to_resource(host->bus, &mch, &region);
  struct pnp_resource_entry *e;
  list_for_each_entry(e, &dev->resources, list) {
    struct resource *r = &e->res;
    if (r->start <= mch.end && r->end >= mch.start && !(r->start == mch.start && r->end == mch.end)) {
      char a[64], b[64];
      dev_info(&dev->dev, "[Firmware Bug]: PNP resource %s covers only part of %s Intel MCH; extending to %s\n",
               pnp_format_resource(a, sizeof(a), r), pci_name(host), pnp_format_resource(b, sizeof(b), &mch));
      r->start = mch.start;
      r->end = mch.end;
      break;
    }
  }
  pci_dev_put(host);
}

// A board resource that covers only part of the AMD MMCONFIG area: the rest of the area is reserved too.
void quirk_amd_mmconfig(struct pnp_device *dev) {
  struct resource area = {};
  if (!amd_mmconfig_range(&area)) return;
  struct pnp_resource_entry *e;
  list_for_each_entry(e, &dev->resources, list) {
    const struct resource r = e->res;
    if (r.start > area.end || r.end < area.start || (r.start == area.start && r.end == area.end)) continue;
    char a[64], b[64];
    dev_info(&dev->dev, "[Firmware Bug]: %s covers only part of AMD MMCONFIG area %s; adding more reservations\n",
             pnp_format_resource(a, sizeof(a), &r), pnp_format_resource(b, sizeof(b), &area));
    if (area.start < r.start) pnp_resource_add_mem(dev, area.start, r.start - 1, 0);
    if (r.end < area.end) pnp_resource_add_mem(dev, r.end + 1, area.end, 0);
    return;
  }
}

struct pnp_fixup {
  char id[PNP_ID_LEN];
  void (*quirk)(struct pnp_device *dev);
};

const struct pnp_fixup pnp_fixups[] = {
    {"CTL0021", quirk_awe_ports},
    {"CTL0022", quirk_awe_ports},
    {"CTL0023", quirk_awe_ports},
    {"@X@0001", quirk_irq_dma_limits},
    {"CTL0001", quirk_widen_third_port},
    {"CTL0031", quirk_widen_third_port},
    {"CTL0041", quirk_widen_third_port},
    {"CTL0042", quirk_widen_third_port},
    {"CTL0043", quirk_widen_third_port},
    {"CTL0044", quirk_widen_third_port},
    {"CTL0045", quirk_widen_third_port},
    {"ADS7151", quirk_independent_irq_optional},
    {"ADS7181", quirk_add_irq_optional_sets},
    {"AZT0002", quirk_add_irq_optional_sets},
    {"PNP0c01", quirk_pci_overlap},
    {"PNP0c02", quirk_pci_overlap},
    {"PNP0c01", quirk_amd_mmconfig},
    {"PNP0c02", quirk_intel_mch},
    {"", nullptr},
};

}  // namespace

void pnp_apply_quirks(struct pnp_device *dev) {
  for (const struct pnp_fixup *f = pnp_fixups; f->quirk; f++) {
    if (!pnp_id_compare(dev->id, f->id)) continue;
    pnp_dbg(dev, "%s: calling %pS\n", f->id, (void *)f->quirk);
    f->quirk(dev);
  }
}
