// The IPv6 part of every AF_INET6 sock, placed at the end of the
// transport's sock object, and the AF_INET6 socket-type table.
#pragma once

#include "net/inet_sock.h"
#include "net/ip6_route.h"
#include "nolvo/in6.h"
#include "nolvo/types.h"

// The IPv6 half of a corked datagram, beside the socket's cork record: a
// private copy of the transmit options, the hop limit and traffic class
// chosen for it, and its flow key.
struct ipv6_cork_state {
  struct ipv6_tx_options *opt;
  u8 hop_limit;
  u8 tclass;
  struct flowi6 fl;
};

struct ipv6_sock_membership;

// Aligned like the socks it ends, so that it lies exactly at their end.
struct alignas(8) ipv6_sock_info {
  struct in6_addr tx_saddr;  // source for sending; :: = the route's
  __be32 tx_flowlabel;
  s16 uc_hops;            // -1: the route's
  s16 mc_hops;
  u8 mc_loop : 1, mc_all : 1, pmtu_mode : 3, echo_flowlabel : 1, flowinfo_from_user : 1, report_errors : 1;
  int mc_out_ifindex;
  int uc_out_ifindex;
  u8 tx_tclass;
  u32 rx_opts_wanted;     // receive-option flags
  void *tx_opts;          // transmit options
  u32 route_cookie;
  u32 rx_route_cookie;    // the validity cookie of the socket's cached input route
  // The destination and source the cached route was stored for, when they
  // were the connected peer and the bound source (else null).
  const struct in6_addr *route_daddr_ref;
  const struct in6_addr *route_saddr_ref;
  u32 frag_limit;         // 0, or the largest packet the socket's sends are built for
  u8 no_frag : 1;         // sends too big for the path fail instead of being fragmented
  struct skbuff *pending_rxpmtu;  // the kept path-MTU notice, or null
  struct ipv6_cork_state cork;
  // Sticky packet information (IPV6_PKTINFO): the source and output interface of sends that name none.
  struct in6_pktinfo pinned_pktinfo;
  u8 errors_ext : 1, ra_isolate : 1, autoflowlabel : 1, autoflowlabel_set : 1;
  u8 src_prefs : 3;       // IPV6_PREFER_SRC_* bits kept: 1 temporary, 2 public, 4 care-of
  u8 min_rx_hops;
  void *flowlabel_leases;  // the flow-label leases held (the flow-label manager's links)
  void *ac_groups;        // the anycast memberships (struct ipv6_socket_anycast_entry)
  struct ipv6_sock_membership *mc_groups;  // the multicast memberships, newest first (read under RCU)
  __be32 rx_flowinfo_seen;  // traffic class and label of the last packet received (network order)
  // Stream sockets: the last in-order segment that carried options the
  // socket asked for (read back with the old packet-options option), or null.
  struct skbuff *saved_rx_pkt;
};

// The option names of level 41.
enum ipv6_sockopt_name : int {
  SOCK6_TO_IPV4 = 1, SOCK6_OLD_PKTINFO = 2, SOCK6_OLD_HOPOPTS = 3, SOCK6_OLD_DSTOPTS = 4, SOCK6_OLD_RTHDR = 5,
  SOCK6_OLD_PKTOPTIONS = 6, SOCK6_CHECKSUM = 7, SOCK6_OLD_HOPLIMIT = 8, SOCK6_RECV_FLOWINFO = 11,
  IPV6_UNICAST_HOPS = 16, IPV6_MULTICAST_IF = 17, IPV6_MULTICAST_HOPS = 18, IPV6_MULTICAST_LOOP = 19,
  IPV6_JOIN_GROUP = 20, IPV6_LEAVE_GROUP = 21, SOCK6_ROUTER_ALERT = 22, SOCK6_PMTU_MODE = 23,
  SOCK6_FRAG_MTU = 24, SOCK6_RECV_ERRORS = 25, IPV6_V6ONLY = 26, SOCK6_JOIN_ANYCAST = 27,
  SOCK6_LEAVE_ANYCAST = 28, SOCK6_MC_ALL = 29, SOCK6_RA_ISOLATE = 30, SOCK6_ERRORS_EXT = 31,
  SOCK6_FLOWLABEL_REQUEST = 32, SOCK6_FLOWINFO_ON_SEND = 33, SOCK6_IPSEC_POLICY = 34, SOCK6_XFRM_POLICY = 35,
  MCAST_JOIN_GROUP = 42, MCAST_BLOCK_SOURCE = 43, MCAST_UNBLOCK_SOURCE = 44, MCAST_LEAVE_GROUP = 45,
  MCAST_JOIN_SOURCE_GROUP = 46, MCAST_LEAVE_SOURCE_GROUP = 47, MCAST_MSFILTER = 48, IPV6_RECVPKTINFO = 49,
  IPV6_PKTINFO = 50, IPV6_RECVHOPLIMIT = 51, IPV6_HOPLIMIT = 52, IPV6_RECVHOPOPTS = 53, IPV6_HOPOPTS = 54,
  IPV6_RTHDRDSTOPTS = 55, IPV6_RECVRTHDR = 56, IPV6_RTHDR = 57, IPV6_RECVDSTOPTS = 58, IPV6_DSTOPTS = 59,
  IPV6_RECVPATHMTU = 60, IPV6_PATHMTU = 61, IPV6_DONTFRAG = 62, IPV6_RECVTCLASS = 66, IPV6_TCLASS = 67,
  SOCK6_AUTO_FLOWLABEL = 70, IPV6_ADDR_PREFERENCES = 72, SOCK6_MIN_HOPCOUNT = 73, SOCK6_RECV_ORIG_DST = 74,
  SOCK6_TPROXY = 75, SOCK6_UNICAST_IF = 76, SOCK6_RECV_FRAGSIZE = 77, SOCK6_BIND_ANY = 78,
};
// Control-message types of level 41 beyond the option names they share.
inline constexpr int IPV6_RECVERR_CMSG = 25, IPV6_FLOWINFO_CMSG = 11, IPV6_ORIGDSTADDR_CMSG = 74,
                     IPV6_RECVFRAGSIZE_CMSG = 77, IPV6_2292PKTINFO = 2, IPV6_2292HOPOPTS = 3, IPV6_2292DSTOPTS = 4,
                     IPV6_2292RTHDR = 5, IPV6_2292HOPLIMIT = 8;
