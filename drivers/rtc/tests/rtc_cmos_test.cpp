// The CMOS clock as rtc0 on QEMU's chip: the system clock from it at
// start-up (not beyond 2038), the alarm delivered through the HPET's
// emulation or IRQ 8 as an event word, the alarm's reach and the decoding
// of its registers, and the files "wakealarm", "max_user_freq", "hctosys"
// and /proc/driver/rtc.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/kstrtox.h"
#include "nolvo/file.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/namei_dir.h"
#include "nolvo/open.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"
#include "nolvo/timer.h"
#include "nolvo/x86/timer.h"
#include "../rtc_cmos_internal.h"

namespace {

// Returns the bytes read or a negative error. One byte of buf is kept for the terminator, and a
// failed read gives an empty string; if the open fails, buf isn't touched.
ssize_t read_file(const char *path, char *buf, size_t n) {
  struct file *f = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  loff_t pos = 0;
  ssize_t r = kernel_read(f, buf, n - 1, &pos);
  filp_close(f, nullptr);
  buf[r >= 0 ? r : 0] = 0;
  return r;
}

// No newline is added, so a full write returns the length of text: 4 for "4095".
ssize_t write_file(const char *path, const char *text) {
  struct file *f = filp_open(path, O_WRONLY, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  loff_t pos = 0;
  ssize_t r = kernel_write(f, text, strlen(text), &pos);
  filp_close(f, nullptr);
  return r;
}

// sysfs and /proc mounted for the file cases.
bool mounts(void) {
  // Called again by later cases, so the mkdir results are ignored and -EBUSY from a mount counts
  // as already there.
  init_mkdir("/kt-sys", 0755);
  init_mkdir("/kt-proc", 0755);
  int a = init_mount("sysfs", "/kt-sys", "sysfs", 0, nullptr);
  int b = init_mount("proc", "/kt-proc", "proc", 0, nullptr);
  return (a == 0 || a == -EBUSY) && (b == 0 || b == -EBUSY);
}

// Members are initialised in order, the mounts before the clock is opened. The destructor gives
// the clock back when the case leaves its scope.
struct rtc0 {
  bool mounted = mounts();
  struct rtc_device *rtc = rtc_class_open("rtc0");
  ~rtc0() {
    if (rtc) rtc_class_close(rtc);
  }
};

// Goes to the chip directly, past the RTC class, so the class's results can be checked against it.
s64 chip_now(void) {
  struct rtc_calendar_time tm;
  mc146818_get_time(&tm);
  return rtc_tm_to_time64(&tm);
}

}  // namespace

static void t_hctosys(struct ktest *t) {
  rtc0 r;
  KT_ASSERT_TRUE(t, r.mounted && r.rtc != nullptr);
  KT_EXPECT_TRUE(t, cmos_rtc.rtc == r.rtc);
  char buf[64];
  KT_ASSERT_EQ(t, read_file("/kt-sys/class/rtc/rtc0/hctosys", buf, sizeof(buf)), 2);
  s64 now = chip_now();
  // 2147483647 is the last second a signed 32-bit count holds, in January 2038. The y2040
  // configuration takes this branch, those based in 2031 the other.
  if (now > 2147483647ll) {
    KT_EXPECT_STREQ(t, buf, "0\n");  // beyond 2038 the class leaves the system clock alone
  } else {
    KT_EXPECT_STREQ(t, buf, "1\n");
    // Both clocks are read in whole seconds and time passes between the reads, so up to two
    // seconds either way is accepted.
    s64 diff = ktime_get_real_seconds() - now;
    KT_EXPECT_TRUE(t, diff > -3 && diff < 3);
  }
  KT_ASSERT_GE(t, read_file("/kt-sys/class/rtc/rtc0/name", buf, sizeof(buf)), 1);
  KT_EXPECT_TRUE(t, strncmp(buf, "rtc_cmos ", 9) == 0);
  KT_ASSERT_GE(t, read_file("/kt-sys/class/rtc/rtc0/since_epoch", buf, sizeof(buf)), 1);
}

static void t_alarm_event(struct ktest *t) {
  rtc0 r;
  KT_ASSERT_TRUE(t, r.mounted && r.rtc != nullptr);
  struct rtc_device *rtc = r.rtc;
  char buf[1024];
  KT_ASSERT_GE(t, read_file("/kt-proc/driver/rtc", buf, sizeof(buf)), 1);
  // cmos_procfs prints the result of cmos_hpet_alarm_mode, so with an HPET this also expects that
  // ACPI hasn't taken the alarm over.
  KT_EXPECT_TRUE(t, strstr(buf, is_hpet_enabled() ? "HPET_emulated\t: yes" : "HPET_emulated\t: no") != nullptr);
  KT_EXPECT_TRUE(t, strstr(buf, "24hr\t\t: yes\n") != nullptr);
  KT_EXPECT_TRUE(t, strstr(buf, "batt_status\t: okay\n") != nullptr);

  // Cleared so that the word seen later belongs to this alarm alone.
  rtc->pending_irq_word = 0;
  struct rtc_wake_alarm alarm = {};
  alarm.enabled = 1;
  rtc_time64_to_tm(chip_now() + 2, &alarm.time);
  KT_ASSERT_EQ(t, rtc_set_alarm(rtc, &alarm), 0);
  KT_ASSERT_GE(t, read_file("/kt-proc/driver/rtc", buf, sizeof(buf)), 1);
  KT_EXPECT_TRUE(t, strstr(buf, "alarm_IRQ\t: yes\n") != nullptr);
  // The alarm is due in two seconds; after five the loop gives up and the check below fails.
  unsigned long end = jiffies + 5 * HZ;
  while (!READ_ONCE(rtc->pending_irq_word) && time_before(jiffies, end)) msleep(20);
  // 0x1a0 is one event counted above the low byte (0x100), with IRQF (0x80) and the alarm flag
  // (0x20) below it.
  KT_EXPECT_EQ(t, READ_ONCE(rtc->pending_irq_word), 0x1a0ul);
  KT_EXPECT_EQ(t, rtc->alarm_timer.enabled, 0);
  rtc->pending_irq_word = 0;
}

static void t_alarm_registers(struct ktest *t) {
  rtc0 r;
  KT_ASSERT_TRUE(t, r.mounted && r.rtc != nullptr);
  struct device *dev = r.rtc->dev.parent;
  // The case edits the driver's live state, so these register numbers, and the two RAM bytes used
  // further down, are put back at the end.
  u8 day = cmos_rtc.day_alarm_reg, mon = cmos_rtc.mon_alarm_reg;
  if (cmos_rtc.irq <= 0) return;  // no alarms without an interrupt

  // Without a day register the alarm reaches one day less a second.
  struct rtc_wake_alarm alarm = {};
  cmos_rtc.day_alarm_reg = cmos_rtc.mon_alarm_reg = 0;
  s64 now = chip_now();
  rtc_time64_to_tm(now + 86399, &alarm.time);
  KT_EXPECT_EQ(t, cmos_check_alarm_reach(dev, &alarm), 0);
  // The extra 2 covers ticks of the clock between chip_now and the check, which move the limit
  // forward.
  rtc_time64_to_tm(now + 86400 + 2, &alarm.time);
  KT_EXPECT_EQ(t, cmos_check_alarm_reach(dev, &alarm), -EINVAL);

  // Day and month registers (two bytes of the chip's RAM stand in): zero
  // reads as "not held".
  u8 save_day = rtc_cmos_read(0x48), save_mon = rtc_cmos_read(0x49);
  cmos_rtc.day_alarm_reg = 0x48;
  // 20 days fit inside any month and 40 outlast the longest, 31; once a month register is set the
  // same 40 days pass, and 370 outlast a leap year.
  rtc_time64_to_tm(now + 20 * 86400, &alarm.time);
  KT_EXPECT_EQ(t, cmos_check_alarm_reach(dev, &alarm), 0);
  rtc_time64_to_tm(now + 40 * 86400, &alarm.time);
  KT_EXPECT_EQ(t, cmos_check_alarm_reach(dev, &alarm), -EINVAL);
  cmos_rtc.mon_alarm_reg = 0x49;
  KT_EXPECT_EQ(t, cmos_check_alarm_reach(dev, &alarm), 0);
  rtc_time64_to_tm(now + 370 * 86400, &alarm.time);
  KT_EXPECT_EQ(t, cmos_check_alarm_reach(dev, &alarm), -EINVAL);

  rtc_cmos_write(0, 0x48);
  rtc_cmos_write(0, 0x49);
  KT_ASSERT_EQ(t, cmos_read_alarm(dev, &alarm), 0);
  KT_EXPECT_EQ(t, alarm.time.tm_mday, -1);
  KT_EXPECT_EQ(t, alarm.time.tm_mon, -1);
  rtc_cmos_write(0x31, 0x48);
  rtc_cmos_write(0x12, 0x49);
  KT_ASSERT_EQ(t, cmos_read_alarm(dev, &alarm), 0);
  KT_EXPECT_EQ(t, alarm.time.tm_mday, 31);
  KT_EXPECT_EQ(t, alarm.time.tm_mon, 11);
  rtc_cmos_write(0x13, 0x49);  // no month 13
  KT_ASSERT_EQ(t, cmos_read_alarm(dev, &alarm), 0);
  KT_EXPECT_EQ(t, alarm.time.tm_mon, -1);
  rtc_cmos_write(save_day, 0x48);
  rtc_cmos_write(save_mon, 0x49);
  cmos_rtc.day_alarm_reg = day;
  cmos_rtc.mon_alarm_reg = mon;
}

static void t_files(struct ktest *t) {
  KT_ASSERT_TRUE(t, mounts());
  static const struct {
    const char *text;
    ssize_t ret;
  } freqs[] = {{"4095", 4}, {"4096", -EINVAL}, {"0", -EINVAL}, {"0x40", 4}};
  // Order matters: "0x40" comes last and leaves the 64 read back below, while the two refused
  // values change nothing.
  for (const auto &f : freqs) KT_EXPECT_EQ(t, write_file("/kt-sys/class/rtc/rtc0/max_user_freq", f.text), f.ret);
  char buf[64];
  KT_ASSERT_GE(t, read_file("/kt-sys/class/rtc/rtc0/max_user_freq", buf, sizeof(buf)), 1);
  KT_EXPECT_STREQ(t, buf, "64\n");

  // "wakealarm" exists where the clock may wake the machine.
  ssize_t r = read_file("/kt-sys/class/rtc/rtc0/wakealarm", buf, sizeof(buf));
  // rtc_attr_is_visible leaves the file out when the parent device can't wake the system.
  if (r == -ENOENT) {
    KT_EXPECT_TRUE(t, !cmos_rtc.dev->power.can_wakeup);
    return;
  }
  // Disarmed first, so that "+=60" finds no alarm to move and fails.
  KT_EXPECT_EQ(t, write_file("/kt-sys/class/rtc/rtc0/wakealarm", "0"), 1);
  KT_EXPECT_EQ(t, read_file("/kt-sys/class/rtc/rtc0/wakealarm", buf, sizeof(buf)), 0);
  KT_EXPECT_EQ(t, write_file("/kt-sys/class/rtc/rtc0/wakealarm", "+=60"), -EINVAL);
  s64 now = chip_now();
  KT_EXPECT_EQ(t, write_file("/kt-sys/class/rtc/rtc0/wakealarm", "+300"), 4);
  KT_EXPECT_EQ(t, write_file("/kt-sys/class/rtc/rtc0/wakealarm", "+300"), -EBUSY);
  KT_EXPECT_EQ(t, write_file("/kt-sys/class/rtc/rtc0/wakealarm", "+=60"), 4);
  KT_ASSERT_GE(t, read_file("/kt-sys/class/rtc/rtc0/wakealarm", buf, sizeof(buf)), 1);
  long long armed = 0;
  KT_EXPECT_EQ(t, kstrtoll(strim(buf), 10, &armed), 0);
  // 300 + 60 = 360 seconds after now; the two spare seconds cover ticks between chip_now and the
  // "+300" write.
  KT_EXPECT_TRUE(t, armed >= now + 360 && armed <= now + 362);
  KT_EXPECT_EQ(t, write_file("/kt-sys/class/rtc/rtc0/wakealarm", "0"), 1);
  KT_EXPECT_EQ(t, read_file("/kt-sys/class/rtc/rtc0/wakealarm", buf, sizeof(buf)), 0);
}

static const struct ktest_case rtc_cmos_cases[] = {
    KTEST_CASE(t_hctosys),
    KTEST_CASE(t_alarm_event),
    KTEST_CASE(t_alarm_registers),
    KTEST_CASE(t_files),
};
KTEST_SUITE_CONFIGURED(rtc_cmos, rtc_cmos_cases);
// The configurations vary the path the driver takes: nohpet has no emulation to carry the alarm,
// noacpi makes cmos_acpi_wake_setup return at once, and y2040 starts the clock past the 32-bit
// limit.
KTEST_CONFIG(rtc_cmos, "pc", "-rtc base=2031-05-06T07:08:09", "");
KTEST_CONFIG(rtc_cmos, "q35", "-machine q35 -rtc base=2031-05-06T07:08:09", "");
KTEST_CONFIG(rtc_cmos, "nohpet", "-machine hpet=off -rtc base=2031-05-06T07:08:09", "");
KTEST_CONFIG(rtc_cmos, "noacpi", "-rtc base=2031-05-06T07:08:09", "acpi=off");
KTEST_CONFIG(rtc_cmos, "y2040", "-rtc base=2040-01-01T00:00:00", "");
KTEST_TIMING(rtc_cmos);
