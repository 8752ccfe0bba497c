// Address spaces and their memory areas, the area tree with its free-range
// search, and the generic page-fault entry.
//
// An address space (`mm_struct`) is a set of non-overlapping memory areas
// (`vm_area_struct`), kept both as an address-ordered list and as a
// red-black tree keyed by start address.  Every tree node also keeps the
// largest free gap below any area of its subtree, so that a free range of a
// given size is found in logarithmic time.  Changes to the set are made
// with `mmap_lock` held for writing; lookups need it at least for reading.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/gfp.h"
#include "nolvo/list.h"
#include "nolvo/rbtree.h"
#include "nolvo/rwsem.h"
#include "nolvo/spinlock.h"
#include "nolvo/types.h"
#include "nolvo/workqueue.h"
#include "nolvo/x86/tlbflush.h"

struct saved_regs;
struct task_struct;
struct file;
struct binfmt;
struct anon_vma;
struct fault_desc;
struct vm_area_struct;

// ---- address spaces ------------------------------------------------------------

// Resident-set counters.
enum mm_counter : int {
  MM_FILEPAGES = 0,
  MM_ANONPAGES = 1,
  MM_SWAPENTS = 2,
  MM_SHMEMPAGES = 3,
  NR_MM_COUNTERS = 4,
};

// Bits of `state_flags`: the dump mode (bits 0-1) and core-dump filter
// (bits 2-10), then the state bits.
#define MMF_DUMPABLE_MASK 0x3UL
#define MMF_DUMP_FILTER_MASK 0x7fcUL
#define MMF_DUMP_FILTER_DEFAULT 0x8cUL   // private and shared anonymous memory, private huge pages
#define MMF_DISABLE_THP 24
#define MMF_MULTIPROCESS 27              // shared by several processes
#define MMF_INIT_MASK 0x10007ffUL        // what a new space takes from its creator's
#define MMF_OOM_SKIP 21
#define MMF_UNSTABLE 22
#define MMF_OOM_VICTIM 25
#define MMF_OOM_REAP_QUEUED 26

// The saved auxiliary vector: room for 23 type and value pairs.
#define MM_SAVED_AUXV_WORDS 46

struct aio_context_table;

struct mm_struct {
  // The lock and the page directory come first: the kernel's own address
  // space is initialised by position.
  struct rwsem mmap_lock;          // "&mm->mmap_lock"
  unsigned long *pgd;              // the page directory

  // The areas: list and tree in step, the count, and the sequence number
  // that every removal bumps (it invalidates the tasks' lookup caches).
  struct vm_area_struct *first_area;
  struct rb_tree_root area_tree;
  u64 area_seq;
  int area_count;
  unsigned long highest_end;       // end of the last area, 0 when none
  // The layout's free-range picker and its base address.
  unsigned long (*pick_unmapped_area)(struct file *file, unsigned long addr, unsigned long len,
                                      unsigned long pgoff, unsigned long flags);
  unsigned long map_base;

  atomic_t user_count;             // users of the address space
  atomic_t ref_count;              // references to the record
  atomic_long_t pgtables_bytes;    // page-table pages, in bytes
  spinlock_t page_table_lock;      // empty on this build

  // Page totals.
  unsigned long peak_rss;          // high-water resident count
  unsigned long peak_total_pages;
  unsigned long total_pages;       // pages of all areas
  unsigned long locked_pages;      // pages of locked areas and pinned buffers
  unsigned long data_pages, exec_pages, stack_pages;
  unsigned long default_area_flags;
  unsigned long data_start, data_end, heap_start, heap_end;
  unsigned long arg_start, arg_end, env_start, env_end;  // the argument and environment areas
  unsigned long code_start, code_end, stack_start;
  unsigned long saved_auxv[MM_SAVED_AUXV_WORDS];         // the program's auxiliary vector, pairs
  atomic_long_t rss_stat[NR_MM_COUNTERS];

  unsigned long state_flags;       // MMF_*
  atomic_t pending_flushes;        // TLB gathers in progress
  bool batched_flush_pending;      // a deferred unmap flush is due (never set on one processor)
  atomic_t has_pinned;
  u32 fork_seq;                    // odd while copy-on-write areas are copied at fork
  struct task_struct *owner;       // the task whose memory group is charged
  struct list_head swap_list_link; // in the list of address spaces with swap entries

