// Boot construction of the kernel page tables: the page-size probe, the
// split between low and high memory, the direct mapping of low memory into
// swapper_pg_dir, the kmap page tables, the supervisor write-protection
// check, and at the end of start-up the write protection of kernel text and
// the freeing of start-up memory.
#include "nolvo/kernel.h"
#include "nolvo/x86/e820.h"
#include "nolvo/cmdline.h"
#include "nolvo/gfp.h"
#include "nolvo/init.h"
#include "nolvo/memblock.h"
#include "nolvo/mm.h"
#include "nolvo/mm_types.h"
#include "nolvo/sched.h"
#include "nolvo/startup.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/extable.h"
#include "nolvo/x86/fixmap.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/set_memory.h"
#include "nolvo/x86/tlbflush.h"
#include "nolvo/x86/vmalloc_early.h"

#ifndef X86_FEATURE_GBPAGES
#define X86_FEATURE_GBPAGES (1 * 32 + 26)
#endif

// ---- state ----------------------------------------------------------------

__page_aligned_bss pgd_t swapper_pg_dir[PTRS_PER_PGD];

// First virtual address past the direct mapping, set by x86_report_lowmem; iounmap ignores
// addresses up to and including it.
void *high_memory;
bool vmalloc_area_known;
unsigned long vmalloc_reserve = VMALLOC_RESERVE_DEFAULT;
// High memory is the half-open frame range [highstart_pfn, highend_pfn); the two are equal when
// there is none.
unsigned long highstart_pfn, highend_pfn;
unsigned long highmem_pages;
unsigned long max_pfn_mapped, max_low_pfn_mapped;
// Low end of the window [min_pfn_mapped, max_pfn_mapped) in which x86_alloc_low_pages looks for
// page-table frames. The mapping loops move it as they progress.
static unsigned long min_pfn_mapped;
bool after_bootmem;
unsigned int page_size_mask;
bool direct_gbpages;

// Half-open frame ranges already in the direct mapping, kept sorted by start, with touching and
// overlapping ranges merged.
struct pfn_range pfn_mapped[E820_MAX_ENTRIES_MAPPED];
int nr_pfn_mapped;

// The persistent-kmap page table.
pte_t *pkmap_page_table;

// Bytes of RAM that the direct mapping can cover: the space from __PAGE_OFFSET to the end of the
// vmalloc area, less the vmalloc reserve. A larger reserve therefore means less low memory.
unsigned long x86_maxmem(void) { return vmalloc_end() - __PAGE_OFFSET - vmalloc_reserve; }

// A megabyte is 256 pages of 4 KiB, so this shifts right by 8 and drops a partial megabyte: 1000
// pages give 3.
static inline unsigned long pages_to_mb(unsigned long pages) { return pages >> (20 - 12); }

// ---- set-up words -------------------------------------------------------

static int __init parse_highmem(char *arg) {
  if (!arg) return -EINVAL;
  // The size is given in bytes, with the usual K, M or G suffix, and is kept in pages: 512M
  // becomes 131072. It stays a request until x86_compute_lowmem_split accepts, trims or drops it.
  highmem_pages = (unsigned long)(memparse(arg, &arg) >> 12);
  return 0;
}
early_param("highmem", parse_highmem);

static int __init parse_vmalloc(char *arg) {
  if (!arg) return -EINVAL;
  // Room for the vmalloc area and its guard gap.  A size beyond the address
  // space saturates; the low-memory split refuses what does not fit.
  unsigned long long size = memparse(arg, &arg);
  vmalloc_reserve = size < ULONG_MAX - VMALLOC_OFFSET ? (unsigned long)size + VMALLOC_OFFSET : ULONG_MAX;
  return 0;
}
early_param("vmalloc", parse_vmalloc);

// There is no execute-disable bit in this paging mode: the word is taken
// and changes nothing.
static int __init parse_noexec(char *arg) { return arg ? 0 : -EINVAL; }
early_param("noexec", parse_noexec);

static int __init parse_direct_gbpages_on(char *) {
  // This records a wish. x86_probe_page_sizes clears it again when the processor lacks the
  // feature.
  direct_gbpages = true;
  return 0;
}
early_param("gbpages", parse_direct_gbpages_on);

static int __init parse_direct_gbpages_off(char *) {
  direct_gbpages = false;
  return 0;
}
early_param("nogbpages", parse_direct_gbpages_off);

// ---- CR4 at boot ------------------------------------------------------------

static void __init boot_cr4_set(unsigned long bits) {
  // The bits are added to the shadow and the whole shadow is written, so CR4 bits recorded there
  // earlier stay set.
  mmu_cr4_features |= bits;
  cr4_shadow |= bits;
  raw_write_cr4(cr4_shadow);
}

