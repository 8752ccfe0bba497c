// Block-device records: the "bdev" filesystem whose inodes carry them and
// cache the devices' contents, finding a record by number, by partition
// and by path, the link from block-special inodes of other filesystems,
// eviction, and the walks over every device.
#include "nolvo/bdev.h"

#include "nolvo/backing-dev.h"
#include "nolvo/blkdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_perm.h"
#include "nolvo/fs_super.h"
#include "nolvo/gendisk.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/libfs.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/pagemap.h"
#include "nolvo/panic.h"
#include "nolvo/path.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/stat.h"
#include "nolvo/writeback.h"

// Gives each block device number one inode in an internal filesystem, with the device record
// embedded beside that inode so both live and die together. Setup mounts the filesystem and
// publishes its superblock. Lookups then turn a number into a hashed inode, creating it on first
// use, and return a counted reference. Block-special inodes elsewhere keep a pointer to the record
// and borrow its page cache, so the different paths to one device share one cache. The walks over
// the superblock's inode list do nothing until setup has run.
#define BDEVFS_MAGIC 0x62646576

struct super_block *blockdev_superblock;

namespace {

struct kmem_cache *bdev_cachep;
// Guards the record pointer of block-special inodes (one processor: a no-op).
DEFINE_SPINLOCK(bdev_lock);

// Valid only for inodes that came from bdev_alloc_inode; another inode has no record around it,
// and the result would point into unrelated memory.
inline struct bdev_with_inode *BDEV_I(struct inode *inode) {
  return container_of(inode, struct bdev_with_inode, vfs_inode);
}

// Runs as the slab cache's constructor, which prepares an object once rather than at each
// allocation. A freed record must therefore go back in a reusable state, which is why eviction
// resets the backing info and a new lookup sets several fields again.
void bdev_record_init(void *obj) {
  auto *ei = (struct bdev_with_inode *)obj;
  struct bdev *bdev = &ei->bdev;
  *bdev = {};
  __mutex_init(&bdev->bd_mutex, "&bdev->bd_mutex", nullptr);
  INIT_LIST_HEAD(&bdev->bd_holder_links);
  __mutex_init(&bdev->bd_fsfreeze_mutex, "&bdev->bd_fsfreeze_mutex", nullptr);
  bdev->bd_backing_info = &noop_backing_dev_info;
  inode_init_once(&ei->vfs_inode);
}

struct inode *bdev_alloc_inode(struct super_block *sb) {
  auto *ei = (struct bdev_with_inode *)kmem_cache_alloc(bdev_cachep, GFP_KERNEL);
  return ei ? &ei->vfs_inode : nullptr;
}

void bdev_free_inode(struct inode *inode) { kmem_cache_free(bdev_cachep, BDEV_I(inode)); }

void bdev_evict(struct inode *inode) {
  struct bdev *bdev = &BDEV_I(inode)->bdev;
  // The cached pages must be gone before clear_inode, which expects an empty mapping.
  truncate_inode_pages_final(&inode->i_data);
  invalidate_inode_buffers(inode);
  clear_inode(inode);
  // Off its writeback record before the device that owns the record may go.
  WARN_ON_ONCE(!(inode->i_state & ISTATE_CLEAR));
  inode_detach_wb(inode);
  if (bdev->bd_backing_info != &noop_backing_dev_info) {
    // The shared no-op info is not counted, so only a real one is put; the pointer then returns to
    // the constructor's value for the object's next use.
    bdi_put(bdev->bd_backing_info);
    bdev->bd_backing_info = &noop_backing_dev_info;
  }
}

const struct super_ops bdev_sops = {
    .alloc_inode = bdev_alloc_inode,
    .free_inode = bdev_free_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = bdev_evict,
    .statfs = simple_statfs,
};

int bdev_fs_init_context(struct fs_context *fc) {
  struct pseudo_context *ctx = init_pseudo(fc, BDEVFS_MAGIC);
  if (!ctx) return -ENOMEM;
  fc->sb_iflags |= SB_I_CGROUPWB;
  ctx->ops = &bdev_sops;
  return 0;
}

struct fs_type bdev_fs_type = {
    .name = "bdev",
    .init_fs_context = bdev_fs_init_context,
    .kill_sb = kill_anon_super,
};

} // namespace

