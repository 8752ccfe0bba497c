// The IPv6 side of bundles: route lookups and source choice for tunnel
// endpoints, filling bundle entries from their IPv6 routes, the bundle route
// operations of each namespace with its "xfrm6_gc_thresh" setting, the IPv6
// state and input families, and the start-up and shutdown IPv6 runs.
#include "net/addrconf.h"
#include "net/ip6_dst.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/l3mdev.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/xfrm.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "xfrm_internal.h"

namespace {

constexpr u8 FLOWI6_SKIP_NH_OIF = 0x04;
constexpr u32 RTF6_LOCAL_ANYCAST = 0x80000000u | 0x00100000u;

// Returns a route the caller must release, or an error pointer, so a plain null test on the result
// is not enough. The lookup reports failure through a real route whose error field is set; that
// route carries a reference too and is released here before the code is passed on.
struct route_dst *ipv6_lookup(struct net_namespace *net, int oif, const xfrm_address *saddr,
                              const xfrm_address *daddr, u32 mark) {
  struct flowi6 fl6 = {};
  rcu_read_lock();
  // An interface bound to an L3 master device is looked up through that master, and the index
  // helper must run under RCU. An oif of 0 stays 0, which leaves the output device open.
  fl6.oif = oif ? l3mdev_master_ifindex_by_index(net, oif) : 0;
  rcu_read_unlock();
  fl6.mark = mark;
  memcpy(&fl6.daddr, daddr->bytes, 16);
  if (saddr) memcpy(&fl6.saddr, saddr->bytes, 16);
  fl6.flags = FLOWI6_SKIP_NH_OIF;
  struct route_dst *dst = ip6_route_output_flags(net, nullptr, &fl6, 0);
  int err = dst->error;
  if (err) {
    dst_release(dst);
    return (struct route_dst *)ERR_PTR(err);
  }
  return dst;
}

struct route_dst *route_lookup(struct net_namespace *net, int, int oif, const xfrm_address *saddr,
                               const xfrm_address *daddr, u32 mark) {
  return ipv6_lookup(net, oif, saddr, daddr, mark);
}

struct inet6_device *bundle_idev(struct xfrm_dst *x) { return x->u.rt6.idev; }

// Gives back what xfrm_ipv6_fill_bundle took, the inet6_device reference and the place on the
// uncached list, then lets xfrm_dst_destroy drop child, route, policies and state. It also runs
// for entries that were never filled, hence the null test on idev.
void xfrm_ipv6_bundle_destroy(struct route_dst *dst) {
  struct xfrm_dst *x = xfrm_dst_of(dst);
  if (x->u.rt6.idev) in6_dev_put(x->u.rt6.idev);
  x->u.rt6.idev = nullptr;
  rt6_uncached_del(&x->u.rt6);
  xfrm_dst_destroy(x);
}

// Only unregistration of the device moves references away; a mere down event returns at once and
// leaves bundle_ok to reject the bundle through its netif_running test.
void xfrm_ipv6_bundle_ifdown(struct route_dst *dst, struct net_device *dev, int unregister) {
  if (!unregister) return;
  struct xfrm_dst *x = xfrm_dst_of(dst);
  struct inet6_device *idev = bundle_idev(x);
  if (idev && idev->dev == dev) {
    struct net_device *lo = dev_net(dev)->loopback_dev;
    struct inet6_device *lo_idev = lo ? in6_dev_get(lo) : nullptr;
    if (lo_idev) {
      struct xfrm_dst *e = x;
      // Each IPv6 entry down the chain swaps its idev reference for one on the loopback's. With
      // two entries, in6_dev_get takes one reference, the loop two more, and the put after it
      // drops the first, leaving one per entry. The walk ends at the plain route, at an entry of
      // another family or at one without an idev.
      do {
        in6_dev_put(e->u.rt6.idev);
        e->u.rt6.idev = lo_idev;
        in6_dev_hold(lo_idev);
        struct route_dst *c = e->child;
        e = c && c->xfrm && c->ops->family == XFRM_AF_INET6 ? xfrm_dst_of(c) : nullptr;
      } while (e && e->u.rt6.idev);
      in6_dev_put(lo_idev);
    }
  }
  xfrm_dst_ifdown(dst, dev);
}

// The news is passed to the route beneath and the bundle itself stays as it is. When that route's
// MTU changes, bundle_ok sees it differ from route_mtu_cached and recomputes the chain.
void xfrm_ipv6_bundle_update_pmtu(struct route_dst *dst, struct sock *sk, struct skbuff *skb, u32 mtu,
                                  bool confirm_neigh) {
  struct route_dst *route = xfrm_dst_of(dst)->route;  // the plain route this entry rides on
  if (route && route->ops->update_pmtu) route->ops->update_pmtu(route, sk, skb, mtu, confirm_neigh);
}

void xfrm_ipv6_bundle_redirect(struct route_dst *dst, struct sock *sk, struct skbuff *skb) {
  struct route_dst *route = xfrm_dst_of(dst)->route;  // the plain route this entry rides on
  if (route && route->ops->redirect) route->ops->redirect(route, sk, skb);
}

// The template every namespace copies; registration fills the generic slots.
struct route_dst_ops ipv6_bundle_ops_template = {
    .family = XFRM_AF_INET6,
    .gc_thresh = 32768,
    .gc = nullptr,
    .check = nullptr,
    .default_advmss = nullptr,
    .mtu = nullptr,
    .cow_metrics = dst_cow_metrics_generic,
    .destroy = xfrm_ipv6_bundle_destroy,
    .ifdown = xfrm_ipv6_bundle_ifdown,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = xfrm_ipv6_bundle_update_pmtu,
    .redirect = xfrm_ipv6_bundle_redirect,
    .local_out = __ip6_local_out,
    .neigh_lookup = nullptr,
    .confirm_neigh = nullptr,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};

struct xfrm_policy_family_ops ipv6_policy_ops = {
    .bundle_ops = &ipv6_bundle_ops_template,
    .dst_lookup = route_lookup,
    .get_saddr = xfrm_ipv6_source_address,
    .fill_dst = xfrm_ipv6_fill_bundle,
    .blackhole_route = ip6_route_blackhole_copy,
};

const struct xfrm_input_family_ops ipv6_input_ops = {XFRM_AF_INET6, 0, xfrm_ipv6_input_callback};

int xfrm_ipv6_namespace_init(struct net_namespace *net) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  return xfrm_family_namespace_init(net, &ns->ipv6_bundle_ops, &ipv6_bundle_ops_template, xfrm_ipv6_sysctl_table,
                                    sizeof(xfrm_ipv6_sysctl_table), "net/ipv6", &ns->ipv6_sysctl_header,
                                    &ns->ipv6_sysctl_table);
}

