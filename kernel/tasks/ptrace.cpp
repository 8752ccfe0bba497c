// Process tracing: the access check other parts use before exposing one
// task to another, trace-me, attach and seize, the trace stop and the
// event, signal and trap stops that enter it, detaching (by request, at
// the tracer's exit, at the tracee's release) and the generic requests of
// the trace call (slot 26).
#include "nolvo/kernel.h"
#include "nolvo/cgroup.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/coredump.h"
#include "nolvo/mm.h"
#include "nolvo/ptrace.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/task_work.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_namespace.h"
#include "nolvo/user_pages.h"
#include "nolvo/wait_bit.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/thread_state.h"
#include "task_internal.h"

// Lets one task stop, inspect and steer another. A tracer enters through sys_ptrace: trace_attach
// checks access and links the pair, while trace_me links the caller to its natural parent. The
// tracee stops itself in trace_stop, which publishes a status and a signal record and sleeps. For
// most later requests tracee_check first freezes that stop, the request runs, and tracee_unfreeze
// ends the hold; trace_resume and trace_detach wake the tracee with a chosen signal number. Links
// change with interrupts off, while job_control and trace_siginfo change under the tracee's
// siglock.
#define CAP_SYS_PTRACE_BIT 19

// ---- the access check -------------------------------------------------------------------

static bool tracer_capable(struct user_namespace *ns, unsigned int mode) {
  // The mode picks only whether the capability test is audited; the capability and the namespace
  // are the same in both forms.
  return (mode & PTRACE_MODE_NOAUDIT) ? ns_capable_noaudit(ns, CAP_SYS_PTRACE_BIT) : ns_capable(ns, CAP_SYS_PTRACE_BIT);
}

