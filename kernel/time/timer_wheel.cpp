// The timer wheel: filing, re-arming and removal in O(1), expiry from the
// timer softirq that jumps straight to the earliest non-empty bucket, the
// rounding helpers and the millisecond sleeps.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/jiffies.h"
#include "nolvo/sched.h"
#include "nolvo/softirq.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "timer_wheel_internal.h"

static_assert(HZ == 100, "the level table is written for 100 ticks a second");

namespace {

constinit struct timer_wheel_base timer_wheel = {};
struct timer_wheel_base *active_wheel = &timer_wheel;

constexpr unsigned int level_shift(unsigned int lvl) { return lvl * WHEEL_CLK_SHIFT; }
constexpr unsigned long level_gran(unsigned int lvl) { return 1UL << level_shift(lvl); }
// The smallest delta filed in level n (n >= 1): 63 granules of level n - 1.
constexpr unsigned long level_start(unsigned int lvl) {
  return (WHEEL_LEVEL_SIZE - 1) << ((lvl - 1) * WHEEL_CLK_SHIFT);
}
// Deltas from the capacity on are filed as if due a level-7 granule before it.
constexpr unsigned long wheel_cutoff = level_start(WHEEL_LEVELS);
constexpr unsigned long wheel_timeout_max = wheel_cutoff - level_gran(WHEEL_LEVELS - 1);
static_assert(level_start(1) == 63 && level_start(2) == 504 && level_start(7) == 16515072);
static_assert(wheel_cutoff == 0x7e00000 && wheel_timeout_max == 0x7c00000);

unsigned int level_index(unsigned long expires, unsigned int lvl, unsigned long *bucket_expiry) {
  // A whole granule more: the bucket never expires before the timer.
  expires = (expires + level_gran(lvl)) >> level_shift(lvl);
  *bucket_expiry = expires << level_shift(lvl);
  return lvl * WHEEL_LEVEL_SIZE + (expires & (WHEEL_LEVEL_SIZE - 1));
}

struct timer_wheel_base *wheel_lock_timer(struct wheel_timer *timer, unsigned long *flags) {
  for (;;) {
    u32 tf = READ_ONCE(timer->flags);
    if (!(tf & WT_MIGRATING)) {
      local_irq_save(*flags);
      if (READ_ONCE(timer->flags) == tf) return active_wheel;
      local_irq_restore(*flags);
    }
    cpu_relax();
  }
}

void wheel_unlock(unsigned long flags) { local_irq_restore(flags); }

void wheel_catch_up_clock(struct timer_wheel_base *base) {
  unsigned long jnow = READ_ONCE(jiffies);
  if ((long)(jnow - base->wheel_clock) < 1) return;
  if (time_after(base->earliest_expiry, jnow)) {
    base->wheel_clock = jnow;
  } else {
    // Expiry is due and the softirq has not run yet: go no further.
    if (WARN_ON_ONCE(time_before(base->earliest_expiry, base->wheel_clock))) return;
    base->wheel_clock = base->earliest_expiry;
  }
}

void wheel_enqueue(struct timer_wheel_base *base, struct wheel_timer *timer, unsigned int idx,
                   unsigned long bucket_expiry) {
  struct wheel_timer **head = &base->buckets[idx];
  timer->bucket_link.next = *head;
  if (*head) (*head)->bucket_link.prev_link = &timer->bucket_link.next;
  *head = timer;
  timer->bucket_link.prev_link = head;
  __set_bit(idx, base->bucket_bitmap);
  timer->flags = (timer->flags & ~WT_ARRAYMASK) | (idx << WT_ARRAYSHIFT);
  if (time_before(bucket_expiry, base->earliest_expiry)) {
    base->earliest_expiry = bucket_expiry;
    base->has_timers = true;
    base->recompute_earliest = false;
  }
}

void wheel_file(struct timer_wheel_base *base, struct wheel_timer *timer) {
  unsigned long bucket_expiry;
  unsigned int idx = wheel_bucket_for(timer->expires, base->wheel_clock, &bucket_expiry);
  wheel_enqueue(base, timer, idx, bucket_expiry);
}

// Takes a timer off a list for its callback: no longer pending.
void wheel_unlink_for_call(struct wheel_timer *timer) {
  struct wheel_timer *next = timer->bucket_link.next;
  *timer->bucket_link.prev_link = next;
  if (next) next->bucket_link.prev_link = timer->bucket_link.prev_link;
  timer->bucket_link.prev_link = nullptr;
  timer->bucket_link.next = WT_POISON;
}

// The first set bit of a level at or after `start`, wrapping round: its
// distance from `start`, or -1.
int next_pending_bucket(const struct timer_wheel_base *base, unsigned int lvl, unsigned int start) {
  const unsigned long *words = &base->bucket_bitmap[lvl * WHEEL_LEVEL_SIZE / 32];
  u64 bits = (u64)words[0] | ((u64)words[1] << 32);
  if (!bits) return -1;
  u64 rotated = start ? (bits >> start) | (bits << (64 - start)) : bits;
  return (int)__builtin_ctzll(rotated);
}

unsigned long wheel_find_earliest(struct timer_wheel_base *base) {
  unsigned long clk = base->wheel_clock;
  unsigned long next = clk + WHEEL_NEXT_MAX_DELTA;
  for (unsigned int lvl = 0; lvl < WHEEL_LEVELS; lvl++) {
    int pos = next_pending_bucket(base, lvl, clk & (WHEEL_LEVEL_SIZE - 1));
    unsigned long lvl_clk = clk & ((1u << WHEEL_CLK_SHIFT) - 1);
    if (pos >= 0) {
      unsigned long t = (clk + (unsigned long)pos) << level_shift(lvl);
      if (time_before(t, next)) next = t;
      // The hit comes before the next level's first bucket.
      if ((unsigned long)pos <= ((8 - lvl_clk) & 7)) break;
    }
    clk >>= WHEEL_CLK_SHIFT;
    clk += lvl_clk ? 1 : 0;
  }
  base->recompute_earliest = false;
  base->has_timers = next != base->wheel_clock + WHEEL_NEXT_MAX_DELTA;
  return next;
}

// Moves the due buckets of every level to heads[], level order; the count.
unsigned int wheel_collect_expired(struct timer_wheel_base *base, struct wheel_timer **heads) {
  base->wheel_clock = base->earliest_expiry;
  unsigned long clk = base->wheel_clock;
  unsigned int levels = 0;
  for (unsigned int lvl = 0; lvl < WHEEL_LEVELS; lvl++) {
    unsigned int idx = lvl * WHEEL_LEVEL_SIZE + (clk & (WHEEL_LEVEL_SIZE - 1));
    if (__test_and_clear_bit(idx, base->bucket_bitmap)) {
      struct wheel_timer **head = &heads[levels++];
      *head = base->buckets[idx];
      base->buckets[idx] = nullptr;
      (*head)->bucket_link.prev_link = head;
    }
    if (clk & ((1u << WHEEL_CLK_SHIFT) - 1)) break;
    clk >>= WHEEL_CLK_SHIFT;
  }
  return levels;
}

void wheel_call_timer(struct wheel_timer *timer) {
  u32 before = preempt_count_nesting();
  timer->callback(timer);
  u32 after = preempt_count_nesting();
  if (unlikely(after != before)) {
    WARN_ONCE(1, "timer: %pS preempt leak: %08x -> %08x\n", (void *)timer->callback, before, after);
    preempt_count_nesting_restore(before);
  }
}

// Runs one collected list, first to last; interrupts off on entry and exit.
void wheel_run_list(struct timer_wheel_base *base, struct wheel_timer **head) {
  while (*head) {
    struct wheel_timer *timer = *head;
    base->now_running = timer;
    wheel_unlink_for_call(timer);
    if (timer->flags & WT_IRQSAFE) {
      wheel_call_timer(timer);
    } else {
      local_irq_enable();
      wheel_call_timer(timer);
      local_irq_disable();
    }
    base->now_running = nullptr;
  }
}

void timer_softirq_action(struct softirq_action *) { timer_wheel_expire(); }

unsigned long round_jiffies_core(unsigned long j, int cpu, bool force_up) {
  unsigned long given = j;
  // Processors are skewed by 3 ticks so that they do not all fire at once.
  j += (unsigned long)cpu * 3;
  unsigned long rem = j % HZ;
  if (rem < HZ / 4 && !force_up)
    j = j - rem;
  else
    j = j - rem + HZ;
  j -= (unsigned long)cpu * 3;
  return time_is_after_jiffies(j) ? j : given;
}

} // namespace

