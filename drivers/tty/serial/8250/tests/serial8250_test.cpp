// Tests of the 8250 driver.  A fake chip (a register file behind the port's
// accessors) checks the line settings and the receive path register by
// register; the real ports QEMU emulates check the probe, the port table,
// the interrupt chains and a receive in loop-back.
#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/interrupt.h"
#include "nolvo/ioport.h"
#include "nolvo/irqdesc.h"
#include "nolvo/kdev_t.h"
#include "nolvo/mount.h"
#include "nolvo/sysfs.h"
#include "nolvo/ktest.h"
#include "nolvo/pnp.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/serial_8250.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/tty.h"
#include "nolvo/workqueue.h"
#include "../../../tests/tty_fixture.h"
#include "../../../tty_internal.h"
#include "../8250.h"
#include "../../../../../fs/kernfs/tests/kernfs_fixture.h"

using namespace tty_test;

namespace {

// ---- a fake chip ----------------------------------------------------------

struct fake_chip {
  struct uart_8250 up;
  u8 ier, iir, lcr, mcr, lsr, msr, scr, rx;
  unsigned int dll, dlm;
  u8 fcr_log[16];
  unsigned int fcr_writes;
  unsigned int lsr_reads, rx_reads, tx_writes;
  // Probing: a chip may have nothing behind it, an EFR at LCR 0xbf, and
  // 16C950 indexed registers (ICR) behind SCR and register 5.
  bool absent, has_efr, has_icr;
  u8 efr, acr, icr[16];
  bool lsr_always_dr;
};

fake_chip *chip_of(struct uart *u) { return container_of(up_to_u8250(u), fake_chip, up); }

unsigned int fake_in(struct uart *u, int offset) {
  fake_chip *c = chip_of(u);
  if (c->absent) return 0xff;
  if ((c->lcr & UART_LCR_DLAB) && offset <= 1) return offset ? c->dlm : c->dll;
  if (c->lcr == UART_LCR_CONF_MODE_B && offset == UART_EFR) return c->has_efr ? c->efr : c->iir;
  switch (offset) {
  case UART_RX:
    c->rx_reads++;
    if (!c->lsr_always_dr) c->lsr &= (u8)~UART_LSR_DR;
    return c->rx;
  case UART_IER: return c->ier;
  case UART_IIR: return c->iir;
  case UART_LCR: return c->lcr;
  case UART_MCR: return c->mcr;
  case UART_LSR:
    if (c->has_icr && (c->acr & UART_ACR_ICRRD)) return c->icr[c->scr & 15];
    c->lsr_reads++;
    return c->lsr;
  case UART_MSR: return c->msr;
  default: return c->scr;
  }
}

void fake_out(struct uart *u, int offset, int value) {
  fake_chip *c = chip_of(u);
  if ((c->lcr & UART_LCR_DLAB) && offset <= 1) {
    (offset ? c->dlm : c->dll) = (unsigned int)value & 0xff;
    return;
  }
  if (c->lcr == UART_LCR_CONF_MODE_B && offset == UART_EFR) {
    c->efr = (u8)value;
    return;
  }
  switch (offset) {
  case UART_TX: c->tx_writes++; break;
  case UART_IER: c->ier = (u8)(value & 0x0f); break;
  case UART_ICR:
    if (c->has_icr && (c->scr & 15) == UART_ACR) c->acr = (u8)value;
    break;
  case UART_FCR:
    if (c->fcr_writes < ARRAY_SIZE(c->fcr_log)) c->fcr_log[c->fcr_writes] = (u8)value;
    c->fcr_writes++;
    break;
  case UART_LCR: c->lcr = (u8)value; break;
  case UART_MCR: c->mcr = (u8)value; break;
  case UART_SCR: c->scr = (u8)value; break;
  default: break;
  }
}

u8 last_fcr(const fake_chip *c) {
  unsigned int n = c->fcr_writes < ARRAY_SIZE(c->fcr_log) ? c->fcr_writes : ARRAY_SIZE(c->fcr_log);
  return n ? c->fcr_log[n - 1] : 0;
}

// A fixed-type chip with the PC clock, set up as the port table sets its ports.
void fake_init(fake_chip *c, unsigned int type) {
  memset(c, 0, sizeof(*c));
  struct uart *u = &c->up.uart;
  u->type = type;
  u->flags = UPF_FIXED_TYPE;
  u->uartclk = 1843200;
  u->irq = 0;
  serial8250_init_port(&c->up);
  serial8250_set_defaults(&c->up);
  u->reg_read = fake_in;
  u->reg_write = fake_out;
  c->up.mcr_allowed = 0xff;
  c->up.fcr_shadow = serial8250_config_of(type)->fcr;
  c->lsr = UART_LSR_THRE | UART_LSR_TEMT;
  c->iir = UART_IIR_NO_INT;
}

// ---- line settings ----------------------------------------------------------

struct termios_case {
  const char *what;
  unsigned int baud;
  unsigned int cflag;
  u64 flags;
  unsigned int uartclk;
  u16 defects;
  unsigned int divisor;
  u8 lcr;
  u8 fcr;
};

const termios_case termios_cases[] = {
    {"9600 8N1", 9600, CS8, 0, 1843200, 0, 12, 0x13, 0x81},
    {"odd parity", 9600, CS8 | PARENB | PARODD, 0, 1843200, 0, 12, 0x0b, 0x81},
    {"even parity", 9600, CS8 | PARENB, 0, 1843200, 0, 12, 0x1b, 0x81},
    {"7 bits, two stop bits", 9600, 0x20 | CSTOPB, 0, 1843200, 0, 12, 0x16, 0x81},
    {"2400 keeps the trigger", 2400, CS8, 0, 1843200, 0, 48, 0x13, 0x81},
    {"1200 takes a 1-byte trigger", 1200, CS8, 0, 1843200, 0, 96, 0x13, 0x01},
    {"magic multiplier 460800", 460800, CS8, UPF_MAGIC_MULTIPLIER, 1843200, 0, 0x8001, 0x13, 0x81},
    {"magic multiplier 230400", 230400, CS8, UPF_MAGIC_MULTIPLIER, 1843200, 0, 0x8002, 0x13, 0x81},
    {"115200 without the multiplier", 115200, CS8, 0, 1843200, 0, 1, 0x13, 0x81},
    {"divisor 0x100 as is", 9600, CS8, 0, 256 * 16 * 9600, 0, 0x100, 0x13, 0x81},
    {"divisor 0x100 with the low-byte defect", 9600, CS8, 0, 256 * 16 * 9600, UART_BUG_QUOT, 0x101, 0x13, 0x81},
};

void t_line_settings(struct ktest *t) {
  static fake_chip c;
  for (const termios_case &k : termios_cases) {
    fake_init(&c, PORT_16550A);
    struct uart *u = &c.up.uart;
    u->flags |= k.flags;
    u->uartclk = k.uartclk;
    c.up.defects = k.defects;
    struct ktermios termios = {};
    termios.c_cflag = k.cflag | CREAD | CLOCAL;
    tty_termios_encode_baud_rate(&termios, k.baud, k.baud);
    serial8250_do_set_termios(u, &termios, nullptr);
    unsigned int divisor = c.dlm << 8 | c.dll;
    if (!KT_EXPECT_EQ(t, divisor, k.divisor) | !KT_EXPECT_EQ(t, c.lcr, k.lcr) |
        !KT_EXPECT_EQ(t, last_fcr(&c), k.fcr))
      ktest_note("case: %s", k.what);
    KT_EXPECT_EQ(t, tty_termios_baud_rate(&termios), k.baud);
  }
}

// What reaches the input and what is dropped follows the input flags.
void t_status_masks(struct ktest *t) {
  static fake_chip c;
  struct {
    unsigned int iflag, cflag, report, drop;
  } const cases[] = {
      {0, CREAD, 0x23, 0},
      {INPCK, CREAD, 0x2f, 0},
      {BRKINT, CREAD, 0x33, 0},
      {IGNPAR, CREAD, 0x23, 0x0c},
      {IGNBRK, CREAD, 0x33, 0x10},
      {IGNBRK | IGNPAR, CREAD, 0x33, 0x1e},
      {0, 0, 0x23, 0x01},
  };
  for (const auto &k : cases) {
    fake_init(&c, PORT_16550A);
    struct ktermios termios = {};
    termios.c_iflag = k.iflag;
    termios.c_cflag = CS8 | CLOCAL | k.cflag;
    tty_termios_encode_baud_rate(&termios, 9600, 9600);
    serial8250_do_set_termios(&c.up.uart, &termios, nullptr);
    KT_EXPECT_EQ(t, c.up.uart.status_report_mask, k.report);
    KT_EXPECT_EQ(t, c.up.uart.status_drop_mask, k.drop);
  }
  // Modem-status interrupts are wanted without CLOCAL.
  fake_init(&c, PORT_16550A);
  struct ktermios termios = {};
  termios.c_cflag = CS8 | CREAD;
  tty_termios_encode_baud_rate(&termios, 9600, 9600);
  serial8250_do_set_termios(&c.up.uart, &termios, nullptr);
  KT_EXPECT_EQ(t, c.ier & UART_IER_MSI, UART_IER_MSI);
}

// ---- receive path and interrupts ------------------------------------------------

// The flag and character of the last byte in the line's flip buffer.
bool last_received(struct tty_port *port, unsigned char *ch, unsigned char *flag) {
  struct tty_buffer *tb = port->buf.tail;
  if (!tb || tb->used == 0) return false;
  unsigned char *data = tty_buffer_data(tb);
  *ch = data[tb->used - 1];
  *flag = (tb->flags & TTYB_NO_FLAGS) ? (unsigned char)TTY_NORMAL : data[tb->size + tb->used - 1];
  return true;
}

void t_receive_flags(struct ktest *t) {
  struct {
    const char *what;
    u8 lsr;
    unsigned char flag;
    u32 brk, frame, parity;
  } const cases[] = {
      {"break with a framing error", UART_LSR_BI | UART_LSR_FE | UART_LSR_DR, TTY_BREAK, 1, 0, 0},
      {"framing error", UART_LSR_FE | UART_LSR_DR, TTY_FRAME, 0, 1, 0},
      {"parity error", UART_LSR_PE | UART_LSR_DR, TTY_PARITY, 0, 0, 1},
      {"plain byte", UART_LSR_DR, TTY_NORMAL, 0, 0, 0},
  };
  static fake_chip c;
  static struct uart_line_state state;
  for (const auto &k : cases) {
    fake_init(&c, PORT_16550A);
    memset(&state, 0, sizeof(state));
    tty_port_init(&state.port);
    struct uart *u = &c.up.uart;
    u->state = &state;
    u->status_report_mask = 0x23 | 0x0c | 0x10;
    c.rx = 'x';
    serial8250_read_char(&c.up, k.lsr);
    unsigned char ch = 0, flag = 0xff;
    KT_EXPECT_TRUE(t, last_received(&state.port, &ch, &flag));
    if (!KT_EXPECT_EQ(t, flag, k.flag) | !KT_EXPECT_EQ(t, u->line_counters.brk, k.brk) |
        !KT_EXPECT_EQ(t, u->line_counters.frame, k.frame) | !KT_EXPECT_EQ(t, u->line_counters.parity, k.parity))
      ktest_note("case: %s", k.what);
    KT_EXPECT_EQ(t, ch, 'x');
    u->state = nullptr;
    tty_port_destroy(&state.port);
  }
}

// A break runs the secure-attention key on the line's tty only when the
// port has the secure-attention flag.
int sak_runs;
void count_sak(struct work_item *) { sak_runs++; }

void t_break_secure_attention(struct ktest *t) {
  static fake_chip c;
  static struct uart_line_state state;
  static struct tty tty;
  static const u64 flags[] = {UPF_SAK, 0};
  for (u64 flag : flags) {
    fake_init(&c, PORT_16550A);
    memset(&state, 0, sizeof(state));
    tty_port_init(&state.port);
    memset(&tty, 0, sizeof(tty));
    refcount_set(&tty.kref, 2);  // never released here
    INIT_WORK(&tty.secure_attention_work, count_sak);
    state.port.tty = &tty;
    struct uart *u = &c.up.uart;
    u->state = &state;
    u->flags |= flag;
    sak_runs = 0;
    serial8250_read_char(&c.up, UART_LSR_BI | UART_LSR_DR);
    flush_workqueue(system_wq);
    if (!KT_EXPECT_EQ(t, sak_runs, flag ? 1 : 0)) ktest_note("flag %#llx", (unsigned long long)flag);
    state.port.tty = nullptr;
    u->state = nullptr;
    tty_port_destroy(&state.port);
  }
}

void t_irq_without_pending(struct ktest *t) {
  static fake_chip c;
  fake_init(&c, PORT_16550A);
  c.iir = UART_IIR_NO_INT;
  KT_EXPECT_EQ(t, serial8250_default_handle_irq(&c.up.uart), 0);
  KT_EXPECT_EQ(t, serial8250_handle_irq(&c.up.uart, 0x01), 0);
  KT_EXPECT_EQ(t, c.lsr_reads, 0u);
}

// The transmit path writes at most a burst per interrupt, without reading
// LSR on a chip whose FIFO is not hidden; an emptied ring stops it.
void t_transmit_burst(struct ktest *t) {
  static fake_chip c;
  static struct uart_line_state state;
  static unsigned char ring[UART_XMIT_SIZE];
  struct {
    unsigned int queued;
    u32 caps;
    unsigned int written, lsr_reads;
    bool stopped;
  } const cases[] = {
      {100, UART_CAP_FIFO, 16, 0, false},
      {3, UART_CAP_FIFO, 3, 0, true},
      {100, UART_CAP_FIFO | UART_CAP_HFIFO, 16, 15, false},
  };
  for (const auto &k : cases) {
    fake_init(&c, PORT_16550A);
    memset(&state, 0, sizeof(state));
    tty_port_init(&state.port);
    state.xmit.buf = ring;
    state.xmit.head = k.queued;
    state.xmit.tail = 0;
    struct uart *u = &c.up.uart;
    u->state = &state;
    c.up.capabilities = k.caps;
    c.up.ier_shadow = UART_IER_RDI | UART_IER_THRI;
    c.ier = c.up.ier_shadow;
    serial8250_tx_chars(&c.up);
    KT_EXPECT_EQ(t, c.tx_writes, k.written);
    KT_EXPECT_EQ(t, state.xmit.tail, k.written);
    KT_EXPECT_EQ(t, c.lsr_reads, k.lsr_reads);
    KT_EXPECT_EQ(t, (c.ier & UART_IER_THRI) == 0, k.stopped);
    u->state = nullptr;
    tty_port_destroy(&state.port);
  }
}

// A receiver that never runs dry gives 256 characters per interrupt; CREAD
// clear drops every one of them.
void t_receive_limit(struct ktest *t) {
  static fake_chip c;
  static struct uart_line_state state;
  static const unsigned int drops[] = {0, UART_LSR_DR};
  for (unsigned int drop : drops) {
    fake_init(&c, PORT_16550A);
    memset(&state, 0, sizeof(state));
    tty_port_init(&state.port);
    struct uart *u = &c.up.uart;
    u->state = &state;
    u->status_report_mask = 0x23;
    u->status_drop_mask = drop;
    c.lsr_always_dr = true;
    c.lsr |= UART_LSR_DR;
    c.rx = 'r';
    serial8250_rx_chars(&c.up, c.lsr);
    KT_EXPECT_EQ(t, c.rx_reads, 256u);
    KT_EXPECT_EQ(t, u->line_counters.rx, 256u);
    KT_EXPECT_EQ(t, (unsigned int)atomic_read(&state.port.buf.bytes_used) == 0, drop != 0);
    tty_buffer_flush_work(&state.port);
    u->state = nullptr;
    tty_port_destroy(&state.port);
  }
}

// ---- types, probing and settings checks ----

// The probe on fake chips: what answers at the address names the type.
void t_probe_fake_chips(struct ktest *t) {
  static fake_chip c;
  struct {
    const char *what;
    bool absent, efr, icr;
    u8 id3, rev;
    unsigned int type;
    u16 defects;
  } const cases[] = {
      {"nothing behind the address", true, false, false, 0, 0, PORT_UNKNOWN, 0},
      {"plain 16550A", false, false, false, 0, 0, PORT_16550A, 0},
      {"16C950", false, true, true, 0x50, 0x00, PORT_16C950, 0},
      {"16C952 revision 1", false, true, true, 0x52, 0x01, PORT_16C950, UART_BUG_QUOT},
      {"16C952 revision 2", false, true, true, 0x52, 0x02, PORT_16C950, 0},
      {"EFR without indexed registers", false, true, false, 0, 0, PORT_16650V2, 0},
  };
  for (const auto &k : cases) {
    fake_init(&c, PORT_UNKNOWN);
    struct uart *u = &c.up.uart;
    u->flags = UPF_SKIP_TEST;
    u->io_type = UPIO_MEM;
    u->iomem_base = 0xfed40000;  // claimed as a busy region while probed
    u->mapped_base = (unsigned char *)&c;  // the accessors never use it
    c.up.current_io_type = UPIO_MEM;
    c.iir = 0xc1;  // FIFO enabled, no interrupt
    c.absent = k.absent;
    c.has_efr = k.efr;
    c.has_icr = k.icr;
    c.icr[UART_ID1] = 0x16;
    c.icr[UART_ID2] = 0xc9;
    c.icr[UART_ID3] = k.id3;
    c.icr[UART_REV] = k.rev;
    u->ops->configure_port(u, 1);
    const char *name = u->ops->type_name(u);
    if (!KT_EXPECT_EQ(t, u->type, k.type) | !KT_EXPECT_EQ(t, c.up.defects, k.defects)) ktest_note("case: %s", k.what);
    KT_EXPECT_EQ(t, c.up.fcr_shadow, serial8250_config_of(k.type)->fcr);
    KT_EXPECT_EQ(t, u->fifo_size, (unsigned int)serial8250_config_of(k.type)->fifo_size);
    KT_EXPECT_TRUE(t, name != nullptr);
    if (u->type != PORT_UNKNOWN) u->ops->release_resources(u);
  }
}

void t_qemu_port_is_16550a(struct ktest *t) {
  struct uart_8250 *up = serial8250_get_port(0);
  KT_EXPECT_EQ(t, up->uart.type, (unsigned int)PORT_16550A);
  KT_EXPECT_STREQ(t, up->uart.ops->type_name(&up->uart), "16550A");
  KT_EXPECT_EQ(t, up->fcr_shadow, 0x81);
  KT_EXPECT_EQ(t, up->uart.fifo_size, 16u);
  KT_EXPECT_EQ(t, up->tx_burst, 16u);
  KT_EXPECT_EQ(t, up->capabilities, UART_CAP_FIFO);
  KT_EXPECT_TRUE(t, up->uart.extra_attr_group == &serial8250_dev_attr_group);
}

void t_legacy_table(struct ktest *t) {
  struct {
    unsigned long port;
    unsigned int irq;
    u64 flags;
  } const legacy[] = {
      {0x3f8, 4, 0x10000040}, {0x2f8, 3, 0x10000040}, {0x3e8, 4, 0x10000040}, {0x2e8, 3, 0x10000000}};
  KT_EXPECT_EQ(t, nr_uarts, 16u);
  for (unsigned int i = 0; i < ARRAY_SIZE(legacy); i++) {
    struct uart *u = &serial8250_get_port((int)i)->uart;
    KT_EXPECT_EQ(t, u->io_port, legacy[i].port);
    KT_EXPECT_EQ(t, u->irq, legacy[i].irq);
    // A port the firmware describes is the PnP driver's, which skips the
    // port test on every port.
    bool pnp = u->dev && u->dev->bus == &pnp_bus_type;
    KT_EXPECT_EQ(t, u->flags & (UPF_BOOT_AUTOCONF | UPF_SKIP_TEST), pnp ? (u64)0x10000040 : legacy[i].flags);
    KT_EXPECT_EQ(t, u->uartclk, 115200u * 16);
    KT_EXPECT_EQ(t, u->irq_flags, (unsigned long)IRQ_REQ_SHARED);
    KT_EXPECT_EQ(t, u->line, i);
  }
  for (unsigned int i = 4; i < UART_NR; i++) KT_EXPECT_EQ(t, serial8250_get_port((int)i)->uart.io_port, 0ul);
}

// With one serial port only COM1 answers; the probe leaves the others untyped.
void t_absent_ports_untyped(struct ktest *t) {
  bool four = serial8250_get_port(1)->uart.type != PORT_UNKNOWN;
  for (int i = 1; i < 4; i++)
    KT_EXPECT_EQ(t, serial8250_get_port(i)->uart.type, four ? (unsigned int)PORT_16550A : PORT_UNKNOWN);
}

void t_verify_and_names(struct ktest *t) {
  static fake_chip c;
  fake_init(&c, PORT_16550A);
  struct uart *u = &c.up.uart;
  struct {
    int type, irq, baud_base, expect;
  } const cases[] = {
      {4, 4, 115200, 0}, {122, 4, 115200, -EINVAL}, {5, 4, 115200, -EINVAL}, {9, 4, 115200, -EINVAL},
      {4, -1, 115200, -EINVAL}, {4, 4, 9599, -EINVAL}, {4, nr_irqs, 115200, -EINVAL}, {121, 0, 9600, 0},
  };
  for (const auto &k : cases) {
    struct serial_info ser = {};
    ser.type = k.type;
    ser.irq = k.irq;
    ser.baud_base = k.baud_base;
    KT_EXPECT_EQ(t, u->ops->verify_settings(u, &ser), k.expect);
  }
  u->type = 122;
  KT_EXPECT_STREQ(t, u->ops->type_name(u), "unknown");
  u->type = 16;
  KT_EXPECT_STREQ(t, u->ops->type_name(u), "unknown");
  u->type = PORT_16C950;
  KT_EXPECT_STREQ(t, u->ops->type_name(u), "16C950/954");
}

// The "rx_trig_bytes" file of ttyS0: a count picks the largest trigger
// below the next level.
void t_rx_trig_bytes(struct ktest *t) {
  struct uart_8250 *up = serial8250_get_port(0);
  KT_ASSERT_TRUE(t, up->uart.state != nullptr);
  static struct device dev;
  dev_set_drvdata(&dev, &up->uart);
  auto *attr = container_of(serial8250_dev_attr_group.attrs[0], struct device_attribute_file, attr);
  KT_ASSERT_STREQ(t, attr->attr.name, "rx_trig_bytes");
  u8 saved = up->fcr_shadow;
  struct {
    const char *text;
    ssize_t ret;
    const char *shown;
    u8 fcr;
  } const cases[] = {
      {"10", 2, "8\n", 0x81}, {"0", 1, "1\n", 0x01},       {"200", 3, "14\n", 0xc1},    {"4", 1, "4\n", 0x41},
      {"", -EINVAL, "4\n", 0x41}, {"300", -EINVAL, "4\n", 0x41}, {"x", -EINVAL, "4\n", 0x41},
  };
  static char buf[4096] __attribute__((aligned(4096)));
  for (const auto &k : cases) {
    KT_EXPECT_EQ(t, attr->store(&dev, attr, k.text, strlen(k.text)), k.ret);
    ssize_t n = attr->show(&dev, attr, buf);
    KT_EXPECT_GT(t, n, 0);
    buf[n > 0 ? n : 0] = 0;
    KT_EXPECT_STREQ(t, buf, k.shown);
    KT_EXPECT_EQ(t, up->fcr_shadow, k.fcr);
  }
  up->fcr_shadow = saved;
  serial8250_clear_and_reinit_fifos(up);
}

// ttyS0 holds its registers: a second claim of the region conflicts.
void t_busy_region(struct ktest *t) {
  struct uart *u = &serial8250_get_port(0)->uart;
  KT_EXPECT_TRUE(t, request_region(0x3f8, 8, "ktest") == nullptr);
  KT_EXPECT_TRUE(t, request_region(0x3fc, 1, "ktest") == nullptr);
  KT_EXPECT_EQ(t, u->ops->request_resources(u), -EBUSY);
}

// ---- the console ------------------------------------------------------------------

// Register accesses of a table slot lent to the console test.
struct access {
  char op;  // 'r' or 'w'
  u8 offset, value;
};
struct access_log {
  access a[64];
  unsigned int n;
  unsigned int busy_lsr;  // LSR reads that show the transmitter still busy
  u8 ier;
} con_log;

unsigned int logged_in(struct uart *, int offset) {
  u8 v = 0;
  if (offset == UART_IER) v = con_log.ier;
  if (offset == UART_LSR) {
    v = UART_LSR_THRE;
    if (con_log.busy_lsr) con_log.busy_lsr--;
    else v |= UART_LSR_TEMT;
  }
  if (con_log.n < ARRAY_SIZE(con_log.a)) con_log.a[con_log.n++] = {'r', (u8)offset, v};
  return v;
}
void logged_out(struct uart *, int offset, int value) {
  if (offset == UART_IER) con_log.ier = (u8)value;
  if (con_log.n < ARRAY_SIZE(con_log.a)) con_log.a[con_log.n++] = {'w', (u8)offset, (u8)value};
}

// The console write masks the port's interrupts, turns line feeds into
// CR LF, waits for THRE and TEMT (0x60) and gives IER back.
void t_console_write(struct ktest *t) {
  constexpr int LINE = 5;
  struct uart_8250 *up = serial8250_get_port(LINE);
  struct uart_8250 saved = *up;
  struct {
    u32 caps;
    u8 masked;
  } const cases[] = {{0, 0x00}, {UART_CAP_UUE, 0x40}};
  for (const auto &k : cases) {
    memset(&con_log, 0, sizeof(con_log));
    con_log.ier = 0x05;
    con_log.busy_lsr = 3;
    up->uart.reg_read = logged_in;
    up->uart.reg_write = logged_out;
    up->capabilities = k.caps;
    struct console con = serial8250_console;
    con.index = LINE;
    con.write(&con, "a\n", 2);
    const access want_start[] = {{'r', UART_IER, 0x05}, {'w', UART_IER, k.masked}};
    KT_ASSERT_GE(t, con_log.n, 4u);
    for (unsigned int i = 0; i < ARRAY_SIZE(want_start); i++) {
      KT_EXPECT_EQ(t, con_log.a[i].op, want_start[i].op);
      KT_EXPECT_EQ(t, con_log.a[i].offset, want_start[i].offset);
      KT_EXPECT_EQ(t, con_log.a[i].value, want_start[i].value);
    }
    char sent[8] = {};
    unsigned int nsent = 0;
    int last_both_empty = -1;
    for (unsigned int i = 0; i < con_log.n; i++) {
      const access &a = con_log.a[i];
      if (a.op == 'w' && a.offset == UART_TX && nsent < sizeof(sent) - 1) sent[nsent++] = (char)a.value;
      if (a.op == 'r' && a.offset == UART_LSR && (a.value & UART_LSR_BOTH_EMPTY) == UART_LSR_BOTH_EMPTY)
        last_both_empty = (int)i;
    }
    KT_EXPECT_STREQ(t, sent, "a\r\n");
    const access &last = con_log.a[con_log.n - 1];
    KT_EXPECT_TRUE(t, last.op == 'w' && last.offset == UART_IER && last.value == 0x05);
    KT_EXPECT_EQ(t, last_both_empty, (int)con_log.n - 2);
  }
  *up = saved;
}

// The console record and what its set-up kept: CREAD | HUPCL | CLOCAL with
// 8 data bits at the baud rate of "console=" (9600 without options).
void t_console_record(struct ktest *t) {
  KT_EXPECT_STREQ(t, serial8250_console.name, "ttyS");
  // Registered with 0x0011; the replay bit went since the boot console had
  // shown the log already.
  KT_EXPECT_EQ(t, serial8250_console.flags & (CON_ANYTIME | CON_PRINTBUFFER), CON_ANYTIME);
  KT_EXPECT_EQ(t, serial8250_console.flags & (CON_ENABLED | CON_CONSDEV), CON_ENABLED | CON_CONSDEV);
  KT_EXPECT_EQ(t, serial8250_console.index, 0);
  KT_EXPECT_TRUE(t, serial8250_console.data == &serial8250_reg);
  // Once /dev/console opened the line, its terminal took the settings over.
  unsigned int cflag = (unsigned int)serial8250_console.cflag;
  unsigned int speed = (unsigned int)serial8250_console.ospeed;
  struct tty *tty = tty_port_tty_get(&serial8250_get_port(0)->uart.state->port);
  if (!cflag && tty) {
    cflag = tty->termios.c_cflag;
    speed = tty->termios.c_ospeed;
  }
  if (tty) tty_kref_put(tty);
  KT_EXPECT_EQ(t, cflag & 0xcb0u, 0xcb0u);
  // The boot that asks for a speed names it; a plain "console=ttyS0" gets 9600.
  KT_EXPECT_EQ(t, speed, strstr(saved_cmdline, "console=ttyS0,115200") ? 115200u : 9600u);
  int index = -1;
  KT_EXPECT_TRUE(t, serial8250_console.device(&serial8250_console, &index) == serial8250_reg.tty_driver);
  KT_EXPECT_EQ(t, index, 0);
  // Only "uart" names are matched by address.
  static struct console other;
  other = serial8250_console;
  other.index = -1;
  char name[] = "ttyS", options[] = "io,0x3f8";
  KT_EXPECT_EQ(t, other.match(&other, name, 0, options), -ENODEV);
  KT_EXPECT_EQ(t, other.index, -1);
}

// Through a mounted sysfs: ttyS0 is the active console, with the 8250's
// own file beside the serial core's.
void t_sysfs_files(struct ktest *t) {
  struct mount *sys = kern_mount(&sysfs_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(sys));
  static const struct {
    const char *path, *want;
  } files[] = {
      {"class/tty/console/active", "ttyS0\n"},
      {"class/tty/ttyS0/type", "4\n"},
      {"class/tty/ttyS0/uartclk", "1843200\n"},
      {"class/tty/ttyS0/rx_trig_bytes", "8\n"},
      {"class/tty/ttyS0/port", "0x3F8\n"},
  };
  static char text[128];
  for (const auto &c : files) {
    memset(text, 0, sizeof(text));
    KT_EXPECT_GT(t, kernfs_fixture::read_text(sys, c.path, text, sizeof(text)), 0);
    if (!KT_EXPECT_STREQ(t, text, c.want)) ktest_note("file %s", c.path);
  }
  kernfs_fixture::unmount(sys);
}

// ---- the port registry ----------------------------------------------------------------

// A port registered at a legacy address takes that slot and its line; on
// unregistering the slot goes back to the legacy device.
void t_register_reuses_legacy_slot(struct ktest *t) {
  struct uart_8250 *slot = serial8250_get_port(1);
  // The slot may be a PnP port's; it goes back to the legacy device.
  struct device *legacy = serial8250_legacy_device;
  static struct uart_8250 tmpl;
  memset(&tmpl, 0, sizeof(tmpl));
  tmpl.uart.io_port = 0x2f8;
  tmpl.uart.irq = 3;
  tmpl.uart.uartclk = 1843200;
  tmpl.uart.io_type = UPIO_PORT;
  tmpl.uart.flags = UPF_SKIP_TEST;
  tmpl.uart.line = 7;
  KT_EXPECT_EQ(t, serial8250_register_8250_port(&tmpl), 1);
  KT_EXPECT_EQ(t, slot->uart.flags & UPF_BOOT_AUTOCONF, UPF_BOOT_AUTOCONF);
  KT_EXPECT_EQ(t, slot->uart.uartclk, 1843200u);
  serial8250_unregister_port(1);
  KT_EXPECT_TRUE(t, slot->uart.dev == legacy);
  KT_EXPECT_EQ(t, slot->uart.flags & UPF_BOOT_AUTOCONF, 0ull);
  KT_EXPECT_EQ(t, slot->uart.type, (unsigned int)PORT_UNKNOWN);
  // A port without a clock is refused.
  tmpl.uart.uartclk = 0;
  KT_EXPECT_EQ(t, serial8250_register_8250_port(&tmpl), -EINVAL);
}

// A consumer-IR port takes a slot but gets no line; a second one finds the
// slot taken.
void t_register_cir(struct ktest *t) {
  constexpr unsigned int LINE = 9;
  struct uart_8250 *slot = serial8250_get_port((int)LINE);
  struct uart_8250 saved = *slot;
  static struct uart_8250 tmpl;
  memset(&tmpl, 0, sizeof(tmpl));
  tmpl.uart.io_port = 0x100;
  tmpl.uart.irq = 7;
  tmpl.uart.uartclk = 1843200;
  tmpl.uart.type = PORT_8250_CIR;
  tmpl.uart.flags = UPF_FIXED_TYPE;
  tmpl.uart.line = LINE;
  static ktest_capture_buffer<512> cap;
  cap.start();
  int ret = serial8250_register_8250_port(&tmpl);
  cap.stop();
  KT_EXPECT_EQ(t, ret, 0);
  KT_EXPECT_TRUE(t, cap.has("skipping CIR port at 0x100 / 0x0, IRQ 7\n"));
  KT_EXPECT_EQ(t, slot->uart.type, (unsigned int)PORT_8250_CIR);
  KT_EXPECT_TRUE(t, serial8250_reg.line_states[LINE].uart == nullptr);
  KT_EXPECT_EQ(t, serial8250_register_8250_port(&tmpl), -ENOSPC);
  // The slot goes back to the legacy device as it was.
  *slot = saved;
  slot->uart.state = nullptr;
  KT_EXPECT_EQ(t, uart_add_one_port(&serial8250_reg, &slot->uart), 0);
}

// "8250.nr_uarts" written above the table's size after start-up: a port
// registered then, asking for a line past the table, still gets a slot of
// the table.
void t_register_nr_uarts_raised(struct ktest *t) {
  const unsigned int saved = nr_uarts;
  nr_uarts = 32;
  static struct uart_8250 tmpl;
  memset(&tmpl, 0, sizeof(tmpl));
  tmpl.uart.io_port = 0x4000;  // nothing answers
  tmpl.uart.uartclk = 1843200;
  tmpl.uart.io_type = UPIO_PORT;
  tmpl.uart.flags = UPF_SKIP_TEST;
  tmpl.uart.line = 20;
  int line = serial8250_register_8250_port(&tmpl);
  nr_uarts = saved;
  KT_ASSERT_GE(t, line, 0);
  KT_EXPECT_LT(t, line, (int)UART_NR);
  if (line >= 0 && line < (int)UART_NR) {
    KT_EXPECT_EQ(t, serial8250_get_port(line)->uart.io_port, 0x4000ul);
    serial8250_unregister_port(line);
  }
}

// Ports of one interrupt line share one chain and one request.
struct chain_port {
  struct uart_8250 up;
  unsigned int calls;
  bool busy;
};

int chain_handle_irq(struct uart *u) {
  chain_port *p = container_of(up_to_u8250(u), chain_port, up);
  p->calls++;
  return p->busy;
}

void chain_port_init(chain_port *p, unsigned int irq) {
  memset(p, 0, sizeof(*p));
  p->up.uart.irq = irq;
  p->up.uart.irq_flags = IRQ_REQ_SHARED;
  p->up.uart.name = "ktest8250";
  p->up.uart.handle_irq = chain_handle_irq;
  p->up.irq_ops = serial8250_get_port(0)->irq_ops;
  init_timer_key(&p->up.timer, nullptr, 0, "ktest8250", nullptr);
}

constexpr unsigned int CHAIN_IRQ = 5;

void t_shared_chain(struct ktest *t) {
  static chain_port a, b;
  chain_port_init(&a, CHAIN_IRQ);
  chain_port_init(&b, CHAIN_IRQ);
  KT_ASSERT_TRUE(t, irq_to_desc(CHAIN_IRQ) && !irq_to_desc(CHAIN_IRQ)->action);
  KT_ASSERT_EQ(t, a.up.irq_ops->attach_irq(&a.up), 0);
  struct serial8250_irq_chain *chain = serial8250_find_chain(CHAIN_IRQ);
  KT_EXPECT_TRUE(t, chain != nullptr);
  KT_ASSERT_EQ(t, b.up.irq_ops->attach_irq(&b.up), 0);
  KT_EXPECT_TRUE(t, serial8250_find_chain(CHAIN_IRQ) == chain);
  KT_EXPECT_EQ(t, serial8250_chain_port_count(CHAIN_IRQ), 2);
  struct irq_action *action = irq_to_desc(CHAIN_IRQ)->action;
  KT_EXPECT_TRUE(t, action && !action->next && action->dev_id == chain);

  // A quiet chain: every port asked once.
  KT_EXPECT_EQ(t, serial8250_interrupt((int)CHAIN_IRQ, chain), IRQ_UNCLAIMED);
  KT_EXPECT_EQ(t, a.calls + b.calls, 2u);

  a.up.irq_ops->detach_irq(&a.up);
  KT_EXPECT_EQ(t, serial8250_chain_port_count(CHAIN_IRQ), 1);
  KT_EXPECT_TRUE(t, irq_to_desc(CHAIN_IRQ)->action != nullptr);
  b.up.irq_ops->detach_irq(&b.up);
  KT_EXPECT_TRUE(t, serial8250_find_chain(CHAIN_IRQ) == nullptr);
  KT_EXPECT_TRUE(t, irq_to_desc(CHAIN_IRQ)->action == nullptr);
}

// A port that always has work ends the walk at its 514th turn.
void t_pass_limit(struct ktest *t) {
  static chain_port a;
  chain_port_init(&a, CHAIN_IRQ);
  a.busy = true;
  KT_ASSERT_EQ(t, a.up.irq_ops->attach_irq(&a.up), 0);
  unsigned long flags;
  local_irq_save(flags);
  int ret = serial8250_interrupt((int)CHAIN_IRQ, serial8250_find_chain(CHAIN_IRQ));
  local_irq_restore(flags);
  KT_EXPECT_EQ(t, ret, IRQ_CLAIMED);
  KT_EXPECT_EQ(t, a.calls, 514u);
  a.up.irq_ops->detach_irq(&a.up);
}

// ---- real ports of a four-port machine ---------------------------------------------------

dev_t ttys(int line) { return MKDEV(4u, 64u + (unsigned int)line); }

bool four_ports(void) { return serial8250_get_port(3)->uart.type == PORT_16550A; }

// COM1 and COM3 both use interrupt 4: opening both links them into one chain.
void t_com1_com3_share_irq4(struct ktest *t) {
  if (!four_ports()) {
    ktest_note("one serial port: nothing to share");
    return;
  }
  static tty_file f0, f2;
  // /dev/console may hold ttyS0 open already.
  int before = serial8250_chain_port_count(4);
  KT_ASSERT_EQ(t, f0.open(ttys(0), O_RDWR | O_NOCTTY | O_NONBLOCK), 0);
  KT_EXPECT_EQ(t, serial8250_chain_port_count(4), 1);
  KT_EXPECT_EQ(t, f2.open(ttys(2), O_RDWR | O_NOCTTY | O_NONBLOCK), 0);
  KT_EXPECT_EQ(t, serial8250_chain_port_count(4), 2);
  struct irq_action *action = irq_to_desc(4)->action;
  KT_EXPECT_TRUE(t, action && !action->next && action->dev_id == serial8250_find_chain(4));
  f2.release();
  KT_EXPECT_EQ(t, serial8250_chain_port_count(4), 1);
  f0.release();
  KT_EXPECT_EQ(t, serial8250_chain_port_count(4), before);
  KT_EXPECT_EQ(t, serial8250_find_chain(4) == nullptr, before == 0);
}

// In MCR loop-back ttyS1 receives what it sends: a canonical line written
// comes back as one read.
void t_loopback_line(struct ktest *t) {
  if (!four_ports()) {
    ktest_note("one serial port: no ttyS1");
    return;
  }
  static tty_file f;
  KT_ASSERT_EQ(t, f.open(ttys(1), O_RDWR | O_NOCTTY | O_NONBLOCK), 0);
  struct tty *tty = file_tty(&f.file);
  struct ktermios termios = tty->termios;
  termios.c_lflag &= ~(unsigned int)ECHO;
  termios.c_lflag |= ICANON;
  tty_set_termios(tty, &termios);
  KT_EXPECT_EQ(t, tty->ops->tiocmset(tty, TIOCM_LOOP, 0), 0);
  // In loop-back CTS and DSR follow RTS and DTR, raised by the open.
  KT_EXPECT_EQ(t, tty->ops->tiocmget(tty) & (TIOCM_CTS | TIOCM_DSR), TIOCM_CTS | TIOCM_DSR);
  const char line[] = "hello 8250\n";
  KT_EXPECT_EQ(t, f.write(line, sizeof(line) - 1), (ssize_t)(sizeof(line) - 1));
  char buf[64] = {};
  ssize_t n = -EAGAIN;
  for (int i = 0; i < 200 && n == -EAGAIN; i++) {
    n = f.read(buf, sizeof(buf) - 1);
    if (n == -EAGAIN) msleep(10);
  }
  KT_EXPECT_EQ(t, n, (ssize_t)(sizeof(line) - 1));
  KT_EXPECT_STREQ(t, buf, line);
  KT_EXPECT_GE(t, serial8250_get_port(1)->uart.line_counters.rx, (u32)(sizeof(line) - 1));
  tty->ops->tiocmset(tty, 0, TIOCM_LOOP);
  f.release();
}

const struct ktest_case serial8250_cases[] = {
    KTEST_CASE(t_line_settings),
    KTEST_CASE(t_status_masks),
    KTEST_CASE(t_receive_flags),
    KTEST_CASE(t_break_secure_attention),
    KTEST_CASE(t_irq_without_pending),
    KTEST_CASE(t_transmit_burst),
    KTEST_CASE(t_receive_limit),
    KTEST_CASE(t_probe_fake_chips),
    KTEST_CASE(t_qemu_port_is_16550a),
    KTEST_CASE(t_legacy_table),
    KTEST_CASE(t_absent_ports_untyped),
    KTEST_CASE(t_verify_and_names),
    KTEST_CASE(t_rx_trig_bytes),
    KTEST_CASE(t_sysfs_files),
    KTEST_CASE(t_busy_region),
    KTEST_CASE(t_console_write),
    KTEST_CASE(t_console_record),
    KTEST_CASE(t_shared_chain),
    KTEST_CASE(t_pass_limit),
    KTEST_CASE(t_com1_com3_share_irq4),
    KTEST_CASE(t_loopback_line),
    KTEST_CASE(t_register_cir),
    KTEST_CASE(t_register_nr_uarts_raised),
    // Last: it leaves ttyS1 without a type.
    KTEST_CASE(t_register_reuses_legacy_slot),
};

// ---- typed input from the host ---------------------------------------------------------------

// The host's runner connects to COM2 once this line shows on COM1, types
// "hello\r" and looks for the echo and the reply on its side.
void t_host_types_a_line(struct ktest *t) {
  static tty_file f;
  KT_ASSERT_EQ(t, f.open(ttys(1), O_RDWR | O_NOCTTY | O_NONBLOCK), 0);
  ktest_note("serial8250_echo: ready on ttyS1");
  char buf[64] = {};
  ssize_t n = -EAGAIN;
  for (int i = 0; i < 3000 && n == -EAGAIN; i++) {
    n = f.read(buf, sizeof(buf) - 1);
    if (n == -EAGAIN) msleep(10);
  }
  KT_EXPECT_EQ(t, n, 6);
  KT_EXPECT_STREQ(t, buf, "hello\n");
  char reply[80];
  int len = snprintf(reply, sizeof(reply), "reply: %s", buf);
  KT_EXPECT_EQ(t, f.write(reply, (size_t)len), (ssize_t)len);
  tty_wait_until_sent(file_tty(&f.file), 100);
  f.release();
}

const struct ktest_case serial8250_echo_cases[] = {
    KTEST_CASE(t_host_types_a_line),
};

} // namespace

KTEST_SUITE(serial8250, serial8250_cases);
// Run by the boot test "serial_echo", whose runner is the other end of COM2.
KTEST_SUITE_CONFIGURED(serial8250_echo, serial8250_echo_cases);
KTEST_CONFIG(serial8250, "four", "-serial null -serial null -serial null", "");
KTEST_CONFIG(serial8250, "nr32", "", "8250.nr_uarts=32");
KTEST_CONFIG(serial8250, "console", "", "console=ttyS0,115200n8");
