// GPIO lines as their consumers see them: optional lines looked up by
// function name and index, their levels, their interrupts.
#pragma once
#include "nolvo/types.h"

struct device;
struct gpio_desc;

// How a line is requested: direction and initial output level.
enum : unsigned int {
  GPIOD_FLAGS_BIT_DIR_SET = 0x1,
  GPIOD_FLAGS_BIT_DIR_OUT = 0x2,
  GPIOD_FLAGS_BIT_DIR_VAL = 0x4,
  GPIOD_ASIS = 0,
  GPIOD_IN = GPIOD_FLAGS_BIT_DIR_SET,
  GPIOD_OUT_LOW = GPIOD_FLAGS_BIT_DIR_SET | GPIOD_FLAGS_BIT_DIR_OUT,
  GPIOD_OUT_HIGH = GPIOD_FLAGS_BIT_DIR_SET | GPIOD_FLAGS_BIT_DIR_OUT | GPIOD_FLAGS_BIT_DIR_VAL,
};

// Where lines come from: the table of operations of the one provider of
// lines (none by default: no device has a line).
struct gpio_line_provider {
  // The line of `con_id` number `idx` of the device: a line, null when the
  // device has none, or an error pointer.
  struct gpio_desc *(*get)(struct device *dev, const char *con_id, unsigned int idx, unsigned int flags);
  void (*put)(struct gpio_desc *desc);
  int (*get_value)(struct gpio_desc *desc);
  void (*set_value)(struct gpio_desc *desc, int value);
  int (*to_irq)(struct gpio_desc *desc);
};
// Installs (or, with null, removes) the provider of lines.
void gpio_set_line_provider(const struct gpio_line_provider *provider);

// Lines held as managed resources of the device: released with it.
struct gpio_desc *devm_gpiod_get_index_optional(struct device *dev, const char *con_id, unsigned int idx,
                                                unsigned int flags);
struct gpio_desc *devm_gpiod_get_optional(struct device *dev, const char *con_id, unsigned int flags);
void devm_gpiod_put(struct device *dev, struct gpio_desc *desc);
// Levels (a missing line reads 0 and ignores writes).
int gpiod_get_value(struct gpio_desc *desc);
void gpiod_set_value(struct gpio_desc *desc, int value);
// Drives `count` lines at once: line i to bit i of the bitmap.
int gpiod_set_array_value(unsigned int count, struct gpio_desc **descs, void *array_info, unsigned long *value_bitmap);
// The interrupt of an input line, or a negative error.
int gpiod_to_irq(struct gpio_desc *desc);
