// The per-process records "status" (named lines), "stat" (one line of 52
// fields) and "statm" (seven page counts).
#include "nolvo/kernel.h"
#include "nolvo/cputime.h"
#include "nolvo/x86/bugs.h"
#include "nolvo/cred.h"
#include "nolvo/file.h"
#include "nolvo/fs_struct.h"
#include "nolvo/jiffies.h"
#include "nolvo/mm.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/signal.h"
#include "nolvo/string.h"
#include "nolvo/tty.h"
#include "nolvo/user_namespace.h"
#include "nolvo/user_struct.h"
#include "nolvo/workqueue.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/thread_state.h"
#include "internal.h"
#include "../../kernel/tasks/task_internal.h"

namespace {

// The position is the number of the highest set state bit counted from one, with slot 0 for no bit
// at all, so the order of the strings must follow the bit order. The first character of each
// string doubles as the one-letter state in the "stat" record.
const char *const proc_task_state_names[] = {
    "R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)",
    "X (dead)",    "Z (zombie)",   "P (parked)",     "I (idle)",
};

// Merges the scheduler state with the exit phase, and the highest set bit wins. A merged value of
// 0 gives slot 0, "R (running)"; 2 has 30 leading zeros, so 32 - 30 = 2, "D (disk sleep)"; 0x20
// gives slot 6, "Z (zombie)".
const char *task_state_text(const struct task_struct *task) {
  unsigned int state = ((unsigned int)READ_ONCE(task->state) | (unsigned int)READ_ONCE(task->exit_phase)) & 0x7f;
  // An uninterruptible sleep that does not count towards the load is shown as idle. 0x80 lies
  // outside the 0x7f mask, so this line alone can lead to slot 8.
  if ((READ_ONCE(task->state) & 0xfff) == (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)) state = 0x80;
  // __builtin_clz is undefined for 0, so the running case must be split off before the call.
  unsigned int index = state ? 32 - (unsigned int)__builtin_clz(state) : 0;
  return proc_task_state_names[index];
}

int task_store_bypass_state(const struct task_struct *task) {
  return x86_get_speculation_control((struct task_struct *)task, PR_SPEC_STORE_BYPASS);
}

// Reduces the wait channel to yes or no, so the "stat" record can print 1 or 0 in that field and
// not an address.
bool task_wait_channel_known(struct task_struct *task) { return x86_task_wait_channel(task) != 0; }

// A task that has begun to exit still counts here until its signal handler table is detached.
bool alive(const struct task_struct *task) { return READ_ONCE(task->exit_phase) == 0 || task->sighand; }

// Prints the set as 16 hex digits, with bit i standing for entry i of the handler table. A set
// holding just entry 1 reads 0000000000000002.
void put_sigset(struct seq_file *m, const char *header, u64 set) {
  seq_puts(m, header);
  seq_printf(m, "%016llx\n", (unsigned long long)set);
}

// The two 8-digit halves join into one 16-digit number, so the high half has to come first and
// both need their leading zeros.
void put_capset(struct seq_file *m, const char *header, kernel_cap_t cap) {
  seq_printf(m, "%s%08x%08x\n", header, (unsigned int)(cap >> 32), (unsigned int)cap);
}

// Prints the id the task has in the reader's namespace and in each one nested below it, down to
// its own. For a reader at level 1 and a pid at level 3 that is numbers[1], numbers[2] and
// numbers[3]. A null pid leaves the bare header.
void put_ns_ids(struct seq_file *m, const char *header, struct pid *pid, struct pid_namespace *ns) {
  seq_puts(m, header);
  if (pid)
    for (unsigned int level = ns->level; level <= pid->level; level++) seq_printf(m, "\t%d", pid->numbers[level].nr);
}

// Ignored and caught signals from the handler table: a handler of 1 is ignored.
void signal_dispositions(const struct sighand *sighand, u64 *ignored, u64 *caught) {
  *ignored = *caught = 0;
  // Bit i belongs to entry i. A null handler is the default action and lands in neither set.
  for (int i = 0; i < _NSIG; i++) {
    void *h = sighand->action[i].handler;
    if (h == (void *)1)
      *ignored |= 1ULL << i;
    else if (h)
      *caught |= 1ULL << i;
  }
}

// While a task is traced, notify_parent is taken as its tracer; an untraced task reports 0.
int tracer_pid(struct task_struct *task, struct pid_namespace *ns) {
  if (!task_traced(task) || !task->notify_parent) return 0;
  return __task_pid_nr_ns(task->notify_parent, PIDTYPE_PID, ns);
}

// Uses natural_parent rather than notify_parent, so a tracer does not appear as the parent. The
// thread group id is reported, which names the parent process whichever of its threads is linked.
int ppid_of(struct task_struct *task, struct pid_namespace *ns) {
  if (!alive(task) || !task->natural_parent) return 0;
  return task_tgid_nr_ns(task->natural_parent, ns);
}

// Prints the memory block of "status" in kB. Fields kept in pages are multiplied by 4, which
// relies on 4 KiB pages, while those in bytes are shifted right by 10. The caller must hold a
// reference on mm for the whole call.
void memory_lines(struct seq_file *m, struct mm_struct *mm) {
  unsigned long anon = get_mm_counter(mm, MM_ANONPAGES), file = get_mm_counter(mm, MM_FILEPAGES);
  unsigned long shmem = get_mm_counter(mm, MM_SHMEMPAGES);
  unsigned long rss = anon + file + shmem;
  // The stored peak may lag behind the current sum, so the larger one is taken; VmHWM is then
  // never below the VmRSS printed beside it.
  unsigned long hwm = max(mm->peak_rss, rss);
  unsigned long total = mm->total_pages;
  // The start is rounded down and the end up to whole pages. With 4 KiB pages, code from 0x401000
  // to 0x4025f0 counts as 0x403000 - 0x401000 = 0x2000 bytes, which is 8 kB.
  unsigned long text = (((mm->code_end + PAGE_SIZE - 1) & PAGE_MASK) - (mm->code_start & PAGE_MASK));
  // Capping text at the size of all executable pages keeps the unsigned subtraction for lib from
  // wrapping round to a huge value.
  if (text > (mm->exec_pages << PAGE_SHIFT)) text = mm->exec_pages << PAGE_SHIFT;
  unsigned long lib = (mm->exec_pages << PAGE_SHIFT) - text;
  const struct {
    const char *name;
    unsigned long long kb;
  } lines[] = {
      {"VmPeak:", (unsigned long long)max(mm->peak_total_pages, total) * 4},
      {"VmSize:", (unsigned long long)total * 4},
      {"VmLck:", (unsigned long long)mm->locked_pages * 4},
      {"VmPin:", 0},
      {"VmHWM:", (unsigned long long)hwm * 4},
      {"VmRSS:", (unsigned long long)rss * 4},
      {"RssAnon:", (unsigned long long)anon * 4},
      {"RssFile:", (unsigned long long)file * 4},
      {"RssShmem:", (unsigned long long)shmem * 4},
      {"VmData:", (unsigned long long)mm->data_pages * 4},
      {"VmStk:", (unsigned long long)mm->stack_pages * 4},
      {"VmExe:", (unsigned long long)text >> 10},
      {"VmLib:", (unsigned long long)lib >> 10},
      {"VmPTE:", (unsigned long long)atomic_long_read(&mm->pgtables_bytes) >> 10},
      {"VmSwap:", (unsigned long long)get_mm_counter(mm, MM_SWAPENTS) * 4},
  };
  for (const auto &l : lines) seq_printf(m, "%s\t%8llu kB\n", l.name, l.kb);
}

} // namespace