void __init x86_probe_page_sizes(void) {
  if (boot_cpu_has(X86_FEATURE_PSE)) {
    page_size_mask |= PG_LEVEL_4M_MASK;
    boot_cr4_set(X86_CR4_PSE);
  } else {
    direct_gbpages = false;
  }
  if (boot_cpu_has(X86_FEATURE_PGE)) {
    boot_cr4_set(X86_CR4_PGE);
    // Protections are ANDed with __supported_pte_mask before they go into an entry, so the global
    // bit gets into the direct mapping only once it is in this mask. This has to happen before the
    // first range is mapped.
    __supported_pte_mask |= _PAGE_GLOBAL;
    __default_kernel_pte_mask |= _PAGE_GLOBAL;
  }
  if (direct_gbpages && boot_cpu_has(X86_FEATURE_GBPAGES)) {
    printk(KERN_INFO "Using GB pages for direct mapping\n");
    page_size_mask |= PG_LEVEL_1G_MASK;
  } else {
    direct_gbpages = false;
  }
}

// ---- low and high memory -----------------------------------------------------

void x86_compute_lowmem_split(struct lowmem_split *s) {
  unsigned long maxmem = s->maxmem_pfn;
  // With 1.5 GiB of RAM (max_pfn 0x60000) and room for 896 MiB (maxmem 0x38000), low memory ends
  // at 0x38000 and the remaining 0x28000 frames become high memory.
  if (s->max_pfn > maxmem) {
    s->max_low_pfn = maxmem;
    if (!s->highmem_pages) s->highmem_pages = s->max_pfn - maxmem;
    // A request smaller than what is left cuts off the top of RAM. Asking for 0x10000 pages in the
    // example above lowers max_pfn to 0x48000, and the frames beyond it are not used.
    if (s->highmem_pages + maxmem < s->max_pfn) s->max_pfn = maxmem + s->highmem_pages;
    if (s->highmem_pages + maxmem > s->max_pfn) {
      printk(KERN_WARNING "only %luMB highmem pages available, ignoring highmem size of %luMB!\n",
             pages_to_mb(s->max_pfn - maxmem), pages_to_mb(s->highmem_pages));
      // Dropping the request does not drop the high memory: highstart_pfn and highend_pfn are
      // worked out below from max_pfn and max_low_pfn, not from this count.
      s->highmem_pages = 0;
    }
    // Frame 0x100000 is the 4 GiB line (0x100000 * 4 KiB), the end of what a 32-bit page-table
    // entry can address here.
    if (s->max_pfn > 0x100000UL) {
      s->max_pfn = 0x100000UL;
      printk(KERN_WARNING "Warning: only 4GB will be used. Use a HIGHMEM64G enabled kernel!\n");
    }
  } else {
    s->max_low_pfn = s->max_pfn;
    // All RAM fits in the direct mapping, so high memory exists only on request. Refusing a
    // request as large as RAM itself also keeps the subtraction below from wrapping.
    if (s->highmem_pages >= s->max_pfn && s->highmem_pages) {
      printk(KERN_ERR "highmem size (%luMB) is bigger than pages available (%luMB)!\n",
             pages_to_mb(s->highmem_pages), pages_to_mb(s->max_pfn));
      s->highmem_pages = 0;
    }
    if (s->highmem_pages) {
      if (s->max_low_pfn - s->highmem_pages < MAXMEM_PFN_FLOOR) {
        printk(KERN_ERR "highmem size (%luMB) results in <64MB lowmem, ignoring it!\n",
               pages_to_mb(s->highmem_pages));
        s->highmem_pages = 0;
      }
      // Takes the requested pages from the top of low memory: 512 MiB of RAM (0x20000) with 128
      // MiB requested (0x8000) leaves max_low_pfn at 0x18000. A request dropped just above
      // subtracts zero.
      s->max_low_pfn -= s->highmem_pages;
    }
  }
  // Begin with an empty range at the end of RAM and move its start down only if frames lie above
  // low memory. Either way highstart_pfn ends up equal to max_low_pfn.
  s->highstart_pfn = s->highend_pfn = s->max_pfn;
  if (s->max_pfn > s->max_low_pfn) s->highstart_pfn = s->max_low_pfn;
}

// The vmalloc reserve comes out of the kernel half above the direct
// mapping: one that leaves less than the 64 MiB floor of low memory is
// refused before anything is subtracted, and the default stays.
void x86_vmalloc_reserve_check(void) {
  const unsigned long room = vmalloc_end() - __PAGE_OFFSET;
  const unsigned long floor = MAXMEM_PFN_FLOOR << 12;
  if (vmalloc_reserve <= room - floor) return;
  // parse_vmalloc added VMALLOC_OFFSET to the size, so it is taken off again here to print the
  // figure that was asked for.
  printk(KERN_ERR "vmalloc size (%luMB) results in <%luMB lowmem, ignoring it!\n",
         (vmalloc_reserve - VMALLOC_OFFSET) >> 20, floor >> 20);
  vmalloc_reserve = VMALLOC_RESERVE_DEFAULT;
}

