// ext4 mounts: the three filesystem types "ext4", "ext3" and "ext2", the
// fill of a new instance step by step with its unwinding, and the
// superblock operations: inode objects, statfs, superblock write-back and
// the set-up of a writable mount, the metadata overhead, and unmount.
#include "ext4.h"
#include "xattr.h"
#include "mballoc.h"

#include "crypto/hash.h"
#include "nolvo/bdev.h"
#include "nolvo/bio.h"
#include "nolvo/errseq.h"
#include "nolvo/blk_mq.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs_attr.h"
#include "nolvo/fs_super.h"
#include "nolvo/gendisk.h"
#include "nolvo/dump_stack.h"
#include "nolvo/hex.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/kstrtox.h"
#include "nolvo/libfs.h"
#include "nolvo/mm_util.h"
#include "nolvo/blkdev.h"
#include "nolvo/mbcache.h"
#include "nolvo/mm.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/pagemap.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "nolvo/workqueue.h"

namespace {

// Slab cache behind every in-memory inode. ext4_init_fs creates it before any filesystem type is
// registered, so ext4_alloc_inode never runs without it, and clears the pointer again when
// start-up fails.
struct kmem_cache *ext4_inode_cachep;
// Shared by all mounts: at most 64 "mounted filesystem" lines in 30 seconds, so a loop of mounts
// cannot flood the log.
DEFINE_RATELIMIT_RECORD(ext4_mount_msg_ratelimit, 30 * HZ, 64);

}  // namespace

// ---- inode objects ---------------------------------------------------------------------------------------

struct inode *ext4_alloc_inode(struct super_block *) {
  // Objects come out of the slab with the state ext4_inode_init_once gave them or a former user
  // left, not zeroed. Any field whose old value would mislead a new inode has to be reset here.
  // GFP_NOFS keeps memory reclaim from calling back into the filesystem.
  auto *ei = (struct ext4_incore_inode *)kmem_cache_alloc(ext4_inode_cachep, GFP_NOFS);
  if (!ei) return nullptr;
  ei->vfs_inode.i_version = 1;
  ei->i_reserved_data_blocks = 0;
  ei->i_fsync_tid = ei->i_fdatasync_tid = 0;
  ext4_es_tree_reset(&ei->vfs_inode);
  ext4_pending_tree_reset(&ei->vfs_inode);
  INIT_LIST_HEAD(&ei->i_prealloc_list);
  spin_lock_init(&ei->i_prealloc_lock);
  ei->i_prealloc_count = 0;
  spin_lock_init(&ei->i_block_reservation_lock);
  // The journal link starts out null; ext4_clear_inode takes a non-null value as something it must
  // release and free.
  ei->jinode = nullptr;
  spin_lock_init(&ei->i_completed_io_lock);
  INIT_LIST_HEAD(&ei->i_rsv_conversion_list);
  INIT_WORK(&ei->i_rsv_conversion_work, ext4_rsv_conversion_work);
  atomic_set(&ei->i_unwritten_count, 0);
  ext4_fc_inode_setup(&ei->vfs_inode);
  // The VFS gets a pointer to the embedded inode, and EXT4_I finds the enclosing object again. The
  // memory must therefore go back through ext4_free_inode_object and not be freed by the inode's
  // own address.
  return &ei->vfs_inode;
}

namespace {

// Last checks on an inode before its memory goes. They only report: the VFS then calls
// ext4_free_inode_object after an RCU grace period, so lockless path walks can still look at the
// object in between.
void ext4_destroy_inode(struct inode *inode) {
  struct ext4_incore_inode *ei = EXT4_I(inode);
  // An object freed while still linked would leave s_orphan pointing into reused slab memory. The
  // dump and the stack trace preserve what is needed to find the path that forgot to unlink it.
  if (!list_empty(&ei->i_orphan_link)) {
    ext4_msg(inode->i_sb, KERN_ERR, "Inode %lu (%p): orphan list check failed!", inode->i_ino, (void *)ei);
    print_hex_dump(KERN_INFO, "", DUMP_PREFIX_ADDRESS, 16, 4, ei, sizeof(struct ext4_incore_inode), true);
    dump_stack();
  }
  // Delayed allocation reserves blocks before they are allocated. A count left at this point means
  // that a reservation was neither used nor given back.
  if (ei->i_reserved_data_blocks)
    ext4_msg(inode->i_sb, KERN_ERR, "Inode %lu (%p): i_reserved_data_blocks (%u) not cleared!", inode->i_ino,
             (void *)ei, ei->i_reserved_data_blocks);
}

// The counterpart of ext4_alloc_inode, run from the RCU callback. Both ext4_put_super and a failed
// fill call rcu_barrier so that these callbacks have finished before the instance is torn down.
void ext4_free_inode_object(struct inode *inode) {
  if (!list_empty(&EXT4_I(inode)->i_fc.i_fc_link))
    printk(KERN_WARNING "%s: inode %ld still in fc list", "ext4_free_in_core_inode", (long)inode->i_ino);
  kmem_cache_free(ext4_inode_cachep, EXT4_I(inode));
}

// A nonzero result makes the VFS evict the inode at its last iput instead of caching it: with no
// links left nobody can open it again, and once unhashed no lookup can find it.
int ext4_drop_inode(struct inode *inode) { return !inode->i_nlink || inode_unhashed(inode); }

// Slab constructor: it runs when the cache sets up an object, not at each allocation. What it
// initialises must be back in its initial state when an inode is freed, such as an empty orphan
// link and unlocked semaphores.
void ext4_inode_init_once(void *obj) {
  auto *ei = (struct ext4_incore_inode *)obj;
  INIT_LIST_HEAD(&ei->i_orphan_link);
  __init_rwsem(&ei->xattr_sem, "&ei->xattr_sem", nullptr);
  __init_rwsem(&ei->i_data_sem, "&ei->i_data_sem", nullptr);
  __init_rwsem(&ei->i_mmap_sem, "&ei->i_mmap_sem", nullptr);
  inode_init_once(&ei->vfs_inode);
}

}  // namespace

// The in-memory side of an inode leaving: its fast-commit tracking, its
// metadata buffers, the VFS state, its preallocations, its cached extents and
// its journal link.
void ext4_clear_inode(struct inode *inode) {
  // The journal is null on a mount without one; the steps below have to work in both cases.
  struct ext4_incore_inode *ei = EXT4_I(inode);
  journal_t *journal = EXT4_SB(inode->i_sb)->s_journal;
  ext4_fc_untrack_inode(inode);
  // Metadata buffers a journal-less mount tied to the inode stay with the device.
  invalidate_inode_buffers(inode);
  clear_inode(inode);
  ext4_discard_preallocations(inode, 0);
  ext4_es_forget_inode(inode);
  // The journal link exists only for inodes that needed one. It is released from the journal
  // first, because a running commit may still be using it, and only then freed. Clearing the
  // pointer prevents a second free.
  if (ei->jinode) {
    if (journal) jbd2_journal_release_jbd_inode(journal, ei->jinode);
    jbd2_free_inode(ei->jinode);
    ei->jinode = nullptr;
  }
}

// ---- superblock write-back ------------------------------------------------------------------------------

u64 ext4_sectors_written(struct super_block *sb) {
  // Without partition statistics the count is 0, both here and for the starting value taken at
  // mount, so the difference between the two stays 0.
  struct disk_part *part = sb->s_bdev ? sb->s_bdev->bd_part_rec : nullptr;
  if (!part) return 0;
  struct disk_part_stats st;
  disk_part_stat_sum(part, &st);
  return st.sectors[1];
}

// Brings the in-memory record up to date just before it is written. It works on the buffer's own
// bytes, since s_disk_super points into s_super_buffer, and does no I/O itself.
void ext4_superblock_refresh(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_disk_super *es = sbi->s_disk_super;
  // A read-only mount leaves the last write time as it was found.
  if (!sb_rdonly(sb)) ext4_time_store(&es->s_write_time, &es->s_write_time_hi, ktime_get_real_seconds());
  // The lifetime total is the value read at mount plus what was written since. Sectors are 512
  // bytes, so half their number is KiB: 2048 sectors since the mount add 1024.
  es->s_kbytes_written = sbi->s_kbytes_written + (ext4_sectors_written(sb) - sbi->s_sectors_written_start) / 2;
  // Before the mount has summed the counters the record's own counts stand.
  if (sbi->s_counters_ready) {
    // A counter that has dipped below zero is stored as 0, since a negative number would turn into
    // a huge unsigned one. Clusters become blocks here: 10 free clusters at a ratio of 16 are 160
    // blocks.
    u64 free_blocks = (u64)(sbi->s_free_clusters_counter < 0 ? 0 : sbi->s_free_clusters_counter) * sbi->s_cluster_ratio;
    // The 64-bit count is split over two fields: 0x100000005 is stored as 5 in the low word and 1
    // in the high word.
    es->s_free_block_count_lo = (u32)free_blocks;
    es->s_free_block_count_hi = (u32)(free_blocks >> 32);
    es->s_free_inode_count = (u32)(sbi->s_free_inodes_counter < 0 ? 0 : sbi->s_free_inodes_counter);
  }
  // The checksum covers the fields set above, so it has to come last. A caller that changes the
  // record must do so before this call or compute the checksum again.
  ext4_superblock_checksum_set(sb);
}

// With sync the write has finished, or failed, on return. Without it the buffer is only marked
// dirty and left to normal write-back, so a result of 0 then says nothing about the disk.
int ext4_write_superblock(struct super_block *sb, bool sync) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct buffer_head *sbh = sbi->s_super_buffer;
  if (!sbh) return -EINVAL;
  // The device can vanish under a mounted filesystem; without its disk there is nothing to write
  // to.
  if (!sb->s_bdev || !sb->s_bdev->bd_gendisk) return -ENODEV;
  ext4_superblock_refresh(sb);
  if (sync) lock_buffer(sbh);
  // A failed earlier write leaves the buffer marked with an error or not up to date. Its memory
  // still holds the newest record, so the flags are reset and the write is tried again; dirtying a
  // buffer that is not up to date would trigger a kernel warning.
  if (buffer_write_io_error(sbh) || !buffer_uptodate(sbh)) {
    ext4_msg(sb, KERN_ERR, "previous I/O error to superblock detected");
    clear_buffer_write_io_error(sbh);
    set_buffer_uptodate(sbh);
  }
  mark_buffer_dirty(sbh);
  if (!sync) return 0;
  // __sync_dirty_buffer takes the buffer lock itself, so holding on to it here would deadlock.
  unlock_buffer(sbh);
  // With barriers on, FUA makes the device put the block on stable storage before it reports
  // completion, not just into its volatile cache.
  int err = __sync_dirty_buffer(sbh, REQ_SYNC_IO | (test_opt(sb, EXT4_MOUNT_BARRIER) ? REQ_FUA_WRITE : 0));
  // The flags are put right so that the buffer stays usable for the next attempt. The failure
  // itself still reaches the caller through err.
  if (buffer_write_io_error(sbh)) {
    ext4_msg(sb, KERN_ERR, "I/O error while writing superblock");
    clear_buffer_write_io_error(sbh);
    set_buffer_uptodate(sbh);
  }
  return err;
}

