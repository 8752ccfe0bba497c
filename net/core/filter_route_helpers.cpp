// Route helpers: bpf_fib_lookup answers where the system would forward a
// packet and to which link-layer neighbour (XDP and packet variants), and
// the segment-routing helpers: adding a segment-routing header and working
// on the header a segment-routing behaviour hands its program.
#include "net/arp.h"
#include "net/bpf_net.h"
#include "net/addrconf.h"
#include "net/inetdevice.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ip_fib.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/l3mdev.h"
#include "net/ndisc.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/seg6.h"
#include "net/packet_type.h"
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
    u32 tbid = l3mdev_fib_table_rcu(dev);
    struct fib_table *tb = fib_table_find(net, tbid ? tbid : RT_TABLE_MAIN);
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
    if (q->check_len > fib_result_mtu(&res, fl.daddr)) return FIB_FRAG_NEEDED;
  }
  if (nhc->lwtstate) return FIB_UNSUPP_LWT;
  dev = nhc->dev;
  q->route_metric = res.info->priority;
  q->if_index = (u32)dev->ifindex;
  struct neighbour *n;
  if (nhc->gw_family == FAMILY_IPV6) {
    // An IPv6 gateway: the answer is of family 10, its neighbour in the neighbour-discovery table.
    q->ip_family = FAMILY_IPV6;
    memcpy(q->dst_ip6, &nhc->gw6, 16);
    n = usable_neigh(&nd_tbl, &nhc->gw6, dev);
  } else {
    if (nhc->gw_family == FAMILY_IPV4) q->dst_ip4 = nhc->gw4;
    __be32 next = (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) ? 0 : q->dst_ip4;
    n = usable_neigh(&arp_tbl, &next, dev);
  }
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
    u32 tbid = l3mdev_fib_table_rcu(dev);
    struct fib6_table *tb = ipv6_stub->fib6_get_table(net, tbid ? tbid : RT6_TABLE_MAIN);
    if (!tb) return FIB_NOT_FWDED;
    err = ipv6_stub->fib6_table_lookup(net, tb, oif, &fl6, &res, 0);
  } else {
    err = ipv6_stub->fib6_lookup(net, oif, &fl6, &res, 0);
  }
  if (err || !res.f6i || res.f6i == ipv6_net(net)->fib6_null_entry) return FIB_NOT_FWDED;
  // The result's type: a route through a blackhole object is a blackhole.
  switch (res.fib6_type) {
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

// ---- segment routing ---------------------------------------------------------------------------------

constexpr unsigned int IPV6_HLEN = 40;
constexpr u64 ret(int v) { return (u64)(s64)v; }

// Adds the header to the packet: type 0 in an outer IPv6 header, type 1 behind the packet's own.
int push_seg6_encap(struct skbuff *skb, u32 type, const void *hdr, u32 len) {
  auto *srh = (const struct ipv6_sr_hdr *)hdr;
  if (len > 0xffff || !seg6_srh_check(srh, (int)len, false)) return -EINVAL;
  // Adding a header takes the route of the packet (its namespace and device).
  if (!skb_dst(skb) || !skb->dev) return -EINVAL;
  int err;
  if (type == 1) {
    if (skb->protocol != __builtin_bswap16(ETH_P_IPV6)) return -EBADMSG;
    err = seg6_do_srh_inline(skb, srh);
  } else {
    skb->inner_mac_off = skb->mac_off;
    skb->inner_network_off = skb->network_off;
    skb->inner_transport_off = skb->transport_off;
    skb->encapsulated = 1;
    err = seg6_do_srh_encap(skb, srh, NEXTHDR_IPV6);
  }
  bpf_compute_data_pointers(skb);
  if (err) return err;
  skb->transport_off = (u16)(skb->network_off + IPV6_HLEN);
  return seg6_route_to_nexthop(skb, nullptr, 0);
}

u64 lwt_in_push_encap(u64 ctx, u64 type, u64 hdr, u64 len, u64) {
  auto *skb = (struct skbuff *)(unsigned long)ctx;
  if (type != 0 && type != 1) return ret(-EINVAL);
  return ret(push_seg6_encap(skb, (u32)type, (const void *)(unsigned long)hdr, (u32)len));
}

u64 lwt_xmit_push_encap(u64, u64, u64, u64, u64) { return ret(-EINVAL); }

// The offset of the routing header from the data start, or -1.
long srh_offset(const struct skbuff *skb) {
  unsigned int off = 0;
  if (ipv6_find_hdr(skb, &off, NEXTHDR_ROUTING, nullptr, nullptr) < 0) return -1;
  return (long)off;
}

// Points the state at the packet's header again: 0, or -EINVAL when it is gone.
int relocate_srh(struct skbuff *skb, struct seg6_bpf_srh_state *state) {
  long off = srh_offset(skb);
  if (off < 0 || (unsigned long)off + 8 > skb_headlen(skb)) return -EINVAL;
  state->srh = (struct ipv6_sr_hdr *)(skb->data + off);
  return 0;
}

// Where the state's header starts in the packet's linear data, or -1.
long state_srh_offset(const struct skbuff *skb, const struct seg6_bpf_srh_state *state) {
  const u8 *p = (const u8 *)state->srh;
  if (p < skb->data || p + 8 > skb->data + skb_headlen(skb)) return -1;
  return (long)(p - skb->data);
}

u64 seg6_store_bytes(u64 ctx, u64 offset, u64 from, u64 len, u64) {
  auto *skb = (struct skbuff *)(unsigned long)ctx;
  struct seg6_bpf_srh_state *state = seg6_bpf_srh_state_get();
  if (!state->srh) return ret(-EINVAL);
  long base = state_srh_offset(skb, state);
  if (base < 0) return ret(-EFAULT);
  u64 start = offset, end = offset + len;
  if (end < start) return ret(-EFAULT);  // an end that wraps would reach before the packet
  // The TLV area as programs may write it starts 16 bytes per segment from the header's start
  // (the last segment's final 8 bytes with it; the header is checked again after the program);
  // the flags and tag are the header's bytes 5 to 7.
  u64 tlvs = (u64)base + 16u * ((u64)state->srh->first_segment + 1);
  u64 srh_end = (u64)base + 8 + state->hdrlen;
  if (start >= tlvs && end <= srh_end) state->valid = false;
  else if (!(start >= (u64)base + 5 && end <= (u64)base + 8)) return ret(-EFAULT);
  if (skb_ensure_writable(skb, (int)end)) return ret(-EFAULT);
  if (relocate_srh(skb, state)) return ret(-EINVAL);
  memcpy(skb->data + offset, (const void *)(unsigned long)from, (size_t)len);
  return 0;
}

void set_payload_len(struct skbuff *skb) {
  u8 *ip = skb_network_header(skb);
  unsigned int n = skb->len - IPV6_HLEN;
  ip[4] = (u8)(n >> 8);
  ip[5] = (u8)n;
}

u64 seg6_adjust_srh(u64 ctx, u64 offset, u64 delta64, u64, u64) {
  auto *skb = (struct skbuff *)(unsigned long)ctx;
  s32 delta = (s32)delta64;
  struct seg6_bpf_srh_state *state = seg6_bpf_srh_state_get();
  if (!state->srh) return ret(-EINVAL);
  long base = state_srh_offset(skb, state);
  if (base < 0) return ret(-EFAULT);
  u64 tlvs = (u64)base + 8 + 16u * ((u64)state->srh->first_segment + 1);
  u64 srh_end = (u64)base + 8 + state->hdrlen;
  if (offset < tlvs || offset > srh_end) return ret(-EFAULT);
  if (delta < 0 && offset + (u64)(-(s64)delta) > srh_end) return ret(-EFAULT);
  // The header's length must stay what its 16-bit record can hold.
  if ((s64)state->hdrlen + delta > 0xffff) return ret(-EINVAL);
  int err = 0;
  if (delta > 0) {
    err = bpf_ensure_headroom(skb, (u32)delta);
    if (!err) bpf_generic_push(skb, (u32)offset, (u32)delta);
  } else if (delta < 0) {
    err = bpf_generic_pop(skb, (u32)offset, (u32)-delta);
  }
  bpf_compute_data_pointers(skb);
  if (err) return ret(err);
  set_payload_len(skb);
  if (relocate_srh(skb, state)) return ret(-EINVAL);
  state->hdrlen = (u16)(state->hdrlen + delta);
  state->valid = false;
  return 0;
}

// The state from the packet's header after an action changed the packet: 0, or -EINVAL (none; the pointer is null).
int refresh_srh_state(struct skbuff *skb, struct seg6_bpf_srh_state *state) {
  state->srh = nullptr;
  if (relocate_srh(skb, state)) return -EINVAL;
  state->hdrlen = (u16)(state->srh->hdrlen * 8);
  state->valid = true;
  return 0;
}

u64 seg6_action(u64 ctx, u64 action, u64 param, u64 len, u64) {
  auto *skb = (struct skbuff *)(unsigned long)ctx;
  struct seg6_bpf_srh_state *state = seg6_bpf_srh_state_get();
  const void *p = (const void *)(unsigned long)param;
  switch (action) {
  case SEG6_LOCAL_ACTION_END_X:
    if (!seg6local_srh_revalidate(skb)) return ret(-EBADMSG);
    if (len != 16) return ret(-EINVAL);
    return ret(seg6_route_to_nexthop(skb, (const struct in6_addr *)p, 0));
  case SEG6_LOCAL_ACTION_END_T: {
    if (!seg6local_srh_revalidate(skb)) return ret(-EBADMSG);
    if (len != 4) return ret(-EINVAL);
    u32 table;
    memcpy(&table, p, 4);
    return ret(seg6_route_to_nexthop(skb, nullptr, table));
  }
  case SEG6_LOCAL_ACTION_END_DT6: {
    if (!seg6local_srh_revalidate(skb)) return ret(-EBADMSG);
    if (len != 4) return ret(-EINVAL);
    unsigned int off = 0;
    if (ipv6_find_hdr(skb, &off, NEXTHDR_IPV6, nullptr, nullptr) < 0) return ret(-EBADMSG);
    if (!pskb_may_pull(skb, off)) return ret(-EBADMSG);
    skb_pull_rcsum(skb, off);
    skb_reset_network_header(skb);
    skb_reset_transport_header(skb);
    skb->encapsulated = 0;
    bpf_compute_data_pointers(skb);
    // The inner packet need not carry a header of its own.
    refresh_srh_state(skb, state);
    u32 table;
    memcpy(&table, p, 4);
    return ret(seg6_route_to_nexthop(skb, nullptr, table));
  }
  case SEG6_LOCAL_ACTION_END_B6:
  case SEG6_LOCAL_ACTION_END_B6_ENCAP: {
    if (state->srh && !seg6local_srh_revalidate(skb)) return ret(-EBADMSG);
    int err = push_seg6_encap(skb, action == SEG6_LOCAL_ACTION_END_B6 ? 1 : 0, p, (u32)len);
    if (err) return ret(err);
    return ret(refresh_srh_state(skb, state));
  }
  default: return ret(-EINVAL);
  }
}

}  // namespace

