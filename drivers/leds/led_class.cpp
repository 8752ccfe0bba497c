// The LED class "leds": registration of LED devices with their names
// (label, or colour and function from a firmware node; "_N" on a
// collision), the "brightness", "max_brightness" and
// "brightness_hw_changed" files and the managed forms.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fwnode.h"
#include "nolvo/init.h"
#include "nolvo/kernfs.h"
#include "nolvo/kstrtox.h"
#include "nolvo/leds.h"
#include "nolvo/printk.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"

struct device_class *leds_class;

static ssize_t brightness_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct led_device *led = (struct led_device *)dev_get_drvdata(dev);
  led_update_brightness(led);
  return sysfs_emit(buf, "%u\n", led->brightness);
}

static ssize_t brightness_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t size) {
  struct led_device *led = (struct led_device *)dev_get_drvdata(dev);
  mutex_lock(&led->led_access);
  ssize_t ret;
  unsigned long state;
  if (led_sysfs_is_disabled(led)) {
    ret = -EBUSY;
    goto out;
  }
  ret = kstrtoul(buf, 10, &state);
  if (ret) goto out;
  if (state == LED_OFF) led_trigger_remove(led);
  led_set_brightness(led, (unsigned int)(state > 0xffffffffu ? 0xffffffffu : state));
  flush_work(&led->set_brightness_work);
  ret = (ssize_t)size;
out:
  mutex_unlock(&led->led_access);
  return ret;
}

static ssize_t max_brightness_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct led_device *led = (struct led_device *)dev_get_drvdata(dev);
  return sysfs_emit(buf, "%u\n", led->max_brightness);
}

static ssize_t brightness_hw_changed_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct led_device *led = (struct led_device *)dev_get_drvdata(dev);
  if (led->brightness_hw_changed == -1) return -ENODATA;
  return sysfs_emit(buf, "%u\n", (unsigned int)led->brightness_hw_changed);
}

static struct device_attribute_file dev_attr_brightness = {{"brightness", 0644}, brightness_show, brightness_store};
static struct device_attribute_file dev_attr_max_brightness = {{"max_brightness", 0444}, max_brightness_show, nullptr};
static struct device_attribute_file dev_attr_brightness_hw_changed = {
    {"brightness_hw_changed", 0444}, brightness_hw_changed_show, nullptr};

static struct sysfs_attribute *led_class_attrs[] = {&dev_attr_brightness.attr, &dev_attr_max_brightness.attr,
                                                    nullptr};
static const struct sysfs_attribute_group led_group = {nullptr, nullptr, nullptr, led_class_attrs, nullptr};
static struct sysfs_bin_attribute *led_trigger_bin_attrs[] = {&led_trigger_bin_attr, nullptr};
static const struct sysfs_attribute_group led_trigger_group = {nullptr, nullptr, nullptr, nullptr,
                                                               led_trigger_bin_attrs};
static const struct sysfs_attribute_group *led_groups[] = {&led_group, &led_trigger_group, nullptr};

// ---- names ----

static int match_name(struct device *dev, const void *name) { return !strcmp(dev_name(dev), (const char *)name); }

static bool name_taken(const char *name) {
  struct device *dev = class_find_device(leds_class, nullptr, name, match_name);
  if (!dev) return false;
  put_device(dev);
  return true;
}

// The proposed name, or "%s_%u" with the first free number: 0 or -12 once it no longer fits.
static int led_classdev_next_name(const char *init_name, char *name, size_t len) {
  strscpy(name, init_name, len);
  unsigned int i = 0;
  while (name_taken(name)) {
    int ret = snprintf(name, len, "%s_%u", init_name, ++i);
    if (ret < 0 || (size_t)ret >= len) return -ENOMEM;
  }
  return (int)i;
}

int led_compose_name(struct device *dev, struct led_init_info *info, char *name) {
  if (!name) return -EINVAL;
  struct fwnode_handle *fwnode = info->fwnode;
  const char *devicename = info->devicename;
  const char *label = nullptr, *function = nullptr;
  u32 color = LED_COLOR_ID_MAX, enumerator = 0;
  bool has_color = false, has_enumerator = false;
  if (fwnode) {
    if (fwnode_property_present(fwnode, "label")) {
      int ret = fwnode_property_read_string(fwnode, "label", &label);
      if (ret) {
        dev_err(dev, "Error parsing 'label' property (%d)\n", ret);
        label = nullptr;
      }
    } else {
      if (fwnode_property_present(fwnode, "color")) {
        int ret = fwnode_property_read_u32(fwnode, "color", &color);
        if (ret)
          dev_err(dev, "Error parsing 'color' property (%d)\n", ret);
        else if (color >= LED_COLOR_ID_MAX)
          dev_warn(dev, "LED color identifier out of range\n");
        else
          has_color = true;
      }
      if (fwnode_property_present(fwnode, "function")) {
        int ret = fwnode_property_read_string(fwnode, "function", &function);
        if (ret) {
          dev_err(dev, "Error parsing 'function' property (%d)\n", ret);
          function = nullptr;
        }
        if (function && fwnode_property_present(fwnode, "function-enumerator")) {
          ret = fwnode_property_read_u32(fwnode, "function-enumerator", &enumerator);
          if (ret)
            dev_err(dev, "Error parsing 'function-enumerator' property (%d)\n", ret);
          else
            has_enumerator = true;
        }
      }
    }
  }
  if (label) {
    if (!devicename)
      strscpy(name, label, LED_MAX_NAME_SIZE);
    else
      snprintf(name, LED_MAX_NAME_SIZE, "%s:%s", devicename, label);
  } else if (function || has_color) {
    char tmp[LED_MAX_NAME_SIZE];
    const char *cname = has_color ? led_colors[color] : "";
    if (has_enumerator)
      snprintf(tmp, sizeof(tmp), "%s:%s-%d", cname, function ? function : "", (int)enumerator);
    else
      snprintf(tmp, sizeof(tmp), "%s:%s", cname, function ? function : "");
    if (info->devname_mandatory)
      snprintf(name, LED_MAX_NAME_SIZE, "%s:%s", devicename, tmp);
    else
      strscpy(name, tmp, LED_MAX_NAME_SIZE);
  } else if (info->default_label) {
    if (!devicename) {
      dev_err(dev, "Legacy LED naming requires devicename segment");
      return -EINVAL;
    }
    snprintf(name, LED_MAX_NAME_SIZE, "%s:%s", devicename, info->default_label);
  } else {
    return -EINVAL;
  }
  return 0;
}

