// Shared by the fault dispatch, the fault paths and the page-range
// operations: entry building, the zero frame and the fault kinds the
// dispatch hands on.
#pragma once

#include "nolvo/mm.h"
#include "nolvo/mm_types.h"
#include "nolvo/page-flags.h"
#include "nolvo/rmap.h"
#include "nolvo/x86/pgtable.h"

// The frame of the zero page.
static inline unsigned long zero_frame(void) { return __pa(empty_zero_page) >> PAGE_SHIFT; }

// An entry for a frame with an area's protection; a present protection is
// cut to the bits the processor supports.
static inline pte_t frame_entry(unsigned long pfn, u32 prot) {
  return (pte_t)(pfn << PAGE_SHIFT) | x86_supported_prot(prot);
}
static inline pte_t page_entry(struct page *page, u32 prot) { return frame_entry(page_to_pfn(page), prot); }
static inline unsigned long entry_frame(pte_t e) { return e >> PAGE_SHIFT; }

// The directory entry of a page-table page.
static inline pgd_t table_dir_entry(struct page *table) { return (pgd_t)(page_to_pfn(table) << PAGE_SHIFT) | _PAGE_TABLE; }

// The resident-set counter a page counts under.
static inline int page_mm_counter(struct page *page) {
  if (PageAnon(page)) return MM_ANONPAGES;
  return PageSwapBacked(page) ? MM_SHMEMPAGES : MM_FILEPAGES;
}
static inline bool mm_unstable(const struct mm_struct *mm) { return (mm->state_flags >> MMF_UNSTABLE) & 1; }

// Gives the area an anon_vma when it has none: 0 or -ENOMEM.
static inline int area_anon_ready(struct vm_area_struct *area) {
  return area->anon_root ? 0 : anon_root_prepare(area);
}
// Gives back a page-table page that was never installed.
void table_page_free_unused(struct page *table);
// Installs a table page under an empty directory entry (the mark and
// counters are the allocator's); false when the entry was taken meanwhile.
bool table_install(struct mm_struct *mm, pgd_t *dir_entry, struct page *table);

// The kinds of fault the dispatch hands on.
unsigned int fault_file(struct fault_desc *desc);
unsigned int fault_write_protected(struct fault_desc *desc);
unsigned int fault_swap_in(struct fault_desc *desc);
