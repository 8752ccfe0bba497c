// Reclaim tests: the shrinker arithmetic (deferred work at priority 12,
// the cap at twice the freeable count), the inactive-list ratio, a group's
// own list sizes and the skip its low protection reports, the page
// decisions for dirty and locked pages and a write-page that asks for
// activation, the swap slot a memory-locked page gives up, buffers given back by pages leaving the active list while
// buffer heads are over their limit, the reclaim thread's wake merging and its order-3 fallback,
// the refault snapshot a group's limit reclaim leaves on the group's own set,
// list LRUs and shadow entries with the refault distance, the OOM killer's
// choice and its refusal for requests without file-system reclaim, the
// reaper (what it strips, and its thread two seconds after the kill), cache
// dropping, and a file twice the size of memory streamed through the page
// cache.
#include "memcg_fixture.h"
#include "page_cache_testfs.h"
#include "memcg_fixture.h"
#include "swap_fixture.h"
#include "../../fs/tests/call_scene.h"
#include "../memory/tests/fault_space.h"
#include "../../fs/kernfs/tests/kernfs_fixture.h"

#include "nolvo/buffer_head.h"
#include "nolvo/drop_caches.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/kthread.h"
#include "nolvo/list_lru.h"
#include "nolvo/lru.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/oom.h"
#include "nolvo/proc_fs.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/shrinker.h"
#include "nolvo/slab.h"
#include "nolvo/swap.h"
#include "nolvo/swap_cgroup.h"
#include "nolvo/sprintf.h"
#include "nolvo/vmalloc.h"
#include "nolvo/vmscan.h"
#include "nolvo/vmstat.h"

using namespace testfs;

