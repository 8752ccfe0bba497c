// The advice calls: what a program tells the kernel about a range of its
// address space (read-ahead patterns, copying, dumping and wiping at fork,
// dropping, lazy freeing, punching holes, deactivating and reclaiming), and
// the two reclaim hints a privileged program gives for another process.
#include "nolvo/blkdev.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/rmap.h"
#include "nolvo/fs_perm.h"
#include "nolvo/kernel.h"
#include "nolvo/lru.h"
#include "nolvo/mm.h"
#include "nolvo/swap.h"
#include "nolvo/mm_util.h"
#include "nolvo/open.h"
#include "nolvo/pagemap.h"
#include "nolvo/ptrace.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/swapops.h"
#include "nolvo/uio.h"
#include "nolvo/user_pages.h"
#include "nolvo/vmscan.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/tlbflush.h"

// Applies advice to an address range, in the caller's own address space or, for cold and pageout
// only, in another process's. Both system calls lead to madvise_core, which locks the map, walks
// the areas in the range and hands each clipped piece to advise_area. The work is then either a
// change of area flags, which may merge or split areas and needs the write lock, or work on pages
// under the read lock. The prev pointer passed down tells the walk where to go on: the last area
// handled, or null when a handler dropped the lock.
enum madvise_advice : int {
  ADV_NORMAL = 0, ADV_RANDOM = 1, ADV_SEQUENTIAL = 2, ADV_WILLNEED = 3, ADV_DONTNEED = 4, ADV_FREE = 8,
  ADV_REMOVE = 9, ADV_DONTFORK = 10, ADV_DOFORK = 11, ADV_DONTDUMP = 16, ADV_DODUMP = 17, ADV_WIPEONFORK = 18,
  ADV_KEEPONFORK = 19, ADV_COLD = 20, ADV_PAGEOUT = 21,
};

