// The sysfs files of thermal zones (/sys/class/thermal/thermal_zoneN: type,
// temp, mode, policy, the tuning values, passive, the per-trip files and
// the per-binding files) and of cooling devices (cooling_deviceN: type,
// max_state, cur_state).
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/kstrtox.h"
#include "nolvo/mm_types.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/sscanf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "thermal_core.h"

// ---- the main group ---------------------------------------------------------------------------

static ssize_t type_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%s\n", to_thermal_zone(dev)->type);
}

// A failed reading becomes the result of the read itself, so the caller sees the error code and
// not the 0 that the local starts with.
static ssize_t temp_show(struct device *dev, struct device_attribute_file *, char *buf) {
  int temperature = 0;
  int ret = thermal_zone_get_temp(to_thermal_zone(dev), &temperature);
  if (ret) return ret;
  return sysfs_emit(buf, "%d\n", temperature);
}

// thermal_policy_lock is held until the name has been formatted, because the name is reached
// through tz->policy. A zone with no policy reads as an empty line.
static ssize_t policy_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct thermal_zone_device *tz = to_thermal_zone(dev);
  mutex_guard g(&thermal_policy_lock);
  return sysfs_emit(buf, "%s\n", tz->policy ? tz->policy->name : "");
}

// The bytes are copied so that they can be cut and terminated: at most THERMAL_NAME_LENGTH - 1 are
// kept and the rest of a longer write is dropped. The full count is still returned on success, so
// the writer does not send the dropped tail again as a second name.
static ssize_t policy_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  char name[THERMAL_NAME_LENGTH];
  size_t n = count < sizeof(name) - 1 ? count : sizeof(name) - 1;
  memcpy(name, buf, n);
  name[n] = '\0';
  int ret = thermal_zone_set_policy(to_thermal_zone(dev), name);
  return ret ? ret : (ssize_t)count;
}

// count is both the write position and the amount taken off PAGE_SIZE. scnprintf returns what it
// really stored, so the remaining size cannot fall below zero even if the names do not fit. Two
// policies a and b read as "a b " and a newline.
static ssize_t available_policies_show(struct device *, struct device_attribute_file *, char *buf) {
  mutex_guard g(&thermal_policy_lock);
  int count = 0;
  struct thermal_policy *pos;
  list_for_each_entry(pos, &thermal_policy_list, node) {
    count += scnprintf(buf + count, PAGE_SIZE - (size_t)count, "%s ", pos->name);
  }
  count += scnprintf(buf + count, PAGE_SIZE - (size_t)count, "\n");
  return count;
}

// The tuning values of power-budget policies, stored in the zone's
// configuration.
struct config_file {
  // Both handlers receive a pointer to this member and get back to the record with container_of,
  // so it must stay embedded by value.
  struct device_attribute_file attr;
  // Byte distance of the value from the start of struct thermal_zone_config; it lets one pair of
  // handlers serve all eight values.
  size_t offset;
  // Selects the parse, the print format and the pointer type in both handlers, so it has to match
  // the signedness of the field at the offset.
  bool is_unsigned;
};

static ssize_t config_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  struct thermal_zone_device *tz = to_thermal_zone(dev);
  const struct config_file *f = container_of(attr, struct config_file, attr);
  // These files are in the fixed group, so they exist for a zone without a configuration too;
  // using one then fails with -EIO.
  if (!tz->config) return -EIO;
  const char *field = (const char *)tz->config + f->offset;
  if (f->is_unsigned) return sysfs_emit(buf, "%u\n", *(const u32 *)field);
  return sysfs_emit(buf, "%d\n", *(const s32 *)field);
}

// The text is parsed into a local first, so malformed or out-of-range input leaves the old value
// in place. A failed parse is reported as -EINVAL, whatever code the parser returned.
static ssize_t config_store(struct device *dev, struct device_attribute_file *attr, const char *buf, size_t count) {
  struct thermal_zone_device *tz = to_thermal_zone(dev);
  const struct config_file *f = container_of(attr, struct config_file, attr);
  if (!tz->config) return -EIO;
  char *field = (char *)tz->config + f->offset;
  if (f->is_unsigned) {
    unsigned int value;
    if (kstrtouint(buf, 10, &value)) return -EINVAL;
    *(u32 *)field = value;
  } else {
    int value;
    if (kstrtoint(buf, 10, &value)) return -EINVAL;
    *(s32 *)field = value;
  }
  return (ssize_t)count;
}

