// Tests of the memory-group records: page counters (limits, refusals,
// parsing and "max"), statistic and event batching through the hierarchy,
// effective protection, the hierarchy walk with and without a reclaim
// cookie, the LRU set of a page, the list-size warning, IDs and lookups.
// The controller's key is switched on over test groups built on the
// smallest-form controller state.
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/lru.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/string.h"

namespace {

// A group together with its information for node 0, the only node that group_init fills in, so
// that a test needs no allocation to build a hierarchy.
struct test_group {
  struct mem_cgroup memcg;
  struct memcg_node_info node;
};

// A group below parent (the root when null); its counters hang below the
// parent's when the parent uses the hierarchy.
void group_init(struct test_group *g, struct mem_cgroup *parent, bool use_hierarchy = true) {
  // Wipes what an earlier round left, since the cases reuse static groups in loops. A group must
  // therefore have gone through group_exit before it is set up again, or its css would still be
  // linked while being cleared.
  memset(g, 0, sizeof(*g));
  struct mem_cgroup *m = &g->memcg;
  if (!parent) parent = &memcg_root;
  css_init(&m->css, &parent->css);
  m->use_hierarchy = use_hierarchy;
  // The parent's flag decides this, not the group's own: a group made with use_hierarchy false
  // still charges through to a parent that uses the hierarchy.
  bool linked = parent->use_hierarchy;
  charge_counter_init(&m->memory, linked ? &parent->memory : nullptr);
  charge_counter_init(&m->swap, linked ? &parent->swap : nullptr);
  charge_counter_init(&m->kmem, linked ? &parent->kmem : nullptr);
  charge_counter_init(&m->kmem_tcp, linked ? &parent->kmem_tcp : nullptr);
  m->kmem_id = -1;
  INIT_LIST_HEAD(&m->objcg_list);
  lru_set_init(&g->node.lru);
  // These back pointers lead from an LRU set to its node and group, which calls given only the
  // set, such as lruvec_stat_add, depend on.
  g->node.lru.node = NODE_DATA(0);
  g->node.memcg = m;
  m->nodeinfo[0] = &g->node;
}

// Children first.
void group_exit(struct test_group *g) { css_unlink(&g->memcg.css); }

// The controller is on for the guard's lifetime.
class controller_on {
public:
  // The old value is kept rather than assumed to be false, so the destructor restores it on any
  // return from the test, even when the controller was already on.
  controller_on() : saved_(memory_cgrp_subsys_enabled_key) { memory_cgrp_subsys_enabled_key = true; }
  ~controller_on() { memory_cgrp_subsys_enabled_key = saved_; }

private:
  bool saved_;
};

// Reads only what has been moved out of the batch; deltas still pending in stats_percpu are not
// included.
long stat_of(struct mem_cgroup *m, int item) { return atomic_long_read(&m->stats[item]); }

void t_counters(struct ktest *t) {
  char buf[24];
  charge_counter_format_limit(buf, sizeof(buf), PAGE_COUNTER_MAX);
  KT_EXPECT_STREQ(t, buf, "max\n");
  // Limits are kept in pages and printed in bytes: 256 * 4096 = 1048576.
  charge_counter_format_limit(buf, sizeof(buf), 256);
  KT_EXPECT_STREQ(t, buf, "1048576\n");

  // Sizes are rounded down to whole pages, so 4095 bytes give 0 and 4K gives 1. Only the given
  // max_word means no limit, hence "max" fails when the word is "-1". 8T is 2^31 pages and already
  // yields PAGE_COUNTER_MAX. In 0x1E the E is a hex digit, not a suffix: 30 bytes, 0 pages.
  // 0x2000M is 8192 * 256 = 2097152 pages.
  struct parse_case {
    const char *text, *max_word;
    int err;
    unsigned long pages;
  } parses[] = {
      {"max", "max", 0, PAGE_COUNTER_MAX}, {"-1", "-1", 0, PAGE_COUNTER_MAX}, {"max", "-1", -EINVAL, 0},
      {"4K", "max", 0, 1},                  {"1M", "max", 0, 256},              {"4095", "max", 0, 0},
      {"8T", "max", 0, PAGE_COUNTER_MAX},   {"9T", "max", 0, PAGE_COUNTER_MAX}, {"12x", "max", -EINVAL, 0},
      {"1M ", "max", -EINVAL, 0},
      // Sizes beyond 64 bits are capped too, not wrapped to a small limit.
      {"16E", "max", 0, PAGE_COUNTER_MAX},  {"99999999999999999999", "max", 0, PAGE_COUNTER_MAX},
      {"0x2000M", "max", 0, 2097152},       {"0x1E", "max", 0, 0},
  };
  for (const auto &c : parses) {
    // A value no row expects, so that a row wanting 0 pages passes only if the parser stored it.
    // After an error the value is not looked at.
    unsigned long pages = 12345;
    int err = charge_counter_parse(c.text, c.max_word, &pages);
    if (err != c.err || (!err && pages != c.pages))
      KT_FAIL(t, "parse \"%s\": %d, %lu pages", c.text, err, pages);
  }

  // A charge the parent refuses leaves the child untouched.
  struct charge_counter parent, child, *failed = nullptr;
  // With 20 pages in use and a limit of 25, a charge of 10 through the child would bring the
  // parent to 30. The refusing counter is reported in failed and alone counts the failure, and the
  // child's level is rolled back to 0.
  charge_counter_init(&parent, nullptr);
  charge_counter_init(&child, &parent);
  charge_counter_charge(&parent, 20);
  KT_EXPECT_EQ(t, charge_counter_set_max(&parent, 25), 0);
  KT_EXPECT_FALSE(t, charge_counter_try_charge(&child, 10, &failed));
  KT_EXPECT_EQ(t, failed, &parent);
  KT_EXPECT_EQ(t, charge_counter_read(&child), 0ul);
  KT_EXPECT_EQ(t, charge_counter_read(&parent), 20ul);
  KT_EXPECT_EQ(t, parent.failcnt, 1ul);
  KT_EXPECT_EQ(t, child.failcnt, 0ul);
  // Reaches the parent's limit exactly, 20 + 5 = 25, which is still allowed.
  KT_EXPECT_TRUE(t, charge_counter_try_charge(&child, 5, &failed));
  KT_EXPECT_EQ(t, charge_counter_read(&parent), 25ul);
  KT_EXPECT_EQ(t, parent.watermark, 25ul);
  // A limit below the usage is refused and changes nothing.
  KT_EXPECT_EQ(t, charge_counter_set_max(&child, 4), -EBUSY);
  KT_EXPECT_EQ(t, child.max, PAGE_COUNTER_MAX);
  // A limit equal to the usage is accepted; only one below it is busy.
  KT_EXPECT_EQ(t, charge_counter_set_max(&child, 5), 0);
  charge_counter_uncharge(&child, 5);
  KT_EXPECT_EQ(t, charge_counter_read(&parent), 20ul);
  KT_EXPECT_EQ(t, child.watermark, 10ul);  // the refused charge passed the child's level first
}

// A delta waits in the group's stats_percpu until its absolute value exceeds the threshold, then
// moves as a whole to the group and its ancestors. The threshold is 32 pages, or 32 * 4096 =
// 131072 for items counted in bytes, which is why 33 slab bytes stay pending while 33 file pages
// move.
void t_stat_batching(struct ktest *t) {
  static struct test_group parent, child;
  controller_on on;
  struct batch_case {
    const char *what;
    int item;
    long delta;
    bool moves;
  } cases[] = {
      {"32 pages", NR_FILE_PAGES, 32, false},
      {"33 pages", NR_FILE_PAGES, 33, true},
      {"-33 pages", NR_FILE_PAGES, -33, true},
      {"131072 bytes", MEMCG_PERCPU_B, 131072, false},
      {"131073 bytes", MEMCG_PERCPU_B, 131073, true},
      {"33 slab bytes", NR_SLAB_RECLAIMABLE, 33, false},
  };
  for (const auto &c : cases) {
    // Fresh groups for each row, because a pending delta from the row before would add to this one
    // and could cross the threshold early.
    group_init(&parent, nullptr);
    group_init(&child, &parent.memcg);
    // The root is shared and never reset here, so its change is compared instead of its value.
    long root_before = stat_of(&memcg_root, c.item);
    memcg_stat_add(&child.memcg, c.item, c.delta);
    // Nothing stays behind when the threshold is crossed: for 33 pages all 33 move, not just the
    // one above 32.
    long moved = c.moves ? c.delta : 0;
    bool ok = stat_of(&child.memcg, c.item) == moved && stat_of(&parent.memcg, c.item) == moved &&
              stat_of(&memcg_root, c.item) - root_before == moved &&
              child.memcg.stats_percpu.stat[c.item] == c.delta - moved &&
              child.memcg.stats_local.stat[c.item] == moved;
    if (!ok) KT_FAIL(t, "%s: the group holds %ld", c.what, stat_of(&child.memcg, c.item));
    // The flush moves a delta that is still pending, so from here on the parent holds c.delta in
    // every row. The same amount has then reached the root and is taken off it by hand below, as
    // the root outlives the test groups.
    memcg_stats_flush_cpu(&child.memcg);
    KT_EXPECT_EQ(t, stat_of(&parent.memcg, c.item), c.delta);
    atomic_long_sub(c.delta, &memcg_root.stats[c.item]);
    group_exit(&child);
    group_exit(&parent);
  }

  // Events: more than 32, no absolute value.
  group_init(&parent, nullptr);
  group_init(&child, &parent.memcg);
  // Exactly 32 events stay pending, so the parent reads 0; the next one makes 33 and moves them
  // all.
  memcg_event_count_add(&child.memcg, PGFAULT, 32);
  KT_EXPECT_EQ(t, memcg_events_read(&parent.memcg, PGFAULT), 0ul);
  memcg_event_count_add(&child.memcg, PGFAULT, 1);
  KT_EXPECT_EQ(t, memcg_events_read(&child.memcg, PGFAULT), 33ul);
  KT_EXPECT_EQ(t, memcg_events_read(&parent.memcg, PGFAULT), 33ul);
  KT_EXPECT_EQ(t, child.memcg.stats_local.events[PGFAULT], 33ul);

  // Per node: the group statistic and the node information, both batched.
  unsigned long node_before = node_page_state(NODE_DATA(0), NR_SHMEM);
  // 40 is above the threshold of 32, so the group, its node information and their ancestors are
  // updated by this one call.
  lruvec_stat_add(&child.node.lru, NR_SHMEM, 40);
  KT_EXPECT_EQ(t, node_page_state(NODE_DATA(0), NR_SHMEM), node_before + 40);
  KT_EXPECT_EQ(t, atomic_long_read(&child.node.node_stats[NR_SHMEM]), 40);
  KT_EXPECT_EQ(t, atomic_long_read(&parent.node.node_stats[NR_SHMEM]), 40);
  KT_EXPECT_EQ(t, child.node.local[NR_SHMEM], 40);
  KT_EXPECT_EQ(t, stat_of(&parent.memcg, NR_SHMEM), 40);
  // The opposite delta also exceeds the threshold and cancels the first one up to the root. Only
  // the 33 page faults remain there to be subtracted by hand.
  lruvec_stat_add(&child.node.lru, NR_SHMEM, -40);
  KT_EXPECT_EQ(t, node_page_state(NODE_DATA(0), NR_SHMEM), node_before);
  KT_EXPECT_EQ(t, atomic_long_read(&child.node.node_stats[NR_SHMEM]), 0);
  atomic_long_sub(33, &memcg_root.events[PGFAULT]);
  group_exit(&child);
  group_exit(&parent);

  // Byte items reach the node counters in pages.
  group_init(&child, nullptr);
  unsigned long slab_before = node_page_state(NODE_DATA(0), NR_SLAB_RECLAIMABLE);
  // The node counter takes the 8192 bytes as 2 pages at once, while the group's node batch keeps
  // them in bytes, far below 131072.
  lruvec_stat_add(&child.node.lru, NR_SLAB_RECLAIMABLE, 2 * 4096);
  KT_EXPECT_EQ(t, node_page_state(NODE_DATA(0), NR_SLAB_RECLAIMABLE), slab_before + 2);
  KT_EXPECT_EQ(t, child.node.batch[NR_SLAB_RECLAIMABLE], 8192);  // below the byte threshold
  // Brings the shared node counter back to its earlier value; dropping the group alone would not
  // do that.
  lruvec_stat_add(&child.node.lru, NR_SLAB_RECLAIMABLE, -2 * 4096);
  group_exit(&child);
}

void t_disabled_is_noop(struct ktest *t) {
  static struct test_group g;
  group_init(&g, nullptr);
  // The controller is on from boot: off for this case only.
  bool saved = memory_cgrp_subsys_enabled_key;
  memory_cgrp_subsys_enabled_key = false;
  memcg_stat_add(&g.memcg, NR_FILE_PAGES, 100);
  memcg_event_count_add(&g.memcg, PGFAULT, 100);
  KT_EXPECT_EQ(t, stat_of(&g.memcg, NR_FILE_PAGES), 0);
  // The pending part is checked as well: the 100 pages must not wait in the batch and surface once
  // the controller is on again.
  KT_EXPECT_EQ(t, g.memcg.stats_percpu.stat[NR_FILE_PAGES], 0);
  KT_EXPECT_TRUE(t, memcg_iter(nullptr, nullptr, nullptr) == nullptr);
  KT_EXPECT_TRUE(t, get_mem_cgroup_from_mm(nullptr) == nullptr);
  struct page page = {};
  // With the controller off a page belongs to the node's own LRU set, not to the root group's set
  // as in t_pages_and_lists.
  KT_EXPECT_EQ(t, memcg_page_lru_set(&page, NODE_DATA(0)), &NODE_DATA(0)->lru_set);
  memory_cgrp_subsys_enabled_key = saved;
  group_exit(&g);
}

void t_protection(struct ktest *t) {
  static struct test_group parent, a, b;
  controller_on on;
  // The parent protects 100 pages and each child uses 200. Claims of 100 each total 200, so each
  // gets 100 * 100 / 200 = 50. Claims of 30 fit and stay at 30. With recursive protection the
  // unclaimed 100 - 60 = 40 pages are split by usage, 20 to each child, making 50.
  struct protection_case {
    const char *what;
    unsigned long min_each;
    bool recursive;
    unsigned long want;
  } cases[] = {
      {"siblings claim twice the parent's", 100, false, 50},
      {"siblings claim less", 30, false, 30},
      {"the rest shared by usage", 30, true, 50},
  };
  for (const auto &c : cases) {
    group_init(&parent, nullptr);
    group_init(&a, &parent.memcg);
    group_init(&b, &parent.memcg);
    charge_counter_set_min(&parent.memcg.memory, 100);
    charge_counter_set_min(&a.memcg.memory, c.min_each);
    charge_counter_set_min(&b.memcg.memory, c.min_each);
    charge_counter_charge(&a.memcg.memory, 200);
    charge_counter_charge(&b.memcg.memory, 200);
    // The parent sums what its children really protect, the smaller of usage and min: here 2 *
    // min_each, as each child uses 200 pages.
    KT_EXPECT_EQ(t, atomic_long_read(&parent.memcg.memory.children_protected_min), (long)(2 * c.min_each));
    bool saved = cgroup_memory_recursive_prot;
    cgroup_memory_recursive_prot = c.recursive;
    // The parent goes first, because the children's shares are cut from its effective value. The
    // walk has to run from the top down.
    memcg_calculate_protection(nullptr, &parent.memcg);
    KT_EXPECT_EQ(t, parent.memcg.memory.effective_min, 100ul);
    memcg_calculate_protection(nullptr, &a.memcg);
    memcg_calculate_protection(nullptr, &b.memcg);
    cgroup_memory_recursive_prot = saved;
    if (a.memcg.memory.effective_min != c.want || b.memcg.memory.effective_min != c.want)
      KT_FAIL(t, "%s: effective min %lu and %lu", c.what, a.memcg.memory.effective_min,
              b.memcg.memory.effective_min);
    // With no usage left there is nothing to protect, so the parent's sum falls to 0 although both
    // children keep their min setting.
    charge_counter_uncharge(&a.memcg.memory, 200);
    charge_counter_uncharge(&b.memcg.memory, 200);
    KT_EXPECT_EQ(t, atomic_long_read(&parent.memcg.memory.children_protected_min), 0);
    group_exit(&b);
    group_exit(&a);
    group_exit(&parent);
  }
  // Whatever reached the root from the 400 pages charged in each round must be gone again.
  KT_EXPECT_EQ(t, charge_counter_read(&memcg_root.memory), 0ul);
}

// The tree is p with children a and b, and a1 below a.
void t_iter(struct ktest *t) {
  static struct test_group p, a, a1, b, g;
  controller_on on;
  group_init(&p, nullptr);
  group_init(&a, &p.memcg);
  group_init(&a1, &a.memcg);
  group_init(&b, &p.memcg);
  struct mem_cgroup *order[] = {&p.memcg, &a.memcg, &a1.memcg, &b.memcg};

  // A pre-order walk, each group handed out with a reference.
  struct mem_cgroup *m = nullptr;
  for (auto *want : order) {
    // Passing the previous group back in gives up its reference and returns the next one with a
    // new reference. So after the loop only b has a count of 2, and the call that ends the walk
    // brings it back to 1.
    m = memcg_iter(&p.memcg, m, nullptr);
    KT_EXPECT_EQ(t, m, want);
  }
  KT_EXPECT_EQ(t, atomic_read(&b.memcg.css.refs.shared->count), 2);
  KT_EXPECT_TRUE(t, memcg_iter(&p.memcg, m, nullptr) == nullptr);
  KT_EXPECT_EQ(t, atomic_read(&a.memcg.css.refs.shared->count), 1);
  KT_EXPECT_EQ(t, atomic_read(&b.memcg.css.refs.shared->count), 1);

  // A dying group is passed over, its children are not.
  atomic_set(&a.memcg.css.refs.shared->count, 0);
  struct mem_cgroup *want_dying[] = {&p.memcg, &a1.memcg, &b.memcg};
  m = nullptr;
  for (auto *want : want_dying) {
    m = memcg_iter(&p.memcg, m, nullptr);
    KT_EXPECT_EQ(t, m, want);
  }
  // A walk left before its end still holds a reference on the last group; without this call b
  // would keep it.
  memcg_iter_break(&p.memcg, m);
  // Makes a alive again, since the cookie walks below expect to meet it.
  atomic_set(&a.memcg.css.refs.shared->count, 1);

  // Reclaimers share a walk through the cookie: a newcomer continues it.
  struct memcg_reclaim_cookie first = {NODE_DATA(0), 0}, second = {NODE_DATA(0), 0};
  struct mem_cgroup *m1 = memcg_iter(&p.memcg, nullptr, &first);
  KT_EXPECT_EQ(t, m1, &p.memcg);
  m1 = memcg_iter(&p.memcg, m1, &first);
  KT_EXPECT_EQ(t, m1, &a.memcg);
  struct mem_cgroup *m2 = memcg_iter(&p.memcg, nullptr, &second);
  KT_EXPECT_EQ(t, m2, &a1.memcg);
  // Drops the second walker's reference but leaves the shared position, so the first walker
  // continues after a1.
  memcg_iter_break(&p.memcg, m2);
  m1 = memcg_iter(&p.memcg, m1, &first);
  KT_EXPECT_EQ(t, m1, &b.memcg);
  // Reaching the end raises the generation by one, which is how walkers that joined earlier learn
  // that the round is over.
  unsigned int generation = p.node.iter.generation;
  KT_EXPECT_TRUE(t, memcg_iter(&p.memcg, m1, &first) == nullptr);
  KT_EXPECT_EQ(t, p.node.iter.generation, generation + 1);
  // A walker of the old generation stops at once.
  KT_EXPECT_TRUE(t, memcg_iter(&p.memcg, &p.memcg, &second) == nullptr);

  // A dead group leaves the iterators of its ancestors.
  p.node.iter.position = &a1.memcg;
  a.node.iter.position = &a1.memcg;
  memcg_invalidate_iterators(&a1.memcg);
  KT_EXPECT_TRUE(t, p.node.iter.position == nullptr && a.node.iter.position == nullptr);

  // Without the hierarchy the walk is the group alone.
  group_init(&g, &p.memcg, false);
  KT_EXPECT_EQ(t, memcg_iter(&g.memcg, nullptr, nullptr), &g.memcg);
  KT_EXPECT_TRUE(t, memcg_iter(&g.memcg, &g.memcg, nullptr) == nullptr);
  // The flag of g limits walks that start at g; it does not cut g off from p above it.
  KT_EXPECT_TRUE(t, mem_cgroup_is_descendant(&g.memcg, &p.memcg));
  KT_EXPECT_FALSE(t, mem_cgroup_is_descendant(&a1.memcg, &g.memcg));
  KT_EXPECT_FALSE(t, mem_cgroup_is_descendant(&b.memcg, &a.memcg));
  group_exit(&g);
  group_exit(&b);
  group_exit(&a1);
  group_exit(&a);
  group_exit(&p);
}

void t_pages_and_lists(struct ktest *t) {
  static struct test_group g;
  controller_on on;
  group_init(&g, nullptr);
  struct page *page = alloc_page(GFP_KERNEL), *plain = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page && plain);
  // Charged as the charge path leaves it: memory and memory+swap, with a reference.
  charge_counter_charge(&g.memcg.memory, 1);
  charge_counter_charge(&g.memcg.swap, 1);
  // Stands for the page's own reference, given back when put_page uncharges the page below. The
  // count of 2 checked after the later lookup relies on that.
  css_get(&g.memcg.css);
  page->mem_cgroup = (unsigned long)&g.memcg;

