// Declarations shared by the page allocator's files (page_alloc.cpp,
// mm_init.cpp) and their tests.
#pragma once

#include "nolvo/gfp.h"
#include "nolvo/mmzone.h"
#include "nolvo/ratelimit.h"

// ---- allocation-control bits -----------------------------------------------

constexpr unsigned int alloc_wmark_min = 0;
constexpr unsigned int alloc_wmark_low = 1;
constexpr unsigned int alloc_wmark_high = 2;
constexpr unsigned int alloc_wmark_mask = 3;       // which watermark to test
constexpr unsigned int alloc_no_watermarks = 0x4;
constexpr unsigned int alloc_oom = 0x8;            // out-of-memory victim
constexpr unsigned int alloc_harder = 0x10;        // high-atomic reserve, a quarter of min
constexpr unsigned int alloc_high = 0x20;          // equals __GFP_HIGH: half of min
constexpr unsigned int alloc_cpuset = 0x40;        // respect allowed memory (one node: no effect)
constexpr unsigned int alloc_kswapd = 0x800;       // equals __GFP_KSWAPD_RECLAIM
static_assert(alloc_high == __GFP_HIGH && alloc_kswapd == __GFP_KSWAPD_RECLAIM);

// One request, on the caller's stack.
struct alloc_request {
  struct zonelist *zonelist;
  const unsigned long *nodemask;
  struct zoneref *preferred_zoneref;
  int migratetype;
  int highest_zoneidx;
  bool spread_dirty_pages;
};

// Process flags the allocator reads (the task record keeps them in `flags`).
#ifndef PF_MEMALLOC
#define PF_MEMALLOC 0x00000800u        // the task is itself freeing memory
#endif
#ifndef PF_MEMALLOC_NOFS
#define PF_MEMALLOC_NOFS 0x00040000u   // allocate without filesystem re-entry
#endif
#ifndef PF_MEMALLOC_NOIO
#define PF_MEMALLOC_NOIO 0x00080000u   // allocate without starting I/O
#endif
// Thread flag of an out-of-memory victim.
#ifndef TIF_MEMDIE
#define TIF_MEMDIE 20
#endif

// ---- page_alloc.cpp -------------------------------------------------------------

// The watermark test of the allocation loop (fast form for order 0).
bool zone_watermark_fast(struct zone *z, unsigned int order, unsigned long mark,
                         int highest_zoneidx, unsigned int alloc_flags, gfp_t gfp_mask);
struct page *take_page_from_zones(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
                                  const struct alloc_request *ac);
// Frees a block of order above 0 after checking every page of it; the block
// is leaked when a page is bad.
void free_block_checked(struct page *page, unsigned int order, unsigned int fpi_flags);
// The free checks and preparation; false when a page is bad.
bool free_pages_prepare(struct page *page, unsigned int order);
// The new-page check of one page; true when it is bad (and reported).
bool check_new_page(struct page *page);
// Empties n pages of a per-CPU set into the buddy lists.
void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp);
void pageset_init(struct per_cpu_pages *pcp);
void zone_pcp_init(struct zone *zone);
// Zeroes n pages from `page` on (high-memory pages through a temporary mapping).
void clear_pages_of(struct page *page, unsigned int n);
// Hands a block of boot memory to the free lists (list tail).
void free_boot_pages(struct page *page, unsigned int order);

// Sleeps uninterruptibly for the given ticks.
long schedule_timeout_uninterruptible(long timeout);

// Bad-page reports shown since start-up (the rate limit counts separately).
extern unsigned long bad_page_reports;
// The reason of the latest bad page, shown or suppressed.
extern const char *bad_page_last_reason;
// The failure report's rate limit (one report per 1000 ticks).
extern struct ratelimit_record warn_alloc_ratelimit;

// ---- mm_init.cpp ----------------------------------------------------------------

extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int watermark_scale_factor;
extern int watermark_boost_factor;
extern int lowmem_reserve_ratio[MAX_NR_ZONES];
extern const char *const zone_names[MAX_NR_ZONES];
extern const char *const migratetype_names[MIGRATE_TYPES];

void compute_watermarks(void);
void compute_lowmem_reserves(void);
void compute_reserved_total(void);
void rebuild_zone_lists(struct pglist_data *pgdat);
// The mobility-grouping decision: off below 4096 movable-usable pages.
bool mobility_grouping_should_be_off(unsigned long movable_pages);
unsigned long free_pages_up_to_zone(int highest_zoneidx);
unsigned long nr_free_buffer_pages(void);
void node_clear_managed(struct pglist_data *pgdat);
void init_per_zone_wmark_min(void);

// Knob writers (the values are checked as the sysctl table would).
int min_free_kbytes_write(int value);
int watermark_scale_factor_write(int value);
int lowmem_reserve_ratio_write(const int *values);
int percpu_pagelist_fraction_write(int value);

// Zone limits of the node: zone i spans [limit of zone i-1, limit of zone i).
void free_area_init(unsigned long *max_zone_pfn);
extern bool free_area_init_done;

// The boot-memory free-range iterator over the early allocator's tables.
struct memblock_type;
void next_free_boot_range(u64 *idx, int nid, unsigned int flags, struct memblock_type *type_a,
                          struct memblock_type *type_b, phys_addr_t *out_start,
                          phys_addr_t *out_end, int *out_nid);

// ---- lru.cpp: list membership for reclaim (the node's LRU lock held) ----------------------

void lru_list_add(struct page *page, struct lru_set *set, enum lru_list kind);
void lru_list_del(struct page *page, struct lru_set *set, enum lru_list kind);
// Adds nr to the sizes of a list for pages of zone `zid` (pages already moved).
void lru_list_size_add(struct lru_set *set, int zid, enum lru_list kind, long nr);
// Neither the page's mapping nor the page itself is locked in memory.
bool page_is_evictable(struct page *page);
