// ext4 fallocate: preallocation as unwritten extents (growing the size unless
// asked to keep it), zeroing a range by turning it into unwritten extents,
// and hole punching.
#include "ext4.h"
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

constexpr int FALLOC_KEEP_SIZE = 0x1, FALLOC_PUNCH_HOLE = 0x2, FALLOC_COLLAPSE_RANGE = 0x8,
              FALLOC_ZERO_RANGE = 0x10, FALLOC_INSERT_RANGE = 0x20;
constexpr int HANDLE_MAP_BLOCKS = 3, HANDLE_MISC = 0;

bool has_extents(struct inode *inode) { return EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL; }

int alloc_file_blocks(struct file *file, u32 first, u32 count, loff_t new_size, u32 flags) {
  struct inode *inode = file_inode(file);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  BUG_ON(!has_extents(inode));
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
    if (ext4_ext_root_header(inode)->eh_depth != depth) {
      depth = ext4_ext_root_header(inode)->eh_depth;
      credits = ext4_chunk_credits(inode, (int)map.m_len);
    }
    handle_t *handle = __ext4_journal_start_sb(inode->i_sb, __LINE__, HANDLE_MAP_BLOCKS, credits, 0, 0);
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
    map.m_lblock += (u32)ret;
    map.m_len = count = count - (u32)ret;
    inode->i_ctime = current_time(inode);
    if (new_size) {
      loff_t epos = (loff_t)map.m_lblock << inode->i_blkbits;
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
  if (ret == -ENOSPC && ext4_alloc_retry_allowed(inode->i_sb, &retries)) {
    ret = 0;
    goto retry;
  }
  return ret > 0 ? ret2 : ret;
}

long zero_range(struct file *file, loff_t offset, loff_t len, int mode) {
  struct inode *inode = file_inode(file);
  struct ext4_incore_inode *ei = EXT4_I(inode);
  unsigned int bits = inode->i_blkbits;
  loff_t bs = (loff_t)1 << bits;
  loff_t new_size = 0;
  int ret = 0;
  if (ext4_inode_journals_data(inode)) {
    ret = ext4_force_commit(inode->i_sb);
    if (ret) return ret;
  }
  loff_t start = (offset + bs - 1) & ~(bs - 1);
  loff_t end = (offset + len) & ~(bs - 1);
  if (start < offset || end < offset + len - bs) return -EINVAL;
  unsigned int partial_begin = (unsigned int)(offset & (bs - 1)), partial_end = (unsigned int)((offset + len) & (bs - 1));
  u32 lblk = (u32)(start >> bits);
  u32 max_blocks = end > start ? (u32)((end >> bits) - lblk) : 0;
  u32 flags = EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_UNWRIT_EXT;
  inode_lock(inode);
  if (!has_extents(inode)) {
    ret = -EOPNOTSUPP;
    goto out;
  }
  if (!(mode & FALLOC_KEEP_SIZE) && (offset + len > inode->i_size || offset + len > ei->i_disksize)) {
    new_size = offset + len;
    ret = inode_newsize_ok(inode, new_size);
    if (ret) goto out;
  }
  inode_dio_wait(inode);
  ret = file_modified(file);
  if (ret) goto out;
  if (partial_begin || partial_end) {
    loff_t rs = offset & ~(bs - 1), re = (offset + len + bs - 1) & ~(bs - 1);
    ret = alloc_file_blocks(file, (u32)(rs >> bits), (u32)((re - rs) >> bits), new_size, flags);
    if (ret) goto out;
  }
  if (max_blocks > 0) {
    down_write(&ei->i_mmap_sem);
    ret = ext4_update_disksize_before_punch(inode, offset, len);
    if (ret) {
      up_write(&ei->i_mmap_sem);
      goto out;
    }
    truncate_pagecache_range(inode, start, end - 1);
    inode->i_mtime = inode->i_ctime = current_time(inode);
    ret = alloc_file_blocks(file, lblk, max_blocks, new_size,
                            flags | EXT4_GET_BLOCKS_CONVERT_UNWRITTEN | EXT4_EX_NO_CACHE);
    up_write(&ei->i_mmap_sem);
    if (ret) goto out;
  }
  if (!partial_begin && !partial_end) goto out;
  {
    int credits = 2 * ext4_ext_index_credits(inode, 2) + 1 + (ext4_inode_journals_data(inode) ? 2 : 0);
    handle_t *handle = __ext4_journal_start_sb(inode->i_sb, __LINE__, HANDLE_MISC, credits, 0, 0);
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
    if (file->f_flags & 0x101000) handle->h_is_sync = 1;
    __ext4_journal_stop("ext4_zero_range", __LINE__, handle);
  }
out:
  inode_unlock(inode);
  return ret;
}

}  // namespace

long ext4_fallocate(struct file *file, int mode, loff_t offset, loff_t len) {
  struct inode *inode = file_inode(file);
  unsigned int bits = inode->i_blkbits;
  if ((EXT4_I(inode)->i_flags & EXT4_ENCRYPT_FL) && (mode & (FALLOC_COLLAPSE_RANGE | FALLOC_INSERT_RANGE)))
    return -EOPNOTSUPP;
  if (mode & ~(FALLOC_KEEP_SIZE | FALLOC_PUNCH_HOLE | FALLOC_COLLAPSE_RANGE | FALLOC_ZERO_RANGE | FALLOC_INSERT_RANGE))
    return -EOPNOTSUPP;
  // Smallest form: inline data is converted by ext4's inline-data service; such files refuse fallocate.
  if (EXT4_I(inode)->i_flags & EXT4_INLINE_DATA_FL) return -EOPNOTSUPP;
  if (mode & FALLOC_PUNCH_HOLE) return ext4_punch_hole(file, offset, len);
  // Smallest form: collapse and insert (extent shifting) are not built yet; they refuse.
  if (mode & (FALLOC_COLLAPSE_RANGE | FALLOC_INSERT_RANGE)) return -EOPNOTSUPP;
  if (mode & FALLOC_ZERO_RANGE) return zero_range(file, offset, len, mode);
  inode_lock(inode);
  long ret;
  if (!has_extents(inode)) {
    ret = -EOPNOTSUPP;
  } else {
    u32 first = (u32)(offset >> bits);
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
    if (!ret) ret = alloc_file_blocks(file, first, count, new_size, EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_UNWRIT_EXT);
  }
  inode_unlock(inode);
  return ret;
}
