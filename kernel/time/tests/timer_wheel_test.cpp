// Timer wheel: bucket choice at the level edges, in the past and beyond the
// wheel's capacity; re-arming results; expiry across the 32-bit wrap of
// jiffies on a private wheel; the live wheel's timers, time-outs and
// millisecond sleeps.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/sched/task.h"
#include "nolvo/signal.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "../timer_wheel_internal.h"
#include "../../tasks/tests/task_test_util.h"

namespace {

// A private wheel, swapped in with interrupts off so that the tick can
// neither move jiffies nor run the wheel; jiffies may be set to a chosen
// value and is restored at the end.
struct private_wheel {
  explicit private_wheel(unsigned long fake_jiffies = 0) {
    local_irq_save(flags);
    saved_jiffies = jiffies_64;
    if (fake_jiffies) jiffies_64 = (jiffies_64 & ~0xffffffffull) | fake_jiffies;
    timer_wheel_base_init(&base);
    saved = timer_wheel_swap(&base);
  }
  ~private_wheel() {
    timer_wheel_swap(saved);
    jiffies_64 = saved_jiffies;
    local_irq_restore(flags);
  }
  static struct timer_wheel_base base;
  struct timer_wheel_base *saved;
  u64 saved_jiffies;
  unsigned long flags;
};
struct timer_wheel_base private_wheel::base;

struct fired_timer {
  struct wheel_timer timer;
  unsigned long fired_at;  // jiffies when the callback ran; 0: not yet
  int runs;
  int try_del_result;
};

void note_fired(struct wheel_timer *timer) {
  auto *f = container_of(timer, struct fired_timer, timer);
  f->fired_at = jiffies;
  f->runs++;
  f->try_del_result = try_to_del_timer_sync(timer);
}

void fired_init(struct fired_timer *f, u32 flags = WT_IRQSAFE) {
  init_timer_key(&f->timer, note_fired, flags, nullptr, nullptr);
  f->fired_at = 0;
  f->runs = 0;
  f->try_del_result = 99;
}

void noop_timer(struct wheel_timer *) {}

} // namespace

// The bucket and its expiry at the level edges, for the past and for a
// delta beyond the capacity, at an ordinary clock and just before the wrap.
static void t_bucket_choice(struct ktest *t) {
  static const struct {
    unsigned long clock;
    long delta;
    unsigned int idx;
    unsigned long bucket_expiry;
  } cases[] = {
      {1000, 0, 41, 1001},
      {1000, 1, 42, 1002},  // due at jiffies + 1: runs in the softirq of the tick after
      {1000, 62, 39, 1063},
      {1000, 63, 69, 1064},  // level 1, rounded up to a multiple of 8
      {1000, 503, 124, 0x5e0},
      {1000, 504, 152, 0x600},  // level 2
      {1000, 4032, 202, 0x1400},  // level 3
      {1000, 16515072, 456, 0x1000000},  // level 7
      {1000, -1, 40, 1000},  // the past: the bucket of the next softirq
      {1000, -1000, 40, 1000},
      {1000, 200000000, 511, 0x7e00000},  // clamped to the clock + 130,023,424
      {0xffffffc0, 62, 63, 0xffffffff},
      {0xffffffc0, 63, 64, 0},
      {0xffffffc0, -1, 0, 0xffffffc0},
      {0xffffffc0, 200000000, 510, 0x7c00000},
  };
  for (const auto &c : cases) {
    unsigned long bucket_expiry = 0;
    unsigned int idx = wheel_bucket_for(c.clock + (unsigned long)c.delta, c.clock, &bucket_expiry);
    if (idx != c.idx || bucket_expiry != c.bucket_expiry)
      KT_FAIL(t, "clock %#lx delta %ld: bucket %u expiry %#lx, expected %u %#lx", c.clock, c.delta, idx,
              bucket_expiry, c.idx, c.bucket_expiry);
  }
}

