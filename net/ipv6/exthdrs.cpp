// IPv6 extension headers on receive: the hop-by-hop and destination
// options headers (their option walk, the known options, the limits on
// option counts and header lengths, the answers to unknown options) and the
// routing header (stepped over when no segments are left, segment routing
// when enabled), with the Parameter Problem answers malformed headers get.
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

// Stepping over a routing header with no segments left.
int rthdr_done(struct skbuff *skb) {
  const u8 *rh = skb_transport_header(skb);
  u16 here = (u16)network_header_len(skb);
  cb_of(skb)->lastopt = cb_of(skb)->srcrt = here;
  skb->transport_off = (u16)(skb->transport_off + (rh[1] + 1) * 8);
  cb_of(skb)->dst0 = cb_of(skb)->dst1;
  cb_of(skb)->dst1 = 0;
  cb_of(skb)->nhoff = here;
  return 1;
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
    if (rh[3] == 0) {
      if (rh[0] == NEXTHDR_IPV6) {
        unsigned int off = network_header_len(skb) + (rh[1] + 1u) * 8;
        // From the outer IPv6 header: it and the routing header go.
        skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
        if (skb->ip_summed == CHECKSUM_COMPLETE)
          skb->csum = csum_sub(skb->csum, csum_partial(skb->data, (int)off, 0));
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
      return rthdr_done(skb);
    }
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
    skb_dst_drop(skb);
    ip6_route_receive(skb);
    struct route_dst *dst = skb_dst(skb);
    if (dst->error) {
      dst->input(skb);
      return -1;
    }
    if (dst->dev->flags & IFF_LOOPBACK) {
      u8 *ip = nh_of(skb);
      if (ip[7] <= 1) {
        count(skb, IP6_MIB_INHDRERRORS);
        icmp6_send(skb, 3, 0, 0, nullptr, cb_of(skb));
        kfree_skb(skb);
        return -1;
      }
      ip[7]--;
      // Local: step over the IPv6 header again and read the routing header anew.
      skb_pull(skb, back);
      continue;
    }
    dst->input(skb);
    return -1;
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
  if (rh[2] == 3) {
    // Source-routed packets of low-power networks are not forwarded here.
    kfree_skb(skb);
    return -1;
  }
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
