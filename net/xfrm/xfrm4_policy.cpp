// The IPv4 side of bundles: route lookups and source choice for tunnel
// endpoints, filling bundle entries from their IPv4 routes, the bundle route
// operations of each namespace and its "xfrm4_gc_thresh" setting.
#include "net/l3mdev.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/xfrm.h"
#include "nolvo/errno.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "xfrm_internal.h"

namespace {

// Do not require the nexthop to use the output interface.
constexpr u8 FLOWI_SKIP_NH_OIF = 0x04;

// Shared lookup for the two callers below. The key belongs to the caller because the lookup can
// write its choices back into it: the source address code reads fl->source afterwards. It is
// zeroed first so that fields not set here do not constrain the result. The return value is a
// route or an error pointer, never to be used without IS_ERR.
struct ipv4_route *ipv4_lookup(struct net_namespace *net, struct ipv4_flow_key *fl, int tos, int oif,
                               const xfrm_address *saddr, const xfrm_address *daddr, u32 mark) {
  memset(fl, 0, sizeof(*fl));
  fl->destination = daddr->a4;
  fl->tos = (u8)tos;
  rcu_read_lock();
  // An oif of 0 stays 0 and leaves the interface open. Otherwise the key gets the index of the
  // layer 3 master that oif belongs to, not oif itself, and that device lookup must run under the
  // RCU read lock.
  fl->out_ifindex = oif ? l3mdev_master_ifindex_by_index(net, oif) : 0;
  rcu_read_unlock();
  fl->mark = mark;
  if (saddr) fl->source = saddr->a4;
  fl->flow_flags = FLOWI_SKIP_NH_OIF;
  return ip_route_output_key_hash(net, fl, nullptr);
}

struct route_dst *xfrm_ipv4_route_lookup(struct net_namespace *net, int tos, int oif, const xfrm_address *saddr,
                                         const xfrm_address *daddr, u32 mark) {
  struct ipv4_flow_key fl;
  struct ipv4_route *rt = ipv4_lookup(net, &fl, tos, oif, saddr, daddr, mark);
  // The error pointer is cast as it stands, so the caller can still read the errno from it with
  // IS_ERR and PTR_ERR.
  if (IS_ERR(rt)) return (struct route_dst *)rt;
  return &rt->dst;
}

// Finds the local address for a tunnel endpoint by looking up a route with no source given and
// taking the one the lookup left in the key. On failure *saddr stays untouched, and whatever the
// lookup error was, the caller sees -EHOSTUNREACH.
int xfrm_ipv4_source_address(struct net_namespace *net, int oif, xfrm_address *saddr, const xfrm_address *daddr,
                             u32 mark) {
  struct ipv4_flow_key fl;
  struct ipv4_route *rt = ipv4_lookup(net, &fl, 0, oif, nullptr, daddr, mark);
  if (IS_ERR(rt)) return -EHOSTUNREACH;
  saddr->a4 = fl.source;
  // Only the address was wanted, so the route reference from the lookup is dropped here.
  ip_rt_put(rt);
  return 0;
}

// Copies into the bundle entry what IPv4 code expects to find in a route. xdst->route must already
// be set and must be an IPv4 route, since it is cast without a check.
int xfrm_ipv4_fill_bundle(struct xfrm_dst *xdst, struct net_device *dev, const struct xfrm_flow *fl) {
  const struct ipv4_route *rt = (const struct ipv4_route *)xdst->route;
  struct ipv4_route *e = &xdst->u.rt;
  e->route_ifindex = fl->iif;
  e->dst.dev = dev;
  // The entry keeps dev in e->dst.dev, so it needs its own device reference.
  dev_hold(dev);
  e->is_input = rt->is_input;
  // Only the broadcast, multicast and local bits are inherited; the plain route's other flags do
  // not carry over to the bundle entry.
  e->route_flags = rt->route_flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL);
  e->route_type = rt->route_type;
  e->uses_gateway = rt->uses_gateway;
  e->gateway_family = rt->gateway_family;
  e->gateway = rt->gateway;
  e->mtu_locked = rt->mtu_locked;
  e->path_mtu = rt->path_mtu;
  e->generation = rt->generation;
  // The link must be initialised before the entry joins the uncached list.
  // xfrm_ipv4_bundle_destroy takes it off again.
  INIT_LIST_HEAD(&e->uncached_link);
  rt_add_uncached_list(e);
  return 0;
}

