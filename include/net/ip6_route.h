// IPv6 routes as packets carry them (`rt6_entry`), the flow key and the
// lookup result, the lookups that pick a route for a flow, the special
// routes of a namespace and the route operations.
#pragma once

#include "net/dst.h"
#include "net/ip6_fib.h"
#include "net/ipv6.h"
#include "nolvo/list.h"

struct inet6_device;
struct net_namespace;
struct sock;
struct skbuff;

struct rt6_entry {
  struct route_dst dst;
  struct fib6_info *from;
  u32 sernum;
  struct rt6key dst_key;
  struct rt6key src_key;
  struct in6_addr gateway;
  struct inet6_device *idev;
  u32 route_flags;
  struct list_head uncached;
  struct list_head *uncached_list;
  u16 nfheader_len;
};
static_assert(__builtin_offsetof(struct rt6_entry, dst) == 0, "a route is its route_dst");

static inline struct rt6_entry *rt6_of(struct route_dst *dst) { return (struct rt6_entry *)dst; }

// Flow key.
inline constexpr u8 FLOWI6_FLAG_KNOWN_NH = 0x02, FLOWI6_FLAG_SKIP_NH_OIF = 0x04;
struct flowi6 {
  int oif;
  int iif;
  u32 mark;
  u8 tos;
  u8 scope;
  u8 proto;
  u8 flags;
  u32 secid;
  u64 tun_id;
  u32 uid;
  struct in6_addr daddr;
  struct in6_addr saddr;
  __be32 flowlabel;
  __be32 ports;
  u32 mp_hash;
};

// Lookup flags.
inline constexpr int RT6_LOOKUP_F_IFACE = 0x01, RT6_LOOKUP_F_REACHABLE = 0x02, RT6_LOOKUP_F_HAS_SADDR = 0x04,
                     RT6_LOOKUP_F_SRCPREF_TMP = 0x08, RT6_LOOKUP_F_SRCPREF_PUBLIC = 0x10,
                     RT6_LOOKUP_F_SRCPREF_COA = 0x20, RT6_LOOKUP_F_IGNORE_LINKSTATE = 0x40,
                     RT6_LOOKUP_F_DST_NOREF = 0x80;

struct fib6_lookup_result {
  struct fib6_nh *nh;
  struct fib6_info *f6i;
  u32 fib6_flags;
  u8 fib6_type;
};

// Route table lookups used as the per-table step of the policy lookup.
typedef struct rt6_entry *(*pol_lookup_t)(struct net_namespace *net, struct fib6_table *table, struct flowi6 *fl6,
                                          const struct skbuff *skb, int flags);

// ---- route entries (allocation, copies, special routes) --------------------------------------------

struct rt6_entry *ip6_dst_alloc(struct net_namespace *net, struct net_device *dev, int flags);
void ip6_route_copy_init(struct rt6_entry *rt, const struct fib6_lookup_result *res);
struct net_device *ip6_route_copy_device(const struct fib6_lookup_result *res);
struct rt6_entry *ip6_route_create_copy(const struct fib6_lookup_result *res);
struct rt6_entry *ip6_route_cache_alloc(const struct fib6_lookup_result *res, const struct in6_addr *daddr,
                                        const struct in6_addr *saddr);
struct route_dst *ip6_route_blackhole_copy(struct net_namespace *net, struct route_dst *orig);
void rt6_uncached_add(struct rt6_entry *rt);
void rt6_uncached_del(struct rt6_entry *rt);
bool rt6_on_uncached_list(const struct rt6_entry *rt);
// The error a REJECT route of a type carries.
int ip6_rt_type_to_error(u8 type);

