// Real-time clocks.
#pragma once

#include "nolvo/compiler.h"

// Calendar time as the clock hands it out (user ABI, UTC), with the meaning
// of the POSIX broken-down time.
struct rtc_calendar_time {
  int tm_sec;    // 0-59
  int tm_min;    // 0-59
  int tm_hour;   // 0-23
  int tm_mday;   // 1-31
  int tm_mon;    // 0-11
  int tm_year;   // years since 1900
  int tm_wday;   // 0-6, 0 = Sunday
  int tm_yday;   // 0-365
  int tm_isdst;  // always 0
};
static_assert(sizeof(struct rtc_calendar_time) == 36, "user ABI record");

// The CMOS clock's registers (serialised by cmos_lock) and its fields.
unsigned char rtc_cmos_read(unsigned char reg);
void rtc_cmos_write(unsigned char value, unsigned char reg);
struct cmos_fields {
  unsigned char sec, min, hour, day, mon, year, century;
  bool has_century;
  bool binary;
};
void cmos_read_fields(struct cmos_fields *f);
s64 cmos_fields_to_seconds(const struct cmos_fields *f);
unsigned int mc146818_get_time(struct rtc_calendar_time *tm);
int mc146818_set_time(struct rtc_calendar_time *tm);

// ---- the RTC class, as the alarm timers and NTP use it ----------------------

struct device;
struct module;
struct sec_nsec64;

struct rtc_class_ops {
  int (*read_time)(struct device *dev, struct rtc_calendar_time *tm);
  int (*set_time)(struct device *dev, struct rtc_calendar_time *tm);
  // Programs the wake-up alarm for a time (broken-down UTC).
  int (*set_alarm)(struct device *dev, struct rtc_calendar_time *tm);
};

// A real-time-clock class device.
struct rtc_class_device {
  struct device *parent;  // its wake-up capability decides wake use
  bool parent_may_wakeup;
  struct module *owner;
  const struct rtc_class_ops *ops;
  // The earliest queued timer (this class queues one).
  struct rtc_class_timer *queued;
};

// A timer on an RTC device's alarm.
struct rtc_class_timer {
  s64 expires_ns;
  s64 period_ns;
  bool queued;
  void (*func)(void *data);
  void *data;
};

// Called for every RTC class device, present and future.
struct rtc_class_interface {
  int (*add_dev)(struct rtc_class_device *rtc);
};

int rtc_class_interface_register(struct rtc_class_interface *intf);
void rtc_class_interface_unregister(struct rtc_class_interface *intf);
void rtc_timer_setup(struct rtc_class_timer *timer, void (*func)(void *data), void *data);
int rtc_timer_queue(struct rtc_class_device *rtc, struct rtc_class_timer *timer, s64 expires_ns, s64 period_ns);
void rtc_timer_dequeue(struct rtc_class_device *rtc, struct rtc_class_timer *timer);
int rtc_read_time(struct rtc_class_device *rtc, struct rtc_calendar_time *tm);
s64 rtc_tm_to_ktime(const struct rtc_calendar_time *tm);
// Writes the time to "rtc0": -ENODEV without one; *target_nsec the write
// phase the device wants.
int rtc_write_ntp_time(const struct sec_nsec64 *ts, long *target_nsec);