namespace {

unsigned long events(enum vm_event_item e) { return vm_event_states.event[e]; }

char capture_buf[8192];
struct ktest_capture capture_rec;
void capture_start() {
  capture_buf[0] = 0;
  ktest_capture_begin(&capture_rec, capture_buf, sizeof(capture_buf));
}
void capture_stop() { ktest_capture_end(&capture_rec); }
bool captured(const char *text) { return strstr(capture_buf, text) != nullptr; }

// ---- shrinkers -----------------------------------------------------------------------------

struct counting_shrinker {
  struct shrinker s;
  unsigned long freeable;
  unsigned long scanned;
  unsigned int calls;
};

unsigned long cs_count(struct shrinker *s, struct shrink_request *) {
  return container_of(s, struct counting_shrinker, s)->freeable;
}
unsigned long cs_scan(struct shrinker *s, struct shrink_request *req) {
  auto *c = container_of(s, struct counting_shrinker, s);
  c->calls++;
  c->scanned += req->to_scan;
  return req->to_scan;
}

void t_shrinker_deltas(struct ktest *t) {
  static counting_shrinker c;
  c = {};
  c.s.count_freeable = cs_count;
  c.s.scan_and_free = cs_scan;
  c.s.seek_cost = 2;
  KT_ASSERT_EQ(t, shrinker_prepare(&c.s), 0);
  struct shrink_request req = {GFP_KERNEL, 0, 0, 0, nullptr};

  // Nothing freeable: never asked to scan, the deferred count kept.
  c.s.deferred_counts[0] = 7;
  KT_EXPECT_EQ(t, shrinker_scan_one(&req, &c.s, 0), 0ul);
  KT_EXPECT_EQ(t, c.calls, 0u);
  KT_EXPECT_EQ(t, c.s.deferred_counts[0], 7);

  // 1000 >> 12 is 0: at the default priority only deferred work is done.
  c.freeable = 1000;
  c.s.deferred_counts[0] = 0;
  KT_EXPECT_EQ(t, shrinker_scan_one(&req, &c.s, DEF_PRIORITY), 0ul);
  KT_EXPECT_EQ(t, c.calls, 0u);
  KT_EXPECT_EQ(t, c.s.deferred_counts[0], 0);

  // At priority 0 the delta is 2000, capped at twice the freeable count:
  // batches of 128 until less than one batch is left, which is deferred.
  KT_EXPECT_EQ(t, shrinker_scan_one(&req, &c.s, 0), 1920ul);
  KT_EXPECT_EQ(t, c.calls, 15u);
  KT_EXPECT_EQ(t, c.s.deferred_counts[0], 80);

  // The deferred 80 alone is below a batch: kept for later.
  c.calls = 0;
  KT_EXPECT_EQ(t, shrinker_scan_one(&req, &c.s, DEF_PRIORITY), 0ul);
  KT_EXPECT_EQ(t, c.calls, 0u);
  KT_EXPECT_EQ(t, c.s.deferred_counts[0], 80);
  shrinker_free_prepared(&c.s);
  KT_EXPECT_TRUE(t, c.s.deferred_counts == nullptr);
}

void t_inactive_ratio(struct ktest *t) {
  static const struct {
    unsigned long inactive, active;
    bool low;
  } rows[] = {
      {300000, 1000000, false},  // 4 GB: ratio 6, 1,800,000 >= 1,000,000
      {100000, 1000000, true},   // ratio 6: 600,000 < 1,000,000
      {100, 200, true},          // under a gigabyte the ratio is 1
      {200, 200, false},
  };
  for (const auto &r : rows) KT_EXPECT_EQ(t, lru_inactive_low_counts(r.inactive, r.active), r.low);
}

// A group's list sizes are its own pages, not the node's; a group below the
// target with low protection, reclaimed without ignoring it, reports the skip.
void t_group_scan_sizes(struct ktest *t) {
  memcg_fixture::controller_on on;
  static memcg_fixture::test_group g;
  memcg_fixture::group_init(&g, nullptr);
  struct lru_set *set = &g.node.lru;
  int normal = -1;
  for (int z = 0; z < MAX_NR_ZONES; z++)
    if (managed_zone(&NODE_DATA(0)->node_zones[z])) normal = normal < 0 ? z : normal;
  KT_ASSERT_GE(t, normal, 0);
  g.node.lru_zone_size[normal][LRU_INACTIVE_FILE] = 5;
  static const struct {
    enum lru_list list;
    int zone;
    unsigned long size;
  } rows[] = {
      {LRU_INACTIVE_FILE, MAX_NR_ZONES - 1, 5},
      {LRU_INACTIVE_FILE, -1, 0},
      {LRU_ACTIVE_FILE, MAX_NR_ZONES - 1, 0},
      {LRU_INACTIVE_ANON, MAX_NR_ZONES - 1, 0},
  };
  for (const auto &r : rows) KT_EXPECT_EQ(t, lru_size_below_zone(set, r.list, r.zone), r.size);
  g.node.lru_zone_size[normal][LRU_INACTIVE_FILE] = 0;

  g.memcg.memory.effective_low = 64;
  for (int ignored = 0; ignored < 2; ignored++) {
    struct reclaim_control rc = {};
    rc.alloc_flags = GFP_KERNEL;
    rc.priority = DEF_PRIORITY;
    rc.highest_zone = MAX_NR_ZONES - 1;
    rc.low_protection_ignored = ignored;
    lru_shrink_set(set, &rc);
    KT_EXPECT_EQ(t, (int)rc.low_protection_skipped, ignored ? 0 : 1);
  }
}

// ---- page decisions ------------------------------------------------------------------------

struct reclaim_control page_list_control() {
  struct reclaim_control rc = {};
  rc.alloc_flags = GFP_KERNEL;
  rc.priority = DEF_PRIORITY;
  rc.highest_zone = MAX_NR_ZONES - 1;
  rc.allow_write = 1;
  rc.allow_unmap = 1;
  return rc;
}

// A page of the file, off its LRU list with the isolation reference; the
// lookup reference is dropped.
struct page *isolated_page(struct ktest *t, struct tfile *f, unsigned long index) {
  struct page *page = cached(f, index);
  if (!page) return nullptr;
  lru_drain_local_batches();
  int err = isolate_lru_page(page);
  put_page(page);
  KT_EXPECT_EQ(t, err, 0);
  return err ? nullptr : page;
}

void put_back(struct page *page) {
  list_del_init(&page->lru);
  lru_cache_add_and_put(page);
}

void t_page_decisions(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 31, 4 * PAGE_SIZE, 4));
  static char buf[PAGE_SIZE];
  memset(buf, 'w', sizeof(buf));
  for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, write(&f, (loff_t)i * PAGE_SIZE, buf, PAGE_SIZE), (ssize_t)PAGE_SIZE);
  struct pglist_data *pgdat = NODE_DATA(0);
  struct page_batch_stats stats;
  LIST_HEAD(list);

  // A dirty file page met by a direct reclaimer is not written: marked and activated.
  struct page *dirty = isolated_page(t, &f, 0);
  KT_ASSERT_TRUE(t, dirty != nullptr);
  unsigned long immediate = node_page_state(pgdat, NR_VMSCAN_IMMEDIATE);
  struct reclaim_control rc = page_list_control();
  list_add(&dirty->lru, &list);
  KT_EXPECT_EQ(t, reclaim_page_list(&list, pgdat, &rc, &stats, false), 0ul);
  KT_EXPECT_TRUE(t, PageDirty(dirty) && PageReclaim(dirty) && PageActive(dirty));
  KT_EXPECT_FALSE(t, PageLocked(dirty));
  KT_EXPECT_EQ(t, f.writes, 0u);
  KT_EXPECT_EQ(t, stats.activated[1], 1u);
  KT_EXPECT_EQ(t, node_page_state(pgdat, NR_VMSCAN_IMMEDIATE), immediate + 1);
  put_back(dirty);

  // A page found locked is returned as it was, still locked.
  struct page *locked = isolated_page(t, &f, 1);
  KT_ASSERT_TRUE(t, locked != nullptr);
  lock_page(locked);
  rc = page_list_control();
  list_add(&locked->lru, &list);
  KT_EXPECT_EQ(t, reclaim_page_list(&list, pgdat, &rc, &stats, false), 0ul);
  KT_EXPECT_TRUE(t, PageLocked(locked));
  KT_EXPECT_EQ(t, rc.pages_scanned, 0u);
  KT_EXPECT_FALSE(t, list_empty(&list));
  unlock_page(locked);
  put_back(locked);

  // kswapd writes a page it met before, on a node with unqueued dirty pages;
  // a write-page that asks for activation clears `reclaim` and activates it.
  struct page *page = isolated_page(t, &f, 2);
  KT_ASSERT_TRUE(t, page != nullptr);
  f.activate_index = 2;
  ClearPageReferenced(page);
  SetPageReclaim(page);
  set_bit(NODE_DIRTY_SEEN, &pgdat->reclaim_flags);
  current_task->flags |= PF_KSWAPD;
  rc = page_list_control();
  list_add(&page->lru, &list);
  unsigned long reclaimed = reclaim_page_list(&list, pgdat, &rc, &stats, false);
  current_task->flags &= ~PF_KSWAPD;
  clear_bit(NODE_DIRTY_SEEN, &pgdat->reclaim_flags);
  KT_EXPECT_EQ(t, reclaimed, 0ul);
  KT_EXPECT_EQ(t, f.writes, 1u);
  KT_EXPECT_FALSE(t, PageReclaim(page));
  KT_EXPECT_TRUE(t, PageActive(page));
  KT_EXPECT_FALSE(t, PageLocked(page));
  KT_EXPECT_EQ(t, stats.written, 0u);
  f.activate_index = -1;
  put_back(page);

  // A clean page nobody else holds is freed and leaves a shadow entry.
  struct page *clean = isolated_page(t, &f, 3);
  if (clean) {
    ClearPageReferenced(clean);
    rc = page_list_control();
    list_add(&clean->lru, &list);
    KT_EXPECT_EQ(t, reclaim_page_list(&list, pgdat, &rc, &stats, false), 1ul);
    KT_EXPECT_TRUE(t, list_empty(&list));
    KT_EXPECT_TRUE(t, xa_is_value(page_cache_lookup_entry(f.file.f_mapping, 3)));
  }
  destroy(&f);
}

