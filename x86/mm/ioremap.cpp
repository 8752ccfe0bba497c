// Mappings of physical ranges: boot-time early ioremap through the fixmap's
// boot slots, ioremap into the vmalloc area with a memory-type reservation,
// atomic single-page maps through the atomic fixmap slots, and the small
// /dev/mem translations.
#include "nolvo/kernel.h"
#include "nolvo/gfp.h"
#include "nolvo/io.h"
#include "nolvo/ioport.h"
#include "nolvo/memblock.h"
#include "nolvo/mm_types.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/startup.h"
#include "nolvo/x86/e820.h"
#include "nolvo/x86/fixmap.h"
#include "nolvo/x86/pat.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/set_memory.h"
#include "nolvo/x86/tlbflush.h"
#include "nolvo/x86/vmalloc_early.h"

// ---- early ioremap -----------------------------------------------------------

// The page table of the boot-time slots is the start-up fixmap table.
pte_t *bm_pte = early_fixmap_pt;
// Until early_ioremap_setup has linked the table, __early_ioremap returns nullptr.
bool early_ioremap_ready;
static unsigned int bm_pgd_index;

// The address handed out for each slot, including its offset within the page; null marks a free
// slot. prev_size keeps the size asked for, which early_iounmap compares.
static void *prev_map[FIX_BTMAPS_SLOTS];
static unsigned long prev_size[FIX_BTMAPS_SLOTS];

static inline unsigned long slot_virt(unsigned int slot) {
  // Each slot owns NR_FIX_BTMAPS consecutive pages. A lower fixmap index means a higher address,
  // so a slot starts at its highest index and later slots lie higher.
  return fix_to_virt(FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot);
}

unsigned int early_ioremap_live(void) {
  unsigned int n = 0;
  for (auto *p : prev_map) n += p != nullptr;
  return n;
}

// Installs the boot-slot page table under the directory entry of the slots,
// in the loaded directory and in swapper_pg_dir.
void early_ioremap_setup(void) {
  // The fixmap must end on a directory-entry boundary, so that the slots below it can share one
  // page table.
  BUG_ON((fix_to_virt(0) + 4096) & (PGDIR_SIZE - 1));
  // The table is wiped below, which would pull live mappings from under their users.
  BUG_ON(early_ioremap_live());
  unsigned long begin = fix_to_virt(FIX_BTMAP_BEGIN), end = fix_to_virt(FIX_BTMAP_END);
  unsigned int idx = pgd_index(begin);
  pgd_t entry = (pgd_t)__pa(bm_pte) | _PAGE_TABLE;
  // During boot the processor may run on a directory other than swapper_pg_dir, so the entry goes
  // into both.
  pgd_t *loaded = (pgd_t *)__va(read_cr3() & PTE_FRAME_MASK);
  if (early_ioremap_ready && bm_pgd_index != idx) {
    // The fixmap top moved: the old entry goes.
    if (loaded[bm_pgd_index] == entry) loaded[bm_pgd_index] = 0;
    if (swapper_pg_dir[bm_pgd_index] == entry) swapper_pg_dir[bm_pgd_index] = 0;
  }
  memset(bm_pte, 0, 4096);
  loaded[idx] = entry;
  swapper_pg_dir[idx] = entry;
  bm_pgd_index = idx;
  early_ioremap_ready = true;
  __flush_tlb_all();
  // early_set_fixmap indexes bm_pte by address alone, which works only while all the slots fall
  // under one directory entry.
  if (pgd_index(begin) != pgd_index(end)) {
    WARN_ON(1);
    printk(KERN_WARNING "pmd %p != %p\n", &swapper_pg_dir[pgd_index(begin)], &swapper_pg_dir[pgd_index(end)]);
    printk(KERN_WARNING "fix_to_virt(FIX_BTMAP_BEGIN): %08lx\n", begin);
    printk(KERN_WARNING "fix_to_virt(FIX_BTMAP_END):   %08lx\n", end);
    printk(KERN_WARNING "FIX_BTMAP_END:       %d\n", (int)FIX_BTMAP_END);
    printk(KERN_WARNING "FIX_BTMAP_BEGIN:     %d\n", (int)FIX_BTMAP_BEGIN);
  }
}

