// Timekeeping: the clocks kept from the current clocksource.  One state
// record accumulates whole tick intervals of counter cycles on every tick;
// readers add the cycles since then for nanosecond times.  The tick works
// on a shadow copy and publishes it under the sequence counter, so readers
// see either the old or the new record.
#include "nolvo/kernel.h"
#include "nolvo/clocksource.h"
#include "nolvo/hrtimer.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/loadavg.h"
#include "nolvo/math64.h"
#include "nolvo/notifier.h"
#include "nolvo/random.h"
#include "nolvo/sched_clock.h"
#include "nolvo/seqcount.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/syscore_ops.h"
#include "nolvo/tick.h"
#include "nolvo/time.h"
#include "nolvo/timekeeping.h"
#include "nolvo/x86/x86_init.h"
#include "timekeeping_internal.h"

// Action bits of tk_update.
constexpr unsigned tk_clear_ntp = 0x1, tk_mirror = 0x2, tk_clock_was_set = 0x4;

// Guards tk_core for readers, which retry when the count changed during their read. Writers also
// hold timekeeper_lock, since the counter alone does not keep two of them apart.
static u32 tk_seq;
static struct tk_state tk_core;
// Touched with timekeeper_lock held. Between updates it matches tk_core: the tick copies it into
// tk_core, while other writers change tk_core and mirror it back here.
static struct tk_state tk_shadow;
static DEFINE_SPINLOCK(timekeeper_lock);
// While this is set the tick accumulates nothing and the entropy fallback returns 0. It changes
// inside a write section.
static bool tk_suspended;

// Set once the persistent clock has returned a usable time at start-up or a non-zero one at
// suspend. Suspend then corrects for that clock's coarse steps.
bool battery_clock_present;
bool battery_clock_local;

// Readers that never wait: a latch counter and two copies.
struct fast_reader {
  // The low bit picks the copy that readers use, so the writer can change the other one.
  u32 seq;
  struct clock_reader copy[2];
};
static struct fast_reader fast_mono, fast_raw;

// The persistent clock's time at suspend, possibly shifted by a small correction, from which
// resume works out the time slept.
static struct sec_nsec64 suspend_time;
// Wall time minus persistent time as last taken for reference by tk_suspend.
static struct sec_nsec64 prev_suspend_delta;
// Sorted from high to low priority and changed under timekeeper_lock.
static struct notifier_block *pvclock_chain;

// ---- sequence counter ------------------------------------------------------------------

static inline u32 tk_read_begin(void) { return seqcount_read_begin(&tk_seq); }
static inline bool tk_read_retry(u32 s) { return seqcount_read_retry(&tk_seq, s); }
static inline void tk_write_begin(void) { seqcount_write_begin(&tk_seq); }
static inline void tk_write_end(void) { seqcount_write_end(&tk_seq); }
// fn() on a consistent live record.
template <typename F> static inline auto tk_read(F fn) { return seqcount_read(&tk_seq, fn); }

// Writers: the lock with interrupts off, then the counter.
class tk_write_section {
public:
  // Interrupts must be off before the counter is raised: a handler on this processor that read the
  // clock would otherwise retry for ever, waiting for the writer it had interrupted.
  tk_write_section() : flags_(_spin_lock_irqsave(&timekeeper_lock)) { tk_write_begin(); }
  ~tk_write_section() {
    // The counter closes before the lock is dropped and interrupts return, the reverse of the
    // constructor.
    tk_write_end();
    spin_unlock_irqrestore(&timekeeper_lock, flags_);
  }
  tk_write_section(const tk_write_section &) = delete;
  tk_write_section &operator=(const tk_write_section &) = delete;

private:
  unsigned long flags_;
};

// ---- time records -------------------------------------------------------------------

static inline struct sec_nsec64 sec_nsec64_normalised(s64 sec, s64 nsec) {
  struct sec_nsec64 ts;
  set_normalized_timespec64(&ts, sec, nsec);
  return ts;
}

static inline struct sec_nsec64 ts_sub(const struct sec_nsec64 &a, const struct sec_nsec64 &b) {
  return sec_nsec64_normalised(a.tv_sec - b.tv_sec, (s64)a.tv_nsec - b.tv_nsec);
}
static inline struct sec_nsec64 ts_add(const struct sec_nsec64 &a, const struct sec_nsec64 &b) {
  return sec_nsec64_normalised(a.tv_sec + b.tv_sec, (s64)a.tv_nsec + b.tv_nsec);
}

// ---- readers --------------------------------------------------------------------------

static inline u64 reader_read(const struct clock_reader *r) { return r->clock->read(r->clock); }

// Masking makes a wrapped counter come out right: with a 32-bit mask, last 0xfffffff0 and now 0x10
// give 0x20 cycles. A difference in the upper half of the range counts as a step back, so updates
// must come before half the range has passed.
static inline u64 reader_delta(const struct clock_reader *r, u64 now) {
  u64 d = (now - r->last_cycles) & r->mask;
  // The counter went backwards: no time.
  return (d & ~(r->mask >> 1)) ? 0 : d;
}

// Adds the stored fraction before shifting, so parts of a nanosecond are not lost between updates.
// With shift 8, mult 2560, 3 cycles and shifted_ns 128, the result is (7680 + 128) >> 8 = 30 ns.
static inline u64 reader_ns_at(const struct clock_reader *r, u64 cycles) {
  return (reader_delta(r, cycles) * r->mult + r->shifted_ns) >> r->shift;
}

static inline u64 reader_ns(const struct clock_reader *r) { return reader_ns_at(r, reader_read(r)); }

// The wall time as of the last accumulation. Writers that need the present moment call
// tk_forward_now first.
static inline struct sec_nsec64 tk_xtime(const struct tk_state *tk) {
  return {(s64)tk->wall_sec, (s32)(tk->mono.shifted_ns >> tk->mono.shift)};
}

static inline s64 tk_offset(const struct tk_state *tk, int index) {
  switch (index) {
  case TK_OFFS_REAL: return tk->off_real;
  case TK_OFFS_BOOT: return tk->off_boot;
  default: return tk->off_tai;
  }
}

