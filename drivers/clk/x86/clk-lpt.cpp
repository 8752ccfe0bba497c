// "clk-lpt": the 100 MHz free-running clock of the low-power-subsystem
// devices, registered as "lpss_clk".
#include "nolvo/kernel.h"
#include "nolvo/clk-provider.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/platform_data/clk-lpss.h"
#include "nolvo/platform_device.h"

namespace {

int lpt_clk_probe(struct platform_device *pdev) {
  auto *drvdata = (struct lpss_clk_data *)devm_kzalloc(&pdev->dev, sizeof(struct lpss_clk_data), GFP_KERNEL);
  if (!drvdata) return -ENOMEM;
  drvdata->name = "lpss_clk";
  struct clk *clk = clk_register_fixed_rate(&pdev->dev, drvdata->name, nullptr, 0, 100000000);
  if (IS_ERR(clk)) return (int)PTR_ERR(clk);
  drvdata->clk = clk;
  platform_set_drvdata(pdev, drvdata);
  return 0;
}

} // namespace

struct platform_driver lpt_clk_driver = {.probe = lpt_clk_probe, .remove = nullptr, .shutdown = nullptr,
                                         .suspend = nullptr, .resume = nullptr, .driver = {.name = "clk-lpt"},
                                         .id_table = nullptr, .no_deferral = false};
