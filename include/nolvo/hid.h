// The HID core: the device model with its report descriptor parsed into
// reports, fields and usages; report processing in both directions; the
// "hid" bus with its drivers, transports and listeners; per-device quirks.
#pragma once

#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/semaphore.h"
#include "nolvo/spinlock.h"
#include "nolvo/wait.h"
#include "nolvo/workqueue.h"

struct module;
struct input_dev;
struct hid_dev;
struct hid_field;
struct hid_report;
struct hidraw_dev;
struct dentry;
struct seq_file;

// ---- report kinds, limits ------------------------------------------------------------------------

enum : unsigned int { HID_INPUT_REPORT = 0, HID_OUTPUT_REPORT = 1, HID_FEATURE_REPORT = 2, HID_REPORT_TYPES = 3 };

inline constexpr unsigned int HID_MAX_USAGES = 12288;
inline constexpr unsigned int HID_MAX_REPORT_SIZE = 256;  // bits of one value
inline constexpr unsigned int HID_MAX_IDS = 256;
inline constexpr unsigned int HID_MAX_FIELDS = 256;
inline constexpr unsigned int HID_MAX_REPORT_BITS = 65528;
inline constexpr unsigned int HID_GLOBAL_STACK_SIZE = 4;
inline constexpr unsigned int HID_COLLECTION_STACK_STEP = 4;
inline constexpr unsigned int HID_DEFAULT_NUM_COLLECTIONS = 16;
inline constexpr unsigned int HID_MAX_DESCRIPTOR_SIZE = 4096;
inline constexpr unsigned int HID_BUFFER_MAX = 8192;

// Item types and the tags of each.
enum : u8 { HID_ITEM_TYPE_MAIN = 0, HID_ITEM_TYPE_GLOBAL = 1, HID_ITEM_TYPE_LOCAL = 2, HID_ITEM_TYPE_RESERVED = 3 };
enum : u8 { HID_ITEM_FORMAT_SHORT = 0, HID_ITEM_FORMAT_LONG = 1 };
enum : u8 {
  HID_MAIN_ITEM_TAG_INPUT = 8,
  HID_MAIN_ITEM_TAG_OUTPUT = 9,
  HID_MAIN_ITEM_TAG_BEGIN_COLLECTION = 10,
  HID_MAIN_ITEM_TAG_FEATURE = 11,
  HID_MAIN_ITEM_TAG_END_COLLECTION = 12,
};
enum : u8 {
  HID_GLOBAL_ITEM_TAG_USAGE_PAGE = 0,
  HID_GLOBAL_ITEM_TAG_LOGICAL_MINIMUM = 1,
  HID_GLOBAL_ITEM_TAG_LOGICAL_MAXIMUM = 2,
  HID_GLOBAL_ITEM_TAG_PHYSICAL_MINIMUM = 3,
  HID_GLOBAL_ITEM_TAG_PHYSICAL_MAXIMUM = 4,
  HID_GLOBAL_ITEM_TAG_UNIT_EXPONENT = 5,
  HID_GLOBAL_ITEM_TAG_UNIT = 6,
  HID_GLOBAL_ITEM_TAG_REPORT_SIZE = 7,
  HID_GLOBAL_ITEM_TAG_REPORT_ID = 8,
  HID_GLOBAL_ITEM_TAG_REPORT_COUNT = 9,
  HID_GLOBAL_ITEM_TAG_PUSH = 10,
  HID_GLOBAL_ITEM_TAG_POP = 11,
};
enum : u8 {
  HID_LOCAL_ITEM_TAG_USAGE = 0,
  HID_LOCAL_ITEM_TAG_USAGE_MINIMUM = 1,
  HID_LOCAL_ITEM_TAG_USAGE_MAXIMUM = 2,
  HID_LOCAL_ITEM_TAG_DELIMITER = 10,
};

// Main-item data bits (a field's flags).
enum : u32 {
  HID_MAIN_ITEM_CONSTANT = 0x001,
  HID_MAIN_ITEM_VARIABLE = 0x002,
  HID_MAIN_ITEM_RELATIVE = 0x004,
  HID_MAIN_ITEM_WRAP = 0x008,
  HID_MAIN_ITEM_NONLINEAR = 0x010,
  HID_MAIN_ITEM_NO_PREFERRED = 0x020,
  HID_MAIN_ITEM_NULL_STATE = 0x040,
  HID_MAIN_ITEM_VOLATILE = 0x080,
  HID_MAIN_ITEM_BUFFERED_BYTE = 0x100,
};

