// The LRU lists: the list a page belongs on, the per-processor batches
// through which pages reach the lists, the release of a page whose last
// reference goes, and the moves that the page cache, writeback and the
// advice calls request.
#pragma once

#include "nolvo/list.h"
#include "nolvo/mm_types.h"
#include "nolvo/mmzone.h"
#include "nolvo/page-flags.h"

struct vm_area_struct;
struct kvec;

// The base list of an evictable page: anonymous (swap-backed) or file.
static inline enum lru_list page_lru_base_type(const struct page *page) {
  return PageSwapBacked(page) ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE;
}
// The list a page's flags select.
static inline enum lru_list page_lru(const struct page *page) {
  if (PageUnevictable(page)) return LRU_UNEVICTABLE;
  return (enum lru_list)(page_lru_base_type(page) + (PageActive(page) ? LRU_ACTIVE : 0));
}

// Release.
void page_release_from_lru(struct page *page);
void release_pages(struct page **pages, int nr);
void put_pages_list(struct list_head *pages);

// Putting pages on the lists.
void lru_cache_add(struct page *page);
void lru_cache_add_for_vma(struct page *page, struct vm_area_struct *area);

// Access and the requested moves.
void mark_page_accessed(struct page *page);
void lru_rotate_reclaimable_page(struct page *page);
void lru_deactivate_file_page(struct page *page);
void lru_deactivate_page(struct page *page);
void lru_mark_page_lazyfree(struct page *page);

// Draining the per-processor batches.
void lru_drain_batches_of_cpu(int cpu);
void lru_drain_local_batches(void);
void lru_drain_all_batches(void);
void lru_drain_local_batches_and_zone(struct zone *zone);

// Reclaim cost.
void lru_note_reclaim_cost(struct lru_set *set, bool file, unsigned long nr_pages);
void lru_note_reclaim_cost_of_page(struct page *page);

// Kernel pages of whole-page segments, with a reference each: the number done.
int get_kernel_pages(const struct kvec *segments, int nr_segs, int write, struct page **pages);
int get_kernel_page(unsigned long start, int write, struct page **pages);

// Working-set detection: the clock when an access activates a page, the
// page-cache index's node-tracking hook, the refault report of a page
// inserted over a shadow entry, the shadow entry of an evicted page and
// the clock itself.
struct radix_tree_node;
struct mem_cgroup;
void workingset_note_access(struct page *page);
void shadow_node_track(struct radix_tree_node *node);
void workingset_note_refault(struct page *page, void *shadow);
void *workingset_evict_shadow(struct page *page, struct mem_cgroup *target);
void workingset_clock_advance(struct lru_set *set, unsigned long nr_pages);
// Memory-locked pages.
void page_mlock(struct page *page);
void page_mlock_clear(struct page *page);
// Clears a locked page's `mlocked` flag; the number of extra pages (0).
unsigned int page_munlock(struct page *page);
// Clears the lock flags of an area and unlocks its pages in [start, end).
void area_munlock_range(struct vm_area_struct *area, unsigned long start, unsigned long end);

// Times an LRU lock was taken (the batching is measured by it).
extern unsigned long lru_lock_acquisitions;