// A swap-cache page locked in memory goes back active without its swap
// slot: it will not be written out while it stays locked.
void t_locked_page_gives_up_slot(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  swap_fixture::case_disks d;
  KT_ASSERT_TRUE(t, d);
  if (d.make(t, "vms", 32, {31, 0, {}})) return;
  KT_ASSERT_EQ(t, swapon_path("vms", 0), 0);
  struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE);
  KT_ASSERT_TRUE(t, page != nullptr);
  __SetPageLocked(page);
  __SetPageSwapBacked(page);
  SetPageUptodate(page);
  bool added = swap_add_page(page);
  KT_EXPECT_TRUE(t, added);
  unlock_page(page);
  if (added) {
    SetPageMlocked(page);
    struct reclaim_control rc = page_list_control();
    struct page_batch_stats stats;
    LIST_HEAD(list);
    list_add(&page->lru, &list);
    KT_EXPECT_EQ(t, reclaim_page_list(&list, NODE_DATA(0), &rc, &stats, false), 0ul);
    KT_EXPECT_FALSE(t, list_empty(&list));
    list_del_init(&page->lru);
    KT_EXPECT_FALSE(t, page_flag_test(page, PG_swapcache));
    KT_EXPECT_FALSE(t, PageLocked(page));
    ClearPageMlocked(page);
    lock_page(page);
    if (page_flag_test(page, PG_swapcache)) swap_cache_try_free_page(page);
    unlock_page(page);
  }
  ClearPageDirty(page);
  ClearPageActive(page);
  put_page(page);
  KT_EXPECT_EQ(t, swapoff_path("vms"), 0);
}

// With the buffer cache over its buffer-head limit, pages leaving the
// active list give their clean buffers back.
void t_active_shrink_frees_buffers(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 35, PAGE_SIZE, 1));
  f.async_read = false;
  static char buf[PAGE_SIZE];
  KT_ASSERT_EQ(t, read(&f, 0, buf, PAGE_SIZE), (ssize_t)PAGE_SIZE);
  struct page *page = isolated_page(t, &f, 0);
  KT_ASSERT_TRUE(t, page != nullptr);
  lock_page(page);
  create_empty_buffers(page, 1024, 0);
  unlock_page(page);
  KT_EXPECT_TRUE(t, PagePrivate(page));
  ClearPageReferenced(page);
  SetPageActive(page);
  lru_cache_add_and_put(page);
  lru_drain_local_batches();
  struct pglist_data *pgdat = NODE_DATA(0);
  unsigned long active = node_page_state(pgdat, NR_ACTIVE_FILE);
  int saved = buffer_heads_over_max;
  for (int over = 0; over < 2; over++) {
    buffer_heads_over_max = over;
    struct reclaim_control rc = page_list_control();
    lru_shrink_active(active + 1, node_lru_set(pgdat), &rc, LRU_ACTIVE_FILE);
    // Under the limit the buffers stay; over it they go.
    KT_EXPECT_EQ(t, PagePrivate(page) ? 1 : 0, over ? 0 : 1);
    if (!over) {
      lru_drain_local_batches();
      KT_EXPECT_EQ(t, isolate_lru_page(page), 0);
      SetPageActive(page);
      lru_cache_add_and_put(page);
      lru_drain_local_batches();
    }
  }
  buffer_heads_over_max = saved;
  destroy(&f);
}

// ---- the reclaim thread ----------------------------------------------------------------------

void t_wake_merging(struct ktest *t) {
  static struct pglist_data node;
  node.wake_order = 0;
  node.wake_highest_zone = MAX_NR_ZONES;
  kswapd_note_request(&node, 0, 2);
  KT_EXPECT_EQ(t, node.wake_highest_zone, 2);  // none pending: replaced
  kswapd_note_request(&node, 3, 1);
  KT_EXPECT_EQ(t, node.wake_highest_zone, 2);  // a higher zone is pending: kept
  KT_EXPECT_EQ(t, node.wake_order, 3);
  kswapd_note_request(&node, 1, 3);
  KT_EXPECT_EQ(t, node.wake_highest_zone, 3);
  KT_EXPECT_EQ(t, node.wake_order, 3);
  // No managed zone at or below the index: balanced.
  KT_EXPECT_TRUE(t, node_balanced(NODE_DATA(0), 0, -1));
}

