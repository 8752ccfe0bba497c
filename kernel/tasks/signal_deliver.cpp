// Receiving signals: the pending bit, dequeuing, masks and handlers, job
// control (group stop and continue, and telling the parent), the delivery
// decision run on the way back to user mode, the signal waits, the
// alternate stack rules and the user form of the information record.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/coredump.h"
#include "nolvo/posix-timers.h"
#include "nolvo/hrtimer.h"
#include "nolvo/task_work.h"
#include "nolvo/time.h"
#include "nolvo/cgroup.h"
#include "nolvo/uaccess.h"
#include "nolvo/wait_bit.h"
#include "nolvo/sched/task.h"
#include "nolvo/user_namespace.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/thread_state.h"
#include "nolvo/x86/unwind.h"
#include "task_internal.h"

// ---- the pending bit --------------------------------------------------------------------

static bool recalc_sigpending_task(struct task_struct *t) {
  constexpr unsigned int job_pending = JOB_STOP_PENDING | JOB_TRAP_MASK | JOB_TRAP_FREEZE | JOB_TASK_WORK;
  u64 pending = t->private_pending.signal;
  if (t->signal_group_ref) pending |= t->signal_group_ref->process_pending.signal;
  if ((t->job_control & job_pending) || (pending & ~t->blocked_set) || t->frozen) {
    set_task_thread_flag(t, TIF_SIGPENDING);
    return true;
  }
  return false;
}

void recalc_sigpending_of(struct task_struct *t) { recalc_sigpending_task(t); }

void recalc_sigpending(void) {
  if (!recalc_sigpending_task(current_task)) clear_task_thread_flag(current_task, TIF_SIGPENDING);
}

void recalc_and_wake(struct task_struct *t) {
  if (recalc_sigpending_task(t)) task_signal_wake(t, false);
}

void sigpending_initial_calc(void) {
  unsigned long flags;
  local_irq_save(flags);
  set_task_thread_flag(current_task, TIF_SIGPENDING);
  recalc_sigpending();
  local_irq_restore(flags);
}

// ---- dequeuing -------------------------------------------------------------------------

// The lowest pending signal outside `unwanted`; among signals 1-32 a
// synchronous one comes first.
static int pending_next(const struct pending_set *pending, u64 unwanted) {
  u64 m = pending->signal & ~unwanted;
  if (!m) return 0;
  u32 low = (u32)m;
  if (low & SIG_SYNCHRONOUS_MASK) low &= SIG_SYNCHRONOUS_MASK;
  if (low) return ffs((int)low);
  return (int)__ffs64(m) + 1;
}

// Takes sig's first entry; the signal stays pending while another remains.
// True when the entry was a POSIX timer's own.
static bool pending_collect(int sig, struct pending_set *pending, struct signal_info *info) {
  struct sigqueue *q, *first = nullptr;
  bool more = false;
  list_for_each_entry(q, &pending->list, list) {
    if (q->info.signo != sig) continue;
    if (first) {
      more = true;
      break;
    }
    first = q;
  }
  if (!more) pending->signal &= ~sigmask(sig);
  bool timer_entry = false;
  if (first) {
    list_del_init(&first->list);
    *info = first->info;
    timer_entry = first->flags & SIGQUEUE_PREALLOC;
    sigqueue_free(first);
  } else {
    *info = {};
    info->signo = sig;
    info->code = SI_USER;
  }
  return timer_entry;
}

static int pending_dequeue(struct pending_set *pending, u64 unwanted, struct signal_info *info,
                           bool *timer_entry) {
  int sig = pending_next(pending, unwanted);
  if (sig) *timer_entry = pending_collect(sig, pending, info);
  return sig;
}

