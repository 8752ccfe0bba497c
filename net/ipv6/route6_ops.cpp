// The IPv6 route operations the network core, transports and sockets act
// on a route through: validity against a socket's cookie, advertised MSS,
// MTU, destruction, device shut-down, negative advice, link failure,
// neighbour lookup and confirmation, and the collector that runs when too
// many routes exist.
#include "net/addrconf.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/lwtunnel.h"
#include "net/ndisc.h"
#include "nolvo/string.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/skbuff.h"
#include "nolvo/slab.h"
#include "nolvo/jiffies.h"
#include "net/route6_exception.h"
#include "route6_internal.h"

namespace {

struct net_namespace *route_net(const struct route_dst *dst) {
  return dst->dev ? dev_net(dst->dev) : &init_net;
}

// An entry without RTF6_EXPIRES never expires. time_after stays right when jiffies wraps, and it
// is strict, so an entry still counts as live in the tick it names.
bool rt_expired(const struct rt6_entry *rt) {
  return (rt->route_flags & RTF6_EXPIRES) && time_after(jiffies, rt->dst.expires);
}
bool f6i_expired(const struct fib6_info *f6i) {
  return (f6i->flags & RTF6_EXPIRES) && time_after(jiffies, f6i->expiry);
}

// A null entry, or one not tied to a tree node, matches no cookie.
bool node_serial_matches(const struct fib6_info *from, u32 cookie) {
  const struct fib6_node *fn = from ? from->node : nullptr;
  return fn && (u32)fn->serial == cookie;
}

} // namespace

struct route_dst *ip6_route_check(struct route_dst *dst, u32 cookie) {
  struct rt6_entry *rt = rt6_of(dst);
  // An entry with its own serial is judged by the namespace's rt_genid alone; the cookie, the
  // expiry times and the table entry play no part.
  if (rt->sernum) return (int)rt->sernum == atomic_read(&ipv6_net(route_net(dst))->rt_genid) ? dst : nullptr;
  struct fib6_info *from = rt->from;
  if (!from) return nullptr;
  // Per-CPU and uncached entries must pass every test: their own expiry, the forced-check mark,
  // the serial and the expiry of the table entry they came from.
  if ((rt->route_flags & RTF6_PCPU) || rt6_on_uncached_list(rt)) {
    if (rt_expired(rt) || dst->obsolete != DST_OBSOLETE_FORCE_CHK || !node_serial_matches(from, cookie) ||
        f6i_expired(from))
      return nullptr;
    return dst;
  }
  if (!node_serial_matches(from, cookie)) return nullptr;
  // An entry with an expiry time of its own is decided by that time; only one without it falls
  // back on the obsolete mark and the table entry's expiry.
  if (rt->route_flags & RTF6_EXPIRES) return rt_expired(rt) ? nullptr : dst;
  if (dst->obsolete != DST_OBSOLETE_FORCE_CHK || f6i_expired(from)) return nullptr;
  return dst;
}

unsigned int ip6_route_mtu(const struct route_dst *dst) {
  unsigned int mtu = dst_metrics_ptr(dst)[1];  // the path-MTU metric
  if (!mtu) {
    const struct inet6_device *idev = dst->dev ? __in6_dev_get(dst->dev) : nullptr;
    mtu = idev ? (unsigned int)idev->cnf.mtu : IPV6_MIN_MTU;
  }
  // 65575 is the 40-byte IPv6 header plus 65535, the largest payload its 16-bit length field can
  // state.
  if (mtu > 65575) mtu = 65575;
  return mtu - lwtunnel_headroom(dst->lwtstate, mtu);
}

unsigned int ip6_route_default_mss(const struct route_dst *dst) {
  unsigned int mtu = dst->ops->mtu(dst);
  // 60 is 40 bytes of IPv6 header and 20 of TCP header, so an MTU of 1500 gives 1440. The test
  // keeps the unsigned subtraction from wrapping for a smaller MTU.
  unsigned int mss = mtu > 60 ? mtu - 60 : 0;
  unsigned int min = (unsigned int)ipv6_net(route_net(dst))->ip6_rt_min_advmss;
  if (mss < min) mss = min;
  if (mss > 65535 - 20) mss = 65535;
  return mss;
}

