// The 8250 core: the table of sixteen ports with the four legacy PC ports,
// the driver "serial" with its devices ttyS0 to ttyS15, registration of
// ports by bus drivers, and the interrupt chains and timers of the ports.
#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/interrupt.h"
#include "nolvo/jiffies.h"
#include "nolvo/moduleparam.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/serial_8250.h"
#include "nolvo/serial_mctrl_gpio.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/err.h"
#include "nolvo/slab.h"
#include "8250.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "8250."

unsigned int nr_uarts = UART_NR;
unsigned int share_irqs = 1;
unsigned int skip_txen_test;
module_param(nr_uarts, uint, 0644);
module_param(share_irqs, uint, 0644);
module_param(skip_txen_test, uint, 0644);

struct uart_driver_info serial8250_reg = {
    .driver_label = "serial",
    .device_prefix = "ttyS",
    .major = 4,
    .first_minor = 64,
    .line_count = UART_NR,
    .console_rec = &serial8250_console,
};

namespace {

struct uart_8250 serial8250_ports[UART_NR];
// Every table port runs these operations: the 8250 table, copied once.
struct uart_driver_ops univ8250_port_ops;
void (*isa_configurator)(int line, struct uart *u, u32 *capabilities);
DEFINE_MUTEX(serial_mutex);

constexpr unsigned int BASE_BAUD = 115200;
struct legacy_port {
  unsigned long port;
  unsigned int irq;
  u64 flags;
};
constexpr legacy_port legacy_ports[] = {
    {0x3f8, 4, UPF_BOOT_AUTOCONF | UPF_SKIP_TEST},
    {0x2f8, 3, UPF_BOOT_AUTOCONF | UPF_SKIP_TEST},
    {0x3e8, 4, UPF_BOOT_AUTOCONF | UPF_SKIP_TEST},
    {0x2e8, 3, UPF_BOOT_AUTOCONF},
};
static_assert((UPF_BOOT_AUTOCONF | UPF_SKIP_TEST) == 0x10000040);

unsigned int irq_canonicalize(unsigned int irq) { return irq == 2 ? 9 : irq; }

// ---- interrupt chains -----------------------------------------------------

constexpr unsigned int NR_IRQ_HASH = 32;
// A full pass that finds no work ends the walk; so does this many returns to
// the first port.
constexpr int PASS_LIMIT = 512;

} // namespace

struct serial8250_irq_chain {
  struct hlist_node node;
  unsigned int irq;
  struct list_head *head;  // the chain link of the first port
};

