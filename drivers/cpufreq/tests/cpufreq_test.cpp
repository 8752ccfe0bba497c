// Frequency scaling: table lookups and verification, the transition delay,
// a registered driver's transitions with notifiers and intermediate steps,
// fast switching against notifiers, statistics, the governors' tunables.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"
#include "nolvo/clk.h"
#include "nolvo/clk-provider.h"
#include "nolvo/cpufreq.h"
#include "nolvo/mount.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/sysfs.h"
#include "../cpufreq_governor.h"
#include "../../../fs/kernfs/tests/kernfs_fixture.h"

using namespace kernfs_fixture;

namespace {

// The frequency is the third field of an entry. Each table must finish with END, because the walks
// stop at that value and know no length.
#define END {0, 0, CPUFREQ_TABLE_END}
#define F(f) {0, 0, f}

// A min or max of 0 keeps the limit derived from the table. want is a frequency rather than an
// index, so a case does not depend on where invalid entries sit.
struct lookup_case {
  const struct cpufreq_frequency_table *table;
  unsigned int min, max, target, relation, want;
};

// The invalid entry at index 1 shifts the entries after it, so a lookup that did not count skipped
// entries would return the wrong index. The drop from 1600000 to 1200000 makes the table unsorted.
const struct cpufreq_frequency_table unsorted[] = {F(800000), F(CPUFREQ_ENTRY_INVALID), F(1600000), F(1200000), END};
const struct cpufreq_frequency_table asc2[] = {F(400000), F(800000), END};
const struct cpufreq_frequency_table desc2[] = {F(800000), F(400000), END};
const struct cpufreq_frequency_table asc3[] = {F(200000), F(400000), F(600000), END};

// Zeroing the policy matters because the table code only raises cpuinfo_max_freq, and a value left
// from an earlier table would survive. The cast drops const for the field's type; the table code
// only reads the entries.
void setup_policy(struct cpufreq_policy *p, const struct cpufreq_frequency_table *t) {
  memset(p, 0, sizeof(*p));
  p->freq_table = (struct cpufreq_frequency_table *)t;
}

}  // namespace

static void t_table_lookup(struct ktest *t) {
  static const struct lookup_case cases[] = {
      {unsorted, 0, 0, 1000000, CPUFREQ_RELATION_L, 1200000},
      {unsorted, 0, 0, 1000000, CPUFREQ_RELATION_H, 800000},
      {unsorted, 0, 0, 1000000, CPUFREQ_RELATION_C, 1200000},  // tie: the higher
      {asc2, 0, 0, 600000, CPUFREQ_RELATION_C, 400000},        // tie: the lower
      {desc2, 0, 0, 600000, CPUFREQ_RELATION_C, 800000},       // tie: the higher
      {asc3, 400000, 600000, 300000, CPUFREQ_RELATION_H, 400000},
      {asc3, 400000, 600000, 400000, CPUFREQ_RELATION_H, 400000},
      {asc3, 0, 0, 450000, CPUFREQ_RELATION_L, 600000},
      {asc3, 0, 0, 450000, CPUFREQ_RELATION_H, 400000},
      {asc3, 0, 0, 900000, CPUFREQ_RELATION_L, 600000},
  };
  for (const auto &c : cases) {
    struct cpufreq_policy p;
    setup_policy(&p, c.table);
    // Validation writes min and max from the table, so the limits of a case have to be applied
    // after it.
    KT_ASSERT_EQ(t, cpufreq_table_validate_and_sort(&p), 0);
    if (c.min) p.min = c.min;
    if (c.max) p.max = c.max;
    // For the ascending table limited to 400000..600000, a target of 300000 is first raised to
    // 400000 and then matches exactly, although relation H would otherwise look below it.
    int idx = cpufreq_frequency_table_target(&p, c.target, c.relation);
    KT_EXPECT_EQ(t, c.table[idx].frequency, c.want);
  }
  struct cpufreq_policy p;
  setup_policy(&p, unsorted);
  cpufreq_table_validate_and_sort(&p);
  KT_EXPECT_EQ(t, p.freq_table_sorted, CPUFREQ_TABLE_UNSORTED);
  KT_EXPECT_EQ(t, p.cpuinfo_min_freq, 800000u);
  KT_EXPECT_EQ(t, p.cpuinfo_max_freq, 1600000u);
  setup_policy(&p, desc2);
  cpufreq_table_validate_and_sort(&p);
  KT_EXPECT_EQ(t, p.freq_table_sorted, CPUFREQ_TABLE_SORTED_DESCENDING);
  static const struct cpufreq_frequency_table dup[] = {F(400000), F(400000), END};
  setup_policy(&p, dup);
  KT_EXPECT_EQ(t, cpufreq_table_validate_and_sort(&p), -EINVAL);
  static const struct cpufreq_frequency_table empty[] = {F(CPUFREQ_ENTRY_INVALID), END};
  setup_policy(&p, empty);
  KT_EXPECT_EQ(t, cpufreq_table_validate_and_sort(&p), -EINVAL);
  // The call failed, but the minimum has already been stored with the start value of the search.
  KT_EXPECT_EQ(t, p.cpuinfo_min_freq, 0xFFFFFFFFu);
}

static void t_table_verify(struct ktest *t) {
  static const struct cpufreq_frequency_table two[] = {F(800000), F(1200000), END};
  struct cpufreq_policy_data d = {};
  d.cpuinfo_min_freq = 800000;
  d.cpuinfo_max_freq = 1200000;
  d.freq_table = (struct cpufreq_frequency_table *)two;
  // No entry lies between these limits, so max moves up to 1200000 while min keeps its value.
  d.min = 1000000;
  d.max = 1100000;
  KT_EXPECT_EQ(t, cpufreq_frequency_table_verify(&d, d.freq_table), 0);
  KT_EXPECT_EQ(t, d.min, 1000000u);
  KT_EXPECT_EQ(t, d.max, 1200000u);
  // Limits far outside the hardware range are pulled back to it. 2147483647 is also the largest
  // value that a write to a limit file can pass on.
  d.min = 0;
  d.max = 2147483647;
  cpufreq_frequency_table_verify(&d, d.freq_table);
  KT_EXPECT_EQ(t, d.min, 800000u);
  KT_EXPECT_EQ(t, d.max, 1200000u);
  d.freq_table = nullptr;
  // The generic wrapper is the one that checks for a missing table, hence the different function
  // here.
  KT_EXPECT_EQ(t, cpufreq_generic_frequency_table_verify(&d), -ENODEV);
}

