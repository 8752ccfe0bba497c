// The small per-process files: the memory views "mem", "environ", "auxv"
// and "cmdline"; the records "personality", "syscall", "limits" and
// "oom_score"; the settings "oom_adj", "oom_score_adj", "comm",
// "timerslack_ns" and "coredump_filter"; and the opening of the id-map
// files and "setgroups".
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs_perm.h"
#include "nolvo/gfp.h"
#include "nolvo/kstrtox.h"
#include "nolvo/libfs.h"
#include "nolvo/mm.h"
#include "nolvo/mmzone.h"
#include "nolvo/mutex.h"
#include "nolvo/oom.h"
#include "nolvo/printk.h"
#include "nolvo/read_write.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/syscall_snapshot.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_namespace.h"
#include "nolvo/user_pages.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/thread_state.h"
#include "internal.h"
#include "../../kernel/tasks/task_internal.h"

// The address space of the file's task with a users hold: null without one, -ESRCH when the task has gone.
static struct mm_struct *file_task_mm(struct file *file) {
  // The task reference is needed only while the address space is looked up. The users hold taken
  // from the task stands on its own afterwards, so the caller owes one mmput and nothing for the
  // task.
  struct task_struct *task = proc_inode_task(file_inode(file));
  if (!task) return (struct mm_struct *)ERR_PTR(-ESRCH);
  struct mm_struct *mm = get_task_mm(task);
  task_ref_put(task);
  return mm;
}

// ---- the memory views --------------------------------------------------------------------------

