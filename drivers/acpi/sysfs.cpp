// The files of /sys/firmware/acpi: the raw tables (boot tables in
// "tables", later ones in "tables/dynamic", the BERT region in
// "tables/data"), the event counters and GPE controls of "interrupts", the
// hot-plug profiles, "pm_profile" and "force_remove"; the "acpi_mask_gpe="
// option and the "acpi." parameters of the interpreter.
#define MODULE_PARAM_PREFIX "acpi."
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_event.h"
#include "nolvo/errno.h"
#include "nolvo/kobject.h"
#include "nolvo/kstrtox.h"
#include "nolvo/libfs.h"
#include "nolvo/moduleparam.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"

// ---- parameters ----------------------------------------------------------------------------------

static int param_get_acpica_version(char *buffer, const struct kernel_param *) {
  // The `%x` conversion prints the constant's hex digits as they stand, so the file reads 20200925
  // and not its decimal value.
  return sprintf(buffer, "%x\n", 0x20200925u);
}
static const struct param_ops_table param_ops_acpica_version = {0, nullptr, param_get_acpica_version, nullptr};
module_param_cb(acpica_version, &param_ops_acpica_version, nullptr, 0444);

// Values stored into the AML Debug object are printed when set.
u8 acpi_gbl_enable_aml_debug_object;
module_param_named(aml_debug_output, acpi_gbl_enable_aml_debug_object, byte, 0644);

// ---- tables --------------------------------------------------------------------------------------

struct acpi_table_attr {
  struct sysfs_bin_attribute attr;
  // Four bytes with no terminating null, so code here compares and copies it with an explicit
  // length of 4 and prints it with `%4.4s`.
  char name[4];  // the signature
  int instance;  // from 1
  // Room for the signature, an instance number of up to three digits and the null, 8 bytes at
  // most, which holds because instances above 999 are refused.
  char filename[9];
  struct list_head node;
};

struct acpi_data_attr {
  struct sysfs_bin_attribute attr;
  u64 addr;
};

// Holds the entries for boot and dynamic tables alike, so both share one run of instance numbers
// for each signature.
static LIST_HEAD(acpi_table_attr_list);
// These stay null until acpi_sysfs_init creates the directories. The table handler and the
// hot-plug code test their pointer before using it.
static struct kobject *tables_kobj, *tables_data_kobj, *dynamic_tables_kobj, *hotplug_kobj;

static ssize_t acpi_table_show(struct file *, struct kobject *, struct sysfs_bin_attribute *bin_attr, char *buf,
                               loff_t off, size_t count) {
  // The entry keeps no pointer to the table. Each read looks it up again by signature and
  // instance, and the reference from acpi_get_table is held until the copy is done.
  struct acpi_table_attr *ta = container_of(bin_attr, struct acpi_table_attr, attr);
  struct acpi_table_header *table;
  if (acpi_get_table(ta->name, (u32)ta->instance, &table)) return -ENODEV;
  // This helper clips the request to the table's length and returns 0 at or past the end, so no
  // range checks are needed here.
  ssize_t r = memory_read_from_buffer(buf, count, &off, table, table->length);
  acpi_put_table(table);
  return r;
}

// Numbers the table, names its file and creates it. The caller puts the entry on
// acpi_table_attr_list only after success, so a failed attempt uses up no instance number, and the
// caller frees the entry on failure.
static int acpi_table_attr_init(struct kobject *tables_obj, struct acpi_table_attr *ta,
                                const struct acpi_table_header *header) {
  memcpy(ta->name, header->signature, 4);
  int instance = 0;
  struct acpi_table_attr *a;
  // Takes the highest instance already listed for this signature; with none listed it stays 0 and
  // the table becomes instance 1.
  list_for_each_entry(a, &acpi_table_attr_list, node) if (!memcmp(a->name, ta->name, 4) && a->instance > instance)
      instance = a->instance;
  ta->instance = instance + 1;
  if (ta->instance > 999) {
    pr_warn("ACPI: %4.4s: too many table instances\n", ta->name);
    return -ERANGE;
  }
  memcpy(ta->filename, ta->name, 4);
  ta->filename[4] = 0;
  struct acpi_table_header *second;
  bool numbered = ta->instance > 1;
  // A first instance gets a number only if a second one already exists. With two SSDTs present at
  // boot the files are "SSDT1" and "SSDT2", while a single one is plain "SSDT". The lookup serves
  // only as a test, so its reference is dropped at once.
  if (ta->instance == 1 && !acpi_get_table(ta->name, 2, &second)) {
    acpi_put_table(second);
    numbered = true;
  }
  if (numbered) snprintf(ta->filename + 4, sizeof(ta->filename) - 4, "%d", ta->instance);
  // The name points into the entry itself, so the entry must live as long as the file does.
  ta->attr.attr.name = ta->filename;
  ta->attr.attr.mode = 0400;
  ta->attr.size = header->length;
  ta->attr.read = acpi_table_show;
  return sysfs_create_bin_file(tables_obj, &ta->attr);
}