namespace {

// This has to come before the dispatch: advise_area sends values it does not name to advise_flags,
// where an unknown one would match no case, change nothing and return success.
bool advice_valid(int a) {
  switch (a) {
  case ADV_NORMAL: case ADV_RANDOM: case ADV_SEQUENTIAL: case ADV_WILLNEED: case ADV_DONTNEED: case ADV_FREE:
  case ADV_REMOVE: case ADV_DONTFORK: case ADV_DOFORK: case ADV_DONTDUMP: case ADV_DODUMP: case ADV_WIPEONFORK:
  case ADV_KEEPONFORK: case ADV_COLD: case ADV_PAGEOUT:
    return true;
  default:
    return false;
  }
}

// Advice that acts on pages and runs under the read side of the lock.
bool advice_reads(int a) {
  // madvise_core uses this answer both to take and to release the lock. Advice that edits area
  // flags or layout must stay out of the list, since it needs the write side.
  return a == ADV_WILLNEED || a == ADV_DONTNEED || a == ADV_FREE || a == ADV_REMOVE || a == ADV_COLD ||
         a == ADV_PAGEOUT;
}

inline bool area_refuses_paging_advice(const struct vm_area_struct *area) {
  return area->flags & (VM_LOCKED | VM_HUGETLB | VM_PFNMAP);
}

// Drops one page's cached translation. It must follow the clearing of an accessed or dirty bit,
// because a processor that still caches the old entry would not set the bit in the table again.
void entry_flush(struct vm_area_struct *area, unsigned long addr) {
  x86_flush_tlb_address_range(area->owner_mm, addr, addr + PAGE_SIZE, PAGE_SHIFT, false);
}

// ---- flag advice ---------------------------------------------------------------------------------

long advise_flags(struct vm_area_struct *area, struct vm_area_struct **prev, unsigned long start,
                  unsigned long end, int advice) {
  struct mm_struct *mm = area->owner_mm;
  // The new flags are built in a copy, so a refusal leaves the area untouched and the result can
  // be compared before any merge or split.
  unsigned long flags = area->flags;
  switch (advice) {
  case ADV_NORMAL:
    flags &= ~(VM_SEQ_READ | VM_RAND_READ);
    break;
  case ADV_RANDOM:
    flags = (flags & ~VM_SEQ_READ) | VM_RAND_READ;
    break;
  case ADV_SEQUENTIAL:
    flags = (flags & ~VM_RAND_READ) | VM_SEQ_READ;
    break;
  case ADV_DONTFORK:
    flags |= VM_DONTCOPY;
    break;
  case ADV_DOFORK:
    if (flags & VM_IO) return -EINVAL;
    flags &= ~VM_DONTCOPY;
    break;
  case ADV_WIPEONFORK:
    // A wiped child sees zeroes in place of the data, which only fits private anonymous memory.
    if (area->file || (flags & VM_SHARED)) return -EINVAL;
    flags |= VM_WIPEONFORK;
    break;
  case ADV_KEEPONFORK:
    flags &= ~VM_WIPEONFORK;
    break;
  case ADV_DONTDUMP:
    flags |= VM_DONTDUMP;
    break;
  case ADV_DODUMP:
    if (flags & VM_SPECIAL) return -EINVAL;
    flags &= ~VM_DONTDUMP;
    break;
  }
  if (flags == area->flags) {
    *prev = area;
    return 0;
  }
  // The file page that start maps to, needed to tell whether the piece continues a neighbour. With
  // file_pgoff 5, area->start 0x10000 and start 0x12000 it is 5 + 2 = 7.
  unsigned long pgoff = area->file_pgoff + ((start - area->start) >> PAGE_SHIFT);
  // The merge needs *prev as madvise_core passed it, so *prev is moved on only afterwards.
  struct vm_area_struct *merged = vm_area_merge(mm, *prev, start, end, flags, area->anon_root, area->file, pgoff);
  if (merged) {
    area = merged;
  } else {
    *prev = area;
    // Cut away what lies outside [start, end), so that the flags change on the range alone. Advice
    // on [0x2000, 0x3000) of an area [0x1000, 0x5000) takes both cuts and leaves three areas,
    // hence a check of the count before each.
    if (start != area->start) {
      if (mm->area_count >= sysctl_max_map_count) return -ENOMEM;
      int err = vm_area_split_at(mm, area, start, 1);
      // -ENOMEM already stands for the area limit, so a split that ran out of memory is reported
      // as -EAGAIN.
      if (err) return err == -ENOMEM ? -EAGAIN : err;
    }
    if (end != area->end) {
      if (mm->area_count >= sysctl_max_map_count) return -ENOMEM;
      int err = vm_area_split_at(mm, area, end, 0);
      if (err) return err == -ENOMEM ? -EAGAIN : err;
    }
  }
  area->flags = flags;
  *prev = area;
  return 0;
}

// ---- page advice ---------------------------------------------------------------------------------------

struct cold_walk {
  // False only ages the pages; true also collects them on isolated, which advise_cold reclaims
  // after the walk.
  bool pageout;
  struct list_head isolated;
};

int cold_table(pgd_t *dir, unsigned long addr, unsigned long next, struct page_walk *walk) {
  auto *w = (struct cold_walk *)walk->walk_data;
  struct vm_area_struct *area = walk->area;
  pte_t *ptes = table_map_entry(*dir, addr);
  int ret = 0;
  for (unsigned long i = 0; addr + (i << PAGE_SHIFT) < next; i++) {
    // Leave by break, not return, so that the table is still unmapped below.
    if (task_fatal_signal_pending(current_task)) {
      ret = -EINTR;
      break;
    }
    unsigned long at = addr + (i << PAGE_SHIFT);
    pte_t e = ptes[i];
    if (!pte_present(e)) continue;
    struct page *page = pte_normal_page(area, at, e);
    // A page with a second mapping is also used from there, and that user gave no such advice.
    if (!page || PageCompound(page) || __page_mapcount(page) != 1) continue;
    // Both marks of recent use go, the entry's bit and the page's flag, or reclaim would take the
    // page for a busy one.
    if (e & _PAGE_ACCESSED) {
      ptes[i] = e & ~(pte_t)_PAGE_ACCESSED;
      entry_flush(area, at);
    }
    ClearPageReferenced(page);
    if (!w->pageout) {
      lru_deactivate_page(page);
      continue;
    }
    // Nonzero means the page could not be taken off its list, so there is nothing to put back.
    if (isolate_lru_page(page)) continue;
    if (PageUnevictable(page))
      lru_cache_add_and_put(page);
    else
      list_add(&page->lru, &w->isolated);
  }
  table_unmap_entry(ptes);
  return ret;
}

const struct page_walk_ops cold_ops = {.middle_entry = cold_table, .table_entry = nullptr, .hole = nullptr,
                                       .test_area = nullptr};

long advise_cold(struct vm_area_struct *area, unsigned long start, unsigned long end, bool pageout) {
  if (area_refuses_paging_advice(area)) return -EINVAL;
  if (pageout && !vma_is_anonymous(area)) {
    // Only the file's owner, or one who could write it, may push its pages out.
    if (!area->file) return 0;
    struct inode *inode = file_inode(area->file);
    if (!inode_owner_or_capable(inode) && inode_permission(inode, AM_WRITE)) return 0;
  }
  // Pages waiting in this CPU's batches are not on an LRU list yet and could not be isolated or
  // deactivated.
  lru_drain_local_batches();
  struct cold_walk w;
  w.pageout = pageout;
  INIT_LIST_HEAD(&w.isolated);
  int ret = page_range_walk(area->owner_mm, start, end, &cold_ops, &w);
  // This also runs when a signal cut the walk short: the pages isolated so far are off their lists
  // and must not be left stranded.
  if (pageout) reclaim_page_batch(&w.isolated);
  return ret;
}

// Marks pages as droppable without a write to swap. Once the page, the swap cache and the entry
// hold no sign of unsaved data, reclaim may discard the page. A later write sets the dirty bit in
// the entry again, which tells reclaim to keep it; until the page is dropped, reads still see the
// old data.
int lazyfree_table(pgd_t *dir, unsigned long addr, unsigned long next, struct page_walk *walk) {
  struct vm_area_struct *area = walk->area;
  struct mm_struct *mm = area->owner_mm;
  pte_t *ptes = table_map_entry(*dir, addr);
  for (unsigned long i = 0; addr + (i << PAGE_SHIFT) < next; i++) {
    unsigned long at = addr + (i << PAGE_SHIFT);
    pte_t e = ptes[i];
    if (pte_none(e)) continue;
    if (!pte_present(e)) {
      // A swapped page is dropped with its slot.
      swp_entry_t entry = pte_to_swp_entry(e);
      // The page is only being moved, and the migration still needs this entry.
      if (is_migration_entry(entry)) continue;
      swap_entry_free_and_reclaim(entry);
      ptes[i] = 0;
      add_mm_counter(mm, MM_SWAPENTS, -1);
      continue;
    }
    struct page *page = pte_normal_page(area, at, e);
    if (!page || PageCompound(page)) continue;
    // The dirty flag and the swap copy belong to the page, not to this mapping, so they change
    // only under the page lock. A busy page is skipped, not waited for.
    if (PageDirty(page) || page_flag_test(page, PG_swapcache)) {
      if (!trylock_page(page)) continue;
      // Counted under the lock: with another mapping, such as a forked child's, the contents are
      // still needed.
      if (__page_mapcount(page) != 1) {
        unlock_page(page);
        continue;
      }
      if (page_flag_test(page, PG_swapcache) && !swap_cache_try_free_page(page)) {
        unlock_page(page);
        continue;
      }
      ClearPageDirty(page);
      unlock_page(page);
    }
    // Without the flush a processor could write through a cached dirty entry and leave no mark in
    // the table, and reclaim would then drop new data.
    if (e & (_PAGE_ACCESSED | _PAGE_DIRTY)) {
      ptes[i] = e & ~(pte_t)(_PAGE_ACCESSED | _PAGE_DIRTY);
      entry_flush(area, at);
    }
    lru_mark_page_lazyfree(page);
  }
  table_unmap_entry(ptes);
  return 0;
}

const struct page_walk_ops lazyfree_ops = {.middle_entry = lazyfree_table, .table_entry = nullptr, .hole = nullptr,
                                           .test_area = nullptr};

long advise_free(struct vm_area_struct *area, unsigned long start, unsigned long end) {
  if (area_refuses_paging_advice(area)) return -EINVAL;
  if (!vma_is_anonymous(area)) return -EINVAL;
  start = max(start, area->start);
  end = min(end, area->end);
  if (start >= end) return -EINVAL;
  lru_drain_local_batches();
  struct mm_struct *mm = area->owner_mm;
  // Record the peak now, before pages start to go and the count falls.
  unsigned long rss = get_mm_rss(mm);
  if (mm->peak_rss < rss) mm->peak_rss = rss;
  unmap_batch_flush();
  return page_range_walk(area->owner_mm, start, end, &lazyfree_ops, nullptr);
}

long advise_dontneed(struct vm_area_struct *area, struct vm_area_struct **prev, unsigned long start,
                     unsigned long end) {
  *prev = area;
  if (area_refuses_paging_advice(area)) return -EINVAL;
  // Unlike advise_free this acts at once: the entries are gone on return, and the next access
  // faults the page in anew.
  area_range_zap(area, start, end - start, nullptr);
  return 0;
}

long advise_remove(struct vm_area_struct *area, struct vm_area_struct **prev, unsigned long start,
                   unsigned long end) {
  struct mm_struct *mm = area->owner_mm;
  *prev = nullptr;  // the lock is dropped: look the next area up again
  if (area->flags & VM_LOCKED) return -EINVAL;
  struct file *f = area->file;
  if (!f || !f->f_mapping || !f->f_mapping->host) return -EINVAL;
  // A hole destroys data for every user of the file, so both bits are required: the mapping must
  // be shared and writable.
  if ((area->flags & (VM_SHARED | VM_WRITE)) != (VM_SHARED | VM_WRITE)) return -EACCES;
  // Byte offset in the file. With 4 KiB pages, a start 0x3000 into an area whose file_pgoff is 2
  // gives 0x3000 + 0x2000 = 0x5000.
  s64 offset = (s64)(start - area->start) + ((s64)area->file_pgoff << PAGE_SHIFT);
  // Once the lock is dropped the area may be unmapped and its file reference lost, so hold one
  // here and do not touch area again. The lock is retaken because madvise_core releases it.
  get_file(f);
  up_read(&mm->mmap_lock);
  int err = vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, (s64)(end - start));
  fput(f);
  down_read(&mm->mmap_lock);
  return err;
}

