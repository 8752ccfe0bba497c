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

struct hashed_name;
// A directory was made in dir (FSN_CREATE with FSN_IS_DIR).
void fsnotify_hook_mkdir(struct inode *dir, struct dentry *dentry);
// A hard link to inode was made as new_dentry in dir: FSN_ATTRIB on the inode, FSN_CREATE on dir.
void fsnotify_hook_link(struct inode *dir, struct inode *inode, struct dentry *new_dentry);
// FSN_ATTRIB on the inode (its link count changed).
void fsnotify_hook_inode_attrib(struct inode *inode);
// The entry went from dir (FSN_DELETE, with FSN_IS_DIR for a directory).
void fsnotify_hook_delete(struct inode *dir, struct dentry *dentry, bool isdir);
// A rename: FSN_MOVED_FROM on old_dir with the old name and FSN_MOVED_TO on new_dir with the new one, sharing a
// cookie; FSN_ATTRIB on a replaced target and FSN_MOVE_SELF on the moved inode.
void fsnotify_hook_move(struct inode *old_dir, struct inode *new_dir, const struct hashed_name *old_name, bool isdir,
                        struct inode *target, struct dentry *moved);
