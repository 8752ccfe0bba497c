// The sysfs files of PCI functions and buses: identity and state text
// files, the writable switches (enable, MSI permission, driver override,
// remove, rescan), and the binary files that give user space
// configuration space, I/O and memory BARs and the expansion ROM.
#include "nolvo/kernel.h"
#include "nolvo/bitmap.h"
#include "nolvo/capability.h"
#include "nolvo/clockchips.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/io.h"
#include "nolvo/iomap.h"
#include "nolvo/ioport.h"
#include "nolvo/mm.h"
#include "nolvo/kstrtox.h"
#include "nolvo/pci.h"
#include "nolvo/pci_acpi.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/x86/io.h"
#include "pci_internal.h"

// Turns reads and writes of sysfs files into accesses to the struct pci_dev or struct pci_bus
// behind them. Small text files are static show/store pairs gathered into null-terminated groups,
// some with a visibility callback that decides per function whether a file appears. Files whose
// presence or size depends on the function (config, BARs, ROM, reset) are built at run time by
// pci_sysfs_add_device_files, recorded in dev->sysfs_files and taken down by
// pci_sysfs_remove_device_files. Until pci_sysfs_late_init sets this flag, adding answers -EACCES
// and removing does nothing; that pass then covers the functions already found. Rescans run under
// the rescan/remove lock.
static bool pci_sysfs_ready;

// Generates <field>_show for a plain member of struct pci_dev. RO() and RW() paste the same name,
// so member, handler and file must all be spelled alike; a file whose member has another name
// needs a handler written by hand.
#define PCI_SHOW(field, fmt)                                                                     \
  static ssize_t field##_show(struct device *dev, struct device_attribute_file *, char *buf) { \
    return sysfs_emit(buf, fmt, to_pci_dev(dev)->field);                                       \
  }
PCI_SHOW(vendor, "0x%04x\n")
PCI_SHOW(device, "0x%04x\n")
PCI_SHOW(subsystem_vendor, "0x%04x\n")
PCI_SHOW(subsystem_device, "0x%04x\n")
PCI_SHOW(revision, "0x%02x\n")
PCI_SHOW(irq, "%u\n")

static ssize_t class_show(struct device *dev, struct device_attribute_file *, char *buf) {
  // The member is class_code while the file is "class", so PCI_SHOW cannot produce this one. Six
  // hex digits hold base class, subclass and programming interface, as in 0x030000.
  return sysfs_emit(buf, "0x%06x\n", to_pci_dev(dev)->class_code);
}

static ssize_t resource_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct pci_dev *pdev = to_pci_dev(dev);
  // A function without a bus behind it stops before the bridge windows, so its file is shorter
  // than a bridge's.
  int max = pdev->subordinate ? PCI_NUM_RESOURCES : PCI_BRIDGE_RESOURCES;
  int len = 0;
  for (int i = 0; i < max; i++) {
    struct resource *res = &pdev->resource[i];
    resource_size_t start = 0, end = 0;
    // An unused resource still gets its line, with zeros, so that the line number stays equal to
    // the resource index for programs that parse the file.
    if (res->flags) pci_user_range(pdev, i, res, &start, &end);
    // scnprintf returns the bytes really stored, so len stays below 4096 and the remaining size
    // cannot wrap even if the text were cut off.
    len += scnprintf(buf + len, 4096 - (size_t)len, "0x%016llx 0x%016llx 0x%016llx\n", (unsigned long long)start,
                     (unsigned long long)end, (unsigned long long)res->flags);
  }
  return len;
}

static ssize_t modalias_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct pci_dev *p = to_pci_dev(dev);
  // The format has to match the alias strings in driver modules, including upper-case hex and
  // fixed widths. Class code 0x030000 is split by the shifts into bc03, sc00 and i00.
  return sysfs_emit(buf, "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X\n", p->vendor, p->device, p->subsystem_vendor,
                    p->subsystem_device, (u8)(p->class_code >> 16), (u8)(p->class_code >> 8), (u8)p->class_code);
}

static ssize_t local_cpus_show(struct device *dev, struct device_attribute_file *, char *buf) {
  // The function's position plays no part: each one reports the mask of possible CPUs, here as a
  // hex mask and in local_cpulist_show as a list of ranges.
  return bitmap_print_to_pagebuf(false, buf, cpu_possible_mask_word, 1);
}

static ssize_t local_cpulist_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return bitmap_print_to_pagebuf(true, buf, cpu_possible_mask_word, 1);
}

// Position of the highest set bit, counted from 1: 0xffffffff has 32 leading zeros in 64 bits,
// giving 32. Lower bits do not matter. Zero is handled apart because __builtin_clzll(0) is
// undefined.
static int mask_bits(u64 mask) { return mask ? 64 - __builtin_clzll(mask) : 0; }

