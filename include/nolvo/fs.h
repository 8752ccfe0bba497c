// Files as the kernel keeps them: the address_space (page cache) every
// regular file and block device has with its operation table, the inode
// (one per file of an instance, cached by number) with its operations and
// helpers, the superblock that inode belongs to, the I/O request record and
// the per-file read-ahead window.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/errno.h"
#include "nolvo/errseq.h"
#include "nolvo/gfp.h"
#include "nolvo/limits.h"
#include "nolvo/list.h"
#include "nolvo/list_lru.h"
#include "nolvo/mutex.h"
#include "nolvo/percpu-rwsem.h"
#include "nolvo/rbtree.h"
#include "nolvo/rwsem.h"
#include "nolvo/rcupdate.h"
#include "nolvo/shrinker.h"
#include "nolvo/spinlock.h"
#include "nolvo/time.h"
#include "nolvo/wait.h"
#include "nolvo/workqueue.h"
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
#define AOP_FLAG_CONT_EXPAND 0x1u  // a zero-length write that only extends the file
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

// Bits of an address_space's `flags` set at inode initialisation.
#define AS_THP_SUPPORT 6  // the filesystem type supports huge pages

// The table of a mapping without page operations.
extern const struct aops empty_aops;

// Sets up an inode's own page cache and points i_mapping at it.
void inode_mapping_init(struct inode *inode, const struct aops *aops);
// Sets up a mapping with no pages, owned by `host` (may be null).
void address_space_init(struct address_space *mapping, struct inode *host);
// The parts of a mapping set up once per object: its index, map tree, lock
// and the buffer layer's list.
void address_space_init_once(struct address_space *mapping);

struct dentry;
struct dentry_ops;
struct file_ops;
struct seq_file;
struct shrink_request;
struct statfs_record;
struct stat_record;
struct attr_request;
struct fiemap_extent_info;
struct posix_acl;
struct file_lock_ctx;
struct pipe_info;
struct bdev;
struct cdev;
struct bdi_wb;
struct fsnotify_mark_connector;
struct path;
struct mount;

struct fs_context;
struct fs_parameter_spec;
struct module;

// Bits of a filesystem type's `flags` that the core tests.
enum : unsigned int {
  fs_type_needs_device = 0x1,             // instances live on a block device
  fs_type_has_subtype = 0x4,              // "type.subtype" names are accepted
  fs_type_userns_mountable = 0x8,         // CAP_SYS_ADMIN in the context's user namespace suffices
  fs_type_rename_moves_dentries = 0x8000, // its rename moves the dentries itself
};
#define FS_TYPE_THP_SUPPORT 0x2000u  // its mappings may hold huge pages

// One kind of filesystem, registered once; static storage of its code.
struct fs_type {
  const char *name;                                   // no '.'
  unsigned int flags;                                 // fs_type_* and FS_TYPE_*
  int (*init_fs_context)(struct fs_context *fc);      // null: the legacy adapter
  const struct fs_parameter_spec *parameters;
  // Legacy entry: the root of the instance (s_umount held for writing) or an error pointer.
  struct dentry *(*mount)(struct fs_type *type, int flags, const char *dev_name, void *data);
  void (*kill_sb)(struct super_block *sb);            // at the last active reference
  struct module *owner;                               // null: built in
  struct fs_type *next;                               // registry link; null when not registered
  struct hlist_head supers;                           // instances, newest first, through s_type_link
};