// With the watermarks out of reach, a balancing run for order 3 that
// reclaims at least 16 pages goes on for order 0.
void t_order3_fallback(struct ktest *t) {
  static struct tfile f;
  const unsigned long pages = 256;
  KT_ASSERT_TRUE(t, init(&f, 32, (loff_t)pages * PAGE_SIZE));
  f.async_read = false;
  for (unsigned long i = 0; i < pages; i++) {
    struct page *p = populate(&f, i);
    if (p) put_page(p);
  }
  lru_drain_local_batches();
  struct pglist_data *pgdat = NODE_DATA(0);
  // The run is this case's alone: with the watermarks out of reach the
  // node's own reclaim thread, woken by any allocation meanwhile, would
  // take the pages first.
  kthread_stop(pgdat->kswapd_task);
  pgdat->kswapd_task = nullptr;
  unsigned long saved[MAX_NR_ZONES];
  for (int z = 0; z < MAX_NR_ZONES; z++) {
    saved[z] = pgdat->node_zones[z].watermark[WMARK_HIGH];
    if (managed_zone(&pgdat->node_zones[z])) pgdat->node_zones[z].watermark[WMARK_HIGH] = 1UL << 30;
  }
  int failures = pgdat->reclaim_failures;
  unsigned long stolen = events(PGSTEAL_DIRECT) + events(PGSTEAL_KSWAPD);
  int order = kswapd_balance(pgdat, 3, MAX_NR_ZONES - 1);
  for (int z = 0; z < MAX_NR_ZONES; z++) pgdat->node_zones[z].watermark[WMARK_HIGH] = saved[z];
  pgdat->reclaim_failures = failures;
  KT_EXPECT_EQ(t, kswapd_start(0), 0);
  KT_EXPECT_EQ(t, order, 0);
  KT_EXPECT_GE(t, events(PGSTEAL_DIRECT) + events(PGSTEAL_KSWAPD) - stolen, 16ul);
  destroy(&f);
}

// A group's limit reclaim takes the refault snapshot of the group's own
// set, so its next run deactivates only after new refaults.
void t_cgroup_reclaim_snapshot(struct ktest *t) {
  static memcg_fixture::test_group g;
  memcg_fixture::controller_on on;
  memcg_fixture::group_init(&g, nullptr);
  struct lru_set *set = &g.node.lru;
  atomic_long_set(&g.node.node_stats[WORKINGSET_ACTIVATE_ANON], 3);
  atomic_long_set(&g.node.node_stats[WORKINGSET_ACTIVATE_FILE], 7);
  KT_EXPECT_EQ(t, cgroup_reclaim_pages(&g.memcg, 32, GFP_KERNEL, true), 0ul);
  KT_EXPECT_EQ(t, set->refault_snapshot[0], 3ul);
  KT_EXPECT_EQ(t, set->refault_snapshot[1], 7ul);
  css_unlink(&g.memcg.css);
}

// ---- list LRUs and the working set ---------------------------------------------------------------

enum list_lru_walk_result always_restart(struct list_head *, struct list_lru_list *, void *arg) {
  (*(int *)arg)++;
  return WALK_RESTART;
}

void t_list_lru(struct ktest *t) {
  static struct list_lru lru;
  KT_ASSERT_EQ(t, __list_lru_init(&lru, false, nullptr), 0);
  static struct list_head items[2];
  INIT_LIST_HEAD(&items[0]);
  INIT_LIST_HEAD(&items[1]);
  KT_EXPECT_FALSE(t, list_lru_del(&lru, &items[0]));  // not listed
  KT_EXPECT_TRUE(t, list_lru_add(&lru, &items[0]));
  KT_EXPECT_FALSE(t, list_lru_add(&lru, &items[0]));  // listed already: no count changes
  KT_EXPECT_EQ(t, list_lru_count(&lru), 1ul);
  KT_EXPECT_TRUE(t, list_lru_add(&lru, &items[1]));
  int calls = 0;
  unsigned long budget = 3;
  KT_EXPECT_EQ(t, list_lru_walk_one(&lru, 0, nullptr, always_restart, &calls, &budget), 0ul);
  KT_EXPECT_EQ(t, calls, 3);
  KT_EXPECT_EQ(t, budget, 0ul);
  KT_EXPECT_TRUE(t, list_lru_del(&lru, &items[0]));
  KT_EXPECT_TRUE(t, list_lru_del(&lru, &items[1]));
  KT_EXPECT_EQ(t, list_lru_count(&lru), 0ul);
  list_lru_destroy(&lru);
}

