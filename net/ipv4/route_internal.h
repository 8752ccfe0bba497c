// Shared by the IPv4 routing, receive and send code: the per-namespace
// routing state, the device settings as routing reads them, and the table
// lookup as it stands without policy rules.
#pragma once

#include "af_inet_internal.h"
#include "net/inetdevice.h"
#include "net/ip_fib.h"
#include "net/route.h"
#include "nolvo/atomic.h"
#include "nolvo/siphash.h"

struct sysctl_table_header;
struct inet_peer_base;

// Device setting numbers (1-based, as the settings files order them by index).
enum ipv4_setting_index : unsigned int {
  DEVCONF_FORWARDING = 1, DEVCONF_MC_FORWARDING = 2, DEVCONF_PROXY_ARP = 3, DEVCONF_ACCEPT_REDIRECTS = 4,
  DEVCONF_SECURE_REDIRECTS = 5, DEVCONF_SEND_REDIRECTS = 6, DEVCONF_SHARED_MEDIA = 7, DEVCONF_RP_FILTER = 8,
  DEVCONF_ACCEPT_SOURCE_ROUTE = 9, DEVCONF_BOOTP_RELAY = 10, DEVCONF_LOG_MARTIANS = 11, DEVCONF_TAG = 12,
  DEVCONF_ARP_FILTER = 13, DEVCONF_MEDIUM_ID = 14, DEVCONF_DISABLE_XFRM = 15, DEVCONF_DISABLE_POLICY = 16,
  DEVCONF_FORCE_IGMP_VERSION = 17, DEVCONF_ARP_ANNOUNCE = 18, DEVCONF_ARP_IGNORE = 19,
  DEVCONF_PROMOTE_SECONDARIES = 20, DEVCONF_ARP_ACCEPT = 21, DEVCONF_ARP_NOTIFY = 22, DEVCONF_ACCEPT_LOCAL = 23,
  DEVCONF_SRC_VALID_MARK = 24, DEVCONF_PROXY_ARP_PVLAN = 25, DEVCONF_ROUTE_LOCALNET = 26,
  DEVCONF_IGMPV2_INTERVAL = 27, DEVCONF_IGMPV3_INTERVAL = 28, DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN = 29,
  DEVCONF_DROP_UNICAST_IN_L2_MULTICAST = 30, DEVCONF_DROP_GRATUITOUS_ARP = 31, DEVCONF_BC_FORWARDING = 32,
};

// The routing state of a namespace.
struct ipv4_route_net {
  atomic_t rt_genid;
  atomic_t fnhe_genid;
  atomic_t dev_addr_genid;
  siphash_key_t ip_id_key;
  struct inet_peer_base *peers;
  struct sysctl_table_header *flush_header;
  struct sysctl_table *flush_table;
};
struct ipv4_route_net *ipv4_route_net_of(struct net_namespace *net);
// The IPv4 route entries in existence.
s64 ipv4_route_entries(void);
// The garbage-collection threshold of IPv4 route entries (the "gc_thresh" setting).
unsigned int *ipv4_route_gc_thresh(void);

static inline struct ipv4_device_settings *devconf_all(struct net_namespace *net) {
  return &inet_net_defaults(net)->devconf_all;
}
// A setting that is on when the "all" block or the device's block has it.
static inline bool in_dev_any(const struct in_device *in_dev, unsigned int i) {
  return ipv4_setting(devconf_all(dev_net(in_dev->dev)), i) || ipv4_setting(&in_dev->cnf, i);
}
// A setting that is on only when both have it.
static inline bool in_dev_both(const struct in_device *in_dev, unsigned int i) {
  return ipv4_setting(devconf_all(dev_net(in_dev->dev)), i) && ipv4_setting(&in_dev->cnf, i);
}
static inline bool in_dev_forwarding(const struct in_device *in_dev) {
  return ipv4_setting(&in_dev->cnf, DEVCONF_FORWARDING) != 0;
}

// The lookup through the policy rules once the namespace has its own, else in main, then default
// (-EAGAIN and a missing table: -ENETUNREACH).
int fib_lookup(struct net_namespace *net, const struct fib_flow_key *fl, struct fib_lookup_result *res, int flags);

