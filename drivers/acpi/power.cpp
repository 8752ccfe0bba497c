// ACPI power resources: one device record per power-resource object,
// whose _ON and _OFF run when the first device takes a reference and the
// last one drops it; the lists of resources a device needs in each power
// state and for wake-up; wake power (_PRW resources, _DSW and _PSW); the
// links from a device's directory to the resources it uses.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/errno.h"
#include "nolvo/mutex.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"

// Counts the holders of shared power supplies and switches a supply when its count leaves or
// reaches zero. acpi_add_power_resource builds the record for a firmware object,
// acpi_extract_power_resources turns a firmware package into an ordered list pointing at such
// records, and state changes walk those lists through acpi_power_on and acpi_power_off. A record's
// count, wake flag and dependents are shared between devices and guarded by its resource_lock,
// while power_resource_list_lock guards the global list. A resource must be registered before a
// device's list can take it in, since the record is looked up by handle.
struct acpi_power_dependent_device {
  struct device *dev;
  struct list_head node;
};

struct acpi_power_resource {
  struct acpi_device device;
  struct list_head list_node;
  const char *name;
  u32 system_level;
  u32 order;
  // Holders from device states and from wake-up are counted together. The count starts at zero
  // even when the firmware reports the supply on, so the first holder still runs _ON.
  unsigned int ref_count;
  bool wakeup_enabled;
  // Held across the _ON and _OFF calls as well as the count change, so a second holder can't see a
  // count of one while the supply is still switching.
  struct mutex resource_lock;
  struct list_head dependents;
};

// Sorted by ascending resource order.
static LIST_HEAD(acpi_power_resource_list);
static DEFINE_MUTEX(power_resource_list_lock);

// Valid just for a device embedded in an acpi_power_resource; for a device of another kind the
// address arithmetic would point into unrelated memory, hence the type check in
// acpi_power_resource_of.
static struct acpi_power_resource *to_power_resource(struct acpi_device *adev) {
  return container_of(adev, struct acpi_power_resource, device);
}

struct acpi_device *acpi_power_resource_device(struct acpi_power_resource *resource) { return &resource->device; }

struct acpi_power_resource *acpi_power_resource_of(struct acpi_device *adev) {
  return adev && adev->device_type == ACPI_BUS_TYPE_POWER ? to_power_resource(adev) : nullptr;
}

static struct acpi_power_resource *acpi_power_get_context(acpi_handle handle) {
  struct acpi_device *adev;
  if (!handle || acpi_bus_get_device(handle, &adev)) return nullptr;
  return acpi_power_resource_of(adev);
}

unsigned int acpi_power_resource_refs(struct acpi_device *adev) {
  struct acpi_power_resource *r = acpi_power_resource_of(adev);
  if (!r) return 0;
  mutex_lock(&r->resource_lock);
  unsigned int n = r->ref_count;
  mutex_unlock(&r->resource_lock);
  return n;
}

// ---- the lists of a device -----------------------------------------------------------------------

// Inserts before the first entry of a greater order: equal orders keep
// the order they were listed in.
static int acpi_power_resources_list_add(acpi_handle handle, struct list_head *list) {
  struct acpi_power_resource *resource = acpi_power_get_context(handle);
  if (!resource) return -EINVAL;
  struct acpi_power_resource_entry *entry =
      (struct acpi_power_resource_entry *)kzalloc(sizeof(*entry), GFP_KERNEL);
  if (!entry) return -ENOMEM;
  entry->resource = resource;
  struct acpi_power_resource_entry *e;
  list_for_each_entry(e, list, node) if (e->resource->order > resource->order) {
    // list_add_tail on an entry inserts in front of it. With orders 1, 3, 3, 5 in the list, a new
    // 3 passes both threes, stops at 5 and lands just before it.
    list_add_tail(&entry->node, &e->node);
    return 0;
  }
  list_add_tail(&entry->node, list);
  return 0;
}

void acpi_power_resources_list_free(struct list_head *list) {
  if (!list->next) return;  // never initialised
  struct acpi_power_resource_entry *e, *tmp;
  list_for_each_entry_safe(e, tmp, list, node) {
    list_del(&e->node);
    kfree(e);
  }
}

