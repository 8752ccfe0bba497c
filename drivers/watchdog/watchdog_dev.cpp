// The watchdog device files ("watchdog%d" and, for watchdog 0, the misc
// device on minor 130): open starts the watchdog, writes and the keepalive
// ioctl ping it, release stops it only after 'V' (with magic close) and
// never with nowayout; the "watchdogd" worker pings hardware whose period
// is shorter than the user's timeout and hardware running before any open.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/gfp.h"
#include "nolvo/kdev_t.h"
#include "nolvo/miscdevice.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uaccess.h"
#include "watchdog_internal.h"

// Turns file operations into driver calls and keeps the hardware fed between them. A ping goes
// through __watchdog_ping, which calls the driver or, if it is too early, postpones the call;
// watchdog_update_worker then sets wd->timer for the next one, the timer queues wd->work, and the
// work pings again under wd->lock. The watchdog_cdev_state is reference counted and can outlive
// the wdd: unregistering clears wd->wdd, so write, ioctl, release and the worker test it under the
// lock. watchdog_dev_init must run before a device registers.
constexpr s64 KTIME_MAX = 0x7fffffffffffffffll;

struct kthread_worker *watchdog_kworker;
dev_t watchdog_devt;
static struct device_class *watchdog_class;
static struct watchdog_cdev_state *old_wd_data;  // watchdog 0's, behind the misc device

static struct misc_device watchdog_miscdev = {
    .minor = WATCHDOG_MINOR,
    .name = "watchdog",
    .ops = &watchdog_fops,
};

// ---- keepalives ------------------------------------------------------------------------

static bool watchdog_need_worker(struct watchdog_device *wdd) {
  // Two cases: an active watchdog whose timeout exceeds the hardware's longest period (30 s is
  // 30000 ms, over 1000), and hardware that runs while the watchdog isn't active. The u64 cast
  // keeps t * 1000 from wrapping above 4294967 s.
  unsigned int hm = wdd->max_hw_heartbeat_ms, t = wdd->timeout;
  return (hm && watchdog_active(wdd) && (u64)t * 1000 > hm) || (t && !watchdog_active(wdd) && watchdog_hw_running(wdd));
}

// Returns the wait in ns until the next worker ping: half the period, or less near the deadline,
// since the last ping must come one period before it. With a 30 s timeout and a 1000 ms hardware
// period that is 0.5 s at first; 28.8 s after the user's last ping, 30 - 1 - 28.8 leaves 0.2 s.
static s64 watchdog_next_keepalive(struct watchdog_device *wdd) {
  struct watchdog_cdev_state *wd = wdd->cdev_state;
  u64 timeout_ms = (u64)wdd->timeout * 1000;
  u64 hw = wdd->max_hw_heartbeat_ms;
  u64 period_ms = (!hw || (timeout_ms && timeout_ms < hw)) ? timeout_ms : hw;
  s64 period = (s64)period_ms * 1000000;
  s64 deadline = watchdog_active(wdd) ? wd->last_keepalive + (s64)timeout_ms * 1000000 : wd->open_deadline;
  s64 now = ktime_get();
  s64 left = deadline == KTIME_MAX ? KTIME_MAX : deadline - period - now;
  s64 half = period / 2;
  return left < half ? left : half;
}

static void watchdog_update_worker(struct watchdog_device *wdd) {
  struct watchdog_cdev_state *wd = wdd->cdev_state;
  if (watchdog_need_worker(wdd)) {
    s64 t = watchdog_next_keepalive(wdd);
    // A result of 0 or less arms nothing, so the worker's pings end and the hardware runs out
    // close to the user's deadline.
    if (t > 0) hrtimer_start(&wd->timer, t, HRT_REL);
  } else {
    hrtimer_cancel(&wd->timer);
  }
}