// ---- filing --------------------------------------------------------------------------

unsigned int wheel_bucket_for(unsigned long expires, unsigned long clock, unsigned long *bucket_expiry) {
  unsigned long delta = expires - clock;
  for (unsigned int lvl = 0; lvl < WHEEL_LEVELS - 1; lvl++)
    if (delta < level_start(lvl + 1)) return level_index(expires, lvl, bucket_expiry);
  if ((long)delta < 0) {
    // Already due: the bucket the next softirq looks at.
    *bucket_expiry = clock;
    return clock & (WHEEL_LEVEL_SIZE - 1);
  }
  if (delta >= wheel_cutoff) expires = clock + wheel_timeout_max;
  return level_index(expires, WHEEL_LEVELS - 1, bucket_expiry);
}

bool timer_wheel_detach(struct wheel_timer *timer, struct timer_wheel_base *base, bool clear_link) {
  if (!timer_pending(timer)) return false;
  unsigned int idx = timer_bucket_index(timer);
  struct wheel_timer *next = timer->bucket_link.next;
  struct wheel_timer **prev_link = timer->bucket_link.prev_link;
  if (!next && prev_link == &base->buckets[idx]) {
    __clear_bit(idx, base->bucket_bitmap);
    base->recompute_earliest = true;
  }
  *prev_link = next;
  if (next) next->bucket_link.prev_link = prev_link;
  if (clear_link) timer->bucket_link.prev_link = nullptr;
  timer->bucket_link.next = WT_POISON;
  return true;
}

