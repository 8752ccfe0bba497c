// Tests of the PCA9564/PCA9665 algorithm on a register model of both chips:
// the direct and indirect registers, the status codes of a target with a
// register file behind it, injected bus faults, and a trace of what the
// chip put on the bus.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"
#include "nolvo/i2c_algo_pca.h"

// Runs the PCA algorithm against a register model that can act as either chip. A control register
// write with ENSIO set and SI clear starts a bus step: reg_write handles start and stop itself and
// leaves address and data bytes to go, which picks the next status from the last one. C, ops and
// adap are shared, so setup must come before each registration, and t_failures clears the trace
// and counters between its cases. In the traces S, Sr and P are start, repeated start and stop, A
// and W carry a byte in hex, and R+ or R- is a received byte with or without acknowledge.
extern int console_loglevel;

namespace {

struct chip {
  bool is9665 = false;
  // 0xf8 is the model's idle status: a start from it is a fresh one, and without a start nothing
  // happens on the bus.
  int status = 0xf8, con = 0, dat = 0, own = 0, timeout = 0, ptr = 0;
  // The PCA9665's indirect registers, reached through I2C_PCA_ADR after ptr has been written to
  // I2C_PCA_STA.
  int ind[8] = {};
  bool preset_armed = false;
  int resets = 0, con_writes = 0, waits = 0;
  // waits is raised before the comparison, so -1 never matches; odd_at = 0 is never reached for
  // the same reason.
  int fail_wait_at = -1;     // this wait_done (counted from 1) times out
  int busy_reads = 0;        // status reads that show a busy bus (-1: for ever)
  int status_reads = 0;
  int odd_at = 0;            // this status read (counted from 1) shows an unknown code
  int inject = -1;           // the status of the next bus operation instead of the target's answer
  // The target.
  u16 address = 0x50;
  u8 regs[256] = {};
  u8 pointer = 0;
  bool first = false;
  // data_index runs on over a repeated start, so nak_data_at = 2 means the first byte of a second
  // message after a two-byte first one.
  int nak_data_at = -1, data_index = 0;
  char trace[256] = {};
};

struct chip C;
struct pca_chip_ops ops;
struct i2c_adapter adap;

// Appends to the trace, so a test empties it by setting its first character to 0.
void note(const char *fmt, int v) {
  size_t n = strlen(C.trace);
  snprintf(C.trace + n, sizeof(C.trace) - n, fmt, v);
}

// Leaves the indirect registers alone; the PCA9665's preset clears those itself.
void bus_reset() {
  C.status = 0xf8;
  C.con = 0;
}

// One address or data step. The statuses with no branch here, such as 0x20, 0x30, 0x48 and 0x58
// after a missing acknowledge, stay as they are until a start or stop.
void go() {
  int s = C.status;
  // The injected status replaces one step and is used up. It returns before anything is noted, so
  // a fault injected at the address leaves only the start in the trace.
  if (C.inject >= 0) {
    C.status = C.inject;
    C.inject = -1;
    return;
  }
  if (s == 0x08 || s == 0x10) {
    note("A%02x ", C.dat);
    // 0xa0 and 0xa1 both give 0x50 here; bit 0 then chooses between the write and read statuses.
    bool here = (C.dat >> 1) == C.address;
    C.first = true;
    C.status = (C.dat & 1) ? (here ? 0x40 : 0x48) : (here ? 0x18 : 0x20);
  } else if (s == 0x18 || s == 0x28) {
    note("W%02x ", C.dat);
    if (C.first)
      C.pointer = (u8)C.dat;
    else
      C.regs[C.pointer++] = (u8)C.dat;
    C.first = false;
    // The byte is stored even when refused; only the status differs.
    C.status = C.data_index++ == C.nak_data_at ? 0x30 : 0x28;
  } else if (s == 0x40 || s == 0x50) {
    // AA must be set or cleared before the byte is received: it decides between 0x50, after which
    // another byte can follow, and 0x58, which ends the read.
    bool ack = C.con & I2C_PCA_CON_AA;
    C.dat = C.regs[C.pointer++];
    strlcat(C.trace, ack ? "R+ " : "R- ", sizeof(C.trace));
    C.status = ack ? 0x50 : 0x58;
  }
}

void reg_write(void *, int reg, int v) {
  switch (reg) {
  case I2C_PCA_STA:
    // The same register offset selects an indirect register on the PCA9665 and sets the timeout on
    // the PCA9564.
    if (C.is9665)
      C.ptr = v & 7;
    else
      C.timeout = v;
    return;
  case I2C_PCA_DAT:
    C.dat = v & 0xff;
    return;
  case I2C_PCA_ADR:
    if (!C.is9665) {
      C.own = v;
      return;
    }
    if (C.ptr == I2C_PCA_IPRESET) {
      // The reset takes two writes in order: 0x5a counts only after 0xa5. It wipes the indirect
      // registers, so the clock settings have to be written again afterwards.
      if (v == 0xa5) {
        C.preset_armed = true;
      } else if (v == 0x5a && C.preset_armed) {
        C.preset_armed = false;
        C.resets++;
        memset(C.ind, 0, sizeof(C.ind));
        bus_reset();
      }
      return;
    }
    C.ind[C.ptr] = v;
    return;
  }
  C.con_writes++;
  C.con = v;
  // With the interface off or SI still set, the value is stored but nothing moves on the bus.
  if (!(v & I2C_PCA_CON_ENSIO) || (v & I2C_PCA_CON_SI)) return;
  if (v & I2C_PCA_CON_STO) {
    strlcat(C.trace, "P ", sizeof(C.trace));
    C.status = 0xf8;
  } else if (v & I2C_PCA_CON_STA) {
    // After lost arbitration (0x38) the chip no longer owns the bus, so the next start is a fresh
    // one and not a repeated one.
    bool fresh = C.status == 0xf8 || C.status == 0x38;
    strlcat(C.trace, fresh ? "S " : "Sr ", sizeof(C.trace));
    C.status = fresh ? 0x08 : 0x10;
  } else if (C.status != 0xf8) {
    go();
  }
}

int reg_read(void *, int reg) {
  switch (reg) {
  case I2C_PCA_STA:
    // A negative count is never lowered, so the bus stays busy. These reads return before
    // status_reads is raised and do not count towards odd_at.
    if (C.busy_reads) {
      if (C.busy_reads > 0) C.busy_reads--;
      return 0x08;
    }
    // The unknown code shows for one read only; C.status is untouched, so the next read gives the
    // real state and the transfer can go on.
    if (++C.status_reads == C.odd_at) return 0xe8;
    return C.status;
  case I2C_PCA_DAT:
    return C.dat;
  case I2C_PCA_ADR:
    return C.is9665 ? C.ind[C.ptr] : C.own & 0x0f;  // the PCA9564 model keeps 4 bits of what is written there
  }
  return C.con;
}

int wait_done(void *) { return ++C.waits != C.fail_wait_at; }
void chip_reset(void *) {
  C.resets++;
  bus_reset();
}

// Only prepares the model and the adapter; the caller registers it, after changing what it needs,
// such as the bus number.
void setup(bool is9665, int clock) {
  C = chip();
  C.is9665 = is9665;
  for (int r = 0; r < 256; r++) C.regs[r] = (u8)(r ^ 0x5a);
  ops = {};
  ops.reg_write = reg_write;
  ops.reg_read = reg_read;
  ops.wait_done = wait_done;
  ops.chip_reset = chip_reset;
  ops.requested_clock = clock;
  memset(&adap, 0, sizeof(adap));
  strscpy(adap.name, "pca bus", sizeof(adap.name));
  adap.algo_private = &ops;
}

void t_clock(struct ktest *t) {
  static const struct {
    bool is9665;
    int request;
    int mode, low, high;  // PCA9564: the clock code in `mode`
    const char *warning, *logged;
  } cases[] = {
      {true, 400000, 1, 44, 20, nullptr, "pca bus: Clock frequency is 400000Hz"},
      {true, 50000, 0, 255, 255, "I2C clock speed too low. Using 60.3kHz.", "Clock frequency is 60300Hz"},
      {true, 60300, 0, 255, 255, nullptr, "Clock frequency is 60300Hz"},
      {true, 64700, 0, 255, 217, nullptr, "Clock frequency is 64700Hz"},
      {true, 64800, 0, 254, 216, nullptr, "Clock frequency is 64800Hz"},
      {true, 100000, 0, 157, 134, nullptr, "Clock frequency is 100000Hz"},
      {true, 1000000, 2, 17, 9, nullptr, "Clock frequency is 1000000Hz"},
      {true, 2000000, 3, 14, 5, "I2C clock speed too high. Using 1265.8kHz.", "Clock frequency is 1265800Hz"},
      {false, 100000, 5, 0, 0, "Invalid I2C clock speed selected. Using default 59kHz.", "Clock frequency is 59kHz"},
      {false, 330000, 0, 0, 0, nullptr, "Clock frequency is 330kHz"},
      {false, 36000, 7, 0, 0, nullptr, "Clock frequency is 36kHz"},
      {false, 3, 3, 0, 0, "based on index is deprecated", "Clock frequency is 146kHz"},
      {false, -1, 5, 0, 0, "Invalid I2C clock speed", "Clock frequency is 59kHz"},
  };
  for (const auto &c : cases) {
    ktest_note("%s %d", c.is9665 ? "PCA9665" : "PCA9564", c.request);
    setup(c.is9665, c.request);
    ktest_capture_buffer<1024> cap;
    cap.start();
    int r = i2c_pca_add_bus(&adap);
    cap.stop();
    KT_ASSERT_EQ(t, r, 0);
    KT_EXPECT_TRUE(t, cap.has(c.is9665 ? "pca bus: PCA9665 detected." : "pca bus: PCA9564 detected."));
    KT_EXPECT_EQ(t, ops.chip_kind, c.is9665 ? I2C_PCA_CHIP_9665 : I2C_PCA_CHIP_9564);
    if (!KT_EXPECT_TRUE(t, cap.has(c.logged))) ktest_note("log: %s", cap.buf);
    // Without an expected warning, no message may begin with "I" after the adapter name, as the
    // clock speed warnings do.
    KT_EXPECT_EQ(t, c.warning != nullptr, cap.has(c.warning ? c.warning : "pca bus: I"));
    KT_EXPECT_EQ(t, C.resets, 1);
    if (c.is9665) {
      KT_EXPECT_EQ(t, ops.speed_mode, c.mode);
      KT_EXPECT_EQ(t, ops.scl_low_count, c.low);
      KT_EXPECT_EQ(t, ops.scl_high_count, c.high);
      // Re-applied after the parallel reset.
      KT_EXPECT_EQ(t, C.ind[I2C_PCA_IMODE], c.mode);
      KT_EXPECT_EQ(t, C.ind[I2C_PCA_ISCLL], c.low);
      KT_EXPECT_EQ(t, C.ind[I2C_PCA_ISCLH], c.high);
      KT_EXPECT_EQ(t, C.con, I2C_PCA_CON_ENSIO);
      // Both branches keep the period 3 × (low + high) + rise + fall = 1000000 / k.
      int k = (c.request < 60300 ? 60300 : c.request > 1265800 ? 1265800 : c.request) / 100;
      static const int rise_fall[4] = {127, 58, 22, 22};
      int period = 3 * (c.low + c.high) + rise_fall[c.mode];
      // The counts are whole numbers, so the period may fall a little short of the ideal, by at
      // most 9, but never exceed it.
      KT_EXPECT_TRUE(t, period <= 1000000 / k && period >= 1000000 / k - 9);
      KT_EXPECT_TRUE(t, c.low <= 255 && c.high <= 255);
    } else {
      KT_EXPECT_EQ(t, ops.clock_code, c.mode);
      KT_EXPECT_EQ(t, C.con, I2C_PCA_CON_ENSIO | c.mode);
    }
    i2c_del_adapter(&adap);
  }
}

void t_transfers(struct ktest *t) {
  for (int kind = 0; kind < 2; kind++) {
    bool is9665 = kind == 1;
    ktest_note("%s", is9665 ? "PCA9665" : "PCA9564");
    setup(is9665, is9665 ? 400000 : 59000);
    adap.number = 7;
    KT_ASSERT_EQ(t, i2c_pca_add_numbered_bus(&adap), 0);
    KT_EXPECT_EQ(t, adap.number, 7);
    KT_EXPECT_EQ(t, i2c_get_capabilities(&adap), 0x0eff0009u);
    u8 wr[3] = {0x10, 0xab, 0xcd};
    u8 rd[3] = {};
    struct i2c_message msgs[2] = {{0x50, 0, 3, wr}, {0x50, I2C_MF_READ, 3, rd}};
    // Both levels are global, so they are put back right after the one transfer whose log is
    // examined.
    int saved = i2c_pca_debug, level = console_loglevel;
    i2c_pca_debug = 2;
    console_loglevel = 8;  // the traces are debug messages
    ktest_capture_buffer<2048> cap;
    cap.start();
    int r = i2c_transfer(&adap, msgs, 1);
    cap.stop();
    i2c_pca_debug = saved;
    console_loglevel = level;
    KT_EXPECT_EQ(t, r, 1);
    KT_EXPECT_STREQ(t, C.trace, "S Aa0 W10 Wab Wcd P ");
    KT_EXPECT_EQ(t, C.regs[0x10], 0xabu);
    KT_EXPECT_EQ(t, C.regs[0x11], 0xcdu);
    if (!KT_EXPECT_TRUE(t, cap.has("    [00] WR 3 bytes to 0x50 [0xa0, 0x10, 0xab, 0xcd]"))) ktest_note("log: %s", cap.buf);
    KT_EXPECT_TRUE(t, cap.has("=== SLAVE ADDRESS 0x50+W=0xa0"));
    KT_EXPECT_TRUE(t, cap.has("}}} transferred 1/1 messages. status is 0xf8."));
    // Three bytes: the first two acknowledged, the third not, after a repeated start.
    C.trace[0] = 0;
    msgs[0].length = 1;
    KT_EXPECT_EQ(t, i2c_transfer(&adap, msgs, 2), 2);
    KT_EXPECT_STREQ(t, C.trace, "S Aa0 W10 Sr Aa1 R+ R+ R- P ");
    const u8 want[3] = {0xab, 0xcd, 0x12 ^ 0x5a};
    KT_EXPECT_MEMEQ(t, rd, want, 3);
    // One byte, and an empty list.
    C.trace[0] = 0;
    // No write sets the pointer before this read, so the test places it.
    C.pointer = 0x20;
    u8 one = 0;
    struct i2c_message m1 = {0x50, I2C_MF_READ, 1, &one};
    KT_EXPECT_EQ(t, i2c_transfer(&adap, &m1, 1), 1);
    KT_EXPECT_STREQ(t, C.trace, "S Aa1 R- P ");
    KT_EXPECT_EQ(t, one, 0x20 ^ 0x5a);
    // Called through the operations table, so the algorithm itself gets the empty list.
    KT_EXPECT_EQ(t, adap.xfer_ops->transfer(&adap, msgs, 0), 0);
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
}

void t_failures(struct ktest *t) {
  static const struct {
    const char *name;
    u16 address;
    bool read, two;
    // -1 turns off nak_at, fail_wait and inject, and 0 turns off busy and odd; a busy of -1 means
    // a bus that never becomes free.
    int nak_at, fail_wait, inject, busy, odd;
    int result;
    const char *message, *trace;
    int resets;
  } cases[] = {
      {"absent write", 0x51, false, false, -1, -1, -1, 0, 0, -ENXIO, "NOT ACK received after SLA+W", "S Aa2 P ", 0},
      {"absent read", 0x51, true, false, -1, -1, -1, 0, 0, -ENXIO, "NOT ACK received after SLA+R", "S Aa3 P ", 0},
      {"data nak", 0x50, false, false, 0, -1, -1, 0, 0, -EIO, "NOT ACK received after data byte", "S Aa0 W01 P ", 0},
      {"second message nak", 0x50, false, true, 2, -1, -1, 0, 0, -EIO, "after data byte", "S Aa0 W01 W02 Sr Aa0 W01 P ",
       0},
      {"start times out", 0x50, false, false, -1, 1, -1, 0, 0, -EIO, "=== START", "S ", 0},
      {"byte times out", 0x50, false, false, -1, 3, -1, 0, 0, -EIO, "=== WRITE 0x01", "S Aa0 W01 ", 0},
      {"arbitration lost", 0x50, false, false, -1, -1, 0x38, 0, 0, -EIO, "Arbitration lost", "S S ", 0},
      {"sda stuck", 0x50, false, false, -1, -1, 0x70, 0, 0, -EIO, "BUS ERROR - SDA Stuck low", "S ", 1},
      {"scl stuck", 0x50, false, false, -1, -1, 0x78, 0, 0, -EIO, "BUS ERROR - SCL Stuck low", "S ", 1},
      {"scl stuck 0x90", 0x50, false, false, -1, -1, 0x90, 0, 0, -EIO, "BUS ERROR - SCL Stuck low", "S ", 1},
      {"illegal start", 0x50, false, false, -1, -1, 0x00, 0, 0, -EIO, "BUS ERROR - Illegal START or STOP", "S ", 1},
      {"bus busy", 0x50, false, false, -1, -1, -1, -1, 0, -EBUSY, "", "", 0},
      {"bus busy a while", 0x50, false, false, -1, -1, -1, 2, 0, 1, "", "S Aa0 W01 W02 P ", 0},
      {"unknown state", 0x50, false, false, -1, -1, -1, 0, 3, 1, "unhandled SIO state 0xe8", "S Aa0 W01 W02 P ", 0},
  };
  for (int kind = 0; kind < 2; kind++) {
    bool is9665 = kind == 1;
    setup(is9665, is9665 ? 100000 : 88000);
    KT_ASSERT_EQ(t, i2c_pca_add_bus(&adap), 0);
    // One attempt per case, so each trace shows a single pass.
    adap.retries = 0;
    adap.timeout = 50;
    int saved = i2c_pca_debug, level = console_loglevel;
    i2c_pca_debug = 3;
    console_loglevel = 8;
    u8 b[2] = {1, 2};
    u8 rb[2] = {};
    for (const auto &c : cases) {
      ktest_note("%s %s", is9665 ? "PCA9665" : "PCA9564", c.name);
      C.trace[0] = 0;
      C.nak_data_at = c.nak_at;
      C.waits = 0;
      C.fail_wait_at = c.fail_wait;
      C.busy_reads = c.busy;
      C.odd_at = c.odd;
      C.status_reads = 0;
      C.data_index = 0;
      // Registration reset the chip once already; cleared, the counter shows only resets made
      // during the transfer.
      C.resets = 0;
      C.con_writes = 0;
      struct i2c_message msgs[2] = {{c.address, 0, 2, b}, {c.address, 0, 2, b}};
      if (c.read) msgs[0] = {c.address, I2C_MF_READ, 2, rb};
      ktest_capture_buffer<4096> cap;
      cap.start();
      C.inject = c.inject;  // the answer to the address
      int r = i2c_transfer(&adap, msgs, c.two ? 2 : 1);
      cap.stop();
      KT_EXPECT_EQ(t, r, c.result);
      if (!KT_EXPECT_TRUE(t, cap.has(c.message))) ktest_note("log: %s", cap.buf);
      KT_EXPECT_STREQ(t, C.trace, c.trace);
      KT_EXPECT_EQ(t, C.resets, c.resets);
      // On a busy bus the algorithm must give up without writing the control register at all.
      if (c.result == -EBUSY) KT_EXPECT_EQ(t, C.con_writes, 0);
      // The preset zeroed the indirect registers, so a matching count shows that the clock
      // settings were written again after the reset.
      if (c.resets && is9665) KT_EXPECT_EQ(t, C.ind[I2C_PCA_ISCLL], ops.scl_low_count);
      // chip_reset cleared the control register; ENSIO with clock code 4, the one for 88 kHz,
      // shows that it was set up again.
      if (c.resets && !is9665) KT_EXPECT_EQ(t, C.con, I2C_PCA_CON_ENSIO | 4);
      // The bus is idle again for the next case.
      C.status = 0xf8;
      C.busy_reads = 0;
      // A case that ends before the address never uses its injected status, so it is cleared here.
      C.inject = -1;
    }
    i2c_pca_debug = saved;
    console_loglevel = level;
    i2c_del_adapter(&adap);
  }
}

const struct ktest_case algo_pca_cases[] = {
    KTEST_CASE(t_clock),
    KTEST_CASE(t_transfers),
    KTEST_CASE(t_failures),
};

}  // namespace

KTEST_SUITE(i2c_algo_pca, algo_pca_cases);
