// The XDP program type: its context rules and their rewriting into loads
// from the running frame, its helpers (frame bounds, checksum difference,
// redirect), the redirect helpers of traffic-control programs that only
// record a request, and the routines that carry an XDP redirect out.
#include "net/bpf_sock_ctx.h"
#include "net/bpf_net.h"

#include "net/arp.h"
#include "net/checksum.h"
#include "net/dev_xdp.h"
#include "net/etherdevice.h"
#include "net/ip6_route.h"
#include "net/ip_fib.h"
#include "net/ipv6.h"
#include "net/napi.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "net/net_ratelimit.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "net/xdp.h"
#include "nolvo/bpf_map.h"
#include "skbuff_internal.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/filter.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

namespace {
inline struct xdp_run_buf *xdp_of(u64 r) { return (struct xdp_run_buf *)(unsigned long)r; }
} // namespace

u64 xdp_adjust_head_helper(u64 xdp, u64 delta, u64, u64, u64) {
  return (u64)(s64)xdp_adjust_head(xdp_of(xdp), (int)delta);
}
u64 xdp_adjust_meta_helper(u64 xdp, u64 delta, u64, u64, u64) {
  return (u64)(s64)xdp_adjust_meta(xdp_of(xdp), (int)delta);
}
u64 xdp_adjust_tail_helper(u64 xdp, u64 delta, u64, u64, u64) {
  return (u64)(s64)xdp_adjust_tail(xdp_of(xdp), (int)delta);
}

