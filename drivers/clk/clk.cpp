// The clock framework: consumers' handles on the clocks of the clock tree.
#include "nolvo/kernel.h"
#include "nolvo/clk.h"
#include "clk_core.h"

const char *__clk_get_name(const struct clk *clk) { return clk ? clk->name : nullptr; }
struct clk *clk_get_parent(struct clk *clk) { return clk ? clk->parent : nullptr; }
