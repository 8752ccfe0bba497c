// Tests of the idle framework: driver registration (refusals, microsecond
// conversion), the usage statistics of an entry (above, below, rejected),
// the polling limit, the deepest-state search, "cpuidle.off", the governor
// registry, the ladder's promotions and demotions, and the sysfs files.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/cpuidle.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/mount.h"
#include "nolvo/pm_qos.h"
#include "nolvo/sched_clock.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "../cpuidle_internal.h"
#include "../../../fs/kernfs/tests/kernfs_fixture.h"

using namespace kernfs_fixture;

namespace {

// How long (ns) each fixture state's entry lasts; a negative value is
// returned as the entry's error.
s64 spin_ns[CPUIDLE_STATE_MAX];

int enter_spin(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index) {
  // The sign has to be tested before the wait below: its limit is cast to u64, and a negative
  // error would become an almost endless spin.
  if (spin_ns[index] < 0) return (int)spin_ns[index];
  // The wait compares a difference of two clock readings, so a spin of 0 ends at once and a larger
  // one lasts at least the wanted time.
  u64 start = sched_clock_cpu(0);
  while (sched_clock_cpu(0) - start < (u64)spin_ns[index]) cpu_relax();
  return index;
}

// POLL, then states with the given exit latencies and target residencies
// (ns).
void make_driver(struct cpuidle_driver *drv, int count, const s64 (*lat_res)[2]) {
  // Clears what an earlier run left in the static drivers the tests pass in. Disable flags and
  // counters are kept per device, so they are not touched here.
  memset(drv, 0, sizeof(*drv));
  drv->name = "ktest_idle";
  // Fills states[0] with the framework's own polling state, so the tests run the real POLL routine
  // and not a fixture.
  cpuidle_poll_state_init(drv);
  for (int i = 1; i < count; i++) {
    struct cpuidle_state *s = &drv->states[i];
    snprintf(s->name, sizeof(s->name), "S%d", i);
    // Row 0 of the table describes state 1, because POLL has no row. With a count of 1 the loop
    // body never runs, and the table may then be null. The values go straight into the nanosecond
    // fields, so a driver built here can be used without being registered.
    s->exit_latency_ns = lat_res[i - 1][0];
    s->target_residency_ns = lat_res[i - 1][1];
    s->enter = enter_spin;
  }
  drv->state_count = count;
}

// One driver can be registered at a time. The test tries bad arguments first, then a second driver
// while the first is in place, and at the end the second one alone.
void t_driver_registration(struct ktest *t) {
  // An assertion, not an expectation: with a driver already registered, the registrations below
  // would fail for another reason.
  KT_ASSERT_TRUE(t, cpuidle_get_driver() == nullptr);
  // All zero, so it has a state count of 0 and is refused for having no states.
  struct cpuidle_driver empty = {};
  KT_EXPECT_EQ(t, cpuidle_register_driver(nullptr), -EINVAL);
  KT_EXPECT_EQ(t, cpuidle_register_driver(&empty), -EINVAL);

  static struct cpuidle_driver drv, second;
  static const s64 states[][2] = {{7000, 9000}, {0, 0}};
  make_driver(&drv, 3, states);
  drv.states[1].exit_latency = 50;      // µs: replaces the nanoseconds
  drv.states[1].target_residency = 200;
  drv.states[2].exit_latency_ns = 1234;  // nanoseconds only: kept
  drv.states[2].target_residency_ns = 5678;
  make_driver(&second, 2, states);
  // Registration rewrites the state table in place. The microsecond fields of state 1 win over the
  // 7000 and 9000 ns from the table: 50 µs becomes 50000 ns and 200 µs becomes 200000 ns. State 2
  // has microsecond fields of 0 and keeps its nanoseconds.
  KT_ASSERT_EQ(t, cpuidle_register_driver(&drv), 0);
  KT_EXPECT_EQ(t, cpuidle_register_driver(&second), -EBUSY);
  KT_EXPECT_TRUE(t, cpuidle_get_driver() == &drv);
  KT_EXPECT_EQ(t, drv.states[1].exit_latency_ns, 50000);
  KT_EXPECT_EQ(t, drv.states[1].target_residency_ns, 200000);
  KT_EXPECT_EQ(t, drv.states[2].exit_latency_ns, 1234);
  KT_EXPECT_EQ(t, drv.states[2].target_residency_ns, 5678);
  // Neither S1 nor S2 sets CPUIDLE_FLAG_TIMER_STOP, so the driver is not marked as needing the
  // broadcast timer.
  KT_EXPECT_EQ(t, drv.bctimer, 0u);
  KT_EXPECT_STREQ(t, drv.states[0].name, "POLL");
  KT_EXPECT_EQ(t, drv.states[0].power_usage, -1);
  // Without a device the idle loop keeps its default routine.
  KT_EXPECT_TRUE(t, cpuidle_not_available(&drv, cpuidle_get_cpu_device()));
  cpuidle_unregister_driver(&drv);
  KT_EXPECT_TRUE(t, cpuidle_get_driver() == nullptr);
  // The same driver that got -EBUSY is accepted now, which shows that the refusal came from the
  // occupied slot and not from its contents.
  KT_EXPECT_EQ(t, cpuidle_register_driver(&second), 0);
  cpuidle_unregister_driver(&second);
}

// Each row calls cpuidle_enter_state directly on a local device, with nothing registered. Too
// short a stay counts as "above" when a shallower state was usable, and a stay long enough for a
// deeper usable state counts as "below". In the first row 1 µs is far under S1's 1 s; in the
// third, 200 µs exceeds S3's 20 µs.
void t_entry_accounting(struct ktest *t) {
  static struct cpuidle_driver drv;
  // S1: residency 1 s, so any entry is short; S2: exit latency 0, and S3's
  // residency 20 µs is reached by a 200 µs stay in S2.
  static const s64 states[][2] = {{0, 1000000000}, {0, 0}, {0, 20000}};
  make_driver(&drv, 4, states);
  struct case_row {
    int index;
    s64 spin;
    u64 disable_mask;  // states disabled by the user
    u64 above, below, rejected, usage;
  } rows[] = {
      {1, 1000, 0, 1, 0, 0, 1},        // short with POLL usable: above
      {1, 1000, 1u << 0, 0, 0, 0, 1},  // no usable shallower state: not above
      {2, 200000, 0, 0, 1, 0, 1},      // long enough for S3: below
      {2, 200000, 1u << 3, 0, 0, 0, 1},// S3 disabled: no deeper usable state
      {2, -EBUSY, 0, 0, 0, 1, 0},      // refused
  };
  for (const auto &r : rows) {
    // A new zeroed device for each row, so the counters can be compared with plain 0 and 1 and no
    // row sees the counts of the one before.
    struct cpuidle_device dev = {};
    for (int i = 0; i < drv.state_count; i++)
      dev.states_usage[i].disable = (r.disable_mask >> i) & 1 ? CPUIDLE_STATE_DISABLED_BY_USER : 0;
    // A marker value: after a refused entry the residency must read 0, which would prove nothing
    // if it had been 0 from the start.
    dev.last_residency_ns = 12345;
    spin_ns[r.index] = r.spin;
    // The entry is made with interrupts off, as from the idle loop, and has to come back with them
    // on.
    local_irq_disable();
    int got = cpuidle_enter_state(&dev, &drv, r.index);
    KT_EXPECT_FALSE(t, irqs_disabled());
    const struct cpuidle_state_usage *u = &dev.states_usage[r.index];
    // A refused entry hands the callback's error back and raises only "rejected"; "usage" counts
    // just the entries that took place.
    if (got != (r.spin < 0 ? (int)r.spin : r.index) || u->above != r.above || u->below != r.below ||
        u->rejected != r.rejected || u->usage != r.usage)
      KT_FAIL(t, "state %d spin %lld mask %#llx: got %d, above %llu below %llu rejected %llu usage %llu", r.index,
              r.spin, r.disable_mask, got, u->above, u->below, u->rejected, u->usage);
    if (r.spin < 0) {
      KT_EXPECT_EQ(t, dev.last_residency_ns, 0u);
    } else {
      // Only a lower bound can be tested, since the measured stay includes the overhead around the
      // callback and any delay on the host.
      KT_EXPECT_GE(t, dev.last_residency_ns, (u64)r.spin);
      // This was the device's first entry, so the accumulated time equals the last residency.
      KT_EXPECT_EQ(t, u->time_ns, dev.last_residency_ns);
    }
  }
  // spin_ns is shared by the whole file, and the last row left -EBUSY in slot 2; a later entry
  // into that state would be refused.
  spin_ns[1] = spin_ns[2] = 0;
}

// The polling limit is the target residency of the first enabled state after POLL: 30000 ns from
// S1, and 80000 ns from S2 once S1 is disabled. It is worked out once and then kept in the device.
void t_polling_and_deepest(struct ktest *t) {
  static struct cpuidle_driver drv;
  static const s64 states[][2] = {{1000, 30000}, {5000, 80000}, {3000, 90000}};
  make_driver(&drv, 4, states);
  struct cpuidle_device dev = {};
  KT_EXPECT_EQ(t, cpuidle_poll_time(&drv, &dev), 30000u);
  KT_EXPECT_EQ(t, dev.poll_limit_ns, 30000u);
  dev.states_usage[1].disable = CPUIDLE_STATE_DISABLED_BY_USER;
  KT_EXPECT_EQ(t, cpuidle_poll_time(&drv, &dev), 30000u);  // cached
  // Zero means "not worked out yet", so the next call looks at the disable flags again.
  dev.poll_limit_ns = 0;
  KT_EXPECT_EQ(t, cpuidle_poll_time(&drv, &dev), 80000u);

  // The deepest usable state within the limit whose exit latency is above
  // every earlier choice's.
  dev.states_usage[1].disable = 0;
  // The exit latencies are 1000, 5000 and 3000 ns, deliberately not in rising order. With a limit
  // of 4999, S1 is taken, S2 is too slow, and S3 replaces S1 because 3000 is above 1000. With
  // 5000, S2 is taken and S3 no longer beats it. The limit itself is included: 1000 allows S1 and
  // 999 leaves only state 0.
  struct {
    u64 limit;
    int want;
  } deep[] = {{0, 0}, {999, 0}, {1000, 1}, {2999, 1}, {4999, 3}, {5000, 2}, {1000000, 2}};
  for (const auto &d : deep)
    if (cpuidle_find_deepest_state(&drv, &dev, d.limit) != d.want)
      KT_FAIL(t, "limit %llu: state %d, not %d", d.limit, cpuidle_find_deepest_state(&drv, &dev, d.limit), d.want);

  // Everything after POLL disabled: it polls for the tick period.
  for (int i = 1; i < drv.state_count; i++) dev.states_usage[i].disable = CPUIDLE_STATE_DISABLED_BY_USER;
  // Drops the 80000 ns cached above, so that the limit is worked out with every deeper state
  // disabled.
  dev.poll_limit_ns = 0;
  KT_EXPECT_EQ(t, cpuidle_poll_time(&drv, &dev), CPUIDLE_TICK_NSEC);
  local_irq_disable();
  // The clock is read outside the entry, so "took" can only be longer than the poll itself and the
  // lower bound below holds.
  u64 start = sched_clock_cpu(0);
  // Runs the real POLL routine, which waits for up to one tick period.
  int got = cpuidle_enter_state(&dev, &drv, 0);
  u64 took = sched_clock_cpu(0) - start;
  KT_EXPECT_EQ(t, got, 0);
  KT_EXPECT_EQ(t, dev.poll_limit_ns, CPUIDLE_TICK_NSEC);
  // The poll runs with interrupts on: it ends at its limit, or earlier only
  // for a reschedule an interrupt asked for meanwhile (a busy host lets
  // ticks pile up and wake threads during it), which is still wanted.
  if (dev.poll_time_limit)
    KT_EXPECT_GE(t, took, CPUIDLE_TICK_NSEC);
  else
    KT_EXPECT_TRUE(t, test_task_thread_flag(current_task, TIF_NEED_RESCHED));
  KT_EXPECT_EQ(t, dev.states_usage[0].usage, 1u);
}

// A reschedule already pending ends the poll at once, and the preemption
// counter shows it too.
void t_poll_ends_on_pending_reschedule(struct ktest *t) {
  static struct cpuidle_driver drv;
  // Only POLL is needed, so there is no latency table to pass.
  make_driver(&drv, 1, nullptr);
  struct cpuidle_device dev = {};
  // Starts as set, so that the check for 0 below shows the routine cleared it and did not just
  // leave it alone.
  dev.poll_time_limit = 1;
  local_irq_disable();
  set_task_thread_flag(current_task, TIF_NEED_RESCHED);
  // This bit works the other way round: clear means that a reschedule is wanted. Setting it makes
  // the counter disagree with the thread flag set above, and the poll has to clear it on its way
  // out.
  __preempt_count |= PREEMPT_NEED_RESCHED;
  // Calls the state's routine directly, without the accounting of cpuidle_enter_state. Interrupts
  // are off on entry, and the routine itself must turn them on.
  int got = drv.states[0].enter(&dev, &drv, 0);
  bool folded = !(__preempt_count & PREEMPT_NEED_RESCHED);
  KT_EXPECT_EQ(t, got, 0);
  KT_EXPECT_TRUE(t, folded);
  KT_EXPECT_FALSE(t, irqs_disabled());
  KT_EXPECT_EQ(t, (unsigned int)dev.poll_time_limit, 0u);
  // A thread still marked as polling would be taken as watching its reschedule flag, and a waker
  // could leave out the interrupt it needs.
  KT_EXPECT_FALSE(t, test_task_thread_flag(current_task, TIF_POLLING_NRFLAG));
}

// The smallest selection routine. A governor without one is refused with -EINVAL, so the governors
// that are to fail for other reasons need it.
int select_zero(struct cpuidle_driver *, struct cpuidle_device *, bool *) { return 0; }

// With the switch set, valid drivers and governors are refused with -ENODEV, and an enabled device
// counts as not available.
void t_switched_off(struct ktest *t) {
  static struct cpuidle_driver drv;
  static const s64 states[][2] = {{1000, 2000}};
  make_driver(&drv, 2, states);
  static struct cpuidle_governor gov = {"ktest_off", {}, 1, nullptr, nullptr, select_zero, nullptr};
  // The switch is global and there is no call here that clears it, so the old value is kept and
  // written back at the end. Otherwise every later registration would fail.
  int saved = cpuidle_disabled_flag;
  disable_cpuidle();
  KT_EXPECT_EQ(t, cpuidle_register_driver(&drv), -ENODEV);
  KT_EXPECT_EQ(t, cpuidle_register_governor(&gov), -ENODEV);
  struct cpuidle_device dev = {};
  // Marked as enabled so that the missing enable cannot be the reason for "not available".
  dev.enabled = 1;
  KT_EXPECT_TRUE(t, cpuidle_not_available(&drv, &dev));
  cpuidle_disabled_flag = saved;
}

void t_governor_registry(struct ktest *t) {
  KT_ASSERT_TRUE(t, cpuidle_curr_governor == &ladder_governor);
  KT_EXPECT_EQ(t, ladder_governor.rating, 25u);
  // Differs from the ladder only in letter case, which must still count as a duplicate. Its rating
  // of 99 is above the ladder's 25, so the last check of this test would also notice if it had
  // taken over.
  static struct cpuidle_governor twin = {"LADDER", {}, 99, nullptr, nullptr, select_zero, nullptr};
  static struct cpuidle_governor no_select = {"ktest_nosel", {}, 1, nullptr, nullptr, nullptr, nullptr};
  KT_EXPECT_EQ(t, cpuidle_register_governor(&ladder_governor), -EEXIST);
  KT_EXPECT_EQ(t, cpuidle_register_governor(&twin), -EEXIST);
  KT_EXPECT_EQ(t, cpuidle_register_governor(&no_select), -EINVAL);
  KT_EXPECT_EQ(t, cpuidle_register_governor(nullptr), -EINVAL);
  // The search walks the governor list and is called with cpuidle_lock held, as the list can
  // change under it otherwise.
  mutex_lock(&cpuidle_lock);
  KT_EXPECT_TRUE(t, cpuidle_find_governor("Ladder") == &ladder_governor);
  KT_EXPECT_TRUE(t, cpuidle_find_governor("menu") == nullptr);
  mutex_unlock(&cpuidle_lock);
  KT_EXPECT_TRUE(t, cpuidle_curr_governor == &ladder_governor);
}

// Drives the ladder by hand: the test writes the length of the last idle period and asks for the
// next state. The selection keeps its own place in last_state_idx, so consecutive calls build on
// each other and their order matters.
void t_ladder(struct ktest *t) {
  static struct cpuidle_driver drv;
  // S1 exit latency 10 µs, S2 20 µs, S3 30 µs.
  static const s64 states[][2] = {{10000, 20000}, {20000, 40000}, {30000, 60000}};
  make_driver(&drv, 4, states);
  struct cpuidle_device dev = {};
  KT_ASSERT_EQ(t, ladder_enable_device(&drv, &dev), 0);
  // The ladder starts at the first real idle state, not at POLL.
  KT_EXPECT_EQ(t, dev.last_state_idx, 1);
  bool stop = true;
  // Four long periods in S1 promote to S2, the first three stay.
  const int want_long[] = {1, 1, 1, 2};
  for (int want : want_long) {
    // 100 µs is well above the exit latency of S1 and S2, so each of these periods counts towards
    // a promotion.
    dev.last_residency_ns = 100000;
    int got = ladder_select_state(&drv, &dev, &stop);
    if (got != want) KT_FAIL(t, "long period: state %d, not %d", got, want);
  }
  // One short period in S2 demotes to S1.
  dev.last_residency_ns = 20000 + 1000;
  KT_EXPECT_EQ(t, ladder_select_state(&drv, &dev, &stop), 1);
  // A disabled next state blocks promotion.
  dev.states_usage[2].disable = CPUIDLE_STATE_DISABLED_BY_USER;
  // Six periods are more than the four that were enough for a promotion above, so only the
  // disabled S2 can be holding the ladder at S1.
  for (int i = 0; i < 6; i++) {
    dev.last_residency_ns = 100000;
    KT_EXPECT_EQ(t, ladder_select_state(&drv, &dev, &stop), 1);
  }
  dev.states_usage[2].disable = 0;
  // A latency limit below S2's exit latency forces S2 back to S1, and a
  // limit of 0 always gives state 0.
  struct latency_qos_request req = {};
  // 15 µs lies between the exit latencies of S1 (10 µs) and S2 (20 µs). The long period set below
  // would not cause a demotion, so the step down comes from the limit.
  cpu_latency_qos_add_request(&req, 15);
  dev.last_state_idx = 2;
  dev.last_residency_ns = 100000;
  KT_EXPECT_EQ(t, ladder_select_state(&drv, &dev, &stop), 1);
  cpu_latency_qos_update_request(&req, 0);
  for (int i = 0; i < 3; i++) {
    dev.last_residency_ns = 1000000;
    KT_EXPECT_EQ(t, ladder_select_state(&drv, &dev, &stop), 0);
  }
  // The request is a local variable linked into a system-wide list: it must be taken out before
  // the function returns, and the limit of 0 would go on affecting real idling.
  cpu_latency_qos_remove_request(&req);
}

// ---- sysfs ----

ssize_t write_unprivileged(struct mount *mnt, const char *path, const char *buf) {
  struct cred *plain = prepare_creds();
  if (!plain) return -ENOMEM;
  plain->caps_effective &= ~cap_bit(CAP_SYS_ADMIN);
  const struct cred *old = override_creds(plain);
  ssize_t n = write_file(mnt, path, buf);
  // The old credentials go back before the copy's reference is dropped, so the task never runs on
  // credentials that may be freed.
  revert_creds(old);
  cred_put(plain);
  return n;
}

// While the driver of t_sysfs_files is registered, the idle loop may enter its states too; this
// routine returns at once, whatever spin_ns holds.
int enter_return(struct cpuidle_device *, struct cpuidle_driver *, int index) { return index; }

// Checks the files without a driver, then with one registered together with its device, and again
// after both are gone. It reads every expected text first, since the writes that follow change the
// state.
void t_sysfs_files(struct ktest *t) {
  sysfs_mount s;
  KT_ASSERT_TRUE(t, !IS_ERR(s.mnt));
  char buf[128];
  const char *root = "devices/system/cpu/cpuidle/";
  char path[96];
  // Builds each name in the one shared path buffer, so a result is valid only until the next call.
  auto at = [&](const char *dir, const char *file) {
    snprintf(path, sizeof(path), "%s%s", dir, file);
    return path;
  };
  KT_EXPECT_GT(t, read_text(s.mnt, at(root, "current_driver"), buf, sizeof(buf)), 0);
  KT_EXPECT_STREQ(t, buf, "none\n");
  KT_EXPECT_EQ(t, read_text(s.mnt, "devices/system/cpu/cpu0/cpuidle", buf, sizeof(buf)) >= 0, false);

  static struct cpuidle_driver drv;
  static const s64 states[][2] = {{0, 0}, {0, 0}};
  make_driver(&drv, 3, states);
  // Given in microseconds, the unit in which the "latency" and "residency" files show them.
  drv.states[1].exit_latency = 3;
  drv.states[1].target_residency = 7;
  drv.states[1].power_usage = 500;
  drv.states[1].enter = enter_return;
  drv.states[2].exit_latency = 40;
  drv.states[2].target_residency = 120;
  // A state with this flag starts as disabled by the user: "disable" reads 1 and "default_status"
  // reads "disabled", but a later write can still enable it.
  drv.states[2].flags = CPUIDLE_FLAG_OFF;
  drv.states[2].enter = enter_return;
  // An empty description is shown as "<null>".
  drv.states[2].desc[0] = 0;
  KT_ASSERT_EQ(t, cpuidle_register(&drv, nullptr), 0);
  struct cpuidle_device *dev = cpuidle_get_cpu_device();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_EXPECT_TRUE(t, dev->enabled);
  KT_EXPECT_FALSE(t, cpuidle_not_available(&drv, dev));
  KT_EXPECT_EQ(t, dev->states_usage[2].disable, CPUIDLE_STATE_DISABLED_BY_USER);

  // POLL's power usage of -1 is printed as an unsigned 32-bit number, hence 4294967295.
  struct {
    const char *dir, *file, *want;
  } reads[] = {
      {root, "current_driver", "ktest_idle\n"},
      {root, "current_governor", "ladder\n"},
      {root, "current_governor_ro", "ladder\n"},
      {"devices/system/cpu/cpu0/cpuidle/state0/", "name", "POLL\n"},
      {"devices/system/cpu/cpu0/cpuidle/state0/", "desc", "CPUIDLE CORE POLL IDLE\n"},
      {"devices/system/cpu/cpu0/cpuidle/state0/", "power", "4294967295\n"},
      {"devices/system/cpu/cpu0/cpuidle/state1/", "name", "S1\n"},
      {"devices/system/cpu/cpu0/cpuidle/state1/", "latency", "3\n"},
      {"devices/system/cpu/cpu0/cpuidle/state1/", "residency", "7\n"},
      {"devices/system/cpu/cpu0/cpuidle/state1/", "power", "500\n"},
      {"devices/system/cpu/cpu0/cpuidle/state1/", "disable", "0\n"},
      {"devices/system/cpu/cpu0/cpuidle/state1/", "default_status", "enabled\n"},
      {"devices/system/cpu/cpu0/cpuidle/state1/", "rejected", "0\n"},
      {"devices/system/cpu/cpu0/cpuidle/state2/", "desc", "<null>\n"},
      {"devices/system/cpu/cpu0/cpuidle/state2/", "latency", "40\n"},
      {"devices/system/cpu/cpu0/cpuidle/state2/", "disable", "1\n"},
      {"devices/system/cpu/cpu0/cpuidle/state2/", "default_status", "disabled\n"},
  };
  for (const auto &r : reads) {
    ssize_t n = read_text(s.mnt, at(r.dir, r.file), buf, sizeof(buf));
    if (n < 0 || strcmp(buf, r.want)) KT_FAIL(t, "%s%s: %zd \"%s\", not \"%s\"", r.dir, r.file, n, buf, r.want);
  }
  KT_EXPECT_GT(t, read_text(s.mnt, at(root, "available_governors"), buf, sizeof(buf)), 0);
  // The list separates names with a space, and only the start is compared, so further governors
  // may follow.
  KT_EXPECT_TRUE(t, strncmp(buf, "ladder ", 7) == 0);
  KT_EXPECT_EQ(t, buf[strlen(buf) - 1], '\n');

  // A successful write returns the number of bytes, newline included: "ladder\n" gives 7 and
  // "0x10\n" gives 5. Any nonzero number disables a state and reads back as 1. The governor's name
  // must match exactly here, so "LADDER" is refused although cpuidle_find_governor ignores case.
  struct {
    const char *dir, *file, *value;
    bool privileged;
    long want;
    const char *reads;
  } writes[] = {
      {root, "current_governor", "LADDER\n", true, -EINVAL, "ladder\n"},
      {root, "current_governor", "menu\n", true, -EINVAL, "ladder\n"},
      {root, "current_governor", "\n", true, -EINVAL, "ladder\n"},
      {root, "current_governor", "ladder\n", true, 7, "ladder\n"},
      {"devices/system/cpu/cpu0/cpuidle/state1/", "disable", "1\n", false, -EPERM, "0\n"},
      {"devices/system/cpu/cpu0/cpuidle/state1/", "disable", "one\n", true, -EINVAL, "0\n"},
      {"devices/system/cpu/cpu0/cpuidle/state1/", "disable", "0x10\n", true, 5, "1\n"},
      {"devices/system/cpu/cpu0/cpuidle/state1/", "disable", "0\n", true, 2, "0\n"},
      {"devices/system/cpu/cpu0/cpuidle/state2/", "disable", "0\n", true, 2, "0\n"},
  };
  for (const auto &w : writes) {
    at(w.dir, w.file);
    long got = (long)(w.privileged ? write_file(s.mnt, path, w.value) : write_unprivileged(s.mnt, path, w.value));
    if (got != w.want) KT_FAIL(t, "%s <- \"%s\": %ld, not %ld", path, w.value, got, w.want);
    // Reading back after each write also shows that a refused one left the old value in place.
    if (read_text(s.mnt, path, buf, sizeof(buf)) < 0 || strcmp(buf, w.reads))
      KT_FAIL(t, "%s reads \"%s\" after \"%s\"", path, buf, w.value);
  }
  // A refused write still drops the cached polling limit.
  dev->poll_limit_ns = 777;
  KT_EXPECT_EQ(t, write_unprivileged(s.mnt, "devices/system/cpu/cpu0/cpuidle/state1/disable", "1\n"), -EPERM);
  KT_EXPECT_EQ(t, dev->poll_limit_ns, 0u);
  // The last row of the table enabled S2, which overrides the CPUIDLE_FLAG_OFF it was registered
  // with.
  KT_EXPECT_EQ(t, dev->states_usage[2].disable, 0u);

  cpuidle_unregister(&drv);
  // The device goes away with the driver, so "dev" must not be used from here on.
  KT_EXPECT_TRUE(t, cpuidle_get_cpu_device() == nullptr);
  KT_EXPECT_TRUE(t, cpuidle_get_driver() == nullptr);
  KT_EXPECT_LT(t, read_text(s.mnt, "devices/system/cpu/cpu0/cpuidle/state0/name", buf, sizeof(buf)), 0);
  KT_EXPECT_GT(t, read_text(s.mnt, at(root, "current_driver"), buf, sizeof(buf)), 0);
  KT_EXPECT_STREQ(t, buf, "none\n");
}

// Modules reach the driver and device registration calls.
void t_exports(struct ktest *t) {
  static const struct ktest_export cpuidle_exports[] = {
      KTEST_EXPORT(cpuidle_register_driver),
      KTEST_EXPORT(cpuidle_unregister_driver),
      KTEST_EXPORT(cpuidle_get_driver),
      KTEST_EXPORT(cpuidle_get_cpu_driver),
      KTEST_EXPORT(cpuidle_register_device),
      KTEST_EXPORT(cpuidle_unregister_device),
      KTEST_EXPORT(cpuidle_enable_device),
      KTEST_EXPORT(cpuidle_disable_device),
      KTEST_EXPORT(cpuidle_register),
      KTEST_EXPORT(cpuidle_unregister),
      KTEST_EXPORT(cpuidle_pause_and_lock),
      KTEST_EXPORT(cpuidle_resume_and_unlock),
      KTEST_EXPORT(cpuidle_poll_state_init),
  };
  ktest_expect_exported(t, cpuidle_exports);
}

// The cases share the framework's global state. On its normal path each one takes back what it
// registered or switched, so the next finds no driver and no latency request.
const struct ktest_case cpuidle_cases[] = {
    {"driver_registration", t_driver_registration},
    {"entry_accounting", t_entry_accounting},
    {"polling_and_deepest", t_polling_and_deepest},
    {"poll_ends_on_pending_reschedule", t_poll_ends_on_pending_reschedule},
    {"switched_off", t_switched_off},
    {"governor_registry", t_governor_registry},
    {"ladder", t_ladder},
    {"sysfs_files", t_sysfs_files},
    KTEST_CASE(t_exports),
};

}  // namespace

KTEST_SUITE(cpuidle, cpuidle_cases);
