// Compaction.  Two scanners walk a zone towards each other pageblock by
// pageblock: the migration scanner from the zone start isolates movable
// in-use pages, the free scanner from the zone end isolates free pages as
// targets, and page migration moves the contents.  Failures are remembered
// per zone (deferral) and per pageblock (skip hints).
#include "nolvo/compaction.h"

#include "nolvo/bug.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/kthread.h"
#include "nolvo/lru.h"
#include "nolvo/memcontrol.h"
#include "nolvo/migrate.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/sysctl.h"
#include "nolvo/vmscan.h"
#include "nolvo/vmstat.h"
#include "nolvo/wait.h"
#include "internal.h"

// Compared with frag_index() for orders above COSTLY_ORDER: an index from 0 up to this value is
// read as a lack of memory and the zone is skipped. Raising it makes compaction rarer.
int sysctl_extfrag_threshold = 500;
// Sets both marks of the background work. At 20 the low mark is 80 and the high mark 90; 0 turns
// proactive runs off in proactive_due().
int sysctl_compaction_proactiveness = 20;
// Non-zero adds ISOLATE_UNEVICTABLE_OK to the isolation mode in find_migration_source().
int sysctl_compact_unevictable_allowed = 1;

namespace {

constexpr unsigned int COMPACT_CLUSTER_MAX = 32;
constexpr unsigned long SCAN_RESCHED_FRAMES = 32 * pageblock_nr_pages;
constexpr unsigned int COSTLY_ORDER = 3;
constexpr long FRAG_CHECK_INTERVAL = 50;       // ticks
// Counted down once per interval in which a proactive run would be due, so after a run without
// gain at least 64 * 50 = 3200 ticks pass before the next one.
constexpr unsigned int PROACTIVE_DEFER = 64;   // intervals

// One run over a zone.
struct compaction_run {
  // Holds whole free blocks, with their order in private_data, until split_free_targets() turns
  // them into order-0 pages. Migration only ever takes pages from the split form.
  struct list_head free_targets;
  struct list_head migrate_sources;
  // Counts pages, not blocks, so that it compares directly with source_count: one isolated order-3
  // block adds 8.
  unsigned int free_target_count;
  unsigned int source_count;
  // Moves down through the zone while migrate_scan_pfn moves up. The run ends when both lie in the
  // same pageblock or have crossed.
  unsigned long free_scan_pfn;
  unsigned long migrate_scan_pfn;
  // Lowest frame noted by the fast migration search. 0 means nothing noted yet; ~0UL means the
  // hint was used, after which the run records no other.
  unsigned long fast_hint_pfn;
  struct zone *zone;
  unsigned long migrate_scanned;
  unsigned long free_scanned;
  // Failed fast searches since the last hit, shared by both fast searches. Each failure shortens
  // the walk that freelist_scan_limit() allows.
  unsigned short fast_failures;
  // Order at which the next fast free search begins; it stays between 0 and order - 1 for runs
  // with a positive order.
  short fast_search_order;
  gfp_t request_flags;
  // -1 asks for no particular block size: the run then passes the suitability test and goes on
  // until the scanners meet, unless it is proactive or interrupted.
  int order;
  int migrate_type;
  unsigned int control_bits;
  int zone_limit;
  int mode;
  bool ignore_skip_bits;
  bool no_skip_bit_updates;
  bool ignore_block_type;
  bool direct;
  bool proactive;
  // Decides whether meeting scanners report COMPACT_COMPLETE or COMPACT_PARTIAL_SKIPPED.
  // compact_one_zone() also sets it when the cached start is no later than the reset position.
  bool whole_zone;
  bool contended;
  // The scanner is still in the pageblock it last migrated from. The block is then scanned to its
  // end and marked skipped, so that a run can't linger in it.
  bool rescan;
  bool contiguous_request;
  // Start of the iteration that last isolated pages, or 0 once the freed pages were drained. It
  // drives both rescan and the drain in compact_one_zone().
  unsigned long last_migrated_pfn;
};

// A direct compaction that takes the block it frees.
struct compaction_capture {
  struct list_head link;
  struct task_struct *task;
  struct compaction_run *run;
  struct page *page;
};
// Each entry lives on the stack of compact_for_allocation() and must be unlinked before that frame
// goes away. Changes are made with interrupts off.
LIST_HEAD(active_captures);

// The mask works only because pageblock_nr_pages is a power of two.
inline unsigned long block_start(unsigned long pfn) { return pfn & ~(pageblock_nr_pages - 1); }
inline unsigned long block_end(unsigned long pfn) { return block_start(pfn) + pageblock_nr_pages; }
// End of the order-aligned chunk that holds pfn. It is strictly above pfn even when pfn is
// aligned: for order 4, 1000 gives 1008 and 1024 gives 1040. A negative order counts as order 0.
inline unsigned long order_block_end(unsigned long pfn, int order) {
  unsigned long size = 1UL << (order < 0 ? 0 : order);
  return (pfn + size) & ~(size - 1);
}
inline bool fatal_signal() { return task_fatal_signal_pending(current_task); }
inline bool should_yield() { return test_task_thread_flag(current_task, TIF_NEED_RESCHED); }
// The reclaim thread is at work rather than asleep on its queue.
inline bool kswapd_busy(struct pglist_data *pgdat) {
  return pgdat->kswapd_task && READ_ONCE(pgdat->kswapd_task->state) == TASK_RUNNING;
}
inline bool skip_bit(const struct page *page) {
  return pageblock_flags_get(page, page_to_pfn(page), 1UL << PB_migrate_skip);
}
inline void set_skip_bit(struct page *page) {
  pageblock_flags_set(page, 1UL << PB_migrate_skip, page_to_pfn(page), 1UL << PB_migrate_skip);
}
inline void clear_skip_bit(struct page *page) {
  pageblock_flags_set(page, 0, page_to_pfn(page), 1UL << PB_migrate_skip);
}
// The value is an order only while the page is PageBuddy. The scanners bound it by MAX_ORDER
// before they shift by it.
inline unsigned int buddy_order(const struct page *page) { return (unsigned int)page->private_data; }
// The zone end is exclusive, hence the - 1: with 512-page blocks and an end of 1536 this gives
// 1024, whereas the end itself would name a block outside the zone.
inline unsigned long zone_last_block(const struct zone *zone) { return block_start(zone_end_pfn(zone) - 1); }

// ---- fragmentation measures --------------------------------------------------------------------

} // namespace

void summarize_free_blocks(struct zone *zone, unsigned int order, struct free_block_summary *s) {
  *s = {};
  for (unsigned int o = 0; o < MAX_ORDER; o++) {
    unsigned long blocks = zone->free_area[o].free_blocks;
    s->free_block_count += blocks;
    s->free_page_total += blocks << o;
    // A larger block counts as every request-sized piece it can be cut into: for order 3 a free
    // order-5 block adds 4.
    if (o >= order) s->suitable_block_count += blocks << (o - order);
  }
}

// Tells why an allocation of this order would fail: near 0 for lack of memory, near 1000 for
// fragmentation, -1000 if a suitable block exists. For order 4, two single free pages give t =
// 1000 + 2000/16 = 1125 and 1000 - 562 = 438. A thousand single pages give t = 63500 and 1000 - 63
// = 937.
int frag_index(unsigned int order, const struct free_block_summary *s) {
  if (WARN_ON_ONCE(order >= MAX_ORDER)) return 0;
  // With no free block at all the cause is plainly a lack of memory; the return also keeps the
  // division below from a zero divisor.
  if (!s->free_block_count) return 0;
  if (s->suitable_block_count) return -1000;
  u64 t = 1000 + (u64)s->free_page_total * 1000 / (1UL << order);
  return (int)(1000 - (long)(t / s->free_block_count));
}

int frag_index_of_zone(struct zone *zone, unsigned int order) {
  struct free_block_summary s;
  summarize_free_blocks(zone, order, &s);
  return frag_index(order, &s);
}

// Part of the free memory that sits in blocks too small for the order, in units of scale. With 100
// free pages, order 3 and 5 suitable blocks, 40 pages are usable and a scale of 100 gives 60. No
// free memory counts as 0.
unsigned int unusable_share(const struct free_block_summary *s, unsigned int order, unsigned int scale) {
  if (!s->free_page_total) return 0;
  return (unsigned int)((s->free_page_total - (s->suitable_block_count << order)) * (u64)scale / s->free_page_total);
}

int unusable_percent(struct zone *zone, unsigned int order) {
  struct free_block_summary s;
  summarize_free_blocks(zone, order, &s);
  return (int)unusable_share(&s, order, 100);
}

