// The RTC class's operations: time with the range offset, the alarm, the
// timer queue that shares the one hardware alarm among the user alarm,
// update events and the alarm timers, the emulated periodic interrupt and
// the time synchronisation's write into rtc0.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/rtc.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"
#include "nolvo/x86/processor.h"

// ---- the range offset ----------------------------------------------------------------

static void rtc_add_offset(struct rtc_device *rtc, struct rtc_calendar_time *tm) {
  if (!rtc->offset_secs) return;
  s64 secs = rtc_tm_to_time64(tm);
  if (rtc->start_secs > rtc->range_min && secs >= rtc->start_secs) return;
  if (rtc->start_secs < rtc->range_min && secs <= (s64)(rtc->start_secs + rtc->range_max - rtc->range_min)) return;
  rtc_time64_to_tm(secs + rtc->offset_secs, tm);
}

static void rtc_subtract_offset(struct rtc_device *rtc, struct rtc_calendar_time *tm) {
  if (!rtc->offset_secs) return;
  s64 secs = rtc_tm_to_time64(tm);
  if (secs >= rtc->range_min && (u64)secs <= rtc->range_max) return;
  rtc_time64_to_tm(secs - rtc->offset_secs, tm);
}

static int rtc_valid_range(struct rtc_device *rtc, const struct rtc_calendar_time *tm) {
  if (rtc->range_min == (s64)rtc->range_max) return 0;
  s64 secs = rtc_tm_to_time64(tm);
  s64 lo = rtc->set_start_time ? rtc->start_secs : rtc->range_min;
  u64 hi = rtc->set_start_time ? (u64)(rtc->start_secs + rtc->range_max - rtc->range_min) : rtc->range_max;
  if (secs < lo || (secs >= 0 && (u64)secs > hi)) return -ERANGE;
  return 0;
}

// ---- time ----------------------------------------------------------------------------

int rtc_read_time_locked(struct rtc_device *rtc, struct rtc_calendar_time *tm) {
  if (!rtc->ops) return -ENODEV;
  if (!rtc->ops->read_time) return -EINVAL;
  *tm = {};
  int err = rtc->ops->read_time(rtc->dev.parent, tm);
  if (err < 0) return err;
  rtc_add_offset(rtc, tm);
  return rtc_valid_tm(tm);
}

int rtc_read_time(struct rtc_device *rtc, struct rtc_calendar_time *tm) {
  int err = mutex_lock_interruptible(&rtc->ops_lock);
  if (err) return err;
  err = rtc_read_time_locked(rtc, tm);
  mutex_unlock(&rtc->ops_lock);
  return err;
}

int rtc_set_time(struct rtc_device *rtc, struct rtc_calendar_time *tm) {
  int err = rtc_valid_tm(tm);
  if (err) return err;
  err = rtc_valid_range(rtc, tm);
  if (err) return err;
  rtc_subtract_offset(rtc, tm);
  bool uie = rtc->update_timer.enabled;
  if (uie) {
    err = rtc_update_irq_enable(rtc, 0);
    if (err) return err;
  }
  err = mutex_lock_interruptible(&rtc->ops_lock);
  if (err) return err;
  if (!rtc->ops) err = -ENODEV;
  else if (!rtc->ops->set_time) err = -EINVAL;
  else err = rtc->ops->set_time(rtc->dev.parent, tm);
  mutex_unlock(&rtc->ops_lock);
  schedule_work(&rtc->irq_work);  // a timer may have just expired
  if (uie) {
    int uerr = rtc_update_irq_enable(rtc, 1);
    if (!err) err = uerr;
  }
  return err;
}

// ---- the timer queue (under ops_lock) -------------------------------------------------

int __rtc_set_alarm(struct rtc_device *rtc, struct rtc_wake_alarm *alarm) {
  int err = rtc_valid_tm(&alarm->time);
  if (err) return err;
  s64 scheduled = rtc_tm_to_time64(&alarm->time);
  struct rtc_calendar_time tm;
  err = rtc_read_time_locked(rtc, &tm);
  if (err) return err;
  if (scheduled <= rtc_tm_to_time64(&tm)) return -ETIME;
  rtc_subtract_offset(rtc, &alarm->time);
  if (!rtc->ops) return -ENODEV;
  if (!rtc->ops->set_alarm) return -EINVAL;
  return rtc->ops->set_alarm(rtc->dev.parent, alarm);
}