// The field name is used twice, as the file name and in offsetof, so the two cannot drift apart:
// CONFIG_FILE(k_po, false) makes a file "k_po" that reads and writes the k_po member as a signed
// number.
#define CONFIG_FILE(field, uns) \
  {{{#field, 0644}, config_show, config_store}, offsetof(struct thermal_zone_config, field), uns}
// thermal_zone_dev_attrs lists these entries by index, 0 to 7. A value added here gets no file
// until its index is put in that list as well.
static struct config_file config_files[] = {
    CONFIG_FILE(sustainable_power, true), CONFIG_FILE(k_po, false),    CONFIG_FILE(k_pu, false),
    CONFIG_FILE(k_i, false),              CONFIG_FILE(k_d, false),     CONFIG_FILE(integral_cutoff, false),
    CONFIG_FILE(slope, false),            CONFIG_FILE(offset, false),
};
#undef CONFIG_FILE
// The handlers parse into int and unsigned int but store through s32 and u32 pointers; equal
// widths mean that no parsed value is cut on the way in.
static_assert(sizeof(s32) == sizeof(int) && sizeof(u32) == sizeof(unsigned int));

static struct device_attribute_file dev_attr_type = {{"type", 0444}, type_show, nullptr};
static struct device_attribute_file dev_attr_temp = {{"temp", 0444}, temp_show, nullptr};
static struct device_attribute_file dev_attr_policy = {{"policy", 0644}, policy_show, policy_store};
static struct device_attribute_file dev_attr_available_policies = {{"available_policies", 0444},
                                                                    available_policies_show, nullptr};
static struct sysfs_attribute *thermal_zone_dev_attrs[] = {
    &dev_attr_type.attr,           &dev_attr_temp.attr,           &dev_attr_policy.attr,
    &dev_attr_available_policies.attr, &config_files[0].attr.attr, &config_files[1].attr.attr,
    &config_files[2].attr.attr,    &config_files[3].attr.attr,    &config_files[4].attr.attr,
    &config_files[5].attr.attr,    &config_files[6].attr.attr,    &config_files[7].attr.attr,
    nullptr,
};
static const struct sysfs_attribute_group thermal_zone_attribute_group = {.attrs = thermal_zone_dev_attrs};

// ---- mode ----------------------------------------------------------------------------------------

static ssize_t mode_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct thermal_zone_device *tz = to_thermal_zone(dev);
  int enabled;
  {
    // The lock covers just the look at mode; the text is formatted from the local copy after the
    // lock is released.
    mutex_guard g(&tz->lock);
    enabled = tz->mode == THERMAL_DEVICE_ENABLED;
  }
  return sysfs_emit(buf, "%s\n", enabled ? "enabled" : "disabled");
}

// Compares the leading 7 or 8 characters, since sizeof counts the terminator and one is taken off.
// That lets "enabled" with a trailing newline, as echo sends it, match. Other text gives -EINVAL,
// and a failure to enable or disable is returned in place of count.
static ssize_t mode_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct thermal_zone_device *tz = to_thermal_zone(dev);
  int ret;
  if (!strncmp(buf, "enabled", sizeof("enabled") - 1))
    ret = thermal_zone_device_enable(tz);
  else if (!strncmp(buf, "disabled", sizeof("disabled") - 1))
    ret = thermal_zone_device_disable(tz);
  else
    ret = -EINVAL;
  return ret ? ret : (ssize_t)count;
}

static struct device_attribute_file dev_attr_mode = {{"mode", 0644}, mode_show, mode_store};
static struct sysfs_attribute *thermal_zone_mode_attrs[] = {&dev_attr_mode.attr, nullptr};
static const struct sysfs_attribute_group thermal_zone_mode_attribute_group = {.attrs = thermal_zone_mode_attrs};

// ---- passive -------------------------------------------------------------------------------------

static ssize_t passive_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", (int)to_thermal_zone(dev)->forced_passive);
}