// Filing a timer on a wheel: its bucket index in the flags, the bitmap bit,
// the earliest expiry; deleting the bucket's last timer clears the bit.
static void t_filing_and_removal(struct ktest *t) {
  static struct fired_timer a, b;
  fired_init(&a);
  fired_init(&b);
  private_wheel w;
  struct timer_wheel_base *base = &private_wheel::base;
  unsigned long now = jiffies;
  KT_EXPECT_EQ(t, base->earliest_expiry, now + WHEEL_NEXT_MAX_DELTA);
  KT_EXPECT_EQ(t, timer_wheel_next_expiry(), base->earliest_expiry);
  a.timer.expires = now + 1;
  add_timer(&a.timer);
  KT_EXPECT_TRUE(t, timer_pending(&a.timer));
  unsigned int idx = timer_bucket_index(&a.timer);
  KT_EXPECT_EQ(t, idx, (unsigned int)((now + 2) & 63));
  KT_EXPECT_EQ(t, base->earliest_expiry, now + 2);
  KT_EXPECT_TRUE(t, base->has_timers);
  KT_EXPECT_TRUE(t, test_bit(idx, base->bucket_bitmap));
  // A second timer in the same bucket: deleting one keeps the bit.
  b.timer.expires = now + 1;
  add_timer(&b.timer);
  KT_EXPECT_EQ(t, del_timer(&a.timer), 1);
  KT_EXPECT_TRUE(t, a.timer.bucket_link.next == WT_POISON);
  KT_EXPECT_FALSE(t, timer_pending(&a.timer));
  KT_EXPECT_TRUE(t, test_bit(idx, base->bucket_bitmap));
  KT_EXPECT_FALSE(t, base->recompute_earliest);
  KT_EXPECT_EQ(t, del_timer(&b.timer), 1);
  KT_EXPECT_FALSE(t, test_bit(idx, base->bucket_bitmap));
  KT_EXPECT_TRUE(t, base->recompute_earliest);
  KT_EXPECT_EQ(t, del_timer(&b.timer), 0);
}

// Re-arming results: mod_timer, mod_timer_pending and timer_reduce.
static void t_rearm_results(struct ktest *t) {
  static struct fired_timer a;
  fired_init(&a);
  private_wheel w;
  unsigned long now = jiffies;
  KT_EXPECT_EQ(t, mod_timer_pending(&a.timer, now + 10), 0);  // idle: nothing armed
  KT_EXPECT_FALSE(t, timer_pending(&a.timer));
  KT_EXPECT_EQ(t, mod_timer(&a.timer, now + 100), 0);
  KT_EXPECT_TRUE(t, timer_pending(&a.timer));
  unsigned int idx = timer_bucket_index(&a.timer);  // level 1, bucket expiry now + 104 or so
  KT_EXPECT_EQ(t, mod_timer(&a.timer, now + 100), 1);  // the same expiry: nothing changes
  KT_EXPECT_EQ(t, timer_bucket_index(&a.timer), idx);
  // A new expiry in the same level-1 bucket is only stored.
  unsigned long same_bucket = 0, bucket_expiry;
  for (unsigned long x = now + 93; x <= now + 107 && !same_bucket; x++)
    if (x != now + 100 && wheel_bucket_for(x, now, &bucket_expiry) == idx) same_bucket = x;
  KT_ASSERT_NE(t, same_bucket, 0ul);
  KT_EXPECT_EQ(t, mod_timer(&a.timer, same_bucket), 1);
  KT_EXPECT_EQ(t, a.timer.expires, same_bucket);
  KT_EXPECT_EQ(t, timer_bucket_index(&a.timer), idx);
  KT_EXPECT_EQ(t, mod_timer(&a.timer, now + 100), 1);
  KT_EXPECT_EQ(t, timer_reduce(&a.timer, now + 200), 1);  // later: kept
  KT_EXPECT_EQ(t, a.timer.expires, now + 100);
  KT_EXPECT_EQ(t, timer_reduce(&a.timer, now + 5), 1);  // earlier: moved
  KT_EXPECT_EQ(t, a.timer.expires, now + 5);
  KT_EXPECT_EQ(t, timer_bucket_index(&a.timer), (unsigned int)((now + 6) & 63));
  KT_EXPECT_EQ(t, mod_timer_pending(&a.timer, now + 7), 1);
  KT_EXPECT_EQ(t, a.timer.expires, now + 7);
  KT_EXPECT_EQ(t, del_timer(&a.timer), 1);
  KT_EXPECT_EQ(t, timer_reduce(&a.timer, now + 3), 0);  // not pending: armed like mod_timer
  KT_EXPECT_TRUE(t, timer_pending(&a.timer));
  KT_EXPECT_EQ(t, del_timer(&a.timer), 1);
}

