// Modem-control lines on GPIO pins, looked up from the "<line>-gpios"
// properties of the port's device.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fwnode.h"
#include "nolvo/gpio_consumer.h"
#include "nolvo/interrupt.h"
#include "nolvo/irq.h"
#include "nolvo/serial_core.h"
#include "nolvo/serial_mctrl_gpio.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/tty.h"

namespace {

// Ties a property name to its TIOCM bit and direction; an entry's position in the table is also
// its slot in the gpio[] and irq[] arrays of a group. Set-up fills those slots, and later calls
// walk the table and pass over slots without a descriptor. Inputs reach the port through edge
// interrupts and read_lines, while outputs are driven by mctrl_gpio_set.
struct line_info {
  const char *name;
  unsigned int mctrl;
  bool output;
};

// The order has to agree with enum mctrl_gpio_idx, because mctrl_gpio_to_gpiod uses the enum value
// as the slot number.
constexpr line_info lines[UART_GPIO_MAX] = {
    {"cts", TIOCM_CTS, false}, {"dsr", TIOCM_DSR, false}, {"dcd", TIOCM_CAR, false},
    {"rng", TIOCM_RNG, false}, {"rts", TIOCM_RTS, true},  {"dtr", TIOCM_DTR, true},
};

constexpr unsigned int MODEM_STATUS_BITS = TIOCM_RNG | TIOCM_DSR | TIOCM_CAR | TIOCM_CTS;

// Rewrites just the bits of lines that have a GPIO and the asked direction; other bits keep the
// caller's value. With a cts GPIO alone, reading low, CTS|DSR becomes DSR.
unsigned int read_lines(struct mctrl_gpio_group *gpios, unsigned int *mctrl, bool outputs) {
  for (unsigned int i = 0; i < UART_GPIO_MAX; i++) {
    if (!gpios->gpio[i] || lines[i].output != outputs) continue;
    if (gpiod_get_value(gpios->gpio[i]))
      *mctrl |= lines[i].mctrl;
    else
      *mctrl &= ~lines[i].mctrl;
  }
  return *mctrl;
}

// An edge on an input line: the changes since the last one become the
// port's modem-status events.
irqreturn_t mctrl_gpio_irq_handle(int, void *context) {
  struct mctrl_gpio_group *gpios = (struct mctrl_gpio_group *)context;
  struct uart *port = gpios->port;
  // Starting from the previous state keeps bits without a GPIO equal on both sides, so they cancel
  // out in the XOR below.
  unsigned int mctrl = gpios->mctrl_prev;
  read_lines(gpios, &mctrl, false);
  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  // If the previous state was CTS and the new one is CTS|DSR, the result is DSR alone.
  unsigned int changed = mctrl ^ gpios->mctrl_prev;
  gpios->mctrl_prev = mctrl;
  if ((changed & MODEM_STATUS_BITS) && port->state) {
    // Ring counts when the line becomes active, whereas the other lines count on both edges.
    if ((changed & TIOCM_RNG) && (mctrl & TIOCM_RNG)) port->line_counters.rng++;
    if (changed & TIOCM_DSR) port->line_counters.dsr++;
    if (changed & TIOCM_CAR) uart_handle_dcd_change(port, mctrl & TIOCM_CAR);
    if (changed & TIOCM_CTS) uart_handle_cts_change(port, mctrl & TIOCM_CTS);
    wake_up_interruptible(&port->state->port.delta_msr_wait);
  }
  spin_unlock_irqrestore(&port->lock, flags);
  return IRQ_CLAIMED;
}

}  // namespace

struct mctrl_gpio_group *mctrl_gpio_init_noauto(struct device *dev, unsigned int idx) {
  struct mctrl_gpio_group *gpios = (struct mctrl_gpio_group *)devm_kzalloc(dev, sizeof(*gpios), GFP_KERNEL);
  if (!gpios) return (struct mctrl_gpio_group *)ERR_PTR(-ENOMEM);
  for (unsigned int i = 0; i < UART_GPIO_MAX; i++) {
    char prop[16];
    if (snprintf(prop, sizeof(prop), "%s-gpios", lines[i].name) >= (int)sizeof(prop)) continue;
    if (!device_property_present(dev, prop)) continue;
    unsigned int flags = lines[i].output ? GPIOD_OUT_LOW : GPIOD_IN;
    // A null result means the line is optional and not there; the slot stays empty and later loops
    // pass over it.
    gpios->gpio[i] = devm_gpiod_get_index_optional(dev, lines[i].name, idx, flags);
    if (IS_ERR(gpios->gpio[i])) return (struct mctrl_gpio_group *)gpios->gpio[i];
  }
  return gpios;
}