// Reads several fields of the live record, so readers call it through tk_read. mono.base covers
// whole wall seconds plus wall_to_mono; the part below a second comes from shifted_ns and the
// counter.
static inline s64 mono_now(void) { return tk_core.mono.base + (s64)reader_ns(&tk_core.mono); }
static inline s64 coarse_ns(void) { return (s64)(tk_core.mono.shifted_ns >> tk_core.mono.shift); }

s64 ktime_get(void) {
  WARN_ON_ONCE(tk_suspended);
  return tk_read(mono_now);
}

s64 ktime_get_with_offset(int index) {
  WARN_ON_ONCE(tk_suspended);
  // The time and its offset are taken in the same pass, so a clock set in between cannot pair an
  // old time with a new offset.
  return tk_read([index] { return mono_now() + tk_offset(&tk_core, index); });
}

s64 ktime_get_real(void) { return ktime_get_with_offset(TK_OFFS_REAL); }
s64 ktime_get_boottime(void) { return ktime_get_with_offset(TK_OFFS_BOOT); }
s64 ktime_get_clocktai(void) { return ktime_get_with_offset(TK_OFFS_TAI); }

// Leaves the hardware counter unread, so the result stands still between updates.
s64 ktime_get_coarse_with_offset(int index) {
  WARN_ON_ONCE(tk_suspended);
  return tk_read([index] { return tk_core.mono.base + tk_offset(&tk_core, index) + coarse_ns(); });
}

// Uses the offset in force now, not the one that held when t was taken.
s64 ktime_mono_to_any(s64 t, int index) {
  return t + tk_read([index] { return tk_offset(&tk_core, index); });
}

// NTP corrections change mono.mult but not raw.mult, so this clock runs at the clocksource's
// nominal rate.
s64 ktime_get_raw(void) {
  return tk_read([] { return tk_core.raw.base + (s64)reader_ns(&tk_core.raw); });
}

// Seconds and nanoseconds read together, then normalised.
struct sec_ns_pair {
  s64 sec, nsec;
};
template <typename F> static inline void tk_read_ts(struct sec_nsec64 *ts, F fn) {
  // Normalising stays outside the retried part. The nanoseconds can exceed one second when an
  // update is late.
  struct sec_ns_pair p = tk_read(fn);
  *ts = sec_nsec64_normalised(p.sec, p.nsec);
}

void ktime_get_ts64(struct sec_nsec64 *ts) {
  WARN_ON_ONCE(tk_suspended);
  tk_read_ts(ts, [] {
    return sec_ns_pair{(s64)tk_core.wall_sec + tk_core.wall_to_mono.tv_sec,
                       (s64)reader_ns(&tk_core.mono) + tk_core.wall_to_mono.tv_nsec};
  });
}

void ktime_get_real_ts64(struct sec_nsec64 *ts) {
  WARN_ON_ONCE(tk_suspended);
  tk_read_ts(ts, [] { return sec_ns_pair{(s64)tk_core.wall_sec, (s64)reader_ns(&tk_core.mono)}; });
}

void ktime_get_raw_ts64(struct sec_nsec64 *ts) {
  tk_read_ts(ts, [] { return sec_ns_pair{(s64)tk_core.raw_seconds, (s64)reader_ns(&tk_core.raw)}; });
}

// The coarse readers divide nothing: the accumulated nanoseconds stay
// below a second (every update carries whole seconds into wall_sec), and
// so does wall_to_mono's part, so their sum carries at most one second.
void ktime_get_coarse_ts64(struct sec_nsec64 *ts) {
  struct sec_ns_pair p = tk_read([] {
    return sec_ns_pair{(s64)tk_core.wall_sec + tk_core.wall_to_mono.tv_sec,
                       coarse_ns() + tk_core.wall_to_mono.tv_nsec};
  });
  if (p.nsec >= NSEC_PER_SEC) {
    p.nsec -= NSEC_PER_SEC;
    p.sec++;
  }
  ts->tv_sec = p.sec;
  ts->tv_nsec = (s32)p.nsec;
}

void ktime_get_coarse_real_ts64(struct sec_nsec64 *ts) {
  *ts = tk_read([] { return tk_xtime(&tk_core); });
}

s64 ktime_get_seconds(void) {
  WARN_ON_ONCE(tk_suspended);
  // mono_sec is a single 32-bit word that tk_update prepares, so one load suffices and no retry is
  // needed.
  return READ_ONCE(tk_core.mono_sec);
}

s64 ktime_get_real_seconds(void) {
  // wall_sec has 64 bits and could be read half old and half new on a 32-bit processor, hence the
  // retry.
  return (s64)tk_read([] { return tk_core.wall_sec; });
}

// Real time is monotonic plus off_real and boot time is monotonic plus off_boot, so the difference
// is the wall time at which the boot clock stood at zero.
void getboottime64(struct sec_nsec64 *ts) {
  *ts = ns_to_timespec64(tk_read([] { return tk_core.off_real - tk_core.off_boot; }));
}

u32 ktime_get_resolution_ns(void) {
  WARN_ON_ONCE(tk_suspended);
  // Whole nanoseconds per cycle, rounded down, so a counter faster than 1 GHz gives 0.
  return tk_read([] { return tk_core.mono.mult >> tk_core.mono.shift; });
}

// Works out both clocks from one counter reading, so real and raw belong to the same instant. The
// two sequence numbers let get_device_system_crosststamp tell later whether the clock was set or
// its source changed.
void ktime_get_snapshot(struct time_snapshot *snap) {
  WARN_ON_ONCE(tk_suspended);
  u32 seq;
  u64 now;
  s64 base_real, base_raw, ns_real, ns_raw;
  do {
    seq = tk_read_begin();
    now = reader_read(&tk_core.mono);
    snap->clock_set_seq = tk_core.clock_set_seq;
    snap->source_change_seq = tk_core.source_change_seq;
    base_real = tk_core.mono.base + tk_core.off_real;
    base_raw = tk_core.raw.base;
    ns_real = (s64)reader_ns_at(&tk_core.mono, now);
    ns_raw = (s64)reader_ns_at(&tk_core.raw, now);
  } while (tk_read_retry(seq));
  snap->cycles = now;
  snap->real = base_real + ns_real;
  snap->raw = base_raw + ns_raw;
}

u64 random_get_entropy_fallback(void) {
  struct clocksource *clock = READ_ONCE(tk_core.mono.clock);
  if (tk_suspended || !clock) return 0;
  return clock->read(clock);
}

