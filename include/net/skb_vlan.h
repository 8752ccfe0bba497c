// Changing a packet's outer identity in place: moving an 802.1Q/802.1ad tag
// between the frame and the buffer's out-of-band tag, pushing and popping
// MPLS label stack entries and Ethernet headers.  Every operation keeps
// `csum` right for complete checksums: bytes added to the front are added
// to it, bytes removed subtracted, and a rewritten field replaced.
#pragma once

#include "net/packet_type.h"
#include "net/skbuff.h"

// The tag after the two addresses: protocol, control (priority 3 bits,
// drop-eligible 1, id 12), then the encapsulated type.
inline constexpr unsigned int VLAN_HLEN = 4;
inline constexpr unsigned int VLAN_ETH_HLEN = 18;
inline constexpr u16 VLAN_VID_MASK = 0x0fff;

// MPLS label stack entry (network order): label 20 bits, traffic class 3,
// bottom of stack 1, TTL 8.
inline constexpr unsigned int MPLS_HLEN = 4;
inline constexpr u32 MPLS_LS_TTL_MASK = 0xff;
inline constexpr u32 MPLS_LS_S_MASK = 0x100;
inline constexpr unsigned int MPLS_LS_LABEL_SHIFT = 12;

static inline bool eth_type_vlan(__be16 proto) {
  return proto == eth_proto(ETH_P_8021Q) || proto == eth_proto(ETH_P_8021AD);
}
static inline bool eth_p_mpls(__be16 proto) {
  return proto == eth_proto(ETH_P_MPLS_UC) || proto == eth_proto(ETH_P_MPLS_MC);
}
// Tagged out of band or in the frame.
static inline bool skb_vlan_tagged(const struct skbuff *skb) {
  return skb->vlan_tag_present || eth_type_vlan(skb->protocol);
}
static inline void __vlan_hwaccel_put_tag(struct skbuff *skb, __be16 proto, u16 tci) {
  skb->vlan_tpid = proto;
  skb->vlan_tag = tci;
  skb->vlan_tag_present = 1;
}

// With `data` at the link header: an out-of-band tag goes into the frame
// first, then the new one is kept out of band.  0, -ENOMEM or -EINVAL.
int skb_vlan_push(struct skbuff *skb, __be16 vlan_proto, u16 vlan_tci);
// Takes the frame's tag out (control in host order to *vlan_tci).
int __skb_vlan_pop(struct skbuff *skb, u16 *vlan_tci);
// Drops the outer tag; a further tag in the frame moves out of band.
int skb_vlan_pop(struct skbuff *skb);
// Transmit side, for a driver's ndo_features_check: a frame with two tags
// (an out-of-band tag before a tagged type, or two in the frame) keeps only
// scatter-gather, generic checksum, high DMA, fragment lists and both tag
// insertions of `features` (a netdev_features_t).
u64 netdev_vlan_features_limit(struct skbuff *skb, u64 features);
// Receive side, `data` after the link header: the in-frame tag moves out
// of band.  The buffer (perhaps a clone), or null when it was freed.
struct skbuff *skb_vlan_untag(struct skbuff *skb);

int skb_mpls_push(struct skbuff *skb, __be32 mpls_lse, __be16 mpls_proto, int mac_len, bool ethernet);
int skb_mpls_pop(struct skbuff *skb, __be16 next_proto, int mac_len, bool ethernet);
int skb_mpls_update_lse(struct skbuff *skb, __be32 mpls_lse);
int skb_mpls_dec_ttl(struct skbuff *skb);

// With no link header yet: pushes one (protocol from `protocol`).  0, -EPROTO or -ENOMEM.
int skb_eth_push(struct skbuff *skb, const unsigned char *dst, const unsigned char *src);
int skb_eth_pop(struct skbuff *skb);
