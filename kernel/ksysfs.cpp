// /sys/kernel: the directory other parts hang their attributes in.
#include "nolvo/kernel.h"
#include "nolvo/init.h"
#include "nolvo/kobject.h"
#include "nolvo/printk.h"

struct kobject *kernel_kobj;

// Smallest form: only the directory; its own attributes come with the /sys/kernel attributes.
static int __init ksysfs_setup(void) {
  kernel_kobj = kobject_create_and_add("kernel", nullptr);
  if (!kernel_kobj) pr_warn("ksysfs: cannot create /sys/kernel\n");
  return kernel_kobj ? 0 : -ENOMEM;
}
core_initcall(ksysfs_setup);
