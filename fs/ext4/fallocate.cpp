// ext4 fallocate: preallocation as unwritten extents (growing the size unless
// asked to keep it), zeroing a range by turning it into unwritten extents,
// hole punching, and collapsing or inserting a block range by shifting the
// logical starts of every later extent.
#include "ext4.h"
#include "inline.h"
#include "mballoc.h"

#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/fs.h"
#include "nolvo/fs_attr.h"
#include "nolvo/kernel.h"
#include "nolvo/pagemap.h"

namespace {

// Serves fallocate requests on an inode. ext4_fallocate rejects modes it cannot do, keeps fast
// commits away from the inode for the duration, and hands over to fallocate_mode, which picks one
// path per mode. Plain preallocation and zero_range both map blocks through alloc_file_blocks,
// with a fresh journal handle for each step. collapse_range and insert_range write back and drop
// the page cache, edit the extent tree and then let ext4_ext_shift_extents move the later extents,
// one leaf at a time, through shift_path_extents. Locks nest in the order inode lock, i_mmap_sem,
// journal handle, i_data_sem.
constexpr int FALLOC_KEEP_SIZE = 0x1, FALLOC_PUNCH_HOLE = 0x2, FALLOC_COLLAPSE_RANGE = 0x8,
              FALLOC_ZERO_RANGE = 0x10, FALLOC_INSERT_RANGE = 0x20;
constexpr int HANDLE_MAP_BLOCKS = 3, HANDLE_MISC = 0, HANDLE_TRUNCATE = 5;

bool has_extents(struct inode *inode) { return EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL; }


// Maps count blocks from first in a loop, since one ext4_map_blocks call may cover fewer blocks
// than asked. Each pass has its own handle, so a failure midway leaves the blocks of earlier
// passes allocated and, with a nonzero new_size, the size already grown over them. A new_size of
// zero leaves the size alone. The callers here hold the inode lock.
int alloc_file_blocks(struct file *file, u32 first, u32 count, loff_t new_size, u32 flags) {
  struct inode *inode = file_inode(file);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  BUG_ON(!has_extents(inode));
  // A request that fits in one unwritten extent is allocated at its exact length, without the
  // allocator rounding it to a size it prefers.
  if (count <= EXT4_EXT_UNWRITTEN_MAX_LEN) flags |= EXT4_GET_BLOCKS_NO_NORMALIZE;
  int credits = ext4_chunk_credits(inode, (int)count);
  int depth = ext4_ext_root_header(inode)->eh_depth;
  int retries = 0;
  int ret = 0, ret2 = 0;
  struct ext4_map_request map = {};
  map.m_lblock = first;
  map.m_len = count;
retry:
  while (ret >= 0 && map.m_len) {
    // Allocation can deepen the extent tree, and the credit estimate depends on the depth, so it
    // is worked out again for the blocks still to do.
    if (ext4_ext_root_header(inode)->eh_depth != depth) {
      depth = ext4_ext_root_header(inode)->eh_depth;
      credits = ext4_chunk_credits(inode, (int)map.m_len);
    }
    handle_t *handle = __ext4_journal_start_sb(inode->i_sb, __LINE__, HANDLE_MAP_BLOCKS, credits, 0, ext4_free_revoke_credits(inode->i_sb));
    if (IS_ERR(handle)) {
      ret = (int)PTR_ERR(handle);
      break;
    }
    ret = ext4_map_blocks(handle, inode, &map, flags);
    if (ret <= 0) {
      ret2 = ext4_journal_mark_inode_dirty(handle, inode, "ext4_alloc_file_blocks", __LINE__);
      __ext4_journal_stop("ext4_alloc_file_blocks", __LINE__, handle);
      break;
    }
    // ret is the number of blocks mapped. For 100 blocks from block 50, a result of 40 leaves 60
    // blocks from block 90.
    map.m_lblock += (u32)ret;
    map.m_len = count = count - (u32)ret;
    inode->i_ctime = current_time(inode);
    if (new_size) {
      loff_t epos = (loff_t)map.m_lblock << inode->i_blkbits;
      // The size follows what is mapped so far, clipped to the requested end: with 4096-byte
      // blocks and new_size 10000, mapping through block 2 gives 12288, which is cut to 10000.
      if (epos > new_size) epos = new_size;
      if (epos > inode->i_size) {
        i_size_write(inode, epos);
        inode->i_mtime = inode->i_ctime;
      }
      down_write(&ei->i_data_sem);
      if (epos > ei->i_disksize) ei->i_disksize = epos;
      up_write(&ei->i_data_sem);
    }
    ret2 = ext4_journal_mark_inode_dirty(handle, inode, "ext4_alloc_file_blocks", __LINE__);
    if (ext4_handle_valid(handle)) ei->i_fsync_tid = ei->i_fdatasync_tid = handle->h_tx->tx_tid;
    int ret3 = __ext4_journal_stop("ext4_alloc_file_blocks", __LINE__, handle);
    if (!ret2) ret2 = ret3;
    if (ret2) break;
  }
  // Blocks freed by a transaction that has not committed yet cannot be reused, so running out of
  // space may be temporary. map still describes the unfinished part, and the retry continues
  // there.
  if (ret == -ENOSPC && ext4_alloc_retry_allowed(inode->i_sb, &retries)) {
    ret = 0;
    goto retry;
  }
  // A positive ret is just the block count of the last pass; the outcome is then whether a journal
  // step failed.
  return ret > 0 ? ret2 : ret;
}

// Zeroes a byte range in two parts: whole blocks become unwritten extents, which read as zeros
// without data being written, and partial blocks at the ends are zeroed in place. With 4096-byte
// blocks, offset 1000 and len 10000, block 1 is converted, while bytes 1000 to 4095 and 8192 to
// 10999 go through ext4_zero_partial_range.
long zero_range(struct file *file, loff_t offset, loff_t len, int mode) {
  struct inode *inode = file_inode(file);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  unsigned int bits = inode->i_blkbits;
  loff_t bs = (loff_t)1 << bits;
  loff_t new_size = 0;
  int ret = 0;
  if (ext4_inode_journals_data(inode)) {
    // With data journalling, file contents may still sit in the journal, so they are committed
    // before the mapping under them changes.
    ret = ext4_force_commit(inode->i_sb);
    if (ret) return ret;
  }
  // start rounds up and end rounds down. A range inside one block leaves end below start: offset
  // 100 and len 200 give 4096 and 0, so max_blocks is 0 and no block is converted.
  loff_t start = (offset + bs - 1) & ~(bs - 1);
  loff_t end = (offset + len) & ~(bs - 1);
  if (start < offset || end < offset + len - bs) return -EINVAL;
  unsigned int partial_begin = (unsigned int)(offset & (bs - 1));
  unsigned int partial_end = (unsigned int)((offset + len) & (bs - 1));
  u32 lblk = (u32)(start >> bits);
  u32 max_blocks = end > start ? (u32)((end >> bits) - lblk) : 0;
  u32 flags = EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_UNWRIT_EXT;
  inode_lock(inode);
  if (!has_extents(inode)) {
    ret = -EOPNOTSUPP;
    goto out;
  }
  // i_disksize can trail i_size while delayed writes are pending, so the new end is compared with
  // both.
  if (!(mode & FALLOC_KEEP_SIZE) && (offset + len > inode->i_size || offset + len > ei->i_disksize)) {
    new_size = offset + len;
    ret = inode_newsize_ok(inode, new_size);
    if (ret) goto out;
  }
  // Direct I/O already in flight uses the present block mapping and has to finish before that
  // mapping changes.
  inode_dio_wait(inode);
  ret = file_modified(file);
  if (ret) goto out;
  if (partial_begin || partial_end) {
    // Here the ends round outward, so the partial blocks get mapped too: offset 1000 and len 10000
    // give blocks 0 to 2. The convert flag is left out, so blocks that already hold data keep it,
    // as the bytes outside the range must survive.
    loff_t rs = offset & ~(bs - 1), re = (offset + len + bs - 1) & ~(bs - 1);
    ret = alloc_file_blocks(file, (u32)(rs >> bits), (u32)((re - rs) >> bits), new_size, flags);
    if (ret) goto out;
  }
  if (max_blocks > 0) {
    // Held across the cache drop and the conversion, so that a page fault cannot bring an old page
    // back in between.
    down_write(&ei->i_mmap_sem);
    // Dropping dirty pages also drops the writeback that would have advanced i_disksize, so the
    // on-disk size is brought up first.
    ret = ext4_update_disksize_before_punch(inode, offset, len);
    if (ret) {
      up_write(&ei->i_mmap_sem);
      goto out;
    }
    truncate_pagecache_range(inode, start, end - 1);
    inode->i_mtime = inode->i_ctime = current_time(inode);
    // The convert flag turns written extents into unwritten ones as well, which is what makes the
    // old data read as zeros.
    ret = alloc_file_blocks(file, lblk, max_blocks, new_size,
                            flags | EXT4_GET_BLOCKS_CONVERT_UNWRITTEN | EXT4_EX_NO_CACHE);
    up_write(&ei->i_mmap_sem);
    if (ret) goto out;
  }
  // With both ends block-aligned there is nothing to zero by hand, and alloc_file_blocks has
  // already grown the size.
  if (!partial_begin && !partial_end) goto out;
  {
    // Enough for the tree changes of two edge blocks that may lie far apart, for the inode, and
    // for the two data blocks themselves when data is journalled.
    int credits = 2 * ext4_ext_index_credits(inode, 2) + 1 + (ext4_inode_journals_data(inode) ? 2 : 0);
    handle_t *handle = __ext4_journal_start_sb(inode->i_sb, __LINE__, HANDLE_MISC, credits, 0, ext4_free_revoke_credits(inode->i_sb));
    if (IS_ERR(handle)) {
      ret = (int)PTR_ERR(handle);
      ext4_report_errno(inode->i_sb, "ext4_zero_range", __LINE__, ret);
      goto out;
    }
    inode->i_mtime = inode->i_ctime = current_time(inode);
    if (new_size) {
      if (new_size > inode->i_size) i_size_write(inode, new_size);
      down_write(&ei->i_data_sem);
      if (new_size > ei->i_disksize) ei->i_disksize = new_size;
      up_write(&ei->i_data_sem);
    }
    ext4_journal_mark_inode_dirty(handle, inode, "ext4_zero_range", __LINE__);
    ret = ext4_zero_partial_range(handle, inode, offset, len);
    if (ret >= 0 && ext4_handle_valid(handle)) ei->i_fsync_tid = ei->i_fdatasync_tid = handle->h_tx->tx_tid;
    if (file->f_flags & 0x101000) ext4_handle_sync(handle);
    __ext4_journal_stop("ext4_zero_range", __LINE__, handle);
  }
out:
  inode_unlock(inode);
  return ret;
}


// ---- shifting extents --------------------------------------------------------------------------------------

constexpr u32 EXT_MAX_BLOCKS = 0xFFFFFFFF;

// Moves the extents from path's p_ext to the end of that leaf by shift blocks, then corrects the
// index keys above if the leaf's first extent moved. Returns -EAGAIN, before changing anything,
// when the path has to be looked up again.
int shift_path_extents(u32 shift, struct inode *inode, handle_t *handle, struct ext4_extent_path *path, bool left) {
  int depth = ext4_ext_path_depth(path);
  bool update = false;
  int ret = 0;
  while (depth >= 0) {
    if (depth == ext4_ext_path_depth(path)) {
      struct ext4_disk_extent *ex_start = path[depth].p_ext;
      if (!ex_start) return -EFSCORRUPTED;
      struct ext4_disk_extent *ex_last = EXT_LAST_EXTENT(path[depth].p_hdr);
      int credits = 3;
      // The index entry above carries the leaf's first block number, so moving the first extent
      // means updating the parents too, at the price of more credits.
      if (ex_start == EXT_FIRST_EXTENT(path[depth].p_hdr)) {
        update = true;
        credits = depth + 2;
      }
      ret = ext4_ext_ensure_credits_drop_sem(handle, inode, credits, ext4_page_write_credits(inode), 0);
      // A positive result means that i_data_sem was released to get more credits. The tree may
      // have changed meanwhile, so the path can no longer be trusted.
      if (ret) return ret > 0 ? -EAGAIN : ret;
      ret = ext4_ext_get_access(handle, inode, path + depth);
      if (ret) return ret;
      if (left) {
        while (ex_start <= ex_last) {
          ex_start->ee_block -= shift;
          // An extent moved left may now touch its left neighbour. When the two merge, the later
          // entries slide down one slot: the end comes nearer and ex_start already points at the
          // next extent to move.
          if (ex_start > EXT_FIRST_EXTENT(path[depth].p_hdr) && ext4_ext_try_to_merge_right(inode, path, ex_start - 1))
            ex_last--;
          else
            ex_start++;
        }
      } else {
        // Moving right goes from last to first, so an extent does not land on a neighbour that has
        // yet to move.
        while (ex_last >= ex_start) {
          ex_last->ee_block += shift;
          ext4_ext_try_to_merge_right(inode, path, ex_last);
          ex_last--;
        }
      }
      ret = __ext4_ext_dirty("ext4_ext_shift_path_extents", __LINE__, handle, inode, path + depth);
      if (ret) return ret;
      if (--depth < 0 || !update) break;
    }
    ret = ext4_ext_get_access(handle, inode, path + depth);
    if (ret) return ret;
    if (left)
      path[depth].p_index->ei_block -= shift;
    else
      path[depth].p_index->ei_block += shift;
    ret = __ext4_ext_dirty("ext4_ext_shift_path_extents", __LINE__, handle, inode, path + depth);
    if (ret) return ret;
    // A key matters one level higher only when it is the first in its index block; otherwise the
    // ancestors are still right.
    if (path[depth].p_index != EXT_FIRST_INDEX(path[depth].p_hdr)) break;
    depth--;
  }
  return ret;
}

}  // namespace

