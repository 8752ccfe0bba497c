// Tests of signals and their calls: discarding by ignoring, stop and
// continue cancelling each other, real-time queueing, the pending limit
// and its charge, the suspend and pause waits, the queued-record checks,
// the restart call, default actions taken on the way to user mode, the
// alternate stack rules and task work.  Cases that queue to the first task itself block what they
// send and stand in for a user task so that entries are made.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/kthread.h"
#include "nolvo/string.h"
#include "nolvo/task_work.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "task_test_util.h"

using namespace task_test;

namespace {

constexpr unsigned long user_base = 0x10300000UL;
constexpr unsigned long NR_RESTART = 0, NR_PAUSE = 29, NR_KILL = 37, NR_NANOSLEEP = 162, NR_SIGACTION = 174,
                        NR_SIGPROCMASK = 175, NR_SIGPENDING = 176, NR_QUEUEINFO = 178, NR_SIGSUSPEND = 179,
                        NR_TGQUEUEINFO = 335, NR_SIGTIMEDWAIT = 421;

// The user records of a case, in one page: a set, a handler entry, a
// timeout, an information record and the status of a wait.
struct user_records {
  u64 set;
  u32 action[5];
  s64 timeout[2];
  u8 info[SIGINFO_USER_SIZE];
};

long self_pid() { return task_pid_vnr(current_task); }

long kill_self(int sig) { return syscall(NR_KILL, (unsigned long)self_pid(), (unsigned long)sig); }

// A case that signals the caller itself: its records in a user page, and
// the caller's mask, put back at the end with what was left pending dropped.
struct self_case {
  ktest_user_window uw;
  user_records &r;
  u64 blocked;
  explicit self_case(struct ktest *t)
      : uw(t, user_base), r(uw.obj<user_records>(0)), blocked(current_task->blocked_set) {}
  ~self_case() {
    flush_signals(current_task);
    current_blocked_set_raw(blocked);
  }
  template <typename T> unsigned long user(T *k) const { return (unsigned long)uw.user_addr(k); }
};

u64 pending_blocked_set(self_case &sc) {
  sc.r.set = ~0ULL;
  if (syscall(NR_SIGPENDING, sc.user(&sc.r.set), 8)) return ~0ULL;
  return sc.r.set;
}

long mask_change(self_case &sc, int how, u64 set) {
  sc.r.set = set;
  return syscall(NR_SIGPROCMASK, (unsigned long)how, sc.user(&sc.r.set), 0, 8);
}

long handler_set(self_case &sc, int sig, void *handler) {
  u32 *a = sc.r.action;
  a[0] = (u32)(unsigned long)handler;
  a[1] = a[2] = a[3] = a[4] = 0;
  return syscall(NR_SIGACTION, (unsigned long)sig, sc.user(&a[0]), 0, 8);
}

// Takes one of `set` without waiting: the signal, or -EAGAIN.
long take_now(self_case &sc, u64 set) {
  user_records &r = sc.r;
  r.set = set;
  r.timeout[0] = r.timeout[1] = 0;
  memset(r.info, 0xff, sizeof(r.info));
  return syscall(NR_SIGTIMEDWAIT, sc.user(&r.set), sc.user(&r.info[0]), sc.user(&r.timeout[0]), 8);
}

const struct signal_info &taken_info(self_case &sc) { return *(const struct signal_info *)sc.r.info; }

bool tail_zero(const user_records &r) {
  for (size_t i = sizeof(struct signal_info); i < sizeof(r.info); i++)
    if (r.info[i]) return false;
  return true;
}

// ---- discarding and cancelling ------------------------------------------------------------------------

// Ignoring a pending signal discards it, blocked or not; blocking never
// discards, and a blocked signal is queued even while ignored.
void t_ignore_discards_pending(struct ktest *t) {
  self_case sc(t);
  if (!sc.uw) return;
  KT_EXPECT_EQ(t, mask_change(sc, SIG_BLOCK, sigmask(SIGUSR2)), 0L);
  KT_EXPECT_EQ(t, kill_self(SIGUSR2), 0L);
  KT_EXPECT_EQ(t, pending_blocked_set(sc), sigmask(SIGUSR2));
  KT_EXPECT_EQ(t, handler_set(sc, SIGUSR2, SIG_IGN), 0L);
  KT_EXPECT_EQ(t, pending_blocked_set(sc), 0ULL);
  KT_EXPECT_EQ(t, kill_self(SIGUSR2), 0L);
  KT_EXPECT_EQ(t, pending_blocked_set(sc), sigmask(SIGUSR2));
  // Back to the default (terminate): it stays.
  KT_EXPECT_EQ(t, handler_set(sc, SIGUSR2, SIG_DFL), 0L);
  KT_EXPECT_EQ(t, pending_blocked_set(sc), sigmask(SIGUSR2));
  // SIGKILL and SIGSTOP keep their handlers and cannot be blocked.
  KT_EXPECT_EQ(t, handler_set(sc, SIGKILL, SIG_IGN), (long)-EINVAL);
  KT_EXPECT_EQ(t, handler_set(sc, SIGSTOP, (void *)CAUGHT), (long)-EINVAL);
  KT_EXPECT_EQ(t, mask_change(sc, SIG_BLOCK, sigmask(SIGKILL) | sigmask(SIGSTOP)), 0L);
  KT_EXPECT_EQ(t, current_task->blocked_set & (sigmask(SIGKILL) | sigmask(SIGSTOP)), 0ULL);

}

// A stop signal cancels a pending SIGCONT, and SIGCONT every pending stop signal.
void t_stop_and_continue_cancel(struct ktest *t) {
  self_case sc(t);
  if (!sc.uw) return;
  const u64 job = sigmask(SIGTSTP) | sigmask(SIGTTIN) | sigmask(SIGTTOU) | sigmask(SIGCONT);
  KT_EXPECT_EQ(t, mask_change(sc, SIG_BLOCK, job), 0L);
  static const struct {
    int sig;
    u64 pending;
  } steps[] = {
      {SIGTSTP, sigmask(SIGTSTP)},
      {SIGTTIN, sigmask(SIGTSTP) | sigmask(SIGTTIN)},
      {SIGCONT, sigmask(SIGCONT)},
      {SIGTTOU, sigmask(SIGTTOU)},
      {SIGCONT, sigmask(SIGCONT)},
  };
  for (const auto &s : steps) {
    KT_EXPECT_EQ(t, kill_self(s.sig), 0L);
    u64 got = pending_blocked_set(sc);
    if (got != s.pending) KT_FAIL(t, "after %d: pending %#llx, expected %#llx", s.sig, got, s.pending);
  }

}

// ---- queueing ----------------------------------------------------------------------------------------

long queue_to_self(self_case &sc, int sig, int code, u32 value) {
  user_records &r = sc.r;
  memset(r.info, 0, sizeof(r.info));
  struct signal_info &info = *(struct signal_info *)r.info;
  info.signo = sig;
  info.code = code;
  info.rt.pid = (s32)self_pid();
  info.rt.value = value;
  return syscall(NR_QUEUEINFO, (unsigned long)self_pid(), (unsigned long)sig, sc.user(&r.info[0]));
}

// Real-time signals are queued once per occurrence and taken lowest
// first, in queue order within a number; a standard signal sent twice is
// pending once.  Each entry is charged to the user until it is taken.
void t_realtime_signals_queue(struct ktest *t) {
  self_case sc(t);
  if (!sc.uw) return;
  ktest_user_stand_in user;
  struct user_struct *owner = current_task->objective_cred->user;
  const int base = atomic_read(&owner->pending_signals);
  const u64 set = sigmask(40) | sigmask(41) | sigmask(SIGUSR2);
  KT_EXPECT_EQ(t, mask_change(sc, SIG_BLOCK, set), 0L);
  KT_EXPECT_EQ(t, queue_to_self(sc, 41, SI_QUEUE, 1), 0L);
  KT_EXPECT_EQ(t, queue_to_self(sc, 40, SI_QUEUE, 2), 0L);
  KT_EXPECT_EQ(t, queue_to_self(sc, 40, SI_QUEUE, 3), 0L);
  KT_EXPECT_EQ(t, kill_self(SIGUSR2), 0L);
  KT_EXPECT_EQ(t, kill_self(SIGUSR2), 0L);
  KT_EXPECT_EQ(t, atomic_read(&owner->pending_signals), base + 4);

  static const struct {
    int sig, code;
    u32 value;
  } expected[] = {{SIGUSR2, SI_USER, 0}, {40, SI_QUEUE, 2}, {40, SI_QUEUE, 3}, {41, SI_QUEUE, 1}};
  for (const auto &e : expected) {
    KT_EXPECT_EQ(t, take_now(sc, set), (long)e.sig);
    const struct signal_info &info = taken_info(sc);
    KT_EXPECT_EQ(t, info.signo, e.sig);
    KT_EXPECT_EQ(t, info.code, e.code);
    KT_EXPECT_EQ(t, info.kill.pid, (s32)self_pid());
    if (e.code == SI_QUEUE) KT_EXPECT_EQ(t, info.rt.value, e.value);
    KT_EXPECT_TRUE(t, tail_zero(sc.r));
  }
  KT_EXPECT_EQ(t, take_now(sc, set), (long)-EAGAIN);
  KT_EXPECT_EQ(t, atomic_read(&owner->pending_signals), base);

}

// Beyond the user's pending limit a real-time signal with a record of its
// own is refused with -EAGAIN and a kill() of it goes without a record;
// neither keeps a charge, so a send fits again once the limit allows one.
void t_queue_refusal_gives_charge_back(struct ktest *t) {
  self_case sc(t);
  if (!sc.uw) return;
  ktest_user_stand_in user;
  struct user_struct *owner = current_task->objective_cred->user;
  struct rlimit *limit = &current_task->signal_group_ref->rlimits[RLIMIT_SIGPENDING];
  const struct rlimit saved = *limit;
  KT_EXPECT_EQ(t, mask_change(sc, SIG_BLOCK, sigmask(42)), 0L);
  const int base = atomic_read(&owner->pending_signals);
  limit->rlim_cur = (unsigned long)base;
  for (int i = 0; i < 3; i++) {
    KT_EXPECT_EQ(t, queue_to_self(sc, 42, SI_QUEUE, 7), (long)-EAGAIN);
    KT_EXPECT_EQ(t, atomic_read(&owner->pending_signals), base);
  }
  KT_EXPECT_EQ(t, kill_self(42), 0L);
  KT_EXPECT_EQ(t, atomic_read(&owner->pending_signals), base);
  KT_EXPECT_EQ(t, pending_blocked_set(sc), sigmask(42));
  limit->rlim_cur = (unsigned long)base + 1;
  KT_EXPECT_EQ(t, queue_to_self(sc, 42, SI_QUEUE, 8), 0L);
  KT_EXPECT_EQ(t, atomic_read(&owner->pending_signals), base + 1);
  KT_EXPECT_EQ(t, take_now(sc, sigmask(42)), 42L);
  KT_EXPECT_EQ(t, taken_info(sc).rt.value, 8u);
  KT_EXPECT_EQ(t, atomic_read(&owner->pending_signals), base);
  *limit = saved;

}

// A timer's preallocated entry is queued once: sent again while queued it
// counts an overrun; taken, it stays its owner's, charged until released.
void t_timer_entry(struct ktest *t) {
  self_case sc(t);
  if (!sc.uw) return;
  ktest_user_stand_in user;
  struct user_struct *owner = current_task->objective_cred->user;
  const int base = atomic_read(&owner->pending_signals);
  struct sigqueue *q = sigqueue_prealloc_entry();
  KT_ASSERT_TRUE(t, q != nullptr);
  KT_EXPECT_EQ(t, atomic_read(&owner->pending_signals), base + 1);
  q->info = {};
  q->info.signo = 44;
  q->info.code = SI_TIMER;
  q->info.timer.tid = 5;
  q->info.timer.sys_private = 0x1234;
  KT_EXPECT_EQ(t, mask_change(sc, SIG_BLOCK, sigmask(44)), 0L);
  for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, sigqueue_prealloc_send(q, current_task->pid_ref, PIDTYPE_PID), 0);
  KT_EXPECT_EQ(t, q->info.timer.overrun, 2);
  KT_EXPECT_EQ(t, take_now(sc, sigmask(44)), 44L);
  KT_EXPECT_EQ(t, taken_info(sc).timer.tid, 5);
  KT_EXPECT_EQ(t, taken_info(sc).timer.overrun, 2);
  KT_EXPECT_EQ(t, taken_info(sc).timer.sys_private, 0u);  // never leaves the kernel
  KT_EXPECT_EQ(t, take_now(sc, sigmask(44)), (long)-EAGAIN);
  KT_EXPECT_EQ(t, atomic_read(&owner->pending_signals), base + 1);
  // Ignored: not queued.
  KT_EXPECT_EQ(t, mask_change(sc, SIG_SETMASK, sc.blocked), 0L);
  KT_EXPECT_EQ(t, sigqueue_prealloc_send(q, current_task->pid_ref, PIDTYPE_PID), 1);
  sigqueue_prealloc_release(q);
  KT_EXPECT_EQ(t, atomic_read(&owner->pending_signals), base);
}

