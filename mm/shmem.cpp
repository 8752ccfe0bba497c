// The shared-memory filesystem's pages: charging them to the mount, getting
// a page of a file (found, allocated, cleared), keeping pages in memory when
// reclaim asks for a write, removing ranges, preallocation and hole
// punching with the faults that wait for a punch, reading, writing, seeking
// for data and holes, size changes, eviction and locking in memory.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/dcache.h"
#include "nolvo/file.h"
#include "nolvo/libfs.h"
#include "nolvo/open.h"
#include "nolvo/fs.h"
#include "nolvo/fs_attr.h"
#include "nolvo/gfp.h"
#include "nolvo/highmem.h"
#include "nolvo/lru.h"
#include "nolvo/pagevec.h"
#include "nolvo/vmscan.h"
#include "nolvo/migrate.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/mman.h"
#include "nolvo/mutex.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/shmem_fs.h"
#include "nolvo/spinlock.h"
#include "nolvo/splice.h"
#include "nolvo/stat.h"
#include "nolvo/uio.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/wait.h"
#include "nolvo/writeback.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/vmstat.h"
#include "nolvo/memcontrol.h"
#include "nolvo/swap.h"

// Inodes that may hold swapped pages (newest first), and its lock.
static LIST_HEAD(shmem_swapped_inodes);
static DEFINE_MUTEX(shmem_swapped_inodes_lock);

constexpr unsigned int BATCH = 15;

namespace {

inline struct shmem_falloc_range *falloc_range_of(struct inode *inode) {
  return (struct shmem_falloc_range *)READ_ONCE(inode->i_private);
}

inline bool index_beyond_eof(struct inode *inode, unsigned long index) {
  return (u64)index << PAGE_SHIFT >= (u64)i_size_read(inode);
}

// Charging n pages: the committed total for files charged per page, then
// the mount's page limit.
bool shmem_charge(struct inode *inode, long n) {
  struct shmem_inode *info = SHMEM_I(inode);
  struct shmem_sb *sbinfo = SHMEM_SB(inode->i_sb);
  if (info->area_flags & SHMEM_CHARGE_PER_PAGE) {
    if (vm_commit_charge_check(current_task->mm, n, false)) return false;
  }
  if (sbinfo->page_limit) {
    if ((u64)n > sbinfo->page_limit || sbinfo->pages_used > sbinfo->page_limit - (u64)n) {
      if (info->area_flags & SHMEM_CHARGE_PER_PAGE) vm_commit_uncharge(n);
      return false;
    }
    sbinfo->pages_used += (u64)n;
  }
  return true;
}

void shmem_uncharge(struct inode *inode, long n) {
  struct shmem_sb *sbinfo = SHMEM_SB(inode->i_sb);
  if (sbinfo->page_limit) sbinfo->pages_used -= (u64)n;
  if (SHMEM_I(inode)->area_flags & SHMEM_CHARGE_PER_PAGE) vm_commit_uncharge(n);
}

} // namespace

void shmem_reconcile_counts(struct inode *inode) {
  struct shmem_inode *info = SHMEM_I(inode);
  unsigned long flags;
  local_irq_save(flags);
  long freed = (long)info->pages_held - (long)info->pages_swapped - (long)inode->i_mapping->nr_cached_pages;
  if (freed > 0) {
    info->pages_held -= (u32)freed;
    inode->i_blocks -= (u64)freed * 8;
    shmem_uncharge(inode, freed);
  }
  local_irq_restore(flags);
}

bool shmem_mapping(struct address_space *mapping) { return mapping && mapping->aops == &shmem_aops; }

bool file_is_shmem(const struct file *file) {
  return file && file->f_op == &shmem_file_ops && shmem_mapping(file->f_mapping);
}

// ---- getting a page -------------------------------------------------------------------------

