// Host bridges and root buses: allocation, their address windows, the
// registration of a root bus, the root-bus scans and the bus-number
// ranges each bus claims below its domain or its parent.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "pci_internal.h"

// Builds the top of the PCI tree. A host bridge is allocated with a list of address windows,
// registered together with its root bus, and then scanned for children, after which pci_host_probe
// places resources and adds the devices. Both records are reference counted through their embedded
// devices, and the root bus holds a reference on its bridge. Windows move between the caller's
// list, the bridge and a local list, and go back to where they came from when registration fails.
// Bus-number ranges form a resource tree with one root per domain.
LIST_HEAD(pci_root_buses);
DECLARE_RWSEM(pci_topology_lock);
static DEFINE_MUTEX(pci_rescan_lock);

// Holders of this mutex keep other callers of the pair out while buses are rescanned or devices
// removed. It is separate from pci_topology_lock, which guards the bus lists themselves.
void pci_lock_rescan_remove(void) { mutex_lock(&pci_rescan_lock); }
void pci_unlock_rescan_remove(void) { mutex_unlock(&pci_rescan_lock); }

// ---- bus-number roots, one per domain -------------------------------------------------------------

namespace {
// The root of one domain's bus numbers. Root buses claim their ranges inside res, so two of them
// in a domain cannot own the same number.
struct domain_busn {
  struct list_head node;
  int domain;
  struct resource res;
};
LIST_HEAD(domain_busn_list);
} // namespace

// Looks the domain up and creates its record, covering buses 00 to ff, on first use. The record
// stays on the list, so the returned pointer remains valid. Null means the allocation failed.
struct resource *pci_domain_busn_res(int domain) {
  struct domain_busn *r;
  list_for_each_entry(r, &domain_busn_list, node) if (r->domain == domain) return &r->res;
  r = (struct domain_busn *)kzalloc(sizeof(*r), GFP_KERNEL);
  if (!r) return nullptr;
  r->domain = domain;
  r->res.start = 0;
  r->res.end = 0xff;
  r->res.flags = IORESOURCE_BUS | IORESOURCE_PCI_FIXED;
  list_add_tail(&r->node, &domain_busn_list);
  return &r->res;
}

// Records the range in the bus and claims it from the domain (root bus) or from the parent bus.
// Returns 1 when claimed and 0 otherwise. After a failure the bus still holds the numbers but has
// no resource parent, which pci_bus_update_busn_res_end uses as the sign to try again.
int pci_bus_insert_busn_res(struct pci_bus *b, int bus, int bus_max) {
  struct resource *res = &b->bus_numbers, *parent_res;
  res->start = (resource_size_t)bus;
  res->end = (resource_size_t)bus_max;
  res->flags = IORESOURCE_BUS;
  if (!res->name) res->name = b->name;
  if (pci_is_root_bus(b)) {
    parent_res = pci_domain_busn_res(pci_domain_nr(b));
    if (!parent_res) return 0;
    res->flags |= IORESOURCE_PCI_FIXED;
  } else {
    parent_res = &b->parent->bus_numbers;
  }
  struct resource *conflict = resource_claim_child(parent_res, res);
  if (conflict)
    dev_info(&b->dev, "busn_res: can not insert %pR under %s%pR (conflicts with %s %pR)\n", res,
             pci_is_root_bus(b) ? "domain " : "", parent_res, conflict->name, conflict);
  return conflict == nullptr;
}

// Moves the end of the range and keeps its start. A range from 00 with bus_max 3 gets size 3 - 0 +
// 1 = 4, that is 00-03. An end below the start is refused with -EINVAL.
int pci_bus_update_busn_res_end(struct pci_bus *b, int bus_max) {
  struct resource *res = &b->bus_numbers;
  if ((int)res->start > bus_max) return -EINVAL;
  // Copied so that the message can show the range as it was before the change.
  struct resource old_res = *res;
  resource_size_t size = (resource_size_t)bus_max - res->start + 1;
  int ret = adjust_resource(res, res->start, size);
  dev_info(&b->dev, "busn_res: %pR end %s updated to %02x\n", &old_res, ret ? "can not be" : "is", bus_max);
  // A range that could not be claimed earlier may fit now that its end has moved.
  if (!ret && !res->parent) pci_bus_insert_busn_res(b, (int)res->start, (int)res->end);
  return ret;
}