void __init x86_find_low_pfn_range(void) {
  // Must come first: x86_maxmem subtracts vmalloc_reserve, and an oversized reserve would make
  // that result too small or wrap it.
  x86_vmalloc_reserve_check();
  struct lowmem_split s = {};
  s.max_pfn = max_pfn;
  s.maxmem_pfn = x86_maxmem() >> 12;
  s.highmem_pages = highmem_pages;
  x86_compute_lowmem_split(&s);
  // max_pfn can come back lower than it went in, when RAM is cut to the highmem request or to 4
  // GiB, so all the limits are written back together.
  max_pfn = s.max_pfn;
  max_low_pfn = s.max_low_pfn;
  highmem_pages = s.highmem_pages;
  highstart_pfn = s.highstart_pfn;
  highend_pfn = s.highend_pfn;
}

static void __init x86_report_lowmem(void) {
  printk(KERN_NOTICE "%ldMB HIGHMEM available.\n", (long)pages_to_mb(highend_pfn - highstart_pfn));
  printk(KERN_NOTICE "%ldMB LOWMEM available.\n", (long)pages_to_mb(max_low_pfn));
  // highstart_pfn equals max_low_pfn even without high memory, so this is the end of the direct
  // mapping in both cases. It is set before vmalloc_area_known announces the layout as final.
  high_memory = (void *)(__PAGE_OFFSET + (highstart_pfn << 12));
  vmalloc_area_known = true;
  printk(KERN_INFO "  mapped low ram: 0 - %08lx\n", max_pfn_mapped << 12);
  printk(KERN_INFO "  low ram: 0 - %08lx\n", max_low_pfn << 12);
}

// ---- early page-table pages ---------------------------------------------------

// The page-table buffer in the image's brk area (frames), after the start-up
// page tables, and the end of what the brk area has handed out.
#define INIT_PGT_BUF_PAGES 12
// Frames from pgt_buf_end up to, but not including, pgt_buf_top are still free; pgt_buf_end moves
// up as pages are taken.
static unsigned long pgt_buf_start, pgt_buf_end, pgt_buf_top;
static bool can_use_brk_pgt = true;
static unsigned long brk_end;
static bool brk_reserved;

static void *__init extend_brk(unsigned long size, unsigned long align) {
  // Once reserve_brk has run, the brk area no longer grows, and a late request gets nullptr
  // instead of memory outside the reservation.
  if (brk_reserved) return nullptr;
  unsigned long at = ALIGN_UP(brk_end, align);
  // brk_end has not moved yet at this point, so a request that does not fit leaves the area as it
  // was and a smaller one can still succeed.
  if (at + size > (unsigned long)__brk_limit) return nullptr;
  brk_end = at + size;
  memset((void *)at, 0, size);
  return (void *)at;
}

static void __init early_alloc_pgt_buf(void) {
  // Carry on after whatever the start-up code took from the brk area; zero means that it took
  // nothing.
  brk_end = early_brk_end ? early_brk_end : (unsigned long)__brk_base;
  void *base = extend_brk(INIT_PGT_BUF_PAGES * 4096, 4096);
  // On failure all three buffer frames stay zero, so in x86_alloc_low_pages the test 0 + num > 0
  // holds and each request goes to the other sources.
  if (!base) return;
  pgt_buf_start = __pa(base) >> 12;
  pgt_buf_end = pgt_buf_start;
  pgt_buf_top = pgt_buf_start + INIT_PGT_BUF_PAGES;
}

// No more brk handed out: what it gave lies inside the image's reservation.
static void __init reserve_brk(void) { brk_reserved = true; }

