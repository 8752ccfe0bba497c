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

// The real, effective, saved and filesystem fields of one kind of id, how
// a caller's id maps to it and which capability overrides the rules.
struct id_kind {
  unsigned int cred::*real;
  unsigned int cred::*eff;
  unsigned int cred::*saved;
  unsigned int cred::*fs;
  bool (*map)(u32 id, u32 *out);
  bool (*privileged)(const struct cred *old);
  bool user;  // uids: user record switch and capability fix-up
};
const id_kind uid_kind = {&cred::uid, &cred::euid, &cred::suid, &cred::fsuid, map_uid, uid_privileged, true};
const id_kind gid_kind = {&cred::gid, &cred::egid, &cred::sgid, &cred::fsgid, map_gid, gid_privileged, false};

// The caller's id as it sees it.
u32 id_seen(const id_kind &k, const struct cred *c, u32 kid) {
  return k.user ? from_kuid_munged(c->userns, kid) : from_kgid_munged(c->userns, kid);
}

long finish_change(const id_kind &k, struct cred *n, const struct cred *old, int setid_kind) {
  return k.user ? finish_uid_change(n, old, setid_kind) : commit_creds(n);
}

// Privileged: real and saved become the id; else it must be one of them.
// The effective and filesystem ids follow in both cases.
long set_one_id(const id_kind &k, u32 id) {
  u32 kid;
  if (!k.map(id, &kid) || kid == ID_UNCHANGED) return -EINVAL;
  const struct cred *old = current_cred();
  struct cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  if (k.privileged(old))
    n->*k.real = n->*k.saved = kid;
  else if (kid != old->*k.real && kid != old->*k.saved)
    return refuse(n);
  n->*k.eff = n->*k.fs = kid;
  return finish_change(k, n, old, LSM_SETID_ID);
}

long set_real_effective(const id_kind &k, u32 r, u32 e) {
  u32 kr, ke;
  if (!k.map(r, &kr) || !k.map(e, &ke)) return -EINVAL;
  const struct cred *old = current_cred();
  struct cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  bool priv = k.privileged(old);
  if (kr != ID_UNCHANGED) {
    if (kr != old->*k.real && kr != old->*k.eff && !priv) return refuse(n);
    n->*k.real = kr;
  }
  if (ke != ID_UNCHANGED) {
    if (ke != old->*k.real && ke != old->*k.eff && ke != old->*k.saved && !priv) return refuse(n);
    n->*k.eff = ke;
  }
  if (kr != ID_UNCHANGED || (ke != ID_UNCHANGED && ke != old->*k.real)) n->*k.saved = n->*k.eff;
  n->*k.fs = n->*k.eff;
  return finish_change(k, n, old, LSM_SETID_RE);
}

// One of the old three ids, or unchanged.
bool one_of(const id_kind &k, const struct cred *old, u32 id) {
  return id == ID_UNCHANGED || id == old->*k.real || id == old->*k.eff || id == old->*k.saved;
}

long set_all_three(const id_kind &k, u32 r, u32 e, u32 s) {
  u32 kr, ke, ks;
  if (!k.map(r, &kr) || !k.map(e, &ke) || !k.map(s, &ks)) return -EINVAL;
  const struct cred *old = current_cred();
  struct cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  if (!k.privileged(old) && !(one_of(k, old, kr) && one_of(k, old, ke) && one_of(k, old, ks))) return refuse(n);
  if (kr != ID_UNCHANGED) n->*k.real = kr;
  if (ke != ID_UNCHANGED) n->*k.eff = ke;
  if (ks != ID_UNCHANGED) n->*k.saved = ks;
  n->*k.fs = n->*k.eff;
  return finish_change(k, n, old, LSM_SETID_RES);
}

// The filesystem ids: the old one is returned whatever happens.
long set_filesystem_id(const id_kind &k, u32 id) {
  const struct cred *old = current_cred();
  long prev = (long)id_seen(k, old, old->*k.fs);
  u32 kid;
  if (!k.map(id, &kid) || kid == ID_UNCHANGED) return prev;
  struct cred *n = prepare_creds();
  if (!n) return prev;
  if ((one_of(k, old, kid) || kid == old->*k.fs || k.privileged(old)) && kid != old->*k.fs) {
    n->*k.fs = kid;
    if (!k.user || cap_fix_setuid(n, old, LSM_SETID_FS) == 0) {
      commit_creds(n);
      return prev;
    }
  }
  abort_creds(n);
  return prev;
}

