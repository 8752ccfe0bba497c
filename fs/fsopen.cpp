// Context files ("[fscontext]"): a filesystem context driven from user
// space through the filesystem-open, filesystem-pick and
// filesystem-configure calls, whose messages are read from the file.
#include "nolvo/fs_context.h"

#include "nolvo/anon_inodes.h"
#include "nolvo/capability.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_super.h"
#include "nolvo/mm_types.h"
#include "nolvo/mm_util.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/read_write.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/syscalls.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"
#include "mount_internal.h"

namespace {

// Commands of the configure call.
enum : unsigned int {
  FSCONFIG_SET_FLAG = 0,
  FSCONFIG_SET_STRING = 1,
  // The range from here through FSCONFIG_SET_FD is refused as a block for legacy types in
  // fsconfig_call, so these four values have to stay consecutive.
  FSCONFIG_SET_BINARY = 2,
  FSCONFIG_SET_PATH = 3,
  FSCONFIG_SET_PATH_EMPTY = 4,
  FSCONFIG_SET_FD = 5,
  FSCONFIG_CMD_CREATE = 6,
  FSCONFIG_CMD_RECONFIGURE = 7,
};
constexpr unsigned int FSOPEN_CLOEXEC = 0x1;
enum : unsigned int {
  FSPICK_CLOEXEC = 0x1,
  FSPICK_SYMLINK_NOFOLLOW = 0x2,
  FSPICK_NO_AUTOMOUNT = 0x4,
  FSPICK_EMPTY_PATH = 0x8,
};
// Longest key and string value, and largest binary value.
constexpr long FSCONFIG_STRING_MAX = 256;
// Bounds the kernel allocation made for a binary value: an aux of 1048576 passes fsconfig_check,
// 1048577 gives -EINVAL.
constexpr int FSCONFIG_BLOB_MAX = 1024 * 1024;

// The oldest message: its length, -ENODATA when there is none, -EMSGSIZE
// when it does not fit (it is gone all the same).
ssize_t fscontext_read(struct file *file, char __user *buf, size_t len, loff_t *pos) {
  struct fs_context *fc = (struct fs_context *)file->private_data;
  // The mutex is held only while the message is taken off the ring; the copy to user space, which
  // may fault and sleep, comes after the unlock.
  int err = mutex_lock_interruptible(&fc->uapi_mutex);
  if (err < 0) return err;
  bool owned = false;
  // owned reports whether the text has to be freed below; when it stays false the text must be
  // left alone.
  char *text = fc_log_take(fc->log.ring, &owned);
  mutex_unlock(&fc->uapi_mutex);
  if (!text) return -ENODATA;
  size_t n = strlen(text);
  ssize_t ret;
  // A message is never split and is copied without its terminating zero. With 40 bytes of text and
  // a 16-byte buffer the result is -EMSGSIZE, and the text has already left the ring by then.
  if (n > len)
    ret = -EMSGSIZE;
  else
    ret = _copy_to_user(buf, text, n) ? -EFAULT : (ssize_t)n;
  if (owned) kfree(text);
  return ret;
}

int fscontext_release(struct inode *inode, struct file *file) {
  struct fs_context *fc = (struct fs_context *)file->private_data;
  if (fc) {
    file->private_data = nullptr;
    put_fs_context(fc);
  }
  return 0;
}

const struct file_ops fscontext_fops = {
    .llseek = no_llseek,
    .read = fscontext_read,
    .release = fscontext_release,
};

int fscontext_alloc_log(struct fs_context *fc) {
  fc->log.ring = fc_log_alloc(fc->fs_type->owner);
  return fc->log.ring ? 0 : -ENOMEM;
}

// A descriptor for the context, which the file then owns (put on failure).
long fscontext_create_fd(struct fs_context *fc, unsigned int o_flags) {
  // On success the file takes over the caller's reference and fscontext_release drops it; on
  // failure it is dropped here, so callers must not touch fc afterwards in either case. Once the
  // descriptor is installed another thread can use or close it, which is why phase and log are set
  // up before this call.
  int fd = anon_inode_getfd("[fscontext]", &fscontext_fops, fc, O_RDWR | o_flags);
  if (fd < 0) put_fs_context(fc);
  return fd;
}

// A context back in the awaiting-reconfiguration phase takes parameters again.
int finish_clean_context(struct fs_context *fc) {
  // Setting up the callbacks again is put off until the next fsconfig command; in other phases
  // this does nothing.
  if (fc->phase != FS_CONTEXT_AWAITING_RECONF) return 0;
  int ret = fs_context_init_callbacks(fc);
  if (ret < 0) {
    // No command leads out of this phase: the branches of fsconfig_locked each demand a different
    // one and answer -EBUSY.
    fc->phase = FS_CONTEXT_FAILED;
    return ret;
  }
  fc->needs_free = true;
  fc->phase = FS_CONTEXT_RECONF_PARAMS;
  return 0;
}

int fsconfig_locked(struct fs_context *fc, unsigned int cmd, struct fs_parameter *param) {
  // Must run under uapi_mutex, since phase is tested and changed in separate steps. A direct
  // return with an error leaves the phase as it was, so the caller may try again, while a break
  // out of the switch ends in FS_CONTEXT_FAILED.
  int ret = finish_clean_context(fc);
  if (ret) return ret;
  struct super_block *sb;
  switch (cmd) {
  case FSCONFIG_CMD_CREATE:
    if (fc->phase != FS_CONTEXT_CREATE_PARAMS) return -EBUSY;
    if (!mount_capable(fc)) return -EPERM;
    fc->phase = FS_CONTEXT_CREATING;
    ret = vfs_get_tree(fc);
    if (ret) break;
    // A successful vfs_get_tree returns with s_umount held for writing; without this release the
    // next taker of the lock would block.
    up_write(&fc->root->d_sb->s_umount);
    fc->phase = FS_CONTEXT_AWAITING_MOUNT;
    return 0;
  case FSCONFIG_CMD_RECONFIGURE:
    if (fc->phase != FS_CONTEXT_RECONF_PARAMS) return -EBUSY;
    fc->phase = FS_CONTEXT_RECONFIGURING;
    sb = fc->root->d_sb;
    // The phase has already moved on here, so a missing capability fails the context for good,
    // unlike the mount_capable test of the create branch.
    if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
      ret = -EPERM;
      break;
    }
    // Holding s_umount for writing keeps unmounting and other reconfigurations of the same
    // superblock out while its options change.
    down_write(&sb->s_umount);
    ret = super_reconfigure(fc);
    up_write(&sb->s_umount);
    if (ret) break;
    fs_context_clean(fc);
    return 0;
  default:
    if (fc->phase != FS_CONTEXT_CREATE_PARAMS && fc->phase != FS_CONTEXT_RECONF_PARAMS) return -EBUSY;
    // A parameter the parser rejects does not change the phase, so user space can go on with
    // another one.
    return vfs_parse_fs_param(fc, param);
  }
  fc->phase = FS_CONTEXT_FAILED;
  return ret;
}