// Will-need on anonymous memory: every swap entry of a swap area is read
// into the swap cache without waiting.
int swapin_table(pgd_t *dir, unsigned long addr, unsigned long next, struct page_walk *walk) {
  struct vm_area_struct *area = walk->area;
  for (unsigned long at = addr; at < next; at += PAGE_SIZE) {
    // The read may sleep, so the entry is copied and the table unmapped first, then mapped again
    // for the next page.
    pte_t *ptes = table_map_entry(*dir, at);
    pte_t e = *ptes;
    table_unmap_entry(ptes);
    if (pte_none(e) || pte_present(e)) continue;
    swp_entry_t entry = pte_to_swp_entry(e);
    // Types from MAX_SWAPFILES up are special entries, such as migration ones, with no slot to
    // read.
    if (swp_type(entry) >= MAX_SWAPFILES) continue;
    struct page *page = swap_cache_read_page(entry, GFP_HIGHUSER_MOVABLE, area, at, false);
    // The page was wanted in the swap cache only, so the reference from the read is dropped.
    if (page) put_page(page);
  }
  return 0;
}

const struct page_walk_ops swapin_ops = {.middle_entry = swapin_table, .table_entry = nullptr, .hole = nullptr,
                                         .test_area = nullptr};

// The same for the swap entries a shared-memory file holds over [first, last].
void shmem_swapin_range(struct address_space *mapping, unsigned long first, unsigned long last) {
  void *entries[15];
  unsigned long indices[15];
  unsigned long index = first;
  while (index <= last) {
    unsigned int n = page_cache_gather_entries(mapping, index, 15, entries, indices);
    if (!n) break;
    for (unsigned int i = 0; i < n; i++) {
      // A value is a swap entry; anything else is a page already in memory, whose reference from
      // the gathering has to be dropped, even when it lies past last.
      if (!xa_is_value(entries[i])) {
        put_page((struct page *)entries[i]);
        continue;
      }
      if (indices[i] > last) continue;
      struct page *page = swap_cache_read_page({xa_to_value(entries[i])}, mapping_gfp_mask(mapping), nullptr, 0, false);
      if (page) put_page(page);
    }
    // Go on behind the last entry found, which also jumps over holes in the file.
    index = indices[n - 1] + 1;
    _cond_resched();
  }
}

