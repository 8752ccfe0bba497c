// The LRU lists and page vectors.
//
// Every page holding file or anonymous data sits on one of the five lists
// of an LRU set: its node's while the memory controller is off, else its
// memory group's on that node.  Pages reach the lists through small
// per-processor batches so that the node's LRU lock is taken once per
// batch; the moves other code asks for (rotation, deactivation, lazy
// freeing) are batched the same way.  The last reference of any page ends
// in __put_page or release_pages, which take the page off its list before
// it is freed.
#include "nolvo/lru.h"

#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/pagemap.h"
#include "nolvo/pagevec.h"
#include "nolvo/rcupdate.h"
#include "nolvo/uio.h"
#include "nolvo/vmstat.h"
#include "nolvo/fs.h"
#include "internal.h"

// Pages handled under one hold of the LRU lock by release_pages.
#define LRU_LOCK_BATCH 32

// Counts the acquisitions made by lru_lock and lru_activate_page. The holds taken in
// lru_note_reclaim_cost are not included.
unsigned long lru_lock_acquisitions;

namespace {

// The per-processor batches (one set on this processor).  A queued page
// holds a reference owned by its batch.
struct lru_batches {
  // Pages here are not on a list yet; PG_lru is set when lru_add_move runs.
  struct pagevec add;
  struct pagevec rotate;  // filled and flushed with interrupts off
  struct pagevec deactivate_file;
  struct pagevec deactivate;
  struct pagevec lazyfree;
};
struct lru_batches batches;

inline void lru_lock(struct pglist_data *node, unsigned long *flags) {
  spin_lock_irqsave(&node->lru_list_lock, *flags);
  lru_lock_acquisitions++;
}
inline void lru_unlock(struct pglist_data *node, unsigned long flags) {
  spin_unlock_irqrestore(&node->lru_list_lock, flags);
}

// ---- list membership with its three counters -----------------------------------------

void lru_size_update(struct lru_set *set, struct page *page, enum lru_list kind, long nr) {
  int zid = (int)page_zonenum(page);
  // The statistics items are reached by adding the list's number to the first item, so both enums
  // must keep the same order as enum lru_list.
  lruvec_stat_add(set, (int)NR_INACTIVE_ANON + (int)kind, nr);
  __mod_zone_page_state(page_zone(page), (enum zone_stat_item)((int)NR_ZONE_INACTIVE_ANON + (int)kind), nr);
  mem_cgroup_update_lru_size(set, kind, zid, nr);
}

void lru_add_head(struct page *page, struct lru_set *set, enum lru_list kind) {
  lru_size_update(set, page, kind, 1);
  list_add(&page->lru, &set->lists[kind]);
}

void lru_add_tail(struct page *page, struct lru_set *set, enum lru_list kind) {
  lru_size_update(set, page, kind, 1);
  list_add_tail(&page->lru, &set->lists[kind]);
}

// Unlinking works whatever kind is passed, but the counters follow kind. It must name the list the
// page is really on, or the sizes drift apart from the lists.
void lru_del(struct page *page, struct lru_set *set, enum lru_list kind) {
  list_del(&page->lru);
  lru_size_update(set, page, kind, -1);
}

// The list a page leaves, clearing the flag that selected it.
enum lru_list page_off_lru(struct page *page) {
  // Tested first because the base type tells anonymous from file pages and knows nothing of the
  // unevictable list. The flags are gone on return, so the result is the one record of which list
  // to unlink from.
  if (PageUnevictable(page)) {
    __ClearPageUnevictable(page);
    return LRU_UNEVICTABLE;
  }
  int lru = page_lru_base_type(page);
  if (PageActive(page)) {
    __ClearPageActive(page);
    lru += LRU_ACTIVE;
  }
  return (enum lru_list)lru;
}

// A page is unevictable if its mapping is marked so or if it is mlocked. The RCU section keeps the
// mapping from being freed while it is examined.
bool page_evictable(struct page *page) {
  rcu_read_lock();
  bool ret = !mapping_unevictable(page_mapping(page)) && !PageMlocked(page);
  rcu_read_unlock();
  return ret;
}

// Adds to the global and the group's counter. The __ form needs protection from interrupts, which
// the move steps have through the LRU lock.
void count_event(struct lru_set *set, enum vm_event_item event, unsigned long nr) {
  __count_vm_events(event, (long)nr);
  memcg_event_count_add(lru_set_memcg(set), event, nr);
}

// ---- the move steps, with the node's LRU lock held --------------------------------------

typedef void (*lru_step)(struct page *page, struct lru_set *set, void *arg);

void lru_add_move(struct page *page, struct lru_set *set, void *arg) {
  (void)arg;
  // Remembered so that the two counters record changes of state: a page that was unevictable and
  // still is counts in neither.
  bool was_unevictable = PageUnevictable(page);
  __ClearPageUnevictable(page);
  __SetPageLRU(page);
  enum lru_list lru;
  // Decided here and not at queueing time, since the page may have been mlocked while it waited in
  // the batch.
  if (page_evictable(page)) {
    lru = page_lru(page);
    if (was_unevictable) __count_vm_events(UNEVICTABLE_PGRESCUED, 1);
  } else {
    // Active and unevictable must not be set together: page_off_lru returns early for an
    // unevictable page and would leave the active flag behind.
    __ClearPageActive(page);
    __SetPageUnevictable(page);
    lru = LRU_UNEVICTABLE;
    if (!was_unevictable) __count_vm_events(UNEVICTABLE_PGCULLED, 1);
  }
  lru_add_head(page, set, lru);
}

void lru_rotate_move(struct page *page, struct lru_set *set, void *arg) {
  // The page may have left its list or become unevictable since it was queued, so the state is
  // tested again under the lock.
  if (!PageLRU(page) || PageUnevictable(page)) return;
  // page_lru depends on the active flag, so the page is unlinked before that flag is cleared. It
  // then lands at the tail of the inactive list.
  lru_del(page, set, page_lru(page));
  __ClearPageActive(page);
  lru_add_tail(page, set, page_lru_base_type(page));
  (*(unsigned long *)arg)++;
}

void lru_deactivate_file_move(struct page *page, struct lru_set *set, void *arg) {
  (void)arg;
  // A page that is mapped is still in use by some address space and stays where it is.
  if (!PageLRU(page) || PageUnevictable(page) || page_mapped(page)) return;
  // Read before the flags are cleared: it selects the list to leave and later decides whether a
  // deactivation is counted.
  bool active = PageActive(page);
  enum lru_list base = page_lru_base_type(page);
  lru_del(page, set, (enum lru_list)(base + (active ? LRU_ACTIVE : 0)));
  __ClearPageActive(page);
  __ClearPageReferenced(page);
  if (PageWriteback(page) || PageDirty(page)) {
    // Rotated to the tail once its writeback ends.
    lru_add_head(page, set, base);
    __SetPageReclaim(page);
  } else {
    // Nothing has to be written first, so the page goes to the tail, where reclaim looks first.
    lru_add_tail(page, set, base);
    __count_vm_events(PGROTATED, 1);
  }
  if (active) count_event(set, PGDEACTIVATE, 1);
}

void lru_deactivate_move(struct page *page, struct lru_set *set, void *arg) {
  (void)arg;
  if (!PageLRU(page) || !PageActive(page) || PageUnevictable(page)) return;
  enum lru_list base = page_lru_base_type(page);
  lru_del(page, set, (enum lru_list)(base + LRU_ACTIVE));
  __ClearPageActive(page);
  __ClearPageReferenced(page);
  // Placed at the head, unlike a clean page in lru_deactivate_file_move, so it has the length of
  // the inactive list left in which to be used again.
  lru_add_head(page, set, base);
  count_event(set, PGDEACTIVATE, 1);
}

// Requiring PG_swapbacked also keeps a page from being handled twice, since lru_lazyfree_move
// clears that flag.
inline bool lazyfree_candidate(const struct page *page) {
  return PageLRU(page) && PageAnon(page) && PageSwapBacked(page) && !page_flag_test(page, PG_swapcache) &&
         !PageUnevictable(page);
}

void lru_lazyfree_move(struct page *page, struct lru_set *set, void *arg) {
  (void)arg;
  if (!lazyfree_candidate(page)) return;
  bool active = PageActive(page);
  lru_del(page, set, active ? LRU_ACTIVE_ANON : LRU_INACTIVE_ANON);
  __ClearPageActive(page);
  __ClearPageReferenced(page);
  // A clean page reclaim may simply drop.
  __ClearPageSwapBacked(page);
  // The page is still anonymous but now counts as a file page. The cleared flag and this list
  // belong together, as later removals derive the list from the flags.
  lru_add_head(page, set, LRU_INACTIVE_FILE);
  count_event(set, PGLAZYFREE, 1);
}

// Runs a step over a vector's pages in slot order, taking each page's
// node lock in turn, then drops the vector's references.
void pagevec_lru_move(struct pagevec *pvec, lru_step step, void *arg) {
  struct pglist_data *locked = nullptr;
  unsigned long flags = 0;
  for (unsigned int i = 0; i < pagevec_count(pvec); i++) {
    struct page *page = pvec->pages[i];
    struct pglist_data *node = page_pgdat(page);
    // The lock is kept across neighbouring pages of the same node and changes hands when the node
    // does.
    if (node != locked) {
      if (locked) lru_unlock(locked, flags);
      locked = node;
      lru_lock(node, &flags);
    }
    // Looked up per page, because pages under one node's lock may belong to different memory
    // groups.
    step(page, memcg_page_lru_set(page, node), arg);
  }
  if (locked) lru_unlock(locked, flags);
  // Must follow the unlock: release_pages may take the same LRU lock for pages whose last
  // reference this was.
  release_pages(pvec->pages, (int)pagevec_count(pvec));
  pagevec_reinit(pvec);
}

// Call with interrupts off, as both callers do. Only pages really moved are counted: if 2 of 10
// queued pages have left the lists meanwhile, PGROTATED grows by 8.
void pagevec_move_tail(struct pagevec *pvec) {
  unsigned long moved = 0;
  pagevec_lru_move(pvec, lru_rotate_move, &moved);
  __count_vm_events(PGROTATED, (long)moved);
}

// Queues a page (whose reference the caller took for the batch) and
// flushes the batch when it is full or the page is compound.
inline void batch_add(struct pagevec *pvec, struct page *page, lru_step step) {
  // pagevec_add runs first in either case, so the new page is part of the flush. It returns the
  // room left, and zero means full.
  if (!pagevec_add(pvec, page) || PageCompound(page)) pagevec_lru_move(pvec, step, nullptr);
}

} // namespace

