// Services over the tree of buses: walking it, the windows of a bus and
// allocation inside them, CPU and bus address translation, offering new
// devices to drivers, and questions about the whole tree.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "pci_internal.h"

// ---- windows -----------------------------------------------------------------------------------

void pci_bus_add_window(struct pci_bus *bus, struct resource *res, unsigned int flags) {
  struct pci_bus_window *w = (struct pci_bus_window *)kzalloc(sizeof(*w), GFP_KERNEL);
  if (!w) {
    dev_err(&bus->dev, "can't add %pR resource\n", res);
    return;
  }
  w->res = res;
  w->flags = flags;
  list_add_tail(&w->node, &bus->extra_windows);
}

void pci_bus_remove_windows(struct pci_bus *bus) {
  for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++) bus->windows[i] = nullptr;
  struct pci_bus_window *w, *tmp;
  list_for_each_entry_safe(w, tmp, &bus->extra_windows, node) {
    list_del(&w->node);
    kfree(w);
  }
}

struct resource *pci_bus_resource_n(const struct pci_bus *bus, int n) {
  if (n < PCI_BRIDGE_RESOURCE_NUM) return bus->windows[n];
  n -= PCI_BRIDGE_RESOURCE_NUM;
  struct pci_bus_window *w;
  list_for_each_entry(w, &bus->extra_windows, node) {
    if (n-- == 0) return w->res;
  }
  return nullptr;
}

#define pci_bus_for_each_resource(bus, res, i) \
  for (i = 0; (res = pci_bus_resource_n(bus, i)) || i < PCI_BRIDGE_RESOURCE_NUM; i++)

// Narrows `win` (a window of `bus`) to the CPU addresses whose bus
// addresses are in the 32-bit bus range; false when none are.
static bool pci_bus_clip_to_32bit(struct pci_bus *bus, struct resource *win) {
  struct pci_bus_region region;
  pcibios_resource_to_bus(bus, &region, win);
  s64 offset = (s64)((u64)win->start - region.start);
  s64 bus_start = (s64)win->start - offset, bus_end = (s64)win->end - offset;
  if (bus_end < 0 || bus_start > (s64)0xffffffff) return false;
  if (bus_start < 0) bus_start = 0;
  if (bus_end > (s64)0xffffffff) bus_end = 0xffffffff;
  win->start = (resource_size_t)(bus_start + offset);
  win->end = (resource_size_t)(bus_end + offset);
  return true;
}

int pci_bus_alloc_resource(struct pci_bus *bus, struct resource *res, resource_size_t size, resource_size_t align,
                           resource_size_t min, unsigned long type_mask, resource_alignf alignf, void *alignf_data) {
  type_mask |= IORESOURCE_TYPE_BITS;
  struct resource *r;
  int i;
  pci_bus_for_each_resource(bus, r, i) {
    if (!r) continue;
    if ((res->flags ^ r->flags) & type_mask) continue;
    // A non-prefetchable range never lands in a prefetchable window.
    if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH)) continue;
    // The window clipped to the 32-bit bus range: the part whose bus
    // addresses, after the host bridge's offset, lie in [0, 0xffffffff].
    struct resource avail = *r;
    if (!pci_bus_clip_to_32bit(bus, &avail)) continue;
    resource_size_t min_used = avail.start ? avail.start : min;
    if (avail.end < min_used) continue;
    int ret = allocate_resource(r, res, size, min_used, avail.end, align, alignf, alignf_data);
    if (ret == 0) return 0;
  }
  return -ENOMEM;
}

// ---- address translation -----------------------------------------------------------------------

static bool region_contains(const struct pci_bus_region *outer, const struct pci_bus_region *inner) {
  return inner->start >= outer->start && inner->end <= outer->end;
}

void pcibios_resource_to_bus(struct pci_bus *bus, struct pci_bus_region *region, struct resource *res) {
  struct pci_host_bridge *bridge = pci_find_host_bridge(bus);
  resource_size_t offset = 0;
  if (bridge) {
    struct resource_list_entry *window;
    list_for_each_entry(window, &bridge->windows, node) {
      if (resource_type(res) != resource_type(window->res)) continue;
      if ((res->flags | window->res->flags) & IORESOURCE_UNSET) continue;
      if (res->start >= window->res->start && res->end <= window->res->end) {
        offset = window->offset;
        break;
      }
    }
  }
  region->start = (u64)res->start - offset;
  region->end = (u64)res->end - offset;
}

