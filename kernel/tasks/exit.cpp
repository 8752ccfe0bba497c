// Task exit: do_exit releases what the task holds, hands its children to
// a new parent, tells its own parent and leaves it a zombie until a wait
// call reaps it (or releases it at once when nobody will).  Reaping
// (task_release_dead) folds the task's use into its group, unlinks it and
// drops the reference that keeps it visible; the record goes one grace
// period after the scheduler's reference went too.
#include "nolvo/writeback.h"
#include "nolvo/rcupdate_trace.h"
#include "nolvo/io_uring.h"
#include "nolvo/kernel.h"
#include "nolvo/perf_event.h"
#include "nolvo/blkdev.h"
#include "nolvo/ipc.h"
#include "nolvo/cgroup.h"
#include "nolvo/cred.h"
#include "nolvo/iocontext.h"
#include "nolvo/posix-timers.h"
#include "nolvo/proc_fs.h"
#include "nolvo/random.h"
#include "nolvo/seccomp.h"
#include "nolvo/completion.h"
#include "nolvo/mm.h"
#include "nolvo/seqcount.h"
#include "nolvo/task_work.h"
#include "nolvo/fs_struct.h"
#include "nolvo/futex.h"
#include "nolvo/pipe_fs_i.h"
#include "nolvo/sched/task.h"
#include "nolvo/user_namespace.h"
#include "nolvo/tty.h"
#include "nolvo/hw_breakpoint.h"
#include "nolvo/x86/ptrace.h"
#include "fork_internal.h"
#include "task_internal.h"

// ---- orphaned process groups -------------------------------------------------------------

bool process_group_will_be_orphaned(struct pid *pgrp, struct task_struct *ignored) {
  // A group is held together by one member whose parent sits in another group of the same session;
  // the first such member ends the search. A group with no members left to judge counts as
  // orphaned.
  struct task_struct *p;
  for_each_pid_task(pgrp, PIDTYPE_PGID, p) {
    // An exited leader with live threads still counts, since its thread group is not empty.
    // Children of the global init are passed over because init does no job control for them.
    if (p == ignored || (p->exit_phase && thread_group_empty(p)) || task_is_global_init(p->natural_parent))
      continue;
    if (task_pgrp(p->natural_parent) != pgrp && task_session(p->natural_parent) == task_session(p)) return false;
  }
  return true;
}

bool current_process_group_orphaned(void) {
  // Nothing is ignored here, so the calling process counts as a member like the others.
  return process_group_will_be_orphaned(task_pgrp(current_task), nullptr);
}

static bool process_group_has_stopped_jobs(struct pid *pgrp) {
  struct task_struct *p;
  for_each_pid_task(pgrp, PIDTYPE_PGID, p) {
    if (p->signal_group_ref->flags & GROUP_STOPPED) return true;
  }
  return false;
}

// When `parent` leaving orphans t's stopped process group, the group is
// hung up and continued.  At t's own exit the parent is its natural parent
// and t itself does not count.
static void orphaned_group_rule(struct task_struct *t, struct task_struct *parent) {
  // There are two uses: exit_hand_over passes a null parent for t's own exit, and
  // reparented_child_settle passes the old parent. In the second case t->natural_parent already
  // names the new reaper, so the old one has to be handed in, and t stays in its group and must
  // count.
  struct pid *pgrp = task_pgrp(t);
  struct task_struct *ignored = t;
  if (!parent)
    parent = t->natural_parent;
  else
    ignored = nullptr;
  // A parent in t's own group or in another session never held the group together, so its leaving
  // changes nothing and no signal is due.
  if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(t) &&
      process_group_will_be_orphaned(pgrp, ignored) && process_group_has_stopped_jobs(pgrp)) {
    // SIGHUP goes first so that it is already pending when SIGCONT lets the stopped processes run
    // again.
    pgrp_signal_send(SIGHUP, SEND_SIG_PRIV, pgrp);
    pgrp_signal_send(SIGCONT, SEND_SIG_PRIV, pgrp);
  }
}

