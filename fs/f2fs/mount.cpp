// f2fs: registration of the filesystem type with its object caches and bio
// set, the mount of a block device step by step with the undo ladder, and
// the superblock operations that act on the whole filesystem: sync, freeze,
// statfs, remount, the options shown, unmount and the release of an
// instance.
#include "f2fs.h"
#include "crypto/hash.h"
#include "nolvo/bdev.h"
#include "nolvo/bio.h"
#include "nolvo/buffer_head.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs_attr.h"
#include "nolvo/fs_super.h"
#include "nolvo/gendisk.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kdev_t.h"
#include "nolvo/kernel.h"
#include "nolvo/mm_util.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/seq_file.h"
#include "nolvo/shrinker.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/writeback.h"

namespace {

constexpr u32 RESERVED_NODES = 3;  // the node, metadata and root inodes' ids

}  // namespace

struct bio_set f2fs_bioset;

// ---- the services the mount calls that come later ------------------------------------------------------

// ---- the instance ------------------------------------------------------------------------------------------

// A zeroed instance on the device with its locks, lists and caches' bookkeeping set up.
f2fs_instance *f2fs_instance_create(struct bdev *bdev) {
  f2fs_instance *fs = (f2fs_instance *)kzalloc(sizeof(*fs), GFP_KERNEL);
  if (!fs) return nullptr;
  fs->bdev = bdev;
  bdevname(bdev, fs->devname);
  spin_lock_init(&fs->stat_lock);
  spin_lock_init(&fs->inode_kind_lock);
  spin_lock_init(&fs->cp_flags_lock);
  mutex_init(&fs->cp_mutex);
  mutex_init(&fs->flush_lock);
  init_rwsem(&fs->cp_rwsem);
  init_rwsem(&fs->sb_lock);
  init_rwsem(&fs->quota_sem);
  init_rwsem(&fs->io_order_lock);
  init_rwsem(&fs->node_write);
  init_rwsem(&fs->node_change);
  init_rwsem(&fs->gc_lock);
  init_rwsem(&fs->pin_sem);
  atomic_set(&fs->sync_node_writers, 0);
  f2fs_init_fsync_node_tracking(fs);
  mutex_init(&fs->writepages);
  atomic_set(&fs->data_sync_writers, 0);
  init_waitqueue_head(&fs->cp_wait);
  INIT_LIST_HEAD(&fs->fs_list);
  mutex_init(&fs->umount_mutex);
  spin_lock_init(&fs->iostat_lock);
  fs->iostat_period_ms = 3000;
  fs->cp_interval = 60;
  fs->idle_interval = 5;
  fs->cp_disable_interval = 5;
  f2fs_extent_cache_setup(fs);
  f2fs_inode_lists_setup(fs);
  f2fs_ino_lists_setup(fs);
  return fs;
}

