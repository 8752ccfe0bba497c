// The namespace scan: one ACPI device record for every device object,
// processor, thermal zone and fixed button, registered on the "acpi" bus
// and offered to the scan handlers (PCI roots, interrupt links, ...) or
// to drivers; _DEP dependencies, _PRW wake data and the power states.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_event.h"
#include "nolvo/acpi_processor.h"
#include "nolvo/errno.h"
#include "nolvo/idr.h"
#include "nolvo/kobject.h"
#include "nolvo/mm_util.h"
#include "nolvo/notifier.h"
#include "nolvo/rwsem.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"
#include "nolvo/dmi.h"
#include "nolvo/x86/quirks.h"

// Builds the tree of device records that mirrors the ACPI namespace and binds them to whatever
// will run them. A scan has two passes: acpi_bus_check_add creates records and links them under
// their parents, then acpi_bus_attach goes down the tree offering each present device to a scan
// handler, a driver or the platform bus. Each record is attached to its namespace handle, so a
// later scan finds the known objects and adds just the new ones. Scans run here under
// acpi_scan_lock; acpi_device_lock is held while the id, child and wakeup lists change. Handlers
// must be registered before the scan that should offer them devices.
static DEFINE_MUTEX(acpi_scan_lock);
DEFINE_MUTEX(acpi_device_lock);
static DEFINE_MUTEX(acpi_dep_list_lock);
LIST_HEAD(acpi_wakeup_device_list);
static LIST_HEAD(acpi_bus_id_list);
static LIST_HEAD(acpi_scan_handlers_list);
static LIST_HEAD(acpi_dep_list);
// Stays null until the first scan has finished. Until then acpi_find_parent can return null, and
// the fixed buttons, which hang below the root, cannot be added yet.
struct acpi_device *acpi_root;
// Set once, after a successful first scan; before that, acpi_scan_table_handler ignores newly
// loaded tables, whose objects the first scan would reach anyway.
static bool acpi_scan_initialized;

void acpi_scan_lock_acquire(void) { mutex_lock(&acpi_scan_lock); }
void acpi_scan_lock_release(void) { mutex_unlock(&acpi_scan_lock); }

// One record per distinct primary id, with the instance numbers in use under it. It is created
// with the first device of that id and freed when the last number is given back.
struct acpi_device_bus_id {
  const char *bus_id;
  struct ida instance_ida;
  struct list_head node;
};

// One supplier and consumer pair from _DEP. Handles are stored instead of device pointers because
// the supplier may not have a record yet when the consumer is scanned.
struct acpi_dep_data {
  struct list_head node;
  acpi_handle supplier, consumer;
};


// ---- lookups -------------------------------------------------------------------------------------

// The key the device record is attached to its namespace object under.
static void acpi_scan_drop_device(acpi_handle, void *) {}

// Returns the record attached to the handle without taking a reference. On failure the output is
// left untouched, so callers have to check the result before using it.
int acpi_bus_get_device(acpi_handle handle, struct acpi_device **device) {
  if (!device) return -EINVAL;
  void *data = nullptr;
  if (!handle || acpi_get_data(handle, acpi_scan_drop_device, &data) || !data) return -ENODEV;
  *device = (struct acpi_device *)data;
  return 0;
}

// The primary id is the first on the list, so the order in which acpi_set_pnp_ids adds ids decides
// names and matches. The string belongs to the record and goes away with it.
const char *acpi_device_hid(struct acpi_device *device) {
  if (list_empty(&device->pnp.ids)) return "device";
  return list_first_entry(&device->pnp.ids, struct acpi_hardware_id, list)->id;
}

const char *acpi_device_bid(struct acpi_device *device) { return device->pnp.bus_id; }

// Searches the primary ids of registered devices. A device that carries the id merely as a
// compatible one is not found this way; acpi_dev_present matches against the device's id list
// instead.
bool acpi_dev_found(const char *hid) {
  bool found = false;
  mutex_lock(&acpi_device_lock);
  struct acpi_device_bus_id *b;
  list_for_each_entry(b, &acpi_bus_id_list, node) if (!strcmp(b->bus_id, hid)) {
    found = true;
    break;
  }
  mutex_unlock(&acpi_device_lock);
  return found;
}

struct dev_present_ctx {
  const char *hid, *uid;
  // The value -1 means that any hardware revision will do, and _HRV is then not evaluated.
  s64 hrv;
};

static int dev_present_match(struct device *dev, void *data) {
  struct dev_present_ctx *c = (struct dev_present_ctx *)data;
  struct acpi_device *adev = to_acpi_device(dev);
  struct acpi_device_id ids[2] = {};
  strscpy(ids[0].id, c->hid, sizeof(ids[0].id));
  if (acpi_match_device_ids(adev, ids)) return 0;
  // A null uid in the request accepts any device, but a requested uid is not met by a device that
  // has none.
  if (c->uid && (!adev->pnp.unique_id || strcmp(adev->pnp.unique_id, c->uid))) return 0;
  if (c->hrv == -1) return 1;
  u64 hrv;
  // A device whose _HRV cannot be evaluated does not match a request for a particular revision.
  return !acpi_evaluate_integer(adev->handle, "_HRV", nullptr, &hrv) && (s64)hrv == c->hrv;
}

bool acpi_dev_present(const char *hid, const char *uid, s64 hrv) {
  struct dev_present_ctx c = {hid, uid, hrv};
  return acpi_bus_for_each_dev(dev_present_match, &c) > 0;
}

struct first_match_ctx {
  struct dev_present_ctx m;
  struct acpi_device *found;
};

// Returning 1 stops the bus walk at the first match. The reference is taken here, while the walk
// still holds the device.
static int first_match(struct device *dev, void *data) {
  struct first_match_ctx *c = (struct first_match_ctx *)data;
  if (!dev_present_match(dev, &c->m)) return 0;
  c->found = to_acpi_device(dev);
  get_device(dev);
  return 1;
}

// Returns null when nothing matches. Otherwise the caller owns a reference to the record and has
// to drop it when done.
struct acpi_device *acpi_dev_get_first_match_dev(const char *hid, const char *uid, s64 hrv) {
  struct first_match_ctx c = {{hid, uid, hrv}, nullptr};
  acpi_bus_for_each_dev(first_match, &c);
  return c.found;
}

// Stricter than dev_present_match: the id is compared with the primary one alone, so a compatible
// id does not count.
bool acpi_dev_hid_uid_match(struct acpi_device *adev, const char *hid, const char *uid) {
  if (strcmp(acpi_device_hid(adev), hid)) return false;
  if (!uid) return true;
  return adev->pnp.unique_id && !strcmp(adev->pnp.unique_id, uid);
}

// _EJD gives the path of another object as a string, which is resolved from the namespace root.
// The buffer is allocated by the evaluation and must be freed here, after its string has been
// used.
acpi_status acpi_bus_get_ejd(acpi_handle handle, acpi_handle *ejd) {
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  acpi_status s = acpi_evaluate_object(handle, "_EJD", nullptr, &b);
  if (s) return s;
  union acpi_object *o = (union acpi_object *)b.pointer;
  s = o->type == ACPI_TYPE_STRING ? acpi_get_handle(nullptr, o->string.pointer, ejd) : AE_TYPE;
  kfree(b.pointer);
  return s;
}

static struct blocking_notifier_head acpi_reconfig_chain = {RWSEM_INITIALIZER(acpi_reconfig_chain.rwsem), nullptr};

int acpi_reconfig_notifier_register(struct notifier_block *nb) {
  return blocking_notifier_chain_register(&acpi_reconfig_chain, nb);
}

int acpi_reconfig_notifier_unregister(struct notifier_block *nb) {
  return blocking_notifier_chain_unregister(&acpi_reconfig_chain, nb);
}

