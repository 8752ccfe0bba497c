// The extent-mapped test filesystem: its file table is read and checked at
// mount, and every file operation goes through the extent library.
#define MODULE_PARAM_PREFIX "xtoyfs."
#include "../../tests/root_dir.h"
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
#include "nolvo/posix_acl.h"
#include "nolvo/xattr.h"
#include "nolvo/blkdev.h"
#include "nolvo/mm.h"
#include "nolvo/spinlock.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/workqueue.h"
#include "nolvo/writeback.h"

namespace {

struct xtoy_info {
  struct xtoy_super table;
  // Each inline file's bytes in an allocation of their own: a 256-byte
  // object never crosses a page, as inline extents must not.
  u8 *inline_data[XTOY_MAX_FILES];
  spinlock_t lock;     // the extent tables, next_free and the ended ioends
  u64 next_free;       // device byte address of the first never-used block
  u64 disk_bytes;
  // Written ioends over unwritten extents, converted in process context.
  struct list_head ended;
  struct work_item convert_work;
  struct xtoyfs_counts counts;
};

struct xtoy_info *xtoy_sb(struct super_block *sb) { return static_cast<struct xtoy_info *>(sb->s_fs_private); }

constexpr u64 XTOY_BLOCK = 4096;

struct xtoy_file *xtoy_entry(struct inode *inode) {
  return &xtoy_sb(inode->i_sb)->table.files[inode->i_ino - 2];
}

// Gives [start, end) of a file (whole blocks) fresh device blocks: a new
// mapped extent, or the growth of the one before it when it continues on
// the device.  Called with the lock held; 0 or an error.
int xtoy_alloc(struct xtoy_info *info, struct xtoy_file *f, u32 at, u64 start, u64 end) {
  u64 len = end - start;
  if (info->next_free > info->disk_bytes || len > info->disk_bytes - info->next_free) return -ENOSPC;
  u64 addr = info->next_free;
  if (at > 0) {
    struct xtoy_extent &prev = f->extents[at - 1];
    if (prev.type == IOMAP_MAPPED && !prev.flags && prev.offset + prev.length == start &&
        prev.addr + prev.length == addr) {
      prev.length += len;
      info->next_free += len;
      return 0;
    }
  }
  if (f->extent_count == XTOY_MAX_EXTENTS) return -ENOSPC;
  memmove(&f->extents[at + 1], &f->extents[at], (f->extent_count - at) * sizeof(struct xtoy_extent));
  f->extents[at] = {start, len, addr, IOMAP_MAPPED, 0, 0};
  f->extent_count++;
  info->next_free += len;
  return 0;
}

int xtoy_iomap_begin(struct inode *inode, loff_t pos, loff_t length, unsigned int flags, struct iomap *iomap,
                     struct iomap *) {
  struct xtoy_info *info = xtoy_sb(inode->i_sb);
  struct xtoy_file *f = xtoy_entry(inode);
  u64 hole_start = 0, hole_end = ~0ull;
  u32 at = f->extent_count;
  bool new_blocks = false;
  unsigned long irq;
  iomap->bdev = inode->i_sb->s_bdev;
  spin_lock_irqsave(&info->lock, irq);
again:
  for (u32 i = 0; i < f->extent_count; i++) {
    const struct xtoy_extent &e = f->extents[i];
    if ((u64)pos >= e.offset + e.length) {
      hole_start = e.offset + e.length;
      continue;
    }
    if ((u64)pos < e.offset) {
      hole_end = e.offset;
      at = i;
      break;
    }
    iomap->offset = (loff_t)e.offset;
    iomap->length = e.length;
    iomap->type = e.type;
    iomap->flags = e.flags | (new_blocks ? IOMAP_F_NEW : 0);
    iomap->addr = e.addr;
    if (e.type == IOMAP_INLINE) {
      // The inline bytes live in a buffer of XTOY_MAX_INLINE bytes: the
      // extent reaches no further, whatever the table says.
      if ((u64)pos >= XTOY_MAX_INLINE) {
        spin_unlock_irqrestore(&info->lock, irq);
        if (flags & IOMAP_WRITE) return -EFBIG;
        iomap->offset = pos;
        iomap->length = e.offset + e.length - (u64)pos;
        iomap->type = IOMAP_HOLE;
        iomap->flags = 0;
        iomap->addr = IOMAP_NULL_ADDR;
        return 0;
      }
      iomap->length = min(e.length, (u64)XTOY_MAX_INLINE);
      iomap->addr = IOMAP_NULL_ADDR;
      iomap->inline_data = info->inline_data[inode->i_ino - 2];
    }
    spin_unlock_irqrestore(&info->lock, irq);
    return 0;
  }
  if (!new_blocks && (flags & IOMAP_WRITE)) {
    // A direct write into a hole goes through the page cache instead.
    if (flags & IOMAP_DIRECT) {
      spin_unlock_irqrestore(&info->lock, irq);
      return -ENOTBLK;
    }
    // Page-cache writes get whole blocks; a hole whose edges are not on
    // block boundaries cannot take one without overlapping its neighbours.
    u64 start = (u64)pos & ~(XTOY_BLOCK - 1);
    u64 end = ((u64)pos + (u64)length + XTOY_BLOCK - 1) & ~(XTOY_BLOCK - 1);
    if (end > (hole_end & ~(XTOY_BLOCK - 1))) end = hole_end & ~(XTOY_BLOCK - 1);
    int ret = start < hole_start || end <= (u64)pos ? -EIO : xtoy_alloc(info, f, at, start, end);
    if (ret) {
      spin_unlock_irqrestore(&info->lock, irq);
      return ret;
    }
    inode->i_blocks += (end - start) >> 9;
    new_blocks = true;
    hole_start = 0;
    hole_end = ~0ull;
    at = f->extent_count;
    goto again;
  }
  spin_unlock_irqrestore(&info->lock, irq);
  if (hole_end > (u64)pos + (u64)length) hole_end = (u64)pos + (u64)length;
  iomap->offset = pos;
  iomap->length = hole_end - (u64)pos;
  iomap->type = IOMAP_HOLE;
  iomap->addr = IOMAP_NULL_ADDR;
  return 0;
}

const struct iomap_ops xtoy_iomap_ops = {.iomap_begin = xtoy_iomap_begin, .iomap_end = nullptr};

int xtoy_readpage(struct file *, struct page *page) { return iomap_readpage(page, &xtoy_iomap_ops); }
void xtoy_readahead(struct readahead_request *rac) { iomap_readahead(rac, &xtoy_iomap_ops); }

// Writeback maps each block afresh (extents change as unwritten ones are
// converted); a block must lie wholly inside its extent.
int xtoy_map_blocks(struct iomap_writepage_ctx *wpc, struct inode *inode, loff_t offset) {
  struct iomap srcmap = {};
  wpc->iomap = {};
  int ret = xtoy_iomap_begin(inode, offset, (loff_t)XTOY_BLOCK, 0, &wpc->iomap, &srcmap);
  if (ret) return ret;
  if (wpc->iomap.type != IOMAP_HOLE && offset + (loff_t)XTOY_BLOCK > wpc->iomap.offset + (loff_t)wpc->iomap.length)
    return -EIO;
  return 0;
}

// Turns the written part of an unwritten extent into a mapped one:
// 0, or -ENOSPC when the split needs more extents than a file may have.
int xtoy_convert(struct xtoy_info *info, struct xtoy_file *f, u64 off, u64 len) {
  for (u32 i = 0; i < f->extent_count; i++) {
    struct xtoy_extent e = f->extents[i];
    if (off < e.offset || off + len > e.offset + e.length) continue;
    if (e.type != IOMAP_UNWRITTEN) return 0;
    struct xtoy_extent parts[3];
    u32 n = 0;
    if (off > e.offset) parts[n++] = {e.offset, off - e.offset, e.addr, IOMAP_UNWRITTEN, e.flags, 0};
    parts[n++] = {off, len, e.addr + (off - e.offset), IOMAP_MAPPED, e.flags, 0};
    if (off + len < e.offset + e.length)
      parts[n++] = {off + len, e.offset + e.length - off - len, e.addr + (off + len - e.offset), IOMAP_UNWRITTEN,
                    e.flags, 0};
    if (f->extent_count + n - 1 > XTOY_MAX_EXTENTS) return -ENOSPC;
    memmove(&f->extents[i + n], &f->extents[i + 1], (f->extent_count - i - 1) * sizeof(struct xtoy_extent));
    memcpy(&f->extents[i], parts, n * sizeof(struct xtoy_extent));
    f->extent_count += n - 1;
    return 0;
  }
  return 0;
}

// Ended ioends over unwritten extents: sorted, neighbours merged, each
// merged range converted once, then their pages' writeback ended.
void xtoy_convert_ended(struct work_item *work) {
  struct xtoy_info *info = container_of(work, struct xtoy_info, convert_work);
  LIST_HEAD(ended);
  unsigned long irq;
  spin_lock_irqsave(&info->lock, irq);
  list_splice_init(&info->ended, &ended);
  spin_unlock_irqrestore(&info->lock, irq);
  iomap_sort_ioends(&ended);
  while (!list_empty(&ended)) {
    struct iomap_ioend *ioend = list_first_entry(&ended, struct iomap_ioend, io_list);
    list_del_init(&ioend->io_list);
    iomap_ioend_try_merge(ioend, &ended, nullptr);
    int error = blk_status_to_errno(ioend->io_inline_bio.status);
    struct inode *inode = ioend->io_inode;
    spin_lock_irqsave(&info->lock, irq);
    info->counts.conversions++;
    for (struct list_head *p = ioend->io_list.next; p != &ioend->io_list; p = p->next) info->counts.merged++;
    if (!error) error = xtoy_convert(info, xtoy_entry(inode), (u64)ioend->io_offset, ioend->io_size);
    spin_unlock_irqrestore(&info->lock, irq);
    iomap_finish_ioends(ioend, error);
  }
}

void xtoy_unwritten_done(struct bio *bio) {
  auto *ioend = static_cast<struct iomap_ioend *>(bio->owner_data);
  struct xtoy_info *info = xtoy_sb(ioend->io_inode->i_sb);
  // The inline bio carries the status the merge test compares.
  ioend->io_inline_bio.status = bio->status;
  unsigned long irq;
  spin_lock_irqsave(&info->lock, irq);
  list_add_tail(&ioend->io_list, &info->ended);
  spin_unlock_irqrestore(&info->lock, irq);
  schedule_work(&info->convert_work);
}

int xtoy_prepare_ioend(struct iomap_ioend *ioend, int status) {
  if (!status && ioend->io_type == IOMAP_UNWRITTEN) ioend->io_bio->on_complete = xtoy_unwritten_done;
  return status;
}

const struct iomap_writeback_ops xtoy_writeback_ops = {
    .map_blocks = xtoy_map_blocks,
    .prepare_ioend = xtoy_prepare_ioend,
    .discard_page = nullptr,
};

// An inline file's bytes went to its inline buffer as they were written:
// its dirty page has nothing to put on the device.
bool is_inline_file(struct inode *inode) {
  const struct xtoy_file *f = xtoy_entry(inode);
  return f->extent_count && f->extents[0].type == IOMAP_INLINE;
}

int inline_page_written(struct page *page, struct writeback_request *, void *) {
  unlock_page(page);
  return 0;
}

int xtoy_writepage(struct page *page, struct writeback_request *wbc) {
  if (is_inline_file(page->mapping->host)) return inline_page_written(page, wbc, nullptr);
  struct iomap_writepage_ctx wpc = {};
  return iomap_writepage(page, wbc, &wpc, &xtoy_writeback_ops);
}

int xtoy_writepages(struct address_space *mapping, struct writeback_request *wbc) {
  if (is_inline_file(mapping->host)) return write_cache_pages(mapping, wbc, inline_page_written, nullptr);
  struct iomap_writepage_ctx wpc = {};
  return iomap_writepages(mapping, wbc, &wpc, &xtoy_writeback_ops);
}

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
    .writepage = xtoy_writepage,
    .readpage = xtoy_readpage,
    .writepages = xtoy_writepages,
    .mark_dirty = iomap_set_page_dirty,
    .readahead = xtoy_readahead,
    .map_block = xtoy_bmap,
    .invalidatepage = iomap_invalidatepage,
    .releasepage = iomap_releasepage,
    .direct_io = noop_direct_IO,  // direct requests go through the file's own calls
    .migratepage = iomap_migrate_page,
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

// A direct write into an unwritten extent makes what it wrote readable.
int xtoy_dio_end_io(struct kiocb *iocb, ssize_t size, int error, unsigned int flags) {
  if (error || size <= 0 || !(flags & IOMAP_DIO_UNWRITTEN) || !(flags & IOMAP_DIO_WRITE)) return error;
  struct inode *inode = file_inode(iocb->ki_file);
  struct xtoy_info *info = xtoy_sb(inode->i_sb);
  unsigned long irq;
  spin_lock_irqsave(&info->lock, irq);
  info->counts.conversions++;
  int ret = xtoy_convert(info, xtoy_entry(inode), (u64)iocb->ki_pos, (u64)size);
  spin_unlock_irqrestore(&info->lock, irq);
  return ret;
}

const struct iomap_dio_ops xtoy_dio_ops = {.end_io = xtoy_dio_end_io, .submit_io = nullptr};

ssize_t xtoy_read_iter(struct kiocb *iocb, struct iov_iter *to) {
  if (!(iocb->ki_flags & KI_DIRECT)) return generic_file_read_iter(iocb, to);
  if (!iov_iter_count(to)) return 0;
  return iomap_dio_rw(iocb, to, &xtoy_iomap_ops, nullptr, !iocb->ki_complete);
}

// Direct writes go to the blocks the table placed, up to the end of file;
// what they cannot do (holes, growth, a page cache that would not let go)
// goes through the page cache and is written out before the call returns.
ssize_t xtoy_write_iter(struct kiocb *iocb, struct iov_iter *from) {
  struct inode *inode = file_inode(iocb->ki_file);
  struct address_space *mapping = inode->i_mapping;
  inode_lock(inode);
  ssize_t ret = generic_write_checks(iocb, from);
  if (ret <= 0) goto out;
  if (iocb->ki_flags & KI_DIRECT) {
    ssize_t done = 0;
    size_t count = iov_iter_count(from);
    loff_t size = i_size_read(inode);
    size_t direct = iocb->ki_pos < size ? (size_t)min((loff_t)count, size - iocb->ki_pos) : 0;
    if (direct) {
      iov_iter_truncate(from, direct);
      done = iomap_dio_rw(iocb, from, &xtoy_iomap_ops, &xtoy_dio_ops, !iocb->ki_complete);
      iov_iter_reexpand(from, iov_iter_count(from) + (count - direct));
      // -ENOTBLK: nothing could be done directly.
      if (done == -ENOTBLK) done = 0;
      if (done < 0 || !iov_iter_count(from)) {
        ret = done;
        goto out;
      }
    }
    loff_t pos = iocb->ki_pos;
    ssize_t buffered = iomap_file_buffered_write(iocb, from, &xtoy_iomap_ops);
    ret = done;
    if (buffered > 0) {
      int err = filemap_write_and_wait_range(mapping, pos, pos + buffered - 1);
      if (!err) {
        iocb->ki_pos = pos + buffered;
        ret = done + buffered;
        invalidate_mapping_pages(mapping, (unsigned long)(pos >> PAGE_SHIFT),
                                 (unsigned long)((pos + buffered - 1) >> PAGE_SHIFT));
      } else if (!done) {
        ret = err;
      }
    } else if (!done) {
      ret = buffered;
    }
  } else {
    ret = iomap_file_buffered_write(iocb, from, &xtoy_iomap_ops);
    if (ret > 0) iocb->ki_pos += ret;
  }
out:
  inode_unlock(inode);
  if (ret > 0 && (iocb->ki_flags & KI_DSYNC)) {
    int err = vfs_fsync_range(iocb->ki_file, iocb->ki_pos - ret, iocb->ki_pos - 1, !(iocb->ki_flags & KI_SYNC));
    if (err < 0) ret = err;
  }
  return ret;
}

// Data only: the file table is kept in memory.  No inode lock is taken
// (swapon syncs the file while holding it).
int xtoy_fsync(struct file *file, loff_t start, loff_t end, int) {
  struct xtoy_info *info = xtoy_sb(file_inode(file)->i_sb);
  info->counts.fsyncs++;
  info->counts.fsync_start = start;
  info->counts.fsync_end = end;
  return file_write_and_wait_range(file, start, end);
}

unsigned int xtoy_page_mkwrite(struct fault_desc *fault) {
  return iomap_page_mkwrite(fault, &xtoy_iomap_ops);
}

const struct vm_operations_struct xtoy_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = xtoy_page_mkwrite,
};

