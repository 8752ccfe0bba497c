// File notification: the event bits, the reporting calls and the hooks the
// VFS calls after each operation that a watcher may want to hear about.
#pragma once

#include "nolvo/types.h"

struct dentry;
struct file;
struct hashed_name;
struct inode;
struct mount;
struct path;
struct super_block;

// Event bits (group, mark, object and event masks share them).
enum : u32 {
  FSN_ACCESS = 0x00000001,
  FSN_MODIFY = 0x00000002,
  FSN_ATTRIB = 0x00000004,
  FSN_CLOSE_WRITE = 0x00000008,
  FSN_CLOSE_NOWRITE = 0x00000010,
  FSN_OPEN = 0x00000020,
  FSN_MOVED_FROM = 0x00000040,
  FSN_MOVED_TO = 0x00000080,
  FSN_CREATE = 0x00000100,
  FSN_DELETE = 0x00000200,
  FSN_DELETE_SELF = 0x00000400,
  FSN_MOVE_SELF = 0x00000800,
  FSN_OPEN_EXEC = 0x00001000,
  FSN_UNMOUNT = 0x00002000,
  FSN_OVERFLOW = 0x00004000,
  FSN_WATCH_REMOVED = 0x00008000,
  FSN_OPEN_PERM = 0x00010000,
  FSN_ACCESS_PERM = 0x00020000,
  FSN_OPEN_EXEC_PERM = 0x00040000,
  FSN_SKIP_UNLINKED = 0x04000000,
  FSN_ON_CHILD = 0x08000000,
  FSN_SAME_DIR_RENAME = 0x10000000,
  FSN_MULTISHOT = 0x20000000,
  FSN_IS_DIR = 0x40000000,
  FSN_ONE_SHOT = 0x80000000,
};
// Every event (bits 0-18 and the same-directory rename bit), the permission
// events, and the events that can happen on a child of a watched directory.
constexpr u32 FSN_ALL_EVENTS = 0x1007ffff;
constexpr u32 FSN_PERM_EVENTS = 0x00070000;
constexpr u32 FSN_CHILD_EVENTS = 0x0007103f;
constexpr u32 FSN_CLOSE = FSN_CLOSE_WRITE | FSN_CLOSE_NOWRITE;

// What the data argument of fsnotify is.
enum fsnotify_data_kind : int { FSN_DATA_NONE = 0, FSN_DATA_PATH = 1, FSN_DATA_INODE = 2 };

// Reports an event: 0, or for a permission event the first non-zero answer.
// Without `inode` the event is about an entry of `dir`; with `inode` and
// FSN_ON_CHILD in the mask, `dir` is its parent and `name` its entry name.
int fsnotify(u32 mask, const void *data, int data_kind, struct inode *dir, const struct hashed_name *name,
             struct inode *inode, u32 cookie);
// An event on a file, told to the file and, when it watches its children, to its parent.
int __fsnotify_parent(struct dentry *dentry, u32 mask, const void *data, int data_kind);
// The next rename cookie (the first is 1).
u32 fsnotify_get_cookie(void);
// Mark teardown for an inode, a mount and a superblock.
void __fsnotify_inode_delete(struct inode *inode);
void fsnotify_vfsmount_delete(struct mount *mnt);
void fsnotify_sb_delete(struct super_block *sb);
// Sets the DF_PARENT_WATCHED flags of the directory's children after its mask changed.
void fsnotify_update_children_flags(struct inode *dir);

// ---- hooks ----
void fsnotify_hook_access(struct file *file);
void fsnotify_hook_modify(struct file *file);
void fsnotify_hook_open(struct file *file);
void fsnotify_hook_close(struct file *file);
// The inode lost its last link and its last dentry: FSN_DELETE_SELF to its watchers, then its marks go.
void fsnotify_hook_inode_removed(struct inode *inode);
// The attributes of the dentry's inode changed (the AR_* bits of the request).
void fsnotify_hook_attr_change(struct dentry *dentry, unsigned int valid);
// An extended attribute was set or removed.
void fsnotify_hook_xattr(struct dentry *dentry);
// An entry was created in the directory.
void fsnotify_hook_create(struct inode *dir, struct dentry *dentry);
// A directory was made in dir (FSN_CREATE with FSN_IS_DIR).
void fsnotify_hook_mkdir(struct inode *dir, struct dentry *dentry);
// A hard link to inode was made as new_dentry in dir: FSN_ATTRIB on the inode, FSN_CREATE on dir.
void fsnotify_hook_link(struct inode *dir, struct inode *inode, struct dentry *new_dentry);
// FSN_ATTRIB on the inode (its link count changed).
void fsnotify_hook_inode_attrib(struct inode *inode);
// The entry went from dir (FSN_DELETE, with FSN_IS_DIR for a directory).
void fsnotify_hook_delete(struct inode *dir, struct dentry *dentry, bool isdir);
// FSN_ATTRIB on the inode for an unlink, then FSN_DELETE to dir; FSN_DELETE with FSN_IS_DIR for rmdir.
void fsnotify_hook_unlink(struct inode *dir, struct dentry *dentry);
void fsnotify_hook_rmdir(struct inode *dir, struct dentry *dentry);
// A rename: FSN_MOVED_FROM on old_dir with the old name and FSN_MOVED_TO on new_dir with the new one, sharing a
// cookie; FSN_ATTRIB on a replaced target and FSN_MOVE_SELF on the moved inode.
void fsnotify_hook_move(struct inode *old_dir, struct inode *new_dir, const struct hashed_name *old_name, bool isdir,
                        struct inode *target, struct dentry *moved);
// A pseudo filesystem's node changed behind a dentry-less inode: FSN_MODIFY on it and to its watched parent.
void fsnotify_hook_inode_modify(struct inode *inode, struct inode *dir, const struct hashed_name *name);
