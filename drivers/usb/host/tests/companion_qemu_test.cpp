// An EHCI controller with its OHCI companion on QEMU (ich9-usb-ehci1 at
// function 7, pci-ohci at function 0 serving the same six ports): a
// full-speed mouse on port 1 is handed to the companion by the owner bit
// after its reset and answers there, while a keyboard on port 2 runs at
// high speed on the EHCI controller.
#include "../ehci.h"
#include "../ohci.h"

#include "nolvo/delay.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/usb.h"

namespace {

constexpr u16 GET_PORT_STATUS = 0xa300, SET_PORT_FEATURE = 0x2303;

struct usb_hcd *hcd_of_class(u32 cls) {
  struct pci_dev *pdev = pci_get_class(cls, nullptr);
  if (!pdev) return nullptr;
  auto *hcd = (struct usb_hcd *)dev_get_drvdata(&pdev->dev);
  pci_dev_put(pdev);
  return hcd;
}

u32 port_status(struct usb_hcd *hcd, unsigned port) {
  u8 buf[4] = {};
  if (hcd->driver->hub_control(hcd, GET_PORT_STATUS, 0, (u16)port, (char *)buf, 4) < 0) return ~0u;
  return buf[0] | buf[1] << 8 | buf[2] << 16 | (u32)buf[3] << 24;
}

// Resets a port and reads the device descriptor at address 0.
int descriptor_at(struct usb_hcd *hcd, unsigned port, int speed, u8 *desc) {
  hcd->driver->hub_control(hcd, SET_PORT_FEATURE, 4, (u16)port, nullptr, 0);
  for (int i = 0; i < 20 && (port_status(hcd, port) & 0x10); i++) msleep(20);
  msleep(20);  // reset recovery
  printk(KERN_INFO "usb_companion: %s port %u after reset %08x\n", hcd->driver->description, port,
         port_status(hcd, port));
  struct usb_device *udev = usb_alloc_dev(hcd->self.root_hub, &hcd->self, port);
  if (!udev) return -ENOMEM;
  udev->speed = (enum usb_device_speed)speed;
  udev->level = 1;
  udev->state = USB_STATE_DEFAULT;
  udev->ep0.desc.wMaxPacketSize = 8;
  int r = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, USB_DT_DEVICE << 8, 0,
                          desc, 8, 1000);
  printk(KERN_INFO "usb_companion: descriptor %d\n", r);
  usb_hcd_disable_endpoint(udev, &udev->ep0);
  udev->state = USB_STATE_NOTATTACHED;
  usb_put_dev(udev);
  return r;
}

void t_companions(struct ktest *t) {
  struct usb_hcd *ehci_hcd = hcd_of_class(0x0c0320), *ohci_hcd = hcd_of_class(0x0c0310);
  KT_ASSERT_TRUE(t, ehci_hcd != nullptr && ohci_hcd != nullptr);
  KT_EXPECT_STREQ(t, ehci_hcd->driver->description, "ehci_hcd");
  KT_EXPECT_STREQ(t, ohci_hcd->driver->description, "ohci_hcd");
  KT_EXPECT_TRUE(t, ehci_hcd->rh_registered && ohci_hcd->rh_registered);
  u8 *desc = (u8 *)kzalloc(64, GFP_KERNEL);

  // Port 1: the full-speed mouse is not enabled by the EHCI reset and goes to the companion.
  u32 st = port_status(ehci_hcd, 1);
  printk(KERN_INFO "usb_companion: ehci port 1 %08x\n", st);
  KT_EXPECT_EQ(t, st & 1, 1u);
  ehci_hcd->driver->hub_control(ehci_hcd, SET_PORT_FEATURE, 4, 1, nullptr, 0);
  for (int i = 0; i < 20 && (port_status(ehci_hcd, 1) & 0x10); i++) msleep(20);
  st = port_status(ehci_hcd, 1);
  printk(KERN_INFO "usb_companion: ehci port 1 after reset %08x\n", st);
  KT_EXPECT_EQ(t, st & 0x2, 0u);  // not enabled at high speed
  KT_EXPECT_EQ(t, ehci_hcd->driver->port_handed_over(ehci_hcd, 1), 1);
  u32 ost = 0;
  for (int i = 0; i < 50 && !((ost = port_status(ohci_hcd, 1)) & 1); i++) msleep(10);
  printk(KERN_INFO "usb_companion: ohci port 1 %08x\n", ost);
  KT_EXPECT_EQ(t, ost & 1, 1u);
  KT_EXPECT_EQ(t, descriptor_at(ohci_hcd, 1, USB_SPEED_FULL, desc), 8);
  KT_EXPECT_EQ(t, desc[1], USB_DT_DEVICE);
  printk(KERN_INFO "usb_companion: mouse bcdUSB %02x%02x\n", desc[3], desc[2]);

  // Port 2: the keyboard runs at high speed on the EHCI controller.
  memset(desc, 0, 64);
  KT_EXPECT_EQ(t, port_status(ehci_hcd, 2) & 1, 1u);
  KT_EXPECT_EQ(t, descriptor_at(ehci_hcd, 2, USB_SPEED_HIGH, desc), 8);
  st = port_status(ehci_hcd, 2);
  KT_EXPECT_EQ(t, st & 0x403, 0x403u);
  KT_EXPECT_EQ(t, desc[3], 0x02);
  KT_EXPECT_EQ(t, ehci_hcd->driver->port_handed_over(ehci_hcd, 2), 0);
  kfree(desc);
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
