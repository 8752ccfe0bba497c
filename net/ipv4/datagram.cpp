// Connecting IPv4 datagram sockets (UDP, UDP-Lite, raw): the peer is
// fixed, the route cached on the sock and re-made when it goes stale, and
// disconnecting undoes what the connect did.
#include "net/inet_sock.h"
#include "net/ipv6_sock.h"
#include "net/dst.h"
#include "net/l3mdev.h"
#include "net/route.h"
#include "net/sock.h"
#include "net/sock_reuseport.h"
#include "net/udp.h"
#include "nolvo/errno.h"
#include "nolvo/random.h"
#include "nolvo/string.h"
#include "af_inet_internal.h"

namespace {

// Ties an IPv4 datagram sock to one peer and keeps a route to it. A connect builds a flow key from
// the sock, resolves the route and then writes peer, state and route, so a failed lookup leaves
// the old peer fields alone, though the cached route is already dropped. The release callback
// makes a stale route again from those stored fields, and a disconnect clears them. The functions
// with leading underscores expect the sock lock to be held; the plain connect, disconnect and
// abort take it.
inline bool ipv4_is_multicast(__be32 a) { return (__builtin_bswap32(a) & 0xf0000000u) == 0xe0000000u; }

u8 connect_tos(struct sock *sk) {
  return (u8)((inet_sk(sk)->tos & 0x1e) | (sock_flag(sk, sk_flag::local_route) ? RTO_ONLINK : 0));
}

void fill_flow(struct sock *sk, struct ipv4_flow_key *fl, int oif, __be32 daddr, __be32 saddr, __be16 dport) {
  *fl = {};
  fl->out_ifindex = oif;
  fl->mark = sk->mark;
  fl->tos = connect_tos(sk);
  fl->scope = RT_SCOPE_UNIVERSE;
  fl->protocol = (u8)sk->protocol;
  // A transparent or header-including sock may send from an address this host does not own; the
  // flag lets the route lookup accept such a source.
  fl->flow_flags = (inet_sk(sk)->transparent || inet_sk(sk)->hdrincl) ? FLOWI_ANY_SOURCE : 0;
  fl->uid = sk->uid;
  fl->destination = daddr;
  fl->source = saddr;
  fl->source_port = inet_sk(sk)->sport;
  fl->dest_port = dport;
}

} // namespace

void inet_cork_flow_save(struct sock *sk, const struct ipv4_flow_key *fl) {
  struct inet_flow_key &c = inet_sk(sk)->cork.fl;
  c.oif = fl->out_ifindex;
  c.mark = fl->mark;
  c.tos = fl->tos;
  c.scope = fl->scope;
  c.proto = fl->protocol;
  c.flags = fl->flow_flags;
  c.daddr = fl->destination;
  c.saddr = fl->source;
  c.dport = fl->dest_port;
  c.sport = fl->source_port;
  c.uid = fl->uid;
}

int __ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len) {
  struct inet_sock *inet = inet_sk(sk);
  auto *usin = (const struct sockaddr_in *)uaddr;
  if (addr_len < (int)sizeof(*usin)) return -EINVAL;
  if (usin->sin_family != AF_INET) return -EAFNOSUPPORT;
  sk_dst_reset(sk);

  int oif = sk->common.bound_ifindex;
  __be32 saddr = inet->saddr;
  __be32 daddr = usin->sin_addr.s_addr;
  if (ipv4_is_multicast(daddr)) {
    // An unbound sock, or one bound to an L3 master, takes the multicast interface.
    if (!oif || netif_index_is_l3_master(sock_net(sk), oif)) oif = inet->mc_index;
    if (!saddr) saddr = inet->mc_addr;
  }
  struct net_namespace *net = sock_net(sk);
  struct ipv4_flow_key fl;
  fill_flow(sk, &fl, oif, daddr, saddr, usin->sin_port);
  // With either address still open, a first lookup completes fl itself, and its route is dropped
  // because just the key is wanted. Interface and TOS are then set back, so the second lookup does
  // not inherit what the first wrote there.
  if (!fl.destination || !fl.source) {
    struct ipv4_route *probe = ip_route_output_key_hash(net, &fl, nullptr);
    if (IS_ERR(probe)) return (int)PTR_ERR(probe);
    ip_rt_put(probe);
    fl.out_ifindex = oif;
    fl.tos = connect_tos(sk);
  }
  struct ipv4_route *rt = ip_route_output_flow(net, &fl, sk);
  if (IS_ERR(rt)) {
    int err = (int)PTR_ERR(rt);
    if (err == -ENETUNREACH) ip_stats_inc(net, IPSTATS_MIB_OUTNOROUTES);
    return err;
  }
  // A broadcast peer needs the sock's broadcast flag. The route reference has to be given back
  // before refusing.
  if ((rt->route_flags & RTCF_BROADCAST) && !sock_flag(sk, sk_flag::broadcast)) {
    ip_rt_put(rt);
    return -EACCES;
  }
  inet_cork_flow_save(sk, &fl);
  if (!inet->saddr) inet->saddr = fl.source;
  // An address fixed earlier stays. One filled in here changes what the sock can be looked up by,
  // hence the rehash.
  if (!inet_rcv_saddr(sk)) {
    inet_rcv_saddr(sk) = fl.source;
    if (sk->common.proto->rehash) sk->common.proto->rehash(sk);
  }
  inet_daddr(sk) = fl.destination;
  inet_dport(sk) = usin->sin_port;
  reuseport_has_conns_set(sk);
  sk->common.state = TCP_ESTABLISHED;
  u32 h = get_random_u32();
  // Zero is kept out of tx_hash: a random 0 is stored as 1.
  sk->tx_hash = h ? h : 1;
  inet->ip_id = (u16)prandom_u32();
  sk_dst_set(sk, &rt->dst);
  return 0;
}

