// /sys/firmware/dmi/entries: one directory per structure of the SMBIOS
// table with its header fields and raw bytes, and for system event log
// structures the log's parameters and the log itself, read through the
// access method the structure names.
#include "dmi_sysfs.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/io.h"
#include "nolvo/kobject.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/x86/io.h"

namespace {

// Turns the structures that a walk of the SMBIOS table delivers into kobjects named type-instance,
// with an extra child directory of log files for type 15. dmi_entries_create walks the table with
// add_one, which copies the header and hands out the position and instance numbers. The header
// files answer from that copy, while raw and the log files walk the live table again through
// entry_find, which picks the structure by type and instance and passes it to a callback.
// dmi_entries_remove drops the references, and the release functions free the records.
struct dmi_sysfs_entry {
  struct dmi_header dh;
  struct kobject kobj;
  int instance;
  int position;
  struct list_head list;
  struct kobject *child;
};

// The list head points to itself from the start, because dmi_entries_create adds to the list
// without initialising it.
struct dmi_entries boot_entries = {nullptr, LIST_HEAD_INIT(boot_entries.list)};
DEFINE_SPINLOCK(dmi_sel_io_lock);

struct dmi_sysfs_entry *to_entry(struct kobject *kobj) { return container_of(kobj, struct dmi_sysfs_entry, kobj); }

// ---- finding the live structure -------------------------------------------------------------------

struct find_state {
  const struct dmi_sysfs_entry *entry;
  int seen;
  bool found;
  ssize_t ret;
  ssize_t (*fn)(const struct dmi_header *dh, void *priv);
  void *priv;
};

void find_one(const struct dmi_header *dh, void *p) {
  struct find_state *st = (struct find_state *)p;
  // The callback returns nothing and so cannot end the walk early; found keeps fn from running
  // again after the hit.
  if (st->found || dh->type != st->entry->dh.type) return;
  // For directory 17-2 the first two type 17 structures see 0 and 1 and are passed over; the third
  // sees 2 and goes to fn.
  if (st->seen++ != st->entry->instance) return;
  st->found = true;
  st->ret = st->fn(dh, st->priv);
}

ssize_t entry_find(const struct dmi_sysfs_entry *entry, ssize_t (*fn)(const struct dmi_header *, void *),
                   void *priv) {
  struct find_state st = {entry, 0, false, 0, fn, priv};
  // A failed walk gives -EINVAL whatever its own error was; a completed walk without the structure
  // gives -EIO.
  if (dmi_walk(find_one, &st)) return -EINVAL;
  return st.found ? st.ret : -EIO;
}

}  // namespace

size_t dmi_entry_length(const struct dmi_header *dh) {
  // The strings follow the formatted area, and the scan stops at two NULs in a row, so the
  // structure must be known to end in such a pair. With length 19 and the strings DIMM and BANK
  // the result is 19 + 10 + 1 = 30.
  const char *p = (const char *)dh + dh->length;
  while (p[0] || p[1]) p++;
  return (size_t)(p + 2 - (const char *)dh);
}

namespace {

// ---- the header files -----------------------------------------------------------------------------

#define ENTRY_ATTR(name, expr)                                                                          \
  ssize_t name##_show(struct kobject *kobj, struct kobject_attribute *, char *buf) {                 \
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;                                                      \
    const struct dmi_sysfs_entry *e = to_entry(kobj);                                                 \
    return sysfs_emit(buf, "%d\n", (int)(expr));                                                      \
  }                                                                                                   \
  struct kobject_attribute name##_attr = {{#name, 0400}, name##_show, nullptr};

// These show functions read the header copied by add_one and do no walk, so they still answer once
// the structure has left the table. The capability is checked on each read, on top of the 0400
// mode.
ENTRY_ATTR(type, e->dh.type)
ENTRY_ATTR(instance, e->instance)
ENTRY_ATTR(position, e->position)
ENTRY_ATTR(handle, e->dh.handle)
ENTRY_ATTR(length, e->dh.length)

struct sysfs_attribute *entry_attrs[] = {&type_attr.attr,   &instance_attr.attr, &position_attr.attr,
                                         &handle_attr.attr, &length_attr.attr,   nullptr};
