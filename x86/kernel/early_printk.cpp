// Early boot consoles: a 16550-compatible serial port and the VGA text
// screen, chosen by "earlyprintk=".  Both poll the hardware and need no
// interrupts, memory or locks.
#include "nolvo/kernel.h"
#include "nolvo/bootparam.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/startup.h"
#include "nolvo/x86/early_printk.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/pci-direct.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/segment.h"

// Turns early boot messages into register or screen accesses. The option parser walks its string,
// fills in the global UART description or the VGA state, and registers the matching console, whose
// write hook then emits characters one at a time. UART code works through a base address and a
// pair of accessor functions, so port I/O and 32-bit memory-mapped chips share the same
// programming and output path. Base and accessors have to describe the same kind of address before
// anything is written.
enum uart_reg { TXR = 0, DLL = 0, IER = 1, DLH = 1, FCR = 2, LCR = 3, MCR = 4, LSR = 5 };
constexpr unsigned int XMTRDY = 0x20;
constexpr unsigned int DLAB = 0x80;
constexpr unsigned int DEFAULT_BAUD = 9600;

static unsigned int io_serial_in(unsigned long base, int reg) { return inb(base + reg); }
static void io_serial_out(unsigned long base, int reg, unsigned int val) { outb(val, base + reg); }
// Registers sit four bytes apart here, so LCR (3) is at base + 12, and only the low byte of the
// word is register data.
static unsigned int mem32_serial_in(unsigned long base, int reg) {
  return readl((volatile void *)(base + reg * 4)) & 0xff;
}
static void mem32_serial_out(unsigned long base, int reg, unsigned int val) {
  writel(val, (volatile void *)(base + reg * 4));
}

struct eprintk_uart eprintk_uart = {0x3f8, io_serial_in, io_serial_out};
struct console *eprintk_console;

static const unsigned long legacy_ports[] = {0x3f8, 0x2f8};

// Polls for an empty transmitter at most 65535 times and then writes regardless, so an absent or
// stuck UART slows booting but cannot hang it.
void eprintk_serial_putc(char c) {
  unsigned int timeout = 0xffff;
  while ((eprintk_uart.read(eprintk_uart.base, LSR) & XMTRDY) == 0 && --timeout) cpu_relax();
  eprintk_uart.write(eprintk_uart.base, TXR, (unsigned char)c);
}

static void eprintk_serial_write(struct console *, const char *s, unsigned int n) {
  for (; n && *s; s++, n--) {
    if (*s == '\n') eprintk_serial_putc('\r');
    eprintk_serial_putc(*s);
  }
}

static void eprintk_uart_program(unsigned int divisor) {
  auto &u = eprintk_uart;
  u.write(u.base, LCR, 0x3);  // 8n1
  u.write(u.base, IER, 0);
  u.write(u.base, FCR, 0);
  u.write(u.base, MCR, 0x3);  // DTR, RTS
  unsigned int c = u.read(u.base, LCR);
  // While DLAB is set, offsets 0 and 1 address the divisor latch instead of TXR and IER. It has to
  // be cleared again afterwards, or characters meant for TXR would change the baud rate. For 9600
  // baud the divisor is 12, so DLL gets 12 and DLH 0.
  u.write(u.base, LCR, c | DLAB);
  u.write(u.base, DLL, divisor & 0xff);
  u.write(u.base, DLH, (divisor >> 8) & 0xff);
  u.write(u.base, LCR, c & ~DLAB);
}

// Text that is not a number, such as a trailing "keep", parses to 0 and yields the default, so a
// missing rate never becomes a zero divisor.
static unsigned int baud_or_default(const char *s) {
  unsigned long baud = simple_strtoull(s, nullptr, 0);
  return baud ? (unsigned int)baud : DEFAULT_BAUD;
}

// Takes what follows the keyword: ",ttyS1,115200" selects 0x2f8 and divisor 1, while ",0x3f8"
// gives the port address directly. An unknown port number falls back to the first port, and an
// empty string leaves the base as it is.
void eprintk_serial_setup(const char *s) {
  unsigned int baud = DEFAULT_BAUD;
  if (*s == ',') s++;
  if (*s) {
    char *e;
    if (!strncmp(s, "0x", 2)) {
      eprintk_uart.base = simple_strtoul(s, &e, 16);
    } else {
      if (!strncmp(s, "ttyS", 4)) s += 4;
      unsigned long port = simple_strtoul(s, &e, 10);
      if (port > 1 || s == e) port = 0;
      eprintk_uart.base = legacy_ports[port];
    }
    s = e;
    const char *comma = strchr(s, ',');
    if (comma) s = comma + 1;
    else s += strlen(s);
    if (*s) baud = baud_or_default(s);
  }
  eprintk_uart.read = io_serial_in;
  eprintk_uart.write = io_serial_out;
  eprintk_uart_program(115200 / baud);
}

struct console eprintk_serial_console = {
    "earlyser", eprintk_serial_write, nullptr, nullptr, CON_PRINTBUFFER, -1, 0, nullptr, nullptr,
};

struct eprintk_vga_state eprintk_vga;