static int rtc_program_alarm(struct rtc_device *rtc, s64 expires) {
  struct rtc_wake_alarm alarm = {};
  alarm.time = rtc_ktime_to_tm(expires);
  alarm.enabled = 1;
  return __rtc_set_alarm(rtc, &alarm);
}

static void rtc_alarm_disable(struct rtc_device *rtc) {
  if (!rtc->ops || !rtc->ops->alarm_irq_enable) return;
  rtc->ops->alarm_irq_enable(rtc->dev.parent, 0);
}

static int rtc_timer_enqueue(struct rtc_device *rtc, struct rtc_timer *timer) {
  struct rtc_calendar_time tm;
  int err = rtc_read_time_locked(rtc, &tm);
  if (err) return err;
  s64 now = rtc_tm_to_ktime(&tm);
  timer->enabled = 1;
  // The first live timer: queued timers already past are skipped (the work
  // fires them).
  struct timerqueue_node *next = timerqueue_getnext(&rtc->timerqueue);
  while (next && next->expiry < now) next = timerqueue_iterate_next(next);
  timerqueue_add(&rtc->timerqueue, &timer->node);
  if (!next || timer->node.expiry < next->expiry) {
    err = rtc_program_alarm(rtc, timer->node.expiry);
    if (err == -ETIME) {
      schedule_work(&rtc->irq_work);
    } else if (err) {
      timerqueue_del(&rtc->timerqueue, &timer->node);
      timer->enabled = 0;
      return err;
    }
  }
  return 0;
}

static void rtc_timer_reprogram_head(struct rtc_device *rtc) {
  struct timerqueue_node *next = timerqueue_getnext(&rtc->timerqueue);
  if (!next) {
    rtc_alarm_disable(rtc);
    return;
  }
  if (rtc_program_alarm(rtc, next->expiry) == -ETIME) schedule_work(&rtc->irq_work);
}

static void rtc_timer_remove(struct rtc_device *rtc, struct rtc_timer *timer) {
  struct timerqueue_node *head = timerqueue_getnext(&rtc->timerqueue);
  timerqueue_del(&rtc->timerqueue, &timer->node);
  timerqueue_init(&timer->node);
  timer->enabled = 0;
  if (head == &timer->node) rtc_timer_reprogram_head(rtc);
}

void rtc_timer_remove_all(struct rtc_device *rtc) {
  while (struct timerqueue_node *n = timerqueue_getnext(&rtc->timerqueue)) {
    struct rtc_timer *timer = container_of(n, struct rtc_timer, node);
    timerqueue_del(&rtc->timerqueue, n);
    timerqueue_init(n);
    timer->enabled = 0;
  }
}

void rtc_timer_work(struct work_item *work) {
  struct rtc_device *rtc = container_of(work, struct rtc_device, irq_work);
  mutex_lock(&rtc->ops_lock);
again:
  struct rtc_calendar_time tm = {};
  rtc_read_time_locked(rtc, &tm);  // on failure the zeroed time
  s64 now = rtc_tm_to_ktime(&tm);
  while (struct timerqueue_node *next = timerqueue_getnext(&rtc->timerqueue)) {
    if (next->expiry > now) break;
    struct rtc_timer *timer = container_of(next, struct rtc_timer, node);
    timerqueue_del(&rtc->timerqueue, next);
    timerqueue_init(next);
    timer->enabled = 0;
    if (timer->func) timer->func(timer->rtc);
    if (timer->period) {
      timer->node.expiry += timer->period;
      timer->enabled = 1;
      timerqueue_add(&rtc->timerqueue, &timer->node);
    }
  }
  if (struct timerqueue_node *next = timerqueue_getnext(&rtc->timerqueue)) {
    int err = 0;
    for (int retry = 0; retry < 4; retry++) {
      err = rtc_program_alarm(rtc, next->expiry);
      if (err == -ETIME) goto again;
      if (!err) break;
    }
    if (err) {
      struct rtc_timer *timer = container_of(next, struct rtc_timer, node);
      timerqueue_del(&rtc->timerqueue, next);
      timerqueue_init(next);
      timer->enabled = 0;
      dev_err(&rtc->dev, "__rtc_set_alarm: err=%d\n", err);
      goto again;
    }
  } else {
    rtc_alarm_disable(rtc);
  }
  mutex_unlock(&rtc->ops_lock);
}

