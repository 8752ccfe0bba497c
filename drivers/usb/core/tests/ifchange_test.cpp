// Turning endpoints on and off: a stopped endpoint is disabled and its
// queued URBs are given back with -ESHUTDOWN; with the reset flag its table
// slot is cleared (endpoint 0 keeps its slots in both directions); stopping
// a device's endpoints from a first number leaves the lower ones alone;
// an interface's endpoints start and stop with its current alternate setting.
// Configurations set, reset and removed; an interface de-authorised loses
// its driver and is not bound again by authorising it.
#include "model_hcd.h"

#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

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
    m->reset_endpoints = 0;  // the root hub's configuration is not counted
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

// A device with one configuration (value `value`) of one vendor interface
// with a bulk IN endpoint, covered by two interface associations.
struct config_fixture {
  struct model_hcd *m = nullptr;
  struct usb_device *udev = nullptr;
  struct model_usb_device dev = {};
  u8 device_desc[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 0, 0, 0, 1};
  u8 config[41] = {9,    2,    41,   0, 1, 1, 0,    0x80, 50,                  // configuration
                   8,    0x0b, 0,    1, 0xff, 0, 0, 0,                         // IAD 1
                   8,    0x0b, 0,    1, 0xfe, 0, 0, 0,                         // IAD 2, same interface
                   9,    4,    0,    0, 1, 0xff, 0, 0, 0,                      // interface 0
                   7,    5,    0x81, 2, 0x00, 0x02, 0};                        // bulk IN 1
  const u8 *configs[1] = {config};
  u16 lens[1] = {41};

  bool up(int value) {
    config[5] = (u8)value;
    m = model_hcd_create(HCD_USB2 | HCD_BH | HCD_DMA, false);
    if (!m || model_hcd_add(m)) return false;
    dev.device_desc = device_desc;
    dev.configs = configs;
    dev.config_lens = lens;
    dev.stall_config_index = -1;
    udev = model_hcd_attach(m, 1, &dev, USB_SPEED_HIGH);
    if (!udev) return false;
    udev->bus_mA = 500;
    if (usb_fetch_configurations(udev)) return false;
    return device_add(&udev->dev) == 0;
  }
  ~config_fixture() {
    if (udev) {
      usb_lock_device(udev);
      usb_set_configuration(udev, -1);
      usb_unlock_device(udev);
      device_del(&udev->dev);
    }
    model_hcd_release(m);
  }
};

bool last_request_is(const struct model_usb_device &d, u8 type, u8 request, u16 value, u16 index) {
  const struct usb_ctrlrequest &r = d.last_request;
  return r.bRequestType == type && r.bRequest == request && r.wValue == value && r.wIndex == index;
}

