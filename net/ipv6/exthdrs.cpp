// IPv6 extension headers on receive: the hop-by-hop and destination
// options headers (their option walk, the known options, the limits on
// option counts and header lengths, the answers to unknown options) and the
// routing header (stepped over when no segments are left, segment routing
// and RPL source routes when enabled), with the Parameter Problem answers
// malformed headers get.
#include "net/addrconf.h"
#include "net/checksum.h"
#include "net/exthdrs.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

struct ipv6_skb_cb *cb_of(struct skbuff *skb) { return (struct ipv6_skb_cb *)skb->control_block; }
u8 *nh_of(struct skbuff *skb) { return skb_network_header(skb); }
int transport_offset(const struct skbuff *skb) { return (int)(skb_transport_header(skb) - skb->data); }
// Offset of the transport header from the IPv6 header.
unsigned int network_header_len(const struct skbuff *skb) {
  return (unsigned int)(skb_transport_header(skb) - skb_network_header(skb));
}

struct inet6_device *in_idev(struct skbuff *skb) { return skb->dev ? __in6_dev_get(skb->dev) : nullptr; }

void count(struct skbuff *skb, unsigned int field) { ip6_stats_inc(dev_net(skb->dev), in_idev(skb), field); }

// The action the top two bits of an unknown option's type ask for; false when the packet is gone.
bool unknown_option(struct skbuff *skb, int optoff, bool disallow_unknowns) {
  if (disallow_unknowns) goto drop;
  switch ((nh_of(skb)[optoff] & 0xc0) >> 6) {
  case 0:  // skip it
    return true;
  case 1:  // drop silently
    break;
  case 3:  // answer unless sent to a group
    if (ipv6_addr_is_multicast((const struct in6_addr *)(nh_of(skb) + 24))) break;
    [[fallthrough]];
  case 2:
    icmpv6_send_param_problem(skb, 2, (u32)optoff);
    return false;
  }
drop:
  kfree_skb(skb);
  return false;
}

bool ra_check(struct skbuff *skb, int optoff) {
  const u8 *nh = nh_of(skb);
  if (nh[optoff + 1] == 2) {
    cb_of(skb)->flags |= IP6SKB_ROUTERALERT;
    memcpy(&cb_of(skb)->ra, nh + optoff + 2, 2);
    return true;
  }
  kfree_skb(skb);
  return false;
}

bool jumbo_check(struct skbuff *skb, int optoff) {
  const u8 *nh = nh_of(skb);
  if (nh[optoff + 1] != 4 || (optoff & 3) != 2) {
    count(skb, IP6_MIB_INHDRERRORS);
    kfree_skb(skb);
    return false;
  }
  u32 len;
  memcpy(&len, nh + optoff + 2, 4);
  len = __builtin_bswap32(len);
  if (len <= 65535) {
    count(skb, IP6_MIB_INHDRERRORS);
    icmpv6_send_param_problem(skb, 0, (u32)optoff + 2);
    return false;
  }
  if (nh[4] || nh[5]) {
    count(skb, IP6_MIB_INHDRERRORS);
    icmpv6_send_param_problem(skb, 0, (u32)optoff);
    return false;
  }
  if (len > skb->len - 40) {
    count(skb, IP6_MIB_INTRUNCATEDPKTS);
    kfree_skb(skb);
    return false;
  }
  int err = skb->ip_summed == CHECKSUM_COMPLETE ? pskb_trim_rcsum_slow(skb, len + 40) : pskb_trim(skb, len + 40);
  if (err) {
    kfree_skb(skb);
    return false;
  }
  cb_of(skb)->flags |= IP6SKB_JUMBOGRAM;
  return true;
}

bool calipso_check(struct skbuff *skb, int optoff) {
  const u8 *nh = nh_of(skb);
  unsigned int len = nh[optoff + 1];
  if (len < 8 || len < 8u + 4u * nh[optoff + 2 + 4]) {
    kfree_skb(skb);
    return false;
  }
  return true;
}