// Returns 0 for a postponed ping too, before the driver is called. With a 1000 ms minimum and the
// last hardware ping 300 ms ago, the timer is set for 700 ms and the worker then comes back here.
static int __watchdog_ping(struct watchdog_device *wdd) {
  struct watchdog_cdev_state *wd = wdd->cdev_state;
  s64 now = ktime_get();
  s64 earliest = wd->last_hw_keepalive + (s64)wdd->min_hw_heartbeat_ms * 1000000;
  if (now < earliest) {
    hrtimer_start(&wd->timer, earliest - now, HRT_REL);  // postponed
    return 0;
  }
  wd->last_hw_keepalive = now;
  // A driver without a ping op needs a start that can be called again while running.
  int err = wdd->ops->ping ? wdd->ops->ping(wdd) : wdd->ops->start(wdd);
  watchdog_update_worker(wdd);
  return err;
}

int watchdog_hw_ping(struct watchdog_device *wdd) { return __watchdog_ping(wdd); }

static int watchdog_ping(struct watchdog_device *wdd) {
  struct watchdog_cdev_state *wd = wdd->cdev_state;
  if (!watchdog_active(wdd) && !watchdog_hw_running(wdd)) return 0;
  set_bit(_WDOG_KEEPALIVE, &wd->status);
  // The worker calls __watchdog_ping instead, so its pings don't move last_keepalive and can't
  // hide a user who has gone quiet.
  wd->last_keepalive = ktime_get();
  return __watchdog_ping(wdd);
}

// Hardware that runs without an active watchdog is fed until open_deadline; KTIME_MAX there means
// without end. Once the deadline passes, the pings stop and the hardware can expire.
static bool watchdog_worker_should_ping(struct watchdog_cdev_state *wd) {
  struct watchdog_device *wdd = wd->wdd;
  if (!wdd) return false;
  if (watchdog_active(wdd)) return true;
  return watchdog_hw_running(wdd) && ktime_get() <= wd->open_deadline;
}

static void watchdog_ping_work(struct kthread_work *work) {
  struct watchdog_cdev_state *wd = container_of(work, struct watchdog_cdev_state, work);
  mutex_lock(&wd->lock);
  if (watchdog_worker_should_ping(wd)) __watchdog_ping(wd->wdd);
  mutex_unlock(&wd->lock);
}

static enum hrtimer_restart watchdog_timer_expired(struct hrtimer *timer) {
  struct watchdog_cdev_state *wd = container_of(timer, struct watchdog_cdev_state, timer);
  // The ping takes a mutex and may sleep, so it runs in the worker thread. The timer doesn't
  // repeat by itself: __watchdog_ping sets the next expiry.
  kthread_queue_work(watchdog_kworker, &wd->work);
  return HRT_NORESTART;
}

static int watchdog_start(struct watchdog_device *wdd) {
  struct watchdog_cdev_state *wd = wdd->cdev_state;
  if (watchdog_active(wdd)) return 0;
  set_bit(_WDOG_KEEPALIVE, &wd->status);
  s64 started_at = ktime_get();
  int err;
  if (watchdog_hw_running(wdd) && wdd->ops->ping) {
    err = __watchdog_ping(wdd);
    if (err == 0) set_bit(WDOG_ACTIVE, &wdd->status);
  } else {
    err = wdd->ops->start(wdd);
    if (err == 0) {
      set_bit(WDOG_ACTIVE, &wdd->status);
      wd->last_keepalive = started_at;
      wd->last_hw_keepalive = started_at;
      watchdog_update_worker(wdd);
    }
  }
  return err;
}

static int watchdog_stop(struct watchdog_device *wdd) {
  if (!watchdog_active(wdd)) return 0;
  if (test_bit(WDOG_NO_WAY_OUT, &wdd->status)) {
    printk(KERN_INFO "watchdog%d: nowayout prevents watchdog being stopped!\n", wdd->id);
    return -EBUSY;
  }
  int err = 0;
  if (wdd->ops->stop) {
    // Cleared before the call, so that a stop op that sets the bit again, for hardware it can't
    // halt, has the last word.
    clear_bit(WDOG_HW_RUNNING, &wdd->status);
    err = wdd->ops->stop(wdd);
  } else {
    set_bit(WDOG_HW_RUNNING, &wdd->status);  // the core keeps feeding it
  }
  if (err == 0) {
    clear_bit(WDOG_ACTIVE, &wdd->status);
    watchdog_update_worker(wdd);
  }
  return err;
}

