// Clock-event devices and the tick device's rules, run against a private
// copy of the tick's state so that the real tick device keeps running:
// conversion, selection among registered devices, the one-shot switch,
// programming with the minimum-delta retry, state changes, unbinding,
// the periodic handler of a one-shot device, suspend and resume, and the
// tick broadcast in both modes.
#include "nolvo/kernel.h"
#include "nolvo/clockchips.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/hrtimer.h"
#include "nolvo/clocksource.h"
#include "nolvo/spinlock.h"
#include "nolvo/tick.h"
#include "nolvo/time.h"
#include "../tick-internal.h"
#include "../../../fs/kernfs/tests/kernfs_fixture.h"

namespace {

// ---- console capture ------------------------------------------------------------

char cap_buf[8192];
struct ktest_capture capture;

void cap_start() { ktest_capture_begin(&capture, cap_buf, sizeof(cap_buf)); }
void cap_stop() { ktest_capture_end(&capture); }
bool captured(const char *s) { return strstr(cap_buf, s) != nullptr; }
unsigned int count_of(const char *needle) {
  unsigned int n = 0;
  size_t len = strlen(needle);
  for (const char *p = cap_buf; (p = strstr(p, needle)); p += len) n++;
  return n;
}

// ---- a private tick state ----------------------------------------------------------

struct sandbox {
  struct tick_sandbox sb;
  unsigned long flags;
  sandbox() {
    flags = arch_local_irq_save();
    tick_sandbox_init(&sb);
    tick_sandbox_exchange(&sb);
  }
  ~sandbox() {
    tick_sandbox_exchange(&sb);
    arch_local_irq_restore(flags);
  }
};

// ---- test devices ------------------------------------------------------------------------

struct fake_device {
  struct clockevent_device ce;
  int periodic_calls, oneshot_calls, stopped_calls, shutdown_calls;
  int next_calls, time_calls;
  int fail_next;        // refusals still to give (-1: refuse forever)
  int fail_state;       // state callbacks return this
  u32 last_delta;
  s64 last_time;
  int suspends, resumes, tick_resumes;
};

fake_device *fake_of(struct clockevent_device *dev) { return container_of(dev, fake_device, ce); }

int fake_periodic(struct clockevent_device *d) { fake_of(d)->periodic_calls++; return fake_of(d)->fail_state; }
int fake_oneshot(struct clockevent_device *d) { fake_of(d)->oneshot_calls++; return fake_of(d)->fail_state; }
int fake_stopped(struct clockevent_device *d) { fake_of(d)->stopped_calls++; return fake_of(d)->fail_state; }
int fake_shutdown(struct clockevent_device *d) { fake_of(d)->shutdown_calls++; return fake_of(d)->fail_state; }
int fake_next(u32 delta, struct clockevent_device *d) {
  fake_device *f = fake_of(d);
  f->next_calls++;
  f->last_delta = delta;
  if (f->fail_next) {
    if (f->fail_next > 0) f->fail_next--;
    return -ETIME;
  }
  return 0;
}
int fake_time(s64 expires, struct clockevent_device *d) {
  fake_of(d)->time_calls++;
  fake_of(d)->last_time = expires;
  return 0;
}
void fake_suspend(struct clockevent_device *d) { fake_of(d)->suspends++; }
void fake_resume(struct clockevent_device *d) { fake_of(d)->resumes++; }
int fake_tick_resume(struct clockevent_device *d) { fake_of(d)->tick_resumes++; return 0; }

int handler_calls;
void test_handler(struct clockevent_device *) { handler_calls++; }

void fake_init(fake_device *f, const char *name, u32 caps, int rating) {
  *f = {};
  f->ce.name = name;
  f->ce.caps = caps;
  f->ce.rating = rating;
  f->ce.irq = -1;
  f->ce.set_next_event = fake_next;
  f->ce.set_next_time = fake_time;
  f->ce.to_periodic = fake_periodic;
  f->ce.to_oneshot = fake_oneshot;
  f->ce.to_oneshot_stopped = fake_stopped;
  f->ce.to_shutdown = fake_shutdown;
  f->ce.on_suspend = fake_suspend;
  f->ce.on_resume = fake_resume;
  f->ce.on_tick_resume = fake_tick_resume;
}

// Registered as a 1 GHz device (one tick per ns, so ticks read as ns) with
// deltas from 1 us to 1 s.
void fake_register(fake_device *f) {
  f->ce.mult = 1;
  f->ce.shift = 0;
  f->ce.min_delta_ns = 1000;
  f->ce.max_delta_ns = 1000000000;
  f->ce.min_ticks = 1000;
  f->ce.max_ticks = 1000000000;
  clockevents_register_device(&f->ce);
}
// Registered as a 1 MHz device with 1 to 0xffff ticks; the conversion is computed.
void fake_register_1mhz(fake_device *f) { clockevents_config_and_register(&f->ce, 1000000, 1, 0xffff); }

bool listed(struct list_head *head, struct clockevent_device *dev) {
  for (struct list_head *p = head->next; p != head; p = p->next)
    if (p == &dev->link) return true;
  return false;
}

constexpr u32 periodic_oneshot = CE_PERIODIC | CE_ONESHOT;

} // namespace

