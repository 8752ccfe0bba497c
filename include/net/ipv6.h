// IPv6 core services present for every caller, also outside the IPv6 stack:
// address classification and prefix helpers, the well-known addresses, the
// two address notifier chains, the upper-layer protocol and offload tables
// indexed by next header, the extension-header walks, and the table of
// IPv6 operations (`ipv6_stub`) other subsystems call indirectly.
#pragma once

#include "nolvo/gfp.h"
#include "nolvo/in6.h"
#include "nolvo/notifier.h"
#include "nolvo/types.h"

struct skbuff;
struct sock;
struct net_namespace;
struct net_device;
struct route_dst;
struct net_offload;

// ---- addresses -----------------------------------------------------------------------------------

// Flags of __ipv6_addr_type (bits 0..15); the scope sits in bits 16..19.
inline constexpr u32 IPV6_ADDR_ANY = 0x0000;
inline constexpr u32 IPV6_ADDR_UNICAST = 0x0001;
inline constexpr u32 IPV6_ADDR_MULTICAST = 0x0002;
inline constexpr u32 IPV6_ADDR_LOOPBACK = 0x0010;
inline constexpr u32 IPV6_ADDR_LINKLOCAL = 0x0020;
inline constexpr u32 IPV6_ADDR_SITELOCAL = 0x0040;
inline constexpr u32 IPV6_ADDR_COMPATV4 = 0x0080;
inline constexpr u32 IPV6_ADDR_MAPPED = 0x1000;
inline constexpr u32 IPV6_ADDR_SCOPE_NODELOCAL = 0x01;
inline constexpr u32 IPV6_ADDR_SCOPE_LINKLOCAL = 0x02;
inline constexpr u32 IPV6_ADDR_SCOPE_SITELOCAL = 0x05;
inline constexpr u32 IPV6_ADDR_SCOPE_GLOBAL = 0x0e;
constexpr u32 ipv6_addr_scope_type(u32 scope) { return scope << 16; }

u32 __ipv6_addr_type(const struct in6_addr *addr);
static inline u32 ipv6_addr_type(const struct in6_addr *addr) { return __ipv6_addr_type(addr) & 0xffff; }
static inline u32 ipv6_addr_scope(const struct in6_addr *addr) { return (__ipv6_addr_type(addr) >> 16) & 0xf; }

static inline bool ipv6_addr_equal(const struct in6_addr *a, const struct in6_addr *b) {
  return ((a->s6_addr32[0] ^ b->s6_addr32[0]) | (a->s6_addr32[1] ^ b->s6_addr32[1]) |
          (a->s6_addr32[2] ^ b->s6_addr32[2]) | (a->s6_addr32[3] ^ b->s6_addr32[3])) == 0;
}
static inline bool ipv6_addr_any(const struct in6_addr *a) {
  return (a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]) == 0;
}
static inline bool ipv6_addr_is_multicast(const struct in6_addr *a) { return a->s6_addr[0] == 0xff; }
static inline bool ipv6_addr_v4mapped(const struct in6_addr *a) {
  return (a->s6_addr32[0] | a->s6_addr32[1]) == 0 && a->s6_addr32[2] == __builtin_bswap32(0x0000ffff);
}
static inline bool ipv6_addr_loopback(const struct in6_addr *a) {
  return (a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2]) == 0 && a->s6_addr32[3] == __builtin_bswap32(1);
}

// ::ffff:v4, the IPv4-mapped form of an IPv4 address.
static inline void ipv6_addr_set_v4mapped(__be32 v4, struct in6_addr *a) {
  a->s6_addr32[0] = a->s6_addr32[1] = 0;
  a->s6_addr32[2] = __builtin_bswap32(0x0000ffff);
  a->s6_addr32[3] = v4;
}

// Whether a and b share their first plen bits: whole words by a block
// compare, the last partial word under a mask.
bool ipv6_prefix_equal(const struct in6_addr *a, const struct in6_addr *b, unsigned int plen);
// The first bit at which a and b differ, 128 when they are equal.
int ipv6_addr_diff(const struct in6_addr *a, const struct in6_addr *b);
// Bit n of an address, counted from the most significant bit of byte 0;
// bits past 127 read as 0.
static inline int ipv6_addr_bit(const struct in6_addr *a, unsigned int n) {
  if (n >= 128) return 0;
  return (int)((__builtin_bswap32(a->s6_addr32[n >> 5]) >> (31 - (n & 31))) & 1);
}
// The first plen bits of addr, the rest cleared.
void ipv6_addr_prefix(struct in6_addr *out, const struct in6_addr *addr, int plen);

