// Processor frequency scaling: one driver changes the clock, a governor
// decides when; each CPU has a policy with its hardware, user and platform
// limits, published under /sys/devices/system/cpu/cpufreq/policy%u.
// Frequencies are kHz throughout.
#pragma once

#include "nolvo/types.h"
#include "nolvo/list.h"
#include "nolvo/kobject.h"
#include "nolvo/sysfs.h"
#include "nolvo/completion.h"
#include "nolvo/rwsem.h"
#include "nolvo/wait.h"
#include "nolvo/workqueue.h"
#include "nolvo/notifier.h"
#include "nolvo/pm_qos.h"
#include "nolvo/sched/cpufreq.h"

// Joins a clock driver, a governor and the core through struct cpufreq_policy, which carries the
// limits, the current frequency and the frequency table between them. Requests enter through the
// driver-target or fast-switch calls, are matched to a frequency the driver supports, and reach
// the hardware through the driver's callbacks. Transitions are bracketed by a begin and an end
// call, and a policy obtained with cpufreq_cpu_get is given back with cpufreq_cpu_put.
#define CPUFREQ_NAME_LEN 16

// Relation codes for target resolution.
#define CPUFREQ_RELATION_L 0  // lowest at or above
#define CPUFREQ_RELATION_H 1  // highest at or below
// With rows at 1000000 and 1400000 and a target of 1100000, L gives 1400000, H gives 1000000 and C
// gives 1000000, which is 100000 away rather than 300000.
#define CPUFREQ_RELATION_C 2  // closest

#define CPUFREQ_TRANSITION_NOTIFIER 0
#define CPUFREQ_POLICY_NOTIFIER 1
// Event numbers repeat between the two notifier lists: 0 is a pre-change on the transition list
// but a policy creation on the policy list. A callback must therefore know which list it was
// registered on.
#define CPUFREQ_PRECHANGE 0
#define CPUFREQ_POSTCHANGE 1
#define CPUFREQ_CREATE_POLICY 0
#define CPUFREQ_REMOVE_POLICY 1

#define CPUFREQ_POLICY_UNKNOWN 0
#define CPUFREQ_POLICY_POWERSAVE 1
#define CPUFREQ_POLICY_PERFORMANCE 2

// Driver flags.
#define CPUFREQ_STICKY 0x1u
#define CPUFREQ_CONST_LOOPS 0x2u
#define CPUFREQ_HAVE_GOVERNOR_PER_POLICY 0x8u
#define CPUFREQ_ASYNC_NOTIFICATION 0x10u
#define CPUFREQ_NEED_INITIAL_FREQ_CHECK 0x20u
#define CPUFREQ_NO_AUTO_DYNAMIC_SWITCHING 0x40u
// This bit needs the driver's u16 flags field; it would be lost in a u8.
#define CPUFREQ_NEED_UPDATE_LIMITS 0x100u

// Governor flags.
#define CPUFREQ_GOV_DYNAMIC_SWITCHING 0x1u
// Governor flags are kept in a u8, so a new one must stay below 0x100. Their bits overlap the
// driver flags, so test them only against a governor's flags.
#define CPUFREQ_GOV_STRICT_TARGET 0x2u

// Stored in an unsigned field such as transition_latency this becomes 4294967295, so test for it
// before doing arithmetic on the latency.
#define CPUFREQ_ETERNAL (-1)

// Frequency table rows (12 bytes, the driver's array).
#define CPUFREQ_BOOST_FREQ 0x1u
#define CPUFREQ_ENTRY_INVALID 0xFFFFFFFFu
// Both markers stand in the frequency column: an invalid row is skipped, while this one ends the
// table. An array without it would be read past its last row.
#define CPUFREQ_TABLE_END 0xFFFFFFFEu

// Zero means no known order, so a zeroed policy makes no claim about its table; lookups that stop
// early or bisect are valid only for the two sorted values.
#define CPUFREQ_TABLE_UNSORTED 0
#define CPUFREQ_TABLE_SORTED_ASCENDING 1
#define CPUFREQ_TABLE_SORTED_DESCENDING 2

