// The LED trigger "heartbeat": a double flash whose period follows the
// one-minute load average (1260 ms at load 0, tending to 300 ms), with
// "invert"; the LEDs go dark after a panic and the trigger leaves at
// reboot.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kstrtox.h"
#include "nolvo/leds.h"
#include "nolvo/loadavg.h"
#include "nolvo/notifier.h"
#include "nolvo/panic.h"
#include "nolvo/reboot.h"
#include "nolvo/slab.h"
#include "nolvo/sysfs.h"
#include "nolvo/timer.h"

namespace {

bool panic_heartbeats;

struct heartbeat_trig_data {
  struct led_device *led;
  struct wheel_timer timer;
  unsigned int phase;
  unsigned int period;
  unsigned int invert;
};

void led_heartbeat_function(struct wheel_timer *t) {
  struct heartbeat_trig_data *data = container_of(t, struct heartbeat_trig_data, timer);
  struct led_device *led = data->led;
  if (unlikely(READ_ONCE(panic_heartbeats))) {
    led_set_brightness_nosleep(led, LED_OFF);
    return;
  }
  if (test_and_clear_bit(LED_BLINK_BRIGHTNESS_CHANGE, &led->work_flags))
    led->blink_brightness = led->new_blink_brightness;
  unsigned long delay = 0;
  unsigned int brightness = LED_OFF;
  unsigned int on = (unsigned int)led->blink_brightness;
  switch (data->phase) {
    case 0:
      // 300 ms plus a part that shrinks with the load: 1260 ms at load 0.
      data->period = __msecs_to_jiffies(
          (unsigned int)(300 + (6720ul << LOAD_FSHIFT) / (5 * avenrun[0] + (7ul << LOAD_FSHIFT))));
      delay = __msecs_to_jiffies(70);
      data->phase++;
      if (!data->invert) brightness = on;
      break;
    case 1:
      delay = data->period / 4 - __msecs_to_jiffies(70);
      data->phase++;
      if (data->invert) brightness = on;
      break;
    case 2:
      delay = __msecs_to_jiffies(70);
      data->phase++;
      if (!data->invert) brightness = on;
      break;
    default:
      delay = data->period - data->period / 4 - __msecs_to_jiffies(70);
      data->phase = 0;
      if (data->invert) brightness = on;
      break;
  }
  led_set_brightness_nosleep(led, brightness);
  mod_timer(&data->timer, jiffies + delay);
}

ssize_t invert_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct heartbeat_trig_data *data =
      (struct heartbeat_trig_data *)led_get_trigger_data((struct led_device *)dev_get_drvdata(dev));
  return sysfs_emit(buf, "%u\n", data->invert);
}

ssize_t invert_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t size) {
  struct heartbeat_trig_data *data =
      (struct heartbeat_trig_data *)led_get_trigger_data((struct led_device *)dev_get_drvdata(dev));
  unsigned long state;
  int ret = kstrtoul(buf, 0, &state);
  if (ret) return ret;
  data->invert = !!state;
  return (ssize_t)size;
}

struct device_attribute_file dev_attr_invert = {{"invert", 0644}, invert_show, invert_store};
struct sysfs_attribute *heartbeat_trig_attrs[] = {&dev_attr_invert.attr, nullptr};
const struct sysfs_attribute_group heartbeat_trig_group = {nullptr, nullptr, nullptr, heartbeat_trig_attrs,
                                                           nullptr};
const struct sysfs_attribute_group *heartbeat_trig_groups[] = {&heartbeat_trig_group, nullptr};

int heartbeat_trig_activate(struct led_device *led) {
  struct heartbeat_trig_data *data = (struct heartbeat_trig_data *)kzalloc(sizeof(*data), GFP_KERNEL);
  if (!data) return -ENOMEM;
  led_set_trigger_data(led, data);
  data->led = led;
  init_timer_key(&data->timer, led_heartbeat_function, 0, "led_heartbeat", nullptr);
  data->phase = 0;
  if (!led->blink_brightness) led->blink_brightness = (int)led->max_brightness;
  led_heartbeat_function(&data->timer);
  set_bit(LED_BLINK_SW, &led->work_flags);
  return 0;
}

void heartbeat_trig_deactivate(struct led_device *led) {
  struct heartbeat_trig_data *data = (struct heartbeat_trig_data *)led_get_trigger_data(led);
  while (try_to_del_timer_sync(&data->timer) < 0) cpu_relax();
  kfree(data);
  clear_bit(LED_BLINK_SW, &led->work_flags);
}

struct led_trigger heartbeat_led_trigger = {
    .name = "heartbeat", .activate = heartbeat_trig_activate, .deactivate = heartbeat_trig_deactivate,
    .trigger_type = nullptr, .leddev_list_lock = {}, .led_list = {}, .list_link = {},
    .groups = heartbeat_trig_groups};

int heartbeat_reboot_notifier(struct notifier_block *, unsigned long, void *) {
  led_trigger_unregister(&heartbeat_led_trigger);
  return NOTIFY_DONE;
}

int heartbeat_panic_notifier(struct notifier_block *, unsigned long, void *) {
  WRITE_ONCE(panic_heartbeats, true);
  return NOTIFY_DONE;
}

struct notifier_block heartbeat_reboot_nb = {.notifier_call = heartbeat_reboot_notifier, .next = nullptr,
                                             .priority = 0};
struct notifier_block heartbeat_panic_nb = {.notifier_call = heartbeat_panic_notifier, .next = nullptr,
                                            .priority = 0};

int __init heartbeat_trig_init(void) {
  int rc = led_trigger_register(&heartbeat_led_trigger);
  if (!rc) {
    atomic_notifier_chain_register(&panic_notifier_list, &heartbeat_panic_nb);
    register_reboot_notifier(&heartbeat_reboot_nb);
  }
  return rc;
}
device_initcall(heartbeat_trig_init);

} // namespace
