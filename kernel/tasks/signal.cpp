// Sending signals: the permission check, preparation (stop and continue
// cancel each other), queueing with an information entry charged to the
// receiver's user, the choice of the thread that takes a process-wide
// signal, the fatal-signal short cut, forced signals and the senders to
// pids, process groups and preallocated timer entries.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/cmdline.h"
#include "nolvo/cred.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/ratelimit.h"
#include "nolvo/slab.h"
#include "nolvo/user_namespace.h"
#include "nolvo/sched/task.h"
#include "../../startup/boot_services.h"
#include "task_internal.h"

// While this is zero, print_dropped_signal stays silent; booting with print-fatal-signals=1 turns
// its messages on.
int print_fatal_signals;

static int __init print_fatal_signals_setup(char *str) {
  get_option(&str, &print_fatal_signals);
  return 1;
}
__setup("print-fatal-signals=", print_fatal_signals_setup);

static struct kmem_cache *sigqueue_cachep;

// Has to run before the first sigqueue_alloc, which takes its entries from this cache; until then
// sigqueue_cachep is null.
void __init signals_setup(void) {
  sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(struct sigqueue), sizeof(long), SLAB_PANIC, nullptr);
  if (!sigqueue_cachep) panic("cannot create the sigqueue cache");
}

// ---- record layouts ------------------------------------------------------------------

// The highest code with a meaning of its own for the signal, or 0.
static int signal_code_limit(int sig) {
  // Codes 1 up to the returned number belong to the signal itself. SIGSEGV gives 9, so its codes 1
  // to 9 describe faults, while SIGTERM falls to 0 and has none.
  switch (sig) {
  case SIGILL: return 11;
  case SIGTRAP: return 5;
  case SIGBUS: return 5;
  case SIGFPE: return 15;
  case SIGSEGV: return 9;
  case SIGCHLD: return 6;
  case SIGPOLL: return 6;
  case SIGSYS: return 1;
  default: return 0;
  }
}
// The bound for codes that are not the signal's own: 1 to 6 are then read as poll codes, whatever
// the signal.
constexpr int POLL_CODE_LIMIT = 6;

// Picks the part of the record that is filled in, from signal and code together. SIGSEGV with code
// 2 is within its limit of 9 and gives fault. SIGTERM with code 3 has no limit of its own, but 3
// is within POLL_CODE_LIMIT and gives poll; with code 7 it gives kill. SI_USER and SI_KERNEL lie
// outside the first range and end at kill as well.
siginfo_layout signal_info_layout(int sig, int code) {
  if (code > SI_USER && code < SI_KERNEL) {
    int limit = signal_code_limit(sig);
    if (limit && code <= limit) {
      switch (sig) {
      case SIGCHLD: return siginfo_layout::child;
      case SIGPOLL: return siginfo_layout::poll;
      case SIGSYS: return siginfo_layout::sys;
      default: return siginfo_layout::fault;
      }
    }
    return code <= POLL_CODE_LIMIT ? siginfo_layout::poll : siginfo_layout::kill;
  }
  // SI_TIMER and SI_SIGIO are negative too, so they must be tested before the general negative
  // case, which would turn both into rt.
  if (code == SI_TIMER) return siginfo_layout::timer;
  if (code == SI_SIGIO) return siginfo_layout::poll;
  if (code < 0) return siginfo_layout::rt;
  return siginfo_layout::kill;
}

// Stricter than signal_info_layout, which finds a layout for every pair. SIGSYS with code 3 is
// laid out as poll there, but here its own limit of 1 applies and the answer is false. At or below
// SI_USER, the codes from SI_DETHREAD upwards count as known, and below that just SI_ASYNCNL.
bool signal_info_layout_known(int sig, int code) {
  if (code == SI_KERNEL) return true;
  if (code > SI_USER) {
    int limit = signal_code_limit(sig);
    return code <= (limit ? limit : POLL_CODE_LIMIT);
  }
  return code >= SI_DETHREAD || code == SI_ASYNCNL;
}

// signal_send_locked rewrites the sender through the kill member for all three layouts, so pid and
// uid must lie at the same place in each of them.
static bool layout_has_pid_and_uid(const struct signal_info *info) {
  siginfo_layout l = signal_info_layout(info->signo, info->code);
  return l == siginfo_layout::kill || l == siginfo_layout::child || l == siginfo_layout::rt;
}

