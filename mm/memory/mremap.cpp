// Remapping: call 163 shrinks a mapping, grows it in place when the gap
// above is free, or moves it, moving the page-table entries (whole
// directory entries where both ranges allow) instead of copying pages.
// Exec shifts its argument pages with the same entry moving.
#include "nolvo/mman.h"

#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/io.h"
#include "nolvo/kernel.h"
#include "nolvo/mm_util.h"
#include "nolvo/printk.h"
#include "nolvo/rmap.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/syscalls.h"
#include "nolvo/user_pages.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/tlbflush.h"
#include "fault_internal.h"

// Resizes or moves a user mapping with mmap_lock held for writing. mremap_call sends fixed and
// keep-the-source requests to mremap_to, and otherwise tries to shrink, then to grow in place,
// then to move. Growth passes mremap_area_check, which may take a commit charge that the caller
// must return on failure. Moves go through vm_area_move: it gets a destination area from
// vm_area_copy_for_move, transfers the entries and, unless the source is to stay, unmaps the old
// range. Addresses and negative error codes share one return value, told apart by their low bits.
bool mremap_private_dup_warned;

namespace {

// 0x1001 becomes 0x2000. A length within the last page of the address space wraps to 0, which
// mremap_call refuses for the new length.
inline unsigned long page_align(unsigned long v) { return (v + PAGE_SIZE - 1) & PAGE_MASK; }

// The reverse-map locks of an area: its file's tree and its anon_vma root.
void rmap_locks_take(struct vm_area_struct *area) {
  // The file lock is taken before the anon_vma lock, and rmap_locks_drop releases them in reverse.
  if (area->file) down_write(&area->file->f_mapping->i_mmap_rwsem);
  if (area->anon_root) anon_vma_lock_write(area->anon_root);
}
void rmap_locks_drop(struct vm_area_struct *area) {
  if (area->anon_root) anon_vma_unlock_write(area->anon_root);
  if (area->file) up_write(&area->file->f_mapping->i_mmap_rwsem);
}

// Moves the entries of [old_addr, old_end) in one table to new_addr.
void entries_move(struct vm_area_struct *area, pgd_t *old_dir, unsigned long old_addr, unsigned long old_end,
                  struct vm_area_struct *new_area, pgd_t *new_dir, unsigned long new_addr, bool need_rmap_locks) {
  // Both ranges must stay inside one page table each, as the pointers just step on;
  // page_tables_move_core cuts its extents to ensure that. With need_rmap_locks, a reverse-map
  // walk cannot run between the clearing of the old entry and the writing of the new one and so
  // miss the page.
  struct mm_struct *mm = area->owner_mm;
  if (need_rmap_locks) rmap_locks_take(area);
  pte_t *old_first = table_map_entry(*old_dir, old_addr), *old_pte = old_first;
  pte_t *new_first = table_map_entry(*new_dir, new_addr), *new_pte = new_first;
  bool flush = false;
  unsigned long start = old_addr;
  for (; old_addr < old_end; old_addr += PAGE_SIZE, old_pte++, new_pte++) {
    pte_t e = READ_ONCE(*old_pte);
    if (!e) continue;
    // Taken out with an exchange, so accessed or dirty bits the processor sets after the read
    // above are still carried along.
    e = xchg(old_pte, (pte_t)0);
    // Swap and migration entries are never cached by the processor, so only present ones call for
    // a flush.
    if (pte_present(e)) flush = true;
    WRITE_ONCE(*new_pte, e);
  }
  if (flush) x86_flush_tlb_address_range(mm, start, old_end, PAGE_SHIFT, false);
  table_unmap_entry(new_first);
  table_unmap_entry(old_first);
  (void)new_area;
  if (need_rmap_locks) rmap_locks_drop(area);
}

// The area can grow in place by delta bytes.
bool expandable_in_place(struct vm_area_struct *area, unsigned long delta) {
  unsigned long end = area->end + delta;
  if (end < area->end) return false;
  if (area->next_area && end > area->next_area->start) return false;
  // With MAP_FIXED the result is the page-aligned address or an error. Low bits give the error
  // away: -12 is 0xfffffff4, whose low twelve bits are 0xff4.
  return !(get_unmapped_area(nullptr, area->start, end - area->start, 0, MAP_FIXED) & ~PAGE_MASK);
}

} // namespace