// The argument rules of each command.
int fsconfig_check(unsigned int cmd, const void __user *key, const void __user *value, int aux) {
  // Only the shape of the arguments is tested; user memory is not read. Unknown commands stop at
  // the default branch, so the later switches see just the values 0 to 7.
  switch (cmd) {
  case FSCONFIG_SET_FLAG: return (!key || value || aux) ? -EINVAL : 0;
  case FSCONFIG_SET_STRING: return (!key || !value || aux) ? -EINVAL : 0;
  // aux is the byte count of the value here; in the path and descriptor commands it is a
  // descriptor.
  case FSCONFIG_SET_BINARY: return (!key || !value || aux <= 0 || aux > FSCONFIG_BLOB_MAX) ? -EINVAL : 0;
  case FSCONFIG_SET_PATH:
  // AT_FDCWD is itself negative, so it needs an exception from the sign test.
  case FSCONFIG_SET_PATH_EMPTY: return (!key || !value || (aux != AT_FDCWD && aux < 0)) ? -EINVAL : 0;
  case FSCONFIG_SET_FD: return (!key || value || aux < 0) ? -EINVAL : 0;
  case FSCONFIG_CMD_CREATE:
  case FSCONFIG_CMD_RECONFIGURE: return (key || value || aux) ? -EINVAL : 0;
  default: return -EOPNOTSUPP;
  }
}

