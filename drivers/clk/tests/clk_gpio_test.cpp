// Tests of "gpio-clk" on the test build's GPIO chip: a non-sleeping line
// switches at enable time, a sleeping line at prepare time, and a device
// without an "enable" line does not bind.
#include "nolvo/kernel.h"
#include "nolvo/clk-provider.h"
#include "nolvo/clk.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gpio_consumer.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/platform_device.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "../clk_core.h"
#include "../../gpio/tests/gpio_test_chip.h"

namespace {

struct gpio_test_chip chip;

// The table and its two entries (the line, the end) in one allocation.
struct gpio_lookup_table *lookup_for(const char *dev_name, u16 offset) {
  auto *t = (struct gpio_lookup_table *)kzalloc(sizeof(struct gpio_lookup_table) + 2 * sizeof(struct gpio_lookup_entry),
                                                GFP_KERNEL);
  auto *entries = (struct gpio_lookup_entry *)(t + 1);
  entries[0] = {"kt-gpioclk", offset, "enable", 0, 0};
  t->device_name = dev_name;
  t->table = entries;
  gpiod_add_lookup_table(t);
  return t;
}

} // namespace

static void t_gpio_gate(struct ktest *t) {
  memset(&chip, 0, sizeof(chip));
  KT_ASSERT_EQ(t, gpio_test_chip_add(&chip, "kt-gpioclk", 8, -1, nullptr), 0);
  struct gate_case {
    int id;
    bool sleeps;
    u16 line;
  };
  static const gate_case cases[] = {{1, false, 2}, {2, true, 5}};
  for (const auto &c : cases) {
    chip.gc.can_sleep = c.sleeps;
    char name[16] = "gpio-clk.0";
    name[9] = (char)('0' + c.id);
    struct gpio_lookup_table *tbl = lookup_for(name, c.line);
    struct platform_device *pdev = platform_device_register_simple("gpio-clk", c.id, nullptr, 0);
    KT_ASSERT_TRUE(t, !IS_ERR(pdev));
    struct clk_core *core = clk_core_find_by_name(name);
    KT_ASSERT_TRUE(t, core != nullptr);
    KT_EXPECT_EQ(t, core->flags, (unsigned long)CLK_SET_RATE_PARENT);
    KT_EXPECT_EQ(t, chip.is_out[c.line], 1);
    KT_EXPECT_EQ(t, gpio_test_chip_level(&chip, c.line), 0);
    struct clk *clk = core->hw->clk;
    KT_EXPECT_EQ(t, clk_prepare(clk), 0);
    KT_EXPECT_EQ(t, gpio_test_chip_level(&chip, c.line), c.sleeps ? 1 : 0);
    KT_EXPECT_EQ(t, clk_enable(clk), 0);
    KT_EXPECT_EQ(t, gpio_test_chip_level(&chip, c.line), 1);
    KT_EXPECT_TRUE(t, c.sleeps ? clk_hw_is_prepared(core->hw) : clk_hw_is_enabled(core->hw));
    clk_disable(clk);
    KT_EXPECT_EQ(t, gpio_test_chip_level(&chip, c.line), c.sleeps ? 1 : 0);
    clk_unprepare(clk);
    KT_EXPECT_EQ(t, gpio_test_chip_level(&chip, c.line), 0);
    platform_device_unregister(pdev);
    KT_EXPECT_TRUE(t, clk_core_find_by_name(name) == nullptr);
    gpiod_remove_lookup_table(tbl);
    kfree(tbl);
  }
  // No "enable" line: the probe fails, says so in the clock's own words
  // (no device prefix) and no clock is made.
  static ktest_capture_buffer<2048> log;
  log.start();
  struct platform_device *pdev = platform_device_register_simple("gpio-clk", 7, nullptr, 0);
  log.stop();
  KT_ASSERT_TRUE(t, !IS_ERR(pdev));
  KT_EXPECT_TRUE(t, log.has("gpio-clk.7: gpio_clk_driver_probe: Can't get 'enable' named GPIO property\n"));
  KT_EXPECT_FALSE(t, log.has(" gpio-clk.7: gpio_clk_driver_probe"));
  KT_EXPECT_TRUE(t, pdev->dev.driver == nullptr);
  KT_EXPECT_TRUE(t, clk_core_find_by_name("gpio-clk.7") == nullptr);
  platform_device_unregister(pdev);
  gpio_test_chip_remove(&chip);
}

static const struct ktest_case clk_gpio_cases[] = {
    KTEST_CASE(t_gpio_gate),
};
KTEST_SUITE(clk_gpio, clk_gpio_cases);
