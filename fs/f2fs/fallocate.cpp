// f2fs fallocate of regular files: preallocation (whole sections of the pinned log for pinned files),
// punching holes, zeroing ranges, and collapsing or inserting whole blocks by moving the block
// addresses that follow.
#include "dir.h"
#include "nolvo/blkdev.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs_attr.h"
#include "nolvo/highmem.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/open.h"
#include "nolvo/pagemap.h"

namespace {

constexpr u32 DIRECT_PREALLOC_BATCH = 512;  // blocks a direct write allocates per checkpoint-lock hold
constexpr int MODE_MASK = FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_COLLAPSE_RANGE |
                          FALLOC_FL_ZERO_RANGE | FALLOC_FL_INSERT_RANGE;
static_assert(MODE_MASK == 0x3B);

// The keep-size advice bit: blocks were reserved past the end of the file on purpose.
void set_keep_size(struct inode *inode) {
  F2FS_I(inode)->advise |= FADVISE_KEEP_SIZE_BIT;
  f2fs_note_inode_dirty(inode, true);
}

void grow_to(struct inode *inode, loff_t new_size, int mode) {
  if (new_size <= i_size_read(inode)) return;
  if (mode & FALLOC_FL_KEEP_SIZE) set_keep_size(inode);
  else f2fs_set_file_size(inode, new_size);
}

int collapse_range(struct inode *inode, loff_t offset, loff_t len) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  const loff_t size = i_size_read(inode);
  if (offset + len >= size) return -EINVAL;
  if ((offset | len) & (BLKSIZE - 1)) return -EINVAL;
  int err = f2fs_convert_inline_to_blocks(inode);
  if (err) return err;
  err = filemap_write_and_wait_range(inode->i_mapping, offset, LLONG_MAX);
  if (err) return err;
  const u64 n = ((u64)size + BLKSIZE - 1) / BLKSIZE, first = (u64)offset / BLKSIZE, end = (u64)(offset + len) / BLKSIZE;
  f2fs_balance_free_space(fs, true);
  down_write(&fi->i_gc_rwsem[1]);
  down_write(&fi->i_mmap_sem);
  down_read(&fs->cp_rwsem);
  f2fs_extent_tree_clear(inode);
  truncate_pagecache(inode, offset);
  err = f2fs_exchange_block_range(inode, inode, end, first, n - end, true);
  up_read(&fs->cp_rwsem);
  up_write(&fi->i_mmap_sem);
  up_write(&fi->i_gc_rwsem[1]);
  if (err) return err;
  down_write(&fi->i_mmap_sem);
  err = filemap_write_and_wait_range(inode->i_mapping, offset, LLONG_MAX);
  truncate_pagecache(inode, offset);
  const loff_t new_size = size - len;
  if (!err) err = f2fs_truncate_file_blocks(inode, (u64)new_size, true);
  up_write(&fi->i_mmap_sem);
  if (!err) f2fs_set_file_size(inode, new_size);
  return err;
}

int insert_range(struct inode *inode, loff_t offset, loff_t len) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  const loff_t size = i_size_read(inode);
  if (len > inode->i_sb->s_maxbytes - size) return -EFBIG;
  int err = inode_newsize_ok(inode, size + len);
  if (err) return err;
  if (offset >= size) return -EINVAL;
  if ((offset | len) & (BLKSIZE - 1)) return -EINVAL;
  if ((err = f2fs_convert_inline_to_blocks(inode))) return err;
  f2fs_balance_free_space(fs, true);
  down_write(&fi->i_mmap_sem);
  err = f2fs_truncate_file_blocks(inode, (u64)size, true);
  up_write(&fi->i_mmap_sem);
  if (err) return err;
  if ((err = filemap_write_and_wait_range(inode->i_mapping, offset, LLONG_MAX))) return err;
  const u64 first = (u64)offset / BLKSIZE, delta = (u64)(offset + len) / BLKSIZE - first;
  u64 idx = ((u64)size + BLKSIZE - 1) / BLKSIZE;
  down_write(&fi->i_gc_rwsem[1]);
  down_write(&fi->i_mmap_sem);
  truncate_pagecache(inode, offset);
  // From the end backwards, so that no block is overwritten before it has moved.
  while (!err && idx > first) {
    const u64 nr = min(idx - first, delta);
    idx -= nr;
    down_read(&fs->cp_rwsem);
    f2fs_extent_tree_clear(inode);
    err = f2fs_exchange_block_range(inode, inode, idx, idx + delta, nr, false);
    up_read(&fs->cp_rwsem);
  }
  up_write(&fi->i_mmap_sem);
  up_write(&fi->i_gc_rwsem[1]);
  down_write(&fi->i_mmap_sem);
  const int werr = filemap_write_and_wait_range(inode->i_mapping, offset, LLONG_MAX);
  truncate_pagecache(inode, offset);
  up_write(&fi->i_mmap_sem);
  if (!err) err = werr;
  if (!err) f2fs_set_file_size(inode, size + len);
  return err;
}