struct cpufreq_frequency_table {
  u32 flags;
  u32 driver_data;
  u32 frequency;
};
// Three u32 fields leave no padding. Widening frequency to 64 bits, for example, would make each
// row 16 bytes and stop the build here.
static_assert(sizeof(struct cpufreq_frequency_table) == 12);

struct cpufreq_policy;
struct cpufreq_stats;
struct clk;

// One set of callbacks serves every policy the governor runs, so state for a single policy belongs
// in that policy's governor_data. Calls nest: init, start, then stop and exit, with limits applied
// while it is started.
struct cpufreq_governor {
  char name[CPUFREQ_NAME_LEN];
  int (*init)(struct cpufreq_policy *policy);
  void (*exit)(struct cpufreq_policy *policy);
  int (*start)(struct cpufreq_policy *policy);
  void (*stop)(struct cpufreq_policy *policy);
  void (*limits)(struct cpufreq_policy *policy);
  ssize_t (*show_setspeed)(struct cpufreq_policy *policy, char *buf);
  int (*store_setspeed)(struct cpufreq_policy *policy, unsigned int freq);
  struct list_head node;
  struct module *owner;
  u8 flags;
};

struct cpufreq_policy {
  // Each mask is a single word, which caps CPU numbers at 63. The cpus mask holds the online
  // members and can become empty while related_cpus still names the CPUs that share the clock.
  unsigned long cpus, related_cpus, real_cpus;  // one bit per CPU
  unsigned int shared_type;
  unsigned int cpu;
  struct clk *clk;
  unsigned int cpuinfo_max_freq, cpuinfo_min_freq;
  unsigned int transition_latency;  // ns
  // These are the limits in force and the last known frequency, whereas the cpuinfo pair above
  // describes what the hardware can do.
  unsigned int min, max, cur;
  unsigned int restore_freq, suspend_freq;
  unsigned int policy, last_policy;
  struct cpufreq_governor *governor;
  void *governor_data;
  char last_governor[CPUFREQ_NAME_LEN];
  struct work_item update;
  // Gathers the minimum and maximum requests from different users; nb_min and nb_max below are the
  // notifier blocks for changes to the two results.
  struct freq_qos_limits constraints;
  struct freq_qos_req *min_freq_req, *max_freq_req;
  struct cpufreq_frequency_table *freq_table;
  int freq_table_sorted;
  struct list_head node;
  struct kobject kobj;
  // Sysfs users may still hold the kobject after it is removed, so the policy's memory must
  // outlive this completion.
  struct completion kobj_released;
  struct rwsem rwsem;
  bool fast_switch_possible, fast_switch_enabled, strict_target;
  unsigned int transition_delay_us;
  bool dvfs_from_any_cpu;
  unsigned int cached_target_freq;
  // Valid only together with cached_target_freq: it is the table row that this target resolved to,
  // so a change of limits or table makes the pair stale.
  unsigned int cached_resolved_idx;
  bool transition_ongoing;
  struct wait_queue_head transition_wait;
  // Identifies the task running the transition, so that a nested begin from the same task can be
  // told apart from one that should sleep on transition_wait.
  struct task_struct *transition_task;
  struct cpufreq_stats *stats;
  void *driver_data;
  struct notifier_block nb_min, nb_max;
};

// The driver's verify callback works on this smaller structure, so proposed limits can be adjusted
// or refused before they reach the live policy.
struct cpufreq_policy_data {
  unsigned int cpuinfo_max_freq, cpuinfo_min_freq, transition_latency;
  struct cpufreq_frequency_table *freq_table;
  unsigned int cpu;
  unsigned int min, max;
};

struct cpufreq_freqs {
  struct cpufreq_policy *policy;
  // The second field cannot be called plain "new", which is a C++ keyword.
  unsigned int old, new_freq;
  u8 flags;
};

