// Software events: the "software" PMU with its hash of active events and
// the per-level recursion guard, the unnamed CPU-clock and task-clock PMUs,
// and the period logic shared with breakpoints.
#include "perf_internal.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/timekeeping.h"
#include "nolvo/x86/ptrace.h"

// Counts software events as they are reported and runs the two clocks from time stamps and a
// timer. A report goes from perf_sw_event_guarded, which turns interrupts off and claims a
// recursion slot, to perf_sw_event_dispatch, which walks one hash bucket, and on to
// perf_swevent_deliver, which adds to the count and samples once period_remaining climbs to zero.
// sw_add links an event into its bucket, so the table that sw_event_init takes a reference on must
// exist by then. The clocks bypass the hash: they add up differences of "now" and sample from
// clock_timer_fn.
int perf_sw_event_users[PERF_COUNT_SW_MAX];

namespace {

constexpr unsigned int SW_HASH_BITS = 8;
constexpr unsigned int SW_HASH_SIZE = 1u << SW_HASH_BITS;
constexpr u64 CLOCK_MIN_NS = 10000;

struct perf_sw_hash {
  struct list_head *heads;  // SW_HASH_SIZE, or null
  int refcount;
  struct mutex mutex;
};
perf_sw_hash sw_hash = {nullptr, 0, __MUTEX_INITIALIZER(sw_hash.mutex)};
// One flag for each value of recursion_level, 0 to 3; a set flag means an event is being handled
// at that level.
int recursion[4];

// The shift by 32 - 8 = 24 keeps the top 8 bits of the product, so the index is 0 to 255 and needs
// no bounds check. sw_add and the dispatcher must hash the same type and id, or events are never
// found.
unsigned int sw_bucket(u32 type, u32 id) {
  u32 h = (id ^ (type * 0x61C88647u)) * 0x61C88647u;
  return h >> (32 - SW_HASH_BITS);
}

// This CPU's table, when it has none; the caller holds the hash mutex.
int sw_hash_alloc(void) {
  if (sw_hash.heads) return 0;
  struct list_head *heads = (struct list_head *)kzalloc(SW_HASH_SIZE * sizeof(*heads), GFP_KERNEL);
  if (!heads) return -ENOMEM;
  for (unsigned int i = 0; i < SW_HASH_SIZE; i++) INIT_LIST_HEAD(&heads[i]);
  // Published after all the list heads are set up, because the dispatcher reads this pointer
  // without the mutex.
  sw_hash.heads = heads;
  return 0;
}

// A CPU that is not online gets its table when it starts.
int sw_hash_get(void) {
  mutex_lock(&sw_hash.mutex);
  int ret = perf_cpu_is_online(0) ? sw_hash_alloc() : 0;
  // Counted even when no table was made for an offline CPU: the non-zero count is what makes
  // perf_sw_hash_cpu_start allocate one. After a failed allocation nothing is counted, so the
  // caller must not call sw_hash_put.
  if (!ret) sw_hash.refcount++;
  mutex_unlock(&sw_hash.mutex);
  return ret;
}

void sw_hash_put(void) {
  mutex_lock(&sw_hash.mutex);
  if (!--sw_hash.refcount) {
    struct list_head *heads = sw_hash.heads;
    unsigned long flags;
    local_irq_save(flags);
    // The pointer goes first, then synchronize_rcu waits for walks under rcu_read_lock to end, and
    // then the memory is freed. That wait can sleep, so the last reference must be dropped from a
    // context that may.
    sw_hash.heads = nullptr;
    local_irq_restore(flags);
    synchronize_rcu();
    kfree(heads);
  }
  mutex_unlock(&sw_hash.mutex);
}

void sw_event_destroy(struct perf_event *event) {
  // The cast loses nothing, as sw_event_init accepted only ids below PERF_COUNT_SW_MAX.
  u32 id = (u32)event->attr.config;
  __atomic_fetch_sub(&perf_sw_event_users[id], 1, __ATOMIC_RELAXED);
  sw_hash_put();
}

// Without registers only the stopped state counts, since user and kernel mode cannot be told
// apart. With both skip flags set, any registers lead to exclusion.
bool excluded(struct perf_event *event, struct saved_regs *regs) {
  if (event->hw_state & PERF_HES_STOPPED) return true;
  if (regs) {
    if ((event->attr.flags & perf_attr_skip_user) && user_mode(regs)) return true;
    if ((event->attr.flags & perf_attr_skip_kernel) && !user_mode(regs)) return true;
  }
  return false;
}

// ---- the software PMU ----

int sw_event_init(struct perf_event *event) {
  if (event->attr.type != PERF_TYPE_SOFTWARE) return -ENOENT;
  if (event->attr.sample_kinds & perf_sample_with_branch_stack) return -EOPNOTSUPP;
  u64 id = event->attr.config;
  // The ids up to the task clock belong to the two clock PMUs; -ENOENT says that this PMU does not
  // take the event.
  if (id <= PERF_COUNT_SW_TASK_CLOCK || id >= PERF_COUNT_SW_MAX) return -ENOENT;
  // An inherited event takes no table reference and no user count and gets no destroy callback
  // here; those of its parent stand for it.
  if (!event->parent) {
    int err = sw_hash_get();
    if (err) return err;
    __atomic_fetch_add(&perf_sw_event_users[id], 1, __ATOMIC_RELAXED);
    event->on_destroy = sw_event_destroy;
  }
  return 0;
}

int sw_add(struct perf_event *event, int flags) {
  if (perf_is_sampling(event)) {
    // Starts the countdown. With period 100 and nothing remaining, perf_sw_elapsed_periods sets
    // period_remaining to -100, so 100 counts bring it to 0. A negative remainder from an earlier
    // stay is kept, and the part of the period already counted is not lost.
    event->period_last = event->period;
    perf_sw_elapsed_periods(event);
  }
  // Without PERF_EF_START the event is linked but marked stopped, and excluded() passes over it
  // until sw_start clears the mark.
  event->hw_state = (flags & PERF_EF_START) ? 0 : PERF_HES_STOPPED;
  if (WARN_ON_ONCE(!sw_hash.heads)) return -EINVAL;
  list_add(&event->hash_entry, &sw_hash.heads[sw_bucket(event->attr.type, (u32)event->attr.config)]);
  perf_event_update_userpage(event);
  return 0;
}
void sw_del(struct perf_event *event, int) { list_del_init(&event->hash_entry); }
void sw_start(struct perf_event *event, int) { event->hw_state = 0; }
void sw_stop(struct perf_event *event, int) { event->hw_state = PERF_HES_STOPPED; }
// Nothing to fetch: perf_swevent_deliver adds straight to the count.
void sw_read(struct perf_event *) {}

// ---- the clocks ----

bool is_task_clock(const struct perf_event *event) { return event->attr.config == PERF_COUNT_SW_TASK_CLOCK; }

// The clock's "now": the local perf clock for the CPU clock; for the task
// clock the context's time as last brought up to date, which is the value
// the event's running time starts and stops at (the context is updated
// before its events go on or off), or, for a read, that time carried on to
// this moment.
u64 clock_now(struct perf_event *event, bool reading) {
  if (!is_task_clock(event)) return perf_clock();
  if (!event->ctx) return 0;
  return reading ? perf_ctx_time_now(event->ctx) : event->ctx->clock_time;
}

// Moving prev_count up to now means the next call adds only the time since this one: from 1000 to
// 1500 adds 500. The signed difference lets the count step back if now is behind an earlier
// reading.
void clock_update(struct perf_event *event, bool reading) {
  u64 now = clock_now(event, reading);
  u64 prev = event->prev_count;
  event->prev_count = now;
  atomic64_add((s64)(now - prev), &event->count);
}

// Periods below 10000 ns are raised to that floor, which bounds how often the timer can fire.
u64 clock_interval(struct perf_event *event) { return event->period > CLOCK_MIN_NS ? event->period : CLOCK_MIN_NS; }

enum hrtimer_restart clock_timer_fn(struct hrtimer *timer) {
  struct perf_event *event = container_of(timer, struct perf_event, clock_timer);
  if (event->state != PERF_STATE_ACTIVE) return HRT_NORESTART;
  // The count is brought up to date before the overflow, so a sample taken below does not carry a
  // stale one.
  clock_update(event, true);
  struct saved_regs *regs = get_irq_regs();
  int stop = 0;
  if (regs && !excluded(event, regs) &&
      !((event->attr.flags & perf_attr_skip_idle) && current_task == cpu_idle_task(0)))
    // The timer's interval is the period now in force: nothing moves the
    // last period of a clock on, and after a new period it would be stale.
    stop = perf_event_overflow(event, regs, true);
  // A stop leaves the timer unarmed until clock_start arms it again. A tick that was merely
  // excluded, or had no registers, still rearms and just takes no sample.
  if (stop) return HRT_NORESTART;
  hrtimer_forward(timer, ktime_get(), (s64)clock_interval(event));
  return HRT_RESTART;
}

void clock_timer_start(struct perf_event *event) {
  if (!perf_is_sampling(event)) return;
  s64 t;
  // Resumes the interval that clock_timer_cancel cut short: 3000 ns left means firing in 3000 ns.
  // A negative rest, from a timer already due, becomes 10000 ns, and zero means a full interval.
  // The rest is then cleared so that it is used once.
  if (event->period_remaining) {
    t = event->period_remaining < 0 ? (s64)CLOCK_MIN_NS : event->period_remaining;
    event->period_remaining = 0;
  } else {
    t = (s64)clock_interval(event);
  }
  hrtimer_start(&event->clock_timer, t, HRT_REL | HRT_PINNED | HRT_HARD);
}

void clock_timer_cancel(struct perf_event *event) {
  if (!perf_is_sampling(event)) return;
  // Read before the cancel, while the timer still has its expiry.
  event->period_remaining = __hrtimer_get_remaining(&event->clock_timer, false);
  hrtimer_cancel(&event->clock_timer);
}

int clock_init(struct perf_event *event, u64 config) {
  if (event->attr.type != PERF_TYPE_SOFTWARE || event->attr.config != config) return -ENOENT;
  if (event->attr.sample_kinds & perf_sample_with_branch_stack) return -EOPNOTSUPP;
  if (perf_is_sampling(event)) {
    hrtimer_init(&event->clock_timer, CLOCK_MONOTONIC, HRT_REL | HRT_HARD);
    event->clock_timer.callback = clock_timer_fn;
    if (event->attr.flags & perf_attr_use_frequency) {
      // A frequency becomes a fixed period in ns: 1000 per second gives 1000000. At 200000 per
      // second the period is 5000, which clock_interval later raises to 10000. Clearing the flag
      // keeps perf_tick from steering the period as if sample_interval were still a frequency.
      u64 period = 1000000000ull / event->attr.sample_interval;
      event->attr.sample_interval = period;
      event->period = event->period_last = period;
      event->period_remaining = (s64)period;
      event->attr.flags &= ~perf_attr_use_frequency;
    }
  }
  return 0;
}
int cpu_clock_init(struct perf_event *event) { return clock_init(event, PERF_COUNT_SW_CPU_CLOCK); }
int task_clock_init(struct perf_event *event) { return clock_init(event, PERF_COUNT_SW_TASK_CLOCK); }

void clock_start(struct perf_event *event, int) {
  // Taken on each start, so the time spent stopped is not counted.
  event->prev_count = clock_now(event, false);
  clock_timer_start(event);
}
void clock_stop(struct perf_event *event, int) {
  // The timer is cancelled first, then the time since the last update is added to the count.
  clock_timer_cancel(event);
  clock_update(event, false);
}
int clock_add(struct perf_event *event, int flags) {
  if (flags & PERF_EF_START) clock_start(event, flags);
  perf_event_update_userpage(event);
  return 0;
}
void clock_del(struct perf_event *event, int flags) { clock_stop(event, flags); }
void clock_read(struct perf_event *event) { clock_update(event, true); }

}  // namespace

