// RCU tests: callbacks that wait for a quiescent state and softirq 9,
// freeing by offset, barriers (also while only one task runs), the tick's
// part, sleepable RCU readers holding back a grace period and its cookies,
// and the stages of the reader switch.
#include "nolvo/kernel.h"
#include "nolvo/bottom_half.h"
#include "nolvo/completion.h"
#include "nolvo/ktest.h"
#include "nolvo/rcu_sync.h"
#include "nolvo/slab.h"
#include "nolvo/softirq.h"
#include "nolvo/srcu.h"
#include "nolvo/sched/task.h"
#include "nolvo/tick.h"
#include "../../tasks/tests/task_test_util.h"

namespace {

using task_test::reap;
using task_test::start;
using task_test::wait_asleep;

// ---- callbacks -----------------------------------------------------------------------

struct counted_cb {
  struct rcu_entry head;
  int id;
};
int cb_order[4];
int cb_ran;

void counted_fn(struct rcu_entry *head) { cb_order[cb_ran++] = container_of(head, struct counted_cb, head)->id; }

// A callback that queues another one (id + 1) from inside.
struct counted_cb chained_next;
void chaining_fn(struct rcu_entry *head) {
  counted_fn(head);
  chained_next.id = container_of(head, struct counted_cb, head)->id + 1;
  call_rcu(&chained_next.head, counted_fn);
}

inline bool rcu_softirq_pending() { return softirq_pending() & (1u << RCU_SOFTIRQ); }

// Runs whatever softirqs are pending, here in task context, or lets the
// softirq thread run them when it was woken and takes them over.
void run_pending_softirqs() {
  local_bh_disable();
  local_bh_enable();
  task_test::run_until([] { return !rcu_softirq_pending(); });
}

int exit_at_once(void *) { do_exit(0); }

// A callback runs only once a quiescent state was reported and softirq 9
// ran after it; synchronize_rcu waits for nothing.
void t_rcu_callback_after_quiescent_state(struct ktest *t) {
  static struct counted_cb cb;
  cb = {{nullptr, nullptr}, 7};
  cb_ran = 0;
  call_rcu(&cb.head, counted_fn);
  u64 switches = context_switch_count_total();
  synchronize_rcu();
  KT_EXPECT_EQ(t, context_switch_count_total(), switches);
  local_bh_disable();
  softirq_raise(RCU_SOFTIRQ);
  local_bh_enable();  // softirq 9 runs here, with no quiescent state behind it
  KT_EXPECT_EQ(t, cb_ran, 0);

  // The state the switch reports: the callback is done, softirq 9 pending.
  local_irq_disable();
  rcu_report_quiescent();
  bool pending = rcu_softirq_pending();
  int ran = cb_ran;
  local_irq_enable();
  KT_EXPECT_TRUE(t, pending);
  KT_EXPECT_EQ(t, ran, 0);
  run_pending_softirqs();
  KT_EXPECT_EQ(t, cb_ran, 1);
  KT_EXPECT_EQ(t, cb_order[0], 7);
  KT_EXPECT_TRUE(t, cb.head.func == nullptr);

  // A real switch to another task and back, then the next softirq run.
  cb_ran = 0;
  call_rcu(&cb.head, counted_fn);
  struct task_struct *p = start(exit_at_once, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  reap(p);
  run_pending_softirqs();
  KT_EXPECT_EQ(t, cb_ran, 1);
}

// From user mode a tick is a quiescent state; from kernel mode it asks for
// the switch that will be one.
void t_rcu_tick_check(struct ktest *t) {
  static struct counted_cb cb;
  cb = {{nullptr, nullptr}, 1};
  cb_ran = 0;
  call_rcu(&cb.head, counted_fn);
  local_irq_disable();
  clear_task_thread_flag(current_task, TIF_NEED_RESCHED);
  rcu_tick_check(0);
  bool resched = test_task_thread_flag(current_task, TIF_NEED_RESCHED);
  bool pending_kernel = rcu_softirq_pending();
  rcu_tick_check(1);
  bool pending_user = rcu_softirq_pending();
  local_irq_enable();
  KT_EXPECT_TRUE(t, resched);
  KT_EXPECT_FALSE(t, pending_kernel);
  KT_EXPECT_TRUE(t, pending_user);
  run_pending_softirqs();
  KT_EXPECT_EQ(t, cb_ran, 1);
}

// A function word of 8 frees the object whose entry sits 8 bytes into it.
void t_rcu_free_by_offset(struct ktest *t) {
  struct object {
    u64 before;
    struct rcu_entry rcu;
  };
  static_assert(__builtin_offsetof(struct object, rcu) == 8);
  struct kmem_cache *c = kmem_cache_create("rcu_free_test", sizeof(struct object), 8, 0, nullptr);
  KT_ASSERT_TRUE(t, c != nullptr);
  auto *obj = (struct object *)kmem_cache_alloc(c, GFP_KERNEL);
  KT_ASSERT_TRUE(t, obj != nullptr);
  call_rcu(&obj->rcu, (rcu_callback_t)8);
  rcu_barrier();
  // The object went back to the cache: the next allocation reuses it.
  void *again = kmem_cache_alloc(c, GFP_KERNEL);
  KT_EXPECT_TRUE(t, again == obj);
  kmem_cache_free(c, again);
  kmem_cache_destroy(c);
}

// A barrier returns after every earlier callback ran, in queueing order.
void t_rcu_barrier(struct ktest *t) {
  static struct counted_cb cbs[3];
  cb_ran = 0;
  for (int i = 0; i < 3; i++) {
    cbs[i].id = i;
    call_rcu(&cbs[i].head, counted_fn);
  }
  rcu_barrier();
  KT_EXPECT_EQ(t, cb_ran, 3);
  for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, cb_order[i], i);
}

// While only the boot task runs, no switch can end a grace period: the
// barrier runs the queued callbacks itself, without sleeping, and also
// those they queue.
void t_rcu_barrier_single_task(struct ktest *t) {
  static struct counted_cb cbs[3];
  cb_ran = 0;
  for (int i = 0; i < 3; i++) cbs[i].id = i;
  WRITE_ONCE(rcu_scheduler_active, RCU_SCHEDULER_INACTIVE);
  call_rcu(&cbs[0].head, counted_fn);
  call_rcu(&cbs[1].head, chaining_fn);
  u64 switches = context_switch_count_total();
  rcu_barrier();
  u64 after = context_switch_count_total();
  WRITE_ONCE(rcu_scheduler_active, RCU_SCHEDULER_RUNNING);
  KT_EXPECT_EQ(t, after, switches);
  KT_EXPECT_EQ(t, cb_ran, 3);
  for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, cb_order[i], i);
}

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

// Grace periods run by themselves in a worker; this task waits for the
// running one with a flush.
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
  // The grace period started and waits for the old counter.
  KT_EXPECT_TRUE(t, task_test::run_until([] { return ss.gp_index == 1; }));
  KT_EXPECT_EQ(t, ss.gp_index, 1u);

  // A reader that comes now counts on the other counter and is no obstacle.
  new_reader = {&ss, nullptr, -1};
  struct task_struct *n = start(srcu_reader_body, &new_reader);
  KT_ASSERT_TRUE(t, !IS_ERR(n));
  reap(n);
  KT_EXPECT_EQ(t, new_reader.idx, 1);
  task_test::run_others();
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
    KTEST_CASE(t_rcu_callback_after_quiescent_state),
    KTEST_CASE(t_rcu_tick_check),
    KTEST_CASE(t_rcu_free_by_offset),
    KTEST_CASE(t_rcu_barrier),
    KTEST_CASE(t_rcu_barrier_single_task),
    KTEST_CASE(t_srcu_sleeping_reader),
    KTEST_CASE(t_srcu_cookies),
    KTEST_CASE(t_rcu_sync_stages),
};

} // namespace

KTEST_SUITE(rcu, rcu_cases);
