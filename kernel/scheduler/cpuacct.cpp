// The CPU accounting controller ("cpuacct"): per group the precise run
// time of its tasks, split into user and system by the mode they were
// interrupted in, and the sampled statistics.  It reports and never limits.
#include "nolvo/kernel.h"
#include "nolvo/cgroup.h"
#include "nolvo/cputime.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/thread_state.h"
#include "cpuacct.h"

// Keeps two sets of counters per group, run time split by user and system and the sampled
// statistics, and exposes them through control files. Charges start at the task's group and climb
// through the parents, so a group's figures include those of its descendants. Readers and the
// reset turn interrupts off, so that a charge made from an interrupt cannot fall between their
// accesses.
static u64 root_usage[CPUACCT_STAT_COUNT];
// The root is static and needs no allocation. Its statistics are the kernel-wide array itself,
// which is why cpu_acct_charge_stat stops short of it.
struct cpu_acct root_cpu_acct = {.usage = root_usage, .stats = kernel_cpustat.cpustat};

struct cpu_acct *css_cpu_acct(struct cgroup_css *css) {
  return css ? container_of(css, struct cpu_acct, controller_state) : nullptr;
}

// A task without a group state is charged to the root, so the result is not null.
static struct cpu_acct *task_cpu_acct(struct task_struct *task) {
  struct cpu_acct *ca = css_cpu_acct(task_css(task, cpuacct_cgrp_id));
  return ca ? ca : &root_cpu_acct;
}

// Null for a group without a parent, which ends the charging loops.
static struct cpu_acct *parent_cpu_acct(struct cpu_acct *ca) {
  return ca->controller_state.parent ? css_cpu_acct(ca->controller_state.parent) : nullptr;
}

struct cgroup_css *cpu_acct_css_alloc(struct cgroup_css *parent) {
  if (!parent) return &root_cpu_acct.controller_state;
  struct cpu_acct *ca = (struct cpu_acct *)kzalloc(sizeof(*ca), GFP_KERNEL);
  if (!ca) goto fail;
  ca->usage = (u64 *)kzalloc(sizeof(u64) * CPUACCT_STAT_COUNT, GFP_KERNEL);
  if (!ca->usage) goto fail;
  ca->stats = (u64 *)kzalloc(sizeof(u64) * NR_STATS, GFP_KERNEL);
  if (!ca->stats) goto fail;
  return &ca->controller_state;
fail:
  // The structure was zeroed, so usage is null if its own allocation failed, and kfree accepts
  // null. The stats array is allocated last and needs no release here.
  if (ca) {
    kfree(ca->usage);
    kfree(ca);
  }
  return (struct cgroup_css *)ERR_PTR(-ENOMEM);
}

void cpu_acct_css_free(struct cgroup_css *css) {
  struct cpu_acct *ca = css_cpu_acct(css);
  // The root and its arrays are static and must not reach kfree.
  if (ca == &root_cpu_acct) return;
  kfree(ca->stats);
  kfree(ca->usage);
  kfree(ca);
}

void cpu_acct_charge_group(struct cpu_acct *ca, int index, u64 ns) {
  // Includes the root: 5 ns charged to a group two levels down adds 5 to it, to its parent and to
  // the root.
  for (; ca; ca = parent_cpu_acct(ca)) ca->usage[index] += ns;
}

// The whole span goes to one side, chosen by the mode in the interrupted registers or, outside an
// interrupt, in the task's saved ones. Without registers it counts as system time.
void cpu_acct_charge(struct task_struct *task, u64 ns) {
  struct saved_regs *regs = get_irq_regs();
  if (!regs) regs = task_pt_regs(task);
  int index = regs && user_mode(regs) ? CPUACCT_STAT_USER : CPUACCT_STAT_SYSTEM;
  cpu_acct_charge_group(task_cpu_acct(task), index, ns);
}

void cpu_acct_charge_stat(struct task_struct *task, int index, u64 ns) {
  for (struct cpu_acct *ca = task_cpu_acct(task); ca && ca != &root_cpu_acct; ca = parent_cpu_acct(ca))
    ca->stats[index] += ns;
}

