// Core dumps: on a fatal signal whose default action dumps core, the name
// from "core_pattern" is built, the destination opened (a new file, or a
// pipe to a helper program started for the occasion) and the format that
// loaded the program writes the dump through the helpers below, which keep
// it within the core-size limit.
#include "nolvo/coredump.h"

#include "nolvo/binfmts.h"
#include "nolvo/bug.h"
#include "nolvo/cred.h"
#include "nolvo/ctype.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_open.h"
#include "nolvo/fs_struct.h"
#include "nolvo/highmem.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/x86/thread_state.h"
#include "nolvo/mount.h"
#include "nolvo/namei_dir.h"
#include "nolvo/open.h"
#include "nolvo/path.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/pipe_fs_i.h"
#include "nolvo/printk.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uaccess.h"
#include "nolvo/umh.h"
#include "nolvo/user_namespace.h"
#include "nolvo/user_pages.h"
#include "nolvo/utsname.h"
#include "nolvo/x86/ptrace.h"

char core_pattern[CORENAME_MAX_SIZE] = "core";
int core_uses_pid;
unsigned int core_pipe_limit;

namespace {

constexpr unsigned int RLIMIT_CORE_SLOT = 4;
constexpr unsigned long RLIM_UNLIMITED = ~0ul;
constexpr int CORE_ARGS_MAX = 64;
atomic_t core_dump_count;
unsigned int core_name_size_hint = CORENAME_MAX_SIZE;

struct core_name {
  char *corename;
  int used, size;
};

int cn_grow(struct core_name *cn, int need) {
  int size = need + 1;
  char *fresh = (char *)krealloc(cn->corename, (size_t)size, GFP_KERNEL);
  if (!fresh) return -ENOMEM;
  cn->corename = fresh;
  cn->size = size;
  if ((unsigned int)size > core_name_size_hint) core_name_size_hint = (unsigned int)size;
  return 0;
}

int cn_append(struct core_name *cn, const char *s, int n) {
  if (cn->used + n >= cn->size && cn_grow(cn, cn->used + n)) return -ENOMEM;
  memcpy(cn->corename + cn->used, s, (size_t)n);
  cn->used += n;
  cn->corename[cn->used] = 0;
  return 0;
}

__printf(2, 3) int cn_printf(struct core_name *cn, const char *fmt, ...) {
  char tmp[64];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(tmp, sizeof(tmp), fmt, ap);
  va_end(ap);
  if (n >= (int)sizeof(tmp)) n = sizeof(tmp) - 1;
  return cn_append(cn, tmp, n);
}

// Appends a piece that must not change the directory the name lands in.
int cn_esc_append(struct core_name *cn, const char *s, int n) {
  int start = cn->used;
  int err = cn_append(cn, s, n);
  if (err) return err;
  char *piece = cn->corename + start;
  int len = cn->used - start;
  if ((len == 1 && piece[0] == '.') || (len == 2 && piece[0] == '.' && piece[1] == '.')) piece[0] = '!';
  if (!len) return cn_append(cn, "!", 1);
  for (int i = 0; i < len; i++)
    if (piece[i] == '/') piece[i] = '!';
  return 0;
}

bool template_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || (unsigned char)c == 0xa0;
}

int cn_print_exe(struct core_name *cn, bool name_only) {
  struct file *exe = get_mm_exe_file(current_task->mm);
  if (!exe) {
    char tmp[TASK_COMM_LEN + 20];
    int n = snprintf(tmp, sizeof(tmp), "%s (path unknown)", current_task->comm);
    return cn_esc_append(cn, tmp, n);
  }
  char *buf = (char *)kmalloc(4096, GFP_KERNEL);
  int err = -ENOMEM;
  if (buf) {
    char *path = d_path(&exe->f_path, buf, 4096);
    if (IS_ERR(path)) {
      err = (int)PTR_ERR(path);
    } else {
      if (name_only) {
        char *slash = strrchr(path, '/');
        if (slash) path = slash + 1;
      }
      err = cn_esc_append(cn, path, (int)strlen(path));
    }
    kfree(buf);
  }
  fput(exe);
  return err;
}

