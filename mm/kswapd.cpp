// The callers of the reclaim engine: the node's reclaim thread "kswapd0",
// which keeps the zones above their high watermarks, and direct reclaim by
// allocating tasks, with the throttling of such tasks while the node's
// reserves are low.
#include "nolvo/vmscan.h"

#include "nolvo/buffer_head.h"
#include "nolvo/compaction.h"
#include "nolvo/err.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/kthread.h"
#include "nolvo/lru.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/startup.h"
#include "nolvo/swap.h"
#include "nolvo/vmstat.h"
#include "nolvo/wait.h"
#include "internal.h"

extern int laptop_mode;

namespace {

inline unsigned long free_swap_pages() {
  unsigned long total = 0, free = 0;
  swap_info_totals(&total, &free);
  return free;
}
inline bool swap_exists() {
  unsigned long total = 0, free = 0;
  swap_info_totals(&total, &free);
  return total != 0;
}

// Compaction can make the block without further reclaim.
bool zone_ready_for_compaction(struct zone *zone, struct reclaim_control *rc) {
  int suitable = zone_compaction_suitable(zone, rc->order, 0, rc->highest_zone);
  if (suitable == COMPACT_SUCCESS) return true;
  if (suitable == COMPACT_SKIPPED) return false;
  unsigned long mark = high_wmark_pages(zone) + (2UL << rc->order);
  return zone_watermark_ok_exact(zone, 0, mark, rc->highest_zone);
}

void snapshot_set_refaults(struct lru_set *set) {
  set->refault_snapshot[0] = memcg_lruvec_stat_read(set, WORKINGSET_ACTIVATE_ANON);
  set->refault_snapshot[1] = memcg_lruvec_stat_read(set, WORKINGSET_ACTIVATE_FILE);
}

void snapshot_refaults(struct pglist_data *pgdat) { snapshot_set_refaults(node_lru_set(pgdat)); }

bool node_hopeless(const struct pglist_data *pgdat) { return pgdat->reclaim_failures >= RECLAIM_RETRY_LIMIT; }

} // namespace

// ---- queries -------------------------------------------------------------------------------------

bool node_balanced(struct pglist_data *pgdat, int order, int highest_zone) {
  bool managed = false;
  for (int i = 0; i <= highest_zone && i < MAX_NR_ZONES; i++) {
    struct zone *zone = &pgdat->node_zones[i];
    if (!managed_zone(zone)) continue;
    managed = true;
    if (zone_watermark_ok_exact(zone, (unsigned int)order, high_wmark_pages(zone), highest_zone)) return true;
  }
  return !managed;
}

unsigned long zone_reclaimable_count(struct zone *zone) {
  unsigned long nr = zone_page_state_snapshot(zone, NR_ZONE_INACTIVE_FILE) +
                     zone_page_state_snapshot(zone, NR_ZONE_ACTIVE_FILE);
  if (free_swap_pages() > 0)
    nr += zone_page_state_snapshot(zone, NR_ZONE_INACTIVE_ANON) + zone_page_state_snapshot(zone, NR_ZONE_ACTIVE_ANON);
  return nr;
}

// ---- waking the thread -------------------------------------------------------------------------------

void kswapd_note_request(struct pglist_data *pgdat, int order, int highest_zone) {
  if (pgdat->wake_highest_zone == MAX_NR_ZONES || pgdat->wake_highest_zone < highest_zone)
    pgdat->wake_highest_zone = highest_zone;
  if (pgdat->wake_order < order) pgdat->wake_order = order;
}

void kswapd_wake_for_zone(struct zone *zone, gfp_t alloc_flags, int order, int highest_zone) {
  if (!managed_zone(zone)) return;
  struct pglist_data *pgdat = zone->zone_node;
  kswapd_note_request(pgdat, order, highest_zone);
  if (!waitqueue_active(&pgdat->kswapd_wait)) return;
  bool boosted = false;
  for (int i = 0; i <= highest_zone && i < MAX_NR_ZONES; i++) {
    struct zone *z = &pgdat->node_zones[i];
    if (managed_zone(z) && z->wmark_boost) boosted = true;
  }
  if (node_hopeless(pgdat) || (node_balanced(pgdat, order, highest_zone) && !boosted)) {
    if (!(alloc_flags & __GFP_DIRECT_RECLAIM)) kcompactd_wake(pgdat, order, highest_zone);
    return;
  }
  wake_up_interruptible(&pgdat->kswapd_wait);
}

