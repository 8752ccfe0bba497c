// IPv6 routes as packets carry them: allocation on the namespace's route
// operations, copies made from a tree route and its next hop, the four
// special routes of each namespace (no route, prohibit, policy failed,
// blackhole) with their input and output functions, the blackhole copy,
// the list of routes no tree route owns, and the reaction of the special
// routes to the loopback device; plus the route services the tree calls
// back into (next-hop release, cached routes, route messages, multipath
// bounds), and the namespace's route settings table.
#include "net/l3mdev.h"
#include "net/lwtunnel.h"
#include "net/addrconf.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/skbuff.h"
#include "nolvo/bottom_half.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/math64.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/user_namespace.h"
#include "ip6_fib_internal.h"
#include "af_inet6_internal.h"
#include "net/route6_exception.h"
#include "net/xfrm.h"
#include "route6_internal.h"
#include "../ipv4/inetpeer.h"

namespace {

struct kmem_cache *ip6_dst_cache;
struct list_head uncached_list = LIST_HEAD_INIT(uncached_list);
spinlock_t uncached_lock;

constexpr unsigned int IP6_IN_NO_ROUTES = 9, IP6_IN_ADDR_ERRORS = 10, IP6_OUT_NO_ROUTES = 15;

void count_stat(struct net_namespace *net, struct inet6_device *idev, unsigned int field) {
  if (idev && idev->stats.ipv6) idev->stats.ipv6[field]++;
  if (net && ipv6_net(net)->mib.ipv6) ipv6_net(net)->mib.ipv6[field]++;
}

// Drops a packet that hit a reject route, counting it where the route's
// side (receive or send) says, and answers destination unreachable.
int reject_drop(struct skbuff *skb, u8 code, unsigned int field) {
  struct route_dst *dst = skb_dst(skb);
  struct rt6_entry *rt = rt6_of(dst);
  struct net_device *dev = dst->dev;
  struct net_namespace *net = dev ? dev_net(dev) : skb->dev ? dev_net(skb->dev) : nullptr;
  struct inet6_device *idev = rt->idev;
  bool via_master = skb->dev && netif_is_l3_master(skb->dev);
  if (net && (via_master || (dev && dev == net->loopback_dev))) {
    // The device the packet is considered to have come in on (the L3 slave's, for one through its master).
    rcu_read_lock();
    struct net_device *in = dev_get_by_index_rcu(net, ((const struct ipv6_skb_cb *)skb->control_block)->iif);
    idev = in ? __in6_dev_get(in) : nullptr;
    rcu_read_unlock();
  }
  if (field == IP6_IN_NO_ROUTES && skb->len >= 40 &&
      ipv6_addr_type((const struct in6_addr *)(skb_network_header(skb) + 24)) == IPV6_ADDR_ANY)
    field = IP6_IN_ADDR_ERRORS;
  count_stat(net, idev, field);
  if (via_master) skb_dst_drop(skb);
  icmpv6_send_unreachable(skb, code);
  kfree_skb(skb);
  return 0;
}

int reject_out(struct skbuff *skb, u8 code) {
  skb->dev = skb_dst(skb)->dev;
  return reject_drop(skb, code, IP6_OUT_NO_ROUTES);
}

struct rt6_entry *special_route(struct net_namespace *net, s16 error, int (*input)(struct skbuff *),
                                int (*output)(struct net_namespace *, struct sock *, struct skbuff *)) {
  struct ipv6_netns_state *s = ipv6_net(net);
  auto *rt = (struct rt6_entry *)dst_alloc(&s->ip6_dst_ops, nullptr, 1, DST_OBSOLETE_FORCE_CHK, DST_NOCOUNT);
  if (!rt) return nullptr;
  memset((u8 *)rt + sizeof(struct route_dst), 0, sizeof(*rt) - sizeof(struct route_dst));
  INIT_LIST_HEAD(&rt->uncached);
  rt->dst.error = error;
  rt->dst.input = input;
  rt->dst.output = output;
  rt->dst.use_count = 1;
  rt->route_flags = RTF6_REJECT | RTF6_NONEXTHOP;
  return rt;
}

} // namespace