// The node is left null and has to be filled in before lru_note_reclaim_cost uses the set, since
// the lock is reached through it.
void lru_set_init(struct lru_set *set) {
  for (int i = 0; i < NR_LRU_LISTS; i++) INIT_LIST_HEAD(&set->lists[i]);
  set->anon_reclaim_cost = set->file_reclaim_cost = 0;
  atomic_long_set(&set->non_resident_age, 0);
  set->refault_snapshot[0] = set->refault_snapshot[1] = 0;
  set->lru_state_flags = 0;
  set->node = nullptr;
}

// ---- release ------------------------------------------------------------------------------

void page_release_from_lru(struct page *page) {
  // Testing without the lock is enough: callers arrive with the last reference gone, and a page
  // waiting in a batch would still hold one.
  if (PageLRU(page)) {
    struct pglist_data *node = page_pgdat(page);
    unsigned long flags;
    lru_lock(node, &flags);
    struct lru_set *set = memcg_page_lru_set(page, node);
    __ClearPageLRU(page);
    lru_del(page, set, page_off_lru(page));
    lru_unlock(node, flags);
  }
  // Cleared for pages on no list too, so that the flag does not follow the page into its next use.
  page_flag_clear(page, PG_waiters);
}

void __put_page(struct page *page) {
  if (PageCompound(page)) {
    page = compound_head(page);
    page_release_from_lru(page);
    destroy_compound_page(page);
    return;
  }
  page_release_from_lru(page);
  // Uncharging comes after the removal from the list, because memcg_page_lru_set finds the right
  // set through the page's group.
  memcg_uncharge_page(page);
  free_single_page(page);
}

