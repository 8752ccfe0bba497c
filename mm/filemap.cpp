// The page-cache index: lookup (with optional locking and creation),
// insertion with its LRU entry, removal one page or a batch at a time,
// replacement, and the gathering of runs of pages and entries.
//
// The index of a mapping is an extensible array keyed by page number.  Its
// lock is the disabling of interrupts (the array's spin lock taken with
// interrupts saved); lookups run without it under RCU, take their reference
// speculatively and re-check the slot.  A page enters the index locked
// and leaves it locked, holding one reference for the cache meanwhile.
#include "nolvo/pagemap.h"

#include "nolvo/backing-dev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/dump_stack.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/lru.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/pagevec.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/vmstat.h"
#include "nolvo/writeback.h"

// The allocation flags that matter to node allocation under reclaim.
#define GFP_RECLAIM_MASK 0xBEEE0u

const struct aops empty_aops = {};

void address_space_init_once(struct address_space *mapping) {
  xa_init_flags(&mapping->pages, XA_FLAGS_LOCK_IRQ);
  mapping->map_tree = RB_ROOT_CACHED;
  init_rwsem(&mapping->i_mmap_rwsem);
  spin_lock_init(&mapping->private_lock);
  INIT_LIST_HEAD(&mapping->private_list);
}

void address_space_init(struct address_space *mapping, struct inode *host) {
  memset(mapping, 0, sizeof(*mapping));
  address_space_init_once(mapping);
  mapping->host = host;
  mapping->page_alloc_flags = GFP_HIGHUSER_MOVABLE;
  mapping->aops = &empty_aops;
}

void inode_mapping_init(struct inode *inode, const struct aops *aops) {
  address_space_init(&inode->i_data, inode);
  if (aops) inode->i_data.aops = aops;
  inode->i_mapping = &inode->i_data;
}

struct page *page_cache_alloc(gfp_t gfp) { return alloc_pages(gfp, 0); }

namespace {

// The slot a walk state points at, read again.
inline void *slot_reread(const struct xa_walk_state *xas) {
  if (!xas->node) return READ_ONCE(xas->array->top);
  return READ_ONCE(xas->node->slots[xas->slot]);
}

// A reference taken without the index lock: fails on a page being freed.
inline bool page_get_speculative(struct page *page) {
  return atomic_inc_not_zero(&compound_head(page)->_refcount);
}

// Referencing a page found by a walk: true with the reference when the
// slot still holds it; false means "look at this slot again".
inline bool walk_get_page(struct xa_walk_state *xas, struct page *page) {
  if (!page_get_speculative(page)) {
    xas_reset(xas);
    return false;
  }
  if (page != slot_reread(xas)) {
    put_page(page);
    xas_reset(xas);
    return false;
  }
  return true;
}

} // namespace

// ---- lookup ----------------------------------------------------------------------------------

void *page_cache_lookup_entry(struct address_space *mapping, unsigned long index) {
  XA_WALK_STATE(xas, &mapping->pages, index);
  void *entry;
  rcu_read_lock();
  for (;;) {
    xas_reset(&xas);
    entry = xas_load(&xas);
    if (xa_is_retry(entry)) continue;
    if (xa_is_zero(entry)) entry = nullptr;
    if (!entry || xa_is_value(entry)) break;
    if (walk_get_page(&xas, (struct page *)entry)) break;
  }
  rcu_read_unlock();
  return entry;
}

void *page_cache_lookup_locked_entry(struct address_space *mapping, unsigned long index) {
  for (;;) {
    void *entry = page_cache_lookup_entry(mapping, index);
    if (!entry || xa_is_value(entry)) return entry;
    struct page *page = (struct page *)entry;
    lock_page(page);
    if (likely(page->mapping == mapping)) {
      WARN_ON_ONCE(page->index != index);
      return page;
    }
    // Truncated while we slept for the lock.
    unlock_page(page);
    put_page(page);
  }
}

