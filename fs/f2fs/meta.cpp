// f2fs: metadata blocks (checkpoint packs, SIT, NAT and SSA blocks) read by
// block address with retries and read-ahead by area, and the block-address
// check every unit makes before it trusts an address.
#include "f2fs.h"
#include "nolvo/bdev.h"
#include "nolvo/blkdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/bug.h"
#include "nolvo/dump_stack.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"

// Smallest form: metadata blocks live in the device's buffer cache, one 4096-byte buffer per block
// address; the metadata inode's own page cache and its write-back come with the inode records.

namespace {

// Test hook: reads left to fail, and their error.
int fail_reads_left;
int fail_reads_err;

bool in_main_area(f2fs_instance *fs, u32 blkaddr, bool to_volume_end) {
  u32 main_start, end;
  if (fs->sm) {
    main_start = fs->sm->main_blkaddr;
    end = to_volume_end ? fs->sm->seg0_blkaddr + (fs->sm->segment_count << LOG_BLOCKS_PER_SEG)
                        : main_start + (fs->sm->main_segments << LOG_BLOCKS_PER_SEG);
  } else {
    const f2fs_disk_super *raw = fs->super_record;
    main_start = raw->main_blkaddr;
    end = to_volume_end ? raw->segment0_blkaddr + (raw->segment_count << LOG_BLOCKS_PER_SEG)
                        : main_start + (raw->main_segment_count << LOG_BLOCKS_PER_SEG);
  }
  return blkaddr >= main_start && blkaddr < end;
}

}  // namespace

// The block's bit in the live map of its segment (most significant bit first).
bool f2fs_block_live(f2fs_instance *fs, u32 blkaddr) {
  if (!fs->sm || !fs->sm->sit) return false;
  u32 segno = f2fs_get_segno(fs, blkaddr);
  u32 off = (blkaddr - fs->sm->seg0_blkaddr) & (BLOCKS_PER_SEG - 1);
  const f2fs_segment_entry *se = &fs->sm->sit->sentries[segno];
  return se->live_map[off >> 3] & (0x80u >> (off & 7));
}

void f2fs_meta_fail_reads(f2fs_instance *, int n, int err) {
  fail_reads_left = n;
  fail_reads_err = err;
}

bool f2fs_check_block_address(f2fs_instance *fs, u32 blkaddr, blkaddr_kind kind) {
  switch (kind) {
  case META_NAT:
    return true;
  case META_SIT:
    return blkaddr < (fs->sm->main_segments + SIT_ENTRY_PER_BLOCK - 1) / SIT_ENTRY_PER_BLOCK;
  case META_SSA:
    return blkaddr >= fs->sm->ssa_blkaddr && blkaddr < fs->sm->main_blkaddr;
  case META_CP:
    return blkaddr >= f2fs_start_cp_addr(fs) && blkaddr < fs->sm->sit->sit_base_addr;
  case META_POR:
    return in_main_area(fs, blkaddr, true);
  case DATA_GENERIC:
  case DATA_GENERIC_ENHANCE:
  case DATA_GENERIC_ENHANCE_READ:
  case DATA_GENERIC_ENHANCE_UPDATE: {
    if (!in_main_area(fs, blkaddr, true)) {
      f2fs_sb_printk(fs, KERN_WARNING "access invalid blkaddr:%u", blkaddr);
      f2fs_set_need_fsck(fs);
      dump_stack();
      return false;
    }
    if (kind == DATA_GENERIC) return true;
    bool live = f2fs_block_live(fs, blkaddr);
    if (kind == DATA_GENERIC_ENHANCE_UPDATE) {
      if (live) {
        f2fs_sb_printk(fs, KERN_ERR "Inconsistent error blkaddr:%u, sit bitmap:%d", blkaddr, 1);
        f2fs_set_need_fsck(fs);
      }
      return live;
    }
    if (kind == DATA_GENERIC_ENHANCE && !live) {
      f2fs_sb_printk(fs, KERN_ERR "Inconsistent error blkaddr:%u, sit bitmap:%d", blkaddr, 0);
      f2fs_set_need_fsck(fs);
      dump_stack();
    }
    return live;
  }
  case META_GENERIC: {
    u32 seg0 = fs->sm ? fs->sm->seg0_blkaddr : fs->super_record->segment0_blkaddr;
    u32 main_start = fs->sm ? fs->sm->main_blkaddr : fs->super_record->main_blkaddr;
    return blkaddr >= seg0 && blkaddr < main_start;
  }
  case META_MAX:
  default:
    BUG();
  }
}