namespace {

// The access check is made here, once, with the mode the opener passes; later reads and writes use
// the stored mm without asking again. A null mm is not an error: it is stored as it is, and the
// read and write paths then return 0.
int mem_open_mode(struct inode *inode, struct file *file, unsigned int mode) {
  struct mm_struct *mm = proc_task_address_space_hold(inode, mode);
  if (IS_ERR(mm)) return (int)PTR_ERR(mm);
  file->private_data = mm;
  return 0;
}

int proc_mem_file_open(struct inode *inode, struct file *file) {
  int ret = mem_open_mode(inode, file, PTRACE_MODE_ATTACH);
  // The file position is used directly as an address in the other process, so the file is marked
  // to take offsets that would be negative as signed numbers.
  file->f_mode |= FM_UNSIGNED_OFFSET;
  return ret;
}
int proc_environ_open(struct inode *inode, struct file *file) { return mem_open_mode(inode, file, PTRACE_MODE_READ); }
int proc_auxv_open(struct inode *inode, struct file *file) { return mem_open_mode(inode, file, PTRACE_MODE_READ); }

int proc_mem_release(struct inode *inode, struct file *file) {
  struct mm_struct *mm = (struct mm_struct *)file->private_data;
  // This drops a hold on the mm structure, not on its users. An open file therefore doesn't keep
  // the process's memory alive, and this is why the readers must call mmget_not_zero before they
  // touch that memory.
  if (mm) mmdrop(mm);
  return 0;
}

// Moves data between the caller's buffer and the other address space through one kernel page, a
// chunk at a time. With 4096-byte pages, a count of 10000 goes as 4096, 4096 and 1808 bytes. A
// remote access may do less than the chunk; the loop then goes on from where it stopped.
ssize_t proc_mem_transfer(struct file *file, char *buf, size_t count, loff_t *ppos, bool write) {
  struct mm_struct *mm = (struct mm_struct *)file->private_data;
  if (!mm) return 0;
  char *page = (char *)__get_free_page(GFP_KERNEL);
  if (!page) return -ENOMEM;
  ssize_t copied = 0;
  // When the last user of the address space has gone, nothing is copied and the result is 0, which
  // a reader sees as the end of the file.
  if (mmget_not_zero(mm)) {
    unsigned long addr = (unsigned long)*ppos;
    while (count > 0) {
      size_t chunk = min(count, (size_t)PAGE_SIZE);
      // For a write the data must be in the page before the remote access; for a read the copy to
      // the caller comes after it, and only for the bytes really obtained.
      if (write && _copy_from_user(page, buf, chunk)) {
        copied = -EFAULT;
        break;
      }
      int got = remote_vm_access_by_mm(mm, addr, page, (int)chunk, GET_FORCE | (write ? GET_WRITE : 0));
      if (!got) {
        // An address that can't be reached gives -EIO only when nothing was moved before it. After
        // some progress the partial count is returned, and the next call starts at the failing
        // address.
        if (!copied) copied = -EIO;
        break;
      }
      if (!write && _copy_to_user(buf, page, (unsigned long)got)) {
        copied = -EFAULT;
        break;
      }
      buf += got;
      addr += (unsigned long)got;
      copied += got;
      count -= (size_t)got;
    }
    *ppos = (loff_t)addr;
    // The users hold is given back here, while the structure hold from open stays until release.
    mmput(mm);
  }
  free_page((unsigned long)page);
  return copied;
}

ssize_t proc_mem_read(struct file *file, char *buf, size_t count, loff_t *ppos) {
  return proc_mem_transfer(file, buf, count, ppos, false);
}
// The cast drops const because both directions share one function; with write set, the buffer is
// only read from.
ssize_t proc_mem_write(struct file *file, const char *buf, size_t count, loff_t *ppos) {
  return proc_mem_transfer(file, (char *)buf, count, ppos, true);
}

// Seeking works from the start (0) or from the current position (1). Seeking from the end is
// refused, as an address space has no file size to count from.
loff_t proc_mem_llseek(struct file *file, loff_t offset, int whence) {
  switch (whence) {
  case 0: file->f_pos = offset; break;
  case 1: file->f_pos += offset; break;
  default: return -EINVAL;
  }
  return file->f_pos;
}

ssize_t proc_environ_read(struct file *file, char *buf, size_t count, loff_t *ppos) {
  struct mm_struct *mm = (struct mm_struct *)file->private_data;
  // Both an absent address space and an env_end of zero read as an empty file.
  if (!mm || !mm->env_end) return 0;
  char *page = (char *)__get_free_page(GFP_KERNEL);
  if (!page) return -ENOMEM;
  ssize_t ret = 0;
  if (mmget_not_zero(mm)) {
    // The two bounds are taken under the lock so that they belong together; a start from before a
    // change paired with an end from after it would give a wrong length.
    spin_lock(&mm->arg_lock);
    unsigned long start = mm->env_start, end = mm->env_end;
    spin_unlock(&mm->arg_lock);
    unsigned long offset = (unsigned long)*ppos;
    while (count > 0 && offset < end - start) {
      // The chunk is bounded by the request, by the page and by what is left of the area. With
      // start 0x1000, end 0x1800 and offset 0x700, at most 0x100 bytes are read, and the next turn
      // ends the loop.
      size_t chunk = min(min(count, (size_t)PAGE_SIZE), (size_t)(end - start - offset));
      int got = remote_vm_access_by_mm(mm, start + offset, page, (int)chunk, GET_ANON);
      // A failed remote read isn't reported as an error: the call returns what was copied before
      // it, or 0.
      if (got <= 0) break;
      if (_copy_to_user(buf, page, (unsigned long)got)) {
        ret = -EFAULT;
        break;
      }
      ret += got;
      buf += got;
      offset += (unsigned long)got;
      count -= (size_t)got;
    }
    *ppos = (loff_t)offset;
    mmput(mm);
  }
  free_page((unsigned long)page);
  return ret;
}

// The vector is a list of pairs, type then value, ended by a pair of type 0. No users hold is
// taken, since the data comes from the mm structure itself and not from the process's memory.
ssize_t proc_auxv_read(struct file *file, char *buf, size_t count, loff_t *ppos) {
  struct mm_struct *mm = (struct mm_struct *)file->private_data;
  if (!mm) return 0;
  size_t words = 0;
  while (words + 2 <= MM_SAVED_AUXV_WORDS) {
    // The count is raised before the type is tested, so the ending pair is part of the output.
    // With types 6 and 0 the count goes 2, then 4, and 4 words are offered.
    words += 2;
    if (!mm->saved_auxv[words - 2]) break;
  }
  return simple_read_from_buffer(buf, count, ppos, mm->saved_auxv, words * sizeof(unsigned long));
}

// The argument area of a process whose title was rewritten over its end.
ssize_t cmdline_rewritten(struct mm_struct *mm, unsigned long start, char *buf, size_t count, loff_t pos,
                          char *page) {
  // The title is read from its start on every call, whatever the position, because its end can
  // only be found by looking for the zero byte. It is therefore limited to one page.
  if (pos >= (loff_t)PAGE_SIZE) return 0;
  int got = remote_vm_access_by_mm(mm, start, page, PAGE_SIZE, GET_FORCE);
  if (got <= 0) return -EFAULT;
  size_t len = strnlen(page, (size_t)got);
  // The terminating zero is counted when it was found within the bytes read. For "title" the
  // length is 5 and becomes 6, so a read at position 2 returns at most 4 bytes.
  if (len < (size_t)got) len++;
  // Past the title's end the file ends, though the old argument area goes on.
  if ((size_t)pos >= len) return 0;
  size_t n = min(count, len - (size_t)pos);
  if (_copy_to_user(buf, page + pos, n)) return -EFAULT;
  return (ssize_t)n;
}

ssize_t proc_cmdline_read(struct file *file, char *buf, size_t count, loff_t *ppos) {
  struct mm_struct *mm = file_task_mm(file);
  // A task without an address space reads as an empty file, while a task that has gone gives
  // -ESRCH. From here on, each exit must pass through the label below to drop the users hold.
  if (IS_ERR_OR_NULL(mm)) return PTR_ERR_OR_ZERO(mm);
  ssize_t ret = 0;
  char *page = nullptr;
  if (!mm->env_end) goto out;
  {
    // The inner block ends the scope of these locals before the label, as C++ doesn't let a goto
    // jump past initialised variables into their scope. All four bounds are copied under one hold
    // of the lock so that they match each other.
    spin_lock(&mm->arg_lock);
    unsigned long arg_start = mm->arg_start, arg_end = mm->arg_end;
    unsigned long env_start = mm->env_start, env_end = mm->env_end;
    spin_unlock(&mm->arg_lock);
    if (arg_start >= arg_end) goto out;
    // The environment counts only when it begins exactly where the arguments end, as a title can
    // then run on into it. With arguments 0x1000 to 0x1040 and environment 0x1040 to 0x1100 the
    // length is 0x100; with a gap between them it is 0x40.
    if (env_start != arg_end || env_end < env_start) env_start = env_end = arg_end;
    unsigned long len = env_end - arg_start;
    loff_t pos = *ppos;
    if (pos >= (loff_t)len || !count) goto out;
    if (count > len - (unsigned long)pos) count = len - (size_t)pos;
    page = (char *)__get_free_page(GFP_KERNEL);
    if (!page) {
      ret = -ENOMEM;
      goto out;
    }
    char last = 0;
    // An untouched argument area ends with the zero of its last string. A nonzero last byte means
    // that the process wrote over it, so the area's end no longer marks the end of the text. If
    // the byte can't be read, the plain path is taken.
    if (remote_vm_access_by_mm(mm, arg_end - 1, &last, 1, GET_FORCE) == 1 && last) {
      ret = cmdline_rewritten(mm, arg_start, buf, count, pos, page);
    } else {
      unsigned long addr = arg_start + (unsigned long)pos;
      // The count may still include the environment's length here, so the loop has its own stop at
      // the end of the arguments. Zeros between the arguments are copied as they are.
      while (count > 0 && addr < arg_end) {
        size_t chunk = min(min(count, (size_t)PAGE_SIZE), (size_t)(arg_end - addr));
        int got = remote_vm_access_by_mm(mm, addr, page, (int)chunk, GET_FORCE);
        if (got <= 0) break;
        if (_copy_to_user(buf, page, (unsigned long)got)) {
          // A fault after some bytes were delivered keeps their count; the error is returned only
          // when there was no progress.
          if (!ret) ret = -EFAULT;
          break;
        }
        ret += got;
        buf += got;
        addr += (unsigned long)got;
        count -= (size_t)got;
      }
    }
    // The rewritten path returns its count without touching the position, so both paths advance it
    // here, and an error leaves it unchanged.
    if (ret > 0) *ppos += ret;
  }
out:
  // The early exits arrive before the page was allocated, with page still null.
  if (page) free_page((unsigned long)page);
  mmput(mm);
  return ret;
}

} // namespace

