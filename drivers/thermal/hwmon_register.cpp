// The hwmon class in its smallest form, for the thermal zones' bridge: devices "hwmonN" of the class "hwmon" with their "name" file, without chip information or extra groups.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/idr.h"
#include "nolvo/slab.h"
#include "nolvo/sscanf.h"
#include "nolvo/sysfs.h"
#include "hwmon_register.h"

namespace {

// The class's release callback frees this once the last reference to dev goes, so code holding a
// reference never calls kfree itself.
struct hwmon_device {
  // The caller's pointer, not a copy: the string must outlive the device, since name_show reads it
  // on each read.
  const char *name;
  struct device dev;
};

DEFINE_IDA(hwmon_ida);

ssize_t name_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%s\n", container_of(dev, struct hwmon_device, dev)->name);
}

struct device_attribute_file dev_attr_name = {{"name", 0444}, name_show, nullptr};
struct sysfs_attribute *hwmon_dev_attrs[] = {&dev_attr_name.attr, nullptr};
const struct sysfs_attribute_group hwmon_dev_attr_group = {.attrs = hwmon_dev_attrs};
const struct sysfs_attribute_group *hwmon_dev_attr_groups[] = {&hwmon_dev_attr_group, nullptr};

void hwmon_device_release(struct device *dev) { kfree(container_of(dev, struct hwmon_device, dev)); }

struct device_class hwmon_class = {
    .name = "hwmon", .device_groups = hwmon_dev_attr_groups, .device_release = hwmon_device_release};
// Set only after class_register succeeds, so a failed attempt is repeated by the next
// registration.
bool hwmon_class_registered;

} // namespace

struct device *hwmon_device_register_with_info(struct device *dev, const char *name, void *drvdata,
                                               const struct hwmon_chip_info *chip,
                                               const struct sysfs_attribute_group **extra_groups) {
  // Failure comes back as an error pointer and never as null, so callers test with IS_ERR.
  if (!name || chip || extra_groups) return (struct device *)ERR_PTR(-EINVAL);
  if (!hwmon_class_registered) {
    int err = class_register(&hwmon_class);
    if (err) return (struct device *)ERR_PTR(err);
    hwmon_class_registered = true;
  }
  int id = ida_alloc(&hwmon_ida, GFP_KERNEL);
  if (id < 0) return (struct device *)ERR_PTR(id);
  struct hwmon_device *hwdev = (struct hwmon_device *)kzalloc(sizeof(*hwdev), GFP_KERNEL);
  if (!hwdev) {
    ida_free(&hwmon_ida, (unsigned int)id);
    return (struct device *)ERR_PTR(-ENOMEM);
  }
  hwdev->name = name;
  hwdev->dev.class_ = &hwmon_class;
  hwdev->dev.parent = dev;
  dev_set_drvdata(&hwdev->dev, drvdata);
  dev_set_name(&hwdev->dev, "hwmon%d", id);
  int err = device_register(&hwdev->dev);
  if (err) {
    // From device_register on, the structure is reference counted: dropping the reference frees
    // it, and a kfree here would free it twice. The id is a local copy and stays usable
    // afterwards.
    put_device(&hwdev->dev);
    ida_free(&hwmon_ida, (unsigned int)id);
    return (struct device *)ERR_PTR(err);
  }
  return &hwdev->dev;
}

void hwmon_device_unregister(struct device *dev) {
  int id;
  // The number is taken from the name first, because the unregistration may free the device and
  // its name. A device not named "hwmonN" is left alone.
  if (sscanf(dev_name(dev), "hwmon%d", &id) != 1) return;
  device_unregister(dev);
  ida_free(&hwmon_ida, (unsigned int)id);
}
