// The well-formedness check of IGMP packets for bridges and snooping
// switches: an intact IPv4 header, an IGMP message with a valid checksum
// over exactly its length, and one of the IGMP types with the length and
// addresses that type needs.
#include "net/igmp.h"
#include "net/checksum.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "nolvo/errno.h"

namespace {

constexpr __be32 ALL_HOSTS = __builtin_bswap32(0xe0000001);  // 224.0.0.1

bool read_at(const struct skbuff *skb, int off, void *buf, int len) {
  return off >= 0 && len >= 0 && skb_copy_bits(skb, off, buf, len) >= 0;
}

} // namespace

int ip_mc_check_igmp(struct skbuff *skb) {
  int nhoff = skb_network_offset(skb);
  u8 hdr[60];
  if (!read_at(skb, nhoff, hdr, 20)) return -EINVAL;
  const struct ipv4_header *iph = (const struct ipv4_header *)hdr;
  unsigned int ihl = ip_ihl(iph) * 4;
  if ((iph->ver_ihl >> 4) != 4 || ihl < 20) return -EINVAL;
  if (!read_at(skb, nhoff, hdr, (int)ihl) || ip_header_sum(hdr, ihl / 4)) return -EINVAL;
  unsigned int tot_len = __builtin_bswap16(iph->tot_len);
  if (tot_len < ihl || (unsigned int)nhoff + tot_len > skb->len) return -EINVAL;
  skb_set_transport_header(skb, nhoff + (int)ihl);
  if (iph->protocol != 2) return -ENOMSG;

  int off = nhoff + (int)ihl;
  unsigned int len = tot_len - ihl;
  struct igmp_header ih;
  if (len < sizeof(ih) || !read_at(skb, off, &ih, sizeof(ih))) return -EINVAL;
  // The checksum covers exactly the message, not what pads the frame.
  if (csum_fold(skb_checksum(skb, off, (int)len, 0))) return -EINVAL;
  switch (ih.type) {
  case IGMP_HOST_MEMBERSHIP_QUERY:
    if (len != 8 && len < 12) return -EINVAL;
    if (!ih.group && iph->daddr != ALL_HOSTS) return -EINVAL;
    return 0;
  case IGMP_HOST_MEMBERSHIP_REPORT:
  case IGMPV2_HOST_MEMBERSHIP_REPORT:
  case IGMP_HOST_LEAVE_MESSAGE:
  case IGMPV3_HOST_MEMBERSHIP_REPORT:  // its 8-byte header is the one read
    return 0;
  default:
    return -ENOMSG;
  }
}
