// The test build's LED driver, present only when booted with
// "leds_test.triggers=NAME[,NAME...]": one LED "test:NAME" per name, bound
// to the trigger of that name as its default trigger, whose level changes
// are counted in its "changes" file (the driver's own file, beside
// "brightness").  The suites make their own LEDs of this kind.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/leds.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"

#define MODULE_PARAM_PREFIX "leds_test."

namespace {

char triggers[128];
module_param_string(triggers, triggers, sizeof(triggers), 0444);

struct test_led {
  struct led_device led;
  char name[LED_MAX_NAME_SIZE];
  char trigger[LED_MAX_NAME_SIZE];
  unsigned int changes;
  unsigned int level;
};

void test_led_set(struct led_device *led, unsigned int level) {
  struct test_led *t = container_of(led, struct test_led, led);
  if (level != t->level) t->changes++;
  t->level = level;
}

ssize_t changes_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct test_led *t = container_of((struct led_device *)dev_get_drvdata(dev), struct test_led, led);
  return sysfs_emit(buf, "%u\n", READ_ONCE(t->changes));
}

struct device_attribute_file dev_attr_changes = {{"changes", 0444}, changes_show, nullptr};
struct sysfs_attribute *test_led_attrs[] = {&dev_attr_changes.attr, nullptr};
const struct sysfs_attribute_group test_led_group = {nullptr, nullptr, nullptr, test_led_attrs, nullptr};
const struct sysfs_attribute_group *test_led_groups[] = {&test_led_group, nullptr};

int __init leds_test_start(void) {
  char *p = triggers;
  while (*p) {
    char *end = strchr(p, ',');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    struct test_led *t = (struct test_led *)kzalloc(sizeof(*t), GFP_KERNEL);
    if (!t) return -ENOMEM;
    snprintf(t->trigger, sizeof(t->trigger), "%.*s", (int)len, p);
    snprintf(t->name, sizeof(t->name), "test:%s", t->trigger);
    t->led.name = t->name;
    t->led.default_trigger = t->trigger;
    t->led.brightness_set = test_led_set;
    t->led.groups = test_led_groups;
    int err = led_classdev_register(nullptr, &t->led);
    if (err) {
      pr_err("leds_test: %s is not registered (%d)\n", t->name, err);
      kfree(t);
      return err;
    }
    p += len;
    if (*p == ',') p++;
  }
  return 0;
}
late_initcall(leds_test_start);

} // namespace