// Shifts the extents at or after start by shift blocks, left or right, without touching their
// data. Going left, start climbs from leaf to leaf; going right, stop descends from the last
// extent, so that room is free before an extent moves into it. Both callers here hold i_data_sem
// and an open handle.
int ext4_ext_shift_extents(struct inode *inode, handle_t *handle, u32 start, u32 shift, bool left) {
  struct ext4_extent_path *path = ext4_find_extent(inode, EXT_MAX_BLOCKS - 1, nullptr, EXT4_EX_NO_CACHE);
  if (IS_ERR(path)) return (int)PTR_ERR(path);
  int ret = 0;
  // tmp remembers the search position of the leaf being shifted, for a retry; EXT_MAX_BLOCKS means
  // that none has been reached yet.
  u32 stop, tmp = EXT_MAX_BLOCKS;
  u32 *iterator;
  int depth = ext4_ext_path_depth(path);
  struct ext4_disk_extent *extent = path[depth].p_ext;
  if (!extent) goto out;
  // The lookup of the highest block number lands on the file's last extent. With no extent at all
  // there is nothing to shift.
  stop = extent->ee_block;
  if (left) {
    path = ext4_find_extent(inode, start - 1, &path, EXT4_EX_NO_CACHE);
    if (IS_ERR(path)) return (int)PTR_ERR(path);
    depth = ext4_ext_path_depth(path);
    extent = path[depth].p_ext;
    u32 ex_start = 0, ex_end = 0;
    if (extent) {
      ex_start = extent->ee_block;
      ex_end = extent->ee_block + ext4_ext_get_actual_len(extent);
    }
    // The gap before start must be at least shift blocks wide. Collapsing blocks 10 to 14 gives
    // start 15 and shift 5: an extent ending before block 10 leaves exactly 5, while one ending
    // before block 12 leaves 3 and is refused.
    if ((start == ex_start && shift > ex_start) || shift > start - ex_end) {
      ret = -EINVAL;
      goto out;
    }
  } else if (shift > EXT_MAX_BLOCKS - (stop + ext4_ext_get_actual_len(extent))) {
    // The last extent would end beyond the highest logical block. The limit is subtracted from,
    // not added to, so the test itself cannot wrap.
    ret = -EINVAL;
    goto out;
  }
again:
  iterator = left ? &start : &stop;
  // After -EAGAIN the position has already moved on, or iterator is null, though the leaf was not
  // shifted; this goes back to it.
  if (tmp != EXT_MAX_BLOCKS) *iterator = tmp;
  while (iterator && start <= stop) {
    path = ext4_find_extent(inode, *iterator, &path, EXT4_EX_NO_CACHE);
    if (IS_ERR(path)) return (int)PTR_ERR(path);
    depth = ext4_ext_path_depth(path);
    extent = path[depth].p_ext;
    if (!extent) {
      ext4_report_inode_error(inode, "ext4_ext_shift_extents", __LINE__, 0, EFSCORRUPTED, "unexpected hole at %lu",
                              (unsigned long)*iterator);
      ret = -EFSCORRUPTED;
      goto out;
    }
    if (left && *iterator > extent->ee_block) {
      // A hole: on to the next extent.
      if (extent < EXT_LAST_EXTENT(path[depth].p_hdr)) {
        // The lookup returned the extent before the hole, which must stay where it is or has been
        // shifted already.
        path[depth].p_ext++;
      } else {
        *iterator = ext4_ext_next_allocated_lblk(path);
        continue;
      }
    }
    tmp = *iterator;
    if (left) {
      // The next search position is the end of the leaf's last extent in the old numbering, so it
      // is read before the shift changes it.
      extent = EXT_LAST_EXTENT(path[depth].p_hdr);
      *iterator = extent->ee_block + ext4_ext_get_actual_len(extent);
    } else {
      // If the whole leaf lies beyond start, it shifts as one and the search goes on just below
      // it. Otherwise this is the final leaf, and a null iterator ends the loop after it.
      extent = EXT_FIRST_EXTENT(path[depth].p_hdr);
      if (extent->ee_block > start) {
        *iterator = extent->ee_block - 1;
      } else if (extent->ee_block == start) {
        iterator = nullptr;
      } else {
        // start falls inside this leaf, so step back to the last extent below it; the one after
        // that is the first to move.
        extent = EXT_LAST_EXTENT(path[depth].p_hdr);
        while (extent->ee_block >= start) extent--;
        if (extent == EXT_LAST_EXTENT(path[depth].p_hdr)) break;
        extent++;
        iterator = nullptr;
      }
      path[depth].p_ext = extent;
    }
    ret = shift_path_extents(shift, inode, handle, path, left);
    if (ret == -EAGAIN) goto again;
    if (ret) break;
  }
out:
  ext4_ext_path_free(path);
  return ret;
}