const struct helper_proto xdp_fib_lookup_proto = {
    xdp_fib_lookup, 0, RET_SCALAR, {ARG_CTX, ARG_MEM, ARG_SIZE, ARG_ANY}, {}, nullptr, nullptr};
const struct helper_proto skb_fib_lookup_proto = {
    skb_fib_lookup, 0, RET_SCALAR, {ARG_CTX, ARG_MEM, ARG_SIZE, ARG_ANY}, {}, nullptr, nullptr};
const struct helper_proto seg6_store_bytes_proto = {
    seg6_store_bytes, 0, RET_SCALAR, {ARG_CTX, ARG_ANY, ARG_MEM, ARG_SIZE}, {}, nullptr, nullptr};
const struct helper_proto seg6_adjust_srh_proto = {
    seg6_adjust_srh, 0, RET_SCALAR, {ARG_CTX, ARG_ANY, ARG_ANY}, {}, nullptr, nullptr};
const struct helper_proto seg6_action_proto = {
    seg6_action, 0, RET_SCALAR, {ARG_CTX, ARG_ANY, ARG_MEM, ARG_SIZE}, {}, nullptr, nullptr};
const struct helper_proto lwt_in_push_encap_proto = {
    lwt_in_push_encap, 0, RET_SCALAR, {ARG_CTX, ARG_ANY, ARG_MEM, ARG_SIZE}, {}, nullptr, nullptr};
const struct helper_proto lwt_xmit_push_encap_proto = {
    lwt_xmit_push_encap, 0, RET_SCALAR, {ARG_CTX, ARG_ANY, ARG_MEM, ARG_SIZE}, {}, nullptr, nullptr};

bool seg6_helper_changes_packet_data(bpf_helper_fn fn) {
  return fn == seg6_store_bytes || fn == seg6_adjust_srh || fn == seg6_action || fn == lwt_in_push_encap ||
         fn == lwt_xmit_push_encap;
}