// Elements before start are ignored, so a package that opens with other data can be passed whole.
// An error empties the entire list, including entries it held before the call; resources
// registered on the way stay registered.
int acpi_extract_power_resources(union acpi_object *package, unsigned int start, struct list_head *list) {
  int err = 0;
  for (u32 i = start; i < package->package.count; i++) {
    union acpi_object *element = &package->package.elements[i];
    if (element->type != ACPI_TYPE_LOCAL_REFERENCE) {
      err = -ENODATA;
      break;
    }
    acpi_handle rhandle = element->reference.handle;
    if (!rhandle) {
      err = -ENODEV;
      break;
    }
    // A resource the package named before is listed once.
    bool repeated = false;
    // The earlier elements passed the type check on their own turn, so their reference.handle can
    // be read. For a package A, B, A with start 0, the third element matches at j = 0 and is
    // skipped, which keeps one walk from counting A twice.
    for (u32 j = start; j < i; j++)
      if (package->package.elements[j].reference.handle == rhandle) {
        repeated = true;
        break;
      }
    if (repeated) continue;
    err = acpi_add_power_resource(rhandle);
    if (err) break;
    err = acpi_power_resources_list_add(rhandle, list);
    if (err) break;
  }
  if (err) acpi_power_resources_list_free(list);
  return err;
}

// ---- one resource --------------------------------------------------------------------------------

static int acpi_power_get_state(acpi_handle handle, int *state) {
  u64 sta;
  if (acpi_evaluate_integer(handle, "_STA", nullptr, &sta)) return -ENODEV;
  *state = (sta & 1) ? 1 : 0;
  return 0;
}

// Takes one reference (the resource lock held); _ON runs for the first.
static int __acpi_power_on(struct acpi_power_resource *resource) {
  // The test sees the old count: 0 goes on to run _ON, while 1 becomes 2 and returns at once.
  if (resource->ref_count++) return 0;
  if (acpi_evaluate_object(resource->device.handle, "_ON", nullptr, nullptr)) {
    resource->ref_count--;
    return -ENODEV;
  }
  return 0;
}

// Drops one reference (the resource lock held); _OFF runs for the last,
// and a failing _OFF keeps the reference.  A resource nobody references
// is left alone.
static int __acpi_power_off(struct acpi_power_resource *resource) {
  if (!resource->ref_count) return 0;
  if (--resource->ref_count) return 0;
  if (acpi_evaluate_object(resource->device.handle, "_OFF", nullptr, nullptr)) {
    resource->ref_count++;
    return -ENODEV;
  }
  return 0;
}

static int acpi_power_on(struct acpi_power_resource *resource) {
  mutex_lock(&resource->resource_lock);
  int r = __acpi_power_on(resource);
  mutex_unlock(&resource->resource_lock);
  return r;
}

static int acpi_power_off(struct acpi_power_resource *resource) {
  mutex_lock(&resource->resource_lock);
  int r = __acpi_power_off(resource);
  mutex_unlock(&resource->resource_lock);
  return r;
}

// ---- lists on and off ----------------------------------------------------------------------------

static struct acpi_power_resource_entry *entry_of(struct list_head *node) {
  return list_entry(node, struct acpi_power_resource_entry, node);
}

// In order; a failure releases what this walk took, back to the start.
static int acpi_power_on_list(struct list_head *list) {
  for (struct list_head *n = list->next; n != list; n = n->next) {
    int r = acpi_power_on(entry_of(n)->resource);
    if (!r) continue;
    // The entry that failed took no reference, so the rollback starts one before it. With A, B, C
    // and C failing, B is released and then A.
    for (struct list_head *b = n->prev; b != list; b = b->prev) acpi_power_off(entry_of(b)->resource);
    return r;
  }
  return 0;
}

// Last entry first; when an _OFF fails, the resources this walk already
// released are referenced again and the walk stops.
static int acpi_power_off_list(struct list_head *list) {
  for (struct list_head *n = list->prev; n != list; n = n->prev) {
    int r = acpi_power_off(entry_of(n)->resource);
    if (!r) continue;
    // The entries after n are the ones already released; the failing one still has its reference
    // because __acpi_power_off put it back. Walking forward brings the lower orders up first
    // again.
    for (struct list_head *f = n->next; f != list; f = f->next) acpi_power_on(entry_of(f)->resource);
    return r;
  }
  return 0;
}

int acpi_power_on_resources(struct acpi_device *device, int state) {
  if (!device || state < ACPI_STATE_D0 || state > ACPI_STATE_D3_HOT) return -EINVAL;
  return acpi_power_on_list(&device->power.states[state].resources);
}

