// High-resolution timers: the clock bases, forwarding, saturating sums,
// timers firing from the tick and from softirq 8, cancelling a running
// timer; the nanosecond sleeps and nanosleep (slot 162) through the
// system-call dispatcher with user buffers.
#include "nolvo/kernel.h"
#include "nolvo/hrtimer.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/spinlock.h"
#include "nolvo/tick.h"
#include "nolvo/timer.h"
#include "nolvo/x86/syscall.h"
#include "../../tasks/tests/task_test_util.h"

namespace {

constexpr s64 tick = TICK_NSEC;

struct counted_timer {
  struct hrtimer timer;
  int runs;
  s64 ran_at;
  bool in_softirq;
};

enum hrtimer_restart count_run(struct hrtimer *timer) {
  auto *c = container_of(timer, struct counted_timer, timer);
  c->runs++;
  c->ran_at = ktime_get();
  c->in_softirq = (__preempt_count & 0xff00) == 0x100 && !(__preempt_count & 0xf0000);
  return HRT_NORESTART;
}

unsigned int base_index(const struct hrtimer *timer) { return timer->hrt_base->index; }

// A wheel timer that wakes a task and notes whether the task still slept.
struct early_waker {
  struct wheel_timer timer;
  struct task_struct *task;
  bool found_asleep;
};

void early_wake(struct wheel_timer *timer) {
  auto *w = container_of(timer, struct early_waker, timer);
  WRITE_ONCE(w->found_asleep, READ_ONCE(w->task->state) != TASK_RUNNING);
  wake_up_process(w->task);
}

} // namespace

// Clock ids map to bases: a relative real-time timer goes to the monotonic
// base, an absolute one stays real-time; soft timers use the upper four; an
// unknown id warns and falls back to the monotonic base.
static void t_clock_bases(struct ktest *t) {
  static const struct {
    s32 clock;
    unsigned int mode;
    unsigned int base;
  } cases[] = {
      {CLOCK_MONOTONIC, HRT_ABS, 0}, {CLOCK_REALTIME, HRT_ABS, 1},  {CLOCK_REALTIME, HRT_REL, 0},
      {CLOCK_BOOTTIME, HRT_REL, 2},  {CLOCK_TAI, HRT_ABS, 3},       {CLOCK_MONOTONIC, HRT_SOFT, 4},
      {CLOCK_REALTIME, HRT_ABS | HRT_SOFT, 5}, {CLOCK_REALTIME, HRT_REL | HRT_SOFT, 4},
      {CLOCK_TAI, HRT_SOFT, 7},
  };
  static struct hrtimer timer;
  for (const auto &c : cases) {
    hrtimer_init(&timer, c.clock, c.mode);
    if (base_index(&timer) != c.base) KT_FAIL(t, "clock %d mode %#x: base %u", c.clock, c.mode, base_index(&timer));
    KT_EXPECT_EQ(t, timer.hrt_base->clock_id, c.base % 4 == 0 ? CLOCK_MONOTONIC : c.clock);
    KT_EXPECT_EQ(t, timer.soft, (u8)((c.mode & HRT_SOFT) != 0));
    KT_EXPECT_FALSE(t, hrtimer_is_queued(&timer));
  }
  static char buf[2048];
  static struct ktest_capture cap;
  ktest_capture_begin(&cap, buf, sizeof(buf));
  hrtimer_init(&timer, 5, HRT_ABS);
  ktest_capture_end(&cap);
  KT_EXPECT_EQ(t, base_index(&timer), 0u);
  KT_EXPECT_TRUE(t, strstr(buf, "Invalid clockid 5. Using MONOTONIC") != nullptr);
}

// Forwarding: before the expiry nothing moves; at it one interval; 3.5
// intervals late four intervals, leaving the expiry half an interval ahead;
// an interval below the resolution uses the resolution.  The resolution is
// the tick's until the system turns high resolution on, which a clock
// source change (a TSC found unstable under load) can bring before the
// suite runs: then 1 ns, and the 1000 ns interval is kept.
static void t_forward(struct ktest *t) {
  const s64 res = hrtimer_resolution;
  KT_ASSERT_TRUE(t, res == tick || res == 1);
  const s64 small = 1000 > res ? 1000 : res;
  const struct {
    s64 expires, now, interval;
    u64 overruns;
    s64 new_expires;
  } cases[] = {
      {1000 * tick, 999 * tick, tick, 0, 1000 * tick},
      {1000 * tick, 1000 * tick, tick, 1, 1001 * tick},
      {1000 * tick, 1000 * tick + 35 * tick, 10 * tick, 4, 1040 * tick},
      {1000 * tick, 1000 * tick + 5, 1000, 1, 1000 * tick + small},  // below a tick's resolution
      {0, 50 * tick + 1, 20 * tick, 3, 60 * tick},
  };
  static struct hrtimer timer;
  for (const auto &c : cases) {
    hrtimer_init(&timer, CLOCK_MONOTONIC, HRT_ABS);
    hrtimer_set_expires(&timer, c.expires);
    u64 n = hrtimer_forward(&timer, c.now, c.interval);
    if (n != c.overruns || hrtimer_get_expires(&timer) != c.new_expires ||
        hrtimer_get_soft_expires(&timer) != c.new_expires)
      KT_FAIL(t, "forward %lld to %lld by %lld: %llu overruns, expiry %lld", c.expires, c.now, c.interval, n,
              hrtimer_get_expires(&timer));
  }
}