namespace {

// Adds a page to the file's page cache where `expected` stands (nothing
// for a new page, the swap entry for a swap-in): 0, -EEXIST when the slot
// holds something else, or -ENOMEM.  A page from the swap cache is charged
// already.
int shmem_add_to_page_cache(struct page *page, struct address_space *mapping, unsigned long index, void *expected,
                            gfp_t gfp) {
  get_page(page);
  page->mapping = mapping;
  page->index = index;
  if (!page_flag_test(page, PG_swapcache)) {
    int err = memcg_page_charge(page, current_task->mm, gfp);
    if (err) {
      page->mapping = nullptr;
      put_page(page);
      return err;
    }
  }
  swap_rate_throttle_for_cgroup(page, gfp);
  XA_WALK_STATE(xas, &mapping->pages, index);
  do {
    unsigned long flags;
    xa_lock_irqsave(&mapping->pages, flags);
    void *old = xas_load(&xas);
    if (old != expected) {
      xas_set_err(&xas, -EEXIST);
    } else if (!xas_error(&xas)) {
      xas_store(&xas, page);
      if (!xas_error(&xas)) {
        mapping->nr_cached_pages++;
        page_lruvec_stat_add(page, NR_FILE_PAGES, 1);
        page_lruvec_stat_add(page, NR_SHMEM, 1);
      }
    }
    xa_unlock_irqrestore(&mapping->pages, flags);
  } while (xas_nomem(&xas, gfp & 0xBEEE0u));
  int err = xas_error(&xas);
  if (err) {
    if (!page_flag_test(page, PG_swapcache)) memcg_uncharge_page(page);
    page->mapping = nullptr;
    put_page(page);
  }
  return err;
}

// Whether the file's page-cache slot still holds the value.
bool slot_holds(struct address_space *mapping, unsigned long index, void *value) {
  return xa_load(&mapping->pages, (u32)index) == value;
}

// Brings a swapped page of the file back: 0 with the page locked, -EEXIST
// when the slot changed meanwhile, -EIO after a read error, -ENOMEM.
int shmem_swap_in(struct inode *inode, unsigned long index, void *value, struct page **pagep, enum shmem_get_mode mode,
                  gfp_t gfp) {
  struct address_space *mapping = inode->i_mapping;
  struct shmem_inode *info = SHMEM_I(inode);
  swp_entry_t swap = {xa_to_value(value)};
  int err;
  struct page *page = swap_cache_lookup(swap, nullptr, 0);
  if (!page) {
    count_vm_event(PGMAJFAULT);
    memcg_event_count_mm(current_task->mm, PGMAJFAULT);
    page = swap_readahead_cluster(swap, gfp, nullptr, 0);
    if (!page) {
      err = -ENOMEM;
      goto failed;
    }
  }
  lock_page(page);
  if (!page_flag_test(page, PG_swapcache) || page->private_data != swap.val || !slot_holds(mapping, index, value)) {
    err = -EEXIST;
    goto unlock;
  }
  if (!PageUptodate(page)) {
    err = -EIO;
    goto failed;
  }
  wait_on_page_writeback(page);
  err = shmem_add_to_page_cache(page, mapping, index, value, gfp);
  if (err) goto failed;
  {
    unsigned long flags;
    local_irq_save(flags);
    info->pages_swapped--;
    local_irq_restore(flags);
  }
  shmem_reconcile_counts(inode);
  if (mode == SGP_WRITE) mark_page_accessed(page);
  swap_cache_remove(page);
  set_page_dirty(page);
  swap_slot_put(swap);
  *pagep = page;
  return 0;
failed:
  if (!slot_holds(mapping, index, value)) err = -EEXIST;
unlock:
  if (page) {
    unlock_page(page);
    put_page(page);
  }
  return err;
}

int obtain_once(struct inode *inode, unsigned long index, struct page **pagep, enum shmem_get_mode mode, gfp_t gfp) {
  struct address_space *mapping = inode->i_mapping;
  struct shmem_inode *info = SHMEM_I(inode);
  if (mode <= SGP_CACHE && index_beyond_eof(inode, index)) return -EINVAL;

  void *entry = page_cache_lookup_locked_entry(mapping, index);
  if (xa_is_value(entry)) return shmem_swap_in(inode, index, entry, pagep, mode, gfp);
  struct page *page = (struct page *)entry;
  bool allocated = false;
  if (page) {
    if (mode == SGP_WRITE) mark_page_accessed(page);
    if (PageUptodate(page)) {
      *pagep = page;
      return 0;
    }
    if (mode == SGP_READ) {
      unlock_page(page);
      put_page(page);
      *pagep = nullptr;
      return 0;
    }
  } else {
    if (mode == SGP_READ) {
      *pagep = nullptr;
      return 0;
    }
    if (!shmem_charge(inode, 1)) return -ENOSPC;
    page = alloc_pages(gfp, 0);
    if (!page) {
      shmem_uncharge(inode, 1);
      return -ENOMEM;
    }
    __SetPageLocked(page);
    SetPageSwapBacked(page);
    if (mode == SGP_WRITE) SetPageReferenced(page);
    // The cache keeps only the reclaim bits of the flags; an index taken meanwhile is -EEXIST.
    int err = shmem_add_to_page_cache(page, mapping, index, nullptr, gfp);
    if (err) {
      __ClearPageLocked(page);
      put_page(page);
      shmem_uncharge(inode, 1);
      return err;
    }
    lru_cache_add(page);
    // The cache took its own reference; the allocation's is the caller's.
    unsigned long flags;
    local_irq_save(flags);
    info->pages_held++;
    inode->i_blocks += 8;
    local_irq_restore(flags);
    shmem_reconcile_counts(inode);
    allocated = true;
    if (mode == SGP_FALLOC || mode == SGP_WRITE) {
      *pagep = page;
      return 0;
    }
  }
  // Clearing: a page that is not up to date reads as zeros; a writer fills it itself.
  if (mode != SGP_WRITE && !PageUptodate(page)) {
    clear_highpage(page);
    SetPageUptodate(page);
  }
  if (mode == SGP_CACHE && allocated && index_beyond_eof(inode, index)) {
    // A truncation raced with the allocation: the new page goes again.
    ClearPageDirty(page);
    delete_from_page_cache(page);
    shmem_reconcile_counts(inode);
    unlock_page(page);
    put_page(page);
    return -EINVAL;
  }
  *pagep = page;
  return 0;
}

} // namespace