namespace {


u64 xdp_redirect_helper(u64 ifindex, u64 flags, u64, u64, u64) {
  struct bpf_redirect_info *ri = &bpf_redirect_info;
  if (flags) return XDP_ABORTED;
  ri->flags = 0;
  ri->tgt_index = (u32)ifindex;
  ri->tgt_value = nullptr;
  ri->map = nullptr;
  return XDP_REDIRECT;
}

// Map kinds that hold redirect targets.
constexpr u32 MAP_KIND_DEVMAP = 14, MAP_KIND_CPUMAP = 16, MAP_KIND_XSKMAP = 17, MAP_KIND_DEVMAP_HASH = 25;

u64 xdp_redirect_map_helper(u64 map_arg, u64 key, u64 flags, u64, u64) {
  struct bpf_redirect_info *ri = &bpf_redirect_info;
  struct bpf_map *map = (struct bpf_map *)(unsigned long)map_arg;
  if (flags > XDP_TX) return XDP_ABORTED;
  void *entry = nullptr;
  if (map->map_type == MAP_KIND_DEVMAP || map->map_type == MAP_KIND_DEVMAP_HASH || map->map_type == MAP_KIND_CPUMAP)
    entry = map->ops->map_lookup_elem(map, &key);
  if (!entry) {
    ri->map = nullptr;
    return flags & 3;
  }
  ri->tgt_value = entry;
  ri->flags = (u32)flags;
  ri->tgt_index = (u32)key;
  ri->map = map;
  return XDP_REDIRECT;
}

const struct helper_proto xdp_adjust_head_proto = {
    xdp_adjust_head_helper, 0, RET_SCALAR, {ARG_CTX, ARG_ANY}, {}, nullptr, nullptr};
const struct helper_proto xdp_adjust_meta_proto = {
    xdp_adjust_meta_helper, 0, RET_SCALAR, {ARG_CTX, ARG_ANY}, {}, nullptr, nullptr};
const struct helper_proto xdp_adjust_tail_proto = {
    xdp_adjust_tail_helper, 0, RET_SCALAR, {ARG_CTX, ARG_ANY}, {}, nullptr, nullptr};
const struct helper_proto xdp_redirect_proto = {
    xdp_redirect_helper, 0, RET_SCALAR, {ARG_ANY, ARG_ANY}, {}, nullptr, nullptr};
const struct helper_proto xdp_redirect_map_proto = {
    xdp_redirect_map_helper, 0, RET_SCALAR, {ARG_MAP_PTR, ARG_ANY, ARG_ANY}, {}, nullptr, nullptr};

const struct helper_proto *xdp_func_proto(s32 id, const struct bpf_prog *prog) {
  switch (id) {
  case 8: return bpf_generic_helper_proto(id);
  case 23: return &xdp_redirect_proto;
  case 25: return &xdp_event_output_proto;
  case 28: return &csum_diff_proto;
  case 44: return &xdp_adjust_head_proto;
  case 51: return &xdp_redirect_map_proto;
  case 54: return &xdp_adjust_meta_proto;
  case 65: return &xdp_adjust_tail_proto;
  case 69: return &xdp_fib_lookup_proto;
  case 84: case 85: case 86: case 99: case 100: case 110: return bpf_xdp_sock_proto(id);
  default: return bpf_sock_base_proto(id, prog);
  }
}

bool xdp_ctx_access_ok(s32 off, int size, int kind, const struct bpf_prog *prog, struct ctx_access_info *info) {
  if (off < 0 || off >= (s32)sizeof(struct xdp_md) || off % size || size != 4) return false;
  info->ctx_field_size = 4;
  if (kind == ACCESS_WRITE) return false;
  switch (off) {
  case __builtin_offsetof(xdp_md, data): info->reg_type = REG_PKT; break;
  case __builtin_offsetof(xdp_md, data_end): info->reg_type = REG_PKT_END; break;
  case __builtin_offsetof(xdp_md, data_meta): info->reg_type = REG_PKT_META; break;
  case __builtin_offsetof(xdp_md, egress_ifindex):
    if (prog->expected_attach != BPF_XDP_DEVMAP) return false;
    break;
  default: break;
  }
  return true;
}

u32 xdp_ctx_convert(int, const struct bpf_insn *insn, struct bpf_insn *buf, struct bpf_prog *, u32 *target_size) {
  u8 dst = insn->dst_reg, src = insn->src_reg;
  constexpr u8 LDW = BPF_LDX | BPF_MEM | BPF_W;
  u32 n = 0;
  switch (insn->off) {
  case __builtin_offsetof(xdp_md, data):
    buf[n++] = bpf_ldx(LDW, dst, src, __builtin_offsetof(xdp_run_buf, frame_start));
    break;
  case __builtin_offsetof(xdp_md, data_end):
    buf[n++] = bpf_ldx(LDW, dst, src, __builtin_offsetof(xdp_run_buf, frame_end));
    break;
  case __builtin_offsetof(xdp_md, data_meta):
    buf[n++] = bpf_ldx(LDW, dst, src, __builtin_offsetof(xdp_run_buf, meta_start));
    break;
  case __builtin_offsetof(xdp_md, ingress_ifindex):
    buf[n++] = bpf_ldx(LDW, dst, src, __builtin_offsetof(xdp_run_buf, rx_queue));
    buf[n++] = bpf_ldx(LDW, dst, dst, __builtin_offsetof(xdp_rxq_info, dev));
    buf[n++] = bpf_ldx(LDW, dst, dst, __builtin_offsetof(net_device, ifindex));
    break;
  case __builtin_offsetof(xdp_md, rx_queue_index):
    buf[n++] = bpf_ldx(LDW, dst, src, __builtin_offsetof(xdp_run_buf, rx_queue));
    buf[n++] = bpf_ldx(LDW, dst, dst, __builtin_offsetof(xdp_rxq_info, queue_index));
    break;
  case __builtin_offsetof(xdp_md, egress_ifindex):
    buf[n++] = bpf_ldx(LDW, dst, src, __builtin_offsetof(xdp_run_buf, tx_queue));
    buf[n++] = bpf_ldx(LDW, dst, dst, __builtin_offsetof(xdp_txq_info, dev));
    buf[n++] = bpf_ldx(LDW, dst, dst, __builtin_offsetof(net_device, ifindex));
    break;
  default: return 0;
  }
  *target_size = 4;
  return n;
}

// The type's prologue generator emits nothing: packet writes need no
// private head, the frame is the driver's own buffer.
int xdp_prologue(struct bpf_insn *, bool, const struct bpf_prog *) { return 0; }

// ---- traffic-control redirect requests -------------------------------------------------------------------

u64 tc_redirect_helper(u64 ifindex, u64 flags, u64, u64, u64) {
  struct bpf_redirect_info *ri = &bpf_redirect_info;
  if (flags & ~(u64)BPF_F_INGRESS) return 2;  // shot
  ri->flags = (u32)flags;
  ri->tgt_index = (u32)ifindex;
  return 7;  // redirect
}

u64 tc_redirect_peer_helper(u64 ifindex, u64 flags, u64, u64, u64) {
  struct bpf_redirect_info *ri = &bpf_redirect_info;
  if (flags) return 2;
  ri->flags = BPF_RI_F_PEER;
  ri->tgt_index = (u32)ifindex;
  return 7;
}

u64 tc_redirect_neigh_helper(u64 ifindex, u64 params, u64 plen, u64 flags, u64) {
  struct bpf_redirect_info *ri = &bpf_redirect_info;
  // A next hop is given by its size: none at 0, else a whole record.
  if ((plen && plen < sizeof(struct bpf_nh_params)) || flags) return 2;
  ri->tgt_index = (u32)ifindex;
  if (plen) {
    ri->flags = BPF_RI_F_NEIGH | BPF_RI_F_NH;
    memcpy(&ri->nh, (const void *)(unsigned long)params, sizeof(ri->nh));
  } else {
    ri->flags = BPF_RI_F_NEIGH;
  }
  return 7;
}

} // namespace