// Collection types.
enum : u32 { HID_COLLECTION_PHYSICAL = 0, HID_COLLECTION_APPLICATION = 1, HID_COLLECTION_LOGICAL = 2 };

// Usages the core looks at.
enum : u32 {
  HID_UP_GENDESK = 0x00010000,
  HID_UP_KEYBOARD = 0x00070000,
  HID_UP_SENSOR = 0x00200000,
  HID_GD_POINTER = 0x00010001,
  HID_GD_RESOLUTION_MULTIPLIER = 0x00010048,
  HID_KB_ERROR_ROLLOVER = 0x00070001,
  HID_DG_CONTACTID = 0x000d0051,
};

// Buses.
enum : u16 { BUS_USB = 0x03, BUS_BLUETOOTH = 0x05, BUS_VIRTUAL = 0x06, BUS_I2C = 0x18 };

// Groups.
enum : u16 {
  HID_GROUP_ANY = 0x0000,
  HID_GROUP_GENERIC = 0x0001,
  HID_GROUP_MULTITOUCH = 0x0002,
  HID_GROUP_SENSOR_HUB = 0x0003,
  HID_GROUP_MULTITOUCH_WIN_8 = 0x0004,
  HID_GROUP_RMI = 0x0100,
  HID_GROUP_WACOM = 0x0101,
  HID_GROUP_LOGITECH_DJ_DEVICE = 0x0105,
};

// Device status bits.
enum : unsigned long { HID_ST_ADDED = 0x01, HID_ST_PARSED = 0x02, HID_ST_DUP_USAGE = 0x04, HID_ST_REPROBED = 0x10 };

// Claims.
enum : unsigned int { HID_CLAIM_INPUT = 0x1, HID_CLAIM_HIDDEV = 0x2, HID_CLAIM_HIDRAW = 0x4, HID_CLAIM_DRIVER = 0x8 };

// Connect mask.
enum : unsigned int {
  HID_CONN_INPUT = 0x01,
  HID_CONN_INPUT_FORCE = 0x02,
  HID_CONN_HIDRAW = 0x04,
  HID_CONN_HIDDEV = 0x08,
  HID_CONN_HIDDEV_FORCE = 0x10,
  HID_CONN_FF = 0x20,
  HID_CONN_DRIVER = 0x40,
  HID_CONN_DEFAULT = 0x2d,
};

// Quirks.
enum : u32 {
  HID_Q_INVERT_ACTIVE = 0x00000001,
  HID_Q_NO_TOUCH = 0x00000002,
  HID_Q_IGNORE = 0x00000004,
  HID_Q_NO_GET = 0x00000008,
  HID_Q_FORCE_HIDDEV = 0x00000010,
  HID_Q_BAD_PAD = 0x00000020,
  HID_Q_INPUT_PER_REPORT = 0x00000040,
  HID_Q_FORCE_INPUT = 0x00000080,
  HID_Q_ALWAYS_POLL = 0x00000400,
  HID_Q_INPUT_PER_APPLICATION = 0x00000800,
  HID_Q_INVERT_X = 0x00001000,
  HID_Q_INVERT_Y = 0x00002000,
  HID_Q_SKIP_OUTPUT_REPORTS = 0x00010000,
  HID_Q_SKIP_OUTPUT_REPORT_ID = 0x00020000,
  HID_Q_NO_OUTPUT_ON_INTERRUPT = 0x00040000,
  HID_Q_SPECIAL_DRIVER = 0x00080000,
  HID_Q_NEXT_FREE_CODE = 0x00100000,
  HID_Q_FULLSPEED_INTERVAL = 0x10000000,
  HID_Q_NO_INIT_REPORTS = 0x20000000,
  HID_Q_NEVER_IGNORE = 0x40000000,
  HID_Q_NO_SYNC = 0x80000000,
};

// Device kinds a transport sets.
enum : u8 { HID_KIND_OTHER = 0, HID_KIND_USBMOUSE = 1, HID_KIND_USBNONE = 2 };

// Requests of raw_request.
enum : int { HID_REQ_GET_REPORT = 0x01, HID_REQ_SET_REPORT = 0x09 };

// Power levels of the transport's power hint.
enum : int { PM_HINT_FULLON = 0x20, PM_HINT_NORMAL = 2 };

// Id filter lists of a driver: end at HID_TERMINATOR; HID_ANY_ID matches anything.
inline constexpr u32 HID_ANY_ID = 0xffffffffu;
inline constexpr u32 HID_TERMINATOR = 0xfffffffeu;
inline constexpr u16 HID_BUS_ANY = 0xffff;