int shmem_obtain_page(struct inode *inode, unsigned long index, struct page **pagep, enum shmem_get_mode mode,
                      gfp_t gfp, struct vm_area_struct *area, struct fault_desc *desc, unsigned int *fault_result) {
  (void)area;
  (void)desc;
  (void)fault_result;
  bool retried_nospc = false;
  for (;;) {
    int err = obtain_once(inode, index, pagep, mode, gfp);
    if (err == -EEXIST) continue;
    // Pages freed meanwhile may not have been uncharged yet: recount once.
    if (err == -ENOSPC && !retried_nospc) {
      retried_nospc = true;
      shmem_reconcile_counts(inode);
      continue;
    }
    return err;
  }
}

struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp) {
  struct page *page;
  int err = shmem_obtain_page(mapping->host, index, &page, SGP_CACHE, gfp, nullptr, nullptr, nullptr);
  if (err) return (struct page *)ERR_PTR(err);
  unlock_page(page);
  return page;
}

// ---- reclaim and swap -----------------------------------------------------------------------

// Reclaim's write of a page: into the swap cache, with the swap entry left
// in the file's page cache in its place; a page that must stay (a locked
// file, no swap space, a caller that is not reclaim, no slot) is redirtied.
static int shmem_writepage(struct page *page, struct writeback_request *wbc) {
  struct address_space *mapping = page->mapping;
  struct inode *inode = mapping->host;
  struct shmem_inode *info = SHMEM_I(inode);
  swp_entry_t swap;
  if (info->area_flags & SHMEM_LOCKED) goto redirty;
  if (!READ_ONCE(swap_total_pages)) goto redirty;
  if (!wbc->from_reclaim) {
    WARN_ON_ONCE(1);
    goto redirty;
  }
  if (!PageUptodate(page)) {
    struct shmem_falloc_range *range = falloc_range_of(inode);
    if (range && !range->punch_queue && page->index >= range->range_first && page->index < range->range_next) {
      range->pages_refused_swap++;
      goto redirty;
    }
    clear_highpage(page);
    SetPageUptodate(page);
  }
  swap = swap_alloc_for_page(page);
  if (!swap.val) goto redirty;
  mutex_lock(&shmem_swapped_inodes_lock);
  if (list_empty(&info->swap_link)) list_add(&info->swap_link, &shmem_swapped_inodes);
  if (swap_cache_insert(page, swap, __GFP_HIGH | __GFP_NOMEMALLOC | __GFP_NOWARN, nullptr)) {
    mutex_unlock(&shmem_swapped_inodes_lock);
    swap_slot_release_cache(page, swap);
    goto redirty;
  }
  shmem_reconcile_counts(inode);
  {
    unsigned long flags;
    local_irq_save(flags);
    info->pages_swapped++;
    local_irq_restore(flags);
  }
  swap_slot_mark_shmem(swap);
  {
    // The swap entry takes the page's place in the file's page cache.
    unsigned long flags;
    xa_lock_irqsave(&mapping->pages, flags);
    XA_WALK_STATE(xas, &mapping->pages, page->index);
    xas_store(&xas, xa_mk_value(swap.val));
    page->mapping = nullptr;
    mapping->nr_cached_pages--;
    page_lruvec_stat_add(page, NR_FILE_PAGES, -1);
    page_lruvec_stat_add(page, NR_SHMEM, -1);
    xa_unlock_irqrestore(&mapping->pages, flags);
    put_page(page);
  }
  mutex_unlock(&shmem_swapped_inodes_lock);
  return swap_page_writeout(page, wbc);
redirty:
  set_page_dirty(page);
  if (wbc->from_reclaim) return AOP_WRITEPAGE_ACTIVATE;
  unlock_page(page);
  return 0;
}

namespace {

// Brings back the swapped pages of one inode that live on the area: 0 or -ENOMEM.
int shmem_unuse_inode(struct inode *inode, unsigned int type) {
  struct address_space *mapping = inode->i_mapping;
  unsigned long start = 0;
  for (;;) {
    void *entries[BATCH];
    unsigned long indices[BATCH];
    unsigned int n = page_cache_gather_entries(mapping, start, BATCH, entries, indices);
    if (!n) return 0;
    unsigned int found = 0;
    void *values[BATCH];
    unsigned long at[BATCH];
    for (unsigned int i = 0; i < n; i++) {
      if (!xa_is_value(entries[i])) {
        put_page((struct page *)entries[i]);
        continue;
      }
      if (swp_type({xa_to_value(entries[i])}) != type) continue;
      values[found] = entries[i];
      at[found++] = indices[i];
    }
    start = indices[n - 1] + 1;
    for (unsigned int i = 0; i < found; i++) {
      struct page *page = nullptr;
      int err = shmem_obtain_page(inode, at[i], &page, SGP_CACHE, mapping_gfp_mask(mapping), nullptr, nullptr,
                                  nullptr);
      if (err == -ENOMEM) return err;
      if (!err && page) {
        unlock_page(page);
        put_page(page);
      }
      (void)values[i];
    }
    _cond_resched();
  }
}

} // namespace

