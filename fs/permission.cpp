// Permission checks: whether the caller may search, read, write or execute
// an inode, remove or create directory entries, open a found path, follow
// a symbolic link, hard-link a file, or open an existing file in a sticky
// directory.  Credentials are always the caller's filesystem ids and
// supplementary groups.
#include "nolvo/fs_perm.h"

#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/kdev_t.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/path.h"
#include "nolvo/posix_acl.h"
#include "nolvo/sysctl.h"
#include "nolvo/user_namespace.h"

int sysctl_protected_symlinks;
int sysctl_protected_hardlinks;
int sysctl_protected_fifos;
int sysctl_protected_regular;

static int protected_two = 2;

struct sysctl_table fs_protected_sysctls[] = {
    {.name = "protected_symlinks", .data = &sysctl_protected_symlinks, .maxlen = sizeof(int), .mode = 0600,
     .child = nullptr, .handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
    {.name = "protected_hardlinks", .data = &sysctl_protected_hardlinks, .maxlen = sizeof(int), .mode = 0600,
     .child = nullptr, .handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
    {.name = "protected_fifos", .data = &sysctl_protected_fifos, .maxlen = sizeof(int), .mode = 0600,
     .child = nullptr, .handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO,
     .extra2 = &protected_two},
    {.name = "protected_regular", .data = &sysctl_protected_regular, .maxlen = sizeof(int), .mode = 0600,
     .child = nullptr, .handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO,
     .extra2 = &protected_two},
    {},
};

namespace {

constexpr unsigned int S_IRWXG = 0070, S_IWOTH = 0002, S_IWGRP = 0020, S_IXUGO = 0111;

inline bool ids_invalid(const struct inode *inode) { return !uid_valid(inode->i_uid) || !gid_valid(inode->i_gid); }

// The access ACL's answer when there is none: the mode bits decide.  Not
// an error number, so that no error of a fetch can be taken for it.
constexpr int ACL_ABSENT = 1;

// The access ACL's answer: 0 or -EACCES from the entries, ACL_ABSENT when
// there is none, -ECHILD when a lockless caller would have to fetch it, or
// the fetch's error.
int acl_check(struct inode *inode, int mask) {
  if (mask & AM_NOT_BLOCK) {
    struct posix_acl *acl = get_cached_acl_rcu(inode, ACL_TYPE_ACCESS);
    if (!acl) return ACL_ABSENT;
    // Any odd value is a marker, not a list: not cached, another task's
    // fill in progress, or a filesystem's never-cached value.
    if ((unsigned long)acl & 1) return -ECHILD;
    return posix_acl_check_access(inode, acl, mask);
  }
  struct posix_acl *acl = get_acl(inode, ACL_TYPE_ACCESS);
  if (IS_ERR(acl)) return (int)PTR_ERR(acl);
  if (!acl) return ACL_ABSENT;
  int err = posix_acl_check_access(inode, acl, mask);
  posix_acl_release(acl);
  return err;
}

// The mode bits (and ACL) alone: 0 or -EACCES (or an ACL error).
int mode_check(struct inode *inode, int mask) {
  unsigned int mode = inode->i_mode;
  const struct cred *cred = current_cred();
  if (cred->fsuid == inode->i_uid) {
    // The owner bits decide alone.
    mask &= AM_READ | AM_WRITE | AM_EXEC;
    return (mask & ~(mode >> 6)) ? -EACCES : 0;
  }
  if (inode->i_sb && (inode->i_sb->s_flags & SB_POSIXACL) && (mode & S_IRWXG)) {
    int err = acl_check(inode, mask);
    if (err != ACL_ABSENT) return err;
  }
  mask &= AM_READ | AM_WRITE | AM_EXEC;
  // The group class counts only when it answers differently from "other".
  if ((mask & (mode ^ (mode >> 3))) && in_group_p(inode->i_gid)) mode >>= 3;
  return (mask & ~mode) ? -EACCES : 0;
}

int permission_by_ops(struct inode *inode, int mask) {
  if (likely(inode->i_opflags & IOPF_FASTPERM)) return generic_permission(inode, mask);
  if (inode->i_op && inode->i_op->permission) return inode->i_op->permission(inode, mask);
  // Decided once for the inode's lifetime: it has no permission slot.
  inode->i_opflags |= IOPF_FASTPERM;
  return generic_permission(inode, mask);
}

int device_access_check(struct inode *inode, int mask) {
  unsigned int fmt = inode->i_mode & S_IFMT;
  if ((fmt != S_IFBLK && fmt != S_IFCHR) || !inode->i_rdev) return 0;
  short type = fmt == S_IFBLK ? 1 : 2;
  short access = 0;
  if (mask & AM_WRITE) access |= 0x4;
  if (mask & AM_READ) access |= 0x2;
  return devcgroup_check_permission(type, MAJOR(inode->i_rdev), MINOR(inode->i_rdev), access);
}

} // namespace

int generic_permission(struct inode *inode, int mask) {
  int ret = mode_check(inode, mask);
  if (ret != -EACCES) return ret;
  if (S_ISDIR(inode->i_mode)) {
    // Directories can always be read and searched with the read-and-search override.
    if (!(mask & AM_WRITE) && capable_wrt_inode_uidgid(inode, CAP_DAC_READ_SEARCH)) return 0;
    if (capable_wrt_inode_uidgid(inode, CAP_DAC_OVERRIDE)) return 0;
    return -EACCES;
  }
  mask &= AM_READ | AM_WRITE | AM_EXEC;
  if (mask == AM_READ && capable_wrt_inode_uidgid(inode, CAP_DAC_READ_SEARCH)) return 0;
  // Execution needs at least one execute bit even with the override.
  if ((!(mask & AM_EXEC) || (inode->i_mode & S_IXUGO)) && capable_wrt_inode_uidgid(inode, CAP_DAC_OVERRIDE))
    return 0;
  return -EACCES;
}

int inode_permission(struct inode *inode, int mask) {
  if (unlikely(mask & AM_WRITE)) {
    unsigned int mode = inode->i_mode;
    if (inode->i_sb && sb_rdonly(inode->i_sb) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode))) return -EROFS;
    if (inode->i_flags & IF_IMMUTABLE) return -EPERM;
    // Writing back ids the kernel cannot map would store them wrongly.
    if (ids_invalid(inode)) return -EACCES;
  }
  int ret = permission_by_ops(inode, mask);
  if (ret) return ret;
  return device_access_check(inode, mask);
}

