// The hardware RNG core: registered generators in a list ordered by
// quality, one of them current; its output through the misc device
// "hw_random" (/dev/hwrng), the administrator's choice through
// "rng_current", and, for a generator with a non-zero quality, the "hwrng"
// thread that feeds the entropy pool with credit.
#include "hwrng_internal.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/kthread.h"
#include "nolvo/miscdevice.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/timer.h"
#include "nolvo/uaccess.h"

// Keeps one generator current and hands its bytes to device readers and to the fill thread.
// hwrng_lock guards the list, the current pointer, the reference counts and the thread pointer;
// hwrng_read_lock serialises calls that fetch data. A user takes a reference under the first lock,
// releases it, reads under the second and then drops the reference, so the two are never nested
// here and a slow read does not block a switch. Paths that may retire the fill thread end with
// unlock_and_reap. Unregistering waits until the last reference is gone.
#define MODULE_PARAM_PREFIX "rng_core."
#include "nolvo/moduleparam.h"

#define RNG_BUFFER_SIZE 64

static LIST_HEAD(hwrng_list);
static struct hwrng *current_rng;
int hwrng_user_selected;
static DEFINE_MUTEX(hwrng_lock);
static DEFINE_MUTEX(hwrng_read_lock);
// rng_buffer keeps bytes left over between device reads, counted by hwrng_buffered. The fill
// thread has a buffer of its own, so its reads leave those bytes alone.
static u8 *rng_buffer, *rng_fillbuf;
size_t hwrng_buffered;
struct task_struct *hwrng_fill;
u16 hwrng_default_quality;
u16 hwrng_current_quality;
module_param_named(default_quality, hwrng_default_quality, ushort, 0644);
// Writable at run time; the fill thread reads it anew in each round, so a change alters the credit
// at once.
module_param_named(current_quality, hwrng_current_quality, ushort, 0644);

static int hwrng_fillfn(void *);

// ---- references -----------------------------------------------------------------------------------

static void get_rng_locked(struct hwrng *rng) {
  // A generator at zero is not initialised and must go through set_current_rng; the upper bound
  // catches a count about to wrap.
  WARN_ON(rng->refs == 0 || rng->refs == ~0u);
  rng->refs++;
}

// Drops one reference with hwrng_lock held: the last runs the cleanup.
static void put_rng_locked(struct hwrng *rng) {
  if (WARN_ON(rng->refs == 0)) return;
  if (--rng->refs) return;
  if (rng->cleanup) rng->cleanup(rng);
  // Wakes hwrng_unregister, which must not return while the record is in use.
  complete(&rng->released);
}

static void put_rng(struct hwrng *rng) {
  if (!rng) return;
  mutex_lock(&hwrng_lock);
  put_rng_locked(rng);
  mutex_unlock(&hwrng_lock);
}

static struct hwrng *get_current_rng_locked(void) {
  struct hwrng *rng = current_rng;
  if (rng) get_rng_locked(rng);
  return rng;
}

// The current generator with a reference, null, or an error pointer when
// the lock wait was interrupted.
static struct hwrng *get_current_rng(void) {
  if (mutex_lock_interruptible(&hwrng_lock)) return (struct hwrng *)ERR_PTR(-ERESTARTSYS);
  struct hwrng *rng = get_current_rng_locked();
  mutex_unlock(&hwrng_lock);
  return rng;
}

static void drop_current_rng(void) {
  if (!current_rng) return;
  put_rng_locked(current_rng);
  current_rng = nullptr;
}

// ---- reading ------------------------------------------------------------------------------------

static int rng_get_data(struct hwrng *rng, u8 *buffer, size_t size, int wait) {
  if (rng->read) return rng->read(rng, buffer, size, wait);
  int present = rng->has_data ? rng->has_data(rng, wait) : 1;
  return present ? rng->read_word(rng, (u32 *)buffer) : 0;
}

static void add_early_randomness(struct hwrng *rng) {
  mutex_lock(&hwrng_read_lock);
  int n = rng_get_data(rng, rng_buffer, 16, 0);
  mutex_unlock(&hwrng_read_lock);
  if (n > 0) add_device_randomness(rng_buffer, (size_t)n);
}

// ---- choosing the current generator -----------------------------------------------------------------

// A fill thread that is to stop is taken off under hwrng_lock and stopped
// once the lock is released, since the thread itself takes the lock.
static struct task_struct *fill_to_stop;

static void stop_fill_thread(void) {
  if (!hwrng_fill) return;
  // There is one slot, so a stop must be reaped before the next is set up.
  WARN_ON(fill_to_stop);
  fill_to_stop = hwrng_fill;
  hwrng_fill = nullptr;
}