int shmem_unuse_all(unsigned int type, bool frontswap, unsigned long *budget) {
  (void)budget;
  // No front-swap copies are ever kept, so with the flag set no entry qualifies.
  if (frontswap) return 0;
  if (list_empty(&shmem_swapped_inodes)) return 0;
  int err = 0;
  mutex_lock(&shmem_swapped_inodes_lock);
  struct shmem_inode *info, *next;
  list_for_each_entry_safe(info, next, &shmem_swapped_inodes, swap_link) {
    if (!info->pages_swapped) {
      list_del_init(&info->swap_link);
      continue;
    }
    atomic_inc(&info->unuse_busy);
    mutex_unlock(&shmem_swapped_inodes_lock);
    err = shmem_unuse_inode(&info->vfs_inode, type);
    _cond_resched();
    mutex_lock(&shmem_swapped_inodes_lock);
    next = list_next_entry(info, swap_link);
    if (!info->pages_swapped) list_del_init(&info->swap_link);
    atomic_dec(&info->unuse_busy);
    if (err) break;
  }
  mutex_unlock(&shmem_swapped_inodes_lock);
  return err;
}

// ---- removing ranges --------------------------------------------------------------------------

namespace {

// Drops one page of a removal: all pages, or with keep only those never written.
void remove_one(struct address_space *mapping, struct page *page, bool keep) {
  if (page->mapping == mapping && (!keep || !PageUptodate(page))) truncate_one_page(mapping, page);
}

// Releases the pages of a gathered batch from position i on.
void release_entries(void **entries, unsigned int i, unsigned int n) {
  for (; i < n; i++)
    if (!xa_is_value(entries[i])) put_page((struct page *)entries[i]);
}

// Empties a swapped page's slot and frees its swap entry: false when the
// slot holds something else by now.
bool free_swap_slot(struct address_space *mapping, unsigned long index, void *value) {
  if (xa_cmpxchg(&mapping->pages, (u32)index, value, nullptr, 0) != value) return false;
  swap_entry_free_and_reclaim({xa_to_value(value)});
  return true;
}

void shmem_remove_range(struct inode *inode, loff_t lstart, loff_t lend, bool keep) {
  struct address_space *mapping = inode->i_mapping;
  unsigned long start = (unsigned long)(((u64)lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
  unsigned long end = lend == -1 ? ULONG_MAX : (unsigned long)(((u64)lend + 1) >> PAGE_SHIFT);
  unsigned int partial_start = (unsigned int)(lstart & (PAGE_SIZE - 1));
  unsigned int partial_end = (unsigned int)(((u64)lend + 1) & (PAGE_SIZE - 1));
  unsigned int partial_start_top = PAGE_SIZE;
  void *entries[BATCH];
  unsigned long indices[BATCH];
  unsigned int swaps_freed = 0;

  // First pass over the whole pages: only pages nobody holds locked.
  unsigned long index = start;
  while (index < end) {
    unsigned int n = page_cache_gather_entries(mapping, index, BATCH, entries, indices);
    if (!n) break;
    for (unsigned int i = 0; i < n; i++) {
      index = indices[i];
      if (index >= end) {
        // Past the range: release the rest of the batch.
        release_entries(entries, i, n);
        n = 0;
        break;
      }
      if (xa_is_value(entries[i])) {
        // A swapped page goes with its slot, unless only pages never written go.
        if (!keep && free_swap_slot(mapping, index, entries[i])) swaps_freed++;
        continue;
      }
      struct page *page = (struct page *)entries[i];
      if (trylock_page(page)) {
        remove_one(mapping, page, keep);
        unlock_page(page);
      }
      put_page(page);
    }
    index++;
    _cond_resched();
  }

  // The partial pages at both ends keep their bytes outside the range; a
  // range inside one page has only the first.
  if (start > end) {
    partial_start_top = partial_end;
    partial_end = 0;
  }
  if (partial_start) {
    struct page *page = nullptr;
    shmem_obtain_page(inode, start - 1, &page, SGP_READ, mapping_gfp_mask(mapping), nullptr, nullptr,
                      nullptr);
    if (page) {
      zero_page_segments(page, partial_start, partial_start_top);
      set_page_dirty(page);
      unlock_page(page);
      put_page(page);
    }
  }
  if (partial_end && end != ULONG_MAX) {
    struct page *page = nullptr;
    shmem_obtain_page(inode, end, &page, SGP_READ, mapping_gfp_mask(mapping), nullptr, nullptr,
                      nullptr);
    if (page) {
      zero_page_segments(page, 0, partial_end);
      set_page_dirty(page);
      unlock_page(page);
      put_page(page);
    }
  }

  // Second pass: pages locked meanwhile are waited for, and whatever moved
  // between page and swap since it was gathered is looked at again.  A
  // removal to the end starts over until a walk finds nothing.
  index = start;
  while (start < end && index < end) {
    _cond_resched();
    unsigned int n = page_cache_gather_entries(mapping, index, BATCH, entries, indices);
    if (n && indices[0] >= end) {
      release_entries(entries, 0, n);
      n = 0;
    }
    if (!n) {
      if (index == start || end != ULONG_MAX) break;
      index = start;
      continue;
    }
    for (unsigned int i = 0; i < n; i++) {
      index = indices[i];
      if (index >= end) {
        release_entries(entries, i, n);
        break;
      }
      if (xa_is_value(entries[i])) {
        if (keep) continue;
        if (!free_swap_slot(mapping, index, entries[i])) {
          // The swapped page came back meanwhile: look at this index again.
          release_entries(entries, i + 1, n);
          index--;
          break;
        }
        swaps_freed++;
        continue;
      }
      struct page *page = (struct page *)entries[i];
      lock_page(page);
      if (page->mapping != mapping && (!keep || !PageUptodate(page))) {
        // The page went to swap meanwhile: look at this index again.
        unlock_page(page);
        release_entries(entries, i, n);
        index--;
        break;
      }
      remove_one(mapping, page, keep);
      unlock_page(page);
      put_page(page);
    }
    index++;
  }

  if (swaps_freed) {
    unsigned long flags;
    local_irq_save(flags);
    SHMEM_I(inode)->pages_swapped -= swaps_freed;
    local_irq_restore(flags);
  }
  shmem_reconcile_counts(inode);
}

} // namespace

void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend) {
  shmem_remove_range(inode, lstart, lend, false);
  inode->i_ctime = inode->i_mtime = current_time(inode);
}

// ---- preallocation and hole punching --------------------------------------------------------

static long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len) {
  struct inode *inode = file_inode(file);
  struct shmem_sb *sbinfo = SHMEM_SB(inode->i_sb);
  struct shmem_inode *info = SHMEM_I(inode);
  struct shmem_falloc_range range = {};
  long err = 0;
  if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE)) return -EOPNOTSUPP;
  inode_lock(inode);

  if (mode & FALLOC_FL_PUNCH_HOLE) {
    if (info->seal_bits & (SEAL_NO_WRITE | SEAL_NO_FUTURE_WRITE)) {
      err = -EPERM;
      goto out;
    }
    struct wait_queue_head punch_queue;
    init_waitqueue_head(&punch_queue);
    loff_t unmap_start = (loff_t)(((u64)offset + PAGE_SIZE - 1) & PAGE_MASK);
    loff_t unmap_end = (loff_t)(((u64)offset + (u64)len) & PAGE_MASK) - 1;
    range.punch_queue = &punch_queue;
    range.range_first = (unsigned long)((u64)unmap_start >> PAGE_SHIFT);
    range.range_next = (unsigned long)(((u64)unmap_end + 1) >> PAGE_SHIFT);
    WRITE_ONCE(inode->i_private, &range);
    if (unmap_end > unmap_start) unmap_mapping_range(inode->i_mapping, unmap_start, unmap_end - unmap_start + 1, 0);
    shmem_truncate_range(inode, offset, offset + len - 1);
    WRITE_ONCE(inode->i_private, nullptr);
    wake_up_all(&punch_queue);
    WARN_ON_ONCE(waitqueue_active(&punch_queue));
    goto out;
  }

  {
    err = inode_newsize_ok(inode, offset + len);
    if (err) goto out;
    if ((info->seal_bits & SEAL_NO_GROW) && offset + len > inode->i_size) {
      err = -EPERM;
      goto out;
    }
    unsigned long first = (unsigned long)((u64)offset >> PAGE_SHIFT);
    unsigned long next = (unsigned long)(((u64)offset + (u64)len + PAGE_SIZE - 1) >> PAGE_SHIFT);
    if (sbinfo->page_limit && next - first > sbinfo->page_limit) {
      err = -ENOSPC;
      goto out;
    }
    range.range_first = range.range_next = first;
    WRITE_ONCE(inode->i_private, &range);
    for (unsigned long index = first; index < next; index++) {
      struct page *page;
      if (task_signal_pending(current_task))
        err = -EINTR;
      else if (range.pages_refused_swap > range.pages_preallocated)
        err = -ENOMEM;
      else
        err = shmem_obtain_page(inode, index, &page, SGP_FALLOC, mapping_gfp_mask(inode->i_mapping), nullptr,
                                nullptr, nullptr);
      if (err) {
        // Only the pages this call added and nobody wrote go again.
        if (index > first)
          shmem_remove_range(inode, (loff_t)first << PAGE_SHIFT, ((loff_t)index << PAGE_SHIFT) - 1, true);
        goto undo;
      }
      range.range_next++;
      if (!PageUptodate(page)) range.pages_preallocated++;
      // Dirty, so that reclaim swaps it rather than frees it.
      set_page_dirty(page);
      unlock_page(page);
      put_page(page);
      _cond_resched();
    }
    if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > inode->i_size) i_size_write(inode, offset + len);
    inode->i_ctime = current_time(inode);
  undo:
    WRITE_ONCE(inode->i_private, nullptr);
  }
