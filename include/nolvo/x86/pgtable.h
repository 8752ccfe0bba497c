// Two-level page tables: the entry format, kernel protections, cache modes,
// the fixed kernel address layout and the kernel's reference directory.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/list.h"
#include "nolvo/x86/segment.h"

// ---- entry bits ------------------------------------------------------------

#define _PAGE_PRESENT 0x001u
#define _PAGE_RW 0x002u
#define _PAGE_USER 0x004u
#define _PAGE_PWT 0x008u
#define _PAGE_PCD 0x010u
#define _PAGE_ACCESSED 0x020u
#define _PAGE_DIRTY 0x040u
#define _PAGE_PSE 0x080u        // directory entry: 4 MiB page
#define _PAGE_PAT 0x080u        // table entry: PAT bit
#define _PAGE_GLOBAL 0x100u
#define _PAGE_PROTNONE 0x100u   // not present: exists but must not be touched
#define PTE_SPECIAL 0x200u      // software bit: the frame has no page record mapping code may manage
#define _PAGE_PAT_LARGE 0x1000u // PAT bit of a 4 MiB entry

#define _PAGE_CACHE_MASK (_PAGE_PWT | _PAGE_PCD | _PAGE_PAT)   // 0x98
#define PTE_PRESENT_TEST (_PAGE_PRESENT | _PAGE_PROTNONE)      // 0x101
#define PDE_PRESENT_TEST (_PAGE_PRESENT | _PAGE_PSE | _PAGE_PROTNONE)  // 0x181

#define PTE_FRAME_MASK 0xfffff000u
#define PDE_LARGE_FRAME_MASK 0xffc00000u
#define PTE_FLAGS_MASK 0x00000fffu
#define PDE_LARGE_FLAGS_MASK 0x003fffffu

// Standard protections.
#define PAGE_KERNEL 0x163u             // present, writable, accessed, dirty, global
#define PAGE_KERNEL_LARGE 0x1e3u
#define PAGE_KERNEL_RO 0x161u
#define PAGE_KERNEL_IDENT 0x003u       // first pass of the direct mapping
#define PAGE_KERNEL_IDENT_LARGE 0x083u
#define _PAGE_TABLE 0x067u             // directory entry of a page table
#define _KERNPG_TABLE 0x063u           // the same without the user bit
#define PAGE_NONE_DS_BUFFER 0x120u     // not present, accessed, global

#define PGDIR_SHIFT 22
#define PGDIR_SIZE (1UL << PGDIR_SHIFT)
#define PGDIR_MASK (~(PGDIR_SIZE - 1))
#define PTRS_PER_PGD 1024
#define PTRS_PER_PTE 1024
#define KERNEL_PGD_BOUNDARY 768   // first directory entry of the kernel half
#define KERNEL_PGD_PTRS 256

#ifndef __ASSEMBLY__

typedef u32 pte_t;
typedef u32 pgd_t;
typedef u32 pgprot_t;

static inline unsigned int pgd_index(unsigned long a) { return a >> PGDIR_SHIFT; }
static inline unsigned int pte_index(unsigned long a) { return (a >> 12) & (PTRS_PER_PTE - 1); }

// Kernel virtual <-> physical for the direct mapping.
static inline unsigned long __pa(const volatile void *v) { return (unsigned long)v - __PAGE_OFFSET; }
static inline unsigned long __pa(unsigned long v) { return v - __PAGE_OFFSET; }
static inline void *__va(unsigned long p) { return (void *)(p + __PAGE_OFFSET); }

static inline bool pde_present(pgd_t e) { return e & PDE_PRESENT_TEST; }
static inline bool pde_large(pgd_t e) { return e & _PAGE_PSE; }
static inline bool pte_present(pte_t e) { return e & PTE_PRESENT_TEST; }
static inline pte_t *pde_table(pgd_t e) { return (pte_t *)__va(e & PTE_FRAME_MASK); }