void t_set_configuration(struct ktest *t) {
  config_fixture f;
  KT_ASSERT_TRUE(t, f.up(1));
  struct usb_device *udev = f.udev;
  ktest_capture_buffer<2048> cap;
  usb_lock_device(udev);
  cap.start();
  int r = usb_set_configuration(udev, 1);
  cap.stop();
  KT_ASSERT_EQ(t, r, 0);
  KT_EXPECT_TRUE(t, last_request_is(f.dev, 0, USB_REQ_SET_CONFIGURATION, 1, 0));
  KT_EXPECT_EQ(t, udev->state, USB_STATE_CONFIGURED);
  KT_ASSERT_TRUE(t, udev->actconfig == &udev->config[0]);
  struct usb_interface *intf = udev->actconfig->interface[0];
  KT_ASSERT_TRUE(t, intf != nullptr);
  char name[32];
  snprintf(name, sizeof(name), "%d-1:1.0", udev->bus->busnum);
  KT_EXPECT_STREQ(t, dev_name(&intf->dev), name);
  KT_EXPECT_TRUE(t, device_is_registered(&intf->dev));
  KT_EXPECT_EQ(t, intf->minor, -1);
  KT_EXPECT_TRUE(t, udev->ep_in[1] == &intf->cur_altsetting->endpoint[0] && udev->ep_in[1]->enabled);
  // Two associations cover interface 0: the first is taken, the second reported once.
  KT_EXPECT_TRUE(t, intf->intf_assoc == udev->actconfig->intf_assoc[0]);
  KT_EXPECT_TRUE(t, strstr(cap.buf, "Interface #0 referenced by multiple IADs") != nullptr);
  KT_EXPECT_TRUE(t, strstr(strstr(cap.buf, "multiple IADs") + 1, "multiple IADs") == nullptr);

  // A device that stalls SET_INTERFACE (the quirk counts as a stall) on its only altsetting: accepted, halts cleared.
  // Selecting the current altsetting again keeps its endpoint devices, made once.
  struct device *ep_dev = intf->cur_altsetting->endpoint[0].ep_dev;
  KT_EXPECT_TRUE(t, ep_dev != nullptr && device_is_registered(ep_dev));
  udev->quirks |= USB_QUIRK_NO_SET_INTF;
  unsigned int before = f.dev.control_requests;
  cap.start();
  KT_EXPECT_EQ(t, usb_set_interface(udev, 0, 0), 0);
  KT_EXPECT_EQ(t, f.dev.control_requests, before + 1);
  KT_EXPECT_TRUE(t, last_request_is(f.dev, USB_RECIP_ENDPOINT, USB_REQ_CLEAR_FEATURE, 0, 0x81));
  KT_EXPECT_TRUE(t, udev->ep_in[1] && udev->ep_in[1]->enabled);
  udev->quirks &= ~USB_QUIRK_NO_SET_INTF;
  KT_EXPECT_EQ(t, usb_set_interface(udev, 0, 0), 0);
  cap.stop();
  KT_EXPECT_TRUE(t, last_request_is(f.dev, USB_RECIP_INTERFACE, USB_REQ_SET_INTERFACE, 0, 0));
  KT_EXPECT_TRUE(t, !cap.has("duplicate"));
  KT_EXPECT_TRUE(t, intf->cur_altsetting->endpoint[0].ep_dev == ep_dev);

  // Refusals: an altsetting or interface that does not exist, a configuration that does not.
  cap.start();
  KT_EXPECT_EQ(t, usb_set_interface(udev, 0, 5), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("selecting invalid altsetting 5"));
  KT_EXPECT_EQ(t, usb_set_interface(udev, 3, 0), -EINVAL);
  KT_EXPECT_EQ(t, usb_set_configuration(udev, 2), -EINVAL);
  KT_EXPECT_TRUE(t, udev->actconfig != nullptr);

  // Resetting the configuration sends it again and keeps the interfaces
  // (their files and endpoint devices stay, made once).
  cap.start();
  KT_EXPECT_EQ(t, usb_reset_configuration(udev), 0);
  cap.stop();
  KT_EXPECT_TRUE(t, !cap.has("duplicate"));
  KT_EXPECT_TRUE(t, last_request_is(f.dev, 0, USB_REQ_SET_CONFIGURATION, 1, 0));
  KT_EXPECT_TRUE(t, udev->actconfig->interface[0] == intf && udev->ep_in[1] != nullptr);

  // -1 removes the interfaces, sends SET_CONFIGURATION 0 and leaves the device addressed.
  KT_EXPECT_EQ(t, usb_set_configuration(udev, -1), 0);
  KT_EXPECT_TRUE(t, last_request_is(f.dev, 0, USB_REQ_SET_CONFIGURATION, 0, 0));
  KT_EXPECT_EQ(t, udev->state, USB_STATE_ADDRESS);
  KT_EXPECT_TRUE(t, udev->actconfig == nullptr && udev->config[0].interface[0] == nullptr);
  KT_EXPECT_TRUE(t, udev->ep_in[1] == nullptr && udev->ep_in[0] == &udev->ep0);

  // A queued change for a device configured directly meanwhile is dropped.
  KT_EXPECT_EQ(t, usb_driver_set_configuration(udev, 1), 0);
  KT_EXPECT_EQ(t, usb_set_configuration(udev, 1), 0);
  KT_EXPECT_EQ(t, usb_set_configuration(udev, -1), 0);
  usb_unlock_device(udev);
  model_hcd_settle();
  KT_EXPECT_TRUE(t, udev->actconfig == nullptr);
}

