// The bridge from thermal zones to the hwmon class: one hwmon device per
// zone type ('-' becomes '_'), with a tempN_input file per zone and a
// tempN_crit file where the zone's driver knows its critical temperature.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/hwmon.h"
#include "thermal_core.h"

namespace {

// One group per converted type name. It is created with the first zone of that type and freed when
// its last entry is removed, so a group on the list has at least one entry.
struct thermal_hwmon_group {
  char type[THERMAL_NAME_LENGTH];
  struct device *device;
  // Last number handed out, not the number of zones present: it is never lowered. If zones 1 and 2
  // exist and zone 1 leaves, the next zone gets temp3_input, so it cannot clash with the remaining
  // temp2_input.
  int count;
  struct list_head entries;
  struct list_head node;
};

struct thermal_hwmon_entry {
  struct thermal_zone_device *tz;
  char input_name[16];
  // Embedded rather than pointed to, because the show handlers recover the entry from the
  // attribute's address with container_of.
  struct device_attribute_file input_attr;
  // Empty unless a crit file was made, since the entry comes from kzalloc; removal tests the first
  // character to decide whether there is a file to delete.
  char crit_name[16];
  struct device_attribute_file crit_attr;
  struct list_head node;
};

LIST_HEAD(thermal_hwmon_list);
DEFINE_MUTEX(thermal_hwmon_lock);

// Used both to name a group and to look one up, so "cpu-thermal" and "cpu_thermal" land in the
// same group. Types that don't fit are cut to THERMAL_NAME_LENGTH - 1 characters.
void hwmon_type(char *out, const char *type) {
  strscpy(out, type, THERMAL_NAME_LENGTH);
  for (char *p = out; *p; p++)
    if (*p == '-') *p = '_';
}

struct thermal_hwmon_group *find_group(struct thermal_zone_device *tz) {
  char type[THERMAL_NAME_LENGTH];
  hwmon_type(type, tz->type);
  mutex_guard g(&thermal_hwmon_lock);
  struct thermal_hwmon_group *pos;
  list_for_each_entry(pos, &thermal_hwmon_list, node) {
    if (!strcmp(pos->type, type)) return pos;
  }
  return nullptr;
}

struct thermal_hwmon_entry *find_entry(struct thermal_hwmon_group *group, struct thermal_zone_device *tz) {
  mutex_guard g(&thermal_hwmon_lock);
  struct thermal_hwmon_entry *pos;
  list_for_each_entry(pos, &group->entries, node) {
    if (pos->tz == tz) return pos;
  }
  return nullptr;
}

// The callback must exist and also succeed; the value read is thrown away. The answer is taken
// once, when the zone is added, and decides whether it gets a crit file.
bool has_crit_temp(struct thermal_zone_device *tz) {
  int temp;
  return tz->ops->get_crit_temp && !tz->ops->get_crit_temp(tz, &temp);
}

ssize_t temp_input_show(struct device *, struct device_attribute_file *attr, char *buf) {
  struct thermal_hwmon_entry *entry = container_of(attr, struct thermal_hwmon_entry, input_attr);
  int temperature;
  int ret = thermal_zone_get_temp(entry->tz, &temperature);
  if (ret) return ret;
  return sysfs_emit(buf, "%d\n", temperature);
}

ssize_t temp_crit_show(struct device *, struct device_attribute_file *attr, char *buf) {
  struct thermal_hwmon_entry *entry = container_of(attr, struct thermal_hwmon_entry, crit_attr);
  int temperature;
  // No null check on the callback: this file is created only after has_crit_temp has found it
  // present.
  int ret = entry->tz->ops->get_crit_temp(entry->tz, &temperature);
  if (ret) return ret;
  return sysfs_emit(buf, "%d\n", temperature);
}

} // namespace

