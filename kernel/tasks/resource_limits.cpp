// Resource limits (getrlimit, the old clamped form, setrlimit, prlimit64),
// resource usage, process times, system information, the file-creation
// mask and the processor query.
#include "nolvo/swap.h"
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/cputime.h"
#include "nolvo/fdtable.h"
#include "nolvo/fs_struct.h"
#include "nolvo/jiffies.h"
#include "nolvo/loadavg.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/posix-timers.h"
#include "nolvo/resource_usage.h"
#include "nolvo/sched/task.h"
#include "nolvo/syscalls.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"
#include "task_internal.h"

namespace {

// Serves the calls that read or change resource limits and report usage, times and system figures.
// Limit calls meet in limits_change, which validates, swaps and applies one rlimit of the signal
// group, while the wrappers convert between the kernel's long values and the 32-bit or 64-bit user
// layouts. Usage is collected by resource_usage_get from counters of reaped children, ended
// threads and live threads. The structs here fix the layouts seen by user space, and the asserts
// hold their sizes.
struct user_rlimit32 {
  u32 cur, max;
};
struct user_rlimit64 {
  u64 cur, max;
};
static_assert(sizeof(user_rlimit32) == 8 && sizeof(user_rlimit64) == 16);

struct user_tms {
  s32 utime, stime, cutime, cstime;
};
static_assert(sizeof(user_tms) == 16);

// The padding and reserved bytes are named fields, so the clearing in sysinfo_fill covers them and
// no stale stack contents reach user space.
struct user_sysinfo {
  s32 uptime;
  u32 loads[3];
  u32 totalram, freeram, sharedram, bufferram, totalswap, freeswap;
  u16 procs, pad;
  u32 totalhigh, freehigh, mem_unit;
  u8 reserved[8];
};
static_assert(sizeof(user_sysinfo) == 64 && __builtin_offsetof(user_sysinfo, procs) == 40 &&
              __builtin_offsetof(user_sysinfo, totalhigh) == 44 && __builtin_offsetof(user_sysinfo, mem_unit) == 52);

// Whole ticks, rounded down: with ticks of 10 ms, 25 ms gives 2.
s32 tms_ticks(u64 ns) { return (s32)(ns / (u64)TICK_NSEC); }


// The limit calls on another process: its ids must all be the caller's
// real ones, or the caller holds CAP_SYS_RESOURCE over its namespace.
bool prlimit_permitted(struct task_struct *task) {
  const struct cred *cred = current_cred(), *tcred = task->objective_cred;
  if (task == current_task) return true;
  if (cred->uid == tcred->euid && cred->uid == tcred->suid && cred->uid == tcred->uid &&
      cred->gid == tcred->egid && cred->gid == tcred->sgid && cred->gid == tcred->gid)
    return true;
  return ns_capable(tcred->userns, CAP_SYS_RESOURCE);
}

} // namespace

// Reads the old limit, sets a new one, or both; either pointer may be null. The limits belong to
// the signal group, so a change reaches all its threads. Returns -EINVAL for an unknown resource
// or a soft limit above the hard one, and -ESRCH for a task without a sighand.
int limits_change(struct task_struct *task, unsigned int resource, const struct rlimit *next, struct rlimit *old) {
  if (resource >= RLIM_NLIMITS) return -EINVAL;
  if (next) {
    if (next->rlim_cur > next->rlim_max) return -EINVAL;
    // The cap on open files binds everyone; not even CAP_SYS_RESOURCE gets past it.
    if (resource == RLIMIT_NOFILE && next->rlim_max > sysctl_nr_open) return -EPERM;
  }
  struct signal_group *sig = task->signal_group_ref;
  struct rlimit *lim = &sig->rlimits[resource];
  unsigned long flags;
  local_irq_save(flags);
  if (!task->sighand) {
    local_irq_restore(flags);
    return -ESRCH;
  }
  local_irq_restore(flags);
  // The capability check may sleep; nothing else changes limits meanwhile
  // on this one processor without preemption.
  if (next && next->rlim_max > lim->rlim_max && !capable(CAP_SYS_RESOURCE)) return -EPERM;
  local_irq_save(flags);
  // The old value is saved before the new one is stored, in one section with interrupts off, so
  // that `old` is exactly what was replaced.
  if (old) *old = *lim;
  if (next) *lim = *next;
  local_irq_restore(flags);
  // Storing the number alone would not enforce a CPU limit; the timer has to be set as well.
  // Infinity needs no timer.
  if (next && resource == RLIMIT_CPU && next->rlim_cur != RLIM_INFINITY)
    cpu_timer_apply_rlimit(task, next->rlim_cur);
  return 0;
}