// The expected delays show a lower bound of 1000 for latencies of 0 and 999, and an upper bound of
// 10000 for 20000.
static void t_transition_delay(struct ktest *t) {
  static const struct { unsigned int latency, want; } cases[] = {
      {999, 1000}, {5000, 5000}, {20000, 10000}, {0, 1000}};
  struct cpufreq_policy p = {};
  for (const auto &c : cases) {
    p.transition_latency = c.latency;
    KT_EXPECT_EQ(t, cpufreq_policy_transition_delay_us(&p), c.want);
  }
  // The latency is still 0 from the last case and would give 1000, so reading 1234 proves that the
  // explicit delay takes precedence.
  p.transition_delay_us = 1234;
  KT_EXPECT_EQ(t, cpufreq_policy_transition_delay_us(&p), 1234u);
}

// ---- a registered driver ---------------------------------------------------------------------

namespace {
struct cpufreq_frequency_table drv_table[] = {F(200000), F(400000), F(600000), END};
// 100000..3000000 kHz in steps of 100000: a transition matrix past a page.
struct cpufreq_frequency_table drv_table30[31];
struct cpufreq_frequency_table drv_table_bias[] = {F(400000), F(800000), END};
// The driver callbacks read the table through this pointer. It must be set before registration,
// which calls init.
struct cpufreq_frequency_table *drv_freqs = drv_table;
// Stands for the frequency the hardware runs at. Comparing it with policy->cur shows whether the
// core and the driver agree.
unsigned int drv_cur = 200000;
bool drv_fail_target;
bool drv_intermediate;
// Filled by record_transition; a test sets nevents to 0 before the steps it wants to check.
unsigned int events[16][3];  // event, old, new
int nevents;

int drv_init(struct cpufreq_policy *policy) {
  cpufreq_generic_init(policy, drv_freqs, 5000);
  // Without this the core would have no ground to allow fast switching, which t_driver_transitions
  // enables later.
  policy->fast_switch_possible = true;
  return 0;
}
int drv_target_index(struct cpufreq_policy *, unsigned int index) {
  // A failing call leaves drv_cur as it was, like hardware that refused the change.
  if (drv_fail_target) return -EIO;
  drv_cur = drv_freqs[index].frequency;
  return 0;
}
unsigned int drv_get(unsigned int) { return drv_cur; }
// Returning 0 tells the core to go straight to the target. The 100000 used otherwise is below
// every entry of drv_table, so it cannot be mistaken for a normal step.
unsigned int drv_get_intermediate(struct cpufreq_policy *, unsigned int) { return drv_intermediate ? 100000 : 0; }
int drv_target_intermediate(struct cpufreq_policy *, unsigned int) {
  drv_cur = 100000;
  return 0;
}
// Accepts the frequency unchanged, so the value the core hands back reveals what it resolved the
// request to.
unsigned int drv_fast_switch(struct cpufreq_policy *, unsigned int f) {
  drv_cur = f;
  return f;
}

struct cpufreq_driver test_drv = {};

int record_transition(struct notifier_block *, unsigned long ev, void *data) {
  struct cpufreq_freqs *f = (struct cpufreq_freqs *)data;
  // Events beyond the sixteenth are dropped to stay within the array, so a count of 16 may mean
  // that there were more.
  if (nevents < 16) {
    events[nevents][0] = (unsigned int)ev;
    events[nevents][1] = f->old;
    events[nevents][2] = f->new_freq;
    nevents++;
  }
  return 0;
}
struct notifier_block transition_nb = {};

// Registers the test driver with the performance governor as the default
// (so nothing samples underneath the test) and returns CPU 0's policy.
struct cpufreq_policy *register_test_driver(struct ktest *t,
                                           struct cpufreq_frequency_table *freqs = drv_table) {
  // Has to come before registration, since drv_init builds the policy from this pointer.
  drv_freqs = freqs;
  // Clears the callbacks an earlier test may have set, such as online and offline.
  memset(&test_drv, 0, sizeof(test_drv));
  strscpy(test_drv.name, "kt-cpufreq", CPUFREQ_NAME_LEN);
  test_drv.init = drv_init;
  test_drv.verify = cpufreq_generic_frequency_table_verify;
  test_drv.target_index = drv_target_index;
  test_drv.get = drv_get;
  test_drv.get_intermediate = drv_get_intermediate;
  test_drv.target_intermediate = drv_target_intermediate;
  test_drv.fast_switch = drv_fast_switch;
  // Starting on a listed frequency lets the core and the statistics find the current one in the
  // table.
  drv_cur = freqs[0].frequency;
  drv_fail_target = drv_intermediate = false;
  int ret = cpufreq_register_driver(&test_drv);
  // The check also yields its result, so a failed registration is reported here and the caller
  // gets a null policy to test for.
  if (!KT_EXPECT_EQ(t, ret, 0)) return nullptr;
  return cpufreq_cpu_get_raw(0);
}
}  // namespace

