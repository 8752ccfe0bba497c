// LED brightness and blinking: the non-sleeping and work-item paths of a
// brightness change, software blinking on a timer (also one-shot), the
// default pattern of a firmware node, suspend and resume of one LED and
// reports of hardware-initiated changes.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/fwnode.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernfs.h"
#include "nolvo/leds.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"

DECLARE_RWSEM(led_device_list_lock);
LIST_HEAD(led_device_list);

const char *const led_colors[LED_COLOR_ID_MAX] = {"white",  "red", "green", "blue",       "amber",
                                                  "violet", "yellow", "ir", "multicolor", "rgb"};

static void led_blink_timer_fired(struct wheel_timer *t) {
  struct led_device *led = container_of(t, struct led_device, blink_timer);
  unsigned long delay;
  if (!led->blink_delay_on || !led->blink_delay_off) {
    led_set_brightness_nosleep(led, LED_OFF);
    clear_bit(LED_BLINK_SW, &led->work_flags);
    return;
  }
  if (test_and_clear_bit(LED_BLINK_ONESHOT_STOP, &led->work_flags)) {
    clear_bit(LED_BLINK_SW, &led->work_flags);
    return;
  }
  unsigned int level = led->brightness;
  if (!level) {
    if (test_and_clear_bit(LED_BLINK_BRIGHTNESS_CHANGE, &led->work_flags))
      level = (unsigned int)led->new_blink_brightness;
    else
      level = (unsigned int)led->blink_brightness;
    delay = led->blink_delay_on;
  } else {
    led->blink_brightness = (int)level;
    level = LED_OFF;
    delay = led->blink_delay_off;
  }
  led_set_brightness_nosleep(led, level);
  // A one-shot blink ends after one full on/off cycle.
  if (test_bit(LED_BLINK_ONESHOT, &led->work_flags)) {
    if (test_bit(LED_BLINK_INVERT, &led->work_flags)) {
      if (level) set_bit(LED_BLINK_ONESHOT_STOP, &led->work_flags);
    } else {
      if (!level) set_bit(LED_BLINK_ONESHOT_STOP, &led->work_flags);
    }
  }
  mod_timer(&led->blink_timer, jiffies + __msecs_to_jiffies((unsigned int)delay));
}

static int set_brightness_blocking_or_not(struct led_device *led, unsigned int value) {
  if (led->brightness_set) {
    led->brightness_set(led, value);
    return 0;
  }
  if (led->brightness_set_blocking) return led->brightness_set_blocking(led, value);
  return -ENOTSUPP;
}

static void led_brightness_work(struct work_item *work) {
  struct led_device *led = container_of(work, struct led_device, set_brightness_work);
  if (test_and_clear_bit(LED_BLINK_DISABLE, &led->work_flags)) {
    led->delayed_set_value = LED_OFF;
    led_stop_software_blink(led);
  }
  int ret = set_brightness_blocking_or_not(led, (unsigned int)led->delayed_set_value);
  if (ret == -ENODEV && (led->flags & LED_UNREGISTERING) && (led->flags & LED_HW_PLUGGABLE)) ret = 0;
  if (ret < 0) dev_err(led->dev, "Setting an LED's brightness failed (%d)\n", ret);
}

void led_init_core(struct led_device *led) {
  INIT_WORK(&led->set_brightness_work, led_brightness_work);
  init_timer_key(&led->blink_timer, led_blink_timer_fired, 0, "led_blink_timer", nullptr);
}

static void led_set_software_blink(struct led_device *led, unsigned long delay_on, unsigned long delay_off) {
  unsigned int current = led->brightness;
  if (current) led->blink_brightness = (int)current;
  if (!led->blink_brightness) led->blink_brightness = (int)led->max_brightness;
  led->blink_delay_on = delay_on;
  led->blink_delay_off = delay_off;
  if (!delay_on) {
    led_set_brightness_nosleep(led, LED_OFF);
    return;
  }
  if (!delay_off) {
    led_set_brightness_nosleep(led, (unsigned int)led->blink_brightness);
    return;
  }
  set_bit(LED_BLINK_SW, &led->work_flags);
  mod_timer(&led->blink_timer, jiffies + 1);
}

static void led_blink_setup(struct led_device *led, unsigned long *delay_on, unsigned long *delay_off) {
  if (!test_bit(LED_BLINK_ONESHOT, &led->work_flags) && led->blink_set && !led->blink_set(led, delay_on, delay_off))
    return;
  if (!*delay_on && !*delay_off) *delay_on = *delay_off = 500;
  led_set_software_blink(led, *delay_on, *delay_off);
}

void led_blink_set(struct led_device *led, unsigned long *delay_on, unsigned long *delay_off) {
  del_timer(&led->blink_timer);
  clear_bit(LED_BLINK_SW, &led->work_flags);
  clear_bit(LED_BLINK_ONESHOT, &led->work_flags);
  clear_bit(LED_BLINK_ONESHOT_STOP, &led->work_flags);
  led_blink_setup(led, delay_on, delay_off);
}

