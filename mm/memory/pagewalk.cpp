// The page-table walker: visits a range of an address space area by area,
// reporting holes, directory entries and table entries to a table of
// callbacks.
#include "nolvo/user_pages.h"

#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/x86/pgtable.h"

namespace {

// Takes one directory entry's span per turn. An empty entry is reported as a hole at depth 0;
// otherwise middle_entry runs, then table_entry for each page. The first nonzero callback result
// ends the walk and is returned unchanged.
int walk_dirs(unsigned long addr, unsigned long end, struct page_walk *walk) {
  const struct page_walk_ops *ops = walk->ops;
  int err = 0;
  for (unsigned long next; addr != end; addr = next) {
    // The loop stops on equality, so the last span must end exactly at end.
    next = pgd_range_end(addr, end);
    pgd_t *dir = mm_dir_entry(walk->mm, addr);
    pgd_t pde = READ_ONCE(*dir);
    if (!pde) {
      if (ops->hole) err = ops->hole(addr, next, 0, walk);
      if (err) break;
      continue;
    }
    if (ops->middle_entry) err = ops->middle_entry(dir, addr, next, walk);
    if (err) break;
    if (!ops->table_entry || !pde_names_table(pde)) continue;
    spinlock_t *lock = &walk->mm->page_table_lock;
    // pte moves past the mapped table, so first is kept for the unmap.
    pte_t *first = table_map_entry(pde, addr), *pte = first;
    spin_lock(lock);
    for (unsigned long a = addr; a != next; a += PAGE_SIZE, pte++) {
      err = ops->table_entry(pte, a, a + PAGE_SIZE, walk);
      if (err) break;
    }
    spin_unlock(lock);
    table_unmap_entry(first);
    if (err) break;
  }
  return err;
}

// Whether to walk an area: the caller's test, or raw-frame areas reported as holes and skipped.
int walk_test(unsigned long start, unsigned long end, struct page_walk *walk) {
  const struct page_walk_ops *ops = walk->ops;
  // Zero walks the area, a positive result skips it, a negative one ends the whole walk.
  if (ops->test_area) return ops->test_area(start, end, walk);
  if (walk->area->flags & VM_PFNMAP) {
    int err = ops->hole ? ops->hole(start, end, -1, walk) : 0;
    return err ? err : 1;
  }
  return 0;
}

} // namespace

int page_range_walk(struct mm_struct *mm, unsigned long start, unsigned long end, const struct page_walk_ops *ops,
                    void *walk_data) {
  if (start >= end || !mm) return -EINVAL;
  struct page_walk walk = {ops, mm, nullptr, walk_data};
  struct vm_area_struct *area = find_vma(mm, start);
  int err = 0;
  for (unsigned long next; start < end; start = next) {
    // With one area 0x3000-0x5000 and a walk of 0x1000-0x8000, the turns are hole 0x1000-0x3000,
    // the area, then hole 0x5000-0x8000. Depth -1 marks holes that no area covers.
    if (!area || start < area->start) {
      walk.area = nullptr;
      next = area ? min(end, area->start) : end;
      if (ops->hole) err = ops->hole(start, next, -1, &walk);
    } else {
      walk.area = area;
      next = min(end, area->end);
      area = area->next_area;
      err = walk_test(start, next, &walk);
      if (err > 0) {
        // A skip is no error and must not reach the caller.
        err = 0;
        continue;
      }
      if (!err) err = walk_dirs(start, next, &walk);
    }
    if (err) break;
  }
  return err;
}
