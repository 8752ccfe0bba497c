// Attribute changes: the generic rules every change of owner, group, mode,
// size or times goes through before the filesystem's setattr, the checks a
// filesystem makes of a request and the copy into the inode, the size
// limits, and the removal of set-id powers when a file is written.
#include "nolvo/fs_attr.h"

#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_perm.h"
#include "nolvo/filelock.h"
#include "nolvo/fsnotify.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/user_namespace.h"
#include "nolvo/vfs_file_io.h"

namespace {

inline bool chown_allowed(const struct inode *inode, u32 uid) {
  if (current_cred()->fsuid == inode->i_uid && uid == inode->i_uid) return true;
  if (capable_wrt_inode_uidgid(inode, CAP_CHOWN)) return true;
  return inode->i_uid == INVALID_UID && ns_capable(inode_sb_userns(inode->i_sb), CAP_CHOWN);
}

inline bool chgrp_allowed(const struct inode *inode, u32 gid) {
  if (current_cred()->fsuid == inode->i_uid && (in_group_p(gid) || gid == inode->i_gid)) return true;
  if (capable_wrt_inode_uidgid(inode, CAP_CHOWN)) return true;
  return inode->i_gid == INVALID_GID && ns_capable(inode_sb_userns(inode->i_sb), CAP_CHOWN);
}

// Set-group-ID stays only for members of the group and holders of the set-id capability.
inline bool keeps_sgid(const struct inode *inode, u32 gid) {
  return in_group_p(gid) || capable_wrt_inode_uidgid(inode, CAP_FSETID);
}

inline bool mode_is_setid(unsigned int mode) {
  return (mode & S_ISUID) || (mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP);
}

} // namespace

int inode_newsize_ok(const struct inode *inode, s64 size) {
  if (size < 0) return -EINVAL;
  if (inode->i_size < size) {
    unsigned long limit = READ_ONCE(current_task->signal_group_ref->rlimits[RLIMIT_FSIZE].rlim_cur);
    if (limit != RLIM_INFINITY && (u64)size > limit) {
      send_sig(SIGXFSZ, current_task, 0);
      return -EFBIG;
    }
    if (size > inode->i_sb->s_maxbytes) return -EFBIG;
  } else if (inode->i_flags & IF_SWAPFILE) {
    // Blocks a swap area still writes to must not be freed.
    return -ETXTBSY;
  }
  return 0;
}

int setattr_prepare(struct dentry *dentry, struct attr_request *attr) {
  struct inode *inode = d_inode(dentry);
  unsigned int valid = attr->valid;
  // The size limits hold even for forced changes.
  if (valid & AR_SIZE) {
    int err = inode_newsize_ok(inode, attr->size);
    if (err) return err;
  }
  if (!(valid & AR_FORCE)) {
    if ((valid & AR_UID) && !chown_allowed(inode, attr->uid)) return -EPERM;
    if ((valid & AR_GID) && !chgrp_allowed(inode, attr->gid)) return -EPERM;
    if (valid & AR_MODE) {
      if (!inode_owner_or_capable(inode)) return -EPERM;
      if (!keeps_sgid(inode, (valid & AR_GID) ? attr->gid : inode->i_gid)) attr->mode &= ~S_ISGID;
    }
    if ((valid & (AR_MTIME_SET | AR_ATIME_SET | AR_TIMES_SET)) && !inode_owner_or_capable(inode)) return -EPERM;
  }
  if (valid & AR_KILL_PRIV) return cap_inode_drop_setcap(inode);
  return 0;
}

void setattr_copy(struct inode *inode, const struct attr_request *attr) {
  unsigned int valid = attr->valid;
  if (valid & AR_UID) inode->i_uid = attr->uid;
  if (valid & AR_GID) inode->i_gid = attr->gid;
  if (valid & AR_ATIME) inode->i_atime = attr->atime;
  if (valid & AR_MTIME) inode->i_mtime = attr->mtime;
  if (valid & AR_CTIME) inode->i_ctime = attr->ctime;
  if (valid & AR_MODE) {
    unsigned int mode = attr->mode;
    if (!keeps_sgid(inode, inode->i_gid)) mode &= ~S_ISGID;
    inode->i_mode = (u16)mode;
  }
}