const struct file_ops proc_mem_file_ops = {
    .llseek = proc_mem_llseek,
    .read = proc_mem_read,
    .write = proc_mem_write,
    .open = proc_mem_file_open,
    .release = proc_mem_release,
};
const struct file_ops proc_environ_file_ops = {
    .llseek = generic_file_llseek, .read = proc_environ_read, .open = proc_environ_open, .release = proc_mem_release};
const struct file_ops proc_auxv_file_ops = {
    .llseek = generic_file_llseek, .read = proc_auxv_read, .open = proc_auxv_open, .release = proc_mem_release};
// There is no open or release method, as nothing is kept between calls: the task and its address
// space are looked up anew for each read.
const struct file_ops proc_cmdline_file_ops = {.llseek = generic_file_llseek, .read = proc_cmdline_read};

// ---- records -----------------------------------------------------------------------------------

// Takes the group's exec lock and checks attach-trace access: 0 with the lock held, or an error.
static int exec_locked_attach_check(struct task_struct *task) {
  struct rwsem *lock = &task->signal_group_ref->exec_update_lock;
  // The wait can be broken by a signal, in which case the error is passed on and the lock isn't
  // held.
  int err = down_read_interruptible(lock);
  if (err) return err;
  // The check is made with the lock already held, so an exec can't change the task's credentials
  // between the check and the caller's reading of the record.
  if (!ptrace_access_allowed(task, PTRACE_MODE_ATTACH_FSCREDS)) {
    // Callers unlock only after a result of 0, so the refusal has to release the lock itself.
    up_read(lock);
    return -EPERM;
  }
  return 0;
}

int proc_personality_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task) {
  int err = exec_locked_attach_check(task);
  if (err) return err;
  seq_printf(m, "%08x\n", task->personality);
  up_read(&task->signal_group_ref->exec_update_lock);
  return 0;
}

