// Socket-level control messages on receive and the credentials and files
// local sockets pass: writing a control message into the receiver's
// control buffer, parsing SCM_RIGHTS and SCM_CREDENTIALS on send, and
// installing received files as descriptors.
#include "net/scm.h"
#include "net/sock.h"
#include "net/socket.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_namespace.h"
#include "nolvo/user_struct.h"

namespace {

// Writes bytes at the control pointer (user memory or a kernel buffer).
bool control_write(struct sock_msg *msg, size_t off, const void *data, size_t len) {
  // _copy_to_user returns the number of bytes it could not copy, so 0 is success. Only this branch
  // can fail.
  if (msg->control_is_user) return _copy_to_user((char __user *)msg->control_user + off, data, len) == 0;
  memcpy((char *)msg->control + off, data, len);
  return true;
}

void control_advance(struct sock_msg *msg, size_t n) {
  // The aligned step can exceed what is left. With 18 bytes left and a step of 20, n becomes 18
  // and controllen ends at 0 instead of wrapping around.
  if (n > msg->controllen) n = msg->controllen;
  if (msg->control_is_user)
    msg->control_user = (char __user *)msg->control_user + n;
  else
    msg->control = (char *)msg->control + n;
  msg->controllen -= n;
}

// Each of the three ids must be one the sender already holds, or the sender needs the matching
// capability. For uid and gid the real, effective and saved ids all count; for the pid only the
// sender's own thread group id does.
bool credentials_allowed(const struct ucred_value *c) {
  const struct cred *cred = current_cred();
  struct pid_namespace *pidns = task_active_pid_ns(current_task);
  // The capability is asked for in the user namespace that owns the pid namespace, while the uid
  // and gid checks use the sender's own user namespace.
  bool pid_ok = c->pid == task_tgid_vnr(current_task) || ns_capable(pidns->owner_ns, CAP_SYS_ADMIN);
  u32 uid = make_kuid(cred->userns, c->uid), gid = make_kgid(cred->userns, c->gid);
  bool uid_ok = uid == cred->uid || uid == cred->euid || uid == cred->suid || ns_capable(cred->userns, CAP_SETUID);
  bool gid_ok = gid == cred->gid || gid == cred->egid || gid == cred->sgid || ns_capable(cred->userns, CAP_SETGID);
  return pid_ok && uid_ok && gid_ok;
}

// One SCM_RIGHTS message: its descriptors appended to the record's list.
int scm_take_files(const struct cmsg_header *cm, struct scm_record *scm) {
  // The subtraction relies on __scm_send having checked that len covers the header. Trailing bytes
  // that do not make up a whole int are ignored.
  int n = (int)((cm->len - sizeof(*cm)) / sizeof(int));
  if (n <= 0) return 0;
  if (n > SCM_MAX_FD) return -EINVAL;
  struct passed_file_list *fpl = scm->fp;
  // Several SCM_RIGHTS messages in one send share a single list, so the limit below applies to
  // their sum.
  if (!fpl) {
    fpl = (struct passed_file_list *)kmalloc(sizeof(*fpl), GFP_KERNEL_ACCOUNT);
    if (!fpl) return -ENOMEM;
    // These fields must be set before the list hangs off scm, because error paths hand it to
    // __scm_destroy, which reads count and user.
    fpl->count = 0;
    fpl->max = SCM_MAX_FD;
    fpl->user = nullptr;
    scm->fp = fpl;
  }
  if (fpl->count + n > fpl->max) return -EINVAL;
  const int *fds = (const int *)(cm + 1);
  for (int i = 0; i < n; i++) {
    int fd = fds[i];
    struct file *file = fd < 0 ? nullptr : fget((unsigned int)fd);
    // Files taken so far stay in the list and are counted, so the scm_destroy in __scm_send drops
    // their references.
    if (!file) return -EBADF;
    fpl->files[fpl->count++] = file;
  }
  // One user reference is held per list, however many messages add to it.
  if (!fpl->user) fpl->user = user_struct_get(current_cred()->user);
  return 0;
}

int scm_take_credentials(const struct cmsg_header *cm, struct scm_record *scm) {
  if (cm->len != sizeof(*cm) + sizeof(struct ucred_value)) return -EINVAL;
  struct ucred_value c;
  memcpy(&c, cm + 1, sizeof(c));
  struct user_namespace *ns = current_user_ns();
  if (!uid_valid(make_kuid(ns, c.uid)) || !gid_valid(make_kgid(ns, c.gid))) return -EINVAL;
  if (!credentials_allowed(&c)) return -EPERM;
  scm->creds.pid = c.pid;
  // The pid reference is replaced only when the number differs. The new one is looked up before
  // the old one is dropped, so on -ESRCH the record still holds a valid reference.
  if (!scm->pid || pid_vnr(scm->pid) != c.pid) {
    struct pid *pid = find_get_pid(c.pid);
    if (!pid) return -ESRCH;
    put_pid(scm->pid);
    scm->pid = pid;
  }
  scm->creds.uid = make_kuid(ns, c.uid);
  scm->creds.gid = make_kgid(ns, c.gid);
  return 0;
}

} // namespace

