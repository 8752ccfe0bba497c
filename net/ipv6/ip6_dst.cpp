// Route lookups of IPv6 senders.  A flow without a source gets one here:
// the route's preferred source, else the best address of the device the
// route leaves by.  Sockets keep their route between sends as long as it
// stays valid for their cookie and still fits the flow; tunnels keep one
// per tunnel keyed by the source it was found for.
#include "net/ip6_dst.h"

#include "net/addrconf.h"
#include "net/dst.h"
#include "net/inet_sock.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/nexthop.h"
#include "net/ipv6.h"
#include "net/ipv6_sock.h"
#include "net/net_namespace.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "net/socket.h"
#include "net/xfrm.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"

namespace {

bool is_ipv6_route(const struct route_dst *dst) { return dst->ops && dst->ops->family == AF_INET6; }

// The flow's route through its IPsec policies: a bundle, the route itself or
// an error pointer (the route's reference is then gone).
struct route_dst *route_through_policies(struct net_namespace *net, struct route_dst *dst, const struct flowi6 *fl6,
                                         const struct sock *sk, int flags) {
  struct xfrm_flow flow;
  xfrm_flow_from_ipv6(fl6, &flow);
  return xfrm_lookup_route(net, dst, &flow, sk, flags);
}

// Whether a flow address fits the cached route's key: a host route for it,
// or the address the route was stored for.
bool addr_fits(const struct rt6key *key, const struct in6_addr *addr, const struct in6_addr *cached) {
  return (key->plen == 128 && ipv6_addr_equal(&key->addr, addr)) || (cached && ipv6_addr_equal(cached, addr));
}

} // namespace

u32 ipv6_route_cookie(const struct rt6_entry *rt) {
  if (rt->sernum) return rt->sernum;
  u32 cookie = 0;
  rcu_read_lock();
  const struct fib6_info *from = rcu_dereference(rt->from);
  const struct fib6_node *fn = from ? rcu_dereference(from->node) : nullptr;
  if (fn) cookie = (u32)fn->serial;
  rcu_read_unlock();
  return cookie;
}

int ip6_dst_lookup_finish(struct net_namespace *net, const struct sock *sk, struct route_dst **dst,
                          struct flowi6 *fl6) {
  int err;
  if (ipv6_addr_any(&fl6->saddr)) {
    *dst = ip6_route_output_flags(net, sk, fl6, 0);
    struct rt6_entry *rt = rt6_of(*dst);
    rcu_read_lock();
    const struct fib6_info *from = (*dst)->error ? nullptr : rcu_dereference(rt->from);
    if (from && from->prefsrc.plen) {
      fl6->saddr = from->prefsrc.addr;
      err = 0;
    } else {
      // The device of the entry's first IPv6 next hop (its object's, when it has one).
      const struct fib6_nh *nh = from ? fib6_info_nh(const_cast<struct fib6_info *>(from)) : nullptr;
      // The socket's source preferences (temporary or public, care-of) steer the choice.
      unsigned int prefs = sk && sk->common.family == AF_INET6 && inet6_sk(sk) ? inet6_sk(sk)->src_prefs : 0;
      err = ipv6_dev_get_saddr(net, nh ? nh->dev : nullptr, &fl6->daddr, prefs, &fl6->saddr);
    }
    rcu_read_unlock();
    if (err) goto out_release;
    // A route that failed is looked up again below, now with a source.
    if ((*dst)->error) {
      dst_release(*dst);
      *dst = nullptr;
    }
  }
  if (!*dst) *dst = ip6_route_output_flags(net, sk, fl6, fl6->oif ? RT6_LOOKUP_F_IFACE : 0);
  err = (*dst)->error;
  if (err) goto out_release;
  // A mapped IPv4 source has no business sending to a native IPv6 destination.
  if (ipv6_addr_v4mapped(&fl6->saddr) && !(ipv6_addr_v4mapped(&fl6->daddr) || ipv6_addr_any(&fl6->daddr))) {
    err = -EAFNOSUPPORT;
    goto out_release;
  }
  return 0;
out_release:
  dst_release(*dst);
  *dst = nullptr;
  if (err == -ENETUNREACH) ip6_stats_inc(net, nullptr, IP6_MIB_OUTNOROUTES);
  return err;
}

int ip6_dst_lookup(struct net_namespace *net, struct sock *sk, struct route_dst **dst, struct flowi6 *fl6) {
  *dst = nullptr;
  return ip6_dst_lookup_finish(net, sk, dst, fl6);
}

struct route_dst *ip6_dst_lookup_flow(struct net_namespace *net, const struct sock *sk, struct flowi6 *fl6,
                                      const struct in6_addr *final_dst) {
  struct route_dst *dst = nullptr;
  int err = ip6_dst_lookup_finish(net, sk, &dst, fl6);
  if (err) return (struct route_dst *)ERR_PTR(err);
  if (final_dst) fl6->daddr = *final_dst;
  return route_through_policies(net, dst, fl6, sk, 0);
}

void ip6_sk_store_route(struct sock *sk, struct route_dst *dst, const struct flowi6 *fl6) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  np->route_cookie = ipv6_route_cookie(rt6_of(dst));
  sk_setup_caps(sk, dst);
  np->route_daddr_ref = ipv6_addr_equal(&fl6->daddr, sk_v6_daddr(sk)) ? sk_v6_daddr(sk) : nullptr;
  np->route_saddr_ref = ipv6_addr_equal(&fl6->saddr, &np->tx_saddr) ? &np->tx_saddr : nullptr;
}

