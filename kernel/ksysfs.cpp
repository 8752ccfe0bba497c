// /sys/kernel: the directory other parts hang their attributes in, with the
// kernel's own files (uevent helper and sequence number, file
// capabilities, kexec and crash-kernel state, the crash-dump information
// note) and the binary "notes" file, the image's own ELF notes.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/crash_core.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kobject.h"
#include "nolvo/kstrtox.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"

// Creates /sys/kernel and fills it with small text attributes and one binary file. Reads format
// current kernel state into the buffer sysfs supplies; two attributes also accept writes, which
// change the uevent helper path or shrink the crash region. ksysfs_setup publishes the directory
// through kernel_kobj, which stays null if set-up fails.
struct kobject *kernel_kobj;

extern "C" const char __start_notes[], __stop_notes[];

static ssize_t fscaps_show(struct kobject *, struct kobject_attribute *, char *buf) {
  return sysfs_emit(buf, "%d\n", file_capabilities_on ? 1 : 0);
}

static ssize_t uevent_seqnum_show(struct kobject *, struct kobject_attribute *, char *buf) {
  return sysfs_emit(buf, "%llu\n", (unsigned long long)uevent_seqnum);
}

static ssize_t uevent_helper_show(struct kobject *, struct kobject_attribute *, char *buf) {
  return sysfs_emit(buf, "%s\n", uevent_helper);
}

// The new helper path: at most 255 bytes, one trailing newline dropped.
static ssize_t uevent_helper_store(struct kobject *, struct kobject_attribute *, const char *buf, size_t count) {
  // Counts the terminator too, so an oversized path is refused whole and the old one stays.
  if (count + 1 > UEVENT_HELPER_PATH_LEN) return -ENOENT;
  memcpy(uevent_helper, buf, count);
  uevent_helper[count] = '\0';
  // Writing "/a\n" gives count 3: the terminator goes to index 3, then the newline at index 2 is
  // cleared. The count test keeps an empty write from indexing before the array.
  if (count && uevent_helper[count - 1] == '\n') uevent_helper[count - 1] = '\0';
  // Reports the dropped newline as consumed too, or the writer would see a short write and send
  // the rest again.
  return (ssize_t)count;
}

static ssize_t kexec_loaded_show(struct kobject *, struct kobject_attribute *, char *buf) {
  return sysfs_emit(buf, "%d\n", kexec_image_loaded() ? 1 : 0);
}

static ssize_t kexec_crash_loaded_show(struct kobject *, struct kobject_attribute *, char *buf) {
  return sysfs_emit(buf, "%d\n", kexec_crash_loaded() ? 1 : 0);
}

static ssize_t kexec_crash_size_show(struct kobject *, struct kobject_attribute *, char *buf) {
  return sysfs_emit(buf, "%zu\n", crash_region_size());
}

static ssize_t kexec_crash_size_store(struct kobject *, struct kobject_attribute *, const char *buf, size_t count) {
  unsigned long size;
  // Base 0 takes the base from the prefix, so "4096" and "0x1000" mean the same size. Every parse
  // failure, overflow included, becomes -EINVAL.
  if (kstrtoul(buf, 0, &size)) return -EINVAL;
  int ret = crash_region_shrink(size);
  // A successful shrink returns the bytes consumed, as sysfs expects, not the new size.
  return ret < 0 ? ret : (ssize_t)count;
}

static ssize_t vmcoreinfo_show(struct kobject *, struct kobject_attribute *, char *buf) {
  phys_addr_t addr = paddr_vmcoreinfo_note();
  // The %pa format takes a pointer to the address, hence the local variable. The size follows in
  // hex without a 0x prefix.
  return sysfs_emit(buf, "%pa %x\n", &addr, (unsigned int)VMCOREINFO_NOTE_SIZE);
}

static struct kobject_attribute fscaps_attr = {{"fscaps", 0444}, fscaps_show, nullptr};
static struct kobject_attribute uevent_seqnum_attr = {{"uevent_seqnum", 0444}, uevent_seqnum_show, nullptr};
static struct kobject_attribute uevent_helper_attr = {{"uevent_helper", 0644}, uevent_helper_show,
                                                      uevent_helper_store};
static struct kobject_attribute kexec_loaded_attr = {{"kexec_loaded", 0444}, kexec_loaded_show, nullptr};
static struct kobject_attribute kexec_crash_loaded_attr = {{"kexec_crash_loaded", 0444}, kexec_crash_loaded_show,
                                                           nullptr};
static struct kobject_attribute kexec_crash_size_attr = {{"kexec_crash_size", 0644}, kexec_crash_size_show,
                                                         kexec_crash_size_store};
static struct kobject_attribute vmcoreinfo_attr = {{"vmcoreinfo", 0444}, vmcoreinfo_show, nullptr};

// The null entry ends the list; a new attribute must go before it.
static struct sysfs_attribute *kernel_attrs[] = {
    &fscaps_attr.attr,          &uevent_seqnum_attr.attr,      &uevent_helper_attr.attr,
    &kexec_loaded_attr.attr,    &kexec_crash_loaded_attr.attr, &kexec_crash_size_attr.attr,
    &vmcoreinfo_attr.attr,      nullptr,
};

static const struct sysfs_attribute_group kernel_attr_group = {nullptr, nullptr, nullptr, kernel_attrs, nullptr};

// The notes section, read at any offset (the file's size bounds the read).
static ssize_t notes_read(struct file *, struct kobject *, struct sysfs_bin_attribute *, char *buf, loff_t off,
                          size_t count) {
  size_t size = (size_t)(__stop_notes - __start_notes);
  // Rejecting offsets at or past the end first keeps the subtraction below from wrapping;
  // returning 0 signals end of file.
  if (off < 0 || (u64)off >= size) return 0;
  // With 100 bytes of notes, a read of 4096 at offset 90 is cut to 10.
  if (count > size - (size_t)off) count = size - (size_t)off;
  memcpy(buf, __start_notes + off, count);
  return (ssize_t)count;
}

// The size of 0 is a placeholder until ksysfs_setup computes it from the section's bounds.
static struct sysfs_bin_attribute notes_attr = {{"notes", 0444}, 0, nullptr, notes_read, nullptr, nullptr};

static int __init ksysfs_setup(void) {
  kernel_kobj = kobject_create_and_add("kernel", nullptr);
  if (!kernel_kobj) goto fail;
  if (sysfs_create_group(kernel_kobj, &kernel_attr_group)) goto put;
  // Must be set before the file is created, because sysfs takes the file's size from it. An image
  // without notes gets no file, and that is not an error.
  notes_attr.size = __stop_notes - __start_notes;
  if (notes_attr.size && sysfs_create_bin_file(kernel_kobj, &notes_attr)) goto group;
  return 0;

// The labels fall through, undoing the completed steps in reverse order.
group:
  sysfs_remove_group(kernel_kobj, &kernel_attr_group);
put:
  kobject_put(kernel_kobj);
  // Cleared after the reference is dropped, so that other users of the global do not follow a
  // stale pointer.
  kernel_kobj = nullptr;
fail:
  pr_warn("ksysfs: cannot create /sys/kernel\n");
  // Every failure is reported as -ENOMEM, whatever the failing call returned.
  return -ENOMEM;
}
// Core initcalls run ahead of the later initcall levels, so code there can already hang its
// entries under kernel_kobj.
core_initcall(ksysfs_setup);