// No DMA is set up through ACPI on this platform.
int acpi_dma_configure_id(struct device *dev, int attr, const u32 *input_id) { return 0; }

// Returns 0 for no device, 1 for DMA that is not coherent and 2 for coherent DMA.
int acpi_get_dma_attr(struct acpi_device *adev) {
  if (!adev) return 0;
  return (adev->flags & ACPI_DEV_COHERENT_DMA) ? 2 : 1;
}

static DEFINE_MUTEX(acpi_hp_context_lock);

// The record keeps the pointer to hp and no copy, so the context must live as long as the device
// refers to it. The fields are filled before adev->hp is set.
void acpi_initialize_hp_context(struct acpi_device *adev, struct acpi_hotplug_context *hp,
                                int (*notify)(struct acpi_device *, u32), void (*uevent)(struct acpi_device *, u32)) {
  mutex_lock(&acpi_hp_context_lock);
  hp->notify = notify;
  hp->uevent = uevent;
  hp->self = adev;
  adev->hp = hp;
  mutex_unlock(&acpi_hp_context_lock);
}

// ---- identification ------------------------------------------------------------------------------

static void acpi_add_id(struct acpi_device *adev, const char *id) {
  // Running out of memory drops the id silently, so a record can end up with fewer ids than the
  // firmware gave, or with none.
  struct acpi_hardware_id *h = (struct acpi_hardware_id *)kmalloc(sizeof(*h), GFP_KERNEL);
  if (!h) return;
  h->id = kstrdup(id, GFP_KERNEL);
  if (!h->id) {
    kfree(h);
    return;
  }
  list_add_tail(&h->list, &adev->pnp.ids);
  adev->pnp.type |= ACPI_PNP_HARDWARE_ID;
}

static bool acpi_has_all(acpi_handle h, const char *const *names, int n) {
  for (int i = 0; i < n; i++)
    if (!acpi_has_method(h, names[i])) return false;
  return true;
}

// Returns a bit mask, 0 meaning no video device: 1 for output switching, 2 for the three POST
// methods together, 4 for a ROM and 8 for backlight control below it. A device with _DOS and a
// child that has both _BCM and _BCL gives 1 + 8 = 9.
int acpi_is_video_device(acpi_handle handle) {
  int type = 0;
  static const char *const post[] = {"_VPO", "_GPD", "_SPD"};
  if (acpi_has_method(handle, "_DOD") || acpi_has_method(handle, "_DOS")) type |= 1;
  if (acpi_has_method(handle, "_ROM")) type |= 4;
  if (acpi_has_all(handle, post, 3)) type |= 2;
  if (type) {
    // A child with both backlight methods ends the walk early.
    struct bl_found {
      static acpi_status cb(acpi_handle h, u32, void *ctx, void **) {
        static const char *const bl[] = {"_BCM", "_BCL"};
        if (acpi_has_all(h, bl, 2)) {
          *(bool *)ctx = true;
          return AE_CTRL_TERMINATE;
        }
        return AE_OK;
      }
    };
    bool found = false;
    // The walk visits what lies below the handle, not the handle itself, so backlight methods on
    // the adapter object do not set the bit.
    acpi_walk_namespace(ACPI_TYPE_DEVICE, handle, 0xffffffffu, bl_found::cb, nullptr, &found, nullptr);
    if (found) type |= 8;
  }
  return type;
}

static bool acpi_ata_match(acpi_handle h) {
  return acpi_has_method(h, "_GTF") || acpi_has_method(h, "_GTM") || acpi_has_method(h, "_STM") ||
         acpi_has_method(h, "_SDD");
}

// _EJ0 is required in each case. Beyond that it is enough to be a battery by its id, to have one
// of the ATA methods, or to sit directly below an object that has one.
static bool acpi_is_ejectable_bay(struct acpi_device *adev) {
  acpi_handle handle = adev->handle, parent;
  if (!acpi_has_method(handle, "_EJ0")) return false;
  if (!strcmp(acpi_device_hid(adev), "PNP0C0A")) return true;
  if (acpi_ata_match(handle)) return true;
  return !acpi_get_parent(handle, &parent) && acpi_ata_match(parent);
}

// IBM's SMBus controller: "SMBS" with its three methods, on IBM firmware.
static bool acpi_ibm_smbus_match(acpi_handle handle) {
  static const char *const methods[] = {"SBI", "SBR", "SBW"};
  if (!dmi_name_in_vendors("IBM")) return false;
  char name[5] = {};
  // The namespace name is four characters with no terminator; the zeroed fifth byte makes it a
  // string that strcmp can take.
  memcpy(name, &handle->name, 4);
  return !strcmp(name, "SMBS") && acpi_has_all(handle, methods, 3);
}

// Ids are added in order of preference: the hardware id, the compatible ids, then the class code.
// The first one names the device, and acpi_scan_attach_handler tries them in this same order.
static void acpi_set_pnp_ids(struct acpi_device *adev) {
  acpi_handle handle = adev->handle;
  switch (adev->device_type) {
    case ACPI_BUS_TYPE_DEVICE: {
      if (handle == acpi_gbl_root_node) {
        acpi_add_id(adev, "KRVSYSTM");
        break;
      }
      struct acpi_device_info *info = nullptr;
      if (acpi_get_object_info(handle, &info)) {
        pr_err("ACPI: %s: Error reading device info\n", "acpi_set_pnp_ids");
      } else {
        if (info->valid & ACPI_VALID_HID) {
          acpi_add_id(adev, info->hardware_id.string);
          // This bit later lets acpi_bus_attach create a platform device. A device with nothing
          // but compatible ids does not get it here.
          adev->pnp.type |= ACPI_PNP_PLATFORM_ID;
        }
        if (info->valid & ACPI_VALID_CID)
          for (u32 i = 0; i < info->cid_count && i < ACPI_MAX_CIDS; i++) acpi_add_id(adev, info->compatible_ids[i].string);
        if (info->valid & ACPI_VALID_ADR) {
          adev->pnp.bus_address = info->address;
          adev->pnp.type |= ACPI_PNP_BUS_ADDRESS;
        }
        if (info->valid & ACPI_VALID_UID) adev->pnp.unique_id = kstrdup(info->unique_id.string, GFP_KERNEL);
        if (info->valid & ACPI_VALID_CLS) acpi_add_id(adev, info->class_code.string);
        kfree(info);
      }
      // Ids derived from a device's methods come after those from firmware, so they become primary
      // only when firmware gave none. The chain stops at the first kind that fits: a video device
      // is not also tagged as a bay or a dock.
      if (acpi_is_video_device(handle)) {
        acpi_add_id(adev, "KRVVIDEO");
      } else if (acpi_is_ejectable_bay(adev)) {
        acpi_add_id(adev, "KRVIOBAY");
      } else if (acpi_has_method(handle, "_DCK")) {
        acpi_add_id(adev, "KRVDOCK");
      } else if (acpi_ibm_smbus_match(handle)) {
        acpi_add_id(adev, "SMBUSIBM");
      } else if (list_empty(&adev->pnp.ids)) {
        acpi_handle sb = nullptr, tz = nullptr;
        acpi_get_handle(nullptr, "\\_SB", &sb);
        acpi_get_handle(nullptr, "\\_TZ", &tz);
        if (handle == sb || handle == tz) {
          acpi_add_id(adev, "KRVSYBUS");
          strscpy(adev->pnp.device_name, "System Bus", sizeof(adev->pnp.device_name));
          strscpy(adev->pnp.device_class, "system_bus", sizeof(adev->pnp.device_class));
        }
      }
      break;
    }
    case ACPI_BUS_TYPE_POWER: acpi_add_id(adev, "KRVPOWER"); break;
    case ACPI_BUS_TYPE_PROCESSOR: acpi_add_id(adev, "KRVCPU"); break;
    case ACPI_BUS_TYPE_THERMAL: acpi_add_id(adev, "KRVTHERM"); break;
    case ACPI_BUS_TYPE_POWER_BUTTON: acpi_add_id(adev, "KRVPWRBN"); break;
    case ACPI_BUS_TYPE_SLEEP_BUTTON: acpi_add_id(adev, "KRVSLPBN"); break;
    case ACPI_BUS_TYPE_ECDT_EC: acpi_add_id(adev, "KRVEC"); break;
  }
}

