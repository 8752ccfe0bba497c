// Extended attributes: the handler records a filesystem lists in its
// superblock, one per namespace prefix or exact name, and the in-memory
// attribute lists of memory-backed filesystems (name and value pairs kept
// per inode under a lock of their own).
#pragma once

#include "nolvo/list.h"
#include "nolvo/spinlock.h"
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
