// Tests of the line-discipline semaphore and the tty lock: the count
// word, writer preference over new readers, time-outs of readers and
// writers, and a lock call on a tty whose magic is wrong.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/tty.h"
#include "nolvo/sched/task.h"
#include "../../../kernel/tasks/tests/task_test_util.h"

namespace {

using task_test::reap;
using task_test::run_until;
using task_test::start;
using task_test::wait_asleep;

struct locker {
  struct ld_semaphore *sem;
  bool writer;
  long timeout;
  int result;     // -1 until the lock call returned
  bool release;   // set by the test to let the holder go
  int order;
};
int entered;

int locker_body(void *arg) {
  auto *l = (struct locker *)arg;
  int r = l->writer ? ldsem_down_write(l->sem, l->timeout) : ldsem_down_read(l->sem, l->timeout);
  if (r) l->order = ++entered;
  WRITE_ONCE(l->result, r);
  if (r) {
    while (!READ_ONCE(l->release)) schedule_timeout_uninterruptible(1);
    if (l->writer)
      ldsem_up_write(l->sem);
    else
      ldsem_up_read(l->sem);
  }
  do_exit(0);
}

struct task_struct *start_locker(struct locker *l, struct ld_semaphore *sem, bool writer, long timeout) {
  *l = {sem, writer, timeout, -1, false, 0};
  return start(locker_body, l);
}

int count_of(struct ld_semaphore *s) { return atomic_read(&s->count); }

// A fresh semaphore held by this test as a reader, with a writer started
// and asleep behind it; null (the failure reported) if either step fails.
struct task_struct *reader_holds_writer_sleeps(struct ktest *t, struct ld_semaphore *s, struct locker *w) {
  ldsem_init(s);
  entered = 0;
  if (!KT_EXPECT_EQ(t, ldsem_down_read(s, MAX_SCHEDULE_TIMEOUT), 1)) return nullptr;
  struct task_struct *pw = start_locker(w, s, true, MAX_SCHEDULE_TIMEOUT);
  if (!KT_EXPECT_TRUE(t, !IS_ERR(pw))) return nullptr;
  if (!KT_EXPECT_TRUE(t, wait_asleep(pw, TASK_UNINTERRUPTIBLE))) return nullptr;
  return pw;
}

} // namespace

static void t_ldsem_counts(struct ktest *t) {
  static struct ld_semaphore s;
  ldsem_init(&s);
  KT_EXPECT_EQ(t, ldsem_down_read(&s, MAX_SCHEDULE_TIMEOUT), 1);
  KT_EXPECT_EQ(t, ldsem_down_read_trylock(&s), 1);
  KT_EXPECT_EQ(t, count_of(&s), 2);
  KT_EXPECT_EQ(t, ldsem_down_write_trylock(&s), 0);
  ldsem_up_read(&s);
  ldsem_up_read(&s);
  KT_EXPECT_EQ(t, count_of(&s), 0);
  KT_EXPECT_EQ(t, ldsem_down_write(&s, 500), 1);
  KT_EXPECT_EQ(t, count_of(&s), LDSEM_WRITE_BIAS);
  KT_EXPECT_EQ(t, (unsigned int)count_of(&s), 0xffff0001u);
  KT_EXPECT_EQ(t, ldsem_down_read_trylock(&s), 0);
  KT_EXPECT_EQ(t, ldsem_down_write_trylock(&s), 0);
  ldsem_up_write(&s);
  KT_EXPECT_EQ(t, count_of(&s), 0);
}

// With a writer waiting, a new reader sleeps although a reader holds the
// semaphore; the holder's release lets the writer in, the writer's the reader.
static void t_ldsem_writer_preference(struct ktest *t) {
  static struct ld_semaphore s;
  static struct locker w, r;
  struct task_struct *pw = reader_holds_writer_sleeps(t, &s, &w);
  if (!pw) return;
  KT_EXPECT_EQ(t, count_of(&s), 1 + LDSEM_WAIT_BIAS);
  struct task_struct *pr = start_locker(&r, &s, false, MAX_SCHEDULE_TIMEOUT);
  KT_ASSERT_TRUE(t, !IS_ERR(pr));
  KT_ASSERT_TRUE(t, wait_asleep(pr, TASK_UNINTERRUPTIBLE));
  KT_EXPECT_EQ(t, s.queued_readers, 1);
  KT_EXPECT_EQ(t, READ_ONCE(r.result), -1);
  KT_EXPECT_EQ(t, ldsem_down_read_trylock(&s), 0);

  ldsem_up_read(&s);
  KT_EXPECT_TRUE(t, run_until([] { return READ_ONCE(w.result) == 1; }));
  KT_EXPECT_EQ(t, READ_ONCE(r.result), -1);
  WRITE_ONCE(w.release, true);
  KT_EXPECT_TRUE(t, run_until([] { return READ_ONCE(r.result) == 1; }));
  KT_EXPECT_EQ(t, w.order, 1);
  KT_EXPECT_EQ(t, r.order, 2);
  WRITE_ONCE(r.release, true);
  reap(pw);
  reap(pr);
  KT_EXPECT_EQ(t, count_of(&s), 0);
  KT_EXPECT_TRUE(t, list_empty(&s.read_wait) && list_empty(&s.write_wait));
}