// Writes the task's name for both records: "status" asks for escaping, "stat" takes the name raw
// between parentheses. Workqueue workers get a longer name with a description, hence a buffer
// larger than TASK_COMM_LEN.
void proc_task_name_put(struct seq_file *m, struct task_struct *task, bool escape) {
  char name[64];
  if (task->flags & PF_WQ_WORKER) {
    task_comm_with_worker_desc(name, sizeof(name), task);
  } else {
    memcpy(name, task->comm, TASK_COMM_LEN);
    // The fixed-size field is copied whole, so the last byte is forced to 0 to make sure the loop
    // and seq_puts below find an end.
    name[TASK_COMM_LEN - 1] = 0;
  }
  if (!escape) {
    seq_puts(m, name);
    return;
  }
  // A raw newline would split the Name line in two. The backslash is doubled as well, so a reader
  // can tell an escaped newline from a name that really holds a backslash and an n.
  for (const char *p = name; *p; p++) {
    if (*p == '\n')
      seq_puts(m, "\\n");
    else if (*p == '\\')
      seq_puts(m, "\\\\");
    else
      seq_putc(m, *p);
  }
}

int proc_status_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task) {
  // Ids are translated for the user namespace of whoever opened the file, not of the task or the
  // current reader. Without a file the initial namespace is used.
  struct user_namespace *user_ns = m->file ? m->file->f_cred->userns : &init_user_ns;
  seq_puts(m, "Name:\t");
  proc_task_name_put(m, task, true);
  seq_putc(m, '\n');
  // The lock keeps task->fs from being detached between the test and the read. A task that has
  // already given up its fs has no Umask line.
  task_lock(task);
  if (task->fs) seq_printf(m, "Umask:\t%#04o\n", task->fs->umask);
  task_unlock(task);
  const struct cred *cred = task->objective_cred;
  seq_printf(m, "State:\t%s\nTgid:\t%d\nNgid:\t0\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\n", task_state_text(task),
             task_tgid_nr_ns(task, ns), __task_pid_nr_ns(task, PIDTYPE_PID, ns), ppid_of(task, ns),
             tracer_pid(task, ns));
  // The munged conversion turns an id with no mapping in user_ns into the overflow id, so the four
  // columns hold a valid number in any case.
  seq_printf(m, "Uid:\t%u\t%u\t%u\t%u\nGid:\t%u\t%u\t%u\t%u\n", from_kuid_munged(user_ns, cred->uid),
             from_kuid_munged(user_ns, cred->euid), from_kuid_munged(user_ns, cred->suid),
             from_kuid_munged(user_ns, cred->fsuid), from_kgid_munged(user_ns, cred->gid),
             from_kgid_munged(user_ns, cred->egid), from_kgid_munged(user_ns, cred->sgid),
             from_kgid_munged(user_ns, cred->fsgid));
  struct files_table *files = task->files;
  // FDSize is the capacity of the descriptor table, not the number of open files; it is 0 once the
  // table is gone.
  seq_printf(m, "FDSize:\t%u\nGroups:\t", files ? READ_ONCE(files->fdv)->max_fds : 0);
  // The groups one space apart, then one space after the last (or alone).
  if (cred->groups)
    for (int i = 0; i < cred->groups->count; i++)
      seq_put_decimal_ull(m, i ? " " : "", from_kgid_munged(user_ns, cred->groups->gid[i]));
  seq_putc(m, ' ');
  // put_ns_ids writes no line end, so each header starts with the newline that closes the line
  // before it, and the seq_putc after the fourth call closes the last one.
  put_ns_ids(m, "\nNStgid:", task_pid_ptr(task, PIDTYPE_TGID), ns);
  put_ns_ids(m, "\nNSpid:", task_pid_ptr(task, PIDTYPE_PID), ns);
  put_ns_ids(m, "\nNSpgid:", task_pid_ptr(task, PIDTYPE_PGID), ns);
  put_ns_ids(m, "\nNSsid:", task_pid_ptr(task, PIDTYPE_SID), ns);
  seq_putc(m, '\n');

  // Takes a reference on the address space, or gives null for a task without one, such as a kernel
  // thread. In that case the Vm lines, CoreDumping and THP_enabled are left out altogether.
  struct mm_struct *mm = get_task_mm(task);
  if (mm) {
    memory_lines(m, mm);
    seq_printf(m, "CoreDumping:\t%d\nTHP_enabled:\t%d\n", READ_ONCE(mm->core_state) ? 1 : 0, 0);
    mmput(mm);
  }

  // These defaults are printed when the handler table can no longer be locked, so the thread and
  // signal lines appear for an exited task too, filled with zeros.
  int threads = 0;
  unsigned int queued = 0;
  unsigned long limit = 0;
  u64 pending = 0, shared = 0, blocked = 0, ignored = 0, caught = 0;
  unsigned long flags;
  // Under this lock the signal state is copied into locals as one consistent picture; the
  // formatting waits until after the unlock, which keeps the locked stretch short.
  struct sighand *sighand = task_sighand_lock(task, &flags);
  if (sighand) {
    struct signal_group *sig = task->signal_group_ref;
    threads = sig->thread_count;
    // This counter belongs to the user and covers all of that user's tasks, while the limit beside
    // it in SigQ comes from this process.
    queued = (unsigned int)atomic_read(&cred->user->pending_signals);
    limit = sig->rlimits[RLIMIT_SIGPENDING].rlim_cur;
    pending = task->pending_signals;
    shared = sig->process_pending.signal;
    blocked = task->blocked_set;
    signal_dispositions(sighand, &ignored, &caught);
    task_sighand_unlock(sighand, flags);
  }
  seq_printf(m, "Threads:\t%d\nSigQ:\t%u/%lu\n", threads, queued, limit);
  put_sigset(m, "SigPnd:\t", pending);
  put_sigset(m, "ShdPnd:\t", shared);
  put_sigset(m, "SigBlk:\t", blocked);
  put_sigset(m, "SigIgn:\t", ignored);
  put_sigset(m, "SigCgt:\t", caught);

  put_capset(m, "CapInh:\t", cred->caps_inheritable);
  put_capset(m, "CapPrm:\t", cred->caps_permitted);
  put_capset(m, "CapEff:\t", cred->caps_effective);
  put_capset(m, "CapBnd:\t", cred->caps_bounding);
  put_capset(m, "CapAmb:\t", cred->caps_ambient);

  seq_printf(m, "NoNewPrivs:\t%u\nSeccomp:\t%d\nSeccomp_filters:\t%d\nSpeculation_Store_Bypass:\t",
             task->task_attr_flags & 1u, task->seccomp.mode, task->seccomp.filter_count);
  const char *ssb;
  // The results with the lowest bit set, 3, 5 and 9, give the texts about the thread. A value
  // without a case of its own, such as 2, ends up as "vulnerable".
  switch (task_store_bypass_state(task)) {
  case 0: ssb = "not vulnerable"; break;
  case 3: ssb = "thread vulnerable"; break;
  case 4: ssb = "globally mitigated"; break;
  case 5: ssb = "thread mitigated"; break;
  case 9: ssb = "thread force mitigated"; break;
  case -EINVAL: ssb = "unknown"; break;
  default: ssb = "vulnerable"; break;
  }
  seq_printf(m, "%s\n", ssb);
  // The mask is fixed at one CPU, number 0: a bitmap one bit wide prints as "1" and its list form
  // as "0".
  unsigned long cpus = 1;
  seq_printf(m, "Cpus_allowed:\t%*pb\nCpus_allowed_list:\t%*pbl\n", 1, &cpus, 1, &cpus);
  seq_printf(m, "voluntary_ctxt_switches:\t%lu\nnonvoluntary_ctxt_switches:\t%lu\n", task->voluntary_switches,
             task->involuntary_switches);
  return 0;
}

