// GRE (protocol 47) offloads for IPv4 and IPv6: segmentation of a large
// packet carried in GRE, and receive coalescing that merges consecutive GRE
// packets of one flow through the offload of the protocol they carry.
#include "net/gro.h"
#include "net/gso.h"
#include "net/ip_tunnels.h"
#include "net/inet_sock.h"
#include "net/ipv6.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/skbuff.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"

namespace {

constexpr unsigned char IPPROTO_GRE_ = 47;
// The base header's first 16 bits (host order).
constexpr u16 GRE_CSUM = 0x8000, GRE_KEY = 0x2000, GRE_VERSION = 0x0007;
constexpr unsigned int GRE_BASE_LEN = 4;

u16 be16_at(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

unsigned int gre_header_len(u16 flags) {
  return GRE_BASE_LEN + ((flags & GRE_KEY) ? 4 : 0) + ((flags & GRE_CSUM) ? 4 : 0);
}

// The checksum field of one outer segment, over its GRE header and what
// follows: in software over the whole segment (a payload whose own check is
// not an Internet checksum), else from the payload sum the segmentation of
// the inner packet left in the segment, so that only the headers between
// the GRE header and that payload are read here.
void segment_checksum(struct skbuff *seg, unsigned int gre_off, bool software) {
  u8 *field = seg->data + gre_off + GRE_BASE_LEN;
  __sum16 sum;
  if (software) sum = csum_fold(skb_checksum(seg, (int)gre_off, (int)seg->len - (int)gre_off, 0));
  else sum = gso_make_checksum(seg, 0);
  memcpy(field, &sum, 2);
}

}  // namespace

struct skbuff *gre_segment(struct skbuff *skb, u64 features) {
  if (!skb->encapsulated) return (struct skbuff *)ERR_PTR(-EINVAL);
  int tnl_hlen = (int)skb->inner_mac_off - (int)skb->transport_off;
  if (tnl_hlen < (int)GRE_BASE_LEN || !pskb_may_pull(skb, (unsigned int)(skb->transport_off - (skb->data - skb->head)) + (unsigned int)tnl_hlen))
    return (struct skbuff *)ERR_PTR(-EINVAL);
  // The outer view, restored on every segment.
  u16 mac_off = skb->mac_off;
  int outer_hlen = (int)(skb->inner_mac_off - mac_off);
  __be16 protocol = skb->protocol;
  u16 mac_len = skb->link_hdr_len;
  u16 gre_from_mac = (u16)(skb->transport_off - mac_off);
  u16 net_from_mac = (u16)(skb->network_off - mac_off);

  skb->encapsulated = 0;
  __skb_pull(skb, (unsigned int)(skb->inner_mac_off - (skb->data - skb->head)));
  skb->mac_off = skb->inner_mac_off;
  skb->network_off = skb->inner_network_off;
  skb->link_hdr_len = (u16)(skb->inner_network_off - skb->inner_mac_off);
  skb->protocol = skb->inner_proto;
  bool need_csum = (skb_shinfo(skb)->gso_type & SKB_GSO_GRE_CSUM) != 0;
  bool not_inet = skb->csum_is_crc32c;

