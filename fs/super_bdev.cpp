// Instances on block devices: one superblock per device, found or made by
// the tree-getting helper of device filesystems (and its legacy form), and
// the kill helper that closes the device again.
#include "nolvo/fs_super.h"

#include "nolvo/backing-dev.h"
#include "nolvo/bdev.h"
#include "nolvo/blkdev.h"
#include "nolvo/bug.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/fs_context.h"
#include "nolvo/gendisk.h"
#include "nolvo/sprintf.h"

namespace {

// A mount opens the device first, then sget or sget_fc looks for an instance with the same s_bdev
// or makes one through set_bdev_super. The open follows the outcome: a new instance keeps it until
// kill_block_super, while a mount that shares an instance or fails before the fill closes its own.
// set_bdev_super runs between the list search and publication, where nothing may sleep. The
// backing device reference it takes is dropped in generic_shutdown_super.
int set_bdev_super(struct super_block *s, void *data) {
  auto *bdev = (struct bdev *)data;
  s->s_bdev = bdev;
  s->s_dev = bdev->bd_devnum;
  s->s_backing_dev = bdi_get(bdev->bd_backing_info);
  struct request_queue *q = bdev->bd_gendisk ? bdev->bd_gendisk->queue : nullptr;
  if (q && blk_queue_flag_test(q, QUEUE_FLAG_STABLE_PAGES)) s->s_iflags |= SB_I_STABLE_WRITES;
  return 0;
}

int set_bdev_super_fc(struct super_block *s, struct fs_context *fc) { return set_bdev_super(s, fc->search_key); }

int test_bdev_super_fc(struct super_block *s, struct fs_context *fc) { return s->s_bdev == fc->search_key; }

int test_bdev_super(struct super_block *s, void *data) { return s->s_bdev == data; }

// A new instance on the device: its open mode, name and block size, then the fill.
template <typename Fill> int bdev_instance_fill(struct super_block *s, struct bdev *bdev, unsigned int mode, Fill fill) {
  // Stored before the fill, because a failing fill goes through the type's kill_sb, and
  // kill_block_super closes the device with this mode.
  s->s_bdev_mode = mode;
  snprintf(s->s_id, sizeof(s->s_id), "%pg", bdev);
  sb_set_blocksize(s, (int)block_size(bdev));
  int error = fill();
  if (error) {
    deactivate_locked_super(s);
    return error;
  }
  s->s_flags |= SB_ACTIVE;
  bdev->bd_mounted_sb = s;
  return 0;
}

} // namespace

int get_tree_bdev(struct fs_context *fc, fill_super_fn fill_super) {
  unsigned int mode = BDEV_MODE_READ | BDEV_MODE_EXCL;
  if (!(fc->sb_flags & SB_RDONLY)) mode |= BDEV_MODE_WRITE;
  if (!fc->source) return invalf(fc, "No source specified");
  // The type is the holder of the exclusive open, so a second mount of the same type can open the
  // device again and reach the shared instance, while another holder is refused.
  struct bdev *bdev = blkdev_get_by_path(fc->source, mode, fc->fs_type);
  if (IS_ERR(bdev)) {
    errorf(fc, "%s: Can't open blockdev", fc->source);
    return (int)PTR_ERR(bdev);
  }
  // Once the instance is on the lists, its s_umount keeps a freeze away.
  mutex_lock(&bdev->bd_fsfreeze_mutex);
  if (bdev->bd_freeze_depth > 0) {
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    warnf(fc, "%pg: Can't mount, blockdev is frozen", bdev);
    blkdev_put(bdev, mode);
    return -EBUSY;
  }
  fc->sb_flags |= SB_NOSEC;
  fc->search_key = bdev;
  struct super_block *s = sget_fc(fc, test_bdev_super_fc, set_bdev_super_fc);
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
  if (IS_ERR(s)) {
    blkdev_put(bdev, mode);
    return (int)PTR_ERR(s);
  }
  if (s->s_root) {
    // The XOR leaves SB_RDONLY set only when one side is read-only and the other is not, so a
    // read-only request cannot share a writable instance, nor the reverse.
    if ((fc->sb_flags ^ s->s_flags) & SB_RDONLY) {
      warnf(fc, "%pg: Can't mount, would change RO state", bdev);
      deactivate_locked_super(s);
      blkdev_put(bdev, mode);
      return -EBUSY;
    }
    // The instance keeps its own open; closing ours takes bd_mutex, which
    // nests outside s_umount.  The active reference keeps the instance.
    up_write(&s->s_umount);
    blkdev_put(bdev, mode);
    down_write(&s->s_umount);
  } else {
    int error = bdev_instance_fill(s, bdev, mode, [&] { return fill_super(s, fc); });
    // The device is not closed here: the open already belonged to the instance, which
    // bdev_instance_fill has given up.
    if (error) return error;
  }
  BUG_ON(fc->root);
  fc->root = dget(s->s_root);
  return 0;
}

struct dentry *mount_bdev(struct fs_type *type, int flags, const char *dev_name, void *data, legacy_fill_fn fill) {
  unsigned int mode = BDEV_MODE_READ | BDEV_MODE_EXCL;
  if (!(flags & SB_RDONLY)) mode |= BDEV_MODE_WRITE;
  struct bdev *bdev = blkdev_get_by_path(dev_name, mode, type);
  if (IS_ERR(bdev)) return ERR_CAST<struct dentry>(bdev);
  mutex_lock(&bdev->bd_fsfreeze_mutex);
  if (bdev->bd_freeze_depth > 0) {
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    blkdev_put(bdev, mode);
    return (struct dentry *)ERR_PTR(-EBUSY);
  }
  struct super_block *s = sget(type, test_bdev_super, set_bdev_super, flags | (int)SB_NOSEC, bdev);
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
  if (IS_ERR(s)) {
    blkdev_put(bdev, mode);
    return ERR_CAST<struct dentry>(s);
  }
  if (s->s_root) {
    if (((unsigned int)flags ^ s->s_flags) & SB_RDONLY) {
      deactivate_locked_super(s);
      blkdev_put(bdev, mode);
      return (struct dentry *)ERR_PTR(-EBUSY);
    }
    // As in get_tree_bdev, s_umount is released around the close to keep the lock order, then
    // taken again because the caller expects it held.
    up_write(&s->s_umount);
    blkdev_put(bdev, mode);
    down_write(&s->s_umount);
  } else {
    int error = bdev_instance_fill(s, bdev, mode, [&] { return fill(s, data, (flags & SB_SILENT) ? 1 : 0); });
    if (error) return (struct dentry *)ERR_PTR(error);
  }
  return dget(s->s_root);
}

void kill_block_super(struct super_block *sb) {
  // Device and mode are read before generic_shutdown_super, which gives up s_umount. Shutdown may
  // still write to the device, so sync_blockdev has to follow it, and the close comes last.
  struct bdev *bdev = sb->s_bdev;
  unsigned int mode = sb->s_bdev_mode;
  bdev->bd_mounted_sb = nullptr;
  generic_shutdown_super(sb);
  sync_blockdev(bdev);
  WARN_ON_ONCE(!(mode & BDEV_MODE_EXCL));
  blkdev_put(bdev, mode | BDEV_MODE_EXCL);
}
