// The ACPI bus: the full start-up of the interpreter, the platform-wide
// _OSC, the "acpi" bus with its drivers, status and id matching, firmware
// notifications, and the bindings of ACPI device records to the devices
// of other buses ("firmware_node" and "physical_node%u" links).
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_ec.h"
#include "nolvo/acpi_event.h"
#include "nolvo/acpi_processor.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kobject.h"
#include "nolvo/debugfs.h"
#include "nolvo/proc_fs.h"
#include "nolvo/notifier.h"
#include "nolvo/reboot.h"
#include "nolvo/rwsem.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/uuid.h"
#include "nolvo/workqueue.h"
#include "nolvo/delay.h"
#include "nolvo/mm_util.h"
#include "nolvo/x86/pci_x86.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/cpufeatures.h"
#include "nolvo/dmi.h"

// Brings the ACPI interpreter up and then links its device records to the driver model. acpi_init
// runs acpi_bus_init, which loads the tables, starts events and objects and registers the "acpi"
// bus, and only then starts the device scan. Drivers on that bus are matched by hardware id and
// get firmware notifications through handlers installed at probe. System notifications enter at
// acpi_bus_notify, which passes hot-plug requests to a work item that rescans or ejects and
// answers the firmware through _OST. Devices of other buses are bound to their ACPI record by
// acpi_bind_one, under that record's physical_node_lock.
struct kobject *acpi_kobj;
struct proc_dir_entry *acpi_root_dir;
struct dentry *acpi_debugfs_dir;
// Both are filled from the platform's _OSC answer at start-up and stay false when that evaluation
// fails.
bool osc_pc_lpi_support_confirmed, osc_sb_apei_support_acked;

// ---- status --------------------------------------------------------------------------------------

acpi_status acpi_bus_get_status_handle(acpi_handle handle, u64 *sta) {
  // A device without _STA counts as having the default status, so that case becomes success. Other
  // errors are passed on and *sta is not set here, so callers must check the result before reading
  // it.
  acpi_status s = acpi_evaluate_integer(handle, "_STA", nullptr, sta);
  if (s == AE_NOT_FOUND) {
    *sta = ACPI_STA_DEFAULT;
    return AE_OK;
  }
  return s;
}

// Devices whose firmware status is known to be wrong on some Intel SoC
// machines (family 6 processors of the given model, and the DMI strings
// when a row has them): the status to report instead.
struct status_override {
  // A row names its device either by path or by hid and uid. When path is set, the other two are
  // not looked at.
  const char *hid, *uid, *path;
  u8 model;
  // Two elements, because dmi_check_system takes a list ended by an empty entry: the first holds
  // the strings, the second stays empty.
  struct dmi_system_id dmi[2];
  u32 status;
};

// The trailing {} in both macros is the end marker of the DMI list and must stay.
#define OVR_SYS(vendor, product) {{nullptr, nullptr, {DMI_MATCH(DMI_SYS_VENDOR, vendor), DMI_MATCH(DMI_PRODUCT_NAME, product)}, nullptr}, {}}
#define OVR_KIOX(date)                                                                                       \
  {{nullptr, nullptr,                                                                                        \
    {DMI_MATCH(DMI_BOARD_VENDOR, "AMI Corporation"), DMI_MATCH(DMI_BOARD_NAME, "Default string"),          \
     DMI_MATCH(DMI_PRODUCT_NAME, "Default string"), DMI_MATCH(DMI_BIOS_DATE, date)},                        \
    nullptr},                                                                                                \
   {}}
// In _STA terms 0x0f sets the present, enabled, shown and functioning bits, so most rows force a
// device on, while the path row reports 0 and hides its device.
static const struct status_override status_overrides[] = {
    {"80860F09", "1", nullptr, 55, {}, 0x0f},
    {"80862288", "1", nullptr, 76, {}, 0x0f},
    {"INT0002", "1", nullptr, 76, {}, 0x0f},
    {"SYNA7500", "1", nullptr, 69, OVR_SYS("Dell Inc.", "Venue 11 Pro 7130"), 0x0f},
    {"SYNA7500", "1", nullptr, 69, OVR_SYS("Dell Inc.", "Venue 11 Pro 7139"), 0x0f},
    {"KIOX000A", "1", nullptr, 76, OVR_KIOX("02/21/2017"), 0x0f},
    {"KIOX000A", "1", nullptr, 76, OVR_KIOX("03/20/2017"), 0x0f},
    {"KIOX000A", "1", nullptr, 76, OVR_KIOX("05/25/2017"), 0x0f},
    {nullptr, nullptr, "\\_SB_.PCI0.SDHB.BRC1", 76,
     {{nullptr, nullptr,
       {DMI_MATCH(DMI_BOARD_VENDOR, "AMI Corporation"), DMI_MATCH(DMI_BOARD_NAME, "Default string"),
        DMI_MATCH(DMI_BOARD_SERIAL, "Default string"), DMI_MATCH(DMI_PRODUCT_NAME, "Default string")},
       nullptr},
      {}},
     0},
};

// Returns the status of the first row whose conditions all hold, and writes *status only then. The
// processor is tested before the DMI strings, and the device itself last.
static bool status_override(struct acpi_device *adev, u32 *status) {
  if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL || boot_cpu_data.x86 != 6) return false;
  for (const struct status_override &o : status_overrides) {
    if (boot_cpu_data.x86_model != o.model) continue;
    // A first slot of zero marks a row without DMI strings, which then applies to every machine
    // with that processor model.
    if (o.dmi[0].matches[0].slot && !dmi_check_system(o.dmi)) continue;
    if (o.path) {
      char path[64];
      // acpi_get_name writes into this local 64-byte buffer. Any error from it skips the row, just
      // as a different path does.
      struct acpi_buffer b = {sizeof(path), path};
      if (!adev->handle || acpi_get_name(adev->handle, ACPI_FULL_PATHNAME, &b) || strcmp(path, o.path)) continue;
    } else if (!acpi_dev_hid_uid_match(adev, o.hid, o.uid)) {
      continue;
    }
    *status = o.status;
    return true;
  }
  return false;
}

// Three sources are tried in order: the override table, the battery rule, then _STA itself. When
// _STA fails with -ENODEV, device->status keeps its previous value.
int acpi_bus_get_status(struct acpi_device *device) {
  u32 forced;
  if (status_override(device, &forced)) {
    device->status = forced;
    return 0;
  }
  // PNP0C0A is the control method battery. While something it depends on is missing it is reported
  // absent, without running its _STA.
  if (!strcmp(acpi_device_hid(device), "PNP0C0A") && device->dep_unmet) {
    device->status = 0;
    return 0;
  }
  u64 sta;
  acpi_status s = acpi_bus_get_status_handle(device->handle, &sta);
  if (s) return -ENODEV;
  device->status = (u32)sta;
  return 0;
}

bool acpi_device_is_present(const struct acpi_device *adev) { return acpi_device_is_present_or_functioning(adev); }

// ---- _OSC ----------------------------------------------------------------------------------------

