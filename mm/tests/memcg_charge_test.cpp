// Tests of charging pages to memory groups: the stock and its batch, the
// charge outcomes by allocation flags and limits, batched uncharging,
// charge hand-over to a replacement page, the margin, the page-state lock
// and the high-limit notice for the way back to user mode.
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/lru.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "memcg_fixture.h"

namespace {

using memcg_fixture::controller_on;
using memcg_fixture::group_init;
using memcg_fixture::test_group;

// The stock may hold the group: give it back before the group goes.
void group_exit(struct test_group *g) {
  memcg_stock_drain_local();
  css_unlink(&g->memcg.css);
}

unsigned long usage(struct charge_counter *c) { return charge_counter_read(c); }

// The first one-page charge takes a batch of 32 from the counters: one page goes to the caller and
// 31 stay in the stock. The steps build on each other, so each cancel must bring usage back to
// zero before the next charge is measured.
void t_stock_batch(struct ktest *t) {
  static struct test_group g;
  controller_on on;
  group_init(&g, nullptr);
  // Pages left in the stock for another group would upset the count and the holder checked below.
  memcg_stock_drain_all(&memcg_root);
  KT_ASSERT_EQ(t, memcg_try_charge(&g.memcg, GFP_KERNEL, 1), 0);
  struct mem_cgroup *held;
  KT_EXPECT_EQ(t, memcg_stock_pages(&held), 31u);
  KT_EXPECT_EQ(t, held, &g.memcg);
  KT_EXPECT_EQ(t, usage(&g.memcg.memory), 32ul);
  KT_EXPECT_EQ(t, usage(&g.memcg.swap), 32ul);  // memory+swap on the first hierarchy
  // 31 more single pages come from the stock and touch no counter.
  for (int i = 0; i < 31; i++) KT_ASSERT_EQ(t, memcg_try_charge(&g.memcg, GFP_KERNEL, 1), 0);
  KT_EXPECT_EQ(t, memcg_stock_pages(nullptr), 0u);
  KT_EXPECT_EQ(t, usage(&g.memcg.memory), 32ul);
  KT_EXPECT_EQ(t, g.memcg.memory.failcnt, 0ul);
  // Gives back the 1 + 31 single pages charged so far. The stock is empty by now, so usage drops
  // from 32 to 0 and the next check can expect exactly 40.
  memcg_cancel_charge(&g.memcg, 32);
  // A charge of more than the batch takes exactly what it asks for.
  KT_ASSERT_EQ(t, memcg_try_charge(&g.memcg, GFP_KERNEL, 40), 0);
  KT_EXPECT_EQ(t, usage(&g.memcg.memory), 40ul);
  KT_EXPECT_EQ(t, memcg_stock_pages(nullptr), 0u);
  memcg_cancel_charge(&g.memcg, 40);
  // The root is never charged.
  KT_EXPECT_EQ(t, memcg_try_charge(&memcg_root, GFP_KERNEL, 5), 0);
  KT_EXPECT_EQ(t, usage(&memcg_root.memory), 0ul);
  group_exit(&g);
  KT_EXPECT_EQ(t, memcg_stock_pages(nullptr), 0u);
}

// Each row sets limits on a fresh parent and child, makes one charge on the child, and compares
// the result, the child's usage and the parent's event count. The charge is then undone and both
// groups must be empty again.
void t_charge_outcomes(struct ktest *t) {
  static struct test_group parent, child;
  controller_on on;
  struct charge_case {
    const char *what;
    gfp_t gfp;
    unsigned long child_max, parent_max, memsw_max;
    unsigned int nr;
    int want;
    // Includes what the charge left in the stock: a request for 1 page that gets its batch shows
    // 32, while one whose batch is refused shows 1.
    unsigned long want_usage;   // of the child after the charge
    // Rows stopped by one of the child's own limits expect 0 here; only the rows with a parent
    // limit of 4 count events on the parent.
    unsigned long want_max_events;   // "max" events counted for the parent
  } cases[] = {
      {"fits its batch", GFP_NOWAIT, 100, 100, PAGE_COUNTER_MAX, 1, 0, 32, 0},
      {"batch refused, nr fits", GFP_NOWAIT, 10, 100, PAGE_COUNTER_MAX, 1, 0, 1, 0},
      {"over the limit without reclaim", GFP_NOWAIT, 0, 100, PAGE_COUNTER_MAX, 1, -ENOMEM, 0, 0},
      {"atomic is forced", GFP_ATOMIC, 0, 100, PAGE_COUNTER_MAX, 3, 0, 3, 0},
      {"no-fail is forced", GFP_NOWAIT | __GFP_NOFAIL, 0, 100, PAGE_COUNTER_MAX, 2, 0, 2, 0},
      {"memory+swap refuses", GFP_NOWAIT, 100, 100, 0, 1, -ENOMEM, 0, 0},
      {"parent's limit, no retry", GFP_KERNEL | __GFP_NORETRY, 100, 4, PAGE_COUNTER_MAX, 8, -ENOMEM, 0, 2},
      {"parent's limit, may fail", GFP_KERNEL | __GFP_RETRY_MAYFAIL, 100, 4, PAGE_COUNTER_MAX, 16, -ENOMEM, 0,
       18},
  };
  for (const auto &c : cases) {
    group_init(&parent, nullptr);
    group_init(&child, &parent.memcg);
    KT_ASSERT_EQ(t, charge_counter_set_max(&child.memcg.memory, c.child_max), 0);
    KT_ASSERT_EQ(t, charge_counter_set_max(&parent.memcg.memory, c.parent_max), 0);
    KT_ASSERT_EQ(t, charge_counter_set_max(&child.memcg.swap, c.memsw_max), 0);
    int got = memcg_try_charge(&child.memcg, c.gfp, c.nr);
    unsigned long u = usage(&child.memcg.memory);
    // Compared as an absolute value, so it relies on group_init starting the count at zero for
    // every row.
    unsigned long ev = (unsigned long)atomic_long_read(&parent.memcg.memory_events[MEMCG_MAX]);
    if (got != c.want || u != c.want_usage || ev != c.want_max_events)
      KT_FAIL(t, "%s: %d with usage %lu and %lu max events", c.what, got, u, ev);
    // A charge on the child is also counted in the parent, and a refused one must leave neither of
    // them charged.
    KT_EXPECT_EQ(t, usage(&parent.memcg.memory), u);
    // The surplus goes back first, then the caller's pages. In the first row usage is 32: the
    // drain returns 31 and the cancel returns 1.
    memcg_stock_drain_all(&memcg_root);
    // A refused charge took nothing, so cancelling it would take the counters below what was
    // charged.
    if (!got) memcg_cancel_charge(&child.memcg, c.nr);
    KT_EXPECT_EQ(t, usage(&child.memcg.memory), 0ul);
    KT_EXPECT_EQ(t, usage(&child.memcg.swap), 0ul);
    group_exit(&child);
    group_exit(&parent);
  }
}

// The margin is the room left under the memory limit, and on the first hierarchy also under
// memory+swap, whichever is smaller. With 30 pages charged, limits of 100 and 50 leave min(70, 20)
// = 20. Usage above the limit, 30 against 20, gives 0 and does not wrap around.
void t_margin(struct ktest *t) {
  static struct test_group g;
  controller_on on;
  struct margin_case {
    unsigned long max, memsw_max, charged;
    bool on_dfl;
    unsigned long want;
  } cases[] = {
      {100, PAGE_COUNTER_MAX, 30, false, 70},
      {100, 50, 30, false, 20},
      {100, 50, 30, true, 70},   // swap is its own counter on the unified hierarchy
      {20, PAGE_COUNTER_MAX, 30, false, 0},
  };
  for (const auto &c : cases) {
    group_init(&g, nullptr);
    // This switch is global, so each pass puts the old value back before the group goes.
    bool saved = memory_cgrp_subsys_on_dfl_key;
    memory_cgrp_subsys_on_dfl_key = c.on_dfl;
    charge_counter_charge(&g.memcg.memory, c.charged);
    charge_counter_charge(&g.memcg.swap, c.charged);
    // The limits are written straight into the fields after charging, which lets the last row hold
    // 30 pages under a limit of 20.
    g.memcg.memory.max = c.max;
    g.memcg.swap.max = c.memsw_max;
    unsigned long got = memcg_margin(&g.memcg);
    if (got != c.want) KT_FAIL(t, "max %lu memsw %lu: margin %lu", c.max, c.memsw_max, got);
    charge_counter_uncharge(&g.memcg.memory, c.charged);
    charge_counter_uncharge(&g.memcg.swap, c.charged);
    memory_cgrp_subsys_on_dfl_key = saved;
    group_exit(&g);
  }
}

// Pages charged to the groups named by the string ('a', 'b', 'k' = a's kernel page).
void t_uncharge_batches(struct ktest *t) {
  static struct test_group a, b;
  controller_on on;
  group_init(&a, nullptr);
  group_init(&b, nullptr);
  // The order makes the group change between neighbours and has a come back after b, so the list
  // cannot be handled as one run per group. The array size below leaves out the terminating NUL,
  // giving five pages.
  const char order[] = "aabak";
  struct page *pages[sizeof(order) - 1];
  LIST_HEAD(list);
  for (size_t i = 0; i < ARRAY_SIZE(pages); i++) {
    pages[i] = alloc_page(GFP_KERNEL);
    KT_ASSERT_TRUE(t, pages[i]);
    // Everything but 'b' belongs to a, including the kernel page, so a is charged four pages and b
    // one.
    struct mem_cgroup *m = order[i] == 'b' ? &b.memcg : &a.memcg;
    charge_counter_charge(&m->memory, 1);
    charge_counter_charge(&m->swap, 1);
    if (order[i] == 'k') {
      charge_counter_charge(&m->kmem, 1);
      __SetPageKmemcg(pages[i]);
    }
    // A charge made by hand needs the group reference that goes with the page's mem_cgroup
    // pointer, as well as the counters.
    css_get(&m->css);
    pages[i]->mem_cgroup = (unsigned long)m;
    list_add_tail(&pages[i]->lru, &list);
  }
  // The count is split between a per-CPU part and a shared total. Summing both keeps the
  // difference right even if events are moved from one to the other in between.
  unsigned long before = a.memcg.stats_percpu.events[PGPGOUT] + (unsigned long)atomic_long_read(&a.memcg.events[PGPGOUT]);
  memcg_uncharge_page_list(&list);
  unsigned long after = a.memcg.stats_percpu.events[PGPGOUT] + (unsigned long)atomic_long_read(&a.memcg.events[PGPGOUT]);
  KT_EXPECT_EQ(t, after - before, 3ul);   // the kernel page counts no pgpgout
  KT_EXPECT_EQ(t, usage(&a.memcg.memory), 0ul);
  KT_EXPECT_EQ(t, usage(&a.memcg.swap), 0ul);
  KT_EXPECT_EQ(t, usage(&a.memcg.kmem), 0ul);
  KT_EXPECT_EQ(t, usage(&b.memcg.memory), 0ul);
  // Uncharging clears the group pointer and the kernel-page mark but leaves the pages allocated
  // and on the list, so they are unlinked and freed here.
  for (struct page *p : pages) {
    KT_EXPECT_EQ(t, p->mem_cgroup, 0ul);
    KT_EXPECT_TRUE(t, !PageKmemcg(p));
    list_del(&p->lru);
    __free_page(p);
  }
  group_exit(&b);
  group_exit(&a);
}

// The hand-over charges the new page in addition to the old one, so both count until each is
// uncharged.
void t_migrate_charge(struct ktest *t) {
  static struct test_group a, b;
  controller_on on;
  group_init(&a, nullptr);
  group_init(&b, nullptr);
  struct page *old_page = alloc_page(GFP_KERNEL), *fresh = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, old_page && fresh);

