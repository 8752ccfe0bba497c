// Services of later parts of the file layer that open files, descriptor
// tables and file I/O call: notification, epoll, locks and leases,
// directory notification, character devices and sockets.
// Declared here until their owners have headers of their own.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/types.h"
#include "nolvo/fsnotify_backend.h"

struct file;
struct cdev;
struct dentry;
struct mount;
struct path;
struct super_block;

// The notification hooks.
#include "nolvo/fsnotify.h"
// Drops the epoll watches on a file at its final release.
void epoll_forget_file(struct file *file);
// Removes the record locks, leases and whole-file locks of a file.
void locks_release_file(struct file *file);
// Removes the record locks an owner holds on a file.
void locks_remove_posix(struct file *file, void *owner);
// Drops the device reference an open of a character device took.
void cdev_unpin(struct cdev *cdev);
// Refreshes a socket file's owner data after the file changed hands.
void sock_update_owner_data(struct file *file);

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