void led_blink_set_oneshot(struct led_device *led, unsigned long *delay_on, unsigned long *delay_off, int invert) {
  if (test_bit(LED_BLINK_ONESHOT, &led->work_flags) && timer_pending(&led->blink_timer)) return;
  set_bit(LED_BLINK_ONESHOT, &led->work_flags);
  clear_bit(LED_BLINK_ONESHOT_STOP, &led->work_flags);
  if (invert)
    set_bit(LED_BLINK_INVERT, &led->work_flags);
  else
    clear_bit(LED_BLINK_INVERT, &led->work_flags);
  led_blink_setup(led, delay_on, delay_off);
}

void led_stop_software_blink(struct led_device *led) {
  del_timer(&led->blink_timer);
  led->blink_delay_on = 0;
  led->blink_delay_off = 0;
  clear_bit(LED_BLINK_SW, &led->work_flags);
}

void led_set_brightness(struct led_device *led, unsigned int brightness) {
  // A blinking LED changes through the blink timer or the work item.
  if (test_bit(LED_BLINK_SW, &led->work_flags)) {
    if (!brightness) {
      set_bit(LED_BLINK_DISABLE, &led->work_flags);
      schedule_work(&led->set_brightness_work);
    } else {
      set_bit(LED_BLINK_BRIGHTNESS_CHANGE, &led->work_flags);
      led->new_blink_brightness = (int)brightness;
    }
    return;
  }
  led_set_brightness_nosleep(led, brightness);
}

void led_set_brightness_nopm(struct led_device *led, unsigned int value) {
  if (led->brightness_set) {
    led->brightness_set(led, value);
    return;
  }
  led->delayed_set_value = (int)value;
  schedule_work(&led->set_brightness_work);
}

void led_set_brightness_nosleep(struct led_device *led, unsigned int value) {
  led->brightness = value < led->max_brightness ? value : led->max_brightness;
  if (led->flags & LED_SUSPENDED) return;
  led_set_brightness_nopm(led, led->brightness);
}

int led_set_brightness_sync(struct led_device *led, unsigned int value) {
  if (led->blink_delay_on || led->blink_delay_off) return -EBUSY;
  led->brightness = value < led->max_brightness ? value : led->max_brightness;
  if (led->flags & LED_SUSPENDED) return 0;
  if (led->brightness_set_blocking) return led->brightness_set_blocking(led, led->brightness);
  return -ENOTSUPP;
}

int led_update_brightness(struct led_device *led) {
  if (!led->brightness_get) return 0;
  int ret = led->brightness_get(led);
  if (ret < 0) return ret;
  led->brightness = (unsigned int)ret;
  return 0;
}

u32 *led_get_default_pattern(struct led_device *led, unsigned int *size) {
  struct fwnode_handle *fwnode = led->dev ? dev_fwnode(led->dev) : nullptr;
  if (!fwnode) return nullptr;
  int count = fwnode_property_read_u32_array(fwnode, "led-pattern", nullptr, 0);
  if (count < 0 || count > 1024) return nullptr;
  u32 *pattern = (u32 *)kcalloc((size_t)count, sizeof(u32), GFP_KERNEL);
  if (!pattern) return nullptr;
  if (fwnode_property_read_u32_array(fwnode, "led-pattern", pattern, (size_t)count)) {
    kfree(pattern);
    return nullptr;
  }
  *size = (unsigned int)count;
  return pattern;
}

void led_sysfs_disable(struct led_device *led) { led->flags |= LED_SYSFS_DISABLE; }
void led_sysfs_enable(struct led_device *led) { led->flags &= ~LED_SYSFS_DISABLE; }

void led_classdev_suspend(struct led_device *led) {
  led->flags |= LED_SUSPENDED;
  led_set_brightness_nopm(led, 0);
  flush_work(&led->set_brightness_work);
}

void led_classdev_resume(struct led_device *led) {
  led_set_brightness_nopm(led, led->brightness);
  if (led->flash_resume) led->flash_resume(led);
  led->flags &= ~LED_SUSPENDED;
}

void led_classdev_notify_brightness_hw_changed(struct led_device *led, unsigned int brightness) {
  if (WARN_ON(!led->brightness_hw_changed_node)) return;
  led->brightness_hw_changed = (int)brightness;
  kernfs_notify(led->brightness_hw_changed_node);
}

struct led_device *of_led_get(void *, int) { return (struct led_device *)ERR_PTR(-ENOENT); }

struct led_device *devm_of_led_get(struct device *dev, int) {
  if (!dev) return (struct led_device *)ERR_PTR(-EINVAL);
  return (struct led_device *)ERR_PTR(-ENOENT);
}

void led_put(struct led_device *led) {
  struct device *parent = led->dev ? led->dev->parent : nullptr;
  if (parent && parent->driver) module_put(parent->driver->owner);
}