static void acpi_set_bus_id(struct acpi_device *adev) {
  static const char *const fixed[] = {nullptr, nullptr, nullptr, nullptr, "PWRF", "SLPF", "ECDT"};
  // Fixed devices are handled first because they may have no namespace handle, and the code
  // further down reads the name through it.
  if (adev->device_type >= ACPI_BUS_TYPE_POWER_BUTTON) {
    strscpy(adev->pnp.bus_id, fixed[adev->device_type], sizeof(adev->pnp.bus_id));
    return;
  }
  if (!adev->parent) {
    strscpy(adev->pnp.bus_id, "ACPI", sizeof(adev->pnp.bus_id));
    return;
  }
  char name[5];
  memcpy(name, &adev->handle->name, 4);
  name[4] = 0;
  // Drops the underscores that pad short names but keeps at least two characters: "EC__" becomes
  // "EC", "_SB_" becomes "_SB", and "PCI0" is unchanged.
  for (int i = 3; i > 1 && name[i] == '_'; i--) name[i] = 0;
  strscpy(adev->pnp.bus_id, name, sizeof(adev->pnp.bus_id));
}

// ---- power and wake data -------------------------------------------------------------------------

// The resources a state's _PRx package lists (an empty package lists none).
static void acpi_bus_init_power_state(struct acpi_device *adev, int state) {
  struct acpi_device_power_state *ps = &adev->power.states[state];
  // Builds the method names from the state number; state 2 gives "_PR2" and "_PS2".
  char prx[5] = {'_', 'P', 'R', (char)('0' + state), 0};
  char psx[5] = {'_', 'P', 'S', (char)('0' + state), 0};
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  if (!acpi_evaluate_object(adev->handle, prx, nullptr, &b)) {
    union acpi_object *p = (union acpi_object *)b.pointer;
    if (p->type == ACPI_TYPE_PACKAGE && p->package.count && !acpi_extract_power_resources(p, 0, &ps->resources))
      adev->power.flags |= ACPI_POWER_RESOURCES;
    kfree(b.pointer);
  }
  if (acpi_has_method(adev->handle, psx)) ps->flags |= ACPI_PSTATE_EXPLICIT_SET;
  // A state is usable if the firmware can switch to it either way, through listed power resources
  // or through an explicit _PSx method.
  if (!list_empty(&ps->resources) || (ps->flags & ACPI_PSTATE_EXPLICIT_SET)) ps->flags |= ACPI_PSTATE_VALID;
  // No figures are known at this point; acpi_bus_get_power_flags later sets the power of D0 to
  // 100.
  ps->power = -1;
  ps->latency = -1;
}

static void acpi_bus_get_power_flags(struct acpi_device *adev) {
  acpi_handle h = adev->handle;
  // With neither _PS0 nor _PR0 there is no way to turn the device on, so its power states are left
  // unset and it is not marked manageable.
  if (!acpi_has_method(h, "_PS0") && !acpi_has_method(h, "_PR0")) return;
  adev->flags |= ACPI_DEV_POWER_MANAGEABLE;
  if (acpi_has_method(h, "_PSC")) adev->power.flags |= ACPI_POWER_PSC;
  if (acpi_has_method(h, "_IRC")) adev->power.flags |= ACPI_POWER_IRC;
  if (acpi_has_method(h, "_DSW")) adev->power.flags |= ACPI_POWER_DSW;
  for (int i = ACPI_STATE_D0; i <= ACPI_STATE_D3_HOT; i++) acpi_bus_init_power_state(adev, i);
  // Only the D0 list decides whether the device uses power resources.
  if (list_empty(&adev->power.states[ACPI_STATE_D0].resources)) adev->power.flags &= ~ACPI_POWER_RESOURCES;
  // D0 and D3hot count as valid for a manageable device even if the loop above found no method or
  // resources for them.
  adev->power.states[ACPI_STATE_D0].flags |= ACPI_PSTATE_VALID;
  adev->power.states[ACPI_STATE_D0].power = 100;
  adev->power.states[ACPI_STATE_D3_HOT].flags |= ACPI_PSTATE_VALID;
  // D3cold means cutting the supply, so it is offered only when the device uses power resources
  // and has a list for D3hot.
  if ((adev->power.flags & ACPI_POWER_RESOURCES) && !list_empty(&adev->power.states[ACPI_STATE_D3_HOT].resources))
    adev->power.states[ACPI_STATE_D3_COLD].flags |= ACPI_PSTATE_VALID;
  // If the present power state cannot be set up, the device is treated as not manageable, though
  // the state data gathered above stays in the record.
  if (acpi_bus_init_power(adev)) adev->flags &= ~ACPI_DEV_POWER_MANAGEABLE;
}

// _PRW: { GPE number or {GPE block device, number}, sleep state, power resources... }.
int acpi_extract_wakeup(struct acpi_device *adev) {
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  acpi_status s = acpi_evaluate_object(adev->handle, "_PRW", nullptr, &b);
  if (s) {
    acpi_handle_printk(KERN_INFO, adev->handle, "Evaluating _PRW: %s\n", acpi_format_exception(s));
    return -ENODEV;
  }
  union acpi_object *p = (union acpi_object *)b.pointer;
  // Stays -ENODATA for a package that is malformed or too short, and is replaced by the result of
  // reading the power resources once the first two elements are accepted.
  int err = -ENODATA;
  if (p->type == ACPI_TYPE_PACKAGE && p->package.count >= 2) {
    union acpi_object *e0 = &p->package.elements[0], *e1 = &p->package.elements[1];
    bool ok = e1->type == ACPI_TYPE_INTEGER;
    if (e0->type == ACPI_TYPE_PACKAGE) {
      ok = ok && e0->package.count == 2 && e0->package.elements[0].type == ACPI_TYPE_LOCAL_REFERENCE &&
           e0->package.elements[1].type == ACPI_TYPE_INTEGER;
      if (ok) {
        // A GPE inside a block device is named by a reference to that device plus a number; a
        // plain integer means the GPE blocks of the FADT, shown by a null gpe_device.
        adev->wakeup.gpe_device = e0->package.elements[0].reference.handle;
        adev->wakeup.gpe_number = e0->package.elements[1].integer.value;
      }
    } else if (e0->type == ACPI_TYPE_INTEGER) {
      adev->wakeup.gpe_device = nullptr;
      adev->wakeup.gpe_number = e0->integer.value;
    } else {
      ok = false;
    }
    if (ok) {
      adev->wakeup.sleep_state = e1->integer.value;
      // Elements 0 and 1 are the GPE and the sleep state, so the power resources begin at index 2.
      err = acpi_extract_power_resources(p, 2, &adev->wakeup.resources);
    }
  }
  if (!err && !list_empty(&adev->wakeup.resources)) {
    int level;
    err = acpi_power_wakeup_list_init(&adev->wakeup.resources, &level);
    if (err) {
      acpi_handle_printk(KERN_WARNING, adev->handle, "Retrieving current states of wakeup power resources failed\n");
    } else if ((u64)level < adev->wakeup.sleep_state) {
      acpi_handle_printk(KERN_WARNING, adev->handle, "Overriding _PRW sleep state (S%d) by S%d from power resources\n",
                         (int)adev->wakeup.sleep_state, level);
      adev->wakeup.sleep_state = (u64)level;
    }
  }
  if (err) acpi_handle_printk(KERN_ERR, adev->handle, "_PRW evaluation error: %d\n", err);
  kfree(b.pointer);
  return err;
}