struct clocksource *tk_clocksource(void) { return READ_ONCE(tk_core.mono.clock); }

bool tk_hres_capable(void) {
  // The clock pointer is null until timekeeping_setup has run.
  return tk_read([] { return tk_core.mono.clock && (tk_core.mono.clock->flags & CS_VALID_FOR_HRES); });
}

// Lets the caller keep cached offsets: they are rewritten when clock_set_seq differs from the
// caller's *seq_io. If nothing changed and no leap second is due, the caller's values stay as they
// are.
s64 tk_now_and_offsets(u32 *seq_io, s64 *real, s64 *boot, s64 *tai) {
  u32 seq;
  s64 now;
  do {
    seq = tk_read_begin();
    now = tk_core.mono.base + (s64)reader_ns(&tk_core.mono);
    if (*seq_io != tk_core.clock_set_seq) {
      *seq_io = tk_core.clock_set_seq;
      *real = tk_core.off_real;
      *boot = tk_core.off_boot;
      *tai = tk_core.off_tai;
    }
    // The inserted leap second is already in effect for timers.
    if (now >= tk_core.next_leap) *real = tk_core.off_real - NSEC_PER_SEC;
  } while (tk_read_retry(seq));
  return now;
}

// ---- fast readers ---------------------------------------------------------------------

static void fast_reader_update(const struct clock_reader *r, struct fast_reader *fr) {
  // An odd count sends readers to copy[1] while copy[0] is rewritten; the second increment sends
  // them to copy[0] while copy[1] follows. The barriers keep the compiler from moving the copies
  // across the increments. Callers hold timekeeper_lock, as two writers at once would break the
  // scheme.
  WRITE_ONCE(fr->seq, fr->seq + 1);
  barrier();
  fr->copy[0] = *r;
  barrier();
  WRITE_ONCE(fr->seq, fr->seq + 1);
  barrier();
  fr->copy[1] = fr->copy[0];
}

static u64 fast_reader_get(struct fast_reader *fr, bool wall) {
  u32 seq;
  u64 t;
  do {
    // A reader that interrupts the writer finds an unchanging count and a complete copy, so it
    // finishes in one pass. It repeats only if an update ran during the read.
    seq = READ_ONCE(fr->seq);
    barrier();
    const struct clock_reader *r = &fr->copy[seq & 1];
    t = (u64)(wall ? r->base_wall : r->base) + reader_ns(r);
    barrier();
  } while (seq != READ_ONCE(fr->seq));
  return t;
}

u64 ktime_get_mono_fast_ns(void) { return fast_reader_get(&fast_mono, false); }
u64 ktime_get_raw_fast_ns(void) { return fast_reader_get(&fast_raw, false); }
// off_boot comes straight from the live record, outside the latch that protects the monotonic
// part.
u64 ktime_get_boot_fast_ns(void) { return ktime_get_mono_fast_ns() + (u64)READ_ONCE(tk_core.off_boot); }
u64 ktime_get_real_fast_ns(void) { return fast_reader_get(&fast_mono, true); }

// While suspended the fast readers see the counter as it was at suspend.
static u64 cycles_at_suspend;
static u64 suspend_substitute_read(struct clocksource *) {
  return tk_suspended ? cycles_at_suspend : sched_clock_cpu(0);
}
static struct clocksource suspend_substitute_clock = {
    .read = suspend_substitute_read,
    .mask = ~0ull,
    .name = "suspended",
};

// Only local copies of the readers get the substitute clock. tk_core keeps the real one, which
// tk_resume reads, and the tk_update there publishes it to the fast readers again.
static void fast_readers_halt(const struct tk_state *tk) {
  struct clock_reader r = tk->mono;
  // Must be read while the counter still runs. The substitute then returns this same value, so the
  // difference from last_cycles, and with it the time, stays fixed.
  cycles_at_suspend = reader_read(&r);
  r.clock = &suspend_substitute_clock;
  fast_reader_update(&r, &fast_mono);
  r = tk->raw;
  r.clock = &suspend_substitute_clock;
  fast_reader_update(&r, &fast_raw);
}

// ---- the state update ---------------------------------------------------------------------

static void pvclock_chain_call(unsigned long was_set, struct tk_state *tk) {
  // When tk_update gets here the counter is raised and the lock held, so a callback must not use
  // the retrying readers: they would wait for this very update. It should take its data from tk.
  for (struct notifier_block *nb = pvclock_chain; nb; nb = nb->next) nb->notifier_call(nb, was_set, tk);
}

// Inserts after entries of equal priority and calls the new listener at once with the present
// state, so it need not wait for the next tick.
int pvclock_gtod_register_notifier(struct notifier_block *nb) {
  unsigned long flags = _spin_lock_irqsave(&timekeeper_lock);
  struct notifier_block **link = &pvclock_chain;
  while (*link && (*link)->priority >= nb->priority) link = &(*link)->next;
  nb->next = *link;
  *link = nb;
  nb->notifier_call(nb, 1, &tk_core);
  spin_unlock_irqrestore(&timekeeper_lock, flags);
  return 0;
}

int pvclock_gtod_unregister_notifier(struct notifier_block *nb) {
  spin_guard_irqsave guard(&timekeeper_lock);
  // Walking the links rather than the entries lets the first one be removed like the others.
  for (struct notifier_block **link = &pvclock_chain; *link; link = &(*link)->next) {
    if (*link == nb) {
      *link = nb->next;
      return 0;
    }
  }
  return -ENOENT;
}

