// The HID input mapping through the bus's default bind: fresh and duplicate
// codes, buttons, wheels with their multiplier, hats, relative volume,
// unknown usages, devices without inputs, LEDs through the work item to
// the transport, keymap access and the battery of a stylus.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/hid.h"
#include "nolvo/input.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/power_supply.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"
#include "test_hid.h"

int hidinput_find_field(struct hid_dev *hdev, unsigned int type, unsigned int code, struct hid_field **field);
s32 hidinput_calc_abs_res(const struct hid_field *field, unsigned int code);

namespace {

ktest_capture_buffer<4096> cap;
struct test_hid th;
constexpr u32 VENDOR = 0x4242;

// ---- an input handler recording the events of the test device ----

struct input_event_value seen[64];
unsigned int seen_count;
struct input_handle *handle;

void rec_event(struct input_handle *, unsigned int type, unsigned int code, int value) {
  if (seen_count < ARRAY_SIZE(seen)) seen[seen_count++] = {(u16)type, (u16)code, value};
}
bool rec_match(struct input_handler *, struct input_dev *dev) { return th.hdev && dev->dev.parent == &th.hdev->dev; }
int rec_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *) {
  struct input_handle *h = (struct input_handle *)kzalloc(sizeof(*h), GFP_KERNEL);
  if (!h) return -ENOMEM;
  h->dev = dev;
  h->handler = handler;
  h->name = "kt-hid";
  int err = input_register_handle(h);
  if (!err) err = input_open_device(h);
  if (err) {
    kfree(h);
    return err;
  }
  handle = h;
  return 0;
}
void rec_disconnect(struct input_handle *h) {
  input_close_device(h);
  input_unregister_handle(h);
  if (handle == h) handle = nullptr;
  kfree(h);
}
const struct input_device_id any_dev[] = {{.flags = 0, .driver_info = 1}, {}};
struct input_handler recorder = {};

const struct hid_id_entry ids[] = {{BUS_USB, HID_GROUP_ANY, VENDOR, HID_ANY_ID, 0}, {}};
struct hid_driver driver = {};
u32 extra_quirks;  // added to the device's quirks at probe

int quirk_probe(struct hid_dev *hdev, const struct hid_id_entry *) {
  hdev->quirks |= extra_quirks;
  int ret = hid_open_report(hdev);
  return ret ? ret : hid_hw_start(hdev, HID_CONN_DEFAULT);
}

bool set_up(struct ktest *t) {
  if (!recorder.name) {
    recorder.event = rec_event;
    recorder.match = rec_match;
    recorder.connect = rec_connect;
    recorder.disconnect = rec_disconnect;
    recorder.name = "kt-hid-recorder";
    recorder.id_table = any_dev;
    if (!KT_EXPECT_EQ(t, input_register_handler(&recorder), 0)) return false;
  }
  if (!driver.name) {
    driver.name = "kt-hid-input";
    driver.id_table = ids;
    driver.probe = quirk_probe;
    if (!KT_EXPECT_EQ(t, hid_register_driver(&driver), 0)) return false;
  }
  return true;
}

// A device of the test transport bound with the default connect mask.
struct hid_dev *attach(struct ktest *t, const u8 *d, unsigned int len, u32 quirks = 0,
                       const struct hid_transport_ops *ops = nullptr) {
  if (!set_up(t)) return nullptr;
  memset(&th, 0, sizeof(th));
  seen_count = 0;
  struct hid_dev *hdev = test_hid_create(&th, d, len, VENDOR, 0x0001);
  if (!KT_EXPECT_TRUE(t, hdev != nullptr)) return nullptr;
  if (ops) hdev->transport = ops;
  extra_quirks = quirks;
  strscpy(hdev->uniq, "kt-uniq", sizeof(hdev->uniq));
  if (!KT_EXPECT_EQ(t, hid_add_device(hdev), 0)) {
    th.hdev = nullptr;
    return nullptr;
  }
  return hdev;
}
void detach() {
  if (th.hdev) hid_destroy_device(th.hdev);
  th.hdev = nullptr;
}