const struct helper_proto tc_redirect_proto = {
    tc_redirect_helper, 0, RET_SCALAR, {ARG_ANY, ARG_ANY}, {}, nullptr, nullptr};
const struct helper_proto tc_redirect_peer_proto = {
    tc_redirect_peer_helper, 0, RET_SCALAR, {ARG_ANY, ARG_ANY}, {}, nullptr, nullptr};
const struct helper_proto tc_redirect_neigh_proto = {
    tc_redirect_neigh_helper, 0, RET_SCALAR, {ARG_ANY, ARG_MEM_OR_NULL, ARG_SIZE_OR_ZERO, ARG_ANY}, {}, nullptr,
    nullptr};

const struct bpf_verifier_ops xdp_verifier_ops = {xdp_func_proto, nullptr, xdp_ctx_access_ok, xdp_prologue,
                                                  xdp_ctx_convert};

// ---- carrying a redirect out -------------------------------------------------------------------------

// A native redirect: through a device or CPU map entry, or to a device by
// index.  The frame is queued; xdp_do_flush at the end of the poll sends it.
int xdp_do_redirect(struct net_device *dev, struct xdp_run_buf *xdp, struct bpf_prog *) {
  struct bpf_redirect_info *ri = &bpf_redirect_info;
  struct bpf_map *map = ri->map;
  void *target = ri->tgt_value;
  u32 index = ri->tgt_index;
  ri->tgt_index = 0;
  ri->tgt_value = nullptr;
  ri->map = nullptr;
  if (map) {
    switch (map->map_type) {
    case MAP_KIND_DEVMAP: case MAP_KIND_DEVMAP_HASH: return devmap_enqueue(target, xdp, dev);
    case MAP_KIND_CPUMAP: return cpumap_enqueue(target, xdp, dev);
    case MAP_KIND_XSKMAP: return -EOPNOTSUPP;
    default: return -EBADRQC;
    }
  }
  struct net_device *fwd = dev_get_by_index_rcu(dev_net(dev), (int)index);
  if (!fwd) return -EINVAL;
  return devmap_xdp_enqueue(fwd, xdp, dev);
}

void xdp_do_flush(void) {
  devmap_flush();
  cpumap_flush();
}

// Generic XDP: a device-map entry or a device by index transmits the
// buffer; a CPU map cannot take socket buffers, so the frame is dropped.
int xdp_generic_redirect(struct net_device *dev, struct skbuff *skb, struct xdp_run_buf *, struct bpf_prog *prog) {
  struct bpf_redirect_info *ri = &bpf_redirect_info;
  struct bpf_map *map = ri->map;
  void *target = ri->tgt_value;
  u32 index = ri->tgt_index;
  if (map) {
    ri->map = nullptr;
    ri->tgt_value = nullptr;
    ri->tgt_index = 0;
    switch (map->map_type) {
    case MAP_KIND_DEVMAP: case MAP_KIND_DEVMAP_HASH: return devmap_generic_redirect(target, skb, prog);
    case MAP_KIND_XSKMAP: return -ENOTSUPP;
    default: return -EBADRQC;
    }
  }
  ri->tgt_index = 0;
  struct net_device *fwd = dev_get_by_index_rcu(dev_net(dev), (int)index);
  if (!fwd) return -EINVAL;
  if (!(fwd->flags & IFF_UP)) return -ENETDOWN;
  if (skb->len > fwd->mtu + fwd->hard_header_len + 4) return -EMSGSIZE;
  skb->dev = fwd;
  xdp_generic_transmit(skb, prog);
  return 0;
}

void xdp_forget_redirect_map(struct bpf_map *map) {
  if (bpf_redirect_info.map == map) bpf_redirect_info.map = nullptr;
}

// ---- carrying a traffic-control redirect out ------------------------------------------------------------