// Callers that may have called stop_fill_thread release hwrng_lock through here; a plain unlock
// would leave the thread running. kthread_stop waits for the thread to end.
static void unlock_and_reap(void) {
  struct task_struct *t = fill_to_stop;
  fill_to_stop = nullptr;
  mutex_unlock(&hwrng_lock);
  if (t) kthread_stop(t);
}

// Makes rng current with hwrng_lock held. If its init fails, the earlier generator stays in place
// untouched.
static int set_current_rng(struct hwrng *rng) {
  // Already initialised, perhaps because a reader still holds it, so init is not run again.
  if (rng->refs) {
    get_rng_locked(rng);
  } else {
    if (rng->init) {
      int err = rng->init(rng);
      if (err) return err;
    }
    // The first reference belongs to current_rng. The completion is armed again so that
    // unregistering waits for this period of use.
    rng->refs = 1;
    reinit_completion(&rng->released);
  }
  u16 q = rng->quality ? rng->quality : hwrng_default_quality;
  // Quality is the entropy in 1024 bits of output, so 1024 is full credit; a generator without a
  // figure gets the default. Zero means no credit and no fill thread.
  hwrng_current_quality = min(q, (u16)1024);
  if (!hwrng_current_quality) {
    stop_fill_thread();
  } else if (!hwrng_fill) {
    // The new thread first waits for hwrng_lock, which is held here, and so sees hwrng_fill and
    // current_rng already set. A failed start is only logged; the generator still serves the
    // device.
    struct task_struct *t = kthread_run(hwrng_fillfn, nullptr, "hwrng");
    if (IS_ERR(t)) pr_err("hwrng_fill thread creation failed\n");
    else hwrng_fill = t;
  }
  // Comes after the new reference is taken. When rng is already current its count goes from 1 to 2
  // and back to 1, and cleanup does not run.
  drop_current_rng();
  current_rng = rng;
  return 0;
}

// The list is ordered by quality, so the first entry is the best. Clears the user's choice on
// success, which lets later registrations take over again.
static int enable_best_rng(void) {
  if (list_empty(&hwrng_list)) {
    drop_current_rng();
    hwrng_user_selected = 0;
    return 0;
  }
  struct hwrng *best = list_first_entry(&hwrng_list, struct hwrng, link);
  if (best != current_rng) {
    int ret = set_current_rng(best);
    if (ret) return ret;
  }
  hwrng_user_selected = 0;
  return 0;
}

// ---- the device -------------------------------------------------------------------------------------

static int rng_dev_open(struct inode *, struct file *file) {
  // Read-only opens pass; write-only and read-write ones are refused.
  if ((file->f_mode & (FM_READ | FM_WRITE)) != FM_READ) return -EINVAL;
  return 0;
}

static ssize_t rng_dev_read(struct file *file, char *buf, size_t size, loff_t *) {
  ssize_t ret = 0;
  while (size) {
    // Fetched anew in each round, so a long read follows a switch of generator.
    struct hwrng *rng = get_current_rng();
    if (IS_ERR(rng)) {
      ret = PTR_ERR(rng);
      break;
    }
    if (!rng) {
      ret = -ENODEV;
      break;
    }
    if (mutex_lock_interruptible(&hwrng_read_lock)) {
      put_rng(rng);
      ret = -ERESTARTSYS;
      break;
    }
    int err = 0;
    // A blocking read that yields nothing goes round the loop again, while a non-blocking one
    // fails with -EAGAIN.
    if (!hwrng_buffered) {
      int n = rng_get_data(rng, rng_buffer, RNG_BUFFER_SIZE, !(file->f_flags & O_NONBLOCK));
      if (n < 0) err = n;
      else if (!n && (file->f_flags & O_NONBLOCK)) err = -EAGAIN;
      else hwrng_buffered = (size_t)n;
    }
    if (!err && hwrng_buffered) {
      size_t n = min(size, hwrng_buffered);
      // Bytes are served from the end of the buffer. With 64 held and 16 wanted, bytes 48 to 63 go
      // out and 48 remain. The count drops before the copy, so bytes of a failed copy are not
      // offered again.
      hwrng_buffered -= n;
      if (_copy_to_user((void __user *)buf, rng_buffer + hwrng_buffered, n)) {
        err = -EFAULT;
      } else {
        size -= n;
        buf += n;
        ret += (ssize_t)n;
      }
    }
    mutex_unlock(&hwrng_read_lock);
    put_rng(rng);
    if (err) {
      // Bytes already copied in earlier rounds are reported in place of this error.
      if (!ret) ret = err;
      break;
    }
    _cond_resched();
    if (size && task_signal_pending(current_task)) {
      if (!ret) ret = -ERESTARTSYS;
      break;
    }
  }
  return ret;
}

const struct file_ops hwrng_chrdev_ops = {
    .llseek = noop_llseek,
    .read = rng_dev_read,
    .open = rng_dev_open,
};

