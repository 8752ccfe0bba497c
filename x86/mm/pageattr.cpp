// Kernel page attributes: changes of cache mode, protection, presence and
// the global bit on the kernel page tables.  A 4 KiB entry is changed in
// place; a 4 MiB entry is changed whole when the request covers it, else it
// is split into a page table first.  The direct-mapping alias of a changed
// page follows the change, and the TLB (and for cache modes the data
// cache) is flushed.
#include "nolvo/kernel.h"
#include "nolvo/gfp.h"
#include "nolvo/highmem.h"
#include "nolvo/io.h"
#include "nolvo/mm.h"
#include "nolvo/mm_types.h"
#include "nolvo/seq_file.h"
#include "nolvo/startup.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/set_memory.h"
#include "nolvo/x86/tlbflush.h"

bool kernel_set_to_readonly;
unsigned long direct_pages_count[PG_LEVEL_NUM];

enum cpa_warn : int { CPA_CONFLICT = 0, CPA_PROTECT = 1, CPA_DETECT = 2 };
static const char *const cpa_level_text[] = {"conflict", "protect", "detect"};

// ---- lookups ----------------------------------------------------------------

pte_t *x86_lookup_address_in_pgd(pgd_t *pgd, unsigned long address, unsigned int *level) {
  *level = PG_LEVEL_NONE;
  if (!*pgd) {
    *level = PG_LEVEL_1G;
    return nullptr;
  }
  if ((*pgd & _PAGE_PSE) || !(*pgd & _PAGE_PRESENT)) {
    *level = PG_LEVEL_4M;
    return (pte_t *)pgd;
  }
  *level = PG_LEVEL_4K;
  return pde_table(*pgd) + pte_index(address);
}

pte_t *lookup_address(unsigned long address, unsigned int *level) {
  return x86_lookup_address_in_pgd(&swapper_pg_dir[pgd_index(address)], address, level);
}

pte_t *lookup_address_in_mm(struct mm_struct *mm, unsigned long address, unsigned int *level) {
  return x86_lookup_address_in_pgd((pgd_t *)mm->pgd + pgd_index(address), address, level);
}

u64 slow_virt_to_phys(const void *p) {
  unsigned long address = (unsigned long)p;
  unsigned int level;
  pte_t *pte = lookup_address(address, &level);
  BUG_ON(!pte);
  if (level == PG_LEVEL_4M) return (*pte & PDE_LARGE_FRAME_MASK) | (address & ~PGDIR_MASK);
  return (*pte & PTE_FRAME_MASK) | (address & 0xfff);
}

// ---- direct-mapping statistics -------------------------------------------

void x86_direct_map_count_add(int level, long pages) {
  if (level > PG_LEVEL_NONE && level < PG_LEVEL_NUM) direct_pages_count[level] += pages;
}

static void split_page_count(int level) {
  if (!direct_pages_count[level]) return;
  direct_pages_count[level]--;
  direct_pages_count[level - 1] += PTRS_PER_PTE;
}

int x86_meminfo_direct_map_format(char *buf, size_t size) {
  int n = scnprintf(buf, size, "DirectMap4k:    %8lu kB\n", direct_pages_count[PG_LEVEL_4K] << 2);
  n += scnprintf(buf + n, size - n, "DirectMap4M:    %8lu kB\n", direct_pages_count[PG_LEVEL_4M] << 12);
  if (direct_gbpages)
    n += scnprintf(buf + n, size - n, "DirectMap1G:    %8lu kB\n", direct_pages_count[PG_LEVEL_1G] << 20);
  return n;
}

void x86_meminfo_direct_map(struct seq_file *m) {
  char buf[128];
  x86_meminfo_direct_map_format(buf, sizeof(buf));
  seq_puts(m, buf);
}

// ---- the read-only-data rule ----------------------------------------------

static inline bool pfn_ranges_overlap(unsigned long a, unsigned long an, unsigned long b, unsigned long bn) {
  return a < b + bn && b < a + an;
}