// A record a sender writes with the timer code and a timer's id and
// private word is not that timer's entry: taking it leaves the timer and
// the record's overrun count alone.
void t_forged_timer_record(struct ktest *t) {
  self_case sc(t);
  if (!sc.uw) return;
  ktest_user_stand_in user;
  constexpr unsigned long NR_TIMER_CREATE = 259, NR_TIMER_SETTIME32 = 260, NR_TIMER_DELETE = 263;
  constexpr int sig = 45;
  struct timer_records {
    u8 event[64];  // value, signal, kind (SIGEV_SIGNAL 0), thread id
    s32 id;
    u32 spec[4];   // interval, then first expiry: seconds, nanoseconds
  };
  timer_records &tr = sc.uw.obj<timer_records>(sizeof(user_records));
  memset(&tr, 0, sizeof(tr));
  ((s32 *)tr.event)[1] = sig;
  KT_ASSERT_EQ(t, syscall(NR_TIMER_CREATE, 1 /* monotonic */, sc.user(&tr.event[0]), sc.user(&tr.id)), 0L);
  tr.spec[0] = tr.spec[2] = 1000;  // periodic, far away
  KT_EXPECT_EQ(t, syscall(NR_TIMER_SETTIME32, (unsigned long)tr.id, 0, sc.user(&tr.spec[0]), 0), 0L);
  KT_EXPECT_EQ(t, mask_change(sc, SIG_BLOCK, sigmask(sig)), 0L);
  // The private word a freshly set timer expects on its entry.
  static const u32 words[] = {2, 3};
  for (u32 word : words) {
    memset(sc.r.info, 0, sizeof(sc.r.info));
    struct signal_info &info = *(struct signal_info *)sc.r.info;
    info.code = SI_TIMER;
    info.timer.tid = tr.id;
    info.timer.overrun = 5;
    info.timer.sys_private = word;
    KT_EXPECT_EQ(t, syscall(NR_QUEUEINFO, (unsigned long)self_pid(), sig, sc.user(&sc.r.info[0])), 0L);
    KT_EXPECT_EQ(t, take_now(sc, sigmask(sig)), (long)sig);
    KT_EXPECT_EQ(t, taken_info(sc).timer.overrun, 5);
    KT_EXPECT_EQ(t, taken_info(sc).timer.sys_private, 0u);
  }
  KT_EXPECT_EQ(t, syscall(NR_TIMER_DELETE, (unsigned long)tr.id), 0L);
}