namespace {

// The further devices of a volume are opened as the superblock opened its own: exclusively, and for
// writing unless the mount is read-only.
unsigned int device_open_mode(f2fs_instance *fs) {
  return (fs->vfs_super && fs->vfs_super->s_bdev_mode ? fs->vfs_super->s_bdev_mode : BDEV_MODE_READ) | BDEV_MODE_EXCL;
}

void close_devices(f2fs_instance *fs) {
  if (!fs->devices) return;
  // Entry 0 is the mounted device itself.
  for (u32 i = 1; i < fs->device_count; i++)
    if (fs->devices[i].bdev) blkdev_put(fs->devices[i].bdev, device_open_mode(fs));
  kfree(fs->devices);
  fs->devices = nullptr;
  fs->device_count = 0;
}

// Step 15: the devices the record lists; none for a single-device volume.
int scan_devices(f2fs_instance *fs) {
  const f2fs_disk_super *raw = fs->super_record;
  if (!raw->devices[0].path[0]) return 0;
  fs->devices = (f2fs_device_info *)kcalloc(MAX_DEVICES, sizeof(f2fs_device_info), GFP_KERNEL);
  if (!fs->devices) return -ENOMEM;
  u32 end = 0;
  for (u32 i = 0; i < MAX_DEVICES && raw->devices[i].path[0]; i++) {
    f2fs_device_info *d = &fs->devices[i];
    memcpy(d->path, raw->devices[i].path, sizeof(d->path));
    d->path[sizeof(d->path) - 1] = 0;
    d->total_segments = raw->devices[i].total_segments;
    if (i == 0) {
      d->start_blk = 0;
      d->end_blk = raw->segment0_blkaddr + d->total_segments * BLOCKS_PER_SEG - 1;
      d->bdev = fs->bdev;
    } else {
      d->start_blk = end + 1;
      d->end_blk = d->start_blk + d->total_segments * BLOCKS_PER_SEG - 1;
      d->bdev = blkdev_get_by_path(d->path, device_open_mode(fs), fs);
      if (IS_ERR(d->bdev)) {
        int err = (int)PTR_ERR(d->bdev);
        d->bdev = nullptr;
        return err;
      }
    }
    end = d->end_blk;
    fs->device_count++;
    f2fs_sb_printk(fs, KERN_INFO "Mount Device [%2d]: %20s, %8u, %8x - %8x", (int)i, d->path, d->total_segments,
                   d->start_blk, d->end_blk);
  }
  f2fs_sb_printk(fs, KERN_INFO "IO Block Size: %8d KB", 4 << fs->opts.io_bits);
  return 0;
}

// True when the single device, or any device of the list, is read-only.
bool any_device_read_only(f2fs_instance *fs) {
  if (!fs->device_count) return bdev_read_only(fs->bdev);
  for (u32 i = 0; i < fs->device_count; i++)
    if (bdev_read_only(fs->devices[i].bdev)) return true;
  return false;
}

// Steps 18 and 19, also run by remount.
void limit_reserves(f2fs_instance *fs) {
  if (f2fs_test_opt(fs, OPT_RESERVE_ROOT)) {
    const u32 limit = min(fs->user_block_count / 8, fs->user_block_count - fs->reserved_blocks);
    if (fs->opts.root_reserve > limit) {
      fs->opts.root_reserve = limit;
      f2fs_sb_printk(fs, KERN_INFO "Reduce reserved blocks for root = %u", limit);
    }
  } else if (fs->opts.reserve_uid || fs->opts.reserve_gid) {
    f2fs_sb_printk(fs, KERN_INFO "Ignore s_resuid=%u, s_resgid=%u w/o reserve_root", fs->opts.reserve_uid,
                   fs->opts.reserve_gid);
  }
  if (fs->opts.unusable_cap_percent) {
    const u32 n = fs->opts.unusable_cap_percent;
    fs->opts.unusable_cap_blocks = n == 100 ? fs->user_block_count : (fs->user_block_count / 100) * n;
    f2fs_sb_printk(fs, KERN_INFO "Adjust unusable cap for checkpoint=disable = %u / %u%%",
                   fs->opts.unusable_cap_blocks, n);
  }
}

// The parts of an instance after its managers, in the order the undo ladder and put_super free them.
void free_record_and_instance(struct super_block *sb, f2fs_instance *fs) {
  f2fs_xattr_entry_cache_destroy(fs);
  f2fs_io_align_pool_teardown(fs);
  f2fs_destroy_write_io(fs);
  kfree(fs->mount_text);
  fs->mount_text = nullptr;
  kfree(fs->super_record);
  if (fs->checksum_driver && !IS_ERR(fs->checksum_driver)) crypto_free_shash(fs->checksum_driver);
  sb->s_fs_private = nullptr;
  kfree(fs);
}

void release_internal_inode(struct inode **slot, bool bad) {
  if (!*slot) return;
  f2fs_instance *fs = F2FS_SB((*slot)->i_sb);
  const bool node = *slot == fs->node_inode, meta = *slot == fs->meta_data_inode;
  if (bad) make_bad_inode(*slot);
  iput(*slot);
  *slot = nullptr;
  // The mappings went with their inodes: no one may reach them afterwards.
  if (node && fs->nm) fs->nm->node_mapping = nullptr;
  if (meta) fs->meta_mapping = nullptr;
}

}  // namespace

// A checkpoint with the unmount reason when the instance is dirty or its pack lacks the unmount flag.
static void unmount_checkpoint(f2fs_instance *fs) {
  if (sb_rdonly(fs->vfs_super) || (!f2fs_is_state(fs, SBI_IS_DIRTY) && f2fs_cp_flag(fs, CP_UMOUNT))) return;
  const f2fs_cp_request req = {CP_REASON_UMOUNT, 0, 0, 0};
  down_write(&fs->gc_lock);
  f2fs_run_checkpoint(fs, &req);
  up_write(&fs->gc_lock);
}

// ---- the mount -----------------------------------------------------------------------------------------------