// Takes thousandths of a degree, or 0 to switch forced passive cooling off. Binding work is done
// on a change between zero and non-zero: 60000 over 0 binds the "Processor" cooling devices, 70000
// over 60000 changes the threshold alone, and 0 over 70000 unbinds them.
static ssize_t passive_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct thermal_zone_device *tz = to_thermal_zone(dev);
  int state;
  if (sscanf(buf, "%d\n", &state) != 1) return -EINVAL;
  // The forced passive temperature is at least 1 degree Celsius.
  if (state && state < 1000) return -EINVAL;
  // forced_passive still holds the previous value in both tests. Were it assigned earlier, neither
  // transition would be seen and nothing would be bound or unbound.
  if (state && !tz->forced_passive) {
    if (!tz->passive_delay_ms) tz->passive_delay_ms = 1000;
    thermal_bind_cdevs_by_type(tz, "Processor");
  }
  if (!state && tz->forced_passive) {
    tz->passive_delay_ms = 0;
    thermal_unbind_cdevs_by_type(tz, "Processor");
  }
  tz->forced_passive = (unsigned int)state;
  // Runs after the new threshold is stored, so that whatever the update evaluates finds the new
  // value.
  thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
  return (ssize_t)count;
}

static struct device_attribute_file dev_attr_passive = {{"passive", 0644}, passive_show, passive_store};
static struct sysfs_attribute *thermal_zone_passive_attrs[] = {&dev_attr_passive.attr, nullptr};

// The "passive" file exists only where no trip of the zone is passive.
static u16 thermal_zone_passive_is_visible(struct kobject *kobj, struct sysfs_attribute *attr, int) {
  struct thermal_zone_device *tz = to_thermal_zone(kobj_to_dev(kobj));
  // One passive trip is enough to hide the file, by a mode of 0. A trip whose type cannot be read
  // counts as not passive.
  for (int i = 0; i < tz->trip_count; i++) {
    enum thermal_trip_type type;
    if (!tz->ops->get_trip_type(tz, i, &type) && type == THERMAL_TRIP_PASSIVE) return 0;
  }
  return attr->mode;
}

static const struct sysfs_attribute_group thermal_zone_passive_attribute_group = {
    .attr_visible = thermal_zone_passive_is_visible, .attrs = thermal_zone_passive_attrs};

// ---- per-trip files --------------------------------------------------------------------------------

static int trip_from_name(struct device_attribute_file *attr, const char *kind, int *trip) {
  // The doubled percent sign comes out of snprintf as one, so kind "temp" builds the pattern
  // "trip_point_%d_temp", and the name "trip_point_3_temp" then yields 3. This is how one handler
  // serves the files of all trips of a zone.
  char format[32];
  snprintf(format, sizeof(format), "trip_point_%%d_%s", kind);
  return sscanf(attr->attr.name, format, trip) == 1 ? 0 : -EINVAL;
}

static ssize_t trip_point_type_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  struct thermal_zone_device *tz = to_thermal_zone(dev);
  if (!tz->ops->get_trip_type) return -EPERM;
  int trip;
  if (trip_from_name(attr, "type", &trip)) return -EINVAL;
  enum thermal_trip_type type;
  int ret = tz->ops->get_trip_type(tz, trip, &type);
  if (ret) return ret;
  static const char *const names[] = {"active", "passive", "hot", "critical"};
  // The table is indexed by the enum value, so its order has to follow enum thermal_trip_type. The
  // cast turns a negative value into a large one, so a single comparison sends values off either
  // end to "unknown".
  return sysfs_emit(buf, "%s\n", (unsigned int)type < ARRAY_SIZE(names) ? names[type] : "unknown");
}

static ssize_t trip_point_temp_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  struct thermal_zone_device *tz = to_thermal_zone(dev);
  if (!tz->ops->get_trip_temp) return -EPERM;
  int trip;
  if (trip_from_name(attr, "temp", &trip)) return -EINVAL;
  int temperature;
  int ret = tz->ops->get_trip_temp(tz, trip, &temperature);
  if (ret) return ret;
  return sysfs_emit(buf, "%d\n", temperature);
}

static ssize_t trip_point_hyst_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  struct thermal_zone_device *tz = to_thermal_zone(dev);
  if (!tz->ops->get_trip_hyst) return -EPERM;
  int trip;
  if (trip_from_name(attr, "hyst", &trip)) return -EINVAL;
  int temperature;
  int ret = tz->ops->get_trip_hyst(tz, trip, &temperature);
  if (ret) return ret;
  return sysfs_emit(buf, "%d\n", temperature);
}

