// The RTC class with a fake clock driver: calendar conversions, the timer
// queue sharing the one hardware alarm (a passed alarm fires at once,
// update events repeat each second), the alarm read back from the class,
// update and periodic limits, and the hardware alarm taken over at
// registration with its missing fields filled from the clock.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/platform_device.h"
#include "nolvo/rtc.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"
#include "nolvo/workqueue.h"

namespace {

// The fake clock runs on the system's real time plus a skew the test sets,
// so that registering it as rtc0 leaves the system clock where it was.
s64 fake_skew;
int fake_set_alarms;
struct rtc_wake_alarm fake_alarm;    // the last alarm programmed
struct rtc_calendar_time fake_hw_alarm;  // what read_alarm reports
int fake_alarm_irq = -1;

// A case that compares what the class programmed with the clock's own
// reading stops the clock's seconds (a loaded host can pass a second
// boundary between the two); 0 lets them run.
s64 fake_stopped_at;
s64 fake_wall(void) { return fake_stopped_at ? fake_stopped_at : ktime_get_real_seconds(); }
s64 fake_now(void) { return fake_wall() + fake_skew; }

int fake_read_time(struct device *, struct rtc_calendar_time *tm) {
  rtc_time64_to_tm(fake_now(), tm);
  return 0;
}
int fake_set_time(struct device *, struct rtc_calendar_time *tm) {
  fake_skew = rtc_tm_to_time64(tm) - fake_wall();
  return 0;
}
int fake_read_alarm(struct device *, struct rtc_wake_alarm *alarm) {
  alarm->time = fake_hw_alarm;
  alarm->enabled = 1;
  return 0;
}
int fake_set_alarm(struct device *, struct rtc_wake_alarm *alarm) {
  fake_set_alarms++;
  fake_alarm = *alarm;
  return 0;
}
int fake_alarm_irq_enable(struct device *, unsigned int enabled) {
  fake_alarm_irq = (int)enabled;
  return 0;
}

const struct rtc_driver_ops fake_ops = {
    .read_time = fake_read_time,
    .set_time = fake_set_time,
    .read_alarm = fake_read_alarm,
    .set_alarm = fake_set_alarm,
    .alarm_irq_enable = fake_alarm_irq_enable,
};

struct fake_clock {
  struct platform_device *pdev = nullptr;
  struct rtc_device *rtc = nullptr;
  fake_clock() {
    fake_stopped_at = 0;
    fake_skew = 0;
    fake_set_alarms = 0;
    fake_alarm = {};
    fake_alarm_irq = -1;
    fake_hw_alarm = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
    pdev = platform_device_register_simple("rtc-fake", PLATFORM_DEVID_AUTO, nullptr, 0);
    if (IS_ERR_OR_NULL(pdev)) {
      pdev = nullptr;
      return;
    }
    rtc = devm_rtc_allocate_device(&pdev->dev);
    if (IS_ERR(rtc)) {
      rtc = nullptr;
      return;
    }
    rtc->ops = &fake_ops;
    if (__rtc_register_device(nullptr, rtc)) rtc = nullptr;
  }
  ~fake_clock() {
    if (!pdev) return;
    if (rtc) flush_work(&rtc->irq_work);
    devres_unwind_device(&pdev->dev);
    platform_device_unregister(pdev);
  }
};

struct rtc_calendar_time tm_of(s64 secs) {
  struct rtc_calendar_time tm;
  rtc_time64_to_tm(secs, &tm);
  return tm;
}

void fired_count(struct rtc_device *) { fake_set_alarms += 1000; }

}  // namespace