void timer_wheel_base_init(struct timer_wheel_base *base) {
  memset(base, 0, sizeof(*base));
  base->cpu = 0;
  base->wheel_clock = jiffies;
  base->earliest_expiry = base->wheel_clock + WHEEL_NEXT_MAX_DELTA;
}

struct timer_wheel_base *timer_wheel_swap(struct timer_wheel_base *base) {
  unsigned long flags;
  local_irq_save(flags);
  struct timer_wheel_base *old = active_wheel;
  active_wheel = base;
  local_irq_restore(flags);
  return old;
}

unsigned long timer_wheel_next_expiry(void) { return READ_ONCE(active_wheel->earliest_expiry); }

// ---- arming and disarming ------------------------------------------------------------

void init_timer_key(struct wheel_timer *timer, void (*callback)(struct wheel_timer *), u32 flags,
                    const char *name, void *key) {
  if (WARN_ON_ONCE(flags & ~WT_INIT_FLAGS)) flags &= WT_INIT_FLAGS;
  timer->bucket_link.prev_link = nullptr;
  timer->callback = callback;
  timer->flags = flags;  // processor 0
}

int timer_modify_common(struct wheel_timer *timer, unsigned long expires, unsigned int options) {
  BUG_ON(!timer->callback);
  unsigned long flags, bucket_expiry = 0, clk = 0;
  unsigned int idx = UINT_MAX;
  struct timer_wheel_base *base;
  if (!(options & WT_MOD_NOT_PENDING) && timer_pending(timer)) {
    // Re-arming a pending timer: the same expiry, or a later one for a
    // reduce, changes nothing; a new expiry in the same bucket is stored only.
    long diff = (long)(timer->expires - expires);
    if (!diff) return 1;
    if ((options & WT_MOD_REDUCE) && diff <= 0) return 1;
    base = wheel_lock_timer(timer, &flags);
    wheel_catch_up_clock(base);
    if (timer_pending(timer) && (options & WT_MOD_REDUCE) && !time_after(timer->expires, expires)) {
      wheel_unlock(flags);
      return 1;
    }
    clk = base->wheel_clock;
    idx = wheel_bucket_for(expires, clk, &bucket_expiry);
    // Pending is checked again: an interrupt may have run the timer since.
    if (timer_pending(timer) && idx == timer_bucket_index(timer)) {
      if (!(options & WT_MOD_REDUCE) || time_before(expires, timer->expires)) timer->expires = expires;
      wheel_unlock(flags);
      return 1;
    }
  } else {
    base = wheel_lock_timer(timer, &flags);
    wheel_catch_up_clock(base);
  }
  int ret = timer_wheel_detach(timer, base, false);
  if (!ret && (options & WT_MOD_PENDING_ONLY)) {
    wheel_unlock(flags);
    return 0;
  }
  timer->expires = expires;
  if (idx != UINT_MAX && clk == base->wheel_clock)
    wheel_enqueue(base, timer, idx, bucket_expiry);
  else
    wheel_file(base, timer);
  wheel_unlock(flags);
  return ret;
}