void __init bdev_cache_setup(void) {
  bdev_cachep = kmem_cache_create("bdev_cache", sizeof(struct bdev_with_inode), 0,
                                  SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT | SLAB_PANIC,
                                  bdev_record_init);
  if (register_filesystem(&bdev_fs_type)) panic("Cannot register bdev pseudo-fs");
  struct mount *mnt = kern_mount(&bdev_fs_type);
  if (IS_ERR(mnt)) panic("Cannot create bdev pseudo-fs");
  blockdev_superblock = mnt->mnt_sb;
}

// ---- records and lookup ----------------------------------------------------------------------------

namespace {

int bdev_test(struct inode *inode, void *data) { return BDEV_I(inode)->bdev.bd_devnum == *(dev_t *)data; }

int bdev_set(struct inode *inode, void *data) {
  BDEV_I(inode)->bdev.bd_devnum = *(dev_t *)data;
  return 0;
}

// Different numbers may collide: 8:1 and 7:2 both give 9. bdev_test compares the full number, so a
// collision costs only a longer search.
inline unsigned long bdev_hash(dev_t dev) { return MAJOR(dev) + MINOR(dev); }

} // namespace

// Returns a reference that the caller drops with bdput, or null when no inode could be had. A
// device already known comes back with its state untouched.
struct bdev *bdev_lookup_or_create(dev_t dev) {
  struct inode *inode = iget5_locked(blockdev_superblock, bdev_hash(dev), bdev_test, bdev_set, &dev);
  if (!inode) return nullptr;
  struct bdev *bdev = &BDEV_I(inode)->bdev;
  // Only the creator sees the new flag. Others looking up the same number wait until
  // unlock_new_inode, so they never find a half-filled record.
  if (inode->i_state & ISTATE_NEW) {
    bdev->bd_whole = nullptr;
    bdev->bd_mounted_sb = nullptr;
    bdev->bd_host_inode = inode;
    bdev->bd_part_opens = 0;
    inode->i_mode = S_IFBLK;
    inode->i_rdev = dev;
    inode->i_bdev = bdev;
    inode->i_data.aops = &bdev_aops;
    mapping_set_gfp_mask(&inode->i_data, GFP_USER);
    unlock_new_inode(inode);
  }
  return bdev;
}

struct bdev *bdgrab(struct bdev *bdev) {
  ihold(bdev->bd_host_inode);
  return bdev;
}

void bdput(struct bdev *bdev) { iput(bdev->bd_host_inode); }

struct bdev *bdev_get_for_partition(struct disk_part *part) { return bdev_lookup_or_create(part->dev.devt); }

// The partition's device reference is needed only while its number is read; the returned record
// carries a reference of its own.
struct bdev *bdget_disk(struct gendisk *disk, int partno) {
  struct disk_part *part = disk_part_by_index(disk, partno);
  if (!part) return nullptr;
  struct bdev *bdev = bdev_get_for_partition(part);
  put_device(&part->dev);
  return bdev;
}

