// IPv4 routes: the route entry every routing decision produces (a
// destination entry with IPv4 fields), the flow key output routing takes,
// the IPv4 view of a buffer's control block, the IPv4 header, and the
// calls of input and output routing, IPv4 receive and send.
#pragma once

#include "net/dst.h"
#include "net/skbuff.h"
#include "nolvo/in6.h"
#include "nolvo/types.h"

struct net_device;
struct rx_protocol_handler;
struct net_namespace;
struct sock;
struct in_device;
struct fib_lookup_result;

// ---- the IPv4 header -----------------------------------------------------------------------------------------

struct ipv4_header {
  u8 ver_ihl;  // version in the high nibble, header words in the low one
  u8 tos;
  __be16 tot_len;
  __be16 id;
  __be16 frag_off;
  u8 ttl;
  u8 protocol;
  __sum16 check;
  __be32 saddr;
  __be32 daddr;
};
static_assert(sizeof(struct ipv4_header) == 20, "wire format");

inline constexpr u16 IP_CE = 0x8000, IP_DF = 0x4000, IP_MF = 0x2000, IP_OFFSET = 0x1fff;
static inline unsigned int ip_ihl(const struct ipv4_header *iph) { return iph->ver_ihl & 0xf; }
static inline struct ipv4_header *ip_hdr(const struct skbuff *skb) {
  return (struct ipv4_header *)skb_network_header(skb);
}
static inline bool ip_is_fragment(const struct ipv4_header *iph) {
  return (iph->frag_off & __builtin_bswap16(IP_MF | IP_OFFSET)) != 0;
}
// The header checksum over IHL words: 0 when the header is intact.
u16 ip_header_sum(const void *iph, unsigned int ihl);
// Sets the header checksum.
void ip_send_check(struct ipv4_header *iph);

// ---- options, parsed once ---------------------------------------------------------------------------------------

struct ip_option_info {
  __be32 first_hop;
  __be32 next_hop;
  u8 opt_len;
  u8 srr_at, rr_at, ts_at;
  u8 flags;
  u8 ra_at;
  u8 cipso_at;
  u8 pad;
};
static_assert(sizeof(struct ip_option_info) == 16, "option record");
// Socket and reply options keep their bytes right behind the record.
static inline u8 *ip_opt_data(const struct ip_option_info *o) { return (u8 *)(o + 1); }
inline constexpr u8 IPOPT_STRICT_ROUTE = 0x01, IPOPT_SRR_HIT = 0x02, IPOPT_CHANGED = 0x04, IPOPT_RR_NEED_ADDR = 0x08,
                    IPOPT_TS_NEED_TIME = 0x10, IPOPT_TS_NEED_ADDR = 0x20;

// ---- the control block ------------------------------------------------------------------------------------------

struct ipv4_control_block {
  int input_ifindex;
  struct ip_option_info options;
  u16 cb_flags;
  u16 largest_fragment;
};
static_assert(sizeof(struct ipv4_control_block) == 24, "fits the first 24 bytes of the control block");
inline constexpr u16 IPCB_FORWARDED = 0x0001, IPCB_FRAG_COMPLETE = 0x0008, IPCB_REROUTED = 0x0010,
                     IPCB_DO_REDIRECT = 0x0020, IPCB_FRAG_PMTU = 0x0040, IPCB_L3_SLAVE = 0x0080,
                     IPCB_NO_POLICY = 0x0100;
// IPsec output: the tunnel size was checked; the packet has been transformed.
inline constexpr u16 IPCB_XFRM_TUNNEL_SIZE = 0x0002, IPCB_XFRM_TRANSFORMED = 0x0004;
static inline struct ipv4_control_block *IPCB(const struct skbuff *skb) {
  return (struct ipv4_control_block *)skb->control_block;
}
// The L3-slave index of a received packet: the interface it came in on when
// an L3 master took it from that slave (the packet's own input index is then
// the master's), else 0.
static inline int ip_l3_slave_index(const struct skbuff *skb) {
  return (IPCB(skb)->cb_flags & IPCB_L3_SLAVE) ? IPCB(skb)->input_ifindex : 0;
}

// ---- the route entry --------------------------------------------------------------------------------------------

