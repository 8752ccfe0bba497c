// The file-attribute calls: truncation by path and by descriptor, space
// allocation, mode and owner changes (each through notify_change under the
// inode lock, retried after a delegation is broken), the access check with
// the real ids, and the working and root directories.
#include "nolvo/open.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/filelock.h"
#include "nolvo/fs.h"
#include "nolvo/fs_attr.h"
#include "nolvo/fs_perm.h"
#include "nolvo/fs_struct.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/path.h"
#include "nolvo/sched.h"
#include "nolvo/stat.h"
#include "nolvo/user_namespace.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/syscall.h"
#include "file_neighbours.h"
#include "path_retry.h"
#include "nolvo/filelock.h"

namespace {

// The same for a kernel path.
template <typename F> long on_kernel_path(const char *name, unsigned int lookup_flags, F fn) {
  struct path path;
  long err = kern_path(name, lookup_flags, &path);
  if (err) return err;
  // fn only borrows the path: the reference is dropped after it whatever it returns, and a failed
  // lookup never reaches it.
  err = fn(&path);
  path_put(&path);
  return err;
}

// Writes to these go to a driver, pipe or socket instead of the filesystem, so access_check does
// not hold a read-only mount against them.
inline bool special_file(unsigned int mode) {
  return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

// notify_change under the inode lock, again after each broken delegation;
// build(inode, request) fills the request afresh for every attempt.
template <typename F> int change_attributes(struct dentry *dentry, F build) {
  struct inode *inode = d_inode(dentry);
  struct inode *delegated = nullptr;
  int err;
  do {
    // A fresh request matters because the lock is released between attempts: the mode that
    // chmod_path's builder merges in may have changed meanwhile.
    struct attr_request attr = {};
    inode_lock(inode);
    build(inode, &attr);
    err = notify_change(dentry, &attr, &delegated);
    inode_unlock(inode);
    // With no delegation in the way, the result of notify_change stands, be it success or failure.
    if (!delegated) break;
    // Waits only after the unlock, since the holder may need the inode to give the delegation
    // back. Zero leads to another attempt; an error ends the loop and becomes the result.
    err = break_deleg_wait(&delegated);
  } while (!err);
  return err;
}

} // namespace

// ---- truncation ---------------------------------------------------------------------------------

long vfs_truncate(const struct path *path, s64 length) {
  struct inode *inode = d_inode(path->dentry);
  if (S_ISDIR(inode->i_mode)) return -EISDIR;
  if (!S_ISREG(inode->i_mode)) return -EINVAL;
  // Write access to the mount is taken before the permission test and held until the size has
  // changed, so the mount cannot turn read-only in between. The steps are undone in reverse order.
  long err = mnt_want_write(path->mnt);
  if (err) return err;
  err = inode_permission(inode, AM_WRITE);
  // An append-only file refuses truncation even to a caller with write permission.
  if (!err && (inode->i_flags & IF_APPEND)) err = -EPERM;
  if (!err) {
    // Fails while the file is being executed, and keeps it from being executed until
    // put_write_access.
    err = get_write_access(inode);
    if (!err) {
      err = break_lease(inode, O_WRONLY);
      if (!err) err = truncate_dentry_to_size(path->dentry, length, 0, nullptr);
      put_write_access(inode);
    }
  }
  mnt_drop_write(path->mnt);
  return err;
}

static long truncate_by_path(const char __user *pathname, s64 length) {
  // Tested before the lookup, so a negative length gives -EINVAL even when the path does not
  // exist.
  if (length < 0) return -EINVAL;
  return on_user_path(AT_FDCWD, pathname, LF_FOLLOW, [&](struct path *path) { return vfs_truncate(path, length); });
}

// Without the large-file flag, `small` refuses lengths beyond 2^31-1.
static long truncate_by_descriptor(unsigned int fd, s64 length, int small) {
  if (length < 0) return -EINVAL;
  struct fd_ref f = __fdget(fd);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  // A file opened for large sizes lifts the limit even for the call that asks for it.
  if (file->f_flags & O_LARGEFILE) small = 0;
  struct dentry *dentry = file->f_path.dentry;
  struct inode *inode = d_inode(dentry);
  long err = -EINVAL;
  // The descriptor's write mode stands in for the permission check that vfs_truncate makes: access
  // was settled at open time.
  if (!S_ISREG(inode->i_mode) || !(file->f_mode & FM_WRITE)) goto out;
  if (small && length > MAX_NON_LFS) goto out;
  err = -EPERM;
  if (file_inode(file)->i_flags & IF_APPEND) goto out;
  // Keeps the filesystem from being frozen while the size changes.
  sb_start_write(inode->i_sb);
  // Asks for both time stamps explicitly and hands over the open file; vfs_truncate passes
  // neither.
  err = truncate_dentry_to_size(dentry, length, AR_MTIME | AR_CTIME, file);
  sb_end_write(inode->i_sb);
out:
  fdput(f);
  return err;
}

// The length is signed here: with a 32-bit long, 0xffffffff becomes -1 and is refused with
// -EINVAL.
extern "C" long sys_truncate(struct saved_regs *regs) {
  return truncate_by_path((const char __user *)regs->bx, (s64)(long)regs->cx);
}

// The length is unsigned here: 0xffffffff becomes 4294967295, which passes the sign test but is
// refused as over 2^31-1 unless the file has O_LARGEFILE.
extern "C" long sys_ftruncate(struct saved_regs *regs) {
  return truncate_by_descriptor((unsigned int)regs->bx, (s64)(u32)regs->cx, 1);
}

// This and the next function serve as template arguments, which leaves the unpacking of registers
// to the ia32 helpers.
static long truncate64_op(const char *path, loff_t length) { return truncate_by_path(path, length); }
static long ftruncate64_op(unsigned int fd, loff_t length, int small) {
  return truncate_by_descriptor(fd, length, small);
}
extern "C" long sys_truncate64(struct saved_regs *regs) { return ia32_truncate64<truncate64_op>(regs); }
extern "C" long sys_ftruncate64(struct saved_regs *regs) { return ia32_ftruncate64<ftruncate64_op>(regs); }

// ---- space allocation ---------------------------------------------------------------------------

int vfs_fallocate(struct file *file, int mode, s64 offset, s64 len) {
  struct inode *inode = file_inode(file);
  if (offset < 0 || len <= 0) return -EINVAL;
  if (mode & ~FALLOC_FL_SUPPORTED_MASK) return -EOPNOTSUPP;
  // Punching goes only with keeping the size, and never with zeroing.
  if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
    return -EOPNOTSUPP;
  if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE)) return -EOPNOTSUPP;
  // Collapsing and inserting stand alone; unsharing goes with keeping the size only.
  if ((mode & FALLOC_FL_COLLAPSE_RANGE) && (mode & ~FALLOC_FL_COLLAPSE_RANGE)) return -EINVAL;
  if ((mode & FALLOC_FL_INSERT_RANGE) && (mode & ~FALLOC_FL_INSERT_RANGE)) return -EINVAL;
  if ((mode & FALLOC_FL_UNSHARE_RANGE) && (mode & ~(FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE)))
    return -EINVAL;
  if (!(file->f_mode & FM_WRITE)) return -EBADF;
  // Plain allocation, with or without keeping the size, leaves existing data alone and stays
  // allowed on append-only files; the other modes do not.
  if ((mode & ~FALLOC_FL_KEEP_SIZE) && (inode->i_flags & IF_APPEND)) return -EPERM;
  if (inode->i_flags & IF_IMMUTABLE) return -EPERM;
  // Swap uses the file's blocks directly, so their layout must not change.
  if (inode->i_flags & IF_SWAPFILE) return -ETXTBSY;
  if (S_ISFIFO(inode->i_mode)) return -ESPIPE;
  if (S_ISDIR(inode->i_mode)) return -EISDIR;
  if (!S_ISREG(inode->i_mode) && !S_ISBLK(inode->i_mode)) return -ENODEV;
  // The end must fit the instance and must not wrap.
  u64 end = (u64)offset + (u64)len;
  // Both operands are non-negative, so the unsigned sum cannot pass 2^64. Offset 2^63-1 with
  // length 1 gives 2^63, which is negative as a signed value and ends in -EFBIG.
  if (end > (u64)inode_max_bytes(inode) || (s64)end < 0) return -EFBIG;
  if (!file->f_op->fallocate) return -EOPNOTSUPP;
  file_start_write(file);
  int ret = (int)file->f_op->fallocate(file, mode, offset, len);
  // Watchers are told only of a success, and still inside the write section.
  if (ret == 0) fsnotify_hook_modify(file);
  file_end_write(file);
  return ret;
}

