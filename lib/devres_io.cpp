// Managed I/O mappings: ioremap and port maps released with their device,
// resources requested and mapped in one call, and the per-device table of
// PCI BAR cookies with its region helpers.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/io.h"
#include "nolvo/iomap.h"
#include "nolvo/ioport.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"

// ---- ioremap -----------------------------------------------------------------------------------

static void devm_ioremap_release(struct device *dev, void *res) { iounmap(*(void **)res); }

// Finds the record by the address stored in it, since the caller of devm_iounmap knows only the
// mapping.
static int devm_ioremap_match(struct device *dev, void *res, void *match_data) { return *(void **)res == match_data; }

// Selects the ioremap variant, so that the bookkeeping in devm_ioremap_of is written once for all
// three.
enum class ioremap_kind { plain, uc, wc };

// Maps the range and ties the mapping to dev through a record holding just the address. Returns
// null both when the record can't be allocated and when the mapping fails.
static void *devm_ioremap_of(struct device *dev, resource_size_t offset, resource_size_t size, ioremap_kind kind) {
  // The record is allocated before mapping: once the mapping exists, nothing that follows can fail
  // and leave it without an owner.
  void **ptr = (void **)devres_alloc(devm_ioremap_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return nullptr;
  void *addr = nullptr;
  switch (kind) {
  case ioremap_kind::plain: addr = ioremap(offset, (unsigned long)size); break;
  case ioremap_kind::uc: addr = ioremap_uc(offset, (unsigned long)size); break;
  case ioremap_kind::wc: addr = ioremap_wc(offset, (unsigned long)size); break;
  }
  if (addr) {
    *ptr = addr;
    devres_add(dev, ptr);
  } else {
    // The record was never added to the device, so it is freed directly and its release function
    // has no null address to unmap.
    devres_free(ptr);
  }
  return addr;
}

void *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size) {
  return devm_ioremap_of(dev, offset, size, ioremap_kind::plain);
}
void *devm_ioremap_uc(struct device *dev, resource_size_t offset, resource_size_t size) {
  return devm_ioremap_of(dev, offset, size, ioremap_kind::uc);
}
void *devm_ioremap_wc(struct device *dev, resource_size_t offset, resource_size_t size) {
  return devm_ioremap_of(dev, offset, size, ioremap_kind::wc);
}

// Ends a managed mapping early. The record has to go as well, or the device's release would unmap
// the same address a second time; the warning fires if addr had no record on this device.
void devm_iounmap(struct device *dev, void *addr) {
  WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, addr));
  iounmap(addr);
}

// Checks, claims and maps a memory resource. Failures come back as ERR_PTR codes, never as null,
// so callers must test with IS_ERR, unlike those of devm_ioremap.
static void *__devm_ioremap_resource(struct device *dev, const struct resource *res, ioremap_kind kind) {
  BUG_ON(!dev);
  if (!res || resource_type(res) != IORESOURCE_MEM) {
    dev_err(dev, "invalid resource\n");
    return ERR_PTR(-EINVAL);
  }
  resource_size_t size = resource_size(res);
  // The combined name is allocated as managed memory of the same device, because the region keeps
  // being shown under it after this function returns.
  const char *name = res->name ? devm_kasprintf(dev, GFP_KERNEL, "%s %s", dev_name(dev), res->name) : dev_name(dev);
  if (!name) return ERR_PTR(-ENOMEM);
  // The region is claimed before it is mapped, so a range that another driver holds ends in -EBUSY
  // without being mapped.
  if (!devm_request_mem_region(dev, res->start, size, name)) {
    dev_err(dev, "can't request region for resource %pR\n", res);
    return ERR_PTR(-EBUSY);
  }
  void *dest_ptr = devm_ioremap_of(dev, res->start, size, kind);
  if (!dest_ptr) {
    dev_err(dev, "ioremap failed for resource %pR\n", res);
    // Given back at once instead of at device release, so that a later attempt can claim the range
    // again.
    devm_release_mem_region(dev, res->start, size);
    return ERR_PTR(-ENOMEM);
  }
  return dest_ptr;
}

void *devm_ioremap_resource(struct device *dev, const struct resource *res) {
  return __devm_ioremap_resource(dev, res, ioremap_kind::plain);
}

void *devm_ioremap_resource_wc(struct device *dev, const struct resource *res) {
  return __devm_ioremap_resource(dev, res, ioremap_kind::wc);
}

// No firmware device tree in this configuration.
void *devm_of_iomap(struct device *dev, void *node, int index, resource_size_t *size) { return ERR_PTR(-EINVAL); }

// ---- port maps ---------------------------------------------------------------------------------

static void devm_ioport_map_release(struct device *dev, void *res) { ioport_unmap(*(void **)res); }

static int devm_ioport_map_match(struct device *dev, void *res, void *match_data) {
  return *(void **)res == match_data;
}

// Same scheme as devm_ioremap_of, for port ranges: record first, then the mapping, and null on
// either failure.
void *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr) {
  void **ptr = (void **)devres_alloc(devm_ioport_map_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return nullptr;
  void *addr = ioport_map(port, nr);
  if (addr) {
    *ptr = addr;
    devres_add(dev, ptr);
  } else {
    devres_free(ptr);
  }
  return addr;
}

void devm_ioport_unmap(struct device *dev, void *addr) {
  ioport_unmap(addr);
  WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_ioport_map_match, addr));
}

