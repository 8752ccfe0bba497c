// Tests of I2C transfers: retries of "again", the adapter's limits, a
// suspended adapter, the generic recovery on a line model and its set-up
// (with lines that come late), and DMA-safe buffers.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/bitops.h"
#include "nolvo/slab.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"
#include "nolvo/gpio_consumer.h"
#include "i2c_model.h"
#include "../../gpio/tests/gpio_test_chip.h"

namespace {

struct i2c_model model;

int add_model(int number) {
  memset(&model, 0, sizeof(model));
  model.targets[0].address = 0x50;
  return i2c_model_add(&model, "xfer model", number, false);
}

void t_retries(struct ktest *t) {
  KT_ASSERT_EQ(t, add_model(80), 0);
  static const struct {
    int retries, again;
    int result;
    unsigned int attempts;
  } cases[] = {
      {3, -1, -EAGAIN, 4},  // always again: 1 + retries attempts
      {3, 2, 1, 3},         // two agains, then done
      {0, 1, -EAGAIN, 1},
      {-1, 0, 0, 0},        // negative retries: no attempt
  };
  u8 byte = 0;
  for (const auto &c : cases) {
    model.adap.retries = c.retries;
    model.again_left = c.again;
    model.transfers = 0;
    struct i2c_message msg = {0x50, 0, 1, &byte};
    KT_EXPECT_EQ(t, i2c_transfer(&model.adap, &msg, 1), c.result);
    KT_EXPECT_EQ(t, model.transfers, c.attempts);
  }
  model.adap.retries = 0;
  model.again_left = 0;
  // An absent target's NAK comes back as is; a null array is refused.
  struct i2c_message absent = {0x51, 0, 1, &byte};
  KT_EXPECT_EQ(t, i2c_transfer(&model.adap, &absent, 1), -ENXIO);
  {
    ktest_capture_buffer<1024> cap;
    cap.start();
    KT_EXPECT_EQ(t, i2c_transfer(&model.adap, nullptr, 1), -EINVAL);
    cap.stop();
  }
  i2c_del_adapter(&model.adap);
}

void t_limits(struct ktest *t) {
  KT_ASSERT_EQ(t, add_model(81), 0);
  static const struct {
    struct i2c_adapter_limits limits;
    int count;
    u16 len0, len1;
    bool read1;
    int result;
    const char *reason;
  } cases[] = {
      {{I2C_LIMIT_COMBINED, 0, 4, 4, 8, 8}, 3, 1, 1, false, -EOPNOTSUPP, "too many messages"},
      {{I2C_LIMIT_COMBINED, 0, 4, 4, 8, 8}, 2, 6, 6, true, 2, nullptr},  // above write_limit, within the pair limits
      {{I2C_LIMIT_COMBINED, 0, 4, 4, 8, 2}, 2, 6, 6, true, -EOPNOTSUPP, "msg too long (addr 0x0050, size 6, read)"},
      {{I2C_LIMIT_COMBINED | I2C_LIMIT_COMB_READ_SECOND, 0, 0, 0, 0, 0}, 2, 1, 1, false, -EOPNOTSUPP,
       "2nd comb msg must be read"},
      {{0, 0, 4, 0, 0, 0}, 1, 5, 0, false, -EOPNOTSUPP, "adapter quirk: msg too long (addr 0x0050, size 5, write)"},
      {{I2C_LIMIT_NO_ZERO_LEN_WRITE, 0, 0, 0, 0, 0}, 1, 0, 0, false, -EOPNOTSUPP, "no zero length"},
      {{0, 2, 0, 0, 0, 0}, 3, 1, 1, false, -EOPNOTSUPP, "too many messages"},
  };
  u8 buf[3][16] = {};
  for (const auto &c : cases) {
    model.adap.limits = &c.limits;
    struct i2c_message msgs[3] = {{0x50, 0, c.len0, buf[0]},
                                  {0x50, (u16)(c.read1 ? I2C_MF_READ : 0), c.len1, buf[1]},
                                  {0x50, 0, 1, buf[2]}};
    model.transfers = 0;
    ktest_capture_buffer<1024> cap;
    cap.start();
    int r = i2c_transfer(&model.adap, msgs, c.count);
    cap.stop();
    KT_EXPECT_EQ(t, r, c.result);
    if (c.reason && !KT_EXPECT_TRUE(t, cap.has(c.reason))) ktest_note("log: %s", cap.buf);
    KT_EXPECT_EQ(t, model.transfers, c.result > 0 ? 1u : 0u);  // a refused transfer never reaches the adapter
  }
  model.adap.limits = nullptr;
  i2c_del_adapter(&model.adap);
}

void t_suspended(struct ktest *t) {
  KT_ASSERT_EQ(t, add_model(82), 0);
  set_bit(I2C_ADAPTER_SUSPENDED, &model.adap.state_bits);
  u8 byte = 0;
  struct i2c_message msg = {0x50, 0, 1, &byte};
  ktest_capture_buffer<4096> cap;
  cap.start();
  KT_EXPECT_EQ(t, i2c_transfer(&model.adap, &msg, 1), -ESHUTDOWN);
  KT_EXPECT_EQ(t, i2c_transfer(&model.adap, &msg, 1), -ESHUTDOWN);
  union smbus_data data;
  KT_EXPECT_EQ(t, i2c_smbus_xfer(&model.adap, 0x50, 0, SMBUS_READ, 0, SMBUS_PROTO_BYTE_DATA, &data), -ESHUTDOWN);
  cap.stop();
  KT_EXPECT_EQ(t, cap.count("Transfer while suspended"), 1u);
  // A warning with the bus and adapter names once, not a device message around them.
  KT_EXPECT_EQ(t, cap.count("i2c-82: Transfer while suspended"), 1u);
  KT_EXPECT_FALSE(t, cap.has("i2c-82: i2c i2c-82"));
  KT_EXPECT_TRUE(t, cap.has("WARNING:"));
  KT_EXPECT_EQ(t, model.transfers, 0u);
  clear_bit(I2C_ADAPTER_SUSPENDED, &model.adap.state_bits);
  KT_EXPECT_EQ(t, i2c_transfer(&model.adap, &msg, 1), 1);
  i2c_del_adapter(&model.adap);
}

// ---- recovery on a line model ---------------------------------------------------------------------

// Two open-drain lines; a target holds SDA low until `sda_release_after`
// falling SCL edges have passed (-1: forever), or holds SCL low.
struct lines {
  int scl, sda;          // what the controller drives
  bool scl_stuck;
  int sda_release_after;
  int falling_edges;
  char trace[64];        // 'C'/'c' SCL high/low, 'D'/'d' SDA high/low
  unsigned int n;
  int prepares, unprepares;
} L;

void note(char c) {
  if (L.n < sizeof(L.trace) - 1) L.trace[L.n++] = c;
}
int bus_sda() { return L.sda && !(L.sda_release_after < 0 || L.falling_edges < L.sda_release_after); }
int get_scl(struct i2c_adapter *) { return L.scl && !L.scl_stuck; }
void set_scl(struct i2c_adapter *, int v) {
  if (L.scl && !v) L.falling_edges++;
  L.scl = v;
  note(v ? 'C' : 'c');
}
int get_sda(struct i2c_adapter *) { return bus_sda(); }
void set_sda(struct i2c_adapter *, int v) {
  L.sda = v;
  note(v ? 'D' : 'd');
}
void prepare(struct i2c_adapter *) { L.prepares++; }
void unprepare(struct i2c_adapter *) { L.unprepares++; }

void t_recovery(struct ktest *t) {
  static const struct {
    bool scl_stuck, with_get_sda, with_set_sda;
    int release_after;
    int result;
    int pulses;
  } cases[] = {
      {true, true, true, -1, -EBUSY, 0},   // SCL held low: no pulse
      {false, true, true, 3, 0, 3},        // SDA freed after three pulses
      {false, true, true, -1, -EBUSY, 9},  // never freed
      {false, false, true, -1, 0, 9},      // no way to look at the bus: nine pulses, success
      {false, true, false, 1, 0, 1},
  };
  struct i2c_adapter adap = {};
  strscpy(adap.name, "lines", sizeof(adap.name));
  device_initialize(&adap.dev);
  adap.dev.release = [](struct device *) {};  // static to the case
  dev_set_name(&adap.dev, "recovery-lines");
  for (const auto &c : cases) {
    memset(&L, 0, sizeof(L));
    L.scl = L.sda = 1;
    L.scl_stuck = c.scl_stuck;
    L.sda_release_after = c.release_after;
    struct i2c_recovery_record rec = {};
    rec.recover = i2c_generic_scl_recovery;
    rec.get_scl = get_scl;
    rec.set_scl = set_scl;
    rec.get_sda = c.with_get_sda ? get_sda : nullptr;
    rec.set_sda = c.with_set_sda ? set_sda : nullptr;
    rec.prepare = prepare;
    rec.unprepare = unprepare;
    adap.recovery = &rec;
    ktest_capture_buffer<512> cap;
    cap.start();
    KT_EXPECT_EQ(t, i2c_recover_bus(&adap), c.result);
    cap.stop();
    KT_EXPECT_EQ(t, L.falling_edges, c.pulses);
    KT_EXPECT_EQ(t, cap.has("SCL is stuck low, exit recovery"), c.scl_stuck);
    KT_EXPECT_EQ(t, L.prepares, 1);
    KT_EXPECT_EQ(t, L.unprepares, 1);
    if (c.with_set_sda && c.pulses == 3)  // SDA follows SCL half a cycle later: a stop after every pulse
      KT_EXPECT_STREQ(t, L.trace, "CDcdCDcdCDcdCD");
  }
  adap.recovery = nullptr;
  KT_EXPECT_EQ(t, i2c_recover_bus(&adap), -EOPNOTSUPP);
  put_device(&adap.dev);
}

// The set-up's checks of a driver's record (no GPIO lines on the adapter).
void t_recovery_setup(struct ktest *t) {
  static const struct {
    bool generic, with_scl, with_get_sda;
    bool kept;
    const char *message;
  } cases[] = {
      {true, false, true, false, "Not using recovery: no {get|set}_scl() found"},
      {true, true, false, false, "Not using recovery: either get_sda() or set_sda() needed"},
      {true, true, true, true, nullptr},
  };
  for (const auto &c : cases) {
    struct i2c_recovery_record rec = {};
    rec.recover = c.generic ? i2c_generic_scl_recovery : nullptr;
    if (c.with_scl) {
      rec.get_scl = get_scl;
      rec.set_scl = set_scl;
    }
    rec.get_sda = c.with_get_sda ? get_sda : nullptr;
    memset(&model, 0, sizeof(model));
    model.adap.recovery = &rec;
    ktest_capture_buffer<1024> cap;
    cap.start();
    KT_ASSERT_EQ(t, i2c_model_add(&model, "recovery model", 83, false), 0);
    cap.stop();
    KT_EXPECT_EQ(t, model.adap.recovery != nullptr, c.kept);
    if (c.message && !KT_EXPECT_TRUE(t, cap.has(c.message))) ktest_note("log: %s", cap.buf);
    i2c_del_adapter(&model.adap);
  }
}

// The generic recovery over two GPIO lines named "scl" and "sda" of the adapter.
struct gpio_test_chip rec_chip;

void t_recovery_gpio_lines(struct ktest *t) {
  memset(&rec_chip, 0, sizeof(rec_chip));
  rec_chip.input[0] = 1;  // the pull-up: a released SCL reads high
  KT_ASSERT_EQ(t, gpio_test_chip_add(&rec_chip, "kt-i2c-rec", 2, -1, nullptr), 0);
  static const struct gpio_lookup_entry entries[] = {{"kt-i2c-rec", 0, "scl", 0, 0}, {"kt-i2c-rec", 1, "sda", 0, 0}, {}};
  static struct gpio_lookup_table table = {{}, "i2c-84", entries};
  gpiod_add_lookup_table(&table);
  struct i2c_recovery_record rec = {};
  memset(&model, 0, sizeof(model));
  model.adap.recovery = &rec;
  ktest_capture_buffer<1024> cap;
  cap.start();
  int r = i2c_model_add(&model, "gpio recovery", 84, false);
  cap.stop();
  KT_ASSERT_EQ(t, r, 0);
  KT_EXPECT_TRUE(t, cap.has("using generic GPIOs for recovery"));
  KT_ASSERT_TRUE(t, model.adap.recovery == &rec);
  KT_EXPECT_TRUE(t, rec.recover == i2c_generic_scl_recovery);
  KT_EXPECT_TRUE(t, rec.scl_line != nullptr && rec.sda_line != nullptr);
  KT_EXPECT_TRUE(t, rec.get_sda != nullptr);
  KT_EXPECT_TRUE(t, rec.set_sda == nullptr);  // SDA is an input
  KT_EXPECT_EQ(t, rec_chip.is_out[0], 0u);    // SCL left released (open drain)
  static const struct {
    bool sda_follows_scl;  // SDA released by the target once SCL rises
    int result;
    unsigned int scl_changes;
  } cases[] = {{true, 0, 2}, {false, -EBUSY, 18}};
  for (const auto &c : cases) {
    rec_chip.loopback = c.sda_follows_scl;
    rec_chip.input[1] = 0;  // otherwise held low
    unsigned int before = rec_chip.changes[0];
    KT_EXPECT_EQ(t, i2c_recover_bus(&model.adap), c.result);
    KT_EXPECT_EQ(t, rec_chip.changes[0] - before, c.scl_changes);
  }
  i2c_del_adapter(&model.adap);
  gpiod_remove_lookup_table(&table);
  gpio_test_chip_remove(&rec_chip);
}

// A line not yet available defers the adapter: "sda" is looked for even
// without an "scl" line, and a deferral does not keep a line it gave back.
struct gpio_test_chip late_chip;

int add_deferred(struct i2c_recovery_record *rec, int number) {
  memset(&model, 0, sizeof(model));
  model.adap.recovery = rec;
  ktest_capture_buffer<1024> cap;
  cap.start();
  int r = i2c_model_add(&model, "deferred recovery", number, false);
  cap.stop();
  return r;
}

void t_recovery_gpio_deferral(struct ktest *t) {
  memset(&rec_chip, 0, sizeof(rec_chip));
  memset(&late_chip, 0, sizeof(late_chip));
  rec_chip.input[0] = 1;
  KT_ASSERT_EQ(t, gpio_test_chip_add(&rec_chip, "kt-i2c-rec", 2, -1, nullptr), 0);
  static const struct gpio_lookup_entry sda_only[] = {{"kt-i2c-late", 0, "sda", 0, 0}, {}};
  static const struct gpio_lookup_entry both[] = {{"kt-i2c-rec", 0, "scl", 0, 0}, {"kt-i2c-late", 0, "sda", 0, 0}, {}};
  static struct gpio_lookup_table sda_table = {{}, "i2c-85", sda_only}, both_table = {{}, "i2c-86", both};
  gpiod_add_lookup_table(&sda_table);
  gpiod_add_lookup_table(&both_table);
  // The driver's own SCL hooks and SDA read; the "sda" line comes later.
  struct i2c_recovery_record own = {};
  own.recover = i2c_generic_scl_recovery;
  own.get_scl = get_scl;
  own.set_scl = set_scl;
  own.get_sda = get_sda;
  struct i2c_recovery_record lines = {};
  KT_EXPECT_EQ(t, add_deferred(&own, 85), -EPROBE_DEFER);
  KT_EXPECT_TRUE(t, i2c_get_adapter(85) == nullptr);
  KT_EXPECT_EQ(t, add_deferred(&lines, 86), -EPROBE_DEFER);
  KT_EXPECT_TRUE(t, lines.scl_line == nullptr);  // given back with the adapter's device
  KT_EXPECT_TRUE(t, gpiochip_is_requested(&rec_chip.gc, 0) == nullptr);
  KT_ASSERT_EQ(t, gpio_test_chip_add(&late_chip, "kt-i2c-late", 1, -1, nullptr), 0);
  // Now both come up.
  if (KT_EXPECT_EQ(t, add_deferred(&own, 85), 0)) {
    KT_EXPECT_TRUE(t, model.adap.recovery == &own);
    KT_EXPECT_TRUE(t, own.sda_line != nullptr && own.scl_line == nullptr);
    KT_EXPECT_TRUE(t, own.get_scl == get_scl);
    i2c_del_adapter(&model.adap);
  }
  if (KT_EXPECT_EQ(t, add_deferred(&lines, 86), 0)) {
    KT_EXPECT_TRUE(t, model.adap.recovery == &lines);
    KT_EXPECT_TRUE(t, lines.scl_line != nullptr && lines.sda_line != nullptr);
    KT_EXPECT_TRUE(t, gpiochip_is_requested(&rec_chip.gc, 0) != nullptr);
    i2c_del_adapter(&model.adap);
  }
  gpiod_remove_lookup_table(&both_table);
  gpiod_remove_lookup_table(&sda_table);
  gpio_test_chip_remove(&late_chip);
  gpio_test_chip_remove(&rec_chip);
}

void t_dma_safe_buffers(struct ktest *t) {
  u8 data[4] = {1, 2, 3, 4};
  struct i2c_message empty = {0x50, 0, 0, data};
  KT_EXPECT_TRUE(t, i2c_get_dma_safe_msg_buf(&empty, 0) == nullptr);
  struct i2c_message small = {0x50, 0, 4, data};
  KT_EXPECT_TRUE(t, i2c_get_dma_safe_msg_buf(&small, 5) == nullptr);
  struct i2c_message own = {0x50, I2C_MF_DMA_SAFE, 4, data};
  KT_EXPECT_TRUE(t, i2c_get_dma_safe_msg_buf(&own, 1) == data);
  u8 *copy = i2c_get_dma_safe_msg_buf(&small, 1);
  KT_ASSERT_TRUE(t, copy && copy != data);
  KT_EXPECT_MEMEQ(t, copy, data, 4);
  i2c_put_dma_safe_msg_buf(copy, &small, true);
  struct i2c_message rd = {0x50, I2C_MF_READ, 4, data};
  u8 *buf = i2c_get_dma_safe_msg_buf(&rd, 1);
  KT_ASSERT_TRUE(t, buf != nullptr);
  KT_EXPECT_EQ(t, buf[0], 0u);  // zeroed for a read
  buf[0] = 9;
  i2c_put_dma_safe_msg_buf(buf, &rd, true);
  KT_EXPECT_EQ(t, data[0], 9u);
}

const struct ktest_case i2c_transfer_cases[] = {
    KTEST_CASE(t_retries),        KTEST_CASE(t_limits),          KTEST_CASE(t_suspended),
    KTEST_CASE(t_recovery),       KTEST_CASE(t_recovery_setup),  KTEST_CASE(t_recovery_gpio_lines),
    KTEST_CASE(t_recovery_gpio_deferral), KTEST_CASE(t_dma_safe_buffers),
};

}  // namespace

KTEST_SUITE(i2c_transfer, i2c_transfer_cases);