  // An uncharged old page hands over nothing.
  memcg_migrate_charge(old_page, fresh);
  KT_EXPECT_EQ(t, fresh->mem_cgroup, 0ul);

  charge_counter_charge(&a.memcg.memory, 1);
  charge_counter_charge(&a.memcg.swap, 1);
  css_get(&a.memcg.css);
  old_page->mem_cgroup = (unsigned long)&a.memcg;
  memcg_migrate_charge(old_page, fresh);
  KT_EXPECT_EQ(t, page_memcg(fresh), &a.memcg);
  KT_EXPECT_EQ(t, page_memcg(old_page), &a.memcg);   // kept until freed
  // One page for the old and one for the replacement, in both counters.
  KT_EXPECT_EQ(t, usage(&a.memcg.memory), 2ul);
  KT_EXPECT_EQ(t, usage(&a.memcg.swap), 2ul);

  // A replacement that has its own charge keeps it.
  struct page *other = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, other);
  charge_counter_charge(&b.memcg.memory, 1);
  charge_counter_charge(&b.memcg.swap, 1);
  css_get(&b.memcg.css);
  other->mem_cgroup = (unsigned long)&b.memcg;
  memcg_migrate_charge(old_page, other);
  KT_EXPECT_EQ(t, page_memcg(other), &b.memcg);
  // Still 2: a page that already belongs to b adds nothing to a.
  KT_EXPECT_EQ(t, usage(&a.memcg.memory), 2ul);

  // Each page is uncharged before it is freed: a goes from 2 to 0 and b from 1 to 0.
  memcg_uncharge_page(old_page);
  memcg_uncharge_page(fresh);
  memcg_uncharge_page(other);
  KT_EXPECT_EQ(t, usage(&a.memcg.memory), 0ul);
  KT_EXPECT_EQ(t, usage(&b.memcg.memory), 0ul);
  __free_page(old_page);
  __free_page(fresh);
  __free_page(other);
  group_exit(&b);
  group_exit(&a);
}