// ---- the report model ------------------------------------------------------------------------------

struct hid_usage {
  u32 usage;             // page in bits 16..31, id in 0..15
  unsigned int collection_index;
  unsigned int usage_index;  // position in the field
  s16 resolution_multiplier;  // up to ±255
  // the input mapping's results
  u16 code;
  u8 type;
  s8 hat_min, hat_max, hat_dir;
  s16 wheel_accumulated;
};

struct hidinput_record;

struct hid_field {
  unsigned int physical, logical, application;
  struct hid_usage *usages;
  unsigned int usage_count;
  u32 flags;
  unsigned int bit_offset;
  unsigned int value_bits;
  unsigned int value_count;
  unsigned int kind;
  s32 *values;
  s32 logical_minimum, logical_maximum;
  s32 physical_minimum, physical_maximum;
  s32 unit_exponent;
  u32 unit;
  struct hid_report *report;
  unsigned int index;
  struct hidinput_record *hidinput;
  u16 dpad;
};

struct hid_report {
  struct list_head list;
  struct list_head input_link;
  unsigned int id;
  unsigned int kind;
  unsigned int application;
  struct hid_field *fields[HID_MAX_FIELDS];
  unsigned int field_count;
  unsigned int size;  // bits, padding included
  struct hid_dev *hdev;
};

struct hid_report_table {
  bool numbered;
  struct list_head report_list;
  struct hid_report *by_id[HID_MAX_IDS];
};

struct hid_collection {
  s32 parent;  // -1: top level
  unsigned int type;
  unsigned int usage;
  unsigned int level;
};

// One input device made for a HID device.
struct hidinput_record {
  struct list_head list;
  struct hid_report *report;
  struct input_dev *input;
  const char *name;
  bool registered;
  struct list_head reports;
  unsigned int application;
};

// ---- items and the parse state -----------------------------------------------------------------------

struct hid_item {
  unsigned int format;
  u8 size;
  u8 type;
  u8 tag;
  union {
    u8 u8_;
    s8 s8_;
    u16 u16_;
    s16 s16_;
    u32 u32_;
    s32 s32_;
    const u8 *longdata;
  } data;
};

struct hid_global_state {
  unsigned int usage_page;
  s32 logical_minimum, logical_maximum;
  s32 physical_minimum, physical_maximum;
  s32 unit_exponent;
  u32 unit;
  unsigned int report_id;
  unsigned int report_size;
  unsigned int report_count;
};

struct hid_local_state {
  u32 usage[HID_MAX_USAGES];
  u8 usage_size[HID_MAX_USAGES];
  unsigned int usage_collection[HID_MAX_USAGES];
  unsigned int usage_count;
  u32 usage_minimum;
  unsigned int delimiter_depth;
  unsigned int delimiter_branch;
};

struct hid_parse_state {
  struct hid_global_state global;
  struct hid_global_state global_stack[HID_GLOBAL_STACK_SIZE];
  unsigned int global_depth;
  struct hid_local_state local;
  unsigned int *collection_stack;
  unsigned int collection_depth;
  unsigned int collection_stack_capacity;
  struct hid_dev *hdev;
  unsigned int scan_flags;
};

// ---- ids, drivers, transports ------------------------------------------------------------------------------

struct hid_id_entry {
  u16 bus;
  u16 group;
  u32 vendor;
  u32 product;
  u32 driver_data;
};

struct hid_dyn_id {
  struct list_head list;
  struct hid_id_entry id;
};

struct hid_usage_id {
  u32 usage_hid;
  u32 usage_type;
  u32 usage_code;
};

struct hid_driver {
  const char *name;
  const struct hid_id_entry *id_table;
  struct list_head dyn_ids;
  bool (*match)(struct hid_dev *hdev, bool ignore_special_driver);
  int (*probe)(struct hid_dev *hdev, const struct hid_id_entry *id);
  void (*remove)(struct hid_dev *hdev);
  const u32 *report_table;  // report kinds, HID_TERMINATOR-ended
  int (*raw_event)(struct hid_dev *hdev, struct hid_report *report, u8 *bytes, int size);
  const struct hid_usage_id *usage_table;  // HID_TERMINATOR in usage_hid ends it
  int (*event)(struct hid_dev *hdev, struct hid_field *field, struct hid_usage *usage, s32 value);
  void (*report)(struct hid_dev *hdev, struct hid_report *report);
  u8 *(*report_fixup)(struct hid_dev *hdev, u8 *bytes, unsigned int *size);
  int (*input_mapping)(struct hid_dev *hdev, struct hidinput_record *hi, struct hid_field *field,
                       struct hid_usage *usage, unsigned long **bit, int *max);
  int (*input_mapped)(struct hid_dev *hdev, struct hidinput_record *hi, struct hid_field *field,
                      struct hid_usage *usage, unsigned long **bit, int *max);
  int (*input_configured)(struct hid_dev *hdev, struct hidinput_record *hi);
  void (*feature_mapping)(struct hid_dev *hdev, struct hid_field *field, struct hid_usage *usage);
  struct device_driver driver;
};

