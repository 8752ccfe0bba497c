// Adding a segment-routing header to a packet, by encapsulation in an
// outer IPv6 header or by insertion behind the packet's own, and the
// "SEG6" route encapsulation that applies one on a route's input or output.
#include "net/seg6.h"
#include "net/addrconf.h"
#include "net/checksum.h"
#include "net/dst.h"
#include "net/dst_cache.h"
#include "net/flow_dissector.h"
#include "net/ip6_route.h"
#include "net/ip_tunnels.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/lwtunnel.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/packet_type.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "nolvo/bitops.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

constexpr unsigned int IPV6_HLEN = 40;
constexpr u32 FLOWLABEL_MASK = 0x000fffff;

u32 get_be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
void put_be32(u8 *p, u32 v) {
  p[0] = (u8)(v >> 24);
  p[1] = (u8)(v >> 16);
  p[2] = (u8)(v >> 8);
  p[3] = (u8)v;
}

// Call it once the data begins at the IPv6 header and the new headers have been pushed, because
// skb->len counts from there: 1500 bytes give 1460, stored as 0x05 0xb4.
void set_payload_len(struct skbuff *skb) {
  u8 *ip = skb_network_header(skb);
  unsigned int n = skb->len - IPV6_HLEN;
  ip[4] = (u8)(n >> 8);
  ip[5] = (u8)n;
}

// The link-layer header position follows a moved network header.
void mac_follows(struct skbuff *skb) {
  if (skb_mac_header_was_set(skb)) skb->mac_off = (u16)(skb->network_off - skb->link_hdr_len);
}

// The outer flow label (host order, 20 bits).
u32 outer_flowlabel(struct net_namespace *net, struct skbuff *skb, const u8 *inner6) {
  int mode = ipv6_net(net)->seg6_flowlabel;
  // A positive mode derives the label from the flow hash, which keeps a flow on one label; zero
  // copies the inner label; a negative mode, or zero without an inner IPv6 header, gives 0.
  if (mode > 0) {
    if (!skb->hash) __skb_get_hash(skb);
    return rol32(skb->hash, 16) & FLOWLABEL_MASK;
  }
  if (mode == 0 && inner6) return get_be32(inner6) & FLOWLABEL_MASK;
  return 0;
}

}  // namespace

// The packet must begin at skb->data, with its IPv6 header there when proto is NEXTHDR_IPV6. osrh
// must have passed seg6_srh_check, as first_segment is used as an index without a test. On error
// nothing has been pushed and the packet is still the caller's.
int seg6_do_srh_encap(struct skbuff *skb, const struct ipv6_sr_hdr *osrh, int proto) {
  struct route_dst *dst = skb_dst(skb);
  struct net_namespace *net = dev_net(dst->dev);
  unsigned int hdrlen = seg6_srh_len(osrh);
  unsigned int tot_len = hdrlen + IPV6_HLEN;
  // This may move the head, so pointers into the packet are taken only afterwards.
  int err = skb_cow_head(skb, tot_len + skb->link_hdr_len);
  if (err) return err;
  // The inner IPv6 header (the packet's own) when it is one.
  const u8 *inner = proto == NEXTHDR_IPV6 ? skb->data : nullptr;
  u32 first_inner = inner ? get_be32(inner) : 0;
  u8 inner_hop = inner ? inner[7] : 0;
  // Asked for before the push, so that a hash computed here covers the inner packet and not the
  // new headers.
  u32 label = outer_flowlabel(net, skb, inner);
  skb_push(skb, tot_len);
  skb_reset_network_header(skb);
  mac_follows(skb);
  u8 *ip = skb->data;
  if (inner) {
    // Version 6, the inner traffic class and the label. An inner word of 0x6b812345 has class
    // 0xb8; mode 0 gives the same word again, a negative mode 0x6b800000.
    put_be32(ip, 6u << 28 | (first_inner & 0x0ff00000) | label);
    ip[7] = inner_hop;
  } else {
    put_be32(ip, 6u << 28 | label);
    ip[7] = (u8)ip6_dst_hoplimit(dst);
    // The control block may hold another protocol's data, and IPv6 code reads it from now on, so
    // it is cleared and given the input interface.
    auto *cb = (struct ipv6_skb_cb *)skb->control_block;
    memset(cb, 0, sizeof(*cb));
    cb->iif = skb->iif;
  }
  ip[6] = NEXTHDR_ROUTING;
  auto *srh = (struct ipv6_sr_hdr *)(ip + IPV6_HLEN);
  memcpy(srh, osrh, hdrlen);
  srh->nexthdr = (u8)proto;
  // The list is stored backwards, so the first stop is the last entry: with three segments
  // first_segment is 2, and segments[2] becomes the destination.
  memcpy(ip + 24, &srh->segments[srh->first_segment], 16);
  struct in6_addr saddr = {};
  rcu_read_lock();
  const struct in6_addr *tun_src = rcu_dereference(seg6_pernet(net)->tun_src);
  if (tun_src && !ipv6_addr_any(tun_src)) {
    saddr = *tun_src;
  } else {
    struct in6_addr daddr;
    memcpy(&daddr, ip + 24, 16);
    ipv6_dev_get_saddr(net, dst->dev, &daddr, 2 /* public */, &saddr);
  }
  rcu_read_unlock();
  memcpy(ip + 8, &saddr, 16);
  set_payload_len(skb);
  // Comes last because it adds the pushed bytes to a complete checksum, so addresses and length
  // must be final.
  skb_postpush_rcsum(skb, ip, tot_len);
  return 0;
}

