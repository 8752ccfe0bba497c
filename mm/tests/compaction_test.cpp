// Compaction tests: an order-4 block made out of a zone fragmented into
// single free pages between page-cache pages (whose bytes survive the
// move), the deferral arithmetic as a table of steps, skip hints that a
// run honours and that a rebuild clears, and the suitability answers.
// The fragmented zone may also hold swap-cache pages between the cached
// file pages: they move with their slots.
#include "page_cache_testfs.h"
#include "swap_fixture.h"
#include "../../fs/tests/call_scene.h"

#include "nolvo/compaction.h"
#include "nolvo/highmem.h"
#include "nolvo/ktest.h"
#include "nolvo/lru.h"
#include "nolvo/mm.h"
#include "nolvo/pagemap.h"
#include "nolvo/string.h"
#include "nolvo/swap.h"
#include "nolvo/vmstat.h"
#include "../internal.h"

using namespace testfs;

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long MAX_PAGES = 4096;

unsigned long events(enum vm_event_item e) { return vm_event_states.event[e]; }

struct zone *normal_zone() { return &NODE_DATA(0)->node_zones[ZONE_NORMAL]; }

unsigned long free_blocks_from(struct zone *zone, unsigned int order) {
  unsigned long n = 0;
  for (unsigned int o = order; o < MAX_ORDER; o++) n += zone->free_area[o].free_blocks;
  return n;
}

// Not priorities: the block is asked of the compaction thread / the allocator.
constexpr int BY_THREAD = -2;
constexpr int BY_ALLOCATION = -1;

u8 fill_of(unsigned long index) { return (u8)(index * 7 + 1); }

bool filled_with(struct page *page, u8 value) {
  const u8 *p = (const u8 *)kmap_atomic(page);
  bool ok = true;
  for (unsigned long i = 0; i < P && ok; i++) ok = p[i] == value;
  kunmap_atomic((void *)p);
  return ok;
}

inline bool in_swap_cache(const struct page *page) {
  return PageSwapBacked(page) && page_flag_test(page, PG_swapcache);
}

// A kept page made a dirty swap-cache page of a fresh slot, as reclaim
// makes it before the write-out: false when no slot is left.
bool swap_cached(struct page *page, swp_entry_t *slot) {
  __SetPageSwapBacked(page);
  lock_page(page);
  bool ok = swap_add_page(page);
  if (ok) {
    *slot = {page->private_data};
    SetPageUptodate(page);
  }
  unlock_page(page);
  if (!ok) {
    __ClearPageSwapBacked(page);
    return false;
  }
  lru_cache_add(page);
  put_page(page);
  return true;
}

// The compaction thread's own check every half second compacts a zone
// this fragmented by itself; a loaded host stretches the case past that
// check, and the thread would then make the blocks the case waits for
// compaction to make.  Proactive compaction stays off while it runs.
struct no_proactive_compaction {
  int saved = sysctl_compaction_proactiveness;
  no_proactive_compaction() { sysctl_compaction_proactiveness = 0; }
  ~no_proactive_compaction() { sysctl_compaction_proactiveness = saved; }
};

// The allocations that fragment the zone take blocks of other types, and
// each such steal boosts the zone's watermarks by a pageblock until kswapd
// has run: in a small machine the boost alone (1024 pages in 64 MiB) makes
// the fragmented zone look too short of free pages to compact, and whether
// kswapd has cleared it by then depends on how fast the guest runs.  No
// boost is raised while the case runs, and one left by earlier cases is
// taken down as kswapd's balancing would.
struct no_watermark_boost {
  int saved = watermark_boost_factor;
  explicit no_watermark_boost(struct zone *zone) {
    watermark_boost_factor = 0;
    zone->wmark_boost = 0;
  }
  ~no_watermark_boost() { watermark_boost_factor = saved; }
};

// While an allocation is to make the block, the thread is stopped: kswapd
// wakes it whenever the case's allocations run short, and how far it gets
// (what it moves, the deferral it leaves) depends on how fast the guest
// runs.  (A thread started anew drops a wake-up that comes before it first
// waits, so the cases that wake it leave it running.)
struct compaction_thread_stopped {
  bool on;
  explicit compaction_thread_stopped(bool stop) : on(stop) {
    if (on) kcompactd_stop(0);
  }
  ~compaction_thread_stopped() {
    if (on) kcompactd_start(0);
  }
};

