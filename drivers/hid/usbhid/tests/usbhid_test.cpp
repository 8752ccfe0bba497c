// The USB HID transport on the model host controller: an interface built by
// hand whose class requests, interrupt-in reports and interrupt-out
// reports this suite answers itself (the rest goes to the model). Probe and
// its refusals, the boot keyboard's Num Lock, reports through hidraw,
// synchronous requests, the queues, stalls, error recovery and resets;
// hiddev's nodes, ioctls, record formats and its full ring.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/hid.h"
#include "nolvo/hiddev.h"
#include "nolvo/hidraw.h"
#include "nolvo/jiffies.h"
#include "nolvo/kdev_t.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/usb.h"
#include "nolvo/usb_hcd.h"
#include "../../../usb/core/tests/model_hcd.h"
#include "../usbhid.h"
#include "../../tests/test_hid.h"

namespace {

constexpr unsigned long UADDR = 0x30000000;
ktest_capture_buffer<8192> cap;

// A vendor device with a feature report 3 and an input report 1.
const u8 vendor[] = {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x85, 0x01, 0x09, 0x02, 0x15, 0x00, 0x26, 0xff, 0x00,
                     0x75, 0x08, 0x95, 0x04, 0x81, 0x02, 0x85, 0x03, 0x09, 0x03, 0x95, 0x02, 0xb1, 0x02, 0xc0};

const u8 device_desc[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 0, 0, 0, 1};

// The modelled HID function and what it saw.
// Device resets the transport asks for (the interface's reset work).
int resets_asked;
void count_reset(struct work_item *work) {
  resets_asked++;
  usb_put_intf(container_of(work, struct usb_interface, reset_ws));
}

struct hid_function {
  struct model_hcd *m;
  struct model_usb_device mdev;
  struct usb_device *udev;
  struct usb_interface *intf;
  struct usb_altsetting alt;
  struct usb_endpoint_entry eps[2];
  u8 hid_desc[9];
  const u8 *rdesc;
  unsigned int rdesc_len;
  int (*model_enqueue)(struct usb_hcd *, struct urb *, gfp_t);
  // answers
  int get_report_status[4];  // statuses of the next Get_Reports (0: answer)
  int get_report_next;
  u8 feature[8];
  bool hold_out;
  bool changed_descriptor;
  // what it saw
  struct urb *held_in;
  struct urb *held_out;  // with hold_out, until the suite gives it back
  int in_submits, set_idles, get_reports, set_reports, clear_halts, out_reports, descriptor_reads;
  u8 last_out[64];
  unsigned int last_out_len;
  u16 last_wvalue;
} f;

bool ours(struct urb *urb) { return urb->dev == f.udev; }

// Class requests and the halt clearing of the HID function: the status, or 1 when not one of ours.
int answer_control(const struct usb_ctrlrequest *r, u8 *buf, unsigned int len, u32 *actual) {
  *actual = 0;
  if (r->bRequestType == 0x81 && r->bRequest == USB_REQ_GET_DESCRIPTOR && r->wValue == 0x2200) {
    f.descriptor_reads++;
    unsigned int n = f.rdesc_len < r->wLength ? f.rdesc_len : r->wLength;
    if (n > len) n = len;
    memcpy(buf, f.rdesc, n);
    if (f.changed_descriptor && n) buf[0] ^= 1;
    *actual = n;
    return 0;
  }
  if (r->bRequestType == 0x21 && r->bRequest == HID_REQ_SET_IDLE) {
    f.set_idles++;
    return 0;
  }
  if (r->bRequestType == 0xa1 && r->bRequest == HID_REQ_GET_REPORT) {
    f.get_reports++;
    f.last_wvalue = r->wValue;
    if (f.get_report_next < 4 && f.get_report_status[f.get_report_next]) return f.get_report_status[f.get_report_next++];
    f.get_report_next++;
    unsigned int n = r->wLength < len ? r->wLength : len;
    if (n > sizeof(f.feature)) n = sizeof(f.feature);
    memcpy(buf, f.feature, n);
    *actual = n;
    return 0;
  }
  if (r->bRequestType == 0x21 && r->bRequest == HID_REQ_SET_REPORT) {
    f.set_reports++;
    f.last_wvalue = r->wValue;
    unsigned int n = len < sizeof(f.last_out) ? len : sizeof(f.last_out);
    memcpy(f.last_out, buf, n);
    f.last_out_len = len;
    *actual = len;
    return 0;
  }
  if (r->bRequestType == 0x02 && r->bRequest == USB_REQ_CLEAR_FEATURE) {
    f.clear_halts++;
    return 0;
  }
  return 1;
}

int hid_function_enqueue(struct usb_hcd *hcd, struct urb *urb, gfp_t flags) {
  if (!ours(urb)) return f.model_enqueue(hcd, urb, flags);
  u32 actual = 0;
  int status = 0;
  if (usb_pipecontrol(urb->pipe)) {
    status = answer_control((const struct usb_ctrlrequest *)urb->setup_packet, (u8 *)urb->transfer_buffer,
                            urb->transfer_buffer_length, &actual);
    if (status == 1) return f.model_enqueue(hcd, urb, flags);
  }
  unsigned long irq;
  local_irq_save(irq);
  int rc = usb_hcd_link_urb_to_ep(hcd, urb);
  if (rc) {
    local_irq_restore(irq);
    return rc;
  }
  if (usb_pipeint(urb->pipe) && usb_pipein(urb->pipe)) {
    f.held_in = urb;  // until the suite sends a report
    f.in_submits++;
    local_irq_restore(irq);
    return 0;
  }
  if (usb_pipeint(urb->pipe)) {
    f.out_reports++;
    unsigned int n = urb->transfer_buffer_length < sizeof(f.last_out) ? urb->transfer_buffer_length : 64u;
    memcpy(f.last_out, urb->transfer_buffer, n);
    f.last_out_len = urb->transfer_buffer_length;
    actual = urb->transfer_buffer_length;
    if (f.hold_out) {
      f.held_out = urb;
      local_irq_restore(irq);
      return 0;
    }
  }
  urb->actual_length = actual;
  usb_hcd_unlink_urb_from_ep(hcd, urb);
  usb_hcd_giveback_urb(hcd, urb, status);
  local_irq_restore(irq);
  return 0;
}

// Gives a held URB back with the status, after `fill` has set what it
// carries: false when none is held (or it was unlinked meanwhile).
template <typename Fill>
bool give_back_held(struct urb *&held, int status, Fill fill) {
  unsigned long irq;
  local_irq_save(irq);
  struct urb *urb = held;
  if (!urb || urb->unlinked || list_empty(&urb->urb_list)) {
    local_irq_restore(irq);
    return false;
  }
  held = nullptr;
  fill(urb);
  usb_hcd_unlink_urb_from_ep(f.m->hcd, urb);
  usb_hcd_giveback_urb(f.m->hcd, urb, status);
  local_irq_restore(irq);
  model_hcd_settle();
  return true;
}

// Completes the held interrupt-in URB: false when none is held.
bool send_report(const u8 *data, unsigned int len, int status = 0) {
  return give_back_held(f.held_in, status, [&](struct urb *urb) {
    if (len > urb->transfer_buffer_length) len = urb->transfer_buffer_length;
    if (data) memcpy(urb->transfer_buffer, data, len);
    urb->actual_length = status ? 0 : len;
  });
}

// Completes the held interrupt-out URB with the status: false when none is held.
bool give_back_out(int status) {
  return give_back_held(f.held_out, status, [](struct urb *) {});
}

struct function_shape {
  u8 subclass, protocol;
  bool in, out;
  const u8 *rdesc;
  unsigned int rdesc_len;
  u16 declared_len;  // 0: rdesc_len
};

// Builds the device and its interface; adding the interface binds usbhid.
bool up(const struct function_shape &s) {
  memset(&f, 0, sizeof(f));
  f.m = model_hcd_create(HCD_USB2 | HCD_BH, false);
  if (!f.m) return false;
  f.model_enqueue = f.m->ops.urb_enqueue;
  f.m->ops.urb_enqueue = hid_function_enqueue;
  if (model_hcd_add(f.m)) return false;
  f.mdev.device_desc = device_desc;
  f.udev = model_hcd_attach(f.m, 1, &f.mdev, USB_SPEED_FULL);
  if (!f.udev) return false;
  static struct usb_endpoint_descriptor descs[2];
  int n = 0;
  if (s.in) descs[n++] = {7, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_INT, 8, 10};
  if (s.out) descs[n++] = {7, USB_DT_ENDPOINT, 0x02, USB_ENDPOINT_XFER_INT, 8, 10};
  model_hcd_configure(f.udev, f.eps, descs, n);
  if (device_add(&f.udev->dev)) return false;
  f.rdesc = s.rdesc;
  f.rdesc_len = s.rdesc_len;
  u16 len = s.declared_len ? s.declared_len : (u16)s.rdesc_len;
  const u8 hd[9] = {9, HID_DT_HID, 0x11, 0x01, 0x21, 1, HID_DT_REPORT, (u8)len, (u8)(len >> 8)};
  memcpy(f.hid_desc, hd, 9);
  f.alt.desc = {9, USB_DT_INTERFACE, 0, 0, (u8)n, 3, s.subclass, s.protocol, 0};
  f.alt.extra = f.hid_desc;
  f.alt.extralen = 9;
  f.alt.endpoint = f.eps;
  f.intf = (struct usb_interface *)kzalloc(sizeof(*f.intf), GFP_KERNEL);
  if (!f.intf) return false;
  f.intf->altsetting = &f.alt;
  f.intf->cur_altsetting = &f.alt;
  f.intf->num_altsetting = 1;
  f.intf->minor = -1;
  f.intf->authorized = 1;
  INIT_WORK(&f.intf->reset_ws, count_reset);
  device_initialize(&f.intf->dev);
  f.intf->dev.parent = &f.udev->dev;
  f.intf->dev.bus = &usb_bus_type;
  f.intf->dev.type = &usb_if_device_type;
  dev_set_name(&f.intf->dev, "%d-1:1.0", f.m->hcd->self.busnum);
  cap.start();
  int rc = device_add(&f.intf->dev);
  cap.stop();
  return rc == 0;
}

void down() {
  if (f.intf) {
    device_del(&f.intf->dev);
    put_device(&f.intf->dev);
  }
  if (f.udev) device_del(&f.udev->dev);
  if (f.m) model_hcd_remove(f.m);
  memset(&f, 0, sizeof(f));
}

struct hid_dev *hid_of() { return (struct hid_dev *)usb_get_intfdata(f.intf); }

const struct hid_id_entry any_usb[] = {{BUS_USB, HID_GROUP_ANY, HID_ANY_ID, HID_ANY_ID, 0}, {}};
struct hid_driver plain = {};
// The default bind without the input mapping, so that only hidraw opens the transport.
int plain_probe(struct hid_dev *hdev, const struct hid_id_entry *) {
  int ret = hid_open_report(hdev);
  return ret ? ret : hid_hw_start(hdev, HID_CONN_DEFAULT & ~HID_CONN_INPUT);
}
void bind_plain(struct ktest *t) {
  if (plain.name) return;
  plain.name = "kt-usbhid-plain";
  plain.id_table = any_usb;
  plain.probe = plain_probe;
  KT_EXPECT_EQ(t, hid_register_driver(&plain), 0);
}

// Brings the device up with the plain driver bound: its record, or null
// when a step failed (the case is marked failed).
struct hid_dev *up_plain(struct ktest *t, const struct function_shape &shape) {
  if (!KT_EXPECT_TRUE(t, up(shape))) return nullptr;
  struct hid_dev *hdev = hid_of();
  if (!KT_EXPECT_TRUE(t, hdev != nullptr)) return nullptr;
  bind_plain(t);
  if (!KT_EXPECT_TRUE(t, hdev->driver == &plain)) return nullptr;
  return hdev;
}

using node = test_hidraw_node;

// A boot keyboard: probe (name from the ids, phys, version, NO_GET), the
// default bind with hidraw, Num Lock switched off at start through the
// output endpoint, reports read through hidraw once opened, writes as
// interrupt-out transfers, closing stops the polling.
void t_boot_keyboard(struct ktest *t) {
  ktest_user_window w(t, UADDR);
  KT_ASSERT_TRUE(t, (bool)w);
  KT_ASSERT_TRUE(t, up({1, 1, true, true, test_hid_keyboard, sizeof(test_hid_keyboard), 0}));
  struct hid_dev *hdev = hid_of();
  KT_ASSERT_TRUE(t, hdev != nullptr);
  KT_EXPECT_STREQ(t, hdev->name, "HID 1234:5678");
  char phys[64];
  snprintf(phys, sizeof(phys), "usb-%s-1/input0", f.udev->bus->bus_name);
  KT_EXPECT_STREQ(t, hdev->phys, phys);
  KT_EXPECT_EQ(t, hdev->version, 0x0111u);
  KT_EXPECT_EQ(t, hdev->country, 0x21u);
  KT_EXPECT_TRUE(t, hdev->quirks & HID_Q_NO_GET);
  KT_EXPECT_EQ(t, f.set_idles, 1);
  KT_EXPECT_EQ(t, f.descriptor_reads, 1);
  KT_EXPECT_TRUE(t, hdev->driver == nullptr);  // no HID driver is built in
  cap.start();
  bind_plain(t);
  cap.stop();
  KT_ASSERT_TRUE(t, hdev->driver == &plain);
  KT_EXPECT_TRUE(t, cap.has("USB HID v1.11 Keyboard [HID 1234:5678] on usb-"));
  model_hcd_settle();
  KT_EXPECT_EQ(t, f.out_reports, 1);  // Num Lock off
  KT_EXPECT_EQ(t, f.last_out_len, 1u);
  KT_EXPECT_EQ(t, f.last_out[0], 0);
  KT_EXPECT_EQ(t, f.in_submits, 0);  // nobody listens yet
  struct usbhid_state *u = usbhid_of(hdev);
  KT_EXPECT_EQ(t, u->bufsize, 64u);
  // A Get_Report of a boot keyboard is dropped silently.
  int gets = f.get_reports;
  usbhid_request(hdev, hdev->reports[HID_INPUT_REPORT].by_id[0], HID_REQ_GET_REPORT);
  model_hcd_settle();
  KT_EXPECT_EQ(t, f.get_reports, gets);

  node n;
  KT_ASSERT_EQ(t, n.open(hdev, O_RDWR | O_NONBLOCK), 0);
  KT_EXPECT_EQ(t, f.in_submits, 1);
  KT_EXPECT_TRUE(t, test_bit(USBHID_IN_POLLING, &u->flags));
  const u8 a_key[8] = {0, 0, 0x04, 0, 0, 0, 0, 0};
  KT_ASSERT_TRUE(t, send_report(a_key, 8));
  KT_EXPECT_EQ(t, n.read(w.user(0), 64), 8);
  KT_EXPECT_EQ(t, w.obj<u8>(2), 0x04);
  KT_EXPECT_EQ(t, f.in_submits, 2);  // resubmitted
  // An output report through hidraw: an interrupt-out transfer of the bytes after the id byte 0.
  w.obj<u8>(0) = 0;
  w.obj<u8>(1) = 0x02;
  KT_EXPECT_EQ(t, n.write(w.user(0), 2), 2);
  KT_EXPECT_EQ(t, f.out_reports, 2);
  KT_EXPECT_EQ(t, f.last_out_len, 1u);
  KT_EXPECT_EQ(t, f.last_out[0], 0x02);
  n.close();
  model_hcd_settle();
  KT_EXPECT_FALSE(t, test_bit(USBHID_IN_RUNNING, &u->flags));
  KT_EXPECT_FALSE(t, send_report(a_key, 8));
  down();
}

// Refusals: an interface with only an interrupt-out endpoint; a report
// descriptor length above 4096 (4096 itself is taken).
void t_refusals(struct ktest *t) {
  KT_ASSERT_TRUE(t, up({0, 0, false, true, test_hid_keyboard, sizeof(test_hid_keyboard), 0}));
  KT_EXPECT_TRUE(t, cap.has("couldn't find an input interrupt endpoint"));
  KT_EXPECT_TRUE(t, hid_of() == nullptr);
  down();
  // A valid 4096-byte descriptor: the keyboard's, then Push and Pop pairs, then one empty Usage Page.
  static u8 big[4097];
  memcpy(big, test_hid_keyboard, sizeof(test_hid_keyboard));
  for (unsigned int i = sizeof(test_hid_keyboard); i + 1 < 4095; i += 2) {
    big[i] = 0xa4;
    big[i + 1] = 0xb4;
  }
  big[4095] = 0x04;
  KT_ASSERT_TRUE(t, up({0, 0, true, false, big, 4097, 0}));
  KT_EXPECT_TRUE(t, hid_of() == nullptr);
  KT_EXPECT_TRUE(t, cap.has("can't add hid device: -22"));
  down();
  KT_ASSERT_TRUE(t, up({0, 0, true, false, big, 4096, 0}));
  KT_EXPECT_TRUE(t, hid_of() != nullptr);
  KT_EXPECT_EQ(t, hid_of()->dev_descriptor_len, 4096u);
  down();
}

// Synchronous requests and the control queue on a vendor device without an
// output endpoint: Get_Report of id 0 reads into bytes 1..8 and counts the
// id byte; output_report gives -38 so hidraw falls back to Set_Report; a
// queued Get_Report answered -32 moves on without a message.
void t_requests(struct ktest *t) {
  ktest_user_window w(t, UADDR);
  KT_ASSERT_TRUE(t, (bool)w);
  KT_ASSERT_TRUE(t, up({0, 0, true, false, vendor, sizeof(vendor), 0}));
  struct hid_dev *hdev = hid_of();
  KT_ASSERT_TRUE(t, hdev != nullptr);
  KT_EXPECT_FALSE(t, hdev->quirks & HID_Q_NO_GET);
  bind_plain(t);
  KT_ASSERT_TRUE(t, hdev->driver == &plain);
  for (int i = 0; i < 8; i++) f.feature[i] = (u8)(0x10 + i);
  u8 buf[9] = {};
  KT_EXPECT_EQ(t, usbhid_raw_request(hdev, 0, buf, 9, HID_FEATURE_REPORT, HID_REQ_GET_REPORT), 9);
  KT_EXPECT_EQ(t, f.last_wvalue, 0x0300);
  KT_EXPECT_EQ(t, buf[0], 0);
  KT_EXPECT_EQ(t, buf[1], 0x10);
  KT_EXPECT_EQ(t, buf[8], 0x17);
  KT_EXPECT_EQ(t, usbhid_output_report(hdev, buf, 3), -ENOSYS);
  KT_EXPECT_EQ(t, usbhid_raw_request(hdev, 3, buf, 3, HID_FEATURE_REPORT, 7), -EIO);
  node n;
  KT_ASSERT_EQ(t, n.open(hdev, O_RDWR | O_NONBLOCK), 0);
  w.obj<u8>(0) = 3;
  w.obj<u8>(1) = 0x55;
  w.obj<u8>(2) = 0x66;
  KT_EXPECT_EQ(t, n.write(w.user(0), 3), 3);
  KT_EXPECT_EQ(t, f.set_reports, 1);
  KT_EXPECT_EQ(t, f.last_wvalue, 0x0203);
  KT_EXPECT_EQ(t, f.last_out[0], 3);
  // The control queue: the first Get_Report stalls (report not available), the second is answered.
  struct hid_report *feature = hdev->reports[HID_FEATURE_REPORT].by_id[3];
  KT_ASSERT_TRUE(t, feature != nullptr);
  f.get_report_status[0] = -EPIPE;
  f.get_report_next = 0;
  f.feature[0] = 3;
  f.feature[1] = 0x77;
  cap.start();
  usbhid_request(hdev, feature, HID_REQ_GET_REPORT);
  usbhid_request(hdev, feature, HID_REQ_GET_REPORT);
  KT_EXPECT_EQ(t, usbhid_wait_io(hdev), 0);
  cap.stop();
  KT_EXPECT_EQ(t, f.get_report_next, 2);
  KT_EXPECT_FALSE(t, cap.has("ctrl urb status"));
  // The answer went up the receive path to hidraw: the report's 3 bytes.
  KT_EXPECT_EQ(t, n.read(w.user(0), 64), 3);
  KT_EXPECT_EQ(t, w.obj<u8>(1), 0x77);
  n.close();
  down();
}

// The output queue of a device that never answers holds 63 reports; the
// 64th is refused.
void t_output_queue_full(struct ktest *t) {
  struct hid_dev *hdev = up_plain(t, {0, 0, true, true, test_hid_keyboard, sizeof(test_hid_keyboard), 0});
  KT_ASSERT_TRUE(t, hdev != nullptr);
  model_hcd_settle();
  int before = f.out_reports;
  f.hold_out = true;
  struct hid_report *leds = hdev->reports[HID_OUTPUT_REPORT].by_id[0];
  cap.start();
  for (int i = 0; i < 63; i++) usbhid_request(hdev, leds, HID_REQ_SET_REPORT);
  KT_EXPECT_FALSE(t, cap.has("output queue full"));
  usbhid_request(hdev, leds, HID_REQ_SET_REPORT);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("output queue full"));
  KT_EXPECT_EQ(t, f.out_reports, before + 1);  // one in flight, the others waiting
  down();                             // stopping kills the held URB and frees the queue
}

