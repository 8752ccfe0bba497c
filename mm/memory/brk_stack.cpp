// The program break (call 45 and the heap extension exec uses) and the
// growth of stack areas downwards, for faults and exec.
#include "nolvo/mman.h"

#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/mm_util.h"
#include "nolvo/rmap.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/syscalls.h"
#include "nolvo/user_pages.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/thread_state.h"
#include "fault_internal.h"

void perf_record_mmap_region(struct vm_area_struct *area);

namespace {

inline unsigned long page_align(unsigned long v) { return (v + PAGE_SIZE - 1) & PAGE_MASK; }

inline bool lock_limit_exceeded(struct mm_struct *mm, unsigned long pages) {
  return mm->locked_pages + pages > rlimit_cur(RLIMIT_MEMLOCK) >> PAGE_SHIFT && !capable(CAP_IPC_LOCK);
}

} // namespace

// ---- the break -----------------------------------------------------------------------

int mm_brk_region(unsigned long addr, unsigned long len, unsigned long flags) {
  struct mm_struct *mm = current_task->mm;
  if (flags & ~VM_EXEC) return -EINVAL;
  flags |= VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT | mm->default_area_flags;
  if (x86_task_personality(current_task) & READ_IMPLIES_EXEC) flags |= VM_EXEC;

  unsigned long mapped = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
  if (IS_ERR_VALUE(mapped)) return (int)mapped;
  unsigned long pages = len >> PAGE_SHIFT;
  if ((mm->default_area_flags & VM_LOCKED) && lock_limit_exceeded(mm, pages)) return -EAGAIN;

  struct vm_area_struct *prev;
  struct rb_tree_node **link, *parent;
  while (vm_area_find_links(mm, addr, addr + len, &prev, &link, &parent))
    if (mm_unmap_range(mm, addr, len)) return -ENOMEM;
  if (!mm_may_expand(mm, flags, pages)) return -ENOMEM;
  if (mm->area_count > sysctl_max_map_count) return -ENOMEM;
  if (vm_commit_charge_check(mm, (long)pages, current_is_sys_admin_quiet())) return -ENOMEM;

  struct vm_area_struct *area =
      vm_area_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, addr >> PAGE_SHIFT);
  if (!area) {
    area = vm_area_struct_alloc(mm);
    if (!area) {
      vm_commit_uncharge((long)pages);
      return -ENOMEM;
    }
    area->start = addr;
    area->end = addr + len;
    area->file_pgoff = addr >> PAGE_SHIFT;
    area->flags = flags;
    area->page_prot = vm_get_page_prot(flags);
    vm_area_link(mm, area, prev, link, parent);
  }
  perf_record_mmap_region(area);
  mm->total_pages += pages;
  mm->data_pages += pages;
  if (flags & VM_LOCKED) mm->locked_pages += pages;
  return 0;
}

int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags) {
  struct mm_struct *mm = current_task->mm;
  unsigned long len = page_align(request);
  if (len < request) return -ENOMEM;
  if (!len) return 0;
  if (down_write_killable(&mm->mmap_lock)) return -EINTR;
  int ret = mm_brk_region(addr, len, flags);
  bool populate = mm->default_area_flags & VM_LOCKED;
  up_write(&mm->mmap_lock);
  if (populate && !ret) populate_user_range(addr, len, true);
  return ret;
}

int vm_brk(unsigned long addr, unsigned long len) { return vm_brk_flags(addr, len, 0); }