// rt_sigqueueinfo: a record claiming a user or thread-kill origin only
// goes to the caller itself; one of unknown layout must end in zeros.
void t_queued_info_checks(struct ktest *t) {
  ktest_user_window uw(t, user_base);
  if (!uw) return;
  user_records &r = uw.obj<user_records>(0);
  const int other = task_pid_vnr(kthread_daemon_task);  // ignores every signal
  struct info_case {
    unsigned long nr;
    int tgid, pid, code;
    bool tail;
    long result;
  };
  const info_case cases[] = {
      {NR_QUEUEINFO, 0, other, SI_USER, false, -EPERM},
      {NR_QUEUEINFO, 0, other, SI_KERNEL, false, -EPERM},
      {NR_QUEUEINFO, 0, other, SI_TKILL, false, -EPERM},
      {NR_QUEUEINFO, 0, other, 100, true, -E2BIG},
      {NR_QUEUEINFO, 0, other, SI_QUEUE, true, 0},  // a known layout may carry bytes after its 32
      {NR_QUEUEINFO, 0, INT_MAX, SI_QUEUE, false, -ESRCH},
      {NR_TGQUEUEINFO, other, other, SI_QUEUE, false, 0},
      {NR_TGQUEUEINFO, 0, other, SI_QUEUE, false, -EINVAL},
      {NR_TGQUEUEINFO, other, other, SI_USER, false, -EPERM},
      {NR_TGQUEUEINFO, other + 100000, other, SI_QUEUE, false, -ESRCH},
  };
  for (const auto &c : cases) {
    memset(r.info, 0, sizeof(r.info));
    struct signal_info &info = *(struct signal_info *)r.info;
    info.code = c.code;
    if (c.tail) r.info[100] = 1;
    unsigned long uinfo = (unsigned long)uw.user_addr(&r.info[0]);
    long got = c.nr == NR_QUEUEINFO
                   ? syscall(NR_QUEUEINFO, (unsigned long)c.pid, SIGUSR1, uinfo)
                   : syscall(NR_TGQUEUEINFO, (unsigned long)c.tgid, (unsigned long)c.pid, SIGUSR1, uinfo);
    if (got != c.result) KT_FAIL(t, "%lu to %d code %d: %ld, expected %ld", c.nr, c.pid, c.code, got, c.result);
  }
  KT_EXPECT_EQ(t, syscall(NR_QUEUEINFO, (unsigned long)other, SIGUSR1, USER_SPACE_LIMIT - 16), (long)-EFAULT);
}

