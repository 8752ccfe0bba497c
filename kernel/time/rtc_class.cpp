// The RTC class as the time code calls it: interfaces told of each device,
// timers on a device's alarm, reading the time.
// Smallest form: no RTC class device is ever registered here and a device queues one timer; the RTC class driver brings the devices, "rtc0" and the timer queue.
#include "nolvo/kernel.h"
#include "nolvo/math64.h"
#include "nolvo/rtc.h"
#include "nolvo/time.h"

static struct rtc_class_interface *rtc_interface;

int rtc_class_interface_register(struct rtc_class_interface *intf) {
  if (rtc_interface) return -EBUSY;
  rtc_interface = intf;
  return 0;
}

void rtc_class_interface_unregister(struct rtc_class_interface *intf) {
  if (rtc_interface == intf) rtc_interface = nullptr;
}

void rtc_timer_setup(struct rtc_class_timer *timer, void (*func)(void *data), void *data) {
  *timer = {};
  timer->func = func;
  timer->data = data;
}

int rtc_timer_queue(struct rtc_class_device *rtc, struct rtc_class_timer *timer, s64 expires_ns, s64 period_ns) {
  rtc_timer_dequeue(rtc, timer);
  timer->expires_ns = expires_ns;
  timer->period_ns = period_ns;
  if (!rtc->ops || !rtc->ops->set_alarm) return -EINVAL;
  struct tm tm;
  time64_to_tm(div_s64(expires_ns, NSEC_PER_SEC), 0, &tm);
  struct rtc_calendar_time t = {tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon, (int)tm.tm_year,
                                tm.tm_wday, tm.tm_yday, 0};
  int ret = rtc->ops->set_alarm(rtc->parent, &t);
  if (ret) return ret;
  timer->queued = true;
  rtc->queued = timer;
  return 0;
}

void rtc_timer_dequeue(struct rtc_class_device *rtc, struct rtc_class_timer *timer) {
  if (!timer->queued) return;
  timer->queued = false;
  if (rtc->queued == timer) rtc->queued = nullptr;
}

int rtc_read_time(struct rtc_class_device *rtc, struct rtc_calendar_time *tm) {
  if (!rtc->ops || !rtc->ops->read_time) return -EINVAL;
  return rtc->ops->read_time(rtc->parent, tm);
}

s64 rtc_tm_to_ktime(const struct rtc_calendar_time *tm) {
  return mktime64((u32)tm->tm_year + 1900, (u32)tm->tm_mon + 1, (u32)tm->tm_mday, (u32)tm->tm_hour,
                  (u32)tm->tm_min, (u32)tm->tm_sec) *
         NSEC_PER_SEC;
}

int rtc_write_ntp_time(const struct sec_nsec64 *, long *) { return -ENODEV; }