unsigned long mmap_call_brk(unsigned long brk) {
  struct mm_struct *mm = current_task->mm;
  if (down_write_killable(&mm->mmap_lock)) return -EINTR;
  unsigned long origbrk = mm->heap_end;
  bool downgraded = false, populate = false;
  unsigned long newbrk, oldbrk;

  if (brk < mm->heap_start) goto out;
  if (rlimit_cur(RLIMIT_DATA) < RLIM_INFINITY &&
      (brk - mm->heap_start) + (mm->data_end - mm->data_start) > rlimit_cur(RLIMIT_DATA))
    goto out;

  newbrk = page_align(brk);
  oldbrk = page_align(mm->heap_end);
  if (oldbrk == newbrk) {
    mm->heap_end = brk;
    goto success;
  }
  if (brk <= mm->heap_end) {
    // Shrinking: the break moves first, so that a racing fault sees it.
    mm->heap_end = brk;
    int ret = mm_unmap_core(mm, newbrk, oldbrk - newbrk, true);
    if (ret < 0) {
      mm->heap_end = origbrk;
      goto out;
    }
    downgraded = ret == 1;
    goto success;
  }
  {
    // One free page must stay below the next area (or its guard gap).
    struct vm_area_struct *next = find_vma(mm, oldbrk);
    if (next && newbrk + PAGE_SIZE > vm_start_gap(next)) goto out;
  }
  if (mm_brk_region(oldbrk, newbrk - oldbrk, 0) < 0) goto out;
  mm->heap_end = brk;

success:
  populate = newbrk > oldbrk && (mm->default_area_flags & VM_LOCKED);
  if (downgraded)
    up_read(&mm->mmap_lock);
  else
    up_write(&mm->mmap_lock);
  if (populate) populate_user_range(oldbrk, newbrk - oldbrk, true);
  return brk;

out:
  up_write(&mm->mmap_lock);
  return origbrk;
}

// The new break.
extern "C" long sys_brk(struct saved_regs *regs) { return (long)mmap_call_brk(regs->bx); }

// ---- stack growth ------------------------------------------------------------------------

namespace {

// The limits of growing a stack area by `grow` pages to `size` bytes.
int stack_growth_check(struct vm_area_struct *area, unsigned long size, unsigned long grow) {
  struct mm_struct *mm = area->owner_mm;
  if (!mm_may_expand(mm, area->flags, grow)) return -ENOMEM;
  if (size > rlimit_cur(RLIMIT_STACK)) return -ENOMEM;
  if ((area->flags & VM_LOCKED) && lock_limit_exceeded(mm, grow)) return -ENOMEM;
  if (vm_commit_charge_check(mm, (long)grow, current_is_sys_admin_quiet())) return -ENOMEM;
  return 0;
}

} // namespace

int vm_area_expand_down(struct vm_area_struct *area, unsigned long address) {
  struct mm_struct *mm = area->owner_mm;
  address &= PAGE_MASK;
  if (address < mmap_min_addr) return -EPERM;

  // An accessible area below keeps the guard gap free (and is never overlapped).
  struct vm_area_struct *prev = area->prev_area;
  if (prev && !(prev->flags & VM_GROWSDOWN) && (prev->flags & VM_ACCESS_FLAGS)) {
    if (address < prev->end || address - prev->end < stack_guard_gap) return -ENOMEM;
  }

  if (area_anon_ready(area)) return -ENOMEM;
  struct anon_vma *anon = area->anon_root;
  anon_vma_lock_write(anon);
  int err = 0;
  if (address < area->start) {
    unsigned long size = area->end - address;
    unsigned long grow = (area->start - address) >> PAGE_SHIFT;
    err = -ENOMEM;
    if (grow <= area->file_pgoff) {
      err = stack_growth_check(area, size, grow);
      if (!err) {
        if (area->flags & VM_LOCKED) mm->locked_pages += grow;
        address_space_counters_add(mm, area->flags, (long)grow);
        anon_chains_tree_take_out(area);
        area->start = address;
        area->file_pgoff -= grow;
        anon_chains_tree_put_back(area);
        vm_area_gap_update(area);
        perf_record_mmap_region(area);
      }
    }
  }
  anon_vma_unlock_write(anon);
  return err;
}

int vm_area_grow_down(struct vm_area_struct *area, unsigned long address) {
  return vm_area_expand_down(area, address);
}

struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr) {
  addr &= PAGE_MASK;
  struct vm_area_struct *area = find_vma(mm, addr);
  if (!area) return nullptr;
  if (area->start <= addr) return area;
  if (!(area->flags & VM_GROWSDOWN)) return nullptr;
  unsigned long start = area->start;
  if (vm_area_grow_down(area, addr)) return nullptr;
  if (area->flags & VM_LOCKED) area_populate_range(area, addr, start, nullptr);
  return area;
}
