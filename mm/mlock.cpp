// Memory locking: the page-level locked state (locked pages live on the
// unevictable list), the lock flags of areas, the calls that lock and
// unlock ranges and the whole address space, and the per-user accounting
// of locked shared memory.
#include "nolvo/bitops.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/lru.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/mman.h"
#include "nolvo/pagemap.h"
#include "nolvo/rmap.h"
#include "nolvo/sched/task.h"
#include "nolvo/user_pages.h"
#include "nolvo/user_struct.h"
#include "nolvo/vmscan.h"
#include "nolvo/vmstat.h"
#include "nolvo/x86/ptrace.h"

// Locks user memory at two levels: lock bits in the flags of address areas, and the PG_mlocked
// mark on single pages. A range call rounds its range out to whole pages, checks it against
// RLIMIT_MEMLOCK, changes the areas with mmap_lock held for writing and populates the pages once
// the lock is dropped. Unlocking takes the same area path with no lock bits, and that path also
// clears the page marks. mm->locked_pages follows the area flags and NR_MLOCK the page marks, so a
// change to either state must move its counter too.
#define MCL_CURRENT 0x1u
#define MCL_FUTURE 0x2u
#define MCL_ONFAULT 0x4u
#define MLOCK_ONFAULT 0x1u

// ---- pages ------------------------------------------------------------------------------------

void page_mlock(struct page *page) {
  // Only the step from clear to set is counted, so a page mapped by several locked areas adds one
  // to NR_MLOCK.
  if (__test_and_set_bit(PG_mlocked, &page->flags)) return;
  mod_zone_page_state(page_zone(page), NR_MLOCK, 1);
  count_vm_event(UNEVICTABLE_PGMLOCKED);
  // Through isolation and put-back it lands on the unevictable list.
  if (!isolate_lru_page(page)) lru_cache_add_and_put(page);
}

void page_mlock_clear(struct page *page) {
  if (!__test_and_clear_bit(PG_mlocked, &page->flags)) return;
  mod_zone_page_state(page_zone(page), NR_MLOCK, -1);
  count_vm_event(UNEVICTABLE_PGCLEARED);
  // isolate_lru_page returns 0 on success. When it fails the page cannot be moved from here, and
  // one still on the unevictable side is counted as stranded.
  if (!isolate_lru_page(page))
    lru_cache_add_and_put(page);
  else if (PageUnevictable(page))
    count_vm_event(UNEVICTABLE_PGSTRANDED);
}

// An isolated page that lost its mark: another locked mapping may mark it
// again; then it goes back to the list its state selects.
static void munlock_isolated_page(struct page *page) {
  // One mapping is the one being unlocked; a count above 1 means other areas map the page too and
  // one of them may be locked.
  if (__page_mapcount(page) > 1) page_munlock_walk(page);
  // Tested after the walk, which may have set the mark again; such a page does not count as
  // unlocked.
  if (!PageMlocked(page)) count_vm_event(UNEVICTABLE_PGMUNLOCKED);
  lru_cache_add_and_put(page);
}

unsigned int page_munlock(struct page *page) {
  if (!__test_and_clear_bit(PG_mlocked, &page->flags)) return 0;
  mod_zone_page_state(page_zone(page), NR_MLOCK, -1);
  if (!isolate_lru_page(page))
    munlock_isolated_page(page);
  else
    count_vm_event(PageUnevictable(page) ? UNEVICTABLE_PGSTRANDED : UNEVICTABLE_PGMUNLOCKED);
  return 0;
}

void area_munlock_range(struct vm_area_struct *area, unsigned long start, unsigned long end) {
  // The bits go first, so this area no longer looks locked while the other mappings of its pages
  // are searched.
  area->flags &= ~VM_LOCKED_CLEAR_MASK;
  unsigned int batch = 0;
  for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
    // The reference taken here is given back by put_page below. Addresses without a page are
    // skipped.
    struct page *page = page_follow_lookup(area, addr, GET_REF | GET_DUMP);
    if (IS_ERR_OR_NULL(page)) continue;
    lock_page(page);
    page_munlock(page);
    unlock_page(page);
    put_page(page);
    if (++batch == 15) {
      batch = 0;
      _cond_resched();
    }
  }
}

// ---- areas --------------------------------------------------------------------------------------