static long fallocate_op(int fd, int mode, loff_t offset, loff_t len) {
  struct fd_ref f = __fdget((unsigned int)fd);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  int err = vfs_fallocate(file, mode, offset, len);
  fdput(f);
  return err;
}
extern "C" long sys_fallocate(struct saved_regs *regs) { return ia32_fallocate<fallocate_op>(regs); }

// ---- mode and owner -----------------------------------------------------------------------------

int chmod_path(const struct path *path, unsigned short mode) {
  // Held across all attempts of change_attributes, including waits for a delegation.
  int err = mnt_want_write(path->mnt);
  if (err) return err;
  // For a directory with mode 040755, a request of 0700 yields 040700; bits above 0xfff in the
  // argument are ignored.
  err = change_attributes(path->dentry, [&](struct inode *inode, struct attr_request *attr) {
    // The permission bits change; the type stays.
    attr->mode = (u16)((mode & 0xfff) | (inode->i_mode & ~0xfffu));
    attr->valid = AR_MODE | AR_CTIME;
  });
  mnt_drop_write(path->mnt);
  return err;
}

int chown_path(const struct path *path, u32 user, u32 group) {
  // The ids are translated from the caller's user namespace once, before any attempt. Callers must
  // already hold write access to the mount, which this function does not take.
  u32 uid = make_kuid(current_user_ns(), user), gid = make_kgid(current_user_ns(), group);
  // All ones means "leave unchanged" and maps to no valid id, so validity is tested only for an id
  // that is to be set. An unmapped id gives -EINVAL.
  if (user != (u32)-1 && !uid_valid(uid)) return -EINVAL;
  if (group != (u32)-1 && !gid_valid(gid)) return -EINVAL;
  return change_attributes(path->dentry, [&](struct inode *inode, struct attr_request *attr) {
    attr->valid = AR_CTIME;
    if (user != (u32)-1) {
      attr->uid = uid;
      attr->valid |= AR_UID;
    }
    if (group != (u32)-1) {
      attr->gid = gid;
      attr->valid |= AR_GID;
    }
    // A new owner must not inherit set-id bits or file capabilities. This also applies when both
    // ids are left unchanged. Directories are spared, as set-group-id there governs the group of
    // new entries.
    if (!S_ISDIR(inode->i_mode)) attr->valid |= AR_KILL_SUID | AR_KILL_SGID | AR_KILL_PRIV;
  });
}

