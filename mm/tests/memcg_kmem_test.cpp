// Tests of kernel memory and socket memory charged to memory groups: the
// byte stock of object groups, slab objects of accounted caches and
// accounted requests charged and uncharged (and not in interrupt
// context), object groups following the parent when groups go offline,
// whole kernel pages against the first hierarchy's kernel-memory limit,
// socket charges over a limit, and the per-group lists of a list LRU.
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/list_lru.h"
#include "nolvo/ktest.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/shrinker.h"
#include "nolvo/slab.h"
#include "nolvo/softirq.h"

namespace {

#define CASE_TRUE(t, cond, what)                  \
  do {                                            \
    if (!KT_EXPECT_TRUE(t, cond)) ktest_note("case: %s", what); \
  } while (0)

// Groups built under the given hierarchy kind, kept for their whole life.
class hierarchy {
public:
  explicit hierarchy(bool dfl) : saved_(memory_cgrp_subsys_enabled_key), saved_dfl_(memory_cgrp_subsys_on_dfl_key) {
    memory_cgrp_subsys_enabled_key = true;
    memory_cgrp_subsys_on_dfl_key = dfl;
  }
  ~hierarchy() {
    memory_cgrp_subsys_enabled_key = saved_;
    memory_cgrp_subsys_on_dfl_key = saved_dfl_;
  }

private:
  bool saved_, saved_dfl_;
};

// Charges of this context go to memcg while it lives.
class charging_to {
public:
  explicit charging_to(struct mem_cgroup *memcg) : old_(memcg_set_active(memcg)) {}
  ~charging_to() { memcg_set_active(old_); }

private:
  struct mem_cgroup *old_;
};

struct mem_cgroup *build(struct mem_cgroup *parent) {
  struct cgroup_css *css = memory_cgrp_subsys.css_alloc(&parent->css);
  if (IS_ERR(css)) return nullptr;
  css_init(css, &parent->css);
  if (memory_cgrp_subsys.state_online(css)) return nullptr;
  struct mem_cgroup *memcg = mem_cgroup_from_css(css);
  memcg->use_hierarchy = true;
  return memcg;
}

void offline(struct mem_cgroup *memcg) { memory_cgrp_subsys.state_offline(&memcg->css); }

void release(struct mem_cgroup *memcg) {
  css_unlink(&memcg->css);
  memory_cgrp_subsys.css_free(&memcg->css);
}

void destroy(struct mem_cgroup *memcg) {
  offline(memcg);
  release(memcg);
}

unsigned long usage(struct charge_counter *c) { return charge_counter_read(c); }

// The group's reference count (its state starts in atomic mode).
int css_refs(struct mem_cgroup *memcg) {
  return (memcg->css.flags & CSS_NO_REF) ? 0 : atomic_read(&memcg->css.refs.shared->count);
}

// A group statistic with this processor's pending part.
long exact_stat(struct mem_cgroup *memcg, int item) {
  return memcg->stats_local.stat[item] + memcg->stats_percpu.stat[item];
}

void t_byte_stock(struct ktest *t) {
  hierarchy h(true);
  struct mem_cgroup *g = build(&memcg_root);
  KT_ASSERT_TRUE(t, g != nullptr && g->objcg != nullptr);
  struct object_group *objcg = g->objcg, *held;
  memcg_stock_drain_local();
  // The first 100-byte object charges a page (a batch into the page
  // stock); the rest of the page waits in the byte stock.
  KT_ASSERT_EQ(t, objcg_charge(objcg, GFP_KERNEL, 100), 0);
  KT_EXPECT_EQ(t, memcg_byte_stock(&held), 3996u);
  KT_EXPECT_EQ(t, held, objcg);
  KT_EXPECT_EQ(t, usage(&g->memory), 32ul);
  KT_EXPECT_EQ(t, memcg_stock_pages(nullptr), 31u);
  for (int i = 0; i < 39; i++) KT_ASSERT_EQ(t, objcg_charge(objcg, GFP_KERNEL, 100), 0);
  KT_EXPECT_EQ(t, memcg_byte_stock(nullptr), 96u);
  KT_EXPECT_EQ(t, memcg_stock_pages(nullptr), 31u);
  // The 41st charges a new page.
  KT_ASSERT_EQ(t, objcg_charge(objcg, GFP_KERNEL, 100), 0);
  KT_EXPECT_EQ(t, memcg_byte_stock(nullptr), 4092u);
  KT_EXPECT_EQ(t, memcg_stock_pages(nullptr), 30u);
  // Past a page in the byte stock, the whole page goes back and the rest
  // stays with the object group.
  objcg_stock_adjust(objcg, 100);
  KT_EXPECT_EQ(t, memcg_byte_stock(&held), 0u);
  KT_EXPECT_TRUE(t, held == nullptr);
  KT_EXPECT_EQ(t, atomic_read(&objcg->charged_bytes), 96);
  KT_EXPECT_EQ(t, memcg_stock_pages(nullptr), 31u);
  for (int i = 0; i < 40; i++) objcg_stock_adjust(objcg, 100);
  memcg_stock_drain_local();
  KT_EXPECT_EQ(t, atomic_read(&objcg->charged_bytes), 0);
  KT_EXPECT_EQ(t, usage(&g->memory), 0ul);
  destroy(g);
}

void t_accounted_objects(struct ktest *t) {
  hierarchy h(true);
  struct mem_cgroup *g = build(&memcg_root);
  KT_ASSERT_TRUE(t, g != nullptr);
  struct kmem_cache *accounted = kmem_cache_create("memcg_kmem_a", 100, 0, SLAB_ACCOUNT, nullptr);
  struct kmem_cache *plain = kmem_cache_create("memcg_kmem_p", 100, 0, 0, nullptr);
  KT_ASSERT_TRUE(t, accounted && plain);
  const struct {
    const char *what;
    bool accounted_cache;
    gfp_t gfp;
    bool softirq;
    bool interrupt_group;
    bool charged;
  } cases[] = {
      {"accounted cache", true, GFP_KERNEL, false, false, true},
      {"plain cache", false, GFP_KERNEL, false, false, false},
      {"plain cache, accounted request", false, GFP_KERNEL_ACCOUNT, false, false, true},
      {"interrupt context", true, GFP_ATOMIC, true, false, false},
      {"interrupt context with its own group", true, GFP_ATOMIC, true, true, true},
  };
  charging_to active(g);
  for (const auto &c : cases) {
    struct kmem_cache *cache = c.accounted_cache ? accounted : plain;
    int item = NR_SLAB_UNRECLAIMABLE;
    long before = exact_stat(g, item);
    if (c.softirq) __preempt_count += SOFTIRQ_OFFSET;
    if (c.interrupt_group) interrupt_active_memcg = g;
    void *obj = kmem_cache_alloc(cache, c.gfp);
    interrupt_active_memcg = nullptr;
    if (c.softirq) __preempt_count -= SOFTIRQ_OFFSET;
    KT_ASSERT_TRUE(t, obj != nullptr);
    rcu_read_lock();
    CASE_TRUE(t, memcg_from_object(obj) == (c.charged ? g : nullptr), c.what);
    rcu_read_unlock();
    long want = c.charged ? (long)(cache->size + sizeof(void *)) : 0;
    CASE_TRUE(t, exact_stat(g, item) - before == want, c.what);
    kmem_cache_free(cache, obj);
    // Freeing clears the object's entry and its bytes.
    CASE_TRUE(t, memcg_from_object(obj) == nullptr, c.what);
    CASE_TRUE(t, exact_stat(g, item) == before, c.what);
  }
  // A bulk allocation charges each object; freeing gives everything back.
  void *objs[12];
  KT_ASSERT_EQ(t, kmem_cache_alloc_bulk(accounted, GFP_KERNEL, 12, objs), 12);
  bool all = true;
  for (void *o : objs) all = all && memcg_from_object(o) == g;
  KT_EXPECT_TRUE(t, all);
  kmem_cache_free_bulk(accounted, 12, objs);
  KT_EXPECT_EQ(t, exact_stat(g, NR_SLAB_UNRECLAIMABLE), 0l);
  memcg_stock_drain_local();
  KT_EXPECT_EQ(t, usage(&g->memory), 0ul);
  kmem_cache_destroy(accounted);
  kmem_cache_destroy(plain);
  destroy(g);
}

void t_reparent(struct ktest *t) {
  hierarchy h(true);
  struct kmem_cache *cache = kmem_cache_create("memcg_kmem_r", 200, 0, SLAB_ACCOUNT, nullptr);
  KT_ASSERT_TRUE(t, cache != nullptr);
  struct mem_cgroup *p = build(&memcg_root);
  KT_ASSERT_TRUE(t, p != nullptr);
  long parent_slab = exact_stat(p, NR_SLAB_UNRECLAIMABLE);
  struct mem_cgroup *c = build(p);
  KT_ASSERT_TRUE(t, c != nullptr);
  // A new group's records are charged to its parent.
  KT_EXPECT_GT(t, exact_stat(p, NR_SLAB_UNRECLAIMABLE), parent_slab);
  struct mem_cgroup *gc = build(c);
  KT_ASSERT_TRUE(t, gc != nullptr);
  struct object_group *c_objcg = c->objcg, *gc_objcg = gc->objcg;
  void *in_c[3], *in_gc;
  struct page *page;
  {
    charging_to active(c);
    for (auto &o : in_c) o = kmem_cache_alloc(cache, GFP_KERNEL);
    page = alloc_pages(GFP_KERNEL_ACCOUNT, 0);
  }
  {
    charging_to active(gc);
    in_gc = kmem_cache_alloc(cache, GFP_KERNEL);
  }
  KT_ASSERT_TRUE(t, in_c[0] && in_c[1] && in_c[2] && in_gc && page);
  KT_EXPECT_EQ(t, page_memcg(page), c);
  KT_EXPECT_TRUE(t, PageKmemcg(page));
  // The grandchild goes first: its object group moves to the child ...
  offline(gc);
  KT_EXPECT_TRUE(t, gc->objcg == nullptr);
  KT_EXPECT_EQ(t, gc_objcg->memcg, c);
  KT_EXPECT_TRUE(t, !list_empty(&c->objcg_list));
  // ... then both move on with the child.
  offline(c);
  KT_EXPECT_TRUE(t, c->objcg == nullptr);
  KT_EXPECT_EQ(t, c_objcg->memcg, p);
  KT_EXPECT_EQ(t, gc_objcg->memcg, p);
  KT_EXPECT_TRUE(t, list_empty(&c->objcg_list));
  rcu_read_lock();
  KT_EXPECT_EQ(t, memcg_from_object(in_gc), p);
  KT_EXPECT_EQ(t, memcg_from_object(in_c[1]), p);
  rcu_read_unlock();
  // A whole page stays charged to the group it was charged to.
  KT_EXPECT_EQ(t, page_memcg(page), c);
  // The last object of each object group releases it and what it held.
  for (auto o : in_c) kmem_cache_free(cache, o);
  kmem_cache_free(cache, in_gc);
  __free_pages(page, 0);
  release(gc);
  release(c);
  memcg_stock_drain_local();
  KT_EXPECT_TRUE(t, list_empty(&p->objcg_list));
  KT_EXPECT_EQ(t, usage(&p->memory), 0ul);
  destroy(p);
  kmem_cache_destroy(cache);
}

void t_kernel_pages(struct ktest *t) {
  hierarchy h(false);
  struct mem_cgroup *g = build(&memcg_root);
  KT_ASSERT_TRUE(t, g != nullptr);
  KT_ASSERT_EQ(t, charge_counter_set_max(&g->kmem, 0), 0);
  const struct {
    const char *what;
    gfp_t gfp;
    bool allocated;
    struct mem_cgroup *owner;
    unsigned long kmem_usage;
  } cases[] = {
      {"over the kernel-memory limit", GFP_KERNEL_ACCOUNT, false, nullptr, 0},
      {"over it without failing", GFP_KERNEL_ACCOUNT | __GFP_NOFAIL, true, g, 1},
      {"not accounted", GFP_KERNEL, true, nullptr, 0},
  };
  charging_to active(g);
  for (const auto &c : cases) {
    memcg_stock_drain_local();
    unsigned long mem_before = usage(&g->memory), fail_before = g->kmem.failcnt;
    struct page *page = alloc_pages(c.gfp, 0);
    CASE_TRUE(t, (page != nullptr) == c.allocated, c.what);
    CASE_TRUE(t, usage(&g->kmem) == c.kmem_usage, c.what);
    if (!page) {
      // A refused page leaves the memory counter as it was (once the
      // batch the charge put into the stock is back).
      memcg_stock_drain_local();
      CASE_TRUE(t, usage(&g->memory) == mem_before, c.what);
      CASE_TRUE(t, g->kmem.failcnt == fail_before + 1, c.what);
      continue;
    }
    CASE_TRUE(t, page_memcg(page) == c.owner, c.what);
    CASE_TRUE(t, PageKmemcg(page) == (c.owner != nullptr), c.what);
    __free_pages(page, 0);
    CASE_TRUE(t, usage(&g->kmem) == 0, c.what);
  }
  memcg_stock_drain_local();
  KT_EXPECT_EQ(t, usage(&g->memory), 0ul);
  destroy(g);
}

// Blocks of several pages: a split one gives each page the charge (and a
// group reference) of its own, a compound one goes back whole.
void t_kernel_blocks(struct ktest *t) {
  hierarchy h(true);
  struct mem_cgroup *g = build(&memcg_root);
  KT_ASSERT_TRUE(t, g != nullptr);
  charging_to active(g);
  memcg_stock_drain_local();
  int refs = css_refs(g);
  struct page *split = alloc_pages(GFP_KERNEL_ACCOUNT, 2);
  KT_ASSERT_TRUE(t, split != nullptr);
  split_page(split, 2);
  bool each = true;
  for (int i = 0; i < 4; i++) each = each && page_memcg(split + i) == g && PageKmemcg(split + i);
  KT_EXPECT_TRUE(t, each);
  for (int i = 0; i < 4; i++) __free_pages(split + i, 0);
  struct page *compound = alloc_pages(GFP_KERNEL_ACCOUNT | __GFP_COMP, 2);
  KT_ASSERT_TRUE(t, compound != nullptr);
  put_page(compound);
  memcg_stock_drain_local();
  KT_EXPECT_EQ(t, usage(&g->memory), 0ul);
  // Every page gave back exactly the reference it held.
  KT_EXPECT_EQ(t, css_refs(g), refs);
  destroy(g);
}

void t_socket_charge(struct ktest *t) {
  {
    // First hierarchy: the socket counter, with its pressure flag.
    hierarchy h(false);
    struct mem_cgroup *g = build(&memcg_root);
    KT_ASSERT_TRUE(t, g != nullptr);
    KT_ASSERT_EQ(t, charge_counter_set_max(&g->kmem_tcp, 2), 0);
    const struct {
      unsigned int nr;
      bool within;
      unsigned long usage_after;
    } steps[] = {{2, true, 2}, {1, false, 3}};
    for (const auto &s : steps) {
      KT_EXPECT_EQ(t, memcg_socket_charge(g, s.nr), s.within);
      KT_EXPECT_EQ(t, usage(&g->kmem_tcp), s.usage_after);
      KT_EXPECT_EQ(t, g->kmem_tcp_pressure, s.within ? 0 : 1);
      KT_EXPECT_EQ(t, memcg_under_socket_pressure(g), !s.within);
    }
    memcg_socket_uncharge(g, 3);
    KT_EXPECT_TRUE(t, memcg_socket_charge(g, 1));
    KT_EXPECT_FALSE(t, memcg_under_socket_pressure(g));
    memcg_socket_uncharge(g, 1);
    KT_EXPECT_EQ(t, usage(&g->kmem_tcp), 0ul);
    destroy(g);
  }
  {
    // Unified hierarchy: the memory counter and "sock"; receive
    // processing never reclaims, and an over-limit charge is forced.
    hierarchy h(true);
    struct mem_cgroup *g = build(&memcg_root);
    KT_ASSERT_TRUE(t, g != nullptr);
    memcg_stock_drain_local();
    KT_ASSERT_EQ(t, charge_counter_set_max(&g->memory, 2), 0);
    // A running softirq, and a task with bottom halves off, never reclaim.
    const struct {
      const char *what;
      u32 context;
    } contexts[] = {{"softirq", SOFTIRQ_OFFSET}, {"bottom halves off", SOFTIRQ_DISABLE_OFFSET}};
    for (const auto &c : contexts) {
      long max_events = atomic_long_read(&g->memory_events[MEMCG_MAX]);
      __preempt_count += c.context;
      bool within = memcg_socket_charge(g, 4);
      __preempt_count -= c.context;
      KT_EXPECT_FALSE(t, within);
      KT_EXPECT_EQ(t, usage(&g->memory), 4ul);
      KT_EXPECT_EQ(t, exact_stat(g, MEMCG_SOCK), 4l);
      if (!KT_EXPECT_EQ(t, atomic_long_read(&g->memory_events[MEMCG_MAX]), max_events)) ktest_note("%s", c.what);
      memcg_socket_uncharge(g, 4);
      KT_EXPECT_EQ(t, exact_stat(g, MEMCG_SOCK), 0l);
      memcg_stock_drain_local();
    }
    KT_ASSERT_EQ(t, charge_counter_set_max(&g->memory, PAGE_COUNTER_MAX), 0);
    KT_EXPECT_TRUE(t, memcg_socket_charge(g, 1));
    memcg_socket_uncharge(g, 1);
    memcg_stock_drain_local();
    KT_EXPECT_EQ(t, usage(&g->memory), 0ul);
    destroy(g);
  }
}

// An object with a list link, from an accounted cache.
struct lru_item {
  struct list_head link;
  char payload[56];
};

enum list_lru_walk_result take_item(struct list_head *item, struct list_lru_list *list, void *arg) {
  list_lru_isolate(list, item);
  ++*(int *)arg;
  return WALK_REMOVED;
}

unsigned long no_count(struct shrinker *, struct shrink_request *) { return 0; }

void t_list_lru_groups(struct ktest *t) {
  hierarchy h(true);
  static struct shrinker s = {no_count, no_count, 0, 0, SHRINK_PER_NODE | SHRINK_PER_CGROUP, {}, -1, nullptr};
  KT_ASSERT_EQ(t, shrinker_prepare(&s), 0);
  static struct list_lru lru;
  KT_ASSERT_EQ(t, __list_lru_init(&lru, true, &s), 0);
  struct kmem_cache *cache = kmem_cache_create("memcg_kmem_l", sizeof(struct lru_item), 0, SLAB_ACCOUNT, nullptr);
  struct mem_cgroup *p = build(&memcg_root);
  KT_ASSERT_TRUE(t, cache && p);
  struct mem_cgroup *c = build(p);
  KT_ASSERT_TRUE(t, c != nullptr);
  // Three objects of the child, one of the parent, one charged to no group.
  struct lru_item *items[5];
  struct mem_cgroup *owners[5] = {c, c, c, p, nullptr};
  for (int i = 0; i < 5; i++) {
    struct mem_cgroup *old = memcg_set_active(owners[i]);
    items[i] = (struct lru_item *)kmem_cache_alloc(cache, GFP_KERNEL);
    memcg_set_active(old);
    KT_ASSERT_TRUE(t, items[i] != nullptr);
    INIT_LIST_HEAD(&items[i]->link);
    KT_EXPECT_TRUE(t, list_lru_add(&lru, &items[i]->link));
  }
  KT_EXPECT_EQ(t, list_lru_count_one(&lru, 0, c), 3ul);
  KT_EXPECT_EQ(t, list_lru_count_one(&lru, 0, p), 1ul);
  KT_EXPECT_EQ(t, list_lru_count_one(&lru, 0, nullptr), 1ul);
  KT_EXPECT_EQ(t, list_lru_count_node(&lru, 0), 5ul);
  rcu_read_lock();
  unsigned long *bits = memcg_shrinker_bits(c);
  KT_EXPECT_TRUE(t, bits && test_bit((unsigned int)s.cgroup_slot, bits));
  rcu_read_unlock();
  // A group's walk sees its own objects only.
  int taken = 0;
  unsigned long budget = 10;
  KT_EXPECT_EQ(t, list_lru_walk_one(&lru, 0, p, take_item, &taken, &budget), 1ul);
  KT_EXPECT_EQ(t, taken, 1);
  KT_EXPECT_EQ(t, list_lru_count_node(&lru, 0), 4ul);
  // Offline, the child's objects are the parent's to reclaim.
  offline(c);
  KT_EXPECT_EQ(t, list_lru_count_one(&lru, 0, p), 3ul);
  rcu_read_lock();
  bits = memcg_shrinker_bits(p);
  KT_EXPECT_TRUE(t, bits && test_bit((unsigned int)s.cgroup_slot, bits));
  rcu_read_unlock();
  KT_EXPECT_TRUE(t, list_lru_del(&lru, &items[0]->link));
  KT_EXPECT_EQ(t, list_lru_count_one(&lru, 0, p), 2ul);
  // The node walk reaches every list.
  taken = 0;
  budget = 10;
  KT_EXPECT_EQ(t, list_lru_walk_node(&lru, 0, take_item, &taken, &budget), 3ul);
  KT_EXPECT_EQ(t, list_lru_count_node(&lru, 0), 0ul);
  KT_EXPECT_EQ(t, list_lru_count_one(&lru, 0, p), 0ul);
  for (auto *item : items) kmem_cache_free(cache, item);
  memcg_stock_drain_local();
  list_lru_destroy(&lru);
  shrinker_free_prepared(&s);
  release(c);
  destroy(p);
  kmem_cache_destroy(cache);
}

const struct ktest_case memcg_kmem_cases[] = {
    KTEST_CASE(t_byte_stock), KTEST_CASE(t_accounted_objects), KTEST_CASE(t_reparent),
    KTEST_CASE(t_kernel_pages), KTEST_CASE(t_kernel_blocks), KTEST_CASE(t_socket_charge), KTEST_CASE(t_list_lru_groups),
};

} // namespace

KTEST_SUITE(memcg_kmem, memcg_kmem_cases);