int ip6_noroute_input(struct skbuff *skb) { return reject_drop(skb, 0, IP6_IN_NO_ROUTES); }
int ip6_noroute_output(struct net_namespace *, struct sock *, struct skbuff *skb) { return reject_out(skb, 0); }
int ip6_prohibit_input(struct skbuff *skb) { return reject_drop(skb, 1, IP6_IN_NO_ROUTES); }
int ip6_prohibit_output(struct net_namespace *, struct sock *, struct skbuff *skb) { return reject_out(skb, 1); }
int ip6_policy_fail_input(struct skbuff *skb) { return reject_drop(skb, 5, IP6_IN_NO_ROUTES); }
int ip6_policy_fail_output(struct net_namespace *, struct sock *, struct skbuff *skb) { return reject_out(skb, 5); }
int ip6_discard_input(struct skbuff *skb) {
  kfree_skb(skb);
  return 0;
}

void icmpv6_send_unreachable(struct skbuff *skb, u8 code) {
  icmp6_send(skb, 1, code, 0, nullptr, (const struct ipv6_skb_cb *)skb->control_block);
}

int ip6_rt_type_to_error(u8 type) {
  switch (type) {
  case RTN6_BLACKHOLE: return -EINVAL;
  case RTN6_UNREACHABLE: return -EHOSTUNREACH;
  case RTN6_PROHIBIT: return -EACCES;
  case RTN6_THROW: return -EAGAIN;
  case RTN6_NAT: return -EINVAL;
  case RTN6_XRESOLVE: return -EINVAL;
  case RTN6_POLICY_FAILED: return -EACCES;
  default: return 0;
  }
}

// ---- allocation and copies -------------------------------------------------------------------------

struct rt6_entry *ip6_dst_alloc(struct net_namespace *net, struct net_device *dev, int flags) {
  struct ipv6_netns_state *s = ipv6_net(net);
  auto *rt = (struct rt6_entry *)dst_alloc(&s->ip6_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, (unsigned short)flags);
  if (!rt) return nullptr;
  memset((u8 *)rt + sizeof(struct route_dst), 0, sizeof(*rt) - sizeof(struct route_dst));
  INIT_LIST_HEAD(&rt->uncached);
  s->rt6_stats->allocated_routes++;
  return rt;
}

void ip6_route_copy_init(struct rt6_entry *rt, const struct fib6_lookup_result *res) {
  struct fib6_info *f6i = res->f6i;
  const struct fib6_nh *nh = res->nh;
  if (res->fib6_flags & RTF6_REJECT) {
    rt->dst.error = (s16)ip6_rt_type_to_error(res->fib6_type);
    switch (res->fib6_type) {
    case RTN6_PROHIBIT:
      rt->dst.input = ip6_prohibit_input;
      rt->dst.output = ip6_prohibit_output;
      break;
    case RTN6_POLICY_FAILED:
      rt->dst.input = ip6_policy_fail_input;
      rt->dst.output = ip6_policy_fail_output;
      break;
    case RTN6_BLACKHOLE:
      rt->dst.input = ip6_discard_input;
      rt->dst.output = dst_discard_out;
      break;
    default:
      rt->dst.input = ip6_noroute_input;
      rt->dst.output = ip6_noroute_output;
      break;
    }
  } else {
    rt->dst.error = 0;
    rt->dst.output = ip6_output_packet;
    if (res->fib6_type == RTN6_LOCAL || res->fib6_type == RTN6_ANYCAST)
      rt->dst.input = ip6_input;
    else if (ipv6_addr_is_multicast(&f6i->dst.addr))
      rt->dst.input = ip6_multicast_input;
    else
      rt->dst.input = ip6_forward_packet;
    // The next hop's encapsulation goes with the route and may take over its output and input.
    if (nh) lwtunnel_set_redirect(&rt->dst, lwtstate_get(nh->lwtstate));
    rt->dst.last_used = jiffies;
  }
  rt->dst_key = f6i->dst;
  rt->idev = nh && nh->dev ? in6_dev_get(nh->dev) : nullptr;
  rt->route_flags = res->fib6_flags;
  if (nh && nh->gw_family) {
    rt->gateway = nh->gw;
    rt->route_flags |= RTF6_GATEWAY;
  }
  rt->route_flags &= ~RTF6_EXPIRES;
  rt->from = f6i;  // the caller's reference is handed over
  if (f6i->metrics != &dst_default_metrics) {
    refcount_inc(&f6i->metrics->refcnt);
    rt->dst.metrics = (unsigned long)f6i->metrics | DST_METRICS_READ_ONLY | DST_METRICS_REFCOUNTED;
  } else {
    rt->dst.metrics = (unsigned long)&dst_default_metrics | DST_METRICS_READ_ONLY;
  }
  rt->src_key = f6i->src;
}