struct hid_usage *find_usage(struct hid_dev *hdev, unsigned int kind, u32 usage, unsigned int nth = 0) {
  struct hid_report *r;
  list_for_each_entry(r, &hdev->reports[kind].report_list, list) {
    for (unsigned int i = 0; i < r->field_count; i++)
      for (unsigned int j = 0; j < r->fields[i]->usage_count; j++)
        if (r->fields[i]->usages[j].usage == usage && !nth--) return &r->fields[i]->usages[j];
  }
  return nullptr;
}
struct input_dev *first_input(struct hid_dev *hdev) {
  if (list_empty(&hdev->inputs)) return nullptr;
  return list_first_entry(&hdev->inputs, struct hidinput_record, list)->input;
}
void send(struct hid_dev *hdev, const u8 *bytes, u32 n) {
  u8 buf[16];
  memcpy(buf, bytes, n);
  hid_input_report(hdev, HID_INPUT_REPORT, buf, n, 1);
}
bool saw(unsigned int type, unsigned int code, int value) {
  for (unsigned int i = 0; i < seen_count; i++)
    if (seen[i].type == type && seen[i].code == code && seen[i].value == value) return true;
  return false;
}
unsigned int count(unsigned int type, unsigned int code, int value) {
  unsigned int n = 0;
  for (unsigned int i = 0; i < seen_count; i++)
    if (seen[i].type == type && seen[i].code == code && seen[i].value == value) n++;
  return n;
}

// Keyboard: usages 0x31 and 0x32 (both key 43), 0x04 (key 30); three LEDs out.
const u8 keyboard[] = {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x09, 0x31, 0x09, 0x32, 0x09, 0x04,
                       0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x95, 0x05, 0x81, 0x01,
                       0x05, 0x08, 0x19, 0x01, 0x29, 0x03, 0x95, 0x03, 0x91, 0x02, 0x95, 0x05, 0x91, 0x01, 0xc0};

// Fresh keyboard codes, scan codes before keys, end of report; keymap access.
void t_keyboard(struct ktest *t) {
  struct hid_dev *hdev = attach(t, keyboard, sizeof(keyboard));
  KT_ASSERT_TRUE(t, hdev != nullptr);
  KT_EXPECT_TRUE(t, hdev->claimed & HID_CLAIM_INPUT);
  struct input_dev *in = first_input(hdev);
  KT_ASSERT_TRUE(t, in != nullptr);
  KT_EXPECT_STREQ(t, in->name, "Test HID device");
  KT_EXPECT_EQ(t, in->id.vendor, (u16)VENDOR);
  struct hid_usage *a = find_usage(hdev, HID_INPUT_REPORT, 0x00070031), *b = find_usage(hdev, HID_INPUT_REPORT, 0x00070032);
  KT_ASSERT_TRUE(t, a && b);
  KT_EXPECT_EQ(t, (unsigned)a->type, INPUT_KEY);
  KT_EXPECT_EQ(t, (unsigned)a->code, 43u);
  KT_EXPECT_EQ(t, (unsigned)b->type, INPUT_KEY);
  KT_EXPECT_EQ(t, (unsigned)b->code, 43u);
  KT_EXPECT_FALSE(t, hdev->status & HID_ST_DUP_USAGE);
  KT_EXPECT_TRUE(t, test_bit(INPUT_REP, in->ev_bits) && test_bit(MSC_SCAN, in->msc_bits));
  KT_EXPECT_TRUE(t, test_bit(0, in->led_bits) && test_bit(2, in->led_bits));

  const u8 press[] = {0x04}, release[] = {0x00};
  send(hdev, press, 1);
  KT_ASSERT_EQ(t, seen_count, 3u);
  KT_EXPECT_TRUE(t, seen[0].type == INPUT_MSC && seen[0].code == MSC_SCAN && seen[0].value == 0x00070004);
  KT_EXPECT_TRUE(t, seen[1].type == INPUT_KEY && seen[1].code == 30 && seen[1].value == 1);
  KT_EXPECT_TRUE(t, seen[2].type == INPUT_SYN);
  send(hdev, press, 1);  // unchanged: no key event
  KT_EXPECT_EQ(t, count(INPUT_KEY, 30, 1), 1u);
  send(hdev, release, 1);
  KT_EXPECT_TRUE(t, saw(INPUT_KEY, 30, 0));

  // Keymap: by scancode and by index; a changed code keeps 43 while 0x32 has it.
  struct input_keymap_entry e = {};
  u32 sc = 0x00070031;
  e.len = 4;
  memcpy(e.scancode, &sc, 4);
  KT_EXPECT_EQ(t, input_get_keycode(in, &e), 0);
  KT_EXPECT_EQ(t, e.keycode, 43u);
  KT_EXPECT_EQ(t, (unsigned)e.index, 0u);
  e.keycode = 31;
  KT_EXPECT_EQ(t, input_set_keycode(in, &e), 0);
  KT_EXPECT_EQ(t, (unsigned)a->code, 31u);
  KT_EXPECT_TRUE(t, test_bit(31, in->key_bits) && test_bit(43, in->key_bits));
  struct input_keymap_entry byidx = {};
  byidx.flags = KEYMAP_BY_INDEX;
  byidx.index = 2;
  KT_EXPECT_EQ(t, input_get_keycode(in, &byidx), 0);
  KT_EXPECT_EQ(t, byidx.keycode, 30u);
  u32 got;
  memcpy(&got, byidx.scancode, 4);
  KT_EXPECT_EQ(t, got, 0x00070004u);
  byidx.index = 500;
  KT_EXPECT_EQ(t, input_get_keycode(in, &byidx), -EINVAL);
  detach();
}

