// Open files.
#pragma once

#include "nolvo/fs.h"
#include "nolvo/llist.h"
#include "nolvo/mutex.h"
#include "nolvo/path.h"
#include "nolvo/rcupdate.h"
#include "nolvo/task_work.h"

struct address_space;
struct inode;
struct vm_area_struct;
struct dir_context;
struct poll_table;
struct file_lock;
struct pipe_info;
struct seq_file;
struct module;
struct cred;

// Bits of `f_mode`, set by the core at open (special files add their own
// in their open slot).
#define FM_READ 0x1u
#define FM_WRITE 0x2u
#define FM_SEEK 0x4u                 // the seek calls may move the position
#define FM_PREAD 0x8u                // positional reads allowed
#define FM_PWRITE 0x10u              // positional writes allowed
#define FM_NDELAY 0x40u              // block-device open without waiting
#define FM_EXCL 0x80u                // exclusive block-device open
#define FM_WRITE_IOCTL 0x100u        // write-type ioctls on a block device opened with access mode 3
#define FM_NOCMTIME 0x800u           // writes leave the modification and change times
#define FM_RANDOM 0x1000u            // random access advised: read-ahead reads only what is asked
#define FM_UNSIGNED_OFFSET 0x2000u   // positions above 2^63-1 are valid
#define FM_PATH 0x4000u              // path only: no I/O, no table calls
#define FM_ATOMIC_POS 0x8000u        // position updates of a shared file take f_pos_lock
#define FM_WRITER 0x10000u           // holds write access on the inode and the mount
#define FM_CAN_READ 0x20000u         // the table has read or read_iter
#define FM_CAN_WRITE 0x40000u        // the table has write or write_iter
#define FM_OPENED 0x80000u           // the open completed; only such files run the release steps
#define FM_CREATED 0x100000u         // the open created the file
#define FM_STREAM 0x200000u          // no position at all
#define FM_NO_NOTIFY 0x4000000u      // produces no notification events
#define FM_NOWAIT 0x8000000u         // honours non-blocking requests
#define FM_NEED_UNMOUNT 0x10000000u  // the final release dissolves a detached mount tree
#define FM_NO_ACCOUNT 0x20000000u    // not counted against the open-file limit
#define FM_BUF_RASYNC 0x40000000u    // buffered reads may complete asynchronously

// Open flags (`f_flags`), in the open calls' numbering.
#define O_ACCMODE 0x3u
#define O_RDONLY 0x0u
#define O_WRONLY 0x1u
#define O_RDWR 0x2u
#define O_FOR_EXEC 0x20u      // opened by program execution
#define O_CREAT 0x40u
#define O_EXCL 0x80u
#define O_NOCTTY 0x100u
#define O_TRUNC 0x200u
#define O_APPEND 0x400u
#define O_NONBLOCK 0x800u
#define O_DSYNC 0x1000u
#define O_ASYNC 0x2000u       // signal on I/O readiness
#define O_DIRECT 0x4000u
#define O_LARGEFILE 0x8000u   // sizes beyond 2^31-1 allowed
#define O_DIRECTORY 0x10000u
#define O_NOFOLLOW 0x20000u
#define O_NOATIME 0x40000u
#define O_CLOEXEC 0x80000u    // selects close-on-exec for the descriptor; never stored
#define __O_SYNC 0x100000u    // O_SYNC is this with O_DSYNC
#define O_PATH 0x200000u
#define __O_TMPFILE 0x400000u
#define O_NO_NOTIFY 0x4000000u  // kernel-internal

// The largest position without O_LARGEFILE, and the per-call byte cap.
#define MAX_NON_LFS 0x7fffffffLL
#define RW_COUNT_MAX 0x7ffff000u

