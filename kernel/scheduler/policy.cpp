// Changing how a task is scheduled: the policy-change core that every
// change of policy or priority goes through, the nice value, and the
// system calls that set and read policies, priorities, attributes and CPU
// affinity, yield, and ask for the priority ranges and the round-robin
// interval.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/cred.h"
#include "nolvo/jiffies.h"
#include "nolvo/mm_types.h"
#include "nolvo/rcupdate.h"
#include "nolvo/rtmutex.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/time.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"
#include "../../startup/boot_services.h"
#include "sched_internal.h"

// Changes and reports how tasks are scheduled. The setscheduler and setattr paths build a
// sched_attributes record and meet in sched_policy_change, which validates it, checks permission,
// and then, under the run queue lock, takes the task off its queue, rewrites its fields and puts
// it back. set_user_nice follows the same off, change, on order by itself. The system calls turn a
// pid into a referenced task with sched_task_get and must drop that reference with task_ref_put on
// every path after a successful lookup. The affinity calls store nothing in the task.
#define RLIMIT_NICE 13
#define RLIMIT_RTPRIO 14
#define CAP_SYS_NICE 23

namespace {

// Policies 0-6 without 4.
constexpr bool policy_table[7] = {true, true, true, true, false, true, true};
// The range test comes first because it guards the table index.
inline bool policy_valid(int policy) { return policy >= 0 && policy <= 6 && policy_table[policy]; }
inline bool rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
// The policies with a nice value of their own.
inline bool fair_policy(int policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH; }
// nice_prio 120 is nice 0, so nice -20 to 19 is stored as 100 to 139.
inline int task_nice(const struct task_struct *p) { return p->nice_prio - 120; }

// The priority a policy and its parameters give: -1 deadline, 99 - priority real-time, else from nice.
int normal_prio_of(int policy, const struct sched_attributes *attr, int nice_prio) {
  // On this scale a lower number is more important: real-time priority 99 gives 0, priority 1
  // gives 98, and nice 0 gives 120.
  if (policy == SCHED_DEADLINE) return -1;
  if (rt_policy(policy)) return 99 - (int)attr->priority;
  return nice_prio;
}

// Works like normal_prio_of, but from the fields stored in the task, so callers must write policy,
// rt_user_prio and nice_prio before calling it.
int task_base_prio(const struct task_struct *p) {
  if (p->policy == SCHED_DEADLINE) return -1;
  if (rt_policy((int)p->policy)) return 99 - (int)p->rt_user_prio;
  return p->nice_prio;
}

// A task without a signal group gets limit 0, that is, no allowance.
unsigned long task_rlimit(const struct task_struct *p, unsigned int limit) {
  return p->signal_group_ref ? READ_ONCE(p->signal_group_ref->rlimits[limit].rlim_cur) : 0;
}

// The caller's effective id is the target's effective or real id.
bool same_owner(const struct task_struct *p) {
  const struct cred *cred = current_cred(), *pcred = p->objective_cred;
  return cred->euid == pcred->euid || cred->euid == pcred->uid;
}

// The unprivileged caller's limits.
int user_change_allowed(struct task_struct *p, int policy, bool reset_on_fork, const struct sched_attributes *attr) {
  // Lowering nice is what needs permission; keeping or raising it passes this test and goes on to
  // the owner check.
  if (fair_policy(policy) && attr->nice < task_nice(p) && !task_can_nice(p, attr->nice)) return -EPERM;
  if (rt_policy(policy)) {
    unsigned long limit = task_rlimit(p, RLIMIT_RTPRIO);
    // With a zero limit the task may stay in its real-time policy but not enter another one.
    if (!limit && policy != (int)p->policy) return -EPERM;
    // Only a rise is held to the limit. With limit 10 and current priority 20, a change to 15
    // passes and one to 21 is refused.
    if (attr->priority > (u32)p->rt_user_prio && attr->priority > limit) return -EPERM;
  }
  if (policy == SCHED_DEADLINE) return -EPERM;
  // Leaving SCHED_IDLE requires the right to the nice value the task already holds.
  if (p->policy == SCHED_IDLE && policy != SCHED_IDLE && !task_can_nice(p, task_nice(p))) return -EPERM;
  if (!same_owner(p)) return -EPERM;
  // An unprivileged caller can set reset-on-fork but not clear it.
  if (p->reset_on_fork && !reset_on_fork) return -EPERM;
  return 0;
}

// Nothing but reset-on-fork would change.
bool change_is_empty(struct task_struct *p, int policy, const struct sched_attributes *attr) {
  if (policy != (int)p->policy) return false;
  if (fair_policy(policy) && attr->nice != task_nice(p)) return false;
  if (rt_policy(policy) && attr->priority != (u32)p->rt_user_prio) return false;
  if (policy == SCHED_DEADLINE && dl_params_changed(p, attr)) return false;
  return !(attr->flags & SCHED_FLAG_UTIL_CLAMP);
}

}  // namespace

