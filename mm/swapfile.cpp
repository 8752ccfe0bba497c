// Swap areas.  Activating areas, their slots and the swap cache come with
// swap; the limit its entries set is here already.
#include "nolvo/kernel.h"
#include "nolvo/swap.h"

unsigned long swap_max_pages_generic(void) { return 0x800000; }
