// BAR regions: claiming and releasing a function's BARs in the I/O-port
// and memory trees, finding the window or BAR that holds a range, and
// mapping memory BARs and configuration windows.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/io.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "pci_internal.h"

// Claims a function's BARs in the I/O-port or memory resource tree, chosen by the BAR's flags, and
// gives them back by the same test. Requests for several BARs take a bit mask, funnel into one
// single-BAR routine and undo their own claims at the first conflict. If the device has a managed
// state, successful claims and releases are noted there too. The remaining code finds the BAR or
// bus window that contains a range, and maps memory BARs and configuration windows, with the devm
// variants tying the mapping to a device's lifetime.
static int __pci_request_region(struct pci_dev *pdev, int bar, const char *res_name, int exclusive) {
  if (pci_resource_len(pdev, bar) == 0) return 0;
  struct resource *r;
  if (pci_resource_flags(pdev, bar) & IORESOURCE_IO) {
    r = __request_region(&ioport_resource, pci_resource_start(pdev, bar), pci_resource_len(pdev, bar), res_name, 0);
  } else if (pci_resource_flags(pdev, bar) & IORESOURCE_MEM) {
    r = __request_region(&iomem_resource, pci_resource_start(pdev, bar), pci_resource_len(pdev, bar), res_name,
                         exclusive);
  } else {
    return 0;
  }
  if (!r) {
    pci_warn(pdev, "BAR %d: can't reserve %pR\n", bar, &pdev->resource[bar]);
    return -EBUSY;
  }
  struct pci_managed_state *dr = pcim_state_find(pdev);
  if (dr) pcim_state_note_bar(dr, bar, true);
  return 0;
}

int pci_request_region(struct pci_dev *pdev, int bar, const char *res_name) {
  return __pci_request_region(pdev, bar, res_name, 0);
}

void pci_release_region(struct pci_dev *pdev, int bar) {
  // The request reports success for an empty BAR without claiming anything, so there is nothing to
  // give back here.
  if (pci_resource_len(pdev, bar) == 0) return;
  if (pci_resource_flags(pdev, bar) & IORESOURCE_IO)
    __release_region(&ioport_resource, pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
  else if (pci_resource_flags(pdev, bar) & IORESOURCE_MEM)
    __release_region(&iomem_resource, pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
  struct pci_managed_state *dr = pcim_state_find(pdev);
  if (dr) pcim_state_note_bar(dr, bar, false);
}

// All or nothing: either the BARs named by the mask are claimed, or the ones taken so far are
// released and -EBUSY is returned. Empty BARs in the mask count as success.
static int __pci_request_selected_regions(struct pci_dev *pdev, int bars, const char *res_name, int excl) {
  int i;
  for (i = 0; i <= PCI_STD_RESOURCE_END; i++)
    if (bars & (1 << i))
      if (__pci_request_region(pdev, i, res_name, excl)) goto err_out;
  return 0;
err_out:
  // i still names the BAR that failed, so the pre-decrement skips it. With bars = 0b1011 and a
  // conflict on BAR 3, this releases BAR 1 and then BAR 0.
  while (--i >= 0)
    if (bars & (1 << i)) pci_release_region(pdev, i);
  return -EBUSY;
}

int pci_request_selected_regions(struct pci_dev *pdev, int bars, const char *res_name) {
  return __pci_request_selected_regions(pdev, bars, res_name, 0);
}

int pci_request_selected_regions_exclusive(struct pci_dev *pdev, int bars, const char *res_name) {
  return __pci_request_selected_regions(pdev, bars, res_name, IORESOURCE_EXCLUSIVE);
}

void pci_release_selected_regions(struct pci_dev *pdev, int bars) {
  for (int i = 0; i <= PCI_STD_RESOURCE_END; i++)
    if (bars & (1 << i)) pci_release_region(pdev, i);
}

// (1 << 6) - 1 is 0x3f, bits 0 to 5, which selects the six standard BARs.
int pci_request_regions(struct pci_dev *pdev, const char *res_name) {
  return pci_request_selected_regions(pdev, (1 << 6) - 1, res_name);
}

int pci_request_regions_exclusive(struct pci_dev *pdev, const char *res_name) {
  return pci_request_selected_regions_exclusive(pdev, (1 << 6) - 1, res_name);
}

void pci_release_regions(struct pci_dev *pdev) { pci_release_selected_regions(pdev, (1 << 6) - 1); }

// Builds a mask for the selected-regions calls: if only resources 0 and 2 match the flags, the
// result is 0b101. It also looks at resources past the standard BARs, whose bits those calls
// ignore. Sharing one bit with flags is enough to match.
int pci_select_bars(struct pci_dev *dev, unsigned long flags) {
  int bars = 0;
  for (int i = 0; i < PCI_NUM_RESOURCES; i++)
    if (pci_resource_flags(dev, i) & flags) bars |= 1 << i;
  return bars;
}

// Both of one kind, neither unset, and the outer holds the inner.
static bool resource_holds(const struct resource *outer, const struct resource *inner) {
  if (resource_type(outer) != resource_type(inner)) return false;
  // An unset resource has no assigned address, so comparing its range would mean nothing.
  if ((outer->flags | inner->flags) & IORESOURCE_UNSET) return false;
  // Both ends are inclusive, so equal ranges count as held: 0x1000-0x1fff holds 0x1800-0x1fff but
  // not 0x1800-0x2000.
  return outer->start <= inner->start && outer->end >= inner->end;
}

struct resource *pci_find_resource(struct pci_dev *dev, struct resource *res) {
  for (int i = 0; i <= PCI_STD_RESOURCE_END; i++) {
    struct resource *r = &dev->resource[i];
    // A BAR starting at zero is treated as unassigned and passed over.
    if (r->start && resource_holds(r, res)) return r;
  }
  return nullptr;
}

struct resource *pci_find_parent_resource(const struct pci_dev *dev, struct resource *res) {
  const struct pci_bus *bus = dev->bus;
  for (int i = 0;; i++) {
    struct resource *r = pci_bus_resource_n(bus, i);
    if (!r) {
      // Bridge window slots may be empty in the middle, so a null there is skipped. From
      // PCI_BRIDGE_RESOURCE_NUM on, the first null ends the list and is the loop's way out when no
      // window matches.
      if (i < PCI_BRIDGE_RESOURCE_NUM) continue;
      break;
    }
    // The first window that holds the range decides. If it is rejected for prefetching, later
    // windows are not tried.
    if (resource_holds(r, res)) {
      // A window that prefetches cannot hold a range that must not.
      if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH)) return nullptr;
      return r;
    }
  }
  return nullptr;
}

