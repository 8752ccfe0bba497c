// QEMU's EHCI controller under "ehci-pci": the function bound and its
// controller running with the root hub registered, a keyboard and a mass
// storage device found at high speed on their ports, each reset through
// the root hub and addressed by hand (the hub driver's enumeration aside),
// descriptors read through the asynchronous schedule, keyboard reports
// read through the periodic schedule after SET_IDLE, and an INQUIRY sent
// as a Bulk-Only command block to the storage device.
#include "../ehci.h"

#include "nolvo/delay.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/usb.h"

using namespace ehci;

namespace {

constexpr u16 GET_PORT_STATUS = 0xa300, SET_PORT_FEATURE = 0x2303;
constexpr u16 PORT_FEAT_RESET = 4;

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
  KT_EXPECT_TRUE(t, hcd->driver->reset == ehci_pci_setup);
}

u32 port_status(struct usb_hcd *hcd, unsigned port) {
  u8 buf[4] = {};
  if (hcd->driver->hub_control(hcd, GET_PORT_STATUS, 0, (u16)port, (char *)buf, 4) < 0) return ~0u;
  return buf[0] | buf[1] << 8 | buf[2] << 16 | (u32)buf[3] << 24;
}

// Resets a root port and gives its high-speed device an address, by hand.
struct usb_device *bring_up(struct ktest *t, struct usb_hcd *hcd, unsigned port, int addr) {
  u32 st = port_status(hcd, port);
  KT_EXPECT_EQ(t, st & 1, 1u);  // connected
  KT_EXPECT_EQ(t, hcd->driver->hub_control(hcd, SET_PORT_FEATURE, PORT_FEAT_RESET, (u16)port, nullptr, 0), 0);
  for (int i = 0; i < 20 && (port_status(hcd, port) & 0x10); i++) msleep(20);
  st = port_status(hcd, port);
  printk(KERN_INFO "ehci_qemu: port %u status %08x\n", port, st);
  if (!KT_EXPECT_EQ(t, st & 0x603, 0x403u)) return nullptr;  // connected, enabled, high speed
  struct usb_device *udev = usb_alloc_dev(hcd->self.root_hub, &hcd->self, port);
  if (!udev) return nullptr;
  udev->speed = USB_SPEED_HIGH;
  udev->level = 1;
  udev->devnum = 0;
  udev->state = USB_STATE_DEFAULT;
  udev->ep0.desc.wMaxPacketSize = 64;
  u8 *buf = (u8 *)kzalloc(64, GFP_KERNEL);
  int r = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, USB_DT_DEVICE << 8, 0,
                          buf, 18, 1000);
  KT_EXPECT_EQ(t, r, 18);
  KT_EXPECT_EQ(t, buf[1], USB_DT_DEVICE);
  KT_EXPECT_EQ(t, buf[3], 0x02);  // USB 2.x
  printk(KERN_INFO "ehci_qemu: port %u device %02x%02x:%02x%02x\n", port, buf[9], buf[8], buf[11], buf[10]);
  r = usb_control_msg(udev, usb_sndctrlpipe(udev, 0), USB_REQ_SET_ADDRESS, 0, (u16)addr, 0, nullptr, 0, 1000);
  KT_EXPECT_EQ(t, r, 0);
  usb_hcd_disable_endpoint(udev, &udev->ep0);  // the queue head knew address 0
  msleep(10);
  udev->devnum = addr;
  udev->state = USB_STATE_ADDRESS;
  r = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, USB_DT_DEVICE << 8, 0, buf,
                      18, 1000);
  KT_EXPECT_EQ(t, r, 18);
  r = usb_control_msg(udev, usb_sndctrlpipe(udev, 0), USB_REQ_SET_CONFIGURATION, 0, 1, 0, nullptr, 0, 1000);
  KT_EXPECT_EQ(t, r, 0);
  udev->state = USB_STATE_CONFIGURED;
  kfree(buf);
  return udev;
}

struct usb_endpoint_entry kbd_in, stor_in, stor_out;

void ep_add(struct usb_device *udev, struct usb_endpoint_entry *ep, u8 addr, u8 type, u16 maxp, u8 interval) {
  *ep = {};
  ep->desc = {7, USB_DT_ENDPOINT, addr, type, maxp, interval};
  ep->enabled = 1;
  INIT_LIST_HEAD(&ep->urb_list);
  if (addr & USB_DIR_IN)
    udev->ep_in[addr & 0xf] = ep;
  else
    udev->ep_out[addr & 0xf] = ep;
}

