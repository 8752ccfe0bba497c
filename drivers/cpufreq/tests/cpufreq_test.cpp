// Frequency scaling: table lookups and verification, the transition delay,
// a registered driver's transitions with notifiers and intermediate steps,
// fast switching against notifiers, statistics, the governors' tunables.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"
#include "nolvo/cpufreq.h"
#include "../cpufreq_governor.h"

namespace {

#define END {0, 0, CPUFREQ_TABLE_END}
#define F(f) {0, 0, f}

struct lookup_case {
  const struct cpufreq_frequency_table *table;
  unsigned int min, max, target, relation, want;
};

const struct cpufreq_frequency_table unsorted[] = {F(800000), F(CPUFREQ_ENTRY_INVALID), F(1600000), F(1200000), END};
const struct cpufreq_frequency_table asc2[] = {F(400000), F(800000), END};
const struct cpufreq_frequency_table desc2[] = {F(800000), F(400000), END};
const struct cpufreq_frequency_table asc3[] = {F(200000), F(400000), F(600000), END};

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
    KT_ASSERT_EQ(t, cpufreq_table_validate_and_sort(&p), 0);
    if (c.min) p.min = c.min;
    if (c.max) p.max = c.max;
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
  KT_EXPECT_EQ(t, p.cpuinfo_min_freq, 0xFFFFFFFFu);
}

static void t_table_verify(struct ktest *t) {
  static const struct cpufreq_frequency_table two[] = {F(800000), F(1200000), END};
  struct cpufreq_policy_data d = {};
  d.cpuinfo_min_freq = 800000;
  d.cpuinfo_max_freq = 1200000;
  d.freq_table = (struct cpufreq_frequency_table *)two;
  d.min = 1000000;
  d.max = 1100000;
  KT_EXPECT_EQ(t, cpufreq_frequency_table_verify(&d, d.freq_table), 0);
  KT_EXPECT_EQ(t, d.min, 1000000u);
  KT_EXPECT_EQ(t, d.max, 1200000u);
  d.min = 0;
  d.max = 2147483647;
  cpufreq_frequency_table_verify(&d, d.freq_table);
  KT_EXPECT_EQ(t, d.min, 800000u);
  KT_EXPECT_EQ(t, d.max, 1200000u);
  d.freq_table = nullptr;
  KT_EXPECT_EQ(t, cpufreq_generic_frequency_table_verify(&d), -ENODEV);
}

static void t_transition_delay(struct ktest *t) {
  static const struct { unsigned int latency, want; } cases[] = {
      {999, 1000}, {5000, 5000}, {20000, 10000}, {0, 1000}};
  struct cpufreq_policy p = {};
  for (const auto &c : cases) {
    p.transition_latency = c.latency;
    KT_EXPECT_EQ(t, cpufreq_policy_transition_delay_us(&p), c.want);
  }
  p.transition_delay_us = 1234;
  KT_EXPECT_EQ(t, cpufreq_policy_transition_delay_us(&p), 1234u);
}

// ---- a registered driver ---------------------------------------------------------------------

