// The LED trigger "timer": blinks with the on and off times written to
// "delay_on" and "delay_off" (500/500 ms when none are given, or the
// "led-pattern" pair of a default-bound LED's firmware node).
#include "nolvo/kernel.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/leds.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sysfs.h"

namespace {

ssize_t delay_on_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct led_device *led = (struct led_device *)dev_get_drvdata(dev);
  return sysfs_emit(buf, "%lu\n", led->blink_delay_on);
}

ssize_t delay_on_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t size) {
  struct led_device *led = (struct led_device *)dev_get_drvdata(dev);
  unsigned long state;
  int ret = kstrtoul(buf, 10, &state);
  if (ret) return ret;
  unsigned long off = led->blink_delay_off;
  led_blink_set(led, &state, &off);
  led->blink_delay_on = state;
  return (ssize_t)size;
}

ssize_t delay_off_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct led_device *led = (struct led_device *)dev_get_drvdata(dev);
  return sysfs_emit(buf, "%lu\n", led->blink_delay_off);
}

ssize_t delay_off_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t size) {
  struct led_device *led = (struct led_device *)dev_get_drvdata(dev);
  unsigned long state;
  int ret = kstrtoul(buf, 10, &state);
  if (ret) return ret;
  unsigned long on = led->blink_delay_on;
  led_blink_set(led, &on, &state);
  led->blink_delay_off = state;
  return (ssize_t)size;
}

struct device_attribute_file dev_attr_delay_on = {{"delay_on", 0644}, delay_on_show, delay_on_store};
struct device_attribute_file dev_attr_delay_off = {{"delay_off", 0644}, delay_off_show, delay_off_store};
struct sysfs_attribute *timer_trig_attrs[] = {&dev_attr_delay_on.attr, &dev_attr_delay_off.attr, nullptr};
const struct sysfs_attribute_group timer_trig_group = {nullptr, nullptr, nullptr, timer_trig_attrs, nullptr};
const struct sysfs_attribute_group *timer_trig_groups[] = {&timer_trig_group, nullptr};

void pattern_init(struct led_device *led) {
  unsigned int size = 0;
  u32 *pattern = led_get_default_pattern(led, &size);
  if (!pattern) return;
  if (size != 2) {
    dev_warn(led->dev, "Expected 2 but got %u values for delays pattern\n", size);
  } else {
    led->blink_delay_on = pattern[0];
    led->blink_delay_off = pattern[1];
  }
  kfree(pattern);
}

int timer_trig_activate(struct led_device *led) {
  if (led->flags & LED_INIT_DEFAULT_TRIGGER) {
    pattern_init(led);
    led->flags &= ~LED_INIT_DEFAULT_TRIGGER;
  }
  flush_work(&led->set_brightness_work);
  led_blink_set(led, &led->blink_delay_on, &led->blink_delay_off);
  return 0;
}

void timer_trig_deactivate(struct led_device *led) { led_set_brightness(led, LED_OFF); }

struct led_trigger timer_led_trigger = {
    .name = "timer", .activate = timer_trig_activate, .deactivate = timer_trig_deactivate,
    .trigger_type = nullptr, .leddev_list_lock = {}, .led_list = {}, .list_link = {}, .groups = timer_trig_groups};

int __init timer_trig_init(void) { return led_trigger_register(&timer_led_trigger); }
device_initcall(timer_trig_init);

} // namespace
