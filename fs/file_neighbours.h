// Services of other parts of the file layer that open files, descriptor
// tables and file I/O call: notification (with directory notification),
// character devices and the write-freeze protection.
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