// Builds the name; for a pipe also the argument offsets.  0 or an error.
int format_corename(struct core_name *cn, const struct signal_info *info, int dump_mode, int *argc, int **argv) {
  const struct cred *cred = current_cred();
  const char *pat = core_pattern;
  bool ispipe = pat[0] == '|';
  bool pid_in_pattern = false;
  cn->used = 0;
  cn->size = (int)core_name_size_hint;
  cn->corename = (char *)kmalloc((size_t)cn->size, GFP_KERNEL);
  if (!cn->corename) return -ENOMEM;
  cn->corename[0] = 0;
  if (ispipe) {
    *argv = (int *)kmalloc(sizeof(int) * CORE_ARGS_MAX, GFP_KERNEL);
    if (!*argv) return -ENOMEM;
    (*argv)[(*argc)++] = 0;
    pat++;
    if (!*pat) return -ENOMEM;
  }
  bool was_space = false;
  int err = 0;
  for (; *pat && !err; pat++) {
    if (ispipe) {
      if (template_space(*pat)) {
        if (cn->used) was_space = true;
        continue;
      }
      if (was_space) {
        was_space = false;
        err = cn_append(cn, "", 1);  // the terminator of the previous argument
        if (err) break;
        if (*argc >= CORE_ARGS_MAX) break;
        (*argv)[(*argc)++] = cn->used;
      }
    }
    if (*pat != '%') {
      err = cn_append(cn, pat, 1);
      continue;
    }
    pat++;
    switch (*pat) {
    case 0: goto out;
    case '%': err = cn_append(cn, "%", 1); break;
    case 'p':
      pid_in_pattern = true;
      err = cn_printf(cn, "%d", task_tgid_vnr(current_task));
      break;
    case 'P': err = cn_printf(cn, "%d", task_tgid_nr_ns(current_task, &init_pid_ns)); break;
    case 'i': err = cn_printf(cn, "%d", task_pid_vnr(current_task)); break;
    case 'I': err = cn_printf(cn, "%d", __task_pid_nr_ns(current_task, PIDTYPE_PID, &init_pid_ns)); break;
    case 'u': err = cn_printf(cn, "%u", from_kuid(&init_user_ns, cred->uid)); break;
    case 'g': err = cn_printf(cn, "%u", from_kgid(&init_user_ns, cred->gid)); break;
    case 'd': err = cn_printf(cn, "%d", dump_mode); break;
    case 's': err = cn_printf(cn, "%d", info->signo); break;
    case 't': err = cn_printf(cn, "%lld", (long long)ktime_get_real_seconds()); break;
    case 'h': {
      const char *node = utsname()->nodename;
      err = cn_esc_append(cn, node, (int)strlen(node));
      break;
    }
    case 'e': err = cn_esc_append(cn, current_task->comm, (int)strnlen(current_task->comm, TASK_COMM_LEN)); break;
    case 'f': err = cn_print_exe(cn, true); break;
    case 'E': err = cn_print_exe(cn, false); break;
    case 'c': err = cn_printf(cn, "%lu", current_rlimit(RLIMIT_CORE_SLOT)); break;
    default: break;
    }
  }
out:
  if (err) return err;
  if (!ispipe && !pid_in_pattern && core_uses_pid) err = cn_printf(cn, ".%d", task_tgid_vnr(current_task));
  return err;
}

// Makes the group dump core: every other thread that uses the address space is killed and the
// dumper waits until all of them have arrived in the core state.  False when the group is already
// exiting or the space is being dumped already.
bool coredump_stop_threads(int signr, struct core_state *core_state) {
  struct task_struct *cur = current_task;
  struct mm_struct *mm = cur->mm;
  struct signal_group *sig = cur->signal_group_ref;
  if (down_write_killable(&mm->mmap_lock)) return false;
  if (mm->core_state) {
    up_write(&mm->mmap_lock);
    return false;
  }
  init_completion(&core_state->startup);
  core_state->dumper.task = cur;
  core_state->dumper.next = nullptr;
  unsigned long flags;
  spin_lock_irqsave(&cur->sighand->siglock, flags);
  bool ok = !(sig->flags & (GROUP_EXITING | GROUP_COREDUMP)) && !sig->exit_waiter;
  int nr = 0;
  if (ok) {
    sig->exit_waiter = cur;
    mm->core_state = core_state;
    sig->flags = GROUP_COREDUMP;
    sig->group_exit_status = signr;
    nr = coredump_kill_group_threads(cur);
    clear_task_thread_flag(cur, TIF_SIGPENDING);
  }
  spin_unlock_irqrestore(&cur->sighand->siglock, flags);
  if (ok) {
    cur->flags |= PF_DUMPCORE;
    if (atomic_read(&mm->user_count) > nr + 1) nr += coredump_kill_space_sharers(cur, mm, signr);
    // Set before the map lock goes: the threads look at the state only under it.
    atomic_set(&core_state->nr_threads, nr);
  }
  up_write(&mm->mmap_lock);
  if (ok && nr) wait_for_completion(&core_state->startup);
  return ok;
}


