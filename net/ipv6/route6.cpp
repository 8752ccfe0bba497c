// IPv6 route state of a namespace: the null entry of the tree, the route
// settings, and the route services the tree calls back into (next-hop
// release, cached routes, route messages, multipath bounds).
#include "net/addrconf.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "nolvo/errno.h"
#include "nolvo/math64.h"
#include "nolvo/slab.h"
#include "ip6_fib_internal.h"
#include "af_inet6_internal.h"

namespace {

int ip6_route_ns_init(struct net_namespace *net) {
  struct ipv6_netns_state *s = ipv6_net(net);
  struct fib6_info *null_entry = fib6_info_new(GFP_KERNEL, true);
  if (!null_entry) return -ENOMEM;
  null_entry->flags = RTF6_REJECT | RTF6_NONEXTHOP;
  null_entry->protocol = 2;  // kernel
  null_entry->metric = ~0u;
  null_entry->type = RTN6_UNREACHABLE;
  s->fib6_null_entry = null_entry;
  s->flush_delay = 0;
  s->ip6_rt_max_size = 4096;
  s->ip6_rt_gc_min_interval = 50;
  s->ip6_rt_gc_timeout = 6000;
  s->ip6_rt_gc_interval = 3000;
  s->ip6_rt_gc_elasticity = 9;
  s->ip6_rt_mtu_expires = 60000;
  s->ip6_rt_min_advmss = 1220;
  s->ip6_rt_gc_expire = 3000;
  return 0;
}

void ip6_route_ns_exit(struct net_namespace *net) {
  struct ipv6_netns_state *s = ipv6_net(net);
  fib6_info_release(s->fib6_null_entry);
  s->fib6_null_entry = nullptr;
}

struct pernet_ops_record ip6_route_net_ops = {
    .list = {},
    .init = ip6_route_ns_init,
    .exit_early = nullptr,
    .exit = ip6_route_ns_exit,
    .exit_many = nullptr,
    .id = nullptr,
    .size = 0,
};

} // namespace

int ip6_route_init(void) {
  int err = register_pernet_subsys(&ip6_route_net_ops);
  if (err) return err;
  err = fib6_subsys_init();
  if (err) unregister_pernet_subsys(&ip6_route_net_ops);
  return err;
}

void ip6_route_cleanup(void) {
  fib6_subsys_teardown();
  unregister_pernet_subsys(&ip6_route_net_ops);
}

// ---- services of the tree ----------------------------------------------------------------------

void route6_nexthop_put(struct fib6_nh *nh) {
  if (nh->pcpu_route) {
    dst_release(&nh->pcpu_route->dst);
    nh->pcpu_route = nullptr;
  }
  if (nh->dev) {
    dev_put(nh->dev);
    nh->dev = nullptr;
  }
}

// Smallest form: no route carries cached routes (exceptions) until route exceptions come.
void route6_flush_cached(struct fib6_info *rt) {}
// Smallest form: no route carries cached routes (exceptions) until route exceptions come.
void route6_age_cached(struct fib6_info *rt, struct fib6_expiry_args *args, unsigned long now) {}
// Smallest form: route messages to user space come with the IPv6 route messages.
void route6_netlink_notify(int event, struct fib6_info *rt, struct nl_info *info, unsigned int nlm_flags) {}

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