// Saturating sums and the approximate division.
static void t_arithmetic(struct ktest *t) {
  KT_EXPECT_EQ(t, ktime_add_safe(TIME_NEVER, 1), TIME_NEVER);
  KT_EXPECT_EQ(t, ktime_add_safe(TIME_NEVER - 5, 5), TIME_NEVER);
  KT_EXPECT_EQ(t, ktime_add_safe(5, -10), TIME_NEVER);  // negative
  KT_EXPECT_EQ(t, ktime_add_safe(5, 10), 15ll);
  KT_EXPECT_EQ(t, __ktime_divns(35 * tick, 10 * tick), 3ll);
  KT_EXPECT_EQ(t, __ktime_divns(-35 * tick, 10 * tick), -3ll);
  KT_EXPECT_EQ(t, __ktime_divns(3ll << 40, 1ll << 36), 48ll);  // a divisor above 32 bits
}

// Starting, re-arming and cancelling: the queue and the active mask.
static void t_start_and_cancel(struct ktest *t) {
  static struct counted_timer a, b;
  hrtimer_init(&a.timer, CLOCK_MONOTONIC, HRT_ABS);
  hrtimer_init(&b.timer, CLOCK_MONOTONIC, HRT_ABS);
  a.timer.callback = b.timer.callback = count_run;
  a.runs = b.runs = 0;
  s64 now = ktime_get();
  KT_EXPECT_EQ(t, hrtimer_try_to_cancel(&a.timer), 0);
  hrtimer_start_range_ns(&a.timer, now + 1000 * tick, 5000, HRT_ABS);
  KT_EXPECT_TRUE(t, hrtimer_active(&a.timer));
  KT_EXPECT_EQ(t, hrtimer_get_soft_expires(&a.timer), now + 1000 * tick);
  KT_EXPECT_EQ(t, hrtimer_get_expires(&a.timer), now + 1000 * tick + 5000);
  KT_EXPECT_TRUE(t, hrtimer_cpu.active_mask & 1u);
  hrtimer_start(&b.timer, 500 * tick, HRT_REL);
  KT_EXPECT_GE(t, hrtimer_get_expires(&b.timer), now + 500 * tick);
  // Re-arming a queued timer moves it.
  hrtimer_start(&a.timer, now + 2000 * tick, HRT_ABS);
  KT_EXPECT_EQ(t, hrtimer_get_expires(&a.timer), now + 2000 * tick);
  // What remains is counted from the re-armed expiry, at the moment of the
  // call: the clock is read around it, since the host may hold the guest
  // back for any time in between.
  s64 before = ktime_get();
  s64 left = __hrtimer_get_remaining(&a.timer, false);
  s64 after = ktime_get();
  KT_EXPECT_LE(t, left, now + 2000 * tick - before);
  KT_EXPECT_GE(t, left, now + 2000 * tick - after);
  KT_EXPECT_EQ(t, hrtimer_cancel(&a.timer), 1);
  KT_EXPECT_EQ(t, hrtimer_cancel(&a.timer), 0);
  KT_EXPECT_EQ(t, hrtimer_try_to_cancel(&b.timer), 1);
  KT_EXPECT_FALSE(t, hrtimer_active(&b.timer));
  // A slack that would overflow the hard expiry saturates it.
  hrtimer_start_range_ns(&a.timer, TIME_NEVER - 100, 1000, HRT_ABS);
  KT_EXPECT_EQ(t, hrtimer_get_expires(&a.timer), TIME_NEVER);
  KT_EXPECT_EQ(t, hrtimer_cancel(&a.timer), 1);
  KT_EXPECT_EQ(t, a.runs + b.runs, 0);
}