// A device gone while requests wait (-108): each queue is dropped, and the
// copies of the reports still waiting in it are freed with it.
template <typename Fifo>
int copies_kept(const Fifo &fifo) {
  int n = 0;
  for (const auto &e : fifo)
    if (e.raw_report) n++;
  return n;
}
void t_gone_drops_queues(struct ktest *t) {
  // The output queue: one report in flight, four waiting behind it.
  struct hid_dev *hdev = up_plain(t, {0, 0, true, true, test_hid_keyboard, sizeof(test_hid_keyboard), 0});
  KT_ASSERT_TRUE(t, hdev != nullptr);
  model_hcd_settle();
  struct usbhid_state *u = usbhid_of(hdev);
  f.hold_out = true;
  struct hid_report *leds = hdev->reports[HID_OUTPUT_REPORT].by_id[0];
  for (int i = 0; i < 5; i++) usbhid_request(hdev, leds, HID_REQ_SET_REPORT);
  KT_EXPECT_EQ(t, copies_kept(u->out_fifo), 4);
  cap.start();
  KT_ASSERT_TRUE(t, give_back_out(-ESHUTDOWN));
  cap.stop();
  KT_EXPECT_FALSE(t, cap.has("output irq status"));
  KT_EXPECT_EQ(t, u->out_tail, u->out_head);
  KT_EXPECT_FALSE(t, test_bit(USBHID_OUT_RUNNING, &u->flags));
  KT_EXPECT_EQ(t, copies_kept(u->out_fifo), 0);
  down();
  // The control queue: a Get_Report answered -108 with two Set_Reports behind it.
  hdev = up_plain(t, {0, 0, true, false, vendor, sizeof(vendor), 0});
  KT_ASSERT_TRUE(t, hdev != nullptr);
  u = usbhid_of(hdev);
  struct hid_report *feature = hdev->reports[HID_FEATURE_REPORT].by_id[3];
  KT_ASSERT_TRUE(t, feature != nullptr);
  f.get_report_status[0] = -ESHUTDOWN;
  unsigned long irq;
  local_irq_save(irq);  // all three queued before the first completes
  usbhid_request(hdev, feature, HID_REQ_GET_REPORT);
  usbhid_request(hdev, feature, HID_REQ_SET_REPORT);
  usbhid_request(hdev, feature, HID_REQ_SET_REPORT);
  local_irq_restore(irq);
  KT_EXPECT_EQ(t, usbhid_wait_io(hdev), 0);
  KT_EXPECT_EQ(t, f.get_report_next, 1);
  KT_EXPECT_EQ(t, f.set_reports, 0);
  KT_EXPECT_EQ(t, u->ctrl_tail, u->ctrl_head);
  KT_EXPECT_EQ(t, copies_kept(u->ctrl_fifo), 0);
  down();
}

