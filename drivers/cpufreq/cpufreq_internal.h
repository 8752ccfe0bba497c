// What the core, the policy files and the governors share.
#pragma once

#include "nolvo/cpufreq.h"
#include "nolvo/mutex.h"

extern struct cpufreq_driver *cpufreq_driver_ptr;
extern struct list_head cpufreq_governor_list;
extern struct mutex cpufreq_governor_mutex;
extern bool cpufreq_disabled_flag;
extern bool cpufreq_suspended;
extern char default_governor[CPUFREQ_NAME_LEN];

static inline bool has_target(void) {
  return cpufreq_driver_ptr && (cpufreq_driver_ptr->target || cpufreq_driver_ptr->target_index);
}

// The policy object's kind (policy files) and its default attributes.
extern const struct kobject_kind cpufreq_policy_kind;
int cpufreq_add_dev_interface(struct cpufreq_policy *policy);
int cpufreq_create_boost_file(void);
void cpufreq_remove_boost_file(void);

// The governor of that name with a module pin, or null.
struct cpufreq_governor *get_governor(const char *name);
void cpufreq_governor_put(struct cpufreq_governor *gov);
int cpufreq_set_policy(struct cpufreq_policy *policy, struct cpufreq_governor *new_gov, unsigned int new_pol);
unsigned int cpufreq_verify_current_freq(struct cpufreq_policy *policy, bool update);
unsigned int cpufreq_parse_policy(const char *str);
