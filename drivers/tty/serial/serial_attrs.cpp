// The sysfs files of each serial tty device: the get-serial fields one per
// file, and "console", which shows and switches the line's console.
#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/kstrtox.h"
#include "nolvo/serial_core.h"
#include "nolvo/sysfs.h"

namespace {

// Serves the sysfs files of a serial line from the uart kept as the device's driver data. The
// read-only files come from one macro: a read takes a fresh record through info_of, under the port
// mutex, and prints one field. The console file is written out by hand, and its store holds the
// same mutex while it registers or unregisters the line's console.
struct uart *uart_of(struct device *dev) { return (struct uart *)dev_get_drvdata(dev); }

// The get-serial record of the device's line, or false without a uart.
bool info_of(struct device *dev, struct serial_info *info) {
  struct uart *u = uart_of(dev);
  if (!u || !u->state) return false;
  struct uart_line_state *state = u->state;
  // state->uart is tested and used under one hold of the mutex, so a binding change that takes
  // this mutex cannot slip in between. On false, info stays unfilled and must not be read.
  mutex_lock(&state->port.mutex);
  bool bound = state->uart != nullptr;
  if (bound) uart_fill_serial_info(state, state->uart, info);
  mutex_unlock(&state->port.mutex);
  return bound;
}

// expr is evaluated where the local record is called info, so it must use that name. The file
// appears only once the generated dev_attr_ variable is listed in uart_attrs.
#define UART_INFO_ATTR(fname, fmt, expr)                                                   \
  ssize_t fname##_show(struct device *dev, struct device_attribute_file *, char *buf) {    \
    struct serial_info info;                                                               \
    if (!info_of(dev, &info)) return -EIO;                                                 \
    return sysfs_emit(buf, fmt, expr);                                                     \
  }                                                                                        \
  struct device_attribute_file dev_attr_##fname = {{#fname, 0444}, fname##_show, nullptr};

UART_INFO_ATTR(uartclk, "%d\n", info.baud_base * 16)
UART_INFO_ATTR(type, "%d\n", info.type)
UART_INFO_ATTR(line, "%d\n", info.line)
UART_INFO_ATTR(port, "0x%lX\n", (unsigned long)info.port)
UART_INFO_ATTR(irq, "%d\n", info.irq)
UART_INFO_ATTR(flags, "0x%X\n", (unsigned int)info.flags)
UART_INFO_ATTR(xmit_fifo_size, "%d\n", info.xmit_fifo_size)
UART_INFO_ATTR(close_delay, "%d\n", (int)info.close_delay)
UART_INFO_ATTR(closing_wait, "%d\n", (int)info.closing_wait)
UART_INFO_ATTR(custom_divisor, "%d\n", info.custom_divisor)
UART_INFO_ATTR(io_type, "%d\n", (int)info.io_type)
UART_INFO_ATTR(iomem_base, "0x%lX\n", (unsigned long)info.iomem_base)
UART_INFO_ATTR(iomem_reg_shift, "%d\n", (int)info.iomem_reg_shift)

ssize_t console_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct uart *u = uart_of(dev);
  // u->cons is read only after the line is known to be a console line, so the order of the tests
  // matters.
  bool on = u && uart_is_console_line(u) && (u->cons->flags & CON_ENABLED);
  return sysfs_emit(buf, "%c\n", on ? 'Y' : 'N');
}

ssize_t console_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  bool on;
  int ret = kstrtobool(buf, &on);
  if (ret) return ret;
  struct uart *u = uart_of(dev);
  if (!u || !u->state) return -ENXIO;
  struct uart_line_state *state = u->state;
  mutex_lock(&state->port.mutex);
  if (!state->uart) {
    ret = -ENXIO;
  } else if (uart_is_console_line(u)) {
    // Asking for the state the console already has changes nothing and still returns count.
    if (u->cons->flags & CON_ENABLED) {
      if (!on) ret = unregister_console(u->cons);
    } else if (on) {
      // Set before the call, so that code run by register_console can already see it.
      u->console_reinit_pending = 1;
      register_console(u->cons);
    }
  } else if (on) {
    // A line that is no console cannot be switched on, but writing "0" to it succeeds.
    ret = -ENOENT;
  }
  mutex_unlock(&state->port.mutex);
  return ret < 0 ? ret : (ssize_t)count;
}

struct device_attribute_file dev_attr_console = {{"console", 0644}, console_show, console_store};

// sysfs walks this list up to the closing nullptr, so new entries go before it.
struct sysfs_attribute *uart_attrs[] = {
    &dev_attr_uartclk.attr,        &dev_attr_type.attr,        &dev_attr_line.attr,
    &dev_attr_port.attr,           &dev_attr_irq.attr,         &dev_attr_flags.attr,
    &dev_attr_xmit_fifo_size.attr, &dev_attr_close_delay.attr, &dev_attr_closing_wait.attr,
    &dev_attr_custom_divisor.attr, &dev_attr_io_type.attr,     &dev_attr_iomem_base.attr,
    &dev_attr_iomem_reg_shift.attr, &dev_attr_console.attr,    nullptr,
};

} // namespace

const struct sysfs_attribute_group uart_attr_group = {
    .attrs = uart_attrs,
};