// LEDs: the event is written into the output report and sent by the work
// item, by output_report, or by a Set_Report when the transport lacks it.
void t_leds(struct ktest *t) {
  static struct hid_transport_ops no_output;
  for (int round = 0; round < 2; round++) {
    no_output = test_hid_ops;
    no_output.output_report = nullptr;
    struct hid_dev *hdev = attach(t, keyboard, sizeof(keyboard), 0, round ? &no_output : nullptr);
    KT_ASSERT_TRUE(t, hdev != nullptr);
    KT_ASSERT_TRUE(t, handle != nullptr);
    input_inject_event(handle, INPUT_LED, LED_CAPSL, 1);
    flush_work(&hdev->led_work);
    if (round == 0) {
      KT_EXPECT_EQ(t, th.outputs, 1);
    } else {
      KT_EXPECT_EQ(t, th.outputs, 0);
      KT_EXPECT_EQ(t, th.raw_requests, 1);
      KT_EXPECT_EQ(t, th.last_request, HID_REQ_SET_REPORT);
      KT_EXPECT_EQ(t, th.last_kind, (unsigned)HID_OUTPUT_REPORT);
    }
    KT_EXPECT_EQ(t, th.last_len, (size_t)1);
    KT_EXPECT_EQ(t, (unsigned)th.last_bytes[0], 0x02u);
    detach();
  }
}

// Mouse: buttons 1-3, two relative X usages and a wheel, with a resolution
// multiplier feature (0..1, physical 1..4) in one logical collection.
const u8 mouse[] = {0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29,
                    0x03, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x95, 0x05, 0x81, 0x01,
                    0xa1, 0x02, 0x05, 0x01, 0x09, 0x30, 0x09, 0x30, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95,
                    0x03, 0x81, 0x06, 0x09, 0x48, 0x15, 0x00, 0x25, 0x01, 0x35, 0x01, 0x45, 0x04, 0x75, 0x02,
                    0x95, 0x01, 0xb1, 0x02, 0x75, 0x06, 0xb1, 0x01, 0xc0, 0xc0, 0xc0};