struct ipv4_route {
  struct route_dst dst;
  int generation;
  u32 route_flags;
  u16 route_type;
  u8 is_input;
  u8 uses_gateway;
  int route_ifindex;
  u8 gateway_family;
  __be32 gateway;
  struct in6_addr gateway6;  // the gateway of family 10
  u32 mtu_locked : 1, path_mtu : 31;
  struct list_head uncached_link;
  struct list_head *uncached_list;
};
static_assert(__builtin_offsetof(struct ipv4_route, dst) == 0, "a route is a destination entry");

inline constexpr u32 RTCF_LOCAL = 0x80000000u, RTCF_MULTICAST = 0x20000000u, RTCF_BROADCAST = 0x10000000u,
                     RTCF_REDIRECTED = 0x00040000u, RTCF_NOTIFY = 0x00010000u;

static inline struct ipv4_route *skb_rtable(const struct skbuff *skb) { return (struct ipv4_route *)skb_dst(skb); }
// Attaches a route holding a reference, or one borrowed without.
static inline void skb_dst_set(struct skbuff *skb, struct route_dst *dst) { skb->dst_ref = (unsigned long)dst; }
static inline void skb_dst_set_noref(struct skbuff *skb, struct route_dst *dst) {
  skb->dst_ref = (unsigned long)dst | SKB_DST_NOREF;
}
static inline void skb_dst_drop(struct skbuff *skb) {
  if (skb->dst_ref && !(skb->dst_ref & SKB_DST_NOREF)) dst_release(skb_dst(skb));
  skb->dst_ref = 0;
}
// A borrowed route becomes one holding its own reference, so that the
// buffer may outlive the section it was borrowed in; a route already being
// freed is dropped instead.  True while the buffer still has a route.
static inline bool skb_dst_force(struct skbuff *skb) {
  if (skb->dst_ref & SKB_DST_NOREF) {
    struct route_dst *dst = skb_dst(skb);
    skb->dst_ref = dst && dst_hold_safe(dst) ? (unsigned long)dst : 0;
  }
  return skb->dst_ref != 0;
}
static inline void ip_rt_put(struct ipv4_route *rt) { dst_release(rt ? &rt->dst : nullptr); }
struct neighbour;
// The counted neighbour of a route's next hop on dev, created when missing:
// the IPv6 gateway's in the neighbour-discovery table, else that of the
// IPv4 gateway or of daddr in the ARP table; an error pointer when none can be had.
struct neighbour *ipv4_route_nexthop_neigh(const struct ipv4_route *rt, struct net_device *dev, __be32 daddr);

// ---- flow keys --------------------------------------------------------------------------------------------------

struct flow_key_set;

struct ipv4_flow_key {
  int out_ifindex;
  int in_ifindex;
  u32 mark;
  u8 tos;
  u8 scope;
  u8 protocol;
  u8 flow_flags;
  u32 security_id;
  u32 uid;
  u32 multipath_hash;
  u64 tunnel_id;
  __be32 source;
  __be32 destination;
  __be16 source_port, dest_port;
};
inline constexpr u8 FLOWI_ANY_SOURCE = 0x01, FLOWI_KNOWN_NEXT_HOP = 0x02;
inline constexpr u8 RTO_ONLINK = 0x01;
inline constexpr u8 IPTOS_RT_MASK = 0x1c;

// ---- routing ----------------------------------------------------------------------------------------------------

// Counters of the routing decisions (one processor: one record).
struct route_cache_stat {
  u32 in_slow_tot, in_slow_mc, in_no_route, in_brd, in_martian_dst, in_martian_src, out_slow_tot, out_slow_mc;
};
extern struct route_cache_stat rt_cache_stat;

// Class accounting: per routing class (realm), the bytes and packets of
// received packets whose route goes to it and comes from it.
struct route_class_acct {
  u32 o_bytes, o_packets, i_bytes, i_packets;
};
static_assert(sizeof(struct route_class_acct) == 16, "/proc/net/rt_acct record");
inline constexpr unsigned int ROUTE_CLASSES = 256;
// The table of ROUTE_CLASSES records, made at start-up.
extern struct route_class_acct *ip_rt_acct;

struct ipv4_route *rt_dst_alloc(struct net_device *dev, u32 flags, u16 type, bool no_policy, bool no_xfrm);
// The list of routes no nexthop caches, whose devices are moved away when
// they go (IPsec bundle entries live there too).
void rt_add_uncached_list(struct ipv4_route *rt);
void rt_del_uncached_list(struct ipv4_route *rt);
// The namespace's route generation; a stored route of another one is stale.
int rt_genid_ipv4(struct net_namespace *net);
void ip_route_cache_flush(struct net_namespace *net);
// The same for the namespace of a device whose multicast memberships changed.
void ip_route_multicast_event(struct net_device *dev);
// Points the uncached routes through a device that goes at the blackhole device.
void ip_route_flush_device(struct net_device *dev);
// Valid: not obsolete and made in the current generation.
bool rt_is_valid(const struct ipv4_route *rt);
int ip_route_input_noref(struct skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev);
int ip_route_from_hint(struct skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
                       const struct skbuff *hint);
