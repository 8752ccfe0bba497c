// The xHCI PCI driver "xhci_hcd": probing a controller as the pair of
// instances (USB 2 primary, USB 3 shared), removing it, the PCI set-up of
// each instance and the quirk rules by PCI identity.
#include "xhci.h"

#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/interrupt.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/usb.h"
#include "nolvo/usb_hcd.h"
#include "nolvo/usb_pci_quirks.h"

namespace {

constexpr u16 PCI_VENDOR_RENESAS = 0x1912, PCI_VENDOR_AMD = 0x1022;
constexpr int XHCI_SBRN_OFFSET = 0x60;
// These masks test bits that xhci_pci_quirk_bits sets by number, so the positions in both places
// have to agree.
constexpr u64 XHCI_DSM_QUIRK = 1ull << 20;
constexpr u64 XHCI_BROKEN_STREAMS = 1ull << 19;
// Extracts bits 12 to 15, so 0x5000 gives 5; the attach path takes 0 to mean that streams are not
// offered.
constexpr u32 HCC_MAX_PSA(u32 p) { return (p >> 12) & 0xf; }

// The Renesas controllers' identifier data: quirk bit 36 (their firmware
// is "renesas_usb_fw.mem").
constexpr unsigned long RENESAS_DATA = 1;

// The first matching entry wins, so the Renesas rows must precede the class row, which would also
// match those controllers but carries no driver data. The all-zero row ends the table.
const struct pci_id_entry xhci_pci_ids[] = {
    {PCI_VENDOR_RENESAS, 0x0014, PCI_ANY_ID, PCI_ANY_ID, 0, 0, RENESAS_DATA},
    {PCI_VENDOR_RENESAS, 0x0015, PCI_ANY_ID, PCI_ANY_ID, 0, 0, RENESAS_DATA},
    {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x0c0330, 0xffffffu, 0},
    {0, 0, 0, 0, 0, 0, 0},
};

struct usb_host_driver_ops xhci_pci_driver_table;

// The controller's ACPI device-specific method of quirk bit 20.
const u8 xhci_dsm_guid[16] = {0xb7, 0x0c, 0x34, 0xac, 0x01, 0xe9, 0xbf, 0x45,
                              0xb7, 0xe6, 0x2b, 0x34, 0xec, 0x93, 0x1e, 0x23};

}  // namespace

// Passed to xhci_gen_setup as a callback, and relies on hci_version being filled in by the time it
// runs. Bits already present in quirks are kept.
void xhci_pci_quirk_rules(struct device *dev, struct xhci_controller *xhci) {
  struct pci_dev *pdev = to_pci_dev(dev);
  struct xhci_pci_identity id = {};
  id.vendor = pdev->vendor;
  id.device = pdev->device;
  id.revision = pdev->revision;
  id.hci_version = xhci->hci_version;
  const struct pci_id_entry *match = pci_match_id(xhci_pci_ids, pdev);
  if (match && match->driver_value == RENESAS_DATA) id.driver_quirks = 1ull << 36;
  id.amd_pll_fix = pdev->vendor == PCI_VENDOR_AMD && usb_amd_quirk_pll_check();
  unsigned int limit = 0;
  xhci->quirks |= xhci_pci_quirk_bits(&id, &limit);
  // Zero means that no rule set a limit, so the value already in the controller stays.
  if (limit) xhci->limit_active_eps = limit;
}

// Runs for both instances, which share one xhci_controller. The quirks are settled inside
// xhci_gen_setup, so the test of the DSM bit has to come after it, and the remaining PCI work is
// done once, for the primary.
int xhci_pci_reset(struct usb_hcd *hcd) {
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  struct pci_dev *pdev = to_pci_dev(hcd->self.controller);
  if (!xhci->sbrn) pci_read_config_byte(pdev, XHCI_SBRN_OFFSET, (u8 *)&xhci->sbrn);
  xhci->irq_moderation_ns = 40000;
  int ret = xhci_gen_setup(hcd, xhci_pci_quirk_rules);
  if (ret) return ret;
  if (!usb_hcd_is_primary_hcd(hcd)) return 0;
  if (xhci->quirks & XHCI_DSM_QUIRK) {
    struct acpi_device *adev = acpi_companion(&pdev->dev);
    // The method is evaluated for its effect alone; its result is freed unread.
    if (adev) kfree(acpi_evaluate_dsm(adev->handle, xhci_dsm_guid, 3, 1, nullptr));
  }
  // trace: "Got SBRN %u"
  pci_set_mwi(pdev);
  return 0;
}

// The primary comes first because the shared instance is created from it. A failure unwinds in
// reverse through the labels, ending with the primary's removal.
int xhci_pci_attach(struct pci_dev *dev, const struct pci_id_entry *id) {
  int ret = usb_hcd_pci_probe(dev, id, &xhci_pci_driver_table);
  if (ret) return ret;
  struct usb_hcd *hcd = (struct usb_hcd *)dev_get_drvdata(&dev->dev);
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  struct usb_hcd *shared = usb_create_shared_hcd(&xhci_pci_driver_table, &dev->dev, pci_name(dev), hcd);
  if (!shared) {
    ret = -ENOMEM;
    goto remove_primary;
  }
  ret = xhci_ext_cap_init(xhci);
  if (ret) goto put_shared;
  ret = usb_add_hcd(shared, dev->irq, IRQ_REQ_SHARED);
  if (ret) goto put_shared;
  if (!(xhci->quirks & XHCI_BROKEN_STREAMS) && HCC_MAX_PSA(xhci->hcc_params1)) shared->can_do_streams = 1;
  return 0;
put_shared:
  // Both references are cleared before the put, so the removal of the primary cannot reach a
  // released instance.
  xhci->usb3_hcd = nullptr;
  xhci->usb3_rhub.hcd = nullptr;
  usb_put_hcd(shared);
remove_primary:
  usb_hcd_pci_remove(dev);
  return ret;
}

// Takes the shared instance down before the primary it depends on. The removing state is set
// first, so code that runs during the teardown can see it.
void xhci_pci_detach(struct pci_dev *dev) {
  struct usb_hcd *hcd = (struct usb_hcd *)dev_get_drvdata(&dev->dev);
  if (!hcd) return;
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  xhci->run_state |= XHCI_STATE_REMOVING;
  if (struct usb_hcd *shared = xhci->usb3_hcd) {
    usb_remove_hcd(shared);
    usb_put_hcd(shared);
    xhci->usb3_hcd = nullptr;
    xhci->usb3_rhub.hcd = nullptr;
  }
  if (xhci->quirks & XHCI_SPURIOUS_WAKEUP) pci_set_power_state(dev, 3);
  usb_hcd_pci_remove(dev);
}

namespace {

struct pci_driver_record xhci_pci_driver = {
    .name = "xhci_hcd",
    .id_table = xhci_pci_ids,
    .probe = xhci_pci_attach,
    .remove = xhci_pci_detach,
    .shutdown = usb_hcd_pci_shutdown,
};

// The operations table must be complete before registration, since registering can probe a
// controller at once.
int __init xhci_pci_init(void) {
  if (usb_disabled()) return -ENODEV;
  xhci_debugfs_create_root();
  struct xhci_driver_overrides over = {};
  over.reset = xhci_pci_reset;
  xhci_init_driver(&xhci_pci_driver_table, &over);
  return pci_register_driver(&xhci_pci_driver);
}

}  // namespace

device_initcall(xhci_pci_init);
