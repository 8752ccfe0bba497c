// The directory-changing calls: mkdir, mknod, symlink, link, unlink, rmdir
// and rename with their directory-relative forms.  Each body retries once
// with revalidation after -ESTALE, and repeats from its locked look-up
// after waiting for a delegation to be broken.
#include "nolvo/namei_dir.h"

#include "nolvo/capability.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/filelock.h"
#include "nolvo/fs.h"
#include "nolvo/fs_perm.h"
#include "nolvo/fs_struct.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/stat.h"
#include "nolvo/syscalls.h"
#include "nolvo/x86/ptrace.h"

namespace {

// Grants a single retry: the loops set LF_REVAL before going round again, so a second -ESTALE is
// final.
inline bool retry_estale(int error, unsigned int flags) { return error == -ESTALE && !(flags & LF_REVAL); }

// One more reference to a record an attempt may consume.
inline struct filename *name_ref(struct filename *name) {
  // An error record has no count to raise. It passes through unchanged, and the look-up that
  // receives it reports the error.
  if (!IS_ERR(name)) name->refcount++;
  return name;
}

inline bool instance_has_acls(const struct inode *dir) { return dir->i_sb->s_flags & SB_POSIXACL; }

inline unsigned short strip_umask(const struct inode *dir, unsigned short mode) {
  // With POSIX ACLs on the file system the mode stays whole, since a default ACL of the directory
  // takes the place of the umask. Otherwise mode 0666 under umask 022 becomes 0644.
  return instance_has_acls(dir) ? mode : (unsigned short)(mode & ~current_umask());
}

// A mode without type bits is accepted and later makes a regular file. Directories get -EPERM
// because mkdir is the call for them; other types, symbolic links among them, get -EINVAL.
int may_mknod(unsigned short mode) {
  switch (mode & S_IFMT) {
  case S_IFREG:
  case S_IFCHR:
  case S_IFBLK:
  case S_IFIFO:
  case S_IFSOCK:
  case 0: return 0;
  case S_IFDIR: return -EPERM;
  default: return -EINVAL;
  }
}

// Whether the last component was followed by a slash.
inline bool trailing_slash(const struct hashed_name *last) { return last->name[last->len] != 0; }

} // namespace

namespace {

// A creation through path_create_at: body (directory, new dentry) runs
// with the parent locked, retried once with revalidation after -ESTALE.
template <typename Body> int create_at(int dfd, struct filename *name, unsigned int lookup_flags, Body body) {
  int error;
  for (;;) {
    struct path path;
    // Each attempt spends its own reference, so name is still there for a second one and for the
    // release at the end.
    struct dentry *dentry = path_create_at(dfd, name_ref(name), &path, lookup_flags);
    if (IS_ERR(dentry)) {
      error = (int)PTR_ERR(dentry);
    } else {
      error = body(path.dentry->d_inode, dentry);
      // Undoes path_create_at, the parent's lock included, and so must run whatever body returned
      // and before another attempt.
      done_path_create(&path, dentry);
    }
    if (!retry_estale(error, lookup_flags)) break;
    lookup_flags |= LF_REVAL;
  }
  // The caller's reference is consumed on success and failure alike; callers of create_at must not
  // release name again.
  filename_release(name);
  return error;
}

// A removal: body (parent, last component, its kind, lookup flags) runs
// on the looked-up parent, retried once with revalidation after -ESTALE.
template <typename Body> int remove_at(int dfd, struct filename *name, Body body) {
  unsigned int lookup_flags = 0;
  int error;
  for (;;) {
    struct path path;
    struct hashed_name last;
    int type;
    // last refers to the text held by rec, so rec may only be released once body is done with it.
    struct filename *rec = lookup_parent_at(dfd, name_ref(name), lookup_flags, &path, &last, &type);
    if (IS_ERR(rec)) {
      error = (int)PTR_ERR(rec);
      // No path or record is held at this point, and a failed parent look-up is not tried again
      // here.
      break;
    }
    error = body(&path, &last, type, lookup_flags);
    path_put(&path);
    filename_release(rec);
    if (!retry_estale(error, lookup_flags)) break;
    lookup_flags |= LF_REVAL;
  }
  filename_release(name);
  return error;
}

} // namespace

