// The attribute files of /sys/class/rtc/rtcN.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/kstrtox.h"
#include "nolvo/rtc.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"

// Backs the attribute files of a clock with calls into the RTC class. Every file has a show method
// that writes text into buf and returns its length or a negative error; max_user_freq, wakealarm
// and offset also have a store method, which returns n once the input is accepted. rtc_attrs ties
// the files together, and rtc_attr_is_visible decides per clock which of them appear. No values
// are kept here: they live in the rtc_device or behind the class calls.
static ssize_t name_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%s %s\n", dev_driver_string(dev->parent), dev_name(dev->parent));
}

static ssize_t date_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct rtc_calendar_time tm;
  int err = rtc_read_time(to_rtc_device(dev), &tm);
  if (err) return err;
  return sysfs_emit(buf, "%ptRd\n", &tm);
}

static ssize_t time_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct rtc_calendar_time tm;
  int err = rtc_read_time(to_rtc_device(dev), &tm);
  if (err) return err;
  return sysfs_emit(buf, "%ptRt\n", &tm);
}

static ssize_t since_epoch_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct rtc_calendar_time tm;
  int err = rtc_read_time(to_rtc_device(dev), &tm);
  if (err) return err;
  return sysfs_emit(buf, "%lld\n", (long long)rtc_tm_to_time64(&tm));
}

static ssize_t max_user_freq_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", to_rtc_device(dev)->max_user_freq);
}

// Base 0 lets the prefix choose the radix, so "0x40" stores 64. Accepted values are 1 to 4095; a
// refused one leaves the old limit in place.
static ssize_t max_user_freq_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t n) {
  unsigned int val;
  int err = kstrtouint(buf, 0, &val);
  if (err) return err;
  if (val >= 4096 || val == 0) return -EINVAL;
  to_rtc_device(dev)->max_user_freq = (int)val;
  return (ssize_t)n;
}

// Reads 1 only for the clock named rtc0 and only when hctosys_ret is 0; if either condition fails
// the file reads 0, not an error.
static ssize_t hctosys_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct rtc_device *rtc = to_rtc_device(dev);
  bool set = rtc->hctosys_ret == 0 && !strcmp(dev_name(dev), "rtc0");
  return sysfs_emit(buf, "%d\n", set ? 1 : 0);
}

static ssize_t wakealarm_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct rtc_wake_alarm alm;
  int err = rtc_read_alarm(to_rtc_device(dev), &alm);
  if (err) return err;
  // A disarmed alarm gives an empty read of length 0, so a reader can tell it from an alarm time.
  if (!alm.enabled) return 0;
  return sysfs_emit(buf, "%lld\n", (long long)rtc_tm_to_time64(&alm.time));
}

// Takes three forms of input. With the clock at 1000, "1300" and "+300" both arm 1300, and "+=60"
// then moves the armed alarm to 1360. A time not after now, such as "0", disarms.
static ssize_t wakealarm_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t n) {
  struct rtc_device *rtc = to_rtc_device(dev);
  struct rtc_calendar_time tm;
  int err = rtc_read_time(rtc, &tm);
  if (err) return err;
  s64 now = rtc_tm_to_time64(&tm);
  bool adjust = false, relative = false;
  const char *p = buf;
  if (*p == '+') {
    p++;
    if (*p == '=') {
      p++;
      adjust = true;
    } else {
      relative = true;
    }
  }
  long long value;
  err = kstrtoll(p, 0, &value);
  if (err) return err;
  s64 alarm = relative ? now + value : value;

  struct rtc_wake_alarm alm;
  if (alarm > now || adjust) {
    err = rtc_read_alarm(rtc, &alm);
    if (err) return err;
    if (alm.enabled) {
      // An armed alarm isn't replaced silently: it must be disarmed first or moved with "+=", and
      // "+=" in turn needs an armed alarm to move.
      if (!adjust) return -EBUSY;
      alarm = rtc_tm_to_time64(&alm.time) + value;
    } else if (adjust) {
      return -EINVAL;
    }
    alm.enabled = 1;
  } else {
    alm.enabled = 0;
    // Disarming also goes through rtc_set_alarm, so a time has to be supplied even though the
    // alarm won't fire.
    alarm = now + 300;  // a valid future time
  }
  alm.pending = 0;
  rtc_time64_to_tm(alarm, &alm.time);
  err = rtc_set_alarm(rtc, &alm);
  return err ? err : (ssize_t)n;
}