pgprot_t x86_static_protections(pgprot_t prot, unsigned long start, unsigned long pfn,
                                unsigned long npg, int warnlvl) {
  if (!(prot & _PAGE_PRESENT)) return prot;
  if (!kernel_set_to_readonly) return prot;
  unsigned long ro_first = __pa(__start_rodata) >> 12;
  unsigned long ro_count = (__pa(_sdata) >> 12) - ro_first;
  pgprot_t forbidden = pfn_ranges_overlap(pfn, npg, ro_first, ro_count) ? _PAGE_RW : 0;
  pgprot_t res = prot & ~forbidden;
  if (res != prot && warnlvl <= CPA_PROTECT) {
    unsigned long end = start + npg * 4096 - 1;
    pr_warn("CPA %8s %10s: 0x%016lx - 0x%016lx PFN %lx req %016llx prevent %016llx\n",
            cpa_level_text[warnlvl], "Rodata RO", start, end, pfn, (unsigned long long)prot,
            (unsigned long long)(prot & forbidden));
  }
  return res;
}

// ---- entry helpers ----------------------------------------------------------

// 4 MiB entry flags to table-entry flags: the PSE bit goes, PAT moves from
// bit 12 to bit 7; and back.
static inline pgprot_t large_to_4k(pgprot_t p) {
  p &= PDE_LARGE_FLAGS_MASK;
  return (p & ~(_PAGE_PAT | _PAGE_PAT_LARGE)) | ((p & _PAGE_PAT_LARGE) ? _PAGE_PAT : 0);
}
static inline pgprot_t k4_to_large(pgprot_t p) {
  return (p & ~(_PAGE_PAT | _PAGE_PAT_LARGE)) | ((p & _PAGE_PAT) ? _PAGE_PAT_LARGE : 0);
}
// A present protection is cut by the default kernel mask; a non-present one
// loses the global bit (which would read as protnone).
static inline pgprot_t fix_protection(pgprot_t p) {
  return (p & _PAGE_PRESENT) ? (p & __default_kernel_pte_mask) : (p & ~_PAGE_GLOBAL);
}

// Writes a directory entry of the kernel half into swapper_pg_dir and every
// process directory.
static void set_kernel_pde_all(unsigned long address, pgd_t value) {
  unsigned int i = pgd_index(address);
  WRITE_ONCE(swapper_pg_dir[i], value);
  if (i < KERNEL_PGD_BOUNDARY) return;
  for (pgd_t *pgd = x86_page_directory_first(); pgd; pgd = x86_page_directory_next(pgd))
    WRITE_ONCE(pgd[i], value);
}

static inline bool within(unsigned long a, unsigned long start, unsigned long end) {
  return a >= start && a < end;
}

static inline unsigned long direct_map_end(void) { return __PAGE_OFFSET + (max_pfn_mapped << 12); }

// ---- one address ------------------------------------------------------------

static unsigned long cpa_address(const struct page_attr_request *cpa, unsigned long idx) {
  if (cpa->flags & CPA_PAGES_ARRAY) {
    struct page *page = cpa->pages[idx];
    if (PageHighMem(page)) return 0;
    return (unsigned long)lowmem_page_address(page);
  }
  if (cpa->flags & CPA_ARRAY) return cpa->vaddr[idx];
  return cpa->vaddr[0] + idx * 4096;
}

static int cpa_process_fault(struct page_attr_request *cpa, unsigned long vaddr, int primary) {
  if (!primary) {
    cpa->numpages = 1;
    return 0;
  }
  // The direct mapping has holes; a missing entry there is one page done.
  if (within(vaddr, __PAGE_OFFSET, direct_map_end())) {
    cpa->numpages = 1;
    cpa->pfn = __pa(vaddr) >> 12;
    return 0;
  }
  WARN(1, "CPA: called for zero pte. vaddr = %lx cpa->vaddr = %lx\n", vaddr, cpa->vaddr[0]);
  return -EFAULT;
}