// With user set, the caller's rights are checked; with pi set, a priority inheritance boost is
// respected and lock waiters are told afterwards. Returns 0 or a negative error, and on an error
// the task's policy, priorities and reset-on-fork setting are as before.
int sched_policy_change(struct task_struct *p, const struct sched_attributes *attr, bool user, bool pi) {
  int policy = (int)attr->policy;
  bool reset_on_fork;
  if (attr->policy == SCHED_POLICY_KEEP) {
    policy = (int)p->policy;
    // The record's own reset-on-fork flag is ignored when the policy is kept.
    reset_on_fork = p->reset_on_fork;
  } else {
    reset_on_fork = attr->flags & SCHED_FLAG_RESET_ON_FORK;
    if (!policy_valid(policy)) return -EINVAL;
  }
  if (attr->flags & ~(u64)(SCHED_FLAG_ALL | SCHED_FLAG_GOVERNOR)) return -EINVAL;
  if (attr->priority > 99) return -EINVAL;
  if (policy == SCHED_DEADLINE && !dl_params_valid(attr)) return -EINVAL;
  // Real-time policies need a priority from 1 to 99 and the others need 0, so FIFO with 0 and
  // NORMAL with 5 are both refused.
  if (rt_policy(policy) != (attr->priority != 0)) return -EINVAL;
  if (user && !capable(CAP_SYS_NICE)) {
    int err = user_change_allowed(p, policy, reset_on_fork, attr);
    if (err) return err;
  }
  if (user) {
    // The governor flag is accepted from kernel callers only.
    if (attr->flags & SCHED_FLAG_GOVERNOR) return -EINVAL;
    int err = cap_nice_check(p);
    if (err) return err;
  }
  if (attr->flags & SCHED_FLAG_UTIL_CLAMP) return -EOPNOTSUPP;

  unsigned long irqflags;
  struct run_queue *rq = task_runqueue_lock(p, &irqflags);
  // The clock is brought up to date once here, which is why the queue operations below carry
  // ENQUEUE_CLOCK_DONE.
  runqueue_clock_update(rq);
  // An empty change returns without touching the queue, so the task keeps its place in its list.
  if (change_is_empty(p, policy, attr)) {
    p->reset_on_fork = reset_on_fork;
    task_runqueue_unlock(rq, p, &irqflags);
    return 0;
  }
  // A real-time task needs run time in its group.
  if (user && sched_rt_runtime_us >= 0 && rt_policy(policy) && rt_group_limit(task_group_of(p))->runtime == 0) {
    task_runqueue_unlock(rq, p, &irqflags);
    return -EPERM;
  }
  // Admission is asked for a task entering, staying in or leaving the deadline policy.
  if ((policy == SCHED_DEADLINE || task_is_deadline(p)) && dl_admission(p, policy, attr)) {
    task_runqueue_unlock(rq, p, &irqflags);
    return -EBUSY;
  }
  p->reset_on_fork = reset_on_fork;
  int old_prio = p->active_prio;
  // DEQUEUE_SAVE alone would keep a real-time task's place in its list (see keeps_position);
  // adding ENQUEUE_MOVE makes it be unlinked and linked again.
  int queue_flags = DEQUEUE_SAVE | ENQUEUE_MOVE | ENQUEUE_CLOCK_DONE;
  // A fair policy takes its nice value from the record; SCHED_IDLE falls back on the one stored in
  // the task.
  int new_prio = normal_prio_of(policy, attr, fair_policy(policy) ? 120 + attr->nice : p->nice_prio);
  if (pi) {
    // A boost from a more important waiter stays.
    struct task_struct *donor = p->boost_donor;
    // The lower number wins. A change to FIFO 10 gives 89, but a donor at 50 keeps the task at 50.
    if (donor && donor->active_prio < new_prio) new_prio = donor->active_prio;
    // If the boost hides the change, the task stays where it is in its list.
    if (new_prio == old_prio) queue_flags &= ~ENQUEUE_MOVE;
  }
  bool queued = p->queued_state == 1, running = rq->running == p;
  // This must precede any change of priority, because the real-time class uses active_prio to find
  // the list and bitmap bit that it clears.
  if (queued) runqueue_deactivate_task(rq, p, queue_flags);
  // The old class charges the run time so far here. rt_update_curr tests class_ops, so after the
  // class change that time would be lost.
  if (running) p->class_ops->put_prev(rq, p);
  const struct sched_class_ops *prev_class = p->class_ops;
  // With SCHED_FLAG_KEEP_PARAMS the task is merely taken off and put back, its policy and
  // priorities untouched.
  if (!(attr->flags & SCHED_FLAG_KEEP_PARAMS)) {
    p->policy = (unsigned int)policy;
    if (policy == SCHED_DEADLINE)
      dl_params_set(p, attr);
    else if (fair_policy(policy))
      p->nice_prio = 120 + attr->nice;
    p->rt_user_prio = (int)attr->priority;
    // Base priority and load weight are derived from the fields written above, so they come after
    // them.
    p->base_prio = task_base_prio(p);
    task_set_load_weight(p);
    p->active_prio = pi ? new_prio : p->base_prio;
    // The class follows the effective priority, not the policy: a SCHED_NORMAL task boosted to 50
    // runs in the real-time class.
    p->class_ops = class_for_prio(p->active_prio);
  }
  if (queued) {
    int flags = queue_flags;
    // A demoted task goes to the front of its new list.
    if (old_prio < p->active_prio) flags |= ENQUEUE_HEAD;
    runqueue_activate_task(rq, p, flags);
  }
  // Makes the running task current in its possibly new class; the real-time class restarts its
  // run-time measurement here.
  if (running) p->class_ops->set_next(rq, p, false);
  // The class hooks run once the task is queued again, as they compare its new priority with the
  // running task's to decide on a reschedule.
  if (prev_class != p->class_ops) {
    if (prev_class->left_class) prev_class->left_class(rq, p);
    p->class_ops->joined_class(rq, p);
  } else if (old_prio != p->active_prio || task_is_deadline(p)) {
    p->class_ops->priority_changed(rq, p, old_prio);
  }
  task_runqueue_unlock(rq, p, &irqflags);
  if (pi) pi_task_priority_changed(p);
  return 0;
}

