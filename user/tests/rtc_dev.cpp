// The RTC character device from user space on QEMU's CMOS clock: one open
// at a time, the time read, an alarm 2 s ahead read back as one alarm event
// (0x1a0), update events once a second (0x190), reads shorter than 4 bytes
// refused, non-blocking reads with nothing pending, the periodic
// frequency limit, an alarm by time of day, the limits of an unprivileged
// caller; a sleep on the real-time alarm clock.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr long NR_MKNOD = 14, NR_IOCTL = 54, NR_FCNTL = 55, NR_SETUID32 = 213;
constexpr long EBUSY = 16, EINVAL = 22, EAGAIN = 11, ENOENT = 2, EACCES = 13;
constexpr long F_SETFL = 4, O_NONBLOCK = 0x800;
constexpr unsigned long RTC_UIE_ON = 0x7003, RTC_UIE_OFF = 0x7004, RTC_RD_TIME = 0x80247009,
                        RTC_IRQP_READ = 0x8004700b, RTC_IRQP_SET = 0x4004700c, RTC_WKALM_SET = 0x4028700f,
                        RTC_WKALM_RD = 0x80287010, RTC_PIE_ON = 0x7005, RTC_ALM_SET = 0x40247007,
                        RTC_ALM_READ = 0x80247008, RTC_SET_TIME = 0x4024700a;

struct rtc_time {
  int sec, min, hour, mday, mon, year, wday, yday, isdst;
};
struct rtc_wkalrm {
  unsigned char enabled, pending, pad[2];
  rtc_time time;
};
static_assert(sizeof(rtc_wkalrm) == 40);

long ioctl(long fd, unsigned long cmd, long arg) { return sys::call(NR_IOCTL, fd, (long)cmd, arg); }

// The node from /sys/class/rtc/rtc0/dev ("major:minor").
long open_rtc0() {
  long fd = sys::open("/dev/rtc0", sys::O_RDWR);
  if (fd != -ENOENT) return fd;
  sys::mount_fresh("sysfs", "/sys", 0555);
  char text[32] = {};
  long d = sys::open("/sys/class/rtc/rtc0/dev", sys::O_RDONLY);
  if (d < 0) return d;
  long n = sys::read((int)d, text, sizeof(text) - 1);
  sys::close((int)d);
  if (n <= 0) return -ENOENT;
  long major = 0;
  for (char *p = text; *p >= '0' && *p <= '9'; p++) major = major * 10 + (*p - '0');
  long r = sys::call(NR_MKNOD, (long)"/dev/rtc0", 020600, major << 8);
  if (r < 0) {
    sys::mount_fresh("tmpfs", "/dev", 0755);
    r = sys::call(NR_MKNOD, (long)"/dev/rtc0", 020600, major << 8);
  }
  if (r < 0) return r;
  return sys::open("/dev/rtc0", sys::O_RDWR);
}

// Days since 1970-01-01 of a civil date (month 1-12).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  long long era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = (unsigned)(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + (long long)doe - 719468;
}

rtc_time tm_of(long long t) {
  rtc_time tm = {};
  long long days = t / 86400, secs = t % 86400;
  tm.hour = (int)(secs / 3600);
  tm.min = (int)(secs % 3600 / 60);
  tm.sec = (int)(secs % 60);
  long long z = days + 719468, era = z / 146097;
  unsigned doe = (unsigned)(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = (long long)yoe + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  tm.mday = (int)d;
  tm.mon = (int)m - 1;
  tm.year = (int)(y + (m <= 2) - 1900);
  return tm;
}

long long seconds_of(const rtc_time &tm) {
  return days_from_civil(tm.year + 1900, (unsigned)tm.mon + 1, (unsigned)tm.mday) * 86400 + tm.hour * 3600 +
         tm.min * 60 + tm.sec;
}

// Each case runs on its own: it opens the device and closes it.
struct rtc0 {
  long fd = open_rtc0();
  ~rtc0() {
    if (fd >= 0) sys::close((int)fd);
  }
};

void open_once() {
  rtc0 r;
  long fd = r.fd;
  TAP_EXPECT_GE(fd, 0);
  TAP_EXPECT_EQ(sys::open("/dev/rtc0", sys::O_RDWR), -EBUSY);
  rtc_time tm = {};
  TAP_EXPECT_EQ(ioctl(fd, RTC_RD_TIME, (long)&tm), 0);
  TAP_EXPECT_GE(tm.year, 100);
  TAP_EXPECT_TRUE(tm.mon >= 0 && tm.mon <= 11 && tm.mday >= 1 && tm.mday <= 31);
}

void alarm_event() {
  rtc0 r;
  long fd = r.fd;
  TAP_EXPECT_GE(fd, 0);
  rtc_time now = {};
  TAP_EXPECT_EQ(ioctl(fd, RTC_RD_TIME, (long)&now), 0);
  rtc_wkalrm alarm = {};
  alarm.enabled = 1;
  alarm.time = tm_of(seconds_of(now) + 2);
  TAP_EXPECT_EQ(ioctl(fd, RTC_WKALM_SET, (long)&alarm), 0);
  rtc_wkalrm back = {};
  TAP_EXPECT_EQ(ioctl(fd, RTC_WKALM_RD, (long)&back), 0);
  TAP_EXPECT_EQ(back.enabled, 1);
  TAP_EXPECT_EQ(seconds_of(back.time), seconds_of(now) + 2);
  unsigned int word = 0;
  TAP_EXPECT_EQ(sys::read((int)fd, &word, 4), 4);
  TAP_EXPECT_EQ(word, 0x1a0);
  TAP_EXPECT_EQ(ioctl(fd, RTC_WKALM_RD, (long)&back), 0);
  TAP_EXPECT_EQ(back.enabled, 0);  // one-shot
}

void update_events_and_reads() {
  rtc0 r;
  long fd = r.fd;
  TAP_EXPECT_GE(fd, 0);
  unsigned int word = 0;
  TAP_EXPECT_EQ(sys::read((int)fd, &word, 3), -EINVAL);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, fd, F_SETFL, sys::O_RDWR | O_NONBLOCK), 0);
  TAP_EXPECT_EQ(sys::read((int)fd, &word, 4), -EAGAIN);
  TAP_EXPECT_EQ(sys::call(NR_FCNTL, fd, F_SETFL, sys::O_RDWR), 0);
  TAP_EXPECT_EQ(ioctl(fd, RTC_UIE_ON, 0), 0);
  for (int i = 0; i < 2; i++) {
    TAP_EXPECT_EQ(sys::read((int)fd, &word, 4), 4);
    TAP_EXPECT_EQ(word, 0x190);
  }
  TAP_EXPECT_EQ(ioctl(fd, RTC_UIE_OFF, 0), 0);
}