// ---- conversion ------------------------------------------------------------------------

static void t_ticks_to_ns(struct ktest *t) {
  {
    sandbox s;
    static fake_device f;
    fake_init(&f, "conv", CE_ONESHOT, 1);
    fake_register_1mhz(&f);
    clockevent_device *d = &f.ce;
    // The 1 MHz conversion is rounded, so a tick comes out a little long.
    KT_EXPECT_GE(t, clockevent_delta2ns(1, d), 1000ull);
    KT_EXPECT_LE(t, clockevent_delta2ns(1, d), 1001ull);
    KT_EXPECT_EQ(t, clockevent_delta2ns(0, d), 1000ull);
    KT_EXPECT_GE(t, clockevent_delta2ns(1000, d), 1000000ull);
    KT_EXPECT_LE(t, clockevent_delta2ns(1000, d), 1000001ull);
    KT_EXPECT_EQ(t, d->min_delta_ns, clockevent_delta2ns(1, d));
    KT_EXPECT_GE(t, d->max_delta_ns, 65535000ull);
    KT_EXPECT_LE(t, d->max_delta_ns, 65535010ull);
    // Back to ticks, the limits stay within the device's range.
    KT_EXPECT_GE(t, (u32)((d->min_delta_ns * d->mult) >> d->shift), 1u);
    KT_EXPECT_LE(t, (u32)((d->max_delta_ns * d->mult) >> d->shift), 0xffffu);
  }

  // Below 1000 ns the result is raised to 1000.
  clockevent_device fine = {};
  fine.mult = 1u << 20;
  fine.shift = 10;
  KT_EXPECT_EQ(t, clockevent_delta2ns(1, &fine), 1000ull);
  KT_EXPECT_EQ(t, clockevent_delta2ns(0, &fine), 1000ull);

  // A shift that overflows 64 bits: all ones divided by mult.
  clockevent_device big = {};
  big.mult = 3;
  big.shift = 40;
  KT_EXPECT_EQ(t, clockevent_delta2ns(0xffffffffu, &big), ~0ull / 3);

  // A 3 GHz device: the ordinary conversion rounds up, the maximum does not.
  clockevent_device fast = {};
  fast.mult = 3 << 8;
  fast.shift = 8;
  KT_EXPECT_EQ(t, clockevent_ticks_to_ns(10000, &fast, false), 3334ull);
  KT_EXPECT_EQ(t, clockevent_ticks_to_ns(10000, &fast, true), 3333ull);

  // A zero multiplier is reported and replaced by 1.
  clockevent_device zero = {};
  KT_EXPECT_EQ(t, clockevent_delta2ns(5000, &zero), 5000ull);
  KT_EXPECT_EQ(t, zero.mult, 1u);
}

// ---- selection ----------------------------------------------------------------------------

static void t_registration_and_selection(struct ktest *t) {
  sandbox s;
  static fake_device a, b, c, d, e;
  fake_init(&a, "a", periodic_oneshot, 100);
  fake_register(&a);
  struct tick_slot *slot = tick_slot_get();
  KT_ASSERT_TRUE(t, slot->device == &a.ce);
  KT_EXPECT_EQ(t, (int)a.ce.state, (int)ce_state::periodic);
  KT_EXPECT_EQ(t, a.periodic_calls, 1);
  KT_EXPECT_TRUE(t, a.ce.event_handler == tick_periodic_event_handler);
  KT_EXPECT_EQ(t, tick_keeper_cpu, 0);
  KT_EXPECT_EQ(t, tick_interval_ns, 10000000ll);
  KT_EXPECT_EQ(t, (int)slot->mode, (int)tick_mode::periodic);
  // An empty mask serves processor 0.
  KT_EXPECT_TRUE(t, a.ce.cpus == cpu_possible_mask_word);

  // Equal rating: the current device stays; the other one becomes the
  // broadcast device, stopped while no processor needs it.
  fake_init(&b, "b", periodic_oneshot, 100);
  fake_register(&b);
  KT_EXPECT_TRUE(t, slot->device == &a.ce);
  KT_EXPECT_TRUE(t, bc_is_device(&b.ce));
  KT_EXPECT_EQ(t, (int)b.ce.state, (int)ce_state::shutdown);

  // Higher rating: replaces it; the old one is detached, silenced and
  // offered again (so it is back in the device list).
  int stops = a.shutdown_calls;
  fake_init(&c, "c", periodic_oneshot, 200);
  fake_register(&c);
  KT_EXPECT_TRUE(t, slot->device == &c.ce);
  KT_EXPECT_EQ(t, (int)a.ce.state, (int)ce_state::detached);
  KT_EXPECT_EQ(t, a.shutdown_calls, stops + 1);
  KT_EXPECT_TRUE(t, a.ce.event_handler == clockevent_noop_handler);
  KT_EXPECT_TRUE(t, listed(&clockevent_devices, &a.ce));
  KT_EXPECT_TRUE(t, list_empty(&clockevents_released));
  KT_EXPECT_EQ(t, (int)c.ce.state, (int)ce_state::periodic);

  // Without one-shot support a device never replaces a one-shot one.
  fake_init(&d, "d", CE_PERIODIC, 300);
  fake_register(&d);
  KT_EXPECT_TRUE(t, slot->device == &c.ce);

  // A device that cannot serve processor 0 is passed to the broadcast.
  static const unsigned long cpu1_only[1] = {2};
  fake_init(&e, "e", periodic_oneshot, 400);
  e.ce.cpus = cpu1_only;
  fake_register(&e);
  KT_EXPECT_TRUE(t, slot->device == &c.ce);
  KT_EXPECT_TRUE(t, bc_is_device(&e.ce));
  KT_EXPECT_EQ(t, (int)e.ce.state, (int)ce_state::shutdown);
  KT_EXPECT_EQ(t, (int)b.ce.state, (int)ce_state::detached);
}