// ---- the attributes -------------------------------------------------------------------------------

ssize_t hwrng_store_current(const char *buf, size_t len) {
  if (mutex_lock_interruptible(&hwrng_lock)) return -ERESTARTSYS;
  struct hwrng *old = current_rng;
  int err = 0;
  if (sysfs_streq(buf, "")) {
    err = enable_best_rng();
  } else {
    struct hwrng *rng;
    list_for_each_entry(rng, &hwrng_list, link) {
      if (sysfs_streq(rng->name, buf)) {
        err = set_current_rng(rng);
        if (!err) hwrng_user_selected = 1;
        break;
      }
    }
  }
  // Referenced before the lock is released, so the generator stays valid for the early read, which
  // needs hwrng_read_lock and may be slow.
  struct hwrng *now = get_current_rng_locked();
  unlock_and_reap();
  if (now) {
    // Only a real change of generator feeds fresh bytes to the pool.
    if (now != old) add_early_randomness(now);
    put_rng(now);
  }
  return err ? err : (ssize_t)len;
}

ssize_t hwrng_show_current(char *buf) {
  struct hwrng *rng = get_current_rng();
  if (IS_ERR(rng)) return PTR_ERR(rng);
  ssize_t n = sysfs_emit(buf, "%s\n", rng ? rng->name : "none");
  put_rng(rng);
  return n;
}

ssize_t hwrng_show_available(char *buf) {
  if (mutex_lock_interruptible(&hwrng_lock)) return -ERESTARTSYS;
  size_t at = 0;
  buf[0] = '\0';
  struct hwrng *rng;
  list_for_each_entry(rng, &hwrng_list, link) {
    // strlcpy returns the full length of the name even when it was cut, so the position can pass
    // 4096; the tests stop the loop there and the result is held to 4095.
    at += strlcpy(buf + at, rng->name, at < 4096 ? 4096 - at : 0);
    if (at >= 4096) break;
    at += strlcpy(buf + at, " ", 4096 - at);
    if (at >= 4096) break;
  }
  if (at < 4096) at += strlcpy(buf + at, "\n", 4096 - at);
  mutex_unlock(&hwrng_lock);
  return (ssize_t)min(at, (size_t)4095);
}

ssize_t hwrng_show_selected(char *buf) { return sysfs_emit(buf, "%d\n", hwrng_user_selected); }

const char *hwrng_current_name(void) { return current_rng ? current_rng->name : nullptr; }

static ssize_t rng_current_show(struct device *, struct device_attribute_file *, char *buf) {
  return hwrng_show_current(buf);
}
static ssize_t rng_current_store(struct device *, struct device_attribute_file *, const char *buf, size_t len) {
  return hwrng_store_current(buf, len);
}
static ssize_t rng_available_show(struct device *, struct device_attribute_file *, char *buf) {
  return hwrng_show_available(buf);
}
static ssize_t rng_selected_show(struct device *, struct device_attribute_file *, char *buf) {
  return hwrng_show_selected(buf);
}
static struct device_attribute_file dev_attr_rng_current = {{"rng_current", 0644}, rng_current_show,
                                                            rng_current_store};
static struct device_attribute_file dev_attr_rng_available = {{"rng_available", 0444}, rng_available_show, nullptr};
static struct device_attribute_file dev_attr_rng_selected = {{"rng_selected", 0444}, rng_selected_show, nullptr};
static struct sysfs_attribute *rng_dev_attrs[] = {&dev_attr_rng_current.attr, &dev_attr_rng_available.attr,
                                                  &dev_attr_rng_selected.attr, nullptr};
static const struct sysfs_attribute_group rng_dev_group = {nullptr, nullptr, nullptr, rng_dev_attrs, nullptr};
static const struct sysfs_attribute_group *rng_dev_groups[] = {&rng_dev_group, nullptr};

struct misc_device hwrng_miscdev = {183, "hw_random", &hwrng_chrdev_ops, {}, nullptr, nullptr,
                                    rng_dev_groups, "hwrng", 0};

// ---- the fill thread --------------------------------------------------------------------------------

static int hwrng_fillfn(void *) {
  while (!kthread_should_stop()) {
    struct hwrng *rng = get_current_rng();
    if (IS_ERR_OR_NULL(rng)) break;
    mutex_lock(&hwrng_read_lock);
    int n = rng_get_data(rng, rng_fillbuf, RNG_BUFFER_SIZE, 1);
    mutex_unlock(&hwrng_read_lock);
    put_rng(rng);
    if (n <= 0) {
      pr_warn("hwrng: no data available\n");
      msleep_interruptible(10000);
      continue;
    }
    // Credit in bits: 64 bytes at quality 1024 count as 512, at quality 700 as 350.
    add_hwgenerator_randomness(rng_fillbuf, (size_t)n, ((size_t)n * hwrng_current_quality * 8) >> 10);
  }
  // Ending by itself: unless a stop is already on its way, nobody waits
  // for this thread; otherwise it stays until the stop reaches it.
  mutex_lock(&hwrng_lock);
  // stop_fill_thread clears the pointer under the same lock, so a different value means
  // kthread_stop is coming and the task must still exist then.
  bool stopping = hwrng_fill != current_task;
  if (!stopping) hwrng_fill = nullptr;
  mutex_unlock(&hwrng_lock);
  while (stopping && !kthread_should_stop()) msleep_interruptible(10);
  return 0;
}