namespace {

bool cluster_aligned(struct inode *inode, loff_t v) {
  // With 4096-byte blocks and 16 blocks per cluster, offsets must be multiples of 65536. The mask
  // works because the cluster size is a power of two.
  loff_t csize = (loff_t)EXT4_SB(inode->i_sb)->s_cluster_ratio << inode->i_blkbits;
  return !(v & (csize - 1));
}

// Removes a block range and closes the gap. The order matters: cached pages go first, then the
// range's extents, then the later extents shift down, and the size shrinks only once the shift has
// succeeded.
long collapse_range(struct file *file, loff_t offset, loff_t len) {
  struct inode *inode = file_inode(file);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct address_space *mapping = inode->i_mapping;
  unsigned int bits = inode->i_blkbits;
  if (!has_extents(inode)) return -EOPNOTSUPP;
  if (!cluster_aligned(inode, offset) || !cluster_aligned(inode, len)) return -EINVAL;
  u32 first = (u32)(offset >> bits), stop = (u32)((offset + len) >> bits);
  int ret = 0;
  if (ext4_inode_journals_data(inode)) {
    ret = ext4_force_commit(inode->i_sb);
    if (ret) return ret;
  }
  inode_lock(inode);
  // The mapping may have changed before the lock was held.
  if (!has_extents(inode)) {
    ret = -EOPNOTSUPP;
    goto out_lock;
  }
  // A range that reaches the end of the file would leave nothing to shift; that is a truncate, not
  // a collapse.
  if (offset + len >= inode->i_size) {
    ret = -EINVAL;
    goto out_lock;
  }
  inode_dio_wait(inode);
  ret = file_modified(file);
  if (ret) goto out_lock;
  down_write(&ei->i_mmap_sem);
  {
    loff_t ioffset = offset & ~(loff_t)(PAGE_SIZE - 1);
    // Only the data kept on either side is written back. The cache is then dropped from the page
    // holding offset onwards, since pages after it would show contents from the wrong position.
    ret = filemap_write_and_wait_range(mapping, ioffset, offset);
    if (!ret) ret = filemap_write_and_wait_range(mapping, offset + len, 0x7FFFFFFFFFFFFFFFll);
    if (ret) goto out_mmap;
    truncate_pagecache(inode, ioffset);
  }
  {
    handle_t *handle = __ext4_journal_start_sb(inode->i_sb, __LINE__, HANDLE_TRUNCATE, ext4_page_write_credits(inode),
                                               0, ext4_free_revoke_credits(inode->i_sb));
    if (IS_ERR(handle)) {
      ret = (int)PTR_ERR(handle);
      goto out_mmap;
    }
    down_write(&ei->i_data_sem);
    ext4_discard_preallocations(inode, 0);
    // Each mapping from first onwards is about to change, so cached extent state there would be
    // stale.
    ret = ext4_es_drop_range(inode, first, EXT_MAX_BLOCKS - first);
    if (!ret) ret = ext4_ext_remove_space(inode, first, stop - 1);
    if (!ret) {
      ext4_discard_preallocations(inode, 0);
      ret = ext4_ext_shift_extents(inode, handle, stop, stop - first, true);
    }
    if (!ret) {
      loff_t new_size = inode->i_size - len;
      i_size_write(inode, new_size);
      ei->i_disksize = new_size;
    }
    up_write(&ei->i_data_sem);
    if (!ret) {
      if (inode_is_sync(inode)) ext4_handle_sync(handle);
      inode->i_mtime = inode->i_ctime = current_time(inode);
      ret = ext4_journal_mark_inode_dirty(handle, inode, "ext4_collapse_range", __LINE__);
      if (ext4_handle_valid(handle)) ei->i_fsync_tid = ei->i_fdatasync_tid = handle->h_tx->tx_tid;
    }
    __ext4_journal_stop("ext4_collapse_range", __LINE__, handle);
  }
out_mmap:
  up_write(&ei->i_mmap_sem);
out_lock:
  inode_unlock(inode);
  return ret;
}

// Opens a gap of len bytes at offset by moving everything after it to the right. An extent that
// straddles offset is split first, because shifting works on whole extents.
long insert_range(struct file *file, loff_t offset, loff_t len) {
  struct inode *inode = file_inode(file);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  struct address_space *mapping = inode->i_mapping;
  unsigned int bits = inode->i_blkbits;
  if (!has_extents(inode)) return -EOPNOTSUPP;
  if (!cluster_aligned(inode, offset) || !cluster_aligned(inode, len)) return -EINVAL;
  u32 offset_lblk = (u32)(offset >> bits), len_lblk = (u32)(len >> bits);
  int ret = 0;
  if (ext4_inode_journals_data(inode)) {
    ret = ext4_force_commit(inode->i_sb);
    if (ret) return ret;
  }
  inode_lock(inode);
  if (!has_extents(inode)) {
    ret = -EOPNOTSUPP;
    goto out_lock;
  }
  // Written as a subtraction so that a huge len cannot overflow the sum.
  if (len > inode->i_sb->s_maxbytes - inode->i_size) {
    ret = -EFBIG;
    goto out_lock;
  }
  if (offset >= inode->i_size) {
    ret = -EINVAL;
    goto out_lock;
  }
  inode_dio_wait(inode);
  ret = file_modified(file);
  if (ret) goto out_lock;
  down_write(&ei->i_mmap_sem);
  {
    loff_t ioffset = offset & ~(loff_t)(PAGE_SIZE - 1);
    ret = filemap_write_and_wait_range(mapping, ioffset, 0x7FFFFFFFFFFFFFFFll);
    if (ret) goto out_mmap;
    truncate_pagecache(inode, ioffset);
  }
  {
    handle_t *handle = __ext4_journal_start_sb(inode->i_sb, __LINE__, HANDLE_TRUNCATE, ext4_page_write_credits(inode),
                                               0, ext4_free_revoke_credits(inode->i_sb));
    if (IS_ERR(handle)) {
      ret = (int)PTR_ERR(handle);
      goto out_mmap;
    }
    // The size grows first, so that a failure while shifting loses no data.
    i_size_write(inode, inode->i_size + len);
    ei->i_disksize += len;
    inode->i_mtime = inode->i_ctime = current_time(inode);
    ret = ext4_journal_mark_inode_dirty(handle, inode, "ext4_insert_range", __LINE__);
    if (ret) goto out_stop;
    down_write(&ei->i_data_sem);
    ext4_discard_preallocations(inode, 0);
    {
      struct ext4_extent_path *path = ext4_find_extent(inode, offset_lblk, nullptr, 0);
      if (IS_ERR(path)) {
        up_write(&ei->i_data_sem);
        ret = (int)PTR_ERR(path);
        goto out_stop;
      }
      int depth = ext4_ext_path_depth(path);
      struct ext4_disk_extent *extent = path[depth].p_ext;
      // Stays zero for an empty tree. If offset lies in a hole before the file's first extent, the
      // lookup returns that extent, ee_start is above offset_lblk, and the shift begins there.
      u32 ee_start = 0;
      if (extent) {
        ee_start = extent->ee_block;
        unsigned int ee_len = ext4_ext_get_actual_len(extent);
        // With an extent over blocks 100 to 199 and offset_lblk 150, the split leaves 100 to 149
        // in place and lets 150 to 199 move. At exactly 100 no split is needed.
        if (offset_lblk > ee_start && offset_lblk < ee_start + ee_len) {
          // Both halves of an unwritten extent must stay unwritten, or blocks that were never
          // written would be exposed as data.
          int split_flag = ext4_ext_is_unwritten(extent) ? (EXT4_SPLIT_UNWRIT_FIRST | EXT4_SPLIT_UNWRIT_SECOND) : 0;
          ret = ext4_split_extent_at(handle, inode, &path, offset_lblk, split_flag,
                                     EXT4_EX_NO_CACHE | EXT4_GET_BLOCKS_PRE_IO | EXT4_GET_BLOCKS_METADATA_NOFAIL);
        }
      }
      ext4_ext_path_free(path);
      if (ret >= 0) {
        ret = ext4_es_drop_range(inode, offset_lblk, EXT_MAX_BLOCKS - offset_lblk);
        if (!ret)
          ret = ext4_ext_shift_extents(inode, handle, ee_start > offset_lblk ? ee_start : offset_lblk, len_lblk,
                                       false);
      }
    }
    up_write(&ei->i_data_sem);
    if (inode_is_sync(inode)) ext4_handle_sync(handle);
    if (ret >= 0 && ext4_handle_valid(handle)) ei->i_fsync_tid = ei->i_fdatasync_tid = handle->h_tx->tx_tid;
  out_stop:
    __ext4_journal_stop("ext4_insert_range", __LINE__, handle);
  }
out_mmap:
  up_write(&ei->i_mmap_sem);
out_lock:
  inode_unlock(inode);
  return ret;
}

}  // namespace

