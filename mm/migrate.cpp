// Page migration: a page's mappings become migration entries, its index
// entry, flags, private data and contents move to a new frame, and the
// entries are turned into mappings of the new page.  Compaction drives it
// with batches of isolated pages.
#include "nolvo/migrate.h"

#include "nolvo/backing-dev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/highmem.h"
#include "nolvo/lru.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/pagemap.h"
#include "nolvo/rmap.h"
#include "nolvo/sched.h"
#include "nolvo/swapops.h"
#include "nolvo/vmscan.h"
#include "nolvo/vmstat.h"
#include "nolvo/writeback.h"
#include "nolvo/x86/pgtable.h"
#include "internal.h"

const char *const migrate_reason_names[MR_TYPES] = {
    "compaction", "memory_failure", "memory_hotplug", "syscall_or_cpuset", "mempolicy_mbind", "numa_misplaced", "cma",
};

namespace {

constexpr int MIGRATE_PASSES = 10;

inline bool page_has_private(const struct page *page) { return PagePrivate(page) || PagePrivate2(page); }
inline bool page_in_swap_cache(const struct page *page) {
  return PageSwapBacked(page) && page_flag_test(page, PG_swapcache);
}
inline bool page_ref_freeze(struct page *page, int count) {
  return atomic_cmpxchg(&page->_refcount, count, 0) == count;
}
inline void page_ref_unfreeze(struct page *page, int count) { set_page_count(page, count); }
// The owner of a tagged movable page (null when it lost its owner).
inline struct address_space *movable_owner(const struct page *page) {
  return (struct address_space *)((unsigned long)page->mapping & ~PAGE_MAPPING_FLAGS);
}
// The isolated counter of an LRU page: anonymous when swap-backed.
inline enum node_stat_item isolated_item(const struct page *page) {
  return PageSwapBacked(page) ? NR_ISOLATED_ANON : NR_ISOLATED_FILE;
}
// Back on the LRU lists, the isolation reference dropped.
inline void lru_putback(struct page *page) {
  mod_node_page_state(page_pgdat(page), isolated_item(page), -1);
  lru_cache_add_and_put(page);
}

} // namespace

// ---- non-LRU movable pages ----------------------------------------------------------------------------

void __SetPageMovable(struct page *page, struct address_space *mapping) {
  WARN_ON_ONCE((unsigned long)mapping & PAGE_MAPPING_MOVABLE);
  page->mapping = (struct address_space *)((unsigned long)mapping | PAGE_MAPPING_MOVABLE);
}

void __ClearPageMovable(struct page *page) {
  // The tag stays: the page is still a non-LRU movable page, only ownerless.
  page->mapping = (struct address_space *)((unsigned long)page->mapping & PAGE_MAPPING_MOVABLE);
}

bool PageMovable(struct page *page) {
  if (!__PageMovable(page)) return false;
  struct address_space *mapping = movable_owner(page);
  return mapping && mapping->aops && mapping->aops->isolate_page;
}

int movable_page_isolate(struct page *page, int mode) {
  if (!atomic_inc_not_zero(&page->_refcount)) return -EBUSY;
  if (!__PageMovable(page)) goto out_put;
  if (!trylock_page(page)) goto out_put;
  if (!PageMovable(page) || PageIsolated(page)) goto out_unlock;
  if (!movable_owner(page)->aops->isolate_page(page, mode)) goto out_unlock;
  WARN_ON_ONCE(PageIsolated(page));
  __SetPageIsolated(page);
  unlock_page(page);
  return 0;
out_unlock:
  unlock_page(page);
out_put:
  put_page(page);
  return -EBUSY;
}

void movable_page_putback(struct page *page) {
  movable_owner(page)->aops->putback_page(page);
  __ClearPageIsolated(page);
}

void isolated_pages_putback(struct list_head *list) {
  struct page *page, *next;
  list_for_each_entry_safe(page, next, list, lru) {
    list_del(&page->lru);
    if (unlikely(__PageMovable(page))) {
      lock_page(page);
      if (PageMovable(page)) movable_page_putback(page);
      else __ClearPageIsolated(page);
      unlock_page(page);
      put_page(page);
    } else {
      lru_putback(page);
    }
  }
}

int migration_drain_local(void) {
  lru_drain_local_batches();
  return 0;
}

// ---- moving the identity ------------------------------------------------------------------------------------

