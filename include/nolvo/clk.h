// Clocks: a consumer's handle on a clock of the clock tree.
#pragma once

struct clk;

// The clock's name.
const char *__clk_get_name(const struct clk *clk);
// The clock's parent, or null.
struct clk *clk_get_parent(struct clk *clk);
