// Softirqs and tasklets: bottom-half enabling, the order of the actions,
// the loop's pass and time limits and the hand-off to a stand-in softirq
// thread, interrupt exit leaving work to that thread, a storm moving to
// the real "ksoftirqd/0" while tasklets still run at interrupt exit, the
// repair of an action that leaves the context word changed, and tasklets
// queued twice, disabled, killed.
#include "nolvo/kernel.h"
#include "nolvo/interrupt.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/kthread.h"
#include "nolvo/sched/task.h"
#include "nolvo/softirq.h"
#include "nolvo/spinlock.h"
#include "../../tasks/tests/task_test_util.h"

namespace {

// Softirqs 5 and 7 have no owner: the tests lend them actions.
constexpr unsigned int test_a = IRQ_POLL_SOFTIRQ;
constexpr unsigned int test_b = SCHED_SOFTIRQ;

struct run_log {
  unsigned int order[32];
  unsigned int n;
  int thread_runs;  // runs in the stand-in thread
  void add(unsigned int nr) {
    if (n < ARRAY_SIZE(order)) order[n] = nr;
    n++;
    if (current_task == softirq_thread) thread_runs++;
  }
};
struct run_log log;

// How the action of test_b behaves.
enum class b_mode { once, repeat, wait_tick, resched, leak };
b_mode mode;
unsigned int repeat_until;
bool leaked;

void action_a(struct softirq_action *) { log.add(test_a); }

void action_b(struct softirq_action *) {
  log.add(test_b);
  switch (mode) {
  case b_mode::once:
    break;
  case b_mode::repeat:
    if (log.n < repeat_until) softirq_raise(test_b);
    break;
  case b_mode::wait_tick:
    if (log.n == 1) {
      unsigned long j = jiffies, end = j + 100;
      while (jiffies == j && time_before(jiffies, end)) cpu_relax();
      softirq_raise(test_b);
    }
    break;
  case b_mode::resched:
    if (log.n == 1) {
      set_task_thread_flag(current_task, TIF_NEED_RESCHED);
      softirq_raise(test_b);
    }
    break;
  case b_mode::leak:
    if (!leaked) {
      leaked = true;
      __preempt_count += 1;
    }
    break;
  }
}

// A stand-in softirq thread: the loop of the per-processor thread around
// the softirq thread's check and body, without the parking.
bool thread_stop;
int thread_body(void *) {
  while (!READ_ONCE(thread_stop)) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (softirq_thread_should_run(0)) {
      __set_current_state(TASK_RUNNING);
      softirq_thread_body(0);
      continue;
    }
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  do_exit(0);
}

// Lends the test actions and, if asked, installs the stand-in thread; the
// real softirq thread is parked meanwhile (a parked thread takes nothing
// over), unless the case is about the real thread itself.  Everything is
// put back at the end.
enum class with { none, stand_in, real_thread };
struct softirq_fixture {
  explicit softirq_fixture(struct ktest *t, with kind) {
    log = {};
    mode = b_mode::once;
    softirq_register_action(test_a, action_a);
    softirq_register_action(test_b, action_b);
    real = softirq_thread;
    if (kind == with::real_thread) {
      thread = real;
      return;
    }
    if (real) kthread_park(real);
    softirq_thread = nullptr;
    if (kind == with::none) return;
    thread_stop = false;
    stand_in = task_test::build(0, thread_body, nullptr);
    if (IS_ERR(stand_in)) {
      KT_FAIL(t, "no thread: %ld", PTR_ERR(stand_in));
      stand_in = nullptr;
      return;
    }
    task_ref_get(stand_in);
    sched_start_new_task(stand_in);
    while (READ_ONCE(stand_in->state) != TASK_INTERRUPTIBLE) schedule();  // asleep
    thread = softirq_thread = stand_in;
  }
  ~softirq_fixture() {
    // Nothing of the tests stays pending.
    local_irq_disable();
    irq_stat.softirq_pending &= ~((1u << test_a) | (1u << test_b));
    local_irq_enable();
    if (stand_in) {
      softirq_thread = nullptr;
      WRITE_ONCE(thread_stop, true);
      wake_up_process(stand_in);
      task_test::wait_dead(stand_in);
      task_ref_put(stand_in);
    }
    if (real && thread != real) {
      softirq_thread = real;
      kthread_unpark(real);
    }
    softirq_register_action(test_a, nullptr);
    softirq_register_action(test_b, nullptr);
  }
  bool thread_asleep() const { return READ_ONCE(thread->state) == TASK_INTERRUPTIBLE; }
  struct task_struct *thread = nullptr;    // the one the case sees as softirq_thread
  struct task_struct *stand_in = nullptr;
  struct task_struct *real = nullptr;
};

// Raises the softirq with bottom halves off and runs it at the enable.
void raise_and_run(unsigned int nr) {
  local_bh_disable();
  softirq_raise(nr);
  local_bh_enable();
}

} // namespace