static void t_driver_transitions(struct ktest *t) {
  struct cpufreq_policy *policy = register_test_driver(t);
  KT_ASSERT_TRUE(t, policy != nullptr);
  // The second registration is refused while a driver is in place, and the first one stays usable
  // for the rest of the test.
  KT_EXPECT_EQ(t, cpufreq_register_driver(&test_drv), -EEXIST);
  // Switch to performance: the policy runs at 600000.
  down_write(&policy->rwsem);
  // Changing the policy requires its rwsem held for writing; through sysfs, policy_store takes it.
  KT_EXPECT_EQ(t, cpufreq_set_policy(policy, &cpufreq_gov_performance, 0), 0);
  up_write(&policy->rwsem);
  KT_EXPECT_EQ(t, policy->cur, 600000u);
  KT_EXPECT_EQ(t, cpufreq_quick_get(0), 600000u);

  transition_nb.notifier_call = record_transition;
  KT_ASSERT_EQ(t, cpufreq_register_notifier(&transition_nb, CPUFREQ_TRANSITION_NOTIFIER), 0);
  nevents = 0;
  // Kept both to check the scaling below and to put the global value back at the end.
  unsigned long lpj = loops_per_jiffy;
  // A failed target after an intermediate step.
  drv_intermediate = true;
  // With both switches on, the step to 100000 succeeds and the following one to 400000 fails,
  // which forces the core to recover from the intermediate frequency.
  drv_fail_target = true;
  down_write(&policy->rwsem);
  policy->min = 200000;
  KT_EXPECT_EQ(t, __cpufreq_driver_target(policy, 400000, CPUFREQ_RELATION_L), -EIO);
  up_write(&policy->rwsem);
  // Each row is event, old and new frequency, where 0 comes before a change and 1 after it. The
  // failed step is announced as if it had happened and then undone, so four changes give eight
  // events.
  static const unsigned int want[][3] = {
      {0, 600000, 100000}, {1, 600000, 100000},  // to the intermediate
      {0, 100000, 400000}, {1, 100000, 400000},  // the failed step
      {0, 400000, 100000}, {1, 400000, 100000},  // and back
      {0, 100000, 600000}, {1, 100000, 600000},  // to where it was
  };
  KT_EXPECT_EQ(t, nevents, 8);
  // The second bound keeps the loop off unrecorded entries if fewer events arrived; the count
  // itself has been checked above.
  for (int i = 0; i < 8 && i < nevents; i++)
    for (int j = 0; j < 3; j++) KT_EXPECT_EQ(t, events[i][j], want[i][j]);
  KT_EXPECT_EQ(t, policy->cur, 600000u);
  // The changes ended at the starting frequency, so the scaled delay value must come back to
  // exactly what it was.
  KT_EXPECT_EQ(t, loops_per_jiffy, lpj);

  // A target below the minimum with relation H resolves to the minimum.
  drv_intermediate = drv_fail_target = false;
  down_write(&policy->rwsem);
  policy->min = 400000;
  KT_EXPECT_EQ(t, __cpufreq_driver_target(policy, 200000, CPUFREQ_RELATION_H), 0);
  up_write(&policy->rwsem);
  KT_EXPECT_EQ(t, drv_cur, 400000u);
  // The delay loop follows the frequency.
  KT_EXPECT_EQ(t, loops_per_jiffy, (unsigned long)((u64)lpj * 400000 / 600000));

  // Fast switching while a transition notifier exists: refused with a warning.
  ktest_capture_buffer<1024> cap;
  // The refusal is expected to log a warning, and capturing it lets its text be checked.
  cap.start();
  cpufreq_enable_fast_switch(policy);
  cap.stop();
  KT_EXPECT_FALSE(t, policy->fast_switch_enabled);
  KT_EXPECT_TRUE(t, strstr(cap.buf, "Fast frequency switching not enabled") != nullptr);
  KT_EXPECT_TRUE(t, strstr(cap.buf, "Registered transition notifiers") != nullptr);
  // The notifier has to go before the next attempt, because fast switching skips notifiers and is
  // refused while one is registered.
  KT_EXPECT_EQ(t, cpufreq_unregister_notifier(&transition_nb, CPUFREQ_TRANSITION_NOTIFIER), 0);
  cpufreq_enable_fast_switch(policy);
  if (!boot_cpu_has(X86_FEATURE_CONSTANT_TSC)) {
    // The TSC's own notifier is still on the chain: still refused (the
    // "constant-tsc" set-up runs the rest).
    KT_EXPECT_FALSE(t, policy->fast_switch_enabled);
  } else {
    KT_EXPECT_TRUE(t, policy->fast_switch_enabled);
    // The exclusion holds in the other direction too: with fast switching on, a new transition
    // notifier is turned away with -EBUSY.
    KT_EXPECT_EQ(t, cpufreq_register_notifier(&transition_nb, CPUFREQ_TRANSITION_NOTIFIER), -EBUSY);
    // 900000 lies above the policy's maximum, so the driver is asked for 600000 and returns it.
    KT_EXPECT_EQ(t, cpufreq_driver_fast_switch(policy, 900000), 600000u);
    cpufreq_disable_fast_switch(policy);
  }
  // 7 is neither of the two notifier lists.
  KT_EXPECT_EQ(t, cpufreq_register_notifier(&transition_nb, 7), -EINVAL);
  // The policy last scaled this global for 400000 kHz; without restoring it, busy-wait delays in
  // later code would use the wrong count.
  loops_per_jiffy = lpj;
  KT_EXPECT_EQ(t, cpufreq_unregister_driver(&test_drv), 0);
  KT_EXPECT_TRUE(t, cpufreq_cpu_get(0) == nullptr);
  // With the driver gone, a second removal finds no match and is refused.
  KT_EXPECT_EQ(t, cpufreq_unregister_driver(&test_drv), -EINVAL);
}

static void t_driver_checks(struct ktest *t) {
  // The structure is filled step by step, so each rejection can be put down to the one thing still
  // wrong with it.
  struct cpufreq_driver bad = {};
  KT_EXPECT_EQ(t, cpufreq_register_driver(nullptr), -EINVAL);
  bad.init = drv_init;
  bad.verify = cpufreq_generic_frequency_table_verify;
  KT_EXPECT_EQ(t, cpufreq_register_driver(&bad), -EINVAL);  // no way to set a frequency
  bad.target_index = drv_target_index;
  bad.get_intermediate = drv_get_intermediate;
  KT_EXPECT_EQ(t, cpufreq_register_driver(&bad), -EINVAL);  // half an intermediate pair
  struct cpufreq_governor dup = {};
  // Differs from the registered "ondemand" only in case, so -EBUSY shows that governor names are
  // compared without regard to case.
  strscpy(dup.name, "OnDemand", CPUFREQ_NAME_LEN);
  KT_EXPECT_EQ(t, cpufreq_register_governor(&dup), -EBUSY);
  KT_EXPECT_EQ(t, cpufreq_register_governor(nullptr), -EINVAL);
}