void t_shadow_entries(struct ktest *t) {
  KT_EXPECT_EQ(t, shadow_bucket_order_for(65536), 2u);  // 256 MiB: 16 bits of pages
  KT_EXPECT_EQ(t, shadow_bucket_order_for(16384), 0u);
  KT_EXPECT_EQ(t, shadow_nodes_limit(100, 400), 50ul);
  KT_EXPECT_EQ(t, shadow_nodes_limit(0, 400), SHRINK_EMPTY_RESULT);
  KT_EXPECT_EQ(t, shadow_nodes_limit(40, 400), 0ul);

  struct lru_set *set = node_lru_set(NODE_DATA(0));
  unsigned int saved_order = shadow_bucket_order;
  long saved_clock = atomic_long_read(&set->non_resident_age);
  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);

  // Eviction at clock 1,000 with bucket order 2 is stored as 250.
  shadow_bucket_order = 2;
  atomic_long_set(&set->non_resident_age, 999);
  void *shadow = workingset_evict_shadow(page, nullptr);
  KT_EXPECT_TRUE(t, xa_is_value(shadow));
  KT_EXPECT_EQ(t, (unsigned long)shadow >> 18, 250ul);

  // Without free swap the working set is the active file list: a distance
  // equal to it activates, one more does not.
  shadow_bucket_order = 0;
  atomic_long_set(&set->non_resident_age, 5000);
  shadow = workingset_evict_shadow(page, nullptr);  // clock 5001
  unsigned long active = memcg_lruvec_stat_read(set, NR_ACTIVE_FILE);
  atomic_long_set(&set->non_resident_age, 5001 + (long)active + 1);
  workingset_note_refault(page, shadow);
  KT_EXPECT_FALSE(t, PageActive(page));
  active = memcg_lruvec_stat_read(set, NR_ACTIVE_FILE);
  atomic_long_set(&set->non_resident_age, 5001 + (long)active);
  workingset_note_refault(page, shadow);
  KT_EXPECT_TRUE(t, PageActive(page));
  ClearPageActive(page);
  ClearPageWorkingset(page);
  shadow_bucket_order = saved_order;
  atomic_long_set(&set->non_resident_age, saved_clock);
  __free_page(page);
}

// A refault weighs the anonymous lists only while the page's own group may
// still swap: with swap free on the machine but none left to the group, a
// file page is measured against the file lists alone.
void t_refault_group_swap(struct ktest *t) {
  static memcg_fixture::test_group g;
  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  memcg_fixture::controller_on on;
  memcg_fixture::group_init(&g, nullptr);
  KT_ASSERT_EQ(t, memcg_id_register(&g.memcg), 0);
  bool saved_dfl = memory_cgrp_subsys_on_dfl_key, saved_off = swap_accounting_off;
  long saved_swap = nr_swap_pages;
  unsigned int saved_order = shadow_bucket_order;
  memory_cgrp_subsys_on_dfl_key = true;
  swap_accounting_off = false;
  nr_swap_pages = 100;
  shadow_bucket_order = 0;
  page->mem_cgroup = (unsigned long)&g.memcg;
  // The group's lists: no active file pages, 64 inactive anonymous ones.
  atomic_long_set(&g.node.node_stats[NR_INACTIVE_ANON], 64);
  static const struct {
    unsigned long swap_max;
    bool active;
  } rows[] = {{0, false}, {1000, true}};
  for (const auto &r : rows) {
    g.memcg.swap.max = r.swap_max;
    void *shadow = workingset_evict_shadow(page, &g.memcg);
    workingset_clock_advance(&g.node.lru, 10);
    workingset_note_refault(page, shadow);
    KT_EXPECT_EQ(t, PageActive(page), r.active);
    ClearPageActive(page);
    ClearPageWorkingset(page);
  }
  atomic_long_set(&g.node.node_stats[NR_INACTIVE_ANON], 0);
  page->mem_cgroup = 0;
  nr_swap_pages = saved_swap;
  swap_accounting_off = saved_off;
  memory_cgrp_subsys_on_dfl_key = saved_dfl;
  shadow_bucket_order = saved_order;
  memcg_id_unregister(&g.memcg);
  css_unlink(&g.memcg.css);
  __free_page(page);
}

// An index node full of shadows is counted for the group owning its
// memory, and the group's shrinker count weighs the group's own pages,
// not its children's.
void t_shadow_nodes_of_group(struct ktest *t) {
  static memcg_fixture::test_group g, child;
  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page != nullptr);
  memcg_fixture::controller_on on;
  memcg_fixture::group_init(&g, nullptr);
  memcg_fixture::group_init(&child, &g.memcg);
  page->mem_cgroup = (unsigned long)&g.memcg;
  auto *node = (struct radix_tree_node *)page_address(page);
  memset(node, 0, sizeof(*node));
  INIT_LIST_HEAD(&node->private_list);
  node->used = node->value_count = 3;
  unsigned long flags;
  local_irq_save(flags);
  shadow_node_track(node);
  local_irq_restore(flags);
  KT_EXPECT_FALSE(t, list_empty(&node->private_list));
  KT_EXPECT_EQ(t, g.node.local[WORKINGSET_NODES], 1L);

  // Pages of the child count in the group's hierarchical sums only; at
  // most 8000 listed nodes are assumed on this small machine.
  static const struct {
    long own, below;
    bool excess;
  } rows[] = {{0, 64000, true}, {64000, 0, false}};
  for (const auto &r : rows) {
    g.node.local[NR_INACTIVE_FILE] = r.own;
    atomic_long_set(&g.node.node_stats[NR_INACTIVE_FILE], r.own + r.below);
    child.node.local[NR_INACTIVE_FILE] = r.below;
    struct shrink_request req = {GFP_KERNEL, 0, 0, 0, &g.memcg};
    unsigned long n = shadow_nodes_count(nullptr, &req);
    KT_EXPECT_NE(t, n, SHRINK_EMPTY_RESULT);
    KT_EXPECT_EQ(t, n != 0, r.excess);
  }
  g.node.local[NR_INACTIVE_FILE] = child.node.local[NR_INACTIVE_FILE] = 0;
  atomic_long_set(&g.node.node_stats[NR_INACTIVE_FILE], 0);

  node->value_count = 2;  // a page is back in the node
  local_irq_save(flags);
  shadow_node_track(node);
  local_irq_restore(flags);
  KT_EXPECT_TRUE(t, list_empty(&node->private_list));
  KT_EXPECT_EQ(t, g.node.local[WORKINGSET_NODES], 0L);
  page->mem_cgroup = 0;
  css_unlink(&child.memcg.css);
  css_unlink(&g.memcg.css);
  __free_page(page);
}

