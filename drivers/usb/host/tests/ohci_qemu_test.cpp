// QEMU's OHCI controller (pci-ohci) under "ohci-pci", then under
// "ohci-platform": the function bound with QEMU's quirk, the root hub
// registered, a keyboard and a storage device enumerated at full speed by
// the hub driver, keyboard reports through the periodic list after
// SET_IDLE, an INQUIRY as a Bulk-Only command block, and the same
// controller taken from ohci-pci and registered as a platform device with
// its BAR and interrupt, its keyboard enumerated and read again there.
#include "../ohci.h"
#include "usb_qemu.h"

#include "nolvo/delay.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/ioport.h"
#include "nolvo/ktest.h"
#include "nolvo/pci.h"
#include "nolvo/platform_device.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/usb.h"

using namespace ohci;
using namespace usb_qemu;

namespace {

struct pci_dev *ohci_function(void) { return pci_get_class(0x0c0310, nullptr); }

struct usb_hcd *bound_hcd(struct ktest *t, struct device *dev, const char *driver) {
  if (!KT_EXPECT_TRUE(t, dev->driver != nullptr)) return nullptr;
  KT_EXPECT_STREQ(t, dev->driver->name, driver);
  return (struct usb_hcd *)dev_get_drvdata(dev);
}

void check_running(struct ktest *t, struct usb_hcd *hcd) {
  struct ohci_hcd *o = hcd_to_ohci(hcd);
  KT_EXPECT_TRUE(t, hcd->rh_registered);
  KT_EXPECT_EQ(t, (int)o->rh_state, (int)OHCI_RH_RUNNING);
  KT_EXPECT_EQ(t, ohci_readl(o, HC_CONTROL) & OHCI_CTRL_HCFS, OHCI_USB_OPER);
  KT_EXPECT_EQ(t, o->num_ports > 0, true);
}

void t_controller(struct ktest *t) {
  struct pci_dev *pdev = ohci_function();
  KT_ASSERT_TRUE(t, pdev != nullptr);
  printk(KERN_INFO "ohci_qemu: %04x:%04x subsystem %04x:%04x\n", pdev->vendor, pdev->device, pdev->subsystem_vendor,
         pdev->subsystem_device);
  struct usb_hcd *hcd = bound_hcd(t, &pdev->dev, "ohci-pci");
  pci_dev_put(pdev);
  KT_ASSERT_TRUE(t, hcd != nullptr);
  check_running(t, hcd);
  KT_EXPECT_STREQ(t, hcd->product_desc, "OHCI PCI host controller");
  KT_EXPECT_EQ(t, hcd_to_ohci(hcd)->flags & OHCI_QUIRK_QEMU, OHCI_QUIRK_QEMU);
  KT_EXPECT_EQ(t, hcd_to_ohci(hcd)->prev_frame_no, IO_WATCHDOG_OFF);
}

void t_keyboard(struct ktest *t) {
  struct pci_dev *pdev = ohci_function();
  KT_ASSERT_TRUE(t, pdev != nullptr);
  struct usb_hcd *hcd = bound_hcd(t, &pdev->dev, "ohci-pci");
  pci_dev_put(pdev);
  KT_ASSERT_TRUE(t, hcd != nullptr);
  struct usb_device *udev = wait_child(hcd, 1);
  KT_ASSERT_TRUE(t, udev != nullptr);
  KT_EXPECT_EQ(t, udev->speed, USB_SPEED_FULL);
  KT_EXPECT_EQ(t, udev->descriptor.idVendor, 0x0627);
  keyboard_reports(t, udev);
  usb_put_dev(udev);
}

void t_storage(struct ktest *t) {
  struct pci_dev *pdev = ohci_function();
  KT_ASSERT_TRUE(t, pdev != nullptr);
  struct usb_hcd *hcd = bound_hcd(t, &pdev->dev, "ohci-pci");
  pci_dev_put(pdev);
  KT_ASSERT_TRUE(t, hcd != nullptr);
  struct usb_device *udev = wait_child(hcd, 2);
  KT_ASSERT_TRUE(t, udev != nullptr);
  KT_EXPECT_EQ(t, udev->speed, USB_SPEED_FULL);
  storage_inquiry(t, udev);
  usb_put_dev(udev);
}

// The controller taken from ohci-pci and given to ohci-platform with its BAR and interrupt.
void t_platform(struct ktest *t) {
  struct pci_dev *pdev = ohci_function();
  KT_ASSERT_TRUE(t, pdev != nullptr);
  device_release_driver(&pdev->dev);
  KT_EXPECT_TRUE(t, pdev->dev.driver == nullptr);
  // What a board's firmware does for a platform controller: its registers decoded and its DMA on.
  KT_EXPECT_EQ(t, pci_enable_device(pdev), 0);
  pci_set_master(pdev);
  struct resource res[2] = {};
  res[0].start = pci_resource_start(pdev, 0);
  res[0].end = res[0].start + pci_resource_len(pdev, 0) - 1;
  res[0].flags = IORESOURCE_MEM;
  res[1].start = res[1].end = pdev->irq;
  res[1].flags = IORESOURCE_IRQ;
  struct platform_device_params p = {};
  p.name = "ohci-platform";
  p.id = 0;
  p.resources = res;
  p.resource_count = 2;
  p.dma_mask_value = DMA_BIT_MASK(32);
  struct platform_device *plat = platform_device_register_full(&p);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(plat));
  struct usb_hcd *hcd = bound_hcd(t, &plat->dev, "ohci-platform");
  if (hcd) {
    check_running(t, hcd);
    KT_EXPECT_STREQ(t, hcd->product_desc, "Generic Platform OHCI controller");
    KT_EXPECT_EQ(t, hcd->rsrc_start, (u64)res[0].start);
    struct usb_device *udev = wait_child(hcd, 1);
    KT_EXPECT_TRUE(t, udev != nullptr);
    if (udev) {
      KT_EXPECT_EQ(t, udev->speed, USB_SPEED_FULL);
      keyboard_reports(t, udev);
      usb_put_dev(udev);
    }
  }
  platform_device_unregister(plat);
  pci_disable_device(pdev);
  // Back to the PCI driver.
  KT_EXPECT_EQ(t, device_attach(&pdev->dev), 1);
  KT_EXPECT_TRUE(t, pdev->dev.driver && !strcmp(pdev->dev.driver->name, "ohci-pci"));
  pci_dev_put(pdev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_controller),
    KTEST_CASE(t_keyboard),
    KTEST_CASE(t_storage),
    KTEST_CASE(t_platform),
};

}  // namespace

KTEST_SUITE_CONFIGURED(ohci_qemu, cases);
KTEST_CONFIG(ohci_qemu, "pc",
             "-device pci-ohci,id=o -device usb-kbd,bus=o.0,port=1 -drive if=none,id=stick,driver=null-co,read-zeroes=on "
             "-device usb-storage,bus=o.0,port=2,drive=stick",
             "");
KTEST_CONFIG(ohci_qemu, "q35",
             "-machine q35 -device pci-ohci,id=o -device usb-kbd,bus=o.0,port=1 -drive "
             "if=none,id=stick,driver=null-co,read-zeroes=on -device usb-storage,bus=o.0,port=2,drive=stick",
             "");