// The fragmentation index for the largest order, weighted by the zone's share of the node's
// present pages, so that a small zone adds little to the node's sum.
unsigned int zone_fragmentation_score(struct zone *zone) {
  int index = frag_index_of_zone(zone, MAX_ORDER - 1);
  // -1000 means a block of the largest order is already free. It must become 0 before the cast to
  // an unsigned type.
  if (index < 0) index = 0;
  // The + 1 keeps the divisor above zero for a node without present pages.
  return (unsigned int)((u64)zone->present_count * (u64)index /
                        (zone->zone_node->node_present_count + 1));
}

namespace {

unsigned int node_fragmentation_score(struct pglist_data *pgdat) {
  unsigned int score = 0;
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    struct zone *zone = &pgdat->node_zones[i];
    if (populated_zone(zone)) score += zone_fragmentation_score(zone);
  }
  return score;
}

// The floor of 5 keeps the target reachable at full proactiveness: a setting of 100 gives 5 here
// and 15 as the high mark.
unsigned int score_low_mark() { return (unsigned int)max(100 - sysctl_compaction_proactiveness, 5); }
// A run starts above this mark and stops at the low one. The gap of 10 keeps a score that hovers
// around one value from starting run after run. At proactiveness 0 both marks are 100.
unsigned int score_high_mark() { return min(score_low_mark() + 10, 100u); }

bool proactive_due(struct pglist_data *pgdat) {
  if (!sysctl_compaction_proactiveness) return false;
  // Reclaim is changing the free lists at this moment, so the score would be unsteady and both
  // threads would compete for the same pages.
  if (kswapd_busy(pgdat)) return false;
  return node_fragmentation_score(pgdat) > score_high_mark();
}

} // namespace

// ---- deferral ------------------------------------------------------------------------------------------

void zone_defer_compaction(struct zone *zone, int order) {
  zone->defer_considered = 0;
  if (zone->defer_shift < COMPACT_MAX_DEFER_SHIFT) zone->defer_shift++;
  if (order < zone->defer_order_failed) zone->defer_order_failed = order;
}

// Counts one attempt and tells whether to leave the zone alone. With defer_shift 2 the limit is 4:
// three attempts return true and the fourth returns false. Smaller orders than the lowest failed
// one pass without being counted.
bool zone_compaction_deferred(struct zone *zone, int order) {
  unsigned long limit = 1UL << zone->defer_shift;
  if (order < zone->defer_order_failed) return false;
  if (++zone->defer_considered >= limit) {
    // Pinned at the limit, so the count can't overflow and later attempts also pass until another
    // failure sets it back to 0.
    zone->defer_considered = (unsigned int)limit;
    return false;
  }
  return true;
}

// Notes that this order can be had. Only alloc_success clears the wait itself; with false, as the
// compaction paths here pass, just the lowest failed order rises above this one and larger orders
// stay deferred.
void zone_compaction_defer_reset(struct zone *zone, int order, bool alloc_success) {
  if (alloc_success) {
    zone->defer_considered = 0;
    zone->defer_shift = 0;
  }
  if (order >= zone->defer_order_failed) zone->defer_order_failed = order + 1;
}

// True when the longest wait has been served in full. compact_one_zone() then drops the old skip
// hints, which may describe a zone that has long changed.
bool zone_compaction_restarting(struct zone *zone, int order) {
  if (order < zone->defer_order_failed) return false;
  return zone->defer_shift == COMPACT_MAX_DEFER_SHIFT && zone->defer_considered >= 1UL << COMPACT_MAX_DEFER_SHIFT;
}

// ---- suitability -----------------------------------------------------------------------------------------

namespace {

int suitable_with_free(struct zone *zone, int order, unsigned int alloc_flags, int highest_zoneidx,
                       unsigned long free) {
  // Must come first: the shifts below are not defined for a negative order.
  if (order == -1) return COMPACT_CONTINUE;
  unsigned long mark = wmark_pages(zone, (int)(alloc_flags & alloc_wmark_mask));
  // A block of the wanted order can already be allocated above the watermark, so compaction has
  // nothing to do.
  if (zone_watermark_ok(zone, (unsigned int)order, mark, highest_zoneidx, alloc_flags)) return COMPACT_SUCCESS;
  // Migration needs free order-0 pages to move into.
  unsigned long low = (order > (int)COSTLY_ORDER) ? low_wmark_pages(zone) : min_wmark_pages(zone);
  // Twice the request on top of the watermark, since the pages being moved exist in two copies for
  // a time. Order 9 needs 2 << 9 = 1024 extra free pages.
  low += 2UL << order;
  if (!__zone_watermark_ok(zone, 0, low, highest_zoneidx, 0, (long)free)) return COMPACT_SKIPPED;
  return COMPACT_CONTINUE;
}

} // namespace

// COMPACT_CONTINUE is the only answer that means a run is worth starting. COMPACT_SUCCESS means a
// block is free already, and COMPACT_SKIPPED that there is too little free memory to work with.
int zone_compaction_suitable(struct zone *zone, int order, unsigned int alloc_flags, int highest_zoneidx) {
  int ret = suitable_with_free(zone, order, alloc_flags, highest_zoneidx, zone_page_state(zone, NR_FREE_PAGES));
  if (ret == COMPACT_CONTINUE && order > (int)COSTLY_ORDER) {
    // A failure for lack of memory rather than fragmentation: reclaim first.
    int index = frag_index_of_zone(zone, (unsigned int)order);
    // A negative index is let through: suitable blocks exist and only the watermark refused them,
    // so a lack of free pages was not shown.
    if (index >= 0 && index <= sysctl_extfrag_threshold) ret = COMPACT_SKIPPED;
  }
  return ret;
}

// Asks whether compaction could work in some zone if reclaim first freed a share of the
// reclaimable pages. That share shrinks with the order, so large orders don't lead to reclaim on
// the hope of freeing everything. One zone that is not skipped is enough.
bool zonelist_compaction_suitable(const struct alloc_request *ac, int order, unsigned int alloc_flags) {
  struct zoneref *z;
  struct zone *zone;
  for_each_zone_zonelist(zone, z, ac->zonelist, ac->highest_zoneidx) {
    unsigned long available = zone_reclaimable_count(zone) / (unsigned long)(order > 0 ? order : 1);
    available += zone_page_state_snapshot(zone, NR_FREE_PAGES);
    if (suitable_with_free(zone, order, alloc_flags, ac->highest_zoneidx, available) != COMPACT_SKIPPED)
      return true;
  }
  return false;
}

// ---- skip hints ----------------------------------------------------------------------------------------------

namespace {

// A pageblock worth a rebuild: in the zone, and a sample of every 8th frame
// finds an LRU page (as source) or a free block (as target).
bool block_has_candidates(struct zone *zone, unsigned long pfn, bool source, bool target) {
  struct page *page = pageblock_first_page_in_zone(pfn, pfn + pageblock_nr_pages, zone);
  if (!page) return false;
  // Already one huge allocation: moving it would gain no larger block.
  if (PageCompound(page) && compound_order(compound_head(page)) >= MAX_ORDER - 1) return false;
  for (unsigned long i = 0; i < pageblock_nr_pages; i += 8) {
    struct page *p = page + i;
    if (source && PageLRU(p)) return true;
    if (target && PageBuddy(p)) return true;
  }
  return false;
}

} // namespace

void zone_rebuild_skip_bits(struct zone *zone) {
  // The flag is raised when a direct run ends with its scanners meeting, so the hints last until a
  // whole pass has used them up.
  if (!zone->skip_bits_flush) return;
  zone->skip_bits_flush = 0;
  unsigned long low = block_start(zone->start_pfn);
  unsigned long high = zone_last_block(zone);
  bool source_set = false, free_set = false;
  zone->compact_reset_migrate_pfn = zone->start_pfn;
  zone->compact_reset_free_pfn = high;
  // Walks inwards from both ends at once and clears each block's hint. The lowest block with LRU
  // pages becomes the migration start and the highest suitable one with free pages the free start.
  for (; low <= high; low += pageblock_nr_pages, high -= pageblock_nr_pages) {
    _cond_resched();
    struct page *lp = pageblock_first_page_in_zone(low, low + pageblock_nr_pages, zone);
    if (lp) {
      clear_skip_bit(lp);
      if (!source_set && block_has_candidates(zone, low, true, false)) {
        source_set = true;
        zone->compact_reset_migrate_pfn = max(low, zone->start_pfn);
        zone->compact_migrate_pfn[0] = zone->compact_migrate_pfn[1] = zone->compact_reset_migrate_pfn;
      }
    }
    if (high == low) break;
    struct page *hp = pageblock_first_page_in_zone(high, high + pageblock_nr_pages, zone);
    if (hp) {
      clear_skip_bit(hp);
      // Until a source block is known, only a movable block is accepted as the free start.
      bool movable_ok = source_set || get_pageblock_migratetype(hp) == MIGRATE_MOVABLE;
      if (!free_set && movable_ok && block_has_candidates(zone, high, false, true)) {
        free_set = true;
        zone->compact_reset_free_pfn = high;
        zone->compact_free_pfn = high;
      }
    }
    // The step down from the first pageblock would wrap below zero and keep the loop condition
    // true.
    if (high < pageblock_nr_pages) break;
  }
  if (!source_set || !free_set) {
    // No pair found: both ends start where the walk met.
    unsigned long meet = min(max(low, zone->start_pfn), zone_last_block(zone));
    if (!source_set) {
      zone->compact_reset_migrate_pfn = meet;
      zone->compact_migrate_pfn[0] = zone->compact_migrate_pfn[1] = meet;
    }
    if (!free_set) {
      zone->compact_reset_free_pfn = meet;
      zone->compact_free_pfn = meet;
    }
  }
}