static unsigned int watchdog_get_status(struct watchdog_device *wdd) {
  struct watchdog_cdev_state *wd = wdd->cdev_state;
  unsigned int status = wdd->ops->status ? wdd->ops->status(wdd) : (wdd->bootstatus & 0x7f);
  if (test_bit(_WDOG_ALLOW_RELEASE, &wd->status)) status |= WDIOF_MAGICCLOSE;
  // Reading uses the flag up: it tells whether a start or a user's ping came since the last status
  // read.
  if (test_and_clear_bit(_WDOG_KEEPALIVE, &wd->status)) status |= WDIOF_KEEPALIVEPING;
  return status;
}

static int watchdog_set_timeout(struct watchdog_device *wdd, unsigned int timeout) {
  if (!(wdd->info->options & WDIOF_SETTIMEOUT)) return -EOPNOTSUPP;
  if (watchdog_timeout_invalid(wdd, timeout)) return -EINVAL;
  int err = 0;
  // A driver with its own op must store wdd->timeout itself, as the worker and WDIOC_GETTIMEOUT
  // read it.
  if (wdd->ops->set_timeout) {
    err = wdd->ops->set_timeout(wdd, timeout);
  } else {
    wdd->timeout = timeout;
    if (wdd->pretimeout >= wdd->timeout) wdd->pretimeout = 0;  // the pretimeout must lie before it
  }
  watchdog_update_worker(wdd);
  return err;
}

static int watchdog_set_pretimeout(struct watchdog_device *wdd, unsigned int timeout) {
  if (!(wdd->info->options & WDIOF_PRETIMEOUT)) return -EOPNOTSUPP;
  if (timeout && wdd->timeout && timeout >= wdd->timeout) return -EINVAL;
  if (wdd->ops->set_pretimeout) return wdd->ops->set_pretimeout(wdd, timeout);
  wdd->pretimeout = timeout;
  return 0;
}

// ---- the file --------------------------------------------------------------------------

static ssize_t watchdog_write(struct file *file, const char *data, size_t len, loff_t *) {
  struct watchdog_cdev_state *wd = (struct watchdog_cdev_state *)file->private_data;
  if (len == 0) return 0;
  // Each non-empty write starts afresh, so only the last one before the close counts: "V" and then
  // "x" forbids the stop.
  clear_bit(_WDOG_ALLOW_RELEASE, &wd->status);
  for (size_t i = 0; i != len; i++) {
    char c;
    if (_copy_from_user(&c, (const void __user *)(data + i), 1)) return -EFAULT;
    if (c == 'V') set_bit(_WDOG_ALLOW_RELEASE, &wd->status);
  }
  int err = -ENODEV;
  mutex_lock(&wd->lock);
  if (wd->wdd) err = watchdog_ping(wd->wdd);
  mutex_unlock(&wd->lock);
  return err < 0 ? err : (ssize_t)len;
}