// A hard timer runs from the tick, a soft one from softirq 8; neither
// before its time.
static void t_timers_fire(struct ktest *t) {
  static struct counted_timer hard, soft, zero;
  hrtimer_init(&hard.timer, CLOCK_MONOTONIC, HRT_REL);
  hrtimer_init(&soft.timer, CLOCK_MONOTONIC, HRT_REL | HRT_SOFT);
  hrtimer_init(&zero.timer, CLOCK_MONOTONIC, HRT_REL);
  hard.timer.callback = soft.timer.callback = zero.timer.callback = count_run;
  hard.runs = soft.runs = zero.runs = 0;
  s64 now = ktime_get();
  hrtimer_start(&hard.timer, 3 * tick, HRT_REL);
  hrtimer_start(&soft.timer, 2 * tick + 1, HRT_REL | HRT_SOFT);
  hrtimer_start(&zero.timer, 0, HRT_REL);  // runs at the next expiry pass
  unsigned long j0 = jiffies;
  while ((!hard.runs || !soft.runs) && time_before(jiffies, j0 + 100)) schedule();
  KT_EXPECT_EQ(t, hard.runs, 1);
  KT_EXPECT_EQ(t, soft.runs, 1);
  KT_EXPECT_EQ(t, zero.runs, 1);
  KT_EXPECT_GE(t, hard.ran_at, now + 3 * tick);
  KT_EXPECT_GE(t, soft.ran_at, now + 2 * tick + 1);
  KT_EXPECT_FALSE(t, hard.in_softirq);
  KT_EXPECT_TRUE(t, soft.in_softirq);
  KT_EXPECT_FALSE(t, hrtimer_active(&hard.timer));
}

namespace {

struct cancel_race {
  struct hrtimer slow;   // soft: its callback runs until `fast` has run
  struct hrtimer fast;   // hard: cancels `slow` from the tick
  int cancel_result;
  bool fast_done;
  bool slow_done;
};
struct cancel_race race;

// The soft callback starts the hard timer itself: soft callbacks may wait
// for the softirq thread, so only then is it sure to be running when the
// hard one fires.
enum hrtimer_restart slow_run(struct hrtimer *) {
  hrtimer_start(&race.fast, tick, HRT_REL);
  unsigned long end = jiffies + 50;
  while (!READ_ONCE(race.fast_done) && time_before(jiffies, end)) cpu_relax();
  WRITE_ONCE(race.slow_done, true);
  return HRT_NORESTART;
}

enum hrtimer_restart fast_run(struct hrtimer *) {
  race.cancel_result = hrtimer_try_to_cancel(&race.slow);
  WRITE_ONCE(race.fast_done, true);
  return HRT_NORESTART;
}

} // namespace

// Cancelling a timer whose callback runs, from another timer's callback,
// answers -1.
static void t_cancel_while_running(struct ktest *t) {
  hrtimer_init(&race.slow, CLOCK_MONOTONIC, HRT_REL | HRT_SOFT);
  hrtimer_init(&race.fast, CLOCK_MONOTONIC, HRT_REL);
  race.slow.callback = slow_run;
  race.fast.callback = fast_run;
  race.cancel_result = 99;
  race.fast_done = race.slow_done = false;
  hrtimer_start(&race.slow, tick, HRT_REL | HRT_SOFT);
  unsigned long j0 = jiffies;
  while (!READ_ONCE(race.slow_done) && time_before(jiffies, j0 + 200)) schedule();
  KT_EXPECT_TRUE(t, race.fast_done);
  KT_EXPECT_EQ(t, race.cancel_result, -1);
  KT_EXPECT_FALSE(t, hrtimer_active(&race.slow));
}

// ---- sleeps --------------------------------------------------------------------------