acpi_status acpi_sysfs_table_handler(u32 event, void *table, void *) {
  switch (event) {
  case ACPI_TABLE_EVENT_INSTALL: {
    struct acpi_table_attr *ta = (struct acpi_table_attr *)kzalloc(sizeof(*ta), GFP_KERNEL);
    if (!ta) return AE_NO_MEMORY;
    // Tables installed before acpi_sysfs_init has made the "dynamic" directory are refused here
    // with AE_ERROR; they get no entry from this path.
    if (!dynamic_tables_kobj ||
        acpi_table_attr_init(dynamic_tables_kobj, ta, (const struct acpi_table_header *)table)) {
      kfree(ta);
      return AE_ERROR;
    }
    list_add_tail(&ta->node, &acpi_table_attr_list);
    return AE_OK;
  }
  case ACPI_TABLE_EVENT_LOAD:
  case ACPI_TABLE_EVENT_UNLOAD:
  case ACPI_TABLE_EVENT_UNINSTALL: return AE_OK;
  default: return AE_BAD_PARAMETER;
  }
}

// The BERT's error region, read through a temporary mapping.
static ssize_t acpi_data_show(struct file *, struct kobject *, struct sysfs_bin_attribute *bin_attr, char *buf,
                              loff_t off, size_t count) {
  struct acpi_data_attr *da = container_of(bin_attr, struct acpi_data_attr, attr);
  if (off < 0) return -EINVAL;
  if (off >= da->attr.size || !count) return 0;
  // Clips a read that runs over the end: with a 100-byte region, an offset of 90 and a count of 20
  // copy 10 bytes. The checks above ensure that the subtraction gives at least 1.
  if ((u64)off + count > (u64)da->attr.size) count = (size_t)(da->attr.size - off);
  // Maps the whole region, not just the requested part. The cast loses nothing, because the size
  // was set from a 32-bit length.
  void *base = acpi_os_map_iomem(da->addr, (u32)da->attr.size);
  if (!base) return -ENOMEM;
  memcpy(buf, (u8 *)base + off, count);
  acpi_os_unmap_memory(base, (u32)da->attr.size);
  return (ssize_t)count;
}

static int acpi_bert_data_init(const struct acpi_table_header *th, struct acpi_data_attr *da) {
  // 48 bytes just cover the two fields read below, the length at 36 to 39 and the address at 40 to
  // 47.
  if (th->length < 48) return -EINVAL;
  u32 region_length;
  u64 address;
  // Copying the bytes avoids any assumption about the alignment of the fields within the table.
  memcpy(&region_length, (const u8 *)th + 36, 4);
  memcpy(&address, (const u8 *)th + 40, 8);
  if (region_length < 20) return -EINVAL;
  da->addr = address;
  da->attr.size = region_length;
  da->attr.attr.name = "BERT";
  da->attr.attr.mode = 0400;
  da->attr.read = acpi_data_show;
  return sysfs_create_bin_file(tables_data_kobj, &da->attr);
}

// Tables other than the BERT need no data file and count as success. Once the file exists its
// entry must stay allocated, so it is freed only on failure.
static int acpi_table_data_init(const struct acpi_table_header *th) {
  if (memcmp(th->signature, "BERT", 4)) return 0;
  struct acpi_data_attr *da = (struct acpi_data_attr *)kzalloc(sizeof(*da), GFP_KERNEL);
  if (!da) return -ENOMEM;
  int r = acpi_bert_data_init(th, da);
  if (r) kfree(da);
  return r;
}

static ssize_t pm_profile_show(struct kobject *, struct kobject_attribute *, char *buf) {
  return sprintf(buf, "%d\n", acpi_gbl_FADT.preferred_profile);
}
static struct kobject_attribute pm_profile_attr = {{"pm_profile", 0444}, pm_profile_show, nullptr};