// Expiry across the wrap of the 32-bit jiffies: timers before and after
// it, one in level 1 and one already due run in order, never before their
// expiry and at most one granule late; the callback sees itself running.
static void t_expiry_across_the_wrap(struct ktest *t) {
  static struct fired_timer timers[4];
  static const struct {
    unsigned long expires;
    unsigned long latest;
  } due[] = {
      {0xfffffffa, 0xfffffffb},
      {0x00000005, 0x00000006},
      {0x00000100, 0x00000108},
      {0xffffffe0, 0xfffffff0},  // already past when armed
  };
  static unsigned long fired_at[4];
  static int runs[4], try_del[4];
  {
    private_wheel w(0xfffffff0);
    for (unsigned int i = 0; i < 4; i++) {
      fired_init(&timers[i]);
      timers[i].timer.expires = due[i].expires;
      add_timer(&timers[i].timer);
    }
    for (unsigned long j = 0xfffffff0; j != 0x200; j++) {
      jiffies_64 = (jiffies_64 & ~0xffffffffull) | j;
      timer_wheel_run_due(&private_wheel::base);
    }
    for (unsigned int i = 0; i < 4; i++) {
      fired_at[i] = timers[i].fired_at;
      runs[i] = timers[i].runs;
      try_del[i] = timers[i].try_del_result;
    }
  }
  for (unsigned int i = 0; i < 4; i++) {
    KT_EXPECT_EQ(t, runs[i], 1);
    KT_EXPECT_EQ(t, try_del[i], -1);
    unsigned long earliest = i == 3 ? 0xfffffff0 : due[i].expires;
    if (time_before(fired_at[i], earliest) || time_after(fired_at[i], due[i].latest))
      KT_FAIL(t, "timer %u due %#lx ran at %#lx", i, due[i].expires, fired_at[i]);
  }
}

namespace {
void expect_add_pending(void *arg) { add_timer((struct wheel_timer *)arg); }
void expect_add_without_callback(void *arg) { add_timer_on((struct wheel_timer *)arg, 0); }
} // namespace

// Arming a pending timer, or one without a callback, is fatal.
static void t_misuse_is_fatal(struct ktest *t) {
  static struct wheel_timer timer;
  init_timer_key(&timer, noop_timer, 0, nullptr, nullptr);
  KT_ASSERT_EQ(t, mod_timer(&timer, jiffies + 1000), 0);
  KT_EXPECT_TRUE(t, ktest_expect_trap(-1, expect_add_pending, &timer, nullptr));
  KT_EXPECT_EQ(t, del_timer(&timer), 1);
  static struct wheel_timer bare;
  init_timer_key(&bare, nullptr, 0, nullptr, nullptr);
  KT_EXPECT_TRUE(t, ktest_expect_trap(-1, expect_add_without_callback, &bare, nullptr));
  KT_EXPECT_FALSE(t, timer_pending(&bare));
}

// Rounding to whole seconds: 24 down, 25 up, the forced-up variants, and a
// rounded value that is not in the future.
static void t_round_jiffies(struct ktest *t) {
  unsigned long flags;
  local_irq_save(flags);
  unsigned long j0 = jiffies;
  unsigned long second = (j0 / HZ + 2) * HZ;  // a whole second in the future
  KT_EXPECT_EQ(t, round_jiffies(second + 24), second);
  KT_EXPECT_EQ(t, round_jiffies(second + 25), second + HZ);
  KT_EXPECT_EQ(t, round_jiffies_up(second + 1), second + HZ);
  KT_EXPECT_EQ(t, round_jiffies_up(second), second + HZ);  // forced up even when whole
  KT_EXPECT_EQ(t, __round_jiffies(second + 20, 1), second - 3);  // the processor's skew
  unsigned long past = j0 - j0 % HZ + 10;  // rounds down to a second not after jiffies
  KT_EXPECT_EQ(t, round_jiffies(past), past);
  unsigned long rel = second + 24 - j0;
  KT_EXPECT_EQ(t, round_jiffies_relative(rel), second - j0);
  local_irq_restore(flags);
}

// A callback that leaves the context word changed is reported once and the
// word put back.
static void t_preempt_leak_repaired(struct ktest *t) {
  static char buf[2048];
  static struct ktest_capture cap;
  static struct wheel_timer leaky;
  init_timer_key(&leaky, [](struct wheel_timer *) { __preempt_count += 1; }, WT_IRQSAFE, nullptr, nullptr);
  u32 before;
  ktest_capture_begin(&cap, buf, sizeof(buf));
  {
    private_wheel w;
    before = __preempt_count;
    leaky.expires = jiffies;
    add_timer(&leaky);
    jiffies_64++;
    timer_wheel_run_due(&private_wheel::base);
    // Bit 31 is left out: a tick meanwhile may ask for a reschedule.
    KT_EXPECT_EQ(t, __preempt_count & ~PREEMPT_NEED_RESCHED, before & ~PREEMPT_NEED_RESCHED);
  }
  ktest_capture_end(&cap);
  KT_EXPECT_TRUE(t, strstr(buf, "timer: ") && strstr(buf, " preempt leak: 00000000 -> 00000001"));
}

// ---- the live wheel ------------------------------------------------------------------

