// The UMWAIT control register: the longest wait user programs may ask for
// and whether the deeper C0.2 state is allowed.
#include "nolvo/kernel.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/device.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/spinlock.h"
#include "nolvo/syscore_ops.h"
#include "nolvo/sysfs.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/msr.h"

#define UMWAIT_TIME_MASK (~3u)

u32 umwait_control_cached = UMWAIT_CONTROL_DEFAULT & UMWAIT_TIME_MASK;
u32 umwait_control_orig;

namespace {

void umwait_write_control(u32 value) {
  u64 v = value;
  unsigned long flags;
  local_irq_save(flags);
  msr_write_safe(MSR_IA32_UMWAIT_CONTROL, &v);
  local_irq_restore(flags);
}

// One processor: every CPU is this one.
void umwait_update_all_cpus(void) { umwait_write_control(READ_ONCE(umwait_control_cached)); }

} // namespace

int umwait_cpu_online(unsigned int cpu) {
  umwait_write_control(READ_ONCE(umwait_control_cached));
  return 0;
}

int umwait_cpu_offline(unsigned int cpu) {
  umwait_write_control(umwait_control_orig);
  return 0;
}

void umwait_syscore_resume(void) { umwait_write_control(READ_ONCE(umwait_control_cached)); }

// The two stores run in task context on the one processor without kernel
// preemption, so one runs to its end before the other starts.
long umwait_enable_c02_show(char *buf) {
  return sprintf(buf, "%d\n", !(READ_ONCE(umwait_control_cached) & UMWAIT_C02_DISABLE));
}

long umwait_enable_c02_store(const char *buf, size_t count) {
  bool c02_enable;
  int ret = kstrtobool(buf, &c02_enable);
  if (ret) return ret;
  u32 ctrl = READ_ONCE(umwait_control_cached);
  if (c02_enable != !(ctrl & UMWAIT_C02_DISABLE)) {
    WRITE_ONCE(umwait_control_cached, (ctrl & ~3u) | (c02_enable ? 0u : UMWAIT_C02_DISABLE));
    umwait_update_all_cpus();
  }
  return (long)count;
}

long umwait_max_time_show(char *buf) {
  return sprintf(buf, "%u\n", READ_ONCE(umwait_control_cached) & UMWAIT_TIME_MASK);
}

long umwait_max_time_store(const char *buf, size_t count) {
  unsigned int max_time;
  int ret = kstrtouint(buf, 0, &max_time);
  if (ret) return ret;
  if (max_time & ~UMWAIT_TIME_MASK) return -EINVAL;
  u32 ctrl = READ_ONCE(umwait_control_cached);
  if (max_time != (ctrl & UMWAIT_TIME_MASK)) {
    WRITE_ONCE(umwait_control_cached, max_time | (ctrl & UMWAIT_C02_DISABLE));
    umwait_update_all_cpus();
  }
  return (long)count;
}

// The "umwait_control" group under the CPU subsystem root.
namespace {

ssize_t enable_c02_show(struct device *, struct device_attribute_file *, char *buf) {
  return umwait_enable_c02_show(buf);
}
ssize_t enable_c02_store(struct device *, struct device_attribute_file *, const char *buf, size_t count) {
  return umwait_enable_c02_store(buf, count);
}
ssize_t max_time_show(struct device *, struct device_attribute_file *, char *buf) { return umwait_max_time_show(buf); }
ssize_t max_time_store(struct device *, struct device_attribute_file *, const char *buf, size_t count) {
  return umwait_max_time_store(buf, count);
}

struct device_attribute_file dev_attr_enable_c02 = {{"enable_c02", 0644}, enable_c02_show, enable_c02_store};
struct device_attribute_file dev_attr_max_time = {{"max_time", 0644}, max_time_show, max_time_store};
struct sysfs_attribute *umwait_attrs[] = {&dev_attr_enable_c02.attr, &dev_attr_max_time.attr, nullptr};

} // namespace

const struct sysfs_attribute_group umwait_attr_group = {"umwait_control", nullptr, nullptr, umwait_attrs, nullptr};
struct syscore_ops umwait_syscore_ops = {LIST_HEAD_INIT(umwait_syscore_ops.node), nullptr, umwait_syscore_resume,
                                         nullptr};

// A CPU coming online, or the system resuming, gets the cached value; a CPU
// going offline gets back the value read here.
int __init umwait_init(void) {
  if (!boot_cpu_has(X86_FEATURE_WAITPKG)) return -ENODEV;
  u64 v = 0;
  msr_read_safe(MSR_IA32_UMWAIT_CONTROL, &v);
  umwait_control_orig = (u32)v;
  int ret = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "umwait:online", true, umwait_cpu_online, umwait_cpu_offline,
                                false);
  if (ret < 0) return ret;
  register_syscore_ops(&umwait_syscore_ops);
  if (!cpu_subsys.root_device) return -ENODEV;
  return sysfs_create_group(&cpu_subsys.root_device->kobj, &umwait_attr_group);
}
device_initcall(umwait_init);
