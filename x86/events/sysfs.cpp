// The sysfs files of the "cpu" pmu: "rdpmc", the "format", "events" and
// "caps" groups, the show routines of event and format attributes, and the
// format lists of the Intel drivers.
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/kstrtox.h"
#include "nolvo/sysfs.h"
#include "nolvo/x86/tlbflush.h"
#include "pmu_internal.h"

// ---- event and format show routines ----

ssize_t x86_event_sysfs_show(char *page, u64 config) {
  return x86_event_sysfs_show_code(page, config & ARCH_PERFMON_EVENTSEL_EVENT, config);
}

// Fields that are zero are left out. Config 0x0180013C with event 0x3C prints
// "event=0x3c,umask=0x01,inv,cmask=0x01". The event code comes as its own argument, so a caller
// may pass one that is not just the low config field.
ssize_t x86_event_sysfs_show_code(char *page, u64 event, u64 config) {
  u64 umask = (config & ARCH_PERFMON_EVENTSEL_UMASK) >> 8;
  u64 cmask = (config & ARCH_PERFMON_EVENTSEL_CMASK) >> 24;
  int n = sysfs_emit(page, "event=0x%02llx", event);
  if (umask) n += sysfs_emit_at(page, n, ",umask=0x%02llx", umask);
  if (config & ARCH_PERFMON_EVENTSEL_EDGE) n += sysfs_emit_at(page, n, ",edge");
  if (config & ARCH_PERFMON_EVENTSEL_PIN_CONTROL) n += sysfs_emit_at(page, n, ",pc");
  if (config & ARCH_PERFMON_EVENTSEL_ANY) n += sysfs_emit_at(page, n, ",any");
  if (config & ARCH_PERFMON_EVENTSEL_INV) n += sysfs_emit_at(page, n, ",inv");
  if (cmask) n += sysfs_emit_at(page, n, ",cmask=0x%02llx", cmask);
  n += sysfs_emit_at(page, n, "\n");
  return n;
}

namespace {

// Whether generic event `id` exists on this model.
bool generic_event_present(u64 id) {
  // The range test comes first, so generic_event_config is never asked about an id past the table.
  // A config of 0 means that the model lacks the event.
  return id < (u64)x86_pmu_desc.generic_event_count && x86_pmu_desc.generic_event_config &&
         x86_pmu_desc.generic_event_config((int)id) != 0;
}

}  // namespace

ssize_t events_sysfs_show(struct device *, struct device_attribute_file *attr, char *page) {
  struct perf_pmu_events_attr *pa = container_of(attr, struct perf_pmu_events_attr, attr);
  // A fixed string wins over the id, as it does in events_visible, and needs no config from the
  // model.
  if (pa->event_str) return sysfs_emit(page, "%s", pa->event_str);
  // Returning 0 makes the file read as empty instead of failing.
  if (!generic_event_present(pa->id) || !x86_pmu_desc.events_show) return 0;
  return x86_pmu_desc.events_show(page, x86_pmu_desc.generic_event_config((int)pa->id));
}

// This machine has one hardware thread per core.
ssize_t events_ht_sysfs_show(struct device *, struct device_attribute_file *attr, char *page) {
  struct perf_pmu_events_ht_attr *pa = container_of(attr, struct perf_pmu_events_ht_attr, attr);
  return sysfs_emit(page, "%s", pa->event_str_noht);
}

ssize_t x86_format_show(struct device *, struct device_attribute_file *attr, char *page) {
  // container_of steps from the embedded attribute to the object around it, so one routine serves
  // all format files. It is only valid for attributes that sit inside an x86_format_attr.
  struct x86_format_attr *fa = container_of(attr, struct x86_format_attr, attr);
  return sysfs_emit(page, "%s\n", fa->text);
}

// ---- the format lists ----

namespace {


// These bit ranges must agree with the masks and shifts in x86_event_sysfs_show_code: umask at
// 8-15 is its shift by 8, cmask at 24-31 its shift by 24. Otherwise a printed event would be read
// back as a different config.
X86_FORMAT_ATTR(format_event, "event", "config:0-7");
X86_FORMAT_ATTR(format_umask, "umask", "config:8-15");
X86_FORMAT_ATTR(format_edge, "edge", "config:18");
X86_FORMAT_ATTR(format_pc, "pc", "config:19");
X86_FORMAT_ATTR(format_any, "any", "config:21");
X86_FORMAT_ATTR(format_inv, "inv", "config:23");
X86_FORMAT_ATTR(format_cmask, "cmask", "config:24-31");

}  // namespace

