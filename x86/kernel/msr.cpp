// The MSR device, /dev/cpu/N/msr (major 202): the file position selects
// the register; reads and writes move whole 64-bit values, and writes pass
// the "msr.allow_writes" filter.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/cdev.h"
#include "nolvo/slab.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/kdev_t.h"
#include "nolvo/moduleparam.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/msr_dev.h"

// Gives user space access to model-specific registers through a character device. A file operation
// takes the register number from the file position or, for the ioctls, from a register block, and
// uses the fault-tolerant accessors, so a bad register number gives an error code. Writes by
// either path go through filter_write first and taint the kernel before they touch the register.
// The init function registers the device number, then the class, then the hotplug callbacks that
// create the device nodes, and each step relies on the one before.
#define MSR_MAJOR 202
#define MSR_IOCTL_READ_REGS 0xc02063a0u
#define MSR_IOCTL_WRITE_REGS 0xc02063a1u
// The register every tool writes; writing it is never reported.
#define MSR_IA32_ENERGY_PERF_BIAS 0x1b0

int msr_allow_writes = MSR_WRITES_DEFAULT;

namespace {

// The complaint about writes in "default" mode: once per 30 seconds.
DEFINE_RATELIMIT_RECORD(filter_write_limit, 3000, 1);
struct device_class *msr_class;
int msr_hp_state;

// Returns 0 to let the write go on or a negative error to refuse it; in the default mode it only
// reports.
int filter_write(u32 reg) {
  switch (msr_allow_writes) {
  case MSR_WRITES_ON: return 0;
  case MSR_WRITES_OFF: return -EPERM;
  default: break;
  }
  // The exempt register is tested first so that it doesn't use up the rate limit's allowance; a
  // zero from ___ratelimit means stay silent, not refuse.
  if (reg == MSR_IA32_ENERGY_PERF_BIAS || !___ratelimit(&filter_write_limit, "filter_write")) return 0;
  pr_err("msr: Write to unrecognized MSR 0x%x by %s (pid: %d).\n", reg, current_task->comm,
         current_task->process_id);
  return 0;
}

ssize_t msr_read(struct file *file, char __user *buf, size_t count, loff_t *pos) {
  // The position is a register number, not a byte offset, and it isn't advanced: a read of 24
  // bytes returns three successive samples of the same register.
  u32 reg = (u32)*pos;
  if (count % 8) return -EINVAL;
  ssize_t done = 0;
  int err = 0;
  for (; count; count -= 8) {
    u64 value;
    err = msr_read_safe(reg, &value);
    if (err) break;
    if (_copy_to_user(buf + done, &value, 8)) {
      err = -EFAULT;
      break;
    }
    done += 8;
  }
  // Values already delivered win over a later error: if the third of three copies fails, the
  // result is 16, and only a failure on the first gives the error code.
  return done ? done : err;
}

ssize_t msr_write(struct file *file, const char __user *buf, size_t count, loff_t *pos) {
  u32 reg = (u32)*pos;
  // The filter runs once per call, ahead of the length check, so with writes off even a
  // zero-length write gets -EPERM.
  int err = filter_write(reg);
  if (err) return err;
  if (count % 8) return -EINVAL;
  ssize_t done = 0;
  for (; count; count -= 8) {
    u64 value;
    if (_copy_from_user(&value, buf + done, 8)) {
      err = -EFAULT;
      break;
    }
    // Set before the write, so the mark is there even if the new value upsets the machine at once.
    add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_STILL_OK);
    err = msr_write_safe(reg, &value);
    if (err) break;
    done += 8;
  }
  return done ? done : err;
}

long msr_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  u32 __user *uregs = (u32 __user *)arg;
  u32 regs[MSR_REG_WORDS];
  int err;
  switch (cmd) {
  case MSR_IOCTL_READ_REGS:
    // The ioctl path doesn't pass through the read and write calls, so the open mode is checked
    // here for each command.
    if (!(file->f_mode & FM_READ)) return -EBADF;
    if (_copy_from_user(regs, uregs, sizeof(regs))) return -EFAULT;
    err = rdmsr_safe_regs(regs);
    if (err) return err;
    return _copy_to_user(uregs, regs, sizeof(regs)) ? -EFAULT : 0;
  case MSR_IOCTL_WRITE_REGS:
    if (!(file->f_mode & FM_WRITE)) return -EBADF;
    if (_copy_from_user(regs, uregs, sizeof(regs))) return -EFAULT;
    // regs is the kernel's copy, so the number filtered here is the number that gets written.
    err = filter_write(regs[MSR_REG_CX]);
    if (err) return err;
    add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_STILL_OK);
    err = wrmsr_safe_regs(regs);
    if (err) return err;
    return _copy_to_user(uregs, regs, sizeof(regs)) ? -EFAULT : 0;
  default: return -ENOTTY;
  }
}

