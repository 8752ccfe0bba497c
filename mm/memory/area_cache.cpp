// The per-task area lookup cache: the last areas a task found, one slot per
// 4 MiB region modulo 4, valid while the address space's area_seq is the
// one they were found under.  Only a task's own address space is cached,
// and never by a kernel thread (it may be borrowing the space).
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"

static inline bool cache_serves(const struct task_struct *t, const struct mm_struct *mm) {
  return t->mm == mm && !(t->flags & PF_KTHREAD);
}

void vma_lookup_cache_flush(struct task_struct *t) { memset(t->area_cache, 0, sizeof(t->area_cache)); }

void vma_lookup_cache_store(unsigned long addr, struct vm_area_struct *area) {
  struct task_struct *t = current_task;
  if (cache_serves(t, area->owner_mm)) t->area_cache[area_cache_slot(addr)] = area;
}

struct vm_area_struct *vma_lookup_cache_find(struct mm_struct *mm, unsigned long addr) {
  struct task_struct *t = current_task;
  if (!cache_serves(t, mm)) return nullptr;
  if (t->area_cache_seq != mm->area_seq) {
    // An area left the space since the cache was filled.
    t->area_cache_seq = mm->area_seq;
    vma_lookup_cache_flush(t);
    return nullptr;
  }
  unsigned int slot = area_cache_slot(addr);
  for (int i = 0; i < AREA_CACHE_SLOTS; i++) {
    struct vm_area_struct *area = t->area_cache[slot];
    if (area && area->start <= addr && area->end > addr) return area;
    slot = (slot + 1) & (AREA_CACHE_SLOTS - 1);
  }
  return nullptr;
}
