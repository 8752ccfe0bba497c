// Overlay inodes: the wrapper of the topmost real inode, its number by the
// rule of the layers' filesystems, permission tested on the real inode with
// the mounter's credentials, stat with the overlay's device and inode
// numbers, links and attributes passed to the real objects with the
// overlay's private attribute names hidden.
#include "ovl.h"
#include "attrs.h"

#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs_attr.h"
#include "nolvo/fs_perm.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/xattr.h"

struct ovl_dentry_stack *ovl_stack_alloc(unsigned int count) {
  return (struct ovl_dentry_stack *)kzalloc(sizeof(struct ovl_dentry_stack) + count * sizeof(struct ovl_lower_ref),
                                            GFP_KERNEL);
}

void ovl_stack_free(struct ovl_dentry_stack *oe) {
  if (!oe) return;
  for (unsigned int i = 0; i < oe->lower_count; i++) dput(oe->lower[i].dentry);
  kfree(oe);
}

struct inode *ovl_inode_upper(struct inode *inode) {
  struct dentry *upper = OVL_I(inode)->upper_dentry;
  return upper ? d_inode(upper) : nullptr;
}

struct inode *ovl_inode_real(struct inode *inode) {
  struct inode *upper = ovl_inode_upper(inode);
  return upper ? upper : OVL_I(inode)->lower_inode;
}

struct dentry *ovl_dentry_upper(struct dentry *dentry) {
  struct inode *inode = d_inode(dentry);
  return inode ? OVL_I(inode)->upper_dentry : nullptr;
}

void ovl_lower_path(struct dentry *dentry, struct path *path) {
  struct ovl_dentry_stack *oe = OVL_E(dentry);
  if (oe && oe->lower_count) {
    path->mnt = oe->lower[0].layer->clone_mnt;
    path->dentry = oe->lower[0].dentry;
  } else {
    path->mnt = nullptr;
    path->dentry = nullptr;
  }
}

int ovl_real_path(struct dentry *dentry, struct path *path) {
  struct dentry *upper = ovl_dentry_upper(dentry);
  if (upper) {
    path->mnt = OVL_FS(dentry->d_sb)->layer_table[0].clone_mnt;
    path->dentry = upper;
    return 1;
  }
  ovl_lower_path(dentry, path);
  return path->dentry ? 0 : -ENOENT;
}

void ovl_copyattr(struct inode *real, struct inode *inode) {
  inode->i_uid = real->i_uid;
  inode->i_gid = real->i_gid;
  inode->i_mode = real->i_mode;
  inode->i_atime = real->i_atime;
  inode->i_mtime = real->i_mtime;
  inode->i_ctime = real->i_ctime;
  inode->i_size = real->i_size;
}

