// Route helpers: bpf_fib_lookup answers where the system would forward a
// packet and to which link-layer neighbour (XDP and packet variants), and
// the segment-routing helpers of the segment-routing behaviour programs.
#include "net/arp.h"
#include "net/bpf_net.h"
#include "net/addrconf.h"
#include "net/inetdevice.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ip_fib.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/ndisc.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "net/xdp.h"
#include "nolvo/bpf_helpers.h"
#include "nolvo/errno.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"
#include "../ipv4/route_internal.h"

namespace {

// The query record in program memory, read and rewritten by the helper.
struct fib_query_rec {
  u8 ip_family;
  u8 l4_proto;
  __be16 src_port;
  __be16 dst_port;
  u16 check_len;
  u32 if_index;
  union {
    u8 tos;
    __be32 flow_info;
    u32 route_metric;
  };
  union {
    __be32 src_ip4;
    u32 src_ip6[4];
  };
  union {
    __be32 dst_ip4;
    u32 dst_ip6[4];
  };
  __be16 vlan_proto;
  __be16 vlan_tci;
  u8 src_mac[6];
  u8 dst_mac[6];
};
static_assert(sizeof(fib_query_rec) == 64 && __builtin_offsetof(fib_query_rec, src_ip4) == 16 &&
                  __builtin_offsetof(fib_query_rec, dst_ip4) == 32 && __builtin_offsetof(fib_query_rec, src_mac) == 52,
              "user ABI record");

enum : int {
  FIB_OK = 0, FIB_BLACKHOLE = 1, FIB_UNREACHABLE = 2, FIB_PROHIBIT = 3, FIB_NOT_FWDED = 4, FIB_FWD_DISABLED = 5,
  FIB_UNSUPP_LWT = 6, FIB_NO_NEIGH = 7, FIB_FRAG_NEEDED = 8,
};
constexpr u32 FIB_F_DIRECT = 1, FIB_F_OUTPUT = 2;
constexpr u8 FAMILY_IPV4 = 2, FAMILY_IPV6 = 10;
constexpr int METRIC_MTU_SLOT = 1;  // metric 2 (MTU) sits in slot 1
constexpr u8 RTN6_BLACKHOLE = 6, RTN6_UNREACHABLE = 7, RTN6_PROHIBIT = 8;

// Step 7 of both lookups: the link-layer addresses, the VLAN fields cleared.
int set_forward(fib_query_rec *q, const struct net_device *dev, const struct neighbour *n) {
  q->vlan_proto = 0;
  q->vlan_tci = 0;
  memcpy(q->src_mac, dev->address, 6);
  memcpy(q->dst_mac, n->link_addr, 6);
  return FIB_OK;
}

// The neighbour entry for the next hop, when it holds a usable address.
struct neighbour *usable_neigh(struct neigh_table *tbl, const void *key, struct net_device *dev) {
  struct neighbour *n = neigh_lookup(tbl, key, dev);
  if (n && !(n->state & NUD_VALID)) {
    neigh_release(n);
    n = nullptr;
  }
  return n;
}

int fib4_lookup(struct net_namespace *net, fib_query_rec *q, u32 flags, bool check_mtu) {
  struct net_device *dev = dev_get_by_index_rcu(net, (int)q->if_index);
  if (!dev) return -ENODEV;
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev || !ipv4_setting(&in_dev->cnf, IPV4_DEVCONF_FORWARDING)) return FIB_FWD_DISABLED;
  struct fib_flow_key fl = {};
  if (flags & FIB_F_OUTPUT) {
    fl.oif = (int)q->if_index;
    fl.iif = 1;  // the loopback device
  } else {
    fl.iif = (int)q->if_index;
  }
  fl.tos = q->tos & IPTOS_RT_MASK;
  fl.scope = RT_SCOPE_UNIVERSE;
  fl.proto = q->l4_proto;
  fl.sport = q->src_port;
  fl.dport = q->dst_port;
  fl.saddr = q->src_ip4;
  fl.daddr = q->dst_ip4;
  struct fib_lookup_result res = {};
  int err;
  if (flags & FIB_F_DIRECT) {
    struct fib_table *tb = fib_get_table(net, RT_TABLE_MAIN);
    if (!tb) return FIB_NOT_FWDED;
    err = fib_table_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF);
  } else {
    err = fib_lookup(net, &fl, &res, FIB_LOOKUP_NOREF);
  }
  if (err) {
    switch (err) {
    case -EHOSTUNREACH: return FIB_UNREACHABLE;
    case -EINVAL: return FIB_BLACKHOLE;
    case -EACCES: return FIB_PROHIBIT;
    default: return FIB_NOT_FWDED;
    }
  }
  if (res.type != RTN_UNICAST) return FIB_NOT_FWDED;
  struct ipv4_flow_key key = {};
  key.out_ifindex = fl.oif;
  key.in_ifindex = fl.iif;
  key.tos = fl.tos;
  key.protocol = fl.proto;
  key.source = fl.saddr;
  key.destination = fl.daddr;
  key.source_port = fl.sport;
  key.dest_port = fl.dport;
  fib_choose_path(net, &res, &key, nullptr);  // the path of a multipath route for this flow
  struct fib_nh_common *nhc = res.nhc;
  if (check_mtu) {
    u32 mtu = res.info->metrics ? res.info->metrics->metrics[METRIC_MTU_SLOT] : 0;
    if (!mtu) mtu = nhc->dev->mtu;
    if (q->check_len > mtu) return FIB_FRAG_NEEDED;
  }
  if (nhc->lwtstate) return FIB_UNSUPP_LWT;
  dev = nhc->dev;
  q->route_metric = res.info->priority;
  q->if_index = (u32)dev->ifindex;
  if (nhc->gw_family == FAMILY_IPV4) q->dst_ip4 = nhc->gw4;
  __be32 next = (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) ? 0 : q->dst_ip4;
  struct neighbour *n = usable_neigh(&arp_tbl, &next, dev);
  if (!n) return FIB_NO_NEIGH;
  int ret = set_forward(q, dev, n);
  neigh_release(n);
  return ret;
}

