// Mapping calls on user address spaces: creating mappings (with the
// protection table, the free-range pickers and the address-space limits),
// unmapping, the program break and stack growth, protection changes,
// remapping and syncing, and the fixed page-array areas the architecture
// maps its entry page with.
//
// Every call that changes the area set runs with the address space's
// `mmap_lock` held for writing; the `vm_*` entry points take it themselves.
#pragma once

#include "nolvo/capability.h"
#include "nolvo/mm.h"
#include "nolvo/types.h"

struct file;
struct fault_desc;

// ---- the values of the system-call interface ------------------------------------------

// Protection.
#define PROT_NONE 0x0u
#define PROT_READ 0x1u
#define PROT_WRITE 0x2u
#define PROT_EXEC 0x4u
#define PROT_SEM 0x8u
#define PROT_GROWSDOWN 0x1000000u   // mprotect: extend down to the start of a grows-down area
#define PROT_GROWSUP 0x2000000u     // mprotect: extend up (always refused)

// Mapping type (bits 0xf) and flags.
#define MAP_SHARED 0x01u
#define MAP_PRIVATE 0x02u
#define MAP_SHARED_VALIDATE 0x03u
#define MAP_TYPE 0x0fu
#define MAP_FIXED 0x10u
#define MAP_ANONYMOUS 0x20u
#define MAP_GROWSDOWN 0x100u
#define MAP_DENYWRITE 0x800u
#define MAP_EXECUTABLE 0x1000u
#define MAP_LOCKED 0x2000u
#define MAP_NORESERVE 0x4000u
#define MAP_POPULATE 0x8000u
#define MAP_NONBLOCK 0x10000u
#define MAP_STACK 0x20000u
#define MAP_HUGETLB 0x40000u
#define MAP_SYNC 0x80000u
#define MAP_FIXED_NOREPLACE 0x100000u
// The flags taken without validation of unknown bits.
#define LEGACY_MAP_MASK 0x7c07f973u

// mremap flags.
#define MREMAP_MAYMOVE 0x1u
#define MREMAP_FIXED 0x2u
#define MREMAP_DONTUNMAP 0x4u

// msync flags.
#define MS_ASYNC 0x1u
#define MS_INVALIDATE 0x2u
#define MS_SYNC 0x4u

// Personality bit: a readable mapping is executable too.
#define READ_IMPLIES_EXEC 0x400000u

// Resource limits the mapping calls consult.
#ifndef RLIMIT_DATA
#define RLIMIT_DATA 2
#endif
#ifndef RLIMIT_STACK
#define RLIMIT_STACK 3
#endif
#ifndef RLIMIT_MEMLOCK
#define RLIMIT_MEMLOCK 8
#endif
#ifndef RLIMIT_AS
#define RLIMIT_AS 9
#endif

// True when the current task may lock memory: a non-zero memory-lock limit
// or the lock capability.
bool can_do_mlock(void);
// Counts a shared-memory lock of `size` bytes against the user's memory-lock
// limit (unless the task may lock without limit): true, with a user
// reference taken, when allowed.  The uncharge undoes it.
struct user_struct;
bool user_locked_shm_charge(loff_t size, struct user_struct *user);
void user_locked_shm_uncharge(loff_t size, struct user_struct *user);

// The current task's soft and hard limit of a resource.
unsigned long rlimit_cur(unsigned int resource);
unsigned long rlimit_max(unsigned int resource);

// ---- settings ----------------------------------------------------------------------------

// The lowest address a mapping may start at (the effective value of the
// "mmap_min_addr" setting), default 4096.
extern unsigned long mmap_min_addr;
// When on, exceeding the data limit only warns ("ignore_rlimit_data").
extern bool ignore_rlimit_data;

// ---- page protections ----------------------------------------------------------------------

// The bits of an entry a protection change replaces; the rest (frame,
// cache bits, accessed, dirty, special) stay.
#define PROT_CHANGE_MASK 0xd87u

// The page-table protection for an area flag word.
u32 vm_get_page_prot(unsigned long flags);
// True when writes to the area must fault first (write notification).
bool vm_area_wants_write_notify(struct vm_area_struct *area, u32 prot);
// Sets the area's page_prot from its flags, keeping bits outside the change mask.
void vm_area_set_page_prot(struct vm_area_struct *area);

// ---- mapping creation ---------------------------------------------------------------------

// A page-aligned free address for a request in the current address space,
// or a negative error (as an unsigned value).
unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags);
// The two layout pickers the architecture stores in `pick_unmapped_area`.
unsigned long pick_area_bottom_up(struct file *file, unsigned long addr, unsigned long len,
                                  unsigned long pgoff, unsigned long flags);
unsigned long pick_area_top_down(struct file *file, unsigned long addr, unsigned long len,
                                 unsigned long pgoff, unsigned long flags);
// True when the address space may grow by `pages` pages of an area with these flags.
bool mm_may_expand(struct mm_struct *mm, unsigned long flags, unsigned long pages);
// A mapping request of the current task (map lock held for writing): the
// start address or a negative error; *populate gets the length to fault in.
unsigned long mm_map_region(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long pgoff, unsigned long *populate);
// Installs [addr, addr + len) with area flags, replacing what was there.
unsigned long mm_install_region(struct file *file, unsigned long addr, unsigned long len, unsigned long vm_flags,
                                unsigned long pgoff);
