// The microcode loader core: when patches are loaded (before paging on the
// boot processor, from the initial RAM filesystem at the filesystem level,
// through "reload" and /dev/cpu/microcode), the per-CPU records, the sysfs
// files, the device and the serialisation.
#include "nolvo/kernel.h"
#include "nolvo/bootparam.h"
#include "nolvo/capability.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/delay.h"
#include "nolvo/device.h"
#include "nolvo/earlycpio.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/spinlock.h"
#include "nolvo/kstrtox.h"
#include "nolvo/miscdevice.h"
#include "nolvo/mmzone.h"
#include "nolvo/mutex.h"
#include "nolvo/panic.h"
#include "nolvo/platform_device.h"
#include "nolvo/printk.h"
#include "nolvo/read_write.h"
#include "nolvo/sprintf.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"
#include "nolvo/syscore_ops.h"
#include "nolvo/sysfs.h"
#include "nolvo/x86/cpu_signature.h"
#include "nolvo/x86/perf_event.h"
#include "nolvo/x86/processor.h"
#include "internal.h"

#define MICROCODE_MINOR 184
#define DRIVER_VERSION "2.2"
#define CPUHP_AP_MICROCODE_LOADER 102

struct cpu_microcode_state ucode_cpu_info[1];
bool microcode_loader_off = true;
bool initrd_released;
LIST_HEAD(microcode_patch_cache);
DEFINE_MUTEX(microcode_cache_lock);

namespace {

const struct microcode_vendor_ops *microcode_ops_active;
struct platform_device *microcode_fw_device;
DEFINE_MUTEX(microcode_lock);
int reload_arrived, reload_left;

// The final AMD patch levels: these processors take no other patch.
bool amd_final_level(u32 level) { return level == 0x01000098 || level == 0x0100009f || level == 0x010000af; }

// Runs before paging: plain loops, no tables.
bool early_have_cpuid() {
  unsigned long f0, f1;
  __asm__ __volatile__("pushfl\n\tpopl %0\n\tmovl %0, %1\n\txorl $0x200000, %0\n\tpushl %0\n\tpopfl\n\t"
                       "pushfl\n\tpopl %0\n\tpushl %1\n\tpopfl"
                       : "=&r"(f0), "=&r"(f1));
  return ((f0 ^ f1) & 0x200000) != 0;
}

bool early_cmdline_has_word(const char *line, const char *word) {
  size_t n = 0;
  while (word[n]) n++;
  for (const char *p = line; *p;) {
    while (*p == ' ' || *p == '\t' || *p == '\n') p++;
    const char *s = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n') p++;
    if ((size_t)(p - s) == n) {
      size_t i = 0;
      while (i < n && s[i] == word[i]) i++;
      if (i == n) return true;
    }
  }
  return false;
}

bool vendor_family_supported(unsigned int vendor, unsigned int family) {
  return (vendor == MICROCODE_VENDOR_INTEL && family >= 6) || (vendor == MICROCODE_VENDOR_AMD && family >= 0x10);
}

} // namespace

unsigned int microcode_cpuid_vendor(void) {
  u32 a, b, c, d;
  ucode_cpuid(0, &a, &b, &c, &d);
  // "GenuineIntel" and "AuthenticAMD" in EBX, EDX, ECX.
  if (b == 0x756e6547 && d == 0x49656e69 && c == 0x6c65746e) return MICROCODE_VENDOR_INTEL;
  if (b == 0x68747541 && d == 0x69746e65 && c == 0x444d4163) return MICROCODE_VENDOR_AMD;
  return 0xff;
}

extern "C" void __init microcode_load_boot_cpu(void) {
  if (!early_have_cpuid()) return;
  u32 sig, b, c, d;
  ucode_cpuid(1, &sig, &b, &c, &d);
  unsigned int vendor = microcode_cpuid_vendor();
  if (!vendor_family_supported(vendor, x86_family(sig))) return;
  if (c & (1u << 31)) return;  // under a hypervisor
  if (vendor == MICROCODE_VENDOR_AMD && amd_final_level((u32)ucode_rdmsr(0x8b))) return;
  if (early_cmdline_has_word(ucode_ptr(boot_cmdline, true), ucode_ptr("dis_ucode_ldr", true))) return;
  *ucode_ptr(&microcode_loader_off, true) = false;
  if (vendor == MICROCODE_VENDOR_INTEL) intel_load_boot_cpu(true);
  else amd_load_boot_cpu(true);
}