static ssize_t offset_show(struct device *dev, struct device_attribute_file *, char *buf) {
  long offset;
  int err = rtc_offset_read(to_rtc_device(dev), &offset);
  if (err) return err;
  return sysfs_emit(buf, "%ld\n", offset);
}

static ssize_t offset_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t n) {
  long offset;
  // Base 10 only, unlike the other two stores, so "0x40" is refused here.
  int err = kstrtol(buf, 10, &offset);
  if (err) return err;
  err = rtc_offset_write(to_rtc_device(dev), offset);
  return err ? err : (ssize_t)n;
}

static ssize_t range_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct rtc_device *rtc = to_rtc_device(dev);
  return sysfs_emit(buf, "[%lld,%llu]\n", (long long)rtc->range_min, (unsigned long long)rtc->range_max);
}

static struct device_attribute_file rtc_attr_name = {{"name", 0444}, name_show, nullptr};
static struct device_attribute_file rtc_attr_date = {{"date", 0444}, date_show, nullptr};
static struct device_attribute_file rtc_attr_time = {{"time", 0444}, time_show, nullptr};
static struct device_attribute_file rtc_attr_since_epoch = {{"since_epoch", 0444}, since_epoch_show, nullptr};
static struct device_attribute_file rtc_attr_max_user_freq = {
    {"max_user_freq", 0644}, max_user_freq_show, max_user_freq_store};
static struct device_attribute_file rtc_attr_hctosys = {{"hctosys", 0444}, hctosys_show, nullptr};
static struct device_attribute_file rtc_attr_wakealarm = {{"wakealarm", 0644}, wakealarm_show, wakealarm_store};
static struct device_attribute_file rtc_attr_offset = {{"offset", 0644}, offset_show, offset_store};
static struct device_attribute_file rtc_attr_range = {{"range", 0444}, range_show, nullptr};

static struct sysfs_attribute *rtc_attrs[] = {
    &rtc_attr_name.attr,    &rtc_attr_date.attr,      &rtc_attr_time.attr,   &rtc_attr_since_epoch.attr,
    &rtc_attr_max_user_freq.attr, &rtc_attr_hctosys.attr, &rtc_attr_wakealarm.attr, &rtc_attr_offset.attr,
    &rtc_attr_range.attr,   nullptr,
};

// Returning 0 leaves the file out. wakealarm needs a parent device able to wake the system and a
// set_alarm operation, offset needs set_offset, and range appears only when its two ends differ.
// The comparisons are by address, so the entries of rtc_attrs have to be these same objects.
static u16 rtc_attr_is_visible(struct kobject *kobj, struct sysfs_attribute *attr, int) {
  struct device *dev = kobj_to_dev(kobj);
  struct rtc_device *rtc = to_rtc_device(dev);
  if (attr == &rtc_attr_wakealarm.attr)
    return (device_can_wakeup(&dev->parent->power) && rtc->ops && rtc->ops->set_alarm) ? attr->mode : 0;
  if (attr == &rtc_attr_offset.attr) return (rtc->ops && rtc->ops->set_offset) ? attr->mode : 0;
  if (attr == &rtc_attr_range.attr) return rtc->range_min != (s64)rtc->range_max ? attr->mode : 0;
  return attr->mode;
}

static const struct sysfs_attribute_group rtc_attr_group = {nullptr, rtc_attr_is_visible, nullptr, rtc_attrs, nullptr};
const struct sysfs_attribute_group *rtc_default_groups[] = {&rtc_attr_group, nullptr};