// mm_map_region with the map lock taken (-EINTR when interrupted) and the
// range faulted in when asked.
unsigned long vm_mmap_core(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                           unsigned long flags, unsigned long pgoff);
// The same with a byte offset.
unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flags, unsigned long offset);
// The mapping calls' body: a descriptor (ignored for anonymous requests).
unsigned long mmap_by_descriptor(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                                 unsigned long fd, unsigned long pgoff);

// The shared-memory filesystem's free-range picker and the set-up of a
// shared anonymous area.
unsigned long shmem_pick_map_address(struct file *file, unsigned long addr, unsigned long len,
                                     unsigned long pgoff, unsigned long flags);
int shmem_setup_anon_shared_vma(struct vm_area_struct *area);

// ---- page-array areas ------------------------------------------------------------------------

struct page_array_spec {
  const char *name;
  struct page **pages;  // null-terminated
  unsigned int (*fault)(const struct page_array_spec *spec, struct vm_area_struct *area,
                        struct fault_desc *desc);
  int (*move)(const struct page_array_spec *spec, struct vm_area_struct *area);
};

// A fixed area of pages at [addr, addr + len): the area or an error pointer.
struct vm_area_struct *page_array_area_install(struct mm_struct *mm, unsigned long addr, unsigned long len,
                                               unsigned long vm_flags, const struct page_array_spec *spec);
bool page_array_area_is(const struct vm_area_struct *area, const struct page_array_spec *spec);

// ---- unmapping, the break, stack growth ------------------------------------------------------------

// Unmaps [start, start + len) of mm (map lock held for writing): 0, 1 when
// done with the lock downgraded to reading, or a negative error.
int mm_unmap_core(struct mm_struct *mm, unsigned long start, unsigned long len, bool downgrade);
int mm_unmap_range(struct mm_struct *mm, unsigned long start, unsigned long len);
// The same for the current task with the lock taken and released.
int vm_munmap_core(unsigned long start, unsigned long len, bool downgrade);
int vm_munmap(unsigned long start, unsigned long len);
// Zaps the pages and frees the page tables of a detached list of areas
// (first, ending in null) that lay between prev and the area now after prev.
void mm_unmap_region_pages(struct mm_struct *mm, struct vm_area_struct *first, struct vm_area_struct *prev,
                           unsigned long start, unsigned long end);
// A heap extension [addr, addr + len) (map lock held): 0 or an error.
int mm_brk_region(unsigned long addr, unsigned long len, unsigned long flags);
int vm_brk_flags(unsigned long addr, unsigned long len, unsigned long flags);
int vm_brk(unsigned long addr, unsigned long len);
// Grows a grows-down area down to the address: 0 or a negative error.
int vm_area_expand_down(struct vm_area_struct *area, unsigned long address);
// The area covering the address, after growing a stack down to it; null when none.
struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr);

// ---- protection changes, remapping -------------------------------------------------------------------

#define CHANGE_PROT_DIRTY_ACCT 0x1u

int vm_area_protection_change(struct vm_area_struct *area, struct vm_area_struct **prev, unsigned long start,
                              unsigned long end, unsigned long newflags);
// Applies a protection to the entries of [start, end): the entries changed.
unsigned long page_range_change_protection(struct vm_area_struct *area, unsigned long start, unsigned long end,
                                           u32 prot, unsigned int flags);
// The area of a resize or move request, with the pages it charged.
struct vm_area_struct *mremap_area_check(unsigned long addr, unsigned long old_len, unsigned long new_len,
                                         unsigned long flags, unsigned long *charged);
// The destination area of a move (merged or new), or null.
struct vm_area_struct *vm_area_copy_for_move(struct vm_area_struct **area, unsigned long addr,
                                             unsigned long len, unsigned long pgoff, bool *need_rmap_locks);
// Moves the entries of [old_addr, old_addr + len) of one area to new_addr
// of another: the bytes handled.
unsigned long page_tables_move_core(struct vm_area_struct *area, unsigned long old_addr,
                                    struct vm_area_struct *new_area, unsigned long new_addr, unsigned long len,
                                    bool need_rmap_locks);
unsigned long page_tables_move(struct vm_area_struct *area, unsigned long old_addr,
                               struct vm_area_struct *new_area, unsigned long new_addr, unsigned long len,
                               bool need_rmap_locks);
// Moves a mapping: the new address or a negative error.
unsigned long vm_area_move(struct vm_area_struct *area, unsigned long old_addr, unsigned long old_len,
                           unsigned long new_len, unsigned long new_addr, bool *locked, unsigned long flags);

// The warning-once bytes of the calls, for tests.
extern bool mremap_private_dup_warned, remap_file_pages_warned, data_limit_warned;

// The system-call bodies (the entries unpack the registers).
long madvise_checked(struct mm_struct *mm, unsigned long start, unsigned long len, int advice);
unsigned long mmap_call_brk(unsigned long brk);
long mprotect_call(unsigned long start, unsigned long len, unsigned long prot);
unsigned long mremap_call(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                          unsigned long new_addr);
long msync_call(unsigned long start, unsigned long len, unsigned long flags);
long remap_file_pages_call(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
                           unsigned long flags);