namespace {

// Everything but the fast-commit bracket of ext4_fallocate.
long fallocate_mode(struct file *file, int mode, loff_t offset, loff_t len) {
  struct inode *inode = file_inode(file);
  unsigned int bits = inode->i_blkbits;
  {
    // Also ends new writes' right to keep the data inline.
    inode_lock(inode);
    // The paths below need blocks, not data kept in the inode. The lock is released again because
    // zero_range, collapse_range and insert_range take it themselves.
    int err = ext4_convert_inline_data(inode);
    inode_unlock(inode);
    if (err) return err;
  }
  if (mode & FALLOC_PUNCH_HOLE) return ext4_punch_hole(file, offset, len);
  if (mode & (FALLOC_COLLAPSE_RANGE | FALLOC_INSERT_RANGE)) {
    // Shifted ranges have no fast-commit record: a full commit must follow.
    ext4_fc_begin_ineligible_op(inode->i_sb, EXT4_FC_REASON_FALLOC_RANGE);
    long ret = (mode & FALLOC_COLLAPSE_RANGE) ? collapse_range(file, offset, len) : insert_range(file, offset, len);
    ext4_fc_end_ineligible_op(inode->i_sb);
    return ret;
  }
  if (mode & FALLOC_ZERO_RANGE) return zero_range(file, offset, len, mode);
  inode_lock(inode);
  long ret;
  if (!has_extents(inode)) {
    ret = -EOPNOTSUPP;
  } else {
    u32 first = (u32)(offset >> bits);
    // The end rounds up, so that partly covered blocks count: with 4096-byte blocks, offset 5000
    // and len 5000 give first 1, last 3 and count 2.
    u64 last = ((u64)(offset + len) + (1u << bits) - 1) >> bits;
    u32 count = (u32)(last - first);
    loff_t new_size = 0;
    ret = 0;
    if (!(mode & FALLOC_KEEP_SIZE) && (offset + len > inode->i_size || offset + len > EXT4_I(inode)->i_disksize)) {
      new_size = offset + len;
      ret = inode_newsize_ok(inode, new_size);
    }
    if (!ret) {
      inode_dio_wait(inode);
      ret = file_modified(file);
    }
    if (!ret)
      ret = alloc_file_blocks(file, first, count, new_size, EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_UNWRIT_EXT);
  }
  inode_unlock(inode);
  return ret;
}

}  // namespace