// Builds the "stat" line for one thread or, with whole set, for the process. Values are gathered
// first, mostly under the signal lock, then printed. Readers find fields by position, so a field
// with nothing to report still needs its placeholder and no field may move.
static int proc_stat_line(struct seq_file *m, struct pid_namespace *ns, struct task_struct *task, bool whole) {
  // A refusal does not fail the read; it only blanks the addresses, the saved registers, the wait
  // flag and the exit code.
  bool permitted = ptrace_access_allowed(task, PTRACE_MODE_READ_FSCREDS | PTRACE_MODE_NOAUDIT);
  struct mm_struct *mm = get_task_mm(task);
  // These stand when the handler table is already detached: -1 for group, session and terminal
  // group, and 0 for the rest.
  int ppid = 0, pgid = -1, sid = -1, tty_nr = 0, tty_pgrp = -1, threads = 0, exit_code = 0;
  unsigned long min_flt = task->min_flt, maj_flt = task->maj_flt, cmin_flt = 0, cmaj_flt = 0;
  u64 utime = task->user_time, stime = task->system_time, gtime = task->guest_time;
  u64 cutime = 0, cstime = 0, cgtime = 0, pending = 0, blocked = 0, ignored = 0, caught = 0;
  unsigned long rsslim = 0;
  unsigned long flags;
  struct sighand *sighand = task_sighand_lock(task, &flags);
  if (sighand) {
    struct signal_group *sig = task->signal_group_ref;
    if (sig->tty) {
      // The group comes with a reference, which put_pid gives back once its number has been read.
      struct pid *pgrp = tty_get_pgrp(sig->tty);
      tty_pgrp = pid_nr_ns(pgrp, ns);
      put_pid(pgrp);
      dev_t dev = tty_devnum(sig->tty);
      unsigned int major = dev >> 20, minor = dev & 0xfffff;
      // Repacks the number for user space: the low 8 minor bits, then the major from bit 8, then
      // the rest of the minor from bit 20. Major 136 and minor 300 give 0x2c | 0x8800 | 0x100000 =
      // 0x10882c.
      tty_nr = (int)((minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12));
    }
    threads = sig->thread_count;
    cmin_flt = sig->reaped_children.min_flt;
    cmaj_flt = sig->reaped_children.maj_flt;
    cutime = sig->reaped_children.user_time;
    cstime = sig->reaped_children.system_time;
    cgtime = sig->reaped_children.guest_time;
    if (whole) {
      struct task_struct *t;
      // The process totals start from what ended threads left behind and then add the live ones.
      // Without that start the counters would drop whenever a thread exits.
      utime = sig->dead_threads.user_time;
      stime = sig->dead_threads.system_time;
      gtime = sig->dead_threads.guest_time;
      min_flt = sig->dead_threads.min_flt;
      maj_flt = sig->dead_threads.maj_flt;
      for_each_thread(sig, t) {
        min_flt += t->min_flt;
        maj_flt += t->maj_flt;
        utime += t->user_time;
        stime += t->system_time;
        gtime += t->guest_time;
      }
    }
    pending = task->pending_signals;
    blocked = task->blocked_set;
    signal_dispositions(sighand, &ignored, &caught);
    rsslim = sig->rlimits[5].rlim_cur;
    // With the lock held the task still has its handler table, so ppid_of passes its alive test
    // even for a zombie.
    ppid = ppid_of(task, ns);
    pgid = __task_pid_nr_ns(task, PIDTYPE_PGID, ns);
    sid = __task_pid_nr_ns(task, PIDTYPE_SID, ns);
    // The time scaling below runs after the unlock but only on this path; a task whose table was
    // gone prints the raw times set at the top.
    task_sighand_unlock(sighand, flags);
    // User and system times as reported everywhere: scaled to the run time.
    if (whole) thread_group_cpu_times_scaled(task, &utime, &stime);
    else task_cputime_adjusted(task, &utime, &stime);
  }
  // A wait state describes a single thread, so the process record reports one only if the process
  // has no more than one.
  bool wchan = permitted && (!whole || threads <= 1) && task_wait_channel_known(task);
  unsigned long esp = 0, eip = 0;
  // Stack and instruction pointers are given only for a task that is exiting or dumping core; any
  // other task shows 0 for both.
  if (permitted && (task->flags & (PF_EXITING | PF_DUMPCORE)) && task->stack) {
    struct saved_regs *regs = task_pt_regs(task);
    esp = regs->sp;
    eip = regs->ip;
  }
  if (permitted) exit_code = task->exit_status;
  unsigned long vsize = 0, rss = 0;
  if (mm) {
    // The size is in bytes but rss stays in pages, as the two fields are printed.
    vsize = mm->total_pages << PAGE_SHIFT;
    rss = get_mm_rss(mm);
  }

  seq_put_decimal_ll(m, "", __task_pid_nr_ns(task, PIDTYPE_PID, ns));
  seq_puts(m, " (");
  proc_task_name_put(m, task, false);
  seq_puts(m, ") ");
  seq_putc(m, task_state_text(task)[0]);
  seq_put_decimal_ll(m, " ", ppid);
  seq_put_decimal_ll(m, " ", pgid);
  seq_put_decimal_ll(m, " ", sid);
  seq_put_decimal_ll(m, " ", tty_nr);
  seq_put_decimal_ll(m, " ", tty_pgrp);
  seq_put_decimal_ull(m, " ", task->flags);
  seq_put_decimal_ull(m, " ", min_flt);
  seq_put_decimal_ull(m, " ", cmin_flt);
  seq_put_decimal_ull(m, " ", maj_flt);
  seq_put_decimal_ull(m, " ", cmaj_flt);
  seq_put_decimal_ull(m, " ", nsec_to_user_ticks(utime));
  seq_put_decimal_ull(m, " ", nsec_to_user_ticks(stime));
  seq_put_decimal_ll(m, " ", (long long)nsec_to_user_ticks(cutime));
  seq_put_decimal_ll(m, " ", (long long)nsec_to_user_ticks(cstime));
  seq_put_decimal_ll(m, " ", task_priority_user_view(task));
  seq_put_decimal_ll(m, " ", task->nice_prio - 120);
  seq_put_decimal_ll(m, " ", threads);
  seq_put_decimal_ull(m, " ", 0);
  seq_put_decimal_ull(m, " ", nsec_to_user_ticks((u64)task->start_boottime_ns));
  seq_put_decimal_ull(m, " ", vsize);
  seq_put_decimal_ull(m, " ", rss);
  seq_put_decimal_ull(m, " ", rsslim);
  // The two code addresses have three forms: 0 without an address space, 1 when there is one the
  // reader may not inspect, and the real address otherwise.
  seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->code_start : 1) : 0);
  seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->code_end : 1) : 0);
  seq_put_decimal_ull(m, " ", (permitted && mm) ? mm->stack_start : 0);
  seq_put_decimal_ull(m, " ", esp);
  seq_put_decimal_ull(m, " ", eip);
  // The four signal fields carry only the low 31 bits of their sets; the full 64 bits are in
  // "status".
  seq_put_decimal_ull(m, " ", (u32)pending & 0x7fffffffu);
  seq_put_decimal_ull(m, " ", (u32)blocked & 0x7fffffffu);
  seq_put_decimal_ull(m, " ", (u32)ignored & 0x7fffffffu);
  seq_put_decimal_ull(m, " ", (u32)caught & 0x7fffffffu);
  seq_put_decimal_ull(m, " ", wchan ? 1 : 0);
  seq_put_decimal_ull(m, " ", 0);
  seq_put_decimal_ull(m, " ", 0);
  seq_put_decimal_ll(m, " ", task->exit_notify_signal);
  seq_put_decimal_ll(m, " ", 0);
  seq_put_decimal_ull(m, " ", task->rt_user_prio);
  seq_put_decimal_ull(m, " ", task->policy);
  seq_put_decimal_ull(m, " ", 0);
  seq_put_decimal_ull(m, " ", nsec_to_user_ticks(gtime));
  seq_put_decimal_ll(m, " ", (long long)nsec_to_user_ticks(cgtime));
  if (mm && permitted) {
    seq_put_decimal_ull(m, " ", mm->data_start);
    seq_put_decimal_ull(m, " ", mm->data_end);
    seq_put_decimal_ull(m, " ", mm->heap_start);
    seq_put_decimal_ull(m, " ", mm->arg_start);
    seq_put_decimal_ull(m, " ", mm->arg_end);
    seq_put_decimal_ull(m, " ", mm->env_start);
    seq_put_decimal_ull(m, " ", mm->env_end);
  } else {
    // Seven zeros replace the seven addresses, so the exit code stays field 52.
    seq_puts(m, " 0 0 0 0 0 0 0");
  }
  seq_put_decimal_ll(m, " ", exit_code);
  seq_putc(m, '\n');
  if (mm) mmput(mm);
  return 0;
}

