// VLAN tag moves, MPLS label pushes and pops, Ethernet header pushes and
// pops, and the scrub of a packet's local state when it moves on to
// another device or namespace.
#include "net/skb_vlan.h"
#include "net/dst.h"
#include "net/etherdevice.h"
#include "net/nf_conntrack.h"
#include "net/skb_ext.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"

namespace {

constexpr unsigned int ETH_TLEN = 2;

void skb_reset_mac_len(struct skbuff *skb) { skb->link_hdr_len = (u16)(skb->network_off - skb->mac_off); }

// After the pull: a partial checksum whose start went with the bytes is lost.
void postpull_partial_check(struct skbuff *skb) {
  if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < 0) skb->ip_summed = CHECKSUM_NONE;
}

// A 16- or 32-bit field rewritten in place: the complement of the old
// value and the new one go into a complete checksum.
void csum_replace_field(struct skbuff *skb, const void *old_field, const void *new_value, unsigned int len) {
  if (skb->ip_summed != CHECKSUM_COMPLETE) return;
  u8 diff[8];
  for (unsigned int i = 0; i < len; i++) diff[i] = (u8)~((const u8 *)old_field)[i];
  memcpy(diff + len, new_value, len);
  skb->csum = csum_partial(diff, (int)(2 * len), skb->csum);
}

void mod_eth_type(struct skbuff *skb, struct ethhdr *hdr, __be16 ethertype) {
  csum_replace_field(skb, &hdr->h_proto, &ethertype, sizeof(ethertype));
  hdr->h_proto = ethertype;
}

// The protocol behind a tag whose encapsulated field is at `encap`: a type,
// or for a length the 802.3 raw (0xFFFF next) or 802.2 kind.  The two
// bytes after the field are read only when the head holds them.
__be16 vlan_encap_proto(const struct skbuff *skb, const u8 *encap) {
  __be16 proto;
  memcpy(&proto, encap, sizeof(proto));
  if (eth_proto_host(proto) >= 0x0600) return proto;
  const u8 *rawp = encap + 2;
  if (rawp + 2 <= skb->tail && rawp[0] == 0xff && rawp[1] == 0xff) return eth_proto(ETH_P_802_3);
  return eth_proto(ETH_P_802_2);
}

// Puts (proto, tci) into the frame right after the two addresses, in
// front of any tag already there: it becomes the outermost one.  `data`
// at the link header, which grows by the tag.
int vlan_insert_tag(struct skbuff *skb, __be16 vlan_proto, u16 vlan_tci) {
  // The addresses and the type (or outer tag) behind them must be in the head.
  if (skb_headlen(skb) < ETH_HLEN) return -EINVAL;
  if (skb_cow_head(skb, VLAN_HLEN) < 0) return -ENOMEM;
  skb_push(skb, VLAN_HLEN);
  // The addresses move to the new front; what followed them stays where
  // it was, behind the new tag.
  memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
  skb->mac_off = (u16)(skb->mac_off - VLAN_HLEN);
  u8 *tag = skb->data + 2 * ETH_ALEN;
  __be16 tci = eth_proto(vlan_tci);
  memcpy(tag, &vlan_proto, 2);
  memcpy(tag + 2, &tci, 2);
  return 0;
}

} // namespace

// ---- VLAN -------------------------------------------------------------------------------------------------

int skb_vlan_push(struct skbuff *skb, __be16 vlan_proto, u16 vlan_tci) {
  if (skb->vlan_tag_present) {
    int offset = (int)(skb->data - skb_mac_header(skb));
    if (WARN_ONCE(offset, "skb_vlan_push got skb with skb->data not at mac header (offset %d)\n", offset))
      return -EINVAL;
    int err = vlan_insert_tag(skb, skb->vlan_tpid, skb->vlan_tag);
    if (err) return err;
    skb->protocol = skb->vlan_tpid;
    skb->link_hdr_len = (u16)(skb->link_hdr_len + VLAN_HLEN);
    skb_postpush_rcsum(skb, skb->data + 2 * ETH_ALEN, VLAN_HLEN);
  }
  __vlan_hwaccel_put_tag(skb, vlan_proto, vlan_tci);
  return 0;
}