int migrate_page_move_mapping(struct address_space *mapping, struct page *newpage, struct page *page,
                              int extra_count) {
  int expected = 1 + extra_count;
  if (!mapping) {
    // An anonymous page outside the swap cache: only its holders count.
    if (page_count(page) != expected) return -EAGAIN;
    newpage->index = page->index;
    newpage->mapping = page->mapping;
    if (PageSwapBacked(page)) __SetPageSwapBacked(newpage);
    return 0;
  }
  expected += 1 + (page_has_private(page) ? 1 : 0);
  bool swap_cache = page_in_swap_cache(page);
  unsigned long index = swap_cache ? swp_offset(swp_entry_t{page->private_data}) : page->index;
  struct zone *oldzone = page_zone(page), *newzone = page_zone(newpage);

  unsigned long flags;
  xa_lock_irqsave(&mapping->pages, flags);
  XA_WALK_STATE(xas, &mapping->pages, index);
  if (page_count(page) != expected || xas_load(&xas) != page || !page_ref_freeze(page, expected)) {
    xa_unlock_irqrestore(&mapping->pages, flags);
    return -EAGAIN;
  }
  // Nobody can take a reference while the count is frozen at 0.
  newpage->index = page->index;
  newpage->mapping = page->mapping;
  page_ref_add(newpage, 1);  // the index's
  if (PageSwapBacked(page)) {
    __SetPageSwapBacked(newpage);
    if (swap_cache) {
      page_flag_set(newpage, PG_swapcache);
      newpage->private_data = page->private_data;
    }
  }
  bool dirty = PageDirty(page);
  if (dirty) {
    ClearPageDirty(page);
    SetPageDirty(newpage);
  }
  xas_store(&xas, newpage);
  page_ref_unfreeze(page, expected - 1);
  // The node counters stay: both frames are on the one node.  The zone's
  // write-pending count follows a dirty page into its new zone.
  if (newzone != oldzone && dirty && mapping_can_writeback(mapping)) {
    __mod_zone_page_state(oldzone, NR_ZONE_WRITE_PENDING, -1);
    __mod_zone_page_state(newzone, NR_ZONE_WRITE_PENDING, 1);
  }
  xa_unlock_irqrestore(&mapping->pages, flags);
  return 0;
}

void migrate_page_states(struct page *newpage, struct page *page) {
  if (PageError(page)) SetPageError(newpage);
  if (PageReferenced(page)) SetPageReferenced(newpage);
  if (PageUptodate(page)) SetPageUptodate(newpage);
  if (PageActive(page)) {
    ClearPageActive(page);
    SetPageActive(newpage);
  } else if (PageUnevictable(page)) {
    ClearPageUnevictable(page);
    SetPageUnevictable(newpage);
  }
  if (PageWorkingset(page)) SetPageWorkingset(newpage);
  if (page_flag_test(page, PG_owner_priv_1)) page_flag_set(newpage, PG_owner_priv_1);
  if (PageMappedToDisk(page)) SetPageMappedToDisk(newpage);
  if (PageDirty(page)) SetPageDirty(newpage);
  // The old frame keeps no swap-cache or private state.
  if (page_in_swap_cache(page)) page_flag_clear(page, PG_swapcache);
  ClearPagePrivate(page);
  page->private_data = 0;
  if (PageWriteback(newpage)) end_page_writeback(newpage);
  if (PageReclaim(page)) SetPageReclaim(newpage);
  mem_cgroup_migrate(page, newpage);
}

void migrate_page_copy(struct page *newpage, struct page *page) {
  copy_highpage(newpage, page);
  migrate_page_states(newpage, page);
}

int migrate_page(struct address_space *mapping, struct page *newpage, struct page *page, int mode) {
  (void)mode;
  BUG_ON(PageWriteback(page));
  int rc = migrate_page_move_mapping(mapping, newpage, page, 0);
  if (rc) return rc;
  migrate_page_copy(newpage, page);
  return 0;
}

// ---- pages with buffers ---------------------------------------------------------------------------------------

