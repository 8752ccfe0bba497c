// The calls that report the caller's ids: process, thread and parent
// numbers in its pid namespace, and its user and group ids in its user
// namespace, in the 32-bit and the 16-bit forms.
#include "nolvo/kernel.h"
#include "nolvo/cred.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/user_namespace.h"
#include "nolvo/x86/ptrace.h"

extern "C" long sys_getpid(struct saved_regs *regs) { return task_tgid_vnr(current_task); }

extern "C" long sys_gettid(struct saved_regs *regs) { return task_pid_vnr(current_task); }

extern "C" long sys_getppid(struct saved_regs *regs) {
  rcu_read_lock();
  long nr = task_tgid_vnr(READ_ONCE(current_task->natural_parent));
  rcu_read_unlock();
  return nr;
}

enum class id_kind { uid, euid, gid, egid };

static u32 caller_id(id_kind kind) {
  const struct cred *cred = current_cred();
  switch (kind) {
    case id_kind::uid: return from_kuid_munged(cred->userns, cred->uid);
    case id_kind::euid: return from_kuid_munged(cred->userns, cred->euid);
    case id_kind::gid: return from_kgid_munged(cred->userns, cred->gid);
    case id_kind::egid: return from_kgid_munged(cred->userns, cred->egid);
  }
  return 0;
}

// The 16-bit form: ids above 65535 show as the overflow id.
static long caller_id16(id_kind kind) {
  u32 id = caller_id(kind);
  bool user = kind == id_kind::uid || kind == id_kind::euid;
  return id > 0xffff ? (user ? overflowuid : overflowgid) : (long)id;
}

extern "C" long sys_getuid(struct saved_regs *regs) { return (long)caller_id(id_kind::uid); }
extern "C" long sys_geteuid(struct saved_regs *regs) { return (long)caller_id(id_kind::euid); }
extern "C" long sys_getgid(struct saved_regs *regs) { return (long)caller_id(id_kind::gid); }
extern "C" long sys_getegid(struct saved_regs *regs) { return (long)caller_id(id_kind::egid); }
extern "C" long sys_getuid16(struct saved_regs *regs) { return caller_id16(id_kind::uid); }
extern "C" long sys_geteuid16(struct saved_regs *regs) { return caller_id16(id_kind::euid); }
extern "C" long sys_getgid16(struct saved_regs *regs) { return caller_id16(id_kind::gid); }
extern "C" long sys_getegid16(struct saved_regs *regs) { return caller_id16(id_kind::egid); }
