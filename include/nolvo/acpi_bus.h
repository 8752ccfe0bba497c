// The ACPI bus: one device record per namespace device, processor,
// thermal zone and fixed button, the "acpi" bus they live on, the drivers
// and scan handlers that claim them, and the bindings to the devices of
// other buses they describe.
#pragma once

#include "nolvo/acpi_utils.h"
#include "nolvo/ioport.h"
#include "nolvo/completion.h"
#include "nolvo/device.h"
#include "nolvo/fwnode.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/swnode.h"

// Device kinds.
enum acpi_bus_device_type : int {
  ACPI_BUS_TYPE_DEVICE = 0,
  ACPI_BUS_TYPE_POWER = 1,
  ACPI_BUS_TYPE_PROCESSOR = 2,
  ACPI_BUS_TYPE_THERMAL = 3,
  ACPI_BUS_TYPE_POWER_BUTTON = 4,
  ACPI_BUS_TYPE_SLEEP_BUTTON = 5,
  ACPI_BUS_TYPE_ECDT_EC = 6,
};

// Status bits (_STA).
#define ACPI_STA_DEVICE_PRESENT 0x01u
#define ACPI_STA_DEVICE_ENABLED 0x02u
#define ACPI_STA_DEVICE_UI 0x04u
#define ACPI_STA_DEVICE_FUNCTIONING 0x08u
#define ACPI_STA_BATTERY_PRESENT 0x10u
#define ACPI_STA_DEFAULT 0x0fu

// Device flags.
#define ACPI_DEV_DYNAMIC_STATUS 0x001u
#define ACPI_DEV_REMOVABLE 0x002u
#define ACPI_DEV_EJECTABLE 0x004u
#define ACPI_DEV_POWER_MANAGEABLE 0x008u
#define ACPI_DEV_MATCH_DRIVER 0x010u
#define ACPI_DEV_INITIALIZED 0x020u
#define ACPI_DEV_VISITED 0x040u
#define ACPI_DEV_HOTPLUG_NOTIFY 0x080u
#define ACPI_DEV_IS_DOCK 0x100u
#define ACPI_DEV_OF_COMPATIBLE_OK 0x200u
#define ACPI_DEV_COHERENT_DMA 0x400u
#define ACPI_DEV_CCA_SEEN 0x800u
#define ACPI_DEV_ENUMERATION_BY_PARENT 0x1000u

// Identification flags.
#define ACPI_PNP_HARDWARE_ID 0x1u
#define ACPI_PNP_BUS_ADDRESS 0x2u
#define ACPI_PNP_PLATFORM_ID 0x4u

// Power states.
#define ACPI_STATE_D0 0
#define ACPI_STATE_D1 1
#define ACPI_STATE_D2 2
#define ACPI_STATE_D3_HOT 3
#define ACPI_STATE_D3_COLD 4
#define ACPI_STATE_UNKNOWN 255
#define ACPI_POWER_PSC 0x1u
#define ACPI_POWER_RESOURCES 0x2u
#define ACPI_POWER_IRC 0x4u
// The device's power state does not depend on its parent's.
#define ACPI_POWER_IGNORE_PARENT 0x8u
#define ACPI_POWER_DSW 0x20u
#define ACPI_PSTATE_VALID 0x1u
#define ACPI_PSTATE_EXPLICIT_SET 0x2u

#define ACPI_WAKE_VALID 0x1u
#define ACPI_WAKE_CAPABLE 0x4u  // the device may wake the system
#define ACPI_WAKE_ENABLED 0x8u  // and is armed to

struct acpi_hardware_id {
  struct list_head list;
  char *id;
};

struct acpi_device_power_state {
  u32 flags;
  int power, latency;
  struct list_head resources;  // acpi_power_resource_entry, by resource order
};

// The device properties of a device or data node, read from its _DSD.
struct acpi_device_data {
  const union acpi_object *pointer;  // the _DSD package (owned), or null
  struct list_head properties;       // of acpi_device_properties
  const union acpi_object *of_compatible;  // a string or a package of strings, or null
  struct list_head subnodes;         // of acpi_data_node
};

