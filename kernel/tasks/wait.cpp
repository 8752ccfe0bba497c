// The wait calls: search the caller's children and tracees for one in a
// state the caller asked about, report it (status word or result record,
// with a usage record), reap an exited one, or sleep on the process's
// wait queue until a child changes.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/cputime.h"
#include "nolvo/resource_usage.h"
#include "nolvo/limits.h"
#include "nolvo/seqcount.h"
#include "nolvo/uaccess.h"
#include "nolvo/sched/task.h"
#include "nolvo/user_namespace.h"
#include "nolvo/x86/ptrace.h"
#include "task_internal.h"

namespace {

// The state of one wait call, kept on the waiting thread's stack: the filter (type, pid, flags)
// goes in, and status, info and usage come out. The wait-queue entry is embedded so that
// wait_wake_filter() can find the request from the entry alone.
struct wait_request {
  int type;  // PIDTYPE_PID, PIDTYPE_PGID or SEND_TO_ALL (any)
  struct pid *pid;
  unsigned int flags;
  struct wait_result *info;
  int status;
  struct rusage32 *usage;
  struct wait_entry entry;
  // What a pass that reports nothing returns. Each pass starts it at -ECHILD, and
  // wait_check_task() clears it when it finds a matching task that may still change, so 0 means
  // sleeping makes sense.
  int no_child_error;
};

bool wait_pid_matches(const struct wait_request *wo, struct task_struct *p) {
  return wo->type == SEND_TO_ALL || task_pid_ptr(p, wo->type) == wo->pid;
}

// Runs in the waker's context with the changed task as key; returning 0 leaves this waiter asleep.
// The queue belongs to the whole process, so a thread waiting only for its own children must also
// be the one the task notifies.
int wait_wake_filter(struct wait_entry *entry, unsigned int mode, int wake_flags, void *key) {
  struct wait_request *wo = container_of(entry, struct wait_request, entry);
  struct task_struct *p = (struct task_struct *)key;
  if (!wait_pid_matches(wo, p)) return 0;
  if ((wo->flags & WAIT_OWN_CHILDREN_ONLY) && entry->waiter != p->notify_parent) return 0;
  return default_wake_function(entry, mode, wake_flags, key);
}


} // namespace

// The child's real uid as the waiting caller's user namespace knows it.
static u32 wait_uid_seen(struct task_struct *p) {
  return from_kuid_munged(current_user_ns(), p->objective_cred->uid);
}

static void wait_usage_fill(struct task_struct *p, struct rusage32 *r) { resource_usage_get(p, RUSAGE_BOTH, r); }

static void wait_result_set(struct wait_request *wo, int cause, int status, int pid, u32 uid) {
  if (!wo->info) return;
  wo->info->cause = cause;
  wo->info->status = status;
  wo->info->pid = pid;
  wo->info->uid = (s32)uid;
}