void *pci_ioremap_bar(struct pci_dev *pdev, int bar) {
  struct resource *res = &pdev->resource[bar];
  // Port BARs and BARs without an assigned address have no memory range to map.
  if (!(res->flags & IORESOURCE_MEM) || (res->flags & IORESOURCE_UNSET)) {
    pci_warn(pdev, "can't ioremap BAR %d: %pR\n", bar, res);
    return nullptr;
  }
  return ioremap(res->start, (unsigned long)resource_size(res));
}

void *pci_ioremap_wc_bar(struct pci_dev *pdev, int bar) {
  if (WARN_ON(!(pci_resource_flags(pdev, bar) & IORESOURCE_MEM))) return nullptr;
  return ioremap_wc(pci_resource_start(pdev, bar), (unsigned long)pci_resource_len(pdev, bar));
}

static void devm_iounmap_action(void *addr) { iounmap(addr); }

// The returned mapping is unmapped by the device's managed cleanup, so callers must not unmap it
// themselves. Failure is reported as null.
void *devm_pci_remap_cfgspace(struct device *dev, resource_size_t offset, resource_size_t size) {
  void *addr = ioremap_uc(offset, (unsigned long)size);
  if (!addr) return nullptr;
  // If the cleanup action can't be registered nobody would ever undo the mapping, so it is undone
  // here.
  if (devm_add_action(dev, devm_iounmap_action, addr)) {
    iounmap(addr);
    return nullptr;
  }
  return addr;
}

// Failures come back as ERR_PTR codes, not null, so callers need IS_ERR, unlike with
// devm_pci_remap_cfgspace.
void *devm_pci_remap_cfg_resource(struct device *dev, struct resource *res) {
  BUG_ON(!dev);
  if (!res || resource_type(res) != IORESOURCE_MEM) {
    dev_err(dev, "invalid resource\n");
    return ERR_PTR(-EINVAL);
  }
  const char *name = res->name ? res->name : dev_name(dev);
  resource_size_t size = resource_size(res);
  // The range is claimed before it is mapped, so a range owned by someone else is never mapped
  // here.
  if (!devm_request_mem_region(dev, res->start, size, name)) {
    dev_err(dev, "can't request region for resource %pR\n", res);
    return ERR_PTR(-EBUSY);
  }
  void *dest_ptr = devm_pci_remap_cfgspace(dev, res->start, size);
  if (!dest_ptr) {
    dev_err(dev, "ioremap failed for resource %pR\n", res);
    // Drops the claim at once instead of leaving it held until the device's managed cleanup.
    devm_release_mem_region(dev, res->start, size);
    return ERR_PTR(-ENOMEM);
  }
  return dest_ptr;
}

// Memory-mapped I/O space does not exist on this architecture.
int pci_remap_iospace(const struct resource *res, phys_addr_t phys_addr) {
  // Shared by all callers, so repeated attempts fail quietly after the first warning.
  static bool warned;
  if (!warned) {
    warned = true;
    WARN(1, "This architecture does not support memory mapped I/O\n");
  }
  return -ENODEV;
}

int devm_pci_remap_iospace(struct device *dev, const struct resource *res, phys_addr_t phys_addr) {
  return pci_remap_iospace(res, phys_addr);
}

void pci_unmap_iospace(struct resource *res) {}

// No port has a memory address here, so the answer is all ones whatever the argument.
unsigned long pci_pio_to_address(unsigned long pio) { return ~0ul; }
