// POSIX clocks and timers: the clock-id table, timer records with their
// per-process ids and the global id hash, the clock and timer system
// calls, and the timer operations on high-resolution timers shared by the
// real-time, monotonic, boot-time and TAI clocks.
#include "nolvo/kernel.h"
#include "nolvo/init.h"
#include "nolvo/posix-clock.h"
#include "nolvo/posix-timers.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/syscalls.h"
#include "nolvo/timekeeping.h"
#include "nolvo/timex.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"

// Serves the POSIX clock and timer system calls by resolving a clock id to a table of operations
// and calling through it. A timer record is reserved in the global hash under a marked group,
// filled in, then published by storing the plain group, after which lookups by id find it. Arming
// starts a high-resolution timer whose expiry queues the record's preallocated signal; a periodic
// timer then stays stopped until that signal is dequeued and rearms it. The requeue marker ties a
// queued signal to the arming that produced it, and the overrun count collects the periods skipped
// meanwhile. Operations on a found timer run with interrupts off, and set and delete retry while
// its expiry callback is running.
int settimeofday_common(const struct sec_nsec64 *tv, const struct timezone *tz);

namespace {

// Returned by the set and delete operations when the expiry callback is running. It is positive,
// so it cannot be mistaken for success (0) or a negative error code.
#define TIMER_RETRY 1
#define POSIX_TIMER_HASH_BITS 9

struct kmem_cache *posix_timers_cache;
struct hlist_head posix_timer_hash[1 << POSIX_TIMER_HASH_BITS];
// Held across both the search for a free id and the insertion of the record, so two threads
// creating timers cannot take the same id. Removal from a chain takes it too.
DEFINE_SPINLOCK(posix_timer_hash_lock);

// Multiplication pushes the mixed bits upward and the shift keeps the top 9, giving an index from
// 0 to 511, exactly the size of the table. The group passed in must be the unmarked pointer, or
// the same timer would land in a different chain.
unsigned int timer_hash(struct signal_group *group, int id) {
  return ((u32)(unsigned long)group ^ (u32)id) * 0x61c88647u >> (32 - POSIX_TIMER_HASH_BITS);
}

// While a timer is being created it is hashed under its group with this
// mark, so that its id stays taken but no lookup finds the record before
// creation has finished.
#define TIMER_GROUP_BUILDING 1UL

// Uses the lowest bit of the pointer, which alignment leaves clear in a real group address. A
// marked value therefore never equals a group a lookup compares against.
struct signal_group *group_building(struct signal_group *group) {
  return (struct signal_group *)((unsigned long)group | TIMER_GROUP_BUILDING);
}

// The group's timer with that id; with `building`, also one still being
// created (for taking ids).
struct posix_timer_rec *hash_find(struct signal_group *group, int id, bool building) {
  struct hlist_head *head = &posix_timer_hash[timer_hash(group, id)];
  for (struct hlist_node *n = head->first; n; n = n->next) {
    struct posix_timer_rec *t = container_of(n, struct posix_timer_rec, hash_link);
    struct signal_group *owner = READ_ONCE(t->group);
    // Stripping the mark makes half-created timers count as owners of their ids. Without it, a
    // second creation could be handed an id that is already reserved.
    if (building) owner = (struct signal_group *)((unsigned long)owner & ~TIMER_GROUP_BUILDING);
    if (owner == group && t->timer_id == id) return t;
  }
  return nullptr;
}

// Takes the first free id from the group's next id on: the id or -EAGAIN.
int timer_id_assign(struct posix_timer_rec *timer) {
  // The next id is kept per process, so different processes may hold equal ids; the hash tells
  // them apart by group.
  struct signal_group *group = current_task->signal_group_ref;
  unsigned long flags;
  spin_lock_irqsave(&posix_timer_hash_lock, flags);
  // Tries each of the 2^31 non-negative ids at most once, then gives up. The counter is unsigned
  // so that it can pass 0x7fffffff and end the loop.
  for (unsigned int tries = 0; tries <= 0x7fffffffu; tries++) {
    int id = group->next_posix_timer_id;
    // Advances even when the id turns out to be taken, and wraps from 0x7fffffff to 0 so ids stay
    // non-negative. A freed id is thus not handed out again until the counter comes round to it.
    group->next_posix_timer_id = (id == 0x7fffffff) ? 0 : id + 1;
    if (!hash_find(group, id, true)) {
      timer->timer_id = id;
      // Marked until creation has finished: the id is taken, but lookups
      // (by this process's other threads too) miss it.
      timer->group = group_building(group);
      // The chain is chosen with the unmarked group, so publishing the timer later only has to
      // change the group field; the record need not move.
      hlist_add_head(&timer->hash_link, &posix_timer_hash[timer_hash(group, id)]);
      spin_unlock_irqrestore(&posix_timer_hash_lock, flags);
      return id;
    }
  }
  spin_unlock_irqrestore(&posix_timer_hash_lock, flags);
  return -EAGAIN;
}

void timer_free_rcu(struct rcu_entry *head) {
  kmem_cache_free(posix_timers_cache, container_of(head, struct posix_timer_rec, rcu));
}

// Drops everything the record owns, then frees it after an RCU grace period, because a lookup may
// still be walking through it. The record must come off its hash chain before the deferred free is
// queued.
void timer_release(struct posix_timer_rec *timer, bool hashed) {
  if (hashed) {
    unsigned long flags;
    spin_lock_irqsave(&posix_timer_hash_lock, flags);
    hlist_del_init(&timer->hash_link);
    spin_unlock_irqrestore(&posix_timer_hash_lock, flags);
  }
  // The reference to the target is put only while a signal entry is present. A caller holding no
  // target reference must release the entry itself and clear the field first, as the failure path
  // of timer creation does.
  if (timer->sigq) put_pid(timer->target_pid);
  if (timer->sigq) sigqueue_prealloc_release(timer->sigq);
  call_rcu(&timer->rcu, timer_free_rcu);
}

// The caller's timer with that id, with interrupts off (its lock), or null.
struct posix_timer_rec *timer_lock(int id, unsigned long *flags) {
  if (id < 0) return nullptr;
  struct signal_group *group = current_task->signal_group_ref;
  local_irq_save(*flags);
  struct posix_timer_rec *t = hash_find(group, id, false);
  // Checks the group again after the search, since creation and deletion change that field while
  // the record is still hashed.
  if (t && t->group == group) return t;
  local_irq_restore(*flags);
  return nullptr;
}

void timer_unlock(unsigned long flags) { local_irq_restore(flags); }

s64 saturating_ns(const struct sec_nsec64 &ts) { return timespec64_to_ns(&ts); }

// ---- clocks --------------------------------------------------------------------------

int hres_getres(s32, struct sec_nsec64 *ts) {
  *ts = {0, hrtimer_resolution};
  return 0;
}
int coarse_getres(s32, struct sec_nsec64 *ts) {
  *ts = {0, (s32)TICK_NSEC};
  return 0;
}
// Passes no time zone, so only the time is handed over to be set.
int realtime_set(s32, const struct sec_nsec64 *ts) { return settimeofday_common(ts, nullptr); }
int realtime_adjust(s32, void *tx) { return adjtimex_common((struct timex_record *)tx); }
int realtime_get(s32, struct sec_nsec64 *ts) {
  ktime_get_real_ts64(ts);
  return 0;
}
s64 realtime_ns(s32) { return ktime_get_real(); }
int monotonic_get(s32, struct sec_nsec64 *ts) {
  ktime_get_ts64(ts);
  return 0;
}
s64 monotonic_ns(s32) { return ktime_get(); }
int raw_get(s32, struct sec_nsec64 *ts) {
  ktime_get_raw_ts64(ts);
  return 0;
}
int coarse_real_get(s32, struct sec_nsec64 *ts) {
  ktime_get_coarse_real_ts64(ts);
  return 0;
}
int coarse_mono_get(s32, struct sec_nsec64 *ts) {
  ktime_get_coarse_ts64(ts);
  return 0;
}
s64 boottime_ns(s32) { return ktime_get_with_offset(1); }
int boottime_get(s32 id, struct sec_nsec64 *ts) {
  *ts = ns_to_timespec64(boottime_ns(id));
  return 0;
}
s64 tai_ns(s32) { return ktime_get_with_offset(2); }
int tai_get(s32 id, struct sec_nsec64 *ts) {
  *ts = ns_to_timespec64(tai_ns(id));
  return 0;
}

// ---- the common (hrtimer) timer operations -----------------------------------------------

enum hrtimer_restart posix_timer_expired(struct hrtimer *hr);

int common_timer_create(struct posix_timer_rec *timer) {
  hrtimer_init(&timer->real, timer->clock_id, HRT_REL);
  return 0;
}

// Turns the request into an absolute expiry and starts the timer with it. For example, a relative
// 5 s armed when the base clock reads 100 s expires at 105 s. The old timer must be cancelled
// first, because the hrtimer is initialised anew here.
void common_timer_arm(struct posix_timer_rec *timer, s64 expiry, bool absolute, bool no_signal) {
  struct hrtimer *hr = &timer->real;
  // A relative real-time timer runs on the monotonic clock.
  s32 clock = timer->clock_id;
  if (clock == CLOCK_REALTIME) {
    // The operations table follows the clock really used, so that later reads of the time left
    // compare the expiry with the same clock. It is chosen afresh on each arming, since an
    // absolute setting may follow a relative one. The clock id in the record stays as it was
    // created.
    timer->kind = absolute ? clock_ops_for_id(CLOCK_REALTIME) : clock_ops_for_id(CLOCK_MONOTONIC);
    if (!absolute) clock = CLOCK_MONOTONIC;
  }
  hrtimer_init(hr, clock, absolute ? HRT_ABS : HRT_REL);
  hr->callback = posix_timer_expired;
  // The base is read only after hrtimer_init has attached the timer to the chosen clock. The
  // addition saturates, so a huge relative time cannot wrap into the past.
  if (!absolute) expiry = ktime_add_safe(expiry, hr->hrt_base->get_time());
  hrtimer_set_expires(hr, expiry);
  // With SIGEV_NONE the expiry is stored but nothing is started, which is enough for a later query
  // to work out the time left.
  if (!no_signal) hrtimer_start(hr, expiry, HRT_ABS);
}

// Moves the expiry past the given time in whole intervals and returns how many were added. The
// interval must not be zero.
s64 common_timer_forward(struct posix_timer_rec *timer, s64 now) {
  return (s64)hrtimer_forward(&timer->real, now, timer->interval);
}

// The given time must come from the clock the timer runs on. The result is zero or negative once
// the expiry has passed.
s64 common_timer_remaining(struct posix_timer_rec *timer, s64 now) { return hrtimer_get_expires(&timer->real) - now; }

int common_timer_try_cancel(struct posix_timer_rec *timer) { return hrtimer_try_to_cancel(&timer->real); }

// Spins for a single pause; the caller's loop supplies the repetition by trying the cancel again.
void common_timer_wait(struct posix_timer_rec *) { __asm__ __volatile__("pause"); }

int common_timer_set(struct posix_timer_rec *timer, int flags, struct interval_spec64 *next,
                     struct interval_spec64 *old) {
  const struct clock_kind_ops *kind = timer->kind;
  // The old setting is read before anything changes, because the query depends on the interval,
  // the active flag and the marker that are reset below.
  if (old) kind->op_timer_get(timer, old);
  timer->interval = 0;
  // The interval is cleared before this attempt, so a callback that has yet to read it will not
  // restart the timer. A negative result means the callback is running, and the caller has to wait
  // and call again.
  if (kind->op_timer_try_cancel(timer) < 0) return TIMER_RETRY;
  timer->active = 0;
  // Moves to the next even value, so a signal still queued from the former setting no longer
  // matches and cannot rearm the timer. A marker of 3 becomes 5 with the low bit cleared, 4; a
  // marker of 4 becomes 6.
  timer->requeue_marker = (timer->requeue_marker + 2) & ~1;
  timer->last_overrun = 0;
  // A zero first expiry disarms the timer: it is cancelled by now and the interval stays zero,
  // even if the request carried one.
  if (!next->it_value.tv_sec && !next->it_value.tv_nsec) return 0;
  timer->interval = saturating_ns(next->it_interval);
  s64 expiry = saturating_ns(next->it_value);
  bool no_signal = timer->notify == SIGEV_NONE;
  // Goes through the record's table rather than the local pointer; arming may replace that table.
  timer->kind->op_timer_arm(timer, expiry, flags & TIMER_ABSTIME, no_signal);
  timer->active = !no_signal;
  return 0;
}

// Fills in the interval and the time left. The caller must pass a zeroed structure, since a
// disarmed timer returns without writing to it.
void common_timer_get(struct posix_timer_rec *timer, struct interval_spec64 *cur) {
  const struct clock_kind_ops *kind = timer->kind;
  bool no_signal = timer->notify == SIGEV_NONE;
  if (timer->interval) cur->it_interval = ns_to_timespec64(timer->interval);
  else if (!timer->active && !no_signal) return;
  s64 now = kind->op_get_ns(timer->clock_id);
  // An odd marker means the signal is queued and the timer stopped, and a SIGEV_NONE timer never
  // runs at all. In both cases the stored expiry may lie in the past, so it is moved to the next
  // period before the time left is taken.
  if (timer->interval && ((timer->requeue_marker & 1) || no_signal))
    timer->overrun += kind->op_timer_forward(timer, now);
  s64 remaining = kind->op_timer_remaining(timer, now);
  if (remaining <= 0) {
    // Reports 1 ns for a timer that is due but not yet handled, because zero would read as
    // disarmed. For SIGEV_NONE the zero is kept, as no signal is outstanding.
    if (!no_signal) cur->it_value.tv_nsec = 1;
  } else {
    cur->it_value = ns_to_timespec64(remaining);
  }
}

// Leaves the record hashed and allocated; it only makes sure the timer no longer runs. The
// interval goes first for the same reason as in common_timer_set.
int common_timer_del(struct posix_timer_rec *timer) {
  timer->interval = 0;
  if (timer->kind->op_timer_try_cancel(timer) < 0) return TIMER_RETRY;
  timer->active = 0;
  return 0;
}

// Restarts a periodic timer from its old expiry rather than from now, so the periods do not drift.
// With a 10 ms interval, an expiry at 100 ms and a call at 125 ms, the expiry moves to 130 ms and
// 3 is added. Starting from -1, the overrun becomes 2, for the missed expiries at 110 and 120 ms.
void common_timer_rearm(struct posix_timer_rec *timer) {
  struct hrtimer *hr = &timer->real;
  timer->overrun += (s64)hrtimer_forward(hr, hr->hrt_base->get_time(), timer->interval);
  hrtimer_start(hr, hrtimer_get_expires(hr), HRT_ABS);
}

int common_nanosleep(s32 id, int flags, const struct sec_nsec64 *ts) {
  return (int)nanosleep_common(timespec64_to_ns(ts), (flags & TIMER_ABSTIME) ? HRT_ABS : HRT_REL, id);
}

// The set, get and delete operations touch the timer only through the other entries of the table,
// which is why the alarm table can share those three while bringing its own arm, cancel and
// forward.
#define COMMON_TIMER_OPS                                                                          \
  .op_timer_create = common_timer_create, .op_nanosleep = common_nanosleep,                       \
  .op_timer_set = common_timer_set, .op_timer_del = common_timer_del, .op_timer_get = common_timer_get, \
  .op_timer_rearm = common_timer_rearm, .op_timer_forward = common_timer_forward,                 \
  .op_timer_remaining = common_timer_remaining, .op_timer_try_cancel = common_timer_try_cancel,    \
  .op_timer_arm = common_timer_arm, .op_timer_wait = common_timer_wait

// Alone among the tables defined here it has set and adjust operations; for the others a missing
// entry makes the system call fail.
const struct clock_kind_ops clock_realtime = {
    .op_getres = hres_getres, .op_settime = realtime_set, .op_gettime = realtime_get, .op_get_ns = realtime_ns,
    .op_adjtime = realtime_adjust, COMMON_TIMER_OPS};
const struct clock_kind_ops clock_monotonic = {
    .op_getres = hres_getres, .op_gettime = monotonic_get, .op_get_ns = monotonic_ns, COMMON_TIMER_OPS};
// Has no timer or sleep entries, nor do the two coarse tables below, so timer_create and
// clock_nanosleep answer -EOPNOTSUPP for these clocks.
const struct clock_kind_ops clock_monotonic_raw = {.op_getres = hres_getres, .op_gettime = raw_get};
const struct clock_kind_ops clock_realtime_coarse = {.op_getres = coarse_getres, .op_gettime = coarse_real_get};
const struct clock_kind_ops clock_monotonic_coarse = {.op_getres = coarse_getres, .op_gettime = coarse_mono_get};
const struct clock_kind_ops clock_boottime = {
    .op_getres = hres_getres, .op_gettime = boottime_get, .op_get_ns = boottime_ns, COMMON_TIMER_OPS};
const struct clock_kind_ops clock_tai = {
    .op_getres = hres_getres, .op_gettime = tai_get, .op_get_ns = tai_ns, COMMON_TIMER_OPS};

// The alarm clocks (ids 8 and 9) share one table; id 10 is none.
const struct clock_kind_ops clock_alarm = {
    .op_getres = alarm_getres, .op_gettime = alarm_gettime, .op_get_ns = alarm_get_ns,
    .op_timer_create = alarm_timer_create, .op_nanosleep = alarm_nanosleep, .op_timer_set = common_timer_set,
    .op_timer_del = common_timer_del, .op_timer_get = common_timer_get, .op_timer_rearm = alarm_timer_rearm,
    .op_timer_forward = alarm_timer_forward, .op_timer_remaining = alarm_timer_remaining,
    .op_timer_try_cancel = alarm_timer_try_cancel, .op_timer_arm = alarm_timer_arm,
    .op_timer_wait = alarm_timer_wait};

// Indexed directly by clock id, so the order is part of the system call interface: process and
// thread CPU time sit at 2 and 3, boot time at 7 and TAI at 11.
const struct clock_kind_ops *const clock_table[MAX_CLOCKS] = {
    &clock_realtime,        &clock_monotonic,   &process_clock_ops, &thread_clock_ops,
    &clock_monotonic_raw,   &clock_realtime_coarse, &clock_monotonic_coarse, &clock_boottime,
    &clock_alarm,           &clock_alarm,       nullptr,            &clock_tai,
};

} // namespace

