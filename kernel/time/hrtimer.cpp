// High-resolution timers: eight clock queues (monotonic, real, boot and TAI,
// each for hard-interrupt and softirq expiry), starting, cancelling and
// forwarding, the expiry passes of the low-resolution tick, the one-shot
// interrupt and softirq 8, and the nanosleep core with its system call.
#include "nolvo/kernel.h"
#include "nolvo/clockchips.h"
#include "nolvo/hrtimer.h"
#include "nolvo/kstrtox.h"
#include "nolvo/math64.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/setup.h"
#include "nolvo/softirq.h"
#include "nolvo/spinlock.h"
#include "nolvo/syscalls.h"
#include "nolvo/tick.h"
#include "nolvo/workqueue.h"
#include "nolvo/x86/ptrace.h"

// Keeps each timer on one of eight expiry-ordered queues and runs its callback once that queue's
// clock passes the timer's earliest expiry. Starting a timer queues it and, if it is now the next
// event, programs the device. Expiry is driven by the periodic tick until hrtimer_run_lowres
// switches modes, and by hrtimer_interrupt_handler afterwards. Both run the hard queues directly
// and raise softirq 8 for the soft ones. The paths share hrtimer_cpu, guarded by disabling
// interrupts, and compare queues in monotonic time. hrtimer_prepare must run before a timer is
// started.
s32 hrtimer_resolution = (s32)TICK_NSEC;
struct hrtimer_cpu_state hrtimer_cpu;

// "highres=": may the tick go one-shot for high resolution (default yes).
static bool hrtimer_highres_enabled = true;

static int __init highres_setup(char *value) {
  bool on;
  if (!value || kstrtobool(value, &on)) return 0;
  hrtimer_highres_enabled = on;
  return 1;
}
__setup("highres=", highres_setup);