const struct exthdr_option_handler hbh_option_handlers[] = {
    {5, ra_check},
    {194, jumbo_check},
    {7, calipso_check},
    {-1, nullptr},
};
const struct exthdr_option_handler dstopt_option_handlers[] = {
    {-1, nullptr},
};

} // namespace

bool exthdr_parse_option_tlvs(const struct exthdr_option_handler *table, struct skbuff *skb, int max_count) {
  bool disallow_unknowns = false;
  if (max_count < 0) {
    disallow_unknowns = true;
    max_count = -max_count;
  }
  const u8 *nh = nh_of(skb);
  int off = (int)network_header_len(skb);
  int len = (nh[off + 1] + 1) * 8;
  if (skb_transport_offset_in_linear(skb, len)) {
    int tlv_count = 0, padlen = 0;
    off += 2;
    len -= 2;
    while (len > 0) {
      nh = nh_of(skb);
      int optlen;
      int type = nh[off];
      if (type == 0) {  // Pad1
        optlen = 1;
        if (++padlen > 7) goto bad;
      } else {
        if (len < 2) goto bad;
        optlen = nh[off + 1] + 2;
        if (optlen > len) goto bad;
        if (type == 1) {  // PadN: zero bytes only
          padlen += optlen;
          if (padlen > 7) goto bad;
          for (int i = 2; i < optlen; i++)
            if (nh[off + i]) goto bad;
        } else {
          if (++tlv_count > max_count) goto bad;
          const struct exthdr_option_handler *h = table;
          while (h->type >= 0 && h->type != type) h++;
          if (h->type >= 0) {
            if (!h->check(skb, off)) return false;
          } else if (!unknown_option(skb, off, disallow_unknowns)) {
            return false;
          }
          padlen = 0;
        }
      }
      off += optlen;
      len -= optlen;
    }
    if (len == 0) return true;
  }
bad:
  kfree_skb(skb);
  return false;
}

bool skb_transport_offset_in_linear(const struct skbuff *skb, int len) {
  return transport_offset(skb) >= 0 && (unsigned int)(transport_offset(skb) + len) <= skb_headlen(skb);
}

int hbh_header_receive(struct skbuff *skb) {
  struct ipv6_netns_state *s = ipv6_net(dev_net(skb->dev));
  int toff = transport_offset(skb);
  if (toff < 0 || !pskb_may_pull(skb, (unsigned int)toff + 8)) goto fail;
  {
    int extlen = (skb_transport_header(skb)[1] + 1) * 8;
    if (!pskb_may_pull(skb, (unsigned int)toff + (unsigned int)extlen)) goto fail;
    if (extlen > s->max_hbh_opts_len) goto fail;
    cb_of(skb)->flags |= IP6SKB_HOPBYHOP;
    if (!exthdr_parse_option_tlvs(hbh_option_handlers, skb, s->max_hbh_opts_cnt)) return -1;
    skb->transport_off = (u16)(skb->transport_off + extlen);
    cb_of(skb)->nhoff = 40;
    return 1;
  }
fail:
  kfree_skb(skb);
  return -1;
}

int dstopt_header_receive(struct skbuff *skb) {
  struct ipv6_netns_state *s = ipv6_net(dev_net(skb->dev));
  int toff = transport_offset(skb);
  if (toff < 0 || !pskb_may_pull(skb, (unsigned int)toff + 8) ||
      !pskb_may_pull(skb, (unsigned int)toff + (skb_transport_header(skb)[1] + 1u) * 8)) {
    count(skb, IP6_MIB_INHDRERRORS);
    kfree_skb(skb);
    return -1;
  }
  int extlen = (skb_transport_header(skb)[1] + 1) * 8;
  if (extlen > s->max_dst_opts_len) {
    kfree_skb(skb);
    return -1;
  }
  u16 here = (u16)network_header_len(skb);
  cb_of(skb)->lastopt = cb_of(skb)->dst1 = here;
  struct net_device *dev = skb->dev;
  struct inet6_device *idev = in_idev(skb);
  if (!exthdr_parse_option_tlvs(dstopt_option_handlers, skb, s->max_dst_opts_cnt)) {
    ip6_stats_inc(dev_net(dev), idev, IP6_MIB_INHDRERRORS);
    return -1;
  }
  skb->transport_off = (u16)(skb->transport_off + extlen);
  cb_of(skb)->nhoff = here;
  return 1;
}