namespace {

struct hlist_head irq_lists[NR_IRQ_HASH];
DEFINE_MUTEX(hash_mutex);

struct serial8250_irq_chain *find_chain_locked(unsigned int irq) {
  struct serial8250_irq_chain *i;
  hlist_for_each_entry(i, &irq_lists[irq % NR_IRQ_HASH], node) {
    if (i->irq == irq) return i;
  }
  return nullptr;
}

// Takes the port off its chain; a chain without ports is freed.
void chain_unlink(struct serial8250_irq_chain *i, struct uart_8250 *up) {
  if (!list_empty(i->head)) {
    if (i->head == &up->chain_link) i->head = i->head->next;
    list_del(&up->chain_link);
  } else {
    BUG_ON(i->head != &up->chain_link);
    i->head = nullptr;
  }
  if (!i->head) {
    hlist_del(&i->node);
    kfree(i);
  }
}

int attach_irq(struct uart_8250 *up) {
  struct uart *u = &up->uart;
  if (!u->irq) return 0;
  mutex_lock(&hash_mutex);
  struct serial8250_irq_chain *i = find_chain_locked(u->irq);
  if (!i) {
    i = (struct serial8250_irq_chain *)kzalloc(sizeof(*i), GFP_KERNEL);
    if (!i) {
      mutex_unlock(&hash_mutex);
      return -ENOMEM;
    }
    i->irq = u->irq;
    hlist_add_head(&i->node, &irq_lists[u->irq % NR_IRQ_HASH]);
  }
  unsigned long flags;
  local_irq_save(flags);
  if (i->head) {
    list_add(&up->chain_link, i->head);
    local_irq_restore(flags);
    mutex_unlock(&hash_mutex);
    return 0;
  }
  INIT_LIST_HEAD(&up->chain_link);
  i->head = &up->chain_link;
  local_irq_restore(flags);
  int ret = request_irq(u->irq, serial8250_interrupt, u->irq_flags, u->name ? u->name : "serial", i);
  if (ret < 0) {
    local_irq_save(flags);
    chain_unlink(i, up);
    local_irq_restore(flags);
  }
  mutex_unlock(&hash_mutex);
  return ret;
}

unsigned long poll_interval(const struct uart *u) { return u->timeout > 6 ? u->timeout / 2 - 2 : 1; }

void polling_timeout(struct wheel_timer *t) {
  struct uart_8250 *up = container_of(t, struct uart_8250, timer);
  up->uart.handle_irq(&up->uart);
  mod_timer(&up->timer, jiffies + poll_interval(&up->uart));
}

// Stands in for a THRE interrupt that the chip does not raise again.
void backup_timeout(struct wheel_timer *t) {
  struct uart_8250 *up = container_of(t, struct uart_8250, timer);
  struct uart *u = &up->uart;
  unsigned long flags;
  spin_lock_irqsave(&u->lock, flags);
  unsigned int ier = 0;
  if (u->irq) {
    ier = serial_in(up, UART_IER);
    serial_out(up, UART_IER, 0);
  }
  unsigned int iir = serial_in(up, UART_IIR);
  unsigned int lsr = serial_in(up, UART_LSR);
  up->saved_lsr |= (u8)(lsr & UART_LSR_BRK_ERROR_BITS);
  bool pending = u->state && (uart_ring_count(&u->state->xmit) || u->pending_xchar);
  if ((iir & UART_IIR_NO_INT) && (up->ier_shadow & UART_IER_THRI) && pending && (lsr & UART_LSR_THRE)) {
    iir &= ~(unsigned int)(UART_IIR_ID | UART_IIR_NO_INT);
    iir |= UART_IIR_THRI;
  }
  if (!(iir & UART_IIR_NO_INT)) serial8250_tx_chars(up);
  if (u->irq) serial_out(up, UART_IER, (int)ier);
  spin_unlock_irqrestore(&u->lock, flags);
  mod_timer(&up->timer, jiffies + poll_interval(u) + HZ / 5);
}

void detach_irq(struct uart_8250 *up) {
  struct uart *u = &up->uart;
  del_timer(&up->timer);
  up->timer.callback = polling_timeout;
  if (!u->irq) return;
  mutex_lock(&hash_mutex);
  struct serial8250_irq_chain *i = find_chain_locked(u->irq);
  BUG_ON(!i);
  if (list_empty(i->head)) free_irq(u->irq, i);
  unsigned long flags;
  local_irq_save(flags);
  chain_unlink(i, up);
  local_irq_restore(flags);
  mutex_unlock(&hash_mutex);
}

void arm_port_timer(struct uart_8250 *up) {
  struct uart *u = &up->uart;
  if (up->defects & UART_BUG_THRE) {
    up->timer.callback = backup_timeout;
    mod_timer(&up->timer, jiffies + poll_interval(u) + HZ / 5);
  }
  if (!u->irq) mod_timer(&up->timer, jiffies + poll_interval(u));
}

const struct serial8250_irq_ops univ8250_irq_ops = {
    .attach_irq = attach_irq,
    .detach_irq = detach_irq,
    .arm_port_timer = arm_port_timer,
};

void overrun_backoff_work(struct work_item *work) {
  struct uart_8250 *up = container_of(container_of(work, struct delayed_work_item, work), struct uart_8250,
                                      overrun_backoff);
  unsigned long flags;
  spin_lock_irqsave(&up->uart.lock, flags);
  up->ier_shadow |= UART_IER_RLSI | UART_IER_RDI;
  up->uart.status_report_mask |= UART_LSR_DR;
  serial_out(up, UART_IER, up->ier_shadow);
  spin_unlock_irqrestore(&up->uart.lock, flags);
}

} // namespace

namespace {
// The slots set up by the table's initialisation.  "8250.nr_uarts" stays
// writable, but a later value never reaches past the table or into slots
// that were never set up.
unsigned int ports_set_up;
bool table_ready;
} // namespace

unsigned int serial8250_ports_in_use(void) {
  if (table_ready) return ports_set_up;
  return nr_uarts < UART_NR ? nr_uarts : UART_NR;
}