void rtc_timer_setup(struct rtc_timer *timer, void (*func)(struct rtc_device *rtc), struct rtc_device *rtc) {
  timerqueue_init(&timer->node);
  timer->node.expiry = 0;
  timer->period = 0;
  timer->enabled = 0;
  timer->func = func;
  timer->rtc = rtc;
}

int rtc_timer_arm(struct rtc_device *rtc, struct rtc_timer *timer, s64 expires, s64 period) {
  mutex_lock(&rtc->ops_lock);
  if (timer->enabled) rtc_timer_remove(rtc, timer);
  timer->node.expiry = expires;
  timer->period = period;
  int ret = rtc_timer_enqueue(rtc, timer);
  mutex_unlock(&rtc->ops_lock);
  return ret;
}

void rtc_timer_dequeue(struct rtc_device *rtc, struct rtc_timer *timer) {
  mutex_lock(&rtc->ops_lock);
  if (timer->enabled) rtc_timer_remove(rtc, timer);
  mutex_unlock(&rtc->ops_lock);
}

void rtc_alarm_timer_fired(struct rtc_device *rtc) { rtc_signal_user_irq(rtc, 1, RTC_AF); }
void rtc_update_timer_fired(struct rtc_device *rtc) { rtc_signal_user_irq(rtc, 1, RTC_UF); }

void rtc_update_irq(struct rtc_device *rtc, unsigned long, unsigned long) {
  if (IS_ERR_OR_NULL(rtc)) return;
  schedule_work(&rtc->irq_work);
}
EXPORT_SYMBOL(rtc_update_irq);

// ---- the alarm ------------------------------------------------------------------------

int rtc_read_alarm(struct rtc_device *rtc, struct rtc_wake_alarm *alarm) {
  int err = mutex_lock_interruptible(&rtc->ops_lock);
  if (err) return err;
  if (!rtc->ops) err = -ENODEV;
  else if (!rtc->ops->read_alarm) err = -EINVAL;
  else {
    *alarm = {};
    alarm->enabled = (u8)rtc->alarm_timer.enabled;
    alarm->time = rtc_ktime_to_tm(rtc->alarm_timer.node.expiry);
  }
  mutex_unlock(&rtc->ops_lock);
  return err;
}

int rtc_set_alarm(struct rtc_device *rtc, struct rtc_wake_alarm *alarm) {
  if (!rtc->ops) return -ENODEV;
  if (!rtc->ops->set_alarm) return -EINVAL;
  int err = rtc_valid_tm(&alarm->time);
  if (err) return err;
  err = rtc_valid_range(rtc, &alarm->time);
  if (err) return err;
  err = mutex_lock_interruptible(&rtc->ops_lock);
  if (err) return err;
  if (rtc->alarm_timer.enabled) rtc_timer_remove(rtc, &rtc->alarm_timer);
  rtc->alarm_timer.node.expiry = rtc_tm_to_ktime(&alarm->time);
  rtc->alarm_timer.period = 0;
  if (alarm->enabled) err = rtc_timer_enqueue(rtc, &rtc->alarm_timer);
  mutex_unlock(&rtc->ops_lock);
  return err;
}

int rtc_initialize_alarm(struct rtc_device *rtc, struct rtc_wake_alarm *alarm) {
  int err = rtc_valid_tm(&alarm->time);
  if (err) return err;
  struct rtc_calendar_time now;
  err = rtc_read_time(rtc, &now);
  if (err) return err;
  err = mutex_lock_interruptible(&rtc->ops_lock);
  if (err) return err;
  rtc->alarm_timer.node.expiry = rtc_tm_to_ktime(&alarm->time);
  rtc->alarm_timer.period = 0;
  // The hardware already holds this alarm.
  if (alarm->enabled && rtc_tm_to_ktime(&now) < rtc->alarm_timer.node.expiry) {
    rtc->alarm_timer.enabled = 1;
    timerqueue_add(&rtc->timerqueue, &rtc->alarm_timer.node);
  }
  mutex_unlock(&rtc->ops_lock);
  return 0;
}