// The operations of a filesystem instance, 23 slots.  Any slot may be empty.
struct super_ops {
  struct inode *(*alloc_inode)(struct super_block *sb);
  void (*destroy_inode)(struct inode *inode);
  void (*free_inode)(struct inode *inode);
  void (*dirty_inode)(struct inode *inode, int flags);
  int (*write_inode)(struct inode *inode, struct writeback_request *wbc);
  int (*drop_inode)(struct inode *inode);
  void (*evict_inode)(struct inode *inode);
  void (*put_super)(struct super_block *sb);
  int (*sync_fs)(struct super_block *sb, int wait);
  int (*freeze)(struct super_block *sb);
  int (*freeze_fs)(struct super_block *sb);
  int (*thaw)(struct super_block *sb);
  int (*unfreeze_fs)(struct super_block *sb);
  int (*statfs)(struct dentry *dentry, struct statfs_record *buf);
  int (*remount_fs)(struct super_block *sb, int *flags, char *data);
  void (*umount_begin)(struct super_block *sb);
  int (*show_options)(struct seq_file *m, struct dentry *root);
  int (*show_devname)(struct seq_file *m, struct dentry *root);
  int (*show_path)(struct seq_file *m, struct dentry *root);
  int (*show_stats)(struct seq_file *m, struct dentry *root);
  int (*bdev_try_to_free_page)(struct super_block *sb, struct page *page, gfp_t gfp);
  unsigned long (*nr_cached_objects)(struct super_block *sb, struct shrink_request *req);
  unsigned long (*free_cached_objects)(struct super_block *sb, struct shrink_request *req);
};
static_assert(__builtin_offsetof(struct super_ops, evict_inode) == 6 * sizeof(void *));
static_assert(__builtin_offsetof(struct super_ops, free_cached_objects) == 22 * sizeof(void *));

// Bits of a superblock's `s_flags`.
#define SB_RDONLY 0x1u
#define SB_SYNCHRONOUS 0x10u
#define SB_MANDLOCK 0x40u
#define SB_DIRSYNC 0x80u
#define SB_NOATIME 0x400u
#define SB_NODIRATIME 0x800u
#define SB_SILENT 0x8000u
#define SB_POSIXACL 0x10000u
#define SB_KERNMOUNT 0x400000u
#define SB_I_VERSION 0x800000u
#define SB_LAZYTIME 0x2000000u
#define SB_SUBMOUNT 0x4000000u   // never stored: owned by the initial user namespace
#define SB_FORCE 0x8000000u      // never stored: a forced reconfiguration
#define SB_NOSEC 0x10000000u
#define SB_BORN 0x20000000u      // set up: complete and visible to iteration
#define SB_ACTIVE 0x40000000u    // the fill step succeeded
#define SB_NOUSER 0x80000000u
// What a reconfiguration may change.
#define SB_RMT_MASK (SB_RDONLY | SB_SYNCHRONOUS | SB_MANDLOCK | SB_I_VERSION | SB_LAZYTIME)
static_assert(SB_RMT_MASK == 0x02800051u);

// Bits of a superblock's `s_iflags`.
#define SB_I_CGROUPWB 0x1u         // writeback is accounted per control group
#define SB_I_NOEXEC 0x2u           // programs on it may not be executed
#define SB_I_NODEV 0x4u            // device nodes are not honoured
#define SB_I_STABLE_WRITES 0x8u    // pages must not change while under writeback
#define SB_I_USERNS_VISIBLE 0x10u  // mountable in a user namespace only if already visible
#define SB_I_SKIP_SYNC 0x100u      // system-wide syncs pass it by

// Freeze levels (`frozen`); levels 1-3 each own one of the semaphores.
enum : int {
  SB_UNFROZEN = 0,
  SB_FREEZE_WRITE = 1,      // writes blocked
  SB_FREEZE_PAGEFAULT = 2,  // page faults blocked
  SB_FREEZE_FS = 3,         // filesystem-internal operations blocked
  SB_FREEZE_COMPLETE = 4,
};
#define SB_FREEZE_LEVELS 3

// The write-freeze state of an instance.
struct sb_writers {
  int frozen;                              // SB_UNFROZEN .. SB_FREEZE_COMPLETE
  struct wait_queue_head wait_unfrozen;    // "&s->s_writers.wait_unfrozen"
  struct percpu_rwsem rw_sem[SB_FREEZE_LEVELS];  // "sb_writers", "sb_pagefaults", "sb_internal"
};

