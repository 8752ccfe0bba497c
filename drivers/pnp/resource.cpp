// PnP resources and options: the current-resource list, the options a
// device could be given, conflict-free choice from them, reservations
// given at boot, and starting, stopping, activating and disabling devices
// through their protocol.
#include "nolvo/kernel.h"
#include "nolvo/pnp.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/printk.h"
#include "nolvo/setup.h"
#include "nolvo/cmdline.h"
#include "nolvo/interrupt.h"
#include "nolvo/isa_dma.h"
#include "nolvo/pci.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/errno.h"
#include "nolvo/x86/pci_x86.h"

DEFINE_MUTEX(pnp_res_mutex);

// ---- boot-time reservations ------------------------------------------------------------------------

static int pnp_reserve_irq[16];
static int pnp_reserve_dma[8];
static int pnp_reserve_io[16];   // start, length pairs
static int pnp_reserve_mem[16];  // start, length pairs
static bool pnp_reserve_ready;

void pnp_reserve_reset(void) {
  memset(pnp_reserve_irq, 0xff, sizeof(pnp_reserve_irq));
  memset(pnp_reserve_dma, 0xff, sizeof(pnp_reserve_dma));
  memset(pnp_reserve_io, 0xff, sizeof(pnp_reserve_io));
  memset(pnp_reserve_mem, 0xff, sizeof(pnp_reserve_mem));
  pnp_reserve_ready = true;
}

static void pnp_reserve_init(void) {
  if (!pnp_reserve_ready) pnp_reserve_reset();
}

static void pnp_fill_table(int *table, int n, const char *list) {
  char *p = const_cast<char *>(list);
  for (int i = 0; i < n; i++) {
    if (get_option(&p, &table[i]) != 2) break;
  }
}

int pnp_reserve_parse(const char *which, const char *list) {
  pnp_reserve_init();
  if (!strcmp(which, "irq")) pnp_fill_table(pnp_reserve_irq, 16, list);
  else if (!strcmp(which, "dma")) pnp_fill_table(pnp_reserve_dma, 8, list);
  else if (!strcmp(which, "io")) pnp_fill_table(pnp_reserve_io, 16, list);
  else if (!strcmp(which, "mem")) pnp_fill_table(pnp_reserve_mem, 16, list);
  else return -EINVAL;
  return 0;
}

static int pnp_setup_reserve_irq(char *s) { return pnp_reserve_parse("irq", s), 1; }
static int pnp_setup_reserve_dma(char *s) { return pnp_reserve_parse("dma", s), 1; }
static int pnp_setup_reserve_io(char *s) { return pnp_reserve_parse("io", s), 1; }
static int pnp_setup_reserve_mem(char *s) { return pnp_reserve_parse("mem", s), 1; }
__setup("pnp_reserve_irq=", pnp_setup_reserve_irq);
__setup("pnp_reserve_dma=", pnp_setup_reserve_dma);
__setup("pnp_reserve_io=", pnp_setup_reserve_io);
__setup("pnp_reserve_mem=", pnp_setup_reserve_mem);

// ---- the resource list ------------------------------------------------------------------------------

struct resource *pnp_get_resource(struct pnp_device *dev, unsigned long type, unsigned int num) {
  struct pnp_resource_entry *e;
  list_for_each_entry(e, &dev->resources, list) {
    if ((e->res.flags & PNP_RES_TYPE_MASK) == type && !num--) return &e->res;
  }
  return nullptr;
}

static struct pnp_resource_entry *pnp_new_resource(struct pnp_device *dev) {
  auto *e = static_cast<struct pnp_resource_entry *>(kzalloc(sizeof(struct pnp_resource_entry), GFP_KERNEL));
  if (!e) return nullptr;
  list_add_tail(&e->list, &dev->resources);
  return e;
}

