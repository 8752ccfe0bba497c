// Overlay inodes: the wrapper of the topmost real inode, found again in a
// cache keyed by the real inode it stands for, its number by the rule of the
// layers' filesystems, the link count kept in an attribute across copy-up, permission tested on the real inode with
// the mounter's credentials, stat with the overlay's device and inode
// numbers, links and attributes passed to the real objects with the
// overlay's private attribute names hidden.
#include "ovl.h"
#include "attrs.h"

#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/bug.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errseq.h"
#include "nolvo/errno.h"
#include "nolvo/fs_attr.h"
#include "nolvo/fs_perm.h"
#include "nolvo/kstrtox.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/posix_acl.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/xattr.h"

// Puts one overlay inode in front of up to one upper and several lower real objects and answers
// VFS calls on it from whichever real object is topmost. ovl_get_inode finds or creates the inode,
// and ovl_inode_attach ties the real inodes to it and copies their attributes. From then on
// operations pick their target through ovl_real_inode_of or ovl_real_path, so once
// ovl_inode_set_upper has published an upper dentry the same calls reach the upper object. Work
// needing the mounter's rights runs between ovl_creds_begin and revert_creds, which must be paired
// on every path. ovl_inode_cache_init has to succeed before the first inode is allocated.
struct ovl_dentry_stack *ovl_stack_alloc(unsigned int count) {
  auto *oe = (struct ovl_dentry_stack *)kzalloc(sizeof(struct ovl_dentry_stack) + count * sizeof(struct ovl_lower_ref),
                                                GFP_KERNEL);
  if (oe) oe->lower_count = count;
  return oe;
}

// Drops the dentry references and frees the memory at once, so it suits only a stack that no
// lockless reader can still be walking; ovl_stack_release is the variant for one that was visible.
void ovl_stack_free(struct ovl_dentry_stack *oe) {
  if (!oe) return;
  for (unsigned int i = 0; i < oe->lower_count; i++) dput(oe->lower[i].dentry);
  kfree(oe);
}

// The dentry references go immediately, but the array itself stays readable until an RCU grace
// period has passed, so a reader inside an RCU section does not touch freed memory.
void ovl_stack_release(struct ovl_dentry_stack *oe) {
  if (!oe) return;
  for (unsigned int i = 0; i < oe->lower_count; i++) dput(oe->lower[i].dentry);
  kfree_rcu(oe, rcu);
}

// Returns a borrowed pointer: no reference is taken, so it is good only as long as the overlay
// inode keeps its upper dentry. Null means the object has not been copied up.
struct inode *ovl_upper_inode_of(struct inode *inode) {
  struct dentry *upper = OVL_I(inode)->upper_dentry;
  return upper ? d_inode(upper) : nullptr;
}

struct inode *ovl_real_inode_of(struct inode *inode) {
  struct inode *upper = ovl_upper_inode_of(inode);
  return upper ? upper : OVL_I(inode)->lower_inode;
}

struct dentry *ovl_upper_dentry_of(struct dentry *dentry) {
  struct inode *inode = d_inode(dentry);
  return inode ? OVL_I(inode)->upper_dentry : nullptr;
}

// Gives the topmost lower entry, index 0, without taking references. Both fields become null when
// there is no lower layer entry, and callers test path->dentry for that.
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