namespace {

void apply_skip_txen(struct uart *u) {
  if (skip_txen_test) u->quirks |= UPQ_NO_TXEN_TEST;
}

// The slot a registered port takes, or null.
struct uart_8250 *find_match_or_unused(const struct uart *tmpl) {
  const unsigned int n = serial8250_ports_in_use();
  for (unsigned int i = 0; i < n; i++)
    if (uart_match_port(&serial8250_ports[i].uart, tmpl)) return &serial8250_ports[i];
  if (tmpl->line < n) {
    struct uart_8250 *up = &serial8250_ports[tmpl->line];
    if (up->uart.type == PORT_UNKNOWN && up->uart.io_port == 0) return up;
  }
  for (unsigned int i = 0; i < n; i++) {
    struct uart_8250 *up = &serial8250_ports[i];
    if (up->uart.type == PORT_UNKNOWN && up->uart.io_port == 0) return up;
  }
  for (unsigned int i = 0; i < n; i++)
    if (serial8250_ports[i].uart.type == PORT_UNKNOWN) return &serial8250_ports[i];
  return nullptr;
}

} // namespace

irqreturn_t serial8250_interrupt(int, void *dev_id) {
  struct serial8250_irq_chain *i = (struct serial8250_irq_chain *)dev_id;
  struct list_head *l = i->head, *end = nullptr;
  int pass_counter = 0, handled = 0;
  do {
    struct uart_8250 *up = list_entry(l, struct uart_8250, chain_link);
    if (up->uart.handle_irq(&up->uart)) {
      handled = 1;
      end = nullptr;
    } else if (!end) {
      end = l;
    }
    l = l->next;
    if (l == i->head && pass_counter++ > PASS_LIMIT) break;
  } while (l != end);
  return IRQ_RETVAL(handled);
}

struct serial8250_irq_chain *serial8250_find_chain(unsigned int irq) {
  mutex_lock(&hash_mutex);
  struct serial8250_irq_chain *i = find_chain_locked(irq);
  mutex_unlock(&hash_mutex);
  return i;
}

int serial8250_chain_port_count(unsigned int irq) {
  mutex_lock(&hash_mutex);
  struct serial8250_irq_chain *i = find_chain_locked(irq);
  int n = 0;
  if (i && i->head) {
    struct list_head *l = i->head;
    do {
      n++;
      l = l->next;
    } while (l != i->head);
  }
  mutex_unlock(&hash_mutex);
  return n;
}

// ---- the table ---------------------------------------------------------------------

void serial8250_isa_init_ports(void) {
  static bool done;
  if (done) return;
  done = true;
  if (nr_uarts > UART_NR) nr_uarts = UART_NR;
  ports_set_up = nr_uarts;
  table_ready = true;
  for (unsigned int i = 0; i < nr_uarts; i++) {
    struct uart_8250 *up = &serial8250_ports[i];
    up->uart.line = i;
    serial8250_init_port(up);
    up->uart.ops = &univ8250_port_ops;
    init_timer_key(&up->timer, polling_timeout, 0, "serial8250", nullptr);
    up->irq_ops = &univ8250_irq_ops;
    up->mcr_allowed = 0xff;
    up->mcr_forced = 0;
    serial8250_set_defaults(up);
  }
  univ8250_port_ops = serial8250_driver_ops;
  unsigned int legacy = nr_uarts < ARRAY_SIZE(legacy_ports) ? nr_uarts : (unsigned int)ARRAY_SIZE(legacy_ports);
  for (unsigned int i = 0; i < legacy; i++) {
    struct uart_8250 *up = &serial8250_ports[i];
    struct uart *u = &up->uart;
    u->io_port = legacy_ports[i].port;
    u->irq = irq_canonicalize(legacy_ports[i].irq);
    u->index_offset = 0;
    u->uartclk = BASE_BAUD * 16;
    u->flags = legacy_ports[i].flags;
    u->mapped_base = nullptr;
    u->io_type = UPIO_PORT;
    u->reg_shift = 0;
    serial8250_set_defaults(up);
    u->irq_flags = share_irqs ? IRQ_REQ_SHARED : 0;
    if (isa_configurator) isa_configurator((int)i, u, &up->capabilities);
  }
}

struct uart_8250 *serial8250_get_port(int line) { return &serial8250_ports[line]; }

void serial8250_set_isa_configurator(void (*v)(int line, struct uart *u, u32 *capabilities)) {
  isa_configurator = v;
}