void periodic_frequency() {
  long fd = open_rtc0();
  TAP_EXPECT_GE(fd, 0);
  TAP_EXPECT_EQ(ioctl(fd, RTC_IRQP_SET, 8193), -EINVAL);
  TAP_EXPECT_EQ(ioctl(fd, RTC_IRQP_SET, 0), -EINVAL);
  TAP_EXPECT_EQ(ioctl(fd, RTC_IRQP_SET, 8192), 0);  // above max_user_freq: root may
  int freq = 0;
  TAP_EXPECT_EQ(ioctl(fd, RTC_IRQP_READ, (long)&freq), 0);
  TAP_EXPECT_EQ(freq, 8192);
  TAP_EXPECT_EQ(ioctl(fd, RTC_IRQP_SET, 64), 0);
  TAP_EXPECT_EQ(ioctl(fd, 0x7099, 0), -25);
  TAP_EXPECT_EQ(sys::close((int)fd), 0);
  fd = open_rtc0();  // free again after the close
  TAP_EXPECT_GE(fd, 0);
  sys::close((int)fd);
}

// An alarm by time of day alone that has passed today is for tomorrow.
void alarm_time_of_day() {
  rtc0 r;
  long fd = r.fd;
  TAP_EXPECT_GE(fd, 0);
  rtc_time now = {};
  TAP_EXPECT_EQ(ioctl(fd, RTC_RD_TIME, (long)&now), 0);
  long long t = seconds_of(now);
  if (t % 86400 < 120) return;  // just after midnight: a minute ago was yesterday
  rtc_time tod = tm_of(t - 60);
  TAP_EXPECT_EQ(ioctl(fd, RTC_ALM_SET, (long)&tod), 0);
  rtc_time back = {};
  TAP_EXPECT_EQ(ioctl(fd, RTC_ALM_READ, (long)&back), 0);
  TAP_EXPECT_EQ(seconds_of(back), t - 60 + 86400);
}

// Without privileges no time may be set and no periodic frequency above
// max_user_freq (64) selected or used, however large the value given.
void unprivileged_limits() {
  rtc0 r;
  long fd = r.fd;
  TAP_EXPECT_GE(fd, 0);
  TAP_EXPECT_EQ(ioctl(fd, RTC_IRQP_SET, 128), 0);
  long pid = sys::fork();
  if (pid == 0) {
    if (sys::call(NR_SETUID32, 1000) != 0) sys::exit(10);
    if (ioctl(fd, RTC_PIE_ON, 0) != -EACCES) sys::exit(11);
    if (ioctl(fd, RTC_IRQP_SET, 65) != -EACCES) sys::exit(12);
    if (ioctl(fd, RTC_IRQP_SET, (long)0x80000000u) != -EACCES) sys::exit(13);
    rtc_time tm = {};
    if (ioctl(fd, RTC_RD_TIME, (long)&tm) != 0) sys::exit(14);
    if (ioctl(fd, RTC_SET_TIME, (long)&tm) != -EACCES) sys::exit(15);
    if (ioctl(fd, RTC_IRQP_SET, 64) != 0) sys::exit(16);
    sys::exit(0);
  }
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 0);
  TAP_EXPECT_EQ(ioctl(fd, RTC_IRQP_SET, 64), 0);
}

// With rtc0 as the alarm timers' wake clock, the alarm clocks exist:
// a 200 ms sleep on clock 8 (real-time alarm) returns after its time.
void alarm_clock_sleep() {
  constexpr long NR_CLOCK_NANOSLEEP = 267;
  struct {
    long sec, nsec;
  } req = {0, 200000000};
  long long before = sys::now_us();
  TAP_EXPECT_EQ(sys::call(NR_CLOCK_NANOSLEEP, 8, 0, (long)&req, 0), 0);
  TAP_EXPECT_GE(sys::now_us() - before, 190000);
}

const tap::test_case cases[] = {
    {"alarm_clock_sleep", alarm_clock_sleep},
    {"open_once", open_once},
    {"alarm_event", alarm_event},
    {"update_events_and_reads", update_events_and_reads},
    {"periodic_frequency", periodic_frequency},
    {"alarm_time_of_day", alarm_time_of_day},
    {"unprivileged_limits", unprivileged_limits},
};

}  // namespace

extern "C" int main() { tap::run("rtc_dev", cases, sizeof(cases) / sizeof(cases[0])); }