namespace {

// Device types without a link-layer header.
bool dev_is_mac_header_xmit(const struct net_device *dev) {
  switch (dev->type) {
  case 519: case 768: case 769: case 776: case 778: case 779: case 0xfffe: case 0xffff: return false;
  default: return true;
  }
}

void recursion_message(void) {
  if (net_ratelimit()) pr_crit("bpf: recursion limit reached on datapath, buggy bpf program?\n");
}

// Hands skb to dev for sending; false, with skb dropped, when the
// datapath's sends already nest too deep.
bool redirect_to(struct net_device *dev, struct skbuff *skb) {
  if (softnet_state.xmit_depth > XMIT_RECURSION_LIMIT) {
    recursion_message();
    kfree_skb(skb);
    return false;
  }
  skb->dev = dev;
  skb->timestamp = 0;
  return true;
}

int redirect_xmit(struct net_device *dev, struct skbuff *skb) {
  if (!redirect_to(dev, skb)) return -ENETDOWN;
  softnet_state.xmit_depth++;
  int ret = dev_queue_xmit(skb);
  softnet_state.xmit_depth--;
  return ret;
}

int redirect_no_mac(struct net_device *dev, struct skbuff *skb, u32 flags) {
  // A link-layer header the data still starts with (egress) goes; one
  // already pulled (ingress) only loses its mark.
  if (skb_mac_header_was_set(skb) && skb->network_off > skb->mac_off) {
    u8 *network = skb->head + skb->network_off;
    if (network > skb->data) {
      u32 ahead = (u32)(network - skb->data);
      if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_sub(skb->csum, csum_partial(skb->data, (int)ahead, 0));
      __skb_pull(skb, ahead);
    }
    skb_reset_mac_header(skb);
  }
  if (flags & BPF_F_INGRESS) {
    // Pages a sender lent stay its own: the receive path gets copies.
    if (skb_orphan_frags(skb, GFP_ATOMIC) || !is_skb_forwardable(dev, skb)) {
      dev->core_rx_dropped++;
      kfree_skb(skb);
      return 1;
    }
    skb_scrub_packet(skb, !net_eq(dev_net(skb->dev), dev_net(dev)));
    skb->dev = dev;
    return netif_rx(skb);
  }
  return redirect_xmit(dev, skb);
}

int redirect_mac(struct net_device *dev, struct skbuff *skb, u32 flags) {
  u32 ahead = (u32)(skb->data - (skb->head + skb->mac_off));
  if (!skb_mac_header_was_set(skb) || skb->head + skb->mac_off > skb->data) {
    kfree_skb(skb);
    return -ERANGE;
  }
  if (ahead) {
    if (skb->ip_summed == CHECKSUM_COMPLETE)
      skb->csum = csum_add(skb->csum, csum_partial(skb->head + skb->mac_off, (int)ahead, 0));
    __skb_push(skb, ahead);
  }
  if (flags & BPF_F_INGRESS) return dev_forward_skb(dev, skb);
  return redirect_xmit(dev, skb);
}

// ---- the neighbour path ----

// Frees skb, which the neighbour path could not send: -ENETDOWN.
int dropped(struct skbuff *skb) {
  kfree_skb(skb);
  return -ENETDOWN;
}

// Sends skb (its network header at the data) to the next hop's neighbour
// entry on dev, made when missing: the transmit result, or -ENETDOWN when
// the packet was dropped.
int neighbour_xmit(struct net_device *dev, struct skbuff *skb, bool v6, const void *nexthop,
                   bool skip_cache = false) {
  if (!redirect_to(dev, skb)) return -ENETDOWN;
  unsigned int reserve = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
  if (skb_headroom(skb) < reserve && dev->header_ops) {
    struct skbuff *nskb = skb_realloc_headroom(skb, reserve);
    if (!nskb) return dropped(skb);
    if (skb->sk) skb_set_owner_w(nskb, skb->sk);
    kfree_skb(skb);
    skb = nskb;
  }
  local_bh_disable();
  rcu_read_lock();
  struct neighbour *n;
  if (v6) {
    struct neigh_table *tbl = neigh_table_get(NEIGH_ND_TABLE);
    n = tbl ? neigh_lookup(tbl, nexthop, dev) : nullptr;
    if (tbl && !n) n = __neigh_create(tbl, nexthop, dev, true);
  } else {
    n = ipv4_neigh_for_nexthop(dev, *(const __be32 *)nexthop);
  }
  if (IS_ERR_OR_NULL(n)) {
    rcu_read_unlock();
    local_bh_enable();
    return dropped(skb);
  }
  struct route_dst *dst = skb_dst(skb);
  if (dst && skb->neigh_confirm_pending) WRITE_ONCE(n->confirmed_at, jiffies);
  softnet_state.xmit_depth++;
  int ret = neigh_output_packet(n, skb, skip_cache);
  softnet_state.xmit_depth--;
  neigh_release(n);
  rcu_read_unlock();
  local_bh_enable();
  return ret;
}

// The IPv4 next hop: the given one, else the route found for the packet
// (unicast or local only), its gateway or the destination.
int neighbour_v4(struct net_device *dev, struct skbuff *skb, const struct bpf_nh_params *nh) {
  __be32 nexthop;
  if (nh) {
    if (nh->nh_family != 2) return dropped(skb);
    memcpy(&nexthop, nh->nh_addr, 4);
  } else {
    if (!pskb_may_pull(skb, sizeof(struct ipv4_header))) return dropped(skb);
    const struct ipv4_header *iph = ip_hdr(skb);
    struct ipv4_flow_key fl = {};
    fl.out_ifindex = dev->ifindex;
    fl.mark = skb->mark;
    fl.tos = iph->tos & 0x1e;
    fl.protocol = iph->protocol;
    fl.flow_flags = FLOWI_ANY_SOURCE;
    fl.destination = iph->daddr;
    fl.source = iph->saddr;
    struct ipv4_route *rt = ip_route_output_flow(dev_net(dev), &fl, nullptr);
    if (IS_ERR(rt)) return dropped(skb);
    if (rt->route_type != RTN_UNICAST && rt->route_type != RTN_LOCAL) {
      ip_rt_put(rt);
      return dropped(skb);
    }
    skb_dst_drop(skb);
    skb_dst_set(skb, &rt->dst);
    if (rt->uses_gateway && rt->gateway_family == 10) {
      // An IPv6 gateway: its entry in the IPv6 table, whose cached header
      // carries the IPv6 type, so the entry builds the header anew.
      struct in6_addr gw6 = rt->gateway6;
      if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) gw6 = {};
      return neighbour_xmit(dev, skb, true, &gw6, true);
    }
    nexthop = rt->uses_gateway ? rt->gateway : iph->daddr;
  }
  return neighbour_xmit(dev, skb, false, &nexthop);
}