void pci_bus_release_busn_res(struct pci_bus *b) {
  struct resource *res = &b->bus_numbers;
  // Nothing to give back if the range was not set up or did not find a parent.
  if (!res->flags || !res->parent) return;
  int ret = release_resource(res);
  dev_info(&b->dev, "busn_res: %pR %s released\n", res, ret ? "can not be" : "is");
}

// ---- records -----------------------------------------------------------------------------------

static void pci_release_bus_dev(struct device *dev) {
  struct pci_bus *bus = to_pci_bus(dev);
  // Drops the reference that pci_register_host_bridge took for a root bus; the bridge may be freed
  // here if it was the last one.
  put_device(bus->bridge);
  bus->bridge = nullptr;
  pci_bus_remove_windows(bus);
  kfree(bus);
}

struct device_class pcibus_class = {"pci_bus"};

// Returns a zeroed bus with its lists ready, but not registered and not linked to the parent; of
// the parent it takes just host_sysdata. Null if memory runs out.
struct pci_bus *pci_alloc_bus(struct pci_bus *parent) {
  struct pci_bus *b = (struct pci_bus *)kzalloc(sizeof(*b), GFP_KERNEL);
  if (!b) return nullptr;
  INIT_LIST_HEAD(&b->sibling_node);
  INIT_LIST_HEAD(&b->child_buses);
  INIT_LIST_HEAD(&b->device_list);
  INIT_LIST_HEAD(&b->slot_list);
  INIT_LIST_HEAD(&b->extra_windows);
  b->max_speed = PCI_SPEED_UNKNOWN;
  b->current_speed = PCI_SPEED_UNKNOWN;
  b->bus_numbers.name = b->name;
  if (parent) b->host_sysdata = parent->host_sysdata;
  b->dev.release = pci_release_bus_dev;
  return b;
}

static void pci_release_host_bridge_dev(struct device *dev) {
  struct pci_host_bridge *bridge = to_pci_host_bridge(dev);
  // The hook runs first, while the windows and the private area are still there to be used.
  if (bridge->release_hook) bridge->release_hook(bridge);
  pci_free_resource_list(&bridge->windows);
  pci_free_resource_list(&bridge->inbound_windows);
  kfree(bridge);
}

// The caller's priv bytes follow the structure in the same zeroed allocation and are freed with
// it. Since the embedded device is initialised here, the bridge must be released with put_device
// and not with kfree.
struct pci_host_bridge *pci_alloc_host_bridge(size_t priv) {
  struct pci_host_bridge *bridge = (struct pci_host_bridge *)kzalloc(sizeof(*bridge) + priv, GFP_KERNEL);
  if (!bridge) return nullptr;
  INIT_LIST_HEAD(&bridge->windows);
  INIT_LIST_HEAD(&bridge->inbound_windows);
  // Each of these features starts out as the system's own; platform code has to clear the ones it
  // does not hand over.
  bridge->own_aer = bridge->own_pcie_hotplug = bridge->own_shpc_hotplug = 1;
  bridge->own_pme = bridge->own_ltr = bridge->own_dpc = 1;
  device_initialize(&bridge->dev);
  bridge->dev.release = pci_release_host_bridge_dev;
  return bridge;
}

static void devm_pci_host_bridge_drop(void *data) { put_device(&((struct pci_host_bridge *)data)->dev); }