// ---- parent notification ----------------------------------------------------------------------

void parent_wait_queue_wake(struct task_struct *task, struct task_struct *parent) {
  // The queue belongs to the parent's signal group, so a wait in another thread of the parent is
  // reached too. The task is passed as the wake key.
  __wake_up_sync_key(&parent->signal_group_ref->wait_chldexit, TASK_INTERRUPTIBLE, task);
}

// Returns true when the parent's SIGCHLD setting says that nobody will wait. It does not change
// exit_phase itself: on true the caller must set EXIT_DEAD and see to the release. A sig of 0
// sends nothing but still wakes the parent; -1, the value threads other than the leader carry,
// must not be passed.
bool parent_notify_death(struct task_struct *tsk, int sig) {
  WARN_ON_ONCE(sig == -1);
  WARN_ON_ONCE(task_stopped_or_traced(tsk));
  WARN_ON_ONCE(!task_traced(tsk) && (tsk->process_leader != tsk || !thread_group_empty(tsk)));
  WARN_ON_ONCE(!tsk->exit_phase);

  struct task_struct *parent = tsk->notify_parent;
  // Pidfd pollers sleep on this queue. exit_phase has to be set before the wake, or
  // pidfd_poll_mask would still report the process as running and the poller would sleep on.
  wake_up_all(&tsk->pid_ref->exit_wait);
  // A parent that executed a program since does not know the custom signal.
  if (sig != SIGCHLD && tsk->parent_exec_seq != READ_ONCE(parent->self_exec_seq)) sig = SIGCHLD;

  struct signal_info info = {};
  info.signo = sig;
  int status = tsk->exit_status;
  // The low seven bits hold a signal, 0x80 marks a core dump and the next byte is the exit code.
  // So 0x8b gives CLD_DUMPED with 11, 0x09 gives CLD_KILLED with 9, and 0x0300 gives CLD_EXITED
  // with 3.
  if (status & 0x80) {
    info.code = CLD_DUMPED;
    info.child.status = status & 0x7f;
  } else if (status & 0x7f) {
    info.code = CLD_KILLED;
    info.child.status = status & 0x7f;
  } else {
    info.code = CLD_EXITED;
    info.child.status = status >> 8;
  }
  // Both ids are translated for the receiver: the pid into the parent's pid namespace, the uid
  // into its user namespace.
  info.child.pid = __task_pid_nr_ns(tsk, PIDTYPE_PID, task_active_pid_ns(parent));
  info.child.uid = from_kuid_munged(parent->objective_cred->userns, tsk->objective_cred->uid);
  // Threads released earlier were folded into dead_threads by task_unlink_signal_state. tsk itself
  // is not in there yet, so adding its own times counts nothing twice.
  const struct task_usage_totals &dead = tsk->signal_group_ref->dead_threads;
  info.child.utime = ns_to_clock_ticks(tsk->user_time + dead.user_time);
  info.child.stime = ns_to_clock_ticks(tsk->system_time + dead.system_time);

  bool autoreap = false;
  unsigned long flags;
  struct sighand *psig = parent->sighand;
  // The lock is held from reading the SIGCHLD action to the send and the wake, so that all three
  // go by the same setting.
  spin_lock_irqsave(&psig->siglock, flags);
  struct sigaction_entry *ka = &psig->action[SIGCHLD - 1];
  if (!task_traced(tsk) && sig == SIGCHLD && (ka->handler == SIG_IGN || (ka->flags & SA_NOCLDWAIT))) {
    // Nobody will wait: the child goes at once.
    autoreap = true;
    // SA_NOCLDWAIT with a real handler still gets its SIGCHLD; an ignored SIGCHLD is dropped
    // altogether.
    if (ka->handler == SIG_IGN) sig = 0;
  }
  if (sig > 0 && valid_signal(sig)) signal_send_prepared(sig, &info, parent, PIDTYPE_TGID, false);
  // Woken even with nothing sent: a waiter may learn it has no children left.
  parent_wait_queue_wake(tsk, parent);
  spin_unlock_irqrestore(&psig->siglock, flags);
  return autoreap;
}