// A driver with online and offline steps: init sets up the new policy,
// offline takes it down lightly and exit ends it; a policy init left
// without frequencies is taken down by exit alone.
namespace {
// The callbacks use the comma operator to count a call and return their result in one expression.
int life_calls[4];  // init, online, offline, exit
int life_init(struct cpufreq_policy *policy) { return life_calls[0]++, drv_init(policy); }
int life_online(struct cpufreq_policy *) { return life_calls[1]++, 0; }
int life_offline(struct cpufreq_policy *) { return life_calls[2]++, 0; }
int life_exit(struct cpufreq_policy *) { return life_calls[3]++, 0; }
}  // namespace

// On success, registration calls init and not online, and removal adds offline and then exit. With
// a table that has no valid entry init still runs, registration fails with -ENODEV, and exit is
// called without offline.
static void t_driver_online_offline(struct ktest *t) {
  static struct cpufreq_frequency_table no_freqs[] = {F(CPUFREQ_ENTRY_INVALID), END};
  static const struct {
    struct cpufreq_frequency_table *freqs;
    int ret;
    int after_register[4], after_unregister[4];
  } cases[] = {
      {drv_table, 0, {1, 0, 0, 0}, {1, 0, 1, 1}},
      {no_freqs, -ENODEV, {1, 0, 0, 1}, {1, 0, 0, 1}},
  };
  for (const auto &c : cases) {
    // Sets the driver up by hand because register_test_driver clears the structure and fills in
    // neither the online, offline nor exit callback, and expects success.
    drv_freqs = c.freqs;
    memset(&test_drv, 0, sizeof(test_drv));
    strscpy(test_drv.name, "kt-cpufreq", CPUFREQ_NAME_LEN);
    test_drv.init = life_init;
    test_drv.online = life_online;
    test_drv.offline = life_offline;
    test_drv.exit = life_exit;
    test_drv.verify = cpufreq_generic_frequency_table_verify;
    test_drv.target_index = drv_target_index;
    test_drv.get = drv_get;
    drv_cur = drv_table[0].frequency;
    // Cleared right before registration so that the counts of one case do not carry into the next.
    memset(life_calls, 0, sizeof(life_calls));
    KT_EXPECT_EQ(t, cpufreq_register_driver(&test_drv), c.ret);
    for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, life_calls[i], c.after_register[i]);
    // A failed registration leaves no driver to remove, so the second half applies to the
    // successful case.
    if (c.ret) continue;
    struct cpufreq_policy *policy = cpufreq_cpu_get_raw(0);
    if (KT_EXPECT_TRUE(t, policy != nullptr)) KT_EXPECT_EQ(t, policy->cpuinfo_max_freq, 600000u);
    KT_EXPECT_EQ(t, cpufreq_unregister_driver(&test_drv), 0);
    for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, life_calls[i], c.after_unregister[i]);
  }
  KT_EXPECT_TRUE(t, cpufreq_cpu_get_raw(0) == nullptr);
}

// The generic getter reads the policy's clock in kHz; no clock reads 0.
static void t_generic_get(struct ktest *t) {
  // The clock rate is in Hz: 1600000000 divided by 1000 is the 1600000 kHz expected below.
  struct clk *clk = clk_register_fixed_rate(nullptr, "kt-cpufreq-clk", nullptr, 0, 1600000000ul);
  KT_ASSERT_TRUE(t, !IS_ERR(clk));
  struct cpufreq_policy *policy = register_test_driver(t);
  if (KT_EXPECT_TRUE(t, policy != nullptr)) {
    ktest_capture_buffer<512> cap;
    cap.start();
    KT_EXPECT_EQ(t, cpufreq_generic_get(0), 0u);  // no clock
    cap.stop();
    // A null clock reads 0 without a message, unlike the error pointer tried further down.
    KT_EXPECT_TRUE(t, strstr(cap.buf, "No clk") == nullptr);
    policy->clk = clk;
    KT_EXPECT_EQ(t, cpufreq_generic_get(0), 1600000u);
    // An error pointer is not null, so a plain null test would let it through; the getter must
    // detect it, log it and return 0.
    policy->clk = (struct clk *)ERR_PTR(-ENOENT);
    cap.start();
    KT_EXPECT_EQ(t, cpufreq_generic_get(0), 0u);
    cap.stop();
    KT_EXPECT_TRUE(t, strstr(cap.buf, "cpufreq: cpufreq_generic_get: No clk associated to cpu: 0") != nullptr);
    // Takes the error pointer out of the policy before teardown can come across it.
    policy->clk = nullptr;
    KT_EXPECT_EQ(t, cpufreq_unregister_driver(&test_drv), 0);
  }
  // Comes after the driver is gone, so that the policy cannot refer to a removed clock.
  clk_unregister_fixed_rate(clk);
}

// ---- governors ----------------------------------------------------------------------------------

static void t_tunables_without_policy(struct ktest *t) {
  static struct dbs_data d;
  memset(&d, 0, sizeof(d));
  static struct list_head node;
  gov_attr_set_init(&d.attr_set, &node);
  // The two writes sit on either side of the lower bound: 19999 is refused, while 20000 is stored
  // and returns the byte count passed in.
  KT_EXPECT_EQ(t, store_sampling_rate(&d.attr_set, "19999", 5), -EINVAL);
  KT_EXPECT_EQ(t, store_sampling_rate(&d.attr_set, "20000", 5), 5);
  KT_EXPECT_EQ(t, d.sampling_rate, 20000u);
  // With no policy in the set, the file refuses writes.
  d.attr_set.usage_count = 0;
  // Calls go through governor_sysfs_ops rather than to the store function, because the check for
  // an unused set is made in that layer. 30000 would be a valid rate, so -EBUSY can come from
  // nothing else.
  struct governor_attr ga = {{"x", 0644}, nullptr, store_sampling_rate};
  KT_EXPECT_EQ(t, governor_sysfs_ops.store(&d.attr_set.kobj, &ga.attr, "30000", 5), -EBUSY);
  KT_EXPECT_EQ(t, d.sampling_rate, 20000u);
}

// ---- policy files and statistics ---------------------------------------------------------------

