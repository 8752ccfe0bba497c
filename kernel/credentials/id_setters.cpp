// The calls that change the caller's user and group ids (32-bit and 16-bit
// forms), read its saved ids, and read and set its supplementary groups in
// the 16-bit form.  Each change prepares a private copy of the
// credentials, checks it against the old record and commits it.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_namespace.h"
#include "nolvo/user_struct.h"
#include "nolvo/x86/ptrace.h"

namespace {

constexpr u32 ID_UNCHANGED = 0xffffffffu;

// A 16-bit argument: 0xffff means unchanged.
u32 id_from16(unsigned long v) { return (v & 0xffff) == 0xffff ? ID_UNCHANGED : (u32)(v & 0xffff); }
long id_to16(u32 id, bool user) { return id > 0xffff ? (user ? overflowuid : overflowgid) : (long)id; }

// Maps a caller id to a kernel id: false when a given id is invalid there.
bool map_uid(u32 id, u32 *out) {
  *out = id == ID_UNCHANGED ? ID_UNCHANGED : make_kuid(current_user_ns(), id);
  return id == ID_UNCHANGED || uid_valid(*out);
}
bool map_gid(u32 id, u32 *out) {
  *out = id == ID_UNCHANGED ? ID_UNCHANGED : make_kgid(current_user_ns(), id);
  return id == ID_UNCHANGED || gid_valid(*out);
}

bool uid_privileged(const struct cred *old) { return ns_capable_setid(old->userns, CAP_SETUID); }
bool gid_privileged(const struct cred *old) { return ns_capable_setid(old->userns, CAP_SETGID); }

// The new real uid's user record, and the process-limit mark that follows it.
int switch_user_record(struct cred *n) {
  struct user_struct *user = user_struct_get_or_create(n->uid);
  if (!user) return -EAGAIN;
  struct task_struct *cur = current_task;
  unsigned long limit = cur->signal_group_ref->rlimits[RLIMIT_NPROC].rlim_cur;
  if ((unsigned long)atomic_read(&user->process_count) < limit || user == &root_user_record)
    cur->flags &= ~PF_NPROC_EXCEEDED;
  else
    cur->flags |= PF_NPROC_EXCEEDED;
  user_struct_put(n->user);
  n->user = user;
  return 0;
}

// The common end of a uid change: user record, capability fix-up, commit.
long finish_uid_change(struct cred *n, const struct cred *old, int kind) {
  int err = 0;
  if (n->uid != old->uid) err = switch_user_record(n);
  if (!err) err = cap_fix_setuid(n, old, kind);
  if (err) {
    abort_creds(n);
    return err;
  }
  return commit_creds(n);
}

long refuse(struct cred *n) {
  abort_creds(n);
  return -EPERM;
}

long set_uid(u32 id) {
  u32 k;
  if (!map_uid(id, &k) || k == ID_UNCHANGED) return -EINVAL;
  const struct cred *old = current_cred();
  struct cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  if (uid_privileged(old)) {
    n->uid = n->suid = k;
  } else if (k != old->uid && k != old->suid) {
    return refuse(n);
  }
  n->euid = n->fsuid = k;
  return finish_uid_change(n, old, LSM_SETID_ID);
}

long set_gid(u32 id) {
  u32 k;
  if (!map_gid(id, &k) || k == ID_UNCHANGED) return -EINVAL;
  const struct cred *old = current_cred();
  struct cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  if (gid_privileged(old))
    n->gid = n->egid = n->sgid = n->fsgid = k;
  else if (k == old->gid || k == old->sgid)
    n->egid = n->fsgid = k;
  else
    return refuse(n);
  return commit_creds(n);
}

long set_reuid(u32 r, u32 e) {
  u32 kr, ke;
  if (!map_uid(r, &kr) || !map_uid(e, &ke)) return -EINVAL;
  const struct cred *old = current_cred();
  struct cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  bool priv = uid_privileged(old);
  if (kr != ID_UNCHANGED) {
    if (kr != old->uid && kr != old->euid && !priv) return refuse(n);
    n->uid = kr;
  }
  if (ke != ID_UNCHANGED) {
    if (ke != old->uid && ke != old->euid && ke != old->suid && !priv) return refuse(n);
    n->euid = ke;
  }
  if (kr != ID_UNCHANGED || (ke != ID_UNCHANGED && ke != old->uid)) n->suid = n->euid;
  n->fsuid = n->euid;
  return finish_uid_change(n, old, LSM_SETID_RE);
}

long set_regid(u32 r, u32 e) {
  u32 kr, ke;
  if (!map_gid(r, &kr) || !map_gid(e, &ke)) return -EINVAL;
  const struct cred *old = current_cred();
  struct cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  bool priv = gid_privileged(old);
  if (kr != ID_UNCHANGED) {
    if (kr != old->gid && kr != old->egid && !priv) return refuse(n);
    n->gid = kr;
  }
  if (ke != ID_UNCHANGED) {
    if (ke != old->gid && ke != old->egid && ke != old->sgid && !priv) return refuse(n);
    n->egid = ke;
  }
  if (kr != ID_UNCHANGED || (ke != ID_UNCHANGED && ke != old->gid)) n->sgid = n->egid;
  n->fsgid = n->egid;
  return commit_creds(n);
}

// One of the old three ids, or unchanged.
bool one_of(u32 k, u32 a, u32 b, u32 c) { return k == ID_UNCHANGED || k == a || k == b || k == c; }

long set_resuid(u32 r, u32 e, u32 s) {
  u32 kr, ke, ks;
  if (!map_uid(r, &kr) || !map_uid(e, &ke) || !map_uid(s, &ks)) return -EINVAL;
  const struct cred *old = current_cred();
  struct cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  if (!uid_privileged(old) && !(one_of(kr, old->uid, old->euid, old->suid) &&
                                one_of(ke, old->uid, old->euid, old->suid) && one_of(ks, old->uid, old->euid, old->suid)))
    return refuse(n);
  if (kr != ID_UNCHANGED) n->uid = kr;
  if (ke != ID_UNCHANGED) n->euid = ke;
  if (ks != ID_UNCHANGED) n->suid = ks;
  n->fsuid = n->euid;
  return finish_uid_change(n, old, LSM_SETID_RES);
}

long set_resgid(u32 r, u32 e, u32 s) {
  u32 kr, ke, ks;
  if (!map_gid(r, &kr) || !map_gid(e, &ke) || !map_gid(s, &ks)) return -EINVAL;
  const struct cred *old = current_cred();
  struct cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  if (!gid_privileged(old) && !(one_of(kr, old->gid, old->egid, old->sgid) &&
                                one_of(ke, old->gid, old->egid, old->sgid) && one_of(ks, old->gid, old->egid, old->sgid)))
    return refuse(n);
  if (kr != ID_UNCHANGED) n->gid = kr;
  if (ke != ID_UNCHANGED) n->egid = ke;
  if (ks != ID_UNCHANGED) n->sgid = ks;
  n->fsgid = n->egid;
  return commit_creds(n);
}

// The filesystem ids: the old one is returned whatever happens.
long set_fsuid(u32 id) {
  const struct cred *old = current_cred();
  long prev = (long)from_kuid_munged(old->userns, old->fsuid);
  u32 k = make_kuid(old->userns, id);
  if (!uid_valid(k)) return prev;
  struct cred *n = prepare_creds();
  if (!n) return prev;
  if ((k == old->uid || k == old->euid || k == old->suid || k == old->fsuid || uid_privileged(old)) && k != old->fsuid) {
    n->fsuid = k;
    if (cap_fix_setuid(n, old, LSM_SETID_FS) == 0) {
      commit_creds(n);
      return prev;
    }
  }
  abort_creds(n);
  return prev;
}

long set_fsgid(u32 id) {
  const struct cred *old = current_cred();
  long prev = (long)from_kgid_munged(old->userns, old->fsgid);
  u32 k = make_kgid(old->userns, id);
  if (!gid_valid(k)) return prev;
  struct cred *n = prepare_creds();
  if (!n) return prev;
  if ((k == old->gid || k == old->egid || k == old->sgid || k == old->fsgid || gid_privileged(old)) && k != old->fsgid) {
    n->fsgid = k;
    commit_creds(n);
    return prev;
  }
  abort_creds(n);
  return prev;
}

// Stores the three ids, 32 or 16 bits each, stopping at the first fault.
long store_three(const u32 ids[3], unsigned long addrs[3], bool wide, bool user) {
  for (int i = 0; i < 3; i++) {
    int err = wide ? put_user(ids[i], (u32 __user *)addrs[i])
                   : put_user((u16)id_to16(ids[i], user), (u16 __user *)addrs[i]);
    if (err) return err;
  }
  return 0;
}

long get_resuid(struct saved_regs *regs, bool wide) {
  const struct cred *c = current_cred();
  u32 ids[3] = {from_kuid_munged(c->userns, c->uid), from_kuid_munged(c->userns, c->euid),
                from_kuid_munged(c->userns, c->suid)};
  unsigned long addrs[3] = {regs->bx, regs->cx, regs->dx};
  return store_three(ids, addrs, wide, true);
}

long get_resgid(struct saved_regs *regs, bool wide) {
  const struct cred *c = current_cred();
  u32 ids[3] = {from_kgid_munged(c->userns, c->gid), from_kgid_munged(c->userns, c->egid),
                from_kgid_munged(c->userns, c->sgid)};
  unsigned long addrs[3] = {regs->bx, regs->cx, regs->dx};
  return store_three(ids, addrs, wide, false);
}

}  // namespace

