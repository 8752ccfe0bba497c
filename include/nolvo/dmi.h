// DMI/SMBIOS: the firmware's structure table, found once at start-up, its
// identification texts, listed devices and memory-device inventory, and
// the match tables that machine quirks are written in.
#pragma once

#include "nolvo/list.h"
#include "nolvo/types.h"

// The identification fields, numbered as the attribute files of
// /sys/class/dmi/id list them.
enum dmi_field : u8 {
  DMI_NONE = 0,
  DMI_BIOS_VENDOR = 1,
  DMI_BIOS_VERSION = 2,
  DMI_BIOS_DATE = 3,
  DMI_BIOS_RELEASE = 4,
  DMI_EC_FIRMWARE_RELEASE = 5,
  DMI_SYS_VENDOR = 6,
  DMI_PRODUCT_NAME = 7,
  DMI_PRODUCT_VERSION = 8,
  DMI_PRODUCT_SERIAL = 9,
  DMI_PRODUCT_UUID = 10,
  DMI_PRODUCT_SKU = 11,
  DMI_PRODUCT_FAMILY = 12,
  DMI_BOARD_VENDOR = 13,
  DMI_BOARD_NAME = 14,
  DMI_BOARD_VERSION = 15,
  DMI_BOARD_SERIAL = 16,
  DMI_BOARD_ASSET_TAG = 17,
  DMI_CHASSIS_VENDOR = 18,
  DMI_CHASSIS_TYPE = 19,
  DMI_CHASSIS_VERSION = 20,
  DMI_CHASSIS_SERIAL = 21,
  DMI_CHASSIS_ASSET_TAG = 22,
  DMI_STRING_MAX = 23,
  DMI_OEM_STRING = 24,
};

struct dmi_strmatch {
  u8 slot : 7;
  u8 exact_match : 1;
  char substr[79];
};
static_assert(sizeof(dmi_strmatch) == 80);

struct dmi_system_id {
  int (*callback)(const struct dmi_system_id *id);
  const char *ident;
  struct dmi_strmatch matches[4];
  void *driver_data;
};
#define DMI_MATCH(a, b) {(a), 0, b}
#define DMI_EXACT_MATCH(a, b) {(a), 1, b}

// The 4-byte header of every structure of the table.
struct dmi_header {
  u8 type;
  u8 length;
  u16 handle;
};
static_assert(sizeof(dmi_header) == 4);

// Kinds of listed device beside the on-board device type codes 1-127.
enum dmi_device_type : int {
  DMI_DEV_TYPE_ANY = 0,
  DMI_DEV_TYPE_IPMI = -1,
  DMI_DEV_TYPE_OEM_STRING = -2,
  DMI_DEV_TYPE_DEV_ONBOARD = -3,
  DMI_DEV_TYPE_DEV_SLOT = -4,
};

struct dmi_device {
  struct list_head list;
  int type;
  const char *name;
  void *device_data;
};

// Listed devices of types -3 and -4: the device and its PCI address.
struct dmi_dev_onboard {
  struct dmi_device dev;
  int instance;
  int segment;
  int bus;
  int devfn;
};

struct dmi_memory_device {
  const char *device;
  const char *bank;
  u64 size;  // bytes; all ones when the table gives no size
  u16 handle;
  u8 type;
};

// Runs the callback of each entry whose matches all hold (a table ends with
// an entry without matches), stopping at a callback's non-zero result: the
// number of matching entries seen.
int dmi_check_system(const struct dmi_system_id *list);
// The first entry whose matches all hold, or null.
const struct dmi_system_id *dmi_first_match(const struct dmi_system_id *list);
// The field equals the text; two absent ones are equal too.
bool dmi_match(enum dmi_field f, const char *str);
// The field's text, or null when the table does not give it.
const char *dmi_get_system_info(int field);
// The text occurs in the system or the board vendor.
bool dmi_name_in_vendors(const char *str);
// The next listed device after `from` (the first when null) of that type
// (any for 0) and name (any for null).
const struct dmi_device *dmi_find_device(int type, const char *name, const struct dmi_device *from);
// The BIOS date's parts (each pointer may be null): whether the date exists.
bool dmi_get_date(int field, int *yearp, int *monthp, int *dayp);
// The year of the BIOS date: -ENODATA without a date, -ERANGE without a year.
int dmi_get_bios_year(void);
// Calls `decode` for every structure of the table: 0, -ENXIO without a
// table, -ENOMEM when it cannot be mapped.
int dmi_walk(void (*decode)(const struct dmi_header *, void *), void *private_data);
// The memory-device inventory, by handle.
void dmi_memdev_name(u16 handle, const char **bank, const char **device);
u64 dmi_memdev_size(u16 handle);
u8 dmi_memdev_type(u16 handle);
u16 dmi_memdev_handle(int slot);
// Finds and decodes the table (architecture start-up, once).
void dmi_scan_firmware(void);
// Whether a table was found.
bool dmi_available(void);

// The table's raw form for /sys/firmware/dmi/tables.
struct dmi_table_view {
  u32 base;
  u32 len;
  const u8 *entry_point;
  u32 entry_point_size;
};
void dmi_table_describe(struct dmi_table_view *v);

struct kobject;
// /sys/firmware/dmi, once the tables directory exists.
extern struct kobject *dmi_kobj;
