// Swap areas.  Activating areas, their slots and the swap cache come with
// swap; the limit its entries set is here already, and a slot's use count
// in its smallest form.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/swap.h"
#include "nolvo/swapops.h"
#include "nolvo/mm_util.h"

unsigned long swap_max_pages_generic(void) { return 0x800000; }

// Smallest form: no swap area exists, so no entry names a slot (-EINVAL).
int swap_slot_dup(swp_entry_t entry, unsigned char usage) {
  (void)entry;
  (void)usage;
  return -EINVAL;
}

// Smallest form: no swap area exists, so no slot has a count to raise.
int swap_entry_duplicate(swp_entry_t entry) {
  (void)entry;
  return 0;
}

// Smallest form: no swap area exists: only migration entries are valid, and they hold no slot.
int swap_entry_free_and_reclaim(swp_entry_t entry) { return is_migration_entry(entry) ? 1 : 0; }

// Smallest form: no block group is ever congested before the block control group exists.
void swap_rate_throttle_for_cgroup(struct page *page, gfp_t gfp) {
  (void)page;
  (void)gfp;
}

// Smallest form: no swap area can be activated yet, so the free space is the whole (empty) total.
void swap_info_totals(unsigned long *total, unsigned long *free) {
  *total = (unsigned long)READ_ONCE(swap_total_pages);
  *free = *total;
}