void add_timer(struct wheel_timer *timer) {
  BUG_ON(timer_pending(timer));
  timer_modify_common(timer, timer->expires, WT_MOD_NOT_PENDING);
}

void add_timer_on(struct wheel_timer *timer, int cpu) {
  BUG_ON(timer_pending(timer) || !timer->callback);
  unsigned long flags;
  struct timer_wheel_base *base = wheel_lock_timer(timer, &flags);
  wheel_catch_up_clock(base);
  wheel_file(base, timer);
  wheel_unlock(flags);
}

int mod_timer(struct wheel_timer *timer, unsigned long expires) { return timer_modify_common(timer, expires, 0); }
int mod_timer_pending(struct wheel_timer *timer, unsigned long expires) {
  return timer_modify_common(timer, expires, WT_MOD_PENDING_ONLY);
}
int timer_reduce(struct wheel_timer *timer, unsigned long expires) {
  return timer_modify_common(timer, expires, WT_MOD_REDUCE);
}

int del_timer(struct wheel_timer *timer) {
  if (!timer_pending(timer)) return 0;
  unsigned long flags;
  struct timer_wheel_base *base = wheel_lock_timer(timer, &flags);
  int ret = timer_wheel_detach(timer, base, true);
  wheel_unlock(flags);
  return ret;
}

int try_to_del_timer_sync(struct wheel_timer *timer) {
  unsigned long flags;
  struct timer_wheel_base *base = wheel_lock_timer(timer, &flags);
  int ret = -1;
  if (base->now_running != timer) ret = timer_wheel_detach(timer, base, true);
  wheel_unlock(flags);
  return ret;
}

// ---- expiry --------------------------------------------------------------------------

void timer_wheel_run_due(struct timer_wheel_base *base) {
  struct wheel_timer *heads[WHEEL_LEVELS];
  while (time_after_eq(jiffies, base->wheel_clock) && time_after_eq(jiffies, base->earliest_expiry)) {
    unsigned int levels = wheel_collect_expired(base, heads);
    WARN_ON_ONCE(!levels && !base->recompute_earliest && base->has_timers);
    base->wheel_clock++;
    base->earliest_expiry = wheel_find_earliest(base);
    while (levels--) wheel_run_list(base, &heads[levels]);
  }
}

void timer_wheel_expire(void) {
  struct timer_wheel_base *base = active_wheel;
  if (time_before(jiffies, base->earliest_expiry)) return;
  local_irq_disable();
  timer_wheel_run_due(base);
  local_irq_enable();
}

void __init timer_wheel_setup(void) {
  timer_wheel_base_init(&timer_wheel);
  softirq_register_action(TIMER_SOFTIRQ, timer_softirq_action);
}

// ---- rounding ------------------------------------------------------------------------

unsigned long __round_jiffies(unsigned long j, int cpu) { return round_jiffies_core(j, cpu, false); }
unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_jiffies_core(j, cpu, true); }
unsigned long round_jiffies(unsigned long j) { return round_jiffies_core(j, 0, false); }
unsigned long round_jiffies_up(unsigned long j) { return round_jiffies_core(j, 0, true); }

unsigned long __round_jiffies_relative(unsigned long j, int cpu) {
  unsigned long j0 = jiffies;
  return round_jiffies_core(j + j0, cpu, false) - j0;
}
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu) {
  unsigned long j0 = jiffies;
  return round_jiffies_core(j + j0, cpu, true) - j0;
}
unsigned long round_jiffies_relative(unsigned long j) { return __round_jiffies_relative(j, 0); }
unsigned long round_jiffies_up_relative(unsigned long j) { return __round_jiffies_up_relative(j, 0); }

// ---- sleeping ------------------------------------------------------------------------

void timer_wake_task(struct wheel_timer *timer) {
  wake_up_process(container_of(timer, struct timeout_sleeper, timer)->task);
}

void msleep(unsigned int msecs) {
  // One more tick covers the part of the current one already gone.
  unsigned long timeout = __msecs_to_jiffies(msecs) + 1;
  while (timeout) timeout = (unsigned long)schedule_timeout_uninterruptible((long)timeout);
}

unsigned long msleep_interruptible(unsigned int msecs) {
  unsigned long timeout = __msecs_to_jiffies(msecs) + 1;
  while (timeout && !task_signal_pending(current_task))
    timeout = (unsigned long)schedule_timeout_interruptible((long)timeout);
  return jiffies_to_msecs(timeout);
}