// Returns 0 or a negative error. The tests run from cheap to specific: own thread group, ids or
// capability, dumpability of the address space, and last the capability code's own verdict, which
// can still refuse when all before it passed.
int trace_access_check(struct task_struct *task, unsigned int mode) {
  // The two negations are equal when neither or both credential kinds are given, so exactly one of
  // them must be named. Otherwise it would be unclear which ids to compare, and the check denies.
  if (!(mode & PTRACE_MODE_FSCREDS) == !(mode & PTRACE_MODE_REALCREDS)) {
    WARN(1, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
    return -EPERM;
  }
  if (same_thread_group(task, current_task)) return 0;
  const struct cred *cred = current_cred();
  u32 uid = (mode & PTRACE_MODE_FSCREDS) ? cred->fsuid : cred->uid;
  u32 gid = (mode & PTRACE_MODE_FSCREDS) ? cred->fsgid : cred->gid;
  rcu_read_lock();
  const struct cred *tcred = rcu_dereference(task->objective_cred);
  // The caller's one uid and one gid must each match all three of the task's. A caller with uid
  // 1000 therefore fails on a task whose uid is 1000 but whose euid is 0, and then needs the
  // capability in the task's namespace.
  bool same_ids = uid == tcred->euid && uid == tcred->suid && uid == tcred->uid && gid == tcred->egid &&
                  gid == tcred->sgid && gid == tcred->gid;
  struct user_namespace *tns = tcred->userns;
  rcu_read_unlock();
  if (!same_ids && !tracer_capable(tns, mode)) return -EPERM;
  // An address space that may not be dumped needs the capability in the space's own namespace.
  struct mm_struct *mm = task->mm;
  // This applies even when the ids matched: a task of the same user whose space has a mode other
  // than 1 still needs the capability. A task without an address space skips the test.
  if (mm && mm_dumpable_mode(mm) != 1 && !tracer_capable(mm->user_ns, mode)) return -EPERM;
  return cap_ptrace_access(task, mode);
}

// Holds the task lock across the whole check, which reads task->mm, and folds every error into
// false.
bool ptrace_access_allowed(struct task_struct *task, unsigned int mode) {
  task_lock(task);
  int ret = trace_access_check(task, mode);
  task_unlock(task);
  return ret == 0;
}

// ---- linking -------------------------------------------------------------------------------

void trace_link(struct task_struct *tracee, struct task_struct *tracer, const struct cred *cred) {
  // A task has at most one tracer, because it has a single tracee_link; linking it twice would
  // corrupt both tracee lists. Callers test task_traced with interrupts off before they get here.
  BUG_ON(!list_empty(&tracee->tracee_link));
  list_add(&tracee->tracee_link, &tracer->tracees);
  tracee->notify_parent = tracer;
  // The tracer's credentials at link time are kept with their own reference, which tracee_unlink
  // drops.
  tracee->tracer_cred = cred_get(cred);
}

// Undoes trace_link and everything the tracer left switched on: system-call flags, options,
// pending traps. The caller keeps interrupts off and must read traced_flags beforehand if it needs
// them, since they are zeroed here. The task is then made to run again or to join its group's
// stop.
void tracee_unlink(struct task_struct *child) {
  BUG_ON(!task_traced(child));
  clear_task_thread_flag(child, TIF_SYSCALL_TRACE);
  clear_task_thread_flag(child, TIF_SYSCALL_EMU);
  child->notify_parent = child->natural_parent;
  list_del_init(&child->tracee_link);
  const struct cred *old = child->tracer_cred;
  // The field is cleared before the reference is dropped, so it never points at credentials that
  // the drop may have freed.
  child->tracer_cred = nullptr;
  if (old) cred_put(old);

  // A task may no longer have a sighand; its fields are then updated without the lock.
  struct sighand *sighand = child->sighand;
  if (sighand) spin_lock(&sighand->siglock);
  child->traced_flags = 0;
  task_job_control_clear_pending(child, JOB_TRAP_MASK);
  // A tracer may be sleeping in trace_attach on this bit. The trace stop that would clear it will
  // not come now, so the waiter is released here.
  if (child->job_control & JOB_TRAPPING) {
    child->job_control &= ~JOB_TRAPPING;
    wake_up_bit(&child->job_control, JOB_TRAPPING_BIT);
  }
  // A stop the group is in (or going into) now applies to the former tracee.
  struct signal_group *sig = child->signal_group_ref;
  // If the group is stopped, or some members still have to stop, the former tracee must not run on
  // alone. The pending bit makes it stop, with SIGSTOP as the signal when none was recorded in the
  // mask.
  if (!(child->flags & PF_EXITING) && sig && ((sig->flags & GROUP_STOPPED) || sig->stop_pending_count)) {
    child->job_control |= JOB_STOP_PENDING;
    if (!(child->job_control & JOB_STOP_SIGMASK)) child->job_control |= SIGSTOP;
  }
  // A task in a trace stop has nobody left to resume it, so it is woken. TIF_SIGPENDING sends it
  // through signal handling, where a pending group stop is acted on.
  if ((child->job_control & JOB_STOP_PENDING) || (READ_ONCE(child->state) & TASK_TRACED)) {
    set_task_thread_flag(child, TIF_SIGPENDING);
    wake_up_state(child, TASK_TRACED | TASK_INTERRUPTIBLE);
  }
  if (sighand) spin_unlock(&sighand->siglock);
}

// With SIGCHLD ignored or SA_NOCLDWAIT set, a parent does not collect its children, so a zombie
// would stay with no one to reap it. Signal numbers start at 1, hence the index minus one.
static bool sigchld_ignored_by(struct task_struct *tracer) {
  struct sigaction_entry *ka = &tracer->sighand->action[SIGCHLD - 1];
  return ka->handler == SIG_IGN || (ka->flags & SA_NOCLDWAIT);
}

// Decides whether a zombie just released by its tracer can go away at once. A thread that is not
// the leader can, as no parent waits for it. A leader with other threads left stays a zombie. A
// lone leader is reported to its natural parent if that is outside the tracer's group, and that
// call's result decides; if it is inside, the zombie goes only when SIGCHLD is ignored. On true
// the caller has to release the task.
bool trace_detach_dead(struct task_struct *tracer, struct task_struct *p) {
  bool dead = !task_is_group_leader(p);
  if (!dead && thread_group_empty(p)) {
    if (!same_thread_group(p->natural_parent, tracer)) {
      dead = parent_notify_death(p, p->exit_notify_signal);
    } else if (sigchld_ignored_by(tracer)) {
      // Waiters are woken because the child they may be sleeping for is about to disappear without
      // a report.
      parent_wait_queue_wake(p, tracer);
      dead = true;
    }
  }
  if (dead) p->exit_phase = EXIT_DEAD;
  return dead;
}

// Unlinks one tracee; true when it became dead.  Interrupts off.
static bool tracee_detach(struct task_struct *tracer, struct task_struct *p) {
  tracee_unlink(p);
  if (p->exit_phase != EXIT_ZOMBIE) return false;
  return trace_detach_dead(tracer, p);
}

// Lets go of every tracee of an exiting tracer. Those that became dead are handed back on the
// `dead` list, not released here. The walk is the safe kind because each step removes p from the
// list, and its tracee_link, free after that, then serves as the link on `dead`.
void tracer_exit_detach(struct task_struct *tracer, struct list_head *dead) {
  struct task_struct *p, *n;
  list_for_each_entry_safe(p, n, &tracer->tracees, tracee_link) {
    // Tested before the detach, which zeroes traced_flags.
    if (unlikely(p->traced_flags & PT_EXITKILL)) send_sig_info(SIGKILL, SEND_SIG_PRIV, p);
    if (tracee_detach(tracer, p)) list_add(&p->tracee_link, dead);
  }
}

// ---- the trace stop ------------------------------------------------------------------------

// A tracee killed by a core dump of the address space its tracer also uses
// must not stop: the tracer is waiting in the dump for it to arrive.
static bool trace_stop_would_hold_dump(struct task_struct *cur) {
  // core_state is set while a dump of this space is under way; a tracer with a different mm is not
  // part of that dump and may be waited for.
  struct mm_struct *mm = cur->mm;
  return mm && unlikely(READ_ONCE(mm->core_state)) && cur->notify_parent->mm == mm;
}

// Puts the current task into a trace stop and returns once it runs again. Called with siglock held
// and interrupts off; the lock is dropped for the sleep and retaken before returning, so callers
// must not rely on anything they read under it earlier. `info` may be null and otherwise must stay
// valid until the return. With `clear_code` set, a stop that does not take place leaves
// exit_status at 0; without it the code stays, as if the tracer had chosen it.
void trace_stop(int exit_code, int why, bool clear_code, struct signal_info *info) {
  struct task_struct *cur = current_task;
  struct sighand *sighand = cur->sighand;
  // The state is set before the lock is dropped and the tracer is told, so a wake-up arriving
  // before schedule() is not lost: it makes the task runnable again and schedule() does not sleep.
  // TASK_WAKEKILL lets SIGKILL end the stop.
  WRITE_ONCE(cur->state, TASK_TRACED | TASK_WAKEKILL);
  cur->trace_siginfo = info;
  cur->exit_status = exit_code;
  bool gstop_done = false;
  // Whether this task completed the group stop is remembered here and reported only after the lock
  // is dropped.
  if (why == CLD_STOPPED && (cur->job_control & JOB_STOP_PENDING)) gstop_done = task_participate_group_stop(cur);
  task_job_control_clear_pending(cur, JOB_TRAP_STOP);
  // Only a PTRACE_EVENT_STOP record satisfies a pending notify trap. For 0x8005, bits 8-15 give
  // 0x80, which is that event, and nothing is set above bit 15. Other stops leave the trap
  // pending, so it is still taken later.
  if (info && ((info->code >> 8) & 0xff) == PTRACE_EVENT_STOP && !(info->code & ~0xffff))
    task_job_control_clear_pending(cur, JOB_TRAP_NOTIFY);
  // Tells the tracer waiting in trace_attach that the move from the group stop into the trace stop
  // is done.
  if (cur->job_control & JOB_TRAPPING) {
    cur->job_control &= ~JOB_TRAPPING;
    wake_up_bit(&cur->job_control, JOB_TRAPPING_BIT);
  }
  spin_unlock(&sighand->siglock);
  // Interrupts stay off: the notifications run in the task-list section.
  if (likely(task_traced(cur)) && !trace_stop_would_hold_dump(cur)) {
    parent_notify_stop(cur, true, why);
    if (gstop_done && task_tracer_elsewhere(cur)) parent_notify_stop(cur, false, CLD_STOPPED);
    local_irq_enable();
    // Until the tracer resumes it (or SIGKILL), counted as frozen by the group's freezer.
    task_frozen_enter();
    schedule();
    task_frozen_leave(false);
  } else {
    // The tracer has gone, or waiting for it would block the dump. The task carries on without
    // stopping, but a completed group stop is still reported.
    if (gstop_done) parent_notify_stop(cur, false, CLD_STOPPED);
    __set_current_state(TASK_RUNNING);
    if (clear_code) cur->exit_status = 0;
    local_irq_enable();
  }
  spin_lock_irq(&sighand->siglock);
  // The record usually lives on a stack that is about to unwind, so the pointer is withdrawn under
  // the lock that readers of the record take.
  cur->trace_siginfo = nullptr;
  cur->job_control &= ~JOB_LISTENING;
  // The signal mask or the pending signals may have changed during the stop, so the pending flag
  // is worked out again.
  recalc_sigpending_of(cur);
}

// The record of an event or trap stop: the signal, the code, the caller's pid and uid.
static void trace_stop_record(struct signal_info *info, int signo, int code) {
  *info = {};
  info->signo = signo;
  info->code = code;
  info->kill.pid = task_pid_vnr(current_task);
  info->kill.uid = from_kuid_munged(current_user_ns(), current_cred()->uid);
}

// Event stops carry SIGTRAP in the low 7 bits, the stop bit 0x80 (system
// calls) or an event number in bits 8-15, and nothing above.
void tracer_event_report(int code, unsigned long message) {
  // A system-call stop is SIGTRAP | 0x80, which is 0x85 and gives 5 under the mask 0x7f; an exec
  // event is (4 << 8) | 5, which is 0x405. Both pass.
  BUG_ON((code & 0x7f) != SIGTRAP || (code & ~0xffff));
  struct task_struct *cur = current_task;
  // Stored before the stop so that the tracer can read it as soon as it is notified.
  cur->trace_message = (u32)message;
  if (!task_traced(cur)) return;
  // Queued work is run first; otherwise it would wait for as long as the tracer holds the task.
  if (task_work_pending(cur)) task_work_run_all();
  struct signal_info info;
  trace_stop_record(&info, SIGTRAP, code);
  spin_lock_irq(&cur->sighand->siglock);
  trace_stop(code, CLD_TRAPPED, true, &info);
  spin_unlock_irq(&cur->sighand->siglock);
}

// Reports an event whose message is a pid, provided the tracer asked for it: option bit `event`
// sits at PT_OPT_SHIFT + event in traced_flags. The pid is translated into the tracer's namespace,
// as the tracee's own number could mean another task there.
void ptrace_event_pid_report(int event, struct pid *pid) {
  struct task_struct *cur = current_task;
  if (!(cur->traced_flags & (1u << (PT_OPT_SHIFT + event)))) return;
  unsigned long message = 0;
  rcu_read_lock();
  struct task_struct *tracer = READ_ONCE(cur->notify_parent);
  if (tracer) message = (unsigned long)pid_nr_ns(pid, task_active_pid_ns(tracer));
  rcu_read_unlock();
  tracer_event_report((event << 8) | SIGTRAP, message);
}

// Offers a signal to the tracer before it is delivered. The stop keeps its code if it does not
// take place, so without a tracer the original signal comes back unchanged. Returns the number to
// deliver, or 0 for none.
int tracer_signal_stop(int signr, struct signal_info *info) {
  struct task_struct *cur = current_task;
  spin_lock_irq(&cur->sighand->siglock);
  trace_stop(signr, CLD_TRAPPED, false, info);
  spin_unlock_irq(&cur->sighand->siglock);
  // The tracer's choice: 0 drops the signal, another number replaces it.
  int chosen = cur->exit_status;
  if (!chosen) return 0;
  cur->exit_status = 0;
  // An unchanged number keeps the record, including edits made through PTRACE_SETSIGINFO. A
  // different number makes the old details meaningless, so a new record names the tracer as
  // sender.
  if (chosen != info->signo) {
    *info = {};
    info->signo = chosen;
    info->code = SI_USER;
    rcu_read_lock();
    struct task_struct *tracer = READ_ONCE(cur->notify_parent);
    info->kill.pid = task_tgid_vnr(tracer);
    info->kill.uid = from_kuid_munged(current_user_ns(), rcu_dereference(tracer->objective_cred)->uid);
    rcu_read_unlock();
  }
  return chosen;
}

// Enters the stop requested by a pending trap. A seized tracee reports an event code with a
// record; for an attached one the code is the bare stop signal and the record is null, so
// PTRACE_GETSIGINFO fails with -EINVAL during that stop.
void tracer_trap_stop(void) {
  struct task_struct *cur = current_task;
  spin_lock_irq(&cur->sighand->siglock);
  // Tested under siglock, since the trap may have been cleared since the caller saw it.
  if (cur->job_control & JOB_TRAP_MASK) {
    int signr = (int)(cur->job_control & JOB_STOP_SIGMASK);
    if (cur->traced_flags & PT_SEIZED) {
      // A stop trap reports the group's stop signal only while the group stop is in effect.
      struct signal_group *sig = cur->signal_group_ref;
      if (!sig->stop_pending_count && !(sig->flags & GROUP_STOPPED)) signr = SIGTRAP;
      int code = (PTRACE_EVENT_STOP << 8) | signr;
      struct signal_info info;
      trace_stop_record(&info, signr, code);
      trace_stop(code, CLD_STOPPED, true, &info);
    } else {
      WARN_ON_ONCE(!signr);
      trace_stop(signr, CLD_STOPPED, false, nullptr);
      // The tracer's resume value is dropped: no signal is being delivered here that it could
      // replace.
      cur->exit_status = 0;
    }
  }
  spin_unlock_irq(&cur->sighand->siglock);
}

// ---- trace-me, attach, seize --------------------------------------------------------------

static long trace_me(void) {
  struct task_struct *cur = current_task;
  long ret = -EPERM;
  local_irq_disable();
  if (!task_traced(cur)) {
    ret = cap_trace_me_check(cur->natural_parent);
    if (!ret && !(cur->natural_parent->flags & PF_EXITING)) {
      cur->traced_flags = PT_TRACED;
      trace_link(cur, cur->natural_parent, current_cred());
    }
  }
  local_irq_enable();
  return ret;
}

// Links the caller to `task` as its tracer. Attach also sends SIGSTOP, whereas seize leaves a
// running task running and can set options at once. Success does not mean that the tracee has
// stopped; only a tracee already in a group stop is waited for.
static long trace_attach(struct task_struct *task, long request, unsigned long addr, unsigned long options) {
  bool seize = request == PTRACE_SEIZE;
  unsigned int flags = PT_TRACED;
  if (seize) {
    // For a seize addr must be 0 and unknown option bits are refused, before anything about the
    // task is touched.
    if (addr || (options & ~(unsigned long)PTRACE_O_SEIZE_MASK)) return -EIO;
    if (options & PTRACE_O_SUSPEND_SECCOMP) return -EINVAL;
    flags = PT_TRACED | PT_SEIZED | ((unsigned int)options << PT_OPT_SHIFT);
  }
  if ((task->flags & PF_KTHREAD) || same_thread_group(task, current_task)) return -EPERM;
  // Exec must not compute credentials meanwhile.
  if (mutex_lock_interruptible(&task->signal_group_ref->cred_guard_mutex)) return -ERESTARTNOINTR;
  long ret = trace_access_check(task, PTRACE_MODE_ATTACH_REALCREDS);
  if (!ret) {
    local_irq_disable();
    ret = -EPERM;
    // Checked only now, with interrupts off, because taking the mutex may have slept and the task
    // may have exited or gained a tracer meanwhile.
    if (!task->exit_phase && !task_traced(task)) {
      task->traced_flags = flags;
      trace_link(task, current_task, current_cred());
      if (!seize) send_sig_info(SIGSTOP, SEND_SIG_PRIV, task);
      // A stopped task passes into a trace stop; the tracer waits for that below.
      spin_lock(&task->sighand->siglock);
      // JOB_TRAPPING marks the short time in which the task leaves TASK_STOPPED and is not yet
      // traced. Without the wait on it, a tracer that knows the task is stopped could see it
      // running and get -ESRCH from its next request.
      if ((READ_ONCE(task->state) & TASK_STOPPED) &&
          task_job_control_set_pending(task, JOB_TRAP_STOP | JOB_TRAPPING)) {
        set_task_thread_flag(task, TIF_SIGPENDING);
        wake_up_state(task, TASK_STOPPED);
      }
      spin_unlock(&task->sighand->siglock);
      ret = 0;
    }
    local_irq_enable();
  }
  mutex_unlock(&task->signal_group_ref->cred_guard_mutex);
  // Returns at once when the bit is not set. trace_stop and tracee_unlink clear it, and a fatal
  // signal to the tracer ends the wait early.
  if (!ret) wait_on_bit((unsigned long *)&task->job_control, JOB_TRAPPING_BIT, TASK_KILLABLE);
  return ret;
}

// ---- holding a stopped tracee ---------------------------------------------------------------

// A tracee whose pid the tracer's exec event still names by the old id.
static bool tracee_id_stale(struct task_struct *t) {
  // The exec status must still be in place. If thread 105 executes and takes over the leader's pid
  // 100, the message is 105 while the pid is 100, and requests are refused; equal numbers pass.
  if (t->exit_status != ((PTRACE_EVENT_EXEC << 8) | SIGTRAP)) return false;
  return t->trace_message != (u32)task_pid_vnr(t);
}

// Takes TASK_WAKEKILL out of the state so that even SIGKILL cannot wake the tracee while a request
// works on its registers and records. Fails for a task that is running, listening, already being
// killed or stale. Each success needs a tracee_unfreeze unless the tracee has been let go.
static bool tracee_freeze(struct task_struct *t) {
  unsigned long flags;
  struct sighand *sighand = task_sighand_lock(t, &flags);
  if (!sighand) return false;
  bool ok = false;
  if (READ_ONCE(t->state) == (TASK_TRACED | TASK_WAKEKILL) && !(t->job_control & JOB_LISTENING) &&
      !task_fatal_signal_pending(t) && !tracee_id_stale(t)) {
    WRITE_ONCE(t->state, TASK_TRACED);
    ok = true;
  }
  task_sighand_unlock(sighand, flags);
  return ok;
}

// Ends the hold. A fatal signal that came during it could not wake the tracee, so the wake-up is
// made up for here. If the request resumed the tracee, or never froze it, the state is not plain
// TASK_TRACED and nothing is done.
static void tracee_unfreeze(struct task_struct *t) {
  unsigned long flags;
  struct sighand *sighand = task_sighand_lock(t, &flags);
  if (!sighand) return;
  if (READ_ONCE(t->state) == TASK_TRACED) {
    if (task_fatal_signal_pending(t))
      wake_up_state(t, TASK_TRACED);
    else
      WRITE_ONCE(t->state, TASK_TRACED | TASK_WAKEKILL);
  }
  task_sighand_unlock(sighand, flags);
}

// Traced by the caller and (unless `any_state`) held in a trace stop: 0 or -ESRCH.
static int tracee_check(struct task_struct *child, bool any_state) {
  int ret = -ESRCH;
  local_irq_disable();
  // The order matters: the freeze comes last, so only the caller's own tracee is ever frozen, and
  // `any_state` skips the freeze altogether.
  if (task_traced(child) && child->notify_parent == current_task && (any_state || tracee_freeze(child))) ret = 0;
  local_irq_enable();
  return ret;
}

// ---- the generic requests ----------------------------------------------------------------------

int trace_access_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int flags) {
  struct mm_struct *mm = get_task_mm(tsk);
  if (!mm) return 0;
  int ret = 0;
  if (task_traced(tsk) && tsk->notify_parent == current_task &&
      (mm_dumpable_mode(mm) == 1 || ptracer_has_capability(tsk, mm->user_ns)))
    ret = remote_vm_access(tsk, mm, addr, buf, len, flags);
  mmput(mm);
  return ret;
}

