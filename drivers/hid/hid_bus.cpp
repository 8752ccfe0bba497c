// The "hid" bus: devices added by transports, drivers matched by bus, group,
// vendor and product (dynamic ids first), binding with the default parse
// and start for drivers without probe, transport start, stop and open
// counting, and the connection of the listeners (input, hiddev, hidraw).
#include "nolvo/kernel.h"
#include "nolvo/atomic.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/hid.h"
#include "nolvo/init.h"
#include "nolvo/kobject.h"
#include "nolvo/mm_types.h"
#include "nolvo/moduleparam.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/semaphore.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/sscanf.h"
#include "nolvo/string.h"
#include "hid_internal.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "hid."

int hid_debug = 0;
module_param_named(debug, hid_debug, int, 0600);
EXPORT_SYMBOL(hid_debug);
int hid_ignore_special_drivers = 0;
module_param_named(ignore_special_drivers, hid_ignore_special_drivers, int, 0600);

// ---- matching -------------------------------------------------------------------------------------

bool hid_match_one_id(const struct hid_dev *hdev, const struct hid_id_entry *id) {
  return (id->bus == HID_BUS_ANY || id->bus == hdev->bus) && (id->group == HID_GROUP_ANY || id->group == hdev->group) &&
         (id->vendor == HID_ANY_ID || id->vendor == hdev->vendor) &&
         (id->product == HID_ANY_ID || id->product == hdev->product);
}

const struct hid_id_entry *hid_match_id(const struct hid_dev *hdev, const struct hid_id_entry *ids) {
  for (; ids && ids->bus; ids++)
    if (hid_match_one_id(hdev, ids)) return ids;
  return nullptr;
}

const struct hid_id_entry *hid_match_device(struct hid_dev *hdev, struct hid_driver *hdrv) {
  struct hid_dyn_id *dyn;
  list_for_each_entry(dyn, &hdrv->dyn_ids, list) {
    if (hid_match_one_id(hdev, &dyn->id)) return &dyn->id;
  }
  return hid_match_id(hdev, hdrv->id_table);
}

static int hid_bus_match(struct device *dev, struct device_driver *drv) {
  return hid_match_device(to_hid_dev(dev), to_hid_driver(drv)) != nullptr;
}

// ---- binding ----------------------------------------------------------------------------------------

static int hid_device_probe(struct device *dev) {
  struct hid_dev *hdev = to_hid_dev(dev);
  struct hid_driver *hdrv = to_hid_driver(dev->driver);
  if (down_interruptible(&hdev->input_lock)) return -EINTR;
  hdev->io_started = false;
  hdev->status &= ~HID_ST_REPROBED;
  int ret = 0;
  if (!hdev->driver) {
    const struct hid_id_entry *id = hid_match_device(hdev, hdrv);
    if (!id) {
      ret = -ENODEV;
      goto unlock;
    }
    if (hdrv->match ? !hdrv->match(hdev, hid_ignore_special_drivers) : hid_ignore_special_drivers) {
      ret = -ENODEV;
      goto unlock;
    }
    hdev->quirks = hid_lookup_quirk(hdev);
    hdev->driver = hdrv;
    if (hdrv->probe) {
      ret = hdrv->probe(hdev, id);
    } else {
      ret = hid_open_report(hdev);
      if (!ret) ret = hid_hw_start(hdev, HID_CONN_DEFAULT);
    }
    if (ret) {
      hid_discard_reports(hdev);
      hdev->driver = nullptr;
    }
  }
unlock:
  if (!hdev->io_started) up(&hdev->input_lock);
  return ret;
}

static void hid_device_remove(struct device *dev) {
  struct hid_dev *hdev = to_hid_dev(dev);
  down(&hdev->input_lock);
  hdev->io_started = false;
  struct hid_driver *hdrv = hdev->driver;
  if (hdrv) {
    if (hdrv->remove) hdrv->remove(hdev);
    else hid_hw_stop(hdev);
    hid_discard_reports(hdev);
    hdev->driver = nullptr;
  }
  if (!hdev->io_started) up(&hdev->input_lock);
}

static int hid_uevent(struct device *dev, struct uevent_env *env) {
  struct hid_dev *hdev = to_hid_dev(dev);
  if (add_uevent_var(env, "HID_ID=%04X:%08X:%08X", hdev->bus, hdev->vendor, hdev->product) ||
      add_uevent_var(env, "HID_NAME=%s", hdev->name) || add_uevent_var(env, "HID_PHYS=%s", hdev->phys) ||
      add_uevent_var(env, "HID_UNIQ=%s", hdev->uniq) ||
      add_uevent_var(env, "MODALIAS=hid:b%04Xg%04Xv%08Xp%08X", hdev->bus, hdev->group, hdev->vendor, hdev->product))
    return -ENOMEM;
  return 0;
}