static int setscheduler_common(struct task_struct *p, int policy, const struct sched_param *param, bool user) {
  struct sched_attributes attr = {};
  attr.policy = (u32)policy;
  attr.priority = (u32)param->sched_priority;
  // Carrying over the current nice value means that a switch to a fair policy does not alter it.
  attr.nice = task_nice(p);
  // The sign test matters: -1, which asks to keep the policy, has every bit set and would
  // otherwise seem to carry the reset-on-fork flag.
  if (policy >= 0 && (policy & SCHED_RESET_ON_FORK)) {
    attr.flags |= SCHED_FLAG_RESET_ON_FORK;
    attr.policy = (u32)(policy & ~SCHED_RESET_ON_FORK);
  }
  return sched_policy_change(p, &attr, user, true);
}

int sched_setscheduler_checked(struct task_struct *p, int policy, const struct sched_param *param) {
  return setscheduler_common(p, policy, param, true);
}

// Skips the permission checks but not the validity ones, so FIFO with priority 0 still fails with
// -EINVAL.
int sched_setscheduler_unchecked(struct task_struct *p, int policy, const struct sched_param *param) {
  return setscheduler_common(p, policy, param, false);
}

int sched_setattr_checked(struct task_struct *p, const struct sched_attributes *attr) {
  return sched_policy_change(p, attr, true, true);
}