static long watchdog_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  struct watchdog_cdev_state *wd = (struct watchdog_cdev_state *)file->private_data;
  void __user *argp = (void __user *)arg;
  int __user *p = (int __user *)argp;
  long err;
  int val;
  mutex_lock(&wd->lock);
  struct watchdog_device *wdd = wd->wdd;
  if (!wdd) {
    err = -ENODEV;
    goto out;
  }
  // The driver's op comes first and can take over a command; -ENOIOCTLCMD hands it to the common
  // code below.
  err = wdd->ops->ioctl ? wdd->ops->ioctl(wdd, cmd, arg) : -ENOIOCTLCMD;
  if (err != -ENOIOCTLCMD) goto out;
  switch (cmd) {
    case WDIOC_GETSUPPORT:
      err = _copy_to_user(argp, wdd->info, sizeof(struct watchdog_ident)) ? -EFAULT : 0;
      break;
    case WDIOC_GETSTATUS:
      val = (int)watchdog_get_status(wdd);
      err = _copy_to_user(p, &val, sizeof(val)) ? -EFAULT : 0;
      break;
    case WDIOC_GETBOOTSTATUS:
      val = (int)wdd->bootstatus;
      err = _copy_to_user(p, &val, sizeof(val)) ? -EFAULT : 0;
      break;
    case WDIOC_SETOPTIONS:
      if (_copy_from_user(&val, p, sizeof(val))) {
        err = -EFAULT;
        break;
      }
      err = 0;
      // Disable runs before enable, so both bits together stop and restart the watchdog; under
      // nowayout the stop of an active one fails and enable is skipped.
      if (val & WDIOS_DISABLECARD) {
        err = watchdog_stop(wdd);
        if (err < 0) break;
      }
      if (val & WDIOS_ENABLECARD) err = watchdog_start(wdd);
      break;
    case WDIOC_KEEPALIVE:
      err = (wdd->info->options & WDIOF_KEEPALIVEPING) ? watchdog_ping(wdd) : -EOPNOTSUPP;
      break;
    case WDIOC_SETTIMEOUT:
      if (_copy_from_user(&val, p, sizeof(val))) {
        err = -EFAULT;
        break;
      }
      err = watchdog_set_timeout(wdd, (unsigned int)val);
      if (err < 0) break;
      // The ping lets drivers that load the timeout on a start or ping pick up the new value. The
      // fall-through then returns the timeout in force, which a driver may have adjusted.
      err = watchdog_ping(wdd);
      if (err < 0) break;
      [[fallthrough]];
    case WDIOC_GETTIMEOUT:
      if (wdd->timeout == 0) {
        err = -EOPNOTSUPP;
        break;
      }
      val = (int)wdd->timeout;
      err = _copy_to_user(p, &val, sizeof(val)) ? -EFAULT : 0;
      break;
    case WDIOC_GETTIMELEFT:
      if (!wdd->ops->get_timeleft) {
        err = -EOPNOTSUPP;
        break;
      }
      val = (int)wdd->ops->get_timeleft(wdd);
      err = _copy_to_user(p, &val, sizeof(val)) ? -EFAULT : 0;
      break;
    case WDIOC_SETPRETIMEOUT:
      if (_copy_from_user(&val, p, sizeof(val))) {
        err = -EFAULT;
        break;
      }
      err = watchdog_set_pretimeout(wdd, (unsigned int)val);
      break;
    case WDIOC_GETPRETIMEOUT:
      val = (int)wdd->pretimeout;
      err = _copy_to_user(p, &val, sizeof(val)) ? -EFAULT : 0;
      break;
    default:
      err = -ENOTTY;
      break;
  }
out:
  mutex_unlock(&wd->lock);
  return err;
}

static int watchdog_open(struct inode *inode, struct file *file) {
  struct watchdog_cdev_state *wd;
  if (MAJOR(inode->i_rdev) == MISC_MAJOR) wd = old_wd_data;
  else wd = container_of(inode->i_cdev, struct watchdog_cdev_state, cdev);
  if (!wd) return -ENODEV;
  // One opener at a time; watchdog 0 shares the bit between its two files. The failure paths below
  // must clear it again.
  if (test_and_set_bit(_WDOG_DEV_OPEN, &wd->status)) return -EBUSY;
  struct watchdog_device *wdd = wd->wdd;
  // Hardware already running has its module and device references from registration or from an
  // earlier release that kept them, so open takes none.
  bool hw_running = watchdog_hw_running(wdd);
  if (!hw_running && !try_module_get(wdd->ops->owner)) {
    clear_bit(_WDOG_DEV_OPEN, &wd->status);
    return -EBUSY;
  }
  int err = watchdog_start(wdd);
  if (err < 0) {
    if (!hw_running) module_put(wdd->ops->owner);
    clear_bit(_WDOG_DEV_OPEN, &wd->status);
    return err;
  }
  file->private_data = wd;
  if (!hw_running) get_device(&wd->dev);
  // The first open ends the open_timeout limit for good: if a later stop leaves the hardware
  // running, the worker feeds it without a deadline.
  wd->open_deadline = KTIME_MAX;
  return stream_open(inode, file);
}

