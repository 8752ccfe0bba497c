// Shared by the IPv6 UDP files: the socket object, its protocol records
// and the calls of its message, option and teardown side.
#pragma once

#include "net/ipv6_sock.h"
#include "net/udp.h"

struct seq_file;

// A UDP or UDP-Lite socket over IPv6: the UDP socket, then its IPv6 state.
struct udp6_sock {
  struct udp_sock udp;
  struct ipv6_sock_info ipv6;
};
static_assert(__builtin_offsetof(struct udp6_sock, ipv6) + sizeof(struct ipv6_sock_info) == sizeof(struct udp6_sock),
              "the IPv6 state ends the object");

extern struct proto udp6_proto_desc;
extern struct proto udplite6_proto_desc;

// The address hash of a sock or datagram (address, port) and the flow hash that picks a reuse-group member.
u32 udp6_addr_port_hash(const struct net_namespace *net, const struct in6_addr *addr, unsigned short port);
u32 udp6_flow_hash(const struct net_namespace *net, const struct in6_addr *laddr, unsigned short lport,
                   const struct in6_addr *raddr, __be16 rport);
// Its two secrets, drawn on first use: the flow's and the remote address's.
extern u32 udp6_flow_secret, udp6_remote_secret;

// The socket of table that takes a datagram (saddr, sport) -> (daddr, dport) arriving on dif, or none; no
// reference is taken.
struct sock *__udp6_lib_lookup(struct net_namespace *net, const struct in6_addr *saddr, __be16 sport,
                               const struct in6_addr *daddr, __be16 dport, int dif, int sdif,
                               struct udp_table *table, struct skbuff *skb);

int udp6_send_message(struct sock *sk, struct sock_msg *msg, size_t len);
int udp6_receive_message(struct sock *sk, struct sock_msg *msg, size_t len, int noblock, int flags, int *addr_len);
int udp6_sockopt_set(struct sock *sk, int level, int optname, struct sockopt_value optval, unsigned int optlen);
int udp6_sockopt_get(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int udp6_connect_precheck(struct sock *sk, struct sockaddr *uaddr, int addr_len);
void udp6_sock_teardown(struct sock *sk);
// The IPv6 side of the encapsulation switch, raised beside the UDP one for an
// IPv6 socket and lowered by that socket's teardown.
void udpv6_encap_enable(void);
void udpv6_encap_disable(void);
// Sends the corked datagram (either family) and clears the cork.
int udp6_push_corked(struct sock *sk);
