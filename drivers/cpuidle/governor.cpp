// The idle-governor registry: registration with the rating rule and the
// "cpuidle.governor" choice, lookup by name, switching, and the latency
// limit governors honour.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/pm_qos.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "cpuidle_internal.h"

// Called with cpuidle_lock held.
struct cpuidle_governor *cpuidle_find_governor(const char *name) {
  struct cpuidle_governor *gov;
  list_for_each_entry(gov, &cpuidle_governors, governor_list) {
    // Case is ignored and only the first CPUIDLE_NAME_LEN characters count, so "Ladder" and
    // "ladder" are one name to the duplicate check in cpuidle_register_governor.
    if (!strncasecmp(name, gov->name, CPUIDLE_NAME_LEN)) return gov;
  }
  return nullptr;
}

// Called with cpuidle_lock held.
int cpuidle_switch_governor(struct cpuidle_governor *gov) {
  if (!gov) return -EINVAL;
  // Choosing the current governor again succeeds without disturbing the devices.
  if (gov == cpuidle_curr_governor) return 0;
  cpuidle_uninstall_idle_handler();
  struct cpuidle_device *dev;
  if (cpuidle_curr_governor) {
    // Devices are disabled while the old governor is still the current one; the pointer changes
    // only after this loop, and the enable loop then runs with the new one in place.
    list_for_each_entry(dev, &cpuidle_detected_devices, device_list) cpuidle_disable_device(dev);
  }
  WRITE_ONCE(cpuidle_curr_governor, gov);
  list_for_each_entry(dev, &cpuidle_detected_devices, device_list) cpuidle_enable_device(dev);
  cpuidle_install_idle_handler();
  printk(KERN_INFO "cpuidle: using governor %s\n", gov->name);
  return 0;
}

int cpuidle_register_governor(struct cpuidle_governor *gov) {
  if (!gov || !gov->select) return -EINVAL;
  if (cpuidle_disabled()) return -ENODEV;
  mutex_guard g(&cpuidle_lock);
  if (cpuidle_find_governor(gov->name)) return -EEXIST;
  list_add_tail(&gov->governor_list, &cpuidle_governors);
  struct cpuidle_governor *cur = cpuidle_curr_governor;
  // The newcomer takes over if there is no current governor, if param_governor names it, or if it
  // has the higher rating and the current one is not the one named. Rated 25 against 10 it wins,
  // unless param_governor names the governor rated 10.
  if (!cur || !strncasecmp(param_governor, gov->name, CPUIDLE_NAME_LEN) ||
      (cur->rating < gov->rating && strncasecmp(param_governor, cur->name, CPUIDLE_NAME_LEN)))
    cpuidle_switch_governor(gov);
  return 0;
}

s64 cpuidle_governor_latency_req(unsigned int cpu) {
  s32 us = cpu_latency_qos_limit();
  // The cast comes before the multiplication because nanoseconds outgrow 32 bits: 3,000,000 us
  // becomes 3,000,000,000 ns, past the s32 maximum.
  return (s64)us * 1000;
}