// Whole blocks first .. last - 1 become reserved, unwritten blocks (read as zeros), one direct node
// at a time; *reached is raised to the end of each node finished.
int zero_whole_blocks(struct inode *inode, u64 first, u64 last, loff_t *reached) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  int err = 0;
  for (u64 index = first; index < last && !err;) {
    down_write(&fi->i_gc_rwsem[1]);
    down_write(&fi->i_mmap_sem);
    truncate_pagecache_range(inode, (loff_t)(index * BLKSIZE), (loff_t)(last * BLKSIZE) - 1);
    down_read(&fs->cp_rwsem);
    f2fs_dnode_handle dn;
    f2fs_dnode_handle_init_inode(&dn, inode);
    err = f2fs_find_dnode_for_index(&dn, index, DNODE_ALLOC);
    u64 end = index;
    if (!err) {
      const u32 start_ofs = dn.ofs_in_node;
      end = min(last, index + (f2fs_dnode_slot_count(&dn) - start_ofs));
      u64 nulls = 0;
      for (u32 i = 0; i < end - index; i++)
        if (f2fs_dnode_slot_address(&dn, start_ofs + i) == NULL_ADDR) nulls++;
      err = f2fs_dnode_reserve_blocks(&dn, nulls);
      dn.ofs_in_node = start_ofs;
      for (u64 i = index; !err && i < end; i++, dn.ofs_in_node++) {
        const u32 a = f2fs_dnode_slot_address(&dn, dn.ofs_in_node);
        if (a == NULL_ADDR) {
          err = -ENOSPC;
        } else if (a != NEW_ADDR) {
          if (!f2fs_check_block_address(fs, a, DATA_GENERIC_ENHANCE)) {
            err = -EUCLEAN;
            break;
          }
          f2fs_free_block_address(fs, a);
          dn.data_blkaddr = NEW_ADDR;
          f2fs_dnode_store_blkaddr(&dn);
        }
      }
      f2fs_extent_cache_set_range(&dn, (u32)index, 0, (u32)(end - index));
      const bool changed = dn.node_changed;
      f2fs_dnode_handle_release(&dn);
      up_read(&fs->cp_rwsem);
      up_write(&fi->i_mmap_sem);
      up_write(&fi->i_gc_rwsem[1]);
      f2fs_balance_free_space(fs, changed);
      if (!err) *reached = (loff_t)(end * BLKSIZE);
    } else {
      up_read(&fs->cp_rwsem);
      up_write(&fi->i_mmap_sem);
      up_write(&fi->i_gc_rwsem[1]);
    }
    index = end;
  }
  return err;
}