int notify_change(struct dentry *dentry, struct attr_request *attr, struct inode **delegated) {
  struct inode *inode = d_inode(dentry);
  unsigned int mode = inode->i_mode;
  WARN_ON_ONCE(!rwsem_is_locked(&inode->i_rwsem));

  if ((attr->valid & (AR_MODE | AR_UID | AR_GID | AR_TIMES_SET)) && (inode->i_flags & (IF_IMMUTABLE | IF_APPEND)))
    return -EPERM;
  if (attr->valid & AR_TOUCH) {
    // Setting the times to now needs write permission instead of ownership.
    if (inode->i_flags & IF_IMMUTABLE) return -EPERM;
    if (!inode_owner_or_capable(inode)) {
      int err = inode_permission(inode, AM_WRITE);
      if (err) return err;
    }
  }
  if ((attr->valid & AR_MODE) && mode_is_setid(attr->mode)) inode->i_flags &= ~IF_NOSEC;

  struct sec_nsec64 now = current_time(inode);
  attr->ctime = now;
  attr->atime = (attr->valid & AR_ATIME_SET) ? timestamp_truncate(attr->atime, inode) : now;
  attr->mtime = (attr->valid & AR_MTIME_SET) ? timestamp_truncate(attr->mtime, inode) : now;

  // A capability attribute that cannot be read is not taken for absent.
  if (attr->valid & AR_KILL_PRIV) {
    int caps = inode_file_caps_present(inode);
    if (caps < 0) return caps;
    if (!caps) attr->valid &= ~AR_KILL_PRIV;
  }

  BUG_ON((attr->valid & (AR_KILL_SUID | AR_KILL_SGID)) && (attr->valid & AR_MODE));
  if ((attr->valid & AR_KILL_SUID) && (mode & S_ISUID)) {
    attr->valid |= AR_MODE;
    attr->mode = (u16)(mode & ~S_ISUID);
  }
  if ((attr->valid & AR_KILL_SGID) && (mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
    if (!(attr->valid & AR_MODE)) {
      attr->valid |= AR_MODE;
      attr->mode = (u16)mode;
    }
    attr->mode &= ~S_ISGID;
  }
  if (!(attr->valid & ~(AR_KILL_SUID | AR_KILL_SGID))) return 0;

  // Ids the instance cannot store are refused, and so is any change of an
  // inode whose stored ids are invalid unless it makes them valid.
  struct user_namespace *ns = inode_sb_userns(inode->i_sb);
  if ((attr->valid & AR_UID) && !kuid_has_mapping(ns, attr->uid)) return -EOVERFLOW;
  if ((attr->valid & AR_GID) && !kgid_has_mapping(ns, attr->gid)) return -EOVERFLOW;
  if (!(attr->valid & AR_UID) && !uid_valid(inode->i_uid)) return -EOVERFLOW;
  if (!(attr->valid & AR_GID) && !gid_valid(inode->i_gid)) return -EOVERFLOW;

  int err = try_break_deleg(inode, delegated);
  if (err) return err;

  if (inode->i_op && inode->i_op->setattr)
    err = inode->i_op->setattr(dentry, attr);
  else
    err = simple_setattr(dentry, attr);
  if (!err) fsnotify_hook_attr_change(dentry, attr->valid);
  return err;
}

// The writer holds the inode lock.
int file_remove_privs(struct file *file) {
  struct inode *inode = file_inode(file);
  if ((inode->i_flags & IF_NOSEC) || !S_ISREG(inode->i_mode)) return 0;
  struct dentry *dentry = file->f_path.dentry;
  if ((dentry->d_flags & DF_OP_REAL) && dentry->d_op->underlying) dentry = dentry->d_op->underlying(dentry, nullptr);
  int kill = dentry_kill_privs_bits(dentry);
  if (kill < 0) return kill;
  int err = 0;
  if (kill) {
    struct attr_request attr = {};
    attr.valid = AR_FORCE | (unsigned int)kill;
    err = notify_change(dentry, &attr, nullptr);
  }
  if (!err && !mode_is_setid(inode->i_mode) && (inode->i_sb->s_flags & SB_NOSEC)) inode->i_flags |= IF_NOSEC;
  return err;
}
