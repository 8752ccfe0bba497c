// The "serial8250" platform device that holds the legacy ports, and the
// platform driver that registers the ports of platform data.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/platform_device.h"
#include "nolvo/serial_8250.h"
#include "8250.h"

// Keeps one platform device as parent for the legacy ports and one driver that turns platform data
// into registered ports. serial8250_legacy_setup runs first: it adds the device, publishes it in
// serial8250_legacy_device, hangs the legacy ports on it and then registers the driver. From then
// on probe feeds board data to the 8250 core, while remove, suspend and resume find their ports
// again by comparing the port's dev pointer with the platform device. No list of registered lines
// is kept here.
struct device *serial8250_legacy_device;

namespace {

struct platform_device *serial8250_isa_devs;

int serial8250_probe(struct platform_device *dev) {
  // The board data is an array that ends at the first entry whose flags are 0, so a real port must
  // have a nonzero flag. A device without board data gives a null p and registers nothing.
  const struct plat_serial8250_port *p = (const struct plat_serial8250_port *)dev->dev.board_data;
  for (int i = 0; p && p->flags != 0; p++, i++) {
    struct uart_8250 tmpl = {};
    struct uart *u = &tmpl.uart;
    u->io_port = p->iobase;
    u->mapped_base = p->membase;
    u->irq = p->irq;
    u->irq_flags = p->irqflags;
    u->uartclk = p->uartclk;
    u->reg_shift = p->regshift;
    u->io_type = p->iotype;
    u->flags = p->flags;
    u->iomem_base = p->mapbase;
    u->index_offset = p->hub6;
    u->has_sysrq = p->has_sysrq;
    u->private_data = p->private_data;
    u->type = p->type;
    u->reg_read = p->serial_in;
    u->reg_write = p->serial_out;
    u->handle_irq = p->handle_irq;
    u->set_termios = p->set_termios;
    u->set_ldisc = p->set_ldisc;
    u->get_mctrl = p->get_mctrl;
    u->pm = p->pm;
    u->break_hook = p->break_hook;
    u->dev = &dev->dev;
    // The sharing setting is added to the flags from the board data and does not replace them.
    if (share_irqs) u->irq_flags |= IRQ_REQ_SHARED;
    int ret = serial8250_register_8250_port(&tmpl);
    // A port that fails is logged and skipped. The loop goes on and probe still returns 0, so one
    // bad entry does not cost the device its other ports.
    if (ret < 0)
      dev_err(&dev->dev, "unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n", i, p->iobase,
              (unsigned long long)p->mapbase, (int)p->irq, ret);
  }
  return 0;
}

int serial8250_remove(struct platform_device *dev) {
  for (unsigned int i = 0; i < serial8250_ports_in_use(); i++) {
    struct uart_8250 *up = serial8250_get_port((int)i);
    // Ports of other devices share the same table, so the dev pointer decides which lines belong
    // to this one.
    if (up->uart.dev == &dev->dev) serial8250_unregister_port((int)i);
  }
  return 0;
}

int serial8250_suspend(struct platform_device *dev, int) {
  for (unsigned int i = 0; i < UART_NR; i++) {
    struct uart_8250 *up = serial8250_get_port((int)i);
    // This walks the full table of UART_NR slots; those with type PORT_UNKNOWN are passed over, as
    // no chip was identified there.
    if (up->uart.type != PORT_UNKNOWN && up->uart.dev == &dev->dev)
      uart_suspend_port(&serial8250_reg, &up->uart);
  }
  return 0;
}

int serial8250_resume(struct platform_device *dev) {
  for (unsigned int i = 0; i < UART_NR; i++) {
    struct uart_8250 *up = serial8250_get_port((int)i);
    if (up->uart.type != PORT_UNKNOWN && up->uart.dev == &dev->dev) serial8250_resume_port((int)i);
  }
  return 0;
}

struct platform_driver serial8250_isa_driver = {
    .probe = serial8250_probe,
    .remove = serial8250_remove,
    .suspend = serial8250_suspend,
    .resume = serial8250_resume,
    .driver = {.name = "serial8250"},
};

} // namespace

int serial8250_legacy_setup(void) {
  serial8250_isa_devs = platform_device_alloc("serial8250", PLATFORM_DEVID_NONE);
  if (!serial8250_isa_devs) return -ENOMEM;
  int ret = platform_device_add(serial8250_isa_devs);
  if (ret) {
    // The device was not added, so dropping the reference from the allocation is enough;
    // platform_device_del is needed once the add has succeeded, as in the later error path.
    platform_device_put(serial8250_isa_devs);
    serial8250_isa_devs = nullptr;
    return ret;
  }
  serial8250_legacy_device = &serial8250_isa_devs->dev;
  // The legacy ports need the device as their parent, so they come after the add. They also come
  // before the driver, so that a probe started by its registration finds them in place.
  serial8250_register_ports(&serial8250_reg, &serial8250_isa_devs->dev);
  ret = platform_driver_register(&serial8250_isa_driver);
  if (ret) {
    platform_device_del(serial8250_isa_devs);
    platform_device_put(serial8250_isa_devs);
    serial8250_isa_devs = nullptr;
    serial8250_legacy_device = nullptr;
  }
  return ret;
}