static long getrlimit_common(unsigned int resource, void __user *dst, bool old_form) {
  struct rlimit r;
  int err = limits_change(current_task, resource, nullptr, &r);
  if (err) return err;
  struct user_rlimit32 u = {(u32)r.rlim_cur, (u32)r.rlim_max};
  if (old_form) {
    // The old form has signed 32-bit fields, so infinity, 0xffffffff here, is reported as
    // 0x7fffffff and does not turn into -1.
    if (u.cur > 0x7fffffffu) u.cur = 0x7fffffffu;
    if (u.max > 0x7fffffffu) u.max = 0x7fffffffu;
  }
  return _copy_to_user(dst, &u, sizeof(u)) ? -EFAULT : 0;
}

extern "C" long sys_getrlimit(struct saved_regs *regs) {
  return getrlimit_common((unsigned int)regs->bx, (void __user *)regs->cx, false);
}

extern "C" long sys_old_getrlimit(struct saved_regs *regs) {
  return getrlimit_common((unsigned int)regs->bx, (void __user *)regs->cx, true);
}

extern "C" long sys_setrlimit(struct saved_regs *regs) {
  struct user_rlimit32 u;
  if (_copy_from_user(&u, (const void __user *)regs->cx, sizeof(u))) return -EFAULT;
  struct rlimit r = {u.cur, u.max};
  return limits_change(current_task, (unsigned int)regs->bx, &r, nullptr);
}

// Sets and reads a limit in one call, for the caller (pid 0) or another process. The new value is
// read in before the task is looked up, and the old one is written last, so -EFAULT from that
// final copy comes after the change has taken effect.
extern "C" long sys_prlimit64(struct saved_regs *regs) {
  int pid = (int)regs->bx;
  unsigned int resource = (unsigned int)regs->cx;
  const struct user_rlimit64 __user *unew = (const struct user_rlimit64 __user *)regs->dx;
  struct user_rlimit64 __user *uold = (struct user_rlimit64 __user *)regs->si;
  struct rlimit next, old;
  if (unew) {
    struct user_rlimit64 u;
    if (_copy_from_user(&u, unew, sizeof(u))) return -EFAULT;
    // A value that does not fit in 32 bits is infinity.
    next.rlim_cur = (u.cur >> 32) ? RLIM_INFINITY : (unsigned long)u.cur;
    next.rlim_max = (u.max >> 32) ? RLIM_INFINITY : (unsigned long)u.max;
  }
  // Only a looked-up task carries a reference, which is why each put below depends on pid.
  struct task_struct *task = pid ? task_lookup_in_own_ns_get(pid) : current_task;
  if (!task) return -ESRCH;
  if (pid) {
    if (!prlimit_permitted(task)) {
      task_ref_put(task);
      return -EPERM;
    }
  }
  int err = limits_change(task, resource, unew ? &next : nullptr, uold ? &old : nullptr);
  if (pid) task_ref_put(task);
  if (err || !uold) return err;
  // The kernel's infinity is widened to all 64 bits; otherwise user space would take it for a
  // finite limit.
  struct user_rlimit64 u = {old.rlim_cur == RLIM_INFINITY ? ~0ULL : old.rlim_cur,
                            old.rlim_max == RLIM_INFINITY ? ~0ULL : old.rlim_max};
  return _copy_to_user(uold, &u, sizeof(u)) ? -EFAULT : 0;
}