// Drops one reference per slot, so the same page may appear more than once if it holds as many
// references. Single pages that reach zero are gathered and freed together at the end, after the
// lock is dropped.
void release_pages(struct page **pages, int nr) {
  LIST_HEAD(pages_to_free);
  struct pglist_data *locked = nullptr;
  unsigned long flags = 0;
  unsigned int lock_batch = 0;

  for (int i = 0; i < nr; i++) {
    // Interrupts get a window after every batch of pages handled under the lock.
    if (locked && ++lock_batch == LRU_LOCK_BATCH) {
      lru_unlock(locked, flags);
      // Makes the next listed page take the lock again, which also resets the counter. Locked at i
      // = 0, the counter reaches 32 at i = 32, so pages 0 to 31 share one hold.
      locked = nullptr;
    }
    struct page *page = compound_head(pages[i]);
    if (!put_page_testzero(page)) continue;
    if (PageCompound(page)) {
      // page_release_from_lru takes the node's lock itself and would deadlock if it were still
      // held here.
      if (locked) {
        lru_unlock(locked, flags);
        locked = nullptr;
      }
      page_release_from_lru(page);
      destroy_compound_page(page);
      continue;
    }
    if (PageLRU(page)) {
      struct pglist_data *node = page_pgdat(page);
      if (node != locked) {
        if (locked) lru_unlock(locked, flags);
        locked = node;
        lru_lock(node, &flags);
        lock_batch = 0;
      }
      __ClearPageLRU(page);
      lru_del(page, memcg_page_lru_set(page, node), page_off_lru(page));
    }
    page_flag_clear(page, PG_waiters);
    // The page is off its LRU list by now, so its link is free to carry it on the local list.
    list_add(&page->lru, &pages_to_free);
  }
  if (locked) lru_unlock(locked, flags);
  // Runs before the pages are handed to the allocator, after which they may have new owners.
  memcg_uncharge_page_list(&pages_to_free);
  pages_free_list_to_cpu_cache(&pages_to_free);
}

