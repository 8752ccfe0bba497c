// Touchscreen firmware properties: "touchscreen-min-x", "-size-x" and
// "-fuzz-x" (and the same for Y) set the range and noise threshold of the
// position axes, "touchscreen-max-pressure" and "-fuzz-pressure" those of
// the pressure axis, "touchscreen-inverted-x", "-inverted-y" and
// "-swapped-x-y" the orientation that the report helpers then apply.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/fwnode.h"
#include "nolvo/input_mt.h"
#include "nolvo/touchscreen.h"

// The property's value, or `def` when the device has none: true when read.
static bool touchscreen_get_prop_u32(struct device *dev, const char *name, unsigned int def, unsigned int *value) {
  u32 v;
  if (!dev || device_property_read_u32(dev, name, &v)) {
    *value = def;
    return false;
  }
  *value = v;
  return true;
}

static bool touchscreen_get_prop_bool(struct device *dev, const char *name) {
  return dev && device_property_present(dev, name);
}

static void touchscreen_set_params(struct input_dev *input, unsigned long axis, int min, int max, int fuzz) {
  if (!test_bit(axis, input->abs_bits)) {
    dev_warn(&input->dev, "DT specifies parameters but the axis %lu is not set up\n", axis);
    return;
  }
  struct input_absinfo *a = &input->absinfo[axis];
  a->minimum = min;
  a->maximum = max;
  a->fuzz = fuzz;
}

void touchscreen_parse_properties(struct input_dev *input, bool multitouch, struct touchscreen_properties *prop) {
  struct device *dev = input->dev.parent;
  input_alloc_absinfo(input);
  if (!input->absinfo) return;

  unsigned int axis_x = multitouch ? AXIS_MT_POSITION_X : AXIS_X;
  unsigned int axis_y = multitouch ? AXIS_MT_POSITION_Y : AXIS_Y;
  unsigned int axis_p = multitouch ? AXIS_MT_PRESSURE : AXIS_PRESSURE;
  struct {
    unsigned int axis;
    const char *min, *size, *fuzz;
  } const sides[] = {
      {axis_x, "touchscreen-min-x", "touchscreen-size-x", "touchscreen-fuzz-x"},
      {axis_y, "touchscreen-min-y", "touchscreen-size-y", "touchscreen-fuzz-y"},
  };
  for (const auto &side : sides) {
    const struct input_absinfo *a = &input->absinfo[side.axis];
    unsigned int minimum, size, fuzz;
    // Every property is read: a bitwise or, not a short-circuit.
    bool present = touchscreen_get_prop_u32(dev, side.min, (unsigned int)a->minimum, &minimum) |
                   touchscreen_get_prop_u32(dev, side.size, (unsigned int)a->maximum + 1, &size) |
                   touchscreen_get_prop_u32(dev, side.fuzz, (unsigned int)a->fuzz, &fuzz);
    if (present) touchscreen_set_params(input, side.axis, (int)minimum, (int)(size - 1), (int)fuzz);
  }
  {
    const struct input_absinfo *a = &input->absinfo[axis_p];
    unsigned int maximum, fuzz;
    bool present = touchscreen_get_prop_u32(dev, "touchscreen-max-pressure", (unsigned int)a->maximum, &maximum) |
                   touchscreen_get_prop_u32(dev, "touchscreen-fuzz-pressure", (unsigned int)a->fuzz, &fuzz);
    if (present) touchscreen_set_params(input, axis_p, 0, (int)maximum, (int)fuzz);
  }
  if (!prop) return;

  struct input_absinfo *ax = &input->absinfo[axis_x], *ay = &input->absinfo[axis_y];
  prop->max_x = (unsigned int)ax->maximum;
  prop->max_y = (unsigned int)ay->maximum;
  prop->invert_x = touchscreen_get_prop_bool(dev, "touchscreen-inverted-x");
  if (prop->invert_x) {
    ax->maximum -= ax->minimum;
    ax->minimum = 0;
  }
  prop->invert_y = touchscreen_get_prop_bool(dev, "touchscreen-inverted-y");
  if (prop->invert_y) {
    ay->maximum -= ay->minimum;
    ay->minimum = 0;
  }
  prop->swap_x_y = touchscreen_get_prop_bool(dev, "touchscreen-swapped-x-y");
  if (prop->swap_x_y) {
    struct input_absinfo t = *ax;
    *ax = *ay;
    *ay = t;
  }
}

static void touchscreen_apply_prop_to_x_y(const struct touchscreen_properties *prop, unsigned int *x,
                                          unsigned int *y) {
  if (prop->invert_x) *x = prop->max_x - *x;
  if (prop->invert_y) *y = prop->max_y - *y;
  if (prop->swap_x_y) {
    unsigned int t = *x;
    *x = *y;
    *y = t;
  }
}

void touchscreen_set_mt_pos(struct input_mt_pos *pos, const struct touchscreen_properties *prop, unsigned int x,
                            unsigned int y) {
  touchscreen_apply_prop_to_x_y(prop, &x, &y);
  pos->x = (s16)x;
  pos->y = (s16)y;
}

void touchscreen_report_pos(struct input_dev *input, const struct touchscreen_properties *prop, unsigned int x,
                            unsigned int y, bool multitouch) {
  touchscreen_apply_prop_to_x_y(prop, &x, &y);
  input_event(input, INPUT_ABS, multitouch ? AXIS_MT_POSITION_X : AXIS_X, (int)x);
  input_event(input, INPUT_ABS, multitouch ? AXIS_MT_POSITION_Y : AXIS_Y, (int)y);
}