long advise_willneed(struct vm_area_struct *area, struct vm_area_struct **prev, unsigned long start,
                     unsigned long end) {
  struct mm_struct *mm = area->owner_mm;
  struct file *f = area->file;
  *prev = area;
  if (!f) {
    page_range_walk(area->owner_mm, start, end, &swapin_ops, nullptr);
    lru_drain_local_batches();
    return 0;
  }
  if (shmem_mapping(f->f_mapping)) {
    // last is inclusive, hence end - 1: for [0x1000, 0x3000) at file page 0 of an area starting at
    // 0x1000, the indices are 0 and 1.
    shmem_swapin_range(f->f_mapping, linear_page_index(area, start), linear_page_index(area, end - 1));
    lru_drain_local_batches();
    return 0;
  }
  *prev = nullptr;  // the lock is dropped: look the next area up again
  s64 offset = (s64)(start - area->start) + ((s64)area->file_pgoff << PAGE_SHIFT);
  get_file(f);
  up_read(&mm->mmap_lock);
  // The result is ignored, as read-ahead is only a hint.
  vfs_fadvise(f, offset, (s64)(end - start), POSIX_FADV_WILLNEED);
  fput(f);
  down_read(&mm->mmap_lock);
  return 0;
}

long advise_area(struct vm_area_struct *area, struct vm_area_struct **prev, unsigned long start,
                 unsigned long end, int advice) {
  switch (advice) {
  case ADV_REMOVE:
    return advise_remove(area, prev, start, end);
  case ADV_WILLNEED:
    return advise_willneed(area, prev, start, end);
  case ADV_COLD:
  case ADV_PAGEOUT:
    *prev = area;
    return advise_cold(area, start, end, advice == ADV_PAGEOUT);
  case ADV_FREE:
    *prev = area;
    return advise_free(area, start, end);
  case ADV_DONTNEED:
    return advise_dontneed(area, prev, start, end);
  default:
    return advise_flags(area, prev, start, end, advice);
  }
}

} // namespace