int sched_setattr_unchecked(struct task_struct *p, const struct sched_attributes *attr) {
  return sched_policy_change(p, attr, false, true);
}

// Priority 50 becomes 49 on the internal scale, the middle of the real-time range.
void sched_set_fifo(struct task_struct *p) {
  struct sched_param sp = {50};
  WARN_ON_ONCE(sched_setscheduler_unchecked(p, SCHED_FIFO, &sp) != 0);
}

// Priority 1 becomes 98, so the task yields to every FIFO or round-robin task of higher priority
// but still precedes the fair ones.
void sched_set_fifo_low(struct task_struct *p) {
  struct sched_param sp = {1};
  WARN_ON_ONCE(sched_setscheduler_unchecked(p, SCHED_FIFO, &sp) != 0);
}

// The caller must pass a nice value from -20 to 19, as neither this function nor
// sched_policy_change checks it.
void sched_set_normal(struct task_struct *p, int nice) {
  struct sched_attributes attr = {};
  attr.policy = SCHED_NORMAL;
  attr.nice = nice;
  WARN_ON_ONCE(sched_setattr_unchecked(p, &attr) != 0);
}

// ---- nice ------------------------------------------------------------------------------------

void set_user_nice(struct task_struct *p, long nice) {
  // An out-of-range value is ignored without an error, so callers that want clamping do it first,
  // as sys_nice does.
  if (nice < -20 || nice > 19 || nice == task_nice(p)) return;
  unsigned long flags;
  struct run_queue *rq = task_runqueue_lock(p, &flags);
  runqueue_clock_update(rq);
  // A real-time or deadline task keeps it for its return to a fair policy.
  if (rt_policy((int)p->policy) || p->policy == SCHED_DEADLINE) {
    // The effective priority does not depend on nice here, so no requeue is needed.
    p->nice_prio = 120 + (int)nice;
    task_runqueue_unlock(rq, p, &flags);
    return;
  }
  // Without ENQUEUE_MOVE, a fair task boosted into a real-time list keeps its place there.
  const int queue_flags = DEQUEUE_SAVE | ENQUEUE_CLOCK_DONE;
  bool queued = p->queued_state == 1, running = rq->running == p;
  if (queued) runqueue_deactivate_task(rq, p, queue_flags);
  if (running) p->class_ops->put_prev(rq, p);
  p->nice_prio = 120 + (int)nice;
  task_set_load_weight(p);
  int old_prio = p->active_prio;
  p->base_prio = task_base_prio(p);
  // A boost into the real-time or deadline range stays.
  if (p->active_prio >= 100) p->active_prio = p->base_prio;
  if (queued) runqueue_activate_task(rq, p, queue_flags);
  if (running) p->class_ops->set_next(rq, p, false);
  p->class_ops->priority_changed(rq, p, old_prio);
  task_runqueue_unlock(rq, p, &flags);
  // Lock waiters take their new priority into the owners' boosts.
  pi_task_priority_changed(p);
}