// ---- usage --------------------------------------------------------------------------

static void usage_counters_add(struct rusage32 *r, const struct task_usage_totals &t) {
  r->minflt += (s32)t.min_flt;
  r->majflt += (s32)t.maj_flt;
  // Bytes become 512-byte blocks, rounded down for each source added: 4096 bytes count as 8, 300
  // bytes as 0.
  r->inblock += (s32)(t.io_accounting.read_bytes >> 9);
  r->oublock += (s32)(t.io_accounting.write_bytes >> 9);
  r->nvcsw += (s32)t.voluntary_switches;
  r->nivcsw += (s32)t.involuntary_switches;
}

static void usage_counters_add_task(struct rusage32 *r, const struct task_struct *t) {
  struct task_usage_totals own = {};
  task_usage_add(&own, t);
  usage_counters_add(r, own);
}

// Fills `r` for a thread, a process, its reaped children, or both of the latter. The record is
// cleared first, so a task whose sighand is gone yields zeros. RUSAGE_THREAD reports on the
// current task, whatever `task` is.
void resource_usage_get(struct task_struct *task, int who, struct rusage32 *r) {
  *r = {};
  struct signal_group *sig = task->signal_group_ref;
  u64 utime = 0, stime = 0;
  unsigned long maxrss = 0;
  if (who == RUSAGE_THREAD) {
    task_cputime_adjusted(current_task, &utime, &stime);
    usage_counters_add_task(r, current_task);
    maxrss = sig->maxrss;
  } else {
    unsigned long flags;
    struct sighand *sighand = task_sighand_lock(task, &flags);
    if (!sighand) return;
    if (who == RUSAGE_CHILDREN || who == RUSAGE_BOTH) {
      utime = sig->reaped_children.user_time;
      stime = sig->reaped_children.system_time;
      usage_counters_add(r, sig->reaped_children);
      maxrss = sig->children_maxrss;
    }
    if (who == RUSAGE_SELF || who == RUSAGE_BOTH) {
      // Threads that have ended left their counts in dead_threads; adding the live ones gives the
      // total for the process.
      usage_counters_add(r, sig->dead_threads);
      struct task_struct *t;
      list_for_each_entry(t, &sig->threads, signal_thread_link) usage_counters_add_task(r, t);
      // Peak memory is a maximum and not a sum, so for RUSAGE_BOTH the larger of the children's
      // and the process's own peak counts.
      if (maxrss < sig->maxrss) maxrss = sig->maxrss;
    }
    task_sighand_unlock(sighand, flags);
    if (who == RUSAGE_SELF || who == RUSAGE_BOTH) {
      u64 u, s;
      thread_group_cpu_times_scaled(task, &u, &s);
      utime += u;
      stime += s;
    }
  }
  r->utime = ns_to_kernel_old_timeval((s64)utime);
  r->stime = ns_to_kernel_old_timeval((s64)stime);
  if (who != RUSAGE_CHILDREN && task->mm) {
    // The current size is compared too, as the recorded peak may lag behind it. The children case
    // skips this, since this address space is not theirs.
    unsigned long rss = max(task->mm->peak_rss, get_mm_rss(task->mm));
    if (maxrss < rss) maxrss = rss;
  }
  // Pages to KiB: with 4096-byte pages, 2560 pages give 10240.
  r->maxrss = (s32)(maxrss * (PAGE_SIZE / 1024));
}

extern "C" long sys_getrusage(struct saved_regs *regs) {
  int who = (int)regs->bx;
  // RUSAGE_BOTH is for callers inside the kernel and is refused here.
  if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD) return -EINVAL;
  struct rusage32 r;
  resource_usage_get(current_task, who, &r);
  return _copy_to_user((void __user *)regs->cx, &r, sizeof(r)) ? -EFAULT : 0;
}

