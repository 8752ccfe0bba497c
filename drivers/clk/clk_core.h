// A clock of the clock tree as the registration calls record it.
#pragma once

struct clk {
  const char *name;
  struct clk *parent;
  unsigned long flags;
  unsigned long fixed_rate;  // fixed-rate clocks
  void *reg;                 // gates and dividers: their register
};