static void early_set_fixmap(unsigned int idx, u64 phys, pgprot_t prot) {
  unsigned long addr = fix_to_virt(idx);
  BUG_ON(idx < FIX_BTMAP_END || idx > FIX_BTMAP_BEGIN);
  pte_t *pte = &bm_pte[pte_index(addr)];
  // A zero prot clears the entry, which is how early_iounmap removes a page. Otherwise bits that
  // the processor does not support are masked off here, so callers need not do it.
  WRITE_ONCE(*pte, prot ? (((u32)phys & PTE_FRAME_MASK) | (prot & __supported_pte_mask)) : 0u);
  x86_flush_tlb_one_kernel(addr);
}

// Takes the first free slot, maps the pages that the byte range touches and returns the address of
// the first byte. A slot counts as taken only when prev_map is set at the end, so an early return
// leaves it free.
void *__early_ioremap(u64 phys, unsigned long size, pgprot_t prot) {
  if (!early_ioremap_ready) return nullptr;
  int slot = -1;
  for (unsigned int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
    if (!prev_map[i]) {
      slot = (int)i;
      break;
    }
  }
  if (slot < 0) {
    WARN(1, "%s(%08llx, %08lx) not found slot\n", "__early_ioremap", (unsigned long long)phys, size);
    return nullptr;
  }
  u64 last = phys + size - 1;
  // Refuses an empty range, one that wraps, and one that reaches beyond 4 GiB, which a 32-bit
  // entry cannot address.
  if (WARN_ON(!size || last < phys || last > 0xffffffffULL)) return nullptr;
  prev_size[slot] = size;
  unsigned long offset = (unsigned long)(phys & 0xfff);
  phys &= ~0xfffULL;
  // Counts the pages touched, not size / 4096: 8 bytes at 0xfed00ffc end at 0xfed01003 and need
  // two pages, with offset 0xffc.
  unsigned long nrpages = (unsigned long)((ALIGN_UP(last + 1, 4096ULL) - phys) >> 12);
  if (WARN_ON(nrpages > NR_FIX_BTMAPS)) return nullptr;
  unsigned int idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot;
  // The index counts down while the physical address goes up, because lower indexes have higher
  // addresses.
  for (; nrpages; nrpages--, idx--, phys += 4096) early_set_fixmap(idx, phys, prot);
  prev_map[slot] = (void *)(slot_virt(slot) + offset);
  return prev_map[slot];
}

// Device registers: kernel data, uncached.
void *early_ioremap(unsigned long phys, unsigned long size) {
  return __early_ioremap(phys, size, PAGE_KERNEL | cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS));
}

void *early_memremap(u64 phys, unsigned long size) { return __early_ioremap(phys, size, PAGE_KERNEL); }

void early_iounmap(void *addr, unsigned long size) {
  int slot = -1;
  for (unsigned int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
    if (prev_map[i] == addr) {
      slot = (int)i;
      break;
    }
  }
  if (WARN(slot < 0, "early_iounmap(%p, %08lx) not found slot\n", addr, size)) return;
  // A size that differs from the mapped one leaves the mapping in place, since clearing by it
  // could miss pages or run into the next slot.
  if (WARN(prev_size[slot] != size, "early_iounmap(%p, %08lx) [%d] size not consistent %08lx\n", addr,
           size, slot, prev_size[slot]))
    return;
  unsigned long virt = (unsigned long)addr;
  if (WARN_ON(virt < fix_to_virt(FIX_BTMAP_BEGIN))) return;
  unsigned long offset = virt & 0xfff;
  // Gives the same count as at mapping time: offset 0xffc plus 8 bytes rounds up to two pages.
  unsigned long nrpages = ALIGN_UP(offset + size, 4096UL) >> 12;
  unsigned int idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot;
  for (; nrpages; nrpages--, idx--) early_set_fixmap(idx, 0, 0);
  // The slot becomes free only after its entries are cleared and flushed.
  prev_map[slot] = nullptr;
}

// ---- ioremap -------------------------------------------------------------------

