// Touchscreen properties from a software node on the parent device: sizes,
// offsets and fuzz, inverted and swapped axes and the transformed reports,
// and the warning for an axis the driver did not declare.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/input.h"
#include "nolvo/input_mt.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/swnode.h"
#include "nolvo/touchscreen.h"

namespace {

struct property_entry u32_prop(const char *name, u32 value) {
  struct property_entry p = {};
  p.name = name;
  p.length = sizeof(u32);
  p.value_in_place = true;
  p.type = DEV_PROP_U32;
  p.value.u32_data[0] = value;
  return p;
}

struct property_entry flag_prop(const char *name) {
  struct property_entry p = {};
  p.name = name;
  p.value_in_place = true;
  p.type = DEV_PROP_U8;
  return p;
}

struct range {
  int min, max, fuzz;
};

void t_parse_and_report(struct ktest *t) {
  struct property_entry size_x[] = {u32_prop("touchscreen-size-x", 800), {}};
  struct property_entry inverted_x[] = {u32_prop("touchscreen-min-x", 100), u32_prop("touchscreen-size-x", 901),
                                        flag_prop("touchscreen-inverted-x"), {}};
  struct property_entry swapped[] = {u32_prop("touchscreen-size-x", 800), u32_prop("touchscreen-size-y", 480),
                                     u32_prop("touchscreen-fuzz-y", 2), flag_prop("touchscreen-inverted-y"),
                                     flag_prop("touchscreen-swapped-x-y"), {}};
  struct property_entry pressure[] = {u32_prop("touchscreen-max-pressure", 255),
                                      u32_prop("touchscreen-fuzz-pressure", 3), {}};
  static const char warning[] = "DT specifies parameters but the axis 24 is not set up";
  static const char warning_mt[] = "DT specifies parameters but the axis 58 is not set up";
  struct {
    struct property_entry *props;  // null: no properties at all
    bool multitouch, declare_pressure;
    struct range x, y, p;  // after parsing
    unsigned int max_x, max_y;
    bool invert_x, invert_y, swap;
    unsigned int in_x, in_y;  // a point reported
    int out_x, out_y;
    const char *warning;
  } cases[] = {
      // The size alone keeps the old minimum and fuzz.
      {size_x, false, false, {5, 799, 3}, {0, 599, 0}, {0, 0, 0}, 799, 599, false, false, false, 10, 20, 10, 20,
       nullptr},
      // Inverting re-bases the range; the point mirrors at the maximum taken before.
      {inverted_x, true, false, {0, 800, 3}, {0, 599, 0}, {0, 0, 0}, 900, 599, true, false, false, 50, 20, 850, 20,
       nullptr},
      // Y inverted, then both swapped.
      {swapped, false, false, {0, 479, 2}, {5, 799, 3}, {0, 0, 0}, 799, 479, false, true, true, 10, 20, 459, 10,
       nullptr},
      {pressure, false, true, {5, 1000, 3}, {0, 599, 0}, {0, 255, 3}, 1000, 599, false, false, false, 1, 2, 1, 2,
       nullptr},
      {pressure, false, false, {5, 1000, 3}, {0, 599, 0}, {0, 0, 0}, 1000, 599, false, false, false, 1, 2, 1, 2,
       warning},
      {pressure, true, false, {5, 1000, 3}, {0, 599, 0}, {0, 0, 0}, 1000, 599, false, false, false, 1, 2, 1, 2,
       warning_mt},
      {nullptr, false, false, {5, 1000, 3}, {0, 599, 0}, {0, 0, 0}, 1000, 599, false, false, false, 7, 8, 7, 8,
       nullptr},
  };
  struct device *parent = (struct device *)kzalloc(sizeof(*parent), GFP_KERNEL);
  KT_ASSERT_TRUE(t, parent != nullptr);
  static ktest_capture_buffer<1024> log;
  for (const auto &c : cases) {
    memset(parent, 0, sizeof(*parent));
    if (c.props) KT_ASSERT_EQ(t, device_add_properties(parent, c.props), 0);
    struct input_dev *dev = input_allocate_device();
    KT_ASSERT_TRUE(t, dev != nullptr);
    dev->dev.parent = parent;
    unsigned int ax = c.multitouch ? AXIS_MT_POSITION_X : AXIS_X, ay = c.multitouch ? AXIS_MT_POSITION_Y : AXIS_Y;
    unsigned int ap = c.multitouch ? AXIS_MT_PRESSURE : AXIS_PRESSURE;
    input_set_abs_params(dev, ax, 5, 1000, 3, 0);
    input_set_abs_params(dev, ay, 0, 599, 0, 0);
    if (c.declare_pressure) input_set_abs_params(dev, ap, 0, 0, 0, 0);
    if (c.multitouch) KT_ASSERT_EQ(t, input_mt_init_slots(dev, 1, 0), 0);
    struct touchscreen_properties props = {};
    log.start();
    touchscreen_parse_properties(dev, c.multitouch, &props);
    log.stop();
    const struct range got[3] = {{dev->absinfo[ax].minimum, dev->absinfo[ax].maximum, dev->absinfo[ax].fuzz},
                                 {dev->absinfo[ay].minimum, dev->absinfo[ay].maximum, dev->absinfo[ay].fuzz},
                                 {dev->absinfo[ap].minimum, dev->absinfo[ap].maximum, dev->absinfo[ap].fuzz}};
    const struct range *want[3] = {&c.x, &c.y, &c.p};
    for (int i = 0; i < 3; i++)
      if (got[i].min != want[i]->min || got[i].max != want[i]->max || got[i].fuzz != want[i]->fuzz)
        KT_FAIL(t, "axis %d: %d..%d fuzz %d, expected %d..%d fuzz %d", i, got[i].min, got[i].max, got[i].fuzz,
                want[i]->min, want[i]->max, want[i]->fuzz);
    KT_EXPECT_EQ(t, props.max_x, c.max_x);
    KT_EXPECT_EQ(t, props.max_y, c.max_y);
    KT_EXPECT_EQ(t, props.invert_x, c.invert_x);
    KT_EXPECT_EQ(t, props.invert_y, c.invert_y);
    KT_EXPECT_EQ(t, props.swap_x_y, c.swap);
    KT_EXPECT_EQ(t, (bool)test_bit(ap, dev->abs_bits), c.declare_pressure);
    KT_EXPECT_EQ(t, log.has("DT specifies parameters"), c.warning != nullptr);
    if (c.warning) KT_EXPECT_TRUE(t, log.has(c.warning));

    struct input_mt_pos pos = {};
    touchscreen_set_mt_pos(&pos, &props, c.in_x, c.in_y);
    KT_EXPECT_EQ(t, pos.x, c.out_x);
    KT_EXPECT_EQ(t, pos.y, c.out_y);
    // The reported point, as the core stored it (in slot 0 for contacts).
    dev->absinfo[ax].fuzz = dev->absinfo[ay].fuzz = 0;
    touchscreen_report_pos(dev, &props, c.in_x, c.in_y, c.multitouch);
    int now_x = c.multitouch ? input_mt_get_value(&dev->mt->slots[0], ax) : dev->absinfo[ax].value;
    int now_y = c.multitouch ? input_mt_get_value(&dev->mt->slots[0], ay) : dev->absinfo[ay].value;
    KT_EXPECT_EQ(t, now_x, c.out_x);
    KT_EXPECT_EQ(t, now_y, c.out_y);
    input_free_device(dev);
    if (c.props) device_remove_properties(parent);
  }
  kfree(parent);
}

// Without a properties record only the axes change.
void t_parse_without_record(struct ktest *t) {
  struct property_entry props[] = {u32_prop("touchscreen-min-y", 10), u32_prop("touchscreen-size-y", 110),
                                   flag_prop("touchscreen-swapped-x-y"), {}};
  struct device *parent = (struct device *)kzalloc(sizeof(*parent), GFP_KERNEL);
  KT_ASSERT_TRUE(t, parent != nullptr);
  KT_ASSERT_EQ(t, device_add_properties(parent, props), 0);
  struct input_dev *dev = input_allocate_device();
  KT_ASSERT_TRUE(t, dev != nullptr);
  dev->dev.parent = parent;
  input_set_abs_params(dev, AXIS_X, 0, 50, 0, 0);
  input_set_abs_params(dev, AXIS_Y, 0, 50, 1, 0);
  touchscreen_parse_properties(dev, false, nullptr);
  KT_EXPECT_EQ(t, dev->absinfo[AXIS_X].maximum, 50);
  KT_EXPECT_EQ(t, dev->absinfo[AXIS_Y].minimum, 10);
  KT_EXPECT_EQ(t, dev->absinfo[AXIS_Y].maximum, 109);
  KT_EXPECT_EQ(t, dev->absinfo[AXIS_Y].fuzz, 1);
  input_free_device(dev);
  device_remove_properties(parent);
  kfree(parent);
}

const struct ktest_case touchscreen_cases[] = {
    KTEST_CASE(t_parse_and_report),
    KTEST_CASE(t_parse_without_record),
};

}  // namespace

KTEST_SUITE(touchscreen, touchscreen_cases);