// ---- waits ---------------------------------------------------------------------------------------------

struct suspend_run {
  unsigned long nr;
  user_records *r;  // kernel address of the records
  unsigned long uset;
  long result;
  bool restore;
  u64 restore_mask;
};
suspend_run srun;

int suspender_body(void *) {
  struct task_struct *cur = current_task;
  current_blocked_set(sigmask(SIGUSR1));
  srun.r->set = 0;  // the mask while suspended
  srun.result = srun.nr == NR_SIGSUSPEND ? syscall(NR_SIGSUSPEND, srun.uset, 8) : syscall(NR_PAUSE);
  srun.restore = cur->restore_sigmask;
  srun.restore_mask = cur->restore_mask;
  return 0;
}

// sigsuspend and pause sleep until a signal comes and answer -514 (the
// frame code restarts or fails them).  sigsuspend sleeps with its own mask
// and leaves the old one to be put back; a blocked signal does not end pause.
void t_suspend_and_pause(struct ktest *t) {
  ktest_user_window uw(t, user_base);
  if (!uw) return;
  user_records &r = uw.obj<user_records>(0);
  static const unsigned long calls[] = {NR_SIGSUSPEND, NR_PAUSE};
  for (unsigned long nr : calls) {
    srun = {nr, &r, (unsigned long)uw.user_addr(&r.set), 1, false, 0};
    struct task_struct *p = start(suspender_body, nullptr, SIGCHLD);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    p->sighand->action[SIGUSR2 - 1].handler = (void *)CAUGHT;
    KT_EXPECT_TRUE(t, wait_asleep(p, TASK_INTERRUPTIBLE));
    const unsigned long pid = (unsigned long)task_pid_vnr(p);
    if (nr == NR_PAUSE) {
      KT_EXPECT_EQ(t, p->blocked_set, sigmask(SIGUSR1));
      KT_EXPECT_EQ(t, syscall(NR_KILL, pid, SIGUSR1), 0L);
      run_others();
      KT_EXPECT_EQ(t, srun.result, 1L);
      KT_EXPECT_EQ(t, syscall(NR_KILL, pid, SIGUSR2), 0L);
    } else {
      KT_EXPECT_EQ(t, p->blocked_set, 0ULL);
      KT_EXPECT_EQ(t, syscall(NR_KILL, pid, SIGUSR1), 0L);
    }
    KT_EXPECT_EQ(t, reap_status(p), 0);
    KT_EXPECT_EQ(t, srun.result, (long)-ERESTARTNOHAND);
    KT_EXPECT_EQ(t, srun.restore, nr == NR_SIGSUSPEND);
    if (nr == NR_SIGSUSPEND) KT_EXPECT_EQ(t, srun.restore_mask, sigmask(SIGUSR1));
    task_ref_put(p);
  }
}