namespace {

struct kmem_cache *ovl_inode_cachep;

int ovl_permission(struct inode *inode, int mask) {
  struct inode *upper = ovl_inode_upper(inode);
  struct inode *real = upper ? upper : OVL_I(inode)->lower_inode;
  if (!real) return -ECHILD;
  int err = generic_permission(inode, mask);
  if (err) return err;
  const struct cred *old = ovl_override_creds(inode->i_sb);
  // Writing a lower file means copying it up first: the mounter must be able to read it.
  if (!upper && !S_ISCHR(real->i_mode) && !S_ISBLK(real->i_mode) && !S_ISFIFO(real->i_mode) &&
      !S_ISSOCK(real->i_mode) && (mask & AM_WRITE)) {
    mask &= ~(AM_WRITE | AM_APPEND);
    mask |= AM_READ;
  }
  err = inode_permission(real, mask);
  revert_creds(old);
  return err;
}

int ovl_getattr(const struct path *path, struct stat_record *stat, u32 request_mask, unsigned int flags) {
  struct dentry *dentry = path->dentry;
  struct super_block *sb = dentry->d_sb;
  struct ovl_fs_state *ofs = OVL_FS(sb);
  struct inode *inode = d_inode(dentry);
  bool is_dir = S_ISDIR(inode->i_mode);
  struct path real;
  int kind = ovl_real_path(dentry, &real);
  if (kind < 0) return kind;
  const struct cred *old = ovl_override_creds(sb);
  int err = vfs_getattr(&real, stat, request_mask, flags);
  revert_creds(old);
  if (err) return err;
  int fsid = 0;
  struct ovl_dentry_stack *oe = OVL_E(dentry);
  if (!(is_dir && ofs->xino_bits < 0)) {
    if (kind == 0) {
      fsid = oe->lower[0].layer->fs_index;
    } else if (oe && oe->lower_count) {
      // A copied-up object keeps the number (and device) of its lower origin,
      // unless that is one of several hard links that the copy-up broke apart.
      struct path lower;
      ovl_lower_path(dentry, &lower);
      struct stat_record ls;
      old = ovl_override_creds(sb);
      err = vfs_getattr(&lower, &ls, is_dir ? 0x500u : 0x504u, flags);
      revert_creds(old);
      if (err) return err;
      // A metadata-only copy occupies the blocks of its lower data.
      if (!(OVL_I(inode)->flags & OVL_I_UPPERDATA)) stat->blocks = ls.blocks;
      if (is_dir || ls.nlink == 1) {
        fsid = oe->lower[0].layer->fs_index;
        stat->ino = ls.ino;
      }
    }
  }
  if (ofs->xino_bits == 0) {
    stat->dev = sb->s_dev;
  } else if (is_dir) {
    stat->dev = sb->s_dev;
    stat->ino = inode->i_ino;
  } else {
    stat->dev = ofs->layer_fs[fsid].anon_dev;
  }
  // A merged directory's link count says nothing about its entries.
  if (is_dir && oe && ((kind == 1 && oe->lower_count) || oe->lower_count > 1)) stat->nlink = 1;
  return 0;
}

int ovl_setattr(struct dentry *dentry, struct attr_request *attr) {
  int err = setattr_prepare(dentry, attr);
  if (err) return err;
  struct ovl_fs_state *ofs = OVL_FS(dentry->d_sb);
  if (!ovl_has_upper(ofs)) return -EROFS;
  err = mnt_want_write(ofs->upper.mnt);
  if (err) return err;
  // A size change needs the data in the upper layer, other changes only the entry.
  err = (attr->valid & AR_SIZE) ? ovl_copy_up_entry_data(dentry) : ovl_copy_up_entry(dentry);
  if (err) {
    mnt_drop_write(ofs->upper.mnt);
    return err;
  }
  struct dentry *upper = ovl_dentry_upper(dentry);
  if (attr->valid & (AR_KILL_SUID | AR_KILL_SGID)) attr->valid &= ~AR_MODE;
  attr->valid &= ~(AR_FILE | AR_OPEN);
  struct inode *real = d_inode(upper);
  inode_lock(real);
  const struct cred *old = ovl_override_creds(dentry->d_sb);
  err = notify_change(upper, attr, nullptr);
  revert_creds(old);
  if (!err) ovl_copyattr(real, d_inode(dentry));
  inode_unlock(real);
  mnt_drop_write(ofs->upper.mnt);
  return err;
}

const char *ovl_get_link(struct dentry *dentry, struct inode *, struct link_done *done) {
  if (!dentry) return (const char *)ERR_PTR(-ECHILD);
  struct path real;
  if (ovl_real_path(dentry, &real) < 0) return (const char *)ERR_PTR(-ENOENT);
  const struct cred *old = ovl_override_creds(dentry->d_sb);
  const char *body = vfs_get_link(real.dentry, done);
  revert_creds(old);
  return body;
}

// The real inode's attribute names without the overlay's own.
ssize_t ovl_listxattr(struct dentry *dentry, char *list, size_t size) {
  struct path real;
  if (ovl_real_path(dentry, &real) < 0) return -ENOENT;
  const struct cred *old = ovl_override_creds(dentry->d_sb);
  ssize_t res = vfs_listxattr(real.dentry, list, size);
  revert_creds(old);
  if (res <= 0 || !size) return res;
  size_t len = (size_t)res, prefix = sizeof(OVL_XATTR_PREFIX) - 1;
  for (char *s = list; s < list + len;) {
    size_t slen = strnlen(s, (size_t)(list + len - s)) + 1;
    if (s + slen > list + len) return -EIO;
    if (slen > prefix && !memcmp(s, OVL_XATTR_PREFIX, prefix)) {
      len -= slen;
      memmove(s, s + slen, (size_t)(list + len - s));
    } else {
      s += slen;
    }
  }
  return (ssize_t)len;
}

const struct inode_ops ovl_file_inode_operations = {
    .permission = ovl_permission, .setattr = ovl_setattr, .getattr = ovl_getattr, .listxattr = ovl_listxattr};

const struct inode_ops ovl_symlink_inode_operations = {
    .get_link = ovl_get_link, .setattr = ovl_setattr, .getattr = ovl_getattr, .listxattr = ovl_listxattr};

const struct inode_ops ovl_special_inode_operations = {
    .permission = ovl_permission, .setattr = ovl_setattr, .getattr = ovl_getattr, .listxattr = ovl_listxattr};

}  // namespace

