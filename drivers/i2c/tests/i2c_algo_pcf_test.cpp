// Tests of the PCF8584 algorithm on a register model of the chip: S0, S1,
// the own-address register and S2, a target with a register file behind
// it, and a trace of the bus conditions and bytes the chip put on the bus.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"
#include "nolvo/i2c_algo_pcf.h"

namespace {

enum class mode { none, address, tx, rx };

struct chip {
  int ctl = 0;               // last S1 command
  int own = 0, s2 = 0, s0 = 0;
  int s2_high = 0;           // bits S2 reads back above its low 5
  bool pin = true, lrb = false, lab = false, busy = false;
  int busy_reads = 0;        // S1 reads that still show the bus busy (-1: for ever)
  bool pin_stuck = false;
  mode m = mode::none;
  bool ack = true;           // acknowledge the next received byte
  // The target.
  u16 address = 0x50;
  u8 regs[256] = {};
  u8 pointer = 0;
  bool first_data = false;
  int nak_data_at = -1;
  int data_index = 0;
  u8 rx = 0;                 // the byte the chip last received
  char trace[256] = {};
  int begins = 0, ends = 0;
};

struct chip C;
struct pcf_chip_ops ops;
struct i2c_adapter adap;

void note(const char *fmt, int v) {
  size_t n = strlen(C.trace);
  snprintf(C.trace + n, sizeof(C.trace) - n, fmt, v);
}

void mark(const char *s) { strlcat(C.trace, s, sizeof(C.trace)); }

void transmit(int v) {
  if (C.m == mode::address) {
    note("A%02x ", v);
    C.lrb = (v >> 1) != C.address;
    C.m = C.lrb ? mode::none : (v & 1) ? mode::rx : mode::tx;
    C.first_data = true;
  } else if (C.m == mode::tx) {
    note("W%02x ", v);
    C.lrb = C.data_index++ == C.nak_data_at;
    if (C.first_data)
      C.pointer = (u8)v;
    else
      C.regs[C.pointer++] = (u8)v;
    C.first_data = false;
  }
  C.pin = C.pin_stuck;
}

void write_reg(void *, int control, int v) {
  if (control) {
    C.ctl = v;
    C.ack = v & 1;
    if (!(v & 0x40)) return;  // serial interface off: a selection only
    if ((v & 0x06) == 0x04) {  // STA
      if (v & 0x80) {
        mark("S ");
        C.busy = true;
        C.m = mode::address;
        transmit(C.s0);
      } else {
        mark("Sr ");
        C.m = mode::address;
      }
    } else if ((v & 0x06) == 0x02) {  // STO
      mark("P ");
      C.busy = false;
      C.m = mode::none;
      C.pin = true;
    }
    return;
  }
  if (!(C.ctl & 0x40)) {
    if (C.ctl & 0x20)
      C.s2 = v & 0x1f;
    else
      C.own = v & 0xff;
    return;
  }
  C.s0 = v;
  if (C.busy && (C.m == mode::address || C.m == mode::tx)) transmit(v);
}

int read_reg(void *, int control) {
  if (control) {
    if (!(C.ctl & 0x40)) return C.ctl & 0x7f;
    bool busy = C.busy;
    if (C.busy_reads) {
      busy = true;
      if (C.busy_reads > 0) C.busy_reads--;
    }
    return (C.pin ? 0x80 : 0) | (C.lrb ? 0x08 : 0) | (C.lab ? 0x02 : 0) | (busy ? 0 : 0x01);
  }
  if (!(C.ctl & 0x40)) return (C.ctl & 0x20) ? C.s2 | C.s2_high : C.own;
  int v = C.rx;
  if (C.m == mode::rx) {  // reading S0 starts the next reception
    mark("R ");
    C.rx = C.regs[C.pointer++];
    if (!C.ack) C.m = mode::none;  // not acknowledged: the target lets go
    C.pin = C.pin_stuck;
  }
  return v;
}

int own_address(void *) { return 0x55; }
int clock_setting(void *) { return 0x1c; }
void wait_pin(void *) {}
void begin(void *) { C.begins++; }
void end(void *) { C.ends++; }

void reset_chip() {
  C = chip();
  for (int r = 0; r < 256; r++) C.regs[r] = (u8)(r ^ 0x5a);
  ops = {};
  ops.write_reg = write_reg;
  ops.read_reg = read_reg;
  ops.own_address = own_address;
  ops.clock_setting = clock_setting;
  ops.wait_pin = wait_pin;
  ops.begin_transfer = begin;
  ops.end_transfer = end;
  memset(&adap, 0, sizeof(adap));
  strscpy(adap.name, "pcf bus", sizeof(adap.name));
  adap.algo_private = &ops;
}

void t_transfers(struct ktest *t) {
  reset_chip();
  KT_ASSERT_EQ(t, i2c_pcf_add_bus(&adap), 0);
  KT_EXPECT_EQ(t, C.own, 0x55);
  KT_EXPECT_EQ(t, C.s2, 0x1c);
  KT_EXPECT_EQ(t, i2c_get_capabilities(&adap), 0x0eff000du);
  // A write, then a read of the same target.
  u8 wr[3] = {0x10, 0xab, 0xcd};
  u8 rd[3] = {};
  struct i2c_message msgs[2] = {{0x50, 0, 3, wr}, {0x50, I2C_MF_READ, 3, rd}};
  KT_EXPECT_EQ(t, i2c_transfer(&adap, msgs, 1), 1);
  KT_EXPECT_STREQ(t, C.trace, "S Aa0 W10 Wab Wcd P ");
  KT_EXPECT_EQ(t, C.regs[0x10], 0xabu);
  KT_EXPECT_EQ(t, C.regs[0x11], 0xcdu);
  C.trace[0] = 0;
  msgs[0].length = 1;
  KT_EXPECT_EQ(t, i2c_transfer(&adap, msgs, 2), 2);
  // The repeated start ends the write; four reads of S0 for three bytes.
  KT_EXPECT_STREQ(t, C.trace, "S Aa0 W10 Sr Aa1 R R R P ");
  const u8 want[3] = {0xab, 0xcd, 0x12 ^ 0x5a};
  KT_EXPECT_MEMEQ(t, rd, want, 3);
  KT_EXPECT_EQ(t, C.begins, 2);
  KT_EXPECT_EQ(t, C.ends, 2);
  // One byte: 0x40 to S1 before the first of two reads of S0.
  C.trace[0] = 0;
  C.pointer = 0x20;
  u8 one = 0;
  struct i2c_message m1 = {0x50, I2C_MF_READ, 1, &one};
  KT_EXPECT_EQ(t, i2c_transfer(&adap, &m1, 1), 1);
  KT_EXPECT_STREQ(t, C.trace, "S Aa1 R P ");
  KT_EXPECT_EQ(t, one, 0x20 ^ 0x5a);
  // SMBus through the emulation.
  struct i2c_board_record rec = {};
  strscpy(rec.type, "chip", sizeof(rec.type));
  rec.address = 0x50;
  struct i2c_client *client = i2c_new_client_device(&adap, &rec);
  KT_ASSERT_TRUE(t, !IS_ERR(client));
  KT_EXPECT_EQ(t, i2c_smbus_write_word_data(client, 0x30, 0x1234), 0);
  KT_EXPECT_EQ(t, i2c_smbus_read_word_data(client, 0x30), 0x1234);
  i2c_del_adapter(&adap);
}

void t_failures(struct ktest *t) {
  reset_chip();
  KT_ASSERT_EQ(t, i2c_pcf_add_bus(&adap), 0);
  adap.retries = 0;
  int saved = i2c_debug;
  i2c_debug = 2;
  u8 b[2] = {1, 2};
  static const struct {
    const char *name;
    u16 address;
    int nak_at, busy_reads;
    bool second_fails, stuck;
    int result;
    const char *message, *trace;
  } cases[] = {
      {"absent", 0x51, -1, 0, false, false, -EREMOTEIO, "i2c-algo-pcf.o: No LRB(1) in pcf_xfer", "S Aa2 P "},
      // A failed data phase counts the messages before it: none here.
      {"data nak", 0x50, 1, 0, false, false, 0, "i2c_write: error - no ack.", "S Aa0 W01 W02 P "},
      {"second message", 0x50, 3, 0, true, false, 1, "i2c_write: error - no ack.", "S Aa0 W01 W02 Sr Aa0 W01 W02 P "},
      {"bus busy", 0x50, -1, -1, false, false, -EIO, "Timeout waiting for Bus Busy", ""},
      {"bus busy a while", 0x50, -1, 10, false, false, 1, "", "S Aa0 W01 W02 P "},
      {"pin stuck", 0x50, -1, 0, false, true, -EREMOTEIO, "Timeout waiting for PIN(1) in pcf_xfer", "S Aa0 P "},
  };
  for (const auto &c : cases) {
    ktest_note("%s", c.name);
    C.trace[0] = 0;
    C.data_index = 0;
    C.nak_data_at = c.nak_at;
    C.busy_reads = c.busy_reads;
    C.pin_stuck = c.stuck;
    struct i2c_message msgs[2] = {{c.address, 0, 2, b}, {c.address, 0, 2, b}};
    ktest_capture_buffer<1024> cap;
    cap.start();
    int r = i2c_transfer(&adap, msgs, c.second_fails ? 2 : 1);
    cap.stop();
    KT_EXPECT_EQ(t, r, c.result);
    if (!KT_EXPECT_TRUE(t, cap.has(c.message))) ktest_note("log: %s", cap.buf);
    KT_EXPECT_STREQ(t, C.trace, c.trace);
    C.pin_stuck = false;
    C.pin = true;
    C.busy = false;
    C.m = mode::none;
  }
  // Lost arbitration: the interface is reset and re-enabled.
  C.trace[0] = 0;
  C.lab = true;
  struct i2c_message m = {0x50, 0, 2, b};
  KT_EXPECT_EQ(t, i2c_transfer(&adap, &m, 1), -EINTR);
  KT_EXPECT_EQ(t, C.ctl, 0x40);
  i2c_debug = saved;
  i2c_del_adapter(&adap);
}

void t_detection(struct ktest *t) {
  // Each step of detection, failed by one register of the model.
  static const struct {
    int step;
    const char *message;
  } cases[] = {{0, nullptr},
               {1, "can't select S0 (0x01)"},
               {2, "can't set S0"},
               {3, "can't select S2"},
               {4, "can't set S2"},
               {5, "can't select S1` (0x80)"},
               {6, nullptr}};
  int saved = i2c_debug;
  i2c_debug = 2;
  for (const auto &c : cases) {
    reset_chip();
    static int step;
    step = c.step;
    if (step == 1 || step == 3)
      ops.read_reg = [](void *ctx, int control) {
        if (control && ((step == 1 && C.ctl == 0x80) || (step == 3 && C.ctl == 0xa0))) return (C.ctl & 0x7f) | 1;
        return read_reg(ctx, control);
      };
    if (step == 2) ops.own_address = [](void *) { return 0x155; };
    if (step == 4) ops.clock_setting = [](void *) { return 0x3c; };
    if (step == 5) C.busy_reads = -1;
    if (step == 6) C.s2_high = 0xe0;  // bits above the low 5 do not matter
    ktest_capture_buffer<1024> cap;
    cap.start();
    int r = i2c_pcf_add_bus(&adap);
    cap.stop();
    ktest_note("step %d", c.step);
    if (!c.message) {
      KT_EXPECT_EQ(t, r, 0);
      if (r == 0) i2c_del_adapter(&adap);
      continue;
    }
    KT_EXPECT_EQ(t, r, -ENXIO);
    if (!KT_EXPECT_TRUE(t, cap.has(c.message))) ktest_note("log: %s", cap.buf);
    KT_EXPECT_FALSE(t, cap.has("detected and initialized"));
  }
  i2c_debug = saved;
}

const struct ktest_case algo_pcf_cases[] = {
    KTEST_CASE(t_transfers),
    KTEST_CASE(t_failures),
    KTEST_CASE(t_detection),
};

}  // namespace

KTEST_SUITE(i2c_algo_pcf, algo_pcf_cases);