  struct file *exe_file;           // the executable, with a reference, or null
  struct binfmt *binfmt;           // the format that loaded the image (core dumps use it)
  spinlock_t arg_lock;             // guards the argument and environment bounds
  struct x86_mm_context context;
  struct work_item async_put_work;  // the teardown of mmput_async
  u32 barrier_state;               // MEMBARRIER_STATE_*: the memory-barrier call's registrations
  // Asynchronous I/O contexts: the table (read under RCU) and its lock.
  spinlock_t ioctx_lock;
  struct aio_context_table *ioctx_table;
  struct core_state *core_state;   // the core dump of this space under way, or null
  struct user_namespace *user_ns;  // the namespace the space belongs to (its dumpability and tracing), referenced
};

// Registrations of the memory-barrier call (each "ready" bit is set last).
#define MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY 0x01u
#define MEMBARRIER_STATE_PRIVATE_EXPEDITED 0x02u
#define MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY 0x04u
#define MEMBARRIER_STATE_GLOBAL_EXPEDITED 0x08u
#define MEMBARRIER_STATE_SYNC_CORE_READY 0x10u
#define MEMBARRIER_STATE_SYNC_CORE 0x20u
// A new program's address space starts without registrations.
void memory_barrier_state_reset_on_exec(struct mm_struct *mm);

static inline unsigned long get_mm_counter(struct mm_struct *mm, int member) {
  long v = atomic_long_read(&mm->rss_stat[member]);
  return v < 0 ? 0 : (unsigned long)v;
}
static inline void add_mm_counter(struct mm_struct *mm, int member, long value) {
  atomic_long_add(value, &mm->rss_stat[member]);
}
static inline unsigned long get_mm_rss(struct mm_struct *mm) {
  return get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) +
         get_mm_counter(mm, MM_SHMEMPAGES);
}
static inline bool mm_tlb_flush_pending(struct mm_struct *mm) {
  return atomic_read(&mm->pending_flushes) > 0;
}

// ---- memory areas ----------------------------------------------------------------

// Area flags (the names of the memory-area flag table, %pGv).
#define VM_NONE 0x0UL
#define VM_READ 0x1UL
#define VM_WRITE 0x2UL
#define VM_EXEC 0x4UL
#define VM_SHARED 0x8UL
#define VM_MAYREAD 0x10UL
#define VM_MAYWRITE 0x20UL
#define VM_MAYEXEC 0x40UL
#define VM_MAYSHARE 0x80UL
#define VM_GROWSDOWN 0x100UL
#define VM_UFFD_MISSING 0x200UL
#define VM_PFNMAP 0x400UL
#define VM_DENYWRITE 0x800UL
#define VM_UFFD_WP 0x1000UL
#define VM_LOCKED 0x2000UL
#define VM_IO 0x4000UL
#define VM_SEQ_READ 0x8000UL
#define VM_RAND_READ 0x10000UL
#define VM_DONTCOPY 0x20000UL
#define VM_DONTEXPAND 0x40000UL
#define VM_LOCKONFAULT 0x80000UL
#define VM_ACCOUNT 0x100000UL
#define VM_NORESERVE 0x200000UL
#define VM_HUGETLB 0x400000UL
#define VM_SYNC 0x800000UL
#define VM_PAT 0x1000000UL
#define VM_WIPEONFORK 0x2000000UL
#define VM_DONTDUMP 0x4000000UL
#define VM_MIXEDMAP 0x10000000UL
#define VM_HUGEPAGE 0x20000000UL
#define VM_NOHUGEPAGE 0x40000000UL
#define VM_MERGEABLE 0x80000000UL

#define VM_ACCESS_FLAGS (VM_READ | VM_WRITE | VM_EXEC)
// Special areas are never merged, locked or expanded.
#define VM_SPECIAL (VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP)
static_assert(VM_SPECIAL == 0x10044400UL);
#define VM_LOCKED_CLEAR_MASK (VM_LOCKED | VM_LOCKONFAULT)
static_assert(VM_LOCKED_CLEAR_MASK == 0x82000UL);

