// File notification: the hooks the caches call.
#pragma once

struct inode;

// The inode lost its last link and its last dentry: FSN_DELETE_SELF to its watchers.
void fsnotify_hook_inode_removed(struct inode *inode);
// The inode is being destroyed: its marks go.
void __fsnotify_inode_delete(struct inode *inode);