// A policy attribute.
struct freq_attr {
  // Because the generic attribute is embedded, a sysfs handler given just that member can get back
  // to the freq_attr with container_of.
  struct sysfs_attribute attr;
  ssize_t (*show)(struct cpufreq_policy *policy, char *buf);
  ssize_t (*store)(struct cpufreq_policy *policy, const char *buf, size_t count);
};

struct cpufreq_driver {
  char name[CPUFREQ_NAME_LEN];
  u16 flags;
  void *driver_data;
  int (*init)(struct cpufreq_policy *policy);
  int (*verify)(struct cpufreq_policy_data *policy);
  // A driver with setpolicy takes a whole range and picks frequencies itself; one with target or
  // target_index is told each frequency by a governor.
  int (*setpolicy)(struct cpufreq_policy *policy);
  int (*target)(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation);
  // Gets a row number already resolved against the policy's table, unlike target, which gets a raw
  // frequency and a relation and must resolve them itself.
  int (*target_index)(struct cpufreq_policy *policy, unsigned int index);
  // Runs from the scheduler's update path, so it must not sleep; it returns the frequency chosen.
  unsigned int (*fast_switch)(struct cpufreq_policy *policy, unsigned int target_freq);
  unsigned int (*resolve_freq)(struct cpufreq_policy *policy, unsigned int target_freq);
  unsigned int (*get_intermediate)(struct cpufreq_policy *policy, unsigned int index);
  // Works as a pair with get_intermediate, which names the stepping frequency to pass through
  // before the row is set.
  int (*target_intermediate)(struct cpufreq_policy *policy, unsigned int index);
  unsigned int (*get)(unsigned int cpu);
  void (*update_limits)(unsigned int cpu);
  int (*bios_limit)(int cpu, unsigned int *limit);
  int (*online)(struct cpufreq_policy *policy);
  int (*offline)(struct cpufreq_policy *policy);
  int (*exit)(struct cpufreq_policy *policy);
  void (*stop_cpu)(struct cpufreq_policy *policy);
  int (*suspend)(struct cpufreq_policy *policy);
  int (*resume)(struct cpufreq_policy *policy);
  void (*ready)(struct cpufreq_policy *policy);
  struct freq_attr **attr;
  bool boost_enabled;
  int (*set_boost)(struct cpufreq_policy *policy, int state);
};

// ---- core ---------------------------------------------------------------------------------------

int cpufreq_register_driver(struct cpufreq_driver *driver);
int cpufreq_unregister_driver(struct cpufreq_driver *driver);
int cpufreq_register_notifier(struct notifier_block *nb, unsigned int list);
int cpufreq_unregister_notifier(struct notifier_block *nb, unsigned int list);
int cpufreq_register_governor(struct cpufreq_governor *gov);
void cpufreq_unregister_governor(struct cpufreq_governor *gov);

struct cpufreq_policy *cpufreq_cpu_get(unsigned int cpu);
void cpufreq_cpu_put(struct cpufreq_policy *policy);
// Takes no reference, unlike cpufreq_cpu_get, so the result must not be passed to cpufreq_cpu_put.
struct cpufreq_policy *cpufreq_cpu_get_raw(unsigned int cpu);
unsigned int cpufreq_quick_get(unsigned int cpu);
unsigned int cpufreq_quick_get_max(unsigned int cpu);
unsigned int cpufreq_get_hw_max_freq(unsigned int cpu);
unsigned int cpufreq_get(unsigned int cpu);
int cpufreq_get_policy(struct cpufreq_policy *policy, unsigned int cpu);
unsigned int cpufreq_generic_get(unsigned int cpu);
void cpufreq_generic_init(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table,
                          unsigned int transition_latency);
int cpufreq_generic_suspend(struct cpufreq_policy *policy);

