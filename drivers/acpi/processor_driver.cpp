// The "processor" driver: binds the CPU devices whose companion is a
// processor object ("KRVCPU") or device ("ACPI0007"), sets up their idle
// states, T-states and P-state limit, registers each processor as the
// cooling device "Processor", forwards its notifications and follows CPUs
// going on and off line and cpufreq policies coming and going.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_event.h"
#include "nolvo/acpi_processor.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/cpufreq.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/cpuidle.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/notifier.h"
#include "nolvo/printk.h"
#include "nolvo/sysfs.h"
#include "nolvo/thermal.h"

#define ACPI_PROCESSOR_NOTIFY_PERFORMANCE 0x80
#define ACPI_PROCESSOR_NOTIFY_POWER 0x81
#define ACPI_PROCESSOR_NOTIFY_THROTTLING 0x82

struct acpi_processor *acpi_processor_of_cpu(unsigned int cpu) {
  struct device *dev = get_cpu_device(cpu);
  struct acpi_device *adev = dev ? acpi_companion(dev) : nullptr;
  return adev ? (struct acpi_processor *)acpi_driver_data(adev) : nullptr;
}

void acpi_processor_exception(acpi_status status, const char *msg) {
  pr_err("ACPI Exception: %s, %s\n", acpi_format_exception(status), msg);
}

void acpi_processor_driver_notify(struct acpi_processor *pr, u32 event) {
  struct acpi_device *device = pr->adev;
  int saved;
  switch (event) {
  case ACPI_PROCESSOR_NOTIFY_PERFORMANCE:
    saved = pr->performance_platform_limit;
    acpi_processor_ppc_has_changed(pr, 1);
    if (saved == pr->performance_platform_limit) break;
    acpi_bus_generate_netlink_event(device->pnp.device_class, dev_name(&device->dev), (u8)event,
                                    (u32)pr->performance_platform_limit);
    break;
  case ACPI_PROCESSOR_NOTIFY_POWER:
    acpi_processor_power_state_has_changed(pr);
    acpi_bus_generate_netlink_event(device->pnp.device_class, dev_name(&device->dev), (u8)event, 0);
    break;
  case ACPI_PROCESSOR_NOTIFY_THROTTLING:
    acpi_processor_tstate_has_changed(pr);
    acpi_bus_generate_netlink_event(device->pnp.device_class, dev_name(&device->dev), (u8)event, 0);
    break;
  default:
    break;
  }
}

static void acpi_processor_notify(acpi_handle handle, u32 event, void *data) {
  struct acpi_device *device = (struct acpi_device *)data;
  if (device->handle != handle) return;
  struct acpi_processor *pr = (struct acpi_processor *)acpi_driver_data(device);
  if (pr) acpi_processor_driver_notify(pr, event);
}

static int processor_start(struct acpi_processor *pr) {
  struct acpi_device *device = pr->adev;
  struct cpuidle_driver *idle = cpuidle_get_driver();
  if (!idle || idle == &acpi_idle_driver) acpi_processor_power_init(pr);
  acpi_processor_ppc_has_changed(pr, 0);
  acpi_processor_get_throttling_info(pr);
  if (pr->flags.throttling) pr->flags.limit = 1;

  int result;
  pr->cdev = thermal_cooling_device_register("Processor", device, &processor_cooling_ops);
  if (IS_ERR(pr->cdev)) {
    result = (int)PTR_ERR(pr->cdev);
    pr->cdev = nullptr;
    goto err_power_exit;
  }
  result = sysfs_create_link(&device->dev.kobj, &pr->cdev->dev.kobj, "thermal_cooling");
  if (result) {
    dev_err(&device->dev, "Failed to create sysfs link 'thermal_cooling'\n");
    goto err_thermal_unregister;
  }
  result = sysfs_create_link(&pr->cdev->dev.kobj, &device->dev.kobj, "device");
  if (result) {
    dev_err(&pr->cdev->dev, "Failed to create sysfs link 'device'\n");
    goto err_remove_sysfs_thermal;
  }
  if (acpi_install_notify_handler(device->handle, ACPI_DEVICE_NOTIFY, acpi_processor_notify, device)) {
    result = -ENODEV;
    sysfs_remove_link(&pr->cdev->dev.kobj, "device");
    goto err_remove_sysfs_thermal;
  }
  return 0;
err_remove_sysfs_thermal:
  sysfs_remove_link(&device->dev.kobj, "thermal_cooling");
err_thermal_unregister:
  thermal_cooling_device_unregister(pr->cdev);
  pr->cdev = nullptr;
err_power_exit:
  acpi_processor_power_exit(pr);
  return result;
}

