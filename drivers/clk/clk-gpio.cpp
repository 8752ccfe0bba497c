// "gpio-clk": a clock gate driven by the device's "enable" GPIO line; a
// line that may sleep switches at prepare time, any other at enable time.
#include "nolvo/kernel.h"
#include "nolvo/clk-provider.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fwnode.h"
#include "nolvo/gpio_consumer.h"
#include "nolvo/init.h"
#include "nolvo/platform_device.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"

namespace {

// Exposes a GPIO line as a clock that can be switched on and off. Probe obtains the line, asks
// whether accessing it may sleep, and picks one of two ops tables accordingly; the chosen
// callbacks then get from the clk_hw to this wrapper and drive its line. The line, the memory and
// the clock registration are all managed by the device, which is why the driver has no remove
// callback.
struct clk_gpio {
  struct clk_hw hw;
  struct gpio_line_desc *gpiod;
};

struct clk_gpio *to_clk_gpio(struct clk_hw *hw) { return container_of(hw, struct clk_gpio, hw); }

int clk_gpio_gate_enable(struct clk_hw *hw) {
  gpiod_set_value(to_clk_gpio(hw)->gpiod, 1);
  return 0;
}
void clk_gpio_gate_disable(struct clk_hw *hw) { gpiod_set_value(to_clk_gpio(hw)->gpiod, 0); }
int clk_gpio_gate_is_enabled(struct clk_hw *hw) { return gpiod_get_value(to_clk_gpio(hw)->gpiod); }

const struct clk_provider_ops clk_gpio_gate_ops = {
    .enable = clk_gpio_gate_enable,
    .disable = clk_gpio_gate_disable,
    .is_enabled = clk_gpio_gate_is_enabled,
};

// Uses the cansleep accessors, so it belongs in prepare, where sleeping is allowed, and not in
// enable. The value 1 turns the clock on, as in the other table.
int clk_sleeping_gpio_gate_prepare(struct clk_hw *hw) {
  gpiod_set_value_cansleep(to_clk_gpio(hw)->gpiod, 1);
  return 0;
}
void clk_sleeping_gpio_gate_unprepare(struct clk_hw *hw) { gpiod_set_value_cansleep(to_clk_gpio(hw)->gpiod, 0); }
int clk_sleeping_gpio_gate_is_prepared(struct clk_hw *hw) { return gpiod_get_value_cansleep(to_clk_gpio(hw)->gpiod); }

const struct clk_provider_ops clk_sleeping_gpio_gate_ops = {
    .prepare = clk_sleeping_gpio_gate_prepare,
    .unprepare = clk_sleeping_gpio_gate_unprepare,
    .is_prepared = clk_sleeping_gpio_gate_is_prepared,
};

// The firmware node's name; a device without one lends its own name.
const char *gpio_clk_name(struct device *dev) {
  // Both a missing firmware node and a node without a name fall through to the device's name.
  const char *name = dev->fwnode ? fwnode_get_name(dev->fwnode) : nullptr;
  return name ? name : dev_name(dev);
}

int gpio_clk_driver_probe(struct platform_device *pdev) {
  struct device *dev = &pdev->dev;
  // Requesting the line as a low output means the clock starts switched off.
  struct gpio_line_desc *gpiod = devm_gpiod_get(dev, "enable", GPIOD_OUT_LOW);
  if (IS_ERR(gpiod)) {
    int ret = (int)PTR_ERR(gpiod);
    // A deferral is expected while the GPIO provider is not ready and probe will be tried again,
    // so it is returned without an error message.
    if (ret != -EPROBE_DEFER)
      pr_err("%s: %s: Can't get '%s' named GPIO property\n", gpio_clk_name(dev), "gpio_clk_driver_probe", "enable");
    return ret;
  }
  const struct clk_provider_ops *ops = gpiod_cansleep(gpiod) ? &clk_sleeping_gpio_gate_ops : &clk_gpio_gate_ops;
  auto *clk_gpio = (struct clk_gpio *)devm_kzalloc(dev, sizeof(struct clk_gpio), GFP_KERNEL);
  if (!clk_gpio) return -ENOMEM;
  // The line has to be in place before registration, since the framework may call the callbacks
  // from then on.
  clk_gpio->gpiod = gpiod;
  struct clk_init_desc init = {};
  init.name = gpio_clk_name(dev);
  init.ops = ops;
  init.flags = CLK_SET_RATE_PARENT;
  // init is a local, so the pointer is good only for the registration call that follows.
  clk_gpio->hw.init = &init;
  return devm_clk_hw_register(dev, &clk_gpio->hw);
}

struct platform_driver gpio_clk_driver = {.probe = gpio_clk_driver_probe, .remove = nullptr, .shutdown = nullptr,
                                          .suspend = nullptr, .resume = nullptr, .driver = {.name = "gpio-clk"},
                                          .id_table = nullptr, .no_deferral = false};

int __init gpio_clk_driver_init(void) { return platform_driver_register(&gpio_clk_driver); }
device_initcall(gpio_clk_driver_init);

} // namespace