int put_cmsg(struct sock_msg *msg, int level, int type, int len, const void *data) {
  // Having no buffer, or one too small for a header, is not an error: the message is dropped,
  // MSG_CTRUNC tells the receiver, and the call returns 0.
  if (!(msg->control_is_user ? msg->control_user != nullptr : msg->control != nullptr) ||
      msg->controllen < sizeof(struct cmsg_header)) {
    msg->flags |= MSG_CTRUNC;
    return 0;
  }
  size_t cmlen = sizeof(struct cmsg_header) + (size_t)len;
  // Data that does not fit is cut and the header carries the shortened length. With room for the
  // header and 4 bytes, an 8-byte payload delivers its first 4.
  if (msg->controllen < cmlen) {
    msg->flags |= MSG_CTRUNC;
    cmlen = msg->controllen;
  }
  struct cmsg_header cm = {(u32)cmlen, level, type};
  if (!control_write(msg, 0, &cm, sizeof(cm))) return -EFAULT;
  if (!control_write(msg, sizeof(cm), data, cmlen - sizeof(cm))) return -EFAULT;
  // The step uses the full length, not the cut one; control_advance limits it, so a cut message
  // leaves no room behind it.
  control_advance(msg, cmsg_align(sizeof(cm) + (size_t)len));
  return 0;
}

void __scm_destroy(struct scm_record *scm) {
  struct passed_file_list *fpl = scm->fp;
  if (!fpl) return;
  // Cleared first so that a second call finds nothing to release. scm_recv depends on this:
  // scm_detach_fds destroys the list and scm_destroy follows.
  scm->fp = nullptr;
  for (int i = fpl->count - 1; i >= 0; i--) fput(fpl->files[i]);
  user_struct_put(fpl->user);
  kfree(fpl);
}

void scm_destroy(struct scm_record *scm) {
  put_pid(scm->pid);
  scm->pid = nullptr;
  __scm_destroy(scm);
}

int __scm_send(struct socket *sock, struct sock_msg *msg, struct scm_record *scm) {
  // Headers are read directly through msg->control, so the control data must already be in kernel
  // memory.
  const char *p = (const char *)msg->control;
  size_t left = msg->controllen;
  int err = 0;
  while (left >= sizeof(struct cmsg_header)) {
    struct cmsg_header cm;
    memcpy(&cm, p, sizeof(cm));
    // A length below the header size could make the walk stand still or underflow the payload
    // size; one above left would read past the buffer.
    if (cm.len < sizeof(cm) || cm.len > left) {
      err = -EINVAL;
      break;
    }
    // Messages of other levels are stepped over without an error.
    if (cm.level == SOL_SOCKET) {
      // Messages start on 4-byte boundaries of a 4-byte aligned buffer.
      const struct cmsg_header *cmp = (const struct cmsg_header *)p;
      if (cm.type == SCM_RIGHTS)
        err = sock->ops && sock->ops->family == AF_UNIX ? scm_take_files(cmp, scm) : -EINVAL;
      else if (cm.type == SCM_CREDENTIALS)
        err = scm_take_credentials(cmp, scm);
      else
        err = -EINVAL;
      if (err) break;
    }
    size_t step = cmsg_align(cm.len);
    // The last message may lack its padding. With a length of 17 and 17 bytes left the step is 20,
    // and subtracting it would wrap left.
    if (step >= left) break;
    p += step;
    left -= step;
  }
  if (!err && scm->fp && !scm->fp->count) {
    user_struct_put(scm->fp->user);
    kfree(scm->fp);
    scm->fp = nullptr;
  }
  // On error the pid reference and the files are released here, so the caller gets back a record
  // that holds neither.
  if (err) scm_destroy(scm);
  return err;
}

