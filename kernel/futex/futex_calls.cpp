// The futex calls (slots 240 and 422), the robust-list calls (311, 312),
// and the release of a leaving task's futexes at exit and exec.
#include "nolvo/futex.h"

#include "futex_internal.h"

#include "nolvo/capability.h"
#include "nolvo/hrtimer.h"
#include "nolvo/kernel.h"
#include "nolvo/mutex.h"
#include "nolvo/ptrace.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"


// ---- the futex call ---------------------------------------------------------------------

static bool futex_cmd_has_timeout(int cmd) {
  return cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET || cmd == FUTEX_WAIT_REQUEUE_PI;
}

// Splits op into a command and flag bits and hands the call to the matching core function. A word
// counts as shared unless FUTEX_PRIVATE_FLAG is set. The timeout must arrive already converted to
// nanoseconds, as futex_call does.
long futex_do_op(u32 __user *uaddr, int op, u32 val, const s64 *timeout, u32 __user *uaddr2, u32 val2, u32 val3) {
  int cmd = op & ~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
  unsigned int flags = (op & FUTEX_PRIVATE_FLAG) ? 0 : FUTEX_FLAG_SHARED;
  if (op & FUTEX_CLOCK_REALTIME) {
    if (cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI) return -ENOSYS;
    flags |= FUTEX_FLAG_CLOCKRT;
  }
  switch (cmd) {
  case FUTEX_LOCK_PI:
  case FUTEX_UNLOCK_PI:
  case FUTEX_TRYLOCK_PI:
  case FUTEX_WAIT_REQUEUE_PI:
  case FUTEX_CMP_REQUEUE_PI:
    // The PI commands change the user word by compare-and-exchange, so they are refused where that
    // is not available.
    if (!futex_cmpxchg_ok) return -ENOSYS;
    break;
  }
  switch (cmd) {
  case FUTEX_WAIT:
    return futex_wait_core(uaddr, flags, val, timeout, FUTEX_BITSET_MATCH_ANY);
  case FUTEX_WAIT_BITSET:
    return futex_wait_core(uaddr, flags, val, timeout, val3);
  case FUTEX_WAKE:
    return futex_wake_core(uaddr, flags, (int)val, FUTEX_BITSET_MATCH_ANY);
  case FUTEX_WAKE_BITSET:
    return futex_wake_core(uaddr, flags, (int)val, val3);
  case FUTEX_REQUEUE:
    return futex_requeue_core(uaddr, flags, uaddr2, (int)val, (int)val2, nullptr, false);
  case FUTEX_CMP_REQUEUE:
    return futex_requeue_core(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, false);
  case FUTEX_WAKE_OP:
    return futex_wake_op_core(uaddr, flags, uaddr2, (int)val, (int)val2, val3);
  case FUTEX_CMP_REQUEUE_PI:
    return futex_requeue_core(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, true);
  case FUTEX_LOCK_PI:
    // The PI lock measures its absolute timeout on CLOCK_REALTIME without being asked, which is
    // why the clock flag is rejected for it above.
    return futex_lock_pi_core(uaddr, flags, timeout, false);
  case FUTEX_TRYLOCK_PI:
    return futex_lock_pi_core(uaddr, flags, nullptr, true);
  case FUTEX_UNLOCK_PI:
    return futex_pi_unlock_core(uaddr, flags);
  case FUTEX_WAIT_REQUEUE_PI:
    return futex_wait_requeue_pi_core(uaddr, flags, val, timeout, FUTEX_BITSET_MATCH_ANY, uaddr2);
  default:
    return -ENOSYS;
  }
}

