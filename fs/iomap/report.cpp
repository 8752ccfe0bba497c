// Read-only walks over a file's extents: the extent-map report, the
// single-block map, and hole and data seeking.
#include "nolvo/fs_iomap.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/fiemap.h"
#include "nolvo/fs.h"
#include "nolvo/limits.h"
#include "nolvo/pagemap.h"
#include "nolvo/pagevec.h"

namespace {

// ---- extent map report ------------------------------------------------------------------------------

int iomap_to_fiemap(struct fiemap_extent_info *info, const struct iomap *iomap, u32 flags) {
  switch (iomap->type) {
  case IOMAP_HOLE: return 0;
  case IOMAP_DELALLOC: flags |= FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN; break;
  case IOMAP_MAPPED: break;
  case IOMAP_UNWRITTEN: flags |= FIEMAP_EXTENT_UNWRITTEN; break;
  case IOMAP_INLINE: flags |= FIEMAP_EXTENT_DATA_INLINE; break;
  }
  if (iomap->flags & IOMAP_F_MERGED) flags |= FIEMAP_EXTENT_MERGED;
  if (iomap->flags & IOMAP_F_SHARED) flags |= FIEMAP_EXTENT_SHARED;
  u64 phys = iomap->addr == IOMAP_NULL_ADDR ? 0 : iomap->addr;
  return fiemap_fill_next_extent(info, (u64)iomap->offset, phys, iomap->length, flags);
}

struct fiemap_ctx {
  struct fiemap_extent_info *info;
  struct iomap prev;  // reported one step late, so the last can carry FIEMAP_EXTENT_LAST
};

loff_t fiemap_actor(struct inode *, loff_t, loff_t length, void *data, struct iomap *iomap, struct iomap *) {
  auto *ctx = static_cast<fiemap_ctx *>(data);
  if (iomap->type == IOMAP_HOLE) return length;
  int ret = iomap_to_fiemap(ctx->info, &ctx->prev, 0);
  ctx->prev = *iomap;
  switch (ret) {
  case 0: return length;  // keep going
  case 1: return 0;       // the user's array is full
  default: return ret;
  }
}

// ---- block map --------------------------------------------------------------------------------------

loff_t bmap_actor(struct inode *inode, loff_t pos, loff_t, void *data, struct iomap *iomap, struct iomap *) {
  auto *bno = static_cast<u64 *>(data);
  if (iomap->type == IOMAP_MAPPED) *bno = ((u64)(pos - iomap->offset) + iomap->addr) >> inode->i_blkbits;
  return 0;  // one step only
}

// ---- seeking ----------------------------------------------------------------------------------------

enum class seek_want { hole, data };

// Whether the block at pos of a locked cached page holds data (is up to date).
bool block_has_data(struct address_space *mapping, struct page *page, loff_t pos, unsigned int blocksize) {
  if (PageUptodate(page)) return true;
  return mapping->aops->is_partially_uptodate(page, (unsigned long)(pos & (PAGE_SIZE - 1)), blocksize) != 0;
}

// Searches the cached pages of [offset, offset + length) inside an
// unwritten extent for the first hole or data: its position, or -ENOENT.
loff_t page_cache_seek(struct inode *inode, loff_t offset, loff_t length, seek_want want) {
  if (length <= 0) return -ENOENT;
  struct address_space *mapping = inode->i_mapping;
  unsigned int blocksize = 1u << inode->i_blkbits;
  bool by_page = blocksize >= PAGE_SIZE || !mapping->aops || !mapping->aops->is_partially_uptodate;
  unsigned long index = (unsigned long)(offset >> PAGE_SHIFT);
  unsigned long end = (unsigned long)((offset + length - 1) >> PAGE_SHIFT);
  loff_t last = offset;
  struct pagevec pvec;
  pagevec_init(&pvec);
  bool found = false;
  while (!found && index <= end) {
    unsigned int nr = pagevec_lookup_range(&pvec, mapping, &index, end);
    if (!nr) break;
    for (unsigned int i = 0; i < nr && !found; i++) {
      struct page *page = pvec.pages[i];
      loff_t p = page_offset(page);
      if (last < p) {
        // The range before this page has no page: a hole.
        if (want == seek_want::hole) {
          found = true;
          break;
        }
        last = p;
      }
      if (by_page) {
        if (PageUptodate(page) == (want == seek_want::data)) {
          found = true;
          break;
        }
      } else {
        lock_page(page);
        if (page->mapping == mapping) {
          for (; last < p + (loff_t)PAGE_SIZE; last = (last | (blocksize - 1)) + 1) {
            if (block_has_data(mapping, page, last, blocksize) == (want == seek_want::data)) {
              found = true;
              break;
            }
          }
        }
        unlock_page(page);
        if (found) break;
      }
      last = p + (loff_t)PAGE_SIZE;
    }
    pagevec_release(&pvec);
    _cond_resched();
  }
  // Past the last cached page the range has no pages: a hole.
  if (!found && want == seek_want::hole && last < offset + length) found = true;
  if (!found || last >= offset + length) return -ENOENT;
  return last < offset ? offset : last;
}

loff_t seek_hole_actor(struct inode *inode, loff_t pos, loff_t length, void *data, struct iomap *iomap,
                       struct iomap *) {
  auto *out = static_cast<loff_t *>(data);
  switch (iomap->type) {
  case IOMAP_UNWRITTEN: {
    loff_t at = page_cache_seek(inode, pos, length, seek_want::hole);
    if (at < 0) return length;
    *out = at;
    return 0;
  }
  case IOMAP_HOLE: *out = pos; return 0;
  default: return length;
  }
}

loff_t seek_data_actor(struct inode *inode, loff_t pos, loff_t length, void *data, struct iomap *iomap,
                       struct iomap *) {
  auto *out = static_cast<loff_t *>(data);
  switch (iomap->type) {
  case IOMAP_HOLE: return length;
  case IOMAP_UNWRITTEN: {
    loff_t at = page_cache_seek(inode, pos, length, seek_want::data);
    if (at < 0) return length;
    *out = at;
    return 0;
  }
  default: *out = pos; return 0;
  }
}

// Walks [offset, size) with a seek step: 0 when the step stored its target
// in *offset, 1 when the walk reached the end, or a negative error.
loff_t seek_walk(struct inode *inode, loff_t *offset, const struct iomap_ops *ops, iomap_actor_t actor) {
  loff_t size = i_size_read(inode);
  loff_t length = size - *offset;
  while (length > 0) {
    loff_t pos = *offset;
    loff_t ret = iomap_apply(inode, pos, length, IOMAP_REPORT, ops, offset, actor);
    if (ret < 0) return ret;
    if (ret == 0) return 0;
    *offset = pos + ret;
    length -= ret;
  }
  return 1;
}

} // namespace

