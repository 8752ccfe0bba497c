// HID report processing: bit extraction and packing, short and numbered
// reports, array fields pressing and releasing usages, ErrorRollOver, the
// driver's hooks, value ranges on output, the input lock and requests.
#include "nolvo/kernel.h"
#include "nolvo/hid.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/semaphore.h"
#include "nolvo/slab.h"
#include "nolvo/err.h"
#include "nolvo/string.h"
#include "test_hid.h"

namespace {

ktest_capture_buffer<4096> cap;
struct test_hid th;

struct event {
  u32 usage;
  s32 value;
};
struct {
  event e[64];
  int n;
  int raw_events, reports;
  int raw_result;  // what raw_event answers
} seen;

int on_event(struct hid_dev *, struct hid_field *, struct hid_usage *usage, s32 value) {
  if (seen.n < 64) seen.e[seen.n++] = {usage->usage, value};
  return 1;
}
int on_raw_event(struct hid_dev *, struct hid_report *, u8 *, int) {
  seen.raw_events++;
  return seen.raw_result;
}
void on_report(struct hid_dev *, struct hid_report *) { seen.reports++; }

struct hid_driver recorder = {};

bool has_event(u32 usage, s32 value) {
  for (int i = 0; i < seen.n; i++)
    if (seen.e[i].usage == usage && seen.e[i].value == value) return true;
  return false;
}

struct hid_dev *make(struct ktest *t, const u8 *d, unsigned int len) {
  memset(&th, 0, sizeof(th));
  memset(&seen, 0, sizeof(seen));
  recorder.name = "recorder";
  recorder.event = on_event;
  recorder.raw_event = on_raw_event;
  recorder.report = on_report;
  if (!KT_EXPECT_TRUE(t, test_hid_create(&th, d, len, 0x1234, 0x5678) != nullptr)) return nullptr;
  if (!KT_EXPECT_EQ(t, test_hid_parse(th.hdev, &recorder), 0)) return nullptr;
  return th.hdev;
}
void drop() {
  if (th.hdev) {
    th.hdev->driver = nullptr;
    hid_destroy_device(th.hdev);
  }
  th.hdev = nullptr;
}

// Extraction: a 3-bit field at bit 6 spans two bytes; 32 bits read a word;
// n above 32 reads 32 bits with a warning.
void t_bits(struct ktest *t) {
  const u8 bytes[] = {0xc0, 0x01, 0x78, 0x56, 0x34, 0x12, 0xff};
  struct hid_dev *hdev = hid_allocate_device();
  KT_ASSERT_TRUE(t, !IS_ERR(hdev));
  KT_EXPECT_EQ(t, hid_field_extract(hdev, bytes, 6, 3), 7u);
  KT_EXPECT_EQ(t, hid_field_extract(hdev, bytes, 16, 32), 0x12345678u);
  KT_EXPECT_EQ(t, hid_field_extract(hdev, bytes, 0, 0), 0u);
  cap.start();
  KT_EXPECT_EQ(t, hid_field_extract(hdev, bytes, 16, 40), 0x12345678u);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("hid_field_extract() called with n (40) > 32!"));
  put_device(&hdev->dev);
  struct {
    u32 v;
    unsigned int n;
    s32 s;
  } signs[] = {{0x7, 3, -1}, {0x3, 3, 3}, {0x80, 8, -128}, {0x8000, 16, -32768}, {0, 5, 0}, {0x10, 5, -16}};
  for (const auto &c : signs) KT_EXPECT_EQ(t, hid_snto32(c.v, c.n), c.s);
}

// A mouse-like report with a signed 12-bit X and Y after three buttons and
// padding: values read across byte borders, events for each usage.
void t_variable_fields(struct ktest *t) {
  const u8 d[] = {0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01,
                  0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x75, 0x05, 0x95, 0x01, 0x81, 0x03, 0x05, 0x01, 0x09, 0x30,
                  0x09, 0x31, 0x16, 0x01, 0xf8, 0x26, 0xff, 0x07, 0x75, 0x0c, 0x95, 0x02, 0x81, 0x06, 0xc0};
  struct hid_dev *hdev = make(t, d, sizeof(d));
  KT_ASSERT_TRUE(t, hdev != nullptr);
  // buttons 1 and 3; X = -2 (0xffe), Y = 0x123
  u8 r[] = {0x05, 0xfe, 0x3f, 0x12};
  KT_EXPECT_EQ(t, hid_input_report(hdev, HID_INPUT_REPORT, r, sizeof(r), 1), 0);
  KT_EXPECT_EQ(t, seen.raw_events, 1);
  KT_EXPECT_EQ(t, seen.reports, 1);
  KT_EXPECT_EQ(t, seen.n, 5);
  KT_EXPECT_TRUE(t, has_event(0x00090001, 1));
  KT_EXPECT_TRUE(t, has_event(0x00090002, 0));
  KT_EXPECT_TRUE(t, has_event(0x00090003, 1));
  KT_EXPECT_TRUE(t, has_event(0x00010030, -2));
  KT_EXPECT_TRUE(t, has_event(0x00010031, 0x123));
  // raw_event's error is returned and stops processing.
  seen.raw_result = -5;
  seen.n = 0;
  KT_EXPECT_EQ(t, hid_input_report(hdev, HID_INPUT_REPORT, r, sizeof(r), 1), -5);
  KT_EXPECT_EQ(t, seen.n, 0);
  drop();
}