int thermal_add_hwmon_sysfs(struct thermal_zone_device *tz) {
  struct thermal_hwmon_group *group = find_group(tz);
  bool new_group = false;
  int ret;
  if (!group) {
    group = (struct thermal_hwmon_group *)kzalloc(sizeof(*group), GFP_KERNEL);
    if (!group) return -ENOMEM;
    INIT_LIST_HEAD(&group->entries);
    hwmon_type(group->type, tz->type);
    group->device = hwmon_device_register_with_info(&tz->dev, group->type, group, nullptr, nullptr);
    if (IS_ERR(group->device)) {
      ret = (int)PTR_ERR(group->device);
      kfree(group);
      return ret;
    }
    new_group = true;
  }
  struct thermal_hwmon_entry *entry = (struct thermal_hwmon_entry *)kzalloc(sizeof(*entry), GFP_KERNEL);
  if (!entry) {
    ret = -ENOMEM;
    goto free_group;
  }
  entry->tz = tz;
  group->count++;
  snprintf(entry->input_name, sizeof(entry->input_name), "temp%d_input", group->count);
  // The attribute points at the name inside the entry, so the entry must outlive the file.
  entry->input_attr = {{entry->input_name, 0444}, temp_input_show, nullptr};
  ret = device_create_file(group->device, &entry->input_attr);
  if (ret) goto free_entry;
  if (has_crit_temp(tz)) {
    snprintf(entry->crit_name, sizeof(entry->crit_name), "temp%d_crit", group->count);
    entry->crit_attr = {{entry->crit_name, 0444}, temp_crit_show, nullptr};
    ret = device_create_file(group->device, &entry->crit_attr);
    if (ret) goto remove_input;
  }
  {
    // The entry, and a new group with it, joins the lists only once its files exist, so the error
    // paths below have no list to undo.
    mutex_guard g(&thermal_hwmon_lock);
    if (new_group) list_add_tail(&group->node, &thermal_hwmon_list);
    list_add_tail(&entry->node, &group->entries);
  }
  return 0;

// The labels undo the steps in reverse and fall through. A group that already existed is kept, as
// other zones still use it.
remove_input:
  device_remove_file(group->device, &entry->input_attr);
free_entry:
  kfree(entry);
free_group:
  if (new_group) {
    hwmon_device_unregister(group->device);
    kfree(group);
  }
  return ret;
}
EXPORT_SYMBOL(thermal_add_hwmon_sysfs);

// Does nothing for a zone without an entry, so a second call for the same zone simply returns.
void thermal_remove_hwmon_sysfs(struct thermal_zone_device *tz) {
  struct thermal_hwmon_group *group = find_group(tz);
  if (!group) return;
  struct thermal_hwmon_entry *entry = find_entry(group, tz);
  if (!entry) return;
  // Files go before the entry is freed, because their handlers and names live inside it.
  device_remove_file(group->device, &entry->input_attr);
  // The crit file goes whenever it was made: left on a device that other
  // zones keep, it would read through the freed entry.
  if (entry->crit_name[0]) device_remove_file(group->device, &entry->crit_attr);
  bool empty;
  {
    mutex_guard g(&thermal_hwmon_lock);
    list_del(&entry->node);
    // Checked under the same lock as the deletion, so an emptied group leaves the list before
    // another lookup can find it.
    empty = list_empty(&group->entries);
    if (empty) list_del(&group->node);
  }
  kfree(entry);
  if (!empty) {
    // The hwmon device lives in the directory of the zone that made it:
    // hand it to a remaining zone of its type, or it would go with this one.
    if (group->device->parent == &tz->dev) {
      struct thermal_hwmon_entry *next;
      {
        mutex_guard g(&thermal_hwmon_lock);
        // There is a first entry to take, because this branch runs only when the group is not
        // empty.
        next = list_first_entry(&group->entries, struct thermal_hwmon_entry, node);
      }
      device_move(group->device, &next->tz->dev, DPM_ORDER_DEV_AFTER_PARENT);
    }
    return;
  }
  hwmon_device_unregister(group->device);
  kfree(group);
}
EXPORT_SYMBOL(thermal_remove_hwmon_sysfs);

static void devm_thermal_hwmon_release(struct device *, void *res) {
  thermal_remove_hwmon_sysfs(*(struct thermal_zone_device **)res);
}

// Ties the removal to the zone's own device. The record is allocated first, so nothing can fail
// once the files have been added; if adding fails, devres_free drops the record without running
// the release.
int devm_thermal_add_hwmon_sysfs(struct thermal_zone_device *tz) {
  struct thermal_zone_device **ptr =
      (struct thermal_zone_device **)devres_alloc(devm_thermal_hwmon_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return -ENOMEM;
  int ret = thermal_add_hwmon_sysfs(tz);
  if (ret) {
    devres_free(ptr);
    return ret;
  }
  *ptr = tz;
  devres_add(&tz->dev, ptr);
  return 0;
}
EXPORT_SYMBOL(devm_thermal_add_hwmon_sysfs);
