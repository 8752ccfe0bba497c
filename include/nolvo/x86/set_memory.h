// Kernel page attributes: cache modes, protection and presence of kernel
// mappings, with 4 MiB pages split as needed.  Counts are in pages.
#pragma once

#include "nolvo/x86/pgtable.h"

struct page;
struct seq_file;

// Lookup levels.
enum pg_level : int {
  PG_LEVEL_NONE = 0,
  PG_LEVEL_4K = 1,
  PG_LEVEL_4M = 2,
  PG_LEVEL_1G = 3,   // reported when the directory entry is zero
  PG_LEVEL_NUM = 4,
};

// Request flags.
#define CPA_FLUSHTLB 0x1
#define CPA_ARRAY 0x2
#define CPA_PAGES_ARRAY 0x4
#define CPA_NO_CHECK_ALIAS 0x8

struct page_attr_request {
  unsigned long *vaddr;
  pgd_t *pgd;
  pgprot_t mask_set;
  pgprot_t mask_clr;
  unsigned long numpages;
  unsigned long curpage;
  unsigned long pfn;
  unsigned int flags;
  unsigned int force_split : 1;
  unsigned int force_static_prot : 1;
  unsigned int force_flush_all : 1;
  struct page **pages;
};

// Set once kernel text and read-only data are read-only: the read-only
// data then stays read-only whatever a change asks for.
extern bool kernel_set_to_readonly;

int x86_change_page_attr(unsigned long *addr, unsigned long numpages, pgprot_t mask_set,
                         pgprot_t mask_clr, int force_split, unsigned int in_flag, struct page **pages);

int set_memory_uc(unsigned long addr, int numpages);
int set_memory_wc(unsigned long addr, int numpages);
int set_memory_wb(unsigned long addr, int numpages);
int x86_set_memory_uc_noreserve(unsigned long addr, int numpages);
int x86_set_memory_wc_noreserve(unsigned long addr, int numpages);
int x86_set_memory_wt_noreserve(unsigned long addr, int numpages);
int x86_set_memory_wb_noreserve(unsigned long addr, int numpages);
int set_pages_uc(struct page *page, int numpages);
int set_pages_wb(struct page *page, int numpages);
int set_pages_array_uc(struct page **pages, int count);
int set_pages_array_wc(struct page **pages, int count);
int set_pages_array_wt(struct page **pages, int count);
int set_pages_array_wb(struct page **pages, int count);
int x86_pages_make_readonly(unsigned long addr, int numpages);
int x86_pages_make_writable(unsigned long addr, int numpages);
int x86_set_pages_ro(struct page *page, int numpages);
int x86_set_pages_rw(struct page *page, int numpages);
int x86_pages_make_nonpresent(unsigned long addr, int numpages);
int x86_pages_make_nonpresent_noalias(unsigned long addr, int numpages);
int x86_pages_make_global(unsigned long addr, int numpages);
int x86_pages_make_nonglobal(unsigned long addr, int numpages);
int x86_pages_split_4k(unsigned long addr, int numpages);
int x86_pages_set_protection(unsigned long addr, int numpages, pgprot_t prot);
int x86_pages_make_executable(unsigned long addr, int numpages);
int x86_pages_make_nonexecutable(unsigned long addr, int numpages);
int set_memory_encrypted(unsigned long addr, int numpages);
int set_memory_decrypted(unsigned long addr, int numpages);
int x86_direct_map_page_invalidate(struct page *page);
int x86_direct_map_page_restore(struct page *page);
void x86_kernel_map_pages(struct page *page, int numpages, int enable);
void clflush_cache_range(void *addr, unsigned int size);

pte_t *lookup_address(unsigned long address, unsigned int *level);
pte_t *lookup_address_in_mm(struct mm_struct *mm, unsigned long address, unsigned int *level);
pte_t *x86_lookup_address_in_pgd(pgd_t *pgd, unsigned long address, unsigned int *level);
u64 slow_virt_to_phys(const void *address);

// Direct-mapping page counts by level (4 KiB, 4 MiB, 1 GiB).
extern unsigned long direct_pages_count[PG_LEVEL_NUM];
void x86_direct_map_count_add(int level, long pages);
// The /proc/meminfo lines: written into buf, returns the length.
int x86_meminfo_direct_map_format(char *buf, size_t size);
void x86_meminfo_direct_map(struct seq_file *m);

// The read-only-data rule (warning levels 0 conflict, 1 protect, 2 detect).
pgprot_t x86_static_protections(pgprot_t prot, unsigned long start, unsigned long pfn,
                                unsigned long npg, int warnlvl);

// Writes one table entry under swapper_pg_dir and flushes that address.
void x86_set_kernel_pte(unsigned long vaddr, pte_t entry);
