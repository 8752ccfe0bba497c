// The generic directory-changing operations: creation of files,
// directories, device nodes and symbolic links, hard links, removal and
// rename, each checking permissions before the filesystem's slot and
// keeping the dentry cache and the mounts on removed entries consistent;
// rename locking; and the locked look-up that prepares a creation.
#include "nolvo/namei_dir.h"

#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/filelock.h"
#include "nolvo/fs.h"
#include "nolvo/fs_perm.h"
#include "nolvo/fsnotify.h"
#include "nolvo/kdev_t.h"
#include "nolvo/mount.h"
#include "nolvo/mutex.h"
#include "nolvo/namei.h"

namespace {

// The vfs_ operations check permission on the entry, then what can be refused without the
// filesystem, then call the directory's own slot (vfs_mkobj calls a function it is given), and
// touch the dentry cache, mounts and notification only after success. They lock the inodes being
// linked, removed or replaced but not the parent directory. For a creation, path_create_at returns
// a dentry with its directory locked and mount write access held, and done_path_create gives all
// of that back. For a rename, lock_rename and unlock_rename bracket the call in the same way.
inline void dont_mount(struct dentry *dentry) { dentry->d_flags |= DF_CANT_MOUNT; }

// One unmapped id, owner or group, is enough.
inline bool ids_invalid(const struct inode *inode) { return !uid_valid(inode->i_uid) || !gid_valid(inode->i_gid); }

// A block device numbered 0 does not count, only a character device.
inline bool is_whiteout(unsigned short mode, u32 dev) { return S_ISCHR(mode) && dev == 0; }

// The dentry leaves the cache and its directory hears of it.
void delete_and_notify(struct inode *dir, struct dentry *dentry, bool isdir) {
  // The inode is fetched and pinned first because d_delete may cut it off from the dentry. The
  // hook still sees a live inode, and the final iput may be the one that frees it.
  struct inode *inode = d_inode(dentry);
  ihold(inode);
  d_delete(dentry);
  fsnotify_hook_delete(dir, dentry, isdir);
  iput(inode);
}

} // namespace

// ---- creation -----------------------------------------------------------------------------------

int vfs_create(struct inode *dir, struct dentry *dentry, unsigned short mode, bool want_excl) {
  int error = may_create_entry(dir, dentry);
  if (error) return error;
  // A missing create slot gives -EACCES, while the other operations here answer a missing slot
  // with -EPERM.
  if (!dir->i_op->create) return -EACCES;
  // Any file type the caller passed is dropped and replaced: 0644 reaches the filesystem as
  // 0100644.
  mode = (unsigned short)((mode & 0xfff) | S_IFREG);
  error = dir->i_op->create(dir, dentry, mode, want_excl);
  if (!error) fsnotify_hook_create(dir, dentry);
  return error;
}

int vfs_mkdir(struct inode *dir, struct dentry *dentry, unsigned short mode) {
  int error = may_create_entry(dir, dentry);
  if (error) return error;
  if (!dir->i_op->mkdir) return -EPERM;
  // Only the low ten bits survive, so 02755 becomes 0755 and 01777 stays whole.
  mode &= 0x3ff;
  unsigned int max_links = dir->i_sb->s_max_links;
  // The new directory's ".." will add a link to dir. With a limit of 100, a count of 99 passes and
  // 100 is refused; a limit of 0 means there is none.
  if (max_links && dir->i_nlink >= max_links) return -EMLINK;
  error = dir->i_op->mkdir(dir, dentry, mode);
  if (!error) fsnotify_hook_mkdir(dir, dentry);
  return error;
}

int vfs_mknod(struct inode *dir, struct dentry *dentry, unsigned short mode, u32 dev) {
  int error = may_create_entry(dir, dentry);
  if (error) return error;
  bool device = S_ISCHR(mode) || S_ISBLK(mode);
  // A whiteout passes without the capability and skips the device cgroup below as well, as do
  // modes that are not devices at all, such as a FIFO.
  if (device && !is_whiteout(mode, dev) && !capable(CAP_MKNOD)) return -EPERM;
  if (!dir->i_op->mknod) return -EPERM;
  if (device && !is_whiteout(mode, dev)) {
    error = devcgroup_check_permission(S_ISBLK(mode) ? 1 : 2, MAJOR(dev), MINOR(dev), 0x1);
    if (error) return error;
  }
  error = dir->i_op->mknod(dir, dentry, mode, dev);
  if (!error) fsnotify_hook_create(dir, dentry);
  return error;
}