int early_serial_setup(const struct uart *tmpl) {
  if (tmpl->line >= UART_NR || nr_uarts == 0) return -ENODEV;
  serial8250_isa_init_ports();
  struct uart_8250 *up = &serial8250_ports[tmpl->line];
  struct uart *u = &up->uart;
  u->io_port = tmpl->io_port;
  u->mapped_base = tmpl->mapped_base;
  u->irq = tmpl->irq;
  u->irq_flags = tmpl->irq_flags;
  u->uartclk = tmpl->uartclk;
  u->fifo_size = tmpl->fifo_size;
  u->reg_shift = tmpl->reg_shift;
  u->io_type = tmpl->io_type;
  u->flags = tmpl->flags;
  u->iomem_base = tmpl->iomem_base;
  u->map_size = tmpl->map_size;
  u->private_data = tmpl->private_data;
  u->type = tmpl->type;
  u->line = tmpl->line;
  serial8250_set_defaults(up);
  if (tmpl->reg_read) u->reg_read = tmpl->reg_read;
  if (tmpl->reg_write) u->reg_write = tmpl->reg_write;
  if (tmpl->handle_irq) u->handle_irq = tmpl->handle_irq;
  return 0;
}

// Adds the table ports that no bus driver claimed, for the given device.
void serial8250_register_ports(struct uart_driver_info *drv, struct device *dev) {
  for (unsigned int i = 0; i < serial8250_ports_in_use(); i++) {
    struct uart_8250 *up = &serial8250_ports[i];
    if (up->uart.type == PORT_8250_CIR || up->uart.dev) continue;
    up->uart.dev = dev;
    apply_skip_txen(&up->uart);
    uart_add_one_port(drv, &up->uart);
  }
}



int serial8250_register_8250_port(const struct uart_8250 *tmpl) {
  const struct uart *t = &tmpl->uart;
  if (!t->uartclk) return -EINVAL;
  if (!serial8250_reg.tty_driver) return -ENODEV;
  mutex_lock(&serial_mutex);
  int ret;
  struct uart_8250 *up = find_match_or_unused(t);
  if (!up || up->uart.type == PORT_8250_CIR) {
    mutex_unlock(&serial_mutex);
    return -ENOSPC;
  }
  struct uart *u = &up->uart;
  if (u->dev) uart_remove_one_port(&serial8250_reg, u);

  u->io_port = t->io_port;
  u->mapped_base = t->mapped_base;
  u->irq = t->irq;
  u->irq_flags = t->irq_flags;
  u->uartclk = t->uartclk;
  u->fifo_size = t->fifo_size;
  u->reg_shift = t->reg_shift;
  u->io_type = t->io_type;
  u->flags = t->flags | UPF_BOOT_AUTOCONF;
  // A bus driver's setup may ask to skip the transmitter-enable test.
  u->quirks = t->quirks;
  up->defects = tmpl->defects;
  u->iomem_base = t->iomem_base;
  u->map_size = t->map_size;
  u->private_data = t->private_data;
  up->tx_burst = tmpl->tx_burst ? tmpl->tx_burst : t->fifo_size;
  up->capabilities = tmpl->capabilities;
  u->rs485_config = t->rs485_config;
  u->rs485 = t->rs485;
  up->rs485_start_tx_hook = tmpl->rs485_start_tx_hook;
  up->rs485_stop_tx_hook = tmpl->rs485_stop_tx_hook;
  up->dma_settings = tmpl->dma_settings;

  if (t->dev) {
    u->dev = t->dev;
    ret = uart_get_rs485_mode(u);
    if (ret) goto err;
  }
  if (t->flags & UPF_FIXED_TYPE) u->type = t->type;
  up->modem_gpios = nullptr;
  // Firmware that describes the port through ACPI describes its modem
  // lines there too; other devices may name GPIO pins for them.
  if (t->dev && !acpi_companion(t->dev)) {
    struct mctrl_gpio_group *gpios = mctrl_gpio_init(u, 0);
    if (IS_ERR(gpios)) {
      ret = (int)PTR_ERR(gpios);
      goto err;
    }
    up->modem_gpios = gpios;
  }

  serial8250_set_defaults(up);
  if (t->reg_read) u->reg_read = t->reg_read;
  if (t->reg_write) u->reg_write = t->reg_write;
  if (t->handle_irq) u->handle_irq = t->handle_irq;
  if (t->set_termios) u->set_termios = t->set_termios;
  if (t->set_ldisc) u->set_ldisc = t->set_ldisc;
  if (t->get_mctrl) u->get_mctrl = t->get_mctrl;
  if (t->set_mctrl) u->set_mctrl = t->set_mctrl;
  if (t->get_divisor) u->get_divisor = t->get_divisor;
  if (t->set_divisor) u->set_divisor = t->set_divisor;
  if (t->startup) u->startup = t->startup;
  if (t->shutdown) u->shutdown = t->shutdown;
  if (t->pm) u->pm = t->pm;
  if (t->break_hook) u->break_hook = t->break_hook;
  if (tmpl->divisor_read) up->divisor_read = tmpl->divisor_read;
  if (tmpl->divisor_write) up->divisor_write = tmpl->divisor_write;

  if (u->type == PORT_8250_CIR) {
    dev_info(u->dev, "skipping CIR port at 0x%lx / 0x%llx, IRQ %d\n", u->io_port,
             (unsigned long long)u->iomem_base, (int)u->irq);
    ret = 0;
  } else {
    if (isa_configurator) isa_configurator((int)u->line, u, &up->capabilities);
    apply_skip_txen(u);
    ret = uart_add_one_port(&serial8250_reg, u);
    if (ret) goto err;
    ret = (int)u->line;
  }
  if (tmpl->overrun_backoff_ms > 0) {
    up->overrun_backoff_ms = tmpl->overrun_backoff_ms;
    INIT_DELAYED_WORK(&up->overrun_backoff, overrun_backoff_work);
  } else {
    up->overrun_backoff_ms = 0;
  }
  mutex_unlock(&serial_mutex);
  return ret;
err:
  u->dev = nullptr;
  mutex_unlock(&serial_mutex);
  return ret;
}