namespace {

// Stepping over a routing header with no segments left. Destination
// options seen so far came before it, except in front of a segment-routing
// header, which leaves them where they were recorded.
int rthdr_done(struct skbuff *skb, bool move_dstopts = true) {
  const u8 *rh = skb_transport_header(skb);
  u16 here = (u16)network_header_len(skb);
  cb_of(skb)->lastopt = cb_of(skb)->srcrt = here;
  skb->transport_off = (u16)(skb->transport_off + (rh[1] + 1) * 8);
  if (move_dstopts) {
    cb_of(skb)->dst0 = cb_of(skb)->dst1;
    cb_of(skb)->dst1 = 0;
  }
  cb_of(skb)->nhoff = here;
  return 1;
}

// A source-routing header (segment routing or RPL) with no segments left:
// an inner IPv6 packet is received anew, any other next header goes on.
int rthdr_last_segment(struct skbuff *skb) {
  const u8 *rh = skb_transport_header(skb);
  if (rh[0] != NEXTHDR_IPV6) return rthdr_done(skb, false);
  unsigned int off = network_header_len(skb) + (rh[1] + 1u) * 8;
  // From the outer IPv6 header: it and the routing header go.
  skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
  if (skb->ip_summed == CHECKSUM_COMPLETE) skb->csum = csum_sub(skb->csum, csum_partial(skb->data, (int)off, 0));
  if (!pskb_pull(skb, off)) {
    kfree_skb(skb);
    return -1;
  }
  skb_reset_network_header(skb);
  skb_reset_transport_header(skb);
  skb->encapsulated = 0;
  skb_scrub_packet(skb, false);
  skb_dst_drop(skb);
  netif_rx(skb);
  return -1;
}

// After a source route changed the destination: the packet is routed
// again; true (data at the routing header again) when the new destination
// is this host and the header is to be read anew, false when the packet
// was handed on or dropped. back is the routing header's offset.
bool reroute_source_routed(struct skbuff *skb, unsigned int back) {
  skb_dst_drop(skb);
  ip6_route_receive(skb);
  struct route_dst *dst = skb_dst(skb);
  if (dst->error) {
    dst->input(skb);
    return false;
  }
  if (dst->dev->flags & IFF_LOOPBACK) {
    u8 *ip = nh_of(skb);
    if (ip[7] <= 1) {
      count(skb, IP6_MIB_INHDRERRORS);
      icmp6_send(skb, 3, 0, 0, nullptr, cb_of(skb));
      kfree_skb(skb);
      return false;
    }
    // A complete receive sum follows the hop limit (the word at offset 6).
    if (skb->ip_summed == CHECKSUM_COMPLETE) skb->csum = csum_sub(skb->csum, csum_partial(ip + 6, 2, 0));
    ip[7]--;
    if (skb->ip_summed == CHECKSUM_COMPLETE) skb->csum = csum_add(skb->csum, csum_partial(ip + 6, 2, 0));
    // Local: step over the IPv6 header again and read the routing header anew.
    skb_pull(skb, back);
    return true;
  }
  dst->input(skb);
  return false;
}

bool seg6_enabled(struct skbuff *skb) {
  const struct inet6_device *idev = in_idev(skb);
  const struct ipv6_device_config *all = ipv6_net(dev_net(skb->dev))->devconf_all;
  return idev && all && idev->cnf.seg6_enabled && all->seg6_enabled;
}

// Segment routing (type 4): the next segment becomes the destination and
// the packet is routed again; with none left, an inner IPv6 packet is
// received anew.
int srh_receive(struct skbuff *skb) {
  if (!seg6_enabled(skb)) {
    kfree_skb(skb);
    return -1;
  }
  for (;;) {
    u8 *rh = skb_transport_header(skb);
    if (rh[3] == 0) return rthdr_last_segment(skb);
    if (rh[3] >= rh[1] / 2) {
      count(skb, IP6_MIB_INHDRERRORS);
      icmpv6_send_param_problem(skb, 0, network_header_len(skb) + 3);
      return -1;
    }
    if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
      struct route_dst *dst = skb_dst(skb);
      ip6_stats_inc(dev_net(skb->dev), dst ? rt6_of(dst)->idev : nullptr, IP6_MIB_OUTDISCARDS);
      kfree_skb(skb);
      return -1;
    }
    rh = skb_transport_header(skb);
    rh[3]--;
    u8 *daddr = nh_of(skb) + 24;
    const u8 *next = rh + 8 + rh[3] * 16;
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
      // The sum covered the old destination and Segments Left; it follows both changes.
      skb->csum = csum_sub(skb->csum, csum_partial(daddr, 16, 0));
      skb->csum = csum_add(skb->csum, csum_partial(next, 16, 0));
      u8 old_left[2] = {0, (u8)(rh[3] + 1)}, new_left[2] = {0, rh[3]};
      skb->csum = csum_sub(skb->csum, csum_partial(old_left, 2, 0));
      skb->csum = csum_add(skb->csum, csum_partial(new_left, 2, 0));
    }
    memcpy(daddr, next, 16);
    // The IPv6 header back in front for the route's input.
    unsigned int back = (unsigned int)(skb->data - skb_network_header(skb));
    skb_push(skb, back);
    if (!reroute_source_routed(skb, back)) return -1;
  }
}