int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname) {
  int error = may_create_entry(dir, dentry);
  if (error) return error;
  if (!dir->i_op->symlink) return -EPERM;
  error = dir->i_op->symlink(dir, dentry, oldname);
  if (!error) fsnotify_hook_create(dir, dentry);
  return error;
}

// The callback takes the place of a directory slot and gets mode and arg unaltered. The directory
// is read from d_parent, so the parent must not change during the call.
int vfs_mkobj(struct dentry *dentry, unsigned short mode, int (*f)(struct dentry *, unsigned short, void *),
              void *arg) {
  struct inode *dir = dentry->d_parent->d_inode;
  int error = may_create_entry(dir, dentry);
  if (error) return error;
  error = f(dentry, mode, arg);
  if (!error) fsnotify_hook_create(dir, dentry);
  return error;
}

// ---- links and removal --------------------------------------------------------------------------

int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry, struct inode **delegated) {
  struct inode *inode = old_dentry->d_inode;
  if (!inode) return -ENOENT;
  int error = may_create_entry(dir, new_dentry);
  if (error) return error;
  // A directory entry can only refer to an inode of its own filesystem instance.
  if (dir->i_sb != inode->i_sb) return -EXDEV;
  if (inode->i_flags & (IF_APPEND | IF_IMMUTABLE)) return -EPERM;
  // The link changes the inode, and writing it back with an unknown owner or group could store a
  // wrong one.
  if (ids_invalid(inode)) return -EPERM;
  if (!dir->i_op->link) return -EPERM;
  if (S_ISDIR(inode->i_mode)) return -EPERM;
  unsigned int max_links = dir->i_sb->s_max_links;
  // The lock makes the link count tests and the link itself one step, so a concurrent unlink
  // cannot take the count to zero in between.
  inode_lock(inode);
  // A file with no links left may only get one back when it was made unnamed to be linked.
  if (inode->i_nlink == 0 && !(inode->i_state & ISTATE_LINKABLE)) {
    error = -ENOENT;
  } else if (max_links && inode->i_nlink >= max_links) {
    error = -EMLINK;
  } else {
    error = try_break_deleg(inode, delegated);
    if (!error) error = dir->i_op->link(old_dentry, dir, new_dentry);
  }
  // The permission to link from zero is spent once. A temporary file linked to count 1 and then
  // unlinked back to 0 gets -ENOENT from the next vfs_link.
  if (!error) inode->i_state &= ~ISTATE_LINKABLE;
  inode_unlock(inode);
  if (!error) fsnotify_hook_link(dir, inode, new_dentry);
  return error;
}

int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **delegated) {
  struct inode *target = dentry->d_inode;
  int error = may_delete_entry(dir, dentry, false);
  if (error) return error;
  if (!dir->i_op->unlink) return -EPERM;
  inode_lock(target);
  // Tested under the target's lock and before the filesystem is asked, so a busy entry is left
  // untouched.
  if (mount_is_local_mountpoint(dentry)) {
    error = -EBUSY;
  } else {
    error = try_break_deleg(target, delegated);
    if (!error) error = dir->i_op->unlink(dir, dentry);
    if (!error) {
      // New mounts are barred before the present ones are detached; in the other order one could
      // arrive in between and stay on a removed entry.
      dont_mount(dentry);
      detach_mounts(dentry);
    }
  }
  inode_unlock(target);
  if (error) return error;
  if (dentry->d_flags & DF_FS_RENAMED) {
    // Renamed away by its filesystem while in use: the dentry stays as it is.
    fsnotify_hook_delete(dir, dentry, false);
  } else {
    // The link count has changed, which watchers of the file itself hear first. It must come
    // before delete_and_notify, after which target may be gone.
    fsnotify_hook_inode_attrib(target);
    delete_and_notify(dir, dentry, false);
  }
  return 0;
}