// The value of the parameter, copied in: 0 or an error.
int fsconfig_build_value(unsigned int cmd, struct fs_parameter *param, const void __user *value, int aux) {
  switch (cmd) {
  case FSCONFIG_SET_FLAG: param->type = fs_value_is_flag; return 0;
  case FSCONFIG_SET_STRING:
    param->type = fs_value_is_string;
    param->string = strndup_user((const char __user *)value, FSCONFIG_STRING_MAX);
    // An error pointer is replaced by null, here and in the cases below, because
    // fsconfig_drop_value runs after a failure too and would otherwise try to release it.
    if (IS_ERR(param->string)) {
      int err = (int)PTR_ERR(param->string);
      param->string = nullptr;
      return err;
    }
    param->size = strlen(param->string);
    return 0;
  case FSCONFIG_SET_BINARY:
    param->type = fs_value_is_blob;
    param->size = (size_t)aux;
    // The copy gets an extra zero byte at its end, which size does not count.
    param->blob = memdup_user_nul(value, (size_t)aux);
    if (IS_ERR(param->blob)) {
      int err = (int)PTR_ERR(param->blob);
      param->blob = nullptr;
      return err;
    }
    return 0;
  case FSCONFIG_SET_PATH:
  case FSCONFIG_SET_PATH_EMPTY:
    param->type = fs_value_is_filename;
    param->name = name_copy_from_user_flags((const char __user *)value,
                                            cmd == FSCONFIG_SET_PATH_EMPTY ? (unsigned int)LF_EMPTY : 0u, nullptr);
    if (IS_ERR(param->name)) {
      int err = (int)PTR_ERR(param->name);
      param->name = nullptr;
      return err;
    }
    param->dirfd = aux;
    param->size = strlen(param->name->text);
    return 0;
  case FSCONFIG_SET_FD:
    param->type = fs_value_is_file;
    // The reference taken here is put by fsconfig_drop_value unless the parser has taken the file
    // over.
    param->file = fget((unsigned int)aux);
    if (!param->file) return -EBADF;
    param->dirfd = aux;
    return 0;
  default: return 0;
  }
}

// Whatever of the value the parser did not take.
void fsconfig_drop_value(unsigned int cmd, struct fs_parameter *param) {
  // A parser that keeps a value must clear its pointer in param, or the value is released here
  // while still in use.
  switch (cmd) {
  case FSCONFIG_SET_STRING:
  case FSCONFIG_SET_BINARY: kfree(param->string); break;
  case FSCONFIG_SET_PATH:
  case FSCONFIG_SET_PATH_EMPTY:
    if (param->name) filename_release(param->name);
    break;
  case FSCONFIG_SET_FD:
    if (param->file) fput(param->file);
    break;
  default: break;
  }
}

long fsopen_call(const char __user *fs_name_user, unsigned int flags) {
  if (!may_mount()) return -EPERM;
  if (flags & ~FSOPEN_CLOEXEC) return -EINVAL;
  char *fs_name = strndup_user(fs_name_user, PAGE_SIZE);
  if (IS_ERR(fs_name)) return PTR_ERR(fs_name);
  struct fs_type *fs_type = get_fs_type(fs_name);
  kfree(fs_name);
  if (!fs_type) return -ENODEV;
  struct fs_context *fc = fs_context_for_mount(fs_type, 0);
  // The type reference is dropped before fc is tested, which covers success and failure alike.
  filesystem_type_put(fs_type);
  if (IS_ERR(fc)) return PTR_ERR(fc);
  fc->phase = FS_CONTEXT_CREATE_PARAMS;
  int ret = fscontext_alloc_log(fc);
  if (ret < 0) {
    put_fs_context(fc);
    return ret;
  }
  return fscontext_create_fd(fc, (flags & FSOPEN_CLOEXEC) ? O_CLOEXEC : 0);
}

