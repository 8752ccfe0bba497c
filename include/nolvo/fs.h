// The page-cache side of files: the address_space every regular file and
// block device has, its operation table, the inode that owns it and the
// superblock that inode belongs to, the I/O request record and the
// per-file read-ahead window.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/errseq.h"
#include "nolvo/gfp.h"
#include "nolvo/limits.h"
#include "nolvo/list.h"
#include "nolvo/rbtree.h"
#include "nolvo/rwsem.h"
#include "nolvo/spinlock.h"
#include "nolvo/xarray.h"

struct inode;
struct file;
struct kiocb;
struct iov_iter;
struct page;
struct bdi;
struct user_namespace;
struct writeback_request;
struct readahead_request;
struct page_waiter;

// Bits of an address_space's `flags`.
#define AS_EIO 0                // an I/O error was recorded
#define AS_ENOSPC 1             // a no-space error was recorded
#define AS_UNEVICTABLE 3        // the pages must stay in memory
#define AS_EXITING 4            // final eviction is tearing the mapping down
#define AS_NO_WRITEBACK_TAGS 5  // the index keeps no writeback marks (swap)

// Marks of the page index.
#define PAGECACHE_TAG_DIRTY XA_MARK_0
#define PAGECACHE_TAG_WRITEBACK XA_MARK_1
#define PAGECACHE_TAG_TOWRITE XA_MARK_2

struct address_space {
  struct inode *host;                // may be null
  struct xa_array pages;             // the page index, with the dirty, writeback and to-write marks
  gfp_t page_alloc_flags;            // for new page-cache pages of this file
  atomic_t writable_map_count;       // writable shared mappings
  struct rb_tree_root_cached map_tree;  // the areas that map this file
  struct rwsem i_mmap_rwsem;  // guards map_tree
  unsigned int nr_cached_pages;
  unsigned int nr_shadow_entries;
  unsigned long writeback_cursor;    // where the next cyclic writeback pass starts
  const struct aops *aops;
  unsigned long flags;               // AS_*
  errseq_t wb_error_seq;
  // The buffer layer's.
  spinlock_t private_lock;
  struct list_head private_list;
  void *private_data;
};

static inline bool mapping_unevictable(const struct address_space *mapping) {
  return mapping && (mapping->flags >> AS_UNEVICTABLE) & 1;
}
static inline bool mapping_exiting(const struct address_space *mapping) {
  return (mapping->flags >> AS_EXITING) & 1;
}
static inline bool mapping_use_writeback_tags(const struct address_space *mapping) {
  return !((mapping->flags >> AS_NO_WRITEBACK_TAGS) & 1);
}
static inline bool mapping_tagged(struct address_space *mapping, xa_mark_t tag) {
  return xa_marked(&mapping->pages, tag);
}
// A mapping that has pages or shadow entries in its index.
static inline bool mapping_empty(const struct address_space *mapping) {
  return mapping->nr_cached_pages == 0 && mapping->nr_shadow_entries == 0;
}

// Flags of write_begin.
#define AOP_FLAG_NOFS 0x2u
// Results of readpage and writepage: the page was left as it was, unlocked
// by the filesystem (read) / locked for the caller to unlock (write).
#define AOP_TRUNCATED_PAGE 0x80001
#define AOP_WRITEPAGE_ACTIVATE 0x80000

