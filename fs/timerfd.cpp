// timerfd: a high-resolution timer behind an anonymous-inode file
// "[timerfd]"; each expiry counts a tick and a read takes the count.  A
// timer armed absolute on the real-time clock with cancel-on-set learns
// of clock changes through timerfd_notify_clock_set.
#include "nolvo/anon_inodes.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/gfp.h"
#include "nolvo/alarmtimer.h"
#include "nolvo/hrtimer.h"
#include "nolvo/list.h"
#include "nolvo/poll.h"
#include "nolvo/rcupdate.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"

// Each open file owns one context holding either a high-resolution timer or an alarm, chosen by
// the clock given at creation. The expiry callbacks add a tick and wake the wait queue; a read
// takes the count and sets it back to zero. Periodic timers are not restarted by their callback:
// the next read or gettime call moves the expiry past now, adds the periods that went by and
// starts the timer again. Code that touches the shared tick, expiry and offset state runs with
// interrupts off, which stands for holding the wait queue's lock.
#define CLOCK_REALTIME_ALARM 8
#define CLOCK_BOOTTIME_ALARM 9
#define TFD_TIMER_ABSTIME 0x1u
#define TFD_TIMER_CANCEL_ON_SET 0x2u
#define TFD_SETTIME_FLAGS (TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET)
#define TFD_CREATE_FLAGS (O_CLOEXEC | O_NONBLOCK)

// Doubles as the ceiling for converted times and as the mark in clock_offset that a cancellation
// is waiting to be reported.
static constexpr s64 KTIME_MAX = 0x7fffffffffffffffLL;

struct timerfd_ctx {
  union {
    struct hrtimer timer;
    struct alarm_timer alarm;  // the alarm clocks
  };
  // Nanoseconds between expiries; zero makes the timer one-shot, so nothing forwards or restarts
  // it.
  s64 interval;
  s64 clock_offset;      // KTIME_MAX: the clock was set
  struct wait_queue_head wqh;  // "&ctx->wqh"; its lock (interrupts off) guards the rest
  u64 ticks;
  // Set once at creation. It also tells which union member is live, so every access to the timer
  // must go through isalarm first.
  int clockid;
  // Set by the callbacks but not by a clock change, so a tick alone does not mean that a periodic
  // timer has stopped and needs forwarding.
  u16 expired;
  u16 settime_flags;
  struct rcu_entry rcu;
  // Linked on cancel_list exactly while cancel_on_set is true; the two change together with
  // interrupts off.
  struct list_head cancel_link;
  bool cancel_on_set;
};

// Files armed absolute on a real-time clock with cancel-on-set.
static LIST_HEAD(cancel_list);

static inline void *poll_key(unsigned int bits) { return (void *)(unsigned long)bits; }
static inline bool isalarm(const struct timerfd_ctx *ctx) {
  return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM;
}
static inline int alarm_type_of(int clockid) { return clockid == CLOCK_REALTIME_ALARM ? ALARM_REAL : ALARM_BOOT; }
// Converting monotonic time zero yields the real-time offset itself, which changes when the
// real-time clock is set.
static inline s64 real_offset(void) { return ktime_mono_to_any(0, TK_OFFS_REAL); }
static inline s64 timer_now(const struct timerfd_ctx *ctx) {
  if (isalarm(ctx)) return ctx->clockid == CLOCK_REALTIME_ALARM ? ktime_get_real() : ktime_get_boottime();
  return ctx->timer.hrt_base->get_time();
}
static inline s64 timer_expires(const struct timerfd_ctx *ctx) {
  return isalarm(ctx) ? ctx->alarm.queue_node.expiry : hrtimer_get_expires(&ctx->timer);
}
// Starts the timer again at its (forwarded) expiry.
static inline void timer_restart(struct timerfd_ctx *ctx) {
  if (isalarm(ctx))
    alarm_restart(&ctx->alarm);
  else
    hrtimer_start(&ctx->timer, hrtimer_get_expires(&ctx->timer), HRT_ABS);
}