// Negative ids encode a dynamic clock: the masked low bits tell a file-descriptor clock from a
// CPU-time clock. The result is null for ids beyond the table and for empty slots, so callers must
// check it.
const struct clock_kind_ops *clock_ops_for_id(s32 id) {
  if (id < 0) {
    if ((id & CLOCKFD_MASK) == CLOCKFD) return &fd_clock_ops;
    return &cpu_clock_ops;
  }
  if (id >= MAX_CLOCKS) return nullptr;
  return clock_table[id];
}

// Stamps the signal with the marker value that dequeuing will compare, then sends it to one thread
// or to the whole thread group. True means the signal was not queued because it is ignored, so no
// dequeue will come to rearm the timer.
bool posix_timer_send_signal(struct posix_timer_rec *timer, int private_word) {
  timer->sigq->info.timer.sys_private = (u32)private_word;
  int type = (timer->notify & SIGEV_THREAD_ID) ? PIDTYPE_PID : PIDTYPE_TGID;
  return sigqueue_prealloc_send(timer->sigq, timer->target_pid, type) > 0;
}

namespace {

// Expiry callback. A periodic timer is normally not restarted here but when its signal is
// dequeued, so a slow receiver gets one signal with an overrun count instead of a flood.
enum hrtimer_restart posix_timer_expired(struct hrtimer *hr) {
  struct posix_timer_rec *timer = container_of(hr, struct posix_timer_rec, real);
  enum hrtimer_restart ret = HRT_NORESTART;
  unsigned long flags;
  local_irq_save(flags);
  timer->active = 0;
  int private_word = 0;
  // Makes the marker odd, which means a signal is pending, and sends that value along. A one-shot
  // timer sends 0 and needs no rearming.
  if (timer->interval) private_word = ++timer->requeue_marker;
  if (posix_timer_send_signal(timer, private_word) && timer->interval) {
    // Ignored: keep it ticking, at most once per tick for tiny intervals.
    s64 now = hr->hrt_base->get_time();
    // Pushes the next expiry more than a tick ahead, so an ignored signal with an interval of,
    // say, 100 ns cannot keep the processor busy with expiries.
    if (timer->interval < (s64)TICK_NSEC) now = ktime_add_safe(now, TICK_NSEC);
    timer->overrun += (s64)hrtimer_forward(hr, now, timer->interval);
    ret = HRT_RESTART;
    // Brings the marker back to even, since no queued signal will do it: 4 becomes 5 above and 6
    // here.
    ++timer->requeue_marker;
    timer->active = 1;
  }
  local_irq_restore(flags);
  return ret;
}

} // namespace

