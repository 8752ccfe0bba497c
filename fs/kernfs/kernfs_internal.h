// What the parts of kernfs share: the tree mutex, the attribute record,
// the mount record, the inode and superblock tables and the steps one
// part calls in another.
#pragma once

#include "nolvo/fs.h"
#include "nolvo/kernfs.h"
#include "nolvo/time.h"
#include "nolvo/xattr.h"

struct inode_ops;
struct file_ops;
struct super_ops;
struct dentry_ops;

// The one lock of every change of every tree.
extern struct mutex kernfs_mutex;

// Owner, times and extended attributes of a node that needs them.
struct kernfs_iattrs {
  u32 owner_uid, owner_gid;
  struct sec_nsec64 access_time, modify_time, change_time;
  struct simple_xattr_list xattrs;
  atomic_t user_xattr_count;
  atomic_t user_xattr_bytes;
};

#define KERNFS_USER_XATTR_COUNT_LIMIT 128
#define KERNFS_USER_XATTR_BYTES_LIMIT 131072

// One mounted instance of a tree.
struct kernfs_mount_info {
  struct super_block *sb;
  struct kernfs_tree *tree;
  const void *ns_tag;
  struct list_head mount_link;  // in the tree's supers
};

static inline struct kernfs_mount_info *kernfs_info(struct super_block *sb) {
  return (struct kernfs_mount_info *)sb->s_fs_private;
}

extern struct kmem_cache *kernfs_node_cache, *kernfs_iattrs_cache;

// ---- the tree (dir.cpp) ---------------------------------------------------------------------------

// Lookup under the tree mutex, without a reference.
struct kernfs_node *kernfs_lookup_child(struct kernfs_node *parent, const char *name, const void *ns_tag);
static inline bool kernfs_ns_enabled(const struct kernfs_node *kn) { return kn->flags & KERNFS_NS; }
// The directory of a node: itself for a directory, else its parent.
static inline struct kernfs_node *kernfs_dir_of(struct kernfs_node *kn) {
  return kernfs_type(kn) == KERNFS_DIR ? kn : kn->parent;
}
// The first live child at or after `pos` in order (with the tag), or null.
struct kernfs_node *kernfs_child_from(struct rb_tree_node *pos, const void *ns_tag, bool tagged);
static inline struct kernfs_node *kernfs_sibling_node(struct rb_tree_node *n) {
  return n ? rb_entry(n, struct kernfs_node, sibling_link) : nullptr;
}

// The node an inode of a kernfs instance stands for.
static inline struct kernfs_node *kernfs_node_of_inode(struct inode *inode) {
  return (struct kernfs_node *)inode->i_private;
}

// ---- attributes (inode.cpp) -----------------------------------------------------------------------

// The node's attribute record, made when absent and `create` is set.
struct kernfs_iattrs *kernfs_iattrs_get(struct kernfs_node *kn, bool create);
// Owner and group of a node, without the tree mutex (node allocation).
int kernfs_set_owner_locked(struct kernfs_node *kn, u32 uid, u32 gid);
// Stamps a directory's change and modification times, when it has attributes.
void kernfs_touch_dir(struct kernfs_node *parent);
void kernfs_iattrs_free(struct kernfs_iattrs *attrs);
struct inode *kernfs_inode_get(struct super_block *sb, struct kernfs_node *kn);
void kernfs_inode_evict(struct inode *inode);
extern const struct xattr_ns_handler *const kernfs_xattr_handlers[];
// The slots every kind of node has.
struct attr_request;
struct stat_record;
struct path;
int kernfs_iop_permission(struct inode *inode, int mask);
int kernfs_iop_setattr(struct dentry *dentry, struct attr_request *attr);
int kernfs_iop_getattr(const struct path *path, struct stat_record *stat, u32 request_mask, unsigned int flags);
ssize_t kernfs_iop_listxattr(struct dentry *dentry, char *buf, size_t size);

// ---- open files (file.cpp) ------------------------------------------------------------------------

extern const struct file_ops kernfs_file_fops;
// Unmaps and releases the open files of a node being removed (tree mutex not held).
void kernfs_drain_open_handles(struct kernfs_node *kn);
// Drops a handle (or, with none, a temporary count) from the node's open set.
void kernfs_open_set_put(struct kernfs_node *kn, struct kernfs_file_handle *of);

// ---- directories and links (inode.cpp, symlink.cpp) -----------------------------------------------

extern const struct inode_ops kernfs_dir_iops, kernfs_file_iops, kernfs_link_iops;
extern const struct file_ops kernfs_dir_fops;
extern const struct dentry_ops kernfs_dentry_ops;

// ---- mounts (mount.cpp) ---------------------------------------------------------------------------

extern const struct super_ops kernfs_super_ops;