static int split_large_page(struct page_attr_request *cpa, pte_t *kpte, unsigned long address) {
  pte_t *base = (pte_t *)__get_free_pages(GFP_KERNEL, 0);
  if (!base) return -ENOMEM;
  unsigned int level;
  pte_t *tmp = lookup_address(address, &level);
  if (tmp != kpte || level != PG_LEVEL_4M) {
    // Someone changed the entry meanwhile: the caller looks again.
    free_pages((unsigned long)base, 0);
    return 0;
  }
  pgd_t old = *kpte;
  pgprot_t ref_prot = fix_protection(large_to_4k(old));
  unsigned long pfn = (old & PDE_LARGE_FRAME_MASK) >> 12;
  unsigned long lpaddr = address & PGDIR_MASK;
  for (unsigned int i = 0; i < PTRS_PER_PTE; i++) {
    pgprot_t prot = ref_prot;
    if (cpa->force_static_prot)
      prot = x86_static_protections(ref_prot, lpaddr + i * 4096, pfn + i, 1, CPA_PROTECT);
    base[i] = ((pfn + i) << 12) | prot;
  }
  if (within(lpaddr, __PAGE_OFFSET, __PAGE_OFFSET + (max_low_pfn_mapped << 12)))
    split_page_count(PG_LEVEL_4M);
  set_kernel_pde_all(address, (pgd_t)__pa(base) | (_KERNPG_TABLE & __default_kernel_pte_mask));
  // The old large translation may be cached next to the new small ones.
  __flush_tlb_all();
  return 0;
}

// 1: split, 0: done (changed in place or unchanged), negative: error.
static int should_split_large_page(pte_t *kpte, unsigned long address, struct page_attr_request *cpa) {
  if (cpa->force_split) return 1;
  unsigned int level;
  pte_t *tmp = lookup_address(address, &level);
  if (tmp != kpte) return 1;
  if (level != PG_LEVEL_4M && level != PG_LEVEL_1G) return -EINVAL;
  const unsigned long psize = PGDIR_SIZE, lp_pages = psize >> 12;
  unsigned long lpaddr = address & PGDIR_MASK;
  unsigned long left = (lpaddr + psize - address) >> 12;
  if (left < cpa->numpages) cpa->numpages = left;

  pgd_t old = *kpte;
  unsigned long old_pfn = (old & PDE_LARGE_FRAME_MASK) >> 12;
  pgprot_t old_prot = large_to_4k(old);
  pgprot_t req_prot = (old_prot & ~cpa->mask_clr) | cpa->mask_set;
  req_prot = k4_to_large(req_prot & PTE_FLAGS_MASK);
  if (req_prot & _PAGE_PRESENT) req_prot |= _PAGE_PSE;
  else req_prot &= ~_PAGE_GLOBAL;
  cpa->pfn = old_pfn + ((address & (psize - 1)) >> 12);

  // A large mapping that breaks the read-only-data rule is split so that
  // the rule is applied to every page.
  pgprot_t chk = x86_static_protections(old_prot, lpaddr, old_pfn, lp_pages, CPA_CONFLICT);
  if (WARN_ON_ONCE(chk != old_prot)) {
    cpa->force_static_prot = 1;
    return 1;
  }
  pgprot_t old_large = old & PDE_LARGE_FLAGS_MASK;
  if (req_prot == old_large) return 0;
  if (address != lpaddr || cpa->numpages != lp_pages) return 1;
  pgprot_t new_prot = x86_static_protections(req_prot, lpaddr, old_pfn, lp_pages, CPA_DETECT);
  if (new_prot != req_prot) return 1;
  set_kernel_pde_all(address, (old & PDE_LARGE_FRAME_MASK) | new_prot);
  cpa->flags |= CPA_FLUSHTLB;
  return 0;
}

