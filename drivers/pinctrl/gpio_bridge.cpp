// What the pin-control core asks of the GPIO library: the chip that holds a
// global GPIO number.
#include "nolvo/kernel.h"
#include "nolvo/gpio.h"
#include "core.h"

bool pinctrl_gpio_chip_of(unsigned int gpio, struct pinctrl_gpio_chip_info *info) {
  struct gpio_line_desc *desc = gpio_to_desc(gpio);
  if (!desc || !gpiod_to_chip(desc)) return false;
  struct gpio_chip_device *gdev = desc->chip_device;
  info->base = (unsigned int)gdev->base;
  info->ngpio = gdev->ngpio;
  info->label = gdev->label;
  return true;
}
