// Page reclaim: taking a clean page off its mapping.
#include "nolvo/pagemap.h"

#include "nolvo/kernel.h"
#include "nolvo/mm_util.h"

// Sets the reference count to 0 only when it equals `count`.
static inline bool page_ref_freeze(struct page *page, int count) {
  return atomic_cmpxchg(&page->_refcount, count, 0) == count;
}
static inline void page_ref_unfreeze(struct page *page, int count) { set_page_count(page, count); }

// Detaches a locked page of the mapping that nobody but the cache and the
// caller holds, and that is clean: 1, with the count frozen at 0; else 0.
// `reclaimed` would leave a shadow entry, but none are kept yet.
static int page_detach_from_mapping(struct address_space *mapping, struct page *page, bool reclaimed) {
  (void)reclaimed;
  BUG_ON(!PageLocked(page));
  BUG_ON(mapping != page_mapping(page));
  unsigned long flags;
  xa_lock_irqsave(&mapping->pages, flags);
  // The cache's reference and the caller's; any other user keeps the page.
  if (!page_ref_freeze(page, 2)) goto cannot_free;
  if (unlikely(PageDirty(page))) {
    page_ref_unfreeze(page, 2);
    goto cannot_free;
  }
  // No swap cache exists yet: a page there is not ours to remove.
  if (PageSwapBacked(page) && page_flag_test(page, PG_swapcache)) {
    page_ref_unfreeze(page, 2);
    goto cannot_free;
  }
  {
    void (*freepage)(struct page *) = mapping->aops->freepage;
    page_cache_remove_locked(page, nullptr);
    xa_unlock_irqrestore(&mapping->pages, flags);
    if (freepage) freepage(page);
  }
  return 1;
cannot_free:
  xa_unlock_irqrestore(&mapping->pages, flags);
  return 0;
}

int mapping_remove_page(struct address_space *mapping, struct page *page) {
  if (!page_detach_from_mapping(mapping, page, false)) return 0;
  // The cache's reference went with the entry: the caller's is left.
  page_ref_unfreeze(page, 1);
  return 1;
}