// sysfs walks a list up to its nullptr, so each one must end in it. This list has all seven
// fields; the next leaves out "any", and the one after it "pc" as well.
struct sysfs_attribute *x86_intel_format_attrs[] = {
    &format_event.attr.attr, &format_umask.attr.attr, &format_edge.attr.attr, &format_pc.attr.attr,
    &format_any.attr.attr,   &format_inv.attr.attr,   &format_cmask.attr.attr, nullptr,
};

struct sysfs_attribute *x86_intel_v1_format_attrs[] = {
    &format_event.attr.attr, &format_umask.attr.attr, &format_edge.attr.attr, &format_pc.attr.attr,
    &format_inv.attr.attr,   &format_cmask.attr.attr, nullptr,
};

struct sysfs_attribute *x86_knc_format_attrs[] = {
    &format_event.attr.attr, &format_umask.attr.attr, &format_edge.attr.attr,
    &format_inv.attr.attr,   &format_cmask.attr.attr, nullptr,
};

// ---- the generic events ----

namespace {

// event_str stays null, so showing and visibility both go by the id. The ids are the perf ABI's
// numbers for generic hardware events and are passed to generic_event_config, so they cannot be
// renumbered freely.
#define X86_GENERIC_EVENT(var, name_, id_) \
  struct perf_pmu_events_attr var = {{{name_, 0444}, events_sysfs_show, nullptr}, id_, nullptr}

X86_GENERIC_EVENT(event_cpu_cycles, "cpu-cycles", 0);
X86_GENERIC_EVENT(event_instructions, "instructions", 1);
X86_GENERIC_EVENT(event_cache_references, "cache-references", 2);
X86_GENERIC_EVENT(event_cache_misses, "cache-misses", 3);
X86_GENERIC_EVENT(event_branch_instructions, "branch-instructions", 4);
X86_GENERIC_EVENT(event_branch_misses, "branch-misses", 5);
X86_GENERIC_EVENT(event_bus_cycles, "bus-cycles", 6);
X86_GENERIC_EVENT(event_stalled_cycles_frontend, "stalled-cycles-frontend", 7);
X86_GENERIC_EVENT(event_stalled_cycles_backend, "stalled-cycles-backend", 8);
X86_GENERIC_EVENT(event_ref_cycles, "ref-cycles", 9);

struct sysfs_attribute *generic_event_attrs[] = {
    &event_cpu_cycles.attr.attr,
    &event_instructions.attr.attr,
    &event_cache_references.attr.attr,
    &event_cache_misses.attr.attr,
    &event_branch_instructions.attr.attr,
    &event_branch_misses.attr.attr,
    &event_bus_cycles.attr.attr,
    &event_stalled_cycles_frontend.attr.attr,
    &event_stalled_cycles_backend.attr.attr,
    &event_ref_cycles.attr.attr,
    nullptr,
};

// An empty but terminated list, for groups that have nothing to show.
struct sysfs_attribute *no_attrs[] = {nullptr};

// Mode 0 keeps sysfs from creating the file, so events the model lacks do not appear at all. The
// two container_of steps undo the nesting of attribute, device file and event.
u16 events_visible(struct kobject *, struct sysfs_attribute *attr, int) {
  struct device_attribute_file *da = container_of(attr, struct device_attribute_file, attr);
  struct perf_pmu_events_attr *pa = container_of(da, struct perf_pmu_events_attr, attr);
  if (pa->event_str) return attr->mode;
  return generic_event_present(pa->id) ? attr->mode : 0;
}

// ---- "rdpmc" ----

DEFINE_MUTEX(rdpmc_mutex);

ssize_t rdpmc_show(struct device *, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", x86_pmu_desc.rdpmc_mode);
}

ssize_t rdpmc_store(struct device *, struct device_attribute_file *, const char *buf, size_t count) {
  unsigned long val;
  // Unparsable input and numbers past the word's range alike are refused.
  if (kstrtoul(buf, 10, &val) || val > 2) return -EINVAL;
  if (x86_pmu_desc.rdpmc_unusable) return -ENOTSUPP;
  // The comparison and the update form one step under the mutex. Two writers that both saw the old
  // mode would otherwise count the same switch twice.
  mutex_lock(&rdpmc_mutex);
  int old = x86_pmu_desc.rdpmc_mode;
  // Writing the mode already in force must leave the counts alone, or they would no longer return
  // to their former value when the mode changes.
  if ((int)val != old) {
    // Each switch is held while its value is in force.
    if (val == 0) atomic_inc(&rdpmc_never);
    else if (old == 0) atomic_dec(&rdpmc_never);
    // Going from 2 to 0 raises rdpmc_never and lowers rdpmc_always; going from 0 to 1 only lowers
    // rdpmc_never.
    if (val == 2) atomic_inc(&rdpmc_always);
    else if (old == 2) atomic_dec(&rdpmc_always);
    x86_pmu_desc.rdpmc_mode = (int)val;
    x86_cr4_update_pce();
  }
  mutex_unlock(&rdpmc_mutex);
  // Reporting the full count tells the writer that all input was consumed.
  return (ssize_t)count;
}

struct device_attribute_file dev_attr_rdpmc = {{"rdpmc", 0600}, rdpmc_show, rdpmc_store};

struct sysfs_attribute *x86_pmu_attrs[] = {&dev_attr_rdpmc.attr, nullptr};

// ---- "caps" ----

ssize_t max_precise_show(struct device *, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", x86_pmu_max_precise());
}

struct device_attribute_file dev_attr_max_precise = {{"max_precise", 0444}, max_precise_show, nullptr};

struct sysfs_attribute *x86_pmu_caps_attrs[] = {&dev_attr_max_precise.attr, nullptr};

}  // namespace