// Returns no-restart even for a periodic timer, so one that nobody reads fires once and then stays
// quiet. The expired flag tells the next read or gettime to catch up.
static enum hrtimer_restart timerfd_tmrproc(struct hrtimer *htmr) {
  struct timerfd_ctx *ctx = container_of(htmr, struct timerfd_ctx, timer);
  unsigned long flags;
  local_irq_save(flags);
  ctx->expired = 1;
  ctx->ticks++;
  __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLLIN));
  local_irq_restore(flags);
  return HRT_NORESTART;
}

static enum alarmtimer_restart timerfd_alarmproc(struct alarm_timer *alarm, s64) {
  struct timerfd_ctx *ctx = container_of(alarm, struct timerfd_ctx, alarm);
  unsigned long flags;
  local_irq_save(flags);
  ctx->expired = 1;
  ctx->ticks++;
  __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLLIN));
  local_irq_restore(flags);
  return ALARM_DONE;
}

// A fresh timer on the file's clock (relative mode for an hrtimer with `rel`).
static void timer_setup(struct timerfd_ctx *ctx, bool rel) {
  if (isalarm(ctx)) {
    alarm_init(&ctx->alarm, alarm_type_of(ctx->clockid), timerfd_alarmproc);
  } else {
    hrtimer_init(&ctx->timer, ctx->clockid, rel ? HRT_REL : HRT_ABS);
    ctx->timer.callback = timerfd_tmrproc;
  }
}

// Compares each registered context's remembered offset with the current one. With 1000 remembered
// and 1500 now, the context is marked and woken; once a reader has taken the cancellation, 1500 is
// remembered and a further call with the same offset skips it.
void timerfd_notify_clock_set(void) {
  s64 moffs = real_offset();
  rcu_read_lock();
  struct timerfd_ctx *ctx;
  list_for_each_entry(ctx, &cancel_list, cancel_link) {
    if (!ctx->cancel_on_set) continue;
    unsigned long flags;
    local_irq_save(flags);
    if (ctx->clock_offset != moffs) {
      ctx->clock_offset = KTIME_MAX;
      // The extra tick is what gets a blocked reader out of its loop and makes poll report input;
      // the read then drops it and returns -ECANCELED.
      ctx->ticks++;
      __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLLIN));
    }
    local_irq_restore(flags);
  }
  rcu_read_unlock();
}

static void timerfd_remove_cancel(struct timerfd_ctx *ctx) {
  unsigned long flags;
  local_irq_save(flags);
  if (ctx->cancel_on_set) {
    ctx->cancel_on_set = false;
    list_del_init(&ctx->cancel_link);
  }
  local_irq_restore(flags);
}

// Reports a clock change once: the test also stores the current offset, so the next call returns
// false until the clock is set again. Callers keep interrupts off, so no notification falls
// between test and store.
static bool timerfd_canceled(struct timerfd_ctx *ctx) {
  if (!ctx->cancel_on_set || ctx->clock_offset != KTIME_MAX) return false;
  ctx->clock_offset = real_offset();
  return true;
}

// Both flags and a real-time clock are needed to register. Any other combination takes the context
// off the list, so rearming without cancel-on-set ends an earlier registration.
static void timerfd_setup_cancel(struct timerfd_ctx *ctx, unsigned int flags) {
  if ((ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM) &&
      flags == (TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET)) {
    unsigned long f;
    local_irq_save(f);
    // Rearming a registered context must not add its link a second time, which would corrupt the
    // list.
    if (!ctx->cancel_on_set) {
      ctx->cancel_on_set = true;
      list_add(&ctx->cancel_link, &cancel_list);
    }
    local_irq_restore(f);
  } else {
    timerfd_remove_cancel(ctx);
  }
}

// An expiry already in the past reads as zero, as does a disarmed timer, whose expiry is set to 0.
static s64 timerfd_get_remaining(struct timerfd_ctx *ctx) {
  s64 remaining = timer_expires(ctx) - timer_now(ctx);
  return remaining < 0 ? 0 : remaining;
}

// Moves a periodic timer past now: the whole periods it moved.
static u64 timerfd_forward(struct timerfd_ctx *ctx) {
  if (isalarm(ctx)) return alarm_forward_now(&ctx->alarm, ctx->interval);
  return hrtimer_forward(&ctx->timer, timer_now(ctx), ctx->interval);
}

