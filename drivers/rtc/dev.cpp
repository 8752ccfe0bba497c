// The RTC character device (minors 0-15 of the "rtc" region): 4-byte event
// reads, poll, asynchronous notification and the clock ioctls.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/kdev_t.h"
#include "nolvo/poll.h"
#include "nolvo/read_write.h"
#include "nolvo/rtc.h"
#include "nolvo/sched.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/processor.h"

dev_t rtc_devt;

// Commands.
constexpr unsigned int RTC_AIE_ON = 0x7001, RTC_AIE_OFF = 0x7002, RTC_UIE_ON = 0x7003, RTC_UIE_OFF = 0x7004;
constexpr unsigned int RTC_PIE_ON = 0x7005, RTC_PIE_OFF = 0x7006;
constexpr unsigned int RTC_ALM_SET = 0x40247007, RTC_ALM_READ = 0x80247008, RTC_RD_TIME = 0x80247009;
constexpr unsigned int RTC_SET_TIME = 0x4024700a, RTC_IRQP_READ = 0x8004700b, RTC_IRQP_SET = 0x4004700c;
constexpr unsigned int RTC_EPOCH_SET = 0x4004700e, RTC_WKALM_SET = 0x4028700f, RTC_WKALM_RD = 0x80287010;

static int rtc_cdev_open(struct inode *inode, struct file *file) {
  struct rtc_device *rtc = container_of(inode->i_cdev, struct rtc_device, char_dev);
  if (test_and_set_bit(RTC_DEV_BUSY, &rtc->flags)) return -EBUSY;
  file->private_data = rtc;
  unsigned long flags = arch_local_irq_save();
  rtc->pending_irq_word = 0;
  arch_local_irq_restore(flags);
  return 0;
}

static unsigned long rtc_take_pending(struct rtc_device *rtc) {
  unsigned long flags = arch_local_irq_save();
  unsigned long data = rtc->pending_irq_word;
  rtc->pending_irq_word = 0;
  arch_local_irq_restore(flags);
  return data;
}

static ssize_t rtc_cdev_read(struct file *file, char *buf, size_t count, loff_t *) {
  struct rtc_device *rtc = (struct rtc_device *)file->private_data;
  if (count < sizeof(u32)) return -EINVAL;
  unsigned long data;
  for (;;) {
    struct wait_entry we;
    init_wait_entry(&we, 0);
    prepare_to_wait_event(&rtc->irq_queue, &we, TASK_INTERRUPTIBLE);
    data = rtc_take_pending(rtc);
    if (!data && !(file->f_flags & O_NONBLOCK) && !task_signal_pending(current_task)) schedule();
    finish_wait(&rtc->irq_queue, &we);
    if (data) break;
    data = rtc_take_pending(rtc);
    if (data) break;
    if (file->f_flags & O_NONBLOCK) return -EAGAIN;
    if (task_signal_pending(current_task)) return -ERESTARTSYS;
  }
  u32 word = (u32)data;
  if (_copy_to_user((void __user *)buf, &word, sizeof(word))) return -EFAULT;
  return sizeof(word);
}

static unsigned int rtc_cdev_poll(struct file *file, struct poll_table *table) {
  struct rtc_device *rtc = (struct rtc_device *)file->private_data;
  poll_wait(file, &rtc->irq_queue, table);
  return READ_ONCE(rtc->pending_irq_word) ? (POLLIN | POLLRDNORM) : 0;
}

static int rtc_cdev_fasync(int fd, struct file *file, int on) {
  struct rtc_device *rtc = (struct rtc_device *)file->private_data;
  return fasync_helper(fd, file, on, &rtc->async_queue);
}

static int rtc_cdev_release(struct inode *, struct file *file) {
  struct rtc_device *rtc = (struct rtc_device *)file->private_data;
  // As the ioctl would, then directly.
  rtc_update_irq_enable(rtc, 0);
  rtc_update_irq_enable(rtc, 0);
  rtc_periodic_irq_set_state(rtc, 0);
  clear_bit(RTC_DEV_BUSY, &rtc->flags);
  return 0;
}

// The alarm at a time of day: today, or tomorrow when that time has passed.
static long rtc_alarm_time_of_day(struct rtc_device *rtc, void __user *uarg) {
  struct rtc_wake_alarm alarm = {};
  if (_copy_from_user(&alarm.time, uarg, sizeof(alarm.time))) return -EFAULT;
  alarm.enabled = 0;
  alarm.pending = 0;
  alarm.time.tm_wday = alarm.time.tm_yday = alarm.time.tm_isdst = -1;
  struct rtc_calendar_time tm;
  long err = rtc_read_time(rtc, &tm);
  if (err < 0) return err;
  s64 now = rtc_tm_to_time64(&tm);
  alarm.time.tm_mday = tm.tm_mday;
  alarm.time.tm_mon = tm.tm_mon;
  alarm.time.tm_year = tm.tm_year;
  err = rtc_valid_tm(&alarm.time);
  if (err < 0) return err;
  if (rtc_tm_to_time64(&alarm.time) < now) {
    rtc_time64_to_tm(now + 86400, &tm);
    alarm.time.tm_mday = tm.tm_mday;
    alarm.time.tm_mon = tm.tm_mon;
    alarm.time.tm_year = tm.tm_year;
  }
  return rtc_set_alarm(rtc, &alarm);
}