// ---- reparenting ----------------------------------------------------------------------------------

static struct task_struct *find_alive_thread(struct task_struct *p) {
  struct task_struct *t;
  // An exiting father is not returned for itself, because do_exit sets PF_EXITING before it
  // reparents the children.
  for_each_thread(p->signal_group_ref, t) {
    if (!(t->flags & PF_EXITING)) return t;
  }
  return nullptr;
}

static void dead_list_release(struct list_head *dead) {
  struct task_struct *p, *n;
  list_for_each_entry_safe(p, n, dead, tracee_link) {
    // The dead list borrows tracee_link, and task_release_dead insists that this link is empty, so
    // the entry comes off first. The safe iterator is needed because the record may go during the
    // call.
    list_del_init(&p->tracee_link);
    task_release_dead(p);
  }
}

// The reaper of the exiting task's namespace; a namespace whose first
// process goes with no thread left to take over is killed.
static struct task_struct *find_child_reaper(struct task_struct *father, struct list_head *dead) {
  struct pid_namespace *ns = task_active_pid_ns(father);
  struct task_struct *reaper = ns->orphan_adopter;
  if (likely(reaper != father)) return reaper;
  reaper = find_alive_thread(father);
  if (reaper) {
    ns->orphan_adopter = reaper;
    return reaper;
  }
  // task_release_dead switches interrupts off and on by itself, so the list collected so far is
  // released with them on. They go off again for the caller, which is still in its own
  // interrupts-off section.
  local_irq_enable();
  dead_list_release(dead);
  pidns_zap(ns);
  local_irq_disable();
  return father;
}

// A live thread of the same process, else the nearest subreaper ancestor
// with a live thread, else the namespace's reaper.
static struct task_struct *find_new_reaper(struct task_struct *father, struct task_struct *child_reaper) {
  struct task_struct *thread = find_alive_thread(father);
  if (thread) return thread;
  // The flag is inherited at fork, so a process without a subreaper above it skips the walk up the
  // tree.
  if (father->signal_group_ref->has_child_subreaper) {
    unsigned int level = father->pid_ref->level;
    // The walk ends at the first ancestor on another pid-namespace level, so a child is not
    // adopted across a namespace boundary.
    for (struct task_struct *r = father->natural_parent; r->pid_ref->level == level; r = r->natural_parent) {
      if (r == &init_task) break;
      if (!r->signal_group_ref->is_child_subreaper) continue;
      thread = find_alive_thread(r);
      if (thread) return thread;
    }
  }
  return child_reaper;
}

// A child moving to another process.
static void reparented_child_settle(struct task_struct *father, struct task_struct *p, struct list_head *dead) {
  // A dead child is already being released by someone else; telling a parent again or listing it
  // twice would release it twice.
  if (unlikely(p->exit_phase == EXIT_DEAD)) return;
  // A custom exit signal was agreed with the old parent; the adopter gets the ordinary one.
  p->exit_notify_signal = SIGCHLD;
  // A zombie that is ready to be reaped reported to the old parent. The new one has to be told
  // again, or it would not learn that there is something to wait for.
  if (!task_traced(p) && p->exit_phase == EXIT_ZOMBIE && thread_group_empty(p)) {
    if (parent_notify_death(p, p->exit_notify_signal)) {
      p->exit_phase = EXIT_DEAD;
      list_add(&p->tracee_link, dead);
    }
  }
  orphaned_group_rule(p, father);
}