// Address-class helpers on network-order addresses.
static inline u32 host_of(__be32 a) { return __builtin_bswap32(a); }
static inline bool ipv4_is_multicast(__be32 a) { return (host_of(a) & 0xf0000000u) == 0xe0000000u; }
static inline bool ipv4_is_lbcast(__be32 a) { return a == 0xffffffffu; }
static inline bool ipv4_is_zeronet(__be32 a) { return (host_of(a) & 0xff000000u) == 0; }
static inline bool ipv4_is_loopback(__be32 a) { return (host_of(a) & 0xff000000u) == 0x7f000000u; }
static inline bool ipv4_is_local_multicast(__be32 a) { return (host_of(a) & 0xffffff00u) == 0xe0000000u; }
constexpr __be32 ipv4_addr(u32 a, u32 b, u32 c, u32 d) { return __builtin_bswap32((a << 24) | (b << 16) | (c << 8) | d); }

// Counts of the statistics of a namespace from this code.
static inline u64 *ip_mib(struct net_namespace *net) { return inet_net_defaults(net)->mib.ip; }
static inline void ext_stats_inc(struct net_namespace *net, unsigned int field) {
  inet_net_defaults(net)->mib.ext[field]++;
}
inline constexpr unsigned int TCPEXT_IPRPFILTER = 72;

