// The simple-filesystem library's instances and inodes: instances built
// from a table of files, pseudo filesystems and their pinned internal
// mounts, attributes and statistics, the page cache of memory-only files,
// anonymous inodes, and the generic fsync, addressability and file-handle
// routines.
#include "nolvo/libfs.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/fs_attr.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_super.h"
#include "nolvo/highmem.h"
#include "nolvo/limits.h"
#include "nolvo/mount.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/path.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/writeback.h"
#include "nolvo/blk_mq.h"
#include "nolvo/buffer_head.h"

// ---- small fixed operations ---------------------------------------------------------------------

int noop_set_page_dirty(struct page *page) { return 0; }
void noop_invalidatepage(struct page *page, unsigned int offset, unsigned int length) {}
ssize_t noop_direct_IO(struct kiocb *iocb, struct iov_iter *iter) { return -EINVAL; }
int simple_nosetlease(struct file *file, long arg, struct file_lock **lease, void **priv) { return -EINVAL; }
const char *simple_get_link(struct dentry *dentry, struct inode *inode, struct link_done *done) { return inode->i_link; }
void kfree_link(void *link) { kfree(link); }

int simple_open(struct inode *inode, struct file *file) {
  if (inode->i_private) file->private_data = inode->i_private;
  return 0;
}

const struct inode_ops simple_symlink_inode_operations = {.get_link = simple_get_link};

// ---- attributes and statistics ------------------------------------------------------------------

int simple_statfs(struct dentry *dentry, struct statfs_record *buf) {
  buf->f_type = dentry->d_sb->s_magic;
  buf->f_bsize = 4096;
  buf->f_namelen = NAME_MAX;
  return 0;
}

const struct super_ops simple_super_operations = {.statfs = simple_statfs};

int simple_getattr(const struct path *path, struct stat_record *stat, u32 request_mask, unsigned int query_flags) {
  struct inode *inode = d_inode(path->dentry);
  generic_fillattr(inode, stat);
  stat->blocks = (u64)inode->i_mapping->nr_cached_pages << (PAGE_SHIFT - 9);
  return 0;
}

int simple_setattr(struct dentry *dentry, struct attr_request *attr) {
  struct inode *inode = d_inode(dentry);
  int err = setattr_prepare(dentry, attr);
  if (err) return err;
  if (attr->valid & AR_SIZE) truncate_setsize(inode, attr->size);
  setattr_copy(inode, attr);
  mark_inode_dirty(inode);
  return 0;
}

// ---- the page cache of memory-only files --------------------------------------------------------

int simple_readpage(struct file *file, struct page *page) {
  clear_highpage(page);
  SetPageUptodate(page);
  unlock_page(page);
  return 0;
}

int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                       unsigned int flags, struct page **pagep, void **fsdata) {
  struct page *page = grab_cache_page_write_begin(mapping, (unsigned long)(pos >> PAGE_SHIFT), flags);
  if (!page) return -ENOMEM;
  *pagep = page;
  if (!PageUptodate(page) && len != PAGE_SIZE) {
    unsigned int from = (unsigned int)(pos & (PAGE_SIZE - 1));
    zero_page_segments(page, 0, from, from + len, PAGE_SIZE);
  }
  return 0;
}

int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                     unsigned int copied, struct page *page, void *fsdata) {
  struct inode *inode = mapping->host;
  loff_t last_pos = pos + copied;
  if (!PageUptodate(page)) {
    // A short copy leaves stale bytes behind the copied ones.
    if (copied < len) {
      unsigned int from = (unsigned int)(pos & (PAGE_SIZE - 1));
      zero_page_segments(page, from + copied, from + len);
    }
    SetPageUptodate(page);
  }
  if (last_pos > inode->i_size) i_size_write(inode, last_pos);
  set_page_dirty(page);
  unlock_page(page);
  put_page(page);
  return (int)copied;
}

// ---- instances from a table of files ------------------------------------------------------------

int simple_fill_super(struct super_block *sb, unsigned long magic, const struct file_table_entry *files) {
  sb->s_blocksize = PAGE_SIZE;
  sb->s_blocksize_bits = PAGE_SHIFT;
  sb->s_magic = (unsigned int)magic;
  sb->s_op = &simple_super_operations;
  sb->s_time_granularity = 1;
  struct inode *inode = new_inode(sb);
  if (!inode) return -ENOMEM;
  inode->i_ino = 1;
  inode->i_mode = S_IFDIR | 0755;
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
  inode->i_op = &simple_dir_inode_operations;
  inode->i_fop = &simple_dir_operations;
  set_nlink(inode, 2);
  struct dentry *root = d_make_root(inode);
  if (!root) return -ENOMEM;
  for (unsigned long i = 0; !files->name || files->name[0]; i++, files++) {
    if (!files->name) continue;
    // Inode number 1 is the root's.
    if (unlikely(i == 1))
      pr_warn("%s: %s passed in a files arraywith an index of 1!\n", "simple_fill_super", sb->s_type->name);
    struct dentry *dentry = d_alloc_name(root, files->name);
    if (!dentry) goto out;
    inode = new_inode(sb);
    if (!inode) {
      dput(dentry);
      goto out;
    }
    inode->i_mode = (u16)(S_IFREG | files->mode);
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
    inode->i_fop = files->ops;
    inode->i_ino = i;
    d_add(dentry, inode);  // the allocation's reference pins it
  }
  sb->s_root = root;
  return 0;
out:
  d_genocide(root);
  shrink_dcache_parent(root);
  dput(root);
  return -ENOMEM;
}

// ---- pseudo filesystems -------------------------------------------------------------------------