struct pnp_resource_entry *pnp_resource_add_copy(struct pnp_device *dev, const struct resource *res) {
  struct pnp_resource_entry *e = pnp_new_resource(dev);
  if (!e) {
    char b[64];
    dev_err(&dev->dev, "can't add resource %s\n", pnp_format_resource(b, sizeof(b), res));
    return nullptr;
  }
  e->res = *res;
  e->res.parent = e->res.sibling = e->res.child = nullptr;
  e->res.name = dev->name;
  char b[64];
  dev_printk(KERN_DEBUG, &dev->dev, "%s\n", pnp_format_resource(b, sizeof(b), &e->res));
  return e;
}

static struct pnp_resource_entry *pnp_resource_add(struct pnp_device *dev, resource_size_t start,
                                                   resource_size_t end, unsigned long flags, const char *kind) {
  struct pnp_resource_entry *e = pnp_new_resource(dev);
  if (!e) {
    if (!strcmp(kind, "IRQ") || !strcmp(kind, "DMA"))
      dev_err(&dev->dev, "can't add resource for %s %d\n", kind, (int)start);
    else
      dev_err(&dev->dev, "can't add resource for %s %#llx-%#llx\n", kind, (unsigned long long)start,
              (unsigned long long)end);
    return nullptr;
  }
  e->res.start = start;
  e->res.end = end;
  e->res.flags = flags;
  e->res.name = dev->name;
  char b[64];
  dev_printk(KERN_DEBUG, &dev->dev, "%s\n", pnp_format_resource(b, sizeof(b), &e->res));
  return e;
}

struct pnp_resource_entry *pnp_resource_add_irq(struct pnp_device *dev, int irq, unsigned long flags) {
  return pnp_resource_add(dev, (resource_size_t)irq, (resource_size_t)irq, flags | PNP_RES_IRQ, "IRQ");
}
struct pnp_resource_entry *pnp_resource_add_dma(struct pnp_device *dev, int dma, unsigned long flags) {
  return pnp_resource_add(dev, (resource_size_t)dma, (resource_size_t)dma, flags | PNP_RES_DMA, "DMA");
}
struct pnp_resource_entry *pnp_resource_add_io(struct pnp_device *dev, resource_size_t start, resource_size_t end,
                                               unsigned long flags) {
  return pnp_resource_add(dev, start, end, flags | PNP_RES_IO, "IO");
}
struct pnp_resource_entry *pnp_resource_add_mem(struct pnp_device *dev, resource_size_t start, resource_size_t end,
                                                unsigned long flags) {
  return pnp_resource_add(dev, start, end, flags | PNP_RES_MEM, "MEM");
}
struct pnp_resource_entry *pnp_resource_add_bus(struct pnp_device *dev, resource_size_t start, resource_size_t end) {
  return pnp_resource_add(dev, start, end, PNP_RES_BUS, "BUS");
}

void pnp_resources_clear(struct pnp_device *dev) {
  struct pnp_resource_entry *e, *n;
  list_for_each_entry_safe(e, n, &dev->resources, list) {
    list_del(&e->list);
    kfree(e);
  }
}

static void pnp_auto_resources_clean(struct pnp_device *dev) {
  struct pnp_resource_entry *e, *n;
  list_for_each_entry_safe(e, n, &dev->resources, list) {
    if (e->res.flags & PNP_RES_AUTO) {
      list_del(&e->list);
      kfree(e);
    }
  }
}

bool pnp_range_reserved(resource_size_t start, resource_size_t end) {
  struct pnp_device *dev;
  list_for_each_entry(dev, &pnp_global, global_list) {
    struct pnp_resource_entry *e;
    list_for_each_entry(e, &dev->resources, list) {
      if (start <= e->res.end && end >= e->res.start) return true;
    }
  }
  return false;
}

// ---- options ----------------------------------------------------------------------------------------