static ssize_t force_remove_show(struct kobject *, struct kobject_attribute *, char *buf) {
  return sprintf(buf, "0");  // no newline
}
static ssize_t force_remove_store(struct kobject *, struct kobject_attribute *, const char *buf, size_t size) {
  bool val;
  // Only a false value such as "0" is accepted, and it changes nothing; a true one such as "1" is
  // refused, and text that is no boolean returns the parser's error.
  int r = kstrtobool(buf, &val);
  if (r < 0) return r;
  if (val) {
    pr_err("ACPI: Enabling force_remove is not supported anymore. Please report to %s if you depend on this "
           "functionality\n",
           "acpi-devel@lists.nolvo.org");
    return -EINVAL;
  }
  return (ssize_t)size;
}
static struct kobject_attribute force_remove_attr = {{"force_remove", 0644}, force_remove_show, force_remove_store};

int acpi_sysfs_init(void) {
  if (!acpi_kobj) return -ENOMEM;
  tables_kobj = kobject_create_and_add("tables", acpi_kobj);
  if (!tables_kobj) return -ENOMEM;
  tables_data_kobj = kobject_create_and_add("data", tables_kobj);
  if (!tables_data_kobj) goto err_data;
  dynamic_tables_kobj = kobject_create_and_add("dynamic", tables_kobj);
  if (!dynamic_tables_kobj) goto err_dynamic;
  for (u32 i = 0;; i++) {
    struct acpi_table_header *th;
    acpi_status s = acpi_get_table_by_index(i, &th);
    // AE_BAD_PARAMETER marks an index past the last table and is the loop's only normal exit. Any
    // other failure skips just that table.
    if (s == AE_BAD_PARAMETER) break;
    if (s) continue;
    struct acpi_table_attr *ta = (struct acpi_table_attr *)kzalloc(sizeof(*ta), GFP_KERNEL);
    if (!ta) {
      acpi_put_table(th);
      return -ENOMEM;
    }
    int r = acpi_table_attr_init(tables_kobj, ta, th);
    if (r) {
      acpi_put_table(th);
      kfree(ta);
      return r;
    }
    list_add_tail(&ta->node, &acpi_table_attr_list);
    // The result is ignored on purpose of the loop's progress: a BERT without a usable region
    // still keeps its raw table file, and the remaining tables are still processed. It must run
    // before the put, as it reads the table.
    acpi_table_data_init(th);
    acpi_put_table(th);
  }
  // The directories are announced only now, so that listeners find the boot tables' files already
  // in place.
  kobject_uevent(tables_kobj, KOBJ_ADD);
  kobject_uevent(tables_data_kobj, KOBJ_ADD);
  kobject_uevent(dynamic_tables_kobj, KOBJ_ADD);
  hotplug_kobj = kobject_create_and_add("hotplug", acpi_kobj);
  if (!hotplug_kobj) return -ENOMEM;
  {
    // The enclosing braces keep `r` out of the scope that holds the error labels; C++ rejects a
    // goto that jumps past an initialised local.
    int r = sysfs_create_file(hotplug_kobj, &force_remove_attr.attr);
    if (r) return r;
    return sysfs_create_file(acpi_kobj, &pm_profile_attr.attr);
  }
// The labels undo the steps in reverse and fall through: a failed "dynamic" drops "data" and then
// "tables", a failed "data" drops only "tables".
err_dynamic:
  kobject_put(tables_data_kobj);
  tables_data_kobj = nullptr;
err_data:
  kobject_put(tables_kobj);
  tables_kobj = nullptr;
  return -ENOMEM;
}

// ---- hot-plug profiles ---------------------------------------------------------------------------

static ssize_t enabled_show(struct kobject *kobj, struct kobject_attribute *, char *buf) {
  struct acpi_hotplug_profile *hotplug = container_of(kobj, struct acpi_hotplug_profile, kobj);
  return sprintf(buf, "%d\n", hotplug->enabled);
}

static ssize_t enabled_store(struct kobject *kobj, struct kobject_attribute *, const char *buf, size_t size) {
  struct acpi_hotplug_profile *hotplug = container_of(kobj, struct acpi_hotplug_profile, kobj);
  unsigned int val;
  // Only decimal 0 and 1 pass, with an optional trailing newline; "2" and "-1" both give -EINVAL.
  if (kstrtouint(buf, 10, &val) || val > 1) return -EINVAL;
  acpi_scan_hotplug_enabled(hotplug, val);
  return (ssize_t)size;
}