static long trace_setoptions(struct task_struct *child, unsigned long data) {
  if (data & ~(unsigned long)PTRACE_O_SET_MASK) return -EINVAL;
  // Replaces the whole option set: an option missing from `data` is switched off. The bits outside
  // PT_OPT_FLAGS keep their values.
  child->traced_flags = (child->traced_flags & ~PT_OPT_FLAGS) | ((unsigned int)data << PT_OPT_SHIFT);
  return 0;
}

// Lets the tracee run on, with `data` as the signal to deliver or 0 for none. The trace, emulation
// and step settings are each set or cleared every time, so a mode lasts only until the next resume
// and a plain PTRACE_CONT turns them all off.
static long trace_resume(struct task_struct *child, long request, unsigned long data) {
  if (!valid_signal((long)data)) return -EIO;
  if (request == PTRACE_SYSCALL)
    set_task_thread_flag(child, TIF_SYSCALL_TRACE);
  else
    clear_task_thread_flag(child, TIF_SYSCALL_TRACE);
  if (request == PTRACE_SYSEMU || request == PTRACE_SYSEMU_SINGLESTEP)
    set_task_thread_flag(child, TIF_SYSCALL_EMU);
  else
    clear_task_thread_flag(child, TIF_SYSCALL_EMU);
  if (request == PTRACE_SINGLEBLOCK)
    x86_step_mode_block_on(child);
  else if (request == PTRACE_SINGLESTEP || request == PTRACE_SYSEMU_SINGLESTEP)
    x86_step_mode_single_on(child);
  else
    x86_step_mode_off(child);
  unsigned long flags = 0;
  struct sighand *sighand = nullptr;
  // With a signal to pass and other threads in the tracer's group, the status and the wake-up must
  // look like one step to anyone holding siglock; otherwise the new exit_status could be taken for
  // a fresh stop.
  if (data && !thread_group_empty(current_task)) sighand = task_sighand_lock(child, &flags);
  child->exit_status = (int)data;
  wake_up_state(child, TASK_TRACED);
  if (sighand) task_sighand_unlock(sighand, flags);
  return 0;
}

