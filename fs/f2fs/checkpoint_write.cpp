// f2fs: writing a checkpoint: metadata changes stopped under the locks,
// directory pages, inode records and node pages flushed, the NAT and SIT
// entries written, the next header filled and a whole pack written into the
// pack that is not current, its last block (the header's copy) last behind a
// cache flush; and disabling and enabling checkpoints.
#include "f2fs.h"
#include "nolvo/backing-dev.h"
#include "nolvo/bdev.h"
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/pagemap.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/fs_super.h"
#include "nolvo/gendisk.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/mm_util.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "nolvo/writeback.h"

namespace {

void cp_bug_on(f2fs_instance *fs, bool cond) {
  if (WARN_ON(cond)) f2fs_set_need_fsck(fs);
}

int pages(f2fs_instance *fs, count_type t) { return atomic_read(&fs->page_counts[t]); }

bool read_only(f2fs_instance *fs) {
  if (fs->vfs_super ? sb_rdonly(fs->vfs_super) : fs->read_only) return true;
  if (!fs->device_count) return bdev_read_only(fs->bdev);
  for (u32 i = 0; i < fs->device_count; i++)
    if (bdev_read_only(fs->devices[i].bdev)) return true;
  return false;
}

u32 first_free_nid(f2fs_instance *fs) {
  f2fs_node_manager *nm = fs->nm;
  spin_lock(&nm->nid_list_lock);
  u32 nid = list_empty(&nm->free_nid_queue) ? nm->scan_cursor_nid
                                           : list_first_entry(&nm->free_nid_queue, f2fs_free_nid, list)->nid;
  spin_unlock(&nm->nid_list_lock);
  return nid;
}

// Stops every metadata change: cp_rwsem and node_write stay held exclusive on success, until
// unblock(). Dirty directory pages, inode records and node pages are written first.
int block_operations(f2fs_instance *fs) {
  f2fs_flush_all_inline_data(fs);
  for (;;) {
    down_write(&fs->cp_rwsem);
    if (pages(fs, F2FS_DIRTY_DENTS) > 0) {
      up_write(&fs->cp_rwsem);
      int err = f2fs_flush_dirty_inode_list(fs, DIR_INODE, true);
      if (err) return err;
      _cond_resched();
      continue;
    }
    down_write(&fs->node_change);
    if (pages(fs, F2FS_DIRTY_IMETA) > 0 && !list_empty(&fs->dirty_meta_list)) {
      up_write(&fs->node_change);
      up_write(&fs->cp_rwsem);
      int err = f2fs_flush_dirty_inode_records(fs);
      if (err) return err;
      _cond_resched();
      continue;
    }
    break;
  }
  // Node pages are dirtied meanwhile too (the flusher stores inode records into them without
  // cp_rwsem): the passes go on while any are dirty.
  for (;;) {
    down_write(&fs->node_write);
    if (pages(fs, F2FS_DIRTY_NODES) <= 0) break;
    up_write(&fs->node_write);
    atomic_inc(&fs->sync_node_writers);
    constexpr s32 budget = 0x7fffffff;
    struct writeback_request wbc = {};
    wbc.mode = SYNC_ALL;
    wbc.pages_to_write = budget;
    int err = f2fs_write_dirty_node_pages(fs, &wbc, false, FS_CP_NODE_IO);
    atomic_dec(&fs->sync_node_writers);
    // A pass that could write none of the pages it took, only put them back (no block left in the
    // node logs), would be repeated forever: it ends the checkpoint.
    const s32 taken = budget - wbc.pages_to_write;
    if (!err && wbc.pages_redirtied > 0 && wbc.pages_redirtied >= taken) err = -ENOSPC;
    if (err) {
      up_write(&fs->node_change);
      up_write(&fs->cp_rwsem);
      return err;
    }
    _cond_resched();
  }
  f2fs_disk_checkpoint *cp = fs->cp_image;
  cp->valid_user_blocks = fs->blocks_in_use;
  cp->valid_node_count = fs->nodes_in_use;
  cp->valid_inodes = (u32)fs->inodes_in_use;
  cp->free_nid_hint = first_free_nid(fs);
  up_write(&fs->node_change);
  return 0;
}

void unblock_operations(f2fs_instance *fs) {
  up_write(&fs->node_write);
  up_write(&fs->cp_rwsem);
}

// All dirty metadata blocks out and waited for; a lost block halts checkpoints.
int flush_meta(f2fs_instance *fs) {
  f2fs_write_dirty_meta_pages(fs, META, LONG_MAX, FS_CP_META_IO);
  if (f2fs_checkpoint_error(fs)) return -EIO;
  return atomic_read(&fs->page_counts[F2FS_DIRTY_META]) > 0 ? -EIO : 0;
}

void fill_logs(f2fs_instance *fs, f2fs_disk_checkpoint *cp) {
  for (u32 i = 0; i < NR_CURSEG_NODE; i++) {
    const f2fs_curseg *c = &fs->sm->cursegs[CURSEG_HOT_NODE + i];
    cp->node_log_segno[i] = c->segno;
    cp->node_log_blkoff[i] = c->next_blkoff;
    cp->log_alloc_type[CURSEG_HOT_NODE + i] = c->alloc_type;
  }
  for (u32 i = 0; i < NR_CURSEG_DATA; i++) {
    const f2fs_curseg *c = &fs->sm->cursegs[CURSEG_HOT_DATA + i];
    cp->data_log_segno[i] = c->segno;
    cp->data_log_blkoff[i] = c->next_blkoff;
    cp->log_alloc_type[CURSEG_HOT_DATA + i] = c->alloc_type;
  }
}

void update_flags(f2fs_instance *fs, f2fs_disk_checkpoint *cp, u32 reason, u32 total, u32 orphans) {
  f2fs_node_manager *nm = fs->nm;
  unsigned long irq;
  spin_lock_irqsave(&fs->cp_flags_lock, irq);
  u32 f = cp->cp_flags;
  if ((reason & CP_REASON_UMOUNT) && total > BLOCKS_PER_SEG - f2fs_nat_bits_blocks(fs) && (f & CP_NAT_BITS)) {
    f &= ~CP_NAT_BITS;
    kvfree(nm->nat_bits);
    nm->nat_bits = nullptr;
    nm->full_block_bits = nm->empty_block_bits = nullptr;
  }
  auto set = [&f](u32 flag, bool on) { f = on ? f | flag : f & ~flag; };
  set(CP_UMOUNT, reason & CP_REASON_UMOUNT);
  set(CP_FASTBOOT, reason & CP_REASON_FASTBOOT);
  set(CP_TRIMMED, reason & CP_REASON_TRIMMED);
  set(CP_ORPHAN_PRESENT, orphans != 0);
  if (f2fs_is_state(fs, SBI_NEED_FSCK)) f |= CP_FSCK;
  set(CP_RESIZEFS, f2fs_is_state(fs, SBI_IS_RESIZEFS));
  set(CP_DISABLED, f2fs_is_state(fs, SBI_CP_DISABLED));
  set(CP_DISABLED_QUICK, f2fs_is_state(fs, SBI_CP_DISABLED_QUICK));
  set(CP_QUOTA_NEED_FSCK, f2fs_is_state(fs, SBI_QUOTA_SKIP_FLUSH) || f2fs_is_state(fs, SBI_QUOTA_NEED_REPAIR));
  f |= CP_CRC_RECOVERY;
  f &= ~CP_NOCRC_RECOVERY;
  cp->cp_flags = f;
  spin_unlock_irqrestore(&fs->cp_flags_lock, irq);
}

int write_pack(f2fs_instance *fs, u32 reason) {
  f2fs_disk_checkpoint *cp = fs->cp_image;
  f2fs_sit_table *sit = fs->sm->sit;
  const u32 pack = fs->super_record->cp_blkaddr + (fs->current_pack == 1 ? BLOCKS_PER_SEG : 0);
  const u32 orphans = f2fs_orphan_list_length(fs);
  const u32 orphan_blocks = (orphans + ORPHANS_PER_BLOCK - 1) / ORPHANS_PER_BLOCK;
  const u32 payload = f2fs_cp_payload(fs);
  const bool node_sums = reason & (CP_REASON_UMOUNT | CP_REASON_FASTBOOT);

  int err = flush_meta(fs);
  if (err) return err;

  const u64 now = (u64)ktime_get_boottime() / 1000000000ull;
  if (now >= sit->mounted_time) cp->mounted_seconds = sit->elapsed_time + now - sit->mounted_time;
  cp->free_segments = fs->sm->free->free_segments;
  fill_logs(fs, cp);
  u32 data_sums = f2fs_summary_pages_needed(fs, false);
  {
    unsigned long irq;
    spin_lock_irqsave(&fs->cp_flags_lock, irq);
    if (data_sums <= 2) cp->cp_flags |= CP_COMPACT_SUM;
    else cp->cp_flags &= ~CP_COMPACT_SUM;
    spin_unlock_irqrestore(&fs->cp_flags_lock, irq);
  }
  if (data_sums > 2) data_sums = 3;
  cp->cp_pack_start_sum = 1 + payload + orphan_blocks;
  cp->cp_pack_total_block_count = 2 + payload + data_sums + orphan_blocks + (node_sums ? 3 : 0);
  const u32 total = cp->cp_pack_total_block_count;
  update_flags(fs, cp, reason, total, orphans);

  memcpy(f2fs_sit_bitmap_ptr(fs), sit->sit_bitmap, sit->bitmap_size);
  memcpy(f2fs_nat_bitmap_ptr(fs), fs->nm->nat_copy_bitmap, fs->nm->nat_copy_bitmap_size);
  const u32 crc = f2fs_checkpoint_checksum(fs, cp);
  memcpy((u8 *)cp + cp->crc_offset, &crc, sizeof(crc));

  f2fs_node_manager *nm = fs->nm;
  if ((cp->cp_flags & CP_NAT_BITS) && (reason & CP_REASON_UMOUNT) && nm->nat_bits) {
    const u64 check = cp->cp_version | ((u64)crc << 32);
    memcpy(nm->nat_bits, &check, sizeof(check));
    const u32 first = pack + BLOCKS_PER_SEG - nm->nat_bits_block_count;
    for (u32 i = 0; i < nm->nat_bits_block_count; i++)
      f2fs_update_meta_page(fs, nm->nat_bits + (size_t)i * BLKSIZE, first + i);
  }
  f2fs_update_meta_page(fs, cp, pack);
  for (u32 i = 1; i <= payload; i++) f2fs_update_meta_page(fs, (const u8 *)cp + (size_t)i * BLKSIZE, pack + i);
  if (orphans) f2fs_write_orphan_blocks(fs, pack + 1 + payload);
  f2fs_store_data_summaries(fs, pack + cp->cp_pack_start_sum);
  // The kilobytes written over the volume's life ride in the hot node log's journal.
  fs->sm->cursegs[CURSEG_HOT_NODE].journal->info.written_kbytes = f2fs_lifetime_write_kbytes(fs);
  if (node_sums) f2fs_store_node_summaries(fs, pack + cp->cp_pack_start_sum + data_sums);

  spin_lock(&fs->stat_lock);
  fs->blocks_in_use_at_cp = fs->blocks_in_use;
  fs->blocks_allocated_since_cp = 0;
  spin_unlock(&fs->stat_lock);

  err = flush_meta(fs);
  if (err) return err;
  f2fs_drain_page_count(fs, F2FS_WB_CP_DATA);
  // A metadata block that did not reach the disk halted checkpoints: the pack is not committed.
  if (f2fs_checkpoint_error(fs)) return -EIO;
  // The extra devices written since the last checkpoint are flushed first: the commit block's own
  // cache flush below reaches only the first device. A failed flush leaves the pack without its tail.
  err = f2fs_flush_extra_device_caches(fs);
  if (err) return err;

  // The commit: the header's copy in the pack's last block, behind a cache flush and written through.
  struct page *mp = f2fs_prepare_meta_page(fs, pack + total - 1);
  if (IS_ERR(mp)) {
    f2fs_halt_checkpoints(fs, false);
    return (int)PTR_ERR(mp);
  }
  memcpy(f2fs_meta_bytes(mp), cp, BLKSIZE);
  f2fs_meta_set_page_dirty(mp);
  clear_page_dirty_for_io(mp);
  if (f2fs_meta_write_one(mp, nullptr, FS_CP_META_IO)) {
    // Only the error flag keeps a commit block back; anything else is a broken invariant.
    cp_bug_on(fs, !f2fs_checkpoint_error(fs));
    f2fs_put_meta_page(mp);
    return -EIO;
  }
  put_page(mp);
  f2fs_flush_merged_bio(fs, META_FLUSH);
  f2fs_drain_page_count(fs, F2FS_WB_CP_DATA);
  if (f2fs_checkpoint_error(fs)) {
    // The pack stays without its tail and is not used; the volume stays at its last checkpoint.
    return -EIO;
  }

  // With the encryption, verity or compression feature, main-area blocks may sit in the metadata cache
  // (borrowed to move file blocks); the blocks may be rewritten from now on, so their copies go.
  if (f2fs_has_feature(fs, FEAT_ENCRYPT | FEAT_VERITY | FEAT_COMPRESSION))
    truncate_inode_pages_range(fs->meta_mapping, (loff_t)fs->sm->main_blkaddr * PAGE_SIZE, -1);

  f2fs_ino_lists_clear(fs, false);
  f2fs_reset_node_tracking_count(fs);
  f2fs_clear_state(fs, SBI_IS_DIRTY);
  f2fs_clear_state(fs, SBI_NEED_CP);
  f2fs_clear_state(fs, SBI_QUOTA_SKIP_FLUSH);
  fs->unusable_blocks = 0;
  fs->current_pack = fs->current_pack == 1 ? 2 : 1;
  if (pages(fs, F2FS_DIRTY_NODES) > 0 || pages(fs, F2FS_DIRTY_IMETA) > 0) f2fs_set_state(fs, SBI_IS_DIRTY);
  cp_bug_on(fs, pages(fs, F2FS_DIRTY_DENTS) > 0);
  return f2fs_checkpoint_error(fs) ? -EIO : 0;
}

}  // namespace

