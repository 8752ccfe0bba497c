// The pin-control debugfs listings: "pinctrl" with the controllers, maps
// and handles, and one directory per controller with its pins, groups,
// GPIO ranges and pin configurations.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/debugfs.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/printk.h"
#include "nolvo/seq_file.h"
#include "nolvo/string.h"
#include "core.h"

static struct dentry *debugfs_root;

// ---- global files ---------------------------------------------------------------------------------

static int devices_show(struct seq_file *s, void *) {
  seq_puts(s, "name [pinmux] [pinconf]\n");
  mutex_lock(&pinctrl_controllers_mutex);
  struct pinctrl_dev *pctldev;
  list_for_each_entry(pctldev, &pinctrl_controllers, node) {
    seq_printf(s, "%s ", pctldev->desc->name);
    seq_puts(s, pctldev->desc->muxops ? "yes " : "no ");
    seq_puts(s, pctldev->desc->confops ? "yes" : "no");
    seq_puts(s, "\n");
  }
  mutex_unlock(&pinctrl_controllers_mutex);
  return 0;
}

static int maps_show(struct seq_file *s, void *) {
  seq_puts(s, "Pinctrl maps:\n");
  mutex_lock(&pinctrl_map_blocks_mutex);
  struct pinctrl_maps_block *block;
  list_for_each_entry(block, &pinctrl_map_blocks, node) {
    for (unsigned int i = 0; i < block->num_maps; i++) {
      const struct pinctrl_map *map = &block->maps[i];
      seq_printf(s, "device %s\nstate %s\ntype %s (%d)\n", map->dev_name, map->name,
                 pinctrl_map_type_name(map->type), (int)map->type);
      if (map->type != PIN_MAP_TYPE_DUMMY_STATE) seq_printf(s, "controlling device %s\n", map->controller_name);
      if (map->type == PIN_MAP_TYPE_CONFIGS_PIN || map->type == PIN_MAP_TYPE_CONFIGS_GROUP) {
        seq_puts(s, map->type == PIN_MAP_TYPE_CONFIGS_PIN ? "pin " : "group ");
        seq_printf(s, "%s\n", map->data.configs.target);
        pinconf_print_configs(s, pinctrl_find_by_devname(map->controller_name), map->data.configs.configs,
                              map->data.configs.num_configs);
      }
      seq_puts(s, "\n");
    }
  }
  mutex_unlock(&pinctrl_map_blocks_mutex);
  return 0;
}

static int handles_show(struct seq_file *s, void *) {
  seq_puts(s, "Requested pin control handlers their pinmux maps:\n");
  mutex_lock(&pinctrl_handles_mutex);
  struct pinctrl *p;
  list_for_each_entry(p, &pinctrl_handles, node) {
    seq_printf(s, "device: %s current state: %s\n", dev_name(p->dev), p->state ? p->state->name : "none");
    struct pinctrl_state *state;
    list_for_each_entry(state, &p->states, node) {
      seq_printf(s, "  state: %s\n", state->name);
      struct pinctrl_setting *setting;
      list_for_each_entry(setting, &state->settings, node) {
        struct pinctrl_dev *pctldev = setting->pctldev;
        seq_printf(s, "    type: %s controller %s ", pinctrl_map_type_name(setting->type), pctldev->desc->name);
        const struct pinctrl_setting_configs *c = &setting->data.configs;
        if (setting->type == PIN_MAP_TYPE_CONFIGS_PIN) {
          struct pinctrl_pin_record *rec = pinctrl_pin_record_of(pctldev, c->group_or_pin);
          seq_printf(s, "pin %s (%d)", rec ? rec->name : "?", (int)c->group_or_pin);
          pinconf_print_configs(s, pctldev, c->configs, c->num_configs);
        } else if (setting->type == PIN_MAP_TYPE_CONFIGS_GROUP) {
          const char *label = pctldev->desc->ctlops->group_label(pctldev, c->group_or_pin);
          seq_printf(s, "group %s (%d)", label ? label : "?", (int)c->group_or_pin);
          pinconf_print_configs(s, pctldev, c->configs, c->num_configs);
        } else {
          seq_puts(s, "\n");  // a mux setting's line has nothing more, but ends here
        }
      }
    }
  }
  mutex_unlock(&pinctrl_handles_mutex);
  return 0;
}

// ---- per-controller files -------------------------------------------------------------------------