int fib6_lookup(struct net_namespace *net, fib_query_rec *q, u32 flags, bool check_mtu) {
  struct in6_addr src, dst;
  memcpy(&src, q->src_ip6, 16);
  memcpy(&dst, q->dst_ip6, 16);
  constexpr u32 STRICT = IPV6_ADDR_LINKLOCAL | IPV6_ADDR_MULTICAST | IPV6_ADDR_LOOPBACK;
  if ((__ipv6_addr_type(&dst) & STRICT) || (__ipv6_addr_type(&src) & STRICT)) return FIB_NOT_FWDED;
  struct net_device *dev = dev_get_by_index_rcu(net, (int)q->if_index);
  if (!dev) return -ENODEV;
  struct inet6_device *idev = __in6_dev_get(dev);
  if (!idev || !idev->cnf.forwarding) return FIB_FWD_DISABLED;
  struct flowi6 fl6 = {};
  int oif;
  if (flags & FIB_F_OUTPUT) {
    oif = fl6.oif = (int)q->if_index;
    fl6.iif = 1;
  } else {
    oif = fl6.iif = (int)q->if_index;
  }
  fl6.flowlabel = q->flow_info & 0xffff0f00u;  // the label bits, network order
  fl6.proto = q->l4_proto;
  fl6.daddr = dst;
  fl6.saddr = src;
  fl6.ports = (__be32)q->src_port | (__be32)q->dst_port << 16;
  struct fib6_lookup_result res = {};
  int err;
  if (flags & FIB_F_DIRECT) {
    struct fib6_table *tb = ipv6_stub->fib6_get_table(net, RT6_TABLE_MAIN);
    if (!tb) return FIB_NOT_FWDED;
    err = ipv6_stub->fib6_table_lookup(net, tb, oif, &fl6, &res, 0);
  } else {
    err = ipv6_stub->fib6_lookup(net, oif, &fl6, &res, 0);
  }
  if (err || !res.f6i || res.f6i == ipv6_net(net)->fib6_null_entry) return FIB_NOT_FWDED;
  switch (res.f6i->type) {
  case RTN_UNICAST: break;
  case RTN6_BLACKHOLE: return FIB_BLACKHOLE;
  case RTN6_UNREACHABLE: return FIB_UNREACHABLE;
  case RTN6_PROHIBIT: return FIB_PROHIBIT;
  default: return FIB_NOT_FWDED;
  }
  ipv6_stub->fib6_select_path(net, &res, &fl6, fl6.oif, fl6.oif != 0, nullptr, 0);
  if (check_mtu && q->check_len > ipv6_stub->ip6_mtu_from_fib6(&res, &dst, &src)) return FIB_FRAG_NEEDED;
  struct fib6_nh *nh = res.nh;
  if (nh->lwtstate) return FIB_UNSUPP_LWT;
  if (nh->gw_family) memcpy(q->dst_ip6, &nh->gw, 16);
  dev = nh->dev;
  q->route_metric = res.f6i->metric;
  q->if_index = (u32)dev->ifindex;
  struct neighbour *n = usable_neigh(&nd_tbl, q->dst_ip6, dev);
  if (!n) return FIB_NO_NEIGH;
  int ret = set_forward(q, dev, n);
  neigh_release(n);
  return ret;
}

