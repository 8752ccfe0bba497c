// CPU-time clocks and timers: clocks of a thread's or a process's CPU
// time, POSIX timers and sleeps on them, the process interval timers on
// CPU time and the CPU-time limit.  The tick only compares the samples
// with the earliest expiries; the expiry pass runs as task work in the
// task's own context.
#include "nolvo/kernel.h"
#include "nolvo/cputime.h"
#include "nolvo/posix-timers.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/spinlock.h"
#include "nolvo/task_work.h"

#define TIMER_RETRY 1
#define MAX_COLLECTED 19

void cpu_timer_lists_init(struct cpu_timer_lists *lists) {
  for (auto &base : lists->bases) {
    base.next_expiry = CPU_TIMER_NONE;
    timerqueue_init_head(&base.queue);
  }
  lists->active_flag = 0;
  lists->expiring_now = 0;
}

void cpu_timers_init_for_process(struct cpu_timer_lists *lists, unsigned long cpu_limit_seconds) {
  cpu_timer_lists_init(lists);
  if (cpu_limit_seconds != RLIM_INFINITY) {
    lists->bases[CPUCLOCK_PROF].next_expiry = (u64)cpu_limit_seconds * NSEC_PER_SEC;
    lists->active_flag = 1;
  }
}

namespace {

// The pid a CPU clock id names, or null.
struct pid *cpu_clock_pid(s32 id, bool reading) {
  if (cpuclock_which(id) == CLOCKFD) return nullptr;
  struct task_struct *cur = current_task;
  int nr = cpuclock_pid(id);
  bool thread = cpuclock_perthread(id);
  if (nr == 0) return task_pid_ptr(cur, thread ? PIDTYPE_PID : PIDTYPE_TGID);
  struct pid *pid = find_vpid(nr);
  if (!pid) return nullptr;
  if (thread) {
    struct task_struct *t = pid_task(pid, PIDTYPE_PID);
    return t && t->signal_group_ref == cur->signal_group_ref ? pid : nullptr;
  }
  // A process clock read by the caller's own thread id means its process.
  if (reading && pid == cur->pid_ref) return task_pid_ptr(cur, PIDTYPE_TGID);
  return pid_has_task(pid, PIDTYPE_TGID) ? pid : nullptr;
}

struct task_struct *cpu_clock_task(struct pid *pid, s32 id) {
  return pid ? pid_task(pid, cpuclock_perthread(id) ? PIDTYPE_PID : PIDTYPE_TGID) : nullptr;
}

u64 thread_sample(int kind, struct task_struct *t) {
  switch (kind) {
  case CPUCLOCK_PROF:
    return t->user_time + t->system_time;
  case CPUCLOCK_VIRT:
    return t->user_time;
  case CPUCLOCK_SCHED:
    return task_runtime_now(t);
  }
  WARN_ON_ONCE(1);
  return 0;
}

void group_sum_samples(struct task_struct *t, u64 *samples) {
  struct task_cputime ct;
  thread_group_cpu_times_sum(t, &ct);
  samples[CPUCLOCK_PROF] = ct.user_time + ct.system_time;
  samples[CPUCLOCK_VIRT] = ct.user_time;
  samples[CPUCLOCK_SCHED] = ct.sum_exec_runtime;
}

u64 cpu_clock_sample_process(int kind, struct task_struct *t, bool start) {
  struct signal_group *sig = t->signal_group_ref;
  u64 samples[CPUCLOCK_MAX];
  if (!READ_ONCE(sig->cpu_timers.active_flag)) {
    group_sum_samples(t, samples);
    if (!start) return samples[kind];
    unsigned long flags;
    local_irq_save(flags);
    for (int i = 0; i < CPUCLOCK_MAX; i++)
      if (sig->cputime_totals[i] < samples[i]) sig->cputime_totals[i] = samples[i];
    WRITE_ONCE(sig->cpu_timers.active_flag, 1);
    local_irq_restore(flags);
  }
  // The running thread's run time not yet charged joins the total first.
  if (kind == CPUCLOCK_SCHED && t->signal_group_ref == current_task->signal_group_ref) task_runtime_now(current_task);
  return sig->cputime_totals[kind];
}

u64 cpu_clock_sample(s32 id, struct task_struct *t, bool start) {
  int kind = cpuclock_which(id);
  return cpuclock_perthread(id) ? thread_sample(kind, t) : cpu_clock_sample_process(kind, t, start);
}

int cpu_clock_getres(s32 id, struct sec_nsec64 *ts) {
  if (!cpu_clock_pid(id, true)) return -EINVAL;
  *ts = {0, cpuclock_which(id) == CPUCLOCK_SCHED ? 1 : (s32)TICK_NSEC};
  return 0;
}

int cpu_clock_settime(s32 id, const struct sec_nsec64 *) { return cpu_clock_pid(id, false) ? -EPERM : -EINVAL; }

int cpu_clock_gettime(s32 id, struct sec_nsec64 *ts) {
  struct task_struct *t = cpu_clock_task(cpu_clock_pid(id, true), id);
  if (!t) return -EINVAL;
  *ts = ns_to_timespec64((s64)cpu_clock_sample(id, t, false));
  return 0;
}

int cpu_timer_create(struct posix_timer_rec *timer) {
  struct pid *pid = cpu_clock_pid(timer->clock_id, false);
  if (!pid) return -EINVAL;
  timer->kind = &cpu_clock_ops;
  timerqueue_init(&timer->cpu.node);
  timer->cpu.head = nullptr;
  timer->cpu.firing = 0;
  INIT_LIST_HEAD(&timer->cpu.firing_link);
  timer->cpu.pid = get_pid(pid);
  return 0;
}

struct task_struct *cpu_timer_task(struct posix_timer_rec *timer) {
  return cpu_clock_task(timer->cpu.pid, timer->clock_id);
}

u64 cpu_timer_expiry(const struct posix_timer_rec *timer) { return (u64)timer->cpu.node.expiry; }
void cpu_timer_set_expiry(struct posix_timer_rec *timer, u64 e) { timer->cpu.node.expiry = (s64)e; }

void cpu_timer_dequeue(struct posix_timer_rec *timer) {
  if (timer->cpu.head) {
    timerqueue_del(timer->cpu.head, &timer->cpu.node);
    timer->cpu.head = nullptr;
  }
}

void cpu_timer_arm(struct posix_timer_rec *timer, struct task_struct *task) {
  struct cpu_timer_lists *lists =
      cpuclock_perthread(timer->clock_id) ? &task->cpu_timers : &task->signal_group_ref->cpu_timers;
  struct cpu_timer_base *base = &lists->bases[cpuclock_which(timer->clock_id)];
  timer->cpu.head = &base->queue;
  if (timerqueue_add(&base->queue, &timer->cpu.node) && cpu_timer_expiry(timer) < base->next_expiry)
    base->next_expiry = cpu_timer_expiry(timer);
}

// Moves the expiry past now by whole intervals, counting them as overruns.
u64 cpu_timer_advance_overrun(struct posix_timer_rec *timer, u64 now) {
  u64 incr = (u64)timer->interval, expires = cpu_timer_expiry(timer);
  if (!incr || now < expires) return expires;
  u64 delta = now + incr - expires;
  int i = 0;
  for (; incr < delta - incr; i++) incr <<= 1;
  for (; i >= 0; incr >>= 1, i--) {
    if (delta < incr) continue;
    expires += incr;
    timer->overrun += 1LL << i;
    delta -= incr;
  }
  cpu_timer_set_expiry(timer, expires);
  return expires;
}

void cpu_timer_rearm(struct posix_timer_rec *timer) {
  struct task_struct *task = cpu_timer_task(timer);
  if (!task) return;
  unsigned long flags;
  struct sighand *sighand = task_sighand_lock(task, &flags);
  if (!sighand) return;
  u64 now = cpu_clock_sample(timer->clock_id, task, true);
  cpu_timer_advance_overrun(timer, now);
  cpu_timer_arm(timer, task);
  task_sighand_unlock(sighand, flags);
}

void cpu_timer_expire(struct posix_timer_rec *timer) {
  if ((timer->notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
    cpu_timer_set_expiry(timer, 0);
  } else if (!timer->sigq) {
    // An internal sleep: wake the sleeper.
    wake_up_process(timer->sleeper);
    cpu_timer_set_expiry(timer, 0);
  } else if (!timer->interval) {
    posix_timer_send_signal(timer, 0);
    cpu_timer_set_expiry(timer, 0);
  } else if (posix_timer_send_signal(timer, ++timer->requeue_marker)) {
    // Ignored: it goes on ticking without a dequeue to re-arm it.
    cpu_timer_rearm(timer);
    ++timer->requeue_marker;
  }
}

int cpu_timer_set(struct posix_timer_rec *timer, int flags, struct interval_spec64 *next,
                  struct interval_spec64 *old) {
  struct task_struct *task = cpu_timer_task(timer);
  if (!task) return -ESRCH;
  u64 new_expiry = (u64)timespec64_to_ns(&next->it_value);
  unsigned long irqflags;
  struct sighand *sighand = task_sighand_lock(task, &irqflags);
  if (!sighand) return -ESRCH;
  u64 old_incr = (u64)timer->interval, old_expiry = cpu_timer_expiry(timer);
  int ret = 0;
  if (unlikely(timer->cpu.firing == 1)) {
    timer->cpu.firing = -1;
    ret = TIMER_RETRY;
  } else {
    cpu_timer_dequeue(timer);
  }
  u64 now = cpu_clock_sample(timer->clock_id, task, true);
  if (old) {
    if (!old_expiry) {
      old->it_value = {0, 0};
    } else {
      old_expiry = cpu_timer_advance_overrun(timer, now);
      if (old_expiry > now) old->it_value = ns_to_timespec64((s64)(old_expiry - now));
      else old->it_value = {0, 1};
    }
  }
  if (ret) {
    task_sighand_unlock(sighand, irqflags);
    if (old) old->it_interval = ns_to_timespec64((s64)old_incr);
    return ret;
  }
  if (new_expiry && !(flags & TIMER_ABSTIME)) new_expiry += now;
  cpu_timer_set_expiry(timer, new_expiry);
  if (new_expiry && now < new_expiry) cpu_timer_arm(timer, task);
  task_sighand_unlock(sighand, irqflags);
  timer->interval = timespec64_to_ns(&next->it_interval);
  timer->requeue_marker = (timer->requeue_marker + 2) & ~1;
  timer->last_overrun = 0;
  timer->overrun = -1;
  // Already due: it fires now.
  if (new_expiry && now >= new_expiry) cpu_timer_expire(timer);
  if (old) old->it_interval = ns_to_timespec64((s64)old_incr);
  return 0;
}

void cpu_timer_get(struct posix_timer_rec *timer, struct interval_spec64 *cur) {
  struct task_struct *task = cpu_timer_task(timer);
  if (!task) return;
  cur->it_interval = ns_to_timespec64(timer->interval);
  u64 expiry = cpu_timer_expiry(timer);
  if (!expiry) return;
  u64 now = cpu_clock_sample(timer->clock_id, task, false);
  if (now < expiry) cur->it_value = ns_to_timespec64((s64)(expiry - now));
  else cur->it_value = {0, 1};
}

int cpu_timer_del(struct posix_timer_rec *timer) {
  struct task_struct *task = cpu_timer_task(timer);
  unsigned long flags;
  struct sighand *sighand = task ? task_sighand_lock(task, &flags) : nullptr;
  int ret = 0;
  if (!sighand) {
    // The task is gone: its exit took the timer off its queue.
    WARN_ON_ONCE(timer->cpu.head);
  } else {
    if (timer->cpu.firing == 1) ret = TIMER_RETRY;
    else cpu_timer_dequeue(timer);
    task_sighand_unlock(sighand, flags);
  }
  if (!ret) {
    put_pid(timer->cpu.pid);
    timer->cpu.pid = nullptr;
  }
  return ret;
}

void cpu_timer_wait(struct posix_timer_rec *) { __asm__ __volatile__("pause"); }

// ---- sleeping on a CPU clock ------------------------------------------------------------

long cpu_nsleep_restart(struct restart_record *restart);

long cpu_nanosleep_do(s32 id, int flags, const struct sec_nsec64 *ts) {
  struct posix_timer_rec timer = {};
  timer.clock_id = id;
  int err = cpu_timer_create(&timer);
  if (err) return err;
  timer.sleeper = current_task;
  timer.sigq = nullptr;
  struct interval_spec64 it = {{0, 0}, *ts};
  err = cpu_timer_set(&timer, flags, &it, nullptr);
  if (err) {
    cpu_timer_del(&timer);
    return err;
  }
  while (!task_signal_pending(current_task)) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (!cpu_timer_expiry(&timer)) {
      __set_current_state(TASK_RUNNING);
      while (cpu_timer_del(&timer) == TIMER_RETRY) __asm__ __volatile__("pause");
      return 0;
    }
    if (task_signal_pending(current_task)) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  // Interrupted: disarm, reading what was left.
  u64 expiry = cpu_timer_expiry(&timer);
  struct interval_spec64 zero = {};
  while (cpu_timer_set(&timer, 0, &zero, &it) == TIMER_RETRY) __asm__ __volatile__("pause");
  while (cpu_timer_del(&timer) == TIMER_RETRY) __asm__ __volatile__("pause");
  if (!it.it_value.tv_sec && !it.it_value.tv_nsec) return 0;
  struct restart_record *restart = &current_task->restart;
  restart->restart_expiry = (s64)expiry;
  if (restart->restart_remaining_kind != RESTART_REMAINING_NONE)
    return nanosleep_write_remaining(restart, it.it_value);
  return -ERESTART_RESTARTBLOCK;
}

// Sleeps on to the recorded expiry; interrupted again, it reports the time
// left and stays restartable like the first sleep.
long cpu_nsleep_restart(struct restart_record *restart) {
  struct sec_nsec64 ts = ns_to_timespec64(restart->restart_expiry);
  return cpu_nanosleep_do(restart->restart_clock, TIMER_ABSTIME, &ts);
}

int cpu_nanosleep(s32 id, int flags, const struct sec_nsec64 *ts) {
  if (cpuclock_perthread(id)) {
    int nr = cpuclock_pid(id);
    if (nr == 0 || nr == task_pid_vnr(current_task)) return -EINVAL;
  }
  long r = cpu_nanosleep_do(id, flags, ts);
  if (r != -ERESTART_RESTARTBLOCK) return (int)r;
  // An absolute sleep is simply called again; a relative one goes on
  // through its restart record to the absolute expiry.
  if (flags & TIMER_ABSTIME) return -ERESTARTNOHAND;
  struct restart_record *restart = &current_task->restart;
  restart->restart_clock = id;
  restart->fn = cpu_nsleep_restart;
  return (int)r;
}

// The tables of ids 2 and 3.
constexpr s32 PROCESS_SCHED_ID = -6;
constexpr s32 THREAD_SCHED_ID = -2;
static_assert(PROCESS_SCHED_ID == (s32)((~0u << 3) | CPUCLOCK_SCHED));
static_assert(THREAD_SCHED_ID == (s32)((~0u << 3) | CPUCLOCK_PERTHREAD_MASK | CPUCLOCK_SCHED));

int process_getres(s32, struct sec_nsec64 *ts) { return cpu_clock_getres(PROCESS_SCHED_ID, ts); }
int process_gettime(s32, struct sec_nsec64 *ts) { return cpu_clock_gettime(PROCESS_SCHED_ID, ts); }
int process_timer_create(struct posix_timer_rec *timer) {
  timer->clock_id = PROCESS_SCHED_ID;
  return cpu_timer_create(timer);
}
int process_nanosleep(s32, int flags, const struct sec_nsec64 *ts) { return cpu_nanosleep(PROCESS_SCHED_ID, flags, ts); }
int thread_getres(s32, struct sec_nsec64 *ts) { return cpu_clock_getres(THREAD_SCHED_ID, ts); }
int thread_gettime(s32, struct sec_nsec64 *ts) { return cpu_clock_gettime(THREAD_SCHED_ID, ts); }
int thread_timer_create(struct posix_timer_rec *timer) {
  timer->clock_id = THREAD_SCHED_ID;
  return cpu_timer_create(timer);
}

} // namespace

const struct clock_kind_ops cpu_clock_ops = {
    .op_getres = cpu_clock_getres,
    .op_settime = cpu_clock_settime,
    .op_gettime = cpu_clock_gettime,
    .op_timer_create = cpu_timer_create,
    .op_nanosleep = cpu_nanosleep,
    .op_timer_set = cpu_timer_set,
    .op_timer_del = cpu_timer_del,
    .op_timer_get = cpu_timer_get,
    .op_timer_rearm = cpu_timer_rearm,
    .op_timer_wait = cpu_timer_wait,
};
const struct clock_kind_ops process_clock_ops = {
    .op_getres = process_getres,
    .op_gettime = process_gettime,
    .op_timer_create = process_timer_create,
    .op_nanosleep = process_nanosleep,
};
const struct clock_kind_ops thread_clock_ops = {
    .op_getres = thread_getres,
    .op_gettime = thread_gettime,
    .op_timer_create = thread_timer_create,
};

// ---- process timers for interval timers and limits ------------------------------------------

void process_cputime_sample(struct task_struct *task, u64 *samples) {
  struct signal_group *sig = task->signal_group_ref;
  if (READ_ONCE(sig->cpu_timers.active_flag)) {
    task_runtime_now(current_task);
    for (int i = 0; i < CPUCLOCK_MAX; i++) samples[i] = sig->cputime_totals[i];
  } else {
    group_sum_samples(task, samples);
  }
}

void process_cpu_timer_set(struct task_struct *task, int kind, u64 *newval, u64 *oldval) {
  if (WARN_ON_ONCE(kind > CPUCLOCK_VIRT)) return;
  u64 now = cpu_clock_sample_process(kind, task, true);
  if (oldval) {
    if (*oldval) {
      if (*oldval <= now) *oldval = TICK_NSEC;
      else *oldval -= now;
    }
    if (!*newval) return;
    *newval += now;
  }
  struct cpu_timer_base *base = &task->signal_group_ref->cpu_timers.bases[kind];
  if (*newval < base->next_expiry) base->next_expiry = *newval;
}

void cpu_timer_apply_rlimit(struct task_struct *task, unsigned long seconds) {
  u64 v = (u64)seconds * NSEC_PER_SEC;
  unsigned long flags;
  struct sighand *sighand = task_sighand_lock(task, &flags);
  if (!sighand) return;
  process_cpu_timer_set(task, CPUCLOCK_PROF, &v, nullptr);
  task_sighand_unlock(sighand, flags);
}

static void cpu_timer_lists_detach(struct cpu_timer_lists *lists) {
  for (auto &base : lists->bases) {
    struct timerqueue_node *node;
    while ((node = timerqueue_getnext(&base.queue))) {
      struct cpu_timer_node *ctn = container_of(node, struct cpu_timer_node, node);
      timerqueue_del(&base.queue, node);
      ctn->head = nullptr;
    }
    base.next_expiry = CPU_TIMER_NONE;
  }
}

void cpu_timers_detach_task(struct task_struct *task) { cpu_timer_lists_detach(&task->cpu_timers); }

void cpu_timers_detach_process(struct task_struct *task) {
  cpu_timer_lists_detach(&task->signal_group_ref->cpu_timers);
}

// ---- the tick and the expiry pass -----------------------------------------------------------------

static void thread_samples(struct task_struct *t, u64 *samples) {
  samples[CPUCLOCK_PROF] = t->user_time + t->system_time;
  samples[CPUCLOCK_VIRT] = t->user_time;
  samples[CPUCLOCK_SCHED] = t->fair.total_runtime;
}

static bool samples_reached(const struct cpu_timer_lists *lists, const u64 *samples) {
  for (int i = 0; i < CPUCLOCK_MAX; i++)
    if (samples[i] >= lists->bases[i].next_expiry) return true;
  return false;
}

static bool lists_inactive(const struct cpu_timer_lists *lists) {
  for (const auto &base : lists->bases)
    if (base.next_expiry != CPU_TIMER_NONE) return false;
  return true;
}

void cpu_timers_tick(void) {
  struct task_struct *t = current_task;
  if (t->cpu_timer_work_scheduled || (t->flags & PF_KTHREAD) || !t->signal_group_ref || !t->cpu_timer_work.func)
    return;
  bool due = false;
  u64 samples[CPUCLOCK_MAX];
  if (!lists_inactive(&t->cpu_timers)) {
    thread_samples(t, samples);
    due = samples_reached(&t->cpu_timers, samples);
  }
  struct signal_group *sig = t->signal_group_ref;
  if (!due && sig->cpu_timers.active_flag && !sig->cpu_timers.expiring_now)
    due = samples_reached(&sig->cpu_timers, sig->cputime_totals);
  // A deadline task that overran its budget and asked to be told.
  if (!due && task_is_deadline(t) && t->dl.overrun_seen) due = true;
  if (!due) return;
  t->cpu_timer_work_scheduled = true;
  if (task_work_queue(t, &t->cpu_timer_work, TASK_WORK_NOTIFY_RESUME)) t->cpu_timer_work_scheduled = false;
}

// Takes the due timers of a base (at most MAX_COLLECTED) onto the firing
// list: the base's next expiry.
static u64 timers_collect(struct cpu_timer_base *base, struct list_head *firing, u64 now) {
  struct timerqueue_node *node;
  int count = 0;
  while ((node = timerqueue_getnext(&base->queue)) && count++ < MAX_COLLECTED) {
    if ((u64)node->expiry > now) return (u64)node->expiry;
    struct cpu_timer_node *ctn = container_of(node, struct cpu_timer_node, node);
    timerqueue_del(&base->queue, node);
    ctn->head = nullptr;
    ctn->firing = 1;
    list_add_tail(&ctn->firing_link, firing);
  }
  node = timerqueue_getnext(&base->queue);
  return node ? (u64)node->expiry : CPU_TIMER_NONE;
}

static void limit_signal(struct task_struct *t, int sig, bool rt, bool hard) {
  if (print_fatal_signals)
    pr_info("%s Watchdog Timeout (%s): %s[%d]\n", rt ? "RT" : "CPU", hard ? "hard" : "soft", t->comm, task_pid_vnr(t));
  signal_send_prepared(sig, SEND_SIG_PRIV, t, PIDTYPE_TGID, false);
}

static void itimer_check(struct task_struct *t, struct cpu_interval_timer *it, u64 *next, u64 now, int signo) {
  if (!it->expiry) return;
  if (now >= it->expiry) {
    if (it->increment) it->expiry += it->increment;
    else it->expiry = 0;
    signal_send_prepared(signo, SEND_SIG_PRIV, t, PIDTYPE_TGID, false);
  }
  if (it->expiry && it->expiry < *next) *next = it->expiry;
}

static void process_timers_check(struct task_struct *t, struct list_head *firing) {
  struct signal_group *sig = t->signal_group_ref;
  struct cpu_timer_lists *lists = &sig->cpu_timers;
  if (!lists->active_flag || lists->expiring_now) return;
  lists->expiring_now = 1;
  u64 samples[CPUCLOCK_MAX];
  for (int i = 0; i < CPUCLOCK_MAX; i++) samples[i] = sig->cputime_totals[i];
  for (int i = 0; i < CPUCLOCK_MAX; i++)
    lists->bases[i].next_expiry = timers_collect(&lists->bases[i], firing, samples[i]);
  itimer_check(t, &sig->itimers[CPUCLOCK_PROF], &lists->bases[CPUCLOCK_PROF].next_expiry, samples[CPUCLOCK_PROF],
               SIGPROF);
  itimer_check(t, &sig->itimers[CPUCLOCK_VIRT], &lists->bases[CPUCLOCK_VIRT].next_expiry, samples[CPUCLOCK_VIRT],
               SIGVTALRM);
  unsigned long soft = READ_ONCE(sig->rlimits[RLIMIT_CPU].rlim_cur);
  if (soft != RLIM_INFINITY) {
    unsigned long hard = READ_ONCE(sig->rlimits[RLIMIT_CPU].rlim_max);
    u64 prof = samples[CPUCLOCK_PROF];
    if (hard != RLIM_INFINITY && prof >= (u64)hard * NSEC_PER_SEC) {
      // The process is being killed: its timers are not handled again.
      limit_signal(t, SIGKILL, false, true);
      return;
    }
    u64 soft_ns = (u64)soft * NSEC_PER_SEC;
    if (prof >= soft_ns) {
      if (soft < hard) {
        soft++;
        sig->rlimits[RLIMIT_CPU].rlim_cur = soft;
      }
      limit_signal(t, SIGXCPU, false, false);
      soft_ns = (u64)soft * NSEC_PER_SEC;
    }
    if (soft_ns < lists->bases[CPUCLOCK_PROF].next_expiry) lists->bases[CPUCLOCK_PROF].next_expiry = soft_ns;
  }
  if (lists_inactive(lists)) lists->active_flag = 0;
  lists->expiring_now = 0;
}

// The real-time run-time limit of a thread, in µs of its real-time ticks:
// SIGKILL at the hard limit, else SIGXCPU at the soft limit, which then
// moves a second on.
static void rt_runtime_limit_check(struct task_struct *t) {
  struct signal_group *sig = t->signal_group_ref;
  unsigned long soft = READ_ONCE(sig->rlimits[RLIMIT_RTTIME].rlim_cur);
  if (soft == RLIM_INFINITY) return;
  unsigned long hard = READ_ONCE(sig->rlimits[RLIMIT_RTTIME].rlim_max);
  unsigned long rttime = task_rt_runtime_us(t);
  if (hard != RLIM_INFINITY && rttime >= hard) {
    limit_signal(t, SIGKILL, true, true);
    return;
  }
  if (rttime >= soft) {
    limit_signal(t, SIGXCPU, true, false);
    sig->rlimits[RLIMIT_RTTIME].rlim_cur = soft + USEC_PER_SEC;
  }
}

void cpu_timers_check_now(struct task_struct *task) {
  task->cpu_timers.bases[CPUCLOCK_SCHED].next_expiry = 0;
}

static void cpu_timers_expire_all(struct task_work_item *) {
  struct task_struct *t = current_task;
  LIST_HEAD(firing);
  unsigned long flags;
  struct sighand *sighand = task_sighand_lock(t, &flags);
  if (!sighand) {
    t->cpu_timer_work_scheduled = false;
    return;
  }
  if (task_is_deadline(t) && t->dl.overrun_seen) {
    t->dl.overrun_seen = 0;
    signal_send_prepared(SIGXCPU, SEND_SIG_PRIV, t, PIDTYPE_TGID, false);
  }
  if (!lists_inactive(&t->cpu_timers)) {
    u64 samples[CPUCLOCK_MAX];
    thread_samples(t, samples);
    samples[CPUCLOCK_SCHED] = task_runtime_now(t);
    for (int i = 0; i < CPUCLOCK_MAX; i++)
      t->cpu_timers.bases[i].next_expiry = timers_collect(&t->cpu_timers.bases[i], &firing, samples[i]);
    rt_runtime_limit_check(t);
  }
  process_timers_check(t, &firing);
  t->cpu_timer_work_scheduled = false;
  task_sighand_unlock(sighand, flags);

  while (!list_empty(&firing)) {
    local_irq_save(flags);
    struct cpu_timer_node *ctn = list_first_entry(&firing, struct cpu_timer_node, firing_link);
    struct posix_timer_rec *timer = container_of(ctn, struct posix_timer_rec, cpu);
    list_del_init(&ctn->firing_link);
    int was = ctn->firing;
    ctn->firing = 0;
    if (was != -1) cpu_timer_expire(timer);
    local_irq_restore(flags);
  }
}

void cpu_timers_init_task_work(struct task_struct *task) {
  task->cpu_timer_work.next = nullptr;
  task->cpu_timer_work.func = cpu_timers_expire_all;
  task->cpu_timer_work_scheduled = false;
}
