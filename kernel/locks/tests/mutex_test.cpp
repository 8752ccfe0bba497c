// Mutex tests: the owner word through every attempt, waiters sleeping and
// woken oldest first, the hand-off to a waiter that lost the lock to a
// newcomer, signals ending waits with the flags cleaned, and the
// wait-die and wound-wait rules of wait/wound mutexes.
#include "nolvo/kernel.h"
#include "nolvo/completion.h"
#include "nolvo/ktest.h"
#include "nolvo/mutex.h"
#include "nolvo/signal.h"
#include "nolvo/ww_mutex.h"
#include "nolvo/sched/task.h"
#include "../../tasks/tests/task_test_util.h"

namespace {

using task_test::build;
using task_test::reap;
using task_test::start;
using task_test::wait_asleep;

inline unsigned long word(const struct mutex *m) { return (unsigned long)atomic_long_read(&m->owner); }
inline unsigned long task_word(struct task_struct *p) { return (unsigned long)p; }

enum class lock_form { plain, interruptible, killable };

struct locker {
  struct mutex *lock;
  lock_form form;
  bool hold;                  // wait for `release` before unlocking
  struct completion release;
  int result;                 // 1 until the lock call returned
  int order;                  // 1 for the first locker to get in, ...
};
int got_in;

void locker_init(struct locker *l, struct mutex *m, lock_form form, bool hold = false) {
  l->lock = m;
  l->form = form;
  l->hold = hold;
  init_completion(&l->release);
  l->result = 1;
  l->order = 0;
}

int locker_body(void *arg) {
  auto *l = (struct locker *)arg;
  int r = 0;
  switch (l->form) {
  case lock_form::plain: mutex_lock(l->lock); break;
  case lock_form::interruptible: r = mutex_lock_interruptible(l->lock); break;
  case lock_form::killable: r = mutex_lock_killable(l->lock); break;
  }
  l->result = r;
  if (!r) {
    l->order = ++got_in;
    if (l->hold) wait_for_completion(&l->release);
    mutex_unlock(l->lock);
  }
  do_exit(0);
}

// One attempt on every shape of the owner word.
void t_mutex_attempts(struct ktest *t) {
  static struct mutex m;
  mutex_init(&m);
  // The boot task (now the idle task) stands for another owner.
  const unsigned long me = task_word(current_task), them = task_word(&init_task);
  static const struct {
    bool mine;             // task bits: the caller (else another task); 0 when `free`
    bool free;
    unsigned long flags;
    int taken;
    unsigned long flags_after;  // with the caller in the task bits
  } cases[] = {
      {false, true, 0, 1, 0},
      {false, true, MUTEX_FLAG_WAITERS, 1, MUTEX_FLAG_WAITERS},
      {false, true, MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF, 1, MUTEX_FLAG_WAITERS},
      {false, true, MUTEX_FLAG_PICKUP, 1, MUTEX_FLAG_PICKUP},  // a stray pick-up bit stays
      {true, false, MUTEX_FLAG_WAITERS | MUTEX_FLAG_PICKUP, 1, MUTEX_FLAG_WAITERS},
      {true, false, MUTEX_FLAGS, 1, MUTEX_FLAG_WAITERS},
      {true, false, 0, 0, 0},
      {false, false, MUTEX_FLAG_WAITERS | MUTEX_FLAG_PICKUP, 0, 0},
      {false, false, 0, 0, 0},
  };
  for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
    const auto &c = cases[i];
    unsigned long before = (c.free ? 0 : c.mine ? me : them) | c.flags;
    atomic_long_set(&m.owner, (long)before);
    int taken = mutex_trylock(&m);
    unsigned long after = taken ? me | c.flags_after : before;
    if (taken != c.taken || word(&m) != after)
      KT_FAIL(t, "case %u: %#lx gave %d and %#lx, expected %d and %#lx", i, before, taken, word(&m), c.taken,
              after);
  }
  atomic_long_set(&m.owner, 0);

  // The fast paths: the bare task address, and back to 0.
  mutex_lock(&m);
  KT_EXPECT_EQ(t, word(&m), me);
  KT_EXPECT_TRUE(t, mutex_is_locked(&m));
  KT_EXPECT_EQ(t, mutex_trylock_recursive(&m), 2);
  mutex_unlock(&m);
  KT_EXPECT_EQ(t, word(&m), 0ul);
  KT_EXPECT_FALSE(t, mutex_is_locked(&m));

