// Priority lists (order, the firsts of each priority, promotion on
// removal, requeueing), windowed maximum and minimum, memory weight, bucket
// locks, the lock-debugging switch and the sole-user test of an address
// space.
#include "nolvo/debug_locks.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/mm.h"
#include "nolvo/printk.h"
#include "nolvo/prio_list.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/win_minmax.h"
#include "../../kernel/tasks/tests/task_test_util.h"
#include "../../mm/memory/tests/fault_space.h"

namespace {

// The priorities of the list in order, and of its firsts.
unsigned int order_of(struct prio_list_head *h, int *out) {
  unsigned int n = 0;
  struct prio_list_node *p;
  list_for_each_entry(p, &h->node_list, node_link) out[n++] = p->prio;
  return n;
}
unsigned int firsts_of(struct prio_list_head *h, int *out) {
  if (prio_list_empty(h)) return 0;
  struct prio_list_node *first = prio_list_first(h), *p = first;
  unsigned int n = 0;
  do {
    out[n++] = p->prio;
    p = list_entry(p->prio_link.next, struct prio_list_node, prio_link);
  } while (p != first && n < 16);
  return n;
}

} // namespace

static void t_prio_list(struct ktest *t) {
  struct prio_list_head h = PRIO_LIST_HEAD_INIT(h);
  struct prio_list_node n[4];
  const int prios[] = {5, 3, 5, 7};
  for (int i = 0; i < 4; i++) {
    prio_list_node_init(&n[i], prios[i]);
    prio_list_insert(&n[i], &h);
  }
  int got[16];
  KT_ASSERT_EQ(t, order_of(&h, got), 4u);
  KT_EXPECT_TRUE(t, prio_list_first(&h) == &n[1]);
  KT_EXPECT_TRUE(t, n[1].node_link.next == &n[0].node_link && n[0].node_link.next == &n[2].node_link);
  KT_EXPECT_TRUE(t, prio_list_last(&h) == &n[3]);
  KT_ASSERT_EQ(t, firsts_of(&h, got), 3u);
  KT_EXPECT_TRUE(t, got[0] == 3 && got[1] == 5 && got[2] == 7);
  KT_EXPECT_TRUE(t, list_empty(&n[2].prio_link));

  // The first 5 goes: the second takes its place among the firsts.
  prio_list_remove(&n[0], &h);
  KT_EXPECT_TRUE(t, prio_list_node_unlinked(&n[0]) && list_empty(&n[0].prio_link));
  KT_EXPECT_FALSE(t, list_empty(&n[2].prio_link));
  KT_EXPECT_EQ(t, firsts_of(&h, got), 3u);
  KT_EXPECT_EQ(t, order_of(&h, got), 3u);

  // Equal priorities take turns; a node followed by another priority stays.
  prio_list_insert(&n[0], &h);  // 3, 5 (n2), 5 (n0), 7
  prio_list_requeue(&n[2], &h);
  KT_EXPECT_TRUE(t, n[1].node_link.next == &n[0].node_link && n[0].node_link.next == &n[2].node_link);
  KT_EXPECT_TRUE(t, n[2].node_link.next == &n[3].node_link);
  KT_EXPECT_FALSE(t, list_empty(&n[0].prio_link));
  KT_EXPECT_TRUE(t, list_empty(&n[2].prio_link));
  prio_list_requeue(&n[2], &h);  // its successor is 7: nothing
  KT_EXPECT_TRUE(t, n[2].node_link.next == &n[3].node_link);
  prio_list_requeue(&n[3], &h);  // the last: nothing
  KT_EXPECT_TRUE(t, prio_list_last(&h) == &n[3]);
  KT_EXPECT_EQ(t, firsts_of(&h, got), 3u);
  for (auto &node : n) prio_list_remove(&node, &h);
  KT_EXPECT_TRUE(t, prio_list_empty(&h));
}

// Window 10: a best older than the window gives way to the later
// candidates; a better value takes over at once; a minimum mirrors it.
static void t_windowed_best(struct ktest *t) {
  struct step {
    u32 t, v, max;
  };
  static const struct step max_steps[] = {
      {0, 5, 5}, {1, 3, 5}, {3, 3, 5}, {11, 2, 3}, {12, 9, 9}, {13, 1, 9}, {30, 4, 4},
  };
  struct minmax_tracker m = {};
  for (const auto &s : max_steps) KT_EXPECT_EQ(t, minmax_running_max(&m, 10, s.t, s.v), s.max);
  static const struct step min_steps[] = {
      {0, 5, 5}, {1, 7, 5}, {3, 7, 5}, {11, 8, 7}, {12, 2, 2}, {30, 6, 6},
  };
  minmax_reset(&m, 0, ~0u);
  for (const auto &s : min_steps) KT_EXPECT_EQ(t, minmax_track_min(&m, 10, s.t, s.v), s.max);
  // Window 100 from a zeroed tracker: the best holds until the window has
  // passed it, then the best later candidate takes over.
  static const struct step long_steps[] = {{0, 10, 10}, {50, 8, 10}, {90, 9, 10}, {101, 1, 9}};
  m = {};
  for (const auto &s : long_steps) KT_EXPECT_EQ(t, minmax_running_max(&m, 100, s.t, s.v), s.max);
}

