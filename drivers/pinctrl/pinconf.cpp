// Pin configuration: checks of a controller's operations and of
// configuration maps, applying configuration settings, single-pin
// configuration for the GPIO side and the dumps of generic parameters.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/seq_file.h"
#include "nolvo/string.h"
#include "core.h"

// Carries pin configuration from a registered map to a controller's pinconf_ops callbacks, and
// prints configuration back as text. pinconf_map_check vets a map's data, pinconf_setting_from_map
// turns its target name into a pin number or group selector, and pinconf_setting_apply later hands
// that number and the config words to the matching set callback. The single-pin calls reach the
// callbacks directly, while pinconf_group_get finds the controller by device name and holds its
// mutex. The dump functions match packed config words against generic_items and then the
// controller's custom items.
int pinconf_ops_check(struct pinctrl_dev *pctldev) {
  const struct pinconf_ops *ops = pctldev->desc->confops;
  if (!ops->pin_config_set && !ops->pin_config_group_set) {
    dev_err(pctldev->dev, "pinconf has to be able to set a pins config\n");
    return -EINVAL;
  }
  return 0;
}

// The target is checked for presence, not looked up: pinconf_setting_from_map resolves the name
// when a handle is built, so maps can be registered before their controller. index only serves the
// messages.
int pinconf_map_check(const struct pinctrl_map *map, int index) {
  if (!map->data.configs.target) {
    pr_err("pinconfig core: failed to register map %s (%d): no group/pin given\n", map->name, index);
    return -EINVAL;
  }
  if (!map->data.configs.num_configs || !map->data.configs.configs) {
    pr_err("pinconfig core: failed to register map %s (%d): no configs given\n", map->name, index);
    return -EINVAL;
  }
  return 0;
}

// Expects setting->type and setting->pctldev to be filled in already, as add_setting does. Nothing
// is written to the setting unless the name resolves; on failure the lookup's negative result goes
// back to the caller.
int pinconf_setting_from_map(const struct pinctrl_map *map, struct pinctrl_setting *setting) {
  struct pinctrl_dev *pctldev = setting->pctldev;
  int target;
  switch (setting->type) {
    case PIN_MAP_TYPE_CONFIGS_PIN:
      target = pinctrl_pin_by_name(pctldev, map->data.configs.target);
      if (target < 0) {
        dev_err(pctldev->dev, "could not map pin config for \"%s\"", map->data.configs.target);
        return target;
      }
      break;
    case PIN_MAP_TYPE_CONFIGS_GROUP:
      target = pinctrl_group_selector(pctldev, map->data.configs.target);
      if (target < 0) {
        dev_err(pctldev->dev, "could not map group config for \"%s\"", map->data.configs.target);
        return target;
      }
      break;
    default: return -EINVAL;
  }
  // Both lookups share one int, so the sign is tested before the cast. In the test controller, pin
  // "B9" gives 9 and group "spi" gives selector 1.
  setting->data.configs.group_or_pin = (unsigned int)target;
  // The pointer is stored and the words are not copied, so the map's config array must outlive the
  // setting.
  setting->data.configs.configs = map->data.configs.configs;
  setting->data.configs.num_configs = map->data.configs.num_configs;
  return 0;
}

int pinconf_setting_apply(const struct pinctrl_setting *setting) {
  struct pinctrl_dev *pctldev = setting->pctldev;
  const struct pinconf_ops *ops = pctldev->desc->confops;
  // A controller may register without confops, and building a setting does not look at them, so
  // the check belongs here.
  if (!ops) {
    dev_err(pctldev->dev, "missing confops\n");
    return -EINVAL;
  }
  const struct pinctrl_setting_configs *c = &setting->data.configs;
  int ret;
  switch (setting->type) {
    case PIN_MAP_TYPE_CONFIGS_PIN:
      if (!ops->pin_config_set) {
        dev_err(pctldev->dev, "missing pin_config_set op\n");
        return -EINVAL;
      }
      ret = ops->pin_config_set(pctldev, c->group_or_pin, c->configs, c->num_configs);
      // Only negative results are failures; a positive one is turned into 0 below.
      if (ret < 0) {
        dev_err(pctldev->dev, "pin_config_set op failed for pin %d\n", (int)c->group_or_pin);
        return ret;
      }
      return 0;
    case PIN_MAP_TYPE_CONFIGS_GROUP:
      if (!ops->pin_config_group_set) {
        dev_err(pctldev->dev, "missing pin_config_group_set op\n");
        return -EINVAL;
      }
      ret = ops->pin_config_group_set(pctldev, c->group_or_pin, c->configs, c->num_configs);
      if (ret < 0) {
        dev_err(pctldev->dev, "pin_config_group_set op failed for group %d\n", (int)c->group_or_pin);
        return ret;
      }
      return 0;
    default: return -EINVAL;
  }
}

