// The sysfs groups of every uncore pmu: "format" (the type's), "events"
// (the type's aliases, with ".scale" and ".unit" companions) and "cpumask".
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "uncore.h"

// The fields every family shows with the same bits.
X86_FORMAT_ATTR(uncore_format_event, "event", "config:0-7");
// The range says which bits of config a named term fills, so the Tigerlake alias
// "event=0xff,umask=0x10" comes out as config 0x10FF.
X86_FORMAT_ATTR(uncore_format_umask, "umask", "config:8-15");
X86_FORMAT_ATTR(uncore_format_edge, "edge", "config:18");
X86_FORMAT_ATTR(uncore_format_inv, "inv", "config:23");

namespace {

// An alias file: its name lives in the record.
struct uncore_event_attr {
  // Embedded whole, so that uncore_event_show can step back from the attribute it is handed to the
  // record with the text.
  struct perf_pmu_events_attr pa;
  // The sysfs attribute keeps only a pointer to its name, so the string has to live as long as the
  // file. The 40 bytes include the suffix and the terminator; a longer name is cut short.
  char name[40];
};

ssize_t uncore_event_show(struct device *, struct device_attribute_file *attr, char *page) {
  struct perf_pmu_events_attr *pa = container_of(attr, struct perf_pmu_events_attr, attr);
  return sysfs_emit(page, "%s", pa->event_str);
}

ssize_t uncore_cpumask_attr_show(struct device *, struct device_attribute_file *, char *page) {
  return uncore_cpumask_show(page, 4096);
}

struct device_attribute_file cpumask_attr = {{"cpumask", 0444}, uncore_cpumask_attr_show, nullptr};
struct sysfs_attribute *cpumask_attrs[] = {&cpumask_attr.attr, nullptr};

// Both variants create a file called "cmask", so a format list may hold only one of them: five
// bits (up to 31) or eight (up to 255).
X86_FORMAT_ATTR(format_cmask5, "cmask", "config:24-28");
X86_FORMAT_ATTR(format_cmask8, "cmask", "config:24-31");

struct sysfs_attribute *snb_format_attrs[] = {
    &uncore_format_event.attr.attr, &uncore_format_umask.attr.attr, &uncore_format_edge.attr.attr,
    &uncore_format_inv.attr.attr,   &format_cmask5.attr.attr, nullptr,
};
struct sysfs_attribute *nhm_format_attrs[] = {
    &uncore_format_event.attr.attr, &uncore_format_umask.attr.attr, &uncore_format_edge.attr.attr,
    &uncore_format_inv.attr.attr,   &format_cmask8.attr.attr, nullptr,
};
struct sysfs_attribute *imc_format_attrs[] = {&uncore_format_event.attr.attr, &uncore_format_umask.attr.attr, nullptr};

}  // namespace

// Without a group name the file sits directly in the pmu's own directory, not in a subdirectory.
const struct sysfs_attribute_group uncore_cpumask_group = {nullptr, nullptr, nullptr, cpumask_attrs, nullptr};
const struct sysfs_attribute_group snb_uncore_format_group = {"format", nullptr, nullptr, snb_format_attrs, nullptr};
const struct sysfs_attribute_group nhm_uncore_format_group = {"format", nullptr, nullptr, nhm_format_attrs, nullptr};
const struct sysfs_attribute_group snb_uncore_imc_format_group = {"format", nullptr, nullptr, imc_format_attrs, nullptr};

// Fills attr_groups in the order format, events, cpumask, leaving out the first two when the type
// has none, and ends it with a null. On -ENOMEM both event allocations are released and
// event_attrs stays as it was.
int uncore_type_attrs_init(struct uncore_unit_type *type) {
  int n = 0, files = 0;
  // A first pass sizes the arrays. Three aliases that each have a scale and a unit, as in the
  // Tigerlake table, need 9 records and 10 list slots.
  for (const struct uncore_event_desc *d = type->event_descs; d && d->name; d++, n++)
    files += 1 + (d->scale ? 1 : 0) + (d->unit ? 1 : 0);
  int g = 0;
  if (type->format_group) type->attr_groups[g++] = type->format_group;
  if (files) {
    auto *attrs = static_cast<struct uncore_event_attr *>(kzalloc(sizeof(struct uncore_event_attr) * (size_t)files, GFP_KERNEL));
    // The extra slot stays zero from kzalloc and ends the list.
    auto **list = static_cast<struct sysfs_attribute **>(kzalloc(sizeof(void *) * (size_t)(files + 1) + 0, GFP_KERNEL));
    if (!attrs || !list) {
      // Either allocation may be the one that failed; kfree ignores a null pointer.
      kfree(attrs);
      kfree(list);
      return -ENOMEM;
    }
    int k = 0;
    for (int i = 0; i < n; i++) {
      const struct uncore_event_desc *d = &type->event_descs[i];
      const char *texts[3] = {d->config, d->scale, d->unit};
      const char *suffix[3] = {"", ".scale", ".unit"};
      for (int j = 0; j < 3; j++) {
        // An alias without a scale or unit gets no such file, and k moves on only for texts that
        // exist, so the list has no gaps.
        if (!texts[j]) continue;
        struct uncore_event_attr *a = &attrs[k];
        snprintf(a->name, sizeof(a->name), "%s%s", d->name, suffix[j]);
        a->pa.attr.attr.name = a->name;
        a->pa.attr.attr.mode = 0444;
        a->pa.attr.show = uncore_event_show;
        a->pa.event_str = texts[j];
        list[k++] = &a->pa.attr.attr;
      }
    }
    type->event_attrs = list;
    type->events_group = {"events", nullptr, nullptr, list, nullptr};
    type->attr_groups[g++] = &type->events_group;
  }
  type->attr_groups[g++] = &uncore_cpumask_group;
  type->attr_groups[g] = nullptr;
  return 0;
}

// Undoes uncore_type_attrs_init; a type without aliases has nothing to free.
void uncore_type_attrs_exit(struct uncore_unit_type *type) {
  // The record array has no pointer of its own: the first list entry lies inside its first record,
  // so container_of yields the start of the allocation. This must come before the list itself is
  // freed.
  if (type->event_attrs && type->event_attrs[0])
    kfree(container_of(type->event_attrs[0], struct uncore_event_attr, pa.attr.attr));
  kfree(type->event_attrs);
  type->event_attrs = nullptr;
  memset(type->attr_groups, 0, sizeof(type->attr_groups));
}