// ---- cache modes ------------------------------------------------------------

enum page_cache_mode : unsigned int {
  _PAGE_CACHE_MODE_WB = 0,
  _PAGE_CACHE_MODE_WC = 1,
  _PAGE_CACHE_MODE_UC_MINUS = 2,
  _PAGE_CACHE_MODE_UC = 3,
  _PAGE_CACHE_MODE_WT = 4,
  _PAGE_CACHE_MODE_WP = 5,
  _PAGE_CACHE_MODE_NUM = 8,
};

// "write-back", "write-combining" ...; "broken" for anything else.
const char *cache_mode_name(unsigned int mode);
// The entry bits for a cache mode (0 for WB).
u32 cachemode2protval(enum page_cache_mode mode);
// The cache mode of a protection's PWT, PCD and PAT bits.
enum page_cache_mode x86_pgprot_to_cachemode(pgprot_t prot);
// Fills both translation tables for one 3-bit index (PAT set-up).
void x86_set_cachemode_entry(unsigned int index, enum page_cache_mode mode);
// True when the entry bits of WP map back to WP.
bool x86_pat_has_wp(void);

// ---- protection masks ----------------------------------------------------

// The bits the processor supports and the bits kernel mappings may use;
// both lack the global bit until the processor is found to have PGE.
extern u32 __supported_pte_mask;
extern u32 __default_kernel_pte_mask;

// A present protection cut to the bits the processor supports.
static inline pgprot_t x86_supported_prot(pgprot_t prot) {
  return (prot & _PAGE_PRESENT) ? (prot & __supported_pte_mask) : prot;
}
// A directory entry that names a page table: its flags, the user bit
// aside, are those of a kernel table entry.
static inline bool pde_names_table(pgd_t e) { return (e & PTE_FLAGS_MASK & ~_PAGE_USER) == _KERNPG_TABLE; }
// The end of the directory entry's range that holds a, or end when that
// comes first.
static inline unsigned long pgd_range_end(unsigned long a, unsigned long end) {
  unsigned long next = (a & PGDIR_MASK) + PGDIR_SIZE;
  return (next - 1 < end - 1) ? next : end;
}

// A kernel protection: cut to the default kernel mask when present.
static inline pgprot_t x86_kernel_prot(pgprot_t prot) {
  return (prot & _PAGE_PRESENT) ? (prot & __default_kernel_pte_mask) : prot;
}

// ---- the kernel layout ----------------------------------------------------

// Top of the fixmap area (0xfffff000 unless "reservetop" lowered it).
extern unsigned long __FIXADDR_TOP;
#define DEFAULT_FIXADDR_TOP 0xfffff000UL

#define CPU_ENTRY_AREA_BELOW_FIXADDR_TOP 0x286000UL
#define CPU_ENTRY_AREA_PER_CPU_SIZE 0x2b000UL
#define CPU_ENTRY_AREA_TOTAL_SIZE 0x2c000UL
#define LAST_PKMAP 1024
#define VMALLOC_OFFSET 0x800000UL
#define VMALLOC_RESERVE_DEFAULT 0x8000000UL
#define MAXMEM_PFN_FLOOR 0x4000UL   // 64 MiB of low memory at least with "highmem"

static inline unsigned long cpu_entry_area_base(void) {
  return (__FIXADDR_TOP - CPU_ENTRY_AREA_BELOW_FIXADDR_TOP) & PGDIR_MASK;
}
static inline unsigned long pkmap_base(void) { return cpu_entry_area_base() - 2 * PGDIR_SIZE; }
static inline unsigned long vmalloc_end(void) { return pkmap_base() - 2 * 4096; }