// Marks the volume as in use for a writable mount. The record changes first and is then written
// synchronously, so a crash at any later moment finds those marks on disk. ext4_put_super takes
// them back.
int ext4_setup_super(struct super_block *sb, struct ext4_disk_super *es, bool read_only) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  int res = 0;
  // -EROFS is not a failure to the fill: it sets SB_RDONLY and goes on. The record stays
  // untouched, because its layout may be newer than this code knows.
  if (es->s_revision > EXT4_DYNAMIC_REV) {
    ext4_msg(sb, KERN_ERR, "revision level too high, forcing read-only mode");
    res = -EROFS;
    goto done;
  }
  if (read_only) goto done;
  // Only the first matching reason is printed, and none of them stops the mount. The test uses
  // s_mount_state, the copy taken from disk during the fill.
  if (!(sbi->s_mount_state & EXT4_VALID_FS))
    ext4_msg(sb, KERN_WARNING, "warning: mounting unchecked fs, running e2fsck is recommended");
  else if (sbi->s_mount_state & EXT4_ERROR_FS)
    ext4_msg(sb, KERN_WARNING, "warning: mounting fs with errors, running e2fsck is recommended");
  else if (es->s_max_mount_count > 0 && es->s_mount_count >= (u16)es->s_max_mount_count)
    ext4_msg(sb, KERN_WARNING, "warning: maximal mount count reached, running e2fsck is recommended");
  else if (es->s_check_interval &&
           ext4_time_load(es->s_last_check_time, es->s_last_check_time_hi) + es->s_check_interval <=
               ktime_get_real_seconds())
    ext4_msg(sb, KERN_WARNING, "warning: checktime reached, running e2fsck is recommended");
  // Without a journal a cleared valid bit is the only trace of an unclean stop: the next mount
  // then warns about an unchecked filesystem. A clean unmount restores the bit from s_mount_state.
  if (!sbi->s_journal) es->s_state &= (u16)~EXT4_VALID_FS;
  // With a journal the recover flag does that job. While it is on disk the next mount knows that
  // the journal may hold transactions still to be replayed.
  if (sbi->s_journal) {
    ext4_update_dynamic_rev(sb);
    es->s_incompat_features |= EXT4_FEATURE_INCOMPAT_RECOVER;
  }
  if (!es->s_max_mount_count) es->s_max_mount_count = EXT4_DFL_MAX_MNT_COUNT;
  es->s_mount_count++;
  ext4_time_store(&es->s_mount_time, &es->s_mount_time_hi, ktime_get_real_seconds());
  // The counters are not summed yet at this point of a mount, so ext4_superblock_refresh leaves
  // the free counts of the record alone.
  res = ext4_write_superblock(sb, true);
done:
  if (test_opt(sb, EXT4_MOUNT_DEBUG))
    printk(KERN_INFO "[EXT4 FS bs=%lu, gc=%u, bpg=%lu, ipg=%lu, mo=%04x, mo2=%04x]\n", sb->s_blocksize,
           sbi->s_group_count, (unsigned long)sbi->s_blocks_per_group, (unsigned long)sbi->s_inodes_per_group,
           sbi->s_mount_opt, sbi->s_mount_opt2);
  return res;
}

// ---- metadata overhead -----------------------------------------------------------------------------------

namespace {

// One bit per cluster, lowest bit first: cluster 10 is bit 2 of byte 1. Setting a bit twice
// changes nothing, which is what makes shared clusters count once.
void set_cluster(u8 *map, u64 bit) { map[bit / 8] |= (u8)(1u << (bit % 8)); }

// Clusters of one group that are taken by filesystem metadata. The map must arrive zeroed; a
// result of 0 means that it was not touched, and the caller relies on this to skip clearing it.
u32 count_overhead(struct super_block *sb, u32 group, u8 *map) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  // When a cluster is one block, no two metadata blocks can share one, so a sum is enough: the
  // superblock copy, the descriptor blocks, the inode table and 2 for the two bitmaps.
  if (!ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC))
    return (ext4_group_has_sb_backup(sb, group) ? 1 : 0) + ext4_group_desc_blocks_in_group(sb, group) +
           sbi->s_itable_blocks_per_group + 2;
  // Both ends are inclusive block numbers: with 1 KiB blocks, 8192 blocks per group and a first
  // data block of 1, group 1 runs from 8193 to 16384.
  u64 first = ext4_group_first_block(sb, group), last = first + sbi->s_blocks_per_group - 1;
  u32 marked = 0;
  // A group's bitmaps and inode table may be stored in another group, so every descriptor is
  // searched for blocks that fall into this one. Over the whole filesystem the work grows with the
  // square of the group count.
  for (u32 i = 0; i < sbi->s_group_count; i++) {
    struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, i, nullptr);
    if (!gd) continue;
    u64 b = ext4_gd_block_bitmap_location(sb, gd);
    // The offset in the group is shifted down to a cluster: with 16 blocks per cluster, offset 35
    // is cluster 2. A bitmap at offset 40 would mark the same bit and cost nothing more.
    if (b >= first && b <= last) set_cluster(map, (b - first) >> sbi->s_cluster_bits), marked++;
    b = ext4_gd_inode_bitmap_location(sb, gd);
    if (b >= first && b <= last) set_cluster(map, (b - first) >> sbi->s_cluster_bits), marked++;
    b = ext4_gd_inode_table_location(sb, gd);
    // The table counts only if it lies in this group from its first block to its last, which also
    // keeps the marks inside the map.
    if (b >= first && b + sbi->s_itable_blocks_per_group - 1 <= last)
      for (u32 j = 0; j < sbi->s_itable_blocks_per_group; j++, marked++)
        set_cluster(map, (b + j - first) >> sbi->s_cluster_bits);
  }
  u32 has_super = 0;
  if (ext4_group_has_sb_backup(sb, group)) {
    set_cluster(map, 0);
    has_super = 1;
    marked++;
  }
  u64 j = ext4_group_desc_blocks_in_group(sb, group);
  // The superblock copy and the descriptor blocks stand at the start of the group and have to fit
  // in it. A larger number is reported and then cut down to the blocks that remain, so that the
  // loop below stays within the map.
  if (first + j + has_super > last + 1) {
    ext4_report_fs_error(sb, "count_overhead", __LINE__, 0, 0, "Invalid number of block group descriptor blocks: %d",
                         (int)j);
    j = last + 1 - first - has_super;
  }
  for (u64 k = 0; k < j; k++, marked++) set_cluster(map, (has_super + k) >> sbi->s_cluster_bits);
  // marked counts marks, not clusters, and serves only to tell whether the map was used.
  if (!marked) return 0;
  u32 used = 0;
  // Counting the set bits gives the distinct clusters: three marks that fall into the same cluster
  // add 1.
  for (u32 bit = 0; bit < sbi->s_clusters_per_group; bit++)
    if (map[bit / 8] & (1u << (bit % 8))) used++;
  return used;
}

}  // namespace

