// Swap slots, in their smallest form until swap areas exist.
#include "nolvo/errno.h"
#include "nolvo/swapops.h"

// Smallest form: no swap area exists, so no entry names a slot (-EINVAL).
int swap_slot_dup(swp_entry_t entry, unsigned char usage) {
  (void)entry;
  (void)usage;
  return -EINVAL;
}
