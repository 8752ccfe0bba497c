// Lookups of one name in a directory the caller already holds, without a
// full walk (filesystems' own entries, the create and remove preparations),
// and moving a path up or down across mounts.
#include "nolvo/namei.h"

#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/fs_perm.h"
#include "nolvo/mount.h"
#include "nolvo/wait.h"
#include "mount_internal.h"
#include "namei_internal.h"

namespace {

// Resolves one name under a directory and steps a path over mount boundaries. The functions that
// take a raw string share one route: hash and check the name, try the cached dentry, and then,
// except in the try variant, ask the filesystem with the directory locked. Between these steps a
// null dentry means a miss and failures travel as error pointers. A filesystem without a
// revalidate hook has its cached dentries accepted as they are. The path functions take new
// references before giving up the old ones.
inline int revalidate(struct dentry *dentry, unsigned int flags) {
  if (unlikely(dentry->d_flags & DF_OP_REVALIDATE)) return dentry->d_op->revalidate(dentry, flags);
  return 1;
}

// True when anyone holds the lock, in either mode. It cannot tell whether that is the caller, so
// it suits a warning and no more.
inline bool inode_locked(const struct inode *inode) { return rwsem_is_locked(&inode->i_rwsem); }

// Hashes and checks one name and the caller's search permission.
int lookup_one_prepare(const char *name, struct dentry *dir, int len, struct hashed_name *out) {
  out->name = (const unsigned char *)name;
  out->len = (u32)len;
  out->hash = full_name_hash(dir, name, (unsigned int)len);
  if (!len) return -EACCES;
  // The two dot names do not stand for child entries. "..." has length 3, fails both length tests
  // and stays a legal name.
  if (name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.'))) return -EACCES;
  // Just len bytes are read, so the name needs no terminator: "a/b" passes with len 1 and is
  // refused at index 1 with len 3.
  for (int i = 0; i < len; i++)
    if (name[i] == '/' || name[i] == '\0') return -EACCES;
  // The filesystem's own hash must replace the generic one before any cache search, or the search
  // would use the wrong chain.
  if (dir->d_flags & DF_OP_HASH) {
    int err = dir->d_op->hash(dir, out);
    if (err < 0) return err;
  }
  return inode_permission(dir->d_inode, AM_EXEC);
}

} // namespace

// Returns a referenced dentry, null or an error pointer.
struct dentry *lookup_cached_revalidated(const struct hashed_name *name, struct dentry *dir, unsigned int flags) {
  struct dentry *dentry = d_lookup(dir, name);
  if (dentry) {
    int err = revalidate(dentry, flags);
    if (unlikely(err <= 0)) {
      if (!err) d_invalidate(dentry);
      dput(dentry);
      // A stale dentry has err 0, and ERR_PTR(0) is null, so callers see a plain miss and look the
      // name up afresh. A negative err becomes an error pointer.
      return (struct dentry *)ERR_PTR(err);
    }
  }
  return dentry;
}

// Uses plain d_alloc, which does not wait for another lookup of the same name as d_alloc_parallel
// does, so the caller must keep such lookups out.
struct dentry *lookup_or_create_child(const struct hashed_name *name, struct dentry *dir, unsigned int flags) {
  struct dentry *dentry = lookup_cached_revalidated(name, dir, flags);
  if (dentry) return dentry;
  struct inode *inode = dir->d_inode;
  // No new children for a directory that is gone.
  if (unlikely(inode->i_flags & IF_DEAD)) return (struct dentry *)ERR_PTR(-ENOENT);
  dentry = d_alloc(dir, name);
  if (unlikely(!dentry)) return (struct dentry *)ERR_PTR(-ENOMEM);
  // Null means the filesystem used the dentry passed in. Otherwise it hands back another dentry or
  // an error pointer, and the new one is dropped.
  struct dentry *old = inode->i_op->lookup(inode, dentry, flags);
  if (unlikely(old)) {
    dput(dentry);
    dentry = old;
  }
  return dentry;
}

// Works under a shared lock too: d_alloc_parallel lets one task look a name up while others
// wanting it wait for the result.
struct dentry *lookup_slow_locked(const struct hashed_name *name, struct dentry *dir, unsigned int flags) {
  struct inode *inode = dir->d_inode;
  if (unlikely(inode->i_flags & IF_DEAD)) return (struct dentry *)ERR_PTR(-ENOENT);
  struct wait_queue_head wq;
  init_waitqueue_head(&wq);
  for (;;) {
    struct dentry *dentry = d_alloc_parallel(dir, name, &wq);
    if (IS_ERR(dentry)) return dentry;
    if (unlikely(!d_in_lookup(dentry))) {
      // Someone else finished the lookup meanwhile.
      int err = revalidate(dentry, flags);
      if (likely(err > 0)) return dentry;
      if (!err) d_invalidate(dentry);
      dput(dentry);
      if (!err) continue;
      return (struct dentry *)ERR_PTR(err);
    }
    struct dentry *old = inode->i_op->lookup(inode, dentry, flags);
    // Ends the lookup state if the filesystem has not, which wakes the tasks waiting in
    // d_alloc_parallel.
    if (d_in_lookup(dentry)) __d_lookup_done(dentry);
    if (unlikely(old)) {
      dput(dentry);
      dentry = old;
    }
    return dentry;
  }
}

struct dentry *lookup_one_len(const char *name, struct dentry *base, int len) {
  WARN_ON_ONCE(!inode_locked(base->d_inode));
  struct hashed_name this_name;
  int err = lookup_one_prepare(name, base, len, &this_name);
  if (err) return (struct dentry *)ERR_PTR(err);
  struct dentry *dentry = lookup_cached_revalidated(&this_name, base, 0);
  return dentry ? dentry : lookup_slow_locked(&this_name, base, 0);
}

// Null means no usable cached dentry, not that the name is missing from the directory.
struct dentry *try_lookup_one_len(const char *name, struct dentry *base, int len) {
  WARN_ON_ONCE(!inode_locked(base->d_inode));
  struct hashed_name this_name;
  int err = lookup_one_prepare(name, base, len, &this_name);
  if (err) return (struct dentry *)ERR_PTR(err);
  return lookup_cached_revalidated(&this_name, base, 0);
}

// The lock is taken after a cache miss. The name may appear before it is granted, which
// d_alloc_parallel then detects.
struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base, int len) {
  struct hashed_name this_name;
  int err = lookup_one_prepare(name, base, len, &this_name);
  if (err) return (struct dentry *)ERR_PTR(err);
  struct dentry *dentry = lookup_cached_revalidated(&this_name, base, 0);
  if (dentry) return dentry;
  struct inode *dir = base->d_inode;
  inode_lock_shared(dir);
  dentry = lookup_slow_locked(&this_name, base, 0);
  inode_unlock_shared(dir);
  return dentry;
}

