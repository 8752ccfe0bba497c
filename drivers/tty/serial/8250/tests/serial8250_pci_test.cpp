// The PCI serial driver on made-up cards: the board guessed from a
// function's regions, where card quirks place their UARTs and how many,
// the Pericom divisor, the Quatech clock detection, and cards bound
// through the PCI bus (port counts, refusals, removal); and on QEMU's own
// PCI serial cards.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/interrupt.h"
#include "nolvo/irqdesc.h"
#include "nolvo/kdev_t.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "nolvo/serial_8250.h"
#include "nolvo/serial_8250_pci.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "../8250_pcilib.h"
#include "../../../tests/tty_fixture.h"
#include "../../../../pci/tests/fake_pci.h"

namespace {

// The one fake PCI tree behind the made-up cards. A case that uses it brackets its work with
// fake_pci_begin and fake_pci_end, and the helpers below (bare_card, card, bound) work on whatever
// tree is current, so they are meaningful only between those two calls. The Pericom case and the
// QEMU case do without it.
struct fake_pci fk;
// Shared log capture. A case starts it just before the calls whose messages matter, stops it after
// them and then searches the text, so a capture must not be left running into the next case.
ktest_capture_buffer<4096> cap;

constexpr u32 IO = IORESOURCE_IO, MEM = IORESOURCE_MEM;

// A region of length 0 is a hole: an empty initializer in a case table keeps the later regions at
// their own numbers, which matters because quirks pick regions by number.
struct region {
  u32 flags;
  u32 start, len;
};

// A function record with the given ids and regions that no bus knows.
struct pci_dev *bare_card(u16 vendor, u16 device, u16 sv, u16 sd, u32 cls, const region (&bars)[6]) {
  // A bare card takes device 30, function 0 each time, so the loops below free one record before
  // they build the next.
  struct fake_fn *fn = fake_fn_add(&fk, 0, PCI_DEVFN(30, 0), vendor, device, cls, 0);
  if (!fn) return nullptr;
  struct pci_dev *dev = fake_bare_dev(&fk, fn);
  if (!dev) return nullptr;
  // The subsystem ids go straight into the record, since the card is handed to the driver's
  // functions without a bus scan.
  dev->subsystem_vendor = sv;
  dev->subsystem_device = sd;
  for (int i = 0; i < 6; i++) {
    if (!bars[i].len) continue;
    dev->resource[i].start = bars[i].start;
    // Resource ends are inclusive: 8 bytes at 0x5000 end at 0x5007. A length of 0 has to be
    // skipped above, or the end would fall below the start.
    dev->resource[i].end = bars[i].start + bars[i].len - 1;
    dev->resource[i].flags = bars[i].flags;
  }
  return dev;
}

// ---- the guess path ----------------------------------------------------------------------------

void test_guess_board(struct ktest *t) {
  // An 8250 register block takes 8 bytes, so a 32-byte region is expected to give 4 ports. With a
  // region per port the run must be unbroken: regions 0 to 2 count, the hole at 3 ends it, and
  // region 4 is left out, hence 3.
  static const struct {
    const char *what;
    u32 cls;
    region bars[6];
    int result;
    // Compared only when the guess succeeds. Without FL_BASE_BARS the flags carry the number of
    // the I/O region: the modem case has memory in region 0 and I/O in region 1, so it expects 1.
    unsigned int flags, ports;
  } cases[] = {
      {"one 8-byte I/O region", 0x070002, {{IO, 0x5000, 8}}, 0, 0, 1},
      {"one 32-byte I/O region", 0x070002, {{IO, 0x5000, 32}}, 0, 0, 4},
      {"modem, memory before the I/O region", 0x070300, {{MEM, 0xe0000000, 0x1000}, {IO, 0x5000, 8}}, 0, 1, 1},
      {"consecutive 8-byte I/O regions", 0x070002,
       {{IO, 0x5000, 8}, {IO, 0x5008, 8}, {IO, 0x5010, 8}, {}, {IO, 0x5020, 8}}, 0, FL_BASE_BARS, 3},
      {"two memory regions and one I/O region", 0x070002,
       {{MEM, 0xe0000000, 0x1000}, {MEM, 0xe0001000, 0x1000}, {IO, 0x5000, 8}}, -ENODEV, 0, 0},
      {"multiport class", 0x070200, {{IO, 0x5000, 8}}, -ENODEV, 0, 0},
      {"programming interface 7", 0x070007, {{IO, 0x5000, 8}}, -ENODEV, 0, 0},
      {"not a serial class", 0x078000, {{IO, 0x5000, 8}}, -ENODEV, 0, 0},
  };
  fake_pci_begin(&fk);
  for (const auto &c : cases) {
    struct pci_dev *dev = bare_card(0x1234, 0x5678, 0, 0, c.cls, c.bars);
    KT_ASSERT_TRUE(t, dev != nullptr);
    // The guess writes its findings into the board it is given. A fresh copy of entry 0 for each
    // case keeps the driver's table unchanged and stops one case's flags or port count from
    // showing up in the next.
    struct pciserial_board board = pci_serial_boards[0];
    int rc = pciserial_guess_board(dev, &board);
    if (!KT_EXPECT_EQ(t, rc, c.result)) ktest_note("case: %s", c.what);
    if (rc == 0 && (!KT_EXPECT_EQ(t, board.flags, c.flags) || !KT_EXPECT_EQ(t, board.num_ports, c.ports)))
      ktest_note("case: %s", c.what);
    fake_bare_dev_free(dev);
  }
  fake_pci_end(&fk);
}

// Refusals that come before the function is enabled.
void test_probe_refusals(struct ktest *t) {
  // The first case is refused for its table index, and the message must print that value. The
  // other two pass small indexes, so their -ENODEV has to come from the vendor or device id.
  static const struct {
    u16 vendor, device;
    unsigned long driver_data;
    int result;
    const char *message;
  } cases[] = {
      {0x1234, 0x5678, PCI_SERIAL_BOARDS, -EINVAL, "invalid driver_data: 120"},
      {0x13a8, 0x0152, 3, -ENODEV, nullptr},  // every device of this vendor
      {0x8086, 0x9ce3, 0, -ENODEV, nullptr},
  };
  fake_pci_begin(&fk);
  for (const auto &c : cases) {
    struct pci_dev *dev = bare_card(c.vendor, c.device, 0, 0, 0x070002, {{IO, 0x5000, 8}});
    KT_ASSERT_TRUE(t, dev != nullptr);
    // The id entry is built by hand and passed directly to probe, so a case can carry a
    // driver_data of its own choosing. The subsystem ids are wildcards.
    struct pci_id_entry ent = {c.vendor, c.device, PCI_ANY_ID, PCI_ANY_ID, 0, 0, c.driver_data};
    cap.start();
    KT_EXPECT_EQ(t, pciserial_probe(dev, &ent), c.result);
    cap.stop();
    if (c.message) KT_EXPECT_TRUE(t, cap.has(c.message));
    // This is what shows the order inside probe: a refusal after enabling would leave the function
    // enabled here.
    KT_EXPECT_FALSE(t, pci_is_enabled(dev));
    fake_bare_dev_free(dev);
  }
  fake_pci_end(&fk);
}

// ---- quirk port counts and layouts --------------------------------------------------------------

void test_quirk_layouts(struct ktest *t) {
  static const struct {
    const char *what;
    u16 vendor, device, sv, sd;
    u32 cls;
    // Index into pci_serial_boards, given by hand because no id table match takes place in this
    // case.
    unsigned int board;
    region bars[6];
    int probe, init;       // expected results (init: 0 keeps the board's count)
    unsigned int ports;    // ports set up before the setup says "no more"
    // Two layouts worth working out: the last Diva port is at 7 * 8 = 0x38 past the region start,
    // giving 0x5038, and the fourth Moxa port is at 7 * 0x200 = 0xe00, giving 0x5e00 where even
    // spacing would give 0x5600.
    u32 io[8];             // their I/O ports
  } cases[] = {
      {"HP Diva 0x1282: UARTs 0, 2 and 4", 0x103c, 0x1048, 0x103c, 0x1282, 0x070002, 4,
       {{IO, 0x5000, 0x40}}, 0, 3, 3, {0x5000, 0x5010, 0x5038}},
      {"HP Diva 0x104b: the fourth port is UART 4", 0x103c, 0x1048, 0x103c, 0x104b, 0x070002, 4,
       {{IO, 0x5000, 0x40}}, 0, 4, 4, {0x5000, 0x5008, 0x5010, 0x5038}},
      {"NetMos 9900 subsystem 0x3002: regions 0 and 3", 0x9710, 0x9900, 0xa000, 0x3002, 0x070000, 93,
       {{IO, 0x5000, 8}, {}, {}, {IO, 0x5100, 8}}, 0, 2, 2, {0x5000, 0x5100}},
      {"NetMos 9900 interface 2: one port", 0x9710, 0x9900, 0xa000, 0x1000, 0x070002, 1,
       {{IO, 0x5000, 8}}, 0, 1, 1, {0x5000}},
      {"NetMos 9900 ambiguous subsystem", 0x9710, 0x9900, 0xa000, 0x3000, 0x070000, 93,
       {{IO, 0x5000, 8}}, 0, -ENODEV, 0, {}},
      {"Timedia with a parallel port", 0x1409, 0x7168, 0x1409, 0x4078, 0x070002, 22,
       {{IO, 0x5000, 8}}, -ENODEV, 0, 0, {}},
      {"Timedia two ports in region 0", 0x1409, 0x7168, 0x1409, 0x4036, 0x070002, 22,
       {{IO, 0x5000, 16}, {IO, 0x5100, 16}}, 0, 2, 2, {0x5000, 0x5008}},
      {"Titan 800L", 0x14d2, 0x8080, 0xffff, 0xffff, 0x070002, 25,
       {{}, {IO, 0x5100, 8}, {IO, 0x5200, 8}, {}, {IO, 0x5400, 0x40}}, 0, 0, 8,
       {0x5100, 0x5200, 0x5400, 0x5408, 0x5410, 0x5418, 0x5420, 0x5428}},
      {"AFAVLAB: four regions, then region 4", 0x14db, 0x2180, 0, 0, 0x070002, 18,
       {{IO, 0x5000, 8}, {IO, 0x5100, 8}, {IO, 0x5200, 8}, {IO, 0x5300, 8}, {IO, 0x5400, 32}}, 0, 0, 8,
       {0x5000, 0x5100, 0x5200, 0x5300, 0x5400, 0x5408, 0x5410, 0x5418}},
      {"Moxa four ports: the fourth at 7 offsets", 0x1393, 0x1045, 0, 0, 0x070002, 118,
       {{}, {IO, 0x5000, 0x1000}}, 0, 0, 4, {0x5000, 0x5200, 0x5400, 0x5e00}},
      {"Sunix eight ports: four in region 1", 0x1fd4, 0x1999, 0x1fd4, 0x0008, 0x070002, 111,
       {{IO, 0x5000, 32}, {IO, 0x5100, 0x80}}, 0, 0, 8,
       {0x5000, 0x5008, 0x5010, 0x5018, 0x5100, 0x5108, 0x5110, 0x5118}},
      {"region size caps 32 ports at 8", 0x1415, 0x9511, 0, 0, 0x070002, 71,
       {{IO, 0x5000, 64}}, 0, 0, 8, {0x5000, 0x5008, 0x5010, 0x5018, 0x5020, 0x5028, 0x5030, 0x5038}},
  };
  fake_pci_begin(&fk);
  for (const auto &c : cases) {
    struct pci_dev *dev = bare_card(c.vendor, c.device, c.sv, c.sd, c.cls, c.bars);
    KT_ASSERT_TRUE(t, dev != nullptr);
    const struct pci_serial_quirk *q = pciserial_find_quirk(dev);
    const struct pciserial_board *board = &pci_serial_boards[c.board];
    cap.start();
    // The hooks run in the order probe, init, setup. A missing probe or init counts as 0, and init
    // is skipped when probe refuses, so a refused card expects 0 for init.
    int probe = q->probe ? q->probe(dev) : 0;
    int init = probe == 0 && q->init ? q->init(dev) : 0;
    cap.stop();
    bool ok = KT_EXPECT_EQ(t, probe, c.probe) && KT_EXPECT_EQ(t, init, c.init);
    // A positive result from init replaces the board's port count, and 0 keeps it. A negative
    // result leaves the count alone, but the loop condition then keeps setup from being called at
    // all.
    unsigned int wanted = init > 0 ? (unsigned int)init : board->num_ports, set_up = 0;
    struct serial_private priv = {};
    priv.dev = dev;
    priv.quirk = q;
    priv.board = *board;
    for (unsigned int i = 0; probe == 0 && init >= 0 && i < wanted; i++) {
      struct uart_8250 port = {};
      int rc = q->setup(&priv, board, &port, (int)i);
      // A return of 1 means the regions hold no further port, which ends the loop without failing
      // the case. With 64 bytes at 8 per port, indexes 0 to 7 succeed and index 8 stops, leaving
      // set_up at 8.
      if (rc == 1) break;
      ok &= KT_EXPECT_EQ(t, rc, 0);
      ok &= KT_EXPECT_EQ(t, port.uart.io_type, UPIO_PORT);
      // Only the first eight addresses can be compared. Ports beyond them are still counted, so a
      // surplus shows up in the comparison of set_up with c.ports.
      if (set_up < ARRAY_SIZE(c.io)) ok &= KT_EXPECT_EQ(t, port.uart.io_port, c.io[set_up]);
      set_up++;
    }
    ok &= KT_EXPECT_EQ(t, set_up, c.ports);
    if (!ok) ktest_note("case: %s", c.what);
    fake_bare_dev_free(dev);
  }
  fake_pci_end(&fk);
}

// ---- the Pericom divisor -------------------------------------------------------------------------

struct reg_log {
  // Counts writes past the eighth too, although the arrays hold only eight. The exact comparison
  // with 5 therefore also catches surplus writes.
  int n;
  int offset[8], value[8];
};
reg_log written;
// The line control register is the one register of this model that remembers its value. The
// divisor code has to put the old setting back at the end, and the model lets it read that
// setting.
u8 lcr_now;

unsigned int log_in(struct uart *, int offset) { return offset == UART_LCR ? lcr_now : 0; }
void log_out(struct uart *, int offset, int value) {
  if (written.n < 8) {
    written.offset[written.n] = offset;
    written.value[written.n] = value;
  }
  written.n++;
  if (offset == UART_LCR) lcr_now = (u8)value;
}

// The rate is clock / (prescaler * divisor), and the prescaler register holds 16 minus the
// prescaler. For 500000 baud from 14745600, prescaler 16 with divisor 2 gives 460800, almost 8 %
// low; prescaler 15 with divisor 2 gives 14745600 / 30 = 491520, about 1.7 % low, so the register
// gets 1.
void test_pericom_divisor(struct ktest *t) {
  static const struct {
    unsigned int uartclk, baud;
    int prescaler_reg, divisor;  // -1: nothing programmed
  } cases[] = {
      {14745600, 115200, 0, 8},   // prescaler 16
      {14745600, 921600, 0, 1},
      {14745600, 500000, 1, 2},   // prescaler 15: 491520 baud, within 2 %
      {1843200, 3000000, -1, 0},  // beyond the clock at every prescaler
  };
  for (const auto &c : cases) {
    struct uart_8250 up = {};
    up.uart.uartclk = c.uartclk;
    up.uart.reg_read = log_in;
    up.uart.reg_write = log_out;
    written = {};
    // Start from 8 data bits with the divisor latch closed, so that opening the latch and
    // restoring the old value are two distinguishable writes.
    lcr_now = UART_LCR_WLEN8;
    // The last two arguments are 0 while divisors such as 8 are still expected, so the result must
    // come from the clock and the baud rate alone.
    pericom_do_set_divisor(&up.uart, c.baud, 0, 0);
    if (c.prescaler_reg < 0) {
      KT_EXPECT_EQ(t, written.n, 0);
      continue;
    }
    // The order is part of the check. DLL and DLM share their offsets with the data and interrupt
    // enable registers and are reachable only while DLAB is set, so the latch must open first and
    // close last. Offset 2 takes the prescaler value.
    const int offsets[] = {UART_LCR, UART_DLL, UART_DLM, 2, UART_LCR};
    const int values[] = {UART_LCR_WLEN8 | UART_LCR_DLAB, c.divisor & 0xff, c.divisor >> 8, c.prescaler_reg,
                          UART_LCR_WLEN8};
    // Must hold before the loop reads five log entries; with fewer writes it would compare zeroes
    // left from the reset.
    KT_ASSERT_EQ(t, written.n, 5);
    for (int i = 0; i < 5; i++) {
      KT_EXPECT_EQ(t, written.offset[i], offsets[i]);
      if (!KT_EXPECT_EQ(t, written.value[i], values[i])) ktest_note("baud %u, write %d", c.baud, i);
    }
  }
}

// A Quatech card whose option register does not behave (nothing answers at
// its ports) runs with the standard clock.
void test_quatech_clock(struct ktest *t) {
  fake_pci_begin(&fk);
  struct pci_dev *dev = bare_card(0x135c, 0x0020, 0, 0, 0x070002, {{IO, 0x5600, 8}, {IO, 0x5700, 16}});
  KT_ASSERT_TRUE(t, dev != nullptr);
  const struct pci_serial_quirk *q = pciserial_find_quirk(dev);
  struct serial_private priv = {};
  priv.dev = dev;
  struct uart_8250 port = {};
  // Start at eight times the standard clock, 14745600, so that falling back to 1843200 is a
  // visible change and not just the value passed in.
  port.uart.uartclk = 115200 * 16 * 8;
  cap.start();
  // Port index 1 lands 8 bytes into region 1, 0x5700 + 8 = 0x5708; region 0 holds the card's
  // option register, not a UART.
  KT_EXPECT_EQ(t, q->setup(&priv, &pci_serial_boards[27], &port, 1), 0);
  cap.stop();
  KT_EXPECT_EQ(t, port.uart.uartclk, 1843200u);
  KT_EXPECT_EQ(t, port.uart.io_port, 0x5708ul);
  KT_EXPECT_FALSE(t, cap.has("RS422"));
  fake_bare_dev_free(dev);
  fake_pci_end(&fk);
}

// ---- cards bound through the bus ---------------------------------------------------------------

struct fake_fn *card(int slot, u16 vendor, u16 device, u16 sv, u16 sd, u32 cls, u32 io_size, u32 io_addr) {
  struct fake_fn *fn = fake_fn_add(&fk, 0, (u8)PCI_DEVFN(slot, 0), vendor, device, cls, 0);
  // One 32-bit word holds both ids, the subsystem vendor in the low half and the subsystem device
  // in the high half.
  fake_write32(fn, PCI_SUBSYSTEM_VENDOR_ID, (u32)sd << 16 | sv);
  fake_poke(fn, PCI_INTERRUPT_LINE, 1, 9);
  fake_poke(fn, PCI_INTERRUPT_PIN, 1, 1);
  fake_bar(fn, 0, io_size, 1, io_addr);
  return fn;
}

// Returns null both for an absent device and for one the serial driver did not take. The driver is
// checked first because the driver data is a serial_private only when this driver has set it.
struct serial_private *bound(int slot) {
  struct pci_dev *dev = fake_pci_dev(&fk, 0, (u8)PCI_DEVFN(slot, 0));
  if (!dev || dev->bound_driver != &serial_pci_driver) return nullptr;
  return (struct serial_private *)dev_get_drvdata(&dev->dev);
}

void test_bound_cards(struct ktest *t) {
  fake_pci_begin(&fk);
  card(1, 0x103c, 0x1048, 0x103c, 0x104a, 0x070002, 0x40, 0x5000);  // quirk: 2 of the board's 5
  card(2, 0x1415, 0x9501, 0, 0, 0x070002, 0x20, 0x5100);            // the table says what a guess finds
  card(3, 0x1234, 0x0001, 0, 0, 0x070002, 0x8, 0x5200);             // generic: guessed
  card(4, 0x8086, 0x081b, 0, 0, 0x070002, 0x8, 0x5300);             // excluded
  card(5, 0x9710, 0x9900, 0xa000, 0x3000, 0x070000, 0x8, 0x5400);   // ambiguous NetMos
  cap.start();
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  // Region 0 of each card is claimed after the scan and before the devices are added, because
  // adding them is what lets the driver probe. The capture covers that step, so messages from
  // refused cards are in it.
  for (int slot = 1; slot <= 5; slot++) pci_claim_resource(fake_pci_dev(&fk, 0, (u8)PCI_DEVFN(slot, 0)), 0);
  pci_bus_add_devices(fk.root);
  cap.stop();
  static const struct {
    int slot;
    unsigned int nr, uartclk;
    u32 first_io;
  } cases[] = {{1, 2, 115200 * 16, 0x5000}, {2, 4, 115200 * 16, 0x5100}, {3, 1, 115200 * 16, 0x5200}};
  // Line numbers are copied out because the private structures belong to the bound cards and are
  // not used after removal. The three cards give 2 + 4 + 1 = 7 lines, which fits.
  int lines[8], nlines = 0;
  for (const auto &c : cases) {
    struct serial_private *priv = bound(c.slot);
    if (!KT_EXPECT_TRUE(t, priv != nullptr)) continue;
    KT_EXPECT_EQ(t, priv->nr, c.nr);
    for (unsigned int i = 0; i < priv->nr; i++) {
      struct uart_8250 *up = serial8250_get_port(priv->line[i]);
      // Ports of a card follow each other at 8 bytes: slot 2 has 0x20 bytes at 0x5100, so its four
      // ports are at 0x5100, 0x5108, 0x5110 and 0x5118.
      KT_EXPECT_EQ(t, up->uart.io_port, (unsigned long)(c.first_io + 8 * i));
      KT_EXPECT_EQ(t, up->uart.uartclk, c.uartclk);
      KT_EXPECT_EQ(t, up->uart.irq, 9u);
      KT_EXPECT_TRUE(t, up->uart.flags & UPF_SHARE_IRQ);
      KT_EXPECT_TRUE(t, up->uart.dev == &priv->dev->dev);
      if (nlines < 8) lines[nlines++] = priv->line[i];
    }
  }
  // Slot 2 alone should cause this message: its table entry describes just what a guess would
  // find. The generic card in slot 3 is guessed as well but has no entry of its own to be
  // redundant.
  KT_EXPECT_EQ(t, cap.count("Redundant entry in serial pci_table."), 1u);
  KT_EXPECT_TRUE(t, cap.has("(0x1415,0x9501,0x0000,0x0000)"));
  KT_EXPECT_TRUE(t, bound(4) == nullptr);
  KT_EXPECT_TRUE(t, bound(5) == nullptr);
  KT_EXPECT_TRUE(t, cap.has("unknown NetMos/Mostech device"));
  // Removal hands every line back.
  fake_pci_end(&fk);
  for (int i = 0; i < nlines; i++) KT_EXPECT_EQ(t, serial8250_get_port(lines[i])->uart.type, (unsigned int)PORT_UNKNOWN);
}

// A channel error takes the lines down and asks for a reset; after the
// reset the lines come back for the same board; a permanent failure only
// asks to disconnect.
void test_error_recovery(struct ktest *t) {
  fake_pci_begin(&fk);
  card(1, 0x1234, 0x0002, 0, 0, 0x070002, 0x20, 0x5000);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *dev = fake_pci_dev(&fk, 0, (u8)PCI_DEVFN(1, 0));
  pci_claim_resource(dev, 0);
  pci_bus_add_devices(fk.root);
  struct serial_private *priv = bound(1);
  KT_ASSERT_TRUE(t, priv != nullptr);
  KT_EXPECT_EQ(t, priv->nr, 4u);
  // Remembered now, because the port count drops to 0 during recovery and the private structure
  // may be replaced after it.
  int first = priv->line[0];
  const struct pci_error_handlers *eh = (const struct pci_error_handlers *)serial_pci_driver.error_handlers;
  // The permanent failure comes first because it leaves the lines registered, as the next check
  // confirms, so the frozen channel below still finds a running card.
  KT_EXPECT_EQ(t, eh->error_detected(dev, pci_channel_io_perm_failure), PCI_ERS_RESULT_DISCONNECT);
  KT_EXPECT_EQ(t, serial8250_get_port(first)->uart.dev, &dev->dev);
  KT_EXPECT_EQ(t, eh->error_detected(dev, pci_channel_io_frozen), PCI_ERS_RESULT_NEED_RESET);
  // The lines are gone but the structure is still there to read, with its count at 0. The port
  // slot itself outlives the registration, so the next check looks at which device it belongs to.
  KT_EXPECT_EQ(t, priv->nr, 0u);
  KT_EXPECT_TRUE(t, serial8250_get_port(first)->uart.dev != &dev->dev);
  KT_EXPECT_EQ(t, eh->slot_reset(dev), PCI_ERS_RESULT_RECOVERED);
  KT_EXPECT_TRUE(t, pci_is_enabled(dev));
  eh->resume(dev);
  // The driver data is fetched again instead of reusing the old pointer, since resume may install
  // a new structure.
  struct serial_private *fresh = bound(1);
  KT_ASSERT_TRUE(t, fresh != nullptr);
  KT_EXPECT_EQ(t, fresh->nr, 4u);
  KT_EXPECT_EQ(t, fresh->board.num_ports, 4u);
  for (unsigned int i = 0; i < fresh->nr; i++) {
    struct uart *u = &serial8250_get_port(fresh->line[i])->uart;
    KT_EXPECT_EQ(t, u->io_port, 0x5000ul + 8 * i);
    KT_EXPECT_TRUE(t, u->dev == &dev->dev);
  }
  fake_pci_end(&fk);
  KT_EXPECT_TRUE(t, serial8250_get_port(first)->uart.dev != &dev->dev);
}

// The Fintek cards get their UARTs programmed through configuration space
// from regions 5, 4 and 3; the RS485 hook sets the RTS mode byte, and a
// later setting with RTS driven high on sending drops the inversion.
void test_fintek(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = card(1, 0x1c29, 0x1104, 0, 0, 0x070002, 0x20, 0x5200);
  // Regions 3, 4 and 5 start at 0x5300, 0x5400 and 0x5500. They are added before the scan so that
  // it finds them.
  for (int bar = 3; bar <= 5; bar++) fake_bar(fn, bar, 0x20, 1, 0x5300 + 0x100 * (bar - 3));
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *dev = fake_pci_dev(&fk, 0, (u8)PCI_DEVFN(1, 0));
  static const int bars[] = {0, 3, 4, 5};
  for (int bar : bars) pci_claim_resource(dev, bar);
  pci_bus_add_devices(fk.root);
  struct serial_private *priv = bound(1);
  KT_ASSERT_TRUE(t, priv != nullptr);
  KT_ASSERT_EQ(t, priv->nr, 4u);
  for (int i = 0; i < 4; i++) {
    // Each UART has 8 bytes of configuration space from 0x40 on. UART 2 uses 0x50 and 0x54, and
    // its second word holds the I/O address 0x5510 in the low half, the interrupt above it and the
    // mode in the top byte. The four ports all lie in region 5.
    u32 lo = fake_read32(fn, 0x40 + 8 * i), hi = fake_read32(fn, 0x44 + 8 * i);
    KT_EXPECT_EQ(t, lo & 0xffff, 0x3301u);  // on, 128-byte FIFO
    KT_EXPECT_EQ(t, hi, 0x01u << 24 | dev->irq << 16 | (0x5500u + 8 * (unsigned int)i));
    KT_EXPECT_EQ(t, serial8250_get_port(priv->line[i])->uart.io_port, 0x5500ul + 8 * (unsigned int)i);
  }
  struct uart *u = &serial8250_get_port(priv->line[2])->uart;
  KT_ASSERT_TRUE(t, u->rs485_config != nullptr);
  // The cases run in order on one port, so each must undo what the last one set. In the mode byte
  // 0x10 turns RS485 on and 0x20 inverts RTS: the first case sets both, the second must clear
  // 0x20, and the third, without the enable flag, must clear both and keep no flags.
  static const struct {
    u32 flags;
    u32 kept;
    u8 mode;
  } cases[] = {
      {SER_RS485_ENABLED | SER_RS485_RX_DURING_TX, SER_RS485_ENABLED, 0x30},
      {SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 0x10},
      {SER_RS485_RTS_ON_SEND, 0, 0x00},
  };
  for (const auto &c : cases) {
    struct rs485_settings rs = {};
    rs.flags = c.flags;
    // Nonzero on purpose: the hook has to clear the delay and the padding it does not support, and
    // zeroes going in would prove nothing.
    rs.delay_rts_before_send = 5;
    rs.padding[0] = 7;
    KT_EXPECT_EQ(t, u->rs485_config(u, nullptr, &rs), 0);
    KT_EXPECT_EQ(t, u->rs485.flags, c.kept);
    KT_EXPECT_EQ(t, u->rs485.delay_rts_before_send, 0u);
    KT_EXPECT_EQ(t, u->rs485.padding[0], 0u);
    // The shift binds tighter than the mask, so this takes the top byte and then its two RS485
    // bits, leaving out the 0x01 that the setup put in the same byte.
    KT_EXPECT_EQ(t, fake_read32(fn, 0x44 + 8 * 2) >> 24 & 0x30, (u32)c.mode);
  }
  fake_pci_end(&fk);
}

// What a card's setup puts in the template reaches the registered port:
// the Intel cards skip the transmitter-enable test, and the KT port also
// forces the THRE backup timer; a plain card gets neither.
void test_setup_reaches_port(struct ktest *t) {
  fake_pci_begin(&fk);
  card(1, 0x8086, 0x1062, 0, 0, 0x070002, 0x8, 0x5000);
  card(2, 0x8086, 0x1d3d, 0, 0, 0x070002, 0x8, 0x5100);
  card(3, 0x1234, 0x0003, 0, 0, 0x070002, 0x8, 0x5200);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  for (int slot = 1; slot <= 3; slot++) pci_claim_resource(fake_pci_dev(&fk, 0, (u8)PCI_DEVFN(slot, 0)), 0);
  pci_bus_add_devices(fk.root);
  static const struct {
    int slot;
    // Compared against the UPQ_NO_TXEN_TEST bit alone, so other quirk bits on a port do not
    // disturb the case.
    u8 quirks;
    bool bug_thre;
  } cases[] = {{1, UPQ_NO_TXEN_TEST, false}, {2, UPQ_NO_TXEN_TEST, true}, {3, 0, false}};
  for (const auto &c : cases) {
    struct serial_private *priv = bound(c.slot);
    // A card that failed to bind is skipped instead of ending the case, so the remaining slots are
    // still checked.
    if (!KT_EXPECT_TRUE(t, priv != nullptr) || !KT_EXPECT_EQ(t, priv->nr, 1u)) continue;
    struct uart *u = &serial8250_get_port(priv->line[0])->uart;
    if (!KT_EXPECT_EQ(t, u->quirks & UPQ_NO_TXEN_TEST, (unsigned int)c.quirks) ||
        !KT_EXPECT_EQ(t, (u->flags & UPF_BUG_THRE) != 0, c.bug_thre))
      ktest_note("slot %d", c.slot);
  }
  fake_pci_end(&fk);
}

// A card on message-signalled interrupts comes back from a channel error
// on a fresh vector.
void test_msi_recovery(struct ktest *t) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = card(1, 0x9710, 0x9900, 0xa000, 0x1000, 0x070002, 0x8, 0x5000);
  u8 msi = fake_cap(fn, PCI_CAP_ID_MSI, 16);
  // The masks say which bits of the capability can be written. In the first word that is the upper
  // half, message control with its enable bit, while the capability id and next pointer stay
  // fixed. The low two bits of the message address stay 0 as well.
  fake_set_wmask(fn, msi, 0xffff0000u);
  fake_set_wmask(fn, msi + 4, 0xfffffffcu);
  fake_set_wmask(fn, msi + 8, 0xffffffffu);
  fake_set_wmask(fn, msi + 12, 0xffffffffu);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *dev = fake_pci_dev(&fk, 0, (u8)PCI_DEVFN(1, 0));
  pci_claim_resource(dev, 0);
  pci_bus_add_devices(fk.root);
  struct serial_private *priv = bound(1);
  KT_ASSERT_TRUE(t, priv != nullptr);
  KT_EXPECT_EQ(t, priv->nr, 1u);
  KT_EXPECT_TRUE(t, dev->msi_on);
  const struct pci_error_handlers *eh = (const struct pci_error_handlers *)serial_pci_driver.error_handlers;
  cap.start();
  KT_EXPECT_EQ(t, eh->error_detected(dev, pci_channel_io_frozen), PCI_ERS_RESULT_NEED_RESET);
  KT_EXPECT_EQ(t, eh->slot_reset(dev), PCI_ERS_RESULT_RECOVERED);
  eh->resume(dev);
  cap.stop();
  // The old vector must be released in the right order for recovery to pass without a kernel
  // warning.
  KT_EXPECT_FALSE(t, cap.has("WARNING"));
  struct serial_private *fresh = bound(1);
  // The pointers must differ, which shows that resume built a new structure; from here on the case
  // reads only the new one.
  KT_ASSERT_TRUE(t, fresh != nullptr && fresh != priv);
  KT_EXPECT_EQ(t, fresh->nr, 1u);
  KT_EXPECT_TRUE(t, dev->msi_on);
  KT_EXPECT_EQ(t, serial8250_get_port(fresh->line[0])->uart.irq, (unsigned int)pci_irq_vector(dev, 0));
  KT_EXPECT_FALSE(t, serial8250_get_port(fresh->line[0])->uart.flags & UPF_SHARE_IRQ);
  fake_pci_end(&fk);
}