// One property set: the properties package of one GUID in a _DSD.
struct acpi_device_properties {
  struct list_head list;
  const u8 *guid;  // 16 bytes
  const union acpi_object *properties;
};

// A data subnode of the hierarchical data extension.
struct acpi_data_node {
  const char *name;     // the key of the link that made it
  acpi_handle handle;   // where its data was evaluated, null for inline data
  struct fwnode_handle fwnode;
  struct fwnode_handle *parent;
  struct acpi_device_data data;
  struct list_head sibling;
  struct kobject kobj;           // its sysfs object, below its device's or parent node's
  struct completion kobj_done;   // done while no sysfs object is outstanding
};

struct acpi_scan_handler;
struct acpi_driver;
struct acpi_hotplug_context {
  struct acpi_device *self;
  int (*notify)(struct acpi_device *, u32);
  void (*uevent)(struct acpi_device *, u32);
};

struct acpi_device {
  int device_type;
  acpi_handle handle;
  struct fwnode_handle fwnode;
  struct acpi_device *parent;
  struct list_head children, node;
  struct list_head wakeup_list, del_list;
  u32 status;
  u32 flags;
  struct {
    char bus_id[9];
    u32 instance_no;
    u32 type;
    u64 bus_address;
    char *unique_id;
    struct list_head ids;
    char device_name[40];
    char device_class[20];
    union acpi_object *str_obj;  // _STR, read once for "description"
  } pnp;
  struct {
    int state;
    u32 flags;
    struct acpi_device_power_state states[5];
  } power;
  struct {
    acpi_handle gpe_device;
    u64 gpe_number;
    u64 sleep_state;
    struct list_head resources;  // wake power resources (_PRW), by resource order
    u32 flags;
    int prepare_count, enable_count;
  } wakeup;
  struct acpi_device_data data;
  struct acpi_scan_handler *handler;
  struct acpi_hotplug_context *hp;
  struct acpi_driver *driver;
  void *driver_data;
  struct device dev;
  u32 physical_node_count;
  u32 dep_unmet;
  struct list_head physical_node_list;
  struct mutex physical_node_lock;
  void (*remove)(struct acpi_device *);
};

static inline struct acpi_device *to_acpi_device(struct device *d) { return container_of(d, struct acpi_device, dev); }
static inline void *acpi_driver_data(struct acpi_device *d) { return d->driver_data; }
static inline bool acpi_device_is_present_or_functioning(const struct acpi_device *d) {
  return d->status & (ACPI_STA_DEVICE_PRESENT | ACPI_STA_DEVICE_FUNCTIONING);
}

struct acpi_device_id {
  char id[9];
  unsigned long driver_data;
  u32 cls;
  u32 cls_msk;
};

// A "compatible" table entry.
struct of_compatible_id {
  const char *compatible;
  const void *data;
};

#define ACPI_DRIVER_ALL_NOTIFY_EVENTS 0x1u
struct acpi_driver {
  char name[80];
  char cls[80];
  const struct acpi_device_id *ids;
  u32 flags;
  int (*add)(struct acpi_device *device);
  void (*remove)(struct acpi_device *device);
  void (*notify)(struct acpi_device *device, u32 event);
  struct device_driver drv;
  struct module *owner;
};

struct acpi_osc_context {
  const char *uuid_str;
  int rev;
  struct acpi_buffer cap;  // length in bytes, 32-bit words
  struct acpi_buffer ret;  // allocated by acpi_run_osc, freed by the caller
};
#define OSC_QUERY_ENABLE 0x1u
#define OSC_REQUEST_ERROR 0x2u
#define OSC_INVALID_UUID_ERROR 0x4u
#define OSC_INVALID_REVISION_ERROR 0x8u
#define OSC_CAPABILITIES_MASK_ERROR 0x10u