static void t_all_cpus_mask_is_reported(struct ktest *t) {
  static fake_device a;
  bool taken;
  cap_start();
  {
    sandbox s;
    fake_init(&a, "allmask", periodic_oneshot, 10);
    a.ce.cpus = cpu_all_mask_word;
    fake_register(&a);
    taken = tick_slot_get()->device == &a.ce;
  }
  cap_stop();
  KT_EXPECT_TRUE(t, captured("allmask cpumask == cpu_all_mask, using cpu_possible_mask instead\n"));
  KT_EXPECT_TRUE(t, a.ce.cpus == cpu_possible_mask_word);
  KT_EXPECT_TRUE(t, taken);
}

// ---- one-shot mode -------------------------------------------------------------------------

static void t_oneshot_switch(struct ktest *t) {
  sandbox s;
  static fake_device a, b, c;
  fake_init(&a, "a1", periodic_oneshot, 10);
  fake_register(&a);
  KT_EXPECT_TRUE(t, tick_oneshot_capable());
  // A one-shot device asks the high-resolution layer to look again, once.
  KT_EXPECT_EQ(t, tick_emulation.check_mode & 1ul, 1ul);

  KT_ASSERT_EQ(t, tick_enter_oneshot_mode(test_handler), 0);
  KT_EXPECT_TRUE(t, tick_in_oneshot_mode());
  KT_EXPECT_EQ(t, (int)a.ce.state, (int)ce_state::oneshot);
  KT_EXPECT_TRUE(t, a.ce.event_handler == test_handler);

  // In one-shot mode a periodic-only device is refused, whatever its rating.
  fake_init(&b, "b1", CE_PERIODIC, 100);
  fake_register(&b);
  KT_EXPECT_TRUE(t, tick_slot_get()->device == &a.ce);

  // A better one-shot device takes over with the handler and the pending
  // event of the old one, programmed at once.  The event lies beyond the
  // run's time-out, so however long the host holds the guest back it is
  // still ahead at the takeover (a passed one would be replaced by the
  // minimum delta).
  KT_ASSERT_EQ(t, tick_program_next(ktime_get() + 100 * NSEC_PER_SEC, false), 0);
  s64 pending = a.ce.next_event;
  fake_init(&c, "c1", CE_ONESHOT, 100);
  fake_register(&c);
  KT_ASSERT_TRUE(t, tick_slot_get()->device == &c.ce);
  KT_EXPECT_TRUE(t, c.ce.event_handler == test_handler);
  KT_EXPECT_EQ(t, (int)c.ce.state, (int)ce_state::oneshot);
  KT_EXPECT_EQ(t, c.ce.next_event, pending);
  KT_EXPECT_GE(t, c.next_calls, 1);

  // No event wanted: the device stops; the next event starts it again.
  KT_EXPECT_EQ(t, tick_program_next(TIME_NEVER, false), 0);
  KT_EXPECT_EQ(t, (int)c.ce.state, (int)ce_state::oneshot_stopped);
  KT_EXPECT_EQ(t, c.ce.next_event, TIME_NEVER);
  KT_EXPECT_EQ(t, tick_program_next(ktime_get() + 100 * NSEC_PER_SEC, false), 0);
  KT_EXPECT_EQ(t, (int)c.ce.state, (int)ce_state::oneshot);
}

static void t_oneshot_switch_refusals(struct ktest *t) {
  static fake_device p, dummy;
  struct {
    fake_device *dev;
    const char *name;
    u32 caps;
    const char *message;
  } cases[] = {
      {nullptr, nullptr, 0, "Clockevents: could not switch to one-shot mode: no tick device\n"},
      {&p, "per", CE_PERIODIC, "Clockevents: could not switch to one-shot mode: per does not support one-shot mode.\n"},
      {&dummy, "dum", CE_DUMMY | CE_ONESHOT | CE_PERIODIC,
       "Clockevents: could not switch to one-shot mode: dum is not functional.\n"},
  };
  for (auto &c : cases) {
    int rc;
    bool oneshot;
    cap_start();
    {
      sandbox s;
      if (c.dev) {
        fake_init(c.dev, c.name, c.caps, 10);
        fake_register(c.dev);
      }
      rc = tick_enter_oneshot_mode(test_handler);
      oneshot = tick_in_oneshot_mode();
    }
    cap_stop();
    KT_EXPECT_EQ(t, rc, -EINVAL);
    KT_EXPECT_TRUE(t, captured(c.message));
    KT_EXPECT_FALSE(t, oneshot);
  }
  // The dummy took the tick role without a single call.
  KT_EXPECT_EQ(t, dummy.periodic_calls + dummy.shutdown_calls + dummy.oneshot_calls, 0);
}

