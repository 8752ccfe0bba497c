// I/O APICs below PCI root bridges added at run time: the "ACPI0009"
// (an I/O APIC that is a PCI function) and "ACPI000A" objects below a new
// root are registered with the interrupt code, their register windows
// claimed, and the list of what was registered per root kept until the
// root goes away.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_resource.h"
#include "nolvo/errno.h"
#include "nolvo/ioport.h"
#include "nolvo/mutex.h"
#include "nolvo/pci.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Registers the I/O APICs found below a PCI root added at run time and undoes this when the root
// leaves. A namespace walk feeds each device to one add routine, which reads its GSI base, claims
// its registers where needed and lists an entry recording what must be given back. Removal goes
// over that list twice: ioapic_pci_release drops the PCI side, then ioapic_hot_remove unregisters
// and frees the entries. One mutex guards both the list and the replaceable operations table.
bool acpi_ioapic_gsi_base_known(u32 gsi_base);

static LIST_HEAD(ioapic_list);  // new entries at the head
static DEFINE_MUTEX(ioapic_list_lock);

static int platform_register(acpi_handle handle, u64 phys_addr, u32 gsi_base) {
  return acpi_register_ioapic(handle, phys_addr, gsi_base);
}
static int platform_unregister(acpi_handle handle, u32 gsi_base) { return acpi_unregister_ioapic(handle, gsi_base); }
static bool platform_known(acpi_handle, u32 gsi_base) { return acpi_ioapic_gsi_base_known(gsi_base); }

static const struct acpi_ioapic_ops platform_ioapic_ops = {platform_register, platform_unregister, platform_known};
static const struct acpi_ioapic_ops *ioapic_ops = &platform_ioapic_ops;

// Returns the table in force so that the caller can put it back; null selects the platform's. The
// table is not copied and must stay valid while it is installed.
const struct acpi_ioapic_ops *acpi_ioapic_set_ops(const struct acpi_ioapic_ops *ops) {
  mutex_lock(&ioapic_list_lock);
  const struct acpi_ioapic_ops *old = ioapic_ops;
  ioapic_ops = ops ? ops : &platform_ioapic_ops;
  mutex_unlock(&ioapic_list_lock);
  return old;
}

// The caller holds ioapic_list_lock, and the entry found is good only as long as it does.
static struct acpi_ioapic_entry *ioapic_find(acpi_handle handle) {
  struct acpi_ioapic_entry *e;
  list_for_each_entry(e, &ioapic_list, list) if (e->handle == handle) return e;
  return nullptr;
}

bool acpi_ioapic_lookup(acpi_handle handle, struct acpi_ioapic_entry *copy) {
  mutex_lock(&ioapic_list_lock);
  struct acpi_ioapic_entry *e = ioapic_find(handle);
  // Copied under the lock, because ioapic_hot_remove may free the entry as soon as the lock is
  // dropped.
  if (e && copy) *copy = *e;
  mutex_unlock(&ioapic_list_lock);
  return e != nullptr;
}

// The first memory-type resource of _CRS, then the walk stops.
static acpi_status ioapic_crs_setup(struct acpi_resource *ares, void *data) {
  struct resource *res = (struct resource *)data;
  res->flags = 0;
  // Nonzero means the record is not memory, and the walk goes on to the next one.
  if (acpi_dev_filter_resource_type(ares, IORESOURCE_MEM)) return AE_OK;
  // A plain memory descriptor fills res directly. An address-space one comes as a window, of which
  // only start, end and flags are taken over.
  if (!acpi_dev_resource_memory(ares, res)) {
    struct resource_win win;
    memset(&win, 0, sizeof(win));
    if (acpi_dev_resource_address_space(ares, &win) || acpi_dev_resource_ext_address_space(ares, &win)) {
      res->start = win.res.start;
      res->end = win.res.end;
      res->flags = win.res.flags;
    }
  }
  // A prefetchable or disabled window is dropped, yet the walk still stops here: later memory
  // records are not tried.
  if (res->flags & (IORESOURCE_PREFETCH | IORESOURCE_DISABLED)) res->flags = 0;
  return AE_CTRL_TERMINATE;
}

static const char *ioapic_kind(acpi_handle handle) {
  struct acpi_device_info *info = nullptr;
  if (acpi_get_object_info(handle, &info)) return nullptr;
  const char *kind = nullptr;
  if (info->valid & ACPI_VALID_HID) {
    if (!strcmp(info->hardware_id.string, "ACPI0009")) kind = "IOxAPIC";
    else if (!strcmp(info->hardware_id.string, "ACPI000A")) kind = "IOAPIC";
  }
  kfree(info);
  return kind;
}

// The parent is set once a resource is linked into the tree, so this tells whether there is
// anything to release.
static bool res_inserted(const struct resource *res) { return res->flags && res->parent; }