namespace {
void fill_table30(void) {
  // Entry i holds 100000 * (i + 1), so index 9 is 1000000 and index 29 is 3000000; the last slot
  // takes the terminator.
  for (unsigned int i = 0; i < 30; i++) drv_table30[i] = F(100000 * (i + 1));
  drv_table30[30] = END;
}

// The time_in_state value of one frequency, or -1 when it is not listed.
long long time_in(const char *text, unsigned int freq) {
  char want[16];
  // The trailing space is part of the search text. Without it, 100000 would also match the start
  // of the line for 1000000.
  snprintf(want, sizeof(want), "%u ", freq);
  for (const char *line = text; *line;) {
    // Compared at the start of a line only, so a time value that happens to equal a frequency is
    // not taken for one.
    if (!strncmp(line, want, strlen(want))) {
      long long v = 0;
      for (const char *c = line + strlen(want); *c >= '0' && *c <= '9'; c++) v = v * 10 + (*c - '0');
      return v;
    }
    const char *nl = strchr(line, '\n');
    // A last line without a newline ends the search; otherwise the walk would step past the text.
    if (!nl) break;
    line = nl + 1;
  }
  return -1;
}

// String literals that are joined with a file name at the point of use, relative to the root of
// the mounted sysfs.
#define STATS "devices/system/cpu/cpufreq/policy0/stats/"
#define POLICY0 "devices/system/cpu/cpufreq/policy0/"

// Holds the lock for writing around the change. Relation L reaches f exactly when it is listed and
// within the limits.
void set_freq(struct cpufreq_policy *policy, unsigned int f) {
  down_write(&policy->rwsem);
  __cpufreq_driver_target(policy, f, CPUFREQ_RELATION_L);
  up_write(&policy->rwsem);
}
}  // namespace

static void t_stats(struct ktest *t) {
  sysfs_mount s;
  KT_ASSERT_TRUE(t, !IS_ERR(s.mnt));
  // The table is filled at run time and must be complete before the driver's init reads it.
  fill_table30();
  struct cpufreq_policy *policy = register_test_driver(t, drv_table30);
  KT_ASSERT_TRUE(t, policy != nullptr);
  // 11 is the length of "performance". The write selects the governor, whose limits hook then
  // takes the policy to the top entry.
  KT_EXPECT_EQ(t, write_file(s.mnt, POLICY0 "scaling_governor", "performance"), 11L);
  KT_EXPECT_EQ(t, policy->cur, 3000000u);
  static char buf[2048];
  // Time spent at 1000000 kHz, then back at the top.
  set_freq(policy, 1000000);
  // Must last long enough to appear as at least one clock tick, the unit in which time_in_state is
  // printed.
  msleep(50);
  set_freq(policy, 3000000);
  KT_ASSERT_TRUE(t, read_text(s.mnt, STATS "time_in_state", buf, sizeof(buf)) > 0);
  KT_EXPECT_GT(t, time_in(buf, 1000000), 0LL);
  KT_ASSERT_TRUE(t, read_text(s.mnt, STATS "total_trans", buf, sizeof(buf)) > 0);
  KT_EXPECT_NE(t, strcmp(buf, "0\n"), 0);

  // After "reset" only the current frequency gathers time; the counters read 0.
  KT_EXPECT_EQ(t, write_file(s.mnt, STATS "reset", "1"), 1L);
  msleep(50);
  KT_ASSERT_TRUE(t, read_text(s.mnt, STATS "time_in_state", buf, sizeof(buf)) > 0);
  KT_EXPECT_GT(t, time_in(buf, 3000000), 0LL);
  int listed = 0, others = 0;
  for (unsigned int f = 100000; f <= 3000000; f += 100000) {
    long long v = time_in(buf, f);
    if (v >= 0) listed++;
    // A frequency missing from the text yields -1 and counts here as well, so others stays 0 only
    // if the remaining 29 are listed with a time of 0.
    if (f != 3000000 && v != 0) others++;
  }
  KT_EXPECT_EQ(t, listed, 30);
  KT_EXPECT_EQ(t, others, 0);
  KT_ASSERT_TRUE(t, read_text(s.mnt, STATS "total_trans", buf, sizeof(buf)) > 0);
  KT_EXPECT_STREQ(t, buf, "0\n");
  // The next transition applies the reset: one transition, the old time gone.
  set_freq(policy, 2000000);
  KT_ASSERT_TRUE(t, read_text(s.mnt, STATS "total_trans", buf, sizeof(buf)) > 0);
  // cpufreq_stats_record_transition clears the counters before it counts the change to 2000000,
  // hence 1 and not 0.
  KT_EXPECT_STREQ(t, buf, "1\n");
  KT_ASSERT_TRUE(t, read_text(s.mnt, STATS "time_in_state", buf, sizeof(buf)) > 0);
  KT_EXPECT_EQ(t, time_in(buf, 1000000), 0LL);
  // The time between the reset and the transition is carried over to the frequency that was
  // current, so this slot is not empty although the arrays were cleared.
  KT_EXPECT_GT(t, time_in(buf, 3000000), 0LL);

  // Thirty frequencies do not fit the page: -27, warned on the first read only.
  ktest_capture_buffer<1024> cap;
  // Thirty frequencies would need 17 + 31 * 312 = 9689 characters against a page of 4096. The flag
  // behind the warning is static and never cleared, so the second read fails silently.
  for (int i = 0; i < 2; i++) {
    cap.start();
    KT_EXPECT_EQ(t, read_text(s.mnt, STATS "trans_table", buf, sizeof(buf)), (ssize_t)-EFBIG);
    cap.stop();
    KT_EXPECT_EQ(t, strstr(cap.buf, "cpufreq transition table exceeds PAGE_SIZE. Disabling") != nullptr, i == 0);
  }
  KT_EXPECT_EQ(t, cpufreq_unregister_driver(&test_drv), 0);

  // Three frequencies fit: the heading and one row per frequency.
  policy = register_test_driver(t);
  KT_ASSERT_TRUE(t, policy != nullptr);
  KT_EXPECT_EQ(t, write_file(s.mnt, POLICY0 "scaling_governor", "performance"), 11L);
  // Hides the transitions made while the driver was registered and the governor set, so the matrix
  // starts from zeros.
  KT_EXPECT_EQ(t, write_file(s.mnt, STATS "reset", "1"), 1L);
  KT_ASSERT_TRUE(t, read_text(s.mnt, STATS "trans_table", buf, sizeof(buf)) > 0);
  KT_EXPECT_TRUE(t, strstr(buf, "   600000:         0         0         0 \n") != nullptr);
  // The first change applies the reset and is then counted itself, and the second goes back. The
  // matrix should hold one move from 600000 to 200000 and one from 200000 to 600000.
  set_freq(policy, 200000);
  set_freq(policy, 600000);
  KT_ASSERT_TRUE(t, read_text(s.mnt, STATS "trans_table", buf, sizeof(buf)) > 0);
  // Rows are the old frequency and columns the new one, so the 1 in the last row is the move down
  // and the 1 in the first row the move up.
  KT_EXPECT_STREQ(t, buf,
                  "   From  :    To\n"
                  "         :    200000    400000    600000 \n"
                  "   200000:         0         0         1 \n"
                  "   400000:         0         0         0 \n"
                  "   600000:         1         0         0 \n");
  KT_EXPECT_EQ(t, cpufreq_unregister_driver(&test_drv), 0);
}

