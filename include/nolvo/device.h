// The device model: devices with their kinds, buses and drivers that bind
// to them, classes that group them by function, the attribute files every
// device directory shows, managed resources tied to a binding, and device
// messages.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/klist.h"
#include "nolvo/kobject.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/spinlock.h"
#include "nolvo/sysfs.h"
#include "nolvo/types.h"
#include "nolvo/workqueue.h"

struct device;
struct device_driver;
struct device_class;
struct bus_type;
struct module;
struct notifier_block;
struct fwnode_handle;
struct uevent_env;
struct device_core_state;
struct driver_core_state;
struct subsys_core_state;
struct dev_power_domain;
struct dev_pm_ops;

// ---- attribute records ----------------------------------------------------------------------------

struct device_attribute_file {
  struct sysfs_attribute attr;
  ssize_t (*show)(struct device *dev, struct device_attribute_file *attr, char *buf);
  ssize_t (*store)(struct device *dev, struct device_attribute_file *attr, const char *buf, size_t count);
};

struct bus_attribute_file {
  struct sysfs_attribute attr;
  ssize_t (*show)(struct bus_type *bus, char *buf);
  ssize_t (*store)(struct bus_type *bus, const char *buf, size_t count);
};

struct driver_attribute_file {
  struct sysfs_attribute attr;
  ssize_t (*show)(struct device_driver *drv, char *buf);
  ssize_t (*store)(struct device_driver *drv, const char *buf, size_t count);
};

struct class_attribute_file {
  struct sysfs_attribute attr;
  ssize_t (*show)(struct device_class *cls, struct class_attribute_file *attr, char *buf);
  ssize_t (*store)(struct device_class *cls, struct class_attribute_file *attr, const char *buf, size_t count);
};

struct class_string_attribute {
  struct class_attribute_file attr;
  const char *str;
};

// ---- device kinds and devices ---------------------------------------------------------------------

struct device_type {
  const char *name;  // DEVTYPE
  const struct sysfs_attribute_group **groups;
  int (*uevent)(struct device *dev, struct uevent_env *env);
  char *(*devnode)(struct device *dev, u16 *mode, u32 *uid, u32 *gid);
  void (*release)(struct device *dev);
  const struct dev_pm_ops *pm;
};

// What the power-management code keeps in each device.
struct dev_pm_info {
  bool initialized;
  bool no_pm;
  bool can_wakeup;     // the device can signal a wake-up
  bool should_wakeup;  // and is allowed to wake the system
  bool async_suspend;  // may be suspended beside other devices
  // Sets the device's latency tolerance in microseconds (negative: no requirement), or null.
  void (*set_latency_tolerance)(struct device *dev, s32 value);
};

static inline bool device_can_wakeup(const struct dev_pm_info *p) { return p->can_wakeup; }

// Link states of a device (no driver, probing, bound, unbinding).
enum device_link_state : int {
  DL_DEV_NO_DRIVER = 0,
  DL_DEV_PROBING = 1,
  DL_DEV_DRIVER_BOUND = 2,
  DL_DEV_UNBINDING = 3,
};

struct irq_domain;
struct dev_pin_info;
struct device {
  struct kobject kobj;
  struct device *parent;
  struct device_core_state *core_state;
  const char *initial_name;
  const struct device_type *type;
  struct bus_type *bus;
  struct device_driver *driver;
  void *board_data;
  void *driver_state;
  struct mutex mutex;  // "&dev->mutex"
  struct list_head supplier_links, consumer_links;
  struct list_head supplier_wait_entry;
  struct list_head sync_state_entry;
  u8 needs_suppliers_for_probe;
  int link_state;  // enum device_link_state
  struct dev_pm_info power;
  struct dev_power_domain *power_domain;
  struct dev_pin_info *pins;  // pin states bound before probing, or null
  struct list_head msi_descriptors;
  struct irq_domain *msi_domain;  // the device's MSI interrupt domain, or null
  u64 *streaming_mask;
  u64 coherent_mask;
  u64 bus_dma_limit;  // the highest address the bus passes, 0 for no limit
  void *dma_offset_map;
  void *dma_parameters;
  struct list_head dma_pool_list;
  void *of_node;
  struct fwnode_handle *fwnode;
  dev_t devt;
  u32 id;
  spinlock_t devres_list_lock;
  struct list_head devres_list;
  struct device_class *class_;
  const struct sysfs_attribute_group **groups;
  void (*release)(struct device *dev);
  bool no_offline : 1;
  bool offline : 1;
  bool of_node_copied : 1;
  bool state_synced : 1;
};