static long trace_detach(struct task_struct *child, unsigned long data) {
  if (!valid_signal((long)data)) return -EIO;
  x86_ptrace_detach_hook(child);
  LIST_HEAD(dead);
  local_irq_disable();
  WARN_ON(!task_traced(child) || child->exit_phase);
  // Set before the detach, because tracee_unlink wakes the tracee, which then reads this value as
  // the tracer's choice.
  child->exit_status = (int)data;
  bool released = tracee_detach(current_task, child);
  local_irq_enable();
  // Done after interrupts are back on. sys_ptrace still holds its own reference, so child stays
  // valid for its final put.
  if (released) task_release_dead(child);
  return 0;
}

// Makes a seized tracee enter a trap stop without sending it a signal. It may be running, so
// sys_ptrace does not freeze it first.
static long trace_interrupt(struct task_struct *child) {
  if (!(child->traced_flags & PT_SEIZED)) return -EIO;
  unsigned long flags;
  struct sighand *sighand = task_sighand_lock(child, &flags);
  if (!sighand) return -EIO;
  if (task_job_control_set_pending(child, JOB_TRAP_STOP)) {
    set_task_thread_flag(child, TIF_SIGPENDING);
    // A sleeping tracee is woken to take the trap. One already in a trace stop is disturbed only
    // if it is listening; otherwise the trap stays pending until it is resumed.
    wake_up_state(child, TASK_INTERRUPTIBLE | ((child->job_control & JOB_LISTENING) ? TASK_TRACED : 0));
  }
  task_sighand_unlock(sighand, flags);
  return 0;
}

