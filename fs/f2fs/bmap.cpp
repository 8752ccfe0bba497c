// f2fs block-map queries: one file block to its device block (bmap), the
// runs of a file or of its extended-attribute storage (fiemap), and the
// activation of a swap file, whose block runs go to the swap subsystem and
// whose blocks stay pinned in place until it is switched off.
#include "dir.h"
#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fiemap.h"
#include "nolvo/file.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/limits.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/stat.h"
#include "nolvo/swap.h"

namespace {

constexpr u32 INLINE_XATTR_END = __builtin_offsetof(f2fs_disk_inode, nid);  // where the inline xattrs end
constexpr u32 MAP_LOG = 8;              // the data log a mapping walk names

bool fatal_signal() { return task_fatal_signal_pending(current_task); }

// Maps from `index` for up to `bytes` bytes without creating anything; the buffer tells the run.
int map_run(struct inode *inode, u32 index, u64 bytes, struct buffer_head *bh, u32 *next) {
  *bh = {};
  const u64 limit = (u64)0xFFFFF000u;
  bh->b_size = (u32)min(bytes, limit);
  *next = index + 1;
  return f2fs_map_to_buffer(inode, index, bh, false, MAP_MODE_FIEMAP, next, MAP_LOG, false);
}

// The block of a node as the NAT has it, with the node's page taken from the node page cache (made
// when missing) and held locked across the lookup, so that node write-back cannot move the node
// meanwhile; no page: -ENOMEM.
int node_address(f2fs_instance *fs, u32 nid, u32 *blkaddr) {
  struct page *page = find_or_create_page(fs->nm->node_mapping, nid, GFP_NOFS);
  if (!page) return -ENOMEM;
  f2fs_node_info ni;
  int err = f2fs_lookup_node_info(fs, nid, &ni);
  f2fs_put_node_page(page, true);
  if (!err) *blkaddr = ni.blkaddr;
  return err;
}

// The extended-attribute storage: the inline area in the inode block and the xattr node.
int fiemap_xattrs(struct inode *inode, struct fiemap_extent_info *info) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  int err = 0;
  u32 blkaddr = 0;
  if (f2fs_inode_has_state(inode, FI_INLINE_XATTR)) {
    err = node_address(fs, (u32)inode->i_ino, &blkaddr);
    if (err) return err;
    const u64 phys = (u64)blkaddr * BLKSIZE + INLINE_XATTR_END - 4 * (u64)fi->i_inline_xattr_size;
    const u64 len = 4 * (u64)fi->i_inline_xattr_size;
    u32 flags = FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED;
    if (!fi->xattr_nid) flags |= FIEMAP_EXTENT_LAST;
    if (phys || len) {
      err = fiemap_fill_next_extent(info, 0, phys, len, flags);
      if (err) return err;
    }
  }
  if (fi->xattr_nid) {
    err = node_address(fs, fi->xattr_nid, &blkaddr);
    if (err) return err;
    err = fiemap_fill_next_extent(info, 0, (u64)blkaddr * BLKSIZE, BLKSIZE, FIEMAP_EXTENT_LAST);
  }
  return err;
}

}  // namespace

// ---- bmap ------------------------------------------------------------------------------------------------

unsigned long f2fs_data_map_block(struct address_space *mapping, unsigned long block) {
  struct inode *inode = mapping->host;
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  if (f2fs_inode_has_state(inode, FI_INLINE_DATA)) return 0;
  // Reserved blocks get their addresses by write-back.
  if (mapping_tagged(mapping, PAGECACHE_TAG_DIRTY)) filemap_write_and_wait_range(mapping, 0, LLONG_MAX);
  if (block >= fs->file_block_limit) return 0;
  if (S_ISREG(inode->i_mode) && f2fs_inode_has_state(inode, FI_COMPRESSED_FILE)) return 0;
  struct buffer_head bh = {};
  bh.b_size = BLKSIZE;
  if (f2fs_map_to_buffer(inode, (u32)block, &bh, false, MAP_MODE_BMAP, nullptr, NO_CHECK_TYPE, false)) return 0;
  if (!(bh.b_state & MAP_MAPPED) || bh.b_blocknr == NEW_ADDR) return 0;
  return (unsigned long)bh.b_blocknr;
}

// ---- fiemap ----------------------------------------------------------------------------------------------