// A bottom-half disable and enable with nothing pending leave the context
// word exactly as before.  Bit 31 is left out: a tick meanwhile may ask for
// a reschedule (RCU does while callbacks wait).
static void t_bh_enable_restores_count(struct ktest *t) {
  const u32 nesting = ~PREEMPT_NEED_RESCHED;
  u32 before = __preempt_count & nesting;
  local_bh_disable();
  KT_EXPECT_EQ(t, __preempt_count & nesting, before + SOFTIRQ_DISABLE_OFFSET);
  KT_EXPECT_TRUE(t, in_interrupt());
  local_bh_enable();
  KT_EXPECT_EQ(t, __preempt_count & nesting, before);
  local_bh_disable();
  _local_bh_enable();
  KT_EXPECT_EQ(t, __preempt_count & nesting, before);
}

// Actions run lowest number first, each counted once.
static void t_order_and_counts(struct ktest *t) {
  softirq_fixture f(t, with::none);
  u32 a0 = softirq_run_counts[test_a], b0 = softirq_run_counts[test_b];
  local_bh_disable();
  softirq_raise(test_b);
  softirq_raise(test_a);
  KT_EXPECT_EQ(t, softirq_pending() & ((1u << test_a) | (1u << test_b)), (1u << test_a) | (1u << test_b));
  local_bh_enable();
  KT_EXPECT_EQ(t, log.n, 2u);
  KT_EXPECT_EQ(t, log.order[0], test_a);
  KT_EXPECT_EQ(t, log.order[1], test_b);
  KT_EXPECT_EQ(t, softirq_run_counts[test_a] - a0, 1u);
  KT_EXPECT_EQ(t, softirq_run_counts[test_b] - b0, 1u);
  KT_EXPECT_EQ(t, softirq_pending() & ((1u << test_a) | (1u << test_b)), 0u);
}

// Raised from task context, a softirq wakes the sleeping thread, which runs
// it; raised where softirqs cannot run yet, it wakes nothing.
static void t_raise_wakes_thread(struct ktest *t) {
  softirq_fixture f(t, with::stand_in);
  if (!f.thread) return;
  local_bh_disable();
  softirq_raise(test_b);
  bool asleep = f.thread_asleep();
  local_irq_disable();
  irq_stat.softirq_pending &= ~(1u << test_b);
  local_irq_enable();
  local_bh_enable();
  KT_EXPECT_TRUE(t, asleep);
  softirq_raise(test_b);
  KT_EXPECT_FALSE(t, f.thread_asleep());
  unsigned long end = jiffies + 100;
  while (!log.n && time_before(jiffies, end)) schedule();
  KT_EXPECT_EQ(t, log.n, 1u);
  KT_EXPECT_EQ(t, log.thread_runs, 1);
}