namespace {

// What one attempt of the mount hands to the next: a roll-forward that failed (but for want of
// memory) gets one more attempt that skips recovery and marks the volume for fsck.
struct mount_retry {
  int budget = 1;
  bool need_fsck = false;
  bool skip_recovery = false;
};

// The extra reserved segments the io_bits option needs to clean one section in the worst case; 0,
// or -ENOSPC when the user blocks cannot hold them.
int reserve_io_align_segments(f2fs_instance *fs) {
  if (!fs->opts.io_bits) return 0;
  const u32 io_size = 1u << fs->opts.io_bits;
  const u32 sec_blocks = BLOCKS_PER_SEG * fs->segs_per_sec;
  const u32 avg_valid = sec_blocks / io_size;
  // An I/O unit no larger than the average valid blocks of a section needs nothing more.
  const u32 ratio = io_size / avg_valid;
  const u32 wanted = ratio > 1 ? (ratio - 1) * fs->sm->reserved_segments : 0;
  const u64 used = (u64)fs->current_reserved_blocks + fs->opts.root_reserve;
  const u32 avail = fs->user_block_count > used ? (u32)(fs->user_block_count - used) : 0;
  if ((u64)wanted * BLOCKS_PER_SEG > avail) {
    f2fs_sb_printk(fs, KERN_ERR "IO align feature can't grab additional reserved segment: %u, available segments: %u",
                   wanted, avail / BLOCKS_PER_SEG);
    return -ENOSPC;
  }
  fs->sm->additional_reserved_segments = wanted;
  f2fs_sb_printk(fs, KERN_INFO "IO align feature needs additional reserved segment: %u", wanted);
  return 0;
}

int fill_attempt(struct super_block *sb, void *data, mount_retry *retry) {
  // 1.
  f2fs_instance *fs = f2fs_instance_create(sb->s_bdev);
  if (!fs) return -ENOMEM;
  sb->s_fs_private = fs;
  fs->vfs_super = sb;
  fs->read_only = sb_rdonly(sb);
  bool recovery = false;
  int err;
  struct inode *root;

  // 2.
  fs->checksum_driver = crypto_alloc_shash("crc32", 0, 0);
  if (IS_ERR(fs->checksum_driver)) {
    f2fs_sb_printk(fs, KERN_ERR "Cannot load crc32 driver.");
    err = (int)PTR_ERR(fs->checksum_driver);
    goto free_instance;
  }
  // 3.
  if (!sb_set_blocksize(sb, BLKSIZE)) {
    f2fs_sb_printk(fs, KERN_ERR "unable to set blocksize");
    err = -EINVAL;
    goto free_instance;
  }
  // 4.-5.
  err = f2fs_read_super_copies(fs, &recovery);
  if (err) goto free_instance;
  if (f2fs_has_feature(fs, FEAT_INODE_CHKSUM))
    fs->checksum_seed = f2fs_chksum(fs, 0xFFFFFFFFu, fs->super_record->uuid, sizeof(fs->super_record->uuid));
  // 6.
  f2fs_default_options(fs);
  if (data) {
    fs->mount_text = kstrdup((const char *)data, GFP_KERNEL);
    if (!fs->mount_text) {
      err = -ENOMEM;
      goto free_options;
    }
  }
  err = f2fs_parse_options(fs, fs->mount_text, false, sb_rdonly(sb));
  if (err) goto free_options;
  // The options own the filesystem's lazy-time flag: on by default, off with nolazytime.
  if (fs->opts.lazytime)
    sb->s_flags |= SB_LAZYTIME;
  else
    sb->s_flags &= ~SB_LAZYTIME;
  // 7.
  sb->s_maxbytes = (loff_t)FILE_BLOCK_LIMIT * BLKSIZE;
  sb->s_max_links = 0xFFFFFFFFu;
  if (f2fs_has_feature(fs, FEAT_CASEFOLD)) {
    f2fs_sb_printk(fs, KERN_ERR "Filesystem with casefold feature cannot be mounted without CONFIG_UNICODE");
    err = -EINVAL;
    goto free_options;
  }
  sb->s_time_granularity = 1;
  sb->s_magic = SUPER_MAGIC;
  memcpy(sb->s_uuid, fs->super_record->uuid, sizeof(sb->s_uuid));
  if (f2fs_test_opt(fs, OPT_POSIX_ACL))
    sb->s_flags |= SB_POSIXACL;
  else
    sb->s_flags &= ~SB_POSIXACL;
  sb->s_iflags |= SB_I_CGROUPWB;  // write-back kept per control group
  // 8.
  sb->s_op = &f2fs_super_ops;
  sb->s_export_op = &f2fs_export_ops;
  sb->s_xattr_handlers = f2fs_xattr_handlers;
  // 9.
  f2fs_init_geometry(fs);
  f2fs_set_state(fs, SBI_POR_DOING);
  err = f2fs_init_write_io(fs);
  if (err) goto free_write_io;
  f2fs_clear_state(fs, SBI_NEED_FSCK);
  // 10.: the pool of filler pages that complete bios to whole I/O units.
  err = f2fs_io_align_pool_setup(fs);
  if (err) goto free_write_io;
  // 11.
  err = f2fs_xattr_entry_cache_setup(fs);
  if (err) goto free_write_io;
  // 12.
  fs->meta_data_inode = f2fs_get_inode(sb, fs->meta_ino);
  if (IS_ERR(fs->meta_data_inode)) {
    f2fs_sb_printk(fs, KERN_ERR "Failed to read F2FS meta data inode");
    err = (int)PTR_ERR(fs->meta_data_inode);
    fs->meta_data_inode = nullptr;
    goto free_write_io;
  }
  // 13.
  err = f2fs_load_checkpoint(fs);
  if (err) {
    f2fs_sb_printk(fs, KERN_ERR "Failed to get valid F2FS checkpoint");
    goto free_meta_inode;
  }
  // 14.
  if (f2fs_cp_flag(fs, CP_QUOTA_NEED_FSCK)) f2fs_set_state(fs, SBI_QUOTA_NEED_REPAIR);
  if (f2fs_cp_flag(fs, CP_DISABLED_QUICK)) {
    f2fs_set_state(fs, SBI_CP_DISABLED_QUICK);
    fs->cp_disable_interval = 1;
  }
  if (f2fs_cp_flag(fs, CP_FSCK)) f2fs_set_need_fsck(fs);
  // 15.
  err = scan_devices(fs);
  if (err) {
    f2fs_sb_printk(fs, KERN_ERR "Failed to find devices");
    goto free_devices;
  }
  // 16.
  err = f2fs_start_post_read_workqueue(fs);
  if (err) {
    f2fs_sb_printk(fs, KERN_ERR "Failed to initialize post read workqueue");
    goto free_devices;
  }
  // 17.
  fs->nodes_in_use = fs->cp_image->valid_node_count;
  fs->inodes_in_use = fs->cp_image->valid_inodes;
  fs->user_block_count = (u32)fs->cp_image->user_block_count;
  fs->blocks_in_use = (u32)fs->cp_image->valid_user_blocks;
  fs->blocks_in_use_at_cp = fs->blocks_in_use;
  fs->reserved_blocks = 0;
  fs->current_reserved_blocks = 0;
  // 18.-19.
  limit_reserves(fs);
  // 20.: the lists and the fsync-node bookkeeping were set up with the instance.
  // 21.
  err = f2fs_build_segment_manager(fs);
  if (err) {
    f2fs_sb_printk(fs, KERN_ERR "Failed to initialize F2FS segment manager (%d)", err);
    goto free_segment_manager;
  }
  err = f2fs_node_manager_setup(fs);
  if (err) {
    f2fs_sb_printk(fs, KERN_ERR "Failed to initialize F2FS node manager (%d)", err);
    goto free_node_manager;
  }
  // 22.
  err = reserve_io_align_segments(fs);
  if (err) goto free_node_manager;
  // 23.: the kilobytes written over the volume's life come back from the hot node log's journal
  // when the pack carries node summaries.
  fs->sectors_written_at_mount = f2fs_device_sectors_written(fs);
  if (f2fs_cp_flag(fs, CP_UMOUNT) || f2fs_cp_flag(fs, CP_FASTBOOT))
    fs->written_kbytes = fs->sm->cursegs[CURSEG_HOT_NODE].journal->info.written_kbytes;
  // 24.
  f2fs_gc_manager_setup(fs);
  err = f2fs_stat_info_create(fs);
  if (err) goto free_node_manager;
  // 25.
  fs->node_inode = f2fs_get_inode(sb, fs->node_ino);
  if (IS_ERR(fs->node_inode)) {
    f2fs_sb_printk(fs, KERN_ERR "Failed to read node inode");
    err = (int)PTR_ERR(fs->node_inode);
    fs->node_inode = nullptr;
    goto free_statistics;
  }
  // 26.
  root = f2fs_get_inode(sb, fs->root_ino);
  if (IS_ERR(root)) {
    f2fs_sb_printk(fs, KERN_ERR "Failed to read root inode");
    err = (int)PTR_ERR(root);
    goto free_node_inode;
  }
  if (!S_ISDIR(root->i_mode) || !root->i_blocks || !root->i_size || !root->i_nlink) {
    iput(root);
    err = -EINVAL;
    goto free_node_inode;
  }
  sb->s_root = d_make_root(root);
  if (!sb->s_root) {
    err = -ENOMEM;
    goto free_node_inode;
  }
  // 27.
  err = f2fs_register_sysfs(fs);
  if (err) goto free_root;
  // 28.
  err = f2fs_replay_orphans(fs);
  if (err) goto free_meta;
  // 29.
  if (!f2fs_cp_flag(fs, CP_DISABLED)) {
    if (!f2fs_test_opt(fs, OPT_DISABLE_ROLL_FORWARD) && !f2fs_test_opt(fs, OPT_NORECOVERY)) {
      if (any_device_read_only(fs)) {
        if (f2fs_cp_flag(fs, CP_UMOUNT)) {
          f2fs_sb_printk(fs, KERN_INFO "write access unavailable, skipping recovery");
        } else {
          f2fs_sb_printk(fs, KERN_ERR "Need to recover fsync data, but write access unavailable");
          err = -EROFS;
          goto free_meta;
        }
      } else {
        if (retry->need_fsck) f2fs_set_need_fsck(fs);
        if (!retry->skip_recovery) {
          err = f2fs_roll_forward(fs, false);
          if (err < 0) {
            f2fs_sb_printk(fs, KERN_ERR "Cannot recover all fsync data errno=%d", err);
            retry->need_fsck = true;
            retry->skip_recovery = err != -ENOMEM && retry->budget;
            goto free_meta;
          }
        }
        err = 0;
      }
    } else {
      // Only the answer "data would need recovery" matters here; a chain that cannot be read is
      // what these options leave alone.
      err = f2fs_roll_forward(fs, true);
      if (!sb_rdonly(sb) && err > 0) {
        f2fs_sb_printk(fs, KERN_ERR "Need to recover fsync data");
        err = -EINVAL;
        goto free_meta;
      }
      err = 0;
    }
  }
  // 30.
  f2fs_init_atgc_log(fs);
  f2fs_clear_state(fs, SBI_POR_DOING);
  // 31.: checkpoints disabled or enabled as the options ask.  Disabling refuses a read-only
  // filesystem; enabling there writes nothing (the checkpoint refuses), the next read-write mount or
  // remount does.
  if (f2fs_test_opt(fs, OPT_DISABLE_CHECKPOINT)) {
    err = f2fs_pause_checkpoints(fs);
    if (err) goto sync_and_free_meta;
  } else if (f2fs_cp_flag(fs, CP_DISABLED)) {
    f2fs_resume_checkpoints(fs);
  }
  // 32.
  if (!sb_rdonly(sb) && fs->opts.background_gc != BGGC_MODE_OFF) {
    err = f2fs_gc_thread_start(fs);
    if (err) goto sync_and_free_meta;
  }
  // 33.: a damaged copy is rewritten from the valid one; a read-only volume only notes that it must
  // be (the rewrite refuses with -30 and sets the flag).
  kfree(fs->mount_text);
  fs->mount_text = nullptr;
  if (recovery) {
    const int ret = f2fs_rewrite_superblock(fs, true);
    f2fs_sb_printk(fs, KERN_INFO "Try to recover %dth superblock, ret: %d", fs->valid_super_index ? 1 : 2, ret);
  }
  // 34.
  f2fs_shrinker_add_fs(fs);
  // 35.
  if (f2fs_main_segs(fs) <= 8192) {
    fs->opts.alloc_mode = ALLOC_MODE_REUSE;
    if (fs->dcc) fs->dcc->discard_granularity = 1;
    fs->sm->ipu_policy = 1u << 0;  // in place, always
  }
  fs->readdir_ra = 1;
  // 36.
  f2fs_sb_printk(fs, KERN_NOTICE "Mounted with checkpoint version = %llx",
                 (unsigned long long)fs->cp_image->cp_version);
  f2fs_note_event_time(fs, f2fs_event::checkpoint);
  f2fs_note_event_time(fs, f2fs_event::request);  // the discard and cleaning clocks with it
  f2fs_clear_state(fs, SBI_CP_DISABLED_QUICK);
  return 0;

sync_and_free_meta:
  sync_filesystem(sb);
  retry->skip_recovery = false;
free_meta:
  truncate_inode_pages(fs->meta_data_inode->i_mapping, 0);
  f2fs_remove_sysfs_and_proc(fs);
free_root:
  dput(sb->s_root);
  sb->s_root = nullptr;
free_node_inode:
  f2fs_ino_lists_clear(fs, true);
  release_internal_inode(&fs->node_inode, false);
free_statistics:
  f2fs_stat_info_release(fs);
free_node_manager:
  evict_inodes(sb);
  f2fs_node_manager_teardown(fs);
free_segment_manager:
  f2fs_destroy_segment_manager(fs);
  f2fs_release_post_read_workqueue(fs);
free_devices:
  close_devices(fs);
  kvfree(fs->cp_image);
  fs->cp_image = nullptr;
free_meta_inode:
  release_internal_inode(&fs->meta_data_inode, true);
  evict_inodes(sb);
  f2fs_extent_cache_shrink(fs, ~0u);  // the runs evicted inodes left behind
  xa_destroy(&fs->ec.tree_index);
free_write_io:
free_options:
free_instance:
  free_record_and_instance(sb, fs);
  return err;
}

}  // namespace

