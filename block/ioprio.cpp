// I/O priorities: the encoding, who may set which, and the calls that set
// and read them for a process, a process group or a user.
#include "nolvo/iocontext.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/spinlock.h"
#include "nolvo/user_namespace.h"
#include "nolvo/user_struct.h"
#include "nolvo/x86/ptrace.h"
#include "../kernel/tasks/task_internal.h"

// Checks a requested priority, then applies it to or reads it from the tasks chosen by process,
// group or user. Both system calls walk tasks under RCU with interrupts off, so nothing they call
// may sleep. The set call validates once and then checks permission for each task, and the get
// call reduces many values to the best one. Both start from -ESRCH, which remains if no task
// matches.
int ioprio_validate_for_caller(int ioprio) {
  if (ioprio < 0) return -EINVAL;
  unsigned int cls = IOPRIO_PRIO_CLASS(ioprio);
  unsigned int level = IOPRIO_PRIO_DATA(ioprio);
  switch (cls) {
    case IOPRIO_CLASS_RT:
      if (!capable(CAP_SYS_ADMIN) && !capable(CAP_SYS_NICE)) return -EPERM;
      // A privileged caller still has to pass the level check shared with the best-effort class.
      [[fallthrough]];
    case IOPRIO_CLASS_BE:
      return level >= IOPRIO_BE_NR ? -EINVAL : 0;
    case IOPRIO_CLASS_IDLE:
      return 0;
    case IOPRIO_CLASS_NONE:
      return level ? -EINVAL : 0;
    default:
      return -EINVAL;
  }
}

int set_task_ioprio(struct task_struct *task, int ioprio) {
  const struct cred *cred = current_cred();
  unsigned int target_uid = task->objective_cred->uid;
  // The target's uid must equal the caller's effective or real uid, unless the caller has
  // CAP_SYS_NICE.
  if (target_uid != cred->euid && target_uid != cred->uid && !capable(CAP_SYS_NICE)) return -EPERM;
  int refused = cap_nice_check(task);
  if (refused) return refused;
  // GFP_ATOMIC because sys_ioprio_set calls this with interrupts off.
  struct io_ctx *ioc = io_ctx_get_for_task(task, GFP_ATOMIC, -1);
  if (ioc) {
    ioc->io_priority = (u16)ioprio;
    io_ctx_put(ioc);
  }
  return 0;
}

int task_ioprio_value(struct task_struct *task) {
  struct io_ctx *ioc = task->block_io_context;
  return ioc ? ioc->io_priority : IOPRIO_DEFAULT;
}

// The smaller encoded number wins. A value of class NONE is first replaced by IOPRIO_COMPARE_NONE,
// so its raw number does not enter the comparison.
int ioprio_pick_best(int a, int b) {
  if (IOPRIO_PRIO_CLASS(a) == IOPRIO_CLASS_NONE) a = IOPRIO_COMPARE_NONE;
  if (IOPRIO_PRIO_CLASS(b) == IOPRIO_CLASS_NONE) b = IOPRIO_COMPARE_NONE;
  return a < b ? a : b;
}

namespace {

// Which of the user walks: the id as a kernel uid, with the per-user
// record of a non-zero id held while the walk runs.
struct user_walk {
  u32 uid;
  struct user_struct *user;
  bool found;
};

user_walk user_walk_begin(int who) {
  const struct cred *cred = current_cred();
  user_walk w = {cred->uid, nullptr, true};
  // Id 0 means the caller's own uid. No user record is taken, so the caller has none to put.
  if (!who) return w;
  w.uid = make_kuid(cred->userns, (u32)who);
  // The id has no mapping in the caller's user namespace, so no task can match it.
  if (w.uid == (u32)-1) {
    w.found = false;
    return w;
  }
  w.user = user_struct_lookup(w.uid);
  if (!w.user) w.found = false;
  return w;
}

// A thread without a number in the caller's pid namespace gives 0 and is skipped, which keeps the
// walk to tasks the caller can see.
bool thread_of_user(struct task_struct *t, u32 uid) { return t->objective_cred->uid == uid && task_pid_vnr(t); }

} // namespace

extern "C" long sys_ioprio_set(struct saved_regs *regs) {
  int which = (int)regs->bx;
  int who = (int)regs->cx;
  int ioprio = (int)regs->dx;
  int ret = ioprio_validate_for_caller(ioprio);
  if (ret) return ret;
  ret = -ESRCH;
  rcu_read_lock();
  local_irq_disable();
  switch (which) {
    case IOPRIO_WHO_PROCESS: {
      struct task_struct *p = who ? task_lookup_in_own_ns(who) : current_task;
      if (p) ret = set_task_ioprio(p, ioprio);
      break;
    }
    case IOPRIO_WHO_PGRP: {
      struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current_task);
      struct task_struct *g, *t;
      for_each_pid_task(pgrp, PIDTYPE_PGID, g) {
        for_each_thread(g->signal_group_ref, t) {
          ret = set_task_ioprio(t, ioprio);
          if (ret) break;
        }
      }
      break;
    }
    case IOPRIO_WHO_USER: {
      user_walk w = user_walk_begin(who);
      if (w.found) {
        struct task_struct *g, *t;
        bool stop = false;
        list_for_each_entry(g, &init_task.all_tasks_link, all_tasks_link) {
          for_each_thread(g->signal_group_ref, t) {
            if (!thread_of_user(t, w.uid)) continue;
            ret = set_task_ioprio(t, ioprio);
            if (ret) {
              // The break below leaves only the thread loop, so this flag ends the outer one.
              // Threads already changed keep their new priority.
              stop = true;
              break;
            }
          }
          if (stop) break;
        }
      }
      // Done on every path through this case, since the reference is held even if no thread
      // matched.
      if (w.user) user_struct_put(w.user);
      break;
    }
    default:
      ret = -EINVAL;
  }
  local_irq_enable();
  rcu_read_unlock();
  return ret;
}

extern "C" long sys_ioprio_get(struct saved_regs *regs) {
  int which = (int)regs->bx;
  int who = (int)regs->cx;
  int ret = -ESRCH;
  auto fold = [&ret](struct task_struct *t) {
    int value = task_ioprio_value(t);
    // The first value replaces -ESRCH, and later ones are compared with the best so far. A
    // priority is not negative, so it cannot be mistaken for that marker.
    ret = ret == -ESRCH ? value : ioprio_pick_best(ret, value);
  };
  rcu_read_lock();
  local_irq_disable();
  switch (which) {
    case IOPRIO_WHO_PROCESS: {
      struct task_struct *p = who ? task_lookup_in_own_ns(who) : current_task;
      // A single task's value is returned as it stands, without the class NONE replacement that
      // comparing would bring.
      if (p) ret = task_ioprio_value(p);
      break;
    }
    case IOPRIO_WHO_PGRP: {
      struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current_task);
      struct task_struct *g, *t;
      for_each_pid_task(pgrp, PIDTYPE_PGID, g) {
        for_each_thread(g->signal_group_ref, t) fold(t);
      }
      break;
    }
    case IOPRIO_WHO_USER: {
      user_walk w = user_walk_begin(who);
      if (w.found) {
        struct task_struct *g, *t;
        list_for_each_entry(g, &init_task.all_tasks_link, all_tasks_link) {
          for_each_thread(g->signal_group_ref, t) {
            if (thread_of_user(t, w.uid)) fold(t);
          }
        }
      }
      if (w.user) user_struct_put(w.user);
      break;
    }
    default:
      ret = -EINVAL;
  }
  local_irq_enable();
  rcu_read_unlock();
  return ret;
}
