// The well-formedness check of MLD packets for bridges and snooping
// switches: an IPv6 header with a hop-by-hop header, an ICMPv6 message
// with a valid checksum over exactly its length, and one of the MLD types
// with the length and addresses that type needs.
#include "net/checksum.h"
#include "net/ipv6.h"
#include "net/skbuff.h"
#include "nolvo/errno.h"

namespace {

constexpr u8 ICMPV6_MGM_QUERY = 130, ICMPV6_MGM_REPORT = 131, ICMPV6_MGM_REDUCTION = 132, ICMPV6_MLD2_REPORT = 143;

bool read_at(const struct skbuff *skb, int off, void *buf, int len) {
  return off >= 0 && len >= 0 && skb_copy_bits(skb, off, buf, len) >= 0;
}

} // namespace

int ipv6_mc_check_mld(struct skbuff *skb) {
  int nhoff = skb_network_offset(skb);
  u8 ip6[40];
  if (!read_at(skb, nhoff, ip6, 40) || (ip6[0] >> 4) != 6) return -EINVAL;
  unsigned int payload = (unsigned int)(ip6[4] << 8 | ip6[5]);
  unsigned int end = (unsigned int)nhoff + 40 + payload;
  if (end > skb->len || end <= (unsigned int)nhoff + 40) return -EINVAL;
  skb_set_transport_header(skb, nhoff + 40);

  // Hop-by-hop first, then ICMPv6 after the extension headers.
  u8 nexthdr = ip6[6];
  if (nexthdr != NEXTHDR_HOP) return -ENOMSG;
  __be16 frag_off;
  int offset = ipv6_skip_exthdr(skb, nhoff + 40, &nexthdr, &frag_off);
  if (offset < 0) return -EINVAL;
  if (nexthdr != NEXTHDR_ICMP) return -ENOMSG;
  skb_set_transport_header(skb, offset);
  unsigned int transport_len = end - (unsigned int)offset;

  u8 icmp[28];
  if (transport_len < 8 || !read_at(skb, offset, icmp, 8)) return -EINVAL;
  // The checksum covers exactly the message, not what trails the packet.
  __wsum sum = skb_checksum(skb, offset, (int)transport_len, 0);
  if (csum_ipv6_magic(ip6 + 8, ip6 + 24, transport_len, NEXTHDR_ICMP, sum)) return -EINVAL;

  if (transport_len < 24 || !read_at(skb, offset, icmp, 24)) return -ENODATA;
  switch (icmp[0]) {
  case ICMPV6_MGM_REPORT:
  case ICMPV6_MGM_REDUCTION:
    return 0;
  case ICMPV6_MLD2_REPORT:
    return 0;  // its 8-byte header lies within the 24 bytes read
  case ICMPV6_MGM_QUERY: {
    struct in6_addr src, group;
    __builtin_memcpy(&src, ip6 + 8, 16);
    if (!(ipv6_addr_type(&src) & IPV6_ADDR_LINKLOCAL)) return -EINVAL;
    if (transport_len != 24) {
      if (transport_len < 28 || !read_at(skb, offset, icmp, 28)) return -EINVAL;
    }
    __builtin_memcpy(&group, icmp + 8, 16);
    struct in6_addr dst;
    __builtin_memcpy(&dst, ip6 + 24, 16);
    if (ipv6_addr_any(&group) && !ipv6_addr_equal(&dst, &in6addr_linklocal_allnodes)) return -EINVAL;
    return 0;
  }
  default:
    return -ENODATA;
  }
}
