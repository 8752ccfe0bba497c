// The clock data of the shared data page: what one publication writes
// with and without a user-readable counter, the carries of the monotonic
// and boot-time entries, the sequence counters, and the zone, which lies
// outside the sequence protocol.
#include "nolvo/kernel.h"
#include "nolvo/clocksource.h"
#include "nolvo/hrtimer.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"
#include "nolvo/vdso_time.h"
#include "../timekeeping_internal.h"

namespace {

constexpr u64 NS = 1000000000ULL;

// Publishes tk with interrupts off (the tick publishes too) and gives the
// records as they were right after; the live page is put back.
struct publication {
  struct vdso_clock_data before[VDSO_RECORDS], after[VDSO_RECORDS];
  publication(struct tk_state *tk, u8 fill) {
    struct vdso_clock_data *d = vdso_clock_records();
    unsigned long flags;
    local_irq_save(flags);
    struct vdso_clock_data live[VDSO_RECORDS];
    memcpy(live, d, sizeof(live));
    memset(d, fill, sizeof(live));
    d[0].seq = d[1].seq = 10;
    memcpy(before, d, sizeof(before));
    vdso_publish(tk);
    memcpy(after, d, sizeof(after));
    memcpy(d, live, sizeof(live));
    local_irq_restore(flags);
  }
};

struct tk_state sample(struct clocksource *cs) {
  struct tk_state tk = {};
  tk.mono = {cs, 0xffffffffffULL, 0x1234, 3000, 8, (700000000ULL << 8), 0, 0};
  tk.raw = {cs, 0xffffffffffULL, 0x5678, 3001, 10, (123ULL << 10), 0, 0};
  tk.wall_sec = 1000;
  tk.wall_to_mono = {-900, 400000000};  // monotonic 100.7 s + 0.4 s: carries
  tk.mono_to_boot = {5, 950000000};     // boot time carries again
  tk.tai_seconds = 37;
  tk.raw_seconds = 55;
  return tk;
}

} // namespace

// A counter user mode can read: every entry of the table, each conversion.
static void t_publish_with_counter(struct ktest *t) {
  struct clocksource cs = {};
  cs.vdso_mode = 1;
  struct tk_state tk = sample(&cs);
  publication p(&tk, 0xa5);
  const struct vdso_clock_data *d = p.after;
  const struct vdso_base_time *b = d[0].clock_base_time;
  for (int r = 0; r < VDSO_RECORDS; r++) {
    KT_EXPECT_EQ(t, d[r].seq, 12u);
    KT_EXPECT_EQ(t, d[r].counter_mode, 1);
  }
  KT_EXPECT_TRUE(t, d[0].last_cycles == 0x1234 && d[0].mask == 0xffffffffffULL && d[0].mult == 3000 && d[0].shift == 8);
  KT_EXPECT_TRUE(t, d[1].last_cycles == 0x5678 && d[1].mult == 3001 && d[1].shift == 10);
  static const struct {
    int record, clock;
    u64 sec, ns;
  } want[] = {
      {0, CLOCK_REALTIME, 1000, 700000000ULL << 8},
      {0, CLOCK_MONOTONIC, 101, 100000000ULL << 8},
      {0, CLOCK_REALTIME_COARSE, 1000, 700000000ULL},
      {0, CLOCK_MONOTONIC_COARSE, 101, 100000000ULL},
      {0, CLOCK_BOOTTIME, 107, 50000000ULL << 8},
      {0, CLOCK_TAI, 1037, 700000000ULL << 8},
      {1, CLOCK_MONOTONIC_RAW, 55, 123ULL << 10},
  };
  for (const auto &w : want) {
    const struct vdso_base_time &e = p.after[w.record].clock_base_time[w.clock];
    if (!KT_EXPECT_TRUE(t, e.sec == w.sec && e.ns == w.ns))
      ktest_note("record %d clock %d: %llu %llu", w.record, w.clock, e.sec, e.ns);
  }
  // Unused entries keep what they held.
  KT_EXPECT_MEMEQ(t, &b[2], &p.before[0].clock_base_time[2], 2 * sizeof(*b));
  KT_EXPECT_MEMEQ(t, &d[1].clock_base_time[0], &p.before[1].clock_base_time[0], sizeof(*b));
  KT_EXPECT_EQ(t, d[0].resolution_ns, (u32)hrtimer_resolution);
  // The zone is not the publication's.
  KT_EXPECT_EQ(t, d[0].tz_minuteswest, p.before[0].tz_minuteswest);
}

