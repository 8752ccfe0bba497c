// A device's IPv4 state: its address list, its settings block, and the
// address operations the request interfaces and the routing code call.
#pragma once

#include "net/netdevice.h"
#include "nolvo/notifier.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "nolvo/types.h"

struct net_namespace;
struct neigh_parms;
struct nlmsghdr;
struct netlink_extended_ack;

inline constexpr unsigned int IPV4_DEVCONF_MAX = 32;
// Setting numbers (1-based) the address layer reads.
inline constexpr unsigned int IPV4_DEVCONF_FORWARDING = 1;
inline constexpr unsigned int IPV4_DEVCONF_DISABLE_XFRM = 15;
inline constexpr unsigned int IPV4_DEVCONF_DISABLE_POLICY = 16;
inline constexpr unsigned int IPV4_DEVCONF_PROMOTE_SECONDARIES = 20;
inline constexpr unsigned int IPV4_DEVCONF_ARP_NOTIFY = 22;
inline constexpr unsigned int IPV4_DEVCONF_ROUTE_LOCALNET = 26;

struct ipv4_device_settings {
  void *sysctl;
  int data[IPV4_DEVCONF_MAX];
  u32 state;  // bit i-1: setting i was written on this block
};

static inline int ipv4_setting(const struct ipv4_device_settings *s, unsigned int i) { return s->data[i - 1]; }
static inline void ipv4_setting_set(struct ipv4_device_settings *s, unsigned int i, int v) {
  s->data[i - 1] = v;
  s->state |= 1u << (i - 1);
}

struct in_address;
struct ip_mc_group;

struct in_device {
  struct net_device *dev;
  refcount_t refcnt;
  int dead;
  struct in_address *ifa_list;
  // The joined multicast groups and the IGMP state of the device.
  struct ip_mc_group *mc_groups;
  struct ip_mc_group **mc_group_hash;  // 512 buckets once the fourth group is joined
  int mc_group_count;
  struct ip_mc_group *mc_deleted;      // left groups with IGMPv3 records still to send
  spinlock_t mc_deleted_lock;
  unsigned long v1_querier_until, v2_querier_until;
  unsigned long query_max_delay, query_interval, query_response_interval;
  u8 robustness;
  u8 general_query_pending;
  u32 change_reports_left;
  struct wheel_timer general_query_timer, change_report_timer;
  struct neigh_parms *arp_parms;
  struct ipv4_device_settings cnf;
  struct rcu_entry rcu;
};

// Address flags.
inline constexpr u32 IFA_F_SECONDARY = 0x01;
inline constexpr u32 IFA_F_DEPRECATED = 0x20;
inline constexpr u32 IFA_F_PERMANENT = 0x80;
inline constexpr u32 IFA_F_MCAUTOJOIN = 0x400;
inline constexpr u32 IFA_F_IPV6_ONLY = 0x95e;
inline constexpr u32 INFINITY_LIFE_TIME = 0xffffffffu;
// The longest finite lifetime in seconds: 0x7fffffff ticks.
inline constexpr u32 ADDRCONF_TIMEOUT_MAX = 0x7fffffffu / 100;

// Route scopes.
inline constexpr u8 RT_SCOPE_UNIVERSE = 0;
inline constexpr u8 RT_SCOPE_SITE = 200;
inline constexpr u8 RT_SCOPE_LINK = 253;
inline constexpr u8 RT_SCOPE_HOST = 254;
inline constexpr u8 RT_SCOPE_NOWHERE = 255;

struct in_address {
  struct hlist_node hash;
  struct in_address *ifa_next;
  struct in_device *ifa_dev;
  struct rcu_entry rcu;
  __be32 ifa_local;
  __be32 ifa_address;
  __be32 ifa_mask;
  u32 ifa_rt_priority;
  __be32 ifa_broadcast;
  u8 ifa_scope;
  u8 ifa_prefixlen;
  u32 ifa_flags;
  char ifa_label[16];
  u32 ifa_valid_lft;
  u32 ifa_preferred_lft;
  unsigned long ifa_cstamp;
  unsigned long ifa_tstamp;
};

// What the validator chain gets for a new address.
struct address_validator_info {
  __be32 ivi_addr;
  struct in_device *ivi_dev;
  struct netlink_extended_ack *extack;
};

// X in the subnet of `a`.
static inline bool inet_ifa_match(__be32 x, const struct in_address *a) {
  return !((x ^ a->ifa_address) & a->ifa_mask);
}
// The netmask of a prefix length, in network order.
static inline __be32 inet_make_mask(int logmask) {
  return logmask ? __builtin_bswap32(~((1u << (32 - logmask)) - 1)) : 0;
}

static inline struct in_device *__in_dev_get_rtnl(const struct net_device *dev) {
  return (struct in_device *)dev->ip_ptr;
}
static inline void in_dev_hold(struct in_device *in_dev) { refcount_inc(&in_dev->refcnt); }
void in_dev_finish_destroy(struct in_device *idev);
static inline void in_dev_put(struct in_device *in_dev) {
  if (refcount_dec_and_test(&in_dev->refcnt)) in_dev_finish_destroy(in_dev);
}

struct in_device *inetdev_by_index(struct net_namespace *net, int ifindex);
struct in_device *in_dev_get(const struct net_device *dev);
__be32 inet_select_addr(const struct net_device *dev, __be32 dst, int scope);
__be32 inet_confirm_addr(struct net_namespace *net, struct in_device *in_dev, __be32 dst, __be32 local, int scope);
struct net_device *__ip_dev_find(struct net_namespace *net, __be32 addr, bool devref);

int register_inetaddr_notifier(struct notifier_block *nb);
int unregister_inetaddr_notifier(struct notifier_block *nb);
int register_inetaddr_validator_notifier(struct notifier_block *nb);
int unregister_inetaddr_validator_notifier(struct notifier_block *nb);

struct in_address *inet_alloc_address(struct in_device *in_dev);
void set_address_lifetime(struct in_address *ifa, u32 valid_lft, u32 prefered_lft);
int insert_address(struct in_address *ifa, struct nlmsghdr *nlh, u32 portid, struct netlink_extended_ack *extack);
void delete_address(struct in_device *in_dev, struct in_address **ifap, int destroy, struct nlmsghdr *nlh,
                    u32 portid);
int address_on_link(struct in_device *in_dev, __be32 a, __be32 b);
struct in_address *address_by_prefix(struct in_device *in_dev, __be32 prefix, __be32 mask);
struct in_address *address_hash_lookup(struct net_namespace *net, __be32 local);
void notify_address(int event, struct in_address *ifa, struct nlmsghdr *nlh, u32 portid);
struct in_device *in_device_create(struct net_device *dev);
// Runs the lifetime worker once, now (for tests).
void address_lifetime_run(void);
// Runs it again at once, from the workqueue.
void address_lifetime_requeue(void);