// Prints one of three forms: "running" when no snapshot could be taken, the number with stack and
// instruction pointers when the number is negative, or the number, six arguments and both
// pointers. The exec lock is held until the line is made.
int proc_syscall_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task) {
  int err = exec_locked_attach_check(task);
  if (err) return err;
  struct syscall_snapshot snap;
  if (task_syscall_snapshot(task, &snap))
    seq_puts(m, "running\n");
  else if (snap.number < 0)
    seq_printf(m, "%d 0x%llx 0x%llx\n", snap.number, snap.user_sp, snap.user_ip);
  else
    seq_printf(m, "%d 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx\n", snap.number, snap.args[0],
               snap.args[1], snap.args[2], snap.args[3], snap.args[4], snap.args[5], snap.user_sp, snap.user_ip);
  up_read(&task->signal_group_ref->exec_update_lock);
  return 0;
}

// Indexed by resource number, so the order of the rows must follow the RLIMIT constants. A null
// unit marks a limit that has no unit, and its line ends after the hard limit.
static const struct {
  const char *name, *unit;
} proc_limit_names[RLIM_NLIMITS] = {
    {"Max cpu time", "seconds"},     {"Max file size", "bytes"},         {"Max data size", "bytes"},
    {"Max stack size", "bytes"},     {"Max core file size", "bytes"},    {"Max resident set", "bytes"},
    {"Max processes", "processes"},  {"Max open files", "files"},        {"Max locked memory", "bytes"},
    {"Max address space", "bytes"},  {"Max file locks", "locks"},        {"Max pending signals", "signals"},
    {"Max msgqueue size", "bytes"},  {"Max nice priority", nullptr},     {"Max realtime priority", nullptr},
    {"Max realtime timeout", "us"},
};

int proc_limits_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task) {
  struct rlimit rl[RLIM_NLIMITS];
  unsigned long flags;
  struct sighand *sighand = task_sighand_lock(task, &flags);
  // A task without signal handling state any more gives an empty file and no error.
  if (!sighand) return 0;
  // All limits are copied under the lock and formatted after it, so the table shows one moment and
  // no printing is done with the lock held.
  memcpy(rl, task->signal_group_ref->rlimits, sizeof(rl));
  task_sighand_unlock(sighand, flags);
  seq_puts(m, "Limit                     Soft Limit           Hard Limit           Units     \n");
  for (int i = 0; i < RLIM_NLIMITS; i++) {
    // The largest value stands for no limit and is shown as a word; the field widths match the
    // columns of the heading.
    if (rl[i].rlim_cur == RLIM_INFINITY)
      seq_printf(m, "%-25s %-20s ", proc_limit_names[i].name, "unlimited");
    else
      seq_printf(m, "%-25s %-20lu ", proc_limit_names[i].name, rl[i].rlim_cur);
    if (rl[i].rlim_max == RLIM_INFINITY)
      seq_printf(m, "%-20s ", "unlimited");
    else
      seq_printf(m, "%-20lu ", rl[i].rlim_max);
    if (proc_limit_names[i].unit)
      seq_printf(m, "%-10s\n", proc_limit_names[i].unit);
    else
      seq_putc(m, '\n');
  }
  return 0;
}

int proc_oom_score_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task) {
  unsigned long total = oom_total_pages();
  long badness = oom_badness_score(task, total);
  // The badness is scaled to thousandths of the total and then moved into a range without negative
  // values. A badness of half the total gives 500, then (2000 + 1000) / 3 = 1000; a badness of 0
  // gives 666. Ineligible tasks show 0.
  long shown = badness == OOM_NOT_ELIGIBLE ? 0 : (2000 + (long)((long long)badness * 1000 / (long)total) * 2) / 3;
  seq_printf(m, "%lu\n", (unsigned long)shown);
  return 0;
}

// ---- the OOM adjustment ------------------------------------------------------------------------