// For callers that already hold the policy's rwsem; cpufreq_driver_target takes it around the same
// work, so calling that one with the lock held would deadlock.
int __cpufreq_driver_target(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation);
int cpufreq_driver_target(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation);
unsigned int cpufreq_driver_resolve_freq(struct cpufreq_policy *policy, unsigned int target_freq);
unsigned int cpufreq_driver_fast_switch(struct cpufreq_policy *policy, unsigned int target_freq);
void cpufreq_enable_fast_switch(struct cpufreq_policy *policy);
void cpufreq_disable_fast_switch(struct cpufreq_policy *policy);
void cpufreq_freq_transition_begin(struct cpufreq_policy *policy, struct cpufreq_freqs *freqs);
// Must follow each begin, including when the change failed, or later transitions would keep
// waiting; transition_failed tells it that the old frequency still applies.
void cpufreq_freq_transition_end(struct cpufreq_policy *policy, struct cpufreq_freqs *freqs, int transition_failed);

void cpufreq_update_policy(unsigned int cpu);
void cpufreq_update_limits(unsigned int cpu);
void refresh_frequency_limits(struct cpufreq_policy *policy);
unsigned int cpufreq_policy_transition_delay_us(struct cpufreq_policy *policy);

int cpufreq_enable_boost_support(void);
bool cpufreq_boost_enabled(void);
int cpufreq_boost_trigger_state(int state);
const char *cpufreq_get_current_driver(void);
void *cpufreq_get_driver_data(void);
bool have_governor_per_policy(void);
struct kobject *get_governor_parent_kobj(struct cpufreq_policy *policy);
ssize_t cpufreq_show_cpus(unsigned long mask, char *buf);

void cpufreq_suspend(void);
void cpufreq_resume(void);
void disable_cpufreq(void);
bool cpufreq_supports_freq_invariance(void);

// The number of online CPUs a policy covers, and whether it has any.
static inline bool policy_is_inactive(const struct cpufreq_policy *policy) { return !policy->cpus; }
static inline bool policy_is_shared(const struct cpufreq_policy *policy) {
  // Counts set bits: a mask of binary 101 has two and is shared, while one CPU or an empty mask is
  // not.
  return __builtin_popcountl(policy->cpus) > 1;
}
// From another CPU only where the policy allows it and that CPU's
// frequency-update hook is installed.
static inline bool cpufreq_policy_updatable_here(const struct cpufreq_policy *policy, int cpu) {
  // With a cpus mask of binary 0011, CPU 1 passes on the first test. CPU 3 gives 1000 & 0011 = 0
  // and needs both later conditions. The shift requires cpu to be 0 to 63.
  return (policy->cpus & (1ul << cpu)) || (policy->dvfs_from_any_cpu && cpufreq_hook_installed(cpu));
}

extern struct kobject *cpufreq_global_kobject;

// ---- policy files, tables, statistics -----------------------------------------------------------

int cpufreq_frequency_table_cpuinfo(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table);
int cpufreq_table_validate_and_sort(struct cpufreq_policy *policy);
int cpufreq_frequency_table_verify(struct cpufreq_policy_data *policy, struct cpufreq_frequency_table *table);
int cpufreq_generic_frequency_table_verify(struct cpufreq_policy_data *policy);
int cpufreq_frequency_table_get_index(struct cpufreq_policy *policy, unsigned int freq);
int cpufreq_table_index_unsorted(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation);
int cpufreq_frequency_table_target(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation);
bool policy_has_boost_freq(struct cpufreq_policy *policy);

extern struct freq_attr cpufreq_freq_attr_scaling_available_freqs;
extern struct freq_attr cpufreq_freq_attr_scaling_boost_freqs;

void cpufreq_stats_create_table(struct cpufreq_policy *policy);
void cpufreq_stats_free_table(struct cpufreq_policy *policy);
void cpufreq_stats_record_transition(struct cpufreq_policy *policy, unsigned int new_freq);

// ---- governors ----------------------------------------------------------------------------------

extern struct cpufreq_governor cpufreq_gov_performance;
struct cpufreq_governor *cpufreq_default_governor(void);
struct cpufreq_governor *cpufreq_fallback_governor(void);
u64 get_cpu_idle_time(unsigned int cpu, u64 *wall, int io_busy);
int od_register_powersave_bias_handler(unsigned int (*f)(struct cpufreq_policy *, unsigned int, unsigned int),
                                       unsigned int powersave_bias);
void od_unregister_powersave_bias_handler(void);
