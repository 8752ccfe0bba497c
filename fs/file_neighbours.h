// Services of later parts of the file layer that open files, descriptor
// tables and file I/O call: notification, epoll, locks and leases,
// directory notification and character devices.
// Declared here until their owners have headers of their own.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/types.h"

struct file;
struct cdev;
struct dentry;
struct mount;
struct path;
struct super_block;

// Notification of data read, data written and the last close of an opened file.
void fsnotify_hook_access(struct file *file);
void fsnotify_hook_modify(struct file *file);
void fsnotify_hook_close(struct file *file);
// Notification of an open (with the exec bit for an open by program execution).
void fsnotify_hook_open(struct file *file);
// Notification of an entry removed from a directory (a file or a directory).
struct inode;
void fsnotify_hook_unlink(struct inode *dir, struct dentry *dentry);
void fsnotify_hook_rmdir(struct inode *dir, struct dentry *dentry);
// Drops the epoll watches on a file at its final release.
void epoll_forget_file(struct file *file);
// Removes the record locks, leases and whole-file locks of a file.
void locks_release_file(struct file *file);
// Removes the record locks an owner holds on a file.
void locks_remove_posix(struct file *file, void *owner);
// Removes the directory-notification requests an owner made through a file.
void dnotify_flush(struct file *file, void *owner);
// Drops the device reference an open of a character device took.
void cdev_unpin(struct cdev *cdev);

// The write-freeze protection around a write to a regular file.
#include "nolvo/dcache.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/mount.h"
#include "nolvo/path.h"
#include "nolvo/vfs_file_io.h"
static inline void file_start_write(struct file *file) {
  if (S_ISREG(file_inode(file)->i_mode)) sb_start_write(file_inode(file)->i_sb);
}
static inline void file_end_write(struct file *file) {
  if (S_ISREG(file_inode(file)->i_mode)) sb_end_write(file_inode(file)->i_sb);
}
