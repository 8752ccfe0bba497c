// f2fs shrinking: whole sections are removed from the end of the main area. Cleaning first moves every
// valid block out of them while the filesystem is in use, then, frozen, the rest is moved, the
// superblock and the in-memory geometry are reduced and a checkpoint makes the change durable.
#include "f2fs.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/fs_super.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"

namespace {

// Adds the blocks to be removed to everything that already claims space and compares the sum with
// user_block_count, all under stat_lock so the counters belong together. With 10000 user blocks,
// 7000 in use, 1000 reserved and 2048 to remove, 10048 > 10000 means no; an exact fit passes.
bool cannot_fit(f2fs_instance *fs, u64 shrunk) {
  spin_lock(&fs->stat_lock);
  const u64 need = shrunk + fs->blocks_in_use + fs->current_reserved_blocks + fs->unusable_blocks +
                   fs->opts.root_reserve;
  const bool no = need > fs->user_block_count;
  spin_unlock(&fs->stat_lock);
  return no;
}

}  // namespace

// secs is signed: a negative count shrinks and the same positive count undoes it exactly. With 4
// segments of 512 blocks per section, -2 sections means -8 segments and -4096 blocks. On several
// devices the change falls on the last one.
void f2fs_resize_update_super(f2fs_instance *fs, int secs) {
  f2fs_disk_super *raw = fs->super_record;
  const int segs = secs * (int)fs->segs_per_sec;
  const s64 blks = (s64)segs * fs->blocks_per_segment;
  down_write(&fs->sb_lock);
  raw->segment_count = (u32)((int)raw->segment_count + segs);
  raw->main_segment_count = (u32)((int)raw->main_segment_count + segs);
  raw->total_sections = (u32)((int)raw->total_sections + secs);
  raw->block_count = (u64)((s64)raw->block_count + blks);
  if (fs->device_count > 1) {
    f2fs_disk_device *last = &raw->devices[fs->device_count - 1];
    last->total_segments = (u32)((int)last->total_segments + segs);
  }
  up_write(&fs->sb_lock);
}

// Applies the same signed change to the counters in memory. f2fs_shrink_fs calls it after the
// superblock has been written, so a failed write needs no undo here.
void f2fs_resize_update_geometry(f2fs_instance *fs, int secs) {
  const int segs = secs * (int)fs->segs_per_sec;
  const s64 blks = (s64)segs * fs->blocks_per_segment;
  fs->sm->segment_count = (u32)((int)fs->sm->segment_count + segs);
  fs->sm->main_segments = (u32)((int)fs->sm->main_segments + segs);
  fs->total_sections = (u32)((int)fs->total_sections + secs);
  fs->sm->free->free_sections = (u32)((int)fs->sm->free->free_sections + secs);
  fs->sm->free->free_segments = (u32)((int)fs->sm->free->free_segments + segs);
  fs->cp_image->user_block_count = (u64)((s64)fs->cp_image->user_block_count + blks);
  if (fs->device_count > 1) {
    f2fs_device_info *last = &fs->devices[fs->device_count - 1];
    last->total_segments = (u32)((int)last->total_segments + segs);
    last->end_blk = (u32)((s64)last->end_blk + blks);
  }
}

int f2fs_shrink_fs(f2fs_instance *fs, u64 block_count) {
  const u64 old = fs->super_record->block_count;
  const u64 sec_blocks = (u64)fs->blocks_per_segment * fs->segs_per_sec;
  if (block_count > old) return -EINVAL;
  // The last device must keep at least one block, so removing its exact size is refused as well.
  if (fs->device_count > 1 &&
      block_count + (u64)fs->devices[fs->device_count - 1].total_segments * fs->blocks_per_segment <= old)
    return -EINVAL;
  if (block_count % sec_blocks) return -EINVAL;
  if (block_count == old) return 0;
  if (f2fs_is_state(fs, SBI_NEED_FSCK)) {
    f2fs_sb_printk(fs, KERN_ERR "Should run fsck to repair first.");
    return -EUCLEAN;
  }
  if (f2fs_test_opt(fs, OPT_DISABLE_CHECKPOINT)) {
    f2fs_sb_printk(fs, KERN_ERR "Checkpoint should be enabled.");
    return -EINVAL;
  }
  const u64 shrunk = old - block_count;
  const u32 secs = (u32)(shrunk / sec_blocks);
  // If the lock is already held the caller gets -EAGAIN instead of waiting.
  if (!down_write_trylock(&fs->gc_lock)) return -EAGAIN;
  down_read(&fs->cp_rwsem);
  int err = cannot_fit(fs, shrunk) ? -ENOSPC : f2fs_clear_section_range(fs, secs, true);
  up_read(&fs->cp_rwsem);
  up_write(&fs->gc_lock);
  if (err) return err;

  struct super_block *sb = fs->vfs_super;
  f2fs_set_state(fs, SBI_IS_RESIZEFS);
  err = freeze_super(sb);
  if (err) {
    f2fs_clear_state(fs, SBI_IS_RESIZEFS);
    return err;
  }
  down_write(&fs->gc_lock);
  mutex_lock(&fs->cp_mutex);
  // The first check ran before the freeze, and blocks may have been allocated since. Nothing has
  // been changed yet, so this exit skips the failed label, which would give back blocks not yet
  // taken.
  if (cannot_fit(fs, shrunk)) {
    err = -ENOSPC;
    goto out;
  }
  // The limit drops before the last blocks are moved; each later failure passes through failed,
  // which adds the same amount back.
  spin_lock(&fs->stat_lock);
  fs->user_block_count -= (u32)shrunk;
  spin_unlock(&fs->stat_lock);
  err = f2fs_clear_section_range(fs, secs, false);
  if (err) goto failed;
  f2fs_resize_update_super(fs, -(int)secs);
  err = f2fs_rewrite_superblock(fs, false);
  if (err) {
    f2fs_resize_update_super(fs, (int)secs);
    goto failed;
  }
  f2fs_resize_update_geometry(fs, -(int)secs);
  f2fs_clear_state(fs, SBI_IS_RESIZEFS);
  f2fs_set_state(fs, SBI_IS_DIRTY);
  {
    f2fs_cp_request req = {};
    req.reason = CP_REASON_RESIZE;
    err = f2fs_run_checkpoint(fs, &req);
  }
  // Both updates are reversed with the positive count, and the superblock is written again with
  // its former sizes.
  if (err) {
    f2fs_resize_update_geometry(fs, (int)secs);
    f2fs_resize_update_super(fs, (int)secs);
    f2fs_rewrite_superblock(fs, false);
  }
failed:
  if (err) {
    f2fs_set_need_fsck(fs);
    f2fs_sb_printk(fs, KERN_ERR "resize_fs failed, should run fsck to repair!");
    spin_lock(&fs->stat_lock);
    fs->user_block_count += (u32)shrunk;
    spin_unlock(&fs->stat_lock);
  }
out:
  mutex_unlock(&fs->cp_mutex);
  up_write(&fs->gc_lock);
  thaw_super(sb);
  f2fs_clear_state(fs, SBI_IS_RESIZEFS);
  return err;
}