// ---- programming ---------------------------------------------------------------------------

static void t_program_rules(struct ktest *t) {
  sandbox s;
  static fake_device f;
  fake_init(&f, "prog", CE_ONESHOT, 10);
  fake_register(&f);
  KT_ASSERT_EQ(t, tick_enter_oneshot_mode(test_handler), 0);
  clockevent_device *d = &f.ce;

  // An expiry equal to now: refused without force, min_delta_ns ahead with it.
  s64 now = ktime_get();
  int calls = f.next_calls;
  KT_EXPECT_EQ(t, clockevent_program(d, now, false), -ETIME);
  KT_EXPECT_EQ(t, f.next_calls, calls);
  KT_EXPECT_EQ(t, clockevent_program(d, now, true), 0);
  KT_EXPECT_GE(t, d->next_event, now + (s64)d->min_delta_ns);
  KT_EXPECT_EQ(t, f.last_delta, 1000u);

  // A negative expiry is a broken caller.
  KT_EXPECT_EQ(t, clockevent_program(d, -1, true), -ETIME);

  // Deltas are clamped to the device's range.
  KT_EXPECT_EQ(t, clockevent_program(d, ktime_get() + 1000000000000ll, false), 0);
  KT_EXPECT_EQ(t, f.last_delta, 1000000000u);
  // Below the minimum: raised to it (forced, in case the time has passed
  // already, which takes the minimum too).
  KT_EXPECT_EQ(t, clockevent_program(d, ktime_get() + 300, true), 0);
  KT_EXPECT_EQ(t, f.last_delta, 1000u);
  // Within the range the delta is what is left: between what was left
  // before and after the call.  Only an attempt whose expiry was still
  // ahead when the call returned counts (the host may hold the guest back
  // past it, and a passed expiry is refused).
  bool counted = false;
  for (int attempt = 0; attempt < 20 && !counted; attempt++) {
    s64 expires = ktime_get() + 250000000;
    int rc = clockevent_program(d, expires, false);
    s64 after = ktime_get();
    if (after >= expires) continue;
    counted = true;
    KT_EXPECT_EQ(t, rc, 0);
    KT_EXPECT_LE(t, f.last_delta, 250000000u);
    KT_EXPECT_GE(t, (s64)f.last_delta, expires - after);
  }
  KT_EXPECT_TRUE(t, counted);

  // A device that takes absolute times gets the expiry itself.
  d->caps |= CE_TAKES_TIME;
  KT_EXPECT_EQ(t, clockevent_program(d, 123456789, false), 0);
  KT_EXPECT_EQ(t, f.last_time, 123456789ll);
  d->caps &= ~CE_TAKES_TIME;

  // A shut-down device records the expiry and touches nothing.
  clockevent_set_state(d, ce_state::shutdown);
  calls = f.next_calls;
  KT_EXPECT_EQ(t, clockevent_program(d, ktime_get() + 5000000, true), 0);
  KT_EXPECT_EQ(t, f.next_calls, calls);
}

static void t_minimum_delta_growth(struct ktest *t) {
  static fake_device f;
  clockevent_device *d = &f.ce;
  int rc, rc2 = -1;
  u64 min_after = 0, min2 = 0;
  u32 retries = 0, retries2 = 0, delta2 = 0;
  s64 next = 0;
  bool entered;
  cap_start();
  {
    sandbox s;
    fake_init(&f, "slow", CE_ONESHOT, 10);
    fake_register(&f);
    entered = tick_enter_oneshot_mode(test_handler) == 0;
    // Refusing forever: the minimum grows by steps up to one tick, then
    // the device is given up.
    f.fail_next = -1;
    d->retries = 0;
    rc = clockevent_program(d, ktime_get(), true);
    next = d->next_event;
    min_after = d->min_delta_ns;
    retries = d->retries;
    // Accepted at the fourth attempt: one raise, to 5000 ns.
    d->min_delta_ns = 1000;
    d->retries = 0;
    f.fail_next = 3;
    rc2 = clockevent_program(d, ktime_get(), true);
    min2 = d->min_delta_ns;
    retries2 = d->retries;
    delta2 = f.last_delta;
  }
  cap_stop();
  KT_ASSERT_TRUE(t, entered);
  KT_EXPECT_EQ(t, rc, -ETIME);
  KT_EXPECT_EQ(t, next, TIME_NEVER);
  KT_EXPECT_EQ(t, min_after, 10000000ull);
  static const char *const steps[] = {
      "CE: slow increased min_delta_ns to 5000 nsec\n",
      "CE: slow increased min_delta_ns to 7500 nsec\n",
      "CE: slow increased min_delta_ns to 11250 nsec\n",
      "CE: slow increased min_delta_ns to 10000000 nsec\n",
      "CE: Reprogramming failure. Giving up\n",
  };
  for (const char *m : steps) KT_EXPECT_TRUE(t, captured(m));
  // Three attempts at every minimum, the first one included (the second
  // run added one raise of its own).
  unsigned int raises = count_of("increased min_delta_ns") - 1;
  KT_EXPECT_EQ(t, retries, 3 * (raises + 1));
  KT_EXPECT_EQ(t, rc2, 0);
  KT_EXPECT_EQ(t, min2, 5000ull);
  KT_EXPECT_EQ(t, retries2, 4u);
  KT_EXPECT_EQ(t, delta2, 5000u);
}