// Operations of an area; any slot may be empty.
struct vm_operations_struct {
  void (*open)(struct vm_area_struct *area);
  void (*close)(struct vm_area_struct *area);
  int (*split)(struct vm_area_struct *area, unsigned long addr);
  int (*move)(struct vm_area_struct *area);
  unsigned int (*fault)(struct fault_desc *desc);
  unsigned int (*huge_fault)(struct fault_desc *desc, unsigned int size);
  unsigned int (*map_pages)(struct fault_desc *desc, unsigned long first, unsigned long last);
  unsigned long (*pagesize)(struct vm_area_struct *area);
  unsigned int (*page_mkwrite)(struct fault_desc *desc);
  unsigned int (*pfn_mkwrite)(struct fault_desc *desc);
  int (*access)(struct vm_area_struct *area, unsigned long addr, void *buf, int len, int write);
  const char *(*name)(struct vm_area_struct *area);
  struct page *(*find_special_page)(struct vm_area_struct *area, unsigned long addr);
};
static_assert(__builtin_offsetof(struct vm_operations_struct, close) == 1 * sizeof(void *));
static_assert(__builtin_offsetof(struct vm_operations_struct, split) == 2 * sizeof(void *));
static_assert(__builtin_offsetof(struct vm_operations_struct, move) == 3 * sizeof(void *));
static_assert(__builtin_offsetof(struct vm_operations_struct, page_mkwrite) == 8 * sizeof(void *));
static_assert(__builtin_offsetof(struct vm_operations_struct, pfn_mkwrite) == 9 * sizeof(void *));

struct vm_area_struct {
  unsigned long start;             // page aligned, below `end`
  unsigned long end;
  struct vm_area_struct *next_area, *prev_area;  // address order
  struct rb_tree_node tree_node;   // keyed by `start`
  unsigned long subtree_gap;       // the largest gap of this node's subtree
  struct mm_struct *owner_mm;
  u32 page_prot;                   // page-table entry bits
  unsigned long flags;             // VM_*
  // The file mapping's interval tree over [file_pgoff, last page index].
  struct rb_tree_node file_tree_node;
  unsigned long file_tree_last;
  // Anonymous memory: the chain links (newest first) and the area's own anon_vma.
  struct list_head anon_chains;
  struct anon_vma *anon_root;
  const struct vm_operations_struct *ops;  // null for an anonymous area
  unsigned long file_pgoff;        // in pages
  struct file *file;
  void *private_data;
  // Swap read-ahead: the last fault's page address, window (bits 6-11) and hits (bits 0-5).
  unsigned long swap_ra_word;
};

static inline unsigned long vma_pages(const struct vm_area_struct *area) {
  return (area->end - area->start) >> 12;
}
// The last file page an area maps.
static inline unsigned long vma_last_pgoff(const struct vm_area_struct *area) {
  return area->file_pgoff + vma_pages(area) - 1;
}
static inline bool vma_is_anonymous(const struct vm_area_struct *area) { return !area->ops; }

// The gap every grows-down area keeps below itself, in bytes ("stack_guard_gap=" in pages).
extern unsigned long stack_guard_gap;
#define STACK_GUARD_GAP_DEFAULT (256UL << 12)
// Most areas one address space may have.
extern int sysctl_max_map_count;
#define DEFAULT_MAX_MAP_COUNT 65530

// The lowest address an area may be said to use: its start, or for a
// grows-down area its start less the guard gap (0 at the floor).
static inline unsigned long vm_start_gap(const struct vm_area_struct *area) {
  unsigned long start = area->start;
  if (area->flags & VM_GROWSDOWN) start = start > stack_guard_gap ? start - stack_guard_gap : 0;
  return start;
}
static inline unsigned long vm_end_gap(const struct vm_area_struct *area) { return area->end; }
// The free space between the end of an area's predecessor (or 0) and its usable start.
unsigned long area_gap(const struct vm_area_struct *area);

// A new zeroed area owned by mm (anonymous, no chains), or null.
struct vm_area_struct *vm_area_struct_alloc(struct mm_struct *mm);
// A copy of every field of an area, its list links cleared and its chain list empty, or null.
struct vm_area_struct *vm_area_struct_dup(struct vm_area_struct *orig);
void vm_area_struct_free(struct vm_area_struct *area);

