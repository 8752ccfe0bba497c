// The RTC class: the class "rtc" with its id allocator and 16-minor
// character region, allocating and registering clocks (with the range
// extension by "start-year"), setting the system clock from rtc0, event
// reports to readers, and the managed release.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/fwnode.h"
#include "nolvo/gfp.h"
#include "nolvo/idr.h"
#include "nolvo/init.h"
#include "nolvo/irq.h"
#include "nolvo/kdev_t.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/rtc.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"
#include "nolvo/x86/processor.h"

struct device_class *rtc_class;
static DEFINE_IDA(rtc_ida);

static void rtc_device_free(struct device *dev) {
  struct rtc_device *rtc = to_rtc_device(dev);
  mutex_lock(&rtc->ops_lock);
  rtc_timer_remove_all(rtc);
  mutex_unlock(&rtc->ops_lock);
  cancel_work_sync(&rtc->irq_work);
  ida_free(&rtc_ida, (unsigned int)rtc->id);
  if (rtc->dev.groups != rtc_default_groups) kfree(rtc->dev.groups);
  kfree(rtc);
}

// Managed record of a clock: released with the parent's resources.
static void rtc_devres_release(struct device *, void *res) {
  struct rtc_device *rtc = *(struct rtc_device **)res;
  if (rtc->registered) {
    mutex_lock(&rtc->ops_lock);
    rtc_proc_del_device(rtc);
    cdev_device_del(&rtc->char_dev, &rtc->dev);
    rtc->ops = nullptr;
    mutex_unlock(&rtc->ops_lock);
  }
  put_device(&rtc->dev);
}

struct rtc_device *devm_rtc_allocate_device(struct device *parent) {
  int id = ida_alloc_range(&rtc_ida, 0, 0x7fffffff, GFP_KERNEL);
  if (id < 0) return (struct rtc_device *)ERR_PTR(id);
  struct rtc_device **res = (struct rtc_device **)devres_alloc(rtc_devres_release, sizeof(*res), GFP_KERNEL);
  struct rtc_device *rtc = (struct rtc_device *)kzalloc(sizeof(*rtc), GFP_KERNEL);
  if (!res || !rtc) {
    if (res) devres_free(res);
    kfree(rtc);
    ida_free(&rtc_ida, (unsigned int)id);
    return (struct rtc_device *)ERR_PTR(-ENOMEM);
  }
  device_initialize(&rtc->dev);
  rtc->set_offset_nsec = NSEC_PER_SEC / 2;
  rtc->irq_freq = 1;
  rtc->max_user_freq = 64;
  rtc->dev.class_ = rtc_class;
  rtc->dev.groups = rtc_default_groups;
  rtc->dev.release = rtc_device_free;
  mutex_init(&rtc->ops_lock);
  init_waitqueue_head(&rtc->irq_queue);
  timerqueue_init_head(&rtc->timerqueue);
  INIT_WORK(&rtc->irq_work, rtc_timer_work);
  rtc_timer_setup(&rtc->alarm_timer, rtc_alarm_timer_fired, rtc);
  rtc_timer_setup(&rtc->update_timer, rtc_update_timer_fired, rtc);
  hrtimer_init(&rtc->periodic_timer, CLOCK_MONOTONIC, HRT_REL);
  rtc->periodic_timer.callback = rtc_periodic_timer_fired;
  rtc->periodic_enabled = 0;
  *res = rtc;
  devres_add(parent, res);
  rtc->id = id;
  rtc->dev.parent = parent;
  dev_set_name(&rtc->dev, "rtc%d", id);
  return rtc;
}

static void rtc_device_get_offset(struct rtc_device *rtc) {
  if (rtc->range_min == (s64)rtc->range_max) return;
  u32 start_year;
  if (!device_property_read_u32(rtc->dev.parent, "start-year", &start_year)) {
    rtc->start_secs = mktime64(start_year, 1, 1, 0, 0, 0);
    rtc->set_start_time = true;
  }
  if (!rtc->set_start_time) return;
  s64 range = (s64)(rtc->range_max - (u64)rtc->range_min + 1);
  if (rtc->start_secs > (s64)rtc->range_max || rtc->start_secs + range - 1 < rtc->range_min)
    rtc->offset_secs = rtc->start_secs - rtc->range_min;
  else if (rtc->start_secs > rtc->range_min)
    rtc->offset_secs = range;
  else if (rtc->start_secs < rtc->range_min)
    rtc->offset_secs = -range;
  else
    rtc->offset_secs = 0;
}

