// Real-time clocks.
#pragma once

#include "nolvo/compiler.h"

struct spinlock_t;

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

// The CMOS clock's registers (serialised by cmos_lock: 0 when free, else
// 0x100 | the register held; rtc_lock around multi-register sequences)
// and its fields.
extern volatile u32 cmos_lock;
extern struct spinlock_t rtc_lock;
unsigned char rtc_cmos_read(unsigned char reg);
void rtc_cmos_write(unsigned char value, unsigned char reg);
struct cmos_fields {
  unsigned char sec, min, hour, day, mon, year, century;
  bool has_century;
  bool binary;
};
bool cmos_update_wait(unsigned char (*read)(unsigned char));
void cmos_read_fields(struct cmos_fields *f);
s64 cmos_fields_to_seconds(const struct cmos_fields *f);
unsigned int mc146818_get_time(struct rtc_calendar_time *tm);
int mc146818_set_time(struct rtc_calendar_time *tm);

// ---- the RTC class ----------------------------------------------------------

#include "nolvo/cdev.h"
#include "nolvo/device.h"
#include "nolvo/hrtimer.h"
#include "nolvo/mutex.h"
#include "nolvo/timerqueue.h"
#include "nolvo/wait.h"
#include "nolvo/workqueue.h"

struct module;
struct seq_file;
struct sec_nsec64;
struct fasync_entry;
struct rtc_device;

// An alarm as user programs see it (user ABI).
struct rtc_wake_alarm {
  u8 enabled;  // armed
  u8 pending;  // fired, not yet acknowledged
  u8 pad[2];
  struct rtc_calendar_time time;
};
static_assert(sizeof(struct rtc_wake_alarm) == 40, "user ABI record");
static_assert(__builtin_offsetof(struct rtc_wake_alarm, time) == 4, "user ABI record");

// What a clock driver supplies; every slot optional.
struct rtc_driver_ops {
  int (*ioctl)(struct device *dev, unsigned int cmd, unsigned long arg);  // -515 for unknown commands
  int (*read_time)(struct device *dev, struct rtc_calendar_time *tm);
  int (*set_time)(struct device *dev, struct rtc_calendar_time *tm);
  int (*read_alarm)(struct device *dev, struct rtc_wake_alarm *alarm);
  int (*set_alarm)(struct device *dev, struct rtc_wake_alarm *alarm);
  int (*proc)(struct device *dev, struct seq_file *seq);
  int (*alarm_irq_enable)(struct device *dev, unsigned int enabled);
  int (*read_offset)(struct device *dev, long *offset);
  int (*set_offset)(struct device *dev, long offset);
};

// One entry of a clock's timer queue; expiries are ns on the clock's scale.
struct rtc_timer {
  struct timerqueue_node node;
  s64 period;  // 0: one-shot
  void (*func)(struct rtc_device *rtc);
  struct rtc_device *rtc;
  int enabled;  // 1 while queued
};

// Event bits of pending_irq_word.
#define RTC_IRQF 0x80
#define RTC_PF 0x40
#define RTC_AF 0x20
#define RTC_UF 0x10

#define RTC_DEV_BUSY 0
#define RTC_DEV_MAX 16

struct rtc_device {
  struct device dev;  // class "rtc", "rtc%d"
  struct module *owner;
  int id;
  const struct rtc_driver_ops *ops;  // null once unregistered
  struct mutex ops_lock;             // every driver call and the timer queue
  struct cdev char_dev;
  unsigned long flags;                // bit RTC_DEV_BUSY: character device open
  unsigned long pending_irq_word;    // event bits | count << 8
  struct wait_queue_head irq_queue;
  struct fasync_entry *async_queue;
  int irq_freq;
  int max_user_freq;
  struct timerqueue_head timerqueue;
  struct rtc_timer alarm_timer;
  struct rtc_timer update_timer;
  struct hrtimer periodic_timer;
  int periodic_enabled;
  struct work_item irq_work;
  int uie_unsupported;
  long set_offset_nsec;
  bool registered;
  s64 range_min;
  u64 range_max;
  s64 start_secs;
  s64 offset_secs;
  bool set_start_time;
  int hctosys_ret;  // the system clock's setting at registration (rtc0 only)
};

