// GPIO lines on a pin controller's pins: ranges a chip adds at
// registration (deferred while the controller is missing), group ranges,
// the ready-made request and configuration callbacks, and removal.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gpio.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pinconf.h"
#include "nolvo/pinctrl_provider.h"
#include "nolvo/platform_device.h"
#include "nolvo/string.h"
#include "gpio_test_chip.h"

namespace {

// Takes one chip through a failed and then a successful registration against a small fake pin
// controller, and on through requests, configuration and removal. The controller's callbacks
// answer from fixed tables, and pin_set records what it receives, so the test can tell which pin a
// line offset reached. add_ranges runs inside the chip's registration and reads pctldev, so that
// pointer has to be settled before the chip is added.
ktest_capture_buffer<2048> cap;

// Indexed by pin number, not line offset; 16 slots cover pins 10..15, and pin_set rejects anything
// beyond.
unsigned long last_config[16];
const struct pinctrl_pin_entry pins[] = {{10, "P10", nullptr}, {11, "P11", nullptr}, {12, "P12", nullptr},
                                         {13, "P13", nullptr}, {14, "P14", nullptr}, {15, "P15", nullptr}};
// Must outlive the range built on it: the range points at this very array, which the test checks
// by address.
const unsigned int group[] = {14, 15};
int group_count(struct pinctrl_dev *) { return 1; }
const char *group_label(struct pinctrl_dev *, unsigned int) { return "kt-pair"; }
int group_pins(struct pinctrl_dev *, unsigned int, const unsigned int **p, unsigned int *n) {
  *p = group;
  *n = 2;
  return 0;
}
// Keeps just the last of the n settings, so n must be at least 1.
int pin_set(struct pinctrl_dev *, unsigned int pin, unsigned long *configs, unsigned int n) {
  if (pin >= 16) return -EINVAL;
  last_config[pin] = configs[n - 1];
  return 0;
}
const struct pinctrl_ops ctlops = {.group_count = group_count, .group_label = group_label, .get_group_pins = group_pins};
const struct pinconf_ops confops = {.generic_params = true, .pin_config_set = pin_set};
const struct pinctrl_controller_desc desc = {
    .name = "kt-gpio-pctl", .pins = pins, .npins = 6, .ctlops = &ctlops, .confops = &confops};

struct pinctrl_dev *pctldev;

// Lines 0..3 on pins 10..13 of the controller "kt-pctl-dev", lines 4 and 5
// on its group "kt-pair".
int add_ranges(struct gpio_chip *gc) {
  // Finds the controller by device name; while none has that name the error ends registration
  // before pctldev is looked at.
  int ret = gpiochip_add_pin_range(gc, "kt-pctl-dev", 0, 10, 4);
  if (ret) return ret;
  return pctldev ? gpiochip_add_pingroup_range(gc, pctldev, 4, "kt-pair") : 0;
}
int generic_request(struct gpio_test_chip *c, unsigned int offset) { return gpiochip_generic_request(&c->gc, offset); }

void t_ranges(struct ktest *t) {
  static gpio_test_chip c;
  memset(&c, 0, sizeof(c));
  c.add_pin_ranges = add_ranges;
  c.request_hook = generic_request;
  pctldev = nullptr;
  cap.start();
  int ret = gpio_test_chip_add(&c, "kt-ranged", 8, 160, nullptr);
  cap.stop();
  KT_EXPECT_EQ(t, ret, -EPROBE_DEFER);
  KT_EXPECT_TRUE(t, cap.has("(kt-ranged): could not create pin range"));
  KT_EXPECT_TRUE(t, gpio_to_desc(160) == nullptr);  // nothing left behind

  // Id -1 adds no number to the device name, so it matches the string add_ranges looks up.
  struct platform_device *pdev = platform_device_register_simple("kt-pctl-dev", -1, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(pdev));
  pctldev = pinctrl_register(&desc, &pdev->dev, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(pctldev));
  memset(&c, 0, sizeof(c));
  // The memset wiped the hooks along with the state of the failed attempt, so both are set again.
  c.add_pin_ranges = add_ranges;
  c.request_hook = generic_request;
  KT_ASSERT_EQ(t, gpio_test_chip_add(&c, "kt-ranged", 8, 160, nullptr), 0);
  struct pinctrl_gpio_range *r = pinctrl_find_gpio_range_from_pin(pctldev, 12);
  KT_ASSERT_TRUE(t, r != nullptr);
  KT_EXPECT_STREQ(t, r->name, "kt-ranged");
  KT_EXPECT_EQ(t, r->id, 0u);
  KT_EXPECT_EQ(t, r->base, 160u);
  KT_EXPECT_EQ(t, r->pin_base, 10u);
  KT_EXPECT_EQ(t, r->npins, 4u);
  KT_EXPECT_TRUE(t, r->gc == &c.gc);
  struct pinctrl_gpio_range *g = pinctrl_find_gpio_range_from_pin(pctldev, 15);
  KT_ASSERT_TRUE(t, g != nullptr);
  KT_EXPECT_EQ(t, g->id, 4u);
  KT_EXPECT_EQ(t, g->base, 164u);
  KT_EXPECT_EQ(t, g->npins, 2u);
  KT_EXPECT_TRUE(t, g->pins == group);

  // The ready-made callbacks go to the pins behind the lines.
  KT_EXPECT_EQ(t, gpio_request(161, "kt"), 0);
  KT_EXPECT_EQ(t, gpiochip_generic_config(&c.gc, 1, pinconf_to_config_packed(PIN_CONFIG_BIAS_PULL_UP, 1)), 0);
  KT_EXPECT_EQ(t, last_config[11], pinconf_to_config_packed(PIN_CONFIG_BIAS_PULL_UP, 1));
  KT_EXPECT_EQ(t, gpiochip_generic_config(&c.gc, 5, pinconf_to_config_packed(PIN_CONFIG_BIAS_PULL_UP, 1)), 0);
  KT_EXPECT_EQ(t, last_config[15], pinconf_to_config_packed(PIN_CONFIG_BIAS_PULL_UP, 1));
  gpio_free(161);
  KT_EXPECT_EQ(t, gpiochip_add_pingroup_range(&c.gc, pctldev, 6, "kt-none"), -EINVAL);  // no such group

  // The controller stays registered past this point, because the lookups that prove both ranges
  // are gone still need it.
  gpio_test_chip_remove(&c);
  KT_EXPECT_TRUE(t, pinctrl_find_gpio_range_from_pin(pctldev, 12) == nullptr);
  KT_EXPECT_TRUE(t, pinctrl_find_gpio_range_from_pin(pctldev, 15) == nullptr);
  // A chip without ranges needs no controller for its requests.
  static gpio_test_chip plain;
  memset(&plain, 0, sizeof(plain));
  plain.request_hook = generic_request;
  KT_ASSERT_EQ(t, gpio_test_chip_add(&plain, "kt-plain", 2, 170, nullptr), 0);
  KT_EXPECT_EQ(t, gpio_request(170, "kt"), 0);
  gpio_free(170);
  gpio_test_chip_remove(&plain);
  // Goes before its parent device, the reverse of the set-up order.
  pinctrl_unregister(pctldev);
  platform_device_unregister(pdev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_ranges),
};

}  // namespace

KTEST_SUITE(gpio_pin_ranges, cases);