// ---- states --------------------------------------------------------------------------------

static void t_state_rules(struct ktest *t) {
  fake_device f;
  struct {
    u32 caps;
    ce_state from, to;
    bool has_stopped_op;
    int fail;
    int rc;
    ce_state after;
    const char *what;
  } cases[] = {
      {CE_ONESHOT, ce_state::shutdown, ce_state::periodic, true, 0, -ENOSYS, ce_state::shutdown, "periodic unsupported"},
      {CE_PERIODIC, ce_state::shutdown, ce_state::oneshot, true, 0, -ENOSYS, ce_state::shutdown, "one-shot unsupported"},
      {periodic_oneshot, ce_state::periodic, ce_state::oneshot_stopped, true, 0, -EINVAL, ce_state::periodic, "stopped from periodic"},
      {periodic_oneshot, ce_state::oneshot, ce_state::oneshot_stopped, false, 0, -ENOSYS, ce_state::oneshot, "no stop operation"},
      {periodic_oneshot, ce_state::shutdown, ce_state::periodic, true, -EIO, -EIO, ce_state::shutdown, "operation fails"},
      {periodic_oneshot, ce_state::oneshot, ce_state::oneshot_stopped, true, 0, 0, ce_state::oneshot_stopped, "stopped"},
      {CE_DUMMY, ce_state::shutdown, ce_state::oneshot, true, -EIO, 0, ce_state::oneshot, "dummy takes any state"},
  };
  for (auto &c : cases) {
    fake_init(&f, "st", c.caps, 1);
    f.ce.state = c.from;
    f.ce.mult = 1;
    f.fail_state = c.fail;
    if (!c.has_stopped_op) f.ce.to_oneshot_stopped = nullptr;
    int rc = clockevent_set_state(&f.ce, c.to);
    if (rc != c.rc || f.ce.state != c.after)
      KT_FAIL(t, "%s: rc %d state %d, expected %d and %d", c.what, rc, (int)f.ce.state, c.rc, (int)c.after);
  }
  // The state it has already: nothing is called.
  fake_init(&f, "st", periodic_oneshot, 1);
  f.ce.state = ce_state::periodic;
  KT_EXPECT_EQ(t, clockevent_set_state(&f.ce, ce_state::periodic), 0);
  KT_EXPECT_EQ(t, f.periodic_calls, 0);
  // The dummy took its state without a call.
  fake_init(&f, "st", CE_DUMMY, 1);
  f.ce.state = ce_state::shutdown;
  clockevent_set_state(&f.ce, ce_state::periodic);
  KT_EXPECT_EQ(t, f.periodic_calls + f.shutdown_calls, 0);
}

// ---- unbinding ------------------------------------------------------------------------------

static long unbind(const char *text) { return clockevents_unbind_by_name(text, strlen(text)); }

static void t_unbind_rules(struct ktest *t) {
  sandbox s;
  static fake_device lapic, other;
  fake_init(&lapic, "lapic", periodic_oneshot, 100);
  fake_register(&lapic);

  // The tick device with nothing to replace it is busy.
  KT_EXPECT_EQ(t, unbind("lapic\n"), (long)-EBUSY);
  KT_EXPECT_EQ(t, unbind("nosuchdevice"), (long)-ENODEV);
  KT_EXPECT_EQ(t, unbind("0123456789abcdef0123456789abcdef"), (long)-EINVAL);  // 32 characters
  KT_EXPECT_EQ(t, unbind("\n"), (long)-EINVAL);
  KT_EXPECT_EQ(t, clockevents_unbind_by_name("", 0), (long)-EINVAL);
  KT_EXPECT_EQ(t, clockevents_unbind_device(&lapic.ce, 1), -ENODEV);

  // A detached device simply leaves the list (a per-processor one is
  // never taken for the broadcast).
  fake_init(&other, "other", periodic_oneshot | CE_PER_CPU, 50);
  fake_register(&other);
  KT_EXPECT_EQ(t, unbind("other\n"), 6L);
  KT_EXPECT_FALSE(t, listed(&clockevent_devices, &other.ce));

  // Back again, it replaces the unbound tick device.
  fake_register(&other);
  KT_EXPECT_EQ(t, unbind("lapic"), 5L);
  KT_EXPECT_TRUE(t, tick_slot_get()->device == &other.ce);
  KT_EXPECT_EQ(t, (int)other.ce.state, (int)ce_state::periodic);
  KT_EXPECT_FALSE(t, listed(&clockevent_devices, &lapic.ce));
  KT_EXPECT_FALSE(t, listed(&clockevents_released, &lapic.ce));
  KT_EXPECT_EQ(t, (int)lapic.ce.state, (int)ce_state::detached);
}