static struct kobject_attribute hotplug_enabled_attr = {{"enabled", 0644}, enabled_show, enabled_store};
static struct sysfs_attribute *hotplug_profile_attrs[] = {&hotplug_enabled_attr.attr, nullptr};
// No release function is given because the kobject is embedded in its acpi_hotplug_profile and has
// no allocation of its own to free.
static const struct kobject_kind acpi_hotplug_profile_kind = {
    .release = nullptr, .sysfs_ops = &kobj_sysfs_ops, .default_attrs = hotplug_profile_attrs,
    .default_groups = nullptr, .child_ns_type = nullptr, .namespace_of = nullptr,
};

void acpi_sysfs_add_hotplug_profile(struct acpi_hotplug_profile *hotplug, const char *name) {
  if (hotplug_kobj) {
    if (!kobject_init_and_add(&hotplug->kobj, &acpi_hotplug_profile_kind, hotplug_kobj, "%s", name)) {
      kobject_uevent(&hotplug->kobj, KOBJ_ADD);
      return;
    }
    // A failed kobject_init_and_add still leaves an initialised reference, which has to be dropped
    // with a put. Control then reaches the same message as when the "hotplug" directory is
    // missing.
    kobject_put(&hotplug->kobj);
  }
  pr_err("ACPI: ACPI: Unable to add hotplug profile '%s'\n", name);
}

// ---- event counters ------------------------------------------------------------------------------

// After the GPEs and the fixed events come these counters.
enum : u32 { COUNT_GPE = 0, COUNT_SCI = 1, COUNT_SCI_NOT = 2, COUNT_ERROR = 3, NUM_COUNTERS_EXTRA = 4 };

// Both all_counters and counter_attrs are laid out as num_gpes GPEs, then the fixed events, then
// the four extra counters. num_counters is the total.
static u32 num_gpes, num_counters;
static u32 *all_counters;
static struct kobject_attribute *counter_attrs;
static struct sysfs_attribute **all_attrs;
static u32 acpi_gpe_count;
static struct sysfs_attribute_group interrupt_stats_attr_group = {"interrupts", nullptr, nullptr, nullptr, nullptr};

// An event number outside its range is counted under "error" instead of indexing past its section,
// though such a GPE still adds to acpi_gpe_count. Other event types are ignored.
static void acpi_global_event_handler(u32 event_type, acpi_handle, u32 event_number, void *) {
  if (event_type == ACPI_EVENT_TYPE_GPE) {
    acpi_gpe_count++;
    if (event_number >= num_gpes) all_counters[num_gpes + ACPI_NUM_FIXED_EVENTS + COUNT_ERROR]++;
    else all_counters[event_number]++;
  } else if (event_type == ACPI_EVENT_TYPE_FIXED) {
    if (event_number >= ACPI_NUM_FIXED_EVENTS) all_counters[num_gpes + ACPI_NUM_FIXED_EVENTS + COUNT_ERROR]++;
    else all_counters[num_gpes + event_number]++;
  }
}

// Succeeds only for GPEs and fixed events; the extra counters have no status and give -EINVAL. The
// handle is filled in only for a GPE, so callers must not use it for a fixed event.
static int get_status(u32 index, u32 *status, acpi_handle *handle) {
  if (index >= num_gpes + ACPI_NUM_FIXED_EVENTS) return -EINVAL;
  acpi_status s;
  if (index < num_gpes) {
    if (acpi_get_gpe_device(index, handle)) {
      pr_err("ACPI Exception: %s, Invalid GPE 0x%x\n", acpi_format_exception(AE_NOT_FOUND), index);
      return -ENXIO;
    }
    s = acpi_get_gpe_status(*handle, index, status);
  } else {
    s = acpi_get_event_status(index - num_gpes, status);
  }
  return s ? -EIO : 0;
}

// All attributes sit in one array parallel to all_counters, so the distance from its start is the
// counter's index.
static u32 counter_index(struct kobject_attribute *attr) { return (u32)(attr - counter_attrs); }

// These three totals are kept outside the array and copied in before a read. The "error" counter
// lives in the array itself and needs no copy.
static void sync_global_counters(void) {
  u32 base = num_gpes + ACPI_NUM_FIXED_EVENTS;
  all_counters[base + COUNT_GPE] = acpi_gpe_count;
  all_counters[base + COUNT_SCI] = acpi_sci_handled;
  all_counters[base + COUNT_SCI_NOT] = acpi_sci_not_handled;
}