// Pages taken from the zone and every other frame given back, the pages
// kept made page-cache pages of a file (with `swap`, every fourth one a
// swap-cache page instead), and the zone's remaining blocks of order 4 or
// more taken as well: single free pages between movable pages.
void order4_after_fragmentation(struct ktest *t, int prio, bool swap = false) {
  no_proactive_compaction quiet;
  no_watermark_boost unboosted(normal_zone());
  compaction_thread_stopped stopped(prio == BY_ALLOCATION);
  static struct tfile f;
  static struct page *held[MAX_PAGES];
  static swp_entry_t slots[MAX_PAGES];
  static struct page *first_frame[MAX_PAGES];
  memset(slots, 0, sizeof(slots));
  struct zone *zone = normal_zone();
  KT_ASSERT_TRUE(t, init(&f, 51, (loff_t)MAX_PAGES * P));
  lru_drain_all_batches();
  drain_all_cpu_pages(nullptr);
  LIST_HEAD(elsewhere);
  LIST_HEAD(big);
  const gfp_t take = (GFP_HIGHUSER_MOVABLE & ~__GFP_RECLAIM) | __GFP_NOWARN;
  unsigned long n = 0;
  for (unsigned long tries = 0; n < MAX_PAGES && tries < MAX_PAGES; tries++) {
    struct page *page = alloc_page(take);
    if (!page) break;
    if (page_zone(page) != zone) list_add(&page->lru, &elsewhere);
    else held[n++] = page;
  }
  unsigned long kept = 0;
  for (unsigned long i = 0; i < n; i++) {
    struct page *page = held[i];
    if (page_to_pfn(page) & 1) {
      __free_pages(page, 0);
      continue;
    }
    void *bytes = kmap_atomic(page);
    memset(bytes, fill_of(kept), P);
    kunmap_atomic(bytes);
    if (swap && kept % 4 == 1 && swap_cached(page, &slots[kept])) {
      first_frame[kept++] = page;
      continue;
    }
    SetPageUptodate(page);
    if (add_to_page_cache_lru(page, f.file.f_mapping, kept, GFP_KERNEL)) {
      put_page(page);
      continue;
    }
    unlock_page(page);
    put_page(page);
    kept++;
  }
  lru_drain_all_batches();
  drain_all_cpu_pages(nullptr);
  // Whatever large block such requests could still get, in any zone, is taken too.
  for (int i = 0; i < 4096; i++) {
    struct page *block = alloc_pages(take, 4);
    if (!block) break;
    list_add(&block->lru, &big);
  }
  // Freed single frames cannot merge: their buddies are cached pages.
  KT_EXPECT_EQ(t, free_blocks_from(zone, 4), 0ul);
  KT_EXPECT_GT(t, kept, 1000ul);

  if (swap || prio == COMPACT_PRIO_SYNC_LIGHT) {
    // The hints and the scanners' starting points are rebuilt over the
    // fragmented zone, as kswapd has them rebuilt before the thread runs:
    // a run that honours them must not start from places chosen before
    // the zone was fragmented.
    zone->skip_bits_flush = 1;
    node_reset_skip_bits(zone->zone_node);
  }
  // Frees still on their way (in batches or deferred) may have merged into
  // a block since: it is taken as well, so that only compaction makes one.
  lru_drain_all_batches();
  drain_all_cpu_pages(nullptr);
  for (int i = 0; i < 4096; i++) {
    struct page *late = alloc_pages(take, 4);
    if (!late) break;
    list_add(&late->lru, &big);
  }
  unsigned long migrated = events(PGMIGRATE_SUCCESS), scanned = events(COMPACTMIGRATE_SCANNED);
  unsigned long free_scanned = events(COMPACTFREE_SCANNED), isolated = events(COMPACTISOLATED);
  unsigned long stalls = events(COMPACTSTALL);
  struct page *block;
  if (prio == BY_THREAD) {
    // kswapd's request: the compaction thread wakes and works for the order.
    // Like a light run, one pass of the thread may end with nothing moved;
    // kswapd wakes it again while the order is still wanted.
    bool seen_over = false;  // a pass stalled by a loaded host is followed by the next
    for (int pass = 0; pass < 3 && events(PGMIGRATE_SUCCESS) == migrated; pass++) {
      unsigned long wakes = events(KCOMPACTD_WAKE);
      zone_compaction_defer_reset(zone, 4, true);
      kcompactd_wake(zone->zone_node, 4, ZONE_NORMAL);
      // Up to half a minute: the pass over the zone is slow on a loaded host.
      // The pass is over when the thread has moved pages (it may have been
      // awake already, woken by kswapd in a small machine, so that this
      // wake-up counts no new wake), or has woken and cleared the order.
      auto pass_over = [&] {
        return events(PGMIGRATE_SUCCESS) != migrated ||
               (events(KCOMPACTD_WAKE) != wakes && !zone->zone_node->kcompactd_order);
      };
      for (int i = 0; i < 30 * HZ && !pass_over(); i++) schedule_timeout_uninterruptible(1);
      seen_over = seen_over || pass_over();
    }
    KT_EXPECT_TRUE(t, seen_over);
    drain_all_cpu_pages(nullptr);
    KT_EXPECT_GT(t, events(PGMIGRATE_SUCCESS), migrated);
    block = alloc_pages(take, 4);
    KT_EXPECT_TRUE(t, block != nullptr);
  } else if (prio == BY_ALLOCATION) {
    // The allocator's own road: its direct compaction (and reclaim) make the
    // block, from a zone whose compaction the earlier runs did not defer.
    zone_compaction_defer_reset(zone, 4, true);
    block = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_NOWARN, 4);
    KT_EXPECT_TRUE(t, block != nullptr);
    KT_EXPECT_GT(t, events(COMPACTSTALL), stalls);
  } else {
    int rc = compact_zone_order(zone, 4, prio, GFP_HIGHUSER_MOVABLE, true);
    // A light run may end where its fast search led it, with nothing
    // moved; its callers run again (each run starts where the last one
    // left the scanners), so a light pass gets two more runs.
    for (int again = 0; prio == COMPACT_PRIO_SYNC_LIGHT && again < 2 && events(PGMIGRATE_SUCCESS) == migrated; again++) {
      drain_all_cpu_pages(nullptr);
      rc = compact_zone_order(zone, 4, prio, GFP_HIGHUSER_MOVABLE, true);
    }
    // Success is seen at pageblock starts: a run may also end with the
    // scanners met after making the block.
    KT_EXPECT_TRUE(t, rc == COMPACT_SUCCESS || rc == COMPACT_COMPLETE);
    drain_all_cpu_pages(nullptr);
    KT_EXPECT_GT(t, free_blocks_from(zone, 4), 0ul);
    KT_EXPECT_GT(t, events(PGMIGRATE_SUCCESS), migrated);
    KT_EXPECT_GT(t, events(COMPACTMIGRATE_SCANNED), scanned);
    KT_EXPECT_GT(t, events(COMPACTFREE_SCANNED), free_scanned);
    KT_EXPECT_GT(t, events(COMPACTISOLATED), isolated);
    block = alloc_pages(take, 4);
    KT_EXPECT_TRUE(t, block && page_zone(block) == zone);
  }
  if (block) __free_pages(block, 4);

  // Every cached page, moved or not, holds its bytes; swap-cache pages
  // are found at their slots, some of them in new frames.
  unsigned long intact = 0, present = 0, swap_moved = 0, swap_pages = 0;
  for (unsigned long i = 0; i < kept; i++) {
    if (slots[i].val) {
      swap_pages++;
      struct address_space *space = swap_cache_space_of(slots[i].val);
      struct page *p = space ? find_get_page(space, swp_offset(slots[i])) : nullptr;
      if (!p) continue;
      present++;
      if (p != first_frame[i]) swap_moved++;
      if (filled_with(p, fill_of(i)) && in_swap_cache(p) && p->private_data == slots[i].val && PageDirty(p)) intact++;
      put_page(p);
      continue;
    }
    struct page *p = cached(&f, i);
    if (!p) continue;  // reclaimed meanwhile
    present++;
    if (filled_with(p, fill_of(i))) intact++;
    put_page(p);
  }
  KT_EXPECT_EQ(t, intact, present);
  KT_EXPECT_GT(t, present, 0ul);
  if (swap) {
    KT_EXPECT_GT(t, swap_pages, 100ul);
    KT_EXPECT_GT(t, swap_moved, 0ul);
  }
  struct page *page, *next;
  list_for_each_entry_safe(page, next, &elsewhere, lru) {
    list_del(&page->lru);
    __free_pages(page, 0);
  }
  list_for_each_entry_safe(page, next, &big, lru) {
    list_del(&page->lru);
    __free_pages(page, 4);
  }
  destroy(&f);
}