struct acpi_bus_type {
  struct list_head list;
  const char *name;
  bool (*match)(struct device *dev);
  struct acpi_device *(*find_companion)(struct device *dev);
  void (*setup)(struct device *dev);
  void (*cleanup)(struct device *dev);
};

struct acpi_device_physical_node {
  u32 node_id;
  struct list_head node;
  struct device *dev;
};

struct acpi_hotplug_profile {
  const char *name;
  int (*scan_dependent)(struct acpi_device *adev);
  void (*notify_online)(struct acpi_device *adev);
  bool enabled : 1;
  bool demand_offline : 1;
  struct kobject kobj;  // its directory under /sys/firmware/acpi/hotplug
};

struct acpi_scan_handler {
  const struct acpi_device_id *ids;
  struct list_head list_node;
  bool (*match)(const char *idstr, const struct acpi_device_id **matchid);
  int (*attach)(struct acpi_device *dev, const struct acpi_device_id *id);
  void (*detach)(struct acpi_device *dev);
  void (*bind)(struct device *phys_dev);
  void (*unbind)(struct device *phys_dev);
  struct acpi_hotplug_profile hotplug;
};

extern struct bus_type acpi_bus_type;
extern struct acpi_device *acpi_root;
extern struct kobject *acpi_kobj;
extern bool osc_pc_lpi_support_confirmed, osc_sb_apei_support_acked;

// ---- the bus core -----------------------------------------------------------------------------
int acpi_bus_register_driver(struct acpi_driver *driver);
void acpi_bus_unregister_driver(struct acpi_driver *driver);
int acpi_bus_get_status(struct acpi_device *device);
acpi_status acpi_bus_get_status_handle(acpi_handle handle, u64 *sta);
acpi_status acpi_run_osc(acpi_handle handle, struct acpi_osc_context *context);
const void *acpi_device_get_match_data(const struct device *dev);
void acpi_set_modalias(struct acpi_device *adev, const char *default_id, char *modalias, size_t len);
int acpi_bus_attach_private_data(acpi_handle handle, void *data);
int acpi_bus_get_private_data(acpi_handle handle, void **data);
void acpi_bus_detach_private_data(acpi_handle handle);
int acpi_driver_match_device(struct device *dev, const struct device_driver *drv);
int acpi_match_device_ids(struct acpi_device *device, const struct acpi_device_id *ids);
const struct acpi_device_id *acpi_match_device(const struct acpi_device_id *ids, const struct device *dev);
// The matching entry for one hardware id, or null.
const struct acpi_device_id *acpi_match_id(const char *hwid, const struct acpi_device_id *ids);
void acpi_bus_notify(acpi_handle handle, u32 type, void *data);
// Queues a hot-plug event for the device on "kacpi_hotplug", which keeps
// the caller's device reference: 0, -ENOMEM or -EBUSY.
acpi_status acpi_hotplug_schedule(struct acpi_device *adev, u32 src);
int register_acpi_bus_type(struct acpi_bus_type *type);
int unregister_acpi_bus_type(struct acpi_bus_type *type);
int acpi_bind_one(struct device *dev, struct acpi_device *adev);
int acpi_unbind_one(struct device *dev);
struct device *acpi_get_first_physical_node(struct acpi_device *adev);
struct acpi_device *acpi_find_child_device(struct acpi_device *parent, u64 address, bool check_children);
// The device model's add (action 0) and remove (1) events, for companions.
void acpi_device_platform_notify(struct device *dev, int action);

struct acpi_device *acpi_companion(const struct device *dev);
void acpi_companion_set(struct device *dev, struct acpi_device *adev);
bool is_acpi_device_node(const struct fwnode_handle *fwnode);
struct acpi_device *to_acpi_device_node(const struct fwnode_handle *fwnode);
bool is_acpi_data_node(const struct fwnode_handle *fwnode);
struct acpi_data_node *to_acpi_data_node(const struct fwnode_handle *fwnode);
void acpi_device_fwnode_init(struct acpi_device *adev);

