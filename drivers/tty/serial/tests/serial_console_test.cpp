// The serial console grammars and the early console: early-console
// addresses and names, console options and the line they program, the
// polled write, the 8250 early set-up on a register file of the test's own,
// and the ttyS console's refusals of names and addresses it has no port for.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/serial_8250.h"
#include "nolvo/serial_earlycon.h"
#include "nolvo/tty.h"
#include "../8250/8250.h"

namespace {

void t_parse_earlycon(struct ktest *t) {
  struct address_case {
    const char *text;
    int result;
    unsigned char io_type;
    resource_size_t addr;
    const char *options;  // null: none
  };
  const address_case cases[] = {
      {"mmio,0xfe000000,115200", 0, UPIO_MEM, 0xfe000000, "115200"},
      {"mmio16,0x1000", 0, UPIO_MEM16, 0x1000, nullptr},
      {"mmio32,0x1000", 0, UPIO_MEM32, 0x1000, nullptr},
      {"mmio32be,0x1000,9600n8", 0, UPIO_MEM32BE, 0x1000, "9600n8"},
      {"mmio32native,0x1000", 0, UPIO_MEM32, 0x1000, nullptr},
      {"io,0x3f8,115200n8", 0, UPIO_PORT, 0x3f8, "115200n8"},
      {"io,1016", 0, UPIO_PORT, 1016, nullptr},    // decimal
      {"io,01770,x", 0, UPIO_PORT, 01770, "x"},     // octal
      {"0x2000,38400", 0, UPIO_MEM, 0x2000, "38400"},  // a bare address is memory
      {"2000", -EINVAL, 0, 0, nullptr},
      {"pio,0x3f8", -EINVAL, 0, 0, nullptr},
      {"mmio,0x100000000", -EINVAL, 0, 0, nullptr},  // beyond 32-bit addresses
  };
  for (const address_case &c : cases) {
    char text[64];
    strscpy(text, c.text, sizeof(text));
    unsigned char io_type = 0xff;
    resource_size_t addr = 0;
    char *options = (char *)1;
    KT_EXPECT_EQ(t, uart_parse_earlycon(text, &io_type, &addr, &options), c.result);
    if (c.result) continue;
    KT_EXPECT_EQ(t, io_type, c.io_type);
    KT_EXPECT_EQ(t, addr, c.addr);
    if (c.options) KT_EXPECT_STREQ(t, options, c.options);
    else KT_EXPECT_TRUE(t, options == nullptr);
  }
}

void t_earlycon_names(struct ktest *t) {
  struct name_case {
    const char *value;
    const char *name, *compatible;  // null name: no entry
    const char *options;
  };
  const name_case cases[] = {
      {"uart8250,io,0x3f8,115200n8", "uart8250", "", "io,0x3f8,115200n8"},
      {"uart,mmio32,0xfe000000", "uart", "", "mmio32,0xfe000000"},  // the first pass's "uart"
      {"ns16550a,0x1000", "ns16550a", "ns16550a", "0x1000"},       // only in the second pass
      {"ns16550,0x1000", "ns16550", "ns16550", "0x1000"},
      {"uart8250", "uart8250", "", nullptr},
      {"uart82", nullptr, nullptr, nullptr},
      {"ttyS0", nullptr, nullptr, nullptr},
  };
  for (const name_case &c : cases) {
    char value[64];
    strscpy(value, c.value, sizeof(value));
    char *options = (char *)1;
    const struct earlycon_id *id = earlycon_find(value, &options);
    if (!c.name) {
      KT_EXPECT_TRUE(t, id == nullptr);
      continue;
    }
    KT_ASSERT_TRUE(t, id != nullptr);
    KT_EXPECT_STREQ(t, id->name, c.name);
    KT_EXPECT_STREQ(t, id->compatible, c.compatible);
    if (c.options) KT_EXPECT_STREQ(t, options, c.options);
    else KT_EXPECT_TRUE(t, options == nullptr);
  }

  // The port, baud and options text each address gives.
  struct port_case {
    const char *options;
    int result;
    unsigned char io_type, reg_shift;
    unsigned long io_port;
    phys_addr_t iomem_base;
    unsigned int baud;
    const char *text;
  };
  const port_case ports[] = {
      {"io,0x3f8,115200n8", 0, UPIO_PORT, 0, 0x3f8, 0, 115200, "115200n8"},
      {"mmio32,0xfe000000", 0, UPIO_MEM32, 2, 0, 0xfe000000, 0, ""},  // no baud: not reprogrammed
      {"mmio16,0x1000,9600", 0, UPIO_MEM16, 1, 0, 0x1000, 9600, "9600"},
      {"0x1000,0x2580 more", 0, UPIO_MEM, 0, 0, 0x1000, 9600, "0x2580"},
      {"io,0x2f8,115200n8rabcdefghijklmnop", 0, UPIO_PORT, 0, 0x2f8, 0, 115200, "115200n8rabcdef"},
      {"115200n8", -EINVAL, 0, 0, 0, 0, 0, ""},
  };
  for (const port_case &c : ports) {
    static struct earlycon_device dev;
    dev = {};
    char text[64];
    strscpy(text, c.options, sizeof(text));
    KT_EXPECT_EQ(t, earlycon_parse_port(&dev, text), c.result);
    KT_EXPECT_EQ(t, dev.port.io_type, c.io_type);
    KT_EXPECT_EQ(t, dev.port.reg_shift, c.reg_shift);
    KT_EXPECT_EQ(t, dev.port.io_port, c.io_port);
    KT_EXPECT_EQ(t, dev.port.iomem_base, c.iomem_base);
    KT_EXPECT_EQ(t, dev.baud, c.baud);
    KT_EXPECT_STREQ(t, dev.options, c.text);
  }
}

struct ktermios seen;
unsigned int set_termios_calls;
void record_termios(struct uart *, struct ktermios *nw, const struct ktermios *old) {
  seen = *nw;
  set_termios_calls++;
  if (old) set_termios_calls += 100;
}
const struct uart_driver_ops termios_ops = {.set_termios = record_termios};

void t_console_options(struct ktest *t) {
  struct option_case {
    const char *text;
    int baud, parity, bits, flow;
    unsigned int cflag;  // what uart_set_options programs
  };
  constexpr unsigned int base = CREAD | HUPCL | CLOCAL;
  constexpr unsigned int B115200 = 0x1002, B2400 = 0xb;
  static_assert(base == 0xc80);
  const option_case cases[] = {
      {"38400e7", 38400, 'e', 7, 'n', base | B38400 | CS7 | PARENB},
      {"115200n8r", 115200, 'n', 8, 'r', base | B115200 | CS8 | CRTSCTS},
      {"9600", 9600, 'n', 8, 'n', base | B9600 | CS8},
      {"9600O5", 9600, 'O', 5, 'n', base | B9600 | CS8 | PARENB | PARODD},  // not 7 bits: 8
      {"2400E9", 2400, 'E', 9, 'n', base | B2400 | CS8 | PARENB},
  };
  for (const option_case &c : cases) {
    int baud = 1, parity = 'n', bits = 8, flow = 'n';
    uart_parse_options(c.text, &baud, &parity, &bits, &flow);
    KT_EXPECT_EQ(t, baud, c.baud);
    KT_EXPECT_EQ(t, parity, c.parity);
    KT_EXPECT_EQ(t, bits, c.bits);
    KT_EXPECT_EQ(t, flow, c.flow);

    static struct uart u;
    u = {};
    u.ops = &termios_ops;
    struct console co = {};
    set_termios_calls = 0;
    KT_EXPECT_EQ(t, uart_set_options(&u, &co, baud, parity, bits, flow), 0);
    KT_EXPECT_EQ(t, set_termios_calls, 1u);  // once, without old settings
    KT_EXPECT_EQ(t, seen.c_cflag, c.cflag);
    KT_EXPECT_EQ(t, seen.c_ispeed, (speed_t)c.baud);
    KT_EXPECT_EQ(t, seen.c_ospeed, (speed_t)c.baud);
    KT_EXPECT_EQ(t, (unsigned int)co.cflag, c.cflag);
    KT_EXPECT_EQ(t, co.ispeed, c.baud);
    KT_EXPECT_EQ(t, co.ospeed, c.baud);
    KT_EXPECT_TRUE(t, u.mctrl & TIOCM_DTR);
  }
}

// A register file standing in for a UART, reached through the port hooks.
struct fake_regs {
  u8 value[8];
  char log[256];  // "w<reg>=<value> " per write
  size_t len;
  char tx[32];
  size_t tx_len;
} regs;

unsigned int lsr_reads;
unsigned int fake_in(struct uart *, int offset) {
  if (offset == UART_LSR) lsr_reads++;
  return regs.value[offset & 7];
}
void fake_out(struct uart *, int offset, int value) {
  bool dlab = regs.value[UART_LCR] & UART_LCR_DLAB;
  if (offset == UART_TX && !dlab && regs.tx_len + 1 < sizeof(regs.tx)) regs.tx[regs.tx_len++] = (char)value;
  regs.value[offset & 7] = (u8)value;
  regs.len += scnprintf(regs.log + regs.len, sizeof(regs.log) - regs.len, "w%d=%02x ", offset, value & 0xff);
}

void t_8250_early(struct ktest *t) {
  static struct earlycon_device dev;
  static struct console con;
  static unsigned char window[8];
  struct setup_case {
    unsigned int baud;
    const char *writes;
  };
  const setup_case cases[] = {
      // 8N1, IER keeps bit 6, FIFO off, DTR|RTS, divisor 1843200 / (16 * 115200) = 1.
      {115200, "w3=03 w1=40 w2=00 w4=03 w3=83 w0=01 w1=00 w3=03 "},
      {9600, "w3=03 w1=40 w2=00 w4=03 w3=83 w0=0c w1=00 w3=03 "},
      {0, "w1=40 "},  // no baud rate: the port was set up before, only IER is masked
  };
  for (const setup_case &c : cases) {
    dev = {};
    con = {};
    dev.con = &con;
    dev.port.io_type = UPIO_AU;
    dev.port.reg_read = fake_in;
    dev.port.reg_write = fake_out;
    dev.port.mapped_base = window;
    dev.port.uartclk = 1843200;
    dev.baud = c.baud;
    regs = {};
    regs.value[UART_IER] = 0x4f;
    regs.value[UART_LSR] = UART_LSR_BOTH_EMPTY;
    KT_EXPECT_EQ(t, early_serial8250_setup(&dev, nullptr), 0);
    KT_EXPECT_STREQ(t, regs.log, c.writes);
    KT_ASSERT_TRUE(t, con.write != nullptr);
    KT_EXPECT_TRUE(t, con.read == nullptr);
  }
  // The write puts a carriage return before each line feed.
  regs.tx_len = 0;
  con.write(&con, "ok\nend\n", 7);
  regs.tx[regs.tx_len] = 0;
  KT_EXPECT_STREQ(t, regs.tx, "ok\r\nend\r\n");
  // A transmitter that never empties (no UART at the address) holds each
  // byte for a bounded number of polls only.
  regs.value[UART_LSR] = 0;
  lsr_reads = 0;
  con.write(&con, "x", 1);
  KT_EXPECT_EQ(t, lsr_reads, 10000u);
  // Without an address there is nothing to drive.
  dev.port.mapped_base = nullptr;
  dev.port.io_port = 0;
  con.write = nullptr;
  KT_EXPECT_EQ(t, early_serial8250_setup(&dev, nullptr), -ENODEV);
  KT_EXPECT_TRUE(t, con.write == nullptr);
}

// Names other than "uart", and "uart" without an address a port has, match
// no port of the ttyS console.
void t_ttyS_match(struct ktest *t) {
  struct console rec = serial8250_console;
  rec.index = -1;
  rec.next = nullptr;
  struct match_case {
    const char *name, *options;
  };
  const match_case cases[] = {{"ttyS", "io,0x3f8,115200"}, {"uart", "io,0x1234"}, {"uart", "115200n8"},
                              {"uart8250", "mmio,0x3f8"}};
  for (const match_case &c : cases) {
    char name[16], options[32];
    strscpy(name, c.name, sizeof(name));
    strscpy(options, c.options, sizeof(options));
    KT_EXPECT_EQ(t, rec.match(&rec, name, 0, options), -ENODEV);
    KT_EXPECT_EQ(t, rec.index, -1);
  }
  // "console=uart" alone: a name and no address text.
  char uart_name[] = "uart";
  KT_EXPECT_EQ(t, rec.match(&rec, uart_name, 0, nullptr), -ENODEV);
  KT_EXPECT_EQ(t, rec.index, -1);
  unsigned char io_type;
  resource_size_t addr;
  char *options;
  KT_EXPECT_EQ(t, uart_parse_earlycon(nullptr, &io_type, &addr, &options), -EINVAL);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_parse_earlycon), KTEST_CASE(t_earlycon_names), KTEST_CASE(t_console_options),
    KTEST_CASE(t_8250_early),     KTEST_CASE(t_ttyS_match),
};

} // namespace

KTEST_SUITE(serial_console, cases);
