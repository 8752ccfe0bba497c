// Alarm timers: hrtimers on CLOCK_REALTIME or CLOCK_BOOTTIME while the
// system runs; at suspend the earliest alarm is programmed into an RTC
// that can wake the machine.  They back the POSIX clocks 8 and 9, which
// exist only once such an RTC was found.
#include "nolvo/kernel.h"
#include "nolvo/alarmtimer.h"
#include "nolvo/capability.h"
#include "nolvo/device.h"
#include "nolvo/init.h"
#include "nolvo/math64.h"
#include "nolvo/module.h"
#include "nolvo/platform_device.h"
#include "nolvo/posix-timers.h"
#include "nolvo/rtc.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "nolvo/timekeeping.h"

namespace {

// Keeps a started alarm in two places: an hrtimer that fires while the system runs, and a
// per-clock queue ordered by expiry, from which the suspend path picks the earliest. Starting,
// cancelling and firing update both under the queue's lock. The POSIX timer and sleep functions
// build on these operations and refuse to work until a wake-capable RTC has been adopted. At
// suspend the shortest remaining time becomes an RTC alarm, which resume removes again. Setup must
// fill in the queues' clock functions before an alarm is initialised.
struct alarm_queue {
  spinlock_t lock;
  struct timerqueue_head queue;
  s64 (*get_time)(void);
  void (*read_timespec)(struct sec_nsec64 *ts);
  s32 clock_id;
};

void boottime_ts(struct sec_nsec64 *ts) { *ts = ns_to_timespec64(ktime_get_boottime()); }

struct alarm_queue alarm_queues[ALARM_NUMTYPE];

DEFINE_SPINLOCK(rtcdev_lock);
struct rtc_device *rtc_wakeup_device;
struct rtc_timer rtc_wakeup_timer;
struct platform_device *alarmtimer_pdev;

inline struct alarm_queue *queue_of(const struct alarm_timer *alarm) { return &alarm_queues[alarm->alarm_type]; }

void alarm_enqueue(struct alarm_queue *q, struct alarm_timer *alarm) {
  // A queued node must leave the tree before it is added again, so restarting a pending alarm
  // moves it instead of linking it twice.
  if (alarm->state & ALARMTIMER_STATE_ENQUEUED) timerqueue_del(&q->queue, &alarm->queue_node);
  timerqueue_add(&q->queue, &alarm->queue_node);
  alarm->state |= ALARMTIMER_STATE_ENQUEUED;
}

void alarm_dequeue(struct alarm_queue *q, struct alarm_timer *alarm) {
  if (!(alarm->state & ALARMTIMER_STATE_ENQUEUED)) return;
  timerqueue_del(&q->queue, &alarm->queue_node);
  alarm->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

// Takes the expired alarm off its queue and runs the callback; for a result other than ALARM_DONE
// it queues the alarm again and lets the hrtimer restart.
enum hrtimer_restart alarm_hrtimer_fired(struct hrtimer *timer) {
  struct alarm_timer *alarm = container_of(timer, struct alarm_timer, timer);
  struct alarm_queue *q = queue_of(alarm);
  unsigned long flags;
  spin_lock_irqsave(&q->lock, flags);
  alarm_dequeue(q, alarm);
  // The lock is dropped before the callback, since alarm_start and alarm_try_to_cancel take the
  // same lock and would deadlock if called from there.
  spin_unlock_irqrestore(&q->lock, flags);

  enum alarmtimer_restart restart = ALARM_DONE;
  if (alarm->callback) restart = alarm->callback(alarm, q->get_time());

  enum hrtimer_restart ret = HRT_NORESTART;
  spin_lock_irqsave(&q->lock, flags);
  if (restart != ALARM_DONE) {
    // The callback is expected to have moved the expiry forward, as alarm_posix_expired does; an
    // unchanged expiry would fire again at once.
    hrtimer_set_expires(&alarm->timer, alarm->queue_node.expiry);
    alarm_enqueue(q, alarm);
    ret = HRT_RESTART;
  }
  spin_unlock_irqrestore(&q->lock, flags);
  return ret;
}

// The callers use the result as an array index without testing for -1, so only ids 8 and 9 may
// reach them.
int alarm_clock_type(s32 id) { return id == 8 ? ALARM_REAL : id == 9 ? ALARM_BOOT : -1; }

}  // namespace

// ---- the exported alarm operations ------------------------------------------------------

void alarm_init(struct alarm_timer *alarm, int type,
                enum alarmtimer_restart (*callback)(struct alarm_timer *alarm, s64 now)) {
  // The hrtimer runs on the queue's own clock, so one expiry value serves both the timer and the
  // queue node.
  hrtimer_init(&alarm->timer, alarm_queues[type].clock_id, HRT_ABS);
  timerqueue_init(&alarm->queue_node);
  alarm->timer.callback = alarm_hrtimer_fired;
  alarm->callback = callback;
  alarm->alarm_type = type;
  alarm->state = 0;
}

void alarm_start(struct alarm_timer *alarm, s64 start) {
  struct alarm_queue *q = queue_of(alarm);
  unsigned long flags;
  spin_lock_irqsave(&q->lock, flags);
  alarm->queue_node.expiry = start;
  alarm_enqueue(q, alarm);
  hrtimer_start_range_ns(&alarm->timer, start, 0, HRT_ABS);
  spin_unlock_irqrestore(&q->lock, flags);
}

void alarm_start_relative(struct alarm_timer *alarm, s64 delta) {
  // The addition saturates, so a huge delta gives a far-off expiry and not a negative one.
  alarm_start(alarm, ktime_add_safe(delta, queue_of(alarm)->get_time()));
}

// Arms the alarm for the expiry already stored in its queue node, for instance one that
// alarm_forward has just advanced.
void alarm_restart(struct alarm_timer *alarm) {
  struct alarm_queue *q = queue_of(alarm);
  unsigned long flags;
  spin_lock_irqsave(&q->lock, flags);
  hrtimer_set_expires(&alarm->timer, alarm->queue_node.expiry);
  hrtimer_start_range_ns(&alarm->timer, alarm->queue_node.expiry, 0, HRT_ABS);
  alarm_enqueue(q, alarm);
  spin_unlock_irqrestore(&q->lock, flags);
}

int alarm_try_to_cancel(struct alarm_timer *alarm) {
  struct alarm_queue *q = queue_of(alarm);
  unsigned long flags;
  spin_lock_irqsave(&q->lock, flags);
  int r = hrtimer_try_to_cancel(&alarm->timer);
  // A negative result means the callback is running; the queue is then left to
  // alarm_hrtimer_fired, which dequeues the alarm itself and may queue it again.
  if (r >= 0) alarm_dequeue(q, alarm);
  spin_unlock_irqrestore(&q->lock, flags);
  return r;
}

// Spins until a running callback has finished, so an alarm's own callback must not call it: it
// would wait for itself.
int alarm_cancel(struct alarm_timer *alarm) {
  for (;;) {
    int r = alarm_try_to_cancel(alarm);
    if (r >= 0) return r;
    cpu_relax();
  }
}

// Advances the expiry past now in whole intervals and returns how many were added, or 0 if it was
// not yet reached. With expiry 100, interval 30 and now 175, delta 75 gives 2 intervals and 160;
// that is not past now, so a third makes it 190 and the result is 3. The interval must be
// positive. The caller has to arm the alarm afterwards.
u64 alarm_forward(struct alarm_timer *alarm, s64 now, s64 interval) {
  s64 expires = alarm->queue_node.expiry;
  s64 delta = now - expires;
  if (delta < 0) return 0;
  u64 overrun = 1;
  if (delta >= interval) {
    BUG_ON(interval < 0);
    overrun = (u64)div64_s64(delta, interval);
    expires = ktime_add_safe(expires, (s64)overrun * interval);
    if (expires > now) {
      alarm->queue_node.expiry = expires;
      return overrun;
    }
    overrun++;
  }
  alarm->queue_node.expiry = ktime_add_safe(expires, interval);
  return overrun;
}

u64 alarm_forward_now(struct alarm_timer *alarm, s64 interval) {
  return alarm_forward(alarm, queue_of(alarm)->get_time(), interval);
}

s64 alarm_expires_remaining(const struct alarm_timer *alarm) {
  return alarm->queue_node.expiry - queue_of(alarm)->get_time();
}

struct rtc_device *alarmtimer_get_rtcdev(void) {
  unsigned long flags;
  spin_lock_irqsave(&rtcdev_lock, flags);
  struct rtc_device *rtc = rtc_wakeup_device;
  spin_unlock_irqrestore(&rtcdev_lock, flags);
  return rtc;
}

// ---- the POSIX clocks 8 and 9 ------------------------------------------------------------

namespace {

enum alarmtimer_restart alarm_posix_expired(struct alarm_timer *alarm, s64 now);
enum alarmtimer_restart alarm_wake_sleeper(struct alarm_timer *alarm, s64);
long alarm_timer_sleep_until(struct alarm_timer *alarm, s64 absexp, int type);
long alarm_sleep_restart(struct restart_record *restart);

}  // namespace

int alarm_getres(s32, struct sec_nsec64 *ts) {
  if (!alarmtimer_get_rtcdev()) return -EINVAL;
  *ts = {0, hrtimer_resolution};
  return 0;
}

int alarm_gettime(s32 id, struct sec_nsec64 *ts) {
  if (!alarmtimer_get_rtcdev()) return -EINVAL;
  alarm_queues[alarm_clock_type(id)].read_timespec(ts);
  return 0;
}

s64 alarm_get_ns(s32 id) {
  if (!alarmtimer_get_rtcdev()) return -EINVAL;
  return alarm_queues[alarm_clock_type(id)].get_time();
}

namespace {
// Delivers the expiry of a POSIX timer. It normally stops the alarm, and alarm_timer_rearm can
// start a periodic one again from its old expiry; only a periodic timer whose signal is ignored
// keeps running by itself.
enum alarmtimer_restart alarm_posix_expired(struct alarm_timer *alarm, s64 now) {
  struct posix_timer_rec *timer = container_of(alarm, struct posix_timer_rec, alarm);
  enum alarmtimer_restart result = ALARM_DONE;
  unsigned long flags;
  local_irq_save(flags);
  timer->active = 0;
  int private_word = 0;
  if (timer->interval) private_word = ++timer->requeue_marker;
  if (posix_timer_send_signal(timer, private_word) && timer->interval) {
    // Ignored: it keeps running and counts the overruns.
    timer->overrun += (s64)alarm_forward_now(alarm, timer->interval);
    // Changes the number again, so the one just passed to the sender no longer matches the timer.
    ++timer->requeue_marker;
    timer->active = 1;
    result = ALARM_AGAIN;
  }
  local_irq_restore(flags);
  return result;
}
}  // namespace

int alarm_timer_create(struct posix_timer_rec *timer) {
  if (!alarmtimer_get_rtcdev()) return -EOPNOTSUPP;
  if (!capable(CAP_WAKE_ALARM)) return -EPERM;
  alarm_init(&timer->alarm, alarm_clock_type(timer->clock_id), alarm_posix_expired);
  return 0;
}

void alarm_timer_arm(struct posix_timer_rec *timer, s64 expires, bool absolute, bool no_signal) {
  struct alarm_timer *alarm = &timer->alarm;
  if (!absolute) expires = ktime_add_safe(expires, queue_of(alarm)->get_time());
  // Here only the expiry is stored, so alarm_timer_remaining still gives an answer though nothing
  // will fire.
  if (no_signal)
    alarm->queue_node.expiry = expires;
  else
    alarm_start(alarm, expires);
}

void alarm_timer_rearm(struct posix_timer_rec *timer) {
  struct alarm_timer *alarm = &timer->alarm;
  // Moves over the periods that passed while the timer was stopped and counts them as overruns, so
  // the new expiry lies ahead. The timer must have an interval.
  timer->overrun += (s64)alarm_forward_now(alarm, timer->interval);
  alarm_start(alarm, alarm->queue_node.expiry);
}

s64 alarm_timer_forward(struct posix_timer_rec *timer, s64 now) {
  return (s64)alarm_forward(&timer->alarm, now, timer->interval);
}

s64 alarm_timer_remaining(struct posix_timer_rec *timer, s64 now) { return timer->alarm.queue_node.expiry - now; }

int alarm_timer_try_cancel(struct posix_timer_rec *timer) { return alarm_try_to_cancel(&timer->alarm); }

void alarm_timer_wait(struct posix_timer_rec *) { cpu_relax(); }

namespace {
// Clearing context is the sign that the alarm fired; a sleeper that wakes and still finds its task
// there was woken by something else.
enum alarmtimer_restart alarm_wake_sleeper(struct alarm_timer *alarm, s64) {
  struct task_struct *task = (struct task_struct *)alarm->context;
  alarm->context = nullptr;
  if (task) wake_up_process(task);
  return ALARM_DONE;
}

// Sleeps until absexp or a signal. It returns 0 once the time is over; after a signal it either
// asks for a restart or hands the remaining time to nanosleep_write_remaining.
long alarm_timer_sleep_until(struct alarm_timer *alarm, s64 absexp, int type) {
  alarm->context = current_task;
  do {
    // The state is set before the alarm starts: if it fires before schedule(), the wake-up makes
    // the task runnable again and is not lost.
    set_current_state(TASK_INTERRUPTIBLE);
    alarm_start(alarm, absexp);
    if (READ_ONCE(alarm->context)) schedule();
    // Also waits for a callback still running, which must be over before the alarm, a local
    // variable of the caller, goes out of scope.
    alarm_cancel(alarm);
  } while (READ_ONCE(alarm->context) && !task_signal_pending(current_task));
  __set_current_state(TASK_RUNNING);
  if (!READ_ONCE(alarm->context)) return 0;
  struct restart_record *restart = &current_task->restart;
  if (restart->restart_remaining_kind == RESTART_REMAINING_NONE) return -ERESTART_RESTARTBLOCK;
  s64 rem = absexp - alarm_queues[type].get_time();
  if (rem <= 0) return 0;
  return nanosleep_write_remaining(restart, ns_to_timespec64(rem));
}

// Continues an interrupted relative sleep towards the absolute expiry saved by alarm_nanosleep, so
// repeated signals do not lengthen it.
long alarm_sleep_restart(struct restart_record *restart) {
  int type = restart->restart_clock;
  struct alarm_timer alarm;
  alarm_init(&alarm, type, alarm_wake_sleeper);
  return alarm_timer_sleep_until(&alarm, restart->restart_expiry, type);
}
}  // namespace

int alarm_nanosleep(s32 id, int flags, const struct sec_nsec64 *req) {
  if (!alarmtimer_get_rtcdev()) return -EOPNOTSUPP;
  if (flags & ~TIMER_ABSTIME) return -EINVAL;
  if (!capable(CAP_WAKE_ALARM)) return -EPERM;
  int type = alarm_clock_type(id);
  struct alarm_timer alarm;
  alarm_init(&alarm, type, alarm_wake_sleeper);
  // Nanoseconds in an s64 end shortly after 9223372036 seconds, so requests from there on become
  // TIME_NEVER instead of overflowing.
  s64 exp = req->tv_sec >= 9223372036ll ? TIME_NEVER : timespec64_to_ns(req);
  if (!(flags & TIMER_ABSTIME)) exp = ktime_add_safe(exp, alarm_queues[type].get_time());
  long r = alarm_timer_sleep_until(&alarm, exp, type);
  if (r != -ERESTART_RESTARTBLOCK) return (int)r;
  // An absolute sleep can be issued again with the same arguments; a relative one would start
  // over, so its computed expiry is kept in the restart record.
  if (flags & TIMER_ABSTIME) return -ERESTARTNOHAND;
  struct restart_record *restart = &current_task->restart;
  restart->restart_clock = type;
  restart->restart_expiry = exp;
  restart->fn = alarm_sleep_restart;
  return (int)r;
}

// ---- the wake device, suspend and start-up ------------------------------------------------

static bool rtc_parent_may_wakeup(struct rtc_device *rtc) {
  struct device *parent = rtc->dev.parent;
  return parent && parent->power.can_wakeup && parent->power.should_wakeup;
}

// Adopts the first RTC that can set alarms and whose parent may wake the machine, and takes a
// reference on its module and on the parent device.
int alarmtimer_rtc_add_device(struct rtc_device *rtc) {
  if (alarmtimer_get_rtcdev()) return -EBUSY;
  if (!rtc->ops || !rtc->ops->set_alarm || !rtc_parent_may_wakeup(rtc)) return -1;
  // Registered before the spinlock is taken, as registration may sleep; for that reason
  // rtc_wakeup_device is checked again under the lock.
  struct platform_device *pdev = platform_device_register_simple("alarmtimer", PLATFORM_DEVID_AUTO, nullptr, 0);
  int ret = -1;
  unsigned long flags;
  spin_lock_irqsave(&rtcdev_lock, flags);
  if (!IS_ERR_OR_NULL(pdev) && !rtc_wakeup_device) {
    if (try_module_get(rtc->owner)) {
      rtc_wakeup_device = rtc;
      if (rtc->dev.parent) get_device(rtc->dev.parent);
      alarmtimer_pdev = pdev;
      // Ownership has passed to alarmtimer_pdev; a pdev still set after the unlock was not needed
      // and is unregistered.
      pdev = nullptr;
      ret = 0;
    }
  }
  spin_unlock_irqrestore(&rtcdev_lock, flags);
  if (!IS_ERR_OR_NULL(pdev)) platform_device_unregister(pdev);
  return ret;
}

// Compares the time left, not the expiries, as the two queues run on different clocks. With alarms
// 90 s and 30 s away and the RTC at 12:00:00, the RTC is set for 12:00:30. Empty queues let
// suspend proceed without arming it.
int alarmtimer_suspend(struct platform_device *) {
  struct rtc_device *rtc = alarmtimer_get_rtcdev();
  if (!rtc) return 0;
  s64 min = TIME_NEVER;
  for (int i = 0; i < ALARM_NUMTYPE; i++) {
    struct alarm_queue *q = &alarm_queues[i];
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    struct timerqueue_node *next = timerqueue_getnext(&q->queue);
    spin_unlock_irqrestore(&q->lock, flags);
    if (!next) continue;
    s64 delta = next->expiry - q->get_time();
    if (delta < min) min = delta;
  }
  if (min == TIME_NEVER) return 0;
  // Too close to be worth a sleep.
  if (min < 2 * NSEC_PER_SEC) return -EBUSY;
  rtc_timer_dequeue(rtc, &rtc_wakeup_timer);
  struct rtc_calendar_time tm;
  int ret = rtc_read_time(rtc, &tm);
  if (ret) return ret;
  return rtc_timer_arm(rtc, &rtc_wakeup_timer, ktime_add_safe(rtc_tm_to_ktime(&tm), min), 0);
}

int alarmtimer_resume(struct platform_device *) {
  if (struct rtc_device *rtc = alarmtimer_get_rtcdev()) rtc_timer_dequeue(rtc, &rtc_wakeup_timer);
  return 0;
}

static int alarmtimer_class_add_dev(struct device *dev, struct class_interface *) {
  alarmtimer_rtc_add_device(to_rtc_device(dev));
  return 0;
}

static struct class_interface alarmtimer_rtc_interface = {
    .add_dev = alarmtimer_class_add_dev,
};

static int alarmtimer_pm_suspend(struct platform_device *pdev, int) { return alarmtimer_suspend(pdev); }

// Bound by name to the platform device registered in alarmtimer_rtc_add_device, so its hooks come
// into play when an RTC is adopted.
static struct platform_driver alarmtimer_driver = {
    .suspend = alarmtimer_pm_suspend,
    .resume = alarmtimer_resume,
    .driver = {.name = "alarmtimer"},
};

static void alarm_queues_setup(void) {
  alarm_queues[ALARM_REAL].get_time = ktime_get_real;
  alarm_queues[ALARM_REAL].read_timespec = ktime_get_real_ts64;
  alarm_queues[ALARM_REAL].clock_id = 0;
  alarm_queues[ALARM_BOOT].get_time = ktime_get_boottime;
  alarm_queues[ALARM_BOOT].read_timespec = boottime_ts;
  alarm_queues[ALARM_BOOT].clock_id = 7;
  for (auto &q : alarm_queues) {
    spin_lock_init(&q.lock);
    timerqueue_init_head(&q.queue);
  }
}

static int __init alarmtimer_setup(void) {
  rtc_timer_setup(&rtc_wakeup_timer, nullptr, nullptr);
  // Must come before the interface is registered, because that offers the RTCs already present and
  // can open clocks 8 and 9 at once.
  alarm_queues_setup();
  alarmtimer_rtc_interface.cls = rtc_class;
  int ret = rtc_class ? class_interface_register(&alarmtimer_rtc_interface) : 0;
  if (ret) return ret;
  ret = platform_driver_register(&alarmtimer_driver);
  if (ret && rtc_class) class_interface_unregister(&alarmtimer_rtc_interface);
  return ret;
}
device_initcall(alarmtimer_setup);

// For the tests: forgets the wake device taken (the test's fake RTC).
void alarmtimer_test_release_rtcdev(void) {
  unsigned long flags;
  spin_lock_irqsave(&rtcdev_lock, flags);
  struct rtc_device *rtc = rtc_wakeup_device;
  struct platform_device *pdev = alarmtimer_pdev;
  rtc_wakeup_device = nullptr;
  alarmtimer_pdev = nullptr;
  spin_unlock_irqrestore(&rtcdev_lock, flags);
  // References are dropped and the platform device is unregistered outside the spinlock, since
  // these calls may sleep.
  if (rtc) {
    rtc_timer_dequeue(rtc, &rtc_wakeup_timer);
    if (rtc->dev.parent) put_device(rtc->dev.parent);
    module_put(rtc->owner);
  }
  if (pdev) platform_device_unregister(pdev);
}
