// IPv4 route entries and the routing decisions: entries made from a table
// lookup and stored in the nexthop that produced them until the
// namespace's route generation moves on, the uncached list of the others,
// input routing of received packets (martian checks, local, broadcast,
// forwarding and error routes) and output routing of sent ones (source
// choice, loopback delivery, broadcast and multicast).
#include "net/igmp.h"
#include "net/nexthop.h"
#include "net/lwtunnel.h"
#include "nolvo/user_namespace.h"
#include "net/dst_metadata.h"
#include "net/dst_cache.h"
#include "net/ip_tunnels.h"
#include "net/l3mdev.h"
#include "inetpeer.h"
#include "net/arp.h"
#include "net/icmp.h"
#include "nolvo/string.h"
#include "route_internal.h"
#include "net/mroute.h"
#include "net/net_namespace.h"
#include "net/net_ratelimit.h"
#include "net/netdevice.h"
#include "net/flow_dissector.h"
#include "net/packet_type.h"
#include "net/xfrm.h"
#include "nolvo/errno.h"
#include "nolvo/hex.h"
#include "nolvo/init.h"
#include "nolvo/jhash.h"
#include "nolvo/jiffies.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "net/inet_sock.h"
#include "net/ipv6.h"
#include "net/sock.h"

// Received packets enter through ip_route_input_noref and sent ones through
// ip_route_output_key_hash; both run the table lookup under RCU, pick a nexthop, and then either
// reuse the route stored in its slot or build one with rt_dst_alloc. A new route goes into the
// slot or onto the uncached list, so that the teardown of a device can find it. Staleness is lazy:
// a flush bumps the namespace's generation, and rt_is_valid rejects older routes at their next
// use. Input may attach a stored route without a reference, while output hands its caller a
// counted one.
struct route_cache_stat rt_cache_stat;
// Per-class counters with ROUTE_CLASSES entries. ip_route_init allocates them zeroed and panics on
// failure, so code that runs after it need not test for null.
struct route_class_acct *ip_rt_acct;

namespace {

// Filled in when route_net_ops is registered; ipv4_route_net_of uses it to find the per-namespace
// generations, so that accessor works only after registration.
unsigned int route_net_id;
// Holds ordinary routes and blackhole copies alike, since both are struct ipv4_route.
struct kmem_cache *ip_dst_cache;

// Routes referenced but stored in no slot; a device that goes points them at the blackhole device.
struct list_head uncached_list = LIST_HEAD_INIT(uncached_list);
// Guards the list links, the uncached_list fields and the device swap in ip_route_flush_device. It
// is taken with interrupts disabled so that no interrupt on the same CPU can deadlock on it.
DEFINE_SPINLOCK(uncached_lock);

} // namespace

// The route must not be on the list yet, because linking it twice would corrupt the list. No
// reference is taken: the entry lasts until ipv4_route_destroy unlinks it.
void rt_add_uncached_list(struct ipv4_route *rt) {
  unsigned long flags;
  spin_lock_irqsave(&uncached_lock, flags);
  rt->uncached_list = &uncached_list;
  list_add_tail(&rt->uncached_link, &uncached_list);
  spin_unlock_irqrestore(&uncached_lock, flags);
}

void rt_del_uncached_list(struct ipv4_route *rt) {
  // Routes that were stored in a slot and never listed skip the lock. This works because
  // rt_dst_alloc, rt_dst_clone and ipv4_blackhole_route_make initialise the link to empty.
  if (list_empty(&rt->uncached_link)) return;
  unsigned long flags;
  spin_lock_irqsave(&uncached_lock, flags);
  // The _init form leaves the link empty again, so a second call returns at the test above.
  list_del_init(&rt->uncached_link);
  rt->uncached_list = nullptr;
  spin_unlock_irqrestore(&uncached_lock, flags);
}

namespace {

// A holder of a kept route asks this before using it again; null tells it to look the route up
// afresh. The cookie plays no part, as the generation inside the route decides.
struct route_dst *ipv4_route_check(struct route_dst *dst, u32 cookie) {
  return rt_is_valid((struct ipv4_route *)dst) ? dst : nullptr;
}

unsigned int ipv4_route_default_mss(const struct route_dst *dst) {
  unsigned int mtu = ipv4_route_mtu(dst), floor = (unsigned int)ipv4_route_min_adv_mss();
  // 40 bytes are the IPv4 and TCP headers without options. An MTU of 1500 gives 1460; with a floor
  // of 256, an MTU of 200 gives 256 rather than 160. Testing mtu > 40 first keeps the unsigned
  // subtraction from wrapping.
  unsigned int mss = mtu > 40 && mtu - 40 > floor ? mtu - 40 : floor;
  // 65495 is the largest IPv4 packet, 65535, less the same 40 bytes.
  return mss > 65495 ? 65495 : mss;
}

// Path MTU is kept in the route's own fields and metrics are borrowed read-only from the fib_info,
// so no private copy is expected to be asked for. A call warns and gets null.
u32 *ipv4_route_cow_metrics(struct route_dst *dst, unsigned long old) {
  WARN_ON(1);
  return nullptr;
}

void ipv4_route_destroy(struct route_dst *dst) {
  struct ipv4_route *rt = (struct ipv4_route *)dst;
  // route_set_nexthop took a count on the fib_info's metrics and marked the pointer with this
  // flag; the count is given back here. The last holder frees the block, except for the shared
  // static default.
  if (dst->metrics & DST_METRICS_REFCOUNTED) {
    auto *m = (struct dst_metrics *)dst_metrics_ptr(dst);
    if (m != &dst_default_metrics && refcount_dec_and_test(&m->refcnt)) kfree(m);
  }
  // Must happen before the memory is released, or ip_route_flush_device would walk into a freed
  // entry.
  rt_del_uncached_list(rt);
}

struct route_dst *ipv4_route_negative_advice(struct route_dst *dst) {
  struct ipv4_route *rt = (struct ipv4_route *)dst;
  // A dead route, one changed by a redirect and one with an expiry set are given up. The caller's
  // reference is dropped with them, so after a null result the caller must not touch the old
  // pointer.
  if (dst->obsolete > 0 || (rt->route_flags & RTCF_REDIRECTED) || dst->expires) {
    ip_rt_put(rt);
    return nullptr;
  }
  return dst;
}

// The next hop could not be reached: the sender is told "host unreachable"
// when the packet holds a readable IPv4 header whose options (read afresh
// from it) compile, quoted with them; the route expires now.
void ipv4_route_link_failure(struct skbuff *skb) {
  unsigned int noff = (unsigned int)skb_network_offset(skb);
  // The header is pulled in two steps: first the fixed 20 bytes, which hold the length, then the
  // full header with its options.
  if (pskb_may_pull(skb, noff + sizeof(struct ipv4_header))) {
    const struct ipv4_header *iph = ip_hdr(skb);
    unsigned int hlen = ip_ihl(iph) * 4;
    if ((iph->ver_ihl >> 4) == 4 && hlen >= sizeof(struct ipv4_header) && pskb_may_pull(skb, noff + hlen)) {
      // The second pull may have moved the packet's data, so the header pointer is taken again.
      iph = ip_hdr(skb);
      // The header length field counts at most 15 words, 60 bytes; less the fixed 20 that leaves
      // up to 40 bytes of options, the extra room reserved here.
      u8 buf[sizeof(struct ip_option_info) + 40] = {};
      auto *opt = (struct ip_option_info *)buf;
      opt->opt_len = (u8)(hlen - sizeof(struct ipv4_header));
      memcpy(ip_opt_data(opt), iph + 1, opt->opt_len);
      // A packet may carry no device at this point, and then the route's device supplies the
      // namespace.
      struct net_namespace *net = skb->dev ? dev_net(skb->dev) : dev_net(skb_dst(skb)->dev);
      if (!opt->opt_len || !__ip_options_compile(net, opt, nullptr, nullptr))
        __icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0, opt);
    }
  }
  struct ipv4_route *rt = skb_rtable(skb);
  if (rt) {
    // An expiry of 0 means that none is set, so when the tick counter itself reads 0 the value 1
    // is stored instead.
    unsigned long now = jiffies ? jiffies : 1;
    // The expiry is only ever brought forward: a route that has already expired keeps its earlier
    // time.
    if (!rt->dst.expires || time_after(rt->dst.expires, now)) rt->dst.expires = now;
  }
}

} // namespace

struct neighbour *ipv4_route_nexthop_neigh(const struct ipv4_route *rt, struct net_device *dev, __be32 daddr) {
  // An IPv4 route may go through an IPv6 gateway, whose link address is then resolved by neighbour
  // discovery instead of ARP. Without an IPv6 neighbour table this fails with -EAFNOSUPPORT.
  if (rt->uses_gateway && rt->gateway_family == 10) {
    struct neigh_table *nd = ipv6_stub->nd_tbl;
    if (!nd) return (struct neighbour *)ERR_PTR(-EAFNOSUPPORT);
    struct neighbour *n = neigh_lookup(nd, &rt->gateway6, dev);
    // An existing entry is preferred and one is created on a miss, so the result is an entry or an
    // error pointer, and callers must test it with IS_ERR.
    return n ? n : __neigh_create(nd, &rt->gateway6, dev, true);
  }
  // For an on-link route the next hop is the destination itself.
  return ipv4_neigh_for_nexthop(dev, rt->uses_gateway ? rt->gateway : daddr);
}