// Returns num contiguous zeroed pages by their direct-mapping address. During boot it tries the
// brk buffer first, then free memory that is already mapped, then more brk space, and panics if
// none of them can serve. Once memblock is no longer live the page allocator serves instead, and
// after_bootmem stays set from then on.
void *x86_alloc_low_pages(unsigned int num) {
  // Once the page allocator holds the memory, the boot allocator is gone.
  if (!memblock_live) after_bootmem = true;
  if (after_bootmem) {
    // The page allocator deals in powers of two, so the count is rounded up: 3 pages ask for order
    // 2, which is 4 pages.
    unsigned int order = 0;
    while ((1u << order) < num) order++;
    return (void *)__get_free_pages(GFP_ATOMIC | __GFP_ZERO, order);
  }
  unsigned long pfn;
  // The buffer is passed over when it is too short or when init_range_memory_mapping is just
  // mapping the buffer's own frames.
  if (pgt_buf_end + num > pgt_buf_top || !can_use_brk_pgt) {
    phys_addr_t ret = 0;
    // The search is confined to mapped frames because the memset below writes through the direct
    // mapping; a page from outside the window would fault. Before the first top-down step the
    // window is empty and the search is skipped.
    if (min_pfn_mapped < max_pfn_mapped)
      ret = memblock_find_in_range(min_pfn_mapped << 12, max_pfn_mapped << 12, num * 4096, 4096);
    if (ret) {
      // Finding a range does not claim it. Without the reservation the next search could return
      // the same frames.
      memblock_reserve(ret, num * 4096);
    } else if (can_use_brk_pgt) {
      void *b = extend_brk(num * 4096, 4096);
      ret = b ? __pa(b) : 0;
    }
    if (!ret) panic("alloc_low_pages: can not alloc memory");
    pfn = ret >> 12;
  } else {
    // The buffer belongs to the brk area, so taking pages from it needs no memblock reservation.
    pfn = pgt_buf_end;
    pgt_buf_end += num;
  }
  void *adr = __va(pfn << 12);
  memset(adr, 0, num * 4096UL);
  return adr;
}

// ---- the direct mapping ----------------------------------------------------

void x86_add_pfn_range_mapped(unsigned long start_pfn, unsigned long end_pfn) {
  // Insert in order, then merge every range that touches or overlaps.
  int i = 0;
  while (i < nr_pfn_mapped && pfn_mapped[i].start < start_pfn) i++;
  if (nr_pfn_mapped < E820_MAX_ENTRIES_MAPPED) {
    // Opens a gap at the insertion point. Entries with a smaller start stay in front, which keeps
    // the list sorted for the merge pass.
    memmove(&pfn_mapped[i + 1], &pfn_mapped[i], (nr_pfn_mapped - i) * sizeof(pfn_mapped[0]));
    pfn_mapped[i].start = start_pfn;
    pfn_mapped[i].end = end_pfn;
    nr_pfn_mapped++;
  } else {
    WARN_ONCE(1, "x86/mm: mapped-frame list full\n");
  }
  // out is the last finished range and j reads ahead of it. With [0, 0x100) and [0x400, 0x800) in
  // the list, adding [0x100, 0x400) collapses all three into [0, 0x800).
  int out = 0;
  for (int j = 1; j < nr_pfn_mapped; j++) {
    if (pfn_mapped[j].start <= pfn_mapped[out].end) {
      // The end only grows, so a range lying wholly inside the previous one disappears without
      // shortening it.
      if (pfn_mapped[j].end > pfn_mapped[out].end) pfn_mapped[out].end = pfn_mapped[j].end;
    } else {
      pfn_mapped[++out] = pfn_mapped[j];
    }
  }
  if (nr_pfn_mapped) nr_pfn_mapped = out + 1;
  max_pfn_mapped = max(max_pfn_mapped, end_pfn);
  // This maximum stops at frame 0x100000 (4 GiB). x86_init_mem_mapping later uses it as the boot
  // allocator's limit.
  if (start_pfn < (1UL << (32 - 12)))
    max_low_pfn_mapped = max(max_low_pfn_mapped, min(end_pfn, 1UL << (32 - 12)));
}

static int save_mr(struct map_range *mr, int nr, unsigned long start_pfn, unsigned long end_pfn,
                   unsigned int mask) {
  // An empty range adds nothing and returns the count unchanged, so x86_split_mem_range can pass a
  // head or tail that may not exist.
  if (start_pfn < end_pfn) {
    if (nr >= NR_RANGE_MR) panic("run out of range for init_memory_mapping\n");
    mr[nr].start = start_pfn << 12;
    mr[nr].end = end_pfn << 12;
    mr[nr].page_size_mask = mask;
    nr++;
  }
  return nr;
}

// Lets a small-page range use 4 MiB pages when the whole aligned area around it is RAM. The range
// keeps its own bounds; kernel_physical_mapping_init rounds down to the large page when it writes
// the entry.
static void adjust_range_page_size_mask(struct map_range *mr, int nr, unsigned int size_mask) {
  for (int i = 0; i < nr; i++) {
    if ((size_mask & PG_LEVEL_4M_MASK) && !(mr[i].page_size_mask & PG_LEVEL_4M_MASK)) {
      unsigned long start = ALIGN_DOWN(mr[i].start, PGDIR_SIZE);
      unsigned long end = ALIGN_UP(mr[i].end, PGDIR_SIZE);
      // The widened area must stay inside low memory, and an end below the start means that
      // rounding up wrapped past 4 GiB.
      if ((end >> 12) > max_low_pfn || end < start) continue;
      if (memblock_is_region_memory(start, end - start)) mr[i].page_size_mask |= PG_LEVEL_4M_MASK;
    }
  }
}

