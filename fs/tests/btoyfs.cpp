// The block-mapped test filesystem: its file table is read and checked at
// mount and kept in memory; files use the buffer and block-mapping page
// operations and direct I/O through the block-mapping engine.
#include "root_dir.h"
#include "btoyfs.h"
#include "nolvo/bdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/dcache.h"
#include "nolvo/direct_io.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_super.h"
#include "nolvo/libfs.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/read_write.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"

namespace {

constexpr unsigned int BTOY_BLOCK_BITS = 12;

struct btoy_info {
  struct btoy_super table;
  u32 disk_blocks;
  spinlock_t alloc_lock;  // guards next_free and the maps
};

struct btoy_info *btoy_sb(struct super_block *sb) { return static_cast<struct btoy_info *>(sb->s_fs_private); }
struct btoy_file *btoy_entry(struct inode *inode) { return &btoy_sb(inode->i_sb)->table.files[inode->i_ino - 2]; }

// Maps file block `iblock` and the blocks after it that follow on the
// device, up to the asked size; a hole is given a free block when asked to
// create (the buffer is then new).
int btoy_get_block(struct inode *inode, u64 iblock, struct buffer_head *bh, int create) {
  struct btoy_info *info = btoy_sb(inode->i_sb);
  struct btoy_file *f = btoy_entry(inode);
  if (iblock >= BTOY_MAX_BLOCKS) return create ? -EFBIG : 0;
  unsigned long flags;
  spin_lock_irqsave(&info->alloc_lock, flags);
  u32 first = f->blocks[iblock];
  if (!first) {
    if (!create) {
      spin_unlock_irqrestore(&info->alloc_lock, flags);
      return 0;
    }
    if (info->table.next_free >= info->disk_blocks) {
      spin_unlock_irqrestore(&info->alloc_lock, flags);
      return -ENOSPC;
    }
    first = f->blocks[iblock] = info->table.next_free++;
    set_buffer_new(bh);
    bh->b_size = 1u << BTOY_BLOCK_BITS;
  } else {
    u32 most = bh->b_size >> BTOY_BLOCK_BITS;
    u32 n = 1;
    while (n < most && iblock + n < BTOY_MAX_BLOCKS && f->blocks[iblock + n] == first + n) n++;
    bh->b_size = n << BTOY_BLOCK_BITS;
  }
  spin_unlock_irqrestore(&info->alloc_lock, flags);
  bh->b_device = inode->i_sb->s_bdev;
  bh->b_blocknr = first;
  set_buffer_mapped(bh);
  return 0;
}

int btoy_readpage(struct file *, struct page *page) { return block_read_full_page(page, btoy_get_block); }
int btoy_writepage(struct page *page, struct writeback_request *wbc) {
  return block_write_full_page(page, btoy_get_block, wbc);
}
int btoy_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned int len, unsigned int flags,
                     struct page **pagep, void **) {
  return block_write_begin(mapping, pos, len, flags, pagep, btoy_get_block);
}

ssize_t btoy_direct_io(struct kiocb *iocb, struct iov_iter *iter) {
  struct inode *inode = file_inode(iocb->ki_file);
  return __blockdev_direct_IO(iocb, inode, inode->i_sb->s_bdev, iter, btoy_get_block, nullptr, nullptr,
                              DIO_LOCK_READS | DIO_NO_HOLE_FILL);
}

unsigned long btoy_bmap(struct address_space *mapping, unsigned long block) {
  return (unsigned long)generic_block_bmap(mapping, block, btoy_get_block);
}

const struct aops btoy_aops = {
    .writepage = btoy_writepage,
    .readpage = btoy_readpage,
    .mark_dirty = __set_page_dirty_buffers,
    .write_begin = btoy_write_begin,
    .write_end = generic_write_end,
    .map_block = btoy_bmap,
    .direct_io = btoy_direct_io,
};

const struct file_ops btoy_file_ops = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .fsync = generic_file_fsync,
};

const struct inode_ops btoy_file_iops = {.setattr = simple_setattr};

struct dentry *btoy_lookup(struct inode *dir, struct dentry *dentry, unsigned int) {
  struct btoy_info *info = btoy_sb(dir->i_sb);
  for (u32 i = 0; i < info->table.file_count; i++) {
    if (strcmp(info->table.files[i].name, (const char *)dentry->d_name.name)) continue;
    struct inode *inode = iget_locked(dir->i_sb, i + 2);
    if (!inode) return (struct dentry *)ERR_PTR(-ENOMEM);
    if (inode->i_state & ISTATE_NEW) {
      inode->i_mode = S_IFREG | 0600;
      set_nlink(inode, 1);
      inode->i_blkbits = BTOY_BLOCK_BITS;
      inode->i_op = &btoy_file_iops;
      inode->i_fop = &btoy_file_ops;
      inode->i_mapping->aops = &btoy_aops;
      i_size_write(inode, (loff_t)info->table.files[i].size);
      unlock_new_inode(inode);
    }
    return d_splice_alias(inode, dentry);
  }
  d_add(dentry, nullptr);
  return nullptr;
}

