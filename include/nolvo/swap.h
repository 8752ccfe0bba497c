// Swap areas and the swap cache: the limits other parts of the kernel
// read, and what page tables holding swap entries call.
#pragma once

// The largest number of slots a swap entry can encode in a page-table
// entry; the processor code may lower it.
unsigned long swap_max_pages_generic(void);

#include "nolvo/gfp.h"
#include "nolvo/swapops.h"

struct page;
// Raises the use count of a slot a copied page-table entry holds: 0 or -ENOMEM.
int swap_entry_duplicate(swp_entry_t entry);
// Drops a zapped entry's use of its slot, with the cached page at the last
// use: 1 (also for migration entries), 0 for an invalid entry.
int swap_entry_free_and_reclaim(swp_entry_t entry);
// Throttles the allocator of a page for the swap rate of its block group.
void swap_rate_throttle_for_cgroup(struct page *page, gfp_t gfp);
// Drops references of pages being unmapped, freeing swap-cache copies of
// those no longer mapped; drains the local LRU batches first.
void release_pages_dropping_swap_cache(struct page **pages, int nr);

// Pages of all swap areas and the free ones among them (/proc/meminfo).
void swap_info_totals(unsigned long *total, unsigned long *free);
// Pages in the swap cache.
unsigned long swap_cache_page_count(void);
