// Compaction: making large free blocks by moving movable pages from the low
// end of a zone to free pages at its high end, on behalf of allocations,
// in the per-node thread "kcompactd%d" and on request through
// /proc/sys/vm/compact_memory; per-zone deferral and per-pageblock skip hints.
#pragma once

#include "nolvo/gfp.h"
#include "nolvo/mmzone.h"
#include "nolvo/types.h"

struct alloc_request;
struct page;

// Results, ordered: a larger value is the better result when zones are combined.
enum compact_result : int {
  COMPACT_NOT_SUITABLE_ZONE = 0,
  COMPACT_SKIPPED = 1,
  COMPACT_DEFERRED = 2,
  COMPACT_NO_SUITABLE_PAGE = 3,
  COMPACT_CONTINUE = 4,
  COMPACT_COMPLETE = 5,
  COMPACT_PARTIAL_SKIPPED = 6,
  COMPACT_CONTENDED = 7,
  COMPACT_SUCCESS = 8,
};

// Priorities of direct compaction, lowest value highest.
constexpr int COMPACT_PRIO_SYNC_FULL = 0;
constexpr int COMPACT_PRIO_SYNC_LIGHT = 1;
constexpr int COMPACT_PRIO_ASYNC = 2;

// Deferral stops growing at 1 << COMPACT_MAX_DEFER_SHIFT skipped attempts.
#define COMPACT_MAX_DEFER_SHIFT 6

// Settings under /proc/sys/vm.
extern int sysctl_extfrag_threshold;
extern int sysctl_compaction_proactiveness;
extern int sysctl_compact_unevictable_allowed;

// Direct compaction for an allocation: the combined result; *capture gets
// a block of the order that was freed during the run, or null.
int compact_for_allocation(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
                           const struct alloc_request *ac, int prio, struct page **capture);
// Whether compacting the zone could make an order-`order` block: 1, 4 or 8.
int zone_compaction_suitable(struct zone *zone, int order, unsigned int alloc_flags, int highest_zoneidx);
// Whether some zone of the request's list is worth compacting.
bool zonelist_compaction_suitable(const struct alloc_request *ac, int order, unsigned int alloc_flags);

// Deferral of a zone after failures.
bool zone_compaction_deferred(struct zone *zone, int order);
void zone_defer_compaction(struct zone *zone, int order);
void zone_compaction_defer_reset(struct zone *zone, int order, bool alloc_success);
bool zone_compaction_restarting(struct zone *zone, int order);

// Rebuilds the skip hints of every zone that asked for it (kswapd, before sleeping).
void node_reset_skip_bits(struct pglist_data *pgdat);
// The same for one zone when it asked for it.
void zone_rebuild_skip_bits(struct zone *zone);

// The compaction thread of a node.
void kcompactd_wake(struct pglist_data *pgdat, int order, int highest_zoneidx);
int kcompactd_start(int nid);
void kcompactd_stop(int nid);

// What "compact_memory" does: every populated zone of every node, whole.
void compact_all_nodes(void);
// One run over a zone (whole or from the cached positions) at an order
// with the given priority: the result.
int compact_zone_order(struct zone *zone, int order, int prio, gfp_t gfp_mask, bool whole_zone);

// The fragmentation index of a zone for an order (-1000 .. 1000) and the
// zone's fragmentation score.
// The free blocks of a zone seen from one order: all free pages, all free blocks, and the blocks of
// that order the free blocks of that order and above make.
struct free_block_summary {
  unsigned long free_page_total;
  unsigned long free_block_count;
  unsigned long suitable_block_count;
};
void summarize_free_blocks(struct zone *zone, unsigned int order, struct free_block_summary *s);
// -1000 when a request of the order would succeed, else 0 (lack of memory) to 1000 (fragmentation).
int frag_index(unsigned int order, const struct free_block_summary *s);
int frag_index_of_zone(struct zone *zone, unsigned int order);
// The part of the free pages (in parts of `scale`) unusable for a block of
// the order; 0 when nothing is free.
unsigned int unusable_share(const struct free_block_summary *s, unsigned int order, unsigned int scale);
// The same of a zone, as a percentage.
int unusable_percent(struct zone *zone, unsigned int order);
unsigned int zone_fragmentation_score(struct zone *zone);

// The buddy free path: hands a merged block of the order a capturing
// direct compaction of this zone waits for to it; true when taken.
bool compaction_capture_block(struct zone *zone, struct page *page, unsigned int order, int migratetype);