  // A counter above 1 is decremented without the lock; at 1 it reaches 0 under it.
  atomic_t cnt;
  atomic_set(&cnt, 2);
  KT_EXPECT_EQ(t, atomic_dec_and_mutex_lock(&cnt, &m), 0);
  KT_EXPECT_EQ(t, atomic_read(&cnt), 1);
  KT_EXPECT_FALSE(t, mutex_is_locked(&m));
  KT_EXPECT_EQ(t, atomic_dec_and_mutex_lock(&cnt, &m), 1);
  KT_EXPECT_EQ(t, atomic_read(&cnt), 0);
  KT_EXPECT_EQ(t, word(&m), me);
  mutex_unlock(&m);
}

// Waiters sleep off the run queue; each unlock frees the lock (waiters bit
// kept) and wakes only the oldest.
void t_mutex_wakes_oldest(struct ktest *t) {
  static struct mutex m;
  static struct locker l[2];
  mutex_init(&m);
  got_in = 0;
  mutex_lock(&m);
  struct task_struct *p[2];
  for (int i = 0; i < 2; i++) {
    locker_init(&l[i], &m, lock_form::plain);
    p[i] = start(locker_body, &l[i]);
    KT_ASSERT_TRUE(t, !IS_ERR(p[i]));
    KT_ASSERT_TRUE(t, wait_asleep(p[i], TASK_UNINTERRUPTIBLE));
  }
  KT_EXPECT_EQ(t, word(&m), task_word(current_task) | MUTEX_FLAG_WAITERS);
  mutex_unlock(&m);
  KT_EXPECT_EQ(t, word(&m), MUTEX_FLAG_WAITERS);
  KT_EXPECT_EQ(t, p[0]->state, TASK_RUNNING);
  KT_EXPECT_EQ(t, p[1]->state, TASK_UNINTERRUPTIBLE);
  for (auto q : p) reap(q);
  KT_EXPECT_EQ(t, l[0].order, 1);
  KT_EXPECT_EQ(t, l[1].order, 2);
  KT_EXPECT_EQ(t, word(&m), 0ul);
  KT_EXPECT_TRUE(t, list_empty(&m.waiters));
}

// A woken waiter that lost the lock to a newcomer asks for hand-off; the
// next unlock names it with pick-up, and nobody else can take it meanwhile.
void t_mutex_handoff(struct ktest *t) {
  static struct mutex m;
  static struct locker l;
  mutex_init(&m);
  got_in = 0;
  const unsigned long me = task_word(current_task);
  mutex_lock(&m);
  locker_init(&l, &m, lock_form::plain);
  struct task_struct *w = start(locker_body, &l);
  KT_ASSERT_TRUE(t, !IS_ERR(w));
  KT_ASSERT_TRUE(t, wait_asleep(w, TASK_UNINTERRUPTIBLE));
  mutex_unlock(&m);
  KT_EXPECT_EQ(t, w->state, TASK_RUNNING);
  mutex_lock(&m);  // the newcomer steals it before the waiter runs
  KT_EXPECT_EQ(t, word(&m), me | MUTEX_FLAG_WAITERS);
  KT_ASSERT_TRUE(t, wait_asleep(w, TASK_UNINTERRUPTIBLE));
  KT_EXPECT_EQ(t, word(&m), me | MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF);
  mutex_unlock(&m);
  KT_EXPECT_EQ(t, word(&m), task_word(w) | MUTEX_FLAG_WAITERS | MUTEX_FLAG_PICKUP);
  KT_EXPECT_EQ(t, mutex_trylock(&m), 0);
  reap(w);
  KT_EXPECT_EQ(t, l.result, 0);
  KT_EXPECT_EQ(t, word(&m), 0ul);
}

// Starts a locker child, with a signal already pending when `sig_before`.
struct task_struct *start_locker(struct locker *l, int sig_before) {
  struct task_struct *p = build(0, locker_body, l);
  if (IS_ERR(p)) return p;
  if (sig_before) send_sig(sig_before, p, 1);
  task_ref_get(p);
  sched_start_new_task(p);
  return p;
}