namespace {

bool lock_page_buffers(struct buffer_head *head, int mode) {
  struct buffer_head *bh = head;
  if (mode != MIGRATE_ASYNC) {
    do {
      lock_buffer(bh);
      bh = bh->b_page_next;
    } while (bh != head);
    return true;
  }
  do {
    if (!trylock_buffer(bh)) {
      // Give back the ones taken so far.
      for (struct buffer_head *f = head; f != bh; f = f->b_page_next) unlock_buffer(f);
      return false;
    }
    bh = bh->b_page_next;
  } while (bh != head);
  return true;
}

void unlock_page_buffers(struct buffer_head *head) {
  struct buffer_head *bh = head;
  do {
    unlock_buffer(bh);
    bh = bh->b_page_next;
  } while (bh != head);
}

bool some_buffer_in_use(struct buffer_head *head) {
  struct buffer_head *bh = head;
  do {
    if (atomic_read(&bh->b_refs)) return true;
    bh = bh->b_page_next;
  } while (bh != head);
  return false;
}

int buffer_migrate_one(struct address_space *mapping, struct page *newpage, struct page *page, int mode,
                       bool check_refs) {
  if (!page_has_buffers(page)) return migrate_page(mapping, newpage, page, mode);
  int expected = 2 + (page_has_private(page) ? 1 : 0);
  if (page_count(page) != expected) return -EAGAIN;
  struct buffer_head *head = page_buffers(page);
  if (!lock_page_buffers(head, mode)) return -EAGAIN;

  int rc = 0;
  if (check_refs) {
    bool invalidated = false;
    for (;;) {
      spin_lock(&mapping->private_lock);
      bool busy = some_buffer_in_use(head);
      spin_unlock(&mapping->private_lock);
      if (!busy) break;
      // The per-processor lookup caches may be all that holds them.
      if (invalidated) {
        rc = -EAGAIN;
        goto unlock_buffers;
      }
      invalidate_bh_lrus();
      invalidated = true;
    }
  }

  rc = migrate_page_move_mapping(mapping, newpage, page, 0);
  if (rc) goto unlock_buffers;

  {
    // The ring moves to the new page with its reference.
    unsigned long ring = page->private_data;
    ClearPagePrivate(page);
    page->private_data = 0;
    put_page(page);
    get_page(newpage);
    newpage->private_data = ring;
    SetPagePrivate(newpage);
    struct buffer_head *bh = head;
    do {
      unsigned long offset = PageHighMem(page) ? (unsigned long)bh->b_bytes
                                               : (unsigned long)(bh->b_bytes - (char *)lowmem_page_address(page));
      set_bh_page(bh, newpage, offset);
      bh = bh->b_page_next;
    } while (bh != head);
  }
  migrate_page_copy(newpage, page);

unlock_buffers:
  unlock_page_buffers(head);
  return rc;
}

} // namespace

int buffer_migrate_page(struct address_space *mapping, struct page *newpage, struct page *page, int mode) {
  return buffer_migrate_one(mapping, newpage, page, mode, false);
}

int buffer_migrate_page_norefs(struct address_space *mapping, struct page *newpage, struct page *page,
                               int mode) {
  return buffer_migrate_one(mapping, newpage, page, mode, true);
}

// ---- migration entries ------------------------------------------------------------------------------------------

namespace {

bool restore_entries_one(struct page *newpage, struct vm_area_struct *area, unsigned long addr, void *cookie) {
  struct page *old = (struct page *)cookie;
  struct page_mapped_walk pvmw = {old, area, addr, nullptr, nullptr, nullptr, PVMW_SYNC | PVMW_MIGRATION};
  while (page_mapped_walk_next(&pvmw)) {
    swp_entry_t s = pte_to_swp_entry(READ_ONCE(*pvmw.entry));
    get_page(newpage);
    pte_t e = ((pte_t)page_to_pfn(newpage) << PAGE_SHIFT) | x86_supported_prot(area->page_prot);
    e &= ~(pte_t)_PAGE_ACCESSED;
    // Writable again only where the area still allows writing.
    if (swp_type(s) == SWP_MIGRATION_WRITE && (area->flags & VM_WRITE)) e |= _PAGE_RW;
    else e &= ~(pte_t)_PAGE_RW;
    if (PageAnon(newpage)) page_add_anon_map(newpage, area, pvmw.address);
    else page_add_file_map(newpage);
    WRITE_ONCE(*pvmw.entry, e);
    if ((area->flags & VM_LOCKED) && !PageMlocked(newpage)) page_mlock(newpage);
  }
  return true;
}

// The new page is not mapped yet, so the usual locker (which gives up on
// unmapped pages) will not do; the migration holds the anon_vma.
struct anon_vma *lock_anon_of_unmapped(struct page *page) {
  struct anon_vma *anon = page_anon_vma_of(page);
  if (anon) anon_vma_lock_read(anon);
  return anon;
}

} // namespace