// Sets s_overhead_clusters, which statfs subtracts from the size. It needs the group descriptors
// in memory, and inode reads must work because the journal's inode is loaded.
int ext4_calculate_overhead(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_disk_super *es = sbi->s_disk_super;
  // The map needs a bit for each cluster of a group. The fill limits clusters per group to
  // blocksize * 8, which is exactly one block full of bits.
  auto *map = (u8 *)kzalloc(PAGE_SIZE, GFP_NOFS);
  if (!map) return -ENOMEM;
  // Blocks ahead of the first group hold no data either, so they belong to the overhead.
  u64 overhead = (u64)es->s_first_data_block >> sbi->s_cluster_bits;
  for (u32 i = 0; i < sbi->s_group_count; i++) {
    u32 n = count_overhead(sb, i, map);
    overhead += n;
    // The next group expects a clean map; clearing is skipped when nothing was marked.
    if (n) memset(map, 0, PAGE_SIZE);
    // A large volume has many groups, so the loop gives up the CPU between them when asked to.
    _cond_resched();
  }
  // The internal journal, read from its inode while it is not loaded.
  if (ext4_has_compat(sb, EXT4_FEATURE_COMPAT_HAS_JOURNAL) && es->s_journal_inode) {
    struct inode *j = ext4_iget(sb, es->s_journal_inode, EXT4_IGET_SPECIAL);
    // An unreadable journal inode is reported but does not fail the calculation; the journal is
    // then simply not part of the sum.
    if (IS_ERR(j)) {
      ext4_msg(sb, KERN_ERR, "can't get journal size");
    } else {
      u64 blocks = (u64)j->i_size >> sb->s_blocksize_bits;
      // Rounded up to whole clusters: 1000 blocks at a ratio of 16 are (1000 + 15) >> 4 = 63.
      overhead += (blocks + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits;
      iput(j);
    }
  }
  sbi->s_overhead_clusters = (u32)overhead;
  kfree(map);
  return 0;
}

// ---- statfs, display, unmount ----------------------------------------------------------------------------

int ext4_statfs(struct dentry *dentry, struct statfs_record *buf) {
  struct super_block *sb = dentry->d_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  const struct ext4_disk_super *es = sbi->s_disk_super;
  // With the minixdf option the metadata is not subtracted, so f_blocks shows the full size of the
  // volume.
  u64 overhead = test_opt(sb, EXT4_MOUNT_MINIX_DF) ? 0 : sbi->s_overhead_clusters;
  // Clusters promised to delayed writes are still free on disk but already spoken for. With 1000
  // free and 1100 dirty the difference is negative and is shown as 0.
  s64 free = sbi->s_free_clusters_counter - sbi->s_dirty_clusters_counter;
  if (free < 0) free = 0;
  u64 bfree = (u64)free * sbi->s_cluster_ratio;
  // Two reserves are held back from ordinary users: the one in the superblock, counted in blocks,
  // and the mount's own pool, counted in clusters and therefore scaled.
  u64 reserved = ext4_reserved_block_count(es, ext4_is_64bit(sb)) +
                 (u64)atomic64_read(&sbi->s_reserved_clusters) * sbi->s_cluster_ratio;
  memset(buf, 0, sizeof(*buf));
  buf->f_type = EXT4_SUPER_MAGIC;
  buf->f_bsize = (u32)sb->s_blocksize;
  buf->f_blocks = ext4_blocks_count(sb) - overhead * sbi->s_cluster_ratio;
  buf->f_bfree = bfree;
  // The test avoids an unsigned wrap when the reserve is larger than what is free. f_bfree still
  // shows those blocks, f_bavail does not.
  buf->f_bavail = bfree > reserved ? bfree - reserved : 0;
  buf->f_files = es->s_inode_count;
  buf->f_ffree = (u64)(sbi->s_free_inodes_counter < 0 ? 0 : sbi->s_free_inodes_counter);
  buf->f_namelen = 255;
  // The 16-byte UUID is folded into the two words of the filesystem id, so the id stays the same
  // across mounts and device names.
  u32 w[4];
  memcpy(w, es->s_uuid, 16);
  buf->f_fsid[0] = w[0] ^ w[2];
  buf->f_fsid[1] = w[1] ^ w[3];
  return 0;
}

namespace {

// Only the first count entries are released, so the caller passes how many hold a buffer. The
// array comes from kvzalloc, which may use vmalloc memory, hence kvfree.
void release_desc_buffers(struct ext4_fs_info *sbi, u32 count) {
  if (!sbi->s_desc_buffers) return;
  for (u32 i = 0; i < count; i++) brelse(sbi->s_desc_buffers[i]);
  kvfree(sbi->s_desc_buffers);
  sbi->s_desc_buffers = nullptr;
}

// The parts of a mount that outlive its fill, in the order unmount and a
// failed fill release them.
void release_instance(struct super_block *sb, struct ext4_fs_info *sbi) {
  // A failed fill can get here from any step after sbi was allocated and zeroed, so much of the
  // instance may still be null. Work that can use the instance is stopped first, and the memory
  // goes last.
  ext4_es_shrinker_teardown(sbi);
  if (sbi->s_xattr_inode_cache) mb_cache_destroy(sbi->s_xattr_inode_cache);
  if (sbi->s_xattr_block_cache) mb_cache_destroy(sbi->s_xattr_block_cache);
  sbi->s_xattr_block_cache = sbi->s_xattr_inode_cache = nullptr;
  // The timer and the work item both live inside sbi and are stopped before it is freed.
  del_timer(&sbi->s_error_report_timer);
  cancel_work_sync(&sbi->s_error_work);
  ext4_stop_mmpd(sbi);
  // Must come before sbi is freed, as both the array and its length are reached through it.
  release_desc_buffers(sbi, sbi->s_desc_block_count);
  if (sbi->s_checksum_driver) crypto_free_shash(sbi->s_checksum_driver);
  brelse(sbi->s_super_buffer);
  ext4_sysfs_release(sbi);
  // The superblock must not keep a pointer to the memory freed on the next line.
  sb->s_fs_private = nullptr;
  kfree(sbi);
}


}  // namespace

namespace {

// The VFS calls this at unmount when the inodes are gone. Ways in from outside are closed first,
// then the journal is emptied, the record is marked clean and written, and finally the device
// caches and the instance are dropped.
void ext4_put_super(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct ext4_disk_super *es = sbi->s_disk_super;
  ext4_unregister_sysfs(sb);
  ext4_unregister_li_request(sb);
  // Destroying the queue also finishes the conversions still waiting in it. They may need the
  // journal, which goes further down.
  if (sbi->s_rsv_conversion_wq) destroy_workqueue(sbi->s_rsv_conversion_wq);
  sbi->s_rsv_conversion_wq = nullptr;
  bool aborted = false;
  // An error record on its way through the journal lands before the journal goes.
  flush_work(&sbi->s_error_work);
  if (journal_t *journal = sbi->s_journal) {
    // Has to be read now: jbd2_journal_destroy frees the journal.
    aborted = is_journal_aborted(journal);
    int err = jbd2_journal_destroy(journal);
    sbi->s_journal = nullptr;
    // An error that was already known when the journal was aborted is not reported a second time.
    if (err < 0 && !aborted) ext4_abort_fs(sb, "ext4_put_super", __LINE__, -err, "Couldn't clean up the journal");
  }
  del_timer(&sbi->s_error_report_timer);
  ext4_release_system_zone(sb);
  ext4_mb_mount_release(sb);
  // With its journal emptied the volume needs no replay, so the recover flag goes and the state
  // found at mount comes back. After an abort both stay as they are, and the next mount sees that
  // recovery is due.
  if (!sb_rdonly(sb) && !aborted) {
    es->s_incompat_features &= ~EXT4_FEATURE_INCOMPAT_RECOVER;
    es->s_state = sbi->s_mount_state;
  }
  if (!sb_rdonly(sb)) ext4_write_superblock(sb, true);
  ext4_free_flex_groups(sbi);
  // Every inode should have left the orphan list by now. Leftovers are listed with their link
  // count and next pointer to help find the leak.
  if (!list_empty(&sbi->s_orphan)) {
    ext4_msg(sb, KERN_ERR, "sb orphan head is %d", (int)es->s_orphan_head);
    printk(KERN_ERR "sb_info orphan list:\n");
    struct ext4_incore_inode *ei;
    list_for_each_entry(ei, &sbi->s_orphan, i_orphan_link) {
      struct inode *inode = &ei->vfs_inode;
      printk(KERN_ERR "  inode %s:%lu at %p: mode %o, nlink %d, next %d\n", sb->s_id, inode->i_ino, (void *)inode,
             (unsigned int)inode->i_mode, (int)inode->i_nlink, (int)ei->i_delete_time);
    }
  }
  // Dirty buffers are written before the cache is invalidated, so that later users of the device
  // read what is really on disk.
  sync_blockdev(sb->s_bdev);
  invalidate_bdev(sb->s_bdev);
  ext4_close_journal_bdev(sb);
  // Waits for RCU callbacks still queued, among them the freeing of inode objects, before the
  // instance goes away.
  rcu_barrier();
  release_instance(sb, sbi);
}

}  // namespace

namespace {

// Without wait it only starts a commit. With wait it returns once the commit is done and the
// device cache has been flushed, by the commit itself or explicitly at the end.
int ext4_sync_fs(struct super_block *sb, int wait) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (ext4_forced_shutdown(sbi)) return 0;
  // Finished writes to unwritten extents are converted by this queue, and the conversions change
  // metadata. They have to run first to be part of the transaction that is committed below.
  if (sbi->s_rsv_conversion_wq) flush_workqueue(sbi->s_rsv_conversion_wq);
  int ret = 0;
  bool needs_barrier = false;
  if (journal_t *journal = sbi->s_journal) {
    // The lock keeps the running transaction from being switched or freed while its id is read. If
    // none is running, the last committed id is the target.
    down_read(&journal->j_state_guard);
    tid_t target = journal->j_running_transaction ? journal->j_running_transaction->tx_tid : journal->j_committed_tid;
    up_read(&journal->j_state_guard);
    // Data can have been written without any new transaction, or the target commit may be past the
    // point where it flushes. Then no commit covers the data in the device's cache and a separate
    // flush is needed. This has to be asked before the commit is started.
    if (wait && (journal->j_state_flags & JF_BARRIER) && !jbd2_trans_will_send_data_barrier(journal, target))
      needs_barrier = true;
    // The commit is started in either case; only a waiting caller stays for its result.
    if (jbd2_journal_start_commit(journal, &target) && wait) ret = jbd2_log_wait_commit(journal, target);
  } else if (wait && test_opt(sb, EXT4_MOUNT_BARRIER)) {
    // With no journal there is no commit that could flush the device, so the barrier option alone
    // decides.
    needs_barrier = true;
  }
  if (needs_barrier) {
    int err = blkdev_issue_flush(sb->s_bdev, GFP_KERNEL);
    // An earlier commit error takes precedence over the result of the flush.
    if (!ret) ret = err;
  }
  return ret;
}

// Makes the on-disk state complete without the journal, so that a snapshot taken while frozen
// mounts without replay.
int ext4_freeze(struct super_block *sb) {
  if (sb_rdonly(sb)) return 0;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  journal_t *journal = sbi->s_journal;
  int err = 0;
  if (journal) {
    // New handles are kept out while the journal is flushed; otherwise a fresh transaction could
    // start between the flush and the clearing of the recover flag.
    jbd2_journal_lock_updates(journal);
    err = jbd2_journal_flush(journal);
    if (err < 0) goto out;
    // Cleared only after a successful flush. Removing it while transactions still wait in the
    // journal would make the next mount skip them.
    sbi->s_disk_super->s_incompat_features &= ~EXT4_FEATURE_INCOMPAT_RECOVER;
  }
  err = ext4_write_superblock(sb, true);
out:
  // Reached on success and on failure alike. The journal lock need not be held for the whole
  // freeze, because the VFS itself holds writers back until the thaw.
  if (journal) jbd2_journal_unlock_updates(journal);
  return err;
}

int ext4_unfreeze(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (sb_rdonly(sb) || ext4_forced_shutdown(sbi)) return 0;
  // Transactions start again after the thaw, so the flag that asks for their replay must be back
  // on disk first.
  if (sbi->s_journal) {
    ext4_update_dynamic_rev(sb);
    sbi->s_disk_super->s_incompat_features |= EXT4_FEATURE_INCOMPAT_RECOVER;
  }
  ext4_write_superblock(sb, true);
  return 0;
}

// A page of the device's cache: the journal decides about buffers it still tracks.
int ext4_bdev_try_to_free_page(struct super_block *sb, struct page *page, gfp_t) {
  // A page without buffers has nothing to release here, and 0 tells the caller so.
  if (!page_has_buffers(page)) return 0;
  journal_t *journal = EXT4_SB(sb)->s_journal;
  if (journal) return jbd2_journal_try_to_free_buffers(journal, page);
  return try_to_free_buffers(page);
}

}  // namespace

// Shared by all three filesystem types. The fill installs the table before it loads the journal or
// the root, because reading any inode already goes through alloc_inode.
const struct super_ops ext4_super_ops = {
    .alloc_inode = ext4_alloc_inode,
    .destroy_inode = ext4_destroy_inode,
    .free_inode = ext4_free_inode_object,
    .dirty_inode = ext4_dirty_inode,
    .write_inode = ext4_write_inode,
    .drop_inode = ext4_drop_inode,
    .evict_inode = ext4_evict_inode,
    .put_super = ext4_put_super,
    .sync_fs = ext4_sync_fs,
    .freeze_fs = ext4_freeze,
    .unfreeze_fs = ext4_unfreeze,
    .statfs = ext4_statfs,
    .remount_fs = ext4_remount,
    .show_options = ext4_show_options,
    .bdev_try_to_free_page = ext4_bdev_try_to_free_page,
};

// ---- the fill of a new instance --------------------------------------------------------------------------