// ---- the PCI cookie table ----------------------------------------------------------------------

namespace {
struct pcim_iomap_devres {
  // Indexed by BAR number; a null slot means that the BAR has no mapping made through this table.
  void *table[PCI_STD_RESOURCE_END + 1];
};
} // namespace

// Unmaps whatever is still in the table when the device's resources are released. Slots cleared by
// pcim_iounmap are skipped, so nothing is unmapped twice.
static void pcim_iomap_release(struct device *gendev, void *res) {
  struct pci_dev *dev = to_pci_dev(gendev);
  struct pcim_iomap_devres *this_ = (struct pcim_iomap_devres *)res;
  for (int i = 0; i <= PCI_STD_RESOURCE_END; i++)
    if (this_->table[i]) pci_iounmap(dev, this_->table[i]);
}

// Returns the device's table, creating it on first use. The release function serves as the key for
// finding it, so a device has one such table.
void **pcim_iomap_table(struct pci_dev *pdev) {
  struct pcim_iomap_devres *dr =
      (struct pcim_iomap_devres *)devres_find(&pdev->dev, pcim_iomap_release, nullptr, nullptr);
  if (dr) return dr->table;
  struct pcim_iomap_devres *new_dr =
      (struct pcim_iomap_devres *)devres_alloc(pcim_iomap_release, sizeof(*new_dr), GFP_KERNEL | __GFP_ZERO);
  if (!new_dr) return nullptr;
  // The returned record is used, not new_dr, since devres_get hands back an existing one if it
  // finds it.
  dr = (struct pcim_iomap_devres *)devres_get(&pdev->dev, new_dr, nullptr, nullptr);
  return dr->table;
}

void *pcim_iomap(struct pci_dev *pdev, int bar, unsigned long maxlen) {
  BUG_ON(bar > PCI_STD_RESOURCE_END);
  void **tbl = pcim_iomap_table(pdev);
  // An occupied slot is refused: overwriting it would lose the only record of the first mapping.
  if (!tbl || tbl[bar]) return nullptr;
  tbl[bar] = pci_iomap(pdev, bar, maxlen);
  return tbl[bar];
}

void pcim_iounmap(struct pci_dev *pdev, void *addr) {
  void **tbl = pcim_iomap_table(pdev);
  BUG_ON(!tbl);
  pci_iounmap(pdev, addr);
  for (int i = 0; i <= PCI_STD_RESOURCE_END; i++) {
    if (tbl[i] == addr) {
      tbl[i] = nullptr;
      return;
    }
  }
  WARN_ON(1);
}

// Requests and maps each BAR whose bit is set in mask, all or nothing. A mask of 0x5 means BARs 0
// and 2.
int pcim_iomap_regions(struct pci_dev *pdev, int mask, const char *name) {
  void **iomap = pcim_iomap_table(pdev);
  if (!iomap) return -ENOMEM;
  int i, rc;
  for (i = 0; i <= PCI_STD_RESOURCE_END; i++) {
    if (!(mask & (1 << i))) continue;
    rc = -EINVAL;
    // A selected BAR of zero length is an error, not something to skip.
    if (!pci_resource_len(pdev, i)) goto err_inval;
    rc = pci_request_region(pdev, i, name);
    if (rc) goto err_inval;
    rc = -ENOMEM;
    if (!pcim_iomap(pdev, i, 0)) goto err_region;
  }
  return 0;
// Only the failing BAR needs this step, as its region is held but not mapped. With mask 0x5 and
// BAR 2 failing to map, region 2 is released here, then the loop below passes over BAR 1 and
// undoes BAR 0.
err_region:
  pci_release_region(pdev, i);
err_inval:
  while (--i >= 0) {
    if (!(mask & (1 << i))) continue;
    pcim_iounmap(pdev, iomap[i]);
    pci_release_region(pdev, i);
  }
  return rc;
}

int pcim_iomap_regions_request_all(struct pci_dev *pdev, int mask, const char *name) {
  // The six standard BARs that mask leaves out: for 0x5 this is 0x3a, BARs 1, 3, 4 and 5. They are
  // claimed but not mapped.
  int request_mask = ((1 << 6) - 1) & ~mask;
  int rc = pci_request_selected_regions(pdev, request_mask, name);
  if (rc) return rc;
  rc = pcim_iomap_regions(pdev, mask, name);
  // pcim_iomap_regions has already undone its own part, so just the unmapped BARs remain to be
  // released.
  if (rc) pci_release_selected_regions(pdev, request_mask);
  return rc;
}

// The reverse of pcim_iomap_regions for the same mask. BARs that pcim_iomap_regions_request_all
// claimed without mapping are outside that mask and stay claimed.
void pcim_iounmap_regions(struct pci_dev *pdev, int mask) {
  void **iomap = pcim_iomap_table(pdev);
  if (!iomap) return;
  for (int i = 0; i <= PCI_STD_RESOURCE_END; i++) {
    if (!(mask & (1 << i))) continue;
    pcim_iounmap(pdev, iomap[i]);
    pci_release_region(pdev, i);
  }
}
