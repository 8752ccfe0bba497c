// Tests of the bit-banging algorithm on a bit-level bus: a target that
// decodes start and stop conditions, 7-bit and 10-bit addresses and bytes
// on the clock's edges, acknowledges, answers reads from a register file,
// stretches the clock, or holds SDA low.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"
#include "nolvo/i2c_algo_bit.h"

namespace {

// Drives the bit-banging algorithm against a simulated target that knows only line levels.
// drive_sda and drive_scl record what the master puts on the wires: a change of SDA while SCL is
// high becomes a start or a stop, and a change of SCL passes through set_scl_line to rising, which
// samples, or falling, which moves the target's state and its SDA. The lines, the target and its
// counters live in the global B, and lines and adap are shared too, so each registration starts by
// resetting all three. The tests compare the results of i2c_transfer with what the target counted
// and stored.
enum class tstate { idle, address, address2, write, read, ignore };

struct bus {
  // What the master drives and what the target drives (1 = released).
  int m_sda = 1, m_scl = 1, t_sda = 1;
  bool sda_stuck = false;     // something holds SDA low
  int stretch_polls = 0;      // polls of SCL a target holds it low after each rising attempt
  bool stretch_forever = false;
  // Polls left in the current rising attempt, reloaded from stretch_polls each time the master
  // releases SCL.
  int pending_stretch = 0;
  bool scl_line = true;       // the level SCL has reached
  // The target.
  u16 address = 0x50;
  bool tenbit = false;
  // Set when both address bytes matched. It outlives a repeated start, because the read phase
  // sends only the first address byte again, and a stop clears it.
  bool tenbit_selected = false;
  int nak_data_at = -1;       // index of the written data byte the target does not acknowledge
  u8 regs[256] = {};
  u8 pointer = 0;
  tstate state = tstate::idle;
  // Rising SCL edges in the current byte: 1 to 8 carry data, 9 the acknowledge. A start or the
  // falling edge after the ninth puts it back to 0; in the ignore state it just grows until the
  // next start.
  int bit = 0;
  u8 shift = 0, out = 0;
  bool master_ack = false, read_dir = false;
  // Bytes written since the target was addressed. Index 0 is the register pointer, so nak_data_at
  // = 2 refuses the second byte of data proper.
  int data_index = 0;
  // What was seen.
  unsigned int starts = 0, stops = 0, address_bytes = 0;
  u8 written[16] = {};
  int nwritten = 0;
};

struct bus B;
struct bit_line_ops lines;
struct i2c_adapter adap;

// Open-drain wiring: the line is high only if nobody pulls it low.
int sda_level() { return B.m_sda && B.t_sda && !B.sda_stuck; }

// Runs on the falling edge that ends an acknowledge, so bit 7 is on SDA before the next rising
// edge. The u8 pointer wraps from 255 to 0.
void load_out() {
  B.out = B.regs[B.pointer++];
  B.t_sda = (B.out >> 7) & 1;
}

void rising() {
  B.bit++;
  int sda = sda_level();
  // Only bytes sent by the master are shifted in, most significant bit first: address 0x50 for
  // writing arrives as 0xa0.
  if (B.bit <= 8 && B.state != tstate::read && B.state != tstate::idle && B.state != tstate::ignore)
    B.shift = (u8)(B.shift << 1 | sda);
  if (B.bit == 9 && B.state == tstate::read) B.master_ack = !sda;
}

// The target changes SDA only here, with SCL already low, and writes t_sda directly, so its own
// changes are never taken for a start or stop.
void falling() {
  if (B.state == tstate::idle || B.state == tstate::ignore) return;
  if (B.bit == 8) {
    bool ack = false;
    switch (B.state) {
      case tstate::address:
        B.address_bytes++;
        // The first byte of a 10-bit address is 11110, address bits 9 and 8, then the direction.
        // For 0x2a5 that is 0xf4 to write and 0xf5 to read; the read form is acknowledged only if
        // a full write-direction address came earlier without a stop in between.
        if ((B.shift & 0xf8) == 0xf0 && B.tenbit) {
          bool hi = ((B.shift >> 1) & 3) == ((B.address >> 8) & 3);
          if (!(B.shift & 1)) {
            ack = hi;
            B.read_dir = false;
          } else {
            ack = hi && B.tenbit_selected;
            B.read_dir = true;
          }
        } else if (!B.tenbit) {
          ack = (B.shift >> 1) == B.address;
          B.read_dir = B.shift & 1;
        }
        break;
      case tstate::address2:
        B.address_bytes++;
        ack = B.shift == (B.address & 0xff);
        B.tenbit_selected = ack;
        break;
      case tstate::write:
        // The refusal affects only the acknowledge: the byte is still recorded and stored, so it
        // counts in nwritten.
        ack = B.data_index != B.nak_data_at;
        if (B.nwritten < 16) B.written[B.nwritten++] = B.shift;
        if (B.data_index == 0)
          B.pointer = B.shift;
        else
          B.regs[B.pointer++] = B.shift;
        B.data_index++;
        break;
      case tstate::read:
        // SDA is released for the ninth clock, in which rising samples the master's answer; bit
        // stays at 8 so that this clock is counted as the ninth.
        B.t_sda = 1;  // the master acknowledges
        return;
      default:
        break;
    }
    if (ack)
      B.t_sda = 0;
    else
      B.state = tstate::ignore;
    return;
  }
  // The acknowledge clock is over: release SDA, clear the byte counters and choose what the next
  // eight clocks mean.
  if (B.bit == 9) {
    B.t_sda = 1;
    B.bit = 0;
    B.shift = 0;
    switch (B.state) {
      case tstate::address:
        if (B.tenbit && !B.read_dir)
          B.state = tstate::address2;
        else if (B.read_dir) {
          B.state = tstate::read;
          load_out();
        } else {
          B.state = tstate::write;
          B.data_index = 0;
        }
        break;
      case tstate::address2:
        B.state = tstate::write;
        B.data_index = 0;
        break;
      case tstate::read:
        // Without an acknowledge the target stays off SDA, which leaves the master free to make a
        // stop or a repeated start.
        if (B.master_ack)
          load_out();
        else
          B.state = tstate::ignore;
        break;
      default:
        break;
    }
    return;
  }
  // After clock n the next bit is 7 - n: the fall after the first clock puts out bit 6, the one
  // after the seventh bit 0.
  if (B.state == tstate::read && B.bit >= 1 && B.bit <= 7) B.t_sda = (B.out >> (7 - B.bit)) & 1;
}

void set_scl_line(bool level) {
  // Driving SCL to the level it already has is no edge; without this return it would count as an
  // extra clock.
  if (level == B.scl_line) return;
  B.scl_line = level;
  if (level)
    rising();
  else
    falling();
}

void drive_sda(void *, int level) {
  int before = sda_level();
  B.m_sda = level ? 1 : 0;
  int after = sda_level();
  // The comparison uses the wire, not m_sda, so a change hidden by the target's pull or by
  // sda_stuck makes no condition.
  if (B.scl_line && before != after) {
    if (!after) {  // start or repeated start
      B.starts++;
      B.state = tstate::address;
      // The SCL rise before a repeated start was counted as a clock and shifted a bit in, so both
      // are cleared before the address.
      B.bit = 0;
      B.shift = 0;
      B.t_sda = 1;
    } else {
      B.stops++;
      B.state = tstate::idle;
      B.tenbit_selected = false;
    }
  }
}

void drive_scl(void *, int level) {
  B.m_scl = level ? 1 : 0;
  if (!level) {
    set_scl_line(false);
    return;
  }
  // Releasing SCL raises the line at once only without stretching. Otherwise sense_scl raises it:
  // with stretch_polls = 3, two polls see it low and the third sees it high.
  B.pending_stretch = B.stretch_polls;
  if (!B.stretch_forever && B.pending_stretch == 0) set_scl_line(true);
}

int sense_sda(void *) { return sda_level(); }

int sense_scl(void *) {
  if (B.m_scl && !B.scl_line && !B.stretch_forever) {
    if (B.pending_stretch > 0) B.pending_stretch--;
    if (B.pending_stretch == 0) set_scl_line(true);
  }
  return B.scl_line;
}

int add_bus(int number, bool with_scl) {
  B = bus();
  // Each register holds a different value, so a read from the wrong register shows up in the data.
  for (int r = 0; r < 256; r++) B.regs[r] = (u8)(r ^ 0x5a);
  lines = {};
  lines.drive_sda = drive_sda;
  lines.drive_scl = drive_scl;
  lines.sense_sda = sense_sda;
  lines.sense_scl = with_scl ? sense_scl : nullptr;
  lines.half_period_us = 1;
  lines.stretch_timeout = 2;
  memset(&adap, 0, sizeof(adap));
  strscpy(adap.name, "bit bus", sizeof(adap.name));
  adap.algo_private = &lines;
  adap.number = number;
  return i2c_bit_add_numbered_bus(&adap);
}

void t_write_read(struct ktest *t) {
  KT_ASSERT_EQ(t, add_bus(100, true), 0);
  KT_EXPECT_TRUE(t, adap.xfer_ops == &i2c_bit_algo);
  KT_EXPECT_EQ(t, adap.retries, 3);
  KT_EXPECT_TRUE(t, adap.limits == nullptr);
  u8 wr[3] = {0x10, 0xab, 0xcd};
  u8 rd[3] = {};
  struct i2c_message msgs[2] = {{0x50, 0, 3, wr}, {0x50, I2C_MF_READ, 3, rd}};
  KT_EXPECT_EQ(t, i2c_transfer(&adap, msgs, 1), 1);
  KT_EXPECT_EQ(t, B.regs[0x10], 0xabu);
  KT_EXPECT_EQ(t, B.regs[0x11], 0xcdu);
  KT_EXPECT_EQ(t, B.starts, 1u);
  KT_EXPECT_EQ(t, B.stops, 1u);
  // Write the pointer, then a repeated start and a read.
  msgs[0].length = 1;
  KT_EXPECT_EQ(t, i2c_transfer(&adap, msgs, 2), 2);
  // Register 0x12 was never written, so the third byte is still its initial value, 0x48.
  const u8 want[3] = {0xab, 0xcd, 0x12 ^ 0x5a};
  KT_EXPECT_MEMEQ(t, rd, want, 3);
  KT_EXPECT_EQ(t, B.starts, 3u);  // one start, one repeated start
  KT_EXPECT_EQ(t, B.stops, 2u);
  // With STOP on the first message: a stop and a start instead.
  msgs[0].flags = I2C_MF_STOP;
  KT_EXPECT_EQ(t, i2c_transfer(&adap, msgs, 2), 2);
  // The counters run on from the earlier transfers: 3 + 2 starts, and 2 + 2 stops.
  KT_EXPECT_EQ(t, B.starts, 5u);
  KT_EXPECT_EQ(t, B.stops, 4u);
  KT_EXPECT_MEMEQ(t, rd, want, 3);
  // SMBus through the emulation.
  struct i2c_board_record rec = {};
  strscpy(rec.type, "chip", sizeof(rec.type));
  rec.address = 0x50;
  struct i2c_client *client = i2c_new_client_device(&adap, &rec);
  KT_ASSERT_TRUE(t, !IS_ERR(client));
  KT_EXPECT_EQ(t, i2c_smbus_read_byte_data(client, 0x20), 0x20 ^ 0x5a);
  KT_EXPECT_EQ(t, i2c_smbus_write_word_data(client, 0x30, 0x1234), 0);
  KT_EXPECT_EQ(t, i2c_smbus_read_word_data(client, 0x30), 0x1234);
  i2c_del_adapter(&adap);
}

void t_address_naks(struct ktest *t) {
  KT_ASSERT_EQ(t, add_bus(101, true), 0);
  u8 byte = 0x42;
  struct i2c_message msg = {0x51, 0, 1, &byte};  // nobody at 0x51
  KT_EXPECT_EQ(t, i2c_transfer(&adap, &msg, 1), -ENXIO);
  KT_EXPECT_EQ(t, B.address_bytes, 4u);  // retries 3: four attempts
  KT_EXPECT_EQ(t, B.starts, 4u);
  KT_EXPECT_EQ(t, B.stops, 4u);
  B.address_bytes = B.starts = B.stops = 0;
  msg.flags = I2C_MF_IGNORE_NAK;
  KT_EXPECT_EQ(t, i2c_transfer(&adap, &msg, 1), 1);  // tried once; the data phase follows
  KT_EXPECT_EQ(t, B.address_bytes, 1u);
  // The third written byte not acknowledged.
  B.nak_data_at = 2;
  u8 four[4] = {0x40, 1, 2, 3};
  struct i2c_message w = {0x50, 0, 4, four};
  ktest_capture_buffer<512> cap;
  cap.start();
  KT_EXPECT_EQ(t, i2c_transfer(&adap, &w, 1), -EIO);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("sendbytes: NAK bailout."));
  // Three of four bytes went out, and only once: a retry would have added three more to the count.
  KT_EXPECT_EQ(t, B.nwritten, 3);
  // A flipped direction bit reads where a write was asked.
  B.nak_data_at = -1;
  B.pointer = 0x70;
  u8 got = 0;
  struct i2c_message flip = {0x50, I2C_MF_FLIP_RW | I2C_MF_READ, 1, &got};
  // Cleared because the refused transfer left 3 here.
  B.nwritten = 0;
  KT_EXPECT_EQ(t, i2c_transfer(&adap, &flip, 1), 1);
  KT_EXPECT_EQ(t, B.nwritten, 1);  // the target was addressed for writing
  i2c_del_adapter(&adap);
}

