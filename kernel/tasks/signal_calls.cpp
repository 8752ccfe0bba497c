// The signal system calls: sending (kill and its relatives), handlers,
// masks, the waits and the alternate stack, each a thin layer of argument
// checks and user records over the signal core.
#include "nolvo/file.h"
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/limits.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/proc_fs.h"
#include "nolvo/time.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_namespace.h"
#include "nolvo/sched/task.h"
#include "nolvo/x86/ptrace.h"
#include "task_internal.h"

namespace {

constexpr u64 UNBLOCKABLE = sigmask(SIGKILL) | sigmask(SIGSTOP);

// The handler entry of the current calls (20 bytes) and of the old one (16).
struct user_sigaction {
  u32 handler, flags, restorer;
  u32 mask[2];
};
static_assert(sizeof(user_sigaction) == 20);
struct old_user_sigaction {
  u32 handler, mask, flags, restorer;
};
static_assert(sizeof(old_user_sigaction) == 16);

void kill_info_fill(struct signal_info *info, int sig, int code) {
  *info = {};
  info->signo = sig;
  info->code = code;
  info->kill.pid = task_tgid_vnr(current_task);
  // As the caller's namespace sees it; sending turns it into the receiver's view.
  info->kill.uid = from_kuid_munged(current_user_ns(), current_cred()->uid);
}

// kill's targets: a process, a process group, or every process but init
// and the caller's own.
long kill_something(int sig, struct signal_info *info, int pid) {
  if (pid > 0) return signal_send_to_pid_process(sig, info, find_vpid(pid));
  if (pid == INT_MIN) return -ESRCH;  // no process group has that number negated
  unsigned long flags;
  long ret;
  local_irq_save(flags);
  if (pid != -1) {
    ret = pgrp_signal_send(sig, info, pid ? find_vpid(-pid) : task_pgrp(current_task));
  } else {
    int retval = 0, count = 0;
    struct task_struct *p;
    list_for_each_entry(p, &init_task.all_tasks_link, all_tasks_link) {
      if (task_pid_vnr(p) <= 1 || same_thread_group(p, current_task)) continue;
      int err = signal_send_checked(sig, info, p, SEND_TO_ALL);
      count++;
      if (err != -EPERM) retval = err;
    }
    ret = count ? retval : -ESRCH;
  }
  local_irq_restore(flags);
  return ret;
}

// One thread, which with tgid > 0 must belong to that process.
long send_to_thread(int tgid, int tid, int sig, struct signal_info *info) {
  struct task_struct *p = task_lookup_in_own_ns(tid);
  if (!p || (tgid > 0 && task_tgid_vnr(p) != tgid)) return -ESRCH;
  int err = signal_send_checked(sig, info, p, PIDTYPE_PID);
  // The thread lost its table on the way out: as good as delivered.
  return err == -ESRCH ? 0 : err;
}

long thread_kill(int tgid, int tid, int sig) {
  struct signal_info info;
  kill_info_fill(&info, sig, SI_TKILL);
  return send_to_thread(tgid, tid, sig, &info);
}

// A record from user space may claim kernel or thread-kill origin only
// when sent to the caller itself.
bool queued_info_allowed(const struct signal_info *info, int pid) {
  return (info->code < 0 && info->code != SI_TKILL) || task_pid_vnr(current_task) == pid;
}

long sigsuspend(u64 set) {
  struct task_struct *cur = current_task;
  cur->restore_mask = cur->blocked_set;
  current_blocked_set(set);
  long ret = signal_sleep_until_pending();
  cur->restore_sigmask = true;
  return ret;
}

u64 pending_blocked(void) {
  struct task_struct *cur = current_task;
  unsigned long flags;
  spin_lock_irqsave(&cur->sighand->siglock, flags);
  u64 set = (cur->private_pending.signal | cur->signal_group_ref->process_pending.signal) & cur->blocked_set;
  spin_unlock_irqrestore(&cur->sighand->siglock, flags);
  return set;
}

long timed_wait(const u64 *uset, void *uinfo, const struct sec_nsec64 *ts, size_t size) {
  if (size != sizeof(u64)) return -EINVAL;
  u64 set;
  if (_copy_from_user(&set, uset, sizeof(set))) return -EFAULT;
  struct signal_info info;
  int ret = signal_wait_timed(set, &info, ts);
  if (ret > 0 && uinfo && siginfo_copy_out_padded(uinfo, &info)) return -EFAULT;
  return ret;
}

} // namespace

// ---- restart and waiting ---------------------------------------------------------------------

extern "C" long sys_restart_syscall(struct saved_regs *regs) {
  struct restart_record *restart = &current_task->restart;
  return restart->fn ? restart->fn(restart) : -EINTR;
}

extern "C" long sys_pause(struct saved_regs *regs) { return signal_sleep_until_pending(); }

// set, size.
extern "C" long sys_rt_sigsuspend(struct saved_regs *regs) {
  if (regs->cx != sizeof(u64)) return -EINVAL;
  u64 set;
  if (_copy_from_user(&set, (const void *)regs->bx, sizeof(set))) return -EFAULT;
  return sigsuspend(set);
}

