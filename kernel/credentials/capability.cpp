// Capability checks and the calls that read and set a task's capability
// sets (capget 184, capset 185).
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/setup.h"
#include "nolvo/syscalls.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_namespace.h"
#include "nolvo/sched/task.h"
#include "nolvo/x86/ptrace.h"

// Answers capability questions about the current task, another task, a file's stored credentials
// or a tracer, all through cap_test, and moves capability sets to and from user memory. Checks on
// the current task pass through ns_capable_common, which marks the task when a check succeeds; the
// other checks leave no mark. sys_capset works on a prepared copy that it commits or aborts, so a
// refused request leaves the task's sets as they were.
int file_capabilities_on = 1;

static int __init file_caps_disable(char *str) {
  file_capabilities_on = 0;
  // Returning 1 tells the start-up option parser that the option was handled.
  return 1;
}
__setup("no_file_caps", file_caps_disable);

// ---- checks ------------------------------------------------------------------

static bool ns_capable_common(struct user_namespace *ns, int cap, unsigned int opts) {
  // The unsigned cast also catches negative numbers, as -1 becomes 0xffffffff. A bad number is a
  // bug in the calling kernel code, so it stops here before it can select a bit.
  if ((unsigned int)cap > CAP_LAST_CAP) {
    pr_crit("capability: capable() called with invalid cap=%u\n", (unsigned int)cap);
    BUG();
  }
  if (cap_test(current_cred(), ns, cap, opts)) return false;
  current_task->flags |= PF_SUPERPRIV;
  return true;
}

bool capable(int cap) { return ns_capable_common(&init_user_ns, cap, CAP_OPT_NONE); }
bool ns_capable(struct user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NONE); }
bool ns_capable_noaudit(struct user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NOAUDIT); }
bool ns_capable_setid(struct user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_INSETID); }

// Tests the credentials stored in the file, not those of the task now using it, so handing the
// file to a more privileged task does not change the answer. A file without credentials gets
// false.
bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap) {
  if (WARN_ON_ONCE((unsigned int)cap > CAP_LAST_CAP)) return false;
  return file->f_cred && cap_test(file->f_cred, ns, cap, CAP_OPT_NONE) == 0;
}

static bool task_capable(struct task_struct *t, struct user_namespace *ns, int cap, unsigned int opts) {
  rcu_read_lock();
  // The whole test stays inside the RCU section because cap_test keeps reading through the record.
  bool ok = cap_test(rcu_dereference(t->objective_cred), ns, cap, opts) == 0;
  rcu_read_unlock();
  return ok;
}

bool has_capability(struct task_struct *t, int cap) { return task_capable(t, &init_user_ns, cap, CAP_OPT_NONE); }
bool task_has_capability_in_ns(struct task_struct *t, struct user_namespace *ns, int cap) {
  return task_capable(t, ns, cap, CAP_OPT_NONE);
}
bool task_has_capability_in_ns_quiet(struct task_struct *t, struct user_namespace *ns, int cap) {
  return task_capable(t, ns, cap, CAP_OPT_NOAUDIT);
}
bool task_has_capability_quiet(struct task_struct *t, int cap) {
  return task_capable(t, &init_user_ns, cap, CAP_OPT_NOAUDIT);
}

bool inode_owner_mapped_in_userns(struct user_namespace *ns, const struct inode *inode) {
  return kuid_has_mapping(ns, inode->i_uid) && kgid_has_mapping(ns, inode->i_gid);
}

bool capable_wrt_inode_uidgid(const struct inode *inode, int cap) {
  struct user_namespace *ns = current_user_ns();
  // A capability in the caller's namespace counts only if that namespace maps both the inode's
  // owner and its group.
  return ns_capable(ns, cap) && inode_owner_mapped_in_userns(ns, inode);
}

bool ptracer_has_capability(struct task_struct *t, struct user_namespace *ns) {
  rcu_read_lock();
  const struct cred *tracer = rcu_dereference(t->tracer_cred);
  // A task with no recorded tracer credentials passes.
  bool ok = !tracer || cap_test(tracer, ns, CAP_SYS_PTRACE, CAP_OPT_NOAUDIT) == 0;
  rcu_read_unlock();
  return ok;
}

// ---- capget and capset -------------------------------------------------------------