int zero_range(struct inode *inode, loff_t offset, loff_t len, int mode) {
  int err = inode_newsize_ok(inode, offset + len);
  if (err) return err;
  if ((err = f2fs_convert_inline_to_blocks(inode))) return err;
  if ((err = filemap_write_and_wait_range(inode->i_mapping, offset, offset + len - 1))) return err;
  u64 first = (u64)offset / BLKSIZE;
  const u64 last = (u64)(offset + len) / BLKSIZE;
  const u32 off_start = (u32)(offset & (BLKSIZE - 1)), off_end = (u32)((offset + len) & (BLKSIZE - 1));
  loff_t new_size = i_size_read(inode);
  if (first == last) {
    err = f2fs_zero_page_range(inode, first, off_start, off_end - off_start);
    if (!err) new_size = max(new_size, offset + len);
  } else {
    if (off_start) {
      err = f2fs_zero_page_range(inode, first, off_start, BLKSIZE - off_start);
      first++;
      if (!err) new_size = max(new_size, (loff_t)(first * BLKSIZE));
    }
    if (!err) err = zero_whole_blocks(inode, first, last, &new_size);
    if (!err && off_end) {
      err = f2fs_zero_page_range(inode, last, 0, off_end);
      if (!err) new_size = max(new_size, offset + len);
    }
  }
  grow_to(inode, new_size, mode);
  return err;
}

// Zeroes the blocks of a run just allocated on the device, so that the file never shows what the
// blocks held before.
int zero_new_run(f2fs_instance *fs, u32 blkaddr, u32 count) {
  u32 rel = 0;
  struct bdev *bdev = f2fs_bio_target_device(fs, blkaddr, nullptr, &rel);
  return blkdev_issue_zeroout(bdev, (u64)rel << 3, (u64)count << 3, GFP_NOFS, 0);
}

// Gives file blocks index .. index + count - 1 real addresses of the log (reserving the empty slots
// first); blocks already holding data stay. New blocks below index zero_below are zeroed on the device,
// so that the file never shows what they held before. The number of blocks done is added to *done.
int map_real_blocks(struct inode *inode, u64 index, u64 count, u32 log, u64 zero_below, u64 *done) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  const u64 end = index + count;
  int err = 0;
  while (index < end && !err) {
    f2fs_dnode_handle dn;
    f2fs_dnode_handle_init_inode(&dn, inode);
    err = f2fs_find_dnode_for_index(&dn, index, DNODE_ALLOC);
    if (err) break;
    f2fs_node_info ni;
    err = f2fs_lookup_node_info(fs, dn.nid, &ni);
    const u32 start_ofs = dn.ofs_in_node;
    const u64 stop = min(end, index + (f2fs_dnode_slot_count(&dn) - start_ofs));
    u64 nulls = 0;
    for (u32 i = 0; i < stop - index; i++)
      if (f2fs_dnode_slot_address(&dn, start_ofs + i) == NULL_ADDR) nulls++;
    if (!err) err = f2fs_dnode_reserve_blocks(&dn, nulls);
    dn.ofs_in_node = start_ofs;
    u32 run_start = NULL_ADDR, run_len = 0;
    for (; !err && index < stop; index++, dn.ofs_in_node++) {
      const u32 a = f2fs_dnode_slot_address(&dn, dn.ofs_in_node);
      if (a == NULL_ADDR) {
        err = -ENOSPC;
        break;
      }
      if (a == NEW_ADDR) {
        const f2fs_disk_summary sum = {dn.nid, ni.version, (u16)dn.ofs_in_node};
        u32 blk = NULL_ADDR;
        err = f2fs_allocate_block_for_write(fs, nullptr, NULL_ADDR, &blk, &sum, log, nullptr);
        if (err) break;
        const bool zero = index < zero_below;
        if (run_len && (!zero || blk != run_start + run_len)) {
          err = zero_new_run(fs, run_start, run_len);
          run_len = 0;
        }
        if (zero && !run_len) run_start = blk;
        if (zero) run_len++;
        f2fs_dnode_update_blkaddr(&dn, blk);
        F2FS_I(inode)->state_bits |= 1ul << FI_APPEND_WRITE;
        if (err) break;
      }
      (*done)++;
    }
    if (run_len) {
      const int zerr = zero_new_run(fs, run_start, run_len);
      if (!err) err = zerr;
    }
    f2fs_dnode_handle_release(&dn);
  }
  return err;
}