int mkdir_at(int dfd, struct filename *name, unsigned short mode) {
  // The umask is applied inside the body because strip_umask needs the parent directory, which is
  // known only after the look-up.
  return create_at(dfd, name, LF_DIRECTORY, [mode](struct inode *dir, struct dentry *dentry) {
    return vfs_mkdir(dir, dentry, strip_umask(dir, mode));
  });
}

int mknod_at(int dfd, struct filename *name, unsigned short mode, u32 dev) {
  // A bad type fails before any path is walked. create_at is not reached then, so name has to be
  // released here.
  int error = may_mknod(mode);
  if (error) {
    filename_release(name);
    return error;
  }
  return create_at(dfd, name, 0, [mode, dev](struct inode *dir, struct dentry *dentry) {
    unsigned short m = strip_umask(dir, mode);
    // Only character and block nodes carry dev; FIFOs and sockets get 0 whatever number was
    // passed.
    switch (mode & S_IFMT) {
    case 0:
    case S_IFREG: return vfs_create(dir, dentry, m, true);
    case S_IFCHR:
    case S_IFBLK: return vfs_mknod(dir, dentry, m, dev);
    default: return vfs_mknod(dir, dentry, m, 0);
    }
  });
}

int symlink_at(struct filename *from, int newdfd, struct filename *to) {
  // The body reads from->text, so a bad target must be caught before create_at. Leaving early
  // means releasing "to" by hand, which create_at would otherwise do.
  if (IS_ERR(from)) {
    filename_release(to);
    return (int)PTR_ERR(from);
  }
  int error = create_at(newdfd, to, 0, [from](struct inode *dir, struct dentry *dentry) {
    return vfs_symlink(dir, dentry, from->text);
  });
  // The body only borrows the target text, possibly for two attempts, so it is released after
  // create_at has returned.
  filename_release(from);
  return error;
}