int f2fs_fill_instance(struct super_block *sb, void *data, int silent) {
  (void)silent;
  mount_retry retry;
  for (;;) {
    const int err = fill_attempt(sb, data, &retry);
    if (!err || !retry.skip_recovery || !retry.budget) return err;
    // Once: the volume is mounted again without recovery and marked for fsck.
    retry.budget--;
    shrink_dcache_sb(sb);
  }
}

// ---- superblock operations --------------------------------------------------------------------------------

int f2fs_sync_instance(struct super_block *sb, int wait) {
  f2fs_instance *fs = F2FS_SB(sb);
  if (f2fs_checkpoint_error(fs) || f2fs_is_state(fs, SBI_CP_DISABLED)) return 0;
  if (f2fs_is_state(fs, SBI_POR_DOING)) return -EAGAIN;
  if (!wait || sb_rdonly(sb)) return 0;
  f2fs_cp_request req = {};
  req.reason = f2fs_is_state(fs, SBI_IS_CLOSE)         ? CP_REASON_UMOUNT
               : f2fs_test_opt(fs, OPT_FASTBOOT) ? CP_REASON_FASTBOOT
                                                 : CP_REASON_SYNC;
  down_write(&fs->gc_lock);
  int err = f2fs_run_checkpoint(fs, &req);
  up_write(&fs->gc_lock);
  return err;
}

