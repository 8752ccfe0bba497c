// The test build's GPIO controller "gpio-test": RAM-backed lines that count
// their level changes, optionally odd lines that read the even line below
// (a loopback), and a software interrupt domain whose edges the tests
// raise by driving a line.
#pragma once
#include "nolvo/gpio.h"

constexpr unsigned int GPIO_TEST_MAX_LINES = 512;

struct gpio_test_chip {
  struct gpio_chip gc;
  struct irq_chip irqchip;
  bool loopback;                              // odd lines read the even line below
  bool with_irq;                              // build the interrupt side
  bool no_get_direction;                      // leave get_direction out
  unsigned long invalid_lines;                // lines mark_valid_lines clears (bit n: line n)
  struct irq_chip *shared_irqchip;            // use this irq_chip instead of the chip's own
  const char *const *names;                   // line names, or null
  int (*hw_init)(struct gpio_chip *gc);       // the interrupt side's hardware set-up
  unsigned int default_type;                  // the interrupt side's default trigger
  int (*add_pin_ranges)(struct gpio_chip *gc);  // registers pin-controller ranges
  u8 out[GPIO_TEST_MAX_LINES];                // driven output level
  u8 is_out[GPIO_TEST_MAX_LINES];             // direction: 1 output
  u8 input[GPIO_TEST_MAX_LINES];              // level driven from outside on an input
  unsigned int changes[GPIO_TEST_MAX_LINES];  // level changes seen on the line
  unsigned int irq_type[GPIO_TEST_MAX_LINES];
  bool irq_masked[GPIO_TEST_MAX_LINES];
  unsigned int requests, frees, sets, set_multiples, gets, get_multiples;
  unsigned long last_config[GPIO_TEST_MAX_LINES];
  int set_config_result;                      // what set_config answers (-524: not supported)
  int (*request_hook)(struct gpio_test_chip *c, unsigned int offset);
};

// Fills and registers the chip (label, ngpio <= 512, base; parent may be
// null): 0 or the registration's error.
int gpio_test_chip_add(struct gpio_test_chip *c, const char *label, u16 ngpio, int base, struct device *parent);
void gpio_test_chip_remove(struct gpio_test_chip *c);
// The level a line shows (what get returns).
int gpio_test_chip_level(const struct gpio_test_chip *c, unsigned int offset);
// Drives an input line from outside; a change raises the interrupt of the
// line when it is an edge of its trigger type or reaches its active level (and with the loopback of the odd line above an even one).
void gpio_test_chip_drive(struct gpio_test_chip *c, unsigned int offset, int value);