// Cuts [start, end) into at most a small-page head, a 4 MiB-page middle and a small-page tail, and
// returns how many pieces there are. For 0x100000 to 0x37fe0000 the cuts fall at 0x400000 and
// 0x37c00000. Pieces that end up with the same page size are joined again at the end.
int x86_split_mem_range(struct map_range *mr, unsigned long start, unsigned long end,
                        unsigned int size_mask) {
  const unsigned long lp = PGDIR_SIZE >> 12;
  unsigned long limit_pfn = end >> 12;
  int nr = 0;
  unsigned long pfn = start >> 12, start_pfn = pfn, end_pfn;
  // Head up to the first 4 MiB boundary; from frame 0 the whole first
  // 4 MiB uses small pages.
  end_pfn = pfn == 0 ? lp : ALIGN_UP(pfn, lp);
  // A range that ends before the boundary is all head; the middle and the tail then come out
  // empty.
  if (end_pfn > limit_pfn) end_pfn = limit_pfn;
  if (start_pfn < end_pfn) {
    nr = save_mr(mr, nr, start_pfn, end_pfn, 0);
    pfn = end_pfn;
  }
  start_pfn = ALIGN_UP(pfn, lp);
  end_pfn = ALIGN_DOWN(limit_pfn, lp);
  if (start_pfn < end_pfn) {
    nr = save_mr(mr, nr, start_pfn, end_pfn, size_mask & PG_LEVEL_4M_MASK);
    pfn = end_pfn;
  }
  // pfn stands after the last piece saved, so this is whatever remains. A range from frame 0x400
  // to 0x500 has neither head nor middle and is saved here whole.
  nr = save_mr(mr, nr, pfn, limit_pfn, 0);
  // The check for RAM asks memblock, which is usable only during boot.
  if (!after_bootmem) adjust_range_page_size_mask(mr, nr, size_mask);
  for (int i = 0; nr > 1 && i < nr - 1; i++) {
    if (mr[i].end != mr[i + 1].start || mr[i].page_size_mask != mr[i + 1].page_size_mask) continue;
    unsigned long old_start = mr[i].start;
    memmove(&mr[i], &mr[i + 1], (nr - 1 - i) * sizeof(mr[0]));
    // After the shift, slot i holds the second piece, and giving it the first one's start joins
    // the two. Stepping i back compares the joined piece with its new neighbour, so a run of three
    // also becomes one.
    mr[i--].start = old_start;
    nr--;
  }
  return nr;
}

// The page table of a directory entry, allocated when missing.
static pte_t *one_page_table_init(pgd_t *pgd) {
  // A 4 MiB entry counts as missing too, since it points at memory and not at a table. The new
  // table is zeroed, so slots that the caller does not fill are not present.
  if (!(*pgd & _PAGE_PRESENT) || (*pgd & _PAGE_PSE)) {
    pte_t *table = (pte_t *)x86_alloc_low_pages(1);
    WRITE_ONCE(*pgd, (pgd_t)__pa(table) | _PAGE_TABLE);
  }
  return pde_table(*pgd);
}

// Writes the entries for one piece in two passes. The first sets frames and page size with the
// IDENT protections and flushes the TLB; the second rewrites the same entries with their final
// protections. No flush follows the second pass here; x86_init_mem_mapping does one after loading
// CR3.
static void kernel_physical_mapping_init(unsigned long start, unsigned long end, unsigned int mask) {
  unsigned long start_pfn = start >> 12, end_pfn = end >> 12;
  bool use_pse = (mask & PG_LEVEL_4M_MASK) && boot_cpu_has(X86_FEATURE_PSE);
  for (int pass = 1; pass <= 2; pass++) {
    unsigned long pages_4m = 0, pages_4k = 0;
    unsigned long pfn = start_pfn;
    for (unsigned int idx = pgd_index(__PAGE_OFFSET + (pfn << 12)); idx < PTRS_PER_PGD && pfn < end_pfn; idx++) {
      pgd_t *pgd = &swapper_pg_dir[idx];
      if (use_pse) {
        // A piece widened by adjust_range_page_size_mask can start inside a large page. Frame
        // 0x412 is rounded down to 0x400, because a 4 MiB entry needs an aligned frame.
        pfn &= ~(PTRS_PER_PTE - 1UL);
        pgprot_t prot = pass == 1 ? PAGE_KERNEL_IDENT_LARGE : x86_kernel_prot(PAGE_KERNEL_LARGE & __supported_pte_mask);
        WRITE_ONCE(*pgd, (pgd_t)(pfn << 12) | prot);
        pages_4m++;
        pfn += PTRS_PER_PTE;
        continue;
      }
      pte_t *pte = one_page_table_init(pgd);
      // Only the first table can start part of the way in; for later ones pfn is a multiple of the
      // table size and the offset is zero.
      for (unsigned int ofs = pte_index(__PAGE_OFFSET + (pfn << 12)); ofs < PTRS_PER_PTE && pfn < end_pfn; ofs++, pfn++) {
        pgprot_t prot = pass == 1 ? PAGE_KERNEL_IDENT : x86_kernel_prot(PAGE_KERNEL & __supported_pte_mask);
        WRITE_ONCE(pte[ofs], (pte_t)(pfn << 12) | prot);
        pages_4k++;
      }
    }
    // The second pass touches the same entries, so counting there would double the totals.
    if (pass == 1) {
      x86_direct_map_count_add(PG_LEVEL_4M, (long)pages_4m);
      x86_direct_map_count_add(PG_LEVEL_4K, (long)pages_4k);
      __flush_tlb_all();
    }
  }
}