namespace {

// The neighbour of a route's next hop (the gateway, else the packet's or the given destination).
struct neighbour *ipv4_route_neigh_lookup(const struct route_dst *dst, struct skbuff *skb, const void *daddr) {
  const struct ipv4_route *rt = (const struct ipv4_route *)dst;
  __be32 key = 0;
  // The packet's destination wins over the daddr argument; with neither given the key stays 0,
  // which matters only for routes without a gateway.
  if (skb) key = ip_hdr(skb)->daddr;
  else if (daddr) memcpy(&key, daddr, 4);
  struct neighbour *n = ipv4_route_nexthop_neigh(rt, dst->dev, key);
  // Callers of this operation test for null, so error pointers are folded into it.
  return IS_ERR(n) ? nullptr : n;
}
// Marks the next hop's neighbour as just confirmed.
void ipv4_route_confirm_neigh(const struct route_dst *dst, const void *daddr) {
  const struct ipv4_route *rt = (const struct ipv4_route *)dst;
  struct net_device *dev = dst->dev;
  __be32 key;
  struct neighbour *n;
  // Here the neighbour is only looked up, not created: without an entry there is nothing to
  // confirm.
  if (rt->uses_gateway && rt->gateway_family == 10) {
    n = ipv6_stub->nd_tbl ? neigh_lookup(ipv6_stub->nd_tbl, &rt->gateway6, dev) : nullptr;
    goto confirm;
  }
  // The gateway is the neighbour when there is one. Otherwise the destination is, and a missing
  // address or a multicast, broadcast or local route ends the call, since no single neighbour
  // stands behind those.
  if (rt->uses_gateway) key = rt->gateway;
  else if (!daddr || (rt->route_flags & (RTCF_MULTICAST | RTCF_BROADCAST | RTCF_LOCAL))) return;
  else memcpy(&key, daddr, 4);
  // Loopback and point-to-point devices keep a single entry under key 0, so the real address would
  // not find it.
  if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) key = 0;
  n = neigh_lookup(&arp_tbl, &key, dev);
confirm:
  if (n) {
    unsigned long now = jiffies;
    // The write is skipped when the stamp already holds this tick, which keeps busy flows from
    // dirtying a shared cache line for each packet.
    if (READ_ONCE(n->confirmed_at) != now) WRITE_ONCE(n->confirmed_at, now);
    neigh_release(n);
  }
}

// Routes have no garbage collector: gc is null and the threshold is the largest value. They go
// away when their last reference is dropped. kmem_cachep is filled in by ip_route_init, and no
// route can be allocated before that.
struct route_dst_ops ipv4_route_ops = {
    .family = 2,
    .gc_thresh = ~0u,
    .gc = nullptr,
    .check = ipv4_route_check,
    .default_advmss = ipv4_route_default_mss,
    .mtu = ipv4_route_mtu,
    .cow_metrics = ipv4_route_cow_metrics,
    .destroy = ipv4_route_destroy,
    .ifdown = nullptr,
    .negative_advice = ipv4_route_negative_advice,
    .link_failure = ipv4_route_link_failure,
    .update_pmtu = ipv4_route_update_pmtu_op,
    .redirect = ipv4_route_redirect_op,
    .local_out = ip_local_out_prepare,
    .neigh_lookup = ipv4_route_neigh_lookup,
    .confirm_neigh = ipv4_route_confirm_neigh,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};

// Runs for each namespace as it is set up. The route generation starts at 0, and rt_dst_alloc
// copies its current value into new routes.
int route_net_init(struct net_namespace *net) {
  struct ipv4_route_net *rn = ipv4_route_net_of(net);
  atomic_set(&rn->rt_genid, 0);
  atomic_set(&rn->fnhe_genid, 0);
  atomic_set(&rn->dev_addr_genid, (int)get_random_u32());
  return 0;
}

// With id and size set, the namespace core allocates a struct ipv4_route_net per namespace and
// frees it again, so no exit hook is needed.
struct pernet_ops_record route_net_ops = {
    .list = {},
    .init = route_net_init,
    .exit_early = nullptr,
    .exit = nullptr,
    .exit_many = nullptr,
    .id = &route_net_id,
    .size = sizeof(struct ipv4_route_net),
};

// A device going away takes the uncached routes through it to the blackhole device.
int route_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr) {
  if (event == NETDEV_UNREGISTER) ip_route_flush_device(netdev_notifier_info_to_dev(ptr));
  return NOTIFY_DONE;
}
struct notifier_block route_netdev_notifier = {route_netdev_event, nullptr, 0};

int __init ip_route_init(void) {
  ip_rt_acct = (struct route_class_acct *)kzalloc(ROUTE_CLASSES * sizeof(struct route_class_acct), GFP_KERNEL);
  // Boot cannot go on without the counters, and panicking here spares later users a null test.
  if (!ip_rt_acct) panic("IP: failed to allocate ip_rt_acct\n");
  ip_dst_cache = kmem_cache_create("ip_dst_cache", sizeof(struct ipv4_route), 0, SLAB_HWCACHE_ALIGN, nullptr);
  // The cache exists only from this point, so the static table could not name it. This must come
  // before the registrations below, which let other code reach the routes.
  ipv4_route_ops.kmem_cachep = ip_dst_cache;
  register_netdevice_notifier(&route_netdev_notifier);
  return register_pernet_subsys(&route_net_ops);
}

} // namespace

core_initcall(ip_route_init);

struct ipv4_route_net *ipv4_route_net_of(struct net_namespace *net) {
  return (struct ipv4_route_net *)net_generic(net, route_net_id);
}

// Routes are stamped with this value when made and compared with it in rt_is_valid.
int rt_genid_ipv4(struct net_namespace *net) { return atomic_read(&ipv4_route_net_of(net)->rt_genid); }
// One increment outdates the namespace's routes without visiting them. A route stamped 7 fails
// rt_is_valid once the counter reads 8, and is replaced when its slot is next used.
void ip_route_cache_flush(struct net_namespace *net) { atomic_inc(&ipv4_route_net_of(net)->rt_genid); }
void ip_route_multicast_event(struct net_device *dev) { ip_route_cache_flush(dev_net(dev)); }

// Routes still held by sockets or packets would otherwise pin the departing device. Those on the
// uncached list get the blackhole device, and the reference count moves with the pointer. Routes
// in nexthop slots are handled by fib_nexthop_release_routes instead.
void ip_route_flush_device(struct net_device *dev) {
  unsigned long flags;
  spin_lock_irqsave(&uncached_lock, flags);
  struct ipv4_route *rt;
  list_for_each_entry(rt, &uncached_list, uncached_link) {
    if (rt->dst.dev != dev) continue;
    rt->dst.dev = blackhole_netdev;
    // The hold on the new device and the put on the old one are paired per route, so the later
    // release of the route drops the right device.
    dev_hold(blackhole_netdev);
    dev_put(dev);
  }
  spin_unlock_irqrestore(&uncached_lock, flags);
}

// Gives 0 for a packet without a route, so callers can test flag bits without checking first.
u32 ipv4_packet_route_flags(const struct skbuff *skb) {
  const struct ipv4_route *rt = skb_rtable(skb);
  return rt ? rt->route_flags : 0;
}

bool rt_is_valid(const struct ipv4_route *rt) {
  // Takes null, so slot contents can be passed unchecked. A route whose obsolete mark was changed
  // fails even when its generation is current.
  return rt && rt->dst.obsolete == DST_OBSOLETE_FORCE_CHK && rt->generation == rt_genid_ipv4(dev_net(rt->dst.dev));
}

unsigned int ipv4_route_mtu(const struct route_dst *dst) {
  const struct ipv4_route *rt = (const struct ipv4_route *)dst;
  unsigned int mtu = rt->path_mtu;
  // A learned path MTU counts until dst.expires; after that, or when none was learned, the route's
  // metric is used.
  if (!mtu || time_after_eq(jiffies, dst->expires)) mtu = dst_metrics_ptr(dst)[1];  // the MTU metric
  if (!mtu) {
    mtu = dst->dev->mtu;
    bool locked = rt->mtu_locked || (dst_metrics_ptr(dst)[0] & (1u << 2));
    // A locked MTU keeps packets to a gateway at 576 bytes or less when neither a path MTU nor a
    // metric is set: a device MTU of 1500 becomes 576, while 400 stays 400.
    if (locked && rt->uses_gateway && mtu > 576) mtu = 576;
  }
  if (mtu > 65535) mtu = 65535;
  // The clamp to the largest IPv4 packet comes first; the room for the encapsulation's headers is
  // then taken from the clamped value.
  return mtu - lwtunnel_headroom(dst->lwtstate, mtu);
}

// Returns a route with one reference, owned by the caller, or null. It is in no slot and on no
// list yet; the caller must see to one of them if the route can outlive its device.
struct ipv4_route *rt_dst_alloc(struct net_device *dev, u32 flags, u16 type, bool no_policy, bool no_xfrm) {
  auto *rt = (struct ipv4_route *)dst_alloc(&ipv4_route_ops, dev, 1, DST_OBSOLETE_FORCE_CHK,
                                            (no_policy ? 0x0004 : 0) | (no_xfrm ? 0x0002 : 0));
  if (!rt) return nullptr;
  // Stamped at allocation, so a flush that happens while the route is still being filled in
  // already makes it stale.
  rt->generation = rt_genid_ipv4(dev_net(dev));
  rt->route_flags = flags;
  rt->route_type = type;
  rt->is_input = 0;
  rt->uses_gateway = 0;
  rt->route_ifindex = 0;
  rt->gateway_family = 0;
  rt->gateway = 0;
  rt->gateway6 = {};
  rt->mtu_locked = 0;
  rt->path_mtu = 0;
  INIT_LIST_HEAD(&rt->uncached_link);
  rt->uncached_list = nullptr;
  // These are defaults: input routes replace the output handler, and a route without RTCF_LOCAL
  // keeps the input handler that dst_alloc gave it until its maker sets one.
  rt->dst.output = ipv4_output;
  if (flags & RTCF_LOCAL) rt->dst.input = ipv4_local_deliver;
  return rt;
}

// Stands as the output handler of locally delivered input routes. Sending through such a route is
// a programming error, so it warns and frees the packet.
int ip_route_input_only(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  WARN_ON(1);
  kfree_skb(skb);
  return 0;
}