void pnp_free_options(struct pnp_device *dev) {
  struct pnp_option_entry *o, *n;
  list_for_each_entry_safe(o, n, &dev->options, list) {
    list_del(&o->list);
    kfree(o);
  }
}

static struct pnp_option_entry *pnp_new_option(struct pnp_device *dev, u32 type, u32 option_flags) {
  auto *o = static_cast<struct pnp_option_entry *>(kzalloc(sizeof(struct pnp_option_entry), GFP_KERNEL));
  if (!o) return nullptr;
  o->flags = option_flags;
  o->type = type;
  list_add_tail(&o->list, &dev->options);
  return o;
}

static bool irq_map_test(const u32 *map, unsigned int irq) { return irq < 256 && (map[irq / 32] >> (irq % 32)) & 1; }

int pnp_register_irq_option(struct pnp_device *dev, u32 option_flags, const u32 *map, u8 flags) {
  struct pnp_option_entry *o = pnp_new_option(dev, PNP_RES_IRQ, option_flags);
  if (!o) return -ENOMEM;
  memcpy(o->u.irq.map, map, sizeof(o->u.irq.map));
  o->u.irq.flags = flags;
  for (int i = 0; i < 16; i++)
    if (irq_map_test(map, (unsigned)i)) pcibios_note_isa_irq_use(i, false);
  pnp_dbg(dev, "irq option, flags %#x\n", flags);
  return 0;
}

int pnp_register_dma_option(struct pnp_device *dev, u32 option_flags, u8 map, u8 flags) {
  struct pnp_option_entry *o = pnp_new_option(dev, PNP_RES_DMA, option_flags);
  if (!o) return -ENOMEM;
  o->u.dma.map = map;
  o->u.dma.flags = flags;
  pnp_dbg(dev, "dma option %#x, flags %#x\n", map, flags);
  return 0;
}

static int pnp_register_range_option(struct pnp_device *dev, u32 type, u32 option_flags, resource_size_t min,
                                     resource_size_t max, resource_size_t align, resource_size_t size, u8 flags) {
  struct pnp_option_entry *o = pnp_new_option(dev, type, option_flags);
  if (!o) return -ENOMEM;
  o->u.port = {min, max, align, size, flags};
  pnp_dbg(dev, "%s option %#llx-%#llx size %#llx\n", type == PNP_RES_IO ? "io" : "mem", (unsigned long long)min,
          (unsigned long long)max, (unsigned long long)size);
  return 0;
}

int pnp_register_port_option(struct pnp_device *dev, u32 option_flags, resource_size_t min, resource_size_t max,
                             resource_size_t align, resource_size_t size, u8 flags) {
  return pnp_register_range_option(dev, PNP_RES_IO, option_flags, min, max, align, size, flags);
}
int pnp_register_mem_option(struct pnp_device *dev, u32 option_flags, resource_size_t min, resource_size_t max,
                            resource_size_t align, resource_size_t size, u8 flags) {
  return pnp_register_range_option(dev, PNP_RES_MEM, option_flags, min, max, align, size, flags);
}

bool pnp_possible_config(struct pnp_device *dev, int type, resource_size_t start, resource_size_t size) {
  struct pnp_option_entry *o;
  list_for_each_entry(o, &dev->options, list) {
    if (o->type != (u32)type) continue;
    switch (type) {
      case PNP_RES_IO:
      case PNP_RES_MEM:
        if (o->u.port.min == start && o->u.port.size == size) return true;
        break;
      case PNP_RES_IRQ:
        if (start < 256 && irq_map_test(o->u.irq.map, (unsigned)start)) return true;
        break;
      case PNP_RES_DMA:
        if (start < 8 && (o->u.dma.map >> start) & 1) return true;
        break;
    }
  }
  return false;
}

// ---- conflict tests ---------------------------------------------------------------------------------

static bool ranges_overlap(resource_size_t s1, resource_size_t e1, resource_size_t s2, resource_size_t e2) {
  return s1 <= e2 && e1 >= s2;
}

