// Range operations on user page tables: copying an area's entries into a
// child at fork, zapping the entries of a range with the release of their
// pages through a TLB gather, freeing page tables no area needs any more,
// and removing the user mappings of file pages.
#include "nolvo/fs.h"
#include "nolvo/highmem.h"
#include "nolvo/io.h"
#include "nolvo/kernel.h"
#include "nolvo/lru.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/mmu_gather.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/rmap.h"
#include "nolvo/sched.h"
#include "nolvo/swap.h"
#include "nolvo/swapops.h"
#include "fault_internal.h"

namespace {

// A reschedule is due and _cond_resched would take it (no section holds
// preemption off): the count word is 0 exactly then.
inline bool resched_due() { return __preempt_count == 0; }

// The directory entry of addr when it names a page table; null for an
// empty entry or a bad one (reported and cleared).
pgd_t *table_dir_entry_of(struct mm_struct *mm, unsigned long addr) {
  pgd_t *dir = mm_dir_entry(mm, addr);
  pgd_t pde = READ_ONCE(*dir);
  if (!pde) return nullptr;
  if (!pde_names_table(pde)) {
    bad_dir_entry_clear(dir);
    return nullptr;
  }
  return dir;
}

inline void counters_add(struct mm_struct *mm, const long *rss) {
  for (int i = 0; i < NR_MM_COUNTERS; i++)
    if (rss[i]) add_mm_counter(mm, i, rss[i]);
}

inline void peak_rss_update(struct mm_struct *mm) {
  unsigned long rss = get_mm_rss(mm);
  if (mm->peak_rss < rss) mm->peak_rss = rss;
}

// A pin of an ordinary page raises its count by the pin bias.
inline bool page_maybe_pinned(struct page *page) {
  struct page *head = compound_head(page);
  if (compound_order(head) > 1) return atomic_read(&head[2].compound_pincount) > 0;
  return page_ref_count(head) >= 1024;
}

// ---- copying ------------------------------------------------------------------------

struct copy_run {
  struct vm_area_struct *child, *parent;
  struct mm_struct *dst_mm, *src_mm;
  bool cow;
  long rss[NR_MM_COUNTERS];
  struct page *prealloc;
};

// False when the slot's count could not be raised: the copy stops.
bool copy_nonpresent(struct copy_run *r, pte_t *dst, pte_t *src) {
  pte_t e = READ_ONCE(*src);
  swp_entry_t s = pte_to_swp_entry(e);
  if (is_migration_entry(s)) {
    struct page *page = pfn_to_page(swp_offset(s));
    BUG_ON(!PageLocked(page));
    r->rss[page_mm_counter(page)]++;
    if (swp_type(s) == SWP_MIGRATION_WRITE && r->cow) {
      e = swp_entry_to_pte(make_migration_entry(swp_offset(s), false));
      WRITE_ONCE(*src, e);
    }
  } else {
    if (swap_entry_duplicate(s) < 0) return false;
    mm_swap_list_add(r->dst_mm);
    r->rss[MM_SWAPENTS]++;
  }
  WRITE_ONCE(*dst, e);
  return true;
}

// False when a page must be copied at once and none is preallocated.
bool copy_present(struct copy_run *r, pte_t *dst, pte_t *src, unsigned long addr) {
  pte_t e = READ_ONCE(*src);
  struct page *page = pte_normal_page(r->parent, addr, e);
  if (page && r->cow && atomic_read(&r->src_mm->has_pinned) && PageAnon(page) && page_maybe_pinned(page)) {
    // The page may be under DMA for the parent: the child gets its own copy now.
    struct page *fresh = r->prealloc;
    if (!fresh) return false;
    r->prealloc = nullptr;
    copy_highpage(fresh, page);
    SetPageUptodate(fresh);
    page_add_new_anon_map(fresh, r->child, addr);
    lru_cache_add_for_vma(fresh, r->child);
    r->rss[MM_ANONPAGES]++;
    pte_t entry = page_entry(fresh, r->child->page_prot) | _PAGE_DIRTY;
    if (r->child->flags & VM_WRITE) entry |= _PAGE_RW;
    WRITE_ONCE(*dst, entry);
    return true;
  }
  if (page) {
    get_page(page);
    atomic_inc(&page->_mapcount);
    r->rss[page_mm_counter(page)]++;
  }
  if (r->cow && (e & _PAGE_RW)) {
    __atomic_fetch_and(src, ~(pte_t)_PAGE_RW, __ATOMIC_RELAXED);
    e &= ~_PAGE_RW;
  }
  if (r->parent->flags & VM_SHARED) e &= ~_PAGE_DIRTY;
  WRITE_ONCE(*dst, e & ~_PAGE_ACCESSED);
  return true;
}

int copy_table_range(struct copy_run *r, pgd_t *dst_dir, pgd_t *src_dir, unsigned long addr,
                     unsigned long end) {
  int ret = 0;
  while (addr != end) {
    if (!READ_ONCE(*dst_dir) && pte_table_alloc(r->dst_mm, dst_dir)) {
      ret = -ENOMEM;
      break;
    }
    pte_t *src = table_map_entry(*src_dir, addr);
    pte_t *dst = table_map_entry(*dst_dir, addr);
    pte_t *src_first = src, *dst_first = dst;
    for (int i = 0; i < NR_MM_COUNTERS; i++) r->rss[i] = 0;
    int progress = 0;
    enum { GO_ON, NEED_SLOT, NEED_PAGE } stop = GO_ON;
    for (; addr != end; addr += PAGE_SIZE, src++, dst++) {
      if (progress >= 32) {
        progress = 0;
        if (resched_due()) break;
      }
      pte_t e = READ_ONCE(*src);
      if (!e) {
        progress++;
        continue;
      }
      if (!pte_present(e)) {
        if (!copy_nonpresent(r, dst, src)) {
          stop = NEED_SLOT;
          break;
        }
      } else if (!copy_present(r, dst, src, addr)) {
        stop = NEED_PAGE;
        break;
      }
      progress += 8;
    }
    counters_add(r->dst_mm, r->rss);
    table_unmap_entry(dst_first);
    table_unmap_entry(src_first);
    _cond_resched();
    // A count continuation would need memory the slot code could not get.
    if (stop == NEED_SLOT) {
      ret = -ENOMEM;
      break;
    }
    if (stop == NEED_PAGE) {
      r->prealloc = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
      if (!r->prealloc || memcg_page_charge(r->prealloc, r->dst_mm, GFP_KERNEL)) {
        ret = -ENOMEM;
        break;
      }
      swap_rate_throttle_for_cgroup(r->prealloc, GFP_KERNEL);
    }
  }
  if (r->prealloc) {
    put_page(r->prealloc);
    r->prealloc = nullptr;
  }
  return ret;
}

// ---- zapping --------------------------------------------------------------------------

bool filter_spares(const struct zap_filter *filter, struct page *page) {
  return filter && filter->only_mapping && page_rmap_target(page) != filter->only_mapping;
}

// One directory entry's part of [addr, end); returns where it stopped.
unsigned long zap_table(struct tlb_gather *tlb, struct vm_area_struct *area, pgd_t *dir, unsigned long addr,
                        unsigned long end, const struct zap_filter *filter) {
  struct mm_struct *mm = area->owner_mm;
  mm_batched_flush_pending(mm);
  pte_t *first = table_map_entry(*dir, addr), *pte = first;
  long rss[NR_MM_COUNTERS] = {};
  bool force_flush = false;
  for (; addr != end; addr += PAGE_SIZE, pte++) {
    pte_t e = READ_ONCE(*pte);
    if (!e) continue;
    if (resched_due()) break;
    if (pte_present(e)) {
      struct page *page = pte_normal_page(area, addr, e);
      if (page && filter_spares(filter, page)) continue;
      pte_t old = xchg(pte, (pte_t)0);
      tlb_gather_note_range(tlb, addr, PAGE_SIZE);
      tlb->state |= GATHER_ENTRIES_CLEARED;
      if (!page) continue;
      if (!PageAnon(page)) {
        if (old & _PAGE_DIRTY) {
          force_flush = true;
          set_page_dirty(page);
        }
        if ((old & _PAGE_ACCESSED) && !(area->flags & VM_SEQ_READ)) mark_page_accessed(page);
      }
      rss[page_mm_counter(page)]--;
      page_remove_map(page);
      if (atomic_read(&page->_mapcount) < -1) report_bad_pte(area, addr, old, page);
      if (tlb_gather_add_page(tlb, page)) {
        force_flush = true;
        addr += PAGE_SIZE;
        break;
      }
      continue;
    }
    swp_entry_t s = pte_to_swp_entry(e);
    if (is_migration_entry(s)) {
      struct page *page = pfn_to_page(swp_offset(s));
      BUG_ON(!PageLocked(page));
      if (filter_spares(filter, page)) continue;
      rss[page_mm_counter(page)]--;
    } else {
      if (filter && filter->only_mapping) continue;
      rss[MM_SWAPENTS]--;
    }
    if (!swap_entry_free_and_reclaim(s)) report_bad_pte(area, addr, e, nullptr);
    WRITE_ONCE(*pte, (pte_t)0);
  }
  counters_add(mm, rss);
  if (force_flush) tlb_gather_flush_tlb(tlb);
  table_unmap_entry(first);
  if (force_flush) tlb_gather_free_pages(tlb);
  return addr;
}

// Zaps the part of [start, end) inside one area.
void zap_area_part(struct tlb_gather *tlb, struct vm_area_struct *area, unsigned long start, unsigned long end,
                   const struct zap_filter *filter) {
  unsigned long s = max(area->start, start), e = min(area->end, end);
  if (s >= e) return;
  if (area->flags & VM_PFNMAP) pat_pfn_range_untrack(area, 0, 0);
  page_range_zap(tlb, area, s, e, filter);
}

// ---- unmapping file pages -------------------------------------------------------------

// Zaps the pages [first, last] of a file in every area that maps them.
void mapping_unmap_index_range(struct address_space *mapping, unsigned long first, unsigned long last,
                               struct address_space *only_mapping, struct page *single_page) {
  struct zap_filter filter = {only_mapping, first, last, single_page};
  down_write(&mapping->i_mmap_rwsem);
  if (!RB_EMPTY_ROOT(&mapping->map_tree.root)) {
    struct vm_area_struct *area;
    file_tree_foreach(area, &mapping->map_tree, first, last) {
      unsigned long area_first = area->file_pgoff, area_last = vma_last_pgoff(area);
      unsigned long from = max(first, area_first), to = min(last, area_last);
      area_range_zap(area, area->start + ((from - area_first) << PAGE_SHIFT), (to - from + 1) << PAGE_SHIFT,
                     &filter);
    }
  }
  up_write(&mapping->i_mmap_rwsem);
}

} // namespace

