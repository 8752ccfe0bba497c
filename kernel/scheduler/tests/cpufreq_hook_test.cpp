// The frequency-update hook: a second hook on the CPU is refused and the
// first stays; the fair class calls the hook as tasks come and go, and
// the real-time and deadline classes as their tasks wake.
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

// A deadline task that sleeps until its zero-lag time has passed.
static int dl_sleeper(void *) {
  set_current_state(TASK_INTERRUPTIBLE);
  schedule();
  do_exit(0);
}

// A real-time task that wakes, and a deadline task whose running
// bandwidth comes back as it wakes, are load the governor hears of, as a
// fair one is.  The counts are taken with interrupts off: nothing else
// queues work meanwhile.
static void t_rt_and_deadline_wakeups_call_hook(struct ktest *t) {
  static struct counting_hook hook;
  hook.calls = 0;
  struct task_struct *fifo = build(0), *dl = build(0, dl_sleeper);
  KT_ASSERT_TRUE(t, !IS_ERR(fifo) && !IS_ERR(dl));
  struct sched_param sp = {10};
  KT_ASSERT_EQ(t, sched_setscheduler_unchecked(fifo, SCHED_FIFO, &sp), 0);
  struct sched_attributes attr = {};
  attr.policy = SCHED_DEADLINE;
  attr.runtime = 1000000;
  attr.deadline = attr.period = 10000000;
  KT_ASSERT_EQ(t, sched_setattr_unchecked(dl, &attr), 0);
  task_ref_get(fifo);
  task_ref_get(dl);
  sched_start_new_task(dl);
  KT_ASSERT_TRUE(t, wait_asleep(dl, TASK_INTERRUPTIBLE));
  KT_ASSERT_TRUE(t, run_until([dl] { return !READ_ONCE(dl->dl.non_contending); }));
  cpufreq_add_update_util_hook(0, &hook.data, count_call);
  unsigned long flags;
  local_irq_save(flags);
  int before = hook.calls;
  sched_start_new_task(fifo);
  int fifo_calls = hook.calls - before;
  before = hook.calls;
  wake_up_process(dl);
  int dl_calls = hook.calls - before;
  local_irq_restore(flags);
  reap(fifo);
  reap(dl);
  cpufreq_remove_update_util_hook(0);
  synchronize_rcu();
  KT_EXPECT_GT(t, fifo_calls, 0);
  KT_EXPECT_GT(t, dl_calls, 0);
}

static const struct ktest_case cpufreq_hook_cases[] = {
    KTEST_CASE(t_one_hook),
    KTEST_CASE(t_updatable_here),
    KTEST_CASE(t_rt_and_deadline_wakeups_call_hook),
};
KTEST_SUITE(cpufreq_hook, cpufreq_hook_cases);