unsigned long x86_init_memory_mapping(unsigned long start, unsigned long end) {
  struct map_range mr[NR_RANGE_MR];
  int nr = x86_split_mem_range(mr, start, end, page_size_mask);
  for (int i = 0; i < nr; i++) kernel_physical_mapping_init(mr[i].start, mr[i].end, mr[i].page_size_mask);
  // Recorded only after the entries are written. Until then max_pfn_mapped does not cover the new
  // range, so page tables needed while mapping it are not taken from inside it.
  x86_add_pfn_range_mapped(start >> 12, end >> 12);
  return end;
}

// Maps the RAM of [r_start, r_end) region by region; the bytes mapped.
static unsigned long __init init_range_memory_mapping(unsigned long r_start, unsigned long r_end) {
  unsigned long mapped = 0;
  struct memblock_region *r;
  // Walking memory regions leaves the holes between them unmapped. A region outside the requested
  // range is clamped to an empty one and skipped.
  for_each_mem_region(r) {
    unsigned long start = clamp((unsigned long)r->base, r_start, r_end);
    unsigned long end = clamp((unsigned long)(r->base + r->size), r_start, r_end);
    if (start >= end) continue;
    // Page tables of the buffer may map only memory that is already
    // mapped: not the buffer's own range.
    can_use_brk_pgt = max(start, pgt_buf_end << 12) >= min(end, pgt_buf_top << 12);
    x86_init_memory_mapping(start, end);
    mapped += end - start;
    can_use_brk_pgt = true;
  }
  return mapped;
}

static void __init memory_map_top_down(unsigned long map_start, unsigned long map_end) {
  // Looks for a free, aligned 4 MiB block to begin with, so that the first step yields usable
  // memory for later page tables. Without one, mapping starts directly at map_end.
  phys_addr_t addr = memblock_find_in_range(map_start, map_end, PGDIR_SIZE, PGDIR_SIZE);
  unsigned long real_end = addr ? addr + PGDIR_SIZE : map_end;
  if (real_end > map_end) real_end = map_end;
  unsigned long step = PGDIR_SIZE, mapped = 0;
  // Page tables for lower steps come from what the higher ones mapped.
  max_pfn_mapped = 0;
  // The window now starts above max_pfn_mapped and is empty, so the first step's tables come from
  // the brk buffer. Lowering min_pfn_mapped after each step opens the window to what was just
  // mapped.
  min_pfn_mapped = real_end >> 12;
  unsigned long last_start = real_end;
  while (last_start > map_start) {
    unsigned long start;
    if (last_start > step) {
      // The -1 makes an already aligned address move down a full step: from 0x37c00000 with a 4
      // MiB step the next start is 0x37800000.
      start = ALIGN_DOWN(last_start - 1, step);
      if (start < map_start) start = map_start;
    } else {
      start = map_start;
    }
    mapped += init_range_memory_mapping(start, last_start);
    last_start = start;
    min_pfn_mapped = last_start >> 12;
    // The step grows once enough memory is mapped to supply tables for a larger one. From 4 MiB it
    // becomes 2 GiB, and the bound then stops further shifts, which would overflow to zero.
    if (mapped >= step && step <= (~0UL >> 9)) step <<= 9;
  }
  // The piece above the starting block was left out of the loop and comes last, when mapped memory
  // for its tables is at hand.
  if (real_end < map_end) init_range_memory_mapping(real_end, map_end);
}

