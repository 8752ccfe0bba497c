// Per-device IPv6 state: the `inet6_device` every IPv6-capable network
// device carries, its configuration values (also kept per namespace as
// "all" and "default"), its lifetime and the device events that create,
// update and take it down.
#pragma once

#include "nolvo/list.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "nolvo/types.h"

struct net_device;
struct net_namespace;
struct neigh_parms;
struct sysctl_table_header;

inline constexpr unsigned int IPV6_MIN_MTU = 1280;

struct ipv6_device_config {
  int forwarding;
  int hop_limit;
  int mtu;
  int accept_ra;
  int accept_redirects;
  int autoconf;
  int dad_transmits;
  int router_solicitations;
  int router_solicitation_interval;
  int router_solicitation_max_interval;
  int router_solicitation_delay;
  int force_mld_version;
  int mldv1_unsolicited_report_interval;
  int mldv2_unsolicited_report_interval;
  int use_tempaddr;
  int temp_valid_lft;
  int temp_prefered_lft;
  int regen_max_retry;
  int max_desync_factor;
  int max_addresses;
  int accept_ra_defrtr;
  int accept_ra_min_hop_limit;
  int accept_ra_pinfo;
  int ignore_routes_with_linkdown;
  int proxy_ndp;
  int accept_source_route;
  int accept_ra_from_local;
  int mc_forwarding;
  int disable_ipv6;
  int drop_unicast_in_l2_multicast;
  int accept_dad;
  int force_tllao;
  int ndisc_notify;
  int suppress_frag_ndisc;
  int accept_ra_mtu;
  int drop_unsolicited_na;
  struct {
    u8 initialized;
    u8 secret[16];
  } stable_secret;
  int use_oif_addrs_only;
  int keep_addr_on_down;
  int seg6_enabled;
  int enhanced_dad;
  int addr_gen_mode;
  int disable_policy;
  int ndisc_tclass;
  int rpl_seg_enabled;
  struct sysctl_table_header *sysctl_header;
};

// The start values of the first namespace's "all" and "default" copies.
void ipv6_device_config_defaults(struct ipv6_device_config *c, bool is_default);

// Interface flags.
inline constexpr u32 IF6_RS_SENT = 0x10, IF6_RA_RCVD = 0x20, IF6_READY = 0x80000000;

inline constexpr unsigned int IPV6_STATS_MAX = 37, ICMP6_STATS_MAX = 6, ICMP6MSG_STATS_MAX = 512;

struct inet6_device {
  struct net_device *dev;
  struct list_head addr_list;
  struct {
    void *list;
    void *tomb_list;
    spinlock_t lock;
    u8 robustness;
  } mc;  // multicast listener state
  void *anycast_list;
  spinlock_t lock;
  refcount_t refcnt;
  u32 if_flags;
  int dead;
  u32 desync_factor;
  struct list_head tempaddr_list;
  u8 token[16];
  struct neigh_parms *nd_parms;
  struct ipv6_device_config cnf;
  struct {
    u64 *ipv6;
    unsigned long *icmpv6;
    unsigned long *icmpv6msg;
  } stats;
  struct wheel_timer rs_timer;
  int rs_interval;
  u8 rs_probes;
  unsigned long tstamp;
  struct rcu_entry rcu;
};

// The device's IPv6 state under RCU (no reference), or null.
static inline struct inet6_device *__in6_dev_get(const struct net_device *dev);
struct inet6_device *in6_dev_get(const struct net_device *dev);  // with a reference
struct inet6_device *inet6_device_hold_get(const struct net_device *dev);
static inline void in6_dev_hold(struct inet6_device *idev) { refcount_inc(&idev->refcnt); }
void in6_dev_finish_destroy(struct inet6_device *idev);
static inline void inet6_device_put(struct inet6_device *idev) {
  if (refcount_dec_and_test(&idev->refcnt)) in6_dev_finish_destroy(idev);
}
static inline void in6_dev_put(struct inet6_device *idev) { inet6_device_put(idev); }

struct inet6_device *inet6_device_create(struct net_device *dev);
struct inet6_device *inet6_device_find_or_create(struct net_device *dev);
struct inet6_device *inet6_device_prepare(struct net_device *dev);
void addrconf_device_configure(struct net_device *dev);
int addrconf_device_down(struct net_device *dev, bool unregister);
int addrconf_module_init(void);
void addrconf_module_exit(void);

// Whether the device's link is ready for address probes and solicitations.
bool addrconf_link_ready(const struct net_device *dev);

#include "net/netdevice.h"
static inline struct inet6_device *__in6_dev_get(const struct net_device *dev) {
  return (struct inet6_device *)rcu_dereference(dev->ip6_ptr);
}

// Address labels, per namespace: the label of the first entry (longest
// prefix first) matching the address, its kind and the interface, or
// IPV6_LABEL_NONE.
inline constexpr u32 IPV6_LABEL_NONE = 0xffffffff;
u32 ipv6_label_lookup(struct net_namespace *net, const struct in6_addr *addr, int type, int ifindex);
int ipv6_label_add(struct net_namespace *net, const struct in6_addr *prefix, int plen, int ifindex, u32 label,
                   bool replace);
int ipv6_label_del(struct net_namespace *net, const struct in6_addr *prefix, int plen, int ifindex);
u32 ipv6_label_seq(struct net_namespace *net);
// Calls fn for every entry in table order; its first non-zero result ends the
// walk and is returned, else the number of entries.
int ipv6_label_table_walk(struct net_namespace *net, int (*fn)(void *arg, const struct in6_addr *prefix, int plen,
                                                               int ifindex, u32 label),
                          void *arg);
int ipv6_label_init(void);
void ipv6_label_cleanup(void);

// Interface identifiers: 8 bytes for bytes 8..15 of an address; 0 or -1.
int ipv6_interface_id_from_hw(u8 *id, const struct net_device *dev);
int ipv6_interface_id_from_ipv4(u8 *id, __be32 addr);
// Writes a stable-privacy identifier into bytes 8..15 of addr, keyed by the
// device's (else the namespace default's) stable secret; -1 without one.
int ipv6_stable_interface_id(struct in6_addr *addr, u8 dad_count, const struct inet6_device *idev);
