// Extended attributes: finding a filesystem's handler for a name, the
// access rules of each namespace, the checked get, set, list and remove
// (sets and removals under the inode lock, with delegations broken outside
// it), and the twelve attribute calls by path and by descriptor.
#include "nolvo/xattr.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/posix_acl.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/filelock.h"
#include "nolvo/fs.h"
#include "nolvo/fs_attr.h"
#include "nolvo/fs_perm.h"
#include "nolvo/fsnotify.h"
#include "nolvo/kernel.h"
#include "nolvo/mm_util.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/path.h"
#include "nolvo/slab.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/syscall.h"
#include "path_retry.h"

namespace {

// Compares only the N - 1 characters before the literal's closing zero byte, so the name may go on
// after the prefix: for the literal "ab." N is 4 and three characters count. A name that is just
// the prefix matches too.
template <size_t N> bool has_prefix(const char *name, const char (&prefix)[N]) {
  return !strncmp(name, prefix, N - 1);
}

// The string a handler matches on. A prefix wins over a name when both are set; null comes back
// when neither is, so callers test the result first.
const char *handler_key(const struct xattr_ns_handler *h) { return h->prefix ? h->prefix : h->name; }

// Tells an inode that could not be read (-EIO) from one that merely has no attribute support.
int xattr_no_handler(const struct inode *inode) { return is_bad_inode(inode) ? -EIO : -EOPNOTSUPP; }

}  // namespace

// Walks the superblock's null-terminated handler table and takes the first match, so table order
// decides between overlapping keys. Failures come back as error pointers rather than null, which
// is why callers test with IS_ERR. *name moves only when a prefix handler matches.
const struct xattr_ns_handler *xattr_handler_resolve(struct inode *inode, const char **name) {
  if (!(inode->i_opflags & IOPF_XATTR)) return (const struct xattr_ns_handler *)ERR_PTR(xattr_no_handler(inode));
  auto handlers = (const struct xattr_ns_handler *const *)inode->i_sb->s_xattr_handlers;
  for (; handlers && *handlers; handlers++) {
    const struct xattr_ns_handler *h = *handlers;
    const char *key = handler_key(h);
    if (!key) continue;
    size_t len = strlen(key);
    if (strncmp(*name, key, len)) continue;
    const char *rest = *name + len;
    if (h->prefix) {
      // A bare prefix names no attribute.
      if (!*rest) return (const struct xattr_ns_handler *)ERR_PTR(-EINVAL);
      *name = rest;
      // With the key "user." and the name "user.mime", rest is "mime", and that is what the
      // handler's get or set receives.
      return h;
    }
    // A whole-name handler matches only when nothing follows its key; a longer name goes on to the
    // later handlers.
    if (!*rest) return h;
  }
  return (const struct xattr_ns_handler *)ERR_PTR(-EOPNOTSUPP);
}

// Gives 0 or a negative error. A refused read in the trusted or user namespace looks like a
// missing attribute (-ENODATA), while a refused write says -EPERM. User names that pass their own
// tests, and names outside the four namespaces, end in the ordinary inode permission check.
int xattr_access_check(struct inode *inode, const char *name, int mask) {
  bool writing = mask & AM_WRITE;
  // These tests come before the namespace is looked at, so even a caller with CAP_SYS_ADMIN cannot
  // change attributes of an append-only or immutable inode through here.
  if (writing) {
    if (inode->i_flags & (IF_APPEND | IF_IMMUTABLE)) return -EPERM;
    if (!uid_valid(inode->i_uid) || inode->i_gid == INVALID_UID) return -EPERM;
  }
  // The mode bits do not count for these two namespaces. Writes still have to pass the cap_inode_
  // check that the locked set and remove make next.
  if (has_prefix(name, XATTR_SECURITY_PREFIX) || has_prefix(name, XATTR_SYSTEM_PREFIX)) return 0;
  if (has_prefix(name, XATTR_TRUSTED_PREFIX)) {
    if (capable(CAP_SYS_ADMIN)) return 0;
    return writing ? -EPERM : -ENODATA;
  }
  if (has_prefix(name, XATTR_USER_PREFIX)) {
    // On a symbolic link or a device node, reading a user attribute gives -ENODATA and setting one
    // gives -EPERM.
    if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode)) return writing ? -EPERM : -ENODATA;
    // Write permission on a sticky directory is often given to everybody, so changing its user
    // attributes takes the owner or a suitable capability.
    if (S_ISDIR(inode->i_mode) && (inode->i_mode & S_ISVTX) && writing && !inode_owner_or_capable(inode))
      return -EPERM;
  }
  return inode_permission(inode, mask);
}