  KT_EXPECT_EQ(t, memcg_page_lru_set(page, NODE_DATA(0)), &g.node.lru);
  // An uncharged page falls back to the root group's set while the controller is on. The node's
  // own set belongs to no group, as the next check shows.
  KT_EXPECT_EQ(t, memcg_page_lru_set(plain, NODE_DATA(0)), &memcg_node(&memcg_root, 0)->lru);
  KT_EXPECT_TRUE(t, lru_set_memcg(&NODE_DATA(0)->lru_set) == nullptr);
  KT_EXPECT_EQ(t, lru_set_memcg(&g.node.lru), &g.memcg);

  // A charged page goes on its group's lists and counts there.
  int zone = (int)page_zonenum(page);
  // Empties the local batches first; the second drain then moves this page from its batch onto the
  // list, where it can be checked.
  lru_drain_local_batches();
  lru_cache_add(page);
  lru_drain_local_batches();
  KT_EXPECT_EQ(t, list_first_entry(&g.node.lru.lists[LRU_INACTIVE_FILE], struct page, lru), page);
  KT_EXPECT_EQ(t, g.node.lru_zone_size[zone][LRU_INACTIVE_FILE], 1ul);
  // The local count shows a single page at once, although one page is well below the batch
  // threshold.
  KT_EXPECT_EQ(t, g.node.local[NR_INACTIVE_FILE], 1);
  put_page(page);  // off the group's list, uncharged, freed
  KT_EXPECT_EQ(t, g.node.lru_zone_size[zone][LRU_INACTIVE_FILE], 0ul);
  KT_EXPECT_TRUE(t, list_empty(&g.node.lru.lists[LRU_INACTIVE_FILE]));
  KT_EXPECT_EQ(t, charge_counter_read(&g.memcg.memory), 0ul);