static void t_calendar(struct ktest *t) {
  struct rtc_calendar_time tm = tm_of(0);
  KT_EXPECT_EQ(t, tm.tm_year, 70);
  KT_EXPECT_EQ(t, tm.tm_mday, 1);
  KT_EXPECT_EQ(t, tm.tm_wday, 4);
  KT_EXPECT_EQ(t, tm.tm_yday, 1);
  tm = tm_of(951782400);
  KT_EXPECT_EQ(t, tm.tm_year, 100);
  KT_EXPECT_EQ(t, tm.tm_mon, 1);
  KT_EXPECT_EQ(t, tm.tm_mday, 29);
  KT_EXPECT_EQ(t, rtc_tm_to_time64(&tm), 951782400ll);
  tm = tm_of(-1);  // the last second of 1969
  KT_EXPECT_EQ(t, tm.tm_year, 69);
  KT_EXPECT_EQ(t, tm.tm_hour, 23);
  KT_EXPECT_EQ(t, tm.tm_wday, 3);

  static const struct {
    struct rtc_calendar_time tm;
    int valid;
  } rows[] = {
      {{0, 0, 0, 29, 1, 100, 0, 0, 0}, 0},        // 29 February 2000
      {{0, 0, 0, 29, 1, 200, 0, 0, 0}, -EINVAL},  // 29 February 2100
      {{0, 0, 0, 1, 0, 69, 0, 0, 0}, -EINVAL},
      {{0, 0, 0, 1, 12, 100, 0, 0, 0}, -EINVAL},
      {{0, 0, -1, 1, 0, 100, 0, 0, 0}, -EINVAL},
      {{60, 0, 0, 1, 0, 100, 0, 0, 0}, -EINVAL},
      {{0, 0, 0, 0, 0, 100, 0, 0, 0}, -EINVAL},
  };
  for (const auto &r : rows) KT_EXPECT_EQ(t, rtc_valid_tm(&r.tm), r.valid);

  struct rtc_calendar_time far = {0, 0, 0, 1, 0, 1000000, 0, 0, 0};
  KT_EXPECT_EQ(t, rtc_tm_to_ktime(&far), 0x7fffffffffffffffll);
  // Nanoseconds round up to the next second.
  tm = rtc_ktime_to_tm(10 * NSEC_PER_SEC + 1);
  KT_EXPECT_EQ(t, tm.tm_sec, 11);
  KT_EXPECT_EQ(t, rtc_month_days(1, 2000), 29);
  KT_EXPECT_EQ(t, rtc_month_days(1, 1900), 28);
  KT_EXPECT_EQ(t, rtc_year_days(1, 2, 2000), 60);
}