// The filesystem's page operations.  Any slot may be empty.
struct aops {
  int (*writepage)(struct page *page, struct writeback_request *wbc);
  int (*readpage)(struct file *file, struct page *page);
  int (*writepages)(struct address_space *mapping, struct writeback_request *wbc);
  int (*mark_dirty)(struct page *page);  // 1 when the page became dirty
  int (*readpages)(struct file *file, struct address_space *mapping, struct list_head *pages,
                   unsigned int nr_pages);
  void (*readahead)(struct readahead_request *request);
  int (*write_begin)(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                     unsigned int flags, struct page **pagep, void **fsdata);
  // The bytes accepted (at most `copied`) or a negative error; unlocks and
  // releases the page.
  int (*write_end)(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                   unsigned int copied, struct page *page, void *fsdata);
  unsigned long (*map_block)(struct address_space *mapping, unsigned long block);
  void (*invalidatepage)(struct page *page, unsigned int offset, unsigned int length);
  int (*releasepage)(struct page *page, gfp_t gfp);  // non-zero when the private data went
  void (*freepage)(struct page *page);
  ssize_t (*direct_io)(struct kiocb *iocb, struct iov_iter *iter);
  int (*migratepage)(struct address_space *mapping, struct page *newpage, struct page *page,
                     int mode);
  bool (*isolate_page)(struct page *page, int mode);
  void (*putback_page)(struct page *page);
  int (*launder_page)(struct page *page);
  int (*is_partially_uptodate)(struct page *page, unsigned long from, unsigned long count);
  void (*is_dirty_writeback)(struct page *page, bool *dirty, bool *writeback);
  int (*error_remove_page)(struct address_space *mapping, struct page *page);
  int (*swap_activate)(void *swap_area, struct file *file, unsigned long *span);
  void (*swap_deactivate)(struct file *file);
};
static_assert(__builtin_offsetof(struct aops, freepage) == 11 * sizeof(void *));
static_assert(__builtin_offsetof(struct aops, direct_io) == 12 * sizeof(void *));
static_assert(__builtin_offsetof(struct aops, launder_page) == 16 * sizeof(void *));
static_assert(__builtin_offsetof(struct aops, swap_deactivate) == 21 * sizeof(void *));

// Bits of a superblock's `s_flags`.
#define SB_SYNCHRONOUS 0x10u     // every write is synchronous
// Bits of a superblock's `s_iflags`.
#define SB_I_STABLE_WRITES 0x8u  // pages must not change while under writeback

// Smallest form: a superblock is its size limit, flags, backing device and error sequence until superblocks exist.
struct super_block {
  loff_t s_maxbytes;            // largest file size
  unsigned int s_flags;
  unsigned int s_iflags;        // SB_I_*
  struct bdi *s_backing_dev;    // where its dirty pages go
  errseq_t s_wb_err;            // latest writeback error of the instance
  struct user_namespace *s_user_ns;  // the ids on disk belong to it; null: the initial namespace
};

// File types of `i_mode`.
#define S_IFMT 0xF000u
#define S_IFIFO 0x1000u
#define S_IFCHR 0x2000u
#define S_IFDIR 0x4000u
#define S_IFBLK 0x6000u
#define S_IFREG 0x8000u
static inline bool S_ISREG(unsigned int mode) { return (mode & S_IFMT) == S_IFREG; }
static inline bool S_ISDIR(unsigned int mode) { return (mode & S_IFMT) == S_IFDIR; }
static inline bool S_ISCHR(unsigned int mode) { return (mode & S_IFMT) == S_IFCHR; }
static inline bool S_ISBLK(unsigned int mode) { return (mode & S_IFMT) == S_IFBLK; }
static inline bool S_ISFIFO(unsigned int mode) { return (mode & S_IFMT) == S_IFIFO; }

struct cdev;

// Smallest form: an inode is its type, owner, size, block size, superblock, lock, state, reader and write counts, write hint, device record and page cache until the inode cache exists.
struct inode {
  u16 i_mode;
  u32 i_uid, i_gid;                  // owner and group (kernel ids)
  struct super_block *i_sb;          // may be null for internal inodes
  struct address_space *i_mapping;   // the page cache in use, normally i_data
  loff_t i_size;
  u8 i_blkbits;                      // log2 of the block size
  unsigned int i_state;
  struct rwsem i_rwsem;              // writes take it exclusive
  atomic_t i_count;
  atomic_t i_writecount;             // > 0 open for writing, < 0 writes denied (executing, deny-write maps)
  atomic_t i_readcount;              // files open for reading only
  unsigned int i_flags;              // IF_*, S_SWAPFILE
  unsigned int i_write_hint;         // write-life hint; 0 = not set
  struct cdev *i_cdev;               // a character device's record, or null
  struct address_space i_data;       // the inode's own page cache
};