// Restarts a periodic timer once its signal is taken and writes the overrun count into the signal.
// A timer deleted in the meantime is simply not found.
void posix_timer_rearm_on_dequeue(struct signal_info *info) {
  unsigned long flags;
  struct posix_timer_rec *timer = timer_lock(info->timer.tid, &flags);
  if (!timer) return;
  // Only the signal of the current arming may restart the timer. If it carries 1 and the timer was
  // set again meanwhile, the marker is already 2 and the signal is delivered without rearming.
  if (timer->interval && timer->requeue_marker == (int)info->timer.sys_private) {
    timer->kind->op_timer_rearm(timer);
    timer->active = 1;
    // The finished count is kept for timer_getoverrun before the running one is reset. It restarts
    // at -1 because the next forward also counts the regular period, which is no overrun.
    timer->last_overrun = timer->overrun;
    timer->overrun = -1;
    ++timer->requeue_marker;
    s64 sum = timer->last_overrun + info->timer.overrun;
    // The count is kept in 64 bits but the signal field has 32, so the sum is capped at 0x7fffffff
    // rather than wrapping negative.
    info->timer.overrun = sum > 0x7fffffff ? 0x7fffffff : (s32)sum;
  }
  timer_unlock(flags);
}

// ---- the system calls -------------------------------------------------------------------

