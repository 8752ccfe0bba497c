// IPv6 multicast groups of devices: one record per group per device with
// its users and filter counts, loaded into the device's link-layer filter,
// and the device life-cycle operations address configuration calls.
#pragma once
#include "nolvo/in6.h"
#include "nolvo/refcount.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "nolvo/types.h"

struct inet6_device;
struct net_device;
struct skbuff;

inline constexpr unsigned int MCAST_EXCLUDE = 0, MCAST_INCLUDE = 1;
// Group flags.
inline constexpr unsigned int MAF_TIMER_RUNNING = 0x1, MAF_LAST_REPORTER = 0x2, MAF_LOADED = 0x4,
                              MAF_NOREPORT = 0x8, MAF_GSQUERY = 0x10;

struct mld_source {
  struct mld_source *next;
  struct in6_addr addr;
  unsigned long count[2];  // by mode: exclude, include
  u8 qrv_mark;
  u8 old_in;
  u8 crcount;
};

struct mld_group {
  struct in6_addr addr;
  struct inet6_device *idev;  // holds a reference
  struct mld_group *next;
  struct mld_source *sources;
  struct mld_source *deleted_sources;
  unsigned int filter_mode;
  u8 crcount;
  unsigned long filter_count[2];  // users by mode: exclude, include
  unsigned int flags;
  int users;
  refcount_t refcnt;
  spinlock_t lock;
  unsigned long cstamp, tstamp;
  struct wheel_timer timer;  // the pending report; holds a group reference while armed
};

// A user more (exclude mode) / fewer of group on dev: 0 or a negative error
// (-ENODEV without IPv6 state or on a dead device, -ENOENT not joined).
int ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *group);
int ipv6_dev_mc_dec(struct net_device *dev, const struct in6_addr *group);
int ipv6_dev_group_add(struct net_device *dev, const struct in6_addr *group, unsigned int mode);
int ipv6_dev_group_release(struct inet6_device *idev, const struct in6_addr *group);
// Whether dev wants group's packets from src (null or :: for any source).
bool ipv6_dev_group_accepts(struct net_device *dev, const struct in6_addr *group, const struct in6_addr *src);

void ipv6_mc_device_init(struct inet6_device *idev);
void ipv6_mc_device_up(struct inet6_device *idev);
void ipv6_mc_device_down(struct inet6_device *idev);
void ipv6_mc_device_remap(struct inet6_device *idev);
void ipv6_mc_device_unmap(struct inet6_device *idev);
void ipv6_mc_device_destroy(struct inet6_device *idev);
void ipv6_mc_dad_done(struct inet6_device *idev);

// Listener discovery, the message side: ICMPv6 types 130 (query) and 131 (version 1 report),
// the skb's data at the message. 0 or a negative error.
int mld_query_receive(struct skbuff *skb);
int mld_report_receive(struct skbuff *skb);

// Start-up: the per-namespace files "igmp6" and "mcfilter6"; then the device notifier.
int mld_register(void);
int mld_register_late(void);
void mld_unregister(void);
void mld_unregister_late(void);
