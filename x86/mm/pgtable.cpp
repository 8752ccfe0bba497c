// Page-table entries and the small services around them: cache-mode
// translation, protection masks, page directories and page-table pages of
// address spaces, fixmap slots, address queries and the user mmap layout.
#include "nolvo/kernel.h"
#include "nolvo/cmdline.h"
#include "nolvo/init.h"
#include "nolvo/gfp.h"
#include "nolvo/ioport.h"
#include "nolvo/mm.h"
#include "nolvo/mm_types.h"
#include "nolvo/mman.h"
#include "nolvo/random.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/swap.h"
#include "nolvo/vmstat.h"
#include "nolvo/x86/bugs.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/e820.h"
#include "nolvo/x86/fixmap.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/set_memory.h"
#include "nolvo/x86/thread_state.h"
#include "nolvo/x86/tlbflush.h"
#include "nolvo/x86/vmalloc_early.h"

// ---- cache modes ------------------------------------------------------------

// Before PAT is set up WC, WT and WP fall back to UC-.
static u16 cachemode2pte_tbl[_PAGE_CACHE_MODE_NUM] = {
    0, _PAGE_PCD, _PAGE_PCD, _PAGE_PCD | _PAGE_PWT, _PAGE_PCD, _PAGE_PCD, 0, 0,
};
static u8 pte2cachemode_tbl[8] = {
    _PAGE_CACHE_MODE_WB,       _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC,
    _PAGE_CACHE_MODE_WB,       _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC,
};

static const char *const cache_mode_names[] = {
    "write-back", "write-combining", "uncached-minus", "uncached", "write-through", "write-protected",
};

const char *cache_mode_name(unsigned int mode) {
  return mode < ARRAY_SIZE(cache_mode_names) ? cache_mode_names[mode] : "broken";
}

// The 3-bit table index of entry bits: PWT bit 0, PCD bit 1, PAT bit 2.
static inline unsigned int cache_bits_to_index(u32 bits) {
  return ((bits & _PAGE_PWT) ? 1 : 0) | ((bits & _PAGE_PCD) ? 2 : 0) | ((bits & _PAGE_PAT) ? 4 : 0);
}
static inline u32 index_to_cache_bits(unsigned int i) {
  return ((i & 1) ? _PAGE_PWT : 0) | ((i & 2) ? _PAGE_PCD : 0) | ((i & 4) ? _PAGE_PAT : 0);
}

u32 cachemode2protval(enum page_cache_mode mode) {
  if (mode == _PAGE_CACHE_MODE_WB) return 0;
  return mode < _PAGE_CACHE_MODE_NUM ? cachemode2pte_tbl[mode] : 0;
}

enum page_cache_mode x86_pgprot_to_cachemode(pgprot_t prot) {
  if (!(prot & _PAGE_CACHE_MASK)) return _PAGE_CACHE_MODE_WB;
  return (enum page_cache_mode)pte2cachemode_tbl[cache_bits_to_index(prot)];
}

void x86_set_cachemode_entry(unsigned int index, enum page_cache_mode mode) {
  BUG_ON(index > 7 || mode >= _PAGE_CACHE_MODE_NUM);
  // Index 0 is what entries without cache bits use: it must be WB.
  BUG_ON(!index && mode != _PAGE_CACHE_MODE_WB);
  cachemode2pte_tbl[mode] = (u16)index_to_cache_bits(index);
  pte2cachemode_tbl[index] = (u8)mode;
}

bool x86_pat_has_wp(void) {
  u32 bits = cachemode2pte_tbl[_PAGE_CACHE_MODE_WP];
  return pte2cachemode_tbl[cache_bits_to_index(bits)] == _PAGE_CACHE_MODE_WP;
}

// ---- masks and layout values --------------------------------------------------

u32 __supported_pte_mask = ~_PAGE_GLOBAL;
u32 __default_kernel_pte_mask = ~_PAGE_GLOBAL;

unsigned long __FIXADDR_TOP = DEFAULT_FIXADDR_TOP;
int fixmaps_set;

// ---- fixmap slots --------------------------------------------------------------

void x86_fixmap_map(unsigned int idx, u64 phys, pgprot_t prot) {
  BUG_ON(idx >= __end_of_fixed_addresses);
  prot &= __supported_pte_mask;
  prot = x86_kernel_prot(prot);
  pte_t entry = prot ? (((u32)phys & PTE_FRAME_MASK) | prot) : 0;
  x86_set_kernel_pte(fix_to_virt(idx), entry);
  fixmaps_set++;
}

