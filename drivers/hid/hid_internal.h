// What the HID core's files share: device messages and the debug messages
// that "hid.debug" turns on.
#pragma once

#include "nolvo/device.h"
#include "nolvo/hid.h"
#include "nolvo/printk.h"

#define hid_err(hdev, ...) dev_err(&(hdev)->dev, __VA_ARGS__)
#define hid_warn(hdev, ...) dev_warn(&(hdev)->dev, __VA_ARGS__)
#define hid_info(hdev, ...) dev_info(&(hdev)->dev, __VA_ARGS__)

// The source names the debug messages carry.
#define HID_CORE_SOURCE "drivers/hid/hid-core"
#define HID_QUIRKS_SOURCE "drivers/hid/hid-quirks"

// A debug message of the core whose only argument is the source name.
#define hid_dbg_core(fmt)                                  \
  do {                                                     \
    if (hid_debug) printk(KERN_DEBUG fmt, HID_CORE_SOURCE); \
  } while (0)

// A prefix byte of 0xf0 or above starts a long item.
inline constexpr u8 HID_ITEM_TAG_LONG = 15;

// The file operations of a device's debug "events" and "rdesc" entries.
extern const struct file_ops hid_debug_events_ops;
extern const struct file_ops *const hid_debug_rdesc_ops;