static int pins_show(struct seq_file *s, void *) {
  struct pinctrl_dev *pctldev = (struct pinctrl_dev *)s->private_data;
  const struct pinctrl_controller_desc *desc = pctldev->desc;
  seq_printf(s, "registered pins: %d\n", (int)desc->npins);
  mutex_lock(&pctldev->mutex);
  for (unsigned int i = 0; i < desc->npins; i++) {
    unsigned int pin = desc->pins[i].number;
    struct pinctrl_pin_record *rec = pinctrl_pin_record_of(pctldev, pin);
    if (!rec) continue;
    seq_printf(s, "pin %d (%s) ", (int)pin, rec->name);
    bool shown = false;
    struct pinctrl_gpio_range *range;
    list_for_each_entry(range, &pctldev->gpio_ranges, node) {
      if (pin < range->pin_base || pin - range->pin_base >= range->npins) continue;
      unsigned int gpio = range->base + pin - range->pin_base;
      struct pinctrl_gpio_chip_info chip;
      if (pinctrl_gpio_chip_of(gpio, &chip)) {
        seq_printf(s, "%u:%s ", gpio - chip.base, chip.label);
        shown = true;
      }
      break;
    }
    if (!shown) seq_puts(s, "0:? ");
    if (desc->ctlops->pin_debug_show) desc->ctlops->pin_debug_show(pctldev, s, pin);
    seq_puts(s, "\n");
  }
  mutex_unlock(&pctldev->mutex);
  return 0;
}

static int groups_show(struct seq_file *s, void *) {
  struct pinctrl_dev *pctldev = (struct pinctrl_dev *)s->private_data;
  const struct pinctrl_ops *ops = pctldev->desc->ctlops;
  int ret = 0;
  seq_puts(s, "registered pin groups:\n");
  mutex_lock(&pctldev->mutex);
  int count = ops->group_count(pctldev);
  for (int selector = 0; selector < count; selector++) {
    const char *label = ops->group_label(pctldev, (unsigned int)selector);
    const unsigned int *pins = nullptr;
    unsigned int num_pins = 0;
    if (ops->get_group_pins && ops->get_group_pins(pctldev, (unsigned int)selector, &pins, &num_pins)) {
      seq_printf(s, "%s [ERROR GETTING PINS]\n", label);
      continue;
    }
    seq_printf(s, "group: %s\n", label);
    for (unsigned int i = 0; i < num_pins; i++) {
      const char *name = pin_get_name(pctldev, pins[i]);
      if (WARN_ON(!name)) {
        ret = -EINVAL;
        goto out;
      }
      seq_printf(s, "pin %d (%s)\n", (int)pins[i], name);
    }
    seq_puts(s, "\n");
  }
out:
  mutex_unlock(&pctldev->mutex);
  return ret;
}

static int gpio_ranges_show(struct seq_file *s, void *) {
  struct pinctrl_dev *pctldev = (struct pinctrl_dev *)s->private_data;
  seq_puts(s, "GPIO ranges handled:\n");
  mutex_lock(&pctldev->mutex);
  struct pinctrl_gpio_range *range;
  list_for_each_entry(range, &pctldev->gpio_ranges, node) {
    unsigned int last_gpio = range->base + range->npins - 1;
    if (range->pins) {
      seq_printf(s, "%u: %s GPIOS [%u - %u] PINS {", range->id, range->name, range->base, last_gpio);
      for (unsigned int i = 0; i + 1 < range->npins; i++) seq_printf(s, "%u, ", range->pins[i]);
      if (range->npins)
        seq_printf(s, "%u}\n", range->pins[range->npins - 1]);
      else
        seq_puts(s, "}\n");
    } else {
      seq_printf(s, "%u: %s GPIOS [%u - %u] PINS [%u - %u]\n", range->id, range->name, range->base, last_gpio,
                 range->pin_base, range->pin_base + range->npins - 1);
    }
  }
  mutex_unlock(&pctldev->mutex);
  return 0;
}

static int pinconf_pins_show(struct seq_file *s, void *) {
  struct pinctrl_dev *pctldev = (struct pinctrl_dev *)s->private_data;
  const struct pinctrl_controller_desc *desc = pctldev->desc;
  seq_puts(s, "Pin config settings per pin\n");
  seq_puts(s, "Format: pin (name): configs\n");
  mutex_lock(&pctldev->mutex);
  for (unsigned int i = 0; i < desc->npins; i++) {
    unsigned int pin = desc->pins[i].number;
    struct pinctrl_pin_record *rec = pinctrl_pin_record_of(pctldev, pin);
    if (!rec) continue;
    seq_printf(s, "pin %d (%s): ", (int)pin, rec->name);
    pinconf_generic_dump_items(pctldev, s, nullptr, pin);
    if (desc->confops->pin_config_debug_show) desc->confops->pin_config_debug_show(pctldev, s, pin);
    seq_puts(s, "\n");
  }
  mutex_unlock(&pctldev->mutex);
  return 0;
}

