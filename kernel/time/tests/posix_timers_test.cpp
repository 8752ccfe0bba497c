// POSIX timers and CPU time inside the kernel: a 1 ms timer whose signal is
// ignored fires at most about once per 10 ms tick, an absolute real-time
// timer follows a clock change and a relative one does not, a thread CPU timer left
// unserviced counts its missed intervals, the scaling of sampled times to
// the run time, and the system-time classification of the charging steps.
#include "nolvo/kernel.h"
#include "nolvo/cputime.h"
#include "nolvo/ktest.h"
#include "nolvo/posix-timers.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/softirq.h"
#include "nolvo/spinlock.h"
#include "nolvo/timekeeping.h"
#include "nolvo/timer.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/x86/syscall.h"
#include "../../tasks/tests/task_test_util.h"

namespace {

int expiries;
enum hrtimer_restart (*real_callback)(struct hrtimer *);
enum hrtimer_restart counting_callback(struct hrtimer *hr) {
  expiries++;
  return real_callback(hr);
}

// Per timer: the expiries of timers whose callback was wrapped by counted().
struct posix_timer_rec *counted_timers[2];
int counted_expiries[2];
enum hrtimer_restart (*counted_real[2])(struct hrtimer *);
template <int i> enum hrtimer_restart counted_callback(struct hrtimer *hr) {
  counted_expiries[i]++;
  return counted_real[i](hr);
}
template <int i> void counted(struct posix_timer_rec *rec) {
  counted_timers[i] = rec;
  counted_expiries[i] = 0;
  counted_real[i] = rec->real.callback;
  rec->real.callback = counted_callback<i>;
}

// A timer record aimed at the calling thread with SIGUSR1.
void timer_prepare(struct posix_timer_rec *rec, s32 clock) {
  *rec = {};
  rec->clock_id = clock;
  rec->kind = clock_ops_for_id(clock);
  rec->notify = SIGEV_THREAD_ID;
  rec->overrun = -1;
  rec->sigq = sigqueue_prealloc_entry();
  rec->sigq->info.signo = SIGUSR1;
  rec->sigq->info.code = SI_TIMER;
  rec->target_pid = get_task_pid(current_task, PIDTYPE_PID);
}

void timer_finish(struct posix_timer_rec *rec) {
  unsigned long flags;
  local_irq_save(flags);
  while (rec->kind->op_timer_del(rec) == 1) {
  }
  local_irq_restore(flags);
  sigqueue_prealloc_release(rec->sigq);
  put_pid(rec->target_pid);
}

void t_ignored_timer_once_per_tick(struct ktest *t) {
  static struct posix_timer_rec rec;
  kernel_sigaction(SIGUSR1, SIG_IGN);
  timer_prepare(&rec, CLOCK_MONOTONIC);
  KT_ASSERT_EQ(t, rec.kind->op_timer_create(&rec), 0);
  struct interval_spec64 it = {{0, (s32)NSEC_PER_MSEC}, {0, (s32)NSEC_PER_MSEC}};
  expiries = 0;
  unsigned long flags;
  local_irq_save(flags);
  KT_EXPECT_EQ(t, rec.kind->op_timer_set(&rec, 0, &it, nullptr), 0);
  real_callback = rec.real.callback;
  rec.real.callback = counting_callback;
  s64 t0 = ktime_get();
  local_irq_restore(flags);
  msleep(100);
  local_irq_save(flags);
  s64 elapsed = ktime_get() - t0;
  int count = expiries;
  s64 overrun = rec.overrun;
  local_irq_restore(flags);
  timer_finish(&rec);
  kernel_sigaction(SIGUSR1, SIG_DFL);
  pr_info("posix_timers: %d expiries, overrun %lld in %lld ns\n", count, overrun, elapsed);
  KT_EXPECT_GE(t, count, 2);
  KT_EXPECT_LE(t, (s64)count, elapsed / (s64)TICK_NSEC + 2);
  // Each restart moved it past the periods it skipped, counted as overruns.
  KT_EXPECT_GE(t, overrun, (s64)count - 1);
}

// Setting the wall clock forward fires an absolute real-time timer at
// once; a relative one runs on the monotonic clock and does not move.
void t_realtime_timers_and_clock_changes(struct ktest *t) {
  static struct posix_timer_rec absolute, relative;
  kernel_sigaction(SIGUSR1, SIG_IGN);
  timer_prepare(&absolute, CLOCK_REALTIME);
  timer_prepare(&relative, CLOCK_REALTIME);
  KT_ASSERT_EQ(t, absolute.kind->op_timer_create(&absolute), 0);
  KT_ASSERT_EQ(t, relative.kind->op_timer_create(&relative), 0);
  // From a settled date (the boot's wall clock may still be near 1970).
  struct sec_nsec64 now = {1700000000, 0};
  KT_ASSERT_EQ(t, do_settimeofday64(&now), 0);
  struct interval_spec64 at = {{0, 0}, {now.tv_sec + 5, now.tv_nsec}}, in = {{0, 0}, {5, 0}};
  unsigned long flags;
  local_irq_save(flags);
  KT_EXPECT_EQ(t, absolute.kind->op_timer_set(&absolute, TIMER_ABSTIME, &at, nullptr), 0);
  KT_EXPECT_EQ(t, relative.kind->op_timer_set(&relative, 0, &in, nullptr), 0);
  counted<0>(&absolute);
  counted<1>(&relative);
  local_irq_restore(flags);
  struct sec_nsec64 later = {now.tv_sec + 60, now.tv_nsec};
  KT_EXPECT_EQ(t, do_settimeofday64(&later), 0);
  msleep(50);
  int fired_absolute = counted_expiries[0], fired_relative = counted_expiries[1];
  KT_EXPECT_EQ(t, do_settimeofday64(&now), 0);  // back (close enough)
  timer_finish(&absolute);
  timer_finish(&relative);
  kernel_sigaction(SIGUSR1, SIG_DFL);
  KT_EXPECT_EQ(t, fired_absolute, 1);
  KT_EXPECT_EQ(t, fired_relative, 0);
}

// A 1 ms thread CPU timer not serviced for 10 ms of run time: its re-arm
// (what taking its signal does) counts the 9 periods it missed after the
// one that fired.
void t_cpu_timer_missed_periods(struct ktest *t) {
  static struct posix_timer_rec rec;
  timer_prepare(&rec, make_thread_cpuclock(0, CPUCLOCK_SCHED));
  KT_ASSERT_EQ(t, rec.kind->op_timer_create(&rec), 0);
  struct interval_spec64 it = {{0, (s32)NSEC_PER_MSEC}, {0, (s32)NSEC_PER_MSEC}}, cur = {};
  KT_EXPECT_EQ(t, rec.kind->op_timer_set(&rec, 0, &it, nullptr), 0);
  // Counted from the first expiry the set computed, so time the host takes
  // before or during the set cannot shorten the wait.
  u64 first = (u64)rec.cpu.node.expiry;
  // Kernel threads never run the expiry pass: the timer is left alone.
  while (task_runtime_now(current_task) < first + 9 * NSEC_PER_MSEC + NSEC_PER_MSEC / 2) cpu_relax();
  unsigned long flags;
  local_irq_save(flags);
  // Taken off its queue as the expiry pass would.
  timerqueue_del(rec.cpu.head, &rec.cpu.node);
  rec.cpu.head = nullptr;
  local_irq_restore(flags);
  rec.kind->op_timer_rearm(&rec);
  KT_EXPECT_GE(t, rec.overrun, 9);
  rec.kind->op_timer_get(&rec, &cur);
  KT_EXPECT_EQ(t, cur.it_interval.tv_nsec, (s32)NSEC_PER_MSEC);
  KT_EXPECT_TRUE(t, cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec > 0 && cur.it_value.tv_nsec <= NSEC_PER_MSEC);
  timer_finish(&rec);
}

constexpr unsigned long user_base = 0x10500000UL;

long clock_nanosleep_call(s32 id, int flags, unsigned long req, unsigned long rem) {
  struct saved_regs regs = {};
  regs.bx = (unsigned long)id;
  regs.cx = (unsigned long)flags;
  regs.dx = req;
  regs.si = rem;
  regs.ax = (unsigned long)-ENOSYS;
  syscall_dispatch(&regs, 267);
  return (long)regs.ax;
}

struct cpu_sleep_run {
  unsigned long req, rem;        // user addresses
  struct old_timespec32 *krem;   // the remaining time through its kernel address
  long first, again, absolute;
  struct old_timespec32 rem_first, rem_again, rem_absolute;
  bool restart_set;
  bool done;
};

// Sleeps on its own process's CPU clock with a signal pending, so that
// each sleep is interrupted at once: the relative sleep, then its restart,
// then an absolute one.
int cpu_sleep_body(void *arg) {
  auto *r = (struct cpu_sleep_run *)arg;
  set_task_thread_flag(current_task, TIF_SIGPENDING);
  r->first = clock_nanosleep_call(CLOCK_PROCESS_CPUTIME_ID, 0, r->req, r->rem);
  r->rem_first = *r->krem;
  r->restart_set = current_task->restart.fn != nullptr;
  *r->krem = {-7, -7};
  if (r->restart_set) r->again = current_task->restart.fn(&current_task->restart);
  r->rem_again = *r->krem;
  *r->krem = {-7, -7};
  r->absolute = clock_nanosleep_call(CLOCK_PROCESS_CPUTIME_ID, TIMER_ABSTIME, r->req, r->rem);
  r->rem_absolute = *r->krem;
  clear_task_thread_flag(current_task, TIF_SIGPENDING);
  WRITE_ONCE(r->done, true);
  do_exit(0);
}

bool cpu_sleep_left_ok(const struct old_timespec32 &rem) {
  s64 left = (s64)rem.tv_sec * NSEC_PER_SEC + rem.tv_nsec;
  return rem.tv_nsec >= 0 && rem.tv_nsec < 1000000000 && left > 0 && left <= 1000 * NSEC_PER_SEC;
}

// A relative sleep on a CPU clock ended by a signal answers
// -ERESTART_RESTARTBLOCK with the time left written out; its restart,
// interrupted again, does the same (it is no absolute sleep of the
// caller's); an absolute sleep answers -ERESTARTNOHAND and writes nothing.
void t_cpu_sleep_interrupted(struct ktest *t) {
  ktest_user_window page(t, user_base);
  if (!page) return;
  page.obj<struct old_timespec32>(0) = {1000, 0};
  page.obj<struct old_timespec32>(64) = {-7, -7};
  static struct cpu_sleep_run r;
  r = {};
  r.req = page.user(0);
  r.rem = page.user(64);
  r.krem = &page.obj<struct old_timespec32>(64);
  struct task_struct *p = task_test::build(0, cpu_sleep_body, &r);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  task_ref_get(p);
  sched_start_new_task(p);
  while (!READ_ONCE(r.done)) schedule();
  task_test::wait_dead(p);
  task_ref_put(p);
  KT_EXPECT_EQ(t, r.first, (long)-ERESTART_RESTARTBLOCK);
  KT_EXPECT_TRUE(t, cpu_sleep_left_ok(r.rem_first));
  KT_EXPECT_TRUE(t, r.restart_set);
  KT_EXPECT_EQ(t, r.again, (long)-ERESTART_RESTARTBLOCK);
  if (!cpu_sleep_left_ok(r.rem_again))
    KT_FAIL(t, "restart left {%d, %d}", (int)r.rem_again.tv_sec, (int)r.rem_again.tv_nsec);
  KT_EXPECT_EQ(t, r.absolute, (long)-ERESTARTNOHAND);
  KT_EXPECT_EQ(t, r.rem_absolute.tv_sec, -7);
}

void t_cputime_scale(struct ktest *t) {
  struct {
    u64 user, system, rtime, prev_user, prev_system, want_user, want_system;
  } cases[] = {
      {30, 10, 400, 0, 0, 300, 100},    // the sampled ratio, scaled to the run time
      {0, 10, 400, 0, 0, 0, 400},       // no user samples: all system
      {10, 0, 400, 0, 0, 400, 0},       // no system samples: all user
      {0, 0, 400, 0, 0, 400, 0},        // nothing sampled yet: user
      {30, 10, 400, 500, 0, 500, 0},    // the previous report already covers the run time
      {10, 30, 400, 200, 0, 200, 200},  // user never goes below the previous report
      {30, 10, 400, 0, 150, 250, 150},  // system never goes below the previous report
  };
  for (auto &c : cases) {
    struct task_cputime s = {c.user, c.system, c.rtime};
    struct prev_cputime prev = {c.prev_user, c.prev_system};
    u64 user, system;
    cputime_scale(&s, &prev, &user, &system);
    KT_EXPECT_EQ(t, user, c.want_user);
    KT_EXPECT_EQ(t, system, c.want_system);
    KT_EXPECT_TRUE(t, prev.user == user && prev.system == system);
  }
}

// System time is interrupt time when the hard-interrupt level is not the
// tick's own; user time of a task with a positive nice value is nice time.
void t_charge_classification(struct ktest *t) {
  struct task_struct *cur = current_task;
  struct {
    u32 offset;
    int index;
  } system_cases[] = {{0, CPUTIME_SYSTEM}, {HARDIRQ_OFFSET, CPUTIME_IRQ}};
  for (auto &c : system_cases) {
    unsigned long flags;
    local_irq_save(flags);
    u64 before = kernel_cpustat.cpustat[c.index], own = cur->system_time;
    charge_system_time(cur, c.offset, 1000);
    u64 after = kernel_cpustat.cpustat[c.index], own_after = cur->system_time;
    local_irq_restore(flags);
    KT_EXPECT_EQ(t, after - before, 1000u);
    KT_EXPECT_EQ(t, own_after - own, 1000u);
  }
  long nice = cur->nice_prio - 120;
  struct {
    long nice;
    int index;
  } user_cases[] = {{0, CPUTIME_USER}, {5, CPUTIME_NICE}};
  for (auto &c : user_cases) {
    set_user_nice(cur, c.nice);
    unsigned long flags;
    local_irq_save(flags);
    u64 before = kernel_cpustat.cpustat[c.index];
    charge_user_time(cur, 1000);
    u64 after = kernel_cpustat.cpustat[c.index];
    local_irq_restore(flags);
    KT_EXPECT_EQ(t, after - before, 1000u);
  }
  set_user_nice(cur, nice);
}

const struct ktest_case posix_timers_cases[] = {
    KTEST_CASE(t_ignored_timer_once_per_tick),
    KTEST_CASE(t_realtime_timers_and_clock_changes),
    KTEST_CASE(t_cpu_timer_missed_periods),
    KTEST_CASE(t_cputime_scale),
    KTEST_CASE(t_charge_classification),
    KTEST_CASE(t_cpu_sleep_interrupted),
};

}  // namespace

KTEST_SUITE(posix_timers, posix_timers_cases);
KTEST_TIMING(posix_timers);
// And once with the tick staying periodic (timers in 10 ms steps).
KTEST_CONFIG(posix_timers, "lowres", "", "highres=off");
