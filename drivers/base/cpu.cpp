// CPU devices: the "cpu" system subsystem with one device per processor,
// its root files (processor masks, the module alias), the per-processor
// crash-note files, and the "container" subsystem.
#include "nolvo/kernel.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/container.h"
#include "nolvo/crash_core.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/mm_types.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/x86/bugs.h"
#include "nolvo/x86/cpufeatures.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/processor.h"
#include "../../startup/boot_services.h"
#include "base.h"

// A CPU device matches a driver through the ACPI ids of its companion.
static int cpu_subsys_match(struct device *dev, struct device_driver *drv) { return acpi_driver_match_device(dev, drv); }

// No uevent hook is set here. cpu_device_register installs it just before a device is registered,
// so the subsystem itself is registered without one.
struct bus_type cpu_subsys = {
    .name = "cpu",
    .device_name_prefix = "cpu",
    .match = cpu_subsys_match,
};

// Stays null until processor 0 has been registered successfully, so get_cpu_device can be called
// early and answers null until then.
static struct device *cpu0_device;
// Static storage starts out zeroed and nothing here sets hotpluggable, so processor 0 is
// registered with no_offline set.
static struct cpu_device_record cpu0_record;

// Writes the identity as four-digit upper-case hex and then one ",XXXX" entry for each capability
// bit that is set, in rising order. With only bits 0 and 37 set, the list reads ",0000,0025" and a
// newline. The result is the length without the terminating NUL.
ssize_t cpu_modalias_print(char *buf, size_t size) {
  size_t n = scnprintf(buf, size, "cpu:type:x86,ven%04Xfam%04Xmod%04X:feature:", boot_cpu_data.x86_vendor,
                       boot_cpu_data.x86, boot_cpu_data.x86_model);
  for (unsigned int bit = 0; bit < NCAPFEATURES; bit++) {
    // The capabilities are an array of 32-bit words: bit 37 is bit 5 of word 1.
    if (!(boot_cpu_data.x86_capability[bit / 32] & (1u << (bit % 32)))) continue;
    // An entry takes five characters, and the newline and the NUL after the loop need two more,
    // hence 7. With 4096-byte pages an entry still goes in at n = 4088 and ends at 4093; from 4089
    // on the list is cut short with a warning, but still gets its newline.
    if (WARN(n + 7 > PAGE_SIZE - 1, "CPU features overflow page\n")) break;
    n += scnprintf(buf + n, size - n, ",%04X", bit);
  }
  n += scnprintf(buf + n, size - n, "\n");
  return n;
}

// Adds the alias to each event of a CPU device, in the same text that the "modalias" root file
// shows.
static int cpu_uevent(struct device *dev, struct uevent_env *env) {
  // The alias may fill a whole page, so it is built on the heap. If the allocation fails, the
  // event goes out without MODALIAS and is not treated as failed.
  char *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
  if (buf) {
    cpu_modalias_print(buf, PAGE_SIZE);
    add_uevent_var(env, "MODALIAS=%s", buf);
    kfree(buf);
  }
  return 0;
}

// ---- root files -----------------------------------------------------------------------------------

static ssize_t show_mask(char *buf, unsigned long word) { return sysfs_emit(buf, "%*pbl\n", 1, &word); }

// show_mask passes a width of 1 to "%*pbl", so only bit 0 of the word is printed, as a list: "0"
// when it is set and an empty line when it is clear.
static ssize_t online_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  return show_mask(buf, cpu_online_word());
}
static ssize_t possible_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  return show_mask(buf, cpu_possible_word());
}
static ssize_t present_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  return show_mask(buf, cpu_present_word());
}
// Firmware announces no more processors than there are ids, so the list has no tail.
static ssize_t offline_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  // Possible but not online: with both words 1 the result is 1 & ~1 = 0, which prints an empty
  // line.
  return show_mask(buf, cpu_possible_word() & ~cpu_online_word());
}
// The highest processor id rather than a count, so a single processor gives 0.
static ssize_t kernel_max_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  return sysfs_emit(buf, "%d\n", 0);
}
// The mask is a constant 0, so the file reads as an empty line.
static ssize_t isolated_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  return show_mask(buf, 0);
}
static ssize_t modalias_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  return cpu_modalias_print(buf, PAGE_SIZE);
}