// Returns the ovl_path_kind flags on success and a negative errno when there is neither an upper
// nor a lower object, so callers must test for less than zero and not for nonzero.
int ovl_real_path(struct dentry *dentry, struct path *path) {
  struct dentry *upper = ovl_upper_dentry_of(dentry);
  if (upper) {
    // Entry 0 of the layer table is the upper layer, so its private mount goes with the upper
    // dentry.
    path->mnt = OVL_FS(dentry->d_sb)->layer_table[0].clone_mnt;
    path->dentry = upper;
    return ovl_path_kind(dentry);
  }
  ovl_lower_path(dentry, path);
  return path->dentry ? ovl_path_kind(dentry) : -ENOENT;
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

// To be called with the directory's i_rwsem held, after its contents changed. The lock also
// serialises the plain increment of the version. The version moves only if the directory may hold
// whiteouts or the caller passes impurity; for others just the attributes are refreshed.
void ovl_dir_changed(struct dentry *dir, bool impurity) {
  struct inode *inode = d_inode(dir);
  if (WARN_ON(!inode || !rwsem_is_locked(&inode->i_rwsem) || !S_ISDIR(inode->i_mode))) return;
  struct inode *upper = ovl_upper_inode_of(inode);
  if (upper) ovl_copyattr(upper, inode);
  if ((OVL_I(inode)->flags & OVL_I_WHITEOUTS) || impurity) OVL_I(inode)->version++;
}

// The four masked flags follow the real inode in both directions: one that is clear there is
// cleared here too. Flags outside the mask, such as IF_NOCMTIME from ovl_fill_inode, survive.
void ovl_copy_real_flags(struct inode *real, struct inode *inode) {
  constexpr unsigned int mask = IF_SYNC | IF_NOATIME | IF_APPEND | IF_IMMUTABLE;
  inode->i_flags = (inode->i_flags & ~mask) | (real->i_flags & mask);
}

// Three-way result: 1 for a mount that is not volatile, 0 for a volatile one with no upper layer
// or no new writeback error, and a negative errno if the upper filesystem recorded an error after
// upper_errseq was sampled.
int ovl_upper_sync_state(struct ovl_fs_state *ofs) {
  if (!ofs->opts.is_volatile) return 1;
  if (!ovl_has_upper(ofs)) return 0;
  return errseq_check(&ofs->upper.mnt->mnt_sb->s_wb_err, ofs->upper_errseq);
}

namespace {

// The overlay link count stored as its difference to the real one, "U%+i"
// against the upper inode or "L%+i" against the lower one.
int ovl_store_nlink_attr(struct dentry *dentry, struct inode *realinode, char format) {
  struct ovl_fs_state *ofs = OVL_FS(dentry->d_sb);
  struct dentry *upper = ovl_upper_dentry_of(dentry);
  if (!upper || !realinode) return -EIO;
  char buf[13];
  // With 3 links shown by the overlay and 2 on the upper inode, format 'U' gives "U+1". The plus
  // flag forces a sign even for zero or positive values, and ovl_get_nlink rejects a value without
  // one. The longest text is a letter, a sign and ten digits, which with the terminator fills the
  // 13 bytes.
  int len = snprintf(buf, sizeof(buf), "%c%+i", format, (int)d_inode(dentry)->i_nlink - (int)realinode->i_nlink);
  if (len < 0 || len >= (int)sizeof(buf)) return -EIO;
  if (ofs->xattr_unsupported) return 0;
  int err = vfs_setxattr(upper, ovl_xattr_name(ovl_xattr::nlink), buf, (size_t)len, 0);
  // An upper filesystem without extended attributes is not an error here: the count is then simply
  // not persisted, and ovl_get_nlink will use its fallback.
  return err == -EOPNOTSUPP ? 0 : err;
}

}  // namespace

int ovl_store_upper_nlink(struct dentry *dentry) {
  return ovl_store_nlink_attr(dentry, ovl_upper_inode_of(d_inode(dentry)), 'U');
}

int ovl_store_lower_nlink(struct dentry *dentry) {
  return ovl_store_nlink_attr(dentry, OVL_I(d_inode(dentry))->lower_inode, 'L');
}

// Reverses ovl_store_nlink_attr: it adds the stored difference to the present count of the inode
// named by the letter. "L-1" with a lower count of 3 gives 2. A missing, malformed or unusable
// attribute yields the fallback and a warning, never an error to the caller.
unsigned int ovl_get_nlink(struct dentry *lower, struct dentry *upper, unsigned int fallback) {
  // The attribute matters only for a copied-up object whose lower inode had several hard links;
  // with a lower count of 1 it is not even read.
  if (!lower || !upper || d_inode(lower)->i_nlink == 1) return fallback;
  char buf[12];
  ssize_t res = ovl_getxattr(upper, ovl_xattr::nlink, buf, sizeof(buf) - 1);
  int err = (int)res;
  if (res >= 0) {
    // Attribute values carry no terminator, so one byte of the buffer was held back for it;
    // kstrtoint needs it.
    buf[res] = 0;
    err = (int)res;
    if (res >= 2 && (buf[0] == 'L' || buf[0] == 'U') && (buf[1] == '+' || buf[1] == '-')) {
      int diff;
      err = kstrtoint(buf + 1, 10, &diff);
      if (!err) {
        long n = (long)diff + (long)(buf[0] == 'L' ? d_inode(lower)->i_nlink : d_inode(upper)->i_nlink);
        // A sum of zero or less cannot be the count of a live file, so it is treated like a bad
        // attribute and falls through to the warning.
        if (n > 0) return (unsigned int)n;
      }
    }
  }
  ovl_warn_ratelimited("failed to get index nlink (%pd2, err=%i)\n", upper, err);
  return fallback;
}

namespace {

struct kmem_cache *ovl_inode_cachep;

// Two checks have to pass: the caller's credentials against the attributes copied into the overlay
// inode, then the mounter's credentials against the real inode. The first keeps the mounter's
// wider rights from leaking to the caller, the second respects limits of the underlying
// filesystem.
int ovl_permission(struct inode *inode, int mask) {
  struct inode *upper = ovl_upper_inode_of(inode);
  struct inode *real = upper ? upper : OVL_I(inode)->lower_inode;
  if (!real) {
    WARN_ON(!(mask & AM_NOT_BLOCK));
    // No real inode is expected only in a non-blocking walk racing with teardown; -ECHILD makes
    // the VFS repeat the walk in blocking mode.
    return -ECHILD;
  }
  int err = generic_permission(inode, mask);
  if (err) return err;
  const struct cred *old = ovl_creds_begin(inode->i_sb);
  // Writing a lower file means copying it up first: the mounter must be able to read it.
  if (!upper && !S_ISCHR(real->i_mode) && !S_ISBLK(real->i_mode) && !S_ISFIFO(real->i_mode) &&
      !S_ISSOCK(real->i_mode) && (mask & AM_WRITE)) {
    // The write goes to the future upper copy, not to this lower inode, so a write request becomes
    // a read request here. Devices, fifos and sockets are left out because writing to them does
    // not modify the file in the layer and needs no copy-up.
    mask &= ~(AM_WRITE | AM_APPEND);
    mask |= AM_READ;
  }
  err = inode_permission(real, mask);
  revert_creds(old);
  return err;
}

// Starts from the stat of the topmost real object, then corrects the inode number, device, block
// count and link count in that order. The aim is that number and device do not change when a file
// is copied up.
int ovl_getattr(const struct path *path, struct stat_record *stat, u32 request_mask, unsigned int flags) {
  struct dentry *dentry = path->dentry;
  struct super_block *sb = dentry->d_sb;
  struct ovl_fs_state *ofs = OVL_FS(sb);
  struct inode *inode = d_inode(dentry);
  bool is_dir = S_ISDIR(inode->i_mode);
  struct path real;
  int kind = ovl_real_path(dentry, &real);
  if (kind < 0) return kind;
  const struct cred *old = ovl_creds_begin(sb);
  int err = vfs_getattr(&real, stat, request_mask, flags);
  revert_creds(old);
  if (err) return err;
  // Index 0 is used for an object in the upper layer unless a lower origin is adopted below.
  int fsid = 0;
  struct ovl_dentry_stack *oe = OVL_E(dentry);
  // A metadata-only copy occupies the blocks of its data, in the last lower entry.
  struct path data;
  ovl_lower_data_path(dentry, &data);
  bool metacopy = data.dentry && ovl_dentry_is_metacopy(dentry);
  if (!(is_dir && ofs->xino_bits < 0)) {
    if (!(kind & OVL_PATH_IN_UPPER)) {
      fsid = oe->lower[0].layer->fs_index;
    } else if (oe && oe->lower_count && (OVL_I(inode)->flags & OVL_I_CONST_INO)) {
      // A copied-up object keeps the number (and device) of its lower origin,
      // unless that is one of several hard links that the copy-up broke apart
      // (an indexed copy keeps them together).
      struct path lower;
      ovl_lower_path(dentry, &lower);
      struct stat_record ls;
      old = ovl_creds_begin(sb);
      err = vfs_getattr(&lower, &ls, is_dir ? 0x500u : 0x504u, flags);
      revert_creds(old);
      if (err) return err;
      // If the topmost lower entry is itself the data holder, its stat already has the block
      // count, and clearing metacopy saves the separate stat further down.
      if (metacopy && lower.dentry == data.dentry) {
        stat->blocks = ls.blocks;
        metacopy = false;
      }
      bool indexed = OVL_I(inode)->flags & OVL_I_INDEX;
      bool verify_lower = ofs->opts.nfs_export && ofs->opts.index;
      // Take a lower file with two names and no index: after one name is copied up, ls.nlink is 2,
      // so the upper number stays, as otherwise two now separate files would report the same one.
      // With a count of 1, or an indexed file, the lower number is taken.
      if (indexed || (!verify_lower && (is_dir || ls.nlink == 1))) {
        fsid = oe->lower[0].layer->fs_index;
        stat->ino = ls.ino;
      }
    }
  }
  if (metacopy) {
    struct stat_record ds;
    old = ovl_creds_begin(sb);
    err = vfs_getattr(&data, &ds, 0x400u, flags);
    revert_creds(old);
    if (err) return err;
    stat->blocks = ds.blocks;
  }
  // With xino_bits at 0 the real number is unique under the overlay's own device. Otherwise
  // directories report the number from ovl_assign_ino, and other objects pair the real number with
  // the pseudo device of their filesystem, so equal numbers from two filesystems do not collide.
  if (ofs->xino_bits == 0) {
    stat->dev = sb->s_dev;
  } else if (is_dir) {
    stat->dev = sb->s_dev;
    stat->ino = inode->i_ino;
  } else {
    stat->dev = ofs->layer_fs[fsid].anon_dev;
  }
  // A merged directory's link count says nothing about its entries.
  if (is_dir && (kind & OVL_PATH_MERGED)) stat->nlink = 1;
  // An indexed file counts the names the overlay shows, not those of the real inode.
  if (!is_dir && (OVL_I(inode)->flags & OVL_I_INDEX)) stat->nlink = inode->i_nlink;
  return 0;
}

// Copies the object up, changes the upper one, then mirrors the result into the overlay inode.
// Write access to the mount is taken before the copy-up and given back on every exit after that;
// write access to the inode is held only for size changes.
int ovl_setattr(struct dentry *dentry, struct attr_request *attr) {
  int err = setattr_prepare(dentry, attr);
  if (err) return err;
  struct ovl_fs_state *ofs = OVL_FS(dentry->d_sb);
  if (!ovl_has_upper(ofs)) return -EROFS;
  err = mnt_want_write(ofs->upper.mnt);
  if (err) return err;
  bool size_change = attr->valid & AR_SIZE;
  // A file being executed cannot be truncated, not even by a copy-up.
  if (size_change && atomic_read(&ovl_real_inode_of(d_inode(dentry))->i_writecount) < 0) err = -ETXTBSY;
  // A size change needs the data in the upper layer, other changes only the entry.
  if (!err) err = size_change ? ovl_copy_up_entry_data(dentry) : ovl_copy_up_entry(dentry);
  struct dentry *upper = err ? nullptr : ovl_upper_dentry_of(dentry);
  struct inode *real = upper ? d_inode(upper) : nullptr;
  // Must follow the copy-up, since it applies to the upper inode, which may not have existed
  // before. If it fails nothing was acquired, so the error path below drops only the mount.
  if (!err && size_change) err = get_write_access(real);
  if (err) {
    mnt_drop_write(ofs->upper.mnt);
    return err;
  }
  // notify_change works out the mode itself when asked to kill the set-id bits and does not accept
  // an explicit mode along with them.
  if (attr->valid & (AR_KILL_SUID | AR_KILL_SGID)) attr->valid &= ~AR_MODE;
  // The request may carry the overlay's open file, which means nothing to the upper filesystem, so
  // both flags are removed before the request is passed on.
  attr->valid &= ~(AR_FILE | AR_OPEN);
  inode_lock(real);
  const struct cred *old = ovl_creds_begin(dentry->d_sb);
  err = notify_change(upper, attr, nullptr);
  revert_creds(old);
  // Done while the real inode is still locked, so that the copied attributes belong together and a
  // later change cannot be overwritten by older values.
  if (!err) ovl_copyattr(real, d_inode(dentry));
  inode_unlock(real);
  if (size_change) put_write_access(real);
  mnt_drop_write(ofs->upper.mnt);
  return err;
}

const char *ovl_get_link(struct dentry *dentry, struct inode *, struct link_done *done) {
  // A null dentry means a lockless path walk. Finding the real path needs the dentry, so the VFS
  // is told to come back in blocking mode.
  if (!dentry) return (const char *)ERR_PTR(-ECHILD);
  struct path real;
  if (ovl_real_path(dentry, &real) < 0) return (const char *)ERR_PTR(-ENOENT);
  const struct cred *old = ovl_creds_begin(dentry->d_sb);
  const char *body = vfs_get_link(real.dentry, done);
  revert_creds(old);
  return body;
}

// The real inode's attribute names without the overlay's own, and without
// any "trusted." name for a caller who is no administrator.
ssize_t ovl_listxattr(struct dentry *dentry, char *list, size_t size) {
  struct path real;
  if (ovl_real_path(dentry, &real) < 0) return -ENOENT;
  const struct cred *old = ovl_creds_begin(dentry->d_sb);
  ssize_t res = vfs_listxattr(real.dentry, list, size);
  revert_creds(old);
  // A size query returns here unfiltered, so the size can be larger than the list finally
  // delivered, but not too small because of the hiding.
  if (res <= 0 || !size) return res;
  size_t len = (size_t)res, prefix = sizeof(OVL_XATTR_PREFIX) - 1;
  constexpr size_t trusted = sizeof("trusted.") - 1;
  // Tested after revert_creds on purpose: it is the caller's capability that counts, and under the
  // mounter's credentials the answer would be about the mounter.
  bool admin = ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN);
  for (char *s = list; s < list + len;) {
    // The length includes the terminating zero. If the last name has none, strnlen stops at the
    // end of the list and the added 1 goes past it, which the next test catches.
    size_t slen = strnlen(s, (size_t)(list + len - s)) + 1;
    if (WARN_ON(s + slen > list + len)) return -EIO;
    if ((slen > prefix && !memcmp(s, OVL_XATTR_PREFIX, prefix)) ||
        (!admin && slen > trusted && !memcmp(s, "trusted.", trusted))) {
      // Shortening len first makes the move count come out right: in a 30-byte list, removing 8
      // bytes at offset 10 leaves len 22 and moves the 12 bytes that followed. The position stays
      // put, as the next name now begins there.
      len -= slen;
      memmove(s, s + slen, (size_t)(list + len - s));
    } else {
      s += slen;
    }
  }
  return (ssize_t)len;
}

// The real inode's ACLs, fetched every time.
struct posix_acl *ovl_fetch_acl(struct inode *inode, int type) {
  struct inode *real = ovl_real_inode_of(inode);
  if (!real || !(real->i_sb->s_flags & SB_POSIXACL)) return nullptr;
  const struct cred *old = ovl_creds_begin(inode->i_sb);
  struct posix_acl *acl = get_acl(real, type);
  revert_creds(old);
  return acl;
}

// Only the access time is ever updated through the overlay inode: on the
// upper object, from which it is copied back.
int ovl_update_time(struct inode *inode, struct sec_nsec64 *, int flags) {
  if (!(flags & S_ATIME)) return 0;
  struct dentry *upper = OVL_I(inode)->upper_dentry;
  // An object that exists only in a lower layer keeps its access time, because lower layers are
  // not written; this counts as success.
  if (!upper) return 0;
  struct path up = {OVL_FS(inode->i_sb)->upper.mnt, upper};
  touch_atime(&up);
  inode->i_atime = d_inode(upper)->i_atime;
  return 0;
}

int ovl_fiemap(struct inode *inode, struct fiemap_extent_info *info, u64 start, u64 len) {
  struct inode *real = ovl_real_inode_of(inode);
  if (!real->i_op || !real->i_op->fiemap) return -EOPNOTSUPP;
  const struct cred *old = ovl_creds_begin(inode->i_sb);
  int err = real->i_op->fiemap(real, info, start, len);
  revert_creds(old);
  return err;
}

// Present so that an O_DIRECT open is allowed: the data go through the real file.
ssize_t ovl_direct_io(struct kiocb *, struct iov_iter *) { return -EINVAL; }

const struct aops ovl_aops = {.direct_io = ovl_direct_io};

const struct inode_ops ovl_file_inode_operations = {.permission = ovl_permission,
                                                    .fetch_acl = ovl_fetch_acl,
                                                    .setattr = ovl_setattr,
                                                    .getattr = ovl_getattr,
                                                    .listxattr = ovl_listxattr,
                                                    .fiemap = ovl_fiemap,
                                                    .update_time = ovl_update_time};

const struct inode_ops ovl_symlink_inode_operations = {.get_link = ovl_get_link,
                                                       .setattr = ovl_setattr,
                                                       .getattr = ovl_getattr,
                                                       .listxattr = ovl_listxattr,
                                                       .update_time = ovl_update_time};

const struct inode_ops ovl_special_inode_operations = {.permission = ovl_permission,
                                                       .fetch_acl = ovl_fetch_acl,
                                                       .setattr = ovl_setattr,
                                                       .getattr = ovl_getattr,
                                                       .listxattr = ovl_listxattr,
                                                       .update_time = ovl_update_time};

}  // namespace

