// Watchdogs: the core's device record, the driver table and the user ABI.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/list.h"
#include "nolvo/notifier.h"

// Joins three layers of watchdog support: the ioctl numbers and identity record seen by user
// space, a per-device record, and the driver's callback table. A device points at its identity and
// its callbacks through const pointers, so this code does not change either of them. The callbacks
// receive the device itself and can reach private driver state through its data pointer. The
// inline helpers read and set bits in one shared status word and check timeouts against the limits
// stored in the device.
struct device;
struct module;
struct sysfs_attribute_group;
struct watchdog_device;
struct watchdog_cdev_state;

// The identity record (user ABI, ioctl 0x80285700).
struct watchdog_ident {
  u32 options;
  u32 firmware_version;
  u8 identity[32];
};
// 4 + 4 + 32 bytes make 40, or 0x28, the size encoded in ioctl 0x80285700; changing the record's
// size would break that match.
static_assert(sizeof(struct watchdog_ident) == 40, "user ABI record");

// Option and status bits.
#define WDIOF_OVERHEAT 0x0001
#define WDIOF_FANFAULT 0x0002
#define WDIOF_EXTERN1 0x0004
#define WDIOF_EXTERN2 0x0008
#define WDIOF_POWERUNDER 0x0010
#define WDIOF_CARDRESET 0x0020
#define WDIOF_POWEROVER 0x0040
#define WDIOF_SETTIMEOUT 0x0080
#define WDIOF_MAGICCLOSE 0x0100
#define WDIOF_PRETIMEOUT 0x0200
#define WDIOF_KEEPALIVEPING 0x8000

// Ioctls.
#define WDIOC_GETSUPPORT 0x80285700u
#define WDIOC_GETSTATUS 0x80045701u
#define WDIOC_GETBOOTSTATUS 0x80045702u
#define WDIOC_SETOPTIONS 0x80045704u
#define WDIOC_KEEPALIVE 0x80045705u
// The top hex digit c marks data passing both ways, where 8 marks reading only; the following 004
// is the argument size, 4 bytes.
#define WDIOC_SETTIMEOUT 0xc0045706u
#define WDIOC_GETTIMEOUT 0x80045707u
#define WDIOC_SETPRETIMEOUT 0xc0045708u
#define WDIOC_GETPRETIMEOUT 0x80045709u
#define WDIOC_GETTIMELEFT 0x8004570au
#define WDIOS_DISABLECARD 0x0001
#define WDIOS_ENABLECARD 0x0002

#define WATCHDOG_MINOR 130

struct watchdog_driver_ops {
  struct module *owner;
  int (*start)(struct watchdog_device *wdd);
  int (*stop)(struct watchdog_device *wdd);
  int (*ping)(struct watchdog_device *wdd);
  unsigned int (*status)(struct watchdog_device *wdd);
  int (*set_timeout)(struct watchdog_device *wdd, unsigned int timeout);
  int (*set_pretimeout)(struct watchdog_device *wdd, unsigned int timeout);
  unsigned int (*get_timeleft)(struct watchdog_device *wdd);
  int (*restart)(struct watchdog_device *wdd, unsigned long action, void *data);
  long (*ioctl)(struct watchdog_device *wdd, unsigned int cmd, unsigned long arg);
};

// Status bits of watchdog_device.status.
#define WDOG_ACTIVE 0
// These are bit numbers, not masks like the WDIOF values: a test needs 1ul << n, so bit 3 is mask
// 0x8.
#define WDOG_NO_WAY_OUT 1
#define WDOG_STOP_ON_REBOOT 2
#define WDOG_HW_RUNNING 3
#define WDOG_STOP_ON_UNREGISTER 4

struct watchdog_device {
  int id;
  struct device *parent;
  const struct sysfs_attribute_group **groups;
  const struct watchdog_ident *info;
  const struct watchdog_driver_ops *ops;
  const void *governor;
  unsigned int bootstatus;
  unsigned int timeout;
  unsigned int pretimeout;
  unsigned int min_timeout;
  // In seconds; 0 sets no device maximum.
  unsigned int max_timeout;
  unsigned int min_hw_heartbeat_ms;
  // In milliseconds; any nonzero value makes watchdog_timeout_invalid skip the max_timeout check.
  unsigned int max_hw_heartbeat_ms;
  struct notifier_block reboot_nb;
  struct notifier_block restart_nb;
  void *driver_data;
  struct watchdog_cdev_state *cdev_state;
  unsigned long status;
  struct list_head deferred;
};

static inline bool watchdog_active(struct watchdog_device *wdd) { return wdd->status & (1ul << WDOG_ACTIVE); }
// Independent of WDOG_ACTIVE, so the two tests can give different answers for one device.
static inline bool watchdog_hw_running(struct watchdog_device *wdd) { return wdd->status & (1ul << WDOG_HW_RUNNING); }
static inline void watchdog_set_nowayout(struct watchdog_device *wdd, bool nowayout) {
  // Passing false does not clear a bit that is already set.
  if (nowayout) wdd->status |= 1ul << WDOG_NO_WAY_OUT;
}
static inline void watchdog_stop_on_reboot(struct watchdog_device *wdd) { wdd->status |= 1ul << WDOG_STOP_ON_REBOOT; }
static inline void watchdog_stop_on_unregister(struct watchdog_device *wdd) {
  wdd->status |= 1ul << WDOG_STOP_ON_UNREGISTER;
}
static inline void watchdog_set_drvdata(struct watchdog_device *wdd, void *data) { wdd->driver_data = data; }
static inline void *watchdog_get_drvdata(struct watchdog_device *wdd) { return wdd->driver_data; }

// A timeout value is usable: at most 4294967 s (its ms fit 32 bits), not
// below min_timeout and, where the hardware takes it, not above max_timeout.
static inline bool watchdog_timeout_invalid(struct watchdog_device *wdd, unsigned int t) {
  // True means reject. 4294967 s is 4294967000 ms, which fits in 32 bits, while 4294968 s would
  // not. With min_timeout 1, max_timeout 60 and max_hw_heartbeat_ms 0, 61 is rejected; with a
  // nonzero max_hw_heartbeat_ms it passes. Zero passes only when min_timeout is 0.
  return t > 4294967u || t < wdd->min_timeout || (!wdd->max_hw_heartbeat_ms && wdd->max_timeout && t > wdd->max_timeout);
}

int watchdog_register_device(struct watchdog_device *wdd);
int devm_watchdog_register_device(struct device *dev, struct watchdog_device *wdd);
void watchdog_unregister_device(struct watchdog_device *wdd);
int watchdog_init_timeout(struct watchdog_device *wdd, unsigned int timeout_parm, struct device *dev);
void watchdog_set_restart_priority(struct watchdog_device *wdd, int priority);
int watchdog_set_last_hw_keepalive(struct watchdog_device *wdd, unsigned int last_ping_ms);