out:
  inode_unlock(inode);
  return err;
}

// ---- faults ------------------------------------------------------------------------------------

namespace {

// Wakes the fault and unlinks it from the punch's queue, which lives on the
// puncher's stack.
int punch_wake(struct wait_entry *entry, unsigned int mode, int sync, void *key) {
  int ret = default_wake_function(entry, mode, sync, key);
  list_del_init(&entry->link);
  return ret;
}

unsigned int shmem_fault(struct fault_desc *desc) {
  struct vm_area_struct *area = desc->area;
  struct inode *inode = file_inode(area->file);
  struct shmem_falloc_range *range = falloc_range_of(inode);
  if (unlikely(range) && range->punch_queue && desc->file_index >= range->range_first &&
      desc->file_index < range->range_next) {
    // A hole punch is removing this page: wait for it instead of faulting the page back in.
    struct file *pinned = nullptr;
    unsigned int ret = VM_FAULT_ENTRY_SET;
    struct wait_entry wait;
    init_wait_entry(&wait, 0);
    wait.wake_fn = punch_wake;
    prepare_to_wait(range->punch_queue, &wait, TASK_UNINTERRUPTIBLE);
    if ((desc->flags & FAULT_MAY_RETRY) && !(desc->flags & FAULT_SECOND_TRY) && !(desc->flags & FAULT_NO_WAIT)) {
      pinned = get_file(area->file);
      up_read(&area->owner_mm->mmap_lock);
      ret = VM_FAULT_MUST_RETRY;
    }
    schedule();
    // The punch's queue is gone once it ran: only unlink if still queued.
    __set_current_state(TASK_RUNNING);
    if (!list_empty(&wait.link)) list_del_init(&wait.link);
    if (pinned) fput(pinned);
    return ret;
  }
  struct page *page;
  int err = shmem_obtain_page(inode, desc->file_index, &page, SGP_CACHE, mapping_gfp_mask(inode->i_mapping), area,
                              desc, nullptr);
  if (err) return err == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_BUS_ERROR;
  desc->page = page;
  return VM_FAULT_PAGE_LOCKED;
}

} // namespace