// ---- the periodic handler on a one-shot device ------------------------------------------

static void t_periodic_by_oneshot_events(struct ktest *t) {
  sandbox s;
  static fake_device f;
  fake_init(&f, "os", CE_ONESHOT, 10);
  fake_register(&f);
  // Periodic mode on a device that cannot tick by itself: one event per period.
  KT_ASSERT_EQ(t, (int)f.ce.state, (int)ce_state::oneshot);
  KT_EXPECT_GE(t, f.next_calls, 1);
  KT_EXPECT_TRUE(t, f.ce.event_handler == tick_periodic_event_handler);
  // The registration asked for the one-shot switch, and the tick work the
  // handler runs answers it from the live high-resolution state: were the
  // live clocksource fit for high resolution before the boot's own tick
  // went over, the test device would become the high-resolution tick (and
  // the live hrtimers would wait on it once the sandbox is left).  The
  // request is the sandbox's own; dropping it keeps the switch out.
  tick_emulation.check_mode = 0;
  u32 hres = hrtimer_cpu.hres_active;

  // The next event is counted from the device's last one, not from now.
  // The last one is put beyond the run's time-out, so the clock (which runs
  // on however long the host holds the guest back) has not passed the
  // periods that follow it unless the device says so.
  u64 j = jiffies_64;
  s64 next_tick = next_tick_time;
  s64 event = ktime_get() + 100 * NSEC_PER_SEC;
  f.ce.next_event = event;
  int calls = f.next_calls;
  // For this one run the live clocksource counts as fit for high
  // resolution, as it may be when the boot's own switch is still to come
  // (the boot's tick cannot run meanwhile: interrupts are off).
  struct clocksource *cs = clocksource_current();
  u32 cs_flags = cs->flags;
  cs->flags |= CS_VALID_FOR_HRES;
  f.ce.event_handler(&f.ce);
  cs->flags = cs_flags;
  KT_EXPECT_EQ(t, hrtimer_cpu.hres_active, hres);
  KT_EXPECT_EQ(t, jiffies_64, j + 1);
  KT_EXPECT_EQ(t, next_tick_time, next_tick + 10000000);
  KT_EXPECT_EQ(t, f.ce.next_event, event + 10000000);
  KT_EXPECT_EQ(t, f.next_calls, calls + 1);

  // Periods the device refuses as passed are skipped; their ticks are
  // replayed only when the clocksource is not the jiffies clock (which a
  // replayed tick would move).  Which one it is depends on how far the
  // boot got, so the expectation follows it.
  j = jiffies_64;
  event = f.ce.next_event;
  u64 replayed = tk_hres_capable() ? 2 : 0;
  f.fail_next = 2;
  f.ce.event_handler(&f.ce);
  KT_EXPECT_EQ(t, jiffies_64, j + 1 + replayed);
  KT_EXPECT_EQ(t, f.ce.next_event, event + 3 * 10000000ll);
  KT_EXPECT_EQ(t, hrtimer_cpu.hres_active, hres);
  KT_EXPECT_TRUE(t, f.ce.event_handler == tick_periodic_event_handler);
}

// ---- suspend, resume and frequency changes -------------------------------------------

static void t_suspend_resume(struct ktest *t) {
  sandbox s;
  static fake_device a, b;
  fake_init(&a, "sa", periodic_oneshot, 100);
  fake_init(&b, "sb", periodic_oneshot | CE_PER_CPU, 10);  // never the broadcast
  fake_register(&a);
  fake_register(&b);  // detached: not suspended or resumed

  clockevents_suspend_all();
  tick_suspend_all();
  KT_EXPECT_EQ(t, a.suspends, 1);
  KT_EXPECT_EQ(t, b.suspends, 0);
  KT_EXPECT_EQ(t, (int)a.ce.state, (int)ce_state::shutdown);

  clockevents_resume_all();
  tick_resume_all();
  KT_EXPECT_EQ(t, a.resumes, 1);
  KT_EXPECT_EQ(t, b.resumes, 0);
  KT_EXPECT_EQ(t, a.tick_resumes, 1);
  KT_EXPECT_EQ(t, (int)a.ce.state, (int)ce_state::periodic);
}