// Consumes both names on every path. Each round looks up the source, prepares the new entry with
// its parent locked, links, and then drops everything, so a repeat for a delegation or for -ESTALE
// starts from fresh look-ups.
int link_at(int olddfd, struct filename *old, int newdfd, struct filename *new_name, int flags) {
  unsigned int how = 0;
  int error;
  struct inode *delegated = nullptr;
  if (flags & ~(int)(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) {
    error = -EINVAL;
    goto out;
  }
  // Linking a descriptor's file by itself needs the capability that passes every search.
  if ((flags & AT_EMPTY_PATH) && !capable(CAP_DAC_READ_SEARCH)) {
    error = -ENOENT;
    goto out;
  }
  // Without this flag a symbolic link as the last component is itself the thing linked.
  if (flags & AT_SYMLINK_FOLLOW) how |= LF_FOLLOW;
  for (;;) {
    struct path old_path, new_path;
    error = lookup_path_at(olddfd, name_ref(old), how, &old_path, nullptr);
    if (error) break;
    // Only the revalidation bit is passed on; LF_FOLLOW concerns the source alone.
    struct dentry *new_dentry = path_create_at(newdfd, name_ref(new_name), &new_path, how & LF_REVAL);
    if (IS_ERR(new_dentry)) {
      error = (int)PTR_ERR(new_dentry);
      // The source path is all that this round holds when the new entry cannot be prepared.
      path_put(&old_path);
      break;
    }
    // Compares mounts, not file systems: two mounts of the same file system still give -EXDEV.
    if (old_path.mnt != new_path.mnt)
      error = -EXDEV;
    else
      error = link_source_allowed(&old_path);
    if (!error) error = vfs_link(old_path.dentry, new_path.dentry->d_inode, new_dentry, &delegated);
    done_path_create(&new_path, new_dentry);
    path_put(&old_path);
    // Waiting happens only now, with the parent unlocked and both paths dropped, so that the
    // delegation's holder is not blocked by this call.
    if (delegated) {
      error = break_deleg_wait(&delegated);
      if (!error) continue;
      break;
    }
    if (!retry_estale(error, how)) break;
    how |= LF_REVAL;
  }
out:
  filename_release(old);
  filename_release(new_name);
  return error;
}

int unlink_at(int dfd, struct filename *name) {
  return remove_at(dfd, name, [](struct path *path, struct hashed_name *last, int type, unsigned int lookup_flags) {
    // "." and "..", like the root, are directories, which unlink does not remove.
    if (type != LAST_NORM) return -EISDIR;
    // Held across the repeats of the loop below and dropped once after it, so leave the loop by
    // break, not by return.
    int error = mnt_want_write(path->mnt);
    if (error) return error;
    struct inode *delegated = nullptr;
    for (;;) {
      struct inode *dir = path->dentry->d_inode;
      struct inode *inode = nullptr;
      inode_lock(dir);
      struct dentry *dentry = lookup_or_create_child(last, path->dentry, lookup_flags);
      error = PTR_ERR_OR_ZERO(dentry);
      if (!error) {
        // A missing name wins over a trailing slash: "f/" gives -ENOENT if f does not exist,
        // -EISDIR if it is a directory and -ENOTDIR if it is a file.
        if (d_is_negative(dentry))
          error = -ENOENT;
        else if (trailing_slash(last))
          error = d_is_dir(dentry) ? -EISDIR : -ENOTDIR;
        if (!error) {
          // The last reference, and so any truncation, comes after the directory is unlocked.
          inode = dentry->d_inode;
          ihold(inode);
          error = vfs_unlink(dir, dentry, &delegated);
        }
        dput(dentry);
      }
      inode_unlock(dir);
      if (inode) iput(inode);
      // A repeat looks the name up again, since the entry may have changed while the directory was
      // unlocked.
      if (!delegated) break;
      error = break_deleg_wait(&delegated);
      if (error) break;
    }
    mnt_drop_write(path->mnt);
    return error;
  });
}

int rmdir_at(int dfd, struct filename *name) {
  return remove_at(dfd, name, [](struct path *path, struct hashed_name *last, int type, unsigned int lookup_flags) {
    // These forms name no entry that could be removed, and each has its own error: "a/.." is
    // -ENOTEMPTY because that directory still holds a.
    switch (type) {
    case LAST_DOTDOT: return -ENOTEMPTY;
    case LAST_DOT: return -EINVAL;
    case LAST_ROOT: return -EBUSY;
    default: break;
    }
    int error = mnt_want_write(path->mnt);
    if (error) return error;
    struct inode *dir = path->dentry->d_inode;
    inode_lock(dir);
    struct dentry *dentry = lookup_or_create_child(last, path->dentry, lookup_flags);
    error = PTR_ERR_OR_ZERO(dentry);
    if (!error) {
      // vfs_rmdir is called only for an existing entry; whether it is a directory, and an empty
      // one, is not tested here.
      error = d_really_is_negative(dentry) ? -ENOENT : vfs_rmdir(dir, dentry);
      dput(dentry);
    }
    inode_unlock(dir);
    mnt_drop_write(path->mnt);
    return error;
  });
}

namespace {

// One attempt of a rename between two looked-up parents, with write access held.
int rename_locked(struct path *old_path, struct hashed_name *old_last, struct path *new_path,
                  struct hashed_name *new_last, unsigned int lookup_flags, unsigned int flags,
                  struct inode **delegated) {
  bool exchange = flags & RENAME_EXCHANGE;
  // An exchange needs both names to exist, so its second look-up is not marked as that of a rename
  // target.
  unsigned int target_flags = exchange ? 0u : (unsigned int)LF_RENAME_TARGET;
  // Locks both parents in an order that two crossing renames cannot deadlock on. trap is the child
  // of one parent that is an ancestor of the other, or null if neither lies below the other.
  struct dentry *trap = lock_rename(new_path->dentry, old_path->dentry);
  struct dentry *new_dentry = nullptr;
  struct dentry *old_dentry = lookup_or_create_child(old_last, old_path->dentry, lookup_flags);
  int error = PTR_ERR_OR_ZERO(old_dentry);
  if (error) {
    // Replaces the error pointer with null, because the exit path drops any non-null dentry.
    old_dentry = nullptr;
    goto out;
  }
  error = -ENOENT;
  if (d_is_negative(old_dentry)) goto out;
  new_dentry = lookup_or_create_child(new_last, new_path->dentry, lookup_flags | target_flags);
  error = PTR_ERR_OR_ZERO(new_dentry);
  if (error) {
    new_dentry = nullptr;
    goto out;
  }
  error = -EEXIST;
  // Tested with both parents locked, so the target cannot appear between this test and the rename.
  if ((flags & RENAME_NOREPLACE) && d_is_positive(new_dentry)) goto out;
  if (exchange) {
    error = -ENOENT;
    if (d_is_negative(new_dentry)) goto out;
    error = -ENOTDIR;
    // In an exchange the slash after the new name speaks of the entry already there, so that entry
    // must be a directory.
    if (!d_is_dir(new_dentry) && trailing_slash(new_last)) goto out;
  }
  if (!d_is_dir(old_dentry)) {
    error = -ENOTDIR;
    if (trailing_slash(old_last)) goto out;
    // In a plain rename the new name will stand for the old entry, so "file" to "x/" fails with
    // -ENOTDIR.
    if (!exchange && trailing_slash(new_last)) goto out;
  }
  // A directory into itself, or onto one of its own ancestors.
  error = -EINVAL;
  // For "a" to "a/b/c" the parents are the directory holding a and a/b, so trap is a, which is
  // also old_dentry: -EINVAL.
  if (old_dentry == trap) goto out;
  error = exchange ? -EINVAL : -ENOTEMPTY;
  // The reverse, "a/b/c" to "a", has the same trap, but now it is new_dentry. Since a holds b it
  // cannot be replaced, hence -ENOTEMPTY, or -EINVAL for an exchange.
  if (new_dentry == trap) goto out;
  error = vfs_rename(old_path->dentry->d_inode, old_dentry, new_path->dentry->d_inode, new_dentry, delegated, flags);
out:
  if (new_dentry) dput(new_dentry);
  if (old_dentry) dput(old_dentry);
  // Comes before any wait for a delegation, which the caller does with the parents unlocked.
  unlock_rename(new_path->dentry, old_path->dentry);
  return error;
}

} // namespace

int rename_at(int olddfd, struct filename *from, int newdfd, struct filename *to, unsigned int flags) {
  unsigned int lookup_flags = 0;
  int error;
  // An exchange requires an existing target and leaves no empty place behind, so it cannot be
  // combined with NOREPLACE or WHITEOUT. Unknown bits are refused as well.
  if ((flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT)) ||
      ((flags & (RENAME_NOREPLACE | RENAME_WHITEOUT)) && (flags & RENAME_EXCHANGE))) {
    error = -EINVAL;
    goto out;
  }
  for (;;) {
    struct path old_path, new_path;
    struct hashed_name old_last, new_last;
    int old_type, new_type;
    struct filename *from_rec = lookup_parent_at(olddfd, name_ref(from), lookup_flags, &old_path, &old_last, &old_type);
    if (IS_ERR(from_rec)) {
      error = (int)PTR_ERR(from_rec);
      break;
    }
    struct filename *to_rec = lookup_parent_at(newdfd, name_ref(to), lookup_flags, &new_path, &new_last, &new_type);
    if (IS_ERR(to_rec)) {
      error = (int)PTR_ERR(to_rec);
      // Only the first look-up succeeded, so only its path and record are given back.
      path_put(&old_path);
      filename_release(from_rec);
      break;
    }
    // The tests run in order and the first failure wins. Write access is requested last, and on
    // one mount only, since both paths are known to share it by then.
    if (old_path.mnt != new_path.mnt)
      error = -EXDEV;
    else if (old_type != LAST_NORM)
      error = -EBUSY;
    else if (new_type != LAST_NORM)
      error = (flags & RENAME_NOREPLACE) ? -EEXIST : -EBUSY;
    else
      error = mnt_want_write(old_path.mnt);
    if (!error) {
      struct inode *delegated = nullptr;
      for (;;) {
        // A delegation repeats just this locked part with the parents kept; -ESTALE below repeats
        // the parent look-ups too.
        error = rename_locked(&old_path, &old_last, &new_path, &new_last, lookup_flags, flags, &delegated);
        if (!delegated) break;
        error = break_deleg_wait(&delegated);
        if (error) break;
      }
      mnt_drop_write(old_path.mnt);
    }
    path_put(&new_path);
    path_put(&old_path);
    filename_release(to_rec);
    filename_release(from_rec);
    if (!retry_estale(error, lookup_flags)) break;
    lookup_flags |= LF_REVAL;
  }
out:
  filename_release(from);
  filename_release(to);
  return error;
}