int acpi_power_transition(struct acpi_device *device, int state) {
  if (!device || state < ACPI_STATE_D0 || state > ACPI_STATE_D3_COLD) return -EINVAL;
  if (device->power.state == state || !(device->flags & ACPI_DEV_POWER_MANAGEABLE)) return 0;
  // Without a known current state there is no telling which list holds the references to drop, so
  // the move is refused.
  if (device->power.state < ACPI_STATE_D0 || device->power.state > ACPI_STATE_D3_COLD) return -ENODEV;
  // The new state's resources first, so that those both states share
  // stay on.
  if (state < ACPI_STATE_D3_COLD) {
    // Going from D0 with A and B to D3hot with A, and no other holders: A goes from 1 to 2 here,
    // then releasing the old list takes B to 0 and A back to 1, so A isn't switched.
    int r = acpi_power_on_list(&device->power.states[state].resources);
    if (r) {
      device->power.state = ACPI_STATE_UNKNOWN;
      return r;
    }
  }
  if (device->power.state < ACPI_STATE_D3_COLD) acpi_power_off_list(&device->power.states[device->power.state].resources);
  device->power.state = state;
  return 0;
}

// Reads the hardware through _STA instead of the counts, so it works before a reference is taken.
// States are tried from D0 downwards and the first non-empty list that is fully on decides: if D0
// needs A and B, D3hot needs A, and just A is on, the answer is D3hot. If an _STA call fails,
// state stays unwritten.
int acpi_power_get_inferred_state(struct acpi_device *device, int *state) {
  if (!device || !state) return -EINVAL;
  for (int i = ACPI_STATE_D0; i <= ACPI_STATE_D3_HOT; i++) {
    struct list_head *list = &device->power.states[i].resources;
    // An empty list says nothing about the state; without this test it would pass as fully on, and
    // D0 could be reported for a device that has no D0 resources.
    if (list_empty(list)) continue;
    bool all_on = true;
    struct acpi_power_resource_entry *e;
    list_for_each_entry(e, list, node) {
      int on;
      int r = acpi_power_get_state(e->resource->device.handle, &on);
      if (r) return r;
      if (!on) {
        all_on = false;
        break;
      }
    }
    if (all_on) {
      *state = i;
      return 0;
    }
  }
  *state = (device->power.states[ACPI_STATE_D3_COLD].flags & ACPI_PSTATE_VALID) ? ACPI_STATE_D3_COLD
                                                                                : ACPI_STATE_D3_HOT;
  return 0;
}

// ---- wake power ----------------------------------------------------------------------------------

int acpi_power_wakeup_list_init(struct list_head *list, int *system_level) {
  // Starts from S5 and keeps the minimum: resources with system levels 3 and 4 give 3, the deepest
  // sleep state in which both can still be on. An empty list gives 5.
  int level = 5;
  struct acpi_power_resource_entry *e;
  list_for_each_entry(e, list, node) {
    struct acpi_power_resource *resource = e->resource;
    mutex_lock(&resource->resource_lock);
    int on;
    int r = acpi_power_get_state(resource->device.handle, &on);
    if (r) {
      mutex_unlock(&resource->resource_lock);
      return r;
    }
    if (on) {
      // A resource found on gets its wake reference without running _ON. Another user's release
      // then can't switch it off, and a later disable has a reference to drop.
      resource->ref_count++;
      resource->wakeup_enabled = true;
    }
    if ((int)resource->system_level < level) level = (int)resource->system_level;
    mutex_unlock(&resource->resource_lock);
  }
  *system_level = level;
  return 0;
}

// _PSW, which takes just the enable value, is tried when _DSW doesn't exist; a _DSW that exists
// but fails is an error. A device with neither method gets 0. An error clears ACPI_WAKE_VALID,
// after which the enable and disable functions refuse the device with -EINVAL.
int acpi_device_sleep_wake(struct acpi_device *dev, int enable, int sleep_state, int dev_state) {
  union acpi_object in[3];
  in[0].integer = {ACPI_TYPE_INTEGER, (u64)enable};
  in[1].integer = {ACPI_TYPE_INTEGER, (u64)sleep_state};
  in[2].integer = {ACPI_TYPE_INTEGER, (u64)dev_state};
  struct acpi_object_list args = {3, in};
  acpi_status s = acpi_evaluate_object(dev->handle, "_DSW", &args, nullptr);
  if (!s) return 0;
  if (s != AE_NOT_FOUND) {
    pr_err("ACPI: _DSW execution failed\n");
    dev->wakeup.flags &= ~ACPI_WAKE_VALID;
    return -ENODEV;
  }
  s = acpi_execute_simple_method(dev->handle, "_PSW", (u64)enable);
  if (s && s != AE_NOT_FOUND) {
    pr_err("ACPI: _PSW execution failed\n");
    dev->wakeup.flags &= ~ACPI_WAKE_VALID;
    return -ENODEV;
  }
  return 0;
}