// At full priority (skip hints and block types ignored), at the light one
// (hints honoured, the fast searches at work), by the compaction thread
// and through an allocation.
void t_order4_after_fragmentation(struct ktest *t) {
  struct zone *zone = normal_zone();
  static const int prios[] = {COMPACT_PRIO_SYNC_FULL, COMPACT_PRIO_SYNC_LIGHT, BY_THREAD, BY_ALLOCATION};
  for (int prio : prios) {
    zone->skip_bits_flush = 1;
    node_reset_skip_bits(zone->zone_node);
    ktest_note("%s", prio == BY_THREAD ? "by the thread" : prio == BY_ALLOCATION ? "by an allocation" : prio ? "light priority" : "full priority");
    order4_after_fragmentation(t, prio);
  }
}

// The same at full priority with swap-cache pages among the movable ones,
// on a swap area of the RAM test disk: some move, each keeps its slot,
// bytes and dirty state; swap-off then takes the cache-only slots back.
void t_order4_with_swap_cache_pages(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  swap_fixture::case_disks d;
  KT_ASSERT_TRUE(t, d);
  if (d.make(t, "cmpsw", 640, {639, 0, {}}, true)) return;
  KT_ASSERT_EQ(t, swapon_path("cmpsw", 0), 0);
  order4_after_fragmentation(t, COMPACT_PRIO_SYNC_FULL, true);
  KT_EXPECT_EQ(t, swapoff_path("cmpsw"), 0);
}

