// What the dentry and inode caches call of services that come with later
// subsystems (ACLs and block devices), in
// their smallest forms.
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fsnotify.h"
#include "nolvo/cdev.h"
#include "inode_internal.h"


// Smallest form: no ACL is cached before ACLs exist, so none is ever released.
void posix_acl_release(struct posix_acl *acl) {}

// Smallest form: no block device is attached to inodes before block devices exist.
void inode_forget_bdev(struct inode *inode) { inode->i_bdev = nullptr; }

// Smallest form: no block device can be opened before block devices exist (-ENXIO).
int bdev_file_open(struct inode *inode, struct file *file) { return -ENXIO; }

const struct file_ops chrdev_default_file_ops = {.open = chrdev_file_open};
const struct file_ops bdev_file_ops = {.open = bdev_file_open};