unsigned long page_tables_move_core(struct vm_area_struct *area, unsigned long old_addr,
                                    struct vm_area_struct *new_area, unsigned long new_addr, unsigned long len,
                                    bool need_rmap_locks) {
  struct mm_struct *mm = area->owner_mm;
  unsigned long old_end = old_addr + len, extent;
  for (; old_addr < old_end; old_addr += extent, new_addr += extent) {
    _cond_resched();
    // Each step ends at the nearest directory boundary of either range. If an entry spans 4 MiB,
    // moving 8 MiB from 0x10300000 to 0x20100000 starts with 1 MiB, as the source has 1 MiB left
    // in its table and the destination 3 MiB.
    extent = min(old_end - old_addr, PGDIR_SIZE - (old_addr & ~PGDIR_MASK));
    extent = min(extent, PGDIR_SIZE - (new_addr & ~PGDIR_MASK));
    pgd_t *old_dir = mm_dir_entry(mm, old_addr);
    pgd_t pde = READ_ONCE(*old_dir);
    if (!pde) continue;
    if (!pde_names_table(pde)) {
      bad_dir_entry_clear(old_dir);
      continue;
    }
    pgd_t *new_dir = mm_dir_entry(mm, new_addr);
    // A full extent means both addresses sit on a directory boundary. The reverse-map locks are
    // taken here whatever need_rmap_locks says, and dropped before entries_move, which may take
    // them itself.
    if (extent == PGDIR_SIZE) {
      // A whole table moves when the destination has none.
      rmap_locks_take(area);
      bool moved = !READ_ONCE(*new_dir);
      if (moved) {
        WRITE_ONCE(*new_dir, pde);
        WRITE_ONCE(*old_dir, (pgd_t)0);
        x86_flush_tlb_address_range(mm, old_addr, old_addr + PGDIR_SIZE, PAGE_SHIFT, false);
      }
      rmap_locks_drop(area);
      if (moved) continue;
    }
    if (!READ_ONCE(*new_dir) && pte_table_alloc(mm, new_dir)) break;
    entries_move(area, old_dir, old_addr, old_addr + extent, new_area, new_dir, new_addr, need_rmap_locks);
  }
  // Gives the bytes handled, with empty stretches counted. If 0x800000 were asked and the loop
  // broke with 0x700000 left, the result is 0x100000; callers take less than len as failure.
  return len + old_addr - old_end;
}

unsigned long page_tables_move(struct vm_area_struct *area, unsigned long old_addr,
                               struct vm_area_struct *new_area, unsigned long new_addr, unsigned long len,
                               bool need_rmap_locks) {
  if (!len) return 0;
  return page_tables_move_core(area, old_addr, new_area, new_addr, len, need_rmap_locks);
}

struct vm_area_struct *mremap_area_check(unsigned long addr, unsigned long old_len, unsigned long new_len,
                                         unsigned long flags, unsigned long *charged) {
  struct mm_struct *mm = current_task->mm;
  struct vm_area_struct *area = find_vma(mm, addr);
  if (!area || area->start > addr) return (struct vm_area_struct *)ERR_PTR(-EFAULT);
  // A zero old length asks for a second mapping of the same pages, which only a shared area can
  // give.
  if (!old_len && !(area->flags & (VM_SHARED | VM_MAYSHARE))) {
    if (!mremap_private_dup_warned) {
      mremap_private_dup_warned = true;
      printk(KERN_WARNING "%s (%d): attempted to duplicate a private mapping with mremap.  This is not supported.\n",
             current_task->comm, current_task->pid);
    }
    return (struct vm_area_struct *)ERR_PTR(-EINVAL);
  }
  if ((flags & MREMAP_DONTUNMAP) && (area->ops || (area->flags & VM_SHARED)))
    return (struct vm_area_struct *)ERR_PTR(-EINVAL);
  if (old_len > area->end - addr) return (struct vm_area_struct *)ERR_PTR(-EFAULT);
  // Nothing grows, so the limits are not checked and *charged keeps the caller's 0.
  if (new_len == old_len) return area;

  unsigned long pgoff = ((addr - area->start) >> PAGE_SHIFT) + area->file_pgoff;
  if (pgoff + (new_len >> PAGE_SHIFT) < pgoff) return (struct vm_area_struct *)ERR_PTR(-EINVAL);
  if (area->flags & (VM_DONTEXPAND | VM_PFNMAP)) return (struct vm_area_struct *)ERR_PTR(-EFAULT);
  if (area->flags & VM_LOCKED) {
    // Summed in 64 bits so that the byte count cannot wrap: 16 locked pages growing from 0x1000 to
    // 0x3000 bytes give 0x12000.
    u64 locked = ((u64)mm->locked_pages << PAGE_SHIFT) + new_len - old_len;
    if (locked > rlimit_cur(RLIMIT_MEMLOCK) && !capable(CAP_IPC_LOCK))
      return (struct vm_area_struct *)ERR_PTR(-EAGAIN);
  }
  // Cannot go negative, because both callers deal with shrinking before they get here.
  unsigned long pages = (new_len - old_len) >> PAGE_SHIFT;
  if (!mm_may_expand(mm, area->flags, pages)) return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
  if (area->flags & VM_ACCOUNT) {
    if (vm_commit_charge_check(mm, (long)pages, current_is_sys_admin_quiet()))
      return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
    *charged = pages;
  }
  return area;
}

