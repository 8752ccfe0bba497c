// The driver data of the "clk-lpt" device: the root clock of the
// low-power-subsystem devices and its name.
#pragma once

struct clk;
struct platform_driver;

struct lpss_clk_data {
  const char *name;
  struct clk *clk;
};

// The "clk-lpt" platform driver; the LPSS glue registers it.
extern struct platform_driver lpt_clk_driver;
