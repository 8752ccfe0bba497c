// Open files.
#pragma once

#include "nolvo/fs.h"
#include "nolvo/path.h"

struct address_space;
struct inode;
struct vm_area_struct;
struct dir_context;
struct poll_table;
struct file_lock;
struct pipe_inode_info;
struct seq_file;
struct module;
struct cred;

// Bits of `f_mode`.
#define FM_READ 0x1u
#define FM_WRITE 0x2u
#define FM_RANDOM 0x1000u           // random access advised: read-ahead reads only what is asked
#define FM_UNSIGNED_OFFSET 0x2000u

// Open flags (`f_flags`).
#define O_ACCMODE 0x3u
#define O_DSYNC 0x1000u
#define O_DIRECT 0x4000u
#define O_NOATIME 0x40000u
#define __O_SYNC 0x100000u

// The operations of an open file, 32 slots and a flag byte.  Any slot may be empty.
struct file_ops {
  struct module *owner;
  loff_t (*llseek)(struct file *file, loff_t offset, int whence);
  ssize_t (*read)(struct file *file, char *buf, size_t count, loff_t *pos);
  ssize_t (*write)(struct file *file, const char *buf, size_t count, loff_t *pos);
  ssize_t (*read_iter)(struct kiocb *iocb, struct iov_iter *to);
  ssize_t (*write_iter)(struct kiocb *iocb, struct iov_iter *from);
  int (*poll_completions)(struct kiocb *iocb, bool spin);
  int (*iterate)(struct file *file, struct dir_context *ctx);
  int (*iterate_shared)(struct file *file, struct dir_context *ctx);
  unsigned int (*poll)(struct file *file, struct poll_table *table);
  long (*ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
  long (*ioctl_32bit)(struct file *file, unsigned int cmd, unsigned long arg);
  int (*mmap)(struct file *file, struct vm_area_struct *area);
  unsigned long mmap_flags;
  int (*open)(struct inode *inode, struct file *file);
  int (*flush)(struct file *file, void *owner);
  int (*release)(struct inode *inode, struct file *file);
  int (*fsync)(struct file *file, loff_t start, loff_t end, int datasync);
  int (*fasync)(int fd, struct file *file, int on);
  int (*lock)(struct file *file, int cmd, struct file_lock *fl);
  ssize_t (*sendpage)(struct file *file, struct page *page, int offset, size_t size, loff_t *pos,
                      int more);
  unsigned long (*pick_map_address)(struct file *file, unsigned long addr, unsigned long len,
                                    unsigned long pgoff, unsigned long flags);
  int (*check_flags)(int flags);
  int (*flock)(struct file *file, int cmd, struct file_lock *fl);
  ssize_t (*splice_write)(struct pipe_inode_info *pipe, struct file *out, loff_t *pos, size_t len,
                          unsigned int flags);
  ssize_t (*splice_read)(struct file *in, loff_t *pos, struct pipe_inode_info *pipe, size_t len,
                         unsigned int flags);
  int (*setlease)(struct file *file, long arg, struct file_lock **lease, void **priv);
  long (*fallocate)(struct file *file, int mode, loff_t offset, loff_t len);
  void (*show_fdinfo)(struct seq_file *m, struct file *file);
  ssize_t (*copy_file_range)(struct file *in, loff_t pos_in, struct file *out, loff_t pos_out,
                             size_t len, unsigned int flags);
  loff_t (*remap_range)(struct file *in, loff_t pos_in, struct file *out, loff_t pos_out,
                        loff_t len, unsigned int flags);
  int (*fadvise)(struct file *file, loff_t offset, loff_t len, int advice);
  u8 may_pollfree;
};
static_assert(__builtin_offsetof(struct file_ops, mmap) == 12 * sizeof(void *));
static_assert(__builtin_offsetof(struct file_ops, fsync) == 17 * sizeof(void *));
static_assert(__builtin_offsetof(struct file_ops, pick_map_address) == 21 * sizeof(void *));
static_assert(__builtin_offsetof(struct file_ops, fadvise) == 31 * sizeof(void *));
static_assert(__builtin_offsetof(struct file_ops, may_pollfree) == 32 * sizeof(void *));

// Smallest form: an open file is its path, inode, operations, count, flags, mode, read-ahead window, page cache and error sample until open files exist.
struct file {
  struct path f_path;  // where the file was opened
  struct inode *f_inode;
  const struct file_ops *f_op;
  atomic_t f_count;
  unsigned int f_flags;             // O_*
  unsigned int f_mode;              // FM_*
  const struct cred *f_cred;        // the credentials it was opened with
  struct readahead_window f_ra;
  struct address_space *f_mapping;  // the page cache the file's data lives in
  errseq_t f_wb_err;                // sample of the mapping's write-back error sequence
};

// Kills and frees every asynchronous I/O context of an address space being torn down.
struct mm_struct;
void aio_contexts_exit(struct mm_struct *mm);
// Takes a reference on an open file (returned) / drops one.
struct file *get_file(struct file *file);
void fput(struct file *file);
// The open file of a descriptor with a reference, or null.
struct file *fget(unsigned int fd);
