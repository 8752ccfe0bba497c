// An EHCI controller with its OHCI companion on QEMU (ich9-usb-ehci1 at
// function 7, pci-ohci at function 0 serving the same six ports): a
// full-speed mouse on port 1 is handed to the companion by the owner bit
// after its reset and is enumerated there by the hub driver, while a
// keyboard on port 2 runs at high speed on the EHCI controller.
#include "../ehci.h"
#include "../ohci.h"
#include "usb_qemu.h"

#include "nolvo/delay.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/usb.h"

using namespace usb_qemu;

namespace {

struct usb_hcd *hcd_of_class(u32 cls) {
  struct pci_dev *pdev = pci_get_class(cls, nullptr);
  if (!pdev) return nullptr;
  auto *hcd = (struct usb_hcd *)dev_get_drvdata(&pdev->dev);
  pci_dev_put(pdev);
  return hcd;
}

void t_companions(struct ktest *t) {
  struct usb_hcd *ehci_hcd = hcd_of_class(0x0c0320), *ohci_hcd = hcd_of_class(0x0c0310);
  KT_ASSERT_TRUE(t, ehci_hcd != nullptr && ohci_hcd != nullptr);
  KT_EXPECT_STREQ(t, ehci_hcd->driver->description, "ehci_hcd");
  KT_EXPECT_STREQ(t, ohci_hcd->driver->description, "ohci_hcd");
  // Port 2: the keyboard runs at high speed on the EHCI controller.
  struct usb_device *kbd = wait_child(ehci_hcd, 2);
  KT_EXPECT_TRUE(t, kbd != nullptr);
  if (kbd) {
    KT_EXPECT_EQ(t, kbd->speed, USB_SPEED_HIGH);
    keyboard_reports(t, kbd);
    usb_put_dev(kbd);
  }
  KT_EXPECT_EQ(t, ehci_hcd->driver->port_handed_over(ehci_hcd, 2), 0);
  // Port 1: the full-speed mouse was handed to the companion after its EHCI reset and is enumerated there.
  struct usb_device *mouse = wait_child(ohci_hcd, 1);
  KT_EXPECT_TRUE(t, mouse != nullptr);
  if (mouse) {
    KT_EXPECT_EQ(t, mouse->speed, USB_SPEED_FULL);
    KT_EXPECT_EQ(t, mouse->descriptor.idVendor, 0x0627);
    usb_put_dev(mouse);
  }
  KT_EXPECT_EQ(t, ehci_hcd->driver->port_handed_over(ehci_hcd, 1), 1);
  KT_EXPECT_TRUE(t, usb_hub_find_child(ehci_hcd->self.root_hub, 1) == nullptr);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_companions),
};

}  // namespace

KTEST_SUITE_CONFIGURED(usb_companion, cases);
KTEST_CONFIG(usb_companion, "pc",
             "-device ich9-usb-ehci1,id=e,addr=5.7 "
             "-device pci-ohci,masterbus=e.0,firstport=0,num-ports=6,addr=5.0,multifunction=on "
             "-device usb-mouse,bus=e.0,port=1,usb_version=1 -device usb-kbd,bus=e.0,port=2",
             "");
KTEST_CONFIG(usb_companion, "q35",
             "-machine q35 -device ich9-usb-ehci1,id=e,addr=5.7 "
             "-device pci-ohci,masterbus=e.0,firstport=0,num-ports=6,addr=5.0,multifunction=on "
             "-device usb-mouse,bus=e.0,port=1,usb_version=1 -device usb-kbd,bus=e.0,port=2",
             "");