static int timerfd_release(struct inode *, struct file *file) {
  struct timerfd_ctx *ctx = (struct timerfd_ctx *)file->private_data;
  // The order matters: leave the list, stop the timer, then free. The free waits for a grace
  // period because timerfd_notify_clock_set may still be walking over this context under
  // rcu_read_lock.
  timerfd_remove_cancel(ctx);
  if (isalarm(ctx))
    alarm_cancel(&ctx->alarm);
  else
    hrtimer_cancel(&ctx->timer);
  __kfree_rcu(&ctx->rcu, __builtin_offsetof(struct timerfd_ctx, rcu));
  return 0;
}

static unsigned int timerfd_poll(struct file *file, struct poll_table *wait) {
  struct timerfd_ctx *ctx = (struct timerfd_ctx *)file->private_data;
  // Queued before the count is looked at, so an expiry between the two still wakes the poller.
  poll_wait(file, &ctx->wqh, wait);
  unsigned long flags;
  local_irq_save(flags);
  unsigned int events = ctx->ticks ? POLLIN : 0;
  local_irq_restore(flags);
  return events;
}

static ssize_t timerfd_read(struct file *file, char __user *buf, size_t count, loff_t *) {
  struct timerfd_ctx *ctx = (struct timerfd_ctx *)file->private_data;
  if (count < sizeof(u64)) return -EINVAL;
  ssize_t res = 0;
  u64 ticks = 0;
  unsigned long flags;
  local_irq_save(flags);
  if (file->f_flags & O_NONBLOCK) {
    // Only a default: if ticks are pending, the count is returned instead.
    res = -EAGAIN;
  } else {
    struct wait_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
      // The entry is queued and the task state set before ticks is tested. An expiry after the
      // test therefore makes the task runnable again, and schedule does not sleep through it.
      if (prepare_to_wait_event(&ctx->wqh, &wait, TASK_INTERRUPTIBLE)) {
        res = -ERESTARTSYS;
        break;
      }
      if (ctx->ticks) break;
      local_irq_restore(flags);
      schedule();
      local_irq_save(flags);
    }
    list_del_init(&wait.link);
    __set_current_state(TASK_RUNNING);
  }
  // Checked before the ticks, so a clock change wins over expiries already counted; clearing them
  // makes the read return -ECANCELED.
  if (timerfd_canceled(ctx)) {
    ctx->ticks = 0;
    ctx->expired = 0;
    res = -ECANCELED;
  }
  if (ctx->ticks) {
    ticks = ctx->ticks;
    if (ctx->expired && ctx->interval) {
      // The callback already counted the first expiry, hence the minus one. With period 10, expiry
      // 100 and now 135, forwarding moves the expiry to 140 and returns 4; 1 + 4 - 1 gives 4, for
      // 100, 110, 120 and 130.
      ticks += timerfd_forward(ctx) - 1;
      timer_restart(ctx);
    }
    ctx->expired = 0;
    ctx->ticks = 0;
  }
  local_irq_restore(flags);
  // Copied out only after interrupts are back on, since a user access may fault and sleep.
  if (ticks) return put_user(ticks, (u64 __user *)buf) ? -EFAULT : (ssize_t)sizeof(ticks);
  return res;
}

static void timerfd_show_fdinfo(struct seq_file *m, struct file *file) {
  struct timerfd_ctx *ctx = (struct timerfd_ctx *)file->private_data;
  unsigned long flags;
  local_irq_save(flags);
  struct sec_nsec64 value = ns_to_timespec64(timerfd_get_remaining(ctx));
  struct sec_nsec64 interval = ns_to_timespec64(ctx->interval);
  u64 ticks = ctx->ticks;
  unsigned int sflags = ctx->settime_flags;
  local_irq_restore(flags);
  seq_printf(m,
             "clockid: %d\nticks: %llu\nsettime flags: 0%o\nit_value: (%llu, %llu)\nit_interval: (%llu, %llu)\n",
             ctx->clockid, (unsigned long long)ticks, sflags, (unsigned long long)value.tv_sec,
             (unsigned long long)value.tv_nsec, (unsigned long long)interval.tv_sec,
             (unsigned long long)interval.tv_nsec);
}