// Derives the secondary fields of a changed record and publishes them. Callers are inside a write
// section. tk_mirror may go only with tk_core: with the shadow it would overwrite the tick's new
// work with the old live record.
static void tk_update(struct tk_state *tk, unsigned action) {
  if (action & tk_clear_ntp) {
    tk->ntp_drift = 0;
    ntp_reset();
  }
  s64 leap = ntp_next_leap_time();
  // Moves the leap time from the real to the monotonic clock. TIME_NEVER is kept as it is, because
  // subtracting an offset would turn it into an ordinary time.
  tk->next_leap = leap == TIME_NEVER ? TIME_NEVER : leap - tk->off_real;

  tk->mono.base = ((s64)tk->wall_sec + tk->wall_to_mono.tv_sec) * NSEC_PER_SEC + tk->wall_to_mono.tv_nsec;
  s64 sec = (s64)tk->wall_sec + tk->wall_to_mono.tv_sec;
  // The two parts below a second can add up to a further one: 0.6 s from wall_to_mono and 0.5 s
  // accumulated make 1.1 s.
  if ((s64)tk->wall_to_mono.tv_nsec + (s64)(tk->mono.shifted_ns >> tk->mono.shift) >= NSEC_PER_SEC) sec++;
  tk->mono_sec = (u32)sec;
  tk->raw.base = (s64)tk->raw_seconds * NSEC_PER_SEC;

  vdso_publish(tk);
  pvclock_chain_call(action & tk_clock_was_set, tk);

  // off_real is the negated wall_to_mono, so this sum is wall_sec in nanoseconds. It has to be set
  // before the record is copied to the fast readers.
  tk->mono.base_wall = tk->mono.base + tk->off_real;
  fast_reader_update(&tk->mono, &fast_mono);
  fast_reader_update(&tk->raw, &fast_raw);

  if (action & tk_clock_was_set) tk->clock_set_seq++;
  // Comes last so that the shadow also receives the raised clock_set_seq.
  if (action & tk_mirror) memcpy(&tk_shadow, &tk_core, sizeof(tk_core));
}

// The consistency-checked setter of wall_to_mono and the offsets.
static void tk_store_wall_to_mono(struct tk_state *tk, struct sec_nsec64 wtm) {
  // Checks the old pair before replacing it: off_real must be the exact negative of wall_to_mono.
  // Changing either field elsewhere would trip this warning.
  WARN_ON_ONCE(tk->off_real != -sec_nsec64_to_ns(tk->wall_to_mono));
  tk->wall_to_mono = wtm;
  tk->off_real = -sec_nsec64_to_ns(wtm);
  tk->off_tai = tk->off_real + (s64)tk->tai_seconds * NSEC_PER_SEC;
}

static void tk_set_tai(struct tk_state *tk, s32 tai) {
  tk->tai_seconds = tai;
  tk->off_tai = tk->off_real + (s64)tai * NSEC_PER_SEC;
}

// The shift must already be that of the current clock, which is why timekeeping_setup runs
// tk_setup first.
static void tk_set_xtime(struct tk_state *tk, const struct sec_nsec64 *ts) {
  tk->wall_sec = (u64)ts->tv_sec;
  tk->mono.shifted_ns = (u64)ts->tv_nsec << tk->mono.shift;
}

// Restores the rule that both accumulators hold less than a second. It takes no NTP step for the
// seconds it carries, unlike tk_second_rollover.
static void tk_carry_seconds(struct tk_state *tk) {
  u64 mono_sec = (u64)NSEC_PER_SEC << tk->mono.shift;
  while (tk->mono.shifted_ns >= mono_sec) {
    tk->mono.shifted_ns -= mono_sec;
    tk->wall_sec++;
  }
  u64 raw_sec = (u64)NSEC_PER_SEC << tk->raw.shift;
  while (tk->raw.shifted_ns >= raw_sec) {
    tk->raw.shifted_ns -= raw_sec;
    tk->raw_seconds++;
  }
}

// Accounts the cycles since the last accumulation.
static void tk_forward_now(struct tk_state *tk) {
  u64 now = reader_read(&tk->mono);
  u64 delta = reader_delta(&tk->mono, now);
  // Moving last_cycles up to now keeps these cycles from being counted twice. Both clocks use the
  // same counter and so share the value.
  tk->mono.last_cycles = tk->raw.last_cycles = now;
  tk->mono.shifted_ns += delta * tk->mono.mult;
  tk->raw.shifted_ns += delta * tk->raw.mult;
  tk_carry_seconds(tk);
}

// Expects tv_nsec between 0 and 999,999,999. Negative amounts carry the sign in tv_sec, which
// wraps correctly in the unsigned addition.
static void tk_xtime_add(struct tk_state *tk, const struct sec_nsec64 *ts) {
  tk->wall_sec += (u64)ts->tv_sec;
  tk->mono.shifted_ns += (u64)ts->tv_nsec << tk->mono.shift;
  u64 mono_sec = (u64)NSEC_PER_SEC << tk->mono.shift;
  while (tk->mono.shifted_ns >= mono_sec) {
    tk->mono.shifted_ns -= mono_sec;
    tk->wall_sec++;
  }
}

// The readers take a new clocksource: intervals, remainders, shifts.
static void tk_setup(struct tk_state *tk, struct clocksource *clock) {
  tk->source_change_seq++;
  struct clocksource *old = tk->mono.clock;
  tk->mono.clock = tk->raw.clock = clock;
  tk->mono.mask = tk->raw.mask = clock->mask;
  tk->mono.last_cycles = tk->raw.last_cycles = clock->read(clock);

  u64 ntpinterval = (u64)TICK_NSEC << clock->shift;
  // Rounds a tick to whole cycles. With shift 8 and mult 85333 a 10 ms tick is 2,560,000,000
  // shifted units, or 30,000 cycles; those make 2,559,990,000 units, and tick_ns_remainder keeps
  // the missing 10,000, about 39 ns.
  u64 interval = div_u64(ntpinterval + clock->mult / 2, clock->mult);
  // A counter slower than the tick would round to 0, and the loop in tk_advance could then never
  // use up its offset.
  if (!interval) interval = 1;
  tk->cycles_per_tick = interval;
  tk->ns_per_tick_shifted = tk->raw_ns_per_tick = interval * clock->mult;
  tk->tick_ns_remainder = (s64)(ntpinterval - tk->ns_per_tick_shifted);

  if (old) {
    // The time gathered so far is in units of the old shift and must be rescaled: going from shift
    // 8 to 10 multiplies it by 4.
    int change = (int)clock->shift - (int)old->shift;
    if (change < 0) {
      tk->mono.shifted_ns >>= -change;
      tk->raw.shifted_ns >>= -change;
    } else {
      tk->mono.shifted_ns <<= change;
      tk->raw.shifted_ns <<= change;
    }
  }
  tk->mono.shift = tk->raw.shift = clock->shift;
  tk->mono.mult = tk->raw.mult = clock->mult;
  tk->ntp_drift = 0;
  // NTP lengths and drift are nanoseconds scaled by 2^32; this shift takes clock units to that
  // scale.
  tk->ntp_drift_shift = 32 - clock->shift;
  tk->ntp_tick_shifted = ntpinterval << tk->ntp_drift_shift;
  tk->ntp_mult_bias = 0;
  tk->skip_leap_check = 0;
}