struct sleeper_run {
  unsigned long ureq, urem, uset, uinfo, utimeout;
  long first, taken, restarted;
  s64 slept;
};
sleeper_run nrun;

int restarted_sleeper_body(void *) {
  s64 t0 = ktime_get();
  nrun.first = syscall(NR_NANOSLEEP, nrun.ureq, nrun.urem);
  // The signal is taken; the sleep goes on through the restart call.
  nrun.taken = syscall(NR_SIGTIMEDWAIT, nrun.uset, nrun.uinfo, nrun.utimeout, 8);
  nrun.restarted = syscall(NR_RESTART);
  nrun.slept = ktime_get() - t0;
  return 0;
}

// A nanosleep ended by a signal asks for the restart call, which sleeps on
// to the first expiry; with no restart record the call answers -EINTR.
void t_restart_call(struct ktest *t) {
  ktest_user_window uw(t, user_base);
  if (!uw) return;
  user_records &r = uw.obj<user_records>(0);
  struct restart_record saved = current_task->restart;
  current_task->restart.fn = nullptr;
  KT_EXPECT_EQ(t, syscall(NR_RESTART), (long)-EINTR);
  current_task->restart = saved;

  struct old_timespec32 *ts = &uw.obj<struct old_timespec32>(1024);
  ts[0] = {2, 0};
  ts[1] = {-1, -1};
  r.set = sigmask(SIGUSR1);
  r.timeout[0] = r.timeout[1] = 0;
  nrun = {(unsigned long)uw.user_addr(&ts[0]), (unsigned long)uw.user_addr(&ts[1]),
          (unsigned long)uw.user_addr(&r.set), (unsigned long)uw.user_addr(&r.info[0]),
          (unsigned long)uw.user_addr(&r.timeout[0]), 1, 1, 1, 0};
  struct task_struct *p = start(restarted_sleeper_body, nullptr, SIGCHLD);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_TRUE(t, wait_asleep(p, TASK_INTERRUPTIBLE));
  KT_EXPECT_EQ(t, syscall(NR_KILL, (unsigned long)task_pid_vnr(p), SIGUSR1), 0L);
  KT_EXPECT_EQ(t, reap_status(p), 0);
  KT_EXPECT_EQ(t, nrun.first, (long)-ERESTART_RESTARTBLOCK);
  KT_EXPECT_EQ(t, nrun.taken, (long)SIGUSR1);
  KT_EXPECT_EQ(t, nrun.restarted, 0L);
  KT_EXPECT_GE(t, nrun.slept, 2 * NSEC_PER_SEC);
  KT_EXPECT_TRUE(t, ts[1].tv_sec >= 0 && ts[1].tv_sec <= 2);  // the time that was left
  task_ref_put(p);
}

