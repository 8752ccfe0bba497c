// The "ondemand" governor: a frequency proportional to the sampled load,
// the maximum above the up threshold, and the power-save bias that
// alternates two table frequencies within one sampling period.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/slab.h"
#include "nolvo/sscanf.h"
#include "nolvo/string.h"
#include "nolvo/x86/cpufeature.h"
#include "cpufreq_governor.h"

// Turns sampled load into a frequency: above the threshold it goes for the maximum, otherwise for
// a point in proportion to the load. With a power-save bias set, a sample may be split into a high
// phase and a low phase whose time-weighted mean approximates a reduced frequency. od_dbs_update
// drives this from the sampling work, using freq_lo and sample_type to remember a pending low
// phase between calls. The tunables are exposed through sysfs, and a replacement bias function can
// be registered at run time.
struct od_tuners {
  unsigned int powersave_bias;
};

struct od_policy_dbs {
  struct policy_dbs policy_dbs;
  // Frequency of the low phase; 0 means the current sample is not split.
  unsigned int freq_lo;
  unsigned int freq_lo_delay_us;
  unsigned int freq_hi_delay_us;
  // OD_SUB_SAMPLE when the next call should run the low phase instead of measuring load.
  unsigned int sample_type : 1;
};

#define OD_NORMAL_SAMPLE 0
#define OD_SUB_SAMPLE 1

// Starting bias for tunables that od_init creates later.
static unsigned int default_powersave_bias;

static inline struct od_policy_dbs *to_od(struct policy_dbs *pd) {
  return container_of(pd, struct od_policy_dbs, policy_dbs);
}

// Returns the frequency to set now and, if the reduced target falls between two table entries,
// records the low phase in dbs_info. A freq_lo of 0 tells od_dbs_update that there is no second
// phase.
static unsigned int generic_powersave_bias_target(struct cpufreq_policy *policy, unsigned int freq_next,
                                                  unsigned int relation) {
  struct policy_dbs *pd = (struct policy_dbs *)policy->governor_data;
  struct od_policy_dbs *dbs_info = to_od(pd);
  struct dbs_data *dbs_data = pd->dbs_data;
  struct od_tuners *od_tuners = (struct od_tuners *)dbs_data->tuners;
  if (!policy->freq_table) {
    dbs_info->freq_lo = 0;
    dbs_info->freq_lo_delay_us = 0;
    return freq_next;
  }
  int index = cpufreq_frequency_table_target(policy, freq_next, relation);
  unsigned int freq_req = policy->freq_table[index].frequency;
  // The bias is in thousandths: 2000000 with a bias of 50 loses 100000, giving an average of
  // 1900000. The 64-bit product avoids overflow.
  unsigned int freq_reduc = (unsigned int)((u64)freq_req * od_tuners->powersave_bias / 1000);
  unsigned int freq_avg = freq_req - freq_reduc;
  // Brackets the average with the nearest entries at or below it and at or above it.
  index = cpufreq_frequency_table_target(policy, freq_avg, CPUFREQ_RELATION_H);
  unsigned int freq_lo = policy->freq_table[index].frequency;
  index = cpufreq_frequency_table_target(policy, freq_avg, CPUFREQ_RELATION_L);
  unsigned int freq_hi = policy->freq_table[index].frequency;
  // The average hits a table entry exactly or lies outside the table's range, so one frequency
  // serves the whole period.
  if (freq_hi == freq_lo) {
    dbs_info->freq_lo = 0;
    dbs_info->freq_lo_delay_us = 0;
    return freq_lo;
  }
  // Share of the period spent at the high entry, rounded to nearest. For an average of 1900000
  // between 1600000 and 2000000 at a 20000 us rate, it is 300000/400000 of the period: 15000 us
  // high, leaving 5000 us low.
  unsigned int delay_hi_us = (unsigned int)(((u64)(freq_avg - freq_lo) * dbs_data->sampling_rate +
                                             (freq_hi - freq_lo) / 2) / (freq_hi - freq_lo));
  dbs_info->freq_hi_delay_us = delay_hi_us;
  dbs_info->freq_lo = freq_lo;
  dbs_info->freq_lo_delay_us = dbs_data->sampling_rate - delay_hi_us;
  return freq_hi;
}

static struct {
  unsigned int (*powersave_bias_target)(struct cpufreq_policy *policy, unsigned int freq_next, unsigned int relation);
} od_ops = {generic_powersave_bias_target};