static ssize_t dma_mask_bits_show(struct device *dev, struct device_attribute_file *, char *buf) {
  // streaming_mask is a pointer and may be null, which reads as 0 bits; coherent_mask below is a
  // plain value and needs no such test.
  return sysfs_emit(buf, "%d\n", mask_bits(dev->streaming_mask ? *dev->streaming_mask : 0));
}

static ssize_t consistent_dma_mask_bits_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", mask_bits(dev->coherent_mask));
}

static ssize_t enable_show(struct device *dev, struct device_attribute_file *, char *buf) {
  // Prints the nesting count, not a yes/no state, so values above 1 are possible.
  return sysfs_emit(buf, "%u\n", (unsigned int)to_pci_dev(dev)->enable_count);
}

static ssize_t enable_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct pci_dev *pdev = to_pci_dev(dev);
  unsigned long val;
  // Base 0 accepts decimal, 0x-prefixed hex and octal with a leading zero. The text is parsed
  // before the permission test, so malformed input gets the parse error whoever writes it.
  int result = kstrtoul(buf, 0, &val);
  if (result < 0) return result;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  // The mutex spans both the driver test and the enable or disable, so nobody else holding it can
  // change dev->driver in between.
  mutex_lock(&dev->mutex);
  // A bound driver owns the enable state, hence -EBUSY. Otherwise nonzero enables and zero undoes
  // one earlier enable; zero with the count already at 0 gives -EIO, which keeps the count from
  // dropping below zero. On the disable path result is still the 0 left by kstrtoul.
  if (dev->driver)
    result = -EBUSY;
  else if (val)
    result = pci_enable_device(pdev);
  else if (pdev->enable_count > 0)
    pci_disable_device(pdev);
  else
    result = -EIO;
  mutex_unlock(&dev->mutex);
  return result < 0 ? result : (ssize_t)count;
}

static ssize_t broken_parity_status_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%u\n", to_pci_dev(dev)->broken_parity_status ? 1u : 0u);
}

static ssize_t broken_parity_status_store(struct device *dev, struct device_attribute_file *, const char *buf,
                                          size_t count) {
  unsigned long val;
  // Each parse failure, overflow included, is reported as -EINVAL here, whereas enable_store
  // passes on kstrtoul's own code.
  if (kstrtoul(buf, 0, &val) < 0) return -EINVAL;
  to_pci_dev(dev)->broken_parity_status = val != 0;
  return (ssize_t)count;
}

static ssize_t msi_bus_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct pci_dev *pdev = to_pci_dev(dev);
  struct pci_bus *sub = pdev->subordinate;
  // For a bridge the answer concerns the bus behind it; for other functions it is the function's
  // own flag. msi_bus_store makes the same choice, so a read returns what was written.
  bool allowed = sub ? !(sub->restriction_flags & PCI_BUS_FLAGS_NO_MSI) : !pdev->msi_forbidden;
  return sysfs_emit(buf, "%u\n", allowed ? 1u : 0u);
}

static ssize_t msi_bus_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct pci_dev *pdev = to_pci_dev(dev);
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0) return -EINVAL;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  const char *word = val ? "allowed" : "disallowed";
  if (pdev->subordinate) {
    // Only the flag changes; interrupts a driver already uses are left alone, which is why the log
    // speaks of future drivers.
    if (val)
      pdev->subordinate->restriction_flags &= (u16)~PCI_BUS_FLAGS_NO_MSI;
    else
      pdev->subordinate->restriction_flags |= PCI_BUS_FLAGS_NO_MSI;
    dev_info(&pdev->subordinate->dev, "MSI/MSI-X %s for future drivers of devices on this bus\n", word);
  } else {
    pdev->msi_forbidden = val == 0;
    pci_info(pdev, "MSI/MSI-X %s for future drivers\n", word);
  }
  return (ssize_t)count;
}

static ssize_t driver_override_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct pci_dev *pdev = to_pci_dev(dev);
  // Held while the string is copied out, so that a change of the override made under the same
  // mutex cannot free it halfway through.
  mutex_lock(&dev->mutex);
  ssize_t len = sysfs_emit(buf, "%s\n", pdev->driver_override ? pdev->driver_override : "(null)");
  mutex_unlock(&dev->mutex);
  return len;
}

static ssize_t driver_override_store(struct device *dev, struct device_attribute_file *, const char *buf,
                                     size_t count) {
  // Leaves room for driver_override_show to print the name in one page: at most 4094 characters, a
  // newline and the terminating zero make 4096.
  if (count >= 4095) return -EINVAL;
  char *text = kstrndup(buf, count, GFP_KERNEL);
  if (!text) return -ENOMEM;
  // Writers such as echo append a newline, which would otherwise become part of the name and never
  // match a driver. Everything after the first newline is dropped.
  char *nl = strchr(text, '\n');
  if (nl) *nl = 0;
  int rc = pci_set_driver_override(to_pci_dev(dev), text);
  // Freed whether or not the call succeeded, so pci_set_driver_override must not keep this
  // pointer.
  kfree(text);
  return rc < 0 ? rc : (ssize_t)count;
}