static inline struct device *kobj_to_dev(struct kobject *kobj) { return container_of(kobj, struct device, kobj); }
static inline const char *dev_name(const struct device *dev) {
  return dev->initial_name ? dev->initial_name : kobject_name(&dev->kobj);
}
static inline void *dev_get_drvdata(const struct device *dev) { return dev->driver_state; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_state = data; }
static inline bool device_is_registered(const struct device *dev) { return dev->kobj.in_sysfs; }

// The disk-partition kind: its devices get no "device" link.
extern const struct device_type partition_device_type;

// The top of the tree.
extern struct kset *devices_set;       // /sys/devices
extern struct kobject *dev_dir;        // /sys/dev
extern struct kobject *dev_block_dir;  // /sys/dev/block
extern struct kobject *dev_char_dir;   // /sys/dev/char
extern struct kobject *firmware_kobj;  // /sys/firmware

extern struct device_attribute_file dev_attr_uevent;
extern struct device_attribute_file dev_attr_dev;

void device_initialize(struct device *dev);
int dev_set_name(struct device *dev, const char *fmt, ...) __printf(2, 3);
int device_add(struct device *dev);
int device_register(struct device *dev);
void device_del(struct device *dev);
int device_rename(struct device *dev, const char *new_name);
int device_change_owner(struct device *dev, u32 uid, u32 gid);
void device_unregister(struct device *dev);
struct device *get_device(struct device *dev);
void put_device(struct device *dev);
// Marks the device dead: 1 when it was alive.
int kill_device(struct device *dev);
const char *dev_driver_string(const struct device *dev);

int device_create_file(struct device *dev, const struct device_attribute_file *attr);
void device_remove_file(struct device *dev, const struct device_attribute_file *attr);
bool device_remove_file_self(struct device *dev, const struct device_attribute_file *attr);
int device_create_bin_file(struct device *dev, const struct sysfs_bin_attribute *attr);
void device_remove_bin_file(struct device *dev, const struct sysfs_bin_attribute *attr);
int device_add_groups(struct device *dev, const struct sysfs_attribute_group **groups);
void device_remove_groups(struct device *dev, const struct sysfs_attribute_group **groups);

struct device *device_create(struct device_class *cls, struct device *parent, dev_t devt, void *drvdata,
                             const char *fmt, ...) __printf(5, 6);
struct device *device_create_with_groups(struct device_class *cls, struct device *parent, dev_t devt, void *drvdata,
                                         const struct sysfs_attribute_group **groups, const char *fmt, ...)
    __printf(6, 7);
void device_destroy(struct device_class *cls, dev_t devt);
struct device *__root_device_register(const char *name, struct module *owner);
#define root_device_register(name) __root_device_register((name), nullptr)
void root_device_unregister(struct device *root);

int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data));
struct device *device_find_child(struct device *parent, void *data, int (*match)(struct device *dev, void *data));

// The set's uevent keys of a device into env: 0 or the last callback's error.
int device_uevent_keys(struct device *dev, struct uevent_env *env);

// Start-up of the device model (the early step of the first task).
void driver_core_setup(void);

// ---- buses ----------------------------------------------------------------------------------------

enum bus_event : unsigned long {
  bus_event_device_added = 1,
  bus_event_device_removing = 2,
  bus_event_device_removed = 3,
  bus_event_driver_binding = 4,
  bus_event_driver_bound = 5,
  bus_event_driver_unbinding = 6,
  bus_event_driver_unbound = 7,
  bus_event_bind_failed = 8,
};