// Leaves the tracee stopped but open to news of its group. This is allowed only in a
// PTRACE_EVENT_STOP of a seized tracee. While JOB_LISTENING is set tracee_freeze refuses, so most
// requests give -ESRCH until the tracee stops anew.
static long trace_listen(struct task_struct *child) {
  if (!(child->traced_flags & PT_SEIZED)) return -EIO;
  unsigned long flags;
  struct sighand *sighand = task_sighand_lock(child, &flags);
  if (!sighand) return -EIO;
  long ret = -EIO;
  struct signal_info *si = child->trace_siginfo;
  if (si && ((si->code >> 8) & 0xff) == PTRACE_EVENT_STOP) {
    child->job_control |= JOB_LISTENING;
    // A notification that came before this request would otherwise go unnoticed, so the tracee is
    // woken at once to report it.
    if (child->job_control & JOB_TRAP_NOTIFY) {
      set_task_thread_flag(child, TIF_SIGPENDING);
      wake_up_state(child, TASK_INTERRUPTIBLE | TASK_TRACED);
    }
    ret = 0;
  }
  task_sighand_unlock(sighand, flags);
  return ret;
}

static long trace_siginfo_get(struct task_struct *child, void __user *data) {
  unsigned long flags;
  struct sighand *sighand = task_sighand_lock(child, &flags);
  if (!sighand) return -ESRCH;
  struct signal_info copy;
  bool have = child->trace_siginfo;
  // Copied under the lock and written to user memory after it, since the user access may fault and
  // sleep.
  if (have) copy = *child->trace_siginfo;
  task_sighand_unlock(sighand, flags);
  if (!have) return -EINVAL;
  return siginfo_copy_out_padded(data, &copy) ? -EFAULT : 0;
}