// ---- balancing -----------------------------------------------------------------------------------------

int kswapd_balance(struct pglist_data *pgdat, int order, int highest) {
  struct reclaim_control rc = {};
  rc.alloc_flags = GFP_KERNEL;
  rc.order = (s8)order;
  rc.allow_unmap = 1;
  reclaim_credit_hang(&rc.slab_credit);
  count_vm_event(PAGEOUTRUN);
  unsigned long zone_boosts[MAX_NR_ZONES] = {};
  unsigned long boost_total = 0;
  for (int i = 0; i <= highest; i++) {
    struct zone *zone = &pgdat->node_zones[i];
    if (!managed_zone(zone)) continue;
    boost_total += zone->wmark_boost;
    zone_boosts[i] = zone->wmark_boost;
  }
  bool boosted = boost_total != 0;

restart:
  rc.priority = DEF_PRIORITY;
  do {
    u32 reclaimed_before = rc.pages_reclaimed;
    bool raise = true;
    rc.highest_zone = (s8)highest;
    // Too many buffer heads: every zone gives pages back, wherever their buffers are.
    if (buffer_heads_over_max)
      for (int i = MAX_NR_ZONES - 1; i >= 0; i--)
        if (managed_zone(&pgdat->node_zones[i])) {
          rc.highest_zone = (s8)i;
          break;
        }
    bool balanced = node_balanced(pgdat, rc.order, highest);
    if (!balanced && boost_total) {
      boost_total = 0;
      goto restart;
    }
    if (balanced && !boost_total) goto done;
    if (boost_total && rc.priority == DEF_PRIORITY - 2) raise = false;
    rc.allow_write = !laptop_mode && !boost_total;
    rc.allow_swap = !boost_total;
    if (swap_exists() && lru_inactive_low(node_lru_set(pgdat), LRU_INACTIVE_ANON)) {
      // Every group's anonymous list ages, not only the root's.
      struct mem_cgroup *memcg = memcg_iter(nullptr, nullptr, nullptr);
      if (!memcg) lru_shrink_active(RECLAIM_BATCH, node_lru_set(pgdat), &rc, LRU_ACTIVE_ANON);
      for (; memcg; memcg = memcg_iter(nullptr, memcg, nullptr)) {
        struct lru_set *set = &memcg_node(memcg, pgdat->node_id)->lru;
        if (!set->node) set->node = pgdat;
        lru_shrink_active(RECLAIM_BATCH, set, &rc, LRU_ACTIVE_ANON);
      }
    }
    if (rc.priority < DEF_PRIORITY - 2) rc.allow_write = 1;
    rc.pages_scanned = 0;
    unsigned long soft_scanned = 0;
    rc.pages_reclaimed += (u32)memcg_soft_limit_reclaim(pgdat, rc.order, rc.alloc_flags, &soft_scanned);

    unsigned long wanted = 0;
    for (int i = 0; i <= rc.highest_zone; i++) {
      struct zone *zone = &pgdat->node_zones[i];
      if (!managed_zone(zone)) continue;
      wanted += max(high_wmark_pages(zone), (unsigned long)RECLAIM_BATCH);
    }
    rc.pages_wanted = (u32)wanted;
    node_shrink(pgdat, &rc);
    if (rc.order && rc.pages_reclaimed >= (2u << rc.order)) rc.order = 0;
    if (rc.pages_scanned >= rc.pages_wanted) raise = false;

    if (waitqueue_active(&pgdat->pfmemalloc_wait) && (node_hopeless(pgdat) || direct_reclaim_allowed(pgdat)))
      wake_up_all(&pgdat->pfmemalloc_wait);
    if (kthread_should_stop()) break;

    unsigned long delta = rc.pages_reclaimed - reclaimed_before;
    boost_total -= min(boost_total, delta);
    if (boost_total && !delta) break;
    if (raise || !delta) rc.priority--;
  } while (rc.priority >= 1);
  if (!rc.pages_reclaimed) pgdat->reclaim_failures++;

done:
  if (boosted) {
    for (int i = 0; i <= highest; i++) {
      if (!zone_boosts[i]) continue;
      struct zone *zone = &pgdat->node_zones[i];
      unsigned long flags;
      local_irq_save(flags);
      zone->wmark_boost -= min(zone->wmark_boost, zone_boosts[i]);
      local_irq_restore(flags);
    }
    kcompactd_wake(pgdat, MAX_ORDER - 1, highest);
  }
  snapshot_refaults(pgdat);
  reclaim_credit_remove(&rc.slab_credit);
  return rc.order;
}