static void children_reparent(struct task_struct *father, struct list_head *dead) {
  // Tracees are let go first: afterwards no child has the father as its tracer, which the BUG_ON
  // in the loop relies on.
  if (unlikely(!list_empty(&father->tracees))) tracer_exit_detach(father, dead);
  // This comes before the test for children because a namespace must get a new adopter, or be
  // killed, even when its leaving first process has no children.
  struct task_struct *reaper = find_child_reaper(father, dead);
  if (list_empty(&father->child_list)) return;
  reaper = find_new_reaper(father, reaper);

  struct task_struct *p, *t;
  list_for_each_entry(p, &father->child_list, sibling_link) {
    for_each_thread(p->signal_group_ref, t) {
      t->natural_parent = reaper;
      // An untraced thread reports to its natural parent, here the father, while a traced one
      // reports to a tracer that is somebody else. A mismatch means the two links have come apart.
      BUG_ON(!task_traced(t) != (t->notify_parent == father));
      if (likely(!task_traced(t))) t->notify_parent = reaper;
      // Sent even when the reaper is another thread of the same process: the signal is tied to the
      // parent thread, not to the parent process.
      if (t->parent_death_signal)
        (void)signal_send_checked(t->parent_death_signal, SEND_SIG_NOINFO, t, PIDTYPE_TGID);
    }
    // Within one process nothing changes for the child: it keeps its exit signal, and a zombie
    // stays waitable by the remaining threads.
    if (!same_thread_group(reaper, father)) reparented_child_settle(father, p, dead);
  }
  list_splice_tail_init(&father->child_list, &reaper->child_list);
}

// Reparents the children, becomes a zombie and tells the parent; a task
// nobody will wait for is released at once.
static void exit_hand_over(struct task_struct *tsk, bool group_dead) {
  // Tasks nobody will wait for are collected here and released at the end, once interrupts are on
  // again.
  LIST_HEAD(dead);
  local_irq_disable();
  children_reparent(tsk, &dead);
  // The process leaves its group with its last thread, so the rule is applied once, on behalf of
  // the leader.
  if (group_dead) orphaned_group_rule(tsk->process_leader, nullptr);

  tsk->exit_phase = EXIT_ZOMBIE;
  bool autoreap;
  if (unlikely(task_traced(tsk))) {
    // The tracer gets the task's own exit signal when it stands for the whole finished process and
    // task_tracer_elsewhere is false; otherwise the tracer gets plain SIGCHLD.
    int sig = (tsk->process_leader == tsk && thread_group_empty(tsk) && !task_tracer_elsewhere(tsk))
                  ? tsk->exit_notify_signal
                  : SIGCHLD;
    autoreap = parent_notify_death(tsk, sig);
  } else if (tsk->process_leader == tsk) {
    // A leader with live threads is told about when its last thread goes.
    autoreap = thread_group_empty(tsk) && parent_notify_death(tsk, tsk->exit_notify_signal);
  } else {
    autoreap = true;
  }
  if (autoreap) {
    tsk->exit_phase = EXIT_DEAD;
    // parent_notify_death does not return true for a traced task, so tracee_link is free to serve
    // as the list link here.
    list_add(&tsk->tracee_link, &dead);
  }
  struct signal_group *sig = tsk->signal_group_ref;
  // A negative count asks for a wake as soon as a thread gets here; a positive one is counted down
  // in task_unlink_signal_state instead.
  if (unlikely(sig->exit_wait_count < 0)) wake_up_process(sig->exit_waiter);
  local_irq_enable();
  // tsk may be on this list itself. It can go on running because the release drops one of its two
  // visible_refs and the scheduler still holds the other.
  dead_list_release(&dead);
}

// ---- signals at exit -----------------------------------------------------------------------------