namespace {

// [start, end) must lie inside area. On return *prev is the area just handled, even on failure or
// when nothing changed, so callers can go on from prev->next_area.
int area_lock_change(struct vm_area_struct *area, struct vm_area_struct **prev, unsigned long start,
                     unsigned long end, unsigned long newflags) {
  struct mm_struct *mm = area->owner_mm;
  unsigned long oldflags = area->flags;
  if (newflags == oldflags || (oldflags & VM_SPECIAL)) {
    *prev = area;
    return 0;
  }
  // The file offset of the range itself, needed to tell whether a neighbour continues it:
  // file_pgoff 10 and a start 3 pages into the area give 13.
  unsigned long pgoff = area->file_pgoff + ((start - area->start) >> PAGE_SHIFT);
  struct vm_area_struct *merged = vm_area_merge(mm, *prev, start, end, newflags, area->anon_root, area->file, pgoff);
  if (merged) {
    area = merged;
  } else {
    int err = 0;
    // Flags hold for a whole area, so without a merge it is cut down to exactly [start, end), with
    // at most one split at each end.
    if (start != area->start) err = vm_area_split(mm, area, start, 1);
    if (!err && end != area->end) err = vm_area_split(mm, area, end, 0);
    if (err) {
      *prev = area;
      return err;
    }
  }
  long pages = (long)((end - start) >> PAGE_SHIFT);
  bool lock = newflags & VM_LOCKED;
  // Going from locked to locked-on-fault, or back, leaves the count alone.
  if (!lock)
    mm->locked_pages -= (unsigned long)pages;
  else if (!(oldflags & VM_LOCKED))
    mm->locked_pages += (unsigned long)pages;
  if (lock)
    area->flags = newflags;
  else
    area_munlock_range(area, start, end);
  *prev = area;
  return 0;
}

// Sets the lock flags of every area of [start, start + len): 0, -EINVAL or -ENOMEM.
int range_lock_flags_apply(unsigned long start, unsigned long len, unsigned long lock_flags) {
  unsigned long end = start + len;
  if (end < start) return -EINVAL;
  if (end == start) return 0;
  struct mm_struct *mm = current_task->mm;
  struct vm_area_struct *area = find_vma(mm, start);
  if (!area || area->start > start) return -ENOMEM;
  struct vm_area_struct *prev = start > area->start ? area : area->prev_area;
  for (unsigned long at = start;;) {
    unsigned long newflags = (area->flags & ~VM_LOCKED_CLEAR_MASK) | lock_flags;
    unsigned long to = min(area->end, end);
    int err = area_lock_change(area, &prev, at, to, newflags);
    if (err) return err;
    // A merge can yield an area that reaches past to; the walk then resumes at its end.
    at = max(to, prev->end);
    if (at >= end) return 0;
    area = prev->next_area;
    // A gap stops the call, but the areas before it keep their new flags.
    if (!area || area->start != at) return -ENOMEM;
  }
}

// Pages of locked areas inside [start, start + len).
unsigned long locked_pages_in_range(struct mm_struct *mm, unsigned long start, unsigned long len) {
  unsigned long end = start + len, count = 0;
  for (struct vm_area_struct *a = find_vma(mm, start); a && a->start < end; a = a->next_area) {
    if (!(a->flags & VM_LOCKED)) continue;
    // Only the overlap counts: an area of pages 2 to 9 and a range of pages 5 to 19 share 5 pages.
    count += (min(a->end, end) - max(a->start, start)) >> PAGE_SHIFT;
  }
  return count;
}

void mm_lock_all_flags_apply(unsigned int flags) {
  struct mm_struct *mm = current_task->mm;
  // Cleared on every call, so a later MCL_CURRENT without MCL_FUTURE also ends the locking of
  // future areas.
  mm->default_area_flags &= ~VM_LOCKED_CLEAR_MASK;
  if (flags & MCL_FUTURE) {
    mm->default_area_flags |= VM_LOCKED;
    if (flags & MCL_ONFAULT) mm->default_area_flags |= VM_LOCKONFAULT;
    if (!(flags & MCL_CURRENT)) return;
  }
  unsigned long to_add = 0;
  if (flags & MCL_CURRENT) {
    to_add = VM_LOCKED;
    if (flags & MCL_ONFAULT) to_add |= VM_LOCKONFAULT;
  }
  struct vm_area_struct *prev = nullptr;
  for (struct vm_area_struct *area = mm->first_area; area; area = prev->next_area) {
    unsigned long newflags = (area->flags & ~VM_LOCKED_CLEAR_MASK) | to_add;
    // The result is ignored: an area that fails is passed over and the rest are still handled.
    // With flags 0, to_add is 0 and every area is unlocked.
    area_lock_change(area, &prev, area->start, area->end, newflags);
    _cond_resched();
  }
}

long lock_range_call(unsigned long start, unsigned long len, unsigned long lock_flags) {
  if (!can_do_mlock()) return -EPERM;
  // The offset into the first page is added before rounding: start 0x1ff0 with length 0x20 becomes
  // 0x1000 with length 0x2000, two pages.
  len = ALIGN_UP(len + (start & ~PAGE_MASK), PAGE_SIZE);
  start &= PAGE_MASK;
  struct mm_struct *mm = current_task->mm;
  unsigned long limit = rlimit_cur(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
  if (down_write_killable(&mm->mmap_lock)) return -EINTR;
  // Counts the whole range as new at first. With a limit of 16 pages, 10 locked and 8 requested of
  // which 4 are locked already, 18 is too many, but 18 - 4 = 14 passes.
  unsigned long wanted = (len >> PAGE_SHIFT) + mm->locked_pages;
  bool privileged = capable(CAP_IPC_LOCK);
  // Pages locked already count once.
  if (wanted > limit && !privileged) wanted -= locked_pages_in_range(mm, start, len);
  long err = -ENOMEM;
  if (wanted <= limit || privileged) err = range_lock_flags_apply(start, len, lock_flags);
  up_write(&mm->mmap_lock);
  if (err) return err;
  // A failure here does not take the lock flags back; only the error code is translated for the
  // caller.
  err = populate_user_range(start, len, false);
  if (err == -EFAULT) return -ENOMEM;
  if (err == -ENOMEM) return -EAGAIN;
  return err;
}

} // namespace

// ---- the calls ----------------------------------------------------------------------------------------

// start, length.
extern "C" long sys_mlock(struct saved_regs *regs) { return lock_range_call(regs->bx, regs->cx, VM_LOCKED); }

// start, length, flags.
extern "C" long sys_mlock2(struct saved_regs *regs) {
  unsigned long flags = regs->dx;
  if (flags & ~MLOCK_ONFAULT) return -EINVAL;
  unsigned long lock_flags = VM_LOCKED | ((flags & MLOCK_ONFAULT) ? VM_LOCKONFAULT : 0);
  return lock_range_call(regs->bx, regs->cx, lock_flags);
}

// start, length.
extern "C" long sys_munlock(struct saved_regs *regs) {
  unsigned long start = regs->bx, len = regs->cx;
  len = ALIGN_UP(len + (start & ~PAGE_MASK), PAGE_SIZE);
  start &= PAGE_MASK;
  struct mm_struct *mm = current_task->mm;
  if (down_write_killable(&mm->mmap_lock)) return -EINTR;
  int err = range_lock_flags_apply(start, len, 0);
  up_write(&mm->mmap_lock);
  return err;
}

// flags.
extern "C" long sys_mlockall(struct saved_regs *regs) {
  unsigned int flags = (unsigned int)regs->bx;
  // MCL_ONFAULT only modifies the other two flags, so it is refused alone.
  if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT)) || flags == MCL_ONFAULT) return -EINVAL;
  if (!can_do_mlock()) return -EPERM;
  struct mm_struct *mm = current_task->mm;
  unsigned long limit = rlimit_cur(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
  if (down_write_killable(&mm->mmap_lock)) return -EINTR;
  long err = -ENOMEM;
  // Existing memory is checked as a whole, by total_pages; a call for future areas only skips the
  // limit.
  if (!(flags & MCL_CURRENT) || mm->total_pages <= limit || capable(CAP_IPC_LOCK)) {
    mm_lock_all_flags_apply(flags);
    err = 0;
  }
  up_write(&mm->mmap_lock);
  // The result is dropped: once the flags are set, the call succeeds even if some pages could not
  // be brought in.
  if (!err && (flags & MCL_CURRENT)) populate_user_range(0, TASK_SIZE, true);
  return err;
}