// ---- the OOM killer ------------------------------------------------------------------------------

// A process record the killer can weigh, with an address space of `rss` pages.
struct fake_process {
  struct task_struct *task;
  struct signal_group *sig;
  struct mm_struct *mm;
};

bool fake_make(struct fake_process *p, int pid, long rss, short adj) {
  p->task = (struct task_struct *)kzalloc(sizeof(struct task_struct), GFP_KERNEL);
  p->sig = (struct signal_group *)kzalloc(sizeof(struct signal_group), GFP_KERNEL);
  p->mm = (struct mm_struct *)kzalloc(sizeof(struct mm_struct), GFP_KERNEL);
  if (!p->task || !p->sig || !p->mm) return false;
  refcount_set(&p->task->ref_count, 100);
  p->task->process_id = pid;
  p->task->pid = pid;
  p->task->signal_group_ref = p->sig;
  p->task->mm = p->mm;
  INIT_LIST_HEAD(&p->sig->threads);
  list_add_tail(&p->task->signal_thread_link, &p->sig->threads);
  p->sig->thread_count = 1;
  p->sig->oom_score_adj = adj;
  atomic_long_set(&p->mm->rss_stat[MM_ANONPAGES], rss);
  return true;
}

void fake_free(struct fake_process *p) {
  kfree(p->task);
  kfree(p->sig);
  kfree(p->mm);
}

void t_oom_choice(struct ktest *t) {
  struct fake_process a, b, shy, init1;
  KT_ASSERT_TRUE(t, fake_make(&a, 501, 100, 0));
  KT_ASSERT_TRUE(t, fake_make(&b, 502, 100, 0));
  KT_ASSERT_TRUE(t, fake_make(&shy, 503, 100000, OOM_SCORE_ADJ_MIN));
  KT_ASSERT_TRUE(t, fake_make(&init1, 1, 100000, 0));

  // ±500 on a total of 1,000,000 pages moves the score by 500,000.
  a.sig->oom_score_adj = 500;
  KT_EXPECT_EQ(t, oom_badness_score(a.task, 1000000), 500100L);
  a.sig->oom_score_adj = -500;
  KT_EXPECT_EQ(t, oom_badness_score(a.task, 1000000), -499900L);
  a.sig->oom_score_adj = 0;
  KT_EXPECT_EQ(t, oom_badness_score(shy.task, 1000000), OOM_NOT_ELIGIBLE);
  KT_EXPECT_EQ(t, oom_badness_score(init1.task, 1000000), OOM_NOT_ELIGIBLE);

  // Equal scores: the later one wins; -1000 and process 1 are never chosen.
  struct oom_request req = {};
  req.total_pages = 1000000;
  req.chosen_score = OOM_NOT_ELIGIBLE;
  KT_EXPECT_FALSE(t, oom_consider_task(shy.task, &req));
  KT_EXPECT_FALSE(t, oom_consider_task(init1.task, &req));
  KT_EXPECT_TRUE(t, req.chosen == nullptr);
  KT_EXPECT_FALSE(t, oom_consider_task(a.task, &req));
  KT_EXPECT_FALSE(t, oom_consider_task(b.task, &req));
  KT_EXPECT_TRUE(t, req.chosen == b.task);

  // A victim still holding its memory makes the scan abort.
  a.sig->oom_victim_mm = a.mm;
  KT_EXPECT_TRUE(t, oom_consider_task(a.task, &req));
  KT_EXPECT_TRUE(t, req.chosen == OOM_ABORT);
  // Once its space is hidden from the killer, it is skipped.
  set_bit(MMF_OOM_SKIP, &a.mm->state_flags);
  req.chosen = nullptr;
  req.chosen_score = OOM_NOT_ELIGIBLE;
  KT_EXPECT_FALSE(t, oom_consider_task(a.task, &req));
  KT_EXPECT_TRUE(t, req.chosen == nullptr);

  fake_free(&a);
  fake_free(&b);
  fake_free(&shy);
  fake_free(&init1);
}

// A system-wide request without file-system reclaim kills nobody and
// counts as progress.
void t_oom_without_fs(struct ktest *t) {
  unsigned long kills = events(OOM_KILL);
  struct oom_request req = {};
  req.alloc_flags = GFP_NOFS;
  capture_start();
  bool progress = oom_invoke_killer(&req);
  capture_stop();
  KT_EXPECT_TRUE(t, progress);
  KT_EXPECT_EQ(t, events(OOM_KILL), kills);
  KT_EXPECT_FALSE(t, captured("invoked oom-killer"));
  // Switched off, the killer makes no progress at all.
  oom_killer_disable();
  req.alloc_flags = GFP_KERNEL;
  KT_EXPECT_FALSE(t, oom_invoke_killer(&req));
  oom_killer_enable();
}