void coredump_finish(bool dumped) {
  struct task_struct *cur = current_task;
  struct signal_group *sig = cur->signal_group_ref;
  struct mm_struct *mm = cur->mm;
  unsigned long flags;
  spin_lock_irqsave(&cur->sighand->siglock, flags);
  if (dumped && !task_sigkill_pending(cur)) sig->group_exit_status |= 0x80;
  sig->exit_waiter = nullptr;
  sig->flags = GROUP_EXITING;
  spin_unlock_irqrestore(&cur->sighand->siglock, flags);
  // Release the waiting threads: each one's record lives on its own stack until its task is cleared.
  struct core_thread *next = mm->core_state->dumper.next;
  while (struct core_thread *curr = next) {
    next = curr->next;
    struct task_struct *task = curr->task;
    barrier();
    WRITE_ONCE(curr->task, nullptr);
    wake_up_process(task);
  }
  mm->core_state = nullptr;
}

// The helper's side, before it runs its program: the pipe's read end becomes its input.
int umh_pipe_setup(struct helper_request *req, struct cred *new_cred) {
  struct file *files[2];
  int err = create_pipe_files(files, 0);
  if (err) return err;
  struct dump_params *cprm = (struct dump_params *)req->data;
  cprm->file = files[1];
  err = fd_replace(0, files[0], 0);
  fput(files[0]);
  struct rlimit *rl = &current_task->signal_group_ref->rlimits[RLIMIT_CORE_SLOT];
  rl->rlim_cur = rl->rlim_max = 1;
  return err;
}

// With a pipe limit set the dumper waits until the helper has closed its end.
void wait_for_dump_helpers(struct file *file) {
  struct pipe_info *pipe = get_pipe_info(file);
  if (!pipe) return;
  pipe_lock(pipe);
  pipe->readers++;
  pipe->writers--;
  __wake_up_sync(&pipe->rd_wait, TASK_INTERRUPTIBLE);
  kill_fasync(&pipe->async_readers, SIGIO, POLL_IN);
  pipe_unlock(pipe);
  struct wait_entry wait;
  init_wait_entry(&wait, 0);
  while (true) {
    prepare_to_wait(&pipe->rd_wait, &wait, TASK_INTERRUPTIBLE);
    if (READ_ONCE(pipe->readers) == 1 || task_signal_pending(current_task)) break;
    schedule();
  }
  finish_wait(&pipe->rd_wait, &wait);
  pipe_lock(pipe);
  pipe->readers--;
  pipe->writers++;
  pipe_unlock(pipe);
}

// What the memory-area snapshot dumps of one area.
unsigned long area_dump_size(struct vm_area_struct *area, unsigned long filter, bool *placeholder) {
  if (area->ops && area->ops->name && area->ops->name(area)) return area->end - area->start;
  if (area->flags & (VM_DONTDUMP | VM_IO)) return 0;
  if (area->flags & VM_SHARED) {
    bool linked = area->file && file_inode(area->file)->i_nlink;
    if (linked ? (filter & (1ul << 5)) : (filter & (1ul << 3))) return area->end - area->start;
    return 0;
  }
  if (area->anon_root && (filter & (1ul << 2))) return area->end - area->start;
  if (!area->file) return 0;
  if (filter & (1ul << 4)) return area->end - area->start;
  if ((filter & (1ul << 6)) && area->file_pgoff == 0 && (area->flags & VM_READ)) {
    if (file_inode(area->file)->i_mode & 0111) return 4096;
    *placeholder = true;
  }
  return 0;
}