static struct device_attribute_file cpu_attrs[] = {
    {{"online", 0444}, online_show, nullptr},   {{"possible", 0444}, possible_show, nullptr},
    {{"present", 0444}, present_show, nullptr}, {{"offline", 0444}, offline_show, nullptr},
    {{"kernel_max", 0444}, kernel_max_show, nullptr}, {{"isolated", 0444}, isolated_show, nullptr},
    {{"modalias", 0444}, modalias_show, nullptr},
};
// Points into cpu_attrs by index and ends with a null entry. A file added to cpu_attrs appears
// only once it is listed here too.
static struct sysfs_attribute *cpu_root_attrs[] = {
    &cpu_attrs[0].attr, &cpu_attrs[1].attr, &cpu_attrs[2].attr, &cpu_attrs[3].attr,
    &cpu_attrs[4].attr, &cpu_attrs[5].attr, &cpu_attrs[6].attr, nullptr,
};
// The group has no name, so its files land directly in the directory of the root device, not in a
// subdirectory.
static const struct sysfs_attribute_group cpu_root_attr_group = {.attrs = cpu_root_attrs};
static const struct sysfs_attribute_group *cpu_root_attr_groups[] = {&cpu_root_attr_group, nullptr};

// ---- CPU devices ----------------------------------------------------------------------------------

// The processor's register note, which the crash shutdown fills.
static ssize_t crash_notes_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  // A processor without a note block makes the read fail with -ENODEV instead of showing address
  // 0.
  const void *note = crash_notes_block(dev->id);
  if (!note) return -ENODEV;
  // The physical address is shown, in hex without "0x", because a reader outside this kernel's
  // page tables cannot use a virtual one.
  return sysfs_emit(buf, "%llx\n", (unsigned long long)__pa(note));
}
static ssize_t crash_notes_size_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  return sysfs_emit(buf, "%zu\n", (size_t)CRASH_NOTES_BYTES);
}

// Mode 0400 lets only the owner read the file, since it reveals a memory address.
static struct device_attribute_file dev_attr_crash_notes = {{"crash_notes", 0400}, crash_notes_show, nullptr};
static struct device_attribute_file dev_attr_crash_notes_size = {
    {"crash_notes_size", 0400}, crash_notes_size_show, nullptr};
static struct sysfs_attribute *crash_note_cpu_attrs[] = {&dev_attr_crash_notes.attr, &dev_attr_crash_notes_size.attr,
                                                         nullptr};
static const struct sysfs_attribute_group crash_note_cpu_attr_group = {.name = nullptr, .attrs = crash_note_cpu_attrs};
static const struct sysfs_attribute_group *cpu_attr_groups[] = {&crash_note_cpu_attr_group, nullptr};

// Frees nothing: the device is embedded in a cpu_device_record whose storage belongs to whoever
// registered it.
static void cpu_device_release(struct device *dev) {}

int cpu_device_register(struct cpu_device_record *cpu, unsigned int num) {
  // Clears only the embedded device. The hotpluggable field beside it survives and must be set
  // before the call, as it is read below.
  memset(&cpu->device, 0, sizeof(cpu->device));
  cpu->device.id = num;
  cpu->device.bus = &cpu_subsys;
  cpu->device.release = cpu_device_release;
  cpu->device.no_offline = !cpu->hotpluggable;
  // The shift needs num to be smaller than the number of bits in an unsigned long. For processor 0
  // and an online word of 1, the test gives 1 and offline becomes false.
  cpu->device.offline = !(cpu_online_word() & (1ul << num));
  cpu->device.groups = cpu_attr_groups;
  // Must come before device_register, so that the event announcing the device already carries the
  // alias.
  cpu_subsys.uevent = cpu_uevent;
  int error = device_register(&cpu->device);
  if (error) {
    // After a failed device_register the device still holds its initial reference, which has to be
    // dropped with put_device.
    put_device(&cpu->device);
    return error;
  }
  // Recorded only after success, so a device that failed to register is never handed out by
  // get_cpu_device.
  if (num == 0) cpu0_device = &cpu->device;
  return 0;
}

struct device *get_cpu_device(unsigned int cpu) { return cpu == 0 ? cpu0_device : nullptr; }