namespace {

struct sleeper_record {
  long timeout;
  long result;
  unsigned long slept;
  bool done;
};

int timeout_sleeper_body(void *arg) {
  auto *r = (struct sleeper_record *)arg;
  unsigned long j0 = jiffies;
  r->result = schedule_timeout_uninterruptible(r->timeout);
  r->slept = jiffies - j0;
  WRITE_ONCE(r->done, true);
  do_exit(0);
}

} // namespace

// A time-out sleeper leaves the run queue and is woken by its wheel timer,
// not by watching jiffies: while it sleeps it is off the queue.
static void t_timeout_sleeper_off_the_queue(struct ktest *t) {
  static struct sleeper_record r;
  r = {20, -1, 0, false};
  struct task_struct *p = task_test::build(0, timeout_sleeper_body, &r);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  task_ref_get(p);
  sched_start_new_task(p);
  unsigned long end = jiffies + 5;
  bool seen_asleep = false;
  while (!READ_ONCE(r.done) && time_before(jiffies, end)) {
    schedule();
    if (READ_ONCE(p->state) == TASK_UNINTERRUPTIBLE && READ_ONCE(p->queued_state) == 0) seen_asleep = true;
  }
  KT_EXPECT_TRUE(t, seen_asleep);
  task_test::wait_dead(p);
  task_ref_put(p);
  KT_EXPECT_EQ(t, r.result, 0l);
  KT_EXPECT_GE(t, r.slept, 20ul);
}

// A live timer never runs before its expiry; deleting a pending one
// before that keeps it from running.
static void t_live_timer(struct ktest *t) {
  static struct fired_timer a, b;
  fired_init(&a, 0);
  fired_init(&b, 0);
  unsigned long j0 = jiffies;
  a.timer.expires = j0 + 3;
  add_timer(&a.timer);
  KT_EXPECT_EQ(t, mod_timer(&b.timer, j0 + 2), 0);
  KT_EXPECT_EQ(t, del_timer(&b.timer), 1);
  while (!READ_ONCE(a.runs) && time_before(jiffies, j0 + 100)) schedule();
  KT_EXPECT_EQ(t, a.runs, 1);
  KT_EXPECT_GE(t, a.fired_at - j0, 3ul);
  KT_EXPECT_EQ(t, a.try_del_result, -1);
  KT_EXPECT_EQ(t, b.runs, 0);
  KT_EXPECT_FALSE(t, timer_pending(&a.timer));
}

// Millisecond sleeps: 0 still sleeps a tick, 11 its two ticks rounded up
// plus the part of the current one; an interruptible sleep with a signal pending returns
// at once with the time left.
static void t_msleep(struct ktest *t) {
  unsigned long j0 = jiffies;
  msleep(0);
  KT_EXPECT_GE(t, jiffies - j0, 1ul);
  j0 = jiffies;
  msleep(11);
  KT_EXPECT_GE(t, jiffies - j0, 3ul);
  struct task_struct *cur = current_task;
  // "At once" is within a tick: a loaded host can stall the guest for a
  // few, so the call is made again (up to five times) until one returned
  // within the tick; a sleep that waited never does.
  unsigned long took = 0;
  for (int round = 0; round < 5; round++) {
    set_task_thread_flag(cur, TIF_SIGPENDING);
    j0 = jiffies;
    unsigned long left = msleep_interruptible(50);
    took = jiffies - j0;
    clear_task_thread_flag(cur, TIF_SIGPENDING);
    KT_EXPECT_EQ(t, left, 60ul);
    if (took <= 1) break;
  }
  KT_EXPECT_LE(t, took, 1ul);
  j0 = jiffies;
  KT_EXPECT_EQ(t, msleep_interruptible(20), 0ul);
  KT_EXPECT_GE(t, jiffies - j0, 2ul);
  // A time-out of 0 ticks in an uninterruptible sleep lasts until the next tick.
  j0 = jiffies;
  KT_EXPECT_EQ(t, schedule_timeout_uninterruptible(0), 0l);
  KT_EXPECT_GE(t, jiffies - j0, 1ul);
}

static const struct ktest_case timer_wheel_cases[] = {
    KTEST_CASE(t_bucket_choice),      KTEST_CASE(t_filing_and_removal),
    KTEST_CASE(t_rearm_results),      KTEST_CASE(t_expiry_across_the_wrap),
    KTEST_CASE(t_misuse_is_fatal),    KTEST_CASE(t_round_jiffies),
    KTEST_CASE(t_preempt_leak_repaired), KTEST_CASE(t_timeout_sleeper_off_the_queue),
    KTEST_CASE(t_live_timer),         KTEST_CASE(t_msleep),
};
KTEST_SUITE(timer_wheel, timer_wheel_cases);
KTEST_TIMING(timer_wheel);