static int watchdog_release(struct inode *, struct file *file) {
  struct watchdog_cdev_state *wd = (struct watchdog_cdev_state *)file->private_data;
  // This default holds for a close without 'V' under magic close, which then takes the same path
  // as a failed stop: a message and one more ping.
  int err = -EBUSY;
  bool running;
  mutex_lock(&wd->lock);
  struct watchdog_device *wdd = wd->wdd;
  if (!wdd) goto done;
  if (!watchdog_active(wdd))
    err = 0;
  else if (test_and_clear_bit(_WDOG_ALLOW_RELEASE, &wd->status) || !(wdd->info->options & WDIOF_MAGICCLOSE))
    err = watchdog_stop(wdd);
  if (err < 0) {
    printk(KERN_CRIT "watchdog%d: watchdog did not stop!\n", wdd->id);
    watchdog_ping(wdd);
  }
  watchdog_update_worker(wdd);
  clear_bit(_WDOG_DEV_OPEN, &wd->status);
done:
  running = wdd && watchdog_hw_running(wdd);
  mutex_unlock(&wd->lock);
  // The references go only when the hardware isn't left running; otherwise the next open relies on
  // them. The owner comes from the cdev because wdd may be gone, and put_device comes last, after
  // the unlock, as it can free wd.
  if (!running) {
    module_put(wd->cdev.owner);
    put_device(&wd->dev);
  }
  return 0;
}

const struct file_ops watchdog_fops = {
    .write = watchdog_write,
    .ioctl = watchdog_ioctl,
    .open = watchdog_open,
    .release = watchdog_release,
};

// ---- registration of the files -----------------------------------------------------------

static void watchdog_core_data_release(struct device *dev) {
  kfree(container_of(dev, struct watchdog_cdev_state, dev));
}

static int watchdog_cdev_register(struct watchdog_device *wdd) {
  struct watchdog_cdev_state *wd = (struct watchdog_cdev_state *)kzalloc(sizeof(*wd), GFP_KERNEL);
  if (!wd) return -ENOMEM;
  mutex_init(&wd->lock);
  wd->wdd = wdd;
  wdd->cdev_state = wd;
  if (!watchdog_kworker) {
    kfree(wd);
    return -ENODEV;
  }
  // From here on wd belongs to the device's reference count: error paths use put_device, whose
  // release callback frees it, not kfree.
  device_initialize(&wd->dev);
  wd->dev.devt = MKDEV(MAJOR(watchdog_devt), (unsigned int)wdd->id);
  wd->dev.class_ = watchdog_class;
  wd->dev.parent = wdd->parent;
  wd->dev.groups = wdd->groups;
  wd->dev.release = watchdog_core_data_release;
  dev_set_drvdata(&wd->dev, wdd);
  dev_set_name(&wd->dev, "watchdog%d", wdd->id);
  kthread_init_work(&wd->work, watchdog_ping_work);
  hrtimer_init(&wd->timer, CLOCK_MONOTONIC, HRT_REL);
  wd->timer.callback = watchdog_timer_expired;

  if (wdd->id == 0) {
    old_wd_data = wd;
    watchdog_miscdev.parent = wdd->parent;
    int err = misc_register(&watchdog_miscdev);
    if (err) {
      printk(KERN_ERR "%s: cannot register miscdev on minor=%d (err=%d).\n", wdd->info->identity, WATCHDOG_MINOR,
             err);
      if (err == -EBUSY)
        printk(KERN_ERR "%s: a legacy watchdog module is probably present.\n", wdd->info->identity);
      old_wd_data = nullptr;
      put_device(&wd->dev);
      return err;
    }
  }

  cdev_init(&wd->cdev, &watchdog_fops);
  int err = cdev_device_add(&wd->cdev, &wd->dev);
  if (err) {
    printk(KERN_ERR "watchdog%d unable to add device %d:%d\n", wdd->id, MAJOR(watchdog_devt), wdd->id);
    if (wdd->id == 0) {
      misc_deregister(&watchdog_miscdev);
      old_wd_data = nullptr;
    }
    put_device(&wd->dev);
    return err;
  }
  wd->cdev.owner = wdd->ops->owner;
  // Registration counts as a hardware ping: with a 1000 ms minimum, a ping in the first second is
  // postponed.
  wd->last_hw_keepalive = ktime_get() - 1;
  // 0 means no limit; 60 lets the worker feed running hardware for 60 s without an open. Read at
  // registration, so a later change of the parameter leaves existing devices alone.
  wd->open_deadline = watchdog_open_timeout ? ktime_get() + (s64)watchdog_open_timeout * 1000000000ll : KTIME_MAX;

  // These references stand in for those of an open file, and watchdog_release drops them once the
  // hardware has stopped. A timer of 0 gets the worker to ping at once.
  if (watchdog_hw_running(wdd)) {
    __module_get(wdd->ops->owner);
    get_device(&wd->dev);
    if (watchdog_handle_boot)
      hrtimer_start(&wd->timer, 0, HRT_REL);
    else
      printk(KERN_INFO "watchdog%d running and kernel based pre-userspace handler disabled\n", wdd->id);
  }
  return 0;
}

