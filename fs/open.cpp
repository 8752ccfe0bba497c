// The open and close calls: open flags checked and turned into an open
// request, a descriptor reserved before the open walk and filled only when
// the file is open, the in-kernel open entries, close, and the hang-up of
// the controlling terminal.
#include "nolvo/open.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs_perm.h"
#include "nolvo/namei.h"
#include "nolvo/sched.h"
#include "nolvo/stat.h"
#include "nolvo/tty.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"
#include "file_neighbours.h"
#include "nolvo/filelock.h"

namespace {

constexpr bool will_create(u64 flags) { return flags & O_CREATE_FLAGS; }

// Flags outside the valid set and the internal no-notify bit.
constexpr u64 OPEN_FLAGS_REFUSED = ~(u64)(VALID_OPEN_FLAGS | O_NO_NOTIFY);
static_assert((u32)OPEN_FLAGS_REFUSED == 0xfb80003cu);

// The access to check, by the access mode of the flags.
constexpr unsigned int ACC_MODE[4] = {AM_READ, AM_WRITE, AM_READ | AM_WRITE, AM_READ | AM_WRITE};

} // namespace

struct open_how open_how_from_flags(unsigned int flags, unsigned int mode) {
  struct open_how how = {flags & VALID_OPEN_FLAGS, mode & 0xfffu, 0};
  // O_PATH beats everything else.
  if (how.flags & O_PATH) how.flags &= O_PATH_FLAGS;
  // Modes only go with flags that create.
  if (!will_create(how.flags)) how.mode = 0;
  return how;
}

int open_request_build(const struct open_how *how, struct open_request *req) {
  u64 flags = how->flags;
  if (flags & OPEN_FLAGS_REFUSED) return -EINVAL;
  if ((how->resolve & ~(u64)VALID_RESOLVE_FLAGS) ||
      ((how->resolve & RESOLVE_BENEATH) && (how->resolve & RESOLVE_IN_ROOT)))
    return -EINVAL;
  if (will_create(flags)) {
    if (how->mode & ~0xfffull) return -EINVAL;
    req->mode = (u16)(how->mode | S_IFREG);
  } else {
    if (how->mode != 0) return -EINVAL;
    req->mode = 0;
  }
  unsigned int acc = ACC_MODE[flags & O_ACCMODE];
  // Never stored: the no-notify bit is the kernel's, close-on-exec the descriptor's.
  flags &= ~(u64)(O_NO_NOTIFY | O_CLOEXEC);
  if (flags & __O_TMPFILE) {
    if ((flags & O_TMPFILE_MASK) != O_TMPFILE || !(acc & AM_WRITE)) return -EINVAL;
  }
  if (flags & O_PATH) {
    if (flags & ~(u64)O_PATH_FLAGS) return -EINVAL;
    acc = 0;
  }
  if (flags & __O_SYNC) flags |= O_DSYNC;
  req->open_flag = (unsigned int)flags;
  if (flags & O_TRUNC) acc |= AM_WRITE;
  if (flags & O_APPEND) acc |= AM_APPEND;
  req->acc_mode = acc;
  req->intent = (flags & O_PATH) ? 0u : (unsigned int)LF_OPEN;
  bool nofollow = flags & O_NOFOLLOW;
  if (flags & O_CREAT) {
    req->intent |= LF_CREATE;
    if (flags & O_EXCL) {
      req->intent |= LF_EXCL;
      nofollow = true;  // an exclusive create never follows a final link
    }
  }
  unsigned int lookup = 0;
  if (flags & O_DIRECTORY) lookup |= LF_DIRECTORY;
  if (!nofollow) lookup |= LF_FOLLOW;
  if (how->resolve & RESOLVE_NO_XDEV) lookup |= LF_NO_XDEV;
  if (how->resolve & RESOLVE_NO_MAGICLINKS) lookup |= LF_NO_MAGICLINKS;
  if (how->resolve & RESOLVE_NO_SYMLINKS) lookup |= LF_NO_SYMLINKS;
  if (how->resolve & RESOLVE_BENEATH) lookup |= LF_BENEATH;
  if (how->resolve & RESOLVE_IN_ROOT) lookup |= LF_IN_ROOT;
  req->lookup_flags = lookup;
  return 0;
}