// Consumes the caller's reference on orig whether or not the blackhole route could be made. The
// release comes after the make call because that call still reads orig.
struct route_dst *xfrm_ipv4_blackhole(struct net_namespace *net, struct route_dst *orig) {
  struct ipv4_route *rt = ipv4_blackhole_route_make(net, (struct ipv4_route *)orig);
  dst_release(orig);
  if (IS_ERR(rt)) return (struct route_dst *)rt;
  return &rt->dst;
}

// The entry has to leave the uncached list before its teardown, or the list would keep a link into
// a destroyed entry.
void xfrm_ipv4_bundle_destroy(struct route_dst *dst) {
  struct xfrm_dst *x = xfrm_dst_of(dst);
  rt_del_uncached_list(&x->u.rt);
  xfrm_dst_destroy(x);
}

void xfrm_ipv4_bundle_ifdown(struct route_dst *dst, struct net_device *dev, int) { xfrm_dst_ifdown(dst, dev); }

void xfrm_ipv4_bundle_update_pmtu(struct route_dst *dst, struct sock *sk, struct skbuff *skb, u32 mtu,
                                  bool confirm_neigh) {
  struct route_dst *route = xfrm_dst_of(dst)->route;  // the plain route this entry rides on
  // The operation is optional, and it is called with the plain route rather than the bundle entry,
  // so the new MTU is recorded on the route below.
  if (route->ops->update_pmtu) route->ops->update_pmtu(route, sk, skb, mtu, confirm_neigh);
}

void xfrm_ipv4_bundle_redirect(struct route_dst *dst, struct sock *sk, struct skbuff *skb) {
  struct route_dst *route = xfrm_dst_of(dst)->route;  // the plain route this entry rides on
  if (route->ops->redirect) route->ops->redirect(route, sk, skb);
}

// The template every namespace copies; registration fills the generic slots.
struct route_dst_ops ipv4_bundle_ops_template = {
    .family = XFRM_AF_INET,
    .gc_thresh = 32768,
    .gc = nullptr,
    .check = nullptr,
    .default_advmss = nullptr,
    .mtu = nullptr,
    .cow_metrics = dst_cow_metrics_generic,
    .destroy = xfrm_ipv4_bundle_destroy,
    .ifdown = xfrm_ipv4_bundle_ifdown,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = xfrm_ipv4_bundle_update_pmtu,
    .redirect = xfrm_ipv4_bundle_redirect,
    .local_out = ip_local_out_prepare,
    .neigh_lookup = nullptr,
    .confirm_neigh = nullptr,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};

// Points at the template itself, so slots filled in during registration show up in the copies
// namespaces take afterwards.
struct xfrm_policy_family_ops ipv4_policy_ops = {
    .bundle_ops = &ipv4_bundle_ops_template,
    .dst_lookup = xfrm_ipv4_route_lookup,
    .get_saddr = xfrm_ipv4_source_address,
    .fill_dst = xfrm_ipv4_fill_bundle,
    .blackhole_route = xfrm_ipv4_blackhole,
};

const struct xfrm_input_family_ops ipv4_input_ops = {XFRM_AF_INET, 0, xfrm_ipv4_input_callback};

}  // namespace