// With a bias set, the target is recomputed even at the maximum, since the split has to be set up
// again for each period. Without one, a policy already at its maximum needs no driver call.
static void dbs_freq_increase(struct cpufreq_policy *policy, unsigned int freq) {
  struct policy_dbs *pd = (struct policy_dbs *)policy->governor_data;
  struct od_tuners *od_tuners = (struct od_tuners *)pd->dbs_data->tuners;
  if (od_tuners->powersave_bias) freq = od_ops.powersave_bias_target(policy, freq, CPUFREQ_RELATION_H);
  else if (policy->cur == policy->max) return;
  __cpufreq_driver_target(policy, freq, od_tuners->powersave_bias ? CPUFREQ_RELATION_L : CPUFREQ_RELATION_H);
}

static void od_update(struct cpufreq_policy *policy) {
  struct policy_dbs *pd = (struct policy_dbs *)policy->governor_data;
  struct od_policy_dbs *dbs_info = to_od(pd);
  struct dbs_data *dbs_data = pd->dbs_data;
  struct od_tuners *od_tuners = (struct od_tuners *)dbs_data->tuners;
  // Must come before rate_mult is changed below, because dbs_update uses it as the length of the
  // period that has just ended.
  unsigned int load = dbs_update(policy);
  // Forgets the previous split; the bias function sets it again if this sample needs one.
  dbs_info->freq_lo = 0;
  if (load > dbs_data->up_threshold) {
    // On stepping up to the maximum, the next check is put off: a factor of 10 at 20000 us gives
    // 200000 us. The multiplier then stays until a sample at or below the threshold resets it to
    // 1.
    if (policy->cur < policy->max) pd->rate_mult = dbs_data->sampling_down_factor;
    dbs_freq_increase(policy, policy->max);
  } else {
    unsigned int min_f = policy->cpuinfo_min_freq, max_f = policy->cpuinfo_max_freq;
    // Maps load linearly onto the hardware range rather than the policy limits: for 800000 to
    // 2400000, a load of 50 gives 1600000.
    unsigned int freq_next = min_f + (unsigned int)((u64)load * (max_f - min_f) / 100);
    pd->rate_mult = 1;
    if (od_tuners->powersave_bias) freq_next = od_ops.powersave_bias_target(policy, freq_next, CPUFREQ_RELATION_L);
    __cpufreq_driver_target(policy, freq_next, CPUFREQ_RELATION_C);
  }
}

// Alternates between measuring and, when the bias asks for it, a low phase without a measurement.
// The result is the delay in microseconds, which dbs_work_handler turns into sample_delay_ns.
static unsigned int od_dbs_update(struct cpufreq_policy *policy) {
  struct policy_dbs *pd = (struct policy_dbs *)policy->governor_data;
  struct dbs_data *dbs_data = pd->dbs_data;
  struct od_policy_dbs *dbs_info = to_od(pd);
  int sample_type = dbs_info->sample_type;
  dbs_info->sample_type = OD_NORMAL_SAMPLE;
  // A delay of 0 means that a limits change or a new sampling rate asked for a fresh sample, so
  // the pending low phase is dropped and load is measured again.
  if (sample_type == OD_SUB_SAMPLE && pd->sample_delay_ns > 0) {
    __cpufreq_driver_target(policy, dbs_info->freq_lo, CPUFREQ_RELATION_H);
    return dbs_info->freq_lo_delay_us;
  }
  od_update(policy);
  if (dbs_info->freq_lo) {
    // od_update has set the high frequency; the next call, after freq_hi_delay_us, switches to
    // freq_lo for the rest of the period.
    dbs_info->sample_type = OD_SUB_SAMPLE;
    return dbs_info->freq_hi_delay_us;
  }
  return dbs_data->sampling_rate * pd->rate_mult;
}

// ---- tunables -----------------------------------------------------------------------------------

static ssize_t store_up_threshold(struct gov_attr_set *attr_set, const char *buf, size_t count) {
  unsigned int input;
  // The load is at most 100 and must exceed the threshold, so a value of 100 leaves just the
  // proportional path in use.
  if (sscanf(buf, "%u", &input) != 1 || input > MAX_FREQUENCY_UP_THRESHOLD || input < MIN_FREQUENCY_UP_THRESHOLD)
    return -EINVAL;
  to_dbs_data(attr_set)->up_threshold = input;
  return count;
}