void pcibios_bus_to_resource(struct pci_bus *bus, struct resource *res, struct pci_bus_region *region) {
  struct pci_host_bridge *bridge = pci_find_host_bridge(bus);
  resource_size_t offset = 0;
  if (bridge) {
    struct resource_list_entry *window;
    list_for_each_entry(window, &bridge->windows, node) {
      if (resource_type(res) != resource_type(window->res)) continue;
      struct pci_bus_region bus_region = {(u64)window->res->start - window->offset,
                                          (u64)window->res->end - window->offset};
      if (region_contains(&bus_region, region)) {
        offset = window->offset;
        break;
      }
    }
  }
  res->start = (resource_size_t)(region->start + offset);
  res->end = (resource_size_t)(region->end + offset);
}

bool pci_dev_clip_to_bus(struct pci_dev *dev, int idx) {
  struct resource *res = &dev->resource[idx];
  struct resource *r;
  int i;
  pci_bus_for_each_resource(dev->bus, r, i) {
    if (!r || resource_type(res) != resource_type(r)) continue;
    resource_size_t start = max(r->start, res->start), end = min(r->end, res->end);
    if (start > end) continue;
    if (res->start == start && res->end == end) return false;
    struct resource orig = *res;
    res->start = start;
    res->end = end;
    res->flags &= ~IORESOURCE_UNSET;
    pci_info(dev, "%pR clipped to %pR\n", &orig, res);
    return true;
  }
  return false;
}

// ---- walking -----------------------------------------------------------------------------------

// A bridge is visited before the devices below it; at the end of a bus
// the walk goes on after that bus's bridge in the parent.
void pci_walk_bus(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata) {
  struct pci_bus *bus = top;
  down_read(&pci_topology_lock);
  struct list_head *next = top->device_list.next;
  for (;;) {
    if (next == &bus->device_list) {
      if (bus == top) break;
      next = bus->bridge_dev->bus_node.next;
      bus = bus->bridge_dev->bus;
      continue;
    }
    struct pci_dev *dev = list_entry(next, struct pci_dev, bus_node);
    if (dev->subordinate) {
      next = dev->subordinate->device_list.next;
      bus = dev->subordinate;
    } else {
      next = dev->bus_node.next;
    }
    if (cb(dev, userdata)) break;
  }
  up_read(&pci_topology_lock);
}

unsigned char pci_bus_max_busnr(struct pci_bus *bus) {
  unsigned char max = (unsigned char)bus->bus_numbers.end;
  struct pci_bus *child;
  list_for_each_entry(child, &bus->child_buses, sibling_node) {
    unsigned char n = pci_bus_max_busnr(child);
    if (n > max) max = n;
  }
  return max;
}

bool no_pci_devices(void) {
  struct device *dev = bus_find_device(&pci_bus_type, nullptr, nullptr,
                                       [](struct device *, const void *) -> int { return 1; });
  bool none = dev == nullptr;
  put_device(dev);
  return none;
}

// ---- offering devices to drivers ---------------------------------------------------------------

void pci_bus_add_device(struct pci_dev *dev) {
  pcibios_bus_add_device(dev);
  pci_fixup_device(pci_fixup_final, dev);
  pci_sysfs_add_device_files(dev);
  pci_proc_add_function(dev);
  pci_bridge_d3_recheck(dev, false);
  dev->may_bind = true;
  int retval = device_attach(&dev->dev);
  if (retval < 0 && retval != -EPROBE_DEFER) pci_warn(dev, "device attach failed (%d)\n", retval);
  pci_dev_assign_added(dev, true);
}

void pci_bus_add_devices(const struct pci_bus *bus) {
  struct pci_dev *dev;
  list_for_each_entry(dev, &bus->device_list, bus_node) {
    if (pci_dev_is_added(dev)) continue;
    pci_bus_add_device(dev);
  }
  list_for_each_entry(dev, &bus->device_list, bus_node) {
    if (!pci_dev_is_added(dev)) continue;
    if (dev->subordinate) pci_bus_add_devices(dev->subordinate);
  }
}
