// Interval timers and alarm: what alarm reports of the previous alarm
// (a sub-second remainder counts as one second, half a second rounds up),
// the checks of setitimer and getitimer (timer numbers, microseconds
// ranges, faults, the null new value that disarms), and the CPU timers
// read back relative, lengthened by one tick.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/posix-timers.h"
#include "nolvo/time.h"
#include "nolvo/x86/ptrace.h"

extern "C" long sys_getitimer(struct saved_regs *regs);
extern "C" long sys_setitimer(struct saved_regs *regs);
extern "C" long sys_alarm(struct saved_regs *regs);

namespace {

constexpr unsigned long user_base = 0x10500000UL;

struct user_itimerval {
  s32 interval_sec, interval_usec, value_sec, value_usec;
};

long call(long (*fn)(struct saved_regs *), unsigned long a, unsigned long b = 0, unsigned long c = 0) {
  struct saved_regs regs = {};
  regs.bx = a;
  regs.cx = b;
  regs.dx = c;
  return fn(&regs);
}

long alarm(unsigned long seconds) { return call(sys_alarm, seconds); }

// Every timer of the caller off again.
void disarm_all() {
  struct itimer_setting zero = {0, 0};
  for (int which = ITIMER_REAL; which <= ITIMER_PROF; which++) itimer_set_common(which, &zero, nullptr);
}

}  // namespace

static void t_alarm_reports_previous(struct ktest *t) {
  disarm_all();
  KT_EXPECT_EQ(t, alarm(0), 0L);  // none set
  KT_EXPECT_EQ(t, alarm(1), 0L);
  KT_EXPECT_EQ(t, alarm(1), 1L);  // the 0.99 s left counts as 1
  KT_EXPECT_EQ(t, alarm(5), 1L);
  long five = alarm(0);  // 4.99 s rounds up (4 only after a stall of half a second)
  KT_EXPECT_TRUE(t, five == 5 || five == 4);
  KT_EXPECT_EQ(t, alarm(0), 0L);  // cancelled
  // Beyond the largest count the alarm is clamped to it.
  KT_EXPECT_EQ(t, alarm(0xffffffffUL), 0L);
  long left = alarm(0);
  KT_EXPECT_TRUE(t, left == 0x7fffffffL || left == 0x7ffffffeL);
  disarm_all();
}