namespace {

s64 get_time_real(void) { return ktime_get_real(); }
s64 get_time_boot(void) { return ktime_get_boottime(); }
s64 get_time_tai(void) { return ktime_get_clocktai(); }

struct base_desc {
  s32 clock_id;
  s64 (*get_time)(void);
};
constexpr base_desc base_descs[4] = {
    {CLOCK_MONOTONIC, ktime_get},
    {CLOCK_REALTIME, get_time_real},
    {CLOCK_BOOTTIME, get_time_boot},
    {CLOCK_TAI, get_time_tai},
};

// Clock id to hard base index; -1 for ids without a base.
constexpr s8 clock_to_base[16] = {1, 0, -1, -1, -1, -1, -1, 2, -1, -1, -1, 3, -1, -1, -1, -1};

// Ids outside 0 to 15 are caught before the table is indexed. An unknown clock only warns and
// falls back to base 0, so hrtimer_init always ends up with a usable base.
int clock_base_index(s32 clock_id) {
  int idx = (clock_id >= 0 && clock_id < 16) ? clock_to_base[clock_id] : -1;
  if (idx < 0) {
    WARN(1, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
    idx = 0;
  }
  return idx;
}

// ---- queues --------------------------------------------------------------------------

// Queues the timer; true when it became the earliest of its base.
bool hrtimer_enqueue(struct hrtimer *timer, struct hrt_base *base) {
  // The bit mirrors "this queue is not empty"; the scans visit only bases whose bit is set and
  // dereference the head without a null check, so it must be set with every add.
  base->cpu_state->active_mask |= 1u << base->index;
  timer->state = HRTIMER_STATE_QUEUED;
  return timerqueue_add(&base->queue, &timer->queue_node);
}

s64 hrtimer_next_event(struct hrtimer_cpu_state *cs);

// Rescans the queues, so unlike hrtimer_program_if_first it can also move the next event later.
// With skip_equal an unchanged expiry leaves the device alone. During a hang pause only
// expires_next is updated.
void hrtimer_reprogram_all(struct hrtimer_cpu_state *cs, bool skip_equal) {
  s64 next = hrtimer_next_event(cs);
  if (skip_equal && next == cs->expires_next) return;
  cs->expires_next = next;
  if (cs->hres_active && !cs->hang_seen) tick_program_next(next, true);
}

// new_state is stored even when the timer was not queued. A caller about to queue it again passes
// HRTIMER_STATE_QUEUED, so that hrtimer_active never sees an idle moment in between.
void hrtimer_unqueue(struct hrtimer *timer, struct hrt_base *base, u8 new_state, bool reprogram) {
  u8 was = timer->state;
  timer->state = new_state;
  if (!(was & HRTIMER_STATE_QUEUED)) return;
  struct hrtimer_cpu_state *cs = base->cpu_state;
  // timerqueue_del returns false when the queue has become empty, and the base then drops out of
  // active_mask.
  if (!timerqueue_del(&base->queue, &timer->queue_node)) cs->active_mask &= ~(1u << base->index);
  if (reprogram && timer == cs->first_timer) hrtimer_reprogram_all(cs, true);
}

// The earliest expiry (monotonic) of the bases in `mask` below `start`;
// its timer becomes first_timer or soft_first_timer.
s64 hrtimer_earliest_in(struct hrtimer_cpu_state *cs, u32 mask, s64 start) {
  s64 best = start;
  // active &= active - 1 clears the lowest set bit: 0b0110 visits base 1, then 0b0100 visits base
  // 2.
  for (u32 active = cs->active_mask & mask; active; active &= active - 1) {
    struct hrt_base *base = &cs->bases[__ffs(active)];
    struct timerqueue_node *node = timerqueue_getnext(&base->queue);
    struct hrtimer *timer = container_of(node, struct hrtimer, queue_node);
    // Expiries are kept in the base's own clock; subtracting the offset makes them comparable. A
    // real-time expiry of 1700 with an offset of 1500 is due at monotonic 200.
    s64 e = hrtimer_get_expires(timer) - base->offset;
    if (e < best) {
      best = e;
      if (timer->soft)
        cs->soft_first_timer = timer;
      else
        cs->first_timer = timer;
    }
  }
  // Setting a clock forward can put an expiry before monotonic zero; it is reported as 0, meaning
  // due at once.
  return best < 0 ? 0 : best;
}

// Finds the next expiry for the device and refreshes first_timer on the way. While softirq 8 is
// pending the soft bases are ignored, since their due timers would otherwise keep asking for an
// immediate interrupt.
s64 hrtimer_next_event(struct hrtimer_cpu_state *cs) {
  s64 soft = TIME_NEVER;
  if (!cs->soft_raised) {
    cs->soft_first_timer = nullptr;
    soft = hrtimer_earliest_in(cs, HRTIMER_SOFT_BASES, TIME_NEVER);
    cs->soft_expires_next = soft;
  }
  // hrtimer_earliest_in writes the pointer only when it finds something, so it is cleared first to
  // avoid keeping a timer that has left the queue.
  cs->first_timer = nullptr;
  s64 hard = hrtimer_earliest_in(cs, HRTIMER_HARD_BASES, TIME_NEVER);
  if (!cs->soft_raised && soft < hard) {
    // A soft timer can be the next device event too; first_timer must then name it, because
    // hrtimer_unqueue and hrtimer_start_range_ns compare against first_timer to decide whether to
    // reprogram.
    cs->first_timer = cs->soft_first_timer;
    return soft;
  }
  return hard;
}

// A timer that became the earliest of its base: it may be the next event.
void hrtimer_program_if_first(struct hrtimer_cpu_state *cs, struct hrtimer *timer, bool reprogram) {
  s64 expires = hrtimer_get_expires(timer);
  WARN_ON_ONCE(expires < 0);
  s64 e = expires - timer->hrt_base->offset;
  if (e < 0) e = 0;
  if (timer->soft) {
    // With the softirq pending nothing is recorded here: hrtimer_softirq_action looks for the
    // earliest soft timer when it has finished its pass.
    if (cs->soft_raised || e >= cs->soft_expires_next) return;
    cs->soft_first_timer = timer;
    cs->soft_expires_next = e;
    if (!(e < cs->expires_next && reprogram)) return;
  }
  // A running handler programs the device when it ends.
  if (cs->handler_running || e >= cs->expires_next) return;
  cs->first_timer = timer;
  cs->expires_next = e;
  if (cs->hres_active && !cs->hang_seen) tick_program_next(e, true);
}

// The monotonic time, with the other clocks' offsets refreshed when a
// clock was set since the last refresh.
s64 hrtimer_refresh_offsets(struct hrtimer_cpu_state *cs) {
  s64 real, boot, tai;
  u32 seq = cs->offsets_seq;
  s64 now = tk_now_and_offsets(&cs->offsets_seq, &real, &boot, &tai);
  // tk_now_and_offsets updates offsets_seq in place, so the copy taken before the call tells
  // whether the offsets were replaced. Bases 1 to 3 and their soft twins 5 to 7 take the same
  // values; the monotonic bases 0 and 4 need none.
  if (seq != cs->offsets_seq) {
    cs->bases[1].offset = cs->bases[5].offset = real;
    cs->bases[2].offset = cs->bases[6].offset = boot;
    cs->bases[3].offset = cs->bases[7].offset = tai;
  }
  return now;
}

// Runs one due timer; entered and left with interrupts off, the callback
// runs with the caller's interrupt state (`flags`).
void hrtimer_run_one(struct hrt_base *base, struct hrtimer *timer, unsigned long flags) {
  // now_running is set before the state turns inactive, so a timer in its callback still counts as
  // active. running_seq moves before and after the callback, which makes a reader in
  // hrtimer_active repeat its check if the run began or ended meanwhile.
  base->now_running = timer;
  base->running_seq += 2;
  barrier();
  hrtimer_unqueue(timer, base, HRTIMER_STATE_INACTIVE, false);
  enum hrtimer_restart (*fn)(struct hrtimer *) = timer->callback;
  local_irq_restore(flags);
  enum hrtimer_restart restart = fn(timer);
  local_irq_disable();
  // A callback may have re-armed its own timer already.
  if (restart == HRT_RESTART && !(timer->state & HRTIMER_STATE_QUEUED)) hrtimer_enqueue(timer, base);
  barrier();
  base->running_seq += 2;
  WARN_ON_ONCE(base->now_running != timer);
  base->now_running = nullptr;
}

void hrtimer_run_expired(struct hrtimer_cpu_state *cs, s64 now, u32 mask, unsigned long flags) {
  // The set of bases is copied once, so a base that gets its first timer during the pass waits for
  // the next one. A base emptied by a callback is harmless, as its head then reads as null.
  for (u32 active = cs->active_mask & mask; active; active &= active - 1) {
    struct hrt_base *base = &cs->bases[__ffs(active)];
    s64 basenow = now + base->offset;
    struct timerqueue_node *node;
    // The head is fetched anew each time, because callbacks may run with interrupts on and change
    // the queue.
    while ((node = timerqueue_getnext(&base->queue))) {
      struct hrtimer *timer = container_of(node, struct hrtimer, queue_node);
      // The queue is ordered by latest expiry but tested by earliest expiry, which lets timers
      // with overlapping slack share one interrupt. The first timer not yet due ends the pass,
      // even if one behind it could already run.
      if (basenow < timer->soft_expires) break;
      hrtimer_run_one(base, timer, flags);
    }
  }
}

// Soft timers are due: softirq 8 runs them; meanwhile the soft bases are
// left out of the device programming.  Interrupts off.
void hrtimer_raise_soft(struct hrtimer_cpu_state *cs, s64 now) {
  if (now < cs->soft_expires_next) return;
  cs->soft_expires_next = TIME_NEVER;
  cs->soft_raised = 1;
  softirq_raise_irqs_off(HRTIMER_SOFTIRQ);
}

// Recomputes the next event after a clock changed. In low-resolution mode nothing is needed, since
// each tick refreshes the offsets itself.
void hrtimer_retrigger(void) {
  struct hrtimer_cpu_state *cs = &hrtimer_cpu;
  if (!cs->hres_active) return;
  unsigned long flags;
  local_irq_save(flags);
  hrtimer_refresh_offsets(cs);
  cs->expires_next = hrtimer_next_event(cs);
  if (!cs->hang_seen) tick_program_next(cs->expires_next, true);
  local_irq_restore(flags);
}

void hrtimer_softirq_action(struct softirq_action *) {
  struct hrtimer_cpu_state *cs = &hrtimer_cpu;
  unsigned long flags;
  local_irq_save(flags);
  s64 now = hrtimer_refresh_offsets(cs);
  hrtimer_run_expired(cs, now, HRTIMER_SOFT_BASES, flags);
  // The flag must be cleared before hrtimer_program_if_first, which ignores soft timers while it
  // is set. soft_expires_next is still TIME_NEVER from hrtimer_raise_soft, so any remaining soft
  // timer counts as earlier.
  cs->soft_raised = 0;
  if (hrtimer_earliest_in(cs, HRTIMER_SOFT_BASES, TIME_NEVER) != TIME_NEVER)
    hrtimer_program_if_first(cs, cs->soft_first_timer, true);
  local_irq_restore(flags);
}

enum hrtimer_restart hrtimer_wake_sleeper(struct hrtimer *timer) {
  struct hrtimer_sleep_rec *sleeper = container_of(timer, struct hrtimer_sleep_rec, timer);
  struct task_struct *task = sleeper->task;
  // The task is taken out of the record before the wake-up: the record lives on the sleeper's
  // stack and may vanish as soon as the task runs.
  sleeper->task = nullptr;
  if (task) wake_up_process(task);
  return HRT_NORESTART;
}

void clock_set_work_fn(struct work_item *) { clock_set_notify(); }
DECLARE_WORK(clock_set_work, clock_set_work_fn);

} // namespace

// ---- arithmetic ----------------------------------------------------------------------

s64 ktime_add_safe(s64 a, s64 b) {
  s64 res = (s64)((u64)a + (u64)b);
  if (res < 0 || res < a || res < b) res = TIME_NEVER;
  return res;
}

s64 __ktime_divns(s64 t, s64 divisor) {
  bool negative = t < 0;
  u64 dividend = negative ? -(u64)t : (u64)t;
  u64 div = (u64)divisor;
  // div_u64 takes a 32-bit divisor, so both numbers are halved until it fits: 12000000000 /
  // 5000000000 becomes 6000000000 / 2500000000 and gives 2. The bits shifted out make results for
  // such large divisors approximate. The divisor must be positive.
  while (div >> 32) {
    div >>= 1;
    dividend >>= 1;
  }
  u64 q = div_u64(dividend, (u32)div);
  return negative ? -(s64)q : (s64)q;
}

// ---- timers --------------------------------------------------------------------------

void hrtimer_init(struct hrtimer *timer, s32 clock_id, unsigned int mode) {
  // Wipes the whole timer, callback included, so it must not be queued and the callback has to be
  // set afterwards.
  memset(timer, 0, sizeof(*timer));
  // A relative real-time timer must not move when the clock is set.
  if (clock_id == CLOCK_REALTIME && (mode & HRT_REL)) clock_id = CLOCK_MONOTONIC;
  int idx = clock_base_index(clock_id);
  if (mode & HRT_SOFT) idx += 4;
  timer->soft = (mode & HRT_SOFT) != 0;
  timer->hard = (mode & HRT_HARD) != 0;
  timer->hrt_base = &hrtimer_cpu.bases[idx];
  timerqueue_init(&timer->queue_node);
}

void hrtimer_init_sleeper(struct hrtimer_sleep_rec *sleeper, s32 clock_id, unsigned int mode) {
  hrtimer_init(&sleeper->timer, clock_id, mode);
  sleeper->timer.callback = hrtimer_wake_sleeper;
  sleeper->task = current_task;
}

void hrtimer_start_range_ns(struct hrtimer *timer, s64 time, u64 slack_ns, unsigned int mode) {
  WARN_ON_ONCE(!(mode & HRT_SOFT) != !timer->soft);
  struct hrtimer_cpu_state *cs = &hrtimer_cpu;
  struct hrt_base *base = timer->hrt_base;
  unsigned long flags;
  local_irq_save(flags);
  // Re-arming the first timer is reprogrammed once, below.
  bool keep_local = timer == cs->first_timer;
  // If this timer was the next event, the device is left alone until it is queued again. The
  // rescan below is then needed because the new expiry may be later, which
  // hrtimer_program_if_first would not handle.
  if (timer->state & HRTIMER_STATE_QUEUED) hrtimer_unqueue(timer, base, HRTIMER_STATE_QUEUED, !keep_local);
  // The clock is read with interrupts off, so no delay slips in between reading and queueing. A
  // relative 1000000 at time 5000000 with slack 50000 may run from 6000000 and is queued at
  // 6050000.
  if (mode & HRT_REL) time = ktime_add_safe(time, base->get_time());
  timer->soft_expires = time;
  timer->queue_node.expiry = ktime_add_safe(time, (s64)slack_ns);
  bool first = hrtimer_enqueue(timer, base);
  if (keep_local)
    hrtimer_reprogram_all(cs, true);
  else if (first)
    hrtimer_program_if_first(cs, timer, true);
  local_irq_restore(flags);
}

void hrtimer_sleeper_start_expires(struct hrtimer_sleep_rec *sleeper, unsigned int mode) {
  struct hrtimer *timer = &sleeper->timer;
  hrtimer_start_range_ns(timer, timer->soft_expires, (u64)(hrtimer_get_expires(timer) - timer->soft_expires),
                         mode);
}

// True while the timer is queued or its callback runs. The loop repeats if a run began or ended
// between the reads: a callback that re-arms its timer could otherwise show an idle state first
// and an empty now_running later.
bool hrtimer_active(const struct hrtimer *timer) {
  struct hrt_base *base;
  u32 seq;
  do {
    base = READ_ONCE(timer->hrt_base);
    while ((seq = READ_ONCE(base->running_seq)) & 1) cpu_relax();
    if (READ_ONCE(timer->state) != HRTIMER_STATE_INACTIVE || READ_ONCE(base->now_running) == timer) return true;
  } while (READ_ONCE(base->running_seq) != seq || base != READ_ONCE(timer->hrt_base));
  return false;
}

// Returns 1 if a queued timer was removed, 0 if it was idle and -1 if its callback is running and
// cannot be stopped.
int hrtimer_try_to_cancel(struct hrtimer *timer) {
  if (!hrtimer_active(timer)) return 0;
  struct hrt_base *base = timer->hrt_base;
  unsigned long flags;
  local_irq_save(flags);
  int ret = -1;
  if (base->now_running != timer) {
    ret = (timer->state & HRTIMER_STATE_QUEUED) ? 1 : 0;
    hrtimer_unqueue(timer, base, HRTIMER_STATE_INACTIVE, true);
  }
  local_irq_restore(flags);
  return ret;
}

// Spins until the callback has ended, so calling it from the timer's own callback, or from code
// that interrupted that callback, would never return. Nor may the caller hold a lock the callback
// wants.
int hrtimer_cancel(struct hrtimer *timer) {
  int ret;
  while ((ret = hrtimer_try_to_cancel(timer)) < 0) cpu_relax();
  return ret;
}

// Moves an expired timer past now in whole intervals and returns how many were needed. With expiry
// 100, now 350 and interval 100, two intervals reach 300, one more reaches 400, and the result is
// 3. An expiry still ahead gives 0 and no change.
u64 hrtimer_forward(struct hrtimer *timer, s64 now, s64 interval) {
  s64 delta = now - hrtimer_get_expires(timer);
  if (delta < 0) return 0;
  // The expiry is the sort key of the queue, so changing it in place would break the order.
  if (WARN_ON_ONCE(timer->state & HRTIMER_STATE_QUEUED)) return 0;
  // Also rules out division by zero. In low-resolution mode the shortest interval is one tick.
  if (interval < hrtimer_resolution) interval = hrtimer_resolution;
  u64 overruns = 1;
  if (delta >= interval) {
    overruns = (u64)__ktime_divns(delta, interval);
    s64 step = (s64)((u64)interval * overruns);
    timer->soft_expires = ktime_add_safe(timer->soft_expires, step);
    timer->queue_node.expiry = ktime_add_safe(timer->queue_node.expiry, step);
    if (hrtimer_get_expires(timer) > now) return overruns;
    overruns++;
  }
  timer->soft_expires = ktime_add_safe(timer->soft_expires, interval);
  timer->queue_node.expiry = ktime_add_safe(timer->queue_node.expiry, interval);
  return overruns;
}

// Counts to the latest expiry, slack included, in the timer's own clock; negative once that time
// has passed.
s64 __hrtimer_get_remaining(const struct hrtimer *timer, bool adjust) {
  return hrtimer_get_expires(timer) - timer->hrt_base->get_time();
}

// ---- expiry --------------------------------------------------------------------------

void hrtimer_run_lowres(void) {
  struct hrtimer_cpu_state *cs = &hrtimer_cpu;
  if (cs->hres_active) return;
  if (tick_poll_oneshot_switch(!hrtimer_highres_enabled)) {
    if (tick_enter_highres()) {
      pr_warn("Could not switch to high resolution mode on CPU %u\n", cs->cpu);
      return;
    }
    // hres_active must be set before hrtimer_retrigger, which does nothing without it. From here
    // on this function returns at its first check and expiry belongs to the interrupt.
    cs->hres_active = 1;
    hrtimer_resolution = 1;
    tick_start_emulation();
    hrtimer_retrigger();
    return;
  }
  unsigned long flags;
  local_irq_save(flags);
  s64 now = hrtimer_refresh_offsets(cs);
  hrtimer_raise_soft(cs, now);
  hrtimer_run_expired(cs, now, HRTIMER_HARD_BASES, flags);
  local_irq_restore(flags);
}

void hrtimer_interrupt_handler(struct clockevent_device *dev) {
  struct hrtimer_cpu_state *cs = &hrtimer_cpu;
  BUG_ON(!cs->hres_active);
  cs->nr_events++;
  dev->next_event = TIME_NEVER;
  unsigned long flags;
  local_irq_save(flags);
  s64 entry = hrtimer_refresh_offsets(cs), now = entry;
  for (int retries = 0;;) {
    // Timers started by callbacks see handler_running and leave the device alone; the scan after
    // the pass covers them with a single programming.
    cs->handler_running = 1;
    cs->expires_next = TIME_NEVER;
    hrtimer_raise_soft(cs, now);
    hrtimer_run_expired(cs, now, HRTIMER_HARD_BASES, flags);
    s64 next = hrtimer_next_event(cs);
    cs->expires_next = next;
    cs->handler_running = 0;
    local_irq_restore(flags);
    // A non-zero result means the event has already passed and was not programmed, so without
    // another round it would be lost.
    if (!tick_program_next(next, false)) {
      cs->hang_seen = 0;
      return;
    }
    // The next event is due already: run the queues again, three rounds at most.
    local_irq_save(flags);
    now = hrtimer_refresh_offsets(cs);
    cs->nr_retries++;
    if (++retries >= 3) break;
  }
  cs->nr_hangs++;
  // Until a round ends well, hang_seen keeps newly started timers from programming the device and
  // cutting the pause short.
  cs->hang_seen = 1;
  local_irq_restore(flags);
  s64 delta = now - entry;
  if ((u32)delta > cs->max_hang_time) cs->max_hang_time = (u32)delta;
  // A pause before the next round lets the system make progress.
  tick_program_next(now + min_t<s64>(delta, 100 * NSEC_PER_MSEC), true);
  static bool reported;
  if (!reported) {
    reported = true;
    pr_warn("hrtimer: interrupt took %llu ns\n", (unsigned long long)delta);
  }
}

void clock_set_notify(void) {
  // One processor: "every processor" is this one.
  hrtimer_retrigger();
  timerfd_notify_clock_set();
}

void clock_set_notify_later(void) { schedule_work(&clock_set_work); }

void hrtimer_resume(void) {
  hrtimer_retrigger();
  clock_set_notify_later();
}

void __init hrtimer_prepare(void) {
  struct hrtimer_cpu_state *cs = &hrtimer_cpu;
  cs->cpu = 0;
  cs->active_mask = 0;
  cs->hres_active = 0;
  cs->hang_seen = 0;
  cs->first_timer = cs->soft_first_timer = nullptr;
  cs->expires_next = cs->soft_expires_next = TIME_NEVER;
  for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
    struct hrt_base *base = &cs->bases[i];
    base->cpu_state = cs;
    base->index = i;
    // The low two bits choose the clock, so base 6 is boot time again, as the soft twin of base 2.
    base->clock_id = base_descs[i & 3].clock_id;
    base->get_time = base_descs[i & 3].get_time;
    timerqueue_init_head(&base->queue);
  }
  softirq_register_action(HRTIMER_SOFTIRQ, hrtimer_softirq_action);
}