// A stalled input endpoint is cleared and polling resumes without a reset;
// protocol errors retry after 13, 26, 52, 104 ms and reset the device after 1 s.
void t_errors(struct ktest *t) {
  KT_ASSERT_TRUE(t, up({0, 0, true, false, vendor, sizeof(vendor), 0}));
  struct hid_dev *hdev = hid_of();
  KT_ASSERT_TRUE(t, hdev != nullptr);
  bind_plain(t);
  struct usbhid_state *u = usbhid_of(hdev);
  node n;
  KT_ASSERT_EQ(t, n.open(hdev, O_RDWR | O_NONBLOCK), 0);
  KT_EXPECT_EQ(t, f.in_submits, 1);
  KT_ASSERT_TRUE(t, send_report(nullptr, 0, -EPIPE));
  for (int i = 0; i < 50 && f.in_submits < 2; i++) msleep(5);
  KT_EXPECT_EQ(t, f.clear_halts, 1);
  KT_EXPECT_EQ(t, f.in_submits, 2);
  KT_EXPECT_FALSE(t, test_bit(USBHID_RESET_PENDING, &u->flags));
  // Protocol errors: the delays double to 104 and stay there.
  static const unsigned int delays[] = {13, 26, 52, 104, 104};
  for (unsigned int d : delays) {
    int submits = f.in_submits;
    KT_ASSERT_TRUE(t, send_report(nullptr, 0, -EPROTO));
    KT_EXPECT_EQ(t, u->retry_delay, d);
    for (int i = 0; i < 100 && f.in_submits == submits; i++) msleep(5);
    KT_EXPECT_EQ(t, f.in_submits, submits + 1);
  }
  // Past the second since the episode began: a reset is asked for, unless
  // the bus reported no bandwidth (then the retries go on).
  set_bit(USBHID_NO_BANDWIDTH, &u->flags);
  u->stop_retry = jiffies - 1;
  KT_ASSERT_TRUE(t, send_report(nullptr, 0, -EPROTO));
  KT_EXPECT_FALSE(t, test_bit(USBHID_RESET_PENDING, &u->flags));
  for (int i = 0; i < 100 && !f.held_in; i++) msleep(5);
  clear_bit(USBHID_NO_BANDWIDTH, &u->flags);
  u->stop_retry = jiffies - 1;
  resets_asked = 0;
  KT_ASSERT_TRUE(t, send_report(nullptr, 0, -EPROTO));
  KT_EXPECT_TRUE(t, test_bit(USBHID_RESET_PENDING, &u->flags));
  for (int i = 0; i < 100 && !resets_asked; i++) msleep(5);
  KT_EXPECT_EQ(t, resets_asked, 1);
  n.close();
  down();
}