// ---- RPL source routes (type 3) ---------------------------------------------------------------

// Room a compressed header may grow by when it is rebuilt.
constexpr unsigned int RPL_WORST_GROWTH = 23;

bool rpl_enabled(struct skbuff *skb) {
  const struct inet6_device *idev = in_idev(skb);
  const struct ipv6_device_config *all = ipv6_net(dev_net(skb->dev))->devconf_all;
  return idev && all && idev->cnf.rpl_seg_enabled && all->rpl_seg_enabled;
}

// The n + 1 addresses of a compressed header written out whole after an
// 8-byte header: each completed from the front of the destination.
void rpl_expand_segments(u8 *out, const u8 *in, const u8 *daddr, unsigned int n) {
  unsigned int cmpri = in[4] >> 4, cmpre = in[4] & 0x0f;
  memcpy(out, in, 8);
  out[1] = (u8)((n + 1) * 2);
  out[4] = 0;
  out[5] = 0;
  const u8 *seg = in + 8;
  for (unsigned int i = 0; i <= n; i++) {
    unsigned int elided = i < n ? cmpri : cmpre;
    u8 *a = out + 8 + i * 16;
    memcpy(a, daddr, elided);
    memcpy(a + elided, seg, 16 - elided);
    seg += 16 - elided;
  }
}

// Leading bytes a and b share, at most 15 (the field holds no more).
unsigned int shared_prefix(const u8 *a, const u8 *b) {
  unsigned int len = 0;
  while (len < 15 && a[len] == b[len]) len++;
  return len;
}

// The expanded header compressed again against the new destination; false
// when the result would not fit a routing header's length field.
bool rpl_compress_segments(u8 *out, const u8 *in, const u8 *daddr, unsigned int n) {
  unsigned int cmpri = 15;
  for (unsigned int i = 0; i < n; i++) cmpri = min(cmpri, shared_prefix(in + 8 + i * 16, daddr));
  unsigned int cmpre = shared_prefix(in + 8 + n * 16, daddr);
  unsigned int total = n * (16 - cmpri) + (16 - cmpre);
  if ((total + 7) / 8 > 255) return false;
  unsigned int pad = (8 - total % 8) % 8;
  out[0] = in[0];
  out[1] = (u8)((total + 7) / 8);
  out[2] = in[2];
  out[3] = in[3];
  out[4] = (u8)(cmpri << 4 | cmpre);
  out[5] = (u8)(pad << 4);
  out[6] = out[7] = 0;
  u8 *seg = out + 8;
  for (unsigned int i = 0; i <= n; i++) {
    unsigned int elided = i < n ? cmpri : cmpre;
    memcpy(seg, in + 8 + i * 16 + elided, 16 - elided);
    seg += 16 - elided;
  }
  memset(seg, 0, pad);
  return true;
}

} // namespace