int chown_at_path(int dfd, const char __user *filename, u32 user, u32 group, unsigned int flags) {
  if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return -EINVAL;
  unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0u : (unsigned int)LF_FOLLOW;
  // Lets an empty path stand for dfd itself.
  if (flags & AT_EMPTY_PATH) lookup_flags |= LF_EMPTY;
  return (int)on_user_path(dfd, filename, lookup_flags, [&](struct path *path) {
    // Taken only now because the lookup decides which mount is concerned; chown_path relies on it.
    int err = mnt_want_write(path->mnt);
    if (err) return err;
    err = chown_path(path, user, group);
    mnt_drop_write(path->mnt);
    return err;
  });
}

int fchown_file(struct file *file, u32 user, u32 group) {
  // Goes through the file, so the matching drop has to be the file form too.
  int err = mnt_want_write_file(file);
  if (err) return err;
  err = chown_path(&file->f_path, user, group);
  mnt_drop_write_file(file);
  return err;
}

int fchown_by_descriptor(unsigned int fd, u32 user, u32 group) {
  struct fd_ref f = __fdget(fd);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  int err = fchown_file(file, user, group);
  fdput(f);
  return err;
}

static long chmod_at(int dfd, const char __user *filename, unsigned short mode) {
  // A final symbolic link is followed, so the mode of its target changes.
  return on_user_path(dfd, filename, LF_FOLLOW, [&](struct path *path) { return chmod_path(path, mode); });
}

// path, mode.
extern "C" long sys_chmod(struct saved_regs *regs) {
  return chmod_at(AT_FDCWD, (const char __user *)regs->bx, (unsigned short)regs->cx);
}
// dfd, path, mode.
extern "C" long sys_fchmodat(struct saved_regs *regs) {
  return chmod_at((int)regs->bx, (const char __user *)regs->cx, (unsigned short)regs->dx);
}
// fd, mode.
extern "C" long sys_fchmod(struct saved_regs *regs) {
  struct fd_ref f = __fdget((unsigned int)regs->bx);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  int err = chmod_path(&file->f_path, (unsigned short)regs->cx);
  fdput(f);
  return err;
}
// path, uid, gid.
extern "C" long sys_chown(struct saved_regs *regs) {
  return chown_at_path(AT_FDCWD, (const char __user *)regs->bx, (u32)regs->cx, (u32)regs->dx, 0);
}
// Changes the link itself when the path ends in one, where sys_chown changes its target.
extern "C" long sys_lchown(struct saved_regs *regs) {
  return chown_at_path(AT_FDCWD, (const char __user *)regs->bx, (u32)regs->cx, (u32)regs->dx, AT_SYMLINK_NOFOLLOW);
}
// dfd, path, uid, gid, flags.
extern "C" long sys_fchownat(struct saved_regs *regs) {
  return chown_at_path((int)regs->bx, (const char __user *)regs->cx, (u32)regs->dx, (u32)regs->si,
                       (unsigned int)regs->di);
}
// fd, uid, gid.
extern "C" long sys_fchown(struct saved_regs *regs) {
  return fchown_by_descriptor((unsigned int)regs->bx, (u32)regs->cx, (u32)regs->dx);
}