// Bits of `i_flags`.
#define IF_SYNC 0x1u       // writes are synchronous
#define S_APPEND 0x4u      // append-only
#define IF_IMMUTABLE 0x8u  // no change of any kind
#define S_SWAPFILE 0x100u  // in use as a swap file

// Whether writes to the inode must be synchronous (the inode or its instance says so).
static inline bool inode_is_sync(const struct inode *inode) {
  return (inode->i_flags & IF_SYNC) || (inode->i_sb && (inode->i_sb->s_flags & SB_SYNCHRONOUS));
}
// The largest size and position of a file on the inode's instance.
static inline loff_t inode_max_bytes(const struct inode *inode) {
  return inode->i_sb ? inode->i_sb->s_maxbytes : LLONG_MAX;
}

// The size, read as one value (one processor: a 64-bit read is never torn
// by a writer that the reader can interleave with).
static inline loff_t i_size_read(const struct inode *inode) { return READ_ONCE(inode->i_size); }
static inline void i_size_write(struct inode *inode, loff_t size) { WRITE_ONCE(inode->i_size, size); }

static inline void inode_lock(struct inode *inode) { down_write(&inode->i_rwsem); }
static inline void inode_unlock(struct inode *inode) { up_write(&inode->i_rwsem); }

// Sets up an inode's own page cache and points i_mapping at it.
void inode_mapping_init(struct inode *inode, const struct aops *aops);
// Sets up a mapping with no pages, owned by `host` (may be null).
void address_space_init(struct address_space *mapping, struct inode *host);

// Request flags of a kiocb (`ki_flags`).  The first five are also the
// per-call flags of the flagged vectored calls.
#define KI_HIPRI 0x1u       // polled high-priority I/O
#define KI_DSYNC 0x2u       // data-synchronous write
#define KI_SYNC 0x4u        // fully synchronous write
#define KI_NOWAIT 0x8u      // do not block
#define KI_APPEND 0x10u     // write at the end of the file
#define KI_DIRECT 0x20000u  // direct I/O
#define KI_WRITE 0x40000u   // the request is a write
#define KI_WAITQ 0x80000u   // asynchronous page waits allowed (ki_waitq is valid)
#define KI_NOIO 0x100000u   // start no new I/O

// One file I/O request, usually on the caller's stack.
struct kiocb {
  struct file *ki_file;
  loff_t ki_pos;
  void (*ki_complete)(struct kiocb *iocb, long ret, long ret2);  // null: synchronous
  void *ki_private;
  unsigned int ki_flags;             // KI_*
  u16 ki_hint;                       // write-life hint
  u16 ki_ioprio;
  union {
    unsigned int ki_cookie;          // polled I/O
    struct page_waiter *ki_waitq;    // for KI_WAITQ: queued on a page and woken by it
  };
};

// A synchronous request on the file: its flags from the file's open flags
// and inode, its write hint, the caller's I/O priority, position 0.
void init_sync_kiocb(struct kiocb *iocb, struct file *file);

// The read-ahead state of one open file.
struct readahead_window {
  unsigned long start;        // first page of the current window
  unsigned int size;          // pages in the window
  unsigned int lookahead;     // the page at start + size - lookahead carries the mark
  unsigned int max_pages;     // largest window; 0 disables read-ahead
  unsigned int mmap_misses;   // page-fault misses
  loff_t last_pos;            // position just after the previous read; -1 when none
};

// Extended attributes as stored, below any permission check: the value's
// size (copied into buf when size is not 0), or an error.
int vfs_xattr_read_raw(struct inode *inode, const char *name, void *buf, size_t size);
int vfs_xattr_remove_raw(struct inode *inode, const char *name);
// Whether the current task's root is not the root of its mount namespace.
bool current_chrooted(void);