static ssize_t ari_enabled_show(struct device *dev, struct device_attribute_file *, char *buf) {
  // ARI is a setting of the bridge above the function, so the bridge is asked. On a root bus there
  // is none and the file reads 0.
  struct pci_dev *bridge = to_pci_dev(dev)->bus->bridge_dev;
  return sysfs_emit(buf, "%u\n", bridge && bridge->ari_enabled ? 1u : 0u);
}

static ssize_t boot_vga_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct pci_dev *pdev = to_pci_dev(dev);
  // The shadow flag on the ROM resource marks the display whose ROM image the firmware left in
  // memory at boot.
  return sysfs_emit(buf, "%u\n", (pdev->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW) ? 1u : 0u);
}

// The file goes first: removing the function waits for every operation in
// flight on its files, this write among them.
static ssize_t remove_store(struct device *dev, struct device_attribute_file *attr, const char *buf, size_t count) {
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0) return -EINVAL;
  // If device_remove_file_self returns false, the removal is skipped and the write still reports
  // success. The _locked call takes the rescan/remove lock itself, so it must not be held here.
  if (val && device_remove_file_self(dev, attr)) pci_stop_and_remove_bus_device_locked(to_pci_dev(dev));
  return (ssize_t)count;
}

static ssize_t dev_rescan_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0) return -EINVAL;
  if (val) {
    pci_lock_rescan_remove();
    // Rescans the whole bus the function sits on, so siblings may appear as well. Writing 0 is
    // accepted and does nothing.
    pci_rescan_bus(to_pci_dev(dev)->bus);
    pci_unlock_rescan_remove();
  }
  return (ssize_t)count;
}

static ssize_t bus_number_show(struct device *dev, char *buf, int where) {
  u8 v;
  // Read from the register each time rather than from the core's own record, so the file shows
  // what the hardware currently holds.
  if (pci_read_config_byte(to_pci_dev(dev), where, &v)) return -EINVAL;
  return sysfs_emit(buf, "%u\n", v);
}
static ssize_t secondary_bus_number_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return bus_number_show(dev, buf, PCI_SECONDARY_BUS);
}
static ssize_t subordinate_bus_number_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return bus_number_show(dev, buf, PCI_SUBORDINATE_BUS);
}

static const char *link_speed_text(unsigned int speed) {
  const char *s = pci_speed_string(speed);
  // Relies on the order of the speed codes: those below PCIE_SPEED_2_5GT are not PCI Express link
  // speeds and read "Unknown", like codes without a string.
  if (!s || speed < PCIE_SPEED_2_5GT) return "Unknown";
  return s;
}

static ssize_t current_link_speed_show(struct device *dev, struct device_attribute_file *, char *buf) {
  u16 lnksta;
  if (pcie_capability_read_word(to_pci_dev(dev), PCI_EXP_LNKSTA, &lnksta)) return -EINVAL;
  // The low four bits of the link status select the speed. With 0x1083 the code is 3, which stands
  // for 8 GT/s.
  return sysfs_emit(buf, "%s\n", link_speed_text(pcie_link_speed_value(lnksta & PCI_EXP_LNKSTA_CLS)));
}

static ssize_t current_link_width_show(struct device *dev, struct device_attribute_file *, char *buf) {
  u16 lnksta;
  if (pcie_capability_read_word(to_pci_dev(dev), PCI_EXP_LNKSTA, &lnksta)) return -EINVAL;
  // The negotiated width sits in bits 4 to 9: 0x1083 masked with 0x3f0 is 0x80, and shifting by 4
  // gives 8 lanes.
  return sysfs_emit(buf, "%u\n", (lnksta & PCI_EXP_LNKSTA_NLW) >> 4);
}

static ssize_t max_link_speed_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%s\n", link_speed_text(pcie_get_speed_cap(to_pci_dev(dev))));
}

static ssize_t max_link_width_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%u\n", pcie_get_width_cap(to_pci_dev(dev)));
}

