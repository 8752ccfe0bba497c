// POSIX access-control lists: the in-memory record, its checks and its
// relation to the mode bits, the per-inode cache, chmod and creation, and
// the little-endian attribute form of "system.posix_acl_access" and
// "system.posix_acl_default".
#pragma once

#include "nolvo/gfp.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/types.h"

struct inode;
struct dentry;
struct user_namespace;
struct xattr_ns_handler;

// The two ACL slots of an inode.
enum : int { ACL_TYPE_ACCESS = 0x8000, ACL_TYPE_DEFAULT = 0x4000 };

// Entry tags, in their canonical order.
enum : u16 {
  ACL_USER_OBJ = 0x01,
  ACL_USER = 0x02,
  ACL_GROUP_OBJ = 0x04,
  ACL_GROUP = 0x08,
  ACL_MASK = 0x10,
  ACL_OTHER = 0x20,
};
enum : u16 { ACL_READ = 4, ACL_WRITE = 2, ACL_EXECUTE = 1 };

struct acl_entry {
  u16 tag;
  u16 perm;
  u32 id;  // kernel uid (ACL_USER) or kernel gid (ACL_GROUP)
};

// Reference-counted; never modified once shared (chmod and creation work on copies).
struct posix_acl {
  refcount_t refcount;
  struct rcu_entry rcu;
  u32 count;
  struct acl_entry entries[];
};

// The attribute form: a version word, then 8 bytes per entry, little-endian.
#define POSIX_ACL_XATTR_VERSION 2u
struct posix_acl_xattr_header {
  u32 version;
};
struct posix_acl_xattr_entry {
  u16 tag;
  u16 perm;
  u32 id;
};
static_assert(sizeof(struct posix_acl_xattr_header) == 4);
static_assert(sizeof(struct posix_acl_xattr_entry) == 8);
static inline size_t posix_acl_xattr_size(u32 count) { return 4 + 8 * (size_t)count; }

#define XATTR_NAME_POSIX_ACL_ACCESS "system.posix_acl_access"
#define XATTR_NAME_POSIX_ACL_DEFAULT "system.posix_acl_default"

// Objects.
void posix_acl_init(struct posix_acl *acl, u32 count);
struct posix_acl *posix_acl_alloc(u32 count, gfp_t flags);
struct posix_acl *posix_acl_copy(const struct posix_acl *acl, gfp_t flags);
// A three-entry ACL equal to the mode, or ERR_PTR(-ENOMEM).
struct posix_acl *posix_acl_from_mode(unsigned int mode, gfp_t flags);
static inline struct posix_acl *posix_acl_dup(struct posix_acl *acl) {
  if (acl) refcount_inc(&acl->refcount);
  return acl;
}
void posix_acl_put(struct posix_acl *acl);
// The same as posix_acl_put (the name the inode and permission code use).
void posix_acl_release(struct posix_acl *acl);

// Checks and the mode relation.
int posix_acl_valid(struct user_namespace *ns, const struct posix_acl *acl);
int posix_acl_equiv_mode(const struct posix_acl *acl, unsigned int *mode);
int posix_acl_update_mode(struct inode *inode, unsigned int *mode, struct posix_acl **acl);
// The ACL part of the permission check: 0, -EACCES or -EIO.
int posix_acl_check_access(struct inode *inode, const struct posix_acl *acl, int mask);

// The cache.  Slots hold null, an ACL (one reference), ACL_NOT_CACHED or a
// fill sentinel (the filling task's address + 1); odd values mean "not cached".
struct posix_acl *get_cached_acl(struct inode *inode, int type);
// The raw slot value without a reference (lock-free checks).
struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type);
void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl);
void forget_cached_acl(struct inode *inode, int type);
void forget_all_cached_acls(struct inode *inode);
// The ACL with a reference, null, or an error pointer; fills the cache.
struct posix_acl *get_acl(struct inode *inode, int type);

// Changing ACLs.
int set_posix_acl(struct inode *inode, int type, struct posix_acl *acl);
int posix_acl_chmod(struct inode *inode, unsigned int mode);
int __posix_acl_chmod(struct posix_acl **acl, gfp_t flags, unsigned int mode);
int posix_acl_create(struct inode *dir, unsigned int *mode, struct posix_acl **default_acl, struct posix_acl **acl);
int __posix_acl_create(struct posix_acl **acl, gfp_t flags, unsigned int *mode);
int simple_acl_store(struct inode *inode, struct posix_acl *acl, int type);
int simple_acl_init_for_new_inode(struct inode *dir, struct inode *inode);

// The attribute form.
int posix_acl_to_xattr(struct user_namespace *ns, const struct posix_acl *acl, void *buffer, size_t size);
struct posix_acl *posix_acl_from_xattr(struct user_namespace *ns, const void *value, size_t size);
void acl_xattr_ids_to_init_ns(void *value, size_t size);
void acl_xattr_ids_to_caller_ns(void *value, size_t size);

// The two attribute handlers (their flags hold the ACL type).
extern const struct xattr_ns_handler posix_acl_access_xattr_handler;
extern const struct xattr_ns_handler posix_acl_default_xattr_handler;
