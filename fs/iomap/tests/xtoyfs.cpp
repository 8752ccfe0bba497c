// The extent-mapped test filesystem: its file table is read and checked at
// mount, and every file operation goes through the extent library.
#define MODULE_PARAM_PREFIX "xtoyfs."
#include "xtoyfs.h"
#include "nolvo/init.h"
#include "nolvo/moduleparam.h"
#include "nolvo/bdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fiemap.h"
#include "nolvo/fs.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_iomap.h"
#include "nolvo/fs_super.h"
#include "nolvo/libfs.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/read_write.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/swap.h"
#include "nolvo/uio.h"

namespace {

struct xtoy_info {
  struct xtoy_super table;
  // Each inline file's bytes in an allocation of their own: a 256-byte
  // object never crosses a page, as inline extents must not.
  u8 *inline_data[XTOY_MAX_FILES];
};

struct xtoy_info *xtoy_sb(struct super_block *sb) { return static_cast<struct xtoy_info *>(sb->s_fs_private); }
const struct xtoy_file *xtoy_entry(struct inode *inode) {
  return &xtoy_sb(inode->i_sb)->table.files[inode->i_ino - 2];
}

int xtoy_iomap_begin(struct inode *inode, loff_t pos, loff_t length, unsigned int flags, struct iomap *iomap,
                     struct iomap *) {
  const struct xtoy_file *f = xtoy_entry(inode);
  u64 hole_end = (u64)pos + (u64)length;
  iomap->bdev = inode->i_sb->s_bdev;
  for (u32 i = 0; i < f->extent_count; i++) {
    const struct xtoy_extent &e = f->extents[i];
    if ((u64)pos >= e.offset + e.length) continue;
    if ((u64)pos < e.offset) {
      if (e.offset < hole_end) hole_end = e.offset;
      break;
    }
    iomap->offset = (loff_t)e.offset;
    iomap->length = e.length;
    iomap->type = e.type;
    iomap->flags = e.flags;
    iomap->addr = e.addr;
    if (e.type == IOMAP_INLINE) {
      iomap->addr = IOMAP_NULL_ADDR;
      iomap->inline_data = xtoy_sb(inode->i_sb)->inline_data[inode->i_ino - 2];
    }
    return 0;
  }
  // Nothing is ever allocated: a direct write into a hole falls back.
  if ((flags & (IOMAP_WRITE | IOMAP_DIRECT)) == (IOMAP_WRITE | IOMAP_DIRECT)) return -ENOTBLK;
  iomap->offset = pos;
  iomap->length = hole_end - (u64)pos;
  iomap->type = IOMAP_HOLE;
  iomap->addr = IOMAP_NULL_ADDR;
  return 0;
}

const struct iomap_ops xtoy_iomap_ops = {.iomap_begin = xtoy_iomap_begin, .iomap_end = nullptr};

int xtoy_readpage(struct file *, struct page *page) { return iomap_readpage(page, &xtoy_iomap_ops); }

unsigned long xtoy_bmap(struct address_space *mapping, unsigned long block) {
  return (unsigned long)iomap_bmap(mapping, block, &xtoy_iomap_ops);
}

int xtoy_swap_activate(void *area, struct file *file, unsigned long *span) {
  u64 pages = 0;
  int ret = iomap_swapfile_activate(static_cast<struct swap_info *>(area), file, &pages, &xtoy_iomap_ops);
  if (ret >= 0) *span = (unsigned long)pages;
  return ret;
}

const struct aops xtoy_aops = {
    .readpage = xtoy_readpage,
    .map_block = xtoy_bmap,
    .invalidatepage = iomap_invalidatepage,
    .releasepage = iomap_releasepage,
    .direct_io = noop_direct_IO,  // direct requests go through the file's own calls
    .is_partially_uptodate = iomap_is_partially_uptodate,
    .swap_activate = xtoy_swap_activate,
};


loff_t xtoy_llseek(struct file *file, loff_t offset, int whence) {
  struct inode *inode = file->f_mapping->host;
  switch (whence) {
  case SEEK_HOLE: offset = iomap_seek_hole(inode, offset, &xtoy_iomap_ops); break;
  case SEEK_DATA: offset = iomap_seek_data(inode, offset, &xtoy_iomap_ops); break;
  default: return generic_file_llseek(file, offset, whence);
  }
  if (offset < 0) return offset;
  return vfs_setpos(file, offset, inode->i_sb->s_maxbytes);
}

ssize_t xtoy_read_iter(struct kiocb *iocb, struct iov_iter *to) {
  if (!(iocb->ki_flags & KI_DIRECT)) return generic_file_read_iter(iocb, to);
  if (!iov_iter_count(to)) return 0;
  return iomap_dio_rw(iocb, to, &xtoy_iomap_ops, nullptr, !iocb->ki_complete);
}

// Writes go straight to the blocks the table placed; the filesystem has
// no buffered writes, so a write that would fall back to them (into a
// hole) fails when nothing was written.
ssize_t xtoy_write_iter(struct kiocb *iocb, struct iov_iter *from) {
  if (!(iocb->ki_flags & KI_DIRECT)) return -EOPNOTSUPP;
  size_t count = iov_iter_count(from);
  if (!count) return 0;
  struct inode *inode = file_inode(iocb->ki_file);
  // Files never grow: the write is cut at the end of file.
  loff_t size = i_size_read(inode);
  if (iocb->ki_pos >= size) return -ENOSPC;
  if ((loff_t)count > size - iocb->ki_pos) iov_iter_truncate(from, (u64)(size - iocb->ki_pos));
  inode_lock(inode);
  ssize_t ret = iomap_dio_rw(iocb, from, &xtoy_iomap_ops, nullptr, !iocb->ki_complete);
  inode_unlock(inode);
  return ret == 0 ? -EOPNOTSUPP : ret;
}

const struct file_ops xtoy_file_ops = {
    .llseek = xtoy_llseek,
    .read_iter = xtoy_read_iter,
    .write_iter = xtoy_write_iter,
    .fsync = noop_fsync,
};

int xtoy_fiemap(struct inode *inode, struct fiemap_extent_info *info, u64 start, u64 len) {
  return iomap_fiemap(inode, info, start, len, &xtoy_iomap_ops);
}

// Attributes as they are; the block count is the extents' (set at lookup).
int xtoy_getattr(const struct path *path, struct stat_record *stat, u32, unsigned int) {
  generic_fillattr(d_inode(path->dentry), stat);
  return 0;
}

const struct inode_ops xtoy_file_iops = {
    .setattr = simple_setattr,
    .getattr = xtoy_getattr,
    .fiemap = xtoy_fiemap,
};

struct dentry *xtoy_lookup(struct inode *dir, struct dentry *dentry, unsigned int) {
  struct xtoy_info *info = xtoy_sb(dir->i_sb);
  for (u32 i = 0; i < info->table.file_count; i++) {
    if (strcmp(info->table.files[i].name, (const char *)dentry->d_name.name)) continue;
    struct inode *inode = iget_locked(dir->i_sb, i + 2);
    if (!inode) return (struct dentry *)ERR_PTR(-ENOMEM);
    if (inode->i_state & ISTATE_NEW) {
      inode->i_mode = S_IFREG | 0600;
      inode->i_blkbits = dir->i_sb->s_blocksize_bits;
      inode->i_op = &xtoy_file_iops;
      inode->i_fop = &xtoy_file_ops;
      inode->i_mapping->aops = &xtoy_aops;
      const struct xtoy_file &f = info->table.files[i];
      i_size_write(inode, (loff_t)f.size);
      // Blocks in use: the placed extents' bytes, in 512-byte units.
      u64 bytes = 0;
      for (u32 k = 0; k < f.extent_count; k++)
        if (f.extents[k].type != IOMAP_INLINE) bytes += f.extents[k].length;
      inode->i_blocks = bytes >> 9;
      unlock_new_inode(inode);
    }
    return d_splice_alias(inode, dentry);
  }
  d_add(dentry, nullptr);
  return nullptr;
}

const struct inode_ops xtoy_dir_iops = {.lookup = xtoy_lookup};

// The file table comes from the disk: every count, name, extent and
// address is checked before it is used.
bool table_valid(const struct xtoy_super *t, u64 disk_bytes) {
  if (memcmp(t->magic, XTOY_MAGIC, 8) || t->file_count > XTOY_MAX_FILES) return false;
  for (u32 i = 0; i < t->file_count; i++) {
    const struct xtoy_file &f = t->files[i];
    if (!memchr(f.name, 0, sizeof(f.name)) || !f.name[0] || strchr(f.name, '/')) return false;
    if (f.extent_count > XTOY_MAX_EXTENTS || f.size > (1ull << 40)) return false;
    u64 end = 0;
    for (u32 k = 0; k < f.extent_count; k++) {
      const struct xtoy_extent &e = f.extents[k];
      if (e.offset < end || e.length == 0 || e.offset + e.length < e.offset) return false;
      if (e.offset & 511 || e.length & 511) return false;
      end = e.offset + e.length;
      if (e.addr > disk_bytes || e.length > disk_bytes - e.addr) return false;
      if (e.flags & ~IOMAP_F_SHARED) return false;
      switch (e.type) {
      case IOMAP_MAPPED:
      case IOMAP_UNWRITTEN:
        if (e.addr & 511) return false;
        break;
      case IOMAP_INLINE:
        if (k != 0 || e.offset != 0 || f.size > XTOY_MAX_INLINE || e.length < f.size) return false;
        break;
      default: return false;
      }
    }
  }
  return true;
}

int xtoy_fill(struct super_block *sb, struct fs_context *) {
  if (!sb_set_blocksize(sb, 4096)) return -EINVAL;
  struct xtoy_info *info = (struct xtoy_info *)kzalloc(sizeof(*info), GFP_KERNEL);
  if (!info) return -ENOMEM;
  sb->s_fs_private = info;
  struct buffer_head *bh = sb_bread(sb, 0);
  if (!bh) return -EIO;
  memcpy(&info->table, bh->b_bytes, sizeof(info->table));
  brelse(bh);
  u64 disk_bytes = (u64)bdev_size(sb->s_bdev);
  if (!table_valid(&info->table, disk_bytes)) {
    pr_err("xtoyfs: bad file table\n");
    return -EINVAL;
  }
  // Inline bytes are read once, at mount.
  for (u32 i = 0; i < info->table.file_count; i++) {
    const struct xtoy_file &f = info->table.files[i];
    if (!f.extent_count || f.extents[0].type != IOMAP_INLINE || !f.size) continue;
    u64 addr = f.extents[0].addr;
    u64 done = 0;
    info->inline_data[i] = (u8 *)kzalloc(XTOY_MAX_INLINE, GFP_KERNEL);
    if (!info->inline_data[i]) return -ENOMEM;
    while (done < f.size) {
      u64 at = addr + done;
      bh = sb_bread(sb, at >> 12);
      if (!bh) return -EIO;
      u64 n = min(f.size - done, 4096 - (at & 4095));
      memcpy(info->inline_data[i] + done, bh->b_bytes + (at & 4095), (size_t)n);
      brelse(bh);
      done += n;
    }
  }
  sb->s_magic = 0x58544f59;
  sb->s_op = &simple_super_operations;
  sb->s_maxbytes = 1ll << 40;
  struct inode *root = new_inode(sb);
  if (!root) return -ENOMEM;
  root->i_ino = 1;
  root->i_mode = S_IFDIR | 0755;
  root->i_op = &xtoy_dir_iops;
  root->i_fop = &simple_dir_operations;
  sb->s_root = d_make_root(root);
  return sb->s_root ? 0 : -ENOMEM;
}

int xtoy_get_tree(struct fs_context *fc) { return get_tree_bdev(fc, xtoy_fill); }

const struct fs_context_callbacks xtoy_context_ops = {.get_tree = xtoy_get_tree};

int xtoy_init_fs_context(struct fs_context *fc) {
  fc->ops = &xtoy_context_ops;
  return 0;
}

void xtoy_kill(struct super_block *sb) {
  struct xtoy_info *info = xtoy_sb(sb);
  kill_block_super(sb);
  if (!info) return;
  for (u8 *p : info->inline_data) kfree(p);
  kfree(info);
}

struct fs_type xtoy_type = {
    .name = "xtoyfs",
    .flags = fs_type_needs_device,
    .init_fs_context = xtoy_init_fs_context,
    .kill_sb = xtoy_kill,
};

bool registered;

} // namespace

int xtoyfs_register(void) {
  if (registered) return 0;
  int ret = register_filesystem(&xtoy_type);
  if (!ret) registered = true;
  return ret;
}

namespace {

// "xtoyfs.boot=1" registers the filesystem at boot for the user-space suites.
bool boot;
module_param(boot, bool, 0444);

int xtoyfs_boot(void) {
  if (!boot) return 0;
  int ret = xtoyfs_register();
  if (ret) pr_err("xtoyfs: not registered (%d)\n", ret);
  return 0;
}

} // namespace

late_initcall(xtoyfs_boot);