// Resets: with the descriptor unchanged reports flow again; changed, post-reset gives -1.
void t_reset(struct ktest *t) {
  ktest_user_window w(t, UADDR);
  KT_ASSERT_TRUE(t, (bool)w);
  KT_ASSERT_TRUE(t, up({0, 0, true, false, vendor, sizeof(vendor), 0}));
  struct hid_dev *hdev = hid_of();
  KT_ASSERT_TRUE(t, hdev != nullptr);
  bind_plain(t);
  node n;
  KT_ASSERT_EQ(t, n.open(hdev, O_RDWR | O_NONBLOCK), 0);
  KT_EXPECT_EQ(t, usbhid_driver.pre_reset(f.intf), 0);
  model_hcd_settle();
  KT_EXPECT_FALSE(t, send_report(nullptr, 0));
  int idles = f.set_idles;
  KT_EXPECT_EQ(t, usbhid_driver.post_reset(f.intf), 0);
  KT_EXPECT_EQ(t, f.set_idles, idles + 1);
  const u8 r[5] = {1, 9, 8, 7, 6};
  KT_ASSERT_TRUE(t, send_report(r, 5));
  KT_EXPECT_EQ(t, n.read(w.user(0), 64), 5);
  KT_EXPECT_EQ(t, w.obj<u8>(1), 9);
  KT_EXPECT_EQ(t, usbhid_driver.pre_reset(f.intf), 0);
  f.changed_descriptor = true;
  KT_EXPECT_EQ(t, usbhid_driver.post_reset(f.intf), -1);
  n.close();
  down();
}

