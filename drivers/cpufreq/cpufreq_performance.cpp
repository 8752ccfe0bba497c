// The "performance" governor: every policy runs at its maximum.
#include "nolvo/kernel.h"
#include "nolvo/init.h"
#include "cpufreq_internal.h"

// Registers a governor whose limits hook asks the driver for the policy's current max with
// relation H, so a changed max is applied when that hook runs, and hands the same governor out as
// the fallback.
static void cpufreq_gov_performance_limits(struct cpufreq_policy *policy) {
  __cpufreq_driver_target(policy, policy->max, CPUFREQ_RELATION_H);
}

struct cpufreq_governor cpufreq_gov_performance = {
    .name = "performance",
    .limits = cpufreq_gov_performance_limits,
    .flags = CPUFREQ_GOV_STRICT_TARGET,
};

struct cpufreq_governor *cpufreq_fallback_governor(void) { return &cpufreq_gov_performance; }

static int __init cpufreq_gov_performance_init(void) {
  cpufreq_register_governor(&cpufreq_gov_performance);
  return 0;
}
core_initcall(cpufreq_gov_performance_init);