int __skb_vlan_pop(struct skbuff *skb, u16 *vlan_tci) {
  int offset = (int)(skb->data - skb_mac_header(skb));
  if (WARN_ONCE(offset, "__skb_vlan_pop got skb with skb->data not at mac header (offset %d)\n", offset))
    return -EINVAL;
  int err = skb_ensure_writable(skb, VLAN_ETH_HLEN);
  if (unlikely(err)) return err;
  skb_postpull_rcsum(skb, skb->data + 2 * ETH_ALEN, VLAN_HLEN);
  u8 *tag = skb->data + 2 * ETH_ALEN;
  *vlan_tci = (u16)((tag[2] << 8) | tag[3]);
  __be16 proto = vlan_encap_proto(skb, tag + 4);
  memmove(skb->data + VLAN_HLEN, skb->data, 2 * ETH_ALEN);
  __skb_pull(skb, VLAN_HLEN);
  postpull_partial_check(skb);
  skb->protocol = proto;
  skb->mac_off = (u16)(skb->mac_off + VLAN_HLEN);
  if (skb_network_offset(skb) < (int)ETH_HLEN) skb_set_network_header(skb, ETH_HLEN);
  skb_reset_mac_len(skb);
  return 0;
}

int skb_vlan_pop(struct skbuff *skb) {
  u16 vlan_tci;
  if (likely(skb->vlan_tag_present)) {
    skb->vlan_tag_present = 0;
  } else {
    if (unlikely(!eth_type_vlan(skb->protocol))) return 0;
    int err = __skb_vlan_pop(skb, &vlan_tci);
    if (err) return err;
  }
  // The next tag, if any, is kept out of band.
  if (likely(!eth_type_vlan(skb->protocol))) return 0;
  __be16 vlan_proto = skb->protocol;
  int err = __skb_vlan_pop(skb, &vlan_tci);
  if (unlikely(err)) return err;
  __vlan_hwaccel_put_tag(skb, vlan_proto, vlan_tci);
  return 0;
}

struct skbuff *skb_vlan_untag(struct skbuff *skb) {
  if (unlikely(skb->vlan_tag_present)) return skb;
  if (skb_shared(skb)) {
    struct skbuff *nskb = skb_clone(skb, SKB_ATOMIC);
    kfree_skb(skb);
    skb = nskb;
    if (!skb) return nullptr;
  }
  // The tag and the two bytes after it.
  if (unlikely(!pskb_may_pull(skb, VLAN_HLEN + 2))) goto err_free;
  {
    const u8 *tag = skb->data;
    __vlan_hwaccel_put_tag(skb, skb->protocol, (u16)((tag[0] << 8) | tag[1]));
    __be16 proto = vlan_encap_proto(skb, tag + 2);
    skb_pull_rcsum(skb, VLAN_HLEN);
    skb->protocol = proto;
    if (skb_cow(skb, skb_headroom(skb)) < 0) goto err_free;
    // The link header, but its type (the tag's protocol), moves up by the tag.
    int mac_len = (int)(skb->data - skb_mac_header(skb));
    if (likely(mac_len > (int)(VLAN_HLEN + ETH_TLEN)))
      memmove(skb_mac_header(skb) + VLAN_HLEN, skb_mac_header(skb), (size_t)mac_len - VLAN_HLEN - ETH_TLEN);
    unsigned int meta_len = skb_shinfo(skb)->xdp_meta_len;
    if (meta_len) {
      u8 *meta = skb_mac_header(skb) - meta_len;
      memmove(meta + VLAN_HLEN, meta, meta_len);
    }
    skb->mac_off = (u16)(skb->mac_off + VLAN_HLEN);
    skb_reset_network_header(skb);
    skb_reset_transport_header(skb);
    skb_reset_mac_len(skb);
    return skb;
  }
err_free:
  kfree_skb(skb);
  return nullptr;
}

// ---- MPLS ---------------------------------------------------------------------------------------------------

int skb_mpls_push(struct skbuff *skb, __be32 mpls_lse, __be16 mpls_proto, int mac_len, bool ethernet) {
  if (unlikely(!eth_p_mpls(mpls_proto))) return -EINVAL;
  // Tunnel and MPLS segmentation do not go together.
  if (skb->encapsulated) return -EINVAL;
  if (mac_len < 0 || mac_len > (int)skb_headlen(skb)) return -EINVAL;
  int err = skb_cow_head(skb, MPLS_HLEN);
  if (unlikely(err)) return err;
  if (!skb->inner_proto) {
    skb->inner_network_off = skb->network_off;
    skb->inner_proto = skb->protocol;
    skb->inner_proto_is_ip = 0;
  }
  skb_push(skb, MPLS_HLEN);
  memmove(skb_mac_header(skb) - MPLS_HLEN, skb_mac_header(skb), (size_t)mac_len);
  skb_reset_mac_header(skb);
  skb_set_network_header(skb, mac_len);
  skb_reset_mac_len(skb);
  u8 *lse = skb_network_header(skb);
  memcpy(lse, &mpls_lse, MPLS_HLEN);
  skb_postpush_rcsum(skb, lse, MPLS_HLEN);
  if (ethernet && mac_len >= (int)ETH_HLEN) mod_eth_type(skb, (struct ethhdr *)skb_mac_header(skb), mpls_proto);
  skb->protocol = mpls_proto;
  return 0;
}