  struct skbuff *segs = skb_mac_gso_segment(skb, features);
  if (IS_ERR_OR_NULL(segs)) {
    skb->encapsulated = 1;
    skb->mac_off = mac_off;
    skb->network_off = (u16)(mac_off + net_from_mac);
    skb->link_hdr_len = mac_len;
    skb->protocol = protocol;
    __skb_push(skb, (unsigned int)((skb->data - skb->head) - mac_off));
    return segs;
  }
  for (struct skbuff *seg = segs; seg; seg = seg->next) {
    if (seg->ip_summed == CHECKSUM_PARTIAL) {
      seg->inner_mac_off = (u16)(seg->data - seg->head);
      seg->inner_network_off = seg->network_off;
      seg->inner_transport_off = seg->transport_off;
      seg->encapsulated = 1;
    }
    seg->link_hdr_len = mac_len;
    seg->protocol = protocol;
    __skb_push(seg, (unsigned int)outer_hlen);
    skb_reset_mac_header(seg);
    seg->network_off = (u16)(seg->mac_off + net_from_mac);
    seg->transport_off = (u16)(seg->mac_off + gre_from_mac);
    if (!need_csum) continue;
    bool partial = skb_shinfo(seg)->gso_size != 0;
    unsigned int gre_off = gre_from_mac;
    u8 *greh = seg->data + gre_off;
    __sum16 f = 0;
    if (partial) {
      // Still to be segmented further: the sum starts from the adjustment
      // between this segment's size and the size of the segments to come.
      // The payload sum stands for this segment's length; each segment the
      // device cuts sums that much more (a shorter length in its
      // pseudo-header), so the field adds the folded adjustment itself
      // (csum_fold complements: undone here).
      u32 adj = seg->len + (u32)(seg->data - seg->head) - (u32)skb_gso_cb_of(seg)->data_offset -
                skb_shinfo(seg)->gso_size;
      __be32 word = __builtin_bswap32(adj);
      f = (__sum16)~csum_fold((__wsum)csum_partial(&word, 4, 0));
    }
    memcpy(greh + GRE_BASE_LEN, &f, 2);
    memset(greh + GRE_BASE_LEN + 2, 0, 2);
    segment_checksum(seg, gre_off, not_inet && !partial);
  }
  return segs;
}

struct skbuff *gre_coalesce_receive(struct list_head *head, struct skbuff *skb) {
  struct gro_cb *cb = gro_cb_of(skb);
  struct skbuff *pp = nullptr;
  bool flush = true;
  const u8 *greh;
  u16 flags;
  __be16 type;
  unsigned int hlen;
  struct packet_offload *po;
  if (cb->encap_seen) goto out;
  cb->encap_seen = 1;
  greh = gro_header(skb, GRE_BASE_LEN);
  if (!greh) goto out;
  flags = be16_at(greh);
  memcpy(&type, greh + 2, 2);
  // Only version 0 with nothing but a key and a checksum is merged.
  if (flags & ~(GRE_CSUM | GRE_KEY)) goto out;
  if ((flags & GRE_CSUM) && cb->over_fou) goto out;
  rcu_read_lock();
  po = gro_find_receive_by_type(type);
  if (!po) goto out_unlock;
  hlen = gre_header_len(flags);
  greh = gro_header(skb, hlen);
  if (!greh) goto out_unlock;
  if ((flags & GRE_CSUM) && !cb->no_merge) {
    bool good;
    if (cb->csum_units) {
      cb->csum_units--;
      good = true;
    } else if (cb->csum_ok) {
      good = !csum_fold(cb->gro_csum);
    } else {
      cb->gro_csum = 0;
      good = !__skb_gro_checksum_complete(skb);
    }
    if (!good) goto out_unlock;
    // Checked without a running sum (by the device): the sum over the GRE
    // header and all it carries is all ones, so the layers inside can check
    // theirs from it instead of summing the packet again.
    if (!cb->csum_units && !cb->csum_ok) {
      cb->gro_csum = ~(__wsum)0;
      cb->csum_ok = 1;
    }
    greh = gro_header(skb, hlen);
    if (!greh) goto out_unlock;
  }
  {
    struct skbuff *p;
    list_for_each_entry(p, head, list_link) {
      struct gro_cb *pcb = gro_cb_of(p);
      if (!pcb->maybe_same_flow) continue;
      // A held packet has its GRE header at the same offset.
      const u8 *h2 = p->data + cb->parse_off;
      if (memcmp(h2, greh, GRE_BASE_LEN) || ((flags & GRE_KEY) && memcmp(h2 + 4, greh + 4, 4)))
        pcb->maybe_same_flow = 0;
    }
  }
  gro_pull(skb, greh, hlen);
  if (cb->gro_depth >= GRO_DEPTH_LIMIT) goto out_unlock;
  cb->gro_depth++;
  pp = po->gro_receive_fn(head, skb);
  flush = false;
out_unlock:
  rcu_read_unlock();
out:
  if (flush) cb->no_merge |= 1;
  return pp;
}

int gre_coalesce_complete(struct skbuff *skb, int nhoff) {
  const u8 *greh = skb->data + nhoff;
  u16 flags = be16_at(greh);
  __be16 type;
  memcpy(&type, greh + 2, 2);
  unsigned int hlen = gre_header_len(flags);
  skb->encapsulated = 1;
  skb_shinfo(skb)->gso_type = SKB_GSO_GRE;
  int err = gro_complete_by_type(type, skb, nhoff + (int)hlen, -ENOENT);
  skb->inner_mac_off = (u16)(skb->data - skb->head + nhoff + (int)hlen);
  return err;
}

const struct net_offload gre_offload = {gre_segment, gre_coalesce_receive, gre_coalesce_complete, 0};

namespace {

int __init gre_offload_init(void) {
  int err = inet_add_offload(&gre_offload, IPPROTO_GRE_);
  if (err) return err;
  err = inet6_add_offload(&gre_offload, IPPROTO_GRE_);
  if (err) inet_del_offload(&gre_offload, IPPROTO_GRE_);
  return err;
}

}  // namespace

device_initcall(gre_offload_init);