// An action that raises itself again: the loop runs 10 passes, then hands
// the rest to the thread.
static void t_ten_passes_then_thread(struct ktest *t) {
  for (int attempt = 0; attempt < 5; attempt++) {
    softirq_fixture f(t, with::stand_in);
    if (!f.thread) return;
    mode = b_mode::repeat;
    repeat_until = 15;
    unsigned long j0 = jiffies;
    raise_and_run(test_b);
    unsigned int in_loop = log.n;
    bool woken = !f.thread_asleep();
    // A tick or a reschedule request ends the loop early: try again.
    if (jiffies != j0 || test_task_thread_flag(current_task, TIF_NEED_RESCHED)) {
      schedule();
      continue;
    }
    KT_EXPECT_EQ(t, in_loop, 10u);
    KT_EXPECT_EQ(t, log.thread_runs, 0);
    KT_EXPECT_TRUE(t, woken);
    unsigned long end = jiffies + 100;
    while (log.n < 15 && time_before(jiffies, end)) schedule();
    KT_EXPECT_EQ(t, log.n, 15u);
    KT_EXPECT_EQ(t, log.thread_runs, 5);
    return;
  }
  KT_FAIL(t, "every attempt met a tick or a reschedule request");
}

// The loop ends after the pass in which the tick passed its deadline, or
// a reschedule was requested, and leaves the rest to the thread.
static void t_loop_limits(struct ktest *t) {
  static const b_mode modes[] = {b_mode::wait_tick, b_mode::resched};
  for (b_mode m : modes) {
    softirq_fixture f(t, with::stand_in);
    if (!f.thread) return;
    mode = m;
    raise_and_run(test_b);
    unsigned int in_loop = log.n;
    bool woken = !f.thread_asleep();
    bool pending = softirq_pending() & (1u << test_b);
    clear_task_thread_flag(current_task, TIF_NEED_RESCHED);
    KT_EXPECT_EQ(t, in_loop, 1u);
    KT_EXPECT_TRUE(t, woken);
    KT_EXPECT_TRUE(t, pending || log.n > 1);
    unsigned long end = jiffies + 100;
    while (log.n < 2 && time_before(jiffies, end)) schedule();
    KT_EXPECT_EQ(t, log.n, 2u);
  }
}

// Whether the thread takes the work over: it must exist and run, and no
// tasklet softirq may be pending.
static void t_thread_takes_over(struct ktest *t) {
  softirq_fixture f(t, with::stand_in);
  if (!f.thread) return;
  static const struct {
    bool thread, running;
    u32 pending;
    bool takes_over;
  } cases[] = {
      {false, false, 0x08, false}, {true, true, 0x08, true},   {true, true, 0x48, false},
      {true, true, 0x09, false},   {true, false, 0x08, false}, {true, true, 0x102, true},
  };
  for (const auto &c : cases) {
    unsigned long flags;
    local_irq_save(flags);
    u32 saved_pending = irq_stat.softirq_pending;
    long saved_state = f.thread->state;
    softirq_thread = c.thread ? f.thread : nullptr;
    f.thread->state = c.running ? TASK_RUNNING : TASK_INTERRUPTIBLE;
    irq_stat.softirq_pending = c.pending;
    bool got = softirq_thread_takes_over();
    irq_stat.softirq_pending = saved_pending;
    f.thread->state = saved_state;
    softirq_thread = f.thread;
    local_irq_restore(flags);
    if (got != c.takes_over) KT_FAIL(t, "thread %d running %d pending %#x: %d", c.thread, c.running, c.pending, got);
  }
}

namespace {
struct tasklet probe;
int probe_runs;
void probe_run(unsigned long data) {
  probe_runs++;
  log.add(TASKLET_SOFTIRQ);
}
} // namespace