// CPUACCT_STAT_COUNT is not an array index here but asks for the sum of user and system.
static u64 usage_read(struct cpu_acct *ca, int index) {
  unsigned long flags;
  local_irq_save(flags);
  u64 v = index == CPUACCT_STAT_COUNT ? ca->usage[CPUACCT_STAT_USER] + ca->usage[CPUACCT_STAT_SYSTEM] : ca->usage[index];
  local_irq_restore(flags);
  return v;
}

static u64 cpuusage_read(struct cgroup_css *css, struct cgroup_file_type *cft) {
  return usage_read(css_cpu_acct(css), (int)cft->private_value);
}

// Only 0 may be written, and it resets this group's run time. Parents, children and the sampled
// statistics keep their values.
int cpu_acct_usage_write(struct cgroup_css *css, struct cgroup_file_type *cft, u64 value) {
  if (value) return -EINVAL;
  struct cpu_acct *ca = css_cpu_acct(css);
  unsigned long flags;
  local_irq_save(flags);
  ca->usage[CPUACCT_STAT_USER] = ca->usage[CPUACCT_STAT_SYSTEM] = 0;
  local_irq_restore(flags);
  return 0;
}

static int percpu_show_index(struct seq_file *sf, int index) {
  // The list has a single column, as there is one counter set per group.
  seq_printf(sf, "%llu ", (unsigned long long)usage_read(css_cpu_acct(seq_css(sf)), index));
  seq_puts(sf, "\n");
  return 0;
}
static int percpu_all_show(struct seq_file *sf, void *v) { return percpu_show_index(sf, CPUACCT_STAT_COUNT); }
static int percpu_user_show(struct seq_file *sf, void *v) { return percpu_show_index(sf, CPUACCT_STAT_USER); }
static int percpu_sys_show(struct seq_file *sf, void *v) { return percpu_show_index(sf, CPUACCT_STAT_SYSTEM); }

static int usage_all_show(struct seq_file *sf, void *v) {
  struct cpu_acct *ca = css_cpu_acct(seq_css(sf));
  seq_puts(sf, "cpu user system\n");
  seq_printf(sf, "%d %llu %llu\n", 0, (unsigned long long)usage_read(ca, CPUACCT_STAT_USER),
             (unsigned long long)usage_read(ca, CPUACCT_STAT_SYSTEM));
  return 0;
}

// In clock ticks of 100 per second.
static int cpuacct_stat_show(struct seq_file *sf, void *v) {
  struct cpu_acct *ca = css_cpu_acct(seq_css(sf));
  unsigned long flags;
  local_irq_save(flags);
  u64 user = ca->stats[CPUTIME_USER] + ca->stats[CPUTIME_NICE];
  u64 system = ca->stats[CPUTIME_SYSTEM] + ca->stats[CPUTIME_IRQ] + ca->stats[CPUTIME_SOFTIRQ];
  local_irq_restore(flags);
  // One tick is 10000000 ns, and the division rounds down: 25000000 ns shows as 2.
  seq_printf(sf, "%s %lld\n", "user", (long long)(user / (NSEC_PER_SEC / 100)));
  seq_printf(sf, "%s %lld\n", "system", (long long)(system / (NSEC_PER_SEC / 100)));
  return 0;
}

// For the entries read through cpuusage_read, private_value is the index passed to usage_read. The
// empty entry ends the table.
static struct cgroup_file_type cpuacct_files[] = {
    {.name = "usage", .private_value = CPUACCT_STAT_COUNT, .read_unsigned = cpuusage_read,
     .write_unsigned = cpu_acct_usage_write},
    {.name = "usage_user", .private_value = CPUACCT_STAT_USER, .read_unsigned = cpuusage_read},
    {.name = "usage_sys", .private_value = CPUACCT_STAT_SYSTEM, .read_unsigned = cpuusage_read},
    {.name = "usage_percpu", .show = percpu_all_show},
    {.name = "usage_percpu_user", .show = percpu_user_show},
    {.name = "usage_percpu_sys", .show = percpu_sys_show},
    {.name = "usage_all", .show = usage_all_show},
    {.name = "stat", .show = cpuacct_stat_show},
    {},
};

struct cgroup_subsys cpuacct_cgrp_subsys = {
    .css_alloc = cpu_acct_css_alloc,
    .css_free = cpu_acct_css_free,
    .flags = CGROUP_SUBSYS_EARLY_SETUP,
    .v1_files = cpuacct_files,
};