void put_pages_list(struct list_head *pages) {
  while (!list_empty(pages)) {
    struct page *victim = list_last_entry(pages, struct page, lru);
    // Unlinked before the reference is dropped, because put_page may free the page and its link
    // with it.
    list_del(&victim->lru);
    put_page(victim);
  }
}

// ---- putting pages on the lists ------------------------------------------------------------

void lru_cache_add(struct page *page) {
  WARN_ON_ONCE(PageActive(page) && PageUnevictable(page));
  // Linking a page that is already on a list would corrupt both lists.
  WARN_ON_ONCE(PageLRU(page));
  // This reference belongs to the batch and is dropped after the flush; the caller keeps its own.
  get_page(page);
  batch_add(&batches.add, page, lru_add_move);
}

void lru_cache_add_for_vma(struct page *page, struct vm_area_struct *area) {
  // Applies to areas that are locked but not special. The atomic test-and-set counts a page once
  // in NR_MLOCK, however many locked areas map it. The flag is set before queueing, so that
  // lru_add_move sends the page to the unevictable list.
  if ((area->flags & (VM_LOCKED | VM_SPECIAL)) == VM_LOCKED && !__test_and_set_bit(PG_mlocked, &page->flags)) {
    __mod_zone_page_state(page_zone(page), NR_MLOCK, 1);
    count_vm_event(UNEVICTABLE_PGMLOCKED);
  }
  lru_cache_add(page);
}

// Uses up the vector: its references are dropped and it comes back empty.
void pagevec_lru_add(struct pagevec *pvec) { pagevec_lru_move(pvec, lru_add_move, nullptr); }

// ---- access --------------------------------------------------------------------------------

static void lru_activate_page(struct page *page) {
  struct pglist_data *node = page_pgdat(page);
  // The matching unlock enables interrupts whatever their earlier state, so callers must have them
  // on.
  spin_lock_irq(&node->lru_list_lock);
  lru_lock_acquisitions++;
  // mark_page_accessed looked at these flags without the lock, so they are tested again here.
  if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
    struct lru_set *set = memcg_page_lru_set(page, node);
    enum lru_list base = page_lru_base_type(page);
    lru_del(page, set, base);
    __SetPageActive(page);
    lru_add_head(page, set, (enum lru_list)(base + LRU_ACTIVE));
    count_event(set, PGACTIVATE, 1);
  }
  spin_unlock_irq(&node->lru_list_lock);
}

