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
inline constexpr u32 IF6_RS_SENT = 0x10, IF6_RA_RCVD = 0x20, IF6_RA_MANAGED = 0x40, IF6_RA_OTHERCONF = 0x80,
                    IF6_READY = 0x80000000;

inline constexpr unsigned int IPV6_STATS_MAX = 37, ICMP6_STATS_MAX = 6, ICMP6MSG_STATS_MAX = 512;

struct mld_group;
struct proc_dir_entry;
struct neigh_tunables;

struct inet6_device {
  struct net_device *dev;
  struct list_head addr_list;
  struct {
    struct mld_group *list;       // newest first
    struct mld_group *tomb_list;  // withdrawn groups still to be reported
    spinlock_t lock;
    u8 robustness;
    unsigned long v1_seen;        // jiffies until which a version 1 querier counts
    unsigned long qi, qri, maxdelay;
    u8 gq_running;  // a general query waits for its answer
    u8 ifc_count;   // state-change reports still to send
    u8 dad_count;   // initial reports still to send after address detection
    struct wheel_timer gq_timer, ifc_timer, dad_timer;  // each holds a device reference while armed
  } mc;  // multicast listener state
  void *anycast_list;
  spinlock_t lock;
  refcount_t refcnt;
  u32 if_flags;
  int dead;
  u32 desync_factor;
  struct list_head tempaddr_list;
  u8 token[16];
  struct neigh_tunables *nd_parms;
  struct ipv6_device_config cnf;
  struct {
    u64 *ipv6;
    unsigned long *icmpv6;
    unsigned long *icmpv6msg;
  } stats;
  struct proc_dir_entry *stats_file;  // its file in /proc/net/dev_snmp6, or null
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

// The device's counter file in /proc/net/dev_snmp6 (named after the device): 0 or a negative error.
int snmp6_dev_file_add(struct inet6_device *idev);
int snmp6_dev_file_remove(struct inet6_device *idev);
struct inet6_device *inet6_device_create(struct net_device *dev);
// The device's record, made when missing (the making's error pointer when it fails).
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
// An identifier copied from the device's first usable link-local address; 0 or -1.
int ipv6_interface_id_inherit(u8 *id, struct inet6_device *idev);

// ---- addresses --------------------------------------------------------------------------------------

#include "nolvo/in6.h"
#include "nolvo/workqueue.h"

struct fib6_info;
struct netlink_extended_ack;

// Address flags (also carried by address messages).
inline constexpr u32 IFA6_F_TEMPORARY = 0x001, IFA6_F_NODAD = 0x002, IFA6_F_OPTIMISTIC = 0x004,
                     IFA6_F_DADFAILED = 0x008, IFA6_F_HOMEADDRESS = 0x010, IFA6_F_DEPRECATED = 0x020,
                     IFA6_F_TENTATIVE = 0x040, IFA6_F_PERMANENT = 0x080, IFA6_F_MANAGETEMPADDR = 0x100,
                     IFA6_F_NOPREFIXROUTE = 0x200, IFA6_F_MCAUTOJOIN = 0x400, IFA6_F_STABLE_PRIVACY = 0x800;
// Address states.
inline constexpr int INET6_IFADDR_STATE_PREDAD = 0, INET6_IFADDR_STATE_DAD = 1, INET6_IFADDR_STATE_POSTDAD = 2,
                     INET6_IFADDR_STATE_ERRDAD = 3, INET6_IFADDR_STATE_DEAD = 4;
inline constexpr u32 IN6_INFINITY_LIFE_TIME = 0xffffffff;
inline constexpr unsigned int IN6_ADDR_HSIZE = 256;

struct inet6_address {
  struct in6_addr addr;
  u32 prefix_len;
  u32 rt_priority;
  u32 valid_lft;
  u32 prefered_lft;
  refcount_t refcnt;
  spinlock_t lock;
  int state;
  u32 flags;
  u8 dad_probes;
  u8 stable_privacy_retry;
  u16 scope;
  u64 dad_nonce;
  unsigned long cstamp;
  unsigned long tstamp;
  struct delayed_work_item dad_work;
  struct inet6_device *idev;
  struct fib6_info *rt;
  struct hlist_node addr_lst;
  struct list_head if_list;
  struct list_head if_list_aux;
  struct list_head tmp_list;
  struct inet6_address *ifpub;
  int regen_count;
  bool tokenized;
  struct rcu_entry rcu;
  struct in6_addr peer_addr;
};

struct inet6_address_config {
  const struct in6_addr *pfx;
  const struct in6_addr *peer_pfx;
  u32 plen;
  u32 rt_priority;
  u32 ifa_flags;
  u32 preferred_lft;
  u32 valid_lft;
  u16 scope;
};

struct inet6_address *inet6_address_create(struct inet6_device *idev, struct inet6_address_config *cfg,
                                           bool can_block, struct netlink_extended_ack *extack);
void inet6_address_delete(struct inet6_address *ifp);
void inet6_address_free(struct inet6_address *ifp);
static inline void inet6_address_hold(struct inet6_address *ifp) { refcount_inc(&ifp->refcnt); }
static inline void inet6_address_put(struct inet6_address *ifp) {
  if (refcount_dec_and_test(&ifp->refcnt)) inet6_address_free(ifp);
}
// event: 0 update, 20 new, 21 delete.
void inet6_address_notify(int event, struct inet6_address *ifp);
void addrconf_host_address_add(struct inet6_device *idev, const struct in6_addr *addr, int plen, int scope);
void addrconf_prefix_route_add(const struct in6_addr *pfx, int plen, u32 metric, struct net_device *dev,
                               unsigned long expires, u32 flags, gfp_t gfp);
void addrconf_multicast_route_add(struct net_device *dev);
struct fib6_info *addrconf_prefix_route_find(const struct in6_addr *pfx, int plen, const struct net_device *dev,
                                             u32 flags, u32 noflags, bool no_gw);
void addrconf_prefix_route_cleanup(struct inet6_address *ifp, unsigned long expires, bool del_rt, bool del_peer);
// What becomes of the prefix route of ifp when ifp no longer keeps it: kept by
// another address of the prefix, to expire at *expires (a tick count), or removed.
// The device record's lock held.
enum class addrconf_prefix_fate { keep, expire, remove };
addrconf_prefix_fate addrconf_prefix_route_fate(struct inet6_address *ifp, unsigned long *expires);
int addrconf_prefix_route_update(struct inet6_address *ifp, unsigned long expires, u32 flags, bool modify_peer);
void addrconf_permanent_addresses_restore(struct net_namespace *net, struct net_device *dev);
void addrconf_solicited_join(struct net_device *dev, const struct in6_addr *addr);
void addrconf_solicited_leave(struct inet6_device *idev, const struct in6_addr *addr);
void addrconf_anycast_prefix_join(struct inet6_address *ifp);
void addrconf_anycast_prefix_leave(struct inet6_address *ifp);
// The address-hash bucket of an address in a namespace.
unsigned int inet6_addr_hash(const struct net_namespace *net, const struct in6_addr *addr);
// Takes every address of the device away (or, with keep, keeps permanent
// global ones without their host routes).
void addrconf_addresses_down(struct inet6_device *idev, bool unregister, bool keep);
// The address hash table (under RCU; changed under addrconf_hash_lock).
extern struct hlist_head inet6_addr_lst[IN6_ADDR_HSIZE];
// The "ipv6_addrconf" queue: detection steps and the lifetime check.
extern struct workqueue *addrconf_wq;

// Duplicate address detection.  Starting (routing lock held) runs the first
// step at once, so an address that needs no probes is usable on return;
// launching puts the address back before detection and queues that step.
void addrconf_dad_start(struct inet6_address *ifp);
// Temporary addresses: one more from the public address ifp (0, or -1 when none was made), and the
// lifetimes of ifp's temporary ones kept within the given ones (and a first one made when asked).
int ipv6_create_tempaddr(struct inet6_address *ifp, bool can_block);
// Seconds before deprecation at which a temporary address is replaced.
u32 ipv6_temp_regen_advance(const struct inet6_device *idev);
void ipv6_temp_addresses_update(struct inet6_device *idev, struct inet6_address *ifp, u32 valid_lft,
                                u32 prefered_lft, bool create, unsigned long now);
void addrconf_dad_launch(struct inet6_address *ifp);
// Queues the address's next step after delay ticks (one reference while pending).
void addrconf_dad_schedule(struct inet6_address *ifp, unsigned long delay);
// The work item of every address.
struct work_item;
void addrconf_dad_work(struct work_item *w);
// Detection again for the device's addresses: all of them with restart,
// else those still tentative in detection.
void addrconf_dad_restart_all(struct inet6_device *idev, bool restart);
// Neighbour discovery found another node using ifp while it was being
// checked (skb is the message that told); takes over the caller's reference.
void addrconf_dad_conflict(struct skbuff *skb, struct inet6_address *ifp);

// Router solicitation: the record's timer, stopped (with its reference)
// when the device goes down; a new round of solicitations from a usable
// link-local address (none without one).
void addrconf_rs_timer_init(struct inet6_device *idev);
void addrconf_rs_timer_stop(struct inet6_device *idev);
void addrconf_rs_restart(struct inet6_device *idev, u32 banned_flags);

// Applies one prefix-information option of a router advertisement on dev
// (opt is len bytes; sllao: the advertisement carried a source link-layer option).
void addrconf_prefix_option_receive(struct net_device *dev, const u8 *opt, int len, bool sllao);
struct prefix_info;
// Creates or refreshes the address a prefix option configures: 0, or -1
// when it cannot be made.
int addrconf_prefix_rcv_add_addr(struct net_namespace *net, struct net_device *dev, const struct prefix_info *pinfo,
                                 struct inet6_device *in6_dev, const struct in6_addr *addr, int addr_type,
                                 u32 addr_flags, bool sllao, bool tokenized, u32 valid_lft, u32 prefered_lft);
// Deprecates and deletes addresses whose lifetimes ran out (routing lock
// held) and schedules itself again; the kick queues it at once.
void addrconf_lifetime_check(void);
void addrconf_lifetime_kick(void);
void addrconf_autoconf_init(void);
void addrconf_autoconf_exit(void);

// Link-local addresses.
void addrconf_link_local_generate(struct inet6_device *idev, bool prefix_route);
void addrconf_add_linklocal(struct inet6_device *idev, const struct in6_addr *addr, u32 flags);

// Address lookups.
bool ipv6_chk_addr_and_flags(struct net_namespace *net, const struct in6_addr *addr, const struct net_device *dev,
                             bool skip_dev_check, int strict, u32 banned_flags);
struct net_device *ipv6_dev_find(struct net_namespace *net, const struct in6_addr *addr, struct net_device *dev);
struct inet6_address *ipv6_address_get(struct net_namespace *net, const struct in6_addr *addr,
                                       struct net_device *dev, int strict);

// Source selection: the best local address towards daddr (prefs: bit 0
// temporary, bit 1 public); 0 or -EADDRNOTAVAIL.
int ipv6_dev_get_saddr(struct net_namespace *net, const struct net_device *dst_dev, const struct in6_addr *daddr,
                       unsigned int prefs, struct in6_addr *saddr);
bool ipv6_chk_prefix(const struct in6_addr *addr, struct net_device *dev);
bool ipv6_chk_custom_prefix(const struct in6_addr *addr, unsigned int prefix_len, struct net_device *dev);
int ipv6_link_local_lookup(struct net_device *dev, struct in6_addr *addr, u32 banned_flags);
int __ipv6_link_local_lookup(struct inet6_device *idev, struct in6_addr *addr, u32 banned_flags);
// 1 when a segment list passes through this host twice with others between.
int ipv6_srh_loop_check(struct net_namespace *net, const struct in6_addr *segs, int count);

// Address requests and messages.
#ifndef __user
#define __user
#endif
struct skbuff;
int inet6_address_add(struct net_namespace *net, int ifindex, struct inet6_address_config *cfg,
                      struct netlink_extended_ack *extack);
int inet6_address_modify(struct inet6_address *ifp, struct inet6_address_config *cfg);
int inet6_address_del(struct net_namespace *net, int ifindex, u32 ifa_flags, const struct in6_addr *pfx,
                      unsigned int plen);
int inet6_address_fill(struct skbuff *skb, struct inet6_address *ifa, u32 portid, u32 seq, int event,
                       unsigned int flags, int netnsid);
// A time stamp in ticks as address and link messages report it: hundredths of a second since boot.
u32 addrconf_report_time(unsigned long t);
// Sends an address message (20 new, 21 delete) to the IPv6 address group.
void inet6_address_message_notify(int event, struct inet6_address *ifa);
int addrconf_ioctl_add(struct net_namespace *net, const void __user *arg);
int addrconf_ioctl_del(struct net_namespace *net, const void __user *arg);
int addrconf_ioctl_set_tunnel_destination(struct net_namespace *net, const void __user *arg);
void addrconf_netlink_register(void);
void addrconf_netlink_unregister(void);

// Settings directories "net/ipv6/conf/%s" and netconf messages.
int addrconf_sysctl_device_register(struct inet6_device *idev);
void addrconf_sysctl_device_unregister(struct inet6_device *idev);
int addrconf_sysctl_net_register(struct net_namespace *net);
void addrconf_sysctl_net_unregister(struct net_namespace *net);
// type: a netconf attribute number, or -1 for all values; ifindex -1 "all", -2 "default".
void inet6_netconf_notify(struct net_namespace *net, int event, int type, int ifindex,
                          const struct ipv6_device_config *cnf);
// The prefix option of a router advertisement (wire format).
struct prefix_info {
  u8 type, length, prefix_len;
  u8 flags;  // 0x80 on-link, 0x40 autonomous (address configuration)
  u32 valid;      // network order, seconds
  u32 preferred;  // network order, seconds
  u32 reserved;
  struct in6_addr prefix;
};
static_assert(sizeof(struct prefix_info) == 32, "wire format");
inline constexpr u8 PREFIX_INFO_ONLINK = 0x80, PREFIX_INFO_AUTOCONF = 0x40;
// Prefix messages (type 52, group 18): one for a prefix option learned on
// the device; the fill gives 0 or -EMSGSIZE.
int inet6_prefix_fill(struct skbuff *skb, struct inet6_device *idev, const struct prefix_info *pinfo, u32 port,
                      u32 seq, int event, unsigned int flags);
void inet6_prefix_notify(int event, struct inet6_device *idev, const struct prefix_info *pinfo);
// Processes an "up" event for the device, as the device notifier would.
void addrconf_device_event_up(struct net_device *dev);
// The namespace's "if_inet6" file.
int if_inet6_net_setup(struct net_namespace *net);
void if_inet6_net_teardown(struct net_namespace *net);

// Link messages of family 10 and the IPv6 part of every link message.
void inet6_link_notify(struct inet6_device *idev);
void addrconf_link_register(void);
void addrconf_link_unregister(void);
