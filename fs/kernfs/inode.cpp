// Kernfs inodes and attributes: the attribute record of a node (owner,
// times, extended attributes with the limits of "user." ones), inodes
// made from nodes and refreshed from them, the permission, attribute and
// attribute-listing operations, and the extended-attribute handlers.
#include "nolvo/kernel.h"
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/fs_attr.h"
#include "nolvo/fs_perm.h"
#include "nolvo/libfs.h"
#include "nolvo/pagemap.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/timekeeping.h"
#include "kernfs_internal.h"

// Creation of attribute records, with or without the tree mutex held.
static DEFINE_MUTEX(kernfs_iattr_mutex);

// Returns the node's record, or null when it has none and `create` is false or the allocation
// fails. The check and the creation share one hold of kernfs_iattr_mutex, so two callers cannot
// each attach a record to the same node. kernfs_set_attrs and kernfs_iop_setattr arrive here with
// the tree mutex held, while the xattr paths take no tree mutex: the order is tree mutex first,
// this one inside.
struct kernfs_iattrs *kernfs_iattrs_get(struct kernfs_node *kn, bool create) {
  mutex_lock(&kernfs_iattr_mutex);
  if (!kn->attrs && create) {
    // Zeroed memory makes uid 0 and gid 0 the owner until a request sets another.
    struct kernfs_iattrs *attrs = (struct kernfs_iattrs *)kmem_cache_zalloc(kernfs_iattrs_cache, GFP_KERNEL);
    if (attrs) {
      // One clock reading serves all three times, so they start out equal.
      ktime_get_real_ts64(&attrs->access_time);
      attrs->modify_time = attrs->change_time = attrs->access_time;
      simple_xattr_list_init(&attrs->xattrs);
      atomic_set(&attrs->user_xattr_count, 0);
      atomic_set(&attrs->user_xattr_bytes, 0);
      // Attached last, once the list and both counters are ready for use.
      kn->attrs = attrs;
    }
  }
  struct kernfs_iattrs *ret = kn->attrs;
  mutex_unlock(&kernfs_iattr_mutex);
  return ret;
}

// Takes null, so a node that never got a record needs no check by the caller. The attributes go
// first because their list head lies inside the record.
void kernfs_iattrs_free(struct kernfs_iattrs *attrs) {
  if (!attrs) return;
  simple_xattr_list_free(&attrs->xattrs);
  kmem_cache_free(kernfs_iattrs_cache, attrs);
}

// Copies just the fields flagged in `valid`. It takes no tree mutex itself: kernfs_set_attrs and
// kernfs_iop_setattr hold it around the call. The mode lives in the node, not in the record, yet a
// mode-only request still creates a record.
static int kernfs_setattr_locked(struct kernfs_node *kn, const struct attr_request *attr) {
  struct kernfs_iattrs *attrs = kernfs_iattrs_get(kn, true);
  // Tested before any field is written, so a failed allocation leaves the node as it was, its mode
  // included.
  if (!attrs) return -ENOMEM;
  unsigned int valid = attr->valid;
  if (valid & AR_UID) attrs->owner_uid = attr->uid;
  if (valid & AR_GID) attrs->owner_gid = attr->gid;
  if (valid & AR_ATIME) attrs->access_time = attr->atime;
  if (valid & AR_MTIME) attrs->modify_time = attr->mtime;
  if (valid & AR_CTIME) attrs->change_time = attr->ctime;
  if (valid & AR_MODE) kn->mode = attr->mode;
  return 0;
}

int kernfs_set_owner_locked(struct kernfs_node *kn, u32 uid, u32 gid) {
  struct attr_request attr = kernfs_owner_request(uid, gid);
  return kernfs_setattr_locked(kn, &attr);
}

int kernfs_set_attrs(struct kernfs_node *kn, const struct attr_request *attr) {
  mutex_lock(&kernfs_mutex);
  int ret = kernfs_setattr_locked(kn, attr);
  mutex_unlock(&kernfs_mutex);
  return ret;
}