void node_reset_skip_bits(struct pglist_data *pgdat) {
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    struct zone *zone = &pgdat->node_zones[i];
    if (populated_zone(zone)) zone_rebuild_skip_bits(zone);
  }
}

namespace {

// Clears every skip hint of a zone (the restart after maximal deferral).
void zone_clear_all_skip_bits(struct zone *zone) {
  // zone_rebuild_skip_bits() returns at once unless the flag is set.
  zone->skip_bits_flush = 1;
  zone_rebuild_skip_bits(zone);
  for (unsigned long pfn = block_start(zone->start_pfn); pfn < zone_end_pfn(zone); pfn += pageblock_nr_pages) {
    struct page *page = pageblock_first_page_in_zone(pfn, pfn + pageblock_nr_pages, zone);
    if (page) clear_skip_bit(page);
  }
}

// Whether a block may be scanned under the run's hints.
bool block_hint_allows(struct compaction_run *cc, struct page *page) {
  return cc->ignore_skip_bits || !skip_bit(page);
}

void mark_block_skipped(struct compaction_run *cc, struct page *page) {
  if (cc->no_skip_bit_updates) return;
  set_skip_bit(page);
}

// The migration scanner's cached positions move past a block that yielded nothing.
void cached_migrate_past(struct compaction_run *cc, unsigned long pfn) {
  struct zone *zone = cc->zone;
  if (cc->no_skip_bit_updates) return;
  pfn = block_end(pfn);
  if (pfn > zone->compact_migrate_pfn[0]) zone->compact_migrate_pfn[0] = pfn;
  if (cc->mode != MIGRATE_ASYNC && pfn > zone->compact_migrate_pfn[1]) zone->compact_migrate_pfn[1] = pfn;
}

// ---- the migration scanner ---------------------------------------------------------------------------------

bool too_many_isolated(struct pglist_data *pgdat) {
  unsigned long inactive = node_page_state(pgdat, NR_INACTIVE_FILE) + node_page_state(pgdat, NR_INACTIVE_ANON);
  unsigned long active = node_page_state(pgdat, NR_ACTIVE_FILE) + node_page_state(pgdat, NR_ACTIVE_ANON);
  unsigned long isolated = node_page_state(pgdat, NR_ISOLATED_FILE) + node_page_state(pgdat, NR_ISOLATED_ANON);
  return isolated > (inactive + active) / 2;
}

// Takes an LRU page off its list under the mode's rules: true when isolated.
bool isolate_lru_for_compaction(struct page *page, unsigned int mode) {
  struct pglist_data *pgdat = page_pgdat(page);
  spin_lock_irq(&pgdat->lru_list_lock);
  // The test takes the reference and clears `lru`; the page then leaves its list.
  bool taken = lru_page_isolate_one(page, mode) == 0;
  if (taken) lru_list_del(page, memcg_page_lru_set(page, pgdat), page_lru(page));
  spin_unlock_irq(&pgdat->lru_list_lock);
  return taken;
}

// Scans [low, end) of one pageblock for pages to move: where the scan
// stopped, or 0 when the run must abort.
unsigned long isolate_block_for_migration(struct compaction_run *cc, unsigned long low, unsigned long end,
                                          unsigned int mode, bool chosen_by_fast_search) {
  // The fast search marks the block it chooses so that other searches pass
  // it by; its own hint must not turn this scan away.
  bool honour_hint = !cc->ignore_skip_bits && !chosen_by_fast_search;
  struct pglist_data *pgdat = cc->zone->zone_node;
  unsigned long scanned = 0, isolated = 0;
  struct page *first_valid = nullptr;
  while (too_many_isolated(pgdat)) {
    // A run that already holds isolated pages must not sleep on this condition, as its own pages
    // are part of the count. Asynchronous runs don't wait at all.
    if (cc->source_count || cc->mode == MIGRATE_ASYNC) return 0;
    schedule_timeout_uninterruptible(10);
    if (fatal_signal()) return 0;
  }
  _cond_resched();

  // A direct asynchronous run wants one block of its order quickly. It treats each order-aligned
  // chunk as a unit, since a single page that can't move spoils the chunk.
  bool skip_on_failure = cc->direct && cc->mode == MIGRATE_ASYNC;
  unsigned long next_skip = skip_on_failure ? order_block_end(low, cc->order) : end;
  unsigned long pfn = low;
  for (; pfn < end; pfn++) {
    if (skip_on_failure && pfn >= next_skip) {
      // The chunk just finished gave pages and no failure, so it is migrated before the next one
      // is looked at.
      if (isolated) break;
      next_skip = order_block_end(pfn, cc->order);
    }
    if (!(pfn % COMPACT_CLUSTER_MAX)) {
      _cond_resched();
      if (fatal_signal()) {
        cc->contended = true;
        return 0;
      }
    }
    scanned++;
    struct page *page = pfn_to_page(pfn);
    if (!first_valid && !(pfn % pageblock_nr_pages)) {
      // Leaves first_valid null, so the code at the end neither marks the block again nor moves
      // the cached position.
      if (honour_hint && skip_bit(page)) {
        pfn = end;
        goto out;
      }
      first_valid = page;
    }
    if (PageBuddy(page)) {
      unsigned int o = buddy_order(page);
      // The loop's own increment adds the last frame: an order-3 block at 64 sets pfn to 71 and
      // the scan goes on at 72. The order is read without any protection, so a value out of range
      // advances by a single page.
      if (o > 0 && o < MAX_ORDER) pfn += (1UL << o) - 1;
      continue;
    }
    if (PageCompound(page) && !cc->contiguous_request) {
      struct page *head = compound_head(page);
      unsigned int o = compound_order(head);
      // Counts from the head, because the scan may have entered the compound page in its middle.
      if (o < MAX_ORDER) pfn = page_to_pfn(head) + (1UL << o) - 1;
      goto isolate_fail;
    }
    if (!PageLRU(page)) {
      // Pages outside the LRU can still be moved when their owner provides for it. They don't
      // enter the NR_ISOLATED counters below, which are for LRU pages.
      if (unlikely(__PageMovable(page)) && !PageIsolated(page)) {
        if (movable_page_isolate(page, (int)mode) == 0) goto isolate_success;
      }
      goto isolate_fail;
    }
    {
      struct address_space *mapping = page_mapping(page);
      // Pinned: more references than mappings explain.
      if (!mapping && page_count(page) > __page_mapcount(page)) goto isolate_fail;
      // Moving a page with a mapping may call into its filesystem, which a caller without __GFP_FS
      // can't allow because it may hold filesystem locks.
      if (mapping && !(cc->request_flags & __GFP_FS)) goto isolate_fail;
    }
    // The first isolation in a pageblock claims the block through its hint.
    if (!isolated && !(pfn % pageblock_nr_pages) && honour_hint) {
      bool was_set = skip_bit(page);
      if (!was_set && !cc->no_skip_bit_updates) set_skip_bit(page);
      if (was_set) goto isolate_abort;
    }
    if (!isolate_lru_for_compaction(page, mode)) goto isolate_fail;
    mod_node_page_state(pgdat, PageSwapBacked(page) ? NR_ISOLATED_ANON : NR_ISOLATED_FILE, 1);
  isolate_success:
    list_add(&page->lru, &cc->migrate_sources);
    cc->source_count++;
    isolated++;
    // A full cluster is handed to migration at once. A rescan goes on to the end of the block
    // instead, so that the block can be marked skipped.
    if (cc->source_count >= COMPACT_CLUSTER_MAX && !cc->rescan && !cc->contended) {
      // The break passes over the loop's increment. Without this step the next scan would begin
      // with the page just isolated.
      pfn++;
      break;
    }
    continue;
  isolate_fail:
    if (!skip_on_failure) continue;
    // Within an order-aligned chunk everything or nothing.
    if (isolated) {
      // Moving part of a chunk would cost copies and still give no free block of the wanted order,
      // so what was taken from it goes back.
      isolated_pages_putback(&cc->migrate_sources);
      cc->source_count = 0;
      isolated = 0;
    }
    // Jumps to the next chunk. For order 4 a failure at 1027 in the chunk from 1024 sets pfn to
    // 1039 and the scan goes on at 1040.
    if (pfn < next_skip) pfn = next_skip - 1;
  }
  if (pfn > end) pfn = end;
out:
  // A block scanned whole without a page taken is not worth the next pass.
  if (pfn == end && (!isolated || cc->rescan) && first_valid) {
    mark_block_skipped(cc, first_valid);
    cached_migrate_past(cc, end - 1);
  }
  cc->migrate_scanned += scanned;
  return pfn;
isolate_abort:
  // The block's hint was set by another search in the meantime. Everything goes back and the
  // caller resumes after the block, without adding a hint of its own.
  isolated_pages_putback(&cc->migrate_sources);
  cc->source_count = 0;
  cc->migrate_scanned += scanned;
  return end;
}

bool block_suits_source(struct compaction_run *cc, struct page *page) {
  if (PageCompound(page) && compound_order(compound_head(page)) >= MAX_ORDER - 1) return false;
  // Only direct asynchronous runs are choosy: they take blocks of the requested type alone, so
  // that what they free can serve the request. Stronger modes accept other types too.
  if (cc->mode != MIGRATE_ASYNC || !cc->direct) return true;
  int mt = get_pageblock_migratetype(page);
  if (cc->migrate_type == MIGRATE_MOVABLE) return mt == MIGRATE_MOVABLE;
  return mt == cc->migrate_type;
}

enum isolate_result { ISOLATE_ABORT, ISOLATE_NONE, ISOLATE_SUCCESS };

// The free-list walk limit: shorter after each failed fast search.
unsigned int freelist_scan_limit(const struct compaction_run *cc) {
  // Walk lengths fall as 33, 17, 9, 5, 3, 2 and then stay at 1. The cap of 31 keeps the shift
  // below the width of the type, where it would be undefined.
  unsigned int shift = min((unsigned int)cc->fast_failures, 31u);
  return (COMPACT_CLUSTER_MAX >> shift) + 1;
}

void note_fast_start(struct compaction_run *cc, unsigned long pfn) {
  if (cc->fast_hint_pfn == ~0UL) return;
  if (!cc->fast_hint_pfn || pfn < cc->fast_hint_pfn) cc->fast_hint_pfn = pfn;
}

// Restarts the migration scanner where a fast search once found free pages.
unsigned long fast_hint_restart(struct compaction_run *cc) {
  // Without an unused hint the scanner stays where it is. A hint is used once per run, as a second
  // restart would repeat the same ground.
  if (!cc->fast_hint_pfn || cc->fast_hint_pfn == ~0UL) return cc->migrate_scan_pfn;
  cc->migrate_scan_pfn = cc->fast_hint_pfn;
  cc->fast_hint_pfn = ~0UL;
  return cc->migrate_scan_pfn;
}

// A pageblock low in the zone that already holds large free blocks is
// nearly empty: moving its few pages out frees it quickly.
unsigned long fast_find_migration_block(struct compaction_run *cc, bool *found) {
  struct zone *zone = cc->zone;
  unsigned long pfn = cc->migrate_scan_pfn;
  *found = false;
  // A run that ignores hints means to see every block in order, so the linear scan serves it
  // better.
  if (cc->ignore_skip_bits) return pfn;
  // Jumping away from the middle of a pageblock would leave the rest of it unscanned.
  if (pfn != zone->start_pfn && pfn != block_start(pfn)) return pfn;
  if (cc->order <= (int)COSTLY_ORDER) return pfn;
  if (cc->direct && cc->migrate_type != MIGRATE_MOVABLE) return pfn;
  // Limits the search to the near part of the gap between the scanners: half of it at the start of
  // the zone, an eighth later on. With a gap of 8192 pages that is 4096 and then 1024. Blocks
  // further up are better left to the free scanner.
  unsigned long distance = (cc->free_scan_pfn - cc->migrate_scan_pfn) >> 1;
  if (cc->migrate_scan_pfn != zone->start_pfn) distance >>= 2;
  unsigned long high_pfn = block_start(cc->migrate_scan_pfn + distance);
  unsigned int limit = freelist_scan_limit(cc), scanned = 0;
  for (int order = cc->order - 1; order >= (int)COSTLY_ORDER && !*found && scanned < limit; order--) {
    struct list_head *list = &zone->free_area[order].free_list[MIGRATE_MOVABLE];
    unsigned long flags;
    local_irq_save(flags);
    struct page *free_page;
    list_for_each_entry(free_page, list, lru) {
      // The limit holds for every entry, skipped blocks included: the walk
      // runs with interrupts off over lists that can be long.
      if (scanned++ >= limit) {
        list_move_tail(&free_page->lru, list);
        break;
      }
      unsigned long free_pfn = page_to_pfn(free_page);
      if (free_pfn < high_pfn) {
        if (skip_bit(free_page)) continue;
        // Rotated to the tail: the next search looks at others first.
        list_move_tail(&free_page->lru, list);
        note_fast_start(cc, free_pfn);
        pfn = block_start(free_pfn);
        cc->fast_failures = 0;
        *found = true;
        // Claims the block for this run. The caller passes found on, so that
        // isolate_block_for_migration() doesn't take this hint as a reason to turn back.
        set_skip_bit(free_page);
        break;
      }
    }
    local_irq_restore(flags);
  }
  cc->migrate_scanned += scanned;
  if (!*found) {
    cc->fast_failures++;
    pfn = fast_hint_restart(cc);
  }
  return pfn;
}

isolate_result find_migration_source(struct compaction_run *cc) {
  struct zone *zone = cc->zone;
  unsigned int mode = (sysctl_compact_unevictable_allowed ? ISOLATE_UNEVICTABLE_OK : 0);
  // Anything short of full MIGRATE_SYNC also asks for pages that can be isolated without blocking.
  if (cc->mode != MIGRATE_SYNC) mode |= ISOLATE_ASYNC;
  bool fast_found;
  unsigned long low = fast_find_migration_block(cc, &fast_found);
  unsigned long start = max(block_start(low), zone->start_pfn);
  unsigned long end = block_end(low);
  // Looks for the first suitable pageblock below the free scanner and isolates from that one only.
  // fast_found holds for the first block alone and is dropped when the loop moves on.
  for (; end <= cc->free_scan_pfn; low = end, start = end, end += pageblock_nr_pages, fast_found = false) {
    if (!(low % SCAN_RESCHED_FRAMES)) _cond_resched();
    struct page *page = pageblock_first_page_in_zone(start, end, zone);
    if (!page) continue;
    // The block a fast search chose was marked skipped by that search.
    if (!(low % pageblock_nr_pages) && !fast_found && !block_hint_allows(cc, page)) continue;
    if (!block_suits_source(cc, page)) {
      cached_migrate_past(cc, low);
      continue;
    }
    low = isolate_block_for_migration(cc, low, end, mode, fast_found);
    if (!low) return ISOLATE_ABORT;
    break;
  }
  // Kept even when nothing was isolated, so that each iteration of the run makes progress towards
  // the free scanner.
  cc->migrate_scan_pfn = low;
  return cc->source_count ? ISOLATE_SUCCESS : ISOLATE_NONE;
}

// ---- the free scanner --------------------------------------------------------------------------------------

// Isolates free blocks of [*start, end) with the stride: the pages taken.
unsigned long isolate_free_range(struct compaction_run *cc, unsigned long *start, unsigned long end,
                                 unsigned int stride) {
  unsigned long pfn = *start, scanned = 0, total = 0;
  // A stride above 1 only samples the block. After a block is taken pfn jumps over it, so its
  // inner frames are not looked at.
  for (; pfn < end; pfn += stride) {
    if (!(pfn % COMPACT_CLUSTER_MAX)) _cond_resched();
    scanned++;
    struct page *page = pfn_to_page(pfn);
    if (!PageBuddy(page)) continue;
    unsigned long flags;
    local_irq_save(flags);
    unsigned long got = 0;
    unsigned int o = buddy_order(page);
    // The page was first tested with interrupts on and may have been allocated since, so both flag
    // and order are read again before the block is taken.
    if (PageBuddy(page) && o < MAX_ORDER) got = free_block_isolate(page, o);
    local_irq_restore(flags);
    if (!got) break;
    // Kept here for split_free_targets(), which needs the order once the block is off the free
    // lists.
    page->private_data = o;
    list_add_tail(&page->lru, &cc->free_targets);
    cc->free_target_count += (unsigned int)got;
    total += got;
    if (cc->free_target_count >= cc->source_count) {
      // The next scan goes on right after the block: the frames a stride
      // would pass over have not been looked at yet.
      pfn += got;
      break;
    }
    pfn += got - 1;
  }
  // The last stride or block may reach past the range. Callers compare *start with end to learn
  // whether the block was exhausted.
  if (pfn > end) pfn = end;
  *start = pfn;
  cc->free_scanned += scanned;
  if (total) count_vm_events(COMPACTISOLATED, (long)total);
  return total;
}

bool block_suits_target(struct compaction_run *cc, struct page *page) {
  // A block of the largest order is what compaction is meant to produce; breaking it up for
  // targets would undo that.
  if (PageBuddy(page) && buddy_order(page) >= MAX_ORDER - 1) return false;
  if (cc->ignore_block_type) return true;
  return get_pageblock_migratetype(page) == MIGRATE_MOVABLE;
}

// Splits every isolated block into order-0 pages holding one reference each.
void split_free_targets(struct list_head *list) {
  LIST_HEAD(tmp);
  struct page *page, *next;
  list_for_each_entry_safe(page, next, list, lru) {
    list_del(&page->lru);
    unsigned int o = (unsigned int)page->private_data;
    page->private_data = 0;
    set_page_count(page, 1);
    if (o) split_page(page, o);
    // An order-3 block adds eight pages. free_target_count stays as it is, because it counted
    // pages from the start.
    for (unsigned long i = 0; i < (1UL << o); i++) list_add_tail(&page[i].lru, &tmp);
  }
  list_splice(&tmp, list);
}

int next_search_order(struct compaction_run *cc, int order) {
  order--;
  if (order < 0) order = cc->order - 1;
  // Wrapped around to where the search started.
  if (order == cc->fast_search_order) {
    // The whole ring of orders was tried in vain, so the next search starts one order lower. For
    // order 9 and a start of 8 the search goes 7 to 0, wraps to 8, stores 7 and ends with -1.
    cc->fast_search_order--;
    if (cc->fast_search_order < 0) cc->fast_search_order = (short)(cc->order - 1);
    return -1;
  }
  return order;
}

// Fills the rest of the pageblock around a block the fast search took.
void fast_isolate_around(struct compaction_run *cc, unsigned long pfn, unsigned long isolated) {
  struct zone *zone = cc->zone;
  if (cc->free_target_count >= cc->source_count) return;
  // A direct asynchronous run makes do with the block it has, to keep the delay of the allocation
  // short.
  if (cc->direct && cc->mode == MIGRATE_ASYNC) return;
  unsigned long start = max(block_start(pfn), zone->start_pfn);
  unsigned long end = min(block_end(pfn), zone_end_pfn(zone));
  struct page *page = pageblock_first_page_in_zone(start, end, zone);
  if (!page) return;
  // Frames below the taken block come first, then those from its end. The block itself is left out
  // because it is no longer on the free lists.
  if (start != pfn) {
    isolate_free_range(cc, &start, pfn, 1);
    if (cc->free_target_count >= cc->source_count) return;
  }
  start = pfn + isolated;
  if (start < end) isolate_free_range(cc, &start, end, 1);
  // Full or nearly so: not worth another look.
  if (cc->free_target_count < cc->source_count) set_skip_bit(page);
}

// Takes a free block high in the zone straight off the "Movable" free
// lists; the position the linear scan should go on from.
unsigned long fast_find_free_block(struct compaction_run *cc) {
  struct zone *zone = cc->zone;
  // There is no order below the request to search, so the linear scan does the work.
  if (cc->order <= 0) return cc->free_scan_pfn;
  unsigned int limit = min(1u, freelist_scan_limit(cc) >> 1);
  bool scan_start = false;
  // At the start of the zone's scanning look deeper, remembering the highest block seen.
  if (cc->free_scan_pfn >= zone->compact_reset_free_pfn) {
    limit = pageblock_nr_pages >> 1;
    scan_start = true;
  }
  unsigned long distance = cc->free_scan_pfn - cc->migrate_scan_pfn;
  // From here up a free block is taken at first sight; between min_pfn and this point it is only
  // remembered as second best. With the migration scanner at 0, the free scanner at 8192 and
  // 512-page blocks the bounds are 6144 and 4096.
  unsigned long low_pfn = block_start(cc->free_scan_pfn - (distance >> 2));
  unsigned long min_pfn = block_start(cc->free_scan_pfn - (distance >> 1));
  if (min_pfn > low_pfn) low_pfn = min_pfn;
  if (cc->fast_search_order > cc->order - 1) cc->fast_search_order = (short)(cc->order - 1);

  unsigned long highest = 0, isolated = 0, scanned = 0;
  struct page *page = nullptr;
  for (int order = cc->fast_search_order; !page && order >= 0; order = next_search_order(cc, order)) {
    struct free_area *area = &zone->free_area[order];
    if (!area->free_blocks) continue;
    struct list_head *list = &area->free_list[MIGRATE_MOVABLE];
    unsigned int order_scanned = 0;
    unsigned long high_pfn = 0;
    struct page *free_page = nullptr, *last = nullptr;
    unsigned long flags;
    local_irq_save(flags);
    list_for_each_entry_reverse(free_page, list, lru) {
      last = free_page;
      order_scanned++;
      scanned++;
      unsigned long pfn = page_to_pfn(free_page);
      if (pfn >= highest) highest = max(block_start(pfn), zone->start_pfn);
      if (pfn >= low_pfn) {
        cc->fast_failures = 0;
        cc->fast_search_order = (short)order;
        page = free_page;
        break;
      }
      if (pfn >= min_pfn && pfn > high_pfn) {
        high_pfn = pfn;
        limit >>= 1;  // a candidate shortens the walk
      }
      if (order_scanned >= limit) break;
    }
    if (!page && high_pfn) last = page = pfn_to_page(high_pfn);
    // The examined entry goes to the head: later searches skip it.
    if (last) list_move(&last->lru, list);
    if (page) {
      unsigned long got = free_block_isolate(page, (unsigned int)order);
      if (got) {
        page->private_data = (unsigned long)order;
        isolated = got;
        cc->free_target_count += (unsigned int)got;
        list_add_tail(&page->lru, &cc->free_targets);
        count_vm_events(COMPACTISOLATED, (long)got);
      } else {
        // The block could not be isolated. With this value next_search_order() sees the search as
        // wrapped and returns -1, so the fast search ends and the linear scan takes over.
        order = cc->fast_search_order + 1;
        page = nullptr;
      }
    }
    local_irq_restore(flags);
    if (order_scanned >= limit) limit = min(1u, limit >> 1);
  }
  if (!page) {
    cc->fast_failures++;
    if (scan_start) {
      if (highest) {
        // Nothing was taken, but at the start of the scan the highest free block seen still spares
        // the linear scanner the full blocks above it.
        page = pfn_to_page(highest);
        cc->free_scan_pfn = highest;
      } else if (cc->direct && pfn_valid(min_pfn)) {
        page = pageblock_first_page_in_zone(min_pfn, min(block_end(min_pfn), zone_end_pfn(zone)), zone);
        cc->free_scan_pfn = min_pfn;
      }
    }
  }
  if (highest && highest >= zone->compact_free_pfn) zone->compact_free_pfn = highest - pageblock_nr_pages;
  cc->free_scanned += scanned;
  if (!page) return cc->free_scan_pfn;
  unsigned long pfn = page_to_pfn(page);
  if (isolated) fast_isolate_around(cc, pfn, isolated);
  return pfn;
}

// Refills free_targets with order-0 pages, first from the free lists and otherwise by a linear
// scan. Blocks are visited downwards, but the frames inside a block upwards.
void find_free_targets(struct compaction_run *cc) {
  struct zone *zone = cc->zone;
  fast_find_free_block(cc);
  if (cc->free_target_count) {
    split_free_targets(&cc->free_targets);
    return;
  }
  // The free scanner stays above the block being emptied, as targets taken there would be filled
  // again by the migration.
  unsigned long low_limit = block_end(cc->migrate_scan_pfn);
  unsigned long start_pfn = block_start(cc->free_scan_pfn);
  unsigned long end_pfn = min(start_pfn + pageblock_nr_pages, zone_end_pfn(zone));
  unsigned long isolate_start = cc->free_scan_pfn;
  unsigned int stride = cc->mode == MIGRATE_ASYNC ? COMPACT_CLUSTER_MAX : 1;
  for (; start_pfn >= low_limit; end_pfn = start_pfn, start_pfn -= pageblock_nr_pages, isolate_start = start_pfn) {
    if (!(start_pfn % SCAN_RESCHED_FRAMES)) _cond_resched();
    struct page *page = pageblock_first_page_in_zone(start_pfn, end_pfn, zone);
    if (!page) continue;
    if (!block_suits_target(cc, page)) continue;
    if (!block_hint_allows(cc, page)) continue;
    // A position from an earlier call counts only for the block it lies in; any other block is
    // scanned from its start.
    if (isolate_start < start_pfn || isolate_start >= end_pfn) isolate_start = start_pfn;
    unsigned long got = isolate_free_range(cc, &isolate_start, end_pfn, stride);
    // Scanned to its end: later runs may pass the block by, and the cached free position moves
    // down to it.
    if (isolate_start >= end_pfn) {
      mark_block_skipped(cc, page);
      if (!cc->no_skip_bit_updates && start_pfn < zone->compact_free_pfn) zone->compact_free_pfn = start_pfn;
    }
    if (cc->free_target_count >= cc->source_count) {
      // Exhausted blocks are not scanned again by this run.
      if (isolate_start >= end_pfn) isolate_start = start_pfn - pageblock_nr_pages;
      break;
    }
    if (isolate_start < end_pfn) break;  // the block scan stopped early
    // A hit suggests more free pages nearby, so the next block is scanned frame by frame. Misses
    // double the stride up to 32.
    stride = got ? 1 : min(stride * 2, COMPACT_CLUSTER_MAX);
    if (start_pfn < pageblock_nr_pages) break;
  }
  cc->free_scan_pfn = isolate_start;
  split_free_targets(&cc->free_targets);
}

// Called by migrate_pages_batch() for each page it needs a target for; data is the run. Null says
// that the scan found no free page, which the caller gets to see as a failed migration.
struct page *compaction_target_alloc(struct page *page, unsigned long data) {
  (void)page;
  struct compaction_run *cc = (struct compaction_run *)data;
  if (list_empty(&cc->free_targets)) {
    find_free_targets(cc);
    if (list_empty(&cc->free_targets)) return nullptr;
  }
  struct page *target = list_first_entry(&cc->free_targets, struct page, lru);
  list_del(&target->lru);
  cc->free_target_count--;
  return target;
}

// Takes back a target that migration did not use. It goes to the head of the list and is handed
// out again first.
void compaction_target_free(struct page *page, unsigned long data) {
  struct compaction_run *cc = (struct compaction_run *)data;
  list_add(&page->lru, &cc->free_targets);
  cc->free_target_count++;
}

// Gives every unused free target back; the cached free position moves
// back to the highest block returned.
void release_free_targets(struct compaction_run *cc) {
  unsigned long high = 0;
  struct page *page, *next;
  list_for_each_entry_safe(page, next, &cc->free_targets, lru) {
    list_del(&page->lru);
    unsigned long pfn = page_to_pfn(page);
    if (pfn > high) high = pfn;
    __free_pages(page, 0);
  }
  cc->free_target_count = 0;
  if (high) {
    high = block_start(high);
    // Moves up only. The returned pages are free again, and a later run starting below them would
    // miss them.
    if (high > cc->zone->compact_free_pfn) cc->zone->compact_free_pfn = high;
  }
}

// ---- the finish test -------------------------------------------------------------------------------------

bool capture_has_page(struct compaction_run *cc);

int compact_finished(struct compaction_run *cc) {
  struct zone *zone = cc->zone;
  int ret;
  // Compared by pageblock, since both scanners in one block would have it as source and target at
  // the same time.
  if (block_start(cc->migrate_scan_pfn) >= block_start(cc->free_scan_pfn)) {
    // The scanners met: the next run starts afresh.
    zone->compact_migrate_pfn[0] = zone->compact_migrate_pfn[1] = zone->start_pfn;
    zone->compact_free_pfn = zone_last_block(zone);
    // Only notes that the hints are used up. The rebuild is done by a later call of
    // zone_rebuild_skip_bits().
    if (cc->direct) zone->skip_bits_flush = 1;
    ret = cc->whole_zone ? COMPACT_COMPLETE : COMPACT_PARTIAL_SKIPPED;
    goto out;
  }
  if (cc->proactive) {
    struct pglist_data *pgdat = zone->zone_node;
    if (kswapd_busy(pgdat)) {
      ret = COMPACT_PARTIAL_SKIPPED;
      goto out;
    }
    // Works down to the low mark, not just below the high mark that started it.
    ret = zone_fragmentation_score(zone) > score_low_mark() ? COMPACT_CONTINUE : COMPACT_SUCCESS;
    goto out;
  }
  // In the middle of a pageblock the run goes on, so that a block half emptied is finished before
  // the free lists are consulted.
  if (cc->order == -1 || (cc->migrate_scan_pfn % pageblock_nr_pages)) {
    ret = COMPACT_CONTINUE;
    goto out;
  }
  ret = COMPACT_NO_SUITABLE_PAGE;
  // A larger free block serves as well, since the allocator can split it. Besides the requested
  // type, a block that may be taken over from another type also ends the run.
  for (int o = cc->order; o < MAX_ORDER; o++) {
    struct free_area *area = &zone->free_area[o];
    if (!list_empty(&area->free_list[cc->migrate_type])) {
      ret = COMPACT_SUCCESS;
      break;
    }
    bool can_steal;
    if (find_fallback_type(area, (unsigned int)o, cc->migrate_type, true, &can_steal) != -1) {
      if (cc->migrate_type == MIGRATE_MOVABLE || cc->mode == MIGRATE_ASYNC ||
          !(cc->migrate_scan_pfn % pageblock_nr_pages)) {
        ret = COMPACT_SUCCESS;
      } else {
        ret = COMPACT_CONTINUE;
      }
      break;
    }
  }
out:
  // Overrides every other result, so that an interrupted run is not reported as a failure and does
  // not lead to deferral.
  if (cc->contended || fatal_signal()) ret = COMPACT_CONTENDED;
  return ret;
}

// Runs both scanners over one zone. The caller has filled in zone, order, flags and mode; lists,
// counters and positions are set here. Each round tests for the end, isolates a cluster of sources
// and migrates it, while free targets are fetched on demand by compaction_target_alloc().
int compact_one_zone(struct compaction_run *cc) {
  struct zone *zone = cc->zone;
  INIT_LIST_HEAD(&cc->free_targets);
  INIT_LIST_HEAD(&cc->migrate_sources);
  cc->free_target_count = cc->source_count = 0;
  cc->migrate_scanned = cc->free_scanned = 0;
  cc->migrate_type = gfp_migratetype(cc->request_flags);
  cc->last_migrated_pfn = 0;
  int ret = zone_compaction_suitable(zone, cc->order, cc->control_bits, cc->zone_limit);
  if (ret == COMPACT_SUCCESS || ret == COMPACT_SKIPPED) return ret;
  if (zone_compaction_restarting(zone, cc->order)) zone_clear_all_skip_bits(zone);

  unsigned long start = zone->start_pfn, end = zone_end_pfn(zone);
  bool sync = cc->mode != MIGRATE_ASYNC;
  bool update_cached = false;
  if (cc->whole_zone) {
    cc->migrate_scan_pfn = start;
    cc->free_scan_pfn = zone_last_block(zone);
  } else {
    cc->migrate_scan_pfn = zone->compact_migrate_pfn[sync];
    cc->free_scan_pfn = zone->compact_free_pfn;
    // A cached position may never have been set, or the zone may have changed its bounds, so it is
    // checked before use and stored back corrected.
    if (cc->free_scan_pfn < start || cc->free_scan_pfn >= end) {
      cc->free_scan_pfn = zone_last_block(zone);
      zone->compact_free_pfn = cc->free_scan_pfn;
    }
    if (cc->migrate_scan_pfn < start || cc->migrate_scan_pfn >= end) {
      cc->migrate_scan_pfn = start;
      zone->compact_migrate_pfn[0] = zone->compact_migrate_pfn[1] = start;
    }
    // Starting no later than the first block worth scanning is as good as starting at the zone's
    // beginning, so the run may report the zone as complete.
    if (cc->migrate_scan_pfn <= zone->compact_reset_migrate_pfn) cc->whole_zone = true;
    // While both cached positions agree, an asynchronous run also advances the synchronous one
    // over blocks where it found nothing. This ends with the first isolation, because what was
    // left behind there may still be movable in a stronger mode.
    update_cached = !sync && zone->compact_migrate_pfn[0] == zone->compact_migrate_pfn[1];
  }
  // Pages waiting in per-CPU batches are not on an LRU list yet, and the migration scanner would
  // pass over them.
  lru_drain_local_batches();

  // No suitable free block yet is the reason to go on: the run continues
  // until a block appears or the scanners meet.
  while ((ret = compact_finished(cc)) == COMPACT_CONTINUE || ret == COMPACT_NO_SUITABLE_PAGE) {
    unsigned long iteration_start = cc->migrate_scan_pfn;
    cc->rescan = cc->last_migrated_pfn && block_start(iteration_start) == block_start(cc->last_migrated_pfn);
    isolate_result r = find_migration_source(cc);
    if (r == ISOLATE_ABORT) {
      ret = COMPACT_CONTENDED;
      isolated_pages_putback(&cc->migrate_sources);
      cc->source_count = 0;
      break;
    }
    if (r == ISOLATE_NONE) {
      if (update_cached) zone->compact_migrate_pfn[1] = zone->compact_migrate_pfn[0];
      goto check_drain;
    }
    update_cached = false;
    cc->last_migrated_pfn = iteration_start;
    {
      int err = migrate_pages_batch(&cc->migrate_sources, compaction_target_alloc, compaction_target_free,
                                    (unsigned long)cc, cc->mode, MR_COMPACTION);
      cc->source_count = 0;
      if (err) {
        isolated_pages_putback(&cc->migrate_sources);
        // No targets were left although the scanners have not met. Further sources would fail the
        // same way, so the run stops.
        if (err == -ENOMEM && block_start(cc->migrate_scan_pfn) < block_start(cc->free_scan_pfn)) {
          ret = COMPACT_CONTENDED;
          break;
        }
        if (cc->direct && cc->mode == MIGRATE_ASYNC) {
          // One page that stayed behind spoils the chunk, so the rest of it is skipped. The - 1
          // keeps a position already on a boundary in place: for order 4, 1030 and 1040 both give
          // 1040.
          cc->migrate_scan_pfn = order_block_end(cc->migrate_scan_pfn - 1, cc->order);
          cc->last_migrated_pfn = 0;
        }
      }
    }
  check_drain:
    if (cc->order > 0 && cc->last_migrated_pfn) {
      unsigned long current_block = cc->migrate_scan_pfn & ~((1UL << cc->order) - 1);
      // The scanner has left the chunk of the last migration. Pages freed there may sit in per-CPU
      // lists, where they can't merge into a larger block, so they are drained once per chunk. For
      // order 9, a last position of 1024 triggers this when the scanner reaches 1536.
      if (cc->last_migrated_pfn < current_block) {
        lru_drain_local_batches_and_zone(zone);
        cc->last_migrated_pfn = 0;
      }
    }
    if (capture_has_page(cc)) {
      ret = COMPACT_SUCCESS;
      break;
    }
  }
  // Reached from every way out of the loop. Unused targets belong to no list of the allocator and
  // would be lost without this.
  release_free_targets(cc);
  count_vm_events(COMPACTMIGRATE_SCANNED, (long)cc->migrate_scanned);
  count_vm_events(COMPACTFREE_SCANNED, (long)cc->free_scanned);
  return ret;
}

struct compaction_capture *capture_of_current() {
  struct compaction_capture *c;
  list_for_each_entry(c, &active_captures, link) {
    if (c->task == current_task) return c;
  }
  return nullptr;
}

// Compares the run as well as the task, so a block captured for another run can't end this one.
// READ_ONCE is needed because the page is stored by the free path while the loop runs.
bool capture_has_page(struct compaction_run *cc) {
  struct compaction_capture *c = capture_of_current();
  return c && c->run == cc && READ_ONCE(c->page);
}

void run_init(struct compaction_run *cc, struct zone *zone, int order, gfp_t gfp, int mode) {
  *cc = {};
  cc->zone = zone;
  cc->order = order;
  cc->request_flags = gfp;
  cc->mode = mode;
  cc->zone_limit = zone_idx(zone);
  cc->fast_search_order = (short)(order - 1);
}

} // namespace