struct quota_state {
  struct rwsem dqio_sem;  // "&s->s_dquot.dqio_sem"
};

struct workqueue;

// The deepest stack of filesystems over one another.
#define FS_MAX_STACK_DEPTH 2

// One instance of a filesystem.
struct super_block {
  struct list_head s_list;       // in the list of all instances, creation order
  dev_t s_dev;                   // the block device's, or anonymous (major 0)
  u8 s_blocksize_bits;
  unsigned long s_blocksize;
  loff_t s_maxbytes;             // largest file size
  struct fs_type *s_type;        // a module reference is held while linked
  const struct super_ops *s_op;
  const void *dq_op, *s_qcop;    // the quota code's
  const void *s_export_op;
  unsigned int s_flags;          // SB_*
  unsigned int s_iflags;         // SB_I_*
  unsigned int s_magic;
  struct dentry *s_root;
  struct rwsem s_umount;         // "&s->s_umount"
  int s_count;                   // passive references: keep the record
  atomic_t s_active;             // active references: keep the instance
  const void *s_xattr_handlers;  // the extended-attribute handler table, if any
  struct hlist_head s_roots;     // extra roots (disconnected trees), linked by d_hash
  struct list_head s_mount_list; // every mount of the instance
  struct bdev *s_bdev;           // device-backed instances only
  struct bdi *s_backing_dev;     // where its dirty pages go
  struct hlist_node s_type_link; // in the type's supers; unhashed once the instance dies
  struct quota_state s_dquot;
  struct sb_writers s_writers;
  void *s_fs_private;
  u32 s_time_granularity;        // nanoseconds
  s64 s_time_min, s_time_max;    // storable seconds
  u32 s_fsnotify_mask;
  struct fsnotify_mark_connector *s_fsnotify_marks;
  char s_id[32];
  u8 s_uuid[16];                 // the filesystem's own identity; all zero when it has none
  unsigned int s_max_links;      // 0: no limit
  int s_stack_depth;             // how deep filesystems stack below it; at FS_MAX_STACK_DEPTH none may stack on it
  unsigned int s_bdev_mode;      // how s_bdev was opened
  struct mutex s_vfs_rename_mutex;
  const char *s_subtype;         // owned
  const struct dentry_ops *s_default_dentry_ops;
  struct shrinker s_shrinker;
  atomic_t s_unlinked_in_use;    // inodes without links still in use
  atomic_t s_fsnotify_inode_refs;
  int s_ro_switching;            // 1 while switching to read-only
  errseq_t s_wb_err;             // latest writeback error of the instance
  struct workqueue *s_dio_workqueue;
  struct hlist_head s_pin_list;
  struct user_namespace *s_user_ns;  // counted; null only in records built by hand (the initial one)
  struct list_lru s_dentry_lru;  // unused dentries
  struct list_lru s_inode_lru;   // unused inodes
  struct rcu_entry s_rcu;
  struct work_item s_destroy_work;
  struct mutex s_sync_lock;      // "&s->s_sync_lock"
  struct list_head s_inodes;     // every inode of the instance
  struct list_head s_inodes_wb;  // inodes under writeback
};

static inline bool sb_rdonly(const struct super_block *sb) { return sb->s_flags & SB_RDONLY; }

// The write-freeze protection: writers (level 1), page-fault writers
// (level 2) and the filesystem's own writers (level 3) hold their level for
// reading; a freeze takes them for writing in that order.
void sb_start_write(struct super_block *sb);
bool sb_start_write_trylock(struct super_block *sb);
void sb_end_write(struct super_block *sb);
void sb_start_pagefault(struct super_block *sb);
void sb_end_pagefault(struct super_block *sb);
void sb_start_intwrite(struct super_block *sb);
void sb_end_intwrite(struct super_block *sb);
// The freeze state of a record built by hand (test instances): 0 or -ENOMEM; and its release.
int sb_writers_init(struct super_block *sb);
void sb_writers_free(struct super_block *sb);