// An open file of the device's hiddev node.
struct hiddev_node {
  struct inode inode;
  struct file file;
  int open(struct hid_dev *hdev, unsigned int flags = O_RDONLY | O_NONBLOCK) {
    memset(this, 0, sizeof(*this));
    inode.i_rdev = MKDEV(USB_MAJOR, ((struct hiddev_dev *)hdev->hiddev)->minor);
    file.f_inode = &inode;
    file.f_flags = flags;
    return hiddev_ops.open(&inode, &file);
  }
  ssize_t read(unsigned long ubuf, size_t n) { return hiddev_ops.read(&file, (char *)ubuf, n, nullptr); }
  long ioctl(unsigned int cmd, unsigned long arg) { return hiddev_ops.ioctl(&file, cmd, arg); }
  void close() { hiddev_ops.release(&inode, &file); }
};

// A keyboard (input applications only) gets no hiddev node; a vendor
// application gets one unforced, from minor 96, with its ioctls.
void t_hiddev_ioctls(struct ktest *t) {
  ktest_user_window w(t, UADDR, 2);
  KT_ASSERT_TRUE(t, (bool)w);
  KT_ASSERT_TRUE(t, up({1, 1, true, false, test_hid_keyboard, sizeof(test_hid_keyboard), 0}));
  bind_plain(t);
  KT_ASSERT_TRUE(t, hid_of() != nullptr);
  KT_EXPECT_TRUE(t, hid_of()->hiddev == nullptr);
  KT_EXPECT_FALSE(t, hid_of()->claimed & HID_CLAIM_HIDDEV);
  down();

  KT_ASSERT_TRUE(t, up({0, 0, true, false, vendor, sizeof(vendor), 0}));
  struct hid_dev *hdev = hid_of();
  KT_ASSERT_TRUE(t, hdev != nullptr && hdev->hiddev != nullptr);
  KT_EXPECT_TRUE(t, hdev->claimed & HID_CLAIM_HIDDEV);
  KT_EXPECT_GE(t, ((struct hiddev_dev *)hdev->hiddev)->minor, HIDDEV_MINOR_BASE);
  hiddev_node n;
  KT_ASSERT_EQ(t, n.open(hdev), 0);
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_GET_VERSION, w.user(0)), 0L);
  KT_EXPECT_EQ(t, w.obj<u32>(0), 0x010004u);
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_APPLICATION, 0), 0xff000001L);
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_APPLICATION, 1), (long)-EINVAL);
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_GET_DEVINFO, w.user(0)), 0L);
  struct hiddev_devinfo &info = w.obj<struct hiddev_devinfo>(0);
  KT_EXPECT_EQ(t, info.bustype, 3u);
  KT_EXPECT_EQ(t, info.devnum, (u32)f.udev->devnum);
  KT_EXPECT_EQ(t, (u16)info.vendor, 0x1234);
  KT_EXPECT_EQ(t, (u16)info.product, 0x5678);
  KT_EXPECT_EQ(t, info.num_applications, 1u);
  // Strings: a plain one with its terminator; one of 126 three-byte
  // characters read as at most 255 bytes with the terminator, whole
  // characters only (84 of them); an index the device stalls.
  static const struct model_string strs[] = {{1, "Nolvo"}, {0, nullptr}};
  static u8 euros[254];
  euros[0] = sizeof(euros);
  euros[1] = USB_DT_STRING;
  for (unsigned int i = 2; i < sizeof(euros); i += 2) euros[i] = 0xac, euros[i + 1] = 0x20;
  f.mdev.strings = strs;
  f.mdev.raw_string = euros;
  f.mdev.raw_string_len = sizeof(euros);
  f.mdev.raw_string_index = 2;
  struct hiddev_string_desc &sd = w.obj<struct hiddev_string_desc>(0);
  memset(&sd, 0x55, sizeof(sd));
  sd.index = 1;
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_GET_STRING, w.user(0)), 5L);
  KT_EXPECT_EQ(t, memcmp(sd.value, "Nolvo\0", 6), 0);
  KT_EXPECT_EQ(t, (u8)sd.value[6], 0x55);
  memset(&sd, 0x55, sizeof(sd));
  sd.index = 2;
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_GET_STRING, w.user(0)), 252L);
  KT_EXPECT_EQ(t, memcmp(sd.value, "\xe2\x82\xac", 3), 0);
  KT_EXPECT_EQ(t, sd.value[252], 0);
  KT_EXPECT_EQ(t, (u8)sd.value[253], 0x55);
  sd.index = 9;
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_GET_STRING, w.user(0)), (long)-EINVAL);
  // Report walk: the first input report, then none after it.
  struct hiddev_report_info &ri = w.obj<struct hiddev_report_info>(0);
  ri = {HID_REPORT_TYPE_INPUT, HID_REPORT_ID_FIRST, 0};
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_GET_REPORT_INFO, w.user(0)), 0L);
  KT_EXPECT_EQ(t, ri.report_id, 1u);
  KT_EXPECT_EQ(t, ri.num_fields, 1u);
  ri.report_id |= HID_REPORT_ID_NEXT;
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_GET_REPORT_INFO, w.user(0)), (long)-EINVAL);
  ri = {7, 1, 0};
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_GET_REPORT_INFO, w.user(0)), (long)-EINVAL);
  // Report requests: a Get_Report of the feature report reaches the device;
  // output reports cannot be fetched nor input reports sent.
  int gets = f.get_reports;
  ri = {HID_REPORT_TYPE_FEATURE, 3, 0};
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_GET_REPORT, w.user(0)), 0L);
  model_hcd_settle();
  KT_EXPECT_EQ(t, f.get_reports, gets + 1);
  KT_EXPECT_EQ(t, (unsigned)f.last_wvalue, 0x0303u);
  ri = {HID_REPORT_TYPE_INPUT, 1, 0};
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_SET_REPORT, w.user(0)), (long)-EINVAL);
  ri = {HID_REPORT_TYPE_OUTPUT, 1, 0};
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_GET_REPORT, w.user(0)), (long)-EINVAL);
  ri = {HID_REPORT_TYPE_FEATURE, 9, 0};
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_GET_REPORT, w.user(0)), (long)-EINVAL);
  // Field info: the value count minus one in the index slot.
  struct hiddev_field_info &fi = w.obj<struct hiddev_field_info>(0);
  memset(&fi, 0, sizeof(fi));
  fi.report_type = HID_REPORT_TYPE_INPUT;
  fi.report_id = 1;
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_GET_FIELD_INFO, w.user(0)), 0L);
  KT_EXPECT_EQ(t, fi.field_index, 3u);
  KT_EXPECT_EQ(t, fi.application, 0xff000001u);
  KT_EXPECT_EQ(t, fi.logical_maximum, 255);
  fi.report_id = 1;
  fi.report_type = HID_REPORT_TYPE_INPUT;
  fi.field_index = 1;
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_GET_FIELD_INFO, w.user(0)), (long)-EINVAL);
  // Usages: set and get a feature value, search by usage code, limits.
  struct hiddev_usage_ref &u = w.obj<struct hiddev_usage_ref>(0);
  u = {HID_REPORT_TYPE_FEATURE, 3, 0, 1, 0, 77};
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_SET_USAGE, w.user(0)), 0L);
  u = {HID_REPORT_TYPE_FEATURE, HID_REPORT_ID_UNKNOWN, 0, 0, 0xff000003, 0};
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_GET_USAGE, w.user(0)), 0L);
  KT_EXPECT_EQ(t, u.report_id, 3u);
  u.usage_index = 1;
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_GET_USAGE, w.user(0)), 0L);
  KT_EXPECT_EQ(t, u.value, 77);
  u = {HID_REPORT_TYPE_INPUT, 1, 0, 0, 0, 5};
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_SET_USAGE, w.user(0)), (long)-EINVAL);
  u = {HID_REPORT_TYPE_INPUT, 1, 0, 2, 0, 0};
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_GET_USAGE_CODE, w.user(0)), 0L);
  KT_EXPECT_EQ(t, u.usage_code, 0xff000002u);
  u = {HID_REPORT_TYPE_INPUT, 1, 0, 4, 0, 0};
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_GET_USAGE, w.user(0)), (long)-EINVAL);
  struct hiddev_usage_ref_multi &mu = w.obj<struct hiddev_usage_ref_multi>(0);
  mu.uref = {HID_REPORT_TYPE_INPUT, 1, 0, 0, 0, 0};
  mu.num_values = 1025;
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_GET_USAGES, w.user(0)), (long)-EINVAL);
  mu.num_values = 4;
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_GET_USAGES, w.user(0)), 0L);
  mu.uref.usage_index = 1;
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_GET_USAGES, w.user(0)), (long)-EINVAL);
  // Flags, the name, unknown numbers.
  w.obj<u32>(0) = HIDDEV_FLAG_REPORT;
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_SET_FLAG, w.user(0)), (long)-EINVAL);
  w.obj<u32>(0) = 0x4;
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_SET_FLAG, w.user(0)), (long)-EINVAL);
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_GET_NAME(4), w.user(0)), 4L);
  KT_EXPECT_EQ(t, memcmp(&w.obj<char>(0), "HID ", 4), 0);
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_GET_NAME(64), w.user(0)), (long)strlen(hdev->name) + 1);
  KT_EXPECT_EQ(t, n.ioctl(0x4899, 0), (long)-EINVAL);
  struct hiddev_collection_info &ci = w.obj<struct hiddev_collection_info>(0);
  ci = {0, 0, 0, 0};
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_GET_COLLECTION_INFO, w.user(0)), 0L);
  KT_EXPECT_EQ(t, ci.type, 1u);
  KT_EXPECT_EQ(t, ci.usage, 0xff000001u);
  ci.index = 1;
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_GET_COLLECTION_INFO, w.user(0)), (long)-EINVAL);
  n.close();
  down();
}