static const struct file_ops timerfd_fops = {
    .llseek = noop_llseek,
    .read = timerfd_read,
    .poll = timerfd_poll,
    .release = timerfd_release,
    .show_fdinfo = timerfd_show_fdinfo,
};

// The timerfd behind a descriptor: 0 with a reference in *f, -EBADF, -EINVAL.
static int timerfd_fget(int fd, struct fd_ref *f) {
  *f = __fdget((unsigned int)fd);
  if (!fd_file(*f)) return -EBADF;
  // The operations table identifies a timerfd; without this match private_data could not be cast
  // to a context.
  if (fd_file(*f)->f_op != &timerfd_fops) {
    fdput(*f);
    return -EINVAL;
  }
  return 0;
}

// Nanoseconds of a record, saturating at the largest time.
static s64 spec_to_ns(const struct sec_nsec64 *ts) {
  // Tested before multiplying, so the product cannot overflow: 9223372036 seconds or more becomes
  // KTIME_MAX.
  if (ts->tv_sec >= KTIME_MAX / 1000000000LL) return KTIME_MAX;
  s64 ns = ts->tv_sec * 1000000000LL;
  return ns > KTIME_MAX - ts->tv_nsec ? KTIME_MAX : ns + ts->tv_nsec;
}

static long do_timerfd_settime(int ufd, unsigned int flags, const struct interval_spec64 *nv,
                               struct interval_spec64 *old) {
  if ((flags & ~TFD_SETTIME_FLAGS) || !timespec64_valid(&nv->it_value) || !timespec64_valid(&nv->it_interval))
    return -EINVAL;
  struct fd_ref f;
  int err = timerfd_fget(ufd, &f);
  if (err) return err;
  struct timerfd_ctx *ctx = (struct timerfd_ctx *)fd_file(f)->private_data;
  // Checked here as well as at creation, because a descriptor can reach a task that lacks the
  // capability.
  if (isalarm(ctx) && !capable(CAP_WAKE_ALARM)) {
    fdput(f);
    return -EPERM;
  }
  timerfd_setup_cancel(ctx, flags);
  unsigned long iflags;
  for (;;) {
    local_irq_save(iflags);
    // A negative result means the callback is running. Interrupts are let back on between tries so
    // that it can finish; the loop ends with them off and the timer idle, which the
    // reinitialization below relies on.
    int r = isalarm(ctx) ? alarm_try_to_cancel(&ctx->alarm) : hrtimer_try_to_cancel(&ctx->timer);
    if (r >= 0) break;
    local_irq_restore(iflags);
    cpu_relax();
  }
  // Makes the old value show the time to the next period instead of zero. No restart follows, as
  // the timer is about to be replaced.
  if (ctx->expired && ctx->interval) timerfd_forward(ctx);
  old->it_value = ns_to_timespec64(timerfd_get_remaining(ctx));
  old->it_interval = ns_to_timespec64(ctx->interval);

  // Arm.
  ctx->expired = 0;
  ctx->ticks = 0;
  ctx->interval = spec_to_ns(&nv->it_interval);
  s64 texp = spec_to_ns(&nv->it_value);
  unsigned int mode = (flags & TFD_TIMER_ABSTIME) ? HRT_ABS : HRT_REL;
  timer_setup(ctx, mode == HRT_REL);
  if (isalarm(ctx))
    ctx->alarm.queue_node.expiry = 0;
  else
    hrtimer_set_expires(&ctx->timer, 0);
  long ret = 0;
  // A zero value leaves the timer disarmed, with the interval stored but no expiry to come.
  if (texp != 0) {
    if (!isalarm(ctx))
      hrtimer_start(&ctx->timer, texp, mode);
    else if (mode == HRT_REL)
      alarm_start_relative(&ctx->alarm, texp);
    else
      alarm_start(&ctx->alarm, texp);
    // The timer is already running at this point and stays armed even when -ECANCELED is returned;
    // only settime_flags keeps its former value.
    if (timerfd_canceled(ctx)) ret = -ECANCELED;
  }
  if (!ret) ctx->settime_flags = (u16)flags;
  local_irq_restore(iflags);
  fdput(f);
  return ret;
}