void t_block_reads(struct ktest *t) {
  KT_ASSERT_EQ(t, add_bus(102, true), 0);
  // A good count byte adds itself to the length: 1 + 3 = 4. Counts of 33, above the SMBus limit of
  // 32, and 0 leave the length at 1.
  static const struct {
    u8 count;
    int result;
    u16 length;
  } cases[] = {{3, 1, 4}, {33, -EPROTO, 1}, {0, -EPROTO, 1}};
  for (const auto &c : cases) {
    B.regs[0x80] = c.count;
    u8 ptr = 0x80;
    u8 buf[40] = {};
    struct i2c_message msgs[2] = {{0x50, 0, 1, &ptr}, {0x50, I2C_MF_READ | I2C_MF_LEN_FIRST, 1, buf}};
    ktest_capture_buffer<512> cap;
    cap.start();
    int r = i2c_transfer(&adap, msgs, 2);
    cap.stop();
    // A positive result in the table only marks success; the transfer itself returns its two
    // messages.
    KT_EXPECT_EQ(t, r, c.result < 0 ? c.result : 2);
    KT_EXPECT_EQ(t, msgs[1].length, c.length);
    if (c.result < 0)
      KT_EXPECT_TRUE(t, cap.has("readbytes: invalid block length"));
    else
      KT_EXPECT_EQ(t, buf[1], (u8)(0x81 ^ 0x5a));
  }
  i2c_del_adapter(&adap);
}