extern const struct in6_addr in6addr_any;
extern const struct in6_addr in6addr_loopback;
extern const struct in6_addr in6addr_linklocal_allnodes;
extern const struct in6_addr in6addr_linklocal_allrouters;
extern const struct in6_addr in6addr_interfacelocal_allnodes;
extern const struct in6_addr in6addr_interfacelocal_allrouters;
extern const struct in6_addr in6addr_sitelocal_allrouters;

// ---- address notifier chains ---------------------------------------------------------------------

int register_inet6addr_notifier(struct notifier_block *nb);
int unregister_inet6addr_notifier(struct notifier_block *nb);
int inet6addr_notifier_call_chain(unsigned long event, void *data);
int register_inet6addr_validator_notifier(struct notifier_block *nb);
int unregister_inet6addr_validator_notifier(struct notifier_block *nb);
int inet6addr_validator_notifier_call_chain(unsigned long event, void *data);

// ---- upper-layer protocols and offloads ----------------------------------------------------------

inline constexpr unsigned int INET6_PROTO_NOPOLICY = 0x1;
inline constexpr unsigned int INET6_PROTO_FINAL = 0x2;

struct inet6_protocol_entry {
  int (*handler)(struct skbuff *skb);
  int (*err_handler)(struct skbuff *skb, void *opt, u8 type, u8 code, int offset, __be32 info);
  unsigned int flags;
};
inline constexpr u32 INET6_OFFLOAD_EXTHDR = 0x1;

extern const struct inet6_protocol_entry *ipv6_protocol_table[256];
extern const struct net_offload *ipv6_offload_table[256];
// 0, or -1 when the slot is taken; removal: 0, or -1 when the slot holds
// another entry, returning after a grace period.
int inet6_add_protocol(const struct inet6_protocol_entry *prot, unsigned char protocol);
int inet6_del_protocol(const struct inet6_protocol_entry *prot, unsigned char protocol);
int inet6_add_offload(const struct net_offload *prot, unsigned char protocol);
int inet6_del_offload(const struct net_offload *prot, unsigned char protocol);

// ---- extension headers ---------------------------------------------------------------------------

inline constexpr u8 NEXTHDR_HOP = 0, NEXTHDR_TCP = 6, NEXTHDR_UDP = 17, NEXTHDR_IPV6 = 41,
                    NEXTHDR_ROUTING = 43, NEXTHDR_FRAGMENT = 44, NEXTHDR_ESP = 50, NEXTHDR_AUTH = 51,
                    NEXTHDR_ICMP = 58, NEXTHDR_NONE = 59, NEXTHDR_DEST = 60;
// ipv6_find_hdr flags.
inline constexpr int IP6_FH_F_FRAG = 1, IP6_FH_F_AUTH = 2, IP6_FH_F_SKIP_RH = 4;

bool ipv6_ext_hdr(u8 nexthdr);
// The offset of the first non-extension header from start, or -1.
int ipv6_skip_exthdr(const struct skbuff *skb, int start, u8 *nexthdrp, __be16 *frag_offp);
// The header type found (at *offset), -ENOENT or -EBADMSG.
int ipv6_find_hdr(const struct skbuff *skb, unsigned int *offset, int target, unsigned short *fragoff,
                  int *flags);
// The option's offset from the network header, or -1.
int ipv6_find_tlv(const struct skbuff *skb, int offset, int type);
// Where a fragment header goes (from the network header), or -EINVAL.
int ip6_find_1stfragopt(struct skbuff *skb, u8 **nexthdr);
// A fragment identification (network order, never 0) for a packet whose addresses follow its
// network header; 0 when the packet does not hold them.
__be32 ipv6_proxy_select_ident(struct net_namespace *net, struct skbuff *skb);
// A fresh non-zero fragment identification (network order); the addresses do not take part.
__be32 ipv6_select_ident(struct net_namespace *net, const struct in6_addr *daddr, const struct in6_addr *saddr);

// 0 for a well-formed MLD packet, -EINVAL, -ENOMSG (not MLD), -ENODATA (not an MLD message type).
int ipv6_mc_check_mld(struct skbuff *skb);