struct bus_type {
  const char *name;
  const char *device_name_prefix;
  struct device *root_device;
  const struct sysfs_attribute_group **directory_groups;
  const struct sysfs_attribute_group **device_groups;
  const struct sysfs_attribute_group **driver_groups;
  int (*match)(struct device *dev, struct device_driver *drv);
  int (*uevent)(struct device *dev, struct uevent_env *env);
  int (*probe)(struct device *dev);
  void (*sync_state)(struct device *dev);
  void (*remove)(struct device *dev);
  void (*shutdown)(struct device *dev);
  int (*online)(struct device *dev);
  int (*offline)(struct device *dev);
  int (*dma_setup)(struct device *dev);
  const struct dev_pm_ops *pm;
  struct subsys_core_state *subsys;
  bool lock_parent_on_probe;
};

int bus_register(struct bus_type *bus);
void bus_unregister(struct bus_type *bus);
int bus_create_file(struct bus_type *bus, struct bus_attribute_file *attr);
void bus_remove_file(struct bus_type *bus, struct bus_attribute_file *attr);
int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb);
int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb);
struct kset *bus_get_kset(struct bus_type *bus);
struct klist *bus_get_device_klist(struct bus_type *bus);
int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data, int (*fn)(struct device *dev, void *data));
struct device *bus_find_device(struct bus_type *bus, struct device *start, const void *data,
                               int (*match)(struct device *dev, const void *data));
struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start, const char *name);
int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
                     int (*fn)(struct device_driver *drv, void *data));
struct device *subsys_find_device_by_id(struct bus_type *bus, unsigned int id, struct device *hint);
int bus_rescan_devices(struct bus_type *bus);
void bus_sort_breadthfirst(struct bus_type *bus, int (*compare)(const struct device *a, const struct device *b));
int subsys_system_register(struct bus_type *bus, const struct sysfs_attribute_group **groups);
int subsys_virtual_register(struct bus_type *bus, const struct sysfs_attribute_group **groups);

struct subsys_dev_iter {
  struct klist_iter ki;
  const struct device_type *type;
};
void subsys_dev_iter_init(struct subsys_dev_iter *iter, struct bus_type *bus, struct device *start,
                          const struct device_type *type);
struct device *subsys_dev_iter_next(struct subsys_dev_iter *iter);
void subsys_dev_iter_exit(struct subsys_dev_iter *iter);

struct subsys_interface {
  const char *name;
  struct bus_type *subsys;
  struct list_head node;
  int (*add_dev)(struct device *dev, struct subsys_interface *sif);
  void (*remove_dev)(struct device *dev, struct subsys_interface *sif);
};
int subsys_interface_register(struct subsys_interface *sif);
void subsys_interface_unregister(struct subsys_interface *sif);

// ---- drivers --------------------------------------------------------------------------------------

enum probe_mode : u8 {
  PROBE_DEFAULT_STRATEGY = 0,
  PROBE_PREFER_ASYNCHRONOUS = 1,
  PROBE_FORCE_SYNCHRONOUS = 2,
};

struct device_driver {
  const char *name;
  struct bus_type *bus;
  struct module *owner;
  const char *module_name;
  bool no_bind_files;
  u8 probe_mode;  // enum probe_mode
  const void *of_match_table;
  const void *acpi_match_table;
  int (*probe)(struct device *dev);
  void (*sync_state)(struct device *dev);
  void (*remove)(struct device *dev);
  void (*shutdown)(struct device *dev);
  int (*suspend)(struct device *dev);
  int (*resume)(struct device *dev);
  const struct sysfs_attribute_group **groups;
  const struct sysfs_attribute_group **device_groups;
  const struct dev_pm_ops *pm;
  void (*coredump)(struct device *dev);
  struct driver_core_state *core_state;
};

int driver_register(struct device_driver *drv);
void driver_unregister(struct device_driver *drv);
struct device_driver *driver_find(const char *name, struct bus_type *bus);
// Stores a "driver_override" write (text up to the first newline; empty clears it): 0 or an error.
int driver_set_override(struct device *dev, const char **override, const char *buf, size_t count);
int driver_create_file(struct device_driver *drv, const struct driver_attribute_file *attr);
void driver_remove_file(struct device_driver *drv, const struct driver_attribute_file *attr);
int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
                           int (*fn)(struct device *dev, void *data));
struct device *driver_find_device(struct device_driver *drv, struct device *start, const void *data,
                                  int (*match)(struct device *dev, const void *data));
