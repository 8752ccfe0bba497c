// The files of a policy directory and the global "boost" file.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/kmod.h"
#include "nolvo/printk.h"
#include "nolvo/sscanf.h"
#include "nolvo/string.h"
#include "nolvo/x86/cpufeature.h"
#include "cpufreq_internal.h"

// Formats and parses the text files of a policy directory. policy_show and policy_store recover
// the policy and its freq_attr from the embedded kobject and attribute, take policy->rwsem for
// reading or writing, and call the handler, so the handlers run with the lock held. Files that
// suit every driver sit in a default group, while cpufreq_add_dev_interface adds those that depend
// on the driver's callbacks. The boost file hangs on the global kobject and bypasses the policy
// lock and handlers.
#define show_one(file, field)                                                  \
  static ssize_t show_##file(struct cpufreq_policy *policy, char *buf) {       \
    return sysfs_emit(buf, "%u\n", policy->field);                             \
  }

show_one(cpuinfo_min_freq, cpuinfo_min_freq)
show_one(cpuinfo_max_freq, cpuinfo_max_freq)
show_one(cpuinfo_transition_latency, transition_latency)
show_one(scaling_min_freq, min)
show_one(scaling_max_freq, max)

static ssize_t store_limit(struct freq_qos_req *req, const char *buf, size_t count) {
  unsigned long val;
  if (sscanf(buf, "%lu", &val) != 1) return -EINVAL;
  // The request takes an s32, so larger values are capped first: 3000000000 becomes 2147483647
  // instead of turning negative in the cast.
  if (val > 0x7FFFFFFFul) val = 0x7FFFFFFFul;
  int ret = freq_qos_update_request(req, (s32)val);
  // A positive result is also a success; a write must return the byte count, not that value.
  return ret >= 0 ? (ssize_t)count : ret;
}
static ssize_t store_scaling_min_freq(struct cpufreq_policy *policy, const char *buf, size_t count) {
  return store_limit(policy->min_freq_req, buf, count);
}
static ssize_t store_scaling_max_freq(struct cpufreq_policy *policy, const char *buf, size_t count) {
  return store_limit(policy->max_freq_req, buf, count);
}

static ssize_t show_affected_cpus(struct cpufreq_policy *policy, char *buf) {
  return cpufreq_show_cpus(policy->cpus, buf);
}
static ssize_t show_related_cpus(struct cpufreq_policy *policy, char *buf) {
  return cpufreq_show_cpus(policy->related_cpus, buf);
}

// A driver with setpolicy has a policy value and no governor, so the value is looked at first; a
// policy with neither gives -EINVAL.
static ssize_t show_scaling_governor(struct cpufreq_policy *policy, char *buf) {
  if (policy->policy == CPUFREQ_POLICY_POWERSAVE) return sysfs_emit(buf, "powersave\n");
  if (policy->policy == CPUFREQ_POLICY_PERFORMANCE) return sysfs_emit(buf, "performance\n");
  if (policy->governor) return scnprintf(buf, CPUFREQ_NAME_LEN + 1, "%s\n", policy->governor->name);
  return -EINVAL;
}

static ssize_t store_scaling_governor(struct cpufreq_policy *policy, const char *buf, size_t count) {
  char str_governor[CPUFREQ_NAME_LEN];
  // Reads at most 15 characters and a terminator, so CPUFREQ_NAME_LEN must be at least 16. The
  // conversion stops at white space, which drops the newline that echo appends.
  if (sscanf(buf, "%15s", str_governor) != 1) return -EINVAL;
  int ret;
  if (cpufreq_driver_ptr->setpolicy) {
    unsigned int new_pol = cpufreq_parse_policy(str_governor);
    if (!new_pol) return -EINVAL;
    ret = cpufreq_set_policy(policy, nullptr, new_pol);
  } else {
    struct cpufreq_governor *gov = get_governor(str_governor);
    // request_module returns 0 on success, and the name is then looked up again because the loaded
    // module may have registered the governor.
    if (!gov && !request_module("cpufreq_%s", str_governor)) gov = get_governor(str_governor);
    if (!gov) return -EINVAL;
    ret = cpufreq_set_policy(policy, gov, CPUFREQ_POLICY_UNKNOWN);
    // Balances get_governor whether or not the switch succeeded.
    cpufreq_governor_put(gov);
  }
  return ret ? ret : (ssize_t)count;
}