// ---- QEMU's cards ---------------------------------------------------------------------------------

struct serial_private *card_of(u16 device) {
  struct pci_dev *dev = pci_get_device(0x1b36, device, nullptr);
  pci_dev_put(dev);
  if (!dev || dev->bound_driver != &serial_pci_driver) return nullptr;
  return (struct serial_private *)dev_get_drvdata(&dev->dev);
}

// pci-serial-4x (serial class, one 32-byte I/O region) is guessed: four
// 16550A ports after the legacy lines, on the function's one interrupt;
// pci-serial is one port at 115200 base baud.
void test_qemu_cards(struct ktest *t) {
  static const struct {
    u16 device;
    unsigned int nr;
  } cards[] = {{0x0004, 4}, {0x0002, 1}};
  int first_line = -1;
  for (const auto &c : cards) {
    struct serial_private *priv = card_of(c.device);
    KT_ASSERT_TRUE(t, priv != nullptr);
    KT_EXPECT_EQ(t, priv->nr, c.nr);
    KT_EXPECT_EQ(t, priv->board.num_ports, c.nr);
    for (unsigned int i = 0; i < priv->nr; i++) {
      struct uart *u = &serial8250_get_port(priv->line[i])->uart;
      KT_EXPECT_EQ(t, u->type, (unsigned int)PORT_16550A);
      KT_EXPECT_EQ(t, u->io_port, (unsigned long)(pci_resource_start(priv->dev, 0) + 8 * i));
      KT_EXPECT_EQ(t, u->irq, priv->dev->irq);
      KT_EXPECT_EQ(t, u->uartclk, 115200u * 16);
    }
    if (first_line < 0) first_line = priv->line[0];
  }
  KT_EXPECT_EQ(t, first_line, 4);
  // Two open ports of the four-port card run on one chain of one handler.
  struct serial_private *four = card_of(0x0004);
  unsigned int irq = four->dev->irq;
  static tty_test::tty_file a, b;
  KT_ASSERT_EQ(t, a.open(MKDEV(4u, 64u + (unsigned int)four->line[0]), O_RDWR | O_NOCTTY | O_NONBLOCK), 0);
  KT_EXPECT_EQ(t, b.open(MKDEV(4u, 64u + (unsigned int)four->line[3]), O_RDWR | O_NOCTTY | O_NONBLOCK), 0);
  KT_EXPECT_EQ(t, serial8250_chain_port_count(irq), 2);
  struct irq_action *action = irq_to_desc(irq)->action;
  // The handler's dev_id is the chain, not a port, which shows that two open ports share one
  // registration on the interrupt.
  KT_EXPECT_TRUE(t, action != nullptr && action->dev_id == serial8250_find_chain(irq));
  b.release();
  a.release();
  // The chain empties only after both files are released; a port left on it would keep the count
  // above 0.
  KT_EXPECT_EQ(t, serial8250_chain_port_count(irq), 0);
}

// Kept in a suite of its own because it needs cards that QEMU provides, while the other cases
// build theirs and need no extra devices.
const struct ktest_case card_cases[] = {KTEST_CASE(test_qemu_cards)};

const struct ktest_case cases[] = {
    KTEST_CASE(test_guess_board),   KTEST_CASE(test_probe_refusals), KTEST_CASE(test_quirk_layouts), KTEST_CASE(test_pericom_divisor),
    KTEST_CASE(test_quatech_clock), KTEST_CASE(test_bound_cards), KTEST_CASE(test_error_recovery),
    KTEST_CASE(test_fintek), KTEST_CASE(test_setup_reaches_port),
    KTEST_CASE(test_msi_recovery),
};

}  // namespace

KTEST_SUITE(serial8250_pci, cases);
KTEST_SUITE_CONFIGURED(serial8250_pci_cards, card_cases);
// Both configurations attach the same two cards, once on each machine type, with the four-port
// card first, which fits the line number 4 expected of it.
KTEST_CONFIG(serial8250_pci_cards, "pc", "-device pci-serial-4x -device pci-serial", "");
KTEST_CONFIG(serial8250_pci_cards, "q35", "-M q35 -device pci-serial-4x -device pci-serial", "");