long open_file_at(int dfd, const char __user *filename, const struct open_how *how) {
  struct open_request req;
  int err = open_request_build(how, &req);
  if (err) return err;
  struct filename *name = filename_copy_from_user(filename);
  if (IS_ERR(name)) return PTR_ERR(name);
  long fd = get_unused_fd_flags((unsigned int)how->flags);
  if (fd >= 0) {
    struct file *f = open_by_name_at(dfd, name, &req);
    if (IS_ERR(f)) {
      put_unused_fd((unsigned int)fd);
      fd = PTR_ERR(f);
    } else {
      if (!(f->f_mode & FM_NO_NOTIFY)) fsnotify_hook_open(f);
      fd_install((unsigned int)fd, f);
    }
  }
  filename_release(name);
  return fd;
}

struct file *open_flags_build(struct filename *name, unsigned int flags, unsigned short mode) {
  struct open_how how = open_how_from_flags(flags, mode);
  struct open_request req;
  int err = open_request_build(&how, &req);
  if (err) return (struct file *)ERR_PTR(err);
  return open_by_name_at(AT_FDCWD, name, &req);
}

struct file *filp_open(const char *path, int flags, unsigned short mode) {
  struct filename *name = name_copy_from_kernel(path);
  if (IS_ERR(name)) return (struct file *)name;
  struct file *file = open_flags_build(name, (unsigned int)flags, mode);
  filename_release(name);
  return file;
}

struct file *file_open_root(struct dentry *dentry, struct mount *mnt, const char *name, unsigned int flags,
                            unsigned short mode) {
  struct open_how how = open_how_from_flags(flags, mode);
  struct open_request req;
  int err = open_request_build(&how, &req);
  if (err) return (struct file *)ERR_PTR(err);
  return open_by_name_under_root(dentry, mnt, name, &req);
}

struct file *open_with_fake_path(const struct path *path, unsigned int flags, struct inode *inode,
                                 const struct cred *cred) {
  struct file *f = file_alloc_uncounted(flags, cred);
  if (IS_ERR(f)) return f;
  f->f_path = *path;
  int err = file_open_on_inode(f, inode, nullptr);
  if (err) {
    fput(f);
    return (struct file *)ERR_PTR(err);
  }
  return f;
}

// ---- the calls ----------------------------------------------------------------------------------

// path, flags, mode.
extern "C" long sys_open(struct saved_regs *regs) {
  struct open_how how = open_how_from_flags((unsigned int)regs->cx, (unsigned int)regs->dx);
  return open_file_at(AT_FDCWD, (const char __user *)regs->bx, &how);
}

// path, mode.
extern "C" long sys_creat(struct saved_regs *regs) {
  struct open_how how = open_how_from_flags(O_CREAT | O_WRONLY | O_TRUNC, (unsigned int)regs->cx);
  return open_file_at(AT_FDCWD, (const char __user *)regs->bx, &how);
}

// dfd, path, flags, mode.
extern "C" long sys_openat(struct saved_regs *regs) {
  struct open_how how = open_how_from_flags((unsigned int)regs->dx, (unsigned int)regs->si);
  return open_file_at((int)regs->bx, (const char __user *)regs->cx, &how);
}

// dfd, path, how, size.
extern "C" long sys_openat2(struct saved_regs *regs) {
  const u8 __user *uhow = (const u8 __user *)regs->dx;
  size_t size = regs->si;
  if (size < OPEN_HOW_SIZE_VER0) return -EINVAL;
  if (size > OPEN_HOW_SIZE_VER0) {
    // A newer caller's record: what this system does not know must be zero.
    int zero = check_zeroed_user(uhow + OPEN_HOW_SIZE_VER0, size - OPEN_HOW_SIZE_VER0);
    if (zero < 0) return zero;
    if (!zero) return -E2BIG;
  }
  struct open_how how;
  if (_copy_from_user(&how, uhow, sizeof(how))) return -EFAULT;
  return open_file_at((int)regs->bx, (const char __user *)regs->cx, &how);
}

// fd.
extern "C" long sys_close(struct saved_regs *regs) {
  int ret = __close_fd(current_task->files, (unsigned int)regs->bx);
  // The descriptor is gone already: the call cannot be restarted.
  if (unlikely(ret == -ERESTARTSYS || ret == -ERESTARTNOINTR || ret == -ERESTARTNOHAND ||
               ret == -ERESTART_RESTARTBLOCK))
    ret = -EINTR;
  return ret;
}

extern "C" long sys_vhangup(struct saved_regs *regs) {
  if (!capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
  tty_hangup_own();
  return 0;
}