int fib_query(struct net_namespace *net, void *query, u32 size, u64 flags, bool check_mtu) {
  if (size < sizeof(fib_query_rec) || flags > (FIB_F_DIRECT | FIB_F_OUTPUT)) return -EINVAL;
  auto *q = (fib_query_rec *)query;
  switch (q->ip_family) {
  case FAMILY_IPV4: return fib4_lookup(net, q, (u32)flags, check_mtu);
  case FAMILY_IPV6: return fib6_lookup(net, q, (u32)flags, check_mtu);
  default: return -EAFNOSUPPORT;
  }
}

u64 xdp_fib_lookup(u64 ctx, u64 query, u64 size, u64 flags, u64) {
  auto *xdp = (struct xdp_run_buf *)(unsigned long)ctx;
  struct net_namespace *net = dev_net(xdp->rx_queue->dev);
  return (u64)(s64)fib_query(net, (void *)(unsigned long)query, (u32)size, flags, true);
}

u64 skb_fib_lookup(u64 ctx, u64 query, u64 size, u64 flags, u64) {
  auto *skb = (struct skbuff *)(unsigned long)ctx;
  auto *q = (fib_query_rec *)(unsigned long)query;
  bool check = size >= sizeof(fib_query_rec) && q->check_len;
  int ret = fib_query(dev_net(skb->dev), q, (u32)size, flags, check);
  if (ret == FIB_OK && !check) {
    struct net_device *out = dev_get_by_index_rcu(dev_net(skb->dev), (int)q->if_index);
    if (out && !is_skb_forwardable(out, skb)) ret = FIB_FRAG_NEEDED;
  }
  return (u64)(s64)ret;
}

// Smallest form: no segment-routing behaviour runs programs, so no header state is ever set and all are refused.
u64 seg6_no_state(u64, u64, u64, u64, u64) { return (u64)(s64)-EINVAL; }

}  // namespace

const struct helper_proto xdp_fib_lookup_proto = {
    xdp_fib_lookup, 0, RET_SCALAR, {ARG_CTX, ARG_MEM, ARG_SIZE, ARG_ANY}, {}, nullptr, nullptr};
const struct helper_proto skb_fib_lookup_proto = {
    skb_fib_lookup, 0, RET_SCALAR, {ARG_CTX, ARG_MEM, ARG_SIZE, ARG_ANY}, {}, nullptr, nullptr};
const struct helper_proto seg6_store_bytes_proto = {
    seg6_no_state, 0, RET_SCALAR, {ARG_CTX, ARG_ANY, ARG_MEM, ARG_SIZE}, {}, nullptr, nullptr};
const struct helper_proto seg6_adjust_srh_proto = {
    seg6_no_state, 0, RET_SCALAR, {ARG_CTX, ARG_ANY, ARG_ANY}, {}, nullptr, nullptr};
const struct helper_proto seg6_action_proto = {
    seg6_no_state, 0, RET_SCALAR, {ARG_CTX, ARG_ANY, ARG_MEM, ARG_SIZE}, {}, nullptr, nullptr};