struct sysfs_attribute_group entry_group = {nullptr, nullptr, nullptr, entry_attrs, nullptr};
const struct sysfs_attribute_group *entry_groups[] = {&entry_group, nullptr};

void entry_release(struct kobject *kobj) {
  struct dmi_sysfs_entry *e = to_entry(kobj);
  // Also runs for an entry whose registration failed before it joined the set; add_one points the
  // list head to itself first, which makes the unlink harmless.
  list_del(&e->list);
  kfree(e);
}
const struct kobject_kind entry_kind = {entry_release, &kobj_sysfs_ops, nullptr, entry_groups, nullptr, nullptr,
                                        nullptr};

// ---- raw ------------------------------------------------------------------------------------------

struct copy_args {
  char *buf;
  loff_t off;
  size_t count;
};

ssize_t copy_range(const u8 *src, size_t len, const struct copy_args *a) {
  // An offset at or past the end reads as 0 bytes, the end of the file. The test also keeps the
  // subtraction below from wrapping.
  if (a->off < 0 || (u64)a->off >= len) return 0;
  // For a 30-byte structure read at offset 19 into 512 bytes, this is min(512, 11) = 11.
  size_t n = min(a->count, len - (size_t)a->off);
  memcpy(a->buf, src + a->off, n);
  return (ssize_t)n;
}

ssize_t raw_one(const struct dmi_header *dh, void *p) {
  return copy_range((const u8 *)dh, dmi_entry_length(dh), (const struct copy_args *)p);
}

ssize_t raw_read(struct file *, struct kobject *kobj, struct sysfs_bin_attribute *, char *buf, loff_t off,
                 size_t count) {
  struct copy_args a = {buf, off, count};
  return entry_find(to_entry(kobj), raw_one, &a);
}
// One attribute object is shared by the entries, so it carries no length; copy_range bounds each
// read by the structure found.
struct sysfs_bin_attribute raw_attr = {{"raw", 0400}, 0, nullptr, raw_read, nullptr, nullptr};

// ---- the system event log ---------------------------------------------------------------------------

struct sel_child {
  struct kobject kobj;
  struct dmi_sysfs_entry *entry;
};
struct dmi_sysfs_entry *child_entry(struct kobject *kobj) { return container_of(kobj, struct sel_child, kobj)->entry; }

u32 field_at(const u8 *d, u32 off, u32 size) {
  u32 v = 0;
  // The lowest byte comes first: 02 01 gives 0x0102. The cast precedes the shift because a byte of
  // 0x80 or more moved up by 24 does not fit an int. size must not exceed 4.
  for (u32 i = 0; i < size; i++) v |= (u32)d[off + i] << (8 * i);
  return v;
}

struct sel_field_args {
  u32 off, size;
  char *buf;
};

ssize_t sel_field_one(const struct dmi_header *dh, void *p) {
  const struct sel_field_args *a = (const struct sel_field_args *)p;
  // The last field is the byte at 0x16, so 23 bytes must be there before field_at runs.
  if (dmi_entry_length(dh) <= DMI_SEL_MIN_LENGTH) return -EIO;
  return sysfs_emit(a->buf, "%u\n", field_at((const u8 *)dh, a->off, a->size));
}

#define SEL_ATTR(name, off, size)                                                                  \
  ssize_t sel_##name##_show(struct kobject *kobj, struct kobject_attribute *, char *buf) {       \
    struct sel_field_args a = {off, size, buf};                                                  \
    return entry_find(child_entry(kobj), sel_field_one, &a);                                     \
  }                                                                                              \
  struct kobject_attribute sel_##name##_attr = {{#name, 0400}, sel_##name##_show, nullptr};

// Offsets count from the start of the structure, header included. Each read walks the live table,
// so a changed token or status shows at once.
SEL_ATTR(area_length, 0x04, 2)
SEL_ATTR(header_start_offset, 0x06, 2)
SEL_ATTR(data_start_offset, 0x08, 2)
SEL_ATTR(access_method, 0x0a, 1)
SEL_ATTR(status, 0x0b, 1)
SEL_ATTR(change_token, 0x0c, 4)
SEL_ATTR(access_method_address, 0x10, 4)
SEL_ATTR(header_format, 0x14, 1)
SEL_ATTR(type_descriptors_supported_count, 0x15, 1)
SEL_ATTR(per_log_type_descriptor_length, 0x16, 1)