int f2fs_run_checkpoint(f2fs_instance *fs, const f2fs_cp_request *req) {
  const u32 reason = req->reason;
  f2fs_cp_request r = *req;
  if (read_only(fs)) return -EROFS;
  if (f2fs_is_state(fs, SBI_CP_DISABLED)) {
    if (reason != CP_REASON_PAUSE) return 0;
    f2fs_sb_printk(fs, KERN_WARNING "Start checkpoint disabled!");
  }
  if (!(reason & CP_REASON_RESIZE)) mutex_lock(&fs->cp_mutex);
  int err = 0;
  if (!f2fs_is_state(fs, SBI_IS_DIRTY) &&
      ((reason & (CP_REASON_FASTBOOT | CP_REASON_SYNC)) || ((reason & CP_REASON_DISCARD) && !fs->discard_block_count)))
    goto out;
  if (f2fs_checkpoint_error(fs)) {
    err = -EIO;
    goto out;
  }
  err = block_operations(fs);
  if (err) goto out;
  f2fs_flush_all_merged_bios(fs);
  if (reason & CP_REASON_DISCARD) {
    if (!f2fs_trim_candidates_exist(fs, &r)) {
      unblock_operations(fs);
      goto out;
    }
    // Nothing else changed: the trim alone needs no new pack.
    if (!fs->nm->nat_dirty_count && !fs->sm->sit->dirty_sentries && !fs->sm->dirty->nr_dirty[PRE]) {
      f2fs_write_dirty_sit_entries(fs, &r);
      f2fs_release_prefree_segments(fs, &r);
      unblock_operations(fs);
      goto out;
    }
  }
  fs->cp_image->cp_version++;
  err = f2fs_nat_flush(fs, req);
  if (!err) {
    f2fs_write_dirty_sit_entries(fs, &r);
    f2fs_release_special_cursegs(fs);
    err = write_pack(fs, reason);
    // Pre-free segments become free, their discards queued, only once the pack that no longer
    // needs them is on disk; a failed pack keeps them and forgets the candidates.
    if (!err) f2fs_release_prefree_segments(fs, &r);
    else f2fs_drop_pending_discard_entries(fs);
    f2fs_reclaim_special_cursegs(fs);
  }
  unblock_operations(fs);
  fs->checkpoint_count++;
  // A background checkpoint is counted by the balancing that asks for it.
  f2fs_stat_count_checkpoint(fs, false);
  if (reason & CP_REASON_RECOVERY)
    f2fs_sb_printk(fs, KERN_NOTICE "checkpoint: version = %llx", (unsigned long long)fs->cp_image->cp_version);
  f2fs_note_event_time(fs, f2fs_event::checkpoint);
out:
  if (!(reason & CP_REASON_RESIZE)) mutex_unlock(&fs->cp_mutex);
  return err;
}