// ---- the thread ------------------------------------------------------------------------------------------

namespace {

bool sleep_ready(struct pglist_data *pgdat, int order, int highest) {
  if (waitqueue_active(&pgdat->pfmemalloc_wait)) wake_up_all(&pgdat->pfmemalloc_wait);
  if (node_hopeless(pgdat)) return true;
  if (node_balanced(pgdat, order, highest)) {
    clear_bit(LRU_CONGESTED, &node_lru_set(pgdat)->lru_state_flags);
    clear_bit(NODE_DIRTY_SEEN, &pgdat->reclaim_flags);
    clear_bit(NODE_WRITEBACK_SEEN, &pgdat->reclaim_flags);
    return true;
  }
  return false;
}

void kswapd_try_to_sleep(struct pglist_data *pgdat, int alloc_order, int reclaim_order, int highest) {
  if (kthread_should_stop()) return;
  struct wait_entry wait;
  init_wait_entry(&wait, 0);
  prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
  long remaining = 0;
  if (sleep_ready(pgdat, reclaim_order, highest)) {
    node_reset_skip_bits(pgdat);
    kcompactd_wake(pgdat, alloc_order, highest);
    remaining = schedule_timeout(HZ / 10);
    if (remaining) {
      if (pgdat->wake_highest_zone == MAX_NR_ZONES) pgdat->wake_highest_zone = highest;
      if (pgdat->wake_order < reclaim_order) pgdat->wake_order = reclaim_order;
    }
    finish_wait(&pgdat->kswapd_wait, &wait);
    prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
  }
  if (!remaining && sleep_ready(pgdat, reclaim_order, highest)) {
    if (!kthread_should_stop()) schedule();
  } else {
    count_vm_event(remaining ? KSWAPD_LOW_WMARK_HIT_QUICKLY : KSWAPD_HIGH_WMARK_HIT_QUICKLY);
  }
  finish_wait(&pgdat->kswapd_wait, &wait);
}

int kswapd_main(void *data) {
  struct pglist_data *pgdat = (struct pglist_data *)data;
  struct task_struct *tsk = current_task;
  tsk->flags |= PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD;
  pgdat->wake_order = 0;
  pgdat->wake_highest_zone = MAX_NR_ZONES;
  int highest = MAX_NR_ZONES - 1;
  int alloc_order, reclaim_order;
  for (;;) {
    alloc_order = reclaim_order = pgdat->wake_order;
    if (pgdat->wake_highest_zone != MAX_NR_ZONES) highest = pgdat->wake_highest_zone;
  sleep:
    kswapd_try_to_sleep(pgdat, alloc_order, reclaim_order, highest);
    alloc_order = pgdat->wake_order;
    if (pgdat->wake_highest_zone != MAX_NR_ZONES) highest = pgdat->wake_highest_zone;
    pgdat->wake_order = 0;
    pgdat->wake_highest_zone = MAX_NR_ZONES;
    if (kthread_should_stop()) break;
    reclaim_order = kswapd_balance(pgdat, alloc_order, highest);
    if (reclaim_order < alloc_order) goto sleep;
  }
  tsk->flags &= ~(PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD);
  return 0;
}

} // namespace

int kswapd_start(int node) {
  struct pglist_data *pgdat = NODE_DATA(node);
  if (pgdat->kswapd_task) return 0;
  struct task_struct *t = kthread_create_on_node(kswapd_main, pgdat, node, "kswapd%d", node);
  if (IS_ERR(t)) {
    if (system_state < SYSTEM_RUNNING) panic("kswapd: cannot start the reclaim thread of node %d\n", node);
    pr_err("vmscan: Failed to start kswapd on node %d\n", node);
    pgdat->kswapd_task = nullptr;
    return (int)PTR_ERR(t);
  }
  pgdat->kswapd_task = t;
  wake_up_process(t);
  return 0;
}

static int __init kswapd_init(void) { return kswapd_start(0); }
device_initcall(kswapd_init);

// ---- direct reclaim ----------------------------------------------------------------------------------------