static ssize_t counter_show(struct kobject *, struct kobject_attribute *attr, char *buf) {
  u32 index = counter_index(attr);
  sync_global_counters();
  int size = sprintf(buf, "%8u", all_counters[index]);
  if (index < num_gpes + ACPI_NUM_FIXED_EVENTS) {
    u32 status;
    acpi_handle handle;
    int r = get_status(index, &status, &handle);
    if (r) {
      sprintf(buf + size, "\n");
      return r;
    }
    // Each alternative is padded to the same width, so the columns line up across the files.
    size += sprintf(buf + size, "%s", status & ACPI_EVENT_FLAG_ENABLE_SET ? "  EN" : "    ");
    size += sprintf(buf + size, "%s", status & ACPI_EVENT_FLAG_STATUS_SET ? " STS" : "    ");
    // The order decides the word shown: a missing handler wins over everything, and "wake_enabled"
    // appears only when the event is not enabled at run time.
    if (!(status & ACPI_EVENT_FLAG_HAS_HANDLER)) size += sprintf(buf + size, " invalid     ");
    else if (status & ACPI_EVENT_FLAG_ENABLED) size += sprintf(buf + size, " enabled     ");
    else if (status & ACPI_EVENT_FLAG_WAKE_ENABLED) size += sprintf(buf + size, " wake_enabled");
    else size += sprintf(buf + size, " disabled    ");
    size += sprintf(buf + size, "%s", status & ACPI_EVENT_FLAG_MASKED ? " masked  " : " unmasked");
  }
  size += sprintf(buf + size, "\n");
  return size;
}

static ssize_t counter_store(struct kobject *, struct kobject_attribute *attr, const char *buf, size_t size) {
  u32 index = counter_index(attr);
  // Writing anything at all to "sci" resets every counter; the text is not looked at.
  if (index == num_gpes + ACPI_NUM_FIXED_EVENTS + COUNT_SCI) {
    for (u32 i = 0; i < num_counters; i++) all_counters[i] = 0;
    // The outside totals must be cleared too, or the next sync_global_counters would bring the old
    // values back.
    acpi_gpe_count = 0;
    acpi_sci_handled = 0;
    acpi_sci_not_handled = 0;
    return (ssize_t)size;
  }
  u32 status;
  acpi_handle handle;
  int r = get_status(index, &status, &handle);
  if (r) return r;
  if (!(status & ACPI_EVENT_FLAG_HAS_HANDLER)) {
    pr_warn("ACPI: Can not change Invalid GPE/Fixed Event status\n");
    return -EINVAL;
  }
  acpi_status s = AE_OK;
  unsigned int count;
  if (index < num_gpes) {
    // The words are matched with their newline, as `echo` sends them. A command that does not fit
    // the current state, such as "disable" on a disabled GPE, falls through to the number parser
    // and ends as -EINVAL. A number replaces the count; base 0 lets "0x10" mean 16.
    if (!strcmp(buf, "disable\n") && (status & ACPI_EVENT_FLAG_ENABLED)) s = acpi_disable_gpe(handle, index);
    else if (!strcmp(buf, "enable\n") && !(status & ACPI_EVENT_FLAG_ENABLED)) s = acpi_enable_gpe(handle, index);
    else if (!strcmp(buf, "clear\n") && (status & ACPI_EVENT_FLAG_STATUS_SET)) s = acpi_clear_gpe(handle, index);
    else if (!strcmp(buf, "mask\n")) s = acpi_mask_gpe(handle, index, true);
    else if (!strcmp(buf, "unmask\n")) s = acpi_mask_gpe(handle, index, false);
    else if (!kstrtouint(buf, 0, &count)) all_counters[index] = count;
    else return -EINVAL;
  } else {
    // Fixed events have their own numbering from 0: with 32 GPEs, index 34 is event 2,
    // "ff_pwr_btn". They have no mask commands, and the state tested is the enable bit rather than
    // the run-time flag.
    u32 event = index - num_gpes;
    if (!strcmp(buf, "disable\n") && (status & ACPI_EVENT_FLAG_ENABLE_SET)) s = acpi_disable_event(event, 0);
    else if (!strcmp(buf, "enable\n") && !(status & ACPI_EVENT_FLAG_ENABLE_SET)) s = acpi_enable_event(event, 0);
    else if (!strcmp(buf, "clear\n") && (status & ACPI_EVENT_FLAG_STATUS_SET)) s = acpi_clear_event(event);
    else if (!kstrtouint(buf, 0, &count)) all_counters[index] = count;
    else return -EINVAL;
  }
  return s ? -EINVAL : (ssize_t)size;
}