inline constexpr int SOL_IPV6 = 41;

// Path-MTU discovery modes (`pmtu_mode`).
inline constexpr u8 PMTU6_DONT = 0, PMTU6_WANT = 1, PMTU6_DO = 2, PMTU6_PROBE = 3, PMTU6_INTERFACE = 4,
                    PMTU6_OMIT = 5;

// `rx_opts_wanted` bits: the ancillary data a socket wants with what it receives.
inline constexpr u32 rx_rthdr = 1u << 0, rx_rthdr_old = 1u << 1, rx_pktinfo = 1u << 2,
                     rx_pktinfo_old = 1u << 3, rx_hoplimit = 1u << 4, rx_hoplimit_old = 1u << 5,
                     rx_hopopts = 1u << 6, rx_hopopts_old = 1u << 7, rx_dstopts = 1u << 8,
                     rx_dstopts_old = 1u << 9, rx_flowinfo = 1u << 10, rx_tclass = 1u << 11,
                     rx_path_mtu = 1u << 12, rx_orig_dst = 1u << 13, rx_frag_size = 1u << 14;

struct skbuff;
struct ipv6_skb_cb;
// Whether a received packet carries IPv6 options the socket asked to receive.
bool ipv6_opt_accepted(const struct sock *sk, const struct skbuff *skb, const struct ipv6_skb_cb *opt);

static inline struct ipv6_sock_info *inet6_sk(const struct sock *sk) {
  return (struct ipv6_sock_info *)inet_sk(sk)->pinet6;
}
static inline struct in6_addr *sk_v6_rcv_saddr(struct sock *sk) { return (struct in6_addr *)sk->common.v6_bound_addr; }
static inline struct in6_addr *sk_v6_daddr(struct sock *sk) { return (struct in6_addr *)sk->common.v6_dest_addr; }

// Flags of inet6_bind_address.
inline constexpr u32 BIND_NO_PORT_PICK = 0x1, BIND_TAKE_SOCK_LOCK = 0x2, BIND_BPF_CALLER = 0x4;

int inet6_register_protosw(struct inet_socket_type_entry *p);
void inet6_unregister_protosw(struct inet_socket_type_entry *p);
int inet6_socket_create(struct net_namespace *net, struct socket *sock, int protocol, int kern);
int inet6_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len);
int inet6_bind_address(struct sock *sk, struct sockaddr *uaddr, int addr_len, u32 flags);
int inet6_getname(struct socket *sock, struct sockaddr *uaddr, int peer);
int inet6_release(struct socket *sock);
int inet6_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int inet6_send_message(struct socket *sock, struct sock_msg *msg, size_t size);
int inet6_receive_message(struct socket *sock, struct sock_msg *msg, size_t size, int flags);
void inet6_destroy_sock(struct sock *sk);
// Re-validates or looks up again a connected socket's route: 0 or a negative error.
int inet6_sk_rebuild_header(struct sock *sk);

extern const struct proto_ops inet6_stream_ops;
extern const struct proto_ops inet6_dgram_ops;

// Whether an address is configured on this host (on dev when strict).
bool ipv6_chk_addr(struct net_namespace *net, const struct in6_addr *addr, const struct net_device *dev, int strict);

// The options of the IPv6 level: 0 or a negative error, -ENOPROTOOPT for names it does not know.
int ipv6_setsockopt(struct sock *sk, int level, int optname, struct sockopt_value optval, unsigned int optlen);
int ipv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
// Puts a raw socket on the router-alert list for the selector (>= 0) or takes it off (< 0).
int ip6_router_alert_control(struct sock *sk, int sel);