extern "C" long sys_munlockall(struct saved_regs *regs) {
  (void)regs;
  struct mm_struct *mm = current_task->mm;
  if (down_write_killable(&mm->mmap_lock)) return -EINTR;
  mm_lock_all_flags_apply(0);
  up_write(&mm->mmap_lock);
  return 0;
}

// ---- limits ------------------------------------------------------------------------------------------

bool can_do_mlock(void) {
  if (rlimit_cur(RLIMIT_MEMLOCK)) return true;
  return capable(CAP_IPC_LOCK);
}

bool user_locked_shm_charge(loff_t size, struct user_struct *user) {
  // Rounds up in 64 bits: 5000 bytes are charged as 2 pages.
  unsigned long pages = (unsigned long)(((u64)size + PAGE_SIZE - 1) >> PAGE_SHIFT);
  unsigned long limit = rlimit_cur(RLIMIT_MEMLOCK);
  if (limit != RLIM_INFINITY && pages + user->locked_shm_pages > (limit >> PAGE_SHIFT) && !capable(CAP_IPC_LOCK))
    return false;
  // A refused charge has changed nothing. A granted one holds this reference until
  // user_locked_shm_uncharge.
  user_struct_get(user);
  user->locked_shm_pages += (u32)pages;
  return true;
}

void user_locked_shm_uncharge(loff_t size, struct user_struct *user) {
  // size must be the one that was charged, or the count drifts. The count is lowered before the
  // reference is dropped, since user may not outlive it.
  user->locked_shm_pages -= (u32)(((u64)size + PAGE_SIZE - 1) >> PAGE_SHIFT);
  user_struct_put(user);
}
