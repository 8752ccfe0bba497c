// File notification: the hooks the caches call.
#pragma once

struct inode;

// The inode lost its last link and its last dentry: FSN_DELETE_SELF to its watchers.
void fsnotify_hook_inode_removed(struct inode *inode);
// The inode is being destroyed: its marks go.
void __fsnotify_inode_delete(struct inode *inode);

struct dentry;
// The attributes of the dentry's inode changed (the AR_* bits of the request).
void fsnotify_hook_attr_change(struct dentry *dentry, unsigned int valid);
// An entry was created in the directory.
void fsnotify_hook_create(struct inode *dir, struct dentry *dentry);
