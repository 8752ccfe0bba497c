// Address spaces, memory areas and the generic page-fault entry, smallest form: no address space has areas yet.
#pragma once

#include "nolvo/types.h"
#include "nolvo/rwsem.h"

struct saved_regs;
struct task_struct;

struct mm_struct {
  struct rwsem mmap_lock;   // "&mm->mmap_lock"
  unsigned long *pgd;              // the page directory
  unsigned long total_pages;       // pages of all areas
  unsigned long locked_pages;      // pages of locked areas and pinned buffers
  unsigned long arg_start, arg_end, env_start, env_end;  // the argument and environment areas
};

// Area flags.
#define VM_READ 0x1
#define VM_WRITE 0x2
#define VM_EXEC 0x4
#define VM_GROWSDOWN 0x100
#define VM_DONTEXPAND 0x40000
#define VM_DONTDUMP 0x4000000
#define VM_ACCESS_FLAGS (VM_READ | VM_WRITE | VM_EXEC)

struct vm_area_struct {
  unsigned long vm_start;
  unsigned long vm_end;
  struct mm_struct *vm_mm;
  unsigned long vm_flags;
};

// Fault flags.
#define FAULT_FLAG_WRITE 0x1
#define FAULT_FLAG_ALLOW_RETRY 0x4
#define FAULT_FLAG_KILLABLE 0x10
#define FAULT_FLAG_TRIED 0x20
#define FAULT_FLAG_USER 0x40
#define FAULT_FLAG_INSTRUCTION 0x100
#define FAULT_FLAG_INTERRUPTIBLE 0x200
#define FAULT_FLAG_DEFAULT (FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE | FAULT_FLAG_INTERRUPTIBLE)

// Fault results.
#define VM_FAULT_OOM 0x1
#define VM_FAULT_SIGBUS 0x2
#define VM_FAULT_HWPOISON 0x10
#define VM_FAULT_HWPOISON_LARGE 0x20
#define VM_FAULT_SIGSEGV 0x40
#define VM_FAULT_RETRY 0x400
#define VM_FAULT_FALLBACK 0x800
#define VM_FAULT_ERROR 0x873

// Resolves a fault in an area; a fault result (0 on success).
unsigned int handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
                             struct saved_regs *regs);
// The first area that ends above the address, or null.
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
// Extends a grows-down area to cover the address: 0 or a negative error.
int vm_area_grow_down(struct vm_area_struct *vma, unsigned long address);
// The gap in bytes kept below a grows-down area ("stack_guard_gap=").
extern unsigned long stack_guard_gap;
// Places a kernel page at a user address of the area: 0, -14 outside the
// area, -22 for a page that may not be mapped, -12, -16 when taken.
struct page;
int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);
// Prints, as a continuation, the file mapping that holds a user address.
void user_address_mapping_print(const char *prefix, unsigned long ip);

// Copies from kernel memory without faulting: 0, -EFAULT when the source
// cannot be read, -ERANGE when it is a user address.
long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
// Writes kernel memory without faulting: 0, or -EFAULT.
long copy_to_kernel_nofault(void *dst, const void *src, size_t size);

// Reads (flags 0) or writes (flags 0x1) len bytes of another task's memory;
// the bytes transferred.
int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);

// ---- pages ---------------------------------------------------------------------

#include "nolvo/gfp.h"
#include "nolvo/mm_types.h"
#include "nolvo/mmzone.h"

// Turns a non-compound block of 2^order pages into independent pages.
void split_page(struct page *page, unsigned int order);

// Prints a page record's fields with the reason it is shown.
void dump_page(struct page *page, const char *reason);

// Memory totals, in pages of `mem_unit` bytes.
struct sysinfo_mem {
  unsigned long totalram;
  unsigned long sharedram;
  unsigned long freeram;
  unsigned long bufferram;
  unsigned long totalhigh;
  unsigned long freehigh;
  unsigned int mem_unit;
};
void si_meminfo(struct sysinfo_mem *val);
// Estimated pages available for new work without swapping.
long si_mem_available(void);
// The free-area report of allocation failures and out-of-memory kills.
void print_free_areas(unsigned int filter, const unsigned long *nodemask);

// Gives the pages of a reserved kernel range back to the page allocator
// (filled with `poison` first when it is 0-255); the pages released.
unsigned long reserved_range_release(void *start, void *end, int poison, const char *name);
// Gives one reserved high-memory page to the page allocator.
void release_high_page(struct page *page);