// ---- the area set -------------------------------------------------------------------

// The first area that ends above the address (it may start above it), or null.
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
// As find_vma; *prev gets the found area's predecessor, or the last area
// when nothing is found (null for an empty space).
struct vm_area_struct *vm_area_find_with_previous(struct mm_struct *mm, unsigned long addr,
                                                  struct vm_area_struct **prev);
// The position of a new range [start, end): its list predecessor and tree
// link; -ENOMEM when the range overlaps an area.
int vm_area_find_links(struct mm_struct *mm, unsigned long start, unsigned long end,
                       struct vm_area_struct **prev, struct rb_tree_node ***link,
                       struct rb_tree_node **parent);
// Links an area into the tree at the given place and fixes the gaps (no
// list, no file tree).
void vm_area_tree_insert(struct mm_struct *mm, struct vm_area_struct *area, struct vm_area_struct *prev,
                         struct rb_tree_node **link, struct rb_tree_node *parent);
// Full insertion: list, tree, file tree; area_count + 1.
void vm_area_link(struct mm_struct *mm, struct vm_area_struct *area, struct vm_area_struct *prev,
                  struct rb_tree_node **link, struct rb_tree_node *parent);
// Finds the place of a new area and links it: 0, or -ENOMEM when it
// overlaps an area or the overcommit policy refuses an accounted area.
int vm_area_insert(struct mm_struct *mm, struct vm_area_struct *area);
// Links the copy of orig made for mm at fork into mm's list and tree and
// right after orig into their file's tree; area_count + 1.
void vm_area_link_copy(struct mm_struct *mm, struct vm_area_struct *area, struct vm_area_struct *orig);
// The area's start moved down (stack growth): its gap is recomputed.
void vm_area_gap_update(struct vm_area_struct *area);
// Adds pages of an area with these flags to the total and to the
// executable, stack or data count.
void address_space_counters_add(struct mm_struct *mm, unsigned long flags, long pages);
// Takes an area out of the list and the tree (bumping area_seq); the file
// tree, the count and the record are the caller's.
void vm_area_tree_remove(struct mm_struct *mm, struct vm_area_struct *area);
// Enter / remove an area in its file mapping's tree and counts (the caller
// of vm_area_link_file holds the mapping's i_mmap_rwsem for writing;
// vm_area_unlink_file takes it).
void vm_area_link_file(struct vm_area_struct *area);
void vm_area_unlink_file(struct vm_area_struct *area);

// A free-range request.
struct unmapped_area_request {
  unsigned long length;
  unsigned long low_limit;
  unsigned long high_limit;
  unsigned long align_mask;
  unsigned long align_offset;
};
// The lowest / highest fitting address in the current task's address
// space, or -ENOMEM (as an unsigned value in the top 4095 addresses).
unsigned long unmapped_area_lowest(const struct unmapped_area_request *r);
unsigned long unmapped_area_highest(const struct unmapped_area_request *r);

// Merges [start, end) with its neighbours; the area now covering it, or null.
struct vm_area_struct *vm_area_merge(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long start,
                                     unsigned long end, unsigned long flags, struct anon_vma *anon,
                                     struct file *file, unsigned long pgoff);
// Moves an area's bounds in place, inserting `insert` or absorbing the next
// area when `expand` says so: 0 or -ENOMEM.
int vm_area_adjust(struct vm_area_struct *area, unsigned long start, unsigned long end, unsigned long pgoff,
                   struct vm_area_struct *insert, struct vm_area_struct *expand);
// Cuts an area in two at addr; the new area is the lower part when
// new_below.  0 or a negative error; vm_area_split also refuses (-ENOMEM)
// when the space has max_map_count areas.
int vm_area_split_at(struct mm_struct *mm, struct vm_area_struct *area, unsigned long addr, int new_below);
int vm_area_split(struct mm_struct *mm, struct vm_area_struct *area, unsigned long addr, int new_below);
// An anon_vma of a neighbour the area may share, or null.
struct anon_vma *anon_root_find_mergeable(struct vm_area_struct *area);