void t_config_zero(struct ktest *t) {
  // A device whose only configuration is numbered 0 is configured with a warning.
  config_fixture f;
  KT_ASSERT_TRUE(t, f.up(0));
  ktest_capture_buffer<1024> cap;
  usb_lock_device(f.udev);
  cap.start();
  int r = usb_set_configuration(f.udev, 0);
  cap.stop();
  usb_unlock_device(f.udev);
  KT_EXPECT_EQ(t, r, 0);
  KT_EXPECT_TRUE(t, cap.has("config 0 descriptor??"));
  KT_EXPECT_TRUE(t, f.udev->actconfig == &f.udev->config[0]);
  KT_EXPECT_EQ(t, f.udev->state, USB_STATE_CONFIGURED);
}

unsigned int auth_probes, auth_disconnects;
int auth_probe(struct usb_interface *, const struct usb_id_entry *) {
  auth_probes++;
  return 0;
}
void auth_disconnect(struct usb_interface *) { auth_disconnects++; }

void t_interface_authorization(struct ktest *t) {
  // De-authorising a bound interface forces its driver off; authorising it again binds nothing.
  config_fixture f;
  KT_ASSERT_TRUE(t, f.up(1));
  static const struct usb_id_entry table[] = {
      {USB_DEVICE_ID_MATCH_DEVICE, 0x1234, 0x5678, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {},
  };
  static struct usb_driver drv;
  memset(&drv, 0, sizeof(drv));
  drv.name = "kt_usb_auth";
  drv.probe = auth_probe;
  drv.disconnect = auth_disconnect;
  drv.id_table = table;
  auth_probes = auth_disconnects = 0;
  KT_ASSERT_EQ(t, usb_register(&drv), 0);
  usb_lock_device(f.udev);
  KT_EXPECT_EQ(t, usb_set_configuration(f.udev, 1), 0);
  usb_unlock_device(f.udev);
  struct usb_interface *intf = f.udev->actconfig ? f.udev->actconfig->interface[0] : nullptr;
  KT_ASSERT_TRUE(t, intf != nullptr);
  KT_EXPECT_EQ(t, intf->authorized, 1u);
  KT_EXPECT_TRUE(t, intf->dev.driver == &drv.drvwrap.driver);
  unsigned int probes = auth_probes, disconnects = auth_disconnects;

  usb_interface_deauthorize(intf);
  KT_EXPECT_EQ(t, intf->authorized, 0u);
  KT_EXPECT_EQ(t, auth_disconnects, disconnects + 1);
  KT_EXPECT_TRUE(t, intf->dev.driver == nullptr);
  usb_interface_deauthorize(intf);  // already off: nothing more
  KT_EXPECT_EQ(t, auth_disconnects, disconnects + 1);
  usb_interface_authorize(intf);
  KT_EXPECT_EQ(t, intf->authorized, 1u);
  KT_EXPECT_EQ(t, auth_probes, probes);
  KT_EXPECT_TRUE(t, intf->dev.driver == nullptr);
  usb_deregister(&drv);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_set_configuration),
    KTEST_CASE(t_interface_authorization),
    KTEST_CASE(t_config_zero),
    KTEST_CASE(t_stop_endpoint),
    KTEST_CASE(t_stop_device_and_interface),
};

}  // namespace

KTEST_SUITE(usb_ifchange, cases);