bool direct_reclaim_allowed(struct pglist_data *pgdat) {
  unsigned long reserve = 0, free = 0;
  for (int i = 0; i <= ZONE_NORMAL; i++) {
    struct zone *zone = &pgdat->node_zones[i];
    if (!managed_zone(zone) || !zone_reclaimable_count(zone)) continue;
    reserve += min_wmark_pages(zone);
    free += zone_page_state(zone, NR_FREE_PAGES);
  }
  if (!reserve) return true;
  bool allowed = free > reserve / 2;
  if (!allowed && waitqueue_active(&pgdat->kswapd_wait)) {
    if (pgdat->wake_highest_zone > ZONE_NORMAL) pgdat->wake_highest_zone = ZONE_NORMAL;
    wake_up_interruptible(&pgdat->kswapd_wait);
  }
  return allowed;
}

namespace {

// True when the caller should give up (a fatal signal arrived while throttled).
bool direct_reclaim_throttle(gfp_t alloc_flags, struct zonelist *zone_list, const unsigned long *node_mask) {
  (void)node_mask;
  struct task_struct *tsk = current_task;
  if (tsk->flags & PF_KTHREAD) return false;
  if (task_fatal_signal_pending(tsk)) return false;
  struct pglist_data *pgdat = nullptr;
  struct zoneref *z;
  struct zone *zone;
  for_each_zone_zonelist(zone, z, zone_list, gfp_zone(alloc_flags)) {
    if (zone_idx(zone) > ZONE_NORMAL) continue;
    pgdat = zone->zone_node;
    break;
  }
  if (!pgdat) return false;
  if (node_hopeless(pgdat) || direct_reclaim_allowed(pgdat)) return false;
  count_vm_event(PGSCAN_DIRECT_THROTTLE);
  if (!(alloc_flags & __GFP_FS)) {
    struct wait_entry wait;
    init_wait_entry(&wait, 0);
    long timeout = HZ;
    for (;;) {
      prepare_to_wait(&pgdat->pfmemalloc_wait, &wait, TASK_INTERRUPTIBLE);
      if (node_hopeless(pgdat) || direct_reclaim_allowed(pgdat)) break;
      if (task_signal_pending(tsk) || !timeout) break;
      timeout = schedule_timeout(timeout);
    }
    finish_wait(&pgdat->pfmemalloc_wait, &wait);
  } else {
    struct wait_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
      prepare_to_wait(&pgdat->pfmemalloc_wait, &wait, TASK_KILLABLE);
      if (node_hopeless(pgdat) || direct_reclaim_allowed(pgdat)) break;
      if (task_fatal_signal_pending(tsk)) break;
      schedule();
    }
    finish_wait(&pgdat->pfmemalloc_wait, &wait);
  }
  return task_fatal_signal_pending(tsk);
}

// The zones of the list at or below the request's zone, each node once.
void zones_pass(struct zonelist *zone_list, struct reclaim_control *rc) {
  gfp_t saved = rc->alloc_flags;
  if (buffer_heads_over_max) {
    rc->alloc_flags |= __GFP_HIGHMEM;
    rc->highest_zone = (s8)gfp_zone(rc->alloc_flags);
  }
  struct pglist_data *last = nullptr;
  struct zoneref *z;
  struct zone *zone;
  for_each_zone_zonelist(zone, z, zone_list, rc->highest_zone) {
    if (!rc->target_cgroup && rc->order > 3 && zone_ready_for_compaction(zone, rc)) {
      rc->compaction_suffices = 1;
      continue;
    }
    struct pglist_data *pgdat = zone->zone_node;
    if (pgdat == last) continue;
    last = pgdat;
    if (!rc->target_cgroup) {
      unsigned long scanned = 0;
      rc->pages_reclaimed += (u32)memcg_soft_limit_reclaim(pgdat, rc->order, rc->alloc_flags, &scanned);
      rc->pages_scanned += (u32)scanned;
    }
    node_shrink(pgdat, rc);
  }
  rc->alloc_flags = saved;
}

