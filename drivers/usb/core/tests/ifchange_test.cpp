// Turning endpoints on and off: a stopped endpoint is disabled and its
// queued URBs are given back with -ESHUTDOWN; with the reset flag its table
// slot is cleared (endpoint 0 keeps its slots in both directions); stopping
// a device's endpoints from a first number leaves the lower ones alone;
// an interface's endpoints start and stop with its current alternate setting.
#include "model_hcd.h"

#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"

namespace {

struct fixture {
  struct model_hcd *m = nullptr;
  struct usb_device *udev = nullptr;
  struct model_usb_device dev = {};
  u8 device_desc[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 0, 0, 0, 1};
  struct usb_endpoint_entry eps[3] = {};
  struct usb_altsetting alt = {};
  struct usb_interface intf = {};

  bool up() {
    m = model_hcd_create(HCD_USB2 | HCD_BH | HCD_DMA, false);
    if (!m || model_hcd_add(m)) return false;
    dev.device_desc = device_desc;
    dev.stall_config_index = -1;
    udev = model_hcd_attach(m, 1, &dev, USB_SPEED_HIGH);
    if (!udev) return false;
    static const struct usb_endpoint_descriptor descs[3] = {
        {7, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_BULK, 512, 0, 0, 0},
        {7, USB_DT_ENDPOINT, 0x01, USB_ENDPOINT_XFER_BULK, 512, 0, 0, 0},
        {7, USB_DT_ENDPOINT, 0x83, USB_ENDPOINT_XFER_INT, 64, 4, 0, 0},
    };
    for (int i = 0; i < 3; i++) {
      eps[i].desc = descs[i];
      INIT_LIST_HEAD(&eps[i].urb_list);
    }
    alt.desc.bNumEndpoints = 3;
    alt.endpoint = eps;
    intf.cur_altsetting = &alt;
    udev->state = USB_STATE_CONFIGURED;
    return true;
  }
  ~fixture() {
    if (m && m->hcd->self.root_hub) model_hcd_remove(m);
    else if (m) model_hcd_destroy(m);
  }
};

int done_status;
void done(struct urb *urb) { done_status = urb->status; }

void t_stop_endpoint(struct ktest *t) {
  fixture f;
  KT_ASSERT_TRUE(t, f.up());
  usb_start_interface_endpoints(f.udev, &f.intf, true);
  KT_EXPECT_EQ(t, f.m->reset_endpoints, 3u);
  KT_EXPECT_TRUE(t, f.udev->ep_in[1] == &f.eps[0] && f.udev->ep_out[1] == &f.eps[1] && f.udev->ep_in[3] == &f.eps[2]);
  KT_EXPECT_EQ(t, f.eps[0].enabled, 1);

  // A held URB on 0x81 is given back when the endpoint stops; without reset the slot stays.
  f.m->hold_urbs = true;
  struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
  u8 *buf = (u8 *)kzalloc(64, GFP_KERNEL);
  KT_ASSERT_TRUE(t, urb && buf);
  usb_fill_bulk_urb(urb, f.udev, usb_rcvbulkpipe(f.udev, 1), buf, 64, done, nullptr);
  done_status = 1;
  KT_ASSERT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  usb_stop_endpoint(f.udev, 0x81, false);
  model_hcd_settle();
  KT_EXPECT_EQ(t, done_status, -ESHUTDOWN);
  KT_EXPECT_TRUE(t, list_empty(&f.eps[0].urb_list));
  KT_EXPECT_EQ(t, f.eps[0].enabled, 0);
  KT_EXPECT_TRUE(t, f.udev->ep_in[1] == &f.eps[0]);
  // A stopped endpoint takes no new URBs.
  KT_EXPECT_LT(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  usb_free_urb(urb);
  kfree(buf);
  f.m->hold_urbs = false;

  // With reset: the slot of the direction asked for only; endpoint 0 keeps both slots.
  usb_stop_endpoint(f.udev, 0x01, true);
  KT_EXPECT_TRUE(t, f.udev->ep_out[1] == nullptr && f.udev->ep_in[1] == &f.eps[0]);
  usb_stop_endpoint(f.udev, 0x80, true);
  KT_EXPECT_TRUE(t, f.udev->ep_in[0] == &f.udev->ep0 && f.udev->ep_out[0] == &f.udev->ep0);
  KT_EXPECT_EQ(t, f.udev->ep0.enabled, 0);
  usb_start_endpoint(f.udev, &f.udev->ep0, false);
  // An empty slot is nothing to stop.
  usb_stop_endpoint(f.udev, 0x8f, true);
}

void t_stop_device_and_interface(struct ktest *t) {
  struct {
    int first;
    bool ep0_kept, ep1_kept;
  } cases[] = {{1, true, false}, {2, true, true}, {0, true, false}};
  for (auto &c : cases) {
    fixture f;
    KT_ASSERT_TRUE(t, f.up());
    usb_start_interface_endpoints(f.udev, &f.intf, false);
    usb_stop_device_endpoints(f.udev, c.first);
    KT_EXPECT_EQ(t, f.udev->ep_in[0] == &f.udev->ep0, c.ep0_kept);
    KT_EXPECT_EQ(t, f.udev->ep_in[1] == &f.eps[0], c.ep1_kept);
    KT_EXPECT_EQ(t, f.udev->ep_out[1] == &f.eps[1], c.ep1_kept);
    KT_EXPECT_TRUE(t, f.udev->ep_in[3] == nullptr);
    KT_EXPECT_EQ(t, f.eps[2].enabled, 0);
    KT_EXPECT_EQ(t, f.udev->ep0.enabled, c.first == 0 ? 0 : 1);
  }
  // Interface endpoints: stopped with reset, every slot of the altsetting is cleared; without, kept and disabled.
  fixture f;
  KT_ASSERT_TRUE(t, f.up());
  usb_start_interface_endpoints(f.udev, &f.intf, false);
  usb_stop_interface_endpoints(f.udev, &f.intf, false);
  KT_EXPECT_TRUE(t, f.udev->ep_in[3] == &f.eps[2]);
  KT_EXPECT_TRUE(t, !f.eps[0].enabled && !f.eps[1].enabled && !f.eps[2].enabled);
  usb_stop_interface_endpoints(f.udev, &f.intf, true);
  KT_EXPECT_TRUE(t, !f.udev->ep_in[1] && !f.udev->ep_out[1] && !f.udev->ep_in[3]);
  KT_EXPECT_TRUE(t, f.udev->ep_in[0] == &f.udev->ep0);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_stop_endpoint),
    KTEST_CASE(t_stop_device_and_interface),
};

}  // namespace

KTEST_SUITE(usb_ifchange, cases);
