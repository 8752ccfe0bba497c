// Tests of the GPIO LED driver on the test build's GPIO chip, which counts
// the level changes of its lines: three templates (a line from the lookup
// table, an active-low legacy number, number 600 skipped), a template's own
// descriptor kept as it reads, triggers driving the lines (timer,
// heartbeat, a keyboard-style trigger event), shutdown with and without
// "retain-state-shutdown", and a firmware node whose child is not an ACPI
// node (-19).
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gpio.h"
#include "nolvo/gpio_consumer.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/leds.h"
#include "nolvo/platform_device.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/swnode.h"
#include "nolvo/timer.h"
#include "../../gpio/tests/gpio_test_chip.h"
#include "../../base/tests/device_fixture.h"

namespace {

namespace df = device_fixture;

constexpr int BASE = 440;
struct gpio_test_chip chip;

struct led_device *led_named(const char *name) {
  struct led_device *led;
  struct led_device *found = nullptr;
  down_read(&led_device_list_lock);
  list_for_each_entry(led, &led_device_list, node)
    if (!strcmp(dev_name(led->dev), name)) found = led;
  up_read(&led_device_list_lock);
  return found;
}

struct platform_driver *leds_gpio_driver() {
  struct device_driver *drv = driver_find("leds-gpio", &platform_bus_type);
  return drv ? to_platform_driver(drv) : nullptr;
}

void t_templates(struct ktest *t) {
  memset(&chip, 0, sizeof(chip));
  KT_ASSERT_EQ(t, gpio_test_chip_add(&chip, "gpio-test-leds", 8, BASE, nullptr), 0);
  // Line 5 already driven high by its own holder: kept as it reads.
  KT_ASSERT_EQ(t, gpio_request_one(BASE + 5, GPIOF_INIT_HIGH, "keep"), 0);
  unsigned int keep_changes = chip.changes[5];
  static struct gpio_lookup_table *table;
  table = (struct gpio_lookup_table *)kzalloc(sizeof(*table) + 2 * sizeof(struct gpio_lookup_entry), GFP_KERNEL);
  KT_ASSERT_TRUE(t, table != nullptr);
  table->device_name = "leds-gpio.3";
  auto *entries = (struct gpio_lookup_entry *)(table + 1);  // the entry and the end follow the table
  entries[0] = {"gpio-test-leds", 0, nullptr, 0, 0};
  table->table = entries;
  gpiod_add_lookup_table(table);
  const struct gpio_led_template leds[] = {
      {"tgpio:table", "timer", 0, 0, 0, 0, LEDS_GPIO_DEFSTATE_OFF, 0, nullptr},
      {"tgpio:legacy", nullptr, BASE + 2, 1, 0, 0, LEDS_GPIO_DEFSTATE_OFF, 1, nullptr},
      {"tgpio:missing", nullptr, 600, 0, 0, 0, LEDS_GPIO_DEFSTATE_OFF, 0, nullptr},
      {"tgpio:keep", nullptr, 0, 0, 0, 0, LEDS_GPIO_DEFSTATE_KEEP, 0, gpio_to_desc(BASE + 5)},
  };
  const struct gpio_led_platform_data pdata = {(int)ARRAY_SIZE(leds), leds, nullptr};
  struct platform_device_params p = {};
  p.name = "leds-gpio";
  p.id = 3;
  p.data = &pdata;
  p.data_size = sizeof(pdata);
  ktest_capture_buffer<2048> cap;
  cap.start();
  struct platform_device *pdev = platform_device_register_full(&p);
  cap.stop();
  KT_ASSERT_TRUE(t, !IS_ERR(pdev));
  KT_EXPECT_TRUE(t, pdev->dev.driver != nullptr);
  KT_EXPECT_TRUE(t, cap.has("Skipping unavailable LED gpio 600 (tgpio:missing)"));
  struct led_device *table_led = led_named("tgpio:table"), *legacy = led_named("tgpio:legacy");
  struct led_device *keep = led_named("tgpio:keep");
  KT_EXPECT_TRUE(t, led_named("tgpio:missing") == nullptr);
  KT_ASSERT_TRUE(t, table_led && legacy && keep);
  // The active-low legacy line is off: physically high.
  KT_EXPECT_EQ(t, gpio_test_chip_level(&chip, 2), 1);
  led_set_brightness(legacy, LED_FULL);
  KT_EXPECT_EQ(t, gpio_test_chip_level(&chip, 2), 0);
  // "keep" on a line reading active: on, and the line never changed.
  KT_EXPECT_EQ(t, keep->brightness, 255u);
  KT_EXPECT_EQ(t, chip.changes[5], keep_changes);
  // The timer trigger of the first template blinks its line (500/500 ms).
  unsigned int before = chip.changes[0];
  msleep(1300);
  KT_EXPECT_GE(t, chip.changes[0] - before, 2u);
  // Heartbeat, and a trigger event as the keyboard's triggers send them.
  {
    df::sysfs_view v;
    KT_EXPECT_EQ(t, v.write("class/leds/tgpio:table/trigger", "heartbeat"), 9);
    before = chip.changes[0];
    msleep(1400);
    KT_EXPECT_GE(t, chip.changes[0] - before, 4u);
    KT_EXPECT_EQ(t, v.write("class/leds/tgpio:table/trigger", "kbd-capslock"), 12);
    KT_EXPECT_EQ(t, gpio_test_chip_level(&chip, 0), 0);
    struct led_trigger *kbd = table_led->trigger;
    KT_ASSERT_TRUE(t, kbd != nullptr);
    led_trigger_event(kbd, LED_FULL);
    KT_EXPECT_EQ(t, gpio_test_chip_level(&chip, 0), 1);
    led_trigger_event(kbd, LED_OFF);
    KT_EXPECT_EQ(t, gpio_test_chip_level(&chip, 0), 0);
    KT_EXPECT_EQ(t, v.write("class/leds/tgpio:table/brightness", "1"), 1);
    KT_EXPECT_EQ(t, gpio_test_chip_level(&chip, 0), 1);
  }
  // Shutdown: the legacy LED keeps its state (retain-state-shutdown), the others go off.
  struct platform_driver *drv = leds_gpio_driver();
  KT_ASSERT_TRUE(t, drv && drv->shutdown);
  drv->shutdown(pdev);
  flush_work(&table_led->set_brightness_work);
  KT_EXPECT_EQ(t, gpio_test_chip_level(&chip, 0), 0);
  KT_EXPECT_EQ(t, gpio_test_chip_level(&chip, 2), 0);  // still on (active low)
  KT_EXPECT_EQ(t, gpio_test_chip_level(&chip, 5), 0);
  // The LEDs go with the device's managed resources.
  platform_device_unregister(pdev);
  KT_EXPECT_TRUE(t, led_named("tgpio:table") == nullptr && led_named("tgpio:keep") == nullptr);
  gpiod_remove_lookup_table(table);
  kfree(table);
  gpio_free(BASE + 5);
  gpio_test_chip_remove(&chip);
}

void t_child_nodes(struct ktest *t) {
  // Without platform data the LEDs come from the node's children; a
  // software node carries no GPIO lines: -19.
  static const struct software_node parent_node = {"tgpio-node", nullptr, nullptr};
  static const struct software_node child_node = {"led-0", &parent_node, nullptr};
  KT_ASSERT_EQ(t, software_node_register(&parent_node), 0);
  KT_ASSERT_EQ(t, software_node_register(&child_node), 0);
  struct platform_device_params p = {};
  p.name = "tgpio-unbound";
  p.id = -1;
  p.fwnode = software_node_fwnode(&parent_node);
  struct platform_device *pdev = platform_device_register_full(&p);
  KT_ASSERT_TRUE(t, !IS_ERR(pdev));
  struct platform_driver *drv = leds_gpio_driver();
  KT_ASSERT_TRUE(t, drv != nullptr);
  KT_EXPECT_EQ(t, drv->probe(pdev), -ENODEV);
  devres_unwind_device(&pdev->dev);
  platform_device_unregister(pdev);
  software_node_unregister(&child_node);
  software_node_unregister(&parent_node);
}

const struct ktest_case leds_gpio_cases[] = {KTEST_CASE(t_templates), KTEST_CASE(t_child_nodes)};

} // namespace

KTEST_SUITE(leds_gpio, leds_gpio_cases);
KTEST_TIMING(leds_gpio);
