// Truncation and invalidation.
//
// Truncation removes every page of a range, waiting for locks and
// writeback, zeroes the parts of the partial pages at the edges that lie
// in the range, and never fails: its first pass takes what it can without
// sleeping on a page, the second waits for the rest and loops until the
// range is empty.  Invalidation removes only what can go safely:
// invalidate_mapping_pages drops clean, unmapped, unlocked pages and skips
// the rest; invalidate_inode_pages2_range also unmaps and launders and
// reports -EBUSY for what it could not drop.  Shadow entries in the
// ranges go as well.
#include "nolvo/pagemap.h"

#include "nolvo/buffer_head.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/limits.h"
#include "nolvo/lru.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/pagevec.h"
#include "nolvo/rmap.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"

namespace {

inline bool page_has_private(const struct page *page) { return PagePrivate(page) || PagePrivate2(page); }

// Clears a shadow entry when the slot still holds it; the index lock is held.
void shadow_entry_clear_locked(struct address_space *mapping, unsigned long index, void *entry) {
  XA_WALK_STATE(xas, &mapping->pages, index);
  xas_set_update(&xas, shadow_node_track);
  if (xas_load(&xas) != entry) return;
  xas_store(&xas, nullptr);
  mapping->nr_shadow_entries--;
}

void shadow_entry_clear(struct address_space *mapping, unsigned long index, void *entry) {
  if (shmem_mapping(mapping)) return;  // shared memory handles its own
  spin_lock_irq(&mapping->pages.lock);
  shadow_entry_clear_locked(mapping, index, entry);
  spin_unlock_irq(&mapping->pages.lock);
}

// Before deletion: off user mappings, private data invalidated, dirty
// state cancelled with its accounting.
void page_truncate_cleanup(struct page *page) {
  if (page_mapped(page)) page_unmap_from_file_mappings(page);
  if (page_has_private(page)) page_invalidate_range(page, 0, PAGE_SIZE);
  __cancel_dirty_page(page);
  ClearPageMappedToDisk(page);
}

// Waits for writeback, then zeroes [from, to) of a locked partial page and
// invalidates the private data there.
void truncate_partial_page(struct page *page, unsigned int from, unsigned int to) {
  wait_on_page_writeback(page);
  zero_page_segments(page, from, to);
  if (page_has_private(page)) page_invalidate_range(page, from, to - from);
}

inline unsigned int lookup_count(unsigned long index, unsigned long end) {
  return (unsigned int)min(end - index, (unsigned long)PAGEVEC_SIZE);
}

// Gathers for the invalidation walks: at most 15, and at least one so that
// index == end is examined.
inline unsigned int lookup_count_inclusive(unsigned long index, unsigned long end) {
  return (unsigned int)min(end - index, (unsigned long)PAGEVEC_SIZE - 1) + 1;
}

void drop_shadow_entries(struct address_space *mapping, struct pagevec *pvec, unsigned long *indices,
                         unsigned long end) {
  if (shmem_mapping(mapping))
    pagevec_drop_value_entries(pvec);
  else
    pagevec_truncate_value_entries(mapping, pvec, indices, end);
}

} // namespace

void page_invalidate_range(struct page *page, unsigned int offset, unsigned int length) {
  struct address_space *mapping = page_mapping(page);
  void (*invalidate)(struct page *, unsigned int, unsigned int) =
      mapping ? mapping->aops->invalidatepage : nullptr;
  if (!invalidate) invalidate = block_invalidatepage;
  invalidate(page, offset, length);
}

int truncate_one_page(struct address_space *mapping, struct page *page) {
  if (page->mapping != mapping) return -EIO;
  page_truncate_cleanup(page);
  delete_from_page_cache(page);
  return 0;
}

int generic_error_remove_page(struct address_space *mapping, struct page *page) {
  if (!mapping) return -EINVAL;
  // Only regular files: a lost metadata page is not for us to drop.
  if (!mapping->host || !S_ISREG(mapping->host->i_mode)) return -EIO;
  return truncate_one_page(mapping, page);
}

