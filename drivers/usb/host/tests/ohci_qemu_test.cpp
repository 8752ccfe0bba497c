// QEMU's OHCI controller (pci-ohci) under "ohci-pci", then under
// "ohci-platform": the function bound with QEMU's quirk, the root hub
// registered, a keyboard and a storage device found at full speed, each
// reset through the root hub and addressed by hand (the hub driver's
// enumeration aside), keyboard reports through the periodic list after
// SET_IDLE, an INQUIRY as a Bulk-Only command block, and the same
// controller taken from ohci-pci and registered as a platform device with
// its BAR and interrupt.
#include "../ohci.h"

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

namespace {

constexpr u16 GET_PORT_STATUS = 0xa300, SET_PORT_FEATURE = 0x2303, CLEAR_PORT_FEATURE = 0x2301;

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

u32 port_status(struct usb_hcd *hcd, unsigned port) {
  u8 buf[4] = {};
  if (hcd->driver->hub_control(hcd, GET_PORT_STATUS, 0, (u16)port, (char *)buf, 4) < 0) return ~0u;
  return buf[0] | buf[1] << 8 | buf[2] << 16 | (u32)buf[3] << 24;
}

// Resets a root port and gives its full-speed device an address and its configuration, by hand.
struct usb_device *bring_up(struct ktest *t, struct usb_hcd *hcd, unsigned port, int addr) {
  u32 st = port_status(hcd, port);
  KT_EXPECT_EQ(t, st & 1, 1u);
  KT_EXPECT_EQ(t, hcd->driver->hub_control(hcd, SET_PORT_FEATURE, 4, (u16)port, nullptr, 0), 0);
  st = port_status(hcd, port);
  printk(KERN_INFO "ohci_qemu: port %u status %08x\n", port, st);
  if (!KT_EXPECT_EQ(t, st & 0x313, 0x103u)) return nullptr;  // connected, enabled, powered, full speed, reset over
  KT_EXPECT_EQ(t, st & 0x100000, 0x100000u);                  // reset change
  hcd->driver->hub_control(hcd, CLEAR_PORT_FEATURE, 20, (u16)port, nullptr, 0);
  KT_EXPECT_EQ(t, port_status(hcd, port) & 0x100000, 0u);
  msleep(10);
  struct usb_device *udev = usb_alloc_dev(hcd->self.root_hub, &hcd->self, port);
  if (!udev) return nullptr;
  udev->speed = USB_SPEED_FULL;
  udev->level = 1;
  udev->devnum = 0;
  udev->state = USB_STATE_DEFAULT;
  udev->ep0.desc.wMaxPacketSize = 8;
  u8 *buf = (u8 *)kzalloc(64, GFP_KERNEL);
  int r = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, USB_DT_DEVICE << 8, 0,
                          buf, 8, 1000);
  KT_EXPECT_EQ(t, r, 8);
  u8 maxp0 = buf[7] ? buf[7] : 8;
  r = usb_control_msg(udev, usb_sndctrlpipe(udev, 0), USB_REQ_SET_ADDRESS, 0, (u16)addr, 0, nullptr, 0, 1000);
  KT_EXPECT_EQ(t, r, 0);
  usb_hcd_disable_endpoint(udev, &udev->ep0);  // the ED knew address 0 and 8-byte packets
  msleep(10);
  udev->devnum = addr;
  udev->state = USB_STATE_ADDRESS;
  udev->ep0.desc.wMaxPacketSize = maxp0;
  r = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, USB_DT_DEVICE << 8, 0, buf,
                      18, 1000);
  KT_EXPECT_EQ(t, r, 18);
  KT_EXPECT_EQ(t, buf[1], USB_DT_DEVICE);
  printk(KERN_INFO "ohci_qemu: port %u device %02x%02x:%02x%02x\n", port, buf[9], buf[8], buf[11], buf[10]);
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

void keyboard_reports(struct ktest *t, struct usb_hcd *hcd, int addr) {
  struct usb_device *udev = bring_up(t, hcd, 1, addr);
  KT_ASSERT_TRUE(t, udev != nullptr);
  int r = usb_control_msg(udev, usb_sndctrlpipe(udev, 0), 0x0a, USB_TYPE_CLASS | USB_RECIP_INTERFACE, 1 << 8, 0,
                          nullptr, 0, 1000);
  KT_EXPECT_EQ(t, r, 0);
  ep_add(udev, &kbd_in, 0x81, USB_ENDPOINT_XFER_INT, 8, 10);
  u8 *buf = (u8 *)kzalloc(8, GFP_KERNEL);
  int good = 0;
  for (int i = 0; i < 3; i++) {
    int actual = -1;
    memset(buf, 0xff, 8);
    r = usb_interrupt_msg(udev, usb_rcvintpipe(udev, 1), buf, 8, &actual, 2000);
    if (r == 0 && actual == 8 && buf[0] == 0 && buf[2] == 0) good++;
  }
  KT_EXPECT_EQ(t, good, 3);
  kfree(buf);
  put_down(udev);
}

void t_keyboard(struct ktest *t) {
  struct pci_dev *pdev = ohci_function();
  KT_ASSERT_TRUE(t, pdev != nullptr);
  struct usb_hcd *hcd = bound_hcd(t, &pdev->dev, "ohci-pci");
  pci_dev_put(pdev);
  KT_ASSERT_TRUE(t, hcd != nullptr);
  keyboard_reports(t, hcd, 2);
}

void t_storage(struct ktest *t) {
  struct pci_dev *pdev = ohci_function();
  KT_ASSERT_TRUE(t, pdev != nullptr);
  struct usb_hcd *hcd = bound_hcd(t, &pdev->dev, "ohci-pci");
  pci_dev_put(pdev);
  KT_ASSERT_TRUE(t, hcd != nullptr);
  struct usb_device *udev = bring_up(t, hcd, 2, 3);
  KT_ASSERT_TRUE(t, udev != nullptr);
  ep_add(udev, &stor_in, 0x81, USB_ENDPOINT_XFER_BULK, 64, 0);
  ep_add(udev, &stor_out, 0x02, USB_ENDPOINT_XFER_BULK, 64, 0);
  u8 *cbw = (u8 *)kzalloc(64, GFP_KERNEL);
  u8 *data = (u8 *)kzalloc(64, GFP_KERNEL);
  const u32 tag = 0x4f484349;
  cbw[0] = 'U', cbw[1] = 'S', cbw[2] = 'B', cbw[3] = 'C';
  memcpy(cbw + 4, &tag, 4);
  cbw[8] = 36;
  cbw[12] = 0x80;
  cbw[14] = 6;
  cbw[15] = 0x12;  // INQUIRY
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
  KT_EXPECT_EQ(t, data[12], 0);
  kfree(cbw);
  kfree(data);
  put_down(udev);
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
    keyboard_reports(t, hcd, 4);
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
