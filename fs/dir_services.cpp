// What the directory-changing operations call of later services
// (notification), in their smallest forms.
#include "nolvo/fs.h"
#include "nolvo/fsnotify.h"

// Smallest form: no notification group exists yet, so no one hears of the new directory.
void fsnotify_hook_mkdir(struct inode *dir, struct dentry *dentry) {}

// Smallest form: no notification group exists yet, so no one hears of the new link.
void fsnotify_hook_link(struct inode *dir, struct inode *inode, struct dentry *new_dentry) {}

// Smallest form: no notification group exists yet, so no one hears of the change.
void fsnotify_hook_inode_attrib(struct inode *inode) {}

// Smallest form: no notification group exists yet, so no one hears of the removal.
void fsnotify_hook_delete(struct inode *dir, struct dentry *dentry, bool isdir) {}

// Smallest form: no notification group exists yet, so no one hears of the rename.
void fsnotify_hook_move(struct inode *old_dir, struct inode *new_dir, const struct hashed_name *old_name, bool isdir,
                        struct inode *target, struct dentry *moved) {}