void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend) {
  struct pagevec pvec;
  unsigned long indices[PAGEVEC_SIZE];
  if (mapping_empty(mapping)) return;

  unsigned int partial_start = (unsigned int)(lstart & (loff_t)(PAGE_SIZE - 1));
  unsigned int partial_end = (unsigned int)(((u64)lend + 1) & (PAGE_SIZE - 1));
  unsigned long start = pagecache_index_of((u64)lstart + PAGE_SIZE - 1);
  unsigned long end = lend == -1 ? ULONG_MAX : pagecache_index_of((u64)lend + 1);

  // First pass: what can go without waiting.
  pagevec_init(&pvec);
  unsigned long index = start;
  while (index < end) {
    if (!pagevec_lookup_all_entries(&pvec, mapping, index, lookup_count(index, end), indices)) break;
    struct pagevec locked;
    pagevec_init(&locked);
    for (unsigned int i = 0; i < pagevec_count(&pvec); i++) {
      struct page *page = pvec.pages[i];
      index = indices[i];
      if (index >= end) break;
      if (xa_is_value(page)) continue;
      if (!trylock_page(page)) continue;
      WARN_ON(page->index != index);
      if (PageWriteback(page) || page->mapping != mapping) {
        unlock_page(page);
        continue;
      }
      pagevec_add(&locked, page);
    }
    for (unsigned int i = 0; i < pagevec_count(&locked); i++) page_truncate_cleanup(locked.pages[i]);
    page_cache_remove_batch(mapping, &locked);
    for (unsigned int i = 0; i < pagevec_count(&locked); i++) unlock_page(locked.pages[i]);
    drop_shadow_entries(mapping, &pvec, indices, end);
    pagevec_release(&pvec);
    _cond_resched();
    if (index == ULONG_MAX) break;
    index++;
  }

  if (partial_start) {
    struct page *page = find_lock_page(mapping, start - 1);
    if (page) {
      unsigned int top = PAGE_SIZE;
      if (start > end) {
        // The whole range lies within this one page.
        top = partial_end;
        partial_end = 0;
      }
      truncate_partial_page(page, partial_start, top);
      unlock_page(page);
      put_page(page);
    }
  }
  if (partial_end) {
    struct page *page = find_lock_page(mapping, end);
    if (page) {
      truncate_partial_page(page, 0, partial_end);
      unlock_page(page);
      put_page(page);
    }
  }
  if (start >= end) return;

  // Second pass: wait for every page left, until the range is empty.
  index = start;
  for (;;) {
    _cond_resched();
    if (!pagevec_lookup_all_entries(&pvec, mapping, index, lookup_count(index, end), indices)) {
      if (index == start) break;
      index = start;
      continue;
    }
    if (index == start && indices[0] >= end) {
      pagevec_drop_value_entries(&pvec);
      pagevec_release(&pvec);
      break;
    }
    for (unsigned int i = 0; i < pagevec_count(&pvec); i++) {
      struct page *page = pvec.pages[i];
      index = indices[i];
      if (index >= end) {
        // Past the range: start over after this vector.
        index = start - 1;
        break;
      }
      if (xa_is_value(page)) continue;
      lock_page(page);
      WARN_ON(page->index != index);
      wait_on_page_writeback(page);
      truncate_one_page(mapping, page);
      unlock_page(page);
    }
    drop_shadow_entries(mapping, &pvec, indices, end);
    pagevec_release(&pvec);
    index++;
  }
}

void truncate_inode_pages(struct address_space *mapping, loff_t lstart) {
  truncate_inode_pages_range(mapping, lstart, -1);
}

void truncate_inode_pages_final(struct address_space *mapping) {
  // From now on reclaim leaves no shadow entries here.
  set_bit(AS_EXITING, &mapping->flags);
  if (!mapping_empty(mapping)) {
    // Wait for a remover that saw the flag clear to finish its change.
    spin_lock_irq(&mapping->pages.lock);
    spin_unlock_irq(&mapping->pages.lock);
  }
  truncate_inode_pages(mapping, 0);
}

void truncate_pagecache(struct inode *inode, loff_t newsize) {
  struct address_space *mapping = inode->i_mapping;
  loff_t holebegin = (loff_t)(((u64)newsize + PAGE_SIZE - 1) & ~(u64)(PAGE_SIZE - 1));
  // To the end of the file: the length runs past the largest page index.
  loff_t holelen = (loff_t)((u64)LLONG_MAX - (u64)holebegin + 1);
  // Unmapping before and after: a fault between could map a page again.
  unmap_mapping_range(mapping, holebegin, holelen, 1);
  truncate_inode_pages(mapping, newsize);
  unmap_mapping_range(mapping, holebegin, holelen, 1);
}

void truncate_setsize(struct inode *inode, loff_t newsize) {
  loff_t oldsize = inode->i_size;
  i_size_write(inode, newsize);
  if (newsize > oldsize) pagecache_isize_extended(inode, oldsize, newsize);
  truncate_pagecache(inode, newsize);
}

void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend) {
  struct address_space *mapping = inode->i_mapping;
  loff_t unmap_start = (loff_t)(((u64)lstart + PAGE_SIZE - 1) & ~(u64)(PAGE_SIZE - 1));
  loff_t unmap_end = (loff_t)(((u64)lend + 1) & ~(u64)(PAGE_SIZE - 1)) - 1;
  // Whole pages only; private copies stay.
  if ((u64)unmap_end > (u64)unmap_start) unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
  truncate_inode_pages_range(mapping, lstart, lend);
}

void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to) {
  WARN_ON(to > inode->i_size);
  loff_t bsize = (loff_t)1 << inode->i_blkbits;
  if (from >= to || bsize == (loff_t)PAGE_SIZE) return;
  loff_t rounded_from = (from + bsize - 1) & ~(bsize - 1);
  // No new hole block in the page that straddles the old end.
  if (to <= rounded_from || !(rounded_from & (loff_t)(PAGE_SIZE - 1))) return;
  struct page *page = find_lock_page(inode->i_mapping, (unsigned long)(from >> PAGE_SHIFT));
  if (!page) return;
  // The next write through a mapping must fault so the filesystem sees it.
  if (page_mkclean(page)) set_page_dirty(page);
  unlock_page(page);
  put_page(page);
}