// Counts faults and CPU time for this one thread only.
int proc_thread_stat_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task) {
  return proc_stat_line(m, ns, task, false);
}

// Counts faults and CPU time for the entire thread group, ended threads included.
int proc_process_stat_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task) {
  return proc_stat_line(m, ns, task, true);
}

// All values are page counts. A task without an address space gets seven zeros instead of an
// error, and the fifth and seventh fields are fixed at 0.
int proc_statm_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task) {
  struct mm_struct *mm = get_task_mm(task);
  if (!mm) {
    seq_puts(m, "0 0 0 0 0 0 0\n");
    return 0;
  }
  unsigned long shared = get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_SHMEMPAGES);
  unsigned long resident = shared + get_mm_counter(mm, MM_ANONPAGES);
  // Whole pages touched by the code: with 4 KiB pages, 0x400000 to 0x4025f0 is rounded to 0x403000
  // and counts as 3.
  unsigned long text = (((mm->code_end + PAGE_SIZE - 1) & PAGE_MASK) - (mm->code_start & PAGE_MASK)) >> PAGE_SHIFT;
  seq_printf(m, "%lu %lu %lu %lu 0 %lu 0\n", mm->total_pages, resident, shared, text,
             mm->data_pages + mm->stack_pages);
  mmput(mm);
  return 0;
}
