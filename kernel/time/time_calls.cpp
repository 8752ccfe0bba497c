// The old time system calls: time (13), stime (25), gettimeofday (78) and
// settimeofday (79), with the system's time zone.
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/syscalls.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"

#define CAP_SYS_TIME 25

// Setting the clock or the zone needs the right to set the system time.
int settime_permission_check(const struct sec_nsec64 *ts, const struct timezone *tz) {
  return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}

int settimeofday_common(const struct sec_nsec64 *tv, const struct timezone *tz) {
  static bool first_zone = true;
  if (tv && !sec_nsec64_valid_settod(*tv)) return -EINVAL;
  int err = settime_permission_check(tv, tz);
  if (err) return err;
  if (tz) {
    if (tz->tz_minuteswest > 15 * 60 || tz->tz_minuteswest < -15 * 60) return -EINVAL;
    sys_tz = *tz;
    vdso_publish_zone();
    // The first zone ever set, without a time: a battery clock keeping
    // local time is corrected once.
    if (first_zone) {
      first_zone = false;
      if (!tv) tk_warp_local_rtc();
    }
  }
  return tv ? do_settimeofday64(tv) : 0;
}

extern "C" long sys_time(struct saved_regs *regs) {
  s32 __user *tloc = (s32 __user *)regs->bx;
  s32 secs = (s32)ktime_get_real_seconds();
  if (tloc && put_user(secs, tloc)) return -EFAULT;
  return secs;
}

extern "C" long sys_stime(struct saved_regs *regs) {
  s32 __user *tptr = (s32 __user *)regs->bx;
  s32 secs;
  if (get_user(secs, tptr)) return -EFAULT;
  struct sec_nsec64 tv = {secs, 0};
  int err = settime_permission_check(&tv, nullptr);
  if (err) return err;
  // A time the clock refuses is reported, not hidden.
  return do_settimeofday64(&tv);
}

extern "C" long sys_gettimeofday(struct saved_regs *regs) {
  struct old_timeval32 __user *tv = (struct old_timeval32 __user *)regs->bx;
  struct timezone __user *tz = (struct timezone __user *)regs->cx;
  if (tv) {
    struct sec_nsec64 ts;
    ktime_get_real_ts64(&ts);
    if (put_user((s32)ts.tv_sec, &tv->tv_sec) || put_user((s32)(ts.tv_nsec / 1000), &tv->tv_usec)) return -EFAULT;
  }
  if (tz && _copy_to_user(tz, &sys_tz, sizeof(sys_tz))) return -EFAULT;
  return 0;
}

extern "C" long sys_settimeofday(struct saved_regs *regs) {
  struct old_timeval32 __user *utv = (struct old_timeval32 __user *)regs->bx;
  struct timezone __user *utz = (struct timezone __user *)regs->cx;
  struct sec_nsec64 tv;
  struct timezone tz;
  if (utv) {
    s32 sec, usec;
    if (get_user(sec, &utv->tv_sec) || get_user(usec, &utv->tv_usec)) return -EFAULT;
    if (usec < 0 || usec > USEC_PER_SEC) return -EINVAL;
    tv = {sec, usec * (s32)NSEC_PER_USEC};
  }
  if (utz && _copy_from_user(&tz, utz, sizeof(tz))) return -EFAULT;
  return settimeofday_common(utv ? &tv : nullptr, utz ? &tz : nullptr);
}
