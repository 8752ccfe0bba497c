// /sys/firmware/dmi/tables: the raw SMBIOS entry point and structure table,
// as tools that decode the table themselves read them.
#include "nolvo/dmi.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/io.h"
#include "nolvo/kobject.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"

// Publishes the firmware's entry point and structure table as two binary files. At start-up
// dmi_tables_init takes a description of the table, creates the dmi and tables directories, maps
// the table and gives each attribute a pointer and a size, which raw_read then relies on. The
// mapping is kept after success because reads copy straight from it.
struct kobject *dmi_kobj;
static struct kobject *tables_kobj;
static struct dmi_table_view view;
static const u8 *table_copy;

// Both files copy from a buffer of their own size; the sysfs layer bounds
// offset and count by it.
static ssize_t raw_read(struct file *, struct kobject *, struct sysfs_bin_attribute *attr, char *buf, loff_t off,
                        size_t count) {
  memcpy(buf, (const u8 *)attr->private_data + off, count);
  return (ssize_t)count;
}

static struct sysfs_bin_attribute entry_point_attr = {{"smbios_entry_point", 0400}, 0, nullptr, raw_read,
                                                      nullptr, nullptr};
static struct sysfs_bin_attribute table_attr = {{"DMI", 0400}, 0, nullptr, raw_read, nullptr, nullptr};

static int dmi_tables_init(void) {
  if (!dmi_available()) return 0;
  int ret = -ENOMEM;
  dmi_table_describe(&view);
  dmi_kobj = kobject_create_and_add("dmi", firmware_kobj);
  if (!dmi_kobj) goto fail;
  tables_kobj = kobject_create_and_add("tables", dmi_kobj);
  if (!tables_kobj) goto fail;
  table_copy = (const u8 *)memremap(view.base, view.len, MEMREMAP_WB);
  if (!table_copy) goto fail_tables;
  // Size and pointer are set before the file is created, as a read may follow at once.
  entry_point_attr.size = view.entry_point_size;
  entry_point_attr.private_data = (void *)view.entry_point;
  ret = sysfs_create_bin_file(tables_kobj, &entry_point_attr);
  if (ret) goto fail_unmap;
  table_attr.size = view.len;
  table_attr.private_data = (void *)table_copy;
  ret = sysfs_create_bin_file(tables_kobj, &table_attr);
  if (ret) goto fail_entry;
  return 0;
fail_entry:
  sysfs_remove_bin_file(tables_kobj, &entry_point_attr);
fail_unmap:
  memunmap((void *)table_copy);
  table_copy = nullptr;
fail_tables:
  kobject_put(tables_kobj);
  tables_kobj = nullptr;
// The labels above undo the steps in reverse order. A dmi_kobj that was created stays, so
// dmi_sysfs_init can still build its entries below it.
fail:
  pr_err("dmi: Firmware registration failed.\n");
  return ret;
}
arch_initcall(dmi_tables_init);