// prepare_count has no lock of its own: acpi_enable_wakeup_device_power takes acpi_device_lock
// around this call, and a direct caller has to hold it too. The resources come on before _DSW or
// _PSW runs, so the device has power when the firmware arms it.
int __acpi_enable_wakeup_device_power(struct acpi_device *dev, int sleep_state) {
  if (!dev || !(dev->wakeup.flags & ACPI_WAKE_VALID)) return -EINVAL;
  if (dev->wakeup.prepare_count++ > 0) return 0;
  struct acpi_power_resource_entry *e;
  list_for_each_entry(e, &dev->wakeup.resources, node) {
    struct acpi_power_resource *resource = e->resource;
    mutex_lock(&resource->resource_lock);
    int r = 0;
    // The flag belongs to the resource, so one that was found on at start-up, or that another wake
    // device switched on, gets no further reference here.
    if (!resource->wakeup_enabled) {
      r = __acpi_power_on(resource);
      if (!r) resource->wakeup_enabled = true;
    }
    mutex_unlock(&resource->resource_lock);
    if (r) {
      dev_err(&dev->dev, "Cannot turn wakeup power resources on\n");
      dev->wakeup.flags &= ~ACPI_WAKE_VALID;
      return r;
    }
  }
  int r = acpi_device_sleep_wake(dev, 1, sleep_state, 3);
  if (r) dev->wakeup.prepare_count = 0;
  return r;
}

int __acpi_disable_wakeup_device_power(struct acpi_device *dev) {
  if (!dev || !(dev->wakeup.flags & ACPI_WAKE_VALID)) return -EINVAL;
  // A count above 1 just goes down. Both 1 and 0 pass through to the switch-off, so a call for a
  // device that wasn't enabled still disarms it and drops wake references taken by
  // acpi_power_wakeup_list_init.
  if (dev->wakeup.prepare_count > 1) {
    dev->wakeup.prepare_count--;
    return 0;
  }
  dev->wakeup.prepare_count = 0;
  int r = acpi_device_sleep_wake(dev, 0, 0, 0);
  if (r) return r;
  struct acpi_power_resource_entry *e;
  list_for_each_entry(e, &dev->wakeup.resources, node) {
    struct acpi_power_resource *resource = e->resource;
    mutex_lock(&resource->resource_lock);
    int off = 0;
    if (resource->wakeup_enabled) {
      off = __acpi_power_off(resource);
      if (!off) resource->wakeup_enabled = false;
    }
    mutex_unlock(&resource->resource_lock);
    if (off) {
      dev_err(&dev->dev, "Cannot turn wakeup power resources off\n");
      dev->wakeup.flags &= ~ACPI_WAKE_VALID;
      return -ENODEV;
    }
  }
  return 0;
}

// acpi_device_lock is the outer lock and a resource_lock is taken inside it; new code has to keep
// that order to avoid a deadlock.
int acpi_enable_wakeup_device_power(struct acpi_device *dev, int sleep_state) {
  mutex_lock(&acpi_device_lock);
  int r = __acpi_enable_wakeup_device_power(dev, sleep_state);
  mutex_unlock(&acpi_device_lock);
  return r;
}

int acpi_disable_wakeup_device_power(struct acpi_device *dev) {
  mutex_lock(&acpi_device_lock);
  int r = __acpi_disable_wakeup_device_power(dev);
  mutex_unlock(&acpi_device_lock);
  return r;
}

// ---- links from devices to their resources -------------------------------------------------------

static const char *const state_group_names[] = {"power_resources_D0", "power_resources_D1", "power_resources_D2",
                                                "power_resources_D3hot"};

static struct sysfs_attribute *no_attrs[] = {nullptr};

// Links go first, then the directory that held them. acpi_power_expose_list also uses this to undo
// a partly filled group, so some of the links may not exist yet.
static void acpi_power_hide_list(struct acpi_device *adev, struct list_head *list, const char *group_name) {
  if (list_empty(list)) return;
  struct acpi_power_resource_entry *e;
  list_for_each_entry(e, list, node)
      sysfs_remove_link_from_group(&adev->dev.kobj, group_name, dev_name(&e->resource->device.dev));
  struct sysfs_attribute_group group = {group_name, nullptr, nullptr, no_attrs, nullptr};
  sysfs_remove_group(&adev->dev.kobj, &group);
}