static long timer_create_common(s32 clock_id, const struct user_sigevent *event, int __user *created_id) {
  const struct clock_kind_ops *kind = clock_ops_for_id(clock_id);
  if (!kind) return -EINVAL;
  if (!kind->op_timer_create) return -EOPNOTSUPP;
  // The zeroed memory matters: the interval starts as none, and a null target tells the failure
  // path that no reference was taken.
  struct posix_timer_rec *timer = (struct posix_timer_rec *)kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL);
  if (!timer) return -EAGAIN;
  INIT_LIST_HEAD(&timer->list);
  timer->sigq = sigqueue_prealloc_entry();
  if (!timer->sigq) {
    kmem_cache_free(posix_timers_cache, timer);
    return -EAGAIN;
  }
  int id = timer_id_assign(timer);
  // The record is not hashed at this point, so it can be freed at once, without waiting for a
  // grace period.
  if (id < 0) {
    sigqueue_prealloc_release(timer->sigq);
    kmem_cache_free(posix_timers_cache, timer);
    return id;
  }
  timer->clock_id = clock_id;
  timer->kind = kind;
  timer->overrun = -1;
  struct task_struct *cur = current_task;
  long err = 0;
  if (event) {
    timer->notify = event->notify;
    if (event->notify == SIGEV_THREAD_ID) {
      struct task_struct *t = task_lookup_in_own_ns(event->thread_id);
      // A thread may be the target only if it belongs to the calling process; otherwise the timer
      // could signal a stranger.
      if (!t || t->signal_group_ref != cur->signal_group_ref) err = -EINVAL;
      else timer->target_pid = get_task_pid(t, PIDTYPE_PID);
    } else if (event->notify == SIGEV_SIGNAL || event->notify == SIGEV_NONE || event->notify == SIGEV_THREAD) {
      timer->target_pid = get_task_pid(cur->process_leader, PIDTYPE_TGID);
    } else {
      err = -EINVAL;
    }
    // SIGEV_NONE sends nothing, so its signal number is not checked. A failure here comes after
    // the target reference was taken, and the common failure path puts it back.
    if (!err && event->notify != SIGEV_NONE && (event->signo < 1 || event->signo > _NSIG)) err = -EINVAL;
    timer->sigq->info.signo = event->signo;
    timer->sigq->info.timer.value = event->value;
  } else {
    timer->notify = SIGEV_SIGNAL;
    timer->sigq->info.signo = SIGALRM;
    // Without an event, the signal carries the timer id as its value.
    timer->sigq->info.timer.value = (u32)id;
    timer->target_pid = get_task_pid(cur->process_leader, PIDTYPE_TGID);
  }
  if (!err) {
    timer->sigq->info.timer.tid = id;
    timer->sigq->info.code = SI_TIMER;
    // The id is written out while the timer is still hidden, so a bad pointer can be undone
    // without a usable timer left behind. Another thread that reads the id early gets -EINVAL
    // until the timer is published.
    if (put_user(id, created_id)) err = -EFAULT;
  }
  if (!err) err = kind->op_timer_create(timer);
  if (err) {
    timer->group = nullptr;
    if (!timer->target_pid) {
      // Nothing to put: the release only puts a reference it holds.
      sigqueue_prealloc_release(timer->sigq);
      timer->sigq = nullptr;
    }
    timer_release(timer, true);
    return err;
  }
  unsigned long flags;
  // The timer joins the process's list first and gets its plain group last; from that store on,
  // lookups can find it, by which time every field is set.
  spin_lock_irqsave(&cur->sighand->siglock, flags);
  list_add(&timer->list, &cur->signal_group_ref->posix_timers);
  WRITE_ONCE(timer->group, cur->signal_group_ref);
  spin_unlock_irqrestore(&cur->sighand->siglock, flags);
  return 0;
}

