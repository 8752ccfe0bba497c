// The hardware-monitoring class "hwmon": registration of sensor chips as
// "hwmon%d" class devices, the sysfs files generated from a chip's
// description (one per sensor value, standard names) routed to the
// driver's read, read_string and write hooks, managed registrations,
// change events, and the start-up fix-up of one board's sensor port.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/hwmon.h"
#include "nolvo/idr.h"
#include "nolvo/init.h"
#include "nolvo/kobject.h"
#include "nolvo/kstrtox.h"
#include "nolvo/limits.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sscanf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "hwmon_internal.h"

// Turns a chip description into sysfs files and registers a class device that carries them. Each
// description names a sensor type and holds one bit mask per channel; a set bit picks a name
// template by its position, and the driver's is_visible hook decides whether that file exists and
// with which mode. The generated files share a few show and store functions, which recover type,
// attribute and channel from the structure around the file and pass them to the driver's hooks.
// Registration takes a number from hwmon_ida, and unregistration gives it back. Once the embedded
// device is initialized, its memory belongs to the reference count and is freed by the class
// release function.
#define HWMON_ATTR_NAME_LEN 32

// The embedded dev carries the reference count for the whole structure. attrs and groups are
// allocated here and freed on release, while name is the caller's pointer, stored without a copy,
// and must stay valid as long as the device does.
struct hwmon_device {
  const char *name;
  struct device dev;
  const struct hwmon_chip_info *chip;
  struct list_head tz_list;
  struct sysfs_attribute_group group;
  struct sysfs_attribute **attrs;
  const struct sysfs_attribute_group **groups;
};

static inline struct hwmon_device *to_hwmon_device(struct device *d) {
  return container_of(d, struct hwmon_device, dev);
}

// One of these is allocated per generated file. The callbacks receive only the embedded dev_attr
// and step back from it to find the hook table and the three numbers to pass on.
struct hwmon_sensor_attr {
  struct device_attribute_file dev_attr;
  const struct hwmon_ops *ops;
  u32 type;
  u32 attr;
  u32 index;
  // Backs the file name of per-channel attributes, so it has to live as long as the file.
  // Chip-wide names point at the constant template instead and leave it unused.
  char name_buf[HWMON_ATTR_NAME_LEN];
};

static inline struct hwmon_sensor_attr *to_sensor_attr(struct device_attribute_file *a) {
  return container_of(a, struct hwmon_sensor_attr, dev_attr);
}

static DEFINE_IDA(hwmon_ida);

// ---- the name templates ----

static const char *const hwmon_chip_attr_templates[] = {
    "temp_reset_history", "in_reset_history", "curr_reset_history", "power_reset_history", nullptr,
    "update_interval",    "alarms",           "samples",            "curr_samples",        "in_samples",
    "power_samples",      "temp_samples"};

// The position in each of these tables is the attribute number, and so the bit number in a
// channel's mask: bit 1 on the first temperature channel selects "temp1_input". Inserting a name
// in the middle would shift the meaning of the ones after it.
static const char *const hwmon_temp_attr_templates[] = {
    "temp%d_enable",        "temp%d_input",           "temp%d_type",        "temp%d_lcrit",
    "temp%d_lcrit_hyst",    "temp%d_min",             "temp%d_min_hyst",    "temp%d_max",
    "temp%d_max_hyst",      "temp%d_crit",            "temp%d_crit_hyst",   "temp%d_emergency",
    "temp%d_emergency_hyst", "temp%d_alarm",          "temp%d_lcrit_alarm", "temp%d_min_alarm",
    "temp%d_max_alarm",     "temp%d_crit_alarm",      "temp%d_emergency_alarm", "temp%d_fault",
    "temp%d_offset",        "temp%d_label",           "temp%d_lowest",      "temp%d_highest",
    "temp%d_reset_history", "temp%d_rated_min",       "temp%d_rated_max"};