// File types of `i_mode`.
#define S_IFMT 0xF000u
#define S_IFIFO 0x1000u
#define S_IFCHR 0x2000u
#define S_IFDIR 0x4000u
#define S_IFBLK 0x6000u
#define S_IFREG 0x8000u
#define S_IFLNK 0xA000u
#define S_IFSOCK 0xC000u
#define S_ISUID 0x800u
#define S_ISGID 0x400u
#define S_ISVTX 0x200u
#define S_IXGRP 0x8u
static inline bool S_ISREG(unsigned int mode) { return (mode & S_IFMT) == S_IFREG; }
static inline bool S_ISDIR(unsigned int mode) { return (mode & S_IFMT) == S_IFDIR; }
static inline bool S_ISBLK(unsigned int mode) { return (mode & S_IFMT) == S_IFBLK; }
static inline bool S_ISCHR(unsigned int mode) { return (mode & S_IFMT) == S_IFCHR; }
static inline bool S_ISFIFO(unsigned int mode) { return (mode & S_IFMT) == S_IFIFO; }
static inline bool S_ISLNK(unsigned int mode) { return (mode & S_IFMT) == S_IFLNK; }
static inline bool S_ISSOCK(unsigned int mode) { return (mode & S_IFMT) == S_IFSOCK; }

// Which times an update sets.
#define S_ATIME 0x1
#define S_MTIME 0x2
#define S_CTIME 0x4
#define S_VERSION 0x8

struct file;
struct link_done;

