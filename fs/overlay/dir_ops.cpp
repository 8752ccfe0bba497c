// Name operations of overlay directories: every change is made in the
// upper layer.  A name that a lower layer still shows is hidden by a
// whiteout (a character device 0/0) built in "work" and renamed over the
// upper entry; an object created over a whiteout is built in "work" and
// renamed over it, a directory then marked opaque so that the lower one
// below it stays hidden.
#include "ovl.h"
#include "attrs.h"

#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs_attr.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/namei_dir.h"
#include "nolvo/posix_acl.h"
#include "nolvo/fs_struct.h"
#include "nolvo/printk.h"
#include "nolvo/sprintf.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/xattr.h"
#include "nolvo/bug.h"
#include "nolvo/slab.h"

namespace {

atomic_t ovl_temp_seq;

}  // namespace

struct dentry *ovl_temp_name_lookup(struct dentry *work) {
  char name[20];
  snprintf(name, sizeof(name), "#%x", (unsigned int)atomic_inc_return(&ovl_temp_seq));
  struct dentry *temp = lookup_one_len(name, work, (int)strlen(name));
  if (!IS_ERR(temp) && d_is_positive(temp)) {
    pr_err("overlayfs: workdir/%s already exists\n", name);
    dput(temp);
    return (struct dentry *)ERR_PTR(-EIO);
  }
  return temp;
}

int ovl_lock_work_and_upper(struct dentry *work, struct dentry *upper) {
  if (work != upper) {
    if (!lock_rename(work, upper)) return 0;
    unlock_rename(work, upper);
  }
  pr_err("overlayfs: failed to lock workdir+upperdir\n");
  return -EIO;
}

int ovl_remove_real_entry(struct inode *dir, struct dentry *d) {
  dget(d);
  int err = d_is_dir(d) ? vfs_rmdir(dir, d) : vfs_unlink(dir, d, nullptr);
  if (err) pr_err("overlayfs: cleanup of '%pd2' failed (%i)\n", d, err);
  dput(d);
  return err;
}