int skb_mpls_pop(struct skbuff *skb, __be16 next_proto, int mac_len, bool ethernet) {
  if (unlikely(!eth_p_mpls(skb->protocol))) return 0;
  if (mac_len < 0) return -EINVAL;
  int err = skb_ensure_writable(skb, mac_len + (int)MPLS_HLEN);
  if (unlikely(err)) return err;
  skb_postpull_rcsum(skb, skb_network_header(skb), MPLS_HLEN);
  memmove(skb_mac_header(skb) + MPLS_HLEN, skb_mac_header(skb), (size_t)mac_len);
  __skb_pull(skb, MPLS_HLEN);
  postpull_partial_check(skb);
  skb_reset_mac_header(skb);
  skb_set_network_header(skb, mac_len);
  if (ethernet && mac_len >= (int)ETH_HLEN)
    mod_eth_type(skb, (struct ethhdr *)(skb_network_header(skb) - ETH_HLEN), next_proto);
  skb->protocol = next_proto;
  return 0;
}

int skb_mpls_update_lse(struct skbuff *skb, __be32 mpls_lse) {
  if (unlikely(!eth_p_mpls(skb->protocol))) return -EINVAL;
  int err = skb_ensure_writable(skb, skb->link_hdr_len + (int)MPLS_HLEN);
  if (unlikely(err)) return err;
  u8 *lse = skb_network_header(skb);
  csum_replace_field(skb, lse, &mpls_lse, MPLS_HLEN);
  memcpy(lse, &mpls_lse, MPLS_HLEN);
  return 0;
}

int skb_mpls_dec_ttl(struct skbuff *skb) {
  if (unlikely(!eth_p_mpls(skb->protocol))) return -EINVAL;
  int off = skb_network_offset(skb);
  if (off < 0 || !pskb_may_pull(skb, (unsigned int)off + MPLS_HLEN)) return -ENOMEM;
  __be32 raw;
  memcpy(&raw, skb_network_header(skb), MPLS_HLEN);
  u32 lse = __builtin_bswap32(raw);
  u32 ttl = lse & MPLS_LS_TTL_MASK;
  // An entry that reached 0 is refused like one about to: it never wraps round to 255.
  if (ttl <= 1) return -EINVAL;
  lse = (lse & ~MPLS_LS_TTL_MASK) | (ttl - 1);
  return skb_mpls_update_lse(skb, __builtin_bswap32(lse));
}

// ---- Ethernet ---------------------------------------------------------------------------------------------

int skb_eth_push(struct skbuff *skb, const unsigned char *dst, const unsigned char *src) {
  if (skb_network_offset(skb) || skb->vlan_tag_present) return -EPROTO;
  int err = skb_cow_head(skb, ETH_HLEN);
  if (err < 0) return err;
  skb_push(skb, ETH_HLEN);
  skb_reset_mac_header(skb);
  skb_reset_mac_len(skb);
  struct ethhdr *eth = (struct ethhdr *)skb_mac_header(skb);
  memcpy(eth->h_dest, dst, ETH_ALEN);
  memcpy(eth->h_source, src, ETH_ALEN);
  eth->h_proto = skb->protocol;
  skb_postpush_rcsum(skb, eth, ETH_HLEN);
  return 0;
}

int skb_eth_pop(struct skbuff *skb) {
  if (!pskb_may_pull(skb, ETH_HLEN) || skb_vlan_tagged(skb) || skb_network_offset(skb) < (int)ETH_HLEN)
    return -EPROTO;
  skb_pull_rcsum(skb, ETH_HLEN);
  skb_reset_mac_header(skb);
  skb_reset_mac_len(skb);
  return 0;
}

// ---- moving between devices --------------------------------------------------------------------------------

void skb_scrub_packet(struct skbuff *skb, bool xnet) {
  skb->pkttype = PACKET_HOST;
  skb->local_frag_ok = 0;
  skb->iif = 0;
  if (!(skb->dst_ref & SKB_DST_NOREF)) dst_release(skb_dst(skb));
  skb->dst_ref = 0;
  if (skb->ext_active) __skb_ext_put(skb->ext);
  skb->ext_active = 0;
  skb->ext = nullptr;
  nf_conntrack_put(skb_nfct(skb));
  skb->conntrack = 0;
  skb->trace_flag = 0;
  if (!xnet) return;
  skb->ipvs_owned = 0;
  skb->mark = 0;
  skb->timestamp = 0;
}
