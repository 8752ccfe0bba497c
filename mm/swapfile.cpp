// Swap areas.  Activating areas, their slots and the swap cache come with
// swap; the limit its entries set is here already, and a slot's use count
// in its smallest form.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/swap.h"
#include "nolvo/swapops.h"

unsigned long swap_max_pages_generic(void) { return 0x800000; }

// Smallest form: no swap area exists, so no entry names a slot (-EINVAL).
int swap_slot_dup(swp_entry_t entry, unsigned char usage) {
  (void)entry;
  (void)usage;
  return -EINVAL;
}
