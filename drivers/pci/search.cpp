// Reference-counted searches for functions and buses: by ids and class,
// by bus and slot, by domain, and the root buses in order.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/pci.h"
#include "nolvo/sched.h"
#include "pci_internal.h"

// Finds PCI functions and buses. Searches by id, class or full address all go through one bus
// search that resumes after a given device and drops the reference on it, so a caller loops by
// passing each result back in. The search by slot on one bus walks its device list under the
// topology lock instead. Functions come back with a reference held for the caller to drop, while
// bus lookups walk the root list and its children and take none.
struct pci_dev *pci_dev_get(struct pci_dev *dev) {
  if (dev) get_device(&dev->dev);
  return dev;
}

void pci_dev_put(struct pci_dev *dev) {
  if (dev) put_device(&dev->dev);
}

static int match_pci_dev_by_id(struct device *dev, const void *data) {
  const struct pci_id_entry *id = (const struct pci_id_entry *)data;
  struct pci_dev *pdev = to_pci_dev(dev);
  // pci_match_id walks a table, so the entry is copied in front of an all-zero one that ends the
  // walk.
  const struct pci_id_entry table[2] = {*id, {}};
  return pci_match_id(table, pdev) != nullptr;
}

// The next device after `from` (whose reference is dropped) that matches.
static struct pci_dev *pci_get_dev_by_id(const struct pci_id_entry *id, struct pci_dev *from) {
  WARN_ON(in_interrupt());
  struct device *dev_start = from ? &from->dev : nullptr;
  struct device *dev = bus_find_device(&pci_bus_type, dev_start, id, match_pci_dev_by_id);
  // Dropped only after the search, which starts from this device; the result carries its own
  // reference.
  pci_dev_put(from);
  return dev ? to_pci_dev(dev) : nullptr;
}

struct pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
                               unsigned int ss_device, struct pci_dev *from) {
  struct pci_id_entry id = {vendor, device, ss_vendor, ss_device, 0, 0, 0};
  return pci_get_dev_by_id(&id, from);
}

struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from) {
  return pci_get_subsys(vendor, device, PCI_ANY_ID, PCI_ANY_ID, from);
}

struct pci_dev *pci_get_class(unsigned int cls, struct pci_dev *from) {
  // The mask covers all 24 class bits, so the programming interface must match too.
  struct pci_id_entry id = {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, cls, 0xffffffu, 0};
  return pci_get_dev_by_id(&id, from);
}

struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn) {
  WARN_ON(in_interrupt());
  struct pci_dev *found = nullptr, *dev;
  down_read(&pci_topology_lock);
  list_for_each_entry(dev, &bus->device_list, bus_node) {
    if (dev->devfn == devfn) {
      // The reference is taken before the unlock, after which the device could leave the list.
      found = pci_dev_get(dev);
      break;
    }
  }
  up_read(&pci_topology_lock);
  return found;
}

struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn) {
  struct pci_dev *dev = nullptr;
  while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
    // A match returns with the reference still held; otherwise the next round's search drops it.
    if (pci_domain_nr(dev->bus) == domain && dev->bus->number == bus && dev->devfn == devfn) return dev;
  }
  return nullptr;
}

int pci_dev_present(const struct pci_id_entry *ids) {
  WARN_ON(in_interrupt());
  // An entry with these three fields zero ends the table.
  for (; ids->vendor || ids->subsys_vendor || ids->class_select; ids++) {
    struct pci_dev *found = pci_get_dev_by_id(ids, nullptr);
    if (found) {
      pci_dev_put(found);
      return 1;
    }
  }
  return 0;
}

struct pci_bus *pci_find_next_bus(const struct pci_bus *from) {
  WARN_ON(in_interrupt());
  struct pci_bus *b = nullptr;
  down_read(&pci_topology_lock);
  // A null `from` begins at the first root bus; arriving back at the list head means the end.
  struct list_head *n = from ? from->sibling_node.next : pci_root_buses.next;
  if (n != &pci_root_buses) b = list_entry(n, struct pci_bus, sibling_node);
  up_read(&pci_topology_lock);
  return b;
}

static struct pci_bus *pci_do_find_bus(struct pci_bus *bus, int busnr) {
  if (bus->number == busnr) return bus;
  struct pci_bus *tmp;
  list_for_each_entry(tmp, &bus->child_buses, sibling_node) {
    struct pci_bus *child = pci_do_find_bus(tmp, busnr);
    if (child) return child;
  }
  return nullptr;
}

struct pci_bus *pci_find_bus(int domain, int busnr) {
  struct pci_bus *bus = nullptr;
  while ((bus = pci_find_next_bus(bus)) != nullptr) {
    // Bus numbers repeat between domains, so roots of other domains are skipped before descending.
    if (pci_domain_nr(bus) != domain) continue;
    struct pci_bus *tmp = pci_do_find_bus(bus, busnr);
    if (tmp) return tmp;
  }
  return nullptr;
}

static int pci_sort_bf_cmp(const struct device *d_a, const struct device *d_b) {
  const struct pci_dev *a = container_of(d_a, const struct pci_dev, dev);
  const struct pci_dev *b = container_of(d_b, const struct pci_dev, dev);
  // The domain weighs most, then the bus number, then devfn: 0000:02:00.0 sorts before
  // 0001:00:00.0.
  if (pci_domain_nr(a->bus) != pci_domain_nr(b->bus)) return pci_domain_nr(a->bus) < pci_domain_nr(b->bus) ? -1 : 1;
  if (a->bus->number != b->bus->number) return a->bus->number < b->bus->number ? -1 : 1;
  if (a->devfn != b->devfn) return a->devfn < b->devfn ? -1 : 1;
  return 0;
}

void pci_sort_breadthfirst(void) { bus_sort_breadthfirst(&pci_bus_type, pci_sort_bf_cmp); }