struct net_device *ip6_route_copy_device(const struct fib6_lookup_result *res) {
  struct net_device *dev = res->nh ? res->nh->dev : nullptr;
  if ((res->fib6_flags & (RTF6_LOCAL | RTF6_ANYCAST)) && dev) {
    // Local routes go through lo, or through the L3 master of their domain
    // (a slave's scoped destinations stay with the slave).
    rcu_read_lock();
    if (netif_is_l3_slave(dev) && !(ipv6_addr_type(&res->f6i->dst.addr) & (IPV6_ADDR_MULTICAST |
                                                                           IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK)))
      dev = l3mdev_master_dev_rcu(dev);
    else if (!netif_is_l3_master(dev))
      dev = dev_net(dev)->loopback_dev;
    rcu_read_unlock();
  }
  return dev;
}

struct rt6_entry *ip6_route_create_copy(const struct fib6_lookup_result *res) {
  struct fib6_info *f6i = res->f6i;
  struct net_device *dev = ip6_route_copy_device(res);
  struct net_namespace *net = dev ? dev_net(dev) : &init_net;
  if (fib6_info_hold_safe(f6i)) {
    int flags = (f6i->bits & FIB6_DST_NOCOUNT ? DST_NOCOUNT : 0) | (f6i->bits & FIB6_DST_NOPOLICY ? DST_NOPOLICY6 : 0);
    struct rt6_entry *rt = ip6_dst_alloc(net, dev, flags);
    if (rt) {
      ip6_route_copy_init(rt, res);
      return rt;
    }
    fib6_info_release(f6i);
  }
  struct rt6_entry *null_rt = ipv6_net(net)->ip6_null_entry;
  dst_hold(&null_rt->dst);
  return null_rt;
}

struct rt6_entry *ip6_route_cache_alloc(const struct fib6_lookup_result *res, const struct in6_addr *daddr,
                                        const struct in6_addr *saddr) {
  struct fib6_info *f6i = res->f6i;
  if (!fib6_info_hold_safe(f6i)) return nullptr;
  struct net_device *dev = ip6_route_copy_device(res);
  struct rt6_entry *rt = ip6_dst_alloc(dev ? dev_net(dev) : &init_net, dev, 0);
  if (!rt) {
    fib6_info_release(f6i);
    return nullptr;
  }
  ip6_route_copy_init(rt, res);
  rt->route_flags |= RTF6_CACHE;
  rt->dst_key.addr = *daddr;
  rt->dst_key.plen = 128;
  if (!(res->fib6_flags & RTF6_NONEXTHOP) && !(res->nh && res->nh->gw_family)) {
    if (f6i->dst.plen != 128 && ipv6_addr_equal(&f6i->dst.addr, daddr)) rt->route_flags |= RTF6_ANYCAST;
    if (rt->src_key.plen && saddr) {
      rt->src_key.addr = *saddr;
      rt->src_key.plen = 128;
    }
  }
  return rt;
}

