// Alarm timers with a fake wake-capable RTC: which devices are taken for
// wake-ups, the suspend refusal for an alarm due within 2 s and the RTC
// programmed for a later one, alarms firing and re-arming, and the alarm
// clocks once a wake device exists.
#include "nolvo/kernel.h"
#include "nolvo/alarmtimer.h"
#include "nolvo/err.h"
#include "nolvo/platform_device.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/posix-timers.h"
#include "nolvo/rtc.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"

void alarmtimer_test_release_rtcdev(void);

namespace {

constexpr s64 rtc_now = 1700000000;  // the fake clock's fixed time
s64 alarm_programmed = -1;

int fake_read(struct device *, struct rtc_calendar_time *tm) {
  struct tm t;
  time64_to_tm(rtc_now, 0, &t);
  *tm = {t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, (int)t.tm_year, t.tm_wday, t.tm_yday, 0};
  return 0;
}

int fake_set_alarm(struct device *, struct rtc_wake_alarm *alarm) {
  alarm_programmed = rtc_tm_to_ktime(&alarm->time) / NSEC_PER_SEC;
  return 0;
}

const struct rtc_driver_ops wake_ops = {.read_time = fake_read, .set_alarm = fake_set_alarm};
const struct rtc_driver_ops no_alarm_ops = {.read_time = fake_read};

// A clock record on a parent that may or may not wake the machine.
struct rtc_device *fake_rtc(struct platform_device *parent, bool wake, const struct rtc_driver_ops *ops) {
  parent->dev.power.can_wakeup = parent->dev.power.should_wakeup = wake;
  struct rtc_device *rtc = devm_rtc_allocate_device(&parent->dev);
  if (IS_ERR(rtc)) return nullptr;
  rtc->ops = ops;
  return rtc;
}

int fired;
enum alarmtimer_restart count_fire(struct alarm_timer *alarm, s64 now) {
  if (++fired == 1) {
    alarm_forward(alarm, now, 10 * 1000000ll);
    return ALARM_AGAIN;
  }
  return ALARM_DONE;
}

struct without_wake_alarm {
  const struct cred *saved;
  struct cred copy;
  without_wake_alarm() : saved(current_task->subjective_cred), copy(*saved) {
    copy.caps_effective &= ~(1ull << 35);
    current_task->subjective_cred = &copy;
  }
  ~without_wake_alarm() { current_task->subjective_cred = saved; }
};

}  // namespace

static void t_wake_device_and_suspend(struct ktest *t) {
  // The class told the alarm timers of the CMOS clock, which may wake the
  // machine; it is set aside for the fake clocks.
  if (struct rtc_device *rtc0 = rtc_class_open("rtc0")) {
    KT_EXPECT_TRUE(t, alarmtimer_get_rtcdev() == rtc0);
    rtc_class_close(rtc0);
  }
  alarmtimer_test_release_rtcdev();
  KT_ASSERT_TRUE(t, alarmtimer_get_rtcdev() == nullptr);
  const struct clock_kind_ops *ops = clock_ops_for_id(8);
  struct sec_nsec64 ts;
  KT_EXPECT_EQ(t, ops->op_getres(8, &ts), -EINVAL);

  struct platform_device *p[4];
  for (auto &pd : p) {
    pd = platform_device_register_simple("alarm-rtc", PLATFORM_DEVID_AUTO, nullptr, 0);
    KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(pd));
  }
  struct rtc_device *no_wake = fake_rtc(p[0], false, &wake_ops);
  struct rtc_device *no_alarm = fake_rtc(p[1], true, &no_alarm_ops);
  struct rtc_device *rtc = fake_rtc(p[2], true, &wake_ops);
  struct rtc_device *second = fake_rtc(p[3], true, &wake_ops);
  KT_ASSERT_TRUE(t, no_wake && no_alarm && rtc && second);
  KT_EXPECT_EQ(t, alarmtimer_rtc_add_device(no_wake), -1);
  KT_EXPECT_EQ(t, alarmtimer_rtc_add_device(no_alarm), -1);
  KT_ASSERT_EQ(t, alarmtimer_rtc_add_device(rtc), 0);
  KT_EXPECT_EQ(t, alarmtimer_rtc_add_device(second), -EBUSY);
  KT_EXPECT_TRUE(t, alarmtimer_get_rtcdev() == rtc);

  // The clocks answer now; timers need the wake-alarm right.
  KT_EXPECT_EQ(t, ops->op_getres(9, &ts), 0);
  KT_EXPECT_EQ(t, ops->op_gettime(8, &ts), 0);
  KT_EXPECT_TRUE(t, ts.tv_sec > 0);
  {
    without_wake_alarm no;
    struct posix_timer_rec rec = {};
    rec.clock_id = 8;
    KT_EXPECT_EQ(t, ops->op_timer_create(&rec), -EPERM);
  }

  KT_EXPECT_EQ(t, alarmtimer_suspend(nullptr), 0);  // no alarm queued
  static struct alarm_timer soon, later;
  alarm_init(&soon, ALARM_BOOT, nullptr);
  alarm_start_relative(&soon, 1500 * 1000000ll);
  KT_EXPECT_EQ(t, alarmtimer_suspend(nullptr), -EBUSY);
  KT_EXPECT_EQ(t, alarm_cancel(&soon), 1);
  alarm_init(&later, ALARM_REAL, nullptr);
  alarm_start_relative(&later, 10 * NSEC_PER_SEC);
  alarm_programmed = -1;
  KT_EXPECT_EQ(t, alarmtimer_suspend(nullptr), 0);
  KT_EXPECT_TRUE(t, alarm_programmed == rtc_now + 9 || alarm_programmed == rtc_now + 10);
  KT_EXPECT_EQ(t, alarmtimer_resume(nullptr), 0);
  KT_EXPECT_EQ(t, alarm_cancel(&later), 1);
  alarmtimer_test_release_rtcdev();
  for (auto &pd : p) {
    devres_unwind_device(&pd->dev);
    platform_device_unregister(pd);
  }
}

static void t_alarm_fires_and_rearms(struct ktest *t) {
  static struct alarm_timer a;
  fired = 0;
  alarm_init(&a, ALARM_BOOT, count_fire);
  alarm_start_relative(&a, 20 * 1000000ll);
  KT_EXPECT_GT(t, alarm_expires_remaining(&a), 0ll);
  unsigned long end = jiffies + 2 * HZ;
  while (fired < 2 && time_before(jiffies, end)) schedule();
  KT_EXPECT_EQ(t, fired, 2);
  KT_EXPECT_EQ(t, alarm_try_to_cancel(&a), 0);  // done: not queued any more

  // Forwarding: three intervals passed gives 3, the expiry lands after now.
  a.queue_node.expiry = 1000;
  KT_EXPECT_EQ(t, alarm_forward(&a, 3500, 1000), 3ull);
  KT_EXPECT_EQ(t, a.queue_node.expiry, 4000ll);
  KT_EXPECT_EQ(t, alarm_forward(&a, 3999, 1000), 0ull);
  KT_EXPECT_EQ(t, alarm_forward(&a, 4000, 1000), 1ull);
  KT_EXPECT_EQ(t, a.queue_node.expiry, 5000ll);
}

static const struct ktest_case alarmtimer_cases[] = {
    KTEST_CASE(t_wake_device_and_suspend),
    KTEST_CASE(t_alarm_fires_and_rearms),
};
KTEST_SUITE(alarmtimer, alarmtimer_cases);