namespace {

// Step 2: a leading "sb=N" names the superblock's 1 KiB block.
u64 parse_sb_block(char **options) {
  // Returns the block number and moves *options past the part it used: "sb=8193,noatime" gives
  // 8193 and leaves "noatime". Without such a prefix the answer is 1, the 1 KiB block at byte
  // 1024.
  char *data = *options;
  if (!data || strncmp(data, "sb=", 3)) return 1;
  char *end;
  unsigned long long n = simple_strtoull(data + 3, &end, 0);
  // Refused are a missing number, anything but a comma or the end after it, and values above 32
  // bits. *options then stays where it was, so the option parser still meets the bad text.
  if (end == data + 3 || (*end && *end != ',') || n > 0xFFFFFFFFull) {
    printk(KERN_ERR "EXT4-fs: Invalid sb specification: %s\n", data);
    return 1;
  }
  *options = *end == ',' ? end + 1 : end;
  return n;
}

int read_superblock(struct super_block *sb, u64 sb_block, unsigned int blocksize, struct buffer_head **out,
                    struct ext4_disk_super **es) {
  // The number is in units of 1 KiB, whatever the block size. Block 1 is byte 1024: with 4096-byte
  // blocks that is block 0 at offset 1024, with 1024-byte blocks it is block 1 at offset 0.
  u64 byte = sb_block * EXT4_MIN_BLOCK_SIZE;
  // A device that ends before the superblock does (an image cut short) holds
  // no filesystem: that is not a memory shortage.
  u64 dev_bytes = (u64)bdev_size(sb->s_bdev);
  // The whole block has to lie on the device. A size of 0 is taken as unknown and skips the test.
  if (dev_bytes && (byte / blocksize + 1) * blocksize > dev_bytes) return -EINVAL;
  struct buffer_head *bh = ext4_sb_read_block_unmovable(sb, byte / blocksize);
  if (IS_ERR(bh)) return (int)PTR_ERR(bh);
  *out = bh;
  *es = (struct ext4_disk_super *)(bh->b_bytes + byte % blocksize);
  return 0;
}

// Exact only for powers of two, and undefined for 0. A 4096-byte block holds 1024 block numbers of
// 4 bytes, which gives 10.
u32 log2_of(u32 v) { return (u32)__builtin_ctz(v); }

// The journal's checksum features from the options: 0 when they cannot be set.
int set_journal_csum_features(struct super_block *sb) {
  // Needs a loaded journal and the final mount options. The form of checksum follows the
  // filesystem: version 3 with metadata_csum, otherwise the older compatible commit checksum.
  journal_t *journal = EXT4_SB(sb)->s_journal;
  u32 compat = 0, incompat = 0;
  if (ext4_has_metadata_csum(sb))
    incompat = JBD2_FEATURE_INCOMPAT_CSUM_V3;
  else
    compat = JBD2_FEATURE_COMPAT_CHECKSUM;
  // Features left in the journal by an earlier mount are cleared first, so that only what this
  // mount asks for remains.
  jbd2_journal_clear_features(journal, JBD2_FEATURE_COMPAT_CHECKSUM, 0,
                              JBD2_FEATURE_INCOMPAT_CSUM_V3 | JBD2_FEATURE_INCOMPAT_CSUM_V2);
  // Asynchronous commit relies on checksums to detect a commit block whose transaction is
  // incomplete, so the two features are set together.
  if (test_opt(sb, EXT4_MOUNT_JOURNAL_ASYNC_COMMIT))
    return jbd2_journal_set_features(journal, compat, 0, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT | incompat);
  // Setting no feature at all counts as success.
  int ret = 1;
  if (test_opt(sb, EXT4_MOUNT_JOURNAL_CHECKSUM)) ret = jbd2_journal_set_features(journal, compat, 0, incompat);
  jbd2_journal_clear_features(journal, 0, 0, JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT);
  return ret;
}

// Returns 0 with sb->s_root set, or a negative errno with everything undone. Each failure jumps to
// the label that matches how far the mount has come, and the labels fall through in reverse order
// of the set-up. A new step needs its release at the right label, and in ext4_put_super as well.
int ext4_fill_super(struct super_block *sb, void *raw_data, int silent) {
  char *data = nullptr;
  struct ext4_fs_info *sbi;
  struct ext4_disk_super *es = nullptr;
  struct buffer_head *bh = nullptr;
  struct inode *root = nullptr;
  u64 sb_block, logical_sb_block, block_count;
  u32 journal_devnum = 0, journal_ioprio = EXT4_DEF_JOURNAL_IOPRIO, first_not_zeroed = 0, db_count = 0, desc_read = 0;
  unsigned int blocksize, clustersize;
  int err = -EINVAL;
  bool needs_recovery;
  char *options;

  // 1.
  if (raw_data) {
    // The options are copied because the text is needed again for the final message; options
    // points into this copy, which therefore lives until the end.
    data = kstrdup((const char *)raw_data, GFP_KERNEL);
    if (!data) return -ENOMEM;
  }
  sbi = (struct ext4_fs_info *)kzalloc(sizeof(struct ext4_fs_info), GFP_KERNEL);
  if (!sbi) {
    kfree(data);
    return -ENOMEM;
  }
  // 2.-4.
  options = data;
  sb_block = parse_sb_block(&options);
  // From here EXT4_SB(sb) works, which the helpers called below depend on.
  sb->s_fs_private = sbi;
  ext4_fc_init(sb);
  sbi->s_sb = sb;
  sbi->s_inode_readahead_blocks = EXT4_DEF_INODE_READAHEAD_BLKS;
  sbi->s_super_block_nr = sb_block;
  // Starting point for the written total; sectors that went to the device before the mount must
  // not be counted.
  sbi->s_sectors_written_start = ext4_sectors_written(sb);
  init_timer_key(&sbi->s_error_report_timer, ext4_error_report_timer_fn, 0, "&sbi->s_error_report_timer", nullptr);
  INIT_WORK(&sbi->s_error_work, ext4_error_record_work);
  // The name is used for a directory in sysfs and proc, where a slash would be a separator:
  // "cciss/c0d0" becomes "cciss!c0d0".
  strreplace(sb->s_id, '/', '!');

  // 5.-6.
  blocksize = (unsigned int)sb_min_blocksize(sb, EXT4_MIN_BLOCK_SIZE);
  // The first read uses the smallest block size the device can do, since the real one is recorded
  // in the superblock that is about to be read.
  if (!blocksize) {
    ext4_msg(sb, KERN_ERR, "unable to set blocksize");
    goto out_free;
  }
  err = read_superblock(sb, sb_block, blocksize, &bh, &es);
  if (err) {
    ext4_msg(sb, KERN_ERR, "unable to read superblock");
    goto out_free;
  }
  // From here on release_instance owns the buffer through s_super_buffer, so the failure paths do
  // not release bh themselves.
  sbi->s_super_buffer = bh;
  sbi->s_disk_super = es;
  // Default result for the format checks that follow; a step that fails for another reason sets
  // its own code before it jumps.
  err = -EINVAL;
  sb->s_magic = es->s_magic;
  if (sb->s_magic != EXT4_SUPER_MAGIC) {
    // With silent set the kernel is only trying out filesystem types, and a foreign volume is no
    // error worth a message.
    if (!silent) ext4_msg(sb, KERN_ERR, "VFS: Can't find ext4 filesystem");
    goto out_free;
  }
  // 7.-8.
  sbi->s_kbytes_written = es->s_kbytes_written;
  if (ext4_has_metadata_csum(sb) && ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_GDT_CSUM))
    ext4_report_warning(sb, "ext4_fill_super", __LINE__,
                        "metadata_csum and uninit_bg are redundant flags; please run fsck.");
  if (ext4_has_metadata_csum(sb) && es->s_checksum_type != EXT4_CRC32C_CHKSUM) {
    ext4_msg(sb, KERN_ERR, "VFS: Found ext4 filesystem with unknown checksum algorithm.");
    goto out_free;
  }
  sbi->s_checksum_driver = crypto_alloc_shash("crc32c", 0, 0);
  if (IS_ERR(sbi->s_checksum_driver)) {
    ext4_msg(sb, KERN_ERR, "Cannot load crc32c driver.");
    err = (int)PTR_ERR(sbi->s_checksum_driver);
    // An error pointer left here would be handed to crypto_free_shash by release_instance.
    sbi->s_checksum_driver = nullptr;
    goto out_free;
  }
  // Possible only now, with the algorithm known and the driver loaded. Values taken from the
  // record below are still range-checked, since a filesystem without checksums passes this test
  // too.
  if (!ext4_superblock_csum_verify(sb, es)) {
    ext4_msg(sb, KERN_ERR, "VFS: Found ext4 filesystem with invalid superblock checksum.  Run e2fsck?");
    err = -EFSBADCRC;
    goto out_free;
  }
  if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_CSUM_SEED))
    sbi->s_checksum_seed = es->s_checksum_seed;
  else if (ext4_has_metadata_csum(sb))
    sbi->s_checksum_seed = ext4_chksum(sbi, ~0u, es->s_uuid, sizeof(es->s_uuid));

  // 9. defaults
  {
    // Lowest of three layers: defaults from the record, then its option string, then the options
    // of this mount. Each layer can override the one before.
    u32 def = es->s_default_mount_options;
    sbi->s_mount_opt = EXT4_MOUNT_INIT_INODE_TABLE;
    if (def & EXT4_DEFM_DEBUG) sbi->s_mount_opt |= EXT4_MOUNT_DEBUG;
    if (def & EXT4_DEFM_BSDGROUPS) sbi->s_mount_opt |= EXT4_MOUNT_GRPID;
    if (def & EXT4_DEFM_UID16) sbi->s_mount_opt |= EXT4_MOUNT_NO_UID32;
    // The journal mode is a field of several bits that holds one value, so it is compared as a
    // whole and not tested bit by bit.
    if ((def & EXT4_DEFM_JMODE) == EXT4_DEFM_JMODE_DATA) sbi->s_mount_opt |= EXT4_MOUNT_JOURNAL_DATA;
    else if ((def & EXT4_DEFM_JMODE) == EXT4_DEFM_JMODE_ORDERED) sbi->s_mount_opt |= EXT4_MOUNT_ORDERED_DATA;
    else if ((def & EXT4_DEFM_JMODE) == EXT4_DEFM_JMODE_WBACK) sbi->s_mount_opt |= EXT4_MOUNT_WRITEBACK_DATA;
    if (def & EXT4_DEFM_DISCARD) sbi->s_mount_opt |= EXT4_MOUNT_DISCARD;
    sbi->s_mount_opt |= EXT4_MOUNT_XATTR_USER;
    if (ext4_has_compat(sb, EXT4_FEATURE_COMPAT_FAST_COMMIT)) sbi->s_mount_opt2 |= EXT4_MOUNT2_JOURNAL_FAST_COMMIT;
    if (ext4_has_metadata_csum(sb)) sbi->s_mount_opt |= EXT4_MOUNT_JOURNAL_CHECKSUM;
    if (es->s_error_behaviour == EXT4_ERRORS_PANIC) sbi->s_mount_opt |= EXT4_MOUNT_ERRORS_PANIC;
    else if (es->s_error_behaviour == EXT4_ERRORS_CONTINUE) sbi->s_mount_opt |= EXT4_MOUNT_ERRORS_CONT;
    else sbi->s_mount_opt |= EXT4_MOUNT_ERRORS_RO;
    sbi->s_mount_opt |= EXT4_MOUNT_BLOCK_VALIDITY;
    sbi->s_reserve_uid = es->s_default_reserve_uid;
    sbi->s_reserve_gid = es->s_default_reserve_gid;
    sbi->s_commit_interval = EXT4_DEF_COMMIT_TICKS;
    sbi->s_min_batch_time = 0;
    sbi->s_max_batch_time = EXT4_DEF_MAX_BATCH_TIME;
    if (!(def & EXT4_DEFM_NOBARRIER)) sbi->s_mount_opt |= EXT4_MOUNT_BARRIER;
    // Volumes mounted under the older names keep immediate allocation unless an option asks for
    // the delayed kind.
    if (!ext4_mounted_as(sb, "ext2") && !ext4_mounted_as(sb, "ext3") && !(def & EXT4_DEFM_NODELALLOC))
      sbi->s_mount_opt |= EXT4_MOUNT_DELALLOC;
    sbi->s_lazyinit_wait_mult = 10;
  }
  // 10.
  if (es->s_log_block_size > EXT4_MAX_BLOCK_LOG_SIZE - 10) {
    ext4_msg(sb, KERN_ERR, "Invalid log block size: %u", es->s_log_block_size);
    goto out_free;
  }
  if (es->s_log_cluster_size > EXT4_MAX_CLUSTER_LOG_SIZE - 10) {
    ext4_msg(sb, KERN_ERR, "Invalid log cluster size: %u", es->s_log_cluster_size);
    goto out_free;
  }
  blocksize = EXT4_MIN_BLOCK_SIZE << es->s_log_block_size;
  if (blocksize == 4096) sbi->s_mount_opt |= EXT4_MOUNT_DIOREAD_NOLOCK;
  // 11.
  if (es->s_revision == 0) {
    sbi->s_inode_size = EXT4_GOOD_OLD_INODE_SIZE;
    sbi->s_first_ino = EXT4_GOOD_OLD_FIRST_INO;
  } else {
    sbi->s_inode_size = es->s_inode_size;
    sbi->s_first_ino = es->s_first_inode;
    if (sbi->s_first_ino < EXT4_GOOD_OLD_FIRST_INO) {
      ext4_msg(sb, KERN_ERR, "invalid first ino: %u", sbi->s_first_ino);
      goto out_free;
    }
    // The size must be a power of two, from the original inode size up to one block, so that
    // inodes fill a table block without a gap and none crosses its end.
    if (sbi->s_inode_size < EXT4_GOOD_OLD_INODE_SIZE || (sbi->s_inode_size & (sbi->s_inode_size - 1)) ||
        sbi->s_inode_size > blocksize) {
      ext4_msg(sb, KERN_ERR, "unsupported inode size: %d", (int)sbi->s_inode_size);
      ext4_msg(sb, KERN_ERR, "blocksize: %d", (int)blocksize);
      goto out_free;
    }
  }
  // Inode sizes are powers of two here, so 256 is the smallest that gets nanosecond stamps and the
  // later end date. 128-byte inodes have whole seconds only.
  if (sbi->s_inode_size >= 144) {
    sb->s_time_granularity = 1;
    sb->s_time_max = 0x37FFFFFFFll;
  } else {
    sb->s_time_granularity = 1000000000;
    sb->s_time_max = 0x7FFFFFFFll;
  }
  sb->s_time_min = -0x80000000ll;
  if (sbi->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE) {
    // The space after the original inode fields. The wanted size starts at what the inode
    // structure here needs and may be raised by the record, and both recorded values must fit the
    // room: 256-byte inodes leave 128 bytes.
    u32 room = sbi->s_inode_size - EXT4_GOOD_OLD_INODE_SIZE;
    sbi->s_want_extra_isize = sizeof(struct ext4_disk_inode) - EXT4_GOOD_OLD_INODE_SIZE;
    if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_EXTRA_ISIZE)) {
      if (sbi->s_want_extra_isize < es->s_want_extra_isize) sbi->s_want_extra_isize = es->s_want_extra_isize;
      if (sbi->s_want_extra_isize < es->s_min_extra_isize) sbi->s_want_extra_isize = es->s_min_extra_isize;
    }
    if (es->s_want_extra_isize > room) {
      ext4_msg(sb, KERN_ERR, "bad s_want_extra_isize: %d", es->s_want_extra_isize);
      goto out_free;
    }
    if (es->s_min_extra_isize > room) {
      ext4_msg(sb, KERN_ERR, "bad s_min_extra_isize: %d", es->s_min_extra_isize);
      goto out_free;
    }
  }
  // 12.-13. options: the record's string, then the mount data
  if (es->s_mount_options[0]) {
    // The stored string may fill all 64 bytes without a terminator, hence the extra byte.
    char stored[65];
    memcpy(stored, es->s_mount_options, 64);
    stored[64] = 0;
    char *copy = kstrdup(stored, GFP_KERNEL);
    if (!copy) {
      err = -ENOMEM;
      goto out_free;
    }
    // A bad string in the record only earns a warning, while bad options given to the mount itself
    // reject it below.
    if (!ext4_parse_options(copy, sb, &journal_devnum, &journal_ioprio, false))
      ext4_msg(sb, KERN_WARNING, "failed to parse options in superblock: %s", stored);
    kfree(copy);
  }
  // Taken between the two parses: differences from s_mount_opt show later what this mount asked
  // for explicitly.
  sbi->s_default_mount_opt = sbi->s_mount_opt;
  {
    // The parser gets a copy of its own that it may cut up; options must stay whole for the
    // message at the end.
    char *copy = options ? kstrdup(options, GFP_KERNEL) : nullptr;
    if (options && !copy) {
      err = -ENOMEM;
      goto out_free;
    }
    int ok = ext4_parse_options(copy, sb, &journal_devnum, &journal_ioprio, false);
    kfree(copy);
    if (!ok) goto out_free;
  }
  // 14.
  if ((sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_JOURNAL_DATA) {
    static bool data_journal_warned;
    if (!data_journal_warned) {
      data_journal_warned = true;
      printk(KERN_WARNING "EXT4-fs: Warning: mounting with data=journal disables delayed allocation, "
                          "dioread_nolock, O_DIRECT and fast_commit support!\n");
    }
    sbi->s_mount_opt &= ~EXT4_MOUNT_DIOREAD_NOLOCK;
    sbi->s_mount_opt2 &= ~EXT4_MOUNT2_JOURNAL_FAST_COMMIT;
    // Delayed allocation that came from the defaults is silently dropped with data=journal. Only
    // when the user asked for it by name is the contradiction an error.
    if (test_opt2(sb, EXT4_MOUNT2_EXPLICIT_DELALLOC)) {
      ext4_msg(sb, KERN_ERR, "can't mount with both data=journal and delalloc");
      goto out_free;
    }
    if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_ENCRYPT))
      ext4_msg(sb, KERN_WARNING, "encrypted files will use data=ordered instead of data journaling mode");
    sbi->s_mount_opt &= ~EXT4_MOUNT_DELALLOC;
  } else {
    sb->s_iflags |= SB_I_CGROUPWB;
  }
  // 15.-16.
  sb->s_flags &= ~SB_POSIXACL;
  if (es->s_revision == 0 && (es->s_compat_features || es->s_incompat_features || es->s_ro_compat_features))
    ext4_msg(sb, KERN_WARNING, "feature flags set on rev 0 fs, running e2fsck is recommended");
  if (es->s_creator_os == EXT4_OS_HURD) {
    sbi->s_mount_opt2 |= EXT4_MOUNT2_HURD_COMPAT;
    if (ext4_is_64bit(sb)) {
      ext4_msg(sb, KERN_ERR, "The Hurd can't support 64-bit file systems");
      goto out_free;
    }
    if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EA_INODE)) {
      ext4_msg(sb, KERN_ERR, "ea_inode feature is not supported for Hurd");
      goto out_free;
    }
  }
  // 17.
  if (ext4_mounted_as(sb, "ext2") || ext4_mounted_as(sb, "ext3")) {
    // The older names accept only features that those formats knew. Unknown read-only-compatible
    // features matter just for writable mounts, and ext3 also demands a journal.
    bool ext2 = ext4_mounted_as(sb, "ext2");
    u32 incompat = ext2 ? EXT2_FEATURE_INCOMPAT_SUPP : EXT3_FEATURE_INCOMPAT_SUPP;
    bool ok = !(es->s_incompat_features & ~incompat) &&
              (sb_rdonly(sb) || !(es->s_ro_compat_features & ~EXT2_FEATURE_RO_COMPAT_SUPP));
    if (!ext2 && !ext4_has_compat(sb, EXT4_FEATURE_COMPAT_HAS_JOURNAL)) ok = false;
    if (ok) {
      ext4_msg(sb, KERN_INFO, "mounting %s file system using the ext4 subsystem", ext2 ? "ext2" : "ext3");
    } else {
      // While probing, the message is left out if the volume would mount as ext4, since that type
      // can still pick it up.
      if (!(silent && ext4_features_acceptable(sb, sb_rdonly(sb))))
        ext4_msg(sb, KERN_ERR, "couldn't mount as %s due to feature incompatibilities", ext2 ? "ext2" : "ext3");
      goto out_free;
    }
  }
  // 18.-19.
  if (!ext4_features_acceptable(sb, sb_rdonly(sb))) goto out_free;
  if (es->s_reserved_desc_blocks > blocksize / 4) {
    ext4_msg(sb, KERN_ERR, "Number of reserved GDT blocks insanely large: %d", es->s_reserved_desc_blocks);
    goto out_free;
  }
  if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_ENCRYPT) && es->s_encryption_level) {
    ext4_msg(sb, KERN_ERR, "Unsupported encryption level %d", es->s_encryption_level);
    goto out_free;
  }
  // 20. the real block size
  if (sb->s_blocksize != blocksize) {
    // The buffer must go before the block size changes, and es points into it. Both pointers are
    // cleared so that a failure below does not release it twice. Changes made to es before this
    // point would be lost with the old buffer.
    brelse(bh);
    sbi->s_super_buffer = nullptr;
    sbi->s_disk_super = nullptr;
    if (!sb_set_blocksize(sb, (int)blocksize)) {
      ext4_msg(sb, KERN_ERR, "bad block size %d", (int)blocksize);
      bh = nullptr;
      goto out_free;
    }
    err = read_superblock(sb, sb_block, blocksize, &bh, &es);
    if (err) {
      ext4_msg(sb, KERN_ERR, "Can't read superblock on 2nd try");
      bh = nullptr;
      goto out_free;
    }
    // The successful read set err to 0, and the checks that follow need the default back.
    err = -EINVAL;
    sbi->s_super_buffer = bh;
    sbi->s_disk_super = es;
    if (es->s_magic != EXT4_SUPER_MAGIC) {
      ext4_msg(sb, KERN_ERR, "Magic mismatch, very weird!");
      goto out_free;
    }
  }
  // Where the superblock lies in filesystem blocks: block 1 of 1 KiB is block 0 at a 4096-byte
  // size and stays 1 at 1024.
  logical_sb_block = sb_block * EXT4_MIN_BLOCK_SIZE / blocksize;
  // 21. limits and per-group counts
  {
    bool huge = ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_HUGE_FILE);
    sbi->s_block_mapped_max_bytes = ext4_max_bitmap_size(sb->s_blocksize_bits, huge);
    sb->s_maxbytes = ext4_max_size(sb->s_blocksize_bits, huge);
  }
  if (ext4_is_64bit(sb)) {
    sbi->s_desc_size = es->s_desc_size;
    // A power of two within bounds, so that descriptors divide a block evenly and
    // s_descs_per_block_bits is exact.
    if (sbi->s_desc_size < EXT4_MIN_DESC_SIZE_64BIT || sbi->s_desc_size > EXT4_MAX_DESC_SIZE ||
        (sbi->s_desc_size & (sbi->s_desc_size - 1))) {
      ext4_msg(sb, KERN_ERR, "unsupported descriptor size %lu", (unsigned long)sbi->s_desc_size);
      goto out_free;
    }
  } else {
    sbi->s_desc_size = EXT4_MIN_DESC_SIZE;
  }
  sbi->s_blocks_per_group = es->s_blocks_per_group;
  sbi->s_inodes_per_group = es->s_inodes_per_group;
  sbi->s_inodes_per_block = blocksize / sbi->s_inode_size;
  // Guards the division by this value a few lines down.
  if (sbi->s_inodes_per_block == 0) {
    if (!silent) ext4_msg(sb, KERN_ERR, "VFS: Can't find ext4 filesystem");
    goto out_free;
  }
  // The inode bitmap is one block, so a 4096-byte block allows 32768 inodes per group. Fewer than
  // one block of inodes would make the inode table zero blocks long.
  if (sbi->s_inodes_per_group < sbi->s_inodes_per_block || sbi->s_inodes_per_group > blocksize * 8) {
    ext4_msg(sb, KERN_ERR, "invalid inodes per group: %lu\n", (unsigned long)sbi->s_inodes_per_group);
    goto out_free;
  }
  // With 8192 inodes of 256 bytes and 4096-byte blocks there are 16 inodes per block and 512 table
  // blocks.
  sbi->s_itable_blocks_per_group = sbi->s_inodes_per_group / sbi->s_inodes_per_block;
  sbi->s_descs_per_block = blocksize / sbi->s_desc_size;
  // The replay bit describes a running mount, so a copy of it on disk is not taken over.
  sbi->s_mount_state = es->s_state & (u16)~EXT4_FC_REPLAY;
  sbi->s_addr_per_block_bits = log2_of(blocksize / 4);
  sbi->s_descs_per_block_bits = log2_of(sbi->s_descs_per_block);
  for (int i = 0; i < 4; i++) sbi->s_hash_seed[i] = es->s_hash_seed[i];
  sbi->s_default_hash_version = es->s_default_hash_version;
  if (ext4_has_compat(sb, EXT4_FEATURE_COMPAT_DIR_INDEX)) {
    if (es->s_misc_flags & 0x2)
      sbi->s_hash_unsigned = 3;
    else if (!(es->s_misc_flags & 0x1) && !sb_rdonly(sb))
      es->s_misc_flags |= 0x1;
  }
  // 22. clusters
  clustersize = EXT4_MIN_BLOCK_SIZE << es->s_log_cluster_size;
  if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC)) {
    if (clustersize < blocksize) {
      ext4_msg(sb, KERN_ERR, "cluster size (%d) smaller than block size (%d)", (int)clustersize, (int)blocksize);
      goto out_free;
    }
    // The difference of the two shifts: 64 KiB clusters (6) of 4 KiB blocks (2) give 4 bits and a
    // ratio of 16.
    sbi->s_cluster_bits = es->s_log_cluster_size - es->s_log_block_size;
    sbi->s_clusters_per_group = es->s_clusters_per_group;
    // The block bitmap has a bit per cluster and is one block long, which sets the limit.
    // count_overhead's map depends on it as well.
    if (sbi->s_clusters_per_group > blocksize * 8) {
      ext4_msg(sb, KERN_ERR, "#clusters per group too big: %lu", (unsigned long)sbi->s_clusters_per_group);
      goto out_free;
    }
    // Both counts are on disk and have to agree: 32768 clusters of 16 blocks must come with 524288
    // blocks per group.
    if (sbi->s_blocks_per_group != (sbi->s_clusters_per_group * (clustersize / blocksize))) {
      ext4_msg(sb, KERN_ERR, "blocks per group (%lu) and clusters per group (%lu) inconsistent",
               (unsigned long)sbi->s_blocks_per_group, (unsigned long)sbi->s_clusters_per_group);
      goto out_free;
    }
  } else {
    if (clustersize != blocksize) {
      ext4_msg(sb, KERN_ERR, "fragment/cluster size (%d) != block size (%d)", (int)clustersize, (int)blocksize);
      goto out_free;
    }
    if (sbi->s_blocks_per_group > blocksize * 8) {
      ext4_msg(sb, KERN_ERR, "#blocks per group too big: %lu", (unsigned long)sbi->s_blocks_per_group);
      goto out_free;
    }
    sbi->s_clusters_per_group = sbi->s_blocks_per_group;
    sbi->s_cluster_bits = 0;
  }
  sbi->s_cluster_ratio = clustersize / blocksize;
  if (sbi->s_blocks_per_group == blocksize * 8) sbi->s_mount_opt2 |= EXT4_MOUNT2_STD_GROUP_SIZE;
  // 23.-24. the size
  block_count = ext4_blocks_count(sb);
  // Refuses a volume whose blocks the page cache index or the sector type of this kernel cannot
  // address.
  err = generic_check_addressable(sb->s_blocksize_bits, block_count);
  if (err) {
    ext4_msg(sb, KERN_ERR, "filesystem too large to mount safely on this system");
    goto out_free;
  }
  err = -EINVAL;
  // Has to come before the group count is worked out, which divides by this value.
  if (sbi->s_blocks_per_group == 0) {
    if (!silent) ext4_msg(sb, KERN_ERR, "VFS: Can't find ext4 filesystem");
    goto out_free;
  }
  {
    u64 dev_blocks = (u64)bdev_size(sb->s_bdev) >> sb->s_blocksize_bits;
    // Catches a truncated image or a shrunken partition before any block past the end is used. A
    // device size of 0 means unknown and is let through.
    if (dev_blocks && block_count > dev_blocks) {
      ext4_msg(sb, KERN_WARNING, "bad geometry: block count %llu exceeds size of device (%llu blocks)",
               (unsigned long long)block_count, (unsigned long long)dev_blocks);
      goto out_free;
    }
  }
  if (es->s_first_data_block >= block_count) {
    ext4_msg(sb, KERN_WARNING, "bad geometry: first data block %u is beyond end of filesystem (%llu)",
             es->s_first_data_block, (unsigned long long)block_count);
    goto out_free;
  }
  // At 1 KiB the superblock is block 1 and block 0 lies ahead of the first group, so a start of 0
  // would shift every group by a block.
  if (es->s_first_data_block == 0 && blocksize == 1024 && sbi->s_cluster_ratio == 1) {
    ext4_msg(sb, KERN_WARNING, "bad geometry: first data block is 0 with a 1k block and cluster size");
    goto out_free;
  }
  // 25.-26. groups and descriptor blocks
  {
    // Rounded up, since the last group may be short: 20000 blocks with a first data block of 1 and
    // 8192 per group give 19999 / 8192, so 3 groups.
    u64 groups = (block_count - es->s_first_data_block + sbi->s_blocks_per_group - 1) / sbi->s_blocks_per_group;
    // Leaves headroom for the 32-bit rounding in db_count below, which adds s_descs_per_block - 1
    // to the group count.
    if (groups > (1ull << 32) - sbi->s_descs_per_block) {
      ext4_msg(sb, KERN_WARNING, "groups count too large: %llu (block count %llu, first data block %u, blocks per group %lu)",
               (unsigned long long)groups, (unsigned long long)block_count, es->s_first_data_block,
               (unsigned long)sbi->s_blocks_per_group);
      goto out_free;
    }
    sbi->s_group_count = (u32)groups;
    // Block-mapped files store 32-bit block numbers, so only groups below that limit can serve
    // them: with 32768 blocks per group that is the first 131071.
    u32 addressable = 0xFFFFFFFFu / sbi->s_blocks_per_group;
    sbi->s_block_mapped_groups = sbi->s_group_count < addressable ? sbi->s_group_count : addressable;
    if ((u64)sbi->s_group_count * sbi->s_inodes_per_group != es->s_inode_count) {
      ext4_msg(sb, KERN_ERR, "inodes count not valid: %u vs %llu", es->s_inode_count,
               (unsigned long long)sbi->s_group_count * sbi->s_inodes_per_group);
      goto out_free;
    }
  }
  // Descriptor blocks, rounded up: 100 groups at 128 descriptors per block need 1, and 129 groups
  // need 2.
  db_count = (sbi->s_group_count + sbi->s_descs_per_block - 1) / sbi->s_descs_per_block;
  if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG) && es->s_first_meta_group > db_count) {
    ext4_msg(sb, KERN_WARNING, "first meta block group too large: %u (group descriptor block count %u)",
             es->s_first_meta_group, db_count);
    goto out_free;
  }
  // The count comes from the disk: its array size must not wrap.
  if (db_count <= 0xFFFFFFFFu / sizeof(struct buffer_head *))
    sbi->s_desc_buffers = (struct buffer_head **)kvzalloc(db_count * sizeof(struct buffer_head *), GFP_KERNEL);
  // Covers both a failed allocation and a count so large that the allocation was not tried.
  if (!sbi->s_desc_buffers) {
    ext4_msg(sb, KERN_ERR, "not enough memory");
    err = -ENOMEM;
    goto out_free;
  }
  sbi->s_desc_block_count = db_count;
  // 27.-28. read and check the descriptors
  for (u32 i = 0; i < db_count; i++)
    ext4_sb_readahead_unmovable(sb, ext4_descriptor_block_location(sb, logical_sb_block, i));
  // desc_read is declared outside the loop because out_free needs it: after a failed read it tells
  // how many entries hold a buffer.
  for (desc_read = 0; desc_read < db_count; desc_read++) {
    struct buffer_head *dbh =
        ext4_sb_read_block_unmovable(sb, ext4_descriptor_block_location(sb, logical_sb_block, desc_read));
    if (IS_ERR(dbh)) {
      ext4_msg(sb, KERN_ERR, "can't read group descriptor %d", (int)desc_read);
      err = (int)PTR_ERR(dbh);
      goto out_free;
    }
    sbi->s_desc_buffers[desc_read] = dbh;
  }
  if (!ext4_check_descriptors(sb, logical_sb_block, &first_not_zeroed)) {
    ext4_msg(sb, KERN_ERR, "group descriptors corrupted!");
    err = -EFSCORRUPTED;
    goto out_free;
  }
  sbi->s_first_not_zeroed = first_not_zeroed;
  // 29.-30.
  if (ext4_es_shrinker_setup(sbi)) {
    err = -EINVAL;
    goto out_free;
  }
  // The mount option goes first, then the recorded stripe width, then the stride. Values larger
  // than a group are passed over, and a stripe of 1 aligns nothing, so it ends up as 0.
  if (sbi->s_stripe && sbi->s_stripe > sbi->s_blocks_per_group) sbi->s_stripe = 0;
  if (!sbi->s_stripe) {
    if (es->s_raid_stripe_width && es->s_raid_stripe_width <= sbi->s_blocks_per_group)
      sbi->s_stripe = es->s_raid_stripe_width;
    else if (es->s_raid_stride && es->s_raid_stride <= sbi->s_blocks_per_group)
      sbi->s_stripe = es->s_raid_stride;
  }
  if (sbi->s_stripe <= 1) sbi->s_stripe = 0;
  sbi->s_extent_max_zeroout_kb = 32;
  sb->s_op = &ext4_super_ops;
  sb->s_export_op = &ext4_export_ops;
  sb->s_xattr_handlers = ext4_xattr_handlers;
  memcpy(sb->s_uuid, es->s_uuid, sizeof(sb->s_uuid));
  spin_lock_init(&sbi->s_group_lock);
  INIT_LIST_HEAD(&sbi->s_orphan);
  __mutex_init(&sbi->s_orphan_lock, "&sbi->s_orphan_lock", nullptr);
  __init_rwsem(&sbi->s_writepages_rwsem, "&sbi->s_writepages_rwsem", nullptr);
  sb->s_root = nullptr;
  // 31.-33. recovery, multiple-mount protection and the journal
  needs_recovery = es->s_orphan_head != 0 || ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_RECOVER);
  // Only a writable mount needs protection against a second host; it comes before the journal,
  // because replay already writes to the device.
  if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_MMP) && !sb_rdonly(sb) &&
      ext4_multi_mount_protect(sb, es->s_mmp_block)) {
    err = -EINVAL;
    goto out_free;
  }
  if (!test_opt(sb, EXT4_MOUNT_NOLOAD) && ext4_has_compat(sb, EXT4_FEATURE_COMPAT_HAS_JOURNAL)) {
    err = ext4_load_journal(sb, es, journal_devnum);
    ext4_fc_release_replay_state(sb);
    if (err < 0) goto out_free;
    // Loading left a result that is not negative, and the checks below expect the default again.
    err = -EINVAL;
  } else if (test_opt(sb, EXT4_MOUNT_NOLOAD) && !sb_rdonly(sb) &&
             ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_RECOVER)) {
    // Skipping a journal that still needs replay is allowed read-only. Writing on top of the
    // unreplayed state would make a later replay overwrite newer blocks.
    ext4_msg(sb, KERN_ERR, "required journal recovery suppressed and not mounted read-only");
    goto out_free;
  }
  if (!sbi->s_journal) {
    // Options that make sense only with a journal are refused instead of silently ignored. Only
    // explicit wishes count, so defaults from the record do no harm here.
    if (test_opt2(sb, EXT4_MOUNT2_EXPLICIT_JOURNAL_CHECKSUM)) {
      ext4_msg(sb, KERN_ERR, "can't mount with journal_checksum, fs mounted w/o journal");
      goto failed_journal;
    }
    if (test_opt(sb, EXT4_MOUNT_JOURNAL_ASYNC_COMMIT)) {
      ext4_msg(sb, KERN_ERR, "can't mount with journal_async_commit, fs mounted w/o journal");
      goto failed_journal;
    }
    if (sbi->s_commit_interval != EXT4_DEF_COMMIT_TICKS) {
      ext4_msg(sb, KERN_ERR, "can't mount with commit=%lu, fs mounted w/o journal",
               (unsigned long)(sbi->s_commit_interval / 100));
      goto failed_journal;
    }
    // The exclusive or leaves the data-mode bits that differ from the defaults, which means that
    // this mount asked for another mode.
    if (EXT4_MOUNT_DATA_FLAGS & (sbi->s_mount_opt ^ sbi->s_default_mount_opt)) {
      ext4_msg(sb, KERN_ERR, "can't mount with data=, fs mounted w/o journal");
      goto failed_journal;
    }
    sbi->s_default_mount_opt &= ~EXT4_MOUNT_JOURNAL_CHECKSUM;
    sbi->s_mount_opt &= ~(EXT4_MOUNT_JOURNAL_CHECKSUM | EXT4_MOUNT_DATA_FLAGS);
    sbi->s_default_mount_opt &= ~EXT4_MOUNT_DATA_FLAGS;
    sbi->s_mount_opt2 &= ~EXT4_MOUNT2_JOURNAL_FAST_COMMIT;
    // There is no journal whose recovery would have to be completed; the orphans are still cleaned
    // up below.
    needs_recovery = false;
  } else {
    // 34. the journal's features and the data mode
    journal_t *journal = sbi->s_journal;
    if (ext4_is_64bit(sb) && !jbd2_journal_set_features(journal, 0, 0, JBD2_FEATURE_INCOMPAT_64BIT)) {
      ext4_msg(sb, KERN_ERR, "Failed to set 64-bit journal feature");
      goto failed_journal;
    }
    if (!set_journal_csum_features(sb)) {
      ext4_msg(sb, KERN_ERR, "Failed to set journal checksum feature set");
      goto failed_journal;
    }
    if (test_opt2(sb, EXT4_MOUNT2_JOURNAL_FAST_COMMIT) &&
        !jbd2_journal_set_features(journal, 0, 0, JBD2_FEATURE_INCOMPAT_FAST_COMMIT)) {
      ext4_msg(sb, KERN_ERR, "Failed to set fast commit journal feature");
      goto failed_journal;
    }
    u32 mode = sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS;
    bool revoke = jbd2_journal_check_available_features(journal, 0, 0, JBD2_FEATURE_INCOMPAT_REVOKE);
    if (!mode) {
      // Ordered mode needs revoke records: without them replay could write an old metadata copy
      // over a block since reused for file data. A journal that lacks them gets full data
      // journaling, where the data passes through the journal too.
      mode = revoke ? EXT4_MOUNT_ORDERED_DATA : EXT4_MOUNT_JOURNAL_DATA;
      sbi->s_mount_opt |= mode;
      sbi->s_default_mount_opt |= mode;
    } else if (mode != EXT4_MOUNT_JOURNAL_DATA && !revoke) {
      ext4_msg(sb, KERN_ERR, "Journal does not support requested data journaling mode");
      goto failed_journal;
    }
    // Ordered mode promises that data is on disk before the commit block, and an asynchronous
    // commit does not wait for that. The test also applies to the default chosen just above.
    if (mode == EXT4_MOUNT_ORDERED_DATA && test_opt(sb, EXT4_MOUNT_JOURNAL_ASYNC_COMMIT)) {
      ext4_msg(sb, KERN_ERR, "can't mount with journal_async_commit in data=ordered mode");
      goto failed_journal;
    }
    ext4_set_journal_ioprio(journal, journal_ioprio);
    journal->j_submit_inode_data = ext4_journal_submit_inode_data_buffers;
    journal->j_finish_inode_data = ext4_journal_finish_inode_data_buffers;
  }
  // 35. attribute caches and verity
  if (!test_opt(sb, EXT4_MOUNT_NO_MBCACHE)) {
    sbi->s_xattr_block_cache = mb_cache_create(10);
    if (!sbi->s_xattr_block_cache) {
      ext4_msg(sb, KERN_ERR, "Failed to create ea_block_cache");
      goto failed_journal;
    }
    if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EA_INODE)) {
      sbi->s_xattr_inode_cache = mb_cache_create(10);
      if (!sbi->s_xattr_inode_cache) {
        ext4_msg(sb, KERN_ERR, "Failed to create ea_inode_cache");
        goto failed_journal;
      }
    }
  }
  if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_VERITY) && blocksize != PAGE_SIZE) {
    ext4_msg(sb, KERN_ERR, "Unsupported blocksize for fs-verity");
    goto failed_journal;
  }
  // 36. overhead
  sbi->s_overhead_clusters = es->s_overhead_clusters;
  // The recorded value is used only for bigalloc, where counting is slow, and only if it is
  // plausible. Elsewhere the sum is cheap and is made afresh.
  if (sbi->s_overhead_clusters > block_count || !ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC))
    sbi->s_overhead_clusters = 0;
  if (!sbi->s_overhead_clusters) {
    err = ext4_calculate_overhead(sb);
    // After a successful calculation err is 0, so from here on every failure has to set it before
    // jumping, or the mount would report success without a root.
    if (err) goto failed_journal;
  }
  // 37.
  sbi->s_rsv_conversion_wq = alloc_workqueue("ext4-rsv-conversion", WQ_MEM_RECLAIM | WQ_UNBOUND_POOLS, 1);
  if (!sbi->s_rsv_conversion_wq) {
    printk(KERN_ERR "EXT4-fs: failed to create workqueue\n");
    err = -ENOMEM;
    goto failed_mount;
  }
  // 38. the root
  root = __ext4_iget(sb, EXT4_ROOT_INO, EXT4_IGET_SPECIAL, "ext4_fill_super", __LINE__);
  if (IS_ERR(root)) {
    ext4_msg(sb, KERN_ERR, "get root inode failed");
    err = (int)PTR_ERR(root);
    root = nullptr;
    goto failed_mount;
  }
  if (!S_ISDIR(root->i_mode) || !root->i_blocks || !root->i_size) {
    ext4_msg(sb, KERN_ERR, "corrupt root inode, run e2fsck");
    // The reference from the lookup has not been passed on yet, so it is dropped here.
    iput(root);
    err = -EFSCORRUPTED;
    goto failed_mount;
  }
  sb->s_root = d_make_root(root);
  // d_make_root takes over the inode and drops it on failure too, so no iput follows.
  if (!sb->s_root) {
    ext4_msg(sb, KERN_ERR, "get root dentry failed");
    err = -ENOMEM;
    goto failed_mount;
  }
  // 39.
  err = ext4_setup_super(sb, es, sb_rdonly(sb));
  // A revision that is too new turns the mount read-only instead of failing it.
  if (err == -EROFS) {
    sb->s_flags |= SB_RDONLY;
  } else if (err) {
    goto failed_mount_root;
  }
  // 40.-41. The reserved pool holds back the metadata blocks write-back
  // allocates for delayed blocks without a claim of their own: extent-tree
  // blocks, and the indirect blocks of block-mapped files, which volumes
  // without extents need as much (without the pool, a write() that claimed
  // the last free clusters loses its data at write-back).
  {
    // 2 percent of the clusters, at most 4096: 100000 clusters reserve 2000, while 1000000 would
    // give 20000 and are capped.
    u64 r = (block_count >> sbi->s_cluster_bits) / 50;
    atomic64_set(&sbi->s_reserved_clusters, (s64)(r < 4096 ? r : 4096));
  }
  if (test_opt(sb, EXT4_MOUNT_BLOCK_VALIDITY)) {
    err = ext4_build_system_zone(sb);
    if (err) {
      ext4_msg(sb, KERN_ERR, "failed to initialize system zone (%d)", err);
      goto failed_mount_root;
    }
  }
  // 42. the multiblock allocator: per-group records and the buddy cache;
  // then the journal's commit callback, which gives freed blocks back to it.
  err = ext4_mb_mount_init(sb);
  if (err) {
    ext4_msg(sb, KERN_ERR, "failed to initialize mballoc (%d)", err);
    goto failed_mount_zone;
  }
  // Set only once the allocator exists, because a commit could otherwise hand freed blocks to
  // records that are not there.
  if (sbi->s_journal) sbi->s_journal->j_on_commit_done = ext4_journal_commit_callback;
  // 43. counters
  {
    // The group descriptors are the authority on free space; the totals in the record may be old
    // after a crash and are replaced by these sums.
    u64 free_clusters = ext4_sum_free_clusters(sb);
    u64 free_blocks = free_clusters * sbi->s_cluster_ratio;
    es->s_free_block_count_lo = (u32)free_blocks;
    es->s_free_block_count_hi = (u32)(free_blocks >> 32);
    u64 free_inodes = ext4_sum_free_inodes(sb), dirs = ext4_sum_used_dirs(sb);
    es->s_free_inode_count = (u32)free_inodes;
    ext4_superblock_checksum_set(sb);
    sbi->s_free_clusters_counter = (s64)free_clusters;
    sbi->s_free_inodes_counter = (s64)free_inodes;
    sbi->s_dirs_counter = (s64)dirs;
    sbi->s_dirty_clusters_counter = 0;
    sbi->s_retry_limit_counter = 0;
    // Set after all the counters. From now on each superblock write takes the free counts from
    // them.
    sbi->s_counters_ready = true;
  }
  // 44. flex groups, lazy init, the sysfs and proc files.
  if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG)) {
    err = ext4_fill_flex_info(sb);
    if (err) {
      ext4_msg(sb, KERN_ERR, "unable to initialize flex_bg meta info!");
      goto failed_mount_groups;
    }
  }
  err = ext4_register_li_request(sb, first_not_zeroed);
  if (err) goto failed_mount_groups;
  err = ext4_register_sysfs(sb);
  if (err) goto failed_mount_groups;
  // Remembers the device's write-error state as it is now, so that a later check can tell new
  // errors from old ones.
  sbi->s_bdev_wb_err = errseq_sample(&sb->s_bdev->bd_host_inode->i_mapping->wb_error_seq);
  // 45.
  ext4_orphan_cleanup(sb, es);
  // 46.
  if (needs_recovery) {
    // Follows the orphan clean-up, so recovery is declared complete only when the deletes and
    // truncates a crash interrupted have been dealt with.
    ext4_msg(sb, KERN_INFO, "recovery complete");
    err = ext4_mark_recovery_complete(sb, es);
    if (err) {
      // Undone here and not at the label, because the other jumps to it come from before the files
      // were registered.
      ext4_unregister_sysfs(sb);
      goto failed_mount_groups;
    }
  }
  // 47.
  if (test_opt(sb, EXT4_MOUNT_DISCARD) && !sb->s_bdev->bd_gendisk->queue->limits.discard_sectors_cap)
    ext4_msg(sb, KERN_WARNING, "mounting with \"discard\" option, but the device does not support discard");
  if (___ratelimit(&ext4_mount_msg_ratelimit, "ext4_fill_super")) {
    // Bounded, since the string in the record may lack a terminator.
    size_t stored = strnlen((const char *)es->s_mount_options, 64);
    const char *mode = "out journal";
    if (sbi->s_journal) {
      u32 data_mode = sbi->s_mount_opt & EXT4_MOUNT_DATA_FLAGS;
      mode = data_mode == EXT4_MOUNT_JOURNAL_DATA ? " journalled data mode"
             : data_mode == EXT4_MOUNT_ORDERED_DATA ? " ordered data mode"
                                                : " writeback data mode";
    }
    ext4_msg(sb, KERN_INFO, "mounted filesystem with%s. Opts: %.*s%s%s", mode, (int)stored,
             (const char *)es->s_mount_options, stored ? "; " : "", options ? options : "");
  }
  // 48.-49.
  if (es->s_error_count) mod_timer(&sbi->s_error_report_timer, jiffies + 300 * HZ);
  // Each class of message gets its own budget of 10 in 5 seconds, so a flood of warnings cannot
  // crowd out errors.
  ratelimit_record_init(&sbi->s_error_ratelimit, 5 * HZ, 10);
  ratelimit_record_init(&sbi->s_warning_ratelimit, 5 * HZ, 10);
  ratelimit_record_init(&sbi->s_message_ratelimit, 5 * HZ, 10);
  atomic_set(&sbi->s_warning_count, 0);
  atomic_set(&sbi->s_message_count, 0);
  kfree(data);
  return 0;