// Offers a block to the current task's direct compaction; true means it was recorded for that run.
// It must match zone and order exactly, and only one block is taken per run.
bool compaction_capture_block(struct zone *zone, struct page *page, unsigned int order, int migratetype) {
  struct task_struct *task = current_task;
  if (!task || (task->flags & PF_KTHREAD) || list_empty(&active_captures)) return false;
  struct compaction_capture *c = capture_of_current();
  if (!c || c->page || c->run->zone != zone || c->run->order != (int)order) return false;
  // Movable blocks go back to the lists: the allocation may want another type.
  if (migratetype == MIGRATE_MOVABLE) return false;
  c->page = page;
  return true;
}

int compact_zone_order(struct zone *zone, int order, int prio, gfp_t gfp_mask, bool whole_zone) {
  struct compaction_run cc;
  // Any priority other than asynchronous runs in MIGRATE_SYNC_LIGHT. Full priority differs by
  // covering the whole zone and ignoring skip hints and block types.
  run_init(&cc, zone, order, gfp_mask, prio == COMPACT_PRIO_ASYNC ? MIGRATE_ASYNC : MIGRATE_SYNC_LIGHT);
  cc.whole_zone = whole_zone || prio == COMPACT_PRIO_SYNC_FULL;
  cc.ignore_skip_bits = prio == COMPACT_PRIO_SYNC_FULL;
  cc.ignore_block_type = prio == COMPACT_PRIO_SYNC_FULL;
  return compact_one_zone(&cc);
}

