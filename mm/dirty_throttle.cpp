// Dirty throttling, in its smallest form until the dirty limits exist.
#include "nolvo/writeback.h"

unsigned long dirtied_on_cpu;

// Smallest form: no dirty limits are computed yet, so a writer is never paused.
void balance_dirty_pages_ratelimited(struct address_space *mapping) { (void)mapping; }
