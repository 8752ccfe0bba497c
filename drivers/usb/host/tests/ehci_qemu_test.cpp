// QEMU's EHCI controller under "ehci-pci": the function bound and its
// controller running with the root hub registered, a keyboard and a mass
// storage device enumerated at high speed by the hub driver, keyboard
// reports read through the periodic schedule after SET_IDLE (its
// bandwidth reserved while the endpoint lives), and an INQUIRY sent as a
// Bulk-Only command block to the storage device.
#include "../ehci.h"
#include "usb_qemu.h"

#include "nolvo/errno.h"
#include "nolvo/pci.h"

using namespace ehci;
using namespace usb_qemu;

namespace {
struct usb_hcd *find_ehci(struct ktest *t) {
  struct pci_dev *pdev = pci_get_class(0x0c0320, nullptr);
  if (!KT_EXPECT_TRUE(t, pdev != nullptr)) return nullptr;
  KT_EXPECT_TRUE(t, pdev->dev.driver && !strcmp(pdev->dev.driver->name, "ehci-pci"));
  auto *hcd = (struct usb_hcd *)dev_get_drvdata(&pdev->dev);
  pci_dev_put(pdev);
  return hcd;
}

void t_controller(struct ktest *t) {
  struct usb_hcd *hcd = find_ehci(t);
  KT_ASSERT_TRUE(t, hcd != nullptr);
  struct ehci_hcd *e = hcd_to_ehci(hcd);
  KT_EXPECT_TRUE(t, hcd->rh_registered);
  KT_EXPECT_EQ(t, (int)e->rh_state, (int)EHCI_RH_RUNNING);
  KT_EXPECT_EQ(t, ehci_op_read(e, USBCMD) & CMD_RUN, CMD_RUN);
  KT_EXPECT_EQ(t, ehci_op_read(e, CONFIGFLAG), 1u);
  KT_EXPECT_EQ(t, e->sbrn, 0x20);
  KT_EXPECT_STREQ(t, hcd->driver->description, "ehci_hcd");
  KT_EXPECT_TRUE(t, hcd->driver->reset == ehci_pci_prepare);
}

// The keyboard on port 1: device number 2 at high speed; reports every 4 ms after SET_IDLE.
void t_keyboard(struct ktest *t) {
  struct usb_hcd *hcd = find_ehci(t);
  KT_ASSERT_TRUE(t, hcd != nullptr);
  struct usb_device *udev = wait_child(hcd, 1);
  KT_ASSERT_TRUE(t, udev != nullptr);
  KT_EXPECT_EQ(t, udev->speed, USB_SPEED_HIGH);
  KT_EXPECT_EQ(t, udev->devnum, 2);
  KT_EXPECT_EQ(t, udev->descriptor.idVendor, 0x0627);
  keyboard_reports(t, udev);
  KT_EXPECT_TRUE(t, ehci_max_bandwidth(hcd_to_ehci(hcd)) > 0);
  usb_put_dev(udev);
}

// The storage device on port 2: INQUIRY through a Bulk-Only command block.
void t_storage(struct ktest *t) {
  struct usb_hcd *hcd = find_ehci(t);
  KT_ASSERT_TRUE(t, hcd != nullptr);
  struct usb_device *udev = wait_child(hcd, 2);
  KT_ASSERT_TRUE(t, udev != nullptr);
  KT_EXPECT_EQ(t, udev->speed, USB_SPEED_HIGH);
  storage_inquiry(t, udev);
  usb_put_dev(udev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_controller),
    KTEST_CASE(t_keyboard),
    KTEST_CASE(t_storage),
};

}  // namespace

KTEST_SUITE_CONFIGURED(ehci_qemu, cases);
KTEST_CONFIG(ehci_qemu, "pc",
             "-device usb-ehci,id=e -device usb-kbd,bus=e.0,port=1 -drive if=none,id=stick,driver=null-co,read-zeroes=on "
             "-device usb-storage,bus=e.0,port=2,drive=stick",
             "");
KTEST_CONFIG(ehci_qemu, "q35",
             "-machine q35 -device usb-ehci,id=e -device usb-kbd,bus=e.0,port=1 -drive "
             "if=none,id=stick,driver=null-co,read-zeroes=on -device usb-storage,bus=e.0,port=2,drive=stick",
             "");