static long do_timerfd_gettime(int ufd, struct interval_spec64 *t) {
  struct fd_ref f;
  int err = timerfd_fget(ufd, &f);
  if (err) return err;
  struct timerfd_ctx *ctx = (struct timerfd_ctx *)fd_file(f)->private_data;
  unsigned long flags;
  local_irq_save(flags);
  if (ctx->expired && ctx->interval) {
    ctx->expired = 0;
    // The caught-up ticks stay pending for a later read, and clearing expired keeps that read from
    // counting the same periods again.
    ctx->ticks += timerfd_forward(ctx) - 1;
    timer_restart(ctx);
  }
  t->it_value = ns_to_timespec64(timerfd_get_remaining(ctx));
  t->it_interval = ns_to_timespec64(ctx->interval);
  local_irq_restore(flags);
  fdput(f);
  return 0;
}

// Clock, flags.
extern "C" long sys_timerfd_create(struct saved_regs *regs) {
  int clockid = (int)regs->bx;
  unsigned int flags = (unsigned int)regs->cx;
  if ((flags & ~TFD_CREATE_FLAGS) ||
      (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME && clockid != CLOCK_REALTIME_ALARM &&
       clockid != CLOCK_BOOTTIME && clockid != CLOCK_BOOTTIME_ALARM))
    return -EINVAL;
  if ((clockid == CLOCK_REALTIME_ALARM || clockid == CLOCK_BOOTTIME_ALARM) && !capable(CAP_WAKE_ALARM))
    return -EPERM;
  struct timerfd_ctx *ctx = (struct timerfd_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);
  if (!ctx) return -ENOMEM;
  __init_waitqueue_head(&ctx->wqh, "&ctx->wqh", nullptr);
  INIT_LIST_HEAD(&ctx->cancel_link);
  ctx->clockid = clockid;
  // Gives the timer a valid idle state, so that settime can cancel it and gettime can query it
  // before it was ever armed.
  timer_setup(ctx, false);
  ctx->clock_offset = real_offset();
  int fd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx, O_RDWR | (flags & TFD_CREATE_FLAGS));
  // No file owns the context yet and it is on no list, so it can be freed at once without a grace
  // period.
  if (fd < 0) kfree(ctx);
  return fd;
}

// Descriptor, flags, new 64-bit record, old record or null.
extern "C" long sys_timerfd_settime(struct saved_regs *regs) {
  struct interval_spec64 nv, old;
  if (get_itimerspec64(&nv, (const struct user_itimerspec64 __user *)regs->dx)) return -EFAULT;
  long ret = do_timerfd_settime((int)regs->bx, (unsigned int)regs->cx, &nv, &old);
  // The old setting is written only on success and only if asked for. An -EFAULT from here comes
  // after the new setting took effect.
  if (!ret && regs->si && put_itimerspec64(&old, (struct user_itimerspec64 __user *)regs->si)) return -EFAULT;
  return ret;
}

// The same with the old 32-bit records.
extern "C" long sys_timerfd_settime32(struct saved_regs *regs) {
  struct interval_spec64 nv, old;
  if (get_old_itimerspec32(&nv, (const struct old_itimerspec32 __user *)regs->dx)) return -EFAULT;
  long ret = do_timerfd_settime((int)regs->bx, (unsigned int)regs->cx, &nv, &old);
  if (!ret && regs->si && put_old_itimerspec32(&old, (struct old_itimerspec32 __user *)regs->si)) return -EFAULT;
  return ret;
}

// Descriptor, 64-bit record out.
extern "C" long sys_timerfd_gettime(struct saved_regs *regs) {
  struct interval_spec64 t;
  long ret = do_timerfd_gettime((int)regs->bx, &t);
  if (!ret && put_itimerspec64(&t, (struct user_itimerspec64 __user *)regs->cx)) return -EFAULT;
  return ret;
}

// Descriptor, 32-bit record out.
extern "C" long sys_timerfd_gettime32(struct saved_regs *regs) {
  struct interval_spec64 t;
  long ret = do_timerfd_gettime((int)regs->bx, &t);
  if (!ret && put_old_itimerspec32(&t, (struct old_itimerspec32 __user *)regs->cx)) return -EFAULT;
  return ret;
}