extern "C" long sys_nice(struct saved_regs *regs) {
  long increment = (long)regs->bx;
  // Limiting the step to 40 still spans the whole range of 39 and keeps the sum from overflowing.
  // From nice 10, a step of -100 becomes -40, giving -30, which is then raised to -20.
  if (increment < -40) increment = -40;
  if (increment > 40) increment = 40;
  struct task_struct *cur = current_task;
  long nice = task_nice(cur) + increment;
  if (nice < -20) nice = -20;
  if (nice > 19) nice = 19;
  if (increment < 0 && !task_can_nice(cur, (int)nice)) return -EPERM;
  int err = cap_nice_check(cur);
  if (err) return err;
  set_user_nice(cur, nice);
  return 0;
}

// ---- the policy and parameter calls ------------------------------------------------------------

// The task a pid names in the caller's namespace (0: the caller), with a reference.
static struct task_struct *sched_task_get(int pid) {
  if (!pid) {
    task_ref_get(current_task);
    return current_task;
  }
  // The reference is taken inside the read section, so the task cannot be freed between lookup and
  // use.
  rcu_read_lock();
  struct task_struct *p = task_lookup_in_own_ns_get(pid);
  rcu_read_unlock();
  return p;
}

static long setscheduler_call(long pid, int policy, const struct sched_param __user *uparam) {
  if (!uparam || pid < 0) return -EINVAL;
  struct sched_param param;
  // Copying before the lookup means a bad pointer leaves no reference to drop.
  if (_copy_from_user(&param, uparam, sizeof(param))) return -EFAULT;
  struct task_struct *p = sched_task_get((int)pid);
  if (!p) return -ESRCH;
  long ret = sched_setscheduler_checked(p, policy, &param);
  task_ref_put(p);
  return ret;
}

extern "C" long sys_sched_setparam(struct saved_regs *regs) {
  // Policy -1 stands for the task's present policy.
  return setscheduler_call((long)regs->bx, -1, (const struct sched_param __user *)regs->cx);
}

extern "C" long sys_sched_setscheduler(struct saved_regs *regs) {
  int policy = (int)regs->cx;
  // Negative values are refused here, which leaves -1 to sys_sched_setparam.
  if (policy < 0) return -EINVAL;
  return setscheduler_call((long)regs->bx, policy, (const struct sched_param __user *)regs->dx);
}

extern "C" long sys_sched_getscheduler(struct saved_regs *regs) {
  long pid = (long)regs->bx;
  if (pid < 0) return -EINVAL;
  struct task_struct *p = sched_task_get((int)pid);
  if (!p) return -ESRCH;
  long ret = (long)p->policy | (p->reset_on_fork ? SCHED_RESET_ON_FORK : 0);
  task_ref_put(p);
  return ret;
}

extern "C" long sys_sched_getparam(struct saved_regs *regs) {
  long pid = (long)regs->bx;
  struct sched_param __user *uparam = (struct sched_param __user *)regs->cx;
  if (!uparam || pid < 0) return -EINVAL;
  struct task_struct *p = sched_task_get((int)pid);
  if (!p) return -ESRCH;
  struct sched_param param = {rt_policy((int)p->policy) ? (int)p->rt_user_prio : 0};
  // What is needed is now in a local copy, so the reference need not be held over the user copy.
  task_ref_put(p);
  return _copy_to_user(uparam, &param, sizeof(param)) ? -EFAULT : 0;
}

