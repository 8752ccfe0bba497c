// The idle class and the idle loop: with idle_poll_count above 0 the
// processor never halts, the halt is entered with the polling flag clear,
// idle injection from a real-time kernel thread, the class's slots and the
// idle text.
#include "nolvo/kernel.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/sched/task.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "nolvo/timer.h"
#include "nolvo/x86/idle.h"
#include "../sched_internal.h"
#include "../../tasks/tests/task_test_util.h"

namespace {

volatile unsigned int halts;
volatile bool halted_polling;

// The default routine, counted.
void counting_idle(void) {
  halts++;
  if (test_task_thread_flag(current_task, TIF_POLLING_NRFLAG)) halted_polling = true;
  x86_default_idle();
}

unsigned int halts_while_asleep(unsigned int ms) {
  halts = 0;
  msleep(ms);
  return halts;
}

char capbuf[4096];
struct ktest_capture cap;

}  // namespace

static void t_poll_never_halts(struct ktest *t) {
  auto saved = x86_idle_routine;
  x86_idle_routine = counting_idle;
  halted_polling = false;
  unsigned int normal = halts_while_asleep(50);
  idle_poll_control(true);
  unsigned int polling = halts_while_asleep(50);
  idle_poll_control(false);
  unsigned int again = halts_while_asleep(50);
  x86_idle_routine = saved;
  KT_EXPECT_GT(t, normal, 0u);
  KT_EXPECT_EQ(t, polling, 0u);
  KT_EXPECT_GT(t, again, 0u);
  KT_EXPECT_FALSE(t, halted_polling);
  KT_EXPECT_EQ(t, idle_poll_count, 0);
  // One disable too many is reported.
  ktest_capture_begin(&cap, capbuf, sizeof(capbuf));
  idle_poll_control(false);
  ktest_capture_end(&cap);
  idle_poll_control(true);
  KT_EXPECT_TRUE(t, strstr(capbuf, "WARNING") != nullptr);
  KT_EXPECT_EQ(t, idle_poll_count, 0);
}

namespace {

#define PF_NO_SETAFFINITY 0x04000000u

struct injection {
  s64 took;
  bool idle_flag_after;
  bool done;
};

int injector(void *arg) {
  auto *in = (struct injection *)arg;
  struct task_struct *cur = current_task;
  cur->policy = 1;  // FIFO
  cur->flags |= PF_NO_SETAFFINITY;
  s64 t0 = ktime_get();
  play_idle_precise(10 * NSEC_PER_MSEC, 0);
  in->took = ktime_get() - t0;
  in->idle_flag_after = cur->flags & PF_IDLE;
  cur->policy = 0;
  WRITE_ONCE(in->done, true);
  do_exit(0);
}

}  // namespace

// Idle injection for 10 ms from a FIFO kernel thread: it returns after at
// least that long, its idle flag cleared, with no precondition reported.
static void t_play_idle(struct ktest *t) {
  static struct injection in;
  in = {};
  struct task_struct *p = task_test::build(0, injector, &in);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  task_ref_get(p);
  ktest_capture_begin(&cap, capbuf, sizeof(capbuf));
  sched_start_new_task(p);
  task_test::run_until([] { return READ_ONCE(in.done); }, 500);
  ktest_capture_end(&cap);
  task_test::wait_dead(p);
  task_ref_put(p);
  KT_ASSERT_TRUE(t, in.done);
  KT_EXPECT_GE(t, in.took, 10 * NSEC_PER_MSEC);
  KT_EXPECT_FALSE(t, in.idle_flag_after);
  KT_EXPECT_TRUE(t, strstr(capbuf, "WARNING") == nullptr);
}

// The class's own slots.
static void t_idle_class(struct ktest *t) {
  struct run_queue *rq = &runqueue;
  struct task_struct *idle = rq->idle_task_ref;
  KT_EXPECT_TRUE(t, idle->flags & PF_IDLE);
  KT_EXPECT_TRUE(t, idle->class_ops == &idle_class);
  KT_EXPECT_TRUE(t, idle_class.pick_next(rq) == idle);
  ktest_capture_begin(&cap, capbuf, sizeof(capbuf));
  unsigned long flags = arch_local_irq_save();
  idle_class.dequeue(rq, idle, DEQUEUE_SLEEP);
  bool irqs_off = irqs_disabled();
  arch_local_irq_restore(flags);
  ktest_capture_end(&cap);
  KT_EXPECT_TRUE(t, irqs_off);
  KT_EXPECT_TRUE(t, strstr(capbuf, "bad: scheduling from the idle thread!\n") != nullptr);
  KT_EXPECT_EQ(t, idle->queued_state, 1);
  KT_EXPECT_TRUE(t, address_in_idle_text((unsigned long)x86_default_idle));
  KT_EXPECT_FALSE(t, address_in_idle_text((unsigned long)t_idle_class));
}

static const struct ktest_case idle_cases[] = {
    KTEST_CASE(t_poll_never_halts),
    KTEST_CASE(t_play_idle),
    KTEST_CASE(t_idle_class),
};
KTEST_SUITE(idle, idle_cases);