unsigned long direct_reclaim_run(struct zonelist *zone_list, struct reclaim_control *rc) {
  int initial_priority = rc->priority;
retry:
  // A run started again without the deactivation or protection limits is
  // counted as a stall of its own.
  if (!rc->target_cgroup) __count_vm_events((enum vm_event_item)(ALLOCSTALL_DMA + rc->highest_zone), 1);
  do {
    memcg_pressure_prio(rc->alloc_flags, rc->target_cgroup, rc->priority);
    rc->pages_scanned = 0;
    zones_pass(zone_list, rc);
    if (rc->pages_reclaimed >= rc->pages_wanted) break;
    if (rc->compaction_suffices) break;
    if (rc->priority < DEF_PRIORITY - 2) rc->allow_write = 1;
  } while (--rc->priority >= 0);

  {
    struct pglist_data *last = nullptr;
    struct zoneref *z;
    struct zone *zone;
    for_each_zone_zonelist(zone, z, zone_list, rc->highest_zone) {
      if (zone->zone_node == last) continue;
      last = zone->zone_node;
      // The set reclaimed from takes its snapshot: a group's own set in
      // group reclaim, so its next deactivation sees only new refaults.
      struct lru_set *target = reclaim_target_set(last, rc);
      snapshot_set_refaults(target);
      if (rc->target_cgroup) clear_bit(LRU_CONGESTED, &target->lru_state_flags);
    }
  }
  if (rc->pages_reclaimed) return rc->pages_reclaimed;
  if (rc->compaction_suffices) return 1;
  if (rc->deactivate_skipped) {
    rc->priority = (s8)initial_priority;
    rc->deactivate_forced = 1;
    rc->deactivate_skipped = 0;
    goto retry;
  }
  if (rc->low_protection_skipped) {
    rc->priority = (s8)initial_priority;
    rc->deactivate_forced = 0;
    rc->low_protection_ignored = 1;
    rc->low_protection_skipped = 0;
    goto retry;
  }
  return 0;
}

} // namespace

unsigned long direct_reclaim(struct zonelist *zone_list, int order, gfp_t alloc_flags, const unsigned long *node_mask) {
  struct reclaim_control rc = {};
  rc.pages_wanted = RECLAIM_BATCH;
  rc.alloc_flags = current_gfp_context(alloc_flags);
  rc.highest_zone = (s8)gfp_zone(alloc_flags);
  rc.order = (s8)order;
  rc.node_mask = node_mask;
  rc.priority = DEF_PRIORITY;
  rc.allow_write = !laptop_mode;
  rc.allow_unmap = 1;
  rc.allow_swap = 1;
  // The scope's flags decide how the wait goes: inside a no-file-system
  // scope it ends after a second, like any request without __GFP_FS.
  if (direct_reclaim_throttle(rc.alloc_flags, zone_list, node_mask)) return 1;
  reclaim_credit_hang(&rc.slab_credit);
  unsigned long reclaimed = direct_reclaim_run(zone_list, &rc);
  reclaim_credit_remove(&rc.slab_credit);
  return reclaimed;
}

unsigned long cgroup_soft_limit_shrink_node(struct mem_cgroup *memcg, gfp_t alloc_flags, bool no_swap,
                                            struct pglist_data *pgdat, unsigned long *scanned) {
  struct reclaim_control rc = {};
  rc.pages_wanted = RECLAIM_BATCH;
  rc.target_cgroup = memcg;
  rc.allow_write = !laptop_mode;
  rc.allow_unmap = 1;
  rc.allow_swap = !no_swap;
  rc.highest_zone = MAX_NR_ZONES - 1;
  rc.priority = 0;
  rc.alloc_flags = (alloc_flags & 0xbeee0u) | 0x10000au;
  WARN_ON_ONCE(!current_task->reclaim_credit);
  struct lru_set *set = &memcg_node(memcg, pgdat->node_id)->lru;
  if (!set->node) set->node = pgdat;
  lru_shrink_set(set, &rc);
  *scanned = rc.pages_scanned;
  return rc.pages_reclaimed;
}

unsigned long cgroup_reclaim_pages(struct mem_cgroup *memcg, unsigned long page_count, gfp_t alloc_flags,
                                   bool allow_swap) {
  struct reclaim_control rc = {};
  rc.pages_wanted = (u32)max(page_count, (unsigned long)RECLAIM_BATCH);
  rc.alloc_flags = (current_gfp_context(alloc_flags) & 0xbeee0u) | 0x10000au;
  rc.highest_zone = MAX_NR_ZONES - 1;
  rc.target_cgroup = memcg;
  rc.priority = DEF_PRIORITY;
  rc.allow_write = !laptop_mode;
  rc.allow_unmap = 1;
  rc.allow_swap = allow_swap;
  reclaim_credit_hang(&rc.slab_credit);
  unsigned int saved = current_task->flags & PF_MEMALLOC;
  current_task->flags |= PF_MEMALLOC;
  unsigned long reclaimed = direct_reclaim_run(&NODE_DATA(0)->node_zone_list, &rc);
  current_task->flags = (current_task->flags & ~PF_MEMALLOC) | saved;
  reclaim_credit_remove(&rc.slab_credit);
  return reclaimed;
}