// Duplicate relative codes with and without the next-free-code quirk;
// buttons of a pointer; the multiplier set at connect; the wheel's
// high-resolution events.
void t_mouse(struct ktest *t) {
  for (int round = 0; round < 2; round++) {
    struct hid_dev *hdev = attach(t, mouse, sizeof(mouse), round ? (u32)HID_Q_NEXT_FREE_CODE : 0u);
    KT_ASSERT_TRUE(t, hdev != nullptr);
    struct input_dev *in = first_input(hdev);
    KT_ASSERT_TRUE(t, in != nullptr);
    struct hid_usage *b1 = find_usage(hdev, HID_INPUT_REPORT, 0x00090001);
    struct hid_usage *x2 = find_usage(hdev, HID_INPUT_REPORT, 0x00010030, 1);
    struct hid_usage *w = find_usage(hdev, HID_INPUT_REPORT, 0x00010038);
    KT_ASSERT_TRUE(t, b1 && x2 && w);
    KT_EXPECT_EQ(t, (unsigned)b1->code, 272u);
    if (round == 0) {
      KT_EXPECT_TRUE(t, hdev->status & HID_ST_DUP_USAGE);
      KT_EXPECT_EQ(t, (unsigned)x2->type, 0u);
    } else {
      KT_EXPECT_FALSE(t, hdev->status & HID_ST_DUP_USAGE);
      KT_EXPECT_EQ(t, (unsigned)x2->type, INPUT_REL);
      KT_EXPECT_EQ(t, (unsigned)x2->code, 1u);
    }
    KT_EXPECT_EQ(t, (unsigned)w->code, 11u);
    KT_EXPECT_TRUE(t, test_bit(REL_WHEEL, in->rel_bits) && test_bit(11, in->rel_bits));
    // The multiplier feature was set to its maximum and sent.
    KT_EXPECT_EQ(t, th.last_request, HID_REQ_SET_REPORT);
    KT_EXPECT_EQ(t, th.last_kind, (unsigned)HID_FEATURE_REPORT);
    KT_EXPECT_EQ(t, (unsigned)th.last_bytes[0], 1u);
    KT_EXPECT_EQ(t, (int)w->resolution_multiplier, 4);

    const u8 tick[] = {0x00, 0x00, 0x00, 0x01};
    for (int i = 0; i < 4; i++) send(hdev, tick, 4);
    KT_EXPECT_EQ(t, count(INPUT_REL, 11, 30), 4u);
    KT_EXPECT_EQ(t, count(INPUT_REL, REL_WHEEL, 1), 1u);
    detach();
  }
}

// A multiplier whose Set_Report fails is set back to its minimum and the
// effective multipliers are not recomputed.
void t_multiplier_fails(struct ktest *t) {
  if (!set_up(t)) return;
  memset(&th, 0, sizeof(th));
  extra_quirks = 0;
  th.answer_len = -EIO;
  struct hid_dev *hdev = test_hid_create(&th, mouse, sizeof(mouse), VENDOR, 0x0002);
  KT_ASSERT_TRUE(t, hdev != nullptr);
  KT_ASSERT_EQ(t, hid_add_device(hdev), 0);
  struct hid_usage *m = find_usage(hdev, HID_FEATURE_REPORT, HID_GD_RESOLUTION_MULTIPLIER);
  struct hid_usage *w = find_usage(hdev, HID_INPUT_REPORT, 0x00010038);
  KT_ASSERT_TRUE(t, m && w);
  KT_EXPECT_EQ(t, m->usage_index, 0u);
  struct hid_field *f = hdev->reports[HID_FEATURE_REPORT].by_id[0]->fields[0];
  KT_EXPECT_EQ(t, f->values[0], 0);
  KT_EXPECT_EQ(t, (int)w->resolution_multiplier, 1);
  detach();
}

// Joystick: a hat 0..7 with a null state, an X axis 0..1023 and two buttons.
const u8 joystick[] = {0x05, 0x01, 0x09, 0x04, 0xa1, 0x01, 0x09, 0x39, 0x15, 0x00, 0x25, 0x07, 0x75, 0x04, 0x95,
                       0x01, 0x81, 0x42, 0x05, 0x09, 0x19, 0x01, 0x29, 0x02, 0x25, 0x01, 0x75, 0x01, 0x95, 0x02,
                       0x81, 0x02, 0x95, 0x02, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x26, 0xff, 0x03, 0x75, 0x10,
                       0x95, 0x01, 0x81, 0x02, 0xc0};

