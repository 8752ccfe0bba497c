// Modem-control lines of a UART wired to GPIO pins: outputs mirrored from
// the modem-control bits, inputs read into them, input edges turned into
// the modem-status events of the UART's own modem-status interrupt.
#pragma once
#include "nolvo/types.h"

struct device;
struct gpio_line_desc;
struct uart;

enum mctrl_gpio_idx : unsigned int {
  UART_GPIO_CTS,
  UART_GPIO_DSR,
  UART_GPIO_DCD,
  UART_GPIO_RNG,
  UART_GPIO_RI = UART_GPIO_RNG,
  UART_GPIO_RTS,
  UART_GPIO_DTR,
  UART_GPIO_MAX,
};

// One port's lines (a managed resource of the port's device).
struct mctrl_gpio_group {
  struct uart *port;
  struct gpio_line_desc *gpio[UART_GPIO_MAX];
  int irq[UART_GPIO_MAX];
  unsigned int mctrl_prev;
  bool mctrl_on;
};

// Every call accepts a missing set (null) and then does nothing.
struct mctrl_gpio_group *mctrl_gpio_init_noauto(struct device *dev, unsigned int idx);
struct mctrl_gpio_group *mctrl_gpio_init(struct uart *port, unsigned int idx);
void mctrl_gpio_free(struct device *dev, struct mctrl_gpio_group *gpios);
struct gpio_line_desc *mctrl_gpio_to_gpiod(struct mctrl_gpio_group *gpios, enum mctrl_gpio_idx gidx);
void mctrl_gpio_set(struct mctrl_gpio_group *gpios, unsigned int mctrl);
unsigned int mctrl_gpio_get(struct mctrl_gpio_group *gpios, unsigned int *mctrl);
unsigned int mctrl_gpio_get_outputs(struct mctrl_gpio_group *gpios, unsigned int *mctrl);
void mctrl_gpio_enable_ms(struct mctrl_gpio_group *gpios);
void mctrl_gpio_disable_ms(struct mctrl_gpio_group *gpios);