static void acpi_bus_get_wakeup_device_flags(struct acpi_device *adev) {
  if (!acpi_has_method(adev->handle, "_PRW")) return;
  // Without usable _PRW data no wake flag is set, and acpi_device_add then keeps the device off
  // the wakeup list.
  if (acpi_extract_wakeup(adev)) return;
  const char *hid = acpi_device_hid(adev);
  bool button = !strcmp(hid, "PNP0C0C") || !strcmp(hid, "PNP0C0D") || !strcmp(hid, "PNP0C0E");
  if (button) {
    // The lid and the sleep button cannot wake the machine from S5.
    if (strcmp(hid, "PNP0C0C") && adev->wakeup.sleep_state == 5) adev->wakeup.sleep_state = 4;
    // Buttons and the lid have their GPE marked directly and are accepted without a result check,
    // while other devices count as able to wake only if acpi_setup_gpe_for_wake succeeds.
    acpi_mark_gpe_for_wake(adev->wakeup.gpe_device, (u32)adev->wakeup.gpe_number);
    adev->wakeup.flags |= ACPI_WAKE_VALID | ACPI_WAKE_CAPABLE;
  } else if (!acpi_setup_gpe_for_wake(adev->handle, adev->wakeup.gpe_device, (u32)adev->wakeup.gpe_number)) {
    adev->wakeup.flags |= ACPI_WAKE_VALID | ACPI_WAKE_CAPABLE;
  }
  adev->wakeup.prepare_count = 0;
  // The device's own wake stays off until a sleep state arms it.
  if (adev->wakeup.flags & ACPI_WAKE_VALID) acpi_device_sleep_wake(adev, 0, 0, 0);
}

// ---- creating devices ----------------------------------------------------------------------------

static struct acpi_device_bus_id *bus_id_find(const char *hid) {
  // The caller must hold acpi_device_lock, since the record found may otherwise be freed by
  // another thread removing the last device of that id.
  struct acpi_device_bus_id *b;
  list_for_each_entry(b, &acpi_bus_id_list, node) if (!strcmp(b->bus_id, hid)) return b;
  return nullptr;
}

// The safe form of the loop is needed because each entry is freed while the list is being walked.
void acpi_free_pnp_ids(struct acpi_device *adev) {
  struct acpi_hardware_id *id, *tmp;
  list_for_each_entry_safe(id, tmp, &adev->pnp.ids, list) {
    list_del(&id->list);
    kfree(id->id);
    kfree(id);
  }
  kfree(adev->pnp.unique_id);
  adev->pnp.unique_id = nullptr;
}

// Release callback that acpi_add_single_object passes in for its records. The lists and strings
// hang off adev, so they must be freed before the record itself.
static void acpi_device_release(struct device *dev) {
  struct acpi_device *adev = to_acpi_device(dev);
  for (int i = ACPI_STATE_D0; i <= ACPI_STATE_D3_COLD; i++) acpi_power_resources_list_free(&adev->power.states[i].resources);
  acpi_power_resources_list_free(&adev->wakeup.resources);
  acpi_free_properties(adev);
  acpi_free_pnp_ids(adev);
  kfree(adev);
}

// Publishes a prepared record: attaches it to its handle, gives it a numbered name, links it into
// the lists and registers it with the device model. Ids, parent and wake flags must be final by
// now, because names and list membership come from them. Each failure undoes the earlier steps,
// including the attachment to the handle.
int acpi_device_add(struct acpi_device *adev, void (*release)(struct device *)) {
  if (adev->handle && acpi_attach_data(adev->handle, acpi_scan_drop_device, adev)) {
    pr_err("ACPI: Unable to attach device data\n");
    return -ENODEV;
  }
  mutex_lock(&acpi_device_lock);
  const char *hid = acpi_device_hid(adev);
  struct acpi_device_bus_id *b = bus_id_find(hid);
  bool new_id = !b;
  if (new_id) {
    b = (struct acpi_device_bus_id *)kzalloc(sizeof(*b), GFP_KERNEL);
    if (b) b->bus_id = kstrdup(hid, GFP_KERNEL);
    if (!b || !b->bus_id) {
      kfree(b);
      mutex_unlock(&acpi_device_lock);
      if (adev->handle) acpi_detach_data(adev->handle, acpi_scan_drop_device);
      return -ENOMEM;
    }
    ida_init(&b->instance_ida);
  }
  // Takes the lowest free number, at most 4095. A new id record joins the global list only after
  // this succeeds, so a failure can simply free it.
  int inst = ida_alloc_range(&b->instance_ida, 0, 4095, GFP_KERNEL);
  if (inst < 0) {
    if (new_id) {
      kfree(b->bus_id);
      kfree(b);
    }
    mutex_unlock(&acpi_device_lock);
    if (adev->handle) acpi_detach_data(adev->handle, acpi_scan_drop_device);
    return inst;
  }
  if (new_id) list_add_tail(&b->node, &acpi_bus_id_list);
  adev->pnp.instance_no = (u32)inst;
  // The number is printed in hex with at least two digits: the third device with id PNP0C0F is
  // named "PNP0C0F:02".
  dev_set_name(&adev->dev, "%s:%02x", hid, inst);
  if (adev->parent) list_add_tail(&adev->node, &adev->parent->children);
  if (adev->wakeup.flags & ACPI_WAKE_VALID) list_add_tail(&adev->wakeup_list, &acpi_wakeup_device_list);
  mutex_unlock(&acpi_device_lock);

  adev->dev.parent = adev->parent ? &adev->parent->dev : nullptr;
  adev->dev.bus = &acpi_bus_type;
  adev->dev.release = release;
  // Called after acpi_device_lock is dropped. Other threads can already find the record on the
  // lists by then, so a failure has to take the lock again to unlink it.
  int r = device_add(&adev->dev);
  if (r) {
    pr_err("ACPI: %s: Error registering device\n", dev_name(&adev->dev));
    mutex_lock(&acpi_device_lock);
    if (adev->parent) list_del(&adev->node);
    if (adev->wakeup.flags & ACPI_WAKE_VALID) list_del(&adev->wakeup_list);
    ida_free(&b->instance_ida, (unsigned int)inst);
    // Others may have taken numbers under the same id in the meantime, so the id record goes away
    // only if this was the last one.
    if (ida_is_empty(&b->instance_ida)) {
      list_del(&b->node);
      kfree(b->bus_id);
      kfree(b);
    }
    mutex_unlock(&acpi_device_lock);
    if (adev->handle) acpi_detach_data(adev->handle, acpi_scan_drop_device);
    return r;
  }
  // Missing sysfs files are reported but do not undo the registration; the device works without
  // them.
  if (acpi_device_setup_files(adev))
    pr_err("ACPI: Error creating sysfs interface for device %s\n", dev_name(&adev->dev));
  return 0;
}

// Takes a device out of the bus, its parent and the device model, and
// drops the scan's reference.
static void acpi_device_del(struct acpi_device *adev) {
  // Tells listeners that the device is going, with event 1, while its handle and parent link are
  // still in place. acpi_bus_attach uses event 0 for a device to be enumerated.
  blocking_notifier_call_chain(&acpi_reconfig_chain, 1, adev);
  mutex_lock(&acpi_device_lock);
  if (adev->parent) list_del(&adev->node);
  struct acpi_device_bus_id *b = bus_id_find(acpi_device_hid(adev));
  if (b) {
    ida_free(&b->instance_ida, adev->pnp.instance_no);
    if (ida_is_empty(&b->instance_ida)) {
      list_del(&b->node);
      kfree(b->bus_id);
      kfree(b);
    }
  }
  if (adev->wakeup.flags & ACPI_WAKE_VALID) list_del(&adev->wakeup_list);
  mutex_unlock(&acpi_device_lock);
  acpi_power_add_remove_device(adev, false);
  acpi_device_remove_files(adev);
  device_del(&adev->dev);
  if (adev->handle) acpi_detach_data(adev->handle, acpi_scan_drop_device);
  // May free the record through its release callback, so it must come last and adev must not be
  // used after it.
  put_device(&adev->dev);
}

