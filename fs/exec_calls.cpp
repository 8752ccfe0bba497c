// Program execution, second half: running a prepared exec under the
// credential guard with its format-search passes, the two exec calls and
// the kernel's own exec of the first program.
#include "nolvo/io_uring.h"
#include "nolvo/kernel.h"
#include "nolvo/binfmts.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs_struct.h"
#include "nolvo/mutex.h"
#include "nolvo/namei.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/spinlock.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/user_struct.h"
#include "nolvo/x86/ptrace.h"

// The unsafe bits; marks the filesystem context as in exec when no other
// process shares it.
static void exec_check_unsafe(struct bprm *bprm) {
  struct task_struct *cur = current_task;
  if (cur->traced_flags & PT_TRACED) bprm->unsafe |= BPRM_UNSAFE_TRACED;
  if (cur->task_attr_flags & 1) bprm->unsafe |= BPRM_UNSAFE_NO_NEW_PRIVS;
  int sharers = 0;
  task_lock(cur);
  struct task_struct *thread;
  list_for_each_entry(thread, &cur->signal_group_ref->threads, signal_thread_link)
    if (thread->fs == cur->fs) sharers++;
  if (cur->fs->users > sharers)
    bprm->unsafe |= BPRM_UNSAFE_SHARED_FS;
  else
    cur->fs->in_exec = 1;
  task_unlock(cur);
}

static void exec_clear_marks(void) {
  struct task_struct *cur = current_task;
  task_lock(cur);
  cur->fs->in_exec = 0;
  task_unlock(cur);
  cur->in_execve = false;
}

// The passes of the format search: each pass that picks an interpreter
// reads the new file's head and searches again, six passes at most.
static int exec_search_passes(struct bprm *bprm) {
  for (int pass = 0; pass < EXEC_MAX_SEARCHES; pass++) {
    memset(bprm->buf, 0, sizeof(bprm->buf));
    loff_t pos = 0;
    ssize_t got = kernel_read(bprm->file, bprm->buf, sizeof(bprm->buf), &pos);
    if (got < 0) return (int)got;
    int ret = exec_format_search(bprm);
    if (ret < 0) return ret;
    struct file *interpreter = bprm->interpreter;
    if (!interpreter) return 0;
    struct file *old = bprm->file;
    bprm->interpreter = nullptr;
    bprm->file = interpreter;
    if (bprm->flag_bits & BPRM_HAS_EXEC_FD) {
      if (bprm->executable) {
        exec_file_release(old);
        return -ENOEXEC;
      }
      // The executable keeps its reference but gets its write access back.
      atomic_inc(&file_inode(old)->i_writecount);
      bprm->executable = old;
    } else {
      exec_file_release(old);
    }
  }
  return -ELOOP;
}

static int exec_run(struct bprm *bprm, int dfd, struct filename *name, int flags) {
  struct task_struct *cur = current_task;
  if (cur->io_uring) io_uring_task_cancel();
  // A private descriptor table; the shared one is kept until the exec succeeds.
  struct files_table *displaced = nullptr;
  int unshare_err = files_table_unshare_current(&displaced);
  if (unshare_err) return unshare_err;
  int ret = -ERESTARTNOINTR;
  if (mutex_lock_interruptible(&cur->signal_group_ref->cred_guard_mutex)) goto out_files;
  bprm->cred = cred_prepare_for_exec();
  if (!bprm->cred) {
    mutex_unlock(&cur->signal_group_ref->cred_guard_mutex);
    ret = -ENOMEM;
    goto out_files;
  }
  exec_check_unsafe(bprm);
  cur->in_execve = true;

  {
    struct file *file = exec_file_open(dfd, name, flags);
    if (IS_ERR(file)) {
      ret = (int)PTR_ERR(file);
      goto out;
    }
    bprm->file = file;
    if (bprm->fd_path && fd_get_close_on_exec((unsigned int)dfd)) bprm->interp_flags |= BINPRM_PATH_INACCESSIBLE;
  }
  {
    // The id the tracer knows the caller by, for its exec event.
    struct task_struct *tracer = cur->notify_parent;
    int old_id = tracer ? __task_pid_nr_ns(cur, PIDTYPE_PID, task_active_pid_ns(tracer)) : 0;
    ret = exec_search_passes(bprm);
    if (ret < 0) goto out;
    if (cur->traced_flags & (1u << (3 + PTRACE_EVENT_EXEC)))
      tracer_event_report((PTRACE_EVENT_EXEC << 8) | SIGTRAP, (unsigned long)old_id);
    else if ((cur->traced_flags & (PT_TRACED | PT_SEIZED)) == PT_TRACED)
      send_sig(SIGTRAP, cur, 0);  // tracers in the old way see a SIGTRAP
  }
  exec_clear_marks();
  if (displaced) files_table_put_ref(displaced);
  return 0;

out:
  if ((bprm->flag_bits & BPRM_PAST_NO_RETURN) && !task_fatal_signal_pending(cur)) force_sigsegv_kernel(SIGSEGV);
  exec_clear_marks();
out_files:
  if (displaced) files_table_replace_current(displaced);
  return ret;
}