void xfrm_ipv6_namespace_exit(struct net_namespace *net) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  xfrm_family_namespace_exit(&ns->ipv6_sysctl_header, &ns->ipv6_sysctl_table, xfrm_ipv6_sysctl_table);
}

struct pernet_ops_record ipv6_net_ops = {
    .list = {},
    .init = xfrm_ipv6_namespace_init,
    .exit_early = nullptr,
    .exit = xfrm_ipv6_namespace_exit,
    .exit_many = nullptr,
    .id = nullptr,
    .size = 0,
};

}  // namespace

// The initial namespace registers this table itself; the others a copy.
struct sysctl_table xfrm_ipv6_sysctl_table[2] = {
    {"xfrm6_gc_thresh", nullptr, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};

struct xfrm_state_family_ops xfrm_ipv6_state_ops = {
    XFRM_AF_INET6, 41, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    xfrm_ipv6_output, xfrm_ipv6_transport_finish, xfrm_ipv6_local_error,
};

struct route_dst *xfrm_ipv6_route_lookup(struct net_namespace *net, int tos, int oif, const xfrm_address *saddr,
                                         const xfrm_address *daddr, u32 mark) {
  return route_lookup(net, tos, oif, saddr, daddr, mark);
}

// Picks the address this host would use toward daddr: it routes without a source, then asks for a
// suitable address on that route's device. Every failure comes back as -EHOSTUNREACH, and saddr is
// written only on success.
int xfrm_ipv6_source_address(struct net_namespace *net, int oif, xfrm_address *saddr, const xfrm_address *daddr,
                             u32 mark) {
  struct route_dst *dst = ipv6_lookup(net, oif, nullptr, daddr, mark);
  if (IS_ERR(dst)) return -EHOSTUNREACH;
  struct inet6_device *idev = rt6_of(dst)->idev;
  struct in6_addr d, s = {};
  memcpy(&d, daddr->bytes, 16);
  int err = idev ? ipv6_dev_get_saddr(net, idev->dev, &d, 0, &s) : -EADDRNOTAVAIL;
  // The idev was borrowed from the route, so the release has to wait until the address has been
  // chosen.
  dst_release(dst);
  if (err) return -EHOSTUNREACH;
  memcpy(saddr->bytes, &s, 16);
  return 0;
}

int xfrm_ipv6_fill_bundle(struct xfrm_dst *xdst, struct net_device *dev, const struct xfrm_flow *) {
  struct rt6_entry *rt = rt6_of(xdst->route);
  struct rt6_entry *e = &xdst->u.rt6;
  e->dst.dev = dev;
  dev_hold(dev);
  e->idev = in6_dev_get(dev);
  // The device has no IPv6 state. The device reference is undone and the pointer cleared, so
  // destroying the half-built entry does not drop it again.
  if (!e->idev) {
    dev_put(dev);
    e->dst.dev = nullptr;
    return -ENODEV;
  }
  e->route_flags = rt->route_flags & RTF6_LOCAL_ANYCAST;
  e->sernum = ipv6_route_cookie(rt);
  xdst->route_cookie = e->sernum;  // the bundle check validates the route with it
  e->gateway = rt->gateway;
  e->dst_key = rt->dst_key;
  e->src_key = rt->src_key;
  INIT_LIST_HEAD(&e->uncached);
  // Bundle entries are in no routing table, so this list is how the IPv6 routing code finds them
  // when a device goes away. xfrm_ipv6_bundle_destroy takes them off.
  rt6_uncached_add(e);
  return 0;
}

void xfrm_flow_from_ipv6(const struct flowi6 *fl6, struct xfrm_flow *flow) {
  memset(flow, 0, sizeof(*flow));
  flow->family = XFRM_AF_INET6;
  flow->proto = fl6->proto;
  flow->oif = fl6->oif;
  flow->iif = fl6->iif;
  flow->mark = fl6->mark;
  flow->uid = fl6->uid;
  memcpy(flow->daddr.bytes, &fl6->daddr, 16);
  memcpy(flow->saddr.bytes, &fl6->saddr, 16);
  // The ports word holds the destination port first, each in network order.
  const u8 *p = (const u8 *)&fl6->ports;
  if (fl6->proto == 58) {
    // ICMPv6 keys carry type and code where ports go.
    flow->icmp_type = p[0];
    flow->icmp_code = p[1];
  } else {
    // Port bytes 00 35 C0 00 give a dport of 53 and a sport of 49152, both copied without byte
    // swapping.
    memcpy(&flow->dport, p, 2);
    memcpy(&flow->sport, p + 2, 2);
  }
}

int xfrm_ipv6_start(void) {
  int err = xfrm_policy_register_afinfo(&ipv6_policy_ops, XFRM_AF_INET6);
  if (err) return err;
  err = xfrm_state_register_afinfo(&xfrm_ipv6_state_ops);
  if (err) goto out_policy;
  err = xfrm_input_register_afinfo(&ipv6_input_ops);
  if (err) goto out_state;
  // This comes last because setting up a namespace copies the bundle template, whose generic slots
  // were filled by xfrm_policy_register_afinfo above; an earlier copy would keep null check and
  // mtu hooks.
  err = register_pernet_subsys(&ipv6_net_ops);
  if (err) goto out_input;
  return 0;
out_input:
  xfrm6_input_teardown();
out_state:
  xfrm_state_unregister_afinfo(&xfrm_ipv6_state_ops);
out_policy:
  xfrm_policy_unregister_afinfo(&ipv6_policy_ops);
  return err;
}

void xfrm_ipv6_state_shutdown(void) { xfrm_state_unregister_afinfo(&xfrm_ipv6_state_ops); }

// The counterpart of the input family's registration at start-up.
void xfrm6_input_teardown(void) { xfrm_input_unregister_afinfo(&ipv6_input_ops); }

// Namespaces go first, so none is set up from the bundle template while
// xfrm_policy_unregister_afinfo is clearing its slots.
void xfrm_ipv6_shutdown(void) {
  unregister_pernet_subsys(&ipv6_net_ops);
  xfrm6_input_teardown();
  xfrm_policy_unregister_afinfo(&ipv6_policy_ops);
  xfrm_ipv6_state_shutdown();
}
