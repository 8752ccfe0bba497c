// Physical memory as one node cut into four zones, each keeping its free
// frames in a binary buddy system: free blocks of 2^order frames (orders 0
// to 10), one list per order and migrate type.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/gfp.h"
#include "nolvo/list.h"
#include "nolvo/mm_types.h"
#include "nolvo/spinlock.h"
#include "nolvo/wait.h"

#define MAX_NR_ZONES 4
#define pageblock_order 10
#define pageblock_nr_pages (1UL << pageblock_order)

// Zone indices (stored in every page record's flags).
enum zone_type : int {
  ZONE_DMA = 0,
  ZONE_NORMAL = 1,
  ZONE_HIGHMEM = 2,
  ZONE_MOVABLE = 3,
};

// Migrate types.  Types 0-2 are the per-CPU list types.
enum migratetype : int {
  MIGRATE_UNMOVABLE = 0,
  MIGRATE_MOVABLE = 1,
  MIGRATE_RECLAIMABLE = 2,
  MIGRATE_HIGHATOMIC = 3,
  MIGRATE_TYPES = 4,
  MIGRATE_PCPTYPES = 3,
};

// Pageblock flag groups: bits 0-2 the migrate type, bit 3 compaction's skip hint.
#define PB_migratetype_mask 7UL
#define PB_migrate_skip 3
#define NR_PAGEBLOCK_BITS 4

// While set, pageblocks are typed "Unmovable" and every request asks for it.
extern bool mobility_grouping_off;

enum zone_watermarks : int { WMARK_MIN = 0, WMARK_LOW = 1, WMARK_HIGH = 2, NR_WMARK = 3 };

// ---- statistics items ----------------------------------------------------------

enum zone_stat_item : int {
  NR_FREE_PAGES,
  NR_ZONE_INACTIVE_ANON,
  NR_ZONE_ACTIVE_ANON,
  NR_ZONE_INACTIVE_FILE,
  NR_ZONE_ACTIVE_FILE,
  NR_ZONE_UNEVICTABLE,
  NR_ZONE_WRITE_PENDING,
  NR_MLOCK,
  NR_PAGETABLE,
  NR_BOUNCE,
  NR_ZSPAGES,
  NR_FREE_CMA_PAGES,
  NR_VM_ZONE_STAT_ITEMS
};
static_assert(NR_VM_ZONE_STAT_ITEMS == 12);

enum node_stat_item : int {
  NR_INACTIVE_ANON,
  NR_ACTIVE_ANON,
  NR_INACTIVE_FILE,
  NR_ACTIVE_FILE,
  NR_UNEVICTABLE,
  NR_SLAB_RECLAIMABLE,
  NR_SLAB_UNRECLAIMABLE,
  NR_ISOLATED_ANON,
  NR_ISOLATED_FILE,
  WORKINGSET_NODES,
  WORKINGSET_REFAULT_ANON,
  WORKINGSET_REFAULT_FILE,
  WORKINGSET_ACTIVATE_ANON,
  WORKINGSET_ACTIVATE_FILE,
  WORKINGSET_RESTORE_ANON,
  WORKINGSET_RESTORE_FILE,
  WORKINGSET_NODERECLAIM,
  NR_ANON_MAPPED,
  NR_FILE_MAPPED,
  NR_FILE_PAGES,
  NR_FILE_DIRTY,
  NR_WRITEBACK,
  NR_WRITEBACK_TEMP,
  NR_SHMEM,
  NR_SHMEM_THPS,
  NR_SHMEM_PMDMAPPED,
  NR_FILE_THPS,
  NR_FILE_PMDMAPPED,
  NR_ANON_THPS,
  NR_VMSCAN_WRITE,
  NR_VMSCAN_IMMEDIATE,
  NR_DIRTIED,
  NR_WRITTEN,
  NR_KERNEL_MISC_RECLAIMABLE,
  NR_FOLL_PIN_ACQUIRED,
  NR_FOLL_PIN_RELEASED,
  NR_KERNEL_STACK_KB,
  NR_VM_NODE_STAT_ITEMS
};
static_assert(NR_VM_NODE_STAT_ITEMS == 37);