static ssize_t trip_point_hyst_store(struct device *dev, struct device_attribute_file *attr, const char *buf,
                                     size_t count) {
  struct thermal_zone_device *tz = to_thermal_zone(dev);
  if (!tz->ops->set_trip_hyst) return -EPERM;
  int trip;
  if (trip_from_name(attr, "hyst", &trip)) return -EINVAL;
  int temperature;
  if (kstrtoint(buf, 10, &temperature)) return -EINVAL;
  int ret = tz->ops->set_trip_hyst(tz, trip, temperature);
  if (ret) return ret;
  // Reached after a successful set, so the zone's trip window is set again with the new hysteresis
  // in effect; a refused value has returned before this.
  thermal_zone_set_trip_window(tz);
  return (ssize_t)count;
}

// Also cleans up after a half-finished create_trip_attrs, since kfree ignores null. Clearing the
// pointers means a second call frees nothing. Without get_trip_hyst the creation does not touch
// trip_hyst_attrs, so that pointer has to be null beforehand.
static void free_trip_attrs(struct thermal_zone_device *tz) {
  kfree(tz->trip_type_attrs);
  kfree(tz->trip_temp_attrs);
  kfree(tz->trip_hyst_attrs);
  kfree(tz->trips_group.attrs);
  tz->trip_type_attrs = tz->trip_temp_attrs = tz->trip_hyst_attrs = nullptr;
  tz->trips_group.attrs = nullptr;
}

static int create_trip_attrs(struct thermal_zone_device *tz) {
  int n = tz->trip_count;
  bool hyst = tz->ops->get_trip_hyst != nullptr;
  tz->trip_type_attrs = (struct thermal_attr *)kcalloc((size_t)n, sizeof(struct thermal_attr), GFP_KERNEL);
  tz->trip_temp_attrs = (struct thermal_attr *)kcalloc((size_t)n, sizeof(struct thermal_attr), GFP_KERNEL);
  if (hyst) tz->trip_hyst_attrs = (struct thermal_attr *)kcalloc((size_t)n, sizeof(struct thermal_attr), GFP_KERNEL);
  // Three files per trip plus the null that ends the list. With 2 trips the types take slots 0 and
  // 1, the temperatures 2 and 3, the hysteresis 4 and 5, and slot 6 stays null. Without hysteresis
  // the zeroed slot 4 ends the list.
  struct sysfs_attribute **attrs =
      (struct sysfs_attribute **)kcalloc((size_t)n * 3 + 1, sizeof(struct sysfs_attribute *), GFP_KERNEL);
  tz->trips_group.attrs = attrs;
  if (!tz->trip_type_attrs || !tz->trip_temp_attrs || (hyst && !tz->trip_hyst_attrs) || !attrs) {
    free_trip_attrs(tz);
    return -ENOMEM;
  }
  for (int i = 0; i < n; i++) {
    struct thermal_attr *a = &tz->trip_type_attrs[i];
    snprintf(a->name, THERMAL_NAME_LENGTH, "trip_point_%d_type", i);
    // The attribute's name points into the same thermal_attr, so these arrays must stay allocated
    // and in place for as long as the files exist.
    a->attr = {{a->name, 0444}, trip_point_type_show, nullptr};
    attrs[i] = &a->attr.attr;

    a = &tz->trip_temp_attrs[i];
    snprintf(a->name, THERMAL_NAME_LENGTH, "trip_point_%d_temp", i);
    a->attr = {{a->name, 0444}, trip_point_temp_show, nullptr};
    attrs[i + n] = &a->attr.attr;

    if (!hyst) continue;
    a = &tz->trip_hyst_attrs[i];
    snprintf(a->name, THERMAL_NAME_LENGTH, "trip_point_%d_hyst", i);
    a->attr = {{a->name, 0444}, trip_point_hyst_show, nullptr};
    // The write bit and the store handler are added together, so the file is writable just where
    // the driver can set a hysteresis.
    if (tz->ops->set_trip_hyst) {
      a->attr.attr.mode |= 0200;
      a->attr.store = trip_point_hyst_store;
    }
    attrs[i + 2 * n] = &a->attr.attr;
  }
  return 0;
}

