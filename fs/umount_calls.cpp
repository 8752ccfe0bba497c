// The unmount calls: the path is looked up from the working directory with
// mounts crossed on the final dentry, then handed to the unmount body.
#include "nolvo/errno.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/syscalls.h"
#include "nolvo/x86/ptrace.h"

namespace {

long umount_by_name(const char __user *name, unsigned long flags) {
  if (flags & ~(unsigned long)(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW)) return -EINVAL;
  unsigned int lookup_flags = LF_MOUNTPOINT;
  if (!(flags & UMOUNT_NOFOLLOW)) lookup_flags |= LF_FOLLOW;
  struct path path;
  int err = user_path_at(AT_FDCWD, name, lookup_flags, &path);
  if (err) return err;
  return mount_umount_path(&path, (unsigned int)flags);
}

} // namespace

// umount2 (name, flags).
extern "C" long sys_umount(struct saved_regs *regs) {
  return umount_by_name((const char __user *)regs->bx, regs->cx);
}

// The old umount (name): no flags.
extern "C" long sys_oldumount(struct saved_regs *regs) { return umount_by_name((const char __user *)regs->bx, 0); }