// Group reads take the controller's mutex themselves.
static int pinconf_groups_show(struct seq_file *s, void *) {
  struct pinctrl_dev *pctldev = (struct pinctrl_dev *)s->private_data;
  const struct pinctrl_controller_desc *desc = pctldev->desc;
  seq_puts(s, "Pin config settings per pin group\n");
  seq_puts(s, "Format: group (name): configs\n");
  int count = desc->ctlops->group_count(pctldev);
  for (int selector = 0; selector < count; selector++) {
    const char *label = desc->ctlops->group_label(pctldev, (unsigned int)selector);
    seq_printf(s, "%u (%s): ", (unsigned int)selector, label);
    pinconf_generic_dump_items(pctldev, s, label, 0);
    if (desc->confops->pin_config_group_debug_show)
      desc->confops->pin_config_group_debug_show(pctldev, s, (unsigned int)selector);
    seq_puts(s, "\n");
  }
  return 0;
}

// ---- file operations ------------------------------------------------------------------------------

#define PINCTRL_SHOW_FILE(name)                                                                        \
  static int name##_open(struct inode *inode, struct file *file) {                                    \
    return single_open(file, name##_show, inode->i_private);                                          \
  }                                                                                                    \
  static const struct file_ops name##_fops = {                                                        \
      .llseek = seq_lseek, .read = seq_read, .open = name##_open, .release = single_release};

PINCTRL_SHOW_FILE(devices)
PINCTRL_SHOW_FILE(maps)
PINCTRL_SHOW_FILE(handles)
PINCTRL_SHOW_FILE(pins)
PINCTRL_SHOW_FILE(groups)
PINCTRL_SHOW_FILE(gpio_ranges)
PINCTRL_SHOW_FILE(pinconf_pins)
PINCTRL_SHOW_FILE(pinconf_groups)

void pinctrl_debugfs_add_controller(struct pinctrl_dev *pctldev) {
  if (IS_ERR_OR_NULL(debugfs_root)) return;
  const char *devname = dev_name(pctldev->dev);
  const char *dir_name = devname;
  const char *name = pctldev->desc->name;
  if (name && strcmp(name, devname)) {
    dir_name = devm_kasprintf(pctldev->dev, GFP_KERNEL, "%s-%s", devname, name);
    if (!dir_name) {
      pr_warn("pinctrl core: failed to determine debugfs dir name for %s\n", devname);
      return;
    }
  }
  struct dentry *dir = debugfs_create_dir(dir_name, debugfs_root);
  if (IS_ERR_OR_NULL(dir)) {
    pr_warn("pinctrl core: failed to create debugfs directory for %s\n", devname);
    return;
  }
  pctldev->debug_dir = dir;
  debugfs_create_file("pins", 0444, dir, pctldev, &pins_fops);
  debugfs_create_file("pingroups", 0444, dir, pctldev, &groups_fops);
  debugfs_create_file("gpio-ranges", 0444, dir, pctldev, &gpio_ranges_fops);
  if (pctldev->desc->confops) {
    debugfs_create_file("pinconf-pins", 0444, dir, pctldev, &pinconf_pins_fops);
    debugfs_create_file("pinconf-groups", 0444, dir, pctldev, &pinconf_groups_fops);
  }
}

void pinctrl_debugfs_remove_controller(struct pinctrl_dev *pctldev) {
  if (IS_ERR_OR_NULL(pctldev->debug_dir)) return;
  debugfs_remove(pctldev->debug_dir);
  pctldev->debug_dir = nullptr;
}

void pinctrl_debugfs_init(void) {
  struct dentry *root = debugfs_create_dir("pinctrl", nullptr);
  if (IS_ERR_OR_NULL(root)) {
    pr_warn("pinctrl core: failed to create debugfs directory\n");
    return;
  }
  debugfs_root = root;
  debugfs_create_file("pinctrl-devices", 0444, root, nullptr, &devices_fops);
  debugfs_create_file("pinctrl-maps", 0444, root, nullptr, &maps_fops);
  debugfs_create_file("pinctrl-handles", 0444, root, nullptr, &handles_fops);
}

// Tests: the show functions, run over a caller's sequential file (its private data set here).
int pinctrl_debugfs_show_for_test(const char *file, struct pinctrl_dev *pctldev, struct seq_file *s) {
  static const struct {
    const char *name;
    int (*show)(struct seq_file *, void *);
  } files[] = {{"pinctrl-devices", devices_show},   {"pinctrl-maps", maps_show},
               {"pinctrl-handles", handles_show},   {"pins", pins_show},
               {"pingroups", groups_show},          {"gpio-ranges", gpio_ranges_show},
               {"pinconf-pins", pinconf_pins_show}, {"pinconf-groups", pinconf_groups_show}};
  s->private_data = pctldev;
  for (const auto &f : files)
    if (!strcmp(f.name, file)) return f.show(s, nullptr);
  return -ENOENT;
}