// Expects a page-aligned start. Returns the first handler error, else -ENOMEM if part of the range
// was unmapped, else 0. An error does not undo what was done to earlier areas.
long madvise_core(struct mm_struct *mm, unsigned long start, unsigned long len_in, int advice) {
  unsigned long len = ALIGN_UP(len_in, PAGE_SIZE);
  // A length within a page of the top of the range rounds up to 0. That is an overflow and must
  // not pass for an empty range, which succeeds.
  if (len_in && !len) return -EINVAL;
  unsigned long end = start + len;
  if (end < start) return -EINVAL;
  if (end == start) return 0;
  bool reads = advice_reads(advice);
  if (reads ? down_read_killable(&mm->mmap_lock) : down_write_killable(&mm->mmap_lock)) return -EINTR;
  struct vm_area_struct *prev;
  struct vm_area_struct *area = vm_area_find_with_previous(mm, start, &prev);
  if (area && start > area->start) prev = area;
  struct task_plug plug;
  blk_start_plug(&plug);
  long unmapped_error = 0, err = 0;
  for (;;) {
    if (!area) {
      err = -ENOMEM;
      break;
    }
    // A hole is remembered but does not stop the walk. If only [0x3000, 0x5000) of [0x1000,
    // 0x5000) is mapped, that part is advised and the result is still -ENOMEM.
    if (start < area->start) {
      unmapped_error = -ENOMEM;
      start = area->start;
      if (start >= end) break;
    }
    unsigned long to = min(area->end, end);
    err = advise_area(area, &prev, start, to, advice);
    if (err) break;
    // A merge may have stretched prev beyond this piece, and what it covers is done. With prev
    // null, the next line moves start on instead.
    if (prev && start < prev->end) start = prev->end;
    if (start < to) start = to;
    if (start >= end) break;
    area = prev ? prev->next_area : find_vma(mm, start);
  }
  blk_finish_plug(&plug);
  if (reads)
    up_read(&mm->mmap_lock);
  else
    up_write(&mm->mmap_lock);
  return err ? err : unmapped_error;
}