struct sysfs_attribute *sel_attrs[] = {
    &sel_area_length_attr.attr,    &sel_header_start_offset_attr.attr,
    &sel_data_start_offset_attr.attr, &sel_access_method_attr.attr,
    &sel_status_attr.attr,         &sel_change_token_attr.attr,
    &sel_access_method_address_attr.attr, &sel_header_format_attr.attr,
    &sel_type_descriptors_supported_count_attr.attr, &sel_per_log_type_descriptor_length_attr.attr,
    nullptr,
};
struct sysfs_attribute_group sel_group = {nullptr, nullptr, nullptr, sel_attrs, nullptr};
const struct sysfs_attribute_group *sel_groups[] = {&sel_group, nullptr};

void sel_release(struct kobject *kobj) { kfree(container_of(kobj, struct sel_child, kobj)); }
const struct kobject_kind sel_kind = {sel_release, &kobj_sysfs_ops, nullptr, sel_groups, nullptr, nullptr, nullptr};

}  // namespace

static u8 hw_inb(u16 port) { return inb(port); }
static void hw_outb(u8 v, u16 port) { outb(v, port); }
static void hw_outw(u16 v, u16 port) { outw(v, port); }
const struct dmi_sel_port_ops dmi_sel_hw_ports = {hw_inb, hw_outb, hw_outw};
// Log reads take their port accesses from this pointer, which lets t_entries put a mock in place
// and restore the hardware table afterwards.
const struct dmi_sel_port_ops *dmi_sel_ports = &dmi_sel_hw_ports;

ssize_t dmi_sel_raw_read(const struct dmi_header *dh, char *buf, loff_t off, size_t count) {
  if (dmi_entry_length(dh) <= DMI_SEL_MIN_LENGTH) return -EIO;
  const u8 *d = (const u8 *)dh;
  u32 area_length = field_at(d, 0x04, 2);
  u8 method = d[0x0a];
  u32 addr = field_at(d, 0x10, 4);
  if (off < 0) return -EINVAL;
  size_t wrote = 0;
  switch (method) {
    case 3: {
      // The address is physical memory here. The area is mapped for this one read and unmapped
      // before the return, even when off lies past its end and nothing is copied.
      u8 *log = (u8 *)memremap(addr, area_length, MEMREMAP_WB);
      if (!log) return -EIO;
      for (u64 pos = (u64)off; pos < area_length && wrote < count; pos++) buf[wrote++] = (char)log[pos];
      memunmap(log);
      return (ssize_t)wrote;
    }
    case 0:
    case 1:
    case 2: {
      // The low half of the address is the index port and the high half the data port: 0x01010100
      // gives index 0x100 and data 0x101.
      u16 index = (u16)addr, data = (u16)(addr >> 16);
      for (u64 pos = (u64)off; pos < area_length && wrote < count; pos++) {
        unsigned long flags;
        // Writing the index and reading the data form one transaction; another reader in between
        // would move the index and this one would get the wrong byte. The lock is released between
        // bytes.
        spin_lock_irqsave(&dmi_sel_io_lock, flags);
        if (method == 0) {
          dmi_sel_ports->outb((u8)pos, index);
        } else if (method == 1) {
          dmi_sel_ports->outb((u8)pos, index);
          // The high byte of the index goes to the next port: position 0x101 writes 1 to both.
          dmi_sel_ports->outb((u8)(pos >> 8), (u16)(index + 1));
        } else {
          dmi_sel_ports->outw((u16)pos, index);
        }
        buf[wrote++] = (char)dmi_sel_ports->inb(data);
        spin_unlock_irqrestore(&dmi_sel_io_lock, flags);
      }
      return (ssize_t)wrote;
    }
    case 4:
      pr_info("dmi-sysfs: GPNV support missing.\n");
      return -EIO;
    default:
      pr_info("dmi-sysfs: Unknown access method %02x\n", method);
      return -EIO;
  }
}