// The end of low memory in the direct mapping, and the vmalloc area above it.
extern void *high_memory;
// Set once the low/high split is known: the vmalloc area exists.
extern bool vmalloc_area_known;
static inline unsigned long vmalloc_start(void) { return (unsigned long)high_memory + VMALLOC_OFFSET; }
// Largest low memory in bytes: vmalloc end - 0xc0000000 - the vmalloc reserve.
unsigned long x86_maxmem(void);
extern unsigned long vmalloc_reserve;
// Refuses a "vmalloc=" reserve that leaves less than 64 MiB of low memory.
void x86_vmalloc_reserve_check(void);

// Page frames: the number of frames, the end of low memory, the highest
// frame of RAM and the first high frame.
extern unsigned long max_pfn;
extern unsigned long max_low_pfn;
extern unsigned long highstart_pfn, highend_pfn;
// The highest frame the direct mapping covers.
extern unsigned long max_pfn_mapped;
extern unsigned long max_low_pfn_mapped;

// The kernel's reference page directory; entries 768-1023 are the kernel
// half of every address space.
extern "C" pgd_t swapper_pg_dir[PTRS_PER_PGD];
// The start-up page directory and its fixed-mapping table (startup/head.S).
extern "C" pgd_t early_page_dir[PTRS_PER_PGD];
extern "C" pte_t early_fixmap_pt[PTRS_PER_PTE];
extern "C" u8 empty_zero_page[4096];

// Image bounds from the linker script.
extern "C" char _text[], _etext[], _sdata[], _edata[], __start_rodata[], __end_rodata[];
extern "C" char __init_begin[], __init_end[], __bss_start[], __bss_stop[];
extern "C" char __brk_base[], __brk_limit[], _end[];

// ---- process page directories -------------------------------------------

struct mm_struct;
// Page directories of address spaces, newest first, linked through their
// page records (whose private word holds the owner): the kernel half is
// kept in step with swapper_pg_dir through this list.
extern struct list_head page_directory_list;

pgd_t *x86_page_directory_alloc(struct mm_struct *mm);
void x86_page_directory_free(struct mm_struct *mm, pgd_t *pgd);
// Walks page_directory_list: the first directory, then the one after pgd;
// null at the end.
pgd_t *x86_page_directory_first(void);
pgd_t *x86_page_directory_next(pgd_t *pgd);

// ---- page-table pages of processes and entries ------------------------------

struct page;
struct vm_area_struct;
// A batch of page-table pages to free after the next TLB flush (the memory
// manager's gather): add returns true when the batch is full.
struct tlb_gather;
bool tlb_gather_add_page(struct tlb_gather *tlb, struct page *page);
void tlb_gather_flush(struct tlb_gather *tlb);
#define PGALLOC_USER_GFP 0x400dc2u
#define PGALLOC_HIGHMEM_GFP 0x2u
extern unsigned int pgtable_user_gfp;

// Page-table pages of address spaces; each is counted in its zone's and the
// global NR_PAGETABLE statistics while it is allocated.

struct page *x86_pte_page_alloc(struct mm_struct *mm);
void x86_pte_page_free_deferred(struct tlb_gather *tlb, struct page *pte_page);
int x86_pte_update_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep,
                                pte_t entry, int dirty);
int x86_pte_test_and_clear_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
int x86_pte_clear_accessed(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);

// ---- queries ---------------------------------------------------------------

bool __virt_addr_valid(unsigned long address);
bool x86_direct_map_covers(unsigned long start_pfn, unsigned long end_pfn);
int x86_devmem_page_allowed(unsigned long pfn);
unsigned long x86_max_swapfile_pages(void);
bool x86_phys_range_ok(u64 phys, size_t count);
bool x86_mmap_phys_range_ok(unsigned long pfn, size_t count);
bool x86_pfn_prot_change_ok(unsigned long pfn, pgprot_t prot);
const char *x86_vma_special_name(struct vm_area_struct *vma);

// ---- user mmap layout ------------------------------------------------------