// Signals end interruptible and killable waits with -EINTR; the only
// waiter leaving clears every flag.  A free lock is taken whatever is pending.
void t_mutex_signals(struct ktest *t) {
  static const struct {
    lock_form form;
    int sig;
    bool before;    // pending before the call
    bool free;      // the lock is not held
    int result;
  } cases[] = {
      {lock_form::interruptible, 10, false, false, -EINTR},
      {lock_form::interruptible, 10, true, false, -EINTR},
      {lock_form::interruptible, SIGKILL, false, false, -EINTR},
      {lock_form::killable, 10, false, false, 0},
      {lock_form::killable, SIGKILL, false, false, -EINTR},
      {lock_form::killable, SIGKILL, true, false, -EINTR},
      {lock_form::plain, SIGKILL, false, false, 0},
      {lock_form::killable, SIGKILL, true, true, 0},
      {lock_form::interruptible, 10, true, true, 0},
  };
  static struct mutex m;
  static struct locker l;
  const unsigned long me = task_word(current_task);
  for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
    const auto &c = cases[i];
    mutex_init(&m);
    got_in = 0;
    if (!c.free) mutex_lock(&m);
    locker_init(&l, &m, c.form);
    struct task_struct *p = start_locker(&l, c.before ? c.sig : 0);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    if (!c.before && !c.free) {
      task_test::run_others();
      send_sig(c.sig, p, 1);
    }
    task_test::run_others();
    if (c.result) {
      if (l.result != c.result) KT_FAIL(t, "case %u: result %d", i, l.result);
      if (word(&m) != me) KT_FAIL(t, "case %u: owner word %#lx after the waiter left", i, word(&m));
    } else if (!c.free && l.result != 1) {
      KT_FAIL(t, "case %u: the wait ended (%d)", i, l.result);
    }
    if (!c.free) mutex_unlock(&m);
    reap(p);
    if (!c.result && l.result != 0) KT_FAIL(t, "case %u: result %d after the unlock", i, l.result);
    KT_EXPECT_EQ(t, word(&m), 0ul);
  }
}

// A first waiter that asked for hand-off and then gave up leaves the
// hand-off to the next waiter.
void t_mutex_handoff_after_giving_up(struct ktest *t) {
  static struct mutex m;
  static struct locker first, second;
  mutex_init(&m);
  got_in = 0;
  const unsigned long me = task_word(current_task);
  mutex_lock(&m);
  locker_init(&first, &m, lock_form::interruptible);
  locker_init(&second, &m, lock_form::plain);
  struct task_struct *p1 = start(locker_body, &first);
  KT_ASSERT_TRUE(t, !IS_ERR(p1));
  KT_ASSERT_TRUE(t, wait_asleep(p1, TASK_INTERRUPTIBLE));
  struct task_struct *p2 = start(locker_body, &second);
  KT_ASSERT_TRUE(t, !IS_ERR(p2));
  KT_ASSERT_TRUE(t, wait_asleep(p2, TASK_UNINTERRUPTIBLE));
  wake_up_process(p1);  // woken as first without the lock: asks for hand-off
  KT_ASSERT_TRUE(t, wait_asleep(p1, TASK_INTERRUPTIBLE));
  KT_EXPECT_EQ(t, word(&m), me | MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF);
  send_sig(10, p1, 1);
  reap(p1);
  KT_EXPECT_EQ(t, first.result, -EINTR);
  KT_EXPECT_EQ(t, word(&m), me | MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF);
  mutex_unlock(&m);
  KT_EXPECT_EQ(t, word(&m), task_word(p2) | MUTEX_FLAG_WAITERS | MUTEX_FLAG_PICKUP);
  reap(p2);
  KT_EXPECT_EQ(t, second.result, 0);
}

// ---- wait/wound mutexes --------------------------------------------------------------

void t_ww_already_held(struct ktest *t) {
  DEFINE_WW_CLASS(cls);
  static struct ww_mutex a;
  ww_mutex_init(&a);
  struct acquire_context ctx;
  ww_acquire_init(&ctx, &cls);
  KT_EXPECT_EQ(t, ww_mutex_lock(&a, &ctx), 0);
  KT_EXPECT_EQ(t, ww_mutex_lock(&a, &ctx), -EALREADY);
  KT_EXPECT_EQ(t, ctx.held_count, 1u);
  KT_EXPECT_TRUE(t, a.holder_context == &ctx);
  ww_mutex_unlock(&a);
  KT_EXPECT_EQ(t, ctx.held_count, 0u);
  KT_EXPECT_TRUE(t, a.holder_context == nullptr);
  KT_EXPECT_EQ(t, word(&a.base), 0ul);
}

struct ww_locker {
  struct ww_mutex *lock, *first;  // `first`: taken before `lock` when non-null
  struct acquire_context *ctx;
  int result;
};

int ww_locker_body(void *arg) {
  auto *l = (struct ww_locker *)arg;
  if (l->first) ww_mutex_lock(l->first, l->ctx);
  l->result = ww_mutex_lock(l->lock, l->ctx);
  if (!l->result) ww_mutex_unlock(l->lock);
  if (l->first) ww_mutex_unlock(l->first);
  do_exit(0);
}