void ip6_route_destroy(struct route_dst *dst) {
  struct rt6_entry *rt = rt6_of(dst);
  // The metrics word carries flags beside the pointer, so they are masked off first. The last
  // holder frees the metrics, and the word is then pointed at the read-only defaults so that it
  // does not refer to freed memory.
  if (dst->metrics & DST_METRICS_REFCOUNTED) {
    auto *m = (struct dst_metrics *)(dst->metrics & ~DST_METRICS_FLAGS);
    if (refcount_dec_and_test(&m->refcnt)) kfree(m);
  }
  dst->metrics = (unsigned long)&dst_default_metrics | DST_METRICS_READ_ONLY;
  rt6_uncached_del(rt);
  if (rt->idev) {
    in6_dev_put(rt->idev);
    rt->idev = nullptr;
  }
  // The atomic exchange hands the pointer to one caller at most, so the reference on the table
  // entry is released only once.
  struct fib6_info *from = __atomic_exchange_n(&rt->from, (struct fib6_info *)nullptr, __ATOMIC_SEQ_CST);
  fib6_info_release(from);
}

namespace {

void ip6_route_device_down(struct route_dst *dst, struct net_device *dev, int how) {
  struct rt6_entry *rt = rt6_of(dst);
  struct inet6_device *idev = rt->idev;
  struct net_device *lo = dev_net(dev)->loopback_dev;
  // Swaps in the loopback device's IPv6 state, with a reference of its own, so that the route
  // stops pinning the state of another device. If loopback has none, the old state is kept.
  if (idev && idev->dev != lo) {
    struct inet6_device *lo_idev = lo ? in6_dev_get(lo) : nullptr;
    if (lo_idev) {
      rt->idev = lo_idev;
      in6_dev_put(idev);
    }
  }
}

// Returning dst leaves the caller its reference; null means the reference was given up here. Only
// a cached route that has not expired is kept.
struct route_dst *ip6_route_negative_advice(struct route_dst *dst) {
  struct rt6_entry *rt = rt6_of(dst);
  if (rt->route_flags & RTF6_CACHE) {
    if (!rt_expired(rt)) return dst;
    rt6_exception_remove_route(rt);
  }
  dst_release(dst);
  return nullptr;
}

void ip6_route_link_failure(struct skbuff *skb) {
  icmpv6_send_unreachable(skb, 3);
  struct route_dst *dst = skb_dst(skb);
  if (!dst) return;
  struct rt6_entry *rt = rt6_of(dst);
  if (rt->route_flags & RTF6_CACHE) {
    // Removal can drop the exception table's reference, so one is held across it to keep rt alive.
    if (dst_hold_safe(dst)) {
      rt6_exception_remove_route(rt);
      dst_release(dst);
    }
    return;
  }
  struct fib6_info *from = rt->from;
  // Spoils the node's serial, so that ip6_route_check refuses cookies taken from it earlier and
  // their holders look the route up again.
  if (from && (rt->route_flags & RTF6_DEFAULT) && from->node) from->node->serial = -1;
}

// The header a packet-too-big refers to is the packet's own network header here.
void ip6_route_update_pmtu(struct route_dst *dst, struct sock *sk, struct skbuff *skb, u32 mtu, bool confirm) {
  ip6_route_update_pmtu_core(dst, sk, skb ? skb_network_header(skb) : nullptr, mtu, confirm);
}

// The next hop of a route: its gateway, the destination of a cached route, else unspecified.
struct in6_addr route_next_hop(const struct route_dst *dst) {
  const struct rt6_entry *rt = (const struct rt6_entry *)dst;
  if (rt->route_flags & RTF6_GATEWAY) return rt->gateway;
  if (rt->route_flags & RTF6_CACHE) return rt->dst_key.addr;
  return in6addr_any;
}

struct neighbour *ip6_route_neigh_lookup(const struct route_dst *dst, struct skbuff *skb, const void *daddr) {
  struct in6_addr key = route_next_hop(dst);
  return ip6_neighbour_for(&key, dst->dev, skb, daddr);
}

void ip6_route_confirm_neigh(const struct route_dst *dst, const void *daddr) {
  struct net_device *dev = dst->dev;
  struct in6_addr key = route_next_hop(dst);
  if (ipv6_addr_any(&key) && daddr) memcpy(&key, daddr, 16);
  if (!dev || (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) || ipv6_addr_is_multicast(&key)) return;
  struct neighbour *n = neigh_lookup(&nd_tbl, &key, dev);
  if (!n) return;
  unsigned long now = jiffies;
  // Written only when the tick has changed, which spares a cache line that CPUs sending to the
  // same neighbour share.
  if (READ_ONCE(n->confirmed_at) != now) WRITE_ONCE(n->confirmed_at, now);
  neigh_release(n);
}


} // namespace