// The route of a local delivery that was looped back from output.
int ipv4_multicast_output(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
// The peers of a namespace.
struct inet_peer_base *inet_peer_base_of(struct net_namespace *net);
// The "error_cost" and "error_burst" route settings, in ticks.
int ipv4_route_error_cost(void);
int ipv4_route_min_adv_mss(void);  // "min_adv_mss": the smallest advertised MSS
int ipv4_route_error_burst(void);
// The route messages of input and output routes (route get replies): 0, 1 when the reply of a multicast
// group waits for the routing daemon (it is sent later), or a negative error.
int ip_route_fill_info(struct net_namespace *net, __be32 dst, __be32 src, struct ipv4_route *rt, u32 table_id,
                       const struct ipv4_flow_key *fl, struct skbuff *skb, u32 portid, u32 seq, unsigned int flags);
int ip_route_input_by_type(struct skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
                           struct fib_lookup_result *res);
// The table lookup key of an output flow: its addresses, type of service
// (routing bits), interfaces, mark, owner, protocol, ports and tunnel key.
struct fib_flow_key fib_flow_key_of(const struct ipv4_flow_key *fl);
struct ipv4_route *ip_route_output_resolve(struct net_namespace *net, struct ipv4_flow_key *fl,
                                           struct fib_lookup_result *res, const struct skbuff *skb);

// Header options: the parser (the offending byte's offset in the top byte of
// *info on -22), the receive step, and the record of a socket's option bytes.
int __ip_options_compile(struct net_namespace *net, struct ip_option_info *opt, struct skbuff *skb, u32 *info);
int ip_options_compile(struct net_namespace *net, struct ip_option_info *opt, struct skbuff *skb);
int ip_options_rcv(struct skbuff *skb, struct net_device *dev);
struct ip_option_info *ip_options_from_bytes(struct net_namespace *net, const void *data, int optlen);
void ip_options_write(struct skbuff *skb, const struct ip_option_info *opt, __be32 daddr, struct ipv4_route *rt,
                      bool is_frag);
void ip_options_for_fragment(struct skbuff *skb);
int ip_options_reply(struct net_namespace *net, struct ip_option_info *reply, struct skbuff *skb,
                     const struct ip_option_info *sopt);
void ip_options_restore(struct ip_option_info *opt);

// Sending: the link-layer room a device needs, the MTU a packet is sized
// against, the TTL of a socket's packets, the "don't fragment" rule of its
// path MTU mode, and the identification of its packets.
struct inet_sock;
unsigned int ip_link_reserve(const struct net_device *dev);
unsigned int ip_packet_route_mtu(const struct skbuff *skb);
int ip_select_ttl(const struct inet_sock *inet, const struct route_dst *dst);
bool ip_dont_fragment(const struct inet_sock *inet, const struct route_dst *dst);
void ip_select_ident_for_socket(struct net_namespace *net, struct skbuff *skb, struct sock *sk, int segs);
int ip_options_from_user(struct net_namespace *net, struct ip_option_info **slot, const void *src, int optlen,
                         bool kernel);

// Forwarding: the input of forwarding routes (0 handed on, 1 dropped), its
// forward-hook continuation, the options a forwarded packet updates, the
// router-alert sockets that may take it (1 taken), the redirect it may cause,
// and the rate-limited warning about aggregated packets.
int ipv4_forward_packet(struct skbuff *skb);
int ipv4_forward_finish(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
void ip_forward_options(struct skbuff *skb);
int ip_router_alert_deliver(struct skbuff *skb);
void ip_route_send_redirect(struct skbuff *skb);
void __skb_warn_lro_forwarding(const struct skbuff *skb);
// Reassembly of received fragments: 0 when skb is now the whole datagram,
// else a negative error (-115 while it is incomplete) and skb was taken.
int ip_defrag(struct net_namespace *net, struct skbuff *skb, u32 user);
// A namespace's IPv4 fragment directory; the queue type and every namespace's directory at start-up.
struct fqdir *ipv4_fqdir(struct net_namespace *net);
int ipfrag_init(void);

// Route exceptions of a nexthop: the one of a destination (an expired one is
// dropped), learning a gateway and/or MTU for one, binding a new route to one
// (true when the exception now stores it), its stored routes, and freeing them all.
struct route_exception {
  struct route_exception *next;
  int generation;
  __be32 destination;
  u32 path_mtu;
  bool mtu_locked;
  __be32 gateway;
  unsigned long expires;  // 0: never
  struct ipv4_route *input_route, *output_route;
  unsigned long stamp;
  struct rcu_entry rcu;
};
struct route_exception *route_exception_find(struct fib_nh_common *nhc, __be32 daddr);
void route_exception_update(struct net_namespace *net, struct fib_nh_common *nhc, __be32 daddr, __be32 gw, u32 mtu,
                            bool lock, unsigned long expires);
bool route_exception_bind(struct route_exception *e, struct ipv4_route *rt, __be32 daddr, bool store);
struct ipv4_route *route_exception_route(const struct route_exception *e, bool input);
void route_exceptions_release(struct fib_nh_common *nhc);
struct netlink_dump_cb;
int route_exception_dump(struct skbuff *skb, struct netlink_dump_cb *cb, u32 table_id, struct fib_info *fi,
                         int *index, int start, unsigned int flags);
// After a device MTU change: learned MTUs above the new one come down to it
// (a locked one unlocks), ones that equalled the old MTU follow it up.
void fib_nexthop_update_exception_mtu(struct fib_nh_common *nhc, u32 orig_mtu, u32 new_mtu);
// The MTU toward daddr by a table lookup's result: the route's MTU metric
// when "ip_forward_use_pmtu" is on or the metric is locked, else a learned
// path MTU not yet expired, else the device's (at most 65535), less the
// nexthop's tunnel headroom.
u32 fib_result_mtu(const struct fib_lookup_result *res, __be32 daddr);
// Path MTU learning: on a route for a flow, the route operation, and from a
// received ICMP error (include/net/route.h).
void route_update_pmtu(struct ipv4_route *rt, const struct ipv4_flow_key *fl, u32 mtu);
void route_apply_redirect(struct ipv4_route *rt, struct skbuff *skb, const struct ipv4_flow_key *fl, bool invalidate);
void ipv4_route_redirect_op(struct route_dst *dst, struct sock *sk, struct skbuff *skb);
void ipv4_route_update_pmtu_op(struct route_dst *dst, struct sock *sk, struct skbuff *skb, u32 mtu, bool confirm);
// The "net/ipv4/route" tunables exceptions read.
int ip_rt_min_pmtu_value(void);
int ip_rt_mtu_expires_value(void);
int ip_rt_gc_timeout_value(void);
// The source check of a multicast packet received on dev: 0 or a negative
// error (*itag: the class tag of the source's route).
int ip_multicast_validate_source(struct skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
                              struct in_device *in_dev, u32 *itag);