// The 16-bit forms: 0xffff leaves an id unchanged.
static u32 owner_id_from16(unsigned long v) { return (v & 0xffff) == 0xffff ? 0xffffffffu : (u32)(v & 0xffff); }
// Only the low 16 bits count: 0x103e8 becomes 1000, while 0x1ffff becomes 0xffffffff, which
// chown_path reads as "leave unchanged".
extern "C" long sys_chown16(struct saved_regs *regs) {
  return chown_at_path(AT_FDCWD, (const char __user *)regs->bx, owner_id_from16(regs->cx), owner_id_from16(regs->dx), 0);
}
extern "C" long sys_lchown16(struct saved_regs *regs) {
  return chown_at_path(AT_FDCWD, (const char __user *)regs->bx, owner_id_from16(regs->cx), owner_id_from16(regs->dx),
                       AT_SYMLINK_NOFOLLOW);
}
extern "C" long sys_fchown16(struct saved_regs *regs) {
  return fchown_by_descriptor((unsigned int)regs->bx, owner_id_from16(regs->cx), owner_id_from16(regs->dx));
}

// ---- the access check ---------------------------------------------------------------------------

namespace {

// Credentials that check with the real ids: the filesystem ids become the
// real ones, and unless the secure bits forbid the set-id fix-up, a
// non-root real user loses its effective capabilities while root gets its
// permitted ones.  The previous credentials, or null for -ENOMEM.
const struct cred *access_override_creds(void) {
  // A private copy, so it can be edited freely before override_creds puts it into effect.
  struct cred *override = prepare_creds();
  if (!override) return nullptr;
  override->fsuid = override->uid;
  override->fsgid = override->gid;
  if (!(override->secure_bits & SECBIT_NO_SETUID_FIXUP)) {
    // Root means id 0 of the credentials' own user namespace. In a set-id root program started by
    // user 1000, fsuid goes from 0 to 1000 and the effective set is emptied, so the answer is the
    // one user 1000 would get.
    if (override->uid != make_kuid(override->userns, 0))
      override->caps_effective = CAP_EMPTY_SET;
    else
      override->caps_effective = override->caps_permitted;
  }
  const struct cred *old = override_creds(override);
  cred_put(override);  // the override holds its own reference
  return old;
}

long access_check(int dfd, const char __user *filename, int mode, unsigned int flags) {
  // Only the three permission bits are allowed: 7 passes, 8 gives -EINVAL, and 0 passes and asks
  // for no permission on the file itself.
  if (mode & ~7) return -EINVAL;
  if (flags & ~(AT_EACCESS | AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return -EINVAL;
  unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0u : (unsigned int)LF_FOLLOW;
  if (flags & AT_EMPTY_PATH) lookup_flags |= LF_EMPTY;
  // Stays null when AT_EACCESS keeps the effective ids, which tells the end of the function that
  // there is nothing to restore.
  const struct cred *old = nullptr;
  if (!(flags & AT_EACCESS)) {
    old = access_override_creds();
    if (!old) return -ENOMEM;
  }
  // The lookup runs under the replaced credentials too, so the directories on the way are also
  // searched with the real ids.
  long res = on_user_path(dfd, filename, lookup_flags, [&](struct path *path) {
    struct inode *inode = d_inode(path->dentry);
    // Limited to regular files, since on a directory the execute bit means search, which such a
    // mount does not forbid.
    if ((mode & AM_EXEC) && S_ISREG(inode->i_mode) && path_on_noexec_mount(path)) return -EACCES;
    int err = inode_permission(inode, mode | AM_ACCESS);
    // A read-only instance counts only for writes the mode bits allow.
    if (err || !(mode & AM_WRITE) || special_file(inode->i_mode)) return err;
    // Only asks about the mount and takes no write access, so there is nothing to drop afterwards.
    return __mnt_is_readonly(path->mnt) ? -EROFS : 0;
  });
  // Reached after failed lookups as well, so the task never leaves with the replaced credentials.
  if (old) revert_creds(old);
  return res;
}

} // namespace

// path, mode.
extern "C" long sys_access(struct saved_regs *regs) {
  return access_check(AT_FDCWD, (const char __user *)regs->bx, (int)regs->cx, 0);
}
// dfd, path, mode.
extern "C" long sys_faccessat(struct saved_regs *regs) {
  return access_check((int)regs->bx, (const char __user *)regs->cx, (int)regs->dx, 0);
}
// dfd, path, mode, flags.
extern "C" long sys_faccessat2(struct saved_regs *regs) {
  return access_check((int)regs->bx, (const char __user *)regs->cx, (int)regs->dx, (unsigned int)regs->si);
}

// ---- working and root directories ---------------------------------------------------------------

namespace {

// The path belongs to the lookup helper, which drops its reference once this returns.
int set_pwd(struct path *path) {
  int err = path_permission(path, AM_EXEC | AM_CHDIR);
  if (!err) fs_struct_set_pwd(current_task->fs, path);
  return err;
}

int set_root(struct path *path) {
  int err = path_permission(path, AM_EXEC | AM_CHDIR);
  if (err) return err;
  // Tested after the directory permission, so a caller lacking both gets the permission error. The
  // capability counts in the caller's own user namespace.
  if (!ns_capable(current_user_ns(), CAP_SYS_CHROOT)) return -EPERM;
  // Only the root moves; the working directory stays where it was.
  fs_struct_set_root(current_task->fs, path);
  return 0;
}

} // namespace

// path.
extern "C" long sys_chdir(struct saved_regs *regs) {
  return on_user_path(AT_FDCWD, (const char __user *)regs->bx, LF_FOLLOW | LF_DIRECTORY, set_pwd);
}

// fd (path-only files too).
extern "C" long sys_fchdir(struct saved_regs *regs) {
  struct fd_ref f = fdget_raw_light((unsigned int)regs->bx);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  long err = -ENOTDIR;
  // No lookup has demanded a directory here, so the type is tested by hand, with -ENOTDIR as the
  // preset result.
  if (d_entry_type(file->f_path.dentry) == DF_DIRECTORY_TYPE) {
    // An O_PATH open is built with no access to check, so search permission must be tested at this
    // point.
    err = inode_permission(file_inode(file), AM_EXEC | AM_CHDIR);
    if (!err) fs_struct_set_pwd(current_task->fs, &file->f_path);
  }
  fdput(f);
  return err;
}

// path.
extern "C" long sys_chroot(struct saved_regs *regs) {
  return on_user_path(AT_FDCWD, (const char __user *)regs->bx, LF_FOLLOW | LF_DIRECTORY, set_root);
}

// ---- the kernel-text forms of start-up ----------------------------------------------------------

int init_chmod(const char *filename, unsigned short mode) {
  return (int)on_kernel_path(filename, LF_FOLLOW, [&](struct path *path) { return chmod_path(path, mode); });
}

int init_chown(const char *filename, u32 user, u32 group, unsigned int flags) {
  // Only the no-follow flag is looked at; other bits are ignored, whereas chown_at_path refuses
  // unknown ones.
  unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0u : (unsigned int)LF_FOLLOW;
  return (int)on_kernel_path(filename, lookup_flags, [&](struct path *path) {
    // chown_path leaves mount write access to its callers, while chmod_path takes its own, which
    // is why init_chmod has no such bracket.
    int err = mnt_want_write(path->mnt);
    if (err) return err;
    err = chown_path(path, user, group);
    mnt_drop_write(path->mnt);
    return err;
  });
}

int init_truncate(const char *filename, s64 length) {
  if (length < 0) return -EINVAL;
  return (int)on_kernel_path(filename, LF_FOLLOW, [&](struct path *path) { return vfs_truncate(path, length); });
}

// Shares set_pwd with sys_chdir, so the same permission check applies and the current task's
// directory changes.
int init_chdir(const char *filename) { return (int)on_kernel_path(filename, LF_FOLLOW | LF_DIRECTORY, set_pwd); }

// The capability test in set_root applies to this in-kernel call too.
int init_chroot(const char *filename) { return (int)on_kernel_path(filename, LF_FOLLOW | LF_DIRECTORY, set_root); }
