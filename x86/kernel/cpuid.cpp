// The CPUID device, /dev/cpu/N/cpuid (major 203): each 16-byte read runs
// the leaf in the position's low half with the sub-leaf in its high half
// and moves the position on by one.
#include "nolvo/kernel.h"
#include "nolvo/cdev.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/kdev_t.h"
#include "nolvo/printk.h"
#include "nolvo/read_write.h"
#include "nolvo/slab.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/processor.h"

#define CPUID_MAJOR 203

namespace {

struct device_class *cpuid_class;

ssize_t cpuid_read(struct file *file, char __user *buf, size_t count, loff_t *pos) {
  if (count % 16) return -EINVAL;
  ssize_t done = 0;
  for (; count; count -= 16) {
    u64 p = (u64)*pos;
    u32 regs[4];
    // The one processor is the device's: the leaf runs right here.
    cpuid_count((u32)p, (u32)(p >> 32), &regs[0], &regs[1], &regs[2], &regs[3]);
    if (_copy_to_user(buf + done, regs, 16)) return done ? done : -EFAULT;
    done += 16;
    *pos = (loff_t)(p + 1);
  }
  return done;
}

int cpuid_open(struct inode *inode, struct file *file) {
  if (MINOR(inode->i_rdev) != 0) return -ENXIO;
  if (boot_cpu_data.cpuid_level < 0) return -EIO;
  return 0;
}

const struct file_ops cpuid_file_ops = {
    .llseek = no_seek_end_llseek,
    .read = cpuid_read,
    .open = cpuid_open,
};

char *cpuid_devnode(struct device *dev, u16 *mode) {
  return kasprintf(GFP_KERNEL, "cpu/%u/cpuid", MINOR(dev->devt));
}

int cpuid_device_create(unsigned int cpu) {
  struct device *dev = device_create(cpuid_class, nullptr, MKDEV(CPUID_MAJOR, cpu), nullptr, "cpu%d", cpu);
  return IS_ERR(dev) ? (int)PTR_ERR(dev) : 0;
}

int cpuid_device_destroy(unsigned int cpu) {
  device_destroy(cpuid_class, MKDEV(CPUID_MAJOR, cpu));
  return 0;
}

} // namespace

static int __init cpuid_init(void) {
  if (__register_chrdev(CPUID_MAJOR, 0, 1, "cpu/cpuid", &cpuid_file_ops)) {
    pr_err("cpuid: unable to get major %d for cpuid\n", CPUID_MAJOR);
    return -EBUSY;
  }
  cpuid_class = class_create(nullptr, "cpuid");
  if (IS_ERR(cpuid_class)) {
    int err = (int)PTR_ERR(cpuid_class);
    __unregister_chrdev(CPUID_MAJOR, 0, 1, "cpu/cpuid");
    return err;
  }
  cpuid_class->devnode = cpuid_devnode;
  int state = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "x86/cpuid:online", true, cpuid_device_create,
                                  cpuid_device_destroy, false);
  if (state < 0) {
    class_destroy(cpuid_class);
    __unregister_chrdev(CPUID_MAJOR, 0, 1, "cpu/cpuid");
    return state;
  }
  return 0;
}
device_initcall(cpuid_init);
