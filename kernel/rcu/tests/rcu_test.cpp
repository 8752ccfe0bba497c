// RCU tests: sleepable RCU readers holding back a grace period and its
// cookies, and the stages of the reader switch.
#include "nolvo/kernel.h"
#include "nolvo/completion.h"
#include "nolvo/ktest.h"
#include "nolvo/rcu_sync.h"
#include "nolvo/srcu.h"
#include "nolvo/sched/task.h"
#include "../../tasks/tests/task_test_util.h"

namespace {

using task_test::reap;
using task_test::start;
using task_test::wait_asleep;

// ---- sleepable RCU -------------------------------------------------------------------

struct srcu_reader {
  struct srcu_struct *ssp;
  struct completion *go;  // the reader sleeps inside its section until completed
  int idx;
};

int srcu_reader_body(void *arg) {
  auto *r = (struct srcu_reader *)arg;
  r->idx = srcu_read_lock(r->ssp);
  if (r->go) wait_for_completion(r->go);
  srcu_read_unlock(r->ssp, r->idx);
  do_exit(0);
}

struct srcu_syncer {
  struct srcu_struct *ssp;
  bool done;
};

int srcu_syncer_body(void *arg) {
  auto *s = (struct srcu_syncer *)arg;
  synchronize_srcu(s->ssp);
  s->done = true;
  do_exit(0);
}

// Grace periods run from the flush-driven work queue: this task flushes.
int srcu_flusher_body(void *arg) {
  flush_work(&((struct srcu_struct *)arg)->gp_work);
  do_exit(0);
}

// A reader sleeping in its section holds back a synchronize_srcu that
// started after it; a reader that came after the grace period began does not.
void t_srcu_sleeping_reader(struct ktest *t) {
  static struct srcu_struct ss;
  static struct completion go;
  static struct srcu_reader old_reader, new_reader;
  static struct srcu_syncer syncer;
  KT_ASSERT_EQ(t, init_srcu_struct(&ss), 0);
  init_completion(&go);
  old_reader = {&ss, &go, -1};
  struct task_struct *r = start(srcu_reader_body, &old_reader);
  KT_ASSERT_TRUE(t, !IS_ERR(r));
  KT_ASSERT_TRUE(t, wait_asleep(r, TASK_UNINTERRUPTIBLE));
  KT_EXPECT_EQ(t, old_reader.idx, 0);

  syncer = {&ss, false};
  struct task_struct *s = start(srcu_syncer_body, &syncer);
  KT_ASSERT_TRUE(t, !IS_ERR(s));
  KT_ASSERT_TRUE(t, wait_asleep(s, TASK_UNINTERRUPTIBLE));
  struct task_struct *f = start(srcu_flusher_body, &ss);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  KT_ASSERT_TRUE(t, wait_asleep(f, TASK_UNINTERRUPTIBLE));
  KT_EXPECT_EQ(t, ss.gp_index, 1u);  // the grace period waits for the old counter

  // A reader that comes now counts on the other counter and is no obstacle.
  new_reader = {&ss, nullptr, -1};
  struct task_struct *n = start(srcu_reader_body, &new_reader);
  KT_ASSERT_TRUE(t, !IS_ERR(n));
  reap(n);
  KT_EXPECT_EQ(t, new_reader.idx, 1);
  for (int i = 0; i < 5; i++) schedule();
  KT_EXPECT_FALSE(t, syncer.done);
  KT_EXPECT_EQ(t, f->state, TASK_UNINTERRUPTIBLE);

  complete(&go);
  reap(r);
  reap(f);
  reap(s);
  KT_EXPECT_TRUE(t, syncer.done);
  KT_EXPECT_EQ(t, ss.gp_index, 2u);
  cleanup_srcu_struct(&ss);
}

int srcu_calls[3];
int srcu_called;
struct srcu_cb {
  struct rcu_entry head;
  int id;
};
void srcu_cb_fn(struct rcu_entry *head) { srcu_calls[srcu_called++] = container_of(head, struct srcu_cb, head)->id; }

// Cookies name the end of the next full grace period; callbacks run in order after it.
void t_srcu_cookies(struct ktest *t) {
  static struct srcu_struct ss;
  init_srcu_struct(&ss);
  unsigned long cookie = get_state_synchronize_srcu(&ss);
  KT_EXPECT_EQ(t, cookie, 2ul);
  KT_EXPECT_FALSE(t, poll_state_synchronize_srcu(&ss, cookie));
  KT_EXPECT_EQ(t, start_poll_synchronize_srcu(&ss), cookie);
  KT_EXPECT_EQ(t, ss.gp_index_wanted, 2u);
  static struct srcu_cb cbs[3];
  srcu_called = 0;
  for (int i = 0; i < 3; i++) {
    cbs[i].id = i;
    call_srcu(&ss, &cbs[i].head, srcu_cb_fn);
  }
  KT_EXPECT_EQ(t, ss.gp_index_wanted, 2u);  // one grace period serves them all
  KT_EXPECT_TRUE(t, flush_work(&ss.gp_work));
  KT_EXPECT_TRUE(t, poll_state_synchronize_srcu(&ss, cookie));
  KT_EXPECT_EQ(t, srcu_called, 3);
  for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, srcu_calls[i], i);
  // The next cookie needs a further grace period.
  KT_EXPECT_EQ(t, get_state_synchronize_srcu(&ss), 4ul);
  KT_EXPECT_FALSE(t, poll_state_synchronize_srcu(&ss, 4));
  // Modulo 2^16: a cookie from just before the wrap is reached after it.
  ss.gp_index = 0xfffe;
  ss.gp_index_wanted = 0xfffe;
  KT_EXPECT_EQ(t, get_state_synchronize_srcu(&ss), 0ul);
  KT_EXPECT_FALSE(t, poll_state_synchronize_srcu(&ss, 0));
  start_poll_synchronize_srcu(&ss);
  flush_work(&ss.gp_work);
  KT_EXPECT_EQ(t, ss.gp_index, 0u);
  KT_EXPECT_TRUE(t, poll_state_synchronize_srcu(&ss, 0));
  cleanup_srcu_struct(&ss);
}