// The input of unreachable routes: a forwarding device answers with the
// destination-unreachable code of the route's error, at most "error_burst"
// ticks' worth of answers at once per source and then one per "error_cost"
// ticks; a device that does not forward only counts.
int ip_route_error_input(struct skbuff *skb) {
  struct ipv4_route *rt = skb_rtable(skb);
  struct net_device *dev = skb->dev;
  // On an L3 master the packet came in through the slave it names.
  if (dev && netif_is_l3_master(dev)) dev = __dev_get_by_index(dev_net(dev), IPCB(skb)->input_ifindex);
  // Without IPv4 settings on the device, or without a route, the packet is dropped with no answer
  // and no count.
  struct in_device *in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
  if (!in_dev || !rt) goto out;
  {
    struct net_namespace *net = dev_net(rt->dst.dev);
    // A host that does not forward stays silent. ip_route_input_slow turns failed lookups into
    // -EHOSTUNREACH for such devices, which is counted here as an address error.
    if (!in_dev_forwarding(in_dev)) {
      if (rt->dst.error == -EHOSTUNREACH) ip_stats_inc(net, IPSTATS_MIB_INADDRERRORS);
      if (rt->dst.error == -ENETUNREACH) ip_stats_inc(net, IPSTATS_MIB_INNOROUTES);
      goto out;
    }
    u8 code;
    switch (rt->dst.error) {
    case -ENETUNREACH:
      code = ICMP_NET_UNREACH;
      ip_stats_inc(net, IPSTATS_MIB_INNOROUTES);
      break;
    case -EHOSTUNREACH: code = ICMP_HOST_UNREACH; break;
    case -EACCES: code = ICMP_PKT_FILTERED; break;
    // Other errors, such as that of a blackhole route, drop the packet without telling the sender.
    default: goto out;
    }
    bool send = true;
    // The L3 master's index is part of the key, so the same source address in two routing domains
    // has two separate budgets.
    struct inet_peer_key key = {{ip_hdr(skb)->saddr, (u32)l3mdev_master_ifindex_rcu(skb->dev), 0, 0}, 2};
    struct inet_peer *peer = inet_getpeer(inet_peer_base_of(net), &key, 1);
    if (peer) {
      unsigned long now = jiffies, burst = (unsigned long)ipv4_route_error_burst(),
                    cost = (unsigned long)ipv4_route_error_cost();
      // Tokens are ticks: a source earns one per tick of silence, up to the burst. With a cost of
      // 1000 and a burst of 5000, a peer holding 200 after 900 idle ticks has 1100, is answered
      // and keeps 100; the next answer must wait 900 ticks more.
      unsigned long tokens = peer->rate_tokens + (now - peer->last_refill);
      if (tokens > burst) tokens = burst;
      peer->last_refill = now;
      if (tokens >= cost) tokens -= cost;
      else send = false;
      // The balance is stored even when no answer is sent, since last_refill has moved on and the
      // ticks earned so far would otherwise be lost.
      peer->rate_tokens = (u32)tokens;
      inet_putpeer(peer);
    }
    // send is still true when no peer entry could be had, so the answer then goes out without a
    // limit.
    if (send) icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
  }
out:
  kfree_skb(skb);
  return 0;
}

// ---- the nexthop slots ----------------------------------------------------------------------------------------