// A counter user mode cannot read (the jiffies clocksource at boot): only
// the coarse entries, CLOCK_REALTIME, the resolution and the mode change.
static void t_publish_without_counter(struct ktest *t) {
  struct clocksource cs = {};
  cs.vdso_mode = 0;
  struct tk_state tk = sample(&cs);
  publication p(&tk, 0x5a);
  const struct vdso_clock_data *d = p.after, *old = p.before;
  KT_EXPECT_TRUE(t, d[0].seq == 12 && d[1].seq == 12);
  KT_EXPECT_TRUE(t, d[0].counter_mode == 0 && d[1].counter_mode == 0);
  KT_EXPECT_EQ(t, d[0].clock_base_time[CLOCK_REALTIME].sec, 1000ULL);
  KT_EXPECT_EQ(t, d[0].clock_base_time[CLOCK_MONOTONIC_COARSE].sec, 101ULL);
  KT_EXPECT_EQ(t, d[0].clock_base_time[CLOCK_REALTIME_COARSE].ns, 700000000ULL);
  KT_EXPECT_EQ(t, d[0].resolution_ns, (u32)hrtimer_resolution);
  KT_EXPECT_MEMEQ(t, &d[0].last_cycles, &old[0].last_cycles, 24);
  KT_EXPECT_MEMEQ(t, &d[1].last_cycles, &old[1].last_cycles, 24);
  static const int kept[] = {CLOCK_MONOTONIC, CLOCK_BOOTTIME, CLOCK_TAI};
  for (int c : kept) KT_EXPECT_MEMEQ(t, &d[0].clock_base_time[c], &old[0].clock_base_time[c], 16);
  KT_EXPECT_MEMEQ(t, &d[1].clock_base_time[CLOCK_MONOTONIC_RAW], &old[1].clock_base_time[CLOCK_MONOTONIC_RAW], 16);
}

// The live page: after each tick both counters are even and have grown by
// a multiple of 2; the resolution is the high-resolution timers' (1 after
// the switch, else the tick).
static void t_live_page(struct ktest *t) {
  const struct vdso_clock_data *d = vdso_clock_records();
  u32 s0 = READ_ONCE(d[0].seq);
  unsigned long j = jiffies;
  // Two publications at least: a host that holds the guest back may bring
  // several ticks in one update, so wait on the counter (for up to a second)
  // rather than on a number of ticks.
  while ((READ_ONCE(d[0].seq) - s0 < 4 || jiffies - j < 3) && jiffies - j < 100) __asm__ __volatile__("pause");
  unsigned long flags;
  local_irq_save(flags);
  u32 s1 = d[0].seq, r1 = d[1].seq;
  local_irq_restore(flags);
  KT_EXPECT_TRUE(t, !(s1 & 1) && !(r1 & 1) && s1 == r1);
  KT_EXPECT_GE(t, s1 - s0, 4u);
  KT_EXPECT_EQ(t, (s1 - s0) % 2, 0u);
  // The switch to high-resolution timers may come after the last
  // publication: the page carries the new resolution from the next one.
  u32 res, hres;
  local_irq_save(flags);
  res = d[0].resolution_ns, hres = (u32)hrtimer_resolution;
  local_irq_restore(flags);
  if (res != hres) {
    u32 s2 = READ_ONCE(d[0].seq);
    unsigned long j2 = jiffies;
    while (READ_ONCE(d[0].seq) - s2 < 2 && jiffies - j2 < 100) __asm__ __volatile__("pause");
    local_irq_save(flags);
    res = d[0].resolution_ns, hres = (u32)hrtimer_resolution;
    local_irq_restore(flags);
  }
  KT_EXPECT_EQ(t, res, hres);
  KT_EXPECT_TRUE(t, res == 1 || res == 10000000);
  KT_EXPECT_EQ(t, d[0].clock_base_time[CLOCK_REALTIME_COARSE].sec, d[0].clock_base_time[CLOCK_REALTIME].sec);
}

// Setting the zone changes the two fields without touching the counters.
static void t_zone(struct ktest *t) {
  struct vdso_clock_data *d = vdso_clock_records();
  struct timezone saved = sys_tz;
  unsigned long flags;
  local_irq_save(flags);
  u32 seq = d[0].seq;
  sys_tz = {-120, 3};
  vdso_publish_zone();
  bool ok = d[0].tz_minuteswest == -120 && d[0].tz_dsttime == 3 && d[0].seq == seq;
  sys_tz = saved;
  vdso_publish_zone();
  local_irq_restore(flags);
  KT_EXPECT_TRUE(t, ok);
  KT_EXPECT_EQ(t, d[0].tz_minuteswest, saved.tz_minuteswest);
}

static const struct ktest_case vdso_time_cases[] = {
    KTEST_CASE(t_publish_with_counter),
    KTEST_CASE(t_publish_without_counter),
    KTEST_CASE(t_live_page),
    KTEST_CASE(t_zone),
};
KTEST_SUITE(vdso_time, vdso_time_cases);
// The live page's case counts publications against ticks: on the guest's own
// clock, so that a host holding the guest back cannot bring many ticks in one
// update and end the wait before the publications it counts.
KTEST_TIMING(vdso_time);
