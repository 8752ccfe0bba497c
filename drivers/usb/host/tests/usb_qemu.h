// What the suites on QEMU's USB controllers share: waiting for the hub
// driver to enumerate a root port's device, keyboard reports read from its
// interrupt endpoint after SET_IDLE, and an INQUIRY sent to a storage
// device as a Bulk-Only command block.
#pragma once

#include "nolvo/delay.h"
#include "nolvo/ktest.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/usb.h"
#include "nolvo/usb_hcd.h"
#include "nolvo/usb_hub.h"

namespace usb_qemu {

// The configured device on a root port (a reference), once the hub driver has enumerated it.
inline struct usb_device *wait_child(struct usb_hcd *hcd, int port, int ms = 3000) {
  for (int waited = 0; waited < ms; waited += 10) {
    struct usb_device *root = hcd->self.root_hub;
    struct usb_device *udev = root ? usb_hub_find_child(root, port) : nullptr;
    if (udev && udev->state == USB_STATE_CONFIGURED) return usb_get_dev(udev);
    msleep(10);
  }
  return nullptr;
}

// The first endpoint of `type` in direction `in`.
inline struct usb_endpoint_entry *find_ep(struct usb_device *udev, unsigned type, bool in) {
  for (int i = 1; i < 16; i++) {
    struct usb_endpoint_entry *ep = in ? udev->ep_in[i] : udev->ep_out[i];
    if (ep && (ep->desc.bmAttributes & 3) == type) return ep;
  }
  return nullptr;
}

// Three reports from a keyboard that repeats its idle report every 4 ms after SET_IDLE(1).
inline void keyboard_reports(struct ktest *t, struct usb_device *udev) {
  // The HID transport binds the keyboard's interface and sets its idle rate
  // to 0 while probing: this SET_IDLE comes after that one.
  struct usb_interface *intf = usb_ifnum_to_if(udev, 0);
  for (int waited = 0; intf && !device_is_bound(&intf->dev) && waited < 1000; waited += 10) msleep(10);
  int r = usb_control_msg(udev, usb_sndctrlpipe(udev, 0), 0x0a, USB_TYPE_CLASS | USB_RECIP_INTERFACE, 1 << 8, 0,
                          nullptr, 0, 1000);
  KT_EXPECT_EQ(t, r, 0);
  struct usb_endpoint_entry *ep = find_ep(udev, USB_ENDPOINT_XFER_INT, true);
  if (!KT_EXPECT_TRUE(t, ep != nullptr)) return;
  u8 *buf = (u8 *)kzalloc(8, GFP_KERNEL);
  int good = 0;
  for (int i = 0; i < 3; i++) {
    int actual = -1;
    memset(buf, 0xff, 8);
    r = usb_interrupt_msg(udev, usb_rcvintpipe(udev, ep->desc.bEndpointAddress & 0xf), buf, 8, &actual, 2000);
    if (r == 0 && actual == 8 && buf[0] == 0 && buf[2] == 0) good++;  // no key down
  }
  KT_EXPECT_EQ(t, good, 3);
  kfree(buf);
}

// INQUIRY as a Bulk-Only command block: its 36 bytes and the status block.
// Reads a Bulk-Only command's 13-byte status into buf: "USBS", the
// command's tag, status 0 (passed).
inline void expect_csw(struct ktest *t, struct usb_device *udev, unsigned int pin, u8 *buf, u32 tag) {
  int actual = -1;
  KT_EXPECT_EQ(t, usb_bulk_msg(udev, pin, buf, 13, &actual, 2000), 0);
  KT_EXPECT_EQ(t, actual, 13);
  KT_EXPECT_MEMEQ(t, buf, "USBS", 4);
  KT_EXPECT_MEMEQ(t, buf + 4, &tag, 4);
  KT_EXPECT_EQ(t, buf[12], 0);  // command passed
}

inline void storage_inquiry(struct ktest *t, struct usb_device *udev) {
  struct usb_endpoint_entry *in = find_ep(udev, USB_ENDPOINT_XFER_BULK, true);
  struct usb_endpoint_entry *out = find_ep(udev, USB_ENDPOINT_XFER_BULK, false);
  if (!KT_EXPECT_TRUE(t, in && out)) return;
  unsigned pin = usb_rcvbulkpipe(udev, in->desc.bEndpointAddress & 0xf);
  unsigned pout = usb_sndbulkpipe(udev, out->desc.bEndpointAddress & 0xf);
  u8 *cbw = (u8 *)kzalloc(64, GFP_KERNEL);
  u8 *data = (u8 *)kzalloc(64, GFP_KERNEL);
  const u32 tag = 0x4e4f4c56;
  cbw[0] = 'U', cbw[1] = 'S', cbw[2] = 'B', cbw[3] = 'C';
  memcpy(cbw + 4, &tag, 4);
  cbw[8] = 36;     // data length
  cbw[12] = 0x80;  // IN
  cbw[14] = 6;     // command length
  cbw[15] = 0x12;  // INQUIRY
  cbw[19] = 36;
  int actual = -1;
  KT_EXPECT_EQ(t, usb_bulk_msg(udev, pout, cbw, 31, &actual, 2000), 0);
  KT_EXPECT_EQ(t, actual, 31);
  KT_EXPECT_EQ(t, usb_bulk_msg(udev, pin, data, 36, &actual, 2000), 0);
  KT_EXPECT_EQ(t, actual, 36);
  KT_EXPECT_MEMEQ(t, data + 8, "QEMU    QEMU HARDDISK", 21);
  memset(data, 0, 64);
  expect_csw(t, udev, pin, data, tag);
  kfree(cbw);
  kfree(data);
}

}  // namespace usb_qemu