static void acpi_power_expose_list(struct acpi_device *adev, struct list_head *list, const char *group_name) {
  if (list_empty(list)) return;
  struct sysfs_attribute_group group = {group_name, nullptr, nullptr, no_attrs, nullptr};
  if (sysfs_create_group(&adev->dev.kobj, &group)) return;
  struct acpi_power_resource_entry *e;
  list_for_each_entry(e, list, node) {
    struct device *rdev = &e->resource->device.dev;
    if (sysfs_add_link_to_group(&adev->dev.kobj, group_name, &rdev->kobj, dev_name(rdev))) {
      acpi_power_hide_list(adev, list, group_name);
      return;
    }
  }
}

void acpi_power_add_remove_device(struct acpi_device *adev, bool add) {
  if (adev->wakeup.flags & ACPI_WAKE_VALID) {
    if (add) acpi_power_expose_list(adev, &adev->wakeup.resources, "power_resources_wakeup");
    else acpi_power_hide_list(adev, &adev->wakeup.resources, "power_resources_wakeup");
  }
  if (!(adev->power.flags & ACPI_POWER_RESOURCES)) return;
  // The loop index is also the index into state_group_names, which ends at D3hot, so D3cold must
  // stay out of this range.
  for (int state = ACPI_STATE_D3_HOT; state >= ACPI_STATE_D0; state--) {
    struct list_head *list = &adev->power.states[state].resources;
    if (add) acpi_power_expose_list(adev, list, state_group_names[state]);
    else acpi_power_hide_list(adev, list, state_group_names[state]);
  }
}

// ---- dependent physical devices ------------------------------------------------------------------

static void dependent_remove(struct acpi_power_resource *resource, struct device *dev) {
  mutex_lock(&resource->resource_lock);
  struct acpi_power_dependent_device *d;
  list_for_each_entry(d, &resource->dependents, node) if (d->dev == dev) {
    list_del(&d->node);
    kfree(d);
    // Stopping is enough because dependent_add stores a device once per resource. It is also
    // required, as going on would read the node just freed.
    break;
  }
  mutex_unlock(&resource->resource_lock);
}

static int dependent_add(struct acpi_power_resource *resource, struct device *dev) {
  int r = 0;
  mutex_lock(&resource->resource_lock);
  struct acpi_power_dependent_device *d;
  bool found = false;
  list_for_each_entry(d, &resource->dependents, node) if (d->dev == dev) {
    found = true;
    break;
  }
  if (!found) {
    d = (struct acpi_power_dependent_device *)kzalloc(sizeof(*d), GFP_KERNEL);
    if (d) {
      // Stores the bare pointer and takes no reference on dev, so the entry has to be removed
      // before the device goes away.
      d->dev = dev;
      list_add_tail(&d->node, &resource->dependents);
    } else {
      r = -ENOMEM;
    }
  }
  mutex_unlock(&resource->resource_lock);
  return r;
}

int acpi_device_power_add_dependent(struct acpi_device *adev, struct device *dev) {
  if (!adev || !dev || !(adev->flags & ACPI_DEV_POWER_MANAGEABLE)) return 0;
  struct acpi_power_resource_entry *e;
  list_for_each_entry(e, &adev->power.states[ACPI_STATE_D0].resources, node) {
    if (dependent_add(e->resource, dev)) {
      struct acpi_power_resource_entry *u;
      list_for_each_entry(u, &adev->power.states[ACPI_STATE_D0].resources, node) dependent_remove(u->resource, dev);
      return -ENOMEM;
    }
  }
  return 0;
}

void acpi_device_power_remove_dependent(struct acpi_device *adev, struct device *dev) {
  if (!adev || !dev || !(adev->flags & ACPI_DEV_POWER_MANAGEABLE)) return;
  struct acpi_power_resource_entry *e;
  list_for_each_entry_reverse(e, &adev->power.states[ACPI_STATE_D0].resources, node) dependent_remove(e->resource, dev);
}

// ---- adding resources ----------------------------------------------------------------------------

static ssize_t resource_in_use_show(struct device *dev, struct device_attribute_file *, char *buf) {
  // Shows whether a reference is held, not what _STA reports: a supply left on by the firmware
  // with no holder reads 0.
  return sysfs_emit(buf, "%u\n", acpi_power_resource_refs(to_acpi_device(dev)) ? 1u : 0u);
}
static struct device_attribute_file dev_attr_resource_in_use = {{"resource_in_use", 0444}, resource_in_use_show, nullptr};