// schedule_hrtimeout: an expiry of 0 does not sleep; no expiry sleeps until
// woken (here by a wheel timer) and reports -EINTR; a relative expiry sleeps
// until it.  usleep_range woken early sleeps on to its expiry.
static void t_hrtimeout(struct ktest *t) {
  s64 zero = 0;
  set_current_state(TASK_INTERRUPTIBLE);
  KT_EXPECT_EQ(t, schedule_hrtimeout(&zero, HRT_ABS), 0);
  KT_EXPECT_EQ(t, current_task->state, (long)TASK_RUNNING);
  static struct timeout_sleeper waker;
  init_timer_key(&waker.timer, timer_wake_task, 0, nullptr, nullptr);
  waker.task = current_task;
  unsigned long j0 = jiffies;
  set_current_state(TASK_INTERRUPTIBLE);
  mod_timer(&waker.timer, j0 + 2);
  KT_EXPECT_EQ(t, schedule_hrtimeout(nullptr, HRT_ABS), -EINTR);
  KT_EXPECT_GE(t, jiffies - j0, 2ul);
  // The sleeps count against the monotonic clock, not jiffies: a guest held
  // back by the host loses ticks that the clock still counts.
  s64 rel = 3 * tick;
  s64 t0 = ktime_get();
  set_current_state(TASK_UNINTERRUPTIBLE);
  KT_EXPECT_EQ(t, schedule_hrtimeout_range(&rel, 1000, HRT_REL), 0);
  KT_EXPECT_GE(t, ktime_get() - t0, 3 * tick);
  // Woken after one tick, usleep_range(50 ms) still lasts 50 ms.  A host
  // that holds the guest back can bring that tick and the end of the sleep
  // together, so only an attempt whose waker found the sleeper still asleep
  // shows the early wake-up; every attempt must last its 50 ms.
  static struct early_waker early;
  init_timer_key(&early.timer, early_wake, 0, nullptr, nullptr);
  early.task = current_task;
  bool woken_early = false;
  for (int attempt = 0; attempt < 20 && !woken_early; attempt++) {
    early.found_asleep = false;
    t0 = ktime_get();
    mod_timer(&early.timer, jiffies + 1);
    usleep_range(50000, 50000);
    KT_EXPECT_GE(t, ktime_get() - t0, 50 * (s64)NSEC_PER_MSEC);
    woken_early = READ_ONCE(early.found_asleep);
  }
  KT_EXPECT_TRUE(t, woken_early);
  del_timer(&early.timer);
}

namespace {

// One page of user memory for the time records.
constexpr unsigned long user_base = 0x10400000UL;

long nanosleep_call(unsigned long req, unsigned long rem) {
  struct saved_regs regs = {};
  regs.bx = req;
  regs.cx = rem;
  regs.ax = (unsigned long)-ENOSYS;
  syscall_dispatch(&regs, 162);
  return (long)regs.ax;
}

struct sleeper_run {
  unsigned long req, rem;
  bool absolute;  // nanosleep_common to 2 s from now, absolute, instead of the call
  long result;
  long restart_result;
  s64 slept;  // ns of the monotonic clock the sleep counts against
  struct restart_record restart;
  bool asleep_off_queue;
  bool done;
};

int nanosleep_body(void *arg) {
  auto *r = (struct sleeper_run *)arg;
  s64 t0 = ktime_get();
  if (r->absolute) {
    current_task->restart.fn = nullptr;
    current_task->restart.restart_remaining_kind = RESTART_REMAINING_NONE;
    r->result = nanosleep_common(ktime_get() + 2 * NSEC_PER_SEC, HRT_ABS, CLOCK_MONOTONIC);
  } else {
    r->result = nanosleep_call(r->req, r->rem);
  }
  r->restart = current_task->restart;
  // The signal is taken; the call goes on through its restart record.
  clear_task_thread_flag(current_task, TIF_SIGPENDING);
  current_task->pending_signals = 0;
  if (r->result == -ERESTART_RESTARTBLOCK && r->restart.fn) r->restart_result = r->restart.fn(&current_task->restart);
  r->slept = ktime_get() - t0;
  WRITE_ONCE(r->done, true);
  do_exit(0);
}

} // namespace

// nanosleep's argument checks: a bad address, nanoseconds out of range,
// negative seconds; 0 returns after the next expiry pass.
static void t_nanosleep_checks(struct ktest *t) {
  ktest_user_window page(t, user_base);
  if (!page) return;
  static const struct {
    s32 sec, nsec;
    long result;
  } cases[] = {
      {0, 1000000000, -EINVAL}, {-1, 0, -EINVAL}, {0, -1, -EINVAL}, {0, 0, 0}, {0, 1, 0},
  };
  auto *req = &page.obj<struct old_timespec32>(0);
  for (const auto &c : cases) {
    *req = {c.sec, c.nsec};
    long r = nanosleep_call(page.user(0), 0);
    if (r != c.result) KT_FAIL(t, "{%d, %d}: %ld", c.sec, c.nsec, r);
  }
  KT_EXPECT_EQ(t, nanosleep_call(page.user(4096 - 4), 0), -EFAULT);  // runs off the page
  KT_EXPECT_EQ(t, nanosleep_call(0, 0), -EFAULT);
  KT_EXPECT_EQ(t, current_task->restart.restart_remaining_kind, RESTART_REMAINING_NONE);
}