// Both macros derive the variable, the file name and the handler names from one word. The three
// "rescan" files share a file name but need different variables and handlers, so they are spelled
// out instead.
#define RO(name) static struct device_attribute_file dev_attr_##name = {{#name, 0444}, name##_show, nullptr}
#define RW(name) static struct device_attribute_file dev_attr_##name = {{#name, 0644}, name##_show, name##_store}
RO(resource);
RO(vendor);
RO(device);
RO(subsystem_vendor);
RO(subsystem_device);
RO(revision);
RO(class);
RO(irq);
RO(local_cpus);
RO(local_cpulist);
RO(modalias);
RO(dma_mask_bits);
RO(consistent_dma_mask_bits);
RW(enable);
RW(broken_parity_status);
RW(msi_bus);
RW(driver_override);
RO(ari_enabled);
RO(boot_vga);
RO(secondary_bus_number);
RO(subordinate_bus_number);
RO(current_link_speed);
RO(current_link_width);
RO(max_link_speed);
RO(max_link_width);
// Write-only: there is no read permission and the show slot is null.
static struct device_attribute_file dev_attr_remove = {{"remove", 0220}, nullptr, remove_store};
static struct device_attribute_file dev_attr_dev_rescan = {{"rescan", 0200}, nullptr, dev_rescan_store};

// Files that every function gets. The list is walked up to the null entry, so new attributes go
// before it; files that suit only some functions belong in a group with a visibility callback.
static struct sysfs_attribute *pci_dev_attrs[] = {
    &dev_attr_resource.attr,        &dev_attr_vendor.attr,
    &dev_attr_device.attr,          &dev_attr_subsystem_vendor.attr,
    &dev_attr_subsystem_device.attr, &dev_attr_revision.attr,
    &dev_attr_class.attr,           &dev_attr_irq.attr,
    &dev_attr_local_cpus.attr,      &dev_attr_local_cpulist.attr,
    &dev_attr_modalias.attr,        &dev_attr_dma_mask_bits.attr,
    &dev_attr_consistent_dma_mask_bits.attr, &dev_attr_enable.attr,
    &dev_attr_broken_parity_status.attr, &dev_attr_msi_bus.attr,
    &dev_attr_driver_override.attr, &dev_attr_ari_enabled.attr,
    nullptr,
};
static struct sysfs_attribute *pci_vga_attrs[] = {&dev_attr_boot_vga.attr, nullptr};
static struct sysfs_attribute *pci_hotplug_attrs[] = {&dev_attr_remove.attr, &dev_attr_dev_rescan.attr, nullptr};
static struct sysfs_attribute *pci_bridge_attrs[] = {&dev_attr_secondary_bus_number.attr,
                                                     &dev_attr_subordinate_bus_number.attr, nullptr};
static struct sysfs_attribute *pcie_attrs[] = {&dev_attr_current_link_speed.attr, &dev_attr_current_link_width.attr,
                                               &dev_attr_max_link_width.attr, &dev_attr_max_link_speed.attr, nullptr};

// Steps from the embedded kobject out to the device and then to the function. Valid only for the
// kobject of a PCI function; a bus directory's kobject lies inside a struct pci_bus instead.
static struct pci_dev *kobj_pdev(struct kobject *kobj) { return to_pci_dev(container_of(kobj, struct device, kobj)); }

// Like the other visibility callbacks, returns the file's mode to show it or 0 to leave it out.
// The shift drops the programming interface, so class code 0x030000 compares as 0x0300, a VGA
// controller.
static u16 vga_visible(struct kobject *kobj, struct sysfs_attribute *a, int) {
  return (kobj_pdev(kobj)->class_code >> 8) == 0x0300 ? a->mode : 0;
}
// Virtual functions come and go through their physical function, so they get no remove or rescan
// file of their own.
static u16 hotplug_visible(struct kobject *kobj, struct sysfs_attribute *a, int) {
  return kobj_pdev(kobj)->is_vf ? 0 : a->mode;
}
// In an ordinary function's header the offsets of the bus-number registers belong to a BAR, so the
// files would show meaningless bytes there.
static u16 bridge_visible(struct kobject *kobj, struct sysfs_attribute *a, int) {
  return pci_is_bridge(kobj_pdev(kobj)) ? a->mode : 0;
}
// Conventional PCI functions have no link registers to read.
static u16 pcie_visible(struct kobject *kobj, struct sysfs_attribute *a, int) {
  return pci_is_pcie(kobj_pdev(kobj)) ? a->mode : 0;
}

// The second slot is the visibility callback; null there means each file appears with its own
// mode.
static const struct sysfs_attribute_group pci_dev_group = {nullptr, nullptr, nullptr, pci_dev_attrs, nullptr};
static const struct sysfs_attribute_group pci_vga_group = {nullptr, vga_visible, nullptr, pci_vga_attrs, nullptr};
static const struct sysfs_attribute_group pci_hotplug_group = {nullptr, hotplug_visible, nullptr, pci_hotplug_attrs,
                                                               nullptr};
static const struct sysfs_attribute_group pci_bridge_group = {nullptr, bridge_visible, nullptr, pci_bridge_attrs,
                                                              nullptr};
static const struct sysfs_attribute_group pcie_group = {nullptr, pcie_visible, nullptr, pcie_attrs, nullptr};

