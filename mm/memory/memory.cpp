// The generic page-fault entry, smallest form: no fault can be resolved until the fault paths exist.
#include "nolvo/errno.h"
#include "nolvo/mm.h"

unsigned int handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
                             struct saved_regs *regs) {
  return VM_FAULT_SIGSEGV;
}

int vm_area_grow_down(struct vm_area_struct *vma, unsigned long address) { return -ENOMEM; }

// No file mappings exist yet: there is nothing to name.
void user_address_mapping_print(const char *prefix, unsigned long ip) {}