void t_ten_bit(struct ktest *t) {
  KT_ASSERT_EQ(t, add_bus(103, true), 0);
  // Set after add_bus, which resets the whole target.
  B.tenbit = true;
  B.address = 0x2a5;
  u8 wr[2] = {0x05, 0x99};
  u8 rd = 0;
  struct i2c_message msgs[2] = {{0x2a5, I2C_MF_TENBIT, 2, wr}, {0x2a5, I2C_MF_TENBIT | I2C_MF_READ, 1, &rd}};
  KT_EXPECT_EQ(t, i2c_transfer(&adap, msgs, 1), 1);
  KT_EXPECT_EQ(t, B.regs[0x05], 0x99u);
  msgs[0].length = 1;
  KT_EXPECT_EQ(t, i2c_transfer(&adap, msgs, 2), 2);
  KT_EXPECT_EQ(t, rd, 0x99u);
  // Another ten-bit address: nobody answers the second address byte.
  msgs[0].address = 0x2a6;
  ktest_capture_buffer<512> cap;
  cap.start();
  KT_EXPECT_EQ(t, i2c_transfer(&adap, msgs, 1), -ENXIO);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("died at 2nd address code"));
  i2c_del_adapter(&adap);
}

void t_stretching(struct ktest *t) {
  KT_ASSERT_EQ(t, add_bus(104, true), 0);
  B.stretch_polls = 3;
  u8 wr[2] = {0x07, 0x66};
  struct i2c_message msg = {0x50, 0, 2, wr};
  KT_EXPECT_EQ(t, i2c_transfer(&adap, &msg, 1), 1);  // waited out
  KT_EXPECT_EQ(t, B.regs[0x07], 0x66u);
  B.stretch_polls = 0;
  B.stretch_forever = true;  // SCL held low: the clock times out
  ktest_capture_buffer<512> cap;
  cap.start();
  // A clock that never rises gives the same error as an address nobody answers.
  KT_EXPECT_EQ(t, i2c_transfer(&adap, &msg, 1), -ENXIO);
  cap.stop();
  B.stretch_forever = false;
  i2c_del_adapter(&adap);
}