void perf_sw_hash_cpu_start(int) {
  mutex_lock(&sw_hash.mutex);
  // Makes the table for references taken while the CPU was not online; with no references there is
  // nothing to do.
  if (sw_hash.refcount) sw_hash_alloc();
  mutex_unlock(&sw_hash.mutex);
}

// All three PMUs here name perf_sw_context, so their events share one kind of task context.
struct pmu perf_swevent_pmu = {
    .capabilities = PERF_PMU_CAP_NO_NMI,
    .task_ctx_kind = perf_sw_context,
    .event_init = sw_event_init,
    .add = sw_add,
    .del = sw_del,
    .start = sw_start,
    .stop = sw_stop,
    .read = sw_read,
    .builtin_ctx = true,
};

// The two clock PMUs differ only in event_init; the shared callbacks tell them apart by
// attr.config.
struct pmu perf_cpu_clock_pmu = {
    .capabilities = PERF_PMU_CAP_NO_NMI,
    .task_ctx_kind = perf_sw_context,
    .event_init = cpu_clock_init,
    .add = clock_add,
    .del = clock_del,
    .start = clock_start,
    .stop = clock_stop,
    .read = clock_read,
    .builtin_ctx = true,
};

struct pmu perf_task_clock_pmu = {
    .capabilities = PERF_PMU_CAP_NO_NMI,
    .task_ctx_kind = perf_sw_context,
    .event_init = task_clock_init,
    .add = clock_add,
    .del = clock_del,
    .start = clock_start,
    .stop = clock_stop,
    .read = clock_read,
    .builtin_ctx = true,
};

