// Synchronous messages against modelled devices: the language-id rules of
// usb_string (a 2-byte string 0, a failing string 0 remembered without new
// traffic), the length-0 string repair, descriptor reads of the wrong
// type, control sends and receives, bulk and interrupt messages (the
// interval of an interrupt endpoint), GET_STATUS, clearing a halt,
// scatter-gather batches (whole and failing), and the CDC header parser.
#include "model_hcd.h"

#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mm.h"
#include "nolvo/scatterlist.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

ktest_capture_buffer<4096> capture;

struct fixture {
  struct model_hcd *m = nullptr;
  struct usb_device *udev = nullptr;
  struct model_usb_device dev = {};
  u8 device_desc[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 3, 1};
  struct usb_endpoint_entry eps[3] = {};
  u8 in_data[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

  bool up() {
    m = model_hcd_create(HCD_USB2 | HCD_BH | HCD_DMA, false);
    if (!m || model_hcd_add(m)) return false;
    dev.device_desc = device_desc;
    dev.stall_config_index = -1;
    dev.in_data = in_data;
    dev.in_len = sizeof(in_data);
    udev = model_hcd_attach(m, 2, &dev, USB_SPEED_HIGH);
    if (!udev) return false;
    static const struct usb_endpoint_descriptor descs[3] = {
        {7, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_BULK, 512, 0, 0, 0},
        {7, USB_DT_ENDPOINT, 0x02, USB_ENDPOINT_XFER_BULK, 512, 0, 0, 0},
        {7, USB_DT_ENDPOINT, 0x83, USB_ENDPOINT_XFER_INT, 64, 0, 0, 0},
    };
    model_hcd_configure(udev, eps, descs, 3);
    return true;
  }
  ~fixture() { model_hcd_release(m); }
};

void t_strings(struct ktest *t) {
  static const struct model_string strings[] = {{1, "Pelcorn"}, {2, "Router"}, {0, nullptr}};
  {
    // String 0 of two bytes: English, announced once; string 0 is not read again.
    fixture f;
    static const u8 short0[2] = {2, USB_DT_STRING};
    f.dev.strings = strings;
    f.dev.string0 = short0;
    f.dev.string0_len = 2;
    KT_ASSERT_TRUE(t, f.up());
    char buf[64];
    capture.start();
    KT_EXPECT_EQ(t, usb_string(f.udev, 1, buf, sizeof(buf)), 7);
    unsigned int after_first = f.dev.control_requests;
    KT_EXPECT_EQ(t, usb_string(f.udev, 2, buf, sizeof(buf)), 6);
    capture.stop();
    KT_EXPECT_STREQ(t, buf, "Router");
    KT_EXPECT_EQ(t, f.udev->string_langid, 0x0409);
    KT_EXPECT_EQ(t, capture.count("language id specifier not provided by device, defaulting to English"), 1u);
    KT_EXPECT_EQ(t, f.dev.last_request.wIndex, 0x0409);
    KT_EXPECT_EQ(t, f.dev.control_requests - after_first, 1u);  // string 2 alone
    KT_EXPECT_EQ(t, f.dev.last_request.wValue, 0x0302);
    // A cut buffer, a bad index, a suspended device.
    KT_EXPECT_EQ(t, usb_string(f.udev, 1, buf, 4), 3);
    KT_EXPECT_STREQ(t, buf, "Pel");
    KT_EXPECT_EQ(t, usb_string(f.udev, 0, buf, sizeof(buf)), -EINVAL);
    KT_EXPECT_EQ(t, usb_string(f.udev, 256, buf, sizeof(buf)), -EINVAL);
    char *dup = usb_dup_string(f.udev, 1);
    KT_ASSERT_TRUE(t, dup != nullptr);
    KT_EXPECT_STREQ(t, dup, "Pelcorn");
    kfree(dup);
    KT_EXPECT_TRUE(t, usb_dup_string(f.udev, 0) == nullptr);
    f.udev->state = USB_STATE_SUSPENDED;
    KT_EXPECT_EQ(t, usb_string(f.udev, 1, buf, sizeof(buf)), -EHOSTUNREACH);
    f.udev->state = USB_STATE_CONFIGURED;
  }
  {
    // A failing string 0: -32 now and later, without new traffic.
    fixture f;
    static const u8 none[1] = {0};
    f.dev.strings = strings;
    f.dev.string0 = none;
    f.dev.string0_len = 0;  // stalls
    KT_ASSERT_TRUE(t, f.up());
    char buf[64];
    capture.start();
    KT_EXPECT_EQ(t, usb_string(f.udev, 1, buf, sizeof(buf)), -EPIPE);
    capture.stop();
    KT_EXPECT_TRUE(t, capture.has("string descriptor 0 read error: -32"));
    unsigned int seen = f.dev.control_requests;
    KT_EXPECT_EQ(t, usb_string(f.udev, 2, buf, sizeof(buf)), -EPIPE);
    KT_EXPECT_EQ(t, f.dev.control_requests, seen);
  }
  {
    // A string reporting length 0 with two printable code units is taken as 6 bytes.
    fixture f;
    static const u8 raw[8] = {0, USB_DT_STRING, 'O', 0, 'K', 0, 0x01, 0x02};
    f.dev.raw_string = raw;
    f.dev.raw_string_len = sizeof(raw);
    f.dev.raw_string_index = 5;
    KT_ASSERT_TRUE(t, f.up());
    char buf[16];
    KT_EXPECT_EQ(t, usb_string(f.udev, 5, buf, sizeof(buf)), 2);
    KT_EXPECT_STREQ(t, buf, "OK");
  }
}

void t_descriptor_and_control(struct ktest *t) {
  fixture f;
  KT_ASSERT_TRUE(t, f.up());
  u8 *buf = (u8 *)kzalloc(64, GFP_KERNEL);
  KT_EXPECT_EQ(t, usb_get_descriptor(f.udev, USB_DT_DEVICE, 0, buf, 18), 18);
  KT_EXPECT_EQ(t, usb_get_descriptor(f.udev, USB_DT_DEVICE, 0, buf, 0), -EINVAL);
  // A device answering with the wrong type: -61 after three tries.
  f.device_desc[1] = USB_DT_CONFIG;
  unsigned int before = f.dev.control_requests;
  KT_EXPECT_EQ(t, usb_get_descriptor(f.udev, USB_DT_DEVICE, 0, buf, 18), -ENODATA);
  KT_EXPECT_EQ(t, f.dev.control_requests - before, 3u);
  f.device_desc[1] = USB_DT_DEVICE;
  KT_EXPECT_EQ(t, usb_read_device_descriptor(f.udev, 19), -EINVAL);
  KT_EXPECT_EQ(t, usb_read_device_descriptor(f.udev, 8), 8);

  // Sends without data stage; receives that must be exact.
  KT_EXPECT_EQ(t, usb_control_msg_send(f.udev, 0, USB_REQ_SET_CONFIGURATION, 0, 1, 0, nullptr, 0, 1000, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, f.dev.last_request.bRequest, USB_REQ_SET_CONFIGURATION);
  KT_EXPECT_EQ(t, f.dev.last_request.wLength, 0);
  u8 desc[18];
  KT_EXPECT_EQ(t, usb_control_msg_recv(f.udev, 0, USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, 0x0100, 0, desc, 18, 1000,
                                       GFP_KERNEL),
               0);
  KT_EXPECT_EQ(t, desc[8], 0x34);
  KT_EXPECT_EQ(t, usb_control_msg_recv(f.udev, 0, USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, 0x0100, 0, desc, 17, 1000,
                                       GFP_KERNEL),
               0);
  KT_EXPECT_EQ(t, usb_control_msg_recv(f.udev, 0, USB_REQ_GET_STATUS, USB_DIR_IN, 0, 0, desc, 4, 1000, GFP_KERNEL),
               -EINVAL);  // 2 of 4 bytes
  KT_EXPECT_EQ(t, usb_control_msg_recv(f.udev, 0, USB_REQ_GET_STATUS, USB_DIR_IN, 0, 0, nullptr, 4, 1000, GFP_KERNEL),
               -EINVAL);
  KT_EXPECT_EQ(t, usb_control_msg_send(f.udev, 1, 0, 0, 0, 0, nullptr, 0, 1000, GFP_KERNEL), -EINVAL);  // bulk ep

  // GET_STATUS: the standard two bytes; precision time measurement only for the device.
  u16 status = 0;
  KT_EXPECT_EQ(t, usb_get_status(f.udev, USB_RECIP_DEVICE, USB_STATUS_TYPE_STANDARD, 0, &status), 0);
  KT_EXPECT_EQ(t, status, 1);
  u32 ptm;
  KT_EXPECT_EQ(t, usb_get_status(f.udev, USB_RECIP_INTERFACE, USB_STATUS_TYPE_PTM, 0, &ptm), -EINVAL);
  KT_EXPECT_EQ(t, usb_get_status(f.udev, USB_RECIP_DEVICE, 7, 0, &ptm), -EINVAL);
  // Anything but the whole status is -EIO: a stalled request (the model stalls
  // GET_STATUS to an interface) and 2 bytes where 4 were asked.
  status = 0x5a5a;
  KT_EXPECT_EQ(t, usb_get_status(f.udev, USB_RECIP_INTERFACE, USB_STATUS_TYPE_STANDARD, 0, &status), -EIO);
  KT_EXPECT_EQ(t, status, 0x5a5a);
  KT_EXPECT_EQ(t, usb_get_status(f.udev, USB_RECIP_DEVICE, USB_STATUS_TYPE_PTM, 0, &ptm), -EIO);

  // Clearing a halt: CLEAR_FEATURE to the endpoint, then the host side's reset.
  unsigned int resets = f.m->reset_endpoints;
  KT_EXPECT_EQ(t, usb_clear_halt(f.udev, usb_rcvbulkpipe(f.udev, 1)), 0);
  KT_EXPECT_EQ(t, f.dev.last_request.bRequestType, USB_RECIP_ENDPOINT);
  KT_EXPECT_EQ(t, f.dev.last_request.bRequest, USB_REQ_CLEAR_FEATURE);
  KT_EXPECT_EQ(t, f.dev.last_request.wIndex, 0x81);
  KT_EXPECT_EQ(t, f.m->reset_endpoints, resets + 1);
  kfree(buf);
}

void t_bulk_and_interrupt(struct ktest *t) {
  fixture f;
  KT_ASSERT_TRUE(t, f.up());
  u8 *buf = (u8 *)kzalloc(64, GFP_KERNEL);
  int actual = -1;
  KT_EXPECT_EQ(t, usb_bulk_msg(f.udev, usb_rcvbulkpipe(f.udev, 1), buf, 64, &actual, 1000), 0);
  KT_EXPECT_EQ(t, actual, 16);
  KT_EXPECT_EQ(t, buf[0], 9);
  memset(buf, 0x33, 8);
  KT_EXPECT_EQ(t, usb_bulk_msg(f.udev, usb_sndbulkpipe(f.udev, 2), buf, 8, &actual, 1000), 0);
  KT_EXPECT_EQ(t, f.dev.out_len, 8u);
  KT_EXPECT_EQ(t, usb_bulk_msg(f.udev, usb_sndbulkpipe(f.udev, 7), buf, 8, &actual, 1000), -EINVAL);
  KT_EXPECT_EQ(t, usb_bulk_msg(f.udev, usb_sndbulkpipe(f.udev, 2), buf, -1, &actual, 1000), -EINVAL);
  // An interrupt endpoint reached through a bulk pipe: an interrupt URB, bInterval 0 gives 1.
  KT_EXPECT_EQ(t, usb_bulk_msg(f.udev, usb_rcvbulkpipe(f.udev, 3), buf, 8, &actual, 1000), 0);
  KT_EXPECT_EQ(t, f.dev.last_interval, 1);
  KT_EXPECT_TRUE(t, usb_pipeint(f.dev.last_pipe));
  // A failing transfer reports its status; a held one times out and is killed.
  f.dev.fail_next_status = -EPIPE;
  KT_EXPECT_EQ(t, usb_interrupt_msg(f.udev, usb_rcvintpipe(f.udev, 3), buf, 8, &actual, 1000), -EPIPE);
  f.m->hold_urbs = true;
  KT_EXPECT_EQ(t, usb_bulk_msg(f.udev, usb_rcvbulkpipe(f.udev, 1), buf, 8, &actual, 50), -ETIMEDOUT);
  KT_EXPECT_EQ(t, actual, 0);
  KT_EXPECT_TRUE(t, list_empty(&f.eps[0].urb_list));
  kfree(buf);
}

void set_buf(struct scatterlist *sg, void *buf, unsigned int len) {
  sg_set_page(sg, virt_to_page(buf), len, (unsigned int)((unsigned long)buf & ~PAGE_MASK));
}

struct model_hcd *sg_model;
void answer_first_fn(struct work_item *) { model_hcd_complete_one(sg_model); }
struct delayed_work_item answer_first;

void t_sg_batches(struct ktest *t) {
  INIT_DELAYED_WORK(&answer_first, answer_first_fn);
  fixture f;
  KT_ASSERT_TRUE(t, f.up());
  u8 *bufs = (u8 *)kzalloc(3 * 64, GFP_KERNEL);
  struct scatterlist sg[3];
  sg_init_table(sg, 3);
  for (int i = 0; i < 3; i++) set_buf(&sg[i], bufs + 64 * i, 32);

  struct usb_sg_batch io;
  KT_EXPECT_EQ(t, usb_sg_init(&io, f.udev, usb_rcvctrlpipe(f.udev, 0), 0, sg, 3, 0, GFP_KERNEL), -EINVAL);
  KT_EXPECT_EQ(t, usb_sg_init(&io, f.udev, usb_rcvbulkpipe(f.udev, 1), 0, sg, 0, 0, GFP_KERNEL), -EINVAL);

  // One URB per entry (the model takes no scatter lists): 16 bytes of each.
  KT_ASSERT_EQ(t, usb_sg_init(&io, f.udev, usb_rcvbulkpipe(f.udev, 1), 0, sg, 3, 0, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, io.entries, 3);
  usb_sg_wait(&io);
  KT_EXPECT_EQ(t, io.status, -EREMOTEIO);  // short packets are errors on IN batches
  // Bulk OUT, length cut to 40 bytes over two entries.
  KT_ASSERT_EQ(t, usb_sg_init(&io, f.udev, usb_sndbulkpipe(f.udev, 2), 0, sg, 3, 40, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, io.entries, 2);
  usb_sg_wait(&io);
  KT_EXPECT_EQ(t, io.status, 0);
  KT_EXPECT_EQ(t, io.bytes, 40u);
  KT_EXPECT_TRUE(t, io.dev == nullptr);

  // All three queued, the first fails with -32: the later ones are unlinked.
  f.dev.fail_next_status = -EPIPE;
  f.m->hold_urbs = true;
  unsigned int before = f.m->enqueued, dequeued = f.m->dequeued;
  KT_ASSERT_EQ(t, usb_sg_init(&io, f.udev, usb_sndbulkpipe(f.udev, 2), 0, sg, 3, 0, GFP_KERNEL), 0);
  sg_model = f.m;
  schedule_delayed_work(&answer_first, 3);
  usb_sg_wait(&io);
  KT_EXPECT_EQ(t, io.status, -EPIPE);
  KT_EXPECT_EQ(t, io.bytes, 0u);
  KT_EXPECT_EQ(t, f.m->enqueued - before, 3u);
  KT_EXPECT_EQ(t, f.m->dequeued - dequeued, 2u);
  f.m->hold_urbs = false;
  kfree(bufs);
}

void t_cdc_header(struct ktest *t) {
  static const u8 buf[] = {
      5,  0x24, 0x00, 0x10, 0x01,                     // header
      0,                                              // a garbage byte
      5,  0x24, 0x06, 0,    1,                        // union
      5,  0x24, 0x06, 2,    3,                        // a second union: skipped
      4,  0x24, 0x02, 0x02,                           // ACM
      13, 0x24, 0x0f, 1,    0, 0, 0, 0, 0, 0, 0, 0, 0,  // Ethernet
      4,  0x21, 1,    2,                              // not class-specific
      3,  0x24, 0xab,                                 // phonet magic
      3,  0x24, 0x77,                                 // unknown subtype
  };
  struct usb_interface intf = {};
  device_initialize(&intf.dev);
  struct usb_cdc_header_set hdr;
  capture.start();
  int n = cdc_parse_cdc_header(&hdr, &intf, buf, sizeof(buf));
  capture.stop();
  KT_EXPECT_EQ(t, n, 5);
  KT_EXPECT_TRUE(t, hdr.usb_cdc_header_desc == &buf[0]);
  KT_EXPECT_TRUE(t, hdr.usb_cdc_union_desc == &buf[6]);
  KT_EXPECT_TRUE(t, hdr.usb_cdc_acm_descriptor != nullptr && hdr.usb_cdc_ether_desc != nullptr);
  KT_EXPECT_TRUE(t, hdr.phonet_magic_present);
  KT_EXPECT_TRUE(t, capture.has("skipping garbage byte"));
  KT_EXPECT_TRUE(t, capture.has("More than one union descriptor, skipping ..."));
  KT_EXPECT_TRUE(t, capture.has("skipping garbage\n"));
  // A second header is an error; a length past the end ends the walk.
  static const u8 twice[] = {5, 0x24, 0, 1, 1, 5, 0x24, 0, 1, 1};
  KT_EXPECT_EQ(t, cdc_parse_cdc_header(&hdr, &intf, twice, sizeof(twice)), -EINVAL);
  static const u8 past[] = {5, 0x24, 0, 1, 1, 9, 0x24, 0x01};
  capture.start();
  KT_EXPECT_EQ(t, cdc_parse_cdc_header(&hdr, &intf, past, sizeof(past)), 1);
  capture.stop();
  KT_EXPECT_TRUE(t, capture.has("invalid descriptor buffer length"));
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_strings),    KTEST_CASE(t_descriptor_and_control), KTEST_CASE(t_bulk_and_interrupt),
    KTEST_CASE(t_sg_batches), KTEST_CASE(t_cdc_header),
};

}  // namespace

KTEST_SUITE(usb_message, cases);
