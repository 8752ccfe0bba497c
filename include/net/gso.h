// Software segmentation: a large buffer built once by a protocol is split
// into segments late, on the way to a device that cannot do it itself.
#pragma once

#include "net/netdevice.h"
#include "net/skbuff.h"
#include "nolvo/types.h"

// A gso_size telling that segments follow the boundaries of the chained buffers.
inline constexpr u16 GSO_BY_FRAGS = 0xffff;

// What the layers segmenting a buffer keep in its control block from
// byte 32 on.
struct skb_gso_cb {
  union {
    int mac_offset;   // headroom at the outer link header when segmentation began
    int data_offset;  // after partial segmentation: headroom at the payload
  };
  int encap_level;    // header bytes of outer layers already passed
  __wsum csum;        // a segment's payload checksum, when computed in software
  u16 csum_start;     // where that checksum starts, from `head`
};
inline constexpr unsigned int SKB_GSO_CB_OFFSET = 32;
static_assert(SKB_GSO_CB_OFFSET + sizeof(struct skb_gso_cb) <= sizeof(((struct skbuff *)nullptr)->control_block));
static inline struct skb_gso_cb *skb_gso_cb_of(struct skbuff *skb) {
  return (struct skb_gso_cb *)(skb->control_block + SKB_GSO_CB_OFFSET);
}
// The tunnel header bytes in front of the current link header.
static inline int skb_tnl_header_len(struct skbuff *skb) {
  return (int)skb->mac_off - skb_gso_cb_of(skb)->mac_offset;
}

// The device segments buffers of this kind itself.
static inline bool net_gso_ok(netdev_features_t features, u32 gso_type) {
  netdev_features_t kind = (netdev_features_t)gso_type << NETIF_F_GSO_SHIFT;
  return (features & kind) == kind;
}

// Splits a buffer into gso_size segments, each with a copy of the header
// bytes in front of `data`: the segments linked by `next` (the first one's
// `prev` is the last), or an error pointer (-ENOMEM, -EINVAL).
struct skbuff *skb_segment(struct skbuff *skb, netdev_features_t features);
// Turns every buffer on skb's chain into a whole packet with a copy of the
// headers from `offset` on: skb (with one more reference) heading the
// list, or an error pointer.
struct skbuff *skb_segment_list(struct skbuff *skb, netdev_features_t features, unsigned int offset);

// Transport header and payload of one segment.
unsigned int skb_gso_seg_transport_len(const struct skbuff *skb);
// Every segment fits an MTU at the network layer / a length at the link layer.
bool skb_gso_validate_network_len(const struct skbuff *skb, unsigned int mtu);
bool skb_gso_validate_mac_len(const struct skbuff *skb, unsigned int len);

// The device takes this buffer as it is (its kind, and its chain if any).
static inline bool skb_gso_ok(const struct skbuff *skb, netdev_features_t features) {
  return net_gso_ok(features, skb_shinfo(skb)->gso_type) &&
         (!skb_has_chain(skb) || (features & NETIF_F_FRAGLIST));
}

// A segment's checksum left to the device: the field's start and offset
// are those of the transport header again.
static inline void gso_reset_checksum(struct skbuff *skb, __wsum res) {
  skb_gso_cb_of(skb)->csum = res;
  skb_gso_cb_of(skb)->csum_start = (u16)skb->csum_begin_off;
}
// The folded checksum from the transport header on, with the payload's sum
// that skb_segment left in the control block; `res` is kept for outer layers.
static inline __sum16 gso_make_checksum(struct skbuff *skb, __wsum res) {
  u8 *csum_start = skb_transport_header(skb);
  int plen = (int)(skb->head + skb_gso_cb_of(skb)->csum_start - csum_start);
  __wsum partial = skb_gso_cb_of(skb)->csum;
  skb_gso_cb_of(skb)->csum = res;
  skb_gso_cb_of(skb)->csum_start = (u16)(csum_start - skb->head);
  return csum_fold((__wsum)csum_partial(csum_start, plen, partial));
}
