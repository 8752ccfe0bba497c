// "clk-pmc-atom": the six platform clock outputs of the Atom power
// controller (gates choosing one of two reference clocks) and the
// fixed-rate reference clocks they are fed from.
#include "nolvo/kernel.h"
#include "nolvo/clk-provider.h"
#include "nolvo/clkdev.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/iomap.h"
#include "nolvo/platform_data/x86/clk-pmc-atom.h"
#include "nolvo/platform_device.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/sprintf.h"

namespace {

constexpr int PMC_CLK_NUM = 6;
constexpr unsigned int PMC_CLK_CTL_OFFSET = 0x60;
constexpr unsigned int PMC_CLK_CTL_SIZE = 4;
constexpr u32 PMC_CLK_CTL_GATED_ON_D3 = 0x0;
constexpr u32 PMC_CLK_CTL_FORCE_ON = 0x1;
constexpr u32 PMC_CLK_CTL_FORCE_OFF = 0x2;
constexpr u32 PMC_CLK_CTL_RESERVED = 0x3;
constexpr u32 PMC_MASK_CLK_CTL = 0x3;
constexpr u32 PMC_MASK_CLK_FREQ = 0x4;
constexpr u32 PMC_CLK_FREQ_PLL = 0x4;

struct clk_plt_fixed {
  struct clk_hw *clk;
  struct clkdev_lookup *lookup;
};

struct clk_plt {
  struct clk_hw hw;
  void *reg;
  struct clkdev_lookup *lookup;
};

struct clk_plt_data {
  struct clk_plt_fixed **parents;
  u8 nparents;
  struct clk_plt *clks[PMC_CLK_NUM];
  struct clkdev_lookup *mclk_lookup;
  struct clkdev_lookup *ether_clk_lookup;
};

struct clk_plt *to_clk_plt(struct clk_hw *hw) { return container_of(hw, struct clk_plt, hw); }

void plt_clk_reg_update(struct clk_plt *clk, u32 mask, u32 val) {
  unsigned long flags;
  local_irq_save(flags);
  u32 tmp = ioread32(clk->reg);
  tmp = (tmp & ~mask) | (val & mask);
  iowrite32(tmp, clk->reg);
  local_irq_restore(flags);
}

int plt_clk_set_parent(struct clk_hw *hw, u8 index) {
  plt_clk_reg_update(to_clk_plt(hw), PMC_MASK_CLK_FREQ, index ? PMC_CLK_FREQ_PLL : 0);
  return 0;
}

u8 plt_clk_get_parent(struct clk_hw *hw) { return (ioread32(to_clk_plt(hw)->reg) & PMC_MASK_CLK_FREQ) ? 1 : 0; }

int plt_clk_enable(struct clk_hw *hw) {
  plt_clk_reg_update(to_clk_plt(hw), PMC_MASK_CLK_CTL, PMC_CLK_CTL_FORCE_ON);
  return 0;
}

void plt_clk_disable(struct clk_hw *hw) {
  plt_clk_reg_update(to_clk_plt(hw), PMC_MASK_CLK_CTL, PMC_CLK_CTL_FORCE_OFF);
}

int plt_clk_is_enabled(struct clk_hw *hw) { return (ioread32(to_clk_plt(hw)->reg) & 0x2) ? 0 : 1; }

const struct clk_provider_ops plt_clk_ops = {
    .enable = plt_clk_enable,
    .disable = plt_clk_disable,
    .is_enabled = plt_clk_is_enabled,
    .determine_rate = __clk_mux_determine_rate,
    .set_parent = plt_clk_set_parent,
    .get_parent = plt_clk_get_parent,
};

struct clk_plt *plt_clk_register(struct platform_device *pdev, int id, const struct pmc_clk_data *pmc_data,
                                 const char **parent_names, int num_parents) {
  auto *pclk = (struct clk_plt *)devm_kzalloc(&pdev->dev, sizeof(struct clk_plt), GFP_KERNEL);
  if (!pclk) return (struct clk_plt *)ERR_PTR(-ENOMEM);
  char name[32];
  snprintf(name, sizeof(name), "%s_%d", "pmc_plt_clk", id);
  struct clk_init_desc init = {};
  init.name = name;
  init.ops = &plt_clk_ops;
  init.flags = 0;
  init.parent_names = parent_names;
  init.num_parents = (u8)num_parents;
  pclk->hw.init = &init;
  pclk->reg = (u8 *)pmc_data->base + PMC_CLK_CTL_OFFSET + id * PMC_CLK_CTL_SIZE;
  // A clock the firmware left on stays on when the platform needs it.
  if (pmc_data->critical) {
    u32 ctl = ioread32(pclk->reg) & PMC_MASK_CLK_CTL;
    if (ctl == PMC_CLK_CTL_GATED_ON_D3 || ctl == PMC_CLK_CTL_FORCE_ON) init.flags |= CLK_IS_CRITICAL;
  }
  int ret = devm_clk_hw_register(&pdev->dev, &pclk->hw);
  if (ret) return (struct clk_plt *)ERR_PTR(ret);
  pclk->lookup = clkdev_hw_create(&pclk->hw, name, nullptr);
  if (!pclk->lookup) return (struct clk_plt *)ERR_PTR(-ENOMEM);
  return pclk;
}

void plt_clk_unregister_fixed_rate(struct clk_plt_fixed *pclk) {
  clkdev_drop(pclk->lookup);
  clk_hw_unregister_fixed_rate(pclk->clk);
}

void plt_clk_unregister_parents(struct clk_plt_data *data) {
  for (int i = data->nparents - 1; i >= 0; i--) plt_clk_unregister_fixed_rate(data->parents[i]);
  data->nparents = 0;
}

struct clk_plt_fixed *plt_clk_register_fixed_rate(struct platform_device *pdev, const struct pmc_clk *c) {
  auto *pclk = (struct clk_plt_fixed *)devm_kzalloc(&pdev->dev, sizeof(struct clk_plt_fixed), GFP_KERNEL);
  if (!pclk) return (struct clk_plt_fixed *)ERR_PTR(-ENOMEM);
  pclk->clk = clk_hw_register_fixed_rate(&pdev->dev, c->name, c->parent_name, 0, c->freq);
  if (IS_ERR(pclk->clk)) return (struct clk_plt_fixed *)pclk->clk;
  pclk->lookup = clkdev_hw_create(pclk->clk, c->name, nullptr);
  if (!pclk->lookup) {
    clk_hw_unregister_fixed_rate(pclk->clk);
    return (struct clk_plt_fixed *)ERR_PTR(-ENOMEM);
  }
  return pclk;
}

void plt_clk_free_parent_names(const char **names, int n) {
  for (int i = 0; i < n; i++) kfree(names[i]);
  kfree(names);
}

const char **plt_clk_register_parents(struct platform_device *pdev, struct clk_plt_data *data,
                                      const struct pmc_clk *clks) {
  data->nparents = 0;
  int n = 0;
  while (clks[n].name) n++;
  data->parents = (struct clk_plt_fixed **)devm_kzalloc(&pdev->dev, n * sizeof(struct clk_plt_fixed *), GFP_KERNEL);
  if (!data->parents) return (const char **)ERR_PTR(-ENOMEM);
  auto **names = (const char **)kcalloc(n, sizeof(const char *), GFP_KERNEL);
  if (!names) return (const char **)ERR_PTR(-ENOMEM);
  for (int i = 0; i < n; i++) {
    data->parents[i] = plt_clk_register_fixed_rate(pdev, &clks[i]);
    if (IS_ERR(data->parents[i])) {
      int err = (int)PTR_ERR(data->parents[i]);
      plt_clk_unregister_parents(data);
      plt_clk_free_parent_names(names, i);
      return (const char **)ERR_PTR(err);
    }
    data->nparents++;
    names[i] = kstrdup(clks[i].name, GFP_KERNEL);
    if (!names[i]) {
      plt_clk_unregister_parents(data);
      plt_clk_free_parent_names(names, i);
      return (const char **)ERR_PTR(-ENOMEM);
    }
  }
  return names;
}

int plt_clk_probe(struct platform_device *pdev) {
  auto *pmc_data = (const struct pmc_clk_data *)pdev->dev.board_data;
  if (!pmc_data || !pmc_data->clks) return -EINVAL;
  auto *data = (struct clk_plt_data *)devm_kzalloc(&pdev->dev, sizeof(struct clk_plt_data), GFP_KERNEL);
  if (!data) return -ENOMEM;
  const char **parent_names = plt_clk_register_parents(pdev, data, pmc_data->clks);
  if (IS_ERR(parent_names)) return (int)PTR_ERR(parent_names);
  int n = data->nparents, i, err;
  for (i = 0; i < PMC_CLK_NUM; i++) {
    data->clks[i] = plt_clk_register(pdev, i, pmc_data, parent_names, n);
    if (IS_ERR(data->clks[i])) {
      err = (int)PTR_ERR(data->clks[i]);
      goto err_unreg_clk_plt;
    }
  }
  data->mclk_lookup = clkdev_hw_create(&data->clks[3]->hw, "mclk", nullptr);
  if (!data->mclk_lookup) {
    err = -ENOMEM;
    goto err_unreg_clk_plt;
  }
  data->ether_clk_lookup = clkdev_hw_create(&data->clks[4]->hw, "ether_clk", nullptr);
  if (!data->ether_clk_lookup) {
    err = -ENOMEM;
    goto err_drop_mclk;
  }
  plt_clk_free_parent_names(parent_names, n);
  platform_set_drvdata(pdev, data);
  return 0;

err_drop_mclk:
  clkdev_drop(data->mclk_lookup);
err_unreg_clk_plt:
  // The platform clocks themselves go with the device's managed resources.
  while (--i >= 0)
    if (data->clks[i]->lookup) clkdev_drop(data->clks[i]->lookup);
  plt_clk_unregister_parents(data);
  plt_clk_free_parent_names(parent_names, n);
  return err;
}

int plt_clk_remove(struct platform_device *pdev) {
  auto *data = (struct clk_plt_data *)platform_get_drvdata(pdev);
  clkdev_drop(data->ether_clk_lookup);
  clkdev_drop(data->mclk_lookup);
  for (int i = PMC_CLK_NUM - 1; i >= 0; i--) clkdev_drop(data->clks[i]->lookup);
  plt_clk_unregister_parents(data);
  return 0;
}

} // namespace

struct platform_driver plt_clk_driver = {.probe = plt_clk_probe, .remove = plt_clk_remove, .shutdown = nullptr,
                                         .suspend = nullptr, .resume = nullptr,
                                         .driver = {.name = "clk-pmc-atom"}, .id_table = nullptr,
                                         .no_deferral = false};

static int __init plt_clk_driver_init(void) {
  return platform_driver_register(&plt_clk_driver);
}
device_initcall(plt_clk_driver_init);