static long trace_siginfo_set(struct task_struct *child, const void __user *data) {
  s32 signo;
  if (get_user(signo, (const s32 __user *)data)) return -EFAULT;
  struct signal_info info;
  // The new record is read in completely before the lock is taken, again because user access may
  // sleep. It then overwrites the record the tracee itself supplied, so the tracee sees the change
  // when it resumes.
  int err = siginfo_copy_in(signo, &info, data);
  if (err) return err;
  unsigned long flags;
  struct sighand *sighand = task_sighand_lock(child, &flags);
  if (!sighand) return -ESRCH;
  long ret = -EINVAL;
  if (child->trace_siginfo) {
    *child->trace_siginfo = info;
    ret = 0;
  }
  task_sighand_unlock(sighand, flags);
  return ret;
}

struct peeksiginfo_args {
  u64 off;
  u32 flags;
  s32 nr;
};
static_assert(sizeof(peeksiginfo_args) == 16);
#define PTRACE_PEEKSIGINFO_SHARED 1u

// Copies queued signals out without removing them and returns how many. With off 2, nr 3 and four
// entries queued, positions 2 and 3 are copied, position 4 is not found, and the result is 2.
static long trace_peek_siginfo(struct task_struct *child, const void __user *addr, void __user *data) {
  struct peeksiginfo_args arg;
  if (_copy_from_user(&arg, addr, sizeof(arg))) return -EFAULT;
  if (arg.flags & ~PTRACE_PEEKSIGINFO_SHARED) return -EINVAL;
  if (arg.nr < 0) return -EINVAL;
  if (arg.off > 0xffffffffULL) return 0;
  struct pending_set *pending = (arg.flags & PTRACE_PEEKSIGINFO_SHARED) ? &child->signal_group_ref->process_pending
                                                                        : &child->private_pending;
  long copied = 0;
  for (s32 i = 0; i < arg.nr; i++) {
    u64 want = arg.off + (u64)i;
    struct signal_info info;
    bool found = false;
    unsigned long flags;
    // The lock is dropped for every copy to user memory, so each round walks the list again from
    // its head. The queue may change between rounds, and the results are not one snapshot.
    struct sighand *sighand = task_sighand_lock(child, &flags);
    if (sighand) {
      u64 pos = 0;
      struct sigqueue *q;
      list_for_each_entry(q, &pending->list, list) {
        if (pos++ == want) {
          info = q->info;
          found = true;
          break;
        }
      }
      task_sighand_unlock(sighand, flags);
    }
    if (!found) break;
    if (siginfo_copy_out_padded((u8 __user *)data + (size_t)i * SIGINFO_USER_SIZE, &info)) {
      // A fault is an error only for the first entry; later ones end the loop and the entries
      // already copied are counted.
      if (!copied) return -EFAULT;
      break;
    }
    copied++;
    if (task_signal_pending(current_task)) break;
  }
  return copied;
}