// ---- the tick -------------------------------------------------------------------------------

// Whole seconds out of the shifted ns, with the NTP step for each; a leap
// second is applied here.  The clock-was-set bit when one was.
static unsigned tk_second_rollover(struct tk_state *tk) {
  u64 nsecps = (u64)NSEC_PER_SEC << tk->mono.shift;
  unsigned clock_set = 0;
  while (tk->mono.shifted_ns >= nsecps) {
    tk->mono.shifted_ns -= nsecps;
    tk->wall_sec++;
    // tk_adjust_mult took this second back after it had been counted, so its NTP step has already
    // run and must not run again.
    if (unlikely(tk->skip_leap_check)) {
      tk->skip_leap_check = 0;
      continue;
    }
    int leap = ntp_second_step((s64)tk->wall_sec);
    if (unlikely(leap)) {
      // The wall clock moves by the leap while wall_to_mono and the TAI offset move the other way,
      // so monotonic and TAI time run on. For a leap of -1, wall_sec drops by 1 and tai_seconds
      // grows by 1.
      tk->wall_sec += (u64)(s64)leap;
      struct sec_nsec64 wtm = tk->wall_to_mono;
      wtm.tv_sec -= leap;
      tk_store_wall_to_mono(tk, wtm);
      tk_set_tai(tk, tk->tai_seconds - leap);
      clock_set = tk_clock_was_set;
    }
  }
  return clock_set;
}

// Accumulates 2^shift ticks at once and returns the cycles left over, or the offset unchanged if
// it is too small for such a chunk.
static u64 tk_accumulate_chunk(struct tk_state *tk, u64 offset, int shift, unsigned *clock_set) {
  u64 interval = tk->cycles_per_tick << shift;
  if (offset < interval) return offset;
  offset -= interval;
  tk->mono.last_cycles += interval;
  tk->raw.last_cycles += interval;
  tk->mono.shifted_ns += tk->ns_per_tick_shifted << shift;
  *clock_set |= tk_second_rollover(tk);
  tk->raw.shifted_ns += tk->raw_ns_per_tick << shift;
  u64 raw_sec = (u64)NSEC_PER_SEC << tk->raw.shift;
  while (tk->raw.shifted_ns >= raw_sec) {
    tk->raw.shifted_ns -= raw_sec;
    tk->raw_seconds++;
  }
  // Adds the length NTP wants and takes off the length accumulated. At the nominal rate both are
  // equal and the drift stays unchanged; a positive value means this clock is behind.
  tk->ntp_drift += (s64)(tk->ntp_tick_shifted << shift);
  tk->ntp_drift -= (s64)((tk->ns_per_tick_shifted + (u64)tk->tick_ns_remainder) << (tk->ntp_drift_shift + shift));
  return offset;
}

static void tk_apply_mult_adj(struct tk_state *tk, s64 offset, s32 adj) {
  s64 interval = (s64)tk->cycles_per_tick;
  if (!adj) return;
  // The usual changes of one step either way avoid 64-bit multiplications.
  if (adj == -1) {
    interval = -interval;
    offset = -offset;
  } else if (adj != 1) {
    interval *= adj;
    offset *= adj;
  }
  // A carry out of 32 bits would leave a tiny mult, so the change is dropped.
  if (adj > 0 && tk->mono.mult + (u32)adj < (u32)adj) {
    WARN_ON_ONCE(1);
    return;
  }
  tk->mono.mult += (u32)adj;
  tk->ns_per_tick_shifted += (u64)interval;
  // The leftover cycles will now be read at the new rate, so their difference is taken off here to
  // keep time from jumping. With 1000 cycles and mult going from 100 to 101, 1000 units are
  // removed, and 1000 * 101 - 1000 equals 1000 * 100.
  tk->mono.shifted_ns -= (u64)offset;
}

static void tk_adjust_mult(struct tk_state *tk, s64 offset) {
  u32 mult;
  u64 ntp_tick = ntp_current_tick();
  // While the NTP tick length is unchanged, the previous mult without its bias still holds and the
  // division is skipped.
  if (likely(tk->ntp_tick_shifted == ntp_tick)) {
    mult = tk->mono.mult - tk->ntp_mult_bias;
  } else {
    tk->ntp_tick_shifted = ntp_tick;
    mult = (u32)div64_u64((tk->ntp_tick_shifted >> tk->ntp_drift_shift) - (u64)tk->tick_ns_remainder,
                          tk->cycles_per_tick);
  }
  // One extra unit of mult makes the clock run slightly fast while it is behind NTP; the bias goes
  // once the drift is no longer positive.
  tk->ntp_mult_bias = tk->ntp_drift > 0 ? 1 : 0;
  mult += tk->ntp_mult_bias;
  tk_apply_mult_adj(tk, offset, (s32)(mult - tk->mono.mult));

  struct clocksource *cs = tk->mono.clock;
  static bool adjust_warned;
  if (cs->max_adjust && !adjust_warned) {
    s64 diff = (s64)tk->mono.mult - (s64)cs->mult;
    if (diff < 0) diff = -diff;
    if (diff > cs->max_adjust) {
      adjust_warned = true;
      pr_warn("Adjusting %s more than 11%% (%ld vs %ld)\n", cs->name, (long)tk->mono.mult,
              (long)(cs->mult + cs->max_adjust));
    }
  }
  // The compensation in tk_apply_mult_adj can push the accumulator below zero. A second is then
  // borrowed from wall_sec, and the flag tells the next rollover that this second was already
  // handled.
  if (unlikely((s64)tk->mono.shifted_ns < 0)) {
    tk->mono.shifted_ns += (u64)NSEC_PER_SEC << tk->mono.shift;
    tk->wall_sec--;
    tk->skip_leap_check = 1;
  }
}

static inline int ilog2_u64(u64 v) { return 63 - __builtin_clzll(v); }