struct route_dst *ip6_sk_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6, const struct in6_addr *final_dst,
                                         bool connected) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  // The route was found for one destination and one source: a policy rule
  // may route another source elsewhere, so both must still be the flow's.
  struct route_dst *dst = sk_dst_check(sk, np->route_cookie);
  if (dst) {
    const struct rt6_entry *rt = rt6_of(dst);
    bool fits = is_ipv6_route(dst) && addr_fits(&rt->dst_key, &fl6->daddr, np->route_daddr_ref) &&
                addr_fits(&rt->src_key, &fl6->saddr, np->route_saddr_ref) &&
                ((fl6->flags & FLOWI6_FLAG_SKIP_NH_OIF) || !fl6->oif || fl6->oif == dst->dev->ifindex);
    if (fits) return dst;
    dst_release(dst);
  }
  dst = ip6_dst_lookup_flow(sock_net(sk), sk, fl6, final_dst);
  if (connected && !IS_ERR(dst)) {
    dst_hold(dst);
    ip6_sk_store_route(sk, dst, fl6);
  }
  return dst;
}

// ---- tunnels ----------------------------------------------------------------------------------------

struct route_dst *ip6_dst_lookup_tunnel(struct skbuff *skb, struct net_device *dev, struct net_namespace *net,
                                        struct socket *sock, struct in6_addr *saddr,
                                        const struct tunnel_metadata *info, u8 protocol, bool use_cache) {
  auto *cache = const_cast<struct dst_cache *>(&info->dst_cache);
  if (use_cache) {
    struct route_dst *dst = dst_cache_get_ip6(cache, saddr);
    if (dst) return dst;
  }
  struct flowi6 fl6 = {};
  fl6.mark = skb->mark;
  fl6.proto = protocol;
  fl6.daddr = info->key.u.ipv6.dst;
  fl6.saddr = info->key.u.ipv6.src;
  // Traffic class in bits 27..20 of the host-order flow word, beside the label.
  fl6.flowlabel = __builtin_bswap32((u32)info->key.tos << 20) | info->key.label;
  struct route_dst *dst = ipv6_stub->ipv6_dst_lookup_flow(net, sock ? sock->sk : nullptr, &fl6, nullptr);
  if (IS_ERR(dst)) return (struct route_dst *)ERR_PTR(-ENETUNREACH);
  if (dst->dev == dev) {
    // The tunnel's own packets would come back into it.
    dst_release(dst);
    return (struct route_dst *)ERR_PTR(-ELOOP);
  }
  if (use_cache) dst_cache_set_ip6(cache, dst, &fl6.saddr);
  *saddr = fl6.saddr;
  return dst;
}

// ---- routing headers -----------------------------------------------------------------------------------

struct in6_addr *fl6_update_dst(struct flowi6 *fl6, const struct ipv6_tx_options *opt, struct in6_addr *orig) {
  if (!opt || !opt->srcrt) return nullptr;
  const u8 *rh = opt->srcrt;
  const u8 *hop;
  switch (rh[2]) {
  case 0:
  case 1:
  case 2:
    hop = rh + 8;
    break;
  case 4:
    hop = rh + 8 + 16 * rh[3];  // Segment List[Segments Left]
    break;
  default:
    return nullptr;
  }
  // The header's length bounds the address read.
  if ((size_t)(hop - rh) + 16 > ((size_t)rh[1] + 1) * 8) return nullptr;
  *orig = fl6->daddr;
  memcpy(&fl6->daddr, hop, 16);
  return orig;
}

// ---- connected sockets ---------------------------------------------------------------------------------

int inet6_sk_rebuild_header(struct sock *sk) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  if (__sk_dst_check(sk, np->route_cookie)) return 0;
  struct inet_sock *inet = inet_sk(sk);
  struct flowi6 fl6 = {};
  fl6.proto = (u8)sk->protocol;
  fl6.daddr = *sk_v6_daddr(sk);
  fl6.saddr = np->tx_saddr;
  fl6.flowlabel = np->tx_flowlabel;
  fl6.oif = sk->common.bound_ifindex;
  fl6.mark = sk->mark;
  fl6.ports = (__be32)inet_dport(sk) | ((__be32)inet->sport << 16);
  fl6.uid = sk->uid;
  struct in6_addr final;
  rcu_read_lock();
  struct in6_addr *final_p = fl6_update_dst(&fl6, (const struct ipv6_tx_options *)rcu_dereference(np->tx_opts), &final);
  rcu_read_unlock();
  struct route_dst *dst = ip6_dst_lookup_flow(sock_net(sk), sk, &fl6, final_p);
  if (IS_ERR(dst)) {
    sk->route_caps = 0;
    WRITE_ONCE(sk->soft_error, (int)-PTR_ERR(dst));
    return (int)PTR_ERR(dst);
  }
  np->route_cookie = ipv6_route_cookie(rt6_of(dst));
  sk_setup_caps(sk, dst);
  np->route_daddr_ref = nullptr;
  np->route_saddr_ref = nullptr;
  return 0;
}