int compact_for_allocation(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
                           const struct alloc_request *ac, int prio, struct page **capture) {
  *capture = nullptr;
  if (!(gfp_mask & __GFP_IO)) return COMPACT_SKIPPED;
  int rc = COMPACT_SKIPPED;
  struct zoneref *z;
  struct zone *zone;
  for_each_zone_zonelist(zone, z, ac->zonelist, ac->highest_zoneidx) {
    // Full priority is the lowest value and ignores deferral. For the others
    // zone_compaction_deferred() counts this attempt, so it must be called just once per zone and
    // attempt.
    if (prio > COMPACT_PRIO_SYNC_FULL && zone_compaction_deferred(zone, (int)order)) {
      rc = max(rc, (int)COMPACT_DEFERRED);
      continue;
    }
    struct compaction_run cc;
    run_init(&cc, zone, (int)order, gfp_mask, prio == COMPACT_PRIO_ASYNC ? MIGRATE_ASYNC : MIGRATE_SYNC_LIGHT);
    cc.control_bits = alloc_flags;
    cc.zone_limit = ac->highest_zoneidx;
    cc.direct = true;
    if (prio == COMPACT_PRIO_SYNC_FULL) cc.whole_zone = cc.ignore_skip_bits = cc.ignore_block_type = true;
    struct compaction_capture cap = {};
    cap.task = current_task;
    cap.run = &cc;
    // The free path reads the list from interrupts too.
    unsigned long flags;
    local_irq_save(flags);
    list_add(&cap.link, &active_captures);
    local_irq_restore(flags);
    int status = compact_one_zone(&cc);
    local_irq_save(flags);
    // cap is on this stack frame, so it has to leave the list before the next zone is tried or the
    // function returns.
    list_del(&cap.link);
    local_irq_restore(flags);
    // Withdrawn before it is read: nobody can hand over another block now.
    *capture = READ_ONCE(cap.page);
    // A captured block fulfils the request whatever the scanners reported, and the caller now has
    // to use or free it.
    if (*capture) status = COMPACT_SUCCESS;
    rc = max(rc, status);
    if (status == COMPACT_SUCCESS) {
      zone_compaction_defer_reset(zone, (int)order, false);
      break;
    }
    // Asynchronous runs give up too easily to prove that the zone can't be compacted, so only the
    // stronger ones lead to deferral.
    if (prio != COMPACT_PRIO_ASYNC && (status == COMPACT_COMPLETE || status == COMPACT_PARTIAL_SKIPPED))
      zone_defer_compaction(zone, (int)order);
    if ((prio == COMPACT_PRIO_ASYNC && should_yield()) || fatal_signal()) break;
  }
  return rc;
}