static void stats_free(void) {
  // The names are separate copies and must go before the array that points to them. Names not yet
  // set are null from kcalloc, which kfree accepts.
  if (counter_attrs)
    for (u32 i = 0; i < num_counters; i++) kfree((void *)counter_attrs[i].attr.name);
  kfree(counter_attrs);
  kfree(all_attrs);
  kfree(all_counters);
  counter_attrs = nullptr;
  all_attrs = nullptr;
  // A null all_counters also marks the statistics as not set up, so acpi_irq_stats_init may try
  // again.
  all_counters = nullptr;
}

void acpi_irq_stats_init(void) {
  if (all_counters) return;
  num_gpes = acpi_current_gpe_count();
  num_counters = num_gpes + ACPI_NUM_FIXED_EVENTS + NUM_COUNTERS_EXTRA;
  // The extra zeroed slot is the null that ends the attribute list.
  all_attrs = (struct sysfs_attribute **)kcalloc(num_counters + 1, sizeof(*all_attrs), GFP_KERNEL);
  all_counters = (u32 *)kcalloc(num_counters, sizeof(*all_counters), GFP_KERNEL);
  counter_attrs = (struct kobject_attribute *)kcalloc(num_counters, sizeof(*counter_attrs), GFP_KERNEL);
  // The handler is installed last, and only if all three allocations succeeded, because it may
  // write to all_counters as soon as it is in place.
  if (!all_attrs || !all_counters || !counter_attrs ||
      acpi_install_global_event_handler(acpi_global_event_handler, nullptr)) {
    stats_free();
    return;
  }
  // The order must match the counter layout: the fixed events by number, then the COUNT_ values.
  static const char *const extra[] = {"ff_pmtimer", "ff_gbl_lock", "ff_pwr_btn", "ff_slp_btn", "ff_rt_clk",
                                      "gpe_all",    "sci",         "sci_not",    "error"};
  for (u32 i = 0; i < num_counters; i++) {
    // Exactly fits the longest fixed name, "ff_gbl_lock", with its null. GPE 26 becomes "gpe1A".
    char name[12];
    if (i < num_gpes) snprintf(name, sizeof(name), "gpe%02X", i);
    else strscpy(name, extra[i - num_gpes], sizeof(name));
    char *dup = kstrdup(name, GFP_KERNEL);
    if (!dup) return;  // the handler stays; the counters count without files
    counter_attrs[i].attr.name = dup;
    counter_attrs[i].attr.mode = 0644;
    counter_attrs[i].show = counter_show;
    counter_attrs[i].store = counter_store;
    all_attrs[i] = &counter_attrs[i].attr;
  }
  interrupt_stats_attr_group.attrs = all_attrs;
  if (acpi_kobj && sysfs_create_group(acpi_kobj, &interrupt_stats_attr_group))
    pr_err("ACPI: Unable to create the interrupt statistics\n");
}

// ---- masked GPEs ---------------------------------------------------------------------------------

static u8 masked_gpes[256 / 8];

// Each use of the option records one GPE, and repeated uses add up. For 110 this sets bit 6 of
// byte 13; numbers above 255 do not fit a u8 and are refused. The bits take effect only in
// acpi_gpe_apply_masked_gpes.
static int __init acpi_gpe_set_masked_gpes(char *val) {
  u8 gpe;
  if (kstrtou8(val, 0, &gpe)) return -EINVAL;
  masked_gpes[gpe / 8] |= (u8)(1u << (gpe % 8));
  return 1;
}
__setup("acpi_mask_gpe=", acpi_gpe_set_masked_gpes);

void acpi_gpe_apply_masked_gpes(void) {
  for (u32 gpe = 0; gpe < 256; gpe++) {
    if (!(masked_gpes[gpe / 8] & (1u << (gpe % 8)))) continue;
    acpi_handle handle;
    // A requested GPE that no device provides is skipped silently, and the rest are still masked.
    if (acpi_get_gpe_device(gpe, &handle)) continue;
    pr_info("ACPI: Masking GPE 0x%x.\n", gpe);
    acpi_mask_gpe(handle, gpe, true);
  }
}