// A page still waiting in the add batch is marked active there, so that
// the add step puts it on the active list.
static void lru_add_batch_activate(struct page *page) {
  struct pagevec *pvec = &batches.add;
  // Searched from the newest slot, as a page just added is likely to be accessed soon. A page not
  // found is left unchanged.
  for (int i = (int)pagevec_count(pvec) - 1; i >= 0; i--) {
    if (pvec->pages[i] == page) {
      __SetPageActive(page);
      break;
    }
  }
}

// Two accesses promote a page. For an inactive, unreferenced page the first call sets the
// referenced flag, the second activates it and clears the flag, the third sets the flag again, and
// a fourth changes nothing.
void mark_page_accessed(struct page *page) {
  page = compound_head(page);
  if (!PageReferenced(page)) {
    __SetPageReferenced(page);
  } else if (PageUnevictable(page)) {
    // The unevictable list is never rotated.
  } else if (!PageActive(page)) {
    if (PageLRU(page))
      lru_activate_page(page);
    else
      lru_add_batch_activate(page);
    __ClearPageReferenced(page);
    workingset_note_access(page);
  }
}

// ---- requested moves -------------------------------------------------------------------------

void lru_rotate_reclaimable_page(struct page *page) {
  if (PageLocked(page) || PageDirty(page) || PageUnevictable(page) || !PageLRU(page)) return;
  get_page(page);
  unsigned long flags;
  // Keeps an interrupt handler on this processor from changing the rotate batch while it is being
  // filled or flushed.
  local_irq_save(flags);
  struct pagevec *pvec = &batches.rotate;
  // batch_add would not do here: it passes a null argument, and lru_rotate_move counts through
  // that pointer.
  if (!pagevec_add(pvec, page) || PageCompound(page)) pagevec_move_tail(pvec);
  local_irq_restore(flags);
}

void lru_deactivate_file_page(struct page *page) {
  if (PageUnevictable(page)) return;
  // The caller need not hold a reference. A count of zero means the page is already being freed,
  // and raising it would bring it back to life.
  if (!atomic_inc_not_zero(&page->_refcount)) return;
  batch_add(&batches.deactivate_file, page, lru_deactivate_file_move);
}

void lru_deactivate_page(struct page *page) {
  // An early test that spares the batch; the move step repeats it under the lock.
  if (!PageLRU(page) || !PageActive(page) || PageUnevictable(page)) return;
  get_page(page);
  batch_add(&batches.deactivate, page, lru_deactivate_move);
}

void lru_mark_page_lazyfree(struct page *page) {
  if (!lazyfree_candidate(page)) return;
  get_page(page);
  batch_add(&batches.lazyfree, page, lru_lazyfree_move);
}

// ---- draining ----------------------------------------------------------------------------------

void lru_drain_batches_of_cpu(int cpu) {
  (void)cpu;
  // Goes first because the later steps skip pages without PG_lru. A page waiting both here and in
  // the deactivate_file batch is then on a list when its second step runs.
  if (pagevec_count(&batches.add)) pagevec_lru_move(&batches.add, lru_add_move, nullptr);
  if (pagevec_count(&batches.rotate)) {
    unsigned long flags;
    local_irq_save(flags);
    pagevec_move_tail(&batches.rotate);
    local_irq_restore(flags);
  }
  if (pagevec_count(&batches.deactivate_file))
    pagevec_lru_move(&batches.deactivate_file, lru_deactivate_file_move, nullptr);
  if (pagevec_count(&batches.deactivate)) pagevec_lru_move(&batches.deactivate, lru_deactivate_move, nullptr);
  if (pagevec_count(&batches.lazyfree)) pagevec_lru_move(&batches.lazyfree, lru_lazyfree_move, nullptr);
}

void lru_drain_local_batches(void) { lru_drain_batches_of_cpu(0); }

// There is one set of batches, so draining the local one covers them all.
void lru_drain_all_batches(void) { lru_drain_local_batches(); }