// A null buffer is allowed and just returns the tick counter, which is cut to 32 bits and so wraps
// around.
extern "C" long sys_times(struct saved_regs *regs) {
  struct user_tms __user *utms = (struct user_tms __user *)regs->bx;
  if (utms) {
    struct task_struct *cur = current_task;
    struct signal_group *sig = cur->signal_group_ref;
    u64 utime, stime;
    thread_group_cpu_times_scaled(cur, &utime, &stime);
    unsigned long flags;
    // Each total is 64 bits wide and takes two loads on this processor; with interrupts off the
    // values cannot change halfway.
    local_irq_save(flags);
    u64 cutime = sig->reaped_children.user_time, cstime = sig->reaped_children.system_time;
    local_irq_restore(flags);
    struct user_tms t = {tms_ticks(utime), tms_ticks(stime), tms_ticks(cutime),
                         tms_ticks(cstime)};
    if (_copy_to_user(utms, &t, sizeof(t))) return -EFAULT;
  }
  // Ticks and user clock ticks are both 1/100 s; the counter keeps its start value.
  return (long)(u32)get_jiffies_64();
}

static void sysinfo_fill(struct user_sysinfo *info) {
  *info = {};
  s64 up = ktime_get_boottime();
  // A started second counts as a full one: 5.2 s is reported as 6.
  info->uptime = (s32)(up / NSEC_PER_SEC + (up % NSEC_PER_SEC ? 1 : 0));
  // The load averages have 11 fractional bits and user space expects 16, so a load of 1.0 goes
  // from 2048 to 65536.
  for (int i = 0; i < 3; i++) info->loads[i] = (u32)(avenrun[i] << (16 - 11));
  info->procs = (u16)task_total;
  struct sysinfo_mem mem;
  si_meminfo(&mem);
  unsigned long swap_total, swap_free;
  swap_info_totals(&swap_total, &swap_free);
  u64 totalswap = swap_total, freeswap = swap_free;
  u32 unit = mem.mem_unit;
  u64 total = (u64)mem.totalram + totalswap;
  unsigned int shift = 0;
  // If RAM and swap together fit in 32 bits as bytes, all sizes are given in bytes with unit 1.
  // With 4096-byte units, 262144 of them (1 GiB) give a shift of 12. At 1048576 units the product
  // is 2^32, which no longer fits, so the counts stay in units and mem_unit says 4096. The loop
  // relies on the unit being a power of two.
  if (total * unit <= 0xffffffffULL) {
    while ((1u << shift) < unit) shift++;
    unit = 1;
  }
  info->totalram = (u32)((u64)mem.totalram << shift);
  info->freeram = (u32)((u64)mem.freeram << shift);
  info->sharedram = (u32)((u64)mem.sharedram << shift);
  info->bufferram = (u32)((u64)mem.bufferram << shift);
  info->totalswap = (u32)(totalswap << shift);
  info->freeswap = (u32)(freeswap << shift);
  info->totalhigh = (u32)((u64)mem.totalhigh << shift);
  info->freehigh = (u32)((u64)mem.freehigh << shift);
  info->mem_unit = unit;
}

extern "C" long sys_sysinfo(struct saved_regs *regs) {
  struct user_sysinfo info;
  sysinfo_fill(&info);
  return _copy_to_user((void __user *)regs->bx, &info, sizeof(info)) ? -EFAULT : 0;
}

extern "C" long sys_umask(struct saved_regs *regs) {
  struct task_fs *fs = current_task->fs;
  int old = fs->umask;
  // Only the nine permission bits are kept: 01022 is stored as 022. The previous mask is the
  // result, so the call cannot fail.
  fs->umask = (int)(regs->bx & 0777);
  return old;
}

// There is one processor, so both answers are 0. Either pointer may be null and is then skipped.
extern "C" long sys_getcpu(struct saved_regs *regs) {
  u32 __user *cpu = (u32 __user *)regs->bx;
  u32 __user *node = (u32 __user *)regs->cx;
  if (cpu && put_user(0u, cpu)) return -EFAULT;
  if (node && put_user(0u, node)) return -EFAULT;
  return 0;
}