// Seek origins.
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define SEEK_DATA 3
#define SEEK_HOLE 4
#define SEEK_MAX SEEK_HOLE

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
  ssize_t (*splice_write)(struct pipe_info *pipe, struct file *out, loff_t *pos, size_t len,
                          unsigned int flags);
  ssize_t (*splice_read)(struct file *in, loff_t *pos, struct pipe_info *pipe, size_t len,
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

struct pid;

// Who receives an open file's signals.
struct fown_record {
  struct pid *pid;     // one reference held
  int pid_type;
  u32 uid, euid;       // of the setter
  int signum;          // 0 = SIGIO
};

// One open of an inode ("filp").
struct file {
  union {
    struct llist_node link;          // on the delayed-release list
    struct task_work_item work;      // the release queued on the releasing task
    struct rcu_entry rcu;            // the free after a grace period
  } f_deferred;
  struct path f_path;                // both references held while the file is open
  struct inode *f_inode;
  const struct file_ops *f_op;
  unsigned int f_write_hint;         // 0 = not set (the inode's applies)
  atomic_t f_count;
  unsigned int f_flags;              // O_*
  unsigned int f_mode;               // FM_*
  struct mutex f_pos_lock;           // "&f->f_pos_lock"
  loff_t f_pos;
  struct fown_record f_owner;
  const struct cred *f_cred;         // the opener's, one reference held
  struct readahead_window f_ra;
  u64 f_version;                     // reset to 0 by every seek that moves the position
  void *private_data;
  struct list_head f_ep_links;       // epoll items watching the file
  struct list_head f_tfile_llink;    // epoll's loop check
  struct address_space *f_mapping;   // the page cache the file's data lives in
  errseq_t f_wb_err;                 // sample of the mapping's write-back error sequence
  errseq_t f_sb_err;                 // sample of the superblock's
};
static_assert(sizeof(((struct file *)nullptr)->f_deferred) == 2 * sizeof(void *));

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }

// A table with every slot empty, for path-only files.
extern const struct file_ops empty_file_ops;

// The open-file counts: accounted files (refreshed from the counter when
// read), free records (always 0) and the limit ("file-nr", "file-max").
struct files_stat_struct {
  unsigned long nr_files;
  unsigned long nr_free_files;
  unsigned long max_files;
};
extern struct files_stat_struct files_stat;
unsigned long get_max_files(void);
// The accounted open files.
s64 get_nr_files(void);

// New records, zero-filled, with a reference on `cred`, count 1 and mode
// bits from the access mode in flags.  Accounted: -ENFILE at the limit
// (unless the caller has CAP_SYS_ADMIN), -ENOMEM.  Uncounted: FM_NO_ACCOUNT.
struct file *file_alloc_empty(unsigned int flags, const struct cred *cred);
struct file *file_alloc_uncounted(unsigned int flags, const struct cred *cred);
// An opened file on an existing dentry, the table's open slot not called;
// the caller's path references pass to the file.
struct file *file_alloc_on_path(const struct path *path, unsigned int flags, const struct file_ops *fop);
// An opened file on a fresh unhashed dentry called `name` on the mount's
// instance, bound to `inode` (the caller's inode reference passes to the
// file only on success).
struct file *alloc_file_pseudo(struct inode *inode, struct mount *mnt, const char *name, unsigned int flags,
                               const struct file_ops *fop);
// A second file on the path and mapping of `base` (own path references).
struct file *file_alloc_clone(struct file *base, unsigned int flags, const struct file_ops *fop);

static inline struct file *get_file(struct file *f) {
  atomic_inc(&f->f_count);
  return f;
}
// Drops one / n references.  The last one's release runs before the task
// next returns to user mode, or from a work item when the caller is an
// interrupt, a kernel thread or an exiting task.
void fput(struct file *file);
void file_put_refs(struct file *file, unsigned int refs);
// Drops a reference and, if it was the last, releases at once (kernel threads only).
void __fput_sync(struct file *file);
// Releases every file waiting on the delayed list now.
void flush_delayed_fput(void);

// Open-slot helpers: no seeking and positional I/O; a stream (no position
// at all); the large-file rule (-EOVERFLOW above 2^31-1 bytes without O_LARGEFILE).
int nonseekable_open(struct inode *inode, struct file *file);
int stream_open(struct inode *inode, struct file *file);
int generic_file_open(struct inode *inode, struct file *file);

// The file's ioctl slot: -ENOTTY without one, and for a command the slot
// does not know (-ENOIOCTLCMD).
long vfs_ioctl(struct file *file, unsigned int cmd, unsigned long arg);

// Closes a descriptor's file: the flush slot's result.
typedef void *fl_owner_t;
int filp_close(struct file *file, fl_owner_t owner);

// The "filp" cache and the open-file limit (start-up).
void files_setup(void);
// The "file-nr", "file-max" and "nr_open" entries of the "fs" sysctl table.
struct sysctl_table;
extern struct sysctl_table fs_files_sysctls[];

// Kills and frees every asynchronous I/O context of an address space being torn down.
struct mm_struct;
void aio_contexts_exit(struct mm_struct *mm);

#include "nolvo/fdtable.h"