// ---- attributes ---------------------------------------------------------------------------------------

static ssize_t modalias_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct hid_dev *hdev = to_hid_dev(dev);
  return scnprintf(buf, PAGE_SIZE, "hid:b%04Xg%04Xv%08Xp%08X\n", hdev->bus, hdev->group, hdev->vendor,
                   hdev->product);
}
static struct device_attribute_file dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};

static ssize_t country_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return scnprintf(buf, PAGE_SIZE, "%02x\n", to_hid_dev(dev)->country & 0xff);
}
static struct device_attribute_file dev_attr_country = {{"country", 0444}, country_show, nullptr};

static struct sysfs_attribute *hid_dev_attrs[] = {&dev_attr_modalias.attr, nullptr};
static struct sysfs_bin_attribute *hid_dev_bin_attrs[] = {(struct sysfs_bin_attribute *)&hid_report_descriptor_attr,
                                                          nullptr};
static const struct sysfs_attribute_group hid_dev_group = {nullptr, nullptr, nullptr, hid_dev_attrs,
                                                           hid_dev_bin_attrs};
static const struct sysfs_attribute_group *hid_dev_groups[] = {&hid_dev_group, nullptr};

static ssize_t new_id_store(struct device_driver *drv, const char *buf, size_t count) {
  struct hid_driver *hdrv = to_hid_driver(drv);
  u32 bus, vendor, product;
  unsigned long driver_data = 0;
  if (sscanf(buf, "%x %x %x %lx", &bus, &vendor, &product, &driver_data) < 3) return -EINVAL;
  struct hid_dyn_id *dyn = (struct hid_dyn_id *)kzalloc(sizeof(*dyn), GFP_KERNEL);
  if (!dyn) return -ENOMEM;
  dyn->id.bus = (u16)bus;
  dyn->id.group = HID_GROUP_ANY;
  dyn->id.vendor = vendor;
  dyn->id.product = product;
  dyn->id.driver_data = (u32)driver_data;
  list_add_tail(&dyn->list, &hdrv->dyn_ids);
  int ret = driver_attach(&hdrv->driver);
  return ret ? ret : (ssize_t)count;
}
static struct driver_attribute_file driver_attr_new_id = {{"new_id", 0200}, nullptr, new_id_store};
static struct sysfs_attribute *hid_drv_attrs[] = {&driver_attr_new_id.attr, nullptr};
static const struct sysfs_attribute_group hid_drv_group = {nullptr, nullptr, nullptr, hid_drv_attrs, nullptr};
static const struct sysfs_attribute_group *hid_drv_groups[] = {&hid_drv_group, nullptr};

struct bus_type hid_bus_type = {
    .name = "hid",
    .device_groups = hid_dev_groups,
    .driver_groups = hid_drv_groups,
    .match = hid_bus_match,
    .uevent = hid_uevent,
    .probe = hid_device_probe,
    .remove = hid_device_remove,
};
EXPORT_SYMBOL(hid_bus_type);

// ---- devices ------------------------------------------------------------------------------------------

int hid_add_device(struct hid_dev *hdev) {
  static atomic_t id = ATOMIC_INIT(0);
  if (WARN_ON(hdev->status & HID_ST_ADDED)) return -EBUSY;
  hdev->quirks = hid_lookup_quirk(hdev);
  if (hid_ignore(hdev)) return -ENODEV;
  if (!hdev->transport || !hdev->transport->raw_request) {
    hid_err(hdev, "transport driver missing .raw_request()\n");
    return -EINVAL;
  }
  int ret = hdev->transport->parse ? hdev->transport->parse(hdev) : 0;
  if (ret) return ret;
  if (!hdev->dev_descriptor) return -ENODEV;
  if (hid_ignore_special_drivers) hdev->group = HID_GROUP_GENERIC;
  else if (!hdev->group && !(hdev->quirks & HID_Q_SPECIAL_DRIVER)) hid_scan_report(hdev);
  dev_set_name(&hdev->dev, "%04X:%04X:%04X.%04X", hdev->bus, hdev->vendor, hdev->product,
               (unsigned int)atomic_inc_return(&id));
  hid_debug_add_device(hdev);
  ret = device_add(&hdev->dev);
  if (ret) {
    hid_debug_remove_device(hdev);
    return ret;
  }
  hdev->status |= HID_ST_ADDED;
  return 0;
}