extern "C" long sys_timer_create(struct saved_regs *regs) {
  const struct user_sigevent __user *uevent = (const struct user_sigevent __user *)regs->cx;
  struct user_sigevent event;
  if (uevent && _copy_from_user(&event, uevent, sizeof(event))) return -EFAULT;
  return timer_create_common((s32)regs->bx, uevent ? &event : nullptr, (int __user *)regs->dx);
}

static bool interval_valid(const struct interval_spec64 &it) {
  return timespec64_valid(&it.it_interval) && timespec64_valid(&it.it_value);
}

static long timer_settime_common(int id, int flags, struct interval_spec64 *next, struct interval_spec64 *old) {
  if (!interval_valid(*next)) return -EINVAL;
  if (old) *old = {};
  // A failed attempt has already cleared the interval, so reading the old setting again would give
  // a wrong answer. The first reading is the one that reaches the caller.
  for (;;) {
    unsigned long irqflags;
    struct posix_timer_rec *timer = timer_lock(id, &irqflags);
    if (!timer) return -EINVAL;
    int ret;
    if (!timer->kind->op_timer_set) {
      WARN_ON_ONCE(1);
      ret = -EINVAL;
    } else {
      ret = timer->kind->op_timer_set(timer, flags, next, old);
    }
    if (ret != TIMER_RETRY) {
      timer_unlock(irqflags);
      return ret;
    }
    // The timer is firing: wait for it, then try again without reporting.
    old = nullptr;
    const struct clock_kind_ops *kind = timer->kind;
    timer_unlock(irqflags);
    // Looks the timer up afresh, as another thread may have deleted it once interrupts were back
    // on. If it is gone, the next round of the loop returns -EINVAL.
    timer = timer_lock(id, &irqflags);
    if (timer && kind->op_timer_wait) {
      timer_unlock(irqflags);
      kind->op_timer_wait(timer);
    } else if (timer) {
      timer_unlock(irqflags);
    }
  }
}