acpi_status acpi_run_osc(acpi_handle handle, struct acpi_osc_context *context) {
  // On success context->ret holds a copy that the caller must kfree. On a failed evaluation ret is
  // empty, but a null context or an unparsable UUID returns before ret is touched.
  guid_t guid;
  if (!context || !context->uuid_str || guid_parse(context->uuid_str, &guid)) return AE_ERROR;
  context->ret.length = 0;
  context->ret.pointer = nullptr;
  union acpi_object in[4];
  in[0].buffer = {ACPI_TYPE_BUFFER, 16, (u8 *)&guid};
  in[1].integer = {ACPI_TYPE_INTEGER, (u64)context->rev};
  // _OSC takes its buffer's size in 32-bit words: the 8-byte capability array of the platform
  // negotiation is passed as 2.
  in[2].integer = {ACPI_TYPE_INTEGER, context->cap.length / 4};
  in[3].buffer = {ACPI_TYPE_BUFFER, context->cap.length, (u8 *)context->cap.pointer};
  struct acpi_object_list input = {4, in};
  // The interpreter allocates the result, so each path that has received it goes through the kfree
  // at the end.
  struct acpi_buffer output = {ACPI_ALLOCATE_BUFFER, nullptr};
  acpi_status s = acpi_evaluate_object(handle, "_OSC", &input, &output);
  if (s) return s;
  if (!output.length || !output.pointer) return AE_NULL_OBJECT;
  union acpi_object *out = (union acpi_object *)output.pointer;
  // The answer has to mirror the request's length, which lets callers index its words just as they
  // index their own capabilities.
  if (out->type != ACPI_TYPE_BUFFER || out->buffer.length != context->cap.length) {
    s = AE_TYPE;
  } else {
    // The first word of the answer carries the error bits. The query flag is removed because it is
    // part of the request and not an error.
    u32 errors = ((u32 *)out->buffer.pointer)[0] & ~OSC_QUERY_ENABLE;
    u32 query = ((u32 *)context->cap.pointer)[0] & OSC_QUERY_ENABLE;
    // Masked capabilities are an acceptable answer to a query, which asks what would be granted.
    // In a real request the same bit means that something asked for was refused, so the caller
    // gets AE_SUPPORT.
    if (errors & OSC_CAPABILITIES_MASK_ERROR) s = query ? AE_OK : AE_SUPPORT;
    else if (errors) s = AE_ERROR;
    if (!s) {
      // The answer lies inside the interpreter's object, which is freed below, so the caller needs
      // a copy of its own.
      void *copy = kmemdup(out->buffer.pointer, out->buffer.length, GFP_KERNEL);
      if (!copy) {
        s = AE_NO_MEMORY;
      } else {
        context->ret.length = out->buffer.length;
        context->ret.pointer = copy;
      }
    }
  }
  kfree(output.pointer);
  return s;
}

static void __init acpi_bus_osc_negotiate_platform_control(void) {
  // Word 0 carries the query flag, so a reduced set of capabilities still counts as success in
  // acpi_run_osc. Word 1 lists the features offered, and the answer's word 1 is read back below.
  u32 caps[2] = {OSC_QUERY_ENABLE, 0x2u | 0x4u | 0x8u | 0x80u | 0x2000u};
  if (boot_cpu_has(X86_FEATURE_HWP)) caps[1] |= 0x20u | 0x40u;  // collaborative performance control
  struct acpi_osc_context context = {"0811B06E-4A27-44F9-8D60-3CBBC22E7B48", 1, {sizeof(caps), caps}, {0, nullptr}};
  acpi_handle sb;
  if (acpi_get_handle(nullptr, "\\_SB", &sb)) return;
  if (acpi_run_osc(sb, &context)) return;
  if (context.ret.length >= 2 * sizeof(u32)) {
    u32 word1 = ((u32 *)context.ret.pointer)[1];
    // Converting the masked word to bool gives true for any non-zero value, so no shift is needed.
    osc_pc_lpi_support_confirmed = word1 & 0x80u;
    osc_sb_apei_support_acked = word1 & 0x10u;
  }
  kfree(context.ret.pointer);
}

// ---- id matching ---------------------------------------------------------------------------------

static bool class_code_matches(const char *hwid, const struct acpi_device_id *e) {
  // A class id is exactly six hexadecimal digits; an ordinary id of another length, or an entry
  // without a class, is refused before any digit is read.
  if (!e->cls || strlen(hwid) != 6) return false;
  static const char hex[] = "0123456789abcdef";
  // Runs from the highest byte down, two digits each. With class 0x010601 and mask 0xffff00, byte
  // 2 is compared with the first pair "01", byte 1 with "06", and byte 0 is skipped because its
  // mask is 0. Letters in hwid have to be lower case.
  for (int byte = 2; byte >= 0; byte--) {
    u8 mask = (u8)(e->cls_msk >> (8 * byte));
    if (!mask) continue;
    u8 v = (u8)(e->cls >> (8 * byte)) & mask;
    const char *pair = hwid + 2 * (2 - byte);
    if (pair[0] != hex[v >> 4] || pair[1] != hex[v & 15]) return false;
  }
  return true;
}

// The table ends at an entry with neither id nor class. An entry with an id is compared by that id
// alone, with case; its class is used only when the id is empty.
const struct acpi_device_id *acpi_match_id(const char *hwid, const struct acpi_device_id *ids) {
  for (const struct acpi_device_id *e = ids; e->id[0] || e->cls; e++) {
    if (e->id[0] && !strcmp(e->id, hwid)) return e;
    if (!e->id[0] && class_code_matches(hwid, e)) return e;
  }
  return nullptr;
}

// The ACPI id entry, or for a "PRP0001" id the "compatible" entry (in
// *of_id), that a present device matches first.
static const struct acpi_device_id *match_ids(struct acpi_device *device, const struct acpi_device_id *ids,
                                              const struct of_compatible_id *of_ids,
                                              const struct of_compatible_id **of_id) {
  // Cleared before any return, so callers may test *of_id whatever the function returned.
  if (of_id) *of_id = nullptr;
  if ((!ids && !of_ids) || !acpi_device_is_present_or_functioning(device)) return nullptr;
  struct acpi_hardware_id *id;
  // The device's own ids form the outer loop, so the order in which the device lists them outranks
  // the order of the driver's table.
  list_for_each_entry(id, &device->pnp.ids, list) {
    const struct acpi_device_id *e = ids ? acpi_match_id(id->id, ids) : nullptr;
    if (e) return e;
    if (of_id && !strcmp(id->id, "PRP0001")) {
      *of_id = acpi_of_match_device(device, of_ids);
      // Here the return value is null although there was a match. A caller that passes of_id must
      // look at both results.
      if (*of_id) return nullptr;
    }
  }
  return nullptr;
}

// Returns 0 for a match and -ENOENT otherwise, so a caller using it as a condition has to negate
// it. A device that is not present never matches.
int acpi_match_device_ids(struct acpi_device *device, const struct acpi_device_id *ids) {
  return match_ids(device, ids, nullptr, nullptr) ? 0 : -ENOENT;
}

