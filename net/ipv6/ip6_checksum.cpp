// UDP and UDP-Lite checksums over IPv6: preparing a received datagram's
// checksum (coverage, pseudo-header, early verification of short
// datagrams) and filling a sent datagram's field or leaving it to the
// device.
#include "net/checksum.h"
#include "net/ipv6.h"
#include "net/skbuff.h"

namespace {

inline constexpr u8 UDPLITE_PROTO = 136;
// Datagrams up to this length are verified at once rather than later.
inline constexpr unsigned int CHECKSUM_BREAK = 76;

// The UDP header's length (UDP-Lite: coverage) and checksum fields.
u16 udp_len_field(const struct udp_header *uh) {
  const u8 *h = (const u8 *)uh;
  return (u16)(h[4] << 8 | h[5]);
}
__sum16 *udp_check_field(struct udp_header *uh) { return (__sum16 *)((u8 *)uh + 6); }

const struct in6_addr *ip6_saddr(const struct skbuff *skb) {
  return (const struct in6_addr *)(skb_network_header(skb) + 8);
}
const struct in6_addr *ip6_daddr(const struct skbuff *skb) {
  return (const struct in6_addr *)(skb_network_header(skb) + 24);
}

// The uncomplemented pseudo-header sum, as a running sum.
__wsum pseudo_sum(const struct skbuff *skb, u32 len, u8 proto) {
  return csum_unfold((__sum16)~csum_ipv6_magic(ip6_saddr(skb)->s6_addr, ip6_daddr(skb)->s6_addr, len, proto, 0));
}

struct udp6_rx_cb *rx_cb(struct skbuff *skb) { return (struct udp6_rx_cb *)skb->control_block; }

} // namespace

int udp6_csum_init(struct skbuff *skb, struct udp_header *uh, int proto) {
  struct udp6_rx_cb *cb = rx_cb(skb);
  __sum16 check = *udp_check_field(uh);
  cb->partial_coverage = 0;
  cb->csum_coverage = (u16)skb->len;
  if (proto == UDPLITE_PROTO) {
    if (check == 0) return 1;  // UDP-Lite always carries a checksum
    u16 cscov = udp_len_field(uh);
    if (cscov) {
      if (cscov < 8 || cscov > skb->len) return 1;
      if (cscov < skb->len) {
        cb->partial_coverage = 1;
        cb->csum_coverage = cscov;
        // The device summed the whole datagram; only the covered part counts.
        if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
        skb->csum = pseudo_sum(skb, skb->len, UDPLITE_PROTO);
        return 0;
      }
    }
  }
  // A zero UDP checksum means none was sent; the socket decides later
  // whether it takes such datagrams.
  if (check == 0) {
    skb->csum_verified = 1;
    return 0;
  }
  if (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->ip_summed == CHECKSUM_PARTIAL || skb->csum_verified) return 0;
  __wsum psum = pseudo_sum(skb, skb->len, (u8)proto);
  if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(csum_add(psum, skb->csum))) {
    skb->csum_verified = 1;
    return 0;
  }
  skb->csum = psum;
  if (skb->len <= CHECKSUM_BREAK && __skb_checksum_complete(skb)) return 1;
  if (skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_verified) {
    // A sum computed here was checked and is wrong; one from the device
    // may be the device's fault, so it is dropped and the datagram is
    // verified in software when it is read.
    if (skb->csum_complete_sw) return 1;
    skb->ip_summed = CHECKSUM_NONE;
  }
  return 0;
}

void udp6_set_csum(bool nocheck, struct skbuff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr,
                   int len) {
  struct udp_header *uh = (struct udp_header *)skb_transport_header(skb);
  __sum16 *check = udp_check_field(uh);
  if (nocheck) {
    *check = 0;
  } else if (skb_shinfo(skb)->gso_size) {
    *check = (__sum16)~csum_ipv6_magic(saddr->s6_addr, daddr->s6_addr, (u32)len, NEXTHDR_UDP, 0);
  } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
    // An inner checksum is still to be completed by the device.  Once it
    // is, the bytes from its start on sum to the complement of the value
    // its field holds now, so the outer sum is known without waiting.
    *check = 0;
    int udp_off = skb_transport_offset(skb), inner = skb_checksum_start_offset(skb);
    __wsum csum;
    if (inner > udp_off) {
      __sum16 field;
      skb_copy_bits(skb, inner + skb->csum_field_off, &field, sizeof(field));
      csum = skb_checksum(skb, udp_off, inner - udp_off, 0);
      csum = csum_block_add(csum, csum_unfold((__sum16)~field), inner - udp_off);
    } else {
      csum = skb_checksum(skb, udp_off, len, 0);
    }
    *check = csum_ipv6_magic(saddr->s6_addr, daddr->s6_addr, (u32)len, NEXTHDR_UDP, csum);
    if (*check == 0) *check = (__sum16)0xffff;  // 0 would mean "no checksum"
  } else {
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_begin_off = (u16)(skb_transport_header(skb) - skb->head);
    skb->csum_field_off = 6;
    *check = (__sum16)~csum_ipv6_magic(saddr->s6_addr, daddr->s6_addr, (u32)len, NEXTHDR_UDP, 0);
  }
}
