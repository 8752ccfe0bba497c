// hiddev: a USB HID device at the level of reports, fields and usages
// through "usb/hiddev%d" (USB minors from 96): usage value changes read as
// event records, and ioctls that describe the report model and read and
// write field values.
#pragma once

#include "nolvo/kernel.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/spinlock.h"
#include "nolvo/wait.h"

struct hid_dev;
struct fasync_entry;
struct file_ops;

// ---- the user ABI --------------------------------------------------------------------------------

struct hiddev_event {
  u32 hid;
  s32 value;
};
static_assert(sizeof(struct hiddev_event) == 8);

struct hiddev_usage_ref {
  u32 report_type;
  u32 report_id;
  u32 field_index;
  u32 usage_index;
  u32 usage_code;
  s32 value;
};
static_assert(sizeof(struct hiddev_usage_ref) == 24);

inline constexpr unsigned int HID_MAX_MULTI_USAGES = 1024;
struct hiddev_usage_ref_multi {
  struct hiddev_usage_ref uref;
  u32 num_values;
  s32 values[HID_MAX_MULTI_USAGES];
};
static_assert(sizeof(struct hiddev_usage_ref_multi) == 4124);

struct hiddev_report_info {
  u32 report_type;
  u32 report_id;
  u32 num_fields;
};
static_assert(sizeof(struct hiddev_report_info) == 12);

struct hiddev_field_info {
  u32 report_type;
  u32 report_id;
  u32 field_index;
  u32 maxusage;
  u32 flags;
  u32 physical;
  u32 logical;
  u32 application;
  s32 logical_minimum;
  s32 logical_maximum;
  s32 physical_minimum;
  s32 physical_maximum;
  s32 unit_exponent;
  u32 unit;
};
static_assert(sizeof(struct hiddev_field_info) == 56);

struct hiddev_collection_info {
  u32 index;
  u32 type;
  u32 usage;
  u32 level;
};
static_assert(sizeof(struct hiddev_collection_info) == 16);

struct hiddev_devinfo {
  u32 bustype;
  u32 busnum;
  u32 devnum;
  u32 ifnum;
  s16 vendor;
  s16 product;
  s16 version;
  u16 pad;
  u32 num_applications;
};
static_assert(sizeof(struct hiddev_devinfo) == 28);

struct hiddev_string_desc {
  s32 index;
  char value[256];
};
static_assert(sizeof(struct hiddev_string_desc) == 260);

// Report types of the records; ids and indices with a meaning.
enum : u32 {
  HID_REPORT_TYPE_INPUT = 1,
  HID_REPORT_TYPE_OUTPUT = 2,
  HID_REPORT_TYPE_FEATURE = 3,
  HID_REPORT_ID_UNKNOWN = 0xffffffff,
  HID_REPORT_ID_FIRST = 0x100,
  HID_REPORT_ID_NEXT = 0x200,
  HID_REPORT_ID_MASK = 0xff,
  HID_FIELD_INDEX_NONE = 0xffffffff,
};

// Reader flags.
enum : u32 { HIDDEV_FLAG_UREF = 0x1, HIDDEV_FLAG_REPORT = 0x2, HIDDEV_FLAGS = 0x3 };