// Several devices may share one ACPI record, but only the first one bound is matched by its ids.
// The lookup takes physical_node_lock, so this must not be called with that lock held.
static struct acpi_device *first_companion(const struct device *dev) {
  struct acpi_device *adev = acpi_companion(dev);
  return adev && acpi_get_first_physical_node(adev) == dev ? adev : nullptr;
}

const struct acpi_device_id *acpi_match_device(const struct acpi_device_id *ids, const struct device *dev) {
  struct acpi_device *adev = first_companion(dev);
  return adev ? match_ids(adev, ids, nullptr, nullptr) : nullptr;
}

// With an ACPI id table, the companion (present, and bound to this device
// first) must match it, a "PRP0001" one also through the driver's
// "compatible" table; without one, the companion's "compatible" values
// must match that table.
int acpi_driver_match_device(struct device *dev, const struct device_driver *drv) {
  const struct of_compatible_id *of_ids = (const struct of_compatible_id *)drv->of_match_table;
  // Without an ACPI table the companion is used directly, so neither the first-bound rule nor
  // match_ids' presence test applies on this path.
  if (!drv->acpi_match_table) return acpi_of_match_device(acpi_companion(dev), of_ids) != nullptr;
  struct acpi_device *adev = first_companion(dev);
  if (!adev) return 0;
  const struct of_compatible_id *of_id;
  // The left side runs first and always sets of_id, so reading it on the right is well defined.
  return match_ids(adev, (const struct acpi_device_id *)drv->acpi_match_table, of_ids, &of_id) || of_id;
}

// Null can mean no driver, no match, or a matching entry whose data is zero; the caller cannot
// tell these apart.
const void *acpi_device_get_match_data(const struct device *dev) {
  if (!dev->driver) return nullptr;
  const struct of_compatible_id *of_ids = (const struct of_compatible_id *)dev->driver->of_match_table;
  if (!dev->driver->acpi_match_table) {
    const struct of_compatible_id *e = acpi_of_match_device(acpi_companion(dev), of_ids);
    return e ? e->data : nullptr;
  }
  struct acpi_device *adev = first_companion(dev);
  if (!adev) return nullptr;
  const struct of_compatible_id *of_id;
  const struct acpi_device_id *e =
      match_ids(adev, (const struct acpi_device_id *)dev->driver->acpi_match_table, of_ids, &of_id);
  // The ACPI entry wins; the "compatible" entry is consulted only when match_ids returned null and
  // left its result in of_id.
  if (e) return (const void *)e->driver_data;
  return of_id ? of_id->data : nullptr;
}

// The first "compatible" value without its vendor prefix, else the default id.
void acpi_set_modalias(struct acpi_device *adev, const char *default_id, char *modalias, size_t len) {
  // The property is either one string or a package of them. From a package the first element is
  // taken, and an empty package falls back to the default id.
  const union acpi_object *c = adev ? adev->data.of_compatible : nullptr;
  if (c && c->type == ACPI_TYPE_PACKAGE) c = c->package.count ? &c->package.elements[0] : nullptr;
  if (!c || c->type != ACPI_TYPE_STRING) {
    strscpy(modalias, default_id, len);
    return;
  }
  // With "vendor,chip" the name becomes "chip"; a value without a comma is taken whole. strscpy
  // cuts the result to len and ends it with a zero.
  const char *comma = strchr(c->string.pointer, ',');
  strscpy(modalias, comma ? comma + 1 : c->string.pointer, len);
}

// ---- private data ------------------------------------------------------------------------------

static void acpi_bus_private_data_handler(acpi_handle, void *) {}

// The empty handler's address is the key under which the data is stored, so attaching, reading and
// detaching must all pass the same function. It does nothing when called, so the data's memory
// remains the caller's to release.
int acpi_bus_attach_private_data(acpi_handle handle, void *data) {
  return acpi_attach_data(handle, acpi_bus_private_data_handler, data) ? -ENODEV : 0;
}

int acpi_bus_get_private_data(acpi_handle handle, void **data) {
  if (!data) return -EINVAL;
  return acpi_get_data(handle, acpi_bus_private_data_handler, data) ? -ENODEV : 0;
}

void acpi_bus_detach_private_data(acpi_handle handle) { acpi_detach_data(handle, acpi_bus_private_data_handler); }

// ---- the bus "acpi" ------------------------------------------------------------------------------

static struct acpi_driver *to_acpi_driver(struct device_driver *d) { return container_of(d, struct acpi_driver, drv); }

// The flag is tested first, then the ids. Since acpi_match_device_ids refuses absent devices,
// those match no driver.
static int acpi_bus_match(struct device *dev, struct device_driver *drv) {
  struct acpi_device *adev = to_acpi_device(dev);
  struct acpi_driver *driver = to_acpi_driver(drv);
  return (adev->flags & ACPI_DEV_MATCH_DRIVER) && !acpi_match_device_ids(adev, driver->ids);
}

static int acpi_bus_uevent(struct device *dev, struct uevent_env *env) {
  return acpi_device_uevent_env(to_acpi_device(dev), env);
}

// adev->driver is set only between a successful add and removal. An event that arrives outside
// that time is dropped.
static void acpi_notify_device(acpi_handle handle, u32 event, void *data) {
  struct acpi_device *adev = (struct acpi_device *)data;
  if (adev->driver && adev->driver->notify) adev->driver->notify(adev, event);
}

// A fixed button reaches its driver as the fixed-hardware event 0x100.
static void acpi_notify_fixed_work(void *data) { acpi_notify_device(nullptr, 0x100u, data); }

// Does no more than queue the driver's callback and report the event as handled, so the driver
// runs from the queued work and not in the event handler.
static u32 acpi_notify_fixed(void *data) {
  acpi_os_execute(ACPI_OSL_NOTIFY_HANDLER, acpi_notify_fixed_work, data);
  return ACPI_INTERRUPT_HANDLED;
}

// ACPI_NUM_FIXED_EVENTS, which the callers' range test rejects as an event number, stands for "not
// a fixed button" and sends them to the ordinary notify handler.
static u32 fixed_event_of(struct acpi_device *adev) {
  if (adev->device_type == ACPI_BUS_TYPE_POWER_BUTTON) return ACPI_EVENT_POWER_BUTTON;
  if (adev->device_type == ACPI_BUS_TYPE_SLEEP_BUTTON) return ACPI_EVENT_SLEEP_BUTTON;
  return ACPI_NUM_FIXED_EVENTS;
}

static int acpi_device_install_notify_handler(struct acpi_device *adev) {
  u32 ev = fixed_event_of(adev);
  acpi_status s = ev < ACPI_NUM_FIXED_EVENTS
                      ? acpi_install_fixed_event_handler(ev, acpi_notify_fixed, adev)
                      : acpi_install_notify_handler(adev->handle, ACPI_DEVICE_NOTIFY, acpi_notify_device, adev);
  return s ? -EINVAL : 0;
}