int path_permission(const struct path *path, int mask) { return inode_permission(d_inode(path->dentry), mask); }

bool __check_sticky(struct inode *dir, struct inode *inode) {
  u32 fsuid = current_cred()->fsuid;
  if (inode->i_uid == fsuid || dir->i_uid == fsuid) return false;
  return !capable_wrt_inode_uidgid(inode, CAP_FOWNER);
}

bool check_sticky(struct inode *dir, struct inode *inode) {
  return (dir->i_mode & S_ISVTX) && __check_sticky(dir, inode);
}

int may_delete_entry(struct inode *dir, struct dentry *victim, bool isdir) {
  if (d_is_negative(victim)) return -ENOENT;
  struct inode *inode = d_inode(victim);
  BUG_ON(!inode);
  BUG_ON(victim->d_parent->d_inode != dir);
  if (ids_invalid(inode)) return -EOVERFLOW;
  int err = inode_permission(dir, AM_WRITE | AM_EXEC);
  if (err) return err;
  if (dir->i_flags & IF_APPEND) return -EPERM;
  if (check_sticky(dir, inode) || (inode->i_flags & (IF_APPEND | IF_IMMUTABLE | IF_SWAPFILE)) || ids_invalid(inode))
    return -EPERM;
  if (isdir) {
    if (!d_is_dir(victim)) return -ENOTDIR;
    if (IS_ROOT(victim)) return -EBUSY;
  } else if (d_is_dir(victim)) {
    return -EISDIR;
  }
  if (dir->i_flags & IF_DEAD) return -ENOENT;
  if (victim->d_flags & DF_FS_RENAMED) return -EBUSY;
  return 0;
}

