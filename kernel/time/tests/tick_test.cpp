// The running tick: the local APIC timer carries it with the global device
// as broadcast device, or (without it) the PIT is the tick device; jiffies
// advance HZ times per second of emulated time (counted against the PIT's
// own channel 2 and against the time-stamp counter), the PIT's counter read
// and its shutdown.
#include "nolvo/kernel.h"
#include "nolvo/clockchips.h"
#include "nolvo/i8253.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/spinlock.h"
#include "nolvo/tick.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/timer.h"
#include "nolvo/x86/processor.h"

namespace {

constexpr u16 port_b = 0x61;         // bit 0 channel-2 gate, bit 1 speaker, bit 5 channel-2 output
constexpr u8 ch2_mode0 = 0xb0;       // channel 2, low then high byte, mode 0, binary

inline u64 rdtsc() {
  u64 v;
  __asm__ __volatile__("rdtsc" : "=A"(v));
  return v;
}

// Starts channel 2 counting `count` PIT clocks (gate on, speaker off); its
// output rises when they have passed.
void ch2_start(u16 count) {
  outb((u8)((inb(port_b) & ~0x02) | 0x01), port_b);
  outb(ch2_mode0, PIT_MODE);
  outb(count & 0xff, PIT_CH2);
  outb(count >> 8, PIT_CH2);
}
bool ch2_done() { return inb(port_b) & 0x20; }
void ch2_wait() {
  while (!ch2_done()) cpu_relax();
}

// Waits for the next tick and returns its jiffies value.
unsigned long next_tick_edge() {
  unsigned long j = jiffies;
  while (jiffies == j) cpu_relax();
  return jiffies;
}

// Without the HPET and the local APIC timer the PIT carries the tick.
bool pit_carries_tick() { return tick_slot_get()->device == &i8253_clockevent; }

} // namespace

static void t_pit_is_the_tick_device(struct ktest *t) {
  if (!pit_carries_tick()) {
    ktest_note("the PIT does not carry the tick: this PIT case runs with \"acpi=off noapictimer\"");
    return;
  }
  struct tick_slot *slot = tick_slot_get();
  KT_ASSERT_TRUE(t, slot->device == &i8253_clockevent);
  KT_EXPECT_TRUE(t, global_clock_event == &i8253_clockevent);
  KT_EXPECT_EQ(t, (int)slot->mode, (int)tick_mode::periodic);
  KT_EXPECT_EQ(t, (int)i8253_clockevent.state, (int)ce_state::periodic);
  KT_EXPECT_TRUE(t, i8253_clockevent.event_handler == tick_periodic_event_handler);
  KT_EXPECT_EQ(t, i8253_clockevent.caps, CE_PERIODIC | CE_ONESHOT);
  KT_EXPECT_STREQ(t, i8253_clockevent.name, "pit");
  KT_EXPECT_EQ(t, tick_keeper_cpu, 0);
  KT_EXPECT_EQ(t, tick_interval_ns, 10000000ll);
  // 0xf and 0x7fff PIT clocks, in ns.
  KT_EXPECT_GE(t, i8253_clockevent.min_delta_ns, 12571ull);
  KT_EXPECT_LE(t, i8253_clockevent.min_delta_ns, 12573ull);
  KT_EXPECT_GE(t, i8253_clockevent.max_delta_ns, 27461000ull);
  KT_EXPECT_LE(t, i8253_clockevent.max_delta_ns, 27462000ull);
}

// Channel 0 is programmed as a rate generator (mode 2, two-byte access)
// counting 11932 clocks per tick: its status says so, and its count never
// leaves 1..11932.
static void t_pit_programming(struct ktest *t) {
  if (!pit_carries_tick()) {
    ktest_note("the PIT does not carry the tick: this PIT case runs with \"acpi=off noapictimer\"");
    return;
  }
  unsigned long flags = arch_local_irq_save();
  outb(0xe2, PIT_MODE);  // read back: status only, channel 0
  u8 status = inb(PIT_CH0);
  arch_local_irq_restore(flags);
  KT_EXPECT_EQ(t, status & 0x3f, 0x34);

  // Samples land wherever the emulator happens to run, so sample until both
  // ends of the count were seen (or for long enough that they must have been).
  unsigned int lo = 0xffff, hi = 0;
  unsigned long j0 = jiffies;
  while (jiffies - j0 < 3 || ((lo > 200 || hi < PIT_LATCH - 200) && jiffies - j0 < 300)) {
    flags = arch_local_irq_save();
    outb(0x00, PIT_MODE);
    unsigned int n = inb(PIT_CH0);
    n |= (unsigned int)inb(PIT_CH0) << 8;
    arch_local_irq_restore(flags);
    lo = min(lo, n);
    hi = max(hi, n);
  }
  KT_EXPECT_GE(t, lo, 1u);
  KT_EXPECT_LE(t, hi, PIT_LATCH);
  KT_EXPECT_GE(t, hi, PIT_LATCH - 200);
  KT_EXPECT_LE(t, lo, 200u);
}

