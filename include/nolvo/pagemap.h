// The page lock and the dirty mark.
#pragma once

#include "nolvo/bitops.h"
#include "nolvo/mm_types.h"

// Takes a page's lock without waiting: true when taken.
static inline bool trylock_page(struct page *page) {
  return !test_and_set_bit(PG_locked, &compound_head(page)->flags);
}
// Releases a page's lock and wakes its waiters.
void unlock_page(struct page *page);

// Marks a page dirty: 1 when it was clean.
int set_page_dirty(struct page *page);