// Returns how many periods have run out and sets period_remaining back below zero. With a period
// of 100 and 250 remaining, nr is 350 / 100 = 3 and the rest becomes 250 - 300 = -50: three
// overflows, and 50 counts to the next. The sum uses the old period_last, while the new period
// takes its place for the next round. A negative rest or a zero period gives 0.
int perf_sw_elapsed_periods(struct perf_event *event) {
  u64 p = event->period_last;
  event->period_last = event->period;
  unsigned long flags;
  local_irq_save(flags);
  s64 v = event->period_remaining;
  int n = 0;
  if (v >= 0 && p) {
    u64 nr = ((u64)v + p) / p;
    event->period_remaining = v - (s64)(nr * p);
    n = (int)nr;
  }
  local_irq_restore(flags);
  return n;
}

// An overflow at the event's period: the sample and its records, and the
// refresh limit, which disables the event at 0.
int perf_event_overflow(struct perf_event *event, struct saved_regs *regs, bool throttle) {
  return perf_event_overflow_at(event, regs, throttle, 0, event->period);
}

void perf_swevent_deliver(struct perf_event *event, u64 count, struct saved_regs *regs, u64 addr) {
  atomic64_add((s64)count, &event->count);
  if (!regs || !perf_is_sampling(event)) return;
  bool throttled = event->interrupts == PERF_THROTTLED_MARKER;
  bool freq = event->attr.flags & perf_attr_use_frequency;
  // Period-1 software events never throttle.
  if ((event->attr.sample_kinds & perf_sample_with_period) && !freq) {
    if (!throttled) perf_event_overflow_at(event, regs, false, addr, count);
    return;
  }
  // Otherwise the samples carry the period that has just run out.
  u64 last = event->period_last;
  // With period 1 each single count is an overflow, so the countdown can be skipped.
  if (count == 1 && event->period == 1 && !freq) {
    if (!throttled) perf_event_overflow_at(event, regs, false, addr, last);
    return;
  }
  // With period 4, -2 remaining and a count of 7, this gives 5; perf_sw_elapsed_periods then
  // returns 2 and leaves -3, so two samples are taken now and the next is due after 3 more counts.
  event->period_remaining += (s64)count;
  if (event->period_remaining < 0) return;
  int n = perf_sw_elapsed_periods(event);
  for (int i = 0; i < n; i++) {
    // Checked on each pass, because an overflow can throttle the event midway. Throttling is
    // requested from the second sample of a burst on. Periods left over at a break are dropped, as
    // the countdown has already moved past them.
    if (event->interrupts == PERF_THROTTLED_MARKER) break;
    if (perf_event_overflow_at(event, regs, i > 0, addr, last)) break;
  }
}