struct mctrl_gpio_group *mctrl_gpio_init(struct uart *port, unsigned int idx) {
  struct device *dev = port->dev;
  struct mctrl_gpio_group *gpios = mctrl_gpio_init_noauto(dev, idx);
  if (IS_ERR(gpios)) return gpios;
  // Has to be set before an interrupt is requested, since the handler reaches the port lock
  // through it.
  gpios->port = port;
  for (unsigned int i = 0; i < UART_GPIO_MAX; i++) {
    if (!gpios->gpio[i] || lines[i].output) continue;
    int ret = gpiod_to_irq(gpios->gpio[i]);
    if (ret <= 0) {
      dev_err(dev, "failed to find corresponding irq for %s (idx=%d, err=%d)\n", lines[i].name, (int)idx, ret);
      // An interrupt number 0 is no interrupt: a failure, not a set.
      return (struct mctrl_gpio_group *)ERR_PTR(ret ? ret : -EINVAL);
    }
    // A non-zero entry marks the line for the enable, disable and free loops, so output slots stay
    // 0.
    gpios->irq[i] = ret;
    // Requested off: enabled only while modem status is wanted.
    irq_set_status_flags((unsigned int)ret, IRQ_NOAUTOEN);
    ret = devm_request_threaded_irq(dev, (unsigned int)gpios->irq[i], mctrl_gpio_irq_handle, nullptr,
                                    IRQ_TYPE_EDGE_BOTH, dev_name(dev), gpios);
    if (ret) {
      dev_err(dev, "failed to request irq for %s (idx=%d, err=%d)\n", lines[i].name, (int)idx, ret);
      return (struct mctrl_gpio_group *)ERR_PTR(ret);
    }
  }
  return gpios;
}

void mctrl_gpio_free(struct device *dev, struct mctrl_gpio_group *gpios) {
  if (!gpios) return;
  for (unsigned int i = 0; i < UART_GPIO_MAX; i++) {
    // Interrupts go before the descriptors and the group, because the handler uses both.
    if (gpios->irq[i]) devm_free_irq(dev, (unsigned int)gpios->irq[i], gpios);
    if (gpios->gpio[i]) devm_gpiod_put(dev, gpios->gpio[i]);
  }
  devm_kfree(dev, gpios);
}

struct gpio_line_desc *mctrl_gpio_to_gpiod(struct mctrl_gpio_group *gpios, enum mctrl_gpio_idx gidx) {
  if (!gpios || gidx >= UART_GPIO_MAX) return nullptr;
  return gpios->gpio[gidx];
}

void mctrl_gpio_set(struct mctrl_gpio_group *gpios, unsigned int mctrl) {
  if (!gpios) return;
  struct gpio_line_desc *descs[UART_GPIO_MAX];
  unsigned long values = 0;
  unsigned int count = 0;
  for (unsigned int i = 0; i < UART_GPIO_MAX; i++) {
    if (!gpios->gpio[i] || !lines[i].output) continue;
    // Descriptors are packed, so the bit number in values is the position in descs and not the
    // table index. With rts and dtr present, DTR alone gives values 2; with only dtr present it
    // gives 1.
    descs[count] = gpios->gpio[i];
    if (mctrl & lines[i].mctrl) values |= 1ul << count;
    count++;
  }
  gpiod_set_array_value(count, descs, nullptr, &values);
}

unsigned int mctrl_gpio_get(struct mctrl_gpio_group *gpios, unsigned int *mctrl) {
  // Without a group the caller's bits come back unchanged, so drivers need no check of their own.
  if (!gpios) return *mctrl;
  return read_lines(gpios, mctrl, false);
}

unsigned int mctrl_gpio_get_outputs(struct mctrl_gpio_group *gpios, unsigned int *mctrl) {
  if (!gpios) return *mctrl;
  return read_lines(gpios, mctrl, true);
}

void mctrl_gpio_enable_ms(struct mctrl_gpio_group *gpios) {
  // The flag makes repeated calls harmless: enable_irq and disable_irq nest, and an unpaired call
  // would upset their depth count.
  if (!gpios || gpios->mctrl_on) return;
  gpios->mctrl_on = true;
  // The state to compare the first edge with.
  mctrl_gpio_get(gpios, &gpios->mctrl_prev);
  for (unsigned int i = 0; i < UART_GPIO_MAX; i++)
    if (gpios->irq[i]) enable_irq((unsigned int)gpios->irq[i]);
}

void mctrl_gpio_disable_ms(struct mctrl_gpio_group *gpios) {
  if (!gpios || !gpios->mctrl_on) return;
  gpios->mctrl_on = false;
  for (unsigned int i = 0; i < UART_GPIO_MAX; i++)
    if (gpios->irq[i]) disable_irq((unsigned int)gpios->irq[i]);
}
