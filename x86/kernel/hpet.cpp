// The HPET, in its smallest form until its driver exists: no block is
// mapped, so it is never enabled and the PIT keeps the tick.
#include "nolvo/kernel.h"
#include "nolvo/init.h"
#include "nolvo/x86/timer.h"

// Smallest form: there is no HPET driver yet.
bool __init hpet_enable(void) { return false; }

// Smallest form: never enabled, since hpet_enable maps nothing.
bool is_hpet_enabled(void) { return false; }

// Smallest form: no block is mapped; every register reads 0.
u32 hpet_reg_read(unsigned int offset) { return 0; }
