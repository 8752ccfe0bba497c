// The test build's LED driver, present only when booted with
// "leds_test.triggers=NAME[,NAME...]": one LED "test:NAME" per name, bound
// to the trigger of that name as its default trigger, whose level changes
// are counted in its "changes" file (the driver's own file, beside
// "brightness").  The suites make their own LEDs of this kind.
//
// With "leds_test.gpio=NAME[,NAME...]" the same names also get GPIO LEDs
// "gpio:NAME": the device "leds-gpio" with one template per name on line i
// of the test build's GPIO chip "leds-test-gpio"; the read-only parameter
// "gpio_lines" shows each line as level:changes.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gpio_consumer.h"
#include "nolvo/init.h"
#include "nolvo/leds.h"
#include "nolvo/moduleparam.h"
#include "nolvo/platform_device.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "../../gpio/tests/gpio_test_chip.h"

#define MODULE_PARAM_PREFIX "leds_test."

namespace {

char triggers[128];
module_param_string(triggers, triggers, sizeof(triggers), 0444);
char gpio[128];
module_param_string(gpio, gpio, sizeof(gpio), 0444);

constexpr unsigned int MAX_GPIO_LEDS = 8;
struct gpio_test_chip test_chip;
bool chip_added;
unsigned int gpio_leds;

int gpio_lines_get(char *buffer, const struct kernel_param *) {
  int len = 0;
  for (unsigned int i = 0; chip_added && i < gpio_leds; i++)
    len += sprintf(buffer + len, "%s%d:%u", i ? " " : "", gpio_test_chip_level(&test_chip, i), test_chip.changes[i]);
  buffer[len++] = '\n';
  buffer[len] = 0;
  return len;
}
const struct param_ops_table gpio_lines_ops = {.flags = 0, .set = nullptr, .get = gpio_lines_get, .free = nullptr};
module_param_cb(gpio_lines, &gpio_lines_ops, nullptr, 0444);

// The names of a comma-separated list: calls fn(name, length) for each.
template <typename F> int for_each_name(const char *list, F fn) {
  const char *p = list;
  while (*p) {
    const char *end = strchr(p, ',');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    int err = fn(p, len);
    if (err) return err;
    p += len;
    if (*p == ',') p++;
  }
  return 0;
}

int __init leds_test_gpio_start(void) {
  if (!gpio[0]) return 0;
  static char names[MAX_GPIO_LEDS][LED_MAX_NAME_SIZE], trigs[MAX_GPIO_LEDS][LED_MAX_NAME_SIZE];
  static struct gpio_led_template templates[MAX_GPIO_LEDS];
  static struct gpio_lookup_table *table;
  for_each_name(gpio, [](const char *p, size_t len) {
    if (gpio_leds == MAX_GPIO_LEDS) return -ENOSPC;
    snprintf(trigs[gpio_leds], LED_MAX_NAME_SIZE, "%.*s", (int)len, p);
    snprintf(names[gpio_leds], LED_MAX_NAME_SIZE, "gpio:%s", trigs[gpio_leds]);
    templates[gpio_leds].name = names[gpio_leds];
    templates[gpio_leds].default_trigger = trigs[gpio_leds];
    templates[gpio_leds].gpio = 600;  // no legacy line: the lookup table names it
    gpio_leds++;
    return 0;
  });
  int err = gpio_test_chip_add(&test_chip, "leds-test-gpio", (u16)gpio_leds, -1, nullptr);
  if (err) {
    pr_err("leds_test: the GPIO chip is not registered (%d)\n", err);
    return err;
  }
  chip_added = true;
  table = (struct gpio_lookup_table *)kzalloc(sizeof(*table) + (gpio_leds + 1) * sizeof(struct gpio_lookup_entry),
                                              GFP_KERNEL);
  if (!table) return -ENOMEM;
  table->device_name = "leds-gpio";
  auto *entries = (struct gpio_lookup_entry *)(table + 1);  // the entries and their end follow the table
  for (unsigned int i = 0; i < gpio_leds; i++) entries[i] = {"leds-test-gpio", (u16)i, nullptr, i, 0};
  table->table = entries;
  gpiod_add_lookup_table(table);
  static struct gpio_led_platform_data pdata;
  pdata.num_leds = (int)gpio_leds;
  pdata.leds = templates;
  struct platform_device_params p = {};
  p.name = "leds-gpio";
  p.id = -1;
  p.data = &pdata;
  p.data_size = sizeof(pdata);
  struct platform_device *pdev = platform_device_register_full(&p);
  return IS_ERR(pdev) ? (int)PTR_ERR(pdev) : 0;
}
late_initcall(leds_test_gpio_start);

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