// ---- the calls ----------------------------------------------------------------------------------

namespace {

inline const char __user *uarg(unsigned long v) { return (const char __user *)v; }
// A failed copy comes back as an error record, which the functions above accept and turn into
// their return value.
inline struct filename *uname(unsigned long v) { return filename_copy_from_user(uarg(v)); }

} // namespace

// link (old, new).
extern "C" long sys_link(struct saved_regs *regs) { return link_at(AT_FDCWD, uname(regs->bx), AT_FDCWD, uname(regs->cx), 0); }

// linkat (old descriptor, old, new descriptor, new, flags).
extern "C" long sys_linkat(struct saved_regs *regs) {
  int flags = (int)regs->di;
  // An empty old name is allowed only with AT_EMPTY_PATH, and then stands for the descriptor's own
  // file; link_at checks the capability for it.
  struct filename *old = name_copy_from_user_flags(uarg(regs->cx), (flags & AT_EMPTY_PATH) ? (unsigned int)LF_EMPTY : 0u, nullptr);
  return link_at((int)regs->bx, old, (int)regs->dx, uname(regs->si), flags);
}

// unlink (name).
extern "C" long sys_unlink(struct saved_regs *regs) { return unlink_at(AT_FDCWD, uname(regs->bx)); }

// unlinkat (descriptor, name, flags): 0x200 removes a directory.
extern "C" long sys_unlinkat(struct saved_regs *regs) {
  unsigned long flags = regs->dx;
  // Tested before a name is copied in, so there is no record to release.
  if (flags & ~(unsigned long)AT_REMOVEDIR) return -EINVAL;
  if (flags & AT_REMOVEDIR) return rmdir_at((int)regs->bx, uname(regs->cx));
  return unlink_at((int)regs->bx, uname(regs->cx));
}