// The caller's record: 48 to 4096 bytes (0 meaning 48), of which the
// first 56 are read and the rest must be zero.  A size out of range or a
// non-zero tail writes 56 back as the size the kernel knows: -E2BIG.
static int attributes_copy_in(struct sched_attributes __user *uattr, struct sched_attributes *attr) {
  u32 size;
  if (get_user(size, &uattr->size)) return -EFAULT;
  if (!size) size = SCHED_ATTR_SIZE_VER0;
  if (size < SCHED_ATTR_SIZE_VER0 || size > PAGE_SIZE) goto too_big;
  *attr = {};
  // The record was zeroed first, so fields beyond a short caller's size read as 0.
  if (_copy_from_user(attr, uattr, min(size, (u32)sizeof(*attr)))) return -EFAULT;
  if (size > sizeof(*attr)) {
    // A size of 64 has bytes 56 to 63 checked. A negative result is a fault, and 0 means a
    // non-zero byte was found.
    int zero = check_zeroed_user((const u8 __user *)uattr + sizeof(*attr), size - sizeof(*attr));
    if (zero < 0) return zero;
    if (!zero) goto too_big;
  }
  if ((attr->flags & SCHED_FLAG_UTIL_CLAMP) && size < SCHED_ATTR_SIZE_VER1) return -EINVAL;
  // Nice is clamped, not refused: -100 becomes -20.
  if (attr->nice < -20) attr->nice = -20;
  if (attr->nice > 19) attr->nice = 19;
  return 0;
too_big:
  if (put_user((u32)sizeof(*attr), &uattr->size)) return -EFAULT;
  return -E2BIG;
}

extern "C" long sys_sched_setattr(struct saved_regs *regs) {
  long pid = (long)regs->bx;
  struct sched_attributes __user *uattr = (struct sched_attributes __user *)regs->cx;
  if (!uattr || pid < 0 || regs->dx) return -EINVAL;
  struct sched_attributes attr;
  int err = attributes_copy_in(uattr, &attr);
  if (err) return err;
  if ((int)attr.policy < 0) return -EINVAL;
  // The substitution follows the sign test, so user space can keep the policy only through the
  // flag.
  if (attr.flags & SCHED_FLAG_KEEP_POLICY) attr.policy = SCHED_POLICY_KEEP;
  struct task_struct *p = sched_task_get((int)pid);
  if (!p) return -ESRCH;
  long ret = sched_setattr_checked(p, &attr);
  task_ref_put(p);
  return ret;
}

extern "C" long sys_sched_getattr(struct saved_regs *regs) {
  long pid = (long)regs->bx;
  struct sched_attributes __user *uattr = (struct sched_attributes __user *)regs->cx;
  unsigned long usize = regs->dx;
  if (!uattr || pid < 0 || usize < SCHED_ATTR_SIZE_VER0 || usize > PAGE_SIZE || regs->si) return -EINVAL;
  struct task_struct *p = sched_task_get((int)pid);
  if (!p) return -ESRCH;
  struct sched_attributes attr = {};
  attr.policy = p->policy;
  if (p->reset_on_fork) attr.flags |= SCHED_FLAG_RESET_ON_FORK;
  if (p->policy == SCHED_DEADLINE)
    dl_params_get(p, &attr);
  else if (rt_policy((int)p->policy))
    attr.priority = (u32)p->rt_user_prio;
  else
    attr.nice = task_nice(p);
  task_ref_put(p);
  // A caller with room for 48 bytes gets the first 48, one with 4096 gets 56, and the size field
  // reports how many were written.
  u32 n = (u32)min(usize, (unsigned long)sizeof(attr));
  attr.size = n;
  return _copy_to_user(uattr, &attr, n) ? -EFAULT : 0;
}

extern "C" long sys_sched_yield(struct saved_regs *regs) {
  struct run_queue *rq = &runqueue;
  local_irq_disable();
  // Interrupts are off so that the tick cannot touch the queue meanwhile. A real-time task moves
  // to the tail of its priority's list, so it gives way to its equals but not to less important
  // tasks.
  if (current_task->class_ops->yield_current) current_task->class_ops->yield_current(rq);
  local_irq_enable();
  schedule();
  return 0;
}

extern "C" long sys_sched_get_priority_max(struct saved_regs *regs) {
  int policy = (int)regs->bx;
  if (!policy_valid(policy)) return -EINVAL;
  // These bounds match the priority test in sched_policy_change.
  return rt_policy(policy) ? 99 : 0;
}

extern "C" long sys_sched_get_priority_min(struct saved_regs *regs) {
  int policy = (int)regs->bx;
  if (!policy_valid(policy)) return -EINVAL;
  return rt_policy(policy) ? 1 : 0;
}