int seg6_do_srh_inline(struct skbuff *skb, const struct ipv6_sr_hdr *osrh) {
  unsigned int hdrlen = seg6_srh_len(osrh);
  int err = skb_cow_head(skb, hdrlen + skb->link_hdr_len);
  if (err) return err;
  // Step over the IPv6 header, then push it back in front of the room for the new header.
  if (skb->ip_summed == CHECKSUM_COMPLETE) skb->csum = csum_sub(skb->csum, csum_partial(skb->data, IPV6_HLEN, 0));
  skb_pull(skb, IPV6_HLEN);
  skb_push(skb, IPV6_HLEN + hdrlen);
  // The two ranges overlap when the new header is shorter than 40 bytes, as with one segment (24
  // bytes), so memcpy would not do.
  memmove(skb->data, skb->data + hdrlen, IPV6_HLEN);
  skb_reset_network_header(skb);
  mac_follows(skb);
  u8 *ip = skb->data;
  auto *srh = (struct ipv6_sr_hdr *)(ip + IPV6_HLEN);
  memcpy(srh, osrh, hdrlen);
  srh->nexthdr = ip[6];
  ip[6] = NEXTHDR_ROUTING;
  // The first segment is the packet's own destination; the last one is visited first.
  memcpy(&srh->segments[0], ip + 24, 16);
  // Must follow the save above, or the original destination would be lost. With a single segment
  // both copies use segments[0], so the destination does not change.
  memcpy(ip + 24, &srh->segments[srh->first_segment], 16);
  set_payload_len(skb);
  // Adds back the IPv6 header, whose old bytes were subtracted above, together with the new
  // header.
  skb_postpush_rcsum(skb, ip, IPV6_HLEN + hdrlen);
  return 0;
}