int snapshot_areas(struct dump_params *cprm) {
  struct mm_struct *mm = current_task->mm;
  if (down_write_killable(&mm->mmap_lock)) return -EINTR;
  cprm->area_count = mm->area_count;
  cprm->areas = (struct dump_area *)kvmalloc(sizeof(struct dump_area) * (size_t)(cprm->area_count + 1), GFP_KERNEL);
  if (!cprm->areas) {
    up_write(&mm->mmap_lock);
    return -ENOMEM;
  }
  bool placeholders[1] = {};
  int i = 0;
  unsigned long filter = cprm->space_flags;
  for (struct vm_area_struct *area = mm->first_area; area && i < cprm->area_count; area = area->next_area, i++) {
    struct dump_area *d = &cprm->areas[i];
    bool placeholder = false;
    d->start = area->start;
    d->end = area->end;
    d->flags = area->flags;
    d->file_page = area->file_pgoff;
    d->file = area->file ? get_file(area->file) : nullptr;
    d->dump_bytes = area_dump_size(area, filter, &placeholder);
    if (placeholder) d->dump_bytes = ~0ul;
  }
  cprm->area_count = i;
  up_write(&mm->mmap_lock);
  (void)placeholders;
  cprm->area_bytes = 0;
  for (i = 0; i < cprm->area_count; i++) {
    struct dump_area *d = &cprm->areas[i];
    if (d->dump_bytes == ~0ul) {
      u32 magic = 0;
      d->dump_bytes = (!_copy_from_user(&magic, (const void __user *)d->start, 4) && magic == 0x464c457f) ? 4096 : 0;
    }
    cprm->area_bytes += d->dump_bytes;
  }
  return 0;
}

void release_areas(struct dump_params *cprm) {
  for (int i = 0; i < cprm->area_count; i++)
    if (cprm->areas[i].file) fput(cprm->areas[i].file);
  kvfree(cprm->areas);
  cprm->areas = nullptr;
}

// The checks a file destination must pass before it is written.
bool file_destination_sound(struct file *file) {
  struct inode *inode = file_inode(file);
  if (inode->i_nlink > 1) return false;
  if (d_unhashed(file->f_path.dentry)) return false;
  if (!S_ISREG(inode->i_mode)) return false;
  if (inode->i_uid != current_cred()->fsuid) return false;
  if ((inode->i_mode & 0677) != 0600) return false;
  if (!(file->f_mode & FM_CAN_WRITE)) return false;
  return truncate_dentry_to_size(file->f_path.dentry, 0, 0, file) == 0;
}

}  // namespace

void coredump_task_exit(struct task_struct *tsk, struct core_state *core_state) {
  struct core_thread self;
  self.task = tsk;
  if (tsk->flags & PF_SIGNALED) {
    unsigned long flags;
    local_irq_save(flags);
    self.next = core_state->dumper.next;
    core_state->dumper.next = &self;
    local_irq_restore(flags);
  } else {
    self.task = nullptr;
  }
  if (atomic_dec_and_test(&core_state->nr_threads)) complete(&core_state->startup);
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (!READ_ONCE(self.task)) break;  // cleared by the dumper's release
    schedule();
  }
  __set_current_state(TASK_RUNNING);
}

int dump_emit(struct dump_params *cprm, const void *addr, int nr) {
  if (cprm->written + nr > (s64)cprm->limit && cprm->limit != RLIM_UNLIMITED) return 0;
  if (task_signal_pending(current_task)) return 0;
  loff_t pos = cprm->file->f_pos;
  ssize_t n = __kernel_write(cprm->file, addr, (size_t)nr, &pos);
  if (n != nr) return 0;
  cprm->file->f_pos = pos;
  cprm->written += n;
  cprm->pos += n;
  return 1;
}

int dump_skip(struct dump_params *cprm, size_t nr) {
  static const char zeros[4096] = {};
  struct file *file = cprm->file;
  if (file->f_op->llseek && file->f_op->llseek != no_llseek) {
    if (task_signal_pending(current_task)) return 0;
    if (vfs_llseek(file, (loff_t)nr, SEEK_CUR) < 0) return 0;
    cprm->pos += (s64)nr;
    return 1;
  }
  while (nr > sizeof(zeros)) {
    if (!dump_emit(cprm, zeros, sizeof(zeros))) return 0;
    nr -= sizeof(zeros);
  }
  return dump_emit(cprm, zeros, (int)nr);
}

