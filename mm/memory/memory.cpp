// Memory areas and the generic page-fault entry, smallest form: no address space has areas yet, so no fault can be resolved.
#include "nolvo/errno.h"
#include "nolvo/mm.h"

unsigned int handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
                             struct saved_regs *regs) {
  return VM_FAULT_SIGSEGV;
}

struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr) { return nullptr; }

int vm_area_grow_down(struct vm_area_struct *vma, unsigned long address) { return -ENOMEM; }

// Smallest form: the default of 256 pages; the "stack_guard_gap=" word comes with the memory areas.
unsigned long stack_guard_gap = 256UL << 12;

// No file mappings exist yet: there is nothing to name.
void user_address_mapping_print(const char *prefix, unsigned long ip) {}
