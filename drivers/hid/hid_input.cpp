// The HID input mapping: input devices made for a HID device at connect,
// each usage mapped to an event type and code with the capabilities
// declared; and the run-time side: usage values turned into events (hats,
// high-resolution wheels, relative volume), LED events written into the
// output report by a work item, keymap access and the battery strength as a
// power supply.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/err.h"
#include "nolvo/input.h"
#include "nolvo/jiffies.h"
#include "nolvo/power_supply.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "hid_internal.h"

// Builds input devices from a HID device's reports, then carries events both ways.
// hidinput_connect picks or makes a record for a report, has hidinput_configure_usage give its
// usages a type, code and capability bit, and registers the records that gained something;
// hidinput_disconnect undoes this and is also its failure path. Device values enter through
// hidinput_hid_event, which relies on the stored type and code, and hidinput_report_event closes
// the packet. LED events go the other way: the stored output field changes and led_work sends the
// report. Battery state lives in hdev, shared by the event path and the power-supply callback.
#define HID_INPUT_SOURCE "drivers/hid/hid-input"

// The source path is passed as the first argument, so a format string given here has to begin with
// a %s for it; the caller supplies just the arguments after that.
#define hidinput_dbg(fmt, ...)                                                 \
  do {                                                                         \
    if (hid_debug) printk(KERN_DEBUG fmt, HID_INPUT_SOURCE, ##__VA_ARGS__);    \
  } while (0)

// ---- tables ------------------------------------------------------------------------------------------

// Keyboard page usage id → key code (0: not mapped).
static const u16 hid_keyboard[256] = {
    0,   0,   0,   0,   30,  48,  46,  32,  18,  33,  34,  35,  23,  36,  37,  38,
    50,  49,  24,  25,  16,  19,  31,  20,  22,  47,  17,  45,  21,  44,  2,   3,
    4,   5,   6,   7,   8,   9,   10,  11,  28,  1,   14,  15,  57,  12,  13,  26,
    27,  43,  43,  39,  40,  41,  51,  52,  53,  58,  59,  60,  61,  62,  63,  64,
    65,  66,  67,  68,  87,  88,  99,  70,  119, 110, 102, 104, 111, 107, 109, 106,
    105, 108, 103, 69,  98,  55,  74,  78,  96,  79,  80,  81,  75,  76,  77,  71,
    72,  73,  82,  83,  86,  127, 116, 117, 183, 184, 185, 186, 187, 188, 189, 190,
    191, 192, 193, 194, 134, 138, 130, 132, 128, 129, 131, 137, 133, 135, 136, 113,
    115, 114, 240, 240, 240, 121, 240, 89,  93,  124, 92,  94,  95,  240, 240, 240,
    122, 123, 90,  91,  85,  240, 240, 240, 240, 240, 240, 240, 111, 240, 240, 240,
    240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240,
    240, 240, 240, 240, 240, 240, 179, 180, 240, 240, 240, 240, 240, 240, 240, 240,
    240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240,
    240, 240, 240, 240, 240, 240, 240, 240, 111, 240, 240, 240, 240, 240, 240, 240,
    29,  42,  56,  125, 97,  54,  100, 126, 164, 166, 165, 163, 161, 115, 114, 113,
    150, 158, 159, 128, 136, 177, 178, 176, 142, 152, 173, 140, 240, 240, 240, 240,
};

// Consumer page: usage id → (type, code); the type is a key unless given.
struct hid_consumer_map {
  // Full 16-bit usage id within the page, compared as a whole by hid_map_page, which takes the
  // first entry that matches.
  u16 id;
  // INPUT_REL is handled apart in hid_map_page, because a wheel also needs its low-resolution code
  // declared; other types go straight to hid_map_to.
  u8 type;
  // Several ids may share a code, as 0x032 and 0x034 both give 142; the table is mapped with the
  // capability bit cleared first, so the second one isn't taken for a duplicate.
  u16 code;
};
#define CK(id, code) {id, INPUT_KEY, code}
static const struct hid_consumer_map hid_consumer[] = {
    CK(0x030, 116), CK(0x031, 408), CK(0x032, 142), CK(0x034, 142), CK(0x035, 228), CK(0x036, 256),
    CK(0x040, 139), CK(0x041, 353), CK(0x042, 103), CK(0x043, 108), CK(0x044, 105), CK(0x045, 106),
    CK(0x046, 1),   CK(0x047, 78),  CK(0x048, 74),  CK(0x060, 358), CK(0x061, 370), CK(0x063, 379),
    CK(0x065, 212), CK(0x069, 398), CK(0x06a, 399), CK(0x06b, 401), CK(0x06c, 400), CK(0x06d, 375),
    CK(0x06f, 225), CK(0x070, 224), CK(0x072, 431), CK(0x073, 592), CK(0x074, 593), CK(0x075, 244),
    CK(0x079, 230), CK(0x07a, 229), CK(0x07c, 228), CK(0x082, 241), CK(0x083, 405), CK(0x084, 28),
    CK(0x088, 376), CK(0x089, 377), CK(0x08a, 150), CK(0x08b, 389), CK(0x08c, 169), CK(0x08d, 362),
    CK(0x08e, 416), CK(0x08f, 417), CK(0x090, 396), CK(0x091, 383), CK(0x092, 379), CK(0x093, 386),
    CK(0x094, 174), CK(0x095, 138), CK(0x096, 384), CK(0x097, 378), CK(0x098, 381), CK(0x09a, 366),
    CK(0x09c, 402), CK(0x09d, 403), CK(0x0a0, 380), CK(0x0b0, 207), CK(0x0b1, 119), CK(0x0b2, 167),
    CK(0x0b3, 208), CK(0x0b4, 168), CK(0x0b5, 163), CK(0x0b6, 165), CK(0x0b7, 166), CK(0x0b8, 161),
    CK(0x0b9, 410), CK(0x0bc, 439), CK(0x0bf, 409), CK(0x0cd, 164), CK(0x0cf, 582), CK(0x0d8, 586),
    CK(0x0d9, 585), {0x0e0, INPUT_ABS, 32}, CK(0x0e2, 113), CK(0x0e5, 209), CK(0x0e9, 115), CK(0x0ea, 114),
    CK(0x0f5, 409), CK(0x181, 576), CK(0x182, 156), CK(0x183, 171), CK(0x184, 421), CK(0x185, 422),
    CK(0x186, 423), CK(0x187, 424), CK(0x188, 425), CK(0x189, 426), CK(0x18a, 155), CK(0x18b, 427),
    CK(0x18c, 428), CK(0x18d, 429), CK(0x18e, 397), CK(0x18f, 577), CK(0x190, 578), CK(0x191, 219),
    CK(0x192, 140), CK(0x193, 387), CK(0x194, 144), CK(0x196, 150), CK(0x199, 216), CK(0x19c, 433),
    CK(0x19e, 152), CK(0x19f, 579), CK(0x1a2, 580), CK(0x1a3, 407), CK(0x1a4, 412), CK(0x1a6, 138),
    CK(0x1a7, 235), CK(0x1ab, 432), CK(0x1ae, 374), CK(0x1b1, 581), CK(0x1b4, 144), CK(0x1b6, 442),
    CK(0x1b7, 392), CK(0x1b8, 393), CK(0x1bc, 430), CK(0x1bd, 358), CK(0x1cb, 583), CK(0x201, 181),
    CK(0x202, 134), CK(0x203, 206), CK(0x204, 174), CK(0x207, 234), CK(0x208, 210), CK(0x209, 130),
    CK(0x21a, 131), CK(0x21b, 133), CK(0x21c, 137), CK(0x21d, 135), CK(0x21f, 136), CK(0x221, 217),
    CK(0x222, 354), CK(0x223, 172), CK(0x224, 158), CK(0x225, 159), CK(0x226, 128), CK(0x227, 173),
    CK(0x22a, 156), CK(0x22d, 418), CK(0x22e, 419), CK(0x22f, 420), CK(0x232, 372), CK(0x233, 177),
    CK(0x234, 178), {0x238, INPUT_REL, 12}, CK(0x23d, 176), CK(0x25f, 223), CK(0x269, 110), CK(0x26a, 111),
    CK(0x279, 182), CK(0x289, 232), CK(0x28b, 233), CK(0x28c, 231), CK(0x29d, 584), CK(0x29f, 120),
    CK(0x2a2, 204), CK(0x2c7, 608), CK(0x2c8, 609), CK(0x2c9, 610), CK(0x2ca, 611), CK(0x2cb, 612),
    CK(0x2cc, 613),
};
#undef CK
// Pins the table's length, so an entry lost or added by accident breaks the build; a deliberate
// change has to update the number too.
static_assert(ARRAY_SIZE(hid_consumer) == 163, "consumer list");

// System control (generic desktop 0x80..0x8f) by id & 0xf; 0: unknown.
static const u16 hid_system_control[16] = {0,   116, 142, 143, 438, 139, 148, 138,
                                           174, 353, 106, 105, 103, 108, 356, 408};

// Hat direction → (x, y).
static const s8 hid_hat_to_axis[9][2] = {{0, 0}, {0, -1}, {1, -1}, {1, 0}, {1, 1},
                                         {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}};

// Device name endings by application usage, applied in hidinput_allocate when a device is split
// into one input device per application.
static const struct {
  u32 application;
  const char *suffix;
} hid_name_suffixes[] = {
    {0x00010002, "Mouse"},   {0x00010006, "Keyboard"},          {0x00010007, "Keypad"},
    {0x0001000c, "Wireless Radio Control"}, {0x0001000e, "System Multi Axis"},
    {0x00010080, "System Control"}, {0x000c0001, "Consumer Control"}, {0x000d0004, "Touchscreen"},
    {0x000d0005, "Touchpad"}, {0x000d0020, "Pen"},
};

// Battery quirks (driver_data).
enum : u32 { HID_BATTERY_QUIRK_PERCENT = 0x1, HID_BATTERY_QUIRK_FEATURE = 0x2, HID_BATTERY_QUIRK_IGNORE = 0x4 };
// The last value of an entry is the quirk mask: 0x3 is PERCENT and FEATURE together, 0x4 is
// IGNORE. The HID_TERMINATOR entry ends the list and has to stay last.
static const struct hid_id_entry hid_battery_quirks[] = {
    {BUS_BLUETOOTH, HID_GROUP_ANY, 0x05ac, 0x023a, 0x3}, {BUS_BLUETOOTH, HID_GROUP_ANY, 0x05ac, 0x0239, 0x3},
    {BUS_BLUETOOTH, HID_GROUP_ANY, 0x05ac, 0x0255, 0x3}, {BUS_BLUETOOTH, HID_GROUP_ANY, 0x05ac, 0x0256, 0x3},
    {BUS_BLUETOOTH, HID_GROUP_ANY, 0x05ac, 0x022c, 0x3}, {BUS_BLUETOOTH, HID_GROUP_ANY, 0x056e, 0x0061, 0x4},
    {BUS_USB, HID_GROUP_ANY, 0x05e0, 0x1200, 0x4},       {BUS_BLUETOOTH, HID_GROUP_ANY, 0x0b05, 0x8502, 0x4},
    {BUS_BLUETOOTH, HID_GROUP_ANY, 0x046d, 0xb309, 0x4}, {BUS_USB, HID_GROUP_ANY, 0x04f3, 0x2706, 0x4},
    {BUS_I2C, HID_GROUP_ANY, 0x04f3, 0x2817, 0x4},       {BUS_I2C, HID_GROUP_ANY, 0x04f3, 0x261a, 0x4},
    {HID_BUS_ANY, HID_GROUP_ANY, HID_TERMINATOR, 0, 0},
};

// Battery states.
enum : unsigned int { HID_BATTERY_UNKNOWN = 0, HID_BATTERY_QUERIED = 1, HID_BATTERY_REPORTED = 2 };

// ---- lookups -------------------------------------------------------------------------------------------

int hidinput_find_field(struct hid_dev *hdev, unsigned int type, unsigned int code, struct hid_field **field) {
  // Searches output reports, since these are what LED events are written to. The first usage with
  // this type and code wins; the result is its index within the field, and *field is written just
  // on success, so callers must test for a negative result first.
  struct hid_report *report;
  list_for_each_entry(report, &hdev->reports[HID_OUTPUT_REPORT].report_list, list) {
    for (unsigned int i = 0; i < report->field_count; i++) {
      struct hid_field *f = report->fields[i];
      for (unsigned int j = 0; j < f->usage_count; j++)
        if (f->usages[j].type == type && f->usages[j].code == code) {
          *field = f;
          return (int)j;
        }
    }
  }
  return -1;
}

struct hid_field *hidinput_get_led_field(struct hid_dev *hdev) {
  // Gives the first output field holding a usage mapped to INPUT_LED. It depends on the mapping
  // done at connect: before that no usage has this type and the answer is null.
  struct hid_report *report;
  list_for_each_entry(report, &hdev->reports[HID_OUTPUT_REPORT].report_list, list) {
    for (unsigned int i = 0; i < report->field_count; i++) {
      struct hid_field *f = report->fields[i];
      for (unsigned int j = 0; j < f->usage_count; j++)
        if (f->usages[j].type == INPUT_LED) return f;
    }
  }
  return nullptr;
}

unsigned int hidinput_count_leds(struct hid_dev *hdev) {
  unsigned int count = 0;
  struct hid_report *report;
  list_for_each_entry(report, &hdev->reports[HID_OUTPUT_REPORT].report_list, list) {
    for (unsigned int i = 0; i < report->field_count; i++) {
      struct hid_field *f = report->fields[i];
      // Counts LEDs that are currently lit, not those that exist. A field may list more usages
      // than it has values, so j is checked against value_count before the value is read.
      for (unsigned int j = 0; j < f->usage_count; j++)
        if (f->usages[j].type == INPUT_LED && j < f->value_count && f->values[j]) count++;
    }
  }
  return count;
}

// ---- absolute resolution -------------------------------------------------------------------------------

static bool hid_mul_ok(s64 *v, s64 by) {
  // Keeps the running product within plus or minus 0x7fffffff. Since both factors stay small, the
  // 64-bit multiplication itself can't overflow; on failure *v keeps its old value and the caller
  // gives up with resolution 0.
  s64 r = *v * by;
  if (r > 0x7fffffffLL || r < -0x7fffffffLL) return false;
  *v = r;
  return true;
}

// Computes units per millimetre for the linear axes and units per radian for the angular ones.
// Zero means unknown: an empty or reversed range, an unsupported unit, another axis, or a scale
// too large. Example: logical 0..4000 over physical 0..100 in centimetres (0x11) with exponent -1
// gives e = 0 and 4000 / 100 = 40 per millimetre.
s32 hidinput_calc_abs_res(const struct hid_field *field, unsigned int code) {
  s64 logical = (s64)field->logical_maximum - field->logical_minimum;
  s64 physical = (s64)field->physical_maximum - field->physical_minimum;
  if (logical <= 0 || physical <= 0) return 0;
  s32 e = field->unit_exponent;
  switch (code) {
  case 0: case 1: case 2: case 48: case 49: case 53: case 54: case 60: case 61:
    if (field->unit == 0x11) {
      // One centimetre is ten millimetres, so the exponent rises by one instead of the extent
      // being multiplied.
      e += 1;
    } else if (field->unit == 0x13) {
      // An inch is 25.4 mm: multiply by 254 and take one power of ten back through the exponent,
      // which keeps the arithmetic in integers.
      if (!hid_mul_ok(&physical, 254)) return 0;
      e -= 1;
    } else {
      return 0;
    }
    break;
  case 3: case 4: case 5: case 8: case 26: case 27:
    if (field->unit == 0x14) {
      // A radian is about 57.3 degrees, so the logical range is scaled by 573, and the extra
      // factor of ten is moved to the physical side through the exponent.
      if (!hid_mul_ok(&logical, 573)) return 0;
      e += 1;
    } else if (field->unit != 0x12) {
      return 0;
    }
    break;
  default: return 0;
  }
  // A negative exponent makes the physical extent smaller, which is the same as making the logical
  // one larger; this avoids dividing and losing digits. Both values are at least 1 here, so an
  // absurd exponent soon fails in hid_mul_ok and can't keep the loop running.
  for (; e < 0; e++)
    if (!hid_mul_ok(&logical, 10)) return 0;
  for (; e > 0; e--)
    if (!hid_mul_ok(&physical, 10)) return 0;
  // Adding half the divisor rounds to the nearest integer: 7 over 2 gives (7 + 1) / 2 = 4.
  return (s32)((logical + physical / 2) / physical);
}

// ---- the battery --------------------------------------------------------------------------------------------

static const enum power_supply_property hid_battery_props[] = {
    POWER_SUPPLY_PROP_PRESENT, POWER_SUPPLY_PROP_ONLINE, POWER_SUPPLY_PROP_CAPACITY,
    POWER_SUPPLY_PROP_MODEL_NAME, POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_SCOPE,
};

static s32 hidinput_scale_battery(struct hid_dev *hdev, s32 raw) {
  // Turns a raw reading into a percentage of the battery range, rounding down: 128 in 0..255 gives
  // 12800 / 255 = 50. With an empty range, or a reading outside it, the raw number is returned
  // unchanged.
  s32 min = hdev->battery_min, max = hdev->battery_max;
  if (min < max && raw >= min && raw <= max) return (s32)(((s64)raw - min) * 100 / ((s64)max - min));
  return raw;
}

// Asks the device for the battery report and returns the scaled level, or a negative errno. It
// allocates with GFP_KERNEL and waits for the transport, so it must be called where sleeping is
// allowed.
static int hidinput_query_battery(struct hid_dev *hdev) {
  u8 *buf = (u8 *)kmalloc(4, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  int ret = hdev->transport->raw_request(hdev, (unsigned char)hdev->battery_report_id, buf, 4,
                                         hdev->battery_report_kind, HID_REQ_GET_REPORT);
  // A failed request answers no more than a short one: no data.
  if (ret < 2) {
    kfree(buf);
    return -ENODATA;
  }
  // Byte 0 of the buffer is the report id and the level follows in byte 1, which is why an answer
  // shorter than two bytes was refused above.
  ret = hidinput_scale_battery(hdev, buf[1]);
  kfree(buf);
  return ret;
}

static int hidinput_battery_get_property(struct power_supply *psy, enum power_supply_property prop,
                                         union power_supply_propval *val) {
  struct hid_dev *hdev = (struct hid_dev *)power_supply_get_drvdata(psy);
  int value;
  switch (prop) {
  case POWER_SUPPLY_PROP_PRESENT:
  case POWER_SUPPLY_PROP_ONLINE: val->intval = 1; return 0;
  case POWER_SUPPLY_PROP_CAPACITY:
    // A level the device sent by itself is preferred to a query. A battery marked battery_no_query
    // is never asked, so its capacity reads 0 until the first report arrives.
    if (hdev->battery_state == HID_BATTERY_REPORTED || hdev->battery_no_query) {
      val->intval = hdev->battery_capacity;
      return 0;
    }
    value = hidinput_query_battery(hdev);
    if (value < 0) return value;
    val->intval = value;
    return 0;
  case POWER_SUPPLY_PROP_MODEL_NAME: val->strval = hdev->name; return 0;
  case POWER_SUPPLY_PROP_STATUS:
    // Status becomes known through a successful query or a report. QUERIED stops the status from
    // being unknown but doesn't end the polling: only REPORTED makes later reads use the stored
    // capacity.
    if (hdev->battery_state != HID_BATTERY_REPORTED && !hdev->battery_no_query) {
      value = hidinput_query_battery(hdev);
      if (value < 0) return value;
      hdev->battery_capacity = value;
      hdev->battery_state = HID_BATTERY_QUERIED;
    }
    // Charging can't be told from the level alone, so a battery with any known level is given as
    // discharging.
    val->intval = hdev->battery_state == HID_BATTERY_UNKNOWN ? POWER_SUPPLY_STATUS_UNKNOWN
                                                              : POWER_SUPPLY_STATUS_DISCHARGING;
    return 0;
  case POWER_SUPPLY_PROP_SCOPE: val->intval = POWER_SUPPLY_SCOPE_DEVICE; return 0;
  default: return -EINVAL;
  }
}

// Registers at most one battery for a device; the first usage that gets here wins and later calls
// return at once. Failure isn't passed on, so the device still connects, just without a battery.
static void hidinput_setup_battery(struct hid_dev *hdev, unsigned int kind, struct hid_field *field) {
  if (hdev->battery) return;
  const struct hid_id_entry *q = hid_match_id(hdev, hid_battery_quirks);
  u32 quirks = q ? q->driver_data : 0;
  if (quirks & HID_BATTERY_QUIRK_IGNORE) return;

  struct power_supply_desc *desc = (struct power_supply_desc *)kzalloc(sizeof(*desc), GFP_KERNEL);
  if (!desc) return;
  // The serial string names the battery when there is one, otherwise the device name does. The
  // name and the descriptor are owned here until hidinput_cleanup_battery frees them.
  char *name = kasprintf(GFP_KERNEL, "hid-%s-battery", hdev->uniq[0] ? hdev->uniq : dev_name(&hdev->dev));
  if (!name) {
    kfree(desc);
    return;
  }
  desc->name = name;
  desc->type = POWER_SUPPLY_TYPE_BATTERY;
  desc->properties = hid_battery_props;
  desc->num_properties = ARRAY_SIZE(hid_battery_props);
  desc->get_property = hidinput_battery_get_property;
  desc->use_for_apm = 0;

  s32 min = field->logical_minimum, max = field->logical_maximum;
  if (quirks & HID_BATTERY_QUIRK_PERCENT) {
    min = 0;
    max = 100;
  }
  // Changes the report kind used for queries, so it must come before battery_report_kind is stored
  // and before battery_no_query is derived from kind.
  if (quirks & HID_BATTERY_QUIRK_FEATURE) kind = HID_FEATURE_REPORT;
  hdev->battery_min = min;
  hdev->battery_max = max;
  hdev->battery_report_kind = kind;
  hdev->battery_report_id = field->report->id;
  // A level that comes in the input reports of a pen (physical usage 0x000d0020) isn't polled; the
  // callback then waits for hidinput_update_battery to deliver it.
  hdev->battery_no_query =
      kind == HID_INPUT_REPORT && !(quirks & HID_BATTERY_QUIRK_FEATURE) && field->physical == 0x000d0020;
  // State, range and report id are all filled in before registration, because the property
  // callback may be called as soon as the supply exists.
  hdev->battery_state = HID_BATTERY_UNKNOWN;
  hdev->battery_capacity = 0;

  struct power_supply_config cfg = {};
  cfg.drv_data = hdev;
  struct power_supply *psy = power_supply_register(&hdev->dev, desc, &cfg);
  if (IS_ERR(psy)) {
    hid_warn(hdev, "can't register power supply: %ld\n", PTR_ERR(psy));
    kfree(name);
    kfree(desc);
    return;
  }
  // Set just on success: a null battery is what makes hidinput_update_battery and
  // hidinput_cleanup_battery do nothing.
  hdev->battery = psy;
  power_supply_powers(psy, &hdev->dev);
}

static void hidinput_cleanup_battery(struct hid_dev *hdev) {
  struct power_supply *psy = (struct power_supply *)hdev->battery;
  if (!psy) return;
  // The descriptor is fetched first because psy may be gone after unregistering, and freed last
  // because the supply uses it and its name until then.
  const struct power_supply_desc *desc = psy->desc;
  power_supply_unregister(psy);
  kfree((void *)desc->name);
  kfree((void *)desc);
  hdev->battery = nullptr;
}

static void hidinput_update_battery(struct hid_dev *hdev, s32 value) {
  // A zero is dropped as no reading, as is a value outside the battery range; the last good level
  // stays in place.
  if (!hdev->battery || !value || value < hdev->battery_min || value > hdev->battery_max) return;
  s32 capacity = hidinput_scale_battery(hdev, value);
  // Listeners are told on the first report and when the percentage changes. With a range of
  // 0..255, raw 128 and 129 both scale to 50, so the second one causes no notification.
  if (hdev->battery_state != HID_BATTERY_REPORTED || capacity != hdev->battery_capacity) {
    hdev->battery_capacity = capacity;
    hdev->battery_state = HID_BATTERY_REPORTED;
    power_supply_changed((struct power_supply *)hdev->battery);
  }
}

// ---- keymap access ---------------------------------------------------------------------------------

// The n-th key-capable usage (type 0 or a key), or the one with this usage: null when none.
static struct hid_usage *hidinput_keymap_usage(struct hid_dev *hdev, const struct input_keymap_entry *entry,
                                               unsigned int *index) {
  unsigned int scancode = 0;
  // The caller chooses the lookup: by position, or by full usage value. In the second case the
  // scancode is converted first, and one that can't be converted finds nothing.
  bool by_index = entry->flags & KEYMAP_BY_INDEX;
  if (!by_index && input_scancode_to_scalar(entry, &scancode)) return nullptr;
  unsigned int n = 0;
  for (unsigned int k = 0; k < HID_REPORT_TYPES; k++) {
    struct hid_report *report;
    list_for_each_entry(report, &hdev->reports[k].report_list, list) {
      for (unsigned int i = 0; i < report->field_count; i++) {
        struct hid_field *f = report->fields[i];
        for (unsigned int j = 0; j < f->usage_count; j++) {
          struct hid_usage *u = &f->usages[j];
          // Usages mapped to other types don't count towards n. Position therefore depends on the
          // current mapping and on walking report kinds, reports, fields and usages in this fixed
          // order.
          if (u->type != 0 && u->type != INPUT_KEY) continue;
          if (by_index ? n == entry->index : u->usage == scancode) {
            *index = n;
            return u;
          }
          n++;
        }
      }
    }
  }
  return nullptr;
}

static int hidinput_getkeycode(struct input_dev *dev, struct input_keymap_entry *entry) {
  struct hid_dev *hdev = (struct hid_dev *)input_get_drvdata(dev);
  unsigned int index;
  struct hid_usage *u = hidinput_keymap_usage(hdev, entry, &index);
  if (!u) return -EINVAL;
  // A usage that isn't mapped to a key is still found and reads as keycode 0, so user space can
  // list it.
  entry->keycode = u->type == INPUT_KEY ? u->code : 0;
  entry->index = (u16)index;
  // The full usage, page included, is handed back as a four-byte scancode; giving it to
  // hidinput_setkeycode leads to the same usage unless an earlier one carries the same value.
  u32 scancode = u->usage;
  memcpy(entry->scancode, &scancode, sizeof(scancode));
  entry->len = sizeof(scancode);
  return 0;
}

// Tells whether a usage other than `except` still produces this key code, in reports of any kind.
static bool hidinput_other_key_has(struct hid_dev *hdev, const struct hid_usage *except, unsigned int code) {
  for (unsigned int k = 0; k < HID_REPORT_TYPES; k++) {
    struct hid_report *report;
    list_for_each_entry(report, &hdev->reports[k].report_list, list) {
      for (unsigned int i = 0; i < report->field_count; i++) {
        struct hid_field *f = report->fields[i];
        for (unsigned int j = 0; j < f->usage_count; j++)
          if (&f->usages[j] != except && f->usages[j].type == INPUT_KEY && f->usages[j].code == code)
            return true;
      }
    }
  }
  return false;
}

static int hidinput_setkeycode(struct input_dev *dev, const struct input_keymap_entry *entry,
                               unsigned int *old_keycode) {
  struct hid_dev *hdev = (struct hid_dev *)input_get_drvdata(dev);
  unsigned int index;
  struct hid_usage *u = hidinput_keymap_usage(hdev, entry, &index);
  if (!u || entry->keycode > INPUT_KEY_MAX) return -EINVAL;
  *old_keycode = u->type == INPUT_KEY ? u->code : 0;
  u->code = (u16)entry->keycode;
  // The old bit is cleared before the new one is set, so assigning the code the usage already has
  // leaves it declared.
  __clear_bit(*old_keycode, dev->key_bits);
  __set_bit(u->code, dev->key_bits);
  hidinput_dbg("%s: Assigned keycode %d to HID usage code %x\n", (int)u->code, u->usage);
  // Two usages may produce the same key. If the old code is still produced by another one, its
  // capability has to come back, or that key would no longer be accepted from the device.
  if (hidinput_other_key_has(hdev, u, *old_keycode)) __set_bit(*old_keycode, dev->key_bits);
  return 0;
}

// ---- events towards the device: LEDs -----------------------------------------------------------------------

static void hidinput_led_worker(struct work_item *work) {
  struct hid_dev *hdev = container_of(work, struct hid_dev, led_work);
  struct hid_field *field = hidinput_get_led_field(hdev);
  if (!field) return;
  struct hid_report *report = field->report;
  // A transport with its own request handler gets the report itself and does the rest; the buffer
  // below is needed just for transports that take raw bytes.
  if (hdev->transport->request) {
    hdev->transport->request(hdev, report, HID_REQ_SET_REPORT);
    return;
  }
  u8 *buf = hid_alloc_report_buf(report, GFP_KERNEL);
  if (!buf) return;
  hid_output_report(report, buf);
  unsigned int len = hid_report_bytes(report);
  if (len >= 1 && len <= HID_BUFFER_MAX) {
    // Starting from -ENOSYS makes a transport without output_report fall through to raw_request,
    // as does one that answers -ENOSYS. Another error isn't retried.
    int ret = -ENOSYS;
    if (hdev->transport->output_report) ret = hdev->transport->output_report(hdev, buf, len);
    if (ret == -ENOSYS && hdev->transport->raw_request)
      hdev->transport->raw_request(hdev, (unsigned char)report->id, buf, len, HID_OUTPUT_REPORT, HID_REQ_SET_REPORT);
  }
  kfree(buf);
}

static int hidinput_input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value) {
  struct hid_dev *hdev = (struct hid_dev *)input_get_drvdata(dev);
  // Force feedback has its own handler; other types except LEDs are refused with -1.
  if (type == INPUT_FF) return input_ff_event(dev, type, code, value);
  if (type != INPUT_LED) return -1;
  struct hid_field *field = nullptr;
  int index = hidinput_find_field(hdev, type, code, &field);
  if (index < 0) {
    hid_warn(hdev, "event field not found\n");
    return -1;
  }
  // The value is stored before the work is scheduled, so the worker sees it. LED changes made
  // before the worker runs go out together, because it sends the field's current values.
  hid_set_field(field, (unsigned int)index, value);
  schedule_work(&hdev->led_work);
  return 0;
}

static int hidinput_open(struct input_dev *dev) { return hid_hw_open((struct hid_dev *)input_get_drvdata(dev)); }
static void hidinput_close(struct input_dev *dev) { hid_hw_close((struct hid_dev *)input_get_drvdata(dev)); }

// ---- usage configuration ----------------------------------------------------------------------------------

static bool hid_input_like(unsigned int usage) {
  // Tells by application or physical collection usage whether a device is worth turning into input
  // devices: pointers, keyboards and game controls, system and consumer controls, and digitizers.
  // Connecting with force skips this test.
  return (usage >= 0x00010000 && usage <= 0x00010008) || usage == 0x0001000c || usage == 0x00010080 ||
         usage == 0x000c0001 || (usage >= 0x000d0002 && usage <= 0x000d0006);
}

// Start of the current warning window in ticks; 0 means that none has begun.
static unsigned long hidinput_warn_time;
static unsigned int hidinput_warn_count;

// At most 10 warnings per 500 ticks.
static bool hidinput_warn_ratelimit(void) {
  unsigned long now = jiffies;
  // The unsigned difference stays right when jiffies wraps. A window that begins at tick 0 is
  // stored as 1, since 0 already has a meaning.
  if (!hidinput_warn_time || now - hidinput_warn_time >= 500) {
    hidinput_warn_time = now ? now : 1;
    hidinput_warn_count = 0;
  }
  return hidinput_warn_count++ < 10;
}

// The capability bitmap and code limit of an event type: null for types without one.
static unsigned long *hidinput_bitmap(struct input_dev *in, unsigned int type, int *max) {
  switch (type) {
  case INPUT_KEY: *max = INPUT_KEY_MAX; return in->key_bits;
  case INPUT_REL: *max = INPUT_REL_MAX; return in->rel_bits;
  case INPUT_ABS: *max = INPUT_ABS_MAX; return in->abs_bits;
  case INPUT_LED: *max = INPUT_LED_MAX; return in->led_bits;
  case INPUT_MSC: *max = INPUT_MSC_MAX; return in->msc_bits;
  default: *max = 0; return nullptr;
  }
}

// What mapping one usage led to. `ignore` unmaps it, `unknown` lets hidinput_configure_usage
// choose a generic code, `mapped` goes on to declare the capability, and `stop` leaves type and
// code as they are and declares nothing more, as for a battery or a refused code.
enum class hid_map_result { ignore, unknown, mapped, stop };

// Carries one usage through the mapping functions. hid_map fills in `bit` and `max`, and
// hidinput_configure_usage then sets the capability; a null `bit` means there is none to set.
struct hid_map_state {
  struct input_dev *in;
  struct hid_usage *usage;
  unsigned long *bit;
  int max;
};

// Maps the usage to (type, code): false (and the usage unmapped) when the code is above the limit.
static bool hid_map(struct hid_map_state *s, unsigned int type, unsigned int code, bool fresh) {
  s->bit = hidinput_bitmap(s->in, type, &s->max);
  if (!s->bit || code > (unsigned int)s->max) {
    if (hidinput_warn_ratelimit())
      printk(KERN_WARNING "%s: Invalid code %d type %d\n", s->in->name, (int)code, (int)type);
    s->usage->type = 0;
    s->usage->code = 0;
    s->bit = nullptr;
    return false;
  }
  s->usage->type = (u8)type;
  s->usage->code = (u16)code;
  // With `fresh` a code that is already declared is released first, so two usages can share it.
  // Without it, the second usage meets a set bit in hidinput_configure_usage and is dropped or
  // moved to a free code.
  if (fresh) __clear_bit(code, s->bit);
  return true;
}

static hid_map_result hid_map_key(struct hid_map_state *s, unsigned int code, bool fresh) {
  return hid_map(s, INPUT_KEY, code, fresh) ? hid_map_result::mapped : hid_map_result::stop;
}
static hid_map_result hid_map_to(struct hid_map_state *s, unsigned int type, unsigned int code, bool fresh) {
  return hid_map(s, type, code, fresh) ? hid_map_result::mapped : hid_map_result::stop;
}

static bool hid_relative(const struct hid_field *f) { return f->flags & HID_MAIN_ITEM_RELATIVE; }

// Maps the generic desktop page. Range checks come before the switch on single ids, and hat values
// are stored in the usage for hidinput_hid_event to use later.
static hid_map_result hid_map_gendesk(struct hid_dev *, struct hid_map_state *s, struct hid_field *f,
                                      unsigned int id) {
  struct hid_usage *u = s->usage;
  if (id >= 0x80 && id <= 0x8f) {
    // The low four bits index the table: 0x82 gives entry 2, code 142. A zero entry goes to the
    // generic fallback instead of becoming key 0.
    unsigned int code = hid_system_control[id & 0xf];
    return code ? hid_map_key(s, code, true) : hid_map_result::unknown;
  }
  if (id >= 0xb0 && id <= 0xbf) return id == 0xb5 ? hid_map_key(s, 227, true) : hid_map_result::ignore;
  if (f->application == 0x00010080) return hid_map_result::ignore;
  if (id >= 0x90 && id <= 0x9f) {
    switch (id) {
    case 0x90: u->hat_dir = 1; break;
    case 0x91: u->hat_dir = 5; break;
    case 0x92: u->hat_dir = 3; break;
    case 0x93: u->hat_dir = 7; break;
    default: return hid_map_result::unknown;
    }
    if (f->dpad) return hid_map_result::ignore;
    return hid_map_to(s, INPUT_ABS, 16, false);
  }
  switch (id) {
  case 0x30: case 0x31: case 0x32: case 0x33: case 0x34: case 0x35:
    return hid_relative(f) ? hid_map_to(s, INPUT_REL, id & 0xf, false) : hid_map_to(s, INPUT_ABS, id & 0xf, true);
  case 0x36: case 0x37:
    return hid_map_to(s, hid_relative(f) ? INPUT_REL : INPUT_ABS, id & 0xf, false);
  case 0x38:
    if (hid_relative(f)) {
      // The usage is mapped to the high-resolution code 11, and the caller declares just that one.
      // hidinput_hid_event also sends REL_WHEEL, so it has to be declared here.
      __set_bit(REL_WHEEL, s->in->rel_bits);
      return hid_map_to(s, INPUT_REL, 11, false);
    }
    return hid_map_to(s, INPUT_ABS, 8, false);
  case 0x39:
    // A non-empty range here marks the usage as a hat, which later makes the caller declare two
    // axes and hidinput_hid_event turn a value into a direction.
    u->hat_min = (s8)f->logical_minimum;
    u->hat_max = (s8)f->logical_maximum;
    return hid_map_to(s, INPUT_ABS, 16, false);
  case 0x3d: return hid_map_key(s, 315, true);
  case 0x3e: return hid_map_key(s, 314, true);
  case 0xc6:
    if (f->application != 0x0001000c) return hid_map_result::unknown;
    // Marking the field relative makes hidinput_hid_event send the release right after the press,
    // and keeps a repeated press from being dropped as an unchanged value.
    f->flags |= HID_MAIN_ITEM_RELATIVE;
    return hid_map_key(s, 247, true);
  default: return hid_map_result::unknown;
  }
}

static hid_map_result hid_map_digitizer(struct hid_dev *hdev, struct hid_map_state *s, struct hid_field *f,
                                        unsigned int id) {
  struct input_dev *in = s->in;
  // The low byte of the application usage picks the device property: 1 sets property 0 and 2 sets
  // property 1.
  if ((f->application & 0xff) == 1) __set_bit(0, in->prop_bits);
  else if ((f->application & 0xff) == 2) __set_bit(1, in->prop_bits);
  switch (id & 0xff) {
  case 0x00: return hid_map_result::ignore;
  case 0x30:
    // Pressure without a touch key so far: declare key 330 and let hidinput_hid_event derive it
    // from the pressure. If a real touch usage follows, its case below withdraws the quirk.
    if (!test_bit(330, in->key_bits)) {
      hdev->quirks |= HID_Q_NO_TOUCH;
      __set_bit(INPUT_KEY, in->ev_bits);
      __set_bit(330, in->key_bits);
    }
    return hid_map_to(s, INPUT_ABS, 24, true);
  case 0x32:
    switch (f->physical & 0xff) {
    case 0x21: return hid_map_key(s, 326, false);
    case 0x22: return hid_map_key(s, 325, false);
    default: return hid_map_key(s, 320, false);
    }
  case 0x33: case 0x42: case 0x43:
    hdev->quirks &= ~HID_Q_NO_TOUCH;
    // Cleared first, because the pressure case above may already have declared 330; otherwise the
    // real touch usage would count as a duplicate.
    return hid_map_key(s, 330, true);
  case 0x3b:
    hidinput_setup_battery(hdev, f->report->kind, f);
    // INPUT_PWR has no capability bitmap. It serves as a mark by which hidinput_hid_event sends
    // the value to the battery instead of an input device.
    s->usage->type = INPUT_PWR;
    return hid_map_result::stop;
  case 0x3c: return hid_map_key(s, 321, true);
  case 0x3d: return hid_map_to(s, INPUT_ABS, 26, true);
  case 0x3e: return hid_map_to(s, INPUT_ABS, 27, true);
  case 0x44: return hid_map_key(s, 331, true);
  case 0x45: return hid_map_key(s, 330, true);
  case 0x46: case 0x5a: return hid_map_key(s, 332, true);
  case 0x5b: return hid_map_to(s, INPUT_MSC, 0, false);
  default: return hid_map_result::unknown;
  }
}

static hid_map_result hid_map_page(struct hid_dev *hdev, struct hid_map_state *s, struct hid_field *f) {
  struct input_dev *in = s->in;
  struct hid_usage *u = s->usage;
  // The upper 16 bits of a usage are its page and the lower 16 its id: 0x000c00e9 is page 0x000c,
  // id 0x0e9.
  unsigned int page = u->usage >> 16, id = u->usage & 0xffff;
  switch (page) {
  case 0x0000: return hid_map_result::ignore;
  case 0x0007: {
    __set_bit(INPUT_REP, in->ev_bits);
    // Ids past the end of the table share code 240, without clearing it first.
    if (id >= 256) return hid_map_key(s, 240, false);
    unsigned int code = hid_keyboard[id];
    return code ? hid_map_key(s, code, true) : hid_map_result::ignore;
  }
  case 0x0009: {
    // Buttons count from 1, codes from 0. Id 0 wraps to 0xffff, which lands far above the key
    // limit and is refused by hid_map.
    unsigned int n = (id - 1) & 0xffff, code;
    switch (f->application) {
    case 0x00010001: case 0x00010002: code = 272 + n; break;
    // Sixteen buttons fit in the first block and the rest continue in another: button 16 has n =
    // 15 and code 303, button 17 has n = 16 and code 704.
    case 0x00010004: code = n <= 15 ? 288 + n : 688 + n; break;
    case 0x00010005: code = n <= 15 ? 304 + n : 688 + n; break;
    default:
      switch (f->physical) {
      case 0x00010004: code = 288 + n; break;
      case 0x00010001: case 0x00010002: code = 272 + n; break;
      case 0x00010005: code = 304 + n; break;
      default: code = 256 + n; break;
      }
    }
    return hid_map_key(s, code, false);
  }
  case 0x0002:
    switch (id) {
    case 0xba: return hid_map_to(s, INPUT_ABS, 7, false);
    case 0xbb: return hid_map_to(s, INPUT_ABS, 6, false);
    case 0xc4: return hid_map_to(s, INPUT_ABS, 9, false);
    case 0xc5: return hid_map_to(s, INPUT_ABS, 10, false);
    case 0xc8: return hid_map_to(s, INPUT_ABS, 8, false);
    default: return hid_map_result::ignore;
    }
  case 0x0001: return hid_map_gendesk(hdev, s, f, id);
  case 0x0008: {
    static const struct { u8 id, code; } leds[] = {{0x01, 0}, {0x02, 1}, {0x03, 2}, {0x04, 3}, {0x05, 4}, {0x09, 7},
                                                   {0x19, 9}, {0x27, 5}, {0x4b, 8}, {0x4c, 6}, {0x4d, 10}};
    for (const auto &l : leds)
      if (l.id == id) return hid_map_to(s, INPUT_LED, l.code, false);
    return hid_map_result::ignore;
  }
  case 0x000d: return hid_map_digitizer(hdev, s, f, id);
  case 0x000b:
    if (id == 0x2f) return hid_map_key(s, 248, true);
    // Sixteen consecutive ids map to consecutive codes from 512: 0xb3 gives 515.
    if (id >= 0xb0 && id <= 0xbf) return hid_map_key(s, 512 + (id - 0xb0), true);
    return hid_map_result::ignore;
  case 0x000c:
    if (!id) return hid_map_result::ignore;
    for (const auto &c : hid_consumer) {
      if (c.id != id) continue;
      if (c.type == INPUT_REL) {
        // As with the vertical wheel, the low-resolution code is sent beside the mapped one and
        // must be declared separately.
        __set_bit(REL_HWHEEL, in->rel_bits);
        return hid_map_to(s, INPUT_REL, c.code, false);
      }
      return hid_map_to(s, c.type, c.code, true);
    }
    return hid_map_key(s, 240, true);
  case 0x0006:
    if (id == 0x20) {
      hidinput_setup_battery(hdev, f->report->kind, f);
      u->type = INPUT_PWR;
      return hid_map_result::stop;
    }
    return hid_map_result::unknown;
  case 0xff7f:
    __set_bit(INPUT_REP, in->ev_bits);
    if (id == 0x21) return hid_map_key(s, 210, true);
    if (id >= 0x70 && id <= 0x73) return hid_map_key(s, 211 + (id - 0x70), true);
    if (id >= 0x80 && id <= 0x86) return hid_map_key(s, 215 + (id - 0x80), true);
    return hid_map_result::ignore;
  case 0xff01:
    __set_bit(INPUT_REP, in->ev_bits);
    if (id == 0x01) return hid_map_key(s, 248, true);
    if (id == 0x03) return hid_map_key(s, 224, true);
    if (id == 0x04) return hid_map_key(s, 225, true);
    return hid_map_result::ignore;
  case 0x00ff: __set_bit(INPUT_REP, in->ev_bits); return hid_map_result::ignore;
  case 0xff00: case 0xff09: case 0xff43: case 0xffbc: return hid_map_result::ignore;
  case 0x000f: return id == 0xa4 ? hid_map_key(s, 303, true) : hid_map_result::ignore;
  default: return hid_map_result::unknown;
  }
}

// Decides one usage's type and code and declares them on the record's input device. A driver's
// input_mapping goes first: positive means it has mapped the usage, negative drops it, and zero
// leaves it to hid_map_page.
static void hidinput_configure_usage(struct hid_dev *hdev, struct hidinput_record *hi, struct hid_field *f,
                                      struct hid_usage *u) {
  struct input_dev *in = hi->input;
  struct hid_driver *drv = hdev->driver;
  struct hid_map_state s = {in, u, nullptr, 0};

  f->hidinput = hi;
  // Constant fields are padding, and a field without values has nothing to report.
  if ((f->flags & HID_MAIN_ITEM_CONSTANT) || !f->value_count) goto ignore;
  // Output reports matter here for LEDs alone, so usages from other pages are left unmapped.
  if (f->report->kind == HID_OUTPUT_REPORT && (u->usage >> 16) != 0x0008) goto ignore;

  if (drv && drv->input_mapping) {
    int ret = drv->input_mapping(hdev, hi, f, u, &s.bit, &s.max);
    if (ret > 0) goto mapped;
    if (ret < 0) goto ignore;
  }
  switch (hid_map_page(hdev, &s, f)) {
  case hid_map_result::ignore: goto ignore;
  case hid_map_result::stop: return;
  case hid_map_result::mapped: break;
  case hid_map_result::unknown:
    // An unrecognised usage still gets a code by its shape: a single bit becomes a key, or an LED
    // in an output report, and wider values a relative or absolute axis. These codes are not
    // cleared first, so several such usages compete for them in the loop below.
    if (f->value_bits == 1) {
      if (f->report->kind == HID_OUTPUT_REPORT) {
        if (!hid_map(&s, INPUT_LED, 8, false)) return;
      } else if (!hid_map(&s, INPUT_KEY, 256, false)) {
        return;
      }
    } else if (hid_relative(f)) {
      if (!hid_map(&s, INPUT_REL, 9, false)) return;
    } else if (!hid_map(&s, INPUT_ABS, 40, false)) {
      return;
    }
    break;
  }

mapped:
  // A driver's mapping that chose no capability bitmap leaves the usage to the driver.
  if (!s.bit) return;
  // The driver may still change the bitmap, the limit or the code here. A negative result ends the
  // work with the usage's type and code kept and nothing declared.
  if (drv && drv->input_mapped && drv->input_mapped(hdev, hi, f, u, &s.bit, &s.max) < 0) return;
  __set_bit(u->type, in->ev_bits);
  if (!s.bit) return;
  // Checked again because a driver may have chosen the code, and the loop below would otherwise
  // set a bit past the end of the bitmap.
  if (u->code > (unsigned int)s.max) goto ignore;

  // A set bit means another usage took this code. Normally the latecomer is dropped and the device
  // marked; with HID_Q_NEXT_FREE_CODE it moves up, so if 40 is taken and 41 is free it gets 41,
  // and the next pass claims that bit and ends the loop.
  while (__test_and_set_bit(u->code, s.bit)) {
    if (!(hdev->quirks & HID_Q_NEXT_FREE_CODE)) {
      hdev->status |= HID_ST_DUP_USAGE;
      goto ignore;
    }
    unsigned int next = find_next_zero_bit(s.bit, (unsigned int)s.max + 1, u->code);
    if (next > (unsigned int)s.max) goto ignore;
    u->code = (u16)next;
  }

  if (u->type == INPUT_ABS) {
    s32 a = f->logical_minimum, b = f->logical_maximum;
    if ((hdev->quirks & HID_Q_BAD_PAD) && u->code <= 1) {
      // Written back into the field as well, so that later clamping and the resolution use 0..255
      // too.
      a = f->logical_minimum = 0;
      b = f->logical_maximum = 255;
    }
    bool stick = f->application == 0x00010004 || f->application == 0x00010005;
    // Subtracted in 64 bits and capped, since the full 32-bit range doesn't fit in s32. For sticks
    // the fuzz is 1/256 of the range and the flat zone 1/16: with 0..255 that is 0 and 15.
    s32 extent = (s32)(((s64)b - a) > 0x7fffffff ? 0x7fffffff : ((s64)b - a));
    input_set_abs_params(in, u->code, a, b, stick ? extent >> 8 : 0, stick ? extent >> 4 : 0);
    if (in->absinfo) in->absinfo[u->code].resolution = hidinput_calc_abs_res(f, u->code);
    if (u->code == AXIS_MT_POSITION_X && !in->events_per_packet_hint) in->events_per_packet_hint = 60;

    if (u->hat_min < u->hat_max || u->hat_dir) {
      // One hat usage drives two neighbouring axes, so both get the range -1..1. This replaces the
      // logical range set above, and the second axis needs its bit set by hand.
      for (unsigned int i = u->code; i < (unsigned int)u->code + 2 && i <= INPUT_ABS_MAX; i++) {
        input_set_abs_params(in, i, -1, 1, 0, 0);
        __set_bit(i, in->abs_bits);
      }
      if (u->hat_dir && !f->dpad) f->dpad = u->code;
    }
    // A relative volume control is delivered as presses of keys 115 and 114, so these must be
    // declared.
    if (hid_relative(f) && u->code == 32) {
      __set_bit(115, in->key_bits);
      __set_bit(114, in->key_bits);
    }
  }
  if (u->type == INPUT_KEY) {
    // Key changes are accompanied by a scan event carrying the usage, which tells user space which
    // usage to remap.
    __set_bit(INPUT_MSC, in->ev_bits);
    __set_bit(MSC_SCAN, in->msc_bits);
  }
  return;

// Type 0 is what hidinput_hid_event tests first to drop a value, so an unmapped usage is silent at
// run time.
ignore:
  u->type = 0;
  u->code = 0;
}

// ---- records ------------------------------------------------------------------------------------------

static struct hidinput_record *hidinput_allocate(struct hid_dev *hdev, unsigned int application) {
  struct hidinput_record *hi = (struct hidinput_record *)kzalloc(sizeof(*hi), GFP_KERNEL);
  struct input_dev *in = input_allocate_device();
  // Both allocations are tried before the test, so either one may have succeeded and has to be
  // released.
  if (!hi || !in) {
    kfree(hi);
    if (in) input_free_device(in);
    hid_err(hdev, "Out of memory during hid input probe\n");
    return nullptr;
  }
  INIT_LIST_HEAD(&hi->reports);
  if ((hdev->quirks & HID_Q_INPUT_PER_APPLICATION) && hdev->application_count > 1) {
    for (const auto &s : hid_name_suffixes) {
      if (s.application != application) continue;
      size_t n = strlen(hdev->name), k = strlen(s.suffix);
      // The suffix is added unless the name already ends with it: a name ending in "Keyboard"
      // isn't given a second one. If the allocation fails, the plain device name is used below.
      if (!(n >= k && !strcmp(hdev->name + n - k, s.suffix))) hi->name = kasprintf(GFP_KERNEL, "%s %s", hdev->name, s.suffix);
      break;
    }
  }
  input_set_drvdata(in, hdev);
  in->event_op = hidinput_input_event;
  in->open_op = hidinput_open;
  in->close_op = hidinput_close;
  in->get_keycode_op = hidinput_getkeycode;
  in->set_keycode_op = hidinput_setkeycode;
  in->name = hi->name ? hi->name : hdev->name;
  in->phys = hdev->phys;
  in->uniq = hdev->uniq;
  in->id.bustype = hdev->bus;
  in->id.vendor = (u16)hdev->vendor;
  in->id.product = (u16)hdev->product;
  in->id.version = (u16)hdev->version;
  in->dev.parent = &hdev->dev;
  hi->input = in;
  hi->application = application;
  list_add_tail(&hi->list, &hdev->inputs);
  return hi;
}

// Tells whether mapping declared anything. Event type bits count as well, whereas device
// properties aren't looked at; a record with nothing set is freed instead of registered.
static bool hidinput_has_capability(const struct input_dev *in) {
  auto any = [](const unsigned long *bits, unsigned int words) {
    for (unsigned int i = 0; i < words; i++)
      if (bits[i]) return true;
    return false;
  };
#define HAS(b) any(in->b, ARRAY_SIZE(in->b))
  return HAS(ev_bits) || HAS(key_bits) || HAS(rel_bits) || HAS(abs_bits) || HAS(msc_bits) || HAS(led_bits) ||
         HAS(snd_bits) || HAS(ff_bits) || HAS(sw_bits);
#undef HAS
}

static void hidinput_forget(struct hid_dev *hdev, struct hidinput_record *hi) {
  // Input and output reports are the ones hidinput_connect ties to records. Clearing their
  // pointers makes hidinput_hid_event drop later values, instead of using a freed record.
  for (unsigned int k = HID_INPUT_REPORT; k <= HID_OUTPUT_REPORT; k++) {
    struct hid_report *report;
    list_for_each_entry(report, &hdev->reports[k].report_list, list) {
      for (unsigned int i = 0; i < report->field_count; i++)
        if (report->fields[i]->hidinput == hi) report->fields[i]->hidinput = nullptr;
    }
  }
  struct hid_report *report, *tmp;
  // The reports outlive the record, so they are unlinked from its list, not freed.
  list_for_each_entry_safe(report, tmp, &hi->reports, input_link) list_del_init(&report->input_link);
}

static void hidinput_free_record(struct hid_dev *hdev, struct hidinput_record *hi) {
  hidinput_forget(hdev, hi);
  list_del(&hi->list);
  // A registered device must be unregistered, an unregistered one just freed. The name goes after
  // that, since the input device points to it.
  if (hi->registered) input_unregister_device(hi->input);
  else input_free_device(hi->input);
  kfree((void *)hi->name);
  kfree(hi);
}

void hidinput_disconnect(struct hid_dev *hdev) {
  hidinput_cleanup_battery(hdev);
  struct hidinput_record *hi, *tmp;
  list_for_each_entry_safe(hi, tmp, &hdev->inputs, list) hidinput_free_record(hdev, hi);
  // Cancelled after the input devices are gone, because their event callback schedules this work;
  // cancelling earlier would let an LED event start it again.
  cancel_work_sync(&hdev->led_work);
}

// Sets the report's resolution multipliers to `target` (each field's logical
// maximum or minimum): whether any value was set.
static bool hidinput_set_multipliers(struct hid_dev *hdev, struct hid_report *report, bool maximum) {
  bool fetched = false, set = false;
  for (unsigned int i = 0; i < report->field_count; i++) {
    struct hid_field *f = report->fields[i];
    if (f->value_count != 1) continue;
    for (unsigned int j = 0; j < f->usage_count; j++) {
      if (f->usages[j].usage != HID_GD_RESOLUTION_MULTIPLIER) continue;
      // The whole report is written back later, so its other fields must first hold the device's
      // current values. A report with one field has nothing else to preserve. When reading is
      // forbidden by the quirk, the report is left alone.
      if (!fetched && report->field_count > 1) {
        if (hdev->quirks & HID_Q_NO_INIT_REPORTS) return set;
        if (hdev->transport->request) hdev->transport->request(hdev, report, HID_REQ_GET_REPORT);
        else __hid_request(hdev, report, HID_REQ_GET_REPORT);
        // Waits for the answer to come in before changing a value; otherwise it could overwrite
        // the new multiplier.
        if (hdev->transport->wait) hdev->transport->wait(hdev);
      }
      fetched = true;
      unsigned int index = f->usages[j].usage_index;
      if (index < f->value_count) {
        // The maximum asks for the finest wheel steps, the minimum for the plain ones. This
        // changes just the stored value; the caller sends it.
        f->values[index] = maximum ? f->logical_maximum : f->logical_minimum;
        set = true;
      }
    }
  }
  return set;
}

static void hidinput_change_resolution_multipliers(struct hid_dev *hdev) {
  struct hid_report *report;
  list_for_each_entry(report, &hdev->reports[HID_FEATURE_REPORT].report_list, list) {
    if (!report->field_count) continue;
    if (!hidinput_set_multipliers(hdev, report, true)) continue;
    // If the device refuses, the stored values go back to the minimum and the remaining reports
    // are skipped, as is the final setup of the multipliers.
    if (__hid_request(hdev, report, HID_REQ_SET_REPORT) < 0) {
      hidinput_set_multipliers(hdev, report, false);
      return;
    }
  }
  // Run after the values have been changed, so that the per-usage multipliers used for wheel
  // events follow from them.
  hid_setup_resolution_multiplier(hdev);
}

// Maps the reports and registers the resulting input devices. Returns 0, or -1 when the device
// isn't input-like, nothing is left to register, or a step fails; in the last two cases everything
// made so far has been released.
int hidinput_connect(struct hid_dev *hdev, unsigned int force) {
  struct hid_driver *drv = hdev->driver;
  // Both are initialised before any jump to unwind, whose hidinput_disconnect walks this list and
  // cancels this work.
  INIT_WORK(&hdev->led_work, hidinput_led_worker);
  INIT_LIST_HEAD(&hdev->inputs);
  hdev->status &= ~HID_ST_DUP_USAGE;

  if (!force) {
    unsigned int i;
    for (i = 0; i < hdev->collection_count; i++) {
      const struct hid_collection *c = &hdev->collections[i];
      if ((c->type == HID_COLLECTION_PHYSICAL || c->type == HID_COLLECTION_APPLICATION) && hid_input_like(c->usage))
        break;
    }
    if (i == hdev->collection_count) return -1;
  }

  struct hid_report *report;
  list_for_each_entry(report, &hdev->reports[HID_FEATURE_REPORT].report_list, list) {
    for (unsigned int i = 0; i < report->field_count; i++) {
      struct hid_field *f = report->fields[i];
      if (!f->value_count) continue;
      for (unsigned int j = 0; j < f->usage_count; j++) {
        // Feature reports create no input device, but may hold the battery level. They are scanned
        // before the other reports, so a battery found here is the one that stays.
        if (f->usages[j].usage == 0x00060020) hidinput_setup_battery(hdev, HID_FEATURE_REPORT, f);
        if (drv && drv->feature_mapping) drv->feature_mapping(hdev, f, &f->usages[j]);
      }
    }
  }

  // Outside the two splitting modes `hi` carries the record over from one report to the next, so
  // the whole device ends up in one input device.
  struct hidinput_record *hi = nullptr, *tmp;
  for (unsigned int k = HID_INPUT_REPORT; k <= HID_OUTPUT_REPORT; k++) {
    if (k == HID_OUTPUT_REPORT && (hdev->quirks & HID_Q_SKIP_OUTPUT_REPORTS)) continue;
    list_for_each_entry(report, &hdev->reports[k].report_list, list) {
      if (!report->field_count) continue;
      struct hidinput_record *chosen = nullptr;
      if (hdev->quirks & HID_Q_INPUT_PER_REPORT) {
        // Reports of different kinds with the same id share a record, so an LED output report
        // joins the input report it belongs to.
        list_for_each_entry(tmp, &hdev->inputs, list)
          if (tmp->report && tmp->report->id == report->id) {
            chosen = tmp;
            break;
          }
      } else if ((hdev->quirks & HID_Q_INPUT_PER_APPLICATION) && hdev->application_count > 1) {
        list_for_each_entry(tmp, &hdev->inputs, list)
          if (tmp->application == report->application) {
            chosen = tmp;
            break;
          }
      } else {
        chosen = hi;
      }
      if (!chosen) {
        chosen = hidinput_allocate(hdev, report->application);
        if (!chosen) goto unwind;
      }
      hi = chosen;
      for (unsigned int i = 0; i < report->field_count; i++) {
        struct hid_field *f = report->fields[i];
        for (unsigned int j = 0; j < f->usage_count; j++) hidinput_configure_usage(hdev, hi, f, &f->usages[j]);
      }
      // Stored after the mapping, so that the lookup above can match later reports by id; with
      // several reports the last one stays.
      if (hdev->quirks & HID_Q_INPUT_PER_REPORT) hi->report = report;
      list_add_tail(&report->input_link, &hi->reports);
    }
  }

  // Done after mapping and before registration, so the wheels have their final resolution before
  // an event can be sent to user space.
  hidinput_change_resolution_multipliers(hdev);

  // The safe form is needed because hidinput_free_record takes an empty record off the list during
  // the walk.
  list_for_each_entry_safe(hi, tmp, &hdev->inputs, list) {
    if (drv && drv->input_configured && drv->input_configured(hdev, hi)) goto unwind;
    if (!hidinput_has_capability(hi->input)) {
      hidinput_free_record(hdev, hi);
      continue;
    }
    if (input_register_device(hi->input)) goto unwind;
    // Set just after registration succeeds; it decides between unregistering and freeing in
    // hidinput_free_record.
    hi->registered = true;
  }

  if (list_empty(&hdev->inputs)) {
    hid_err(hdev, "No inputs registered, leaving\n");
    goto unwind;
  }
  return 0;

unwind:
  hidinput_disconnect(hdev);
  return -1;
}

// ---- events from the device -------------------------------------------------------------------------------

void hidinput_report_event(struct hid_dev *hdev, struct hid_report *) {
  if (hdev->quirks & HID_Q_NO_SYNC) return;
  struct hidinput_record *hi;
  // Ends the packet on each input device, also on those this report didn't touch. HID_Q_NO_SYNC
  // leaves the sync to someone else.
  list_for_each_entry(hi, &hdev->inputs, list) input_sync(hi->input);
}

// Turns one usage's value into input events. The special cases come first and mostly return; what
// is left passes through clamping and the check for unchanged values. Nothing here ends the packet
// except where a press and release must be told apart.
void hidinput_hid_event(struct hid_dev *hdev, struct hid_field *field, struct hid_usage *usage, s32 value) {
  if (!usage->type) return;
  // Comes before the check for a record, because a battery can sit in a field that belongs to no
  // input device.
  if (usage->type == INPUT_PWR) {
    hidinput_update_battery(hdev, value);
    return;
  }
  if (!field->hidinput) return;
  struct input_dev *in = field->hidinput->input;
  unsigned int type = usage->type, code = usage->code;

  if (type == INPUT_ABS && (((hdev->quirks & HID_Q_INVERT_X) && code == 0) ||
                            ((hdev->quirks & HID_Q_INVERT_Y) && code == 1)))
    value = field->logical_maximum - value;

  if (usage->hat_min < usage->hat_max || usage->hat_dir) {
    int d = usage->hat_dir;
    // Spreads the hat range over eight directions, numbered from 1. In 0..7 the value 2 gives 2 *
    // 8 / 8 + 1 = 3, which is (1, 0); in 0..3 the value 1 gives 8 / 4 + 1 = 3 too.
    if (!d) d = (int)(((s64)value - usage->hat_min) * 8 / (usage->hat_max - usage->hat_min + 1) + 1);
    // A value outside the range means centred: 8 in 0..7 gives 9 and becomes 0, and 0 in 1..8
    // gives 0 directly.
    if (d < 0 || d > 8) d = 0;
    input_event(in, type, code, hid_hat_to_axis[d][0]);
    input_event(in, type, code + 1, hid_hat_to_axis[d][1]);
    return;
  }
  if (usage->usage == 0x000d003c) {
    // Remembered in the device's quirks until the next such value, because the in-range usage
    // below needs it to choose its key. That usage therefore has to be handled after this one.
    if (value) hdev->quirks |= HID_Q_INVERT_ACTIVE;
    else hdev->quirks &= ~HID_Q_INVERT_ACTIVE;
    return;
  }
  if (usage->usage == 0x000d0032) {
    if (value) {
      input_event(in, type, (hdev->quirks & HID_Q_INVERT_ACTIVE) ? 321 : code, 1);
    } else {
      // Both tools are released, since the flag may have changed since the press and it isn't
      // recorded which one was reported.
      input_event(in, type, code, 0);
      input_event(in, type, 321, 0);
    }
    return;
  }
  if (usage->usage == 0x000d0030 && (hdev->quirks & HID_Q_NO_TOUCH)) {
    s32 lmin = field->logical_minimum, lmax = field->logical_maximum;
    // No touch usage exists, so touching means pressure above an eighth of the range: for 0..1023
    // the limit is 127, and 128 counts as touch. There is no return, as the pressure itself still
    // has to be sent.
    input_event(in, INPUT_KEY, 330, value > lmin + ((lmax - lmin) >> 3));
  }
  if (usage->usage == 0x000f0083) {
    hidinput_dbg("%s: Maximum Effects - %d\n", value);
    return;
  }
  if (usage->usage == 0x000f007f) {
    hidinput_dbg("%s: PID Pool Report\n");
    return;
  }
  if (type == INPUT_KEY && !code) return;

  if (type == INPUT_REL && (code == 11 || code == 12)) {
    if (value) {
      int multiplier = usage->resolution_multiplier ? usage->resolution_multiplier : 1;
      // One notch is 120 high-resolution units. With a multiplier of 8 a value of 1 gives 15, so
      // eight such steps make one notch; a multiplier of 0 counts as 1.
      int hi = value * 120 / multiplier;
      usage->wheel_accumulated = (s16)(usage->wheel_accumulated + hi);
      int lo = usage->wheel_accumulated / 120;
      // The remainder is kept for the next event, so slow scrolling isn't lost. Division rounds
      // towards zero, which treats both directions alike: -130 gives one notch down and leaves
      // -10.
      if (lo) usage->wheel_accumulated = (s16)(usage->wheel_accumulated - lo * 120);
      input_event(in, INPUT_REL, code == 11 ? REL_WHEEL : REL_HWHEEL, lo);
      input_event(in, INPUT_REL, code, hi);
    }
    return;
  }

  if (type == INPUT_ABS && code == 32 && hid_relative(field)) {
    unsigned int key = value > 0 ? 115 : 114;
    s64 times = value > 0 ? (s64)value : -(s64)value;
    // Each step is a full press and release with its own sync, so a value of 3 arrives as three
    // presses. Zero runs the loop no times.
    for (s64 n = 0; n < times; n++) {
      input_event(in, INPUT_KEY, key, 1);
      input_sync(in);
      input_event(in, INPUT_KEY, key, 0);
      input_sync(in);
    }
    return;
  }

  bool variable = field->flags & HID_MAIN_ITEM_VARIABLE;
  if (variable && field->logical_minimum < field->logical_maximum) {
    // A field with a null state uses out-of-range values to say there is no data, so these are
    // dropped; in other fields they are clamped to the nearest limit.
    if ((field->flags & HID_MAIN_ITEM_NULL_STATE) &&
        (value < field->logical_minimum || value > field->logical_maximum)) {
      hidinput_dbg("%s: Ignoring out-of-range value %x\n", value);
      return;
    }
    if (value < field->logical_minimum) value = field->logical_minimum;
    if (value > field->logical_maximum) value = field->logical_maximum;
  }
  // An unchanged absolute value is dropped. This relies on field->values still holding the
  // previous report's values during the call. Relative fields are exempt, since the same value
  // twice means two movements.
  if (variable && !(field->flags & (HID_MAIN_ITEM_RELATIVE | HID_MAIN_ITEM_BUFFERED_BYTE)) &&
      usage->usage_index < field->usage_count && usage->usage_index < field->value_count &&
      field->values[usage->usage_index] == value)
    return;

  // Sent ahead of the key event and just when the key's state changes, so that a reader can match
  // the scancode to the key that follows.
  if (type == INPUT_KEY && test_bit(code, in->key_state) != !!value && (value == 0 || value == 1))
    input_event(in, INPUT_MSC, MSC_SCAN, (int)usage->usage);

  input_event(in, type, code, value);

  // A relative key reports presses but no release, so the release is made here. The sync between
  // the two events' packets keeps the next press from merging with it.
  if (hid_relative(field) && type == INPUT_KEY && value) {
    input_event(in, type, code, 0);
    input_sync(in);
  }
}