static int change_one_address(struct page_attr_request *cpa, int primary) {
  unsigned long address = cpa_address(cpa, cpa->curpage);
  if (!address && (cpa->flags & CPA_PAGES_ARRAY)) {
    // High-memory pages have no direct mapping to change.
    cpa->numpages = 1;
    return 0;
  }
  for (;;) {
    unsigned int level;
    pte_t *kpte = lookup_address(address, &level);
    if (!kpte || !*kpte) return cpa_process_fault(cpa, address, primary);
    if (level == PG_LEVEL_4K) {
      pte_t old = *kpte;
      unsigned long pfn = old >> 12;
      pgprot_t new_prot = ((old & PTE_FLAGS_MASK) & ~cpa->mask_clr) | cpa->mask_set;
      new_prot &= PTE_FLAGS_MASK;
      new_prot = x86_static_protections(new_prot, address, pfn, 1, CPA_PROTECT);
      new_prot = fix_protection(new_prot);
      pte_t new_pte = (pfn << 12) | new_prot;
      cpa->pfn = pfn;
      if (new_pte != old) {
        WRITE_ONCE(*kpte, new_pte);
        cpa->flags |= CPA_FLUSHTLB;
      }
      cpa->numpages = 1;
      return 0;
    }
    int split = should_split_large_page(kpte, address, cpa);
    if (split <= 0) return split;
    int err = split_large_page(cpa, kpte, address);
    if (err) return err;
  }
}

static int change_page_attr_set_clr_inner(struct page_attr_request *cpa, int checkalias);

static int cpa_process_alias(struct page_attr_request *cpa, unsigned long vaddr) {
  if (!x86_direct_map_covers(cpa->pfn, cpa->pfn + 1)) return 0;
  if (within(vaddr, __PAGE_OFFSET, direct_map_end())) return 0;
  unsigned long laddr = __PAGE_OFFSET + (cpa->pfn << 12);
  struct page_attr_request alias = *cpa;
  alias.vaddr = &laddr;
  alias.flags &= ~(CPA_PAGES_ARRAY | CPA_ARRAY);
  alias.curpage = 0;
  alias.pages = nullptr;
  cpa->force_flush_all = 1;
  return change_page_attr_set_clr_inner(&alias, 0);
}

static int change_page_attr_set_clr_inner(struct page_attr_request *cpa, int checkalias) {
  unsigned long numpages = cpa->numpages, rempages = numpages;
  int ret = 0;
  while (rempages) {
    cpa->numpages = (cpa->flags & (CPA_ARRAY | CPA_PAGES_ARRAY)) ? 1 : rempages;
    unsigned long vaddr = cpa_address(cpa, cpa->curpage);
    ret = change_one_address(cpa, checkalias);
    if (ret) break;
    if (checkalias && vaddr) {
      ret = cpa_process_alias(cpa, vaddr);
      if (ret) break;
    }
    BUG_ON(!cpa->numpages || cpa->numpages > rempages);
    rempages -= cpa->numpages;
    cpa->curpage += cpa->numpages;
  }
  // The flush walks the whole request again.
  cpa->numpages = numpages;
  cpa->curpage = 0;
  return ret;
}

// ---- flushing -----------------------------------------------------------

static inline bool irqs_disabled_now(void) { return !(native_save_fl() & 0x200); }

static void cpa_flush_all(bool cache) {
  BUG_ON(irqs_disabled_now() && !early_boot_irqs_off);
  x86_flush_tlb_all_cpus();
  if (cache && boot_cpu_data.x86 >= 4) __asm__ __volatile__("wbinvd" ::: "memory");
}

static unsigned int clflush_line(void) {
  unsigned int s = boot_cpu_data.clflush_size;
  return s ? s : 64;
}

static void clflush_range_nobarrier(unsigned long addr, unsigned int size) {
  unsigned int line = clflush_line();
  for (unsigned long p = addr & ~(unsigned long)(line - 1); p < addr + size; p += line)
    __asm__ __volatile__("clflush %0" : "+m"(*(volatile char *)p));
}

void clflush_cache_range(void *vaddr, unsigned int size) {
  __asm__ __volatile__("mfence" ::: "memory");
  clflush_range_nobarrier((unsigned long)vaddr, size);
  __asm__ __volatile__("mfence" ::: "memory");
}