void lru_drain_local_batches_and_zone(struct zone *zone) {
  // The order matters: dropping the batches' references can free pages into the processor's page
  // cache, which the next call then empties.
  lru_drain_local_batches();
  drain_local_cpu_pages(zone);
}

void __pagevec_release(struct pagevec *pvec) {
  // Pages may still be held by a batch's reference; draining first lets the release below be their
  // last. The flag spares the vector from repeated drains.
  if (!pvec->drained) {
    lru_drain_local_batches();
    pvec->drained = true;
  }
  release_pages(pvec->pages, (int)pagevec_count(pvec));
  pagevec_reinit(pvec);
}

// Compacts in place, keeping the order: page, value, page becomes two pages with nr 2. Value
// entries are not pages and must be gone before the vector is released.
void pagevec_drop_value_entries(struct pagevec *pvec) {
  unsigned int j = 0;
  for (unsigned int i = 0; i < pagevec_count(pvec); i++) {
    struct page *page = pvec->pages[i];
    if (!xa_is_value(page)) pvec->pages[j++] = page;
  }
  pvec->nr = (u8)j;
}

// ---- page-cache lookups into vectors ---------------------------------------------------

unsigned int pagevec_lookup_range(struct pagevec *pvec, struct address_space *mapping,
                                  unsigned long *start, unsigned long end) {
  // Overwrites the slots without dropping references, so the vector must be empty on entry.
  pvec->nr = (u8)page_cache_gather_pages(mapping, start, end, PAGEVEC_SIZE, pvec->pages);
  return pagevec_count(pvec);
}

unsigned int pagevec_lookup_range_tag(struct pagevec *pvec, struct address_space *mapping,
                                      unsigned long *index, unsigned long end, unsigned int tag) {
  return pagevec_lookup_range_nr_tag(pvec, mapping, index, end, tag, PAGEVEC_SIZE);
}

unsigned int pagevec_lookup_range_nr_tag(struct pagevec *pvec, struct address_space *mapping,
                                         unsigned long *index, unsigned long end, unsigned int tag,
                                         unsigned int max_pages) {
  // Limits the request to the vector's slots, whatever the caller asks for.
  unsigned int nr = min(max_pages, (unsigned int)PAGEVEC_SIZE);
  pvec->nr = (u8)find_get_pages_range_tag(mapping, index, end, tag, nr, pvec->pages);
  return pagevec_count(pvec);
}

// The slots may hold value entries as well as pages, so strip them with one of the two value-entry
// functions before releasing the vector.
unsigned int pagevec_lookup_all_entries(struct pagevec *pvec, struct address_space *mapping,
                                        unsigned long start, unsigned int nr_entries,
                                        unsigned long *indices) {
  unsigned int nr = min(nr_entries, (unsigned int)PAGEVEC_SIZE);
  pvec->nr = (u8)page_cache_gather_entries(mapping, start, nr, (void **)pvec->pages, indices);
  return pagevec_count(pvec);
}

// Takes value entries out of the vector and erases those below end from the mapping. With a page,
// a value at 5, a page and a value at 9, and an end of 8, the value at 5 is erased, 9 stays in the
// mapping, and two pages remain. The indices are not compacted, so they no longer match the slots
// afterwards.
void pagevec_truncate_value_entries(struct address_space *mapping, struct pagevec *pvec,
                                    unsigned long *indices, unsigned long end) {
  unsigned int n = pagevec_count(pvec);
  unsigned int j = 0;
  while (j < n && !xa_is_value(pvec->pages[j])) j++;
  if (j == n) return;  // only real pages: no lock taken
  // Relies on ascending indices: if the first value entry is at or past end, so are the rest, and
  // the mapping is not touched.
  bool lock = indices[j] < end;
  if (lock) spin_lock_irq(&mapping->pages.lock);
  for (unsigned int i = j; i < n; i++) {
    struct page *page = pvec->pages[i];
    if (!xa_is_value(page)) {
      pvec->pages[j++] = page;
      continue;
    }
    if (indices[i] >= end) continue;
    XA_WALK_STATE(xas, &mapping->pages, indices[i]);
    xas_set_update(&xas, shadow_node_track);
    // The slot may have changed since the lookup. Only the very entry that was found is erased and
    // taken off the shadow count.
    if (xas_load(&xas) != page) continue;
    xas_store(&xas, nullptr);
    mapping->nr_shadow_entries--;
  }
  if (lock) spin_unlock_irq(&mapping->pages.lock);
  pvec->nr = (u8)j;
}

