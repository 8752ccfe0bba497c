// The test build's pin controller ("pinctrl_test.enable=1"): a platform
// device "pinctrl-test" with RAM-backed pin configurations, its own
// "default" settings, a GPIO range, and maps for the consumer
// "pinctrl-test-con" ("init", "default" and a "sleep" state the controller
// refuses), for the boot test that reads the debugfs listings.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/moduleparam.h"
#include "nolvo/notifier.h"
#include "nolvo/pinconf.h"
#include "nolvo/pinctrl.h"
#include "nolvo/pinctrl_machine.h"
#include "nolvo/pinctrl_provider.h"
#include "nolvo/platform_device.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

#undef MODULE_PARAM_PREFIX
// Registers a RAM-backed pin controller and a consumer device at boot when the enable parameter is
// set, then takes the consumer through its pin states. The maps tie both devices to settings;
// applying one ends in pin_set, which records it in two shared arrays that pin_get, consumer_probe
// and consumer_bound read back. The consumer's device is registered ahead of the controller's, so
// its probe has to be deferred and retried. The outcome is reported in log lines, which tell the
// applied state by the stored drive strength.
#define MODULE_PARAM_PREFIX "pinctrl_test."
namespace {
bool enable;
}
// Mode 0444 makes the value readable but not writable through sysfs, so it has to be given at
// boot, before test_pinctrl_init checks it.
module_param(enable, bool, 0444);