const u8 keys[] = {0x05, 0x07, 0x19, 0x00, 0x29, 0xff, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x03, 0x81,
                   0x00};

// Array fields: {4, 5} to {5, 6} releases 4 and presses 6; ErrorRollOver
// leaves the pressed keys as they were; all released at the end.
void t_array_fields(struct ktest *t) {
  struct hid_dev *hdev = make(t, keys, sizeof(keys));
  KT_ASSERT_TRUE(t, hdev != nullptr);
  u8 a[] = {4, 5, 0};
  KT_EXPECT_EQ(t, hid_input_report(hdev, HID_INPUT_REPORT, a, 3, 1), 0);
  KT_EXPECT_EQ(t, seen.n, 2);
  KT_EXPECT_TRUE(t, has_event(0x00070004, 1));
  KT_EXPECT_TRUE(t, has_event(0x00070005, 1));
  seen.n = 0;
  u8 b[] = {5, 6, 0};
  hid_input_report(hdev, HID_INPUT_REPORT, b, 3, 1);
  KT_EXPECT_EQ(t, seen.n, 2);
  KT_EXPECT_TRUE(t, has_event(0x00070004, 0));
  KT_EXPECT_TRUE(t, has_event(0x00070006, 1));
  seen.n = 0;
  u8 rollover[] = {1, 1, 1};
  hid_input_report(hdev, HID_INPUT_REPORT, rollover, 3, 1);
  KT_EXPECT_EQ(t, seen.n, 0);
  struct hid_field *f = hdev->reports[HID_INPUT_REPORT].by_id[0]->fields[0];
  KT_EXPECT_EQ(t, f->values[0], 5);
  KT_EXPECT_EQ(t, f->values[1], 6);
  seen.n = 0;
  u8 none[] = {0, 0, 0};
  hid_input_report(hdev, HID_INPUT_REPORT, none, 3, 1);
  KT_EXPECT_EQ(t, seen.n, 2);
  KT_EXPECT_TRUE(t, has_event(0x00070005, 0));
  KT_EXPECT_TRUE(t, has_event(0x00070006, 0));
  drop();
}

// Numbered reports: an unknown id gives -1 (0 from the raw path); a short
// report is padded with zeros before its fields are read; an empty one is refused.
void t_numbered_and_short(struct ktest *t) {
  const u8 d[] = {0x05, 0x01, 0x85, 0x02, 0x09, 0x30, 0x09, 0x31, 0x09, 0x32, 0x15, 0x00, 0x26, 0xff, 0x00,
                  0x75, 0x08, 0x95, 0x03, 0x81, 0x02};
  struct hid_dev *hdev = make(t, d, sizeof(d));
  KT_ASSERT_TRUE(t, hdev != nullptr);
  u8 unknown[] = {9, 1, 2, 3};
  KT_EXPECT_EQ(t, hid_input_report(hdev, HID_INPUT_REPORT, unknown, 4, 1), -1);
  KT_EXPECT_EQ(t, hid_report_raw_event(hdev, HID_INPUT_REPORT, unknown, 4, 1), 0);
  KT_EXPECT_EQ(t, seen.n, 0);
  u8 shortr[8] = {2, 0x11, 0xaa, 0xbb, 0xcc};  // the buffer holds the full length
  KT_EXPECT_EQ(t, hid_input_report(hdev, HID_INPUT_REPORT, shortr, 2, 1), 0);
  KT_EXPECT_TRUE(t, has_event(0x00010030, 0x11));
  KT_EXPECT_TRUE(t, has_event(0x00010031, 0));
  KT_EXPECT_TRUE(t, has_event(0x00010032, 0));
  KT_EXPECT_EQ(t, shortr[2], 0);
  KT_EXPECT_EQ(t, hid_input_report(hdev, HID_INPUT_REPORT, shortr, 0, 1), -1);
  KT_EXPECT_EQ(t, hid_input_report(nullptr, HID_INPUT_REPORT, shortr, 2, 1), -19);
  // While a driver is being bound (the input lock held) reports are dropped.
  down(&hdev->input_lock);
  seen.n = 0;
  KT_EXPECT_EQ(t, hid_input_report(hdev, HID_INPUT_REPORT, shortr, 4, 1), -16);
  up(&hdev->input_lock);
  KT_EXPECT_EQ(t, seen.n, 0);
  // No driver: -19.
  hdev->driver = nullptr;
  KT_EXPECT_EQ(t, hid_input_report(hdev, HID_INPUT_REPORT, shortr, 4, 1), -19);
  drop();
}

