// The OHCI PCI glue "ohci-pci": the device table and the chipset quirks
// applied before the generic set-up.
#include "ohci.h"

#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/usb.h"
#include "nolvo/usb_pci_quirks.h"

namespace ohci {

// Matches an OHCI PCI function against a table of chipset rules and runs the matching one before
// the generic set-up. Registration first fills the driver operations, then hands the PCI record to
// the core, whose probe passes those operations on. When the controller is reset, the quirk is
// looked up by PCI ids; it may set flag bits in the controller's record, which the list and URB
// code reads later. A quirk that returns an error keeps the generic set-up from running.
static const char hcd_name[] = "ohci-pci";

static int quirk_amd756(struct usb_hcd *hcd) {
  struct ohci_hcd *o = hcd_to_ohci(hcd);
  o->flags = OHCI_QUIRK_AMD756;  // exactly this one
  // Remote wake-up of the root hub does not work.
  if (hcd->self.root_hub) {
    hcd->self.root_hub->dev.power.can_wakeup = false;
    hcd->self.root_hub->dev.power.should_wakeup = false;
  }
  return 0;
}

static int quirk_opti(struct usb_hcd *) { return 0; }

static int quirk_ns(struct usb_hcd *hcd) {
  struct pci_dev *pdev = to_pci_dev(hcd->self.controller);
  // The mask keeps the slot and the OR picks function 1 of it: devfn 0x1a (slot 3, function 2)
  // gives 0x19. The reference taken here is dropped below, whether or not the ids match.
  struct pci_dev *b = pci_get_slot(pdev->bus, (pdev->devfn & ~7u) | 1);
  if (b && b->device == 0x000e && b->vendor == 0x100b) hcd_to_ohci(hcd)->flags |= OHCI_QUIRK_SUPERIO;
  pci_dev_put(b);
  return 0;
}

static int quirk_zfmicro(struct usb_hcd *hcd) {
  hcd_to_ohci(hcd)->flags |= OHCI_QUIRK_ZFMICRO;
  return 0;
}

static int quirk_toshiba_scc(struct usb_hcd *hcd) {
  dev_err(hcd->self.controller, "unsupported big endian Toshiba quirk\n");
  // The error travels back through ohci_pci_reset, which then skips ohci_setup.
  return -ENXIO;
}

static int quirk_nec(struct usb_hcd *hcd) {
  hcd_to_ohci(hcd)->flags |= OHCI_QUIRK_NEC;  // the restart work item is made at set-up
  return 0;
}

static int broken_suspend(struct usb_hcd *hcd) {
  if (hcd->self.root_hub) {
    hcd->self.root_hub->dev.power.can_wakeup = false;
    hcd->self.root_hub->dev.power.should_wakeup = false;
  }
  return 0;
}

static int quirk_amd700(struct usb_hcd *hcd) {
  struct ohci_hcd *o = hcd_to_ohci(hcd);
  // Both bits act in the URB code: the first isochronous URB in flight switches the chipset
  // setting and the last one given back restores it.
  if (usb_amd_quirk_pll_check()) o->flags |= OHCI_QUIRK_AMD_PLL;
  if (usb_amd_prefetch_quirk()) o->flags |= OHCI_QUIRK_AMD_PREFETCH;
  o->flags |= OHCI_QUIRK_GLOBAL_SUSPEND;
  return 0;
}

static int quirk_qemu(struct usb_hcd *hcd) {
  hcd_to_ohci(hcd)->flags |= OHCI_QUIRK_QEMU;  // its done queue and frame counter need no watchdog
  return 0;
}

struct ohci_pci_quirk {
  u16 vendor, device;
  u32 subvendor, subdevice;  // PCI_ANY_ID: any
  int (*quirk)(struct usb_hcd *hcd);
};

// Searched from the top and the first match wins, so a narrow row must stand above a wider one for
// the same vendor.
static const struct ohci_pci_quirk ohci_pci_quirks[] = {
    {0x1022, 0x740c, PCI_ANY_ID, PCI_ANY_ID, quirk_amd756},
    {0x1045, 0xc861, PCI_ANY_ID, PCI_ANY_ID, quirk_opti},
    {0x100b, 0xffff, PCI_ANY_ID, PCI_ANY_ID, quirk_ns},  // any National Semiconductor device
    {0x0e11, 0xa0f8, PCI_ANY_ID, PCI_ANY_ID, quirk_zfmicro},
    {0x102f, 0x01b6, PCI_ANY_ID, PCI_ANY_ID, quirk_toshiba_scc},
    {0x1033, 0x0035, PCI_ANY_ID, PCI_ANY_ID, quirk_nec},
    {0x10b9, 0x5237, 0x1179, 0x0004, broken_suspend},
    {0x1283, 0x8152, PCI_ANY_ID, PCI_ANY_ID, broken_suspend},
    {0x1002, 0x4397, PCI_ANY_ID, PCI_ANY_ID, quirk_amd700},
    {0x1002, 0x4398, PCI_ANY_ID, PCI_ANY_ID, quirk_amd700},
    {0x1002, 0x4399, PCI_ANY_ID, PCI_ANY_ID, quirk_amd700},
    {0x106b, 0x003f, 0x1af4, 0x1100, quirk_qemu},
};

// Returns a pointer to the quirk function, or null for a controller that needs none. Device
// 10b9:5237 matches with subsystem 1179:0004, for example; with another subsystem it falls through
// the table and gets null.
int (*ohci_pci_quirk_for(const struct pci_dev *pdev))(struct usb_hcd *) {
  for (const auto &q : ohci_pci_quirks) {
    if (q.vendor != pdev->vendor) continue;
    if (q.device != 0xffff && q.device != pdev->device) continue;
    if (q.subvendor != PCI_ANY_ID && q.subvendor != pdev->subsystem_vendor) continue;
    if (q.subdevice != PCI_ANY_ID && q.subdevice != pdev->subsystem_device) continue;
    return q.quirk;
  }
  return nullptr;
}

// The reset operation: the function's quirk, the generic set-up, and wake-up from the PCI function.
int ohci_pci_reset(struct usb_hcd *hcd) {
  struct ohci_hcd *o = hcd_to_ohci(hcd);
  int ret = 0;
  if (hcd->self.controller) {
    struct pci_dev *pdev = to_pci_dev(hcd->self.controller);
    auto quirk = ohci_pci_quirk_for(pdev);
    if (quirk) ret = quirk(hcd);
  }
  if (ret == 0) ret = ohci_setup(hcd);
  // Changes the cached control value; the bit reaches the hardware when that value is next written
  // to HC_CONTROL.
  if (hcd->self.controller && device_can_wakeup(&hcd->self.controller->power)) o->hc_control |= OHCI_CTRL_RWC;
  return ret;
}

static const struct ohci_driver_overrides pci_overrides = {"OHCI PCI host controller", 0, ohci_pci_reset};
static struct usb_host_driver_ops ohci_pci_hc_driver;

static int ohci_pci_probe(struct pci_dev *pdev, const struct pci_id_entry *id) {
  return usb_hcd_pci_probe(pdev, id, &ohci_pci_hc_driver);
}

// The first row matches by class, with a mask that compares all 24 bits. The second matches by
// vendor and device, and its zero mask leaves the class out. The empty row ends the table.
static const struct pci_id_entry pci_ids[] = {
    {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x0c0310, 0xffffff, 0},
    {0x104a, 0xcc01, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {},
};

static struct pci_driver_record ohci_pci_driver = {
    .name = hcd_name,
    .id_table = pci_ids,
    .probe = ohci_pci_probe,
    .remove = usb_hcd_pci_remove,
    .shutdown = usb_hcd_pci_shutdown,
};

int ohci_pci_register(void) {
  if (usb_disabled()) return -ENODEV;
  pr_info("%s: OHCI PCI platform driver\n", hcd_name);
  // Must come before the registration, because the PCI core may probe devices already present at
  // once and the probe hands out this table.
  ohci_init_driver(&ohci_pci_hc_driver, &pci_overrides);
  return __pci_register_driver(&ohci_pci_driver, nullptr, "ohci_pci");
}

}  // namespace ohci

static int __init ohci_pci_init(void) { return ohci::ohci_pci_register(); }
device_initcall(ohci_pci_init);