int driver_attach(struct device_driver *drv);
int device_attach(struct device *dev);
int device_bind_driver(struct device *dev);
void device_release_driver(struct device *dev);
int device_reprobe(struct device *dev);
void wait_for_device_probe(void);
int driver_probe_done(void);
bool device_is_bound(struct device *dev);

// ---- deferred probing -----------------------------------------------------------------------------

extern int driver_deferred_probe_timeout;
void deferral_add(struct device *dev);
void deferral_remove(struct device *dev);
void deferral_trigger(void);
// The "devices_deferred" debug file: one line per parked device.
struct seq_file;
int devices_deferred_show(struct seq_file *s, void *unused);
// The late start-up step (a late init call).
int deferred_probe_initcall(void);

// ---- classes --------------------------------------------------------------------------------------

struct device_class {
  const char *name;
  struct module *owner;
  const struct sysfs_attribute_group **directory_groups;
  const struct sysfs_attribute_group **device_groups;
  struct kobject *devnum_dir;
  int (*device_uevent)(struct device *dev, struct uevent_env *env);
  char *(*devnode)(struct device *dev, u16 *mode);
  void (*release)(struct device_class *cls);
  void (*device_release)(struct device *dev);
  int (*shutdown_pre)(struct device *dev);
  const struct kobject_ns_type_ops *ns_type;
  const void *(*namespace_of)(struct device *dev);
  void (*file_owner)(struct device *dev, u32 *uid, u32 *gid);
  const struct dev_pm_ops *pm;
  struct subsys_core_state *subsys;
};

struct class_interface {
  struct list_head node;
  struct device_class *cls;
  int (*add_dev)(struct device *dev, struct class_interface *intf);
  void (*remove_dev)(struct device *dev, struct class_interface *intf);
};

struct class_dev_iter {
  struct klist_iter ki;
  const struct device_type *type;
};

extern struct kset *class_set;

int __class_register(struct device_class *cls, void *key);
#define class_register(cls) __class_register((cls), nullptr)
struct device_class *__class_create(struct module *owner, const char *name, void *key);
#define class_create(owner, name) __class_create((owner), (name), nullptr)
void class_unregister(struct device_class *cls);
void class_destroy(struct device_class *cls);
int class_create_file_ns(struct device_class *cls, const struct class_attribute_file *attr, const void *ns);
void class_remove_file_ns(struct device_class *cls, const struct class_attribute_file *attr, const void *ns);
ssize_t show_class_attr_string(struct device_class *cls, struct class_attribute_file *attr, char *buf);
void class_dev_iter_init(struct class_dev_iter *iter, struct device_class *cls, struct device *start,
                         const struct device_type *type);
struct device *class_dev_iter_next(struct class_dev_iter *iter);
void class_dev_iter_exit(struct class_dev_iter *iter);
int class_for_each_device(struct device_class *cls, struct device *start, void *data,
                          int (*fn)(struct device *dev, void *data));
struct device *class_find_device(struct device_class *cls, struct device *start, const void *data,
                                 int (*match)(struct device *dev, const void *data));
int class_interface_register(struct class_interface *intf);
void class_interface_unregister(struct class_interface *intf);

struct class_compat {
  struct kobject *kobj;
};
struct class_compat *class_compat_register(const char *name);
void class_compat_unregister(struct class_compat *cls);
int class_compat_create_link(struct class_compat *cls, struct device *dev, struct device *device_link);
void class_compat_remove_link(struct class_compat *cls, struct device *dev, struct device *device_link);

// ---- managed resources ----------------------------------------------------------------------------

typedef void (*dr_release_t)(struct device *dev, void *res);
typedef int (*dr_match_t)(struct device *dev, void *res, void *match_data);

void *devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid);
#define devres_alloc(release, size, gfp) devres_alloc_node((release), (size), (gfp), -1)
void devres_free(void *res);
void devres_add(struct device *dev, void *res);
void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data);
void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match, void *match_data,
                         void (*fn)(struct device *dev, void *res, void *data), void *data);
// Releases every record of the device, newest first: the count, or -ENODEV.
int devres_unwind_device(struct device *dev);
bool devres_list_empty(struct device *dev);

void *devres_open_group(struct device *dev, void *id, gfp_t gfp);
void devres_close_group(struct device *dev, void *id);
void devres_remove_group(struct device *dev, void *id);
int devres_release_group(struct device *dev, void *id);