// Has to mirror the installation: the same choice of event, and the same handler functions, since
// those identify what to remove.
static void acpi_device_remove_notify_handler(struct acpi_device *adev) {
  u32 ev = fixed_event_of(adev);
  if (ev < ACPI_NUM_FIXED_EVENTS) acpi_remove_fixed_event_handler(ev, acpi_notify_fixed);
  else acpi_remove_notify_handler(adev->handle, ACPI_DEVICE_NOTIFY, acpi_notify_device);
}

static int acpi_bus_probe(struct device *dev) {
  struct acpi_device *adev = to_acpi_device(dev);
  struct acpi_driver *driver = to_acpi_driver(dev->driver);
  // A device a scan handler owns is its handler's, a PnP one's aside.
  if (adev->handler && !acpi_is_pnp_device(adev)) return -EINVAL;
  if (!driver->add) return -ENOSYS;
  int ret = driver->add(adev);
  if (ret) return ret;
  // Set before the notify handler is installed, because acpi_notify_device looks the driver up
  // here and would otherwise drop an early event.
  adev->driver = driver;
  if (driver->notify && acpi_device_install_notify_handler(adev)) {
    // The driver's add has already succeeded, so its remove has to undo it before the probe
    // reports failure.
    if (driver->remove) driver->remove(adev);
    adev->driver = nullptr;
    adev->driver_data = nullptr;
    return -EINVAL;
  }
  // Held for as long as the driver is bound; acpi_bus_remove drops it.
  get_device(dev);
  return 0;
}

static void acpi_bus_remove(struct device *dev) {
  struct acpi_device *adev = to_acpi_device(dev);
  struct acpi_driver *driver = adev->driver;
  if (driver) {
    // The handler is removed before the driver's own remove, so that notifications are cut off
    // before the driver's data is torn down.
    if (driver->notify) acpi_device_remove_notify_handler(adev);
    if (driver->remove) driver->remove(adev);
  }
  adev->driver = nullptr;
  adev->driver_data = nullptr;
  put_device(dev);
}

struct bus_type acpi_bus_type = {
    .name = "acpi",
    .match = acpi_bus_match,
    .uevent = acpi_bus_uevent,
    .probe = acpi_bus_probe,
    .remove = acpi_bus_remove,
};

// The driver core matches through drv, so the name, bus and owner have to be filled in before
// driver_register can start probing.
int acpi_bus_register_driver(struct acpi_driver *driver) {
  if (acpi_disabled) return -ENODEV;
  driver->drv.name = driver->name;
  driver->drv.bus = &acpi_bus_type;
  driver->drv.owner = driver->owner;
  return driver_register(&driver->drv);
}

void acpi_bus_unregister_driver(struct acpi_driver *driver) { driver_unregister(&driver->drv); }

int acpi_bus_for_each_dev(int (*fn)(struct device *, void *), void *data) {
  return bus_for_each_dev(&acpi_bus_type, nullptr, data, fn);
}

// ---- notifications -------------------------------------------------------------------------------

struct acpi_hp_work {
  struct work_item work;
  // Carries a reference taken by whoever scheduled the work; acpi_hotplug_work_fn drops it.
  struct acpi_device *adev;
  // The notification code that caused the work; it selects the action and is repeated to the
  // firmware in the _OST answer.
  u32 src;
};

// ---- offlining before ejection -----------------------------------------------------------------

// Calls fn for every ACPI device of the subtree, children before their
// parent, until one returns non-zero.
static int for_each_bottom_up(struct acpi_device *adev, int (*fn)(struct acpi_device *, void *), void *data) {
  // For a device A with children B and C the order is B, C, A. A non-zero result passes straight
  // up, so neither the remaining siblings nor the parents are visited.
  struct acpi_device *child;
  list_for_each_entry(child, &adev->children, node) {
    int r = for_each_bottom_up(child, fn, data);
    if (r) return r;
  }
  return fn(adev, data);
}

// Shared by the whole walk: error remembers a refusal anywhere in the subtree, which is how the
// first pass can go on and still report it.
struct offline_pass {
  bool second;
  int error;
};

// Puts the device's physical nodes offline.  The first pass notes a
// refusal and goes on; the second gives up at the first.
static int offline_physical_nodes(struct acpi_device *adev, void *data) {
  struct offline_pass *p = (struct offline_pass *)data;
  // A disabled profile ends the walk in either pass, because -EPERM is returned directly and not
  // through the pass's error.
  if (adev->handler && !adev->handler->hotplug.enabled) {
    dev_warn(&adev->dev, "Offline disabled.\n");
    return -EPERM;
  }
  mutex_lock(&adev->physical_node_lock);
  struct acpi_device_physical_node *pn;
  list_for_each_entry(pn, &adev->physical_node_list, node) {
    // Only a negative result is a refusal; zero and positive values both count as offline.
    if (device_go_offline(pn->dev) >= 0) continue;
    p->error = -EBUSY;
    if (p->second) {
      dev_warn(pn->dev, "Offline failed.\n");
      break;
    }
  }
  mutex_unlock(&adev->physical_node_lock);
  // Returning 0 in the first pass keeps for_each_bottom_up going; the caller finds the refusal in
  // p->error.
  return p->second ? p->error : 0;
}

static int online_physical_nodes(struct acpi_device *adev, void *) {
  mutex_lock(&adev->physical_node_lock);
  struct acpi_device_physical_node *pn;
  list_for_each_entry(pn, &adev->physical_node_list, node) device_go_online(pn->dev);
  mutex_unlock(&adev->physical_node_lock);
  return 0;
}

// Demand-offline: user space must have put every physical node offline
// that can go offline; the first still online is asked to.
static int physical_nodes_offline(struct acpi_device *adev, void *) {
  int ret = 0;
  mutex_lock(&adev->physical_node_lock);
  struct acpi_device_physical_node *pn;
  list_for_each_entry(pn, &adev->physical_node_list, node) {
    struct device *dev = pn->dev;
    // Only a device whose bus can switch it both ways counts. Others are passed over and do not
    // hold up the ejection.
    if (dev->bus && dev->bus->online && dev->bus->offline && !dev->offline) {
      // Local writable arrays, since the environment is passed as pointers to non-const char.
      char event[] = "EVENT=offline";
      char *envp[] = {event, nullptr};
      kobject_uevent_env(&dev->kobj, KOBJ_CHANGE, envp);
      ret = -EBUSY;
      break;
    }
  }
  mutex_unlock(&adev->physical_node_lock);
  return ret;
}

// 0, -1 when a profile below forbids it, -16 when a device stays online;
// on failure everything is online again.
static int acpi_scan_try_to_offline(struct acpi_device *adev) {
  struct offline_pass p = {false, 0};
  int r = for_each_bottom_up(adev, offline_physical_nodes, &p);
  if (!r && p.error) {
    // The second pass runs only after a refusal. By then the rest of the subtree has been asked
    // once, so a device that refused because another was still online may now agree.
    p = {true, 0};
    r = for_each_bottom_up(adev, offline_physical_nodes, &p);
  }
  if (r) for_each_bottom_up(adev, online_physical_nodes, nullptr);
  return r;
}