// ---- whole-memory requests -----------------------------------------------------------------------------------

namespace {

void compact_node_whole(struct pglist_data *pgdat) {
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    struct zone *zone = &pgdat->node_zones[i];
    if (!populated_zone(zone)) continue;
    struct compaction_run cc;
    run_init(&cc, zone, -1, GFP_KERNEL, MIGRATE_SYNC);
    // An explicit request covers all blocks, whatever earlier runs recorded about them.
    cc.ignore_skip_bits = true;
    cc.whole_zone = true;
    compact_one_zone(&cc);
  }
}

int compact_memory_value;

int compact_memory_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  (void)entry;
  (void)buffer;
  (void)ppos;
  // The write itself is the request; its value is not looked at.
  if (write && *lenp) compact_all_nodes();
  return 0;
}

const int extfrag_max = 1000;
const int proactiveness_max = 100;

struct sysctl_table compaction_sysctls[] = {
    {.name = "compact_memory", .data = &compact_memory_value, .maxlen = sizeof(int), .mode = 0200,
     .handler = compact_memory_handler},
    {.name = "extfrag_threshold", .data = &sysctl_extfrag_threshold, .maxlen = sizeof(int), .mode = 0644,
     .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = (void *)&extfrag_max},
    {.name = "compaction_proactiveness", .data = &sysctl_compaction_proactiveness, .maxlen = sizeof(int),
     .mode = 0644, .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = (void *)&proactiveness_max},
    {.name = "compact_unevictable_allowed", .data = &sysctl_compact_unevictable_allowed, .maxlen = sizeof(int),
     .mode = 0644, .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
    {},
};

} // namespace