int vfs_rmdir(struct inode *dir, struct dentry *dentry) {
  int error = may_delete_entry(dir, dentry, true);
  if (error) return error;
  if (!dir->i_op->rmdir) return -EPERM;
  // The extra reference keeps the dentry, and through it the inode, until the inode is unlocked.
  dget(dentry);
  struct inode *inode = dentry->d_inode;
  inode_lock(inode);
  if (mount_is_local_mountpoint(dentry)) {
    error = -EBUSY;
  } else {
    error = dir->i_op->rmdir(dir, dentry);
    if (!error) {
      shrink_dcache_parent(dentry);
      // Set while the inode is still locked: open_lookup_or_create tests it with the directory
      // locked, so a later open by name in here ends with -ENOENT instead of making a file in a
      // removed directory.
      inode->i_flags |= IF_DEAD;
      dont_mount(dentry);
      detach_mounts(dentry);
    }
  }
  inode_unlock(inode);
  dput(dentry);
  if (!error) delete_and_notify(dir, dentry, true);
  return error;
}

// ---- rename -------------------------------------------------------------------------------------

struct dentry *lock_rename(struct dentry *p1, struct dentry *p2) {
  // A rename inside one directory changes no ancestry, so a single lock does and the mutex is not
  // taken.
  if (p1 == p2) {
    inode_lock(p1->d_inode);
    return nullptr;
  }
  // Holds the tree's shape still: with cross-directory renames of this filesystem going one at a
  // time, the ancestry found below stays true while the locks are taken.
  mutex_lock(&p1->d_sb->s_vfs_rename_mutex);
  // The ancestor is always locked before its descendant. With p1 = /a/b/c and p2 = /a, p is the
  // dentry of b, and /a is locked first. The caller needs p to refuse moving b into its own
  // subtree or replacing it.
  struct dentry *p = dentry_find_ancestor_child(p2, p1);
  if (p) {
    inode_lock(p2->d_inode);
    inode_lock(p1->d_inode);
    return p;
  }
  p = dentry_find_ancestor_child(p1, p2);
  inode_lock(p1->d_inode);
  inode_lock(p2->d_inode);
  return p;
}

// Takes the same pair that was given to lock_rename; equal dentries mean one lock and no mutex.
void unlock_rename(struct dentry *p1, struct dentry *p2) {
  inode_unlock(p1->d_inode);
  if (p1 != p2) {
    inode_unlock(p2->d_inode);
    mutex_unlock(&p1->d_sb->s_vfs_rename_mutex);
  }
}

int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
               struct inode **delegated, unsigned int flags) {
  struct inode *source = old_dentry->d_inode;
  struct inode *target = new_dentry->d_inode;
  bool is_dir = d_is_dir(old_dentry);
  bool new_is_dir = false;
  bool exchange = flags & RENAME_EXCHANGE;
  unsigned int max_links = new_dir->i_sb->s_max_links;
  // Two names of one inode: success, and both names stay.
  if (source == target) return 0;
  int error = may_delete_entry(old_dir, old_dentry, is_dir);
  if (error) return error;
  if (!target) {
    error = may_create_entry(new_dir, new_dentry);
  } else {
    new_is_dir = d_is_dir(new_dentry);
    // In a plain rename the target must suit the source's kind, so a directory cannot replace a
    // file. An exchange removes neither, so the target is checked as what it is.
    error = may_delete_entry(new_dir, new_dentry, exchange ? new_is_dir : is_dir);
  }
  if (error) return error;
  if (!old_dir->i_op->rename) return -EPERM;
  // Across directories a directory's ".." changes: it must be writable.
  if (new_dir != old_dir) {
    if (is_dir) {
      error = inode_permission(source, AM_WRITE);
      if (error) return error;
    }
    if (exchange && new_is_dir) {
      error = inode_permission(target, AM_WRITE);
      if (error) return error;
    }
  }
  struct name_snapshot old_name;
  // d_move gives old_dentry its new name, but the notification at the end needs the old one.
  take_dentry_name_snapshot(&old_name, old_dentry);
  dget(new_dentry);
  // A plain rename of a directory locks just the target, if there is one; the other cases leave it
  // to the helper to lock what is not a directory.
  bool two_nondirs = !is_dir || exchange;
  if (two_nondirs)
    lock_two_nondirectories(source, target);
  else if (target)
    inode_lock(target);
  if (mount_is_local_mountpoint(old_dentry) || mount_is_local_mountpoint(new_dentry)) {
    error = -EBUSY;
    goto out;
  }
  if (max_links && new_dir != old_dir) {
    // A directory moving in adds a ".." link to its new parent, unless it replaces a directory
    // that gives one back. With a limit of 100 and new_dir at 100, moving onto a free name fails
    // while replacing a directory passes. The second test is the mirror case for old_dir. If
    // neither applies, the preset error is overwritten by later results.
    error = -EMLINK;
    if (is_dir && !new_is_dir && new_dir->i_nlink >= max_links) goto out;
    if (exchange && !is_dir && new_is_dir && old_dir->i_nlink >= max_links) goto out;
  }
  if (!is_dir) {
    error = try_break_deleg(source, delegated);
    if (error) goto out;
  }
  if (target && !new_is_dir) {
    error = try_break_deleg(target, delegated);
    if (error) goto out;
  }
  error = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry, flags);
  if (error) goto out;
  if (!exchange && target) {
    if (is_dir) {
      shrink_dcache_parent(new_dentry);
      target->i_flags |= IF_DEAD;
    }
    dont_mount(new_dentry);
    detach_mounts(new_dentry);
  }
  // Filesystems with this flag have moved the dentries themselves, and a second move would undo or
  // spoil that.
  if (!(old_dir->i_sb->s_type->flags & fs_type_rename_moves_dentries)) {
    if (!exchange)
      d_move(old_dentry, new_dentry);
    else
      d_exchange_pair(old_dentry, new_dentry);
  }