static void watchdog_cdev_unregister(struct watchdog_device *wdd) {
  struct watchdog_cdev_state *wd = wdd->cdev_state;
  // The order matters: the nodes go first so nothing new opens, the stop needs cdev_state, and
  // clearing wdd under the lock keeps the work from pinging or arming the timer again. The timer
  // is cancelled before the work because it queues it. An open file's own reference can keep wd
  // beyond the final put_device.
  cdev_device_del(&wd->cdev, &wd->dev);
  if (wdd->id == 0) {
    misc_deregister(&watchdog_miscdev);
    old_wd_data = nullptr;
  }
  if (watchdog_active(wdd) && test_bit(WDOG_STOP_ON_UNREGISTER, &wdd->status)) watchdog_stop(wdd);
  mutex_lock(&wd->lock);
  wd->wdd = nullptr;
  wdd->cdev_state = nullptr;
  mutex_unlock(&wd->lock);
  hrtimer_cancel(&wd->timer);
  kthread_cancel_work_sync(&wd->work);
  put_device(&wd->dev);
}

int watchdog_dev_register(struct watchdog_device *wdd) { return watchdog_cdev_register(wdd); }
void watchdog_dev_unregister(struct watchdog_device *wdd) { watchdog_cdev_unregister(wdd); }

int watchdog_set_last_hw_keepalive(struct watchdog_device *wdd, unsigned int last_ping_ms) {
  if (!wdd) return -EINVAL;
  struct watchdog_cdev_state *wd = wdd->cdev_state;
  // Takes the age of the last ping: 400 ms with a 1000 ms minimum puts the next one 600 ms ahead.
  // Uses cdev_state, so registration must be complete.
  wd->last_hw_keepalive = ktime_get() - (s64)last_ping_ms * 1000000;
  if (watchdog_hw_running(wdd) && watchdog_handle_boot) return __watchdog_ping(wdd);
  return 0;
}
EXPORT_SYMBOL(watchdog_set_last_hw_keepalive);

int watchdog_dev_init(void) {
  watchdog_kworker = kthread_create_worker(0, "watchdogd");
  if (IS_ERR(watchdog_kworker)) {
    printk(KERN_ERR "Failed to create watchdog kworker\n");
    int err = (int)PTR_ERR(watchdog_kworker);
    // watchdog_cdev_register tests the worker for null, so an error pointer must not stay here.
    watchdog_kworker = nullptr;
    return err;
  }
  // Realtime priority, so that ordinary tasks can't hold back the pings.
  sched_set_fifo(watchdog_kworker->task);
  struct device_class *cls = class_create(nullptr, "watchdog");
  if (IS_ERR(cls)) {
    printk(KERN_ERR "couldn't register class\n");
    kthread_destroy_worker(watchdog_kworker);
    watchdog_kworker = nullptr;
    return (int)PTR_ERR(cls);
  }
  watchdog_class = cls;
  // The 32 minors match the ids 0 to 31 that the core hands out. A failure here undoes the class
  // and the worker in reverse order.
  int err = alloc_chrdev_region(&watchdog_devt, 0, 32, "watchdog");
  if (err < 0) {
    printk(KERN_ERR "watchdog: unable to allocate char dev region\n");
    class_destroy(cls);
    watchdog_class = nullptr;
    kthread_destroy_worker(watchdog_kworker);
    watchdog_kworker = nullptr;
    return err;
  }
  return 0;
}