// The two user layouts of times: 64-bit seconds (403-409) and the old
// 32-bit ones.
namespace {
// This and layout32 give the templates below one set of names for copying times in and out, so
// each call has one body for both user layouts. The constant records which layout a restarted
// sleep must write its remaining time in.
struct layout64 {
  using ts = struct user_timespec64;
  using its = struct user_itimerspec64;
  static int get_ts(struct sec_nsec64 *k, const ts __user *u) { return get_timespec64(k, u); }
  static int put_ts(const struct sec_nsec64 *k, ts __user *u) { return put_timespec64(k, u); }
  static int get_its(struct interval_spec64 *k, const its __user *u) { return get_itimerspec64(k, u); }
  static int put_its(const struct interval_spec64 *k, its __user *u) { return put_itimerspec64(k, u); }
  static constexpr u32 remaining = RESTART_REMAINING_TIMESPEC64;
};
struct layout32 {
  using ts = struct old_timespec32;
  using its = struct old_itimerspec32;
  static int get_ts(struct sec_nsec64 *k, const ts __user *u) { return get_old_timespec32(k, u); }
  static int put_ts(const struct sec_nsec64 *k, ts __user *u) { return put_old_timespec32(k, u); }
  static int get_its(struct interval_spec64 *k, const its __user *u) { return get_old_itimerspec32(k, u); }
  static int put_its(const struct interval_spec64 *k, its __user *u) { return put_old_itimerspec32(k, u); }
  static constexpr u32 remaining = RESTART_REMAINING_TIMESPEC32;
};
} // namespace