static const char *const hwmon_in_attr_templates[] = {
    "in%d_enable",      "in%d_input",       "in%d_min",          "in%d_max",           "in%d_lcrit",
    "in%d_crit",        "in%d_average",     "in%d_lowest",       "in%d_highest",       "in%d_reset_history",
    "in%d_label",       "in%d_alarm",       "in%d_min_alarm",    "in%d_max_alarm",     "in%d_lcrit_alarm",
    "in%d_crit_alarm",  "in%d_rated_min",   "in%d_rated_max"};

static const char *const hwmon_curr_attr_templates[] = {
    "curr%d_enable",     "curr%d_input",     "curr%d_min",       "curr%d_max",       "curr%d_lcrit",
    "curr%d_crit",       "curr%d_average",   "curr%d_lowest",    "curr%d_highest",   "curr%d_reset_history",
    "curr%d_label",      "curr%d_alarm",     "curr%d_min_alarm", "curr%d_max_alarm", "curr%d_lcrit_alarm",
    "curr%d_crit_alarm", "curr%d_rated_min", "curr%d_rated_max"};

static const char *const hwmon_power_attr_templates[] = {
    "power%d_enable",          "power%d_average",        "power%d_average_interval", "power%d_interval_max",
    "power%d_interval_min",    "power%d_average_highest", "power%d_average_lowest",  "power%d_average_max",
    "power%d_average_min",     "power%d_input",          "power%d_input_highest",    "power%d_input_lowest",
    "power%d_reset_history",   "power%d_accuracy",       "power%d_cap",              "power%d_cap_hyst",
    "power%d_cap_max",         "power%d_cap_min",        "power%d_min",              "power%d_max",
    "power%d_crit",            "power%d_lcrit",          "power%d_label",            "power%d_alarm",
    "power%d_cap_alarm",       "power%d_min_alarm",      "power%d_max_alarm",        "power%d_lcrit_alarm",
    "power%d_crit_alarm",      "power%d_rated_min",      "power%d_rated_max"};

static const char *const hwmon_energy_attr_templates[] = {"energy%d_enable", "energy%d_input", "energy%d_label"};

static const char *const hwmon_humidity_attr_templates[] = {
    "humidity%d_enable", "humidity%d_input",    "humidity%d_label", "humidity%d_min",
    "humidity%d_min_hyst", "humidity%d_max",    "humidity%d_max_hyst", "humidity%d_alarm",
    "humidity%d_fault",  "humidity%d_rated_min", "humidity%d_rated_max"};

static const char *const hwmon_fan_attr_templates[] = {
    "fan%d_enable", "fan%d_input",  "fan%d_label",  "fan%d_min",  "fan%d_max",       "fan%d_div",
    "fan%d_pulses", "fan%d_target", "fan%d_alarm",  "fan%d_min_alarm", "fan%d_max_alarm", "fan%d_fault"};

static const char *const hwmon_pwm_attr_templates[] = {"pwm%d", "pwm%d_enable", "pwm%d_mode", "pwm%d_freq"};

static const char *const hwmon_intrusion_attr_templates[] = {"intrusion%d_alarm", "intrusion%d_beep"};

struct hwmon_type_templates {
  const char *const *names;
  u32 count;
};

