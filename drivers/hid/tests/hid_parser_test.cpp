// The report-descriptor parser: a boot keyboard's model; usage pages and
// usage lists; the limits on sizes, ids, stacks and delimiters; broken
// descriptors with their messages; resolution multipliers; the pre-scan's
// group; value validation.
#include "nolvo/kernel.h"
#include "nolvo/hid.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"
#include "test_hid.h"

namespace {

ktest_capture_buffer<4096> cap;
struct test_hid th;

// Parses `d` on a fresh device; the device is kept in th.hdev until drop().
int parse(const u8 *d, unsigned int len) {
  memset(&th, 0, sizeof(th));
  if (!test_hid_create(&th, d, len, 0x1234, 0x5678)) return -12;
  cap.start();
  int ret = test_hid_parse(th.hdev, nullptr);
  cap.stop();
  return ret;
}
void drop() {
  if (th.hdev) hid_destroy_device(th.hdev);
  th.hdev = nullptr;
}

struct hid_report *report(unsigned int kind, unsigned int id) { return th.hdev->reports[kind].by_id[id]; }


void t_keyboard_model(struct ktest *t) {
  KT_ASSERT_EQ(t, parse(test_hid_keyboard, sizeof(test_hid_keyboard)), 0);
  KT_EXPECT_TRUE(t, th.hdev->status & HID_ST_PARSED);
  KT_EXPECT_EQ(t, th.hdev->descriptor_len, (unsigned int)sizeof(test_hid_keyboard));
  KT_EXPECT_EQ(t, th.hdev->collection_count, 1u);
  KT_EXPECT_EQ(t, th.hdev->application_count, 1u);
  KT_EXPECT_EQ(t, th.hdev->collections[0].usage, 0x00010006u);
  KT_EXPECT_EQ(t, th.hdev->collections[0].parent, -1);
  KT_EXPECT_FALSE(t, th.hdev->reports[HID_INPUT_REPORT].numbered);
  struct hid_report *in = report(HID_INPUT_REPORT, 0);
  KT_ASSERT_TRUE(t, in != nullptr);
  KT_EXPECT_EQ(t, in->size, 64u);
  KT_EXPECT_EQ(t, in->application, 0x00010006u);
  KT_ASSERT_EQ(t, in->field_count, 2u);  // the padding byte makes no field
  struct hid_field *mods = in->fields[0], *keys = in->fields[1];
  KT_EXPECT_EQ(t, mods->bit_offset, 0u);
  KT_EXPECT_EQ(t, mods->value_count, 8u);
  KT_EXPECT_EQ(t, mods->usages[7].usage, 0x000700e7u);
  KT_EXPECT_EQ(t, mods->flags, (u32)HID_MAIN_ITEM_VARIABLE);
  KT_EXPECT_EQ(t, keys->bit_offset, 16u);  // after the padding byte
  KT_EXPECT_EQ(t, keys->value_bits, 8u);
  KT_EXPECT_EQ(t, keys->value_count, 6u);
  KT_EXPECT_EQ(t, keys->usage_count, 256u);
  KT_EXPECT_EQ(t, keys->logical_maximum, 255);  // 0xff read unsigned above a minimum of 0
  KT_EXPECT_EQ(t, keys->usages[4].usage, 0x00070004u);
  struct hid_report *out = report(HID_OUTPUT_REPORT, 0);
  KT_ASSERT_TRUE(t, out != nullptr);
  KT_EXPECT_EQ(t, out->size, 8u);
  KT_EXPECT_EQ(t, out->field_count, 1u);
  KT_EXPECT_EQ(t, out->fields[0]->usages[0].usage, 0x00080001u);
  KT_EXPECT_EQ(t, hid_report_bytes(in), 8u);
  // Parsed once: a second parse is refused; discarding makes it possible again.
  KT_EXPECT_EQ(t, hid_open_report(th.hdev), -16);
  hid_discard_reports(th.hdev);
  KT_EXPECT_FALSE(t, th.hdev->status & HID_ST_PARSED);
  KT_EXPECT_TRUE(t, report(HID_INPUT_REPORT, 0) == nullptr);
  KT_EXPECT_EQ(t, hid_open_report(th.hdev), 0);
  drop();
}

// Usage lists: the page given after the usages, an extended usage keeping
// its own page, count 0, more and fewer usages than values, delimiters,
// padding between fields.
void t_usages(struct ktest *t) {
  const u8 late_page[] = {0x09, 0x30, 0x0b, 0x38, 0x02, 0x0c, 0x00, 0x05, 0x01, 0xa1, 0x01,
                          0x09, 0x30, 0x09, 0x31, 0x05, 0x01, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02, 0xc0};
  KT_ASSERT_EQ(t, parse(late_page, sizeof(late_page)), 0);
  // The collection took the first usage after completion at its main item.
  KT_EXPECT_EQ(t, th.hdev->collections[0].usage, 0x00010030u);
  struct hid_field *f = report(HID_INPUT_REPORT, 0)->fields[0];
  KT_EXPECT_EQ(t, f->usages[0].usage, 0x00010030u);
  KT_EXPECT_EQ(t, f->usages[1].usage, 0x00010031u);
  drop();
  const u8 extended[] = {0x05, 0x01, 0x0b, 0x38, 0x02, 0x0c, 0x00, 0x09, 0x30, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06};
  KT_ASSERT_EQ(t, parse(extended, sizeof(extended)), 0);
  f = report(HID_INPUT_REPORT, 0)->fields[0];
  KT_EXPECT_EQ(t, f->usages[0].usage, 0x000c0238u);
  KT_EXPECT_EQ(t, f->usages[1].usage, 0x00010030u);
  drop();
  // Count 0 with three usages; then one usage for four values; then five usages for two values.
  const u8 counts[] = {0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x75, 0x01, 0x95, 0x00, 0x81, 0x02, 0x09, 0x07,
                       0x95, 0x04, 0x81, 0x02, 0x19, 0x01, 0x29, 0x05, 0x95, 0x02, 0x81, 0x02};
  KT_ASSERT_EQ(t, parse(counts, sizeof(counts)), 0);
  struct hid_report *r = report(HID_INPUT_REPORT, 0);
  KT_ASSERT_EQ(t, r->field_count, 3u);
  KT_EXPECT_EQ(t, r->fields[0]->value_count, 0u);
  KT_EXPECT_EQ(t, r->fields[0]->usage_count, 3u);
  KT_EXPECT_EQ(t, r->fields[1]->usage_count, 4u);
  KT_EXPECT_EQ(t, r->fields[1]->usages[3].usage, 0x00090007u);
  KT_EXPECT_EQ(t, r->fields[1]->usages[3].usage_index, 3u);
  KT_EXPECT_EQ(t, r->fields[2]->usage_count, 5u);
  KT_EXPECT_EQ(t, r->fields[2]->value_count, 2u);
  KT_EXPECT_EQ(t, r->fields[2]->bit_offset, 4u);
  drop();
  // Two delimiter sets: only the first branch's usages count.
  const u8 delim[] = {0x05, 0x01, 0xa9, 0x01, 0x09, 0x30, 0xa9, 0x00, 0xa9, 0x01, 0x09, 0x31,
                      0x09, 0x32, 0xa9, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02};
  KT_ASSERT_EQ(t, parse(delim, sizeof(delim)), 0);
  f = report(HID_INPUT_REPORT, 0)->fields[0];
  KT_EXPECT_EQ(t, f->usage_count, 1u);
  KT_EXPECT_EQ(t, f->usages[0].usage, 0x00010030u);
  drop();
  // A padding item still moves the next field.
  const u8 padding[] = {0x75, 0x05, 0x95, 0x01, 0x81, 0x03, 0x05, 0x01, 0x09, 0x30, 0x75, 0x03, 0x81, 0x02};
  KT_ASSERT_EQ(t, parse(padding, sizeof(padding)), 0);
  r = report(HID_INPUT_REPORT, 0);
  KT_EXPECT_EQ(t, r->field_count, 1u);
  KT_EXPECT_EQ(t, r->fields[0]->bit_offset, 5u);
  KT_EXPECT_EQ(t, r->size, 8u);
  drop();
}

// Broken and borderline descriptors: the result and the message of each.
void t_limits_and_errors(struct ktest *t) {
  static const u8 cut[] = {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x26, 0xff};
  static const u8 size256[] = {0x76, 0x00, 0x01, 0x95, 0x01, 0x09, 0x01, 0x81, 0x02};
  static const u8 size257[] = {0x76, 0x01, 0x01};
  static const u8 id0[] = {0x85, 0x00};
  static const u8 id256[] = {0x86, 0x00, 0x01};
  static const u8 count_max[] = {0x96, 0x00, 0x30, 0x75, 0x01, 0x09, 0x01, 0x81, 0x02};
  static const u8 count_over[] = {0x96, 0x01, 0x30};
  static const u8 push5[] = {0xa4, 0xa4, 0xa4, 0xa4, 0xa4};
  static const u8 pop0[] = {0xb4};
  static const u8 open_coll[] = {0xa1, 0x01, 0xa1, 0x00, 0xc0};
  static const u8 underflow[] = {0xc0};
  static const u8 open_delim[] = {0xa9, 0x01};
  static const u8 nested[] = {0xa9, 0x01, 0xa9, 0x01};
  static const u8 bogus[] = {0xa9, 0x00};
  static const u8 long_item[] = {0xfe, 0x01, 0x10, 0x00};
  static const u8 bad_range[] = {0x15, 0x05, 0x25, 0x01, 0x75, 0x08, 0x95, 0x01, 0x09, 0x01, 0x81, 0x02};
  static const u8 neg_range[] = {0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x01, 0x09, 0x01, 0x81, 0x02};
  static const u8 too_long[] = {0x75, 0xff, 0x96, 0x01, 0x01, 0x09, 0x01, 0x81, 0x02};
  static const u8 bad_global[] = {0xc4};
  struct {
    const u8 *d;
    unsigned int len;
    int ret;
    const char *message;
  } cases[] = {
      {cut, sizeof(cut), -22, "item fetching failed at offset 6/8"},
      {nullptr, 0, -22, "item fetching failed at offset 0/0"},
      {size256, sizeof(size256), 0, nullptr},
      {size257, sizeof(size257), -22, "invalid report_size 257"},
      {id0, sizeof(id0), -22, "report_id 0 is invalid"},
      {id256, sizeof(id256), -22, "report_id 256 is invalid"},
      {count_max, sizeof(count_max), 0, nullptr},
      {count_over, sizeof(count_over), -22, "invalid report_count 12289"},
      {push5, sizeof(push5), -22, "global environment stack overflow"},
      {pop0, sizeof(pop0), -22, "global environment stack underflow"},
      {open_coll, sizeof(open_coll), -22, "unbalanced collection at end of report description"},
      {underflow, sizeof(underflow), -22, "collection stack underflow"},
      {open_delim, sizeof(open_delim), -22, "unbalanced delimiter at end of report description"},
      {nested, sizeof(nested), -22, "nested delimiters"},
      {bogus, sizeof(bogus), -22, "bogus close delimiter"},
      {long_item, sizeof(long_item), -22, "unexpected long global item"},
      {bad_range, sizeof(bad_range), -22, "item 0 1 0 8 parsing failed"},
      {neg_range, sizeof(neg_range), 0, nullptr},
      {too_long, sizeof(too_long), -22, "report is too long"},
      {bad_global, sizeof(bad_global), -22, "unknown global tag 0xc"},
  };
  static const u8 empty[1] = {0};
  for (const auto &c : cases) {
    int ret = parse(c.d ? c.d : empty, c.len);
    KT_EXPECT_EQ(t, ret, c.ret);
    if (c.message && !KT_EXPECT_TRUE(t, cap.has(c.message))) ktest_note("wanted \"%s\"", c.message);
    if (ret) {
      // A failed parse leaves nothing behind.
      KT_EXPECT_FALSE(t, th.hdev->status & HID_ST_PARSED);
      KT_EXPECT_TRUE(t, th.hdev->collections == nullptr);
      KT_EXPECT_TRUE(t, list_empty(&th.hdev->reports[HID_INPUT_REPORT].report_list));
    }
    drop();
  }
  // The usage limit: a maximum past it is lowered to fill exactly 12288
  // usages. The warning waits for the device's name: the pre-scan, run
  // before the device is named, stays quiet.
  static const u8 many[] = {0x05, 0x09, 0x19, 0x00, 0x2a, 0xff, 0xff, 0x75, 0x01, 0x95, 0x01, 0x81, 0x00};
  memset(&th, 0, sizeof(th));
  KT_ASSERT_TRUE(t, test_hid_create(&th, many, sizeof(many), 0x1234, 0x5678) != nullptr);
  KT_ASSERT_EQ(t, th.hdev->transport->parse(th.hdev), 0);
  cap.start();
  KT_EXPECT_EQ(t, hid_scan_report(th.hdev), 0);
  cap.stop();
  KT_EXPECT_FALSE(t, cap.has("ignoring exceeding usage max"));
  KT_ASSERT_EQ(t, dev_set_name(&th.hdev->dev, "0003:1234:5678.0001"), 0);
  cap.start();
  KT_ASSERT_EQ(t, hid_open_report(th.hdev), 0);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("ignoring exceeding usage max"));
  KT_EXPECT_EQ(t, report(HID_INPUT_REPORT, 0)->fields[0]->usage_count, 12288u);
  drop();
  // An item whose allocation fails fails like any other: 2^18 + 1
  // collections need an array of 2^19 entries, more than one allocation
  // holds.
  constexpr unsigned int n = (1u << 18) + 1;
  u8 *big = (u8 *)vmalloc(3 * n);
  KT_ASSERT_TRUE(t, big != nullptr);
  for (unsigned int i = 0; i < n; i++) {
    big[3 * i] = 0xa1;
    big[3 * i + 1] = 0x00;
    big[3 * i + 2] = 0xc0;
  }
  KT_EXPECT_EQ(t, parse(big, 3 * n), -22);
  KT_EXPECT_TRUE(t, th.hdev->collections == nullptr);
  drop();
  vfree(big);
}