namespace {

// Serialises writers of the adjustment, so that the permission test against the old values and the
// stores that follow form one step. The read path doesn't take it.
DEFINE_MUTEX(oom_adj_mutex);

// Sets the adjustment for the process and for others that share its memory. The old interface
// needs the capability to go below the current value; the new one needs it only to go below the
// recorded minimum.
int proc_oom_adjust_set(struct task_struct *task, int value, bool legacy) {
  static bool legacy_warned;
  mutex_lock(&oom_adj_mutex);
  struct signal_group *sig = task->signal_group_ref;
  int err = 0;
  if (legacy) {
    // The flag is tested and set under the mutex, so the warning is printed once.
    if (!legacy_warned) {
      legacy_warned = true;
      pr_warn("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
              current_task->comm, task_pid_vnr(current_task), task_pid_vnr(task), task_pid_vnr(task));
    }
    if (value < sig->oom_score_adj && !capable(CAP_SYS_RESOURCE)) err = -EACCES;
  } else if (value < sig->oom_score_adj_min && !capable(CAP_SYS_RESOURCE)) {
    err = -EACCES;
  }
  if (!err) {
    struct mm_struct *shared = nullptr;
    // A vfork child runs on its parent's memory for a while, so its setting is kept to itself and
    // isn't spread to the parent.
    if (!task->vfork_completion) {
      // Any live thread of the process: its first one may have ended while others run on.
      unsigned long flags;
      local_irq_save(flags);
      struct task_struct *live = oom_find_task_mm(task);
      struct mm_struct *mm = live ? get_task_mm(live) : nullptr;
      local_irq_restore(flags);
      // The hold is kept only when the address space is marked as used by several processes;
      // otherwise it is dropped at once and the walk over all tasks is skipped.
      if (mm && (mm->state_flags & (1UL << MMF_MULTIPROCESS)))
        shared = mm;
      else if (mm)
        mmput(mm);
    }
    // The minimum moves only with a privileged write through the new interface. If such a write
    // sets 200, an unprivileged writer may raise the value to 500 and return to 200, but 199 gives
    // -EACCES.
    bool set_min = !legacy && capable(CAP_SYS_RESOURCE);
    sig->oom_score_adj = (s16)value;
    if (set_min) sig->oom_score_adj_min = (s16)value;
    if (shared) {
      unsigned long flags;
      local_irq_save(flags);
      struct task_struct *p;
      list_for_each_entry(p, &init_task.all_tasks_link, all_tasks_link) {
        // Skips kernel threads, the global init, the process already set above, and vfork
        // children, which keep their own value for the reason given earlier.
        if (p->flags & PF_KTHREAD || task_is_global_init(p) || same_thread_group(p, task) || p->vfork_completion)
          continue;
        if (!oom_process_shares_mm(p, shared)) continue;
        p->signal_group_ref->oom_score_adj = (s16)value;
        if (set_min) p->signal_group_ref->oom_score_adj_min = (s16)value;
      }
      local_irq_restore(flags);
      // This may be the last hold and tear the address space down, so it waits until interrupts
      // are on again.
      mmput(shared);
    }
  }
  mutex_unlock(&oom_adj_mutex);
  return err;
}

// Copies at most 12 bytes of a number written by the caller: the parsed value or an error.
int parse_written_int(const char *buf, size_t count, int *value) {
  // One byte more than can be copied and filled with zeros, so the text is terminated even at the
  // full 12 bytes.
  char text[13] = {};
  if (count > 12) count = 12;
  if (_copy_from_user(text, buf, count)) return -EFAULT;
  // Trimming removes the newline that a shell's echo adds. Base 0 also accepts hexadecimal with 0x
  // and octal with a leading 0.
  return kstrtoint(strim(text), 0, value);
}

ssize_t oom_write(struct file *file, const char *buf, size_t count, bool legacy) {
  int v;
  int err = parse_written_int(buf, count, &v);
  if (err) return err;
  if (legacy) {
    if (v < -17 || v > 15) return -EINVAL;
    // The old range of -17 to 15 is stretched to -1000 to 1000. The top value needs its own case,
    // since 15 * 1000 / 17 is only 882. Division drops the fraction, so 8 is stored as 470.
    v = v == 15 ? 1000 : v * 1000 / 17;
  } else if (v < -1000 || v > 1000) {
    return -EINVAL;
  }
  struct task_struct *task = proc_inode_task(file_inode(file));
  if (!task) return -ESRCH;
  err = proc_oom_adjust_set(task, v, legacy);
  task_ref_put(task);
  // No more than the 12 bytes that were looked at are reported as written.
  return err ? err : (ssize_t)min(count, (size_t)12);
}

ssize_t oom_read(struct file *file, char *buf, size_t count, loff_t *ppos, bool legacy) {
  struct task_struct *task = proc_inode_task(file_inode(file));
  if (!task) return -ESRCH;
  int adj = task->signal_group_ref->oom_score_adj;
  task_ref_put(task);
  char text[13];
  int len;
  if (legacy) {
    // The reverse scaling also drops the fraction, so a stored 470 shows as 7. High values can
    // pass the old maximum: 950 gives 16 and is cut to 15.
    int v = adj == 1000 ? 15 : adj * 17 / 1000;
    if (v > 15) v = 15;
    len = scnprintf(text, sizeof(text), "%d\n", v);
  } else {
    len = scnprintf(text, sizeof(text), "%hd\n", (short)adj);
  }
  return simple_read_from_buffer(buf, count, ppos, text, (size_t)len);
}

ssize_t proc_oom_adj_read(struct file *f, char *b, size_t c, loff_t *p) { return oom_read(f, b, c, p, true); }
ssize_t proc_oom_adj_write(struct file *f, const char *b, size_t c, loff_t *) { return oom_write(f, b, c, true); }
ssize_t proc_oom_score_adj_read(struct file *f, char *b, size_t c, loff_t *p) { return oom_read(f, b, c, p, false); }
ssize_t proc_oom_score_adj_write(struct file *f, const char *b, size_t c, loff_t *) {
  return oom_write(f, b, c, false);
}

} // namespace