static inline struct hid_driver *to_hid_driver(struct device_driver *d) {
  return container_of(d, struct hid_driver, driver);
}

struct hid_transport_ops {
  int (*start)(struct hid_dev *hdev);
  void (*stop)(struct hid_dev *hdev);
  int (*open)(struct hid_dev *hdev);
  void (*close)(struct hid_dev *hdev);
  int (*power)(struct hid_dev *hdev, int level);
  int (*parse)(struct hid_dev *hdev);
  void (*request)(struct hid_dev *hdev, struct hid_report *report, int request);
  int (*wait)(struct hid_dev *hdev);
  int (*raw_request)(struct hid_dev *hdev, unsigned char reportnum, u8 *buf, size_t len, unsigned int kind,
                     int request);
  int (*output_report)(struct hid_dev *hdev, u8 *buf, size_t len);
  int (*idle)(struct hid_dev *hdev, int report, int idle, int request);
};

// ---- the device ------------------------------------------------------------------------------------

struct hid_dev {
  u8 *dev_descriptor;
  unsigned int dev_descriptor_len;
  u8 *descriptor;
  unsigned int descriptor_len;
  struct hid_collection *collections;
  unsigned int collection_capacity;
  unsigned int collection_count;
  unsigned int application_count;
  u16 bus;
  u16 group;
  u32 vendor;
  u32 product;
  u32 version;
  u8 dev_kind;
  unsigned int country;
  struct hid_report_table reports[HID_REPORT_TYPES];
  struct work_item led_work;
  struct semaphore input_lock;  // the driver input lock
  struct device dev;
  struct hid_driver *driver;
  const struct hid_transport_ops *transport;
  struct mutex open_lock;  // "&hdev->ll_open_lock"
  int open_count;
  // battery state
  void *battery;
  s32 battery_capacity, battery_min, battery_max;
  unsigned int battery_report_kind, battery_report_id;
  unsigned int battery_state;
  bool battery_no_query;
  unsigned long status;
  unsigned int claimed;
  u32 quirks;
  bool io_started;
  struct list_head inputs;
  void *hiddev;
  struct hidraw_dev *hidraw;
  char name[128];
  char phys[64];
  char uniq[64];
  void *driver_data;
  int (*ff_init_op)(struct hid_dev *hdev);
  int (*hiddev_connect_op)(struct hid_dev *hdev, unsigned int force);
  void (*hiddev_disconnect_op)(struct hid_dev *hdev);
  void (*hiddev_event_op)(struct hid_dev *hdev, struct hid_field *field, struct hid_usage *usage, s32 value);
  void (*hiddev_report_op)(struct hid_dev *hdev, struct hid_report *report);
  // debug entries and readers
  struct dentry *debug_dir, *debug_rdesc, *debug_events;
  u16 debug;  // 1 while the entries exist
  struct list_head debug_list;
  spinlock_t debug_list_lock;
  struct wait_queue_head debug_wait;  // "&hdev->debug_wait"
};

static inline struct hid_dev *to_hid_dev(struct device *d) { return container_of(d, struct hid_dev, dev); }

extern int hid_debug;
extern int hid_ignore_special_drivers;
extern struct bus_type hid_bus_type;

// ---- the model and the parser ----------------------------------------------------------------------

struct hid_dev *hid_allocate_device(void);
int hid_parse_report(struct hid_dev *hdev, const u8 *bytes, unsigned int len);
int hid_open_report(struct hid_dev *hdev);
void hid_discard_reports(struct hid_dev *hdev);
struct hid_report *hid_register_report(struct hid_dev *hdev, unsigned int kind, unsigned int id,
                                       unsigned int application);
struct hid_report *hid_validate_values(struct hid_dev *hdev, unsigned int kind, unsigned int id,
                                       unsigned int field_index, unsigned int value_count);