// ---- the per-task lookup cache ---------------------------------------------------------

#define AREA_CACHE_SLOTS 4
static inline unsigned int area_cache_slot(unsigned long addr) { return (addr >> 22) & (AREA_CACHE_SLOTS - 1); }
// Remembers an area found for addr (only for the current task's own space,
// never for a kernel thread).
void vma_lookup_cache_store(unsigned long addr, struct vm_area_struct *area);
// A cached area of mm containing addr, or null.
struct vm_area_struct *vma_lookup_cache_find(struct mm_struct *mm, unsigned long addr);
// Empties a task's cache (a new task, a new address space).
void vma_lookup_cache_flush(struct task_struct *task);

// ---- the file-page interval trees ------------------------------------------------------

struct rb_tree_root_cached;
void file_tree_insert(struct vm_area_struct *area, struct rb_tree_root_cached *tree);
void file_tree_insert_after(struct vm_area_struct *area, struct vm_area_struct *prev,
                            struct rb_tree_root_cached *tree);
void file_tree_remove(struct vm_area_struct *area, struct rb_tree_root_cached *tree);
// In-order iteration over the areas whose page interval meets [first, last].
struct vm_area_struct *file_tree_first(struct rb_tree_root_cached *tree, unsigned long first,
                                       unsigned long last);
struct vm_area_struct *file_tree_next(struct vm_area_struct *area, unsigned long first, unsigned long last);
#define file_tree_foreach(area, tree, first, last)                        \
  for (area = file_tree_first(tree, first, last); area; area = file_tree_next(area, first, last))

// ---- faults ----------------------------------------------------------------------

// Fault flags.
#define FAULT_ON_WRITE 0x001u        // the access was a write
#define FAULT_MAKE_WRITABLE 0x002u   // set while page_mkwrite or pfn_mkwrite runs
#define FAULT_MAY_RETRY 0x004u       // the handler may drop the map lock and ask for a retry
#define FAULT_NO_WAIT 0x008u         // with FAULT_MAY_RETRY: give up rather than wait
#define FAULT_KILLABLE 0x010u        // waits may be ended by a fatal signal
#define FAULT_SECOND_TRY 0x020u      // the retry after VM_FAULT_MUST_RETRY
#define FAULT_FROM_USER 0x040u       // the access came from user mode
#define FAULT_FOREIGN_MM 0x080u      // taken on behalf of another address space
#define FAULT_INSN_FETCH 0x100u      // instruction fetch
#define FAULT_INTERRUPTIBLE 0x200u   // waits may be ended by any signal
#define FAULT_FLAGS_DEFAULT (FAULT_MAY_RETRY | FAULT_KILLABLE | FAULT_INTERRUPTIBLE)

// Fault results.
#define VM_FAULT_OOM 0x0001u            // out of memory
#define VM_FAULT_BUS_ERROR 0x0002u      // the access cannot be satisfied
#define VM_FAULT_DID_IO 0x0004u         // the fault waited for I/O (a major fault)
#define VM_FAULT_MADE_WRITABLE 0x0008u  // a write fault made the entry writable or copied the page
#define VM_FAULT_POISON 0x0010u         // never produced in this build
#define VM_FAULT_POISON_LARGE 0x0020u   // never produced in this build
#define VM_FAULT_ACCESS_ERROR 0x0040u   // access not allowed
#define VM_FAULT_ENTRY_SET 0x0100u      // the entry is already in place
#define VM_FAULT_PAGE_LOCKED 0x0200u    // the returned page is locked
#define VM_FAULT_MUST_RETRY 0x0400u     // the map lock was released: retry
#define VM_FAULT_SMALL_PAGES 0x0800u    // never produced in this build
#define VM_FAULT_COPIED 0x1000u         // the fault operation filled cow_page itself
#define VM_FAULT_ANY_ERROR 0x0873u
static_assert(VM_FAULT_ANY_ERROR == (VM_FAULT_OOM | VM_FAULT_BUS_ERROR | VM_FAULT_POISON |
                                     VM_FAULT_POISON_LARGE | VM_FAULT_ACCESS_ERROR | VM_FAULT_SMALL_PAGES));

struct page;