// Hat directions and the null value; buttons and stick fuzz of a joystick.
void t_joystick(struct ktest *t) {
  struct hid_dev *hdev = attach(t, joystick, sizeof(joystick));
  KT_ASSERT_TRUE(t, hdev != nullptr);
  struct input_dev *in = first_input(hdev);
  KT_ASSERT_TRUE(t, in != nullptr && in->absinfo != nullptr);
  KT_EXPECT_TRUE(t, test_bit(16, in->abs_bits) && test_bit(17, in->abs_bits));
  KT_EXPECT_EQ(t, in->absinfo[17].minimum, -1);
  KT_EXPECT_EQ(t, in->absinfo[16].maximum, 1);
  KT_EXPECT_TRUE(t, test_bit(288, in->key_bits) && test_bit(289, in->key_bits));
  KT_EXPECT_EQ(t, in->absinfo[0].maximum, 1023);
  KT_EXPECT_EQ(t, in->absinfo[0].fuzz, 3);
  KT_EXPECT_EQ(t, in->absinfo[0].flat, 63);
  const u8 two[] = {0x02, 0x00, 0x00}, up[] = {0x00, 0x00, 0x00}, null[] = {0x08, 0x00, 0x00};
  send(hdev, two, 3);
  KT_EXPECT_TRUE(t, saw(INPUT_ABS, 16, 1));
  seen_count = 0;
  send(hdev, up, 3);
  KT_EXPECT_TRUE(t, saw(INPUT_ABS, 16, 0) && saw(INPUT_ABS, 17, -1));
  seen_count = 0;
  send(hdev, null, 3);
  KT_EXPECT_TRUE(t, saw(INPUT_ABS, 17, 0));
  KT_EXPECT_EQ(t, in->absinfo[16].value, 0);
  detach();
}

// Consumer control: relative volume (0xe0) and a mute key (0xe2).
const u8 consumer[] = {0x05, 0x0c, 0x09, 0x01, 0xa1, 0x01, 0x09, 0xe0, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95,
                       0x01, 0x81, 0x06, 0x09, 0xe2, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x81, 0x02, 0x75, 0x07,
                       0x81, 0x01, 0xc0};

// A relative volume of -3 sends three press/release pairs of key 114, each
// followed by an end of report.
void t_volume(struct ktest *t) {
  struct hid_dev *hdev = attach(t, consumer, sizeof(consumer));
  KT_ASSERT_TRUE(t, hdev != nullptr);
  struct input_dev *in = first_input(hdev);
  KT_ASSERT_TRUE(t, in != nullptr);
  KT_EXPECT_TRUE(t, test_bit(114, in->key_bits) && test_bit(115, in->key_bits) && test_bit(113, in->key_bits));
  const u8 down[] = {0xfd, 0x00};
  send(hdev, down, 2);
  KT_EXPECT_EQ(t, count(INPUT_KEY, 114, 1), 3u);
  KT_EXPECT_EQ(t, count(INPUT_KEY, 114, 0), 3u);
  KT_EXPECT_GE(t, count(INPUT_SYN, 0, 0), 6u);
  KT_EXPECT_TRUE(t, seen[0].type == INPUT_KEY && seen[0].value == 1 && seen[1].type == INPUT_SYN &&
                        seen[2].type == INPUT_KEY && seen[2].value == 0 && seen[3].type == INPUT_SYN);
  KT_EXPECT_FALSE(t, saw(INPUT_KEY, 115, 1));
  detach();
}

// Unknown vendor usages: a 1-bit one becomes key 256, an 8-bit one axis 40;
// a device of constant fields only makes no input device.
const u8 vendor_keyboard[] = {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x06, 0x02, 0xff, 0x09, 0x01, 0x15, 0x00, 0x25,
                              0x01, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02, 0x75, 0x07, 0x81, 0x01, 0x09, 0x02, 0x26,
                              0xff, 0x00, 0x75, 0x08, 0x81, 0x02, 0xc0};
const u8 constant_only[] = {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x75, 0x08, 0x95, 0x02, 0x81, 0x01, 0xc0};
const u8 vendor_app[] = {0x06, 0x02, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x09, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xc0};