static ssize_t show_scaling_driver(struct cpufreq_policy *policy, char *buf) {
  return scnprintf(buf, CPUFREQ_NAME_LEN + 1, "%s\n", cpufreq_driver_ptr->name);
}

static ssize_t show_scaling_available_governors(struct cpufreq_policy *policy, char *buf) {
  ssize_t i = 0;
  if (!has_target()) return sysfs_emit(buf, "performance powersave\n");
  mutex_lock(&cpufreq_governor_mutex);
  struct cpufreq_governor *t;
  list_for_each_entry(t, &cpufreq_governor_list, node) {
    // Stops while there is still room for a full name, its space and the final newline in the
    // 4096-byte page.
    if (i >= (ssize_t)(4096 - (CPUFREQ_NAME_LEN + 2))) break;
    i += scnprintf(buf + i, 4096 - i, "%s ", t->name);
  }
  mutex_unlock(&cpufreq_governor_mutex);
  i += scnprintf(buf + i, 4096 - i, "\n");
  return i;
}

static ssize_t show_scaling_setspeed(struct cpufreq_policy *policy, char *buf) {
  if (!policy->governor || !policy->governor->show_setspeed) return sysfs_emit(buf, "<unsupported>\n");
  return policy->governor->show_setspeed(policy, buf);
}

static ssize_t store_scaling_setspeed(struct cpufreq_policy *policy, const char *buf, size_t count) {
  unsigned int freq = 0;
  if (!policy->governor || !policy->governor->store_setspeed) return -EINVAL;
  if (sscanf(buf, "%u", &freq) != 1) return -EINVAL;
  policy->governor->store_setspeed(policy, freq);
  return count;
}

static ssize_t show_cpuinfo_cur_freq(struct cpufreq_policy *policy, char *buf) {
  // An inactive policy is not asked for its frequency; the 0 used in its place reads as
  // "<unknown>".
  unsigned int f = policy_is_inactive(policy) ? 0 : cpufreq_verify_current_freq(policy, true);
  if (f) return sysfs_emit(buf, "%u\n", f);
  return sysfs_emit(buf, "<unknown>\n");
}

static ssize_t show_scaling_cur_freq(struct cpufreq_policy *policy, char *buf) {
  // The sources are tried in order: a nonzero measured value, then the driver's getter if the
  // driver uses setpolicy, then the frequency last recorded in the policy.
  unsigned int f = aperfmperf_cpu_khz_now((int)policy->cpu);
  if (f) return sysfs_emit(buf, "%u\n", f);
  if (cpufreq_driver_ptr->setpolicy && cpufreq_driver_ptr->get) return sysfs_emit(buf, "%u\n", cpufreq_driver_ptr->get(policy->cpu));
  return sysfs_emit(buf, "%u\n", policy->cur);
}

static ssize_t show_bios_limit(struct cpufreq_policy *policy, char *buf) {
  unsigned int limit;
  // The callback needs no null check because cpufreq_add_dev_interface creates this file only for
  // drivers that have one. A nonzero return means no limit was obtained, and the hardware maximum
  // is shown.
  if (!cpufreq_driver_ptr->bios_limit(policy->cpu, &limit)) return sysfs_emit(buf, "%u\n", limit);
  return sysfs_emit(buf, "%u\n", policy->cpuinfo_max_freq);
}

// The variable, the file and the handler suffixes share one name, so RW(x) needs both show_x and
// store_x to be defined above.
#define RO(name) static struct freq_attr name = {{#name, 0444}, show_##name, nullptr}
#define RW(name) static struct freq_attr name = {{#name, 0644}, show_##name, store_##name}
RO(cpuinfo_min_freq);
RO(cpuinfo_max_freq);
RO(cpuinfo_transition_latency);
RW(scaling_min_freq);
RW(scaling_max_freq);
RO(affected_cpus);
RO(related_cpus);
RW(scaling_governor);
RO(scaling_driver);
RO(scaling_available_governors);
RW(scaling_setspeed);
// Written out because RO would make it 0444; mode 0400 restricts reading to the owner, and a read
// makes the core verify the current frequency.
static struct freq_attr cpuinfo_cur_freq = {{"cpuinfo_cur_freq", 0400}, show_cpuinfo_cur_freq, nullptr};
RO(scaling_cur_freq);
RO(bios_limit);

