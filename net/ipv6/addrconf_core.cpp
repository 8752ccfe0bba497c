// IPv6 services that exist also while the stack is not running: address
// classification and prefix helpers, the well-known addresses, the address
// notifier chains, the final release of a device's IPv6 state, the route
// event chain, and the refusing table of IPv6 operations used until the
// stack publishes its own.
#include "net/addrconf.h"
#include "net/fib_rules.h"
#include "net/ip6_fib.h"
#include "net/ipv6_netns.h"
#include "net/ipv6.h"
#include "net/netlink.h"
#include "net/netdevice.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

constexpr __be32 be32(u32 v) { return __builtin_bswap32(v); }
constexpr struct in6_addr addr_of(u32 a, u32 b, u32 c, u32 d) {
  struct in6_addr r = {};
  r.s6_addr32[0] = be32(a);
  r.s6_addr32[1] = be32(b);
  r.s6_addr32[2] = be32(c);
  r.s6_addr32[3] = be32(d);
  return r;
}

} // namespace

const struct in6_addr in6addr_any = {};
const struct in6_addr in6addr_loopback = addr_of(0, 0, 0, 1);
const struct in6_addr in6addr_linklocal_allnodes = addr_of(0xff020000, 0, 0, 1);
const struct in6_addr in6addr_linklocal_allrouters = addr_of(0xff020000, 0, 0, 2);
const struct in6_addr in6addr_interfacelocal_allnodes = addr_of(0xff010000, 0, 0, 1);
const struct in6_addr in6addr_interfacelocal_allrouters = addr_of(0xff010000, 0, 0, 2);
const struct in6_addr in6addr_sitelocal_allrouters = addr_of(0xff050000, 0, 0, 2);

// ---- classification ------------------------------------------------------------------------------

u32 __ipv6_addr_type(const struct in6_addr *addr) {
  u32 st = __builtin_bswap32(addr->s6_addr32[0]);
  const u32 global = IPV6_ADDR_UNICAST | ipv6_addr_scope_type(IPV6_ADDR_SCOPE_GLOBAL);
  // 2000::/3 to c000::/3: global unicast.
  if ((st & 0xe0000000) != 0 && (st & 0xe0000000) != 0xe0000000) return global;
  if ((st & 0xff000000) == 0xff000000) {
    u32 scope = (st >> 16) & 0x0f;
    u32 type = IPV6_ADDR_MULTICAST;
    if (scope == IPV6_ADDR_SCOPE_NODELOCAL)
      type |= IPV6_ADDR_LOOPBACK;
    else if (scope == IPV6_ADDR_SCOPE_LINKLOCAL)
      type |= IPV6_ADDR_LINKLOCAL;
    else if (scope == IPV6_ADDR_SCOPE_SITELOCAL)
      type |= IPV6_ADDR_SITELOCAL;
    return type | ipv6_addr_scope_type(scope);
  }
  if ((st & 0xffc00000) == 0xfe800000)
    return IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST | ipv6_addr_scope_type(IPV6_ADDR_SCOPE_LINKLOCAL);
  if ((st & 0xffc00000) == 0xfec00000)
    return IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST | ipv6_addr_scope_type(IPV6_ADDR_SCOPE_SITELOCAL);
  if ((st & 0xfe000000) == 0xfc000000) return global;
  if ((addr->s6_addr32[0] | addr->s6_addr32[1]) == 0) {
    if (addr->s6_addr32[2] == 0) {
      if (addr->s6_addr32[3] == 0) return IPV6_ADDR_ANY;
      if (addr->s6_addr32[3] == be32(1))
        return IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST | ipv6_addr_scope_type(IPV6_ADDR_SCOPE_LINKLOCAL);
      return IPV6_ADDR_COMPATV4 | global;
    }
    if (addr->s6_addr32[2] == be32(0x0000ffff))
      return IPV6_ADDR_MAPPED | ipv6_addr_scope_type(IPV6_ADDR_SCOPE_GLOBAL);
  }
  return global;
}

bool ipv6_prefix_equal(const struct in6_addr *a, const struct in6_addr *b, unsigned int plen) {
  if (plen > 128) plen = 128;
  unsigned int words = plen >> 5, bits = plen & 31;
  if (words && memcmp(a->s6_addr32, b->s6_addr32, words * 4)) return false;
  if (bits) {
    __be32 mask = be32(~0u << (32 - bits));
    if ((a->s6_addr32[words] ^ b->s6_addr32[words]) & mask) return false;
  }
  return true;
}