static bool pnp_range_free(struct pnp_device *dev, struct resource *res, unsigned long type,
                           const int *reserved) {
  if (res->flags & PNP_RES_DISABLED) return true;
  resource_size_t start = res->start, end = res->end;
  if (!dev->active) {
    struct resource *r = type == PNP_RES_IO ? request_region(start, end - start + 1, "pnp")
                                            : request_mem_region(start, end - start + 1, "pnp");
    if (!r) return false;
    if (type == PNP_RES_IO) release_region(start, end - start + 1);
    else release_mem_region(start, end - start + 1);
  }
  for (int i = 0; i < 8; i++) {
    u32 rs = (u32)reserved[2 * i], rl = (u32)reserved[2 * i + 1];
    if ((u32)start <= (u32)(rs + rl - 1) && (u32)end >= rs) return false;
  }
  for (int i = 0;; i++) {
    struct resource *t = pnp_get_resource(dev, type, (unsigned)i);
    if (!t) break;
    if (t != res && !(t->flags & PNP_RES_DISABLED) && ranges_overlap(start, end, t->start, t->end)) return false;
  }
  struct pnp_device *other;
  list_for_each_entry(other, &pnp_global, global_list) {
    if (other == dev) continue;
    struct pnp_resource_entry *e;
    list_for_each_entry(e, &other->resources, list) {
      if ((e->res.flags & PNP_RES_TYPE_MASK) != type) continue;
      if (e->res.flags & (PNP_RES_DISABLED | PNP_RES_WINDOW)) continue;
      if (ranges_overlap(start, end, e->res.start, e->res.end)) return false;
    }
  }
  return true;
}

bool pnp_port_free(struct pnp_device *dev, struct resource *res) {
  pnp_reserve_init();
  return pnp_range_free(dev, res, PNP_RES_IO, pnp_reserve_io);
}
bool pnp_mem_free(struct pnp_device *dev, struct resource *res) {
  pnp_reserve_init();
  return pnp_range_free(dev, res, PNP_RES_MEM, pnp_reserve_mem);
}

static irqreturn_t pnp_test_handler(int, void *) { return IRQ_CLAIMED; }

bool pnp_irq_free(struct pnp_device *dev, struct resource *res) {
  pnp_reserve_init();
  if (res->flags & PNP_RES_DISABLED) return true;
  resource_size_t irq = res->start;
  if (irq > 15) return false;
  for (int i = 0; i < 16; i++)
    if (pnp_reserve_irq[i] == (int)irq) return false;
  for (int i = 0;; i++) {
    struct resource *t = pnp_get_resource(dev, PNP_RES_IRQ, (unsigned)i);
    if (!t) break;
    if (t != res && t->start == irq) return false;
  }
  struct pci_dev *pci = nullptr;
  while ((pci = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pci))) {
    if (pci->irq == irq) {
      pnp_dbg(dev, "  device %s using irq %d\n", pci_name(pci), (int)irq);
      pci_dev_put(pci);
      return false;
    }
    if ((irq == 14 || irq == 15) && (pci->class_code >> 8) == 0x0101 && (pci->class_code & 5) != 5) {
      pnp_dbg(dev, "  legacy IDE device %s using irq %d\n", pci_name(pci), (int)irq);
      pci_dev_put(pci);
      return false;
    }
  }
  if (!dev->active) {
    static int probe_cookie;
    if (request_irq((unsigned)irq, pnp_test_handler, IRQ_REQ_PROBE_SHARED, "pnp", &probe_cookie)) return false;
    free_irq((unsigned)irq, &probe_cookie);
  }
  struct pnp_device *other;
  list_for_each_entry(other, &pnp_global, global_list) {
    if (other == dev) continue;
    struct pnp_resource_entry *e;
    list_for_each_entry(e, &other->resources, list) {
      if ((e->res.flags & PNP_RES_TYPE_MASK) == PNP_RES_IRQ && !(e->res.flags & PNP_RES_DISABLED) &&
          e->res.start == irq)
        return false;
    }
  }
  return true;
}