// Unit exponents: 4-bit values stand for -8..7; wider values are taken as given.
void t_unit_exponent(struct ktest *t) {
  struct {
    u8 data;
    s32 exponent;
  } cases[] = {{0x0f, -1}, {0x08, -8}, {0x07, 7}, {0xfd, -3}};
  for (const auto &c : cases) {
    const u8 d[] = {0x55, c.data, 0x75, 0x08, 0x95, 0x01, 0x09, 0x30, 0x81, 0x02};
    KT_ASSERT_EQ(t, parse(d, sizeof(d)), 0);
    KT_EXPECT_EQ(t, report(HID_INPUT_REPORT, 0)->fields[0]->unit_exponent, c.exponent);
    drop();
  }
}

// Numbered reports, validation by id 0 (the first of its kind) and the
// failing checks' messages.
void t_validate_values(struct ktest *t) {
  const u8 d[] = {0x05, 0x01, 0x85, 0x07, 0x09, 0x30, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02,
                  0x85, 0x03, 0x09, 0x31, 0x95, 0x01, 0x81, 0x02, 0x85, 0x05, 0x09, 0x32, 0xb1, 0x02};
  KT_ASSERT_EQ(t, parse(d, sizeof(d)), 0);
  KT_EXPECT_TRUE(t, th.hdev->reports[HID_INPUT_REPORT].numbered);
  KT_EXPECT_EQ(t, hid_report_bytes(report(HID_INPUT_REPORT, 7)), 3u);
  KT_EXPECT_TRUE(t, hid_validate_values(th.hdev, HID_INPUT_REPORT, 0, 0, 2) == report(HID_INPUT_REPORT, 7));
  cap.start();
  KT_EXPECT_TRUE(t, hid_validate_values(th.hdev, HID_INPUT_REPORT, 3, 0, 2) == nullptr);
  KT_EXPECT_TRUE(t, hid_validate_values(th.hdev, HID_INPUT_REPORT, 3, 1, 1) == nullptr);
  KT_EXPECT_TRUE(t, hid_validate_values(th.hdev, HID_OUTPUT_REPORT, 0, 0, 1) == nullptr);
  KT_EXPECT_TRUE(t, hid_validate_values(th.hdev, 3, 0, 0, 1) == nullptr);
  KT_EXPECT_TRUE(t, hid_validate_values(th.hdev, HID_FEATURE_REPORT, 300, 0, 1) == nullptr);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("not enough values in HID_INPUT_REPORT 3 field 0"));
  KT_EXPECT_TRUE(t, cap.has("not enough fields in HID_INPUT_REPORT 3"));
  KT_EXPECT_TRUE(t, cap.has("missing HID_OUTPUT_REPORT 0"));
  KT_EXPECT_TRUE(t, cap.has("invalid HID report type 3"));
  KT_EXPECT_TRUE(t, cap.has("invalid HID report id 300"));
  KT_EXPECT_TRUE(t, hid_register_report(th.hdev, HID_INPUT_REPORT, 256, 0) == nullptr);
  drop();
}

