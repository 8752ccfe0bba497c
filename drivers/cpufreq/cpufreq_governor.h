// The demand-based sampling layer under the ondemand governor: tunables,
// per-policy sampling state, the scheduler's update hook, the load.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/irq_work.h"
#include "nolvo/sched/cpufreq.h"
#include "cpufreq_internal.h"

// Declares the state shared between the sampling layer and a governor. A dbs_governor supplies
// callbacks and a policy_dbs allocator, each policy_dbs points to a dbs_data that several policies
// can share, and cpu_dbs holds the baselines from which load is computed. The structures are
// embedded in one another, and container_of leads back from the inner one to the outer.
#define MIN_SAMPLING_RATE_US 20000u
#define DEF_FREQUENCY_UP_THRESHOLD 80u
#define MAX_FREQUENCY_UP_THRESHOLD 100u
#define MIN_FREQUENCY_UP_THRESHOLD 1u
#define DEF_SAMPLING_DOWN_FACTOR 1u
#define MAX_SAMPLING_DOWN_FACTOR 100000u

struct gov_attr_set {
  struct kobject kobj;
  // Links the policy_dbs.node of each user; changes after setup are made under update_lock.
  struct list_head policy_list;
  struct mutex update_lock;
  unsigned int usage_count;
};

struct dbs_data {
  struct gov_attr_set attr_set;
  // Governor-specific tunables, allocated by the governor's init callback and freed by its exit
  // callback.
  void *tuners;
  unsigned int ignore_nice_load;
  // In microseconds, at least MIN_SAMPLING_RATE_US.
  unsigned int sampling_rate;
  unsigned int sampling_down_factor;
  unsigned int up_threshold;
  unsigned int io_is_busy;
};

struct policy_dbs {
  struct cpufreq_policy *policy;
  struct mutex update_mutex;
  u64 last_sample_time;
  // Nanoseconds from last_sample_time until the next sample is due; 0 makes the next hook call
  // eligible.
  s64 sample_delay_ns;
  // Elects one CPU to queue the sample when is_shared is set.
  atomic_t work_count;
  struct irq_work irq_work;
  struct work_item work;
  struct dbs_data *dbs_data;
  struct list_head node;
  // Stretches the sampling period; 1 means the plain rate.
  unsigned int rate_mult;
  unsigned int idle_periods;
  bool is_shared;
  bool work_in_progress;
};

struct cpu_dbs {
  u64 prev_cpu_idle;
  u64 prev_update_time;
  u64 prev_cpu_nice;
  // 0 also means that no earlier load may be reused after a long idle.
  unsigned int prev_load;
  struct update_util_data update_util;
  struct policy_dbs *policy_dbs;
};

struct governor_attr {
  struct sysfs_attribute attr;
  ssize_t (*show)(struct gov_attr_set *attr_set, char *buf);
  ssize_t (*store)(struct gov_attr_set *attr_set, const char *buf, size_t count);
};

struct dbs_governor {
  struct cpufreq_governor gov;
  const struct kobject_kind *kobj_kind;
  struct dbs_data *global_data;
  // Takes one sample and returns the delay until the next, in microseconds; called with
  // update_mutex held.
  unsigned int (*gov_dbs_update)(struct cpufreq_policy *policy);
  struct policy_dbs *(*alloc)(void);
  void (*free)(struct policy_dbs *policy_dbs);
  int (*init)(struct dbs_data *dbs_data);
  void (*exit)(struct dbs_data *dbs_data);
  void (*start)(struct cpufreq_policy *policy);
};

// Valid only while the policy's governor is embedded in a dbs_governor.
static inline struct dbs_governor *dbs_governor_of(struct cpufreq_policy *policy) {
  return container_of(policy->governor, struct dbs_governor, gov);
}
static inline struct dbs_data *to_dbs_data(struct gov_attr_set *attr_set) {
  return container_of(attr_set, struct dbs_data, attr_set);
}

extern const struct sysfs_ops governor_sysfs_ops;
extern struct cpu_dbs cpu0_dbs;

ssize_t store_sampling_rate(struct gov_attr_set *attr_set, const char *buf, size_t count);
void gov_update_cpu_data(struct dbs_data *dbs_data);
unsigned int dbs_update(struct cpufreq_policy *policy);
int cpufreq_dbs_governor_init(struct cpufreq_policy *policy);
void cpufreq_dbs_governor_exit(struct cpufreq_policy *policy);
int cpufreq_dbs_governor_start(struct cpufreq_policy *policy);
void cpufreq_dbs_governor_stop(struct cpufreq_policy *policy);
void cpufreq_dbs_governor_limits(struct cpufreq_policy *policy);
void gov_attr_set_init(struct gov_attr_set *attr_set, struct list_head *list_node);
void gov_attr_set_get(struct gov_attr_set *attr_set, struct list_head *list_node);
unsigned int gov_attr_set_put(struct gov_attr_set *attr_set, struct list_head *list_node);

// Tunables every sampling governor shows.
#define gov_show_one_common(name)                                                 \
  static ssize_t show_##name(struct gov_attr_set *attr_set, char *buf) {          \
    return sysfs_emit(buf, "%u\n", to_dbs_data(attr_set)->name);                  \
  }
