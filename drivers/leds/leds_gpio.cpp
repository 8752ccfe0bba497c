// The GPIO LED driver "leds-gpio" (firmware compatible "gpio-leds"): one LED
// per GPIO line, on = line active, from the board's templates (lines by
// lookup table, else by legacy number) or from the child nodes of the
// device's firmware node.
#include "nolvo/kernel.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fwnode.h"
#include "nolvo/gpio.h"
#include "nolvo/gpio_consumer.h"
#include "nolvo/init.h"
#include "nolvo/leds.h"
#include "nolvo/platform_device.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

namespace {

struct gpio_led_state {
  struct led_device led;
  struct gpio_line_desc *gpiod;
  u8 can_sleep;
  u8 blinking;
  int (*blink_hook)(struct gpio_line_desc *desc, int state, unsigned long *delay_on, unsigned long *delay_off);
};

struct gpio_leds_priv {
  int num_leds;
  struct gpio_led_state leds[];
};

struct gpio_led_state *state_of(struct led_device *led) { return container_of(led, struct gpio_led_state, led); }

void gpio_led_set(struct led_device *led, unsigned int value) {
  struct gpio_led_state *s = state_of(led);
  int level = value != LED_OFF;
  if (s->blinking) {
    s->blink_hook(s->gpiod, level, nullptr, nullptr);
    s->blinking = 0;
  } else if (s->can_sleep) {
    gpiod_set_value_cansleep(s->gpiod, level);
  } else {
    gpiod_set_value(s->gpiod, level);
  }
}

int gpio_led_set_blocking(struct led_device *led, unsigned int value) {
  gpio_led_set(led, value);
  return 0;
}

int gpio_blink_set(struct led_device *led, unsigned long *delay_on, unsigned long *delay_off) {
  struct gpio_led_state *s = state_of(led);
  s->blinking = 1;
  return s->blink_hook(s->gpiod, GPIO_LED_BLINK, delay_on, delay_off);
}

int create_gpio_led(const struct gpio_led_template *tmpl, struct gpio_led_state *s, struct device *parent,
                    struct fwnode_handle *fwnode,
                    int (*blink_set)(struct gpio_line_desc *, int, unsigned long *, unsigned long *)) {
  s->led.default_trigger = tmpl->default_trigger;
  s->can_sleep = (u8)gpiod_cansleep(s->gpiod);
  if (!s->can_sleep)
    s->led.brightness_set = gpio_led_set;
  else
    s->led.brightness_set_blocking = gpio_led_set_blocking;
  s->blinking = 0;
  if (blink_set) {
    s->blink_hook = blink_set;
    s->led.blink_set = gpio_blink_set;
  }
  int state;
  if (tmpl->default_state == LEDS_GPIO_DEFSTATE_KEEP) {
    state = gpiod_get_value_cansleep(s->gpiod);
    if (state < 0) return state;
  } else {
    state = tmpl->default_state == LEDS_GPIO_DEFSTATE_ON;
  }
  s->led.brightness = state ? LED_FULL : LED_OFF;
  if (!tmpl->retain_state_suspended) s->led.flags |= LED_CORE_SUSPENDRESUME;
  if (tmpl->panic_indicator) s->led.flags |= LED_PANIC_INDICATOR;
  if (tmpl->retain_state_shutdown) s->led.flags |= LED_RETAIN_AT_SHUTDOWN;
  int ret = gpiod_direction_output(s->gpiod, state);
  if (ret < 0) return ret;
  if (tmpl->name) {
    s->led.name = tmpl->name;
    return devm_led_classdev_register_ext(parent, &s->led, nullptr);
  }
  struct led_init_info init_data = {fwnode, nullptr, nullptr, false};
  return devm_led_classdev_register_ext(parent, &s->led, &init_data);
}

struct gpio_leds_priv *alloc_priv(struct device *dev, int count) {
  return (struct gpio_leds_priv *)devm_kzalloc(
      dev, sizeof(struct gpio_leds_priv) + sizeof(struct gpio_led_state) * (size_t)count, GFP_KERNEL);
}

struct gpio_leds_priv *gpio_leds_create(struct platform_device *pdev) {
  struct device *dev = &pdev->dev;
  int count = (int)device_get_child_node_count(dev);
  if (!count) return (struct gpio_leds_priv *)ERR_PTR(-ENODEV);
  struct gpio_leds_priv *priv = alloc_priv(dev, count);
  if (!priv) return (struct gpio_leds_priv *)ERR_PTR(-ENOMEM);
  struct fwnode_handle *child = nullptr;
  while ((child = device_get_next_child_node(dev, child))) {
    struct gpio_led_state *s = &priv->leds[priv->num_leds];
    struct gpio_led_template tmpl = {};
    s->gpiod = devm_fwnode_gpiod_get_index(dev, child, nullptr, 0, GPIOD_ASIS, nullptr);
    if (IS_ERR(s->gpiod)) {
      fwnode_handle_put(child);
      return (struct gpio_leds_priv *)s->gpiod;
    }
    const char *state = nullptr;
    if (!fwnode_property_read_string(child, "default-state", &state)) {
      if (!strcmp(state, "keep"))
        tmpl.default_state = LEDS_GPIO_DEFSTATE_KEEP;
      else if (!strcmp(state, "on"))
        tmpl.default_state = LEDS_GPIO_DEFSTATE_ON;
      else
        tmpl.default_state = LEDS_GPIO_DEFSTATE_OFF;
    }
    if (fwnode_property_present(child, "retain-state-suspended")) tmpl.retain_state_suspended = 1;
    if (fwnode_property_present(child, "retain-state-shutdown")) tmpl.retain_state_shutdown = 1;
    if (fwnode_property_present(child, "panic-indicator")) tmpl.panic_indicator = 1;
    int ret = create_gpio_led(&tmpl, s, dev, child, nullptr);
    if (ret < 0) {
      fwnode_handle_put(child);
      return (struct gpio_leds_priv *)ERR_PTR(ret);
    }
    gpiod_set_consumer_name(s->gpiod, dev_name(s->led.dev));
    priv->num_leds++;
  }
  return priv;
}

// The line of template `idx`: its descriptor, the lookup tables' line, or
// the legacy number's.
struct gpio_line_desc *gpio_led_get_gpiod(struct device *dev, int idx, const struct gpio_led_template *tmpl) {
  struct gpio_line_desc *gpiod = devm_gpiod_get_index(dev, nullptr, (unsigned int)idx, GPIOD_OUT_LOW);
  if (!IS_ERR(gpiod)) {
    gpiod_set_consumer_name(gpiod, tmpl->name);
    return gpiod;
  }
  if (PTR_ERR(gpiod) != -ENOENT) return gpiod;
  if (tmpl->gpio >= 512) return (struct gpio_line_desc *)ERR_PTR(-ENOENT);
  unsigned long flags = 0;  // output, low
  if (tmpl->active_low) flags |= GPIOF_ACTIVE_LOW;
  int ret = devm_gpio_request_one(dev, tmpl->gpio, flags, tmpl->name);
  if (ret < 0) return (struct gpio_line_desc *)ERR_PTR(ret);
  gpiod = gpio_to_desc(tmpl->gpio);
  if (!gpiod) return (struct gpio_line_desc *)ERR_PTR(-EINVAL);
  return gpiod;
}

int gpio_led_probe(struct platform_device *pdev) {
  struct device *dev = &pdev->dev;
  const struct gpio_led_platform_data *pdata = (const struct gpio_led_platform_data *)dev->board_data;
  struct gpio_leds_priv *priv;
  if (pdata && pdata->num_leds > 0) {
    priv = alloc_priv(dev, pdata->num_leds);
    if (!priv) return -ENOMEM;
    priv->num_leds = pdata->num_leds;
    for (int i = 0; i < priv->num_leds; i++) {
      const struct gpio_led_template *tmpl = &pdata->leds[i];
      struct gpio_led_state *s = &priv->leds[i];
      s->gpiod = tmpl->gpiod ? tmpl->gpiod : gpio_led_get_gpiod(dev, i, tmpl);
      if (IS_ERR(s->gpiod)) {
        dev_info(dev, "Skipping unavailable LED gpio %d (%s)\n", (int)tmpl->gpio, tmpl->name);
        continue;
      }
      int ret = create_gpio_led(tmpl, s, dev, nullptr, pdata->gpio_blink_set);
      if (ret < 0) return ret;
    }
  } else {
    priv = gpio_leds_create(pdev);
    if (IS_ERR(priv)) return (int)PTR_ERR(priv);
  }
  dev_set_drvdata(dev, priv);
  return 0;
}

void gpio_led_shutdown(struct platform_device *pdev) {
  struct gpio_leds_priv *priv = (struct gpio_leds_priv *)dev_get_drvdata(&pdev->dev);
  if (!priv) return;
  for (int i = 0; i < priv->num_leds; i++) {
    struct led_device *led = &priv->leds[i].led;
    if (!led->dev || (led->flags & LED_RETAIN_AT_SHUTDOWN)) continue;
    led_set_brightness(led, LED_OFF);
  }
}

const struct of_compatible_id of_gpio_leds_match[] = {{"gpio-leds", nullptr}, {nullptr, nullptr}};

struct platform_driver gpio_led_driver = {.probe = gpio_led_probe, .remove = nullptr,
                                          .shutdown = gpio_led_shutdown, .suspend = nullptr, .resume = nullptr,
                                          .driver = {}, .id_table = nullptr, .no_deferral = false};

int __init gpio_led_init(void) {
  gpio_led_driver.driver.name = "leds-gpio";
  gpio_led_driver.driver.of_match_table = of_gpio_leds_match;
  return platform_driver_register(&gpio_led_driver);
}
device_initcall(gpio_led_init);

} // namespace