// Reports and, unless WNOWAIT, reaps an exited child.  Entered with
// interrupts off; a non-zero result returns with them on.
static int wait_report_exited(struct wait_request *wo, struct task_struct *p) {
  // Returns with interrupts still off, as a 0 result must, because the caller goes on walking its
  // lists.
  if (!(wo->flags & WEXITED)) return 0;
  // Number and uid are read while the task is still held in place: after task_release_dead()
  // below, p must not be touched.
  int pid = task_pid_vnr(p);
  u32 uid = wait_uid_seen(p);
  int status;
  int state = EXIT_DEAD;
  if (unlikely(wo->flags & WNOWAIT)) {
    status = p->exit_status;
    // The child stays a zombie, so another thread may reap it once interrupts are on; the
    // reference keeps the record readable for the usage.
    task_ref_get(p);
    local_irq_enable();
    if (wo->usage) wait_usage_fill(p, wo->usage);
    task_ref_put(p);
  } else {
    // A leader traced from outside its parent's process goes back to the parent.
    if (p->process_leader == p && task_traced(p) && task_tracer_elsewhere(p)) state = EXIT_ZOMBIE | EXIT_DEAD;
    // The exchange picks one winner among concurrent waiters; a loser returns 0 and keeps
    // searching. The combined value EXIT_ZOMBIE | EXIT_DEAD marks a leader being handed back,
    // which makes the real parent's wait_check_task() wait instead of failing with -ECHILD.
    if (__cmpxchg(&p->exit_phase, (int)EXIT_ZOMBIE, state) != EXIT_ZOMBIE) return 0;  // another waiter won
    local_irq_enable();
    struct signal_group *sig = p->signal_group_ref;
    // A leader going back to its real parent is not counted here, since the totals belong to the
    // process that finally reaps it.
    if (state == EXIT_DEAD && p->process_leader == p) {
      // The child's use joins the caller's children totals.
      // Its user and system times join as reported: scaled to its run time.
      struct signal_group *psig = current_task->signal_group_ref;
      u64 user, system;
      thread_group_cpu_times_scaled(p, &user, &system);
      unsigned long flags;
      spin_lock_irqsave(&current_task->sighand->siglock, flags);
      // The sequence count does not exclude other writers, so the siglock must be held around it;
      // readers that overlap the update retry and never use half-added totals.
      seqcount_write_begin(&psig->stats_seq);
      struct task_usage_totals *c = &psig->reaped_children, own = {};
      task_usage_add(&own, p);
      task_usage_totals_add(&own, sig->dead_threads);
      // Replaces the raw times just summed with the scaled ones, while the other counters stay as
      // summed.
      own.user_time = user;
      own.system_time = system;
      task_usage_totals_add(c, own);
      task_usage_totals_add(c, sig->reaped_children);
      // A peak is not additive, so the largest value wins: with a child peak of 300, a peak of 500
      // among its own children and 400 recorded so far, the new value is 500.
      unsigned long rss = sig->maxrss > sig->children_maxrss ? sig->maxrss : sig->children_maxrss;
      if (psig->children_maxrss < rss) psig->children_maxrss = rss;
      seqcount_write_end(&psig->stats_seq);
      spin_unlock_irqrestore(&current_task->sighand->siglock, flags);
    }
    if (wo->usage) wait_usage_fill(p, wo->usage);
    // A group exit gives the whole process one status, whichever thread began it; otherwise the
    // task's own status counts.
    status = (sig->flags & GROUP_EXITING) ? sig->group_exit_status : p->exit_status;
    if (state == (EXIT_ZOMBIE | EXIT_DEAD)) {
      local_irq_disable();
      tracee_unlink(p);
      state = EXIT_ZOMBIE;
      // A true result means the parent will not wait for the child, so it is released below;
      // otherwise it is a plain zombie again and the parent can reap it.
      if (parent_notify_death(p, p->exit_notify_signal)) state = EXIT_DEAD;
      p->exit_phase = state;
      local_irq_enable();
    }
    if (state == EXIT_DEAD) task_release_dead(p);
  }
  wo->status = status;
  // The low seven bits hold the ending signal, bit 7 the dump mark and the next byte the exit
  // code. 0x0300 is reported as CLD_EXITED with 3, and 0x8b as CLD_DUMPED with signal 11.
  if ((status & 0x7f) == 0)
    wait_result_set(wo, CLD_EXITED, status >> 8, pid, uid);
  else
    wait_result_set(wo, (status & 0x80) ? CLD_DUMPED : CLD_KILLED, status & 0x7f, pid, uid);
  return pid;
}

// The stop code to report, or null.
static int *wait_stopped_code(struct task_struct *p, bool as_tracer) {
  // A tracer sees the stop of the single task, a parent only the stop of the whole group, and the
  // two codes live in different places. A pointer is returned so that the caller can also clear
  // the code.
  if (as_tracer) {
    if ((READ_ONCE(p->state) & TASK_TRACED) && !(p->job_control & JOB_LISTENING)) return &p->exit_status;
  } else if (p->signal_group_ref->flags & GROUP_STOPPED) {
    return &p->signal_group_ref->group_exit_status;
  }
  return nullptr;
}