// The reaper strips anonymous and private memory but leaves locked areas.
void t_reaper_strips_private_memory(struct ktest *t) {
  struct mm_struct *mm = fault_space::space_new();
  KT_ASSERT_TRUE(t, mm != nullptr);
  const unsigned long anon = 0x10000000, locked = 0x20000000;
  KT_ASSERT_TRUE(t, fault_space::area_add(mm, anon, anon + 16 * PAGE_SIZE, fault_space::RW,
                                          fault_space::PROT_WRITABLE) != nullptr);
  KT_ASSERT_TRUE(t, fault_space::area_add(mm, locked, locked + 4 * PAGE_SIZE, fault_space::RW | VM_LOCKED,
                                          fault_space::PROT_WRITABLE) != nullptr);
  bool filled = false;
  auto body = [&] {
    filled = fault_space::user_fill(anon, 0x5a, 16 * PAGE_SIZE) && fault_space::user_fill(locked, 0x5a, 4 * PAGE_SIZE);
  };
  fault_space::run_in(mm, body);
  KT_EXPECT_TRUE(t, filled);
  KT_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 20ul);
  down_read(&mm->mmap_lock);
  KT_EXPECT_TRUE(t, oom_reap_address_space(mm));
  up_read(&mm->mmap_lock);
  KT_EXPECT_TRUE(t, test_bit(MMF_UNSTABLE, &mm->state_flags));
  KT_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 4ul);
  KT_EXPECT_EQ(t, fault_space::entry_of(mm, anon), (pte_t)0);
  KT_EXPECT_NE(t, fault_space::entry_of(mm, locked), (pte_t)0);
  fault_space::space_put(mm);
}

// The victim protocol through the reaper thread: a marked victim still
// holding its space two seconds later is reaped and reported; a victim
// whose space was torn down first is never reaped.
void t_reaper_thread(struct ktest *t) {
  const unsigned long anon = 0x10000000;
  for (int round = 0; round < 2; round++) {
    const bool torn_down_first = round == 1;
    struct mm_struct *mm = fault_space::space_new();
    KT_ASSERT_TRUE(t, mm != nullptr);
    KT_ASSERT_TRUE(t, fault_space::area_add(mm, anon, anon + 16 * PAGE_SIZE, fault_space::RW,
                                            fault_space::PROT_WRITABLE) != nullptr);
    bool filled = false, skipped = false;
    int pid = 0;
    unsigned long waited = 0;
    capture_start();
    auto body = [&] {
      filled = fault_space::user_fill(anon, 0x5a, 16 * PAGE_SIZE);
      struct task_struct *self = current_task;
      pid = self->process_id;
      unsigned long start = jiffies;
      oom_mark_victim(self);
      oom_queue_reaper(self);
      if (!torn_down_first) {
        for (int i = 0; i < 50 && !test_bit(MMF_OOM_SKIP, &mm->state_flags); i++)
          schedule_timeout_uninterruptible(HZ / 10);
        skipped = test_bit(MMF_OOM_SKIP, &mm->state_flags);
        waited = jiffies - start;
      }
      oom_victim_exit();
    };
    fault_space::run_in(mm, body);
    KT_EXPECT_TRUE(t, filled);
    if (torn_down_first) {
      fault_space::space_put(mm);
      schedule_timeout_uninterruptible(3 * HZ);  // past the reaper's timer
      capture_stop();
      KT_EXPECT_FALSE(t, captured("oom_reaper:"));
      continue;
    }
    capture_stop();
    KT_EXPECT_TRUE(t, skipped);
    KT_EXPECT_GE(t, waited, 2ul * HZ - 1);
    KT_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 0ul);
    char line[128];
    snprintf(line, sizeof(line),
             "oom_reaper: reaped process %d (ktest-space), now anon-rss:0kB, file-rss:0kB, shmem-rss:0kB\n", pid);
    KT_EXPECT_TRUE(t, captured(line));
    fault_space::space_put(mm);
  }
}

// ---- cache dropping -------------------------------------------------------------------------------

void t_drop_pagecache(struct ktest *t) {
  static struct tfile f;
  KT_ASSERT_TRUE(t, init(&f, 33, 4 * PAGE_SIZE, 4));
  f.async_read = false;
  static char buf[PAGE_SIZE];
  KT_EXPECT_EQ(t, read(&f, 0, buf, PAGE_SIZE), (ssize_t)PAGE_SIZE);     // clean
  KT_EXPECT_EQ(t, write(&f, PAGE_SIZE, buf, PAGE_SIZE), (ssize_t)PAGE_SIZE);  // dirty
  struct page *held = populate(&f, 2);                                 // in use
  // The test file is on no list of its instance: drop its cache directly.
  INIT_LIST_HEAD(&f.sb.s_inodes);
  list_add(&f.inode.i_sb_list, &f.sb.s_inodes);
  unsigned long drops = events(DROP_PAGECACHE);
  drop_pagecache_of_sb(&f.sb, nullptr);
  list_del_init(&f.inode.i_sb_list);
  struct page *p0 = cached(&f, 0), *p1 = cached(&f, 1), *p2 = cached(&f, 2);
  KT_EXPECT_TRUE(t, p0 == nullptr);
  KT_EXPECT_TRUE(t, p1 != nullptr);  // dirty pages survive
  KT_EXPECT_TRUE(t, p2 != nullptr);
  if (p1) put_page(p1);
  if (p2) put_page(p2);
  if (held) put_page(held);
  drop_caches_apply(2);
  KT_EXPECT_EQ(t, events(DROP_PAGECACHE), drops);
  destroy(&f);
}

