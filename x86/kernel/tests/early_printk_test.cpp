// Early consoles: serial option parsing, UART programming, the VGA writer,
// registration rules, and the PCI serial branch under QEMU's pci-serial.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/x86/early_printk.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/pci-direct.h"
#include "nolvo/x86/segment.h"

static unsigned int uart_divisor(unsigned long base) {
  auto &u = eprintk_uart;
  unsigned int lcr = u.read(base, 3);
  u.write(base, 3, lcr | 0x80);
  unsigned int div = u.read(base, 0) | (u.read(base, 1) << 8);
  u.write(base, 3, lcr);
  return div;
}

static void t_serial_options(struct ktest *t) {
  static const struct {
    const char *opts;
    unsigned long base;
    int divisor;  // -1: port absent under QEMU, not read back
  } cases[] = {
      {"", 0x3f8, 12},                // no options: current port, 9600 baud
      {",ttyS0,115200", 0x3f8, 1},
      {",ttyS1,115200", 0x2f8, -1},
      {"1", 0x2f8, -1},
      {",ttyS2,38400", 0x3f8, 3},     // ports above 1 select port 0
      {",ttySx,38400", 0x3f8, 3},     // no digits: port 0
      {",0x3f8,57600", 0x3f8, 2},
      {",0x2e8", 0x2e8, -1},
      {",0,0x1c200", 0x3f8, 1},       // any base prefix for the rate
      {",0,junk", 0x3f8, 12},         // no digits: 9600
      {",0,0", 0x3f8, 12},            // rate 0: 9600
      {",0", 0x3f8, 12},
  };
  auto saved = eprintk_uart;
  for (const auto &c : cases) {
    eprintk_uart.base = 0x3f8;
    eprintk_serial_setup(c.opts);
    if (eprintk_uart.base != c.base) KT_FAIL(t, "\"%s\": base %#lx, expected %#lx", c.opts, eprintk_uart.base, c.base);
    if (c.divisor >= 0 && uart_divisor(c.base) != (unsigned)c.divisor)
      KT_FAIL(t, "\"%s\": divisor %u, expected %d", c.opts, uart_divisor(c.base), c.divisor);
  }
  eprintk_uart = saved;
  eprintk_serial_setup(",0x3f8,115200");
  KT_EXPECT_EQ(t, eprintk_uart.read(0x3f8, 3), 3u);   // 8n1, divisor latch off
  KT_EXPECT_EQ(t, eprintk_uart.read(0x3f8, 4) & 3, 3u);  // DTR, RTS
}

static void t_vga_writer_wraps_and_scrolls(struct ktest *t) {
  static u16 screen[4 * 3];
  auto saved = eprintk_vga;
  eprintk_vga = {4, 3, 0, 0, screen};
  for (auto &c : screen) c = 0x0720;
  struct console con = {};
  eprintk_vga_console.write(&con, "abcdef\r\nxy\nz", 12);
  // Rows: "abcd", "ef  ", "xy  "; then 'z' scrolls everything up one row.
  static const char want[] = "ef  xy  z   ";
  char got[13];
  for (int i = 0; i < 12; i++) got[i] = (char)(screen[i] & 0xff);
  got[12] = 0;
  KT_EXPECT_STREQ(t, got, want);
  KT_EXPECT_EQ(t, screen[8], (u16)0x077a);
  KT_EXPECT_EQ(t, eprintk_vga.row, 2);
  KT_EXPECT_EQ(t, eprintk_vga.col, 1);
  // Writing stops at the length or at the first NUL.
  eprintk_vga_console.write(&con, "q\0r", 3);
  KT_EXPECT_EQ(t, screen[9], (u16)0x0771);
  KT_EXPECT_EQ(t, screen[10], (u16)0x0720);
  eprintk_vga = saved;
}

static void t_second_word_ignored(struct ktest *t) {
  // Booted with earlyprintk=serial: the serial record is registered once.
  KT_ASSERT_TRUE(t, eprintk_console == &eprintk_serial_console);
  KT_EXPECT_NE(t, eprintk_serial_console.index, (short)-1);
  KT_EXPECT_TRUE(t, (eprintk_serial_console.flags & CON_BOOT) != 0);
  char opts[] = "vga,keep";
  KT_EXPECT_EQ(t, setup_early_printk(opts), 0);
  KT_EXPECT_EQ(t, eprintk_vga_console.index, (short)-1);
  // Registering a record twice is refused.
  short before = eprintk_serial_console.flags;
  eprintk_register(&eprintk_serial_console, true);
  KT_EXPECT_EQ(t, eprintk_serial_console.flags, before);
}

