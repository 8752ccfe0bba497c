// Swap files on extent-mapped filesystems: the file's extents are
// collected into page-aligned device runs and handed to the swap area.
#include "nolvo/fs_iomap.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/mm_types.h"
#include "nolvo/printk.h"
#include "nolvo/swap.h"
#include "nolvo/vfs_file_io.h"

namespace {

struct swapfile_ctx {
  struct iomap pending;  // the device run being accumulated (length 0: none)
  struct swap_info *sis;
  struct bdev *bdev;     // the device the area lives on
  u64 lowest_ppage;
  u64 highest_ppage;
  unsigned long nr_pages;
  int nr_extents;
};

// Adds the whole pages of the accumulated run; partial pages at either end
// are dropped.
int swapfile_add_extent(swapfile_ctx *ctx) {
  struct iomap *p = &ctx->pending;
  u64 first_ppage = ((p->addr + PAGE_SIZE - 1) & ~(u64)(PAGE_SIZE - 1)) >> PAGE_SHIFT;
  u64 next_ppage = ((p->addr + p->length) & ~(u64)(PAGE_SIZE - 1)) >> PAGE_SHIFT;
  if (first_ppage >= next_ppage) return 0;
  u64 nr = next_ppage - first_ppage;
  // The first page of the file holds the swap header, not a slot to use.
  u64 lowest = first_ppage + (p->offset == 0 ? 1 : 0);
  if (lowest < ctx->lowest_ppage) ctx->lowest_ppage = lowest;
  if (next_ppage - 1 > ctx->highest_ppage) ctx->highest_ppage = next_ppage - 1;
  int error = add_swap_extent(ctx->sis, ctx->nr_pages, (unsigned long)nr, first_ppage);
  if (error < 0) return error;
  ctx->nr_extents += error;
  ctx->nr_pages += (unsigned long)nr;
  return 0;
}

loff_t swapfile_actor(struct inode *, loff_t pos, loff_t count, void *data, struct iomap *iomap, struct iomap *) {
  auto *ctx = static_cast<swapfile_ctx *>(data);
  switch (iomap->type) {
  case IOMAP_MAPPED:
  case IOMAP_UNWRITTEN: break;  // slots are written before they are read
  case IOMAP_INLINE:
    pr_err("swapon: file is inline\n");
    return -EINVAL;
  default:
    pr_err("swapon: file has unallocated extents\n");
    return -EINVAL;
  }
  if (iomap->flags & IOMAP_F_DIRTY) {
    pr_err("swapon: file is not committed\n");
    return -EINVAL;
  }
  if (iomap->flags & IOMAP_F_SHARED) {
    pr_err("swapon: file has shared extents\n");
    return -EINVAL;
  }
  if (iomap->bdev != ctx->bdev) {
    pr_err("swapon: file is on multiple devices\n");
    return -EINVAL;
  }
  // Only the part of the extent inside the walked range counts: blocks the
  // filesystem holds past the end of the file are not the file's to give.
  struct iomap part = *iomap;
  part.addr += (u64)(pos - iomap->offset);
  part.offset = pos;
  part.length = (u64)count;
  if (ctx->pending.length == 0) {
    ctx->pending = part;
  } else if (ctx->pending.addr + ctx->pending.length == part.addr) {
    ctx->pending.length += part.length;
  } else {
    int error = swapfile_add_extent(ctx);
    if (error) return error;
    ctx->pending = part;
  }
  return count;
}

} // namespace

int iomap_swapfile_activate(struct swap_info *sis, struct file *swap_file, u64 *pagespan,
                            const struct iomap_ops *ops) {
  struct inode *inode = swap_file->f_mapping->host;
  // Written back first, so no extent is left with uncommitted metadata.
  int error = vfs_fsync(swap_file, 1);
  if (error) return error;
  swapfile_ctx ctx = {};
  ctx.sis = sis;
  ctx.bdev = sis->block_dev ? sis->block_dev : (inode->i_sb ? inode->i_sb->s_bdev : nullptr);
  ctx.lowest_ppage = ~0ULL;
  loff_t pos = 0;
  loff_t len = i_size_read(inode) & ~(loff_t)(PAGE_SIZE - 1);
  while (len > 0) {
    loff_t ret = iomap_apply(inode, pos, len, IOMAP_REPORT, ops, &ctx, swapfile_actor);
    if (ret <= 0) return (int)ret;
    pos += ret;
    len -= ret;
  }
  if (ctx.pending.length) {
    error = swapfile_add_extent(&ctx);
    if (error) return error;
  }
  if (ctx.nr_pages == 0) {
    pr_warn("swapon: Cannot find a single usable page in file.\n");
    return -EINVAL;
  }
  *pagespan = 1 + ctx.highest_ppage - ctx.lowest_ppage;
  sis->slot_limit = (u32)ctx.nr_pages;
  sis->usable_pages = sis->highest_bit = (u32)(ctx.nr_pages - 1);
  return ctx.nr_extents;
}