namespace {

bool nexthop_cache_route(struct fib_nh_common *nhc, struct ipv4_route *rt) {
  struct ipv4_route **slot = rt->is_input ? &nhc->rt_input : &nhc->rt_output;
  // The slot's own reference is taken before the route is published, because another CPU may find
  // it, or replace it, as soon as the exchange succeeds.
  dst_hold(&rt->dst);
  struct ipv4_route *orig = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (__atomic_compare_exchange_n(slot, &orig, rt, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    if (orig) {
      // The displaced route may still be in use and no slot leads to it any more, so it goes onto
      // the uncached list for device events. This comes before the release, which may free it and
      // unlink it again.
      rt_add_uncached_list(orig);
      dst_release(&orig->dst);
    }
    return true;
  }
  // Another CPU changed the slot first. The slot's reference is taken back, and the false result
  // tells the caller to list the route itself.
  dst_release(&rt->dst);
  return false;
}

// Each 16-bit half of a route's class that is still 0 takes that half of tag.
void merge_class_tag(struct ipv4_route *rt, u32 tag) {
  // Halves are filled separately and never overwritten, so the first source wins: a class of
  // 0x00050000 merged with the tag 0x00070003 becomes 0x00050003.
  if (!(rt->dst.tclassid & 0xffff)) rt->dst.tclassid |= tag & 0xffff;
  if (!(rt->dst.tclassid & 0xffff0000u)) rt->dst.tclassid |= tag & 0xffff0000u;
}

void route_set_nexthop(struct ipv4_route *rt, __be32 daddr, const struct fib_lookup_result *res, struct fib_info *fi,
                       u32 itag, bool store) {
  bool cached = false;
  if (fi) {
    struct fib_nh_common *nhc = res->nhc;
    // An IPv4 nexthop's routing class goes with the route.
    if (nhc->family != 10 && nhc->class_id) rt->dst.tclassid = nhc->class_id;
    // A gateway counts only when the nexthop has link scope; otherwise the destination is treated
    // as directly reachable.
    if (nhc->gw_family == 2 && nhc->gw4 && nhc->scope == RT_SCOPE_LINK) {
      rt->uses_gateway = 1;
      rt->gateway_family = 2;
      rt->gateway = nhc->gw4;
    } else if (nhc->gw_family == 10 && nhc->scope == RT_SCOPE_LINK) {
      rt->uses_gateway = 1;
      rt->gateway_family = 10;
      rt->gateway6 = nhc->gw6;
    }
    // A record with metrics of its own lends them to the route, read-only and counted.
    if (fi->metrics && fi->metrics != &dst_default_metrics) {
      auto *m = const_cast<struct dst_metrics *>(fi->metrics);
      // The route may outlive the fib_info, so it holds a count of its own, which
      // ipv4_route_destroy returns.
      refcount_inc(&m->refcnt);
      rt->dst.metrics = (unsigned long)m | DST_METRICS_READ_ONLY | DST_METRICS_REFCOUNTED;
    }
    // The nexthop's encapsulation goes with the route and may take over its output and input.
    lwtunnel_set_redirect(&rt->dst, lwtstate_get(nhc->lwtstate));
    struct route_exception *e = route_exception_find(nhc, daddr);
    // A destination with an exception, such as a learned path MTU or a redirect, is stored in that
    // exception and not in the nexthop's slot, which other destinations share.
    if (e) cached = route_exception_bind(e, rt, daddr, store);
    else if (store) cached = nexthop_cache_route(nhc, rt);
    if (!cached) {
      // An unstored route serves one destination, so that address can be recorded as the gateway.
      // uses_gateway stays 0, which still marks the route as on-link. A stored route may serve
      // many destinations and must not carry one of them.
      if (!rt->gateway_family) {
        rt->gateway_family = 2;
        rt->gateway = daddr;
      }
      rt_add_uncached_list(rt);
    }
  } else {
    // Routes without a fib_info, such as broadcasts, have no slot to go to.
    rt_add_uncached_list(rt);
  }
  // Then the class of the rule that chose the table, then the one the
  // source's reverse route gave.
  merge_class_tag(rt, res->class_id);
  // The order sets the precedence: the nexthop's class first, then the rule's, then the source's,
  // as merge_class_tag fills only halves that are still 0.
  merge_class_tag(rt, itag);
}

int martian_destination(struct net_device *dev, struct in_device *in_dev, __be32 daddr, __be32 saddr) {
  // The counter moves for each such packet, while the log line needs the setting and is rate
  // limited, so a flood cannot fill the log.
  rt_cache_stat.in_martian_dst++;
  if (in_dev_any(in_dev, DEVCONF_LOG_MARTIANS) && net_ratelimit())
    pr_warn("IPv4: martian destination %pI4 from %pI4, dev %s\n", &daddr, &saddr, dev->name);
  return -EINVAL;
}

int ip_route_martian_source(struct skbuff *skb, struct net_device *dev, struct in_device *in_dev, __be32 daddr, __be32 saddr,
                   int err) {
  rt_cache_stat.in_martian_src++;
  if (in_dev_any(in_dev, DEVCONF_LOG_MARTIANS) && net_ratelimit()) {
    pr_warn("IPv4: martian source %pI4 from %pI4, on dev %s\n", &daddr, &saddr, dev->name);
    // The link-layer header is dumped because the IP source is implausible and the hardware
    // address may be the only lead to the real sender.
    if (dev->hard_header_len && skb_mac_header_was_set(skb))
      print_hex_dump(KERN_WARNING, "ll header: ", DUMP_PREFIX_OFFSET, 16, 1, skb_mac_header(skb),
                     dev->hard_header_len, false);
  }
  return err;
}

void attach(struct skbuff *skb, struct ipv4_route *rt) {
  // The old route is dropped first so that its reference does not leak. The caller's reference on
  // rt passes to the packet.
  skb_dst_drop(skb);
  skb_dst_set(skb, &rt->dst);
}

// The route of a packet for this host (or the error route when type is unreachable).
int local_input(struct skbuff *skb, struct net_device *dev, struct in_device *in_dev, struct fib_lookup_result *res,
                u32 flags, u32 itag, bool store_ok, int err) {
  struct net_namespace *net = dev_net(dev);
  bool no_policy = false;
  if (in_dev_any(in_dev, DEVCONF_DISABLE_POLICY)) {
    IPCB(skb)->cb_flags |= IPCB_NO_POLICY;
    no_policy = true;
  }
  bool store = false;
  // A non-zero itag depends on the packet's source, so such a route cannot be shared through the
  // slot by other senders.
  if (res->info && !itag && store_ok) {
    store = true;
    struct ipv4_route *rt = res->nhc->rt_input;
    if (rt_is_valid(rt)) {
      skb_dst_drop(skb);
      // Attached without a reference, which is cheap but holds only inside the caller's RCU read
      // section. Code that keeps the packet longer must take a reference.
      skb_dst_set_noref(skb, &rt->dst);
      return 0;
    }
  }
  // Delivered on the nexthop device's L3 master when it has one, else on loopback.
  struct net_device *out = res->info && res->nhc ? l3mdev_master_dev_rcu(res->nhc->dev) : nullptr;
  if (!out) out = net->loopback_dev;
  struct ipv4_route *rth = rt_dst_alloc(out, flags | RTCF_LOCAL, res->type, no_policy, false);
  if (!rth) return -ENOBUFS;
  // The route is for delivery only, so the default output set by rt_dst_alloc is replaced by the
  // handler that warns.
  rth->dst.output = ip_route_input_only;
  rth->dst.tclassid = itag;
  rth->is_input = 1;
  rt_cache_stat.in_slow_tot++;
  if (res->type == RTN_UNREACHABLE) {
    // Replaces the local delivery that rt_dst_alloc chose because of RTCF_LOCAL. The flag is then
    // cleared, as the packet is not for this host.
    rth->dst.input = ip_route_error_input;
    rth->dst.error = (s16)err;
    rth->route_flags &= ~RTCF_LOCAL;
  }
  if (store) {
    // The nexthop's encapsulation may take over the local route's input.
    struct tunnel_state *lws = lwtstate_get(res->nhc->lwtstate);
    rth->dst.lwtstate = lws;
    if (lwtunnel_input_redirect(lws)) {
      // The plain handler is saved before it is replaced, so that the encapsulation can pass the
      // packet on to it.
      lws->orig_input = rth->dst.input;
      rth->dst.input = lwtunnel_input;
    }
    // When another CPU wins the slot, this route still serves the packet but must be listed, or a
    // departing device would not find it.
    if (!nexthop_cache_route(res->nhc, rth)) rt_add_uncached_list(rth);
  } else {
    rt_add_uncached_list(rth);
  }
  attach(skb, rth);
  return 0;
}

bool dissect_ipv4(struct net_namespace *net, const struct skbuff *skb, struct flow_key_set *keys, unsigned int flags);

// flkeys: the packet's keys when input routing dissected it, else null.
int forwarding_route(struct skbuff *skb, struct net_device *dev, struct in_device *in_dev,
                     struct fib_lookup_result *res, __be32 daddr, __be32 saddr, u8 tos,
                     const struct flow_key_set *flkeys) {
  // The path is chosen before anything else because the output device, the source check and the
  // slot all depend on it.
  if (res->info && fib_info_num_path(res->info) > 1)
    fib_choose_multipath(res, ipv4_multipath_hash(dev_net(dev), nullptr, skb, flkeys));
  struct net_device *out_dev = res->nhc->dev;
  struct in_device *out_in = out_dev ? __in_dev_get_rtnl(out_dev) : nullptr;
  if (!out_in) {
    if (net_ratelimit()) pr_crit("IPv4: Bug in ip_route_input_slow(). Please report.\n");
    return -EINVAL;
  }
  u32 itag = 0;
  int err = fib_source_check(skb, saddr, daddr, tos, res->nhc->oif, dev, in_dev, &itag);
  // A negative result means that the source is not acceptable on this interface. A positive one is
  // allowed and is one of the conditions for a redirect below.
  if (err < 0) return ip_route_martian_source(skb, dev, in_dev, daddr, saddr, err);
  bool store = res->info && !itag;
  // A redirect is worth sending only when the packet leaves by the interface it came in on, and
  // when the sender shares the medium or the link with the better gateway. Here the packet is only
  // marked.
  if (out_dev == dev && err && in_dev_any(out_in, DEVCONF_SEND_REDIRECTS) && skb->protocol == eth_proto(ETH_P_IP)) {
    __be32 gw = res->nhc->gw_family == 2 ? res->nhc->gw4 : 0;
    if (in_dev_any(out_in, DEVCONF_SHARED_MEDIA) || address_on_link(out_in, saddr, gw))
      IPCB(skb)->cb_flags |= IPCB_DO_REDIRECT;
  }
  // A packet that is not IP is an ARP request being tested for proxying. A target behind the
  // interface the request came from can answer for itself, unless the private VLAN setting asks
  // for the proxy.
  if (skb->protocol != eth_proto(ETH_P_IP) && out_dev == dev &&
      !ipv4_setting(&in_dev->cnf, DEVCONF_PROXY_ARP_PVLAN))
    return -EINVAL;
  bool no_policy = false;
  if (in_dev_any(in_dev, DEVCONF_DISABLE_POLICY)) {
    IPCB(skb)->cb_flags |= IPCB_NO_POLICY;
    no_policy = true;
  }
  if (store) {
    struct route_exception *e = route_exception_find(res->nhc, daddr);
    // An exception for this destination takes precedence over the shared slot. If it holds no
    // valid route, a new one is built and bound to it in route_set_nexthop.
    struct ipv4_route *rt = e ? route_exception_route(e, true) : res->nhc->rt_input;
    if (rt_is_valid(rt)) {
      skb_dst_drop(skb);
      skb_dst_set_noref(skb, &rt->dst);
      return 0;
    }
  }
  struct ipv4_route *rth =
      rt_dst_alloc(out_dev, 0, res->type, no_policy, in_dev_any(out_in, DEVCONF_DISABLE_XFRM));
  if (!rth) return -ENOBUFS;
  rth->is_input = 1;
  // Must be set before route_set_nexthop, where the encapsulation may wrap the input handler that
  // it finds.
  rth->dst.input = ipv4_forward_packet;
  rt_cache_stat.in_slow_tot++;
  route_set_nexthop(rth, daddr, res, res->info, itag, store);
  attach(skb, rth);
  return 0;
}

int ip_route_input_slow(struct skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
                        struct fib_lookup_result *res) {
  struct net_namespace *net = dev_net(dev);
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return -EINVAL;
  // A packet a tunnel received on a metadata route is routed by its tunnel key too.
  u64 tun_id = 0;
  if (struct metadata_dst *md = skb_metadata_dst(skb))
    if (md->type == METADATA_IP_TUNNEL && !(md->u.tun_info.mode & IP_TUNNEL_INFO_TX)) tun_id = md->u.tun_info.key.tun_id;
  // Dropped only after the tunnel id was read, since the metadata route that carries it may be
  // freed here.
  skb_dst_drop(skb);
  u32 flags = 0, itag = 0;
  int err = 0;
  bool store_ok = true;
  struct flow_key_set keys, *flkeys = nullptr;
  if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr)) goto martian_src;
  // Cleared before the jump to brd_input, which may run without a lookup; local_input then sees no
  // fib_info and neither reads nor fills a slot.
  res->info = nullptr;
  res->table = nullptr;
  if (ipv4_is_lbcast(daddr) || (saddr == 0 && daddr == 0)) goto brd_input;
  if (ipv4_is_zeronet(saddr)) goto martian_src;
  if (ipv4_is_zeronet(daddr)) goto martian_dst;
  // Loopback addresses arriving from a network are refused unless the interface allows them
  // through route_localnet.
  if (ipv4_is_loopback(daddr)) {
    if (!in_dev_any(in_dev, DEVCONF_ROUTE_LOCALNET)) goto martian_dst;
  } else if (ipv4_is_loopback(saddr)) {
    if (!in_dev_any(in_dev, DEVCONF_ROUTE_LOCALNET)) goto martian_src;
  }
  {
    struct fib_flow_key fl = {daddr, tos, RT_SCOPE_UNIVERSE, 0, 0};
    fl.saddr = saddr;
    fl.iif = dev->ifindex;
    fl.mark = skb->mark;
    fl.uid = make_kuid(net->user_ns, 0);  // received traffic belongs to the namespace's root
    fl.tun_id = tun_id;
    // Rules that select by protocol or port see the packet's.
    if (fib4_rules_need_dissection(net)) {
      dissect_ipv4(net, skb, &keys, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
      fl.proto = keys.basic.ip_proto;
      fl.sport = keys.ports.src;
      fl.dport = keys.ports.dst;
      // The dissected keys are handed on, so the multipath hash need not parse the packet again.
      flkeys = &keys;
    }
    err = fib_lookup(net, &fl, res, 0);
    if (err) {
      // On a device that does not forward, a missing route means that the packet was not meant for
      // this host, so the lookup's own error is replaced.
      if (!in_dev_forwarding(in_dev)) err = -EHOSTUNREACH;
      goto no_route;
    }
  }
  if (res->type == RTN_BROADCAST) {
    if (in_dev_both(in_dev, DEVCONF_BC_FORWARDING))
      return forwarding_route(skb, dev, in_dev, res, daddr, saddr, tos, flkeys);
    // Where broadcasts may be forwarded, forwarding_route reads the same input slot of the
    // nexthop. A local route stored there would then be picked up for packets that should be
    // forwarded, so it is not stored.
    store_ok = !ipv4_setting(devconf_all(net), DEVCONF_BC_FORWARDING);
    goto brd_input;
  }
  if (res->type == RTN_LOCAL) {
    // Local delivery has no output interface, hence the 0. The check also yields the source's
    // class, and a non-zero one keeps the route out of the slot.
    err = fib_source_check(skb, saddr, daddr, tos, 0, dev, in_dev, &itag);
    if (err < 0) goto martian_src;
    return local_input(skb, dev, in_dev, res, flags, itag, store_ok, 0);
  }
  // The destination is neither local nor broadcast. Without forwarding it gets an error route
  // rather than a bare error, so that the drop is counted in ip_route_error_input.
  if (!in_dev_forwarding(in_dev)) {
    err = -EHOSTUNREACH;
    goto no_route;
  }
  if (res->type != RTN_UNICAST) goto martian_dst;
  return forwarding_route(skb, dev, in_dev, res, daddr, saddr, tos, flkeys);

brd_input:
  // ARP requests are resolved through here too, and one for a broadcast address must get no route.
  if (skb->protocol != eth_proto(ETH_P_IP)) return -EINVAL;
  // A zero source has no reverse route to check.
  if (!ipv4_is_zeronet(saddr)) {
    err = fib_source_check(skb, saddr, 0, tos, 0, dev, in_dev, &itag);
    if (err < 0) goto martian_src;
  }
  flags |= RTCF_BROADCAST;
  res->type = RTN_BROADCAST;
  rt_cache_stat.in_brd++;
  return local_input(skb, dev, in_dev, res, flags, itag, store_ok, 0);

no_route:
  rt_cache_stat.in_no_route++;
  // local_input builds the error route from this type and the error passed along. With info
  // cleared the route is not stored, so the error does not stick to a nexthop.
  res->type = RTN_UNREACHABLE;
  res->info = nullptr;
  res->table = nullptr;
  return local_input(skb, dev, in_dev, res, flags, itag, store_ok, err);

martian_dst:
  return martian_destination(dev, in_dev, daddr, saddr);

martian_src:
  // err is still 0 when the addresses alone were refused, and then becomes -EINVAL.
  return ip_route_martian_source(skb, dev, in_dev, daddr, saddr, err ? err : -EINVAL);
}

} // namespace