int page_range_copy(struct vm_area_struct *child, struct vm_area_struct *parent) {
  if (!(parent->flags & (VM_HUGETLB | VM_PFNMAP | VM_MIXEDMAP)) && !parent->anon_root) return 0;
  if (parent->flags & VM_PFNMAP) {
    int err = pat_pfn_range_copy_reserve(parent);
    if (err) return err;
  }
  struct copy_run r = {};
  r.child = child;
  r.parent = parent;
  r.dst_mm = child->owner_mm;
  r.src_mm = parent->owner_mm;
  r.cow = (parent->flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
  if (r.cow) WRITE_ONCE(r.src_mm->fork_seq, r.src_mm->fork_seq + 1);

  int ret = 0;
  for (unsigned long addr = parent->start, next; addr != parent->end && !ret; addr = next) {
    next = pgd_range_end(addr, parent->end);
    pgd_t *src_dir = table_dir_entry_of(r.src_mm, addr);
    if (!src_dir) continue;
    ret = copy_table_range(&r, mm_dir_entry(r.dst_mm, addr), src_dir, addr, next);
  }
  if (r.cow) WRITE_ONCE(r.src_mm->fork_seq, r.src_mm->fork_seq + 1);
  return ret;
}

void page_range_zap(struct tlb_gather *tlb, struct vm_area_struct *area, unsigned long start, unsigned long end,
                    const struct zap_filter *filter) {
  struct mm_struct *mm = area->owner_mm;
  for (unsigned long addr = start, next; addr != end; addr = next) {
    next = pgd_range_end(addr, end);
    pgd_t *dir = table_dir_entry_of(mm, addr);
    if (!dir) continue;
    for (unsigned long at = addr; at != next;) {
      at = zap_table(tlb, area, dir, at, next, filter);
      _cond_resched();
    }
  }
}

void areas_unmap_range(struct tlb_gather *tlb, struct vm_area_struct *first, unsigned long start,
                       unsigned long end) {
  for (struct vm_area_struct *a = first; a && a->start < end; a = a->next_area)
    zap_area_part(tlb, a, start, end, nullptr);
}

namespace {
// A zap with a gather of its own, over one area or over it and the areas
// after it that start below the end.
void zap_own_gather(struct vm_area_struct *area, unsigned long start, unsigned long size,
                    const struct zap_filter *filter, bool following) {
  struct mm_struct *mm = area->owner_mm;
  unsigned long end = start + size;
  struct tlb_gather tlb;
  lru_drain_local_batches();
  tlb_gather_begin(&tlb, mm, start, end);
  peak_rss_update(mm);
  for (; area && area->start < end; area = following ? area->next_area : nullptr)
    zap_area_part(&tlb, area, start, end, filter);
  tlb_gather_end(&tlb);
}
} // namespace

void areas_zap_range(struct vm_area_struct *area, unsigned long start, unsigned long size) {
  zap_own_gather(area, start, size, nullptr, true);
}

void area_range_zap(struct vm_area_struct *area, unsigned long start, unsigned long size,
                    const struct zap_filter *filter) {
  zap_own_gather(area, start, size, filter, false);
}

void zap_vma_ptes(struct vm_area_struct *area, unsigned long address, unsigned long size) {
  if (address < area->start || address + size > area->end || !(area->flags & VM_PFNMAP)) return;
  area_range_zap(area, address, size, nullptr);
}

// ---- freeing page tables ----------------------------------------------------------------

void page_tables_free_range(struct tlb_gather *tlb, unsigned long start, unsigned long end, unsigned long floor,
                            unsigned long ceiling) {
  unsigned long addr = start & PGDIR_MASK;
  if (addr < floor) {
    addr += PGDIR_SIZE;
    if (!addr) return;
  }
  if (ceiling) {
    ceiling &= PGDIR_MASK;
    if (!ceiling) return;
  }
  if (end - 1 > ceiling - 1) end -= PGDIR_SIZE;
  if (addr > end - 1) return;

  struct mm_struct *mm = tlb->mm;
  unsigned long dirs = ((end - 1 - addr) >> PGDIR_SHIFT) + 1;
  for (unsigned long i = 0; i < dirs; i++, addr += PGDIR_SIZE) {
    pgd_t *dir = table_dir_entry_of(mm, addr);
    if (!dir) continue;
    pgd_t pde = *dir;
    WRITE_ONCE(*dir, (pgd_t)0);
    tlb_gather_note_range(tlb, addr, PAGE_SIZE);
    tlb->state |= GATHER_TABLES_FREED | GATHER_DIRS_CLEARED;
    x86_pte_page_free_deferred(tlb, pfn_to_page(pde >> PAGE_SHIFT));
    atomic_long_sub(PAGE_SIZE, &mm->pgtables_bytes);
  }
}

void page_tables_free_areas(struct tlb_gather *tlb, struct vm_area_struct *area, unsigned long floor,
                            unsigned long ceiling) {
  while (area) {
    struct vm_area_struct *next = area->next_area;
    unsigned long start = area->start;
    anon_chains_unlink(area);
    vm_area_unlink_file(area);
    // Neighbours close behind share the run (and perhaps its last table).
    while (next && next->start <= area->end + PGDIR_SIZE) {
      area = next;
      next = area->next_area;
      anon_chains_unlink(area);
      vm_area_unlink_file(area);
    }
    page_tables_free_range(tlb, start, area->end, floor, next ? next->start : ceiling);
    area = next;
  }
}

// ---- unmapping file pages ------------------------------------------------------------------

void mapping_unmap_pages(struct address_space *mapping, unsigned long first, unsigned long count,
                         bool even_cows) {
  // A count of 0, or one past the largest index, runs to the end of the file.
  unsigned long last = first + count - 1;
  if (!count || last < first) last = ULONG_MAX;
  mapping_unmap_index_range(mapping, first, last, even_cows ? nullptr : mapping, nullptr);
}

void unmap_mapping_range(struct address_space *mapping, loff_t start, loff_t len, int even_cows) {
  u64 first = (u64)start >> PAGE_SHIFT;
  u64 count = ((u64)len + PAGE_SIZE - 1) >> PAGE_SHIFT;
  if (first > ULONG_MAX) return;
  // A range that runs past the largest index ends there; a length of 0
  // means to the end of the file.
  if ((((u64)start + (u64)len + PAGE_SIZE - 1) >> PAGE_SHIFT) > ULONG_MAX) count = (1ULL << 32) - first;
  mapping_unmap_pages(mapping, (unsigned long)first, (unsigned long)count, even_cows);
}

void page_unmap_from_file_mappings(struct page *page) {
  struct address_space *mapping = page->mapping;
  mapping_unmap_index_range(mapping, page->index, page->index, mapping, page);
}