bool pnp_dma_free(struct pnp_device *dev, struct resource *res) {
  pnp_reserve_init();
  if (res->flags & PNP_RES_DISABLED) return true;
  resource_size_t dma = res->start;
  if (dma == 4 || dma > 7) return false;
  for (int i = 0; i < 8; i++)
    if (pnp_reserve_dma[i] == (int)dma) return false;
  for (int i = 0;; i++) {
    struct resource *t = pnp_get_resource(dev, PNP_RES_DMA, (unsigned)i);
    if (!t) break;
    if (t != res && t->start == dma) return false;
  }
  if (!dev->active) {
    if (request_dma((unsigned)dma, "pnp")) return false;
    free_dma((unsigned)dma);
  }
  struct pnp_device *other;
  list_for_each_entry(other, &pnp_global, global_list) {
    if (other == dev) continue;
    struct pnp_resource_entry *e;
    list_for_each_entry(e, &other->resources, list) {
      if ((e->res.flags & PNP_RES_TYPE_MASK) == PNP_RES_DMA && !(e->res.flags & PNP_RES_DISABLED) &&
          e->res.start == dma)
        return false;
    }
  }
  return true;
}

// ---- assignment -------------------------------------------------------------------------------------

static void pnp_dbg_resources(struct pnp_device *dev, const char *heading) {
  if (!pnp_debug) return;
  pnp_dbg(dev, "%s: current resources:\n", heading);
  struct pnp_resource_entry *e;
  list_for_each_entry(e, &dev->resources, list) {
    char b[64];
    pnp_dbg(dev, "%s\n", pnp_format_resource(b, sizeof(b), &e->res));
  }
}

static int pnp_assign_range(struct pnp_device *dev, struct pnp_option_entry *o, unsigned int idx) {
  bool io = o->type == PNP_RES_IO;
  const char *kind = io ? "io" : "mem";
  struct resource *cur = pnp_get_resource(dev, o->type, idx);
  if (cur) {
    cur->flags = (cur->flags & ~0xfful) | o->u.port.flags;
    pnp_dbg(dev, "  %s %d already set to %#llx-%#llx flags %#lx\n", kind, idx, (unsigned long long)cur->start,
            (unsigned long long)cur->end, cur->flags);
    return 0;
  }
  struct resource res = {};
  res.flags = o->u.port.flags | PNP_RES_AUTO;
  if (!io) {
    if (!(o->u.port.flags & PNP_MEM_WRITEABLE)) res.flags |= PNP_RES_READONLY;
    if (o->u.port.flags & PNP_MEM_RANGELENGTH) res.flags |= PNP_RES_RANGELENGTH;
    if (o->u.port.flags & PNP_MEM_SHADOWABLE) res.flags |= PNP_RES_SHADOWABLE;
  }
  if (!o->u.port.size) {
    res.flags |= PNP_RES_DISABLED;
    pnp_dbg(dev, "  %s %d disabled\n", kind, idx);
  } else {
    res.start = o->u.port.min;
    res.end = res.start + o->u.port.size - 1;
    res.flags |= o->type;
    while (!(io ? pnp_port_free(dev, &res) : pnp_mem_free(dev, &res))) {
      res.start += o->u.port.align;
      res.end = res.start + o->u.port.size - 1;
      if (!o->u.port.align || res.start > o->u.port.max) {
        pnp_dbg(dev, "  couldn't assign %s %d (min %#llx max %#llx)\n", kind, idx,
                (unsigned long long)o->u.port.min, (unsigned long long)o->u.port.max);
        return -EBUSY;
      }
    }
  }
  if (io) pnp_resource_add_io(dev, res.start, res.end, res.flags);
  else pnp_resource_add_mem(dev, res.start, res.end, res.flags);
  return 0;
}