struct page *pagecache_get_page(struct address_space *mapping, unsigned long index,
                                unsigned int find_flags, gfp_t alloc_flags) {
  struct page *page;
repeat:
  page = (struct page *)page_cache_lookup_entry(mapping, index);
  if (xa_is_value(page)) page = nullptr;
  if (page) {
    if (find_flags & FIND_LOCK) {
      if (find_flags & FIND_NOWAIT) {
        if (!trylock_page(page)) {
          put_page(page);
          return nullptr;
        }
      } else {
        lock_page(page);
      }
      if (unlikely(page->mapping != mapping)) {
        unlock_page(page);
        put_page(page);
        goto repeat;
      }
      WARN_ON_ONCE(page->index != index);
    }
    if (find_flags & FIND_ACCESSED) mark_page_accessed(page);
    return page;
  }
  if (!(find_flags & FIND_CREATE)) return nullptr;

  gfp_t gfp = alloc_flags;
  if ((find_flags & FIND_WRITE) && mapping_can_writeback(mapping)) gfp |= __GFP_WRITE;
  if (find_flags & FIND_NOFS) gfp &= ~__GFP_FS;
  page = page_cache_alloc(gfp);
  if (!page) return nullptr;
  if (WARN_ON_ONCE(!(find_flags & (FIND_LOCK | FIND_FOR_MMAP)))) find_flags |= FIND_LOCK;
  if (find_flags & FIND_ACCESSED) __SetPageReferenced(page);
  int err = add_to_page_cache_lru(page, mapping, index, gfp);
  if (unlikely(err)) {
    put_page(page);
    if (err == -EEXIST) goto repeat;
    return nullptr;
  }
  // The cache and the LRU batch hold the page now; the caller gets our reference.
  if (find_flags & FIND_FOR_MMAP) unlock_page(page);
  return page;
}

struct page *grab_cache_page_write_begin(struct address_space *mapping, unsigned long index,
                                         unsigned int aop_flags) {
  unsigned int fgp = FIND_LOCK | FIND_WRITE | FIND_CREATE;
  if (aop_flags & AOP_FLAG_NOFS) fgp |= FIND_NOFS;
  struct page *page = pagecache_get_page(mapping, index, fgp, mapping_gfp_mask(mapping));
  if (page) wait_for_stable_page(page);
  return page;
}

unsigned int find_get_pages_contig(struct address_space *mapping, unsigned long index,
                                   unsigned int nr, struct page **pages) {
  XA_WALK_STATE(xas, &mapping->pages, index);
  unsigned int ret = 0;
  if (!nr) return 0;
  rcu_read_lock();
  for (void *entry = xas_load(&xas); entry; entry = __xas_next(&xas)) {
    if (xas_retry(&xas, entry)) continue;
    if (xa_is_value(entry)) break;  // a shadow entry ends the run like a hole
    struct page *page = (struct page *)entry;
    if (!walk_get_page(&xas, page)) continue;
    pages[ret] = page;
    if (++ret == nr) break;
  }
  rcu_read_unlock();
  return ret;
}

// Up to nr referenced pages from *start to end (only those carrying the tag
// when Tagged); *start moves past the last one, or past end when the walk
// ran out (no wrap to 0 when end is the last index).
template <bool Tagged>
static unsigned int gather_pages(struct address_space *mapping, unsigned long *start, unsigned long end,
                                 xa_mark_t tag, unsigned int nr, struct page **pages) {
  XA_WALK_STATE(xas, &mapping->pages, *start);
  unsigned int ret = 0;
  if (!nr) return 0;
  auto next = [&]() { return Tagged ? xas_find_marked(&xas, end, tag) : xas_find(&xas, end); };
  rcu_read_lock();
  for (void *entry = next(); entry; entry = next()) {
    if (xas_retry(&xas, entry)) continue;
    if (xa_is_value(entry)) continue;
    struct page *page = (struct page *)entry;
    if (!walk_get_page(&xas, page)) continue;
    pages[ret] = page;
    if (++ret == nr) {
      *start = xas.index + 1;
      rcu_read_unlock();
      return ret;
    }
  }
  rcu_read_unlock();
  *start = end == ULONG_MAX ? ULONG_MAX : end + 1;
  return ret;
}

unsigned int page_cache_gather_pages(struct address_space *mapping, unsigned long *start,
                                     unsigned long end, unsigned int nr, struct page **pages) {
  return gather_pages<false>(mapping, start, end, xa_mark_t{}, nr, pages);
}

unsigned int find_get_pages_range_tag(struct address_space *mapping, unsigned long *index,
                                      unsigned long end, xa_mark_t tag, unsigned int nr,
                                      struct page **pages) {
  return gather_pages<true>(mapping, index, end, tag, nr, pages);
}

unsigned int page_cache_gather_entries(struct address_space *mapping, unsigned long start,
                                       unsigned int nr, void **entries, unsigned long *indices) {
  XA_WALK_STATE(xas, &mapping->pages, start);
  unsigned int ret = 0;
  if (!nr) return 0;
  rcu_read_lock();
  for (void *entry = xas_find(&xas, ULONG_MAX); entry; entry = xas_find(&xas, ULONG_MAX)) {
    if (xas_retry(&xas, entry)) continue;
    // Shadow entries are handed over as they are.
    if (!xa_is_value(entry) && !walk_get_page(&xas, (struct page *)entry)) continue;
    indices[ret] = xas.index;
    entries[ret] = entry;
    if (++ret == nr) break;
  }
  rcu_read_unlock();
  return ret;
}

