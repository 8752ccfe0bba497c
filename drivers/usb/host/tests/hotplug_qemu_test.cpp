// A device plugged in while the system runs: the boot test adds a
// keyboard through QEMU's monitor once the suite is ready, and the hub
// driver enumerates it on the controller's first root port at the
// controller's speed (high on EHCI, full on OHCI).
#include "usb_qemu.h"

#include "nolvo/pci.h"

using namespace usb_qemu;

namespace {

void t_plug(struct ktest *t) {
  struct pci_dev *pdev = pci_get_class(0x0c0320, nullptr);
  int speed = USB_SPEED_HIGH;
  if (!pdev) {
    pdev = pci_get_class(0x0c0310, nullptr);
    speed = USB_SPEED_FULL;
  }
  KT_ASSERT_TRUE(t, pdev != nullptr);
  auto *hcd = (struct usb_hcd *)dev_get_drvdata(&pdev->dev);
  pci_dev_put(pdev);
  KT_ASSERT_TRUE(t, hcd != nullptr && hcd->rh_registered);
  KT_EXPECT_TRUE(t, usb_hub_find_child(hcd->self.root_hub, 1) == nullptr);  // nothing there yet
  ktest_note("usb_hotplug: ready");
  struct usb_device *udev = wait_child(hcd, 1, 20000);
  KT_ASSERT_TRUE(t, udev != nullptr);
  KT_EXPECT_EQ(t, udev->speed, speed);
  KT_EXPECT_EQ(t, udev->descriptor.idVendor, 0x0627);
  keyboard_reports(t, udev);
  usb_put_dev(udev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_plug),
};

}  // namespace

KTEST_SUITE_CONFIGURED(usb_hotplug, cases);