// Indexed by sensor type, so the rows have to follow the numbering of the types; a type without a
// row would have null names and a count of 0.
static const struct hwmon_type_templates hwmon_templates[hwmon_max] = {
    {hwmon_chip_attr_templates, ARRAY_SIZE(hwmon_chip_attr_templates)},
    {hwmon_temp_attr_templates, ARRAY_SIZE(hwmon_temp_attr_templates)},
    {hwmon_in_attr_templates, ARRAY_SIZE(hwmon_in_attr_templates)},
    {hwmon_curr_attr_templates, ARRAY_SIZE(hwmon_curr_attr_templates)},
    {hwmon_power_attr_templates, ARRAY_SIZE(hwmon_power_attr_templates)},
    {hwmon_energy_attr_templates, ARRAY_SIZE(hwmon_energy_attr_templates)},
    {hwmon_humidity_attr_templates, ARRAY_SIZE(hwmon_humidity_attr_templates)},
    {hwmon_fan_attr_templates, ARRAY_SIZE(hwmon_fan_attr_templates)},
    {hwmon_pwm_attr_templates, ARRAY_SIZE(hwmon_pwm_attr_templates)},
    {hwmon_intrusion_attr_templates, ARRAY_SIZE(hwmon_intrusion_attr_templates)},
};
// Catches a name added to or lost from a table, but not two names that have changed places.
static_assert(ARRAY_SIZE(hwmon_chip_attr_templates) == 12 && ARRAY_SIZE(hwmon_temp_attr_templates) == 27 &&
              ARRAY_SIZE(hwmon_in_attr_templates) == 18 && ARRAY_SIZE(hwmon_curr_attr_templates) == 18 &&
              ARRAY_SIZE(hwmon_power_attr_templates) == 31 && ARRAY_SIZE(hwmon_energy_attr_templates) == 3 &&
              ARRAY_SIZE(hwmon_humidity_attr_templates) == 11 && ARRAY_SIZE(hwmon_fan_attr_templates) == 12 &&
              ARRAY_SIZE(hwmon_pwm_attr_templates) == 4 && ARRAY_SIZE(hwmon_intrusion_attr_templates) == 2,
              "the file-name templates of each sensor type");

// Picks out the label files, which hold text and go through read_string; other attributes are
// numbers and go through read.
static bool is_string_attr(u32 type, u32 attr) {
  switch (type) {
    case hwmon_temp:
      return attr == hwmon_temp_label;
    case hwmon_in:
    case hwmon_curr:
      // Both tables have the label at position 10, so one constant serves voltage and current.
      return attr == hwmon_in_label;
    case hwmon_power:
      // Position 22 in the power table is "power%d_label".
      return attr == 22;
    case hwmon_energy:
    case hwmon_humidity:
    case hwmon_fan:
      return attr == 2;
    default:
      return false;
  }
}

// The file name of attribute `attr` of `type`'s channel `channel` into buf
// (HWMON_ATTR_NAME_LEN bytes), or null for a template without a name.
static const char *format_attr_name(char *buf, u32 type, u32 attr, int channel) {
  // attr is used as an index without a check, so callers compare it with the table's count first.
  const char *tmpl = hwmon_templates[type].names[attr];
  if (!tmpl) return nullptr;
  if (type == hwmon_chip) return tmpl;
  // Voltage and intrusion files are numbered from 0, the others from 1: channel 0 gives
  // "in0_input" but "temp1_input".
  int index = (type == hwmon_in || type == hwmon_intrusion) ? channel : channel + 1;
  snprintf(buf, HWMON_ATTR_NAME_LEN, tmpl, index);
  return buf;
}

// ---- the files ----

static ssize_t hwmon_sensor_show(struct device *dev, struct device_attribute_file *devattr, char *buf) {
  struct hwmon_sensor_attr *a = to_sensor_attr(devattr);
  long val;
  // val is set by the hook and is used only when the result is not negative.
  int ret = a->ops->read(dev, a->type, a->attr, (int)a->index, &val);
  if (ret < 0) return ret;
  return sysfs_emit(buf, "%ld\n", val);
}

static ssize_t hwmon_sensor_show_label(struct device *dev, struct device_attribute_file *devattr, char *buf) {
  struct hwmon_sensor_attr *a = to_sensor_attr(devattr);
  const char *s = nullptr;
  int ret = a->ops->read_string(dev, a->type, a->attr, (int)a->index, &s);
  if (ret < 0) return ret;
  // A hook that succeeds without setting a string yields an empty line.
  return sysfs_emit(buf, "%s\n", s ? s : "");
}

static ssize_t hwmon_sensor_store(struct device *dev, struct device_attribute_file *devattr, const char *buf,
                                  size_t count) {
  struct hwmon_sensor_attr *a = to_sensor_attr(devattr);
  long val;
  // Text that is not a decimal number, or does not fit a long, is refused before the driver is
  // called. On success the full count is returned, so the writer sees all its input as consumed.
  int ret = kstrtol(buf, 10, &val);
  if (ret < 0) return ret;
  ret = a->ops->write(dev, a->type, a->attr, (int)a->index, val);
  if (ret < 0) return ret;
  return (ssize_t)count;
}

