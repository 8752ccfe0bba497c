// The clock framework: consumers' handles on the clocks of the clock tree.
#include "nolvo/kernel.h"
#include "nolvo/clk.h"

// Smallest form: no clock exists before the clock framework is built, so none has a name.
const char *__clk_get_name(const struct clk *clk) { return nullptr; }