// The usage table limits the event hook; a negative answer is logged.
void t_usage_table(struct ktest *t) {
  struct hid_dev *hdev = make(t, keys, sizeof(keys));
  KT_ASSERT_TRUE(t, hdev != nullptr);
  static const struct hid_usage_id only_a[] = {{0x00070004, HID_ANY_ID, HID_ANY_ID}, {HID_TERMINATOR, 0, 0}};
  recorder.usage_table = only_a;
  u8 a[] = {4, 5, 0};
  hid_input_report(hdev, HID_INPUT_REPORT, a, 3, 1);
  recorder.usage_table = nullptr;
  KT_EXPECT_EQ(t, seen.n, 1);
  KT_EXPECT_TRUE(t, has_event(0x00070004, 1));
  // A report table without the input kind keeps raw_event out.
  static const u32 features_only[] = {HID_FEATURE_REPORT, HID_TERMINATOR};
  recorder.report_table = features_only;
  u8 b[] = {0, 0, 0};
  hid_input_report(hdev, HID_INPUT_REPORT, b, 3, 1);
  recorder.report_table = nullptr;
  KT_EXPECT_EQ(t, seen.raw_events, 1);
  drop();
}

// Output: values set into fields, range checks on signed fields, packing
// with the id byte first, and Set_Report/Get_Report through the transport.
void t_output_and_requests(struct ktest *t) {
  const u8 d[] = {0x05, 0x08, 0x85, 0x04, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95,
                  0x03, 0x91, 0x02, 0x75, 0x05, 0x95, 0x01, 0x91, 0x03, 0x05, 0x01, 0x09, 0x30, 0x15, 0x81,
                  0x25, 0x7f, 0x75, 0x08, 0x95, 0x01, 0x91, 0x02, 0x09, 0x31, 0x15, 0x00, 0x26, 0xff, 0x00,
                  0xb1, 0x02};
  struct hid_dev *hdev = make(t, d, sizeof(d));
  KT_ASSERT_TRUE(t, hdev != nullptr);
  struct hid_report *out = hdev->reports[HID_OUTPUT_REPORT].by_id[4];
  KT_ASSERT_TRUE(t, out != nullptr);
  KT_ASSERT_EQ(t, out->field_count, 2u);
  struct hid_field *leds = out->fields[0], *x = out->fields[1];
  KT_EXPECT_EQ(t, hid_set_field(leds, 0, 1), 0);
  KT_EXPECT_EQ(t, hid_set_field(leds, 2, 1), 0);
  cap.start();
  KT_EXPECT_EQ(t, hid_set_field(leds, 3, 1), -1);
  KT_EXPECT_EQ(t, hid_set_field(x, 0, 200), -1);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("offset (3) exceeds report_count (3)"));
  KT_EXPECT_TRUE(t, cap.has("value 200 is out of range"));
  KT_EXPECT_EQ(t, hid_set_field(x, 0, -3), 0);
  KT_EXPECT_EQ(t, hid_set_field(nullptr, 0, 0), -1);
  u8 *buf = hid_alloc_report_buf(out, GFP_KERNEL);
  KT_ASSERT_TRUE(t, buf != nullptr);
  memset(buf, 0xee, hid_report_bytes(out));
  hid_output_report(out, buf);
  KT_EXPECT_EQ(t, hid_report_bytes(out), 3u);
  KT_EXPECT_EQ(t, buf[0], 4);
  KT_EXPECT_EQ(t, buf[1], 0x05);
  KT_EXPECT_EQ(t, buf[2], 0xfd);
  kfree(buf);
  KT_EXPECT_EQ(t, __hid_request(hdev, out, HID_REQ_SET_REPORT), 0);
  KT_EXPECT_EQ(t, th.last_request, HID_REQ_SET_REPORT);
  KT_EXPECT_EQ(t, th.last_reportnum, 4);
  KT_EXPECT_EQ(t, (int)th.last_len, 3);
  KT_EXPECT_EQ(t, th.last_bytes[2], 0xfd);
  // An unsigned field takes 200; packing masks what does not fit, with a warning.
  struct hid_report *feat = hdev->reports[HID_FEATURE_REPORT].by_id[4];
  KT_ASSERT_TRUE(t, feat != nullptr);
  KT_EXPECT_EQ(t, hid_set_field(feat->fields[0], 0, 200), 0);
  // Get_Report: the answer goes through the receive path.
  th.answer[0] = 4;
  th.answer[1] = 0x42;
  th.answer_len = 2;
  KT_EXPECT_EQ(t, __hid_request(hdev, feat, HID_REQ_GET_REPORT), 0);
  KT_EXPECT_EQ(t, th.last_kind, (unsigned int)HID_FEATURE_REPORT);
  KT_EXPECT_TRUE(t, has_event(0x00010031, 0x42));
  th.answer_len = -32;
  KT_EXPECT_EQ(t, __hid_request(hdev, feat, HID_REQ_GET_REPORT), -32);
  drop();
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_bits),        KTEST_CASE(t_variable_fields),    KTEST_CASE(t_array_fields),
    KTEST_CASE(t_numbered_and_short), KTEST_CASE(t_usage_table), KTEST_CASE(t_output_and_requests),
};

}  // namespace

KTEST_SUITE(hid_report, cases);