// Null-terminated and exported to the rest of the core. The binary files are absent because their
// number and sizes differ from function to function.
const struct sysfs_attribute_group *pci_dev_groups[] = {&pci_dev_group, &pci_vga_group, &pci_hotplug_group,
                                                        &pci_bridge_group, &pcie_group, &sriov_dev_attr_group, nullptr};

// ---- the bus class and the bus type ----------------------------------------------------------------

static ssize_t bus_rescan_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0) return -EINVAL;
  if (val) {
    // A bus directory's device is embedded in struct pci_bus, so to_pci_dev would compute a wrong
    // address here.
    struct pci_bus *bus = container_of(dev, struct pci_bus, dev);
    // Taken before the device list is tested, so the choice between the two kinds of rescan still
    // holds when the rescan starts.
    pci_lock_rescan_remove();
    // Behind an empty bridge the bridge's windows are sized anew.
    if (!pci_is_root_bus(bus) && list_empty(&bus->device_list))
      pci_rescan_below_bridge(bus->bridge_dev);
    else
      pci_rescan_bus(bus);
    pci_unlock_rescan_remove();
  }
  return (ssize_t)count;
}

static ssize_t cpuaffinity_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return bitmap_print_to_pagebuf(false, buf, cpu_possible_mask_word, 1);
}
static ssize_t cpulistaffinity_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return bitmap_print_to_pagebuf(true, buf, cpu_possible_mask_word, 1);
}

static struct device_attribute_file dev_attr_bus_rescan = {{"rescan", 0200}, nullptr, bus_rescan_store};
RO(cpuaffinity);
RO(cpulistaffinity);
static struct sysfs_attribute *pcibus_attrs[] = {&dev_attr_bus_rescan.attr, &dev_attr_cpuaffinity.attr,
                                                 &dev_attr_cpulistaffinity.attr, nullptr};
static const struct sysfs_attribute_group pcibus_group = {nullptr, nullptr, nullptr, pcibus_attrs, nullptr};
const struct sysfs_attribute_group *pcibus_groups[] = {&pcibus_group, nullptr};

static ssize_t rescan_all_store(struct bus_type *, const char *buf, size_t count) {
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0) return -EINVAL;
  if (val) {
    // Held across the whole walk, not per bus: b is the cursor for the next step and must not be
    // removed between two steps.
    pci_lock_rescan_remove();
    struct pci_bus *b = nullptr;
    while ((b = pci_find_next_bus(b))) pci_rescan_bus(b);
    pci_unlock_rescan_remove();
  }
  return (ssize_t)count;
}
static struct bus_attribute_file bus_attr_rescan = {{"rescan", 0200}, nullptr, rescan_all_store};
static struct sysfs_attribute *pci_bus_attrs[] = {&bus_attr_rescan.attr, &pci_bus_attr_resource_alignment.attr,
                                                  nullptr};
static const struct sysfs_attribute_group pci_bus_group = {nullptr, nullptr, nullptr, pci_bus_attrs, nullptr};
const struct sysfs_attribute_group *pci_bus_type_groups[] = {&pci_bus_group, nullptr};

// ---- binary files ----------------------------------------------------------------------------------

static ssize_t config_read(struct file *, struct kobject *kobj, struct sysfs_bin_attribute *, char *buf, loff_t off,
                           size_t count) {
  struct pci_dev *dev = kobj_pdev(kobj);
  // Unprivileged readers see only the standard header.
  loff_t limit = capable(CAP_SYS_ADMIN) ? dev->config_space_size
                                        : (dev->header_type == PCI_HEADER_TYPE_CARDBUS ? 128 : 64);
  // Reading past the end is end of file, not an error. At off equal to limit the next line
  // shortens count to 0, with the same result.
  if (off > limit) return 0;
  if (off + (loff_t)count > limit) count = (size_t)(limit - off);
  unsigned int pos = (unsigned int)off;
  size_t size = count;
  u8 *data = (u8 *)buf;
  // The request is cut into naturally aligned accesses, as configuration space requires. Ten bytes
  // from offset 1 become a byte at 1, a word at 2, a dword at 4, a word at 8 and a byte at 10.
  if ((pos & 1) && size) {
    u8 v;
    pci_user_read_config_byte(dev, (int)pos, &v);
    *data++ = v;
    pos++;
    size--;
  }
  // pos is even by now, so this can only be offset 2 within a dword. With exactly two bytes left
  // the tail below does the same word access.
  if ((pos & 3) && size > 2) {
    u16 v;
    pci_user_read_config_word(dev, (int)pos, &v);
    *data++ = (u8)v;
    *data++ = (u8)(v >> 8);
    pos += 2;
    size -= 2;
  }
  while (size > 3) {
    u32 v;
    pci_user_read_config_dword(dev, (int)pos, &v);
    // Configuration space is little-endian: the lowest byte of the value belongs to the lowest
    // offset.
    for (int i = 0; i < 4; i++) *data++ = (u8)(v >> (8 * i));
    pos += 4;
    size -= 4;
    // A full 4096-byte read takes 1024 slow accesses, so other tasks get a chance to run in
    // between.
    _cond_resched();
  }
  if (size >= 2) {
    u16 v;
    pci_user_read_config_word(dev, (int)pos, &v);
    *data++ = (u8)v;
    *data++ = (u8)(v >> 8);
    pos += 2;
    size -= 2;
  }
  if (size > 0) {
    u8 v;
    pci_user_read_config_byte(dev, (int)pos, &v);
    *data = v;
  }
  return (ssize_t)count;
}