static void acpi_power_sysfs_remove(struct acpi_device *device) {
  device_remove_file(&device->dev, &dev_attr_resource_in_use);
}

// Runs when the last device reference is dropped, for a registered record as well as for one whose
// setup failed midway. The kfree comes last because the device being cleaned up lies inside the
// block it frees.
static void acpi_release_power_resource(struct device *dev) {
  struct acpi_device *device = to_acpi_device(dev);
  struct acpi_power_resource *resource = to_power_resource(device);
  mutex_lock(&power_resource_list_lock);
  // A record that wasn't inserted yet has a node pointing to itself, and unlinking that changes no
  // other list.
  if (resource->list_node.next) list_del(&resource->list_node);
  mutex_unlock(&power_resource_list_lock);
  struct acpi_power_dependent_device *d, *tmp;
  list_for_each_entry_safe(d, tmp, &resource->dependents, node) {
    list_del(&d->node);
    kfree(d);
  }
  acpi_free_properties(device);
  acpi_free_pnp_ids(device);
  kfree(resource);
}

static void acpi_power_list_insert(struct acpi_power_resource *resource) {
  mutex_lock(&power_resource_list_lock);
  struct acpi_power_resource *r;
  list_for_each_entry(r, &acpi_power_resource_list, list_node) if (r->order > resource->order) {
    list_add_tail(&resource->list_node, &r->list_node);
    mutex_unlock(&power_resource_list_lock);
    return;
  }
  list_add_tail(&resource->list_node, &acpi_power_resource_list);
  mutex_unlock(&power_resource_list_lock);
}

int acpi_add_power_resource(acpi_handle handle) {
  struct acpi_device *existing;
  if (!acpi_bus_get_device(handle, &existing)) return 0;
  struct acpi_power_resource *resource = (struct acpi_power_resource *)kzalloc(sizeof(*resource), GFP_KERNEL);
  if (!resource) return -ENOMEM;
  struct acpi_device *device = &resource->device;
  acpi_init_device_object(device, handle, ACPI_BUS_TYPE_POWER, ACPI_STA_DEFAULT);
  mutex_init(&resource->resource_lock);
  INIT_LIST_HEAD(&resource->list_node);
  INIT_LIST_HEAD(&resource->dependents);
  resource->name = device->pnp.bus_id;
  strscpy(device->pnp.device_name, "Power Resource", sizeof(device->pnp.device_name));
  strscpy(device->pnp.device_class, "power_resource", sizeof(device->pnp.device_class));
  device->power.state = ACPI_STATE_UNKNOWN;
  // From here on put_device is the way to discard the record; a plain kfree would leave behind the
  // ids and properties the release frees.
  device->dev.release = acpi_release_power_resource;

  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  if (acpi_evaluate_object(handle, nullptr, nullptr, &b)) goto fail_nodev;
  {
    // The braces end the scope of these variables before fail_nodev, because C++ forbids a goto
    // that enters a scope past an initialisation.
    union acpi_object *obj = (union acpi_object *)b.pointer;
    bool ok = obj->type == ACPI_TYPE_POWER;
    if (ok) {
      resource->system_level = obj->power_resource.system_level;
      resource->order = obj->power_resource.resource_order;
    }
    // The type check and both numbers were taken out beforehand, so the buffer is freed on the
    // good path and the failing one alike.
    kfree(b.pointer);
    if (!ok) goto fail_nodev;
  }
  {
    int on;
    int r = acpi_power_get_state(handle, &on);
    if (r) {
      put_device(&device->dev);
      return r;
    }
    pr_info("ACPI: %s [%s] (%s)\n", device->pnp.device_name, device->pnp.bus_id, on ? "on" : "off");
  }
  device->flags |= ACPI_DEV_MATCH_DRIVER;
  {
    int r = acpi_device_add(device, acpi_release_power_resource);
    if (r) {
      put_device(&device->dev);
      return r;
    }
  }
  if (!device_create_file(&device->dev, &dev_attr_resource_in_use)) device->remove = acpi_power_sysfs_remove;
  acpi_power_list_insert(resource);
  acpi_device_add_finalize(device);
  return 0;

fail_nodev:
  // Not registered yet: the release frees the record.
  put_device(&device->dev);
  return -ENODEV;
}