// A one-second nanosleep lasts at least 100 ticks, with the sleeper off
// the run queue until its timer wakes it.
static void t_nanosleep_one_second(struct ktest *t) {
  ktest_user_window page(t, user_base);
  if (!page) return;
  page.obj<struct old_timespec32>(0) = {1, 0};
  static struct sleeper_run r;
  r = {};
  r.req = page.user(0);
  struct task_struct *p = task_test::build(0, nanosleep_body, &r);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  task_ref_get(p);
  sched_start_new_task(p);
  while (!READ_ONCE(r.done)) {
    schedule();
    if (READ_ONCE(p->state) == TASK_INTERRUPTIBLE && READ_ONCE(p->queued_state) == 0) r.asleep_off_queue = true;
  }
  task_test::wait_dead(p);
  task_ref_put(p);
  KT_EXPECT_EQ(t, r.result, 0l);
  KT_EXPECT_GE(t, r.slept, NSEC_PER_SEC);
  KT_EXPECT_TRUE(t, r.asleep_off_queue);
}

// A signal ends the sleep: -ERESTART_RESTARTBLOCK, the time left written
// to the caller's buffer, and a restart record that sleeps on to the same
// absolute expiry.  Without a buffer nothing is written.  An absolute sleep
// answers -ERESTARTNOHAND: it is simply called again.
static void t_nanosleep_signal(struct ktest *t) {
  ktest_user_window page(t, user_base);
  if (!page) return;
  for (int with_rem = 2; with_rem >= 0; with_rem--) {
    page.obj<struct old_timespec32>(0) = {2, 0};
    page.obj<struct old_timespec32>(64) = {-7, -7};
    static struct sleeper_run r;
    r = {};
    r.req = page.user(0);
    r.rem = with_rem == 1 ? page.user(64) : 0;
    r.absolute = with_rem == 2;
    struct task_struct *p = task_test::build(0, nanosleep_body, &r);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    task_ref_get(p);
    sched_start_new_task(p);
    while (READ_ONCE(p->state) != TASK_INTERRUPTIBLE && !READ_ONCE(r.done)) schedule();
    KT_EXPECT_EQ(t, send_sig(10, p, 1), 0);
    while (!READ_ONCE(r.done)) schedule();
    task_test::wait_dead(p);
    task_ref_put(p);
    if (r.absolute) {
      KT_EXPECT_EQ(t, r.result, (long)-ERESTARTNOHAND);
      KT_EXPECT_TRUE(t, r.restart.fn == nullptr);
      continue;
    }
    KT_EXPECT_EQ(t, r.result, (long)-ERESTART_RESTARTBLOCK);
    KT_EXPECT_TRUE(t, r.restart.fn == hrtimer_sleep_restart);
    KT_EXPECT_EQ(t, r.restart.restart_clock, CLOCK_MONOTONIC);
    KT_EXPECT_EQ(t, r.restart_result, 0l);
    KT_EXPECT_GE(t, r.slept, 2 * NSEC_PER_SEC);
    auto *rem = &page.obj<struct old_timespec32>(64);
    if (with_rem == 1) {
      KT_EXPECT_EQ(t, r.restart.restart_remaining_kind, RESTART_REMAINING_TIMESPEC32);
      // Measured to the hard expiry: at most the 2 s asked for plus the slack.
      s64 left = (s64)rem->tv_sec * NSEC_PER_SEC + rem->tv_nsec;
      KT_EXPECT_TRUE(t, rem->tv_nsec >= 0 && rem->tv_nsec < 1000000000);
      KT_EXPECT_GT(t, left, 0ll);
      KT_EXPECT_LE(t, left, 2 * NSEC_PER_SEC + (s64)current_task->timer_slack_ns);
    } else {
      KT_EXPECT_EQ(t, r.restart.restart_remaining_kind, RESTART_REMAINING_NONE);
      KT_EXPECT_EQ(t, rem->tv_sec, -7);
    }
  }
}

static const struct ktest_case hrtimer_cases[] = {
    KTEST_CASE(t_clock_bases),        KTEST_CASE(t_forward),          KTEST_CASE(t_arithmetic),
    KTEST_CASE(t_start_and_cancel),   KTEST_CASE(t_timers_fire),      KTEST_CASE(t_cancel_while_running),
    KTEST_CASE(t_hrtimeout),          KTEST_CASE(t_nanosleep_checks), KTEST_CASE(t_nanosleep_one_second),
    KTEST_CASE(t_nanosleep_signal),
};
KTEST_SUITE(hrtimer, hrtimer_cases);
KTEST_TIMING(hrtimer);