struct route_dst *ip6_route_blackhole_copy(struct net_namespace *net, struct route_dst *dst_orig) {
  struct rt6_entry *ort = rt6_of(dst_orig);
  struct net_device *lo = net->loopback_dev;
  auto *rt = (struct rt6_entry *)dst_alloc(&ip6_blackhole_dst_ops, lo, 1, DST_OBSOLETE_DEAD, 0);
  struct route_dst *result = (struct route_dst *)ERR_PTR(-ENOMEM);
  if (rt) {
    memset((u8 *)rt + sizeof(struct route_dst), 0, sizeof(*rt) - sizeof(struct route_dst));
    INIT_LIST_HEAD(&rt->uncached);
    ipv6_net(net)->rt6_stats->allocated_routes++;
    rt->dst.use_count = 1;
    rt->dst.input = ip6_discard_input;
    rt->dst.output = dst_discard_out;
    u32 *m = dst_metrics_ptr(dst_orig);
    if (m != dst_default_metrics.metrics) {
      // Shares the original's block, counted.
      struct dst_metrics *block = container_of(m, struct dst_metrics, metrics[0]);
      refcount_inc(&block->refcnt);
      rt->dst.metrics = (unsigned long)block | DST_METRICS_READ_ONLY | DST_METRICS_REFCOUNTED;
    }
    rt->idev = lo ? in6_dev_get(lo) : nullptr;
    rt->gateway = ort->gateway;
    rt->route_flags = ort->route_flags & ~RTF6_PCPU;
    rt->dst_key = ort->dst_key;
    rt->src_key = ort->src_key;
    result = &rt->dst;
  }
  dst_release(dst_orig);
  return result;
}

void rt6_uncached_add(struct rt6_entry *rt) {
  spin_lock_bh(&uncached_lock);
  rt->uncached_list = &uncached_list;
  list_add_tail(&rt->uncached, &uncached_list);
  spin_unlock_bh(&uncached_lock);
  if (rt->dst.dev) ipv6_net(dev_net(rt->dst.dev))->rt6_stats->uncached_routes++;
}

void rt6_uncached_del(struct rt6_entry *rt) {
  if (list_empty(&rt->uncached)) return;
  spin_lock_bh(&uncached_lock);
  list_del_init(&rt->uncached);
  rt->uncached_list = nullptr;
  spin_unlock_bh(&uncached_lock);
  if (rt->dst.dev) ipv6_net(dev_net(rt->dst.dev))->rt6_stats->uncached_routes--;
}

bool rt6_on_uncached_list(const struct rt6_entry *rt) { return !list_empty(&rt->uncached); }

void rt6_uncached_list_flush_dev(struct net_device *dev) {
  struct net_device *lo = dev_net(dev)->loopback_dev;
  struct inet6_device *lo_idev = lo ? __in6_dev_get(lo) : nullptr;
  spin_lock_bh(&uncached_lock);
  struct rt6_entry *rt;
  list_for_each_entry(rt, &uncached_list, uncached) {
    if (rt->idev && rt->idev->dev == dev && lo_idev) {
      in6_dev_hold(lo_idev);
      in6_dev_put(rt->idev);
      rt->idev = lo_idev;
    }
    if (rt->dst.dev == dev && blackhole_netdev) {
      dev_hold(blackhole_netdev);
      rt->dst.dev = blackhole_netdev;
      dev_put(dev);
    }
  }
  spin_unlock_bh(&uncached_lock);
}