static void cpa_flush(struct page_attr_request *cpa, bool cache) {
  BUG_ON(irqs_disabled_now() && !early_boot_irqs_off);
  if (cache && !boot_cpu_has(X86_FEATURE_CLFLUSH)) {
    cpa_flush_all(cache);
    return;
  }
  if (cpa->force_flush_all || cpa->numpages > tlb_single_page_flush_ceiling) {
    x86_flush_tlb_all_cpus();
  } else {
    for (unsigned long i = 0; i < cpa->numpages; i++) {
      unsigned long a = cpa_address(cpa, i);
      if (a) x86_flush_tlb_one_kernel(a);
    }
  }
  if (!cache) return;
  __asm__ __volatile__("mfence" ::: "memory");
  for (unsigned long i = 0; i < cpa->numpages; i++) {
    unsigned long a = cpa_address(cpa, i);
    unsigned int level;
    pte_t *pte = a ? lookup_address(a, &level) : nullptr;
    if (pte && (*pte & _PAGE_PRESENT)) clflush_range_nobarrier(a, 4096);
  }
  __asm__ __volatile__("mfence" ::: "memory");
}

// ---- the entry point -----------------------------------------------------

// Lingering mappings the memory manager keeps (idle high-memory kmaps,
// lazily freed vmalloc ranges) go first, so no alias keeps old attributes.

int x86_change_page_attr(unsigned long *addr, unsigned long numpages, pgprot_t mask_set,
                         pgprot_t mask_clr, int force_split, unsigned int in_flag, struct page **pages) {
  if (mask_set & _PAGE_PRESENT) mask_set &= __default_kernel_pte_mask;
  if (!mask_set && !mask_clr && !force_split) return 0;
  if (in_flag & CPA_ARRAY) {
    for (unsigned long i = 0; i < numpages; i++) {
      if (addr[i] & 0xfff) {
        addr[i] &= PTE_FRAME_MASK;
        WARN_ON_ONCE(1);
      }
    }
  } else if (!(in_flag & CPA_PAGES_ARRAY)) {
    if (*addr & 0xfff) {
      *addr &= PTE_FRAME_MASK;
      WARN_ON_ONCE(1);
    }
  }
  kmap_drop_unused_mappings();
  vm_unmap_aliases();

  struct page_attr_request cpa = {};
  cpa.vaddr = addr;
  cpa.pages = pages;
  cpa.numpages = numpages;
  cpa.mask_set = mask_set;
  cpa.mask_clr = mask_clr;
  cpa.force_split = force_split ? 1 : 0;
  cpa.flags = in_flag & (CPA_ARRAY | CPA_PAGES_ARRAY);
  int checkalias = !((in_flag & CPA_NO_CHECK_ALIAS) && (mask_set | mask_clr));

  int ret = change_page_attr_set_clr_inner(&cpa, checkalias);
  if (!(cpa.flags & CPA_FLUSHTLB)) return ret;
  bool cache = x86_pgprot_to_cachemode(mask_set) != _PAGE_CACHE_MODE_WB;
  if (ret) {
    cpa_flush_all(cache);
    return ret;
  }
  cpa_flush(&cpa, cache);
  return ret;
}

static int change_page_attr_set(unsigned long addr, int numpages, pgprot_t set) {
  return x86_change_page_attr(&addr, numpages, set, 0, 0, 0, nullptr);
}
static int change_page_attr_clear(unsigned long addr, int numpages, pgprot_t clr) {
  return x86_change_page_attr(&addr, numpages, 0, clr, 0, 0, nullptr);
}

// ---- cache modes -------------------------------------------------------------

int x86_set_memory_uc_noreserve(unsigned long addr, int numpages) {
  return change_page_attr_set(addr, numpages, cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS));
}

int x86_set_memory_wc_noreserve(unsigned long addr, int numpages) {
  int ret = change_page_attr_set(addr, numpages, cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS));
  if (!ret)
    ret = x86_change_page_attr(&addr, numpages, cachemode2protval(_PAGE_CACHE_MODE_WC),
                               _PAGE_CACHE_MASK, 0, 0, nullptr);
  return ret;
}

