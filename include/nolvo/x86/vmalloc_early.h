// The vmalloc-area records and kernel range mappings that ioremap uses,
// as far as they exist before the vmalloc allocator.
#pragma once

#include "nolvo/list.h"
#include "nolvo/x86/pgtable.h"

#define VM_IOREMAP 0x1
#define VM_ALLOC 0x2
#define VM_NO_GUARD 0x40
#define VM_FLUSH_RESET_PERMS 0x100

// One reserved range of the vmalloc area; size includes the guard page
// unless VM_NO_GUARD is set.
struct vm_struct {
  struct list_head link;
  unsigned long addr;
  unsigned long size;
  unsigned long flags;
  u64 phys_addr;
  const void *caller;
};

static inline unsigned long vm_area_size(const struct vm_struct *a) {
  return (a->flags & VM_NO_GUARD) ? a->size : a->size - 4096;
}

struct vm_struct *vmalloc_range_reserve(unsigned long size, unsigned long align, unsigned long flags,
                                        unsigned long start, unsigned long end, const void *caller);
struct vm_struct *vmalloc_area_find(unsigned long addr);
struct vm_struct *vmalloc_area_remove(unsigned long addr);
void free_vm_area(struct vm_struct *area);
bool is_vmalloc_addr(const void *x);

// Maps [start, end) of the kernel address space page by page to physical
// memory from phys with the protection, allocating page tables: 0 or -12.
int kernel_range_map_phys(unsigned long start, unsigned long end, u64 phys, pgprot_t prot);
// Clears the entries of [start, start + size) and flushes the range.
void vm_area_unmap_pages(unsigned long start, unsigned long size);

// Gives start-up memory back, poisoning it (a poison above 255: none), and
// logs "Freeing %s memory: %ldK"; the number of pages.
unsigned long reserved_range_release(void *start, void *end, int poison, const char *s);