bool filemap_range_has_page(struct address_space *mapping, loff_t start_byte, loff_t end_byte) {
  if (end_byte < start_byte) return false;
  XA_WALK_STATE(xas, &mapping->pages, pagecache_index_of((u64)start_byte));
  unsigned long max = pagecache_index_of((u64)end_byte);
  void *entry;
  rcu_read_lock();
  for (;;) {
    entry = xas_find(&xas, max);
    if (!entry) break;
    if (xas_retry(&xas, entry)) continue;
    if (xa_is_value(entry)) continue;
    break;
  }
  rcu_read_unlock();
  return entry != nullptr;
}

// When every examined slot holds a page the answer is the first index past
// them (index + max_scan forwards, index - max_scan backwards), so that a
// caller measuring the distance sees more than max_scan.
unsigned long page_cache_next_miss(struct address_space *mapping, unsigned long index,
                                   unsigned long max_scan) {
  XA_WALK_STATE(xas, &mapping->pages, index);
  unsigned long result = index + max_scan;
  rcu_read_lock();
  while (max_scan--) {
    void *entry = __xas_next(&xas);
    if (!entry || xa_is_value(entry) || xa_is_internal(entry)) {
      result = xas.index;
      break;
    }
    if (xas.index == ULONG_MAX) {
      result = 0;  // the next index wraps
      break;
    }
  }
  rcu_read_unlock();
  return result;
}

unsigned long page_cache_prev_miss(struct address_space *mapping, unsigned long index,
                                   unsigned long max_scan) {
  XA_WALK_STATE(xas, &mapping->pages, index);
  unsigned long result = index - max_scan;
  rcu_read_lock();
  while (max_scan--) {
    void *entry = __xas_prev(&xas);
    if (!entry || xa_is_value(entry) || xa_is_internal(entry)) {
      result = xas.index;
      break;
    }
    if (xas.index == 0) {
      result = ULONG_MAX;
      break;
    }
  }
  rcu_read_unlock();
  return result;
}

// ---- insertion ----------------------------------------------------------------------------

static int page_cache_insert(struct page *page, struct address_space *mapping, unsigned long index,
                             gfp_t gfp, void **shadowp) {
  XA_WALK_STATE(xas, &mapping->pages, index);
  bool shmem = PageSwapBacked(page);
  get_page(page);
  page->mapping = mapping;
  page->index = index;
  int err = memcg_page_charge(page, current_task->mm, gfp);
  if (err) {
    page->mapping = nullptr;
    put_page(page);
    return err;
  }
  gfp &= GFP_RECLAIM_MASK;
  if (!shmem) xas_set_update(&xas, shadow_node_track);
  do {
    unsigned long flags;
    xa_lock_irqsave(&mapping->pages, flags);
    void *old = xas_load(&xas);
    if (old && !xa_is_value(old) && !xa_is_zero(old)) {
      xas_set_err(&xas, -EEXIST);
    } else if (!xas_error(&xas)) {
      if (xa_is_value(old) && shadowp) *shadowp = old;
      xas_store(&xas, page);
      if (!xas_error(&xas)) {
        if (xa_is_value(old)) mapping->nr_shadow_entries--;
        mapping->nr_cached_pages++;
        page_lruvec_stat_add(page, NR_FILE_PAGES, 1);
        if (shmem) page_lruvec_stat_add(page, NR_SHMEM, 1);
      }
    }
    xa_unlock_irqrestore(&mapping->pages, flags);
  } while (xas_nomem(&xas, gfp));
  err = xas_error(&xas);
  if (err) {
    memcg_uncharge_page(page);
    page->mapping = nullptr;
    put_page(page);
  }
  return err;
}

int add_to_page_cache_locked(struct page *page, struct address_space *mapping, unsigned long index,
                             gfp_t alloc_flags) {
  BUG_ON(!PageLocked(page));
  return page_cache_insert(page, mapping, index, alloc_flags, nullptr);
}

int add_to_page_cache_lru(struct page *page, struct address_space *mapping, unsigned long index,
                          gfp_t alloc_flags) {
  void *shadow = nullptr;
  // Nobody else can see the new page yet.
  __SetPageLocked(page);
  int err = page_cache_insert(page, mapping, index, alloc_flags, &shadow);
  if (unlikely(err)) {
    __ClearPageLocked(page);
    return err;
  }
  WARN_ON_ONCE(PageActive(page));
  if (!(alloc_flags & __GFP_WRITE) && shadow) workingset_note_refault(page, shadow);
  lru_cache_add(page);
  return 0;
}

// ---- removal --------------------------------------------------------------------------------