static void t_memweight(struct ktest *t) {
  alignas(4) static u8 buf[40];
  memset(buf, 0, sizeof(buf));
  memset(buf + 1, 0xff, 13);  // an unaligned head, whole words and a tail
  buf[20] = 0x81;
  KT_EXPECT_EQ(t, memweight(buf, sizeof(buf)), 106u);
  KT_EXPECT_EQ(t, memweight(buf + 3, 2), 16u);
  KT_EXPECT_EQ(t, memweight(buf + 1, 7), 56u);  // three bytes, then one word
  KT_EXPECT_EQ(t, memweight(buf, 0), 0u);
}

static void t_bucket_locks(struct ktest *t) {
  struct {
    size_t max;
    unsigned int mult, mask;
  } cases[] = {{1024, 0, 1023}, {1024, 4, 3}, {2, 4, 1}};
  for (const auto &c : cases) {
    spinlock_t *locks = (spinlock_t *)1;
    unsigned int mask = 0;
    KT_EXPECT_EQ(t, __alloc_bucket_spinlocks(&locks, &mask, c.max, c.mult, GFP_KERNEL, "test", nullptr), 0);
    KT_EXPECT_TRUE(t, locks == nullptr);
    KT_EXPECT_EQ(t, mask, c.mask);
    free_bucket_spinlocks(locks);
  }
}

static void t_debug_locks_off(struct ktest *t) {
  int saved = debug_locks, saved_silent = debug_locks_silent, saved_level = console_loglevel;
  debug_locks = 1;
  debug_locks_silent = 0;
  console_loglevel = 4;
  int first = debug_locks_off();
  int raised = console_loglevel;
  console_loglevel = saved_level;
  KT_EXPECT_EQ(t, first, 1);
  KT_EXPECT_EQ(t, raised, CONSOLE_LOGLEVEL_MOTORMOUTH);
  KT_EXPECT_EQ(t, debug_locks_off(), 0);  // already off
  // Silent: turned off, nothing raised.
  debug_locks = 1;
  debug_locks_silent = 1;
  console_loglevel = 4;
  KT_EXPECT_EQ(t, debug_locks_off(), 0);
  KT_EXPECT_EQ(t, debug_locks, 0);
  KT_EXPECT_EQ(t, console_loglevel, 4);
  debug_locks = saved;
  debug_locks_silent = saved_silent;
  console_loglevel = saved_level;
}

// In a space with one user the caller is alone; a second user that no
// other process holds (a borrowed count) still leaves it alone; another
// process on the space, or a second thread, does not.
static void t_sole_mm_user(struct ktest *t) {
  fault_space::case_space mm(t);
  if (!mm) return;
  auto body = [&] {
    KT_EXPECT_TRUE(t, current_is_sole_mm_user());
    mmget(mm);
    KT_EXPECT_TRUE(t, current_is_sole_mm_user());
    mmput(mm);
    struct task_struct *other = task_test::build(CLONE_SHARE_VM);
    if (!KT_EXPECT_FALSE(t, IS_ERR(other))) return;
    other->flags &= ~PF_KTHREAD;  // stands in for a user process until it runs
    KT_EXPECT_FALSE(t, current_is_sole_mm_user());
    other->flags |= PF_KTHREAD;
    task_test::start_and_reap(other);
    struct task_struct *thread = task_test::build(CLONE_SHARE_VM | CLONE_SHARE_SIGHAND | CLONE_SAME_GROUP);
    if (!KT_EXPECT_FALSE(t, IS_ERR(thread))) return;
    KT_EXPECT_FALSE(t, current_is_sole_mm_user());
    task_test::start_and_reap(thread);
  };
  fault_space::run_in(mm, body);
}

static const struct ktest_case small_trackers_cases[] = {
    KTEST_CASE(t_prio_list),     KTEST_CASE(t_windowed_best),    KTEST_CASE(t_memweight),
    KTEST_CASE(t_bucket_locks),  KTEST_CASE(t_debug_locks_off),  KTEST_CASE(t_sole_mm_user),
};
KTEST_SUITE(small_trackers, small_trackers_cases);