static ssize_t config_write(struct file *, struct kobject *kobj, struct sysfs_bin_attribute *, char *buf, loff_t off,
                            size_t count) {
  struct pci_dev *dev = kobj_pdev(kobj);
  // Unlike config_read, the limit does not depend on the caller's capability; the file mode 0644
  // grants writing to the owner alone.
  loff_t limit = dev->config_space_size;
  if (off > limit) return 0;
  if (off + (loff_t)count > limit) count = (size_t)(limit - off);
  unsigned int pos = (unsigned int)off;
  size_t size = count;
  const u8 *data = (const u8 *)buf;
  // Same split into aligned pieces as in config_read, in ascending order. Each piece is a separate
  // access, so a write spanning several registers does not take effect as one step.
  if ((pos & 1) && size) {
    pci_user_write_config_byte(dev, (int)pos, data[0]);
    data++;
    pos++;
    size--;
  }
  if ((pos & 3) && size > 2) {
    pci_user_write_config_word(dev, (int)pos, (u16)(data[0] | data[1] << 8));
    data += 2;
    pos += 2;
    size -= 2;
  }
  while (size > 3) {
    // Each byte is widened before shifting, because a top byte of 0x80 or more shifted by 24 would
    // overflow int.
    pci_user_write_config_dword(dev, (int)pos, (u32)data[0] | (u32)data[1] << 8 | (u32)data[2] << 16 | (u32)data[3] << 24);
    data += 4;
    pos += 4;
    size -= 4;
  }
  if (size >= 2) {
    pci_user_write_config_word(dev, (int)pos, (u16)(data[0] | data[1] << 8));
    data += 2;
    pos += 2;
    size -= 2;
  }
  if (size) pci_user_write_config_byte(dev, (int)pos, data[0]);
  return (ssize_t)count;
}

static ssize_t resource_io(struct kobject *kobj, struct sysfs_bin_attribute *attr, char *buf, loff_t off, size_t count,
                           bool write) {
  struct pci_dev *dev = kobj_pdev(kobj);
  // bar_file_make stored the BAR number itself in the pointer; nothing is dereferenced.
  int bar = (int)(unsigned long)attr->private_data;
  unsigned long port = (unsigned long)(pci_resource_start(dev, bar) + (resource_size_t)off);
  // Starting past the BAR is end of file, while starting inside and running over is an error. For
  // ports 0xe000 to 0xe01f, offset 0x20 returns 0, but 4 bytes at offset 0x1e would reach 0xe021
  // and give -EINVAL.
  if (port > pci_resource_end(dev, bar)) return 0;
  if (port + count - 1 > pci_resource_end(dev, bar)) return -EINVAL;
  // One call is exactly one port access of 1, 2 or 4 bytes. Other sizes are refused rather than
  // split, since device registers may react differently to several smaller accesses.
  switch (count) {
    case 1:
      if (write) outb(*(u8 *)buf, (u16)port); else *(u8 *)buf = inb((u16)port);
      return 1;
    case 2:
      if (write) outw(*(u16 *)buf, (u16)port); else *(u16 *)buf = inw((u16)port);
      return 2;
    case 4:
      if (write) outl(*(u32 *)buf, (u16)port); else *(u32 *)buf = inl((u16)port);
      return 4;
  }
  return -EINVAL;
}

static ssize_t resource_read(struct file *, struct kobject *kobj, struct sysfs_bin_attribute *attr, char *buf,
                             loff_t off, size_t count) {
  return resource_io(kobj, attr, buf, off, count, false);
}
static ssize_t resource_write(struct file *, struct kobject *kobj, struct sysfs_bin_attribute *attr, char *buf,
                              loff_t off, size_t count) {
  return resource_io(kobj, attr, buf, off, count, true);
}