// The bare read, with no access check of its own; vfs_getxattr makes that check before coming
// here. The local name is what the lookup shortens, so the caller's pointer stays as it was.
int __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *buffer, size_t size) {
  const struct xattr_ns_handler *h = xattr_handler_resolve(inode, &name);
  if (IS_ERR(h)) return (int)PTR_ERR(h);
  if (!h->get) return -EOPNOTSUPP;
  return h->get(h, dentry, inode, name, buffer, size);
}

int __vfs_setxattr(struct dentry *dentry, struct inode *inode, const char *name, const void *value, size_t size,
                   int flags) {
  const struct xattr_ns_handler *h = xattr_handler_resolve(inode, &name);
  if (IS_ERR(h)) return (int)PTR_ERR(h);
  if (!h->set) return -EOPNOTSUPP;
  // A zero size is an empty value, never a removal.
  if (!size) value = "";
  return h->set(h, dentry, inode, name, value, size, flags);
}

int __vfs_removexattr(struct dentry *dentry, const char *name) {
  struct inode *inode = d_inode(dentry);
  const struct xattr_ns_handler *h = xattr_handler_resolve(inode, &name);
  if (IS_ERR(h)) return (int)PTR_ERR(h);
  if (!h->set) return -EOPNOTSUPP;
  // The set slot serves removals too, marked by a null value; __vfs_setxattr passes an empty
  // string for size 0 so that the two stay apart. XATTR_REPLACE asks that the attribute exist:
  // simple_xattr_store, for one, then answers -ENODATA for a missing name.
  return h->set(h, dentry, inode, name, nullptr, 0, XATTR_REPLACE);
}

// Stores without asking for permission; __vfs_setxattr_locked calls it once its own checks have
// passed. The change notice goes out only after success.
int xattr_set_noperm(struct dentry *dentry, const char *name, const void *value, size_t size, int flags) {
  struct inode *inode = d_inode(dentry);
  // A changed security attribute makes the next write check the file again.
  if (has_prefix(name, XATTR_SECURITY_PREFIX)) inode->i_flags &= ~IF_NOSEC;
  if (!(inode->i_opflags & IOPF_XATTR)) return xattr_no_handler(inode);
  int err = __vfs_setxattr(dentry, inode, name, value, size, flags);
  // A handler's -EAGAIN is turned into -EOPNOTSUPP, so callers never see it as an invitation to
  // retry.
  if (err == -EAGAIN) return -EOPNOTSUPP;
  if (!err) fsnotify_hook_xattr(dentry);
  return err;
}

// Each step runs only if those before it gave 0. Delegations are broken after both permission
// checks, so a refused caller does not disturb their holders, and before the store, so no holder
// is left with stale attributes. The caller holds the inode lock, as with_inode_lock_retry does.
int __vfs_setxattr_locked(struct dentry *dentry, const char *name, const void *value, size_t size, int flags,
                          struct inode **delegated) {
  struct inode *inode = d_inode(dentry);
  int err = xattr_access_check(inode, name, AM_WRITE);
  if (!err) err = cap_inode_setxattr_check(inode, name);
  if (!err) err = try_break_deleg(inode, delegated);
  if (!err) err = xattr_set_noperm(dentry, name, value, size, flags);
  return err;
}

// Keeps the order of the set, but sends the change notice itself, because __vfs_removexattr sends
// none.
int __vfs_removexattr_locked(struct dentry *dentry, const char *name, struct inode **delegated) {
  struct inode *inode = d_inode(dentry);
  int err = xattr_access_check(inode, name, AM_WRITE);
  if (!err) err = cap_inode_removexattr_check(inode, name);
  if (!err) err = try_break_deleg(inode, delegated);
  if (!err) err = __vfs_removexattr(dentry, name);
  if (!err) fsnotify_hook_xattr(dentry);
  return err;
}

