// The VFS services the page cache's read and write paths call: access and
// modification times, privilege removal, write checks, range syncing and
// the path text of a file.
#pragma once

#include "nolvo/types.h"

struct path;
struct file;
struct kiocb;
struct iov_iter;

// Updates the access time of the file at `path`.
void touch_atime(const struct path *path);
// The page-fault side of a superblock's freeze protection: a write fault
// on a frozen filesystem waits in sb_start_pagefault.
struct super_block;
void sb_start_pagefault(struct super_block *sb);
void sb_end_pagefault(struct super_block *sb);
// The writers' freeze level of an instance: writes wait while it is
// frozen; taken without waiting, false when it is frozen.
void sb_start_write(struct super_block *sb);
bool sb_start_write_trylock(struct super_block *sb);
void sb_end_write(struct super_block *sb);
// Drops set-user-ID and set-group-ID before a write: 0 or a negative error.
int file_remove_privs(struct file *file);
// Updates the modification and change times before a write: 0 or a negative error.
int file_update_time(struct file *file);
// The bytes a write may go on with (the iterator is cut to them), 0, or a negative error.
ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from);
// Writes back and syncs the inclusive byte range: 0 or a negative error.
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);
// The same over the whole file.
int vfs_fsync(struct file *file, int datasync);
// The range sync (flags 0x1 wait first, 0x2 start writeback, 0x4 wait after): 0 or a negative error.
int sync_file_range(struct file *file, loff_t offset, loff_t nbytes, unsigned int flags);
// The path text of the file inside buf, or an error pointer.
char *file_path(struct file *file, char *buf, int buflen);
