// The classic interval timers (real, virtual, profiling) and alarm.
#include "nolvo/kernel.h"
#include "nolvo/posix-timers.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/spinlock.h"
#include "nolvo/syscalls.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"

namespace {

// Serves three interval timers per process: the real one is an hrtimer whose expiry sends SIGALRM,
// the virtual and profiling ones are CPU-time limits kept in the signal group. The system calls
// convert user timevals to nanoseconds and go through itimer_get_common and itimer_set_common,
// which work under siglock. The real timer fires once per arming; its next period is armed when
// itimer_real_rearm_on_dequeue_group runs.
struct user_itimerval {
  struct old_timeval32 it_interval, it_value;
};
static_assert(sizeof(user_itimerval) == 16);

// The first process's real timer is set up on first use; every later
// process gets its own at creation.
void real_timer_ready(struct signal_group *sig) {
  if (!sig->real_timer.callback) {
    hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRT_REL);
    sig->real_timer.callback = itimer_real_expired;
  }
}

void real_get(struct signal_group *sig, struct itimer_setting *cur) {
  cur->value = 0;
  if (hrtimer_active(&sig->real_timer)) {
    s64 rem = __hrtimer_get_remaining(&sig->real_timer, false);
    // A value of 0 means "not armed", so a timer that is due but still active reads as one
    // microsecond.
    cur->value = rem <= 0 ? NSEC_PER_USEC : rem;
  }
  cur->interval = sig->real_timer_interval;
}

void cpu_get(struct task_struct *task, int kind, struct itimer_setting *cur) {
  struct cpu_interval_timer *it = &task->signal_group_ref->itimers[kind];
  u64 value = it->expiry;
  if (value) {
    u64 samples[CPUCLOCK_MAX];
    process_cputime_sample(task, samples);
    // expiry is a point in accumulated CPU time, not a duration. If the process has already used
    // more than that, one tick is reported, because 0 would read as disarmed.
    value = value > samples[kind] ? value - samples[kind] : (u64)TICK_NSEC;
  }
  cur->value = (s64)value;
  cur->interval = (s64)it->increment;
}

int kind_of(int which) { return which == ITIMER_PROF ? CPUCLOCK_PROF : CPUCLOCK_VIRT; }


} // namespace

// Never restarts itself, even with an interval set, so a process that leaves SIGALRM pending
// causes no further timer interrupts.
enum hrtimer_restart itimer_real_expired(struct hrtimer *timer) {
  struct signal_group *sig = container_of(timer, struct signal_group, real_timer);
  kill_pid(sig->pids[PIDTYPE_TGID], SIGALRM, 1);
  return HRT_NORESTART;
}

void itimer_real_rearm_on_dequeue_group(struct signal_group *sig) {
  struct hrtimer *t = &sig->real_timer;
  // Nothing to do if the timer was never set up, is already armed (hrtimer_forward refuses a
  // queued timer) or has no interval.
  if (!t->callback || hrtimer_is_queued(t) || !sig->real_timer_interval) return;
  // Forwarding from the old expiry keeps the period in phase: expired at 1 s with a 1 s interval
  // and dequeued at 3.5 s, it is next due at 4 s. The periods missed send no extra signals.
  hrtimer_forward(t, t->hrt_base->get_time(), sig->real_timer_interval);
  hrtimer_start(t, hrtimer_get_expires(t), HRT_ABS);
}

void itimer_real_rearm_on_dequeue(void) { itimer_real_rearm_on_dequeue_group(current_task->signal_group_ref); }

void itimer_real_cancel(struct signal_group *sig) {
  if (sig->real_timer.callback) hrtimer_cancel(&sig->real_timer);
  // With the interval at zero, a SIGALRM dequeued later cannot arm the timer again.
  sig->real_timer_interval = 0;
}

int itimer_get_common(int which, struct itimer_setting *cur) {
  struct task_struct *task = current_task;
  unsigned long flags;
  spin_lock_irqsave(&task->sighand->siglock, flags);
  switch (which) {
  case ITIMER_REAL:
    real_get(task->signal_group_ref, cur);
    break;
  case ITIMER_VIRTUAL:
  case ITIMER_PROF:
    cpu_get(task, kind_of(which), cur);
    break;
  default:
    spin_unlock_irqrestore(&task->sighand->siglock, flags);
    return -EINVAL;
  }
  spin_unlock_irqrestore(&task->sighand->siglock, flags);
  return 0;
}