// ---- LRU lists -------------------------------------------------------------

// The five LRU list kinds; statistics follow this numbering.
enum lru_list : int {
  LRU_INACTIVE_ANON = 0,
  LRU_ACTIVE_ANON = 1,
  LRU_INACTIVE_FILE = 2,
  LRU_ACTIVE_FILE = 3,
  LRU_UNEVICTABLE = 4,
  NR_LRU_LISTS = 5,
};
#define LRU_ACTIVE 1
#define LRU_FILE 2
static_assert((int)NR_ZONE_INACTIVE_ANON + LRU_UNEVICTABLE == (int)NR_ZONE_UNEVICTABLE);
static_assert((int)NR_INACTIVE_ANON + LRU_UNEVICTABLE == (int)NR_UNEVICTABLE);

struct pglist_data;

// The LRU lists of one node (or of one memory group on one node) and their
// balancing state.
struct lru_set {
  struct list_head lists[NR_LRU_LISTS];  // newest at the head, reclaim takes from the tail
  unsigned long anon_reclaim_cost;       // pages, a decaying sum
  unsigned long file_reclaim_cost;
  atomic_long_t non_resident_age;        // the working-set eviction clock
  unsigned long refault_snapshot[2];     // anonymous, file
  unsigned long lru_state_flags;         // reclaim-state bits
  struct pglist_data *node;
};

void lru_set_init(struct lru_set *set);

// ---- records ---------------------------------------------------------------

struct free_area {
  struct list_head free_list[MIGRATE_TYPES];  // first pages of free blocks, by type
  unsigned long free_blocks;                  // blocks of this order on all four lists
};

// Per-CPU page set: single free pages kept off the buddy lists.
struct per_cpu_pages {
  int count;                                 // pages on the lists
  int high;                                  // count that triggers a drain
  int batch;                                 // pages moved per refill or drain
  struct list_head lists[MIGRATE_PCPTYPES];  // one per migrate type 0-2
};

// zone_flags bits.
#define ZONE_BOOSTED_WATERMARK 0

struct pglist_data;

struct zone {
  unsigned long watermark[NR_WMARK];   // min, low, high
  unsigned long wmark_boost;           // added to every watermark after fragmentation events
  unsigned long reserved_highatomic;   // pages set aside as "HighAtomic" blocks
  long lowmem_reserve[MAX_NR_ZONES];   // by the highest zone a request may use
  struct pglist_data *zone_node;
  struct per_cpu_pages *cpu_pages;
  unsigned long *pageblock_bits;
  unsigned long start_pfn;
  unsigned long managed_count;         // frames handed to the page allocator
  unsigned long spanned_pages;         // first to last frame, holes included
  unsigned long present_count;         // frames that exist
  const char *name;
  int initialized;
  struct free_area free_area[MAX_ORDER];
  unsigned long zone_flags;
  unsigned long drift_mark;
  // Compaction state.
  unsigned long compact_free_pfn;
  unsigned long compact_migrate_pfn[2];  // asynchronous, synchronous
  unsigned long compact_reset_migrate_pfn;
  unsigned long compact_reset_free_pfn;
  unsigned int defer_considered;
  unsigned int defer_shift;
  int defer_order_failed;
  u8 skip_bits_flush;
  u8 contiguous;                       // every pageblock lies wholly in the zone
  atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
};

// One entry of the zone list.
struct zoneref {
  struct zone *zone;
  int zone_idx;
};
struct zonelist {
  struct zoneref _zonerefs[MAX_NR_ZONES + 1];  // highest zone first, then a null zone
};