// Also UDP's early demultiplexing of multicast datagrams (route_internal.h).
int ip_multicast_validate_source(struct skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
                              struct in_device *in_dev, u32 *itag) {
  if (!in_dev) return -EINVAL;
  if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || skb->protocol != eth_proto(ETH_P_IP)) return -EINVAL;
  if (ipv4_is_loopback(saddr) && !in_dev_any(in_dev, DEVCONF_ROUTE_LOCALNET)) return -EINVAL;
  if (ipv4_is_zeronet(saddr)) {
    if (!ipv4_is_local_multicast(daddr) && ip_hdr(skb)->protocol != 2) return -EINVAL;
    return 0;
  }
  int err = fib_source_check(skb, saddr, 0, tos, 0, dev, in_dev, itag);
  // Positive results of the source check are folded to 0, so callers can treat any non-zero value
  // as a refusal.
  return err < 0 ? err : 0;
}

int ip_route_input_by_type(struct skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
                           struct fib_lookup_result *res) {
  if (!ipv4_is_multicast(daddr)) return ip_route_input_slow(skb, daddr, saddr, tos, dev, res);
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return -EINVAL;
  // The sender and the protocol count too, because membership can be limited to certain sources.
  bool our = ip_mc_device_accepts(in_dev, daddr, saddr, ip_hdr(skb)->protocol);
  if (!our && netif_is_l3_slave(dev)) {
    // An L3 slave's packet is also ours when the master it now carries joined the group.
    struct in_device *l3_in = __in_dev_get_rtnl(skb->dev);
    if (l3_in && skb->dev != dev) our = ip_mc_device_accepts(l3_in, daddr, saddr, ip_hdr(skb)->protocol);
  }
  // Packets for groups not joined are worth a route only if they can be forwarded, and link-local
  // groups are not forwarded.
  if (!our && (ipv4_is_local_multicast(daddr) || !in_dev_both(in_dev, DEVCONF_MC_FORWARDING))) return -EINVAL;
  u32 itag = 0;
  int err = ip_multicast_validate_source(skb, daddr, saddr, tos, dev, in_dev, &itag);
  if (err) return err;
  u32 flags = RTCF_MULTICAST | (our ? RTCF_LOCAL : 0);
  bool no_policy = false;
  if (in_dev_any(in_dev, DEVCONF_DISABLE_POLICY)) {
    IPCB(skb)->cb_flags |= IPCB_NO_POLICY;
    no_policy = true;
  }
  // Built anew for each packet and not stored in a slot. The loopback device carries it, so the
  // route does not pin the interface the packet came in on.
  struct ipv4_route *rth = rt_dst_alloc(dev_net(dev)->loopback_dev, flags, RTN_MULTICAST, no_policy, false);
  if (!rth) return -ENOBUFS;
  rth->dst.output = ip_route_input_only;
  rth->is_input = 1;
  rth->dst.tclassid = itag;
  // With multicast forwarding on, the forwarding cache takes the packet (and delivers it when ours).
  if (!ipv4_is_local_multicast(daddr) && in_dev_both(in_dev, DEVCONF_MC_FORWARDING)) rth->dst.input = ipmr_input;
  rt_cache_stat.in_slow_mc++;
  attach(skb, rth);
  return 0;
}

// The route may be attached without a reference, so the caller needs an RCU read section of its
// own around this call and the use of the route; the one inside ends at return.
int ip_route_input_noref(struct skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev) {
  struct fib_lookup_result res = {};
  rcu_read_lock();
  int err = ip_route_input_by_type(skb, daddr, saddr, tos & IPTOS_RT_MASK, dev, &res);
  rcu_read_unlock();
  return err;
}

int ip_route_from_hint(struct skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
                       const struct skbuff *hint) {
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  // The hint must already carry a route, and one for the same destination and service: nothing
  // here compares them. Only the source is checked again, as it may differ between the two
  // packets.
  struct ipv4_route *rt = skb_rtable(hint);
  if (!in_dev) return -EINVAL;
  if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || ipv4_is_zeronet(saddr) ||
      (ipv4_is_loopback(saddr) && !in_dev_any(in_dev, DEVCONF_ROUTE_LOCALNET)))
    return ip_route_martian_source(skb, dev, in_dev, daddr, saddr, -EINVAL);
  // A local route still needs the full source check, since the hint's packet was checked for its
  // own sender alone.
  if (rt->route_type == RTN_LOCAL) {
    u32 itag = 0;
    int err = fib_source_check(skb, saddr, daddr, tos & IPTOS_RT_MASK, 0, dev, in_dev, &itag);
    if (err < 0) return ip_route_martian_source(skb, dev, in_dev, daddr, saddr, err);
  }
  skb_dst_drop(skb);
  // The reference style is copied from the hint: a borrowed route stays borrowed, a counted one
  // gets a second count for this packet.
  if (hint->dst_ref & SKB_DST_NOREF) {
    skb_dst_set_noref(skb, &rt->dst);
  } else {
    dst_hold(&rt->dst);
    skb_dst_set(skb, &rt->dst);
  }
  return 0;
}

// ---- output routing ------------------------------------------------------------------------------------------

__be32 fib_lookup_result_source(struct net_namespace *net, struct fib_lookup_result *res) {
  if (res->info && res->info->prefsrc) return res->info->prefsrc;
  struct fib_nh_common *nhc = res->nhc;
  // The cached source holds only while no address has changed, which the generation shows. An IPv6
  // nexthop is left to the slower call.
  if (nhc->family != 10 && nhc->cached_source_gen == fib_address_generation(net) && nhc->cached_source)
    return nhc->cached_source;
  return fib_nexthop_update_source(nhc, res->info ? res->info->scope : 0);
}

namespace {

constexpr u8 FA_ACCESSED = 0x01;
// The neighbour states come from net/neighbour.h.

// The state of a gateway's neighbour entry, -1 when it has none: in the ARP
// table, or for an IPv6 gateway in the IPv6 neighbour table.
int gateway_neighbour_state(const struct fib_nh_common *nhc, bool by_device = false) {
  if (!nhc->dev) return -1;
  struct neighbour *n;
  if (nhc->gw_family == 10) {
    if (!ipv6_stub->nd_tbl) return -1;
    n = neigh_lookup(ipv6_stub->nd_tbl, &nhc->gw6, nhc->dev);
  } else {
    // Loopback and point-to-point devices keep one entry under the key 0.
    __be32 gw = by_device && (nhc->dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) ? 0 : nhc->gw4;
    n = neigh_lookup(&arp_tbl, &gw, nhc->dev);
  }
  if (!n) return -1;
  int state = n->state;
  // The state is copied before the release, after which the entry may be gone.
  neigh_release(n);
  return state;
}

// Whether a default gateway may be used; keeps the best one to fall back on.
bool gateway_alive(struct fib_info *fi, int order, struct fib_info **last_resort, int *last_idx, int dflt) {
  int state = gateway_neighbour_state(fib_info_nhc(fi, 0));
  // No neighbour entry means that nothing bad is known about the gateway, so it is tried.
  if (state < 0 || state == NUD_REACHABLE) return true;
  // An entry that is valid but not confirmed reachable will do, unless it is the gateway already
  // in use. That one is passed over so that another can be tried, and is kept as the last resort.
  if ((state & NUD_VALID) && order != dflt) return true;
  if ((state & NUD_VALID) || (*last_idx < 0 && order > dflt && state != NUD_INCOMPLETE)) {
    *last_resort = fi;
    *last_idx = order;
  }
  return false;
}

void use_info(struct fib_lookup_result *res, struct fib_info *fi) {
  res->info = fi;
  res->nhc = fib_info_nhc(fi, 0);
  res->path_index = 0;
}

// Among several default routes through link-scope gateways, the first whose gateway seems alive.
void choose_default_gateway(struct fib_lookup_result *res, const struct ipv4_flow_key *fl) {
  struct fib_info *fi = nullptr, *last_resort = nullptr;
  struct fib_alias *first = nullptr, *fa;
  // order numbers the candidates from 0, and default_index remembers the one chosen last, with -1
  // for none.
  int order = -1, last_idx = -1;
  u8 last_tos = 0;
  u32 last_prio = res->info->priority;
  hlist_for_each_entry(fa, res->alias_list, link) {
    struct fib_info *next_fi = fa->info;
    // slen is the number of host bits, so 32 selects the routes of length 0.
    if (fa->slen != 32 || (fa->tos && fa->tos != fl->tos) || fa->tb_id != res->table->id) continue;
    // The walk ends at the first worse priority, since less preferred routes are no substitutes.
    // After an entry with a service type the walk goes on, as routes for other types may follow.
    if (next_fi->priority > last_prio && fa->tos == last_tos) {
      if (last_tos) continue;
      break;
    }
    if (next_fi->flags & RTNH_F_DEAD) continue;
    last_tos = fa->tos;
    last_prio = next_fi->priority;
    if (next_fi->scope != res->scope || fa->type != RTN_UNICAST) continue;
    const struct fib_nh_common *next_nhc = fib_info_nhc(next_fi, 0);
    if (!next_nhc->gw_family || next_nhc->scope != RT_SCOPE_LINK) continue;
    fa->state |= FA_ACCESSED;
    // A candidate is tested only once the next one is found, so a lone gateway is left alone. The
    // first must be the lookup's own result; otherwise the walk stops and that result stands.
    if (!fi) {
      if (next_fi != res->info) break;
      first = fa;
    } else if (gateway_alive(fi, order, &last_resort, &last_idx, first->default_index)) {
      use_info(res, fi);
      first->default_index = (s16)order;
      return;
    }
    fi = next_fi;
    order++;
  }
  // With fewer than two candidates there is nothing to choose, and the remembered index is reset.
  if (order <= 0 || !fi) {
    if (first) first->default_index = -1;
    return;
  }
  // The loop tests a candidate when it meets its successor, so the last one is still to be tested
  // here. With gateway 0 failed and gateway 1 reachable, the loop notes 0 as the last resort, and
  // this call picks 1.
  if (gateway_alive(fi, order, &last_resort, &last_idx, first->default_index)) {
    use_info(res, fi);
    first->default_index = (s16)order;
    return;
  }
  // None seems alive: the last resort is used if there is one, else the lookup's result stays.
  // Storing its index, or -1, steers the next round.
  if (last_idx >= 0) use_info(res, last_resort);
  first->default_index = (s16)last_idx;
}

} // namespace