// The caller holds a lock with its context; a second transaction meets it.
void t_ww_meeting_holder(struct ktest *t) {
  static const struct {
    bool wait_die;
    bool requester_older;
    bool requester_holds;  // the requester holds another lock of the class
    int immediate;         // the requester's result without waiting (1: it waits)
    bool holder_wounded;
  } cases[] = {
      {true, false, true, -EDEADLK, false},  // younger with locks dies
      {true, false, false, 1, false},        // younger without locks waits
      {true, true, true, 1, false},          // older waits
      {false, true, true, 1, true},          // older with locks wounds the younger holder
      {false, true, false, 1, false},        // older without locks only waits
      {false, false, true, 1, false},        // younger waits
  };
  static struct ww_mutex lock, first, other;
  static struct ww_locker l;
  static struct locker blocker;
  for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
    const auto &c = cases[i];
    struct ww_class cls = {ATOMIC_LONG_INIT(0), c.wait_die};
    struct acquire_context hold, req;
    if (c.requester_older) {
      ww_acquire_init(&req, &cls);
      ww_acquire_init(&hold, &cls);
    } else {
      ww_acquire_init(&hold, &cls);
      ww_acquire_init(&req, &cls);
    }
    ww_mutex_init(&lock);
    ww_mutex_init(&first);
    KT_ASSERT_EQ(t, ww_mutex_lock(&lock, &hold), 0);
    l = {&lock, c.requester_holds ? &first : nullptr, &req, 1};
    struct task_struct *p = start(ww_locker_body, &l);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    task_test::run_others();
    if (l.result != (c.immediate == 1 ? 1 : c.immediate)) KT_FAIL(t, "case %u: result %d at once", i, l.result);
    if (c.immediate != 1 && !list_empty(&lock.base.waiters)) KT_FAIL(t, "case %u: it queued", i);
    if ((hold.wound_flag != 0) != c.holder_wounded) KT_FAIL(t, "case %u: wound flag %u", i, hold.wound_flag);
    if (c.holder_wounded) {
      // The wounded holder's next contended lock makes it back off.
      ww_mutex_init(&other);
      got_in = 0;
      locker_init(&blocker, &other.base, lock_form::plain, true);
      struct task_struct *b = start(locker_body, &blocker);
      KT_ASSERT_TRUE(t, !IS_ERR(b));
      task_test::run_others();
      KT_EXPECT_EQ(t, ww_mutex_lock(&other, &hold), -EDEADLK);
      KT_EXPECT_EQ(t, hold.held_count, 1u);
      complete(&blocker.release);
      reap(b);
    }
    ww_mutex_unlock(&lock);
    reap(p);
    if (c.immediate == 1 && l.result != 0) KT_FAIL(t, "case %u: result %d after the release", i, l.result);
    KT_EXPECT_EQ(t, word(&lock.base), 0ul);
  }
}

// Wait-die: an older transaction queues ahead of younger waiters and wakes
// those that hold locks, which then die.
void t_ww_wait_die_order(struct ktest *t) {
  DEFINE_WD_CLASS(cls);
  static struct ww_mutex lock, first;
  static struct ww_locker old_l, young_l;
  ww_mutex_init(&lock);
  ww_mutex_init(&first);
  struct acquire_context old_ctx, young_ctx;
  ww_acquire_init(&old_ctx, &cls);
  ww_acquire_init(&young_ctx, &cls);
  KT_ASSERT_EQ(t, ww_mutex_lock(&lock, nullptr), 0);  // held without a transaction
  young_l = {&lock, &first, &young_ctx, 1};
  struct task_struct *young = start(ww_locker_body, &young_l);
  KT_ASSERT_TRUE(t, !IS_ERR(young));
  KT_ASSERT_TRUE(t, wait_asleep(young, TASK_UNINTERRUPTIBLE));
  old_l = {&lock, nullptr, &old_ctx, 1};
  struct task_struct *old = start(ww_locker_body, &old_l);
  KT_ASSERT_TRUE(t, !IS_ERR(old));
  reap(young);
  KT_EXPECT_EQ(t, young_l.result, -EDEADLK);
  KT_ASSERT_TRUE(t, wait_asleep(old, TASK_UNINTERRUPTIBLE));
  KT_EXPECT_TRUE(t, list_first_entry(&lock.base.waiters, struct mutex_wait_entry, link)->ctx == &old_ctx);
  ww_mutex_unlock(&lock);
  reap(old);
  KT_EXPECT_EQ(t, old_l.result, 0);
}

const struct ktest_case mutex_cases[] = {
    KTEST_CASE(t_mutex_attempts),
    KTEST_CASE(t_mutex_wakes_oldest),
    KTEST_CASE(t_mutex_handoff),
    KTEST_CASE(t_mutex_signals),
    KTEST_CASE(t_mutex_handoff_after_giving_up),
    KTEST_CASE(t_ww_already_held),
    KTEST_CASE(t_ww_meeting_holder),
    KTEST_CASE(t_ww_wait_die_order),
};

} // namespace

KTEST_SUITE(mutex, mutex_cases);