// "reservetop=size": moves the fixmap top down so that the size stays free
// at the top of the address space.
static int __init parse_reservetop(char *arg) {
  if (!arg) return -EINVAL;
  unsigned long address = (unsigned long)memparse(arg, &arg);
  unsigned long reserve = ALIGN_UP(address, 4096UL);
  BUG_ON(fixmaps_set > 0);
  unsigned long top = ALIGN_DOWN(-reserve, PGDIR_SIZE) - 4096;
  pr_info("Reserving virtual address space above 0x%08lx (rounded to 0x%08lx)\n", -reserve,
          top + 4096);
  __FIXADDR_TOP = top;
  // The boot-time slots moved with the top: their page table follows.
  if (early_ioremap_ready) early_ioremap_setup();
  return 0;
}
early_param("reservetop", parse_reservetop);

// ---- page directories -------------------------------------------------------

LIST_HEAD(page_directory_list);

pgd_t *x86_page_directory_alloc(struct mm_struct *mm) {
  pgd_t *pgd = (pgd_t *)__get_free_pages(GFP_KERNEL_ACCOUNT | __GFP_ZERO, 0);
  if (!pgd) return nullptr;
  mm->pgd = (unsigned long *)pgd;
  memcpy(pgd + KERNEL_PGD_BOUNDARY, swapper_pg_dir + KERNEL_PGD_BOUNDARY,
         KERNEL_PGD_PTRS * sizeof(pgd_t));
  struct page *page = virt_to_page(pgd);
  page->private_data = (unsigned long)mm;
  list_add(&page->lru, &page_directory_list);
  return pgd;
}

void x86_page_directory_free(struct mm_struct *mm, pgd_t *pgd) {
  (void)mm;
  if (!pgd) return;
  struct page *page = virt_to_page(pgd);
  list_del(&page->lru);
  page->private_data = 0;
  free_pages((unsigned long)pgd, 0);
}

pgd_t *x86_page_directory_first(void) {
  if (list_empty(&page_directory_list)) return nullptr;
  return (pgd_t *)lowmem_page_address(list_first_entry(&page_directory_list, struct page, lru));
}

pgd_t *x86_page_directory_next(pgd_t *pgd) {
  struct page *page = virt_to_page(pgd);
  if (page->lru.next == &page_directory_list) return nullptr;
  return (pgd_t *)lowmem_page_address(list_entry(page->lru.next, struct page, lru));
}

// ---- page-table pages of address spaces ------------------------------------------

unsigned int pgtable_user_gfp = PGALLOC_USER_GFP;

static int __init setup_userpte(char *arg) {
  if (!arg) return -EINVAL;
  // Page-table pages of processes stay out of high memory.
  if (!strcmp(arg, "nohigh")) {
    pgtable_user_gfp &= ~PGALLOC_HIGHMEM_GFP;
    return 0;
  }
  return -EINVAL;
}
early_param("userpte", setup_userpte);

struct page *x86_pte_page_alloc(struct mm_struct *mm) {
  (void)mm;
  struct page *page = alloc_pages(pgtable_user_gfp, 0);
  if (!page) return nullptr;
  __SetPageTable(page);
  inc_zone_page_state(page, NR_PAGETABLE);
  return page;
}

// The page goes to the memory manager's gather; without one the TLB is
// flushed at once and the page freed after it.
void x86_pte_page_free_deferred(struct tlb_gather *tlb, struct page *pte_page) {
  __ClearPageTable(pte_page);
  dec_zone_page_state(pte_page, NR_PAGETABLE);
  if (tlb) {
    if (tlb_gather_add_page(tlb, pte_page)) tlb_gather_flush(tlb);
    return;
  }
  __flush_tlb_all();
  __free_pages(pte_page, 0);
}

int x86_pte_update_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep,
                                pte_t entry, int dirty) {
  (void)vma;
  (void)address;
  int changed = READ_ONCE(*ptep) != entry;
  if (changed && dirty) WRITE_ONCE(*ptep, entry);
  return changed;
}

// One bit-test-and-reset, so that a dirty bit the processor sets meanwhile
// is not lost.
static int pte_test_and_clear_accessed(pte_t *ptep) {
  unsigned char was;
  __asm__ __volatile__("btrl %2, %0\n\tsetc %1" : "+m"(*ptep), "=q"(was) : "Ir"(5) : "memory", "cc");
  return was;
}

int x86_pte_test_and_clear_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep) {
  (void)vma;
  (void)address;
  return pte_test_and_clear_accessed(ptep);
}

int x86_pte_clear_accessed(struct vm_area_struct *vma, unsigned long address, pte_t *ptep) {
  (void)vma;
  (void)address;
  return pte_test_and_clear_accessed(ptep);
}

// ---- address queries --------------------------------------------------------

