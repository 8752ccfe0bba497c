// Tests of the futex hash, word identities and the call's decoding on
// user pages of the test task, and the deadlocks a priority-inheriting
// lock or requeue refuses.
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/futex.h"
#include "nolvo/jhash.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/rtmutex.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "../../tasks/tests/task_test_util.h"
#include "../futex_internal.h"

namespace {

constexpr unsigned long kUser = 0x47b00000ul;

void hash_has_256_buckets_seeded_by_offset(struct ktest *t) {
  KT_EXPECT_EQ(t, futex_queue_count, 256u);
  static const struct futex_ident idents[] = {
      {0x1234, 0x8000, 8}, {0x1234, 0x8000, 8 | FUTEX_OFFSET_MM}, {7, 3, 12 | FUTEX_OFFSET_INODE}, {0, 0, 0}};
  for (const struct futex_ident &id : idents) {
    u32 words[4];
    memcpy(words, &id, sizeof(words));
    u32 want = jhash2(words, 3, words[3]) & 255;
    KT_EXPECT_EQ(t, (long)(futex_bucket_of(&id) - futex_buckets), (long)want);
  }
}

void private_ident_and_address_rules(struct ktest *t) {
  ktest_user_window win(t, kUser);
  if (!win) return;
  struct futex_ident id;
  KT_ASSERT_EQ(t, futex_ident_get((u32 *)(kUser + 0x124), false, &id, false), 0);
  KT_EXPECT_EQ(t, id.base, (u64)(unsigned long)current_task->mm);
  KT_EXPECT_EQ(t, id.page, (u32)kUser);
  KT_EXPECT_EQ(t, id.offset, 0x124u);
  static const struct {
    unsigned long addr;
    int result;
  } cases[] = {{kUser + 2, -EINVAL}, {0xbffffffdul, -EINVAL}, {0xc0000000ul, -EFAULT}, {0xfffffffcul, -EFAULT}};
  for (const auto &c : cases) KT_EXPECT_EQ(t, futex_ident_get((u32 *)c.addr, false, &id, false), c.result);
}

void inode_sequence_assigned_once(struct ktest *t) {
  static struct inode a, b;
  a.i_sequence = b.i_sequence = 0;
  u64 sa = futex_inode_sequence(&a);
  KT_EXPECT_NE(t, sa, 0ull);
  KT_EXPECT_EQ(t, futex_inode_sequence(&a), sa);
  KT_EXPECT_TRUE(t, futex_inode_sequence(&b) > sa);
}

void wait_and_wake_rules(struct ktest *t) {
  ktest_user_window win(t, kUser);
  if (!win) return;
  u32 *word = (u32 *)kUser;
  win.obj<u32>(0) = 5;
  s64 past = ktime_get() - 1;
  static const struct {
    int op;
    u32 val;
    bool timed;
    u32 val3;
    long result;
  } cases[] = {
      {FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 4, false, 0, -EAGAIN},           // the word changed
      {FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 5, false, 0, -EINVAL},   // empty bitset
      {FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 5, true, ~0u, -ETIMEDOUT},
      {FUTEX_WAIT | FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME, 5, false, 0, -ENOSYS},
      {FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME, 4, false, ~0u, -EAGAIN},
      {FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, false, 0, 0},
      {FUTEX_WAKE_BITSET | FUTEX_PRIVATE_FLAG, 1, false, 0, -EINVAL},
      {FUTEX_FD, 0, false, 0, -ENOSYS},
      {13, 0, false, 0, -ENOSYS},
      {FUTEX_WAKE | 0x400, 0, false, 0, -ENOSYS},                        // a stray bit
      {FUTEX_REQUEUE | FUTEX_PRIVATE_FLAG, (u32)-1, false, 0, -EINVAL},  // negative count
      {FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG, 1, false, 6, -EAGAIN},
  };
  for (const auto &c : cases) {
    long r = futex_do_op(word, c.op, c.val, c.timed ? &past : nullptr, word + 1, 1, c.val3);
    KT_EXPECT_EQ(t, r, c.result);
  }
}

void wake_op_compare_and_shift(struct ktest *t) {
  ktest_user_window win(t, kUser);
  if (!win) return;
  u32 *w1 = (u32 *)kUser, *w2 = w1 + 1;
  auto encode = [](u32 op, u32 cmp, u32 oparg, u32 cmparg) { return op << 28 | cmp << 24 | oparg << 12 | cmparg; };
  // An unknown comparison modifies word 2, wakes nobody and fails.
  win.obj<u32>(4) = 0;
  KT_EXPECT_EQ(t, futex_do_op(w1, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 1, nullptr, w2, 1, encode(1, 8, 1, 0)),
               (long)-ENOSYS);
  KT_EXPECT_EQ(t, win.obj<u32>(4), 1u);
  // Add 1 to a word holding 0 with "equal 0": the comparison holds.
  win.obj<u32>(4) = 0;
  KT_EXPECT_EQ(t, futex_do_op(w1, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 1, nullptr, w2, 1, encode(1, 0, 1, 0)), 0L);
  KT_EXPECT_EQ(t, win.obj<u32>(4), 1u);
  // A shift count of 40 is reported and taken as 8.
  ktest_capture_buffer<512> cap;
  cap.start();
  long r = futex_do_op(w1, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 1, nullptr, w2, 1, encode(8, 0, 40, 0));
  cap.stop();
  KT_EXPECT_EQ(t, r, 0L);
  KT_EXPECT_EQ(t, win.obj<u32>(4), 256u);
  KT_EXPECT_TRUE(t, cap.has("futex_wake_op: "));
  KT_EXPECT_TRUE(t, cap.has(" tries to shift op by 40; fix this program"));
  // An unknown operation.
  KT_EXPECT_EQ(t, futex_do_op(w1, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 1, nullptr, w2, 1, encode(5, 0, 0, 0)),
               (long)-ENOSYS);
}


// ---- deadlocks refused on priority-inheriting words ---------------------------------------

// The lock the word's owner (a child) waits for, held by whoever would
// then wait on the word: a cycle the lock call must refuse.
struct rt_mutex cycle_lock;
u32 *requeue_word1, *requeue_word2;
long requeue_waiter_result;

int cycle_lock_body(void *) {
  rt_mutex_lock(&cycle_lock);
  rt_mutex_unlock(&cycle_lock);
  do_exit(0);
}

// Holds the cycle lock while it waits on word 1 to be requeued onto word 2.
int requeue_waiter_body(void *) {
  rt_mutex_lock(&cycle_lock);
  requeue_waiter_result = futex_do_op(requeue_word1, FUTEX_WAIT_REQUEUE_PI | FUTEX_PRIVATE_FLAG, 0, nullptr,
                                      requeue_word2, 0, 0);
  rt_mutex_unlock(&cycle_lock);
  do_exit(0);
}

// The word's owner, a child, stands in for a user thread while it waits
// on the cycle lock; the owner is put back afterwards.
struct task_struct *start_word_owner(struct ktest *t) {
  struct task_struct *owner = task_test::start(cycle_lock_body, nullptr);
  if (IS_ERR(owner)) return owner;
  KT_EXPECT_TRUE(t, task_test::wait_asleep(owner, TASK_UNINTERRUPTIBLE));
  owner->flags &= ~PF_KTHREAD;
  return owner;
}

// A task whose waiter was left behind on a lock it no longer waits for.
bool waiter_left_queued(struct ktest *t, struct task_struct *p, const char *who) {
  if (!READ_ONCE(p->blocked_on_waiter)) return false;
  KT_FAIL(t, "%s still counts as queued on a lock", who);
  p->blocked_on_waiter = nullptr;  // a stale record on its stack
  return true;
}

// Locking a word whose owner waits for a lock the caller holds answers
// -EDEADLK and leaves nothing of the caller queued.
void pi_lock_deadlock_leaves_no_waiter(struct ktest *t) {
  ktest_user_window win(t, kUser);
  if (!win) return;
  rt_mutex_init(&cycle_lock);
  rt_mutex_lock(&cycle_lock);
  struct task_struct *owner = start_word_owner(t);
  if (IS_ERR(owner)) {
    rt_mutex_unlock(&cycle_lock);
    KT_FAIL(t, "no child");
    return;
  }
  win.obj<u32>(0) = (u32)owner->thread_id;
  long r = futex_do_op((u32 *)kUser, FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0, nullptr, nullptr, 0, 0);
  owner->flags |= PF_KTHREAD;
  KT_EXPECT_EQ(t, r, (long)-EDEADLK);
  KT_EXPECT_EQ(t, win.obj<u32>(0), (u32)owner->thread_id | FUTEX_WAITERS);
  waiter_left_queued(t, current_task, "the caller");
  KT_EXPECT_TRUE(t, owner->owned_lock_waiters.leftmost == nullptr);
  rt_mutex_unlock(&cycle_lock);
  task_test::reap(owner);
}

// A requeue onto a word whose owner waits for a lock the waiter holds
// answers -EDEADLK and leaves the waiter on word 1 only.
void requeue_pi_deadlock_leaves_no_waiter(struct ktest *t) {
  ktest_user_window win(t, kUser);
  if (!win) return;
  requeue_word1 = (u32 *)kUser;
  requeue_word2 = (u32 *)kUser + 1;
  win.obj<u32>(0) = 0;
  rt_mutex_init(&cycle_lock);
  requeue_waiter_result = 1;
  struct task_struct *waiter = task_test::start(requeue_waiter_body, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(waiter));
  KT_EXPECT_TRUE(t, task_test::wait_asleep(waiter, TASK_INTERRUPTIBLE));
  struct task_struct *owner = start_word_owner(t);
  if (!IS_ERR(owner)) {
    win.obj<u32>(4) = (u32)owner->thread_id;
    long r = futex_do_op(requeue_word1, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE_FLAG, 1, nullptr, requeue_word2, 1, 0);
    owner->flags |= PF_KTHREAD;
    KT_EXPECT_EQ(t, r, (long)-EDEADLK);
    waiter_left_queued(t, waiter, "the requeued waiter");
    KT_EXPECT_TRUE(t, owner->owned_lock_waiters.leftmost == nullptr);
  }
  // Still on word 1: a signal ends its wait.
  KT_EXPECT_EQ(t, send_sig(SIGUSR1, waiter, 1), 0);
  if (!IS_ERR(owner)) task_test::reap(owner);
  task_test::reap(waiter);
  KT_EXPECT_EQ(t, requeue_waiter_result, (long)-ERESTARTNOINTR);
}

// A waiter queues at its own priority, not at one lent to it by a task
// waiting for a lock it holds.
void waiter_queues_at_normal_priority(struct ktest *t) {
  rt_mutex_init(&cycle_lock);
  rt_mutex_lock(&cycle_lock);
  struct task_struct *rt = task_test::build(0, cycle_lock_body, nullptr);
  if (IS_ERR(rt)) {
    rt_mutex_unlock(&cycle_lock);
    KT_FAIL(t, "no child");
    return;
  }
  struct sched_param sp = {10};
  KT_EXPECT_EQ(t, sched_setscheduler_unchecked(rt, SCHED_FIFO, &sp), 0);
  task_ref_get(rt);
  sched_start_new_task(rt);
  KT_EXPECT_TRUE(t, task_test::wait_asleep(rt, TASK_UNINTERRUPTIBLE));
  KT_EXPECT_LT(t, current_task->active_prio, current_task->base_prio);  // boosted
  struct futex_waiter w;
  futex_waiter_init(&w, FUTEX_BITSET_MATCH_ANY);
  KT_EXPECT_EQ(t, w.node.prio, min(current_task->base_prio, 100));
  rt_mutex_unlock(&cycle_lock);
  task_test::reap(rt);
}

const struct ktest_case futex_cases[] = {
    KTEST_CASE(hash_has_256_buckets_seeded_by_offset),
    KTEST_CASE(private_ident_and_address_rules),
    KTEST_CASE(inode_sequence_assigned_once),
    KTEST_CASE(wait_and_wake_rules),
    KTEST_CASE(wake_op_compare_and_shift),
    KTEST_CASE(pi_lock_deadlock_leaves_no_waiter),
    KTEST_CASE(requeue_pi_deadlock_leaves_no_waiter),
    KTEST_CASE(waiter_queues_at_normal_priority),
};

}  // namespace

KTEST_SUITE(futex, futex_cases);
