// Unsharing (slot 310): a running task stops sharing its filesystem
// context or descriptor table, or enters new namespaces.  Exec and core
// dumps use the descriptor-table piece.  Nothing is installed unless every
// preparation succeeded.
#include "nolvo/perf_event.h"
#include "nolvo/kernel.h"
#include "nolvo/ipc.h"
#include "nolvo/cred.h"
#include "nolvo/fdtable.h"
#include "nolvo/fs_struct.h"
#include "nolvo/mm.h"
#include "nolvo/nsproxy.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/user_namespace.h"
#include "nolvo/x86/ptrace.h"
#include "task_internal.h"

int files_table_unshare_copy(u64 flags, unsigned int max_fds, struct files_table **out) {
  *out = nullptr;
  struct files_table *fd = current_task->files;
  if (!(flags & CLONE_SHARE_FILES) || !fd || refcount_read(&fd->count) <= 1) return 0;
  int error = 0;
  struct files_table *copy = files_table_copy(fd, max_fds, &error);
  if (!copy) return error ? error : -ENOMEM;
  *out = copy;
  return 0;
}

int files_table_unshare_current(struct files_table **displaced) {
  struct task_struct *cur = current_task;
  struct files_table *copy;
  *displaced = nullptr;
  int error = files_table_unshare_copy(CLONE_SHARE_FILES, NR_OPEN_MAX, &copy);
  if (error || !copy) return error;
  *displaced = cur->files;
  task_lock(cur);
  cur->files = copy;
  task_unlock(cur);
  return 0;
}

#define UNSHARE_VALID_FLAGS 0x7e070f80ULL

// Parts that cannot really be unshared: allowed only when nothing shares them.
static int unshare_check_unsharable(u64 flags) {
  struct task_struct *cur = current_task;
  if ((flags & (CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM)) && !thread_group_empty(cur)) return -EINVAL;
  if ((flags & (CLONE_SHARE_SIGHAND | CLONE_SHARE_VM)) && refcount_read(&cur->sighand->ref_count) > 1) return -EINVAL;
  if ((flags & CLONE_SHARE_VM) && cur->mm && atomic_read(&cur->mm->user_count) > 1) return -EINVAL;
  return 0;
}

long task_unshare(u64 flags) {
  struct task_struct *cur = current_task;
  if (flags & CLONE_NEW_USER_NS) flags |= CLONE_SAME_GROUP | CLONE_SHARE_FS;
  if (flags & CLONE_SHARE_VM) flags |= CLONE_SHARE_SIGHAND;
  if (flags & CLONE_SHARE_SIGHAND) flags |= CLONE_SAME_GROUP;
  if (flags & CLONE_NEW_MNT_NS) flags |= CLONE_SHARE_FS;
  if (flags & ~UNSHARE_VALID_FLAGS) return -EINVAL;
  int err = unshare_check_unsharable(flags);
  if (err) return err;

  struct task_fs *new_fs = nullptr;
  struct files_table *new_fd = nullptr;
  struct cred *new_cred = nullptr;
  struct nsproxy *new_ns = nullptr;
  if ((flags & CLONE_SHARE_FS) && cur->fs->users > 1) {
    new_fs = fs_struct_copy(cur->fs);
    if (!new_fs) return -ENOMEM;
  }
  err = files_table_unshare_copy(flags, NR_OPEN_MAX, &new_fd);
  if (!err && (flags & CLONE_NEW_USER_NS)) {
    new_cred = prepare_creds();
    if (!new_cred)
      err = -ENOMEM;
    else
      err = userns_create(new_cred);
  }
  if (!err) err = nsproxy_prepare_unshare(flags, &new_ns, new_cred, new_fs);

  if (!err && (new_fs || new_fd || new_cred || new_ns || (flags & (CLONE_SHARE_SEMUNDO | CLONE_NEW_IPC_NS)))) {
    if (flags & (CLONE_SHARE_SEMUNDO | CLONE_NEW_IPC_NS)) sem_exit(cur);
    // The segments made in the old namespace are orphans there, as at exit;
    // the list starts empty for the new one.
    if (flags & CLONE_NEW_IPC_NS) shm_exit(cur);
    if (new_ns) {
      task_nsproxy_switch(cur, new_ns);
      new_ns = nullptr;
    }
    task_lock(cur);
    if (new_fs) {
      struct task_fs *fs = cur->fs;
      bool last = --fs->users == 0;
      cur->fs = new_fs;
      new_fs = last ? fs : nullptr;
    }
    if (new_fd) {
      struct files_table *fd = cur->files;
      cur->files = new_fd;
      new_fd = fd;
    }
    task_unlock(cur);
    if (new_cred) {
      commit_creds(new_cred);
      new_cred = nullptr;
    }
    perf_record_task_namespaces(cur);
  }
  // What was prepared and not installed, or what was displaced.
  if (new_ns) nsproxy_put(new_ns);
  if (new_cred) abort_creds(new_cred);
  if (new_fd) files_table_put_ref(new_fd);
  if (new_fs) fs_struct_free(new_fs);
  return err;
}

extern "C" long sys_unshare(struct saved_regs *regs) { return task_unshare((u64)regs->bx); }