// A Resolution Multiplier feature (logical 0..1, physical 1..8) inside a
// logical collection applies to the wheel beside it; its value at parse
// time is 0, which gives 1. With value 1 the wheel's multiplier is 8.
void t_resolution_multiplier(struct ktest *t) {
  const u8 d[] = {0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0xa1, 0x02, 0x09, 0x48,
                  0x15, 0x00, 0x25, 0x01, 0x35, 0x01, 0x45, 0x08, 0x75, 0x02, 0x95, 0x01, 0xb1, 0x02,
                  0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x35, 0x00, 0x45, 0x00, 0x75, 0x08, 0x81, 0x06,
                  0xc0, 0x05, 0x01, 0x09, 0x30, 0x81, 0x06, 0xc0, 0xc0};
  KT_ASSERT_EQ(t, parse(d, sizeof(d)), 0);
  struct hid_report *in = report(HID_INPUT_REPORT, 0);
  KT_ASSERT_EQ(t, in->field_count, 2u);
  struct hid_field *wheel = in->fields[0], *x = in->fields[1];
  KT_EXPECT_EQ(t, wheel->usages[0].resolution_multiplier, 1);
  struct hid_field *mult = report(HID_FEATURE_REPORT, 0)->fields[0];
  mult->values[0] = 1;
  hid_setup_resolution_multiplier(th.hdev);
  KT_EXPECT_EQ(t, wheel->usages[0].resolution_multiplier, 8);
  KT_EXPECT_EQ(t, x->usages[0].resolution_multiplier, 1);  // outside the logical collection
  drop();
}