void t_page_lock(struct ktest *t) {
  static struct test_group g;
  controller_on on;
  group_init(&g, nullptr);
  // Zeroed, so the page starts with no group and the first lock call has none to return.
  struct page page = {};
  KT_EXPECT_TRUE(t, lock_page_memcg(&page) == nullptr);
  page.mem_cgroup = (unsigned long)&g.memcg;
  // Without a charge move the lock is not taken.
  KT_EXPECT_EQ(t, lock_page_memcg(&page), &g.memcg);
  KT_EXPECT_TRUE(t, g.memcg.move_lock_task == nullptr);
  unlock_page_memcg(&page);
  // A non-zero count marks a charge move in progress; from here on locking the page takes the
  // group's move_lock and records the holder.
  atomic_set(&g.memcg.moving_account, 1);
  KT_EXPECT_EQ(t, lock_page_memcg(&page), &g.memcg);
  KT_EXPECT_EQ(t, g.memcg.move_lock_task, current_task);
  unlock_page_memcg(&page);
  KT_EXPECT_TRUE(t, g.memcg.move_lock_task == nullptr);
  // The trylock succeeds only if unlock_page_memcg really released the lock, not just cleared the
  // recorded task.
  KT_EXPECT_TRUE(t, spin_trylock(&g.memcg.move_lock));
  spin_unlock(&g.memcg.move_lock);
  atomic_set(&g.memcg.moving_account, 0);
  group_exit(&g);
}