// Channel 2 runs from the same 1193182 Hz clock as the tick.  Started right
// after a tick and run for 4.5 tick periods (4.5 x 11932 clocks), it sees
// exactly four more ticks; half a period of margin on either side.  A loaded
// host can stall the emulator inside a round (ticks merge, or pile up between
// the edge and the channel's start), so rounds go on (up to 60) until ten were
// exact; a period too short or too long is never exact.
static void t_ticks_counted_against_the_pit(struct ktest *t) {
  constexpr u16 window = PIT_LATCH * 9 / 2;
  constexpr int wanted = 10, max_rounds = 60;
  int exact = 0, rounds = 0, noted = 0;
  while (exact < wanted && rounds < max_rounds) {
    unsigned long j0 = next_tick_edge();
    ch2_start(window);
    ch2_wait();
    unsigned long ticks = jiffies - j0;
    rounds++;
    if (ticks == 4)
      exact++;
    else if (noted++ < 5)
      ktest_note("round %d: %lu ticks in 4.5 periods", rounds, ticks);
  }
  KT_EXPECT_EQ(t, exact, wanted);
}

// The time-stamp counter's rate is measured against channel 2 over ten
// full counts (about 0.55 s); 100 ticks must then take one second of it.
static void t_hundred_ticks_per_second(struct ktest *t) {
  u64 tsc_sum = 0;
  for (int i = 0; i < 10; i++) {
    ch2_start(0xffff);
    u64 a = rdtsc();
    ch2_wait();
    tsc_sum += rdtsc() - a;
  }
  // TSC cycles per second: tsc_sum over 10 x 65535 PIT clocks.
  u64 tsc_hz = tsc_sum * PIT_TICK_RATE / (10ull * 0xffff);

  unsigned long j0 = next_tick_edge();
  u64 a = rdtsc();
  while (jiffies - j0 < HZ) cpu_relax();
  u64 elapsed = rdtsc() - a;
  // Within 10 % of one second: a wrong divisor or tick rate is far outside,
  // while a loaded host can stretch the emulator's clocks by a few percent.
  KT_EXPECT_GE(t, elapsed * 100, tsc_hz * 90);
  KT_EXPECT_LE(t, elapsed * 100, tsc_hz * 110);
  KT_EXPECT_EQ(t, (u32)jiffies_64, (u32)jiffies);
}

static u8 cmos_seconds() {
  for (;;) {
    outb(0x0a, 0x70);
    if (inb(0x71) & 0x80) continue;  // an update is in progress
    outb(0x00, 0x70);
    return inb(0x71);
  }
}

// Against the host's clock (the emulated CMOS clock follows it): two whole
// seconds hold 200 ticks, give or take 10 %.
static void t_ticks_against_the_wall_clock(struct ktest *t) {
  u8 s = cmos_seconds();
  while (cmos_seconds() == s) cpu_relax();
  unsigned long j0 = jiffies;
  for (int n = 0; n < 2; n++) {
    s = cmos_seconds();
    while (cmos_seconds() == s) cpu_relax();
  }
  unsigned long ticks = jiffies - j0;
  KT_EXPECT_GE(t, ticks, 180ul);
  KT_EXPECT_LE(t, ticks, 220ul);
}

// ---- the PIT's counter ----------------------------------------------------------

static void t_counter_never_runs_backwards(struct ktest *t) {
  // Counts 5000 then 6000 within one tick: both at the position of 5000.
  u64 p1 = pit_clocksource_position(1000, 5000);
  u64 p2 = pit_clocksource_position(1000, 6000);
  KT_EXPECT_EQ(t, p1, 1000ull * PIT_LATCH + PIT_LATCH - 1 - 5000);
  KT_EXPECT_EQ(t, p2, p1);
  KT_EXPECT_EQ(t, pit_clocksource_position(1000, 4000), p1 + 1000);
  // The next tick may start high again.
  KT_EXPECT_EQ(t, pit_clocksource_position(1001, 11000), 1001ull * PIT_LATCH + PIT_LATCH - 1 - 11000);
  // The product is taken in 32 bits.
  KT_EXPECT_EQ(t, pit_clocksource_position(0x80000000u, 11931), (u64)(u32)(0x80000000u * PIT_LATCH));

  // Live reads across several ticks only go forward.
  u64 prev = pit_clocksource_read();
  unsigned long j0 = jiffies;
  int backwards = 0;
  while (jiffies - j0 < 5) {
    u64 now = pit_clocksource_read();
    if (now < prev) backwards++;
    prev = now;
  }
  KT_EXPECT_EQ(t, backwards, 0);
}