// The single node.
struct pglist_data {
  struct zone node_zones[MAX_NR_ZONES];
  struct zonelist node_zone_list;
  int nr_zones;
  struct page *node_mem_map;          // record of the node's first frame
  unsigned long node_start_pfn;
  unsigned long node_present_count;
  unsigned long node_spanned_pages;
  int node_id;
  // Reclaim and compaction threads' state.
  struct wait_queue_head kswapd_wait;     // the reclaim thread sleeps here
  struct wait_queue_head pfmemalloc_wait; // throttled direct reclaimers sleep here
  struct task_struct *kswapd_task;
  int wake_order;                     // highest order asked for since the thread last read it
  int wake_highest_zone;              // highest zone asked for; MAX_NR_ZONES: none
  int reclaim_failures;               // balancing runs in a row that reclaimed nothing
  unsigned long reclaim_flags;        // NODE_DIRTY_SEEN, NODE_WRITEBACK_SEEN
  int kcompactd_order;
  int kcompactd_zone_limit;
  struct task_struct *kcompactd;
  unsigned long reserved_total;       // pages not available for user allocations
  // The node's LRU lists (used while the memory controller is off) and the
  // lock over every LRU list of the node.
  struct lru_set lru_set;
  spinlock_t lru_list_lock;
  atomic_long_t vm_stat[NR_VM_NODE_STAT_ITEMS];
};
typedef struct pglist_data pg_data_t;

extern struct pglist_data contig_page_data;
#define NODE_DATA(nid) (&contig_page_data)

// Frames given to the page allocator, and those of them in zones 2 and 3.
extern atomic_long_t _totalram_pages;
extern atomic_long_t _totalhigh_pages;
static inline unsigned long totalram_pages(void) {
  return (unsigned long)atomic_long_read(&_totalram_pages);
}
static inline unsigned long totalhigh_pages(void) {
  return (unsigned long)atomic_long_read(&_totalhigh_pages);
}
// Pages the system treats as not available for user allocations.
extern unsigned long reserved_total;

// Zone-list rebuild counter: writers increment it before and after.
extern unsigned int zonelist_update_seq;

static inline int zone_idx(const struct zone *zone) {
  return (int)(zone - zone->zone_node->node_zones);
}
static inline struct zone *page_zone(const struct page *page) {
  return &contig_page_data.node_zones[page_zonenum(page)];
}
static inline struct pglist_data *page_pgdat(const struct page *page) {
  (void)page;
  return &contig_page_data;
}
static inline void set_page_zone(struct page *page, int zone) {
  page->flags = (page->flags & ~(ZONES_MASK << ZONES_PGSHIFT)) | ((unsigned long)zone << ZONES_PGSHIFT);
}
static inline unsigned long zone_managed_pages(const struct zone *zone) {
  return READ_ONCE(zone->managed_count);
}
static inline bool managed_zone(const struct zone *zone) { return zone_managed_pages(zone) != 0; }
static inline bool populated_zone(const struct zone *zone) { return zone->present_count != 0; }
static inline unsigned long zone_end_pfn(const struct zone *zone) {
  return zone->start_pfn + zone->spanned_pages;
}
static inline bool zone_spans_pfn(const struct zone *zone, unsigned long pfn) {
  return zone->start_pfn <= pfn && pfn < zone_end_pfn(zone);
}
static inline bool is_highmem_idx(int idx) { return idx == ZONE_HIGHMEM || idx == ZONE_MOVABLE; }
static inline bool is_highmem(const struct zone *zone) { return is_highmem_idx(zone_idx(zone)); }

// Watermarks with the boost.
static inline unsigned long min_wmark_pages(const struct zone *z) {
  return z->watermark[WMARK_MIN] + z->wmark_boost;
}
static inline unsigned long low_wmark_pages(const struct zone *z) {
  return z->watermark[WMARK_LOW] + z->wmark_boost;
}
static inline unsigned long high_wmark_pages(const struct zone *z) {
  return z->watermark[WMARK_HIGH] + z->wmark_boost;
}
static inline unsigned long wmark_pages(const struct zone *z, int w) {
  return z->watermark[w] + z->wmark_boost;
}