int msr_open(struct inode *inode, struct file *file) {
  if (!capable(CAP_SYS_RAWIO)) return -EPERM;
  // Only minor 0 exists, matching the single minor that msr_init registers.
  if (MINOR(inode->i_rdev) != 0) return -ENXIO;
  if (!boot_cpu_has(X86_FEATURE_MSR)) return -EIO;
  return 0;
}

const struct file_ops msr_file_ops = {
    .llseek = no_seek_end_llseek,
    .read = msr_read,
    .write = msr_write,
    .ioctl = msr_ioctl,
    .ioctl_32bit = msr_ioctl,
    .open = msr_open,
};

char *msr_devnode(struct device *dev, u16 *mode) {
  // Turns minor 0 into the node path "cpu/0/msr"; the string is allocated and the driver core
  // frees it.
  return kasprintf(GFP_KERNEL, "cpu/%u/msr", MINOR(dev->devt));
}

int msr_device_create(unsigned int cpu) {
  struct device *dev = device_create(msr_class, nullptr, MKDEV(MSR_MAJOR, cpu), nullptr, "msr%d", cpu);
  return IS_ERR(dev) ? (int)PTR_ERR(dev) : 0;
}

int msr_device_destroy(unsigned int cpu) {
  device_destroy(msr_class, MKDEV(MSR_MAJOR, cpu));
  return 0;
}

int msr_allow_writes_set(const char *val, const struct kernel_param *kp) {
  char buf[16];
  strscpy(buf, val ? val : "", sizeof(buf));
  // Trimming drops the newline that echo adds, so "on\n" matches "on"; any unknown word selects
  // the default mode without an error.
  const char *s = strim(buf);
  if (!strcmp(s, "on")) msr_allow_writes = MSR_WRITES_ON;
  else if (!strcmp(s, "off")) msr_allow_writes = MSR_WRITES_OFF;
  else msr_allow_writes = MSR_WRITES_DEFAULT;
  return 0;
}

int msr_allow_writes_get(char *buffer, const struct kernel_param *kp) {
  static const char *const names[] = {"on", "off", "default"};
  unsigned int v = (unsigned int)msr_allow_writes;
  // The names stand in the order of the mode values, and a value out of range prints as "default".
  return sprintf(buffer, "%s\n", names[v < 3 ? v : 2]);
}

const struct param_ops_table allow_writes_ops = {
    .flags = 0,
    .set = msr_allow_writes_set,
    .get = msr_allow_writes_get,
    .free = nullptr,
};

} // namespace

#undef MODULE_PARAM_PREFIX
// Fixes the parameter's name as "msr.allow_writes", whatever prefix the build would give it.
#define MODULE_PARAM_PREFIX "msr."
module_param_cb(allow_writes, &allow_writes_ops, nullptr, 0600);

static int __init msr_init(void) {
  if (__register_chrdev(MSR_MAJOR, 0, 1, "cpu/msr", &msr_file_ops)) {
    pr_err("msr: unable to get major %d for msr\n", MSR_MAJOR);
    return -EBUSY;
  }
  msr_class = class_create(nullptr, "msr");
  if (IS_ERR(msr_class)) {
    int err = (int)PTR_ERR(msr_class);
    __unregister_chrdev(MSR_MAJOR, 0, 1, "cpu/msr");
    return err;
  }
  // Must be set before the hotplug state below, which calls msr_device_create at once for a
  // processor already online.
  msr_class->devnode = msr_devnode;
  int state = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "x86/msr:online", true, msr_device_create,
                                  msr_device_destroy, false);
  // A dynamic state returns its positive slot number on success, so only a negative value is a
  // failure.
  if (state < 0) {
    class_destroy(msr_class);
    __unregister_chrdev(MSR_MAJOR, 0, 1, "cpu/msr");
    return state;
  }
  msr_hp_state = state;
  return 0;
}
device_initcall(msr_init);
