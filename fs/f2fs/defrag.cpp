// f2fs commands on the blocks of one file: defragmenting a byte range (its pages are dirtied again so
// that the log allocator writes them contiguously) and secure trim (the device discards and/or zeroes
// every block the file holds in a range; the file keeps its addresses and size).
#include "dir.h"
#include "nolvo/bdev.h"
#include "nolvo/blkdev.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/gendisk.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/limits.h"
#include "nolvo/mount.h"
#include "nolvo/pagemap.h"
#include "nolvo/sched.h"
#include "nolvo/uaccess.h"

namespace {

// Independent bits that a request may combine; erase_block_run then discards first and zeroes
// second.
constexpr u64 TRIM_DISCARD = 0x1, TRIM_ZEROOUT = 0x2;

struct defrag_arg {
  u64 start, len;
};
// The ioctl copies this struct whole in both directions, so its size is part of the user
// interface.
static_assert(sizeof(defrag_arg) == 16);

struct trim_file_arg {
  u64 start, len, flags;
};
static_assert(sizeof(trim_file_arg) == 24);

// The three excluded values are markers kept in an address slot, not places on the device, so they
// must never reach device arithmetic.
bool valid_data_address(u32 a) { return a != NULL_ADDR && a != NEW_ADDR && a != COMPRESS_ADDR; }

// The next mapped run at or after map->lblk below end: false when there is none.
int next_mapped_run(struct inode *inode, f2fs_map_request *map, u64 end, bool *found) {
  *found = false;
  while (map->lblk < end) {
    u32 next = map->lblk + 1;
    // len goes in as the number of blocks wanted and comes back as the length of the run found, so
    // it has to be set again on each pass.
    map->len = (u32)(end - map->lblk);
    map->next_pgofs = &next;
    int err = f2fs_map_file_blocks(inode, map, false, MAP_MODE_DEFAULT);
    if (err) return err;
    if (map->flags & MAP_MAPPED) {
      *found = true;
      return 0;
    }
    // A hole may span many blocks, and next jumps past it. Falling back to lblk + 1 guarantees
    // progress, so the loop ends even if next was not moved forward.
    map->lblk = next > map->lblk ? next : map->lblk + 1;
  }
  return 0;
}

// Works in two passes over [first, end): the first only reads mappings and decides whether a
// rewrite is worthwhile, the second dirties the pages. A range that is already contiguous returns
// 0 with *rewritten left at 0.
int defragment(struct inode *inode, u64 first, u64 end, u64 *rewritten) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  *rewritten = 0;
  f2fs_extent_info ei;
  // One cached extent reaching the end of the range proves it contiguous without a scan. With
  // first 10 and end 20, an extent starting at 8 with length 12 ends at 20 and is enough.
  if (f2fs_extent_cache_find(inode, (u32)first, &ei) && (u64)ei.start_index + ei.len >= end) return 0;
  // Scan: count the mapped blocks and see whether some run does not follow the one before it.
  f2fs_map_request map = {};
  map.seg_type = NO_CHECK_TYPE;
  map.lblk = (u32)first;
  u64 mapped = 0;
  u32 prev_end = 0;
  bool fragmented = false, found = false;
  for (;;) {
    int err = next_mapped_run(inode, &map, end, &found);
    if (err) return err;
    if (!found) break;
    // Only device addresses are compared, so a file hole between two runs is not fragmentation in
    // itself. After a run at 100 of length 4, a run at 104 passes and one at 200 sets the flag.
    // The first run has no predecessor, hence the test of mapped.
    if (mapped && map.pblk != prev_end) fragmented = true;
    prev_end = map.pblk + map.len;
    mapped += map.len;
    map.lblk += map.len;
  }
  if (!fragmented) return 0;
  const u32 sec_blocks = BLOCKS_PER_SEG * fs->segs_per_sec;
  // Rounded up to whole sections: with 512 blocks in a section, 513 mapped blocks ask for 2. The
  // check comes before any page is dirtied, so -EAGAIN leaves the file as it was.
  if (f2fs_lacks_free_sections(fs, 0, (u32)((mapped + sec_blocks - 1) / sec_blocks))) return -EAGAIN;
  // Rewrite up to a segment's worth of mapped blocks at a time.
  map.lblk = (u32)first;
  while (map.lblk < end) {
    u32 cnt = 0;
    // The bit is set just while a batch is being dirtied. Every way out of that stretch has to
    // clear it, errors included, and it is down again before writeback starts.
    F2FS_I(inode)->state_bits |= 1ul << FI_DO_DEFRAG;
    while (map.lblk < end && cnt < BLOCKS_PER_SEG) {
      int err = next_mapped_run(inode, &map, end, &found);
      if (err || !found) {
        F2FS_I(inode)->state_bits &= ~(1ul << FI_DO_DEFRAG);
        if (err) return err;
        // Nothing mapped is left, so moving to end stops the outer loop as well; pages already
        // dirtied in this batch still go through the write below.
        map.lblk = (u32)end;
        break;
      }
      // Cuts the run at the batch limit. With 512 blocks in a segment, cnt at 500 and a run of
      // 100, 12 pages are taken and the other 88 are mapped again in the next batch.
      const u32 stop = map.lblk + min(map.len, BLOCKS_PER_SEG - cnt);
      for (u32 idx = map.lblk; idx < stop; idx++, cnt++) {
        struct page *page = f2fs_get_locked_data_page(inode, idx, true);
        if (IS_ERR(page)) {
          F2FS_I(inode)->state_bits &= ~(1ul << FI_DO_DEFRAG);
          return (int)PTR_ERR(page);
        }
        // The contents do not change; being dirty is enough to have the page written out again,
        // and thus given a new address.
        set_page_dirty(page);
        unlock_page(page);
        put_page(page);
      }
      map.lblk = stop;
    }
    F2FS_I(inode)->state_bits &= ~(1ul << FI_DO_DEFRAG);
    *rewritten += cnt;
    // Written batch by batch so that the pages of one batch are allocated together. This starts
    // the writes without waiting for them to finish.
    int err = filemap_fdatawrite(inode->i_mapping);
    if (err) return err;
  }
  return 0;
}

}  // namespace

