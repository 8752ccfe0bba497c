// The simple-filesystem library: ready-made operations for filesystems
// that keep everything in the dentry and page caches (directory lookup,
// listing with a cursor, links and renames on cached dentries), instances
// built from a table of files, pseudo filesystems that exist only as
// internal mounts and their pinning, attribute and transaction files,
// buffer routines, anonymous inodes, permanently empty directories,
// recursive removal, and the generic fsync and file-handle routines.
#pragma once

#include "nolvo/dcache.h"
#include "nolvo/file.h"
#include "nolvo/fs_attr.h"  // simple_setattr
#include "nolvo/fs.h"
#include "nolvo/mutex.h"
#include "nolvo/stat.h"

struct fs_context;
struct fs_type;
struct mount;
struct dir_context;
struct link_done;

// The tables.
extern const struct dentry_ops simple_dentry_operations;
extern const struct file_ops simple_dir_operations;
extern const struct inode_ops simple_dir_inode_operations;
extern const struct super_ops simple_super_operations;
extern const struct inode_ops simple_symlink_inode_operations;
extern const struct inode_ops empty_dir_inode_operations;
extern const struct file_ops empty_dir_operations;
// The page operations of anonymous inodes: dirtying does nothing.
extern const struct aops anon_aops;

// Small fixed operations.
int always_delete_dentry(const struct dentry *dentry);
ssize_t generic_read_dir(struct file *file, char __user *buf, size_t count, loff_t *pos);
int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int noop_set_page_dirty(struct page *page);
void noop_invalidatepage(struct page *page, unsigned int offset, unsigned int length);
ssize_t noop_direct_IO(struct kiocb *iocb, struct iov_iter *iter);
int simple_nosetlease(struct file *file, long arg, struct file_lock **lease, void **priv);
const char *simple_get_link(struct dentry *dentry, struct inode *inode, struct link_done *done);
void kfree_link(void *link);
int simple_open(struct inode *inode, struct file *file);

// A child that names an inode and is hashed.
static inline bool simple_positive(const struct dentry *d) { return d_really_is_positive(d) && !d_unhashed(d); }

// Directories and links (the directory's inode lock held by the caller).
struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int simple_empty(struct dentry *dentry);
int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
int simple_unlink(struct inode *dir, struct dentry *dentry);
int simple_rmdir(struct inode *dir, struct dentry *dentry);
int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
                  unsigned int flags);
// Listing through a cursor dentry kept as the file's private data.
int dcache_dir_open(struct inode *inode, struct file *file);
int dcache_dir_close(struct inode *inode, struct file *file);
loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence);
int dcache_readdir(struct file *file, struct dir_context *ctx);
// "." and ".." at positions 0 and 1: false when the context refused one.
bool dir_emit_dots(struct file *file, struct dir_context *ctx);
// Removes a tree of cached entries, calling `callback` on each before its pin goes.
void simple_recursive_removal(struct dentry *dentry, void (*callback)(struct dentry *));

// Attributes.
int simple_getattr(const struct path *path, struct stat_record *stat, u32 request_mask, unsigned int query_flags);
int simple_statfs(struct dentry *dentry, struct statfs_record *buf);

// The page cache of memory-only files.
int simple_readpage(struct file *file, struct page *page);
int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                       unsigned int flags, struct page **pagep, void **fsdata);
int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                     unsigned int copied, struct page *page, void *fsdata);

// One file of an instance built by simple_fill_super; a table ends at an
// entry whose name is "", and an entry with a null name only takes an index.
struct file_table_entry {
  const char *name;
  const struct file_ops *ops;
  unsigned int mode;
};
int simple_fill_super(struct super_block *sb, unsigned long magic, const struct file_table_entry *files);

// The context of a pseudo filesystem (fs_private of a context made by init_pseudo).
struct pseudo_context {
  const struct super_ops *ops;        // null: simple_super_operations
  const void *xattr;                  // extended-attribute handler table, or null
  const struct dentry_ops *default_dentry_ops;
  unsigned long magic;
};
struct pseudo_context *init_pseudo(struct fs_context *fc, unsigned long magic);
// A kernel mount of `type` shared by every pinner: 0 or an error.
int simple_pin_fs(struct fs_type *type, struct mount **mount, int *count);
void simple_release_fs(struct mount **mount, int *count);

// Buffers: the bytes copied, 0 at or past the end, or -EINVAL / -EFAULT.
ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from, size_t available);
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void __user *from, size_t count);
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);

// Attribute files: one number, read with `get` and written with `set`.
struct simple_attr {
  int (*get)(void *data, u64 *val);
  int (*set)(void *data, u64 val);
  char get_buf[24];
  char set_buf[24];
  void *data;
  const char *fmt;
  struct mutex mutex;  // "&attr->mutex"
};
int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
                     const char *fmt);
int simple_attr_release(struct inode *inode, struct file *file);
ssize_t simple_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos);

// Transaction files: one request written per open, its answer read back.
#define SIMPLE_TRANSACTION_LIMIT (4096 - sizeof(u32))
char *simple_transaction_get(struct file *file, const char __user *buf, size_t size);
void simple_transaction_set(struct file *file, size_t n);
ssize_t simple_transaction_read(struct file *file, char __user *buf, size_t size, loff_t *pos);
int simple_transaction_release(struct inode *inode, struct file *file);

// Inodes.
struct inode *alloc_anon_inode(struct super_block *sb);
void inode_make_empty_dir(struct inode *inode);
bool inode_is_empty_dir(const struct inode *inode);

// Other routines.
int generic_check_addressable(unsigned int blocksize_bits, u64 num_blocks);
// A file-handle id: 32-bit inode number and generation, then the parent's.
struct fid {
  union {
    struct {
      u32 ino, gen, parent_ino, parent_gen;
    } i32;
    u32 raw[4];
  };
};
#define FILEID_INO32_GEN 1
#define FILEID_INO32_GEN_PARENT 2
typedef struct inode *(*fh_get_inode_fn)(struct super_block *sb, u64 ino, u32 gen);
struct dentry *generic_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
                                    fh_get_inode_fn get_inode);
struct dentry *generic_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
                                    fh_get_inode_fn get_inode);
int __generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync);