const struct file_ops proc_oom_adj_file_ops = {
    .llseek = generic_file_llseek, .read = proc_oom_adj_read, .write = proc_oom_adj_write};
const struct file_ops proc_oom_score_adj_file_ops = {
    .llseek = default_llseek, .read = proc_oom_score_adj_read, .write = proc_oom_score_adj_write};

// ---- comm, timerslack_ns, coredump_filter ------------------------------------------------------

namespace {

// The seq_file carries the inode rather than the task, so the task is looked up at each show and
// an open file doesn't keep it alive.
int proc_comm_show(struct seq_file *m, void *v) {
  struct task_struct *task = proc_inode_task((struct inode *)m->private_data);
  if (!task) return -ESRCH;
  proc_task_name_put(m, task, false);
  seq_putc(m, '\n');
  task_ref_put(task);
  return 0;
}
int proc_comm_open(struct inode *inode, struct file *file) { return single_open(file, proc_comm_show, inode); }

ssize_t proc_comm_write(struct file *file, const char *buf, size_t count, loff_t *ppos) {
  char name[TASK_COMM_LEN] = {};
  // Longer names are cut to leave the last byte zero, yet the whole count is reported on success,
  // so the caller doesn't send the rest as a second name.
  size_t n = min(count, sizeof(name) - 1);
  if (_copy_from_user(name, buf, n)) return -EFAULT;
  struct task_struct *task = proc_inode_task(file_inode(file));
  if (!task) return -ESRCH;
  // Only a thread of the same process may rename the task, whatever the file mode allowed at open.
  bool same = same_thread_group(current_task, task);
  if (same) task_set_command_name(task, name, false);
  task_ref_put(task);
  return same ? (ssize_t)count : -EINVAL;
}

int proc_thread_comm_permission(struct inode *inode, int mask) {
  struct task_struct *task = proc_inode_task(inode);
  if (!task) return -ESRCH;
  bool same = same_thread_group(current_task, task);
  task_ref_put(task);
  // Threads of one process may read and write each other's names regardless of the mode bits;
  // execute requests and other callers go through the ordinary check.
  if (same && !(mask & AM_EXEC)) return 0;
  return generic_permission(inode, mask);
}

// A task may see its own value; for another task the capability is needed in the user namespace of
// that task, not in the caller's. The write method below applies the same rule in its own test, so
// the two must be changed together.
bool timerslack_allowed(struct task_struct *task) {
  return task == current_task || ns_capable(task->objective_cred->userns, CAP_SYS_NICE);
}

int proc_timerslack_show(struct seq_file *m, void *v) {
  struct task_struct *task = proc_inode_task((struct inode *)m->private_data);
  if (!task) return -ESRCH;
  int ret = 0;
  if (timerslack_allowed(task))
    seq_printf(m, "%llu\n", (unsigned long long)task->timer_slack_ns);
  else
    ret = -EPERM;
  task_ref_put(task);
  return ret;
}
int proc_timerslack_open(struct inode *inode, struct file *file) {
  return single_open(file, proc_timerslack_show, inode);
}

// Copies a number the caller wrote (at most 31 bytes used) into text.
int copy_written_number(char *text, size_t size, const char *buf, size_t count) {
  // One byte is left for the terminator, which is set by hand because the callers' buffers aren't
  // cleared.
  size_t n = min(count, size - 1);
  if (_copy_from_user(text, buf, n)) return -EFAULT;
  text[n] = 0;
  return 0;
}

ssize_t proc_timerslack_write(struct file *file, const char *buf, size_t count, loff_t *ppos) {
  char text[32];
  int err = copy_written_number(text, sizeof(text), buf, count);
  if (err) return err;
  unsigned long long slack;
  err = kstrtoull(strim(text), 10, &slack);
  if (err) return err;
  struct task_struct *task = proc_inode_task(file_inode(file));
  if (!task) return -ESRCH;
  if (task != current_task && !ns_capable(task->objective_cred->userns, CAP_SYS_NICE)) {
    task_ref_put(task);
    return -EPERM;
  }
  // Writing 0 restores the task's default slack instead of storing a zero.
  task->timer_slack_ns = slack ? slack : task->default_timer_slack_ns;
  task_ref_put(task);
  return (ssize_t)count;
}

ssize_t proc_coredump_filter_read(struct file *file, char *buf, size_t count, loff_t *ppos) {
  struct mm_struct *mm = file_task_mm(file);
  if (IS_ERR_OR_NULL(mm)) return PTR_ERR_OR_ZERO(mm);
  char text[12];
  // The filter's bits begin at bit 2 of the state flags and are shown from bit 0. With flags 2 and
  // 3 set, 0xc becomes "00000003".
  int len = scnprintf(text, sizeof(text), "%08lx\n", (mm->state_flags & MMF_DUMP_FILTER_MASK) >> 2);
  mmput(mm);
  return simple_read_from_buffer(buf, count, ppos, text, (size_t)len);
}

ssize_t proc_coredump_filter_write(struct file *file, const char *buf, size_t count, loff_t *ppos) {
  char text[32];
  int err = copy_written_number(text, sizeof(text), buf, count);
  if (err) return err;
  unsigned int value;
  err = kstrtouint(strim(text), 0, &value);
  if (err) return err;
  struct mm_struct *mm = file_task_mm(file);
  // A task without an address space is an error for a write, though the same case reads as an
  // empty file.
  if (IS_ERR_OR_NULL(mm)) return -ESRCH;
  // Bits 0 to 8 of the value go to flags 2 to 10, and higher bits of the value are ignored.
  // Writing 0x33 sets flags 2, 3, 6 and 7 and clears the other five.
  for (unsigned int bit = 0; bit < 9; bit++) {
    unsigned long flag = 1UL << (bit + 2);
    if (value & (1u << bit))
      mm->state_flags |= flag;
    else
      mm->state_flags &= ~flag;
  }
  mmput(mm);
  return (ssize_t)count;
}

} // namespace