const struct vm_operations_struct shmem_vm_ops = {
    .fault = shmem_fault,
    .map_pages = filemap_map_pages,
};

// ---- reading and writing -----------------------------------------------------------------------

static ssize_t shmem_read_iter(struct kiocb *iocb, struct iov_iter *to) {
  struct file *file = iocb->ki_file;
  struct inode *inode = file_inode(file);
  struct address_space *mapping = inode->i_mapping;
  enum shmem_get_mode mode = iter_is_iovec(to) ? SGP_READ : SGP_CACHE;
  loff_t pos = iocb->ki_pos;
  ssize_t copied = 0;
  int error = 0;
  while (iov_iter_count(to)) {
    unsigned long index = (unsigned long)((u64)pos >> PAGE_SHIFT);
    unsigned int offset = (unsigned int)(pos & (PAGE_SIZE - 1));
    loff_t size = i_size_read(inode);
    if (pos >= size) break;
    struct page *page = nullptr;
    error = shmem_obtain_page(inode, index, &page, mode, mapping_gfp_mask(mapping), nullptr, nullptr, nullptr);
    if (error) {
      if (error == -EINVAL) error = 0;
      break;
    }
    if (page) {
      if (mode == SGP_CACHE) set_page_dirty(page);
      unlock_page(page);
    }
    // The size again: a truncation may have run meanwhile.
    size = i_size_read(inode);
    if (pos >= size) {
      if (page) put_page(page);
      break;
    }
    size_t nr = min((u64)(PAGE_SIZE - offset), (u64)(size - pos));
    size_t ret;
    if (page) {
      if (!offset) mark_page_accessed(page);
      ret = copy_page_to_iter(page, offset, nr, to);
      put_page(page);
    } else {
      ret = copy_page_to_iter(virt_to_page(empty_zero_page), offset, nr, to);
    }
    copied += (ssize_t)ret;
    pos += (loff_t)ret;
    if (!iov_iter_count(to)) break;
    if (ret < nr) {
      error = -EFAULT;
      break;
    }
    _cond_resched();
  }
  iocb->ki_pos = pos;
  if (!(file->f_flags & O_NOATIME)) touch_atime(&file->f_path);
  return copied ? copied : error;
}

static int shmem_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                             unsigned int flags, struct page **pagep, void **fsdata) {
  (void)file;
  (void)flags;
  (void)fsdata;
  struct inode *inode = mapping->host;
  struct shmem_inode *info = SHMEM_I(inode);
  if (unlikely(info->seal_bits & (SEAL_NO_WRITE | SEAL_NO_FUTURE_WRITE))) return -EPERM;
  if (unlikely(info->seal_bits & SEAL_NO_GROW) && pos + len > inode->i_size) return -EPERM;
  return shmem_obtain_page(inode, (unsigned long)((u64)pos >> PAGE_SHIFT), pagep, SGP_WRITE,
                           mapping_gfp_mask(mapping), nullptr, nullptr, nullptr);
}