// Leaves the finished list in tz->dev.groups, so it has to run before the registration that reads
// that pointer. On failure the pointer is not touched.
int thermal_zone_create_groups(struct thermal_zone_device *tz) {
  constexpr int fixed = 3;
  // Five slots: three fixed groups, one for the trip files and a zeroed one that ends the list.
  // For a zone without trips slot 3 stays null and ends it there.
  const struct sysfs_attribute_group **groups =
      (const struct sysfs_attribute_group **)kcalloc(fixed + 2, sizeof(*groups), GFP_KERNEL);
  if (!groups) return -ENOMEM;
  groups[0] = &thermal_zone_attribute_group;
  groups[1] = &thermal_zone_mode_attribute_group;
  groups[2] = &thermal_zone_passive_attribute_group;
  if (tz->trip_count) {
    int ret = create_trip_attrs(tz);
    if (ret) {
      // create_trip_attrs has already released its own arrays, so the list is what remains to be
      // freed.
      kfree(groups);
      return ret;
    }
    groups[fixed] = &tz->trips_group;
  }
  tz->dev.groups = groups;
  return 0;
}

// trip_count must still be what it was at creation, because it decides whether the trip arrays are
// freed. The files have to be gone by now, as their names and attributes live in the memory
// released here.
void thermal_zone_destroy_groups(struct thermal_zone_device *tz) {
  if (tz->trip_count) free_trip_attrs(tz);
  kfree(tz->dev.groups);
  tz->dev.groups = nullptr;
}

// ---- per-binding files -----------------------------------------------------------------------------

ssize_t trip_point_show(struct device *, struct device_attribute_file *attr, char *buf) {
  struct thermal_instance *instance = container_of(attr, struct thermal_instance, attr);
  return sysfs_emit(buf, "%d\n", instance->trip);
}

// A binding embeds two attributes, attr for the trip number and weight_attr for the weight.
// container_of must name the one the file was made from, or the computed instance address would be
// off.
ssize_t weight_show(struct device *, struct device_attribute_file *attr, char *buf) {
  struct thermal_instance *instance = container_of(attr, struct thermal_instance, weight_attr);
  return sysfs_emit(buf, "%d\n", instance->weight);
}

ssize_t weight_store(struct device *, struct device_attribute_file *attr, const char *buf, size_t count) {
  struct thermal_instance *instance = container_of(attr, struct thermal_instance, weight_attr);
  int weight;
  // Base 0 lets the prefix decide: "16", "0x10" and "020" each store 16. A parse error is returned
  // unchanged and the old weight stays.
  int ret = kstrtoint(buf, 0, &weight);
  if (ret) return ret;
  instance->weight = weight;
  return (ssize_t)count;
}

// ---- cooling devices -------------------------------------------------------------------------------

static ssize_t cdev_type_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%s\n", to_cooling_device(dev)->type);
}

static ssize_t max_state_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct thermal_cooling_device *cdev = to_cooling_device(dev);
  unsigned long state;
  int ret = cdev->ops->get_max_state(cdev, &state);
  if (ret) return ret;
  return sysfs_emit(buf, "%ld\n", (long)state);
}

static ssize_t cur_state_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct thermal_cooling_device *cdev = to_cooling_device(dev);
  unsigned long state;
  int ret = cdev->ops->get_cur_state(cdev, &state);
  if (ret) return ret;
  return sysfs_emit(buf, "%ld\n", (long)state);
}

// Parsing into a signed long lets a negative request be recognised and refused before the cast to
// unsigned long, where it would turn into a huge state.
static ssize_t cur_state_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct thermal_cooling_device *cdev = to_cooling_device(dev);
  long state;
  if (sscanf(buf, "%ld\n", &state) != 1 || state < 0) return -EINVAL;
  int ret;
  {
    // Held around the driver call so that two writers cannot set the state at once; the text has
    // been parsed before the lock is taken.
    mutex_guard g(&cdev->lock);
    ret = cdev->ops->set_cur_state(cdev, (unsigned long)state);
  }
  return ret ? ret : (ssize_t)count;
}

// The file is named "type" like the zone's, but the object needs a name of its own because
// dev_attr_type is taken above.
static struct device_attribute_file dev_attr_cdev_type = {{"type", 0444}, cdev_type_show, nullptr};
static struct device_attribute_file dev_attr_max_state = {{"max_state", 0444}, max_state_show, nullptr};
static struct device_attribute_file dev_attr_cur_state = {{"cur_state", 0644}, cur_state_show, cur_state_store};
static struct sysfs_attribute *cooling_device_attrs[] = {&dev_attr_cdev_type.attr, &dev_attr_max_state.attr,
                                                         &dev_attr_cur_state.attr, nullptr};
static const struct sysfs_attribute_group cooling_device_attr_group = {.attrs = cooling_device_attrs};
const struct sysfs_attribute_group *cooling_device_attr_groups[] = {&cooling_device_attr_group, nullptr};