// ---- device properties ------------------------------------------------------------------------
void acpi_init_properties(struct acpi_device *adev);
void acpi_free_properties(struct acpi_device *adev);
// The value of a property (type ACPI_TYPE_ANY for any): 0, -EINVAL when
// absent or asked badly, -EPROTO for another type.
int acpi_data_get_property(const struct acpi_device_data *data, const char *name, acpi_object_type type,
                           const union acpi_object **obj);
int acpi_dev_get_property(const struct acpi_device *adev, const char *name, acpi_object_type type,
                          const union acpi_object **obj);
// One value: 0 stored, 1 without a destination (or for a string), or an error.
int acpi_data_prop_read_single(const struct acpi_device_data *data, const char *name, enum dev_prop_type type,
                               void *val);
// An array: with no destination the count; strings give the number stored.
int acpi_data_prop_read(const struct acpi_device_data *data, const char *name, enum dev_prop_type type, void *val,
                        size_t nval);
// Group `index` of a reference property (reference, child names, integer
// arguments up to num_args): 0, -ENOENT or -EINVAL.
int __acpi_node_get_property_reference(const struct fwnode_handle *fwnode, const char *name, unsigned int index,
                                       unsigned int num_args, struct fwnode_ref_result *args);
// The property data of a device or data node, or null.
const struct acpi_device_data *acpi_device_data_of_node(const struct fwnode_handle *fwnode);
// The matching entry of a "compatible" table (ended by a null string) for
// a device with "compatible" properties, or null.
const struct of_compatible_id *acpi_of_match_device(const struct acpi_device *adev,
                                                    const struct of_compatible_id *table);

// ---- the namespace scan -----------------------------------------------------------------------
void acpi_scan_lock_acquire(void);
void acpi_scan_lock_release(void);
int acpi_scan_init(void);
// A table event: a load after the first scan rescans from the root.
void acpi_scan_table_handler(u32 event);
int acpi_bus_scan(acpi_handle handle);
void acpi_bus_trim(struct acpi_device *adev);
int acpi_bus_get_device(acpi_handle handle, struct acpi_device **device);
const char *acpi_device_hid(struct acpi_device *device);
const char *acpi_device_bid(struct acpi_device *device);
void acpi_walk_dep_device_list(acpi_handle handle);
int acpi_scan_add_handler(struct acpi_scan_handler *handler);
int acpi_scan_add_handler_with_hotplug(struct acpi_scan_handler *handler, const char *hotplug_profile_name);
void acpi_scan_hotplug_enabled(struct acpi_hotplug_profile *hotplug, bool val);
bool acpi_device_is_present(const struct acpi_device *adev);
// One entry of a probe table for platform code: a table by signature, and
// for "APIC" the MADT subtables of one type that the check accepts; the
// probe gets the table (and the subtable).
struct acpi_table_header;
struct acpi_subtable_header;
struct acpi_probe_entry {
  char id[5];
  u8 type;
  bool (*subtable_valid)(const struct acpi_subtable_header *sub, const struct acpi_probe_entry *entry);
  int (*probe)(const struct acpi_table_header *table, const struct acpi_subtable_header *sub);
};
// The count of MADT subtables whose probe returned 0, plus one per other
// table found; 0 when ACPI is disabled.
int acpi_probe_device_table(const struct acpi_probe_entry *entries, int count);
// The device has a scan handler, or a handler without attach claims one of its ids.
bool acpi_scan_claimed(struct acpi_device *adev);
acpi_status acpi_bus_get_ejd(acpi_handle handle, acpi_handle *ejd);
int acpi_is_video_device(acpi_handle handle);
int acpi_bus_register_early_device(int type);
struct notifier_block;
// Told of devices their parent bus enumerates (0) and of removals (1).
int acpi_reconfig_notifier_register(struct notifier_block *nb);
int acpi_reconfig_notifier_unregister(struct notifier_block *nb);
int acpi_dma_configure_id(struct device *dev, int attr, const u32 *input_id);
// 0 without a device, 2 coherent, 1 otherwise.
int acpi_get_dma_attr(struct acpi_device *adev);
void acpi_initialize_hp_context(struct acpi_device *adev, struct acpi_hotplug_context *hp,
                                int (*notify)(struct acpi_device *, u32), void (*uevent)(struct acpi_device *, u32));