int pinconf_pin_set(struct pinctrl_dev *pctldev, unsigned int pin, unsigned long *configs, unsigned int n) {
  const struct pinconf_ops *ops = pctldev->desc->confops;
  // A missing callback gives -ENOTSUPP here, not the -EINVAL of pinconf_setting_apply, and logs
  // nothing.
  if (!ops || !ops->pin_config_set) return -ENOTSUPP;
  return ops->pin_config_set(pctldev, pin, configs, n);
}

// config works both ways: the caller packs the wanted parameter into it, and the callback replaces
// it with the parameter and its argument.
int pinconf_pin_get(struct pinctrl_dev *pctldev, unsigned int pin, unsigned long *config) {
  const struct pinconf_ops *ops = pctldev->desc->confops;
  if (!ops || !ops->pin_config_get) return -ENOTSUPP;
  return ops->pin_config_get(pctldev, pin, config);
}

// Takes names instead of a pctldev, so an unknown device gives -EINVAL. Since it locks the
// controller's mutex itself, callers must not already hold it.
int pinconf_group_get(const char *devname, const char *group, unsigned long *config) {
  struct pinctrl_dev *pctldev = pinctrl_find_by_devname(devname);
  if (!pctldev) return -EINVAL;
  int ret;
  mutex_lock(&pctldev->mutex);
  const struct pinconf_ops *ops = pctldev->desc->confops;
  if (!ops || !ops->pin_config_group_get) {
    ret = -ENOTSUPP;
  } else {
    // ret first holds the selector and then the callback's result; a negative selector skips the
    // read and is returned as the error.
    ret = pinctrl_group_selector(pctldev, group);
    if (ret >= 0) ret = ops->pin_config_group_get(pctldev, (unsigned int)ret, config);
  }
  mutex_unlock(&pctldev->mutex);
  return ret;
}

// ---- generic parameters ---------------------------------------------------------------------------

static const struct pin_config_item generic_items[] = {
    {PIN_CONFIG_BIAS_BUS_HOLD, "input bias bus hold", nullptr, false},
    {PIN_CONFIG_BIAS_DISABLE, "input bias disabled", nullptr, false},
    {PIN_CONFIG_BIAS_HIGH_IMPEDANCE, "input bias high impedance", nullptr, false},
    {PIN_CONFIG_BIAS_PULL_DOWN, "input bias pull down", "ohms", true},
    {PIN_CONFIG_BIAS_PULL_PIN_DEFAULT, "input bias pull to pin specific state", "ohms", true},
    {PIN_CONFIG_BIAS_PULL_UP, "input bias pull up", "ohms", true},
    {PIN_CONFIG_DRIVE_OPEN_DRAIN, "output drive open drain", nullptr, false},
    {PIN_CONFIG_DRIVE_OPEN_SOURCE, "output drive open source", nullptr, false},
    {PIN_CONFIG_DRIVE_PUSH_PULL, "output drive push pull", nullptr, false},
    {PIN_CONFIG_DRIVE_STRENGTH, "output drive strength", "mA", true},
    {PIN_CONFIG_DRIVE_STRENGTH_UA, "output drive strength", "uA", true},
    {PIN_CONFIG_INPUT_DEBOUNCE, "input debounce", "usec", true},
    {PIN_CONFIG_INPUT_ENABLE, "input enabled", nullptr, false},
    {PIN_CONFIG_INPUT_SCHMITT, "input schmitt trigger", nullptr, false},
    {PIN_CONFIG_INPUT_SCHMITT_ENABLE, "input schmitt enabled", nullptr, false},
    {PIN_CONFIG_MODE_LOW_POWER, "pin low power", "mode", true},
    {PIN_CONFIG_OUTPUT_ENABLE, "output enabled", nullptr, false},
    {PIN_CONFIG_OUTPUT, "pin output", "level", true},
    {PIN_CONFIG_POWER_SOURCE, "pin power source", "selector", true},
    {PIN_CONFIG_SLEEP_HARDWARE_STATE, "sleep hardware state", nullptr, false},
    {PIN_CONFIG_SLEW_RATE, "slew rate", nullptr, true},
    {PIN_CONFIG_SKEW_DELAY, "skew delay", nullptr, true},
};
// Ties the table to its 22 entries: adding or dropping one stops the build until the count is
// updated too.
static_assert(ARRAY_SIZE(generic_items) == 22);