bool ipv6_segments_include_local(struct net_namespace *net, const u8 *addrs, unsigned int count) {
  for (unsigned int i = 0; i < count; i++) {
    struct in6_addr a;
    memcpy(&a, addrs + i * 16, 16);
    if (ipv6_chk_addr_and_flags(net, &a, nullptr, true, 0, 0)) return true;
  }
  return false;
}

namespace {

int rpl_receive(struct skbuff *skb) {
  if (!rpl_enabled(skb)) {
    kfree_skb(skb);
    return -1;
  }
  for (;;) {
    u8 *rh = skb_transport_header(skb);
    if (rh[3] == 0) return rthdr_last_segment(skb);
    unsigned int back = network_header_len(skb);
    if (!pskb_may_pull(skb, 8)) {
      kfree_skb(skb);
      return -1;
    }
    rh = skb_transport_header(skb);
    unsigned int cmpri = rh[4] >> 4, cmpre = rh[4] & 0x0f, pad = rh[5] >> 4;
    int room = (int)rh[1] * 8 - (int)pad - (16 - (int)cmpre);
    if (room < 0 || room % (16 - (int)cmpri)) {
      kfree_skb(skb);
      return -1;
    }
    unsigned int n = (unsigned int)room / (16 - cmpri);
    if (n + 1 > 255) {
      kfree_skb(skb);
      return -1;
    }
    if (rh[3] > n + 1) {
      count(skb, IP6_MIB_INHDRERRORS);
      icmpv6_send_param_problem(skb, 0, back + 3);
      return -1;
    }
    // The IPv6 header in front; private, with room for a longer header.
    skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
    if (skb_cloned(skb)) {
      if (pskb_expand_head(skb, RPL_WORST_GROWTH, 0, GFP_ATOMIC)) {
        struct route_dst *dst = skb_dst(skb);
        ip6_stats_inc(dev_net(skb->dev), dst ? rt6_of(dst)->idev : nullptr, IP6_MIB_OUTDISCARDS);
        kfree_skb(skb);
        return -1;
      }
    } else if (skb_cow_head(skb, RPL_WORST_GROWTH)) {
      kfree_skb(skb);
      return -1;
    }
    unsigned int seglen = n * (16 - cmpri) + (16 - cmpre);
    if (!pskb_may_pull(skb, back + 8 + seglen)) {
      kfree_skb(skb);
      return -1;
    }
    rh = skb_transport_header(skb);
    unsigned int old_len = (rh[1] + 1u) * 8;
    // A complete receive sum loses the headers as they arrived; it gets them back as rebuilt.
    if (skb->ip_summed == CHECKSUM_COMPLETE)
      skb->csum = csum_sub(skb->csum, csum_partial(skb->data, (int)(back + old_len), 0));
    rh[3]--;
    unsigned int i = n - rh[3];
    unsigned int full = 8 + (n + 2) * 16;
    auto *buf = (u8 *)kcalloc(2, full, GFP_ATOMIC);
    if (!buf) {
      kfree_skb(skb);
      return -1;
    }
    u8 *daddr = nh_of(skb) + 24;
    u8 *ohdr = buf, *chdr = buf + 8 + (n + 1) * 16;
    rpl_expand_segments(ohdr, rh, daddr, n);
    if (ipv6_addr_is_multicast((const struct in6_addr *)daddr) ||
        ipv6_addr_is_multicast((const struct in6_addr *)(ohdr + 8 + i * 16))) {
      kfree(buf);
      kfree_skb(skb);
      return -1;
    }
    // A route through this host again would loop.
    if (ipv6_segments_include_local(dev_net(skb->dev), ohdr + 8, n + 1)) {
      kfree(buf);
      icmp6_send(skb, 4, 0, 0, nullptr, cb_of(skb));
      kfree_skb(skb);
      return -1;
    }
    u8 swap[16];
    memcpy(swap, daddr, 16);
    memcpy(daddr, ohdr + 8 + i * 16, 16);
    memcpy(ohdr + 8 + i * 16, swap, 16);
    if (!rpl_compress_segments(chdr, ohdr, daddr, n)) {
      kfree(buf);
      kfree_skb(skb);
      return -1;
    }
    // The new header takes the old one's place, everything in front of it moving along.
    unsigned int new_len = (chdr[1] + 1u) * 8;
    // A header that grows past the reserved room gets more (addresses that
    // shared much with the old destination may share little with the new).
    if (new_len > old_len && skb_headroom(skb) < new_len - old_len &&
        pskb_expand_head(skb, (int)(new_len - old_len), 0, GFP_ATOMIC)) {
      kfree(buf);
      kfree_skb(skb);
      return -1;
    }
    u8 *old_nh = skb->data;
    skb_pull(skb, back + old_len);
    skb_push(skb, back + new_len);
    memmove(skb->data, old_nh, back);
    memcpy(skb->data + back, chdr, new_len);
    kfree(buf);
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, (int)back);
    u8 *nh = nh_of(skb);
    unsigned int plen = skb->len - 40;
    nh[4] = (u8)(plen >> 8);
    nh[5] = (u8)plen;
    if (skb->ip_summed == CHECKSUM_COMPLETE)
      skb->csum = csum_add(skb->csum, csum_partial(skb->data, (int)(back + new_len), 0));
    if (!reroute_source_routed(skb, back)) return -1;
  }
}

} // namespace