// ---- the reader switch ---------------------------------------------------------------

// The first writer passes a grace period; the last leaves the switch on for
// one more; a writer that comes back meanwhile does not wait again.
void t_rcu_sync_stages(struct ktest *t) {
  static struct rcu_sync_state rss;
  rcu_sync_init_state(&rss);
  KT_EXPECT_TRUE(t, rcu_sync_is_idle(&rss));
  rcu_sync_enter_state(&rss);
  KT_EXPECT_EQ(t, rss.state, (int)RCU_SYNC_PASSED);
  rcu_sync_enter_state(&rss);  // a second writer inside
  KT_EXPECT_EQ(t, rss.count, 2);
  rcu_sync_exit_state(&rss);
  KT_EXPECT_EQ(t, rss.state, (int)RCU_SYNC_PASSED);
  rcu_sync_exit_state(&rss);
  KT_EXPECT_EQ(t, rss.state, (int)RCU_SYNC_EXITING);
  KT_EXPECT_FALSE(t, rcu_sync_is_idle(&rss));
  rcu_sync_enter_state(&rss);
  KT_EXPECT_EQ(t, rss.state, (int)RCU_SYNC_EXITING);
  rcu_sync_exit_state(&rss);
  KT_EXPECT_EQ(t, rss.state, (int)RCU_SYNC_REPLAY);
  rcu_sync_teardown(&rss);
  KT_EXPECT_TRUE(t, rcu_sync_is_idle(&rss));
  KT_EXPECT_EQ(t, rss.count, 0);
}

const struct ktest_case rcu_cases[] = {
    KTEST_CASE(t_srcu_sleeping_reader),
    KTEST_CASE(t_srcu_cookies),
    KTEST_CASE(t_rcu_sync_stages),
};

} // namespace

KTEST_SUITE(rcu, rcu_cases);