int f2fs_fiemap(struct inode *inode, struct fiemap_extent_info *info, u64 start, u64 len) {
  int ret = 0;
  if (info->fi_flags & FIEMAP_FLAG_CACHE) {
    ret = f2fs_prefill_extent_cache(inode);
    if (ret) return ret;
    info->fi_flags &= ~FIEMAP_FLAG_CACHE;
  }
  ret = fiemap_prep(inode, info, start, &len, FIEMAP_FLAG_XATTR);
  if (ret) return ret;
  inode_lock(inode);
  if (info->fi_flags & FIEMAP_FLAG_XATTR) {
    ret = fiemap_xattrs(inode, info);
    goto out;
  }
  if (f2fs_inode_has_state(inode, FI_INLINE_DATA) || f2fs_inode_has_state(inode, FI_INLINE_DENTRY)) {
    ret = f2fs_fiemap_inline(inode, info, start, len);
    if (ret != -EAGAIN) goto out;
    ret = 0;
  }
  {
    if (len < BLKSIZE) len = BLKSIZE;
    u64 first = start / BLKSIZE;
    const u64 last = (start + len - 1) / BLKSIZE;
    // The largest file: the inode's own addresses and every direct node of the tree, each of its
    // addresses per block (fewer for a compressed file) times 2 + 2 x 1018 + 1018 x 1018 nodes.
    const f2fs_node_geometry g = f2fs_node_geometry_of_inode(inode);
    const u64 largest = (u64)g.addrs_per_inode + (u64)g.addrs_per_block * 1038362u;
    bool have = false;
    u64 p_logical = 0, p_physical = 0, p_len = 0;
    u32 p_flags = 0;
    for (;;) {
      struct buffer_head bh = {};
      u32 next = 0;
      if (first >= largest) {
        // Nothing lies past the largest file: the pending run is the last.
        p_flags |= FIEMAP_EXTENT_LAST;
      } else {
        ret = map_run(inode, (u32)first, len, &bh, &next);
        if (ret) break;
        if (!(bh.b_state & MAP_MAPPED)) {
          first = max((u64)next, first + 1);
          if (first < largest) goto resched;
          p_flags |= FIEMAP_EXTENT_LAST;
        }
      }
      if (have) {
        if (f2fs_inode_encrypted(inode)) p_flags |= FIEMAP_EXTENT_DATA_ENCRYPTED;
        ret = fiemap_fill_next_extent(info, p_logical, p_physical, p_len, p_flags);
        have = false;
        if (ret) break;
      }
      if (first > last || first >= largest || (p_flags & FIEMAP_EXTENT_LAST)) break;
      p_logical = first * BLKSIZE;
      p_physical = (bh.b_state & MAP_UNWRITTEN) ? 0 : bh.b_blocknr * BLKSIZE;
      p_len = bh.b_size;
      p_flags = (bh.b_state & MAP_UNWRITTEN) ? FIEMAP_EXTENT_UNWRITTEN : 0;
      have = true;
      first += bh.b_size / BLKSIZE;
    resched:
      _cond_resched();
      if (fatal_signal()) {
        ret = -EINTR;
        break;
      }
    }
  }
out:
  if (ret == 1) ret = 0;
  inode_unlock(inode);
  return ret;
}

// ---- swap files ------------------------------------------------------------------------------------------

namespace {

// Hands the file's runs to the swap area, page 0 (the swap header) kept out of the span.
int swap_map_layout(struct swap_info *si, struct inode *inode, unsigned long *span) {
  u64 cur = 0;
  const u64 last = (u64)i_size_read(inode) / BLKSIZE;
  u64 lowest = ~0ull, highest = 0;
  int extents = 0;
  while (cur <= last && cur < si->slot_limit) {
    _cond_resched();
    struct buffer_head bh;
    u32 next = 0;
    const u64 rest = (u64)i_size_read(inode) - cur * BLKSIZE;
    int err = map_run(inode, (u32)cur, rest ? rest : BLKSIZE, &bh, &next);
    if (err || !(bh.b_state & MAP_MAPPED) || (bh.b_state & MAP_UNWRITTEN) || !bh.b_size) {
      printk(KERN_ERR "swapon: swapfile has holes\n");
      return -EINVAL;
    }
    const u64 p = bh.b_blocknr;
    u64 k = bh.b_size / BLKSIZE;
    if (cur + k >= si->slot_limit) k = si->slot_limit - cur;
    if (cur > 0) {
      lowest = min(lowest, p);
      highest = max(highest, p + k - 1);
    }
    int r = add_swap_extent(si, (unsigned long)cur, (unsigned long)k, p);
    if (r < 0) return r;
    extents += r;
    cur += k;
  }
  *span = highest >= lowest ? (unsigned long)(1 + highest - lowest) : 1;
  if (cur == 0) cur = 1;
  si->slot_limit = (u32)cur;
  si->usable_pages = (u32)(cur - 1);
  si->highest_bit = (u32)(cur - 1);
  return extents;
}

}  // namespace

int f2fs_data_swap_activate(void *swap_area, struct file *file, unsigned long *span) {
  struct swap_info *si = (struct swap_info *)swap_area;
  struct inode *inode = file_inode(file);
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  if (!S_ISREG(inode->i_mode)) return -EINVAL;
  if (fs->read_only || sb_rdonly(inode->i_sb)) return -EROFS;
  if (fs->opts.mode == FS_MODE_LFS) {
    f2fs_sb_printk(fs, KERN_ERR "Swapfile not supported in LFS mode");
    return -EINVAL;
  }
  int err = f2fs_convert_inline_to_blocks(inode);
  if (err) return err;
  // A compressed file without data becomes a plain one; one with data cannot be swapped to.
  if (f2fs_inode_has_state(inode, FI_COMPRESSED_FILE) && !f2fs_uncompress_empty_file(inode)) return -EINVAL;
  int ret = swap_map_layout(si, inode, span);
  if (ret < 0) return ret;
  fi->state_bits |= 1ul << FI_PIN_FILE;
  f2fs_note_inode_dirty(inode, true);
  if (f2fs_extent_cache_allowed(inode)) f2fs_prefill_extent_cache(inode);
  f2fs_note_event_time(fs, f2fs_event::request);
  return ret;
}

void f2fs_data_swap_deactivate(struct file *file) {
  struct inode *inode = file_inode(file);
  F2FS_I(inode)->state_bits &= ~(1ul << FI_PIN_FILE);
  f2fs_note_inode_dirty(inode, true);
}