static int resource_mmap_common(struct kobject *kobj, struct sysfs_bin_attribute *attr, struct vm_area_struct *vma,
                                bool wc) {
  struct pci_dev *dev = kobj_pdev(kobj);
  int bar = (int)(unsigned long)attr->private_data & 0xff;
  struct resource *res = &dev->resource[bar];
  // Memory claimed for exclusive use must not also be mapped by user space.
  if ((res->flags & IORESOURCE_MEM) && iomem_page_is_exclusive(res->start)) return -EINVAL;
  // The BAR's length in pages, rounded up: 0x100 bytes give 1 page, 0x3000 bytes give 3.
  unsigned long size = (unsigned long)((pci_resource_len(dev, bar) - 1) >> 12) + 1;
  unsigned long pages = (vma->end - vma->start) >> 12;
  // The whole mapping has to lie inside the BAR. With 3 pages, mapping 2 pages from page 2 would
  // end at 4 and is refused. Testing the offset first also keeps the sum from wrapping.
  if (vma->file_pgoff >= size || vma->file_pgoff + pages > size) return -EINVAL;
  return pci_mmap_resource_range(dev, bar, vma, wc, false);
}

static int resource_mmap(struct file *, struct kobject *kobj, struct sysfs_bin_attribute *attr,
                         struct vm_area_struct *vma) {
  return resource_mmap_common(kobj, attr, vma, false);
}
static int resource_mmap_wc(struct file *, struct kobject *kobj, struct sysfs_bin_attribute *attr,
                            struct vm_area_struct *vma) {
  return resource_mmap_common(kobj, attr, vma, true);
}

static ssize_t rom_read(struct file *, struct kobject *kobj, struct sysfs_bin_attribute *, char *buf, loff_t off,
                        size_t count) {
  struct pci_dev *dev = kobj_pdev(kobj);
  // The ROM has to be switched on by a write to the same file first (see rom_write).
  if (!dev->rom_read_enabled) return -EINVAL;
  size_t size;
  void *rom = pci_map_rom(dev, &size);
  if (!rom || !size) return -EIO;
  // The bound is the size reported by pci_map_rom, which need not equal the size shown for the
  // file. Reads beyond it return 0 bytes but still go on to the unmap below.
  if (off >= (loff_t)size) {
    count = 0;
  } else {
    if (off + (loff_t)count > (loff_t)size) count = size - (size_t)off;
    memcpy_fromio(buf, (u8 *)rom + off, count);
  }
  pci_unmap_rom(dev, rom);
  return (ssize_t)count;
}

static ssize_t rom_write(struct file *, struct kobject *kobj, struct sysfs_bin_attribute *, char *buf, loff_t off,
                         size_t count) {
  struct pci_dev *dev = kobj_pdev(kobj);
  // Only a two-byte write at offset 0 that begins with '0', such as "0" and a newline, turns
  // reading off; other writes turn it on. The hardware is not touched here.
  dev->rom_read_enabled = !(off == 0 && count == 2 && buf[0] == '0');
  return (ssize_t)count;
}

namespace {
// The attribute points at the name, so both share one allocation and live equally long. The
// longest name, "resource5_wc", needs 13 bytes with its terminator.
struct bar_file {
  struct sysfs_bin_attribute attr;
  char name[16];
};
// Hangs from dev->sysfs_files. Non-null pointers and the two flags record what was really created,
// so teardown also works on a half-built set. config needs no flag: the structure is attached only
// once that file exists.
struct pci_sysfs_files {
  struct sysfs_bin_attribute config;
  struct sysfs_bin_attribute rom;
  struct bar_file *res[6];
  struct bar_file *res_wc[6];
  bool rom_made, reset_made;
};
}  // namespace

// Writing exactly 1 resets the function; its error, if any, is the answer.
static ssize_t reset_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0 || val != 1) return -EINVAL;
  int rc = pci_reset_function(to_pci_dev(dev));
  return rc ? rc : (ssize_t)count;
}
// One static attribute serves all functions; it is created only where reset_supported is set.
static struct device_attribute_file dev_attr_reset = {{"reset", 0200}, nullptr, reset_store};

// The BAR's file, or null with the error in *rc.
static struct bar_file *bar_file_make(struct pci_dev *dev, int bar, bool wc, int *rc) {
  struct bar_file *f = (struct bar_file *)kzalloc(sizeof(*f), GFP_KERNEL);
  *rc = -ENOMEM;
  if (!f) return nullptr;
  scnprintf(f->name, sizeof(f->name), wc ? "resource%d_wc" : "resource%d", bar);
  f->attr.attr.name = f->name;
  f->attr.attr.mode = 0600;
  // Copied once at creation. If a BAR's length changes later, the file has to be made again to
  // show it.
  f->attr.size = (s64)pci_resource_len(dev, bar);
  f->attr.private_data = (void *)(unsigned long)bar;
  // Port BARs are reached by read and write, memory BARs only by mmap. The callbacks not set stay
  // null from kzalloc.
  if (pci_resource_flags(dev, bar) & IORESOURCE_IO) {
    f->attr.read = resource_read;
    f->attr.write = resource_write;
  } else {
    f->attr.mmap = wc ? resource_mmap_wc : resource_mmap;
  }
  *rc = sysfs_create_bin_file(&dev->dev.kobj, &f->attr);
  if (*rc) {
    // The file was not created, so nothing else refers to f and it can be freed at once.
    kfree(f);
    return nullptr;
  }
  return f;
}