// Deferral: a table of steps on one zone's deferral state.
enum step_op : int { DEFER, DEFERRED, RESET_AFTER_SUCCESS, RESET, RESTARTING };
struct defer_step {
  step_op op;
  int order;
  int expect;  // for the queries
};
const struct defer_step defer_steps[] = {
    // Two failures at order 4: 3 of the next 4 attempts are skipped, the 4th is answered.
    {DEFER, 4, 0}, {DEFER, 4, 0},
    {DEFERRED, 4, 1}, {DEFERRED, 5, 1}, {DEFERRED, 4, 1}, {DEFERRED, 4, 0},
    // Below the failed order nothing is deferred.
    {DEFERRED, 3, 0},
    // Once reached, the limit keeps answering.
    {DEFERRED, 4, 0},
    // A compaction success without an allocation raises the failed order only.
    {RESET, 4, 0}, {DEFERRED, 4, 0}, {DEFERRED, 5, 0},
    // Six failures: the shift stops at 6; 63 skipped attempts, then a restart.
    {DEFER, 5, 0}, {DEFER, 5, 0}, {DEFER, 5, 0}, {DEFER, 5, 0}, {DEFER, 5, 0}, {DEFER, 5, 0}, {DEFER, 5, 0},
    {RESTARTING, 5, 0},
    // An allocation success clears the deferral.
    {RESET_AFTER_SUCCESS, 5, 0}, {DEFER, 5, 0}, {DEFERRED, 5, 1}, {DEFERRED, 5, 0},
};

void t_deferral_steps(struct ktest *t) {
  static struct zone z;
  z = {};
  z.defer_order_failed = MAX_ORDER;
  int i = 0;
  for (const struct defer_step &s : defer_steps) {
    i++;
    switch (s.op) {
      case DEFER: zone_defer_compaction(&z, s.order); break;
      case DEFERRED:
        if (!KT_EXPECT_EQ(t, zone_compaction_deferred(&z, s.order) ? 1 : 0, s.expect)) ktest_note("step %d", i);
        break;
      case RESET: zone_compaction_defer_reset(&z, s.order, false); break;
      case RESET_AFTER_SUCCESS: zone_compaction_defer_reset(&z, s.order, true); break;
      case RESTARTING: {
        KT_EXPECT_EQ(t, z.defer_shift, (unsigned int)COMPACT_MAX_DEFER_SHIFT);
        KT_EXPECT_FALSE(t, zone_compaction_restarting(&z, s.order));
        int skipped = 0;
        while (zone_compaction_deferred(&z, s.order) && skipped < 100) skipped++;
        KT_EXPECT_EQ(t, skipped, 63);
        KT_EXPECT_TRUE(t, zone_compaction_restarting(&z, s.order));
        KT_EXPECT_FALSE(t, zone_compaction_restarting(&z, s.order - 2));
        break;
      }
    }
  }
}