  // A list size that would go negative warns once and is reset.
  mem_cgroup_update_lru_size(&g.node.lru, LRU_ACTIVE_FILE, zone, -1);
  KT_EXPECT_EQ(t, g.node.lru_zone_size[zone][LRU_ACTIVE_FILE], 0ul);
  // Gives 3 only if the size was really reset to 0; a stored -1 would lead to 2.
  mem_cgroup_update_lru_size(&g.node.lru, LRU_ACTIVE_FILE, zone, 3);
  KT_EXPECT_EQ(t, g.node.lru_zone_size[zone][LRU_ACTIVE_FILE], 3ul);

  // Lookups from pages and address spaces.
  plain->mem_cgroup = (unsigned long)&g.memcg;
  // The pointer in plain was set by hand without a charge or a reference, so the count of 2 is the
  // group's own plus the one this lookup takes.
  struct mem_cgroup *got = get_mem_cgroup_from_page(plain);
  KT_EXPECT_EQ(t, got, &g.memcg);
  KT_EXPECT_EQ(t, atomic_read(&g.memcg.css.refs.shared->count), 2);
  mem_cgroup_put(got);
  // On the first hierarchy the page's group is ignored and the root's css is returned; on the
  // default one it is the group's own. The old key is put back afterwards because other code reads
  // it too.
  bool saved_dfl = memory_cgrp_subsys_on_dfl_key;
  memory_cgrp_subsys_on_dfl_key = false;
  KT_EXPECT_EQ(t, memcg_css_of_page(plain), &memcg_root.css);  // first hierarchy
  memory_cgrp_subsys_on_dfl_key = true;
  KT_EXPECT_EQ(t, memcg_css_of_page(plain), &g.memcg.css);
  memory_cgrp_subsys_on_dfl_key = saved_dfl;
  KT_EXPECT_EQ(t, memcg_page_inode_number(plain), 0ul);
  // Cleared before the page is freed, since no charge or reference was taken for it that an
  // uncharge could give back.
  plain->mem_cgroup = 0;
  KT_EXPECT_EQ(t, get_mem_cgroup_from_page(plain), &memcg_root);
  // Without an address space the lookup falls back to the root while the controller is on;
  // t_disabled_is_noop expects null for the same call.
  got = get_mem_cgroup_from_mm(nullptr);
  KT_EXPECT_EQ(t, got, &memcg_root);
  mem_cgroup_put(got);
  __free_page(plain);

  // IDs.
  KT_ASSERT_EQ(t, memcg_id_register(&g.memcg), 0);
  KT_EXPECT_NE(t, g.memcg.id, 0);
  KT_EXPECT_EQ(t, memcg_from_id(g.memcg.id), &g.memcg);
  // Copied before unregistering, so that the lookup uses the old number whatever happens to the
  // field. ID 0 never names a group, which is why a registered one must differ from it.
  unsigned short id = g.memcg.id;
  memcg_id_unregister(&g.memcg);
  KT_EXPECT_TRUE(t, memcg_from_id(id) == nullptr);
  KT_EXPECT_TRUE(t, memcg_from_id(0) == nullptr);
  group_exit(&g);
}

// The cases work on the shared memcg_root and node 0, so a new case has to put back what it adds
// there, as t_stat_batching does.
const struct ktest_case memcontrol_cases[] = {
    KTEST_CASE(t_counters),   KTEST_CASE(t_stat_batching), KTEST_CASE(t_disabled_is_noop),
    KTEST_CASE(t_protection), KTEST_CASE(t_iter),          KTEST_CASE(t_pages_and_lists),
};

} // namespace

KTEST_SUITE(memcontrol, memcontrol_cases);
