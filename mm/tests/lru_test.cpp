// Tests of the LRU lists and page vectors: the add batch of 15, the
// two-touch promotion, the requested moves (deactivation, rotation, lazy
// freeing), locked areas, the release paths with their lock batching and
// order, the drained flag, the reclaim-cost decay and kernel pages.  Pages
// are real page-allocator pages; their last reference always goes through
// the LRU-aware release.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/lru.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/pagevec.h"
#include "nolvo/slab.h"
#include "nolvo/uio.h"
#include "nolvo/vmscan.h"
#include "nolvo/vmstat.h"

namespace {

// The set unowned pages use: the root group's while the memory controller is on.
struct lru_set *node_set() { return node_lru_set(NODE_DATA(0)); }
// A running total, so the tests take a value beforehand and compare the growth.
unsigned long events(enum vm_event_item e) { return vm_event_states.event[e]; }
unsigned long node_lru(enum lru_list kind) {
  // The node counters of the lists follow each other in the order of enum lru_list, so the kind
  // serves as an offset from NR_INACTIVE_ANON.
  return node_page_state(NODE_DATA(0), (enum node_stat_item)((int)NR_INACTIVE_ANON + (int)kind));
}

// Returns a page holding one reference, or null. The anonymous kind gets the swap-backed flag and
// a mapping that is only the tag bit, with no real structure behind it, so nothing here may follow
// that pointer.
struct page *new_page(bool anon = false) {
  struct page *page = alloc_page(GFP_KERNEL);
  if (page && anon) {
    __SetPageSwapBacked(page);
    page->mapping = (struct address_space *)PAGE_MAPPING_ANON;
  }
  return page;
}

// Drops the test's reference: the page leaves its list and is freed.
void drop_page(struct page *page) {
  // t_deactivate_file sets the writeback flag by hand and no I/O will ever end it, so it is
  // cleared before the page can be freed.
  __ClearPageWriteback(page);
  put_page(page);
}

// Every list's node counter equals its length.
bool counters_match(struct ktest *t) {
  bool ok = true;
  for (int kind = 0; kind < NR_LRU_LISTS; kind++) {
    long n = 0;
    struct list_head *pos;
    list_for_each(pos, &node_set()->lists[kind]) n++;
    // Read as a signed value, so that a counter that fell below zero shows up as such in the
    // message.
    long counted = atomic_long_read(&NODE_DATA(0)->vm_stat[(int)NR_INACTIVE_ANON + kind]);
    if (counted != n) {
      KT_FAIL(t, "list %d holds %ld pages, its counter says %ld", kind, n, counted);
      ok = false;
    }
  }
  return ok;
}

bool on_list(struct page *page, enum lru_list kind) {
  struct page *p;
  // Walks the whole list and compares pointers, so the answer does not depend on the page's own
  // flags, which the callers check separately.
  list_for_each_entry(p, &node_set()->lists[kind], lru) if (p == page) return true;
  return false;
}
bool at_head(struct page *page, enum lru_list kind) {
  // The emptiness test must come first: on an empty list the first entry would be computed from
  // the list head itself and would be no page.
  return !list_empty(&node_set()->lists[kind]) &&
         list_first_entry(&node_set()->lists[kind], struct page, lru) == page;
}
bool at_tail(struct page *page, enum lru_list kind) {
  return !list_empty(&node_set()->lists[kind]) &&
         list_last_entry(&node_set()->lists[kind], struct page, lru) == page;
}

// A page on the given list of the node (drained there).
struct page *listed_page(enum lru_list kind) {
  // Meant for the four evictable kinds. LRU_UNEVICTABLE would fall through as an inactive file
  // page.
  bool anon = kind == LRU_INACTIVE_ANON || kind == LRU_ACTIVE_ANON;
  struct page *page = new_page(anon);
  if (!page) return nullptr;
  lru_cache_add(page);
  if (kind == LRU_ACTIVE_ANON || kind == LRU_ACTIVE_FILE) {
    // The page still waits in the add batch here. The first touch marks it referenced, the second
    // makes it active, and the drain below then puts it straight on the active list, as the last
    // row of t_accesses checks.
    mark_page_accessed(page);
    mark_page_accessed(page);
  }
  lru_drain_local_batches();
  return page;
}

void t_add_batch(struct ktest *t) {
  // Starts from an empty batch. A page left there by earlier work would make the flush come before
  // the 15th add.
  lru_drain_local_batches();
  static struct page *pages[PAGEVEC_SIZE];
  unsigned long before = node_lru(LRU_INACTIVE_FILE);
  for (auto &p : pages) {
    p = new_page();
    KT_ASSERT_TRUE(t, p != nullptr);
  }
  struct zone *zone = page_zone(pages[0]);
  unsigned long zone_before = zone_page_state(zone, NR_ZONE_INACTIVE_FILE);
  for (int i = 0; i < PAGEVEC_SIZE - 1; i++) lru_cache_add(pages[i]);
  bool none = true;
  for (int i = 0; i < PAGEVEC_SIZE - 1; i++) none &= !PageLRU(pages[i]) && page_ref_count(pages[i]) == 2;
  KT_EXPECT_TRUE(t, none);  // 14 wait in the batch, each with the batch's reference
  KT_EXPECT_EQ(t, node_lru(LRU_INACTIVE_FILE), before);
  lru_cache_add(pages[PAGEVEC_SIZE - 1]);  // the 15th flushes them all
  bool all = true;
  for (auto *p : pages) all &= PageLRU(p) && on_list(p, LRU_INACTIVE_FILE) && page_ref_count(p) == 1;
  KT_EXPECT_TRUE(t, all);
  KT_EXPECT_EQ(t, node_lru(LRU_INACTIVE_FILE), before + PAGEVEC_SIZE);
  bool same_zone = true;
  for (auto *p : pages) same_zone &= page_zone(p) == zone;
  // The zone counter was read for the first page's zone only, so the sum holds only if all 15
  // pages came from there.
  if (same_zone) KT_EXPECT_EQ(t, zone_page_state(zone, NR_ZONE_INACTIVE_FILE), zone_before + PAGEVEC_SIZE);
  for (auto *p : pages) drop_page(p);
  KT_EXPECT_EQ(t, node_lru(LRU_INACTIVE_FILE), before);
}

void t_accesses(struct ktest *t) {
  // One row is a way of touching a page and the state expected after it. Touched three times on a
  // list, the page is referenced, then active with the reference cleared, then referenced again:
  // both flags set and one activation. In the batch there is no move between lists to count, so
  // activations stays 0.
  struct access_case {
    const char *what;
    bool in_batch;
    int accesses;
    bool active, referenced;
    unsigned long activations;
  } cases[] = {
      {"listed, once", false, 1, false, true, 0},
      {"listed, twice", false, 2, true, false, 1},
      {"listed, three times", false, 3, true, true, 1},
      {"in the batch, twice", true, 2, true, false, 0},
  };
  for (const auto &c : cases) {
    lru_drain_local_batches();
    struct page *page = new_page();
    KT_ASSERT_TRUE(t, page != nullptr);
    lru_cache_add(page);
    if (!c.in_batch) lru_drain_local_batches();
    unsigned long activations = events(PGACTIVATE);
    for (int i = 0; i < c.accesses; i++) mark_page_accessed(page);
    // A page still in the batch is on no list, so on_list() needs this drain first.
    lru_drain_local_batches();
    enum lru_list want = c.active ? LRU_ACTIVE_FILE : LRU_INACTIVE_FILE;
    if (PageActive(page) != c.active || PageReferenced(page) != c.referenced || !on_list(page, want) ||
        events(PGACTIVATE) - activations != c.activations)
      KT_FAIL(t, "%s: active %d referenced %d", c.what, PageActive(page), PageReferenced(page));
    drop_page(page);
  }
  // An unevictable page that was referenced stays as it is.
  struct page *page = new_page();
  KT_ASSERT_TRUE(t, page != nullptr);
  __SetPageUnevictable(page);
  __SetPageReferenced(page);
  // The whole flag word is compared, so a change to any bit is caught, not just to the active and
  // referenced ones.
  unsigned long flags = page->flags;
  mark_page_accessed(page);
  KT_EXPECT_EQ(t, page->flags, flags);
  __ClearPageUnevictable(page);
  drop_page(page);
}

void t_deactivate_file(struct ktest *t) {
  // The last three fields are the expected result: tail or head of the inactive list, the reclaim
  // flag, and whether the page moves at all. A clean page goes to the tail and counts as both
  // rotated and deactivated; a dirty one goes to the head with the reclaim flag and counts only as
  // deactivated.
  struct deactivate_case {
    const char *what;
    unsigned long flag;  // set before the request
    bool mapped;
    bool tail, reclaim, moved;
  } cases[] = {
      {"clean", 0, false, true, false, true},
      {"dirty", 1UL << PG_dirty, false, false, true, true},
      {"under writeback", 1UL << PG_writeback, false, false, true, true},
      {"mapped", 0, true, false, false, false},
  };
  for (const auto &c : cases) {
    lru_drain_local_batches();
    struct page *page = listed_page(LRU_ACTIVE_FILE);
    KT_ASSERT_TRUE(t, page && PageActive(page));
    page->flags |= c.flag;
    if (c.mapped) atomic_set(&page->_mapcount, 0);
    unsigned long rotated = events(PGROTATED), deactivated = events(PGDEACTIVATE);
    lru_deactivate_file_page(page);
    lru_drain_local_batches();
    // Reset only after the drain, so the page looks mapped both when the request is made and when
    // the batch is worked off. It must be done before drop_page() frees the page.
    if (c.mapped) page_mapcount_reset(page);
    bool ok = c.moved ? !PageActive(page) && on_list(page, LRU_INACTIVE_FILE) : on_list(page, LRU_ACTIVE_FILE);
    // Position is checked only for a moved page; a mapped one just has to be on the active list
    // still.
    ok &= !c.moved || (c.tail ? at_tail(page, LRU_INACTIVE_FILE) : at_head(page, LRU_INACTIVE_FILE));
    ok &= PageReclaim(page) == c.reclaim;
    ok &= events(PGROTATED) - rotated == (c.moved && c.tail ? 1ul : 0ul);
    ok &= events(PGDEACTIVATE) - deactivated == (c.moved ? 1ul : 0ul);
    if (!ok) KT_FAIL(t, "%s: flags %lx", c.what, page->flags);
    drop_page(page);
  }
  // An unevictable page is not even queued.
  struct page *page = new_page();
  KT_ASSERT_TRUE(t, page != nullptr);
  __SetPageUnevictable(page);
  lru_deactivate_file_page(page);
  // A queued page would also carry the batch's reference and show a count of 2.
  KT_EXPECT_EQ(t, page_ref_count(page), 1);
  __ClearPageUnevictable(page);
  drop_page(page);
}

void t_deactivate_and_rotate(struct ktest *t) {
  lru_drain_local_batches();
  struct page *a = listed_page(LRU_ACTIVE_FILE);
  struct page *b = listed_page(LRU_INACTIVE_FILE);
  struct page *c = listed_page(LRU_INACTIVE_FILE);
  KT_ASSERT_TRUE(t, a && b && c);
  unsigned long deactivated = events(PGDEACTIVATE), rotated = events(PGROTATED);

  // Deactivation: to the head of the inactive list, not referenced.
  mark_page_accessed(a);
  // The touch just before sets the referenced flag, so finding it clear afterwards shows that
  // deactivation removed it.
  lru_deactivate_page(a);
  lru_deactivate_page(b);  // not active: ignored
  KT_EXPECT_EQ(t, page_ref_count(b), 1);
  lru_drain_local_batches();
  KT_EXPECT_TRUE(t, !PageActive(a) && !PageReferenced(a) && at_head(a, LRU_INACTIVE_FILE));
  KT_EXPECT_EQ(t, events(PGDEACTIVATE) - deactivated, 1ul);

  // Rotation: to the tail, for a clean page only.
  lru_rotate_reclaimable_page(c);
  __SetPageDirty(b);
  lru_rotate_reclaimable_page(b);
  // The dirty page is refused at the request, before a batch takes a reference, so PGROTATED grows
  // by one below, for c alone.
  KT_EXPECT_EQ(t, page_ref_count(b), 1);
  lru_drain_local_batches();
  KT_EXPECT_TRUE(t, at_tail(c, LRU_INACTIVE_FILE));
  KT_EXPECT_EQ(t, events(PGROTATED) - rotated, 1ul);
  drop_page(a);
  drop_page(b);
  drop_page(c);
}

void t_lazyfree(struct ktest *t) {
  // A page that moves ends on the inactive file list with its swap-backed and active flags
  // cleared, even though it began as anonymous. One in the swap cache keeps its flag and its
  // place.
  struct lazy_case {
    const char *what;
    bool swapcache, active;
    bool moved;
  } cases[] = {
      {"inactive", false, false, true},
      {"active", false, true, true},
      {"in the swap cache", true, false, false},
  };
  for (const auto &c : cases) {
    lru_drain_local_batches();
    struct page *page = listed_page(c.active ? LRU_ACTIVE_ANON : LRU_INACTIVE_ANON);
    KT_ASSERT_TRUE(t, page != nullptr);
    if (c.swapcache) page_flag_set(page, PG_swapcache);
    unsigned long lazy = events(PGLAZYFREE);
    lru_mark_page_lazyfree(page);
    lru_drain_local_batches();
    bool ok = c.moved ? on_list(page, LRU_INACTIVE_FILE) && !PageSwapBacked(page) && !PageActive(page)
                      : PageSwapBacked(page) && !on_list(page, LRU_INACTIVE_FILE);
    ok &= events(PGLAZYFREE) - lazy == (c.moved ? 1ul : 0ul);
    if (!ok) KT_FAIL(t, "%s: flags %lx", c.what, page->flags);
    drop_page(page);
  }
  // Lazy freeing moves pages between lists of different kinds, so this catches a move that updated
  // one counter and not the other.
  KT_EXPECT_TRUE(t, counters_match(t));
}

void t_locked_area(struct ktest *t) {
  // Zeroed apart from its flags, which are set anew for each case. VM_LOCKED alone sends the page
  // to the unevictable list; together with VM_IO it does not count as locked.
  struct vm_area_struct area = {};
  struct lock_case {
    unsigned long flags;
    bool locked;
  } cases[] = {{VM_READ | VM_LOCKED, true}, {VM_READ | VM_LOCKED | VM_IO, false}, {VM_READ, false}};
  for (const auto &c : cases) {
    lru_drain_local_batches();
    area.flags = c.flags;
    struct page *page = new_page(true);
    KT_ASSERT_TRUE(t, page != nullptr);
    unsigned long mlock = zone_page_state(page_zone(page), NR_MLOCK), culled = events(UNEVICTABLE_PGCULLED);
    lru_cache_add_for_vma(page, &area);
    lru_drain_local_batches();
    KT_EXPECT_EQ(t, PageMlocked(page), c.locked);
    // The bool adds 1 for a locked page and 0 otherwise, so one line covers both outcomes.
    KT_EXPECT_EQ(t, zone_page_state(page_zone(page), NR_MLOCK), mlock + c.locked);
    KT_EXPECT_TRUE(t, on_list(page, c.locked ? LRU_UNEVICTABLE : LRU_INACTIVE_ANON));
    KT_EXPECT_EQ(t, events(UNEVICTABLE_PGCULLED) - culled, (unsigned long)c.locked);
    // Takes the page out of NR_MLOCK before it is dropped. It runs for the unlocked cases too,
    // where the counter must not change.
    page_mlock_clear(page);
    KT_EXPECT_EQ(t, zone_page_state(page_zone(page), NR_MLOCK), mlock);
    drop_page(page);  // off the unevictable list too
  }
  KT_EXPECT_TRUE(t, counters_match(t));
}

constexpr int MANY = 100;

void t_release_pages(struct ktest *t) {
  static struct page *pages[MANY];
  lru_drain_local_batches();
  unsigned long before = node_lru(LRU_INACTIVE_FILE);
  for (auto &p : pages) {
    p = new_page();
    KT_ASSERT_TRUE(t, p != nullptr);
    lru_cache_add(p);
  }
  // The 100 adds flush six full batches of 15 and leave ten pages waiting. These must be listed as
  // well, or the counter below would fall short.
  lru_drain_local_batches();
  KT_EXPECT_EQ(t, node_lru(LRU_INACTIVE_FILE), before + MANY);

  // The lock is let go after every 32 pages: taken at pages 1, 33, 65 and 97.
  unsigned long takes = lru_lock_acquisitions;
  unsigned long freed = events(PGFREE);
  // Drops the only reference to each page, so all of them leave their list and are freed within
  // this call.
  release_pages(pages, MANY);
  KT_EXPECT_EQ(t, lru_lock_acquisitions - takes, 4ul);
  KT_EXPECT_EQ(t, events(PGFREE) - freed, (unsigned long)MANY);
  KT_EXPECT_EQ(t, node_lru(LRU_INACTIVE_FILE), before);
}

void t_put_pages_list(struct ktest *t) {
  LIST_HEAD(list);
  struct page *pages[3];
  for (auto &p : pages) {
    p = new_page();
    KT_ASSERT_TRUE(t, p != nullptr);
    // The list is threaded through page->lru, the same link the LRU lists use, so these pages must
    // not be added to an LRU list.
    list_add_tail(&p->lru, &list);
  }
  struct zone *zone = page_zone(pages[0]);
  if (page_zone(pages[1]) != zone || page_zone(pages[2]) != zone) {
    ktest_note("pages from different zones: order not checked");
    // This consumes the pages' references, so the early return has nothing left to free.
    put_pages_list(&list);
    return;
  }
  // Empties the zone's per-CPU lists, so the three pages freed next are not mixed with older ones.
  drain_local_cpu_pages(zone);
  put_pages_list(&list);
  KT_EXPECT_TRUE(t, list_empty(&list));
  // The last page went first, so the per-CPU list now starts A, B, C.
  int mt = (int)pages[0]->index;
  // The freed page's index holds its migrate type. Types without a per-CPU list of their own are
  // looked up on the movable one.
  if (mt >= MIGRATE_PCPTYPES) mt = MIGRATE_MOVABLE;
  struct list_head *pcp = &zone->cpu_pages->lists[mt];
  struct page *first = list_first_entry(pcp, struct page, lru);
  KT_EXPECT_EQ(t, first, pages[0]);
  KT_EXPECT_EQ(t, list_next_entry(first, lru), pages[1]);
  KT_EXPECT_EQ(t, list_next_entry(list_next_entry(first, lru), lru), pages[2]);
}

void t_pagevec_release(struct ktest *t) {
  lru_drain_local_batches();
  // The first page serves as a witness: it sits in the add batch, and its LRU flag tells whether a
  // release drained the batches.
  struct page *waiting = new_page(), *a = new_page(), *b = new_page();
  KT_ASSERT_TRUE(t, waiting && a && b);
  lru_cache_add(waiting);
  struct pagevec pvec;
  pagevec_init(&pvec);
  pvec.drained = true;
  // The vector gives up one reference per page, so this extra one keeps the test's own and the
  // count ends at 1.
  get_page(a);
  pagevec_add(&pvec, a);
  __pagevec_release(&pvec);  // drained once already: the batch stays
  KT_EXPECT_EQ(t, pagevec_count(&pvec), 0u);
  KT_EXPECT_EQ(t, page_ref_count(a), 1);
  KT_EXPECT_FALSE(t, PageLRU(waiting));
  // Initialising again clears the drained flag, so the second release does drain and the waiting
  // page reaches its list.
  pagevec_init(&pvec);
  get_page(b);
  pagevec_add(&pvec, b);
  __pagevec_release(&pvec);
  KT_EXPECT_TRUE(t, PageLRU(waiting));
  KT_EXPECT_TRUE(t, pvec.drained);
  drop_page(waiting);
  drop_page(a);
  drop_page(b);

  // 15 slots, filled in order; value entries dropped in place.
  pagevec_init(&pvec);
  unsigned int left = 0;
  // These are made-up addresses, not pages, so the vector must never be released. Bit 0 marks a
  // value entry: i = 1, 4, 7, 10 and 13 have it, so 10 of the 15 stay. The rising addresses let
  // the loop below see that their order was kept.
  for (int i = 0; i < PAGEVEC_SIZE; i++) left = pagevec_add(&pvec, (struct page *)(unsigned long)(0x1000 * (i + 1) + (i % 3 == 1)));
  KT_EXPECT_EQ(t, left, 0u);
  pagevec_drop_value_entries(&pvec);
  KT_EXPECT_EQ(t, pagevec_count(&pvec), 10u);
  bool ordered = true;
  for (unsigned int i = 1; i < pagevec_count(&pvec); i++) ordered &= pvec.pages[i - 1] < pvec.pages[i];
  for (unsigned int i = 0; i < pagevec_count(&pvec); i++) ordered &= !((unsigned long)pvec.pages[i] & 1);
  KT_EXPECT_TRUE(t, ordered);
}

void t_reclaim_cost(struct ktest *t) {
  static struct page *pages[MANY];
  struct lru_set *set = node_set();
  // The set is the live one that reclaim uses, so its costs are saved here and put back at the
  // end.
  unsigned long saved_anon = set->anon_reclaim_cost, saved_file = set->file_reclaim_cost;
  lru_drain_local_batches();
  for (auto &p : pages) {
    p = new_page();
    KT_ASSERT_TRUE(t, p != nullptr);
    lru_cache_add(p);
  }
  lru_drain_local_batches();
  // The set's own count of its lists (a group's set counts in batches).
  unsigned long size = 0;
  // Sums the four evictable lists and leaves out the unevictable one. The 100 pages added above
  // keep the quarter well above zero.
  for (int kind = LRU_INACTIVE_ANON; kind <= LRU_ACTIVE_FILE; kind++)
    size += memcg_lruvec_stat_read(set, (int)NR_INACTIVE_ANON + kind);
  set->anon_reclaim_cost = set->file_reclaim_cost = 0;
  // Both costs halve once their sum passes a quarter of the LRU size.
  unsigned long q = size / 4;
  // The steps build on each other, so their order matters. With a size of 400, q is 100: file 100
  // is kept; one more for anon makes 101 and halves them to 50 and 0; another 100 for anon makes
  // 150 and halves them to 25 and 50.
  struct cost_step {
    bool file;
    unsigned long nr;
    unsigned long file_cost, anon_cost;
  } steps[] = {
      {true, q, q, 0},                          // at the quarter: kept
      {false, 1, q / 2, 0},                     // past it: both halve
      {false, q, q / 2 / 2, q / 2},             // past again
  };
  for (const auto &s : steps) {
    lru_note_reclaim_cost(set, s.file, s.nr);
    KT_EXPECT_EQ(t, set->file_reclaim_cost, s.file_cost);
    KT_EXPECT_EQ(t, set->anon_reclaim_cost, s.anon_cost);
  }
  // Puts the saved costs back before the pages go, so later reclaim does not work from the test's
  // numbers.
  set->anon_reclaim_cost = saved_anon;
  set->file_reclaim_cost = saved_file;
  release_pages(pages, MANY);
}

void t_kernel_pages(struct ktest *t) {
  void *a = (void *)__get_free_page(GFP_KERNEL), *b = (void *)__get_free_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, a && b);
  struct kvec segs[] = {{a, PAGE_SIZE}, {b, PAGE_SIZE}, {a, 100}};
  struct page *pages[3] = {};
  KT_EXPECT_EQ(t, get_kernel_pages(segs, 2, 0, pages), 2);
  KT_EXPECT_EQ(t, pages[0], virt_to_page(a));
  // One reference from the allocation and one from the call, which the caller has to put back.
  KT_EXPECT_EQ(t, page_ref_count(pages[1]), 2);
  put_page(pages[0]);
  put_page(pages[1]);
  // The 100-byte segment ends the walk, but the two pages before it are already held and reported,
  // so they still have to be released.
  KT_EXPECT_EQ(t, get_kernel_pages(segs, 3, 0, pages), 2);  // a segment that is not a page: warns
  put_page(pages[0]);
  put_page(pages[1]);
  KT_EXPECT_EQ(t, get_kernel_page((unsigned long)b, 0, pages), 1);
  KT_EXPECT_EQ(t, pages[0], virt_to_page(b));
  put_page(pages[0]);
  free_page((unsigned long)a);
  free_page((unsigned long)b);
}

// Run last: every move above kept the counters right.
void t_counters(struct ktest *t) {
  lru_drain_local_batches();
  KT_EXPECT_TRUE(t, counters_match(t));
}

const struct ktest_case lru_cases[] = {
    KTEST_CASE(t_add_batch),        KTEST_CASE(t_accesses),     KTEST_CASE(t_deactivate_file),
    KTEST_CASE(t_deactivate_and_rotate), KTEST_CASE(t_lazyfree), KTEST_CASE(t_locked_area),
    KTEST_CASE(t_release_pages),    KTEST_CASE(t_put_pages_list), KTEST_CASE(t_pagevec_release),
    KTEST_CASE(t_reclaim_cost),     KTEST_CASE(t_kernel_pages),  KTEST_CASE(t_counters),
};

} // namespace

KTEST_SUITE(lru, lru_cases);