// Stores the real, effective and saved ids at the three addresses, 32 or
// 16 bits each, stopping at the first fault.
long get_all_three(const id_kind &k, struct saved_regs *regs, bool wide) {
  const struct cred *c = current_cred();
  const u32 ids[3] = {id_seen(k, c, c->*k.real), id_seen(k, c, c->*k.eff), id_seen(k, c, c->*k.saved)};
  const unsigned long addrs[3] = {regs->bx, regs->cx, regs->dx};
  for (int i = 0; i < 3; i++) {
    int err = wide ? put_user(ids[i], (u32 __user *)addrs[i])
                   : put_user((u16)id_to16(ids[i], k.user), (u16 __user *)addrs[i]);
    if (err) return err;
  }
  return 0;
}

}  // namespace

extern "C" long sys_setuid(struct saved_regs *regs) { return set_one_id(uid_kind, (u32)regs->bx); }
extern "C" long sys_setgid(struct saved_regs *regs) { return set_one_id(gid_kind, (u32)regs->bx); }
extern "C" long sys_setreuid(struct saved_regs *regs) {
  return set_real_effective(uid_kind, (u32)regs->bx, (u32)regs->cx);
}
extern "C" long sys_setregid(struct saved_regs *regs) {
  return set_real_effective(gid_kind, (u32)regs->bx, (u32)regs->cx);
}
extern "C" long sys_setresuid(struct saved_regs *regs) {
  return set_all_three(uid_kind, (u32)regs->bx, (u32)regs->cx, (u32)regs->dx);
}
extern "C" long sys_setresgid(struct saved_regs *regs) {
  return set_all_three(gid_kind, (u32)regs->bx, (u32)regs->cx, (u32)regs->dx);
}
extern "C" long sys_getresuid(struct saved_regs *regs) { return get_all_three(uid_kind, regs, true); }
extern "C" long sys_getresgid(struct saved_regs *regs) { return get_all_three(gid_kind, regs, true); }
extern "C" long sys_setfsuid(struct saved_regs *regs) { return set_filesystem_id(uid_kind, (u32)regs->bx); }
extern "C" long sys_setfsgid(struct saved_regs *regs) { return set_filesystem_id(gid_kind, (u32)regs->bx); }

extern "C" long sys_setuid16(struct saved_regs *regs) { return set_one_id(uid_kind, id_from16(regs->bx)); }
extern "C" long sys_setgid16(struct saved_regs *regs) { return set_one_id(gid_kind, id_from16(regs->bx)); }
extern "C" long sys_setreuid16(struct saved_regs *regs) {
  return set_real_effective(uid_kind, id_from16(regs->bx), id_from16(regs->cx));
}
extern "C" long sys_setregid16(struct saved_regs *regs) {
  return set_real_effective(gid_kind, id_from16(regs->bx), id_from16(regs->cx));
}
extern "C" long sys_setresuid16(struct saved_regs *regs) {
  return set_all_three(uid_kind, id_from16(regs->bx), id_from16(regs->cx), id_from16(regs->dx));
}
extern "C" long sys_setresgid16(struct saved_regs *regs) {
  return set_all_three(gid_kind, id_from16(regs->bx), id_from16(regs->cx), id_from16(regs->dx));
}
extern "C" long sys_getresuid16(struct saved_regs *regs) { return get_all_three(uid_kind, regs, false); }
extern "C" long sys_getresgid16(struct saved_regs *regs) { return get_all_three(gid_kind, regs, false); }
extern "C" long sys_setfsuid16(struct saved_regs *regs) { return set_filesystem_id(uid_kind, id_from16(regs->bx)); }
extern "C" long sys_setfsgid16(struct saved_regs *regs) { return set_filesystem_id(gid_kind, id_from16(regs->bx)); }