int x86_set_memory_wt_noreserve(unsigned long addr, int numpages) {
  return change_page_attr_set(addr, numpages, cachemode2protval(_PAGE_CACHE_MODE_WT));
}

int x86_set_memory_wb_noreserve(unsigned long addr, int numpages) {
  return change_page_attr_clear(addr, numpages, _PAGE_CACHE_MASK);
}

static inline u64 range_phys(unsigned long addr) { return (u64)__pa(addr); }

int set_memory_uc(unsigned long addr, int numpages) {
  u64 start = range_phys(addr);
  int ret = memtype_reserve(start, start + (u64)numpages * 4096, _PAGE_CACHE_MODE_UC_MINUS, nullptr);
  if (ret) return ret;
  ret = x86_set_memory_uc_noreserve(addr, numpages);
  if (ret) memtype_free(start, start + (u64)numpages * 4096);
  return ret;
}

int set_memory_wc(unsigned long addr, int numpages) {
  u64 start = range_phys(addr);
  int ret = memtype_reserve(start, start + (u64)numpages * 4096, _PAGE_CACHE_MODE_WC, nullptr);
  if (ret) return ret;
  ret = x86_set_memory_wc_noreserve(addr, numpages);
  if (ret) memtype_free(start, start + (u64)numpages * 4096);
  return ret;
}

int set_memory_wb(unsigned long addr, int numpages) {
  int ret = x86_set_memory_wb_noreserve(addr, numpages);
  if (ret) return ret;
  u64 start = range_phys(addr);
  memtype_free(start, start + (u64)numpages * 4096);
  return 0;
}

int set_pages_uc(struct page *page, int numpages) {
  return set_memory_uc((unsigned long)lowmem_page_address(page), numpages);
}

int set_pages_wb(struct page *page, int numpages) {
  return set_memory_wb((unsigned long)lowmem_page_address(page), numpages);
}

static int pages_array_set_type(struct page **pages, int count, enum page_cache_mode mode) {
  int i;
  for (i = 0; i < count; i++) {
    if (PageHighMem(pages[i])) continue;
    u64 start = (u64)page_to_pfn(pages[i]) << 12;
    if (memtype_reserve(start, start + 4096, mode, nullptr)) goto err_out;
  }
  {
    enum page_cache_mode first = mode == _PAGE_CACHE_MODE_WC ? _PAGE_CACHE_MODE_UC_MINUS : mode;
    int ret = x86_change_page_attr(nullptr, count, cachemode2protval(first), 0, 0, CPA_PAGES_ARRAY, pages);
    if (!ret && mode == _PAGE_CACHE_MODE_WC)
      ret = x86_change_page_attr(nullptr, count, cachemode2protval(_PAGE_CACHE_MODE_WC),
                                 _PAGE_CACHE_MASK, 0, CPA_PAGES_ARRAY, pages);
    if (!ret) return 0;
  }
  i = count;
err_out:
  for (int j = 0; j < i; j++) {
    if (PageHighMem(pages[j])) continue;
    u64 start = (u64)page_to_pfn(pages[j]) << 12;
    memtype_free(start, start + 4096);
  }
  return -EINVAL;
}

int set_pages_array_uc(struct page **pages, int count) {
  return pages_array_set_type(pages, count, _PAGE_CACHE_MODE_UC_MINUS);
}
int set_pages_array_wc(struct page **pages, int count) {
  return pages_array_set_type(pages, count, _PAGE_CACHE_MODE_WC);
}
int set_pages_array_wt(struct page **pages, int count) {
  return pages_array_set_type(pages, count, _PAGE_CACHE_MODE_WT);
}

int set_pages_array_wb(struct page **pages, int count) {
  int ret = x86_change_page_attr(nullptr, count, 0, _PAGE_CACHE_MASK, 0, CPA_PAGES_ARRAY, pages);
  if (ret) return ret;
  for (int i = 0; i < count; i++) {
    if (PageHighMem(pages[i])) continue;
    u64 start = (u64)page_to_pfn(pages[i]) << 12;
    memtype_free(start, start + 4096);
  }
  return 0;
}