// Skip hints: a run that honours them passes over marked blocks without a
// frame scanned; a rebuild the zone asked for clears them; a full run
// ignores them.
void t_skip_hints(struct ktest *t) {
  struct zone *zone = normal_zone();
  // The counters below are this case's alone while the thread is stopped.
  kcompactd_stop(0);
  const unsigned long skip = 1UL << PB_migrate_skip;
  unsigned long blocks = 0;
  for (unsigned long pfn = zone->start_pfn & ~(pageblock_nr_pages - 1); pfn < zone_end_pfn(zone);
       pfn += pageblock_nr_pages) {
    struct page *page = pageblock_first_page_in_zone(pfn, pfn + pageblock_nr_pages, zone);
    if (!page) continue;
    pageblock_flags_set(page, skip, pfn, skip);
    blocks++;
  }
  KT_ASSERT_GE(t, blocks, 2ul);
  auto marked = [&] {
    unsigned long m = 0;
    for (unsigned long pfn = zone->start_pfn & ~(pageblock_nr_pages - 1); pfn < zone_end_pfn(zone);
         pfn += pageblock_nr_pages) {
      struct page *page = pageblock_first_page_in_zone(pfn, pfn + pageblock_nr_pages, zone);
      if (page && pageblock_flags_get(page, pfn, skip)) m++;
    }
    return m;
  };
  unsigned long scanned = events(COMPACTMIGRATE_SCANNED);
  KT_EXPECT_EQ(t, compact_zone_order(zone, -1, COMPACT_PRIO_SYNC_LIGHT, GFP_KERNEL, true), (int)COMPACT_COMPLETE);
  KT_EXPECT_EQ(t, events(COMPACTMIGRATE_SCANNED), scanned);
  KT_EXPECT_EQ(t, marked(), blocks);

  // A rebuild happens only when the zone asked for one.
  zone->skip_bits_flush = 0;
  node_reset_skip_bits(zone->zone_node);
  KT_EXPECT_EQ(t, marked(), blocks);
  zone->skip_bits_flush = 1;
  node_reset_skip_bits(zone->zone_node);
  KT_EXPECT_EQ(t, zone->skip_bits_flush, (u8)0);
  KT_EXPECT_EQ(t, marked(), 0ul);

  // Marked again, a full-priority run scans anyway.
  for (unsigned long pfn = zone->start_pfn & ~(pageblock_nr_pages - 1); pfn < zone_end_pfn(zone);
       pfn += pageblock_nr_pages) {
    struct page *page = pageblock_first_page_in_zone(pfn, pfn + pageblock_nr_pages, zone);
    if (page) pageblock_flags_set(page, skip, pfn, skip);
  }
  scanned = events(COMPACTMIGRATE_SCANNED);
  compact_zone_order(zone, -1, COMPACT_PRIO_SYNC_FULL, GFP_KERNEL, true);
  KT_EXPECT_GT(t, events(COMPACTMIGRATE_SCANNED), scanned);
  zone->skip_bits_flush = 1;
  node_reset_skip_bits(zone->zone_node);
  KT_EXPECT_EQ(t, kcompactd_start(0), 0);
  KT_EXPECT_TRUE(t, NODE_DATA(0)->kcompactd != nullptr);
}