static u16 latch_channel0() {
  outb(0x00, PIT_MODE);
  u16 v = inb(PIT_CH0);
  return v | (u16)(inb(PIT_CH0) << 8);
}

static void t_counter_repairs_lost_programming(struct ktest *t) {
  unsigned long flags = arch_local_irq_save();
  // Someone loaded the largest count into channel 0.  It reads 0 until
  // the channel's first clock (0x10000 is held as 0): wait for that, as a
  // guest whose clock counts instructions reads it at once.
  outb(0x34, PIT_MODE);
  outb(0, PIT_CH0);
  outb(0, PIT_CH0);
  while (latch_channel0() == 0) cpu_relax();
  pit_clocksource_position(0xdeadbeef, 0);  // forget the last read
  u32 j = (u32)jiffies;
  u64 pos = pit_clocksource_read();
  u16 after = latch_channel0();
  arch_local_irq_restore(flags);
  // Read as count 11931, and the channel is back at 11932 per tick.
  KT_EXPECT_EQ(t, pos, (u64)(u32)(j * PIT_LATCH));
  KT_EXPECT_LE(t, after, (u16)PIT_LATCH);
  unsigned long j0 = jiffies;
  ch2_start(PIT_LATCH * 5);
  ch2_wait();
  KT_EXPECT_GE(t, jiffies - j0, 4ul);
}

// ---- shutting the PIT down ------------------------------------------------------------

static unsigned long ticks_in_five_periods() {
  unsigned long j0 = jiffies;
  ch2_start(PIT_LATCH * 5);
  ch2_wait();
  return jiffies - j0;
}

static void t_pit_shutdown(struct ktest *t) {
  if (!pit_carries_tick()) {
    ktest_note("the PIT does not carry the tick: this PIT case runs with \"acpi=off noapictimer\"");
    return;
  }
  // A device that was never started: nothing is written, ticks go on.
  struct clockevent_device idle = i8253_clockevent;
  idle.state = ce_state::detached;
  KT_EXPECT_EQ(t, idle.to_shutdown(&idle), 0);
  KT_EXPECT_GE(t, ticks_in_five_periods(), 4ul);
  idle.state = ce_state::shutdown;
  KT_EXPECT_EQ(t, idle.to_shutdown(&idle), 0);
  KT_EXPECT_GE(t, ticks_in_five_periods(), 4ul);

  // A running one stops; periodic mode starts it again.
  struct clockevent_device running = i8253_clockevent;
  KT_ASSERT_EQ(t, (int)running.state, (int)ce_state::periodic);
  unsigned long flags = arch_local_irq_save();
  running.to_shutdown(&running);
  arch_local_irq_restore(flags);
  KT_EXPECT_LE(t, ticks_in_five_periods(), 1ul);
  flags = arch_local_irq_save();
  i8253_clockevent.to_periodic(&i8253_clockevent);
  arch_local_irq_restore(flags);
  KT_EXPECT_GE(t, ticks_in_five_periods(), 4ul);
}

// ---- the tick and the scheduler ------------------------------------------------------

static volatile int busy_stop;
static volatile unsigned long busy_rounds[2];

// Never sleeps: it gives the processor up only when a reschedule is due.
static int busy_task(void *arg) {
  int i = (int)(long)arg;
  while (!busy_stop) {
    busy_rounds[i]++;
    _cond_resched();
  }
  return 0;
}

static bool resched_after_tick() {
  unsigned long flags = arch_local_irq_save();
  clear_task_thread_flag(current_task, TIF_NEED_RESCHED);
  __preempt_count |= PREEMPT_NEED_RESCHED;
  arch_local_irq_restore(flags);
  next_tick_edge();
  return test_task_thread_flag(current_task, TIF_NEED_RESCHED) &&
         !(__preempt_count & PREEMPT_NEED_RESCHED);
}