bool acpi_dev_found(const char *hid);
bool acpi_dev_present(const char *hid, const char *uid, s64 hrv);
// The first present match with a reference (put_device when done), or null.
struct acpi_device *acpi_dev_get_first_match_dev(const char *hid, const char *uid, s64 hrv);
bool acpi_dev_hid_uid_match(struct acpi_device *adev, const char *hid, const char *uid);
// Every registered device, for lookups by id.
int acpi_bus_for_each_dev(int (*fn)(struct device *, void *), void *data);
// The list of devices that can wake the system.
extern struct list_head acpi_wakeup_device_list;
extern struct mutex acpi_device_lock;

// ---- sysfs, modalias and power states ---------------------------------------------------------
int acpi_device_setup_files(struct acpi_device *dev);
void acpi_device_remove_files(struct acpi_device *dev);
int acpi_device_modalias(struct device *dev, char *buf, int size);
int acpi_device_uevent_modalias(struct device *dev, struct uevent_env *env);
int acpi_device_create_modalias(struct acpi_device *adev, char *buf, int size);
int acpi_device_uevent_env(struct acpi_device *adev, struct uevent_env *env);
const char *acpi_power_state_string(int state);
int acpi_device_get_power(struct acpi_device *device, int *state);
int acpi_device_set_power(struct acpi_device *device, int state);
int acpi_bus_init_power(struct acpi_device *device);
int acpi_device_update_power(struct acpi_device *device, int *state_p);
int acpi_device_fix_up_power(struct acpi_device *device);
bool acpi_bus_power_manageable(acpi_handle handle);

// ---- power resources --------------------------------------------------------------------------
struct acpi_power_resource;
// One entry of a device's per-state or wake list.
struct acpi_power_resource_entry {
  struct list_head node;
  struct acpi_power_resource *resource;
};
struct acpi_device *acpi_power_resource_device(struct acpi_power_resource *resource);
int acpi_add_power_resource(acpi_handle handle);
int acpi_extract_power_resources(union acpi_object *package, unsigned int start, struct list_head *list);
void acpi_power_resources_list_free(struct list_head *list);
int acpi_power_on_resources(struct acpi_device *device, int state);
int acpi_power_transition(struct acpi_device *device, int state);
int acpi_power_get_inferred_state(struct acpi_device *device, int *state);
int acpi_power_wakeup_list_init(struct list_head *list, int *system_level);
int acpi_device_sleep_wake(struct acpi_device *dev, int enable, int sleep_state, int dev_state);
int acpi_enable_wakeup_device_power(struct acpi_device *dev, int sleep_state);
int acpi_disable_wakeup_device_power(struct acpi_device *dev);
// The same two for a caller that holds acpi_device_lock.
int __acpi_enable_wakeup_device_power(struct acpi_device *dev, int sleep_state);
int __acpi_disable_wakeup_device_power(struct acpi_device *dev);
void acpi_power_add_remove_device(struct acpi_device *adev, bool add);
int acpi_device_power_add_dependent(struct acpi_device *adev, struct device *dev);
void acpi_device_power_remove_dependent(struct acpi_device *adev, struct device *dev);
// The resource record of a power-resource device, or null for other devices.
struct acpi_power_resource *acpi_power_resource_of(struct acpi_device *adev);
// The reference count of a power resource (for its "resource_in_use" file).
unsigned int acpi_power_resource_refs(struct acpi_device *adev);
// The scan's steps for records made outside it (power resources).
void acpi_init_device_object(struct acpi_device *adev, acpi_handle handle, int type, u32 sta);
int acpi_device_add(struct acpi_device *adev, void (*release)(struct device *));
void acpi_device_add_finalize(struct acpi_device *adev);
void acpi_free_pnp_ids(struct acpi_device *adev);