int xtoy_mmap(struct file *file, struct vm_area_struct *area) {
  int ret = generic_file_mmap(file, area);
  if (!ret) area->ops = &xtoy_vm_ops;
  return ret;
}

const struct file_ops xtoy_file_ops = {
    .llseek = xtoy_llseek,
    .read_iter = xtoy_read_iter,
    .write_iter = xtoy_write_iter,
    .mmap = xtoy_mmap,
    .fsync = xtoy_fsync,
};

int xtoy_fiemap(struct inode *inode, struct fiemap_extent_info *info, u64 start, u64 len) {
  return iomap_fiemap(inode, info, start, len, &xtoy_iomap_ops);
}

// Attributes as they are; the block count is the extents' (set at lookup).
int xtoy_getattr(const struct path *path, struct stat_record *stat, u32, unsigned int) {
  generic_fillattr(d_inode(path->dentry), stat);
  return 0;
}

// Access lists are kept with the cached inode, as its allocations are:
// none is stored on the device, so a file without one in memory has none.
struct posix_acl *xtoy_fetch_acl(struct inode *, int) { return nullptr; }

// A mode change moves the access list's group class with it.
int xtoy_setattr(struct dentry *dentry, struct attr_request *attr) {
  int ret = simple_setattr(dentry, attr);
  if (!ret && (attr->valid & AR_MODE)) ret = posix_acl_chmod(d_inode(dentry), d_inode(dentry)->i_mode);
  return ret;
}

