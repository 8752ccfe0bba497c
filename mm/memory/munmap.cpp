// Unmapping: a range is cut out of the area set (areas split at its ends),
// its areas are detached, their pages zapped and their page tables freed
// through one TLB gather, and the areas released; call 91.
#include "nolvo/mman.h"

#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/kernel.h"
#include "nolvo/lru.h"
#include "nolvo/mm_util.h"
#include "nolvo/mmu_gather.h"
#include "nolvo/sched.h"
#include "nolvo/syscalls.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/ptrace.h"

void mm_unmap_region_pages(struct mm_struct *mm, struct vm_area_struct *first, struct vm_area_struct *prev,
                           unsigned long start, unsigned long end) {
  struct vm_area_struct *next = prev ? prev->next_area : mm->first_area;
  lru_drain_local_batches();
  struct tlb_gather tlb;
  tlb_gather_begin(&tlb, mm, start, end);
  unsigned long rss = get_mm_rss(mm);
  if (mm->peak_rss < rss) mm->peak_rss = rss;
  areas_unmap_range(&tlb, first, start, end);
  for (struct vm_area_struct *a = first; a; a = a->next_area)
    if (a->flags & (VM_PFNMAP | VM_MIXEDMAP)) {
      // Raw frames may be reused at once: flush before anything else.
      tlb_gather_flush(&tlb);
      break;
    }
  page_tables_free_areas(&tlb, first, prev ? prev->end : 0, next ? next->start : 0);
  tlb_gather_end(&tlb);
}

int mm_unmap_core(struct mm_struct *mm, unsigned long start, unsigned long len, bool downgrade) {
  if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start) return -EINVAL;
  len = (len + PAGE_SIZE - 1) & PAGE_MASK;
  if (!len) return -EINVAL;
  unsigned long end = start + len;

  struct vm_area_struct *area = find_vma(mm, start);
  if (!area || area->start >= end) return 0;
  struct vm_area_struct *prev = area->prev_area;

  if (start > area->start) {
    // Cutting out of the middle leaves one more area.
    if (end < area->end && mm->area_count >= sysctl_max_map_count) return -ENOMEM;
    int err = vm_area_split_at(mm, area, start, 0);
    if (err) return err;
    prev = area;
  }
  struct vm_area_struct *last = find_vma(mm, end);
  if (last && last->start < end) {
    int err = vm_area_split_at(mm, last, end, 1);
    if (err) return err;
  }
  struct vm_area_struct *first = prev ? prev->next_area : mm->first_area;

  if (mm->locked_pages) {
    for (struct vm_area_struct *a = first; a && a->start < end; a = a->next_area)
      if (a->flags & VM_LOCKED) {
        mm->locked_pages -= vma_pages(a);
        area_munlock_range(a, a->start, a->end);
      }
  }

  // Detach: the removed areas keep their own links, so they stay a list.
  struct vm_area_struct *a = first, *tail = nullptr;
  while (a && a->start < end) {
    vm_area_tree_remove(mm, a);
    mm->area_count--;
    tail = a;
    a = a->next_area;
  }
  tail->next_area = nullptr;
  struct vm_area_struct *next = prev ? prev->next_area : mm->first_area;

  // A grows-down area after the range may grow into it meanwhile: keep the lock.
  if (downgrade && next && (next->flags & VM_GROWSDOWN)) downgrade = false;
  if (downgrade) downgrade_write(&mm->mmap_lock);

  mm_unmap_region_pages(mm, first, prev, start, end);

  long accounted = 0;
  for (a = first; a;) {
    struct vm_area_struct *n = a->next_area;
    long pages = (long)vma_pages(a);
    if (mm->peak_total_pages < mm->total_pages) mm->peak_total_pages = mm->total_pages;
    address_space_counters_add(mm, a->flags, -pages);
    if (a->flags & VM_ACCOUNT) accounted += pages;
    if (a->ops && a->ops->close) a->ops->close(a);
    if (a->file) fput(a->file);
    vm_area_struct_free(a);
    a = n;
  }
  vm_commit_uncharge(accounted);
  return downgrade ? 1 : 0;
}

int mm_unmap_range(struct mm_struct *mm, unsigned long start, unsigned long len) {
  return mm_unmap_core(mm, start, len, false);
}

int vm_munmap_core(unsigned long start, unsigned long len, bool downgrade) {
  struct mm_struct *mm = current_task->mm;
  if (down_write_killable(&mm->mmap_lock)) return -EINTR;
  int ret = mm_unmap_core(mm, start, len, downgrade);
  if (ret == 1) {
    up_read(&mm->mmap_lock);
    return 0;
  }
  up_write(&mm->mmap_lock);
  return ret;
}

int vm_munmap(unsigned long start, unsigned long len) { return vm_munmap_core(start, len, false); }

// start, length.
extern "C" long sys_munmap(struct saved_regs *regs) { return vm_munmap_core(regs->bx, regs->cx, true); }