// The timeout or second count of a call; `read_ts` fetches the timespec.
static long futex_call(struct saved_regs *regs, int (*read_ts)(struct sec_nsec64 *, const void __user *)) {
  u32 __user *uaddr = (u32 __user *)regs->bx;
  int op = (int)regs->cx;
  int cmd = op & ~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
  s64 t, *tp = nullptr;
  // The si register has two meanings: a timespec pointer for the waiting commands, a plain count
  // (val2) for the others. Without the command test a requeue count would be read as an address. A
  // null pointer leaves tp null, a wait without limit.
  if (regs->si && futex_cmd_has_timeout(cmd)) {
    struct sec_nsec64 ts;
    if (read_ts(&ts, (const void __user *)regs->si)) return -EFAULT;
    if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec > 999999999) return -EINVAL;
    // Nanoseconds in an s64 end at 9223372036854775807, so 9223372036 s with 999999999 ns would
    // overflow. From that second on the timeout becomes TIME_NEVER.
    t = ts.tv_sec >= 9223372036LL ? TIME_NEVER : timespec64_to_ns(&ts);
    // Only FUTEX_WAIT takes a relative time: at clock 5 s, a timeout of 2 s becomes 7 s. The other
    // commands already pass an absolute time.
    if (cmd == FUTEX_WAIT) t = ktime_add_safe(ktime_get(), t);
    tp = &t;
  }
  return futex_do_op(uaddr, op, (u32)regs->dx, tp, (u32 __user *)regs->di, (u32)regs->si, (u32)regs->bp);
}

static int futex_read_ts32(struct sec_nsec64 *ts, const void __user *u) {
  return get_old_timespec32(ts, (const struct old_timespec32 __user *)u);
}
static int futex_read_ts64(struct sec_nsec64 *ts, const void __user *u) {
  return get_timespec64(ts, (const struct user_timespec64 __user *)u);
}

extern "C" long sys_futex_time32(struct saved_regs *regs) { return futex_call(regs, futex_read_ts32); }
extern "C" long sys_futex(struct saved_regs *regs) { return futex_call(regs, futex_read_ts64); }

// ---- robust lists -----------------------------------------------------------------------

struct robust_list_head_user {
  // Bit 0 marks a PI futex and the other bits are the entry's address; pending uses the same
  // encoding. An empty list points back at the head itself.
  u32 first;
  // Signed distance from a list entry to its futex word. Added as u32 it wraps correctly: entry
  // 0x1010 with offset -16 gives 0x1000.
  s32 futex_offset;
  u32 pending;
};
static_assert(sizeof(struct robust_list_head_user) == 12);

extern "C" long sys_set_robust_list(struct saved_regs *regs) {
  if (!futex_cmpxchg_ok) return -ENOSYS;
  if (regs->cx != sizeof(struct robust_list_head_user)) return -EINVAL;
  // Only the address is stored; the list is first read when the task exits or execs.
  current_task->robust_head = (void *)regs->bx;
  return 0;
}

extern "C" long sys_get_robust_list(struct saved_regs *regs) {
  if (!futex_cmpxchg_ok) return -ENOSYS;
  int pid = (int)regs->bx;
  struct task_struct *task = current_task;
  if (pid) {
    task = task_lookup_in_own_ns_get(pid);
    if (!task) return -ESRCH;
  } else {
    // Both branches take a reference, so the single put at the end balances either way.
    task_ref_get(task);
  }
  long ret = -EPERM;
  u32 head = (u32)(unsigned long)READ_ONCE(task->robust_head);
  if (ptrace_access_allowed(task, PTRACE_MODE_READ_REALCREDS)) {
    u32 len = sizeof(struct robust_list_head_user);
    ret = (__put_user_4(len, (u32 __user *)regs->dx) || __put_user_4(head, (u32 __user *)regs->cx)) ? -EFAULT : 0;
  }
  task_ref_put(task);
  return ret;
}

static int futex_fetch_entry(u32 *entry, bool *pi, u32 uaddr) {
  u32 v;
  if (__get_user_4(&v, (u32 __user *)(unsigned long)uaddr)) return -EFAULT;
  *entry = v & ~1u;
  *pi = v & 1;
  return 0;
}