void microcode_load_early_secondary(void) {
  if (*ucode_ptr(&microcode_loader_off, true)) return;
  u32 sig, b, c, d;
  ucode_cpuid(1, &sig, &b, &c, &d);
  unsigned int vendor = microcode_cpuid_vendor();
  if (!vendor_family_supported(vendor, x86_family(sig))) return;
  if (vendor == MICROCODE_VENDOR_INTEL) intel_load_early_secondary();
  else amd_load_early_secondary();
}

void microcode_reload_early(void) {
  u32 sig, b, c, d;
  ucode_cpuid(1, &sig, &b, &c, &d);
  unsigned int vendor = microcode_cpuid_vendor();
  if (!vendor_family_supported(vendor, x86_family(sig))) return;
  if (vendor == MICROCODE_VENDOR_INTEL) intel_reload_after_resume();
  else amd_reload_after_resume();
}

struct ucode_blob microcode_find_in_initrd(const char *path, bool physical) {
  struct ucode_blob blob = {nullptr, 0};
  uintptr_t start;
  size_t size;
  if (physical) {
    const struct boot_block *bp = ucode_ptr(&boot_block, true);
    size = bp->ramdisk_size;
    start = size ? bp->ramdisk_image : 0;
  } else {
    if (initrd_released) return blob;
    // Only a mapped RAM disk can be searched once paging is on.
    start = initrd_start;
    size = initrd_start ? initrd_end - initrd_start : 0;
  }
  if (!start || !size) return blob;
  struct cpio_member m = cpio_find_member(path, (void *)start, size, nullptr, !physical);
  blob.data = m.data;
  blob.size = m.data ? m.size : 0;
  return blob;
}

// No firmware images are linked into the kernel.
bool builtin_firmware_lookup(struct ucode_blob *blob, const char *name) { return false; }

// ---- filesystem-level copy of the blob --------------------------------------------------

static int __init microcode_save_from_initrd(void) {
  int ret = -EINVAL;
  if (boot_cpu_data.vendor == X86_VENDOR_INTEL && boot_cpu_data.family >= 6) ret = intel_save_from_initrd();
  else if (boot_cpu_data.vendor == X86_VENDOR_AMD && boot_cpu_data.family >= 0x10) ret = amd_save_from_initrd();
  initrd_released = true;
  return ret;
}
fs_initcall(microcode_save_from_initrd);

// ---- per-CPU records ------------------------------------------------------------------------

static void microcode_collect_cpu_info(int cpu) {
  struct cpu_microcode_state *uci = &ucode_cpu_info[cpu];
  memset(uci, 0, sizeof(*uci));
  // The one processor is the caller's: the read runs right here.
  if (!microcode_ops_active->read_cpu_signature(cpu, &uci->cpu_sig)) uci->valid = true;
}

static enum ucode_result microcode_setup_cpu(int cpu, bool refresh) {
  struct cpu_microcode_state *uci = &ucode_cpu_info[cpu];
  if (uci->valid) return ucode_result_ok;
  microcode_collect_cpu_info(cpu);
  if (!uci->valid) return ucode_result_error;
  if (system_state != SYSTEM_RUNNING) return ucode_result_none;
  enum ucode_result r = microcode_ops_active->load_from_firmware(cpu, &microcode_fw_device->dev, refresh);
  if (r == ucode_result_new) microcode_ops_active->apply(cpu);
  return r;
}

// ---- sysfs ----------------------------------------------------------------------------------

static ssize_t version_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  return sprintf(buf, "0x%x\n", ucode_cpu_info[0].cpu_sig.rev);
}
static ssize_t processor_flags_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  return sprintf(buf, "0x%x\n", ucode_cpu_info[0].cpu_sig.pf);
}

// Waits until all online CPUs have reached the counter: 0, or the number
// still missing after one second.
static int rendezvous(int *counter) {
  int online = (int)num_online_cpus();
  __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
  for (long polls = 0; __atomic_load_n(counter, __ATOMIC_SEQ_CST) < online; polls++) {
    if (polls >= 10000000) return online - __atomic_load_n(counter, __ATOMIC_SEQ_CST);
    __ndelay(100);
  }
  return 0;
}

