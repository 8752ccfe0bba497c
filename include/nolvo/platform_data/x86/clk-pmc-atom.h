// What the Atom power-management controller hands its "clk-pmc-atom"
// device: the register block, the reference clocks and the critical mark.
#pragma once

#include "nolvo/types.h"

// A reference clock; a row with a null name ends a list.
struct pmc_clk {
  const char *name;
  unsigned long freq;
  const char *parent_name;
};

struct pmc_clk_data {
  void *base;
  const struct pmc_clk *clks;
  bool critical;
};