// ---- default actions --------------------------------------------------------------------------------------

// A signal whose default action terminates ends the task when it next
// heads for user mode; the wait reports the signal.
void t_fatal_default_at_exit_loop(struct ktest *t) {
  static const int signals[] = {SIGTERM, SIGQUIT, SIGRTMIN + 3};
  for (int sig : signals) {
    static struct user_loop l;
    l = {};
    struct task_struct *p = start(user_loop_body, &l, SIGCHLD);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    KT_EXPECT_TRUE(t, wait_asleep(p, TASK_INTERRUPTIBLE));
    int rounds = l.rounds;
    KT_EXPECT_EQ(t, syscall(NR_KILL, (unsigned long)task_pid_vnr(p), (unsigned long)sig), 0L);
    KT_EXPECT_EQ(t, reap_status(p), sig);
    KT_EXPECT_TRUE(t, p->flags & PF_SIGNALED);
    KT_EXPECT_EQ(t, l.rounds, rounds);  // it did not come back from the loop
    task_ref_put(p);
  }
}

// A group stop begun by one thread tells a seized thread that listens in
// its trace stop with a trap and wakes it from that stop.  S takes SIGSTOP
// on its way to user mode; its thread T stands in for a listening tracee.
struct listen_run {
  struct task_struct *t;
  bool woken;
  unsigned int job;
  struct user_loop loop;
};
listen_run lrun;

int listen_thread_body(void *) {
  struct task_struct *cur = current_task;
  local_irq_disable();
  cur->traced_flags |= PT_SEIZED;
  cur->job_control |= JOB_LISTENING;
  local_irq_enable();
  WRITE_ONCE(lrun.t, cur);
  set_current_state(TASK_TRACED);
  schedule();
  __set_current_state(TASK_RUNNING);
  local_irq_disable();
  lrun.job = cur->job_control;
  cur->job_control &= ~JOB_LISTENING;
  cur->traced_flags &= ~PT_SEIZED;
  local_irq_enable();
  WRITE_ONCE(lrun.woken, true);
  while (!task_fatal_signal_pending(cur)) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (!task_fatal_signal_pending(cur)) schedule();
    __set_current_state(TASK_RUNNING);
  }
  return 0;
}

int listen_leader_body(void *) {
  struct clone_request req = kthread_request(CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM,
                                             listen_thread_body, nullptr);
  if (clone_new_task(&req) <= 0) return 1;
  return user_loop_body(&lrun.loop);
}