struct vm_area_struct *vm_area_copy_for_move(struct vm_area_struct **areap, unsigned long addr,
                                             unsigned long len, unsigned long pgoff, bool *need_rmap_locks) {
  struct vm_area_struct *area = *areap;
  struct mm_struct *mm = area->owner_mm;
  // An anonymous area (one without operations: areas with operations
  // find their pages by offset) that never had a page may take the
  // destination's offset and merge there.
  if (vma_is_anonymous(area) && !area->anon_root) pgoff = addr >> PAGE_SHIFT;
  struct vm_area_struct *prev;
  struct rb_tree_node **link, *parent;
  if (vm_area_find_links(mm, addr, addr + len, &prev, &link, &parent)) return nullptr;
  // The merge may free the source (when the areas on both sides of the
  // destination join it): only its start, taken before, is looked at.
  unsigned long area_start = area->start;
  struct vm_area_struct *fresh =
      vm_area_merge(mm, prev, addr, addr + len, area->flags, area->anon_root, area->file, pgoff);
  // After a merge, the result's offset may not be above the source's. A reverse-map walk could
  // then visit the destination before the source and miss an entry moved in between, hence the
  // locks.
  if (fresh) {
    // The source itself may have been merged into the result.
    if (area_start >= fresh->start && area_start < fresh->end) *areap = area = fresh;
    *need_rmap_locks = fresh->file_pgoff <= area->file_pgoff;
    return fresh;
  }
  fresh = vm_area_struct_dup(area);
  if (!fresh) return nullptr;
  fresh->start = addr;
  fresh->end = addr + len;
  fresh->file_pgoff = pgoff;
  // The file reference and the open call come later, so a failure here has only the bare copy to
  // free.
  if (anon_chains_clone(fresh, area)) {
    vm_area_struct_free(fresh);
    return nullptr;
  }
  if (fresh->file) get_file(fresh->file);
  if (fresh->ops && fresh->ops->open) fresh->ops->open(fresh);
  vm_area_link(mm, fresh, prev, link, parent);
  *need_rmap_locks = false;
  return fresh;
}