// With the counts known: the argument-area floor, the file name (its place
// recorded), then the environment and the argument strings, each array
// copied by copy(env) from its last string to its first.
template <typename Copy> static int exec_copy_name_and_strings(struct bprm *bprm, Copy copy) {
  int ret = bprm_set_arg_floor(bprm);
  if (ret) return ret;
  ret = copy_string_kernel(bprm->filename, bprm);
  if (ret) return ret;
  bprm->exec_pos = bprm->p;
  ret = copy(true);
  if (ret) return ret;
  return copy(false);
}

// The entry steps shared by the two calls; consumes the name.
static int do_execveat_common(int dfd, struct filename *name, const char __user *const __user *argv,
                              const char __user *const __user *envp, int flags) {
  if (IS_ERR(name)) return (int)PTR_ERR(name);
  struct task_struct *cur = current_task;
  if (cur->flags & PF_NPROC_EXCEEDED) {
    unsigned long nproc = cur->signal_group_ref->rlimits[RLIMIT_NPROC].rlim_cur;
    if ((unsigned long)atomic_read(&cur->objective_cred->user->process_count) > nproc) {
      filename_release(name);
      return -EAGAIN;
    }
  }
  cur->flags &= ~PF_NPROC_EXCEEDED;

  struct bprm *bprm = bprm_create(dfd, name);
  int ret;
  if (IS_ERR(bprm)) {
    ret = (int)PTR_ERR(bprm);
    goto out_name;
  }
  ret = exec_count_user_strings(argv);
  if (ret < 0) goto out;
  bprm->argc = ret;
  if (!ret)
    pr_warn_once("process '%s' launched '%s' with NULL argv: empty string added\n", cur->comm, bprm->filename);
  ret = exec_count_user_strings(envp);
  if (ret < 0) goto out;
  bprm->envc = ret;
  ret = exec_copy_name_and_strings(bprm, [&](bool env) {
    return env ? exec_copy_user_strings(bprm->envc, envp, bprm) : exec_copy_user_strings(bprm->argc, argv, bprm);
  });
  if (ret) goto out;
  if (!bprm->argc) {
    ret = copy_string_kernel("", bprm);
    if (ret) goto out;
    bprm->argc = 1;
  }
  ret = exec_run(bprm, dfd, name, flags);
out:
  bprm_free(bprm);
out_name:
  filename_release(name);
  return ret;
}

extern "C" long sys_execve(struct saved_regs *regs) {
  return do_execveat_common(AT_FDCWD, filename_copy_from_user((const char __user *)regs->bx),
                            (const char __user *const __user *)regs->cx,
                            (const char __user *const __user *)regs->dx, 0);
}

extern "C" long sys_execveat(struct saved_regs *regs) {
  int flags = (int)regs->di;
  unsigned int lookup = (flags & AT_EMPTY_PATH) ? LF_EMPTY : 0u;
  return do_execveat_common((int)regs->bx, name_copy_from_user_flags((const char __user *)regs->cx, lookup, nullptr),
                            (const char __user *const __user *)regs->dx,
                            (const char __user *const __user *)regs->si, flags);
}

// Counts a kernel string array.
static int count_kernel_strings(const char *const *array) {
  int n = 0;
  if (array)
    while (array[n]) n++;
  return n;
}

int exec_from_kernel(const char *filename, const char *const *argv, const char *const *envp) {
  struct filename *name = name_copy_from_kernel(filename);
  if (IS_ERR(name)) return (int)PTR_ERR(name);
  struct bprm *bprm = bprm_create(AT_FDCWD, name);
  int ret;
  if (IS_ERR(bprm)) {
    ret = (int)PTR_ERR(bprm);
    goto out_name;
  }
  bprm->argc = count_kernel_strings(argv);
  ret = -EINVAL;
  if (WARN_ON_ONCE(!bprm->argc)) goto out;
  bprm->envc = count_kernel_strings(envp);
  ret = exec_copy_name_and_strings(bprm, [&](bool env) {
    return env ? exec_copy_kernel_strings(bprm->envc, envp, bprm) : exec_copy_kernel_strings(bprm->argc, argv, bprm);
  });
  if (ret) goto out;
  ret = exec_run(bprm, AT_FDCWD, name, 0);
out:
  bprm_free(bprm);
out_name:
  filename_release(name);
  return ret;
}