int rtc_alarm_irq_enable(struct rtc_device *rtc, unsigned int enabled) {
  int err = mutex_lock_interruptible(&rtc->ops_lock);
  if (err) return err;
  if (rtc->alarm_timer.enabled != (int)enabled) {
    if (enabled) err = rtc_timer_enqueue(rtc, &rtc->alarm_timer);
    else rtc_timer_remove(rtc, &rtc->alarm_timer);
  }
  if (err) {
  } else if (!rtc->ops) err = -ENODEV;
  else if (!rtc->ops->alarm_irq_enable) err = -EINVAL;
  else err = rtc->ops->alarm_irq_enable(rtc->dev.parent, enabled);
  mutex_unlock(&rtc->ops_lock);
  return err;
}

int rtc_update_irq_enable(struct rtc_device *rtc, unsigned int enabled) {
  int err = mutex_lock_interruptible(&rtc->ops_lock);
  if (err) return err;
  if (rtc->update_timer.enabled == (int)enabled) goto out;
  if (rtc->uie_unsupported) {
    err = -EINVAL;
    goto out;
  }
  if (enabled) {
    struct rtc_calendar_time tm;
    err = rtc_read_time_locked(rtc, &tm);
    if (err) goto out;
    rtc->update_timer.node.expiry = rtc_tm_to_ktime(&tm) + NSEC_PER_SEC;
    rtc->update_timer.period = NSEC_PER_SEC;
    err = rtc_timer_enqueue(rtc, &rtc->update_timer);
  } else {
    rtc_timer_remove(rtc, &rtc->update_timer);
  }
out:
  mutex_unlock(&rtc->ops_lock);
  return err;
}

// ---- the hardware alarm at registration ------------------------------------------------

int rtc_read_hw_alarm(struct rtc_device *rtc, struct rtc_wake_alarm *alarm) {
  struct rtc_calendar_time before, now;
  int err = rtc_read_time(rtc, &before);
  if (err) return err;
  for (;;) {
    err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err) return err;
    if (!rtc->ops) err = -ENODEV;
    else if (!rtc->ops->read_alarm) err = -EINVAL;
    else {
      alarm->enabled = alarm->pending = 0;
      alarm->time = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
      err = rtc->ops->read_alarm(rtc->dev.parent, alarm);
    }
    mutex_unlock(&rtc->ops_lock);
    if (err) return err;
    if (!rtc_valid_tm(&alarm->time)) {
      rtc_add_offset(rtc, &alarm->time);
      return 0;
    }
    err = rtc_read_time(rtc, &now);
    if (err) return err;
    if (before.tm_min == now.tm_min && before.tm_hour == now.tm_hour && before.tm_mon == now.tm_mon &&
        before.tm_year == now.tm_year)
      break;
    before = now;
  }

  // Fill what the hardware does not hold from now.
  enum { NONE, DAY, MONTH, YEAR } missing = NONE;
  struct rtc_calendar_time *t = &alarm->time;
  if (t->tm_sec == -1) t->tm_sec = now.tm_sec;
  if (t->tm_min == -1) t->tm_min = now.tm_min;
  if (t->tm_hour == -1) t->tm_hour = now.tm_hour;
  if (t->tm_mday < 1 || t->tm_mday > 31) {
    t->tm_mday = now.tm_mday;
    missing = DAY;
  }
  if ((unsigned int)t->tm_mon > 11) {
    t->tm_mon = now.tm_mon;
    if (missing == NONE) missing = MONTH;
  }
  if (t->tm_year == -1) {
    t->tm_year = now.tm_year;
    if (missing == NONE) missing = YEAR;
  }

  err = rtc_valid_tm(t);
  if (!err && rtc_tm_to_time64(&now) >= rtc_tm_to_time64(t)) {
    switch (missing) {
      case DAY:
        rtc_time64_to_tm(rtc_tm_to_time64(t) + 86400, t);
        break;
      case MONTH:
        do {
          if (t->tm_mon < 11) {
            t->tm_mon++;
          } else {
            t->tm_mon = 0;
            t->tm_year++;
          }
        } while (rtc_month_days((unsigned int)t->tm_mon, (unsigned int)t->tm_year + 1900) < t->tm_mday);
        break;
      case YEAR:
        do {
          t->tm_year++;
        } while (!(((t->tm_year + 1900) % 4 == 0 && (t->tm_year + 1900) % 100) || (t->tm_year + 1900) % 400 == 0) &&
                 rtc_valid_tm(t) != 0);
        break;
      default:
        dev_warn(&rtc->dev, "alarm rollover not handled\n");
    }
    err = rtc_valid_tm(t);
  }
  if (err) dev_warn(&rtc->dev, "invalid alarm value: %ptR\n", t);
  return err;
}