static void t_tick_preempts_busy_tasks(struct ktest *t) {
  // Once the tasks that wait for the processor had it (and went to sleep),
  // the running task keeps it across ticks.  A task woken meanwhile (such
  // as the worker of a timed job of the clocksources) gets its turn first.
  bool kept = false;
  for (int i = 0; i < 5 && !kept; i++) {
    schedule();
    kept = !resched_after_tick();
  }
  KT_EXPECT_TRUE(t, kept);

  // Two tasks that never sleep share the processor with this one.
  busy_stop = 0;
  busy_rounds[0] = busy_rounds[1] = 0;
  struct task_struct *tasks[2];
  for (long i = 0; i < 2; i++) {
    long nr = spawn_kernel_task(busy_task, (void *)i, CLONE_SHARE_FS);
    tasks[i] = nr > 0 ? task_lookup_in_own_ns_get((int)nr) : nullptr;
    if (!tasks[i]) {
      busy_stop = 1;  // a first task already started ends
      KT_FAIL(t, "task %ld: %ld", i, nr);
      return;
    }
  }
  // With others waiting, the next tick asks for a reschedule.
  KT_EXPECT_TRUE(t, resched_after_tick());
  unsigned long j0 = jiffies;
  unsigned long mine = 0;
  while (jiffies - j0 < 30) {
    mine++;
    _cond_resched();
  }
  busy_stop = 1;
  for (struct task_struct *p : tasks) {
    while (READ_ONCE(p->state) != TASK_DEAD || p->kernel_stack) schedule();
  }
  KT_EXPECT_GT(t, busy_rounds[0], 0ul);
  KT_EXPECT_GT(t, busy_rounds[1], 0ul);
  KT_EXPECT_GT(t, mine, 0ul);
  // Both were taken off the processor by ticks, several times each.
  for (struct task_struct *p : tasks) {
    KT_EXPECT_GE(t, p->involuntary_switches, 3ul);
    task_ref_put(p);
  }
}

// With the local APIC timer the tick moves to it, and the global device
// (the HPET, or the PIT under "acpi=off") stays behind as the broadcast
// device, shut down until an idle state that stops the local timer asks
// for it.  A timer without ARAT is marked as stopping in idle.
static void t_local_timer_carries_the_tick(struct ktest *t) {
  struct clockevent_device *dev = tick_slot_get()->device;
  KT_ASSERT_TRUE(t, dev != nullptr && global_clock_event != nullptr);
  if (!lapic_clockevent.name) {
    ktest_note("no local APIC timer (\"noapictimer\"): the global device carries the tick");
    KT_EXPECT_TRUE(t, dev == global_clock_event);
    return;
  }
  KT_ASSERT_TRUE(t, dev == &lapic_clockevent);
  KT_EXPECT_STREQ(t, dev->name, "lapic");
  KT_EXPECT_EQ(t, (int)tick_slot_get()->mode, (int)tick_mode::periodic);
  KT_EXPECT_EQ(t, (dev->caps & CE_STOPS_IN_IDLE) != 0, !boot_cpu_has(X86_FEATURE_ARAT));
  KT_EXPECT_TRUE(t, bc_get_device()->device == global_clock_event);
  KT_EXPECT_STREQ(t, global_clock_event->name, is_hpet_enabled() ? "hpet" : "pit");
  KT_EXPECT_EQ(t, (int)global_clock_event->state, (int)ce_state::shutdown);
  KT_EXPECT_EQ(t, bc_get_mask()[0], 0ul);
  // Ticks go on from the local timer.
  unsigned long j = jiffies;
  next_tick_edge();
  next_tick_edge();
  KT_EXPECT_GE(t, jiffies - j, 2ul);
}

static const struct ktest_case tick_cases[] = {
    KTEST_CASE(t_local_timer_carries_the_tick),
    KTEST_CASE(t_pit_is_the_tick_device),
    KTEST_CASE(t_pit_programming),
    KTEST_CASE(t_ticks_counted_against_the_pit),
    KTEST_CASE(t_hundred_ticks_per_second),
    KTEST_CASE(t_ticks_against_the_wall_clock),
    KTEST_CASE(t_counter_never_runs_backwards),
    KTEST_CASE(t_counter_repairs_lost_programming),
    KTEST_CASE(t_pit_shutdown),
    KTEST_CASE(t_tick_preempts_busy_tasks),
};
KTEST_SUITE(tick, tick_cases);
KTEST_CONFIG(tick, "noacpi", "", "acpi=off noapictimer");
KTEST_CONFIG(tick, "lapic-noacpi", "", "acpi=off");
KTEST_TIMING(tick);