int rthdr_header_receive(struct skbuff *skb) {
  int toff = transport_offset(skb);
  if (toff < 0 || !pskb_may_pull(skb, (unsigned int)toff + 8) ||
      !pskb_may_pull(skb, (unsigned int)toff + (skb_transport_header(skb)[1] + 1u) * 8)) {
    count(skb, IP6_MIB_INHDRERRORS);
    kfree_skb(skb);
    return -1;
  }
  if (ipv6_addr_is_multicast((const struct in6_addr *)(nh_of(skb) + 24)) || skb->pkttype != PACKET_HOST) {
    count(skb, IP6_MIB_INADDRERRORS);
    kfree_skb(skb);
    return -1;
  }
  const u8 *rh = skb_transport_header(skb);
  if (rh[2] == 4) return srh_receive(skb);
  if (rh[2] == 3) return rpl_receive(skb);
  if (rh[3] == 0) return rthdr_done(skb);
  // Types 0, 1 and 2 (and unknown ones) with segments left are not processed.
  count(skb, IP6_MIB_INHDRERRORS);
  icmpv6_send_param_problem(skb, 0, network_header_len(skb) + 2);
  return -1;
}

int nodata_header_receive(struct skbuff *skb) {
  kfree_skb(skb);
  return 0;
}

namespace {

const struct inet6_protocol_entry rthdr_protocol = {
    .handler = rthdr_header_receive,
    .err_handler = nullptr,
    .flags = INET6_PROTO_NOPOLICY,
};
const struct inet6_protocol_entry destopt_protocol = {
    .handler = dstopt_header_receive,
    .err_handler = nullptr,
    .flags = INET6_PROTO_NOPOLICY,
};
const struct inet6_protocol_entry nodata_protocol = {
    .handler = nodata_header_receive,
    .err_handler = nullptr,
    .flags = INET6_PROTO_NOPOLICY,
};

} // namespace

int ipv6_exthdrs_init(void) {
  if (inet6_add_protocol(&rthdr_protocol, NEXTHDR_ROUTING) < 0) return -ENOBUFS;
  if (inet6_add_protocol(&destopt_protocol, NEXTHDR_DEST) < 0) goto out_rthdr;
  if (inet6_add_protocol(&nodata_protocol, NEXTHDR_NONE) < 0) goto out_destopt;
  return 0;
out_destopt:
  inet6_del_protocol(&destopt_protocol, NEXTHDR_DEST);
out_rthdr:
  inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
  return -ENOBUFS;
}

void exthdr_protocols_remove(void) {
  inet6_del_protocol(&nodata_protocol, NEXTHDR_NONE);
  inet6_del_protocol(&destopt_protocol, NEXTHDR_DEST);
  inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
}