static int pnp_assign_irq(struct pnp_device *dev, struct pnp_option_entry *o, unsigned int idx) {
  static const u8 order[16] = {5, 10, 11, 12, 9, 14, 15, 7, 3, 4, 13, 0, 1, 6, 8, 2};
  struct resource *cur = pnp_get_resource(dev, PNP_RES_IRQ, idx);
  if (cur) {
    cur->flags = (cur->flags & ~0xfful) | o->u.irq.flags;
    pnp_dbg(dev, "  irq %d already set to %d flags %#lx\n", idx, (int)cur->start, cur->flags);
    return 0;
  }
  struct resource res = {};
  res.flags = o->u.irq.flags | PNP_RES_AUTO | PNP_RES_IRQ;
  bool empty = true;
  for (int w = 0; w < 8; w++)
    if (o->u.irq.map[w]) empty = false;
  if (empty) {
    pnp_dbg(dev, "  irq %d disabled\n", idx);
    pnp_resource_add_irq(dev, -1, res.flags | PNP_RES_DISABLED);
    return 0;
  }
  for (unsigned int irq = 16; irq < 256; irq++) {
    if (irq_map_test(o->u.irq.map, irq)) {
      pnp_resource_add_irq(dev, (int)irq, res.flags);
      return 0;
    }
  }
  for (u8 irq : order) {
    if (!irq_map_test(o->u.irq.map, irq)) continue;
    res.start = res.end = irq;
    if (pnp_irq_free(dev, &res)) {
      pnp_resource_add_irq(dev, irq, res.flags);
      return 0;
    }
  }
  if (o->u.irq.flags & PNP_IRQ_OPTIONAL) {
    pnp_dbg(dev, "  irq %d disabled (optional)\n", idx);
    pnp_resource_add_irq(dev, -1, res.flags | PNP_RES_DISABLED);
    return 0;
  }
  pnp_dbg(dev, "  couldn't assign irq %d\n", idx);
  return -EBUSY;
}

static int pnp_assign_dma(struct pnp_device *dev, struct pnp_option_entry *o, unsigned int idx) {
  static const u8 order[8] = {1, 3, 5, 6, 7, 0, 2, 4};
  struct resource *cur = pnp_get_resource(dev, PNP_RES_DMA, idx);
  if (cur) {
    cur->flags = (cur->flags & ~0xfful) | o->u.dma.flags;
    pnp_dbg(dev, "  dma %d already set to %d flags %#lx\n", idx, (int)cur->start, cur->flags);
    return 0;
  }
  struct resource res = {};
  res.flags = o->u.dma.flags | PNP_RES_AUTO | PNP_RES_DMA;
  if (!o->u.dma.map) {
    pnp_dbg(dev, "  dma %d disabled\n", idx);
    pnp_resource_add_dma(dev, -1, res.flags | PNP_RES_DISABLED);
    return 0;
  }
  for (u8 ch : order) {
    if (!((o->u.dma.map >> ch) & 1)) continue;
    res.start = res.end = ch;
    if (pnp_dma_free(dev, &res)) {
      pnp_resource_add_dma(dev, ch, res.flags);
      return 0;
    }
  }
  pnp_dbg(dev, "  couldn't assign dma %d\n", idx);
  return -EBUSY;
}