static int shmem_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                           unsigned int copied, struct page *page, void *fsdata) {
  (void)file;
  (void)len;
  (void)fsdata;
  struct inode *inode = mapping->host;
  if (pos + copied > inode->i_size) i_size_write(inode, pos + copied);
  if (!PageUptodate(page)) {
    if (copied < PAGE_SIZE) {
      unsigned int from = (unsigned int)(pos & (PAGE_SIZE - 1));
      zero_page_segments(page, 0, from, from + copied, PAGE_SIZE);
    }
    SetPageUptodate(page);
  }
  set_page_dirty(page);
  unlock_page(page);
  put_page(page);
  return (int)copied;
}

// ---- seeking for data and holes ----------------------------------------------------------------

namespace {

// The first page index at or after `index` (below `end`) that is data
// (seek_data) or a hole; `end` when there is none.
unsigned long seek_scan(struct address_space *mapping, unsigned long index, unsigned long end, bool seek_data) {
  void *entries[BATCH];
  unsigned long indices[BATCH];
  unsigned int want = 1;
  while (index < end) {
    unsigned int n = page_cache_gather_entries(mapping, index, want, entries, indices);
    want = BATCH;
    if (!n) return seek_data ? end : index;
    bool done = false;
    for (unsigned int i = 0; i < n; i++) {
      if (!done && indices[i] >= end) {
        done = true;
        index = seek_data ? end : index;
      } else if (!done && indices[i] != index && !seek_data) {
        done = true;  // a gap in the indexes is a hole
      } else if (!done) {
        index = indices[i];
        bool data = xa_is_value(entries[i]) || PageUptodate((struct page *)entries[i]);
        if (data == seek_data) done = true;
        else index++;
      }
      if (!xa_is_value(entries[i])) put_page((struct page *)entries[i]);
    }
    if (done) return min(index, end);
    _cond_resched();
  }
  return end;
}

} // namespace