struct route_dst *icmp6_host_route_alloc(struct net_device *dev, const struct flowi6 *fl6) {
  struct inet6_device *idev = in6_dev_get(dev);
  if (!idev) return (struct route_dst *)ERR_PTR(-ENODEV);
  struct rt6_entry *rt = ip6_dst_alloc(dev_net(dev), dev, 0);
  if (!rt) {
    in6_dev_put(idev);
    return (struct route_dst *)ERR_PTR(-ENOMEM);
  }
  rt->dst.input = ip6_input;
  rt->dst.output = ip6_output_packet;
  rt->gateway = fl6->daddr;
  rt->dst_key.addr = fl6->daddr;
  rt->dst_key.plen = 128;
  rt->idev = idev;
  rt6_uncached_add(rt);
  // The message leaves through the flow's IPsec policies.
  struct xfrm_flow flow;
  xfrm_flow_from_ipv6(fl6, &flow);
  return xfrm_lookup(dev_net(dev), &rt->dst, &flow, nullptr, 0);
}

// ---- namespaces and the loopback device ------------------------------------------------------------

namespace {

int ip6_route_ns_init(struct net_namespace *net) {
  struct ipv6_netns_state *s = ipv6_net(net);
  s->ip6_dst_ops = ip6_dst_ops_template;
  s->ip6_dst_ops.kmem_cachep = ip6_dst_cache;
  atomic64_set(&s->ip6_dst_ops.pcpuc_entries, 0);
  struct fib6_info *null_entry = fib6_info_new(GFP_KERNEL, true);
  if (!null_entry) return -ENOMEM;
  null_entry->flags = RTF6_REJECT | RTF6_NONEXTHOP;
  null_entry->protocol = 2;  // kernel
  null_entry->metric = ~0u;
  null_entry->type = RTN6_UNREACHABLE;
  s->fib6_null_entry = null_entry;
  s->ip6_null_entry = special_route(net, -ENETUNREACH, ip6_noroute_input, ip6_noroute_output);
  s->ip6_prohibit_entry = special_route(net, -EACCES, ip6_prohibit_input, ip6_prohibit_output);
  s->ip6_blk_hole_entry = special_route(net, -EINVAL, ip6_discard_input, dst_discard_out);
  s->ip6_policy_failed_entry = special_route(net, -EACCES, ip6_policy_fail_input, ip6_policy_fail_output);
  if (!s->ip6_null_entry || !s->ip6_prohibit_entry || !s->ip6_blk_hole_entry || !s->ip6_policy_failed_entry) {
    struct rt6_entry *made[4] = {s->ip6_policy_failed_entry, s->ip6_blk_hole_entry, s->ip6_prohibit_entry,
                                 s->ip6_null_entry};
    for (struct rt6_entry *rt : made)
      if (rt) dst_release_immediate(&rt->dst);
    fib6_info_release(null_entry);
    return -ENOMEM;
  }
  s->fib6_has_custom_rules = false;
  s->flush_delay = 0;
  s->ip6_rt_max_size = 4096;
  s->ip6_rt_gc_min_interval = 50;
  s->ip6_rt_gc_timeout = 6000;
  s->ip6_rt_gc_interval = 3000;
  s->ip6_rt_gc_elasticity = 9;
  s->ip6_rt_mtu_expires = 60000;
  s->ip6_rt_min_advmss = 1220;
  s->ip6_rt_gc_expire = 3000;
  atomic_set(&s->rt_genid, 0);
  return 0;
}

// "flush" is write-only: the value written is stored and the tree's
// garbage collection runs with the delay stored before the write.
int route6_flush_write(const struct sysctl_table *e, int write, void *buffer, size_t *lenp, s64 *ppos) {
  if (!write) return -EINVAL;
  auto *s = (struct ipv6_netns_state *)e->extra1;
  int delay = s->flush_delay;
  int err = proc_dointvec(e, write, buffer, lenp, ppos);
  if (err) return err;
  fib6_gc_pass(delay > 0 ? (unsigned long)delay : 0, s->net, delay > 0);
  return 0;
}

#define RT_FIELD(f) ((void *)__builtin_offsetof(struct ipv6_netns_state, f))
// Entry data are offsets into the namespace state until a copy is made.
const struct sysctl_table route6_sysctl_template[] = {
    {"flush", RT_FIELD(flush_delay), 4, 0200, nullptr, route6_flush_write, nullptr, nullptr, nullptr},
    {"gc_thresh", RT_FIELD(ip6_dst_ops.gc_thresh), 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"max_size", RT_FIELD(ip6_rt_max_size), 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_min_interval", RT_FIELD(ip6_rt_gc_min_interval), 4, 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr,
     nullptr},
    {"gc_timeout", RT_FIELD(ip6_rt_gc_timeout), 4, 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"gc_interval", RT_FIELD(ip6_rt_gc_interval), 4, 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"gc_elasticity", RT_FIELD(ip6_rt_gc_elasticity), 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"mtu_expires", RT_FIELD(ip6_rt_mtu_expires), 4, 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"min_adv_mss", RT_FIELD(ip6_rt_min_advmss), 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_min_interval_ms", RT_FIELD(ip6_rt_gc_min_interval), 4, 0644, nullptr, proc_dointvec_ms_jiffies, nullptr,
     nullptr, nullptr},
    {"skip_notify_on_dev_down", RT_FIELD(skip_notify_on_dev_down), 4, 0644, nullptr, proc_dointvec_minmax, nullptr,
     SYSCTL_ZERO, SYSCTL_ONE},
};
#undef RT_FIELD
constexpr unsigned int route6_sysctl_entries = sizeof(route6_sysctl_template) / sizeof(route6_sysctl_template[0]);
static_assert(route6_sysctl_entries == 11, "the route settings table has 11 entries");

} // namespace