static int wait_report_stopped(struct wait_request *wo, bool as_tracer, struct task_struct *p) {
  // A tracer is told of stops even without WSTOPPED.
  if (!as_tracer && !(wo->flags & WSTOPPED)) return 0;
  if (!wait_stopped_code(p, as_tracer)) return 0;
  int code = 0;
  u32 uid = 0;
  unsigned long flags;
  struct sighand *sighand = task_sighand_lock(p, &flags);
  if (!sighand) return 0;
  // Looked up again under the lock, because the task may have resumed, or another waiter taken the
  // code, since the unlocked check.
  int *pcode = wait_stopped_code(p, as_tracer);
  if (pcode && *pcode) {
    code = *pcode;
    if (!(wo->flags & WNOWAIT)) *pcode = 0;  // reported once
    uid = wait_uid_seen(p);
  }
  task_sighand_unlock(sighand, flags);
  if (!code) return 0;
  task_ref_get(p);
  int pid = task_pid_vnr(p);
  local_irq_enable();
  if (wo->usage) wait_usage_fill(p, wo->usage);
  task_ref_put(p);
  // For a stop by signal 19 the word is 0x137f. WNOWAIT comes only from kernel_waitid(), which
  // reports through info and does not read this word.
  if (!(wo->flags & WNOWAIT)) wo->status = (code << 8) | 0x7f;
  wait_result_set(wo, as_tracer ? CLD_TRAPPED : CLD_STOPPED, code, pid, uid);
  return pid;
}

static int wait_report_continued(struct wait_request *wo, struct task_struct *p) {
  if (!(wo->flags & WCONTINUED)) return 0;
  struct signal_group *sig = p->signal_group_ref;
  if (!(sig->flags & GROUP_CONTINUED)) return 0;
  unsigned long flags;
  struct sighand *sighand = task_sighand_lock(p, &flags);
  if (!sighand) return 0;
  // The first test was made without the lock; another waiter may have consumed the flag since. It
  // belongs to the group, so clearing it uses up the event for all waiters.
  if (!(sig->flags & GROUP_CONTINUED)) {
    task_sighand_unlock(sighand, flags);
    return 0;
  }
  if (!(wo->flags & WNOWAIT)) sig->flags &= ~GROUP_CONTINUED;
  u32 uid = wait_uid_seen(p);
  task_sighand_unlock(sighand, flags);
  int pid = task_pid_vnr(p);
  task_ref_get(p);
  local_irq_enable();
  if (wo->usage) wait_usage_fill(p, wo->usage);
  task_ref_put(p);
  wo->status = 0xffff;
  wait_result_set(wo, CLD_CONTINUED, SIGCONT, pid, uid);
  return pid;
}

// One child or tracee; interrupts off.  Non-zero: reported (interrupts on).
static int wait_check_task(struct wait_request *wo, bool as_tracer, struct task_struct *p) {
  int exit_phase = READ_ONCE(p->exit_phase);
  if (unlikely(exit_phase == EXIT_DEAD)) return 0;
  if (!wait_pid_matches(wo, p)) return 0;
  // A child whose exit signal is not SIGCHLD counts as a clone child. Plain waits skip those,
  // WAIT_CLONE_CHILDREN takes only those, and WAIT_ALL_CHILDREN takes both; a child with exit
  // signal 0 is therefore invisible to a wait with no options. Tracees are not filtered.
  if (!as_tracer && !(wo->flags & WAIT_ALL_CHILDREN) &&
      ((p->exit_notify_signal != SIGCHLD) != !!(wo->flags & WAIT_CLONE_CHILDREN)))
    return 0;
  if (unlikely(exit_phase == (EXIT_ZOMBIE | EXIT_DEAD))) {
    // The tracer has reaped it; it comes back to the parent.
    if (!as_tracer) wo->no_child_error = 0;
    return 0;
  }
  // A child traced from within its parent's own process is handled as a tracee at once, so its
  // trace stops and its exit are reported from the child list too.
  if (!as_tracer && unlikely(task_traced(p)) && !task_tracer_elsewhere(p)) as_tracer = true;

  if (exit_phase == EXIT_ZOMBIE) {
    // A leader that ended before its other threads cannot be reaped yet.
    bool delayed_leader = p->process_leader == p && !thread_group_empty(p);
    if (!delayed_leader && (as_tracer || !task_traced(p))) return wait_report_exited(wo, p);
    // A tracer asking only for stops has nothing more to expect from a zombie, so this one does
    // not keep it waiting.
    if (!as_tracer || (wo->flags & (WCONTINUED | WEXITED))) wo->no_child_error = 0;
  } else {
    wo->no_child_error = 0;
  }
  int ret = wait_report_stopped(wo, as_tracer, p);
  if (ret) return ret;
  return wait_report_continued(wo, p);
}

