// The frequency-update hook: a second hook on the CPU is refused and the
// first stays; the fair class calls the hook as tasks come and go.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/rcupdate.h"
#include "nolvo/cpufreq.h"
#include "nolvo/sched/cpufreq.h"
#include "../../tasks/tests/task_test_util.h"

using namespace task_test;

namespace {
struct counting_hook {
  struct update_util_data data;
  int calls;
};
void count_call(struct update_util_data *data, u64 time, unsigned int flags) {
  container_of(data, struct counting_hook, data)->calls++;
}
void other_call(struct update_util_data *data, u64 time, unsigned int flags) {}
}  // namespace

static void t_one_hook(struct ktest *t) {
  static struct counting_hook first, second;
  first.calls = second.calls = 0;
  KT_ASSERT_TRUE(t, !cpufreq_hook_installed(0));
  cpufreq_add_update_util_hook(0, &first.data, count_call);
  KT_EXPECT_TRUE(t, first.data.func == count_call);
  cpufreq_add_update_util_hook(0, &second.data, other_call);
  KT_EXPECT_TRUE(t, second.data.func == nullptr);
  cpufreq_add_update_util_hook(0, nullptr, count_call);
  // A thread that starts and ends queues and dequeues fair work.
  start_and_reap(build(0));
  KT_EXPECT_GT(t, first.calls, 0);
  cpufreq_remove_update_util_hook(0);
  KT_EXPECT_TRUE(t, !cpufreq_hook_installed(0));
  synchronize_rcu();
  int calls = first.calls;
  start_and_reap(build(0));
  KT_EXPECT_EQ(t, first.calls, calls);
}

// A policy that leaves this CPU out may still be updated from it when it
// allows updates from any CPU, but only while this CPU has a hook.
static void t_updatable_here(struct ktest *t) {
  static struct cpufreq_policy policy;
  static struct counting_hook hook;
  KT_ASSERT_TRUE(t, !cpufreq_hook_installed(0));
  policy.cpus = 0;
  policy.dvfs_from_any_cpu = false;
  KT_EXPECT_TRUE(t, !cpufreq_policy_updatable_here(&policy, 0));
  policy.dvfs_from_any_cpu = true;
  KT_EXPECT_TRUE(t, !cpufreq_policy_updatable_here(&policy, 0));
  cpufreq_add_update_util_hook(0, &hook.data, count_call);
  KT_EXPECT_TRUE(t, cpufreq_policy_updatable_here(&policy, 0));
  cpufreq_remove_update_util_hook(0);
  synchronize_rcu();
  KT_EXPECT_TRUE(t, !cpufreq_policy_updatable_here(&policy, 0));
  policy.cpus = 1;
  policy.dvfs_from_any_cpu = false;
  KT_EXPECT_TRUE(t, cpufreq_policy_updatable_here(&policy, 0));
}

static const struct ktest_case cpufreq_hook_cases[] = {
    KTEST_CASE(t_one_hook),
    KTEST_CASE(t_updatable_here),
};
KTEST_SUITE(cpufreq_hook, cpufreq_hook_cases);
