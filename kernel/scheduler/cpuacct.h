// The CPU accounting controller's group record and its charging steps.
#pragma once

#include "nolvo/cgroup.h"

enum { CPUACCT_STAT_USER = 0, CPUACCT_STAT_SYSTEM = 1, CPUACCT_STAT_COUNT = 2 };

struct cpu_acct {
  struct cgroup_css controller_state;
  u64 *usage;   // [0] user, [1] system, ns
  u64 *stats;   // the sampled statistics, indexed like kernel_cpustat
};

extern struct cpu_acct root_cpu_acct;
struct cpu_acct *css_cpu_acct(struct cgroup_css *css);
struct cgroup_css *cpu_acct_css_alloc(struct cgroup_css *parent);
void cpu_acct_css_free(struct cgroup_css *css);
int cpu_acct_usage_write(struct cgroup_css *css, struct cgroup_file_type *cft, u64 value);
// ns into the group and every ancestor, the root included.
void cpu_acct_charge_group(struct cpu_acct *ca, int index, u64 ns);
void cpu_acct_charge(struct task_struct *task, u64 ns);
void cpu_acct_charge_stat(struct task_struct *task, int index, u64 ns);
