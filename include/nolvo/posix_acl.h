// POSIX access-control lists: what the permission checks ask of them.
#pragma once

struct inode;
struct posix_acl;

// The two ACL slots of an inode.
enum : int { ACL_TYPE_ACCESS = 0x8000, ACL_TYPE_DEFAULT = 0x4000 };

// The raw slot value without a reference (lock-free checks): an ACL, null or ACL_NOT_CACHED.
struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type);
// The ACL with a reference, null, or an error pointer.
struct posix_acl *get_acl(struct inode *inode, int type);
// The ACL part of the permission check: 0, -EACCES or -EIO.
int posix_acl_check_access(struct inode *inode, const struct posix_acl *acl, int mask);
void posix_acl_release(struct posix_acl *acl);