struct sysctl_table *ipv6_route_sysctl_table_clone(struct net_namespace *net) {
  struct ipv6_netns_state *s = ipv6_net(net);
  auto *t = (struct sysctl_table *)kzalloc((route6_sysctl_entries + 1) * sizeof(struct sysctl_table), GFP_KERNEL);
  if (!t) return nullptr;
  for (unsigned int i = 0; i < route6_sysctl_entries; i++) {
    t[i] = route6_sysctl_template[i];
    t[i].data = (u8 *)s + (uintptr_t)route6_sysctl_template[i].data;
  }
  t[0].extra1 = s;
  // Namespaces of other user namespaces see an empty table.
  if (net->user_ns != &init_user_ns) t[0].name = nullptr;
  return t;
}

namespace {

void ip6_route_ns_exit(struct net_namespace *net) {
  struct ipv6_netns_state *s = ipv6_net(net);
  s->fib6_null_entry->nh[0].dev = nullptr;  // lo was never held
  fib6_info_release(s->fib6_null_entry);
  s->fib6_null_entry = nullptr;
  struct rt6_entry *special[4] = {s->ip6_null_entry, s->ip6_prohibit_entry, s->ip6_blk_hole_entry,
                                  s->ip6_policy_failed_entry};
  for (struct rt6_entry *rt : special) {
    if (rt->idev) in6_dev_put(rt->idev);
    rt->idev = nullptr;
    rt->dst.dev = nullptr;
    dst_release_immediate(&rt->dst);
  }
}

// The namespace's store of remote-peer records (redirect rate limits).
int ip6_route_peers_init(struct net_namespace *net) {
  auto *base = (struct inet_peer_base *)kmalloc(sizeof(struct inet_peer_base), GFP_KERNEL);
  if (!base) return -ENOMEM;
  inet_peer_base_init(base);
  ipv6_net(net)->peers = base;
  return 0;
}

void ip6_route_peers_exit(struct net_namespace *net) {
  struct ipv6_netns_state *s = ipv6_net(net);
  inetpeer_invalidate_tree(s->peers);
  kfree(s->peers);
  s->peers = nullptr;
}

struct pernet_ops_record ip6_route_peers_ops = {
    .list = {},
    .init = ip6_route_peers_init,
    .exit_early = nullptr,
    .exit = ip6_route_peers_exit,
    .exit_many = nullptr,
    .id = nullptr,
    .size = 0,
};

struct pernet_ops_record ip6_route_net_ops = {
    .list = {},
    .init = ip6_route_ns_init,
    .exit_early = nullptr,
    .exit = ip6_route_ns_exit,
    .exit_many = nullptr,
    .id = nullptr,
    .size = 0,
};

int ip6_route_netdev_event(struct notifier_block *, unsigned long event, void *ptr) {
  struct net_device *dev = netdev_notifier_info_to_dev(ptr);
  if (!(dev->flags & IFF_LOOPBACK)) return NOTIFY_OK;
  struct ipv6_netns_state *s = ipv6_net(dev_net(dev));
  struct rt6_entry *special[4] = {s->ip6_null_entry, s->ip6_prohibit_entry, s->ip6_blk_hole_entry,
                                  s->ip6_policy_failed_entry};
  if (event == NETDEV_REGISTER) {
    // The special routes were made before any device: they take lo now,
    // without a device reference (lo is the namespace's last device, and
    // they live as long as the namespace).
    s->fib6_null_entry->nh[0].dev = dev;
    for (struct rt6_entry *rt : special) {
      rt->dst.dev = dev;
      if (!rt->idev) rt->idev = in6_dev_get(dev);
    }
  } else if (event == NETDEV_UNREGISTER && dev->reg_state != NETREG_UNREGISTERED) {
    for (struct rt6_entry *rt : special) {
      if (rt->idev) in6_dev_put(rt->idev);
      rt->idev = nullptr;
    }
  }
  return NOTIFY_OK;
}

// After the device records: the special routes take lo's record.
struct notifier_block ip6_route_dev_notifier = {ip6_route_netdev_event, nullptr, -10};

struct pernet_ops_record ip6_route_proc_ops = {
    .list = {},
    .init = ip6_route_proc_init,
    .exit_early = nullptr,
    .exit = ip6_route_proc_exit,
    .exit_many = nullptr,
    .id = nullptr,
    .size = 0,
};

} // namespace