// Interrupt exit leaves a runnable thread a pending non-tasklet softirq,
// but runs it at once when a tasklet is pending as well.
static void t_irq_exit_hand_off(struct ktest *t) {
  softirq_fixture f(t, with::stand_in);
  if (!f.thread) return;
  tasklet_init(&probe, probe_run, 0);
  probe_runs = 0;
  local_irq_disable();
  hardirq_context_enter();
  softirq_raise(test_b);  // in interrupt: wakes nothing
  bool asleep = f.thread_asleep();
  wake_up_process(f.thread);
  hardirq_context_exit();
  unsigned int at_exit = log.n;
  local_irq_enable();
  KT_EXPECT_TRUE(t, asleep);
  KT_EXPECT_EQ(t, at_exit, 0u);
  unsigned long end = jiffies + 100;
  while (log.n < 1 && time_before(jiffies, end)) schedule();
  KT_EXPECT_EQ(t, log.thread_runs, 1);
  // Asleep again; made runnable, it still does not get a tasklet's softirq.
  while (!f.thread_asleep()) schedule();
  local_irq_disable();
  hardirq_context_enter();
  softirq_raise(test_b);
  tasklet_schedule(&probe);
  wake_up_process(f.thread);
  hardirq_context_exit();
  unsigned int ran = log.n;
  local_irq_enable();
  KT_EXPECT_EQ(t, ran, 3u);
  KT_EXPECT_EQ(t, probe_runs, 1);
  KT_EXPECT_EQ(t, log.thread_runs, 1);
}

namespace {
struct tasklet storm_probe;
struct task_struct *storm_probe_task;
bool storm_probe_in_softirq;
void storm_probe_run(unsigned long) {
  storm_probe_task = current_task;
  storm_probe_in_softirq = in_serving_softirq();
}
} // namespace

// The real softirq thread, "ksoftirqd/0": a softirq that keeps raising
// itself moves to it after the loop's ten passes, and while the thread is
// runnable a tasklet still runs at interrupt exit.
static void t_storm_moves_to_ksoftirqd(struct ktest *t) {
  softirq_fixture f(t, with::real_thread);
  KT_ASSERT_TRUE(t, f.thread != nullptr);
  KT_EXPECT_STREQ(t, f.thread->comm, "ksoftirqd/0");
  constexpr unsigned int storm = 40;
  for (int attempt = 0; attempt < 5; attempt++) {
    task_test::run_until([&] { return f.thread_asleep(); });
    log = {};
    mode = b_mode::repeat;
    repeat_until = storm;
    tasklet_init(&storm_probe, storm_probe_run, 0);
    storm_probe_task = nullptr;
    raise_and_run(test_b);
    unsigned int in_loop = log.n;
    bool runnable = READ_ONCE(f.thread->state) == TASK_RUNNING;
    // A tick or a reschedule request may end the loop early: try again then.
    if (in_loop == 10) {
      local_irq_disable();
      hardirq_context_enter();
      tasklet_schedule(&storm_probe);
      hardirq_context_exit();
      local_irq_enable();
      KT_EXPECT_TRUE(t, runnable);
      KT_EXPECT_EQ(t, log.thread_runs, 0);
      KT_EXPECT_TRUE(t, storm_probe_task == current_task);
      KT_EXPECT_TRUE(t, storm_probe_in_softirq);
    }
    task_test::run_until([] { return log.n >= storm; }, 300);
    KT_EXPECT_EQ(t, log.n, storm);
    if (in_loop != 10) continue;
    KT_EXPECT_GT(t, log.thread_runs, 0);
    return;
  }
  KT_FAIL(t, "every attempt met a tick or a reschedule request");
}

// An action that leaves the context word changed is reported and the word
// put back.
static void t_huh_repaired(struct ktest *t) {
  static char buf[1024];
  static struct ktest_capture cap;
  softirq_fixture f(t, with::none);
  mode = b_mode::leak;
  leaked = false;
  // The need-resched bit is left out: a wake-up meanwhile may ask for a reschedule.
  u32 before = preempt_count_nesting();
  ktest_capture_begin(&cap, buf, sizeof(buf));
  raise_and_run(test_b);
  u32 after = preempt_count_nesting();
  ktest_capture_end(&cap);
  KT_EXPECT_EQ(t, after, before);
  KT_EXPECT_TRUE(t, strstr(buf, "softirq: huh, entered softirq 7 SCHED ") != nullptr);
  KT_EXPECT_TRUE(t, strstr(buf, " with preempt_count 00000101, exited with 00000102?\n") != nullptr);
}