// Mode 0 is the ordinary tick and does nothing before a full tick has passed. Mode 1 goes on
// regardless, so that a new NTP frequency reaches mult at once.
static void tk_advance(int mode) {
  struct tk_state *tk = &tk_shadow;
  unsigned clock_set = 0;
  {
    spin_guard_irqsave guard(&timekeeper_lock);
    if (unlikely(tk_suspended)) return;
    u64 offset = reader_delta(&tk_core.mono, reader_read(&tk_core.mono));
    if (mode == 0 && offset < tk_core.cycles_per_tick) return;

    // Catching up after a long delay takes power-of-two chunks.
    int shift = ilog2_u64(offset) - ilog2_u64(tk->cycles_per_tick);
    if (shift < 0) shift = 0;
    // Keeps the NTP tick length from overflowing when shifted by a chunk. 10,000,000 ns scaled by
    // 2^32 has its top bit at 55, so shift is at most 7, or 128 ticks.
    int maxshift = (64 - (ilog2_u64(ntp_current_tick()) + 1)) - 1;
    if (shift > maxshift) shift = maxshift;
    while (offset >= tk->cycles_per_tick) {
      offset = tk_accumulate_chunk(tk, offset, shift, &clock_set);
      // Halves the chunk when the rest no longer fills it. With 1,024 cycles a tick and 13 ticks
      // due, the chunks taken are 8, 4 and 1.
      if (offset < tk->cycles_per_tick << shift) shift--;
    }
    tk_adjust_mult(tk, (s64)offset);
    // Slowing the clock adds to shifted_ns in the adjustment above, which may complete another
    // second.
    clock_set |= tk_second_rollover(tk);

    // The calculation is done by now, so readers have to retry only for the publishing and the
    // copy.
    tk_write_begin();
    tk_update(tk, clock_set);
    memcpy(&tk_core, tk, sizeof(*tk));
    tk_write_end();
  }
  // Runs after the guard's block has released the lock.
  if (clock_set) clock_set_notify_later();
}

void wall_time_update(void) { tk_advance(0); }

void tk_advance_frequency(void) { tk_advance(1); }

// The NTP state changes under the same lock that the tick holds, so a tick cannot work with half
// of the new settings.
int tk_adjtimex(struct timex_record *t, const struct sec_nsec64 *now, bool *tai_changed) {
  tk_write_section ws;
  struct tk_state *tk = &tk_core;
  s32 tai = tk->tai_seconds;
  int ret = ntp_adjtimex_core(t, now, &tai);
  *tai_changed = tai != tk->tai_seconds;
  if (*tai_changed) {
    tk_set_tai(tk, tai);
    tk_update(tk, tk_mirror | tk_clock_was_set);
  }
  // A leap second may have been armed or disarmed.
  s64 leap = ntp_next_leap_time();
  tk->next_leap = leap == TIME_NEVER ? TIME_NEVER : leap - tk->off_real;
  // The mirror above runs only when the TAI offset changed, so the shadow is brought into line by
  // hand.
  tk_shadow.next_leap = tk->next_leap;
  return ret;
}

void tick_advance_jiffies(unsigned long ticks) {
  // get_jiffies_64 reads this under a sequence counter that is not raised here, so the caller has
  // to hold its write side.
  jiffies_64 += ticks;
  load_average_update();
}

// ---- setting the clock ---------------------------------------------------------------------

int do_settimeofday64(const struct sec_nsec64 *ts) {
  if (!sec_nsec64_valid_settod(*ts)) return -EINVAL;
  int ret = 0;
  {
    tk_write_section ws;
    struct tk_state *tk = &tk_core;
    // Counts the cycles since the last tick first, so that delta is measured from the present
    // time.
    tk_forward_now(tk);
    struct sec_nsec64 delta = ts_sub(*ts, tk_xtime(tk));
    // The new time must not lie before boot.
    if (sec_nsec64_compare(tk->wall_to_mono, delta) > 0) {
      ret = -EINVAL;
    } else {
      // Shifts wall_to_mono against the step, so monotonic time does not move. With wall 1010 and
      // wall_to_mono -1000, setting 995 gives delta -15 and a new value of -985: still 10. Setting
      // 5 gives delta -1005, which the test above refuses.
      tk_store_wall_to_mono(tk, ts_sub(tk->wall_to_mono, delta));
      tk_set_xtime(tk, ts);
    }
    // Needed after a refusal as well, because tk_forward_now has already changed the live record
    // and the shadow must match it.
    tk_update(tk, tk_clear_ntp | tk_mirror | tk_clock_was_set);
  }
  clock_set_notify();
  if (!ret) add_device_randomness(ts, sizeof(*ts));
  return ret;
}

int tk_inject_offset(const struct sec_nsec64 *ts) {
  // A negative offset must come normalised: -1.5 s is {-2, 500000000}.
  if (ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC) return -EINVAL;
  int ret = 0;
  {
    tk_write_section ws;
    struct tk_state *tk = &tk_core;
    tk_forward_now(tk);
    struct sec_nsec64 sum = ts_add(tk_xtime(tk), *ts);
    if (sec_nsec64_compare(tk->wall_to_mono, *ts) > 0 || !sec_nsec64_valid_settod(sum)) {
      ret = -EINVAL;
    } else {
      tk_xtime_add(tk, ts);
      tk_store_wall_to_mono(tk, ts_sub(tk->wall_to_mono, *ts));
    }
    tk_update(tk, tk_clear_ntp | tk_mirror | tk_clock_was_set);
  }
  clock_set_notify();
  return ret;
}

void tk_warp_local_rtc(void) {
  if (!sys_tz.tz_minuteswest) return;
  battery_clock_local = true;
  // A battery clock on local time was read as if it were UTC, so the minutes west are added: 300
  // minutes west moves the clock forward by 18,000 s.
  struct sec_nsec64 adjust = {(s64)sys_tz.tz_minuteswest * 60, 0};
  tk_inject_offset(&adjust);
}