// The IPv6 next hop: the given one, else the route the IPv6 stub finds,
// its gateway or the destination; the unspecified address on loopback and
// point-to-point devices.
int neighbour_v6(struct net_device *dev, struct skbuff *skb, const struct bpf_nh_params *nh) {
  struct in6_addr nexthop;
  if (nh) {
    if (nh->nh_family != 10) return dropped(skb);
    memcpy(&nexthop, nh->nh_addr, 16);
  } else {
    if (!pskb_may_pull(skb, 40)) return dropped(skb);
    const u8 *h = skb_network_header(skb);
    struct flowi6 fl6 = {};
    fl6.oif = dev->ifindex;
    fl6.mark = skb->mark;
    memcpy(&fl6.flowlabel, h, 4);
    fl6.flowlabel &= (__be32)__builtin_bswap32(0x0fffffff);
    fl6.proto = h[6];
    memcpy(&fl6.saddr, h + 8, 16);
    memcpy(&fl6.daddr, h + 24, 16);
    struct route_dst *dst = ipv6_stub->ipv6_dst_lookup_flow(dev_net(dev), nullptr, &fl6, nullptr);
    if (IS_ERR(dst)) return dropped(skb);
    skb_dst_drop(skb);
    skb_dst_set(skb, dst);
    struct rt6_entry *rt = rt6_of(dst);
    if (rt->route_flags & RTF6_GATEWAY)
      nexthop = rt->gateway;
    else if (rt->route_flags & RTF6_CACHE)
      nexthop = rt->dst_key.addr;
    else
      nexthop = fl6.daddr;
  }
  if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) nexthop = {};
  return neighbour_xmit(dev, skb, true, &nexthop);
}