const struct inode_ops ovl_dir_inode_operations = {.lookup = ovl_lookup,
                                                   .permission = ovl_permission,
                                                   .fetch_acl = ovl_fetch_acl,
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
                                                   .listxattr = ovl_listxattr,
                                                   .update_time = ovl_update_time};

namespace {
// The slab constructor runs when the memory is first set up, not on each allocation, so an inode
// must be freed with its mutex unlocked.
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

// Gives up the references held on real objects. The redirect string and the memory itself are left
// to ovl_free_inode, so the structure can still be looked at in between.
void ovl_destroy_inode(struct inode *inode) {
  struct ovl_inode *oi = OVL_I(inode);
  dput(oi->upper_dentry);
  oi->upper_dentry = nullptr;
  if (oi->lower_inode) iput(oi->lower_inode);
  oi->lower_inode = nullptr;
  if (S_ISDIR(inode->i_mode)) {
    ovl_readdir_cache_free(inode);
  } else {
    iput(oi->lower_data_inode);
    oi->lower_data_inode = nullptr;
  }
}

// For a regular file, gives the lower inode holding the data: the separately recorded one if the
// topmost lower is a metadata-only copy, else the topmost lower itself. It can be null for a
// purely upper file, and no reference is taken.
struct inode *ovl_lower_data_inode_of(struct inode *inode) {
  if (!S_ISREG(inode->i_mode)) return nullptr;
  struct ovl_inode *oi = OVL_I(inode);
  return oi->lower_data_inode ? oi->lower_data_inode : oi->lower_inode;
}

void ovl_free_inode(struct inode *inode) {
  struct ovl_inode *oi = OVL_I(inode);
  kfree(oi->redirect);
  kmem_cache_free(ovl_inode_cachep, oi);
}

namespace {

// The cache key of an overlay inode is the address of the real inode it is
// hashed by (also the hash value).
int ovl_inode_key_test(struct inode *inode, void *key) { return inode->i_private == key; }
int ovl_inode_key_set(struct inode *inode, void *key) {
  inode->i_private = key;
  return 0;
}

// An ACL slot value that is never replaced by a cached ACL (odd: not cached).
struct posix_acl *const OVL_ACL_NEVER_CACHED = (struct posix_acl *)-3;

void ovl_fill_inode(struct inode *inode, unsigned short mode, u32 rdev) {
  // Keeps the VFS from stamping change and modification times on the overlay inode; these come
  // from the real inode through ovl_copyattr.
  inode->i_flags |= IF_NOCMTIME;
  // The ACLs are fetched from the real inode every time.
  inode->i_acl = OVL_ACL_NEVER_CACHED;
  inode->i_default_acl = OVL_ACL_NEVER_CACHED;
  switch (mode & S_IFMT) {
  case S_IFREG:
    inode->i_op = &ovl_file_inode_operations;
    inode->i_fop = &ovl_file_operations;
    inode->i_mapping->aops = &ovl_aops;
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
    init_special_inode(inode, mode, rdev);
    break;
  }
}

// The inode number: the real one when all layers share one filesystem;
// otherwise a directory takes a synthetic one, unique in this mount.
void ovl_assign_ino(struct ovl_fs_state *ofs, struct inode *inode, unsigned long ino) {
  inode->i_ino = ino;
  if (ofs->xino_bits != 0 && S_ISDIR(inode->i_mode)) {
    long n = atomic_inc_return(atomic_long_as_atomic(&ofs->next_ino));
    // The counter can wrap round to 0, which is skipped by drawing once more.
    if (!n) n = atomic_inc_return(atomic_long_as_atomic(&ofs->next_ino));
    inode->i_ino = (unsigned long)n;
  }
}

}  // namespace

// A null argument means that side is not compared, except for directories in strict mode, where it
// must be absent from the inode too. A cached directory with both sides, asked for with only its
// upper, is therefore refused in strict mode and accepted otherwise.
bool ovl_inode_matches_real(struct inode *inode, struct dentry *lower, struct dentry *upper, bool strict) {
  struct ovl_inode *oi = OVL_I(inode);
  if (strict && S_ISDIR(inode->i_mode)) {
    if ((!lower && oi->lower_inode) || (!upper && oi->upper_dentry)) return false;
  }
  if (lower && d_inode(lower) != oi->lower_inode) return false;
  if (upper && d_inode(upper) != ovl_upper_inode_of(inode)) return false;
  return true;
}

// Null means nothing is cached, -ESTALE means the cached inode stands on a different real object,
// and a returned inode carries a reference the caller has to put.
struct inode *ovl_inode_find_by_real(struct super_block *sb, struct dentry *real, bool is_upper) {
  struct inode *key = d_inode(real);
  struct inode *inode = ilookup5(sb, (unsigned long)key, ovl_inode_key_test, key);
  if (!inode) return nullptr;
  if (!ovl_inode_matches_real(inode, is_upper ? nullptr : real, is_upper ? real : nullptr, false)) {
    iput(inode);
    return (struct inode *)ERR_PTR(-ESTALE);
  }
  return inode;
}

// Called once per inode, at copy-up. The inode takes over the caller's reference on upper, which
// ovl_destroy_inode later drops.
void ovl_inode_set_upper(struct inode *inode, struct dentry *upper) {
  struct ovl_inode *oi = OVL_I(inode);
  if (WARN_ON(oi->upper_dentry)) return;
  // Readers test the upper pointer without the lock: publish it last.
  smp_wmb();
  WRITE_ONCE(oi->upper_dentry, upper);
  // An inode not hashed by its lower one is found by its upper from now on.
  if (inode_unhashed(inode)) {
    // The key has to be in place before hashing, because ovl_inode_key_test compares i_private as
    // soon as the inode can be found.
    inode->i_private = d_inode(upper);
    __insert_inode_hash(inode, (unsigned long)d_inode(upper));
  }
}

struct inode *ovl_inode_new(struct super_block *sb, unsigned short mode, u32 rdev) {
  struct inode *inode = new_inode(sb);
  if (inode) ovl_fill_inode(inode, mode, rdev);
  return inode;
}

// Takes over the reference on upper but acquires its own on the lower inodes, so the caller keeps
// its lower dentries. At least one of upper and lower must be given.
void ovl_inode_attach(struct inode *inode, struct dentry *upper, struct dentry *lower, struct dentry *lower_data,
                      unsigned long ino) {
  struct ovl_inode *oi = OVL_I(inode);
  struct inode *real = upper ? d_inode(upper) : d_inode(lower);
  oi->upper_dentry = upper;
  if (lower) oi->lower_inode = igrab(d_inode(lower));
  if (lower_data && S_ISREG(real->i_mode)) oi->lower_data_inode = igrab(d_inode(lower_data));
  ovl_copyattr(real, inode);
  ovl_copy_real_flags(real, inode);
  // Has to come after ovl_copyattr, since the choice of a synthetic number depends on i_mode.
  ovl_assign_ino(OVL_FS(inode->i_sb), inode, ino);
}

// The reference on req->upper is consumed whatever the outcome, and req->redirect only on success.
// A preallocated inode is not put here when a different inode or an error is returned, so that
// remains the caller's task.
struct inode *ovl_get_inode(struct super_block *sb, struct ovl_inode_request *req) {
  struct ovl_fs_state *ofs = OVL_FS(sb);
  struct dentry *upper = req->upper;
  struct dentry *lower = req->lower_refs ? req->lower_refs[0].dentry : nullptr;
  struct inode *real = upper ? d_inode(upper) : d_inode(lower);
  struct inode *lower_inode = lower ? d_inode(lower) : nullptr;
  unsigned short mode = real->i_mode;
  bool is_dir = S_ISDIR(mode);
  // Hashed by the lower inode, an object keeps its number across copy-up;
  // a lower hard link that copy-up will break apart is not hashed at all.
  bool by_lower = lower && (req->index || !ovl_has_upper(ofs) || (!upper && ofs->index_dir) ||
                            ((is_dir || lower_inode->i_nlink < 2) && (!sb->s_export_op || !upper)));
  struct inode *inode;
  unsigned long ino;
  int err;
  if (upper || by_lower) {
    struct inode *key = by_lower ? lower_inode : d_inode(upper);
    unsigned int nlink = is_dir ? 1 : real->i_nlink;
    if (req->prealloc_inode) {
      // A new object: another path may have cached an inode for it meanwhile.
      req->prealloc_inode->i_state |= ISTATE_CREATING;
      inode = inode_insert5(req->prealloc_inode, (unsigned long)key, ovl_inode_key_test, ovl_inode_key_set, key);
      if (!inode) {
        req->prealloc_inode->i_state &= ~ISTATE_CREATING;
        err = -EEXIST;
        goto fail;
      }
      if (inode != req->prealloc_inode) req->prealloc_inode->i_state &= ~ISTATE_CREATING;
    } else {
      inode = iget5_locked(sb, (unsigned long)key, ovl_inode_key_test, ovl_inode_key_set, key);
      if (!inode) {
        err = -ENOMEM;
        goto fail;
      }
    }
    // A cached hit. The inode already holds its own upper reference and redirect, so the request's
    // duplicates are released; if it stands on other real objects the result is -ESTALE.
    if (!(inode->i_state & ISTATE_NEW)) {
      if (!ovl_inode_matches_real(inode, lower, upper, true)) {
        iput(inode);
        err = -ESTALE;
        goto fail;
      }
      dput(upper);
      kfree(req->redirect);
      req->upper = nullptr;
      req->redirect = nullptr;
      return inode;
    }
    if (!is_dir) nlink = ovl_get_nlink(lower, upper, nlink);
    set_nlink(inode, nlink);
    // Taken from the key, so an inode keyed by its lower one has the same number before and after
    // copy-up.
    ino = key->i_ino;
  } else {
    inode = req->prealloc_inode ? req->prealloc_inode : new_inode(sb);
    if (!inode) {
      err = -ENOMEM;
      goto fail;
    }
    ino = real->i_ino;
    set_nlink(inode, real->i_nlink);
  }
  {
    struct ovl_inode *oi = OVL_I(inode);
    // A preallocated inode was already filled in by ovl_inode_new.
    if (inode != req->prealloc_inode) ovl_fill_inode(inode, mode, real->i_rdev);
    // The reference passes to the inode in the next call; clearing the field prevents a second
    // release.
    req->upper = nullptr;
    ovl_inode_attach(inode, upper, lower, req->lower_data, ino);
    if (upper && is_dir && ovl_dir_attr_is_set(upper, ovl_xattr::impure)) oi->flags |= OVL_I_IMPURE;
    if (req->index) oi->flags |= OVL_I_INDEX;
    if (by_lower) oi->flags |= OVL_I_CONST_INO;
    if (upper || !S_ISREG(mode)) oi->flags |= OVL_I_UPPERDATA;
    // Whiteouts can matter only in a directory merged from several layers or one carrying an
    // origin mark. The query with a null buffer asks just for the length, so an empty attribute
    // counts as present.
    if (is_dir && ((upper && lower) || req->lower_count > 1 ||
                   ovl_getxattr(upper ? upper : lower, ovl_xattr::origin, nullptr, 0) >= 0))
      oi->flags |= OVL_I_WHITEOUTS;
    oi->redirect = req->redirect;
    req->redirect = nullptr;
    // Last step: other lookups that find the hashed inode wait while ISTATE_NEW is set, so they
    // never see it half filled.
    if (inode->i_state & ISTATE_NEW) unlock_new_inode(inode);
  }
  return inode;
fail:
  ovl_warn_ratelimited("failed to get inode (%i)\n", err);
  dput(req->upper);
  req->upper = nullptr;
  return (struct inode *)ERR_PTR(err);
}

// Reserves a layer directory's key in the inode cache. If that directory later turns up inside the
// overlay tree, ovl_get_inode finds the trap under the same key, and as the trap has no real
// objects the match fails with -ESTALE. The trap works only while the returned reference is held.
struct inode *ovl_make_trap_inode(struct super_block *sb, struct dentry *dir) {
  struct inode *key = d_inode(dir);
  if (!d_is_dir(dir)) return (struct inode *)ERR_PTR(-ENOTDIR);
  struct inode *trap = iget5_locked(sb, (unsigned long)key, ovl_inode_key_test, ovl_inode_key_set, key);
  if (!trap) return (struct inode *)ERR_PTR(-ENOMEM);
  // The same directory twice in this mount.
  if (!(trap->i_state & ISTATE_NEW)) {
    iput(trap);
    return (struct inode *)ERR_PTR(-ELOOP);
  }
  trap->i_mode = S_IFDIR;
  trap->i_flags = IF_DEAD;
  unlock_new_inode(trap);
  return trap;
}

bool ovl_is_trap_inode(struct super_block *sb, struct inode *dir) {
  struct inode *trap = ilookup5(sb, (unsigned long)dir, ovl_inode_key_test, dir);
  if (!trap) return false;
  // The dead flag alone is not enough, since an ordinary overlay directory carries it after
  // removal; only a trap also lacks both an upper and a lower object.
  bool is_trap = (trap->i_flags & IF_DEAD) && !ovl_upper_inode_of(trap) && !OVL_I(trap)->lower_inode;
  iput(trap);
  return is_trap;
}