namespace {

// step(delegated) under the inode lock, again after each delegation broken outside it.
template <typename F> int with_inode_lock_retry(struct dentry *dentry, F step) {
  struct inode *inode = d_inode(dentry);
  int err;
  for (;;) {
    // Null again in each round, since a non-null value after the step is the sign that a
    // delegation stands in the way.
    struct inode *delegated = nullptr;
    inode_lock(inode);
    err = step(&delegated);
    inode_unlock(inode);
    // Without a delegation, err is the final result. Otherwise the step's error is dropped and the
    // wait runs with the inode unlocked, so others can use the inode meanwhile. The next round
    // repeats the whole step, permission checks included, because the inode may have changed while
    // it was unlocked.
    if (!delegated) return err;
    err = break_deleg_wait(&delegated);
    if (err) return err;
  }
}

}  // namespace

int vfs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags) {
  return with_inode_lock_retry(dentry, [&](struct inode **delegated) {
    return __vfs_setxattr_locked(dentry, name, value, size, flags, delegated);
  });
}

int vfs_removexattr(struct dentry *dentry, const char *name) {
  return with_inode_lock_retry(dentry,
                               [&](struct inode **delegated) { return __vfs_removexattr_locked(dentry, name, delegated); });
}

int vfs_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size) {
  struct inode *inode = d_inode(dentry);
  int err = xattr_access_check(inode, name, AM_READ);
  if (err) return err;
  // Security names are first offered to cap_xattr_read_for_caller, without their prefix. Only
  // -EOPNOTSUPP sends the read on to the filesystem's handler; any other result, error or length,
  // is final.
  if (has_prefix(name, XATTR_SECURITY_PREFIX)) {
    const char *suffix = name + sizeof(XATTR_SECURITY_PREFIX) - 1;
    bool copy = buffer && size;
    void *value = nullptr;
    int ret = cap_xattr_read_for_caller(inode, suffix, &value, copy);
    if (ret != -EOPNOTSUPP) {
      if (copy && ret >= 0) {
        // ret is the full length of the value: 24 bytes against a 20-byte buffer give -ERANGE and
        // copy nothing.
        if ((size_t)ret > size)
          ret = -ERANGE;
        else
          memcpy(buffer, value, (size_t)ret);
      }
      kfree(value);
      return ret;
    }
  }
  return __vfs_getxattr(dentry, inode, name, buffer, size);
}

// Asks the handler twice, first for the length and then for the value, and grows the buffer in
// between if needed. *buffer may be null or a slab block of known bytes. The caller owns it
// afterwards and has to free it even when an error is returned.
int xattr_get_alloc(struct dentry *dentry, const char *name, char **buffer, size_t known, gfp_t gfp) {
  struct inode *inode = d_inode(dentry);
  int err = xattr_access_check(inode, name, AM_READ);
  if (err) return err;
  const char *rest = name;
  const struct xattr_ns_handler *h = xattr_handler_resolve(inode, &rest);
  if (IS_ERR(h)) return (int)PTR_ERR(h);
  if (!h->get) return -EOPNOTSUPP;
  int len = h->get(h, dentry, inode, rest, nullptr, 0);
  if (len < 0) return len;
  char *buf = *buffer;
  if (!buf || known < (size_t)len) {
    // The extra byte, zeroed below, leaves a terminator after the value. If krealloc fails, the
    // old block is still valid and *buffer still points to it.
    char *grown = (char *)krealloc(buf, (size_t)len + 1, gfp);
    if (!grown) return -ENOMEM;
    buf = grown;
    memset(buf, 0, (size_t)len + 1);
  }
  // The result is not tested before buf is handed back: krealloc may have freed the old block, so
  // *buffer has to be updated on an error too.
  int ret = h->get(h, dentry, inode, rest, buf, (size_t)len);
  *buffer = buf;
  return ret;
}

ssize_t vfs_listxattr(struct dentry *dentry, char *buffer, size_t size) {
  struct inode *inode = d_inode(dentry);
  if (inode->i_op && inode->i_op->listxattr && (inode->i_opflags & IOPF_XATTR))
    return inode->i_op->listxattr(dentry, buffer, size);
  // An inode that cannot list attributes reports an empty list, not an error.
  return 0;
}