static void t_change_frequency(struct ktest *t) {
  // The clock runs on while the test does, and the host may hold the guest
  // back past the event: only an attempt whose event was still ahead when
  // its calls returned counts.  In it each delta lies between what is left
  // before and after the call.
  for (int attempt = 0; attempt < 100; attempt++) {
    sandbox s;
    static fake_device f;
    fake_init(&f, "freq", CE_ONESHOT, 10);
    fake_register_1mhz(&f);
    KT_ASSERT_EQ(t, tick_enter_oneshot_mode(test_handler), 0);
    s64 expires = ktime_get() + 20000000;
    int programmed = tick_program_next(expires, false);
    s64 after = ktime_get();
    u32 delta_1mhz = f.last_delta;
    // Twice the input clock: twice the ticks for the same event, half the
    // longest delta.
    s64 before = ktime_get();
    int changed = clockevents_change_frequency(&f.ce, 2000000);
    s64 after_change = ktime_get();
    if (after_change >= expires) continue;
    KT_EXPECT_EQ(t, programmed, 0);
    KT_EXPECT_LE(t, delta_1mhz, 20000u);
    KT_EXPECT_GE(t, (s64)delta_1mhz, (expires - after) / 1000 - 1);
    KT_EXPECT_EQ(t, changed, 0);
    KT_EXPECT_LE(t, (s64)f.last_delta, (expires - before) / 500 + 1);
    KT_EXPECT_GE(t, (s64)f.last_delta, (expires - after_change) / 500 - 1);
    KT_EXPECT_GE(t, f.ce.max_delta_ns, 32767000ull);
    KT_EXPECT_LE(t, f.ce.max_delta_ns, 32768000ull);
    return;
  }
  KT_FAIL(t, "the host held every attempt back past its event");
}


// ---- the broadcast ------------------------------------------------------------------------------

constexpr u32 stops_in_idle = periodic_oneshot | CE_STOPS_IN_IDLE | CE_PER_CPU;

// Periodic mode: a local timer that stops in idle, carried by "hpet".
static void t_broadcast_periodic(struct ktest *t) {
  sandbox s;
  static fake_device lapic, hpet, same;
  fake_init(&lapic, "lapic", stops_in_idle, 100);
  fake_register(&lapic);
  // It gets the missing-broadcast handler (the warning is printed once a boot).
  KT_EXPECT_TRUE(t, lapic.ce.send_broadcast != nullptr);
  // Without a broadcast device deep idle is refused.
  KT_EXPECT_EQ(t, tick_broadcast_oneshot_control(BC_IDLE_ENTER), -EBUSY);

  tick_emulation.check_mode = 0;
  fake_init(&hpet, "hpet", periodic_oneshot, 50);
  fake_register(&hpet);
  KT_ASSERT_TRUE(t, bc_is_device(&hpet.ce));
  KT_EXPECT_EQ(t, (int)hpet.ce.state, (int)ce_state::shutdown);
  KT_EXPECT_TRUE(t, (tick_emulation.check_mode & 1) != 0);
  // Equal rating, or stopping in idle itself: not taken.
  fake_init(&same, "same", periodic_oneshot, 50);
  fake_register(&same);
  KT_EXPECT_TRUE(t, bc_is_device(&hpet.ce));
  KT_EXPECT_EQ(t, tick_broadcast_oneshot_control(BC_IDLE_ENTER), 0);  // the periodic broadcast covers it

  tick_broadcast_control(BC_ON);
  KT_EXPECT_TRUE(t, bc_carries_tick());
  KT_EXPECT_EQ(t, (int)lapic.ce.state, (int)ce_state::shutdown);
  KT_EXPECT_EQ(t, (int)hpet.ce.state, (int)ce_state::periodic);
  lapic.ce.event_handler = test_handler;
  handler_calls = 0;
  hpet.ce.event_handler(&hpet.ce);
  KT_EXPECT_EQ(t, handler_calls, 1);

  tick_broadcast_control(BC_OFF);
  KT_EXPECT_FALSE(t, bc_carries_tick());
  KT_EXPECT_EQ(t, (int)lapic.ce.state, (int)ce_state::periodic);
  KT_EXPECT_EQ(t, (int)hpet.ce.state, (int)ce_state::shutdown);
  // A spurious interrupt of the stopped broadcast does nothing.
  handler_calls = 0;
  lapic.ce.event_handler = test_handler;
  hpet.ce.event_handler(&hpet.ce);
  KT_EXPECT_EQ(t, handler_calls, 0);

  // After BC_FORCE, BC_OFF is ignored.
  tick_broadcast_control(BC_FORCE);
  tick_broadcast_control(BC_OFF);
  KT_EXPECT_TRUE(t, bc_carries_tick());
}

