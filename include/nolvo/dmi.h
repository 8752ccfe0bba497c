// DMI/SMBIOS identification: the field numbers of the machine's
// identification texts and the quirk tables drivers match against them.
#pragma once

#include "nolvo/types.h"

// Identification fields (0: none; 24: an OEM string, only in a match).
enum : u8 {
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
  DMI_OEM_STRING = 24,
};

// One condition of a quirk entry: the field holds the text (exact_match)
// or contains it.
struct dmi_field_match {
  u8 slot : 7;
  u8 exact_match : 1;
  char substr[79];
};
static_assert(sizeof(struct dmi_field_match) == 80);

// A quirk entry; a table ends with an entry whose first match slot is 0.
struct dmi_quirk_entry {
  int (*callback)(const struct dmi_quirk_entry *entry);
  const char *ident;
  struct dmi_field_match matches[4];
  void *driver_data;
};

#define DMI_MATCH(field, text) {(field), 0, text}
#define DMI_EXACT_MATCH(field, text) {(field), 1, text}

// The number of matching entries (calling each one's callback until one
// answers non-zero), and the first matching entry or null.
int dmi_check_system(const struct dmi_quirk_entry *table);
const struct dmi_quirk_entry *dmi_first_match(const struct dmi_quirk_entry *table);