#define TASK_SIZE 0xc0000000UL
#define PF_RANDOMIZE 0x400000u
#define ADDR_COMPAT_LAYOUT 0x200000u
#define MMAP_GAP_MIN 0x8000000UL
#define MMAP_GAP_MAX 0xa0000000UL
#define MMAP_LEGACY_BASE 0x40000000UL
#define MMAP_RND_BITS_DEFAULT 8

extern int sysctl_legacy_va_layout;
extern unsigned int mmap_rnd_bits;
// The per-address-space layout chosen at exec.
struct x86_mmap_layout {
  unsigned long mmap_base;         // top-down base
  unsigned long mmap_legacy_base;  // bottom-up base
  bool bottom_up;
};
unsigned long x86_mmap_random_offset(unsigned int task_flags);
// Chooses the layout for a task (its personality, flags and stack limit);
// the top-down search is the default.
void x86_mmap_layout_compute(struct x86_mmap_layout *l, unsigned int personality,
                             unsigned int task_flags, unsigned long stack_limit);
unsigned long x86_mmap_base_for(const struct x86_mmap_layout *l, bool legacy);
// At exec: stores the layout's free-range picker and base in a new address space.
struct mm_struct;
void x86_choose_mmap_layout(struct mm_struct *mm);
bool x86_mmap_hint_ok(unsigned long addr, unsigned long len);

// ---- boot ------------------------------------------------------------------

// Memory-layout steps of the architecture set-up, in order.
void x86_probe_page_sizes(void);
void x86_find_low_pfn_range(void);
void x86_init_mem_mapping(void);
void x86_paging_init(void);
void x86_mem_init_checks(void);
// Maps [start, end) of physical memory into the direct mapping; returns
// the end of what was mapped.
unsigned long x86_init_memory_mapping(unsigned long start, unsigned long end);
// Early page-table pages (zeroed, direct-mapped); panics when none are left.
void *x86_alloc_low_pages(unsigned int num);
// Whether the boot allocator has been retired (page tables then come from
// the page allocator).
extern bool after_bootmem;

// Page-size mask bits of a direct-mapping range.
#define PG_LEVEL_4M_MASK (1u << 2)
#define PG_LEVEL_1G_MASK (1u << 3)
extern unsigned int page_size_mask;
extern bool direct_gbpages;

// Direct-mapping range records (at most three per call).
struct map_range {
  unsigned long start;
  unsigned long end;
  unsigned int page_size_mask;
};
#define NR_RANGE_MR 3
// Splits [start, end) into head, 4 MiB middle and tail records, promoted
// and merged as the boot mapping does; returns the number of records.
int x86_split_mem_range(struct map_range *mr, unsigned long start, unsigned long end,
                        unsigned int size_mask);

// Mapped-frame list.
#define E820_MAX_ENTRIES_MAPPED 131
struct pfn_range {
  u64 start, end;
};
extern struct pfn_range pfn_mapped[E820_MAX_ENTRIES_MAPPED];
extern int nr_pfn_mapped;
void x86_add_pfn_range_mapped(unsigned long start_pfn, unsigned long end_pfn);

// The low/high split of a machine: inputs and results, for the boot code
// and its tests.
struct lowmem_split {
  unsigned long max_pfn;         // in: highest RAM frame (may be lowered)
  unsigned long maxmem_pfn;      // in: the low-memory limit in frames
  unsigned long highmem_pages;   // in: "highmem" request in pages, 0 = none
  unsigned long max_low_pfn;     // out
  unsigned long highstart_pfn;   // out
  unsigned long highend_pfn;     // out
};
void x86_compute_lowmem_split(struct lowmem_split *s);
extern unsigned long highmem_pages;

// End of start-up: write-protect text and read-only data, free start-up
// memory.
void x86_protect_kernel_text(void);
void x86_free_init_pages(const char *what, unsigned long begin, unsigned long end);
void x86_free_initmem(void);
// Gives the initial RAM disk's pages back ("initrd").
void x86_free_initrd_mem(unsigned long start, unsigned long end);

#endif