// ---- inodes ---------------------------------------------------------------------------------------

// Under the tree mutex: the inode takes what the node says now.
static void kernfs_refresh_inode(struct kernfs_node *kn, struct inode *inode) {
  // Without a record the inode keeps the owner and times it already has; the mode is taken from
  // the node either way.
  struct kernfs_iattrs *attrs = kn->attrs;
  inode->i_mode = kn->mode;
  if (attrs) {
    inode->i_uid = attrs->owner_uid;
    inode->i_gid = attrs->owner_gid;
    inode->i_atime = attrs->access_time;
    inode->i_mtime = attrs->modify_time;
    inode->i_ctime = attrs->change_time;
  }
  // Two links stand for the directory's entry in its parent and its own "."; each subdirectory
  // adds one through its "..". With 3 subdirectories the count is 5.
  if (kernfs_type(kn) == KERNFS_DIR) set_nlink(inode, (unsigned int)(kn->dir.subdir_count + 2));
}

static const struct aops kernfs_aops = {
    .readpage = simple_readpage,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

// Fills an inode that iget_locked has just made and still holds locked. The reference taken on the
// node belongs to the inode, and kernfs_inode_evict gives it back, so i_private stays valid for
// the inode's whole life.
static void kernfs_init_inode(struct kernfs_node *kn, struct inode *inode) {
  kernfs_get(kn);
  inode->i_private = kn;
  inode->i_mapping->aops = &kernfs_aops;
  // The default table; directories and links replace it in the switch below, plain files keep it.
  inode->i_op = &kernfs_file_iops;
  inode->i_generation = kernfs_gen(kn);
  inode->i_mode = kn->mode;
  // Start values for a node without a record. They must precede the refresh, which overwrites them
  // with the recorded times when there are some.
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
  kernfs_refresh_inode(kn, inode);
  switch (kernfs_type(kn)) {
  case KERNFS_DIR:
    inode->i_op = &kernfs_dir_iops;
    inode->i_fop = &kernfs_dir_fops;
    // Comes after the directory tables are set, since the helper installs its own in their place.
    if (kn->flags & KERNFS_EMPTY_DIR) inode_make_empty_dir(inode);
    break;
  case KERNFS_FILE:
    inode->i_size = kn->file.file_size;
    inode->i_fop = &kernfs_file_fops;
    break;
  case KERNFS_LINK:
    inode->i_op = &kernfs_link_iops;
    break;
  default:
    BUG();
  }
  // Last step: others looking up the same inode number wait until the inode is unlocked, and so
  // find it complete.
  unlock_new_inode(inode);
}

// One inode per node id and superblock: iget_locked returns the cached inode or a new one marked
// ISTATE_NEW, and only the new one is filled in. Null means that no inode could be had.
struct inode *kernfs_inode_get(struct super_block *sb, struct kernfs_node *kn) {
  struct inode *inode = iget_locked(sb, kernfs_ino(kn));
  if (inode && (inode->i_state & ISTATE_NEW)) kernfs_init_inode(kn, inode);
  return inode;
}

// The node reference is dropped last, after the pages are gone and the inode is cleared.
void kernfs_inode_evict(struct inode *inode) {
  struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
  truncate_inode_pages_final(&inode->i_data);
  clear_inode(inode);
  kernfs_put(kn);
}

// ---- inode operations -----------------------------------------------------------------------------

int kernfs_iop_permission(struct inode *inode, int mask) {
  // A lock-free walk cannot take the tree mutex: it retries in reference mode.
  if (mask & AM_NOT_BLOCK) return -ECHILD;
  struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
  mutex_lock(&kernfs_mutex);
  // Node attributes can change without going through this inode, as kernfs_set_attrs does, so they
  // are copied in before the mode and owner are judged.
  kernfs_refresh_inode(kn, inode);
  mutex_unlock(&kernfs_mutex);
  return generic_permission(inode, mask);
}

int kernfs_iop_getattr(const struct path *path, struct stat_record *stat, u32 request_mask,
                              unsigned int query_flags) {
  struct inode *inode = d_inode(path->dentry);
  struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
  mutex_lock(&kernfs_mutex);
  // The same refresh as for permission checks, so that stat reports the node's present state and
  // not what the inode last held.
  kernfs_refresh_inode(kn, inode);
  mutex_unlock(&kernfs_mutex);
  generic_fillattr(inode, stat);
  return 0;
}

int kernfs_iop_setattr(struct dentry *dentry, struct attr_request *attr) {
  struct inode *inode = d_inode(dentry);
  struct kernfs_node *kn = inode ? (struct kernfs_node *)inode->i_private : nullptr;
  if (!kn) return -EINVAL;
  mutex_lock(&kernfs_mutex);
  // The order matters: setattr_prepare may refuse the request before anything changes, then the
  // node takes the values, and the inode follows only if the node did. Were the node skipped, the
  // next refresh would undo the change in the inode.
  int error = setattr_prepare(dentry, attr);
  if (!error) error = kernfs_setattr_locked(kn, attr);
  // The size of a kernfs file is the node's business: a size change is ignored.
  if (!error) setattr_copy(inode, attr);
  mutex_unlock(&kernfs_mutex);
  return error;
}

ssize_t kernfs_iop_listxattr(struct dentry *dentry, char *buf, size_t size) {
  struct inode *inode = d_inode(dentry);
  struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
  // Listing creates the record when there is none, so an allocation failure shows up here as
  // -ENOMEM.
  struct kernfs_iattrs *attrs = kernfs_iattrs_get(kn, true);
  if (!attrs) return -ENOMEM;
  return simple_xattr_list_names(inode, &attrs->xattrs, buf, size);
}

const struct inode_ops kernfs_file_iops = {
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

// ---- extended attributes --------------------------------------------------------------------------

int kernfs_xattr_read(struct kernfs_node *kn, const char *name, void *value, size_t size) {
  // Reading never creates a record: a node without one has no attributes, hence -ENODATA.
  struct kernfs_iattrs *attrs = kernfs_iattrs_get(kn, false);
  if (!attrs) return -ENODATA;
  return simple_xattr_lookup_copy(&attrs->xattrs, name, value, size);
}

// Stores under the full name without any limit and leaves the "user." counters alone; the null
// last argument says that the size of a replaced value is not wanted.
int kernfs_xattr_write(struct kernfs_node *kn, const char *name, const void *value, size_t size, int flags) {
  struct kernfs_iattrs *attrs = kernfs_iattrs_get(kn, true);
  if (!attrs) return -ENOMEM;
  return simple_xattr_store(&attrs->xattrs, name, value, size, flags, nullptr);
}

static int kernfs_xattr_plain_get(const struct xattr_ns_handler *handler, struct dentry *dentry, struct inode *inode,
                                  const char *suffix, void *value, size_t size) {
  struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
  // The handler gets the name without its prefix. The full name is restored because all three
  // namespaces share one list per node, where "trusted.a" and "user.a" must stay apart.
  return kernfs_xattr_read(kn, xattr_full_name(handler, suffix), value, size);
}

static int kernfs_xattr_plain_set(const struct xattr_ns_handler *handler, struct dentry *dentry, struct inode *inode,
                                  const char *suffix, const void *value, size_t size, int flags) {
  struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
  return kernfs_xattr_write(kn, xattr_full_name(handler, suffix), value, size, flags);
}

// "user." attributes count against 128 names and 131072 bytes of values
// per node; the totals always describe what is stored.
static int kernfs_user_xattr_add(struct kernfs_iattrs *attrs, const char *name, const void *value, size_t size,
                                 int flags) {
  // Both counters are charged before the store and corrected afterwards, so parallel writers
  // cannot together pass a limit. A replacement is charged like a new name at first: with 128
  // names stored the count reaches 129 and the call ends in -ENOSPC.
  atomic_t *count = &attrs->user_xattr_count, *bytes = &attrs->user_xattr_bytes;
  ssize_t removed = -1;
  int ret = -ENOSPC;
  if (atomic_inc_return(count) > KERNFS_USER_XATTR_COUNT_LIMIT) goto undo_count;
  // A value larger than the whole allowance never fits (and could not be added up).
  if (size > KERNFS_USER_XATTR_BYTES_LIMIT) goto undo_count;
  // With 131000 bytes stored, a value of 100 gives 131100, above 131072: the 100 bytes and the
  // count are taken back.
  if (atomic_add_return((int)size, bytes) > KERNFS_USER_XATTR_BYTES_LIMIT) goto undo_bytes;
  // `removed` stays -1 when no old value was replaced, and otherwise receives the old value's
  // size.
  ret = simple_xattr_store(&attrs->xattrs, name, value, size, flags, &removed);
  if (!ret && removed < 0) return 0;  // a new attribute keeps both increments
  // A replaced value gives back its own size and its count.
  if (!ret) size = (size_t)removed;
// Reached with `size` set to what must be returned. Replacing 100 bytes by 300 adds 300 and
// subtracts 100, a net 200, with the count unchanged. After a failed store the full new size goes
// back. Control then falls through to the count.
undo_bytes:
  atomic_sub((int)size, bytes);
undo_count:
  atomic_dec(count);
  return ret;
}

static int kernfs_user_xattr_remove(struct kernfs_iattrs *attrs, const char *name, int flags) {
  ssize_t removed = -1;
  int ret = simple_xattr_store(&attrs->xattrs, name, nullptr, 0, flags, &removed);
  // The counters move only if something was really removed; a missing name leaves `removed` at -1.
  // An empty value has size 0 and still gives back its count.
  if (removed >= 0) {
    atomic_sub((int)removed, &attrs->user_xattr_bytes);
    atomic_dec(&attrs->user_xattr_count);
  }
  return ret;
}

static int kernfs_xattr_user_set(const struct xattr_ns_handler *handler, struct dentry *dentry, struct inode *inode,
                                 const char *suffix, const void *value, size_t size, int flags) {
  struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
  // Only writing and removing depend on the tree's flag; reads go through the plain getter.
  if (!(kernfs_tree_of(kn)->flags & KERNFS_TREE_USER_XATTR)) return -EOPNOTSUPP;
  struct kernfs_iattrs *attrs = kernfs_iattrs_get(kn, true);
  if (!attrs) return -ENOMEM;
  const char *name = xattr_full_name(handler, suffix);
  // A null value means removal. An empty value with a non-null pointer is stored and counts as a
  // name.
  if (value) return kernfs_user_xattr_add(attrs, name, value, size, flags);
  return kernfs_user_xattr_remove(attrs, name, flags);
}

static const struct xattr_ns_handler kernfs_trusted_xattr_handler = {
    .prefix = XATTR_TRUSTED_PREFIX,
    .get = kernfs_xattr_plain_get,
    .set = kernfs_xattr_plain_set,
};

static const struct xattr_ns_handler kernfs_security_xattr_handler = {
    .prefix = XATTR_SECURITY_PREFIX,
    .get = kernfs_xattr_plain_get,
    .set = kernfs_xattr_plain_set,
};

static const struct xattr_ns_handler kernfs_user_xattr_handler = {
    .prefix = XATTR_USER_PREFIX,
    .get = kernfs_xattr_plain_get,
    .set = kernfs_xattr_user_set,
};

// The list ends with null; kernfs_fill_super hangs it on each new superblock.
const struct xattr_ns_handler *const kernfs_xattr_handlers[] = {
    &kernfs_trusted_xattr_handler,
    &kernfs_security_xattr_handler,
    &kernfs_user_xattr_handler,
    nullptr,
};