// A reader that does not read keeps the oldest 2047 of 3000 records, in
// order; the short read; whole-report records with both flags.
void t_hiddev_ring(struct ktest *t) {
  ktest_user_window w(t, UADDR, 5);
  KT_ASSERT_TRUE(t, (bool)w);
  KT_ASSERT_TRUE(t, up({0, 0, true, false, vendor, sizeof(vendor), 0}));
  struct hid_dev *hdev = hid_of();
  KT_ASSERT_TRUE(t, hdev != nullptr && hdev->hiddev != nullptr);
  hiddev_node n;
  KT_ASSERT_EQ(t, n.open(hdev), 0);
  struct hid_report *r = hdev->reports[HID_INPUT_REPORT].by_id[1];
  KT_ASSERT_TRUE(t, r != nullptr);
  struct hid_field *field = r->fields[0];
  for (int i = 0; i < 3000; i++) hiddev_hid_event(hdev, field, &field->usages[1], i);
  KT_EXPECT_EQ(t, n.read(w.user(0), 7), 0L);
  KT_EXPECT_EQ(t, n.read(w.user(0), 20480), (ssize_t)(2047 * sizeof(struct hiddev_event)));
  bool in_order = true;
  for (int i = 0; i < 2047; i++) {
    const struct hiddev_event &e = w.obj<struct hiddev_event>(i * sizeof(struct hiddev_event));
    if (e.hid != 0xff000002u || e.value != i) in_order = false;
  }
  KT_EXPECT_TRUE(t, in_order);
  KT_EXPECT_EQ(t, n.read(w.user(0), 64), (ssize_t)-EAGAIN);

  // Without the report flag whole reports are not queued; with both flags
  // they read as 24-byte records with field index "none".
  hiddev_report_event(hdev, r);
  KT_EXPECT_EQ(t, n.read(w.user(0), 64), (ssize_t)-EAGAIN);
  w.obj<u32>(0) = HIDDEV_FLAG_UREF | HIDDEV_FLAG_REPORT;
  KT_EXPECT_EQ(t, n.ioctl(HIDDEV_SET_FLAG, w.user(0)), 0L);
  hiddev_hid_event(hdev, field, &field->usages[2], 9);
  hiddev_report_event(hdev, r);
  KT_EXPECT_EQ(t, n.read(w.user(0), 64), (ssize_t)48);
  const struct hiddev_usage_ref &a = w.obj<struct hiddev_usage_ref>(0), &b = w.obj<struct hiddev_usage_ref>(24);
  KT_EXPECT_TRUE(t, a.report_type == HID_REPORT_TYPE_INPUT && a.report_id == 1 && a.field_index == 0 &&
                        a.usage_index == 2 && a.usage_code == 0xff000002u && a.value == 9);
  KT_EXPECT_TRUE(t, b.report_type == HID_REPORT_TYPE_INPUT && b.field_index == HID_FIELD_INDEX_NONE);
  n.close();
  down();
}

// Modules reach the transport's operations table.
void t_exports(struct ktest *t) {
  static const struct ktest_export usbhid_exports[] = {
      KTEST_EXPORT(usb_hid_driver),
  };
  ktest_expect_exported(t, usbhid_exports);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_boot_keyboard), KTEST_CASE(t_refusals), KTEST_CASE(t_requests),
    KTEST_CASE(t_output_queue_full), KTEST_CASE(t_gone_drops_queues), KTEST_CASE(t_errors), KTEST_CASE(t_reset),
    KTEST_CASE(t_hiddev_ioctls), KTEST_CASE(t_hiddev_ring),
    KTEST_CASE(t_exports),
};

}  // namespace

KTEST_SUITE(usbhid, cases);