inline constexpr unsigned int HIDDEV_IOC_TYPE = 'H';
static constexpr unsigned int hiddev_ioc(unsigned int dir, unsigned int nr, unsigned int size) {
  return dir << 30 | (size & 0x3fff) << 16 | HIDDEV_IOC_TYPE << 8 | nr;
}
inline constexpr unsigned int HIDDEV_GET_VERSION = 0x80044801;
inline constexpr unsigned int HIDDEV_APPLICATION = 0x4802;
inline constexpr unsigned int HIDDEV_GET_DEVINFO = 0x801c4803;
inline constexpr unsigned int HIDDEV_GET_STRING = 0x81044804;
inline constexpr unsigned int HIDDEV_INIT_REPORT = 0x4805;
inline constexpr unsigned int HIDDEV_GET_REPORT = 0x400c4807;
inline constexpr unsigned int HIDDEV_SET_REPORT = 0x400c4808;
inline constexpr unsigned int HIDDEV_GET_REPORT_INFO = 0xc00c4809;
inline constexpr unsigned int HIDDEV_GET_FIELD_INFO = 0xc038480a;
inline constexpr unsigned int HIDDEV_GET_USAGE = 0xc018480b;
inline constexpr unsigned int HIDDEV_SET_USAGE = 0x4018480c;
inline constexpr unsigned int HIDDEV_GET_USAGE_CODE = 0xc018480d;
inline constexpr unsigned int HIDDEV_GET_FLAG = 0x8004480e;
inline constexpr unsigned int HIDDEV_SET_FLAG = 0x4004480f;
inline constexpr unsigned int HIDDEV_GET_COLLECTION_INDEX = 0x40184810;
inline constexpr unsigned int HIDDEV_GET_COLLECTION_INFO = 0xc0104811;
inline constexpr unsigned int HIDDEV_GET_USAGES = 0xd01c4813;
inline constexpr unsigned int HIDDEV_SET_USAGES = 0x501c4814;
enum : unsigned int { HIDDEV_NR_GET_NAME = 6, HIDDEV_NR_GET_PHYS = 0x12 };
static constexpr unsigned int HIDDEV_GET_NAME(unsigned int n) { return hiddev_ioc(2, HIDDEV_NR_GET_NAME, n); }
static constexpr unsigned int HIDDEV_GET_PHYS(unsigned int n) { return hiddev_ioc(2, HIDDEV_NR_GET_PHYS, n); }
static_assert(HIDDEV_GET_DEVINFO == hiddev_ioc(2, 3, sizeof(struct hiddev_devinfo)));
static_assert(HIDDEV_GET_STRING == hiddev_ioc(2, 4, sizeof(struct hiddev_string_desc)));
static_assert(HIDDEV_GET_REPORT_INFO == hiddev_ioc(3, 9, sizeof(struct hiddev_report_info)));
static_assert(HIDDEV_GET_FIELD_INFO == hiddev_ioc(3, 10, sizeof(struct hiddev_field_info)));
static_assert(HIDDEV_GET_USAGE == hiddev_ioc(3, 11, sizeof(struct hiddev_usage_ref)));
static_assert(HIDDEV_GET_COLLECTION_INFO == hiddev_ioc(3, 0x11, sizeof(struct hiddev_collection_info)));
static_assert(HIDDEV_GET_USAGES == hiddev_ioc(3, 0x13, sizeof(struct hiddev_usage_ref_multi)));
static_assert(HIDDEV_SET_USAGES == hiddev_ioc(1, 0x14, sizeof(struct hiddev_usage_ref_multi)));

inline constexpr u32 HIDDEV_VERSION = 0x010004;
inline constexpr int HIDDEV_MINOR_BASE = 96;
inline constexpr unsigned int HIDDEV_BUFFER_SIZE = 2048;  // ring entries; 2047 records wait at most

// ---- the kernel's records ----------------------------------------------------------------------------

struct hiddev_dev {
  int minor;  // first: the connect text reads it
  int exist;
  int open;
  struct mutex existancelock;  // "&hiddev->existancelock"
  struct wait_queue_head wait;  // "&hiddev->wait"
  struct hid_dev *hid;
  struct list_head list;  // readers; changed with interrupts off
  spinlock_t list_lock;
  bool initialized;
};

struct hiddev_reader {
  struct hiddev_usage_ref buffer[HIDDEV_BUFFER_SIZE];
  int head, tail;
  u32 flags;
  struct fasync_entry *fasync;
  struct hiddev_dev *hiddev;
  struct list_head node;
  struct mutex thread_lock;  // "&list->thread_lock"
};

extern const struct file_ops hiddev_ops;
