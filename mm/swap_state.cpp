// The swap cache, in its smallest form until swap areas exist.
#include "nolvo/lru.h"
#include "nolvo/swap.h"

// Smallest form: no page has a swap-cache copy yet: the local LRU batches are drained and the pages released.
void release_pages_dropping_swap_cache(struct page **pages, int nr) {
  lru_drain_local_batches();
  release_pages(pages, nr);
}

// Smallest form: no page has a swap-cache copy before swap areas exist.
unsigned long swap_cache_page_count(void) { return 0; }
