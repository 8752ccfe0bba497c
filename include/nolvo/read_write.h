// Reading, writing and seeking: the paths from the read, write, seek,
// vectored, positional and copy calls and from kernel users down to a
// file's read, write, read_iter, write_iter, llseek, copy_file_range and
// remap_range slots, and the generic seek operations of file tables.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/types.h"

#ifndef __user
#define __user
#endif

struct file;
struct file_ops;
struct kiocb;
struct iov_iter;
struct iovec;

// Per-call flags of the flagged vectored calls (the same bits as KI_*).
#define RWF_HIPRI 0x1u
#define RWF_DSYNC 0x2u
#define RWF_SYNC 0x4u
#define RWF_NOWAIT 0x8u
#define RWF_APPEND 0x10u
#define RWF_SUPPORTED 0x1fu

// The range check every I/O passes: a count above 2^31-1, a negative
// position (unless FM_UNSIGNED_OFFSET) or an overflowing end are refused.
int rw_check_range(int direction, struct file *file, const loff_t *pos, size_t count);

// Plain user-buffer I/O at *pos (null: none), through read / write or, without
// them, the iterator slots: bytes or an error.
ssize_t file_read_dispatch(struct file *file, char __user *buf, size_t count, loff_t *pos);
ssize_t file_write_dispatch(struct file *file, const char __user *buf, size_t count, loff_t *pos);
// Vectored I/O of a user vector array at *pos, with per-call flags.
ssize_t vfs_readv(struct file *file, const struct iovec __user *vec, unsigned long vlen, loff_t *pos,
                  unsigned int flags);
ssize_t vfs_writev(struct file *file, const struct iovec __user *vec, unsigned long vlen, loff_t *pos,
                   unsigned int flags);
// Iterator I/O; -EINVAL without the iterator slot.
ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *pos, unsigned int flags);
ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *pos, unsigned int flags);
// For callers that build their own request (stacked filesystems).
ssize_t vfs_iocb_iter_read(struct file *file, struct kiocb *iocb, struct iov_iter *iter);
ssize_t vfs_iocb_iter_write(struct file *file, struct kiocb *iocb, struct iov_iter *iter);
// I/O from kernel memory through the iterator slots.
ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos);
ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos);
ssize_t __kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos);

// The file-size limit and the largest size of the file cut *count for a
// write at pos: 0, or -EFBIG (with SIGXFSZ when the limit is reached).
int write_limits_check(struct file *file, loff_t pos, loff_t *count);
// Whether data may be copied from `in` to `out`: 0, -EISDIR, -EINVAL or -EBADF.
int copy_files_check(struct file *in, struct file *out);

// Seeking.
loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
// Stores a new position of at most `maxsize` (resetting f_version when it moves).
loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize);
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size);
loff_t no_seek_end_llseek(struct file *file, loff_t offset, int whence);
loff_t no_seek_end_llseek_size(struct file *file, loff_t offset, int whence, loff_t size);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
loff_t no_llseek(struct file *file, loff_t offset, int whence);
loff_t default_llseek(struct file *file, loff_t offset, int whence);

// The file table of regular files of read-only filesystems over the page
// cache (seek, read_iter, read-only mmap and splice_read).
extern const struct file_ops generic_ro_fops;

// Copying a range from one file to another: cloning, the tables' own copy,
// or splicing.
ssize_t vfs_copy_file_range(struct file *in, loff_t pos_in, struct file *out, loff_t pos_out, size_t len,
                            unsigned int flags);
ssize_t generic_copy_file_range(struct file *in, loff_t pos_in, struct file *out, loff_t pos_out, size_t len,
                                unsigned int flags);