// ---- registration ----

int led_classdev_register_ext(struct device *parent, struct led_device *led, struct led_init_info *init_data) {
  char composed_name[LED_MAX_NAME_SIZE];
  char final_name[LED_MAX_NAME_SIZE];
  const char *proposed_name = composed_name;
  if (init_data) {
    if (init_data->devname_mandatory && !init_data->devicename) {
      dev_err(parent, "Mandatory device name is missing");
      return -EINVAL;
    }
    int ret = led_compose_name(parent, init_data, composed_name);
    if (ret < 0) return ret;
    if (init_data->fwnode) {
      const char *trigger;
      if (!fwnode_property_read_string(init_data->fwnode, "nolvo,default-trigger", &trigger))
        led->default_trigger = trigger;
    }
  } else {
    proposed_name = led->name;
  }
  int ret = led_classdev_next_name(proposed_name, final_name, sizeof(final_name));
  if (ret < 0) return ret;

  mutex_init(&led->led_access);
  mutex_lock(&led->led_access);
  led->dev = device_create_with_groups(leds_class, parent, 0, led, led->groups, "%s", final_name);
  if (IS_ERR(led->dev)) {
    mutex_unlock(&led->led_access);
    int err = (int)PTR_ERR(led->dev);
    led->dev = nullptr;
    return err;
  }
  if (init_data && init_data->fwnode) led->dev->fwnode = init_data->fwnode;
  if (ret) dev_warn(parent, "Led %s renamed to %s due to name collision", proposed_name, dev_name(led->dev));

  if (led->flags & LED_BRIGHT_HW_CHANGED) {
    int err = device_create_file(led->dev, &dev_attr_brightness_hw_changed);
    if (err) {
      dev_err(led->dev, "Error creating brightness_hw_changed\n");
      device_unregister(led->dev);
      led->dev = nullptr;
      mutex_unlock(&led->led_access);
      return err;
    }
    led->brightness_hw_changed_node = kernfs_find_and_get(led->dev->kobj.node, "brightness_hw_changed");
    if (!led->brightness_hw_changed_node) {
      dev_err(led->dev, "Error getting brightness_hw_changed kn\n");
      device_remove_file(led->dev, &dev_attr_brightness_hw_changed);
      device_unregister(led->dev);
      led->dev = nullptr;
      mutex_unlock(&led->led_access);
      return -ENXIO;
    }
  }

  led->work_flags = 0;
  init_rwsem(&led->trigger_lock);
  led->brightness_hw_changed = -1;
  down_write(&led_device_list_lock);
  list_add_tail(&led->node, &led_device_list);
  up_write(&led_device_list_lock);
  if (!led->max_brightness) led->max_brightness = LED_FULL;
  led_update_brightness(led);
  led_init_core(led);
  led_trigger_set_default(led);
  mutex_unlock(&led->led_access);
  return 0;
}

void led_classdev_unregister(struct led_device *led) {
  if (IS_ERR_OR_NULL(led->dev)) return;
  down_write(&led->trigger_lock);
  if (led->trigger) led_trigger_set(led, nullptr);
  up_write(&led->trigger_lock);
  led->flags |= LED_UNREGISTERING;
  led_stop_software_blink(led);
  led_set_brightness(led, LED_OFF);
  flush_work(&led->set_brightness_work);
  if (led->flags & LED_BRIGHT_HW_CHANGED) {
    device_remove_file(led->dev, &dev_attr_brightness_hw_changed);
    kernfs_put(led->brightness_hw_changed_node);
    led->brightness_hw_changed_node = nullptr;
  }
  device_unregister(led->dev);
  down_write(&led_device_list_lock);
  list_del(&led->node);
  up_write(&led_device_list_lock);
  led->dev = nullptr;
}

static void devm_led_classdev_release(struct device *, void *res) {
  led_classdev_unregister(*(struct led_device **)res);
}

int devm_led_classdev_register_ext(struct device *parent, struct led_device *led, struct led_init_info *info) {
  struct led_device **dr = (struct led_device **)devres_alloc(devm_led_classdev_release, sizeof(*dr), GFP_KERNEL);
  if (!dr) return -ENOMEM;
  int rc = led_classdev_register_ext(parent, led, info);
  if (rc) {
    devres_free(dr);
    return rc;
  }
  *dr = led;
  devres_add(parent, dr);
  return 0;
}

static int devm_led_classdev_match(struct device *, void *res, void *data) {
  return *(struct led_device **)res == (struct led_device *)data;
}

void devm_led_classdev_unregister(struct device *parent, struct led_device *led) {
  WARN_ON(devres_release(parent, devm_led_classdev_release, devm_led_classdev_match, led));
}

static int __init leds_init(void) {
  leds_class = class_create(nullptr, "leds");
  if (IS_ERR(leds_class)) {
    int ret = (int)PTR_ERR(leds_class);
    leds_class = nullptr;
    return ret;
  }
  leds_class->device_groups = led_groups;
  return 0;
}
subsys_initcall(leds_init);