static long rtc_cdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  struct rtc_device *rtc = (struct rtc_device *)file->private_data;
  void __user *uarg = (void __user *)arg;
  long err = mutex_lock_interruptible(&rtc->ops_lock);
  if (err) return err;
  const struct rtc_driver_ops *ops = rtc->ops;  // null once the driver is gone

  // Rights first, under the lock.
  switch (cmd) {
    case RTC_EPOCH_SET:
    case RTC_SET_TIME:
      if (!capable(CAP_SYS_TIME)) err = -EACCES;
      break;
    case RTC_IRQP_SET:
      // The frequency as given: a value past INT_MAX exceeds the limit too.
      if (arg > (unsigned long)rtc->max_user_freq && !capable(CAP_SYS_RESOURCE)) err = -EACCES;
      break;
    case RTC_PIE_ON:
      if (rtc->irq_freq > rtc->max_user_freq && !capable(CAP_SYS_RESOURCE)) err = -EACCES;
      break;
  }
  if (err) goto done;

  switch (cmd) {
    case RTC_AIE_ON:
    case RTC_AIE_OFF:
      mutex_unlock(&rtc->ops_lock);
      return rtc_alarm_irq_enable(rtc, cmd == RTC_AIE_ON);
    case RTC_UIE_ON:
    case RTC_UIE_OFF:
      mutex_unlock(&rtc->ops_lock);
      return rtc_update_irq_enable(rtc, cmd == RTC_UIE_ON);
    case RTC_PIE_ON:
    case RTC_PIE_OFF:
      err = rtc_periodic_irq_set_state(rtc, cmd == RTC_PIE_ON);
      break;
    case RTC_ALM_SET:
      mutex_unlock(&rtc->ops_lock);
      return rtc_alarm_time_of_day(rtc, uarg);
    case RTC_ALM_READ:
    case RTC_WKALM_RD: {
      mutex_unlock(&rtc->ops_lock);
      struct rtc_wake_alarm alarm;
      err = rtc_read_alarm(rtc, &alarm);
      if (err < 0) return err;
      if (cmd == RTC_ALM_READ) {
        if (_copy_to_user(uarg, &alarm.time, sizeof(alarm.time))) return -EFAULT;
      } else if (_copy_to_user(uarg, &alarm, sizeof(alarm))) {
        return -EFAULT;
      }
      return 0;
    }
    case RTC_RD_TIME: {
      mutex_unlock(&rtc->ops_lock);
      struct rtc_calendar_time tm;
      err = rtc_read_time(rtc, &tm);
      if (err < 0) return err;
      if (_copy_to_user(uarg, &tm, sizeof(tm))) return -EFAULT;
      return 0;
    }
    case RTC_SET_TIME: {
      mutex_unlock(&rtc->ops_lock);
      struct rtc_calendar_time tm;
      if (_copy_from_user(&tm, uarg, sizeof(tm))) return -EFAULT;
      return rtc_set_time(rtc, &tm);
    }
    case RTC_IRQP_READ: {
      int freq = rtc->irq_freq;
      if (_copy_to_user(uarg, &freq, sizeof(freq))) err = -EFAULT;
      break;
    }
    case RTC_IRQP_SET:
      err = rtc_periodic_irq_set_freq(rtc, (int)arg);
      break;
    case RTC_WKALM_SET: {
      mutex_unlock(&rtc->ops_lock);
      struct rtc_wake_alarm alarm;
      if (_copy_from_user(&alarm, uarg, sizeof(alarm))) return -EFAULT;
      return rtc_set_alarm(rtc, &alarm);
    }
    default:
      if (ops && ops->ioctl) {
        err = ops->ioctl(rtc->dev.parent, cmd, arg);
        if (err == -ENOIOCTLCMD) err = -ENOTTY;
      } else {
        err = -ENOTTY;
      }
      break;
  }
done:
  mutex_unlock(&rtc->ops_lock);
  return err;
}

static const struct file_ops rtc_dev_fops = {
    .llseek = no_llseek,
    .read = rtc_cdev_read,
    .poll = rtc_cdev_poll,
    .ioctl = rtc_cdev_ioctl,
    .open = rtc_cdev_open,
    .release = rtc_cdev_release,
    .fasync = rtc_cdev_fasync,
};

void rtc_dev_prepare(struct rtc_device *rtc) {
  if (!rtc_devt) return;
  if (rtc->id >= RTC_DEV_MAX) return;
  rtc->dev.devt = MKDEV(MAJOR(rtc_devt), (unsigned int)rtc->id);
  cdev_init(&rtc->char_dev, &rtc_dev_fops);
  rtc->char_dev.owner = rtc->owner;
}
