// What the parts of the device core share: the private states of devices,
// drivers, buses and classes, and the steps each part calls of the others.
#pragma once

#include "nolvo/device.h"
#include "nolvo/notifier.h"
#include "nolvo/rwsem.h"

struct blocking_notifier_head;

// Shared by buses and classes.
struct subsys_core_state {
  struct kset subsys;        // the bus or class directory
  struct kset *devices_set;  // buses: "devices"
  struct list_head interface_list;
  struct mutex mutex;        // "subsys mutex"
  struct kset *drivers_set;  // buses: "drivers"
  struct klist devices;      // holds a device reference per node
  struct klist drivers;
  struct blocking_notifier_head bus_notifier;
  bool drivers_autoprobe;
  struct bus_type *bus;
  struct kset glue_dir_set;  // classes: glue directories
  struct device_class *cls;
};

struct driver_core_state {
  struct kobject kobj;  // /sys/bus/<bus>/drivers/<name>
  struct klist devices;
  struct klist_node bus_node;
  struct kobject *module_kobj;
  struct device_driver *driver;
};

struct device_core_state {
  struct klist child_list;
  struct klist_node parent_node;
  struct klist_node driver_node;
  struct klist_node bus_node;
  struct klist_node class_node;
  struct list_head deferral_entry;
  struct device_driver *async_probe_driver;
  char *deferral_reason;
  struct device *device;
  bool dead;
};

// Walks over the devices of a klist whose nodes sit `node_offset` bytes into
// the devices' core states, after `start` (or from the first).
#define CORE_NODE(member) __builtin_offsetof(struct device_core_state, member)
int devices_for_each(struct klist *k, struct klist_node *start, size_t node_offset, void *data,
                     int (*fn)(struct device *dev, void *data));
// The first device that matches, referenced, or null.
struct device *devices_find(struct klist *k, struct klist_node *start, size_t node_offset, const void *data,
                            int (*match)(struct device *dev, const void *data));
// Registers / unregisters an interface of a bus or a class: its list node
// joins or leaves the state's interface list, `each` (when given) is called
// for every device of the state, and the directory stays referenced while
// the interface is registered.
void subsys_interface_attach(struct subsys_core_state *sp, struct list_head *node, size_t node_offset,
                             void (*each)(struct device *dev, void *intf), void *intf);
void subsys_interface_detach(struct subsys_core_state *sp, struct list_head *node, size_t node_offset,
                             void (*each)(struct device *dev, void *intf), void *intf);
// The `each` steps of an interface record with add_dev and remove_dev slots.
template <typename Intf> void interface_add_dev(struct device *dev, void *p) {
  ((Intf *)p)->add_dev(dev, (Intf *)p);
}
template <typename Intf> void interface_remove_dev(struct device *dev, void *p) {
  ((Intf *)p)->remove_dev(dev, (Intf *)p);
}

static inline struct subsys_core_state *kobj_to_subsys(struct kobject *kobj) {
  return container_of(to_kset(kobj), struct subsys_core_state, subsys);
}

extern struct kset *bus_set;
extern struct kset *system_set;
extern struct kobject *virtual_dir;
extern const struct kobject_kind device_kobject_kind;

// A new device (release: free it) of the class (or none), named by the format and added; or an error pointer.
struct device *device_create_vargs(struct device_class *cls, struct device *parent, dev_t devt, void *drvdata,
                                   const struct sysfs_attribute_group **groups, const char *fmt, va_list args);

// Start-up of each part, in the order driver_core_setup calls them.
int devices_init(void);
int buses_init(void);
int classes_init(void);
int firmware_init(void);
int platform_bus_init(void);
void cpu_dev_init(void);
void container_dev_init(void);

// The directory a device lands in below parent (a class glue directory
// comes referenced), or an error pointer.
struct kobject *get_device_parent(struct device *dev, struct device *parent);
// The "online" file of devices whose bus can take them offline.
extern struct device_attribute_file dev_attr_online;

// /sys/devices/virtual, made on first use.
struct kobject *virtual_device_parent(void);

// Bus membership of a device (device_add / device_del).
int bus_add_device(struct device *dev);
void bus_probe_device(struct device *dev);
void bus_remove_device(struct device *dev);
void bus_notify(struct device *dev, enum bus_event event);
// Drivers on a bus.
int bus_add_driver(struct device_driver *drv);
void bus_remove_driver(struct device_driver *drv);

// Binding.
void device_initial_probe(struct device *dev);
void driver_detach(struct device_driver *drv);
void device_release_driver_internal(struct device *dev, struct device_driver *drv, struct device *parent);
int driver_probe_device(struct device_driver *drv, struct device *dev);
bool driver_allows_async_probing(struct device_driver *drv);
static inline int driver_match_device(struct device_driver *drv, struct device *dev) {
  return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}
extern char async_probe_drv_names[256];
void device_block_probing(void);
void device_unblock_probing(void);

// Deferred probing.
void deferral_set_reason(struct device *dev, const char *fmt, va_list args);
extern int deferral_trigger_count;
extern bool deferral_enabled;
void deferral_flush(void);
// Tests: the state before the late step, so that they can run it again.
void deferral_state_reset_for_test(void);

// Device links: what binding and registration call of them.
int device_links_check_suppliers(struct device *dev);
void device_links_driver_bound(struct device *dev);
void device_links_no_driver(struct device *dev);
bool device_links_busy(struct device *dev);
void device_links_unbind_consumers(struct device *dev);
void device_links_driver_cleanup(struct device *dev);
void device_links_purge(struct device *dev);
void device_links_force_bind(struct device *dev);
void device_pm_move_to_tail(struct device *dev);
void fw_devlink_link_device(struct device *dev);
// Pin states bound at probing time.
int device_bind_pin_states(struct device *dev);
// Module links of a driver.
void driver_module_link_add(struct module *mod, struct device_driver *drv);
void driver_module_link_remove(struct device_driver *drv);
// Platform notification of a device added (action 0) or removed (1).
void device_platform_notify(struct device *dev, int action);

// Classes.
// The class glue directory below parent_kobj, found or made, with a reference.
struct kobject *class_glue_dir_of(struct device *dev, struct kobject *parent_kobj, int *err);
void class_glue_dir_cleanup(struct device *dev, struct kobject *glue_dir);

// The devices set's uevent name (the subsystem) of a device.
const char *device_uevent_name(struct device *dev);