void t_registration(struct ktest *t) {
  // Without a readable SCL: two warnings and the no-clock-stretch limit.
  ktest_capture_buffer<1024> cap;
  cap.start();
  KT_ASSERT_EQ(t, add_bus(105, false), 0);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Not I2C compliant: can't read SCL"));
  KT_EXPECT_TRUE(t, cap.has("Bus may be unreliable"));
  KT_ASSERT_TRUE(t, adap.limits != nullptr);
  KT_EXPECT_EQ(t, adap.limits->flags, I2C_LIMIT_NO_CLOCK_STRETCH);
  u8 wr[2] = {0x08, 0x11};
  struct i2c_message msg = {0x50, 0, 2, wr};
  KT_EXPECT_EQ(t, i2c_transfer(&adap, &msg, 1), 1);
  i2c_del_adapter(&adap);
  // The bus test: a good bus passes; SDA held low refuses the adapter with 2.
  static const struct {
    // The value for bit_test: with SDA held low, 2 refuses the adapter, while 1 logs the same
    // message and registers it.
    int level;
    bool sda_stuck;
    int result;
    const char *message;
  } cases[] = {
      {2, false, 0, "bit bus: Test OK"},
      {2, true, -ENODEV, "bit bus: bus seems to be busy (scl=1, sda=0)"},
      {1, true, 0, "bit bus: bus seems to be busy (scl=1, sda=0)"},
  };
  int saved = bit_test;
  for (const auto &c : cases) {
    bit_test = c.level;
    // Set up by hand instead of through add_bus, which would reset B and lose sda_stuck before
    // registration tests the lines.
    B = bus();
    B.sda_stuck = c.sda_stuck;
    lines = {};
    lines.drive_sda = drive_sda;
    lines.drive_scl = drive_scl;
    lines.sense_sda = sense_sda;
    lines.sense_scl = sense_scl;
    lines.half_period_us = 1;
    lines.stretch_timeout = 2;
    memset(&adap, 0, sizeof(adap));
    strscpy(adap.name, "bit bus", sizeof(adap.name));
    adap.algo_private = &lines;
    adap.number = 106;
    ktest_capture_buffer<1024> c2;
    c2.start();
    int r = i2c_bit_add_numbered_bus(&adap);
    c2.stop();
    KT_EXPECT_EQ(t, r, c.result);
    if (!KT_EXPECT_TRUE(t, c2.has(c.message))) ktest_note("log: %s", c2.buf);
    // A refused adapter was never registered, so there is nothing to delete.
    if (r == 0) i2c_del_adapter(&adap);
  }
  // bit_test is global to the algorithm; left changed, it would affect adapters registered by
  // later tests.
  bit_test = saved;
}

// Controller drivers reach the algorithm's operations table.
void t_exports(struct ktest *t) {
  static const struct ktest_export algo_bit_exports[] = {
      KTEST_EXPORT(i2c_bit_algo),
  };
  ktest_expect_exported(t, algo_bit_exports);
}

const struct ktest_case algo_bit_cases[] = {
    KTEST_CASE(t_write_read), KTEST_CASE(t_address_naks), KTEST_CASE(t_block_reads),
    KTEST_CASE(t_ten_bit),    KTEST_CASE(t_stretching),   KTEST_CASE(t_registration),
    KTEST_CASE(t_exports),
};

}  // namespace

KTEST_SUITE(i2c_algo_bit, algo_bit_cases);
