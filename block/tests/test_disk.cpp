// The tests' published disks.
#include "test_disk.h"

#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

#define MODULE_PARAM_PREFIX "test_disk."

int test_disk_init(struct test_disk *td, const char *name, u64 sectors, const struct test_disk_shape &shape) {
  *td = {};
  mq_disk_shape mq;
  int ret = test_mq_disk_init(&td->md, name, sectors, mq);
  if (ret) return ret;
  blk_queue_logical_block_size(td->md.disk.queue, shape.lbs);
  ret = register_blkdev(0, name);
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
fail_major:
  unregister_blkdev(td->major, name);
fail_queue:
  test_mq_disk_exit(&td->md);
  return ret;
}

void test_disk_exit(struct test_disk *td) {
  char name[DISK_NAME_LEN];
  strscpy(name, td->disk->name, sizeof(name));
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

int test_disk_boot(void) {
  if (boot_sectors <= 0) return 0;
  static struct test_disk td;
  int ret = test_disk_init(&td, "tdisk0", (u64)boot_sectors);
  if (ret) pr_err("test_disk: tdisk0 not registered (%d)\n", ret);
  return 0;
}

} // namespace

late_initcall(test_disk_boot);
