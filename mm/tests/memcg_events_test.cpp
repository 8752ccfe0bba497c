// Tests of what memory groups signal through event descriptors: usage
// thresholds crossed up and down, pressure levels from reclaim efficiency
// and the 512-page window, and which listeners of a group and its parent
// each pressure report reaches.
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/eventfd.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/workqueue.h"
#include "memcg_fixture.h"
#include "../../fs/tests/file_fixture.h"

namespace {

using file_fixture::syscall;
using memcg_fixture::controller_on;
using memcg_fixture::group_init;
using memcg_fixture::test_group;

enum : unsigned long { NR_EVENTFD2 = 328 };
// Pages in one MiB: 256 * 4096 bytes.
constexpr unsigned long MIB_PAGES = 256;

// Opens the descriptor in the task's current file table, so a case sets up its own_table first.
// The context returned carries a reference that the caller drops with eventfd_ctx_put; on failure
// the result is null.
struct eventfd_ctx *new_eventfd(struct ktest *t) {
  long fd = syscall(NR_EVENTFD2, 0, 0);
  if (!KT_EXPECT_GE(t, fd, 0l)) return nullptr;
  struct eventfd_ctx *ctx = eventfd_ctx_fdget((int)fd);
  return IS_ERR(ctx) ? nullptr : ctx;
}

// Usage starts at 25M and is moved by charging the counter directly. A threshold signals once for
// each crossing, upwards or downwards.
void t_thresholds(struct ktest *t) {
  file_fixture::own_table table(t);
  KT_ASSERT_TRUE(t, table);
  // Static storage starts zeroed, and group_init relies on that: it first looks at
  // high_work.function to tell whether the record has old work to finish.
  static struct test_group g;
  controller_on on;
  group_init(&g, nullptr);
  charge_counter_charge(&g.memcg.memory, 25 * MIB_PAGES);
  struct eventfd_ctx *at10 = new_eventfd(t), *at20 = new_eventfd(t), *at30 = new_eventfd(t);
  KT_ASSERT_TRUE(t, at10 && at20 && at30);
  // Registered out of order; at 25M the 10M and 20M thresholds lie below.
  KT_EXPECT_EQ(t, memcg_threshold_register(&g.memcg, at20, "20M", false), 0);
  KT_EXPECT_EQ(t, memcg_threshold_register(&g.memcg, at30, "30M", false), 0);
  KT_EXPECT_EQ(t, memcg_threshold_register(&g.memcg, at10, "10M", false), 0);
  KT_EXPECT_EQ(t, memcg_threshold_register(&g.memcg, at10, "ten", false), -EINVAL);
  struct {
    const char *what;
    long delta_mib;
    // Running totals, not signals per step: at30 reaches 2 at "down to 15M" because 31M crossed it
    // upwards and 15M crossed it again downwards.
    u64 at10, at20, at30;   // signals so far
  } steps[] = {
      {"nothing crossed", 0, 0, 0, 0},
      {"up to 31M", 6, 0, 0, 1},
      {"down to 15M", -16, 0, 1, 2},
      {"up to 16M", 1, 0, 1, 2},
  };
  for (const auto &s : steps) {
    if (s.delta_mib > 0) charge_counter_charge(&g.memcg.memory, (unsigned long)s.delta_mib * MIB_PAGES);
    // The negation comes before the cast, so -16 becomes 16 * 256 = 4096 pages to uncharge.
    if (s.delta_mib < 0) charge_counter_uncharge(&g.memcg.memory, (unsigned long)-s.delta_mib * MIB_PAGES);
    memcg_threshold_check(&g.memcg);
    bool ok = eventfd_count(at10) == s.at10 && eventfd_count(at20) == s.at20 && eventfd_count(at30) == s.at30;
    if (!KT_EXPECT_TRUE(t, ok))
      ktest_note("%s: %llu %llu %llu", s.what, eventfd_count(at10), eventfd_count(at20), eventfd_count(at30));
  }
  // Unregistered thresholds are not signalled any more.
  memcg_threshold_unregister(&g.memcg, at30, false);
  // From 16M to 36M usage passes 30M again, so a threshold still registered there would bring the
  // count to 3.
  charge_counter_charge(&g.memcg.memory, 20 * MIB_PAGES);
  memcg_threshold_check(&g.memcg);
  KT_EXPECT_EQ(t, eventfd_count(at30), 2ull);
  memcg_threshold_unregister(&g.memcg, at10, false);
  memcg_threshold_unregister(&g.memcg, at20, false);
  KT_EXPECT_TRUE(t, g.memcg.thresholds.primary == nullptr);
  // Gives back exactly what is still charged: 25 + 6 - 16 + 1 + 20 = 36M.
  charge_counter_uncharge(&g.memcg.memory, 36 * MIB_PAGES);
  memcg_thresholds_free(&g.memcg);
  struct eventfd_ctx *all[] = {at10, at20, at30};
  for (auto *ctx : all) eventfd_ctx_put(ctx);
  css_unlink(&g.memcg.css);
}

void t_pressure_levels(struct ktest *t) {
  // The percentage is the share of scanned pages not reclaimed, rounded down: 1000 scanned and 51
  // reclaimed is 94.9, giving 94. Reclaiming more than was scanned (512, 600) gives 0 instead of
  // wrapping below zero.
  struct {
    unsigned long scanned, reclaimed;
    unsigned int percent;
  } cases[] = {
      {512, 0, 100}, {512, 512, 0}, {512, 600, 0}, {100, 40, 60}, {100, 41, 59}, {1000, 50, 95}, {1000, 51, 94},
  };
  for (const auto &c : cases)
    if (!KT_EXPECT_EQ(t, memcg_pressure_percent(c.scanned, c.reclaimed), c.percent))
      ktest_note("%lu scanned, %lu reclaimed", c.scanned, c.reclaimed);

  static struct test_group g;
  controller_on on;
  group_init(&g, nullptr);
  // 511 scanned pages make no report; the 512th does.
  memcg_pressure_report(GFP_KERNEL, &g.memcg, true, 511, 0);
  KT_EXPECT_FALSE(t, work_pending(&g.memcg.pressure.work));
  memcg_pressure_report(GFP_KERNEL, &g.memcg, true, 1, 0);
  KT_EXPECT_TRUE(t, work_pending(&g.memcg.pressure.work));
  // Finishes the queued work, so that a pending state seen below could only come from the next
  // report.
  flush_work(&g.memcg.pressure.work);
  // Reclaim for allocations that could not use such pages does not count.
  memcg_pressure_report(GFP_NOWAIT & ~(__GFP_IO | __GFP_FS), &g.memcg, true, 4096, 0);
  // 4096 pages would fill the window eight times, so it is the allocation flags and not the page
  // count that keep the work from being queued.
  KT_EXPECT_FALSE(t, work_pending(&g.memcg.pressure.work));
  g.memcg.pressure.tree_scanned = g.memcg.pressure.tree_reclaimed = 0;
  css_unlink(&g.memcg.css);
}

void t_pressure_listeners(struct ktest *t) {
  file_fixture::own_table table(t);
  KT_ASSERT_TRUE(t, table);
  static struct test_group parent, child;
  controller_on on;
  group_init(&parent, nullptr);
  // The parent must be set up first, as the child's counters and css are hung below it.
  group_init(&child, &parent.memcg);
  struct {
    const char *args;
    struct mem_cgroup *group;
    // The return value expected from registering, not a flag: 0 means accepted, so !registered
    // below selects the accepted rows.
    int registered;
    u64 signals;   // after a critical report in the child
  } listeners[] = {
      {"low", &child.memcg, 0, 1},                  // the reporting group's own
      {"medium,local", &parent.memcg, 0, 0},        // local: not for a child's pressure
      {"low", &parent.memcg, 0, 0},                 // default: the child's listener was told
      {"low,hierarchy", &parent.memcg, 0, 1},       // hierarchy: told all the same
      {"bogus", &parent.memcg, -EINVAL, 0},
      {"low,nosuch", &parent.memcg, -EINVAL, 0},
      {"critical,hierarchyX", &parent.memcg, -EINVAL, 0},
  };
  // One slot for each row of listeners; the loops run to the table's size, so a new row needs a
  // larger array.
  struct eventfd_ctx *ctx[7] = {};
  for (unsigned int i = 0; i < ARRAY_SIZE(listeners); i++) {
    ctx[i] = new_eventfd(t);
    KT_ASSERT_TRUE(t, ctx[i] != nullptr);
    if (!KT_EXPECT_EQ(t, memcg_pressure_register(listeners[i].group, ctx[i], listeners[i].args),
                      listeners[i].registered))
      ktest_note("%s", listeners[i].args);
  }
  // One report fills the window, and 512 scanned with none reclaimed is 100 percent pressure.
  memcg_pressure_report(GFP_KERNEL, &child.memcg, true, 512, 0);
  // Listeners are signalled from the child's work, those of the parent included, so the counts are
  // read only after it has run.
  flush_work(&child.memcg.pressure.work);
  for (unsigned int i = 0; i < ARRAY_SIZE(listeners); i++) {
    if (!KT_EXPECT_EQ(t, eventfd_count(ctx[i]), listeners[i].signals)) ktest_note("%s", listeners[i].args);
    if (!listeners[i].registered) memcg_pressure_unregister(listeners[i].group, ctx[i]);
    eventfd_ctx_put(ctx[i]);
  }
  // Only accepted rows were unregistered, so empty lists also show that a refused registration
  // left no entry behind.
  KT_EXPECT_TRUE(t, list_empty(&parent.memcg.pressure.listeners) && list_empty(&child.memcg.pressure.listeners));
  css_unlink(&child.memcg.css);
  css_unlink(&parent.memcg.css);
}

const struct ktest_case memcg_events_cases[] = {
    KTEST_CASE(t_thresholds),
    KTEST_CASE(t_pressure_levels),
    KTEST_CASE(t_pressure_listeners),
};

}  // namespace

KTEST_SUITE(memcg_events, memcg_events_cases);
