// The CMOS clock: its fields with and without a century register, the
// wall clock started from it, the refused writes, and the time registers
// read and written by the library routines.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/bcd.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/rtc.h"
#include "nolvo/string.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"

int cmos_wallclock_write(const struct sec_nsec64 *ts);

static void t_fields_to_seconds(struct ktest *t) {
  static const struct {
    struct cmos_fields f;
    u32 year;
  } cases[] = {
      {{0x05, 0x04, 0x03, 0x02, 0x01, 0x24, 0, false, false}, 2024},
      {{0x05, 0x04, 0x03, 0x02, 0x01, 0x30, 0x20, true, false}, 2030},
      {{0x59, 0x59, 0x23, 0x31, 0x12, 0x99, 0x19, true, false}, 1999},
  };
  for (const auto &c : cases) {
    s64 want = mktime64(c.year, bcd2bin(c.f.mon), bcd2bin(c.f.day), bcd2bin(c.f.hour), bcd2bin(c.f.min),
                        bcd2bin(c.f.sec));
    KT_EXPECT_EQ(t, cmos_fields_to_seconds(&c.f), want);
  }
}

// QEMU started its clock at 2030-01-02 03:04:05; the pc board has no century
// register in its FADT, the q35 board names 0x32.
static void t_boot_time(struct ktest *t) {
  struct cmos_fields f;
  cmos_read_fields(&f);
  bool q35 = acpi_gbl_FADT.header.revision >= 3 && acpi_gbl_FADT.century;
  KT_EXPECT_EQ(t, f.has_century, q35);
  if (q35) {
    KT_EXPECT_EQ(t, acpi_gbl_FADT.century, 0x32);
    KT_EXPECT_EQ(t, f.century, 0x20);
  }
  KT_EXPECT_EQ(t, f.year, 0x30);
  s64 base = mktime64(2030, 1, 2, 3, 4, 5);
  s64 now = cmos_fields_to_seconds(&f);
  KT_EXPECT_GE(t, now, base);
  KT_EXPECT_LT(t, now, base + 600);
  struct sec_nsec64 real;
  ktime_get_real_ts64(&real);
  KT_EXPECT_GE(t, real.tv_sec, base);
  KT_EXPECT_LT(t, real.tv_sec, base + 600);
}

static void t_invalid_write(struct ktest *t) {
  static char buf[512];
  static struct ktest_capture cap;
  struct sec_nsec64 ts = {-5, 0};
  ktest_capture_begin(&cap, buf, sizeof(buf));
  KT_EXPECT_EQ(t, cmos_wallclock_write(&ts), -EINVAL);
  ktest_capture_end(&cap);
  KT_EXPECT_TRUE(t, strstr(buf, "mach_set_rtc_mmss: Invalid RTC value: write of") != nullptr);
}

// The chip's time registers, written raw and read back through the
// library routine, then written through it: the year's window without a
// century register (1970-2069) and with one.  The clock is set back to the
// system time afterwards.
static void t_time_registers(struct ktest *t) {
  bool century = acpi_gbl_FADT.header.revision >= 3 && acpi_gbl_FADT.century;
  static const struct {
    u8 year, century;
    int tm_year;
  } reads[] = {{0x24, 0, 124}, {0x75, 0, 75}, {0x75, 0x20, 175}};
  struct rtc_calendar_time tm;
  for (const auto &c : reads) {
    if (c.century && !century) continue;
    rtc_cmos_write(rtc_cmos_read(0x0b) | 0x80, 0x0b);
    rtc_cmos_write(c.year, 9);
    if (century) rtc_cmos_write(c.century ? c.century : 0x19, acpi_gbl_FADT.century);
    rtc_cmos_write(rtc_cmos_read(0x0b) & ~0x80, 0x0b);
    KT_EXPECT_EQ(t, mc146818_get_time(&tm), 0x02u);
    // A century below 20 is not used: the two digits fall in 1970-2069.
    KT_EXPECT_EQ(t, tm.tm_year, c.tm_year);
  }
  struct rtc_calendar_time w = {56, 34, 12, 15, 5, 169, 0, 0, 0};
  KT_EXPECT_EQ(t, mc146818_set_time(&w), 0);
  KT_EXPECT_EQ(t, rtc_cmos_read(9), 0x69);
  KT_EXPECT_EQ(t, rtc_cmos_read(8), 0x06);
  KT_EXPECT_EQ(t, rtc_cmos_read(7), 0x15);
  KT_EXPECT_EQ(t, rtc_cmos_read(4), 0x12);
  KT_EXPECT_EQ(t, rtc_cmos_read(0x0b) & 0x80, 0);
  KT_EXPECT_EQ(t, mc146818_get_time(&tm), 0x02u);
  KT_EXPECT_EQ(t, tm.tm_year, 169);
  KT_EXPECT_EQ(t, tm.tm_mon, 5);
  KT_EXPECT_EQ(t, tm.tm_mday, 15);
  w.tm_year = 270;
  KT_EXPECT_EQ(t, mc146818_set_time(&w), -EINVAL);
  w.tm_year = 170;
  KT_EXPECT_EQ(t, mc146818_set_time(&w), century ? 0 : -EINVAL);
  if (century) {
    KT_EXPECT_EQ(t, rtc_cmos_read(9), 0x70);
    KT_EXPECT_EQ(t, rtc_cmos_read(acpi_gbl_FADT.century), 0x20);
  }
  struct sec_nsec64 now;
  ktime_get_real_ts64(&now);
  KT_EXPECT_EQ(t, cmos_wallclock_write(&now), 0);
  struct cmos_fields f;
  cmos_read_fields(&f);
  KT_EXPECT_LT(t, now.tv_sec - cmos_fields_to_seconds(&f), 3ll);
}

// Status A as a chip whose update-in-progress bit clears after a few reads,
// or never: the wait ends in both cases, and says whether the update ended.
static unsigned int uip_reads_left;
static unsigned char uip_status(unsigned char reg) {
  if (reg != 0x0a) return 0;
  if (uip_reads_left == ~0u) return 0x80 | 0x26;
  if (!uip_reads_left) return 0x26;
  uip_reads_left--;
  return 0x80 | 0x26;
}

static void t_update_wait(struct ktest *t) {
  static const struct {
    unsigned int busy_reads;
    bool ended;
  } cases[] = {{0, true}, {3, true}, {~0u, false}};
  for (const auto &c : cases) {
    uip_reads_left = c.busy_reads;
    KT_EXPECT_EQ(t, cmos_update_wait(uip_status), c.ended);
  }
}

static const struct ktest_case cmos_clock_cases[] = {
    KTEST_CASE(t_update_wait),
    KTEST_CASE(t_fields_to_seconds),
    KTEST_CASE(t_boot_time),
    KTEST_CASE(t_invalid_write),
    KTEST_CASE(t_time_registers),
};
KTEST_SUITE_CONFIGURED(cmos_clock, cmos_clock_cases);
KTEST_CONFIG(cmos_clock, "pc", "-rtc base=2030-01-02T03:04:05", "");
KTEST_CONFIG(cmos_clock, "q35", "-machine q35 -rtc base=2030-01-02T03:04:05", "");