// ---- PCI root bridges and interrupt links -----------------------------------------------------
struct pci_bus;
struct pci_dev;
struct acpi_pci_root {
  struct acpi_device *device;
  struct pci_bus *bus;
  u16 segment;
  struct resource secondary;
  u32 osc_support_set;
  u32 osc_control_set;
  u64 mcfg_addr;
};
void acpi_pci_root_init(void);
void acpi_pci_link_init(void);
// The scan handler of CMOS clocks, which serves their CMOS regions.
void acpi_cmos_rtc_init(void);
// Platform devices for ACPI devices: the device's, none (it has a physical
// node already, or no resources could be read) or an error.
struct property_entry;
struct platform_device;
struct platform_device *acpi_create_platform_device(struct acpi_device *adev, const struct property_entry *properties);
// The reconfiguration notifier that removes a removed device's platform device.
void acpi_platform_init(void);
// The plug-and-play ids' scan handler; a device is the PnP layer's when that
// handler claimed it or it is a CMOS clock.
void acpi_pnp_handler_init(void);
bool acpi_is_pnp_device(struct acpi_device *adev);
// The low-power-subsystem and APD scan handlers, and the thermal-framework devices' handler.
void acpi_lpss_init(void);
void acpi_apd_init(void);
void acpi_int340x_thermal_init(void);
// The AC adapter driver's quirk that reports the adapter on line without
// reading _PSR (tests set it).
void acpi_ac_set_only(bool only);
bool acpi_is_root_bridge(acpi_handle handle);
struct acpi_pci_root *acpi_pci_find_root(acpi_handle handle);
struct pci_dev *acpi_get_pci_dev(acpi_handle handle);
acpi_status acpi_pci_osc_control_set(acpi_handle handle, u32 *mask, u32 req);
// Bits for _OSC's support and control words, as text (for the log).
void acpi_osc_bits_text(char *buf, int size, u32 word, bool control);

// I/O APICs below root bridges added at run time.
struct acpi_ioapic_entry {
  acpi_handle root_handle;  // the PCI root it was found below
  acpi_handle handle;
  u32 gsi_base;             // from _GSB
  struct resource res;      // from _CRS, in the memory tree while used
  struct pci_dev *pdev;     // the function that implements it, counted
  struct list_head list;
};
// How entries are registered with the interrupt code (the platform's by
// default; a test may record the calls instead).
struct acpi_ioapic_ops {
  int (*register_ioapic)(acpi_handle handle, u64 phys_addr, u32 gsi_base);
  int (*unregister_ioapic)(acpi_handle handle, u32 gsi_base);
  bool (*gsi_base_known)(acpi_handle handle, u32 gsi_base);
};
// Installs the operations (null: the platform's); returns the previous ones.
const struct acpi_ioapic_ops *acpi_ioapic_set_ops(const struct acpi_ioapic_ops *ops);
// Whether the object is listed; a copy of its entry when it is.
bool acpi_ioapic_lookup(acpi_handle handle, struct acpi_ioapic_entry *copy);
int ioapic_hot_add(acpi_handle root_handle);
void ioapic_pci_release(struct acpi_pci_root *root);
int ioapic_hot_remove(struct acpi_pci_root *root);

int acpi_prt_irq_enable(struct pci_dev *dev);
void acpi_prt_irq_disable(struct pci_dev *dev);
int acpi_pci_link_allocate_irq(acpi_handle handle, int index, int *triggering, int *polarity, char **name);
int acpi_pci_link_free_irq(acpi_handle handle);
void acpi_irq_add_isa_penalty(int irq, bool active);
void acpi_sci_irq_penalize(int irq, int trigger, int polarity);
bool acpi_isa_irq_available(int irq);
int acpi_irq_penalty(int irq);
extern int acpi_irq_balance;
// The choice among a link's possible IRQs (index into `possible`), or -1.
int acpi_pci_link_choose(const u32 *possible, int count, u32 active, bool balance);