const struct file_ops proc_comm_file_ops = {
    .llseek = seq_lseek, .read = seq_read, .write = proc_comm_write, .open = proc_comm_open, .release = single_release};
const struct inode_ops proc_thread_comm_inode_ops = {.permission = proc_thread_comm_permission,
                                                     .setattr = proc_task_setattr};
const struct file_ops proc_timerslack_file_ops = {.llseek = seq_lseek,
                                                  .read = seq_read,
                                                  .write = proc_timerslack_write,
                                                  .open = proc_timerslack_open,
                                                  .release = single_release};
const struct file_ops proc_coredump_filter_file_ops = {
    .llseek = generic_file_llseek, .read = proc_coredump_filter_read, .write = proc_coredump_filter_write};

// ---- id maps and setgroups ---------------------------------------------------------------------

namespace {

// The state of one open map file. It owns a reference to the namespace from open to release, and
// holds the one line that start or next has made until show prints it.
struct id_map_state {
  struct user_namespace *ns;
  enum id_map_kind kind;
  int len;
  char line[40];
};

// The position is the index of the map entry. Ids are shown as seen from the user namespace of
// whoever opened the file, not of whoever reads it. A length of 0 or less ends the sequence.
void *id_map_line(struct seq_file *m, loff_t index) {
  struct id_map_state *st = (struct id_map_state *)m->private_data;
  st->len = id_map_show(st->ns, st->kind, m->file->f_cred->userns, (u32)index, st->line, sizeof(st->line));
  return st->len > 0 ? st->line : nullptr;
}
void *id_map_start(struct seq_file *m, loff_t *pos) { return id_map_line(m, *pos); }
void *id_map_next(struct seq_file *m, void *v, loff_t *pos) { return id_map_line(m, ++*pos); }
// Nothing is locked or allocated by start, so there is nothing to undo.
void id_map_stop(struct seq_file *m, void *v) {}
int id_map_seq_show(struct seq_file *m, void *v) {
  struct id_map_state *st = (struct id_map_state *)m->private_data;
  seq_write(m, st->line, (size_t)st->len);
  return 0;
}
const struct seq_ops id_map_seq_ops = {
    .start = id_map_start, .stop = id_map_stop, .next = id_map_next, .show = id_map_seq_show};

// The user namespace of the task's credentials, with a reference, or null.
struct user_namespace *task_user_ns_get(struct inode *inode) {
  struct task_struct *task = proc_inode_task(inode);
  if (!task) return nullptr;
  // The namespace reference is taken while the task is still held, since the task's credentials
  // are what lead to it.
  struct user_namespace *ns = task->objective_cred->userns ? get_user_ns(task->objective_cred->userns) : nullptr;
  task_ref_put(task);
  return ns;
}

int proc_id_map_open_common(struct inode *inode, struct file *file, enum id_map_kind kind) {
  struct user_namespace *ns = task_user_ns_get(inode);
  if (!ns) return -EINVAL;
  struct id_map_state *st = (struct id_map_state *)__seq_open_private(file, &id_map_seq_ops, sizeof(*st));
  if (!st) {
    // The state that would have owned the reference doesn't exist, so it is dropped here. After
    // success the release method drops it.
    put_user_ns(ns);
    return -ENOMEM;
  }
  st->ns = ns;
  st->kind = kind;
  return 0;
}
int proc_uid_map_open(struct inode *i, struct file *f) { return proc_id_map_open_common(i, f, ID_MAP_UID); }
int proc_gid_map_open(struct inode *i, struct file *f) { return proc_id_map_open_common(i, f, ID_MAP_GID); }
int proc_projid_map_open(struct inode *i, struct file *f) { return proc_id_map_open_common(i, f, ID_MAP_PROJID); }

int proc_id_map_release(struct inode *inode, struct file *file) {
  struct seq_file *m = (struct seq_file *)file->private_data;
  // The namespace pointer lives in the private state that the next call frees, so the put has to
  // come first.
  put_user_ns(((struct id_map_state *)m->private_data)->ns);
  return seq_release_private(inode, file);
}

// Copies what the caller wrote (below one page) and hands it to the namespace's writer.
template <typename Fn>
ssize_t write_through_page(const char *buf, size_t count, Fn &&fn) {
  // Larger writes are refused whole rather than cut, so a map can't be installed from part of its
  // text.
  if (count >= PAGE_SIZE) return -EINVAL;
  char *page = (char *)__get_free_page(GFP_KERNEL);
  if (!page) return -ENOMEM;
  // The writer runs only on a complete kernel copy, and its result is returned after the page is
  // freed.
  ssize_t ret = _copy_from_user(page, buf, count) ? -EFAULT : fn(page);
  free_page((unsigned long)page);
  return ret;
}

ssize_t proc_id_map_write(struct file *file, const char *buf, size_t count, loff_t *ppos) {
  struct seq_file *m = (struct seq_file *)file->private_data;
  struct id_map_state *st = (struct id_map_state *)m->private_data;
  // The target is the namespace found at open, and the permission decision gets the opener's
  // credentials, so passing the open file to another process doesn't change whose rights count.
  // The position goes through a local of the type the writer takes.
  return write_through_page(buf, count, [&](const char *text) -> ssize_t {
    s64 pos = *ppos;
    long ret = id_map_write(st->ns, st->kind, file->f_cred, text, count, &pos);
    *ppos = pos;
    return ret;
  });
}

int proc_setgroups_show(struct seq_file *m, void *v) {
  char line[16];
  int len = setgroups_show((struct user_namespace *)m->private_data, line, sizeof(line));
  seq_write(m, line, (size_t)len);
  return 0;
}

int proc_setgroups_open(struct inode *inode, struct file *file) {
  struct user_namespace *ns = task_user_ns_get(inode);
  if (!ns) return -ESRCH;
  int ret = -EACCES;
  // Reading needs no capability, but opening for write needs CAP_SYS_ADMIN in the target
  // namespace. On success the seq_file carries the namespace reference; with either error the
  // reference is dropped below.
  if (!(file->f_mode & FM_WRITE) || file_ns_capable(file, ns, CAP_SYS_ADMIN)) ret = single_open(file, proc_setgroups_show, ns);
  if (ret) put_user_ns(ns);
  return ret;
}

int proc_setgroups_release(struct inode *inode, struct file *file) {
  // The pointer is fetched before single_release frees the seq_file that holds it.
  struct user_namespace *ns = (struct user_namespace *)((struct seq_file *)file->private_data)->private_data;
  int ret = single_release(inode, file);
  put_user_ns(ns);
  return ret;
}

ssize_t proc_setgroups_write(struct file *file, const char *buf, size_t count, loff_t *ppos) {
  struct user_namespace *ns = (struct user_namespace *)((struct seq_file *)file->private_data)->private_data;
  return write_through_page(buf, count, [&](const char *text) -> ssize_t {
    s64 pos = *ppos;
    long ret = setgroups_write(ns, text, count, &pos);
    *ppos = pos;
    return ret;
  });
}

} // namespace

// The three map files differ only in their open method, which records the kind of id; the shared
// methods read it from the state.
#define ID_MAP_FILE_OPS(OPEN)                                                                              \
  {.llseek = seq_lseek, .read = seq_read, .write = proc_id_map_write, .open = OPEN, .release = proc_id_map_release}
const struct file_ops proc_uid_map_file_ops = ID_MAP_FILE_OPS(proc_uid_map_open);
const struct file_ops proc_gid_map_file_ops = ID_MAP_FILE_OPS(proc_gid_map_open);
const struct file_ops proc_projid_map_file_ops = ID_MAP_FILE_OPS(proc_projid_map_open);
const struct file_ops proc_setgroups_file_ops = {.llseek = seq_lseek,
                                                 .read = seq_read,
                                                 .write = proc_setgroups_write,
                                                 .open = proc_setgroups_open,
                                                 .release = proc_setgroups_release};