// ---- nanosleep -----------------------------------------------------------------------

long nanosleep_write_remaining(struct restart_record *restart, struct sec_nsec64 remaining) {
  int ret;
  switch (restart->restart_remaining_kind) {
  case RESTART_REMAINING_TIMESPEC64:
    ret = put_timespec64(&remaining, (struct user_timespec64 __user *)restart->restart_remaining);
    break;
  case RESTART_REMAINING_TIMESPEC32:
    ret = put_old_timespec32(&remaining, (struct old_timespec32 __user *)restart->restart_remaining);
    break;
  default:
    BUG();
  }
  return ret ? -EFAULT : -ERESTART_RESTARTBLOCK;
}

long nanosleep_common(s64 time, unsigned int mode, s32 clock_id) {
  struct task_struct *cur = current_task;
  // Deadline and real-time tasks sleep without slack.
  u64 slack = cur->active_prio < 100 ? 0 : cur->timer_slack_ns;
  struct hrtimer_sleep_rec sleeper;
  hrtimer_init_sleeper(&sleeper, clock_id, mode);
  sleeper.timer.soft_expires = time;
  sleeper.timer.queue_node.expiry = ktime_add_safe(time, (s64)slack);
  long ret = hrtimer_sleep_until(&sleeper, mode);
  if (ret != -ERESTART_RESTARTBLOCK) return ret;
  // An absolute sleep is simply called again; a relative one goes on to
  // the absolute expiry through the restart record.
  if (!(mode & HRT_REL)) return -ERESTARTNOHAND;
  struct restart_record *restart = &cur->restart;
  restart->fn = hrtimer_sleep_restart;
  // The clock is taken from the base, not the argument, because hrtimer_init moves relative
  // real-time sleeps to the monotonic clock and the saved expiry is in that clock. Starting the
  // timer has already made the expiry absolute, so repeated signals do not lengthen the sleep.
  restart->restart_clock = sleeper.timer.hrt_base->clock_id;
  restart->restart_expiry = hrtimer_get_expires(&sleeper.timer);
  return ret;
}

extern "C" long sys_nanosleep_time32(struct saved_regs *regs) {
  const struct old_timespec32 __user *rqtp = (const struct old_timespec32 __user *)regs->bx;
  struct old_timespec32 __user *rmtp = (struct old_timespec32 __user *)regs->cx;
  struct sec_nsec64 ts;
  if (get_old_timespec32(&ts, rqtp)) return -EFAULT;
  if (!timespec64_valid(&ts)) return -EINVAL;
  struct restart_record *restart = &current_task->restart;
  // Set before sleeping, since an interrupted sleep needs to know where, and in which layout, the
  // remaining time goes.
  restart->restart_remaining_kind = rmtp ? RESTART_REMAINING_TIMESPEC32 : RESTART_REMAINING_NONE;
  restart->restart_remaining = rmtp;
  return nanosleep_common(timespec64_to_ns(&ts), HRT_REL, CLOCK_MONOTONIC);
}
