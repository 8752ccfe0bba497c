// IPv6 multicast groups of devices: one record per group per device with
// its users and filter counts, loaded into the device's link-layer filter,
// and the device life-cycle operations address configuration calls.
#pragma once
#include "nolvo/in6.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "nolvo/types.h"

struct inet6_device;
struct net_device;
struct net_namespace;
struct sock;
struct skbuff;

#ifndef __user
#define __user
#endif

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

// ---- socket memberships ----

// A socket's sources of one membership, grown 10 at a time.
struct ipv6_sock_source_list {
  u32 capacity;
  u32 count;
  struct rcu_entry rcu;
  struct in6_addr addrs[];
};

// One membership of a socket, charged to its option memory.
struct ipv6_sock_membership {
  struct in6_addr addr;
  int ifindex;
  unsigned int sfmode;  // MCAST_EXCLUDE or MCAST_INCLUDE
  struct ipv6_sock_membership *next;
  spinlock_t sflock;  // the source list's contents, against the receive path
  struct ipv6_sock_source_list *sflist;  // null: no sources
  struct rcu_entry rcu;
};

// A source change request: interface (0: the route's), group and source.
struct ipv6_group_source_req {
  int ifindex;
  struct in6_addr group;
  struct in6_addr source;
};

// The head of a whole filter: interface, group, mode and number of sources.
struct ipv6_group_filter {
  int ifindex;
  struct in6_addr group;
  u32 fmode;
  u32 numsrc;
};

// Each of these runs with the routing lock held (checked) and the socket lock.
int ipv6_sock_mc_join(struct sock *sk, int ifindex, const struct in6_addr *group);
int ipv6_sock_mc_join_with_mode(struct sock *sk, int ifindex, const struct in6_addr *group, unsigned int mode);
int ipv6_sock_mc_drop(struct sock *sk, int ifindex, const struct in6_addr *group);
// Drops every membership; the first takes the routing lock when there is any.
void ipv6_sock_mc_leave_all(struct sock *sk);
void ipv6_sock_mc_leave_all_locked(struct sock *sk);
int ipv6_sock_source_change(bool add, unsigned int mode, struct sock *sk, const struct ipv6_group_source_req *req);
int ipv6_sock_filter_set(struct sock *sk, const struct ipv6_group_filter *gf, const struct in6_addr *srcs);
// Fills gf's mode and number and copies up to its number of 128-byte socket addresses to usrcs.
int ipv6_sock_filter_get(struct sock *sk, struct ipv6_group_filter *gf, void __user *usrcs);
// Whether the socket takes group's packets from src; safe from the receive path.
bool ipv6_sock_mc_accepts(const struct sock *sk, const struct in6_addr *group, const struct in6_addr *src);
// The IPv6 state of the device for group (by index, or with 0 the route's) with its lock held, which
// the caller releases; null when missing or dead.
struct inet6_device *ipv6_mc_device_for_group(struct net_namespace *net, const struct in6_addr *group,
                                              int ifindex);