static long trace_sigmask(struct task_struct *child, bool set, unsigned long size, void __user *data) {
  if (size != sizeof(u64)) return -EINVAL;
  u64 mask;
  if (!set) {
    // While a temporary mask is in force, the tracer is shown the mask that will be restored, not
    // the temporary one.
    mask = child->restore_sigmask ? child->restore_mask : child->blocked_set;
    return _copy_to_user(data, &mask, sizeof(mask)) ? -EFAULT : 0;
  }
  if (_copy_from_user(&mask, data, sizeof(mask))) return -EFAULT;
  // SIGKILL and SIGSTOP can never be blocked, so their bits are dropped without an error.
  mask &= ~(sigmask(SIGKILL) | sigmask(SIGSTOP));
  unsigned long flags;
  struct sighand *sighand = task_sighand_lock(child, &flags);
  if (!sighand) return -ESRCH;
  child->blocked_set = mask;
  // Without this the saved mask would later replace the one just set. The pending flag is not
  // recalculated here; trace_stop does that when the tracee goes on.
  child->restore_sigmask = false;
  task_sighand_unlock(sighand, flags);
  return 0;
}

struct regset_iovec {
  u32 base;
  u32 len;
};
static_assert(sizeof(regset_iovec) == 8);

static long trace_regset(struct task_struct *child, bool set, unsigned long type, void __user *uiov) {
  struct regset_iovec iov;
  // The first comparison keeps the addition in the second from wrapping around at the top of the
  // address space.
  if ((unsigned long)uiov >= TASK_SIZE || (unsigned long)uiov + sizeof(iov) > TASK_SIZE ||
      _copy_from_user(&iov, uiov, sizeof(iov)))
    return -EFAULT;
  const struct user_regset_view *view = task_user_regset_view(child);
  const struct user_regset *regset = nullptr;
  unsigned int setno = 0;
  for (; setno < view->n; setno++) {
    if (view->regsets[setno].core_note_type == type) {
      regset = &view->regsets[setno];
      break;
    }
  }
  // The length must be a whole number of entries. For a set of 17 entries of 4 bytes, 70 is
  // refused, while 256 is accepted and cut to 68 on the next line.
  if (!regset || iov.len % regset->size) return -EINVAL;
  u32 len = min(iov.len, regset->n * regset->size);
  long ret;
  if (!set) {
    ret = regset_read_to_user(child, view, setno, 0, len, (void __user *)(unsigned long)iov.base);
  } else if (!regset->set) {
    ret = -EOPNOTSUPP;
  } else if ((u64)iov.base + len > TASK_SIZE) {
    ret = -EFAULT;
  } else {
    ret = regset->set(child, regset, 0, len, (const void __user *)(unsigned long)iov.base);
  }
  // The length actually used is written back, so the tracer learns the size of the set.
  if (!ret && put_user(len, &((struct regset_iovec __user *)uiov)->len)) ret = -EFAULT;
  return ret;
}

// The system-call information record.
struct ptrace_syscall_info {
  u8 op;
  u8 pad[3];
  u32 arch;
  u64 instruction_pointer;
  u64 stack_pointer;
  union {
    struct {
      u64 nr;
      u64 args[6];
    } entry;
    struct {
      s64 rval;
      u8 is_error;
    } exit;
    struct {
      u64 nr;
      u64 args[6];
      u32 ret_data;
    } seccomp;
  };
} __attribute__((packed));
static_assert(__builtin_offsetof(ptrace_syscall_info, entry) == 24);
#define SYSCALL_INFO_NONE 0
#define SYSCALL_INFO_ENTRY 1
#define SYSCALL_INFO_EXIT 2
#define SYSCALL_INFO_SECCOMP 3

// Fills the entry member for seccomp stops too, which works because both structs begin with the
// same nr and args.
static void syscall_info_args(struct ptrace_syscall_info *info, const struct saved_regs *regs) {
  info->entry.nr = regs->orig_ax;
  const unsigned long args[6] = {regs->bx, regs->cx, regs->dx, regs->si, regs->di, regs->bp};
  for (int i = 0; i < 6; i++) info->entry.args[i] = args[i];
}

