// The "topology" attribute group of each processor device: its package,
// die and core numbers and the processor masks of its thread, core, die and
// package, added and removed by the hot-plug step "base/topology:prepare".
#include "nolvo/cpuhotplug.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/sysfs.h"
#include "nolvo/x86/processor.h"

namespace {

// One processor: every mask holds just the processor itself.
unsigned long cpu_mask_of(struct device *dev) { return 1ul << dev->id; }

// Takes the number from the boot processor's data and ignores the device, so every processor
// device shows the same package. The die and core numbers below work the same way.
ssize_t physical_package_id_show(struct device *, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", (int)boot_cpu_data.phys_package_id);
}
ssize_t die_id_show(struct device *, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", (int)boot_cpu_data.cpu_die_id);
}
ssize_t core_id_show(struct device *, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", (int)boot_cpu_data.cpu_core_id);
}

// One use makes two read-only files from the same mask, for example "core_cpus" as a bitmap and
// "core_cpus_list" as a list of numbers. The 1 is the width in bits, so only bit 0 is printed:
// processor 0 has mask 1 and shows "1" and "0". The mask is put in a local because the format
// takes a pointer to it.
#define MASK_FILES(name)                                                                          \
  ssize_t name##_show(struct device *dev, struct device_attribute_file *, char *buf) {          \
    unsigned long mask = cpu_mask_of(dev);                                                      \
    return sysfs_emit(buf, "%*pb\n", 1, &mask);                                                 \
  }                                                                                             \
  ssize_t name##_list_show(struct device *dev, struct device_attribute_file *, char *buf) {     \
    unsigned long mask = cpu_mask_of(dev);                                                      \
    return sysfs_emit(buf, "%*pbl\n", 1, &mask);                                                \
  }                                                                                             \
  struct device_attribute_file dev_attr_##name = {{#name, 0444}, name##_show, nullptr};         \
  struct device_attribute_file dev_attr_##name##_list = {{#name "_list", 0444}, name##_list_show, nullptr};

// All five pairs print the same mask; they differ only in their file names. A new pair also has to
// be entered in the table below to show up.
MASK_FILES(thread_siblings)
MASK_FILES(core_cpus)
MASK_FILES(core_siblings)
MASK_FILES(die_cpus)
MASK_FILES(package_cpus)

struct device_attribute_file dev_attr_physical_package_id = {{"physical_package_id", 0444},
                                                             physical_package_id_show, nullptr};
struct device_attribute_file dev_attr_die_id = {{"die_id", 0444}, die_id_show, nullptr};
struct device_attribute_file dev_attr_core_id = {{"core_id", 0444}, core_id_show, nullptr};

// Ends with null, which stops the walk over the files.
struct sysfs_attribute *topology_attrs[] = {
    &dev_attr_physical_package_id.attr, &dev_attr_die_id.attr,           &dev_attr_core_id.attr,
    &dev_attr_thread_siblings.attr,     &dev_attr_thread_siblings_list.attr, &dev_attr_core_cpus.attr,
    &dev_attr_core_cpus_list.attr,      &dev_attr_core_siblings.attr,    &dev_attr_core_siblings_list.attr,
    &dev_attr_die_cpus.attr,            &dev_attr_die_cpus_list.attr,    &dev_attr_package_cpus.attr,
    &dev_attr_package_cpus_list.attr,   nullptr,
};
// The group's name makes the files appear in a "topology" directory below the processor device.
const struct sysfs_attribute_group topology_group = {"topology", nullptr, nullptr, topology_attrs, nullptr};

// Fails with -ENODEV when the processor has no device yet, so the devices have to be registered
// before this step runs.
int topology_add_dev(unsigned int cpu) {
  struct device *dev = get_cpu_device(cpu);
  return dev ? sysfs_create_group(&dev->kobj, &topology_group) : -ENODEV;
}

// A missing device counts as success, since there is nothing left to remove and the teardown need
// not fail.
int topology_remove_dev(unsigned int cpu) {
  struct device *dev = get_cpu_device(cpu);
  if (dev) sysfs_remove_group(&dev->kobj, &topology_group);
  return 0;
}

}  // namespace

static int __init topology_sysfs_init(void) {
  // The `true` asks for the add callback to be run at once for processors that are already up, not
  // only for later ones. The final `false` means a single instance of the state.
  int ret = __cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "base/topology:prepare", true, topology_add_dev,
                                topology_remove_dev, false);
  // A dynamic state returns its positive number on success, which becomes 0 here, as an initcall
  // reports success.
  return ret < 0 ? ret : 0;
}
device_initcall(topology_sysfs_init);