bool cpu_is_hotpluggable(unsigned int cpu) {
  struct device *dev = get_cpu_device(cpu);
  // The step back to the record is valid because get_cpu_device returns either null or a device
  // that cpu_device_register found inside a cpu_device_record.
  return dev && container_of(dev, struct cpu_device_record, device)->hotpluggable;
}

// The name is built from fmt and its arguments. A failure comes back as an error pointer, so
// callers must test the result with IS_ERR and not against null.
struct device *cpu_device_create(struct device *parent, void *drvdata, const struct sysfs_attribute_group **groups,
                                 const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  struct device *dev = device_create_vargs(nullptr, parent, 0, drvdata, groups, fmt, args);
  va_end(args);
  // Such devices need no power management of their own.
  if (!IS_ERR(dev)) dev->power.no_pm = true;
  return dev;
}

// ---- vulnerabilities --------------------------------------------------------------------------------

#define VULN_FILE(name)                                                                                  \
  static ssize_t name##_vuln_show(struct device *dev, struct device_attribute_file *attr, char *buf) { \
    return cpu_report_##name(buf);                                                                       \
  }                                                                                                      \
  static struct device_attribute_file dev_attr_vuln_##name = {{#name, 0444}, name##_vuln_show, nullptr};
// Each use generates a show function and a file named after the argument: this one gives
// meltdown_vuln_show, which calls cpu_report_meltdown, and dev_attr_vuln_meltdown with mode 0444.
// A new entry must also be added to the array below to appear.
VULN_FILE(meltdown)
VULN_FILE(spectre_v1)
VULN_FILE(spectre_v2)
VULN_FILE(spec_store_bypass)
VULN_FILE(l1tf)
VULN_FILE(mds)
VULN_FILE(tsx_async_abort)
VULN_FILE(itlb_multihit)
VULN_FILE(srbds)
VULN_FILE(mmio_stale_data)
VULN_FILE(retbleed)
#undef VULN_FILE

static struct sysfs_attribute *cpu_vulnerability_attrs[] = {
    &dev_attr_vuln_meltdown.attr,        &dev_attr_vuln_spectre_v1.attr,    &dev_attr_vuln_spectre_v2.attr,
    &dev_attr_vuln_spec_store_bypass.attr, &dev_attr_vuln_l1tf.attr,        &dev_attr_vuln_mds.attr,
    &dev_attr_vuln_tsx_async_abort.attr, &dev_attr_vuln_itlb_multihit.attr, &dev_attr_vuln_srbds.attr,
    &dev_attr_vuln_mmio_stale_data.attr, &dev_attr_vuln_retbleed.attr,      nullptr,
};
// Because this group has a name, its files go into a "vulnerabilities" subdirectory of the root
// device.
static const struct sysfs_attribute_group cpu_vulnerability_group = {.name = "vulnerabilities",
                                                                      .attrs = cpu_vulnerability_attrs};

// The subsystem has to be registered first, since the processor's device joins it and the
// vulnerability files hang below its root device. Only that first step is fatal; the later ones
// log an error and boot goes on.
void cpu_dev_init(void) {
  if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups)) panic("Failed to register CPU subsystem");
  if (cpu_device_register(&cpu0_record, 0)) pr_err("%s() failed for cpu%u\n", "cpu_dev_init", 0u);
  // The null test comes first so that root_device is not followed when it is missing; both cases
  // print the same message.
  if (!cpu_subsys.root_device || sysfs_create_group(&cpu_subsys.root_device->kobj, &cpu_vulnerability_group))
    pr_err("Unable to register CPU vulnerabilities\n");
}

// ---- containers -----------------------------------------------------------------------------------

static int container_online(struct device *dev) { return 0; }
// Only container devices join this bus: a container with a step of its own
// for going offline decides; any other goes offline at once.
static int container_offline(struct device *dev) {
  struct container_dev *cdev = container_of(dev, struct container_dev, dev);
  return cdev->offline ? cdev->offline(cdev) : 0;
}

// There is no match hook here, only the two hooks for going online and offline.
struct bus_type container_subsys = {
    .name = "container",
    .online = container_online,
    .offline = container_offline,
};

// Unlike the CPU subsystem, a failure here is only logged.
void container_dev_init(void) {
  int ret = subsys_system_register(&container_subsys, nullptr);
  if (ret) pr_err("%s() failed: %d\n", "container_dev_init", ret);
}