template <class L> static long timer_settime_call(struct saved_regs *regs) {
  struct interval_spec64 next, old;
  const typename L::its __user *unew = (const typename L::its __user *)regs->dx;
  typename L::its __user *uold = (typename L::its __user *)regs->si;
  if (!unew) return -EINVAL;
  if (L::get_its(&next, unew)) return -EFAULT;
  long ret = timer_settime_common((int)regs->bx, (int)regs->cx, &next, uold ? &old : nullptr);
  // Copied out after the timer has been set, so -EFAULT here does not mean that the new setting
  // was rejected.
  if (!ret && uold && L::put_its(&old, uold)) return -EFAULT;
  return ret;
}

extern "C" long sys_timer_settime(struct saved_regs *regs) { return timer_settime_call<layout64>(regs); }
extern "C" long sys_timer_settime32(struct saved_regs *regs) { return timer_settime_call<layout32>(regs); }

static long timer_gettime_common(int id, struct interval_spec64 *cur) {
  unsigned long flags;
  struct posix_timer_rec *timer = timer_lock(id, &flags);
  if (!timer) return -EINVAL;
  *cur = {};
  long ret = 0;
  if (!timer->kind->op_timer_get) {
    WARN_ON_ONCE(1);
    ret = -EINVAL;
  } else {
    timer->kind->op_timer_get(timer, cur);
  }
  timer_unlock(flags);
  return ret;
}

template <class L> static long timer_gettime_call(struct saved_regs *regs) {
  struct interval_spec64 cur;
  long ret = timer_gettime_common((int)regs->bx, &cur);
  if (!ret && L::put_its(&cur, (typename L::its __user *)regs->cx)) return -EFAULT;
  return ret;
}

extern "C" long sys_timer_gettime(struct saved_regs *regs) { return timer_gettime_call<layout64>(regs); }
extern "C" long sys_timer_gettime32(struct saved_regs *regs) { return timer_gettime_call<layout32>(regs); }

extern "C" long sys_timer_getoverrun(struct saved_regs *regs) {
  unsigned long flags;
  struct posix_timer_rec *timer = timer_lock((int)regs->bx, &flags);
  if (!timer) return -EINVAL;
  // The count of the last delivered signal, not the one still running; setting the timer resets it
  // to 0.
  s64 overrun = timer->last_overrun;
  timer_unlock(flags);
  return overrun > 0x7fffffff ? 0x7fffffff : (long)overrun;
}

// Deletes a timer found with interrupts off, retrying while it fires.
static void timer_delete_locked(struct posix_timer_rec *timer, unsigned long flags) {
  for (;;) {
    int ret = timer->kind->op_timer_del ? timer->kind->op_timer_del(timer) : 0;
    WARN_ON_ONCE(!timer->kind->op_timer_del);
    if (ret != TIMER_RETRY) break;
    // Interrupts are let back on while waiting, so that the running callback can finish before the
    // next attempt.
    timer_unlock(flags);
    if (timer->kind->op_timer_wait) timer->kind->op_timer_wait(timer);
    local_irq_save(flags);
  }
  struct signal_group *group = timer->group;
  list_del_init(&timer->list);
  // From here lookups miss the timer although it is still hashed; timer_release then unhashes it
  // and defers the free.
  WRITE_ONCE(timer->group, nullptr);
  timer_unlock(flags);
  (void)group;
  timer_release(timer, true);
}

extern "C" long sys_timer_delete(struct saved_regs *regs) {
  unsigned long flags;
  struct posix_timer_rec *timer = timer_lock((int)regs->bx, &flags);
  if (!timer) return -EINVAL;
  timer_delete_locked(timer, flags);
  return 0;
}

// Deletes from the front until the list is empty. Every round takes one timer off, and
// timer_delete_locked restores interrupts, so they are not held off for the whole list.
void posix_timers_delete_all(struct signal_group *group) {
  for (;;) {
    unsigned long flags;
    local_irq_save(flags);
    if (list_empty(&group->posix_timers)) {
      local_irq_restore(flags);
      return;
    }
    struct posix_timer_rec *timer = list_first_entry(&group->posix_timers, struct posix_timer_rec, list);
    timer_delete_locked(timer, flags);
  }
}

// ---- clock calls -----------------------------------------------------------------------

template <class L> static long clock_settime_call(struct saved_regs *regs) {
  s32 id = (s32)regs->bx;
  const struct clock_kind_ops *kind = clock_ops_for_id(id);
  // A clock that exists but cannot be set is answered with -EINVAL, like an unknown one.
  if (!kind || !kind->op_settime) return -EINVAL;
  struct sec_nsec64 ts;
  if (L::get_ts(&ts, (const typename L::ts __user *)regs->cx)) return -EFAULT;
  return kind->op_settime(id, &ts);
}