int iomap_fiemap(struct inode *inode, struct fiemap_extent_info *info, u64 start, u64 len,
                 const struct iomap_ops *ops) {
  int ret = fiemap_prep(inode, info, start, &len, 0);
  if (ret) return ret;
  fiemap_ctx ctx = {info, {}};
  loff_t pos = (loff_t)start;
  loff_t length = (loff_t)len;
  while (length > 0) {
    loff_t r = iomap_apply(inode, pos, length, IOMAP_REPORT, ops, &ctx, fiemap_actor);
    if (r < 0 && r != -ENOENT) return (int)r;
    if (r <= 0) break;  // no such mapping, or the array is full
    pos += r;
    length -= r;
  }
  if (ctx.prev.type != IOMAP_HOLE) {
    ret = iomap_to_fiemap(info, &ctx.prev, FIEMAP_EXTENT_LAST);
    if (ret < 0) return ret;
  }
  return 0;
}

u64 iomap_bmap(struct address_space *mapping, u64 block, const struct iomap_ops *ops) {
  struct inode *inode = mapping->host;
  if (filemap_write_and_wait_range(mapping, 0, LLONG_MAX)) return 0;
  u64 bno = 0;
  loff_t pos = (loff_t)(block << inode->i_blkbits);
  if (iomap_apply(inode, pos, (loff_t)1 << inode->i_blkbits, 0, ops, &bno, bmap_actor)) return 0;
  return bno;
}

loff_t iomap_seek_hole(struct inode *inode, loff_t offset, const struct iomap_ops *ops) {
  if (offset < 0 || offset >= i_size_read(inode)) return -ENXIO;
  loff_t ret = seek_walk(inode, &offset, ops, seek_hole_actor);
  if (ret < 0) return ret;
  // Running to the end finds the hole at the end of the file.
  return ret == 1 ? i_size_read(inode) : offset;
}

loff_t iomap_seek_data(struct inode *inode, loff_t offset, const struct iomap_ops *ops) {
  if (offset < 0 || offset >= i_size_read(inode)) return -ENXIO;
  loff_t ret = seek_walk(inode, &offset, ops, seek_data_actor);
  if (ret < 0) return ret;
  return ret == 1 ? (loff_t)-ENXIO : offset;
}