// The pre-scan: a contact identifier makes the device multi-touch, with
// the touch-panel feature the Windows 8 kind; vendors of their own groups.
void t_scan_groups(struct ktest *t) {
  const u8 touch[] = {0x05, 0x0d, 0x09, 0x04, 0xa1, 0x01, 0x09, 0x51, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xc0};
  const u8 touch8[] = {0x05, 0x0d, 0x09, 0x04, 0xa1, 0x01, 0x09, 0x51, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0x06,
                       0x00, 0xff, 0x09, 0xc5, 0x96, 0x00, 0x01, 0xb1, 0x02, 0xc0};
  const u8 sensor[] = {0x05, 0x20, 0xa1, 0x00, 0xc0};
  const u8 vendor_pointer[] = {0x05, 0x01, 0x09, 0x01, 0xa1, 0x00, 0xc0, 0x06, 0x00, 0xff, 0xa1, 0x01, 0xc0};
  struct {
    const u8 *d;
    unsigned int len;
    u32 vendor;
    u16 group;
  } cases[] = {
      {test_hid_keyboard, sizeof(test_hid_keyboard), 0x1234, HID_GROUP_GENERIC},
      {touch, sizeof(touch), 0x1234, HID_GROUP_MULTITOUCH},
      {touch8, sizeof(touch8), 0x1234, HID_GROUP_MULTITOUCH_WIN_8},
      {sensor, sizeof(sensor), 0x1234, HID_GROUP_SENSOR_HUB},
      {test_hid_keyboard, sizeof(test_hid_keyboard), 0x056a, HID_GROUP_WACOM},
      {vendor_pointer, sizeof(vendor_pointer), 0x06cb, HID_GROUP_RMI},
      {vendor_pointer, sizeof(vendor_pointer), 0x1234, HID_GROUP_GENERIC},
  };
  for (const auto &c : cases) {
    memset(&th, 0, sizeof(th));
    KT_ASSERT_TRUE(t, test_hid_create(&th, c.d, c.len, c.vendor, 1) != nullptr);
    KT_ASSERT_EQ(t, th.hdev->transport->parse(th.hdev), 0);
    KT_EXPECT_EQ(t, hid_scan_report(th.hdev), 0);
    KT_EXPECT_EQ(t, th.hdev->group, c.group);
    drop();
  }
}