// Marks a dead owner's word and wakes a waiter: 0, or -1 to end the walk.
static int robust_futex_death(u32 uaddr, struct task_struct *task, bool pi, bool pending) {
  u32 __user *word = (u32 __user *)(unsigned long)uaddr;
  if (uaddr % sizeof(u32)) return -1;
  for (;;) {
    u32 val;
    if (__get_user_4(&val, word)) return -1;
    // The owner may have cleared the word and died before its wake call. One waiter is woken here,
    // or it could sleep forever.
    if (pending && !pi && !val) {
      futex_wake_core(word, FUTEX_FLAG_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
      return 0;
    }
    if ((val & FUTEX_TID_MASK) != (u32)task->thread_id) return 0;
    // The TID is dropped and the waiters bit kept: TID 1234 with FUTEX_WAITERS becomes
    // FUTEX_WAITERS | FUTEX_OWNER_DIED.
    u32 next = (val & FUTEX_WAITERS) | FUTEX_OWNER_DIED, seen;
    int err = futex_user_cmpxchg(&seen, word, val, next);
    if (err == -EFAULT) {
      u32 probe;
      if (__get_user_4(&probe, word) || __put_user_4(probe, word)) return -1;  // not writable
      continue;
    }
    if (seen != val) continue;
    // PI waiters are not woken here; futex_exit_pi_states hands them the lock through the
    // rt_mutex.
    if (!pi && (val & FUTEX_WAITERS)) futex_wake_core(word, FUTEX_FLAG_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
    return 0;
  }
}

// Walks the task's (the caller's) robust list, at most ROBUST_LIST_LIMIT entries.
static void robust_list_walk(struct task_struct *task) {
  if (!futex_cmpxchg_ok) return;
  u32 head = (u32)(unsigned long)task->robust_head;
  struct robust_list_head_user h;
  if (_copy_from_user(&h, (const void __user *)(unsigned long)head, sizeof(h))) return;
  u32 entry = h.first & ~1u, pending = h.pending & ~1u;
  bool pi = h.first & 1, pending_pi = h.pending & 1;
  // The list lives in user memory and may loop without reaching the head, so the limit guarantees
  // an end.
  for (int limit = ROBUST_LIST_LIMIT; entry != head && limit > 0; limit--) {
    u32 next;
    bool next_pi;
    // The next pointer is fetched before the word is marked, because a woken waiter may free or
    // reuse the entry. Its error is checked only afterwards, so the current word is still handled.
    int rc = futex_fetch_entry(&next, &next_pi, entry);
    // The pending entry may also be on the list; it is skipped here and handled once, after the
    // loop.
    if (entry != pending && robust_futex_death(entry + (u32)h.futex_offset, task, pi, false)) return;
    if (rc) return;
    entry = next;
    pi = next_pi;
    _cond_resched();
  }
  if (pending) robust_futex_death(pending + (u32)h.futex_offset, task, pending_pi, true);
}

static void futex_release(struct task_struct *task, unsigned int final_state) {
  mutex_lock(&task->futex_exit_lock);
  unsigned long flags;
  local_irq_save(flags);
  // While this is 1, pi_owner_attach returns -EBUSY and lockers block on futex_exit_lock until the
  // clean-up ends.
  task->futex_exit_state = 1;
  local_irq_restore(flags);
  if (task->robust_head) {
    robust_list_walk(task);
    task->robust_head = nullptr;
  }
  if (!list_empty(&task->owned_pi_states)) futex_exit_pi_states(task);
  // Must be set before the unlock: a locker released by the mutex retries at once and would
  // otherwise find 1 again.
  task->futex_exit_state = final_state;
  mutex_unlock(&task->futex_exit_lock);
}

// State 2 stays, so no new PI state is attached to the exiting task. After exec the state returns
// to 0, since the task lives on and may own PI futexes again.
void futex_exit_cleanup(struct task_struct *task) { futex_release(task, 2); }
void futex_exec_cleanup(struct task_struct *task) { futex_release(task, 0); }

void futex_exit_recursive_mark(struct task_struct *task) {
  // State 1 means the task failed inside futex_release and still holds the mutex. Without this
  // unlock, lockers in futex_wait_owner_exit would never wake.
  if (task->futex_exit_state == 1) mutex_unlock(&task->futex_exit_lock);
  task->futex_exit_state = 2;
}