namespace {

struct ovl_create_attrs {
  u32 rdev;
  unsigned short mode;
  const char *link;
  struct dentry *hardlink;  // an upper object to link instead of creating one
};

struct dentry *temp_name_lookup(struct dentry *work) { return ovl_temp_name_lookup(work); }

// Creates one real object on a negative dentry (consumed on error).
struct dentry *make_real(struct inode *dir, struct dentry *d, const struct ovl_create_attrs *a) {
  if (IS_ERR(d)) return d;
  int err;
  if (d_is_positive(d)) err = -ESTALE;
  else if (a->hardlink) err = vfs_link(a->hardlink, dir, d, nullptr);
  else switch (a->mode & S_IFMT) {
  case S_IFREG: err = vfs_create(dir, d, a->mode, true); break;
  case S_IFDIR:
    err = vfs_mkdir(dir, d, a->mode);
    // A filesystem may leave the new directory's dentry unhashed: the
    // name's current dentry is looked up again.
    if (!err && d_unhashed(d)) {
      struct dentry *found = lookup_one_len((const char *)d->d_name.name, d->d_parent, (int)d->d_name.len);
      if (IS_ERR(found)) {
        err = (int)PTR_ERR(found);
        pr_warn("overlayfs: failed lookup after mkdir (%pd2, err=%i).\n", d, err);
      } else {
        dput(d);
        d = found;
      }
    }
    break;
  case S_IFCHR: case S_IFBLK: case S_IFIFO: case S_IFSOCK: err = vfs_mknod(dir, d, a->mode, a->rdev); break;
  case S_IFLNK: err = vfs_symlink(dir, d, a->link); break;
  default: err = -EPERM; break;
  }
  if (!err && d_is_negative(d)) {
    pr_warn("overlayfs: created object is still negative\n");
    err = -EIO;
  }
  if (err) {
    dput(d);
    return (struct dentry *)ERR_PTR(err);
  }
  return d;
}

int set_opaque(struct ovl_fs_state *ofs, struct dentry *upper, int fallback) {
  return ovl_set_attr_checked(&ofs->xattr_unsupported, upper, ovl_xattr::opaque, "y", 1, fallback);
}

// Attaches the overlay inode for the created upper object: the
// pre-allocated one, or one another path put into the cache meanwhile for
// the same upper; for a new link the inode of the linked entry (the dentry
// is then unhashed, so that the next lookup finds its lower part again).
int instantiate(struct dentry *dentry, struct dentry *upper, struct inode *prealloc, struct inode *linked) {
  if (OVL_E(dentry)) OVL_E(dentry)->flags |= OVL_E_UPPER_ALIAS;
  // The new upper may need revalidation; then so does the overlay dentry.
  ovl_stack_update_reval(dentry, upper, DF_OP_REVALIDATE | DF_OP_WEAK_REVALIDATE);
  if (linked) {
    WARN_ON(ovl_real_inode_of(linked) != d_inode(upper));
    ihold(linked);
    // One more overlay name (the upper count may differ: an index entry, a count that drifted).
    inc_nlink(linked);
    d_instantiate(dentry, linked);
    d_drop(dentry);
    return 0;
  }
  struct ovl_inode_request req = {};
  req.upper = dget(upper);
  req.prealloc_inode = prealloc;
  struct inode *inode = ovl_get_inode(dentry->d_sb, &req);
  if (IS_ERR(inode)) return (int)PTR_ERR(inode);
  if (inode == prealloc) {
    // The caller's reference on the pre-allocated inode passes to the dentry.
    ihold(inode);
    OVL_I(inode)->flags |= OVL_I_UPPERDATA;
  }
  d_instantiate(dentry, inode);
  if (inode != prealloc) ovl_warn_ratelimited("newly created inode found in cache (%pd2)\n", dentry);
  return 0;
}

// Stores an ACL as its attribute on a new object; a null ACL is not stored.
int store_acl_attr(struct dentry *real, const char *name, const struct posix_acl *acl) {
  if (!acl) return 0;
  size_t size = posix_acl_xattr_size(acl->count);
  void *buf = kmalloc(size, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  int err = posix_acl_to_xattr(&init_user_ns, acl, buf, size);
  if (err >= 0) err = vfs_setxattr(real, name, buf, size, XATTR_CREATE);
  kfree(buf);
  return err;
}

// Creates the object under the mounter's credentials with the file-system
// owner and group of the overlay inode, so that the real object gets them.
int make_entry(struct inode *odir, struct dentry *dentry, struct inode *inode, struct ovl_create_attrs *a,
               struct inode *prealloc, struct inode *linked) {
  struct ovl_fs_state *ofs = OVL_FS(dentry->d_sb);
  int err = ovl_copy_up_entry(dentry->d_parent);
  if (err) return err;
  const struct cred *old = ovl_creds_begin(dentry->d_sb);
  struct cred *owner = prepare_creds();
  if (!owner) {
    revert_creds(old);
    return -ENOMEM;
  }
  owner->fsuid = inode->i_uid;
  owner->fsgid = inode->i_gid;
  const struct cred *mounter = override_creds(owner);
  struct dentry *udir = ovl_upper_dentry_of(dentry->d_parent);
  struct dentry *work = ofs->work_dir;
  bool merged = ovl_path_kind(dentry->d_parent) & OVL_PATH_MERGED;
  bool locked = false;
  // The overlay dentry says which: a free name (the real one must be
  // negative), created in the upper directory alone, or a whiteout (the
  // real one must be that whiteout), replaced from "work".
  bool over_whiteout = ovl_dentry_is_whiteout(dentry);
  if (!over_whiteout) {
    inode_lock(d_inode(udir));
    locked = true;
  } else if (!work) {
    err = -EROFS;
  } else if (ovl_lock_work_and_upper(work, udir)) {
    err = -EIO;
  } else {
    locked = true;
  }
  if (locked) {
    struct dentry *cur = lookup_one_len((const char *)dentry->d_name.name, udir, (int)dentry->d_name.len);
    struct dentry *made = nullptr;
    struct inode *made_in = d_inode(udir);  // where a failed instantiate removes the object
    err = IS_ERR(cur) ? (int)PTR_ERR(cur) : 0;
    if (!err && !over_whiteout) {
      // A free name: create in place; a new directory in a merged one is
      // opaque.  The overlay keeps ACLs, so the VFS left the umask to it;
      // an upper filesystem with ACLs applies it (or the default ACL) itself.
      if (!linked && !(d_inode(udir)->i_sb->s_flags & SB_POSIXACL))
        a->mode &= (unsigned short)~(current_umask() & 0777);
      made = make_real(d_inode(udir), dget(cur), a);
      err = IS_ERR(made) ? (int)PTR_ERR(made) : 0;
      if (!err && S_ISDIR(a->mode) && merged) set_opaque(ofs, made, 0);
    } else if (!err && ovl_is_whiteout_entry(cur)) {
      // Over a whiteout: built in "work", then renamed over it.  The mode
      // and the ACLs follow the overlay parent's default ACL, else the umask.
      struct posix_acl *dacl = nullptr, *acl = nullptr;
      if (!linked) {
        unsigned int mode = a->mode;
        err = posix_acl_create(odir, &mode, &dacl, &acl);
        a->mode = (unsigned short)mode;
      }
      made = err ? nullptr : make_real(d_inode(work), temp_name_lookup(work), a);
      if (!err) err = IS_ERR(made) ? (int)PTR_ERR(made) : 0;
      // The work directory's filesystem may have masked the mode further.
      if (!err && !linked && !S_ISLNK(a->mode) && (d_inode(made)->i_mode & 07777) != (a->mode & 07777)) {
        struct attr_request attr = {};
        attr.valid = AR_MODE;
        attr.mode = a->mode;
        inode_lock(d_inode(made));
        err = notify_change(made, &attr, nullptr);
        inode_unlock(d_inode(made));
      }
      if (!err && !linked) err = store_acl_attr(made, XATTR_NAME_POSIX_ACL_ACCESS, acl);
      if (!err && !linked) err = store_acl_attr(made, XATTR_NAME_POSIX_ACL_DEFAULT, dacl);
      if (dacl) posix_acl_release(dacl);
      if (acl) posix_acl_release(acl);
      bool is_dir = S_ISDIR(a->mode) && !linked;
      if (!err && is_dir) err = set_opaque(ofs, made, -EIO);
      // A directory cannot replace a non-directory: the two are exchanged
      // and the whiteout, now in "work", removed.
      if (!err && is_dir) {
        err = vfs_rename(d_inode(work), made, d_inode(udir), cur, nullptr, RENAME_EXCHANGE);
        if (!err) ovl_remove_real_entry(d_inode(work), cur);
      } else if (!err) {
        err = vfs_rename(d_inode(work), made, d_inode(udir), cur, nullptr, 0);
      }
      if (err && !IS_ERR_OR_NULL(made)) ovl_remove_real_entry(d_inode(work), made);
      if (!err && is_dir && OVL_E(dentry)) OVL_E(dentry)->flags |= OVL_E_OPAQUE;
    } else if (!err) {
      err = -ESTALE;
    }
    if (!err) {
      err = instantiate(dentry, made, prealloc, linked);
      if (err) ovl_remove_real_entry(made_in, made);
    }
    if (!IS_ERR_OR_NULL(made)) dput(made);
    if (!IS_ERR(cur)) dput(cur);
  }
  if (locked && over_whiteout) unlock_rename(work, udir);
  else if (locked) inode_unlock(d_inode(udir));
  if (!err) ovl_dir_changed(dentry->d_parent, false);
  revert_creds(mounter);
  cred_put(owner);
  revert_creds(old);
  return err;
}

int make_object(struct inode *odir, struct dentry *dentry, struct ovl_create_attrs *a, struct inode *linked) {
  struct ovl_fs_state *ofs = OVL_FS(dentry->d_sb);
  if (!ovl_has_upper(ofs)) return -EROFS;
  int err = mnt_want_write(ofs->upper.mnt);
  if (err) return err;
  struct inode *prealloc = nullptr, *inode = linked;
  if (!linked) {
    // The overlay inode comes first: its owner and group (the caller's,
    // by the parent's set-group-id rule) and mode are the new object's.
    prealloc = ovl_inode_new(dentry->d_sb, a->mode, a->rdev);
    if (!prealloc) {
      mnt_drop_write(ofs->upper.mnt);
      return -ENOMEM;
    }
    inode_init_owner(prealloc, odir, a->mode);
    a->mode = prealloc->i_mode;
    inode = prealloc;
  }
  err = make_entry(odir, dentry, inode, a, prealloc, linked);
  // Unused when creation failed or another inode was found in the cache.
  if (prealloc) iput(prealloc);
  mnt_drop_write(ofs->upper.mnt);
  return err;
}

}  // namespace

int ovl_create(struct inode *dir, struct dentry *dentry, unsigned short mode, bool) {
  struct ovl_create_attrs a = {0, (unsigned short)((mode & 07777) | S_IFREG), nullptr, nullptr};
  return make_object(dir, dentry, &a, nullptr);
}

int ovl_mkdir(struct inode *dir, struct dentry *dentry, unsigned short mode) {
  struct ovl_create_attrs a = {0, (unsigned short)((mode & 07777) | S_IFDIR), nullptr, nullptr};
  return make_object(dir, dentry, &a, nullptr);
}

int ovl_mknod(struct inode *dir, struct dentry *dentry, unsigned short mode, u32 dev) {
  // Nobody makes a whiteout through the overlay.
  if (S_ISCHR(mode) && dev == 0) return -EPERM;
  struct ovl_create_attrs a = {dev, mode, nullptr, nullptr};
  return make_object(dir, dentry, &a, nullptr);
}

int ovl_symlink(struct inode *dir, struct dentry *dentry, const char *target) {
  struct ovl_create_attrs a = {0, S_IFLNK, target, nullptr};
  return make_object(dir, dentry, &a, nullptr);
}

namespace {

// A whiteout under a temporary name in "work" (locked): a new link of the
// shared whiteout while sharing works, else the shared one itself (the next
// call makes another).  Saves an inode per removed name.
struct dentry *get_whiteout(struct ovl_fs_state *ofs, struct dentry *work) {
  if (!ofs->shared_whiteout) {
    struct ovl_create_attrs a = {0, S_IFCHR, nullptr, nullptr};
    struct dentry *wh = make_real(d_inode(work), temp_name_lookup(work), &a);
    if (IS_ERR(wh)) return wh;
    ofs->shared_whiteout = wh;
  }
  if (ofs->whiteout_sharing) {
    struct ovl_create_attrs a = {0, S_IFCHR, nullptr, ofs->shared_whiteout};
    struct dentry *link = temp_name_lookup(work);
    if (IS_ERR(link)) return link;
    struct dentry *made = make_real(d_inode(work), link, &a);
    if (!IS_ERR(made)) return made;
    int err = (int)PTR_ERR(made);
    if (err != -EMLINK) {
      pr_warn("overlayfs: Failed to link whiteout - disabling whiteout inode sharing(nlink=%u, err=%i)\n",
              d_inode(ofs->shared_whiteout)->i_nlink, err);
      ofs->whiteout_sharing = false;
    }
  }
  struct dentry *wh = ofs->shared_whiteout;
  ofs->shared_whiteout = nullptr;
  return wh;
}

// Puts a whiteout in place of the upper entry `cur` (work and upper parent locked).
int replace_by_whiteout(struct ovl_fs_state *ofs, struct dentry *work, struct inode *udir, struct dentry *cur) {
  struct dentry *wh = get_whiteout(ofs, work);
  if (IS_ERR(wh)) return (int)PTR_ERR(wh);
  int err;
  if (d_is_dir(cur)) {
    err = vfs_rename(d_inode(work), wh, udir, cur, nullptr, RENAME_EXCHANGE);
    if (!err) ovl_remove_real_entry(d_inode(work), cur);
  } else {
    err = vfs_rename(d_inode(work), wh, udir, cur, nullptr, 0);
  }
  if (err) ovl_remove_real_entry(d_inode(work), wh);
  dput(wh);
  return err;
}

}  // namespace

int ovl_replace_by_whiteout(struct ovl_fs_state *ofs, struct inode *udir, struct dentry *cur) {
  return replace_by_whiteout(ofs, ofs->work_dir, udir, cur);
}

namespace {

// A directory only in the upper layer, with nothing below to hide.
bool is_pure_upper(struct dentry *dentry) {
  struct ovl_dentry_stack *oe = OVL_E(dentry);
  return !(oe && oe->lower_count) && !(OVL_I(d_inode(dentry))->flags & OVL_I_WHITEOUTS);
}

// One name of a non-directory went: its count drops, but while another
// hashed name still shows the inode never to 0 (a count that drifted from
// the layers).
void drop_link(struct dentry *dentry) {
  struct inode *inode = d_inode(dentry);
  bool alias = false;
  struct dentry *d;
  hlist_for_each_entry(d, &inode->i_dentry, d_alias) {
    if (d != dentry && !d_unhashed(d)) {
      alias = true;
      break;
    }
  }
  if (inode->i_nlink > (alias ? 1u : 0u)) drop_nlink(inode);
}

// Replaces the entry's upper directory, which holds only whiteouts, by an
// empty opaque copy with the same attributes: the new upper directory, or
// an error.  The old one and its whiteouts are removed in "work".
struct dentry *swap_in_opaque_dir(struct dentry *dentry, struct list_head *list) {
  struct ovl_fs_state *ofs = OVL_FS(dentry->d_sb);
  struct dentry *work = ofs->work_dir;
  if (WARN_ON(!work)) return (struct dentry *)ERR_PTR(-EROFS);
  struct dentry *udir = ovl_upper_dentry_of(dentry->d_parent);
  struct dentry *upper = ovl_upper_dentry_of(dentry);
  struct path up = {ofs->layer_table[0].clone_mnt, upper};
  struct stat_record st;
  struct dentry *opaque = nullptr;
  int err = -EIO;
  if (ovl_lock_work_and_upper(work, udir)) return (struct dentry *)ERR_PTR(-EIO);
  err = vfs_getattr(&up, &st, 0x7FF, 0);
  if (err) goto out_unlock;
  if (!S_ISDIR(st.mode) || upper->d_parent != udir) {
    err = -ESTALE;
    goto out_unlock;
  }
  {
    struct ovl_create_attrs a = {0, (unsigned short)((st.mode & 07777) | S_IFDIR), nullptr, nullptr};
    opaque = make_real(d_inode(work), temp_name_lookup(work), &a);
  }
  if (IS_ERR(opaque)) {
    err = (int)PTR_ERR(opaque);
    goto out_unlock;
  }
  err = ovl_copy_attr_list(opaque, upper);
  if (!err) err = set_opaque(ofs, opaque, -EIO);
  if (!err) {
    OVL_E(dentry)->flags |= OVL_E_OPAQUE;
    inode_lock(d_inode(opaque));
    err = ovl_apply_stat_attrs(opaque, &st);
    inode_unlock(d_inode(opaque));
  }
  if (!err) err = vfs_rename(d_inode(work), opaque, d_inode(udir), upper, nullptr, RENAME_EXCHANGE);
  if (err) {
    ovl_remove_real_entry(d_inode(work), opaque);
    dput(opaque);
    goto out_unlock;
  }
  ovl_remove_upper_whiteouts(upper, list);
  ovl_remove_real_entry(d_inode(work), upper);
  unlock_rename(work, udir);
  d_drop(dentry);
  return opaque;
out_unlock:
  unlock_rename(work, udir);
  return (struct dentry *)ERR_PTR(err);
}

// Whether an entry carries an origin: an upper object with a lower part.
bool has_origin(struct dentry *d) {
  struct ovl_dentry_stack *oe = OVL_E(d);
  return d_inode(d) && ovl_upper_dentry_of(d) && oe && oe->lower_count;
}

int remove_entry(struct inode *odir, struct dentry *dentry, bool is_dir) {
  struct ovl_fs_state *ofs = OVL_FS(dentry->d_sb);
  if (!ovl_has_upper(ofs)) return -EROFS;
  const struct cred *creds = ovl_creds_begin(dentry->d_sb);
  bool lower_pos = ovl_lower_has_entry(dentry);
  revert_creds(creds);
  // A whiteout, or the loss of an entry copied up from below, changes what
  // the directory's listing reports.
  bool impure = lower_pos || has_origin(dentry);
  LIST_HEAD(whiteouts);
  int err = 0;
  // A directory that merges layers is empty when it shows nothing but whiteouts.
  if (is_dir && (lower_pos || !is_pure_upper(dentry))) {
    err = ovl_dir_empty_check(dentry, &whiteouts);
    if (err) {
      ovl_readdir_list_free(&whiteouts);
      return err;
    }
  }
  err = mnt_want_write(ofs->upper.mnt);
  if (err) {
    ovl_readdir_list_free(&whiteouts);
    return err;
  }
  err = ovl_copy_up_entry(dentry->d_parent);
  if (err) goto out_drop;
  if (!is_dir) {
    err = ovl_link_count_begin(dentry);
    if (err) goto out_drop;
  }
  {
    const struct cred *old = ovl_creds_begin(dentry->d_sb);
    struct dentry *udir = ovl_upper_dentry_of(dentry->d_parent);
    struct dentry *upper = ovl_upper_dentry_of(dentry);
    struct dentry *work = ofs->work_dir;
    struct dentry *opaque = nullptr;
    if (!list_empty(&whiteouts)) {
      opaque = swap_in_opaque_dir(dentry, &whiteouts);
      if (IS_ERR(opaque)) {
        err = (int)PTR_ERR(opaque);
        opaque = nullptr;
      }
    }
    // Removing from upper locks the upper parent alone; a whiteout is
    // built in "work" and renamed over the entry.
    bool locked = false;
    if (err) {
    } else if (!lower_pos) {
      inode_lock(d_inode(udir));
      locked = true;
    } else if (WARN_ON(!work)) {
      err = -EROFS;
    } else if (ovl_lock_work_and_upper(work, udir)) {
      err = -EIO;
    } else {
      locked = true;
    }
    if (locked) {
      struct dentry *cur = lookup_one_len((const char *)dentry->d_name.name, udir, (int)dentry->d_name.len);
      err = IS_ERR(cur) ? (int)PTR_ERR(cur) : 0;
      if (!err) {
        if (opaque ? cur != opaque : upper ? d_inode(cur) != d_inode(upper) : d_is_positive(cur)) err = -ESTALE;
        else if (lower_pos) err = replace_by_whiteout(OVL_FS(dentry->d_sb), work, d_inode(udir), cur);
        else err = is_dir ? vfs_rmdir(d_inode(udir), cur) : vfs_unlink(d_inode(udir), cur, nullptr);
        dput(cur);
      }
      // A failed whiteout leaves the upper name in doubt: it is looked up again.
      if (!err || lower_pos) d_drop(dentry);
      if (lower_pos) unlock_rename(work, udir);
      else inode_unlock(d_inode(udir));
    }
    if (opaque) dput(opaque);
    revert_creds(old);
    if (!err) {
      struct inode *inode = d_inode(dentry);
      if (is_dir) clear_nlink(inode);
      else drop_link(dentry);
      ovl_dir_changed(dentry->d_parent, impure);
    }
  }
  if (!is_dir) ovl_link_count_end(dentry);
out_drop:
  mnt_drop_write(ofs->upper.mnt);
  ovl_readdir_list_free(&whiteouts);
  return err;
}

}  // namespace

int ovl_unlink(struct inode *dir, struct dentry *dentry) { return remove_entry(dir, dentry, false); }
int ovl_rmdir(struct inode *dir, struct dentry *dentry) { return remove_entry(dir, dentry, true); }

namespace {

// Only in the upper layer: no lower part at all.
bool upper_only(struct dentry *d) {
  struct ovl_dentry_stack *oe = OVL_E(d);
  return ovl_upper_dentry_of(d) && !(oe && oe->lower_count);
}

// A directory moves without a copy only with redirects, or when it is in
// upper alone and merges nothing.
bool may_move(struct dentry *d) {
  if (ovl_redirect_enabled(d->d_sb) || !d_is_dir(d)) return true;
  return (ovl_path_kind(d) & (OVL_PATH_IN_UPPER | OVL_PATH_MERGED)) == OVL_PATH_IN_UPPER;
}

void mark_impure(struct ovl_fs_state *ofs, struct dentry *odir) {
  struct dentry *upper = ovl_upper_dentry_of(odir);
  if (upper) ovl_mark_impure(odir, upper);
}

// The redirect text: the entry's previous name (relative) or its path from
// the overlay root (absolute), built from the names or redirects of the
// entry and its ancestors.
char *build_redirect(struct dentry *dentry, bool absolute) {
  if (!absolute) {
    char *r = (char *)kmalloc(dentry->d_name.len + 1, GFP_KERNEL);
    if (!r) return (char *)ERR_PTR(-ENOMEM);
    memcpy(r, dentry->d_name.name, dentry->d_name.len);
    r[dentry->d_name.len] = 0;
    return r;
  }
  size_t size = (size_t)ovl_redirect_max + 1;
  char *buf = (char *)kmalloc(size, GFP_KERNEL);
  if (!buf) return (char *)ERR_PTR(-ENOMEM);
  long pos = (long)size - 1;
  buf[pos] = 0;
  struct dentry *d = dget(dentry);
  int err = 0;
  while (!IS_ROOT(d)) {
    const char *name = d_inode(d) ? OVL_I(d_inode(d))->redirect : nullptr;
    size_t len = name ? strlen(name) : d->d_name.len;
    if (!name) name = (const char *)d->d_name.name;
    bool stop = name[0] == '/';
    if ((long)len + (stop ? 0 : 1) > pos) {
      err = -EXDEV;
      break;
    }
    pos -= (long)len;
    memcpy(buf + pos, name, len);
    if (stop) break;
    buf[--pos] = '/';
    struct dentry *parent = dget_parent(d);
    dput(d);
    d = parent;
  }
  dput(d);
  if (err) {
    kfree(buf);
    return (char *)ERR_PTR(err);
  }
  memmove(buf, buf + pos, size - (size_t)pos);
  return buf;
}

// Records where a moved entry came from, so that lookup finds its lower part.
int set_redirect(struct dentry *dentry, bool samedir) {
  struct ovl_fs_state *ofs = OVL_FS(dentry->d_sb);
  struct ovl_inode *oi = OVL_I(d_inode(dentry));
  struct inode *lower = oi->lower_inode;
  bool absolute = !samedir || (!d_is_dir(dentry) && lower && lower->i_nlink > 1);
  if (oi->redirect && (!absolute || oi->redirect[0] == '/')) return 0;
  char *r = build_redirect(dentry, absolute);
  int err = IS_ERR(r) ? (int)PTR_ERR(r) : 0;
  if (!err) {
    if (ofs->xattr_unsupported) err = -EXDEV;
    else err = vfs_setxattr(ovl_upper_dentry_of(dentry), ovl_xattr_name(ovl_xattr::redirect), r, strlen(r), 0);
    if (err == -EOPNOTSUPP) err = -EXDEV;
  }
  if (err) {
    if (!IS_ERR(r)) kfree(r);
    ovl_warn_ratelimited("failed to set redirect (%i)\n", err);
    return -EXDEV;
  }
  kfree(oi->redirect);
  oi->redirect = r;
  return 0;
}

// A moved entry that is merged or lower-only records its lower position
// (a directory with a lower part, a file whose data is still below); an
// upper directory moved into a merged parent becomes opaque so that the
// lower names there stay hidden.
int prepare_moved(struct dentry *d, struct dentry *new_parent, bool samedir) {
  bool merged_or_lower = d_is_dir(d) ? !upper_only(d)
                                     : !ovl_upper_dentry_of(d) || !(OVL_I(d_inode(d))->flags & OVL_I_UPPERDATA);
  if (merged_or_lower) return set_redirect(d, samedir);
  if (!d_is_dir(d) || (OVL_E(d)->flags & OVL_E_OPAQUE)) return 0;
  struct ovl_dentry_stack *poe = OVL_E(new_parent);
  if (!(poe && poe->lower_count && !(poe->flags & OVL_E_OPAQUE))) return 0;
  int err = set_opaque(OVL_FS(d->d_sb), ovl_upper_dentry_of(d), -EXDEV);
  if (!err) OVL_E(d)->flags |= OVL_E_OPAQUE;
  return err;
}


}  // namespace

int ovl_rename(struct inode *olddir, struct dentry *old, struct inode *newdir, struct dentry *newd,
               unsigned int flags) {
  if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE)) return -EINVAL;
  flags &= ~RENAME_NOREPLACE;
  struct ovl_fs_state *ofs = OVL_FS(old->d_sb);
  if (!ovl_has_upper(ofs)) return -EROFS;
  bool overwrite = !(flags & RENAME_EXCHANGE);
  bool samedir = olddir == newdir;
  bool new_pos = d_inode(newd) != nullptr;
  bool new_is_dir = new_pos && d_is_dir(newd);
  if (!may_move(old) || (!overwrite && !may_move(newd))) return -EXDEV;
  LIST_HEAD(whiteouts);
  int err = 0;
  bool cleanup_whiteout = false, new_counted = false;
  if (overwrite && new_is_dir && !is_pure_upper(newd)) {
    err = ovl_dir_empty_check(newd, &whiteouts);
    if (err) {
      ovl_readdir_list_free(&whiteouts);
      return err;
    }
  }
  if (overwrite) {
    const struct cred *c = ovl_creds_begin(old->d_sb);
    bool lower_pos = ovl_lower_has_entry(old);
    revert_creds(c);
    if (lower_pos) {
      // The source's name must stay hidden: a whiteout takes its place.
      if (ovl_dentry_is_whiteout(newd)) flags = RENAME_EXCHANGE;
      else flags |= RENAME_WHITEOUT;
    } else if (d_is_dir(old) && ovl_dentry_is_whiteout(newd)) {
      flags = RENAME_EXCHANGE;
      cleanup_whiteout = true;
    }
  }
  err = mnt_want_write(ofs->upper.mnt);
  if (err) {
    ovl_readdir_list_free(&whiteouts);
    return err;
  }
  err = ovl_copy_up_entry(old);
  if (!err) err = ovl_copy_up_entry(newd->d_parent);
  if (!err && !overwrite) err = ovl_copy_up_entry(newd);
  // The file a rename overwrites loses a name.
  if (!err && overwrite && new_pos && !new_is_dir) {
    err = ovl_link_count_begin(newd);
    new_counted = !err;
  }
  if (err) goto out_drop;
  {
    const struct cred *oldcred = ovl_creds_begin(old->d_sb);
    struct dentry *opaque = nullptr;
    struct dentry *old_udir = ovl_upper_dentry_of(old->d_parent);
    struct dentry *new_udir = ovl_upper_dentry_of(newd->d_parent);
    struct dentry *olddentry = nullptr, *newdentry = nullptr, *trap;
    bool old_origin = has_origin(old), new_origin = new_pos && has_origin(newd);
    if (!list_empty(&whiteouts)) {
      opaque = swap_in_opaque_dir(newd, &whiteouts);
      if (IS_ERR(opaque)) {
        err = (int)PTR_ERR(opaque);
        opaque = nullptr;
        goto out_creds;
      }
    }
    if (!samedir) {
      if (old_origin) mark_impure(ofs, newd->d_parent);
      if (!overwrite && new_origin) mark_impure(ofs, old->d_parent);
    }
    trap = lock_rename(new_udir, old_udir);
    olddentry = lookup_one_len((const char *)old->d_name.name, old_udir, (int)old->d_name.len);
    err = IS_ERR(olddentry) ? (int)PTR_ERR(olddentry) : 0;
    if (err) {
      olddentry = nullptr;
      goto out_unlock;
    }
    if (d_inode(olddentry) != ovl_upper_inode_of(d_inode(old))) {
      err = -ESTALE;
      goto out_unlock;
    }
    newdentry = lookup_one_len((const char *)newd->d_name.name, new_udir, (int)newd->d_name.len);
    err = IS_ERR(newdentry) ? (int)PTR_ERR(newdentry) : 0;
    if (err) {
      newdentry = nullptr;
      goto out_unlock;
    }
    err = -ESTALE;
    if (new_pos && ovl_upper_dentry_of(newd)) {
      if (opaque ? newdentry != opaque : d_inode(newdentry) != ovl_upper_inode_of(d_inode(newd))) goto out_unlock;
    } else if (d_is_positive(newdentry)) {
      if (!ovl_dentry_is_whiteout(newd) || !ovl_is_whiteout_entry(newdentry)) goto out_unlock;
    } else if (flags & RENAME_EXCHANGE) {
      goto out_unlock;
    }
    if (olddentry == trap || newdentry == trap) goto out_unlock;
    if (d_inode(newdentry) && d_inode(olddentry) == d_inode(newdentry)) goto out_unlock;
    err = prepare_moved(old, newd->d_parent, samedir);
    if (!err && !overwrite) err = prepare_moved(newd, old->d_parent, samedir);
    if (err) goto out_unlock;
    err = vfs_rename(d_inode(old_udir), olddentry, d_inode(new_udir), newdentry, nullptr, flags);
    if (err) goto out_unlock;
    // The whiteout the directory replaced now sits at the source's name.
    if (cleanup_whiteout) ovl_remove_real_entry(d_inode(old_udir), newdentry);
    if (overwrite && new_pos) {
      if (new_is_dir) clear_nlink(d_inode(newd));
      else drop_link(newd);
    }
    ovl_dir_changed(old->d_parent, old_origin || ((flags & RENAME_EXCHANGE) && new_origin));
    ovl_dir_changed(newd->d_parent, old_origin || new_origin);
    ovl_copyattr(ovl_upper_inode_of(d_inode(old)), d_inode(old));
    if (!overwrite && d_inode(newd)) ovl_copyattr(ovl_upper_inode_of(d_inode(newd)), d_inode(newd));
  out_unlock:
    unlock_rename(new_udir, old_udir);
    if (newdentry) dput(newdentry);
    if (olddentry) dput(olddentry);
    if (opaque) dput(opaque);
  out_creds:
    revert_creds(oldcred);
  }