// Builds the list from the handler table alone, as names that each end in a zero byte. With a null
// buffer it only adds up the space needed.
ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t size) {
  auto handlers = (const struct xattr_ns_handler *const *)dentry->d_sb->s_xattr_handlers;
  size_t used = 0;
  for (; handlers && *handlers; handlers++) {
    const struct xattr_ns_handler *h = *handlers;
    // Handlers known only by a prefix stand for many names and cannot be listed here; a list
    // callback may hide a name for this dentry.
    if (!h->name || (h->list && !h->list(dentry))) continue;
    size_t len = strlen(h->name) + 1;
    if (buffer) {
      // used never exceeds size here, so the subtraction cannot wrap. Names of 9 and 5 characters
      // need 10 and 6 bytes: in a 12-byte buffer the first fits, then 6 > 12 - 10 gives -ERANGE.
      if (len > size - used) return -ERANGE;
      memcpy(buffer + used, h->name, len);
    }
    used += len;
  }
  return (ssize_t)used;
}

int xattr_supported_namespace(struct inode *inode, const char *prefix) {
  if (!(inode->i_opflags & IOPF_XATTR)) return xattr_no_handler(inode);
  size_t len = strlen(prefix);
  auto handlers = (const struct xattr_ns_handler *const *)inode->i_sb->s_xattr_handlers;
  for (; handlers && *handlers; handlers++) {
    const char *key = handler_key(*handlers);
    // The key has to begin with the given prefix, not the reverse, so "system." is supported when
    // a handler is named "system.posix_acl_access".
    if (key && !strncmp(key, prefix, len)) return 0;
  }
  return -EOPNOTSUPP;
}

// ---- kernel readers of one inode's attributes -------------------------------------------------------

int vfs_xattr_read_inode(struct inode *inode, const char *name, void *buf, size_t size) {
  if (!(inode->i_opflags & IOPF_XATTR)) return xattr_no_handler(inode);
  struct dentry *dentry = d_find_alias(inode);
  // The alias may be null and is passed on as it is, because the inode is given separately. No
  // access check is made on this path.
  int ret = __vfs_getxattr(dentry, inode, name, buf, size);
  if (dentry) dput(dentry);
  return ret;
}

int vfs_xattr_remove_inode(struct inode *inode, const char *name) {
  if (!(inode->i_opflags & IOPF_XATTR)) return xattr_no_handler(inode);
  struct dentry *dentry = d_find_alias(inode);
  // Unlike the read, a removal cannot do without an alias: __vfs_removexattr takes the inode from
  // the dentry.
  if (!dentry) return -ENOENT;
  int ret = __vfs_removexattr(dentry, name);
  dput(dentry);
  return ret;
}

// ---- the calls ----------------------------------------------------------------------------------