// ---- iterators ---------------------------------------------------------------

struct pglist_data *first_online_node(void);
struct pglist_data *next_online_node(struct pglist_data *pgdat);
struct zone *zone_next(struct zone *zone);
// The first entry at or after `z` whose zone index is at most `highest_zoneidx`.
struct zoneref *zonelist_next_zone_at_or_below(struct zoneref *z, int highest_zoneidx,
                                               const unsigned long *nodemask);

#define for_each_online_pgdat(pgdat) \
  for (pgdat = first_online_node(); pgdat; pgdat = next_online_node(pgdat))
#define for_each_zone(zone) \
  for (zone = contig_page_data.node_zones; zone; zone = zone_next(zone))
#define for_each_populated_zone(zone) \
  for_each_zone(zone) if (!populated_zone(zone)) {} else
#define for_each_zone_zonelist(zone, z, zlist, highidx)                                     \
  for (z = zonelist_next_zone_at_or_below((zlist)->_zonerefs, (highidx), nullptr);          \
       (zone = z->zone) != nullptr; z = zonelist_next_zone_at_or_below(z + 1, (highidx), nullptr))

// ---- pageblocks and the buddy lists ----------------------------------------------

unsigned long pageblock_flags_get(const struct page *page, unsigned long pfn, unsigned long mask);
void pageblock_flags_set(struct page *page, unsigned long flags, unsigned long pfn,
                         unsigned long mask);
void pageblock_set_type(struct page *page, int migratetype);
static inline int get_pageblock_migratetype(const struct page *page) {
  return (int)pageblock_flags_get(page, page_to_pfn(page), PB_migratetype_mask);
}

// Free flags of free_one_block.
#define FPI_NONE 0x0
#define FPI_SKIP_REPORT_NOTIFY 0x1
#define FPI_TO_TAIL 0x2

void free_one_block(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order,
                    int migratetype, unsigned int fpi_flags);
struct page *take_smallest(struct zone *zone, unsigned int order, int migratetype);
bool take_with_fallback(struct zone *zone, int order, int start_migratetype, unsigned int alloc_flags);
unsigned long move_free_pages_block(struct zone *zone, struct page *page, int migratetype,
                                    int *num_movable);
int find_fallback_type(struct free_area *area, unsigned int order, int migratetype,
                       bool only_stealable, bool *can_steal);
unsigned long free_block_isolate(struct page *page, unsigned int order);
struct page *pageblock_first_page_in_zone(unsigned long start_pfn, unsigned long end_pfn,
                                          struct zone *zone);
void zone_mark_contiguous(struct zone *zone);
void build_zone_list(struct pglist_data *pgdat);

// The full and the exact watermark tests.
bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
                         int highest_zoneidx, unsigned int alloc_flags, long free_pages);
bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
                       int highest_zoneidx, unsigned int alloc_flags);
bool zone_watermark_ok_exact(struct zone *z, unsigned int order, unsigned long mark,
                             int highest_zoneidx);

// High-atomic reserve.
void reserve_highatomic_pageblock(struct page *page, struct zone *zone, unsigned int alloc_order);
bool unreserve_highatomic_pageblock(struct zonelist *zonelist, int highest_zoneidx,
                                    int migratetype, bool force);

// Per-CPU page-set sizing (the batch table).
int zone_batchsize(const struct zone *zone);
void pageset_set_high_and_batch(struct zone *zone, struct per_cpu_pages *pcp);
extern int percpu_pagelist_fraction;
extern struct per_cpu_pages boot_pageset;

// Pages in interrupts-off sections of the buddy lists.
void adjust_managed_page_count(struct page *page, long count);