// The neighbour entry of a next hop on dev (the packet's destination, or
// daddr, when gw is unspecified), created when missing; counted, or null.
struct neighbour *ip6_neighbour_for(const struct in6_addr *gw, struct net_device *dev, struct skbuff *skb,
                                    const void *daddr) {
  struct in6_addr key = *gw;
  if (ipv6_addr_any(&key)) {
    // 24 is the offset of the destination address in the IPv6 header. The packet wins over daddr;
    // with neither, the key stays unspecified.
    if (skb) memcpy(&key, skb_network_header(skb) + 24, 16);
    else if (daddr) memcpy(&key, daddr, 16);
  }
  struct neighbour *n = neigh_lookup(&nd_tbl, &key, dev);
  if (n) return n;
  n = __neigh_create(&nd_tbl, &key, dev, true);
  return IS_ERR(n) ? nullptr : n;
}

int ip6_route_gc(struct route_dst_ops *ops) {
  // ops must be the copy embedded in a namespace's state, since container_of computes that state
  // from its address; the template below cannot be passed.
  struct ipv6_netns_state *s = container_of(ops, struct ipv6_netns_state, ip6_dst_ops);
  struct net_namespace *net = s->net;
  long entries = (long)atomic64_read(&ops->pcpuc_entries);
  // The pass is skipped only when the minimum interval has not gone by and the count is within the
  // maximum; the decay still runs.
  if (!time_after(jiffies, s->ip6_rt_last_gc + (unsigned long)s->ip6_rt_gc_min_interval) &&
      entries <= s->ip6_rt_max_size)
    goto decay;
  s->ip6_rt_gc_expire++;
  fib6_gc_pass((unsigned long)s->ip6_rt_gc_expire, net, true);
  entries = (long)atomic64_read(&ops->pcpuc_entries);
  if (entries < (long)ops->gc_thresh) s->ip6_rt_gc_expire = s->ip6_rt_gc_timeout >> 1;
decay:
  // With elasticity 9, 1024 becomes 1022, while a value under 512 stays as it is because the shift
  // gives 0.
  s->ip6_rt_gc_expire -= s->ip6_rt_gc_expire >> s->ip6_rt_gc_elasticity;
  return entries > s->ip6_rt_max_size;
}

const struct route_dst_ops ip6_dst_ops_template = {
    .family = 10,
    .gc_thresh = 1024,
    .gc = ip6_route_gc,
    .check = ip6_route_check,
    .default_advmss = ip6_route_default_mss,
    .mtu = ip6_route_mtu,
    .cow_metrics = dst_cow_metrics_generic,
    .destroy = ip6_route_destroy,
    .ifdown = ip6_route_device_down,
    .negative_advice = ip6_route_negative_advice,
    .link_failure = ip6_route_link_failure,
    .update_pmtu = ip6_route_update_pmtu,
    .redirect = ip6_route_redirect_apply,
    .local_out = __ip6_local_out,
    .neigh_lookup = ip6_route_neigh_lookup,
    .confirm_neigh = ip6_route_confirm_neigh,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};

// The MSS operation asks ops->mtu, so here it builds on dst_blackhole_mtu. The shared destroy
// drops the same references as for ordinary routes.
struct route_dst_ops ip6_blackhole_dst_ops = {
    .family = 10,
    .gc_thresh = 0,
    .gc = nullptr,
    .check = ip6_route_check,
    .default_advmss = ip6_route_default_mss,
    .mtu = dst_blackhole_mtu,
    .cow_metrics = dst_cow_metrics_generic,
    .destroy = ip6_route_destroy,
    .ifdown = nullptr,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = dst_blackhole_update_pmtu,
    .redirect = dst_blackhole_redirect,
    .local_out = nullptr,
    .neigh_lookup = ip6_route_neigh_lookup,
    .confirm_neigh = nullptr,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};
