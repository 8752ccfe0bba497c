// The CS5535 GPIO driver on a register model of the block, bound to the
// multi-function cell's platform device "cs5535-gpio": the fixed 32-line
// chip and its names, the mask, the set/clear writes of both banks with the
// high bank's read-modify-write, event mapping and interrupt groups.
#include "nolvo/kernel.h"
#include "nolvo/cs5535.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gpio.h"
#include "nolvo/ioport.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/platform_device.h"
#include "nolvo/string.h"

namespace {

ktest_capture_buffer<2048> cap;

constexpr u16 BASE = 0x6100;

// The block: feature registers hold bank state in bits 0..15 and take
// set/clear writes; the edge-status registers clear the bits written; the
// event-mapping registers and the interrupt-group MSR are plain.
struct {
  u32 reg[0x100 / 4];
  u32 last_write[0x100 / 4];
  unsigned int writes;
  u32 msr_lo, msr_hi;
} m;

bool feature(unsigned int off) { return off < 0xE0; }
u32 model_in32(u16 port) {
  unsigned int off = (unsigned int)(port - BASE);
  if (port < BASE || off >= 0x100) return 0xffffffffu;
  // Read-back follows the output value of the bank.
  if ((off & 0x7f) == GPIO_READ_BACK) return m.reg[(off - GPIO_READ_BACK + GPIO_OUTPUT_VAL) / 4];
  return m.reg[off / 4];
}
void model_out32(u32 value, u16 port) {
  unsigned int off = (unsigned int)(port - BASE);
  if (port < BASE || off >= 0x100) return;
  m.writes++;
  m.last_write[off / 4] = value;
  u32 &r = m.reg[off / 4];
  unsigned int reg = off & 0x7f;
  if (!feature(off))
    r = value;
  else if (reg == GPIO_POSITIVE_EDGE_STS || reg == GPIO_NEGATIVE_EDGE_STS)
    r &= ~(value & 0xffffu);
  else
    r = (r | (value & 0xffffu)) & ~(value >> 16);
}
void model_rdmsr(u32 msr, u32 *lo, u32 *hi) {
  *lo = msr == 0x51400023 ? m.msr_lo : 0;
  *hi = msr == 0x51400023 ? m.msr_hi : 0;
}
void model_wrmsr(u32 msr, u32 lo, u32 hi) {
  if (msr != 0x51400023) return;
  m.msr_lo = lo;
  m.msr_hi = hi;
}
const struct cs5535_gpio_access model = {model_in32, model_out32, model_rdmsr, model_wrmsr};

u32 &reg(unsigned int off) { return m.reg[off / 4]; }
u32 last(unsigned int off) { return m.last_write[off / 4]; }

struct platform_device *cell;
const struct cs5535_gpio_access *saved_io;

// The cell's device as the multi-function driver makes it: the block's
// ports as its first I/O resource.
bool bind(struct ktest *t, unsigned long mask) {
  memset(&m, 0, sizeof(m));
  saved_io = cs5535_gpio_io;
  cs5535_gpio_io = &model;
  cs5535_gpio_mask = mask;
  static struct resource res;
  memset(&res, 0, sizeof(res));
  res.start = BASE;
  res.end = BASE + 0xff;
  res.flags = IORESOURCE_IO;
  cap.start();
  cell = platform_device_register_simple("cs5535-gpio", -1, &res, 1);
  cap.stop();
  if (!KT_EXPECT_TRUE(t, !IS_ERR(cell))) {
    cs5535_gpio_io = saved_io;
    return false;
  }
  return KT_EXPECT_TRUE(t, gpio_to_desc(0) != nullptr);
}

void unbind() {
  platform_device_unregister(cell);
  cs5535_gpio_io = saved_io;
  cs5535_gpio_mask = 0x0F7FFFFF;
}

// The chip at 0..31 with its names; the mask cut to the usable lines;
// lines 23 and 28 refused whatever the mask says.
void t_probe_and_mask(struct ktest *t) {
  if (!bind(t, 0xFFFFFFFFul)) return;
  KT_EXPECT_TRUE(t, cap.has("reserved resource region"));
  KT_EXPECT_TRUE(t, cap.has("mask changed from 0xFFFFFFFF to 0x0F7FFFFF"));
  KT_EXPECT_EQ(t, cs5535_gpio_mask, 0x0F7FFFFFul);
  struct gpio_chip *gc = gpiod_to_chip(gpio_to_desc(0));
  KT_ASSERT_TRUE(t, gc != nullptr);
  KT_EXPECT_STREQ(t, gc->label, "cs5535-gpio");
  KT_EXPECT_EQ(t, gc->base, 0);
  KT_EXPECT_EQ(t, (int)gc->ngpio, 32);
  KT_EXPECT_STREQ(t, gpio_to_desc(22)->name, "GPIO22");
  KT_EXPECT_TRUE(t, gpio_to_desc(23)->name == nullptr);
  KT_EXPECT_STREQ(t, gpio_to_desc(28)->name, "GPIO28");
  KT_EXPECT_TRUE(t, gpio_to_desc(29)->name == nullptr);
  static const unsigned int refused[] = {23, 28, 31};
  for (unsigned int line : refused) {
    cap.start();
    int ret = gpio_request(line, "kt");
    cap.stop();
    KT_EXPECT_EQ(t, ret, -EINVAL);
    char msg[48];
    snprintf(msg, sizeof(msg), "pin %u is not available (check mask)", line);
    KT_EXPECT_TRUE(t, cap.has(msg));
  }
  // A claimed line is switched to plain GPIO: its auxiliary functions off.
  reg(0x80 + GPIO_OUTPUT_AUX1) = 1u << 4;
  reg(0x80 + GPIO_INPUT_AUX1) = 1u << 4;
  KT_ASSERT_EQ(t, gpio_request(20, "kt"), 0);
  KT_EXPECT_EQ(t, reg(0x80 + GPIO_OUTPUT_AUX1), 0u);
  KT_EXPECT_EQ(t, reg(0x80 + GPIO_INPUT_AUX1), 0u);
  gpio_free(20);
  unbind();
  KT_EXPECT_TRUE(t, gpio_to_desc(0) == nullptr);  // the chip went with the device
}

// Set and clear in both banks: low-bank writes are plain; high-bank writes
// merge the bank's current state, the edge-status registers excepted.
void t_banks(struct ktest *t) {
  if (!bind(t, 0x0F7FFFFFul)) return;
  static const struct {
    bool set;
    unsigned int offset, reg;
    u32 before;  // the bank register's state first
    unsigned int port;
    u32 written, after;
  } cases[] = {
      {true, 5, GPIO_OUTPUT_VAL, 0x0000, 0x00, 1u << 5, 1u << 5},
      {false, 5, GPIO_OUTPUT_VAL, 1u << 5, 0x00, 1u << 21, 0},
      {true, 20, GPIO_OUTPUT_VAL, 0x0003, 0x80, (1u << 4) | 0x0003, 0x0013},
      {false, 20, GPIO_OUTPUT_VAL, 0x0013, 0x80, (1u << 20) | (0x0013 ^ (1u << 4)), 0x0003},
      {true, 20, GPIO_POSITIVE_EDGE_STS, 0x0013, 0x80 + GPIO_POSITIVE_EDGE_STS, 1u << 4, 0x0003},
      {true, 31, GPIO_OUTPUT_ENABLE, 0x0001, 0x80 + GPIO_OUTPUT_ENABLE, (1u << 15) | 0x0001, 0x8001},
  };
  for (const auto &c : cases) {
    unsigned int port = c.port == 0x00 || c.port == 0x80 ? c.port + c.reg : c.port;
    reg(port) = c.before;
    if (c.set)
      cs5535_gpio_set(c.offset, c.reg);
    else
      cs5535_gpio_clear(c.offset, c.reg);
    if (!KT_EXPECT_EQ(t, last(port), c.written) || !KT_EXPECT_EQ(t, reg(port), c.after))
      ktest_note("%s line %u register 0x%x", c.set ? "set" : "clear", c.offset, c.reg);
  }
  reg(0x80 + GPIO_OUTPUT_VAL) = 1u << 4;
  KT_EXPECT_EQ(t, cs5535_gpio_isset(20, GPIO_OUTPUT_VAL), 1);
  KT_EXPECT_EQ(t, cs5535_gpio_isset(21, GPIO_OUTPUT_VAL), 0);

  // Through the library: an output high enables input and output.
  memset(&m, 0, sizeof(m));
  KT_ASSERT_EQ(t, gpio_request_one(18, GPIOF_INIT_HIGH, "kt-out"), 0);
  KT_EXPECT_EQ(t, reg(0x80 + GPIO_INPUT_ENABLE), 1u << 2);
  KT_EXPECT_EQ(t, reg(0x80 + GPIO_OUTPUT_ENABLE), 1u << 2);
  KT_EXPECT_EQ(t, reg(0x80 + GPIO_OUTPUT_VAL), 1u << 2);
  KT_EXPECT_EQ(t, gpiod_get_value(gpio_to_desc(18)), 1);
  gpiod_set_value(gpio_to_desc(18), 0);
  KT_EXPECT_EQ(t, reg(0x80 + GPIO_OUTPUT_VAL), 0u);
  KT_EXPECT_EQ(t, gpiod_direction_input(gpio_to_desc(18)), 0);
  KT_EXPECT_EQ(t, reg(0x80 + GPIO_OUTPUT_ENABLE), 0u);
  KT_EXPECT_EQ(t, reg(0x80 + GPIO_INPUT_ENABLE), 1u << 2);
  gpio_free(18);
  unbind();
}

// Event pairs in the four mapping registers; interrupt groups in the MSR.
void t_events_and_groups(struct ktest *t) {
  if (!bind(t, 0x0F7FFFFFul)) return;
  static const struct {
    unsigned int offset;
    int pair, pme;
    unsigned int reg;
    u32 after;  // from all ones
  } events[] = {
      {3, 5, 0, GPIO_MAP_X, 0xFFFF5FFFu},  {9, 2, 1, GPIO_MAP_Y, 0xFFFFFFAFu},
      {20, 7, 0, GPIO_MAP_Z, 0xFFF7FFFFu}, {26, 13, 1, GPIO_MAP_W, 0xFFFFFDFFu},
  };
  for (const auto &e : events) {
    reg(e.reg) = 0xFFFFFFFFu;
    cs5535_gpio_setup_event(e.offset, e.pair, e.pme);
    if (!KT_EXPECT_EQ(t, reg(e.reg), e.after)) ktest_note("line %u", e.offset);
  }
  m.msr_lo = 0x11111111u;
  m.msr_hi = 0xABCDu;
  KT_EXPECT_EQ(t, cs5535_gpio_set_irq(8, 3), -EINVAL);
  KT_EXPECT_EQ(t, cs5535_gpio_set_irq(2, 16), -EINVAL);
  KT_EXPECT_EQ(t, m.msr_lo, 0x11111111u);
  KT_EXPECT_EQ(t, cs5535_gpio_set_irq(2, 9), 0);
  KT_EXPECT_EQ(t, m.msr_lo, 0x11111911u);
  KT_EXPECT_EQ(t, m.msr_hi, 0xABCDu);
  unbind();
}

// The companion chip's other drivers reach the feature, event and group calls.
void t_exports(struct ktest *t) {
  static const struct ktest_export cs5535_exports[] = {
      KTEST_EXPORT(cs5535_gpio_set),
      KTEST_EXPORT(cs5535_gpio_clear),
      KTEST_EXPORT(cs5535_gpio_isset),
      KTEST_EXPORT(cs5535_gpio_setup_event),
      KTEST_EXPORT(cs5535_gpio_set_irq),
  };
  ktest_expect_exported(t, cs5535_exports);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_probe_and_mask),
    KTEST_CASE(t_banks),
    KTEST_CASE(t_events_and_groups),
    KTEST_CASE(t_exports),
};

}  // namespace

KTEST_SUITE(gpio_cs5535, cases);