// Returns 0 to 3, and 0 whenever PEBS is not in use or is marked unusable. The second level needs
// branch records or a value of at least 2 in capability bits 8-11: with lbr_nr 0, capabilities of
// 0x300 give 3 there and still reach it.
int x86_pmu_max_precise(void) {
  int precise = 0;
  if (x86_pmu_desc.pebs_in_use && !x86_pmu_desc.pebs_unusable) {
    precise++;
    if (x86_pmu_desc.lbr_nr || ((x86_pmu_desc.perf_capabilities >> 8) & 0xF) >= 2) precise++;
    if (x86_pmu_desc.pebs_precise_distribution) precise++;
  }
  return precise;
}

// A group without a name puts its files straight into the device's directory; the named ones each
// get a subdirectory.
struct sysfs_attribute_group x86_pmu_attr_group = {nullptr, nullptr, nullptr, x86_pmu_attrs, nullptr};
// Starts out empty; x86_pmu_attr_groups_setup puts in the format list of the detected model.
struct sysfs_attribute_group x86_pmu_format_group = {"format", nullptr, nullptr, no_attrs, nullptr};
struct sysfs_attribute_group x86_pmu_events_group = {"events", events_visible, nullptr, generic_event_attrs, nullptr};
struct sysfs_attribute_group x86_pmu_caps_group = {"caps", nullptr, nullptr, x86_pmu_caps_attrs, nullptr};

const struct sysfs_attribute_group *x86_pmu_attr_groups[] = {
    &x86_pmu_attr_group, &x86_pmu_format_group, &x86_pmu_events_group, &x86_pmu_caps_group, nullptr,
};

// Reads x86_pmu_desc, so the model's driver must have filled that in before, and the groups must
// not be registered until this has run. A model without a format list or without events_show gets
// an empty group instead of a null list.
void x86_pmu_attr_groups_setup(void) {
  x86_pmu_format_group.attrs = x86_pmu_desc.format_attributes ? x86_pmu_desc.format_attributes : no_attrs;
  if (!x86_pmu_desc.events_show) x86_pmu_events_group.attrs = no_attrs;
  // The model's additional groups go through update_attr_groups and stay apart from the fixed list
  // above.
  x86_cpu_pmu.update_attr_groups = x86_pmu_desc.extra_attr_groups;
}
