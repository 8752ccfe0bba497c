// The host-controller framework and the software root hub on the model
// controller: bus numbers and the adding sequence with its unwinding, a
// death before the root hub registers, removal without a registered root
// hub, bus time, streams, root-hub descriptor reads (8 and 64 bytes, the
// single-TT patch, string 3, the stall of string 4), the status URB's
// buffer rule and port-change delivery, and the bandwidth calls.
#include "model_hcd.h"
#include "../../../base/tests/device_fixture.h"

#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/platform_device.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/utsname.h"

namespace {

void t_bus_time(struct ktest *t) {
  static const struct {
    int speed, in, isoc, bytes;
    long ns;
  } cases[] = {
      {USB_SPEED_FULL, 1, 1, 0, 258 + 8268},
      {USB_SPEED_FULL, 0, 1, 0, 258 + 7265},
      {USB_SPEED_FULL, 1, 0, 0, 258 + 10107},
      {USB_SPEED_HIGH, 1, 1, 0, 644},
      {USB_SPEED_HIGH, 1, 0, 0, 927},
      {USB_SPEED_HIGH, 0, 1, 64, 1888},
      {USB_SPEED_LOW, 1, 0, 6, 105717},
      {USB_SPEED_LOW, 0, 0, 0, 67840},
      {USB_SPEED_FULL, 1, 0, 64, 60239},
      {USB_SPEED_WIRELESS, 1, 0, 0, -1},
      {USB_SPEED_SUPER, 1, 0, 0, -1},
  };
  for (const auto &c : cases) KT_EXPECT_EQ(t, usb_calc_bus_time(c.speed, c.in, c.isoc, c.bytes), c.ns);
}

// Reads from the root hub through the normal message path.
int rh_get(struct usb_hcd *hcd, u8 type, u8 index, u8 *buf, u16 len) {
  struct usb_device *rh = hcd->self.root_hub;
  return usb_control_msg(rh, usb_rcvctrlpipe(rh, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, (u16)((type << 8) | index),
                         0, buf, len, 1000);
}

void t_add_registers_bus_and_root_hub(struct ktest *t) {
  struct model_hcd *m = model_hcd_create(HCD_USB2 | HCD_BH | HCD_DMA, false);
  KT_ASSERT_TRUE(t, m != nullptr);
  ktest_capture_buffer<2048> cap;
  cap.start();
  int r = model_hcd_add(m);
  cap.stop();
  KT_ASSERT_EQ(t, r, 0);
  struct usb_hcd *hcd = m->hcd;
  KT_EXPECT_EQ(t, hcd->self.busnum, 1);  // the first controller of the boot
  KT_EXPECT_TRUE(t, cap.has("Model Host Controller"));
  KT_EXPECT_TRUE(t, cap.has("new USB bus registered, assigned bus number"));
  KT_EXPECT_EQ(t, hcd->state, HC_STATE_RUNNING);
  KT_EXPECT_TRUE(t, hcd_flag(hcd, HCD_FLAG_HW_ACCESSIBLE) && hcd_flag(hcd, HCD_FLAG_RH_RUNNING));
  KT_EXPECT_TRUE(t, hcd->rh_registered && hcd->rh_pollable);
  struct usb_device *rh = hcd->self.root_hub;
  KT_ASSERT_TRUE(t, rh != nullptr);
  KT_EXPECT_EQ(t, rh->devnum, 1);
  KT_EXPECT_EQ(t, rh->speed, USB_SPEED_HIGH);
  KT_EXPECT_EQ(t, rh->descriptor.bcdUSB, 0x0200);
  KT_EXPECT_EQ(t, rh->descriptor.bDeviceClass, USB_CLASS_HUB);
  KT_EXPECT_EQ(t, rh->descriptor.idProduct, 2);
  char name[16];
  snprintf(name, sizeof(name), "usb%d", hcd->self.busnum);
  KT_EXPECT_STREQ(t, dev_name(&rh->dev), name);
  KT_EXPECT_TRUE(t, device_is_registered(&rh->dev));

  // The irq-less controller prints no interrupt line; the bus is released on removal.
  int busnum = hcd->self.busnum;
  usb_get_hcd(hcd);
  cap.start();
  model_hcd_remove(m);
  cap.stop();
  KT_EXPECT_EQ(t, hcd->kref, 1);  // the root hub was released
  usb_put_hcd(hcd);
  char msg[40];
  snprintf(msg, sizeof(msg), "USB bus %d deregistered", busnum);
  KT_EXPECT_TRUE(t, cap.has("remove, state 1"));
  KT_EXPECT_TRUE(t, cap.has(msg));

  // The number is free again: the next controller gets the lowest free one.
  struct model_hcd *m2 = model_hcd_create(HCD_USB11 | HCD_BH, false);
  KT_ASSERT_TRUE(t, m2 != nullptr);
  KT_ASSERT_EQ(t, model_hcd_add(m2), 0);
  KT_EXPECT_EQ(t, m2->hcd->self.busnum, busnum);
  KT_EXPECT_EQ(t, m2->hcd->self.root_hub->speed, USB_SPEED_FULL);
  model_hcd_remove(m2);
}

void t_add_unwinds(struct ktest *t) {
  static const struct {
    int fail_reset, fail_start;
    bool poll_in_start;
    const char *msg;
  } cases[] = {
      {-5, 0, false, "can't setup: -5"},
      {0, -19, false, "startup error -19"},
      // A start that polled the root hub (arming its timer) and then failed:
      // no poll may outlive the failure, nor the controller it reads.
      {0, -19, true, "startup error -19"},
  };
  for (const auto &c : cases) {
    struct model_hcd *m = model_hcd_create(HCD_USB2 | HCD_BH | HCD_DMA, false);
    KT_ASSERT_TRUE(t, m != nullptr);
    m->fail_reset = c.fail_reset;
    m->fail_start = c.fail_start;
    m->set_pollable = m->poll_in_start = c.poll_in_start;
    ktest_capture_buffer<2048> cap;
    cap.start();
    int r = model_hcd_add(m);
    cap.stop();
    KT_EXPECT_EQ(t, r, c.fail_reset ? c.fail_reset : c.fail_start);
    KT_EXPECT_TRUE(t, cap.has(c.msg));
    KT_EXPECT_TRUE(t, cap.has("deregistered"));
    KT_EXPECT_TRUE(t, m->hcd->self.root_hub == nullptr);
    KT_EXPECT_TRUE(t, m->hcd->pool[0] == nullptr);
    KT_EXPECT_EQ(t, m->hcd->state, HC_STATE_HALT);
    KT_EXPECT_FALSE(t, m->hcd->rh_pollable);
    KT_EXPECT_FALSE(t, hcd_flag(m->hcd, HCD_FLAG_POLL_RH));
    KT_EXPECT_FALSE(t, timer_pending(&m->hcd->rh_timer));
    KT_EXPECT_EQ(t, m->stopped, 0u);  // a controller whose start failed is not stopped
    if (timer_pending(&m->hcd->rh_timer)) del_timer(&m->hcd->rh_timer);  // keep a failing run from polling freed memory
    model_hcd_destroy(m);
  }
  // A controller speed outside the table.
  struct model_hcd *m = model_hcd_create(0x0070 | HCD_BH, false);
  KT_ASSERT_TRUE(t, m != nullptr);
  KT_EXPECT_EQ(t, model_hcd_add(m), -EINVAL);
  model_hcd_destroy(m);
}

void t_death_before_root_hub(struct ktest *t) {
  // Dying in start: the root hub cannot even be read, and adding fails cleanly.
  struct model_hcd *m = model_hcd_create(HCD_USB2 | HCD_BH, false);
  KT_ASSERT_TRUE(t, m != nullptr);
  m->die_in_start = true;
  KT_EXPECT_EQ(t, model_hcd_add(m), -ESHUTDOWN);
  KT_EXPECT_EQ(t, m->stopped, 1u);
  model_hcd_destroy(m);

  // Dying while the root hub registers (its hub descriptor is read by the hub
  // driver): the death is acted on right after the registration.
  m = model_hcd_create(HCD_USB3 | HCD_BH, false);
  KT_ASSERT_TRUE(t, m != nullptr);
  m->die_in_hub_descriptor = true;
  ktest_capture_buffer<2048> cap;
  cap.start();
  int r = model_hcd_add(m);
  cap.stop();
  KT_ASSERT_EQ(t, r, 0);
  // The death is announced on the root hub once it is registered.
  device_fixture::listen_uevents();
  flush_work(&m->hcd->died_work);
  device_fixture::stop_uevents();
  KT_EXPECT_TRUE(t, device_fixture::uevent_starts("offline@"));
  KT_EXPECT_TRUE(t, device_fixture::uevent_has("ERROR=DEAD"));
  KT_EXPECT_EQ(t, cap.count("HC died; cleaning up"), 2u);
  KT_EXPECT_TRUE(t, m->hcd->rh_registered);
  KT_EXPECT_TRUE(t, hcd_flag(m->hcd, HCD_FLAG_DEAD));
  KT_EXPECT_FALSE(t, hcd_flag(m->hcd, HCD_FLAG_RH_RUNNING));
  KT_EXPECT_EQ(t, m->hcd->self.root_hub->state, USB_STATE_NOTATTACHED);
  // The root hub may no longer be talked to.
  u8 *buf = (u8 *)kmalloc(18, GFP_KERNEL);
  KT_EXPECT_EQ(t, rh_get(m->hcd, USB_DT_DEVICE, 0, buf, 18), -ENODEV);
  kfree(buf);
  model_hcd_settle();
  model_hcd_remove(m);
}

void t_remove_without_registered_root_hub(struct ktest *t) {
  struct model_hcd *m = model_hcd_create(HCD_USB2 | HCD_BH, false);
  KT_ASSERT_TRUE(t, m != nullptr);
  set_bit(HCD_FLAG_DEFER_RH_REGISTER, &m->hcd->flags);
  KT_ASSERT_EQ(t, model_hcd_add(m), 0);
  KT_EXPECT_FALSE(t, m->hcd->rh_registered);
  struct usb_device *rh = m->hcd->self.root_hub;
  KT_EXPECT_FALSE(t, device_is_registered(&rh->dev));
  ktest_capture_buffer<1024> cap;
  struct usb_hcd *hcd = usb_get_hcd(m->hcd);
  cap.start();
  model_hcd_remove(m);  // no disconnect of an unregistered root hub
  cap.stop();
  KT_EXPECT_EQ(t, hcd->kref, 1);  // the root hub was released with its controller reference
  usb_put_hcd(hcd);
  KT_EXPECT_TRUE(t, cap.has("remove, state 1"));
  KT_EXPECT_TRUE(t, cap.has("deregistered"));
}

void t_streams(struct ktest *t) {
  struct model_hcd *m = model_hcd_create(HCD_USB3 | HCD_BH, false);
  KT_ASSERT_TRUE(t, m != nullptr);
  KT_ASSERT_EQ(t, model_hcd_add(m), 0);
  struct usb_device *udev = model_hcd_attach(m, 1, nullptr, USB_SPEED_HIGH);
  KT_ASSERT_TRUE(t, udev != nullptr);
  struct usb_interface intf = {};
  intf.dev.parent = &udev->dev;
  struct usb_endpoint_entry ep = {}, intr = {};
  ep.desc.bmAttributes = USB_ENDPOINT_XFER_BULK;
  intr.desc.bmAttributes = USB_ENDPOINT_XFER_INT;
  struct usb_endpoint_entry *eps[1] = {&ep};
  struct usb_endpoint_entry *mixed[2] = {&ep, &intr};
  KT_EXPECT_EQ(t, usb_alloc_streams(&intf, eps, 1, 4, GFP_KERNEL), -EINVAL);  // high speed
  udev->speed = USB_SPEED_SUPER;
  KT_EXPECT_EQ(t, usb_alloc_streams(&intf, eps, 1, 4, GFP_KERNEL), -ENODEV);  // not configured
  udev->state = USB_STATE_CONFIGURED;
  KT_EXPECT_EQ(t, usb_alloc_streams(&intf, mixed, 2, 4, GFP_KERNEL), -EINVAL);  // not bulk
  KT_EXPECT_EQ(t, usb_alloc_streams(&intf, eps, 1, 4, GFP_KERNEL), 4);
  KT_EXPECT_EQ(t, ep.streams, 4);
  KT_EXPECT_EQ(t, usb_alloc_streams(&intf, eps, 1, 4, GFP_KERNEL), -EINVAL);  // already has streams
  KT_EXPECT_EQ(t, usb_free_streams(&intf, eps, 1, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, ep.streams, 0);
  KT_EXPECT_EQ(t, usb_free_streams(&intf, eps, 1, GFP_KERNEL), -EINVAL);  // none left
  model_hcd_remove(m);
}

// Bandwidth: the controller's add, drop, check and reset slots in the order
// they are called, each call logged as a letter and an endpoint address.
struct bw_log {
  char text[64];
  unsigned int n;
  int fail_add;  // endpoint address whose add fails (0: none)
  int check;     // the check slot's answer
  void put(char c, int addr) {
    if (n + 4 < sizeof(text)) n += (unsigned int)snprintf(text + n, sizeof(text) - n, "%c%x ", c, addr);
  }
} bw;
int bw_add(struct usb_hcd *, struct usb_device *, struct usb_endpoint_entry *ep) {
  bw.put('a', ep->desc.bEndpointAddress);
  return ep->desc.bEndpointAddress == bw.fail_add ? -ENOSPC : 0;
}
int bw_drop(struct usb_hcd *, struct usb_device *, struct usb_endpoint_entry *ep) {
  bw.put('d', ep->desc.bEndpointAddress);
  return 0;
}
int bw_check(struct usb_hcd *, struct usb_device *) {
  bw.put('c', 0);
  return bw.check;
}
void bw_reset(struct usb_hcd *, struct usb_device *) { bw.put('r', 0); }

void t_bandwidth(struct ktest *t) {
  struct model_hcd *m = model_hcd_create(HCD_USB3 | HCD_BH, false);
  KT_ASSERT_TRUE(t, m != nullptr);
  KT_ASSERT_EQ(t, model_hcd_add(m), 0);
  struct usb_device *udev = model_hcd_attach(m, 1, nullptr, USB_SPEED_SUPER);
  KT_ASSERT_TRUE(t, udev != nullptr);
  static struct usb_endpoint_entry eps[2];
  static const struct usb_endpoint_descriptor descs[2] = {
      {7, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_BULK, 512, 0, 0, 0},
      {7, USB_DT_ENDPOINT, 0x02, USB_ENDPOINT_XFER_BULK, 512, 0, 0, 0},
  };
  model_hcd_configure(udev, eps, descs, 2);
  // The new configuration: interface 0 lists altsetting 1 (endpoint 0x83) before altsetting 0 (0x84).
  static struct usb_endpoint_entry alt_eps[2];
  alt_eps[0].desc = {7, USB_DT_ENDPOINT, 0x83, USB_ENDPOINT_XFER_INT, 8, 4, 0, 0};
  alt_eps[1].desc = {7, USB_DT_ENDPOINT, 0x84, USB_ENDPOINT_XFER_INT, 8, 4, 0, 0};
  static struct usb_altsetting alts[2];
  memset(alts, 0, sizeof(alts));
  alts[0].desc.bInterfaceNumber = alts[1].desc.bInterfaceNumber = 7;  // an interface the device lacks
  alts[0].desc.bAlternateSetting = 1;
  alts[0].desc.bNumEndpoints = 1;
  alts[0].endpoint = &alt_eps[0];
  alts[1].desc.bNumEndpoints = 1;
  alts[1].endpoint = &alt_eps[1];
  static struct usb_altsetting_set set = {2, 1, alts};
  static struct usb_config_entry config;
  memset(&config, 0, sizeof(config));
  config.desc.bNumInterfaces = 1;
  config.intf_cache[0] = &set;

  m->ops.add_endpoint = bw_add;
  m->ops.drop_endpoint = bw_drop;
  m->ops.check_bandwidth = bw_check;
  m->ops.reset_bandwidth = bw_reset;
  static const struct {
    struct usb_config_entry *config;
    bool iface;  // an interface change
    int fail_add, check, ret;
    const char *calls;
  } cases[] = {
      {nullptr, false, 0, 0, 0, "d81 d2 c0 "},              // every endpoint dropped, then the check
      {nullptr, false, 0, -ENOSPC, -ENOSPC, "d81 d2 c0 r0 "},  // a failed check is reset
      {&config, false, 0, 0, 0, "d81 d2 a84 c0 "},          // altsetting 0, wherever it is listed
      {&config, false, 0x84, 0, -ENOSPC, "d81 d2 a84 r0 "},   // a failed add stops the sequence
      {nullptr, true, 0, 0, -EINVAL, ""},
  };
  for (const auto &c : cases) {
    memset(&bw, 0, sizeof(bw));
    bw.fail_add = c.fail_add;
    bw.check = c.check;
    KT_EXPECT_EQ(t, usb_hcd_alloc_bandwidth(udev, c.config, c.iface ? &alts[0] : nullptr, c.iface ? &alts[1] : nullptr),
                 c.ret);
    KT_EXPECT_STREQ(t, bw.text, c.calls);
  }
  m->ops.check_bandwidth = nullptr;
  model_hcd_remove(m);
}

void t_root_hub_descriptors(struct ktest *t) {
  struct model_hcd *m = model_hcd_create(HCD_USB2 | HCD_BH | HCD_DMA, true);
  KT_ASSERT_TRUE(t, m != nullptr);
  KT_ASSERT_EQ(t, model_hcd_add(m), 0);
  u8 *buf = (u8 *)kzalloc(256, GFP_KERNEL);

  KT_EXPECT_EQ(t, rh_get(m->hcd, USB_DT_DEVICE, 0, buf, 8), 8);
  KT_EXPECT_EQ(t, buf[0], 18);
  KT_EXPECT_EQ(t, buf[7], 64);
  memset(buf, 0, 256);
  KT_EXPECT_EQ(t, rh_get(m->hcd, USB_DT_DEVICE, 0, buf, 64), 18);
  KT_EXPECT_EQ(t, buf[6], 1);  // one transaction translator
  KT_EXPECT_EQ(t, buf[8] | (buf[9] << 8), NOLVO_USB_RH_VENDOR);
  KT_EXPECT_EQ(t, buf[14], 3);
  KT_EXPECT_EQ(t, buf[15], 2);
  KT_EXPECT_EQ(t, buf[16], 1);

  // The configuration with the wake-up patch (the root hub can wake).
  KT_EXPECT_EQ(t, rh_get(m->hcd, USB_DT_CONFIG, 0, buf, 255), 25);
  KT_EXPECT_EQ(t, buf[7], 0xe0);
  KT_EXPECT_EQ(t, buf[18 + 2], 0x81);
  KT_EXPECT_EQ(t, buf[18 + 4], 4);
  KT_EXPECT_EQ(t, buf[18 + 6], 12);

  // Strings: the language table, the bus name, the product, and "Nolvo <release> <driver>".
  KT_EXPECT_EQ(t, rh_get(m->hcd, USB_DT_STRING, 0, buf, 255), 4);
  KT_EXPECT_EQ(t, buf[2] | (buf[3] << 8), 0x0409);
  char text[128];
  KT_EXPECT_GT(t, usb_string(m->hcd->self.root_hub, 3, text, sizeof(text)), 0);
  char want[128];
  snprintf(want, sizeof(want), "Nolvo %s model_hcd", UTS_RELEASE);
  KT_EXPECT_STREQ(t, text, want);
  KT_EXPECT_GT(t, usb_string(m->hcd->self.root_hub, 1, text, sizeof(text)), 0);
  KT_EXPECT_STREQ(t, text, dev_name(&m->pdev->dev));
  KT_EXPECT_GT(t, usb_string(m->hcd->self.root_hub, 2, text, sizeof(text)), 0);
  KT_EXPECT_STREQ(t, text, "Model Host Controller");
  KT_EXPECT_EQ(t, rh_get(m->hcd, USB_DT_STRING, 4, buf, 255), -EPIPE);
  // A description too long for one descriptor: string 3 is cut at 254 bytes (126 characters).
  static char longdesc[160];
  memset(longdesc, 'x', sizeof(longdesc) - 1);
  const char *desc = m->ops.description;
  m->ops.description = longdesc;
  memset(buf, 0, 256);
  KT_EXPECT_EQ(t, rh_get(m->hcd, USB_DT_STRING, 3, buf, 255), 254);
  KT_EXPECT_EQ(t, buf[0], 254);
  KT_EXPECT_EQ(t, buf[252], 'x');
  m->ops.description = desc;
  // Unknown descriptor types stall; a buffer shorter than wLength stalls.
  KT_EXPECT_EQ(t, rh_get(m->hcd, 0x21, 0, buf, 16), -EPIPE);

  // Standard requests answered here.
  struct usb_device *rh = m->hcd->self.root_hub;
  u16 status = 0;
  KT_EXPECT_EQ(t, usb_get_status(rh, USB_RECIP_DEVICE, USB_STATUS_TYPE_STANDARD, 0, &status), 0);
  KT_EXPECT_EQ(t, status & 1, 1);
  u8 cfg = 0;
  KT_EXPECT_EQ(t, usb_control_msg_recv(rh, 0, USB_REQ_GET_CONFIGURATION, USB_DIR_IN, 0, 0, &cfg, 1, 1000, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, cfg, 1);
  // Hub-class requests go to the driver.
  u8 hubdesc[16] = {};
  KT_EXPECT_EQ(t, usb_control_msg(rh, usb_rcvctrlpipe(rh, 0), USB_REQ_GET_DESCRIPTOR, 0xa0, 0x2900, 0, buf, 16, 1000), 9);
  memcpy(hubdesc, buf, 9);
  KT_EXPECT_EQ(t, hubdesc[1], 0x29);

  // A buffer larger than wLength: the answer is cut to wLength, never longer.
  struct usb_ctrlrequest *setup = (struct usb_ctrlrequest *)kzalloc(8, GFP_KERNEL);
  *setup = {USB_DIR_IN, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 0, 8};
  struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
  struct completion done;
  init_completion(&done);
  usb_fill_control_urb(urb, rh, usb_rcvctrlpipe(rh, 0), (unsigned char *)setup, buf, 64,
                       [](struct urb *u) { complete((struct completion *)u->context); }, &done);
  KT_ASSERT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  KT_EXPECT_GT(t, (long)wait_for_completion_timeout(&done, 100), 0L);
  KT_EXPECT_EQ(t, urb->status, 0);
  KT_EXPECT_EQ(t, urb->actual_length, 8u);
  // wLength past the buffer stalls.
  setup->wLength = 65;
  reinit_completion(&done);
  KT_ASSERT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  KT_EXPECT_GT(t, (long)wait_for_completion_timeout(&done, 100), 0L);
  KT_EXPECT_EQ(t, urb->status, -EPIPE);
  usb_free_urb(urb);
  kfree(setup);
  kfree(buf);
  model_hcd_remove(m);
}

struct status_probe {
  struct completion done;
  int status;
  unsigned int len;
};

void status_complete(struct urb *urb) {
  struct status_probe *p = (struct status_probe *)urb->context;
  p->status = urb->status;
  p->len = urb->actual_length;
  complete(&p->done);
}

void t_status_urb(struct ktest *t) {
  struct model_hcd *m = model_hcd_create(HCD_USB2 | HCD_BH, false);
  KT_ASSERT_TRUE(t, m != nullptr);
  KT_ASSERT_EQ(t, model_hcd_add(m), 0);
  struct usb_device *rh = m->hcd->self.root_hub;
  // The root hub's status endpoint, as the hub driver would enable it.
  static struct usb_endpoint_entry ep;
  memset(&ep, 0, sizeof(ep));
  ep.desc = {7, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_INT, 4, 12, 0, 0};
  INIT_LIST_HEAD(&ep.urb_list);
  usb_start_endpoint(rh, &ep, false);
  rh->state = USB_STATE_CONFIGURED;

  struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
  u8 *buf = (u8 *)kzalloc(4, GFP_KERNEL);
  struct status_probe probe;
  init_completion(&probe.done);
  usb_fill_int_urb(urb, rh, usb_rcvintpipe(rh, 1), buf, 1, status_complete, &probe, 12);

  // 8 ports need 2 bytes; 7 ports fit in 1.
  rh->maxchild = 8;
  KT_EXPECT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), -EINVAL);
  rh->maxchild = 7;
  KT_ASSERT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  // A second status URB while one waits.
  struct urb *second = usb_alloc_urb(0, GFP_KERNEL);
  usb_fill_int_urb(second, rh, usb_rcvintpipe(rh, 1), buf, 2, status_complete, &probe, 12);
  KT_EXPECT_EQ(t, usb_submit_urb(second, GFP_KERNEL), -EINVAL);
  usb_free_urb(second);

  // A port change is delivered on the next poll.
  m->port_change = 1 << 3;
  usb_hcd_poll_rh_status(m->hcd);
  KT_EXPECT_GT(t, (long)wait_for_completion_timeout(&probe.done, 100), 0L);
  KT_EXPECT_EQ(t, probe.status, 0);
  KT_EXPECT_EQ(t, probe.len, 1u);
  KT_EXPECT_EQ(t, buf[0], 1 << 3);

  // A change without a status URB waits for the next one (old-style polling answers on the timer).
  m->port_change = 1 << 2;
  usb_hcd_poll_rh_status(m->hcd);
  KT_EXPECT_FALSE(t, hcd_flag(m->hcd, HCD_FLAG_POLL_PENDING));  // old polling without a URB does not ask

  // Unlinking the queued status URB gives it back with the unlink status.
  reinit_completion(&probe.done);
  KT_ASSERT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, usb_unlink_urb(urb), -EINPROGRESS);
  KT_EXPECT_GT(t, (long)wait_for_completion_timeout(&probe.done, 100), 0L);
  KT_EXPECT_EQ(t, probe.status, -ECONNRESET);

  usb_free_urb(urb);
  kfree(buf);
  model_hcd_remove(m);

  // New-style polling: a change without a status URB is remembered and
  // answered as soon as the next one is queued.
  m = model_hcd_create(HCD_USB2 | HCD_BH, false);
  KT_ASSERT_TRUE(t, m != nullptr);
  m->set_pollable = true;
  KT_ASSERT_EQ(t, model_hcd_add(m), 0);
  rh = m->hcd->self.root_hub;
  memset(&ep, 0, sizeof(ep));
  ep.desc = {7, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_INT, 4, 12, 0, 0};
  INIT_LIST_HEAD(&ep.urb_list);
  usb_start_endpoint(rh, &ep, false);
  rh->state = USB_STATE_CONFIGURED;
  KT_EXPECT_TRUE(t, timer_pending(&m->hcd->rh_timer));  // POLL_RH keeps the timer going
  m->port_change = 1 << 5;
  usb_hcd_poll_rh_status(m->hcd);
  KT_EXPECT_TRUE(t, hcd_flag(m->hcd, HCD_FLAG_POLL_PENDING));
  urb = usb_alloc_urb(0, GFP_KERNEL);
  buf = (u8 *)kzalloc(4, GFP_KERNEL);
  init_completion(&probe.done);
  m->port_change = 1 << 5;  // still changed when the timer asks again
  usb_fill_int_urb(urb, rh, usb_rcvintpipe(rh, 1), buf, 2, status_complete, &probe, 12);
  KT_ASSERT_EQ(t, usb_submit_urb(urb, GFP_KERNEL), 0);
  KT_EXPECT_GT(t, (long)wait_for_completion_timeout(&probe.done, 50), 0L);
  KT_EXPECT_EQ(t, buf[0], 1 << 5);
  KT_EXPECT_FALSE(t, hcd_flag(m->hcd, HCD_FLAG_POLL_PENDING));
  usb_free_urb(urb);
  kfree(buf);
  model_hcd_remove(m);
}

unsigned int mon_submits, mon_errors, mon_completes;
void mon_submit(struct usb_bus *, struct urb *) { mon_submits++; }
void mon_error(struct usb_bus *, struct urb *, int) { mon_errors++; }
void mon_complete(struct usb_bus *, struct urb *, int) { mon_completes++; }
const struct usb_mon_operations mon_ops_rec = {mon_submit, mon_error, mon_complete};

void t_pairs_and_monitor(struct ktest *t) {
  // A primary and its shared controller share the two mutexes and point at each other.
  struct model_hcd *m = model_hcd_create(HCD_USB3 | HCD_BH, false);
  KT_ASSERT_TRUE(t, m != nullptr);
  struct usb_hcd *primary = m->hcd;
  KT_EXPECT_TRUE(t, usb_hcd_is_primary_hcd(primary));
  struct usb_hcd *shared = usb_create_shared_hcd(&m->ops, &m->pdev->dev, "shared", primary);
  KT_ASSERT_TRUE(t, shared != nullptr);
  KT_EXPECT_TRUE(t, shared->primary_hcd == primary && primary->primary_hcd == primary);
  KT_EXPECT_TRUE(t, shared->shared_hcd == primary && primary->shared_hcd == shared);
  KT_EXPECT_TRUE(t, shared->address0_mutex == primary->address0_mutex);
  KT_EXPECT_TRUE(t, shared->bandwidth_mutex == primary->bandwidth_mutex);
  KT_EXPECT_TRUE(t, usb_hcd_is_primary_hcd(primary));
  KT_EXPECT_FALSE(t, usb_hcd_is_primary_hcd(shared));
  KT_EXPECT_STREQ(t, shared->product_desc, "Model Host Controller");
  KT_EXPECT_EQ(t, shared->speed, HCD_USB3);
  usb_put_hcd(shared);  // the survivor keeps the mutexes
  KT_EXPECT_TRUE(t, primary->shared_hcd == nullptr && primary->primary_hcd == nullptr);
  KT_EXPECT_TRUE(t, primary->address0_mutex != nullptr);
  KT_EXPECT_TRUE(t, usb_get_hcd(nullptr) == nullptr);

  // The monitor: one at a time; a monitored bus reports submissions and completions.
  ktest_capture_buffer<512> cap;
  cap.start();
  usb_mon_deregister();
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("USB: monitor was not registered"));
  KT_ASSERT_EQ(t, usb_mon_register(&mon_ops_rec), 0);
  KT_EXPECT_EQ(t, usb_mon_register(&mon_ops_rec), -EBUSY);
  KT_ASSERT_EQ(t, model_hcd_add(m), 0);
  m->hcd->self.monitored = 1;
  u8 *buf = (u8 *)kmalloc(18, GFP_KERNEL);
  mon_submits = mon_errors = mon_completes = 0;
  KT_EXPECT_EQ(t, rh_get(m->hcd, USB_DT_DEVICE, 0, buf, 18), 18);
  KT_EXPECT_EQ(t, rh_get(m->hcd, 0x21, 0, buf, 18), -EPIPE);
  KT_EXPECT_EQ(t, mon_submits, 2u);
  KT_EXPECT_EQ(t, mon_completes, 2u);
  KT_EXPECT_EQ(t, mon_errors, 0u);
  m->hcd->self.monitored = 0;
  usb_mon_deregister();
  kfree(buf);
  model_hcd_remove(m);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_pairs_and_monitor),
    KTEST_CASE(t_bus_time),
    KTEST_CASE(t_add_registers_bus_and_root_hub),
    KTEST_CASE(t_add_unwinds),
    KTEST_CASE(t_death_before_root_hub),
    KTEST_CASE(t_remove_without_registered_root_hub),
    KTEST_CASE(t_streams),
    KTEST_CASE(t_bandwidth),
    KTEST_CASE(t_root_hub_descriptors),
    KTEST_CASE(t_status_urb),
};

}  // namespace

KTEST_SUITE(usb_hcd, cases);