void hid_destroy_device(struct hid_dev *hdev) {
  if (hdev->status & HID_ST_ADDED) {
    device_del(&hdev->dev);
    hid_debug_remove_device(hdev);
    hdev->status &= ~HID_ST_ADDED;
  }
  kfree(hdev->dev_descriptor);
  hdev->dev_descriptor = nullptr;
  hdev->dev_descriptor_len = 0;
  put_device(&hdev->dev);
}

// ---- drivers ------------------------------------------------------------------------------------------

static int hid_reprobe_yielding(struct device *dev, void *data) {
  struct hid_dev *hdev = to_hid_dev(dev);
  struct hid_driver *hdrv = (struct hid_driver *)data;
  if (hdev->driver == hdrv && !hdrv->match(hdev, hid_ignore_special_drivers) &&
      !test_and_set_bit(4, &hdev->status))  // HID_ST_REPROBED
    device_reprobe(dev);
  return 0;
}

static int hid_driver_added(struct device_driver *drv, void *) {
  struct hid_driver *hdrv = to_hid_driver(drv);
  if (hdrv->match) bus_for_each_dev(&hid_bus_type, nullptr, hdrv, hid_reprobe_yielding);
  return 0;
}

int __hid_register_driver(struct hid_driver *hdrv, struct module *owner, const char *module_name) {
  hdrv->driver.name = hdrv->name;
  hdrv->driver.bus = &hid_bus_type;
  hdrv->driver.owner = owner;
  hdrv->driver.module_name = module_name;
  INIT_LIST_HEAD(&hdrv->dyn_ids);
  int ret = driver_register(&hdrv->driver);
  if (!ret) bus_for_each_drv(&hid_bus_type, nullptr, nullptr, hid_driver_added);
  return ret;
}
EXPORT_SYMBOL(__hid_register_driver);

static int hid_driver_removed(struct device_driver *, void *) { return bus_rescan_devices(&hid_bus_type); }

void hid_unregister_driver(struct hid_driver *hdrv) {
  driver_unregister(&hdrv->driver);
  struct hid_dyn_id *dyn, *n;
  list_for_each_entry_safe(dyn, n, &hdrv->dyn_ids, list) {
    list_del(&dyn->list);
    kfree(dyn);
  }
  bus_for_each_drv(&hid_bus_type, nullptr, nullptr, hid_driver_removed);
}
EXPORT_SYMBOL(hid_unregister_driver);

// ---- the transport ----------------------------------------------------------------------------------

int hid_hw_start(struct hid_dev *hdev, unsigned int mask) {
  int ret = hdev->transport->start ? hdev->transport->start(hdev) : 0;
  if (ret) return ret;
  if (mask) {
    ret = hid_connect(hdev, mask);
    if (ret && hdev->transport->stop) hdev->transport->stop(hdev);
  }
  return ret;
}

void hid_hw_stop(struct hid_dev *hdev) {
  hid_disconnect(hdev);
  if (hdev->transport->stop) hdev->transport->stop(hdev);
}

int hid_hw_open(struct hid_dev *hdev) {
  int ret = mutex_lock_killable(&hdev->open_lock);
  if (ret) return ret;
  if (!hdev->open_count++ && hdev->transport->open) {
    ret = hdev->transport->open(hdev);
    if (ret) hdev->open_count--;
  }
  mutex_unlock(&hdev->open_lock);
  return ret;
}

void hid_hw_close(struct hid_dev *hdev) {
  mutex_lock(&hdev->open_lock);
  if (hdev->open_count > 0 && !--hdev->open_count && hdev->transport->close) hdev->transport->close(hdev);
  mutex_unlock(&hdev->open_lock);
}

// ---- listeners ----------------------------------------------------------------------------------------

static bool hid_forced_hiddev(const struct hid_dev *hdev) {
  return hdev->bus == BUS_USB && hdev->vendor == 0x0463 && (hdev->product == 0xffff || hdev->product == 0x0001);
}

static const char *hid_bus_name(u16 bus) {
  switch (bus) {
    case BUS_USB: return "USB";
    case BUS_BLUETOOTH: return "BLUETOOTH";
    case BUS_VIRTUAL: return "VIRTUAL";
    case BUS_I2C: return "I2C";
    default: return "<UNKNOWN>";
  }
}

static const char *hid_device_type(const struct hid_dev *hdev) {
  static const char *const types[] = {"Device", "Pointer",  "Mouse",  "Device",
                                      "Joystick", "Gamepad", "Keyboard", "Keypad",
                                      "Multi-Axis Controller"};
  for (unsigned int i = 0; i < hdev->collection_count; i++) {
    const struct hid_collection *c = &hdev->collections[i];
    if (c->type == HID_COLLECTION_APPLICATION && (c->usage & 0xffff0000) == HID_UP_GENDESK &&
        (c->usage & 0xffff) < ARRAY_SIZE(types))
      return types[c->usage & 0xffff];
  }
  return "Device";
}