// The subtree's devices, children first.
static void acpi_device_del_tree(struct acpi_device *adev) {
  struct acpi_device *child, *tmp;
  // Deleting a child unlinks it from this list, hence the safe loop. The parent has to outlast its
  // children because removing a child touches the parent's list.
  list_for_each_entry_safe_reverse(child, tmp, &adev->children, node) acpi_device_del_tree(child);
  acpi_device_del(adev);
}

// acpi_init_device_object suppresses events, so that user space hears of the device here, once its
// files and power data are in place.
void acpi_device_add_finalize(struct acpi_device *adev) {
  adev->dev.kobj.uevent_suppress = false;
  kobject_uevent(&adev->dev.kobj, KOBJ_ADD);
}

static struct acpi_device *acpi_find_parent(acpi_handle handle) {
  acpi_handle h = handle, parent;
  // Climbs until an ancestor has a record. Namespace levels without one are passed over, so a
  // device below such a level hangs under the nearest recorded ancestor.
  while (!acpi_get_parent(h, &parent)) {
    struct acpi_device *adev;
    if (!acpi_bus_get_device(parent, &adev)) return adev;
    h = parent;
  }
  return acpi_root;
}

static acpi_status serial_bus_seen(struct acpi_resource *res, void *context) {
  if (res->type != ACPI_RESOURCE_TYPE_SERIAL_BUS) return AE_OK;
  *(bool *)context = true;
  // One serial-bus entry settles the question, so the walk over the resources ends here.
  return AE_CTRL_TERMINATE;
}

// Decides whether the parent's bus driver should create the device. The tests are ordered: a
// certain parent id or, on Apple machines, a bus property answers yes even for an id on the ignore
// list, which in turn outranks the _CRS check.
static bool acpi_device_enumeration_by_parent(struct acpi_device *adev) {
  if (adev->parent && !strcmp(acpi_device_hid(adev->parent), "HISI0191")) return true;
  static const struct acpi_device_id ignore[] = {{"BSG1160", 0, 0, 0}, {"BSG2150", 0, 0, 0}, {"INT33FE", 0, 0, 0},
                                                 {"INT3515", 0, 0, 0}, {"", 0, 0, 0}};
  if (x86_machine_is_apple) {
    static const char *const props[] = {"spiSclkPeriod", "i2cAddress", "baud"};
    for (const char *prop : props)
      if (!acpi_dev_get_property(adev, prop, ACPI_TYPE_ANY, nullptr)) return true;
  }
  if (!acpi_match_device_ids(adev, ignore)) return false;
  // A serial-bus connection (I2C, SPI, UART) in _CRS: the bus the device
  // sits on enumerates it.
  bool serial = false;
  acpi_walk_resources(adev->handle, "_CRS", serial_bus_seen, &serial);
  return serial;
}

// The order matters. The parent must be known before the bus id is set, the type before the ids,
// and ids and properties before acpi_device_enumeration_by_parent, which reads both. The lists
// come first because later steps append to them and the release code walks them.
void acpi_init_device_object(struct acpi_device *adev, acpi_handle handle, int type, u32 sta) {
  INIT_LIST_HEAD(&adev->pnp.ids);
  for (int i = ACPI_STATE_D0; i <= ACPI_STATE_D3_COLD; i++) INIT_LIST_HEAD(&adev->power.states[i].resources);
  INIT_LIST_HEAD(&adev->wakeup.resources);
  INIT_LIST_HEAD(&adev->children);
  INIT_LIST_HEAD(&adev->node);
  INIT_LIST_HEAD(&adev->wakeup_list);
  INIT_LIST_HEAD(&adev->del_list);
  INIT_LIST_HEAD(&adev->physical_node_list);
  mutex_init(&adev->physical_node_lock);
  acpi_device_fwnode_init(adev);
  adev->device_type = type;
  adev->handle = handle;
  adev->parent = (handle && handle != acpi_gbl_root_node) ? acpi_find_parent(handle) : nullptr;
  if (type == ACPI_BUS_TYPE_POWER_BUTTON || type == ACPI_BUS_TYPE_SLEEP_BUTTON) adev->parent = acpi_root;
  acpi_set_bus_id(adev);
  acpi_set_pnp_ids(adev);
  acpi_init_properties(adev);
  if (handle) {
    if (acpi_has_method(handle, "_STA")) adev->flags |= ACPI_DEV_DYNAMIC_STATUS;
    if (acpi_has_method(handle, "_RMV")) adev->flags |= ACPI_DEV_REMOVABLE;
    if (acpi_has_method(handle, "_EJD") || acpi_has_method(handle, "_EJ0")) adev->flags |= ACPI_DEV_EJECTABLE;
  }
  adev->flags |= ACPI_DEV_INITIALIZED;
  if (handle && acpi_device_enumeration_by_parent(adev)) adev->flags |= ACPI_DEV_ENUMERATION_BY_PARENT;
  device_initialize(&adev->dev);
  adev->dev.kobj.uevent_suppress = true;
  u64 cca;
  // A _CCA answer is inherited: once an ancestor has given one, the device's own _CCA is not
  // evaluated. With no answer anywhere above or here, DMA counts as coherent, but the seen flag
  // stays clear so that children still look at their own.
  if (adev->parent && (adev->parent->flags & ACPI_DEV_CCA_SEEN)) {
    adev->flags |= ACPI_DEV_CCA_SEEN | (adev->parent->flags & ACPI_DEV_COHERENT_DMA);
  } else if (handle && !acpi_evaluate_integer(handle, "_CCA", nullptr, &cca)) {
    adev->flags |= ACPI_DEV_CCA_SEEN | (cca ? ACPI_DEV_COHERENT_DMA : 0);
  } else {
    adev->flags |= ACPI_DEV_COHERENT_DMA;
  }
  // Starts at one so that the device does not look ready before its dependencies have been
  // counted; acpi_scan_dep_init or the code for fixed devices then sets the real value.
  adev->dep_unmet = 1;
  adev->status = sta;
}

static int acpi_add_single_object(struct acpi_device **child, acpi_handle handle, int type, u32 sta) {
  struct acpi_device *adev = (struct acpi_device *)kzalloc(sizeof(*adev), GFP_KERNEL);
  if (!adev) {
    pr_err("ACPI: Memory allocation error\n");
    return -ENOMEM;
  }
  acpi_init_device_object(adev, handle, type, sta);
  // A device whose status cannot be read is recorded with status 0 and still added, so that a
  // later scan can find and attach it.
  if (type == ACPI_BUS_TYPE_DEVICE && handle && acpi_bus_get_status(adev)) adev->status = 0;
  if (handle) {
    // Power and wake data are gathered before acpi_device_add, which uses the wake flags to decide
    // on the wakeup list. Fixed devices have no handle to evaluate and skip this.
    acpi_bus_get_power_flags(adev);
    acpi_bus_get_wakeup_device_flags(adev);
  }
  int r = acpi_device_add(adev, acpi_device_release);
  if (r) {
    put_device(&adev->dev);
    return r;
  }
  acpi_power_add_remove_device(adev, true);
  acpi_device_add_finalize(adev);
  *child = adev;
  return 0;
}

// ---- the serial port an STAO table hides --------------------------------------------------------

static bool stao_hide_uart;
// Address of the port to hide. It is compared with addresses from _CRS, and zero disables the
// search.
static u64 spcr_uart_addr;