// ---- the class ----

static ssize_t name_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  return sysfs_emit(buf, "%s\n", to_hwmon_device(dev)->name);
}
static struct device_attribute_file dev_attr_name = {{"name", 0444}, name_show, nullptr};
static struct sysfs_attribute *hwmon_dev_attrs[] = {&dev_attr_name.attr, nullptr};

static u16 hwmon_name_visible(struct kobject *kobj, struct sysfs_attribute *attr, int n) {
  struct device *dev = kobj_to_dev(kobj);
  // hwmon_device_register passes no name, and for such a device the file is left out, so name_show
  // is not reached with a null name.
  if (attr == &dev_attr_name.attr && !to_hwmon_device(dev)->name) return 0;
  return attr->mode;
}

static const struct sysfs_attribute_group hwmon_dev_attr_group = {nullptr, hwmon_name_visible, nullptr,
                                                                  hwmon_dev_attrs, nullptr};
static const struct sysfs_attribute_group *hwmon_dev_attr_groups[] = {&hwmon_dev_attr_group, nullptr};

static void hwmon_free_attrs(struct sysfs_attribute **attrs) {
  if (!attrs) return;
  // Stops at the first null entry, so it also works on a list that was only partly filled when
  // generation failed.
  for (int i = 0; attrs[i]; i++)
    kfree(container_of(container_of(attrs[i], struct device_attribute_file, attr), struct hwmon_sensor_attr,
                       dev_attr));
  kfree(attrs);
}

// Runs when the last reference is dropped, which can be later than the unregistration. Only the
// array of group pointers is freed; the extra groups in it belong to the caller.
static void hwmon_device_release(struct device *dev) {
  struct hwmon_device *hw = to_hwmon_device(dev);
  hwmon_free_attrs(hw->attrs);
  kfree(hw->groups);
  kfree(hw);
}

static struct device_class hwmon_class = {
    .name = "hwmon",
    .device_groups = hwmon_dev_attr_groups,
    .device_release = hwmon_device_release,
};

// ---- generating the files ----

static int hwmon_num_channel_attrs(const struct hwmon_channel_info *info) {
  int n = 0;
  // Counts the set bits over all channels: masks 0x3 and 0x5 give 4. A zero mask ends the list, so
  // a channel without attributes cannot stand before others.
  for (int i = 0; info->config[i]; i++) n += __builtin_popcount(info->config[i]);
  return n;
}

static int hwmon_genattrs(const void *drvdata, struct sysfs_attribute **attrs, const struct hwmon_ops *ops,
                          const struct hwmon_channel_info *info, int *used) {
  if (info->type >= hwmon_max) return -EINVAL;
  const struct hwmon_type_templates *tt = &hwmon_templates[info->type];
  for (int i = 0; info->config[i]; i++) {
    u32 mask = info->config[i];
    while (mask) {
      // Takes the lowest set bit and then clears it: for mask 0x6 the loop handles attribute 1,
      // then attribute 2.
      u32 n = (u32)__builtin_ctz(mask);
      mask &= mask - 1;
      if (n >= tt->count) return -EINVAL;
      // An unnamed template is skipped without asking the driver. A mode of 0 from is_visible
      // likewise means no file.
      if (!tt->names[n]) continue;
      u16 mode = ops->is_visible(drvdata, info->type, n, i);
      if (!mode) continue;
      bool label = is_string_attr(info->type, n);
      // A readable file needs the hook that will serve it, and a writable one needs write.
      // Checking at registration keeps the show and store functions from calling a null pointer
      // later.
      if ((mode & 0444) && (label ? !ops->read_string : !ops->read)) return -EINVAL;
      if ((mode & 0222) && !ops->write) return -EINVAL;
      struct hwmon_sensor_attr *a = (struct hwmon_sensor_attr *)kzalloc(sizeof(*a), GFP_KERNEL);
      if (!a) return -ENOMEM;
      a->dev_attr.attr.name = format_attr_name(a->name_buf, info->type, n, i);
      a->dev_attr.attr.mode = mode;
      a->dev_attr.show = label ? hwmon_sensor_show_label : hwmon_sensor_show;
      a->dev_attr.store = hwmon_sensor_store;
      a->ops = ops;
      a->type = info->type;
      a->attr = n;
      a->index = (u32)i;
      // used runs on across all the sensor types of the chip, so their files follow one another
      // without gaps.
      attrs[(*used)++] = &a->dev_attr.attr;
    }
  }
  return 0;
}

