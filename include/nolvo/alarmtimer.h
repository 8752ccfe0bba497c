// Alarm timers: high-resolution timers on the real-time or boot-time clock
// that are also meant to wake the system from suspend through an RTC.
#pragma once

#include "nolvo/hrtimer.h"
#include "nolvo/timerqueue.h"

enum alarmtimer_type : int { ALARM_REAL = 0, ALARM_BOOT = 1, ALARM_NUMTYPE = 2 };
enum alarmtimer_restart : int { ALARM_DONE = 0, ALARM_AGAIN = 1 };

#define ALARMTIMER_STATE_ENQUEUED 0x1

struct alarm_timer {
  struct timerqueue_node queue_node;  // expiry: ns on the alarm's clock
  struct hrtimer timer;
  enum alarmtimer_restart (*callback)(struct alarm_timer *alarm, s64 now);
  int alarm_type;
  int state;
  void *context;
};

void alarm_init(struct alarm_timer *alarm, int type,
                enum alarmtimer_restart (*callback)(struct alarm_timer *alarm, s64 now));
void alarm_start(struct alarm_timer *alarm, s64 start);
void alarm_start_relative(struct alarm_timer *alarm, s64 delta);
void alarm_restart(struct alarm_timer *alarm);
// -1 while the callback runs, else 0 or 1 (it was queued).
int alarm_try_to_cancel(struct alarm_timer *alarm);
int alarm_cancel(struct alarm_timer *alarm);
u64 alarm_forward(struct alarm_timer *alarm, s64 now, s64 interval);
u64 alarm_forward_now(struct alarm_timer *alarm, s64 interval);
s64 alarm_expires_remaining(const struct alarm_timer *alarm);

struct rtc_device;
struct rtc_device *alarmtimer_get_rtcdev(void);

// The POSIX clocks 8 and 9: every operation needs a wake-capable RTC.
struct posix_timer_rec;
struct sec_nsec64;
int alarm_getres(s32 id, struct sec_nsec64 *ts);
int alarm_gettime(s32 id, struct sec_nsec64 *ts);
s64 alarm_get_ns(s32 id);
int alarm_timer_create(struct posix_timer_rec *timer);
int alarm_nanosleep(s32 id, int flags, const struct sec_nsec64 *req);
void alarm_timer_rearm(struct posix_timer_rec *timer);
s64 alarm_timer_forward(struct posix_timer_rec *timer, s64 now);
s64 alarm_timer_remaining(struct posix_timer_rec *timer, s64 now);
int alarm_timer_try_cancel(struct posix_timer_rec *timer);
void alarm_timer_arm(struct posix_timer_rec *timer, s64 expires, bool absolute, bool no_signal);
void alarm_timer_wait(struct posix_timer_rec *timer);

// The RTC class interface's call for each device, and the "alarmtimer"
// driver's suspend and resume.
struct platform_device;
int alarmtimer_rtc_add_device(struct rtc_device *rtc);
int alarmtimer_suspend(struct platform_device *pdev);
int alarmtimer_resume(struct platform_device *pdev);