void t_group_stop_wakes_listener(struct ktest *t) {
  lrun = {};
  struct task_struct *s = start(listen_leader_body, nullptr, SIGCHLD);
  KT_ASSERT_TRUE(t, !IS_ERR(s));
  KT_ASSERT_TRUE(t, run_until([] { return READ_ONCE(lrun.t) != nullptr; }));
  struct task_struct *thread = lrun.t;
  KT_EXPECT_TRUE(t, wait_asleep(thread, TASK_TRACED));
  KT_EXPECT_TRUE(t, wait_asleep(s, TASK_INTERRUPTIBLE));
  KT_EXPECT_EQ(t, signal_send_with_lock(SIGSTOP, SEND_SIG_PRIV, s, PIDTYPE_TGID), 0);
  KT_EXPECT_TRUE(t, run_until([s] { return (READ_ONCE(s->state) & TASK_STOPPED) != 0; }));
  KT_EXPECT_TRUE(t, run_until([] { return READ_ONCE(lrun.woken); }));
  if (lrun.woken) KT_EXPECT_TRUE(t, lrun.job & JOB_TRAP_NOTIFY);
  KT_EXPECT_EQ(t, signal_send_with_lock(SIGKILL, SEND_SIG_PRIV, s, PIDTYPE_TGID), 0);
  KT_EXPECT_EQ(t, reap_status(s), SIGKILL);
  task_ref_put(s);
}

// ---- the alternate stack ------------------------------------------------------------------------------

long altstack_call(ktest_user_window &uw, const struct altstack_record *set, unsigned long sp) {
  auto &recs = uw.obj<struct altstack_record[2]>(2048);
  if (set) recs[0] = *set;
  recs[1] = {0xdead, -1, 0xdead};
  struct saved_regs regs = {};
  regs.bx = set ? (unsigned long)uw.user_addr(&recs[0]) : 0;
  regs.cx = (unsigned long)uw.user_addr(&recs[1]);
  regs.sp = sp;
  syscall_dispatch(&regs, 186);
  return (long)regs.ax;
}

// sigaltstack: sizes below 2048 and unknown modes are refused; the state
// reported says whether the stack pointer lies on the stack, where no
// change is allowed; disabling clears the stack.
void t_altstack_rules(struct ktest *t) {
  ktest_user_window uw(t, user_base);
  if (!uw) return;
  struct task_struct *cur = current_task;
  const unsigned long base = cur->altstack_base;
  const size_t size = cur->altstack_size;
  const unsigned int flags = cur->altstack_flags;
  constexpr u32 stack = 0x20000000;
  struct alt_case {
    u32 base;
    s32 flags;
    u32 size;
    bool set;
    unsigned long sp;
    long result;
    struct altstack_record old;  // reported by the call
  };
  static const alt_case cases[] = {
      {stack, 0, 2047, true, 0, -ENOMEM, {0, SS_DISABLE, 0}},
      {stack, 3, 8192, true, 0, -EINVAL, {0, SS_DISABLE, 0}},
      {stack, 0, 8192, true, 0, 0, {0, SS_DISABLE, 0}},
      {0, 0, 0, false, stack + 0x1000, 0, {stack, SS_ONSTACK, 8192}},
      {0, 0, 0, false, stack + 0x3000, 0, {stack, 0, 8192}},
      {stack, 0, 4096, true, stack + 0x2000, -EPERM, {stack, SS_ONSTACK, 8192}},
      {0, SS_DISABLE, 4096, true, 0, 0, {stack, 0, 8192}},
      {0, 0, 0, false, 0, 0, {0, SS_DISABLE, 0}},
  };
  cur->altstack_base = 0;
  cur->altstack_size = 0;
  cur->altstack_flags = SS_DISABLE;
  for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
    const auto &c = cases[i];
    struct altstack_record rec = {c.base, c.flags, c.size};
    long got = altstack_call(uw, c.set ? &rec : nullptr, c.sp);
    if (got != c.result) KT_FAIL(t, "case %u: %ld, expected %ld", i, got, c.result);
    const struct altstack_record &old = uw.obj<struct altstack_record[2]>(2048)[1];
    if (!got && (old.base != c.old.base || old.flags != c.old.flags || old.size != c.old.size))
      KT_FAIL(t, "case %u: old state {%#x, %d, %u}", i, old.base, old.flags, old.size);
  }
  cur->altstack_base = base;
  cur->altstack_size = size;
  cur->altstack_flags = flags;
}

// ---- task work --------------------------------------------------------------------------------------------

struct work_item {
  struct task_work_item w;
  int id;
};
int work_order[4];
int work_count;
struct task_struct *work_ran_in;
work_item chained = {{nullptr, nullptr}, 3};

void work_record(struct task_work_item *w) {
  auto *item = container_of(w, struct work_item, w);
  if (work_count < 4) work_order[work_count] = item->id;
  work_count++;
  work_ran_in = current_task;
  // Work queued from work runs in the same call, after the batch.
  if (item->id == 1) task_work_queue(current_task, &chained.w, TASK_WORK_NOTIFY_NONE);
}
void work_other(struct task_work_item *) {}

