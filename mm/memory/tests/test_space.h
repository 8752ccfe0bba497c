// Test address spaces for the area and reverse-map suites: a space that
// lives only in the area code (no page tables), a test file with its
// mapping, and the switch that makes the running task the space's owner.
#pragma once

#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/mm.h"
#include "nolvo/rmap.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/x86/tlbflush.h"

namespace test_space {

// File areas carry operations, so that the insertion keeps their page offset.
inline const struct vm_operations_struct file_area_ops = {};

struct test_file {
  struct file file;
  struct inode inode;
  struct address_space mapping;
};

inline void file_init(struct test_file *f) {
  memset(f, 0, sizeof(*f));
  atomic_set(&f->file.f_count, 1);  // the test's own, never dropped
  f->file.f_inode = &f->inode;
  f->file.f_mapping = &f->mapping;
  f->inode.i_mapping = &f->mapping;
  f->mapping.host = &f->inode;
  f->mapping.map_tree = RB_ROOT_CACHED;
  init_rwsem(&f->mapping.i_mmap_rwsem);
}

// The kernel's page directory stands in for the space's own: a switch to a
// task that owns a test space loads nothing but kernel mappings.
inline void space_init(struct mm_struct *mm) {
  memset(mm, 0, sizeof(*mm));
  mm->pgd = init_mm.pgd;
  init_rwsem(&mm->mmap_lock);
  INIT_LIST_HEAD(&mm->swap_list_link);
  atomic_set(&mm->user_count, 1);
  atomic_set(&mm->ref_count, 1);
}

// Unlinks and frees every area.
inline void space_teardown(struct mm_struct *mm) {
  struct vm_area_struct *a = mm->first_area;
  while (a) {
    struct vm_area_struct *next = a->next_area;
    vm_area_unlink_file(a);
    vm_area_tree_remove(mm, a);
    if (!list_empty(&a->anon_chains)) anon_chains_unlink(a);
    mm->area_count--;
    vm_area_struct_free(a);
    a = next;
  }
}

// A new area [start, end) inserted into mm (file areas at page offset
// pgoff), or null when the insertion refused it.
inline struct vm_area_struct *add_area(struct mm_struct *mm, unsigned long start, unsigned long end,
                                       unsigned long flags, struct test_file *f = nullptr,
                                       unsigned long pgoff = 0) {
  struct vm_area_struct *a = vm_area_struct_alloc(mm);
  if (!a) return nullptr;
  a->start = start;
  a->end = end;
  a->flags = flags;
  if (f) {
    a->file = &f->file;
    a->ops = &file_area_ops;
    a->file_pgoff = pgoff;
  }
  if (vm_area_insert(mm, a)) {
    vm_area_struct_free(a);
    return nullptr;
  }
  return a;
}

// Takes an area out of its space and frees it, as unmapping will.
inline void remove_area(struct mm_struct *mm, struct vm_area_struct *a) {
  vm_area_unlink_file(a);
  vm_area_tree_remove(mm, a);
  if (!list_empty(&a->anon_chains)) anon_chains_unlink(a);
  mm->area_count--;
  vm_area_struct_free(a);
}

// For its lifetime the running task is a user task whose own space is mm
// (or, with kthread, a kernel thread borrowing it).
class as_owner {
public:
  explicit as_owner(struct mm_struct *mm, bool kthread = false)
      : task_(current_task), mm_(task_->mm), flags_(task_->flags), seq_(task_->area_cache_seq) {
    memcpy(cache_, task_->area_cache, sizeof(cache_));
    task_->mm = mm;
    if (kthread)
      task_->flags |= PF_KTHREAD;
    else
      task_->flags &= ~PF_KTHREAD;
    vma_lookup_cache_flush(task_);
    task_->area_cache_seq = mm->area_seq;
  }
  ~as_owner() {
    // A switch back to this task made the space its loaded one: leave it
    // for the kernel's own, holding that one as a borrower does.
    if (task_->active_space == task_->mm && task_->mm != mm_) {
      local_irq_disable();
      mmgrab(&init_mm);
      x86_switch_address_space(task_->active_space, &init_mm, task_);
      task_->active_space = &init_mm;
      local_irq_enable();
    }
    task_->mm = mm_;
    task_->flags = flags_;
    task_->area_cache_seq = seq_;
    memcpy(task_->area_cache, cache_, sizeof(cache_));
  }
  as_owner(const as_owner &) = delete;
  as_owner &operator=(const as_owner &) = delete;

private:
  struct task_struct *task_;
  struct mm_struct *mm_;
  unsigned int flags_;
  u64 seq_;
  struct vm_area_struct *cache_[AREA_CACHE_SLOTS];
};

} // namespace test_space