// The system clock from rtc0.
static int rtc_hctosys(struct rtc_device *rtc) {
  struct rtc_calendar_time tm;
  int err = rtc_read_time(rtc, &tm);
  if (err) {
    dev_err(rtc->dev.parent, "hctosys: unable to read the hardware clock\n");
    return err;
  }
  struct sec_nsec64 tv64 = {rtc_tm_to_time64(&tm), (s32)(NSEC_PER_SEC / 2)};
  if (tv64.tv_sec > 2147483647) return -ERANGE;
  err = do_settimeofday64(&tv64);
  dev_info(rtc->dev.parent, "setting system clock to %ptR UTC (%lld)\n", &tm, (long long)tv64.tv_sec);
  return err;
}

static int rtc_register_device_finish(struct rtc_device *rtc) {
  rtc_device_get_offset(rtc);

  struct rtc_wake_alarm alarm;
  if (!rtc_read_hw_alarm(rtc, &alarm) && !rtc_valid_tm(&alarm.time)) rtc_initialize_alarm(rtc, &alarm);

  rtc_dev_prepare(rtc);
  int err = cdev_device_add(&rtc->char_dev, &rtc->dev);
  if (err)
    dev_warn(&rtc->dev, "failed to add char device %d:%d\n", MAJOR(rtc->dev.devt), rtc->id);
  rtc_proc_add_device(rtc);
  rtc->registered = true;
  dev_info(rtc->dev.parent, "registered as %s\n", dev_name(&rtc->dev));

  rtc->hctosys_ret = -ENODEV;
  if (!strcmp(dev_name(&rtc->dev), "rtc0")) rtc->hctosys_ret = rtc_hctosys(rtc);
  return 0;
}

int __rtc_register_device(struct module *owner, struct rtc_device *rtc) {
  if (!rtc->ops) return -EINVAL;
  rtc->owner = owner;
  return rtc_register_device_finish(rtc);
}

struct rtc_device *devm_rtc_device_register(struct device *parent, const char *, const struct rtc_driver_ops *ops,
                                            struct module *owner) {
  struct rtc_device *rtc = devm_rtc_allocate_device(parent);
  if (IS_ERR(rtc)) return rtc;
  rtc->ops = ops;
  int err = __rtc_register_device(owner, rtc);
  return err ? (struct rtc_device *)ERR_PTR(err) : rtc;
}

int rtc_add_groups(struct rtc_device *rtc, const struct sysfs_attribute_group **grps) {
  if (rtc->registered || !grps) return -EINVAL;
  size_t old = 0, add = 0;
  const struct sysfs_attribute_group **groups = rtc->dev.groups;
  if (groups)
    while (groups[old]) old++;
  while (grps[add]) add++;
  const struct sysfs_attribute_group **n =
      (const struct sysfs_attribute_group **)kcalloc(old + add + 1, sizeof(*n), GFP_KERNEL);
  if (!n) return -ENOMEM;
  for (size_t i = 0; i < old; i++) n[i] = groups[i];
  for (size_t i = 0; i < add; i++) n[old + i] = grps[i];
  rtc->dev.groups = n;
  if (groups != rtc_default_groups) kfree(groups);
  return 0;
}

int rtc_add_group(struct rtc_device *rtc, const struct sysfs_attribute_group *grp) {
  const struct sysfs_attribute_group *groups[] = {grp, nullptr};
  return rtc_add_groups(rtc, grp ? groups : nullptr);
}

struct rtc_device *rtc_class_open(const char *name) {
  if (!rtc_class) return nullptr;
  struct device *dev = class_find_device(rtc_class, nullptr, name, device_match_name);
  if (!dev) return nullptr;
  struct rtc_device *rtc = to_rtc_device(dev);
  if (!try_module_get(rtc->owner)) {
    put_device(dev);
    return nullptr;
  }
  return rtc;
}

void rtc_class_close(struct rtc_device *rtc) {
  module_put(rtc->owner);
  put_device(&rtc->dev);
}

void rtc_signal_user_irq(struct rtc_device *rtc, unsigned long count, unsigned long event) {
  unsigned long flags = arch_local_irq_save();
  rtc->pending_irq_word += count << 8;
  rtc->pending_irq_word |= event | RTC_IRQF;
  arch_local_irq_restore(flags);
  wake_up_interruptible(&rtc->irq_queue);
  kill_fasync(&rtc->async_queue, SIGIO, POLL_IN);
}

static int __init rtc_class_setup(void) {
  struct device_class *cls = class_create(nullptr, "rtc");
  if (IS_ERR(cls)) {
    printk(KERN_ERR "rtc_core: couldn't create class\n");
    return PTR_ERR(cls);
  }
  cls->pm = nullptr;
  rtc_class = cls;
  if (alloc_chrdev_region(&rtc_devt, 0, RTC_DEV_MAX, "rtc") < 0) {
    printk(KERN_ERR "rtc_core: failed to allocate char dev region\n");
    rtc_devt = 0;
  }
  return 0;
}
subsys_initcall(rtc_class_setup);