void scm_detach_fds(struct sock_msg *msg, struct scm_record *scm) {
  struct passed_file_list *fpl = scm->fp;
  if (!fpl) return;
  if (!msg->control_is_user) {
    WARN_ONCE(1, "scm_detach_fds: kernel control buffer\n");
    // The list stays in scm and the caller has to release it.
    return;
  }
  int room = msg->controllen > sizeof(struct cmsg_header)
                 ? (int)((msg->controllen - sizeof(struct cmsg_header)) / sizeof(int))
                 : 0;
  int n = room < fpl->count ? room : fpl->count;
  unsigned int fd_flags = (msg->flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0;
  int i = 0;
  for (; i < n; i++) {
    // The order matters: reserve the number, write it to the receiver, then install the file. Once
    // installed, a descriptor is visible to other threads and cannot simply be withdrawn, while a
    // number that is only reserved can be given back when the write fails.
    int fd = get_unused_fd_flags(fd_flags);
    if (fd < 0) break;
    if (!control_write(msg, sizeof(struct cmsg_header) + (size_t)i * sizeof(int), &fd, sizeof(fd))) {
      put_unused_fd((unsigned int)fd);
      break;
    }
    // The descriptor gets a reference of its own, since __scm_destroy below drops those of the
    // list.
    struct file *file = get_file(fpl->files[i]);
    sock_update_owner_data(file);
    fd_install((unsigned int)fd, file);
  }
  // The header goes in last because only now is the number of descriptors delivered known.
  if (i > 0) {
    size_t cmlen = sizeof(struct cmsg_header) + (size_t)i * sizeof(int);
    struct cmsg_header cm = {(u32)cmlen, SOL_SOCKET, SCM_RIGHTS};
    if (control_write(msg, 0, &cm, sizeof(cm))) control_advance(msg, cmsg_align(cmlen));
  }
  if (i < fpl->count || (fpl->count && room <= 0)) msg->flags |= MSG_CTRUNC;
  __scm_destroy(scm);
}

struct passed_file_list *scm_fp_dup(const struct passed_file_list *fpl) {
  if (!fpl) return nullptr;
  struct passed_file_list *copy = (struct passed_file_list *)kmalloc(sizeof(*copy), GFP_KERNEL_ACCOUNT);
  if (!copy) return nullptr;
  copy->count = fpl->count;
  // With max equal to count, scm_take_files cannot append to a copy. A null result means either no
  // list was given or memory ran out, so the caller must tell these apart.
  copy->max = fpl->count;
  for (int i = 0; i < fpl->count; i++) copy->files[i] = get_file(fpl->files[i]);
  copy->user = fpl->user ? user_struct_get(fpl->user) : nullptr;
  return copy;
}

int scm_send(struct socket *sock, struct sock_msg *msg, struct scm_record *scm, bool force_creds) {
  memset(scm, 0, sizeof(*scm));
  const struct cred *cred = current_cred();
  // The sender's own identity is the default; an SCM_CREDENTIALS message parsed below may replace
  // it.
  scm->pid = get_task_pid(current_task, PIDTYPE_TGID);
  scm->creds.pid = pid_vnr(scm->pid);
  scm->creds.uid = cred->uid;
  scm->creds.gid = cred->gid;
  (void)force_creds;
  if (msg->controllen == 0) return 0;
  return __scm_send(sock, msg, scm);
}

void scm_recv(struct socket *sock, struct sock_msg *msg, struct scm_record *scm, unsigned int flags) {
  bool has_control = msg->control_is_user ? msg->control_user != nullptr : msg->control != nullptr;
  if (!has_control) {
    // Without a control buffer the files are dropped, and the flag is the receiver's only sign of
    // it.
    if (test_bit(SOCK_PASSCRED, &sock->flags) || scm->fp) msg->flags |= MSG_CTRUNC;
    scm_destroy(scm);
    return;
  }
  if (test_bit(SOCK_PASSCRED, &sock->flags)) {
    struct user_namespace *ns = current_user_ns();
    // The pid as the receiver's namespace sees it; a record without a pid
    // reference carries the number the sender saw.
    int pid = scm->pid ? pid_nr_ns(scm->pid, task_active_pid_ns(current_task)) : scm->creds.pid;
    // The munged conversions give the overflow id when the sender's id has no mapping in the
    // receiver's namespace.
    struct ucred_value c = {pid,
                            from_kuid_munged(ns, scm->creds.uid), from_kgid_munged(ns, scm->creds.gid)};
    // Credentials go in first, so the descriptors get whatever control space is left.
    put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(c), &c);
  }
  (void)flags;
  scm_detach_fds(msg, scm);
  scm_destroy(scm);
}