const struct inode_ops btoy_dir_iops = {.lookup = btoy_lookup};

// The file table comes from the disk: counts, names and every mapped
// block are checked before use (block 0 holds the table itself).
bool table_valid(const struct btoy_super *t, u32 disk_blocks) {
  if (memcmp(t->magic, BTOY_MAGIC, 8) || t->file_count > BTOY_MAX_FILES) return false;
  if (t->next_free == 0 || t->next_free > disk_blocks) return false;
  for (u32 i = 0; i < t->file_count; i++) {
    const struct btoy_file &f = t->files[i];
    if (!memchr(f.name, 0, sizeof(f.name)) || !f.name[0] || strchr(f.name, '/')) return false;
    if (f.size > (u64)BTOY_MAX_BLOCKS << BTOY_BLOCK_BITS) return false;
    for (u32 b : f.blocks)
      if (b >= t->next_free) return false;
  }
  return true;
}

// Keeps the file's size in the table, which outlives its inode.
int btoy_write_inode(struct inode *inode, struct writeback_request *) {
  btoy_entry(inode)->size = (u64)i_size_read(inode);
  return 0;
}

void btoy_evict(struct inode *inode) {
  truncate_inode_pages_final(&inode->i_data);
  if (inode->i_ino >= 2) btoy_entry(inode)->size = (u64)i_size_read(inode);
  clear_inode(inode);
}

const struct super_ops btoy_super_ops = {
    .write_inode = btoy_write_inode,
    .evict_inode = btoy_evict,
    .statfs = simple_statfs,
};

int btoy_fill(struct super_block *sb, struct fs_context *) {
  if (!sb_set_blocksize(sb, 1u << BTOY_BLOCK_BITS)) return -EINVAL;
  auto *info = (struct btoy_info *)kzalloc(sizeof(struct btoy_info), GFP_KERNEL);
  if (!info) return -ENOMEM;
  sb->s_fs_private = info;
  spin_lock_init(&info->alloc_lock);
  struct buffer_head *bh = sb_bread(sb, 0);
  if (!bh) return -EIO;
  memcpy(&info->table, bh->b_bytes, sizeof(info->table));
  brelse(bh);
  info->disk_blocks = (u32)((u64)bdev_size(sb->s_bdev) >> BTOY_BLOCK_BITS);
  if (!table_valid(&info->table, info->disk_blocks)) {
    pr_err("btoyfs: bad file table\n");
    return -EINVAL;
  }
  sb->s_magic = 0x42544f59;
  sb->s_op = &btoy_super_ops;
  sb->s_maxbytes = (loff_t)BTOY_MAX_BLOCKS << BTOY_BLOCK_BITS;
  return test_fs::make_root_dir(sb, &btoy_dir_iops);
}

int btoy_get_tree(struct fs_context *fc) { return get_tree_bdev(fc, btoy_fill); }

const struct fs_context_callbacks btoy_context_ops = {.get_tree = btoy_get_tree};

int btoy_init_fs_context(struct fs_context *fc) {
  fc->ops = &btoy_context_ops;
  return 0;
}

void btoy_kill(struct super_block *sb) {
  struct btoy_info *info = btoy_sb(sb);
  kill_block_super(sb);
  kfree(info);
}

struct fs_type btoy_type = {
    .name = "btoyfs",
    .flags = fs_type_needs_device,
    .init_fs_context = btoy_init_fs_context,
    .kill_sb = btoy_kill,
};

bool registered;

} // namespace

int btoyfs_register(void) {
  if (registered) return 0;
  int ret = register_filesystem(&btoy_type);
  if (!ret) registered = true;
  return ret;
}

long btoyfs_block_of(struct inode *inode, u32 block) {
  if (inode->i_sb->s_type != &btoy_type || inode->i_ino < 2 || block >= BTOY_MAX_BLOCKS) return -1;
  return (long)btoy_entry(inode)->blocks[block];
}

int btoyfs_get_block(struct inode *inode, u64 iblock, struct buffer_head *bh, int create) {
  return btoy_get_block(inode, iblock, bh, create);
}