// ---- reclaim cost ----------------------------------------------------------------------------------

static struct lru_set *parent_lru_set(struct lru_set *set) {
  struct mem_cgroup *memcg = lru_set_memcg(set);
  if (!memcg) return nullptr;
  struct mem_cgroup *parent = parent_mem_cgroup(memcg);
  if (!parent) return nullptr;
  struct lru_set *p = &memcg_node(parent, 0)->lru;
  // The parent's set may still have the null node from lru_set_init, and the caller reaches the
  // LRU lock through this pointer.
  p->node = set->node;
  return p;
}

// Charges the cost to the set and then to each ancestor's, measuring every level against its own
// size. The lock is dropped between levels, so holds do not nest.
void lru_note_reclaim_cost(struct lru_set *set, bool file, unsigned long nr_pages) {
  do {
    unsigned long size = 0;
    for (int kind = LRU_INACTIVE_ANON; kind <= LRU_ACTIVE_FILE; kind++)
      size += memcg_lruvec_stat_read(set, (int)NR_INACTIVE_ANON + kind);
    // The costs change under the LRU lock; a decaying average: recent
    // reclaim weighs more.
    unsigned long flags;
    spin_lock_irqsave(&set->node->lru_list_lock, flags);
    if (file)
      set->file_reclaim_cost += nr_pages;
    else
      set->anon_reclaim_cost += nr_pages;
    // Halving both costs keeps their ratio. With 4000 pages the limit is 1000, so costs of 900 and
    // 200 become 450 and 100.
    if (set->file_reclaim_cost + set->anon_reclaim_cost > size / 4) {
      set->file_reclaim_cost /= 2;
      set->anon_reclaim_cost /= 2;
    }
    spin_unlock_irqrestore(&set->node->lru_list_lock, flags);
  } while ((set = parent_lru_set(set)));
}

void lru_note_reclaim_cost_of_page(struct page *page) {
  lru_note_reclaim_cost(memcg_page_lru_set(page, page_pgdat(page)), !PageSwapBacked(page), 1);
}

// ---- kernel pages --------------------------------------------------------------------------------

int get_kernel_pages(const struct kvec *segments, int nr_segs, int write, struct page **pages) {
  (void)write;
  int seg;
  for (seg = 0; seg < nr_segs; seg++) {
    // Stops at the first segment that is not exactly one page long. If the third of four is wrong
    // the result is 2, and the caller still has to drop those two references.
    if (WARN_ON(segments[seg].iov_len != PAGE_SIZE)) return seg;
    pages[seg] = kmap_to_page(segments[seg].iov_base);
    get_page(pages[seg]);
  }
  return seg;
}

int get_kernel_page(unsigned long start, int write, struct page **pages) {
  const struct kvec segment = {(void *)start, PAGE_SIZE};
  return get_kernel_pages(&segment, 1, write, pages);
}

// ---- list membership for reclaim ------------------------------------------------------------------

void lru_list_add(struct page *page, struct lru_set *set, enum lru_list kind) { lru_add_head(page, set, kind); }

// Touches the link and the counters but no page flags. The caller holds the node's LRU lock and
// keeps PG_lru and the others in step.
void lru_list_del(struct page *page, struct lru_set *set, enum lru_list kind) { lru_del(page, set, kind); }

// Changes the sizes without moving a page, for callers that link or unlink pages themselves. A
// negative nr records removals, and the zone is passed in because there is no page to take it
// from.
void lru_list_size_add(struct lru_set *set, int zid, enum lru_list kind, long nr) {
  lruvec_stat_add(set, (int)NR_INACTIVE_ANON + (int)kind, nr);
  __mod_zone_page_state(&contig_page_data.node_zones[zid],
                        (enum zone_stat_item)((int)NR_ZONE_INACTIVE_ANON + (int)kind), nr);
  mem_cgroup_update_lru_size(set, kind, zid, nr);
}

bool page_is_evictable(struct page *page) { return page_evictable(page); }
