// What the path walk, the permission checks, attribute changes and opens
// call of later services (ACLs) in their smallest forms.
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/filelock.h"
#include "nolvo/fs.h"
#include "nolvo/fs_attr.h"
#include "nolvo/fsnotify.h"
#include "nolvo/pagemap.h"
#include "nolvo/posix_acl.h"
#include "nolvo/writeback.h"

// Smallest form: no inode carries a POSIX ACL before ACLs exist (none cached, so the mode bits decide).
struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type) { return nullptr; }

// Smallest form: no inode carries a POSIX ACL before ACLs exist (none).
struct posix_acl *get_acl(struct inode *inode, int type) { return nullptr; }

// Smallest form: never reached while no ACL exists; refuses (-EACCES) so that only the overrides could pass.
int posix_acl_check_access(struct inode *inode, const struct posix_acl *acl, int mask) { return -EACCES; }