int ip6_noroute_input(struct skbuff *skb);
int ip6_noroute_output(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
int ip6_prohibit_input(struct skbuff *skb);
int ip6_prohibit_output(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
int ip6_policy_fail_input(struct skbuff *skb);
int ip6_policy_fail_output(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
int ip6_discard_input(struct skbuff *skb);

// The packet paths routes hand packets to.
int ip6_output_packet(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
int ip6_input(struct skbuff *skb);
int ip6_multicast_input(struct skbuff *skb);
int ip6_forward_packet(struct skbuff *skb);

// ---- lookups ---------------------------------------------------------------------------------------

struct route_dst *ip6_route_output_flags(struct net_namespace *net, const struct sock *sk, struct flowi6 *fl6,
                                         int flags);
struct route_dst *ip6_route_output_flags_noref(struct net_namespace *net, const struct sock *sk,
                                               struct flowi6 *fl6, int flags);
// Looks up and attaches (without a reference) the route of a received packet.
void ip6_route_receive(struct skbuff *skb);
struct route_dst *ip6_route_input_lookup(struct net_namespace *net, struct net_device *dev, struct flowi6 *fl6,
                                         const struct skbuff *skb, int flags);
struct route_dst *ip6_route_lookup(struct net_namespace *net, struct flowi6 *fl6, const struct skbuff *skb,
                                   int flags);
struct rt6_entry *rt6_lookup(struct net_namespace *net, const struct in6_addr *daddr, const struct in6_addr *saddr,
                             int oif, const struct skbuff *skb, int strict);
struct rt6_entry *ip6_pol_route(struct net_namespace *net, struct fib6_table *table, int oif, struct flowi6 *fl6,
                                const struct skbuff *skb, int flags);
int fib6_table_select(struct net_namespace *net, struct fib6_table *table, int oif, struct flowi6 *fl6,
                      struct fib6_lookup_result *res, int strict);
void fib6_choose_path(const struct net_namespace *net, struct fib6_lookup_result *res, struct flowi6 *fl6, int oif,
                      bool have_oif_match, const struct skbuff *skb, int strict);
u32 rt6_multipath_flow_hash(const struct net_namespace *net, const struct flowi6 *fl6, const struct skbuff *skb,
                            void *flkeys);
void rt6_multipath_set_bounds(struct fib6_info *rt);
// After a member joined or left rt's group: its bounds again, unless it has no siblings or is flushed.
void rt6_multipath_refresh_bounds(struct fib6_info *rt);
// The policy lookup: the rule list once the namespace has rules of its own, else local then main.
struct route_dst *fib6_policy_route_lookup(struct net_namespace *net, struct flowi6 *fl6, const struct skbuff *skb,
                                           int flags, pol_lookup_t lookup);
// The table result for a flow by the same order of rules (or tables); 0 or an error.
int fib6_lookup_result(struct net_namespace *net, int oif, struct flowi6 *fl6, struct fib6_lookup_result *res,
                       int flags);
struct fib_rule;
struct notifier_block;
struct netlink_extended_ack;
// True for the two rules every namespace starts with.
bool fib6_rule_default(const struct fib_rule *rule);
int fib6_rules_notifier_replay(struct net_namespace *net, struct notifier_block *nb,
                               struct netlink_extended_ack *extack);
unsigned int fib6_rules_change_seq(struct net_namespace *net);
int fib6_rules_subsys_setup(void);
void fib6_rules_subsys_teardown(void);

// ---- route operations ------------------------------------------------------------------------------

int ip6_route_gc(struct route_dst_ops *ops);
struct route_dst *ip6_route_check(struct route_dst *dst, u32 cookie);
unsigned int ip6_route_default_mss(const struct route_dst *dst);
unsigned int ip6_route_mtu(const struct route_dst *dst);
// The counted neighbour entry of next hop gw on dev (the packet's destination,
// else daddr, when gw is unspecified), created when missing; null on error.
struct neighbour *ip6_neighbour_for(const struct in6_addr *gw, struct net_device *dev, struct skbuff *skb,
                                    const void *daddr);
void ip6_route_destroy(struct route_dst *dst);

// The namespace parts of route set-up and the loopback device events.
int ip6_route_init(void);
// lo's IPv6 record exists: the special routes take it.
void ip6_route_loopback_ready(struct net_device *lo);

// ---- route configuration -----------------------------------------------------------------------------

// More route flags and the next-hop flag a request may carry in its flags.
inline constexpr u32 RTF6_UP = 0x1, RTF6_DYNAMIC = 0x10, RTF6_MODIFIED = 0x20, RTF6_PREFIX_RT = 0x80000,
                     RTF6_PREF_MASK = 0x18000000;
inline constexpr u32 RTNH6_F_ONLINK = 0x04;
constexpr u32 rtf6_pref(u32 pref) { return (pref & 3) << 27; }

// A request to add or delete a route, from a route message, the route
// ioctl or the address code.
struct ip6_route_config {
  u32 table;
  u32 metric;
  int dst_len;
  int src_len;
  int ifindex;
  u32 flags;
  u32 protocol;
  u16 type;
  u32 delete_all_nh : 1;
  u32 ignore_dev_down : 1;
  u32 nh_id;
  struct in6_addr dst;
  struct in6_addr src;
  struct in6_addr prefsrc;
  struct in6_addr gateway;
  unsigned long expires;
  const void *metrics;
  int metrics_len;
  int multipath_len;
  const void *multipath;
  struct nl_info nlinfo;
  const void *encap;
  u16 encap_type;
  bool is_fdb;
};

struct fib6_info *ip6_route_entry_create(struct ip6_route_config *cfg, gfp_t gfp,
                                         struct netlink_extended_ack *extack);
int fib6_nh_setup(struct net_namespace *net, struct fib6_nh *nh, struct ip6_route_config *cfg, gfp_t gfp,
                  struct netlink_extended_ack *extack);
void fib6_nh_teardown(struct fib6_nh *nh);
void fib6_nh_drop_routes(struct fib6_nh *nh);
int ip6_route_config_add(struct ip6_route_config *cfg, gfp_t gfp, struct netlink_extended_ack *extack);
int ip6_route_config_del(struct ip6_route_config *cfg, struct netlink_extended_ack *extack);
int ip6_route_insert_entry(struct net_namespace *net, struct fib6_info *rt);
int ip6_route_remove_entry(struct net_namespace *net, struct fib6_info *rt, bool skip_notify);
int ip6_route_remove_entry_info(struct fib6_info *rt, struct nl_info *info);

// ---- routing side of address and device events -------------------------------------------------------

// The uninserted local (or anycast) /128 entry of an address on idev.
struct fib6_info *addrconf_local_entry_alloc(struct net_namespace *net, struct inet6_device *idev,
                                             const struct in6_addr *addr, bool anycast, gfp_t gfp,
                                             struct netlink_extended_ack *extack);
struct inet6_address;
void rt6_prefsrc_remove_address(struct inet6_address *ifp);
void rt6_device_up(struct net_device *dev, u8 nh_flags);
// event: NETDEV_DOWN, NETDEV_CHANGE or NETDEV_UNREGISTER.
void rt6_device_down(struct net_device *dev, unsigned long event);
void rt6_device_disable(struct net_device *dev, unsigned long event);
void rt6_device_mtu_change(struct net_device *dev, unsigned int mtu);
// Routes on the uncached list leave dev for lo's record and the blackhole device.
void rt6_uncached_list_flush_dev(struct net_device *dev);

// ---- route messages, dumps, files and ioctls ------------------------------------------------------------

struct skbuff;
// Writes a route message for an entry (with a concrete route, destination
// and source when given); 0 or -EMSGSIZE.  For a routed multicast group
// arriving on iif the multicast routing cache fills it: then also its error,
// or 1 when the answer waits there for the routing daemon (nothing written).
int rt6_fill_message(struct net_namespace *net, struct skbuff *skb, struct fib6_info *rt, struct rt6_entry *dst,
                     const struct in6_addr *daddr, const struct in6_addr *saddr, int iif, int type, u32 portid,
                     u32 seq, unsigned int flags);
unsigned int rt6_message_size(const struct fib6_info *f6i);
// The route dump of a get-route request with the dump flag: one call fills
// skb and keeps its place in cb for the next; the length written, or an error.
struct netlink_dump_cb;
int fib6_netlink_dump(struct skbuff *skb, struct netlink_dump_cb *cb);
int fib6_netlink_dump_finish(struct netlink_dump_cb *cb);
void inet6_route_notify(int event, struct fib6_info *rt, struct nl_info *info, unsigned int nlm_flags);
// A route whose next hop changed under it: the FIB notifier's replace event
// and a new-route message with the replace flag.
void fib6_entry_replace_notify(struct net_namespace *net, struct fib6_info *rt, struct nl_info *info);
// The route ioctls 0x890B (add) and 0x890C (delete) with their 72-byte request.
int ipv6_route_ioctl_request(struct net_namespace *net, unsigned int cmd, const void *req);
int ip6_route_proc_init(struct net_namespace *net);
void ip6_route_proc_exit(struct net_namespace *net);
void ip6_route_netlink_register(void);
void ip6_route_netlink_unregister(void);
// The BPF iterator target "ipv6_route": 0 or an error.
int ip6_route_iter_register(void);
void ip6_route_iter_unregister(void);

// ---- default routers from router advertisements ------------------------------------------------------

struct fib6_info *rt6_default_router_get(struct net_namespace *net, const struct in6_addr *gw,
                                         struct net_device *dev);
struct fib6_info *rt6_default_router_add(struct net_namespace *net, const struct in6_addr *gw,
                                         struct net_device *dev, unsigned int pref);
void rt6_default_routers_purge(struct net_namespace *net);
// Looks a gateway up in one table as the configured route would reach it
// (its interface and preferred source): 0 with *res filled, -EINVAL when
// the table does not exist.
int ip6_gateway_lookup_table(struct net_namespace *net, const struct ip6_route_config *cfg, const struct in6_addr *gw,
                             u32 tbid, int flags, struct fib6_lookup_result *res);
// Removes the default routes learned from a router that stopped being one.
void rt6_clean_gateway_routes(struct net_namespace *net, const struct in6_addr *gateway);

struct sysctl_table;
// A copy of the "net/ipv6/route" settings table whose entries reach this
// namespace's values (empty for namespaces of other user namespaces), or
// nullptr when out of memory; freed with kfree.
struct sysctl_table *ipv6_route_sysctl_table_clone(struct net_namespace *net);