// ---- protection, presence, global ---------------------------------------

int x86_pages_make_readonly(unsigned long addr, int numpages) {
  return change_page_attr_clear(addr, numpages, _PAGE_RW);
}
int x86_pages_make_writable(unsigned long addr, int numpages) {
  return change_page_attr_set(addr, numpages, _PAGE_RW);
}
int x86_set_pages_ro(struct page *page, int numpages) {
  return x86_pages_make_readonly((unsigned long)lowmem_page_address(page), numpages);
}
int x86_set_pages_rw(struct page *page, int numpages) {
  return x86_pages_make_writable((unsigned long)lowmem_page_address(page), numpages);
}
int x86_pages_make_nonpresent(unsigned long addr, int numpages) {
  return change_page_attr_clear(addr, numpages, _PAGE_PRESENT);
}
int x86_pages_make_nonpresent_noalias(unsigned long addr, int numpages) {
  return x86_change_page_attr(&addr, numpages, 0, _PAGE_PRESENT, 0, CPA_NO_CHECK_ALIAS, nullptr);
}
int x86_pages_make_global(unsigned long addr, int numpages) {
  return change_page_attr_set(addr, numpages, _PAGE_GLOBAL);
}
int x86_pages_make_nonglobal(unsigned long addr, int numpages) {
  return change_page_attr_clear(addr, numpages, _PAGE_GLOBAL);
}
int x86_pages_split_4k(unsigned long addr, int numpages) {
  return x86_change_page_attr(&addr, numpages, 0, 0, 1, 0, nullptr);
}
int x86_pages_set_protection(unsigned long addr, int numpages, pgprot_t prot) {
  return x86_change_page_attr(&addr, numpages, prot, ~prot, 0, 0, nullptr);
}
// No execute-disable bit and no memory encryption in this paging mode.
int x86_pages_make_executable(unsigned long, int) { return 0; }
int x86_pages_make_nonexecutable(unsigned long, int) { return 0; }
int set_memory_encrypted(unsigned long, int) { return 0; }
int set_memory_decrypted(unsigned long, int) { return 0; }

// Changes of single direct-mapping pages without alias processing and
// without a flush: the callers flush.
static int direct_map_change(struct page *page, pgprot_t set, pgprot_t clr) {
  unsigned long addr = (unsigned long)lowmem_page_address(page);
  struct page_attr_request cpa = {};
  cpa.vaddr = &addr;
  cpa.numpages = 1;
  cpa.mask_set = set;
  cpa.mask_clr = clr;
  return change_page_attr_set_clr_inner(&cpa, 0);
}

int x86_direct_map_page_invalidate(struct page *page) {
  return direct_map_change(page, 0, _PAGE_PRESENT | _PAGE_RW);
}
int x86_direct_map_page_restore(struct page *page) {
  return direct_map_change(page, _PAGE_PRESENT | _PAGE_RW, 0);
}

void x86_kernel_map_pages(struct page *page, int numpages, int enable) {
  if (PageHighMem(page)) return;
  unsigned long addr = (unsigned long)lowmem_page_address(page);
  struct page_attr_request cpa = {};
  cpa.vaddr = &addr;
  cpa.numpages = numpages;
  if (enable) cpa.mask_set = _PAGE_PRESENT | _PAGE_RW;
  else cpa.mask_clr = _PAGE_PRESENT | _PAGE_RW;
  change_page_attr_set_clr_inner(&cpa, 0);
  __flush_tlb_all();
}

// ---- the kernel-entry writer ------------------------------------------------

void x86_set_kernel_pte(unsigned long vaddr, pte_t entry) {
  pgd_t pgd = swapper_pg_dir[pgd_index(vaddr)];
  BUG_ON(!(pgd & _PAGE_PRESENT) || (pgd & _PAGE_PSE));
  WRITE_ONCE(pde_table(pgd)[pte_index(vaddr)], entry);
  x86_flush_tlb_one_kernel(vaddr);
}