// The stack runs most recent first; cancelling takes a queued item out,
// and finds nothing for a function that is not queued.
void t_task_work_stack(struct ktest *t) {
  static work_item a = {{nullptr, work_record}, 1}, b = {{nullptr, work_record}, 2}, d = {{nullptr, work_other}, 4};
  chained.w.func = work_record;
  work_count = 0;
  KT_EXPECT_EQ(t, task_work_queue(current_task, &a.w, TASK_WORK_NOTIFY_NONE), 0);
  KT_EXPECT_EQ(t, task_work_queue(current_task, &b.w, TASK_WORK_NOTIFY_NONE), 0);
  task_work_run_all();
  KT_EXPECT_EQ(t, work_count, 3);
  KT_EXPECT_EQ(t, work_order[0], 2);
  KT_EXPECT_EQ(t, work_order[1], 1);
  KT_EXPECT_EQ(t, work_order[2], 3);

  KT_EXPECT_EQ(t, task_work_queue(current_task, &d.w, TASK_WORK_NOTIFY_NONE), 0);
  KT_EXPECT_EQ(t, task_work_cancel_by_func(current_task, work_record), (struct task_work_item *)nullptr);
  KT_EXPECT_EQ(t, task_work_cancel_by_func(current_task, work_other), &d.w);
  KT_EXPECT_FALSE(t, task_work_pending(current_task));
}

// An exited task's stack is closed: queueing fails with -ESRCH.
void t_task_work_closed(struct ktest *t) {
  static work_item a = {{nullptr, work_record}, 1};
  struct task_struct *p = start(exit_now, nullptr, SIGCHLD);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_TRUE(t, run_until([p] { return READ_ONCE(p->exit_phase) == EXIT_ZOMBIE; }));
  KT_EXPECT_EQ(t, task_work_queue(p, &a.w, TASK_WORK_NOTIFY_SIGNAL), -ESRCH);
  KT_EXPECT_EQ(t, p->task_work_head, &task_work_closed);
  KT_EXPECT_EQ(t, reap_status(p), 0);
  task_ref_put(p);
}

// Work queued like a signal wakes the task from an interruptible sleep,
// and runs in the task on its way to user mode.
void t_task_work_signal_mode(struct ktest *t) {
  static work_item a = {{nullptr, work_record}, 2};
  static struct user_loop l;
  l = {};
  struct task_struct *p = start(user_loop_body, &l, SIGCHLD);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_TRUE(t, wait_asleep(p, TASK_INTERRUPTIBLE));
  work_count = 0;
  work_ran_in = nullptr;
  int rounds = l.rounds;
  local_irq_disable();
  KT_EXPECT_EQ(t, task_work_queue(p, &a.w, TASK_WORK_NOTIFY_SIGNAL), 0);
  KT_EXPECT_TRUE(t, p->job_control & JOB_TASK_WORK);
  KT_EXPECT_TRUE(t, task_signal_pending(p));
  KT_EXPECT_EQ(t, p->state, (long)TASK_RUNNING);
  local_irq_enable();
  KT_EXPECT_TRUE(t, run_until([rounds] { return READ_ONCE(l.rounds) > rounds; }));
  KT_EXPECT_EQ(t, work_count, 1);
  KT_EXPECT_EQ(t, work_ran_in, p);
  KT_EXPECT_FALSE(t, p->job_control & JOB_TASK_WORK);
  l.stop = true;
  wake_up_process(p);
  KT_EXPECT_EQ(t, reap_status(p), 0);
  task_ref_put(p);
}

const struct ktest_case signal_cases[] = {
    KTEST_CASE(t_ignore_discards_pending),
    KTEST_CASE(t_stop_and_continue_cancel),
    KTEST_CASE(t_realtime_signals_queue),
    KTEST_CASE(t_queue_refusal_gives_charge_back),
    KTEST_CASE(t_timer_entry),
    KTEST_CASE(t_forged_timer_record),
    KTEST_CASE(t_queued_info_checks),
    KTEST_CASE(t_suspend_and_pause),
    KTEST_CASE(t_restart_call),
    KTEST_CASE(t_fatal_default_at_exit_loop),
    KTEST_CASE(t_group_stop_wakes_listener),
    KTEST_CASE(t_altstack_rules),
    KTEST_CASE(t_task_work_stack),
    KTEST_CASE(t_task_work_closed),
    KTEST_CASE(t_task_work_signal_mode),
};

} // namespace

KTEST_SUITE(signal, signal_cases);