namespace {

// The attribute name from user space: 0, -ERANGE for an empty or unterminated one, or the copy's error.
int xattr_name_from_user(char (&kname)[XATTR_NAME_MAX + 1], const char __user *uname) {
  long len = strncpy_from_user(kname, uname, sizeof(kname));
  if (len < 0) return (int)len;
  // The buffer has room for the longest name and its zero byte, so a count equal to the buffer
  // size means that no zero byte was found.
  if (len == 0 || len >= (long)sizeof(kname)) return -ERANGE;
  return 0;
}

long setxattr_from_user(struct dentry *dentry, const char __user *uname, const void __user *uvalue, size_t size,
                        int flags) {
  // Flags, name and size are checked before anything is allocated. A zero size leaves value null,
  // which __vfs_setxattr later turns into an empty value.
  if (flags & ~(XATTR_CREATE | XATTR_REPLACE)) return -EINVAL;
  char kname[XATTR_NAME_MAX + 1];
  int err = xattr_name_from_user(kname, uname);
  if (err) return err;
  if (size > XATTR_SIZE_MAX) return -E2BIG;
  void *value = nullptr;
  if (size) {
    value = kvmalloc(size, GFP_KERNEL);
    if (!value) return -ENOMEM;
    if (_copy_from_user(value, uvalue, size)) {
      kvfree(value);
      return -EFAULT;
    }
  }
  if (!strcmp(kname, XATTR_NAME_POSIX_ACL_ACCESS) || !strcmp(kname, XATTR_NAME_POSIX_ACL_DEFAULT))
    acl_xattr_ids_to_init_ns(value, size);
  if (!strcmp(kname, XATTR_NAME_CAPS)) {
    // A valid value is at most 24 bytes, so it came from the slab allocator the conversion frees into.
    long ret = cap_xattr_convert_on_write(d_inode(dentry), &value, size);
    if (ret < 0) {
      kvfree(value);
      return ret;
    }
    // The conversion may have replaced the block behind value, and its result is the new length,
    // which has to go with it into the store.
    size = (size_t)ret;
  }
  err = vfs_setxattr(dentry, kname, value, size, flags);
  kvfree(value);
  return err;
}

long getxattr_from_user(struct dentry *dentry, const char __user *uname, void __user *ubuf, size_t size) {
  char kname[XATTR_NAME_MAX + 1];
  int err = xattr_name_from_user(kname, uname);
  if (err) return err;
  void *kbuf = nullptr;
  // A larger user buffer is cut to the greatest value size, which bounds the kernel allocation.
  // With size 0, kbuf stays null and the call only returns the length.
  size_t ksize = size < XATTR_SIZE_MAX ? size : XATTR_SIZE_MAX;
  if (size) {
    // Zeroed memory, so bytes a handler counts but does not write cannot carry old kernel data to
    // user space.
    kbuf = kvzalloc(ksize, GFP_KERNEL);
    if (!kbuf) return -ENOMEM;
  }
  long ret = vfs_getxattr(dentry, kname, kbuf, ksize);
  if (ret > 0 && size && (!strcmp(kname, XATTR_NAME_POSIX_ACL_ACCESS) || !strcmp(kname, XATTR_NAME_POSIX_ACL_DEFAULT)))
    acl_xattr_ids_to_caller_ns(kbuf, (size_t)ret);
  if (ret > 0 && size && _copy_to_user(ubuf, kbuf, (size_t)ret)) ret = -EFAULT;
  // The buffer was already as large as a value may be, so telling the caller to try a bigger one
  // with -ERANGE would be pointless.
  if (ret == -ERANGE && size >= XATTR_SIZE_MAX) ret = -E2BIG;
  kvfree(kbuf);
  return ret;
}

long listxattr_to_user(struct dentry *dentry, char __user *ubuf, size_t size) {
  char *kbuf = nullptr;
  // The same scheme as for a value, with the list limit: size 0 asks for the length, and -ERANGE
  // at the full limit becomes -E2BIG.
  size_t ksize = size < XATTR_LIST_MAX ? size : XATTR_LIST_MAX;
  if (size) {
    kbuf = (char *)kvzalloc(ksize, GFP_KERNEL);
    if (!kbuf) return -ENOMEM;
  }
  long ret = vfs_listxattr(dentry, kbuf, ksize);
  if (ret > 0 && size && _copy_to_user(ubuf, kbuf, (size_t)ret)) ret = -EFAULT;
  if (ret == -ERANGE && ksize == XATTR_LIST_MAX) ret = -E2BIG;
  kvfree(kbuf);
  return ret;
}

long removexattr_from_user(struct dentry *dentry, const char __user *uname) {
  char kname[XATTR_NAME_MAX + 1];
  int err = xattr_name_from_user(kname, uname);
  if (err) return err;
  return vfs_removexattr(dentry, kname);
}

// fn(path) on a user path; `writes` takes write access to its mount around fn.
template <typename F> long on_xattr_path(const char __user *upath, unsigned int lookup_flags, bool writes, F fn) {
  return on_user_path(AT_FDCWD, upath, lookup_flags, [&](struct path *path) -> long {
    if (writes) {
      // Taken before fn, and so before the inode lock. A read-only mount fails here, and fn is not
      // called.
      int err = mnt_want_write(path->mnt);
      if (err) return err;
    }
    long ret = fn(path->dentry);
    if (writes) mnt_drop_write(path->mnt);
    return ret;
  });
}

// fn(dentry) on an open descriptor; `writes` takes write access to the file's mount.
template <typename F> long on_xattr_fd(unsigned int fd, bool writes, F fn) {
  struct fd_ref f = __fdget(fd);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  long ret;
  // ret is assigned only when writes is set. On failure no write access is held, so only the
  // descriptor reference is given back.
  if (writes && (ret = mnt_want_write_file(file))) {
    fdput(f);
    return ret;
  }
  ret = fn(file->f_path.dentry);
  // Write access goes back while the descriptor reference still keeps the file alive.
  if (writes) mnt_drop_write_file(file);
  fdput(f);
  return ret;
}

// The arguments come in the order bx, cx, dx, si, di. bx is used for the lookup, the rest once the
// dentry is known.
long set_path(struct saved_regs *regs, unsigned int lookup_flags) {
  return on_xattr_path((const char __user *)regs->bx, lookup_flags, true, [&](struct dentry *d) {
    return setxattr_from_user(d, (const char __user *)regs->cx, (const void __user *)regs->dx, (size_t)regs->si,
                              (int)regs->di);
  });
}
long get_path(struct saved_regs *regs, unsigned int lookup_flags) {
  return on_xattr_path((const char __user *)regs->bx, lookup_flags, false, [&](struct dentry *d) {
    return getxattr_from_user(d, (const char __user *)regs->cx, (void __user *)regs->dx, (size_t)regs->si);
  });
}
// There is no name argument, so buffer and size move up to cx and dx.
long list_path(struct saved_regs *regs, unsigned int lookup_flags) {
  return on_xattr_path((const char __user *)regs->bx, lookup_flags, false, [&](struct dentry *d) {
    return listxattr_to_user(d, (char __user *)regs->cx, (size_t)regs->dx);
  });
}
long remove_path(struct saved_regs *regs, unsigned int lookup_flags) {
  return on_xattr_path((const char __user *)regs->bx, lookup_flags, true, [&](struct dentry *d) {
    return removexattr_from_user(d, (const char __user *)regs->cx);
  });
}

}  // namespace