void t_unknown_and_empty(struct ktest *t) {
  struct hid_dev *hdev = attach(t, vendor_keyboard, sizeof(vendor_keyboard));
  KT_ASSERT_TRUE(t, hdev != nullptr);
  struct hid_usage *one = find_usage(hdev, HID_INPUT_REPORT, 0xff020001);
  struct hid_usage *eight = find_usage(hdev, HID_INPUT_REPORT, 0xff020002);
  KT_ASSERT_TRUE(t, one && eight);
  KT_EXPECT_TRUE(t, one->type == INPUT_KEY && one->code == 256);
  KT_EXPECT_TRUE(t, eight->type == INPUT_ABS && eight->code == 40);
  detach();

  cap.start();
  hdev = attach(t, constant_only, sizeof(constant_only));
  cap.stop();
  KT_ASSERT_TRUE(t, hdev != nullptr);
  KT_EXPECT_TRUE(t, cap.has("No inputs registered, leaving"));
  KT_EXPECT_FALSE(t, hdev->claimed & HID_CLAIM_INPUT);
  KT_EXPECT_TRUE(t, list_empty(&hdev->inputs));
  detach();

  // A vendor application is not an input device unless forced.
  hdev = attach(t, vendor_app, sizeof(vendor_app));
  KT_ASSERT_TRUE(t, hdev != nullptr);
  KT_EXPECT_FALSE(t, hdev->claimed & HID_CLAIM_INPUT);
  detach();
  hdev = attach(t, vendor_app, sizeof(vendor_app), HID_Q_FORCE_INPUT);
  KT_ASSERT_TRUE(t, hdev != nullptr);
  KT_EXPECT_TRUE(t, hdev->claimed & HID_CLAIM_INPUT);
  detach();
}

// A stylus: tip switch and battery strength (0..100) in its input report.
const u8 stylus[] = {0x05, 0x0d, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x20, 0xa1, 0x00, 0x09, 0x42, 0x15, 0x00, 0x25,
                     0x01, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02, 0x75, 0x07, 0x81, 0x01, 0x09, 0x3b, 0x25, 0x64,
                     0x75, 0x08, 0x81, 0x02, 0xc0, 0xc0};

// The stylus battery is never queried: unknown until the first value, then
// discharging with the reported capacity.
void t_battery(struct ktest *t) {
  struct hid_dev *hdev = attach(t, stylus, sizeof(stylus));
  KT_ASSERT_TRUE(t, hdev != nullptr);
  struct power_supply *psy = (struct power_supply *)hdev->battery;
  KT_ASSERT_TRUE(t, psy != nullptr);
  KT_EXPECT_STREQ(t, psy->desc->name, "hid-kt-uniq-battery");
  KT_EXPECT_TRUE(t, hdev->battery_no_query);
  struct hid_usage *b = find_usage(hdev, HID_INPUT_REPORT, 0x000d003b);
  KT_ASSERT_TRUE(t, b != nullptr);
  KT_EXPECT_EQ(t, (unsigned)b->type, INPUT_PWR);
  union power_supply_propval v = {};
  KT_EXPECT_EQ(t, power_supply_get_property(psy, POWER_SUPPLY_PROP_STATUS, &v), 0);
  KT_EXPECT_EQ(t, v.intval, (int)POWER_SUPPLY_STATUS_UNKNOWN);
  KT_EXPECT_EQ(t, th.raw_requests, 0);
  const u8 report[] = {0x01, 0x40};
  send(hdev, report, 2);
  KT_EXPECT_EQ(t, power_supply_get_property(psy, POWER_SUPPLY_PROP_STATUS, &v), 0);
  KT_EXPECT_EQ(t, v.intval, (int)POWER_SUPPLY_STATUS_DISCHARGING);
  KT_EXPECT_EQ(t, power_supply_get_property(psy, POWER_SUPPLY_PROP_CAPACITY, &v), 0);
  KT_EXPECT_EQ(t, v.intval, 64);
  KT_EXPECT_EQ(t, power_supply_get_property(psy, POWER_SUPPLY_PROP_SCOPE, &v), 0);
  KT_EXPECT_EQ(t, v.intval, (int)POWER_SUPPLY_SCOPE_DEVICE);
  KT_EXPECT_EQ(t, th.raw_requests, 0);
  KT_EXPECT_TRUE(t, saw(INPUT_KEY, 330, 1));
  detach();
}