void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp);
static inline void *devm_kzalloc(struct device *dev, size_t size, gfp_t gfp) {
  return devm_kmalloc(dev, size, gfp | __GFP_ZERO);
}
void devm_kfree(struct device *dev, const void *p);
void *devm_krealloc(struct device *dev, void *p, size_t new_size, gfp_t gfp);
char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp);
const char *devm_kstrdup_const(struct device *dev, const char *s, gfp_t gfp);
void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp);
char *devm_kvasprintf(struct device *dev, gfp_t gfp, const char *fmt, va_list ap) __printf(3, 0);
char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...) __printf(3, 4);
unsigned long devm_get_free_pages(struct device *dev, gfp_t gfp, unsigned int order);
void devm_free_pages(struct device *dev, unsigned long addr);
void *__devm_alloc_percpu(struct device *dev, size_t size, size_t align);
void devm_free_percpu(struct device *dev, void *pdata);
int devm_add_action(struct device *dev, void (*action)(void *), void *data);
void devm_remove_action(struct device *dev, void (*action)(void *), void *data);
void devm_release_action(struct device *dev, void (*action)(void *), void *data);

// ---- device messages ------------------------------------------------------------------------------

int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args) __printf(3, 0);
int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...) __printf(3, 4);
void dev_printk(const char *level, const struct device *dev, const char *fmt, ...) __printf(3, 4);
void _dev_emerg(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_alert(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_crit(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_err(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_warn(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_notice(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_info(const struct device *dev, const char *fmt, ...) __printf(2, 3);
#define dev_emerg(dev, ...) _dev_emerg((dev), __VA_ARGS__)
#define dev_crit(dev, ...) _dev_crit((dev), __VA_ARGS__)
#define dev_err(dev, ...) _dev_err((dev), __VA_ARGS__)
#define dev_warn(dev, ...) _dev_warn((dev), __VA_ARGS__)
#define dev_notice(dev, ...) _dev_notice((dev), __VA_ARGS__)
#define dev_info(dev, ...) _dev_info((dev), __VA_ARGS__)
int dev_err_probe(const struct device *dev, int err, const char *fmt, ...) __printf(3, 4);
// The structured identity a message about the device carries.
struct dev_printk_info;
void dev_log_identity(const struct device *dev, struct dev_printk_info *info);

// ---- hierarchy operations -------------------------------------------------------------------------

// Where device_move puts the device in the order shutdown walks backwards.
enum dpm_order {
  DPM_ORDER_NONE = 0,
  DPM_ORDER_DEV_AFTER_PARENT = 1,
  DPM_ORDER_PARENT_BEFORE_DEV = 2,
  DPM_ORDER_DEV_LAST = 3,
};

int device_for_each_child_reverse(struct device *parent, void *data, int (*fn)(struct device *dev, void *data));
// The child of that name (a trailing newline of name ignored), referenced, or null.
struct device *device_find_child_by_name(struct device *parent, const char *name);
int device_match_name(struct device *dev, const void *name);
int device_match_of_node(struct device *dev, const void *np);
int device_match_fwnode(struct device *dev, const void *fwnode);
int device_match_devt(struct device *dev, const void *pdevt);
// The device's ACPI companion is the given ACPI device.
int device_match_acpi_dev(struct device *dev, const void *adev);
int device_match_any(struct device *dev, const void *unused);
int device_rename(struct device *dev, const char *new_name);
int device_move(struct device *dev, struct device *new_parent, enum dpm_order order);
// Class devices only (-22 for others).
int device_change_owner(struct device *dev, u32 uid, u32 gid);
// 0 done, 1 nothing to do, or an error (-1 may not go offline, -16 an online descendant).
int device_go_offline(struct device *dev);
int device_go_online(struct device *dev);
// The device hot-plug lock, around online/offline and other hot-plug changes.
extern struct mutex device_hotplug_mutex;
void hotplug_lock(void);
void hotplug_unlock(void);
// 0 with the lock taken, or -513 (the system call restarts) when it is busy.
int hotplug_trylock_for_sysfs(void);
void set_primary_fwnode(struct device *dev, struct fwnode_handle *fwnode);
void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode);
void device_set_of_node_from_dev(struct device *dev, const struct device *dev2);
// Groups removed with the device's managed resources.
int devm_device_add_group(struct device *dev, const struct sysfs_attribute_group *grp);
int devm_device_add_groups(struct device *dev, const struct sysfs_attribute_group **groups);
void devm_device_remove_group(struct device *dev, const struct sysfs_attribute_group *grp);
void devm_device_remove_groups(struct device *dev, const struct sysfs_attribute_group **groups);

// A file bound to a variable.
struct device_value_attribute {
  struct device_attribute_file attr;
  void *var;
};
ssize_t device_show_ulong(struct device *dev, struct device_attribute_file *attr, char *buf);
ssize_t device_store_ulong(struct device *dev, struct device_attribute_file *attr, const char *buf, size_t size);
ssize_t device_show_int(struct device *dev, struct device_attribute_file *attr, char *buf);
ssize_t device_store_int(struct device *dev, struct device_attribute_file *attr, const char *buf, size_t size);
ssize_t device_show_bool(struct device *dev, struct device_attribute_file *attr, char *buf);
ssize_t device_store_bool(struct device *dev, struct device_attribute_file *attr, const char *buf, size_t size);

// ---- device links ---------------------------------------------------------------------------------

// Flags of a link between a consumer and a supplier.
namespace dl {
inline constexpr u32 no_state_tracking = 0x01;          // the creator deletes the link; no state is kept
inline constexpr u32 remove_on_consumer_unbind = 0x02;  // drop the link when the consumer unbinds
inline constexpr u32 runtime_pm = 0x04;                 // run-time power management follows the link
inline constexpr u32 runtime_active = 0x08;             // take a run-time active reference at creation
inline constexpr u32 remove_on_supplier_unbind = 0x10;  // drop the link when the supplier unbinds
inline constexpr u32 reprobe_consumer = 0x20;           // probe the consumer again when the supplier binds
inline constexpr u32 core_managed = 0x40;               // set by the core on every link with state
inline constexpr u32 sync_state_only = 0x80;            // only holds back the supplier's sync_state
} // namespace dl

// States of a link ("status").
enum device_link_status : int {
  DL_STATE_NONE = -1,  // stateless link
  DL_STATE_DORMANT = 0,
  DL_STATE_AVAILABLE = 1,
  DL_STATE_CONSUMER_PROBE = 2,
  DL_STATE_ACTIVE = 3,
  DL_STATE_SUPPLIER_UNBIND = 4,
};

struct device_link {
  struct device *supplier;
  struct list_head supplier_node;  // in the supplier's consumer_links
  struct device *consumer;
  struct list_head consumer_node;  // in the consumer's supplier_links
  struct device link_device;       // /sys/class/devlink/<name>
  int status;                      // enum device_link_status
  u32 flags;
  int runtime_active_count;
  int refs;                        // under the link mutex
  struct work_item removal_work;
};

// The link from supplier to consumer (new or existing), or null.
struct device_link *device_link_add(struct device *consumer, struct device *supplier, u32 flags);
// Drop one reference of a stateless link.
void device_link_del(struct device_link *link);
void device_link_remove(struct device *consumer, struct device *supplier);
// Hold back / let go every supplier's sync_state (held from boot until the late start-up step).
void device_links_supplier_sync_state_pause(void);
void device_links_supplier_sync_state_resume(void);
// Flags given to links made from firmware descriptions ("fw_devlink=").
extern u32 fw_devlink_mode;

// ---- CPU devices ----------------------------------------------------------------------------------

struct cpu_device_record {
  int node_id;
  int hotpluggable;
  struct device device;
};

extern struct bus_type cpu_subsys;
int cpu_device_register(struct cpu_device_record *cpu, unsigned int num);
struct device *get_cpu_device(unsigned int cpu);
bool cpu_is_hotpluggable(unsigned int cpu);
struct device *cpu_device_create(struct device *parent, void *drvdata, const struct sysfs_attribute_group **groups,
                                 const char *fmt, ...) __printf(4, 5);
// The CPU module alias text ("cpu:type:x86,..."), with its newline: the length.
ssize_t cpu_modalias_print(char *buf, size_t size);