namespace {

bool multipath_use_neigh(struct net_namespace *net) {
  return READ_ONCE(inet_net_defaults(net)->fib_multipath_use_neigh) != 0;
}

// The addresses a packet's path is chosen by: those of the header an ICMP error quotes, when it can be read.
void ipv4_multipath_l3_keys(const struct skbuff *skb, struct flow_key_set *hash_keys) {
  const u8 *iph = skb_network_header(skb);
  hash_keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
  __builtin_memcpy(&hash_keys->addrs.v4addrs.src, iph + 12, 4);
  __builtin_memcpy(&hash_keys->addrs.v4addrs.dst, iph + 16, 4);
  u16 frag;
  __builtin_memcpy(&frag, iph + 6, 2);
  // Only an unfragmented ICMP packet or a first fragment has the ICMP header at this place; the
  // mask selects the fragment offset.
  if (iph[9] != 1 /* ICMP */ || (__builtin_bswap16(frag) & 0x1fff)) return;
  // The low half of the first byte is the header length in 32-bit words, so options are skipped: 5
  // gives 20 bytes, 6 gives 24.
  int off = skb_network_offset(skb) + (iph[0] & 0x0f) * 4;
  // Room for the ICMP header and the fixed part of the quoted IPv4 header. If the packet is
  // shorter, the outer addresses set above remain.
  u8 icmp[8 + 20];
  if (skb_copy_bits(skb, off, icmp, sizeof(icmp)) < 0) return;
  u8 type = icmp[0];
  // These are the ICMP types that quote the offending packet. Hashing by its addresses ties the
  // error to the flow it reports on, not to the router that sent it.
  if (type != 3 && type != 4 && type != 5 && type != 11 && type != 12) return;
  __builtin_memcpy(&hash_keys->addrs.v4addrs.src, icmp + 8 + 12, 4);
  __builtin_memcpy(&hash_keys->addrs.v4addrs.dst, icmp + 8 + 16, 4);
}

void flow_key_addresses(const struct ipv4_flow_key *fl, struct flow_key_set *hash_keys) {
  hash_keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
  hash_keys->addrs.v4addrs.src = fl ? fl->source : 0;
  hash_keys->addrs.v4addrs.dst = fl ? fl->destination : 0;
}

bool dissect_ipv4(struct net_namespace *net, const struct skbuff *skb, struct flow_key_set *keys, unsigned int flags) {
  // Cleared first because callers ignore the result: fields that the dissector does not reach must
  // read as 0 and not as stack contents.
  memset(keys, 0, sizeof(*keys));
  return __skb_flow_dissect(net, skb, &flow_keys_dissector, keys, skb->data, __builtin_bswap16(0x0800),
                            skb_network_offset(skb), (int)skb_headlen(skb), flags);
}

// A link-scope nexthop is usable for a flow when its gateway has no neighbour entry or a valid one.
bool nexthop_neighbour_good(const struct fib_nh_common *nhc) {
  if (nhc->scope != RT_SCOPE_LINK) return true;
  int state = gateway_neighbour_state(nhc, true);
  // No entry counts as good, because the gateway has simply not been tried yet.
  return state < 0 || (state & NUD_VALID);
}

} // namespace