// The same battery under a finger instead of a stylus is queried by a
// Get_Report of its input report: a failed or short answer is no data.
void t_battery_query(struct ktest *t) {
  u8 finger[sizeof(stylus)];
  memcpy(finger, stylus, sizeof(stylus));
  finger[7] = 0x22;  // the physical collection's usage
  struct hid_dev *hdev = attach(t, finger, sizeof(finger));
  KT_ASSERT_TRUE(t, hdev != nullptr);
  struct power_supply *psy = (struct power_supply *)hdev->battery;
  KT_ASSERT_TRUE(t, psy != nullptr);
  KT_EXPECT_FALSE(t, hdev->battery_no_query);
  static const struct {
    int answer_len;
    int ret, capacity;
  } cases[] = {{2, 0, 50}, {1, -ENODATA, 0}, {-EIO, -ENODATA, 0}, {0, -ENODATA, 0}};
  for (const auto &c : cases) {
    th.answer[0] = 0;
    th.answer[1] = 50;
    th.answer_len = c.answer_len;
    union power_supply_propval v = {};
    KT_EXPECT_EQ(t, power_supply_get_property(psy, POWER_SUPPLY_PROP_CAPACITY, &v), c.ret);
    if (!c.ret) KT_EXPECT_EQ(t, v.intval, c.capacity);
    KT_EXPECT_EQ(t, th.last_kind, (unsigned)HID_INPUT_REPORT);
    KT_EXPECT_EQ(t, th.last_request, HID_REQ_GET_REPORT);
  }
  detach();
}

// A driver's mapping hook that takes every usage without choosing a
// capability bitmap: nothing more happens to the usage (no mapped hook,
// no event type), so the keyboard makes no input device.
int mapped_calls;
int take_all(struct hid_dev *, struct hidinput_record *, struct hid_field *, struct hid_usage *, unsigned long **,
             int *) {
  return 1;
}
int count_mapped(struct hid_dev *, struct hidinput_record *, struct hid_field *, struct hid_usage *, unsigned long **,
                 int *) {
  mapped_calls++;
  return 0;
}

void t_mapping_hook_without_bitmap(struct ktest *t) {
  if (!set_up(t)) return;
  mapped_calls = 0;
  driver.input_mapping = take_all;
  driver.input_mapped = count_mapped;
  cap.start();
  struct hid_dev *hdev = attach(t, keyboard, sizeof(keyboard));
  cap.stop();
  driver.input_mapping = nullptr;
  driver.input_mapped = nullptr;
  KT_ASSERT_TRUE(t, hdev != nullptr);
  KT_EXPECT_EQ(t, mapped_calls, 0);
  KT_EXPECT_FALSE(t, hdev->claimed & HID_CLAIM_INPUT);
  KT_EXPECT_TRUE(t, cap.has("No inputs registered, leaving"));
  detach();
}

// Resolution: centimetres and inches, degrees, unknown units and overflow.
void t_resolution(struct ktest *t) {
  struct {
    s32 lmin, lmax, pmin, pmax, exp;
    u32 unit;
    unsigned int code;
    s32 want;
  } cases[] = {
      {0, 4000, 0, 40, -1, 0x11, 0, 100},     // 4000 over 4 cm: 10 per mm
      {0, 1000, 0, 10, 0, 0x13, 1, 4},        // 1000 over 10 in
      {0, 360, 0, 360, 0, 0x14, 8, 57},       // one per degree: 57.3 per radian
      {0, 100, 0, 10, 0, 0x12, 3, 10},        // radians unchanged
      {0, 100, 0, 10, 0, 0x11, 24, 0},        // pressure: no resolution
      {0, 100, 0, 0, 0, 0x11, 0, 0},          // empty physical extent
      {0, 0x7fffffff, 0, 1, -3, 0x11, 0, 0},  // overflow
  };
  for (auto &c : cases) {
    struct hid_field f = {};
    f.logical_minimum = c.lmin;
    f.logical_maximum = c.lmax;
    f.physical_minimum = c.pmin;
    f.physical_maximum = c.pmax;
    f.unit_exponent = c.exp;
    f.unit = c.unit;
    KT_EXPECT_EQ(t, hidinput_calc_abs_res(&f, c.code), c.want);
  }
}

struct ktest_case cases[] = {
    KTEST_CASE(t_keyboard),   KTEST_CASE(t_leds),   KTEST_CASE(t_mouse),
    KTEST_CASE(t_multiplier_fails), KTEST_CASE(t_joystick), KTEST_CASE(t_volume),
    KTEST_CASE(t_unknown_and_empty), KTEST_CASE(t_battery), KTEST_CASE(t_battery_query),
    KTEST_CASE(t_resolution), KTEST_CASE(t_mapping_hook_without_bitmap),
};

}  // namespace

KTEST_SUITE(hid_input, cases);