// path, name, value, size, flags.
extern "C" long sys_setxattr(struct saved_regs *regs) { return set_path(regs, LF_FOLLOW); }
// Without LF_FOLLOW a final symbolic link is not followed, and the call acts on the link itself;
// the other l-calls do the same.
extern "C" long sys_lsetxattr(struct saved_regs *regs) { return set_path(regs, 0); }
// fd, name, value, size, flags.
extern "C" long sys_fsetxattr(struct saved_regs *regs) {
  return on_xattr_fd((unsigned int)regs->bx, true, [&](struct dentry *d) {
    return setxattr_from_user(d, (const char __user *)regs->cx, (const void __user *)regs->dx, (size_t)regs->si,
                              (int)regs->di);
  });
}
// path, name, buffer, size.
extern "C" long sys_getxattr(struct saved_regs *regs) { return get_path(regs, LF_FOLLOW); }
extern "C" long sys_lgetxattr(struct saved_regs *regs) { return get_path(regs, 0); }
extern "C" long sys_fgetxattr(struct saved_regs *regs) {
  return on_xattr_fd((unsigned int)regs->bx, false, [&](struct dentry *d) {
    return getxattr_from_user(d, (const char __user *)regs->cx, (void __user *)regs->dx, (size_t)regs->si);
  });
}
// path, buffer, size.
extern "C" long sys_listxattr(struct saved_regs *regs) { return list_path(regs, LF_FOLLOW); }
extern "C" long sys_llistxattr(struct saved_regs *regs) { return list_path(regs, 0); }
extern "C" long sys_flistxattr(struct saved_regs *regs) {
  return on_xattr_fd((unsigned int)regs->bx, false, [&](struct dentry *d) {
    return listxattr_to_user(d, (char __user *)regs->cx, (size_t)regs->dx);
  });
}
// path, name.
extern "C" long sys_removexattr(struct saved_regs *regs) { return remove_path(regs, LF_FOLLOW); }
extern "C" long sys_lremovexattr(struct saved_regs *regs) { return remove_path(regs, 0); }
// Needs write access to the mount, like the set, and takes only a name in cx.
extern "C" long sys_fremovexattr(struct saved_regs *regs) {
  return on_xattr_fd((unsigned int)regs->bx, true,
                     [&](struct dentry *d) { return removexattr_from_user(d, (const char __user *)regs->cx); });
}