// Pinned files get whole sections of their own log, one section at a time, cleaning first when free
// sections run short.
int expand_pinned(struct inode *inode, u64 first, u64 count, u64 *done) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  const u64 sec = (u64)BLOCKS_PER_SEG * fs->segs_per_sec;
  const u64 total = (count + sec - 1) / sec * sec;
  int err = 0;
  for (u64 at = 0; at < total && !err; at += sec) {
    if (f2fs_lacks_free_sections(fs, 0, fs->sm->ovp_segments / fs->segs_per_sec)) {
      down_write(&fs->gc_lock);
      err = f2fs_run_gc(fs, true, false, false, NULL_SEGNO);
      if (err && err != -ENODATA && err != -EAGAIN) break;
      err = 0;
    }
    down_write(&fs->pin_sem);
    down_read(&fs->cp_rwsem);
    f2fs_switch_to_new_segment(fs, CURSEG_COLD_DATA_PINNED);
    err = map_real_blocks(inode, first + at, sec, CURSEG_COLD_DATA_PINNED, ~0ull, done);
    up_read(&fs->cp_rwsem);
    up_write(&fs->pin_sem);
  }
  return err;
}

int expand(struct inode *inode, loff_t offset, loff_t len, int mode) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  int err = inode_newsize_ok(inode, offset + len);
  if (err) return err;
  if ((err = f2fs_convert_inline_to_blocks(inode))) return err;
  f2fs_balance_free_space(fs, true);
  const u64 first = (u64)offset / BLKSIZE, last = (u64)(offset + len) / BLKSIZE;
  const u64 count = last - first + (((offset + len) & (BLKSIZE - 1)) ? 1 : 0);
  if (!count) return 0;
  u64 done = 0;
  if (f2fs_inode_has_state(inode, FI_PIN_FILE)) {
    err = expand_pinned(inode, first, count, &done);
  } else {
    // The block mapper reserves new blocks for the range's empty slots.
    f2fs_map_request map = {};
    map.lblk = (u32)first;
    map.len = (u32)count;
    map.seg_type = NO_CHECK_TYPE;
    map.may_create = true;
    err = f2fs_map_file_blocks(inode, &map, true, MAP_MODE_PRE_AIO);
    // The run ends at the last slot the reservation filled: blocks the file already has or holds
    // reserved after it are not in it.  Without an error the whole range is mapped or reserved.
    done = err ? map.len : count;
  }
  if (err && !done) return err;
  const loff_t new_size = first + done > last ? offset + len : (loff_t)((first + done) * BLKSIZE);
  grow_to(inode, new_size, mode);
  return err;
}

}  // namespace

int f2fs_preallocate_for_write(struct inode *inode, loff_t pos, size_t count, bool direct, u32 log) {
  const u64 first = ((u64)pos + BLKSIZE - 1) / BLKSIZE, last = ((u64)pos + count) / BLKSIZE;
  if (last <= first) return 0;
  if (direct) {
    // Direct writes get real blocks of the hinted log now, a batch at a time under the checkpoint lock.
    // Holes inside the file are zeroed when allocated: a short write must not uncover old contents.
    f2fs_instance *fs = F2FS_SB(inode->i_sb);
    const u64 size_blocks = ((u64)i_size_read(inode) + BLKSIZE - 1) / BLKSIZE;
    u64 done = 0;
    int err = 0;
    for (u64 at = first; at < last && !err; at += DIRECT_PREALLOC_BATCH) {
      down_read(&fs->cp_rwsem);
      err = map_real_blocks(inode, at, min(last - at, (u64)DIRECT_PREALLOC_BATCH), log, size_blocks, &done);
      up_read(&fs->cp_rwsem);
      f2fs_balance_free_space(fs, true);
    }
    // What could be allocated is written directly; the page cache writes the rest.
    return err == -ENOSPC && done ? 0 : err;
  }
  if ((u64)pos + count > f2fs_inline_max(inode)) {
    int err = f2fs_convert_inline_to_blocks(inode);
    if (err) return err;
  }
  if (f2fs_inode_has_state(inode, FI_INLINE_DATA)) return 0;
  // Reserved a direct node at a time under the node-change lock, by the mapping walk.
  f2fs_map_request map = {};
  map.lblk = (u32)first;
  map.len = (u32)(last - first);
  map.seg_type = NO_CHECK_TYPE;
  map.may_create = true;
  int err = f2fs_map_file_blocks(inode, &map, true, MAP_MODE_PRE_AIO);
  if (err == -ENOSPC && map.len) {
    // What could be reserved stays; the rest of this write reserves page by page.
    F2FS_I(inode)->state_bits |= 1ul << FI_NO_PREALLOC;
    return 0;
  }
  return err;
}