void task_signals_exiting(struct task_struct *tsk) {
  struct signal_group *sig = tsk->signal_group_ref;
  // With no other thread, or with the whole group going, there is nobody to pass signals to, so
  // the flag is enough.
  if (thread_group_empty(tsk) || (sig->flags & GROUP_EXITING)) {
    tsk->flags |= PF_EXITING;
    return;
  }
  bool notify = false;
  unsigned long flags;
  spin_lock_irqsave(&tsk->sighand->siglock, flags);
  tsk->flags |= PF_EXITING;
  if (task_signal_pending(tsk)) {
    // A process-wide signal may have been left for this thread to handle. Those it does not block
    // are offered to the other threads, or they could stay pending with nobody woken for them.
    pending_group_signals_retarget(tsk, ~tsk->blocked_set);
    // A group stop under way still counts this thread. It takes part now, since the stop could not
    // complete after it has gone; if it was the last one awaited, the parent is told.
    if (unlikely(tsk->job_control & JOB_STOP_PENDING)) notify = task_participate_group_stop(tsk);
  }
  if (notify) parent_notify_stop(tsk, false, CLD_STOPPED);
  spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

int thread_group_kill_others(struct task_struct *p) {
  struct signal_group *sig = p->signal_group_ref;
  struct task_struct *t;
  int count = 0;
  sig->stop_pending_count = 0;
  for_each_thread(sig, t) {
    if (t == p) continue;
    task_job_control_clear_pending(t, JOB_PENDING_MASK);
    // Exited threads are counted too, though they get no signal: with one running and one zombie
    // thread besides p, the result is 2 and one SIGKILL is set. group_exit calls this with siglock
    // held.
    count++;
    if (t->exit_phase) continue;
    t->private_pending.signal |= sigmask(SIGKILL);
    task_signal_wake(t, true);
  }
  return count;
}

namespace {

int kill_threads_with_space(struct task_struct *p, struct signal_group *sig) {
  struct task_struct *t;
  int count = 0;
  for_each_thread(sig, t) {
    task_job_control_clear_pending(t, JOB_PENDING_MASK);
    // Unlike thread_group_kill_others, this counts just the threads it kills. A thread without an
    // address space has nothing left to dump. A null p spares nobody.
    if (t == p || !t->mm) continue;
    t->private_pending.signal |= sigmask(SIGKILL);
    task_signal_wake(t, true);
    count++;
  }
  return count;
}

}  // namespace

int coredump_kill_group_threads(struct task_struct *p) {
  struct signal_group *sig = p->signal_group_ref;
  sig->stop_pending_count = 0;
  return kill_threads_with_space(p, sig);
}

int coredump_kill_space_sharers(struct task_struct *p, struct mm_struct *mm, int exit_code) {
  int count = 0;
  unsigned long flags;
  local_irq_save(flags);
  struct task_struct *g;
  list_for_each_entry(g, &init_task.all_tasks_link, all_tasks_link) {
    // The dumping process has its own function above, and kernel threads are not user processes of
    // this space.
    if (same_thread_group(g, p) || (g->flags & PF_KTHREAD)) continue;
    struct task_struct *t, *first = nullptr;
    for_each_thread(g->signal_group_ref, t) {
      // The leader may already have given up its address space while other threads run on, so the
      // first thread that still has one speaks for the process.
      if (t->mm) {
        first = t;
        break;
      }
    }
    if (!first || first->mm != mm) continue;
    // Interrupts are off for the whole walk, so the plain lock is enough.
    spin_lock(&g->sighand->siglock);
    struct signal_group *sig = g->signal_group_ref;
    sig->flags = GROUP_COREDUMP | GROUP_EXITING;
    sig->group_exit_status = exit_code;
    sig->stop_pending_count = 0;
    count += kill_threads_with_space(nullptr, sig);
    spin_unlock(&g->sighand->siglock);
  }
  local_irq_restore(flags);
  return count;
}

// ---- do_exit ---------------------------------------------------------------------------------------

// The child-tid word and the vfork caller first, then the address space.
static void task_mm_release_at_exit(struct task_struct *tsk) {
  // The child-tid word lies in user memory and can be written only while the space is still
  // attached. A kernel task has no mm but may still have a vfork caller to release.
  exit_release_tid_and_vfork(tsk, tsk->mm);
  if (tsk->mm) mm_release_at_exit(tsk);
}

// Runs in the ending task itself. PF_EXITING and the live-thread count come first, then the
// resources, then exit_hand_over makes the exit visible. After that the record is kept by the
// scheduler's reference until the final switch.
void __noreturn do_exit(long code) {
  struct task_struct *tsk = current_task;
  WARN_ON(tsk->plug && !list_empty(&tsk->plug->mq_list));
  if (in_interrupt()) panic("Aiee, killing interrupt handler!");
  if (!tsk->thread_id) panic("Attempted to kill the idle task!");
  u32 nesting = preempt_count_nesting();
  if (nesting) {
    pr_info("note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid, (int)nesting);
    preempt_count_nesting_restore(0);
  }
  // Event n is bit 3 + n of traced_flags. The report comes before anything is released, so the
  // tracer can still look at the whole task.
  if (unlikely(tsk->traced_flags & (1u << (3 + PTRACE_EVENT_EXIT))))
    tracer_event_report((PTRACE_EVENT_EXIT << 8) | 5, (unsigned long)code);

  if (unlikely(tsk->flags & PF_EXITING)) {
    // A fault while exiting: this task can only stop.
    pr_alert("Fixing recursive fault but reboot is needed!\n");
    // Lockers waiting for its futex state to settle must not wait for good.
    futex_exit_recursive_mark(tsk);
    tsk->flags |= PF_NOFREEZE;
    for (;;) {
      // A stray wake-up just leads back to sleep: half of the task's resources may be gone, so it
      // must not run on.
      set_current_state(TASK_UNINTERRUPTIBLE);
      schedule();
    }
  }

  if (tsk->io_uring) io_uring_cancel_for_exit(tsk->files);
  task_signals_exiting(tsk);
  struct signal_group *sig = tsk->signal_group_ref;
  // Exactly one thread takes the count to zero. With three threads it goes 3, 2, 1, 0, and the
  // last one does the work for the whole process.
  bool group_dead = atomic_dec_and_test(&sig->live_threads);
  if (group_dead) {
    if (unlikely(task_is_global_init(tsk)))
      panic("Attempted to kill init! exitcode=0x%08x\n", sig->group_exit_status ? sig->group_exit_status : (int)code);
  }
  tsk->exit_status = (int)code;
  if (group_dead) {
    itimer_real_cancel(sig);
    posix_timers_delete_all(sig);
    // The group's peak resident size, as its parent's wait will see it.
    if (tsk->mm) {
      // Read before the space is detached below. The recorded peak can lag behind the current
      // size: with a peak of 500 pages and 620 resident, 620 counts.
      unsigned long peak = max(tsk->mm->peak_rss, get_mm_rss(tsk->mm));
      if (sig->maxrss < peak) sig->maxrss = peak;
    }
  }

  task_mm_release_at_exit(tsk);
  sem_exit(tsk);
  shm_exit(tsk);
  files_table_detach_task(tsk);
  if (tsk->fs) fs_struct_detach_task(tsk);
  if (group_dead) disassociate_ctty(1);  // a session leader's terminal goes with it
  task_nsproxy_exit(tsk);
  // Placed after files and namespaces are given up, so that work those steps queue for this task
  // still runs.
  task_work_run_all();  // closes the stack too
  x86_thread_breakpoints_drop(tsk);
  x86_thread_release_state(tsk);
  perf_task_events_detach(tsk);
  cgroup_task_exit(tsk);

  // From here on a wait call may reap tsk at any time, so later steps must not count on its
  // sighand or its place in the task lists.
  exit_hand_over(tsk, group_dead);

  ioc_task_release(tsk);
  free_task_splice_pipe(tsk);
  if (tsk->task_frag.page) {
    put_page(tsk->task_frag.page);
    tsk->task_frag.page = nullptr;
  }
  dirty_task_exit(tsk);
  trace_exit_finish(tsk);
  task_final_schedule();
}

void __noreturn group_exit(int code) {
  struct task_struct *cur = current_task;
  struct signal_group *sig = cur->signal_group_ref;
  BUG_ON(code & 0x80);  // core-dump exits come with the group already exiting
  // A first look without the lock; it is repeated under siglock because another thread can start a
  // group exit in between. The first code wins: if one thread brings 0x100 and another then 0x200,
  // both leave with 0x100.
  if ((sig->flags & GROUP_EXITING) || sig->exit_waiter) {
    code = sig->group_exit_status;
  } else if (!thread_group_empty(cur)) {
    unsigned long flags;
    spin_lock_irqsave(&cur->sighand->siglock, flags);
    if ((sig->flags & GROUP_EXITING) || sig->exit_waiter) {
      code = sig->group_exit_status;
    } else {
      sig->group_exit_status = code;
      sig->flags = GROUP_EXITING;
      thread_group_kill_others(cur);
    }
    spin_unlock_irqrestore(&cur->sighand->siglock, flags);
  }
  do_exit(code);
}

void __noreturn complete_and_exit(struct completion *done, long code) {
  if (done) complete(done);
  do_exit(code);
}

// Ends the calling thread alone. The low byte moves to where wait expects the exit code: 259
// becomes 3 and is stored as 0x300.
extern "C" long sys_exit(struct saved_regs *regs) { do_exit(((long)regs->bx & 0xff) << 8); }

extern "C" long sys_exit_group(struct saved_regs *regs) { group_exit(((int)regs->bx & 0xff) << 8); }

// ---- release ----------------------------------------------------------------------------------------

void task_usage_totals_add(struct task_usage_totals *to, const struct task_usage_totals &from) {
  to->user_time += from.user_time;
  to->system_time += from.system_time;
  to->guest_time += from.guest_time;
  to->voluntary_switches += from.voluntary_switches;
  to->involuntary_switches += from.involuntary_switches;
  to->io_accounting.rchar += from.io_accounting.rchar;
  to->io_accounting.wchar += from.io_accounting.wchar;
  to->io_accounting.syscr += from.io_accounting.syscr;
  to->io_accounting.syscw += from.io_accounting.syscw;
  to->io_accounting.read_bytes += from.io_accounting.read_bytes;
  to->io_accounting.write_bytes += from.io_accounting.write_bytes;
  to->io_accounting.cancelled_write_bytes += from.io_accounting.cancelled_write_bytes;
  to->run_time += from.run_time;
  to->min_flt += from.min_flt;
  to->maj_flt += from.maj_flt;
}

void task_usage_add(struct task_usage_totals *to, const struct task_struct *t) {
  // The initializer is positional, so its order has to follow the fields of task_usage_totals.
  const struct task_usage_totals own = {t->user_time,          t->system_time,         t->guest_time,
                                        t->voluntary_switches, t->involuntary_switches, t->io_accounting,
                                        t->fair.total_runtime, t->min_flt,       t->maj_flt};
  task_usage_totals_add(to, own);
}

// Unlinks the task from its group, pids and lists and drops its signal
// state.  Interrupts off.
static void task_unlink_signal_state(struct task_struct *tsk) {
  struct signal_group *sig = tsk->signal_group_ref;
  struct sighand *sighand = tsk->sighand;
  bool leader = tsk->process_leader == tsk;
  spin_lock(&sighand->siglock);
  if (leader) {
    tty_kref_put(sig->tty);  // the final free runs from a work item
    sig->tty = nullptr;
    put_pid(sig->tty_old_pgrp);
    sig->tty_old_pgrp = nullptr;
  } else {
    // The count covers the threads the waiter still waits for: from 2, the first release leaves 1
    // and the second reaches 0 and wakes it.
    if (sig->exit_wait_count > 0 && !--sig->exit_wait_count) wake_up_process(sig->exit_waiter);
    // Moved on while tsk is still linked, because next_thread needs its place in the list.
    if (sig->next_target == tsk) sig->next_target = next_thread(tsk);
  }
  cpu_timers_detach_task(tsk);
  if (leader) cpu_timers_detach_process(tsk);
  // Adding tsk to the totals and taking it off the thread list form one write section. A reader
  // that sums both retries instead of counting tsk twice or not at all.
  seqcount_write_begin(&sig->stats_seq);
  add_device_randomness(&tsk->fair.total_runtime, sizeof(tsk->fair.total_runtime));
  task_usage_add(&sig->dead_threads, tsk);
  sig->thread_count--;
  task_total--;
  pid_detach_task(tsk, PIDTYPE_PID);
  if (leader) {
    pid_detach_task(tsk, PIDTYPE_TGID);
    pid_detach_task(tsk, PIDTYPE_PGID);
    pid_detach_task(tsk, PIDTYPE_SID);
    list_del_init(&tsk->all_tasks_link);
    list_del_init(&tsk->sibling_link);
    leader_count--;
  }
  list_del_init(&tsk->group_threads_link);
  list_del_init(&tsk->signal_thread_link);
  seqcount_write_end(&sig->stats_seq);

  pending_flush(&tsk->private_pending);
  // The local copy serves for the unlock and the put. The put has to follow the unlock, since it
  // may free the record that holds the lock.
  tsk->sighand = nullptr;
  spin_unlock(&sighand->siglock);
  sighand_put(sighand);
  clear_task_thread_flag(tsk, TIF_SIGPENDING);
  if (leader) pending_flush(&sig->process_pending);
}

// The caller must have interrupts on and p off any dead list. The loop runs at most twice:
// releasing the last other thread can make a zombie leader releasable, and the leader's own pass
// ends it.
void task_release_dead(struct task_struct *p) {
  for (;;) {
    atomic_dec(&p->objective_cred->user->process_count);
    cgroup_task_release(p);
    local_irq_disable();
    BUG_ON(!list_empty(&p->tracees));
    if (unlikely(task_traced(p))) tracee_unlink(p);
    BUG_ON(!list_empty(&p->tracee_link));
    // Unlinking detaches the pid, but the /proc flush below still needs it, so a reference bridges
    // the gap.
    struct pid *thread_pid = get_pid(p->pid_ref);
    task_unlink_signal_state(p);

    // The last thread of a zombie leader lets its parent hear of it.
    struct task_struct *leader = p->process_leader;
    bool zap_leader = false;
    // A leader that exits first stays a zombie without a report while other threads live. This is
    // where its parent finally hears of it.
    if (leader != p && thread_group_empty(leader) && leader->exit_phase == EXIT_ZOMBIE) {
      zap_leader = parent_notify_death(leader, leader->exit_notify_signal);
      if (zap_leader) leader->exit_phase = EXIT_DEAD;
    }
    local_irq_enable();
    seccomp_exit_release(p);
    proc_process_flush(thread_pid);
    put_pid(thread_pid);
    task_visible_ref_drop(p);
    if (!zap_leader) return;
    p = leader;
  }
}

static void task_put_after_grace(struct rcu_entry *head) { task_ref_put(container_of(head, struct task_struct, rcu)); }

void task_visible_ref_drop(struct task_struct *t) {
  // RCU lookups may still be reading the record, so the reference behind the visible ones is
  // dropped a grace period later.
  if (refcount_dec_and_test(&t->visible_refs)) call_rcu(&t->rcu, task_put_after_grace);
}

bool thread_group_exited(struct pid *pid) {
  struct task_struct *task = pid_task(pid, PIDTYPE_PID);
  // A pid without a task was reaped already and counts as exited; a zombie leader with live
  // threads does not.
  return !task || (READ_ONCE(task->exit_phase) && thread_group_empty(task));
}