namespace {
struct counted_tasklet {
  struct tasklet t;
  int runs;
  unsigned long data_seen;
  struct tasklet *self_seen;
};
struct counted_tasklet ta, tb;
void by_data(unsigned long data) {
  auto *c = (struct counted_tasklet *)data;
  c->runs++;
  c->data_seen = data;
}
void by_self(struct tasklet *t) {
  auto *c = container_of(t, struct counted_tasklet, t);
  c->runs++;
  c->self_seen = t;
}
} // namespace

// Tasklets: queued twice, run once; the two calling forms; the HI list; a
// disabled tasklet stays queued with its softirq pending and runs once
// after the enable; killing an idle or a queued one.
static void t_tasklets(struct ktest *t) {
  tasklet_init(&ta.t, by_data, (unsigned long)&ta);
  tasklet_setup(&tb.t, by_self);
  ta.runs = tb.runs = 0;
  local_bh_disable();
  tasklet_schedule(&ta.t);
  tasklet_schedule(&ta.t);
  tasklet_hi_schedule(&tb.t);
  KT_EXPECT_TRUE(t, test_bit(TASKLET_STATE_SCHED, &ta.t.state));
  KT_EXPECT_TRUE(t, softirq_pending() & (1u << HI_SOFTIRQ));
  local_bh_enable();
  KT_EXPECT_EQ(t, ta.runs, 1);
  KT_EXPECT_EQ(t, ta.data_seen, (unsigned long)&ta);
  KT_EXPECT_EQ(t, tb.runs, 1);
  KT_EXPECT_TRUE(t, tb.self_seen == &tb.t);
  KT_EXPECT_FALSE(t, test_bit(TASKLET_STATE_SCHED, &ta.t.state));

  tasklet_disable(&ta.t);
  local_bh_disable();
  tasklet_schedule(&ta.t);
  local_bh_enable();
  KT_EXPECT_EQ(t, ta.runs, 1);
  KT_EXPECT_TRUE(t, test_bit(TASKLET_STATE_SCHED, &ta.t.state));
  KT_EXPECT_TRUE(t, softirq_pending() & (1u << TASKLET_SOFTIRQ));
  local_bh_disable();
  tasklet_enable(&ta.t);
  local_bh_enable();
  KT_EXPECT_EQ(t, ta.runs, 2);
  KT_EXPECT_FALSE(t, test_bit(TASKLET_STATE_SCHED, &ta.t.state));

  tasklet_kill(&ta.t);  // idle: at once
  KT_EXPECT_FALSE(t, test_bit(TASKLET_STATE_SCHED, &ta.t.state));
  tasklet_schedule(&ta.t);  // from task context: runs at the next interrupt exit
  tasklet_kill(&ta.t);
  KT_EXPECT_EQ(t, ta.runs, 3);
  KT_EXPECT_FALSE(t, test_bit(TASKLET_STATE_SCHED, &ta.t.state));
}

static const struct ktest_case softirq_cases[] = {
    KTEST_CASE(t_bh_enable_restores_count), KTEST_CASE(t_order_and_counts),
    KTEST_CASE(t_raise_wakes_thread),       KTEST_CASE(t_ten_passes_then_thread),
    KTEST_CASE(t_loop_limits),              KTEST_CASE(t_thread_takes_over),
    KTEST_CASE(t_irq_exit_hand_off),        KTEST_CASE(t_storm_moves_to_ksoftirqd),
    KTEST_CASE(t_huh_repaired),             KTEST_CASE(t_tasklets),
};
KTEST_SUITE(softirq, softirq_cases);
// The loop's one-tick limit is part of what the cases check: with the
// counted clock a loaded host cannot land a tick inside a run of passes.
KTEST_TIMING(softirq);
