// POSIX clock devices: open, read, poll and ioctl of the character device
// are forwarded to the driver, and the descriptor names the clock for the
// ordinary clock calls.  A driver may unregister while files stay open;
// from then on every call fails with -ENODEV.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/kdev_t.h"
#include "nolvo/poll.h"
#include "nolvo/posix-clock.h"
#include "nolvo/posix-timers.h"
#include "nolvo/timex.h"

namespace {

// The file's clock with the semaphore held for reading, or null (released)
// when it is gone.
struct posix_clock_dev *get_clock(struct file *file) {
  struct posix_clock_dev *clk = (struct posix_clock_dev *)file->private_data;
  if (!clk) return nullptr;
  down_read(&clk->rwsem);
  if (clk->zombie) {
    up_read(&clk->rwsem);
    return nullptr;
  }
  return clk;
}

void put_clock(struct posix_clock_dev *clk) { up_read(&clk->rwsem); }

ssize_t clock_read(struct file *file, char *buf, size_t count, loff_t *) {
  struct posix_clock_dev *clk = get_clock(file);
  if (!clk) return -ENODEV;
  ssize_t ret = clk->ops.dev_read ? clk->ops.dev_read(clk, file->f_flags, buf, count) : -EINVAL;
  put_clock(clk);
  return ret;
}

unsigned int clock_poll(struct file *file, struct poll_table *wait) {
  struct posix_clock_dev *clk = get_clock(file);
  if (!clk) return POLLERR;
  unsigned int mask = clk->ops.dev_poll ? clk->ops.dev_poll(clk, file, wait) : 0;
  put_clock(clk);
  return mask;
}

long clock_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  struct posix_clock_dev *clk = get_clock(file);
  if (!clk) return -ENODEV;
  long ret = clk->ops.dev_ioctl ? clk->ops.dev_ioctl(clk, cmd, arg) : -ENOTTY;
  put_clock(clk);
  return ret;
}

int clock_open(struct inode *inode, struct file *file) {
  struct posix_clock_dev *clk = container_of(inode->i_cdev, struct posix_clock_dev, cdev);
  down_read(&clk->rwsem);
  int ret = 0;
  if (clk->zombie) {
    ret = -ENODEV;
  } else {
    if (clk->ops.dev_open) ret = clk->ops.dev_open(clk, file->f_mode);
    if (!ret) {
      get_device(clk->dev);
      file->private_data = clk;
    }
  }
  up_read(&clk->rwsem);
  return ret;
}

int clock_release(struct inode *, struct file *file) {
  struct posix_clock_dev *clk = (struct posix_clock_dev *)file->private_data;
  int ret = 0;
  if (clk) {
    if (clk->ops.dev_release) ret = clk->ops.dev_release(clk);
    put_device(clk->dev);
  }
  file->private_data = nullptr;
  return ret;
}

}  // namespace

const struct file_ops posix_clock_file_ops = {
    .owner = nullptr,
    .read = clock_read,
    .poll = clock_poll,
    .ioctl = clock_ioctl,
    .ioctl_32bit = clock_ioctl,
    .open = clock_open,
    .release = clock_release,
};

int posix_clock_register(struct posix_clock_dev *clk, struct device *dev) {
  init_rwsem(&clk->rwsem);
  cdev_init(&clk->cdev, &posix_clock_file_ops);
  clk->cdev.owner = clk->ops.owner;
  clk->dev = dev;
  int err = cdev_device_add(&clk->cdev, dev);
  if (err)
    printk(KERN_ERR "%s unable to add device %d:%d\n", dev_name(dev), (int)MAJOR(dev->devt), (int)MINOR(dev->devt));
  return err;
}

void posix_clock_unregister(struct posix_clock_dev *clk) {
  cdev_device_del(&clk->cdev, clk->dev);
  down_write(&clk->rwsem);
  clk->zombie = true;
  up_write(&clk->rwsem);
  put_device(clk->dev);
}

// ---- the clock-id calls ---------------------------------------------------------------------

namespace {

// The descriptor's clock, referenced and with the semaphore held: 0,
// -EINVAL for a descriptor that is no clock, -ENODEV for a gone one.
struct fd_clock {
  struct file *file = nullptr;
  struct posix_clock_dev *clk = nullptr;
  int get(s32 id) {
    unsigned int fd = ~(u32)id >> 3;
    file = fget(fd);
    if (!file) return -EINVAL;
    if (file->f_op != &posix_clock_file_ops || !file->private_data) return -EINVAL;
    clk = get_clock(file);
    return clk ? 0 : -ENODEV;
  }
  ~fd_clock() {
    if (clk) put_clock(clk);
    if (file) fput(file);
  }
};

int fd_clock_getres(s32 id, struct sec_nsec64 *ts) {
  fd_clock c;
  int err = c.get(id);
  if (err) return err;
  return c.clk->ops.dev_getres ? c.clk->ops.dev_getres(c.clk, ts) : -EOPNOTSUPP;
}

int fd_clock_gettime(s32 id, struct sec_nsec64 *ts) {
  fd_clock c;
  int err = c.get(id);
  if (err) return err;
  return c.clk->ops.dev_gettime ? c.clk->ops.dev_gettime(c.clk, ts) : -EOPNOTSUPP;
}

int fd_clock_settime(s32 id, const struct sec_nsec64 *ts) {
  fd_clock c;
  int err = c.get(id);
  if (err) return err;
  if (!(c.file->f_mode & FM_WRITE)) return -EACCES;
  return c.clk->ops.dev_settime ? c.clk->ops.dev_settime(c.clk, ts) : -EOPNOTSUPP;
}

int fd_clock_adjtime(s32 id, void *tx) {
  fd_clock c;
  int err = c.get(id);
  if (err) return err;
  if (!(c.file->f_mode & FM_WRITE)) return -EACCES;
  return c.clk->ops.dev_adjtime ? c.clk->ops.dev_adjtime(c.clk, (struct timex_record *)tx) : -EOPNOTSUPP;
}

}  // namespace

const struct clock_kind_ops fd_clock_ops = {
    .op_getres = fd_clock_getres,
    .op_settime = fd_clock_settime,
    .op_gettime = fd_clock_gettime,
    .op_adjtime = fd_clock_adjtime,
};