// unused, unused, 32-bit mask.
extern "C" long sys_sigsuspend(struct saved_regs *regs) { return sigsuspend((u32)regs->dx); }

// set, information address, 32-bit timeout, set size.
extern "C" long sys_rt_sigtimedwait_time32(struct saved_regs *regs) {
  struct sec_nsec64 ts;
  const void *uts = (const void *)regs->dx;
  if (uts && get_old_timespec32(&ts, (const struct old_timespec32 *)uts)) return -EFAULT;
  return timed_wait((const u64 *)regs->bx, (void *)regs->cx, uts ? &ts : nullptr, regs->si);
}

// The same with a 64-bit timeout.
extern "C" long sys_rt_sigtimedwait(struct saved_regs *regs) {
  struct sec_nsec64 ts;
  const void *uts = (const void *)regs->dx;
  if (uts && get_timespec64(&ts, (const struct user_timespec64 *)uts)) return -EFAULT;
  return timed_wait((const u64 *)regs->bx, (void *)regs->cx, uts ? &ts : nullptr, regs->si);
}

// ---- sending ---------------------------------------------------------------------------------

// pid, sig.
extern "C" long sys_kill(struct saved_regs *regs) {
  int sig = (int)regs->cx;
  struct signal_info info;
  kill_info_fill(&info, sig, SI_USER);
  return kill_something(sig, &info, (int)regs->bx);
}

// tid, sig.
extern "C" long sys_tkill(struct saved_regs *regs) {
  int tid = (int)regs->bx;
  if (tid <= 0) return -EINVAL;
  return thread_kill(0, tid, (int)regs->cx);
}

// tgid, tid, sig.
extern "C" long sys_tgkill(struct saved_regs *regs) {
  int tgid = (int)regs->bx, tid = (int)regs->cx;
  if (tgid <= 0 || tid <= 0) return -EINVAL;
  return thread_kill(tgid, tid, (int)regs->dx);
}

// pid, sig, information address.
extern "C" long sys_rt_sigqueueinfo(struct saved_regs *regs) {
  int pid = (int)regs->bx, sig = (int)regs->cx;
  struct signal_info info;
  int err = siginfo_copy_in(sig, &info, (const void *)regs->dx);
  if (err) return err;
  info.signo = sig;
  if (!queued_info_allowed(&info, pid)) return -EPERM;
  return signal_send_to_pid_process(sig, &info, find_vpid(pid));
}

// tgid, tid, sig, information address.
extern "C" long sys_rt_tgsigqueueinfo(struct saved_regs *regs) {
  int tgid = (int)regs->bx, tid = (int)regs->cx, sig = (int)regs->dx;
  struct signal_info info;
  int err = siginfo_copy_in(sig, &info, (const void *)regs->si);
  if (err) return err;
  info.signo = sig;
  if (tgid <= 0 || tid <= 0) return -EINVAL;
  if (!queued_info_allowed(&info, tid)) return -EPERM;
  return send_to_thread(tgid, tid, sig, &info);
}

// Whether the pid is numbered in the caller's pid namespace (it lives there or below).
static bool pid_visible_to_caller(const struct pid *pid) {
  const struct pid_namespace *ns = task_active_pid_ns(current_task);
  return pid->level >= ns->level && pid->numbers[ns->level].ns == ns;
}

// pidfd, sig, information address, flags.
extern "C" long sys_pidfd_send_signal(struct saved_regs *regs) {
  int sig = (int)regs->cx;
  const void *uinfo = (const void *)regs->dx;
  if (regs->si) return -EINVAL;
  // A pidfd or a /proc process directory names the process.
  struct fd_ref f = __fdget((unsigned int)regs->bx);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  struct pid *pid = pidfd_file_pid(file);
  if (IS_ERR(pid))
    pid = proc_dir_file_to_pid(file);
  else
    get_pid(pid);
  fdput(f);
  if (IS_ERR(pid)) return PTR_ERR(pid);
  long ret = -EINVAL;
  struct signal_info info;
  if (!pid_visible_to_caller(pid)) goto out;
  if (uinfo) {
    ret = siginfo_copy_in(sig, &info, uinfo);
    if (ret) goto out;
    ret = -EINVAL;
    if (info.signo != sig) goto out;
    ret = -EPERM;
    if (!queued_info_allowed(&info, pid_vnr(pid))) goto out;
  } else {
    kill_info_fill(&info, sig, SI_USER);
  }
  ret = signal_send_to_pid_process(sig, &info, pid);
out:
  put_pid(pid);
  return ret;
}

// ---- handlers --------------------------------------------------------------------------------

