// What the TCP over IPv6 files share: the TCPv6 socket object, the
// operation tables, the connection-socket routing and the reply senders.
#pragma once

#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_sock.h"
#include "net/tcp.h"

// A TCPv6 socket: the TCP connection record, then its IPv6 part.
struct tcp6_sock {
  struct tcp_sock tcp;
  struct ipv6_sock_info inet6;
};
static_assert(__builtin_offsetof(struct tcp6_sock, inet6) + sizeof(struct ipv6_sock_info) == sizeof(struct tcp6_sock),
              "the IPv6 part ends the object");

extern struct proto tcpv6_prot;
extern const struct conn_af_ops tcp6_native_family_ops;
extern const struct conn_af_ops tcp6_mapped_family_ops;
extern const struct tcp_req_family_ops tcp6_req_family_ops;
extern struct request_sock_kind tcp6_request_kind_ops;

// Connection-socket routing and transmit.
struct route_dst *inet6_csk_route_req(const struct sock *sk, struct flowi6 *fl6, const struct request_sock *req,
                                      u8 proto);
struct route_dst *inet6_csk_route_current(struct sock *sk, struct flowi6 *fl6);
int inet6_csk_xmit(struct sock *sk, struct skbuff *skb, void *fl);
struct route_dst *inet6_csk_update_pmtu(struct sock *sk, u32 mtu);
void inet6_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr);

// Checksums over the IPv6 pseudo-header.
void tcp6_checksum_set(struct skbuff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr);
void tcp6_sock_checksum_set(struct sock *sk, struct skbuff *skb);
void tcp6_rx_route_remember(struct sock *sk, const struct skbuff *skb);
void tcp6_apply_reduced_mtu(struct sock *sk);
void tcp6_store_route(struct sock *sk, struct route_dst *dst);

// The receive side.
int tcp_ipv6_receive(struct skbuff *skb);
int tcp6_icmp_error(struct skbuff *skb, void *opt, u8 type, u8 code, int offset, __be32 info);
int tcp6_accept_syn(struct sock *sk, struct skbuff *skb);
struct sock *tcp6_create_child(const struct sock *sk, struct skbuff *skb, struct request_sock *req, void *dst,
                               struct request_sock *req_unhash, bool *own_req);
int tcp6_sock_receive(struct sock *sk, struct skbuff *skb);
void tcp6_reset_reply(const struct sock *sk, struct skbuff *skb);
void tcp6_req_send_ack(const struct sock *sk, struct skbuff *skb, void *req);
int tcp6_synack_hook(const struct sock *sk, struct route_dst *dst, struct request_sock *req,
                     struct fastopen_cookie *foc, int synack_type, struct skbuff *syn);
void tcp6_req_destroy(void *req);
// Keeps a reference to the segment (in its TCP block) on the request when
// the listener wants what its options or packet information tell.
void tcp6_req_keep_syn(struct request_sock *req, const struct sock *sk, struct skbuff *skb);
void tcp6_skb_cb_fill(struct skbuff *skb);

// The IPv6 SYN cookies.
u32 syncookie6_packet_isn(const struct skbuff *skb, u16 *mssp);
struct sock *syncookie6_complete(struct sock *sk, struct skbuff *skb);