unsigned long vm_area_move(struct vm_area_struct *area, unsigned long old_addr, unsigned long old_len,
                           unsigned long new_len, unsigned long new_addr, bool *locked, unsigned long flags) {
  struct mm_struct *mm = area->owner_mm;
  unsigned long vm_flags = area->flags, excess = 0;
  bool split = false, need_rmap_locks;
  long err = 0;
  // Leaves room for the new area and for splits during the unmapping, so the limit is met before
  // anything has moved.
  if (mm->area_count >= sysctl_max_map_count - 3) return -ENOMEM;

  unsigned long new_pgoff = area->file_pgoff + ((old_addr - area->start) >> PAGE_SHIFT);
  struct vm_area_struct *new_area = vm_area_copy_for_move(&area, new_addr, new_len, new_pgoff, &need_rmap_locks);
  if (!new_area) return -ENOMEM;

  unsigned long moved = page_tables_move_core(area, old_addr, new_area, new_addr, old_len, need_rmap_locks);
  if (moved < old_len)
    err = -ENOMEM;
  else if (area->ops && area->ops->move)
    err = area->ops->move(new_area);
  if (err) {
    // Back where they came from; the new copy is what gets unmapped.
    page_tables_move_core(new_area, new_addr, area, old_addr, moved, true);
    // The variables swap roles, so the shared tail below unmaps the new copy instead of the source
    // and returns the error through new_addr.
    area = new_area;
    old_len = new_len;
    old_addr = new_addr;
    new_addr = (unsigned long)err;
  }

  // The charge travels with the pages, so the flag is lifted to keep the unmapping from returning
  // it. What remains of the area gets it back at the end. Moving 0x2000 bytes at 0x12000 out of
  // 0x10000-0x18000 leaves an excess of 0x6000 in two pieces, so split is set.
  if (vm_flags & VM_ACCOUNT) {
    area->flags &= ~VM_ACCOUNT;
    excess = area->end - area->start - old_len;
    if (old_addr > area->start && old_addr + old_len < area->end) split = true;
  }
  // Both ranges are counted for a while; the saved peak keeps that overlap from showing as a new
  // high.
  unsigned long peak = mm->peak_total_pages;
  address_space_counters_add(mm, area->flags, (long)(new_len >> PAGE_SHIFT));
  if (area->flags & VM_PFNMAP) pat_pfn_untrack_moved(area);

  if (!err && (flags & MREMAP_DONTUNMAP)) {
    // The old range stays mapped (empty): it keeps its charge.
    if (vm_flags & VM_ACCOUNT) {
      area->flags |= VM_ACCOUNT;
      // A negative uncharge is a charge: a new_len of 0x4000 adds 4 pages, as both ranges now
      // exist.
      vm_commit_uncharge(-(long)(new_len >> PAGE_SHIFT));
      if (new_area == area) split = false;
    }
    area->flags &= ~VM_LOCKED_CLEAR_MASK;
  } else {
    if (mm_unmap_range(mm, old_addr, old_len) < 0) {
      vm_commit_uncharge((long)(excess >> PAGE_SHIFT));
      excess = 0;
    }
    if (vm_flags & VM_LOCKED) {
      mm->locked_pages += new_len >> PAGE_SHIFT;
      *locked = true;
    }
  }
  mm->peak_total_pages = peak;
  if (excess) {
    area->flags |= VM_ACCOUNT;
    if (split) area->next_area->flags |= VM_ACCOUNT;
  }
  return new_addr;
}

namespace {

// A move to a given address (fixed, or keeping the old range).
unsigned long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_addr, unsigned long new_len,
                        bool *locked, unsigned long flags) {
  struct mm_struct *mm = current_task->mm;
  unsigned long charged = 0, ret;
  if (new_addr & ~PAGE_MASK) return -EINVAL;
  // Compared by subtraction, since new_addr + new_len could wrap.
  if (new_len > TASK_SIZE || new_addr > TASK_SIZE - new_len) return -EINVAL;
  // Ranges may touch but not overlap: with 0x2000 bytes at 0x10000, a destination of 0x12000
  // passes and 0x11000 fails.
  if (addr + old_len > new_addr && new_addr + new_len > addr) return -EINVAL;
  if (mm->area_count + 2 >= sysctl_max_map_count - 3) return -ENOMEM;
  if (flags & MREMAP_FIXED) {
    int err = mm_unmap_range(mm, new_addr, new_len);
    if (err) return (unsigned long)(long)err;
  }
  // The tail is cut off first, so the move deals with equal lengths. When they were equal already,
  // the empty unmap may report an error, which is ignored.
  if (old_len >= new_len) {
    int err = mm_unmap_range(mm, addr + new_len, old_len - new_len);
    if (err && old_len != new_len) return (unsigned long)(long)err;
    old_len = new_len;
  }
  struct vm_area_struct *area = mremap_area_check(addr, old_len, new_len, flags, &charged);
  if (IS_ERR(area)) return (unsigned long)PTR_ERR(area);
  // The source stays, so its whole size counts against the limit, not just the growth.
  if ((flags & MREMAP_DONTUNMAP) && !mm_may_expand(mm, area->flags, old_len >> PAGE_SHIFT)) {
    ret = -ENOMEM;
    goto out;
  }
  {
    unsigned long map_flags = (flags & MREMAP_FIXED) ? MAP_FIXED : 0;
    if (area->flags & VM_MAYSHARE) map_flags |= MAP_SHARED;
    ret = get_unmapped_area(area->file, new_addr, new_len,
                            area->file_pgoff + ((addr - area->start) >> PAGE_SHIFT), map_flags);
    if (IS_ERR_VALUE(ret)) goto out;
    if (!(flags & MREMAP_FIXED)) new_addr = ret;
    ret = vm_area_move(area, addr, old_len, new_len, new_addr, locked, flags);
  }
out:
  if (IS_ERR_VALUE(ret)) vm_commit_uncharge((long)charged);
  return ret;
}

} // namespace