int capability_header_check(struct cap_user_header __user *header, unsigned int *count) {
  u32 version;
  if (get_user(version, &header->version)) return -EFAULT;
  switch (version) {
    case CAP_VERSION_1:
      pr_info_once("capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
                   current_task->comm);
      *count = 1;
      return 0;
    case CAP_VERSION_2:
      pr_info_once("capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
                   current_task->comm);
      *count = 2;
      return 0;
    case CAP_VERSION_3:
      *count = 2;
      return 0;
    default:
      // The preferred version is written back although the call fails, so a program can retry with
      // it. sys_capget turns this -EINVAL into 0 when the data pointer is null.
      if (put_user(CAP_VERSION_3, &header->version)) return -EFAULT;
      return -EINVAL;
  }
}

static bool pid_is_self(s32 pid) { return pid == 0 || pid == pid_vnr(current_task->pid_ref); }

extern "C" long sys_capget(struct saved_regs *regs) {
  struct cap_user_header __user *header = (struct cap_user_header __user *)regs->bx;
  struct cap_user_data __user *data = (struct cap_user_data __user *)regs->cx;
  unsigned int count;
  int ret = capability_header_check(header, &count);
  // A program learns the preferred version with a null data pointer.
  if (!data) return (ret == 0 || ret == -EINVAL) ? 0 : ret;
  if (ret) return ret;
  s32 pid;
  if (get_user(pid, &header->pid)) return -EFAULT;
  if (pid < 0) return -EINVAL;

  kernel_cap_t effective, inheritable, permitted;
  if (pid_is_self(pid)) {
    cap_get_sets(current_task, &effective, &inheritable, &permitted);
  } else {
    // Keeps the task found by the lookup alive until its sets are copied; cap_get_sets nests its
    // own read lock inside. After the unlock t is only compared with null.
    rcu_read_lock();
    struct task_struct *t = task_lookup_in_own_ns(pid);
    if (t) cap_get_sets(t, &effective, &inheritable, &permitted);
    rcu_read_unlock();
    if (!t) return -ESRCH;
  }
  struct cap_user_data kdata[2];
  // Word i carries capabilities 32*i to 32*i+31, so capability 40 is bit 8 of kdata[1]. A version
  // 1 caller gets one word and does not see capabilities from 32 up.
  for (unsigned int i = 0; i < count; i++)
    kdata[i] = {(u32)(effective >> (32 * i)), (u32)(permitted >> (32 * i)), (u32)(inheritable >> (32 * i))};
  if (_copy_to_user(data, kdata, count * sizeof(kdata[0]))) return -EFAULT;
  return 0;
}

extern "C" long sys_capset(struct saved_regs *regs) {
  struct cap_user_header __user *header = (struct cap_user_header __user *)regs->bx;
  const struct cap_user_data __user *data = (const struct cap_user_data __user *)regs->cx;
  unsigned int count;
  int ret = capability_header_check(header, &count);
  if (ret) return ret;
  s32 pid;
  if (get_user(pid, &header->pid)) return -EFAULT;
  // Only the caller's own sets can be changed.
  if (!pid_is_self(pid)) return -EPERM;

  struct cap_user_data kdata[2];
  if (_copy_from_user(kdata, data, count * sizeof(kdata[0]))) return -EFAULT;
  // Starting from 0 means that a version 1 call, which supplies one word, clears capabilities 32
  // and up in all three sets.
  kernel_cap_t effective = 0, inheritable = 0, permitted = 0;
  for (unsigned int i = 0; i < count; i++) {
    effective |= (u64)kdata[i].effective << (32 * i);
    permitted |= (u64)kdata[i].permitted << (32 * i);
    inheritable |= (u64)kdata[i].inheritable << (32 * i);
  }
  // Bits outside CAP_FULL_SET are dropped silently instead of failing the call.
  effective &= CAP_FULL_SET;
  permitted &= CAP_FULL_SET;
  inheritable &= CAP_FULL_SET;

  struct cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  ret = cap_set_sets(n, current_cred(), effective, inheritable, permitted);
  // The prepared copy holds references on keys, groups, user and namespace, so a refusal must
  // release it through abort_creds.
  if (ret) {
    abort_creds(n);
    return ret;
  }
  return commit_creds(n);
}
