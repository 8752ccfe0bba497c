// The dirty mark of pages, in its smallest form until writeback exists.
#include "nolvo/pagemap.h"
#include "nolvo/page-flags.h"

// Smallest form: sets the dirty flag; no mapping accounts dirty pages or tags them before writeback exists.
int set_page_dirty(struct page *page) {
  page = compound_head(page);
  return !__test_and_set_bit(PG_dirty, &page->flags);
}