namespace {

constexpr unsigned int refused_pin = 2;  // configuration writes to it fail with -5

u32 args[48][32];
// Tells a parameter written with argument 0 from one never written: P0's Schmitt setting stores 0
// in args, and pin_get must still report it.
bool set[48][32];

// The numbers are sparse, and the highest, 47, is why args and set have 48 rows. Pin 2 has no name
// of its own here; the sleep map addresses it as "PIN2".
const struct pinctrl_pin_entry pins[] = {
    {0, "P0", nullptr},   {1, "P1", nullptr},   {2, nullptr, nullptr},  {40, nullptr, nullptr},
    {41, nullptr, nullptr}, {42, nullptr, nullptr}, {43, nullptr, nullptr}, {44, nullptr, nullptr},
    {45, nullptr, nullptr}, {46, nullptr, nullptr}, {47, nullptr, nullptr},
};
const unsigned int pair_pins[] = {0, 1};

int group_count(struct pinctrl_dev *) { return 1; }
const char *group_label(struct pinctrl_dev *, unsigned int) { return "pair"; }
int group_pins(struct pinctrl_dev *, unsigned int, const unsigned int **p, unsigned int *n) {
  *p = pair_pins;
  *n = ARRAY_SIZE(pair_pins);
  return 0;
}
const struct pinctrl_ops ops = {.group_count = group_count, .group_label = group_label, .get_group_pins = group_pins};

int pin_get(struct pinctrl_dev *, unsigned int pin, unsigned long *config) {
  unsigned int param = pinconf_to_config_param(*config);
  if (pin >= 48 || param >= 32 || !set[pin][param]) return -EINVAL;
  *config = pinconf_to_config_packed(param, args[pin][param]);
  return 0;
}
int pin_set(struct pinctrl_dev *, unsigned int pin, unsigned long *configs, unsigned int n) {
  // Pin 2 is turned away before the loop, so nothing is recorded for it, and this -EIO is what
  // makes the consumer's sleep state fail.
  if (pin >= 48 || pin == refused_pin) return -EIO;
  for (unsigned int i = 0; i < n; i++) {
    unsigned int param = pinconf_to_config_param(configs[i]);
    // Parameters index a row of 32, so larger ones are refused; entries handled earlier in the
    // same call stay recorded.
    if (param >= 32) return -ENOTSUPP;
    set[pin][param] = true;
    args[pin][param] = pinconf_to_config_argument(configs[i]);
  }
  return 0;
}
const struct pinconf_ops confops = {.generic_params = true, .pin_config_get = pin_get, .pin_config_set = pin_set};
const struct pinctrl_controller_desc desc = {
    .name = "pinctrl-test", .pins = pins, .npins = ARRAY_SIZE(pins), .ctlops = &ops, .confops = &confops};

// GPIOs 100 to 107 correspond to pins 40 to 47 in order, so GPIO 103 is pin 43.
struct pinctrl_gpio_range range = {.name = "range", .id = 2, .base = 100, .pin_base = 40, .npins = 8};

unsigned long hog_configs[] = {pinconf_to_config_packed(PIN_CONFIG_BIAS_PULL_UP, 47000),
                               pinconf_to_config_packed(PIN_CONFIG_INPUT_SCHMITT, 0)};
// The 1 here and the 2 in default_configs go to the same parameter of P1, so its stored argument
// shows which of the two states was applied last.
unsigned long init_configs[] = {pinconf_to_config_packed(PIN_CONFIG_DRIVE_STRENGTH, 1)};
unsigned long default_configs[] = {pinconf_to_config_packed(PIN_CONFIG_DRIVE_STRENGTH, 2)};
unsigned long sleep_configs[] = {pinconf_to_config_packed(PIN_CONFIG_BIAS_PULL_DOWN, 1)};
const struct pinctrl_map maps[] = {
    {"pinctrl-test", "default", PIN_MAP_TYPE_CONFIGS_PIN, "pinctrl-test", {.configs = {"P0", hog_configs, 2}}},
    {"pinctrl-test-con", "init", PIN_MAP_TYPE_CONFIGS_PIN, "pinctrl-test", {.configs = {"P1", init_configs, 1}}},
    {"pinctrl-test-con", "default", PIN_MAP_TYPE_CONFIGS_PIN, "pinctrl-test", {.configs = {"P1", default_configs, 1}}},
    {"pinctrl-test-con", "sleep", PIN_MAP_TYPE_CONFIGS_PIN, "pinctrl-test", {.configs = {"PIN2", sleep_configs, 1}}},
    {"pinctrl-test-con", "idle", PIN_MAP_TYPE_DUMMY_STATE, nullptr, {}},
};

int controller_probe(struct platform_device *pdev) {
  struct pinctrl_dev *pctldev = devm_pinctrl_register(&pdev->dev, &desc, nullptr);
  if (IS_ERR(pctldev)) return (int)PTR_ERR(pctldev);
  pinctrl_add_gpio_range(pctldev, &range);
  return 0;
}
struct platform_driver controller_driver = {.probe = controller_probe, .driver = {.name = "pinctrl-test"}};

int consumer_probe(struct platform_device *pdev) {
  // Only the init map writes 1 here, so finding it shows that init was applied before this probe
  // ran and that default was not yet.
  const char *state = set[1][PIN_CONFIG_DRIVE_STRENGTH] && args[1][PIN_CONFIG_DRIVE_STRENGTH] == 1 ? "init" : "?";
  pr_info("pinctrl_test: consumer probed in state %s\n", state);
  return 0;
}
struct platform_driver consumer_driver = {.probe = consumer_probe, .driver = {.name = "pinctrl-test-con"}};

struct platform_device *consumer;

// Once the consumer is bound (after its deferred probe), its sleep state fails.
int consumer_bound(struct notifier_block *, unsigned long event, void *data) {
  struct device *dev = (struct device *)data;
  // The notifier hears about other platform devices too, and consumer stays null until its
  // registration has returned, so both are ruled out before dev->pins is used.
  if (event != bus_event_driver_bound || IS_ERR_OR_NULL(consumer) || dev != &consumer->dev || !dev->pins)
    return NOTIFY_DONE;
  struct pinctrl *p = dev->pins->p;
  int ret = pinctrl_select_state(p, pinctrl_lookup_state(p, PINCTRL_STATE_SLEEP));
  // The sleep map names only pin 2, so P1 still holds the 2 written by default even after the
  // failed selection.
  pr_info("pinctrl_test: sleep state %d, default applied %s\n", ret,
          args[1][PIN_CONFIG_DRIVE_STRENGTH] == 2 ? "yes" : "no");
  return NOTIFY_OK;
}
struct notifier_block bound_notifier = {.notifier_call = consumer_bound};

// The consumer comes first and waits (-517) for the controller.
int test_pinctrl_init(void) {
  if (!enable) return 0;
  int ret = pinctrl_register_mappings(maps, ARRAY_SIZE(maps));
  if (ret) return ret;
  // Added before either device exists, so the consumer's bound event cannot be missed.
  bus_register_notifier(&platform_bus_type, &bound_notifier);
  platform_driver_register(&consumer_driver);
  platform_driver_register(&controller_driver);
  // Id -1 leaves the device name without a number, so it equals the name used in the maps.
  consumer = platform_device_register_simple("pinctrl-test-con", -1, nullptr, 0);
  platform_device_register_simple("pinctrl-test", -1, nullptr, 0);
  return 0;
}

}  // namespace

device_initcall(test_pinctrl_init);