struct uart_search {
  bool found;
};

static acpi_status uart_resource(struct acpi_resource *res, void *ctx) {
  u64 base = 0;
  // Looks at the 32-bit memory descriptors alone; a port described by I/O ports or other records
  // is not matched.
  if (res->type == ACPI_RESOURCE_TYPE_FIXED_MEMORY32) base = res->data.fixed_memory32.address;
  else if (res->type == ACPI_RESOURCE_TYPE_MEMORY32) base = res->data.memory32.minimum;
  else return AE_OK;
  if (base == spcr_uart_addr) {
    ((struct uart_search *)ctx)->found = true;
    return AE_CTRL_TERMINATE;
  }
  return AE_OK;
}

static bool acpi_device_should_be_hidden(acpi_handle handle) {
  if (!stao_hide_uart || !spcr_uart_addr || !acpi_has_method(handle, "_CRS")) return false;
  struct uart_search s = {false};
  acpi_walk_resources(handle, "_CRS", uart_resource, &s);
  if (!s.found) return false;
  phys_addr_t addr = (phys_addr_t)spcr_uart_addr;
  pr_info("The UART device @%pa in SPCR table will be hidden\n", &addr);
  return true;
}

// STAO: byte 36 asks to hide the SPCR's serial port; a name list after it
// is not read.
static void acpi_get_spcr_uart_addr(void) {
  struct acpi_table_header *stao;
  if (acpi_get_table("STAO", 0, &stao)) return;
  if (stao->length > 37) pr_info("ACPI: STAO Name List not yet supported.\n");
  // Byte 36 exists only if the table is at least 37 bytes long. The value is copied out before the
  // table is released.
  bool hide = stao->length > 36 && ((const u8 *)stao)[36];
  acpi_put_table(stao);
  if (!hide) return;
  struct acpi_table_header *spcr;
  if (acpi_get_table("SPCR", 0, &spcr)) {
    pr_warn("ACPI: STAO table present, but SPCR is missing\n");
    return;
  }
  // The address structure begins at offset 40 and takes 12 bytes, so the table must reach 52 bytes
  // before it may be read.
  if (spcr->length >= 52) {
    const struct acpi_generic_address *base = (const struct acpi_generic_address *)((const u8 *)spcr + 40);
    spcr_uart_addr = base->address;
    stao_hide_uart = true;
  }
  acpi_put_table(spcr);
}

// ---- the check-add step --------------------------------------------------------------------------

static bool handler_claims(const char *idstr, const struct acpi_device_id **matchid);

static void acpi_scan_init_hotplug(struct acpi_device *adev) {
  // Docks and ejectable bays are left out here, so the hotplug flag is set just for other devices
  // with an id that a scan handler claims.
  if (acpi_has_method(adev->handle, "_DCK") || acpi_is_ejectable_bay(adev)) return;
  struct acpi_hardware_id *h;
  list_for_each_entry(h, &adev->pnp.ids, list) if (handler_claims(h->id, nullptr)) {
    adev->flags |= ACPI_DEV_HOTPLUG_NOTIFY;
    break;
  }
}

static void acpi_scan_dep_init(struct acpi_device *adev) {
  adev->dep_unmet = 0;
  if (!acpi_has_method(adev->handle, "_DEP")) return;
  struct acpi_handle_list deps;
  if (acpi_evaluate_reference(adev->handle, "_DEP", nullptr, &deps)) return;
  // Each supplier that can be read adds one to the count and one pair to the list. With three
  // handles of which one is skipped, dep_unmet ends at 2.
  for (u32 i = 0; i < deps.count; i++) {
    struct acpi_device_info *info = nullptr;
    if (acpi_get_object_info(deps.handles[i], &info)) continue;
    bool skip = (info->valid & ACPI_VALID_HID) && !strcmp(info->hardware_id.string, "INT3396");
    kfree(info);
    if (skip) continue;
    struct acpi_dep_data *dep = (struct acpi_dep_data *)kzalloc(sizeof(*dep), GFP_KERNEL);
    if (!dep) break;
    dep->supplier = deps.handles[i];
    dep->consumer = adev->handle;
    adev->dep_unmet++;
    mutex_lock(&acpi_dep_list_lock);
    list_add_tail(&dep->node, &acpi_dep_list);
    mutex_unlock(&acpi_dep_list_lock);
  }
}

// Callback for the namespace walk, also called directly for the starting object. It creates
// records but attaches nothing, so that the tree is complete before handlers and drivers run.
static acpi_status acpi_bus_check_add(acpi_handle handle, u32, void *context, void **) {
  struct acpi_device **first = (struct acpi_device **)context;
  struct acpi_device *adev;
  if (!acpi_bus_get_device(handle, &adev)) {
    // An object already recorded still becomes the starting point if it is the first seen. That is
    // how a rescan from the root reaches new children below old devices.
    if (!*first) *first = adev;
    return AE_OK;
  }
  acpi_object_type otype = 0;
  if (handle == acpi_gbl_root_node) otype = ACPI_TYPE_DEVICE;
  else if (acpi_get_type(handle, &otype)) return AE_OK;
  int type;
  u32 sta = ACPI_STA_DEFAULT;
  switch (otype) {
    case ACPI_TYPE_DEVICE: type = ACPI_BUS_TYPE_DEVICE; break;
    case ACPI_TYPE_PROCESSOR: {
      u64 s;
      if (acpi_bus_get_status_handle(handle, &s)) return AE_OK;
      sta = (u32)s;
      type = ACPI_BUS_TYPE_PROCESSOR;
      break;
    }
    case ACPI_TYPE_THERMAL: type = ACPI_BUS_TYPE_THERMAL; break;
    // Power resources are registered by their own code and do not become the starting point of the
    // attach pass.
    case ACPI_TYPE_POWER: acpi_add_power_resource(handle); return AE_OK;
    default: return AE_OK;
  }
  if (type == ACPI_BUS_TYPE_DEVICE && acpi_device_should_be_hidden(handle)) return AE_OK;
  // AE_CTRL_DEPTH tells the walk not to go below this object, as its children would have no record
  // to hang from; the rest of the namespace is still scanned.
  if (acpi_add_single_object(&adev, handle, type, sta)) return AE_CTRL_DEPTH;
  acpi_scan_init_hotplug(adev);
  if (adev->handle) acpi_scan_dep_init(adev);
  else adev->dep_unmet = 0;
  if (!*first) *first = adev;
  return AE_OK;
}

// ---- attaching -----------------------------------------------------------------------------------

static bool handler_matches(struct acpi_scan_handler *h, const char *idstr, const struct acpi_device_id **matchid) {
  // A handler with its own match function is asked through it alone, and its id table is then not
  // consulted.
  if (h->match) return h->match(idstr, matchid);
  const struct acpi_device_id *e = acpi_match_id(idstr, h->ids);
  if (e && matchid) *matchid = e;
  return e != nullptr;
}

static struct acpi_scan_handler *acpi_scan_match_handler(const char *idstr, const struct acpi_device_id **matchid) {
  struct acpi_scan_handler *h;
  // The first handler that matches wins, so the order of registration in acpi_scan_init decides
  // when two would accept the same id.
  list_for_each_entry(h, &acpi_scan_handlers_list, list_node) if (handler_matches(h, idstr, matchid)) return h;
  return nullptr;
}

static bool handler_claims(const char *idstr, const struct acpi_device_id **matchid) {
  return acpi_scan_match_handler(idstr, matchid) != nullptr;
}

bool acpi_scan_claimed(struct acpi_device *adev) {
  if (adev->handler) return true;
  struct acpi_hardware_id *hwid;
  list_for_each_entry(hwid, &adev->pnp.ids, list) {
    struct acpi_scan_handler *h = acpi_scan_match_handler(hwid->id, nullptr);
    // A handler without an attach function claims a device merely by matching one of its ids,
    // although adev->handler stays null.
    if (h && !h->attach) return true;
  }
  return false;
}