// Going over the high limit does not fail the charge. It adds the pages to a per-task count and
// sets a thread flag, and memcg_handle_over_high then resets the count.
void t_over_high_notice(struct ktest *t) {
  static struct test_group g;
  controller_on on;
  group_init(&g, nullptr);
  g.memcg.memory.high = 10;
  // The test runs on the live current task, so the flag is remembered and cleared at the end only
  // if it was not set before.
  bool had_flag = test_task_thread_flag(current_task, TIF_NOTIFY_RESUME);
  unsigned int before = current_task->memcg_nr_pages_over_high;
  KT_ASSERT_EQ(t, memcg_try_charge(&g.memcg, GFP_KERNEL, 16), 0);
  // 16 pages were asked for, but a batch of 32 was charged against a high limit of 10, and all 32
  // are noted.
  KT_EXPECT_EQ(t, current_task->memcg_nr_pages_over_high - before, 32u);   // the whole batch
  KT_EXPECT_TRUE(t, test_task_thread_flag(current_task, TIF_NOTIFY_RESUME));
  memcg_handle_over_high();
  KT_EXPECT_EQ(t, current_task->memcg_nr_pages_over_high, 0u);
  if (!had_flag) clear_task_thread_flag(current_task, TIF_NOTIFY_RESUME);
  // Below the high limit nothing is noted.
  g.memcg.memory.high = PAGE_COUNTER_MAX;
  KT_ASSERT_EQ(t, memcg_try_charge(&g.memcg, GFP_KERNEL, 1), 0);
  KT_EXPECT_EQ(t, current_task->memcg_nr_pages_over_high, 0u);
  memcg_stock_drain_all(&memcg_root);
  // The two charges took 16 + 1 pages. The drain above returned the 15 left of the batch, so 32 -
  // 15 - 17 = 0.
  memcg_cancel_charge(&g.memcg, 17);
  KT_EXPECT_EQ(t, usage(&g.memcg.memory), 0ul);
  group_exit(&g);
}

const struct ktest_case memcg_charge_cases[] = {
    KTEST_CASE(t_stock_batch),     KTEST_CASE(t_charge_outcomes), KTEST_CASE(t_margin),
    KTEST_CASE(t_uncharge_batches), KTEST_CASE(t_migrate_charge),  KTEST_CASE(t_page_lock),
    KTEST_CASE(t_over_high_notice),
};

} // namespace

KTEST_SUITE(memcg_charge, memcg_charge_cases);