// ---- the handler-table lock --------------------------------------------------------------

struct sighand *task_sighand_lock(struct task_struct *task, unsigned long *flags) {
  // On success the caller gets the table with siglock held and interrupts off, and must hand the
  // same flags to task_sighand_unlock. On null nothing is held and interrupts are back as they
  // were, so no unlock may follow. Each retry restores them first, so that the next save records
  // the caller's state and not the disabled one.
  for (;;) {
    local_irq_save(*flags);
    struct sighand *sighand = READ_ONCE(task->sighand);
    if (!sighand) {
      local_irq_restore(*flags);
      return nullptr;
    }
    // The pointer was read before the lock was taken, so it has to be compared again under it;
    // otherwise the caller could hold the lock of a table the task no longer uses.
    spin_lock(&sighand->siglock);
    // The table is type-stable: it may have become another task's meanwhile.
    if (likely(sighand == READ_ONCE(task->sighand))) return sighand;
    spin_unlock(&sighand->siglock);
    local_irq_restore(*flags);
  }
}

void task_sighand_unlock(struct sighand *sighand, unsigned long flags) {
  spin_unlock_irqrestore(&sighand->siglock, flags);
}

// ---- queue entries -----------------------------------------------------------------------

static void print_dropped_signal(int sig) {
  // At most 10 messages in 5 seconds, counted over all signals and receivers together.
  static DEFINE_RATELIMIT_RECORD(dropped_state, 5 * HZ, 10);
  // The option is tested first, so drops that are not printed do not use up the rate limit.
  if (!print_fatal_signals || !__ratelimit(&dropped_state)) return;
  pr_info("%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current_task->comm, current_task->pid, sig);
}

// An entry charged to the receiver's real user.  A refused or failed
// allocation gives the charge back at once.
static struct sigqueue *sigqueue_alloc(int sig, struct task_struct *t, gfp_t gfp, bool override_limit,
                                       unsigned int qflags) {
  struct user_struct *user = t->objective_cred->user;
  // Charging comes before the check, so the count includes this entry and two senders cannot both
  // take the last place. With a limit of 10 and 10 entries pending, the result is 11 and the entry
  // is refused. Entries that override the limit are still counted.
  int pending = atomic_inc_return(&user->pending_signals);
  struct sigqueue *q = nullptr;
  if (override_limit || (unsigned long)pending <= t->signal_group_ref->rlimits[RLIMIT_SIGPENDING].rlim_cur)
    q = (struct sigqueue *)kmem_cache_alloc(sigqueue_cachep, gfp);
  else
    print_dropped_signal(sig);
  if (unlikely(!q)) {
    atomic_dec(&user->pending_signals);
    return nullptr;
  }
  INIT_LIST_HEAD(&q->list);
  q->flags = qflags;
  // The entry keeps its own reference, so sigqueue_free gives the charge back to the user that was
  // charged, even if the receiver's credentials have changed since.
  q->user = user_struct_get(user);
  return q;
}

// A preallocated entry survives this call, so the flush functions can pass in whatever they
// unlink. It is really freed once sigqueue_prealloc_release has cleared the flag.
void sigqueue_free(struct sigqueue *q) {
  if (q->flags & SIGQUEUE_PREALLOC) return;
  atomic_dec(&q->user->pending_signals);
  user_struct_put(q->user);
  kmem_cache_free(sigqueue_cachep, q);
}

void pending_flush(struct pending_set *pending) {
  pending->signal = 0;
  while (!list_empty(&pending->list)) {
    struct sigqueue *q = list_first_entry(&pending->list, struct sigqueue, list);
    // The link must be left empty and not just removed: for a preallocated entry, an empty link is
    // how sigqueue_prealloc_send and sigqueue_prealloc_release tell that it is not queued.
    list_del_init(&q->list);
    sigqueue_free(q);
  }
}

// Drops the masked signals from the bit set and from the list together, so that no entry stays
// behind without its bit. A signal may be pending as a bit alone, when no entry was allocated for
// it.
void pending_flush_mask(struct pending_set *pending, u64 mask) {
  if (!(pending->signal & mask)) return;
  pending->signal &= ~mask;
  struct sigqueue *q, *n;
  // The safe form of the walk is needed because sigqueue_free may release the current entry.
  list_for_each_entry_safe(q, n, &pending->list, list) {
    if (sigmask(q->info.signo) & mask) {
      list_del_init(&q->list);
      sigqueue_free(q);
    }
  }
}

// ---- preparation and the choice of a thread ---------------------------------------------------

static void signal_group_stop_flags_set(struct signal_group *sig, unsigned int flags) {
  // An exiting or dumping group is past job control; signal_prepare comes here only after ruling
  // out both states.
  WARN_ON(sig->flags & (GROUP_EXITING | GROUP_COREDUMP));
  sig->flags = (sig->flags & ~GROUP_STOP_MASK) | flags;
}

// Judges by the handler alone; blocking and tracing are dealt with in signal_ignored. The order
// matters: the global init drops a sig_kernel_only signal even when it is forced, while another
// GROUP_UNKILLABLE group lets a forced one through. An unkillable group that has installed a
// handler still receives that signal.
static bool signal_task_ignored(struct task_struct *t, int sig, bool force) {
  void *handler = t->sighand->action[sig - 1].handler;
  if (task_is_global_init(t) && sig_kernel_only(sig)) return true;
  if ((t->signal_group_ref->flags & GROUP_UNKILLABLE) && handler == SIG_DFL && !(force && sig_kernel_only(sig)))
    return true;
  if ((t->flags & PF_KTHREAD) && handler == SIG_KTHREAD_KERNEL && !force) return true;
  return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

static bool signal_ignored(struct task_struct *t, int sig, bool force) {
  // A blocked signal is kept even if it would be ignored now, since the handler may change before
  // it is unblocked. The saved mask counts as well as the current one.
  if ((t->blocked_set | t->saved_blocked) & sigmask(sig)) return false;
  // A traced thread keeps the signal so that its tracer can see it; SIGKILL does not wait for the
  // tracer.
  if (task_traced(t) && sig != SIGKILL) return false;
  return signal_task_ignored(t, sig, force);
}

// With the table locked: carries out what sending sig does before it is
// queued (a stop cancels a pending continue and the reverse) and decides
// whether to queue it.
static bool signal_prepare(int sig, struct task_struct *p, bool force) {
  struct signal_group *signal = p->signal_group_ref;
  struct task_struct *t;
  // While a core dump is under way only SIGKILL gets through. Once GROUP_EXITING is set as well,
  // the job-control part is skipped and the usual ignore test decides.
  if ((signal->flags & GROUP_COREDUMP) && !(signal->flags & GROUP_EXITING)) return sig == SIGKILL;
  if (!(signal->flags & GROUP_EXITING)) {
    if (sig_kernel_stop(sig)) {
      pending_flush_mask(&signal->process_pending, sigmask(SIGCONT));
      for_each_thread(signal, t) pending_flush_mask(&t->private_pending, sigmask(SIGCONT));
    } else if (sig == SIGCONT) {
      // Both the shared set and every thread's private set are cleared, because a stop signal may
      // be waiting in either and would stop the process again right after the continue.
      pending_flush_mask(&signal->process_pending, SIG_STOP_MASK);
      for_each_thread(signal, t) {
        pending_flush_mask(&t->private_pending, SIG_STOP_MASK);
        task_job_control_clear_pending(t, JOB_STOP_PENDING);
        // A thread attached without PT_SEIZED is woken directly from its stop. A seized one is
        // told through a trap, so that its tracer learns of the change.
        if (likely(!(t->traced_flags & PT_SEIZED)))
          wake_up_state(t, TASK_STOPPED);
        else
          tracer_trap_notify(t);
      }
      // Stays 0 when the group was neither stopped nor stopping; then there is nothing to report
      // and the group flags are left alone.
      unsigned int why = 0;
      if (signal->flags & GROUP_STOPPED)
        why = GROUP_CONTINUED | GROUP_NOTIFY_CONTINUED;
      else if (signal->stop_pending_count)
        why = GROUP_CONTINUED | GROUP_NOTIFY_STOPPED;  // the stop counts as completed; the continue is dropped
      if (why) {
        signal_group_stop_flags_set(signal, why);
        signal->stop_pending_count = 0;
        signal->group_exit_status = 0;
      }
    }
  }
  // The job-control effects above have already happened by now. A SIGCONT that the process ignores
  // therefore still resumes it, although it is not queued.
  return !signal_ignored(p, sig, force);
}

// Tells a seized thread of a job-control change through a trap; one that
// listens in its trace stop is woken from it too.
void tracer_trap_notify(struct task_struct *t) {
  if (!task_job_control_set_pending(t, JOB_TRAP_NOTIFY)) return;
  set_task_thread_flag(t, TIF_SIGPENDING);
  wake_up_state(t, TASK_INTERRUPTIBLE | ((t->job_control & JOB_LISTENING) ? TASK_TRACED : 0));
}

// Tells whether waking this thread would get the signal handled soon. The blocked and exiting
// tests stand before the SIGKILL shortcut, so an exiting thread is not chosen even for SIGKILL.
static bool thread_wants_signal(int sig, struct task_struct *p) {
  if (p->blocked_set & sigmask(sig)) return false;
  if (p->flags & PF_EXITING) return false;
  if (sig == SIGKILL) return true;
  if (task_stopped_or_traced(p)) return false;
  // A thread on the processor will notice the flag by itself. One that is not running is taken
  // only if it has no signal waiting already, which spreads signals over idle threads.
  return task_is_running_now(p) || !task_signal_pending(p);
}

void task_signal_wake(struct task_struct *t, bool fatal) {
  // The flag goes up before the wake-up: a thread that woke without seeing it could find no reason
  // to leave its sleep and go back to it.
  set_task_thread_flag(t, TIF_SIGPENDING);
  wake_up_state(t, TASK_INTERRUPTIBLE | (fatal ? TASK_WAKEKILL | TASK_TRACED : 0));
}

// A signal whose default action ends the process, with the default handler.
static bool signal_fatal(struct task_struct *t, int sig) {
  return !sig_kernel_ignore(sig) && !sig_kernel_stop(sig) && t->sighand->action[sig - 1].handler == SIG_DFL;
}

// Chooses who is interrupted; the signal is already in the pending set, so returning early loses
// nothing. The given thread is preferred, and other threads are tried only for process-wide types.
static void signal_complete(int sig, struct task_struct *p, int type) {
  struct signal_group *signal = p->signal_group_ref;
  struct task_struct *t;
  if (thread_wants_signal(sig, p)) {
    t = p;
  } else if (type == PIDTYPE_PID || thread_group_empty(p)) {
    return;  // a thread will find it when it next checks
  } else {
    // The search starts at the thread chosen last time and goes round the ring once. With threads
    // A, B and C and next_target at B, the order is B, C, A, and coming back to B ends it with
    // nobody woken. next_target must always be a thread of this group, or the walk would miss its
    // end.
    t = signal->next_target;
    while (!thread_wants_signal(sig, t)) {
      t = next_thread(t);
      if (t == signal->next_target) return;
    }
    signal->next_target = t;
  }

  // A fatal signal ends the whole process at once, unless it dumps core.
  if (signal_fatal(p, sig) && !(signal->flags & GROUP_EXITING) && !(t->saved_blocked & sigmask(sig)) &&
      (sig == SIGKILL || !task_traced(p)) && !sig_kernel_coredump(sig)) {
    // Assigns the whole word, so stop, continue and unkillable flags all vanish. The GROUP_EXITING
    // test above then keeps a later fatal signal from overwriting the exit status.
    signal->flags = GROUP_EXITING;
    signal->group_exit_status = sig;
    signal->stop_pending_count = 0;
    for_each_thread(signal, t) {
      task_job_control_clear_pending(t, JOB_PENDING_MASK);
      // Each thread gets a bare SIGKILL bit without an entry. No allocation is involved, so this
      // cannot fail, and every thread ends whatever signal started it.
      t->private_pending.signal |= sigmask(SIGKILL);
      task_signal_wake(t, true);
    }
    return;
  }
  // Reached for signals that have a handler, stop the process or dump core: just the chosen thread
  // is woken, and it acts on the signal itself.
  task_signal_wake(t, sig == SIGKILL);
}

// ---- queueing ----------------------------------------------------------------------------------

static void signalfd_notify(struct task_struct *t) {
  if (unlikely(waitqueue_active(&t->sighand->signalfd_wqh))) wake_up(&t->sighand->signalfd_wqh);
}

// Needs the receiver's table locked. A return of 0 does not mean that something was queued:
// ignored and merged signals give 0 too.
int signal_send_prepared(int sig, struct signal_info *info, struct task_struct *t, int type, bool force) {
  if (!signal_prepare(sig, t, force)) return 0;
  // PIDTYPE_PID addresses one thread; the process and group types share the process-wide set.
  struct pending_set *pending = type != PIDTYPE_PID ? &t->signal_group_ref->process_pending : &t->private_pending;
  // A second SIGTERM before the first is taken adds nothing, while signals from SIGRTMIN up get an
  // entry for each send.
  if (sig < SIGRTMIN && (pending->signal & sigmask(sig))) return 0;  // merged with the one pending

  // SIGKILL and signals to kernel threads are sent as a bit alone, so they cost no entry and
  // cannot fail for lack of memory.
  if (sig != SIGKILL && !(t->flags & PF_KTHREAD)) {
    // A standard signal goes beyond the limit when it needs no record of its own.
    bool override_limit = sig < SIGRTMIN && (signal_info_special(info) || info->code >= 0);
    // The handler-table lock is held with interrupts off, so the allocation must not sleep. If it
    // fails, the signal is usually still sent as a bit without its record; the real-time case
    // below is the exception.
    struct sigqueue *q = sigqueue_alloc(sig, t, GFP_ATOMIC, override_limit, 0);
    if (q) {
      list_add_tail(&q->list, &pending->list);
      // The entry is not cleared when allocated, and the first two branches fill only some fields,
      // so stale contents would otherwise remain in the rest.
      q->info = {};
      q->info.signo = sig;
      if (info == SEND_SIG_NOINFO) {
        q->info.code = SI_USER;
        // The sender's pid and uid are written as the receiver's namespaces number them, which may
        // differ from the sender's own view.
        q->info.kill.pid = task_tgid_nr_ns(current_task, task_active_pid_ns(t));
        q->info.kill.uid = from_kuid_munged(t->objective_cred->userns, current_cred()->uid);
      } else if (info == SEND_SIG_PRIV) {
        q->info.code = SI_KERNEL;
      } else {
        q->info = *info;
      }
    } else if (sig >= SIGRTMIN && !signal_info_special(info) && info->code != SI_USER) {
      // A real-time signal with information of its own is not sent without it.
      return -EAGAIN;
    }
  }

  signalfd_notify(t);
  pending->signal |= sigmask(sig);

  // Group-wide signals also reach the processes being created.
  if (type > PIDTYPE_TGID) {
    struct fork_record *delayed;
    list_for_each_entry(delayed, &t->signal_group_ref->forking_list, link) {
      // Repeats the cancelling of signal_prepare on the set collected for a fork in progress: a
      // stop followed by SIGCONT leaves only SIGCONT there.
      if (sig == SIGCONT)
        delayed->signal &= ~(u64)SIG_STOP_MASK;
      else if (sig_kernel_stop(sig))
        delayed->signal &= ~sigmask(SIGCONT);
      delayed->signal |= sigmask(sig);
    }
  }
  signal_complete(sig, t, type);
  return 0;
}

// Works out whether the signal is forced, then sends it; the table must be locked. A forced
// sig_kernel_only signal can reach a GROUP_UNKILLABLE process, such as the init of an inner pid
// namespace when the sender is outside it.
int signal_send_locked(int sig, struct signal_info *info, struct task_struct *t, int type) {
  bool force = false;
  struct pid_namespace *ns = task_active_pid_ns(t);
  struct signal_info seen;
  if (info == SEND_SIG_NOINFO) {
    // Sent from an ancestor namespace, where the sender has no number.
    force = !__task_pid_nr_ns(current_task, PIDTYPE_PID, ns);
  } else if (info == SEND_SIG_PRIV) {
    force = true;
  } else if (layout_has_pid_and_uid(info)) {
    // The receiver's view of the sender, on a copy: the caller's record
    // may go on to other receivers in other namespaces.
    seen = *info;
    info = &seen;
    struct user_namespace *from = current_user_ns(), *to = t->objective_cred->userns;
    // The uid goes from the sender's namespace to the kernel-wide id and from there to the
    // receiver's number, since the same number can mean different users in the two.
    if (from != to) seen.kill.uid = from_kuid_munged(to, make_kuid(from, seen.kill.uid));
    if (seen.code == SI_KERNEL) force = true;
    // A sender without a number in the receiver's pid namespace is shown as pid 0, and its signal
    // is forced just as in the case without a record.
    if (!__task_pid_nr_ns(current_task, PIDTYPE_PID, ns)) {
      seen.kill.pid = 0;
      force = true;
    }
  }
  return signal_send_prepared(sig, info, t, type, force);
}

// For callers that do not hold the table lock. -ESRCH means the task has already given up its
// table.
int signal_send_with_lock(int sig, struct signal_info *info, struct task_struct *t, int type) {
  unsigned long flags;
  struct sighand *sighand = task_sighand_lock(t, &flags);
  if (!sighand) return -ESRCH;
  int ret = signal_send_locked(sig, info, t, type);
  task_sighand_unlock(sighand, flags);
  return ret;
}

// ---- permission and the senders ------------------------------------------------------------------

static bool signal_from_user(const struct signal_info *info) {
  // Codes up to 0 are those user space may claim, so they go through the permission check.
  // Positive codes and SEND_SIG_PRIV count as sent by the kernel and skip it.
  return info == SEND_SIG_NOINFO || (!signal_info_special(info) && info->code <= 0);
}

// Compares the sender's real and effective uid with the target's real and saved uid; the target's
// effective uid plays no part. User 1000 can thus signal a program it started that runs with
// effective uid 0, because the real uid is still 1000. Failing that, CAP_KILL in the target's user
// namespace is enough.
static bool kill_allowed_by_cred(struct task_struct *t) {
  const struct cred *cred = current_task->subjective_cred;
  const struct cred *tcred = t->objective_cred;
  return cred->euid == tcred->suid || cred->euid == tcred->uid || cred->uid == tcred->suid ||
         cred->uid == tcred->uid || ns_capable(tcred->userns, CAP_KILL);
}

static int signal_permission_check(int sig, struct signal_info *info, struct task_struct *t) {
  if (!valid_signal(sig)) return -EINVAL;
  if (!signal_from_user(info)) return 0;
  if (same_thread_group(current_task, t) || kill_allowed_by_cred(t)) return 0;
  // Continuing is allowed within one session.
  if (sig == SIGCONT) {
    struct pid *sid = task_session(t);
    // A target without a session passes as well, so the null test must come before the comparison.
    if (!sid || sid == task_session(current_task)) return 0;
  }
  return -EPERM;
}

int signal_send_checked(int sig, struct signal_info *info, struct task_struct *t, int type) {
  int ret = signal_permission_check(sig, info, t);
  // Signal 0 stops after the permission check: the caller learns whether it may signal the task,
  // and nothing is sent.
  if (!ret && sig) ret = signal_send_with_lock(sig, info, t, type);
  return ret;
}

// Goes to this one thread and makes no permission check, so it suits callers that act for the
// kernel. Signal 0 only asks whether the task still has its handler table.
int send_sig_info(int sig, struct signal_info *info, struct task_struct *t) {
  if (!valid_signal(sig)) return -EINVAL;
  if (!sig) return READ_ONCE(t->sighand) ? 0 : -ESRCH;
  return signal_send_with_lock(sig, info, t, PIDTYPE_PID);
}

int send_sig(int sig, struct task_struct *t, int priv) {
  return send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, t);
}

// SIGBUS for a machine-check error at addr.
static struct signal_info mceerr_info(int code, void *addr, short lsb) {
  WARN_ON(code != BUS_MCEERR_AO && code != BUS_MCEERR_AR);
  struct signal_info info = {};
  info.signo = SIGBUS;
  info.code = code;
  info.fault.addr = (u32)(unsigned long)addr;
  info.fault.addr_lsb = (u16)lsb;
  return info;
}

int send_sig_mceerr(int code, void *addr, short lsb, struct task_struct *t) {
  struct signal_info info = mceerr_info(code, addr, lsb);
  return send_sig_info(SIGBUS, &info, t);
}

// The signal is process-wide, though the pid is looked up as a thread. -ESRCH from the send is
// final only if the pid still names the same task; otherwise the lookup starts again with the new
// one.
int signal_send_to_pid_process(int sig, struct signal_info *info, struct pid *pid) {
  for (;;) {
    struct task_struct *p = pid_task(pid, PIDTYPE_PID);
    if (!p) return -ESRCH;
    int err = signal_send_checked(sig, info, p, PIDTYPE_TGID);
    // A task that lost its table went away in between: its pid has another
    // task now (a racing exec) or none.
    if (err != -ESRCH || pid_task(pid, PIDTYPE_PID) == p) return err;
  }
}

// One member that accepts the signal makes the whole call succeed: results of -EPERM, 0, -EPERM
// give 0. If all fail, the last error is returned, and an empty group gives -ESRCH.
int pgrp_signal_send(int sig, struct signal_info *info, struct pid *pgrp) {
  bool success = false;
  int ret = -ESRCH;
  struct task_struct *p;
  for_each_pid_task(pgrp, PIDTYPE_PGID, p) {
    int err = signal_send_checked(sig, info, p, PIDTYPE_PGID);
    success |= !err;
    ret = err;
  }
  return success ? 0 : ret;
}

int kill_pid(struct pid *pid, int sig, int priv) {
  return signal_send_to_pid_process(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
}

int kill_pgrp(struct pid *pgrp, int sig, int priv) {
  unsigned long flags;
  // Group membership changes with interrupts off, so keeping them off holds the group steady for
  // the whole walk.
  local_irq_save(flags);
  int ret = pgrp_signal_send(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pgrp);
  local_irq_restore(flags);
  return ret;
}

// ---- forced signals ---------------------------------------------------------------------------------

// Delivers the record's signal to the thread even when it blocks or
// ignores it: the handler becomes the default and the signal unblocked.
static int force_sig_to_task(struct signal_info *info, struct task_struct *t) {
  int sig = info->signo;
  unsigned long flags;
  struct sighand *sighand = task_sighand_lock(t, &flags);
  if (!sighand) return -ESRCH;
  struct sigaction_entry *action = &sighand->action[sig - 1];
  bool blocked = t->blocked_set & sigmask(sig);
  // A handler that is installed and not blocked is left in place and will run. The reset changes
  // the table itself, so it affects every thread that shares it.
  if (blocked || action->handler == SIG_IGN) {
    action->handler = SIG_DFL;
    if (blocked) {
      t->blocked_set &= ~sigmask(sig);
      recalc_and_wake(t);
    }
  }
  // Without this, signal_task_ignored would drop a default-handled signal for an unkillable group,
  // and the thread would go on as if nothing had been forced. A traced thread keeps the
  // protection, as its tracer sees the signal first.
  if (action->handler == SIG_DFL && !task_traced(t)) t->signal_group_ref->flags &= ~GROUP_UNKILLABLE;
  // The lock is already held here, so the variant that takes it itself would deadlock.
  int ret = signal_send_locked(sig, info, t, PIDTYPE_PID);
  task_sighand_unlock(sighand, flags);
  return ret;
}

static int force_fault(int sig, int code, void *addr, struct task_struct *t) {
  struct signal_info info = {};
  info.signo = sig;
  info.code = code;
  info.fault.addr = (u32)(unsigned long)addr;
  return force_sig_to_task(&info, t);
}

// The record's signo must be a valid signal number, since force_sig_to_task uses signo - 1 as an
// index into the handler table.
int force_sig_info_current(struct signal_info *info) { return force_sig_to_task(info, current_task); }

void force_sig(int sig) {
  struct signal_info info = {};
  info.signo = sig;
  info.code = SI_KERNEL;
  force_sig_to_task(&info, current_task);
}

int force_fault_signal(int sig, int code, void *addr) { return force_fault(sig, code, addr, current_task); }

int force_fault_signal_to_task(int sig, int code, void *addr, struct task_struct *t) {
  return force_fault(sig, code, addr, t);
}

int force_sig_mceerr_current(int code, void *addr, short lsb) {
  struct signal_info info = mceerr_info(code, addr, lsb);
  return force_sig_to_task(&info, current_task);
}

int force_sig_bnderr(void *addr, void *lower, void *upper) {
  struct signal_info info = {};
  info.signo = SIGSEGV;
  info.code = SEGV_BNDERR;
  info.fault.addr = (u32)(unsigned long)addr;
  info.fault.bounds.lower = (u32)(unsigned long)lower;
  info.fault.bounds.upper = (u32)(unsigned long)upper;
  return force_sig_to_task(&info, current_task);
}

int force_sigsegv_pkey_fault(void *addr, u32 pkey) {
  struct signal_info info = {};
  info.signo = SIGSEGV;
  info.code = SEGV_PKUERR;
  info.fault.addr = (u32)(unsigned long)addr;
  info.fault.pkey = pkey;
  return force_sig_to_task(&info, current_task);
}

int force_sig_ptrace_errno_trap(int error, void *addr) {
  struct signal_info info = {};
  info.signo = SIGTRAP;
  info.error = error;
  info.code = TRAP_HWBKPT;
  info.fault.addr = (u32)(unsigned long)addr;
  return force_sig_to_task(&info, current_task);
}

void force_sigsegv_kernel(int sig) {
  // With the handler reset, the forced SIGSEGV takes its default action instead of entering the
  // process's handler again. For another sig, a SIGSEGV handler stays and gets its chance. The
  // lock is dropped before force_sig, which takes it again.
  if (sig == SIGSEGV) {
    unsigned long flags;
    struct sighand *sighand = task_sighand_lock(current_task, &flags);
    if (sighand) {
      sighand->action[SIGSEGV - 1].handler = SIG_DFL;
      task_sighand_unlock(sighand, flags);
    }
  }
  force_sig(SIGSEGV);
}

// ---- preallocated timer entries --------------------------------------------------------------------

struct sigqueue *sigqueue_prealloc_entry(void) {
  // May sleep, unlike the allocation on the sending path, and is charged to the current user
  // without regard to the limit. The info part is left unset: signo and code must be filled in
  // before the entry is sent.
  return sigqueue_alloc(-1, current_task, GFP_KERNEL, true, SIGQUEUE_PREALLOC);
}

void sigqueue_prealloc_release(struct sigqueue *q) {
  unsigned long flags;
  local_irq_save(flags);
  // Clearing the flag first lets sigqueue_free really free the entry, either below or, if it is
  // still queued, at the time it is dequeued. The caller must not use the entry afterwards.
  q->flags &= ~SIGQUEUE_PREALLOC;
  // A queued entry is freed when it is dequeued.
  bool queued = !list_empty(&q->list);
  local_irq_restore(flags);
  if (!queued) sigqueue_free(q);
}

// Returns 0 when the signal was queued or counted as an overrun, 1 when it is ignored and -1 when
// the task or its table is gone. It allocates nothing, so a timer expiry cannot fail for lack of
// memory.
int sigqueue_prealloc_send(struct sigqueue *q, struct pid *pid, int type) {
  BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
  int sig = q->info.signo;
  struct task_struct *t = pid_task(pid, type);
  unsigned long flags;
  struct sighand *sighand = t ? task_sighand_lock(t, &flags) : nullptr;
  if (!sighand) return -1;
  int ret = 1;  // ignored
  if (signal_prepare(sig, t, false)) {
    ret = 0;
    // The single entry cannot be linked twice, so an expiry that finds it still queued is only
    // counted. Three expiries before delivery leave one entry with an overrun of 2; the next fresh
    // queueing starts again at 0.
    if (unlikely(!list_empty(&q->list))) {
      BUG_ON(q->info.code != SI_TIMER);
      q->info.timer.overrun++;
    } else {
      q->info.timer.overrun = 0;
      signalfd_notify(t);
      struct pending_set *pending =
          type != PIDTYPE_PID ? &t->signal_group_ref->process_pending : &t->private_pending;
      list_add_tail(&q->list, &pending->list);
      pending->signal |= sigmask(sig);
      signal_complete(sig, t, type);
    }
  }
  task_sighand_unlock(sighand, flags);
  return ret;
}