static void t_setitimer_checks(struct ktest *t) {
  ktest_user_window uw(t, user_base);
  if (!uw) return;
  disarm_all();
  auto &nv = uw.obj<user_itimerval>(0);
  auto &ov = uw.obj<user_itimerval>(64);
  unsigned long unew = uw.user(0), uold = uw.user(64), unmapped = user_base + 4096;
  static const struct {
    user_itimerval v;
    int which;
    long result;
  } cases[] = {
      {{0, 0, 1, 1000000}, ITIMER_REAL, -EINVAL},     {{0, 1000000, 1, 0}, ITIMER_REAL, -EINVAL},
      {{0, 0, 1, -1}, ITIMER_VIRTUAL, -EINVAL},       {{-1, 0, 1, 0}, ITIMER_PROF, -EINVAL},
      {{0, 0, -1, 0}, ITIMER_REAL, -EINVAL},          {{0, 0, 1, 0}, 3, -EINVAL},
      {{0, 999999, 0, 0}, ITIMER_REAL, 0},
  };
  for (const auto &c : cases) {
    nv = c.v;
    long got = call(sys_setitimer, (unsigned long)c.which, unew, 0);
    if (got != c.result)
      KT_FAIL(t, "setitimer(%d, {%d.%06d, %d.%06d}) = %ld, expected %ld", c.which, c.v.interval_sec,
              c.v.interval_usec, c.v.value_sec, c.v.value_usec, got, c.result);
  }
  KT_EXPECT_EQ(t, call(sys_getitimer, 3, uold), (long)-EINVAL);
  KT_EXPECT_EQ(t, call(sys_getitimer, ITIMER_REAL, unmapped), (long)-EFAULT);
  KT_EXPECT_EQ(t, call(sys_setitimer, ITIMER_REAL, unmapped, 0), (long)-EFAULT);

  // A real timer of 5 s with a 2.5 s interval, read back and then disarmed
  // by a null new value, which reports the old setting.
  nv = {2, 500000, 5, 0};
  KT_EXPECT_EQ(t, call(sys_setitimer, ITIMER_REAL, unew, 0), 0L);
  ov = {-1, -1, -1, -1};
  KT_EXPECT_EQ(t, call(sys_getitimer, ITIMER_REAL, uold), 0L);
  KT_EXPECT_TRUE(t, ov.interval_sec == 2 && ov.interval_usec == 500000);
  KT_EXPECT_TRUE(t, ov.value_sec >= 0 && ov.value_sec <= 4 && ov.value_usec >= 0 && ov.value_usec < 1000000);
  KT_EXPECT_TRUE(t, ov.value_sec || ov.value_usec);
  ov = {-1, -1, -1, -1};
  KT_EXPECT_EQ(t, call(sys_setitimer, ITIMER_REAL, 0, uold), 0L);
  KT_EXPECT_TRUE(t, ov.interval_sec == 2 && ov.interval_usec == 500000 && ov.value_sec <= 4);
  KT_EXPECT_TRUE(t, ov.value_sec || ov.value_usec);
  KT_EXPECT_EQ(t, call(sys_getitimer, ITIMER_REAL, uold), 0L);
  KT_EXPECT_TRUE(t, ov.interval_sec == 0 && ov.interval_usec == 0 && ov.value_sec == 0 && ov.value_usec == 0);
  disarm_all();
}

// This task spends next to no user time, so a virtual timer of 10 ms reads
// more than its value: a started timer is lengthened by one tick; the
// profiling timer counts system time too, so it reads at most that.
static void t_cpu_timers_read_back(struct ktest *t) {
  ktest_user_window uw(t, user_base);
  if (!uw) return;
  disarm_all();
  auto &nv = uw.obj<user_itimerval>(0);
  auto &ov = uw.obj<user_itimerval>(64);
  unsigned long unew = uw.user(0), uold = uw.user(64);
  for (int which = ITIMER_VIRTUAL; which <= ITIMER_PROF; which++) {
    nv = {0, 30000, 0, 10000};
    KT_EXPECT_EQ(t, call(sys_setitimer, (unsigned long)which, unew, 0), 0L);
    ov = {-1, -1, -1, -1};
    KT_EXPECT_EQ(t, call(sys_getitimer, (unsigned long)which, uold), 0L);
    KT_EXPECT_TRUE(t, ov.interval_sec == 0 && ov.interval_usec == 30000 && ov.value_sec == 0);
    if (which == ITIMER_VIRTUAL) KT_EXPECT_TRUE(t, ov.value_usec > 10000 && ov.value_usec <= 20000);
    else KT_EXPECT_TRUE(t, ov.value_usec > 0 && ov.value_usec <= 20000);
    nv = {0, 0, 0, 0};
    ov = {-1, -1, -1, -1};
    KT_EXPECT_EQ(t, call(sys_setitimer, (unsigned long)which, unew, uold), 0L);
    KT_EXPECT_TRUE(t, ov.interval_usec == 30000 && ov.value_sec == 0 && ov.value_usec > 0 && ov.value_usec <= 20000);
    KT_EXPECT_EQ(t, call(sys_getitimer, (unsigned long)which, uold), 0L);
    KT_EXPECT_TRUE(t, ov.interval_sec == 0 && ov.interval_usec == 0 && ov.value_sec == 0 && ov.value_usec == 0);
  }
  disarm_all();
}

static const struct ktest_case itimer_cases[] = {KTEST_CASE(t_alarm_reports_previous), KTEST_CASE(t_setitimer_checks),
                                                 KTEST_CASE(t_cpu_timers_read_back)};
KTEST_SUITE(itimer, itimer_cases);