// ---- output ---------------------------------------------------------------------------------------

// The route's hop-limit metric, else its device's "hop_limit", else the namespace's "all".
int ip6_dst_hoplimit(struct route_dst *dst);
// Fixes the payload length and runs the local-output hook: 1 when the caller
// goes on with the route's output, else the hook's verdict.
int __ip6_local_out(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
int ip6_local_out(struct net_namespace *net, struct sock *sk, struct skbuff *skb);

// The IPv6 receive state at the head of a packet's control block: the
// receiving interface, the Router Alert value, and where the extension
// headers lie (offsets from the IPv6 header; 0 = absent; a hop-by-hop
// header always lies at 40).
struct ipv6_skb_cb {
  int iif;
  u16 ra;
  u16 dst0;    // destination options before a routing header
  u16 srcrt;   // routing header
  u16 dst1;    // destination options after it
  u16 lastopt;
  u16 nhoff;   // the next-header byte that leads to the payload
  u16 flags;   // IP6SKB_*
  u16 frag_max_size;  // the largest fragment of a reassembled packet, 0 when not reassembled
  u8 reserved[4];
};
static_assert(sizeof(struct ipv6_skb_cb) == 24, "the UDP state follows at byte 24");
inline constexpr u16 IP6SKB_XFRM_TRANSFORMED = 0x01, IP6SKB_FORWARDED = 0x02, IP6SKB_REROUTED = 0x04,
                     IP6SKB_ROUTERALERT = 0x08, IP6SKB_FRAGMENTED = 0x10, IP6SKB_HOPBYHOP = 0x20, IP6SKB_L3SLAVE = 0x40,
                     IP6SKB_JUMBOGRAM = 0x80, IP6SKB_XFRM_TUNNEL_SIZE = 0x100;

// ---- statistics ------------------------------------------------------------------------------------

// The IPv6 counters of the namespace and device statistics blocks, by index.
enum ip6_mib : unsigned int {
  IP6_MIB_INPKTS = 1, IP6_MIB_INOCTETS = 2, IP6_MIB_INDELIVERS = 3, IP6_MIB_OUTFORWDATAGRAMS = 4,
  IP6_MIB_OUTPKTS = 5, IP6_MIB_OUTOCTETS = 6, IP6_MIB_INHDRERRORS = 7, IP6_MIB_INTOOBIGERRORS = 8,
  IP6_MIB_INNOROUTES = 9, IP6_MIB_INADDRERRORS = 10, IP6_MIB_INUNKNOWNPROTOS = 11,
  IP6_MIB_INTRUNCATEDPKTS = 12, IP6_MIB_INDISCARDS = 13, IP6_MIB_OUTDISCARDS = 14, IP6_MIB_OUTNOROUTES = 15,
  IP6_MIB_FRAGOKS = 20, IP6_MIB_FRAGFAILS = 21, IP6_MIB_FRAGCREATES = 22, IP6_MIB_INMCASTPKTS = 23,
  IP6_MIB_OUTMCASTPKTS = 24, IP6_MIB_INMCASTOCTETS = 27, IP6_MIB_OUTMCASTOCTETS = 28,
  IP6_MIB_NOECTPKTS = 32,
  IP6_MIB_REASMTIMEOUT = 16, IP6_MIB_REASMREQDS = 17, IP6_MIB_REASMOKS = 18, IP6_MIB_REASMFAILS = 19,
  IP6_MIB_REASM_OVERLAPS = 36,  // kept with the others, not listed in snmp6
};
struct inet6_device;
// Adds n to counter field of the device block (when idev is given) and of the namespace block.
void ip6_stats_add(struct net_namespace *net, struct inet6_device *idev, unsigned int field, u64 n);
static inline void ip6_stats_inc(struct net_namespace *net, struct inet6_device *idev, unsigned int field) {
  ip6_stats_add(net, idev, field, 1);
}
u64 ip6_stats_read(struct net_namespace *net, unsigned int field);

// ---- receive and local delivery --------------------------------------------------------------------

struct rx_protocol_handler;
struct list_head;
// The header checks of a received IPv6 frame, in order: the packet (perhaps
// a clone) ready for routing, or null when it was dropped and counted.
struct skbuff *ipv6_receive_check(struct skbuff *skb, struct net_device *dev, struct net_namespace *net);
// IPv6 input after the pre-routing hook: routes the packet and hands it on.
int ipv6_receive_finish(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
int ipv6_receive_entry(struct skbuff *skb, struct net_device *dev, struct rx_protocol_handler *pt,
                       struct net_device *orig_dev);
void ipv6_receive_list(struct list_head *head, struct rx_protocol_handler *pt, struct net_device *orig_dev);
// Walks the extension headers and hands the packet to the upper-layer
// protocol; have_final with nexthdr re-enters after a final protocol.
void ip6_deliver_upper(struct net_namespace *net, struct skbuff *skb, int nexthdr, bool have_final);
// Whether the device has joined group (for source src, any source when null).
bool ipv6_device_in_group(struct net_device *dev, const struct in6_addr *group, const struct in6_addr *src);
// Offers a received packet to the raw sockets of its next header: whether one took a copy.
bool raw6_deliver(struct skbuff *skb, u8 nexthdr);
// Queues one received copy to a raw IPv6 socket; the copy is consumed.
void raw6_rcv_one(struct sock *sk, struct skbuff *skb);
// Hands a packet with a Router Alert option of value sel to the raw sockets
// that asked for that value: whether one took it (then it is consumed).
bool ip6_ra_chain_deliver(struct skbuff *skb, int sel);

// ---- send ------------------------------------------------------------------------------------------

struct flowi6;
// A socket's transmit option headers, each in wire form ((second byte + 1) * 8 bytes).
struct ipv6_tx_options {
  int refcount;
  int tot_len;
  u16 opt_flen;   // the fragmentable part: destination options after a routing header
  u16 opt_nflen;  // the unfragmentable part: hop-by-hop, destination options, routing header
  u8 *hopopt;
  u8 *dst0opt;
  u8 *srcrt;
  u8 *dst1opt;
};
// The flow label a local packet carries: the flow's own, else one drawn
// from the packet's hash when automatic labels are on.
__be32 ip6_flowlabel_for_packet(struct net_namespace *net, struct skbuff *skb, __be32 flowlabel, bool autolabel,
                                const struct flowi6 *fl6);
// Whether a socket's packets get automatic labels: its own choice, else the
// namespace's (auto_flowlabels 1 or 3); np may be null.
struct ipv6_sock_info;
bool ip6_auto_flowlabel_enabled(struct net_namespace *net, const struct ipv6_sock_info *np);

// What a sending protocol chose for one datagram.
struct ipv6_send_params {
  s16 hop_limit;
  s16 tclass;
  s8 dontfrag;        // negative: the socket's setting
  u16 gso_size;       // 0: not built for segmentation offload
  u16 tsflags;        // the timestamps asked for this send
  u64 transmit_time;
  struct ipv6_tx_options *opt;  // or null
};

// Corked output: a datagram built in pieces on the socket's write queue in
// buffers sized for fragmentation, then joined, given its IPv6 header and
// sent (push) or dropped (flush).  The copy callback is the IPv4 one's.
typedef int (*ip_getfrag_fn)(void *from, char *to, int offset, int len, int odd, struct skbuff *skb);
struct route_dst;
struct inet_cork_state;
struct ipv6_cork_state;
struct skb_queue;
int ip6_append_data(struct sock *sk, ip_getfrag_fn getfrag, void *from, int length, int transhdrlen,
                    struct ipv6_send_params *params, struct flowi6 *fl6, struct route_dst *dst, unsigned int flags);
int ip6_push_pending_frames(struct sock *sk);
void ip6_flush_pending_frames(struct sock *sk);
// The packet joined from queue (the cork is released), or null when the queue is empty.
struct skbuff *ip6_build_corked_packet(struct sock *sk, struct skb_queue *queue, struct inet_cork_state *cork,
                                       struct ipv6_cork_state *v6cork);
// The one-shot form on a private queue: the packet, null for MSG_PROBE, or an error pointer.
struct skbuff *ip6_make_packet(struct sock *sk, ip_getfrag_fn getfrag, void *from, int length, int transhdrlen,
                               struct ipv6_send_params *params, struct flowi6 *fl6, struct route_dst *dst,
                               unsigned int flags, struct inet_cork_state *cork);
// Sends a built packet through local output: 0 or a negative error.
int ip6_send_packet(struct skbuff *skb);
// The transmit options' headers pushed in front of a packet: the
// destination options behind a routing header, and the unfragmentable
// ones (the routing header, the destination options before it, hop-by-hop).
void ipv6_push_frag_opts(struct skbuff *skb, const struct ipv6_tx_options *opt, u8 *proto);
void exthdr_push_unfragmentable(struct skbuff *skb, const struct ipv6_tx_options *opt, u8 *proto,
                                struct in6_addr **daddr);
// ---- datagram services --------------------------------------------------------------------------

// The packet-information record of control messages and IPV6_PKTINFO (user ABI).
struct in6_pktinfo {
  struct in6_addr ipi6_addr;
  int ipi6_ifindex;
};
static_assert(sizeof(struct in6_pktinfo) == 20, "user ABI record");

// The path-MTU notice of a read (level 41, type 61) and of IPV6_PATHMTU (user ABI).
struct ip6_mtuinfo {
  struct sockaddr_in6 ip6m_addr;
  u32 ip6m_mtu;
};
static_assert(sizeof(struct ip6_mtuinfo) == 32, "user ABI record");

// What one send's control messages chose: the socket-level settings, the
// hop limit, traffic class and don't-fragment flag (-1: not set), and the
// transmit options filled (pointing into the message's control data).
struct ipv6_cmsg_cookie {
  u64 transmit_time;
  u32 mark;
  u16 tsflags;
  s16 hop_limit;
  s16 tclass;
  s8 dontfrag;
  struct ipv6_tx_options *opt;
};
// A cookie with nothing set, the socket-level settings taken from the sock.
void ipv6_cmsg_cookie_init(const struct sock *sk, struct ipv6_cmsg_cookie *ipc6);

struct sock_msg;
struct seq_file;
// Parses a send's control messages (levels 1 and 41) into the flow key and
// the cookie: 0 or a negative error.  The cookie's `opt`, when set, is the
// record filled.
int ip6_datagram_send_ctl(struct net_namespace *net, struct sock *sk, struct sock_msg *msg, struct flowi6 *fl6,
                          struct ipv6_cmsg_cookie *ipc6);
// Applies the socket's sticky packet information (IPV6_PKTINFO) to a send
// whose flow names no interface or source, when it passes the checks a
// packet-information control message passes.
void ip6_datagram_sticky_pktinfo(struct net_namespace *net, struct sock *sk, struct flowi6 *fl6);
// The level-41 control messages the socket asked for about a received
// packet (network header set, data at the transport header).
void ip6_datagram_recv_ctl(struct sock *sk, struct sock_msg *msg, struct skbuff *skb);
void dgram_recv_ctl_common(struct sock *sk, struct sock_msg *msg, struct skbuff *skb);
void dgram_recv_ctl_ipv6(struct sock *sk, struct sock_msg *msg, struct skbuff *skb);
// A read with MSG_ERRQUEUE: bytes copied, or -EAGAIN when the queue is empty.
int ipv6_recv_error(struct sock *sk, struct sock_msg *msg, int len, int *addr_len);
// Queues an ICMPv6 error about a packet this socket sent (skb: the ICMPv6
// message, data at the quoted IPv6 header; payload: where the quoted
// transport data starts), when the socket reports errors.
void dgram_queue_icmp_error(struct sock *sk, struct skbuff *skb, int err, __be16 port, u32 info, u8 *payload);
// Local errors and path-MTU notices queued on an IPv6 datagram socket.
void dgram_queue_local_error(struct sock *sk, int err, const struct flowi6 *fl6, u32 info);
void dgram_note_path_mtu(struct sock *sk, const struct flowi6 *fl6, u32 mtu);
// A read of the kept path-MTU notice (IPV6_RECVPATHMTU): bytes copied, or -EAGAIN.
int dgram_read_path_mtu(struct sock *sk, struct sock_msg *msg, int len, int *addr_len);
// One line of /proc/net "udp6", "raw6", "icmp6" and their kin.
void dgram_proc_line(struct seq_file *seq, struct sock *sk, u16 srcp, u16 destp, int rqueue, int bucket);
// The release callback of IPv6 datagram sockets: refreshes an obsolete cached route.
void ip6_datagram_release_cb(struct sock *sk);
// Whether an address is only meaningful with an interface: link-local
// unicast, and multicast of link-local or interface-local scope.
bool ipv6_addr_needs_scope(const struct in6_addr *a);
// Datagram connect: the peer (IPv6 or IPv4-mapped) set and its route looked up and cached.
struct sockaddr;
int __ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int ip6_datagram_connect_v6_only(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int dgram_route_refresh(struct sock *sk, bool fix_source);

// Puts an IPv6 header in front of a connected socket's segment and sends it.
int ip6_xmit(const struct sock *sk, struct skbuff *skb, struct flowi6 *fl6, u32 mark,
             struct ipv6_tx_options *opt, int tclass, u32 priority);
// The link-layer reserve of a device: hard header and needed headroom rounded down to 16, plus 16.
unsigned int ip6_link_reserve(const struct net_device *dev);
// The MTU a packet leaving on its route is held to: the device's (less a
// tunnel's headroom) for a socket in a probing path-MTU mode outside a
// nested transmit, else the route's mtu operation.
unsigned int ip6_packet_mtu(const struct skbuff *skb);

// The UDP state of a received datagram, after its IPv6 part in the
// control block: the bytes the checksum covers and whether that is less
// than the whole datagram (UDP-Lite).
struct udp6_rx_cb {
  struct ipv6_skb_cb ip6;
  u16 csum_coverage;
  u8 partial_coverage;
};
static_assert(sizeof(struct udp6_rx_cb) <= 48, "fits the control block");

struct udp_header;
// Checks and prepares a received datagram's checksum (protocol 17 or 136):
// 0, or 1 when it must be dropped.  The UDP header is the transport header
// and the packet data starts there.
int udp6_csum_init(struct skbuff *skb, struct udp_header *uh, int proto);
// Fills a UDP datagram's checksum, or leaves it to the device.
void udp6_set_csum(bool nocheck, struct skbuff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr,
                   int len);

struct sysctl_table;
// A copy of the "net/ipv6/icmp" settings table whose entries reach this
// namespace's values, or nullptr when out of memory; freed with kfree.
struct sysctl_table *icmpv6_sysctl_table_clone(struct net_namespace *net);
// Sends an ICMPv6 error about a packet; never frees it.
void icmp6_send(struct skbuff *skb, u8 type, u8 code, u32 info, const struct in6_addr *force_saddr,
                const struct ipv6_skb_cb *parm);
// An ICMPv4 error (type `type`) quoting a tunnelled IPv6 packet at `nhs`
// past its data becomes an ICMPv6 error to that packet's sender; `data_len`
// is the RFC 4884 quoted length or 0.  1 when nothing could be sent, else 0.
int ip6_err_gen_icmpv6_unreach(struct skbuff *skb, int nhs, int type, unsigned int data_len);
// A parameter problem (type 4) with code and pointer about a packet, which is then freed.
void icmpv6_send_param_problem(struct skbuff *skb, u8 code, u32 pos);
// Hands a received ICMPv6 error (data at the quoted IPv6 header) to the error handler of the protocol it quotes.
void icmpv6_deliver_error(struct skbuff *skb, u8 type, u8 code, __be32 info);
// Puts the 8-byte ICMPv6 header in front of the socket's corked message
// (len bytes with the header), fills its checksum and sends it.
void icmpv6_finish_pending(struct sock *sk, const struct flowi6 *fl6, const u8 hdr[8], unsigned int len);
// The flow of an ICMPv6 message the stack sends itself: cleared, then the
// addresses, protocol 58, the type with code 0 and the output interface.
void icmpv6_flow_prepare(struct sock *sk, struct flowi6 *fl6, u8 type, const struct in6_addr *saddr,
                         const struct in6_addr *daddr, int oif);
// Counts Icmp6InErrors of the device (when given) and the namespace.
void icmp6_in_error_count(struct net_namespace *net, struct inet6_device *idev);
// The error number of a received ICMPv6 error (into *err), and whether it is fatal (1) or soft (0).
int icmpv6_err_convert(u8 type, u8 code, int *err);
// Hands an ICMPv6 error to the raw sockets of the quoted next header (data at the quoted IPv6 header).
void raw6_deliver_icmp_error(struct skbuff *skb, u8 nexthdr, u8 type, u8 code, int inner_offset, __be32 info);
// Counts one ICMPv6 message of the type sent: Icmp6OutMsgs and the type's output counter.
void icmp6_out_count(struct net_namespace *net, struct inet6_device *idev, u8 type);
// An ICMPv6 error from a device driver: quotes the packet as it was before
// its source was translated.
void icmpv6_ndo_send(struct skbuff *skb, u8 type, u8 code, u32 info);

// ---- the IPv6 operations other subsystems call -----------------------------------------------------

struct flowi6;
struct fib6_table;
struct fib6_info;
struct fib6_nh;
struct fib6_lookup_result;
struct ip6_route_config;
struct netlink_extended_ack;
struct nl_info;
struct neigh_table;

struct ipv6_core_hooks {
  int (*ipv6_sock_mc_join)(struct sock *sk, int ifindex, const struct in6_addr *addr);
  int (*ipv6_sock_mc_drop)(struct sock *sk, int ifindex, const struct in6_addr *addr);
  struct route_dst *(*ipv6_dst_lookup_flow)(struct net_namespace *net, const struct sock *sk, struct flowi6 *fl6,
                                            const struct in6_addr *final_dst);
  int (*ipv6_route_input)(struct skbuff *skb);
  struct fib6_table *(*fib6_get_table)(struct net_namespace *net, u32 id);
  int (*fib6_lookup)(struct net_namespace *net, int oif, struct flowi6 *fl6, struct fib6_lookup_result *res,
                     int flags);
  int (*fib6_table_lookup)(struct net_namespace *net, struct fib6_table *table, int oif, struct flowi6 *fl6,
                           struct fib6_lookup_result *res, int flags);
  void (*fib6_select_path)(const struct net_namespace *net, struct fib6_lookup_result *res, struct flowi6 *fl6,
                           int oif, bool oif_match, const struct skbuff *skb, int strict);
  u32 (*ip6_mtu_from_fib6)(const struct fib6_lookup_result *res, const struct in6_addr *daddr,
                           const struct in6_addr *saddr);
  int (*fib6_nh_setup)(struct net_namespace *net, struct fib6_nh *nh, struct ip6_route_config *cfg, gfp_t gfp,
                       struct netlink_extended_ack *extack);
  void (*fib6_nh_teardown)(struct fib6_nh *nh);
  void (*fib6_nh_drop_routes)(struct fib6_nh *nh);
  // Stamps a new serial on the route's node and every node above it; the
  // caller holds the table lock (bottom halves off).
  void (*fib6_update_sernum)(struct net_namespace *net, struct fib6_info *rt);
  int (*ip6_route_remove_entry)(struct net_namespace *net, struct fib6_info *rt, bool skip_notify);
  void (*fib6_entry_replace_notify)(struct net_namespace *net, struct fib6_info *rt, struct nl_info *info);
  void (*udpv6_encap_enable)(void);
  void (*ndisc_send_na)(struct net_device *dev, const struct in6_addr *daddr, const struct in6_addr *solicited_addr,
                        bool router, bool solicited, bool override, bool inc_opt);
  void (*xfrm6_local_rxpmtu)(struct skbuff *skb, u32 mtu);
  int (*xfrm6_udp_encap_rcv)(struct sock *sk, struct skbuff *skb);
  int (*xfrm6_rcv_encap)(struct skbuff *skb, int nexthdr, __be32 spi, int encap_type);
  struct neigh_table *nd_tbl;
  int (*ipv6_fragment)(struct net_namespace *net, struct sock *sk, struct skbuff *skb,
                       int (*output)(struct net_namespace *, struct sock *, struct skbuff *));
};

// The live table once IPv6 has started, `ipv6_hooks_unavailable` before.
extern const struct ipv6_core_hooks *ipv6_stub;
extern const struct ipv6_core_hooks ipv6_hooks_unavailable;

struct ipv6_bpf_hooks {
  int (*inet6_bind)(struct sock *sk, struct sockaddr *uaddr, int addr_len, u32 flags);
  struct sock *(*udp6_lib_lookup)(struct net_namespace *net, const struct in6_addr *saddr, __be16 sport,
                                  const struct in6_addr *daddr, __be16 dport, int dif, int sdif, void *tbl,
                                  struct skbuff *skb);
};
extern const struct ipv6_bpf_hooks *ipv6_bpf_stub;

// True unless "ipv6.disable" was given.
bool ipv6_mod_enabled(void);