struct buffer_head *f2fs_get_meta_page_locked(f2fs_instance *fs, u32 blkaddr, bool is_meta) {
  struct buffer_head *bh;
  // An address from the disk may lie past the device's end: no buffer will ever come for it.
  if ((u64)blkaddr >= (u64)bdev_size(fs->bdev) / BLKSIZE) return (struct buffer_head *)ERR_PTR(-EIO);
  while (!(bh = __getblk_gfp(fs->bdev, blkaddr, BLKSIZE, 0))) yield();
  if (fail_reads_left > 0) {
    fail_reads_left--;
    brelse(bh);
    return (struct buffer_head *)ERR_PTR(fail_reads_err);
  }
  if (!buffer_uptodate(bh)) {
    atomic_inc(&fs->page_counts[F2FS_RD_META]);
    lock_buffer(bh);
    if (!buffer_uptodate(bh)) {
      get_bh(bh);
      bh->b_done = end_buffer_read_sync;
      submit_bh(REQ_OP_READ, is_meta ? REQ_META_IO | REQ_PRIO_IO : REQ_PRIO_IO, bh);
      f2fs_iostat_account(fs, FS_META_READ_IO, BLKSIZE);
      wait_on_buffer(bh);
    } else {
      unlock_buffer(bh);
    }
    atomic_dec(&fs->page_counts[F2FS_RD_META]);
  }
  lock_buffer(bh);
  if (!buffer_uptodate(bh)) {
    unlock_buffer(bh);
    brelse(bh);
    return (struct buffer_head *)ERR_PTR(-EIO);
  }
  return bh;
}

struct buffer_head *f2fs_read_meta_page(f2fs_instance *fs, u32 blkaddr) {
  return f2fs_get_meta_page_locked(fs, blkaddr, true);
}

struct buffer_head *f2fs_read_meta_page_or_stop(f2fs_instance *fs, u32 blkaddr) {
  struct buffer_head *bh;
  int tries = 0;
  for (;;) {
    bh = f2fs_get_meta_page_locked(fs, blkaddr, true);
    if (!IS_ERR(bh)) return bh;
    if (PTR_ERR(bh) == -EIO && ++tries < 9) continue;
    f2fs_halt_checkpoints(fs, false);
    return bh;
  }
}

void f2fs_put_meta_page(struct buffer_head *bh) {
  unlock_buffer(bh);
  brelse(bh);
}

int f2fs_readahead_meta_pages(f2fs_instance *fs, u32 start, int nrpages, blkaddr_kind kind, bool sync) {
  (void)sync;
  struct task_plug plug;
  u32 blkno = start;
  blk_start_plug(&plug);
  for (; nrpages-- > 0; blkno++) {
    if (!f2fs_check_block_address(fs, blkno, kind)) break;
    u32 blkaddr;
    switch (kind) {
    case META_SIT:
      if (blkno >= (fs->sm->sit->sit_blocks)) goto out;
      blkaddr = fs->sm->sit->sit_base_addr + blkno +
                ((fs->sm->sit->sit_bitmap[blkno >> 3] & (0x80u >> (blkno & 7))) ? fs->sm->sit->sit_blocks : 0);
      break;
    case META_SSA:
    case META_CP:
    case META_POR:
      blkaddr = blkno;
      break;
    default:
      // NAT blocks are addressed through the node manager, which comes with the NAT.
      goto out;
    }
    __breadahead_gfp(fs->bdev, blkaddr, BLKSIZE, 0);
  }
out:
  blk_finish_plug(&plug);
  return (int)(blkno - start);
}

struct buffer_head *f2fs_prepare_meta_page(f2fs_instance *fs, u32 blkaddr) {
  struct buffer_head *bh;
  if ((u64)blkaddr >= (u64)bdev_size(fs->bdev) / BLKSIZE) return (struct buffer_head *)ERR_PTR(-EIO);
  while (!(bh = __getblk_gfp(fs->bdev, blkaddr, BLKSIZE, 0))) yield();
  lock_buffer(bh);
  set_buffer_uptodate(bh);
  return bh;
}

void f2fs_readahead_meta_page_if_absent(f2fs_instance *fs, u32 blkaddr) {
  struct buffer_head *bh = __find_get_block(fs->bdev, blkaddr, BLKSIZE);
  bool present = bh && buffer_uptodate(bh);
  if (bh) brelse(bh);
  if (!present) f2fs_readahead_meta_pages(fs, blkaddr, 256, META_POR, true);
}

int f2fs_meta_set_page_dirty(f2fs_instance *fs, struct buffer_head *bh) {
  set_buffer_uptodate(bh);
  if (buffer_dirty(bh)) return 0;
  mark_buffer_dirty(bh);
  f2fs_inc_page_count(fs, F2FS_DIRTY_META);
  return 1;
}

// Smallest form: dirty metadata buffers are written with the device's buffers, in block order;
// the metadata inode's write-back by batches and limits comes with the inode records.
long f2fs_write_dirty_meta_pages(f2fs_instance *fs, page_type type, long limit, int io_type) {
  (void)type;
  (void)limit;
  // Metadata never goes out after a checkpoint error or during roll-forward: it stays dirty.
  if (f2fs_checkpoint_error(fs) || f2fs_is_state(fs, SBI_POR_DOING)) return 0;
  long n = atomic_read(&fs->page_counts[F2FS_DIRTY_META]);
  // A metadata block that did not reach the disk must not be committed by a checkpoint.
  if (sync_blockdev(fs->bdev)) {
    f2fs_halt_checkpoints(fs, false);
    return 0;
  }
  atomic_sub((int)n, &fs->page_counts[F2FS_DIRTY_META]);
  if (n > 0) f2fs_iostat_account(fs, (u32)io_type, (u64)n * BLKSIZE);
  return n;
}