const struct inode_ops ovl_dir_inode_operations = {.lookup = ovl_lookup,
                                                   .permission = ovl_permission,
                                                   .create = ovl_create,
                                                   .link = ovl_link,
                                                   .unlink = ovl_unlink,
                                                   .symlink = ovl_symlink,
                                                   .mkdir = ovl_mkdir,
                                                   .rmdir = ovl_rmdir,
                                                   .mknod = ovl_mknod,
                                                   .rename = ovl_rename,
                                                   .setattr = ovl_setattr,
                                                   .getattr = ovl_getattr,
                                                   .listxattr = ovl_listxattr};

namespace {
void ovl_inode_init_once(void *obj) {
  inode_init_once(&((struct ovl_inode *)obj)->vfs_inode);
  mutex_init(&((struct ovl_inode *)obj)->lock);
}
}  // namespace

int ovl_inode_cache_init(void) {
  ovl_inode_cachep = kmem_cache_create("ovl_inode", sizeof(struct ovl_inode), 0, SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT,
                                       ovl_inode_init_once);
  return ovl_inode_cachep ? 0 : -ENOMEM;
}

struct inode *ovl_alloc_inode(struct super_block *) {
  auto *oi = (struct ovl_inode *)kmem_cache_alloc(ovl_inode_cachep, GFP_KERNEL);
  if (!oi) return nullptr;
  oi->redirect = nullptr;
  oi->version = 0;
  oi->readdir_cache = nullptr;
  oi->flags = 0;
  oi->upper_dentry = nullptr;
  oi->lower_inode = nullptr;
  return &oi->vfs_inode;
}

void ovl_destroy_inode(struct inode *inode) {
  struct ovl_inode *oi = OVL_I(inode);
  ovl_readdir_cache_free(inode);
  dput(oi->upper_dentry);
  oi->upper_dentry = nullptr;
  if (oi->lower_inode) iput(oi->lower_inode);
  oi->lower_inode = nullptr;
}

void ovl_free_inode(struct inode *inode) {
  struct ovl_inode *oi = OVL_I(inode);
  kfree(oi->redirect);
  kmem_cache_free(ovl_inode_cachep, oi);
}

struct inode *ovl_get_inode(struct super_block *sb, struct dentry *upper, struct dentry *lower, unsigned int lower_count) {
  struct ovl_fs_state *ofs = OVL_FS(sb);
  struct inode *real = upper ? d_inode(upper) : d_inode(lower);
  struct inode *inode = new_inode(sb);
  if (!inode) {
    dput(upper);
    return (struct inode *)ERR_PTR(-ENOMEM);
  }
  struct ovl_inode *oi = OVL_I(inode);
  oi->upper_dentry = upper;
  if (lower) oi->lower_inode = igrab(d_inode(lower));
  unsigned short mode = real->i_mode;
  // An object with a lower part keeps the lower number across copy-up
  // (not a lower file with several links: its copy-up breaks them apart).
  struct inode *lower_inode = lower ? d_inode(lower) : nullptr;
  bool by_lower = lower_inode && (S_ISDIR(mode) || lower_inode->i_nlink < 2);
  inode->i_ino = by_lower ? lower_inode->i_ino : real->i_ino;
  // Numbers stay the real ones when all layers share one filesystem;
  // otherwise a directory takes a synthetic one, unique in this mount.
  if (ofs->xino_bits != 0 && S_ISDIR(mode)) {
    long n = atomic_inc_return(atomic_long_as_atomic(&ofs->next_ino));
    if (!n) n = atomic_inc_return(atomic_long_as_atomic(&ofs->next_ino));
    inode->i_ino = (unsigned long)n;
  }
  inode->i_flags |= IF_NOCMTIME;
  ovl_copyattr(real, inode);
  set_nlink(inode, real->i_nlink);
  switch (mode & S_IFMT) {
  case S_IFREG:
    inode->i_op = &ovl_file_inode_operations;
    inode->i_fop = &ovl_file_operations;
    break;
  case S_IFDIR:
    inode->i_op = &ovl_dir_inode_operations;
    inode->i_fop = &ovl_dir_operations;
    break;
  case S_IFLNK:
    inode->i_op = &ovl_symlink_inode_operations;
    break;
  default:
    inode->i_op = &ovl_special_inode_operations;
    init_special_inode(inode, mode, real->i_rdev);
    break;
  }
  if (upper && S_ISDIR(mode) && ovl_dir_attr_is_set(upper, ovl_xattr::impure)) oi->flags |= OVL_I_IMPURE;
  if (upper || !S_ISREG(mode)) oi->flags |= OVL_I_UPPERDATA;
  if (S_ISDIR(mode) && ((upper && lower) || lower_count > 1)) oi->flags |= OVL_I_WHITEOUTS;
  return inode;
}
