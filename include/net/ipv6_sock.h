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

// Aligned like the socks it ends, so that it lies exactly at their end.
struct alignas(8) ipv6_sock_info {
  struct in6_addr saddr;  // source for sending; :: = the route's
  __be32 flow_label;
  s16 hop_limit;          // -1: the route's
  s16 mcast_hops;
  u8 mc_loop : 1, mc_all : 1, pmtudisc : 3, repflow : 1, sndflow : 1, recverr : 1;
  int mcast_oif;
  int ucast_oif;
  u8 tclass;
  u32 rxopt;              // receive-option flags
  void *opt;              // transmit options
  u32 dst_cookie;
  u32 rx_dst_cookie;      // the validity cookie of the socket's cached input route
  // The destination and source the cached route was stored for, when they
  // were the connected peer and the bound source (else null).
  const struct in6_addr *daddr_cache;
  const struct in6_addr *saddr_cache;
  u32 frag_size;          // 0, or the largest packet the socket's sends are built for
  u8 dontfrag : 1;        // sends too big for the path fail instead of being fragmented
  struct skbuff *rxpmtu;  // the kept path-MTU notice, or null
  struct ipv6_cork_state cork;
};

// `rxopt` bits: the ancillary data a socket wants with what it receives.
inline constexpr u32 RXOPT_RTHDR = 1u << 0, RXOPT_RTHDR_OLD = 1u << 1, RXOPT_PKTINFO = 1u << 2,
                     RXOPT_PKTINFO_OLD = 1u << 3, RXOPT_HOPLIMIT = 1u << 4, RXOPT_HOPLIMIT_OLD = 1u << 5,
                     RXOPT_HOPOPTS = 1u << 6, RXOPT_HOPOPTS_OLD = 1u << 7, RXOPT_DSTOPTS = 1u << 8,
                     RXOPT_DSTOPTS_OLD = 1u << 9, RXOPT_FLOWINFO = 1u << 10, RXOPT_TCLASS = 1u << 11,
                     RXOPT_PATH_MTU = 1u << 12, RXOPT_ORIG_DST = 1u << 13, RXOPT_FRAG_SIZE = 1u << 14;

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