static void page_cache_unaccount(struct address_space *mapping, struct page *page) {
  if (unlikely(page_mapped(page))) {
    pr_alert("BUG: Bad page cache in process %s  pfn:%05lx\n", current_task->comm, page_to_pfn(page));
    dump_page(page, "still mapped when deleted");
    dump_stack();
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
    // At final eviction the page-table references are not coming back.
    if (mapping_exiting(mapping) && page_count(page) >= __page_mapcount(page) + 2) {
      int mapcount = __page_mapcount(page);
      page_mapcount_reset(page);
      page_ref_sub(page, mapcount);
    }
  }
  page_lruvec_stat_add(page, NR_FILE_PAGES, -1);
  if (PageSwapBacked(page)) page_lruvec_stat_add(page, NR_SHMEM, -1);
  if (WARN_ON_ONCE(PageDirty(page))) page_dirty_unaccount(page, mapping, inode_to_wb(mapping->host));
}

void page_cache_remove_locked(struct page *page, void *shadow) {
  struct address_space *mapping = page->mapping;
  page_cache_unaccount(mapping, page);
  XA_WALK_STATE(xas, &mapping->pages, page->index);
  xas_set_update(&xas, shadow_node_track);
  xas_store(&xas, shadow);
  xas_init_marks(&xas);
  page->mapping = nullptr;
  if (shadow) mapping->nr_shadow_entries++;
  mapping->nr_cached_pages--;
}

static void page_cache_free_page(struct address_space *mapping, struct page *page) {
  void (*freepage)(struct page *) = mapping->aops->freepage;
  if (freepage) freepage(page);
  put_page(page);
}

void delete_from_page_cache(struct page *page) {
  BUG_ON(!PageLocked(page));
  struct address_space *mapping = page->mapping;
  unsigned long flags;
  xa_lock_irqsave(&mapping->pages, flags);
  page_cache_remove_locked(page, nullptr);
  xa_unlock_irqrestore(&mapping->pages, flags);
  page_cache_free_page(mapping, page);
}

void page_cache_remove_batch(struct address_space *mapping, struct pagevec *pvec) {
  unsigned int count = pagevec_count(pvec);
  if (!count) return;
  unsigned long flags;
  xa_lock_irqsave(&mapping->pages, flags);
  for (unsigned int i = 0; i < count; i++) page_cache_unaccount(mapping, pvec->pages[i]);

  XA_WALK_STATE(xas, &mapping->pages, pvec->pages[0]->index);
  xas_set_update(&xas, shadow_node_track);
  unsigned int i = 0, total = 0;
  for (void *entry = xas_find(&xas, ULONG_MAX); entry && i < count; entry = xas_find(&xas, ULONG_MAX)) {
    if (xas_retry(&xas, entry) || xa_is_value(entry)) continue;
    struct page *page = (struct page *)entry;
    // The vector is sorted: a page before the next one of the vector is not ours.
    if (page != pvec->pages[i]) {
      BUG_ON(page->index > pvec->pages[i]->index);
      continue;
    }
    WARN_ON_ONCE(!PageLocked(page));
    page->mapping = nullptr;
    i++;
    xas_store(&xas, nullptr);
    total++;
  }
  mapping->nr_cached_pages -= total;
  xa_unlock_irqrestore(&mapping->pages, flags);

  for (i = 0; i < count; i++) page_cache_free_page(mapping, pvec->pages[i]);
}

int replace_page_cache_page(struct page *old, struct page *page) {
  BUG_ON(!PageLocked(old) || !PageLocked(page));
  struct address_space *mapping = old->mapping;
  void (*freepage)(struct page *) = mapping->aops->freepage;
  XA_WALK_STATE(xas, &mapping->pages, old->index);
  get_page(page);
  page->mapping = mapping;
  page->index = old->index;
  mem_cgroup_migrate(old, page);

  unsigned long flags;
  xa_lock_irqsave(&mapping->pages, flags);
  xas_store(&xas, page);
  old->mapping = nullptr;
  page_lruvec_stat_add(old, NR_FILE_PAGES, -1);
  page_lruvec_stat_add(page, NR_FILE_PAGES, 1);
  if (PageSwapBacked(old)) page_lruvec_stat_add(old, NR_SHMEM, -1);
  if (PageSwapBacked(page)) page_lruvec_stat_add(page, NR_SHMEM, 1);
  xa_unlock_irqrestore(&mapping->pages, flags);
  if (freepage) freepage(old);
  put_page(old);
  return 0;
}

int try_to_release_page(struct page *page, gfp_t gfp) {
  BUG_ON(!PageLocked(page));
  if (PageWriteback(page)) return 0;
  struct address_space *mapping = page->mapping;
  if (mapping && mapping->aops->releasepage) return mapping->aops->releasepage(page, gfp);
  return try_to_free_buffers(page);
}