void compact_all_nodes(void) {
  // Done once before all nodes: pages still in the batches of any processor would not be found by
  // the scanners.
  lru_drain_all_batches();
  struct pglist_data *pgdat;
  for_each_online_pgdat(pgdat) compact_node_whole(pgdat);
}

// ---- kcompactd -------------------------------------------------------------------------------------------------

namespace {

DECLARE_WAIT_QUEUE_HEAD(kcompactd_wait_head);
// All nodes share one queue. A wake-up can therefore reach another node's thread, which tests its
// own node's request and goes back to sleep.
inline struct wait_queue_head *kcompactd_wait_of(struct pglist_data *pgdat) {
  (void)pgdat;
  return &kcompactd_wait_head;
}

unsigned int proactive_deferral;

bool kcompactd_node_suitable(struct pglist_data *pgdat, int order, int limit) {
  for (int i = 0; i <= limit && i < MAX_NR_ZONES; i++) {
    struct zone *zone = &pgdat->node_zones[i];
    if (!populated_zone(zone)) continue;
    // Uses the same test as kcompactd_do_work(), so the thread isn't woken for zones that it would
    // pass over.
    if (zone_compaction_suitable(zone, order, 0, i) == COMPACT_CONTINUE) return true;
  }
  return false;
}

void kcompactd_do_work(struct pglist_data *pgdat) {
  // Order and limit are copied because kcompactd_wake() may change them during the run. The copies
  // decide at the end whether the request has been served.
  int order = pgdat->kcompactd_order;
  int limit = pgdat->kcompactd_zone_limit;
  count_vm_event(KCOMPACTD_WAKE);
  for (int i = 0; i <= limit && i < MAX_NR_ZONES; i++) {
    struct zone *zone = &pgdat->node_zones[i];
    if (!populated_zone(zone)) continue;
    if (zone_compaction_deferred(zone, order)) continue;
    if (zone_compaction_suitable(zone, order, 0, i) != COMPACT_CONTINUE) continue;
    if (kthread_should_stop()) return;
    struct compaction_run cc;
    run_init(&cc, zone, order, GFP_KERNEL, MIGRATE_SYNC_LIGHT);
    cc.zone_limit = limit;
    int status = compact_one_zone(&cc);
    if (status == COMPACT_SUCCESS) {
      zone_compaction_defer_reset(zone, order, false);
    } else if (status == COMPACT_PARTIAL_SKIPPED || status == COMPACT_COMPLETE) {
      // Pages freed by the run may still sit in per-CPU lists. Draining them lets them merge
      // before the zone is written off for a while.
      drain_all_cpu_pages(zone);
      zone_defer_compaction(zone, order);
    }
    count_vm_events(KCOMPACTD_MIGRATE_SCANNED, (long)cc.migrate_scanned);
    count_vm_events(KCOMPACTD_FREE_SCANNED, (long)cc.free_scanned);
  }
  // Cleared only if no larger order came in meanwhile. If order 9 arrives while 4 is being served,
  // 9 stays and the main loop runs again.
  if (pgdat->kcompactd_order <= order) pgdat->kcompactd_order = 0;
  if (pgdat->kcompactd_zone_limit >= limit) pgdat->kcompactd_zone_limit = pgdat->nr_zones - 1;
}

void proactive_compact_node(struct pglist_data *pgdat) {
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    struct zone *zone = &pgdat->node_zones[i];
    if (!populated_zone(zone)) continue;
    struct compaction_run cc;
    run_init(&cc, zone, -1, GFP_KERNEL, MIGRATE_SYNC_LIGHT);
    // Hints are ignored because the goal is the state of the whole zone, not one block.
    // compact_finished() ends the run at the low mark or when reclaim wakes.
    cc.ignore_skip_bits = true;
    cc.whole_zone = true;
    cc.proactive = true;
    compact_one_zone(&cc);
  }
}