// sig, new entry, old entry, set size.
extern "C" long sys_rt_sigaction(struct saved_regs *regs) {
  if (regs->si != sizeof(u64)) return -EINVAL;
  int sig = (int)regs->bx;
  const struct user_sigaction *uact = (const struct user_sigaction *)regs->cx;
  struct user_sigaction *uold = (struct user_sigaction *)regs->dx;
  struct sigaction_entry act, old;
  if (uact) {
    struct user_sigaction u;
    if (_copy_from_user(&u, uact, sizeof(u))) return -EFAULT;
    act = {(void *)(unsigned long)u.handler, u.flags, (void *)(unsigned long)u.restorer,
           ((u64)u.mask[1] << 32) | u.mask[0]};
  }
  int err = signal_action_change(sig, uact ? &act : nullptr, uold ? &old : nullptr);
  if (err) return err;
  if (uold) {
    struct user_sigaction u = {(u32)(unsigned long)old.handler, (u32)old.flags, (u32)(unsigned long)old.restorer,
                               {(u32)old.mask, (u32)(old.mask >> 32)}};
    if (_copy_to_user(uold, &u, sizeof(u))) return -EFAULT;
  }
  return 0;
}

// sig, new entry, old entry (the 16-byte form with a 32-bit mask).
extern "C" long sys_sigaction(struct saved_regs *regs) {
  int sig = (int)regs->bx;
  const struct old_user_sigaction *uact = (const struct old_user_sigaction *)regs->cx;
  struct old_user_sigaction *uold = (struct old_user_sigaction *)regs->dx;
  struct sigaction_entry act, old;
  if (uact) {
    struct old_user_sigaction u;
    if (_copy_from_user(&u, uact, sizeof(u))) return -EFAULT;
    act = {(void *)(unsigned long)u.handler, u.flags, (void *)(unsigned long)u.restorer, u.mask};
  }
  int err = signal_action_change(sig, uact ? &act : nullptr, uold ? &old : nullptr);
  if (err) return err;
  if (uold) {
    struct old_user_sigaction u = {(u32)(unsigned long)old.handler, (u32)old.mask, (u32)old.flags,
                                   (u32)(unsigned long)old.restorer};
    if (_copy_to_user(uold, &u, sizeof(u))) return -EFAULT;
  }
  return 0;
}

// sig, handler: reset after one delivery, not blocked while it runs.
extern "C" long sys_signal(struct saved_regs *regs) {
  struct sigaction_entry act = {(void *)regs->cx, SA_RESETHAND | SA_NODEFER, nullptr, 0}, old;
  int err = signal_action_change((int)regs->bx, &act, &old);
  return err ? err : (long)(unsigned long)old.handler;
}

// ---- masks -----------------------------------------------------------------------------------

// how, new set, old set, set size.
extern "C" long sys_rt_sigprocmask(struct saved_regs *regs) {
  if (regs->si != sizeof(u64)) return -EINVAL;
  u64 old = current_task->blocked_set;
  if (regs->cx) {
    u64 set;
    if (_copy_from_user(&set, (const void *)regs->cx, sizeof(set))) return -EFAULT;
    set &= ~UNBLOCKABLE;
    int err = sigprocmask((int)regs->bx, &set, nullptr);
    if (err) return err;
  }
  if (regs->dx && _copy_to_user((void *)regs->dx, &old, sizeof(old))) return -EFAULT;
  return 0;
}

// how, new 32-bit set, old 32-bit set.
extern "C" long sys_sigprocmask(struct saved_regs *regs) {
  u64 blocked = current_task->blocked_set;
  u32 old = (u32)blocked;
  if (regs->cx) {
    u32 set;
    if (get_user(set, (const u32 *)regs->cx)) return -EFAULT;
    switch ((int)regs->bx) {
    case SIG_BLOCK: blocked |= set; break;
    case SIG_UNBLOCK: blocked &= ~(u64)set; break;
    case SIG_SETMASK: blocked = (blocked & ~0xffffffffULL) | set; break;
    default: return -EINVAL;
    }
    current_blocked_set(blocked);
  }
  if (regs->dx && put_user(old, (u32 *)regs->dx)) return -EFAULT;
  return 0;
}

// address, size (at most 8 bytes are stored).
extern "C" long sys_rt_sigpending(struct saved_regs *regs) {
  if (regs->cx > sizeof(u64)) return -EINVAL;
  u64 set = pending_blocked();
  return _copy_to_user((void *)regs->bx, &set, regs->cx) ? -EFAULT : 0;
}

// address: the low 32 bits.
extern "C" long sys_sigpending(struct saved_regs *regs) {
  return put_user((u32)pending_blocked(), (u32 *)regs->bx) ? -EFAULT : 0;
}

// ---- alternate stack -------------------------------------------------------------------------

// new record, old record.
extern "C" long sys_sigaltstack(struct saved_regs *regs) {
  const struct altstack_record *uset = (const struct altstack_record *)regs->bx;
  struct altstack_record *uold = (struct altstack_record *)regs->cx;
  struct altstack_record set, old;
  if (uset && _copy_from_user(&set, uset, sizeof(set))) return -EFAULT;
  int err = signal_altstack_change(uset ? &set : nullptr, uold ? &old : nullptr, regs->sp);
  if (!err && uold && _copy_to_user(uold, &old, sizeof(old))) err = -EFAULT;
  return err;
}
