// The tests' published disks.
#include "test_disk.h"

#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs_context.h"
#include "nolvo/fs_super.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/libfs.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"

// Builds a block disk on top of a multi-queue test disk and tears it down again, for tests that
// call it directly and for a disk set up at boot. The gendisk borrows the queue owned by the
// embedded md member, so md is set up first and torn down last. When boot_sectors is positive, the
// late initcall creates tdisk0 and registers a small filesystem whose mounts check the first block
// before building an empty root directory.
#define MODULE_PARAM_PREFIX "test_disk."

int test_disk_init(struct test_disk *td, const char *name, u64 sectors, const struct test_disk_shape &shape) {
  *td = {};
  mq_disk_shape mq;
  if (shape.poll_queues) mq.nr_hw_queues = mq.nr_maps = 3;
  // Comes second so that it wins when both flags are set: the counts end at 2, not 3.
  if (shape.idle_second_queue) {
    mq.nr_hw_queues = mq.nr_maps = 2;
    mq.map_offsets[1] = 0;
  }
  int ret = test_mq_disk_init(&td->md, name, sectors, mq);
  if (ret) return ret;
  blk_queue_logical_block_size(td->md.disk.queue, shape.lbs);
  ret = register_blkdev(0, name);
  // Major 0 asks for a free number, so success returns a positive major and only negative values
  // are errors. Later failures must therefore set ret themselves.
  if (ret < 0) goto fail_queue;
  td->major = (unsigned int)ret;
  td->disk = alloc_disk(shape.minors);
  if (!td->disk) {
    ret = -ENOMEM;
    goto fail_major;
  }
  td->disk->major = (int)td->major;
  td->disk->base_minor = 0;
  td->disk->flags |= shape.flags;
  td->disk->ops = &td->ops;
  td->disk->queue = td->md.disk.queue;
  td->disk->driver_data = td;
  strscpy(td->disk->name, name, sizeof(td->disk->name));
  set_capacity(td->disk, sectors);
  if (shape.add) add_disk(td->disk);
  return 0;
// The labels fall through, undoing the steps in reverse order.
fail_major:
  unregister_blkdev(td->major, name);
fail_queue:
  test_mq_disk_exit(&td->md);
  return ret;
}

void test_disk_exit(struct test_disk *td) {
  char name[DISK_NAME_LEN];
  // The name is copied out because put_disk may free the disk, and unregister_blkdev still needs
  // it afterwards.
  strscpy(name, td->disk->name, sizeof(name));
  // A disk set up with shape.add false was not added here, so deletion depends on the online flag.
  if (td->disk->flags & DISK_ONLINE) del_gendisk(td->disk);
  put_disk(td->disk);
  td->disk = nullptr;
  unregister_blkdev(td->major, name);
  test_mq_disk_exit(&td->md);
}

struct bdev *test_disk_open(struct test_disk *td, unsigned int mode, void *holder) {
  return blkdev_get_by_dev(disk_devt(td->disk), mode, holder);
}

// ---- the boot disk of the user-space suites ---------------------------------------------------

namespace {

int boot_sectors;
module_param(boot_sectors, int, 0444);

// "tdiskfs", registered with the boot disk: an empty directory on any block
// device whose first block starts with "TOYB".  Each fill numbers its root
// after the fills so far, so two mounts that share one instance show one
// root inode number.
constexpr unsigned int TDISKFS_MAGIC = 0x42594f54;  // "TOYB"
unsigned long tdiskfs_fills;

int tdiskfs_fill(struct super_block *sb, struct fs_context *fc) {
  struct buffer_head *bh = sb_bread(sb, 0);
  if (!bh) return -EIO;
  // Copied before brelse, since the buffer must not be read once released. The load is in native
  // order: bytes 54 4f 59 42 match on a little-endian machine.
  unsigned int magic = *(unsigned int *)bh->b_bytes;
  brelse(bh);
  if (magic != TDISKFS_MAGIC) return -EINVAL;
  sb->s_magic = TDISKFS_MAGIC;
  sb->s_op = &simple_super_operations;
  struct inode *root = new_inode(sb);
  if (!root) return -ENOMEM;
  // Numbers are taken only after the magic check and inode allocation, so a rejected device uses
  // none up.
  root->i_ino = ++tdiskfs_fills;
  root->i_mode = S_IFDIR | 0755;
  root->i_op = &simple_dir_inode_operations;
  root->i_fop = &simple_dir_operations;
  sb->s_root = d_make_root(root);
  return sb->s_root ? 0 : -ENOMEM;
}

int tdiskfs_get_tree(struct fs_context *fc) { return get_tree_bdev(fc, tdiskfs_fill); }

const struct fs_context_callbacks tdiskfs_context_ops = {.get_tree = tdiskfs_get_tree};

int tdiskfs_init_fs_context(struct fs_context *fc) {
  fc->ops = &tdiskfs_context_ops;
  return 0;
}

struct fs_type tdiskfs_type = {
    .name = "tdiskfs",
    .flags = fs_type_needs_device,
    .init_fs_context = tdiskfs_init_fs_context,
    .kill_sb = kill_block_super,
};

int test_disk_boot(void) {
  // Zero, the default, or a negative value skips both the disk and the filesystem.
  if (boot_sectors <= 0) return 0;
  // Static because the disk keeps pointers into it, ops and driver_data, after this function
  // returns.
  static struct test_disk td;
  test_disk_shape shape;
  shape.poll_queues = true;
  int ret = test_disk_init(&td, "tdisk0", (u64)boot_sectors, shape);
  if (ret) pr_err("test_disk: tdisk0 not registered (%d)\n", ret);
  // Runs even if the disk failed, so tdiskfs can still serve other block devices; either failure
  // is only logged.
  ret = register_filesystem(&tdiskfs_type);
  if (ret) pr_err("test_disk: tdiskfs not registered (%d)\n", ret);
  return 0;
}

} // namespace

late_initcall(test_disk_boot);
