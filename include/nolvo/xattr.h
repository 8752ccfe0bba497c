// Extended attributes: the handler records a filesystem lists in its
// superblock, one per namespace prefix or exact name, and the in-memory
// attribute lists of memory-backed filesystems (name and value pairs kept
// per inode under a lock of their own).
#pragma once

#include "nolvo/list.h"
#include "nolvo/spinlock.h"
#include "nolvo/gfp.h"
#include "nolvo/types.h"

struct dentry;
struct inode;

#define XATTR_CREATE 0x1   // fail with -EEXIST when the name exists
#define XATTR_REPLACE 0x2  // fail with -ENODATA when it does not

#define XATTR_NAME_MAX 255
#define XATTR_SIZE_MAX 65536
#define XATTR_LIST_MAX 65536

#define XATTR_SECURITY_PREFIX "security."
#define XATTR_SYSTEM_PREFIX "system."
#define XATTR_TRUSTED_PREFIX "trusted."
#define XATTR_USER_PREFIX "user."

struct xattr_ns_handler {
  const char *name;    // exact full name served (when prefix is null)
  const char *prefix;  // namespace prefix served
  int flags;           // the handler's own
  bool (*list)(struct dentry *dentry);  // null: always listed
  // `name` is what follows the prefix.  With no buffer or size 0, the length only.
  int (*get)(const struct xattr_ns_handler *handler, struct dentry *dentry, struct inode *inode, const char *name,
             void *buffer, size_t size);
  // A null value removes.
  int (*set)(const struct xattr_ns_handler *handler, struct dentry *dentry, struct inode *inode, const char *name,
             const void *value, size_t size, int flags);
};

// The full name from the part after the handler's key.
const char *xattr_full_name(const struct xattr_ns_handler *handler, const char *name);

// ---- the filesystem-independent layer -------------------------------------------------------------
// Each returns 0 or a size on success, a negative error otherwise.

// The handler for *name (advanced past a prefix key), or an error pointer:
// -EOPNOTSUPP when none serves it, -EINVAL for a bare prefix, -EIO for a bad inode.
const struct xattr_ns_handler *xattr_handler_resolve(struct inode *inode, const char **name);
// The namespace rules for reading (AM_READ) or writing (AM_WRITE) the name.
int xattr_access_check(struct inode *inode, const char *name, int mask);
// Unchecked handler calls.
int __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *buffer, size_t size);
int __vfs_setxattr(struct dentry *dentry, struct inode *inode, const char *name, const void *value, size_t size,
                   int flags);
int __vfs_removexattr(struct dentry *dentry, const char *name);
// A set without access checks, reported to file notification.
int xattr_set_noperm(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
// Checked set and removal under the caller's inode lock; -EWOULDBLOCK with
// *delegated set (referenced) when a delegation must be broken first.
int __vfs_setxattr_locked(struct dentry *dentry, const char *name, const void *value, size_t size, int flags,
                          struct inode **delegated);
int __vfs_removexattr_locked(struct dentry *dentry, const char *name, struct inode **delegated);
// The checked calls; set and remove take the inode lock themselves.
int vfs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
int vfs_removexattr(struct dentry *dentry, const char *name);
int vfs_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size);
// A checked get into *buffer, grown (and zeroed) to fit when `known` is too small.
int xattr_get_alloc(struct dentry *dentry, const char *name, char **buffer, size_t known, gfp_t gfp);
ssize_t vfs_listxattr(struct dentry *dentry, char *buffer, size_t size);
// The names of the superblock's exact-name handlers that list themselves.
ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t size);
// 0 when a handler key begins with `prefix`, else -EOPNOTSUPP (-EIO for a bad inode).
int xattr_supported_namespace(struct inode *inode, const char *prefix);
// Unchecked read and removal of an inode's attribute for kernel users
// (file capabilities), through one of its dentries.
int vfs_xattr_read_inode(struct inode *inode, const char *name, void *buf, size_t size);
int vfs_xattr_remove_inode(struct inode *inode, const char *name);

// ---- in-memory lists ----------------------------------------------------------------------------

struct simple_xattr_list {
  struct list_head head;
  spinlock_t lock;
};

struct simple_xattr_entry {
  struct list_head list;
  char *name;  // the full name, a private copy
  u32 size;
  char value[];
};

static inline void simple_xattr_list_init(struct simple_xattr_list *l) {
  INIT_LIST_HEAD(&l->head);
  spin_lock_init(&l->lock);
}
// An entry with a copy of the value (no name yet), or null.
struct simple_xattr_entry *simple_xattr_new(const void *value, size_t size);
void simple_xattr_entry_free(struct simple_xattr_entry *e);
// The value's size, the value copied when buf is given: -ENODATA when
// absent, -ERANGE when buf is too small.
int simple_xattr_lookup_copy(struct simple_xattr_list *l, const char *name, void *buf, size_t size);
// Create, replace or (value null) remove; *removed_size (when given) is the
// size of the value replaced or removed, else -1.
int simple_xattr_store(struct simple_xattr_list *l, const char *name, const void *value, size_t size, int flags,
                       ssize_t *removed_size);
// The names, each with its zero byte (trusted ones only for an
// administrator): the bytes written or needed, or -ERANGE.
ssize_t simple_xattr_list_names(struct inode *inode, struct simple_xattr_list *l, char *buffer, size_t size);
void simple_xattr_add(struct simple_xattr_list *l, struct simple_xattr_entry *e);
// Frees every entry.
void simple_xattr_list_free(struct simple_xattr_list *l);