int f2fs_freeze_instance(struct super_block *sb) {
  f2fs_instance *fs = F2FS_SB(sb);
  if (sb_rdonly(sb)) return 0;
  if (f2fs_checkpoint_error(fs)) return -EIO;
  if (f2fs_is_state(fs, SBI_IS_DIRTY)) return -EINVAL;
  return 0;
}

int f2fs_unfreeze_instance(struct super_block *sb) {
  (void)sb;
  return 0;
}

int f2fs_report_statfs(struct dentry *dentry, struct statfs_record *buf) {
  struct super_block *sb = dentry->d_sb;
  f2fs_instance *fs = F2FS_SB(sb);
  const f2fs_disk_super *raw = fs->super_record;
  memset(buf, 0, sizeof(*buf));
  buf->f_type = SUPER_MAGIC;
  buf->f_bsize = BLKSIZE;
  buf->f_blocks = (u32)(raw->block_count - raw->segment0_blkaddr);
  u64 free = 0;
  u32 used = fs->blocks_in_use + fs->current_reserved_blocks;
  if (fs->user_block_count > used) free = fs->user_block_count - used;
  free = free > fs->unusable_blocks ? free - fs->unusable_blocks : 0;
  buf->f_bfree = free;
  buf->f_bavail = free > fs->opts.root_reserve ? free - fs->opts.root_reserve : 0;
  const u64 avail_nodes = fs->node_capacity > RESERVED_NODES ? fs->node_capacity - RESERVED_NODES : 0;
  if (avail_nodes > fs->user_block_count) {
    buf->f_files = fs->user_block_count;
    buf->f_ffree = buf->f_bavail;
  } else {
    buf->f_files = avail_nodes;
    const u64 free_nodes = avail_nodes > fs->nodes_in_use ? avail_nodes - fs->nodes_in_use : 0;
    buf->f_ffree = min(free_nodes, buf->f_bavail);
  }
  buf->f_namelen = 255;
  const u32 major = MAJOR(sb->s_dev), minor = MINOR(sb->s_dev);
  buf->f_fsid[0] = (minor & 0xFF) | (major << 8) | ((minor & ~0xFFu) << 12);
  buf->f_fsid[1] = 0;
  return 0;
}