int itimer_set_common(int which, const struct itimer_setting *next, struct itimer_setting *old) {
  struct task_struct *task = current_task;
  struct signal_group *sig = task->signal_group_ref;
  unsigned long flags;
  switch (which) {
  case ITIMER_REAL:
    for (;;) {
      spin_lock_irqsave(&task->sighand->siglock, flags);
      real_timer_ready(sig);
      if (old) real_get(sig, old);
      // A negative result means the callback is running. It sends a signal, which may need
      // siglock, so the lock is dropped before hrtimer_cancel waits. The whole round is then
      // repeated, refilling old, since the setting may have changed while unlocked.
      if (hrtimer_try_to_cancel(&sig->real_timer) >= 0) break;
      spin_unlock_irqrestore(&task->sighand->siglock, flags);
      hrtimer_cancel(&sig->real_timer);
    }
    if (next->value) {
      sig->real_timer_interval = next->interval;
      hrtimer_start(&sig->real_timer, next->value, HRT_REL);
    } else {
      // A zero value disarms the timer and drops the interval too, whatever interval was passed.
      sig->real_timer_interval = 0;
    }
    spin_unlock_irqrestore(&task->sighand->siglock, flags);
    return 0;
  case ITIMER_VIRTUAL:
  case ITIMER_PROF: {
    int kind = kind_of(which);
    u64 nval = (u64)next->value, ninterval = (u64)next->interval;
    spin_lock_irqsave(&task->sighand->siglock, flags);
    struct cpu_interval_timer *it = &sig->itimers[kind];
    u64 oval = it->expiry, ointerval = it->increment;
    // Skipped when the timer was off and stays off. Otherwise the call may rewrite both numbers:
    // nval is stored as the new expiry and oval is reported as the old value.
    if (oval || nval) {
      // A started timer runs at least one whole tick.
      if (nval) nval += TICK_NSEC;
      process_cpu_timer_set(task, kind, &nval, &oval);
    }
    it->expiry = nval;
    it->increment = ninterval;
    spin_unlock_irqrestore(&task->sighand->siglock, flags);
    if (old) *old = {(s64)ointerval, (s64)oval};
    return 0;
  }
  default:
    return -EINVAL;
  }
}

extern "C" long sys_getitimer(struct saved_regs *regs) {
  struct itimer_setting cur;
  int err = itimer_get_common((int)regs->bx, &cur);
  if (err) return err;
  struct user_itimerval u = {ns_to_kernel_old_timeval(cur.interval), ns_to_kernel_old_timeval(cur.value)};
  return _copy_to_user((void __user *)regs->cx, &u, sizeof(u)) ? -EFAULT : 0;
}

// Microseconds must lie in 0 to 999999; negative seconds are refused as well.
static bool timeval_valid(const struct old_timeval32 &tv) {
  return tv.tv_sec >= 0 && tv.tv_usec >= 0 && tv.tv_usec < USEC_PER_SEC;
}

extern "C" long sys_setitimer(struct saved_regs *regs) {
  const struct user_itimerval __user *unew = (const struct user_itimerval __user *)regs->cx;
  struct user_itimerval __user *uold = (struct user_itimerval __user *)regs->dx;
  // next starts as all zeros, so a null new value disarms the timer.
  struct itimer_setting next = {}, old = {};
  if (unew) {
    struct user_itimerval u;
    if (_copy_from_user(&u, unew, sizeof(u))) return -EFAULT;
    if (!timeval_valid(u.it_interval) || !timeval_valid(u.it_value)) return -EINVAL;
    next.interval = u.it_interval.tv_sec * NSEC_PER_SEC + u.it_interval.tv_usec * NSEC_PER_USEC;
    next.value = u.it_value.tv_sec * NSEC_PER_SEC + u.it_value.tv_usec * NSEC_PER_USEC;
  } else {
    static bool warned;
    if (!warned) {
      warned = true;
      pr_warn("%s calls setitimer() with new_value NULL pointer. Misfeature support will be removed\n",
              current_task->comm);
    }
  }
  int err = itimer_set_common((int)regs->bx, &next, uold ? &old : nullptr);
  if (err || !uold) return err;
  struct user_itimerval u = {ns_to_kernel_old_timeval(old.interval), ns_to_kernel_old_timeval(old.value)};
  // By now the new setting is in force, so -EFAULT here does not mean the timer was left
  // unchanged.
  return _copy_to_user(uold, &u, sizeof(u)) ? -EFAULT : 0;
}

extern "C" long sys_alarm(struct saved_regs *regs) {
  unsigned long seconds = regs->bx;
  // The largest count of seconds is 2147483647; larger requests are shortened, not refused. The
  // interval of 0 makes the alarm fire once.
  if (seconds > 0x7fffffffUL) seconds = 0x7fffffffUL;
  struct itimer_setting next = {0, (s64)seconds * NSEC_PER_SEC}, old;
  itimer_set_common(ITIMER_REAL, &next, &old);
  long left = (long)(old.value / NSEC_PER_SEC);
  s64 frac = old.value % NSEC_PER_SEC;
  // Rounds to the nearest second: 2.5 s left returns 3, 2.4 s returns 2. With 0.3 s left this
  // gives 0, which the check below raises to 1.
  if (frac >= 500 * NSEC_PER_MSEC) left++;
  // A pending alarm never reads as none.
  if (!left && frac) left = 1;
  return left;
}