// The round-robin interval of the task's class: the slice of a
// round-robin task, 0 for FIFO and deadline tasks, the current slice of a
// fair task.
static int task_rr_interval_get(long pid, struct sec_nsec64 *ts) {
  if (pid < 0) return -EINVAL;
  struct task_struct *p = sched_task_get((int)pid);
  if (!p) return -ESRCH;
  unsigned long flags;
  struct run_queue *rq = task_runqueue_lock(p, &flags);
  // The effective class is asked, so a normal task boosted into the real-time class reports 0.
  unsigned int ticks = p->class_ops->rr_interval ? p->class_ops->rr_interval(rq, p) : 0;
  task_runqueue_unlock(rq, p, &flags);
  task_ref_put(p);
  jiffies_to_timespec64(ticks, ts);
  return 0;
}

extern "C" long sys_sched_rr_get_interval(struct saved_regs *regs) {
  struct sec_nsec64 ts;
  int err = task_rr_interval_get((long)regs->bx, &ts);
  if (err) return err;
  return put_timespec64(&ts, (struct user_timespec64 __user *)regs->cx);
}

extern "C" long sys_sched_rr_get_interval_time32(struct saved_regs *regs) {
  struct sec_nsec64 ts;
  int err = task_rr_interval_get((long)regs->bx, &ts);
  if (err) return err;
  return put_old_timespec32(&ts, (struct old_timespec32 __user *)regs->cx);
}

// ---- affinity -------------------------------------------------------------------------------------

// The one processor is every task's: a mask must hold it, and changes nothing else.
static int task_affinity_set(long pid, unsigned long mask) {
  struct task_struct *p = sched_task_get((int)pid);
  if (!p) return -ESRCH;
  int ret = 0;
  if (p->flags & PF_NO_SETAFFINITY) {
    ret = -EINVAL;
  } else if (!same_owner(p) && !ns_capable(p->objective_cred->userns, CAP_SYS_NICE)) {
    ret = -EPERM;
  } else {
    ret = cap_nice_check(p);
    // Mask 3 is accepted because it holds processor 0; mask 2 is refused.
    if (!ret && !(mask & cpu_possible_word() & 1)) ret = -EINVAL;
  }
  task_ref_put(p);
  return ret;
}

// The task is looked up just to report -ESRCH, as the answer is the same for all tasks.
static int task_affinity_get(long pid, unsigned long *mask) {
  struct task_struct *p = sched_task_get((int)pid);
  if (!p) return -ESRCH;
  *mask = 1ul & cpu_active_word();
  task_ref_put(p);
  return 0;
}

extern "C" long sys_sched_setaffinity(struct saved_regs *regs) {
  unsigned long len = regs->cx;
  u32 mask = 0;
  // A buffer under four bytes is not read, so the mask stays 0 and cannot be accepted. Of a longer
  // one, only the first word counts.
  if (len >= sizeof(mask) && _copy_from_user(&mask, (const void __user *)regs->dx, sizeof(mask))) return -EFAULT;
  return task_affinity_set((long)regs->bx, mask);
}

extern "C" long sys_sched_getaffinity(struct saved_regs *regs) {
  u32 len = (u32)regs->cx;
  // No length, one whose bit count does not fit 32 bits, or not whole words.
  if (!len || len > 0xffffffffu / 8u || (len & 3u)) return -EINVAL;
  unsigned long mask;
  int err = task_affinity_get((long)regs->bx, &mask);
  if (err) return err;
  // The length is a non-zero multiple of 4 by now, so this is 4 bytes: a 128-byte buffer has only
  // its first word written, and 4 is returned.
  u32 n = min(len, (u32)sizeof(u32));
  u32 word = (u32)mask;
  if (_copy_to_user((void __user *)regs->dx, &word, n)) return -EFAULT;
  return (long)n;
}