unsigned long mremap_call(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                          unsigned long new_addr) {
  struct mm_struct *mm = current_task->mm;
  if (flags & ~(MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP)) return -EINVAL;
  if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE)) return -EINVAL;
  if ((flags & MREMAP_DONTUNMAP) && (!(flags & MREMAP_MAYMOVE) || old_len != new_len)) return -EINVAL;
  if (addr & ~PAGE_MASK) return -EINVAL;
  old_len = page_align(old_len);
  new_len = page_align(new_len);
  if (!new_len) return -EINVAL;

  if (down_write_killable(&mm->mmap_lock)) return -EINTR;
  bool locked = false, downgraded = false;
  unsigned long ret, charged = 0;
  struct vm_area_struct *area;

  if (flags & (MREMAP_FIXED | MREMAP_DONTUNMAP)) {
    ret = mremap_to(addr, old_len, new_addr, new_len, &locked, flags);
    goto out;
  }
  if (old_len >= new_len) {
    int err = mm_unmap_core(mm, addr + new_len, old_len - new_len, true);
    if (err < 0 && old_len != new_len) {
      ret = (unsigned long)(long)err;
      goto out;
    }
    // A result of 1 means the unmap turned the write lock into a read lock, so the exit path must
    // release it as a reader.
    downgraded = err == 1;
    ret = addr;
    goto out;
  }

  area = mremap_area_check(addr, old_len, new_len, flags, &charged);
  if (IS_ERR(area)) {
    ret = (unsigned long)PTR_ERR(area);
    goto out;
  }
  // Growing in place works only when the old range reaches the very end of its area.
  if (old_len == area->end - addr && expandable_in_place(area, new_len - old_len)) {
    long pages = (long)((new_len - old_len) >> PAGE_SHIFT);
    if (vm_area_adjust(area, area->start, addr + new_len, area->file_pgoff, nullptr, nullptr)) {
      ret = -ENOMEM;
      goto out;
    }
    address_space_counters_add(mm, area->flags, pages);
    if (area->flags & VM_LOCKED) {
      mm->locked_pages += (unsigned long)pages;
      locked = true;
      new_addr = addr;
    }
    ret = addr;
    goto out;
  }
  ret = -ENOMEM;
  if (flags & MREMAP_MAYMOVE) {
    unsigned long map_flags = (area->flags & VM_MAYSHARE) ? MAP_SHARED : 0;
    new_addr = get_unmapped_area(area->file, 0, new_len,
                                 area->file_pgoff + ((addr - area->start) >> PAGE_SHIFT), map_flags);
    if (IS_ERR_VALUE(new_addr)) {
      ret = new_addr;
      goto out;
    }
    ret = vm_area_move(area, addr, old_len, new_len, new_addr, &locked, flags);
  }
out:
  // Good results are page-aligned, so low bits mean an error. charged is still 0 after mremap_to,
  // which returns its own charge, so nothing is given back twice.
  if (ret & ~PAGE_MASK) {
    vm_commit_uncharge((long)charged);
    locked = false;
  }
  if (downgraded)
    up_read(&mm->mmap_lock);
  else
    up_write(&mm->mmap_lock);
  // Runs after the lock is released and fills only the grown part. new_addr is the final address
  // here: growth in place sets it to addr, and a move that keeps its source has equal lengths and
  // never gets this far.
  if (locked && new_len > old_len) populate_user_range(new_addr + old_len, new_len - old_len, true);
  return ret;
}

// address, old length, new length, flags, new address.
extern "C" long sys_mremap(struct saved_regs *regs) {
  return (long)mremap_call(regs->bx, regs->cx, regs->dx, regs->si, regs->di);
}