static ssize_t store_sampling_down_factor(struct gov_attr_set *attr_set, const char *buf, size_t count) {
  struct dbs_data *dbs_data = to_dbs_data(attr_set);
  unsigned int input;
  if (sscanf(buf, "%u", &input) != 1 || input > MAX_SAMPLING_DOWN_FACTOR || input < 1) return -EINVAL;
  dbs_data->sampling_down_factor = input;
  struct policy_dbs *pd;
  list_for_each_entry(pd, &attr_set->policy_list, node) {
    mutex_lock(&pd->update_mutex);
    // Drops a stretch based on the old factor. The new one applies at the next step up to the
    // maximum, so a policy already there samples at the plain rate until it has left it.
    pd->rate_mult = 1;
    mutex_unlock(&pd->update_mutex);
  }
  return count;
}

static ssize_t store_ignore_nice_load(struct gov_attr_set *attr_set, const char *buf, size_t count) {
  struct dbs_data *dbs_data = to_dbs_data(attr_set);
  unsigned int input;
  if (sscanf(buf, "%u", &input) != 1) return -EINVAL;
  if (input > 1) input = 1;
  // Writing the same value again must not move the baselines, which would cut the current
  // measurement short.
  if (input == dbs_data->ignore_nice_load) return count;
  dbs_data->ignore_nice_load = input;
  // prev_cpu_nice goes stale while the tunable is off; without a new baseline, all nice time since
  // then would be credited as idle in the next sample.
  gov_update_cpu_data(dbs_data);
  return count;
}

static ssize_t store_powersave_bias(struct gov_attr_set *attr_set, const char *buf, size_t count) {
  struct dbs_data *dbs_data = to_dbs_data(attr_set);
  unsigned int input;
  if (sscanf(buf, "%u", &input) != 1) return -EINVAL;
  // At 1000 the reduction equals the whole frequency; anything larger would make the subtraction
  // in the bias function wrap.
  if (input > 1000) input = 1000;
  ((struct od_tuners *)dbs_data->tuners)->powersave_bias = input;
  struct policy_dbs *pd;
  list_for_each_entry(pd, &attr_set->policy_list, node) to_od(pd)->freq_lo = 0;
  return count;
}

static ssize_t store_io_is_busy(struct gov_attr_set *attr_set, const char *buf, size_t count) {
  struct dbs_data *dbs_data = to_dbs_data(attr_set);
  unsigned int input;
  if (sscanf(buf, "%u", &input) != 1) return -EINVAL;
  dbs_data->io_is_busy = !!input;
  // Restarts the measurement so that one sample does not mix values taken under both settings.
  gov_update_cpu_data(dbs_data);
  return count;
}

gov_show_one_common(sampling_rate)
gov_show_one_common(up_threshold)
gov_show_one_common(sampling_down_factor)
gov_show_one_common(ignore_nice_load)
gov_show_one_common(io_is_busy)
static ssize_t show_powersave_bias(struct gov_attr_set *attr_set, char *buf) {
  return sysfs_emit(buf, "%u\n", ((struct od_tuners *)to_dbs_data(attr_set)->tuners)->powersave_bias);
}

// Pastes the name into show_ and store_, so both functions must exist under those names;
// store_sampling_rate comes from the common layer. Mode 0644 lets everyone read and the owner
// write.
#define GOV_ATTR_RW(name) static struct governor_attr name = {{#name, 0644}, show_##name, store_##name}
GOV_ATTR_RW(sampling_rate);
GOV_ATTR_RW(up_threshold);
GOV_ATTR_RW(sampling_down_factor);
GOV_ATTR_RW(ignore_nice_load);
GOV_ATTR_RW(powersave_bias);
GOV_ATTR_RW(io_is_busy);

static struct sysfs_attribute *od_attrs[] = {&sampling_rate.attr,    &up_threshold.attr,   &sampling_down_factor.attr,
                                             &ignore_nice_load.attr, &powersave_bias.attr, &io_is_busy.attr,
                                             nullptr};
static const struct sysfs_attribute_group od_group = {nullptr, nullptr, nullptr, od_attrs, nullptr};
static const struct sysfs_attribute_group *od_groups[] = {&od_group, nullptr};

// The tunables record is freed by the governor's exit, not by the object.
static void od_kobj_release(struct kobject *) {}
static const struct kobject_kind od_tunables_kind = {od_kobj_release, &governor_sysfs_ops, nullptr, od_groups,
                                                     nullptr, nullptr, nullptr};