long fspick_call(int dfd, const char __user *path, unsigned int flags) {
  if (!may_mount()) return -EPERM;
  if (flags & ~(FSPICK_CLOEXEC | FSPICK_SYMLINK_NOFOLLOW | FSPICK_NO_AUTOMOUNT | FSPICK_EMPTY_PATH)) return -EINVAL;
  // Symlinks and automounts are followed by default; the flags switch this off.
  unsigned int lookup_flags = LF_FOLLOW | LF_AUTOMOUNT;
  if (flags & FSPICK_SYMLINK_NOFOLLOW) lookup_flags &= ~LF_FOLLOW;
  if (flags & FSPICK_NO_AUTOMOUNT) lookup_flags &= ~LF_AUTOMOUNT;
  if (flags & FSPICK_EMPTY_PATH) lookup_flags |= LF_EMPTY;
  struct path target;
  long ret = user_path_at(dfd, path, lookup_flags, &target);
  if (ret < 0) return ret;
  // The path has to name the root of a mount: with a filesystem mounted on /mnt, /mnt is accepted
  // and /mnt/sub within the same mount gives -EINVAL.
  if (target.mnt->mnt_root != target.dentry) {
    path_put(&target);
    return -EINVAL;
  }
  struct fs_context *fc = fs_context_for_reconfigure(target.dentry, 0, 0);
  path_put(&target);
  if (IS_ERR(fc)) return PTR_ERR(fc);
  fc->phase = FS_CONTEXT_RECONF_PARAMS;
  ret = fscontext_alloc_log(fc);
  if (ret < 0) {
    put_fs_context(fc);
    return ret;
  }
  return fscontext_create_fd(fc, (flags & FSPICK_CLOEXEC) ? O_CLOEXEC : 0);
}

long fsconfig_call(int fd, unsigned int cmd, const char __user *key, const void __user *value, int aux) {
  if (fd < 0) return -EINVAL;
  long ret = fsconfig_check(cmd, key, value, aux);
  if (ret) return ret;
  struct fd_ref f = __fdget((unsigned int)fd);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  struct fs_context *fc = fscontext_from_file(file);
  struct fs_parameter param = {};
  // The answer for an open descriptor that is not a context file.
  ret = -EINVAL;
  if (!fc) goto out_f;
  // Types with only the legacy mount entry take flags and strings.
  if (fs_context_is_legacy(fc) && cmd >= FSCONFIG_SET_BINARY && cmd <= FSCONFIG_SET_FD) {
    ret = -EOPNOTSUPP;
    goto out_f;
  }
  if (key) {
    // Key and value are copied in before uapi_mutex is taken, so a slow page fault does not hold
    // up other users of the context.
    param.key = strndup_user(key, FSCONFIG_STRING_MAX);
    if (IS_ERR(param.key)) {
      ret = PTR_ERR(param.key);
      param.key = nullptr;
      goto out_f;
    }
  }
  ret = fsconfig_build_value(cmd, &param, value, aux);
  if (!ret) {
    // An interrupted wait leaves the context untouched; key and value are still released below.
    ret = mutex_lock_interruptible(&fc->uapi_mutex);
    if (ret == 0) {
      ret = fsconfig_locked(fc, cmd, &param);
      mutex_unlock(&fc->uapi_mutex);
    }
  }
  fsconfig_drop_value(cmd, &param);
  kfree(param.key);
out_f:
  fdput(f);
  return ret;
}

} // namespace

struct fs_context *fscontext_from_file(struct file *file) {
  // The operations table identifies a context file, so private_data is not interpreted for other
  // files. No reference is taken: the result is good only while the caller holds the file.
  return file->f_op == &fscontext_fops ? (struct fs_context *)file->private_data : nullptr;
}

// fsopen (type name, flags).
extern "C" long sys_fsopen(struct saved_regs *regs) {
  return fsopen_call((const char __user *)regs->bx, (unsigned int)regs->cx);
}

// fspick (descriptor, path, flags).
extern "C" long sys_fspick(struct saved_regs *regs) {
  return fspick_call((int)regs->bx, (const char __user *)regs->cx, (unsigned int)regs->dx);
}

// fsconfig (context descriptor, command, key, value, aux).
extern "C" long sys_fsconfig(struct saved_regs *regs) {
  return fsconfig_call((int)regs->bx, (unsigned int)regs->cx, (const char __user *)regs->dx,
                       (const void __user *)regs->si, (int)regs->di);
}