static void __init memory_map_bottom_up(unsigned long map_start, unsigned long map_end) {
  unsigned long step = PGDIR_SIZE, mapped = 0, start = map_start;
  // Unlike the top-down case, max_pfn_mapped is not reset, so frames above map_start that the
  // start-up tables already cover can hold page tables from the first step on.
  min_pfn_mapped = start >> 12;
  while (start < map_end) {
    unsigned long next;
    if (step && map_end - start > step) {
      // The +1 moves an aligned start forward by a full step. An unaligned start such as
      // 0x01a34000 first goes to the next boundary, 0x01c00000.
      next = ALIGN_UP(start + 1, step);
      if (next > map_end) next = map_end;
    } else {
      next = map_end;
    }
    mapped += init_range_memory_mapping(start, next);
    start = next;
    if (mapped >= step && step <= (~0UL >> 9)) step <<= 9;
  }
}

// The fixmap page tables in swapper_pg_dir: the boot-time slots' table
// serves the whole fixmap, which always lies under one directory entry.
static void __init early_ioremap_page_table_range_init(void) {
  // Fixmap addresses fall as the slot index rises, so the last index gives the lowest address and
  // the first directory entry.
  unsigned int first = pgd_index(fix_to_virt(__end_of_fixed_addresses - 1));
  unsigned int last = pgd_index(__FIXADDR_TOP);
  for (unsigned int i = first; i <= last; i++) {
    pgd_t *pgd = &swapper_pg_dir[i];
    if (!(*pgd & _PAGE_PRESENT)) WRITE_ONCE(*pgd, (pgd_t)__pa(x86_alloc_low_pages(1)) | _PAGE_TABLE);
  }
}

void __init x86_init_mem_mapping(void) {
  // The buffer has to exist before anything is mapped, and the page sizes must be probed before
  // x86_init_memory_mapping reads page_size_mask.
  early_alloc_pgt_buf();
  x86_probe_page_sizes();
  unsigned long end = max_low_pfn << 12;
  // Before the direct mapping exists, the start-up tables bound what the
  // boot allocator can hand out.
  max_pfn_mapped = early_mapped_pfn_limit;
  // The first megabyte is mapped whole, without consulting the memory regions, so holes in it are
  // reachable as well.
  x86_init_memory_mapping(0, 0x100000);
  if (memblock_bottom_up()) {
    unsigned long kernel_end = __pa(_end);
    // The part above the kernel image goes first, so that its memory can supply the tables for the
    // part below.
    memory_map_bottom_up(kernel_end, end);
    memory_map_bottom_up(0x100000, kernel_end);
  } else {
    memory_map_top_down(0x100000, end);
  }
  early_ioremap_page_table_range_init();
  // Loading CR3 leaves global TLB entries in place, which is why a full flush follows.
  write_cr3(__pa(swapper_pg_dir));
  __flush_tlb_all();
  reserve_brk();
  // From here on boot allocations stay within mapped low memory, so their direct-mapping addresses
  // can be used at once.
  memblock_set_current_limit(max_low_pfn_mapped << 12);
}

// ---- after the direct mapping ------------------------------------------------

// Start-up page-table entries for RAM above the end of low memory.
static void __init clear_ptes_above_lowmem(void) {
  for (unsigned long pfn = max_low_pfn; pfn < (1UL << (32 - 12)); pfn++) {
    unsigned long va = __PAGE_OFFSET + (pfn << 12);
    // The virtual address wraps to zero after the top of the address space, and this ends the walk
    // there.
    if (va < __PAGE_OFFSET) break;
    pgd_t *pgd = &swapper_pg_dir[pgd_index(va)];
    if (!(*pgd & _PAGE_PRESENT)) break;
    if (*pgd & _PAGE_PSE) {
      // Clearing a large entry would also take away low memory that shares it, so this case stops
      // the boot.
      pr_warn("try to clear pte for ram above max_low_pfn: pfn: %lx pmd: %p pmd phys: %lx, but pmd is big page and is not using pte !\n",
              pfn, pgd, __pa(pgd));
      BUG();
    }
    pte_t *pte = pde_table(*pgd) + pte_index(va);
    // The walk ends at the first hole; leftover start-up entries are expected to follow low memory
    // without gaps.
    if (!(*pte & _PAGE_PRESENT)) break;
    printk(KERN_DEBUG "clearing pte for ram above max_low_pfn: pfn: %lx pmd: %p pmd phys: %lx pte: %p pte phys: %lx\n",
           pfn, pgd, __pa(pgd), pte, __pa(pte));
    WRITE_ONCE(*pte, 0u);
  }
  __flush_tlb_all();
}

static void __init permanent_kmaps_init(void) {
  unsigned long base = pkmap_base();
  for (unsigned int i = pgd_index(base); i <= pgd_index(base + LAST_PKMAP * 4096UL - 1); i++) {
    pgd_t *pgd = &swapper_pg_dir[i];
    if (!(*pgd & _PAGE_PRESENT)) WRITE_ONCE(*pgd, (pgd_t)__pa(x86_alloc_low_pages(1)) | _PAGE_TABLE);
  }
  // Points at the entry for the first kmap page, which need not be the first entry of its table.
  pkmap_page_table = pde_table(swapper_pg_dir[pgd_index(base)]) + pte_index(base);
}