// ---- governor switches and the disabled core ----------------------------------------------------

namespace {
// Totals since the last memset; the hooks do nothing but count, so the policy's frequency stays
// untouched by this governor.
int gov_calls[5];  // init, exit, start, stop, limits
int count_init(struct cpufreq_policy *) { return gov_calls[0]++, 0; }
void count_exit(struct cpufreq_policy *) { gov_calls[1]++; }
int count_start(struct cpufreq_policy *) { return gov_calls[2]++, 0; }
void count_stop(struct cpufreq_policy *) { gov_calls[3]++; }
void count_limits(struct cpufreq_policy *) { gov_calls[4]++; }
struct cpufreq_governor count_gov = {};
}  // namespace

static void t_same_governor(struct ktest *t) {
  sysfs_mount s;
  KT_ASSERT_TRUE(t, !IS_ERR(s.mnt));
  memset(&count_gov, 0, sizeof(count_gov));
  strscpy(count_gov.name, "kt-count", CPUFREQ_NAME_LEN);
  count_gov.init = count_init;
  count_gov.exit = count_exit;
  count_gov.start = count_start;
  count_gov.stop = count_stop;
  count_gov.limits = count_limits;
  memset(gov_calls, 0, sizeof(gov_calls));
  KT_ASSERT_EQ(t, cpufreq_register_governor(&count_gov), 0);
  struct cpufreq_policy *policy = register_test_driver(t);
  KT_ASSERT_TRUE(t, policy != nullptr);
  // The expected counts add up over the steps, so their order matters. Entering the governor runs
  // init, start and limits, and leaving it runs stop and exit.
  static const struct {
    const char *write;
    int calls[5];
  } steps[] = {
      {"kt-count\n", {1, 0, 1, 0, 1}},
      {"kt-count\n", {1, 0, 1, 0, 2}},  // the same governor: only its limits
      {"KT-COUNT", {1, 0, 1, 0, 3}},    // names compare ignoring case
      {"performance", {1, 1, 1, 1, 3}},
  };
  char buf[32];
  for (const auto &st : steps) {
    // The count returned includes the newline, though the name is parsed without it.
    KT_EXPECT_EQ(t, write_file(s.mnt, POLICY0 "scaling_governor", st.write), (ssize_t)strlen(st.write));
    for (int i = 0; i < 5; i++) KT_EXPECT_EQ(t, gov_calls[i], st.calls[i]);
  }
  // The unknown name goes through a module request as well before it is refused, and the read
  // below shows that the previous governor is still in charge.
  KT_EXPECT_EQ(t, write_file(s.mnt, POLICY0 "scaling_governor", "no-such-gov"), (ssize_t)-EINVAL);
  KT_ASSERT_TRUE(t, read_text(s.mnt, POLICY0 "scaling_governor", buf, sizeof(buf)) > 0);
  KT_EXPECT_STREQ(t, buf, "performance\n");
  KT_EXPECT_EQ(t, cpufreq_unregister_driver(&test_drv), 0);
  // The last step moved the policy to another governor and the driver is gone, so count_gov is no
  // longer in use when it is removed.
  cpufreq_unregister_governor(&count_gov);
}

static void t_disabled(struct ktest *t) {
  // What "cpufreq.off" does, through the flag the parameter shares.
  struct cpufreq_governor gov = {};
  strscpy(gov.name, "kt-off", CPUFREQ_NAME_LEN);
  struct notifier_block nb = {};
  nb.notifier_call = record_transition;
  memset(&test_drv, 0, sizeof(test_drv));
  strscpy(test_drv.name, "kt-cpufreq", CPUFREQ_NAME_LEN);
  // The driver is complete enough to pass validation, so -ENODEV has to come from the flag.
  test_drv.init = drv_init;
  test_drv.verify = cpufreq_generic_frequency_table_verify;
  test_drv.target_index = drv_target_index;
  // A global switch for the whole core: it must be cleared again before the test ends, or the
  // cases after this one could not register a driver.
  cpufreq_disabled_flag = true;
  KT_EXPECT_EQ(t, cpufreq_register_driver(&test_drv), -ENODEV);
  KT_EXPECT_EQ(t, cpufreq_register_governor(&gov), -ENODEV);
  // Notifiers report the disabled core as -EINVAL, whereas drivers and governors get -ENODEV.
  KT_EXPECT_EQ(t, cpufreq_register_notifier(&nb, CPUFREQ_TRANSITION_NOTIFIER), -EINVAL);
  KT_EXPECT_EQ(t, cpufreq_register_notifier(&nb, CPUFREQ_POLICY_NOTIFIER), -EINVAL);
  KT_EXPECT_EQ(t, cpufreq_unregister_notifier(&nb, CPUFREQ_POLICY_NOTIFIER), -EINVAL);
  cpufreq_disabled_flag = false;
  KT_EXPECT_TRUE(t, cpufreq_cpu_get(0) == nullptr);
  KT_EXPECT_EQ(t, cpufreq_get_current_driver() == nullptr, true);
}

// ---- ondemand's decisions -----------------------------------------------------------------------