static struct sysfs_attribute *cpufreq_policy_attrs[] = {
    &cpuinfo_min_freq.attr, &cpuinfo_max_freq.attr, &cpuinfo_transition_latency.attr,
    &scaling_min_freq.attr, &scaling_max_freq.attr, &affected_cpus.attr,
    &related_cpus.attr,     &scaling_governor.attr, &scaling_driver.attr,
    &scaling_available_governors.attr, &scaling_setspeed.attr, nullptr,
};
static const struct sysfs_attribute_group cpufreq_policy_group = {nullptr, nullptr, nullptr, cpufreq_policy_attrs,
                                                                  nullptr};
static const struct sysfs_attribute_group *cpufreq_policy_groups[] = {&cpufreq_policy_group, nullptr};

static ssize_t policy_show(struct kobject *kobj, struct sysfs_attribute *attr, char *buf) {
  struct cpufreq_policy *policy = container_of(kobj, struct cpufreq_policy, kobj);
  struct freq_attr *fattr = container_of(attr, struct freq_attr, attr);
  if (!fattr->show) return -EIO;
  down_read(&policy->rwsem);
  ssize_t ret = fattr->show(policy, buf);
  up_read(&policy->rwsem);
  return ret;
}

// Takes the lock for writing, since handlers change limits and governors. Code reached from a
// store handler must therefore not take policy->rwsem again.
static ssize_t policy_store(struct kobject *kobj, struct sysfs_attribute *attr, const char *buf, size_t count) {
  struct cpufreq_policy *policy = container_of(kobj, struct cpufreq_policy, kobj);
  struct freq_attr *fattr = container_of(attr, struct freq_attr, attr);
  if (!fattr->store) return -EIO;
  if (policy->cpu != 0) return -EINVAL;  // only CPU 0 is online
  down_write(&policy->rwsem);
  ssize_t ret = fattr->store(policy, buf, count);
  up_write(&policy->rwsem);
  return ret;
}

static const struct sysfs_ops cpufreq_policy_sysfs_ops = {policy_show, policy_store};

// Signals that the last reference to the kobject is gone and frees nothing; the policy's memory
// must stay valid until this completion has fired.
static void cpufreq_policy_release(struct kobject *kobj) {
  complete(&container_of(kobj, struct cpufreq_policy, kobj)->kobj_released);
}

const struct kobject_kind cpufreq_policy_kind = {
    cpufreq_policy_release, &cpufreq_policy_sysfs_ops, nullptr, cpufreq_policy_groups, nullptr, nullptr, nullptr,
};

// Returns the first error and leaves the files added before it in place.
int cpufreq_add_dev_interface(struct cpufreq_policy *policy) {
  int ret;
  if (cpufreq_driver_ptr->attr) {
    // The driver's list ends with a null pointer.
    for (struct freq_attr **a = cpufreq_driver_ptr->attr; *a; a++) {
      ret = sysfs_create_file(&policy->kobj, &(*a)->attr);
      if (ret) return ret;
    }
  }
  if (cpufreq_driver_ptr->get) {
    ret = sysfs_create_file(&policy->kobj, &cpuinfo_cur_freq.attr);
    if (ret) return ret;
  }
  ret = sysfs_create_file(&policy->kobj, &scaling_cur_freq.attr);
  if (ret) return ret;
  if (cpufreq_driver_ptr->bios_limit) return sysfs_create_file(&policy->kobj, &bios_limit.attr);
  return 0;
}

// ---- boost --------------------------------------------------------------------------------------

static ssize_t show_boost(struct kobject *, struct kobject_attribute *, char *buf) {
  return sysfs_emit(buf, "%d\n", cpufreq_boost_enabled() ? 1 : 0);
}

static ssize_t store_boost(struct kobject *, struct kobject_attribute *, const char *buf, size_t count) {
  int enable;
  // Only 0 and 1 are accepted; other numbers and unreadable text give -EINVAL before the boost
  // state is touched.
  if (sscanf(buf, "%d", &enable) != 1 || enable < 0 || enable > 1) return -EINVAL;
  // Whatever error the switch reports, the writer sees -EINVAL and the log tells which direction
  // failed.
  if (cpufreq_boost_trigger_state(enable)) {
    pr_err("cpufreq: %s: Cannot %s BOOST!\n", "store_boost", enable ? "enable" : "disable");
    return -EINVAL;
  }
  return count;
}

static struct kobject_attribute boost_attr = {{"boost", 0644}, show_boost, store_boost};

int cpufreq_create_boost_file(void) { return sysfs_create_file(cpufreq_global_kobject, &boost_attr.attr); }
void cpufreq_remove_boost_file(void) { sysfs_remove_file(cpufreq_global_kobject, &boost_attr.attr); }