int f2fs_remount_instance(struct super_block *sb, int *flags, char *data) {
  f2fs_instance *fs = F2FS_SB(sb);
  // 1.
  const f2fs_mount_options saved = fs->opts;
  const unsigned int saved_flags = sb->s_flags;
  const bool to_rw = !(*flags & SB_RDONLY), was_ro = sb_rdonly(sb);
  bool gc_stopped = false, gc_started = false;
  // 2.
  if (to_rw && f2fs_is_state(fs, SBI_NEED_SB_WRITE)) {
    int e = f2fs_rewrite_superblock(fs, false);
    f2fs_sb_printk(fs, KERN_INFO "Try to recover all the superblocks, ret: %d", e);
    if (!e) f2fs_clear_state(fs, SBI_NEED_SB_WRITE);
  }
  // 3.
  f2fs_default_options(fs);
  // The options are judged against the state after the remount: quota volumes stay read-only.
  int err = f2fs_parse_options(fs, data, true, !to_rw);
  if (err) goto restore;
  // 4.
  if (was_ro && !to_rw) goto done;
  // A device that is itself read-only is never written.
  if (was_ro && any_device_read_only(fs)) {
    err = -EROFS;
    goto restore;
  }
  // 5.
  if (f2fs_test_opt(fs, OPT_ATGC) != ((saved.option_bits & OPT_ATGC) != 0)) {
    f2fs_sb_printk(fs, KERN_WARNING "switch atgc option is not allowed");
    err = -EINVAL;
    goto restore;
  }
  if (f2fs_test_opt(fs, OPT_EXTENT_CACHE) != ((saved.option_bits & OPT_EXTENT_CACHE) != 0)) {
    f2fs_sb_printk(fs, KERN_WARNING "switch extent_cache option is not allowed");
    err = -EINVAL;
    goto restore;
  }
  if (!fs->opts.io_bits != !saved.io_bits) {
    f2fs_sb_printk(fs, KERN_WARNING "switch io_bits option is not allowed");
    err = -EINVAL;
    goto restore;
  }
  // 6.
  if (!to_rw && f2fs_test_opt(fs, OPT_DISABLE_CHECKPOINT)) {
    f2fs_sb_printk(fs, KERN_WARNING "disabling checkpoint not compatible with read-only");
    err = -EINVAL;
    goto restore;
  }
  // 7. The cleaning thread runs only read-write and with background_gc not off.
  if (!to_rw || fs->opts.background_gc == BGGC_MODE_OFF) {
    if (fs->gc_thread) {
      f2fs_gc_thread_stop(fs);
      gc_stopped = true;
    }
  } else if (!fs->gc_thread) {
    err = f2fs_gc_thread_start(fs);
    if (err) goto restore;
    gc_started = true;
  }
  // 8.
  if ((!to_rw && !was_ro) || fs->opts.whint_mode != saved.whint_mode) {
    sync_inodes_sb(sb);
    f2fs_set_state(fs, SBI_IS_DIRTY);
    f2fs_set_state(fs, SBI_IS_CLOSE);
    f2fs_sync_instance(sb, 1);
    f2fs_clear_state(fs, SBI_IS_CLOSE);
  }
  // 9.
  if (f2fs_test_opt(fs, OPT_DISABLE_CHECKPOINT) != ((saved.option_bits & OPT_DISABLE_CHECKPOINT) != 0)) {
    if (f2fs_test_opt(fs, OPT_DISABLE_CHECKPOINT)) {
      err = f2fs_pause_checkpoints(fs);
      if (err) goto restore_gc;
    } else {
      f2fs_resume_checkpoints(fs);
    }
  }
  // 10.
  if (!to_rw || !f2fs_test_opt(fs, OPT_FLUSH_MERGE)) {
    f2fs_clear_opt(fs, OPT_FLUSH_MERGE);
    f2fs_stop_flush_thread(fs, false);
  } else {
    err = f2fs_start_flush_thread(fs);
    if (err) goto restore_gc;
  }
done:
  fs->read_only = !to_rw;
  // 11.
  if (f2fs_test_opt(fs, OPT_POSIX_ACL))
    sb->s_flags |= SB_POSIXACL;
  else
    sb->s_flags &= ~SB_POSIXACL;
  limit_reserves(fs);
  if (fs->opts.lazytime)
    *flags |= SB_LAZYTIME;
  else
    *flags &= ~SB_LAZYTIME;
  return 0;
restore_gc:
  // 12.
  if (gc_stopped) {
    if (f2fs_gc_thread_start(fs)) f2fs_sb_printk(fs, KERN_WARNING "background gc thread has stopped");
  } else if (gc_started) {
    f2fs_gc_thread_stop(fs);
  }
restore:
  // 13.
  fs->opts = saved;
  sb->s_flags = saved_flags;
  return err;
}