// A wait for one task: only that task can match, so it is considered
// directly, as a child and then as a tracee of the caller (or of a thread
// of its group), instead of through every child list.  Interrupts off.
static int wait_check_one_task(struct wait_request *wo, struct task_struct *cur) {
  struct task_struct *p = pid_task(wo->pid, PIDTYPE_PID);
  if (!p) return 0;
  bool own_only = wo->flags & WAIT_OWN_CHILDREN_ONLY;
  auto ours = [&](struct task_struct *t) { return own_only ? t == cur : same_thread_group(t, cur); };
  int ret = 0;
  // Only process leaders hang on their parent's child list.
  if (!list_empty(&p->sibling_link) && ours(p->natural_parent)) ret = wait_check_task(wo, false, p);
  if (!ret && task_traced(p) && ours(p->notify_parent)) ret = wait_check_task(wo, true, p);
  return ret;
}

static int wait_for_children(struct wait_request *wo) {
  struct task_struct *cur = current_task;
  struct wait_queue_head *wq = &cur->signal_group_ref->wait_chldexit;
  init_waitqueue_func_entry(&wo->entry, wait_wake_filter, cur);
  // Queued before the first search, and the state is set before each search: a child that changes
  // between the search and schedule() makes this task runnable again, so the wakeup is not lost.
  add_wait_queue(wq, &wo->entry);
  int ret;
  for (;;) {
    wo->no_child_error = -ECHILD;
    if (wo->type != SEND_TO_ALL && (!wo->pid || !pid_has_task(wo->pid, wo->type))) {
      ret = wo->no_child_error;
    } else {
      set_current_state(TASK_INTERRUPTIBLE);
      local_irq_disable();
      ret = 0;
      if (wo->type == PIDTYPE_PID) {
        // A non-zero result comes with interrupts already on and p possibly released, so the
        // search is left at once without touching the lists again.
        if ((ret = wait_check_one_task(wo, cur))) goto found;
      } else {
        struct task_struct *t = cur;
        do {
          struct task_struct *p;
          list_for_each_entry(p, &t->child_list, sibling_link) {
            if ((ret = wait_check_task(wo, false, p))) goto found;
          }
          list_for_each_entry(p, &t->tracees, tracee_link) {
            if ((ret = wait_check_task(wo, true, p))) goto found;
          }
          // Children hang on individual threads, so unless the caller wants only its own, the walk
          // goes round the whole thread group.
          if (wo->flags & WAIT_OWN_CHILDREN_ONLY) break;
          t = next_thread(t);
        } while (t != cur);
      }
      local_irq_enable();
      ret = wo->no_child_error;
    }
    if (ret || (wo->flags & WNOHANG)) break;
    // Some child may still change.
    if (task_signal_pending(cur)) {
      // Signal delivery turns this into a restarted call or -EINTR.
      ret = -ERESTARTSYS;
      break;
    }
    schedule();
  }
found:
  // A match jumps here with the state still TASK_INTERRUPTIBLE.
  __set_current_state(TASK_RUNNING);
  remove_wait_queue(wq, &wo->entry);
  return ret;
}

long kernel_wait4(int upid, int *status, unsigned int options, struct rusage32 *usage) {
  if (options & ~(WNOHANG | WSTOPPED | WCONTINUED | WAIT_OWN_CHILDREN_ONLY | WAIT_ALL_CHILDREN | WAIT_CLONE_CHILDREN))
    return -EINVAL;
  if (upid == INT_MIN) return -ESRCH;  // no process group has that number negated
  struct wait_request wo = {};
  if (upid == -1) {
    wo.type = SEND_TO_ALL;
  } else if (upid < 0) {
    wo.type = PIDTYPE_PGID;
    wo.pid = find_get_pid(-upid);
  } else if (upid == 0) {
    wo.type = PIDTYPE_PGID;
    wo.pid = get_task_pid(current_task, PIDTYPE_PGID);
  } else {
    wo.type = PIDTYPE_PID;
    wo.pid = find_get_pid(upid);
  }
  // Exits are always reported here, whereas kernel_waitid() requires the caller to name at least
  // one kind of event.
  wo.flags = options | WEXITED;
  wo.usage = usage;
  long ret = wait_for_children(&wo);
  put_pid(wo.pid);
  if (ret > 0 && status) *status = wo.status;
  return ret;
}