// ---- the periodic interrupt ------------------------------------------------------------

static void rtc_periodic_cancel(struct rtc_device *rtc) {
  while (hrtimer_try_to_cancel(&rtc->periodic_timer) < 0) __builtin_ia32_pause();
}

enum hrtimer_restart rtc_periodic_timer_fired(struct hrtimer *timer) {
  struct rtc_device *rtc = container_of(timer, struct rtc_device, periodic_timer);
  s64 period = NSEC_PER_SEC / rtc->irq_freq;
  u64 count = hrtimer_forward(timer, ktime_get(), period);
  rtc_signal_user_irq(rtc, (unsigned long)count, RTC_PF);
  return HRT_RESTART;
}

int rtc_periodic_irq_set_state(struct rtc_device *rtc, int enabled) {
  rtc_periodic_cancel(rtc);
  if (enabled) hrtimer_start(&rtc->periodic_timer, NSEC_PER_SEC / rtc->irq_freq, HRT_REL);
  rtc->periodic_enabled = enabled;
  return 0;
}

int rtc_periodic_irq_set_freq(struct rtc_device *rtc, int freq) {
  if (freq <= 0 || freq > 8192) return -EINVAL;
  rtc->irq_freq = freq;
  if (rtc->periodic_enabled) {
    rtc_periodic_cancel(rtc);
    hrtimer_start(&rtc->periodic_timer, NSEC_PER_SEC / freq, HRT_REL);
  }
  return 0;
}

// ---- offsets and the time synchronisation ----------------------------------------------

int rtc_offset_read(struct rtc_device *rtc, long *offset) {
  if (!rtc->ops) return -ENODEV;
  if (!rtc->ops->read_offset) return -EINVAL;
  mutex_lock(&rtc->ops_lock);
  int ret = rtc->ops->read_offset(rtc->dev.parent, offset);
  mutex_unlock(&rtc->ops_lock);
  return ret;
}

int rtc_offset_write(struct rtc_device *rtc, long offset) {
  if (!rtc->ops) return -ENODEV;
  if (!rtc->ops->set_offset) return -EINVAL;
  mutex_lock(&rtc->ops_lock);
  int ret = rtc->ops->set_offset(rtc->dev.parent, offset);
  mutex_unlock(&rtc->ops_lock);
  return ret;
}

int rtc_write_ntp_time(const struct sec_nsec64 *now, long *target_nsec) {
  struct rtc_device *rtc = rtc_class_open("rtc0");
  if (!rtc) return -ENODEV;
  int err = -ENODEV;
  if (rtc->ops && rtc->ops->set_time) {
    struct sec_nsec64 target;
    set_normalized_timespec64(&target, 0, -rtc->set_offset_nsec);
    *target_nsec = target.tv_nsec;
    struct sec_nsec64 to_set;
    set_normalized_timespec64(&to_set, now->tv_sec, (s64)now->tv_nsec + rtc->set_offset_nsec);
    if (to_set.tv_nsec < 50000000) {
      to_set.tv_nsec = 0;
    } else if (to_set.tv_nsec > 950000000) {
      to_set.tv_sec++;
      to_set.tv_nsec = 0;
    } else {
      rtc_class_close(rtc);
      return -EPROTO;
    }
    struct rtc_calendar_time tm;
    rtc_time64_to_tm(to_set.tv_sec, &tm);
    err = rtc_set_time(rtc, &tm);
  }
  rtc_class_close(rtc);
  return err;
}
