// LED triggers: named event sources that LED devices follow.
#pragma once

#include "nolvo/types.h"

struct led_device;

enum : unsigned int { LED_OFF = 0, LED_FULL = 255 };

struct led_trigger {
  const char *name;
  int (*activate)(struct led_device *led);
  void (*deactivate)(struct led_device *led);
};

// 0 or a negative error (-EEXIST for a name taken).
int led_trigger_register(struct led_trigger *trigger);
void led_trigger_unregister(struct led_trigger *trigger);
// Sets every LED that follows the trigger to the brightness.
void led_trigger_event(struct led_trigger *trigger, unsigned int brightness);