// Returns a positive value when a handler took the device, 0 when none did, and a negative error.
// A handler that returns 0 declines, and the search goes on with the next id.
static int acpi_scan_attach_handler(struct acpi_device *adev) {
  struct acpi_hardware_id *hwid;
  list_for_each_entry(hwid, &adev->pnp.ids, list) {
    const struct acpi_device_id *devid = nullptr;
    struct acpi_scan_handler *h = acpi_scan_match_handler(hwid->id, &devid);
    if (!h) continue;
    if (!h->attach) {
      // Matching a handler without an attach function withdraws the right to a platform device,
      // but the remaining ids are still tried and may find one that does attach.
      adev->pnp.type &= ~ACPI_PNP_PLATFORM_ID;
      continue;
    }
    // Set before the call so that the attach function can already see it, and cleared again unless
    // the device was taken.
    adev->handler = h;
    int ret = h->attach(adev, devid);
    if (ret > 0) return ret;
    adev->handler = nullptr;
    if (ret < 0) return ret;
  }
  return 0;
}

// A device no handler took and no bus enumerates gets a platform device.
static void acpi_default_enumeration(struct acpi_device *adev) {
  acpi_create_platform_device(adev, nullptr);
  adev->flags |= ACPI_DEV_VISITED;
}

static void acpi_bus_attach(struct acpi_device *adev) {
  if (adev->handle) acpi_bus_get_status(adev);
  if (!acpi_device_is_present(adev)) {
    // Clearing these makes the device start afresh when a later scan finds it present. Returning
    // here also leaves its children unattached.
    adev->flags &= ~(ACPI_DEV_INITIALIZED | ACPI_DEV_VISITED | ACPI_DEV_POWER_MANAGEABLE);
    return;
  }
  // With a handler already in place the device itself needs nothing more, but its children are
  // still visited, since a rescan may have added some.
  if (!adev->handler) {
    bool skip = false;
    if (!(adev->flags & ACPI_DEV_INITIALIZED)) {
      // Runs for a device that was absent or trimmed before. The valid bit of D0 survives from the
      // first scan and tells that the device had power control.
      if (adev->power.states[ACPI_STATE_D0].flags & ACPI_PSTATE_VALID) adev->flags |= ACPI_DEV_POWER_MANAGEABLE;
      if (adev->flags & ACPI_DEV_POWER_MANAGEABLE) acpi_bus_init_power(adev);
      adev->flags |= ACPI_DEV_INITIALIZED;
    } else if (adev->flags & ACPI_DEV_VISITED) {
      skip = true;
    }
    if (!skip) {
      int ret = acpi_scan_attach_handler(adev);
      // A handler's error ends work on this branch: neither a driver nor the children are tried.
      if (ret < 0) return;
      adev->flags |= ACPI_DEV_MATCH_DRIVER;
      if (ret > 0) {
        if (!(adev->flags & ACPI_DEV_ENUMERATION_BY_PARENT)) adev->flags |= ACPI_DEV_VISITED;
      } else {
        device_attach(&adev->dev);
        if (adev->flags & ACPI_DEV_ENUMERATION_BY_PARENT) {
          // The bus marks it enumerated when it makes its device, now or
          // when the controller registers later.
          blocking_notifier_call_chain(&acpi_reconfig_chain, 0, adev);
        } else if (adev->pnp.type & ACPI_PNP_PLATFORM_ID) {
          acpi_default_enumeration(adev);
        }
        else
          adev->flags |= ACPI_DEV_VISITED;
      }
    }
  }
  struct acpi_device *child;
  list_for_each_entry(child, &adev->children, node) acpi_bus_attach(child);
  // Called after the children have been attached, so the handler can rely on that pass being over.
  if (adev->handler && adev->handler->hotplug.notify_online) adev->handler->hotplug.notify_online(adev);
}

void acpi_walk_dep_device_list(acpi_handle handle) {
  mutex_lock(&acpi_dep_list_lock);
  struct acpi_dep_data *dep, *tmp;
  list_for_each_entry_safe(dep, tmp, &acpi_dep_list, node) {
    if (dep->supplier != handle) continue;
    struct acpi_device *adev;
    // The pair stays on the list while the consumer has no record.
    if (acpi_bus_get_device(dep->consumer, &adev)) continue;
    // Each resolved pair lowers the count by one. A consumer waiting for two suppliers goes from 2
    // to 1 on the first call and is attached when the second brings it to 0.
    if (adev->dep_unmet) adev->dep_unmet--;
    if (!adev->dep_unmet) acpi_bus_attach(adev);
    list_del(&dep->node);
    kfree(dep);
  }
  mutex_unlock(&acpi_dep_list_lock);
}

// A null handle means the whole namespace. The starting object is added by a direct call because
// the walk covers just what lies below it. Callers are expected to hold acpi_scan_lock, as the
// ones here do.
int acpi_bus_scan(acpi_handle handle) {
  struct acpi_device *first = nullptr;
  if (!handle) handle = acpi_gbl_root_node;
  if (acpi_bus_check_add(handle, 0, &first, nullptr) == AE_OK)
    acpi_walk_namespace(ACPI_TYPE_ANY, handle, 0xffffffffu, acpi_bus_check_add, nullptr, &first, nullptr);
  if (!first) return -ENODEV;
  // first is the topmost record met in the walk, so attaching it and going through the children
  // covers what was added below.
  acpi_bus_attach(first);
  return 0;
}

// Undoes acpi_bus_attach but keeps the records: children lose their handler or driver before their
// parent, and each device is then put into D3cold. With the flags cleared, a later attach sets the
// device up again; acpi_device_del_tree is what removes the records.
void acpi_bus_trim(struct acpi_device *adev) {
  struct acpi_device *child;
  list_for_each_entry_reverse(child, &adev->children, node) acpi_bus_trim(child);
  adev->flags &= ~ACPI_DEV_MATCH_DRIVER;
  if (adev->handler) {
    if (adev->handler->detach) adev->handler->detach(adev);
    adev->handler = nullptr;
  } else {
    device_release_driver(&adev->dev);
  }
  acpi_device_set_power(adev, ACPI_STATE_D3_COLD);
  adev->flags &= ~(ACPI_DEV_INITIALIZED | ACPI_DEV_VISITED);
}

// The handler is linked by its own list node and not copied, so it must stay in memory and may be
// added just once.
int acpi_scan_add_handler(struct acpi_scan_handler *handler) {
  if (!handler) return -EINVAL;
  list_add_tail(&handler->list_node, &acpi_scan_handlers_list);
  return 0;
}

int acpi_scan_add_handler_with_hotplug(struct acpi_scan_handler *handler, const char *hotplug_profile_name) {
  int r = acpi_scan_add_handler(handler);
  if (r) return r;
  handler->hotplug.name = hotplug_profile_name;
  handler->hotplug.enabled = true;
  // Comes last because it makes the profile visible in sysfs, where its name and enabled state
  // should already be set.
  acpi_sysfs_add_hotplug_profile(&handler->hotplug, hotplug_profile_name);
  return 0;
}

void acpi_scan_hotplug_enabled(struct acpi_hotplug_profile *hotplug, bool val) {
  // Holding the scan lock keeps the setting from changing in the middle of a scan.
  acpi_scan_lock_acquire();
  hotplug->enabled = val;
  acpi_scan_lock_release();
}

// Containers and memory devices are claimed without being attached: they
// get neither a driver nor a platform device.
static const struct acpi_device_id container_ids[] = {
    {"ACPI0004", 0, 0, 0}, {"PNP0A05", 0, 0, 0}, {"PNP0A06", 0, 0, 0}, {"", 0, 0, 0}};
