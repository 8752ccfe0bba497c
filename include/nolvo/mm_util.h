// Small memory utilities (mm/util.cpp): duplicating kernel and user buffers
// and strings, allocation with a fallback from the slab allocator to
// virtually contiguous memory, page identity helpers, random placement
// helpers, the command line of a process, locked-page accounting and the
// overcommit policy with the committed-address-space total.
//
// kmemdup, kmemdup_nul, kstrdup, kstrndup and kvfree are declared in
// "nolvo/slab.h".
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/slab.h"
#include "nolvo/types.h"

#ifndef __user
#define __user
#endif

struct page;
struct address_space;
struct anon_vma;
struct mm_struct;
struct task_struct;

// ---- strings and buffers --------------------------------------------------------

// The string itself when it lies in the kernel's read-only data (it is
// never freed), else a kstrdup() copy.  Free with kfree_const().
const char *kstrdup_const(const char *s, gfp_t gfp);
// Whether p lies in the kernel image's read-only data.
bool is_kernel_rodata(const void *p);
// Frees what kstrdup_const() gave, unless it is read-only data.
void kfree_const(const void *p);

// Kernel copies of user buffers: the copy, or ERR_PTR(-ENOMEM) when the
// allocation fails, ERR_PTR(-EFAULT) when the copy faults (also for a
// length above 0x7fffffff, with a warning).  Free with kfree() (kvfree()
// for vmemdup_user()).
void *memdup_user(const void __user *src, size_t len);
// The same plus a terminating zero after len bytes.
char *memdup_user_nul(const void __user *src, size_t len);
// As memdup_user(), allocated with kvmalloc_node().
void *vmemdup_user(const void __user *src, size_t len);
// A kernel copy of a user string of at most n bytes with its terminator:
// ERR_PTR(-EFAULT) when it cannot be read, ERR_PTR(-EINVAL) when it is
// longer, ERR_PTR(-ENOMEM).
char *strndup_user(const char __user *s, long n);

// ---- slab or vmalloc ------------------------------------------------------------

// Slab memory; for a sleeping allocation (all of GFP_KERNEL's bits) of more
// than a page, virtually contiguous memory when the slab allocator cannot
// give it at once.  Free with kvfree().
void *kvmalloc_node(size_t size, gfp_t flags, int node);
static inline void *kvmalloc(size_t size, gfp_t flags) { return kvmalloc_node(size, flags, -1); }
static inline void *kvzalloc(size_t size, gfp_t flags) { return kvmalloc_node(size, flags | __GFP_ZERO, -1); }
static inline void *kvmalloc_array(size_t n, size_t size, gfp_t flags) {
  size_t bytes;
  if (__builtin_mul_overflow(n, size, &bytes)) return nullptr;
  return kvmalloc_node(bytes, flags, -1);
}
static inline void *kvcalloc(size_t n, size_t size, gfp_t flags) {
  return kvmalloc_array(n, size, flags | __GFP_ZERO);
}
// Zeroes len bytes at p, then kvfree()s it; NULL and ZERO_SIZE_PTR are ignored.
void kvfree_sensitive(const void *p, size_t len);
// p itself when oldsize >= newsize; else a new block holding the old
// contents, the old one freed; NULL on failure (p is kept).
void *kvrealloc(const void *p, size_t oldsize, size_t newsize, gfp_t flags);

// ---- page identity --------------------------------------------------------------

// The address space of a file or swap-cache page; NULL for slab and
// anonymous pages.
struct address_space *page_mapping(struct page *page);
// The head page's mapping word without its two tag bits.
void *page_rmap_target(struct page *page);
// The head page's anonymous-mapping record, or NULL.
struct anon_vma *page_anon_vma_of(struct page *page);
// True when any page-table entry maps the page.
bool page_mapped(struct page *page);
// Mappings of the page: its own, plus for an anonymous part of a compound
// page the mappings of the compound page as a whole.
int __page_mapcount(struct page *page);

// ---- placement and processes ----------------------------------------------------

// The page-rounded stack top, lowered by a random number (0..2047) of
// pages when the current task has PF_RANDOMIZE.
unsigned long stack_top_randomize(unsigned long stack_top);
// A random page-aligned address in [start, start + range).
unsigned long random_page_in_range(unsigned long start, unsigned long range);
// Copies up to buflen bytes of the task's command line; the bytes copied.
int task_cmdline_read(struct task_struct *task, char *buffer, int buflen);

// ---- locked pages ---------------------------------------------------------------

// Adds (inc) or removes pages from the address space's locked-page count:
// 0, or -ENOMEM when an increase would pass the memory-lock limit.
// account_locked_vm() takes mmap_lock; __account_locked_vm() needs it held,
// and bypass skips the limit.
int account_locked_vm(struct mm_struct *mm, unsigned long pages, bool inc);
int __account_locked_vm(struct mm_struct *mm, unsigned long pages, bool inc, struct task_struct *task,
                        bool bypass);

// ---- overcommit -----------------------------------------------------------------

#define OVERCOMMIT_GUESS 0
#define OVERCOMMIT_ALWAYS 1
#define OVERCOMMIT_NEVER 2

// The settings ("vm" sysctls).
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
// Pages of committed address space.
extern s64 committed_pages;
// Pages of all swap areas (the swap-area code keeps it).
extern long swap_total_pages;

// The committed total (low 32 bits).
unsigned long vm_memory_committed(void);
// The strict-mode limit in pages.
unsigned long commit_limit_pages(void);
// Charges pages to the committed total: 0 when the policy allows it (the
// pages stay charged), -ENOMEM with nothing charged.  admin: the caller
// holds the system-administration capability.
int vm_commit_charge_check(struct mm_struct *mm, long pages, bool admin);
// Returns pages a successful charge took.
void vm_commit_uncharge(long pages);

// What a write of text (a decimal number) to the "vm" sysctl file of the
// same name does: 0 or a negative error, the setting unchanged on an error.
int overcommit_memory_write(const char *text);
int overcommit_ratio_write(const char *text);
int overcommit_kbytes_write(const char *text);
int user_reserve_kbytes_write(const char *text);
int admin_reserve_kbytes_write(const char *text);
// Sets both reserves from the free memory of the moment (start-up).
void mm_reserves_init(void);
