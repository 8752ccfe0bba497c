// The LED trigger "default-on": full brightness while bound.
#include "nolvo/kernel.h"
#include "nolvo/init.h"
#include "nolvo/leds.h"

namespace {

int defon_trig_activate(struct led_device *led) {
  led_set_brightness_nosleep(led, led->max_brightness);
  return 0;
}

struct led_trigger defon_led_trigger = {
    .name = "default-on", .activate = defon_trig_activate, .deactivate = nullptr, .trigger_type = nullptr,
    .leddev_list_lock = {}, .led_list = {}, .list_link = {}, .groups = nullptr};

int __init defon_trig_init(void) { return led_trigger_register(&defon_led_trigger); }
device_initcall(defon_trig_init);

} // namespace