// ---- registration -----------------------------------------------------------------------------------

int hwrng_register(struct hwrng *rng) {
  if (!rng->name || (!rng->read && !rng->read_word)) return -EINVAL;
  mutex_lock(&hwrng_lock);
  struct hwrng *tmp;
  list_for_each_entry(tmp, &hwrng_list, link) {
    if (!strcmp(tmp->name, rng->name)) {
      mutex_unlock(&hwrng_lock);
      return -EEXIST;
    }
  }
  init_completion(&rng->released);
  // Complete from the start, so that unregistering a generator that was never current does not
  // wait.
  complete(&rng->released);
  rng->refs = 0;
  // Before the first record of strictly lower quality.
  struct list_head *pos = &hwrng_list;
  list_for_each_entry(tmp, &hwrng_list, link) {
    if (tmp->quality < rng->quality) {
      pos = &tmp->link;
      break;
    }
  }
  list_add_tail(&rng->link, pos);
  // Takes over when nothing is current, or when it is strictly better and the user has made no
  // choice.
  if (!current_rng || (!hwrng_user_selected && rng->quality > current_rng->quality)) {
    int err = set_current_rng(rng);
    if (err) {
      // A failed registration leaves nothing behind: the caller may free
      // the record, and its name is free again.
      list_del_init(&rng->link);
      unlock_and_reap();
      return err;
    }
    // Keeps the record alive after the lock is dropped, until the early read is done.
    get_rng_locked(rng);
    unlock_and_reap();
    add_early_randomness(rng);
    put_rng(rng);
    return 0;
  }
  mutex_unlock(&hwrng_lock);
  // A generator with an init hook has not been started at this point, so it is not read.
  if (!rng->init) add_early_randomness(rng);
  return 0;
}

void hwrng_unregister(struct hwrng *rng) {
  mutex_lock(&hwrng_lock);
  struct hwrng *old = current_rng;
  list_del(&rng->link);
  // The next best generator takes over. If that one fails to start, none is current, as this one
  // must go either way.
  if (current_rng == rng && enable_best_rng()) {
    drop_current_rng();
    hwrng_user_selected = 0;
  }
  struct hwrng *now = get_current_rng_locked();
  if (list_empty(&hwrng_list)) stop_fill_thread();
  unlock_and_reap();
  if (now) {
    if (now != old) add_early_randomness(now);
    put_rng(now);
  }
  // A reader or the fill thread may still hold a reference. After this returns the caller can free
  // the record.
  wait_for_completion(&rng->released);
}

static void devm_hwrng_release(struct device *, void *res) { hwrng_unregister(*(struct hwrng **)res); }

static int devm_hwrng_match(struct device *, void *res, void *data) {
  struct hwrng **r = (struct hwrng **)res;
  if (WARN_ON(!r || !*r)) return 0;
  return *r == data;
}

int devm_hwrng_register(struct device *dev, struct hwrng *rng) {
  // Allocated before registering, so nothing can fail once the generator is in the list.
  struct hwrng **ptr = (struct hwrng **)devres_alloc(devm_hwrng_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return -ENOMEM;
  int err = hwrng_register(rng);
  if (err) {
    devres_free(ptr);
    return err;
  }
  *ptr = rng;
  devres_add(dev, ptr);
  return 0;
}

void devm_hwrng_unregister(struct device *dev, struct hwrng *rng) {
  devres_release(dev, devm_hwrng_release, devm_hwrng_match, rng);
}

static int __init hwrng_modinit(void) {
  // The buffers must exist before misc_register, since the device can be opened and read as soon
  // as that succeeds.
  rng_buffer = (u8 *)kmalloc(RNG_BUFFER_SIZE, GFP_KERNEL);
  rng_fillbuf = (u8 *)kmalloc(RNG_BUFFER_SIZE, GFP_KERNEL);
  if (!rng_buffer || !rng_fillbuf) {
    kfree(rng_buffer);
    kfree(rng_fillbuf);
    return -ENOMEM;
  }
  int ret = misc_register(&hwrng_miscdev);
  if (ret) {
    kfree(rng_buffer);
    kfree(rng_fillbuf);
  }
  return ret;
}
fs_initcall(hwrng_modinit);
