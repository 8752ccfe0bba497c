// Getting and pinning the pages behind user addresses, faulting user
// addresses in for callers that hold the map lock, populating ranges, and
// frame vectors.
//
// A get takes an ordinary page reference; a pin raises an ordinary page's
// count by GUP_PIN_BIAS (a compound page of order 2 or more counts pins in
// its own field), so that fork can tell a page that may be under DMA.
// Counts and results are in pages; a negative result is an error and a
// positive one may be fewer than asked.
#pragma once

#include "nolvo/mm.h"
#include "nolvo/types.h"

struct page;
struct vm_area_struct;

// Request flags; the first group may be passed by callers.
#define GET_WRITE 0x00001u         // the pages will be written: break copy-on-write
#define GET_TOUCH 0x00002u         // mark pages accessed (and dirty for writes)
#define GET_REF 0x00004u           // take an ordinary reference on each page
#define GET_DUMP 0x00008u          // core-dump access: holes are errors
#define GET_FORCE 0x00010u         // access the area's protection does not grant
#define GET_NOWAIT 0x00020u        // the fault may not wait for I/O
#define GET_POPULATE 0x00040u      // with GET_MLOCK: fault pages in
#define GET_POISON_ERRNO 0x00100u  // report poisoned pages as -133
#define GET_NUMA 0x00200u          // set without GET_FORCE; no effect here
#define GET_MIGRATION 0x00400u     // wait for migration entries
#define GET_TRIED 0x00800u         // looked up again after a fault retry
#define GET_MLOCK 0x01000u         // lock present pages of a locked area
#define GET_REMOTE 0x02000u        // not the caller's own address space
#define GET_COW 0x04000u           // a write fault already broke copy-on-write
#define GET_ANON 0x08000u          // only anonymous areas
#define GET_LONGTERM 0x10000u      // the pin may last indefinitely
#define GET_PIN 0x40000u           // a pin instead of a reference
#define GET_FAST_ONLY 0x80000u     // no slow path

#define GUP_PIN_BIAS 1024

// The slow path (counts in pages; `areas` may be null; `locked` is in/out:
// 1 on entry with the map lock held for reading, 0 on return when it was
// released).
long get_user_pages(unsigned long start, unsigned long nr, unsigned int flags, struct page **pages,
                    struct vm_area_struct **areas);
long get_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr, unsigned int flags,
                           struct page **pages, struct vm_area_struct **areas, int *locked);
long pin_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr, unsigned int flags,
                           struct page **pages, struct vm_area_struct **areas, int *locked);
long get_user_pages_locked(unsigned long start, unsigned long nr, unsigned int flags, struct page **pages,
                           int *locked);
long pin_user_pages(unsigned long start, unsigned long nr, unsigned int flags, struct page **pages,
                    struct vm_area_struct **areas);
long pin_user_pages_locked(unsigned long start, unsigned long nr, unsigned int flags, struct page **pages,
                           int *locked);
long get_user_pages_unlocked(unsigned long start, unsigned long nr, struct page **pages, unsigned int flags);
long pin_user_pages_unlocked(unsigned long start, unsigned long nr, struct page **pages, unsigned int flags);

// The fast path over the current address space: no lock while the entries
// allow it, the slow path for the rest.
int get_user_pages_fast(unsigned long start, int nr, unsigned int flags, struct page **pages);
int pin_user_pages_fast(unsigned long start, int nr, unsigned int flags, struct page **pages);
int get_user_pages_fast_only(unsigned long start, int nr, unsigned int flags, struct page **pages);
int pin_user_pages_fast_only(unsigned long start, int nr, unsigned int flags, struct page **pages);

void unpin_user_page(struct page *page);
void unpin_user_pages(struct page **pages, unsigned long nr);
void unpin_user_pages_dirty_lock(struct page **pages, unsigned long nr, bool make_dirty);

// Faults one address in for a caller holding the map lock for reading: 0,
// -EFAULT, -ENOMEM or -EINTR; *unlocked is set when the lock was dropped
// and taken again.
int fixup_user_fault(struct mm_struct *mm, unsigned long address, unsigned int fault_flags, bool *unlocked);
// One table lookup without faulting: a page, null (it must be faulted in)
// or an error pointer.
struct page *page_follow_lookup(struct vm_area_struct *area, unsigned long address, unsigned int flags);
// Faults in [start, end) of an area for locking and stack growth: pages done or an error.
long area_populate_range(struct vm_area_struct *area, unsigned long start, unsigned long end, int *locked);
// Faults in a range of the current address space: 0 or an error.
int populate_user_range(unsigned long start, unsigned long len, bool ignore_errors);
// The page at a user address for a core dump, referenced, or null.
struct page *dump_page_get(unsigned long addr);

