// Page reclaim: the request record every reclaim run carries, the engine's
// entry points, the isolation and put-back of LRU pages that other code
// uses, the per-node reclaim thread and direct reclaim.
#pragma once

#include "nolvo/gfp.h"
#include "nolvo/list.h"
#include "nolvo/mmzone.h"
#include "nolvo/types.h"

struct mem_cgroup;
struct page;
struct pagevec;
struct address_space;

// Pages taken off a list at a time.
#define RECLAIM_BATCH 32u
#define DEF_PRIORITY 12
// Balancing runs in a row without progress after which a node is hopeless.
#define RECLAIM_RETRY_LIMIT 16

// Bits of a node's `reclaim_flags`.
#define NODE_DIRTY_SEEN 0       // kswapd met dirty file pages the flusher has not queued
#define NODE_WRITEBACK_SEEN 1   // kswapd met pages under writeback at the tail of a list
// Bit of an LRU set's `lru_state_flags`.
#define LRU_CONGESTED 0         // every dirty page of the last pass sat on a congested device

// Task flags of reclaim.
#define PF_SWAPWRITE 0x00800000u  // may write to congested devices
#define PF_KSWAPD 0x00020000u     // a reclaim thread

// The credit hung on a task while it reclaims: slab pages that shrinkers freed.
struct reclaim_credit {
  unsigned long slab_pages_freed;
};

// What one pass over a node saw.
struct reclaim_pass_tally {
  u32 dirty, unqueued_dirty, congested, writeback, immediate, file_taken, taken;
};

// One reclaim request, on the caller's stack.
struct reclaim_control {
  u32 pages_wanted;
  const unsigned long *node_mask;
  struct mem_cgroup *target_cgroup;  // null: global reclaim
  u32 anon_cost_seen, file_cost_seen;
  unsigned int deactivate_ok : 2;     // bit 0 anonymous, bit 1 file
  unsigned int deactivate_forced : 1;
  unsigned int deactivate_skipped : 1;
  unsigned int allow_write : 1;
  unsigned int allow_unmap : 1;
  unsigned int allow_swap : 1;
  unsigned int low_protection_ignored : 1;
  unsigned int low_protection_skipped : 1;
  unsigned int hibernating : 1;
  unsigned int compaction_suffices : 1;
  unsigned int trim_cache_only : 1;
  unsigned int file_lru_tiny : 1;
  s8 order;
  s8 priority;
  s8 highest_zone;
  u32 alloc_flags;
  u32 pages_scanned, pages_reclaimed;
  struct reclaim_pass_tally pass_tally;
  struct reclaim_credit slab_credit;
};

// What one call of reclaim_page_list saw.
struct page_batch_stats {
  u32 dirty, unqueued_dirty, congested, writeback, immediate, written;
  u32 activated[2];  // anonymous, file
  u32 kept_referenced, unmap_failed, lazyfree_failed;
};
static_assert(sizeof(struct page_batch_stats) == 11 * 4);

// Isolation modes.
#define ISOLATE_UNMAPPED_ONLY 0x2u
#define ISOLATE_ASYNC 0x4u
#define ISOLATE_UNEVICTABLE_OK 0x8u

// The "swappiness" setting (0..200).
extern int vm_swappiness;

// ---- isolation and put-back ------------------------------------------------------------

// Takes one page off its LRU list, with a reference: 0, or -EBUSY.
int isolate_lru_page(struct page *page);
// Puts an isolated page back on the LRU and drops the isolation reference.
void lru_cache_add_and_put(struct page *page);
// The isolation test of one page: 0, -EINVAL or -EBUSY.
int lru_page_isolate_one(struct page *page, unsigned int mode);
// Rescues the pages of a vector that became evictable.
void check_move_unevictable_pages(struct pagevec *pvec);
// Removes a clean, locked page nobody else holds from its mapping, leaving
// a reference count of 1: 1, or 0.
int mapping_remove_page(struct address_space *mapping, struct page *page);
// Detaches a locked page of the mapping that only the cache and the caller
// hold: 1 (count frozen at 0), or 0.
int page_detach_from_mapping(struct address_space *mapping, struct page *page, bool reclaimed,
                             struct mem_cgroup *target);