void ip6_route_loopback_ready(struct net_device *lo) {
  struct ipv6_netns_state *s = ipv6_net(dev_net(lo));
  struct rt6_entry *special[4] = {s->ip6_null_entry, s->ip6_prohibit_entry, s->ip6_blk_hole_entry,
                                  s->ip6_policy_failed_entry};
  for (struct rt6_entry *rt : special)
    if (!rt->idev) rt->idev = in6_dev_get(lo);
}

int ip6_route_init(void) {
  spin_lock_init(&uncached_lock);
  ip6_dst_cache = kmem_cache_create("ip6_dst_cache", sizeof(struct rt6_entry), 0, SLAB_HWCACHE_ALIGN, nullptr);
  if (!ip6_dst_cache) return -ENOMEM;
  atomic64_set(&ip6_blackhole_dst_ops.pcpuc_entries, 0);
  int err = register_pernet_subsys(&ip6_route_peers_ops);
  if (err) goto out_cache;
  err = register_pernet_subsys(&ip6_route_net_ops);
  if (err) goto out_peers;
  ip6_blackhole_dst_ops.kmem_cachep = ip6_dst_cache;
  err = fib6_subsys_init();
  if (err) goto out_pernet;
  // IPsec's IPv6 family comes with the tree its bundles' routes live in.
  err = xfrm_ipv6_start();
  if (err) goto out_tree;
  err = fib6_rules_subsys_setup();
  if (err) goto out_xfrm;
  err = register_pernet_subsys(&ip6_route_proc_ops);
  if (err) goto out_rules;
  ip6_route_netlink_register();
  err = register_netdevice_notifier(&ip6_route_dev_notifier);
  if (err) goto out_proc;
  err = ip6_route_iter_register();
  if (err) goto out_notifier;
  return 0;
out_notifier:
  unregister_netdevice_notifier(&ip6_route_dev_notifier);
out_proc:
  ip6_route_netlink_unregister();
  unregister_pernet_subsys(&ip6_route_proc_ops);
out_rules:
  fib6_rules_subsys_teardown();
out_xfrm:
  xfrm_ipv6_shutdown();
out_tree:
  fib6_subsys_teardown();
out_pernet:
  unregister_pernet_subsys(&ip6_route_net_ops);
out_peers:
  unregister_pernet_subsys(&ip6_route_peers_ops);
out_cache:
  kmem_cache_destroy(ip6_dst_cache);
  return err;
}