int kcompactd_main(void *data) {
  struct pglist_data *pgdat = (struct pglist_data *)data;
  while (!kthread_should_stop()) {
    struct wait_entry wait;
    init_wait_entry(&wait, 0);
    long remaining = FRAG_CHECK_INTERVAL;
    for (;;) {
      // The task state is set before the conditions are tested. A wake-up between test and sleep
      // then makes schedule_timeout() return early instead of being lost.
      prepare_to_wait(kcompactd_wait_of(pgdat), &wait, TASK_INTERRUPTIBLE);
      if (pgdat->kcompactd_order > 0 || kthread_should_stop() || !remaining) break;
      remaining = schedule_timeout(remaining);
    }
    finish_wait(kcompactd_wait_of(pgdat), &wait);
    if (kthread_should_stop()) break;
    if (pgdat->kcompactd_order > 0) {
      kcompactd_do_work(pgdat);
      continue;
    }
    if (!proactive_due(pgdat)) continue;
    // Tested after proactive_due(), so the count falls only in intervals where a run was due.
    if (proactive_deferral) {
      proactive_deferral--;
      continue;
    }
    unsigned int before = node_fragmentation_score(pgdat);
    proactive_compact_node(pgdat);
    unsigned int after = node_fragmentation_score(pgdat);
    // The score did not fall, so the remaining fragmentation probably can't be moved, and the next
    // attempts are put off.
    proactive_deferral = after < before ? 0 : PROACTIVE_DEFER;
  }
  return 0;
}

} // namespace

// Merges a request into the pending one: the largest order and the lowest zone limit win. The
// request is stored before the queue is checked, so a busy thread finds it when its current work
// ends.
void kcompactd_wake(struct pglist_data *pgdat, int order, int highest_zoneidx) {
  if (!order) return;
  if (pgdat->kcompactd_order < order) pgdat->kcompactd_order = order;
  if (pgdat->kcompactd_zone_limit > highest_zoneidx) pgdat->kcompactd_zone_limit = highest_zoneidx;
  struct wait_queue_head *wq = kcompactd_wait_of(pgdat);
  if (!waitqueue_active(wq)) return;
  if (kcompactd_node_suitable(pgdat, order, highest_zoneidx)) wake_up_interruptible(wq);
}

int kcompactd_start(int nid) {
  struct pglist_data *pgdat = NODE_DATA(nid);
  // A second call for the same node keeps the running thread.
  if (pgdat->kcompactd) return 0;
  // The request starts empty before the thread exists, so a wake-up that comes before the thread first
  // waits is kept for it rather than cleared by it.
  pgdat->kcompactd_order = 0;
  pgdat->kcompactd_zone_limit = pgdat->nr_zones - 1;
  struct task_struct *t = kthread_create_on_node(kcompactd_main, pgdat, nid, "kcompactd%d", nid);
  if (IS_ERR(t)) {
    pr_err("Failed to start kcompactd on node %d\n", nid);
    pgdat->kcompactd = nullptr;
    return (int)PTR_ERR(t);
  }
  pgdat->kcompactd = t;
  // A thread made by kthread_create_on_node() doesn't run until it is first woken.
  wake_up_process(t);
  return 0;
}

void kcompactd_stop(int nid) {
  struct pglist_data *pgdat = NODE_DATA(nid);
  struct task_struct *t = pgdat->kcompactd;
  if (t) {
    // Waits until kcompactd_main() has returned, so the pointer is cleared only when the thread is
    // gone.
    kthread_stop(t);
    pgdat->kcompactd = nullptr;
  }
}

namespace {

// A processor coming online needs nothing of the single node's thread.
int kcompactd_cpu_online(unsigned int cpu) {
  (void)cpu;
  return 0;
}

int __init compaction_init(void) {
  register_sysctl("vm", compaction_sysctls);
  int ret = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "mm/compaction:online", false, kcompactd_cpu_online, nullptr,
                                false);
  // A dynamic state returns its number on success, which is positive, so only negative values are
  // errors.
  if (ret < 0) {
    pr_err("kcompactd: failed to register hotplug callbacks.\n");
    return ret;
  }
  struct pglist_data *pgdat;
  for_each_online_pgdat(pgdat) {
    // A node without memory has nothing to compact and gets no thread. A thread that fails to
    // start is reported by kcompactd_start() and does not stop the others.
    if (pgdat->node_present_count) kcompactd_start(pgdat->node_id);
  }
  return 0;
}

} // namespace

subsys_initcall(compaction_init);