struct bdev *bdev_for_inode(struct inode *inode) {
  spin_lock(&bdev_lock);
  struct bdev *bdev = inode->i_bdev;
  // An unhashed device inode can no longer be found by number, so a cached pointer to it is stale
  // and must not be handed out.
  if (bdev && !inode_unhashed(bdev->bd_host_inode)) {
    bdgrab(bdev);
    spin_unlock(&bdev_lock);
    return bdev;
  }
  spin_unlock(&bdev_lock);
  // The record went with its device: look the number up afresh.
  if (bdev) inode_forget_bdev(inode);
  bdev = bdev_lookup_or_create(inode->i_rdev);
  if (bdev) {
    spin_lock(&bdev_lock);
    // The lookup ran without the lock, so another task may have linked the inode already. Linking
    // twice would leak a reference. After linking, two references exist: the inode's and the one
    // returned.
    if (!inode->i_bdev) {
      // The inode's own reference; it shares the device's cache from now on.
      bdgrab(bdev);
      inode->i_bdev = bdev;
      inode->i_mapping = bdev->bd_host_inode->i_mapping;
    }
    spin_unlock(&bdev_lock);
  }
  return bdev;
}

void inode_forget_bdev(struct inode *inode) {
  struct bdev *bdev = nullptr;
  spin_lock(&bdev_lock);
  // An inode of the bdev filesystem points at its own record without holding a reference, so there
  // is nothing to drop for it.
  if (!sb_is_blkdev_sb(inode->i_sb)) bdev = inode->i_bdev;
  inode->i_bdev = nullptr;
  inode->i_mapping = &inode->i_data;
  spin_unlock(&bdev_lock);
  // Dropped after unlocking, because the last put evicts the inode and may sleep.
  if (bdev) bdput(bdev);
}

// Failure is always an error pointer, never null; on success the caller owns a reference. The path
// is released in either case, since the record does not depend on it.
struct bdev *lookup_bdev(const char *pathname) {
  if (!pathname || !*pathname) return (struct bdev *)ERR_PTR(-EINVAL);
  struct path path;
  int error = kern_path(pathname, LF_FOLLOW, &path);
  if (error) return (struct bdev *)ERR_PTR(error);
  struct bdev *bdev;
  struct inode *inode = d_inode(path.dentry);
  if (!S_ISBLK(inode->i_mode)) {
    bdev = (struct bdev *)ERR_PTR(-ENOTBLK);
  } else if (!mount_allows_devices(&path)) {
    bdev = (struct bdev *)ERR_PTR(-EACCES);
  } else {
    bdev = bdev_for_inode(inode);
    if (!bdev) bdev = (struct bdev *)ERR_PTR(-ENOMEM);
  }
  path_put(&path);
  return bdev;
}

unsigned int bdev_logical_block_size(struct bdev *bdev) {
  // A record without a disk attached passes a null queue.
  return queue_logical_block_size(bdev->bd_gendisk ? bdev->bd_gendisk->queue : nullptr);
}

// ---- walks -------------------------------------------------------------------------------------------

unsigned long bdev_cached_pages_total(void) {
  unsigned long total = 0;
  if (!blockdev_superblock) return 0;
  struct inode *inode;
  list_for_each_entry(inode, &blockdev_superblock->s_inodes, i_sb_list) total += inode->i_mapping->nr_cached_pages;
  return total;
}

unsigned long blockdev_cache_page_count(void) { return bdev_cached_pages_total(); }

// Calls fn with the device's bd_mutex held, so fn must not take that mutex itself. Devices with no
// cached pages or no opener are skipped.
void for_each_block_device(void (*fn)(struct bdev *, void *), void *arg) {
  if (!blockdev_superblock) return;
  struct inode *inode, *old_inode = nullptr;
  list_for_each_entry(inode, &blockdev_superblock->s_inodes, i_sb_list) {
    if ((inode->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE | ISTATE_NEW)) || !inode->i_mapping->nr_cached_pages)
      continue;
    // The reference keeps this inode on the list while the calls below sleep.
    inode_ref_get(inode);
    // The previous inode is released only now that the walk has moved past it and the current one
    // is pinned.
    if (old_inode) iput(old_inode);
    old_inode = inode;
    struct bdev *bdev = I_BDEV(inode);
    mutex_lock(&bdev->bd_mutex);
    if (bdev->bd_open_count) fn(bdev, arg);
    mutex_unlock(&bdev->bd_mutex);
  }
  if (old_inode) iput(old_inode);
}