int f2fs_ioctl_defragment(struct file *file, unsigned long arg) {
  struct inode *inode = file_inode(file);
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (!S_ISREG(inode->i_mode) || f2fs_inode_has_state(inode, FI_ATOMIC_FILE)) return -EINVAL;
  if (fs->read_only || sb_rdonly(fs->vfs_super)) return -EROFS;
  defrag_arg range;
  if (_copy_from_user(&range, (const void __user *)arg, sizeof(range))) return -EFAULT;
  // OR-ing the two values lets one mask test find a misaligned bit in either.
  if ((range.start | range.len) & (BLKSIZE - 1)) return -EINVAL;
  // A sum below start means the 64-bit addition wrapped. The limit also bounds the block numbers
  // before defragment narrows them to u32.
  if (range.start + range.len < range.start || (range.start + range.len) / BLKSIZE > fs->file_block_limit)
    return -EINVAL;
  int err = mnt_want_write_file(file);
  if (err) return err;
  u64 rewritten = 0;
  // An in-place update writes a block back to its old address, so a rewrite would move nothing.
  if (f2fs_prefers_inplace_update(inode, nullptr)) {
    err = -EINVAL;
  } else {
    f2fs_balance_free_space(fs, true);
    inode_lock(inode);
    // Written out first so that the scan sees settled addresses instead of blocks merely reserved.
    // The end is inclusive: start 4096 and len 8192 give 12287. A zero len has no last byte and
    // skips the call.
    err = range.len ? filemap_write_and_wait_range(inode->i_mapping, (loff_t)range.start,
                                                   (loff_t)(range.start + range.len - 1))
                    : 0;
    if (!err) err = defragment(inode, range.start / BLKSIZE, (range.start + range.len) / BLKSIZE, &rewritten);
    inode_unlock(inode);
  }
  mnt_drop_write_file(file);
  f2fs_note_event_time(fs, f2fs_event::request);
  if (err) return err;
  // Reports the bytes rewritten through the caller's len; on an earlier error the caller's struct
  // stays untouched.
  range.len = rewritten * BLKSIZE;
  return _copy_to_user((void __user *)arg, &range, sizeof(range)) ? -EFAULT : 0;
}