int tk_change_clocksource(struct clocksource *cs) {
  if (READ_ONCE(tk_core.mono.clock) == cs) return 0;
  {
    tk_write_section ws;
    struct tk_state *tk = &tk_core;
    // The cycles so far have to be converted at the old clock's rate before tk_setup replaces its
    // mult and last_cycles.
    tk_forward_now(tk);
    struct clocksource *old = tk->mono.clock;
    // Holds the new clock's module before using it and lets go of the old one after the switch. If
    // enabling fails, the reference is returned and the old clock stays.
    if (try_module_get(cs->owner)) {
      if (!cs->enable || cs->enable(cs) == 0) {
        tk_setup(tk, cs);
        if (old->disable) old->disable(old);
        module_put(old->owner);
      } else {
        module_put(cs->owner);
      }
    }
    tk_update(tk, tk_clear_ntp | tk_mirror | tk_clock_was_set);
  }
  tick_request_mode_check();
  // Failures inside the section are not passed out directly; comparing the installed clock tells
  // whether the switch took place.
  return READ_ONCE(tk_core.mono.clock) == cs ? 0 : -1;
}

// ---- cross-timestamps ---------------------------------------------------------------------

// Whether `test` lies strictly between `before` and `after`, across a wrap.
static bool cycle_between(u64 before, u64 test, u64 after) {
  // Equal ends enclose nothing, so both returns give false for them.
  if (before < after) return test > before && test < after;
  // The counter wrapped in between: above before or below after.
  return before > after && (test > before || test < after);
}

static inline int fls64_(u64 v) { return v ? 64 - __builtin_clzll(v) : 0; }

// *base = *base * mul / div, dividing first; -EOVERFLOW when a product
// would need more than 64 bits.
static int scale64_check_overflow(u64 mul, u64 div, u64 *base) {
  u64 rem;
  u64 tmp = div64_u64_rem(*base, div, &rem);
  // A product of an a-bit and a b-bit number fits in 64 bits when a + b is at most 64. The test
  // may refuse a product that would just fit.
  if (64 - fls64_(mul) < fls64_(tmp) || 64 - fls64_(mul) < fls64_(rem)) return -EOVERFLOW;
  *base = tmp * mul + div64_u64(rem * mul, div);
  return 0;
}

// On entry ts holds the times at the start of the current interval; partial is how many cycles
// earlier the device was read, and total the cycles since the history snapshot.
static int crosststamp_interpolate(const struct time_snapshot *history, u64 partial, u64 total, bool discontinuity,
                                   struct device_crosststamp *ts) {
  if (!total || !partial) return 0;
  bool forward = partial > total / 2;
  // Works from the nearer end. With total 1000 and partial 800, the reading lies 200 cycles after
  // the snapshot, so a fifth of the elapsed time is added to the history.
  if (forward) partial = total - partial;
  u64 corr_raw = (u64)(ts->raw_ns - history->raw);
  int ret = scale64_check_overflow(partial, total, &corr_raw);
  if (ret) return ret;
  u64 corr_real;
  // If the clock was set in between, the difference in real time contains that jump. The raw
  // difference, scaled by the ratio of the two multipliers, stands in for it.
  if (discontinuity) {
    // The product would overflow 64 bits for a history some hours old.
    corr_real = mul_u64_u64_div_u64(corr_raw, tk_core.mono.mult, tk_core.raw.mult);
  } else {
    corr_real = (u64)(ts->real_ns - history->real);
    ret = scale64_check_overflow(partial, total, &corr_real);
    if (ret) return ret;
  }
  if (forward) {
    ts->raw_ns = history->raw + (s64)corr_raw;
    ts->real_ns = history->real + (s64)corr_real;
  } else {
    ts->raw_ns -= (s64)corr_raw;
    ts->real_ns -= (s64)corr_real;
  }
  return 0;
}

int get_device_system_crosststamp(crosststamp_fn fn, void *ctx, struct time_snapshot *history,
                                  struct device_crosststamp *out) {
  struct counter_value cv;
  u32 seq, clock_set_seq = 0;
  u8 source_seq = 0;
  bool interp;
  u64 cycles;
  s64 base_real, base_raw, ns_real, ns_raw;
  do {
    seq = tk_read_begin();
    // Called inside the loop, so the device reading and the record it is compared with belong to
    // the same pass. fn may therefore run several times.
    int ret = fn(&out->device, &cv, ctx);
    if (ret) return ret;
    if (tk_core.mono.clock != cv.source) return -ENODEV;
    cycles = cv.cycles;
    u64 now = reader_read(&tk_core.mono);
    u64 start = tk_core.mono.last_cycles;
    // A reading outside the span from the last update to now cannot be converted with the current
    // record. The start of the interval is converted instead, and the result is later moved back
    // with the history.
    interp = !cycle_between(start, cycles, now);
    if (interp) {
      clock_set_seq = tk_core.clock_set_seq;
      source_seq = tk_core.source_change_seq;
      cycles = start;
    }
    base_real = tk_core.mono.base + tk_core.off_real;
    base_raw = tk_core.raw.base;
    ns_real = (s64)reader_ns_at(&tk_core.mono, cycles);
    ns_raw = (s64)reader_ns_at(&tk_core.raw, cycles);
  } while (tk_read_retry(seq));
  out->real_ns = base_real + ns_real;
  out->raw_ns = base_raw + ns_raw;
  if (!interp) return 0;
  // The reading must lie after the snapshot, and the clocksource must be unchanged, since cycle
  // counts of two sources cannot be compared.
  if (!history || !cycle_between(history->cycles, cv.cycles, cycles) || history->source_change_seq != source_seq)
    return -EINVAL;
  return crosststamp_interpolate(history, cycles - cv.cycles, cycles - history->cycles,
                                 history->clock_set_seq != clock_set_seq, out);
}

// ---- suspend and resume ---------------------------------------------------------------------

static void read_persistent_clock(struct sec_nsec64 *ts) {
  *ts = {0, 0};
  // The zero set above remains if the platform writes nothing, and the callers take zero as no
  // time available.
  x86_platform.wallclock_read(ts);
}

