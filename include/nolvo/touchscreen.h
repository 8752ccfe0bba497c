// Touchscreen panels: their size, offset, noise threshold and orientation
// from the firmware properties of the parent device, and the mirroring and
// swapping of reported points that make the panel match the screen.
#pragma once

#include "nolvo/input.h"

struct input_mt_pos;

// Filled by touchscreen_parse_properties; owned by the driver.
struct touchscreen_properties {
  unsigned int max_x;  // the X and Y maxima as parsed, before re-basing
  unsigned int max_y;
  bool invert_x;
  bool invert_y;
  bool swap_x_y;
};

// Reads the "touchscreen-*" properties into the axes (the contact axes with
// `multitouch`); with `prop`, also the orientation.
void touchscreen_parse_properties(struct input_dev *input, bool multitouch, struct touchscreen_properties *prop);
// The transformed point, as a position for input_mt_assign_slots.
void touchscreen_set_mt_pos(struct input_mt_pos *pos, const struct touchscreen_properties *prop, unsigned int x,
                            unsigned int y);
// Reports the transformed point on the X and Y axes (the contact axes with
// `multitouch`).
void touchscreen_report_pos(struct input_dev *input, const struct touchscreen_properties *prop, unsigned int x,
                            unsigned int y, bool multitouch);