int x86_ioremap_change_attr(unsigned long vaddr, unsigned long size, enum page_cache_mode mode) {
  int pages = (int)(size >> 12);
  switch (mode) {
    case _PAGE_CACHE_MODE_WC: return x86_set_memory_wc_noreserve(vaddr, pages);
    case _PAGE_CACHE_MODE_WT: return x86_set_memory_wt_noreserve(vaddr, pages);
    case _PAGE_CACHE_MODE_WB: return x86_set_memory_wb_noreserve(vaddr, pages);
    // Both uncached modes, and any mode not listed above, end up uncached.
    default: return x86_set_memory_uc_noreserve(vaddr, pages);
  }
}

// A RAM page the kernel uses: RAM in the memory map, a frame that exists,
// and not set aside (reserved) by the boot code.
static bool ram_page_in_use(unsigned long pfn) {
  if (pfn >= max_pfn) return false;
  // Before the page array exists the boot allocator's reservations answer the question instead.
  if (mem_map && pfn_valid(pfn)) return !PageReserved(pfn_to_page(pfn));
  return !memblock_is_reserved((phys_addr_t)pfn << 12);
}

static bool range_hits_ram_in_use(u64 start, u64 last) {
  // A cheap test of the whole range first: device memory usually contains no RAM and needs no walk
  // page by page. last is inclusive, hence the +1.
  if (!e820__mapped_any(start, last + 1, E820_TYPE_RAM) &&
      !e820__mapped_any(start, last + 1, E820_TYPE_RESERVED_KERN))
    return false;
  for (u64 pfn = start >> 12; pfn <= last >> 12; pfn++) {
    u64 a = pfn << 12;
    if (!e820__mapped_any(a, a + 4096, E820_TYPE_RAM) && !e820__mapped_any(a, a + 4096, E820_TYPE_RESERVED_KERN))
      continue;
    if (ram_page_in_use((unsigned long)pfn)) return true;
  }
  return false;
}

// Shared path of the ioremap family. It checks the range, reserves a memory type, takes a vmalloc
// area, brings the kernel's own mapping of the range in line and then writes the entries. Each
// failure undoes the steps done so far and returns nullptr.
static void *ioremap_caller(u64 phys, unsigned long size, enum page_cache_mode pcm, const void *caller) {
  u64 last = phys + size - 1;
  if (!size || last < phys || last > 0xffffffffULL) return nullptr;
  // A second mapping of RAM in use could have another cache type than the direct mapping, and x86
  // does not keep such aliases coherent.
  if (range_hits_ram_in_use(phys, last)) {
    WARN_ONCE(1, "ioremap on RAM at %#010llx - %#010llx\n", (unsigned long long)phys, (unsigned long long)last);
    return nullptr;
  }
  unsigned long offset = (unsigned long)(phys & 0xfff);
  u64 start = phys & ~0xfffULL;
  u64 end = ALIGN_UP(last + 1, 4096ULL);
  unsigned long asize = (unsigned long)(end - start);

  enum page_cache_mode got;
  int ret = memtype_reserve(start, end, pcm, &got);
  if (ret) {
    printk(KERN_ERR "ioremap memtype_reserve failed %d\n", ret);
    return nullptr;
  }
  // The reservation may grant another type when the range already has one; it is accepted only if
  // compatible with the request.
  if (got != pcm && !x86_memtype_allowed(start, end, pcm, got)) {
    printk(KERN_ERR "ioremap error for 0x%llx-0x%llx, requested 0x%x, got 0x%x\n", (unsigned long long)start,
           (unsigned long long)end, (unsigned int)pcm, (unsigned int)got);
    memtype_free(start, end);
    return nullptr;
  }
  // Built from the granted type, not the requested one, so that all mappings of the range agree.
  pgprot_t prot = (PAGE_KERNEL & __supported_pte_mask) | cachemode2protval(got);
  struct kernel_vm_area *area = vmalloc_range_reserve(asize, KVA_IOREMAP, caller);
  if (!area) {
    memtype_free(start, end);
    return nullptr;
  }
  // iounmap reads this address back to release the memory-type reservation.
  area->phys = (phys_addr_t)start;
  unsigned long vaddr = area->addr;
  if (x86_memtype_kernel_map_sync(start, asize, got) ||
      kernel_range_map_phys(vaddr, vaddr + asize, start, prot)) {
    free_vm_area(area);
    memtype_free(start, end);
    return nullptr;
  }
  // A range across more than one device region still maps, with a word
  // naming the driver that asked.
  if (iomem_range_conflict_check(phys, size)) printk(KERN_WARNING "caller %pS mapping multiple BARs\n", caller);
  return (void *)(vaddr + offset);
}