void put_down(struct usb_device *udev) {
  for (int i = 0; i < 16; i++) {
    if (udev->ep_in[i]) usb_hcd_disable_endpoint(udev, udev->ep_in[i]);
    if (udev->ep_out[i]) usb_hcd_disable_endpoint(udev, udev->ep_out[i]);
    udev->ep_in[i] = udev->ep_out[i] = nullptr;
  }
  usb_hcd_disable_endpoint(udev, &udev->ep0);
  udev->state = USB_STATE_NOTATTACHED;
  usb_put_dev(udev);
}

// The keyboard: reports every 4 ms after SET_IDLE, read from its interrupt endpoint.
void t_keyboard(struct ktest *t) {
  struct usb_hcd *hcd = find_ehci(t);
  KT_ASSERT_TRUE(t, hcd != nullptr);
  struct usb_device *udev = bring_up(t, hcd, 1, 2);
  KT_ASSERT_TRUE(t, udev != nullptr);
  // SET_IDLE(1): the keyboard repeats its report every 4 ms.
  int r = usb_control_msg(udev, usb_sndctrlpipe(udev, 0), 0x0a, USB_TYPE_CLASS | USB_RECIP_INTERFACE, 1 << 8, 0,
                          nullptr, 0, 1000);
  KT_EXPECT_EQ(t, r, 0);
  ep_add(udev, &kbd_in, 0x81, USB_ENDPOINT_XFER_INT, 8, 7);
  u8 *buf = (u8 *)kzalloc(8, GFP_KERNEL);
  int good = 0;
  for (int i = 0; i < 3; i++) {
    int actual = -1;
    memset(buf, 0xff, 8);
    r = usb_interrupt_msg(udev, usb_rcvintpipe(udev, 1), buf, 8, &actual, 2000);
    if (r == 0 && actual == 8 && buf[0] == 0 && buf[2] == 0) good++;  // no key down
  }
  KT_EXPECT_EQ(t, good, 3);
  struct ehci_hcd *e = hcd_to_ehci(hcd);
  KT_EXPECT_EQ(t, ehci_max_bandwidth(e) > 0, true);
  kfree(buf);
  put_down(udev);
  KT_EXPECT_EQ(t, ehci_max_bandwidth(e), 0u);
}

// The storage device: INQUIRY through a Bulk-Only command block, its data and status.
void t_storage(struct ktest *t) {
  struct usb_hcd *hcd = find_ehci(t);
  KT_ASSERT_TRUE(t, hcd != nullptr);
  struct usb_device *udev = bring_up(t, hcd, 2, 3);
  KT_ASSERT_TRUE(t, udev != nullptr);
  ep_add(udev, &stor_in, 0x81, USB_ENDPOINT_XFER_BULK, 512, 0);
  ep_add(udev, &stor_out, 0x02, USB_ENDPOINT_XFER_BULK, 512, 0);
  u8 *cbw = (u8 *)kzalloc(512, GFP_KERNEL);
  u8 *data = (u8 *)kzalloc(512, GFP_KERNEL);
  const u32 tag = 0x4e4f4c56;
  cbw[0] = 'U', cbw[1] = 'S', cbw[2] = 'B', cbw[3] = 'C';
  memcpy(cbw + 4, &tag, 4);
  cbw[8] = 36;      // data length
  cbw[12] = 0x80;   // IN
  cbw[14] = 6;      // command length
  cbw[15] = 0x12;   // INQUIRY
  cbw[19] = 36;
  int actual = -1;
  KT_EXPECT_EQ(t, usb_bulk_msg(udev, usb_sndbulkpipe(udev, 2), cbw, 31, &actual, 2000), 0);
  KT_EXPECT_EQ(t, actual, 31);
  KT_EXPECT_EQ(t, usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), data, 36, &actual, 2000), 0);
  KT_EXPECT_EQ(t, actual, 36);
  KT_EXPECT_MEMEQ(t, data + 8, "QEMU    QEMU HARDDISK", 21);
  memset(data, 0, 64);
  KT_EXPECT_EQ(t, usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), data, 13, &actual, 2000), 0);
  KT_EXPECT_EQ(t, actual, 13);
  KT_EXPECT_MEMEQ(t, data, "USBS", 4);
  KT_EXPECT_MEMEQ(t, data + 4, &tag, 4);
  KT_EXPECT_EQ(t, data[12], 0);  // command passed
  kfree(cbw);
  kfree(data);
  put_down(udev);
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