int f2fs_show_options_slot(struct seq_file *seq, struct dentry *root) {
  f2fs_instance *fs = F2FS_SB(root->d_sb);
  char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  buf[0] = 0;
  f2fs_show_options(fs, buf, PAGE_SIZE, sb_rdonly(root->d_sb));
  seq_puts(seq, buf);
  kfree(buf);
  return 0;
}

void f2fs_kill_instance(struct super_block *sb) {
  if (sb->s_root) {
    f2fs_instance *fs = F2FS_SB(sb);
    f2fs_set_state(fs, SBI_IS_CLOSE);
    f2fs_gc_thread_stop(fs);
    f2fs_end_discard_thread(fs);
    unmount_checkpoint(fs);
    if (f2fs_is_state(fs, SBI_IS_RECOVERED) && sb_rdonly(sb)) sb->s_flags &= ~SB_RDONLY;
  }
  kill_block_super(sb);
}

void f2fs_release_instance(struct super_block *sb) {
  f2fs_instance *fs = F2FS_SB(sb);
  if (!fs) return;
  // 1.-2.
  f2fs_remove_sysfs_and_proc(fs);
  mutex_lock(&fs->umount_mutex);
  // 3.
  unmount_checkpoint(fs);
  // 4.
  const bool dropped = f2fs_discard_on_unmount(fs);
  // 5. Every free block was discarded: a last checkpoint says so, so that the next mount finds no
  // discard candidates.
  if ((f2fs_discard_supported(fs) || f2fs_has_feature(fs, FEAT_BLKZONED)) && !fs->discard_block_count && !dropped) {
    const f2fs_cp_request req = {CP_REASON_UMOUNT | CP_REASON_TRIMMED, 0, 0, 0};
    down_write(&fs->gc_lock);
    f2fs_run_checkpoint(fs, &req);
    up_write(&fs->gc_lock);
  }
  // 6.
  f2fs_ino_lists_clear(fs, true);
  f2fs_shrinker_remove_fs(fs);
  mutex_unlock(&fs->umount_mutex);
  // 7.-8.
  f2fs_flush_all_merged_bios(fs);
  f2fs_drain_page_count(fs, F2FS_WB_CP_DATA);
  if (WARN_ON(fs->fsync_node_count)) f2fs_set_need_fsck(fs);
  // 9.
  release_internal_inode(&fs->node_inode, false);
  release_internal_inode(&fs->meta_data_inode, false);
  evict_inodes(sb);
  f2fs_stat_info_release(fs);
  xa_destroy(&fs->ec.tree_index);
  f2fs_node_manager_teardown(fs);
  f2fs_destroy_segment_manager(fs);
  f2fs_release_post_read_workqueue(fs);
  kvfree(fs->cp_image);
  fs->cp_image = nullptr;
  close_devices(fs);
  free_record_and_instance(sb, fs);
}