// Returns AE_OK in every case so that the walk reaches the remaining devices; a failure is
// reported through *rv instead.
static acpi_status ioapic_add_one(acpi_handle handle, u32, void *context, void **rv) {
  acpi_handle root_handle = (acpi_handle)context;
  if (!acpi_has_method(handle, "_GSB")) return AE_OK;
  const char *kind = ioapic_kind(handle);
  if (!kind) return AE_OK;

  mutex_lock(&ioapic_list_lock);
  // A device already listed is skipped, so a second walk below the same root does not register it
  // twice.
  if (ioapic_find(handle)) {
    mutex_unlock(&ioapic_list_lock);
    return AE_OK;
  }
  u64 gsb;
  if (acpi_evaluate_integer(handle, "_GSB", nullptr, &gsb)) {
    acpi_handle_printk(KERN_WARNING, handle, "failed to evaluate _GSB method\n");
    mutex_unlock(&ioapic_list_lock);
    *rv = (void *)1;
    return AE_OK;
  }
  struct acpi_ioapic_entry *entry = (struct acpi_ioapic_entry *)kzalloc(sizeof(*entry), GFP_KERNEL);
  if (!entry) {
    pr_err("ACPI: IOAPIC: cannot allocate memory for new IOAPIC\n");
    mutex_unlock(&ioapic_list_lock);
    *rv = (void *)1;
    return AE_OK;
  }
  entry->root_handle = root_handle;
  entry->handle = handle;
  entry->gsi_base = (u32)gsb;

  // The interrupt code already has this GSI base. The entry is listed so that removal unregisters
  // it, but it has no PCI device and no claimed window, and the release steps pass over those.
  if (ioapic_ops->gsi_base_known(handle, entry->gsi_base)) {
    list_add(&entry->list, &ioapic_list);
    mutex_unlock(&ioapic_list_lock);
    acpi_handle_printk(KERN_INFO, handle, "%s at %pR, GSI %u\n", kind, &entry->res, entry->gsi_base);
    return AE_OK;
  }

  struct resource *res = &entry->res;
  struct pci_dev *pdev = acpi_get_pci_dev(handle);
  bool enabled = false, bar_requested = false;
  u64 addr;
  // The PCI path is taken only if BAR 0 has a length. Otherwise the device reference is given back
  // and _CRS alone describes the registers.
  if (pdev && pci_resource_len(pdev, 0)) {
    if (pci_enable_device(pdev)) goto cleanup;
    enabled = true;
    pci_set_master(pdev);
    if (pci_request_region(pdev, 0, kind)) goto cleanup;
    bar_requested = true;
  } else {
    pci_dev_put(pdev);
    pdev = nullptr;
  }
  acpi_walk_resources(handle, "_CRS", ioapic_crs_setup, res);
  res->flags |= IORESOURCE_BUSY;
  res->name = kind;
  if (insert_resource(&iomem_resource, res)) {
    acpi_handle_printk(KERN_WARNING, handle, "failed to insert resource\n");
    goto cleanup;
  }
  // BAR 0 is preferred to the _CRS window as the register address when the PCI function has one.
  addr = pdev && pci_resource_flags(pdev, 0) ? (u64)pci_resource_start(pdev, 0) : (u64)res->start;
  if (ioapic_ops->register_ioapic(handle, addr, entry->gsi_base)) {
    acpi_handle_printk(KERN_WARNING, handle, "failed to register IOAPIC\n");
    goto cleanup;
  }
  entry->pdev = pdev;
  list_add(&entry->list, &ioapic_list);
  mutex_unlock(&ioapic_list_lock);
  if (pdev) dev_info(&pdev->dev, "%s at %pR, GSI %u\n", kind, pci_resource_flags(pdev, 0) ? &pdev->resource[0] : res,
                     entry->gsi_base);
  else acpi_handle_printk(KERN_INFO, handle, "%s at %pR, GSI %u\n", kind, res, entry->gsi_base);
  return AE_OK;

cleanup:
  // Undoes only the steps that were taken, giving up the BAR before the device is disabled and its
  // reference dropped.
  if (bar_requested) pci_release_region(pdev, 0);
  if (res_inserted(res)) release_resource(res);
  if (enabled) pci_disable_device(pdev);
  pci_dev_put(pdev);
  kfree(entry);
  mutex_unlock(&ioapic_list_lock);
  *rv = (void *)1;
  return AE_OK;
}

int ioapic_hot_add(acpi_handle root_handle) {
  void *failed = nullptr;
  acpi_status s = acpi_walk_namespace(ACPI_TYPE_DEVICE, root_handle, 0xffffffffu, ioapic_add_one, nullptr,
                                      root_handle, &failed);
  // One failed device fails the call, but those that were registered stay listed until
  // ioapic_hot_remove.
  return s || failed ? -ENODEV : 0;
}

// Must run before ioapic_hot_remove, which frees the entries without giving back their PCI device.
// The entries stay listed with pdev cleared, so a second call finds nothing to do.
void ioapic_pci_release(struct acpi_pci_root *root) {
  acpi_handle handle = root->device->handle;
  mutex_lock(&ioapic_list_lock);
  struct acpi_ioapic_entry *e;
  list_for_each_entry(e, &ioapic_list, list) {
    if (e->root_handle != handle || !e->pdev) continue;
    pci_release_region(e->pdev, 0);
    pci_disable_device(e->pdev);
    pci_dev_put(e->pdev);
    e->pdev = nullptr;
  }
  mutex_unlock(&ioapic_list_lock);
}

int ioapic_hot_remove(struct acpi_pci_root *root) {
  acpi_handle handle = root->device->handle;
  int ret = 0;
  mutex_lock(&ioapic_list_lock);
  struct acpi_ioapic_entry *e, *tmp;
  list_for_each_entry_safe(e, tmp, &ioapic_list, list) {
    if (e->root_handle != handle) continue;
    // A refused unregister is only remembered for the return value: the window is still released
    // and the entry freed.
    if (ioapic_ops->unregister_ioapic(e->handle, e->gsi_base)) ret = -EBUSY;
    if (res_inserted(&e->res)) release_resource(&e->res);
    list_del(&e->list);
    kfree(e);
  }
  mutex_unlock(&ioapic_list_lock);
  return ret;
}
