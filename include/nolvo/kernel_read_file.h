// Whole-file kernel reads: a file (or a window of it) read into a kernel
// buffer for the module and firmware loaders, with writers refused while
// it is read.
#pragma once

#include "nolvo/types.h"

struct file;

// Why the file is read (tells callers apart; not otherwise used).
enum class kernel_read_file_id : int { unknown, firmware, module, kexec_image, kexec_initramfs, policy, x509_certificate };

// Reads from `offset` into *buf (a new vmalloc buffer of the file's size
// when *buf is null) at most `buf_size` bytes; *file_size (if given) gets
// the file's size.  A non-zero offset needs both a buffer and file_size.
// The bytes read, or an error: -EINVAL (not regular, empty, bad offset),
// -ETXTBSY (open for writing), -EFBIG (too large), -ENOMEM, -EIO (the file
// changed size during a whole-file read) or the read's error.
ssize_t kernel_read_file(struct file *file, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
                         kernel_read_file_id id);
// The same on a path opened from the caller's root, from the first task's
// root, or on an open descriptor (-EBADF when missing or not readable).
ssize_t kernel_read_file_from_path(const char *path, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
                                   kernel_read_file_id id);
ssize_t kernel_read_file_from_path_initns(const char *path, loff_t offset, void **buf, size_t buf_size,
                                          size_t *file_size, kernel_read_file_id id);
ssize_t kernel_read_file_from_fd(int fd, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
                                 kernel_read_file_id id);
