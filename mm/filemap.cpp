// The page lock, in its smallest form until the page cache exists.
#include "nolvo/pagemap.h"

// Smallest form: clears the lock bit; nothing sleeps on a page lock before the page wait queues exist.
void unlock_page(struct page *page) { clear_bit(PG_locked, &compound_head(page)->flags); }
