// /sys/class/dmi/id: the identification fields as attribute files and the
// module alias drivers are matched by.
#include "dmi_internal.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kobject.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"

// Publishes the DMI identification texts as sysfs attributes of a device named "id" in the class
// "dmi", together with a module alias built from them. dmi_id_init first fills the attribute array
// from the fields that are present, then registers the class and adds the device, whose type
// carries the attribute group and the uevent hook. The alias is built anew for each read of the
// modalias file and for each uevent. Texts come from dmi_get_system_info, so the scan must have
// run before dmi_id_init.
size_t dmi_modalias_build(char *buf, size_t size) {
  if (size < 5) {
    if (size) buf[0] = '\0';
    return 0;
  }
  strscpy(buf, "dmi", size);
  char *p = buf + 3;
  // With size 5, left is 1: scnprintf can store just its NUL and returns 0, so ':' lands in buf[3]
  // and the final NUL in buf[4].
  size_t left = size - 4;  // keeps room for the final ':' and its NUL
  for (int id = 1; id < DMI_STRING_MAX; id++) {
    const char *prefix = dmi_fields[id].alias;
    const char *text = dmi_get_system_info(id);
    if (!prefix || !text) continue;
    size_t l = (size_t)scnprintf(p, left, ":%s", prefix);
    p += l;
    left -= l;
    char *copy = (char *)kmalloc(strlen(text) + 1, GFP_KERNEL);
    // Without memory the alias ends after the prefix already written and is still closed with ':'.
    if (!copy) break;
    // Only printable characters other than ':' (which separates the pieces).
    char *c = copy;
    for (const char *s = text; *s; s++)
      if (*s > 0x20 && *s < 0x7f && *s != ':') *c++ = *s;
    *c = '\0';
    l = (size_t)scnprintf(p, left, "%s", copy);
    kfree(copy);
    p += l;
    left -= l;
  }
  p[0] = ':';
  p[1] = '\0';
  return (size_t)(p - buf) + 1;
}

static struct device_attribute_file field_attrs[DMI_STRING_MAX];

static ssize_t dmi_id_show(struct device *, struct device_attribute_file *attr, char *page) {
  // The array index is the field id, because id_attrs_build fills field_attrs[id] for that same
  // id.
  int id = (int)(attr - field_attrs);
  int len = scnprintf(page, 4096, "%s\n", dmi_get_system_info(id));
  // A text too long for the page loses its own newline to truncation, so the last character kept
  // is overwritten with one.
  page[len - 1] = '\n';
  return len;
}

static ssize_t modalias_show(struct device *, struct device_attribute_file *, char *page) {
  // One byte less than the page: the alias is then at most 4094 characters, leaving page[4094] for
  // the newline and page[4095] for the NUL.
  size_t len = dmi_modalias_build(page, 4096 - 1);
  page[len] = '\n';
  page[len + 1] = '\0';
  return (ssize_t)len + 1;
}
static struct device_attribute_file modalias_attr = {{"modalias", 0444}, modalias_show, nullptr};

static int dmi_id_uevent(struct device *, struct uevent_env *env) {
  char *alias = (char *)kmalloc(UEVENT_BUFFER_SIZE, GFP_KERNEL);
  if (!alias) return -ENOMEM;
  dmi_modalias_build(alias, UEVENT_BUFFER_SIZE);
  int ret = add_uevent_var(env, "MODALIAS=%s", alias);
  kfree(alias);
  return ret;
}

// Present fields in id order, with the family before the SKU as the
// older layout of the directory had them, then the alias.
static struct sysfs_attribute *id_attrs[DMI_STRING_MAX + 1];
static struct sysfs_attribute_group id_group = {nullptr, nullptr, nullptr, id_attrs, nullptr};
static const struct sysfs_attribute_group *id_groups[] = {&id_group, nullptr};
static const struct device_type dmi_id_type = {nullptr, id_groups, dmi_id_uevent, nullptr, nullptr, nullptr};
static struct device_class dmi_class = {.name = "dmi"};
static struct device *dmi_id_dev;

static void dmi_id_release(struct device *dev) { kfree(dev); }

static void id_attrs_build(void) {
  static const int order[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
  int n = 0;
  for (int id : order) {
    // An absent field gets no file, so dmi_id_show can count on a text being there.
    if (!dmi_get_system_info(id)) continue;
    // The mode comes from the field table, where the serial numbers and the UUID are 0400; those
    // have no alias prefix either, which keeps them out of the world-readable modalias.
    field_attrs[id] = {{dmi_fields[id].name, dmi_fields[id].mode}, dmi_id_show, nullptr};
    id_attrs[n++] = &field_attrs[id].attr;
  }
  id_attrs[n++] = &modalias_attr.attr;
  id_attrs[n] = nullptr;
}

static int dmi_id_init(void) {
  if (!dmi_available()) return -ENODEV;
  // Must come before device_add, which creates the files listed in id_attrs.
  id_attrs_build();
  int ret = class_register(&dmi_class);
  if (ret) return ret;
  dmi_id_dev = (struct device *)kzalloc(sizeof(*dmi_id_dev), GFP_KERNEL);
  if (!dmi_id_dev) {
    ret = -ENOMEM;
    goto fail_class;
  }
  device_initialize(dmi_id_dev);
  dmi_id_dev->class_ = &dmi_class;
  dmi_id_dev->type = &dmi_id_type;
  dmi_id_dev->release = dmi_id_release;
  dev_set_name(dmi_id_dev, "id");
  ret = device_add(dmi_id_dev);
  if (ret) {
    // After device_initialize the device is reference counted, so it is dropped with put_device,
    // which frees it through dmi_id_release, and not with kfree.
    put_device(dmi_id_dev);
    goto fail_class;
  }
  return 0;
fail_class:
  class_unregister(&dmi_class);
  return ret;
}
postcore_initcall(dmi_id_init);