void serial8250_unregister_port(int line) {
  struct uart_8250 *up = &serial8250_ports[line];
  struct uart *u = &up->uart;
  mutex_lock(&serial_mutex);
  if (up->rs485_emulation) {
    unsigned long flags;
    spin_lock_irqsave(&u->lock, flags);
    serial8250_em485_destroy(up);
    spin_unlock_irqrestore(&u->lock, flags);
  }
  uart_remove_one_port(&serial8250_reg, u);
  // The lines belong to the device and go with it.
  up->modem_gpios = nullptr;
  if (serial8250_legacy_device) {
    u->flags &= ~UPF_BOOT_AUTOCONF;
    u->type = PORT_UNKNOWN;
    u->dev = serial8250_legacy_device;
    up->capabilities = 0;
    apply_skip_txen(u);
    uart_add_one_port(&serial8250_reg, u);
  } else {
    u->dev = nullptr;
  }
  mutex_unlock(&serial_mutex);
}

void serial8250_suspend_port(int line) {
  struct uart_8250 *up = &serial8250_ports[line];
  struct uart *u = &up->uart;
  if (!console_suspend_enabled && uart_is_console_line(u) && u->type != PORT_8250) {
    serial_out(up, UART_SCR, 0xa5);
    if (serial_in(up, UART_SCR) == 0xa5) up->scratch_marker = 0xa5;
  }
  uart_suspend_port(&serial8250_reg, u);
}

void serial8250_resume_port(int line) {
  struct uart_8250 *up = &serial8250_ports[line];
  struct uart *u = &up->uart;
  up->scratch_marker = 0;
  if (up->capabilities & UART_CAP_NATSEMI) {
    serial_out(up, UART_LCR, 0xe0);
    serial8250_natsemi_high_speed(up);
    serial_out(up, UART_LCR, 0);
    u->uartclk = 921600 * 16;
  }
  uart_resume_port(&serial8250_reg, u);
}

// ---- driver start-up ---------------------------------------------------------------------

static int serial8250_init(void) {
  if (nr_uarts == 0) return -ENODEV;
  serial8250_isa_init_ports();
  pr_info("Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n", (int)nr_uarts, share_irqs ? "en" : "dis");
  serial8250_reg.line_count = UART_NR;
  int ret = uart_register_driver(&serial8250_reg);
  if (ret) return ret;
  // PnP ports first, so that a firmware-described port takes over its
  // legacy slot.
  ret = serial8250_pnp_init();
  if (ret) {
    uart_unregister_driver(&serial8250_reg);
    return ret;
  }
  ret = serial8250_legacy_setup();
  if (ret) {
    serial8250_pnp_exit();
    uart_unregister_driver(&serial8250_reg);
    return ret;
  }
  return 0;
}
device_initcall(serial8250_init);