// One fault, on the stack of handle_mm_fault; every fault operation of an
// area receives it.
struct fault_desc {
  struct vm_area_struct *area;
  unsigned int flags;              // FAULT_*
  gfp_t alloc_flags;               // for pages this fault allocates
  unsigned long file_index;        // the page index of the address in the area
  unsigned long address;           // the faulting address, page aligned
  pgd_t *dir_entry;                // the directory entry of the address ...
  pgd_t *upper_entry;              // ... which the folded levels also name
  pte_t orig_entry;                // the entry as read at the start
  struct page *cow_page;           // the private page of a copy-on-write fault of a file area
  struct page *page;               // the page of the fault operation, or under a write-protect fault
  pte_t *entry_ptr;                // the entry while its table is mapped, else null
  spinlock_t *table_lock;          // the page-table lock (empty on this build)
  struct page *spare_table;        // a table page allocated before the table lock was needed
};

// Resolves a fault in an area with mm's map lock held for reading; a fault
// result (0 on success).  Returns with the lock held unless the result has
// VM_FAULT_MUST_RETRY.  regs may be null (no software event).
unsigned int handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
                             struct saved_regs *regs);
// Extends a grows-down area to cover the address: 0 or a negative error.
int vm_area_grow_down(struct vm_area_struct *vma, unsigned long address);

// The page record an entry maps, or null for entries that map no managed page.
struct page *pte_normal_page(struct vm_area_struct *area, unsigned long address, pte_t entry);
// Installs a fresh page table under an empty directory entry: 0 or -ENOMEM.
int pte_table_alloc(struct mm_struct *mm, pgd_t *dir_entry);
// The rate-limited report of an inconsistent entry (page may be null).
void report_bad_pte(struct vm_area_struct *area, unsigned long address, pte_t entry, struct page *page);
// Installs the entry of one page of a fault or of fault-around: 0,
// VM_FAULT_ENTRY_SET or VM_FAULT_OOM; the table stays mapped.
unsigned int fault_set_entry(struct fault_desc *desc, struct page *page);

// The temporary mapping of a page table (through an atomic kmap when the
// table lies in high memory), with page faults disabled meanwhile.
pte_t *table_map_entry(pgd_t dir_entry, unsigned long address);
void table_unmap_entry(pte_t *entry);
// The directory entry of an address.
static inline pgd_t *mm_dir_entry(struct mm_struct *mm, unsigned long address) {
  return (pgd_t *)mm->pgd + (address >> 22);
}

// The fault-around window in bytes (default 65536) and its setter: -EINVAL
// above 4198399; rounded down to a power of two, at least 4096.
extern unsigned long fault_around_bytes;
int fault_around_bytes_set(u64 value);
// The content of the "fault_around_bytes" file: "%llu\n"; the length.
int fault_around_bytes_show(char *buf, size_t size);

// The tick counter the bad-entry report compares its window with.  Tests
// supply their own through report_bad_pte_at.
void report_bad_pte_at(struct vm_area_struct *area, unsigned long address, pte_t entry, struct page *page,
                       unsigned long now);
// The report's batch state, for tests.
struct bad_pte_ratelimit {
  unsigned long resume;    // the tick the current batch may suppress until
  unsigned long printed;   // reports of the batch printed
  unsigned long suppressed;
};
extern struct bad_pte_ratelimit bad_pte_ratelimit;

// ---- copying, zapping and freeing page ranges ----------------------------------------

struct tlb_gather;
struct address_space;

// What a zap removes: with only_mapping, entries that map pages of other
// address spaces (and all plain swap entries) stay; the file page range
// being unmapped, or the one page.
struct zap_filter {
  struct address_space *only_mapping;
  unsigned long first_index, last_index;
  struct page *single_page;
};

// Copies the entries of a parent area into its child's copy at fork: 0 or -ENOMEM.
int page_range_copy(struct vm_area_struct *child, struct vm_area_struct *parent);
// Removes the entries of [start, end) in one area (filter may be null).
void page_range_zap(struct tlb_gather *tlb, struct vm_area_struct *area, unsigned long start,
                    unsigned long end, const struct zap_filter *filter);
