// Tests of the Atom platform clocks on a RAM register block: the critical
// rule, the "mclk" lookup from any device, the source bit, clean removal;
// and the power controller's absence on machines without its function.
#include "nolvo/kernel.h"
#include "nolvo/clk-provider.h"
#include "nolvo/clk.h"
#include "nolvo/clkdev.h"
#include "nolvo/debugfs.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/platform_data/x86/clk-pmc-atom.h"
#include "nolvo/platform_data/x86/pmc_atom.h"
#include "nolvo/platform_device.h"
#include "nolvo/string.h"
#include "../clk_core.h"

static void t_platform_clocks(struct ktest *t) {
  static u32 regs[64];
  memset(regs, 0, sizeof(regs));
  regs[0x60 / 4 + 1] = 1;  // clock 1 forced on, clock 0 gated in D3
  for (int i = 2; i < 6; i++) regs[0x60 / 4 + i] = 2;  // the others forced off
  static const struct pmc_clk clks[] = {{"xtal", 19200000, nullptr}, {}};
  struct pmc_clk_data data = {regs, clks, true};
  struct platform_device_params params = {};
  params.name = "clk-pmc-atom";
  params.id = PLATFORM_DEVID_NONE;
  params.data = &data;
  params.data_size = sizeof(data);
  struct platform_device *pdev = platform_device_register_full(&params);
  KT_ASSERT_TRUE(t, !IS_ERR(pdev));
  KT_ASSERT_TRUE(t, platform_get_drvdata(pdev) != nullptr);

  struct crit_case {
    const char *name;
    bool critical;
  };
  static const crit_case cases[] = {{"pmc_plt_clk_0", true}, {"pmc_plt_clk_1", true}, {"pmc_plt_clk_2", false},
                                     {"pmc_plt_clk_3", false}};
  for (const auto &c : cases) {
    struct clk_core *core = clk_core_find_by_name(c.name);
    KT_ASSERT_TRUE(t, core != nullptr);
    KT_EXPECT_EQ(t, (core->flags & CLK_IS_CRITICAL) != 0, c.critical);
    KT_EXPECT_EQ(t, core->enable_count != 0, c.critical);
  }
  KT_EXPECT_EQ(t, regs[0x60 / 4 + 0] & 3, 1u);  // critical: forced on
  KT_EXPECT_EQ(t, regs[0x60 / 4 + 2] & 3, 2u);

  struct clk *mclk = clk_get(nullptr, "mclk");
  KT_ASSERT_TRUE(t, !IS_ERR(mclk));
  KT_EXPECT_STREQ(t, __clk_get_name(mclk), "pmc_plt_clk_3");
  KT_EXPECT_EQ(t, clk_get_rate(mclk), 19200000ul);
  KT_EXPECT_EQ(t, clk_prepare_enable(mclk), 0);
  KT_EXPECT_EQ(t, regs[0x60 / 4 + 3] & 3, 1u);
  clk_disable_unprepare(mclk);
  KT_EXPECT_EQ(t, regs[0x60 / 4 + 3] & 3, 2u);
  // The source bit is written even with one reference clock.
  struct clk_hw *hw = __clk_get_hw(mclk);
  KT_EXPECT_EQ(t, hw->core->ops->set_parent(hw, 1), 0);
  KT_EXPECT_EQ(t, regs[0x60 / 4 + 3] & 4, 4u);
  KT_EXPECT_EQ(t, hw->core->ops->get_parent(hw), 1);
  clk_put(mclk);
  struct clk *ether = clk_get_sys("any", "ether_clk");
  KT_EXPECT_STREQ(t, __clk_get_name(ether), "pmc_plt_clk_4");
  clk_put(ether);

  // The test releases the critical clocks' counts so the device can go.
  for (const auto &c : cases) {
    struct clk_core *core = clk_core_find_by_name(c.name);
    if (core->flags & CLK_IS_CRITICAL) {
      core->flags &= ~CLK_IS_CRITICAL;
      clk_disable_unprepare(core->hw->clk);
    }
  }
  platform_device_unregister(pdev);
  static const char *const gone[] = {"mclk", "ether_clk", "xtal", "pmc_plt_clk_0", "pmc_plt_clk_5"};
  for (const char *con : gone) KT_EXPECT_TRUE(t, IS_ERR(clk_find_hw(nullptr, con)));
  KT_EXPECT_TRUE(t, clk_core_find_by_name("pmc_plt_clk_3") == nullptr);
  KT_EXPECT_TRUE(t, clk_core_find_by_name("xtal") == nullptr);
}

// QEMU's machines have no such controller: its registers are refused and
// it publishes nothing.
static void t_no_controller(struct ktest *t) {
  u32 v = 0;
  KT_EXPECT_EQ(t, pmc_atom_read(0x34, &v), -ENODEV);
  KT_EXPECT_EQ(t, pmc_atom_write(0x34, 1), -ENODEV);
  struct dentry *d = debugfs_lookup("pmc_atom", nullptr);
  KT_EXPECT_TRUE(t, IS_ERR_OR_NULL(d));
  if (!IS_ERR_OR_NULL(d)) dput(d);
  KT_EXPECT_TRUE(t, clk_core_find_by_name("pmc_plt_clk_0") == nullptr);
}

static const struct ktest_case clk_pmc_atom_cases[] = {
    KTEST_CASE(t_platform_clocks),
    KTEST_CASE(t_no_controller),
};
KTEST_SUITE(clk_pmc_atom, clk_pmc_atom_cases);
