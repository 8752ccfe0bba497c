// Joining namespaces (setns): through a namespace file, the kind of the
// file; through a pid file, the chosen kinds of that process, all or none.
#include "nolvo/kernel.h"
#include "net/net_namespace.h"
#include "nolvo/ipc.h"
#include "nolvo/cgroup.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs_struct.h"
#include "nolvo/mount.h"
#include "nolvo/nsfs.h"
#include "nolvo/nsproxy.h"
#include "nolvo/perf_event.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/ptrace.h"
#include "nolvo/sched/task.h"
#include "nolvo/user_namespace.h"
#include "nolvo/utsname.h"
#include "nolvo/x86/ptrace.h"

// The kinds a pid file may name: mount, control group, UTS, IPC, user, pid and network.
#define SETNS_PIDFD_KINDS 0x7e020000u

// Joins every kind of the set's flags that the task has, in the fixed order; the first error stops.
static int join_from_task(struct ns_join_set *set, struct pid *pid) {
  struct task_struct *task = get_pid_task(pid, PIDTYPE_PID);
  if (!task) return -ESRCH;
  int err = -EPERM;
  struct nsproxy *nsp = nullptr;
  // Joining through a process needs the same right as reading its state by ptrace; a refusal
  // leaves err at -EPERM.
  if (!ptrace_access_allowed(task, PTRACE_MODE_READ_REALCREDS)) goto out;
  err = -ESRCH;
  // An exiting task switches its set to null, so the pointer is read and pinned under the task
  // lock. A null set counts as no such process.
  task_lock(task);
  nsp = task->nsproxy;
  if (nsp) nsproxy_get(nsp);
  task_unlock(task);
  if (!nsp) goto out;
  err = 0;
  if (set->flags & CLONE_NEW_PID_NS && !task_active_pid_ns(task)) err = -ESRCH;
  // The user namespace goes first, because ns_join_capable checks later kinds against the user
  // namespace of set->cred.
  if (!err && (set->flags & CLONE_NEW_USER_NS))
    err = userns_kind_ops.join(set, &task->objective_cred->userns->ns);
  if (!err && (set->flags & CLONE_NEW_MNT_NS)) err = mntns_kind_ops.join(set, &nsp->mount_space->ns);
  if (!err && (set->flags & CLONE_NEW_UTS_NS)) err = utsns_kind_ops.join(set, &nsp->uts_space->ns);
  if (!err && (set->flags & CLONE_NEW_IPC_NS)) err = ipcns_kind_ops.join(set, &nsp->ipc_space->ns);
  if (!err && (set->flags & CLONE_NEW_PID_NS)) err = pidns_kind_ops.join(set, &task_active_pid_ns(task)->ns);
  if (!err && (set->flags & CLONE_NEW_CGROUP_NS)) err = cgroupns_kind_ops.join(set, &nsp->cgroup_space->ns);
  if (!err && (set->flags & CLONE_NEW_NET_NS)) err = netns_kind_ops.join(set, &nsp->net_space->ns);
  nsproxy_put(nsp);
out:
  task_ref_put(task);
  return err;
}

// Runs after all joins have succeeded and has no failure path. Pointers handed to the task are
// cleared in the set, so nsset_release does not drop them a second time.
static void join_commit(struct ns_join_set *set) {
  unsigned int flags = set->flags;
  if (flags & CLONE_NEW_USER_NS) {
    commit_creds(set->cred);
    set->cred = nullptr;
  }
  // Root and working directory were worked out on a private copy and are carried over now; the
  // copy itself stays with the set and is freed by nsset_release.
  if ((flags & CLONE_NEW_MNT_NS) && (flags & ~CLONE_NEW_MNT_NS)) {
    fs_struct_set_root(current_task->fs, &set->fs->root);
    fs_struct_set_pwd(current_task->fs, &set->fs->pwd);
  }
  // The task's semaphore undo entries belong to the IPC namespace it is leaving, so they are
  // settled before the switch.
  if (flags & CLONE_NEW_IPC_NS) sem_exit(current_task);
  task_nsproxy_switch(current_task, set->nsproxy);
  set->nsproxy = nullptr;
  perf_record_task_namespaces(current_task);
}

// fd, flags.
extern "C" long sys_setns(struct saved_regs *regs) {
  int fd = (int)regs->bx;
  unsigned int flags = (unsigned int)regs->cx;
  struct file *file = fget((unsigned int)fd);
  if (!file) return -EBADF;
  long err = -EINVAL;
  struct namespace_header *ns = nullptr;
  struct pid *pid = nullptr;
  struct ns_join_set set = {};
  if (namespace_file_check(file)) {
    ns = namespace_of_file(file);
    // For a namespace file, flags of 0 accept whatever kind it is; other values must name exactly
    // that kind.
    if (flags && flags != ns->ops->clone_flag) goto out;
    flags = (unsigned int)ns->ops->clone_flag;
  } else {
    pid = pidfd_file_pid(file);
    if (IS_ERR(pid) || !flags || (flags & ~SETNS_PIDFD_KINDS)) goto out;
  }
  set.flags = flags;
  // With no flags this gives a private set that starts from the caller's present namespaces, so a
  // join that fails halfway leaves the task's own set alone.
  set.nsproxy = nsproxy_create_from(0, current_task, current_user_ns(), current_task->fs);
  if (IS_ERR(set.nsproxy)) {
    err = PTR_ERR(set.nsproxy);
    set.nsproxy = nullptr;
    goto out;
  }
  err = -ENOMEM;
  set.cred = (flags & CLONE_NEW_USER_NS) ? prepare_creds() : (struct cred *)current_cred();
  if (!set.cred) goto release;
  if (flags & CLONE_NEW_MNT_NS) {
    // Alone, the mount join may work on the task's own fs directly. Combined with other kinds it
    // gets a copy, as a later kind can still fail.
    set.fs = flags == CLONE_NEW_MNT_NS ? current_task->fs : fs_struct_copy(current_task->fs);
    if (!set.fs) goto release;
  }
  err = ns ? ns->ops->join(&set, ns) : join_from_task(&set, pid);
  if (!err) join_commit(&set);
release:
  nsset_release(&set);
out:
  // The file reference is held up to here because ns and pid were obtained from the file.
  fput(file);
  return err;
}