namespace {

ssize_t sel_raw_one(const struct dmi_header *dh, void *p) {
  const struct copy_args *a = (const struct copy_args *)p;
  return dmi_sel_raw_read(dh, a->buf, a->off, a->count);
}

ssize_t sel_raw_read(struct file *, struct kobject *kobj, struct sysfs_bin_attribute *, char *buf, loff_t off,
                     size_t count) {
  struct copy_args a = {buf, off, count};
  return entry_find(child_entry(kobj), sel_raw_one, &a);
}
struct sysfs_bin_attribute sel_raw_attr = {{"raw_event_log", 0400}, 0, nullptr, sel_raw_read, nullptr, nullptr};

// ---- building the directories -------------------------------------------------------------------------

struct build_state {
  struct dmi_entries *set;
  // One counter for each value of the type byte. They must start at zero, which the kzalloc in
  // dmi_entries_create provides.
  int instances[256];
  int position;
  int ret;
};

int add_sel_child(struct dmi_sysfs_entry *e) {
  struct sel_child *c = (struct sel_child *)kzalloc(sizeof(*c), GFP_KERNEL);
  if (!c) return -ENOMEM;
  c->entry = e;
  int ret = kobject_init_and_add(&c->kobj, &sel_kind, &e->kobj, "system_event_log");
  if (ret) {
    // A failed kobject_init_and_add still leaves a reference to drop, so the record is freed
    // through sel_release and not directly.
    kobject_put(&c->kobj);
    return ret;
  }
  // Stored before the log file is created, so that release_entry also drops the child if that step
  // fails.
  e->child = &c->kobj;
  return sysfs_create_bin_file(&c->kobj, &sel_raw_attr);
}

void release_entry(struct dmi_sysfs_entry *e) {
  if (e->child) kobject_put(e->child);
  kobject_put(&e->kobj);
}

void add_one(const struct dmi_header *dh, void *p) {
  struct build_state *st = (struct build_state *)p;
  // After the first error the rest of the walk does nothing, and that error is the one reported.
  if (st->ret) return;
  struct dmi_sysfs_entry *e = (struct dmi_sysfs_entry *)kzalloc(sizeof(*e), GFP_KERNEL);
  if (!e) {
    st->ret = -ENOMEM;
    return;
  }
  e->dh = *dh;
  // Numbers follow table order: with two other structures in front, the third of type 17 gets
  // position 4 and instance 2.
  e->position = st->position++;
  e->instance = st->instances[dh->type]++;
  INIT_LIST_HEAD(&e->list);
  e->kobj.kset = st->set->kset;
  int ret = kobject_init_and_add(&e->kobj, &entry_kind, nullptr, "%d-%d", dh->type, e->instance);
  if (ret) {
    kobject_put(&e->kobj);
    st->ret = ret;
    return;
  }
  list_add_tail(&e->list, &st->set->list);
  if (dh->type == 15) ret = add_sel_child(e);
  if (!ret) ret = sysfs_create_bin_file(&e->kobj, &raw_attr);
  if (ret) {
    // The release unlinks the entry, so the later dmi_entries_remove does not meet it again.
    release_entry(e);
    st->ret = ret;
  }
}

}  // namespace

int dmi_entries_create(struct kobject *parent, struct dmi_entries *set) {
  set->kset = kset_create_and_add("entries", nullptr, parent);
  if (!set->kset) return -ENOMEM;
  struct build_state *st = (struct build_state *)kzalloc(sizeof(*st), GFP_KERNEL);
  int ret = -ENOMEM;
  if (st) {
    st->set = set;
    ret = dmi_walk(add_one, st);
    if (!ret) ret = st->ret;
  }
  kfree(st);
  // Entries built before the error are on the list, so the normal teardown clears a half-built set
  // as well.
  if (ret) dmi_entries_remove(set);
  return ret;
}

void dmi_entries_remove(struct dmi_entries *set) {
  struct dmi_sysfs_entry *e, *n;
  // release_entry can free e, so the next entry has to be fetched beforehand.
  list_for_each_entry_safe(e, n, &set->list, list) release_entry(e);
  kset_unregister(set->kset);
  set->kset = nullptr;
}

static int dmi_sysfs_init(void) {
  if (!dmi_kobj) return -ENODATA;
  return dmi_entries_create(dmi_kobj, &boot_entries);
}
// This level runs after arch_initcall, where dmi_tables_init creates dmi_kobj.
fs_initcall(dmi_sysfs_init);
