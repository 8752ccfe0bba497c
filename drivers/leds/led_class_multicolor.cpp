// Multicolor LEDs: colour channels sharing one brightness, with their
// "multi_index" and "multi_intensity" files.
#include "nolvo/kernel.h"
#include "nolvo/ctype.h"
#include "nolvo/errno.h"
#include "nolvo/leds.h"
#include "nolvo/sprintf.h"
#include "nolvo/sscanf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"

int led_mc_calc_color_components(struct led_multicolor_device *mc, unsigned int brightness) {
  for (unsigned int i = 0; i < mc->num_colors; i++)
    mc->subleds[i].brightness = brightness * mc->subleds[i].intensity / mc->led.max_brightness;
  return 0;
}

static ssize_t multi_intensity_store(struct device *dev, struct device_attribute_file *, const char *buf,
                                     size_t size) {
  struct led_device *led = (struct led_device *)dev_get_drvdata(dev);
  struct led_multicolor_device *mc = lcdev_to_mccdev(led);
  unsigned int values[LED_COLOR_ID_MULTI_MAX];
  mutex_lock(&led->led_access);
  ssize_t ret = -EINVAL;
  const char *p = buf;
  unsigned int i;
  // Exactly num_colors integers ("%i" each), nothing after them but the line end.
  for (i = 0; i < mc->num_colors; i++) {
    int n = 0, value;
    if (sscanf(p, "%i%n", &value, &n) != 1) goto out;
    values[i] = (unsigned int)value;
    p += n;
  }
  if (*p == '\n') p++;
  if (*p) goto out;
  for (i = 0; i < mc->num_colors; i++) mc->subleds[i].intensity = values[i];
  led_set_brightness(led, led->brightness);
  ret = (ssize_t)size;
out:
  mutex_unlock(&led->led_access);
  return ret;
}

static ssize_t multi_intensity_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct led_multicolor_device *mc = lcdev_to_mccdev((struct led_device *)dev_get_drvdata(dev));
  int len = 0;
  for (unsigned int i = 0; i < mc->num_colors; i++) {
    len += sprintf(buf + len, "%d", (int)mc->subleds[i].intensity);
    if (i < mc->num_colors - 1) len += sprintf(buf + len, " ");
  }
  buf[len++] = '\n';
  return len;
}

static ssize_t multi_index_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct led_multicolor_device *mc = lcdev_to_mccdev((struct led_device *)dev_get_drvdata(dev));
  int len = 0;
  for (unsigned int i = 0; i < mc->num_colors; i++) {
    unsigned int index = mc->subleds[i].color_index;
    len += sprintf(buf + len, "%s", index < LED_COLOR_ID_MAX ? led_colors[index] : "");
    if (i < mc->num_colors - 1) len += sprintf(buf + len, " ");
  }
  buf[len++] = '\n';
  return len;
}

static struct device_attribute_file dev_attr_multi_intensity = {
    {"multi_intensity", 0644}, multi_intensity_show, multi_intensity_store};
static struct device_attribute_file dev_attr_multi_index = {{"multi_index", 0444}, multi_index_show, nullptr};
static struct sysfs_attribute *led_multicolor_attrs[] = {&dev_attr_multi_intensity.attr, &dev_attr_multi_index.attr,
                                                         nullptr};
static const struct sysfs_attribute_group led_multicolor_group = {nullptr, nullptr, nullptr, led_multicolor_attrs,
                                                                  nullptr};
static const struct sysfs_attribute_group *led_multicolor_groups[] = {&led_multicolor_group, nullptr};

int led_classdev_multicolor_register_ext(struct device *parent, struct led_multicolor_device *mc,
                                         struct led_init_info *info) {
  if (!mc) return -EINVAL;
  if (mc->num_colors <= 0 || mc->num_colors > LED_COLOR_ID_MULTI_MAX) return -EINVAL;
  mc->led.groups = led_multicolor_groups;
  return led_classdev_register_ext(parent, &mc->led, info);
}

void led_classdev_multicolor_unregister(struct led_multicolor_device *mc) {
  if (!mc) return;
  led_classdev_unregister(&mc->led);
}

static void devm_led_classdev_multicolor_release(struct device *, void *res) {
  led_classdev_multicolor_unregister(*(struct led_multicolor_device **)res);
}

int devm_led_classdev_multicolor_register_ext(struct device *parent, struct led_multicolor_device *mc,
                                              struct led_init_info *info) {
  struct led_multicolor_device **dr = (struct led_multicolor_device **)devres_alloc(
      devm_led_classdev_multicolor_release, sizeof(*dr), GFP_KERNEL);
  if (!dr) return -ENOMEM;
  int ret = led_classdev_multicolor_register_ext(parent, mc, info);
  if (ret) {
    devres_free(dr);
    return ret;
  }
  *dr = mc;
  devres_add(parent, dr);
  return 0;
}

static int devm_led_classdev_multicolor_match(struct device *, void *res, void *data) {
  return *(struct led_multicolor_device **)res == (struct led_multicolor_device *)data;
}

void devm_led_classdev_multicolor_unregister(struct device *dev, struct led_multicolor_device *mc) {
  WARN_ON(devres_release(dev, devm_led_classdev_multicolor_release, devm_led_classdev_multicolor_match, mc));
}