static int microcode_reload_all(void) {
  int ret = 0;
  unsigned long flags;
  local_irq_save(flags);
  reload_arrived = reload_left = 0;
  int missing = rendezvous(&reload_arrived);
  if (missing) {
    pr_err("microcode: Timeout while waiting for CPUs rendezvous, remaining: %d\n", missing);
    ret = -1;
  } else {
    enum ucode_result r = microcode_ops_active->apply(0);
    if (r == ucode_result_error) {
      pr_warn("microcode: Error reloading microcode on CPU %d\n", 0);
      ret = -1;
    } else if (r == ucode_result_none) {
      ret = -1;
    }
    missing = rendezvous(&reload_left);
    if (missing) {
      pr_err("microcode: Timeout while waiting for CPUs rendezvous, remaining: %d\n", missing);
      panic("Timeout during microcode update!\n");
    }
  }
  local_irq_restore(flags);
  if (!ret) cpu_recheck_features_after_microcode();
  pr_info("microcode: Reload completed, microcode revision: 0x%x\n", boot_cpu_data.microcode);
  return ret;
}

static ssize_t reload_store(struct device *dev, struct device_attribute_file *attr, const char *buf, size_t size) {
  unsigned long val;
  int err = kstrtoul(buf, 0, &val);
  if (err) return err;
  if (val != 1) return (ssize_t)size;
  enum ucode_result r = microcode_ops_active->load_from_firmware(0, &microcode_fw_device->dev, true);
  if (r != ucode_result_new) return (ssize_t)size;
  mutex_lock(&microcode_lock);
  int ret = microcode_reload_all();
  mutex_unlock(&microcode_lock);
  return ret ? ret : (ssize_t)size;
}

static struct device_attribute_file dev_attr_reload = {{"reload", 0200}, nullptr, reload_store};
static struct device_attribute_file dev_attr_version = {{"version", 0444}, version_show, nullptr};
static struct device_attribute_file dev_attr_processor_flags = {{"processor_flags", 0444}, processor_flags_show,
                                                                nullptr};

static struct sysfs_attribute *cpu_root_microcode_attrs[] = {&dev_attr_reload.attr, nullptr};
static const struct sysfs_attribute_group cpu_root_microcode_group = {.name = "microcode",
                                                                      .attrs = cpu_root_microcode_attrs};
static struct sysfs_attribute *mc_default_attrs[] = {&dev_attr_version.attr, &dev_attr_processor_flags.attr,
                                                     nullptr};
static const struct sysfs_attribute_group mc_attr_group = {.name = "microcode", .attrs = mc_default_attrs};

static int microcode_device_add(struct device *dev, struct subsys_interface *sif) {
  if (dev->id != 0) return 0;
  int err = sysfs_create_group(&dev->kobj, &mc_attr_group);
  if (err) return err;
  return microcode_setup_cpu(0, true) == ucode_result_error ? -EINVAL : 0;
}

static void microcode_device_remove(struct device *dev, struct subsys_interface *sif) {
  if (dev->id != 0) return;
  if (microcode_ops_active->forget_cpu) microcode_ops_active->forget_cpu(0);
  sysfs_remove_group(&dev->kobj, &mc_attr_group);
}

static struct subsys_interface mc_cpu_interface = {
    .name = "microcode",
    .subsys = &cpu_subsys,
    .node = {},
    .add_dev = microcode_device_add,
    .remove_dev = microcode_device_remove,
};

// ---- /dev/cpu/microcode ---------------------------------------------------------------------

static int microcode_open(struct inode *inode, struct file *file) {
  return capable(CAP_SYS_RAWIO) ? stream_open(inode, file) : -EPERM;
}

static ssize_t microcode_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos) {
  unsigned long pages = totalram_pages();
  if (len / 4096 > pages) {
    pr_err("microcode: too much data (max %ld pages)\n", (long)pages);
    return -EINVAL;
  }
  ssize_t ret = (ssize_t)len;
  mutex_lock(&microcode_lock);
  struct cpu_microcode_state *uci = &ucode_cpu_info[0];
  if (uci->valid) {
    enum ucode_result r = microcode_ops_active->load_from_user(0, buf, len);
    if (r == ucode_result_error) ret = -EINVAL;
    else if (r == ucode_result_new) microcode_ops_active->apply(0);
  }
  mutex_unlock(&microcode_lock);
  if (ret > 0) x86_pmu_recheck_microcode();
  return ret;
}