// Random descriptors, cut and mutated from real ones, never hurt the parser.
void t_mutations(struct ktest *t) {
  static u8 buf[sizeof(test_hid_keyboard)];
  u32 seed = 0x2468ace1;
  int parsed = 0;
  for (int round = 0; round < 400; round++) {
    memcpy(buf, test_hid_keyboard, sizeof(buf));
    seed = seed * 1103515245 + 12345;
    unsigned int len = 1 + (seed >> 8) % sizeof(buf);
    for (int k = 0; k < 3; k++) {
      seed = seed * 1103515245 + 12345;
      buf[(seed >> 8) % len] = (u8)(seed >> 20);
    }
    if (parse(buf, len) == 0) {
      parsed++;
      for (unsigned int kind = 0; kind < HID_REPORT_TYPES; kind++) {
        struct hid_report *r;
        list_for_each_entry(r, &th.hdev->reports[kind].report_list, list)
          KT_EXPECT_LE(t, r->size, HID_MAX_REPORT_BITS);
      }
    }
    drop();
  }
  ktest_note("%d of 400 mutated descriptors parsed", parsed);
}

// A driver module recomputes the multipliers after reading its feature reports.
void t_exports(struct ktest *t) {
  static const struct ktest_export parser_exports[] = {
      KTEST_EXPORT(hid_setup_resolution_multiplier),
  };
  ktest_expect_exported(t, parser_exports);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_keyboard_model),  KTEST_CASE(t_usages),          KTEST_CASE(t_limits_and_errors),
    KTEST_CASE(t_unit_exponent),   KTEST_CASE(t_validate_values), KTEST_CASE(t_resolution_multiplier),
    KTEST_CASE(t_scan_groups),     KTEST_CASE(t_mutations),
    KTEST_CASE(t_exports),
};

}  // namespace

KTEST_SUITE(hid_parser, cases);
