// Reader-writer semaphore tests: the count word through the fast paths,
// readers queued behind writers and let in together, batches of at most
// 256 readers, the writer's hand-off after a tick, signals, downgrading,
// and the per-CPU reader-writer semaphore.
#include "nolvo/kernel.h"
#include "nolvo/completion.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/percpu-rwsem.h"
#include "nolvo/rwsem.h"
#include "nolvo/signal.h"
#include "nolvo/sched/task.h"
#include "../../tasks/tests/task_test_util.h"

namespace {

using task_test::build;
using task_test::reap;
using task_test::start;
using task_test::wait_asleep;

inline long count_of(const struct rwsem *s) { return atomic_long_read(&s->count); }

enum class rw_op { read, read_interruptible, read_killable, write, write_killable };

struct rw_locker {
  struct rwsem *sem;
  rw_op op;
  struct completion *release;  // held until completed, when non-null
  int result;                  // 1 until the lock call returned
  int order;
};
int entered;

int rw_body(void *arg) {
  auto *l = (struct rw_locker *)arg;
  int r = 0;
  bool reader = l->op != rw_op::write && l->op != rw_op::write_killable;
  switch (l->op) {
  case rw_op::read: down_read(l->sem); break;
  case rw_op::read_interruptible: r = down_read_interruptible(l->sem); break;
  case rw_op::read_killable: r = down_read_killable(l->sem); break;
  case rw_op::write: down_write(l->sem); break;
  case rw_op::write_killable: r = down_write_killable(l->sem); break;
  }
  l->result = r;
  if (!r) {
    l->order = ++entered;
    if (l->release) wait_for_completion(l->release);
    if (reader)
      up_read(l->sem);
    else
      up_write(l->sem);
  }
  do_exit(0);
}

struct task_struct *start_locker(struct rw_locker *l, struct rwsem *sem, rw_op op, struct completion *release) {
  *l = {sem, op, release, 1, 0};
  return start(rw_body, l);
}

unsigned int waiter_count(struct rwsem *s) {
  unsigned int n = 0;
  struct list_head *p;
  for (p = s->waiters.next; p != &s->waiters; p = p->next) n++;
  return n;
}

void t_rwsem_fast_paths(struct ktest *t) {
  static struct rwsem s;
  init_rwsem(&s);
  const unsigned long me = (unsigned long)current_task;
  down_read(&s);
  KT_EXPECT_EQ(t, down_read_trylock(&s), 1);
  KT_EXPECT_EQ(t, count_of(&s), 2 * RWSEM_READER_BIAS);
  KT_EXPECT_EQ(t, (unsigned long)atomic_long_read(&s.owner), me | RWSEM_OWNER_READER);
  KT_EXPECT_EQ(t, down_write_trylock(&s), 0);
  up_read(&s);
  up_read(&s);
  KT_EXPECT_EQ(t, count_of(&s), 0L);
  down_write(&s);
  KT_EXPECT_EQ(t, count_of(&s), RWSEM_WRITER_LOCKED);
  KT_EXPECT_EQ(t, (unsigned long)atomic_long_read(&s.owner), me);
  KT_EXPECT_EQ(t, down_read_trylock(&s), 0);
  KT_EXPECT_EQ(t, down_write_trylock(&s), 0);
  downgrade_write(&s);
  KT_EXPECT_EQ(t, count_of(&s), RWSEM_READER_BIAS);
  KT_EXPECT_EQ(t, (unsigned long)atomic_long_read(&s.owner), me | RWSEM_OWNER_READER);
  up_read(&s);
  KT_EXPECT_EQ(t, count_of(&s), 0L);
}

// A write hold is known by its holder only: not while read-held, not by
// another task, not after the release; a writer in another task is its own.
void t_rwsem_write_held_by(struct ktest *t) {
  static struct rwsem s;
  static struct rw_locker l;
  static struct completion release;
  init_rwsem(&s);
  init_completion(&release);
  KT_EXPECT_FALSE(t, rwsem_write_held_by(&s, current_task));
  down_read(&s);
  KT_EXPECT_FALSE(t, rwsem_write_held_by(&s, current_task));
  up_read(&s);
  down_write(&s);
  KT_EXPECT_TRUE(t, rwsem_write_held_by(&s, current_task));
  up_write(&s);
  KT_EXPECT_FALSE(t, rwsem_write_held_by(&s, current_task));
  entered = 0;
  struct task_struct *p = start_locker(&l, &s, rw_op::write, &release);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  while (!READ_ONCE(l.order)) schedule();  // it holds the lock until the release
  KT_EXPECT_TRUE(t, rwsem_write_held_by(&s, p));
  KT_EXPECT_FALSE(t, rwsem_write_held_by(&s, current_task));
  complete(&release);
  reap(p);
  KT_EXPECT_FALSE(t, rwsem_write_held_by(&s, p));
}

// Readers arriving while a writer holds it queue (the first sets the
// waiters bit); the writer's release lets all of them in together.  A
// reader arriving at a read-held lock with a writer queued sleeps behind it.
void t_rwsem_readers_queue(struct ktest *t) {
  static struct rwsem s;
  static struct rw_locker l[4];
  init_rwsem(&s);
  entered = 0;
  down_write(&s);
  struct task_struct *p[3];
  for (int i = 0; i < 3; i++) {
    p[i] = start_locker(&l[i], &s, rw_op::read, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(p[i]));
    KT_ASSERT_TRUE(t, wait_asleep(p[i], TASK_UNINTERRUPTIBLE));
    if (i == 0) KT_EXPECT_EQ(t, count_of(&s), RWSEM_WRITER_LOCKED | RWSEM_FLAG_WAITERS);
  }
  up_write(&s);
  KT_EXPECT_EQ(t, count_of(&s), 3 * RWSEM_READER_BIAS);
  for (auto q : p) KT_EXPECT_EQ(t, q->state, TASK_RUNNING);
  for (auto q : p) reap(q);
  KT_EXPECT_EQ(t, entered, 3);
  KT_EXPECT_EQ(t, count_of(&s), 0L);

  // Read-held with a writer queued: a new reader queues behind the writer.
  entered = 0;
  down_read(&s);
  struct task_struct *w = start_locker(&l[0], &s, rw_op::write, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(w));
  KT_ASSERT_TRUE(t, wait_asleep(w, TASK_UNINTERRUPTIBLE));
  struct task_struct *r = start_locker(&l[1], &s, rw_op::read, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(r));
  KT_ASSERT_TRUE(t, wait_asleep(r, TASK_UNINTERRUPTIBLE));
  KT_EXPECT_EQ(t, count_of(&s), RWSEM_READER_BIAS | RWSEM_FLAG_WAITERS);
  up_read(&s);
  reap(w);
  reap(r);
  KT_EXPECT_EQ(t, l[0].order, 1);
  KT_EXPECT_EQ(t, l[1].order, 2);
  KT_EXPECT_EQ(t, count_of(&s), 0L);
}

// 300 readers behind a writer: its release lets 256 in; the other 44 stay
// queued until all 256 have left, and then go in together.
void t_rwsem_reader_batches(struct ktest *t) {
  constexpr int readers = 300;
  static struct rwsem s;
  static struct rw_locker l[readers];
  static struct task_struct *p[readers];
  static struct completion release;
  init_rwsem(&s);
  init_completion(&release);
  entered = 0;
  down_write(&s);
  for (int i = 0; i < readers; i++) {
    p[i] = start_locker(&l[i], &s, rw_op::read, &release);
    KT_ASSERT_TRUE(t, !IS_ERR(p[i]));
  }
  for (auto q : p) KT_ASSERT_TRUE(t, wait_asleep(q, TASK_UNINTERRUPTIBLE));
  KT_EXPECT_EQ(t, waiter_count(&s), (unsigned int)readers);
  up_write(&s);
  KT_EXPECT_EQ(t, count_of(&s), RWSEM_MAX_READERS_WAKEUP * RWSEM_READER_BIAS | RWSEM_FLAG_WAITERS);
  task_test::run_until([&] { return entered >= RWSEM_MAX_READERS_WAKEUP; });
  task_test::run_others();
  KT_EXPECT_EQ(t, entered, RWSEM_MAX_READERS_WAKEUP);
  KT_EXPECT_EQ(t, waiter_count(&s), (unsigned int)(readers - RWSEM_MAX_READERS_WAKEUP));
  complete_all(&release);
  for (auto q : p) reap(q);
  KT_EXPECT_EQ(t, entered, readers);
  int late = 0;
  for (auto &x : l) late += x.order > RWSEM_MAX_READERS_WAKEUP;
  KT_EXPECT_EQ(t, late, readers - RWSEM_MAX_READERS_WAKEUP);
  for (int i = 0; i < RWSEM_MAX_READERS_WAKEUP; i++)
    if (l[i].order > RWSEM_MAX_READERS_WAKEUP) KT_FAIL(t, "reader %d of the first batch came late", i);
  KT_EXPECT_EQ(t, count_of(&s), 0L);
}

// A writer queued first for more than a tick asks for hand-off when it
// wakes; behind a reader it queues again with the bit set, behind a writer
// too (it may not take a lock that another writer still holds).  Readers
// then fail to get in and queue, and the writer gets the lock before them.
void t_rwsem_writer_handoff(struct ktest *t) {
  static struct rwsem s;
  static struct rw_locker wl, rl;
  for (int pass = 0; pass < 2; pass++) {
    const bool hold_for_write = pass == 1;
    init_rwsem(&s);
    entered = 0;
    if (hold_for_write)
      down_write(&s);
    else
      down_read(&s);
    const long held = hold_for_write ? RWSEM_WRITER_LOCKED : RWSEM_READER_BIAS;
    struct task_struct *w = start_locker(&wl, &s, rw_op::write, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(w));
    KT_ASSERT_TRUE(t, wait_asleep(w, TASK_UNINTERRUPTIBLE));
    KT_EXPECT_EQ(t, count_of(&s), held | RWSEM_FLAG_WAITERS);
    unsigned long queued_at = jiffies;
    while (!time_after(jiffies, queued_at + 1)) schedule();
    wake_up_process(w);
    KT_ASSERT_TRUE(t, wait_asleep(w, TASK_UNINTERRUPTIBLE));
    KT_EXPECT_EQ(t, wl.result, 1);
    KT_EXPECT_EQ(t, count_of(&s), held | RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF);
    // Woken again with the bit already set: it still waits.
    wake_up_process(w);
    KT_ASSERT_TRUE(t, wait_asleep(w, TASK_UNINTERRUPTIBLE));
    KT_EXPECT_EQ(t, count_of(&s), held | RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF);
    KT_EXPECT_EQ(t, down_read_trylock(&s), 0);
    struct task_struct *r = start_locker(&rl, &s, rw_op::read, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(r));
    KT_ASSERT_TRUE(t, wait_asleep(r, TASK_UNINTERRUPTIBLE));
    if (hold_for_write)
      up_write(&s);
    else
      up_read(&s);
    reap(w);
    reap(r);
    KT_EXPECT_EQ(t, wl.order, 1);
    KT_EXPECT_EQ(t, rl.order, 2);
    KT_EXPECT_EQ(t, count_of(&s), 0L);
  }
}

// A signal ends an interruptible or killable wait; the only waiter leaving
// clears the waiters and hand-off bits.  A killable reader killed after
// the lock was granted to it keeps the lock.
void t_rwsem_signals(struct ktest *t) {
  static const struct {
    rw_op op;
    bool hold_for_write;  // the test holds it for writing (else for reading)
    int sig;
    int result;           // 1: the signal does not end the wait
  } cases[] = {
      {rw_op::read_interruptible, true, 10, -EINTR},
      {rw_op::read_killable, true, 10, 1},
      {rw_op::read_killable, true, SIGKILL, -EINTR},
      {rw_op::write_killable, false, SIGKILL, -EINTR},
      {rw_op::write_killable, true, 10, 1},
  };
  static struct rwsem s;
  static struct rw_locker l;
  for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
    const auto &c = cases[i];
    init_rwsem(&s);
    entered = 0;
    if (c.hold_for_write)
      down_write(&s);
    else
      down_read(&s);
    long held = count_of(&s);
    struct task_struct *p = start_locker(&l, &s, c.op, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    task_test::run_others();
    send_sig(c.sig, p, 1);
    task_test::run_others();
    if (l.result != c.result) KT_FAIL(t, "case %u: result %d", i, l.result);
    if (c.result != 1 && count_of(&s) != held) KT_FAIL(t, "case %u: count %#lx left", i, count_of(&s));
    if (c.hold_for_write)
      up_write(&s);
    else
      up_read(&s);
    reap(p);
    if (c.result == 1 && l.result != 0) KT_FAIL(t, "case %u: result %d after the release", i, l.result);
    KT_EXPECT_EQ(t, count_of(&s), 0L);
  }

  // Granted, then killed before it ran: the grant wins.
  init_rwsem(&s);
  entered = 0;
  down_write(&s);
  struct task_struct *p = start_locker(&l, &s, rw_op::read_killable, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_ASSERT_TRUE(t, wait_asleep(p, TASK_KILLABLE));
  up_write(&s);
  KT_EXPECT_EQ(t, count_of(&s), RWSEM_READER_BIAS);
  send_sig(SIGKILL, p, 1);
  reap(p);
  KT_EXPECT_EQ(t, l.result, 0);
  KT_EXPECT_EQ(t, l.order, 1);
  KT_EXPECT_EQ(t, count_of(&s), 0L);
}

// Downgrading lets queued readers in at once while the caller keeps a read hold.
void t_rwsem_downgrade(struct ktest *t) {
  static struct rwsem s;
  static struct rw_locker l[2];
  static struct completion release;
  init_rwsem(&s);
  init_completion(&release);
  entered = 0;
  down_write(&s);
  struct task_struct *p[2];
  for (int i = 0; i < 2; i++) {
    p[i] = start_locker(&l[i], &s, rw_op::read, &release);
    KT_ASSERT_TRUE(t, !IS_ERR(p[i]));
    KT_ASSERT_TRUE(t, wait_asleep(p[i], TASK_UNINTERRUPTIBLE));
  }
  downgrade_write(&s);
  KT_EXPECT_EQ(t, count_of(&s), 3 * RWSEM_READER_BIAS);
  task_test::run_others();
  KT_EXPECT_EQ(t, entered, 2);
  up_read(&s);
  complete_all(&release);
  for (auto q : p) reap(q);
  KT_EXPECT_EQ(t, count_of(&s), 0L);
}

// ---- per-CPU reader-writer semaphores ------------------------------------------------

struct pcpu_locker {
  struct percpu_rwsem *sem;
  bool writer;
  int order;
};

int pcpu_body(void *arg) {
  auto *l = (struct pcpu_locker *)arg;
  if (l->writer)
    percpu_down_write(l->sem);
  else
    percpu_down_read(l->sem);
  l->order = ++entered;
  if (l->writer)
    percpu_up_write(l->sem);
  else
    percpu_up_read(l->sem);
  do_exit(0);
}

// Readers pay an increment while no writer is about; a writer waits in its
// slot for the reader inside and holds off new readers until it leaves.
void t_percpu_rwsem(struct ktest *t) {
  static struct percpu_rwsem ps;
  static struct pcpu_locker wl, rl;
  KT_ASSERT_EQ(t, percpu_init_rwsem(&ps), 0);
  entered = 0;
  percpu_down_read(&ps);
  KT_EXPECT_TRUE(t, rcu_sync_is_idle(&ps.rss));
  KT_EXPECT_EQ(t, *this_cpu_ptr(ps.reader_count), 1ul);

  wl = {&ps, true, 0};
  struct task_struct *w = start(pcpu_body, &wl);
  KT_ASSERT_TRUE(t, !IS_ERR(w));
  KT_ASSERT_TRUE(t, wait_asleep(w, TASK_UNINTERRUPTIBLE));
  KT_EXPECT_FALSE(t, rcu_sync_is_idle(&ps.rss));
  KT_EXPECT_EQ(t, atomic_read(&ps.block), 1);
  KT_EXPECT_TRUE(t, ps.writer_slot.task == w);
  KT_EXPECT_FALSE(t, percpu_down_read_trylock(&ps));

  rl = {&ps, false, 0};
  struct task_struct *r = start(pcpu_body, &rl);
  KT_ASSERT_TRUE(t, !IS_ERR(r));
  KT_ASSERT_TRUE(t, wait_asleep(r, TASK_UNINTERRUPTIBLE));

  percpu_up_read(&ps);  // the last reader out wakes the writer
  reap(w);
  reap(r);
  KT_EXPECT_EQ(t, wl.order, 1);
  KT_EXPECT_EQ(t, rl.order, 2);
  KT_EXPECT_EQ(t, atomic_read(&ps.block), 0);
  KT_EXPECT_EQ(t, *this_cpu_ptr(ps.reader_count), 0ul);
  // Teardown waits for the switch to go back to idle.
  percpu_free_rwsem(&ps);
  KT_EXPECT_TRUE(t, rcu_sync_is_idle(&ps.rss));
  KT_EXPECT_TRUE(t, ps.reader_count == nullptr);
}

const struct ktest_case rwsem_cases[] = {
    KTEST_CASE(t_rwsem_fast_paths),
    KTEST_CASE(t_rwsem_write_held_by),
    KTEST_CASE(t_rwsem_readers_queue),
    KTEST_CASE(t_rwsem_reader_batches),
    KTEST_CASE(t_rwsem_writer_handoff),
    KTEST_CASE(t_rwsem_signals),
    KTEST_CASE(t_rwsem_downgrade),
    KTEST_CASE(t_percpu_rwsem),
};

} // namespace

KTEST_SUITE(rwsem, rwsem_cases);