// Ejection: the physical devices below go offline, then the device is
// trimmed, unlocked and ejected.  The _OST answer.
static u32 acpi_scan_hot_remove(struct acpi_device *adev) {
  // The return value goes to the firmware as the _OST status: 0 for success, 1 for a failed _EJ0,
  // 0x80 when a profile forbids ejection, and 0x82 when a device stayed online.
  if (adev->handler && !adev->handler->hotplug.enabled) {
    dev_info(&adev->dev, "Eject disabled\n");
    return 0x80;
  }
  // Kept in a local because the steps after the trim, unlocking, ejecting and reading the status,
  // work on the namespace handle and not on the device record.
  acpi_handle handle = adev->handle;
  acpi_evaluate_ost(handle, 3, 0x84, nullptr);  // in progress
  if (adev->handler && adev->handler->hotplug.demand_offline) {
    if (for_each_bottom_up(adev, physical_nodes_offline, nullptr)) return 0x82;
  } else {
    int r = acpi_scan_try_to_offline(adev);
    if (r) return r == -EPERM ? 0x80 : 0x82;
  }
  // Handlers and drivers have to let go before _EJ0 takes the hardware away, so the trim comes
  // before the unlock and the ejection.
  acpi_bus_trim(adev);
  acpi_evaluate_lck(handle, 0);
  if (acpi_evaluate_ej0(handle)) return 1;
  u64 sta;
  // This check only logs. Once _EJ0 has succeeded the answer is success, even if the device still
  // reports itself enabled.
  acpi_status s = acpi_evaluate_integer(handle, "_STA", nullptr, &sta);
  if (s) acpi_handle_printk(KERN_WARNING, handle, "Status check after eject failed (0x%x)\n", s);
  else if (sta & ACPI_STA_DEVICE_ENABLED)
    acpi_handle_printk(KERN_WARNING, handle, "Eject incomplete - status 0x%llx\n", (unsigned long long)sta);
  return 0;
}

// A device gone is trimmed when it was enumerated; 0 or -19.
static int acpi_scan_device_not_present(struct acpi_device *adev) {
  // Only a device enumerated earlier has anything to tear down. One that was never there is
  // answered with -ENODEV.
  if (adev->flags & ACPI_DEV_VISITED) {
    acpi_bus_trim(adev);
    return 0;
  }
  pr_warn("ACPI: %s: Still not present\n", dev_name(&adev->dev));
  return -ENODEV;
}

// Devices below that went away since they were enumerated are trimmed:
// the scan would only mark them not enumerated, their handlers and
// drivers still bound.
static void acpi_scan_trim_gone(struct acpi_device *adev) {
  struct acpi_device *child;
  list_for_each_entry(child, &adev->children, node) {
    if (child->handle) acpi_bus_get_status(child);
    // A child that is gone is handed to acpi_bus_trim and not searched further; the walk descends
    // only into the children that are kept.
    if (!acpi_device_is_present(child) && (child->flags & ACPI_DEV_VISITED)) acpi_bus_trim(child);
    else acpi_scan_trim_gone(child);
  }
}

// Bus check: the device, then each child the same way.  A child's result
// does not change the device's answer.
static int acpi_scan_bus_check(struct acpi_device *adev) {
  // The status is read afresh because the stored one dates from before the notification.
  acpi_bus_get_status(adev);
  if (!acpi_device_is_present(adev)) return acpi_scan_device_not_present(adev);
  // A handler with its own rescan takes over completely; the trim, the scan and the walk over the
  // children are skipped.
  if (adev->handler && adev->handler->hotplug.scan_dependent)
    return adev->handler->hotplug.scan_dependent(adev) ? -ENODEV : 0;
  acpi_scan_trim_gone(adev);
  if (acpi_bus_scan(adev->handle)) {
    pr_warn("ACPI: %s: Namespace scan failure\n", dev_name(&adev->dev));
    return -ENODEV;
  }
  struct acpi_device *child;
  list_for_each_entry(child, &adev->children, node) acpi_scan_bus_check(child);
  return 0;
}

// Device check: a device that came is enumerated and must end claimed by
// a scan handler (one without attach claims it by its ids alone).
static int acpi_scan_device_check(struct acpi_device *adev) {
  acpi_bus_get_status(adev);
  if (!acpi_device_is_present(adev)) return acpi_scan_device_not_present(adev);
  // A handler here means that the device is already in use, so a second device check is refused
  // instead of enumerating it twice.
  if (adev->handler) {
    pr_warn("ACPI: %s: Already enumerated\n", dev_name(&adev->dev));
    return -EBUSY;
  }
  if (acpi_bus_scan(adev->handle)) {
    pr_warn("ACPI: %s: Namespace scan failure\n", dev_name(&adev->dev));
    return -ENODEV;
  }
  if (!acpi_scan_claimed(adev)) {
    pr_warn("ACPI: %s: Enumeration failure\n", dev_name(&adev->dev));
    return -ENODEV;
  }
  return 0;
}

// Hot-plug events, one at a time on "kacpi_hotplug" under the device
// hot-plug lock: bus and device checks rescan below the device, ejection
// removes it.
static void acpi_hotplug_work_fn(struct work_item *work) {
  struct acpi_hp_work *hpw = container_of(work, struct acpi_hp_work, work);
  struct acpi_device *adev = hpw->adev;
  // Failure is the default, so a missing handle, a dock station or an unknown code is answered
  // with 1 without a branch of its own.
  u32 ost = 1;
  bool answer = true;
  // After the event work queued before it.
  acpi_os_wait_events_complete();
  // The hot-plug lock is taken before the scan lock and both are released in reverse; other code
  // that takes both has to keep this order to avoid a deadlock.
  hotplug_lock();
  acpi_scan_lock_acquire();
  if (!adev->handle || (adev->flags & ACPI_DEV_IS_DOCK)) {
    // Gone, or a dock station: failure.
  } else if (!(adev->flags & ACPI_DEV_HOTPLUG_NOTIFY)) {
    // Not the generic handler's: the device's own context, if any, decides.
    if (adev->hp && adev->hp->notify) {
      int r = adev->hp->notify(adev, hpw->src);
      // Translates the callback's error into the status codes the ejection path uses: -EBUSY
      // becomes 0x82, -EPERM 0x80, and any other error 1.
      ost = r == 0 ? 0 : r == -EBUSY ? 0x82 : r == -EPERM ? 0x80 : 1;
    } else {
      // With no context to decide, the firmware gets no _OST from here.
      answer = false;
    }
  } else if (hpw->src == 0) {
    ost = acpi_scan_bus_check(adev) ? 1 : 0;
  } else if (hpw->src == 1) {
    ost = acpi_scan_device_check(adev) ? 1 : 0;
  } else if (hpw->src == 3 || hpw->src == 0x103) {
    ost = acpi_scan_hot_remove(adev);
  }
  acpi_scan_lock_release();
  hotplug_unlock();
  // Sent after both locks are released, but before put_device, since adev is still read here.
  if (answer) acpi_evaluate_ost(adev->handle, hpw->src, ost, nullptr);
  put_device(&adev->dev);
  kfree(hpw);
}

