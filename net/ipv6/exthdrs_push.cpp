// The transmit option headers put in front of an outgoing packet: each
// header takes the running next-header value and gives its own type; a
// routing header takes the final destination as its last address and
// hands its first hop to the IPv6 header.
#include "net/ipv6.h"
#include "net/skbuff.h"
#include "nolvo/string.h"

namespace {

unsigned int block_len(const u8 *h) { return ((unsigned int)h[1] + 1) * 8; }

u8 *push_one(struct skbuff *skb, const u8 *h, u8 *proto, u8 type) {
  unsigned int len = block_len(h);
  u8 *to = skb_push(skb, len);
  memcpy(to, h, len);
  to[0] = *proto;
  *proto = type;
  return to;
}

// Routing types 0, 1 and 2 list their hops from offset 8; type 4 (segment
// routing) keeps its list in reverse, Segment List[Segments Left] first.
void push_routing(struct skbuff *skb, const u8 *rh, u8 *proto, struct in6_addr **daddr) {
  u8 type = rh[2];
  unsigned int len = block_len(rh);
  if (type <= 2) {
    unsigned int hops = rh[1] / 2;
    if (!hops || 8 + hops * 16 > len) return;
    u8 *to = push_one(skb, rh, proto, NEXTHDR_ROUTING);
    struct in6_addr first;
    memcpy(&first, rh + 8, 16);
    memmove(to + 8, rh + 24, (hops - 1) * 16);
    memcpy(to + 8 + (hops - 1) * 16, *daddr, 16);
    **daddr = first;
  } else if (type == 4) {
    unsigned int last = rh[4], left = rh[3];
    if (8 + (last + 1) * 16 > len || left > last) return;
    u8 *to = push_one(skb, rh, proto, NEXTHDR_ROUTING);
    memcpy(to + 8, *daddr, 16);
    struct in6_addr hop;
    memcpy(&hop, to + 8 + left * 16, 16);
    **daddr = hop;
  }
  // Any other routing type is left out.
}

} // namespace

void ipv6_push_frag_opts(struct skbuff *skb, const struct ipv6_tx_options *opt, u8 *proto) {
  if (opt->dst1opt) push_one(skb, opt->dst1opt, proto, NEXTHDR_DEST);
}

void exthdr_push_unfragmentable(struct skbuff *skb, const struct ipv6_tx_options *opt, u8 *proto,
                                struct in6_addr **daddr) {
  if (opt->srcrt) {
    push_routing(skb, opt->srcrt, proto, daddr);
    if (opt->dst0opt) push_one(skb, opt->dst0opt, proto, NEXTHDR_DEST);
  }
  if (opt->hopopt) push_one(skb, opt->hopopt, proto, NEXTHDR_HOP);
}