void migration_entries_remove(struct page *old, struct page *newpage) {
  struct reverse_walk_control rwc = {};
  rwc.cookie = old;
  rwc.per_area = restore_entries_one;
  rwc.anon_locker = lock_anon_of_unmapped;
  page_rmap_walk(newpage, &rwc);
}

void migration_entry_wait_on_pte(struct mm_struct *mm, pte_t *dir_entry, unsigned long address) {
  (void)mm;
  pgd_t pde = READ_ONCE(*(pgd_t *)dir_entry);
  if (!pde_present(pde)) return;
  pte_t *ptr = table_map_entry(pde, address);
  pte_t e = READ_ONCE(*ptr);
  if (is_swap_pte(e)) {
    swp_entry_t s = pte_to_swp_entry(e);
    if (is_migration_entry(s) && pfn_valid(swp_offset(s))) {
      struct page *page = compound_head(pfn_to_page(swp_offset(s)));
      // A page under migration stays locked until its entries are replaced.
      if (atomic_inc_not_zero(&page->_refcount)) {
        table_unmap_entry(ptr);
        put_page_and_wait_unlocked(page);
        return;
      }
    }
  }
  table_unmap_entry(ptr);
}

// ---- one page ----------------------------------------------------------------------------------------------------

namespace {

// Writes a dirty page out for a synchronous migration; the migration is retried afterwards.
int write_out_for_migration(struct address_space *mapping, struct page *page) {
  if (!mapping->aops->writepage) return -EINVAL;
  if (!clear_page_dirty_for_io(page)) return -EAGAIN;
  // The page is written mapped as itself; it stays where it is.
  migration_entries_remove(page, page);
  struct writeback_request wbc = {};
  wbc.mode = SYNC_NO_WAIT;
  wbc.pages_to_write = 1;
  wbc.start_byte = 0;
  wbc.end_byte = 0x7FFFFFFFFFFFFFFFLL;
  wbc.from_reclaim = 1;
  int rc = mapping->aops->writepage(page, &wbc);
  if (rc != AOP_WRITEPAGE_ACTIVATE) lock_page(page);
  return rc < 0 ? -EIO : -EAGAIN;
}

int fallback_migrate_page(struct address_space *mapping, struct page *newpage, struct page *page, int mode) {
  if (PageDirty(page)) {
    if (mode != MIGRATE_SYNC) return -EBUSY;
    return write_out_for_migration(mapping, page);
  }
  if (page_has_private(page) && !try_to_release_page(page, GFP_KERNEL)) return mode == MIGRATE_SYNC ? -EAGAIN : -EBUSY;
  return migrate_page(mapping, newpage, page, mode);
}

int page_move_to_new(struct page *newpage, struct page *page, int mode) {
  int rc;
  if (likely(!__PageMovable(page))) {
    struct address_space *mapping = page_mapping(page);
    if (!mapping) rc = migrate_page(mapping, newpage, page, mode);
    else if (mapping->aops->migratepage) rc = mapping->aops->migratepage(mapping, newpage, page, mode);
    else rc = fallback_migrate_page(mapping, newpage, page, mode);
  } else {
    // The owner may have let go of the page meanwhile.
    if (!PageMovable(page)) {
      __ClearPageIsolated(page);
      return 0;
    }
    rc = movable_owner(page)->aops->migratepage(movable_owner(page), newpage, page, mode);
    WARN_ON_ONCE(rc == 0 && !PageIsolated(page));
  }
  if (rc == 0) {
    if (__PageMovable(page)) __ClearPageIsolated(page);
    if (!((unsigned long)page->mapping & PAGE_MAPPING_FLAGS)) page->mapping = nullptr;
  }
  return rc;
}

int unmap_and_move_locked(struct page *page, struct page *newpage, bool force, int mode) {
  int rc = -EAGAIN;
  bool was_mapped = false;
  struct anon_vma *anon = nullptr;
  bool is_lru = !__PageMovable(page);

  if (!trylock_page(page)) {
    if (!force || mode == MIGRATE_ASYNC) return rc;
    // A task that frees memory must not sleep on a page lock here.
    if (current_task->flags & PF_MEMALLOC) return rc;
    lock_page(page);
  }
  if (PageWriteback(page)) {
    if (mode != MIGRATE_SYNC) {
      rc = -EBUSY;
      goto out_unlock;
    }
    if (!force) goto out_unlock;
    wait_on_page_writeback(page);
  }
  if (PageAnon(page)) anon = page_anon_vma_get(page);
  if (unlikely(!trylock_page(newpage))) goto out_unlock;

  if (unlikely(!is_lru)) {
    rc = page_move_to_new(newpage, page, mode);
    goto out_unlock_both;
  }
  if (!page->mapping) {
    // Left by its file with buffers only: give those back and try later.
    if (page_has_private(page)) {
      try_to_free_buffers(page);
      goto out_unlock_both;
    }
  } else if (page_mapped(page)) {
    page_unmap_all_mappings(page, UNMAP_MIGRATION | UNMAP_IGNORE_MLOCK);
    was_mapped = true;
  }
  if (!page_mapped(page)) rc = page_move_to_new(newpage, page, mode);
  if (was_mapped) migration_entries_remove(page, rc == 0 ? newpage : page);

out_unlock_both:
  unlock_page(newpage);
out_unlock:
  if (anon) anon_vma_put(anon);
  unlock_page(page);
  return rc;
}

int unmap_and_move(new_page_fn get_new_page, free_page_fn put_new_page, unsigned long private_data,
                   struct page *page, bool force, int mode) {
  struct page *newpage = nullptr;
  int rc = 0;
  bool is_lru = !__PageMovable(page);
  if (page_count(page) == 1) {
    // Freed under us: only the isolation holds it.
    ClearPageActive(page);
    ClearPageUnevictable(page);
    if (unlikely(!is_lru)) {
      lock_page(page);
      if (!PageMovable(page)) __ClearPageIsolated(page);
      unlock_page(page);
    }
    goto out;
  }
  newpage = get_new_page(page, private_data);
  if (!newpage) return -ENOMEM;
  rc = unmap_and_move_locked(page, newpage, force, mode);

out:
  if (rc != -EAGAIN) {
    list_del(&page->lru);
    if (likely(is_lru)) mod_node_page_state(page_pgdat(page), isolated_item(page), -1);
  }
  if (rc == 0) {
    if (newpage) {
      // By what the old page was: a page whose owner let go succeeds
      // without its new page ever being tagged or filled.
      if (unlikely(!is_lru)) put_page(newpage);
      else {
        lru_cache_add(newpage);
        put_page(newpage);
      }
    }
    put_page(page);
    return 0;
  }
  if (rc != -EAGAIN) {
    if (likely(is_lru)) {
      lru_cache_add_and_put(page);
    } else {
      lock_page(page);
      if (PageMovable(page)) movable_page_putback(page);
      else __ClearPageIsolated(page);
      unlock_page(page);
      put_page(page);
    }
  }
  if (put_new_page) put_new_page(newpage, private_data);
  else put_page(newpage);
  return rc;
}

} // namespace

int migrate_pages_batch(struct list_head *from, new_page_fn get_new_page, free_page_fn put_new_page,
                        unsigned long private_data, int mode, int reason) {
  (void)reason;
  int retry = 1, failed = 0, succeeded = 0, rc = 0;
  struct task_struct *task = current_task;
  bool swapwrite = task->flags & PF_SWAPWRITE;
  if (!swapwrite) task->flags |= PF_SWAPWRITE;

  for (int pass = 0; pass < MIGRATE_PASSES && retry; pass++) {
    retry = 0;
    struct page *page, *next;
    list_for_each_entry_safe(page, next, from, lru) {
      _cond_resched();
      int r = unmap_and_move(get_new_page, put_new_page, private_data, page, pass > 2, mode);
      if (r == -ENOMEM) {
        failed++;
        rc = -ENOMEM;
        goto out;
      }
      if (r == -EAGAIN) retry++;
      else if (r == 0) succeeded++;
      else failed++;
    }
  }
  failed += retry;
  rc = failed;
out:
  count_vm_events(PGMIGRATE_SUCCESS, succeeded);
  count_vm_events(PGMIGRATE_FAIL, failed);
  if (!swapwrite) task->flags &= ~PF_SWAPWRITE;
  return rc;
}