long ext4_fallocate(struct file *file, int mode, loff_t offset, loff_t len) {
  struct inode *inode = file_inode(file);
  // Encrypted contents depend on their logical block number, so a block moved to another number
  // could not be decrypted.
  if ((EXT4_I(inode)->i_flags & EXT4_ENCRYPT_FL) && (mode & (FALLOC_COLLAPSE_RANGE | FALLOC_INSERT_RANGE)))
    return -EOPNOTSUPP;
  if (mode & ~(FALLOC_KEEP_SIZE | FALLOC_PUNCH_HOLE | FALLOC_COLLAPSE_RANGE | FALLOC_ZERO_RANGE | FALLOC_INSERT_RANGE))
    return -EOPNOTSUPP;
  // A fast commit never writes the inode halfway through the call.
  ext4_fc_begin_inode_update(inode);
  long ret = fallocate_mode(file, mode, offset, len);
  ext4_fc_end_inode_update(inode);
  // A fast commit waits for the inode's open updates: it comes after ours ended.
  journal_t *journal = EXT4_SB(inode->i_sb)->s_journal;
  // Plain preallocation on a file opened for synchronous writes must be durable on return.
  if (!ret && !(mode & ~FALLOC_KEEP_SIZE) && (file->f_flags & (__O_SYNC | O_DSYNC)) && journal)
    ret = ext4_fc_commit_inode_changes(journal, EXT4_I(inode)->i_fsync_tid);
  return ret;
}