bool acpi_queue_hotplug_work(struct work_item *work);

// On AE_OK the work owns the caller's reference to adev. On an error the reference is still the
// caller's to drop.
acpi_status acpi_hotplug_schedule(struct acpi_device *adev, u32 src) {
  struct acpi_hp_work *hpw = (struct acpi_hp_work *)kzalloc(sizeof(*hpw), GFP_KERNEL);
  if (!hpw) return AE_NO_MEMORY;
  INIT_WORK(&hpw->work, acpi_hotplug_work_fn);
  hpw->adev = adev;
  hpw->src = src;
  if (!acpi_queue_hotplug_work(&hpw->work)) {
    kfree(hpw);
    return AE_ERROR;
  }
  return AE_OK;
}

void acpi_bus_notify(acpi_handle handle, u32 type, void *data) {
  // Bus check is 0, device check is 1 and an ejection request is 3; only these lead to hot-plug
  // work.
  bool hotplug = type == 0 || type == 1 || type == 3;
  static const char *const errors[] = {"Device cannot be configured due to a frequency mismatch",
                                       "Device cannot be configured due to a bus mode mismatch",
                                       "Device has suffered a power fault"};
  // Codes 5 to 7 index the messages from 0, so code 6 prints errors[1], the bus mode mismatch.
  if (type >= 5 && type <= 7) acpi_handle_printk(KERN_ERR, handle, "%s\n", errors[type - 5]);
  if (type > 0x7f) return;  // device notifications go to the device's own handler
  struct acpi_device *adev;
  // Without a device record nothing can be scheduled, so the firmware is told of failure at once.
  if (acpi_bus_get_device(handle, &adev)) {
    acpi_evaluate_ost(handle, type, 1, nullptr);
    return;
  }
  // Keeps the record alive during the driver's callback. If the work is queued the reference moves
  // to it; otherwise it is dropped below.
  get_device(&adev->dev);
  struct acpi_driver *driver = adev->driver;
  if (driver && driver->notify && (driver->flags & ACPI_DRIVER_ALL_NOTIFY_EVENTS)) driver->notify(adev, type);
  if (hotplug && !acpi_hotplug_schedule(adev, type)) return;
  put_device(&adev->dev);
  // Uses the handle and not adev, because the reference has just been dropped.
  if (hotplug) acpi_evaluate_ost(handle, type, 1, nullptr);
}

// \_SB's shutdown request: an orderly power-off, then reminders to the
// firmware while it runs.
static bool sb_shutdown_queued;
static void sb_shutdown_fn(struct work_item *) {
  // Both hooks are set by acpi_sleep_init only when S5 is supported, so they may be null. In that
  // case the reminders below start at once.
  if (pm_power_off_prepare) pm_power_off_prepare();
  if (pm_power_off) pm_power_off();
  acpi_handle sb;
  if (acpi_get_handle(nullptr, "\\_SB", &sb)) return;
  // Never ends: every 10 seconds the firmware is told that the shutdown is still in progress, and
  // the worker stays occupied until the power goes.
  for (;;) {
    pr_info("Graceful shutdown in progress.\n");
    acpi_evaluate_ost(sb, 0x100, 0x81, nullptr);
    msleep(10000);
  }
}
static DECLARE_WORK(sb_shutdown_work, sb_shutdown_fn);

static void acpi_sb_notify(acpi_handle handle, u32 event, void *) {
  if (event == 0x81) {
    // The flag is never cleared, so repeated requests from the firmware do not queue the shutdown
    // again.
    if (!sb_shutdown_queued) {
      sb_shutdown_queued = true;
      schedule_work(&sb_shutdown_work);
    }
  } else {
    pr_warn("event %x is not supported by \\_SB device\n", event);
  }
}

// ---- bindings to other buses ---------------------------------------------------------------------

struct acpi_device *acpi_companion(const struct device *dev) { return dev ? to_acpi_device_node(dev->fwnode) : nullptr; }

// Stores the address of a member inside adev and takes no reference; acpi_bind_one is what holds
// the record for a bound device.
void acpi_companion_set(struct device *dev, struct acpi_device *adev) { dev->fwnode = adev ? &adev->fwnode : nullptr; }

// Guards bus_type_list: registration and removal write, lookups read and may run side by side.
static DECLARE_RWSEM(bus_type_sem);
static LIST_HEAD(bus_type_list);

int register_acpi_bus_type(struct acpi_bus_type *type) {
  // match and find_companion are called without a test, so a type lacking either is refused. setup
  // and cleanup may be null and are checked before use.
  if (acpi_disabled || !type || !type->match || !type->find_companion) return -ENODEV;
  down_write(&bus_type_sem);
  // Added at the end, so when two types accept the same device, the one registered earlier is
  // found first.
  list_add_tail(&type->list, &bus_type_list);
  up_write(&bus_type_sem);
  pr_info("ACPI: bus type %s registered\n", type->name);
  return 0;
}

int unregister_acpi_bus_type(struct acpi_bus_type *type) {
  if (acpi_disabled) return 0;
  if (!type) return -ENODEV;
  down_write(&bus_type_sem);
  list_del_init(&type->list);
  up_write(&bus_type_sem);
  pr_info("ACPI: bus type %s unregistered\n", type->name);
  return 0;
}

static struct acpi_bus_type *acpi_get_bus_type(struct device *dev) {
  struct acpi_bus_type *t, *ret = nullptr;
  down_read(&bus_type_sem);
  list_for_each_entry(t, &bus_type_list, list) if (t->match(dev)) {
    ret = t;
    break;
  }
  up_read(&bus_type_sem);
  return ret;
}

// Number 0 gives plain "physical_node", number 1 gives "physical_node1". Binding and unbinding
// both build the link name here, so the two always agree.
static void physical_node_name(char *buf, int size, u32 node_id) {
  if (node_id) snprintf(buf, (size_t)size, "physical_node%u", node_id);
  else strscpy(buf, "physical_node", (size_t)size);
}

