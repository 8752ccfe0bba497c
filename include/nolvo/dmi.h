// DMI/SMBIOS: the firmware's identity strings and records, and the match
// tables that machine quirks are written in.
#pragma once

#include "nolvo/types.h"

enum dmi_field : u8 {
  DMI_NONE = 0,
  DMI_BIOS_VENDOR = 1,
  DMI_BIOS_VERSION = 2,
  DMI_BIOS_DATE = 3,
  DMI_SYS_VENDOR = 4,
  DMI_PRODUCT_NAME = 5,
  DMI_PRODUCT_VERSION = 6,
  DMI_PRODUCT_SERIAL = 7,
  DMI_PRODUCT_UUID = 8,
  DMI_PRODUCT_SKU = 9,
  DMI_PRODUCT_FAMILY = 10,
  DMI_BOARD_VENDOR = 11,
  DMI_BIOS_RELEASE = 12,
  DMI_EC_FIRMWARE_RELEASE = 13,
  DMI_BOARD_NAME = 14,
  DMI_BOARD_VERSION = 15,
  DMI_BOARD_SERIAL = 16,
  DMI_BOARD_ASSET_TAG = 17,
  DMI_CHASSIS_VENDOR = 18,
  DMI_CHASSIS_TYPE = 19,
  DMI_CHASSIS_VERSION = 20,
  DMI_CHASSIS_SERIAL = 21,
  DMI_CHASSIS_ASSET_TAG = 22,
  DMI_OEM_STRING = 24,
};

struct dmi_strmatch {
  u8 slot : 7;
  u8 exact_match : 1;
  char substr[79];
};

struct dmi_system_id {
  int (*callback)(const struct dmi_system_id *id);
  const char *ident;
  struct dmi_strmatch matches[4];
  void *driver_data;
};
#define DMI_MATCH(a, b) {(a), 0, b}
#define DMI_EXACT_MATCH(a, b) {(a), 1, b}

struct dmi_header {
  u8 type;
  u8 length;
  u16 handle;
};

// Runs the callback of each entry whose matches all hold (a table ends with
// an entry without matches): the number of matching entries.
int dmi_check_system(const struct dmi_system_id *list);
// The first entry whose matches all hold, or null.
const struct dmi_system_id *dmi_first_match(const struct dmi_system_id *list);
bool dmi_match(enum dmi_field f, const char *str);
const char *dmi_get_system_info(int field);
// The year of the BIOS date, 0 when unknown.
int dmi_bios_year(void);
// Calls `decode` for every record of the table: 0, or -ENXIO without one.
int dmi_walk(void (*decode)(const struct dmi_header *, void *), void *private_data);