namespace {
// One ondemand sample after `busy_us` of 100 s were busy (the rest idle),
// with `prev_load` as the load of the sample before; the next delay in us.
constexpr u64 SPAN_US = 100000000;
// Builds a sample by moving the recorded start of the window back instead of waiting. For busy_us
// of 81500000 the window of 100000000 us contains 18500000 us of idle time, which gives a load of
// 81 after rounding down.
unsigned int od_sample(struct cpufreq_policy *policy, u64 busy_us, unsigned int prev_load) {
  struct policy_dbs *pd = (struct policy_dbs *)policy->governor_data;
  u64 wall, idle = get_cpu_idle_time(0, &wall, 0);
  // Held from the change of the sampling state to the end of the update, so that no other sample
  // can use the altered values.
  mutex_lock(&pd->update_mutex);
  cpu0_dbs.prev_update_time = wall - SPAN_US;
  cpu0_dbs.prev_cpu_idle = idle - (SPAN_US - busy_us);
  cpu0_dbs.prev_load = prev_load;
  unsigned int delay = dbs_governor_of(policy)->gov_dbs_update(policy);
  // The governor's next decision may depend on this delay, so it is stored in nanoseconds: 20000
  // us becomes 20000000.
  pd->sample_delay_ns = (s64)delay * 1000;  // as the sampling work does
  mutex_unlock(&pd->update_mutex);
  return delay;
}

// The policy under ondemand with its sampling hook removed, so only the
// test samples.
struct cpufreq_policy *ondemand_policy(struct ktest *t, struct mount *mnt, struct cpufreq_frequency_table *freqs) {
  struct cpufreq_policy *policy = register_test_driver(t, freqs);
  if (!policy) return nullptr;
  if (!KT_EXPECT_EQ(t, write_file(mnt, POLICY0 "scaling_governor", "ondemand"), 8L)) return nullptr;
  // Confirms that ondemand is the default governor, so the data used by the callers really belongs
  // to it.
  if (!KT_EXPECT_TRUE(t, policy->governor == cpufreq_default_governor())) return nullptr;
  // Removes the regular sampling but leaves the governor's data in place for od_sample.
  // ondemand_done starts it again before removing the driver, so that teardown stops a running
  // governor.
  cpufreq_dbs_governor_stop(policy);
  return policy;
}

void ondemand_done(struct ktest *t, struct cpufreq_policy *policy) {
  cpufreq_dbs_governor_start(policy);
  KT_EXPECT_EQ(t, cpufreq_unregister_driver(&test_drv), 0);
}
}  // namespace

static void t_ondemand_load(struct ktest *t) {
  sysfs_mount s;
  KT_ASSERT_TRUE(t, !IS_ERR(s.mnt));
  fill_table30();
  struct cpufreq_policy *policy = ondemand_policy(t, s.mnt, drv_table30);
  KT_ASSERT_TRUE(t, policy != nullptr);
  struct policy_dbs *pd = (struct policy_dbs *)policy->governor_data;
  struct dbs_data *dbs = pd->dbs_data;
  KT_EXPECT_EQ(t, dbs->up_threshold, 80u);
  unsigned int rate = dbs->sampling_rate;
  KT_EXPECT_EQ(t, rate, 20000u);
  // With a factor of 4, a jump to the top frequency sets the next sample after 4 * 20000 = 80000
  // us.
  KT_EXPECT_EQ(t, write_file(s.mnt, "devices/system/cpu/cpufreq/ondemand/sampling_down_factor", "4"), 1L);
  set_freq(policy, 1000000);
  // Loads of x.5 % so that a tick between the set-up and the sample cannot
  // move the whole percentage.
  static const struct {
    // Each case starts from the frequency and multiplier left by the one before, so they cannot be
    // reordered freely. In the second case the target is 100000 + 80 * 29000 = 2420000, and the
    // closest entry is 2400000. The fourth sees a window far longer than the sampling period and
    // uses the previous load of 81 in place of 0, but clears it, so the fifth drops to the bottom.
    u64 busy_us;
    unsigned int prev_load, want_cur, want_delay_mult, want_prev_load;
  } cases[] = {
      {81500000, 0, 3000000, 4, 81},   // above 80 from below the top: the top, sampled 4x slower
      {80500000, 0, 2400000, 1, 80},   // 80: 100000 + 80 % of 2900000, closest entry
      {0, 0, 100000, 1, 0},            // idle: the bottom
      {0, 81, 3000000, 4, 0},          // long idle: the previous load once...
      {0, 0, 100000, 1, 0},            // ...then 0
      {100000000, 0, 3000000, 4, 100}, // busy: the top
      {100000000, 0, 3000000, 1, 100}, // at the top already: rate_mult stays 1
  };
  int i = 0;
  for (const auto &c : cases) {
    // The case before raised the multiplier to 4. Setting it to 1 here shows that a busy sample at
    // the top does not raise it again.
    if (i == 6) pd->rate_mult = 1;
    unsigned int delay = od_sample(policy, c.busy_us, c.prev_load);
    KT_EXPECT_EQ(t, policy->cur, c.want_cur);
    KT_EXPECT_EQ(t, drv_cur, c.want_cur);
    // The delay is the sampling rate times the multiplier: 20000 us normally, 80000 us after a
    // jump to the top.
    KT_EXPECT_EQ(t, delay, rate * c.want_delay_mult);
    KT_EXPECT_EQ(t, cpu0_dbs.prev_load, c.want_prev_load);
    i++;
  }
  ondemand_done(t, policy);
}

