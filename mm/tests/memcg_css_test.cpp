// Tests of the memory controller's state operations as the control-group
// core drives them: how a new group's counters hang below its parent (and
// the broken-hierarchy flag), the ID from building to going offline, the
// reset of every limit, the kernel-memory cache IDs and the root's bind.
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/vmscan.h"
#include "memcg_fixture.h"

namespace {

// A table case's check that names the case when it fails.
#define CASE_EQ(t, a, b, what)                              \
  do {                                                      \
    if (!KT_EXPECT_EQ(t, a, b)) ktest_note("case: %s", what); \
  } while (0)

using memcg_fixture::group_init;
using memcg_fixture::test_group;

// A group built by the controller and linked as the core links it.
struct mem_cgroup *build(struct mem_cgroup *parent) {
  struct cgroup_css *css = memory_cgrp_subsys.css_alloc(&parent->css);
  if (IS_ERR(css)) return nullptr;
  css_init(css, &parent->css);
  if (memory_cgrp_subsys.state_online(css)) return nullptr;
  return mem_cgroup_from_css(css);
}

void destroy(struct mem_cgroup *memcg) {
  memory_cgrp_subsys.state_offline(&memcg->css);
  css_unlink(&memcg->css);
  memory_cgrp_subsys.css_free(&memcg->css);
}

void t_counter_parents(struct ktest *t) {
  static struct test_group flat;
  group_init(&flat, nullptr);
  unsigned int saved_flags = memory_cgrp_subsys.flags;
  memory_cgrp_subsys.flags &= ~CGROUP_SUBSYS_PARTIAL_HIERARCHY;
  struct {
    const char *what;
    struct mem_cgroup *parent;
    bool parent_hierarchy;
    struct mem_cgroup *counter_parent;
    bool broken;
  } cases[] = {
      {"below a hierarchy", &flat.memcg, true, &flat.memcg, false},
      {"below the first-hierarchy root", &memcg_root, false, &memcg_root, false},
      {"below a group without the hierarchy", &flat.memcg, false, &memcg_root, true},
  };
  bool root_hierarchy = memcg_root.use_hierarchy;
  for (auto &c : cases) {
    c.parent->use_hierarchy = c.parent_hierarchy;
    memory_cgrp_subsys.flags &= ~CGROUP_SUBSYS_PARTIAL_HIERARCHY;
    struct mem_cgroup *m = build(c.parent);
    KT_ASSERT_TRUE(t, m != nullptr);
    CASE_EQ(t, parent_mem_cgroup(m), c.counter_parent, c.what);
    CASE_EQ(t, m->swap.parent, &c.counter_parent->swap, c.what);
    CASE_EQ(t, m->kmem_tcp.parent, &c.counter_parent->kmem_tcp, c.what);
    CASE_EQ(t, m->use_hierarchy, c.parent_hierarchy, c.what);
    CASE_EQ(t, (memory_cgrp_subsys.flags & CGROUP_SUBSYS_PARTIAL_HIERARCHY) != 0, c.broken, c.what);
    CASE_EQ(t, m->memory.max, PAGE_COUNTER_MAX, c.what);
    destroy(m);
  }
  memcg_root.use_hierarchy = root_hierarchy;
  memory_cgrp_subsys.flags = saved_flags;
  css_unlink(&flat.memcg.css);
}

void t_id_lifetime(struct ktest *t) {
  struct mem_cgroup *parent = build(&memcg_root);
  KT_ASSERT_TRUE(t, parent != nullptr);
  struct mem_cgroup *child = build(parent);
  KT_ASSERT_TRUE(t, child != nullptr);
  unsigned short id = child->id;
  KT_EXPECT_EQ(t, memcg_from_id(id), child);
  KT_EXPECT_EQ(t, atomic_read(&child->id_refs), 1);
  KT_EXPECT_TRUE(t, memcg_node(child, 0)->shrinker_map != nullptr);
  // A swap record outliving the group keeps its ID past offline; once the
  // last reference went, a new one is taken by the parent.
  KT_EXPECT_EQ(t, memcg_id_get_online(child), child);
  memory_cgrp_subsys.state_offline(&child->css);
  KT_EXPECT_EQ(t, memcg_from_id(id), child);
  memcg_id_put_many(child, 1);
  KT_EXPECT_TRUE(t, memcg_from_id(id) == nullptr);
  KT_EXPECT_EQ(t, memcg_id_get_online(child), parent);
  memcg_id_put_many(parent, 1);
  css_unlink(&child->css);
  memory_cgrp_subsys.css_free(&child->css);
  destroy(parent);
}

// A group the core builds and then gives up on before it comes online is
// freed with its ID: that ID finds nothing afterwards.
void t_free_before_online(struct ktest *t) {
  struct cgroup_css *css = memory_cgrp_subsys.css_alloc(&memcg_root.css);
  KT_ASSERT_TRUE(t, !IS_ERR(css));
  css_init(css, &memcg_root.css);
  struct mem_cgroup *m = mem_cgroup_from_css(css);
  unsigned short id = m->id;
  KT_EXPECT_EQ(t, memcg_from_id(id), m);
  css_unlink(css);
  memory_cgrp_subsys.css_free(css);
  KT_EXPECT_TRUE(t, memcg_from_id(id) == nullptr);
}

void t_reset(struct ktest *t) {
  struct mem_cgroup *m = build(&memcg_root);
  KT_ASSERT_TRUE(t, m != nullptr);
  struct charge_counter *limited[] = {&m->memory, &m->swap, &m->kmem, &m->kmem_tcp};
  for (auto *c : limited) KT_EXPECT_EQ(t, charge_counter_set_max(c, 10), 0);
  charge_counter_set_min(&m->memory, 3);
  charge_counter_set_low(&m->memory, 4);
  m->memory.high = m->swap.high = m->soft_limit = 5;
  memory_cgrp_subsys.state_reset(&m->css);
  for (auto *c : limited) KT_EXPECT_EQ(t, c->max, PAGE_COUNTER_MAX);
  KT_EXPECT_EQ(t, m->memory.min, 0ul);
  KT_EXPECT_EQ(t, m->memory.low, 0ul);
  KT_EXPECT_EQ(t, m->memory.high, PAGE_COUNTER_MAX);
  KT_EXPECT_EQ(t, m->swap.high, PAGE_COUNTER_MAX);
  KT_EXPECT_EQ(t, m->soft_limit, PAGE_COUNTER_MAX);
  destroy(m);
}

void t_cache_ids(struct ktest *t) {
  // IDs are handed out lowest first; the arrays grow to twice what an ID
  // that does not fit needs, never below 4.
  int ids[6];
  for (int i = 0; i < 6; i++) {
    int before = memcg_cache_id_count;
    ids[i] = memcg_cache_id_get();
    KT_ASSERT_TRUE(t, ids[i] >= 0);
    int want = ids[i] < before ? before : max(4, 2 * (ids[i] + 1));
    if (!KT_EXPECT_EQ(t, memcg_cache_id_count, want)) ktest_note("id %d", ids[i]);
  }
  KT_EXPECT_TRUE(t, memcg_cache_id_count >= 10);  // ID 4 or above was handed out
  for (int id : ids) memcg_cache_id_put(id);
  // A group's kernel memory goes offline to its parent's ID.
  struct mem_cgroup *m = build(&memcg_root);
  KT_ASSERT_TRUE(t, m != nullptr);
  KT_EXPECT_EQ(t, m->kmem_state, memcg_nokmem ? 0 : 2);
  memory_cgrp_subsys.state_offline(&m->css);
  KT_EXPECT_EQ(t, m->kmem_id, memcg_root.kmem_id);
  css_unlink(&m->css);
  memory_cgrp_subsys.css_free(&m->css);
}

// A removed processor's stock and batches reach the group and the root.
void t_cpu_dead(struct ktest *t) {
  struct mem_cgroup *m = build(&memcg_root);
  KT_ASSERT_TRUE(t, m != nullptr);
  memcg_stock_drain_local();
  KT_ASSERT_EQ(t, memcg_try_charge(m, GFP_KERNEL, 1), 0);
  KT_EXPECT_EQ(t, memcg_stock_pages(nullptr), 31u);
  long stat0 = atomic_long_read(&m->stats[MEMCG_SOCK]), root0 = atomic_long_read(&memcg_root.stats[MEMCG_SOCK]);
  long events0 = atomic_long_read(&m->events[PGFAULT]);
  m->stats_percpu.stat[MEMCG_SOCK] += 5;
  m->stats_percpu.events[PGFAULT] += 3;
  KT_EXPECT_EQ(t, memcg_cpu_dead(0), 0);
  KT_EXPECT_EQ(t, memcg_stock_pages(nullptr), 0u);
  KT_EXPECT_EQ(t, m->stats_percpu.stat[MEMCG_SOCK], 0l);
  KT_EXPECT_EQ(t, atomic_long_read(&m->stats[MEMCG_SOCK]) - stat0, 5l);
  KT_EXPECT_EQ(t, atomic_long_read(&memcg_root.stats[MEMCG_SOCK]) - root0, 5l);
  KT_EXPECT_EQ(t, atomic_long_read(&m->events[PGFAULT]) - events0, 3l);
  // Put back what the case added.
  m->stats_percpu.stat[MEMCG_SOCK] -= 5;
  memcg_stats_flush_cpu(m);
  memcg_cancel_charge(m, 1);
  KT_EXPECT_EQ(t, charge_counter_read(&m->memory), 0ul);
  destroy(m);
}

void t_bind(struct ktest *t) {
  bool saved = memcg_root.use_hierarchy;
  memory_cgrp_subsys.bind_root(&memcg_root.css);
  KT_EXPECT_EQ(t, memcg_root.use_hierarchy, cgroup_on_dfl(memcg_root.css.group));
  memcg_root.use_hierarchy = saved;
}

const struct ktest_case memcg_css_cases[] = {
    KTEST_CASE(t_counter_parents), KTEST_CASE(t_id_lifetime), KTEST_CASE(t_reset),
    KTEST_CASE(t_cache_ids),       KTEST_CASE(t_cpu_dead),    KTEST_CASE(t_bind),
    KTEST_CASE(t_free_before_online),
};

}  // namespace

KTEST_SUITE(memcg_css, memcg_css_cases);