static loff_t shmem_file_llseek(struct file *file, loff_t offset, int whence) {
  struct inode *inode = file->f_mapping->host;
  if (whence != SEEK_DATA && whence != SEEK_HOLE)
    return generic_file_llseek_size(file, offset, whence, TMPFS_MAX_BYTES, i_size_read(inode));
  inode_lock(inode);
  loff_t size = inode->i_size;
  if (offset < 0 || offset >= size) {
    offset = -ENXIO;
  } else {
    unsigned long start = (unsigned long)((u64)offset >> PAGE_SHIFT);
    unsigned long end = (unsigned long)(((u64)size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    unsigned long found = seek_scan(file->f_mapping, start, end, whence == SEEK_DATA);
    loff_t new_offset = (loff_t)found << PAGE_SHIFT;
    if (new_offset > offset) {
      if (new_offset < size) offset = new_offset;
      else if (whence == SEEK_DATA) offset = -ENXIO;
      else offset = size;
    }
  }
  if (offset >= 0) offset = vfs_setpos(file, offset, TMPFS_MAX_BYTES);
  inode_unlock(inode);
  return offset;
}

// ---- attributes, eviction ----------------------------------------------------------------------

namespace {

inline long pages_of(loff_t size) { return (long)(((u64)size + PAGE_SIZE - 1) >> PAGE_SHIFT); }

int shmem_setattr(struct dentry *dentry, struct attr_request *attr) {
  struct inode *inode = d_inode(dentry);
  struct shmem_inode *info = SHMEM_I(inode);
  int err = setattr_prepare(dentry, attr);
  if (err) return err;
  if (S_ISREG(inode->i_mode) && (attr->valid & AR_SIZE)) {
    loff_t oldsize = inode->i_size, newsize = attr->size;
    if ((newsize < oldsize && (info->seal_bits & SEAL_NO_SHRINK)) ||
        (newsize > oldsize && (info->seal_bits & SEAL_NO_GROW)))
      return -EPERM;
    if (newsize != oldsize) {
      if (!(info->area_flags & SHMEM_CHARGE_PER_PAGE)) {
        long delta = pages_of(newsize) - pages_of(oldsize);
        if (delta > 0) {
          if (vm_commit_charge_check(current_task->mm, delta, false)) return -ENOMEM;
        } else if (delta < 0) {
          vm_commit_uncharge(-delta);
        }
      }
      i_size_write(inode, newsize);
      inode->i_ctime = inode->i_mtime = current_time(inode);
    }
    if (newsize <= oldsize) {
      loff_t holebegin = (loff_t)(((u64)newsize + PAGE_SIZE - 1) & PAGE_MASK);
      // To the end of the file: the range ends at the largest index.
      if (oldsize > holebegin) unmap_mapping_range(inode->i_mapping, holebegin, LLONG_MAX - holebegin, 1);
      if (info->pages_held) shmem_truncate_range(inode, newsize, -1);
      // Pages copied privately meanwhile.
      if (oldsize > holebegin) unmap_mapping_range(inode->i_mapping, holebegin, LLONG_MAX - holebegin, 1);
    }
  }
  setattr_copy(inode, attr);
  return 0;
}

int shmem_getattr(const struct path *path, struct stat_record *stat, u32 request_mask, unsigned int flags) {
  (void)request_mask;
  (void)flags;
  struct inode *inode = path->dentry->d_inode;
  struct shmem_inode *info = SHMEM_I(inode);
  if (info->pages_held != info->pages_swapped + inode->i_mapping->nr_cached_pages) shmem_reconcile_counts(inode);
  generic_fillattr(inode, stat);
  return 0;
}

ssize_t shmem_listxattr_file(struct dentry *dentry, char *buf, size_t size) {
  return simple_xattr_list_names(d_inode(dentry), &SHMEM_I(d_inode(dentry))->attr_list, buf, size);
}

} // namespace

void shmem_evict_inode(struct inode *inode) {
  struct shmem_inode *info = SHMEM_I(inode);
  struct shmem_sb *sbinfo = SHMEM_SB(inode->i_sb);
  if (inode->i_mapping->aops == &shmem_aops) {
    if (!(info->area_flags & SHMEM_CHARGE_PER_PAGE)) vm_commit_uncharge(pages_of(inode->i_size));
    inode->i_size = 0;
    shmem_truncate_range(inode, 0, -1);
    if (!list_empty(&info->huge_shrink_link)) list_del_init(&info->huge_shrink_link);
    // Swap-off may be working on the inode: it leaves the list once that is done.
    while (!list_empty(&info->swap_link)) {
      while (atomic_read(&info->unuse_busy)) schedule_timeout_uninterruptible(1);
      mutex_lock(&shmem_swapped_inodes_lock);
      if (!atomic_read(&info->unuse_busy)) list_del_init(&info->swap_link);
      mutex_unlock(&shmem_swapped_inodes_lock);
    }
  }
  simple_xattr_list_free(&info->attr_list);
  WARN_ON(inode->i_blocks);
  if (sbinfo && sbinfo->inode_limit) sbinfo->inodes_left++;
  clear_inode(inode);
}

// ---- locking in memory -------------------------------------------------------------------------

int shmem_set_locked(struct file *file, int lock, struct user_struct *user) {
  struct inode *inode = file_inode(file);
  struct shmem_inode *info = SHMEM_I(inode);
  if (lock && !(info->area_flags & SHMEM_LOCKED)) {
    if (!user_locked_shm_charge(inode->i_size, user)) return -ENOMEM;
    info->area_flags |= SHMEM_LOCKED;
    set_bit(AS_UNEVICTABLE, &file->f_mapping->flags);
  } else if (!lock && (info->area_flags & SHMEM_LOCKED) && user) {
    user_locked_shm_uncharge(inode->i_size, user);
    info->area_flags &= ~SHMEM_LOCKED;
    clear_bit(AS_UNEVICTABLE, &file->f_mapping->flags);
  }
  return 0;
}

// The pages of an unlocked file go back to the lists they now belong on.
void shmem_mapping_make_evictable(struct address_space *mapping) {
  struct pagevec pvec;
  pagevec_init(&pvec);
  unsigned long index = 0;
  while (!mapping_unevictable(mapping)) {
    if (!pagevec_lookup_range(&pvec, mapping, &index, ~0UL)) break;
    check_move_unevictable_pages(&pvec);
    pagevec_release(&pvec);
    _cond_resched();
  }
}

// ---- mapping -----------------------------------------------------------------------------------

static int shmem_mmap(struct file *file, struct vm_area_struct *area) {
  struct shmem_inode *info = SHMEM_I(file_inode(file));
  if (info->seal_bits & SEAL_NO_FUTURE_WRITE) {
    if ((area->flags & VM_SHARED) && (area->flags & VM_WRITE)) return -EPERM;
    // A shared mapping may never become writable.
    if (area->flags & VM_SHARED) area->flags &= ~VM_MAYWRITE;
  }
  if (!(file->f_flags & O_NOATIME)) touch_atime(&file->f_path);
  area->ops = &shmem_vm_ops;
  return 0;
}

unsigned long shmem_pick_map_address(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags) {
  if (len > TASK_SIZE) return -ENOMEM;
  return current_task->mm->pick_unmapped_area(file, addr, len, pgoff, flags);
}

// ---- operation tables --------------------------------------------------------------------------

const struct aops shmem_aops = {
    .writepage = shmem_writepage,
    .mark_dirty = page_mark_dirty_only,
    .write_begin = shmem_write_begin,
    .write_end = shmem_write_end,
    .migratepage = migrate_page,
    .error_remove_page = generic_error_remove_page,
};

const struct file_ops shmem_file_ops = {
    .llseek = shmem_file_llseek,
    .read_iter = shmem_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = shmem_mmap,
    .fsync = noop_fsync,
    .pick_map_address = shmem_pick_map_address,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
    .fallocate = shmem_fallocate,
};

const struct inode_ops shmem_file_inode_ops = {
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
    .listxattr = shmem_listxattr_file,
};