// With both scanners cached in the middle of the zone, a run from the
// cached positions meets at once, while "compact_memory" scans the whole zone.
void t_compact_memory_whole_zone(struct ktest *t) {
  struct zone *zone = normal_zone();
  kcompactd_stop(0);
  KT_EXPECT_TRUE(t, NODE_DATA(0)->kcompactd == nullptr);
  unsigned long middle = (zone->start_pfn + zone_end_pfn(zone)) / 2 & ~(pageblock_nr_pages - 1);
  // Not a restart point: a run from the middle is not made a whole-zone run.
  zone->compact_reset_migrate_pfn = zone->start_pfn;
  for (int whole = 0; whole < 2; whole++) {
    zone->compact_migrate_pfn[0] = zone->compact_migrate_pfn[1] = middle;
    zone->compact_free_pfn = middle;
    unsigned long scanned = events(COMPACTMIGRATE_SCANNED);
    if (whole) compact_all_nodes();
    else compact_zone_order(zone, -1, COMPACT_PRIO_SYNC_LIGHT, GFP_KERNEL, false);
    unsigned long delta = events(COMPACTMIGRATE_SCANNED) - scanned;
    if (whole) KT_EXPECT_GT(t, delta, 0ul);
    else KT_EXPECT_EQ(t, delta, 0ul);
    // Met: the next run starts at both ends.
    KT_EXPECT_EQ(t, zone->compact_migrate_pfn[1], zone->start_pfn);
  }
  KT_EXPECT_EQ(t, kcompactd_start(0), 0);
}

// Suitability and the quick answers of direct compaction.
void t_suitability(struct ktest *t) {
  struct zone *zone = normal_zone();
  struct alloc_request ac = {};
  ac.zonelist = &NODE_DATA(0)->node_zone_list;
  ac.highest_zoneidx = ZONE_NORMAL;
  ac.migratetype = MIGRATE_UNMOVABLE;
  struct page *captured = nullptr;
  // The counter below is this case's alone while the thread is stopped.
  kcompactd_stop(0);
  unsigned long scanned = events(COMPACTMIGRATE_SCANNED);
  // Without I/O a request is not compacted at all.
  KT_EXPECT_EQ(t, compact_for_allocation(GFP_NOIO, 4, 0, &ac, COMPACT_PRIO_SYNC_LIGHT, &captured),
               (int)COMPACT_SKIPPED);
  // Order 2 with its watermark met: success without a scan.
  KT_EXPECT_EQ(t, zone_compaction_suitable(zone, 2, alloc_wmark_min, ZONE_NORMAL), (int)COMPACT_SUCCESS);
  KT_EXPECT_EQ(t, compact_for_allocation(GFP_KERNEL, 2, alloc_wmark_min, &ac, COMPACT_PRIO_SYNC_LIGHT, &captured),
               (int)COMPACT_SUCCESS);
  KT_EXPECT_EQ(t, events(COMPACTMIGRATE_SCANNED), scanned);
  KT_EXPECT_TRUE(t, captured == nullptr);
  // "Compact everything" always continues.
  KT_EXPECT_EQ(t, zone_compaction_suitable(zone, -1, alloc_wmark_min, ZONE_NORMAL), (int)COMPACT_CONTINUE);
  // The fragmentation index: -1000 while a block of the order is free, 0 without free pages.
  KT_EXPECT_EQ(t, frag_index_of_zone(zone, 0), -1000);
  // The unusable share: none of the free memory is unusable at order 0,
  // and the share only grows with the order.
  KT_EXPECT_EQ(t, unusable_percent(zone, 0), 0);
  int last = 0;
  for (unsigned int o = 1; o < MAX_ORDER; o++) {
    int pct = unusable_percent(zone, o);
    KT_EXPECT_TRUE(t, pct >= last && pct <= 100);
    last = pct;
  }
  struct free_block_summary none = {};
  KT_EXPECT_EQ(t, unusable_share(&none, 3, 100), 0u);
  struct free_block_summary some = {12, 6, 1};  // one block of 4 pages, 8 in smaller ones
  KT_EXPECT_EQ(t, unusable_share(&some, 2, 100), 66u);
  KT_EXPECT_EQ(t, kcompactd_start(0), 0);
}

const struct ktest_case compaction_cases[] = {
    KTEST_CASE(t_order4_after_fragmentation),
    KTEST_CASE(t_order4_with_swap_cache_pages),
    KTEST_CASE(t_deferral_steps),
    KTEST_CASE(t_skip_hints),
    KTEST_CASE(t_compact_memory_whole_zone),
    KTEST_CASE(t_suitability),
};

} // namespace

KTEST_SUITE(compaction, compaction_cases);
KTEST_CONFIG(compaction, "64M", "-m 64M", "");