// Route or error pointer; the key's source receives the chosen source.
struct ipv4_route *ip_route_output_key_hash(struct net_namespace *net, struct ipv4_flow_key *fl,
                                            const struct skbuff *skb);
struct ipv4_route *ip_route_output_flow(struct net_namespace *net, struct ipv4_flow_key *fl, const struct sock *sk);
struct tunnel_metadata;
// The route of a tunnel packet toward the tunnel key's destination, from its
// source (the chosen source in *saddr), kept in the key's route cache when
// use_cache: -101 without a route, -40 when it would lead back into dev.
struct ipv4_route *ip_route_output_tunnel(struct skbuff *skb, struct net_device *dev, struct net_namespace *net,
                                          __be32 *saddr, const struct tunnel_metadata *info, u8 protocol,
                                          bool use_cache);
// The input of routes that only received packets use, and of unreachable ones.
int ip_route_input_only(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
int ip_route_error_input(struct skbuff *skb);
// The address a received packet was sent to as this host names it: the
// destination of a packet for a local address, else the source the way back
// to the sender would take (fib_packet_reply_source); 0 without a device.
__be32 fib_specific_destination(const struct skbuff *skb);
unsigned int ipv4_route_mtu(const struct route_dst *dst);
// The preferred source of a lookup result (cached in the nexthop).
__be32 fib_lookup_result_source(struct net_namespace *net, struct fib_lookup_result *res);
// The 31-bit hash a flow (or a received packet, without a flow) picks its
// path of a multipath route by, as the namespace's "fib_multipath_hash_policy"
// says; flkeys are keys already dissected from the packet, or null.
u32 ipv4_multipath_hash(struct net_namespace *net, const struct ipv4_flow_key *fl, const struct skbuff *skb,
                        const struct flow_key_set *flkeys = nullptr);
// Takes the first path whose share of the hash space reaches the hash.
void fib_choose_multipath(struct fib_lookup_result *res, u32 hash);
// Settles the path of a result and, when the flow has none, its source.
void fib_choose_path(struct net_namespace *net, struct fib_lookup_result *res, struct ipv4_flow_key *fl,
                     const struct skbuff *skb);
// A copy of a route for another device (looped-back multicast), and a
// blackhole copy that discards what it is given.
struct ipv4_route *rt_dst_clone(struct net_device *dev, struct ipv4_route *rt);
struct ipv4_route *ipv4_blackhole_route_make(struct net_namespace *net, struct ipv4_route *ort);
// The flow key of a packet's header, from a socket's settings when given.
void ipv4_build_flow_key(struct net_namespace *net, struct ipv4_flow_key *fl, const struct sock *sk,
                         const struct ipv4_header *iph, int oif, u8 tos, u8 prot, u32 mark, u8 flow_flags);
// Learning a smaller path MTU from a received ICMP error whose quoted header
// is at the packet's data: for the flow of the header, or for a socket's.
void ipv4_update_pmtu(struct skbuff *skb, struct net_namespace *net, u32 mtu, int oif, u8 protocol);
void ipv4_sk_update_pmtu(struct skbuff *skb, struct sock *sk, u32 mtu);
// Following an ICMP redirect (quoted header at the packet's data) for the header's flow, or for a socket's.
void ipv4_redirect(struct skbuff *skb, struct net_namespace *net, int oif, u8 protocol);
void ipv4_sk_redirect(struct skbuff *skb, struct sock *sk);
// Releases the routes a nexthop stores (the nexthop is going away).
struct fib_nh_common;
void fib_nexthop_release_routes(struct fib_nh_common *nhc);

// ---- receive and send -------------------------------------------------------------------------------------------

int ipv4_receive_entry(struct skbuff *skb, struct net_device *dev, struct rx_protocol_handler *pt,
                       struct net_device *orig_dev);
// A list of received frames, routed in runs to one destination and type of service.
void ip_receive_list(struct list_head *head, struct rx_protocol_handler *pt, struct net_device *orig_dev);
int ipv4_local_deliver(struct skbuff *skb);
// The local-in hook's continuation: strips the IP header and delivers by protocol.
int ipv4_local_deliver_finish(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
void ip_protocol_deliver(struct net_namespace *net, struct skbuff *skb, int protocol);
int ipv4_output(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
// The queueing priority of a type of service, by (tos >> 1) & 15.
extern const u8 ip_tos2prio[16];
int ip_local_out(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
int ip_local_out_prepare(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
// The local-out hook's continuation: the route's output.
int ip_route_output_step(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
int ip_do_fragment(struct net_namespace *net, struct sock *sk, struct skbuff *skb,
                   int (*output)(struct net_namespace *, struct sock *, struct skbuff *));
int ip_build_and_send_pkt(struct skbuff *skb, struct sock *sk, __be32 saddr, __be32 daddr,
                          const struct ip_option_info *opt, u8 tos);
// Sends a connection socket's segment: its route, the socket's cached one or
// a new lookup of the socket's flow (cached in the socket); the header takes
// the socket's options and the given type of service.
int __ip_queue_xmit(struct sock *sk, struct skbuff *skb, struct ipv4_flow_key *fl, u8 tos);
int ip_queue_xmit(struct sock *sk, struct skbuff *skb, struct ipv4_flow_key *fl);
// What a send asks of the datagram it builds.
struct ip_send_cookie {
  u32 mark;
  u16 tsflags;  // time-stamping flags: the socket's, or a send's control message
  u64 transmit_time;
  __be32 addr;
  int oif;
  struct ip_option_info *opt;  // with its bytes behind it, or null
  u8 ttl;                      // 0: the default
  s16 tos;                     // -1: the socket's
  u32 priority;
  u16 gso_size;
};
struct sock_msg;
struct inet_cork_state;
// Copies length bytes at offset of the source to `to`, summing them when the packet is not left for the device.
typedef int (*ip_getfrag_fn)(void *from, char *to, int offset, int len, int odd, struct skbuff *skb);
int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct skbuff *skb);
int ip_append_to_socket(struct sock *sk, struct ipv4_flow_key *fl, ip_getfrag_fn getfrag, void *from, int length,
                        int transhdrlen, struct ip_send_cookie *cookie, struct ipv4_route **rtp, unsigned int flags);
// Appends size bytes of a page to the corked datagram as page fragments
// (devices with scatter-gather only).
struct page;
int ip_append_page_data(struct sock *sk, struct ipv4_flow_key *fl, struct page *page, int offset, size_t size,
                        unsigned int flags);
int ip_push_pending(struct sock *sk, struct ipv4_flow_key *fl);
void ip_flush_pending(struct sock *sk);
// The corked datagram joined into one packet with its IP header (the cork is released), or none.
struct skbuff *ip_finish_pending(struct sock *sk, struct ipv4_flow_key *fl);
struct skbuff *ip_make_packet_oneshot(struct sock *sk, struct ipv4_flow_key *fl, ip_getfrag_fn getfrag, void *from,
                                      int length, int transhdrlen, struct ip_send_cookie *cookie,
                                      struct ipv4_route **rtp, struct inet_cork_state *cork, unsigned int flags);
int ip_send_packet(struct net_namespace *net, struct skbuff *skb);
// What a control socket's reply to a received packet carries.
struct ip_reply_arg {
  const void *data;
  unsigned int len;
  __wsum csum;       // the running sum the transport started
  int csumoffset;    // in 16-bit words from the transport header, or -1
  int bound_dev_if;
  u8 tos;
  u8 flags;          // flow flags
  u32 uid;
};
void ip_send_reply_segment(struct sock *sk, struct skbuff *skb, const struct ip_option_info *sopt, __be32 daddr,
                           __be32 saddr, const struct ip_reply_arg *arg, unsigned int len, u64 transmit_time);

// The identification of packets not on a connected socket.
u32 ip_idents_reserve(u32 hash, int segs);
void __ip_select_ident(struct net_namespace *net, struct ipv4_header *iph, int segs);

// The IPv4 statistics of a namespace (64-bit counters, by their numbers).
void ip_stats_add(struct net_namespace *net, unsigned int field, u64 n);
u64 ip_stats_read(struct net_namespace *net, unsigned int field);
static inline void ip_stats_inc(struct net_namespace *net, unsigned int field) { ip_stats_add(net, field, 1); }
