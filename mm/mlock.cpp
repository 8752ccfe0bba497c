// Memory-locked pages, in their smallest form until the memory-locking calls exist.
#include "nolvo/bitops.h"
#include "nolvo/lru.h"
#include "nolvo/vmstat.h"

// Smallest form: marks and counts the page; moving it to the unevictable list waits for memory locking.
void page_mlock(struct page *page) {
  if (__test_and_set_bit(PG_mlocked, &page->flags)) return;
  mod_zone_page_state(page_zone(page), NR_MLOCK, 1);
  count_vm_event(UNEVICTABLE_PGMLOCKED);
}

// Smallest form: unmarks and counts the page; putting it back on its evictable list waits for memory locking.
void page_mlock_clear(struct page *page) {
  if (!__test_and_clear_bit(PG_mlocked, &page->flags)) return;
  mod_zone_page_state(page_zone(page), NR_MLOCK, -1);
  count_vm_event(UNEVICTABLE_PGCLEARED);
}