// Undoes pci_sysfs_add_device_files and doubles as its failure path. It may run before the VPD and
// label files were made, so their removal calls must accept that.
void pci_sysfs_remove_device_files(struct pci_dev *dev) {
  struct pci_sysfs_files *s = (struct pci_sysfs_files *)dev->sysfs_files;
  if (!pci_sysfs_ready || !s) return;
  pci_acpi_label_files_remove(dev);
  for (int i = 0; i < 6; i++) {
    // Files are removed before their memory is freed, because sysfs still uses the attribute and
    // its name until then.
    if (s->res[i]) sysfs_remove_bin_file(&dev->dev.kobj, &s->res[i]->attr);
    if (s->res_wc[i]) sysfs_remove_bin_file(&dev->dev.kobj, &s->res_wc[i]->attr);
    kfree(s->res[i]);
    kfree(s->res_wc[i]);
  }
  pci_vpd_remove_file(dev);
  if (s->rom_made) sysfs_remove_bin_file(&dev->dev.kobj, &s->rom);
  if (s->reset_made) device_remove_file(&dev->dev, &dev_attr_reset);
  sysfs_remove_bin_file(&dev->dev.kobj, &s->config);
  kfree(s);
  // Makes a second removal do nothing and lets the files be added again later.
  dev->sysfs_files = nullptr;
}

int pci_sysfs_add_device_files(struct pci_dev *dev) {
  if (!pci_sysfs_ready) return -EACCES;
  // Files already present count as success, so a function may be offered both when it is added and
  // by the start-up pass.
  if (dev->sysfs_files) return 0;
  struct pci_sysfs_files *s = (struct pci_sysfs_files *)kzalloc(sizeof(*s), GFP_KERNEL);
  if (!s) return -ENOMEM;
  s->config.attr.name = "config";
  s->config.attr.mode = 0644;
  s->config.size = dev->config_space_size > 256 ? 4096 : 256;
  s->config.read = config_read;
  s->config.write = config_write;
  int rc = sysfs_create_bin_file(&dev->dev.kobj, &s->config);
  // s is not attached to the device yet, so it is freed here; later failures go through
  // pci_sysfs_remove_device_files instead.
  if (rc) {
    kfree(s);
    return rc;
  }
  dev->sysfs_files = s;
  for (int i = 0; i < 6; i++) {
    // A BAR of length zero is unused and gets no file, leaving a gap in the numbering: the names
    // keep the BAR's index.
    if (!pci_resource_len(dev, i)) continue;
    s->res[i] = bar_file_make(dev, i, false, &rc);
    if (!s->res[i]) goto fail;
    // Write-combining may merge or delay writes, which only prefetchable memory tolerates, and the
    // mapping type depends on the CPU's page attribute table.
    if ((pci_resource_flags(dev, i) & IORESOURCE_PREFETCH) && pat_enabled) {
      s->res_wc[i] = bar_file_make(dev, i, true, &rc);
      if (!s->res_wc[i]) goto fail;
    }
  }
  if (pci_resource_len(dev, PCI_ROM_RESOURCE)) {
    s->rom.attr.name = "rom";
    s->rom.attr.mode = 0600;
    s->rom.size = (s64)pci_resource_len(dev, PCI_ROM_RESOURCE);
    s->rom.read = rom_read;
    s->rom.write = rom_write;
    rc = sysfs_create_bin_file(&dev->dev.kobj, &s->rom);
    if (rc) goto fail;
    s->rom_made = true;
  }
  rc = pci_vpd_create_file(dev);
  if (rc) goto fail;
  if (dev->reset_supported) {
    rc = device_create_file(&dev->dev, &dev_attr_reset);
    if (rc) goto fail;
    s->reset_made = true;
  }
  // Comes last and its outcome is not examined, so missing labels never cost a function its other
  // files.
  pci_acpi_label_files_add(dev);
  return 0;
fail:
  pci_sysfs_remove_device_files(dev);
  return rc;
}

static int __init pci_sysfs_late_init(void) {
  // Must precede the loop, since pci_sysfs_add_device_files refuses to work while it is false.
  pci_sysfs_ready = true;
  struct pci_dev *pdev = nullptr;
  while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev))) {
    int rc = pci_sysfs_add_device_files(pdev);
    if (rc) {
      // pci_get_device drops the reference of the previous function only when called again, so
      // leaving the loop early has to release it here.
      pci_dev_put(pdev);
      return rc;
    }
  }
  return 0;
}
// Runs late in start-up so that buses are scanned and BARs placed before the files record their
// sizes.
late_initcall(pci_sysfs_late_init);