// ---- frame vectors -------------------------------------------------------------------------

struct frame_vector {
  u32 nr_allocated;
  u32 nr_frames;
  bool got_ref;
  bool is_pfns;
  void *ptrs[];
};
static_assert(__builtin_offsetof(struct frame_vector, ptrs) == 12);

struct frame_vector *frame_vector_create(unsigned int nr);
void frame_vector_destroy(struct frame_vector *vec);
int get_vaddr_frames(unsigned long start, unsigned int nr, unsigned int flags, struct frame_vector *vec);
void put_vaddr_frames(struct frame_vector *vec);
int frame_vector_to_pages(struct frame_vector *vec);
void frame_vector_to_pfns(struct frame_vector *vec);
static inline unsigned long *frame_vector_pfns(struct frame_vector *vec) { return (unsigned long *)vec->ptrs; }
static inline struct page **frame_vector_pages(struct frame_vector *vec) { return (struct page **)vec->ptrs; }

// ---- insertion, walkers and remote access ---------------------------------------------------------

// 64-bit frame values of the mixed inserts: the high word carries flags.
#define PFN_SPECIAL_FLAG 0x0800000000000000ULL
#define PFN_DEV_FLAG 0x2000000000000000ULL
#define PFN_FLAGS_MASK 0xffff000000000000ULL

int vm_insert_pages(struct vm_area_struct *area, unsigned long addr, struct page **pages, unsigned long *num);
int vm_map_pages(struct vm_area_struct *area, struct page **pages, unsigned long num);
int vm_map_pages_zero(struct vm_area_struct *area, struct page **pages, unsigned long num);
unsigned int vmf_insert_pfn(struct vm_area_struct *area, unsigned long addr, unsigned long pfn);
unsigned int vmf_insert_pfn_prot(struct vm_area_struct *area, unsigned long addr, unsigned long pfn, u32 prot);
unsigned int vmf_insert_mixed(struct vm_area_struct *area, unsigned long addr, u64 pfn);
unsigned int vmf_insert_mixed_prot(struct vm_area_struct *area, unsigned long addr, u64 pfn, u32 prot);
unsigned int vmf_insert_mixed_mkwrite(struct vm_area_struct *area, unsigned long addr, u64 pfn);
int remap_pfn_range(struct vm_area_struct *area, unsigned long addr, unsigned long pfn, unsigned long size,
                    u32 prot);
int vm_iomap_memory(struct vm_area_struct *area, phys_addr_t start, unsigned long len);

typedef int (*pte_fn_t)(pte_t *pte, unsigned long addr, void *data);
int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data);
int apply_to_existing_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn,
                                 void *data);
// The present entry of an address with its table left mapped (the caller
// unmaps it with table_unmap_entry), or -EINVAL.
int follow_pte(struct mm_struct *mm, unsigned long address, pte_t **ptep, spinlock_t **ptl);
int follow_pfn(struct vm_area_struct *area, unsigned long address, unsigned long *pfn);
int vma_pfnmap_lookup_phys(struct vm_area_struct *area, unsigned long address, unsigned int flags, u32 *prot,
                           phys_addr_t *phys);
int generic_access_phys(struct vm_area_struct *area, unsigned long addr, void *buf, int len, int write);
int remote_vm_access(struct task_struct *task, struct mm_struct *mm, unsigned long addr, void *buf, int len,
                     unsigned int flags);
int remote_vm_access_by_mm(struct mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int flags);
int kernel_pte_table_alloc(pgd_t *dir_entry);

// ---- the page-table walker -------------------------------------------------------------------------

struct page_walk;
// Callbacks of a walk, each optional; 0 goes on, anything else ends the walk.
struct page_walk_ops {
  int (*middle_entry)(pgd_t *dir, unsigned long addr, unsigned long next, struct page_walk *walk);
  int (*table_entry)(pte_t *pte, unsigned long addr, unsigned long next, struct page_walk *walk);
  int (*hole)(unsigned long addr, unsigned long next, int depth, struct page_walk *walk);
  // Negative: abort with it; positive: skip the area; 0: walk it.
  int (*test_area)(unsigned long start, unsigned long end, struct page_walk *walk);
};
struct page_walk {
  const struct page_walk_ops *ops;
  struct mm_struct *mm;
  struct vm_area_struct *area;  // null while a hole outside any area is reported
  void *walk_data;
};
// Walks [start, end) of mm (map lock held at least for reading): 0 or the
// first non-zero callback result.
int page_range_walk(struct mm_struct *mm, unsigned long start, unsigned long end, const struct page_walk_ops *ops,
                    void *walk_data);