extern "C" long sys_setuid(struct saved_regs *regs) { return set_uid((u32)regs->bx); }
extern "C" long sys_setgid(struct saved_regs *regs) { return set_gid((u32)regs->bx); }
extern "C" long sys_setreuid(struct saved_regs *regs) { return set_reuid((u32)regs->bx, (u32)regs->cx); }
extern "C" long sys_setregid(struct saved_regs *regs) { return set_regid((u32)regs->bx, (u32)regs->cx); }
extern "C" long sys_setresuid(struct saved_regs *regs) {
  return set_resuid((u32)regs->bx, (u32)regs->cx, (u32)regs->dx);
}
extern "C" long sys_setresgid(struct saved_regs *regs) {
  return set_resgid((u32)regs->bx, (u32)regs->cx, (u32)regs->dx);
}
extern "C" long sys_getresuid(struct saved_regs *regs) { return get_resuid(regs, true); }
extern "C" long sys_getresgid(struct saved_regs *regs) { return get_resgid(regs, true); }
extern "C" long sys_setfsuid(struct saved_regs *regs) { return set_fsuid((u32)regs->bx); }
extern "C" long sys_setfsgid(struct saved_regs *regs) { return set_fsgid((u32)regs->bx); }

extern "C" long sys_setuid16(struct saved_regs *regs) { return set_uid(id_from16(regs->bx)); }
extern "C" long sys_setgid16(struct saved_regs *regs) { return set_gid(id_from16(regs->bx)); }
extern "C" long sys_setreuid16(struct saved_regs *regs) { return set_reuid(id_from16(regs->bx), id_from16(regs->cx)); }
extern "C" long sys_setregid16(struct saved_regs *regs) { return set_regid(id_from16(regs->bx), id_from16(regs->cx)); }
extern "C" long sys_setresuid16(struct saved_regs *regs) {
  return set_resuid(id_from16(regs->bx), id_from16(regs->cx), id_from16(regs->dx));
}
extern "C" long sys_setresgid16(struct saved_regs *regs) {
  return set_resgid(id_from16(regs->bx), id_from16(regs->cx), id_from16(regs->dx));
}
extern "C" long sys_getresuid16(struct saved_regs *regs) { return get_resuid(regs, false); }
extern "C" long sys_getresgid16(struct saved_regs *regs) { return get_resgid(regs, false); }
extern "C" long sys_setfsuid16(struct saved_regs *regs) { return set_fsuid(id_from16(regs->bx)); }
extern "C" long sys_setfsgid16(struct saved_regs *regs) { return set_fsgid(id_from16(regs->bx)); }