extern "C" long sys_clock_settime(struct saved_regs *regs) { return clock_settime_call<layout64>(regs); }
extern "C" long sys_clock_settime32(struct saved_regs *regs) { return clock_settime_call<layout32>(regs); }

// clock_gettime, or clock_getres (whose result pointer may be null).
template <class L, bool res> static long clock_get_call(struct saved_regs *regs) {
  s32 id = (s32)regs->bx;
  const struct clock_kind_ops *kind = clock_ops_for_id(id);
  if (!kind) return -EINVAL;
  int (*op)(s32, struct sec_nsec64 *) = res ? kind->op_getres : kind->op_gettime;
  if (!op) return -EINVAL;
  struct sec_nsec64 ts;
  long ret = op(id, &ts);
  typename L::ts __user *uts = (typename L::ts __user *)regs->cx;
  // With a null pointer, clock_getres still validates the clock id and returns 0. clock_gettime
  // has no such exception and hands its pointer to the copy.
  if (!ret && (!res || uts) && L::put_ts(&ts, uts)) return -EFAULT;
  return ret;
}

extern "C" long sys_clock_gettime(struct saved_regs *regs) { return clock_get_call<layout64, false>(regs); }
extern "C" long sys_clock_gettime32(struct saved_regs *regs) { return clock_get_call<layout32, false>(regs); }
extern "C" long sys_clock_getres(struct saved_regs *regs) { return clock_get_call<layout64, true>(regs); }
extern "C" long sys_clock_getres_time32(struct saved_regs *regs) { return clock_get_call<layout32, true>(regs); }

// The clock takes the kernel record; the 32-bit slot's old layout is
// converted on the way in and out.
static long clock_adjtime_common(s32 id, void __user *utx, bool old32) {
  const struct clock_kind_ops *kind = clock_ops_for_id(id);
  if (!kind) return -EINVAL;
  struct timex_record tx;
  struct timex_record32 tx32;
  if (old32) {
    if (_copy_from_user(&tx32, utx, sizeof(tx32))) return -EFAULT;
    timex_from_old32(&tx, &tx32);
  } else if (_copy_from_user(&tx, utx, sizeof(tx))) {
    return -EFAULT;
  }
  // Tested after the copy from user space, so a bad pointer gives -EFAULT even for a clock that
  // cannot be adjusted.
  if (!kind->op_adjtime) return -EOPNOTSUPP;
  int ret = kind->op_adjtime(id, &tx);
  // A result of zero or more is success: the updated record is copied back and the value itself is
  // returned to the caller.
  if (ret < 0) return ret;
  if (old32) {
    timex_to_old32(&tx32, &tx);
    if (_copy_to_user(utx, &tx32, sizeof(tx32))) return -EFAULT;
  } else if (_copy_to_user(utx, &tx, sizeof(tx))) {
    return -EFAULT;
  }
  return ret;
}

extern "C" long sys_clock_adjtime(struct saved_regs *regs) {
  return clock_adjtime_common((s32)regs->bx, (void __user *)regs->cx, false);
}

extern "C" long sys_clock_adjtime32(struct saved_regs *regs) {
  return clock_adjtime_common((s32)regs->bx, (void __user *)regs->cx, true);
}

template <class L> static long clock_nanosleep_call(struct saved_regs *regs) {
  s32 id = (s32)regs->bx;
  int flags = (int)regs->cx;
  void __user *rmtp = (void __user *)regs->si;
  const struct clock_kind_ops *kind = clock_ops_for_id(id);
  if (!kind) return -EINVAL;
  if (!kind->op_nanosleep) return -EOPNOTSUPP;
  struct sec_nsec64 req;
  if (L::get_ts(&req, (const typename L::ts __user *)regs->dx)) return -EFAULT;
  if (!timespec64_valid(&req)) return -EINVAL;
  // Only a relative sleep given a place for it reports the time left.
  struct restart_record *restart = &current_task->restart;
  // The restart record has to be filled before sleeping, because the sleep may be interrupted and
  // then needs to know where and in which layout to store the rest. An absolute sleep has no use
  // for it, as repeating the call with the same time is enough.
  if ((flags & TIMER_ABSTIME) || !rmtp) {
    restart->restart_remaining_kind = RESTART_REMAINING_NONE;
  } else {
    restart->restart_remaining_kind = L::remaining;
    restart->restart_remaining = rmtp;
  }
  return kind->op_nanosleep(id, flags, &req);
}

extern "C" long sys_clock_nanosleep(struct saved_regs *regs) { return clock_nanosleep_call<layout64>(regs); }
extern "C" long sys_clock_nanosleep_time32(struct saved_regs *regs) { return clock_nanosleep_call<layout32>(regs); }

static int posix_timers_setup(void) {
  // SLAB_PANIC stops the boot if the cache cannot be created, so the result needs no check here or
  // in timer creation.
  posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(struct posix_timer_rec), 0, SLAB_PANIC, nullptr);
  return 0;
}
core_initcall(posix_timers_setup);