// This is a macro so that it expands inside each wrapper and yields the driver's address; a helper
// function could return an address within the wrapper instead.
#define IOREMAP_CALLER __builtin_return_address(0)

void *ioremap(u64 phys, unsigned long size) {
  // With UC-minus a write-combining MTRR can still take effect, which the strict UC of ioremap_uc
  // rules out.
  return ioremap_caller(phys, size, _PAGE_CACHE_MODE_UC_MINUS, IOREMAP_CALLER);
}
void *ioremap_uc(u64 phys, unsigned long size) {
  return ioremap_caller(phys, size, _PAGE_CACHE_MODE_UC, IOREMAP_CALLER);
}
void *ioremap_wc(u64 phys, unsigned long size) {
  return ioremap_caller(phys, size, _PAGE_CACHE_MODE_WC, IOREMAP_CALLER);
}
void *ioremap_wt(u64 phys, unsigned long size) {
  return ioremap_caller(phys, size, _PAGE_CACHE_MODE_WT, IOREMAP_CALLER);
}
void *ioremap_cache(u64 phys, unsigned long size) {
  return ioremap_caller(phys, size, _PAGE_CACHE_MODE_WB, IOREMAP_CALLER);
}
void *ioremap_encrypted(u64 phys, unsigned long size) {
  return ioremap_caller(phys, size, _PAGE_CACHE_MODE_WB, IOREMAP_CALLER);
}
void *ioremap_prot(u64 phys, unsigned long size, pgprot_t prot) {
  // Only the cache mode is taken from prot; its other bits have no influence on the mapping.
  return ioremap_caller(phys, size, x86_pgprot_to_cachemode(prot), IOREMAP_CALLER);
}

void iounmap(volatile void *vaddr) {
  unsigned long addr = (unsigned long)vaddr;
  // Addresses in the direct mapping were not created by ioremap, so there is nothing to undo.
  if (addr <= (unsigned long)high_memory) return;
  if (addr >= __PAGE_OFFSET + 0xa0000 && addr < __PAGE_OFFSET + 0x100000) {
    WARN(1, "iounmap() called for ISA range not obtained using ioremap()\n");
    return;
  }
  // Removes the in-page offset that ioremap_caller added, since areas are looked up by page
  // address.
  addr &= PTE_FRAME_MASK;
  struct kernel_vm_area *p = vmalloc_area_find(addr);
  if (!p || !(p->flags & KVA_IOREMAP)) {
    printk(KERN_ERR "iounmap: bad address %p\n", (void *)addr);
    dump_stack();
    return;
  }
  // Must name the same page-aligned range that was reserved, and must read it before the area is
  // freed below.
  memtype_free(p->phys, (u64)p->phys + vm_area_size(p));
  struct kernel_vm_area *o = vmalloc_area_remove(p->addr);
  BUG_ON(p != o || !o);
  kfree(p);
}

// ---- normal-memory mappings and /dev/mem ----------------------------------------

void *x86_xlate_dev_mem_ptr(u64 phys) {
  u64 start = phys & ~0xfffULL;
  void *vaddr = memremap(start, 4096, MEMREMAP_WB);
  // The page is mapped from its start, so the offset is added back; x86_unxlate_dev_mem_ptr strips
  // it again before unmapping.
  return vaddr ? (char *)vaddr + (phys & 0xfff) : nullptr;
}

void x86_unxlate_dev_mem_ptr(u64, void *addr) { memunmap((void *)((unsigned long)addr & PTE_FRAME_MASK)); }

bool x86_memremap_ram_allowed(u64, unsigned long, unsigned long) { return true; }

int iomap_create_wc(u64 base, unsigned long size, pgprot_t *prot) {
  enum page_cache_mode pcm = _PAGE_CACHE_MODE_WC;
  // pcm goes in as the wanted type and comes back as the granted one, from which prot is then
  // built. On failure prot is left untouched.
  int ret = x86_memtype_reserve_io(base, base + size, &pcm);
  if (ret) return ret;
  *prot = (PAGE_KERNEL | cachemode2protval(pcm)) & __supported_pte_mask;
  return 0;
}