int ipv6_addr_diff(const struct in6_addr *a, const struct in6_addr *b) {
  for (int i = 0; i < 4; i++) {
    u32 x = __builtin_bswap32(a->s6_addr32[i] ^ b->s6_addr32[i]);
    if (x) return i * 32 + __builtin_clz(x);
  }
  return 128;
}

// out may be addr itself (masking an address in place): the prefix is built
// in a local copy first, so clearing out never clears the bits still to copy.
void ipv6_addr_prefix(struct in6_addr *out, const struct in6_addr *addr, int plen) {
  struct in6_addr pfx = {};
  if (plen > 128) plen = 128;
  if (plen > 0) {
    int words = plen >> 5, bits = plen & 31;
    for (int i = 0; i < words; i++) pfx.s6_addr32[i] = addr->s6_addr32[i];
    if (bits) pfx.s6_addr32[words] = addr->s6_addr32[words] & be32(~0u << (32 - bits));
  }
  *out = pfx;
}

// ---- address notifier chains -----------------------------------------------------------------------

namespace {

struct atomic_notifier_head inet6addr_chain;
struct blocking_notifier_head inet6addr_validator_chain;
bool validator_chain_ready;

struct blocking_notifier_head *validator_chain() {
  if (!validator_chain_ready) {
    blocking_notifier_head_init(&inet6addr_validator_chain);
    validator_chain_ready = true;
  }
  return &inet6addr_validator_chain;
}

} // namespace

int register_inet6addr_notifier(struct notifier_block *nb) {
  return atomic_notifier_chain_register(&inet6addr_chain, nb);
}
int unregister_inet6addr_notifier(struct notifier_block *nb) {
  return atomic_notifier_chain_unregister(&inet6addr_chain, nb);
}
int inet6addr_notifier_call_chain(unsigned long event, void *data) {
  return atomic_notifier_call_chain(&inet6addr_chain, event, data);
}
int register_inet6addr_validator_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_register(validator_chain(), nb);
}
int unregister_inet6addr_validator_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_unregister(validator_chain(), nb);
}
int inet6addr_validator_notifier_call_chain(unsigned long event, void *data) {
  return blocking_notifier_call_chain(validator_chain(), event, data);
}

// ---- route events on the FIB notifier chain -----------------------------------------------------------

namespace {

// The change count a replay is checked against: the tables' and the IPv6 rules'.
unsigned int fib6_notifier_seq(struct net_namespace *net) {
  return fib6_tables_change_seq(net) + fib_rules_seq_read(net, AF_INET6);
}

// The rules first, then every table's routes.
int fib6_notifier_dump(struct net_namespace *net, struct notifier_block *nb, struct netlink_extended_ack *extack) {
  int err = fib_rules_dump(net, nb, AF_INET6, extack);
  if (err == -EAFNOSUPPORT) err = 0;  // no IPv6 rule set in this namespace
  if (err) return err;
  return fib6_notifier_replay(net, nb, extack);
}

const struct fib_notifier_ops fib6_notifier_ops_template = {
    .family = AF_INET6,
    .list = {},
    .fib_seq_read = fib6_notifier_seq,
    .fib_dump = fib6_notifier_dump,
    .owner = nullptr,
    .rcu = {},
};

} // namespace

int fib6_notify_one(struct notifier_block *nb, unsigned long event, struct fib6_notifier_info *info) {
  info->info.family = AF_INET6;
  return call_fib_notifier(nb, event, &info->info);
}

int fib6_notify_all(struct net_namespace *net, unsigned long event, struct fib6_notifier_info *info) {
  info->info.family = AF_INET6;
  return call_fib_notifiers(net, event, &info->info);
}

int fib6_notifier_ops_init(struct net_namespace *net) {
  struct fib_notifier_ops *ops = fib_notifier_ops_register(&fib6_notifier_ops_template, net);
  if (IS_ERR(ops)) return (int)PTR_ERR(ops);
  ipv6_net(net)->notifier_ops = ops;
  return 0;
}

void fib6_notifier_ops_exit(struct net_namespace *net) {
  struct ipv6_netns_state *s = ipv6_net(net);
  if (s->notifier_ops) fib_notifier_ops_unregister(s->notifier_ops);
  s->notifier_ops = nullptr;
}