// mknod (name, mode, device) and mknodat (descriptor, name, mode, device).
extern "C" long sys_mknod(struct saved_regs *regs) {
  // The cast keeps the low 16 bits, which hold file type and permissions. new_decode_dev converts
  // the caller's packed device number to the kernel's own form.
  return mknod_at(AT_FDCWD, uname(regs->bx), (unsigned short)regs->cx, new_decode_dev((u32)regs->dx));
}
extern "C" long sys_mknodat(struct saved_regs *regs) {
  return mknod_at((int)regs->bx, uname(regs->cx), (unsigned short)regs->dx, new_decode_dev((u32)regs->si));
}

// mkdir (name, mode) and mkdirat (descriptor, name, mode).
extern "C" long sys_mkdir(struct saved_regs *regs) { return mkdir_at(AT_FDCWD, uname(regs->bx), (unsigned short)regs->cx); }
extern "C" long sys_mkdirat(struct saved_regs *regs) {
  return mkdir_at((int)regs->bx, uname(regs->cx), (unsigned short)regs->dx);
}

// rmdir (name).
extern "C" long sys_rmdir(struct saved_regs *regs) { return rmdir_at(AT_FDCWD, uname(regs->bx)); }

// symlink (target, name) and symlinkat (target, descriptor, name).
extern "C" long sys_symlink(struct saved_regs *regs) { return symlink_at(uname(regs->bx), AT_FDCWD, uname(regs->cx)); }
// There is one descriptor only, for the new name; the target is stored as text and not looked up.
extern "C" long sys_symlinkat(struct saved_regs *regs) {
  return symlink_at(uname(regs->bx), (int)regs->cx, uname(regs->dx));
}

// rename (old, new), renameat (old descriptor, old, new descriptor, new) and
// the flagged rename call (the same and flags).
extern "C" long sys_rename(struct saved_regs *regs) {
  // With flags 0 an existing target may be replaced.
  return rename_at(AT_FDCWD, uname(regs->bx), AT_FDCWD, uname(regs->cx), 0);
}
extern "C" long sys_renameat(struct saved_regs *regs) {
  return rename_at((int)regs->bx, uname(regs->cx), (int)regs->dx, uname(regs->si), 0);
}
extern "C" long sys_renameat2(struct saved_regs *regs) {
  return rename_at((int)regs->bx, uname(regs->cx), (int)regs->dx, uname(regs->si), (unsigned int)regs->di);
}
