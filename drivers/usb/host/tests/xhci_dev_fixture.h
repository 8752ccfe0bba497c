// The fixture of the device and bandwidth suites: an instance whose
// controller record is served by the command-answering register model,
// one USB 3 root port (hardware port 1) and one USB 2 root port
// (hardware port 2), and a device on root port 1 of the given speed.
#pragma once

#include "xhci_cmd_model.h"

#include "nolvo/usb.h"
#include "nolvo/usb_ch9.h"
#include "nolvo/usb_hcd.h"

namespace {

struct dev_fixture {
  struct usb_host_driver_ops drv = {};
  struct device *dev = nullptr;
  struct usb_hcd *hcd = nullptr;
  struct xhci_controller *x = nullptr;
  cmd_fixture f;
  struct xhci_root_port ports[2] = {};
  struct xhci_root_port *p2[1] = {}, *p3[1] = {};
  struct usb_device *root = nullptr, *udev = nullptr;

  // The names of the two devices (a second fixture at the same time needs
  // others).
  const char *name = "ktest_xhci_dev", *cmd_name = "ktest_xhci_cmd";

  bool make(int speed = USB_SPEED_HIGH) {
    dev = root_device_register(name);
    if (IS_ERR(dev)) {
      dev = nullptr;
      return false;
    }
    struct xhci_driver_overrides over = {};
    xhci_init_driver(&drv, &over);
    hcd = usb_create_hcd(&drv, dev, "ktest_xhci_dev");
    if (!hcd) return false;
    x = hcd_to_xhci(hcd);
    if (!f.make(1, x, cmd_name)) return false;
    f.m->auto_events = true;
    x->hcs_params1 = 32;
    x->hci_version = 0x100;
    x->usb2_hcd = hcd;
    ports[0].hw_index = 0;  // USB 3
    ports[1].hw_index = 1;  // USB 2
    p3[0] = &ports[0];
    p2[0] = &ports[1];
    x->usb2_rhub.ports = p2;
    x->usb2_rhub.num_ports = 1;
    x->usb3_rhub.ports = p3;
    x->usb3_rhub.num_ports = 1;
    mutex_init(&x->mutex);
    root = (struct usb_device *)kzalloc(sizeof(struct usb_device), GFP_KERNEL);
    udev = (struct usb_device *)kzalloc(sizeof(struct usb_device), GFP_KERNEL);
    if (!root || !udev) return false;
    udev->parent = root;
    udev->portnum = 1;
    udev->speed = speed;
    udev->route = 0;
    return true;
  }
  // The device's slot on a controller with primary stream arrays of up to
  // 256 entries: what the allocation gives (the model answers slot 1).
  int stream_slot() {
    x->hcc_params1 = 7u << 12;
    f.m->slot_answer = 1;
    return xhci_alloc_dev(hcd, udev);
  }

  // A super-speed bulk IN endpoint 0x81 of 1024 bytes whose companion
  // allows 2^4 streams.
  static void stream_ep(struct usb_endpoint_entry *ep) {
    ep->desc.bEndpointAddress = 0x81;
    ep->desc.bmAttributes = USB_ENDPOINT_XFER_BULK;
    ep->desc.wMaxPacketSize = 1024;
    ep->ss_ep_comp.bLength = 6;
    ep->ss_ep_comp.bmAttributes = 4;
  }

  ~dev_fixture() {
    if (x && x->dcbaa)
      for (int slot = 1; slot < (int)XHCI_MAX_SLOTS; slot++) xhci_slot_device_free(x, slot);
    if (x) xhci_bw_tables_free(x);
    kfree(udev);
    kfree(root);
    // The model goes first; the instance's record outlives it.
    f.teardown();
    if (hcd) usb_put_hcd(hcd);
    if (dev) root_device_unregister(dev);
  }
};

}  // namespace
