// Page-fault handling: the handler of vector 14 and its steps.
#pragma once

#include "nolvo/types.h"

struct saved_regs;
struct vm_area_struct;

// True for addresses above 0xbfffffff.
bool x86_fault_in_kernel_space(unsigned long address);
// 0 when a missing vmalloc-area directory entry was copied into the loaded
// directory and the address is now mapped; -1 otherwise.
int x86_vmalloc_fault(unsigned long address);
// 1 when the reference tables already allow the access, else 0.
int x86_spurious_kernel_fault(unsigned long error_code, unsigned long address);
// Copies the reference directory's kernel entries from the 4 MiB block of
// `start` up to the vmalloc end into every process page directory.
void x86_sync_kernel_pgd_range(unsigned long start);

void x86_bad_area_nolock(struct saved_regs *regs, unsigned long error_code, unsigned long address,
                         int si_code);
void x86_bad_area_maperr_nolock(struct saved_regs *regs, unsigned long error_code, unsigned long address);
void x86_bad_area_maperr(struct saved_regs *regs, unsigned long error_code, unsigned long address);
void x86_bad_area_access_error(struct saved_regs *regs, unsigned long error_code, unsigned long address,
                               struct vm_area_struct *vma);
void x86_fault_error_result(struct saved_regs *regs, unsigned long error_code, unsigned long address,
                            unsigned int result);
void x86_kernel_fault_fixup_or_oops(struct saved_regs *regs, unsigned long error_code,
                                    unsigned long address, int signal, int si_code);
bool x86_fault_is_prefetch(struct saved_regs *regs, unsigned long error_code, unsigned long address);
void x86_pagetable_corrupt_oops(struct saved_regs *regs, unsigned long error_code, unsigned long address);
// Prints the directory and table entries that map an address in the loaded
// page directory.
void x86_dump_fault_pagetable(unsigned long address);
// The fault lines of an oops: the kind of access, the error code, the
// descriptor tables for an implicit supervisor access, the page tables.
void x86_fault_description(struct saved_regs *regs, unsigned long error_code, unsigned long address);

// Kernel layout values the fault code reads.
u32 *x86_reference_pgd(void);
void *x86_high_memory(void);
unsigned long x86_vmalloc_end(void);
unsigned long x86_max_low_pfn(void);