// A writer that times out while readers are queued behind it wakes them;
// a reader that times out behind a writer takes its wait bias back.
static void t_ldsem_timeouts(struct ktest *t) {
  static struct ld_semaphore s;
  static struct locker w, r;
  ldsem_init(&s);
  entered = 0;
  KT_ASSERT_EQ(t, ldsem_down_read(&s, MAX_SCHEDULE_TIMEOUT), 1);
  // Timed from before the writer starts: on a busy host its 20 ticks can
  // pass before the reader is queued.
  unsigned long start_tick = jiffies;
  struct task_struct *pw = start_locker(&w, &s, true, 20);
  KT_ASSERT_TRUE(t, !IS_ERR(pw));
  KT_ASSERT_TRUE(t, wait_asleep(pw, TASK_UNINTERRUPTIBLE));
  struct task_struct *pr = start_locker(&r, &s, false, MAX_SCHEDULE_TIMEOUT);
  KT_ASSERT_TRUE(t, !IS_ERR(pr));
  KT_ASSERT_TRUE(t, wait_asleep(pr, TASK_UNINTERRUPTIBLE));
  KT_EXPECT_TRUE(t, run_until([] { return READ_ONCE(w.result) == 0 && READ_ONCE(r.result) == 1; }, 500));
  KT_EXPECT_GE(t, jiffies - start_tick, 20ul);
  KT_EXPECT_EQ(t, count_of(&s), 2);  // this reader and the woken one
  WRITE_ONCE(r.release, true);
  reap(pw);
  reap(pr);
  ldsem_up_read(&s);
  KT_EXPECT_EQ(t, count_of(&s), 0);

  // A reader behind a writer gives up after its time-out.
  KT_ASSERT_EQ(t, ldsem_down_write(&s, 500), 1);
  unsigned long before = jiffies;
  KT_EXPECT_EQ(t, ldsem_down_read_trylock(&s), 0);
  struct task_struct *pr2 = start_locker(&r, &s, false, 5);
  KT_ASSERT_TRUE(t, !IS_ERR(pr2));
  KT_EXPECT_TRUE(t, run_until([] { return READ_ONCE(r.result) == 0; }, 500));
  KT_EXPECT_GE(t, jiffies - before, 5ul);
  KT_EXPECT_EQ(t, count_of(&s), LDSEM_WRITE_BIAS);
  KT_EXPECT_EQ(t, s.queued_readers, 0);
  reap(pr2);
  // A writer behind a writer times out too and leaves no bias.
  KT_EXPECT_EQ(t, ldsem_down_write(&s, 3), 0);
  KT_EXPECT_EQ(t, count_of(&s), LDSEM_WRITE_BIAS);
  ldsem_up_write(&s);
  KT_EXPECT_EQ(t, count_of(&s), 0);
}

// Locking a tty whose magic is wrong warns and returns without locking.
static void t_tty_lock_bad_magic(struct ktest *t) {
  static struct tty tty;
  static char buf[1024];
  static struct ktest_capture cap;
  memset(&tty, 0, sizeof(tty));
  mutex_init(&tty.legacy_mutex);
  refcount_set(&tty.kref, 1);
  ktest_capture_begin(&cap, buf, sizeof(buf));
  tty_lock(&tty);
  ktest_capture_end(&cap);
  KT_EXPECT_TRUE(t, strstr(buf, "L Bad ") != nullptr);
  KT_EXPECT_FALSE(t, mutex_is_locked(&tty.legacy_mutex));
  KT_EXPECT_EQ(t, refcount_read(&tty.kref), 1);

  tty.magic = TTY_MAGIC;
  tty_lock(&tty);
  KT_EXPECT_TRUE(t, mutex_is_locked(&tty.legacy_mutex));
  KT_EXPECT_EQ(t, refcount_read(&tty.kref), 2);
  tty_unlock(&tty);
  KT_EXPECT_FALSE(t, mutex_is_locked(&tty.legacy_mutex));
  KT_EXPECT_EQ(t, refcount_read(&tty.kref), 1);
}

// A reader that queues while no holder is active, behind a writer that
// sleeps (its last wake-up found this reader's bias and gave up), wakes
// that writer itself: the writer goes first, then the reader.
static void t_ldsem_reader_wakes_idle_writer(struct ktest *t) {
  static struct ld_semaphore s;
  static struct locker w, r;
  struct task_struct *pw = reader_holds_writer_sleeps(t, &s, &w);
  if (!pw) return;
  // The holder goes without waking the writer: the writer's wake-up came
  // and went while a new reader's bias stood in the count.
  atomic_add(-LDSEM_ACTIVE_BIAS, &s.count);
  KT_EXPECT_EQ(t, count_of(&s), LDSEM_WAIT_BIAS);
  struct task_struct *pr = start_locker(&r, &s, false, MAX_SCHEDULE_TIMEOUT);
  KT_ASSERT_TRUE(t, !IS_ERR(pr));
  bool writer_in = run_until([] { return READ_ONCE(w.result) == 1; });
  KT_EXPECT_TRUE(t, writer_in);
  if (!writer_in) {  // both asleep with nobody holding: let them go
    atomic_add(LDSEM_ACTIVE_BIAS, &s.count);
    ldsem_up_read(&s);
  }
  WRITE_ONCE(w.release, true);
  KT_EXPECT_TRUE(t, run_until([] { return READ_ONCE(r.result) == 1; }));
  KT_EXPECT_EQ(t, w.order, 1);
  KT_EXPECT_EQ(t, r.order, 2);
  WRITE_ONCE(r.release, true);
  reap(pw);
  reap(pr);
  KT_EXPECT_EQ(t, count_of(&s), 0);
  KT_EXPECT_TRUE(t, list_empty(&s.read_wait) && list_empty(&s.write_wait));
}

static const struct ktest_case ldsem_cases[] = {
    KTEST_CASE(t_ldsem_counts),
    KTEST_CASE(t_ldsem_writer_preference),
    KTEST_CASE(t_ldsem_timeouts),
    KTEST_CASE(t_tty_lock_bad_magic),
    KTEST_CASE(t_ldsem_reader_wakes_idle_writer),
};
KTEST_SUITE(tty_ldsem, ldsem_cases);