u32 ipv4_multipath_hash(struct net_namespace *net, const struct ipv4_flow_key *fl, const struct skbuff *skb,
                        const struct flow_key_set *flkeys) {
  struct flow_key_set hash_keys = {}, keys;
  switch (READ_ONCE(inet_net_defaults(net)->fib_multipath_hash_policy)) {
  case 1:  // the five-tuple
    if (skb) {
      // A transport hash already computed for the packet saves the dissection. It is halved like
      // the result at the end, to fit the same range.
      if (skb->hash_is_l4 && skb->hash) return skb->hash >> 1;
      if (!flkeys) {
        dissect_ipv4(net, skb, &keys, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
        flkeys = &keys;
      }
      hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
      hash_keys.addrs.v4addrs = flkeys->addrs.v4addrs;
      hash_keys.ports = flkeys->ports;  // 0 for fragments: all fragments of a datagram take one path
      hash_keys.basic.ip_proto = flkeys->basic.ip_proto;
    } else {
      flow_key_addresses(fl, &hash_keys);
      hash_keys.ports.src = fl ? fl->source_port : 0;
      hash_keys.ports.dst = fl ? fl->dest_port : 0;
      hash_keys.basic.ip_proto = fl ? fl->protocol : 0;
    }
    break;
  case 2:  // the innermost network header
    if (!skb) {
      flow_key_addresses(fl, &hash_keys);
      break;
    }
    // Flags of 0 let the dissector go on into encapsulated headers, unlike the five-tuple case. If
    // it finds no inner addresses, the outer pair is used.
    dissect_ipv4(net, skb, &keys, 0);
    if (!flow_keys_copy_inner_addrs(&keys, &hash_keys)) {
      ipv4_multipath_l3_keys(skb, &hash_keys);
    }
    break;
  default:  // the address pair
    if (skb) ipv4_multipath_l3_keys(skb, &hash_keys);
    else flow_key_addresses(fl, &hash_keys);
    break;
  }
  u32 hash = flow_hash_from_keys(&hash_keys);
  // A value supplied by the caller is mixed into the hash, so flows with the same addresses can
  // still be spread over the paths.
  if (fl && fl->multipath_hash) {
    const u32 words[2] = {hash, fl->multipath_hash};
    hash = jhash2(words, 2, 0);
  }
  // 31 bits remain, so the value stays non-negative as an int, which the signed comparison with
  // upper_bound relies on.
  return hash >> 1;
}

void fib_choose_multipath(struct fib_lookup_result *res, u32 hash) {
  struct fib_info *fi = res->info;
  if (fi->nexthop_obj) {
    struct nexthop_object *nh = nexthop_select_path(fi->nexthop_obj, (int)hash);
    res->nhc = nexthop_fib_nhc(nh, 0);
    return;
  }
  bool use_neigh = multipath_use_neigh(fi->net);
  bool fallback = false;
  // Bounds rise along the paths and the first one not below the hash wins. With bounds 99, -1 and
  // 199, a hash of 150 passes over 99 and the dead path and takes the third.
  for (int i = 0; i < fi->nhs; i++) {
    struct fib_nh_common *nhc = &fi->nh[i];
    if (use_neigh) {
      if (!nexthop_neighbour_good(nhc)) continue;
      // The first path with a good neighbour is kept in case the hash lies beyond the bounds of
      // the good paths that follow.
      if (!fallback) {
        res->nhc = nhc;
        res->path_index = (u8)i;
        fallback = true;
      }
    }
    // Dead and link-down paths carry -1 and take no flow.
    if ((int)hash > READ_ONCE(nhc->upper_bound)) continue;
    res->nhc = nhc;
    res->path_index = (u8)i;
    return;
  }
}

void fib_choose_path(struct net_namespace *net, struct fib_lookup_result *res, struct ipv4_flow_key *fl,
                     const struct skbuff *skb) {
  // A flow bound to an output interface keeps the lookup's nexthop.
  bool any_oif = !fl->out_ifindex || (fl->flow_flags & 0x04);
  // Multipath comes first; the choice among default gateways applies to a single-path result of
  // length 0 when the table has more than one default route.
  if (any_oif && res->info && fib_info_num_path(res->info) > 1) {
    fib_choose_multipath(res, ipv4_multipath_hash(net, fl, skb));
  } else if (any_oif && res->info && !res->prefix_len && res->table && res->table->default_route_count > 1 &&
             res->type == RTN_UNICAST) {
    choose_default_gateway(res, fl);
  }
  // Done after the path is chosen, since the source address depends on the nexthop. The caller
  // sees it in fl.
  if (!fl->source) fl->source = fib_lookup_result_source(net, res);
}

namespace {

struct ipv4_route *make_output_route(struct net_namespace *net, struct fib_lookup_result *res,
                                     const struct ipv4_flow_key *fl, int orig_oif, struct net_device *dev_out,
                                     u32 flags) {
  struct fib_info *fi = res->info;
  struct in_device *in_dev = __in_dev_get_rtnl(dev_out);
  if (!in_dev) return (struct ipv4_route *)ERR_PTR(-EINVAL);
  // A loopback source must not leave on a real interface unless route_localnet permits it.
  if (!in_dev_any(in_dev, DEVCONF_ROUTE_LOCALNET) && ipv4_is_loopback(fl->source) &&
      !(dev_out->flags & IFF_LOOPBACK) && !netif_is_l3_master(dev_out))
    return (struct ipv4_route *)ERR_PTR(-EINVAL);
  u16 type = res->type;
  // The destination's own class overrides the lookup's type, which may not have been set on the
  // paths that skip the lookup.
  if (ipv4_is_lbcast(fl->destination)) type = RTN_BROADCAST;
  else if (ipv4_is_multicast(fl->destination)) type = RTN_MULTICAST;
  else if (ipv4_is_zeronet(fl->destination)) return (struct ipv4_route *)ERR_PTR(-EINVAL);
  if (dev_out->flags & IFF_LOOPBACK) flags |= RTCF_LOCAL;
  bool store = true;
  if (type == RTN_BROADCAST) {
    flags = RTCF_BROADCAST | RTCF_LOCAL;
    // A broadcast has no gateway and no slot to share.
    fi = nullptr;
  } else if (type == RTN_MULTICAST) {
    flags |= RTCF_MULTICAST | RTCF_LOCAL;
    // A copy loops back to this host only if it joined the group. Such a route is not stored,
    // since its local flag follows from this flow's source and protocol.
    if (!ip_mc_device_accepts(in_dev, fl->destination, fl->source, fl->protocol)) flags &= ~RTCF_LOCAL;
    else store = false;
    // A match shorter than 4 bits is not a multicast route but a wider one such as the default.
    // Its gateway must not be used, and the group is sent directly on the link.
    if (fi && res->prefix_len < 4) fi = nullptr;
  } else if (type == RTN_LOCAL && orig_oif && orig_oif != dev_out->ifindex) {
    store = false;
  }
  if (!fi) store = false;
  if (store) {
    // The caller wants the next hop's address in the route. A stored on-link route does not hold
    // one, so a private route is made, where route_set_nexthop fills in the destination.
    if ((fl->flow_flags & FLOWI_KNOWN_NEXT_HOP) && !(res->nhc->gw_family && res->nhc->scope == RT_SCOPE_LINK)) {
      store = false;
    } else {
      struct route_exception *e = route_exception_find(res->nhc, fl->destination);
      struct ipv4_route *rth = e ? route_exception_route(e, false) : res->nhc->rt_output;
      // The route may be on its way out after its last release, so a reference is taken only if
      // the count is not already 0; otherwise a new route is made.
      if (rt_is_valid(rth) && dst_hold_safe(&rth->dst)) return rth;
    }
  }
  struct ipv4_route *rth = rt_dst_alloc(dev_out, flags, type, in_dev_any(in_dev, DEVCONF_DISABLE_POLICY),
                                        in_dev_any(in_dev, DEVCONF_DISABLE_XFRM));
  if (!rth) return (struct ipv4_route *)ERR_PTR(-ENOBUFS);
  rth->route_ifindex = orig_oif;
  rt_cache_stat.out_slow_tot++;
  // Group and broadcast packets that this host should hear as well need the output handler that
  // loops a copy back. On loopback they come back anyway.
  if ((flags & RTCF_LOCAL) && (flags & (RTCF_BROADCAST | RTCF_MULTICAST)) && !(dev_out->flags & IFF_LOOPBACK)) {
    rth->dst.output = ipv4_multicast_output;
    rt_cache_stat.out_slow_mc++;
  }
  // With multicast forwarding on, this host's own multicast goes to the
  // forwarding cache too (its looped copy comes in through ipmr_input).
  if (type == RTN_MULTICAST && !ipv4_is_local_multicast(fl->destination) &&
      in_dev_both(in_dev, DEVCONF_MC_FORWARDING)) {
    rth->dst.input = ipmr_input;
    rth->dst.output = ipv4_multicast_output;
  }
  // fi is passed apart from res because it may have been cleared above to keep the lookup's
  // gateway out of the route.
  route_set_nexthop(rth, fl->destination, res, fi, 0, store);
  return rth;
}

} // namespace

struct fib_flow_key fib_flow_key_of(const struct ipv4_flow_key *fl) {
  // Filled by position, so the order must follow the members of struct fib_flow_key. The service
  // type is masked because it may still carry the on-link bit.
  return {fl->destination, (u8)(fl->tos & IPTOS_RT_MASK), fl->scope, fl->out_ifindex, fl->flow_flags & 0x04u,
          fl->source, fl->in_ifindex, fl->mark, fl->uid, fl->protocol, fl->source_port, fl->dest_port,
          fl->tunnel_id};
}

// Completes fl in place: source, destination and output interface are filled in as they are
// decided, and callers read them back. Must run under RCU, as devices and lookup results are used
// without references. Failures come back as error pointers.
struct ipv4_route *ip_route_output_resolve(struct net_namespace *net, struct ipv4_flow_key *fl,
                                           struct fib_lookup_result *res, const struct skbuff *skb) {
  struct net_device *dev_out = nullptr;
  // The caller's interface is remembered because fl->out_ifindex is overwritten below; the route
  // records it in route_ifindex.
  int orig_oif = fl->out_ifindex;
  u32 flags = 0;
  if (fl->source) {
    if (ipv4_is_multicast(fl->source) || ipv4_is_lbcast(fl->source))
      return (struct ipv4_route *)ERR_PTR(-EINVAL);
    // For a group or broadcast without an interface, the source address names one: the device that
    // owns it sends the packet, with no table lookup.
    if (!fl->out_ifindex && (ipv4_is_multicast(fl->destination) || ipv4_is_lbcast(fl->destination))) {
      dev_out = __ip_dev_find(net, fl->source, false);
      if (!dev_out) return (struct ipv4_route *)ERR_PTR(-ENETUNREACH);
      fl->out_ifindex = dev_out->ifindex;
      return make_output_route(net, res, fl, orig_oif, dev_out, flags);
    }
    // A source must be an address of this host unless the caller asked for any source.
    if (!(fl->flow_flags & FLOWI_ANY_SOURCE) && !__ip_dev_find(net, fl->source, false))
      return (struct ipv4_route *)ERR_PTR(-ENETUNREACH);
  }
  if (fl->out_ifindex) {
    dev_out = dev_get_by_index_rcu(net, fl->out_ifindex);
    if (!dev_out) return (struct ipv4_route *)ERR_PTR(-ENODEV);
    if (!(dev_out->flags & IFF_UP) || !__in_dev_get_rtnl(dev_out)) return (struct ipv4_route *)ERR_PTR(-ENETUNREACH);
    // Link-local groups, the limited broadcast and IGMP are bound to the given link, so the table
    // has no say. res stays empty, and the route gets no nexthop.
    if (ipv4_is_local_multicast(fl->destination) || ipv4_is_lbcast(fl->destination) || fl->protocol == 2) {
      if (!fl->source) fl->source = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
      return make_output_route(net, res, fl, orig_oif, dev_out, flags);
    }
    if (!fl->source) {
      if (ipv4_is_multicast(fl->destination)) fl->source = inet_select_addr(dev_out, 0, fl->scope);
      else if (!fl->destination) fl->source = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
    }
  }
  if (!fl->destination) {
    fl->destination = fl->source;
    if (!fl->destination) fl->destination = fl->source = ipv4_addr(127, 0, 0, 1);
    dev_out = net->loopback_dev;
    fl->out_ifindex = 1;
    res->type = RTN_LOCAL;
    flags |= RTCF_LOCAL;
    return make_output_route(net, res, fl, orig_oif, dev_out, flags);
  }
  // Built only now, so that the key carries the source and interface settled above.
  struct fib_flow_key key = fib_flow_key_of(fl);
  int err = fib_lookup(net, &key, res, 0);
  if (err) {
    res->info = nullptr;
    res->table = nullptr;
    // dev_out is set whenever out_ifindex is, so the L3 master test does not see null.
    if (fl->out_ifindex && (ipv4_is_multicast(fl->destination) || !netif_is_l3_master(dev_out))) {
      // No route, but an interface: the destination is taken as on-link
      // there (an L3 master's domain has no such fallback).
      if (!fl->source) fl->source = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
      res->type = RTN_UNICAST;
      return make_output_route(net, res, fl, orig_oif, dev_out, flags);
    }
    return (struct ipv4_route *)ERR_PTR(err);
  }
  if (res->type == RTN_LOCAL) {
    if (!fl->source) fl->source = res->info->prefsrc ? res->info->prefsrc : fl->destination;
    // Local in an L3 domain: the packet loops through the domain's master.
    dev_out = l3mdev_master_dev_rcu(res->nhc->dev);
    if (!dev_out) dev_out = net->loopback_dev;
    // The packet goes through loopback or the master, but the route should still name the
    // interface that holds the address.
    orig_oif = res->nhc->oif;
    fl->out_ifindex = dev_out->ifindex;
    flags |= RTCF_LOCAL;
    return make_output_route(net, res, fl, orig_oif, dev_out, flags);
  }
  fib_choose_path(net, res, fl, skb);
  dev_out = res->nhc->dev;
  return make_output_route(net, res, fl, orig_oif, dev_out, flags);
}

struct ipv4_route *ip_route_output_key_hash(struct net_namespace *net, struct ipv4_flow_key *fl,
                                            const struct skbuff *skb) {
  fl->in_ifindex = 1;
  // The on-link bit travels inside tos, so it must be read before the next line masks it away. It
  // limits the lookup to directly connected destinations.
  fl->scope = (fl->tos & RTO_ONLINK) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  fl->tos &= IPTOS_RT_MASK;
  struct fib_lookup_result res = {};
  rcu_read_lock();
  struct ipv4_route *rt = ip_route_output_resolve(net, fl, &res, skb);
  // Leaving the section is fine for the result, because the routes that the resolver returns carry
  // a reference for the caller.
  rcu_read_unlock();
  return rt;
}

struct ipv4_route *ip_route_output_flow(struct net_namespace *net, struct ipv4_flow_key *fl, const struct sock *sk) {
  struct ipv4_route *rt = ip_route_output_key_hash(net, fl, nullptr);
  if (IS_ERR(rt)) return rt;
  // Without a protocol the IPsec step is skipped, and the plain route is returned.
  if (fl->protocol) {
    fl->out_ifindex = rt->dst.dev->ifindex;
    // IPsec may send the flow on a bundle (or a blackhole while its states are missing).
    struct xfrm_flow xf;
    xfrm_flow_from_ipv4(fl, &xf);
    struct route_dst *dst = xfrm_lookup_route(net, &rt->dst, &xf, sk, 0);
    return (struct ipv4_route *)dst;
  }
  return rt;
}

struct ipv4_route *ip_route_output_tunnel(struct skbuff *skb, struct net_device *dev, struct net_namespace *net,
                                          __be32 *saddr, const struct tunnel_metadata *info, u8 protocol,
                                          bool use_cache) {
  auto *cache = const_cast<struct dst_cache *>(&info->dst_cache);
  // On a hit the cache also supplies the source address, so both outputs are set before returning.
  if (use_cache) {
    struct ipv4_route *rt = dst_cache_get_ip4(cache, saddr);
    if (rt) return rt;
  }
  struct ipv4_flow_key fl = {};
  fl.mark = skb->mark;
  fl.protocol = protocol;
  fl.destination = info->key.u.ipv4.dst;
  fl.source = info->key.u.ipv4.src;
  fl.tos = info->key.tos & 0x1e;
  struct ipv4_route *rt = ip_route_output_key_hash(net, &fl, nullptr);
  if (IS_ERR(rt)) return (struct ipv4_route *)ERR_PTR(-ENETUNREACH);
  // Such a route would send the encapsulated packet back into the tunnel without end. The test
  // comes before the cache is filled, so a looping route is not remembered.
  if (rt->dst.dev == dev) {
    // The tunnel's own packets would come back into it.
    ip_rt_put(rt);
    return (struct ipv4_route *)ERR_PTR(-ELOOP);
  }
  if (use_cache) dst_cache_set_ip4(cache, &rt->dst, fl.source);
  *saddr = fl.source;
  return rt;
}

// Called when a nexthop goes away. Each slot is emptied by an atomic exchange, so one caller alone
// obtains the old pointer and gives back the slot's reference.
void fib_nexthop_release_routes(struct fib_nh_common *nhc) {
  route_exceptions_release(nhc);
  // The stored output route leaves its device at once: a socket still
  // holding it routes again, and keeps no device that may be going away.
  struct ipv4_route *rt = __atomic_exchange_n(&nhc->rt_output, nullptr, __ATOMIC_SEQ_CST);
  if (rt) {
    dst_dev_put(&rt->dst);
    dst_release(&rt->dst);
  }
  // The input route: on the uncached list it still sees device events.
  rt = __atomic_exchange_n(&nhc->rt_input, nullptr, __ATOMIC_SEQ_CST);
  if (rt) {
    // Listed while the slot's reference is still held, so the route cannot be freed in between.
    rt_add_uncached_list(rt);
    dst_release(&rt->dst);
  }
}

int fib_lookup(struct net_namespace *net, const struct fib_flow_key *fl, struct fib_lookup_result *res, int flags) {
  // Results are borrowed, not counted, so callers must stay inside an RCU read section while they
  // use res.
  if (fib4_has_custom_rules(net)) return __fib_lookup(net, fl, res, flags | FIB_LOOKUP_NOREF);
  // -EAGAIN means that a table had no match: main is tried, then default, and if neither matches
  // the caller gets -ENETUNREACH. Any other error, such as that of an unreachable route in main,
  // ends the search.
  int err = -EAGAIN;
  struct fib_table *tb = fib_table_find(net, RT_TABLE_MAIN);
  if (tb) err = fib_table_lookup(tb, fl, res, flags | FIB_LOOKUP_NOREF);
  if (err == -EAGAIN && (tb = fib_table_find(net, RT_TABLE_DEFAULT)))
    err = fib_table_lookup(tb, fl, res, flags | FIB_LOOKUP_NOREF);
  return err == -EAGAIN ? -ENETUNREACH : err;
}

s64 ipv4_route_entries(void) { return atomic64_read(&ipv4_route_ops.pcpuc_entries); }
unsigned int *ipv4_route_gc_thresh(void) { return &ipv4_route_ops.gc_thresh; }

// ---- copies of routes ----------------------------------------------------------------------------------------

namespace {

int blackhole_input(struct skbuff *skb) {
  kfree_skb(skb);
  return 0;
}

// Routes made with this table are never stored in a slot, listed as uncached or given counted
// metrics, so they need no destroy hook.
struct route_dst_ops ipv4_blackhole_ops = {
    .family = 2,
    .gc_thresh = 0,
    .gc = nullptr,
    .check = dst_blackhole_check,
    .default_advmss = ipv4_route_default_mss,
    .mtu = dst_blackhole_mtu,
    .cow_metrics = dst_blackhole_cow_metrics,
    .destroy = nullptr,
    .ifdown = nullptr,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = dst_blackhole_update_pmtu,
    .redirect = dst_blackhole_redirect,
    .local_out = nullptr,
    .neigh_lookup = ipv4_route_neigh_lookup,
    .confirm_neigh = nullptr,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};

} // namespace

struct ipv4_route *rt_dst_clone(struct net_device *dev, struct ipv4_route *rt) {
  auto *n = (struct ipv4_route *)dst_alloc(&ipv4_route_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, rt->dst.flags);
  if (!n) return nullptr;
  // Stamped with the current generation of the new device's namespace, not with that of the source
  // route.
  n->generation = rt_genid_ipv4(dev_net(dev));
  n->route_flags = rt->route_flags;
  n->route_type = rt->route_type;
  n->is_input = rt->is_input;
  n->uses_gateway = rt->uses_gateway;
  n->route_ifindex = rt->route_ifindex;
  n->gateway_family = rt->gateway_family;
  n->gateway = rt->gateway;
  n->gateway6 = rt->gateway6;
  n->mtu_locked = rt->mtu_locked;
  n->path_mtu = rt->path_mtu;
  // The copy is on no list, even if the original is; the original's link must not be copied.
  INIT_LIST_HEAD(&n->uncached_link);
  n->uncached_list = nullptr;
  n->dst.input = rt->dst.input;
  n->dst.output = rt->dst.output;
  n->dst.error = rt->dst.error;
  n->dst.last_used = jiffies;
  n->dst.lwtstate = lwtstate_get(rt->dst.lwtstate);  // the copy shares the encapsulation
  return n;
}

struct ipv4_route *ipv4_blackhole_route_make(struct net_namespace *net, struct ipv4_route *ort) {
  // The cache is created at boot, after the static table, so it is set here before each
  // allocation. Repeating it does no harm, as the value is the same.
  ipv4_blackhole_ops.kmem_cachep = ip_dst_cache;
  // Being dead from the start, the route fails rt_is_valid. It sits on loopback, so it pins no
  // real interface while a holder keeps it.
  auto *rt = (struct ipv4_route *)dst_alloc(&ipv4_blackhole_ops, net->loopback_dev, 1, DST_OBSOLETE_DEAD, 0);
  if (!rt) return (struct ipv4_route *)ERR_PTR(-ENOMEM);
  rt->dst.input = blackhole_input;
  rt->dst.output = dst_discard_out;
  rt->is_input = ort->is_input;
  rt->route_ifindex = ort->route_ifindex;
  rt->path_mtu = ort->path_mtu;
  rt->mtu_locked = ort->mtu_locked;
  rt->generation = rt_genid_ipv4(net);
  rt->route_flags = ort->route_flags;
  rt->route_type = ort->route_type;
  rt->uses_gateway = ort->uses_gateway;
  rt->gateway_family = ort->gateway_family;
  rt->gateway = ort->gateway;
  rt->gateway6 = ort->gateway6;
  INIT_LIST_HEAD(&rt->uncached_link);
  rt->uncached_list = nullptr;
  return rt;
}

void ipv4_build_flow_key(struct net_namespace *net, struct ipv4_flow_key *fl, const struct sock *sk,
                         const struct ipv4_header *iph, int oif, u8 tos, u8 prot, u32 mark, u8 flow_flags) {
  *fl = {};
  // With a socket, its own settings replace the oif, mark, tos and prot arguments; these count
  // only without one.
  if (sk) {
    const struct inet_sock *inet = (const struct inet_sock *)sk;
    oif = sk->common.bound_ifindex;
    mark = sk->mark;
    tos = (u8)((inet->tos & 0x1e) | (sock_flag(sk, sk_flag::local_route) ? RTO_ONLINK : 0));
    // A socket that writes its own IP header is looked up as raw IP, protocol 255, since the real
    // protocol is known only from that header.
    prot = inet->hdrincl ? 255 : (u8)sk->protocol;
  }
  fl->out_ifindex = oif;
  fl->in_ifindex = 1;
  fl->mark = mark;
  fl->tos = tos;
  fl->scope = RT_SCOPE_UNIVERSE;
  fl->protocol = prot;
  fl->flow_flags = flow_flags;
  fl->uid = sk ? sk->uid : make_kuid(net->user_ns, 0);  // without a socket the namespace's root user owns the traffic
  fl->destination = iph->daddr;
  fl->source = iph->saddr;
}

// The address the forwarding table answers a received packet from.
__be32 fib_specific_destination(const struct skbuff *skb) {
  // Without a device there is no namespace or interface to answer from, and 0 stands for no
  // address.
  if (!skb->dev) return 0;
  return fib_packet_reply_source(const_cast<struct skbuff *>(skb));
}