long kernel_waitid(int which, int upid, struct wait_result *info, unsigned int options, struct rusage32 *usage) {
  if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED | WAIT_OWN_CHILDREN_ONLY |
                  WAIT_ALL_CHILDREN | WAIT_CLONE_CHILDREN))
    return -EINVAL;
  if (!(options & (WEXITED | WSTOPPED | WCONTINUED))) return -EINVAL;
  struct wait_request wo = {};
  unsigned int file_flags = 0;
  switch (which) {
  case P_ALL:
    wo.type = SEND_TO_ALL;
    break;
  case P_PID:
    if (upid <= 0) return -EINVAL;
    wo.type = PIDTYPE_PID;
    wo.pid = find_get_pid(upid);
    break;
  case P_PGID:
    if (upid < 0) return -EINVAL;
    wo.type = PIDTYPE_PGID;
    wo.pid = upid ? find_get_pid(upid) : get_task_pid(current_task, PIDTYPE_PGID);
    break;
  case P_PIDFD:
    if (upid < 0) return -EINVAL;
    wo.type = PIDTYPE_PID;
    wo.pid = pidfd_to_pid_ref(upid, &file_flags);
    if (IS_ERR(wo.pid)) return PTR_ERR(wo.pid);
    break;
  default:
    return -EINVAL;
  }
  wo.flags = options;
  if (file_flags & O_NONBLOCK_FLAG) wo.flags |= WNOHANG;
  wo.info = info;
  wo.usage = usage;
  long ret = wait_for_children(&wo);
  // A non-blocking pidfd had WNOHANG added above; finding nothing becomes -EAGAIN unless the
  // caller asked for WNOHANG itself, which keeps the plain 0.
  if (!ret && !(options & WNOHANG) && (file_flags & O_NONBLOCK_FLAG)) ret = -EAGAIN;
  put_pid(wo.pid);
  return ret;
}

long wait_for_child_exit(int nr, int *status) {
  struct wait_request wo = {};
  wo.type = PIDTYPE_PID;
  wo.pid = find_get_pid(nr);
  wo.flags = WEXITED | WAIT_ALL_CHILDREN;
  long ret = wait_for_children(&wo);
  // A zero status is not stored, so the caller must set *status beforehand.
  if (ret > 0 && wo.status && status) *status = wo.status;
  put_pid(wo.pid);
  return ret;
}

// ---- system calls -----------------------------------------------------------------------------

static long wait4_common(int upid, int *ustatus, unsigned int options, struct rusage32 *uusage) {
  struct rusage32 r;
  int status = 0;
  long ret = kernel_wait4(upid, ustatus ? &status : nullptr, options, uusage ? &r : nullptr);
  // r is filled only when a child was reported; copying it otherwise would hand uninitialised
  // stack to the user.
  if (ret > 0) {
    if (ustatus && put_user(status, ustatus)) return -EFAULT;
    if (uusage && _copy_to_user(uusage, &r, sizeof(r))) return -EFAULT;
  }
  return ret;
}

// pid, status address, options, usage address.
extern "C" long sys_wait4(struct saved_regs *regs) {
  return wait4_common((int)regs->bx, (int *)regs->cx, (unsigned int)regs->dx, (struct rusage32 *)regs->si);
}

// pid, status address, options.
extern "C" long sys_waitpid(struct saved_regs *regs) {
  return wait4_common((int)regs->bx, (int *)regs->cx, (unsigned int)regs->dx, nullptr);
}

// id type, id, information address, options, usage address.
extern "C" long sys_waitid(struct saved_regs *regs) {
  void *uinfo = (void *)regs->dx;
  struct rusage32 *uusage = (struct rusage32 *)regs->di;
  struct wait_result info = {};
  struct rusage32 r;
  long err = kernel_waitid((int)regs->bx, (int)regs->cx, &info, (unsigned int)regs->si, uusage ? &r : nullptr);
  int signo = 0;
  if (err > 0) {
    signo = SIGCHLD;
    // This call returns 0 on success; the child's number travels in the record.
    err = 0;
    if (uusage && _copy_to_user(uusage, &r, sizeof(r))) return -EFAULT;
  }
  if (!uinfo) return err;
  if ((unsigned long)uinfo > USER_SPACE_LIMIT - SIGINFO_USER_SIZE) return -EFAULT;
  // With no child reported, the zeroed info gives a record of zeros, which is written on errors
  // too. The order is signal, error, cause, pid, uid, status.
  s32 words[6] = {signo, 0, info.cause, info.pid, info.uid, info.status};
  if (_copy_to_user(uinfo, words, sizeof(words))) return -EFAULT;
  return err;
}