static struct sysfs_attribute **hwmon_genattr_list(const void *drvdata, const struct hwmon_chip_info *chip) {
  long total = 0;
  // This is an upper limit, since hidden and unnamed attributes are counted too. The extra zeroed
  // slot keeps the list null-terminated even when every file is created.
  for (int i = 0; chip->info[i]; i++) total += hwmon_num_channel_attrs(chip->info[i]);
  if (total == 0) return (struct sysfs_attribute **)ERR_PTR(-EINVAL);
  struct sysfs_attribute **attrs =
      (struct sysfs_attribute **)kcalloc((size_t)total + 1, sizeof(*attrs), GFP_KERNEL);
  if (!attrs) return (struct sysfs_attribute **)ERR_PTR(-ENOMEM);
  int used = 0;
  for (int i = 0; chip->info[i]; i++) {
    int ret = hwmon_genattrs(drvdata, attrs, chip->ops, chip->info[i], &used);
    if (ret < 0) {
      // Entries made before the failure are freed along with the list, so the caller gets either a
      // complete list or an error pointer.
      hwmon_free_attrs(attrs);
      return (struct sysfs_attribute **)ERR_PTR(ret);
    }
  }
  return attrs;
}

static struct device *hwmon_register_common(struct device *dev, const char *name, void *drvdata,
                                            const struct hwmon_chip_info *chip,
                                            const struct sysfs_attribute_group **groups) {
  // A bad name only causes a warning and registration goes on. A null name is accepted without
  // one.
  if (name && (!name[0] || strpbrk(name, "-* \t\n")))
    dev_warn(dev, "hwmon: '%s' is not a valid name attribute, please fix\n", name);

  int id = ida_alloc(&hwmon_ida, GFP_KERNEL);
  if (id < 0) return (struct device *)ERR_PTR(id);
  struct hwmon_device *hw = (struct hwmon_device *)kzalloc(sizeof(*hw), GFP_KERNEL);
  int err = -ENOMEM;
  if (!hw) goto ida_remove;

  if (chip) {
    size_t ngroups = 0;
    if (groups)
      while (groups[ngroups]) ngroups++;
    // The extra groups, ours and the terminator must fit one allocation.
    if (ngroups > SIZE_MAX / sizeof(*hw->groups) - 2) goto free_hwmon;
    // One slot is for the generated group and one for the null terminator: three extra groups need
    // five pointers.
    hw->groups = (const struct sysfs_attribute_group **)kcalloc(ngroups + 2, sizeof(*hw->groups), GFP_KERNEL);
    if (!hw->groups) goto free_hwmon;
    hw->attrs = hwmon_genattr_list(drvdata, chip);
    if (IS_ERR(hw->attrs)) {
      err = (int)PTR_ERR(hw->attrs);
      // Drops the error pointer, so that attrs does not hold something that looks like a list.
      hw->attrs = nullptr;
      goto free_hwmon;
    }
    hw->group.attrs = hw->attrs;
    hw->groups[0] = &hw->group;
    // The generated group comes first and the caller's groups follow in their order. kcalloc has
    // already zeroed the terminator.
    for (size_t i = 0; i < ngroups; i++) hw->groups[i + 1] = groups[i];
    hw->dev.groups = hw->groups;
  } else {
    hw->dev.groups = groups;
  }

  hw->name = name;
  hw->dev.class_ = &hwmon_class;
  hw->dev.parent = dev;
  hw->dev.fwnode = dev ? dev->fwnode : nullptr;
  hw->chip = chip;
  // From here on the structure is reference counted. Failures below must use put_device, which
  // leads to hwmon_device_release, and not the kfree path at the end, which would bypass the count
  // and leave the generated files allocated.
  device_initialize(&hw->dev);
  dev_set_drvdata(&hw->dev, drvdata);
  err = dev_set_name(&hw->dev, "hwmon%d", id);
  if (!err) err = device_add(&hw->dev);
  if (err) {
    put_device(&hw->dev);
    ida_free(&hwmon_ida, (unsigned int)id);
    return (struct device *)ERR_PTR(err);
  }
  INIT_LIST_HEAD(&hw->tz_list);
  return &hw->dev;

free_hwmon:
  kfree(hw->groups);
  kfree(hw);
ida_remove:
  ida_free(&hwmon_ida, (unsigned int)id);
  return (struct device *)ERR_PTR(err);
}