static void t_timer_queue(struct ktest *t) {
  fake_clock c;
  KT_ASSERT_TRUE(t, c.rtc != nullptr);
  struct rtc_device *rtc = c.rtc;
  fake_skew = 1000000;  // far from the system clock, so nothing fires by itself
  fake_stopped_at = ktime_get_real_seconds();
  s64 now = fake_now();

  // An alarm 100 s ahead programs the hardware and reads back from the class.
  struct rtc_wake_alarm alarm = {};
  alarm.enabled = 1;
  alarm.time = tm_of(now + 100);
  KT_ASSERT_EQ(t, rtc_set_alarm(rtc, &alarm), 0);
  KT_EXPECT_EQ(t, rtc_tm_to_time64(&fake_alarm.time), now + 100);
  struct rtc_wake_alarm back;
  KT_ASSERT_EQ(t, rtc_read_alarm(rtc, &back), 0);
  KT_EXPECT_EQ(t, (int)back.enabled, 1);
  KT_EXPECT_EQ(t, rtc_tm_to_time64(&back.time), now + 100);

  // A later timer leaves the hardware alone; an earlier one takes it.
  struct rtc_timer later, earlier;
  rtc_timer_setup(&later, nullptr, rtc);
  rtc_timer_setup(&earlier, nullptr, rtc);
  int programmed = fake_set_alarms;
  KT_EXPECT_EQ(t, rtc_timer_arm(rtc, &later, (now + 200) * NSEC_PER_SEC, 0), 0);
  KT_EXPECT_EQ(t, fake_set_alarms, programmed);
  KT_EXPECT_EQ(t, rtc_timer_arm(rtc, &earlier, (now + 50) * NSEC_PER_SEC, 0), 0);
  KT_EXPECT_EQ(t, rtc_tm_to_time64(&fake_alarm.time), now + 50);
  // Removing the head moves the hardware to the next one.
  rtc_timer_dequeue(rtc, &earlier);
  KT_EXPECT_EQ(t, rtc_tm_to_time64(&fake_alarm.time), now + 100);
  KT_EXPECT_EQ(t, earlier.enabled, 0);
  rtc_timer_dequeue(rtc, &later);

  // A timer already due is refused by the hardware path and fired by the work.
  struct rtc_timer due;
  rtc_timer_setup(&due, fired_count, rtc);
  fake_set_alarms = 0;
  KT_EXPECT_EQ(t, rtc_timer_arm(rtc, &due, now * NSEC_PER_SEC, 0), 0);
  flush_work(&rtc->irq_work);
  KT_EXPECT_GE(t, fake_set_alarms, 1000);
  KT_EXPECT_EQ(t, due.enabled, 0);

  // The alarm firing reports 0xa0 with a count of one.
  rtc->pending_irq_word = 0;
  fake_skew += 100;
  rtc_update_irq(rtc, 1, RTC_IRQF | RTC_AF);
  flush_work(&rtc->irq_work);
  KT_EXPECT_EQ(t, rtc->pending_irq_word, 0x1a0ul);
  KT_EXPECT_EQ(t, rtc->alarm_timer.enabled, 0);
  KT_EXPECT_EQ(t, fake_alarm_irq, 0);  // nothing left: the interrupt goes off

  // Update events: each second, re-armed; refused where unsupported.
  rtc->pending_irq_word = 0;
  KT_ASSERT_EQ(t, rtc_update_irq_enable(rtc, 1), 0);
  KT_EXPECT_EQ(t, rtc_update_irq_enable(rtc, 1), 0);
  s64 first = rtc_tm_to_time64(&fake_alarm.time);
  KT_EXPECT_EQ(t, first, fake_now() + 1);
  fake_skew += 1;
  rtc_update_irq(rtc, 1, RTC_IRQF | RTC_UF);
  flush_work(&rtc->irq_work);
  KT_EXPECT_EQ(t, rtc->pending_irq_word, 0x190ul);
  KT_EXPECT_EQ(t, rtc_tm_to_time64(&fake_alarm.time), first + 1);
  KT_EXPECT_EQ(t, rtc->update_timer.enabled, 1);
  // Setting the time turns them off and on around the write.
  struct rtc_calendar_time set = tm_of(fake_now() + 3600);
  KT_EXPECT_EQ(t, rtc_set_time(rtc, &set), 0);
  KT_EXPECT_EQ(t, rtc->update_timer.enabled, 1);
  KT_EXPECT_EQ(t, rtc_tm_to_time64(&fake_alarm.time), fake_now() + 1);
  KT_EXPECT_EQ(t, rtc_update_irq_enable(rtc, 0), 0);
  rtc->uie_unsupported = 1;
  KT_EXPECT_EQ(t, rtc_update_irq_enable(rtc, 1), -EINVAL);
  rtc->uie_unsupported = 0;

  static const struct {
    int freq, ret;
  } freqs[] = {{8192, 0}, {8193, -EINVAL}, {0, -EINVAL}, {-1, -EINVAL}, {1, 0}};
  for (const auto &f : freqs) KT_EXPECT_EQ(t, rtc_periodic_irq_set_freq(rtc, f.freq), f.ret);
  KT_EXPECT_EQ(t, rtc->irq_freq, 1);

  // The alarm in the past through __rtc_set_alarm.
  mutex_lock(&rtc->ops_lock);
  alarm.time = tm_of(fake_now());
  KT_EXPECT_EQ(t, __rtc_set_alarm(rtc, &alarm), -ETIME);
  mutex_unlock(&rtc->ops_lock);

  // Without a driver every operation is -19.
  const struct rtc_driver_ops *ops = rtc->ops;
  rtc->ops = nullptr;
  struct rtc_calendar_time tm;
  KT_EXPECT_EQ(t, rtc_read_time(rtc, &tm), -ENODEV);
  KT_EXPECT_EQ(t, rtc_read_alarm(rtc, &back), -ENODEV);
  rtc->ops = ops;
}