void iomap_free(u64 base, unsigned long size) { x86_memtype_free_io(base, base + size); }

// ---- atomic maps ---------------------------------------------------------------

unsigned int kmap_atomic_idx;
// Entry of the first atomic slot. Slot i is at kmap_pte - i, because addresses fall as the index
// rises.
static pte_t *kmap_pte;

void kmap_atomic_init(void) {
  unsigned long vaddr = fix_to_virt(FIX_KMAP_BEGIN);
  pgd_t pgd = swapper_pg_dir[pgd_index(vaddr)];
  // The slots need a table of small pages already present in swapper_pg_dir; nothing is allocated
  // here.
  BUG_ON(!(pgd & _PAGE_PRESENT) || (pgd & _PAGE_PSE));
  kmap_pte = pde_table(pgd) + pte_index(vaddr);
  // All 20 entries lie in the same table, below the first.
  BUG_ON(pte_index(fix_to_virt(FIX_KMAP_END)) != pte_index(vaddr) - (FIX_KMAP_END - FIX_KMAP_BEGIN));
}

static void *kmap_atomic_push(unsigned long pfn, pgprot_t prot, bool must_be_empty) {
  // The slots form a stack and the index is its depth. Slot i is claimed before its entry is
  // written, so an interrupt that maps a page in between gets the next one.
  unsigned int i = kmap_atomic_idx++;
  BUG_ON(i >= KM_TYPE_NR);
  pte_t *pte = kmap_pte - i;
  if (must_be_empty) BUG_ON(*pte);
  // No flush is needed after the write, because kunmap_atomic_high clears and flushes a slot when
  // it is given up.
  WRITE_ONCE(*pte, (pte_t)(pfn << 12) | x86_kernel_prot(prot));
  return (void *)fix_to_virt(FIX_KMAP_BEGIN + i);
}

void *kmap_atomic_high_prot(struct page *page, pgprot_t prot) {
  // Does not disable page faults itself, unlike kmap_atomic_pfn, and insists that the slot's entry
  // is empty.
  return kmap_atomic_push(page_to_pfn(page), prot, true);
}

void *kmap_atomic_pfn(unsigned long pfn) {
  pagefault_disable();
  return kmap_atomic_push(pfn, PAGE_KERNEL, false);
}

void *iomap_atomic_prot_pfn(unsigned long pfn, pgprot_t prot) {
  // Without PAT, types such as write-combining cannot be expressed in an entry, so any request
  // other than write-back becomes UC-minus.
  if (!pat_enabled && x86_pgprot_to_cachemode(prot) != _PAGE_CACHE_MODE_WB)
    prot = PAGE_KERNEL | cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS);
  prot &= __supported_pte_mask;
  pagefault_disable();
  return kmap_atomic_push(pfn, prot, false);
}

void kunmap_atomic_high(void *kvaddr) {
  unsigned long vaddr = (unsigned long)kvaddr & PTE_FRAME_MASK;
  // Addresses outside the atomic slots, such as those of low memory in the direct mapping, are
  // ignored.
  if (vaddr < fix_to_virt(FIX_KMAP_END) || vaddr > fix_to_virt(FIX_KMAP_BEGIN)) return;
  BUG_ON(!kmap_atomic_idx);
  // The top slot is released whatever address within the window was passed, so maps must be undone
  // in reverse order of creation.
  unsigned int i = kmap_atomic_idx - 1;
  WRITE_ONCE(*(kmap_pte - i), 0u);
  x86_flush_tlb_one_kernel(fix_to_virt(FIX_KMAP_BEGIN + i));
  // Lowered last: an interrupt arriving before this still sees the slot as taken and uses the one
  // above.
  kmap_atomic_idx = i;
}

void iounmap_atomic(void *kvaddr) {
  kunmap_atomic_high(kvaddr);
  // Balances the pagefault_disable in iomap_atomic_prot_pfn, and runs even when the address was
  // ignored.
  pagefault_enable();
}