const struct inode_ops xtoy_file_iops = {
    .fetch_acl = xtoy_fetch_acl,
    .setattr = xtoy_setattr,
    .getattr = xtoy_getattr,
    .fiemap = xtoy_fiemap,
    .store_acl = simple_acl_store,
};

const struct xattr_ns_handler *const xtoy_xattr_handlers[] = {&posix_acl_access_xattr_handler,
                                                             &posix_acl_default_xattr_handler, nullptr};

struct dentry *xtoy_lookup(struct inode *dir, struct dentry *dentry, unsigned int) {
  struct xtoy_info *info = xtoy_sb(dir->i_sb);
  for (u32 i = 0; i < info->table.file_count; i++) {
    if (strcmp(info->table.files[i].name, (const char *)dentry->d_name.name)) continue;
    struct inode *inode = iget_locked(dir->i_sb, i + 2);
    if (!inode) return (struct dentry *)ERR_PTR(-ENOMEM);
    if (inode->i_state & ISTATE_NEW) {
      inode->i_mode = S_IFREG | 0600;
      // Kept cached while mounted: its access list and new blocks live there.
      set_nlink(inode, 1);
      inode->i_opflags |= IOPF_XATTR;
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
  spin_lock_init(&info->lock);
  INIT_LIST_HEAD(&info->ended);
  INIT_WORK(&info->convert_work, xtoy_convert_ended);
  struct buffer_head *bh = sb_bread(sb, 0);
  if (!bh) return -EIO;
  memcpy(&info->table, bh->b_bytes, sizeof(info->table));
  brelse(bh);
  u64 disk_bytes = (u64)bdev_size(sb->s_bdev);
  if (!table_valid(&info->table, disk_bytes)) {
    pr_err("xtoyfs: bad file table\n");
    return -EINVAL;
  }
  info->disk_bytes = disk_bytes;
  // New blocks come from past everything the table uses.
  info->next_free = XTOY_BLOCK;
  for (u32 i = 0; i < info->table.file_count; i++)
    for (u32 k = 0; k < info->table.files[i].extent_count; k++) {
      const struct xtoy_extent &e = info->table.files[i].extents[k];
      u64 end = (e.addr + e.length + XTOY_BLOCK - 1) & ~(XTOY_BLOCK - 1);
      if (end > info->next_free) info->next_free = end;
    }
  // Inline bytes are read once, at mount.
  for (u32 i = 0; i < info->table.file_count; i++) {
    const struct xtoy_file &f = info->table.files[i];
    if (!f.extent_count || f.extents[0].type != IOMAP_INLINE) continue;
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
  sb->s_flags |= SB_POSIXACL;
  sb->s_xattr_handlers = xtoy_xattr_handlers;
  sb->s_op = &simple_super_operations;
  sb->s_maxbytes = 1ll << 40;
  return test_fs::make_root_dir(sb, &xtoy_dir_iops);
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
  if (info) flush_work(&info->convert_work);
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

struct xtoyfs_counts xtoyfs_counts_of(struct super_block *sb) { return xtoy_sb(sb)->counts; }
const struct iomap_ops *xtoyfs_iomap_ops(void) { return &xtoy_iomap_ops; }
