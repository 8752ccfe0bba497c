// Page allocator and vmalloc-area entry points in their smallest form, served by the boot memory allocator from low memory until the real ones replace these weak definitions.
#include "nolvo/kernel.h"
#include "nolvo/gfp.h"
#include "nolvo/list.h"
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

// ---- the vmalloc area -------------------------------------------------------

// Areas are kept in address order; a new one takes the first gap that fits
// between vmalloc_start() and the end asked for, with one guard page after
// it unless the flags say otherwise.
static LIST_HEAD(vm_area_list);

__weak struct vm_struct *vmalloc_range_reserve(unsigned long size, unsigned long align,
                                               unsigned long flags, unsigned long start,
                                               unsigned long end, const void *caller) {
  if (!size) return nullptr;
  size = ALIGN_UP(size, 4096UL);
  if (!(flags & VM_NO_GUARD)) size += 4096;
  if (align < 4096) align = 4096;
  struct vm_struct *area = (struct vm_struct *)kzalloc(sizeof(*area), GFP_KERNEL);
  if (!area) return nullptr;
  unsigned long lo = max_t(start, vmalloc_start());
  unsigned long addr = ALIGN_UP(lo, align);
  struct list_head *pos = &vm_area_list;
  struct vm_struct *a;
  list_for_each_entry(a, &vm_area_list, link) {
    if (a->addr + a->size <= addr) {
      pos = &a->link;
      continue;
    }
    if (addr + size <= a->addr && addr + size > addr) break;
    addr = ALIGN_UP(a->addr + a->size, align);
    pos = &a->link;
  }
  if (addr < lo || addr + size < addr || addr + size > end) {
    kfree(area);
    return nullptr;
  }
  area->addr = addr;
  area->size = size;
  area->flags = flags;
  area->caller = caller;
  list_add(&area->link, pos);
  return area;
}

__weak struct vm_struct *vmalloc_area_find(unsigned long addr) {
  struct vm_struct *a;
  list_for_each_entry(a, &vm_area_list, link)
    if (addr >= a->addr && addr < a->addr + a->size) return a;
  return nullptr;
}

__weak struct vm_struct *vmalloc_area_remove(unsigned long addr) {
  struct vm_struct *a;
  list_for_each_entry(a, &vm_area_list, link) {
    if (a->addr != addr) continue;
    list_del(&a->link);
    vm_area_unmap_pages(a->addr, vm_area_size(a));
    return a;
  }
  return nullptr;
}

__weak void free_vm_area(struct vm_struct *area) {
  if (!area) return;
  struct vm_struct *r = vmalloc_area_remove(area->addr);
  WARN_ON(r != area);
  kfree(area);
}

__weak bool is_vmalloc_addr(const void *x) {
  unsigned long a = (unsigned long)x;
  return vmalloc_area_known && a >= vmalloc_start() && a < vmalloc_end();
}
