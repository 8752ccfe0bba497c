// The teardown of an address space whose last user left: every area's
// pages zapped and every page table freed through one whole-space gather,
// then the areas themselves released.
#include "nolvo/file.h"
#include "nolvo/lru.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/mmu_gather.h"
#include "nolvo/rmap.h"
#include "nolvo/sched.h"

void mm_teardown_mappings(struct mm_struct *mm) {
  if ((mm->state_flags >> MMF_OOM_VICTIM) & 1) {
    oom_reap_address_space(mm);
    mm->state_flags |= 1UL << MMF_OOM_SKIP;
    // The reaper may still be at work: wait for it to let go.
    down_write(&mm->mmap_lock);
    up_write(&mm->mmap_lock);
  }
  if (mm->locked_pages) {
    for (struct vm_area_struct *a = mm->first_area; a; a = a->next_area)
      if (a->flags & VM_LOCKED) area_munlock_range(a, a->start, a->end);
  }
  struct vm_area_struct *first = mm->first_area;
  if (!first) return;

  lru_drain_local_batches();
  struct tlb_gather tlb;
  tlb_gather_begin(&tlb, mm, 0, TLB_FLUSH_ALL);
  areas_unmap_range(&tlb, first, 0, TLB_FLUSH_ALL);
  page_tables_free_areas(&tlb, first, 0, 0);
  tlb_gather_end(&tlb);

  long accounted = 0;
  for (struct vm_area_struct *a = first, *next; a; a = next) {
    next = a->next_area;
    if (a->flags & VM_ACCOUNT) accounted += (long)vma_pages(a);
    if (a->ops && a->ops->close) a->ops->close(a);
    if (a->file) fput(a->file);
    vm_area_struct_free(a);
    _cond_resched();
  }
  mm->first_area = nullptr;
  mm->area_tree = RB_ROOT;
  mm->area_count = 0;
  mm->highest_end = 0;
  mm->area_seq++;
  vm_commit_uncharge(accounted);
}