static const struct file_ops microcode_fops = {
    .llseek = no_llseek,
    .write = microcode_write,
    .open = microcode_open,
};

static struct misc_device microcode_dev = {
    .minor = MICROCODE_MINOR,
    .name = "microcode",
    .ops = &microcode_fops,
    .link = {},
    .parent = nullptr,
    .device = nullptr,
    .groups = nullptr,
    .node_name = "cpu/microcode",
    .mode = 0,
};

// ---- resume and hot-plug --------------------------------------------------------------------

static void microcode_resume(void) {
  struct cpu_microcode_state *uci = &ucode_cpu_info[0];
  if (uci->valid && uci->mc) microcode_ops_active->apply(0);
  else if (!uci->mc) microcode_reload_early();
}

static struct syscore_ops mc_syscore_ops = {{}, nullptr, microcode_resume, nullptr};

static int microcode_cpu_starting(unsigned int cpu) {
  microcode_collect_cpu_info((int)cpu);
  if (ucode_cpu_info[cpu].valid) microcode_ops_active->apply((int)cpu);
  else microcode_setup_cpu((int)cpu, false);
  return 0;
}

static int microcode_cpu_online(unsigned int cpu) {
  struct device *dev = get_cpu_device(cpu);
  if (!dev || sysfs_create_group(&dev->kobj, &mc_attr_group))
    pr_err("microcode: Failed to create group for CPU%d\n", (int)cpu);
  return 0;
}

static int microcode_cpu_down_prep(unsigned int cpu) {
  struct device *dev = get_cpu_device(cpu);
  if (dev) sysfs_remove_group(&dev->kobj, &mc_attr_group);
  return 0;
}

static int __init microcode_subsys_start(void) {
  if (microcode_loader_off) return -EINVAL;
  if (boot_cpu_data.vendor == X86_VENDOR_INTEL) microcode_ops_active = intel_init_microcode();
  else if (boot_cpu_data.vendor == X86_VENDOR_AMD) microcode_ops_active = amd_init_microcode();
  else pr_err("microcode: no support for this CPU vendor\n");
  if (!microcode_ops_active) return -ENODEV;

  microcode_fw_device = platform_device_register_simple("microcode", -1, nullptr, 0);
  if (IS_ERR(microcode_fw_device)) return (int)PTR_ERR(microcode_fw_device);

  mutex_lock(&microcode_lock);
  int err = subsys_interface_register(&mc_cpu_interface);
  if (!err) x86_pmu_recheck_microcode();
  mutex_unlock(&microcode_lock);
  if (err) goto out_pdev;

  err = cpu_subsys.root_device ? sysfs_create_group(&cpu_subsys.root_device->kobj, &cpu_root_microcode_group)
                               : -ENODEV;
  if (err) {
    pr_err("microcode: Error creating microcode group!\n");
    goto out_driver;
  }
  err = misc_register(&microcode_dev);
  if (err) {
    pr_err("microcode: can't misc_register on minor=%d\n", MICROCODE_MINOR);
    goto out_ucode_group;
  }
  register_syscore_ops(&mc_syscore_ops);
  __cpuhp_setup_state(CPUHP_AP_MICROCODE_LOADER, "x86/microcode:starting", false, microcode_cpu_starting,
                      nullptr, false);
  __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "x86/microcode:online", false, microcode_cpu_online,
                      microcode_cpu_down_prep, false);
  pr_info("microcode: Microcode Update Driver: v%s.", DRIVER_VERSION);
  return 0;

out_ucode_group:
  sysfs_remove_group(&cpu_subsys.root_device->kobj, &cpu_root_microcode_group);
out_driver:
  mutex_lock(&microcode_lock);
  subsys_interface_unregister(&mc_cpu_interface);
  mutex_unlock(&microcode_lock);
out_pdev:
  platform_device_unregister(microcode_fw_device);
  return err;
}
late_initcall(microcode_subsys_start);