// Either dev already has a companion and adev is null, or adev is given and dev has none. Passing
// both is refused, and so is having neither.
int acpi_bind_one(struct device *dev, struct acpi_device *adev) {
  struct acpi_device *companion = acpi_companion(dev);
  if (companion) {
    if (adev) {
      dev_warn(dev, "ACPI companion already set\n");
      return -EINVAL;
    }
    adev = companion;
  }
  if (!adev) return -EINVAL;
  // The binding holds one reference on each side. The early exits below give both back, and so
  // does acpi_unbind_one.
  get_device(&adev->dev);
  get_device(dev);
  // Allocated before the mutex is taken, so the duplicate case below has to free it again.
  struct acpi_device_physical_node *pn =
      (struct acpi_device_physical_node *)kzalloc(sizeof(*pn), GFP_KERNEL);
  if (!pn) {
    put_device(dev);
    put_device(&adev->dev);
    return -ENOMEM;
  }
  mutex_lock(&adev->physical_node_lock);
  // The list is kept in node-number order: the first gap is the number.
  struct list_head *where = &adev->physical_node_list;
  u32 node_id = 0;
  struct acpi_device_physical_node *e;
  list_for_each_entry(e, &adev->physical_node_list, node) {
    // Already bound. If the companion agrees, this counts as success without a second entry, and
    // the extra references are returned.
    if (e->dev == dev) {
      mutex_unlock(&adev->physical_node_lock);
      dev_warn(dev, "Already associated with ACPI node\n");
      kfree(pn);
      if (acpi_companion(dev) == adev) {
        put_device(dev);
        put_device(&adev->dev);
        return 0;
      }
      acpi_companion_set(dev, nullptr);
      put_device(dev);
      put_device(&adev->dev);
      return -EINVAL;
    }
    // With numbers 0, 1 and 3 in the list, node_id rises to 2 and stays there, as 3 does not equal
    // it. The new entry goes after number 1, giving 0, 1, 2, 3. On an empty list it becomes number
    // 0 at the head.
    if (e->node_id == node_id) {
      node_id++;
      where = &e->node;
    }
  }
  pn->node_id = node_id;
  pn->dev = dev;
  list_add(&pn->node, where);
  // acpi_create_platform_device reads this count and makes no platform device for a record that
  // already has a physical node.
  adev->physical_node_count++;
  if (!acpi_companion(dev)) acpi_companion_set(dev, adev);
  // Exactly enough for the longest name: 13 characters of "physical_node", up to 10 digits of a
  // 32-bit number and the closing zero.
  char name[24];
  physical_node_name(name, sizeof(name), node_id);
  // A link that cannot be created is only logged; the binding itself stands and 0 is still
  // returned.
  int r = sysfs_create_link(&adev->dev.kobj, &dev->kobj, name);
  if (r) dev_err(&adev->dev, "Failed to create link %s (%d)\n", name, r);
  r = sysfs_create_link(&dev->kobj, &adev->dev.kobj, "firmware_node");
  if (r) dev_err(dev, "Failed to create link firmware_node (%d)\n", r);
  mutex_unlock(&adev->physical_node_lock);
  // A companion that can wake the system makes the device a wake source.
  if (adev->wakeup.flags & ACPI_WAKE_VALID) dev->power.can_wakeup = true;
  return 0;
}

int acpi_unbind_one(struct device *dev) {
  struct acpi_device *adev = acpi_companion(dev);
  if (!adev) return 0;
  mutex_lock(&adev->physical_node_lock);
  struct acpi_device_physical_node *e;
  list_for_each_entry(e, &adev->physical_node_list, node) if (e->dev == dev) {
    list_del(&e->node);
    adev->physical_node_count--;
    char name[24];
    // Rebuilt from the stored number, since earlier unbinds may have left gaps and the position in
    // the list does not give it.
    physical_node_name(name, sizeof(name), e->node_id);
    sysfs_remove_link(&adev->dev.kobj, name);
    sysfs_remove_link(&dev->kobj, "firmware_node");
    acpi_companion_set(dev, nullptr);
    put_device(dev);
    put_device(&adev->dev);
    kfree(e);
    // The loop has to stop here: e is freed, and moving on would read its list pointers.
    break;
  }
  mutex_unlock(&adev->physical_node_lock);
  return 0;
}

// The first entry has the lowest number, because the list is kept in number order. No reference is
// taken on the returned device, and null means that nothing is bound.
struct device *acpi_get_first_physical_node(struct acpi_device *adev) {
  mutex_lock(&adev->physical_node_lock);
  struct device *d = nullptr;
  if (!list_empty(&adev->physical_node_list))
    d = list_first_entry(&adev->physical_node_list, struct acpi_device_physical_node, node)->dev;
  mutex_unlock(&adev->physical_node_lock);
  return d;
}

// Scores a child with the wanted address: absent (-1), 1, or 2 for a
// device with _STA and no platform id.
static int find_child_score(struct acpi_device *adev, bool check_children) {
  u64 sta;
  acpi_status s = acpi_evaluate_integer(adev->handle, "_STA", nullptr, &sta);
  // Without _STA the child is taken as present but scores only 1, so a sibling whose _STA reports
  // it enabled can win over it.
  if (s == AE_NOT_FOUND) return (check_children && list_empty(&adev->children)) ? -1 : 1;
  if (s || !(sta & ACPI_STA_DEVICE_ENABLED)) return -1;
  if (check_children && list_empty(&adev->children)) return -1;
  return (adev->pnp.type & ACPI_PNP_PLATFORM_ID) ? 1 : 2;
}

// Scoring starts only when a second child has the same address. A single match is returned without
// running _STA, even if it is absent or has no children.
struct acpi_device *acpi_find_child_device(struct acpi_device *parent, u64 address, bool check_children) {
  if (!parent) return nullptr;
  struct acpi_device *adev, *ret = nullptr;
  int ret_score = 0;
  list_for_each_entry(adev, &parent->children, node) {
    if (!(adev->pnp.type & ACPI_PNP_BUS_ADDRESS) || adev->pnp.bus_address != address) continue;
    if (!ret) {
      ret = adev;
      continue;
    }
    // Zero means "not scored yet", which is unambiguous because the scores are -1, 1 and 2.
    if (!ret_score) {
      ret_score = find_child_score(ret, check_children);
      if (ret_score == 2) return ret;
    }
    int score = find_child_score(adev, check_children);
    if (score == 2) return adev;
    // Strictly greater, so on a tie the earlier child stays. A first child scoring -1 loses to a
    // later one scoring 1.
    if (score > ret_score) {
      ret = adev;
      ret_score = score;
    }
  }
  return ret;
}

// The device model's add and remove events: a device another bus adds
// gets its companion through the bus type that claims it.
void acpi_device_platform_notify(struct device *dev, int action) {
  if (acpi_disabled || !dev) return;
  struct acpi_bus_type *type = acpi_get_bus_type(dev);
  // Action 0 is the addition of a device; any other value is handled as its removal.
  if (action == 0) {
    struct acpi_device *adev = acpi_companion(dev);
    if (!adev && type) {
      adev = type->find_companion(dev);
      if (!adev) return;
      if (acpi_bind_one(dev, adev)) return;
    } else if (adev) {
      // The null argument tells acpi_bind_one to use the companion that dev already carries.
      if (acpi_bind_one(dev, nullptr)) return;
    } else {
      return;
    }
    // The bus type's setup takes precedence; the scan handler's bind is called only when there is
    // none.
    if (type && type->setup) type->setup(dev);
    else if (adev->handler && adev->handler->bind) adev->handler->bind(dev);
  } else {
    struct acpi_device *adev = acpi_companion(dev);
    if (!adev) return;
    // Runs before the unbinding, while dev still has its companion and the binding's reference
    // still holds adev.
    if (type && type->cleanup) type->cleanup(dev);
    else if (adev->handler && adev->handler->unbind) adev->handler->unbind(dev);
    acpi_unbind_one(dev);
  }
}