int dequeue_signal(struct task_struct *task, u64 unwanted, struct signal_info *info) {
  bool timer_entry = false;
  int sig = pending_dequeue(&task->private_pending, unwanted, info, &timer_entry);
  if (!sig) {
    sig = pending_dequeue(&task->signal_group_ref->process_pending, unwanted, info, &timer_entry);
    // The real interval timer moves on once its signal is taken.
    if (sig == SIGALRM) itimer_real_rearm_on_dequeue_group(task->signal_group_ref);
  }
  // A periodic POSIX timer re-arms when its own entry is taken (a record
  // a sender wrote with the timer code never does); the private word
  // never leaves the kernel.
  if (sig && info->code == SI_TIMER) {
    if (timer_entry && info->timer.sys_private) posix_timer_rearm_on_dequeue(info);
    info->timer.sys_private = 0;
  }
  if (task == current_task) recalc_sigpending();
  if (sig && sig_kernel_stop(sig)) task->job_control |= JOB_STOP_DEQUEUED;
  return sig;
}

// The first queued entry of an unblocked synchronous signal raised by a fault.
static int dequeue_synchronous_signal(struct signal_info *info) {
  struct task_struct *cur = current_task;
  struct pending_set *pending = &cur->private_pending;
  if (!(pending->signal & SIG_SYNCHRONOUS_MASK & ~cur->blocked_set)) return 0;
  struct sigqueue *q, *sync = nullptr;
  list_for_each_entry(q, &pending->list, list) {
    if (q->info.code > SI_USER && (sigmask(q->info.signo) & SIG_SYNCHRONOUS_MASK & ~cur->blocked_set)) {
      sync = q;
      break;
    }
  }
  if (!sync) return 0;
  bool more = false;
  for (q = list_next_entry(sync, list); &q->list != &pending->list; q = list_next_entry(q, list))
    if (q->info.signo == sync->info.signo) more = true;
  if (!more) {
    pending->signal &= ~sigmask(sync->info.signo);
    recalc_sigpending();
  }
  list_del_init(&sync->list);
  *info = sync->info;
  sigqueue_free(sync);
  return info->signo;
}

// ---- masks ---------------------------------------------------------------------------------

void pending_group_signals_retarget(struct task_struct *tsk, u64 which) {
  u64 retarget = tsk->signal_group_ref->process_pending.signal & which;
  if (!retarget) return;
  for (struct task_struct *t = next_thread(tsk); t != tsk; t = next_thread(t)) {
    if (t->flags & PF_EXITING) continue;
    if (!(retarget & ~t->blocked_set)) continue;
    retarget &= t->blocked_set;  // t takes the others
    if (!task_signal_pending(t)) task_signal_wake(t, false);
    if (!retarget) break;
  }
}

void task_blocked_set_locked(struct task_struct *tsk, u64 set) {
  if (task_signal_pending(tsk) && !thread_group_empty(tsk))
    pending_group_signals_retarget(tsk, set & ~tsk->blocked_set);
  tsk->blocked_set = set;
  recalc_sigpending();
}