struct pci_host_bridge *devm_pci_alloc_host_bridge(struct device *dev, size_t priv) {
  struct pci_host_bridge *bridge = pci_alloc_host_bridge(priv);
  if (!bridge) return nullptr;
  bridge->dev.parent = dev;
  // Ties the first reference to dev, so it is dropped when dev's managed resources are released.
  // If that cannot be arranged, the bridge is released at once and the caller gets null.
  if (devm_add_action(dev, devm_pci_host_bridge_drop, bridge)) {
    put_device(&bridge->dev);
    return nullptr;
  }
  return bridge;
}

void pci_free_host_bridge(struct pci_host_bridge *bridge) { put_device(&bridge->dev); }

void pci_set_host_bridge_release(struct pci_host_bridge *bridge, void (*release)(struct pci_host_bridge *),
                                 void *data) {
  bridge->release_hook = release;
  bridge->release_hook_data = data;
}

struct pci_host_bridge *pci_find_host_bridge(struct pci_bus *bus) {
  while (bus->parent) bus = bus->parent;
  // The loop has climbed to the root bus, which is where the bridge is recorded. Null if the root
  // has none.
  return bus->bridge ? to_pci_host_bridge(bus->bridge) : nullptr;
}

// ---- window lists ------------------------------------------------------------------------------

void pci_add_resource_offset(struct list_head *resources, struct resource *res, resource_size_t offset) {
  struct resource_list_entry *entry = resource_list_create_entry(res, 0);
  // The function returns nothing, so a window that cannot be allocated is logged and left off the
  // list.
  if (!entry) {
    printk(KERN_ERR "PCI: can't add host bridge window %pR\n", res);
    return;
  }
  // The offset is the CPU address minus the bus address: a window at 0x80000000 with offset
  // 0x80000000 starts at bus address 0.
  entry->offset = offset;
  list_add_tail(&entry->node, resources);
}

void pci_add_resource(struct list_head *resources, struct resource *res) { pci_add_resource_offset(resources, res, 0); }

void pci_free_resource_list(struct list_head *resources) { resource_list_free(resources); }

int devm_request_pci_bus_resources(struct device *dev, struct list_head *resources) {
  struct resource_list_entry *win;
  list_for_each_entry(win, resources, node) {
    struct resource *parent, *res = win->res;
    switch (resource_type(res)) {
    case IORESOURCE_IO: parent = &ioport_resource; break;
    case IORESOURCE_MEM: parent = &iomem_resource; break;
    // Bus-number windows and other types have no global tree to be claimed from.
    default: continue;
    }
    int err = devm_request_resource(dev, parent, res);
    // Claims made before the failure are not undone here; they belong to dev and go with its
    // managed resources.
    if (err) return err;
  }
  return 0;
}

// ---- root buses --------------------------------------------------------------------------------