static void eprintk_vga_write(struct console *, const char *s, unsigned int n) {
  auto &v = eprintk_vga;
  for (; n && *s; s++, n--) {
    // Scrolling waits until another character arrives, so a newline on the bottom row just leaves
    // row equal to max_y. On an 80x25 screen cells 80 to 1999 then move up one row and cells 1920
    // to 1999 are blanked.
    if (v.row >= v.max_y) {
      for (int i = 0; i < (v.max_y - 1) * v.max_x; i++) v.screen[i] = v.screen[i + v.max_x];
      for (int i = (v.max_y - 1) * v.max_x; i < v.max_y * v.max_x; i++) v.screen[i] = 0x0720;
      v.row = v.max_y - 1;
    }
    if (*s == '\n') {
      v.col = 0;
      v.row++;
    } else if (*s != '\r') {
      v.screen[v.row * v.max_x + v.col] = (u16)(0x0700 | (unsigned char)*s);
      if (++v.col >= v.max_x) {
        v.col = 0;
        v.row++;
      }
    }
  }
}

struct console eprintk_vga_console = {
    "earlyvga", eprintk_vga_write, nullptr, nullptr, CON_PRINTBUFFER, -1, 0, nullptr, nullptr,
};

void eprintk_register(struct console *con, bool keep) {
  if (con->index != -1) {
    printk(KERN_CRIT "ERROR: earlyprintk= %s already used\n", con->name);
    return;
  }
  eprintk_console = con;
  if (keep) con->flags &= ~CON_BOOT;
  else con->flags |= CON_BOOT;
  register_console(con);
}

// "pciserial[,force],bus:device.function[,options]"
static void eprintk_pci_serial_setup(char *s) {
  bool force = false;
  char *e;
  if (*s == ',') s++;
  if (!strncmp(s, "force,", 6)) {
    force = true;
    s += 6;
  }
  if (!*s) return;
  unsigned long bus = simple_strtoul(s, &e, 16);
  if (s == e || *e != ':') return;
  s = e + 1;
  unsigned long slot = simple_strtoul(s, &e, 16);
  if (s == e || *e != '.') return;
  s = e + 1;
  unsigned long func = simple_strtoul(s, &e, 16);
  if (s == e) return;
  s = e;
  if (*s == ',') s++;

  u16 cmd = (u16)early_config_read32(bus, slot, func, 0x04);
  u32 classdw = early_config_read32(bus, slot, func, 0x08);
  u32 bar0 = early_config_read32(bus, slot, func, 0x10);
  u32 cls = classdw >> 16, progif = (classdw >> 8) & 0xff;
  if (!force && ((cls != 0x0700 && cls != 0x0703) || progif != 2)) return;

  if (bar0 & 1) {
    eprintk_uart.read = io_serial_in;
    eprintk_uart.write = io_serial_out;
    eprintk_uart.base = bar0 & ~3u;
    cmd |= 1;
  } else {
    void *base = early_ioremap(bar0 & ~0xfu, 0x10);
    if (!base) return;
    eprintk_uart.read = mem32_serial_in;
    eprintk_uart.write = mem32_serial_out;
    eprintk_uart.base = (unsigned long)base;
    cmd |= 2;
  }
  // cmd is 16 bits wide, so the status half of this dword is written as zero, which leaves its
  // write-one-to-clear bits alone.
  early_config_write32(bus, slot, func, 0x04, cmd);

  if (!*s) eprintk_uart_program(115200 / DEFAULT_BAUD);
  else if (strcmp(s, "nocfg")) eprintk_uart_program(115200 / baud_or_default(s));
}

// Looks for a keyword at successive positions, so one string can name several consoles; a "keep"
// anywhere in it applies to all of them.
int setup_early_printk(char *buf) {
  if (!buf || eprintk_console) return 0;
  bool keep = strstr(buf, "keep") != nullptr;
  for (; *buf; buf++) {
    if (!strncmp(buf, "serial", 6)) {
      buf += 6;
      eprintk_serial_setup(buf);
      eprintk_register(&eprintk_serial_console, keep);
      // Skips the port name, which would otherwise match the ttyS branch on a later pass and set
      // up the UART again.
      if (!strncmp(buf, ",ttyS", 5)) buf += 5;
    } else if (!strncmp(buf, "ttyS", 4)) {
      eprintk_serial_setup(buf + 4);
      eprintk_register(&eprintk_serial_console, keep);
    } else if (!strncmp(buf, "pciserial", 9)) {
      eprintk_pci_serial_setup(buf + 9);
      eprintk_register(&eprintk_serial_console, keep);
      // Without this skip the scan would find "serial" inside "pciserial" and reprogram the UART
      // as a legacy port.
      buf += 9;
    } else if (!strncmp(buf, "vga", 3) &&
               boot_block.screen_info.orig_video_is_vga == VIDEO_TYPE_VGAC) {
      eprintk_vga.max_x = boot_block.screen_info.orig_video_cols;
      eprintk_vga.max_y = boot_block.screen_info.orig_video_lines;
      eprintk_vga.row = boot_block.screen_info.orig_y;
      eprintk_vga.col = 0;
      eprintk_vga.screen = (volatile u16 *)(__PAGE_OFFSET + 0xb8000);
      eprintk_register(&eprintk_vga_console, keep);
    }
    // A keyword at the very end leaves buf on the terminator, and the loop's increment would step
    // past it.
    if (!*buf) break;
  }
  return 0;
}
early_param("earlyprintk=", setup_early_printk);