int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len) {
  lock_sock(sk);
  int res = __ip4_datagram_connect(sk, uaddr, addr_len);
  release_sock(sk);
  return res;
}

void ip4_datagram_release_cb(struct sock *sk) {
  struct inet_sock *inet = inet_sk(sk);
  rcu_read_lock();
  struct route_dst *dst = __sk_dst_get(sk);
  // A route that is not obsolete, or that its check still accepts, stays. An obsolete one without
  // a check hook is replaced.
  if (!dst || !dst->obsolete || (dst->ops->check && dst->ops->check(dst, 0))) {
    rcu_read_unlock();
    return;
  }
  __be32 daddr = inet_daddr(sk);
  const struct ip_option_info *opt = (const struct ip_option_info *)rcu_dereference(inet->ip_options);
  // With a source route the packet first goes to the first listed hop, so the route leads there
  // and not to the peer.
  if (opt && opt->opt_len && opt->srr_at) daddr = opt->first_hop;
  struct ipv4_flow_key fl;
  fill_flow(sk, &fl, sk->common.bound_ifindex, daddr, inet->saddr, inet_dport(sk));
  struct ipv4_route *rt = ip_route_output_flow(sock_net(sk), &fl, sk);
  // A failed lookup stores null, so the stale route is not used again.
  sk_dst_set(sk, IS_ERR(rt) ? nullptr : &rt->dst);
  rcu_read_unlock();
}

int __udp_disconnect(struct sock *sk, int flags) {
  struct inet_sock *inet = inet_sk(sk);
  sk->common.state = TCP_CLOSE;
  inet_daddr(sk) = 0;
  inet_dport(sk) = 0;
  sk->common.bound_ifindex = 0;
  // A source address fixed by bind survives the disconnect; one that the connect picked is
  // cleared, and a sock with a bound port is then rehashed under the cleared address.
  if (!(sk->user_locks & SOCK_BINDADDR_LOCK)) {
    inet_rcv_saddr(sk) = 0;
    inet->saddr = 0;
    if (sk->common.family == AF_INET6) {
      memset(sk_v6_rcv_saddr(sk), 0, sizeof(struct in6_addr));
      memset(&inet6_sk(sk)->tx_saddr, 0, sizeof(struct in6_addr));
    }
    if ((sk->user_locks & SOCK_BINDPORT_LOCK) && sk->common.proto->rehash) sk->common.proto->rehash(sk);
  }
  // A raw socket's port field holds its protocol, fixed when it was made:
  // it stays in its table (and keeps receiving) until it is closed.
  if (!(sk->user_locks & SOCK_BINDPORT_LOCK) && sk->type != SOCK_RAW) {
    sk->common.proto->unhash(sk);
    inet->sport = 0;
    inet_num(sk) = 0;
  }
  sk_dst_reset(sk);
  return 0;
}

int udp_disconnect(struct sock *sk, int flags) {
  lock_sock(sk);
  __udp_disconnect(sk, flags);
  release_sock(sk);
  return 0;
}

int udp_abort(struct sock *sk, int err) {
  lock_sock(sk);
  if (!sock_flag(sk, sk_flag::dead)) {
    // The error is stored before the report, so whoever the report wakes finds it.
    WRITE_ONCE(sk->pending_error, err);
    sk->error_report(sk);
    __udp_disconnect(sk, 0);
  }
  release_sock(sk);
  return 0;
}