namespace {

int erase_block_run(struct bdev *bdev, struct inode *inode, u32 block, u32 count, u64 flags) {
  struct request_queue *q = bdev && bdev->bd_gendisk ? bdev->bd_gendisk->queue : nullptr;
  if (!q) return -ENXIO;
  // A 4096-byte block is eight 512-byte sectors, so block 10 starts at sector 80. Widening before
  // the shift keeps the top bits of a large block number.
  const u64 sector = (u64)block << 3, nr = (u64)count << 3;
  int err = 0;
  if (flags & TRIM_DISCARD) {
    const unsigned long secure = blk_queue_flag_test(q, QUEUE_FLAG_CAN_SECURE_ERASE) ? BLKDEV_DISCARD_SECURE : 0;
    // Discard must precede zeroing, since a discard issued afterwards could drop the zeros just
    // written.
    if ((err = blkdev_issue_discard(bdev, sector, nr, GFP_NOFS, secure))) return err;
  }
  if (flags & TRIM_ZEROOUT) {
    if (f2fs_inode_encrypted(inode)) return -EOPNOTSUPP;
    err = blkdev_issue_zeroout(bdev, sector, nr, GFP_NOFS, 0);
  }
  return err;
}

// The current run of device blocks: consecutive file indexes at consecutive addresses of one device.
struct erase_run {
  struct bdev *bdev;
  // A count of 0 means that no run has been collected yet.
  u32 block, count;
  u64 index;
};

// Visits the range one node page at a time and gathers neighbouring blocks into a run, which may
// continue from one node page into the next. A run is issued only when a block fails to extend it,
// or after the loop.
int walk_and_erase(struct inode *inode, u64 first, u64 end, u64 flags) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  erase_run run = {};
  int err = 0;
  for (u64 index = first; index < end && !err;) {
    f2fs_dnode_handle dn;
    f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, nullptr, nullptr, 0);
    dn.inode = inode;
    err = f2fs_find_dnode_for_index(&dn, index, DNODE_LOOKUP);
    if (err == -ENOENT) {
      err = 0;
      // The whole node page is absent, so every index it would cover is a hole and is skipped at
      // once; the fallback to index + 1 keeps the walk moving.
      const u64 next = f2fs_next_dnode_page_offset(dn.geometry, index, dn.max_level, dn.cur_level);
      index = next > index ? next : index + 1;
      continue;
    }
    if (err) break;
    const bool in_inode = dn.node_page == dn.inode_page;
    // An inode block and a direct node hold different numbers of addresses, so the slot limit
    // depends on where the lookup ended.
    const u32 slots = in_inode ? dn.geometry.addrs_per_inode : dn.geometry.addrs_per_block;
    const f2fs_disk_node_block *node = f2fs_node_of(dn.node_page);
    for (; dn.ofs_in_node < slots && index < end; dn.ofs_in_node++, index++) {
      const u32 a = f2fs_node_slot_address(node, in_inode, dn.geometry, dn.ofs_in_node);
      if (!valid_data_address(a)) continue;
      // A bad address ends the walk before it reaches the device, and the run still pending is not
      // issued either.
      if (!f2fs_check_block_address(fs, a, DATA_GENERIC_ENHANCE)) {
        err = -EUCLEAN;
        break;
      }
      u32 rel = 0;
      struct bdev *bdev = f2fs_bio_target_device(fs, a, nullptr, &rel);
      // A run at index 7, block 100, count 3 grows only with index 10 at block 103 of the same
      // device.
      if (run.count && run.bdev == bdev && run.index + run.count == index && run.block + run.count == rel) {
        run.count++;
        continue;
      }
      if (run.count && (err = erase_block_run(run.bdev, inode, run.block, run.count, flags))) break;
      run = {bdev, rel, 1, index};
    }
    f2fs_dnode_handle_release(&dn);
    if (err) break;
    if (task_fatal_signal_pending(current_task)) {
      err = -EINTR;
      break;
    }
    _cond_resched();
  }
  // The last run has no successor to push it out, so it is issued here.
  if (!err && run.count) err = erase_block_run(run.bdev, inode, run.block, run.count, flags);
  return err;
}

}  // namespace