void perf_sw_event_dispatch(u32 id, u64 count, struct saved_regs *regs, u64 addr) {
  if (WARN_ON_ONCE(!regs)) return;
  struct list_head *heads = READ_ONCE(sw_hash.heads);
  if (!heads) return;
  rcu_read_lock();
  struct perf_event *event;
  list_for_each_entry(event, &heads[sw_bucket(PERF_TYPE_SOFTWARE, id)], hash_entry) {
    // Different ids can hash to the same bucket, so type and id are compared again.
    if (event->attr.type != PERF_TYPE_SOFTWARE || event->attr.config != id) continue;
    if (excluded(event, regs)) continue;
    perf_swevent_deliver(event, count, regs, addr);
  }
  rcu_read_unlock();
}

// Each test uses a narrower mask than the one before, so the sum is the nesting level: no bit
// gives 0, bit 0x100 alone gives 1, a bit in 0xf0000 gives 2 and an NMI bit gives 3.
static int recursion_level(void) {
  u32 pc = __preempt_count;
  return ((pc & (NMI_MASK | 0xf0000u | 0x100u)) != 0) + ((pc & (NMI_MASK | 0xf0000u)) != 0) + ((pc & NMI_MASK) != 0);
}

// Returns the level to hand back to perf_swevent_release_recursion, or -1 when that level is
// already busy, in which case nothing may be released. A deeper level has its own flag, so an
// interrupt can still report while a task-level event is handled.
int perf_swevent_get_recursion_context(void) {
  int level = recursion_level();
  if (recursion[level]) return -1;
  recursion[level] = 1;
  // Keeps the compiler from moving the guarded work ahead of the flag; the barrier in the release
  // does the same at the other end.
  __asm__ __volatile__("" ::: "memory");
  return level;
}

void perf_swevent_release_recursion(int level) {
  __asm__ __volatile__("" ::: "memory");
  recursion[level] = 0;
}

void perf_sw_event_guarded(u32 id, u64 count, struct saved_regs *regs, u64 addr) {
  if (id >= PERF_COUNT_SW_MAX) return;
  unsigned long flags;
  local_irq_save(flags);
  int level = perf_swevent_get_recursion_context();
  // An event raised while another is handled at the same level is dropped, not queued, which ends
  // the recursion.
  if (level >= 0) {
    perf_sw_event_dispatch(id, count, regs, addr);
    perf_swevent_release_recursion(level);
  }
  local_irq_restore(flags);
}