static inline struct rtc_device *to_rtc_device(struct device *d) { return container_of(d, struct rtc_device, dev); }

extern struct device_class *rtc_class;

// Calendar arithmetic (`year` the full year, `month` 0-11).
int rtc_month_days(unsigned int month, unsigned int year);
int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
s64 rtc_tm_to_time64(const struct rtc_calendar_time *tm);
s64 rtc_tm_to_ktime(const struct rtc_calendar_time *tm);
void rtc_time64_to_tm(s64 time, struct rtc_calendar_time *tm);
struct rtc_calendar_time rtc_ktime_to_tm(s64 kt);
int rtc_valid_tm(const struct rtc_calendar_time *tm);

// Devices.
struct rtc_device *devm_rtc_allocate_device(struct device *parent);
int __rtc_register_device(struct module *owner, struct rtc_device *rtc);
struct rtc_device *devm_rtc_device_register(struct device *parent, const char *name,
                                            const struct rtc_driver_ops *ops, struct module *owner);
int rtc_add_groups(struct rtc_device *rtc, const struct sysfs_attribute_group **groups);
int rtc_add_group(struct rtc_device *rtc, const struct sysfs_attribute_group *group);
struct rtc_device *rtc_class_open(const char *name);
void rtc_class_close(struct rtc_device *rtc);
void rtc_signal_user_irq(struct rtc_device *rtc, unsigned long count, unsigned long event);

// Operations.
int rtc_read_time(struct rtc_device *rtc, struct rtc_calendar_time *tm);
int rtc_read_time_locked(struct rtc_device *rtc, struct rtc_calendar_time *tm);
int rtc_set_time(struct rtc_device *rtc, struct rtc_calendar_time *tm);
int rtc_read_alarm(struct rtc_device *rtc, struct rtc_wake_alarm *alarm);
int rtc_set_alarm(struct rtc_device *rtc, struct rtc_wake_alarm *alarm);
int __rtc_set_alarm(struct rtc_device *rtc, struct rtc_wake_alarm *alarm);
int rtc_initialize_alarm(struct rtc_device *rtc, struct rtc_wake_alarm *alarm);
int rtc_read_hw_alarm(struct rtc_device *rtc, struct rtc_wake_alarm *alarm);
int rtc_alarm_irq_enable(struct rtc_device *rtc, unsigned int enabled);
int rtc_update_irq_enable(struct rtc_device *rtc, unsigned int enabled);
void rtc_update_irq(struct rtc_device *rtc, unsigned long count, unsigned long events);
int rtc_periodic_irq_set_state(struct rtc_device *rtc, int enabled);
int rtc_periodic_irq_set_freq(struct rtc_device *rtc, int freq);
void rtc_timer_setup(struct rtc_timer *timer, void (*func)(struct rtc_device *rtc), struct rtc_device *rtc);
int rtc_timer_arm(struct rtc_device *rtc, struct rtc_timer *timer, s64 expires, s64 period);
void rtc_timer_dequeue(struct rtc_device *rtc, struct rtc_timer *timer);
void rtc_timer_work(struct work_item *work);
int rtc_offset_read(struct rtc_device *rtc, long *offset);
int rtc_offset_write(struct rtc_device *rtc, long offset);
// Writes the system time `now` into "rtc0"; *target_nsec the sub-second
// instant the caller should call at.  -19 without a settable rtc0, -71 off target.
int rtc_write_ntp_time(const struct sec_nsec64 *now, long *target_nsec);

// Internal to the class: timer-queue steps, files, the character device.
void rtc_timer_remove_all(struct rtc_device *rtc);
void rtc_alarm_timer_fired(struct rtc_device *rtc);
void rtc_update_timer_fired(struct rtc_device *rtc);
enum hrtimer_restart rtc_periodic_timer_fired(struct hrtimer *timer);
extern const struct sysfs_attribute_group *rtc_default_groups[];
void rtc_proc_add_device(struct rtc_device *rtc);
void rtc_proc_del_device(struct rtc_device *rtc);
extern dev_t rtc_devt;
void rtc_dev_prepare(struct rtc_device *rtc);