static void t_hw_alarm_rollover(struct ktest *t) {
  fake_clock c;
  KT_ASSERT_TRUE(t, c.rtc != nullptr);
  struct rtc_device *rtc = c.rtc;
  struct rtc_wake_alarm alarm;
  // Everything after the hour: 05:00 read at 10:00 becomes 05:00 tomorrow.
  fake_skew = mktime64(2030, 3, 10, 10, 0, 0) - ktime_get_real_seconds();
  fake_hw_alarm = {0, 0, 5, -1, -1, -1, -1, -1, -1};
  KT_ASSERT_EQ(t, rtc_read_hw_alarm(rtc, &alarm), 0);
  KT_EXPECT_EQ(t, rtc_tm_to_time64(&alarm.time), mktime64(2030, 3, 11, 5, 0, 0));
  // Day 31 with the month missing, read later on 31 March: the next month
  // with 31 days.
  fake_skew = mktime64(2030, 3, 31, 10, 0, 0) - ktime_get_real_seconds();
  fake_hw_alarm = {0, 0, 5, 31, -1, -1, -1, -1, -1};
  KT_ASSERT_EQ(t, rtc_read_hw_alarm(rtc, &alarm), 0);
  KT_EXPECT_EQ(t, rtc_tm_to_time64(&alarm.time), mktime64(2030, 5, 31, 5, 0, 0));
  // Day 29 on 30 January 2000: February 2000 has 29 days.
  fake_skew = mktime64(2000, 1, 30, 10, 0, 0) - ktime_get_real_seconds();
  fake_hw_alarm = {0, 0, 5, 29, -1, -1, -1, -1, -1};
  KT_ASSERT_EQ(t, rtc_read_hw_alarm(rtc, &alarm), 0);
  KT_EXPECT_EQ(t, rtc_tm_to_time64(&alarm.time), mktime64(2000, 2, 29, 5, 0, 0));
  // Filled in, a day this month does not have is refused.
  fake_skew = mktime64(2030, 4, 5, 10, 0, 0) - ktime_get_real_seconds();
  fake_hw_alarm = {0, 0, 5, 31, -1, -1, -1, -1, -1};
  KT_EXPECT_EQ(t, rtc_read_hw_alarm(rtc, &alarm), -EINVAL);
}

// The synchronisation writes rtc0 only near the instant the clock's offset
// (0.5 s) names: within 50 ms of a second boundary once shifted.
static void t_write_ntp_time(struct ktest *t) {
  struct rtc_device *rtc0 = rtc_class_open("rtc0");
  KT_ASSERT_TRUE(t, rtc0 != nullptr);
  struct rtc_calendar_time tm;
  int err = rtc_read_time(rtc0, &tm);
  rtc_class_close(rtc0);
  KT_ASSERT_EQ(t, err, 0);
  static const struct {
    long nsec;
    int ret;
  } rows[] = {{470000000, 0}, {520000000, 0}, {300000000, -EPROTO}, {449000000, -EPROTO}, {549000000, 0}};
  for (const auto &r : rows) {
    struct sec_nsec64 now = {rtc_tm_to_time64(&tm), r.nsec};
    long target = -1;
    KT_EXPECT_EQ(t, rtc_write_ntp_time(&now, &target), r.ret);
    KT_EXPECT_EQ(t, target, 500000000l);
  }
}

// Drivers reach the update interrupt call and the CMOS clock's time routines.
static void t_exports(struct ktest *t) {
  static const struct ktest_export rtc_exports[] = {
      KTEST_EXPORT(rtc_update_irq),
      KTEST_EXPORT(mc146818_get_time),
      KTEST_EXPORT(mc146818_set_time),
  };
  ktest_expect_exported(t, rtc_exports);
}

static const struct ktest_case rtc_cases[] = {
    KTEST_CASE(t_write_ntp_time),
    KTEST_CASE(t_calendar),
    KTEST_CASE(t_timer_queue),
    KTEST_CASE(t_hw_alarm_rollover),
    KTEST_CASE(t_exports),
};
KTEST_SUITE(rtc_class, rtc_cases);