int dump_align(struct dump_params *cprm, int align) {
  if (align <= 0 || (align & (align - 1))) return 0;
  unsigned long mod = (unsigned long)cprm->pos & (unsigned long)(align - 1);
  return mod ? dump_skip(cprm, (size_t)align - mod) : 1;
}

int dump_user_range(struct dump_params *cprm, unsigned long start, unsigned long len) {
  for (unsigned long addr = start; addr < start + len; addr += 4096) {
    struct page *page = dump_page_get(addr);
    int ok;
    if (page) {
      void *kaddr = kmap(page);
      ok = dump_emit(cprm, kaddr, 4096);
      kunmap(page);
      put_page(page);
    } else {
      ok = dump_skip(cprm, 4096);
    }
    if (!ok) return 0;
  }
  return 1;
}

void dump_truncate(struct dump_params *cprm) {
  struct file *file = cprm->file;
  if (!file->f_op->llseek || file->f_op->llseek == no_llseek) return;
  loff_t size = i_size_read(file_inode(file));
  if (size < cprm->pos) truncate_dentry_to_size(file->f_path.dentry, cprm->pos, 0, file);
}

void do_coredump(const struct signal_info *info) {
  struct task_struct *cur = current_task;
  struct mm_struct *mm = cur->mm;
  if (!mm) return;
  struct binfmt *fmt = mm->binfmt;
  struct dump_params cprm = {};
  cprm.signal_info = info;
  cprm.user_regs = task_pt_regs(cur);
  cprm.limit = current_rlimit(RLIMIT_CORE_SLOT);
  cprm.space_flags = READ_ONCE(mm->state_flags);
  int dump_mode = (int)(cprm.space_flags & MMF_DUMPABLE_MASK);
  if (!fmt || !fmt->dump_core || !dump_mode) return;
  struct cred *cred = prepare_creds();
  if (!cred) return;
  bool need_suid_safe = false;
  if (dump_mode == SUID_DUMP_ROOT) {
    cred->fsuid = 0;
    need_suid_safe = true;
  }
  struct core_state core_state;
  if (!coredump_stop_threads(info->signo, &core_state)) {
    abort_creds(cred);
    return;
  }
  const struct cred *old_cred = override_creds(cred);
  struct core_name cn = {};
  int argc = 0;
  int *argv_offsets = nullptr;
  char **helper_argv = nullptr;
  bool ispipe = core_pattern[0] == '|';
  bool dumped = false;
  bool counted = false;
  struct helper_request *req = nullptr;
  int err = format_corename(&cn, info, dump_mode, &argc, &argv_offsets);
  if (err) {
    pr_warn("format_corename failed\n");
    pr_warn("Aborting core\n");
    goto fail;
  }
  if (ispipe) {
    if (cprm.limit == 1) {
      printk(KERN_WARNING "Process %d(%s) has RLIMIT_CORE set to 1\n", task_tgid_vnr(cur), cur->comm);
      printk(KERN_WARNING "Aborting core\n");
      goto fail;
    }
    cprm.limit = RLIM_UNLIMITED;
    counted = true;
    if (core_pipe_limit && (unsigned int)atomic_inc_return(&core_dump_count) > core_pipe_limit) {
      printk(KERN_WARNING "Pid %d(%s) over core_pipe_limit\n", task_tgid_vnr(cur), cur->comm);
      printk(KERN_WARNING "Skipping core dump\n");
      goto fail;
    }
    if (!core_pipe_limit) atomic_inc(&core_dump_count);
    helper_argv = (char **)kmalloc(sizeof(char *) * (size_t)(argc + 1), GFP_KERNEL);
    if (!helper_argv) {
      printk(KERN_WARNING "%s failed to allocate memory\n", "do_coredump");
      goto fail;
    }
    for (int i = 0; i < argc; i++) helper_argv[i] = cn.corename + argv_offsets[i];
    helper_argv[argc] = nullptr;
    static char *const no_env[] = {nullptr};
    req = call_usermodehelper_setup(helper_argv[0], helper_argv, (char **)no_env, GFP_KERNEL, umh_pipe_setup,
                                    nullptr, &cprm);
    err = req ? call_usermodehelper_exec(req, UMH_WAIT_EXEC) : -ENOMEM;
    if (err) {
      printk(KERN_INFO "Core dump to |%s pipe failed\n", cn.corename);
      goto close_fail;  // a helper that failed after making its pipe leaves the write end
    }
  } else {
    if (cprm.limit < fmt->min_core_size) goto fail;
    if (need_suid_safe && cn.corename[0] != '/') {
      printk(KERN_WARNING "Pid %d(%s) can only dump core to fully qualified path!\n", task_tgid_vnr(cur), cur->comm);
      printk(KERN_WARNING "Skipping core dump\n");
      goto fail;
    }
    constexpr unsigned int open_flags = O_CREAT | O_RDWR | O_NOFOLLOW | O_LARGEFILE | O_EXCL;
    struct file *file;
    if (!need_suid_safe) {
      init_unlink(cn.corename);
      file = filp_open(cn.corename, open_flags, 0600);
    } else {
      // The boot task's root, read under its lock.
      task_lock(&init_task);
      struct path root = init_task.fs->root;
      path_get(&root);
      task_unlock(&init_task);
      file = file_open_root(root.dentry, root.mnt, cn.corename, open_flags, 0600);
      path_put(&root);
    }
    if (IS_ERR(file)) goto fail;
    cprm.file = file;
    if (!file_destination_sound(file)) goto close_fail;
  }
  {
    struct files_table *displaced = nullptr;
    if (files_table_unshare_current(&displaced)) goto close_fail;
    if (displaced) files_table_put_ref(displaced);
  }
  if (task_signal_pending(cur)) goto close_fail;
  if (!cprm.file) {
    printk(KERN_INFO "Core dump to |%s disabled\n", cn.corename);
    goto close_fail;
  }
  if (snapshot_areas(&cprm)) goto close_fail;
  {
    bool regular = S_ISREG(file_inode(cprm.file)->i_mode);
    if (regular) sb_start_write(file_inode(cprm.file)->i_sb);
    dumped = fmt->dump_core(&cprm) != 0;
    if (regular) sb_end_write(file_inode(cprm.file)->i_sb);
  }
  release_areas(&cprm);
  if (ispipe && core_pipe_limit) wait_for_dump_helpers(cprm.file);
close_fail:
  if (cprm.file) fput(cprm.file);
fail:
  if (counted) atomic_dec(&core_dump_count);
  kfree(helper_argv);
  kfree(argv_offsets);
  kfree(cn.corename);
  coredump_finish(dumped);
  revert_creds(old_cred);
  abort_creds(cred);
}