int f2fs_zero_page_range(struct inode *inode, u64 index, u32 start, u32 len) {
  if (!len) return 0;
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_balance_free_space(fs, true);
  down_read(&fs->cp_rwsem);
  struct page *page = f2fs_new_data_page_for_write(inode, nullptr, (u32)index, false);
  up_read(&fs->cp_rwsem);
  if (IS_ERR(page)) return (int)PTR_ERR(page);
  f2fs_wait_page_writeback_done(fs, page, DATA, true, true);
  zero_page_segments(page, start, start + len, 0, 0);
  set_page_dirty(page);
  unlock_page(page);
  put_page(page);
  return 0;
}

int f2fs_punch_hole_range(struct inode *inode, loff_t offset, loff_t len) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  u64 first = (u64)offset / BLKSIZE;
  const u64 last = (u64)(offset + len) / BLKSIZE;
  const u32 off_start = (u32)(offset & (BLKSIZE - 1)), off_end = (u32)((offset + len) & (BLKSIZE - 1));
  if (first == last) return f2fs_zero_page_range(inode, first, off_start, off_end - off_start);
  int err = 0;
  if (off_start) {
    err = f2fs_zero_page_range(inode, first, off_start, BLKSIZE - off_start);
    if (err) return err;
    first++;
  }
  if (off_end && (err = f2fs_zero_page_range(inode, last, 0, off_end))) return err;
  if (first >= last) return 0;
  f2fs_balance_free_space(fs, true);
  down_write(&fi->i_gc_rwsem[1]);
  down_write(&fi->i_mmap_sem);
  truncate_pagecache_range(inode, (loff_t)(first * BLKSIZE), (loff_t)(last * BLKSIZE) - 1);
  down_read(&fs->cp_rwsem);
  err = f2fs_free_block_range(inode, first, last);
  up_read(&fs->cp_rwsem);
  up_write(&fi->i_mmap_sem);
  up_write(&fi->i_gc_rwsem[1]);
  return err;
}

long f2fs_file_fallocate(struct file *file, int mode, loff_t offset, loff_t len) {
  struct inode *inode = file_inode(file);
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  if (f2fs_checkpoint_error(fs)) return -EIO;
  if (f2fs_is_state(fs, SBI_CP_DISABLED) && f2fs_lacks_free_sections(fs, 0, 0)) return -ENOSPC;
  if (!S_ISREG(inode->i_mode)) return -EINVAL;
  if (f2fs_inode_has_state(inode, FI_COMPRESSED_FILE)) return -EOPNOTSUPP;
  if (f2fs_inode_encrypted(inode) && (mode & (FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_INSERT_RANGE)))
    return -EOPNOTSUPP;
  if (mode & ~MODE_MASK) return -EOPNOTSUPP;
  // The VFS checked offset >= 0, len > 0 and that their sum does not overflow.
  inode_lock(inode);
  int err = file_modified(file);
  if (!err) {
    if (mode & FALLOC_FL_PUNCH_HOLE) {
      if (offset < i_size_read(inode) && !(err = f2fs_convert_inline_to_blocks(inode)))
        err = f2fs_punch_hole_range(inode, offset, len);
    } else if (mode & FALLOC_FL_COLLAPSE_RANGE) {
      err = collapse_range(inode, offset, len);
    } else if (mode & FALLOC_FL_ZERO_RANGE) {
      err = zero_range(inode, offset, len, mode);
    } else if (mode & FALLOC_FL_INSERT_RANGE) {
      err = insert_range(inode, offset, len);
    } else {
      err = expand(inode, offset, len, mode);
    }
    if (!err) {
      inode->i_mtime = inode->i_ctime = current_time(inode);
      f2fs_note_inode_dirty(inode, false);
      f2fs_note_event_time(fs, f2fs_event::request);
    }
  }
  inode_unlock(inode);
  return err;
}