struct dentry *lookup_positive_unlocked(const char *name, struct dentry *base, int len) {
  struct dentry *dentry = lookup_one_len_unlocked(name, base, len);
  if (!IS_ERR(dentry) && d_is_negative(dentry)) {
    dput(dentry);
    dentry = (struct dentry *)ERR_PTR(-ENOENT);
  }
  return dentry;
}

// ---- moving across mounts ---------------------------------------------------------------------

int follow_up(struct path *path) {
  struct mount *mnt = path->mnt;
  // Parent links change only with the tree lock held for writing.
  down_read(&mount_tree_sem);
  struct mount *parent = mnt->mnt_parent;
  // A mount that is its own parent tops its tree, so the path stays as it was.
  if (parent == mnt) {
    up_read(&mount_tree_sem);
    return 0;
  }
  // Both references are taken under the lock, so the parent and its mountpoint cannot vanish
  // before the path owns them.
  mntget(parent);
  struct dentry *mountpoint = dget(mnt->mnt_mountpoint);
  up_read(&mount_tree_sem);
  dput(path->dentry);
  path->dentry = mountpoint;
  mntput(path->mnt);
  path->mnt = parent;
  return 1;
}

int follow_down_one(struct path *path) {
  struct mount *mounted = mount_lookup_covering(path);
  if (!mounted) return 0;
  dput(path->dentry);
  mntput(path->mnt);
  path->mnt = mounted;
  // The lookup already counted the mount, so just its root dentry needs a reference.
  path->dentry = dget(mounted->mnt_root);
  return 1;
}

int follow_down(struct path *path) {
  struct mount *mnt = path->mnt;
  bool jumped;
  int ret = mounts_traverse(path, &jumped, nullptr, 0);
  // Once the path has moved, the reference on the starting mount is left to this function. If it
  // has not moved, the path still owns it.
  if (path->mnt != mnt) mntput(mnt);
  return ret;
}

int devpts_find_pts_dir(struct path *path) {
  struct dentry *parent = dget_parent(path->dentry);
  struct mount *mnt = path->mnt;
  // A mount of a subtree may not contain the parent, and the path must not climb out of its mount.
  if (mnt->mnt_root != mnt->mnt_sb->s_root && !is_subdir(parent, mnt->mnt_root)) {
    dput(parent);
    return -ENOENT;
  }
  dput(path->dentry);
  path->dentry = parent;
  struct hashed_name pts = HASHED_NAME_INIT("pts", 3);
  struct dentry *child = d_hash_and_lookup(parent, &pts);
  // The path owns the parent by now, so the caller can put it as usual after this error.
  if (IS_ERR_OR_NULL(child)) return -ENOENT;
  path->dentry = child;
  dput(parent);
  follow_down(path);
  return 0;
}