// ---- the governor -------------------------------------------------------------------------------

static struct policy_dbs *od_alloc(void) {
  struct od_policy_dbs *dbs_info = (struct od_policy_dbs *)kzalloc(sizeof(*dbs_info), GFP_KERNEL);
  // Hands out the embedded member, so the memory must be released through od_free, which gets back
  // to the start of the allocation.
  return dbs_info ? &dbs_info->policy_dbs : nullptr;
}

static void od_free(struct policy_dbs *pd) { kfree(to_od(pd)); }

static bool od_io_is_busy_default(void) {
  return boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.family == 6 && boot_cpu_data.model >= 15;
}

// Fills everything but sampling_rate, which the common init sets after this returns. The one
// failure happens before dbs_data is touched, so the caller has no tunables to undo.
static int od_init(struct dbs_data *dbs_data) {
  struct od_tuners *tuners = (struct od_tuners *)kzalloc(sizeof(*tuners), GFP_KERNEL);
  if (!tuners) return -ENOMEM;
  dbs_data->up_threshold = DEF_FREQUENCY_UP_THRESHOLD;
  dbs_data->sampling_down_factor = DEF_SAMPLING_DOWN_FACTOR;
  dbs_data->ignore_nice_load = 0;
  tuners->powersave_bias = default_powersave_bias;
  dbs_data->io_is_busy = od_io_is_busy_default();
  dbs_data->tuners = tuners;
  return 0;
}

// Frees just the private part; the common layer frees dbs_data itself afterwards.
static void od_exit(struct dbs_data *dbs_data) { kfree(dbs_data->tuners); }

// Called before the hook is installed, so a low phase left over from before a stop cannot be
// resumed with old values.
static void od_start(struct cpufreq_policy *policy) {
  struct od_policy_dbs *dbs_info = to_od((struct policy_dbs *)policy->governor_data);
  dbs_info->sample_type = OD_NORMAL_SAMPLE;
  dbs_info->freq_lo = 0;
}

// global_data starts out null and is filled by the first policy's init, then cleared when the last
// user leaves.
static struct dbs_governor od_dbs_gov = {
    {"ondemand", cpufreq_dbs_governor_init, cpufreq_dbs_governor_exit, cpufreq_dbs_governor_start,
     cpufreq_dbs_governor_stop, cpufreq_dbs_governor_limits, nullptr, nullptr, LIST_HEAD_INIT(od_dbs_gov.gov.node),
     nullptr, CPUFREQ_GOV_DYNAMIC_SWITCHING},
    &od_tunables_kind,
    nullptr,
    od_dbs_update,
    od_alloc,
    od_free,
    od_init,
    od_exit,
    od_start,
};

struct cpufreq_governor *cpufreq_default_governor(void) { return &od_dbs_gov.gov; }

// Stores the bias for tunables created later and also writes it to the live ones if CPU 0's policy
// currently runs this governor.
static void od_set_powersave_bias(unsigned int powersave_bias) {
  default_powersave_bias = powersave_bias;
  struct cpufreq_policy *policy = cpufreq_cpu_get_raw(0);
  if (!policy || policy->governor != &od_dbs_gov.gov || !policy->governor_data) return;
  struct policy_dbs *pd = (struct policy_dbs *)policy->governor_data;
  ((struct od_tuners *)pd->dbs_data->tuners)->powersave_bias = default_powersave_bias;
}

int od_register_powersave_bias_handler(unsigned int (*f)(struct cpufreq_policy *, unsigned int, unsigned int),
                                       unsigned int powersave_bias) {
  // The function is swapped in before the bias is set, so that a bias going from 0 to nonzero does
  // not start out with the previous function. With a bias of 0 it is not called.
  od_ops.powersave_bias_target = f;
  od_set_powersave_bias(powersave_bias);
  return 0;
}
EXPORT_SYMBOL(od_register_powersave_bias_handler);

void od_unregister_powersave_bias_handler(void) {
  od_ops.powersave_bias_target = generic_powersave_bias_target;
  // Turns biasing off altogether, which also replaces a value written through sysfs.
  od_set_powersave_bias(0);
}
EXPORT_SYMBOL(od_unregister_powersave_bias_handler);

static int __init cpufreq_gov_dbs_init(void) {
  cpufreq_register_governor(&od_dbs_gov.gov);
  return 0;
}
core_initcall(cpufreq_gov_dbs_init);
