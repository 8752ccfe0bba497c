// The CPU accounting controller: charges climb to the root, the usage
// file takes only 0, and a task's run time lands in its group.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "../cpuacct.h"

// The parent links are set by hand before the first charge, giving it a path from child through
// css to the root.
static void t_charge_up_the_tree(struct ktest *t) {
  struct cgroup_css *css = cpu_acct_css_alloc(&root_cpu_acct.controller_state);
  KT_ASSERT_TRUE(t, !IS_ERR(css));
  struct cgroup_css *child_css = cpu_acct_css_alloc(css);
  KT_ASSERT_TRUE(t, !IS_ERR(child_css));
  css->parent = &root_cpu_acct.controller_state;
  child_css->parent = css;
  struct cpu_acct *ca = css_cpu_acct(css), *child = css_cpu_acct(child_css);
  unsigned long flags;
  // With interrupts off, no handler on this CPU can run between the root snapshot and the last
  // usage check.
  local_irq_save(flags);
  u64 root_user = root_cpu_acct.usage[CPUACCT_STAT_USER];
  cpu_acct_charge_group(child, CPUACCT_STAT_USER, 1000);
  cpu_acct_charge_group(child, CPUACCT_STAT_SYSTEM, 30);
  KT_EXPECT_EQ(t, child->usage[CPUACCT_STAT_USER], 1000u);
  KT_EXPECT_EQ(t, ca->usage[CPUACCT_STAT_USER], 1000u);
  KT_EXPECT_EQ(t, ca->usage[CPUACCT_STAT_SYSTEM], 30u);
  // The root already holds other usage, so only its growth is checked, and only from below.
  KT_EXPECT_GE(t, root_cpu_acct.usage[CPUACCT_STAT_USER] - root_user, 1000u);
  local_irq_restore(flags);
  KT_EXPECT_EQ(t, cpu_acct_usage_write(child_css, nullptr, 5), -EINVAL);
  KT_EXPECT_EQ(t, child->usage[CPUACCT_STAT_USER], 1000u);
  KT_EXPECT_EQ(t, cpu_acct_usage_write(child_css, nullptr, 0), 0);
  // The sum is 0 only if the write cleared both counters, the 1000 user and the 30 system.
  KT_EXPECT_EQ(t, child->usage[CPUACCT_STAT_USER] + child->usage[CPUACCT_STAT_SYSTEM], 0u);
  // The reset stays in the child: its parent keeps the 1000 that climbed to it earlier.
  KT_EXPECT_EQ(t, ca->usage[CPUACCT_STAT_USER], 1000u);
  cpu_acct_css_free(child_css);
  cpu_acct_css_free(css);
}

// Kernel code charges system time; the root counts every task.
static void t_task_charge(struct ktest *t) {
  u64 before = root_cpu_acct.usage[CPUACCT_STAT_SYSTEM];
  cpu_acct_charge(current_task, 12345);
  // Interrupts stay on here, so other system time may be charged between the two reads; 12345 is a
  // lower bound.
  KT_EXPECT_GE(t, root_cpu_acct.usage[CPUACCT_STAT_SYSTEM] - before, 12345u);
}

static const struct ktest_case cpuacct_cases[] = {
    KTEST_CASE(t_charge_up_the_tree),
    KTEST_CASE(t_task_charge),
};
KTEST_SUITE(cpuacct, cpuacct_cases);