void current_blocked_set_raw(u64 set) {
  struct task_struct *tsk = current_task;
  if (tsk->blocked_set == set) return;
  unsigned long flags;
  spin_lock_irqsave(&tsk->sighand->siglock, flags);
  task_blocked_set_locked(tsk, set);
  spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

void current_blocked_set(u64 set) { current_blocked_set_raw(set & ~(sigmask(SIGKILL) | sigmask(SIGSTOP))); }

int sigprocmask(int how, const u64 *set, u64 *old) {
  struct task_struct *tsk = current_task;
  if (old) *old = tsk->blocked_set;
  u64 n;
  switch (how) {
  case SIG_BLOCK: n = tsk->blocked_set | *set; break;
  case SIG_UNBLOCK: n = tsk->blocked_set & ~*set; break;
  case SIG_SETMASK: n = *set; break;
  default: return -EINVAL;
  }
  current_blocked_set_raw(n);
  return 0;
}

int user_sigmask_install_temporary(const void *umask, size_t size) {
  if (!umask) return 0;
  if (size != sizeof(u64)) return -EINVAL;
  u64 mask;
  if (_copy_from_user(&mask, umask, sizeof(mask))) return -EFAULT;
  struct task_struct *cur = current_task;
  cur->restore_sigmask = true;
  cur->restore_mask = cur->blocked_set;
  current_blocked_set(mask);
  return 0;
}

void user_sigmask_restore(bool interrupted) {
  struct task_struct *cur = current_task;
  // Interrupted: the handler frame keeps the old mask and puts it back.
  if (interrupted) {
    WARN_ON(!task_signal_pending(cur));
    return;
  }
  if (cur->restore_sigmask) {
    cur->restore_sigmask = false;
    current_blocked_set_raw(cur->restore_mask);
  }
}

// ---- handlers and flushing -----------------------------------------------------------------------

void flush_signals(struct task_struct *t) {
  unsigned long flags;
  spin_lock_irqsave(&t->sighand->siglock, flags);
  clear_task_thread_flag(t, TIF_SIGPENDING);
  pending_flush(&t->private_pending);
  pending_flush(&t->signal_group_ref->process_pending);
  spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

static void pending_timer_entries_flush(struct pending_set *pending) {
  u64 keep = 0, signals = pending->signal;
  struct sigqueue *q, *n;
  list_for_each_entry_safe(q, n, &pending->list, list) {
    if (q->info.code != SI_TIMER) {
      keep |= sigmask(q->info.signo);
      continue;
    }
    signals &= ~sigmask(q->info.signo);
    list_del_init(&q->list);
    sigqueue_free(q);
  }
  pending->signal = signals | keep;
}

void pending_timer_signals_flush(void) {
  struct task_struct *t = current_task;
  unsigned long flags;
  spin_lock_irqsave(&t->sighand->siglock, flags);
  pending_timer_entries_flush(&t->private_pending);
  pending_timer_entries_flush(&t->signal_group_ref->process_pending);
  spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

void signal_handlers_reset(struct task_struct *t, bool force) {
  for (auto &ka : t->sighand->action) {
    if (force || ka.handler != SIG_IGN) ka.handler = SIG_DFL;
    ka.flags = 0;
    ka.restorer = nullptr;
    ka.mask = 0;
  }
}

void signals_ignore_all(struct task_struct *t) {
  for (auto &ka : t->sighand->action) ka.handler = SIG_IGN;
  flush_signals(t);
}

static bool handler_ignores(void *handler, int sig) {
  return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

// Drops every pending occurrence of sig in the process, blocked or not.
static void process_signal_discard(struct task_struct *p, int sig) {
  struct signal_group *signal = p->signal_group_ref;
  struct task_struct *t;
  pending_flush_mask(&signal->process_pending, sigmask(sig));
  for_each_thread(signal, t) pending_flush_mask(&t->private_pending, sigmask(sig));
}

int kernel_sigaction(int sig, void *handler) {
  struct task_struct *cur = current_task;
  unsigned long flags;
  spin_lock_irqsave(&cur->sighand->siglock, flags);
  cur->sighand->action[sig - 1].handler = handler;
  if (handler == SIG_IGN) {
    pending_flush_mask(&cur->signal_group_ref->process_pending, sigmask(sig));
    pending_flush_mask(&cur->private_pending, sigmask(sig));
    recalc_sigpending();
  }
  spin_unlock_irqrestore(&cur->sighand->siglock, flags);
  return 0;
}

int signal_action_change(int sig, const struct sigaction_entry *act, struct sigaction_entry *old) {
  struct task_struct *cur = current_task;
  if (sig < 1 || sig > SIGNAL_COUNT || (act && sig_kernel_only(sig))) return -EINVAL;
  unsigned long flags;
  spin_lock_irqsave(&cur->sighand->siglock, flags);
  struct sigaction_entry *k = &cur->sighand->action[sig - 1];
  if (old) *old = *k;
  if (act) {
    *k = *act;
    k->mask &= ~(sigmask(SIGKILL) | sigmask(SIGSTOP));
    if (handler_ignores(k->handler, sig)) {
      process_signal_discard(cur, sig);
      recalc_sigpending();
    }
  }
  spin_unlock_irqrestore(&cur->sighand->siglock, flags);
  return 0;
}

bool signal_would_go_unhandled(struct task_struct *t, int sig) {
  void *handler = t->sighand->action[sig - 1].handler;
  if (task_is_global_init(t)) return true;
  if (handler != SIG_IGN && handler != SIG_DFL) return false;
  return !task_traced(t);
}

// ---- job control --------------------------------------------------------------------------

bool task_job_control_set_pending(struct task_struct *t, unsigned int mask) {
  if (unlikely(task_fatal_signal_pending(t) || (t->flags & PF_EXITING))) return false;
  if (mask & JOB_STOP_SIGMASK) t->job_control &= ~JOB_STOP_SIGMASK;
  t->job_control |= mask;
  return true;
}

void task_job_control_clear_pending(struct task_struct *t, unsigned int mask) {
  if (mask & JOB_STOP_PENDING) mask |= JOB_STOP_CONSUME | JOB_STOP_DEQUEUED;
  t->job_control &= ~mask;
  if (!(t->job_control & JOB_PENDING_MASK) && (t->job_control & JOB_TRAPPING)) {
    t->job_control &= ~JOB_TRAPPING;
    wake_up_bit(&t->job_control, JOB_TRAPPING_BIT);
  }
}

bool task_participate_group_stop(struct task_struct *t) {
  struct signal_group *sig = t->signal_group_ref;
  bool consume = t->job_control & JOB_STOP_CONSUME;
  WARN_ON_ONCE(!(t->job_control & JOB_STOP_PENDING));
  task_job_control_clear_pending(t, JOB_STOP_PENDING);
  if (!consume) return false;
  if (!WARN_ON_ONCE(sig->stop_pending_count == 0)) sig->stop_pending_count--;
  if (!sig->stop_pending_count && !(sig->flags & GROUP_STOPPED)) {
    sig->flags = (sig->flags & ~GROUP_STOP_MASK) | GROUP_STOPPED;
    return true;
  }
  return false;
}

// A thread being created joins a group stop in progress.
void task_group_stop_join(struct task_struct *child) {
  struct task_struct *cur = current_task;
  struct signal_group *sig = cur->signal_group_ref;
  unsigned int mask = cur->job_control & JOB_STOP_SIGMASK;
  if (sig->stop_pending_count) {
    sig->stop_pending_count++;
    mask |= JOB_STOP_CONSUME;
  } else if (!(sig->flags & GROUP_STOPPED)) {
    return;
  }
  task_job_control_set_pending(child, mask | JOB_STOP_PENDING);
}

void parent_notify_stop(struct task_struct *tsk, bool for_tracer, int why) {
  struct task_struct *parent;
  if (for_tracer) {
    parent = tsk->notify_parent;
  } else {
    tsk = tsk->process_leader;
    parent = tsk->natural_parent;
  }
  struct signal_info info = {};
  info.signo = SIGCHLD;
  info.code = why;
  info.child.pid = __task_pid_nr_ns(tsk, PIDTYPE_PID, task_active_pid_ns(parent));
  info.child.uid = from_kuid_munged(parent->objective_cred->userns, tsk->objective_cred->uid);
  info.child.utime = ns_to_clock_ticks(tsk->user_time);
  info.child.stime = ns_to_clock_ticks(tsk->system_time);
  switch (why) {
  case CLD_CONTINUED: info.child.status = SIGCONT; break;
  case CLD_STOPPED: info.child.status = tsk->signal_group_ref->group_exit_status & 0x7f; break;
  case CLD_TRAPPED: info.child.status = tsk->exit_status & 0x7f; break;
  default: BUG();
  }
  unsigned long flags;
  struct sighand *sighand = parent->sighand;
  spin_lock_irqsave(&sighand->siglock, flags);
  struct sigaction_entry *ka = &sighand->action[SIGCHLD - 1];
  if (ka->handler != SIG_IGN && !(ka->flags & SA_NOCLDSTOP))
    signal_send_prepared(SIGCHLD, &info, parent, PIDTYPE_TGID, false);
  parent_wait_queue_wake(tsk, parent);
  spin_unlock_irqrestore(&sighand->siglock, flags);
}

// The caller takes a stop signal: it and the other threads stop.  Entered
// with the table locked; true when it stopped (the lock released), false
// with the lock still held.
static bool group_stop_begin(int signr, struct sighand *sighand) {
  struct task_struct *cur = current_task;
  struct signal_group *sig = cur->signal_group_ref;
  if (!(cur->job_control & JOB_STOP_PENDING)) {
    constexpr unsigned int gstop = JOB_STOP_PENDING | JOB_STOP_CONSUME;
    if (!(cur->job_control & JOB_STOP_DEQUEUED) || (sig->flags & GROUP_EXITING)) return false;
    if (!(sig->flags & GROUP_STOPPED)) sig->group_exit_status = signr;
    sig->stop_pending_count = 0;
    if (task_job_control_set_pending(cur, (unsigned int)signr | gstop)) sig->stop_pending_count++;
    for (struct task_struct *t = next_thread(cur); t != cur; t = next_thread(t)) {
      if ((READ_ONCE(t->state) & TASK_STOPPED) || !task_job_control_set_pending(t, (unsigned int)signr | gstop))
        continue;
      sig->stop_pending_count++;
      if (!(t->traced_flags & PT_SEIZED))
        task_signal_wake(t, false);
      else
        tracer_trap_notify(t);
    }
  }

  if (task_traced(cur)) {
    // The trap path reports the stop to the tracer.
    task_job_control_set_pending(cur, JOB_TRAP_STOP);
    return false;
  }
  bool notify = task_participate_group_stop(cur);
  set_current_state(TASK_STOPPED | TASK_WAKEKILL);
  spin_unlock_irq(&sighand->siglock);
  if (notify) {
    local_irq_disable();
    parent_notify_stop(cur, false, CLD_STOPPED);
    local_irq_enable();
  }
  // Until SIGCONT or SIGKILL, counted as frozen by the group's freezer.
  task_frozen_enter();
  schedule();
  task_frozen_leave(false);
  return true;
}

// ---- delivery -------------------------------------------------------------------------------

static void print_fatal_signal(int signr) {
  struct saved_regs *regs = task_pt_regs(current_task);
  pr_info("potentially unexpected fatal signal %d.\n", signr);
  pr_info("code at %08lx: ", regs->ip);
  for (int i = 0; i < 16; i++) {
    unsigned char insn;
    if (get_user(insn, (const unsigned char *)(regs->ip + i))) break;
    pr_cont("%02x ", insn);
  }
  pr_cont("\n");
  x86_show_registers(regs);
}

bool signal_fetch_for_delivery(struct signal_delivery *d) {
  struct task_struct *cur = current_task;
  struct signal_group *signal = cur->signal_group_ref;
  struct sighand *sighand = cur->sighand;
  struct signal_info info = {};
  int signr;

  // Every start-over runs the task work first: work queued like a signal
  // wakes a task sleeping in a trap, which must run it before trapping again.
relock:
  spin_lock_irq(&sighand->siglock);
  cur->job_control &= ~JOB_TASK_WORK;
  if (unlikely(task_work_pending(cur))) {
    spin_unlock_irq(&sighand->siglock);
    task_work_run_all();
    goto relock;
  }
  if (unlikely(signal->flags & GROUP_NOTIFY_MASK)) {
    int why = (signal->flags & GROUP_NOTIFY_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
    signal->flags &= ~GROUP_NOTIFY_MASK;
    parent_notify_stop(cur, false, why);
    struct task_struct *leader = cur->process_leader;
    if (task_traced(leader) && task_tracer_elsewhere(leader)) parent_notify_stop(leader, true, why);
    spin_unlock_irq(&sighand->siglock);
    goto relock;
  }

  bool fatal = false;
  for (;;) {
    if ((signal->flags & GROUP_EXITING) || signal->exit_waiter) {
      signr = SIGKILL;
      cur->private_pending.signal &= ~sigmask(SIGKILL);
      recalc_sigpending();
      info = {};
      info.signo = SIGKILL;
      fatal = true;
      break;
    }
    if ((cur->job_control & JOB_STOP_PENDING) && group_stop_begin(0, sighand)) goto relock;
    if (unlikely(cur->job_control & (JOB_TRAP_MASK | JOB_TRAP_FREEZE))) {
      if (cur->job_control & JOB_TRAP_MASK) {
        spin_unlock_irq(&sighand->siglock);
        tracer_trap_stop();
      } else {
        cgroup_freezer_trap();  // releases the lock
      }
      goto relock;
    }
    // A task the freezer let go leaves the frozen state.
    if (unlikely(cur->frozen)) {
      spin_unlock_irq(&sighand->siglock);
      task_frozen_leave(false);
      goto relock;
    }

    signr = dequeue_synchronous_signal(&info);
    if (!signr) signr = dequeue_signal(cur, cur->blocked_set, &info);
    if (!signr) break;

    if (task_traced(cur) && signr != SIGKILL) {
      cur->job_control |= JOB_STOP_DEQUEUED;
      spin_unlock_irq(&sighand->siglock);
      signr = tracer_signal_stop(signr, &info);
      spin_lock_irq(&sighand->siglock);
      if (!signr) continue;
      if (cur->blocked_set & sigmask(signr)) {
        signal_send_locked(signr, &info, cur, PIDTYPE_PID);
        continue;
      }
    }

    struct sigaction_entry *ka = &sighand->action[signr - 1];
    if (ka->handler == SIG_IGN) continue;
    if (ka->handler != SIG_DFL) {
      d->handler = ka->handler;
      d->flags = ka->flags;
      d->restorer = ka->restorer;
      d->mask = ka->mask;
      if (ka->flags & SA_RESETHAND) ka->handler = SIG_DFL;
      break;
    }

    // The default actions.
    if (sig_kernel_ignore(signr)) continue;
    if ((signal->flags & GROUP_UNKILLABLE) && !sig_kernel_only(signr)) continue;
    if (sig_kernel_stop(signr)) {
      // Terminal stops do not stop an orphaned process group.
      if (signr != SIGSTOP) {
        spin_unlock_irq(&sighand->siglock);
        local_irq_disable();
        bool orphaned = current_process_group_orphaned();
        local_irq_enable();
        if (orphaned) goto relock;
        spin_lock_irq(&sighand->siglock);
      }
      if (likely(group_stop_begin(signr, sighand))) goto relock;
      continue;
    }
    fatal = true;
    break;
  }
  spin_unlock_irq(&sighand->siglock);

  if (fatal) {
    if (unlikely(cur->frozen)) task_frozen_leave(true);
    cur->flags |= PF_SIGNALED;
    if (sig_kernel_coredump(signr)) {
      if (print_fatal_signals) print_fatal_signal(signr);
      do_coredump(&info);
    }
    group_exit(signr);
  }
  d->signal = signr;
  d->info = info;
  return signr > 0;
}

void signal_delivery_finish(bool failed, struct signal_delivery *d, bool stepping) {
  if (failed) {
    force_sigsegv_kernel(d->signal);
    return;
  }
  struct task_struct *cur = current_task;
  cur->restore_sigmask = false;
  u64 blocked = cur->blocked_set | d->mask;
  if (!(d->flags & SA_NODEFER)) blocked |= sigmask(d->signal);
  current_blocked_set(blocked);
  if (stepping) tracer_event_report(SIGTRAP, 0);
}

// ---- waits -----------------------------------------------------------------------------------

long signal_sleep_until_pending(void) {
  while (!task_signal_pending(current_task)) {
    __set_current_state(TASK_INTERRUPTIBLE);
    schedule();
  }
  return -ERESTARTNOHAND;
}

int signal_wait_timed(u64 wanted, struct signal_info *info, const struct sec_nsec64 *ts) {
  struct task_struct *tsk = current_task;
  s64 timeout = 0;
  s64 *expires = nullptr;
  if (ts) {
    if (ts->tv_sec < 0 || ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC) return -EINVAL;
    // 2^63 ns and beyond: forever.
    if (ts->tv_sec < 9223372036LL) {
      timeout = ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
      expires = &timeout;
    }
  }
  u64 mask = wanted & ~(sigmask(SIGKILL) | sigmask(SIGSTOP));
  int ret = 0;
  spin_lock_irq(&tsk->sighand->siglock);
  int sig = dequeue_signal(tsk, ~mask, info);
  if (!sig && (!expires || timeout)) {
    // Sleep with the wanted signals unblocked; the old mask says they
    // were blocked, so sends do not take them as ignored.
    tsk->saved_blocked = tsk->blocked_set;
    tsk->blocked_set &= ~mask;
    recalc_sigpending();
    spin_unlock_irq(&tsk->sighand->siglock);
    __set_current_state(TASK_INTERRUPTIBLE);
    ret = schedule_hrtimeout_range(expires, tsk->timer_slack_ns, HRT_REL);
    spin_lock_irq(&tsk->sighand->siglock);
    task_blocked_set_locked(tsk, tsk->saved_blocked);
    tsk->saved_blocked = 0;
    sig = dequeue_signal(tsk, ~mask, info);
  }
  spin_unlock_irq(&tsk->sighand->siglock);
  if (sig) return sig;
  return ret ? -EINTR : -EAGAIN;
}

// ---- alternate stack -------------------------------------------------------------------------

static bool on_signal_stack(unsigned long sp) {
  struct task_struct *t = current_task;
  if (t->altstack_flags & SS_AUTODISARM) return false;
  return sp > t->altstack_base && sp - t->altstack_base <= t->altstack_size;
}

static int altstack_state(unsigned long sp) {
  if (!current_task->altstack_size) return SS_DISABLE;
  return on_signal_stack(sp) ? SS_ONSTACK : 0;
}

int signal_altstack_change(const struct altstack_record *set, struct altstack_record *old, unsigned long sp) {
  struct task_struct *t = current_task;
  if (old) {
    old->base = (u32)t->altstack_base;
    old->size = (u32)t->altstack_size;
    old->flags = altstack_state(sp) | (int)(t->altstack_flags & SS_AUTODISARM);
  }
  if (!set) return 0;
  if (on_signal_stack(sp)) return -EPERM;
  unsigned int flags = (unsigned int)set->flags;
  unsigned int mode = flags & ~SS_AUTODISARM;
  if (mode != SS_DISABLE && mode != SS_ONSTACK && mode != 0) return -EINVAL;
  unsigned long base = set->base;
  size_t size = set->size;
  if (mode == SS_DISABLE) {
    base = 0;
    size = 0;
  } else if (size < MINSIGSTKSZ) {
    return -ENOMEM;
  }
  t->altstack_base = base;
  t->altstack_size = size;
  t->altstack_flags = flags;
  return 0;
}

int signal_altstack_restore_from_user(const struct altstack_record *urec) {
  struct altstack_record rec;
  if (_copy_from_user(&rec, urec, sizeof(rec))) return -EFAULT;
  // Anything else wrong with the saved setting is ignored.
  (void)signal_altstack_change(&rec, nullptr, task_pt_regs(current_task)->sp);
  return 0;
}

int signal_altstack_save_to_user(struct altstack_record *urec, unsigned long sp) {
  struct task_struct *t = current_task;
  struct altstack_record rec = {(u32)t->altstack_base, (s32)t->altstack_flags, (u32)t->altstack_size};
  if (_copy_to_user(urec, &rec, sizeof(rec))) return -EFAULT;
  if (t->altstack_flags & SS_AUTODISARM) {
    t->altstack_base = 0;
    t->altstack_size = 0;
    t->altstack_flags = SS_DISABLE;
  }
  return 0;
}

// ---- the user record --------------------------------------------------------------------------

int siginfo_copy_out_padded(void *uaddr, const struct signal_info *info) {
  u8 rec[SIGINFO_USER_SIZE] = {};
  struct signal_info k = *info;
  if (signal_info_layout(k.signo, k.code) == siginfo_layout::timer) k.timer.sys_private = 0;
  __builtin_memcpy(rec, &k, sizeof(k));
  return _copy_to_user(uaddr, rec, sizeof(rec)) ? -EFAULT : 0;
}

int siginfo_copy_in(int sig, struct signal_info *info, const void *uaddr) {
  if (_copy_from_user(info, uaddr, sizeof(*info))) return -EFAULT;
  if (!signal_info_layout_known(sig, info->code)) {
    int zero = check_zeroed_user((const u8 *)uaddr + sizeof(*info), SIGINFO_USER_SIZE - sizeof(*info));
    if (zero < 0) return -EFAULT;
    if (!zero) return -E2BIG;
  }
  return 0;
}