namespace {

enum : int { SEG6_IPTUNNEL_SRH = 1, SEG6_IPTUNNEL_MAX = 1 };

const struct nla_policy seg6_iptunnel_policy[SEG6_IPTUNNEL_MAX + 1] = {{}, {NLA_BINARY, 0, 0, {}}};

// tuninfo keeps the attribute as received, a 4-byte mode and then the header, and tuninfo_len
// counts both.
struct seg6_lwt {
  struct dst_cache cache;
  int tuninfo_len;
  alignas(8) struct seg6_iptunnel_encap tuninfo[];
};

struct seg6_lwt *seg6_lwt_of(struct tunnel_state *lws) { return (struct seg6_lwt *)lwt_tunnel_data(lws); }

unsigned int ll_reserved_space(const struct net_device *dev) {
  // Rounds down to a multiple of 16 and then adds 16, so the result always exceeds the sum: 14
  // gives 16, and 16 gives 32.
  return (((unsigned int)dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
}

int seg6_encap_build(struct net_namespace *, struct nlattr *nla, unsigned int family, const void *,
                     struct tunnel_state **ts, struct netlink_extended_ack *extack) {
  if (family != AF_INET && family != AF_INET6) return -EINVAL;
  struct nlattr *tb[SEG6_IPTUNNEL_MAX + 1];
  int err = nla_parse_nested_deprecated(tb, SEG6_IPTUNNEL_MAX, nla, seg6_iptunnel_policy, extack);
  if (err < 0) return err;
  if (!tb[SEG6_IPTUNNEL_SRH]) return -EINVAL;
  int len = nla_len(tb[SEG6_IPTUNNEL_SRH]);
  // The mode, an 8-byte header and at least one segment.
  if (len < 4 + 8 + 16) return -EINVAL;
  auto *given = (const u8 *)nla_data(tb[SEG6_IPTUNNEL_SRH]);
  int mode;
  memcpy(&mode, given, 4);
  switch (mode) {
  case SEG6_IPTUNNEL_MODE_INLINE:
    // Insertion works on the packet's own IPv6 header, which IPv4 packets lack.
    if (family != AF_INET6) return -EINVAL;
    break;
  case SEG6_IPTUNNEL_MODE_ENCAP:
  case SEG6_IPTUNNEL_MODE_L2ENCAP: break;
  default: return -EINVAL;
  }
  // The header must fill the rest of the attribute exactly: one segment without TLVs takes 4 + 24
  // = 28 bytes.
  if (!seg6_srh_check((const struct ipv6_sr_hdr *)(given + 4), len - 4, false)) return -EINVAL;
  struct tunnel_state *lws = lwtunnel_state_alloc((int)sizeof(struct seg6_lwt) + len);
  if (!lws) return -ENOMEM;
  struct seg6_lwt *slwt = seg6_lwt_of(lws);
  err = dst_cache_init(&slwt->cache, GFP_ATOMIC);
  if (err) {
    kfree(lws);
    return err;
  }
  memcpy(slwt->tuninfo, given, (size_t)len);
  slwt->tuninfo_len = len;
  lws->type = LWTUNNEL_ENCAP_SEG6;
  lws->flags = LWTUNNEL_STATE_INPUT_REDIRECT;
  // Layer-2 mode wraps a frame together with its link-layer header, which seg6_encap_apply insists
  // on, so output is not redirected for it.
  if (mode != SEG6_IPTUNNEL_MODE_L2ENCAP) lws->flags |= LWTUNNEL_STATE_OUTPUT_REDIRECT;
  unsigned int srhlen = seg6_srh_len(slwt->tuninfo->srh);
  // The bytes each packet grows by: a one-segment header of 24 bytes makes this 24 for insertion
  // and 64 for encapsulation.
  lws->headroom = (u16)(mode == SEG6_IPTUNNEL_MODE_INLINE ? srhlen
                        : mode == SEG6_IPTUNNEL_MODE_ENCAP ? srhlen + IPV6_HLEN
                                                           : 0);
  *ts = lws;
  return 0;
}

void seg6_encap_destroy(struct tunnel_state *lws) { dst_cache_destroy(&seg6_lwt_of(lws)->cache); }

int seg6_encap_apply(struct skbuff *skb, struct seg6_lwt *slwt) {
  const struct seg6_iptunnel_encap *tinfo = slwt->tuninfo;
  int err;
  switch (tinfo->mode) {
  case SEG6_IPTUNNEL_MODE_INLINE:
    if (skb->protocol != __builtin_bswap16(ETH_P_IPV6)) return -EINVAL;
    err = seg6_do_srh_inline(skb, tinfo->srh);
    if (err) return err;
    break;
  case SEG6_IPTUNNEL_MODE_ENCAP: {
    // Must run before the push, since it records the current headers as the inner ones for
    // segmentation offload.
    err = iptunnel_handle_offloads(skb, SKB_GSO_IPXIP6);
    if (err) return err;
    int proto;
    if (skb->protocol == __builtin_bswap16(ETH_P_IPV6)) proto = NEXTHDR_IPV6;
    else if (skb->protocol == __builtin_bswap16(ETH_P_IP)) proto = 4;
    else return -EINVAL;
    __be16 inner_proto = skb->protocol;
    err = seg6_do_srh_encap(skb, tinfo->srh, proto);
    if (err) return err;
    // Taken after the push: a head made larger for the new headers has
    // moved every offset, and the transport header is still the inner one.
    skb->inner_transport_off = skb->transport_off;
    skb->inner_proto = inner_proto;
    skb->inner_proto_is_ip = 0;
    skb->protocol = __builtin_bswap16(ETH_P_IPV6);
    break;
  }
  case SEG6_IPTUNNEL_MODE_L2ENCAP: {
    if (!skb_mac_header_was_set(skb)) return -EINVAL;
    // Gives the head room for the link-layer header and a private copy, because the move below
    // writes in front of the data.
    if (pskb_expand_head(skb, skb->link_hdr_len, 0, GFP_ATOMIC) < 0) return -ENOMEM;
    // The link-layer header goes back right in front of the data, and into the payload.
    u16 l2 = skb->link_hdr_len;
    memmove(skb->data - l2, skb_mac_header(skb), l2);
    skb->mac_off = (u16)(skb->data - skb->head - l2);
    skb_push(skb, l2);
    // As proto is not NEXTHDR_IPV6, the hop limit comes from the route and no inner flow label is
    // copied.
    err = seg6_do_srh_encap(skb, tinfo->srh, 143);
    if (err) return err;
    skb->protocol = __builtin_bswap16(ETH_P_IPV6);
    break;
  }
  default: return -EINVAL;
  }
  // In all three modes the routing header now sits right behind the first IPv6 header and counts
  // as the transport header.
  skb->transport_off = (u16)(skb->network_off + IPV6_HLEN);
  return 0;
}

// Applies the encapsulation of the route the packet follows, giving its
// state in `*slwt`; the packet is freed on failure.
int seg6_encap_route(struct skbuff *skb, struct seg6_lwt **slwt) {
  *slwt = seg6_lwt_of(skb_dst(skb)->lwtstate);
  int err = seg6_encap_apply(skb, *slwt);
  if (err) kfree_skb(skb);
  return err;
}

int seg6_encap_input(struct skbuff *skb) {
  struct seg6_lwt *slwt;
  int err = seg6_encap_route(skb, &slwt);
  if (err) return err;
  // The route cache is per CPU, so bottom halves stay off from the read to the store.
  local_bh_disable();
  struct in6_addr saddr;
  struct route_dst *dst = dst_cache_get_ip6(&slwt->cache, &saddr);
  skb_dst_drop(skb);
  if (!dst) {
    ip6_route_receive(skb);
    dst = skb_dst(skb);
    // An error route is not cached, but the packet keeps it and goes to that route's input handler
    // below.
    if (!dst->error) {
      memcpy(&saddr, skb_network_header(skb) + 8, 16);
      dst_cache_set_ip6(&slwt->cache, dst, &saddr);
    }
  } else {
    skb_dst_set(skb, dst);
  }
  local_bh_enable();
  err = skb_cow_head(skb, ll_reserved_space(dst->dev));
  if (err) {
    kfree_skb(skb);
    return err;
  }
  return skb_dst(skb)->input(skb);
}

int seg6_encap_output(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  struct seg6_lwt *slwt;
  int err = seg6_encap_route(skb, &slwt);
  if (err) return err;
  local_bh_disable();
  struct in6_addr saddr;
  struct route_dst *dst = dst_cache_get_ip6(&slwt->cache, &saddr);
  local_bh_enable();
  if (!dst) {
    const u8 *ip = skb_network_header(skb);
    struct flowi6 fl6 = {};
    memcpy(&fl6.daddr, ip + 24, 16);
    memcpy(&fl6.saddr, ip + 8, 16);
    // Masks out the version, leaving traffic class and flow label, in network byte order.
    fl6.flowlabel = __builtin_bswap32(get_be32(ip) & 0x0fffffff);
    fl6.mark = skb->mark;
    fl6.proto = ip[6];
    dst = ip6_route_output_flags(net, nullptr, &fl6, 0);
    // Even an error route comes with a reference, so it is released here. Unlike on input, the
    // packet is freed and not passed to it.
    if (dst->error) {
      err = dst->error;
      dst_release(dst);
      kfree_skb(skb);
      return err;
    }
    local_bh_disable();
    dst_cache_set_ip6(&slwt->cache, dst, &fl6.saddr);
    local_bh_enable();
  }
  skb_dst_drop(skb);
  // The reference gained from the cache or the lookup passes to the packet.
  skb_dst_set(skb, dst);
  err = skb_cow_head(skb, ll_reserved_space(dst->dev));
  if (err) {
    kfree_skb(skb);
    return err;
  }
  return dst->output(net, sk, skb);
}

int seg6_encap_fill(struct skbuff *skb, struct tunnel_state *lws) {
  struct seg6_lwt *slwt = seg6_lwt_of(lws);
  if (nla_put(skb, SEG6_IPTUNNEL_SRH, slwt->tuninfo_len, slwt->tuninfo)) return -EMSGSIZE;
  return 0;
}

// Agrees with what seg6_encap_fill writes, because seg6_encap_build accepts only an attribute of
// exactly 4 bytes plus the header's length.
int seg6_encap_size(struct tunnel_state *lws) {
  // The attribute: the 4-byte mode and the header.
  return nla_total_size(4 + (int)seg6_srh_len(seg6_lwt_of(lws)->tuninfo->srh));
}

// Returns 0 when equal. Mode and header are compared byte by byte; the cached route is left out.
int seg6_encap_compare(struct tunnel_state *a, struct tunnel_state *b) {
  struct seg6_lwt *x = seg6_lwt_of(a), *y = seg6_lwt_of(b);
  if (x->tuninfo_len != y->tuninfo_len) return 1;
  return memcmp(x->tuninfo, y->tuninfo, (size_t)x->tuninfo_len) != 0;
}

const struct tunnel_encap_ops seg6_iptun_ops = {
    seg6_encap_build, seg6_encap_destroy, seg6_encap_output, seg6_encap_input,
    seg6_encap_fill,  seg6_encap_size,    seg6_encap_compare, nullptr,
    nullptr,
};

}  // namespace

// The number must be the type that seg6_encap_build stores in each state.
int seg6_iptunnel_init(void) { return lwtunnel_encap_add_ops(&seg6_iptun_ops, LWTUNNEL_ENCAP_SEG6); }
void seg6_iptunnel_exit(void) { lwtunnel_encap_del_ops(&seg6_iptun_ops, LWTUNNEL_ENCAP_SEG6); }