// The initial namespace registers this table itself; the others a copy.
struct sysctl_table xfrm_ipv4_sysctl_table[2] = {
    {"xfrm4_gc_thresh", nullptr, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};

// The initialisers are positional: reordering the fields of this struct type would silently shift
// the callbacks.
struct xfrm_state_family_ops xfrm_ipv4_state_ops = {
    XFRM_AF_INET, 4, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    xfrm_ipv4_output, xfrm_ipv4_transport_finish, xfrm_ipv4_local_error,
};

// Builds the generic flow from an IPv4 key. Ports keep the key's byte order; fields without an
// IPv4 source stay zero from the memset.
void xfrm_flow_from_ipv4(const struct ipv4_flow_key *fl4, struct xfrm_flow *flow) {
  memset(flow, 0, sizeof(*flow));
  flow->family = XFRM_AF_INET;
  flow->proto = fl4->protocol;
  flow->tos = fl4->tos;
  flow->oif = fl4->out_ifindex;
  flow->iif = fl4->in_ifindex;
  flow->mark = fl4->mark;
  flow->uid = fl4->uid;
  flow->daddr.a4 = fl4->destination;
  flow->saddr.a4 = fl4->source;
  flow->dport = fl4->dest_port;
  flow->sport = fl4->source_port;
  if (fl4->protocol == 1) {
    // ICMP keys carry type and code where ports go.
    flow->icmp_type = (u8)(__builtin_bswap16(fl4->source_port) & 0xff);
    // Swapping to host order and keeping the low byte undoes the port encoding: a dest_port
    // holding the bytes 00 03 gives code 3.
    flow->icmp_code = (u8)(__builtin_bswap16(fl4->dest_port) & 0xff);
    // Type and code now have their own fields, so the ports are cleared and cannot be matched as
    // real port numbers.
    flow->sport = flow->dport = 0;
  }
}

// The IPv6 table is handed out only while that namespace's IPv6 sysctl header is set. Callers must
// expect null for that case and for an unknown family.
struct route_dst_ops *xfrm_bundle_ops(struct net_namespace *net, u16 family) {
  if (family == XFRM_AF_INET) return &ipsec_net(net)->ipv4_bundle_ops;
  if (family == XFRM_AF_INET6 && ipsec_net(net)->ipv6_sysctl_header) return &ipsec_net(net)->ipv6_bundle_ops;
  return nullptr;
}

// Must run before a namespace copies the bundle template, because the policy registration
// completes it. Each failure panics, so no error is returned.
void xfrm_ipv4_start(void) {
  if (xfrm_state_register_afinfo(&xfrm_ipv4_state_ops)) panic("IPsec: cannot register the IPv4 state family\n");
  if (xfrm_policy_register_afinfo(&ipv4_policy_ops, XFRM_AF_INET)) panic("IPsec: cannot register IPv4 bundles\n");
  if (xfrm_input_register_afinfo(&ipv4_input_ops)) panic("IPsec: cannot register the IPv4 input family\n");
}

// Sets up one family's bundle operations and threshold setting in a namespace. table_size is in
// bytes and must cover the empty end entry too. *table is written only on success, while *header
// is null after a failed sysctl registration.
int xfrm_family_namespace_init(struct net_namespace *net, struct route_dst_ops *ops,
                               const struct route_dst_ops *ops_template, struct sysctl_table *static_table,
                               size_t table_size, const char *path, struct sysctl_table_header **header,
                               struct sysctl_table **table) {
  *ops = *ops_template;
  // The struct copy brought the template's counter along; each namespace counts its own entries
  // from zero.
  atomic64_set(&ops->pcpuc_entries, 0);
  struct sysctl_table *t = static_table;
  // The data pointer set below differs for each namespace, so all but the initial one need a
  // private table. Sharing one would make every setting write to the threshold of the last
  // namespace initialised.
  if (net != &init_net) {
    t = (struct sysctl_table *)kmemdup(static_table, table_size, GFP_KERNEL);
    if (!t) return -ENOMEM;
  }
  t[0].data = &ops->gc_thresh;
  *header = register_net_sysctl(net, path, t);
  if (!*header) {
    // Only a kmemdup copy may be freed; the initial namespace's table is static.
    if (t != static_table) kfree(t);
    return -ENOMEM;
  }
  *table = t;
  return 0;
}

// Undoes a successful init. The sysctl entry is unregistered before its table is freed, because
// the registration refers to that memory until then.
void xfrm_family_namespace_exit(struct sysctl_table_header **header, struct sysctl_table **table,
                                const struct sysctl_table *static_table) {
  unregister_net_sysctl_table(*header);
  if (*table != static_table) kfree(*table);
  *header = nullptr;
  *table = nullptr;
}

int xfrm_ipv4_namespace_init(struct net_namespace *net) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  return xfrm_family_namespace_init(net, &ns->ipv4_bundle_ops, &ipv4_bundle_ops_template, xfrm_ipv4_sysctl_table,
                                    sizeof(xfrm_ipv4_sysctl_table), "net/ipv4", &ns->ipv4_sysctl_header,
                                    &ns->ipv4_sysctl_table);
}

void xfrm_ipv4_namespace_exit(struct net_namespace *net) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  xfrm_family_namespace_exit(&ns->ipv4_sysctl_header, &ns->ipv4_sysctl_table, xfrm_ipv4_sysctl_table);
}