// The page-out advice: reclaims an isolated list; the pages reclaimed.
unsigned long reclaim_page_batch(struct list_head *list);
// Frees the clean file pages of an isolated list: the pages reclaimed.
unsigned long reclaim_clean_file_pages(struct zone *zone, struct list_head *list);

// ---- the engine ----------------------------------------------------------------------

struct lru_set *node_lru_set(struct pglist_data *pgdat);
// The LRU set a reclaim pass aims at: its target group's on the node, else the node's own.
struct lru_set *reclaim_target_set(struct pglist_data *pgdat, const struct reclaim_control *rc);
void node_shrink(struct pglist_data *pgdat, struct reclaim_control *rc);
void lru_shrink_set(struct lru_set *set, struct reclaim_control *rc);
void lru_shrink_active(unsigned long count, struct lru_set *set, struct reclaim_control *rc, enum lru_list list);
unsigned long lru_shrink_inactive(unsigned long count, struct lru_set *set, struct reclaim_control *rc,
                                  enum lru_list list);
bool lru_inactive_low(struct lru_set *set, enum lru_list inactive_list);
// The same test from raw counts (exposed for its edge cases).
bool lru_inactive_low_counts(unsigned long inactive, unsigned long active);
unsigned long lru_size_below_zone(struct lru_set *set, enum lru_list list, int zone_index);
// Decides a list of pages taken off the LRU: the pages freed; the rest stay on `list`.
unsigned long reclaim_page_list(struct list_head *list, struct pglist_data *pgdat, struct reclaim_control *rc,
                                struct page_batch_stats *stats, bool ignore_references);
// Is the running task kswapd?
bool current_is_kswapd(void);

// ---- shrinkers --------------------------------------------------------------------------

struct shrinker;
struct shrink_request;
unsigned long shrinker_scan_one(struct shrink_request *req, struct shrinker *s, int priority);
unsigned long shrink_slab(gfp_t alloc_flags, int node, struct mem_cgroup *memcg, int priority);
unsigned long shrink_slab_cgroup(gfp_t alloc_flags, int node, struct mem_cgroup *memcg, int priority);
void shrink_slab_node(int node);
void shrink_slab_all_nodes(void);

// ---- kswapd and direct reclaim ------------------------------------------------------------

int kswapd_start(int node);
void kswapd_wake_for_zone(struct zone *zone, gfp_t alloc_flags, int order, int highest_zone);
bool node_balanced(struct pglist_data *pgdat, int order, int highest_zone);
unsigned long zone_reclaimable_count(struct zone *zone);
unsigned long direct_reclaim(struct zonelist *zone_list, int order, gfp_t alloc_flags,
                             const unsigned long *node_mask);
// One pass over a group's own LRU set on the node for its soft limit (a slab
// credit must be hung on the task): the pages reclaimed, the scanned in *scanned.
unsigned long cgroup_soft_limit_shrink_node(struct mem_cgroup *memcg, gfp_t alloc_flags, bool no_swap,
                                            struct pglist_data *pgdat, unsigned long *scanned);
unsigned long cgroup_reclaim_pages(struct mem_cgroup *memcg, unsigned long page_count, gfp_t alloc_flags,
                                   bool allow_swap);
bool direct_reclaim_allowed(struct pglist_data *pgdat);
// One balancing run of the reclaim thread's loop: the order it ended at.
int kswapd_balance(struct pglist_data *pgdat, int order, int highest_zone);
// Records a wake request in the node without waking (the wake merging).
void kswapd_note_request(struct pglist_data *pgdat, int order, int highest_zone);

// Hangs the credit on the running task and takes it off again.
void reclaim_credit_hang(struct reclaim_credit *credit);
void reclaim_credit_remove(struct reclaim_credit *credit);

// ---- working set ----------------------------------------------------------------------------

// The bucket order of shadow entries for a memory of `total_pages`.
unsigned int shadow_bucket_order_for(unsigned long total_pages);
extern unsigned int shadow_bucket_order;
// The shadow nodes the shadow shrinker would free: SHRINK_EMPTY_RESULT, 0 or the excess.
unsigned long shadow_nodes_limit(unsigned long nodes, unsigned long pages);
// The shadow shrinker's count for a request's node and group.
unsigned long shadow_nodes_count(struct shrinker *s, struct shrink_request *req);