int f2fs_pause_checkpoints(f2fs_instance *fs) {
  struct super_block *sb = fs->vfs_super;
  if (read_only(fs)) {
    f2fs_sb_printk(fs, KERN_ERR "checkpoint=disable on readonly fs");
    return -EINVAL;
  }
  const unsigned int saved = sb->s_flags;
  sb->s_flags |= SB_ACTIVE;
  fs->cp_disable_time = jiffies;
  // Foreground cleaning for the disable interval first (one pass at least), so that as few blocks as
  // possible stay unusable while checkpoints are off; nothing left to clean ends it early.
  const unsigned long until = fs->cp_disable_time + (unsigned long)fs->cp_disable_interval * HZ;
  int gc_err = 0;
  do {
    down_write(&fs->gc_lock);
    gc_err = f2fs_run_gc(fs, true, false, false, NULL_SEGNO);
    if (gc_err == -ENODATA) {
      gc_err = 0;
      break;
    }
    if (gc_err && gc_err != -EAGAIN) break;
    gc_err = 0;
    _cond_resched();
  } while (time_before(jiffies, until));
  int err = sync_filesystem(sb);
  if (!err) err = gc_err;
  if (!err) {
    const u32 unusable = f2fs_count_unusable_blocks(fs);
    err = f2fs_check_cp_disable_room(fs, unusable);
    if (!err) {
      down_write(&fs->gc_lock);
      f2fs_set_state(fs, SBI_CP_DISABLED);
      const f2fs_cp_request req = {CP_REASON_PAUSE, 0, 0, 0};
      err = f2fs_run_checkpoint(fs, &req);
      if (err) f2fs_clear_state(fs, SBI_CP_DISABLED);
      else fs->unusable_blocks = unusable;
      up_write(&fs->gc_lock);
    }
  }
  sb->s_flags = saved;
  return err;
}

void f2fs_resume_checkpoints(f2fs_instance *fs) {
  struct super_block *sb = fs->vfs_super;
  for (int i = 0; i < 9 && pages(fs, F2FS_DIRTY_DATA) > 0; i++) {
    sync_inodes_sb(sb);
    _cond_resched();
    congestion_wait(0, (long)__msecs_to_jiffies(20));  // writes in flight free their pages
  }
  if (pages(fs, F2FS_DIRTY_DATA) > 0) f2fs_sb_printk(fs, KERN_WARNING "checkpoint=enable has some unwritten data.");
  down_write(&fs->gc_lock);
  f2fs_move_empty_dirty_to_prefree(fs);
  f2fs_clear_state(fs, SBI_CP_DISABLED);
  f2fs_set_state(fs, SBI_IS_DIRTY);
  up_write(&fs->gc_lock);
  f2fs_sync_instance(sb, 1);
}