// ---- settings ----

static void check_suid_pattern(void) {
  if (suid_dumpable == SUID_DUMP_ROOT && core_pattern[0] != '|' && core_pattern[0] != '/')
    printk(KERN_WARNING "Unsafe core_pattern used with fs.suid_dumpable=2.\n"
                        "Pipe handler or fully qualified core dump path required.\n"
                        "Set kernel.core_pattern before fs.suid_dumpable.\n");
}

static int core_pattern_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  int err = proc_dostring(entry, write, buffer, lenp, ppos);
  if (!err && write) check_suid_pattern();
  return err;
}

static int suid_dumpable_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp,
                                 s64 *ppos) {
  int err = proc_dointvec_minmax(entry, write, buffer, lenp, ppos);
  if (!err && write) check_suid_pattern();
  return err;
}

struct sysctl_table coredump_kern_sysctls[] = {
    {.name = "core_pattern", .data = core_pattern, .maxlen = CORENAME_MAX_SIZE, .mode = 0644,
     .handler = core_pattern_handler},
    {.name = "core_uses_pid", .data = &core_uses_pid, .maxlen = sizeof(int), .mode = 0644, .handler = proc_dointvec},
    {.name = "core_pipe_limit", .data = &core_pipe_limit, .maxlen = sizeof(unsigned int), .mode = 0644,
     .handler = proc_dointvec},
    {},
};

static const int suid_dumpable_max = SUID_DUMP_ROOT;

struct sysctl_table coredump_fs_sysctls[] = {
    {.name = "suid_dumpable", .data = &suid_dumpable, .maxlen = sizeof(int), .mode = 0644,
     .handler = suid_dumpable_handler, .extra1 = SYSCTL_ZERO, .extra2 = (void *)&suid_dumpable_max},
    {},
};