// A traffic-control redirect resolved through the neighbour tables: the
// link-layer header comes off and the next hop's entry on dev sends the
// packet.  0 when it went (or met congestion), 1 when it was dropped
// (counted as a transmit error of dev), -EOPNOTSUPP (freed) for a packet
// without a link-layer header or to a multicast address, -ENOTSUPP (freed)
// for one of another protocol.
int redirect_via_neighbour(struct net_device *dev, struct skbuff *skb, const struct bpf_nh_params *nh) {
  if (!skb_mac_header_was_set(skb) || skb->mac_off >= skb->network_off ||
      skb->head + skb->mac_off + 14 > skb->head + skb->network_off ||
      is_multicast_ether_addr(skb->head + skb->mac_off)) {
    kfree_skb(skb);
    return -EOPNOTSUPP;
  }
  // The data starts at the network header; a full sum leaves out what went.
  u8 *net_start = skb->head + skb->network_off;
  if (skb->data < net_start) {
    unsigned int ahead = (unsigned int)(net_start - skb->data);
    if (ahead > skb_headlen(skb)) {
      kfree_skb(skb);
      return -EOPNOTSUPP;
    }
    if (skb->ip_summed == CHECKSUM_COMPLETE) skb->csum = csum_sub(skb->csum, csum_partial(skb->data, (int)ahead, 0));
    __skb_pull(skb, ahead);
  } else if (skb->data > net_start) {
    unsigned int behind = (unsigned int)(skb->data - net_start);
    if (skb->ip_summed == CHECKSUM_COMPLETE) skb->csum = csum_add(skb->csum, csum_partial(net_start, (int)behind, 0));
    __skb_push(skb, behind);
  }
  skb->mac_off = SKB_OFFSET_UNSET;
  skb_reset_network_header(skb);
  int ret;
  if (skb->protocol == eth_proto(0x0800)) {
    ret = neighbour_v4(dev, skb, nh);
  } else if (skb->protocol == eth_proto(0x86dd)) {
    ret = neighbour_v6(dev, skb, nh);
  } else {
    kfree_skb(skb);
    return -ENOTSUPP;
  }
  if (ret == 0 || ret == 2) return 0;
  dev->legacy_stats.tx_errors++;
  return 1;
}

} // namespace

int skb_redirect_to_device(struct skbuff *skb, struct net_device *dev, u32 flags) {
  return dev_is_mac_header_xmit(dev) ? redirect_mac(dev, skb, flags) : redirect_no_mac(dev, skb, flags);
}

int skb_apply_bpf_redirect(struct skbuff *skb) {
  struct bpf_redirect_info *ri = &bpf_redirect_info;
  u32 flags = ri->flags;
  struct net_device *dev = dev_get_by_index_rcu(dev_net(skb->dev), (int)ri->tgt_index);
  ri->tgt_index = 0;
  ri->flags = 0;
  if (!dev) {
    kfree_skb(skb);
    return -EINVAL;
  }
  if (flags & BPF_RI_F_PEER) {
    // No device here offers a peer (no virtual-pair driver), so no peer redirect can succeed.
    kfree_skb(skb);
    return -EINVAL;
  }
  if (flags & BPF_RI_F_NEIGH) {
    struct bpf_nh_params nh = ri->nh;
    return redirect_via_neighbour(dev, skb, (flags & BPF_RI_F_NH) ? &nh : nullptr);
  }
  return skb_redirect_to_device(skb, dev, flags);
}

namespace {

u64 clone_redirect_helper(u64 r1, u64 ifindex, u64 flags, u64, u64) {
  struct skbuff *skb = (struct skbuff *)(unsigned long)r1;
  if (flags & ~(u64)BPF_F_INGRESS) return (u64)(s64)-EINVAL;
  struct net_device *dev = dev_get_by_index_rcu(dev_net(skb->dev), (int)ifindex);
  if (!dev) return (u64)(s64)-EINVAL;
  struct skbuff *clone = skb_clone(skb, GFP_ATOMIC);
  if (!clone) return (u64)(s64)-ENOMEM;
  // The original stays the program's: its head must be private again.
  if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, SKB_ATOMIC)) {
    kfree_skb(clone);
    bpf_compute_data_pointers(skb);
    return (u64)(s64)-ENOMEM;
  }
  bpf_compute_data_pointers(skb);
  return (u64)(s64)skb_redirect_to_device(clone, dev, (u32)flags);
}

} // namespace

const struct helper_proto tc_clone_redirect_proto = {
    clone_redirect_helper, 0, RET_SCALAR, {ARG_CTX, ARG_ANY, ARG_ANY}, {}, nullptr, nullptr};
bool helper_is_clone_redirect(bpf_helper_fn fn) { return fn == clone_redirect_helper; }