// The memory manager's zone set-up: zone limits by frame.
void free_area_init(unsigned long *max_zone_pfn);

static void __init zone_sizes_init(void) {
  unsigned long max_zone_pfns[4];
  max_zone_pfns[0] = min(0x1000UL, max_low_pfn);  // 16 MiB for ISA DMA
  // Each limit is the frame after a zone's end, and a limit equal to the one before gives an empty
  // zone. With 512 MiB and no high memory the list is 0x1000, 0x20000, 0x20000, 0x20000.
  max_zone_pfns[1] = max_low_pfn;
  max_zone_pfns[2] = max_pfn;
  max_zone_pfns[3] = max_pfn;
  free_area_init(max_zone_pfns);
}

void __init x86_paging_init(void) {
  x86_report_lowmem();
  // Has to precede the kmap set-up, so that stale start-up entries are gone before those addresses
  // get their tables. kmap_atomic_init further needs the fixmap table that x86_init_mem_mapping
  // put into swapper_pg_dir.
  clear_ptes_above_lowmem();
  permanent_kmaps_init();
  kmap_atomic_init();
  __flush_tlb_all();
  zone_sizes_init();
}

static void __init test_wp_bit(void) {
  // The byte written is zero, so a processor that ignores write protection leaves the shared zero
  // page unchanged.
  char z = 0;
  printk(KERN_INFO "Checking if this processor honours the WP bit even in supervisor mode...");
  x86_fixmap_map(FIX_WP_TEST, __pa(empty_zero_page), PAGE_KERNEL_RO);
  // A nonzero result means that the write faulted, which is the wanted outcome here.
  if (copy_to_kernel_nofault((char *)fix_to_virt(FIX_WP_TEST), &z, 1)) {
    x86_fixmap_clear(FIX_WP_TEST);
    printk(KERN_CONT "Ok.\n");
    return;
  }
  printk(KERN_CONT "No.\n");
  panic("Nolvo doesn't support CPUs with broken WP.");
}

void __init x86_mem_init_checks(void) {
  // The kmap area must end at or below the fixmap, and the vmalloc area must not be empty;
  // overlapping areas would share page-table entries.
  BUG_ON(pkmap_base() + LAST_PKMAP * 4096UL > fixaddr_start());
  BUG_ON(vmalloc_start() >= vmalloc_end());
  test_wp_bit();
}

// ---- end of start-up -----------------------------------------------------------

void x86_protect_kernel_text(void) {
  unsigned long start = (unsigned long)_text;
  // Rounding up protects the whole page that holds the end of the read-only data, so writable data
  // must not begin in that page.
  unsigned long size = ALIGN_UP((unsigned long)__end_rodata, 4096UL) - start;
  x86_pages_make_readonly(start, (int)(size >> 12));
  printk(KERN_INFO "Write protecting kernel text and read-only data: %luk\n", size >> 10);
  kernel_set_to_readonly = true;
  // The rest of the image would become non-executable here: no such bit.
  x86_pages_make_nonexecutable((unsigned long)_sdata, (int)(((unsigned long)_end - (unsigned long)_sdata) >> 12));
}

void x86_free_init_pages(const char *what, unsigned long begin, unsigned long end) {
  unsigned long begin_aligned = ALIGN_UP(begin, 4096UL), end_aligned = ALIGN_DOWN(end, 4096UL);
  // Bounds are moved inward, since a partly covered page may hold data that is still in use:
  // 0x1010 to 0x3000 frees just 0x2000 to 0x3000.
  if (WARN_ON(begin_aligned != begin || end_aligned != end)) {
    begin = begin_aligned;
    end = end_aligned;
  }
  if (begin >= end) return;
  int pages = (int)((end - begin) >> 12);
  x86_pages_make_nonexecutable(begin, pages);
  // Pages of the image may have been made read-only, and their next owner must be able to write to
  // them.
  x86_pages_make_writable(begin, pages);
  reserved_range_release((void *)begin, (void *)end, 0xcc, what);
}

void x86_free_initrd_mem(unsigned long start, unsigned long end) {
  // The end is rounded up because the initrd's last page is released whole; the start is expected
  // to be page-aligned already.
  x86_free_init_pages("initrd", start, ALIGN_UP(end, 4096UL));
}

void x86_free_initmem(void) {
  // Must run before the release, while the contents of the start-up range are still intact.
  e820__move_tables_to_heap();
  x86_free_init_pages("unused kernel image (initmem)", (unsigned long)__init_begin,
                      (unsigned long)__init_end);
}