int pci_register_host_bridge(struct pci_host_bridge *bridge) {
  struct device *parent = bridge->dev.parent;
  LIST_HEAD(resources);
  int err;
  struct pci_bus *b = pci_alloc_bus(nullptr);
  if (!b) return -ENOMEM;
  bridge->bus = b;
  // Held on a local list until the bus is registered; each exit path below moves them back.
  list_splice_init(&bridge->windows, &resources);
  b->host_sysdata = bridge->host_sysdata;
  b->ops = bridge->ops;
  b->number = (u8)bridge->first_bus;
  b->bus_numbers.start = (resource_size_t)bridge->first_bus;
  // Two root buses in one domain may not share a number.
  struct pci_bus *existing = pci_find_bus(pci_domain_nr(b), bridge->first_bus);
  if (existing) {
    err = -EEXIST;
    goto free_bus;
  }
  dev_set_name(&bridge->dev, "pci%04x:%02x", pci_domain_nr(b), bridge->first_bus);
  err = pcibios_root_bridge_prepare(bridge);
  if (err) goto free_bus;
  err = device_add(&bridge->dev);
  if (err) goto free_bus;
  // This reference belongs to the bus and is dropped in pci_release_bus_dev.
  b->bridge = get_device(&bridge->dev);
  bridge->dev.power.async_suspend = true;
  // A root bus takes the platform's PCI-MSI domain; a bridge that needs one and finds none leaves its bus without MSI.
  b->msi = pci_msi_platform_domain;
  if (bridge->needs_msi_domain && !b->msi) b->restriction_flags |= PCI_BUS_FLAGS_NO_MSI;
  device_initialize(&b->dev);
  b->dev.release = pci_release_bus_dev;
  b->dev.class_ = &pcibus_class;
  b->dev.parent = b->bridge;
  dev_set_name(&b->dev, "%04x:%02x", pci_domain_nr(b), b->number);
  err = device_add(&b->dev);
  if (err) goto unregister;
  pcibios_add_bus(b);
  if (b->ops->add_bus) {
    err = b->ops->add_bus(b);
    // A failing add_bus hook is reported and does not stop the registration.
    if (WARN_ON(err < 0)) dev_err(&b->dev, "failed to add bus: %d\n", err);
  }
  if (parent)
    dev_info(parent, "PCI host bridge to bus %s\n", dev_name(&b->dev));
  else
    printk(KERN_INFO "PCI host bridge to bus %s\n", dev_name(&b->dev));

  {
    struct resource_list_entry *window, *n;
    // The safe form of the loop is needed because each entry moves to another list as it is
    // visited.
    list_for_each_entry_safe(window, n, &resources, node) {
      list_move_tail(&window->node, &bridge->windows);
      struct resource *res = window->res;
      resource_size_t offset = window->offset;
      // The claimed range starts at the bus's own number, even if the window begins lower.
      if (res->flags & IORESOURCE_BUS)
        pci_bus_insert_busn_res(b, b->number, (int)res->end);
      else
        pci_bus_add_window(b, res, 0);
      char addr[64] = "";
      if (offset) {
        if (resource_type(res) == IORESOURCE_IO)
          snprintf(addr, sizeof(addr), " (bus address [%#06llx-%#06llx])",
                   (unsigned long long)(res->start - offset), (unsigned long long)(res->end - offset));
        else
          snprintf(addr, sizeof(addr), " (bus address [%#010llx-%#010llx])",
                   (unsigned long long)(res->start - offset), (unsigned long long)(res->end - offset));
      }
      dev_info(&b->dev, "root bus resource %pR%s\n", res, addr);
    }
  }
  down_write(&pci_topology_lock);
  // Linked last, so a walk of the root buses finds this one with its windows in place.
  list_add_tail(&b->sibling_node, &pci_root_buses);
  up_write(&pci_topology_lock);
  return 0;

unregister:
  // The bus's last reference also drops its reference on the bridge.
  put_device(&b->dev);
  device_del(&bridge->dev);
  list_splice_init(&resources, &bridge->windows);
  bridge->bus = nullptr;
  return err;
free_bus:
  list_splice_init(&resources, &bridge->windows);
  // The bus device has not been initialised on these paths, so plain kfree is right and no release
  // function runs.
  kfree(b);
  bridge->bus = nullptr;
  return err;
}

struct pci_bus *pci_create_root_bus(struct device *parent, int bus, struct pci_config_ops *ops, void *sysdata,
                                    struct list_head *resources) {
  struct pci_host_bridge *bridge = pci_alloc_host_bridge(0);
  if (!bridge) return nullptr;
  bridge->dev.parent = parent;
  list_splice_init(resources, &bridge->windows);
  bridge->host_sysdata = sysdata;
  bridge->first_bus = bus;
  bridge->ops = ops;
  if (pci_register_host_bridge(bridge) < 0) {
    // The caller keeps its windows.
    list_splice_init(&bridge->windows, resources);
    // The windows were moved out first, because releasing the bridge would free those still on its
    // list.
    put_device(&bridge->dev);
    return nullptr;
  }
  return bridge->bus;
}