out_drop:
  if (new_counted) ovl_link_count_end(newd);
  mnt_drop_write(ofs->upper.mnt);
  ovl_readdir_list_free(&whiteouts);
  return err;
}

int ovl_link(struct dentry *old, struct inode *dir, struct dentry *newd) {
  struct ovl_fs_state *ofs = OVL_FS(old->d_sb);
  if (!ovl_has_upper(ofs)) return -EROFS;
  int err = mnt_want_write(ofs->upper.mnt);
  if (err) return err;
  err = ovl_copy_up_entry(old);
  if (!err) err = ovl_copy_up_entry(newd->d_parent);
  if (!err) err = ovl_link_count_begin(old);
  if (err) {
    mnt_drop_write(ofs->upper.mnt);
    return err;
  }
  struct inode *inode = d_inode(old);
  // A metadata-only copy finds its data through an absolute redirect from any name.
  if (!err && !(OVL_I(inode)->flags & OVL_I_UPPERDATA)) {
    const struct cred *c = ovl_creds_begin(old->d_sb);
    err = set_redirect(old, false);
    revert_creds(c);
  }
  if (!err) {
    if (has_origin(old)) {
      const struct cred *c = ovl_creds_begin(old->d_sb);
      mark_impure(ofs, newd->d_parent);
      revert_creds(c);
    }
    struct ovl_create_attrs a = {0, inode->i_mode, nullptr, ovl_upper_dentry_of(old)};
    err = make_object(dir, newd, &a, inode);
  }
  ovl_link_count_end(old);
  mnt_drop_write(ofs->upper.mnt);
  return err;
}