static void t_ondemand_powersave_bias(struct ktest *t) {
  sysfs_mount s;
  KT_ASSERT_TRUE(t, !IS_ERR(s.mnt));
  struct cpufreq_policy *policy = ondemand_policy(t, s.mnt, drv_table_bias);
  KT_ASSERT_TRUE(t, policy != nullptr);
  const char *bias = "devices/system/cpu/cpufreq/ondemand/powersave_bias";
  // The bias is in thousandths, so 100 takes a tenth off 800000 and leaves 720000. Between 400000
  // and 800000 that average needs the higher one for 320000 / 400000 = 8/10 of the period: 16000
  // of 20000 us, with 4000 us left for the lower one.
  KT_EXPECT_EQ(t, write_file(s.mnt, bias, "100"), 3L);
  // Wanted 800000: average 720000, so 800000 for 8/10 of the period...
  KT_EXPECT_EQ(t, od_sample(policy, SPAN_US, 0), 16000u);
  KT_EXPECT_EQ(t, policy->cur, 800000u);
  KT_EXPECT_EQ(t, drv_cur, 800000u);
  // ...and 400000 for the rest.
  KT_EXPECT_EQ(t, od_sample(policy, SPAN_US, 0), 4000u);
  KT_EXPECT_EQ(t, policy->cur, 400000u);
  // Then a normal sample again.
  KT_EXPECT_EQ(t, od_sample(policy, SPAN_US, 0), 16000u);
  KT_EXPECT_EQ(t, policy->cur, 800000u);
  char buf[16];
  // A bias above 1000 would ask for less than nothing, so the stored value is capped at 1000 while
  // the write still reports its 4 bytes.
  KT_EXPECT_EQ(t, write_file(s.mnt, bias, "5000"), 4L);
  KT_ASSERT_TRUE(t, read_text(s.mnt, bias, buf, sizeof(buf)) > 0);
  KT_EXPECT_STREQ(t, buf, "1000\n");
  // Without a bias, once the pending sub-sample has run: the top, one delay.
  KT_EXPECT_EQ(t, write_file(s.mnt, bias, "0"), 1L);
  // The last full sample left its low-frequency part outstanding. This call uses it up, and its
  // result is of no interest.
  od_sample(policy, SPAN_US, 0);
  KT_EXPECT_EQ(t, od_sample(policy, SPAN_US, 0), 20000u);
  KT_EXPECT_EQ(t, drv_cur, 800000u);
  ondemand_done(t, policy);
}

// Drivers and governors reach the core, the table helpers and the sampling layer.
static void t_exports(struct ktest *t) {
  static const struct ktest_export cpufreq_exports[] = {
      KTEST_EXPORT(cpufreq_register_driver),
      KTEST_EXPORT(cpufreq_unregister_driver),
      KTEST_EXPORT(cpufreq_register_notifier),
      KTEST_EXPORT(cpufreq_unregister_notifier),
      KTEST_EXPORT(cpufreq_register_governor),
      KTEST_EXPORT(cpufreq_unregister_governor),
      KTEST_EXPORT(cpufreq_cpu_get),
      KTEST_EXPORT(cpufreq_cpu_put),
      KTEST_EXPORT(cpufreq_cpu_get_raw),
      KTEST_EXPORT(cpufreq_quick_get),
      KTEST_EXPORT(cpufreq_quick_get_max),
      KTEST_EXPORT(cpufreq_get_hw_max_freq),
      KTEST_EXPORT(cpufreq_get),
      KTEST_EXPORT(cpufreq_get_policy),
      KTEST_EXPORT(cpufreq_generic_get),
      KTEST_EXPORT(cpufreq_generic_init),
      KTEST_EXPORT(cpufreq_generic_suspend),
      KTEST_EXPORT(__cpufreq_driver_target),
      KTEST_EXPORT(cpufreq_driver_target),
      KTEST_EXPORT(cpufreq_driver_resolve_freq),
      KTEST_EXPORT(cpufreq_driver_fast_switch),
      KTEST_EXPORT(cpufreq_enable_fast_switch),
      KTEST_EXPORT(cpufreq_disable_fast_switch),
      KTEST_EXPORT(cpufreq_freq_transition_begin),
      KTEST_EXPORT(cpufreq_freq_transition_end),
      KTEST_EXPORT(cpufreq_update_policy),
      KTEST_EXPORT(cpufreq_update_limits),
      KTEST_EXPORT(refresh_frequency_limits),
      KTEST_EXPORT(cpufreq_policy_transition_delay_us),
      KTEST_EXPORT(cpufreq_enable_boost_support),
      KTEST_EXPORT(cpufreq_boost_enabled),
      KTEST_EXPORT(cpufreq_get_current_driver),
      KTEST_EXPORT(cpufreq_get_driver_data),
      KTEST_EXPORT(have_governor_per_policy),
      KTEST_EXPORT(get_governor_parent_kobj),
      KTEST_EXPORT(cpufreq_show_cpus),
      KTEST_EXPORT(cpufreq_frequency_table_verify),
      KTEST_EXPORT(cpufreq_generic_frequency_table_verify),
      KTEST_EXPORT(cpufreq_frequency_table_get_index),
      KTEST_EXPORT(cpufreq_table_index_unsorted),
      KTEST_EXPORT(policy_has_boost_freq),
      KTEST_EXPORT(store_sampling_rate),
      KTEST_EXPORT(gov_update_cpu_data),
      KTEST_EXPORT(dbs_update),
      KTEST_EXPORT(cpufreq_dbs_governor_init),
      KTEST_EXPORT(cpufreq_dbs_governor_exit),
      KTEST_EXPORT(cpufreq_dbs_governor_start),
      KTEST_EXPORT(cpufreq_dbs_governor_stop),
      KTEST_EXPORT(cpufreq_dbs_governor_limits),
      KTEST_EXPORT(gov_attr_set_init),
      KTEST_EXPORT(gov_attr_set_get),
      KTEST_EXPORT(gov_attr_set_put),
      KTEST_EXPORT(od_register_powersave_bias_handler),
      KTEST_EXPORT(od_unregister_powersave_bias_handler),
      KTEST_EXPORT(get_cpu_idle_time),
  };
  // The check covers the names listed above, so a newly exported function has to be added there to
  // be included.
  ktest_expect_exported(t, cpufreq_exports);
}

// A test function runs as part of the suite only when it is listed here.
static const struct ktest_case cpufreq_cases[] = {
    KTEST_CASE(t_table_lookup),     KTEST_CASE(t_table_verify), KTEST_CASE(t_transition_delay),
    KTEST_CASE(t_driver_transitions), KTEST_CASE(t_driver_checks), KTEST_CASE(t_driver_online_offline),
    KTEST_CASE(t_generic_get),
    KTEST_CASE(t_tunables_without_policy), KTEST_CASE(t_stats), KTEST_CASE(t_same_governor),
    KTEST_CASE(t_disabled), KTEST_CASE(t_ondemand_load), KTEST_CASE(t_ondemand_powersave_bias),
    KTEST_CASE(t_exports),
};
KTEST_SUITE(cpufreq, cpufreq_cases);
// A processor whose TSC does not follow its frequency: no TSC notifier on
// the chain, so fast switching can be enabled.
KTEST_CONFIG(cpufreq, "constant-tsc", "-cpu core2duo", "");
