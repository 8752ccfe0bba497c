// Sessions, process groups and nice values: setpgid, getpgid, getpgrp,
// getsid, setsid, and get/setpriority for a process, a process group or
// every process of a user.  Membership changes run with interrupts off
// (the task-list section), so a process is never seen in two groups.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/user_namespace.h"
#include "nolvo/user_struct.h"
#include "nolvo/x86/ptrace.h"
#include "task_internal.h"

// The controlling terminal's side (drivers/tty): the process loses its terminal.
void proc_clear_tty(struct task_struct *p);

extern "C" long sys_setpgid(struct saved_regs *regs) {
  int pid = (int)regs->bx, pgid = (int)regs->cx;
  struct task_struct *leader = current_task->process_leader;
  if (!pid) pid = task_pid_vnr(leader);
  if (!pgid) pgid = pid;
  if (pgid < 0) return -EINVAL;
  long err;
  local_irq_disable();
  struct task_struct *p = task_lookup_in_own_ns(pid);
  struct pid *pgrp;
  if (!p) {
    err = -ESRCH;
    goto out;
  }
  if (p->process_leader != p) {
    err = -EINVAL;
    goto out;
  }
  if (same_thread_group(p->natural_parent, leader)) {
    // A child: in the caller's session, and before it ran a program.
    if (task_session(p) != task_session(leader)) {
      err = -EPERM;
      goto out;
    }
    if (!(p->flags & PF_FORKNOEXEC)) {
      err = -EACCES;
      goto out;
    }
  } else if (p != leader) {
    err = -ESRCH;
    goto out;
  }
  err = -EPERM;
  if (p->signal_group_ref->session_leader) goto out;
  pgrp = p->pid_ref;
  if (pgid != pid) {
    struct pid *target = find_vpid(pgid);
    struct task_struct *g = target ? pid_task(target, PIDTYPE_PGID) : nullptr;
    if (!g || task_session(g) != task_session(leader)) goto out;
    pgrp = target;
  }
  if (task_pgrp(p) != pgrp) pid_change_task(p, PIDTYPE_PGID, pgrp);
  err = 0;
out:
  local_irq_enable();
  return err;
}

// The group or session id of pid (0: the caller) as the caller sees it.
static long task_group_id(int pid, int type) {
  long ret = -ESRCH;
  rcu_read_lock();
  struct task_struct *p = pid ? task_lookup_in_own_ns(pid) : current_task;
  if (p) {
    struct pid *grp = p->signal_group_ref ? p->signal_group_ref->pids[type] : nullptr;
    if (grp) ret = pid_vnr(grp);
  }
  rcu_read_unlock();
  return ret;
}

extern "C" long sys_getpgid(struct saved_regs *regs) { return task_group_id((int)regs->bx, PIDTYPE_PGID); }
extern "C" long sys_getpgrp(struct saved_regs *regs) { return task_group_id(0, PIDTYPE_PGID); }
extern "C" long sys_getsid(struct saved_regs *regs) { return task_group_id((int)regs->bx, PIDTYPE_SID); }

extern "C" long sys_setsid(struct saved_regs *regs) {
  struct task_struct *leader = current_task->process_leader;
  struct signal_group *sig = leader->signal_group_ref;
  struct pid *sid = leader->pid_ref;
  long err = -EPERM;
  local_irq_disable();
  if (!sig->session_leader && !pid_task(sid, PIDTYPE_PGID)) {
    sig->session_leader = true;
    pid_change_task(leader, PIDTYPE_SID, sid);
    pid_change_task(leader, PIDTYPE_PGID, sid);
    err = pid_vnr(sid);
  }
  local_irq_enable();
  if (err > 0) proc_clear_tty(leader);
  return err;
}

// ---- nice values ------------------------------------------------------------------------------

#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2
#define CAP_SYS_NICE_BIT 23

static int task_nice_value(const struct task_struct *p) { return p->nice_prio - 120; }

// Applies the nice value to one task; `error` is the result so far.
static int set_one_nice(struct task_struct *p, int nice, int error) {
  const struct cred *cred = current_cred();
  const struct cred *pcred = p->objective_cred;
  if (pcred->uid != cred->euid && pcred->euid != cred->euid && !ns_capable(pcred->userns, CAP_SYS_NICE_BIT))
    return -EPERM;
  if (nice < task_nice_value(p) && !task_can_nice(p, nice)) return -EACCES;
  int refused = cap_nice_check(p);
  if (refused) return refused;
  if (error == -ESRCH) error = 0;
  set_user_nice(p, nice);
  return error;
}

// Calls fn on every task `which`/`who` names, folding its result; -ESRCH
// when nothing matched, -EINVAL for an unknown `which`.
template <typename Fn>
static long priority_walk(int which, int who, Fn fn) {
  if (which < PRIO_PROCESS || which > PRIO_USER) return -EINVAL;
  long result = -ESRCH;
  struct task_struct *cur = current_task;
  struct user_struct *user = nullptr;
  rcu_read_lock();
  local_irq_disable();
  switch (which) {
    case PRIO_PROCESS: {
      struct task_struct *p = who ? task_lookup_in_own_ns(who) : cur;
      if (p) result = fn(p, result);
      break;
    }
    case PRIO_PGRP: {
      struct pid *pgrp = who ? find_vpid(who) : task_pgrp(cur);
      struct task_struct *g, *t;
      for_each_pid_task(pgrp, PIDTYPE_PGID, g) {
        for_each_thread(g->signal_group_ref, t) result = fn(t, result);
      }
      break;
    }
    case PRIO_USER: {
      const struct cred *cred = current_cred();
      u32 uid = who ? make_kuid(cred->userns, (u32)who) : cred->uid;
      if (uid != cred->uid) {
        // A uid without a per-user record has no processes.
        user = user_struct_lookup(uid);
        if (!user) break;
      }
      struct task_struct *g, *t;
      list_for_each_entry(g, &init_task.all_tasks_link, all_tasks_link) {
        for_each_thread(g->signal_group_ref, t) {
          if (t->objective_cred->uid == uid && task_pid_vnr(t)) result = fn(t, result);
        }
      }
      break;
    }
  }
  local_irq_enable();
  rcu_read_unlock();
  if (user) user_struct_put(user);
  return result;
}

extern "C" long sys_setpriority(struct saved_regs *regs) {
  int nice = (int)regs->dx;
  if (nice < -20) nice = -20;
  if (nice > 19) nice = 19;
  return priority_walk((int)regs->bx, (int)regs->cx,
                       [nice](struct task_struct *p, long error) { return (long)set_one_nice(p, nice, (int)error); });
}

extern "C" long sys_getpriority(struct saved_regs *regs) {
  return priority_walk((int)regs->bx, (int)regs->cx, [](struct task_struct *p, long best) {
    long value = 20 - task_nice_value(p);
    return value > best ? value : best;
  });
}
