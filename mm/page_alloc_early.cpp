// Page allocator entry points in their smallest form, served by the boot memory allocator from low memory until the real ones replace these weak definitions.
#include "nolvo/kernel.h"
#include "nolvo/gfp.h"
#include "nolvo/memblock.h"
#include "nolvo/mm_types.h"
#include "nolvo/slab.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/vmalloc_early.h"

__weak unsigned long __get_free_pages(gfp_t flags, unsigned int order) {
  if (order >= MAX_ORDER || !memblock_live) return 0;
  phys_addr_t size = (phys_addr_t)4096 << order;
  void *p = (flags & __GFP_ZERO) ? memblock_alloc(size, size) : memblock_alloc_try_nid_raw(size, size, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
  return (unsigned long)p;
}

__weak unsigned long get_zeroed_page(gfp_t flags) { return __get_free_pages(flags | __GFP_ZERO, 0); }

__weak void free_pages(unsigned long addr, unsigned int order) {
  if (!addr || !memblock_live) return;
  memblock_free((phys_addr_t)__pa(addr), (phys_addr_t)4096 << order);
}

// Page records exist once the memory map does; before that no record can
// be handed out.
__weak struct page *__alloc_pages_nodemask(gfp_t flags, unsigned int order, int, const unsigned long *) {
  if (!mem_map) return nullptr;
  unsigned long addr = __get_free_pages(flags & ~__GFP_HIGHMEM, order);
  return addr ? virt_to_page((void *)addr) : nullptr;
}

__weak void __free_pages(struct page *page, unsigned int order) {
  if (page && !PageHighMem(page)) free_pages((unsigned long)lowmem_page_address(page), order);
}

__weak struct page *mem_map;

// Start-up memory released at the end of boot goes back to the boot
// allocator's free ranges, poisoned first.
__weak unsigned long reserved_range_release(void *start, void *end, int poison, const char *s) {
  unsigned long b = ALIGN_UP((unsigned long)start, 4096UL), e = ALIGN_DOWN((unsigned long)end, 4096UL);
  if (b >= e) return 0;
  if ((unsigned int)poison <= 0xff) memset((void *)b, poison, e - b);
  if (memblock_live) memblock_free((phys_addr_t)__pa(b), (phys_addr_t)(e - b));
  unsigned long pages = (e - b) >> 12;
  if (s) pr_info("Freeing %s memory: %ldK\n", s, (long)(pages << 2));
  return pages;
}