static const struct ktest_case early_printk_cases[] = {
    KTEST_CASE(t_serial_options),
    KTEST_CASE(t_vga_writer_wraps_and_scrolls),
    KTEST_CASE(t_second_word_ignored),
};
KTEST_SUITE(early_printk, early_printk_cases);

// Booted with "earlyprintk=vga": kernel messages reach the text buffer.
static bool screen_has_line(const char *prefix) {
  const volatile u16 *screen = (const volatile u16 *)(__PAGE_OFFSET + 0xb8000);
  size_t n = strlen(prefix);
  for (int row = 0; row < 25; row++) {
    const volatile u16 *line = screen + row * 80;
    size_t at = 0;  // past a "[seconds.micros] " time stamp, when the line has one
    if ((char)(line[0] & 0xff) == '[') {
      while (at < 79 && (char)(line[at] & 0xff) != ']') at++;
      at += 2;
    }
    size_t i = 0;
    while (i < n && at + i < 80 && (char)(line[at + i] & 0xff) == prefix[i]) i++;
    if (i == n) return true;
  }
  return false;
}

static void t_vga_shows_boot_text(struct ktest *t) {
  KT_ASSERT_TRUE(t, eprintk_console == &eprintk_vga_console);
  KT_EXPECT_EQ(t, eprintk_vga.max_x, 80);
  KT_EXPECT_EQ(t, eprintk_vga.max_y, 25);
  // The start-up messages filled the screen; a new line lands on it too.
  printk(KERN_INFO "early vga probe %d\n", 42);
  KT_EXPECT_TRUE(t, screen_has_line("early vga probe 42"));
  KT_EXPECT_FALSE(t, screen_has_line("early vga probe 43"));
  const volatile u16 *screen = (const volatile u16 *)(__PAGE_OFFSET + 0xb8000);
  KT_EXPECT_EQ(t, screen[(eprintk_vga.row - 1) * 80] >> 8, 0x07);
}

static const struct ktest_case early_vga_cases[] = {KTEST_CASE(t_vga_shows_boot_text)};
KTEST_SUITE_CONFIGURED(early_vga, early_vga_cases);
// The boot console stays beside the serial console that takes over.
KTEST_CONFIG(early_vga, "vga", "", "earlyprintk=vga keep_bootcon");

// Booted with a pci-serial device at 00:05.0 and
// "earlyprintk=pciserial,00:05.0,115200".
static void t_pci_serial_programmed(struct ktest *t) {
  u32 bar0 = early_config_read32(0, 5, 0, 0x10);
  u32 classdw = early_config_read32(0, 5, 0, 0x08);
  KT_ASSERT_EQ(t, classdw >> 8, 0x070002u);
  KT_ASSERT_TRUE(t, bar0 & 1);
  KT_EXPECT_TRUE(t, eprintk_console == &eprintk_serial_console);
  KT_EXPECT_EQ(t, eprintk_uart.base, (unsigned long)(bar0 & ~3u));
  KT_EXPECT_TRUE(t, early_config_read32(0, 5, 0, 0x04) & 1);  // I/O decoding on
  KT_EXPECT_EQ(t, uart_divisor(eprintk_uart.base), 1u);
  KT_EXPECT_EQ(t, eprintk_uart.read(eprintk_uart.base, 3), 3u);
}

static const struct ktest_case early_pciserial_cases[] = {KTEST_CASE(t_pci_serial_programmed)};
KTEST_SUITE_CONFIGURED(early_pciserial, early_pciserial_cases);
KTEST_CONFIG(early_pciserial, "pci", "-nic none -chardev null,id=ps -device pci-serial,chardev=ps,addr=05.0",
             "earlyprintk=pciserial,00:05.0,115200");

// A malformed PCI address ends the branch; the serial record is still
// registered with the port as it was.
static void t_pci_serial_malformed(struct ktest *t) {
  KT_EXPECT_TRUE(t, eprintk_console == &eprintk_serial_console);
  KT_EXPECT_EQ(t, eprintk_uart.base, 0x3f8ul);
}

static const struct ktest_case early_pciserial_bad_cases[] = {KTEST_CASE(t_pci_serial_malformed)};
KTEST_SUITE_CONFIGURED(early_pciserial_bad, early_pciserial_bad_cases);
KTEST_CONFIG(early_pciserial_bad, "nodot", "-nic none -chardev null,id=ps -device pci-serial,chardev=ps,addr=05.0",
             "earlyprintk=pciserial,00:05");