void ip6_route_cleanup(void) {
  ip6_route_iter_unregister();
  unregister_netdevice_notifier(&ip6_route_dev_notifier);
  ip6_route_netlink_unregister();
  unregister_pernet_subsys(&ip6_route_proc_ops);
  fib6_rules_subsys_teardown();
  xfrm_ipv6_shutdown();
  fib6_subsys_teardown();
  unregister_pernet_subsys(&ip6_route_net_ops);
  unregister_pernet_subsys(&ip6_route_peers_ops);
  kmem_cache_destroy(ip6_dst_cache);
}

// ---- services of the tree ----------------------------------------------------------------------

void route6_nexthop_put(struct fib6_nh *nh) {
  // Whatever exceptions remain go with their next hop.
  if (nh->exception_bucket) {
    fib6_nh_exceptions_flush(nh, nullptr);
    fib6_nh_exceptions_free(nh);
  }
  if (nh->pcpu_route) {
    // A socket may keep the copy cached: it gives up its device now, so the
    // device can go away before that socket looks up again.
    dst_dev_put(&nh->pcpu_route->dst);
    dst_release(&nh->pcpu_route->dst);
    nh->pcpu_route = nullptr;
  }
  lwtstate_put(nh->lwtstate);
  nh->lwtstate = nullptr;
  if (nh->dev) {
    dev_put(nh->dev);
    nh->dev = nullptr;
  }
}

void route6_flush_cached(struct fib6_info *rt) { rt6_exceptions_flush(rt); }
void route6_age_cached(struct fib6_info *rt, struct fib6_expiry_args *args, unsigned long now) {
  rt6_exceptions_age(rt, args, now);
}

namespace {

bool nh_alive(const struct fib6_nh *nh) {
  if (nh->flags & RTNH6_F_DEAD) return false;
  if (nh->flags & RTNH6_F_LINKDOWN) {
    const struct inet6_device *idev = nh->dev ? __in6_dev_get(nh->dev) : nullptr;
    if (!idev || idev->cnf.ignore_routes_with_linkdown) return false;
  }
  return true;
}

} // namespace

void rt6_multipath_refresh_bounds(struct fib6_info *rt) {
  if (rt->sibling_count && !(rt->bits & FIB6_SHOULD_FLUSH)) rt6_multipath_set_bounds(rt);
}

void rt6_multipath_set_bounds(struct fib6_info *rt) {
  if (!rt || !rt->node) return;
  // The first member of the group rt belongs to in its node.
  struct fib6_info *first = rt->node->routes;
  while (first && !(first->metric == rt->metric && fib6_qualifies_for_multipath(first))) first = first->next;
  if (!first) first = rt;
  if ((first->bits & FIB6_SHOULD_FLUSH) || !first->sibling_count) return;
  u32 total = nh_alive(&first->nh[0]) ? first->nh[0].weight : 0;
  struct fib6_info *sib;
  list_for_each_entry(sib, &first->siblings, siblings) if (nh_alive(&sib->nh[0])) total += sib->nh[0].weight;
  u64 acc = 0;
  auto set = [&](struct fib6_info *r) {
    struct fib6_nh *nh = &r->nh[0];
    if (!nh_alive(nh) || !total) {
      nh->upper_bound = -1;
      return;
    }
    acc += nh->weight;
    // The nearest integer to acc * 2^31 / total, minus one.
    u64 bound = div_u64((acc << 31) + total / 2, total);
    nh->upper_bound = (int)(bound - 1);
  };
  set(first);
  list_for_each_entry(sib, &first->siblings, siblings) set(sib);
}