struct device *hwmon_device_register_with_info(struct device *dev, const char *name, void *drvdata,
                                               const struct hwmon_chip_info *chip,
                                               const struct sysfs_attribute_group **extra_groups) {
  if (!name) return (struct device *)ERR_PTR(-EINVAL);
  // With a chip description a parent device is required as well; without one, dev may be null. The
  // read and write hooks are not checked here because the need for them depends on the modes found
  // during generation.
  if (chip && (!chip->ops || !chip->ops->is_visible || !chip->info || !dev))
    return (struct device *)ERR_PTR(-EINVAL);
  return hwmon_register_common(dev, name, drvdata, chip, extra_groups);
}

struct device *hwmon_device_register_with_groups(struct device *dev, const char *name, void *drvdata,
                                                 const struct sysfs_attribute_group **groups) {
  if (!name) return (struct device *)ERR_PTR(-EINVAL);
  return hwmon_register_common(dev, name, drvdata, nullptr, groups);
}

struct device *hwmon_device_register(struct device *dev) {
  dev_warn(dev, "hwmon_device_register() is deprecated. Please convert the driver to use "
                "hwmon_device_register_with_info().\n");
  return hwmon_register_common(dev, nullptr, nullptr, nullptr, nullptr);
}

void hwmon_device_unregister(struct device *dev) {
  int id;
  // The number is recovered from the device name, and this has to happen first, since the device
  // may be gone after device_unregister. It is released last, so a new device cannot be given the
  // same name while this one is still registered.
  if (sscanf(dev_name(dev), "hwmon%d", &id) == 1) {
    device_unregister(dev);
    ida_free(&hwmon_ida, (unsigned int)id);
  }
}

// ---- managed registrations ----

static void devm_hwmon_release(struct device *dev, void *res) { hwmon_device_unregister(*(struct device **)res); }

static int devm_hwmon_match(struct device *dev, void *res, void *data) {
  struct device **hwdev = (struct device **)res;
  return *hwdev == data;
}