// ---- registration ------------------------------------------------------------------------------------------

namespace {

struct dentry *f2fs_mount_device(struct fs_type *type, int flags, const char *dev_name, void *data) {
  return mount_bdev(type, flags, dev_name, data, f2fs_fill_instance);
}

}  // namespace

struct fs_type f2fs_fs_type = {
    .name = "f2fs",
    .flags = fs_type_needs_device,
    .mount = f2fs_mount_device,
    .kill_sb = f2fs_kill_instance,
};

int f2fs_ino_entry_cache_create() {
  f2fs_ino_entry_cache =
      kmem_cache_create("f2fs_ino_entry", sizeof(f2fs_ino_entry), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
  return f2fs_ino_entry_cache ? 0 : -ENOMEM;
}

void f2fs_ino_entry_cache_destroy() {
  kmem_cache_destroy(f2fs_ino_entry_cache);
  f2fs_ino_entry_cache = nullptr;
}

int f2fs_module_init() {
  int err = f2fs_inode_cache_create();
  if (err) return err;
  err = f2fs_create_node_caches();
  if (err) goto inode_cache;
  err = f2fs_segment_caches_create();
  if (err) goto node_caches;
  err = f2fs_ino_entry_cache_create();
  if (err) goto segment_caches;
  err = f2fs_create_recovery_cache();
  if (err) goto ino_cache;
  err = f2fs_extent_caches_create();
  if (err) goto recovery_cache;
  err = f2fs_gc_caches_create();
  if (err) goto extent_caches_only;
  err = f2fs_sysfs_init();
  if (err) goto gc_caches;
  err = f2fs_register_cache_shrinker();
  if (err) goto sysfs;
  err = register_filesystem(&f2fs_fs_type);
  if (err) goto shrinker;
  f2fs_create_root_stats();
  err = f2fs_post_read_pool_setup();
  if (err) goto filesystem;
  err = bioset_init(&f2fs_bioset, 8, 0, BIOSET_NEED_BVECS);
  if (err) goto post_read;
  err = f2fs_bio_entry_cache_create();
  if (err) goto bioset;
  return 0;
bioset:
  bioset_exit(&f2fs_bioset);
post_read:
  f2fs_post_read_pool_teardown();
filesystem:
  f2fs_destroy_root_stats();
  unregister_filesystem(&f2fs_fs_type);
shrinker:
  f2fs_unregister_cache_shrinker();
sysfs:
  f2fs_sysfs_exit();
gc_caches:
  f2fs_gc_caches_destroy();
extent_caches_only:
  f2fs_extent_caches_destroy();
recovery_cache:
  f2fs_destroy_recovery_cache();
ino_cache:
  f2fs_ino_entry_cache_destroy();
segment_caches:
  f2fs_segment_caches_destroy();
node_caches:
  f2fs_destroy_node_caches();
inode_cache:
  f2fs_inode_cache_destroy();
  return err;
}
fs_initcall(f2fs_module_init);