namespace {
struct cpufreq_frequency_table drv_table[] = {F(200000), F(400000), F(600000), END};
unsigned int drv_cur = 200000;
bool drv_fail_target;
bool drv_intermediate;
unsigned int events[16][3];  // event, old, new
int nevents;

int drv_init(struct cpufreq_policy *policy) {
  cpufreq_generic_init(policy, drv_table, 5000);
  policy->fast_switch_possible = true;
  return 0;
}
int drv_target_index(struct cpufreq_policy *, unsigned int index) {
  if (drv_fail_target) return -EIO;
  drv_cur = drv_table[index].frequency;
  return 0;
}
unsigned int drv_get(unsigned int) { return drv_cur; }
unsigned int drv_get_intermediate(struct cpufreq_policy *, unsigned int) { return drv_intermediate ? 100000 : 0; }
int drv_target_intermediate(struct cpufreq_policy *, unsigned int) {
  drv_cur = 100000;
  return 0;
}
unsigned int drv_fast_switch(struct cpufreq_policy *, unsigned int f) {
  drv_cur = f;
  return f;
}

struct cpufreq_driver test_drv = {};

int record_transition(struct notifier_block *, unsigned long ev, void *data) {
  struct cpufreq_freqs *f = (struct cpufreq_freqs *)data;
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
struct cpufreq_policy *register_test_driver(struct ktest *t) {
  memset(&test_drv, 0, sizeof(test_drv));
  strscpy(test_drv.name, "kt-cpufreq", CPUFREQ_NAME_LEN);
  test_drv.init = drv_init;
  test_drv.verify = cpufreq_generic_frequency_table_verify;
  test_drv.target_index = drv_target_index;
  test_drv.get = drv_get;
  test_drv.get_intermediate = drv_get_intermediate;
  test_drv.target_intermediate = drv_target_intermediate;
  test_drv.fast_switch = drv_fast_switch;
  drv_cur = 200000;
  drv_fail_target = drv_intermediate = false;
  int ret = cpufreq_register_driver(&test_drv);
  if (!KT_EXPECT_EQ(t, ret, 0)) return nullptr;
  return cpufreq_cpu_get_raw(0);
}
}  // namespace

static void t_driver_transitions(struct ktest *t) {
  struct cpufreq_policy *policy = register_test_driver(t);
  KT_ASSERT_TRUE(t, policy != nullptr);
  KT_EXPECT_EQ(t, cpufreq_register_driver(&test_drv), -EEXIST);
  // Switch to performance: the policy runs at 600000.
  down_write(&policy->rwsem);
  KT_EXPECT_EQ(t, cpufreq_set_policy(policy, &cpufreq_gov_performance, 0), 0);
  up_write(&policy->rwsem);
  KT_EXPECT_EQ(t, policy->cur, 600000u);
  KT_EXPECT_EQ(t, cpufreq_quick_get(0), 600000u);

  transition_nb.notifier_call = record_transition;
  KT_ASSERT_EQ(t, cpufreq_register_notifier(&transition_nb, CPUFREQ_TRANSITION_NOTIFIER), 0);
  nevents = 0;
  unsigned long lpj = loops_per_jiffy;
  // A failed target after an intermediate step.
  drv_intermediate = true;
  drv_fail_target = true;
  down_write(&policy->rwsem);
  policy->min = 200000;
  KT_EXPECT_EQ(t, __cpufreq_driver_target(policy, 400000, CPUFREQ_RELATION_L), -EIO);
  up_write(&policy->rwsem);
  static const unsigned int want[][3] = {
      {0, 600000, 100000}, {1, 600000, 100000},  // to the intermediate
      {0, 100000, 400000}, {1, 100000, 400000},  // the failed step
      {0, 400000, 100000}, {1, 400000, 100000},  // and back
      {0, 100000, 600000}, {1, 100000, 600000},  // to where it was
  };
  KT_EXPECT_EQ(t, nevents, 8);
  for (int i = 0; i < 8 && i < nevents; i++)
    for (int j = 0; j < 3; j++) KT_EXPECT_EQ(t, events[i][j], want[i][j]);
  KT_EXPECT_EQ(t, policy->cur, 600000u);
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
  cap.start();
  cpufreq_enable_fast_switch(policy);
  cap.stop();
  KT_EXPECT_FALSE(t, policy->fast_switch_enabled);
  KT_EXPECT_TRUE(t, strstr(cap.buf, "Fast frequency switching not enabled") != nullptr);
  KT_EXPECT_TRUE(t, strstr(cap.buf, "Registered transition notifiers") != nullptr);
  KT_EXPECT_EQ(t, cpufreq_unregister_notifier(&transition_nb, CPUFREQ_TRANSITION_NOTIFIER), 0);
  cpufreq_enable_fast_switch(policy);
  KT_EXPECT_TRUE(t, policy->fast_switch_enabled);
  KT_EXPECT_EQ(t, cpufreq_register_notifier(&transition_nb, CPUFREQ_TRANSITION_NOTIFIER), -EBUSY);
  KT_EXPECT_EQ(t, cpufreq_driver_fast_switch(policy, 900000), 600000u);
  cpufreq_disable_fast_switch(policy);
  KT_EXPECT_EQ(t, cpufreq_register_notifier(&transition_nb, 7), -EINVAL);
  loops_per_jiffy = lpj;
  KT_EXPECT_EQ(t, cpufreq_unregister_driver(&test_drv), 0);
  KT_EXPECT_TRUE(t, cpufreq_cpu_get(0) == nullptr);
  KT_EXPECT_EQ(t, cpufreq_unregister_driver(&test_drv), -EINVAL);
}

static void t_driver_checks(struct ktest *t) {
  struct cpufreq_driver bad = {};
  KT_EXPECT_EQ(t, cpufreq_register_driver(nullptr), -EINVAL);
  bad.init = drv_init;
  bad.verify = cpufreq_generic_frequency_table_verify;
  KT_EXPECT_EQ(t, cpufreq_register_driver(&bad), -EINVAL);  // no way to set a frequency
  bad.target_index = drv_target_index;
  bad.get_intermediate = drv_get_intermediate;
  KT_EXPECT_EQ(t, cpufreq_register_driver(&bad), -EINVAL);  // half an intermediate pair
  struct cpufreq_governor dup = {};
  strscpy(dup.name, "OnDemand", CPUFREQ_NAME_LEN);
  KT_EXPECT_EQ(t, cpufreq_register_governor(&dup), -EBUSY);
  KT_EXPECT_EQ(t, cpufreq_register_governor(nullptr), -EINVAL);
}

// ---- governors ----------------------------------------------------------------------------------

static void t_tunables_without_policy(struct ktest *t) {
  static struct dbs_data d;
  memset(&d, 0, sizeof(d));
  static struct list_head node;
  gov_attr_set_init(&d.attr_set, &node);
  KT_EXPECT_EQ(t, store_sampling_rate(&d.attr_set, "19999", 5), -EINVAL);
  KT_EXPECT_EQ(t, store_sampling_rate(&d.attr_set, "20000", 5), 5);
  KT_EXPECT_EQ(t, d.sampling_rate, 20000u);
  // With no policy in the set, the file refuses writes.
  d.attr_set.usage_count = 0;
  struct governor_attr ga = {{"x", 0644}, nullptr, store_sampling_rate};
  KT_EXPECT_EQ(t, governor_sysfs_ops.store(&d.attr_set.kobj, &ga.attr, "30000", 5), -EBUSY);
  KT_EXPECT_EQ(t, d.sampling_rate, 20000u);
}

static const struct ktest_case cpufreq_cases[] = {
    KTEST_CASE(t_table_lookup),     KTEST_CASE(t_table_verify), KTEST_CASE(t_transition_delay),
    KTEST_CASE(t_driver_transitions), KTEST_CASE(t_driver_checks),
    KTEST_CASE(t_tunables_without_policy),
};
KTEST_SUITE(cpufreq, cpufreq_cases);