static struct device *devm_register(struct device *dev, struct device *(*reg)(void *), void *args) {
  // The tracking record is allocated before registering, so nothing can fail once the device
  // exists. If registration fails, the unused record is freed and the error is handed on.
  struct device **ptr = (struct device **)devres_alloc(devm_hwmon_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return (struct device *)ERR_PTR(-ENOMEM);
  struct device *hwdev = reg(args);
  if (IS_ERR(hwdev)) {
    devres_free(ptr);
    return hwdev;
  }
  *ptr = hwdev;
  // From here the device is unregistered automatically when dev is detached from its driver.
  devres_add(dev, ptr);
  return hwdev;
}

// Packs the arguments behind one pointer, so devm_register can serve both kinds of registration.
// It lives on the caller's stack, which is enough because the callback runs before devm_register
// returns.
struct devm_args {
  struct device *dev;
  const char *name;
  void *drvdata;
  const struct hwmon_chip_info *chip;
  const struct sysfs_attribute_group **groups;
};

static struct device *devm_with_info(void *p) {
  struct devm_args *a = (struct devm_args *)p;
  return hwmon_device_register_with_info(a->dev, a->name, a->drvdata, a->chip, a->groups);
}
static struct device *devm_with_groups(void *p) {
  struct devm_args *a = (struct devm_args *)p;
  return hwmon_device_register_with_groups(a->dev, a->name, a->drvdata, a->groups);
}

struct device *devm_hwmon_device_register_with_info(struct device *dev, const char *name, void *drvdata,
                                                    const struct hwmon_chip_info *chip,
                                                    const struct sysfs_attribute_group **extra_groups) {
  // The managed record hangs on dev, so a device is needed even when chip is null.
  if (!dev) return (struct device *)ERR_PTR(-EINVAL);
  struct devm_args a = {dev, name, drvdata, chip, extra_groups};
  return devm_register(dev, devm_with_info, &a);
}

struct device *devm_hwmon_device_register_with_groups(struct device *dev, const char *name, void *drvdata,
                                                      const struct sysfs_attribute_group **groups) {
  if (!dev || !name) return (struct device *)ERR_PTR(-EINVAL);
  struct devm_args a = {dev, name, drvdata, nullptr, groups};
  return devm_register(dev, devm_with_groups, &a);
}

void devm_hwmon_device_unregister(struct device *dev, struct device *hwdev) {
  // devres_release finds the record for hwdev and runs its release function, which does the
  // unregistering. It returns an error when no record matches, so the warning shows that hwdev was
  // not registered as managed on dev.
  WARN_ON(devres_release(dev, devm_hwmon_release, devm_hwmon_match, hwdev));
}

// ---- events ----

int hwmon_notify_event(struct device *dev, u32 type, u32 attr, int channel) {
  // The check protects the table lookup in format_attr_name. The channel is not checked; it only
  // becomes part of the name.
  if (type >= hwmon_max || attr >= hwmon_templates[type].count) return -EINVAL;
  char buf[HWMON_ATTR_NAME_LEN];
  const char *name = format_attr_name(buf, type, attr, channel);
  // Wakes pollers of that one file, for example "temp2_alarm" for channel 1. An attribute without
  // a name skips this step but still sends the change event.
  if (name) sysfs_notify(&dev->kobj, nullptr, name);
  kobject_uevent(&dev->kobj, KOBJ_CHANGE);
  return 0;
}

// ---- start-up ----

// The MSI board with subsystem 1462:0031 around the 1002:436c bridge leaves
// the sensor chip's port closed: open the generic port at 0x295.
void hwmon_pci_quirk_apply(struct pci_dev *sb) {
  if (sb->subsystem_vendor == 0x1462 && sb->subsystem_device == 0x0031) {
    u8 enable;
    u16 base;
    pci_read_config_byte(sb, 0x48, &enable);
    pci_read_config_word(sb, 0x64, &base);
    // Acts only if no base address is set and the enable bit is clear, so a port that has already
    // been configured keeps its settings.
    if (base == 0 && !(enable & (1 << 2))) {
      dev_info(&sb->dev, "Opening wide generic port at 0x295\n");
      // The address is written before the enable bit, so the port is not opened while its base is
      // still 0. The other bits of the enable byte are written back as they were read.
      pci_write_config_word(sb, 0x64, 0x295);
      pci_write_config_byte(sb, 0x48, enable | (1 << 2));
    }
  }
}

static void hwmon_pci_quirks(void) {
  // The lookup returns the device with a reference held, which pci_dev_put gives back; without
  // this bridge there is nothing to do.
  struct pci_dev *sb = pci_get_device(0x1002, 0x436c, nullptr);
  if (!sb) return;
  hwmon_pci_quirk_apply(sb);
  pci_dev_put(sb);
}

static int hwmon_class_init(void) {
  hwmon_pci_quirks();
  int err = class_register(&hwmon_class);
  if (err) {
    pr_err("hwmon: couldn't register hwmon sysfs class\n");
    return err;
  }
  return 0;
}
// Subsystem initcalls run before the device-level ones, so the class exists by the time built-in
// sensor drivers at that level register their chips.
subsys_initcall(hwmon_class_init);
