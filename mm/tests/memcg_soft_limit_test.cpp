// Tests of the soft-limit tree: groups above their soft limit are ordered
// by their excess, leave the tree once back below it, and soft-limit
// reclaim is for order 0 only.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "memcg_fixture.h"

namespace {

using memcg_fixture::controller_on;
using memcg_fixture::group_init;
using memcg_fixture::test_group;

// The tree is keyed by usage minus soft limit, and here it changes through
// memcg_soft_limit_update, so each change of a counter is followed by an update before the top is
// read.
void t_tree_order(struct ktest *t) {
  static struct test_group a, b, c;
  controller_on on;
  struct test_group *groups[] = {&a, &b, &c};
  for (auto *g : groups) {
    group_init(g, nullptr);
    g->memcg.soft_limit = 100;
  }
  // Excess 10, 30 and 20 pages; the largest is served first.
  charge_counter_charge(&a.memcg.memory, 110);
  charge_counter_charge(&b.memcg.memory, 130);
  charge_counter_charge(&c.memcg.memory, 120);
  for (auto *g : groups) memcg_soft_limit_update(&g->memcg);
  // Steps build on each other. From usages of 110, 130 and 120, b drops to 90 and leaves c on top
  // with an excess of 20; a rises to 160 with 60; c then also reaches 160, and of two equal keys
  // the later one is the top.
  struct {
    const char *what;
    struct test_group *changed;
    long delta;
    struct test_group *top;
  } steps[] = {
      {"all three above", nullptr, 0, &b},
      {"the largest back below", &b, -40, &c},
      {"the smallest now largest", &a, 50, &a},
      {"an equal key goes after the one there", &c, 40, &c},
      {"all below", nullptr, 0, nullptr},
  };
  for (const auto &s : steps) {
    // Only the last row has neither a group nor a top: it drains each counter to zero. The first
    // row takes neither branch and just checks the initial order.
    if (!s.changed && !s.top) {
      for (auto *g : groups) {
        charge_counter_uncharge(&g->memcg.memory, charge_counter_read(&g->memcg.memory));
        memcg_soft_limit_update(&g->memcg);
      }
    } else if (s.changed) {
      if (s.delta > 0) charge_counter_charge(&s.changed->memcg.memory, (unsigned long)s.delta);
      else charge_counter_uncharge(&s.changed->memcg.memory, (unsigned long)-s.delta);
      memcg_soft_limit_update(&s.changed->memcg);
    }
    struct mem_cgroup *want = s.top ? &s.top->memcg : nullptr;
    if (!KT_EXPECT_EQ(t, memcg_soft_limit_top(), want)) ktest_note("%s", s.what);
  }
  for (auto *g : groups) {
    KT_EXPECT_FALSE(t, g->node.on_tree);
    memcg_soft_limit_remove(&g->memcg);
    css_unlink(&g->memcg.css);
  }
}

void t_reclaim_order(struct ktest *t) {
  static struct test_group g;
  controller_on on;
  group_init(&g, nullptr);
  // With a soft limit of 0, all 8 charged pages are excess.
  g.memcg.soft_limit = 0;
  charge_counter_charge(&g.memcg.memory, 8);
  memcg_soft_limit_update(&g.memcg);
  KT_EXPECT_EQ(t, memcg_soft_limit_top(), &g.memcg);
  // Starts at 1 so that the 0 expected below must have been written by the call.
  unsigned long scanned = 1;
  KT_EXPECT_EQ(t, memcg_soft_limit_reclaim(NODE_DATA(0), 1, GFP_KERNEL, &scanned), 0ul);
  KT_EXPECT_EQ(t, scanned, 0ul);
  KT_EXPECT_EQ(t, memcg_soft_limit_top(), &g.memcg);   // left alone
  // No update follows this uncharge, so the explicit remove has to take the group off the tree
  // before its css is unlinked.
  charge_counter_uncharge(&g.memcg.memory, 8);
  memcg_soft_limit_remove(&g.memcg);
  KT_EXPECT_TRUE(t, memcg_soft_limit_top() == nullptr);
  css_unlink(&g.memcg.css);
}

const struct ktest_case memcg_soft_limit_cases[] = {
    KTEST_CASE(t_tree_order),
    KTEST_CASE(t_reclaim_order),
};

}  // namespace

KTEST_SUITE(memcg_soft_limit, memcg_soft_limit_cases);