failed_mount_groups:
  ext4_unregister_li_request(sb);
  ext4_free_flex_groups(sbi);
  ext4_mb_mount_release(sb);
failed_mount_zone:
  ext4_release_system_zone(sb);
failed_mount_root:
  // The root goes while the journal and sbi still exist, since ext4_clear_inode reads both. dput
  // accepts null.
  dput(sb->s_root);
  // With no root set, the VFS does not call ext4_put_super for this superblock, so what is
  // released below is not released a second time.
  sb->s_root = nullptr;
failed_mount:
  ext4_msg(sb, KERN_ERR, "mount failed");
  if (sbi->s_rsv_conversion_wq) destroy_workqueue(sbi->s_rsv_conversion_wq);
  sbi->s_rsv_conversion_wq = nullptr;
failed_journal:
  // An error record in progress may be using the journal, so it is waited for before the journal
  // is destroyed.
  flush_work(&sbi->s_error_work);
  if (sbi->s_journal) {
    jbd2_journal_destroy(sbi->s_journal);
    sbi->s_journal = nullptr;
  }
  ext4_close_journal_bdev(sb);
out_free:
  rcu_barrier();
  // After a failed read only the first desc_read entries hold buffers; once all were read this
  // equals the full count.
  if (sbi->s_desc_buffers) sbi->s_desc_block_count = desc_read;
  release_instance(sb, sbi);
  kfree(data);
  return err;
}

