// The shared-memory filesystem, in its smallest form until it exists.
#include "nolvo/errno.h"
#include "nolvo/mman.h"
#include "nolvo/pagemap.h"
#include "nolvo/sched.h"
#include "nolvo/x86/pgtable.h"

// Smallest form: no shared-memory file exists yet, so no mapping is one.
bool shmem_mapping(struct address_space *mapping) {
  (void)mapping;
  return false;
}

unsigned long shmem_pick_map_address(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags) {
  if (len > TASK_SIZE) return -ENOMEM;
  return current_task->mm->pick_unmapped_area(file, addr, len, pgoff, flags);
}

// Smallest form: no shared-memory file can back a shared anonymous mapping yet (-ENODEV).
int shmem_setup_anon_shared_vma(struct vm_area_struct *area) {
  (void)area;
  return -ENODEV;
}

// Smallest form: the shared-memory filesystem comes with its own issue, so there is no type to register.
void shmem_init(void) {}
