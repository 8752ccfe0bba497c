// What the dentry and inode caches call of services that come with later
// subsystems (ACLs), in their smallest forms, and the table of
// character-device inodes.
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fsnotify.h"
#include "nolvo/cdev.h"
#include "inode_internal.h"


// Smallest form: no ACL is cached before ACLs exist, so none is ever released.
void posix_acl_release(struct posix_acl *acl) {}

const struct file_ops chrdev_default_file_ops = {.open = chrdev_file_open};