int pnp_assign_resources(struct pnp_device *dev, int set) {
  pnp_dbg(dev, "pnp_assign_resources, try dependent set %d\n", set);
  mutex_lock(&pnp_res_mutex);
  pnp_auto_resources_clean(dev);
  unsigned int nport = 0, nmem = 0, nirq = 0, ndma = 0;
  int r = 0;
  struct pnp_option_entry *o;
  list_for_each_entry(o, &dev->options, list) {
    if (pnp_option_is_dependent(o) && pnp_option_set(o) != (unsigned)set) continue;
    switch (o->type) {
      case PNP_RES_IO: r = pnp_assign_range(dev, o, nport++); break;
      case PNP_RES_MEM: r = pnp_assign_range(dev, o, nmem++); break;
      case PNP_RES_IRQ: r = pnp_assign_irq(dev, o, nirq++); break;
      case PNP_RES_DMA: r = pnp_assign_dma(dev, o, ndma++); break;
      default: r = -EINVAL; break;
    }
    if (r < 0) break;
  }
  if (r < 0) {
    pnp_auto_resources_clean(dev);
    mutex_unlock(&pnp_res_mutex);
    pnp_dbg(dev, "pnp_assign_resources failed (%d)\n", r);
    return r;
  }
  mutex_unlock(&pnp_res_mutex);
  pnp_dbg_resources(dev, "pnp_assign_resources succeeded");
  return 0;
}

int pnp_auto_config(struct pnp_device *dev) {
  if (dev->active || !(dev->capabilities & PNP_CONFIGURABLE)) {
    pnp_dbg(dev, "configuration not supported\n");
    return -ENODEV;
  }
  int r = 0, set = 0;
  do {
    r = pnp_assign_resources(dev, set);
    if (!r) return 0;
  } while (++set < (int)dev->num_dependent_sets);
  dev_err(&dev->dev, "unable to assign resources\n");
  return r;
}

// ---- device control ---------------------------------------------------------------------------------

static bool pnp_console_blocks(struct pnp_device *dev) {
  return (dev->capabilities & PNP_CONSOLE) && !console_suspend_enabled;
}

int pnp_start_dev(struct pnp_device *dev) {
  if (!dev->protocol->set || !(dev->capabilities & PNP_WRITE)) {
    pnp_dbg(dev, "activation not supported\n");
    return -EINVAL;
  }
  pnp_dbg_resources(dev, "pnp_start_dev");
  if (dev->protocol->set(dev) < 0) {
    dev_err(&dev->dev, "activation failed\n");
    return -EIO;
  }
  dev_info(&dev->dev, "activated\n");
  return 0;
}

int pnp_stop_dev(struct pnp_device *dev) {
  if (!dev->protocol->disable || !(dev->capabilities & PNP_DISABLE) || pnp_console_blocks(dev)) {
    pnp_dbg(dev, "disabling not supported\n");
    return -EINVAL;
  }
  if (dev->protocol->disable(dev) < 0) {
    dev_err(&dev->dev, "disable failed\n");
    return -EIO;
  }
  dev_info(&dev->dev, "disabled\n");
  return 0;
}

int pnp_activate_dev(struct pnp_device *dev) {
  if (dev->active) return 0;
  if (pnp_auto_config(dev)) return -EBUSY;
  int r = pnp_start_dev(dev);
  if (r) return r;
  dev->active = 1;
  return 0;
}

int pnp_disable_dev(struct pnp_device *dev) {
  if (!dev->active) return 0;
  int r = pnp_stop_dev(dev);
  if (r) return r;
  dev->active = 0;
  mutex_guard g(&pnp_res_mutex);
  pnp_auto_resources_clean(dev);
  return 0;
}

bool pnp_is_active(struct pnp_device *dev) {
  struct resource *r = pnp_get_resource(dev, PNP_RES_IO, 0);
  if (r && !(r->start == 0 && r->end - r->start + 1 <= 1)) return true;
  r = pnp_get_resource(dev, PNP_RES_MEM, 0);
  if (r && !(r->start == 0 && r->end - r->start + 1 <= 1)) return true;
  r = pnp_get_resource(dev, PNP_RES_IRQ, 0);
  if (r && r->start != (resource_size_t)-1) return true;
  r = pnp_get_resource(dev, PNP_RES_DMA, 0);
  if (r && r->start != (resource_size_t)-1) return true;
  return false;
}