// ---- sleep states --------------------------------------------------------------------------------

// The firmware hears of every reboot and power-off as a move to S5.
static int tts_notify_reboot(struct notifier_block *, unsigned long, void *) {
  acpi_status s = acpi_execute_simple_method(nullptr, "\\_TTS", 5);
  // \_TTS is optional, so its absence is not reported. A failure is only logged and does not stop
  // the reboot.
  if (s && s != AE_NOT_FOUND) pr_notice("Failure in evaluating _TTS object\n");
  return NOTIFY_DONE;
}

struct notifier_block acpi_tts_notifier = {tts_notify_reboot, nullptr, 0};

static void __init acpi_sleep_init(void) {
  char supported[16] = " S0";
  if (acpi_sleep_state_supported(5)) {
    strcat(supported, " S5");
    // Without S5 both hooks are left as they were, and sb_shutdown_fn tests them before calling.
    pm_power_off_prepare = acpi_power_off_prepare;
    pm_power_off = acpi_power_off;
  }
  pr_info("ACPI: (supports%s)\n", supported);
  register_reboot_notifier(&acpi_tts_notifier);
}

static int __init acpi_bus_init_irq(void) {
  static const char *const models[] = {"PIC", "IOAPIC", "IOSAPIC", "platform specific model", "GIC"};
  // Checked before the value is used as an index: models has five names, 0 to 4.
  if (acpi_irq_model < 0 || acpi_irq_model > 4) {
    pr_warn("ACPI: Unknown interrupt routing model\n");
    return -ENODEV;
  }
  pr_info("ACPI: Using %s for interrupt routing\n", models[acpi_irq_model]);
  // The firmware gets the same number that indexes models. \_PIC is optional, so only errors other
  // than its absence make start-up fail.
  acpi_status s = acpi_execute_simple_method(nullptr, "\\_PIC", (u64)acpi_irq_model);
  if (s && s != AE_NOT_FOUND) {
    pr_err("ACPI: Evaluating _PIC: %s\n", acpi_format_exception(s));
    return -ENODEV;
  }
  return 0;
}

// ---- start-up ------------------------------------------------------------------------------------

// Table events reach the scan (loads rescan) and the table files.
static acpi_status acpi_bus_table_handler(u32 event, void *table, void *context) {
  // The scan hears of the event first; the result returned is that of the table files alone.
  acpi_scan_table_handler(event);
  return acpi_sysfs_table_handler(event, table, context);
}

static int __init acpi_bus_init(void) {
  // The order counts from here on: the tables have to be loaded before events and objects can be
  // set up, and the _OSC and processor steps evaluate methods that need all of it.
  if (acpi_load_tables()) {
    pr_err("ACPI: Unable to load the System Description Tables\n");
    return -ENODEV;
  }
  // The ECDT's EC, for the methods that reach it before the namespace's
  // is found (_INI among them).
  acpi_ec_ecdt_probe();
  if (acpi_events_initialize()) {
    pr_err("ACPI: Unable to start the ACPI Interpreter\n");
    return -ENODEV;
  }
  if (acpi_initialize_objects()) {
    pr_err("ACPI: Unable to initialize ACPI objects\n");
    return -ENODEV;
  }
  acpi_early_processor_check();
  acpi_early_processor_osc();
  acpi_bus_osc_negotiate_platform_control();
  // A missing table handler or missing firmware files are only logged, whereas the steps that
  // return -ENODEV make acpi_init switch ACPI off.
  if (acpi_install_table_handler(acpi_bus_table_handler, nullptr))
    pr_err("ACPI: Unable to install the table handler\n");
  int r = acpi_sysfs_init();
  if (r) pr_err("ACPI: Unable to create the firmware files (%d)\n", r);
  acpi_early_processor_set_pdc();
  acpi_ec_dsdt_probe();
  pr_info("ACPI: Interpreter enabled\n");
  acpi_sleep_init();
  if (acpi_bus_init_irq()) return -ENODEV;
  // Installed on the root for system notifications, so this one handler serves the whole
  // namespace.
  if (acpi_install_notify_handler(acpi_gbl_root_node, ACPI_SYSTEM_NOTIFY, acpi_bus_notify, nullptr)) {
    pr_err("ACPI: Unable to register for device notifications\n");
    return -ENODEV;
  }
  acpi_root_dir = proc_mkdir("acpi", nullptr);
  return bus_register(&acpi_bus_type) ? -ENODEV : 0;
}

static void acpi_wakeup_device_init(void) {
  // Protects the wake-up list and the flags changed during the walk.
  mutex_lock(&acpi_device_lock);
  struct acpi_device *adev;
  list_for_each_entry(adev, &acpi_wakeup_device_list, wakeup_list) {
    // Only devices marked capable get their event enabled, and the flag set afterwards records
    // that this was done.
    if (!(adev->wakeup.flags & ACPI_WAKE_CAPABLE)) continue;
    acpi_enable_gpe(adev->wakeup.gpe_device, (u32)adev->wakeup.gpe_number);
    adev->wakeup.flags |= ACPI_WAKE_ENABLED;
  }
  mutex_unlock(&acpi_device_lock);
}

static int __init acpi_init(void) {
  if (acpi_disabled) {
    pr_info("ACPI: Interpreter disabled.\n");
    return -ENODEV;
  }
  acpi_kobj = kobject_create_and_add("acpi", firmware_kobj);
  // Not fatal: start-up goes on with a null acpi_kobj, which is why the failure path below tests
  // it before kobject_put.
  if (!acpi_kobj) pr_warn("%s: kset create error\n", "acpi_init");
  acpi_os_initialize();
  acpi_os_initialize_late();
  if (acpi_bus_init()) {
    // Undoes what has been set up so far and sets all three flags, so that PCI handling and
    // interrupt routing do not rely on ACPI either.
    acpi_os_terminate();
    if (acpi_kobj) kobject_put(acpi_kobj);
    acpi_kobj = nullptr;
    acpi_disabled = 1;
    acpi_pci_disabled = 1;
    acpi_noirq = 1;
    return -ENODEV;
  }
  pci_mmcfg_late_init();
  // The scan needs the working interpreter and the registered bus, so it comes after acpi_bus_init
  // has succeeded.
  acpi_scan_init();
  acpi_ec_init();
  acpi_debugfs_dir = debugfs_create_dir("acpi", nullptr);
  acpi_wakeup_device_init();
  acpi_handle sb;
  // The shutdown request 0x81 lies above 0x7f, where acpi_bus_notify returns without acting, so
  // \_SB needs a device handler of its own. If \_SB cannot be found, start-up still succeeds.
  if (!acpi_get_handle(nullptr, "\\_SB", &sb))
    acpi_install_notify_handler(sb, ACPI_DEVICE_NOTIFY, acpi_sb_notify, nullptr);
  return 0;
}
subsys_initcall(acpi_init);