// One-shot mode: idle hands the local event to the broadcast; an event that
// expired while idle is left to the broadcast, which runs it.
static void t_broadcast_oneshot(struct ktest *t) {
  sandbox s;
  static fake_device lapic, hpet;
  fake_init(&lapic, "lapic", stops_in_idle, 100);
  lapic.ce.send_broadcast = [](const unsigned long *) {};
  fake_register(&lapic);
  fake_init(&hpet, "hpet", periodic_oneshot, 50);
  fake_register(&hpet);
  KT_ASSERT_EQ(t, tick_enter_oneshot_mode(test_handler), 0);
  KT_EXPECT_TRUE(t, bc_oneshot_active());
  KT_EXPECT_FALSE(t, bc_carries_tick());

  s64 event = ktime_get() + 500000000;
  KT_ASSERT_EQ(t, tick_program_next(event, false), 0);
  KT_EXPECT_EQ(t, tick_broadcast_oneshot_control(BC_IDLE_ENTER), 0);
  KT_EXPECT_EQ(t, (int)lapic.ce.state, (int)ce_state::shutdown);
  KT_EXPECT_EQ(t, (int)hpet.ce.state, (int)ce_state::oneshot);
  KT_EXPECT_EQ(t, hpet.ce.next_event, event);
  // An interrupt during idle re-arms the local device.
  bc_irq_enter_check();
  KT_EXPECT_EQ(t, (int)lapic.ce.state, (int)ce_state::oneshot);
  int programmed = lapic.next_calls;
  KT_EXPECT_EQ(t, tick_broadcast_oneshot_control(BC_IDLE_EXIT), 0);
  KT_EXPECT_EQ(t, lapic.next_calls, programmed + 1);  // reprogrammed for its own event
  KT_EXPECT_FALSE(t, tick_broadcast_expired_check());

  // The event passes while idle: not reprogrammed on exit, but forced.
  KT_EXPECT_EQ(t, tick_broadcast_oneshot_control(BC_IDLE_ENTER), 0);
  lapic.ce.next_event = ktime_get() - 1;
  programmed = lapic.next_calls;
  KT_EXPECT_EQ(t, tick_broadcast_oneshot_control(BC_IDLE_EXIT), 0);
  KT_EXPECT_EQ(t, lapic.next_calls, programmed);
  KT_EXPECT_TRUE(t, tick_broadcast_expired_check());
  KT_EXPECT_EQ(t, tick_broadcast_oneshot_control(BC_IDLE_ENTER), -EBUSY);
  handler_calls = 0;
  hpet.ce.event_handler(&hpet.ce);
  KT_EXPECT_EQ(t, handler_calls, 1);
  KT_EXPECT_FALSE(t, tick_broadcast_expired_check());
  KT_EXPECT_EQ(t, tick_broadcast_oneshot_control(BC_IDLE_EXIT), 0);
}

// ---- the sysfs files ------------------------------------------------------------------------------

// /sys/devices/system/clockevents: clockevent0 names the real tick device
// and takes names to unbind; broadcast names the broadcast device (empty
// when there is none) and takes none.
static void t_sysfs_files(struct ktest *t) {
  kernfs_fixture::sysfs_mount s;
  KT_ASSERT_TRUE(t, !IS_ERR(s.mnt));
  struct {
    const char *path;
    struct clockevent_device *dev;
  } const shown[] = {
      {"devices/system/clockevents/clockevent0/current_device", tick_slot_get()->device},
      {"devices/system/clockevents/broadcast/current_device", bc_get_device()->device},
  };
  for (const auto &c : shown) {
    char text[64], want[48] = "";
    if (c.dev) snprintf(want, sizeof(want), "%s\n", c.dev->name);
    KT_EXPECT_EQ(t, kernfs_fixture::read_text(s.mnt, c.path, text, sizeof(text)), (ssize_t)strlen(want));
    KT_EXPECT_STREQ(t, text, want);
  }
  const char *unbind_file = "devices/system/clockevents/clockevent0/unbind_device";
  KT_EXPECT_EQ(t, kernfs_fixture::write_file(s.mnt, unbind_file, "nosuchdevice\n"), (ssize_t)-ENODEV);
  KT_EXPECT_EQ(t, kernfs_fixture::write_file(s.mnt, unbind_file, "0123456789abcdef0123456789abcdef"),
               (ssize_t)-EINVAL);
  KT_EXPECT_EQ(t, kernfs_fixture::write_file(s.mnt, unbind_file, "\n"), (ssize_t)-EINVAL);
  kernfs_fixture::expect_open(t, s.mnt, "devices/system/clockevents/broadcast/unbind_device", O_WRONLY, -ENOENT);
}

static const struct ktest_case clockevents_cases[] = {
    KTEST_CASE(t_ticks_to_ns),
    KTEST_CASE(t_registration_and_selection),
    KTEST_CASE(t_all_cpus_mask_is_reported),
    KTEST_CASE(t_oneshot_switch),
    KTEST_CASE(t_oneshot_switch_refusals),
    KTEST_CASE(t_program_rules),
    KTEST_CASE(t_minimum_delta_growth),
    KTEST_CASE(t_state_rules),
    KTEST_CASE(t_unbind_rules),
    KTEST_CASE(t_periodic_by_oneshot_events),
    KTEST_CASE(t_suspend_resume),
    KTEST_CASE(t_change_frequency),
    KTEST_CASE(t_broadcast_periodic),
    KTEST_CASE(t_broadcast_oneshot),
    KTEST_CASE(t_sysfs_files),
};
KTEST_SUITE(clockevents, clockevents_cases);