// Describes the system call the tracee is stopped at. The return value is the full length even if
// `size` is smaller: at an entry stop with size 32, 32 bytes are copied and 80 (24 + 56) is
// returned. Outside such a stop only the header is filled and op stays SYSCALL_INFO_NONE.
static long trace_syscall_info(struct task_struct *child, unsigned long size, void __user *data) {
  struct ptrace_syscall_info info = {};
  const struct saved_regs *regs = task_pt_regs(child);
  info.arch = AUDIT_ARCH_I386;
  info.instruction_pointer = regs->ip;
  info.stack_pointer = regs->sp;
  unsigned long actual = __builtin_offsetof(ptrace_syscall_info, entry);
  const struct signal_info *si = child->trace_siginfo;
  if (si && si->code == (SIGTRAP | 0x80) && child->trace_message == SYSCALL_INFO_ENTRY) {
    info.op = SYSCALL_INFO_ENTRY;
    syscall_info_args(&info, regs);
    actual += sizeof(info.entry);
  } else if (si && si->code == (SIGTRAP | 0x80) && child->trace_message == SYSCALL_INFO_EXIT) {
    info.op = SYSCALL_INFO_EXIT;
    info.exit.rval = (s32)regs->ax;
    // Only -4095 to -1 are errors. An ax of 0xfffffff2 is -14 and counts as one; a high address
    // such as 0xbf000000 is negative too but lies outside the range.
    info.exit.is_error = info.exit.rval >= -4095 && info.exit.rval < 0;
    // Counts up to and including is_error, without the padding after it: 24 + 8 + 1 = 33.
    actual += __builtin_offsetof(decltype(info.exit), is_error) + 1;
  } else if (si && si->code == ((PTRACE_EVENT_SECCOMP << 8) | SIGTRAP)) {
    info.op = SYSCALL_INFO_SECCOMP;
    syscall_info_args(&info, regs);
    info.seccomp.ret_data = child->trace_message;
    actual += sizeof(info.seccomp);
  }
  unsigned long n = min(size, actual);
  if (_copy_to_user(data, &info, n)) return -EFAULT;
  return (long)actual;
}

long ptrace_request_generic(struct task_struct *child, long request, unsigned long addr, unsigned long data) {
  void __user *udata = (void __user *)data;
  switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA: {
      u32 word;
      // A partial transfer counts as failure. The word goes to the address in `data` and not into
      // the return value, where it could be mistaken for an error.
      if (trace_access_vm(child, addr, &word, 4, GET_FORCE) != 4) return -EIO;
      return put_user(word, (u32 __user *)udata) ? -EFAULT : 0;
    }
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA: {
      u32 word = (u32)data;
      return trace_access_vm(child, addr, &word, 4, GET_FORCE | GET_WRITE) == 4 ? 0 : -EIO;
    }
    case PTRACE_OLDSETOPTIONS:
    case PTRACE_SETOPTIONS: return trace_setoptions(child, data);
    case PTRACE_GETEVENTMSG: return put_user(child->trace_message, (u32 __user *)udata) ? -EFAULT : 0;
    case PTRACE_PEEKSIGINFO: return trace_peek_siginfo(child, (const void __user *)addr, udata);
    case PTRACE_GETSIGINFO: return trace_siginfo_get(child, udata);
    case PTRACE_SETSIGINFO: return trace_siginfo_set(child, udata);
    // For the two mask requests addr carries the size of the mask, which must be 8.
    case PTRACE_GETSIGMASK: return trace_sigmask(child, false, addr, udata);
    case PTRACE_SETSIGMASK: return trace_sigmask(child, true, addr, udata);
    case PTRACE_INTERRUPT: return trace_interrupt(child);
    case PTRACE_LISTEN: return trace_listen(child);
    case PTRACE_DETACH: return trace_detach(child, data);
    case PTRACE_SINGLESTEP:
    case PTRACE_SINGLEBLOCK:
    case PTRACE_SYSEMU:
    case PTRACE_SYSEMU_SINGLESTEP:
    case PTRACE_SYSCALL:
    case PTRACE_CONT: return trace_resume(child, request, data);
    case PTRACE_KILL: send_sig_info(SIGKILL, SEND_SIG_NOINFO, child); return 0;
    case PTRACE_GETREGSET:
    case PTRACE_SETREGSET: return trace_regset(child, request == PTRACE_SETREGSET, addr, udata);
    case PTRACE_GET_SYSCALL_INFO: return trace_syscall_info(child, addr, udata);
    default: return -EIO;
  }
}

extern "C" long sys_ptrace(struct saved_regs *regs) {
  long request = (long)regs->bx;
  int pid = (int)regs->cx;
  unsigned long addr = regs->dx, data = regs->si;
  if (request == PTRACE_TRACEME) return trace_me();
  rcu_read_lock();
  // Takes a reference, so the task stays valid after the RCU section through every path to
  // task_ref_put.
  struct task_struct *child = task_lookup_in_own_ns_get(pid);
  rcu_read_unlock();
  if (!child) return -ESRCH;
  long ret;
  if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
    ret = trace_attach(child, request, addr, data);
  } else {
    // Kill and interrupt must also work on a tracee that is running; all other requests need it
    // held in a stop.
    ret = tracee_check(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
    if (!ret) {
      ret = x86_ptrace_request(child, request, addr, data);
      // After a successful detach the task is no longer the caller's and may have another tracer
      // already, so its state is left alone. A detach that failed still has to end the hold.
      if (ret || request != PTRACE_DETACH) tracee_unfreeze(child);
    }
  }
  task_ref_put(child);
  return ret;
}