namespace {

// The largest size whose last page index fits 32 bits.
constexpr loff_t PSEUDO_MAX_BYTES = 0xffffffff000ll;

int pseudo_fill_super(struct super_block *sb, struct fs_context *fc) {
  struct pseudo_context *ctx = (struct pseudo_context *)fc->fs_private;
  sb->s_maxbytes = PSEUDO_MAX_BYTES;
  sb->s_blocksize = PAGE_SIZE;
  sb->s_blocksize_bits = PAGE_SHIFT;
  sb->s_magic = (unsigned int)ctx->magic;
  sb->s_op = ctx->ops ? ctx->ops : &simple_super_operations;
  sb->s_xattr_handlers = ctx->xattr;
  sb->s_time_granularity = 1;
  struct inode *root = new_inode(sb);
  if (!root) return -ENOMEM;
  root->i_ino = 1;
  root->i_mode = S_IFDIR | 0600;
  root->i_atime = root->i_mtime = root->i_ctime = current_time(root);
  sb->s_root = d_make_root(root);
  if (!sb->s_root) return -ENOMEM;
  sb->s_default_dentry_ops = ctx->default_dentry_ops;
  return 0;
}

int pseudo_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, pseudo_fill_super); }

void pseudo_free(struct fs_context *fc) { kfree(fc->fs_private); }

const struct fs_context_callbacks pseudo_context_callbacks = {
    .free = pseudo_free,
    .get_tree = pseudo_get_tree,
};

} // namespace

struct pseudo_context *init_pseudo(struct fs_context *fc, unsigned long magic) {
  struct pseudo_context *ctx = (struct pseudo_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
  if (likely(ctx)) {
    ctx->magic = magic;
    fc->fs_private = ctx;
    fc->ops = &pseudo_context_callbacks;
    fc->sb_flags |= SB_NOUSER;
    fc->global = true;
  }
  return ctx;
}

int simple_pin_fs(struct fs_type *type, struct mount **mount, int *count) {
  struct mount *mnt = nullptr;
  if (unlikely(!READ_ONCE(*mount))) {
    // Made outside any section: the mount may sleep.
    mnt = vfs_kern_mount(type, SB_KERNMOUNT, type->name, nullptr);
    if (IS_ERR(mnt)) return (int)PTR_ERR(mnt);
    if (!*mount) *mount = mnt;  // else another pinner was first: ours goes below
  }
  mntget(*mount);
  ++*count;
  mntput(mnt);
  return 0;
}

void simple_release_fs(struct mount **mount, int *count) {
  struct mount *mnt = *mount;
  if (!--*count) *mount = nullptr;
  mntput(mnt);
}

// ---- anonymous inodes ---------------------------------------------------------------------------

const struct aops anon_aops = {.mark_dirty = noop_set_page_dirty};

struct inode *alloc_anon_inode(struct super_block *sb) {
  struct inode *inode = new_inode_unlisted(sb);
  if (!inode) return (struct inode *)ERR_PTR(-ENOMEM);
  inode->i_ino = get_next_ino();
  inode->i_mapping->aops = &anon_aops;
  // Already dirty in every way that puts an inode on a dirty list, so it never goes on one.
  inode->i_state = ISTATE_DIRTY_INODE | ISTATE_DIRTY_PAGES;
  inode->i_mode = 0600;
  inode->i_uid = current_cred()->fsuid;
  inode->i_gid = current_cred()->fsgid;
  inode->i_flags |= IF_PRIVATE;
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
  return inode;
}

// ---- other routines -----------------------------------------------------------------------------

int generic_check_addressable(unsigned int blocksize_bits, u64 num_blocks) {
  if (unlikely(num_blocks == 0)) return 0;
  if (blocksize_bits < 9 || blocksize_bits > PAGE_SHIFT) return -EINVAL;
  u64 last_fs_block = num_blocks - 1;
  u64 last_fs_page = last_fs_block >> (PAGE_SHIFT - blocksize_bits);
  if (last_fs_block > (~0ull >> (blocksize_bits - 9)) || last_fs_page > 0xffffffffull) return -EFBIG;
  return 0;
}

struct dentry *generic_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
                                    fh_get_inode_fn get_inode) {
  struct inode *inode = nullptr;
  if (fh_len < 2) return nullptr;
  if (fh_type == FILEID_INO32_GEN || fh_type == FILEID_INO32_GEN_PARENT)
    inode = get_inode(sb, fid->i32.ino, fid->i32.gen);
  return d_obtain_alias(inode);
}

struct dentry *generic_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
                                    fh_get_inode_fn get_inode) {
  struct inode *inode = nullptr;
  if (fh_len <= 2) return nullptr;
  if (fh_type == FILEID_INO32_GEN_PARENT)
    inode = get_inode(sb, fid->i32.parent_ino, fh_len > 3 ? fid->i32.parent_gen : 0);
  return d_obtain_alias(inode);
}

int __generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync) {
  struct inode *inode = file->f_mapping->host;
  int err = file_write_and_wait_range(file, start, end);
  if (err) return err;
  inode_lock(inode);
  int ret = sync_mapping_buffers(inode->i_mapping);
  if ((inode->i_state & ISTATE_DIRTY) &&
      (!datasync || (inode->i_state & ISTATE_DIRTY_DATASYNC))) {
    err = write_inode_now(inode, 1);
    if (ret == 0) ret = err;
  }
  inode_unlock(inode);
  // Errors of the buffers written just now count too.
  err = file_check_and_advance_wb_err(file);
  if (ret == 0) ret = err;
  return ret;
}

int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync) {
  int err = __generic_file_fsync(file, start, end, datasync);
  if (err) return err;
  // An instance without a device has no write cache to flush.
  struct bdev *bdev = file->f_mapping->host->i_sb->s_bdev;
  return bdev ? blkdev_issue_flush(bdev, GFP_KERNEL) : 0;
}