int acpi_processor_start(struct acpi_processor *pr) {
  if (!pr || !pr->adev) return -ENODEV;
  if (pr->flags.need_hotplug_init) return 0;
  return processor_start(pr);
}

void acpi_processor_stop(struct acpi_processor *pr) {
  if (!pr || !pr->adev) return;
  struct acpi_device *device = pr->adev;
  acpi_remove_notify_handler(device->handle, ACPI_DEVICE_NOTIFY, acpi_processor_notify);
  acpi_processor_power_exit(pr);
  if (pr->cdev) {
    sysfs_remove_link(&device->dev.kobj, "thermal_cooling");
    sysfs_remove_link(&pr->cdev->dev.kobj, "device");
    thermal_cooling_device_unregister(pr->cdev);
    pr->cdev = nullptr;
  }
}

static int driver_probe(struct device *dev) {
  struct acpi_device *device = acpi_companion(dev);
  if (!device) return -ENODEV;
  struct acpi_processor *pr = (struct acpi_processor *)acpi_driver_data(device);
  if (!pr) return -ENODEV;
  pr->adev = device;
  return acpi_processor_start(pr);
}

static void driver_remove(struct device *dev) {
  struct acpi_device *device = acpi_companion(dev);
  if (device) acpi_processor_stop((struct acpi_processor *)acpi_driver_data(device));
}

int acpi_processor_cpu_online(unsigned int cpu) {
  struct acpi_processor *pr = acpi_processor_of_cpu(cpu);
  if (!pr || !pr->adev) return 0;
  if (pr->flags.need_hotplug_init) {
    pr_info("Will online and init hotplugged CPU: %d\n", pr->id);
    pr->flags.need_hotplug_init = 0;
    if (processor_start(pr)) WARN(1, "Failed to start CPU: %d\n", pr->id);
  } else {
    acpi_processor_ppc_has_changed(pr, 0);
    acpi_processor_hotplug(pr);
    acpi_processor_reevaluate_tstate(pr, false);
    acpi_processor_tstate_has_changed(pr);
  }
  return 0;
}

int acpi_processor_cpu_dead(unsigned int cpu) {
  struct acpi_processor *pr = acpi_processor_of_cpu(cpu);
  if (pr && pr->adev) acpi_processor_reevaluate_tstate(pr, true);
  return 0;
}

bool acpi_processor_cpufreq_init;

static int acpi_processor_notifier(struct notifier_block *, unsigned long event, void *data) {
  struct cpufreq_policy *policy = (struct cpufreq_policy *)data;
  if (event == CPUFREQ_CREATE_POLICY) {
    acpi_thermal_cpufreq_init(policy);
    acpi_processor_ppc_init(policy);
  } else if (event == CPUFREQ_REMOVE_POLICY) {
    acpi_processor_ppc_exit(policy);
    acpi_thermal_cpufreq_exit(policy);
  }
  return 0;
}

static struct notifier_block acpi_processor_notifier_block = {.notifier_call = acpi_processor_notifier};

static const struct acpi_device_id processor_device_ids[] = {
    {"KRVCPU", 0, 0, 0}, {"ACPI0007", 0, 0, 0}, {"", 0, 0, 0}};

static struct device_driver acpi_processor_driver = {
    .name = "processor",
    .bus = &cpu_subsys,
    .acpi_match_table = processor_device_ids,
    .probe = driver_probe,
    .remove = driver_remove,
};

static int hp_online;

int __init acpi_processor_driver_init(void) {
  if (acpi_disabled) return 0;
  int result = driver_register(&acpi_processor_driver);
  if (result < 0) return result;
  result = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "acpi/cpu-drv:online", false, acpi_processor_cpu_online,
                               nullptr, false);
  if (result < 0) {
    driver_unregister(&acpi_processor_driver);
    return result;
  }
  hp_online = result;
  __cpuhp_setup_state(CPUHP_ACPI_CPUDRV_DEAD, "acpi/cpu-drv:dead", false, nullptr, acpi_processor_cpu_dead, false);
  if (!cpufreq_register_notifier(&acpi_processor_notifier_block, CPUFREQ_POLICY_NOTIFIER)) {
    acpi_processor_cpufreq_init = true;
    if (ignore_ppc == -1) ignore_ppc = 0;
  }
  acpi_processor_throttling_init();
  return 0;
}

device_initcall(acpi_processor_driver_init);