extern "C" long sys_getgroups16(struct saved_regs *regs) {
  int size = (int)regs->bx;
  u16 __user *list = (u16 __user *)regs->cx;
  if (size < 0) return -EINVAL;
  const struct cred *cred = current_cred();
  const struct group_list *groups = cred->groups;
  int n = groups->count;
  if (!size) return n;
  if (size < n) return -EINVAL;
  for (int i = 0; i < n; i++)
    if (put_user((u16)id_to16(from_kgid_munged(cred->userns, groups->gid[i]), false), list + i)) return -EFAULT;
  return n;
}

extern "C" long sys_setgroups16(struct saved_regs *regs) {
  int size = (int)regs->bx;
  const u16 __user *list = (const u16 __user *)regs->cx;
  if (!setgroups_allowed()) return -EPERM;
  if ((unsigned int)size > NGROUPS_MAX) return -EINVAL;
  struct group_list *groups = groups_alloc(size);
  if (!groups) return -ENOMEM;
  struct user_namespace *ns = current_user_ns();
  for (int i = 0; i < size; i++) {
    u16 gid;
    long err = get_user(gid, list + i) ? -EFAULT : 0;
    if (!err) {
      groups->gid[i] = make_kgid(ns, id_from16(gid));
      if (!gid_valid(groups->gid[i])) err = -EINVAL;
    }
    if (err) {
      groups_put(groups);
      return err;
    }
  }
  groups_sort(groups);
  int ret = set_current_groups(groups);
  groups_put(groups);
  return ret;
}
