// Processor cooling: the cooling states of a processor first lower the
// CPU's frequency ceiling in 20 % steps (when cpufreq runs a policy for
// it) and then throttle through its T-states.
#include "nolvo/kernel.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_processor.h"
#include "nolvo/cpufreq.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/thermal.h"

#define CPUFREQ_THERMAL_MIN_STEP 0
#define CPUFREQ_THERMAL_MAX_STEP 3

static int cpufreq_thermal_step[1];  // per CPU: the frequency step, 0-3

int acpi_processor_thermal_step(unsigned int cpu) { return cpu < 1 ? cpufreq_thermal_step[cpu] : 0; }

static int cpu_has_cpufreq(unsigned int cpu) {
  if (!acpi_processor_cpufreq_init) return 0;
  struct cpufreq_policy *policy = cpufreq_cpu_get(cpu);
  if (!policy) return 0;
  cpufreq_cpu_put(policy);
  return 1;
}

static int cpufreq_get_max_state(unsigned int cpu) { return cpu_has_cpufreq(cpu) ? CPUFREQ_THERMAL_MAX_STEP : 0; }

static int cpufreq_get_cur_state(unsigned int cpu) { return cpu_has_cpufreq(cpu) ? cpufreq_thermal_step[0] : 0; }

static int cpufreq_set_cur_state(unsigned int cpu, int state) {
  if (!cpu_has_cpufreq(cpu)) return 0;
  cpufreq_thermal_step[0] = state;
  struct acpi_processor *pr = acpi_processor_of_cpu(cpu);
  struct cpufreq_policy *policy = cpufreq_cpu_get(cpu);
  if (!policy) return -EINVAL;
  unsigned int max_freq = (unsigned int)(((u64)policy->cpuinfo_max_freq * (100 - state * 20)) / 100);
  cpufreq_cpu_put(policy);
  if (pr && pr->thermal_req.qos) {
    int ret = freq_qos_update_request(&pr->thermal_req, (s32)max_freq);
    if (ret < 0) pr_warn("Failed to update thermal freq constraint: CPU%d (%d)\n", pr->id, ret);
  }
  return 0;
}

void acpi_thermal_cpufreq_init(struct cpufreq_policy *policy) {
  struct acpi_processor *pr = acpi_processor_of_cpu(policy->cpu);
  if (!pr) return;
  int ret = freq_qos_add_request(&policy->constraints, &pr->thermal_req, FREQ_QOS_MAX, 0x7FFFFFFF);
  if (ret < 0) pr_err("Failed to add freq constraint for CPU%d (%d)\n", pr->id, ret);
}

void acpi_thermal_cpufreq_exit(struct cpufreq_policy *policy) {
  struct acpi_processor *pr = acpi_processor_of_cpu(policy->cpu);
  if (pr && pr->thermal_req.qos) freq_qos_remove_request(&pr->thermal_req);
}

static struct acpi_processor *cdev_processor(struct thermal_cooling_device *cdev) {
  struct acpi_device *device = (struct acpi_device *)cdev->devdata;
  return device ? (struct acpi_processor *)acpi_driver_data(device) : nullptr;
}

static int acpi_processor_max_state(struct acpi_processor *pr) {
  int max_state = cpufreq_get_max_state((unsigned int)pr->id);
  if (pr->flags.throttling) max_state += (int)pr->throttling.state_count - 1;
  return max_state;
}

static int processor_get_max_state(struct thermal_cooling_device *cdev, unsigned long *state) {
  struct acpi_processor *pr = cdev_processor(cdev);
  if (!pr) return -EINVAL;
  *state = (unsigned long)acpi_processor_max_state(pr);
  return 0;
}

static int processor_get_cur_state(struct thermal_cooling_device *cdev, unsigned long *cur_state) {
  struct acpi_processor *pr = cdev_processor(cdev);
  if (!pr) return -EINVAL;
  *cur_state = (unsigned long)cpufreq_get_cur_state((unsigned int)pr->id);
  if (pr->flags.throttling) *cur_state += pr->throttling.state;
  return 0;
}

static int processor_set_cur_state(struct thermal_cooling_device *cdev, unsigned long state) {
  struct acpi_processor *pr = cdev_processor(cdev);
  if (!pr) return -EINVAL;
  int max_pstate = cpufreq_get_max_state((unsigned int)pr->id);
  if (state > (unsigned long)acpi_processor_max_state(pr)) return -EINVAL;
  int result = 0;
  if (state <= (unsigned long)max_pstate) {
    if (pr->flags.throttling && pr->throttling.state) result = acpi_processor_set_throttling(pr, 0, false);
    cpufreq_set_cur_state((unsigned int)pr->id, (int)state);
  } else {
    cpufreq_set_cur_state((unsigned int)pr->id, max_pstate);
    result = acpi_processor_set_throttling(pr, (int)(state - max_pstate), false);
  }
  return result;
}

const struct thermal_cooling_device_ops processor_cooling_ops = {
    .get_max_state = processor_get_max_state,
    .get_cur_state = processor_get_cur_state,
    .set_cur_state = processor_set_cur_state,
    .get_requested_power = nullptr,
    .state2power = nullptr,
    .power2state = nullptr,
};