// Tells whether the caller named a bus range. If so, and first is given, the start of the first
// such window is stored there; otherwise first is untouched.
static bool pci_bus_window_list_has_busn(struct list_head *resources, int *first) {
  struct resource_list_entry *window;
  list_for_each_entry(window, resources, node) {
    if (window->res->flags & IORESOURCE_BUS) {
      if (first) *first = (int)window->res->start;
      return true;
    }
  }
  return false;
}

int pci_scan_root_bus_bridge(struct pci_host_bridge *bridge) {
  if (!bridge) return -EINVAL;
  // Must precede the registration, which takes the root bus's number from first_bus.
  bool found = pci_bus_window_list_has_busn(&bridge->windows, &bridge->first_bus);
  int ret = pci_register_host_bridge(bridge);
  if (ret < 0) return ret;
  struct pci_bus *b = bridge->bus;
  int bus = bridge->first_bus;
  if (!found) {
    dev_info(&b->dev, "No busn resource found for root bus, will use [bus %02x-ff]\n", bus);
    // Claims everything up to ff so that the scan has room to number buses. With a first bus of 00
    // and a highest bus found of 05, the update below trims the claim to 00-05.
    pci_bus_insert_busn_res(b, bus, 255);
  }
  unsigned int max = pci_scan_child_bus(b);
  if (!found) pci_bus_update_busn_res_end(b, (int)max);
  return 0;
}

int pci_host_probe(struct pci_host_bridge *bridge) {
  int ret = pci_scan_root_bus_bridge(bridge);
  if (ret < 0) {
    dev_err(bridge->dev.parent, "Scanning root bridge failed");
    return ret;
  }
  struct pci_bus *bus = bridge->bus;
  // With this flag the addresses already set are claimed as they are. Otherwise bridge windows are
  // sized before anything is assigned, since a window must hold all that lies behind it.
  if (pci_scan_flags & PCI_SCAN_PROBE_ONLY) {
    pci_bus_claim_resources(bus);
  } else {
    pci_bus_size_bridges(bus);
    pci_bus_assign_resources(bus);
    struct pci_bus *child;
    list_for_each_entry(child, &bus->child_buses, sibling_node) pcie_bus_configure_settings(child);
  }
  // Comes after the resources are settled, because adding a device can let a driver bind to it.
  pci_bus_add_devices(bus);
  return 0;
}

// Null means the bus was not created, and the windows are then still on the caller's list.
struct pci_bus *pci_scan_root_bus(struct device *parent, int bus, struct pci_config_ops *ops, void *sysdata,
                                  struct list_head *resources) {
  bool found = pci_bus_window_list_has_busn(resources, nullptr);
  struct pci_bus *b = pci_create_root_bus(parent, bus, ops, sysdata, resources);
  if (!b) return nullptr;
  if (!found) {
    dev_info(&b->dev, "No busn resource found for root bus, will use [bus %02x-ff]\n", bus);
    pci_bus_insert_busn_res(b, bus, 255);
  }
  unsigned int max = pci_scan_child_bus(b);
  if (!found) pci_bus_update_busn_res_end(b, (int)max);
  return b;
}

struct pci_bus *pci_scan_bus(int bus, struct pci_config_ops *ops, void *sysdata) {
  LIST_HEAD(resources);
  // Static because the window entry made from it can outlive this call.
  static struct resource busn_all = {0, 255, "PCI busn", IORESOURCE_BUS, 0, nullptr, nullptr, nullptr};
  pci_add_resource(&resources, &ioport_resource);
  pci_add_resource(&resources, &iomem_resource);
  pci_add_resource(&resources, &busn_all);
  struct pci_bus *b = pci_create_root_bus(nullptr, bus, ops, sysdata, &resources);
  if (b) {
    pci_scan_child_bus(b);
  } else {
    // On failure the entries came back to this list and would leak if not freed here.
    pci_free_resource_list(&resources);
  }
  return b;
}