// The operations on inodes, 21 slots.  A null slot means the operation is
// not supported or the core's default applies.
struct inode_ops {
  struct dentry *(*lookup)(struct inode *dir, struct dentry *dentry, unsigned int flags);
  const char *(*get_link)(struct dentry *dentry, struct inode *inode, struct link_done *done);
  int (*permission)(struct inode *inode, int mask);
  struct posix_acl *(*fetch_acl)(struct inode *inode, int kind);
  int (*readlink)(struct dentry *dentry, char *buf, int len);
  int (*create)(struct inode *dir, struct dentry *dentry, unsigned short mode, bool excl);
  int (*link)(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
  int (*unlink)(struct inode *dir, struct dentry *dentry);
  int (*symlink)(struct inode *dir, struct dentry *dentry, const char *target);
  int (*mkdir)(struct inode *dir, struct dentry *dentry, unsigned short mode);
  int (*rmdir)(struct inode *dir, struct dentry *dentry);
  int (*mknod)(struct inode *dir, struct dentry *dentry, unsigned short mode, u32 dev);
  int (*rename)(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
                unsigned int flags);
  int (*setattr)(struct dentry *dentry, struct attr_request *attr);
  int (*getattr)(const struct path *path, struct stat_record *stat, u32 request_mask, unsigned int flags);
  ssize_t (*listxattr)(struct dentry *dentry, char *buf, size_t size);
  int (*fiemap)(struct inode *inode, struct fiemap_extent_info *info, u64 start, u64 len);
  int (*update_time)(struct inode *inode, struct sec_nsec64 *time, int which);
  int (*atomic_open)(struct inode *dir, struct dentry *dentry, struct file *file, unsigned int open_flags,
                     unsigned short mode);
  int (*tmpfile)(struct inode *dir, struct dentry *dentry, unsigned short mode);
  int (*store_acl)(struct inode *inode, struct posix_acl *acl, int kind);
};
static_assert(__builtin_offsetof(struct inode_ops, setattr) == 13 * sizeof(void *));
static_assert(__builtin_offsetof(struct inode_ops, store_acl) == 20 * sizeof(void *));

// Bits of `i_state`.
#define ISTATE_DIRTY_SYNC 0x1u      // metadata dirty, written for fsync
#define ISTATE_DIRTY_DATASYNC 0x2u  // metadata needed for data integrity dirty
#define ISTATE_DIRTY_PAGES 0x4u
#define ISTATE_NEW 0x8u             // being filled; lookups wait on bit 3
#define ISTATE_WILL_FREE 0x10u
#define ISTATE_FREEING 0x20u
#define ISTATE_CLEAR 0x40u
#define ISTATE_SYNC 0x80u           // being written back
#define ISTATE_REFERENCED 0x100u    // used while on the LRU
#define ISTATE_DIO_WAKEUP 0x200u
#define ISTATE_LINKABLE 0x400u      // a temporary inode whose link count may rise from 0
#define ISTATE_DIRTY_TIME 0x800u    // only the times are dirty (lazy time)
#define ISTATE_WB_SWITCH 0x2000u    // moving between writeback records
#define ISTATE_OVL_INUSE 0x4000u    // an overlay's upper or work directory
#define ISTATE_CREATING 0x8000u
#define ISTATE_DONTCACHE 0x10000u
#define ISTATE_SYNC_QUEUED 0x20000u  // queued in its writeback record's current pass
#define ISTATE_DIRTY_INODE (ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC)
#define ISTATE_DIRTY (ISTATE_DIRTY_INODE | ISTATE_DIRTY_PAGES | ISTATE_DIRTY_TIME)
#define ISTATE_NEW_BIT 3
#define ISTATE_SYNC_BIT 7
#define ISTATE_DIO_WAKEUP_BIT 9

// Bits of `i_flags`.
#define IF_SYNC 0x1u
#define IF_NOATIME 0x2u
#define IF_APPEND 0x4u
#define IF_IMMUTABLE 0x8u
#define IF_DEAD 0x10u
#define IF_NOQUOTA 0x20u     // exempt from quota accounting (none is kept)
#define IF_DIRSYNC 0x40u
#define IF_NOCMTIME 0x80u
#define IF_SWAPFILE 0x100u   // in use as a swap file
#define IF_PRIVATE 0x200u
#define IF_AUTOMOUNT 0x800u
#define IF_NOSEC 0x1000u

// Bits of `i_opflags`.
#define IOPF_FASTPERM 0x1u
#define IOPF_LOOKUP 0x2u
#define IOPF_NOFOLLOW 0x4u
#define IOPF_XATTR 0x8u
#define IOPF_DEFAULT_READLINK 0x10u

// The not-cached marker of the ACL pointers.
#define ACL_NOT_CACHED ((struct posix_acl *)-1)

struct inode {
  u16 i_mode;
  u16 i_opflags;                     // IOPF_*
  u32 i_uid, i_gid;                  // owner and group (kernel ids)
  unsigned int i_flags;              // IF_*
  struct posix_acl *i_acl;
  struct posix_acl *i_default_acl;
  const struct inode_ops *i_op;
  struct super_block *i_sb;          // may be null for internal inodes
  struct address_space *i_mapping;   // the page cache in use, normally i_data
  unsigned long i_ino;
  unsigned int i_nlink;              // change through set_nlink and its kin
  u32 i_rdev;
  loff_t i_size;
  struct sec_nsec64 i_atime, i_mtime, i_ctime;
  u16 i_bytes;
  u8 i_blkbits;                      // log2 of the block size
  u8 i_write_hint;
  u64 i_blocks;
  unsigned long i_state;             // ISTATE_*
  struct rwsem i_rwsem;              // "&inode->i_rwsem"
  unsigned long dirtied_when, dirtied_time_when;
  struct hlist_node i_hash;
  struct list_head i_io_list;
  struct bdi_wb *i_wb;
  s32 i_wb_frn_winner;
  u16 i_wb_frn_avg_time, i_wb_frn_history;
  struct list_head i_lru;            // on the instance's LRU or a dispose list
  struct list_head i_sb_list;        // in s_inodes
  struct list_head i_wb_list;
  union {
    struct hlist_head i_dentry;      // the aliases
    struct rcu_entry i_rcu;
  };
  u64 i_version;                     // steps of 2; bit 0: queried since the last step
  u64 i_sequence;
  atomic_t i_count;
  atomic_t i_dio_count;
  atomic_t i_writecount;             // > 0 open for writing, < 0 writes denied (executing, deny-write maps)
  atomic_t i_readcount;
  union {
    const struct file_ops *i_fop;
    void (*free_inode)(struct inode *inode);  // once dying
  };
  struct file_lock_ctx *i_flctx;
  struct address_space i_data;       // the inode's own page cache
  struct list_head i_devices;
  union {
    struct pipe_info *i_pipe;
    struct bdev *i_bdev;
    struct cdev *i_cdev;
    char *i_link;
    unsigned int i_dir_seq;          // directories: in-lookup insertions
  };
  u32 i_generation;
  u32 i_fsnotify_mask;
  struct fsnotify_mark_connector *i_fsnotify_marks;
  void *i_private;
};
static_assert(__builtin_offsetof(struct inode, i_acl) == 16);
static_assert(__builtin_offsetof(struct inode, i_size) == 48);
static_assert(sizeof(struct sec_nsec64) == 12);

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

// Write access on an inode: writers count up, denials (executing files) count down.
static inline int get_write_access(struct inode *inode) {
  return atomic_inc_unless_negative(&inode->i_writecount) ? 0 : -ETXTBSY;
}
static inline void put_write_access(struct inode *inode) { atomic_dec(&inode->i_writecount); }

static inline void inode_lock(struct inode *inode) { down_write(&inode->i_rwsem); }
static inline void inode_unlock(struct inode *inode) { up_write(&inode->i_rwsem); }
static inline void inode_lock_shared(struct inode *inode) { down_read(&inode->i_rwsem); }
static inline void inode_unlock_shared(struct inode *inode) { up_read(&inode->i_rwsem); }
static inline bool inode_trylock_shared(struct inode *inode) { return down_read_trylock(&inode->i_rwsem); }

static inline bool inode_unhashed(const struct inode *inode) { return !inode->i_hash.pprev; }
// Counts as hashed, but sits in no chain.
static inline void inode_fake_hash(struct inode *inode) { inode->i_hash.pprev = &inode->i_hash.next; }

// The instance's user namespace (null in the record means the initial one).
struct user_namespace *inode_sb_userns(const struct super_block *sb);

// The counts behind "inode-nr" and "inode-state": allocated and on an LRU;
// and the record both print.
extern long inode_count_total, inode_count_unused;
struct inode_state {
  long nr_inodes, nr_unused, dummy[5];
};
extern struct inode_state inode_state_record;
// Stores the counts (each at least 0) into inode_state_record.
void inode_state_update(void);

extern const struct inode_ops empty_inode_ops;
extern const struct file_ops open_refused_file_ops;

// Allocation and hashing.
struct inode *new_inode(struct super_block *sb);
struct inode *new_inode_unlisted(struct super_block *sb);
struct inode *inode_alloc(struct super_block *sb);
int inode_init_always(struct super_block *sb, struct inode *inode);
void inode_init_once(struct inode *inode);
void __insert_inode_hash(struct inode *inode, unsigned long key);
static inline void insert_inode_hash(struct inode *inode) { __insert_inode_hash(inode, inode->i_ino); }
void __remove_inode_hash(struct inode *inode);
void remove_inode_hash(struct inode *inode);
void inode_sb_list_add(struct inode *inode);
void free_inode_nonrcu(struct inode *inode);
struct inode *iget_locked(struct super_block *sb, unsigned long ino);
struct inode *iget5_locked(struct super_block *sb, unsigned long key, int (*test)(struct inode *, void *),
                           int (*set)(struct inode *, void *), void *data);
struct inode *inode_insert5(struct inode *inode, unsigned long key, int (*test)(struct inode *, void *),
                            int (*set)(struct inode *, void *), void *data);
struct inode *ilookup(struct super_block *sb, unsigned long ino);
struct inode *ilookup5(struct super_block *sb, unsigned long key, int (*test)(struct inode *, void *), void *data);
struct inode *ilookup5_nowait(struct super_block *sb, unsigned long key, int (*test)(struct inode *, void *),
                              void *data);
// match answers 0 (not this one), 1 (this one) or -1 (stop, nothing found).
struct inode *find_inode_nowait(struct super_block *sb, unsigned long key,
                                int (*match)(struct inode *, unsigned long, void *), void *data);
struct inode *find_inode_rcu(struct super_block *sb, unsigned long key, int (*test)(struct inode *, void *),
                             void *data);
struct inode *find_inode_by_ino_rcu(struct super_block *sb, unsigned long ino);
int insert_inode_locked(struct inode *inode);
int insert_inode_locked4(struct inode *inode, unsigned long key, int (*test)(struct inode *, void *), void *data);
unsigned long iunique(struct super_block *sb, unsigned long max_reserved);
void unlock_new_inode(struct inode *inode);
void discard_new_inode(struct inode *inode);
void iget_failed(struct inode *inode);
unsigned long get_next_ino(void);

// References.
void ihold(struct inode *inode);
struct inode *igrab(struct inode *inode);
static inline void inode_ref_get(struct inode *inode) { atomic_inc(&inode->i_count); }
void iput(struct inode *inode);
int generic_delete_inode(struct inode *inode);
void clear_inode(struct inode *inode);
void evict_inodes(struct super_block *sb);
int inode_invalidate_all(struct super_block *sb, bool kill_dirty);
long inodes_dirty_estimate(void);
// The superblock shrinker's scan of the instance's inode LRU: the number freed.
unsigned long inode_lru_scan_sb(struct super_block *sb, struct shrink_request *req);

// Links and flags.
void set_nlink(struct inode *inode, unsigned int nlink);
void inc_nlink(struct inode *inode);
void drop_nlink(struct inode *inode);
void clear_nlink(struct inode *inode);
void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask);
void inode_nohighmem(struct inode *inode);
int inode_needs_sync(struct inode *inode);
void lock_two_nondirectories(struct inode *a, struct inode *b);
void unlock_two_nondirectories(struct inode *a, struct inode *b);
void inode_dio_wait(struct inode *inode);
int bmap(struct inode *inode, unsigned long *block);
void init_special_inode(struct inode *inode, unsigned short mode, u32 rdev);
void inode_init_owner(struct inode *inode, const struct inode *dir, unsigned short mode);
bool inode_owner_or_capable(const struct inode *inode);
int vfs_ioc_setflags_prepare(struct inode *inode, unsigned int oldflags, unsigned int flags);
// The extended-attribute-flags record of the attribute-flag calls.
struct fsxattr_record {
  u32 fsx_xflags;
  u32 fsx_extsize;
  u32 fsx_nextents;
  u32 fsx_projid;
  u32 fsx_cowextsize;
};
int vfs_ioc_fssetxattr_check(struct inode *inode, const struct fsxattr_record *old_fa, struct fsxattr_record *fa);

// Times.
struct sec_nsec64 current_time(struct inode *inode);
struct sec_nsec64 timestamp_truncate(struct sec_nsec64 t, struct inode *inode);
int generic_update_time(struct inode *inode, struct sec_nsec64 *time, int which);
int inode_update_time(struct inode *inode, struct sec_nsec64 *time, int which);
// Whether touch_atime would change the access time of the path's inode now.
bool atime_update_due(const struct path *path, struct inode *inode);
int file_modified(struct file *file);
// Kill bits for a write: 0x800 set-user-ID, 0x1000 set-group-ID (ATTR_KILL_*).
#define ATTR_KILL_SUID 0x800
#define ATTR_KILL_SGID 0x1000
#define ATTR_KILL_PRIV 0x4000
#define ATTR_FORCE 0x200
int should_remove_suid(struct dentry *dentry);
int dentry_kill_privs_bits(struct dentry *dentry);

// Start-up: the hash table (early) and the "inode_cache" cache.
void inode_cache_setup_early(void);
void inode_cache_setup(void);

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

// Whether the current task's root is not the root of its mount namespace.
bool current_chrooted(void);