int may_create_entry(struct inode *dir, struct dentry *child) {
  if (d_really_is_positive(child)) return -EEXIST;
  if (dir->i_flags & IF_DEAD) return -ENOENT;
  struct user_namespace *ns = inode_sb_userns(dir->i_sb);
  const struct cred *cred = current_cred();
  if (!kuid_has_mapping(ns, cred->fsuid) || !kgid_has_mapping(ns, cred->fsgid)) return -EOVERFLOW;
  return inode_permission(dir, AM_WRITE | AM_EXEC);
}

bool mount_allows_devices(const struct path *path) {
  return !(path->mnt->mnt_flags & mnt_nodev) && !(path->mnt->mnt_sb->s_iflags & SB_I_NODEV);
}

int may_open_path(const struct path *path, int acc_mode, unsigned int flags) {
  struct inode *inode = d_inode(path->dentry);
  if (!inode) return -ENOENT;
  switch (inode->i_mode & S_IFMT) {
  case S_IFLNK:
    return -ELOOP;
  case S_IFDIR:
    if (acc_mode & AM_WRITE) return -EISDIR;
    if (acc_mode & AM_EXEC) return -EACCES;
    break;
  case S_IFBLK:
  case S_IFCHR:
    if (!mount_allows_devices(path)) return -EACCES;
    [[fallthrough]];
  case S_IFIFO:
  case S_IFSOCK:
    if (acc_mode & AM_EXEC) return -EACCES;
    flags &= ~O_TRUNC;
    break;
  case S_IFREG:
    if ((acc_mode & AM_EXEC) && path_on_noexec_mount(path)) return -EACCES;
    break;
  }
  int err = inode_permission(inode, acc_mode | AM_OPEN);
  if (err) return err;
  // An append-only file is written only by appending, and never truncated.
  if (inode->i_flags & IF_APPEND) {
    if ((flags & O_ACCMODE) != O_RDONLY && !(flags & O_APPEND)) return -EPERM;
    if (flags & O_TRUNC) return -EPERM;
  }
  if ((flags & O_NOATIME) && !inode_owner_or_capable(inode)) return -EPERM;
  return 0;
}

int link_follow_allowed(const struct walk_state *walk, const struct inode *inode) {
  if (!READ_ONCE(sysctl_protected_symlinks)) return 0;
  if (current_cred()->fsuid == inode->i_uid) return 0;
  if ((walk->dir_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return 0;
  if (uid_valid(walk->dir_uid) && walk->dir_uid == inode->i_uid) return 0;
  // A lockless walk repeats the decision in reference mode.
  if (walk->flags & LF_RCU) return -ECHILD;
  return -EACCES;
}

int link_source_allowed(const struct path *source) {
  struct inode *inode = d_inode(source->dentry);
  if (ids_invalid(inode)) return -EOVERFLOW;
  if (!READ_ONCE(sysctl_protected_hardlinks)) return 0;
  if (inode_owner_or_capable(inode)) return 0;
  // A safe source: a regular file without set-id powers that the caller may read and write.
  unsigned int mode = inode->i_mode;
  if (S_ISREG(mode) && !(mode & S_ISUID) && (mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP) &&
      !inode_permission(inode, AM_READ | AM_WRITE))
    return 0;
  return -EPERM;
}

int create_in_sticky_allowed(u16 dir_mode, u32 dir_uid, const struct inode *inode) {
  unsigned int mode = inode->i_mode;
  // Only FIFOs and regular files have a setting that restricts them.
  int setting;
  if (S_ISFIFO(mode))
    setting = READ_ONCE(sysctl_protected_fifos);
  else if (S_ISREG(mode))
    setting = READ_ONCE(sysctl_protected_regular);
  else
    return 0;
  if (!setting || !(dir_mode & S_ISVTX) || inode->i_uid == dir_uid || current_cred()->fsuid == inode->i_uid) return 0;
  if ((dir_mode & S_IWOTH) || ((dir_mode & S_IWGRP) && setting >= 2)) return -EACCES;
  return 0;
}
