// Setting access and modification times: explicit times, the current
// time (UTIME_NOW) or no change (UTIME_OMIT) for each, through the utime,
// utimes, futimesat and utimensat calls.
#include "nolvo/namei_dir.h"

#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/filelock.h"
#include "nolvo/fs.h"
#include "nolvo/fs_attr.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/syscalls.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"

namespace {

inline bool nsec_valid(long nsec) { return nsec == UTIME_OMIT || nsec == UTIME_NOW || (nsec >= 0 && nsec <= 999999999); }

} // namespace

int vfs_utimes(const struct path *path, struct sec_nsec64 *times) {
  struct inode *inode = path->dentry->d_inode;
  if (times) {
    if (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec)) return -EINVAL;
    if (times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW) times = nullptr;
  }
  int error = mnt_want_write(path->mnt);
  if (error) return error;
  struct attr_request newattrs = {};
  newattrs.valid = AR_CTIME | AR_MTIME | AR_ATIME;
  if (times) {
    if (times[0].tv_nsec == UTIME_OMIT) {
      newattrs.valid &= ~AR_ATIME;
    } else if (times[0].tv_nsec != UTIME_NOW) {
      newattrs.atime = times[0];
      newattrs.valid |= AR_ATIME_SET;
    }
    if (times[1].tv_nsec == UTIME_OMIT) {
      newattrs.valid &= ~AR_MTIME;
    } else if (times[1].tv_nsec != UTIME_NOW) {
      newattrs.mtime = times[1];
      newattrs.valid |= AR_MTIME_SET;
    }
    newattrs.valid |= AR_TIMES_SET;
  } else {
    newattrs.valid |= AR_TOUCH;
  }
  struct inode *delegated = nullptr;
  for (;;) {
    inode_lock(inode);
    error = notify_change(path->dentry, &newattrs, &delegated);
    inode_unlock(inode);
    if (!delegated) break;
    error = break_deleg_wait(&delegated);
    if (error) break;
  }
  mnt_drop_write(path->mnt);
  return error;
}

namespace {

// A null name with a real descriptor sets the times of the descriptor's file.
long utimes_at_user(int dfd, const char __user *filename, struct sec_nsec64 *times, int flags) {
  if (!filename && dfd != AT_FDCWD) {
    if (flags) return -EINVAL;
    struct fd_ref f = __fdget((unsigned int)dfd);
    struct file *file = fd_file(f);
    if (!file) return -EBADF;
    long error = vfs_utimes(&file->f_path, times);
    fdput(f);
    return error;
  }
  unsigned int name_flags = (flags & AT_EMPTY_PATH) ? (unsigned int)LF_EMPTY : 0u;
  return utimes_at(dfd, name_copy_from_user_flags(filename, name_flags, nullptr), times, flags);
}

// utimensat with times read by `get` (the old or the 64-bit layout).
template <typename T>
long utimensat_call(int dfd, const char __user *filename, const T __user *utimes, int flags,
                    int (*get)(struct sec_nsec64 *, const T __user *)) {
  struct sec_nsec64 tstimes[2];
  if (utimes) {
    if (get(&tstimes[0], &utimes[0]) || get(&tstimes[1], &utimes[1])) return -EFAULT;
    // Nothing to change: the path is not even looked at.
    if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT) return 0;
  }
  return utimes_at_user(dfd, filename, utimes ? tstimes : nullptr, flags);
}

// utimes and futimesat: microsecond pairs, which cannot express UTIME_NOW or UTIME_OMIT.
long futimesat_call(int dfd, const char __user *filename, const struct old_timeval32 __user *utimes) {
  struct sec_nsec64 tstimes[2];
  if (utimes) {
    struct old_timeval32 times[2];
    if (_copy_from_user(times, utimes, sizeof(times))) return -EFAULT;
    for (int i = 0; i < 2; i++) {
      if (times[i].tv_usec < 0 || times[i].tv_usec >= 1000000) return -EINVAL;
      tstimes[i].tv_sec = times[i].tv_sec;
      tstimes[i].tv_nsec = times[i].tv_usec * 1000;
    }
  }
  return utimes_at_user(dfd, filename, utimes ? tstimes : nullptr, 0);
}

// The record of utime: access and modification seconds.
struct old_utimbuf32 {
  s32 actime;
  s32 modtime;
};
static_assert(sizeof(old_utimbuf32) == 8);

} // namespace

int utimes_at(int dfd, struct filename *name, struct sec_nsec64 *times, int flags) {
  if (flags & ~(int)(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) {
    filename_release(name);
    return -EINVAL;
  }
  unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0u : (unsigned int)LF_FOLLOW;
  if (flags & AT_EMPTY_PATH) lookup_flags |= LF_EMPTY;
  int error;
  for (;;) {
    struct path path;
    if (!IS_ERR(name)) name->refcount++;
    error = lookup_path_at(dfd, name, lookup_flags, &path, nullptr);
    if (!error) {
      error = vfs_utimes(&path, times);
      path_put(&path);
    }
    if (error != -ESTALE || (lookup_flags & LF_REVAL)) break;
    lookup_flags |= LF_REVAL;
  }
  filename_release(name);
  return error;
}

// utime (path, record): whole seconds; a null record sets both times to now.
extern "C" long sys_utime(struct saved_regs *regs) {
  const struct old_utimbuf32 __user *times = (const struct old_utimbuf32 __user *)regs->cx;
  struct sec_nsec64 tv[2];
  if (times) {
    struct old_utimbuf32 k;
    if (_copy_from_user(&k, times, sizeof(k))) return -EFAULT;
    tv[0] = {k.actime, 0};
    tv[1] = {k.modtime, 0};
  }
  return utimes_at_user(AT_FDCWD, (const char __user *)regs->bx, times ? tv : nullptr, 0);
}

// utimes (path, pairs) and futimesat (descriptor, path, pairs).
extern "C" long sys_utimes(struct saved_regs *regs) {
  return futimesat_call(AT_FDCWD, (const char __user *)regs->bx, (const struct old_timeval32 __user *)regs->cx);
}
extern "C" long sys_futimesat(struct saved_regs *regs) {
  return futimesat_call((int)regs->bx, (const char __user *)regs->cx, (const struct old_timeval32 __user *)regs->dx);
}

// utimensat (descriptor, path, times, flags) with the old 32-bit and the 64-bit records.
extern "C" long sys_utimensat_time32(struct saved_regs *regs) {
  return utimensat_call<struct old_timespec32>((int)regs->bx, (const char __user *)regs->cx,
                                               (const struct old_timespec32 __user *)regs->dx, (int)regs->si,
                                               get_old_timespec32);
}
extern "C" long sys_utimensat(struct saved_regs *regs) {
  return utimensat_call<struct user_timespec64>((int)regs->bx, (const char __user *)regs->cx,
                                                (const struct user_timespec64 __user *)regs->dx, (int)regs->si,
                                                get_timespec64);
}