// Zaps [start, end) in every area of the list from `first` that starts below end.
void areas_unmap_range(struct tlb_gather *tlb, struct vm_area_struct *first, unsigned long start,
                       unsigned long end);
// The same with a gather of their own, over the area list / one area.
void areas_zap_range(struct vm_area_struct *area, unsigned long start, unsigned long size);
void area_range_zap(struct vm_area_struct *area, unsigned long start, unsigned long size,
                    const struct zap_filter *filter);
// Zaps a range of a pfnmap area; nothing outside the area or without pfnmap.
void zap_vma_ptes(struct vm_area_struct *area, unsigned long address, unsigned long size);
// Frees the page tables of the areas from `first` / of [start, end),
// keeping those the neighbours below floor and from ceiling on use.
void page_tables_free_areas(struct tlb_gather *tlb, struct vm_area_struct *first, unsigned long floor,
                            unsigned long ceiling);
void page_tables_free_range(struct tlb_gather *tlb, unsigned long start, unsigned long end,
                            unsigned long floor, unsigned long ceiling);
// Reports and clears a directory entry that names no page table.
void bad_dir_entry_clear(pgd_t *dir_entry);
// Tears down every area of an address space that has no users left.
void mm_teardown_mappings(struct mm_struct *mm);
// The out-of-memory reaper's unmapping of a victim's address space.
bool oom_reap_address_space(struct mm_struct *mm);

// ---- references and duplication ---------------------------------------------------------

// The "mm_struct" cache.
struct kmem_cache;
extern struct kmem_cache *mm_cachep;
// The record reference (`ref_count`) and the user reference (`user_count`).
static inline void mmgrab(struct mm_struct *mm) { atomic_inc(&mm->ref_count); }
void __mmdrop(struct mm_struct *mm);
static inline void mmdrop(struct mm_struct *mm) {
  if (atomic_dec_and_test(&mm->ref_count)) __mmdrop(mm);
}
// The same with the final free run from the system workqueue (for callers
// in atomic context, such as a task record freed after a grace period).
void mmdrop_async(struct mm_struct *mm);
static inline void mmget(struct mm_struct *mm) { atomic_inc(&mm->user_count); }
static inline bool mmget_not_zero(struct mm_struct *mm) { return atomic_inc_not_zero(&mm->user_count); }
// Drops a user; the last tears the mappings down and drops the record reference.
void mmput(struct mm_struct *mm);
// The same with the teardown run from the system workqueue.
void mmput_async(struct mm_struct *mm);

// A new empty address space for the current task, or null.
struct mm_struct *mm_struct_alloc_for_current(void);
// Initialises a record for its owner task: both counts 1, no areas; the
// record, or null (record freed) when no page directory could be had.
struct mm_struct *mm_init_fresh(struct mm_struct *mm, struct task_struct *owner);
// A copy of source with every mapping duplicated for task, or null.
struct mm_struct *mm_duplicate(struct task_struct *task, struct mm_struct *source);
// A task's space with a user reference, or null (kernel threads, no space).
struct mm_struct *get_task_mm(struct task_struct *task);
// get_task_mm for an accessor: an error pointer (-EACCES, or the lock's
// error) when the caller may not look at another task's memory.
struct mm_struct *task_mm_get_for_access(struct task_struct *task, unsigned int mode);
// The executable file with a reference, or null.
struct file *get_mm_exe_file(struct mm_struct *mm);
struct file *get_task_exe_file(struct task_struct *task);
void mm_exe_file_assign(struct mm_struct *mm, struct file *file);
// The owner leaves the space (exit or exec): another user becomes owner.
void mm_owner_pass_on(struct mm_struct *mm);
// A task leaving its space at exit: it keeps the space loaded lazily (with
// a record reference), hands the ownership on and drops its user reference.
void mm_release_at_exit(struct task_struct *task);
// The release work of a task giving up its space (mm; null for a task
// without one): the futex clean-up, the child-tid word and the vfork
// completion.
void exit_release_tid_and_vfork(struct task_struct *task, struct mm_struct *mm);
void exec_release_tid_and_vfork(struct task_struct *task, struct mm_struct *mm);
// The default dump-filter word new spaces start with ("coredump_filter=").
extern unsigned long default_dump_filter;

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
