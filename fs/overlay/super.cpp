// The overlay mount: the filesystem type "overlay", the fill-superblock
// steps (layers, the work directory and its feature probes, the traps and
// in-use marks), and the superblock operations: statfs, sync, remount,
// the shown options and the release of a mount.
#include "ovl.h"
#include "attrs.h"

#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/errseq.h"
#include "nolvo/fs_attr.h"
#include "nolvo/fs_open.h"
#include "nolvo/fs_super.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/namei_dir.h"
#include "nolvo/posix_acl.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/xattr.h"

// The deepest stack of overlays over overlays.
constexpr int OVL_MAX_STACK_DEPTH = 2;


namespace {

// Makes the trap inode of a directory the mount sits on; -ELOOP (logged as
// a conflict of `name`) when it already is one.
int make_trap(struct super_block *sb, struct dentry *dir, const char *name, struct inode **trap) {
  // On failure *trap is left untouched, so a field of the zeroed mount state stays null and the
  // iput() in ovl_free_fs does nothing for it. On success the caller owns the inode reference.
  struct inode *t = ovl_make_trap_inode(sb, dir);
  if (IS_ERR(t)) {
    if (PTR_ERR(t) == -ELOOP) pr_err("overlayfs: conflicting %s path\n", name);
    return (int)PTR_ERR(t);
  }
  *trap = t;
  return 0;
}

// Sizes and counts are those of the filesystem behind the topmost real root; the type and the name
// limit are then replaced, since that filesystem's own values would hide the overlay and ignore
// the limits of the other layers.
int ovl_statfs(struct dentry *dentry, struct statfs_record *buf) {
  struct ovl_fs_state *ofs = OVL_FS(dentry->d_sb);
  struct path real;
  if (ovl_real_path(dentry->d_sb->s_root, &real) < 0) return -ENOENT;
  int err = vfs_statfs(&real, buf);
  if (!err) {
    buf->f_type = (u32)OVERLAYFS_SUPER_MAGIC;
    buf->f_namelen = (u32)ofs->name_max;
  }
  return err;
}

// Pushes the upper filesystem's dirty data out; without an upper layer there is nothing to write.
// A volatile mount skips the writing but still reports write-back errors, even on the pass that
// does not wait.
int ovl_sync_fs(struct super_block *sb, int wait) {
  struct ovl_fs_state *ofs = OVL_FS(sb);
  if (!ovl_has_upper(ofs)) return 0;
  if (ofs->opts.is_volatile) {
    // upper_errseq was sampled at mount time and is not advanced here, so once the upper
    // filesystem records a write-back error, later syncs of this mount keep failing with -EIO.
    // Recording it in the overlay's own s_wb_err makes it visible to those who check that
    // superblock.
    if (errseq_check(&ofs->upper.mnt->mnt_sb->s_wb_err, ofs->upper_errseq)) {
      errseq_set(&sb->s_wb_err, -EIO);
      return -EIO;
    }
    return 0;
  }
  if (!wait) return 0;
  struct super_block *upper_sb = ofs->upper.mnt->mnt_sb;
  // sync_filesystem() expects s_umount of the superblock it is given to be held, and the caller's
  // lock covers the overlay's superblock, not the upper one.
  down_read(&upper_sb->s_umount);
  int err = sync_filesystem(upper_sb);
  up_read(&upper_sb->s_umount);
  return err;
}

// Going writable needs both an upper layer and a work directory. A mount that was forced read-only
// because "work" or "index" could not be made has a null work_dir, so it gets -EROFS here and
// stays read-only.
int ovl_remount(struct super_block *sb, int *flags, char *) {
  struct ovl_fs_state *ofs = OVL_FS(sb);
  if (!(*flags & SB_RDONLY) && (!ovl_has_upper(ofs) || !ofs->work_dir)) return -EROFS;
  // Only the change from writable to read-only flushes the upper filesystem, and a sync error is
  // returned to the caller. A volatile mount skips this as it skips ordinary syncs.
  if ((*flags & SB_RDONLY) && !sb_rdonly(sb) && ovl_has_upper(ofs) && !ofs->opts.is_volatile) {
    struct super_block *upper_sb = ofs->upper.mnt->mnt_sb;
    down_read(&upper_sb->s_umount);
    int err = sync_filesystem(upper_sb);
    up_read(&upper_sb->s_umount);
    return err;
  }
  return 0;
}

int ovl_show_options(struct seq_file *m, struct dentry *root) {
  struct ovl_fs_state *ofs = OVL_FS(root->d_sb);
  ovl_show_opts(m, &ofs->opts, ofs->xino_bits);
  return 0;
}

// Returning 1 has an inode evicted as soon as its last reference goes, instead of staying in the
// inode cache unused.
int ovl_drop_inode(struct inode *) { return 1; }

// Releases a mount state that may be only partly filled: ovl_fill_super calls this from its
// failure path too. It relies on the zeroed allocation and on setup steps clearing pointers that
// failed, so null members and zero counts mean there is nothing to release.
void ovl_free_fs(struct ovl_fs_state *ofs) {
  iput(ofs->work_base_trap);
  iput(ofs->work_dir_trap);
  iput(ofs->index_dir_trap);
  dput(ofs->shared_whiteout);
  dput(ofs->work_dir);
  dput(ofs->index_dir);
  // The marks are dropped while the paths still hold their dentries, hence before the path_put()
  // calls below. The flags tell whether this mount took the mark itself; a mark held by another
  // mount must stay.
  if (ofs->holds_work_inuse) ovl_inuse_release(ofs->work_base.dentry);
  if (ofs->holds_upper_inuse) ovl_inuse_release(ofs->upper.dentry);
  if (ofs->work_base.mnt) path_put(&ofs->work_base);
  if (ofs->upper.mnt) path_put(&ofs->upper);
  if (ofs->layer_table) {
    // The array has room for the upper slot plus OVL_MAX_STACK lower layers, which ovl_fill_super
    // enforces before it allocates the table. Slots without a clone, such as slot 0 of a mount
    // with no upper layer, are left out, so n can be smaller than layer_count.
    struct mount *mounts[OVL_MAX_STACK + 1];
    unsigned int n = 0;
    for (u32 i = 0; i < ofs->layer_count; i++) {
      iput(ofs->layer_table[i].root_trap);
      if (ofs->layer_table[i].clone_mnt) mounts[n++] = ofs->layer_table[i].clone_mnt;
    }
    kern_unmount_array(mounts, n);
    kfree(ofs->layer_table);
  }
  if (ofs->layer_fs) {
    for (u32 i = 0; i < ofs->fs_count; i++)
      if (ofs->layer_fs[i].anon_dev) free_anon_bdev(ofs->layer_fs[i].anon_dev);
    kfree(ofs->layer_fs);
  }
  ovl_free_opts(&ofs->opts);
  if (ofs->mounter_creds) cred_put(ofs->mounter_creds);
  kfree(ofs);
}

// Clearing the pointer after the release keeps later users of the superblock from following it
// into freed memory.
void ovl_put_super(struct super_block *sb) {
  struct ovl_fs_state *ofs = OVL_FS(sb);
  if (ofs) ovl_free_fs(ofs);
  sb->s_fs_private = nullptr;
}

const struct super_ops ovl_super_operations = {
    .alloc_inode = ovl_alloc_inode,
    .destroy_inode = ovl_destroy_inode,
    .free_inode = ovl_free_inode,
    .drop_inode = ovl_drop_inode,
    .put_super = ovl_put_super,
    .sync_fs = ovl_sync_fs,
    .statfs = ovl_statfs,
    .remount_fs = ovl_remount,
    .show_options = ovl_show_options,
};

// Private attributes are neither visible nor settable through the overlay.
int ovl_private_xattr_get(const struct xattr_ns_handler *, struct dentry *, struct inode *, const char *, void *,
                          size_t) {
  return -EOPNOTSUPP;
}
int ovl_private_xattr_set(const struct xattr_ns_handler *, struct dentry *, struct inode *, const char *,
                          const void *, size_t, int) {
  return -EOPNOTSUPP;
}

// Every other name goes to the topmost real inode, under the mounter's credentials.
int ovl_other_xattr_get(const struct xattr_ns_handler *h, struct dentry *dentry, struct inode *, const char *name,
                        void *buf, size_t size) {
  struct path real;
  // The real path is looked up with the caller's credentials still in place; only the read itself
  // runs under the mounter's, and revert_creds() must follow on both outcomes. A null buf with
  // size 0 asks for the length alone.
  if (ovl_real_path(dentry, &real) < 0) return -ENOENT;
  const struct cred *old = ovl_creds_begin(dentry->d_sb);
  ssize_t r = vfs_getxattr(real.dentry, xattr_full_name(h, name), buf, size);
  revert_creds(old);
  return (int)r;
}

// Sets or, when value is null, removes an attribute on the upper object, copying the object up
// first if needed. Write access to the upper mount is taken at the start, so each later return has
// to pass through mnt_drop_write().
int ovl_other_xattr_set(const struct xattr_ns_handler *h, struct dentry *dentry, struct inode *inode,
                        const char *name, const void *value, size_t size, int flags) {
  struct ovl_fs_state *ofs = OVL_FS(dentry->d_sb);
  if (!ovl_has_upper(ofs)) return -EROFS;
  int err = mnt_want_write(ofs->upper.mnt);
  if (err) return err;
  const char *full = xattr_full_name(h, name);
  // Removing an attribute the lower object does not have copies nothing up.
  if (!value && !ovl_upper_dentry_of(dentry)) {
    struct path lower;
    ovl_lower_path(dentry, &lower);
    const struct cred *old = ovl_creds_begin(dentry->d_sb);
    // This is a length-only read that tests for presence. If the lower object lacks the attribute,
    // the error, such as -ENODATA, goes back to the caller and no upper copy is made; if it has
    // it, the copy-up below must happen so that the removal can be recorded in the upper layer.
    ssize_t r = lower.dentry ? vfs_getxattr(lower.dentry, full, nullptr, 0) : -ENOENT;
    revert_creds(old);
    if (r < 0) {
      mnt_drop_write(ofs->upper.mnt);
      return (int)r;
    }
  }
  err = ovl_copy_up_entry(dentry);
  if (err) {
    mnt_drop_write(ofs->upper.mnt);
    return err;
  }
  // The upper dentry is fetched after the copy-up, because before it a purely lower object has
  // none.
  struct dentry *upper = ovl_upper_dentry_of(dentry);
  const struct cred *old = ovl_creds_begin(dentry->d_sb);
  err = value ? vfs_setxattr(upper, full, value, size, flags) : vfs_removexattr(upper, full);
  revert_creds(old);
  mnt_drop_write(ofs->upper.mnt);
  if (!err) ovl_copyattr(d_inode(upper), inode);
  return err;
}

// An ACL is checked against the overlay inode before it goes to the real
// one, which is written with the mounter's credentials: a valid value, a
// layer that stores ACLs, a default ACL only on a directory, the owner.
int ovl_acl_xattr_set(const struct xattr_ns_handler *h, struct dentry *dentry, struct inode *inode,
                      const char *name, const void *value, size_t size, int flags) {
  struct ovl_fs_state *ofs = OVL_FS(dentry->d_sb);
  struct posix_acl *acl = nullptr;
  // A null value is a removal and leaves acl null. Parsing can also give null for a value with no
  // entries, so the validity check is skipped in both cases; posix_acl_release() accepts null at
  // the end.
  if (value) {
    acl = posix_acl_from_xattr(&init_user_ns, value, size);
    if (IS_ERR(acl)) return (int)PTR_ERR(acl);
    int err = acl ? posix_acl_valid(&init_user_ns, acl) : 0;
    if (err) {
      posix_acl_release(acl);
      return err;
    }
  }
  struct inode *real = ovl_real_inode_of(inode);
  int err = -EOPNOTSUPP;
  // A mount without a work directory cannot copy up, and an ACL the work directory's filesystem
  // does not store would be lost, so both get -EOPNOTSUPP before any permission is judged.
  if (!ofs->work_dir || !(d_inode(ofs->work_dir)->i_sb->s_flags & SB_POSIXACL) || !real->i_op ||
      !real->i_op->store_acl)
    goto out;
  err = 0;
  // For a non-directory, setting a default ACL is refused with -EACCES, while removing one
  // succeeds with err still 0, as there is nothing to remove.
  if (h->flags == ACL_TYPE_DEFAULT && !S_ISDIR(inode->i_mode)) {
    if (acl) err = -EACCES;
    goto out;
  }
  err = -EPERM;
  // The later write runs with the mounter's credentials, so the real filesystem would judge the
  // mounter. The caller's ownership has to be settled here, against the overlay inode.
  if (!inode_owner_or_capable(inode)) goto out;
  // A caller outside the group loses the set-group-id bit, as chmod would take it.
  if (h->flags == ACL_TYPE_ACCESS && (inode->i_mode & S_ISGID) && !in_group_p(inode->i_gid) &&
      !capable_wrt_inode_uidgid(inode, CAP_FSETID)) {
    struct attr_request attr = {};
    attr.valid = AR_MODE;
    attr.mode = (u16)(inode->i_mode & ~S_ISGID);
    err = notify_change(dentry, &attr, nullptr);
    if (err) goto out;
  }
  err = ovl_other_xattr_set(h, dentry, inode, name, value, size, flags);
out:
  posix_acl_release(acl);
  return err;
}

const struct xattr_ns_handler ovl_acl_access_handler = {
    .name = "system.posix_acl_access", .prefix = nullptr, .flags = ACL_TYPE_ACCESS, .list = nullptr,
    .get = ovl_other_xattr_get, .set = ovl_acl_xattr_set};
const struct xattr_ns_handler ovl_acl_default_handler = {
    .name = "system.posix_acl_default", .prefix = nullptr, .flags = ACL_TYPE_DEFAULT, .list = nullptr,
    .get = ovl_other_xattr_get, .set = ovl_acl_xattr_set};
const struct xattr_ns_handler ovl_private_handler = {
    .name = nullptr, .prefix = OVL_XATTR_PREFIX, .flags = 0, .list = nullptr,
    .get = ovl_private_xattr_get, .set = ovl_private_xattr_set};
const struct xattr_ns_handler ovl_other_handler = {
    .name = nullptr, .prefix = "", .flags = 0, .list = nullptr, .get = ovl_other_xattr_get, .set = ovl_other_xattr_set};
// Order matters, because the first matching entry handles the name. The empty prefix of the last
// handler matches any name, so the two exact ACL names and the private prefix must come before it,
// or the checks and refusals above would be bypassed.
const struct xattr_ns_handler *const ovl_xattr_handlers[] = {
    &ovl_acl_access_handler, &ovl_acl_default_handler, &ovl_private_handler, &ovl_other_handler, nullptr};

int layer_statfs(struct ovl_fs_state *ofs, const struct path *path, const char *name) {
  struct statfs_record st;
  int err = vfs_statfs(path, &st);
  if (err) {
    pr_err("overlayfs: statfs failed on '%s'\n", name);
    return err;
  }
  // Keeps the largest limit over the layers: with limits of 143 and 255 the overlay reports 255,
  // whichever layer is looked at first.
  if ((long)st.f_namelen > ofs->name_max) ofs->name_max = st.f_namelen;
  return 0;
}

// Gives the depth a layer contributes. An overlay counts one more than its own deepest layer: an
// overlay over plain filesystems of depth 0 gives 1, and an overlay on top of that one gives 2.
// Other filesystems report s_stack_depth directly.
int fs_stack_depth(struct super_block *sb) {
  return sb->s_magic == OVERLAYFS_SUPER_MAGIC && OVL_FS(sb) ? OVL_FS(sb)->stack_depth + 1 : sb->s_stack_depth;
}

// A directory under the work base: "work" emptied and made afresh, a
// persistent one ("index") kept as it is; null when it cannot be made
// (read-only mount), -EINVAL when a leftover holds an incompatible feature.
struct dentry *work_subdir_make(struct ovl_fs_state *ofs, const char *name, bool persistent) {
  struct dentry *base = ofs->work_base.dentry;
  struct inode *dir = d_inode(base);
  bool retried = false;
  inode_lock(dir);
  struct dentry *work;
  int err;
  // Runs at most twice. If a leftover "work" exists, the first pass cleans it up and looks the
  // name up again; a second positive result ends in -EEXIST and a read-only mount. Cleanup errors
  // other than -EINVAL are not acted on directly, as the second lookup shows whether the name is
  // gone.
  for (;;) {
    work = lookup_one_len(name, base, (int)strlen(name));
    err = (int)PTR_ERR_OR_ZERO(work);
    if (err) goto out;
    if (d_is_negative(work)) break;
    // The existing directory is returned with the reference from the lookup, which passes to the
    // caller; its contents are the index kept from earlier mounts.
    if (persistent) {
      inode_unlock(dir);
      return work;
    }
    err = -EEXIST;
    if (retried) goto out_dput;
    retried = true;
    err = ovl_work_cleanup(dir, ofs->work_base.mnt, work, 0);
    dput(work);
    if (err == -EINVAL) {
      inode_unlock(dir);
      return (struct dentry *)ERR_PTR(err);
    }
  }
  err = vfs_mkdir(dir, work, S_IFDIR | 0);
  // A mkdir can succeed and still leave the passed dentry without an inode; using it further would
  // dereference a null inode, so this counts as failure.
  if (!err && d_is_negative(work)) err = -ENOENT;
  if (err) goto out_dput;
  // The new directory may have inherited ACLs from the work base. Having none to remove, or a
  // filesystem without ACL support, is as good as a successful removal.
  static const char *const acls[] = {"system.posix_acl_default", "system.posix_acl_access"};
  for (const char *acl : acls) {
    err = vfs_removexattr(work, acl);
    if (err && err != -ENODATA && err != -EOPNOTSUPP) goto out_dput;
  }
  {
    // No permission bits, whatever the parent's default ACL gave.
    struct attr_request attr = {};
    attr.valid = AR_MODE;
    attr.mode = S_IFDIR | 0;
    // notify_change() needs the lock of the inode it changes, which is the new child; the lock
    // already held is that of its parent.
    inode_lock(d_inode(work));
    err = notify_change(work, &attr, nullptr);
    inode_unlock(d_inode(work));
    if (err) goto out_dput;
  }
  inode_unlock(dir);
  return work;
out_dput:
  dput(work);
out:
  inode_unlock(dir);
  pr_warn("overlayfs: failed to create directory %s/%s (errno: %i); mounting read-only\n", ofs->opts.workdir, name,
          -err);
  return nullptr;
}

// Whether a whiteout can be left behind by a rename in "work".
int probe_rename_whiteout(struct ovl_fs_state *ofs) {
  struct dentry *work = ofs->work_dir;
  struct inode *dir = d_inode(work);
  lock_rename(work, work);
  int err;
  struct dentry *temp = ovl_temp_name_lookup(work), *dest = nullptr;
  if (IS_ERR(temp)) {
    err = (int)PTR_ERR(temp);
    // The error pointer is replaced by null because the shared exit passes both dentries to
    // dput(), which ignores null but would follow an error pointer.
    temp = nullptr;
    goto out;
  }
  err = vfs_create(dir, temp, S_IFREG | 0, true);
  if (err) goto out;
  dest = ovl_temp_name_lookup(work);
  if (IS_ERR(dest)) {
    err = (int)PTR_ERR(dest);
    dest = nullptr;
    goto out;
  }
  // The names are copied before the rename, since a successful rename changes the name held by the
  // moved dentry.
  char names[2][32];
  strlcpy(names[0], (const char *)temp->d_name.name, sizeof(names[0]));
  strlcpy(names[1], (const char *)dest->d_name.name, sizeof(names[1]));
  err = vfs_rename(dir, temp, dir, dest, nullptr, RENAME_WHITEOUT);
  // -EINVAL means the flag is not understood, so the feature is reported missing rather than as an
  // error. Nothing was moved, and the source file is still there to be unlinked.
  if (err == -EINVAL) {
    err = 0;
    vfs_unlink(dir, temp, nullptr);
    goto out;
  }
  if (err) goto out;
  // The rename moved one of the two dentries: look both names up afresh.
  for (int i = 0; i < 2; i++) {
    struct dentry *left = lookup_one_len(names[i], work, (int)strlen(names[i]));
    if (IS_ERR(left)) continue;
    // Index 0 is the source name, where the whiteout is expected; index 1 is the destination,
    // which now holds the regular file. Both are removed, so a successful probe leaves neither
    // name behind.
    if (!i && ovl_is_whiteout_entry(left)) err = 1;
    if (d_is_positive(left)) vfs_unlink(dir, left, nullptr);
    dput(left);
  }
out:
  dput(dest);
  dput(temp);
  unlock_rename(work, work);
  return err;
}

// "work/incompat/volatile/dirty": later mounts refuse a work directory that
// a volatile mount may have left inconsistent.
int make_volatile_marker(struct ovl_fs_state *ofs) {
  static const char *const names[] = {"work", "incompat", "volatile", "dirty"};
  struct dentry *parent = dget(ofs->work_base.dentry);
  int err = 0;
  // Walks down one name at a time, holding a reference on the current parent. Existing components
  // are reused; the first three are made as directories and the fourth, i == 3, as a regular file.
  for (unsigned int i = 0; i < 4 && !err; i++) {
    struct inode *dir = d_inode(parent);
    inode_lock(dir);
    struct dentry *d = lookup_one_len(names[i], parent, (int)strlen(names[i]));
    err = (int)PTR_ERR_OR_ZERO(d);
    if (!err && d_is_negative(d)) err = i == 3 ? vfs_create(dir, d, S_IFREG | 0, true) : vfs_mkdir(dir, d, S_IFDIR | 0);
    if (!err && d_is_negative(d)) err = -EIO;
    inode_unlock(dir);
    // With an error pointer there is no child to step to, so parent keeps its reference for the
    // final dput(). If creation failed but d is valid, parent moves on to d and the loop condition
    // ends the walk.
    if (IS_ERR(d)) break;
    dput(parent);
    parent = d;
  }
  dput(parent);
  return err;
}

int make_workdir(struct super_block *sb, struct ovl_fs_state *ofs) {
  bool missing = false;
  int err = mnt_want_write(ofs->upper.mnt);
  if (err) return err;
  ofs->work_dir = work_subdir_make(ofs, "work", false);
  if (IS_ERR(ofs->work_dir)) {
    err = (int)PTR_ERR(ofs->work_dir);
    ofs->work_dir = nullptr;
    goto out;
  }
  // A null work directory with err still 0 is not a failure: get_upper sees it and turns the mount
  // read-only.
  if (!ofs->work_dir) goto out;
  err = make_trap(sb, ofs->work_dir, "workdir", &ofs->work_dir_trap);
  if (err) goto out;
  err = ovl_dtype_supported(&ofs->work_base);
  if (err < 0) goto out;
  if (!err) pr_warn("overlayfs: upper fs needs to support d_type.\n");
  // From here on, missing gathers features whose absence a local upper filesystem survives with a
  // warning. It is judged once, after the last probe, so that the log shows each gap.
  missing = !err;
  {
    struct dentry *tmp = vfs_tmpfile(ofs->work_dir, S_IFREG | 0, 0);
    ofs->upper_tmpfile_ok = !IS_ERR(tmp);
    if (!IS_ERR(tmp)) dput(tmp);
    else pr_warn("overlayfs: upper fs does not support tmpfile.\n");
  }
  err = probe_rename_whiteout(ofs);
  if (err < 0) goto out;
  if (err == 0) pr_warn("overlayfs: upper fs does not support RENAME_WHITEOUT.\n");
  if (err == 0) missing = true;
  // Setting an attribute is the test itself; it is removed again at once on success. Without
  // attribute support, index and metacopy are switched off here, before the nfs_export check below
  // reads index.
  err = vfs_setxattr(ofs->work_dir, ovl_xattr_name(ovl_xattr::opaque), "0", 1, 0);
  if (err) {
    ofs->xattr_unsupported = true;
    ofs->opts.index = false;
    ofs->opts.metacopy = false;
    pr_warn("overlayfs: upper fs does not support xattr, falling back to index=off and metacopy=off.\n");
    missing = true;
  } else {
    vfs_removexattr(ofs->work_dir, ovl_xattr_name(ovl_xattr::opaque));
  }
  err = 0;
  // A remote upper filesystem must have all of them.
  if (missing && ofs->work_dir->d_op && (ofs->work_dir->d_op->revalidate || ofs->work_dir->d_op->weak_revalidate)) {
    pr_err("overlayfs: upper fs missing required features.\n");
    err = -EINVAL;
    goto out;
  }
  if (ofs->opts.is_volatile) {
    err = make_volatile_marker(ofs);
    if (err) {
      pr_err("overlayfs: Failed to create volatile/dirty file.\n");
      goto out;
    }
  }
  {
    // A result of 0 turns the index off, while 0 or a negative one marks xino as unusable. A
    // negative result therefore leaves the index on but still sets xino_bits to -1.
    int decode = ovl_fh_decode_support(ofs->upper.mnt->mnt_sb);
    if (!decode && ofs->opts.index) {
      ofs->opts.index = false;
      pr_warn("overlayfs: upper fs does not support file handles, falling back to index=off.\n");
    }
    if (decode <= 0) ofs->xino_bits = -1;
  }
  // Must come after the attribute and file handle probes, as either may just have switched the
  // index off.
  if (ofs->opts.nfs_export && !ofs->opts.index) {
    pr_warn("overlayfs: NFS export requires \"index=on\", falling back to nfs_export=off.\n");
    ofs->opts.nfs_export = false;
  }
out:
  mnt_drop_write(ofs->upper.mnt);
  return err;
}

// Fills slot 0 of the layer table, the upper and work paths, their in-use marks and traps. It
// needs layer_table allocated with layer_count at 1, so that what is stored in slot 0 is released
// by ovl_free_fs if a later step fails.
int get_upper(struct super_block *sb, struct ovl_fs_state *ofs) {
  struct path *up = &ofs->upper;
  int err = ovl_resolve_dir(ofs->opts.upperdir, up, true);
  if (err) {
    // On failure the path may still hold pointers whose references were already dropped.
    // ovl_free_fs decides by mnt whether to call path_put(), so it is cleared to prevent a second
    // put.
    up->mnt = nullptr;
    return err;
  }
  if (sb_rdonly(up->mnt->mnt_sb) || (up->mnt->mnt_flags & mnt_readonly)) {
    pr_err("overlayfs: upper fs is r/o, try multi-lower layers mount\n");
    return -EINVAL;
  }
  err = layer_statfs(ofs, up, ofs->opts.upperdir);
  if (err) return err;
  err = make_trap(sb, up->dentry, "upperdir", &ofs->layer_table[0].root_trap);
  if (err) return err;
  struct mount *clone = clone_private_mount(up);
  if (IS_ERR(clone)) {
    pr_err("overlayfs: failed to clone upperpath\n");
    return (int)PTR_ERR(clone);
  }
  clone->mnt_flags &= ~mnt_atime_mask;
  // The trap stored a few lines above is carried into the new value; leaving it out would lose the
  // reference. The clone becomes the table's to unmount.
  ofs->layer_table[0] = {clone, ofs->layer_table[0].root_trap, &ofs->layer_fs[0], 0, 0};
  if (up->mnt->mnt_sb->s_flags & SB_NOSEC) sb->s_flags |= SB_NOSEC;
  // If the mark is already taken, ovl_inuse_report decides from the index option whether that is
  // an error. When it returns 0 the mount goes on without owning the mark, and the flag stays
  // false so that teardown does not release it.
  if (ovl_inuse_try_take(up->dentry)) ofs->holds_upper_inuse = true;
  else if ((err = ovl_inuse_report(ofs->opts.index, "upperdir"))) return err;
  if (ofs->opts.is_volatile) {
    ofs->upper_errseq = errseq_sample(&up->mnt->mnt_sb->s_wb_err);
    // errseq_sample() gives 0 when an error is recorded that nobody has seen yet, so checking
    // straight against the sample exposes it. A volatile mount refuses to start then, as its later
    // checks compare with this sample.
    if (errseq_check(&up->mnt->mnt_sb->s_wb_err, ofs->upper_errseq)) {
      pr_err("overlayfs: Cannot mount volatile when upperdir has an unseen error. Sync upperdir fs to clear state.\n");
      return -EIO;
    }
  }
  struct path *wp = &ofs->work_base;
  err = ovl_resolve_dir(ofs->opts.workdir, wp, true);
  if (err) {
    wp->mnt = nullptr;
    return err;
  }
  // Files prepared in the work directory are renamed into the upper one, and a rename cannot cross
  // mounts.
  if (wp->mnt != up->mnt) {
    pr_err("overlayfs: workdir and upperdir must reside under the same mount\n");
    return -EINVAL;
  }
  // Nesting either way is refused. With an upper directory inside the work base's "work", for
  // instance, the emptying of "work" at mount time would delete upper files.
  if (wp->dentry == up->dentry || is_subdir(wp->dentry, up->dentry) || is_subdir(up->dentry, wp->dentry)) {
    pr_err("overlayfs: workdir and upperdir must be separate subtrees\n");
    return -EINVAL;
  }
  if (ovl_inuse_try_take(wp->dentry)) ofs->holds_work_inuse = true;
  else if ((err = ovl_inuse_report(ofs->opts.index, "workdir"))) return err;
  err = make_trap(sb, wp->dentry, "workdir", &ofs->work_base_trap);
  if (err) return err;
  err = make_workdir(sb, ofs);
  if (err) return err;
  // Without a work directory there is no place to prepare changes, so the mount continues
  // read-only.
  if (!ofs->work_dir) sb->s_flags |= SB_RDONLY;
  ofs->stack_depth = fs_stack_depth(up->mnt->mnt_sb);
  sb->s_time_granularity = up->mnt->mnt_sb->s_time_granularity;
  return 0;
}

bool uuid_is_null(const u8 *uuid) {
  for (int i = 0; i < 16; i++)
    if (uuid[i]) return false;
  return true;
}

// Whether origin records of a new lower filesystem can name it by its
// uuid: not when it has none and nothing needs it, nor when another lower
// filesystem has the same one (which becomes unusable as well).
bool lower_uuid_check(struct ovl_fs_state *ofs, struct super_block *sb) {
  if (!ofs->opts.nfs_export && !ovl_has_upper(ofs)) return true;
  // With these features off, a null uuid is not accepted as an identity. If one of them is on, a
  // single filesystem with a null uuid still passes, since it has nothing to be confused with.
  if (!ofs->opts.index && !ofs->opts.metacopy && ofs->opts.xino == OVL_XINO_OFF && uuid_is_null(sb->s_uuid))
    return false;
  bool usable = true;
  for (u32 j = 0; j < ofs->fs_count; j++) {
    struct ovl_layer_fs *f = &ofs->layer_fs[j];
    // Compares with filesystems already used by a lower layer; the upper's slot is skipped until a
    // lower layer shares it. If images A and B carry the same uuid, adding B marks A unusable and
    // returns false for B, so neither is named by an ambiguous uuid.
    if (!f->used_by_lower || memcmp(f->fs_super->s_uuid, sb->s_uuid, sizeof(sb->s_uuid))) continue;
    f->uuid_unusable = true;
    usable = false;
  }
  return usable;
}

// Builds the filesystem table, one entry per distinct superblock, and appends the lower layers
// after slot 0. fs_count and layer_count grow only once an entry can be released, so ovl_free_fs
// can clean up after a return at any step.
int layers_init(struct super_block *sb, struct ovl_fs_state *ofs, struct path *lower, unsigned int count) {
  ofs->layer_fs = (struct ovl_layer_fs *)kcalloc(count + 1, sizeof(struct ovl_layer_fs), GFP_KERNEL);
  if (!ofs->layer_fs) return -ENOMEM;
  // Entry 0 is reserved for the upper filesystem even when there is none; its fs_super is then
  // null and matches no lower layer.
  ofs->fs_count = 1;
  int err = get_anon_bdev(&ofs->layer_fs[0].anon_dev);
  if (err) {
    pr_err("overlayfs: failed to get anonymous bdev for upper fs\n");
    return err;
  }
  if (ovl_has_upper(ofs)) {
    ofs->layer_fs[0].fs_super = ofs->upper.mnt->mnt_sb;
    // The upper slot was filled before the filesystem table existed.
    ofs->layer_table[0].layer_fs = &ofs->layer_fs[0];
  }
  for (unsigned int i = 0; i < count; i++) {
    struct super_block *lsb = lower[i].mnt->mnt_sb;
    u32 fsi = 0;
    bool found = false;
    for (u32 j = 0; j < ofs->fs_count; j++)
      if (ofs->layer_fs[j].fs_super == lsb) {
        fsi = j;
        found = true;
        break;
      }
    if (!found) {
      bool usable = lower_uuid_check(ofs, lsb);
      if (!usable && (ofs->opts.index || ofs->opts.nfs_export)) {
        ofs->opts.index = false;
        ofs->opts.nfs_export = false;
        pr_warn("overlayfs: %s uuid detected in lower fs '%pd2', falling back to index=off,nfs_export=off.\n",
                uuid_is_null(lsb->s_uuid) ? "null" : "conflicting", lower[i].dentry);
      }
      fsi = ofs->fs_count;
      err = get_anon_bdev(&ofs->layer_fs[fsi].anon_dev);
      if (err) {
        pr_err("overlayfs: failed to get anonymous bdev for lowerpath\n");
        return err;
      }
      ofs->layer_fs[fsi].fs_super = lsb;
      ofs->layer_fs[fsi].uuid_unusable = !usable;
      ofs->fs_count++;
    }
    // Until the slot is filled below, this reference belongs to the local variable, so the error
    // returns after this call must drop it themselves.
    struct inode *trap;
    err = make_trap(sb, lower[i].dentry, "lowerdir", &trap);
    if (err) return err;
    if (ovl_inuse_test(lower[i].dentry) && (err = ovl_inuse_report(ofs->opts.index, "lowerdir"))) {
      iput(trap);
      return err;
    }
    struct mount *clone = clone_private_mount(&lower[i]);
    if (IS_ERR(clone)) {
      pr_err("overlayfs: failed to clone lowerpath\n");
      iput(trap);
      return (int)PTR_ERR(clone);
    }
    // Lower layers are not to be changed: the private clone refuses writes and access time
    // updates, whatever the mount it came from allows.
    clone->mnt_flags |= mnt_readonly | mnt_noatime;
    // layer_count starts at 1, so lower[0] lands in slot 1 and lower[i] in slot i + 1, which
    // ovl_fill_super relies on when it builds the root's stack.
    u32 slot = ofs->layer_count++;
    ofs->layer_table[slot] = {clone, trap, &ofs->layer_fs[fsi], (int)slot, (int)fsi};
    ofs->layer_fs[fsi].used_by_lower = true;
  }
  // Zero stands for layers that share one filesystem. Upper and lowers on one superblock give
  // fs_count 1; without an upper, one lower filesystem gives 2 - 1 = 1, as the reserved entry is
  // not counted. Two lower filesystems without an upper give 2, hence -1.
  ofs->xino_bits = ofs->fs_count - (ovl_has_upper(ofs) ? 0 : 1) == 1 ? 0 : -1;
  return 0;
}

// A layer root below a trap of this mount (overlapping layers), or an
// in-use mark on the way up.
int check_overlap(struct super_block *sb, struct ovl_fs_state *ofs, struct dentry *dentry, const char *name,
                  bool is_lower) {
  // Every ancestor is held while it is tested; the caller's dentry keeps its own count.
  struct dentry *cur = dget(dentry);
  int err = 0;
  // The walk begins at the parent, since a layer root is itself a trap and would otherwise match.
  // With lowers /a and /a/b, the second meets the trap of /a and fails with -ELOOP. The filesystem
  // root is its own parent, which ends the loop.
  while (!err) {
    struct dentry *parent = dget_parent(cur);
    bool at_root = parent == cur;
    dput(cur);
    cur = parent;
    if (at_root) break;
    if (is_lower && ovl_is_trap_inode(sb, d_inode(cur))) {
      pr_err("overlayfs: overlapping %s path\n", name);
      err = -ELOOP;
    } else if (ovl_inuse_test(cur)) {
      err = ovl_inuse_report(ofs->opts.index, name);
    }
  }
  dput(cur);
  return err;
}

// The index directory, "index" under the work base, which then also
// serves as the work directory: tied to the upper root, which is tied to
// the first lower root, so that it is never used with other layers.
int make_indexdir(struct super_block *sb, struct ovl_fs_state *ofs, struct dentry *lower_root) {
  int err = mnt_want_write(ofs->upper.mnt);
  if (err) return err;
  struct dentry *upper_root = ofs->upper.dentry;
  struct dentry *index;
  // Done before the old work directory is given up; if the upper root is tied to another lower
  // root, the mount fails with that error.
  err = ovl_verify_set_fh(upper_root, ovl_xattr::origin, lower_root, false, true);
  if (err) {
    pr_err("overlayfs: failed to verify upper root origin\n");
    goto out;
  }
  // The "work" trap and dentry are dropped and nulled together, so a failure below leaves no
  // reference to be put twice. When no index can be made, both directories stay null and the
  // caller makes the mount read-only.
  iput(ofs->work_dir_trap);
  ofs->work_dir_trap = nullptr;
  dput(ofs->work_dir);
  ofs->work_dir = nullptr;
  index = work_subdir_make(ofs, "index", true);
  if (IS_ERR(index)) {
    err = (int)PTR_ERR(index);
    goto out;
  }
  if (!index) goto out;
  ofs->index_dir = index;
  // A second reference is needed because ovl_free_fs puts work_dir and index_dir separately.
  ofs->work_dir = dget(index);
  err = make_trap(sb, index, "indexdir", &ofs->index_dir_trap);
  if (err) goto out;
  // An origin on the index directory itself comes from an older layout.
  if (ovl_getxattr(index, ovl_xattr::origin, nullptr, 0) >= 0 &&
      ovl_verify_set_fh(index, ovl_xattr::origin, upper_root, true, false))
    pr_err("overlayfs: failed to verify index dir 'origin' xattr\n");
  err = ovl_verify_set_fh(index, ovl_xattr::upper, upper_root, true, true);
  if (err) {
    pr_err("overlayfs: failed to verify index dir 'upper' xattr\n");
    goto out;
  }
  err = ovl_index_cleanup(ofs);
out:
  mnt_drop_write(ofs->upper.mnt);
  if (err || !ofs->index_dir)
    pr_warn("overlayfs: try deleting index dir or mounting with '-o index=off' to disable inodes index.\n");
  return err;
}

// Setup order is fixed by dependencies: credentials and options, the layer table, the upper and
// work directories, the lower paths, the filesystem table, the index, the overlap checks, then the
// root. Failures go to one exit that relies on zeroed memory to tell what was acquired.
int ovl_fill_super(struct super_block *sb, void *data, int silent) {
  sb->s_default_dentry_ops = &ovl_dentry_operations;
  auto *ofs = (struct ovl_fs_state *)kzalloc(sizeof(struct ovl_fs_state), GFP_KERNEL);
  if (!ofs) return -ENOMEM;
  sb->s_fs_private = ofs;
  ofs->whiteout_sharing = true;
  struct path *lower = nullptr;
  unsigned int numlower = 0;
  char *lowertmp = nullptr;
  char *name;
  struct ovl_dentry_stack *oe;
  struct dentry *root, *upper_root;
  struct inode *root_inode;
  // A mount without option data is parsed as an empty string in a writable buffer.
  char empty[1] = {0};
  int err = -ENOMEM;
  ofs->mounter_creds = prepare_creds();
  if (!ofs->mounter_creds) goto fail;
  err = ovl_parse_opt(data ? (char *)data : empty, &ofs->opts);
  if (err) goto fail;
  err = -EINVAL;
  if (!ofs->opts.lowerdir) {
    if (!silent) pr_err("overlayfs: missing 'lowerdir'\n");
    goto fail;
  }
  err = -ENOMEM;
  lowertmp = kstrdup(ofs->opts.lowerdir, GFP_KERNEL);
  if (!lowertmp) goto fail;
  numlower = (unsigned int)ovl_split_lowerdirs(lowertmp);
  if (numlower > OVL_MAX_STACK) {
    pr_err("overlayfs: too many lower directories, limit is %d\n", OVL_MAX_STACK);
    numlower = 0;
    goto fail;
  }
  ofs->layer_table = (struct ovl_layer_desc *)kcalloc(numlower + 1, sizeof(struct ovl_layer_desc), GFP_KERNEL);
  lower = (struct path *)kcalloc(numlower ? numlower : 1, sizeof(struct path), GFP_KERNEL);
  if (!ofs->layer_table || !lower) goto fail;
  ofs->layer_count = 1;
  atomic_long_set(&ofs->next_ino, 1);
  sb->s_maxbytes = 0xFFFFFFFF000ll;
  ovl_xino_fallback(&ofs->opts, &ofs->xino_bits);
  sb->s_op = &ovl_super_operations;
  if (ofs->opts.upperdir) {
    if (!ofs->opts.workdir) {
      pr_err("overlayfs: missing 'workdir'\n");
      err = -ENOMEM;
      goto fail;
    }
    err = get_upper(sb, ofs);
    if (err) goto fail;
  }
  err = -EINVAL;
  if (!ofs->opts.upperdir && numlower == 1) {
    pr_err("overlayfs: at least 2 lowerdir are needed while upperdir nonexistent\n");
    goto fail;
  }
  name = lowertmp;
  // The split buffer holds the names one after another, each ended by a zero byte: from "/a" the
  // step is 2 + 1 bytes to the next name.
  for (unsigned int i = 0; i < numlower; i++, name += strlen(name) + 1) {
    err = ovl_resolve_dir(name, &lower[i], false);
    if (err) {
      // Marks the entry as not held, because the exit loop puts the paths whose mnt is set.
      lower[i].mnt = nullptr;
      goto fail;
    }
    err = layer_statfs(ofs, &lower[i], name);
    if (err) goto fail;
    ofs->stack_depth = max(ofs->stack_depth, fs_stack_depth(lower[i].mnt->mnt_sb));
    int decode = ovl_fh_decode_support(lower[i].mnt->mnt_sb);
    if (!decode && (ofs->opts.nfs_export || (ofs->opts.index && ofs->opts.upperdir))) {
      ofs->opts.index = false;
      ofs->opts.nfs_export = false;
      pr_warn("overlayfs: fs on '%s' does not support file handles, falling back to index=off,nfs_export=off.\n",
              name);
    }
    if (decode <= 0) ofs->xino_bits = -1;
  }
  err = -EINVAL;
  // The overlay itself adds one level. Layers at depth 1, overlays over plain filesystems, give 1
  // + 1 = 2 and pass; a layer at depth 2 gives 3 and is refused.
  if (ofs->stack_depth + 1 > OVL_MAX_STACK_DEPTH) {
    pr_err("overlayfs: maximum fs stacking depth exceeded\n");
    goto fail;
  }
  err = layers_init(sb, ofs, lower, numlower);
  if (err) goto fail;
  err = -ENOMEM;
  oe = ovl_stack_alloc(numlower);
  if (!oe) goto fail;
  oe->lower_count = numlower;
  // The stack takes its own dentry references, so the lower paths can be put at the end while the
  // root keeps its layers.
  for (unsigned int i = 0; i < numlower; i++) oe->lower[i] = {&ofs->layer_table[i + 1], dget(lower[i].dentry)};
  if (!ovl_has_upper(ofs)) sb->s_flags |= SB_RDONLY;
  if (ovl_has_upper(ofs) && ofs->work_dir && ofs->opts.index) {
    const struct cred *old = ovl_creds_begin(sb);
    err = make_indexdir(sb, ofs, lower[0].dentry);
    revert_creds(old);
    if (err) {
      ovl_stack_free(oe);
      goto fail;
    }
    if (!ofs->index_dir) sb->s_flags |= SB_RDONLY;
  }
  if (ovl_has_upper(ofs)) {
    err = check_overlap(sb, ofs, ofs->upper.dentry, "upperdir", false);
    if (!err) err = check_overlap(sb, ofs, ofs->work_base.dentry, "workdir", false);
  } else {
    err = 0;
  }
  // Runs after the traps of the whole mount exist, so an overlap is found whichever order the
  // directories were named in.
  for (unsigned int i = 0; !err && i < numlower; i++) err = check_overlap(sb, ofs, lower[i].dentry, "lowerdir", true);
  if (err) {
    ovl_stack_free(oe);
    goto fail;
  }
  // From here the index option is true only if there really is an index directory. The export
  // check that follows lets a mount without an upper layer keep nfs_export without one.
  if (!ofs->index_dir) ofs->opts.index = false;
  if (ovl_has_upper(ofs) && !ofs->index_dir && ofs->opts.nfs_export) {
    pr_warn("overlayfs: NFS export requires an index dir, falling back to nfs_export=off.\n");
    ofs->opts.nfs_export = false;
  } else if (ofs->opts.metacopy && ofs->opts.nfs_export) {
    pr_warn("overlayfs: NFS export is not supported with metadata only copy up, falling back to nfs_export=off.\n");
    ofs->opts.nfs_export = false;
  }
  if (ofs->opts.nfs_export) sb->s_export_op = &ovl_export_operations;
  // Work under the mounter's credentials should not dip into reserved space or pass quota limits
  // on behalf of ordinary callers. The copy made by prepare_creds() is changed, not the mounting
  // task's own credentials.
  ofs->mounter_creds->caps_effective &= ~cap_bit(CAP_SYS_RESOURCE);
  sb->s_flags |= SB_POSIXACL;
  // Synced through the upper filesystem, never by a system-wide sync.
  sb->s_iflags |= SB_I_SKIP_SYNC;
  sb->s_magic = (unsigned int)OVERLAYFS_SUPER_MAGIC;
  sb->s_xattr_handlers = ovl_xattr_handlers;
  // This extra reference is handed to the root inode by ovl_inode_attach; before that point a
  // failure has to put it here, afterwards it goes with the inode.
  upper_root = ovl_has_upper(ofs) ? dget(ofs->upper.dentry) : nullptr;
  // The root is not hashed: the layer roots hold trap inodes in the cache.
  root_inode = ovl_inode_new(sb, S_IFDIR, 0);
  if (!root_inode) {
    dput(upper_root);
    ovl_stack_free(oe);
    err = -ENOMEM;
    goto fail;
  }
  {
    struct dentry *lower_root = numlower ? oe->lower[0].dentry : nullptr;
    struct dentry *real_root = upper_root ? upper_root : lower_root;
    ovl_inode_attach(root_inode, upper_root, lower_root, nullptr, d_inode(real_root)->i_ino);
    set_nlink(root_inode, 1);
    if (upper_root && ovl_dir_attr_is_set(upper_root, ovl_xattr::impure)) OVL_I(root_inode)->flags |= OVL_I_IMPURE;
  }
  OVL_I(root_inode)->flags |= OVL_I_WHITEOUTS | OVL_I_UPPERDATA;
  root = d_make_root(root_inode);
  // d_make_root() drops the inode itself on failure, so just the stack is freed here.
  if (!root) {
    ovl_stack_free(oe);
    err = -ENOMEM;
    goto fail;
  }
  if (upper_root) oe->flags |= OVL_E_UPPER_ALIAS;
  oe->flags |= OVL_E_CONNECTED;
  root->d_fsdata = oe;
  ovl_stack_update_reval(root, ovl_has_upper(ofs) ? ofs->upper.dentry : nullptr, DF_OP_WEAK_REVALIDATE);
  // Set after the last step that can fail, so a superblock with a root has a complete state. The
  // local lower paths are then put, as the clones and the stack hold what the mount needs.
  sb->s_root = root;
  for (unsigned int i = 0; i < numlower; i++) path_put(&lower[i]);
  kfree(lower);
  kfree(lowertmp);
  return 0;
fail:
  if (lower)
    for (unsigned int i = 0; i < numlower; i++)
      if (lower[i].mnt) path_put(&lower[i]);
  kfree(lower);
  kfree(lowertmp);
  ovl_free_fs(ofs);
  // The state is already freed, so the pointer is cleared to keep superblock teardown from
  // releasing it again.
  sb->s_fs_private = nullptr;
  return err;
}

struct dentry *ovl_mount(struct fs_type *type, int flags, const char *, void *data) {
  return mount_nodev(type, flags, data, ovl_fill_super);
}

struct fs_type ovl_fs_type = {
    .name = "overlay",
    .flags = 0,
    .init_fs_context = nullptr,
    .parameters = nullptr,
    .mount = ovl_mount,
    .kill_sb = kill_anon_super,
};

int __init ovl_init(void) {
  int err = ovl_inode_cache_init();
  if (!err) err = ovl_aio_cache_init();
  if (err) return err;
  // Registration comes last because a mount may follow at once and needs the caches.
  err = register_filesystem(&ovl_fs_type);
  if (err) ovl_aio_cache_destroy();
  return err;
}
fs_initcall(ovl_init);

}  // namespace