// Asks the controller for each parameter in table order and prints those it reports. A non-null
// group_name selects group reads, and pin is then ignored. printed is shared between calls, so the
// comma also appears between the generic and the custom part.
static void dump_item_table(struct pinctrl_dev *pctldev, struct seq_file *s, const char *group_name,
                            unsigned int pin, const struct pin_config_item *items, unsigned int n, bool *printed) {
  for (unsigned int i = 0; i < n; i++) {
    unsigned long config = pinconf_to_config_packed(items[i].param, 0);
    int ret = group_name ? pinconf_group_get(dev_name(pctldev->dev), group_name, &config)
                         : pinconf_pin_get(pctldev, pin, &config);
    // These two results mean "not set" and "not supported", so the item is left out silently.
    // Other non-zero results are printed with the item's index, and the dump goes on.
    if (ret == -EINVAL || ret == -ENOTSUPP) continue;
    if (ret) {
      seq_printf(s, "ERROR READING CONFIG SETTING %d ", (int)i);
      continue;
    }
    if (*printed) seq_puts(s, ", ");
    *printed = true;
    seq_puts(s, items[i].display);
    if (items[i].has_arg) {
      seq_printf(s, " (%u", (unsigned int)pinconf_to_config_argument(config));
      // Without a unit the bracket closes at once: slew rate 3 prints "slew rate (3)", pull up
      // 47000 prints "input bias pull up (47000 ohms)".
      if (items[i].format)
        seq_printf(s, " %s)", items[i].format);
      else
        seq_puts(s, ")");
    }
  }
}

void pinconf_generic_dump_items(struct pinctrl_dev *pctldev, struct seq_file *s, const char *group_name,
                                unsigned int pin) {
  const struct pinconf_ops *ops = pctldev->desc->confops;
  // Controllers that do not set generic_params print nothing, as their config words need not
  // follow the generic layout.
  if (!ops || !ops->generic_params) return;
  bool printed = false;
  dump_item_table(pctldev, s, group_name, pin, generic_items, ARRAY_SIZE(generic_items), &printed);
  if (pctldev->desc->custom_count && pctldev->desc->custom_items)
    dump_item_table(pctldev, s, group_name, pin, pctldev->desc->custom_items, pctldev->desc->custom_count,
                    &printed);
}

void pinconf_generic_dump_config(struct pinctrl_dev *pctldev, struct seq_file *s, unsigned long config) {
  unsigned int param = pinconf_to_config_param(config);
  u32 arg = pinconf_to_config_argument(config);
  // The scan runs through the whole table. A parameter without an entry prints nothing and is not
  // an error.
  for (const auto &item : generic_items)
    if (item.param == param) seq_printf(s, "%s: 0x%x", item.display, (unsigned int)arg);
  // pctldev may be null; then only the generic names are known.
  if (!pctldev || !pctldev->desc->custom_count || !pctldev->desc->custom_items) return;
  for (unsigned int i = 0; i < pctldev->desc->custom_count; i++) {
    const struct pin_config_item *item = &pctldev->desc->custom_items[i];
    if (item->param == param) seq_printf(s, "%s: 0x%x", item->display, (unsigned int)arg);
  }
}
EXPORT_SYMBOL(pinconf_generic_dump_config);

void pinconf_print_configs(struct seq_file *s, struct pinctrl_dev *pctldev, const unsigned long *configs,
                           unsigned int n) {
  for (unsigned int i = 0; i < n; i++) {
    seq_puts(s, "config ");
    // The controller's own printer comes first; otherwise the raw word is shown in at least eight
    // hex digits, such as 00000409.
    if (pctldev && pctldev->desc->confops && pctldev->desc->confops->config_debug_show)
      pctldev->desc->confops->config_debug_show(pctldev, s, configs[i]);
    else
      seq_printf(s, "%08lx", configs[i]);
    seq_puts(s, "\n");
  }
}