// Beyond the conditions the layout gives (kernel half, outside the vmalloc
// area, below the fixmap), the address must lie below high_memory: the
// persistent-kmap and CPU-entry areas are not direct-mapped even when their
// frame numbers would be below the number of frames.
bool __virt_addr_valid(unsigned long x) {
  if (x < __PAGE_OFFSET) return false;
  if (vmalloc_area_known && x >= vmalloc_start() && x < vmalloc_end()) return false;
  if (x >= fixaddr_start()) return false;
  if (high_memory && x >= (unsigned long)high_memory) return false;
  return ((x - __PAGE_OFFSET) >> 12) < max_pfn;
}

bool x86_direct_map_covers(unsigned long start_pfn, unsigned long end_pfn) {
  for (int i = 0; i < nr_pfn_mapped; i++)
    if (start_pfn >= pfn_mapped[i].start && end_pfn <= pfn_mapped[i].end) return true;
  return false;
}

int x86_devmem_page_allowed(unsigned long pfn) {
  u64 addr = (u64)pfn << 12;
  // RAM as the resource tree has it: also the RAM the kernel keeps for
  // itself (boot-loader data), which the memory map types apart.
  if (region_intersects((resource_size_t)addr, 4096, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE) != REGION_DISJOINT)
    return pfn < 256 ? 2 : 0;
  if (iomem_page_is_exclusive(addr)) return pfn < 256 ? 1 : 0;
  return 1;
}

unsigned long x86_max_swapfile_pages(void) {
  unsigned long pages = swap_max_pages_generic();
  if (boot_cpu_has_bug(X86_BUG_L1TF)) {
    bool off = l1tf_mode == L1TF_MITIGATION_OFF;
    unsigned int bits = boot_cpu_data.cache_bits;
    if (!off && bits > 13) {
      unsigned long l1tf_limit = bits - 13 >= 32 ? ~0UL : 1UL << (bits - 13);
      pages = min(l1tf_limit, pages);
    }
  }
  return pages;
}

bool x86_phys_range_ok(u64 phys, size_t count) {
  if (!count) return true;
  return phys + count - 1 <= (u64)__pa((unsigned long)high_memory - 1);
}

bool x86_mmap_phys_range_ok(unsigned long, size_t) { return true; }
bool x86_pfn_prot_change_ok(unsigned long, pgprot_t) { return true; }
const char *x86_vma_special_name(struct vm_area_struct *) { return nullptr; }

// ---- user mmap layout -------------------------------------------------------

int sysctl_legacy_va_layout;
unsigned int mmap_rnd_bits = MMAP_RND_BITS_DEFAULT;

unsigned long x86_mmap_random_offset(unsigned int task_flags) {
  if (!(task_flags & PF_RANDOMIZE)) return 0;
  u32 rnd = get_random_u32();
  return (unsigned long)(rnd & ((1u << mmap_rnd_bits) - 1)) << 12;
}

void x86_mmap_layout_compute(struct x86_mmap_layout *l, unsigned int personality,
                             unsigned int task_flags, unsigned long stack_limit) {
  unsigned long rnd = x86_mmap_random_offset(task_flags);
  l->bottom_up = (personality & ADDR_COMPAT_LAYOUT) || sysctl_legacy_va_layout;
  l->mmap_legacy_base = MMAP_LEGACY_BASE + rnd;
  if (l->bottom_up) {
    l->mmap_base = l->mmap_legacy_base;
    return;
  }
  unsigned long gap = stack_limit;
  unsigned long pad = stack_guard_gap;
  if (task_flags & PF_RANDOMIZE) pad += 0x7ff000;
  if (gap + pad > gap) gap += pad;
  gap = clamp(gap, MMAP_GAP_MIN, MMAP_GAP_MAX);
  l->mmap_base = ALIGN_UP(TASK_SIZE - gap - rnd, 4096UL);
}

unsigned long x86_mmap_base_for(const struct x86_mmap_layout *l, bool legacy) {
  return legacy ? l->mmap_legacy_base : l->mmap_base;
}

void x86_choose_mmap_layout(struct mm_struct *mm) {
  struct x86_mmap_layout l;
  struct task_struct *t = current_task;
  x86_mmap_layout_compute(&l, x86_task_personality(t), t->flags, rlimit_cur(RLIMIT_STACK));
  mm->pick_unmapped_area = l.bottom_up ? pick_area_bottom_up : pick_area_top_down;
  mm->map_base = l.mmap_base;
}

bool x86_mmap_hint_ok(unsigned long addr, unsigned long len) {
  if (TASK_SIZE - len < addr) return false;
  return (addr > TASK_SIZE) == (addr + len > TASK_SIZE);
}