// One entry point for all three types. The fill finds out through ext4_mounted_as under which name
// it was called and sets defaults and limits to match.
struct dentry *ext4_mount(struct fs_type *type, int flags, const char *dev_name, void *data) {
  return mount_bdev(type, flags, dev_name, data, ext4_fill_super);
}

struct fs_type ext4_fs_type = {
    .name = "ext4",
    .flags = fs_type_needs_device,
    .mount = ext4_mount,
    .kill_sb = kill_block_super,
};
struct fs_type ext3_fs_type = {
    .name = "ext3",
    .flags = fs_type_needs_device,
    .mount = ext4_mount,
    .kill_sb = kill_block_super,
};
struct fs_type ext2_fs_type = {
    .name = "ext2",
    .flags = fs_type_needs_device,
    .mount = ext4_mount,
    .kill_sb = kill_block_super,
};

// Start-up: the I/O-end wait queues and object caches, the sysfs and proc
// roots, the allocator, inode and fast-commit caches, then the three types;
// a failure undoes the steps before it.
int ext4_init_fs(void) {
  // Each label undoes the steps that succeeded before the jump, in reverse order, so a new step
  // needs its own label in the matching place.
  int err = -ENOMEM;
  if (ext4_writeback_setup()) return -ENOMEM;
  if (ext4_es_caches_create()) goto out_writeback;
  if (ext4_read_path_setup()) goto out_es;
  if (ext4_system_zone_cache_create()) goto out_read_path;
  err = ext4_init_sysfs();
  if (err) goto out_system_zone;
  // ext4_init_sysfs has overwritten err with 0, and the allocations that follow need the memory
  // error back.
  err = -ENOMEM;
  if (ext4_mb_caches_create()) goto out_sysfs;
  // Only the first EXT4_N_BLOCKS words of the object may be copied to or from user space directly.
  // The window starts at offset 0, so those words have to stay the first member of the structure.
  ext4_inode_cachep = kmem_cache_create_usercopy("ext4_inode_cache", sizeof(struct ext4_incore_inode), 0,
                                                 SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT, 0,
                                                 sizeof(u32) * EXT4_N_BLOCKS, ext4_inode_init_once);
  if (!ext4_inode_cachep) goto out_mb;
  if (ext4_fc_init_dentry_cache()) goto out_inode;
  // The two older names are extras: failing to register one is only a warning, and err is
  // overwritten by the next attempt. Only ext4 itself decides the outcome.
  err = register_filesystem(&ext3_fs_type);
  if (err) printk(KERN_WARNING "EXT4-fs: Unable to register as ext3 (%d)\n", err);
  err = register_filesystem(&ext2_fs_type);
  if (err) printk(KERN_WARNING "EXT4-fs: Unable to register as ext2 (%d)\n", err);
  err = register_filesystem(&ext4_fs_type);
  if (!err) return 0;
  // Reached only when ext4 could not be registered. Removing a type that never got in merely
  // returns an error, so both calls are made without a test.
  unregister_filesystem(&ext2_fs_type);
  unregister_filesystem(&ext3_fs_type);
  ext4_fc_destroy_dentry_cache();
out_inode:
  kmem_cache_destroy(ext4_inode_cachep);
  ext4_inode_cachep = nullptr;
out_mb:
  ext4_mb_caches_destroy();
out_sysfs:
  ext4_exit_sysfs();
out_system_zone:
  ext4_system_zone_cache_destroy();
out_read_path:
  ext4_read_path_teardown();
out_es:
  ext4_es_caches_destroy();
out_writeback:
  ext4_writeback_teardown();
  return err;
}

}  // namespace

// Runs during boot at the filesystem stage, so the types are known by the time the root filesystem
// is mounted.
fs_initcall(ext4_init_fs);