// The "drop_caches" file: values outside 1 to 4 are refused and drop
// nothing; 4 drops nothing but logs once and silences every later write,
// so 3 then drops both caches without a line.
void t_drop_caches_setting(struct ktest *t) {
  struct mount *mnt = kern_mount(&proc_fs_type);
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  const char *file = "sys/vm/drop_caches";
  unsigned long pagecache = events(DROP_PAGECACHE), slab = events(DROP_SLAB);
  capture_start();
  static const char *const refused[] = {"0", "5", "-1"};
  for (const char *v : refused) KT_EXPECT_EQ(t, kernfs_fixture::write_file(mnt, file, v), (ssize_t)-EINVAL);
  KT_EXPECT_EQ(t, events(DROP_PAGECACHE), pagecache);
  KT_EXPECT_EQ(t, events(DROP_SLAB), slab);
  KT_EXPECT_EQ(t, kernfs_fixture::write_file(mnt, file, "4"), 1);
  KT_EXPECT_EQ(t, events(DROP_PAGECACHE), pagecache);
  KT_EXPECT_EQ(t, events(DROP_SLAB), slab);
  KT_EXPECT_EQ(t, kernfs_fixture::write_file(mnt, file, "3"), 1);
  KT_EXPECT_EQ(t, kernfs_fixture::write_file(mnt, file, "1"), 1);
  capture_stop();
  KT_EXPECT_EQ(t, events(DROP_PAGECACHE), pagecache + 2);
  KT_EXPECT_EQ(t, events(DROP_SLAB), slab + 1);
  char line[64];
  snprintf(line, sizeof(line), "%s (%d): drop_caches: 4\n", current_task->comm, current_task->process_id);
  KT_EXPECT_TRUE(t, captured(line));
  const char *first = strstr(capture_buf, "drop_caches:");
  KT_EXPECT_TRUE(t, first && !strstr(first + 1, "drop_caches:"));
  kernfs_fixture::unmount(mnt);
}

// ---- streaming -----------------------------------------------------------------------------------

// A file twice the size of memory read from start to end: the clean pages
// behind the reader are reclaimed and the read completes.
void t_streaming_twice_ram(struct ktest *t) {
  static struct tfile f;
  loff_t size = (loff_t)totalram_pages() * 2 * PAGE_SIZE;
  KT_ASSERT_TRUE(t, init(&f, 34, size));
  f.async_read = false;
  static char buf[64 * 1024];
  unsigned long stolen = events(PGSTEAL_KSWAPD) + events(PGSTEAL_DIRECT);
  bool ok = true;
  for (loff_t pos = 0; pos < size && ok; pos += sizeof(buf)) {
    ssize_t want = (ssize_t)min((loff_t)sizeof(buf), size - pos);
    ssize_t n = read(&f, pos, buf, sizeof(buf));
    if (n != want || (u8)buf[want - 1] != pattern(34, (u64)(pos + want - 1))) {
      KT_FAIL(t, "read at %lld: %d of %d", (long long)pos, (int)n, (int)want);
      ok = false;
    }
  }
  KT_EXPECT_TRUE(t, ok);
  KT_EXPECT_LT(t, f.file.f_mapping->nr_cached_pages, totalram_pages());
  KT_EXPECT_GT(t, events(PGSTEAL_KSWAPD) + events(PGSTEAL_DIRECT) - stolen, totalram_pages() / 2);
  destroy(&f);
}

const struct ktest_case vmscan_cases[] = {
    KTEST_CASE(t_shrinker_deltas),
    KTEST_CASE(t_inactive_ratio),
    KTEST_CASE(t_group_scan_sizes),
    KTEST_CASE(t_page_decisions),
    KTEST_CASE(t_locked_page_gives_up_slot),
    KTEST_CASE(t_active_shrink_frees_buffers),
    KTEST_CASE(t_wake_merging),
    KTEST_CASE(t_order3_fallback),
    KTEST_CASE(t_cgroup_reclaim_snapshot),
    KTEST_CASE(t_list_lru),
    KTEST_CASE(t_shadow_entries),
    KTEST_CASE(t_refault_group_swap),
    KTEST_CASE(t_shadow_nodes_of_group),
    KTEST_CASE(t_oom_choice),
    KTEST_CASE(t_oom_without_fs),
    KTEST_CASE(t_reaper_strips_private_memory),
    KTEST_CASE(t_reaper_thread),
    KTEST_CASE(t_drop_pagecache),
    KTEST_CASE(t_drop_caches_setting),
    KTEST_CASE(t_streaming_twice_ram),
};

} // namespace

KTEST_SUITE(vmscan, vmscan_cases);
KTEST_CONFIG(vmscan, "64M", "-m 64M", "");