int tk_suspend(void) {
  struct sec_nsec64 delta, delta_delta;
  read_persistent_clock(&suspend_time);
  if (suspend_time.tv_sec || suspend_time.tv_nsec) battery_clock_present = true;
  {
    tk_write_section ws;
    struct tk_state *tk = &tk_core;
    tk_forward_now(tk);
    tk_suspended = true;
    clocksource_suspend_timing_start(tk->mono.clock, tk->mono.last_cycles);
    if (battery_clock_present) {
      // Repeated suspends with a coarse persistent clock must not drift.
      delta = ts_sub(tk_xtime(tk), suspend_time);
      // Small changes are taken for rounding in the persistent clock. If the difference was 0.3 s
      // and is now 0.8 s, suspend_time moves 0.5 s later, less sleep is added at resume, and the
      // difference returns to 0.3 s.
      delta_delta = ts_sub(delta, prev_suspend_delta);
      // 2 s either way: -1.5 s is {-2, 500000000} when normalised.
      s64 dd_ns = sec_nsec64_to_ns(delta_delta);
      if (dd_ns >= 2 * NSEC_PER_SEC || dd_ns <= -2 * NSEC_PER_SEC) {
        // A change this large means the clock was set or no reference existed yet, so the new
        // difference becomes the reference.
        prev_suspend_delta = delta;
      } else {
        suspend_time = ts_add(suspend_time, delta_delta);
      }
    }
    tk_update(tk, tk_mirror);
    // Must follow tk_update, which would put the real clock back into the fast readers.
    fast_readers_halt(tk);
  }
  // Devices stop in the order tick, clocksources, clock events; tk_resume starts them in reverse.
  tick_suspend_all();
  clocksource_suspend_all();
  clockevents_suspend_all();
  return 0;
}

// Suspended time goes into the real and boot clocks, not the monotonic one.
static void tk_inject_sleeptime(struct tk_state *tk, const struct sec_nsec64 *delta) {
  if (delta->tv_sec < 0 || delta->tv_nsec < 0 || delta->tv_nsec >= NSEC_PER_SEC || delta->tv_sec > TIME_SEC_MAX) {
    // The message is deferred because the lock is held and the sequence counter is raised here.
    printk_deferred_output(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
    return;
  }
  tk_xtime_add(tk, delta);
  // Wall time goes forward and wall_to_mono back by the same amount. After 60 s asleep the real
  // and boot clocks have gained 60 s and the monotonic clock none.
  tk_store_wall_to_mono(tk, ts_sub(tk->wall_to_mono, *delta));
  tk->off_boot += sec_nsec64_to_ns(*delta);
  tk->mono_to_boot = ns_to_timespec64(tk->off_boot);
  sleep_time_record(delta);
}

void tk_resume(void) {
  struct sec_nsec64 now_persistent;
  read_persistent_clock(&now_persistent);
  clockevents_resume_all();
  clocksource_resume_all();
  {
    tk_write_section ws;
    struct tk_state *tk = &tk_core;
    u64 cycles = reader_read(&tk->mono);
    bool inject = false;
    struct sec_nsec64 slept = {0, 0};
    // Time measured by a clocksource during sleep is preferred. Otherwise the persistent clock's
    // difference is used, and if that clock did not advance, no sleep is added.
    u64 ns = clocksource_suspend_timing_stop(tk->mono.clock, cycles);
    if (ns > 0) {
      slept = ns_to_timespec64((s64)ns);
      inject = true;
    } else if (sec_nsec64_compare(now_persistent, suspend_time) > 0) {
      slept = ts_sub(now_persistent, suspend_time);
      inject = true;
    }
    if (inject) tk_inject_sleeptime(tk, &slept);
    // Starts counting afresh from this reading, so cycles that passed, or were lost, during
    // suspend are not added a second time.
    tk->mono.last_cycles = tk->raw.last_cycles = cycles;
    tk->ntp_drift = 0;
    tk_suspended = false;
    tk_update(tk, tk_mirror | tk_clock_was_set);
  }
  tick_resume_all();
  hrtimer_resume();
}

static int tk_syscore_suspend(void) { return tk_suspend(); }
static void tk_syscore_resume(void) { tk_resume(); }
static struct syscore_ops tk_syscore_ops = {LIST_HEAD_INIT(tk_syscore_ops.node), tk_syscore_suspend,
                                            tk_syscore_resume, nullptr};

static int __init tk_syscore_init(void) {
  register_syscore_ops(&tk_syscore_ops);
  return 0;
}
device_initcall(tk_syscore_init);

// ---- start-up -----------------------------------------------------------------------------

void __init timekeeping_setup(void) {
  struct sec_nsec64 wall_time, boot_offset;
  read_persistent_clock(&wall_time);
  // The time already run since the scheduler clock started, so that the monotonic clock does not
  // begin at zero here.
  boot_offset = ns_to_timespec64((s64)sched_clock_cpu(0));
  if (sec_nsec64_valid_settod(wall_time) && sec_nsec64_to_ns(wall_time) > 0) {
    battery_clock_present = true;
  } else if (sec_nsec64_to_ns(wall_time) != 0) {
    pr_warn("Persistent clock returned invalid value");
    wall_time = {0, 0};
  }
  // Keeps wall_to_mono from becoming positive, which do_settimeofday64 also refuses.
  if (sec_nsec64_compare(wall_time, boot_offset) < 0) boot_offset = {0, 0};
  // With a wall time of 1000 s and 2 s since boot this is -998 s, and the monotonic clock starts
  // at 2 s.
  struct sec_nsec64 wtm = ts_sub(boot_offset, wall_time);

  tk_write_section ws;
  struct tk_state *tk = &tk_core;
  ntp_reset();
  // Ticks serve as the first counter until tk_change_clocksource installs another.
  struct clocksource *clock = &clocksource_jiffies;
  if (clock->enable) clock->enable(clock);
  tk_setup(tk, clock);
  tk_set_xtime(tk, &wall_time);
  tk->raw_seconds = 0;
  tk_store_wall_to_mono(tk, wtm);
  tk_update(tk, tk_mirror | tk_clock_was_set);
}

// ---- for the tests --------------------------------------------------------------------------

void tk_test_counters(u32 *clock_set_seq, u8 *source_change_seq, s32 *tai_seconds) {
  u32 seq;
  do {
    seq = tk_read_begin();
    *clock_set_seq = tk_core.clock_set_seq;
    *source_change_seq = tk_core.source_change_seq;
    *tai_seconds = tk_core.tai_seconds;
  } while (tk_read_retry(seq));
}

bool tk_test_is_suspended(void) { return tk_suspended; }

// Runs fn with the live record locked for writing, as a tick update would be.
void tk_test_in_write_section(void (*fn)(void *), void *arg) {
  // fn must not read the time through the retrying readers, which would wait for this section to
  // end.
  tk_write_section ws;
  fn(arg);
}

bool tk_test_cycle_between(u64 before, u64 test, u64 after) { return cycle_between(before, test, after); }