// With no attach function, a match here only clears the platform id bit; the children of a
// container are still scanned and attached as usual.
static struct acpi_scan_handler container_handler = {.ids = container_ids, .list_node = {}, .match = nullptr,
                                                     .attach = nullptr, .detach = nullptr, .bind = nullptr,
                                                     .unbind = nullptr, .hotplug = {}};
static const struct acpi_device_id memory_device_ids[] = {{"PNP0C80", 0, 0, 0}, {"", 0, 0, 0}};
static struct acpi_scan_handler memory_device_handler = {.ids = memory_device_ids, .list_node = {}, .match = nullptr,
                                                         .attach = nullptr, .detach = nullptr, .bind = nullptr,
                                                         .unbind = nullptr, .hotplug = {}};

// "PRP0001" devices: one with a "compatible" property is enumerated by
// default; all are claimed.
static int acpi_generic_device_attach(struct acpi_device *adev, const struct acpi_device_id *) {
  if (adev->data.of_compatible) acpi_default_enumeration(adev);
  return 1;
}
static const struct acpi_device_id generic_device_ids[] = {{"PRP0001", 0, 0, 0}, {"", 0, 0, 0}};
static struct acpi_scan_handler generic_device_handler = {.ids = generic_device_ids, .list_node = {},
                                                          .match = nullptr, .attach = acpi_generic_device_attach,
                                                          .detach = nullptr, .bind = nullptr,
                                                          .unbind = nullptr, .hotplug = {}};

// The null handle skips the namespace lookups, and acpi_init_device_object puts the button below
// acpi_root. There is no _DEP to evaluate either, so the count is cleared by hand before a driver
// is tried.
static struct acpi_device *acpi_add_fixed_button(int type) {
  struct acpi_device *adev = nullptr;
  if (acpi_add_single_object(&adev, nullptr, type, ACPI_STA_DEFAULT)) return nullptr;
  adev->dep_unmet = 0;
  adev->flags |= ACPI_DEV_MATCH_DRIVER;
  device_attach(&adev->dev);
  return adev;
}

// Does the same for a device type that has to exist before the namespace scan. It needs neither a
// handle nor the root, and returns the error code instead of the record.
int acpi_bus_register_early_device(int type) {
  struct acpi_device *adev = nullptr;
  int r = acpi_add_single_object(&adev, nullptr, type, ACPI_STA_DEFAULT);
  if (r) return r;
  adev->dep_unmet = 0;
  adev->flags |= ACPI_DEV_MATCH_DRIVER;
  device_attach(&adev->dev);
  return 0;
}

// Handlers are registered first, in matching order, and the port to hide is read before the scan
// that tests for it. The scan then runs under the lock, followed by the fixed buttons, which need
// acpi_root as their parent.
int acpi_scan_init(void) {
  acpi_pci_root_init();
  acpi_pci_link_init();
  acpi_processor_init();
  acpi_platform_init();
  acpi_lpss_init();
  acpi_apd_init();
  acpi_cmos_rtc_init();
  acpi_scan_add_handler_with_hotplug(&container_handler, "container");
  acpi_scan_add_handler(&memory_device_handler);
  acpi_pnp_handler_init();
  acpi_int340x_thermal_init();
  acpi_scan_add_handler(&generic_device_handler);
  acpi_get_spcr_uart_addr();
  acpi_gpe_apply_masked_gpes();
  acpi_update_all_gpes();
  acpi_scan_lock_acquire();
  int r = acpi_bus_scan(acpi_gbl_root_node);
  // acpi_root can be set only now, from the record that the scan attached to the root object.
  if (!r && acpi_bus_get_device(acpi_gbl_root_node, &acpi_root)) r = -ENODEV;
  if (!r && !(acpi_gbl_FADT.flags & ACPI_FADT_HW_REDUCED)) {
    if (!(acpi_gbl_FADT.flags & 0x10u)) {  // the power button is a fixed feature
      struct acpi_device *pb = acpi_add_fixed_button(ACPI_BUS_TYPE_POWER_BUTTON);
      if (pb) pb->wakeup.flags |= ACPI_WAKE_CAPABLE | ACPI_WAKE_ENABLED;
      else r = -ENOMEM;
    }
    // Fixed buttons exist when their FADT bits are clear: flags of 0x20 give a power button but no
    // sleep button. Hardware-reduced platforms skip both.
    if (!r && !(acpi_gbl_FADT.flags & 0x20u) && !acpi_add_fixed_button(ACPI_BUS_TYPE_SLEEP_BUTTON)) r = -ENOMEM;
    // Drivers and handlers are detached first, while the tree is whole, and then the records are
    // deleted from the leaves up.
    if (r) {
      // The namespace's devices go again with their root.
      acpi_bus_trim(acpi_root);
      acpi_device_del_tree(acpi_root);
      acpi_root = nullptr;
    }
  }
  if (!r) acpi_scan_initialized = true;
  acpi_scan_lock_release();
  return r;
}

// ---- probe tables ----------------------------------------------------------------------------------

int acpi_probe_device_table(const struct acpi_probe_entry *entries, int count) {
  if (acpi_disabled || !entries) return 0;
  int found = 0;
  for (int i = 0; i < count; i++) {
    const struct acpi_probe_entry *e = &entries[i];
    struct acpi_table_header *t;
    if (acpi_get_table(e->id, 0, &t)) continue;
    // A nonzero result means a table other than the MADT. Such a table has no subtables to walk
    // here: its probe gets null for them, and the entry counts as found whatever the probe
    // returns.
    if (memcmp(e->id, "APIC", 4)) {
      // Any other table: a parse that finds it counts.
      if (e->probe) e->probe(t, nullptr);
      found++;
    } else {
      const u8 *p = (const u8 *)t + sizeof(struct acpi_table_madt), *end = (const u8 *)t + t->length;
      while (p + sizeof(struct acpi_subtable_header) <= end) {
        const struct acpi_subtable_header *h = (const struct acpi_subtable_header *)p;
        // A length below the header size would keep the loop from advancing, and one past the
        // table's end would read outside it; either stops the walk with the count so far.
        if (h->length < sizeof(*h) || p + h->length > end) break;
        // An entry without a validity check accepts each subtable of its type. The subtable counts
        // only if there is a probe and it returns 0.
        if (h->type == e->type && (!e->subtable_valid || e->subtable_valid(h, e)) && e->probe &&
            !e->probe(t, h))
          found++;
        p += h->length;
      }
    }
    acpi_put_table(t);
  }
  return found;
}

// A table loaded after the first scan: its objects become devices when a
// rescan from the root, on the system workqueue, reaches them.
struct acpi_table_events_work {
  struct work_item work;
};

// Existing records are recognised by their handles, so scanning from the root again adds just the
// new objects. The work item is part of the allocation freed here, so this must be the last use of
// it.
static void acpi_table_events_fn(struct work_item *work) {
  acpi_scan_lock_acquire();
  acpi_bus_scan(acpi_gbl_root_node);
  acpi_scan_lock_release();
  kfree(container_of(work, struct acpi_table_events_work, work));
}

void acpi_scan_table_handler(u32 event) {
  // Loads before the first scan is complete need no work of their own, and events other than a
  // load do not start a rescan.
  if (!acpi_scan_initialized || event != ACPI_TABLE_EVENT_LOAD) return;
  // The rescan is queued instead of run here because it sleeps on the scan lock, which the context
  // loading the table may not allow. If the allocation fails, the new objects wait for a later
  // scan.
  struct acpi_table_events_work *tew = (struct acpi_table_events_work *)kzalloc(sizeof(*tew), GFP_ATOMIC);
  if (!tew) return;
  INIT_WORK(&tew->work, acpi_table_events_fn);
  schedule_work(&tew->work);
}