// ---- device state release ----------------------------------------------------------------------------

namespace {

void inet6_device_free_deferred(struct rcu_entry *head) {
  struct inet6_device *idev = container_of(head, struct inet6_device, rcu);
  kfree(idev->stats.icmpv6msg);
  kfree(idev->stats.icmpv6);
  kfree(idev->stats.ipv6);
  kfree(idev);
}

} // namespace

void in6_dev_finish_destroy(struct inet6_device *idev) {
  struct net_device *dev = idev->dev;
  WARN_ON(!list_empty(&idev->addr_list));
  WARN_ON(idev->mc.list);
  WARN_ON(timer_pending(&idev->rs_timer));
  dev_put(dev);
  if (!idev->dead) {
    pr_warn("Freeing alive inet6 device %p\n", idev);
    return;
  }
  call_rcu(&idev->rcu, inet6_device_free_deferred);
}

// ---- the operations while IPv6 is absent ------------------------------------------------------------

namespace {

struct route_dst *eafnosupport_dst_lookup_flow(struct net_namespace *, const struct sock *, struct flowi6 *,
                                               const struct in6_addr *) {
  return (struct route_dst *)ERR_PTR(-EAFNOSUPPORT);
}
int eafnosupport_route_input(struct skbuff *) { return -EAFNOSUPPORT; }
struct fib6_table *eafnosupport_get_table(struct net_namespace *, u32) { return nullptr; }
int eafnosupport_fib6_lookup(struct net_namespace *, int, struct flowi6 *, struct fib6_lookup_result *, int) {
  return -EAFNOSUPPORT;
}
int eafnosupport_table_lookup(struct net_namespace *, struct fib6_table *, int, struct flowi6 *,
                              struct fib6_lookup_result *, int) {
  return -EAFNOSUPPORT;
}
void eafnosupport_select_path(const struct net_namespace *, struct fib6_lookup_result *, struct flowi6 *, int, bool,
                              const struct skbuff *, int) {}
u32 eafnosupport_mtu(const struct fib6_lookup_result *, const struct in6_addr *, const struct in6_addr *) {
  return 0;
}
int eafnosupport_nh_setup(struct net_namespace *, struct fib6_nh *, struct ip6_route_config *, gfp_t,
                         struct netlink_extended_ack *extack) {
  nl_set_err_msg(extack, "IPv6 support not enabled in kernel");
  return -EAFNOSUPPORT;
}
int eafnosupport_del_rt(struct net_namespace *, struct fib6_info *, bool) { return -EAFNOSUPPORT; }
int eafnosupport_fragment(struct net_namespace *, struct sock *, struct skbuff *skb,
                          int (*)(struct net_namespace *, struct sock *, struct skbuff *)) {
  kfree_skb(skb);
  return -EAFNOSUPPORT;
}

} // namespace

const struct ipv6_core_hooks ipv6_hooks_unavailable = {
    .ipv6_sock_mc_join = nullptr,
    .ipv6_sock_mc_drop = nullptr,
    .ipv6_dst_lookup_flow = eafnosupport_dst_lookup_flow,
    .ipv6_route_input = eafnosupport_route_input,
    .fib6_get_table = eafnosupport_get_table,
    .fib6_lookup = eafnosupport_fib6_lookup,
    .fib6_table_lookup = eafnosupport_table_lookup,
    .fib6_select_path = eafnosupport_select_path,
    .ip6_mtu_from_fib6 = eafnosupport_mtu,
    .fib6_nh_setup = eafnosupport_nh_setup,
    .fib6_nh_teardown = nullptr,
    .fib6_nh_drop_routes = nullptr,
    .fib6_update_sernum = nullptr,
    .ip6_route_remove_entry = eafnosupport_del_rt,
    .fib6_entry_replace_notify = nullptr,
    .udpv6_encap_enable = nullptr,
    .ndisc_send_na = nullptr,
    .xfrm6_local_rxpmtu = nullptr,
    .xfrm6_udp_encap_rcv = nullptr,
    .xfrm6_rcv_encap = nullptr,
    .nd_tbl = nullptr,
    .ipv6_fragment = eafnosupport_fragment,
};

const struct ipv6_core_hooks *ipv6_stub = &ipv6_hooks_unavailable;
const struct ipv6_bpf_hooks *ipv6_bpf_stub;
