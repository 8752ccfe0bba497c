// hidraw: the raw reports of a HID device through "hidraw%d" (64 minors of a
// dynamic major), with the ioctls that read the report descriptor and the
// device's identity and exchange feature reports.
#pragma once

#include "nolvo/kernel.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/spinlock.h"
#include "nolvo/wait.h"

struct hid_dev;
struct device;
struct fasync_entry;

inline constexpr unsigned int HIDRAW_MAX_DEVICES = 64;
inline constexpr unsigned int HIDRAW_BUFFER_SIZE = 64;  // ring entries; 63 reports wait at most

// ---- the user ABI --------------------------------------------------------------------------------

struct hidraw_desc_buf {
  u32 size;
  u8 value[4096];
};
static_assert(sizeof(struct hidraw_desc_buf) == 4100);

struct hidraw_info {
  u32 bustype;
  s16 vendor;
  s16 product;
};
static_assert(sizeof(struct hidraw_info) == 8);

inline constexpr unsigned int HIDRAW_IOC_TYPE = 'H';
inline constexpr unsigned int HIDRAW_GET_DESC_SIZE = 0x80044801;
inline constexpr unsigned int HIDRAW_GET_DESC = 0x90044802;
inline constexpr unsigned int HIDRAW_GET_INFO = 0x80084803;
// Numbers of the sized requests.
enum : unsigned int {
  HIDRAW_NR_GET_NAME = 4,
  HIDRAW_NR_GET_PHYS = 5,
  HIDRAW_NR_SET_FEATURE = 6,
  HIDRAW_NR_GET_FEATURE = 7,
  HIDRAW_NR_GET_UNIQ = 8,
};
static constexpr unsigned int hidraw_ioc(unsigned int dir, unsigned int nr, unsigned int size) {
  return dir << 30 | (size & 0x3fff) << 16 | HIDRAW_IOC_TYPE << 8 | nr;
}
static constexpr unsigned int HIDRAW_GET_NAME(unsigned int n) { return hidraw_ioc(2, HIDRAW_NR_GET_NAME, n); }
static constexpr unsigned int HIDRAW_GET_PHYS(unsigned int n) { return hidraw_ioc(2, HIDRAW_NR_GET_PHYS, n); }
static constexpr unsigned int HIDRAW_GET_UNIQ(unsigned int n) { return hidraw_ioc(2, HIDRAW_NR_GET_UNIQ, n); }
static constexpr unsigned int HIDRAW_SET_FEATURE(unsigned int n) { return hidraw_ioc(3, HIDRAW_NR_SET_FEATURE, n); }
static constexpr unsigned int HIDRAW_GET_FEATURE(unsigned int n) { return hidraw_ioc(3, HIDRAW_NR_GET_FEATURE, n); }
static_assert(HIDRAW_GET_DESC == hidraw_ioc(2, 2, sizeof(struct hidraw_desc_buf)));
static_assert(HIDRAW_GET_INFO == hidraw_ioc(2, 3, sizeof(struct hidraw_info)));

// ---- the kernel's records ----------------------------------------------------------------------------

struct hidraw_dev {
  u32 minor;  // first: the connect text reads it
  int exist;
  int open;
  struct wait_queue_head wait;  // "&dev->wait"
  struct hid_dev *hid;
  struct device *dev;
  spinlock_t list_lock;  // the reader list; taken with interrupts off
  struct list_head list;
};

struct hidraw_report {
  u8 *value;
  int len;
};

struct hidraw_reader {
  struct hidraw_report buffer[HIDRAW_BUFFER_SIZE];
  int head, tail;
  struct fasync_entry *fasync;
  struct hidraw_dev *hidraw;
  struct list_head node;
  struct mutex read_mutex;  // "&list->read_mutex"
};

extern const struct file_ops hidraw_ops;
extern unsigned int hidraw_major;
