// The IPv6 side of a connection socket's operations: the route of a
// request's answer, the route and transmit of the connection's own
// segments, the reaction to a smaller path MTU and the peer's address.
#include "net/dst.h"
#include "net/ip6_dst.h"
#include "net/ipv6.h"
#include "net/ipv6_sock.h"
#include "net/tcp.h"
#include "nolvo/errno.h"
#include "nolvo/rcupdate.h"

namespace {

__be32 ports_of(__be16 sport, __be16 dport) { return (__be32)dport | ((__be32)sport << 16); }

} // namespace

struct route_dst *inet6_csk_route_req(const struct sock *lsk, struct flowi6 *fl6, const struct request_sock *req,
                                      u8 proto) {
  auto *sk = (struct sock *)lsk;
  struct ipv6_sock_info *np = inet6_sk(sk);
  *fl6 = {};
  fl6->proto = proto;
  __builtin_memcpy(&fl6->daddr, req->common.v6_dest_addr, 16);
  struct in6_addr final;
  rcu_read_lock();
  struct in6_addr *final_p = fl6_update_dst(fl6, (const struct ipv6_tx_options *)rcu_dereference(np->tx_opts), &final);
  rcu_read_unlock();
  __builtin_memcpy(&fl6->saddr, req->common.v6_bound_addr, 16);
  fl6->oif = req->ir_iif;
  fl6->mark = req->req_mark;
  fl6->ports = ports_of(tcp_swab16(req->common.local_port), req->common.dest_port);
  fl6->uid = sk->uid;
  struct route_dst *dst = ip6_dst_lookup_flow(sock_net(sk), sk, fl6, final_p);
  return IS_ERR(dst) ? nullptr : dst;
}

struct route_dst *inet6_csk_route_current(struct sock *sk, struct flowi6 *fl6) {
  struct inet_sock *inet = inet_sk(sk);
  struct ipv6_sock_info *np = inet6_sk(sk);
  *fl6 = {};
  fl6->proto = (u8)sk->protocol;
  fl6->daddr = *sk_v6_daddr(sk);
  fl6->saddr = np->tx_saddr;
  fl6->flowlabel = np->tx_flowlabel;
  // An ECN-capable traffic class marks the flow ECT(0).
  if (np->tx_tclass & 2) fl6->flowlabel |= tcp_swab32(2u << 20);
  fl6->oif = sk->common.bound_ifindex;
  fl6->mark = sk->mark;
  fl6->ports = ports_of(inet->sport, inet_dport(sk));
  fl6->uid = sk->uid;
  struct in6_addr final;
  rcu_read_lock();
  struct in6_addr *final_p = fl6_update_dst(fl6, (const struct ipv6_tx_options *)rcu_dereference(np->tx_opts), &final);
  rcu_read_unlock();
  struct route_dst *dst = __sk_dst_check(sk, np->route_cookie);
  if (dst) return dst;
  dst = ip6_dst_lookup_flow(sock_net(sk), sk, fl6, final_p);
  if (!IS_ERR(dst)) {
    ip6_sk_store_route(sk, dst, fl6);
    np->route_daddr_ref = nullptr;
    np->route_saddr_ref = nullptr;
  }
  return dst;
}

int inet6_csk_xmit(struct sock *sk, struct skbuff *skb, void *) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  struct flowi6 fl6;
  rcu_read_lock();
  struct route_dst *dst = inet6_csk_route_current(sk, &fl6);
  if (IS_ERR(dst)) {
    WRITE_ONCE(sk->soft_error, (int)-PTR_ERR(dst));
    sk->route_caps = 0;
    rcu_read_unlock();
    kfree_skb(skb);
    return (int)PTR_ERR(dst);
  }
  skb_dst_set_noref(skb, dst);
  // The lookup may have put a routing header's first hop there.
  fl6.daddr = *sk_v6_daddr(sk);
  int res = ip6_xmit(sk, skb, &fl6, sk->mark, (struct ipv6_tx_options *)rcu_dereference(np->tx_opts), np->tx_tclass,
                     sk->priority);
  rcu_read_unlock();
  return res;
}

struct route_dst *inet6_csk_update_pmtu(struct sock *sk, u32 mtu) {
  struct flowi6 fl6;
  struct route_dst *dst = inet6_csk_route_current(sk, &fl6);
  if (IS_ERR(dst)) return nullptr;
  if (dst->ops && dst->ops->update_pmtu) dst->ops->update_pmtu(dst, sk, nullptr, mtu, true);
  dst = inet6_csk_route_current(sk, &fl6);
  return IS_ERR(dst) ? nullptr : dst;
}

void inet6_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr) {
  auto *sin6 = (struct sockaddr_in6 *)uaddr;
  *sin6 = {};
  sin6->sin6_family = AF_INET6;
  sin6->sin6_addr = *sk_v6_daddr(sk);
  sin6->sin6_port = inet_dport(sk);
  sin6->sin6_flowinfo = 0;
  sin6->sin6_scope_id = ipv6_addr_needs_scope(&sin6->sin6_addr) ? (u32)sk->common.bound_ifindex : 0;
}