long madvise_checked(struct mm_struct *mm, unsigned long start, unsigned long len, int advice) {
  if (!advice_valid(advice) || (start & ~PAGE_MASK)) return -EINVAL;
  return madvise_core(mm, start, len, advice);
}

// start, length, advice.
extern "C" long sys_madvise(struct saved_regs *regs) {
  return madvise_checked(current_task->mm, regs->bx, regs->cx, (int)regs->dx);
}

// process descriptor, ranges, count, advice, flags.
extern "C" long sys_process_madvise(struct saved_regs *regs) {
  int pidfd = (int)regs->bx;
  const struct iovec __user *uvec = (const struct iovec __user *)regs->cx;
  unsigned long count = regs->dx;
  int advice = (int)regs->si;
  // No flags are defined, so a nonzero value is refused.
  if (regs->di) return -EINVAL;
  struct iovec fast[8];
  struct iovec *iov = fast;
  struct iov_iter iter;
  ssize_t total = import_iovec(0, uvec, (unsigned int)count, 8, &iov, &iter);
  if (total < 0) return total;
  // Null: the ranges are in the array on the stack; else in the one allocated.
  const struct iovec *ranges = iov ? iov : fast;
  long ret;
  unsigned int file_flags;
  struct pid *pid = pidfd_to_pid_ref(pidfd, &file_flags);
  if (IS_ERR(pid)) {
    ret = PTR_ERR(pid);
    goto free_iov;
  }
  {
    struct task_struct *task = get_pid_task(pid, PIDTYPE_PID);
    if (!task) {
      ret = -ESRCH;
      goto put_pid;
    }
    // Only advice that leaves the contents of memory intact may be given for another process.
    if (advice != ADV_COLD && advice != ADV_PAGEOUT) {
      ret = -EINVAL;
      goto put_task;
    }
    {
      struct mm_struct *mm = task_mm_get_for_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
      if (IS_ERR_OR_NULL(mm)) {
        ret = IS_ERR(mm) ? PTR_ERR(mm) : -ESRCH;
        goto put_task;
      }
      // The right to read the target's memory is not enough: the advice can slow the target down,
      // so the capability is needed too.
      if (!capable(CAP_SYS_NICE)) {
        ret = -EPERM;
        mmput(mm);
        goto put_task;
      }
      size_t done = 0;
      ret = 0;
      for (unsigned long i = 0; i < count; i++) {
        unsigned long start = (unsigned long)ranges[i].iov_base;
        if (start & ~PAGE_MASK) {
          ret = -EINVAL;
          break;
        }
        ret = madvise_core(mm, start, ranges[i].iov_len, advice);
        if (ret < 0) break;
        done += ranges[i].iov_len;
      }
      // Progress wins over an error. If two ranges of 0x1000 bytes succeed and the third fails,
      // the call returns 0x2000, and the caller can resume from there.
      if (done) ret = (long)done;
      mmput(mm);
    }
  put_task:
    task_ref_put(task);
  }
put_pid:
  put_pid(pid);
free_iov:
  // iov is null when the stack array was used, and kfree ignores null.
  kfree(iov);
  return ret;
}