int f2fs_ioctl_secure_trim(struct file *file, unsigned long arg) {
  struct inode *inode = file_inode(file);
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  if (!(file->f_mode & FM_WRITE)) return -EBADF;
  trim_file_arg range;
  if (_copy_from_user(&range, (const void __user *)arg, sizeof(range))) return -EFAULT;
  if (!range.flags || (range.flags & ~(TRIM_DISCARD | TRIM_ZEROOUT))) return -EINVAL;
  if (!S_ISREG(inode->i_mode)) return -EINVAL;
  if ((range.flags & TRIM_DISCARD) && !f2fs_discard_supported(fs)) return -EOPNOTSUPP;
  if ((range.flags & TRIM_ZEROOUT) && f2fs_inode_encrypted(inode) && fs->device_count > 1) return -EOPNOTSUPP;
  // Write access to the superblock is taken outside the inode lock and given back after it.
  sb_start_write(inode->i_sb);
  inode_lock(inode);
  int err = 0;
  const u64 size = (u64)i_size_read(inode);
  u64 end = 0;
  bool to_end = false;
  if (f2fs_inode_has_state(inode, FI_ATOMIC_FILE) || f2fs_inode_has_state(inode, FI_COMPRESSED_FILE) ||
      range.start >= size) {
    err = -EINVAL;
  } else if (range.len) {
    // Subtracting avoids the wrap that start + len could suffer; start is already known to be
    // below size. With size 10000 and start 4096, len 4096 ends at 8192, while len 8192 runs to
    // the end of the file.
    if (size - range.start > range.len) {
      end = range.start + range.len;
      if ((range.start | end) & (BLKSIZE - 1)) err = -EINVAL;
    } else {
      to_end = true;
      // A len of all ones reaches past the file size, so blocks held beyond it are erased too.
      end = range.len == ~0ull ? (u64)inode->i_sb->s_maxbytes : size;
      if (range.start & (BLKSIZE - 1)) err = -EINVAL;
    }
    // Inline data sits in the inode block and has no data addresses to walk, so it is moved to
    // blocks first.
    if (!err) err = f2fs_convert_inline_to_blocks(inode);
    if (!err) {
      down_write(&fi->i_gc_rwsem[1]);
      down_write(&fi->i_mmap_sem);
      err = filemap_write_and_wait_range(inode->i_mapping, (loff_t)range.start, to_end ? LLONG_MAX : (loff_t)end - 1);
      if (!err) {
        // Cached pages are dropped once they are written, so later reads fetch what the device
        // holds after the erase.
        truncate_pagecache_range(inode, (loff_t)range.start, to_end ? LLONG_MAX : (loff_t)end - 1);
        // Blocks beyond the file's node tree reach cannot exist: stop at the largest file.
        const u64 last = min((end + BLKSIZE - 1) / BLKSIZE, (u64)fs->file_block_limit);
        err = walk_and_erase(inode, range.start / BLKSIZE, last, range.flags);
      }
      up_write(&fi->i_mmap_sem);
      up_write(&fi->i_gc_rwsem[1]);
    }
  }
  inode_unlock(inode);
  sb_end_write(inode->i_sb);
  return err;
}