out:
  if (two_nondirs)
    unlock_two_nondirectories(source, target);
  else if (target)
    inode_unlock(target);
  dput(new_dentry);
  if (!error) {
    fsnotify_hook_move(old_dir, new_dir, &old_name.name, is_dir, exchange ? nullptr : target, old_dentry);
    // After the exchange old_dentry bears the name the other object had before, which is the name
    // that object moved from.
    if (exchange) fsnotify_hook_move(new_dir, old_dir, &old_dentry->d_name, new_is_dir, nullptr, new_dentry);
  }
  release_dentry_name_snapshot(&old_name);
  return error;
}

// ---- preparing a creation -----------------------------------------------------------------------

struct dentry *path_create_at(int dfd, struct filename *name, struct path *path, unsigned int lookup_flags) {
  bool want_dir = lookup_flags & LF_DIRECTORY;
  unsigned int reval_flag = lookup_flags & LF_REVAL;
  struct hashed_name last;
  int type;
  // On failure name itself turns into the error, so there is nothing left to release.
  name = lookup_parent_at(dfd, name, reval_flag, path, &last, &type);
  if (IS_ERR(name)) return ERR_CAST<struct dentry>(name);
  struct dentry *dentry;
  int error;
  // "/", "." and ".." exist already.
  if (unlikely(type != LAST_NORM)) {
    dentry = (struct dentry *)ERR_PTR(-EEXIST);
    goto out;
  }
  {
    // A refusal is kept rather than returned: on a read-only mount an existing name must still
    // give -EEXIST, and only a free one gives the write error.
    int write_error = mnt_want_write(path->mnt);
    struct inode *dir = path->dentry->d_inode;
    inode_lock(dir);
    dentry = lookup_or_create_child(&last, path->dentry, LF_CREATE | LF_EXCL | reval_flag);
    if (IS_ERR(dentry)) goto unlock;
    error = -EEXIST;
    if (d_is_positive(dentry)) goto fail;
    // "name/" asks for a directory.
    error = -ENOENT;
    // The character after the component tells: for "foo/" len is 3 and the character there is '/',
    // for "foo" it is the ending zero.
    if (unlikely(!want_dir && last.name[last.len])) goto fail;
    error = write_error;
    if (unlikely(error)) goto fail;
    // Success keeps the directory lock, the write access and the path reference for the caller,
    // who returns them through done_path_create.
    filename_release(name);
    return dentry;
  fail:
    dput(dentry);
    dentry = (struct dentry *)ERR_PTR(error);
  unlock:
    inode_unlock(dir);
    // Dropped only if it was obtained above.
    if (!write_error) mnt_drop_write(path->mnt);
  }
out:
  path_put(path);
  filename_release(name);
  return dentry;
}

struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path, unsigned int lookup_flags) {
  return path_create_at(dfd, name_copy_from_kernel(pathname), path, lookup_flags);
}

struct dentry *user_path_create(int dfd, const char __user *pathname, struct path *path, unsigned int lookup_flags) {
  return path_create_at(dfd, filename_copy_from_user(pathname), path, lookup_flags);
}

// Only for a successful path_create_at. The path goes last because the unlock and the write access
// still need its dentry and mount.
void done_path_create(struct path *path, struct dentry *dentry) {
  dput(dentry);
  inode_unlock(path->dentry->d_inode);
  mnt_drop_write(path->mnt);
  path_put(path);
}