void hid_setup_resolution_multiplier(struct hid_dev *hdev);
s32 hid_snto32(u32 value, unsigned int bits);
// The next item of [start, end) into *item: the position after it, or null.
const u8 *hid_fetch_item(const u8 *start, const u8 *end, struct hid_item *item);
// The pre-scan that chooses the device's group (run by hid_add_device).
int hid_scan_report(struct hid_dev *hdev);
extern const struct sysfs_bin_attribute hid_report_descriptor_attr;

// ---- report processing -----------------------------------------------------------------------------

u32 hid_field_extract(const struct hid_dev *hdev, const u8 *bytes, unsigned int offset, unsigned int n);
int hid_input_report(struct hid_dev *hdev, unsigned int kind, u8 *bytes, u32 size, int interrupt);
int hid_report_raw_event(struct hid_dev *hdev, unsigned int kind, u8 *bytes, u32 size, int interrupt);
int hid_set_field(struct hid_field *field, unsigned int offset, s32 value);
void hid_output_report(struct hid_report *report, u8 *buffer);
u8 *hid_alloc_report_buf(struct hid_report *report, unsigned int gfp);
unsigned int hid_report_bytes(const struct hid_report *report);
int __hid_request(struct hid_dev *hdev, struct hid_report *report, int request);
int hid_check_keys_pressed(struct hid_dev *hdev);
// The report a received buffer is for: by the first byte in a numbered kind.
struct hid_report *hid_get_report(struct hid_report_table *table, const u8 *bytes);

// ---- the bus ---------------------------------------------------------------------------------------

int hid_add_device(struct hid_dev *hdev);
void hid_destroy_device(struct hid_dev *hdev);
int __hid_register_driver(struct hid_driver *hdrv, struct module *owner, const char *module_name);
#define hid_register_driver(hdrv) __hid_register_driver((hdrv), nullptr, nullptr)
void hid_unregister_driver(struct hid_driver *hdrv);
const struct hid_id_entry *hid_match_device(struct hid_dev *hdev, struct hid_driver *hdrv);
bool hid_match_one_id(const struct hid_dev *hdev, const struct hid_id_entry *id);
const struct hid_id_entry *hid_match_id(const struct hid_dev *hdev, const struct hid_id_entry *ids);
int hid_hw_start(struct hid_dev *hdev, unsigned int mask);
void hid_hw_stop(struct hid_dev *hdev);
int hid_hw_open(struct hid_dev *hdev);
void hid_hw_close(struct hid_dev *hdev);
int hid_connect(struct hid_dev *hdev, unsigned int mask);
void hid_disconnect(struct hid_dev *hdev);
bool hid_compare_device_paths(struct hid_dev *a, struct hid_dev *b, char separator);

// ---- quirks ----------------------------------------------------------------------------------------

u32 hid_lookup_quirk(const struct hid_dev *hdev);
bool hid_ignore(struct hid_dev *hdev);
int hid_quirks_init(char **texts, u16 bus, int count);
void hid_quirks_exit(u16 bus);

// ---- listeners the core calls ------------------------------------------------------------------------

int hidinput_connect(struct hid_dev *hdev, unsigned int force);
void hidinput_disconnect(struct hid_dev *hdev);
void hidinput_report_event(struct hid_dev *hdev, struct hid_report *report);
void hidinput_hid_event(struct hid_dev *hdev, struct hid_field *field, struct hid_usage *usage, s32 value);
void hid_dump_report(struct hid_dev *hdev, unsigned int kind, const u8 *bytes, int size);
void hid_dump_input(struct hid_dev *hdev, struct hid_usage *usage, s32 value);
void hid_debug_add_device(struct hid_dev *hdev);
void hid_debug_remove_device(struct hid_dev *hdev);
void hid_debug_event(struct hid_dev *hdev, const char *text);
// The usage's name into the file, or (without one) in a new 512-byte buffer the caller frees.
char *hid_resolv_usage(u32 usage, struct seq_file *f);
void hid_dump_field(struct hid_field *field, int indent, struct seq_file *f);
void hid_dump_device(struct hid_dev *hdev, struct seq_file *f);
void hid_debug_root_create(void);
void hid_debug_root_remove(void);
int hidraw_connect(struct hid_dev *hdev);
void hidraw_disconnect(struct hid_dev *hdev);
int hidraw_report_event(struct hid_dev *hdev, const u8 *bytes, int len);
int hidraw_init(void);
void hidraw_teardown(void);