int hid_connect(struct hid_dev *hdev, unsigned int mask) {
  if (hdev->quirks & HID_Q_FORCE_HIDDEV) mask |= HID_CONN_HIDDEV | HID_CONN_HIDDEV_FORCE;
  if (hdev->quirks & HID_Q_FORCE_INPUT) mask |= HID_CONN_INPUT_FORCE;
  if (hdev->bus != BUS_USB) mask &= ~HID_CONN_HIDDEV;
  if (hid_forced_hiddev(hdev)) mask |= HID_CONN_HIDDEV_FORCE;

  if ((mask & HID_CONN_INPUT) && !hidinput_connect(hdev, mask & HID_CONN_INPUT_FORCE))
    hdev->claimed |= HID_CLAIM_INPUT;
  if ((mask & HID_CONN_HIDDEV) && hdev->hiddev_connect_op && !hdev->hiddev_connect_op(hdev, mask & HID_CONN_HIDDEV_FORCE))
    hdev->claimed |= HID_CLAIM_HIDDEV;
  if ((mask & HID_CONN_HIDRAW) && !hidraw_connect(hdev)) hdev->claimed |= HID_CLAIM_HIDRAW;
  if (mask & HID_CONN_DRIVER) hdev->claimed |= HID_CLAIM_DRIVER;
  if (!hdev->claimed && !hdev->driver->raw_event) {
    hid_err(hdev, "device has no listeners, quitting\n");
    return -ENODEV;
  }
  if ((hdev->claimed & HID_CLAIM_INPUT) && (mask & HID_CONN_FF) && hdev->ff_init_op) hdev->ff_init_op(hdev);

  char buf[64];
  int len = 0;
  buf[0] = 0;
  if (hdev->claimed & HID_CLAIM_INPUT) len += scnprintf(buf + len, sizeof(buf) - len, "input");
  if (hdev->claimed & HID_CLAIM_HIDDEV)
    len += scnprintf(buf + len, sizeof(buf) - len, "%shiddev%d", len ? "," : "", (int)*(u32 *)hdev->hiddev);
  if (hdev->claimed & HID_CLAIM_HIDRAW)
    len += scnprintf(buf + len, sizeof(buf) - len, "%shidraw%d", len ? "," : "", (int)*(u32 *)hdev->hidraw);
  int ret = device_create_file(&hdev->dev, &dev_attr_country);
  if (ret) hid_warn(hdev, "can't create sysfs country code attribute err: %d\n", ret);
  hid_info(hdev, "%s: %s HID v%x.%02x %s [%s] on %s\n", buf, hid_bus_name(hdev->bus), hdev->version >> 8,
           hdev->version & 0xff, hid_device_type(hdev), hdev->name, hdev->phys);
  return 0;
}

void hid_disconnect(struct hid_dev *hdev) {
  device_remove_file(&hdev->dev, &dev_attr_country);
  if (hdev->claimed & HID_CLAIM_INPUT) hidinput_disconnect(hdev);
  if ((hdev->claimed & HID_CLAIM_HIDDEV) && hdev->hiddev_disconnect_op) hdev->hiddev_disconnect_op(hdev);
  if (hdev->claimed & HID_CLAIM_HIDRAW) hidraw_disconnect(hdev);
  hdev->claimed = 0;
}

bool hid_compare_device_paths(struct hid_dev *a, struct hid_dev *b, char separator) {
  const char *pa = strrchr(a->phys, separator), *pb = strrchr(b->phys, separator);
  if (!pa || !pb) return false;
  size_t n = (size_t)(pa - a->phys);
  if (!n || n != (size_t)(pb - b->phys)) return false;
  return strncmp(a->phys, b->phys, n) == 0;
}

// ---- start-up -------------------------------------------------------------------------------------------

static int hid_init(void) {
  if (hid_debug)
    pr_warn("hid: hid_debug is now used solely for parser and driver debugging.\n"
            "debugfs is now used for inspecting the device (report descriptor, reports)\n");
  int ret = bus_register(&hid_bus_type);
  if (ret) {
    pr_err("hid: can't register hid bus\n");
    return ret;
  }
  ret = hidraw_init();
  if (ret) {
    bus_unregister(&hid_bus_type);
    return ret;
  }
  hid_debug_root_create();
  return 0;
}
device_initcall(hid_init);