// ---- invalidation -------------------------------------------------------------------------------

int invalidate_one_page(struct page *page) {
  struct address_space *mapping = page_mapping(page);
  if (!mapping) return 0;
  if (PageDirty(page) || PageWriteback(page)) return 0;
  if (page_mapped(page)) return 0;
  if (page->mapping != mapping) return 0;
  if (page_has_private(page) && !try_to_release_page(page, 0)) return 0;
  return mapping_remove_page(mapping, page);
}

unsigned long invalidate_mapping_pages_counted(struct address_space *mapping, unsigned long start,
                                               unsigned long end, unsigned long *count) {
  struct pagevec pvec;
  unsigned long indices[PAGEVEC_SIZE];
  unsigned long dropped = 0;
  if (end < start) return 0;
  pagevec_init(&pvec);
  unsigned long index = start;
  while (index <= end &&
         pagevec_lookup_all_entries(&pvec, mapping, index, lookup_count_inclusive(index, end), indices)) {
    for (unsigned int i = 0; i < pagevec_count(&pvec); i++) {
      struct page *page = pvec.pages[i];
      index = indices[i];
      if (index > end) break;
      if (xa_is_value(page)) {
        shadow_entry_clear(mapping, index, page);
        continue;
      }
      if (!trylock_page(page)) continue;
      WARN_ON(page->index != index);
      int ret = invalidate_one_page(page);
      unlock_page(page);
      if (!ret) {
        // A hint that the page is of no more interest: reclaim it sooner.
        lru_deactivate_file_page(page);
        if (count) (*count)++;
      }
      dropped += (unsigned long)ret;
    }
    pagevec_drop_value_entries(&pvec);
    pagevec_release(&pvec);
    _cond_resched();
    if (index == ULONG_MAX) break;
    index++;
  }
  return dropped;
}

unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start,
                                       unsigned long end) {
  return invalidate_mapping_pages_counted(mapping, start, end, nullptr);
}

static int launder_page_if_dirty(struct address_space *mapping, struct page *page) {
  if (!PageDirty(page)) return 0;
  if (page->mapping != mapping || !mapping->aops->launder_page) return 0;
  return mapping->aops->launder_page(page);
}

// Removes a locked, clean, unmapped page whatever else holds it: 1, or 0
// when its private data stays or it became dirty again.
static int invalidate_page_fully(struct address_space *mapping, struct page *page) {
  if (page->mapping != mapping) return 0;
  if (page_has_private(page) && !try_to_release_page(page, GFP_KERNEL)) return 0;
  unsigned long flags;
  xa_lock_irqsave(&mapping->pages, flags);
  if (PageDirty(page)) {
    xa_unlock_irqrestore(&mapping->pages, flags);
    return 0;
  }
  BUG_ON(page_has_private(page));
  page_cache_remove_locked(page, nullptr);
  xa_unlock_irqrestore(&mapping->pages, flags);
  if (mapping->aops->freepage) mapping->aops->freepage(page);
  put_page(page);
  return 1;
}

int invalidate_inode_pages2_range(struct address_space *mapping, unsigned long start,
                                  unsigned long end) {
  struct pagevec pvec;
  unsigned long indices[PAGEVEC_SIZE];
  int ret = 0;
  bool range_unmapped = false;
  if (mapping_empty(mapping) || end < start) return 0;
  pagevec_init(&pvec);
  unsigned long index = start;
  while (index <= end &&
         pagevec_lookup_all_entries(&pvec, mapping, index, lookup_count_inclusive(index, end), indices)) {
    for (unsigned int i = 0; i < pagevec_count(&pvec); i++) {
      struct page *page = pvec.pages[i];
      index = indices[i];
      if (index > end) break;
      if (xa_is_value(page)) {
        shadow_entry_clear(mapping, index, page);
        continue;
      }
      if (!range_unmapped && page_mapped(page)) {
        // The rest of the range in one go, private copies excepted.
        // In bytes: the page count of the whole file does not fit a long.
        unmap_mapping_range(mapping, (loff_t)((u64)index << PAGE_SHIFT),
                            (loff_t)(((u64)(end - index) + 1) << PAGE_SHIFT), 0);
        range_unmapped = true;
      }
      lock_page(page);
      WARN_ON(page->index != index);
      if (page->mapping != mapping) {
        unlock_page(page);
        continue;
      }
      wait_on_page_writeback(page);
      if (page_mapped(page)) page_unmap_from_file_mappings(page);
      BUG_ON(page_mapped(page));
      int ret2 = launder_page_if_dirty(mapping, page);
      if (ret2 == 0 && !invalidate_page_fully(mapping, page)) ret2 = -EBUSY;
      if (ret2 < 0) ret = ret2;
      unlock_page(page);
    }
    pagevec_drop_value_entries(&pvec);
    pagevec_release(&pvec);
    _cond_resched();
    if (index == ULONG_MAX) break;
    index++;
  }
  return ret;
}

int invalidate_inode_pages2(struct address_space *mapping) {
  return invalidate_inode_pages2_range(mapping, 0, ULONG_MAX);
}
