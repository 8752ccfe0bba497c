// Fitting a buffer to what its device can do before the driver sees it:
// the features usable for the buffer, software VLAN tag insertion,
// segmentation through the protocol's offload, linearising and checksum
// completion.
#include "dev_internal.h"
#include "net/gso.h"
#include "net/packet_type.h"
#include "net/net_ratelimit.h"
#include "net/skbuff.h"
#include "net/skb_vlan.h"
#include "net/sock.h"
#include "nolvo/bug.h"
#include "nolvo/crc32.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/softirq.h"
#include "nolvo/string.h"

namespace {

bool is_vlan_proto(__be16 p) { return p == eth_proto(ETH_P_8021Q) || p == eth_proto(ETH_P_8021AD); }

void free_in_context(struct skbuff *skb) {
  if (in_hardirq() || irqs_disabled())
    __dev_kfree_skb_irq(skb, SKB_REASON_DROPPED);
  else
    kfree_skb(skb);
}

// Writes the accelerated tag into the frame behind the two addresses.
struct skbuff *vlan_insert_in_frame(struct skbuff *skb) {
  unsigned int headroom = skb_headroom(skb);
  if (headroom < 4 || skb_header_cloned(skb)) {
    int grow = headroom < 4 ? (int)((4 - headroom + 63) & ~63u) : 0;
    if (pskb_expand_head(skb, grow, 0, SKB_ATOMIC)) {
      free_in_context(skb);
      return nullptr;
    }
  }
  u8 *p = skb_push(skb, 4);
  memmove(p, p + 4, 12);
  __be16 tpid = skb->vlan_tpid;
  u16 tci = skb->vlan_tag;
  memcpy(p + 12, &tpid, 2);
  p[14] = (u8)(tci >> 8);
  p[15] = (u8)tci;
  skb->mac_off -= 4;
  skb->vlan_tag_present = 0;
  skb->protocol = tpid;
  return skb;
}


bool needs_csum_init(const struct skbuff *skb, bool tx_path) {
  return tx_path ? skb->ip_summed != CHECKSUM_PARTIAL : skb->ip_summed == CHECKSUM_NONE;
}

bool high_frags(const struct skbuff *skb) {
  const struct shinfo *sh = skb_shinfo(skb);
  for (unsigned int i = 0; i < sh->nr_frags; i++)
    if (PageHighMem(sh->frags[i].page)) return true;
  return false;
}

// The CRC32c pair the checksum walker runs: pieces after the first are
// summed from 0 and joined by shifting the sum so far over them.
__wsum crc32c_update(const void *mem, int len, __wsum crc) { return (__wsum)__crc32c_le((u32)crc, mem, (size_t)len); }
__wsum crc32c_combine(__wsum crc, __wsum crc2, int offset, int len) {
  return (__wsum)(__crc32c_le_shift((u32)crc, (size_t)len) ^ (u32)crc2);
}
const struct skb_checksum_ops crc32c_csum_ops = {crc32c_update, crc32c_combine};

} // namespace

// Completes an SCTP CRC32c checksum in software: the field lies 8 bytes
// after the checksum start and holds the inverted CRC, little-endian.
int crc32c_checksum_help(struct skbuff *skb) {
  if (skb->ip_summed != CHECKSUM_PARTIAL || skb_shinfo(skb)->gso_size) return 0;
  if (skb_is_nonlinear(skb) && (skb_shinfo(skb)->txflags & SKBTX_SHARED_FRAG) && skb_linearize(skb)) return -ENOMEM;
  int start = skb_checksum_start_offset(skb);
  int field = start + 8;
  if (WARN_ON_ONCE(start < 0 || field + 4 > (int)skb_headlen(skb))) return -EINVAL;
  int ret = skb_ensure_writable(skb, field + 4);
  if (ret) return ret;
  u32 crc = ~(u32)__skb_checksum(skb, start, (int)skb->len - start, (__wsum)~0u, &crc32c_csum_ops);
  u8 le[4] = {(u8)crc, (u8)(crc >> 8), (u8)(crc >> 16), (u8)(crc >> 24)};
  memcpy(skb->data + field, le, 4);
  skb->ip_summed = CHECKSUM_NONE;
  skb->csum_is_crc32c = 0;
  return 0;
}

bool can_checksum_protocol(netdev_features_t features, __be16 protocol) {
  if (protocol == eth_proto(ETH_P_FCOE)) return features & NETIF_F_FCOE_CRC;
  if (features & NETIF_F_HW_CSUM) return true;
  if (protocol == eth_proto(ETH_P_IP)) return features & NETIF_F_IP_CSUM;
  if (protocol == eth_proto(ETH_P_IPV6)) return features & NETIF_F_IPV6_CSUM;
  return false;
}

netdev_features_t passthru_features_check(struct skbuff *skb, struct net_device *dev, netdev_features_t features) {
  return features;
}

__be16 frame_network_protocol(struct skbuff *skb, int *depth) {
  __be16 type = skb->protocol;
  if (type == eth_proto(ETH_P_TEB)) {
    if (!pskb_may_pull(skb, 14)) return 0;
    memcpy(&type, skb->data + 12, 2);
  }
  int vlan_depth = skb->link_hdr_len;
  if (is_vlan_proto(type)) {
    if (vlan_depth) {
      if (WARN_ON(vlan_depth < 4)) return 0;
      vlan_depth -= 4;
    } else {
      vlan_depth = 14;
    }
    int walked = 0;
    do {
      if (++walked > 7) return 0;
      u8 vh[4];
      if (skb_copy_bits(skb, vlan_depth, vh, sizeof(vh))) return 0;
      memcpy(&type, vh + 2, 2);
      vlan_depth += 4;
    } while (is_vlan_proto(type));
  }
  if (depth) *depth = vlan_depth;
  return type;
}

void warn_bad_offload(const struct skbuff *skb) {
  if (!net_ratelimit()) return;
  const char *name = "";
  static const netdev_features_t none = 0;
  const netdev_features_t *feats = &none, *caps = &none;
  if (skb->sk && sk_fullsock(skb->sk)) caps = &skb->sk->route_caps;
  if (skb->dev) {
    feats = &skb->dev->features;
    if (skb->dev->dev_node.parent)
      name = dev_driver_string(skb->dev->dev_node.parent);
    else
      name = netdev_name(skb->dev);
  }
  skb_dump(KERN_WARNING, skb, false);
  WARN(1, "%s: caps=(%pNF, %pNF)\n", name, feats, caps);
}

int skb_checksum_help(struct skbuff *skb) {
  if (skb->ip_summed == CHECKSUM_COMPLETE) {
    skb->ip_summed = CHECKSUM_NONE;
    return 0;
  }
  if (skb_shinfo(skb)->gso_size) {
    warn_bad_offload(skb);
    return -EINVAL;
  }
  if (skb_is_nonlinear(skb) && (skb_shinfo(skb)->txflags & SKBTX_SHARED_FRAG)) {
    if (skb_linearize(skb)) return -ENOMEM;
  }
  int offset = skb_checksum_start_offset(skb);
  if (WARN_ON_ONCE(offset < 0 || offset >= (int)skb_headlen(skb))) return -EINVAL;
  __wsum csum = skb_checksum(skb, offset, (int)skb->len - offset, 0);
  offset += skb->csum_field_off;
  if (WARN_ON_ONCE(offset + 2 > (int)skb_headlen(skb))) return -EINVAL;
  int ret = skb_ensure_writable(skb, offset + 2);
  if (ret) return ret;
  __sum16 sum = csum_fold(csum);
  if (sum == 0) sum = 0xffff;
  memcpy(skb->data + offset, &sum, 2);
  skb->ip_summed = CHECKSUM_NONE;
  return 0;
}

int skb_csum_hwoffload_help(struct skbuff *skb, netdev_features_t features) {
  if (skb->csum_is_crc32c) return (features & NETIF_F_SCTP_CRC) ? 0 : crc32c_checksum_help(skb);
  return (features & NETIF_F_CSUM_MASK) ? 0 : skb_checksum_help(skb);
}

// Behind an accelerated tag the frame's own type is the next protocol;
// behind a tag in the frame, the type after it.
netdev_features_t netdev_vlan_features_limit(struct skbuff *skb, netdev_features_t features) {
  __be16 inner = skb->protocol;
  bool tagged = skb->vlan_tag_present;
  if (!tagged && is_vlan_proto(skb->protocol) && pskb_may_pull(skb, 18)) {
    memcpy(&inner, skb->data + 16, 2);
    tagged = true;
  }
  if (tagged && is_vlan_proto(inner))
    features &= NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_HW_VLAN_CTAG_TX |
                NETIF_F_HW_VLAN_STAG_TX;
  return features;
}

netdev_features_t netif_skb_features(struct skbuff *skb) {
  struct net_device *dev = skb->dev;
  netdev_features_t features = dev->features;
  struct shinfo *sh = skb_shinfo(skb);
  if (sh->gso_size) {
    if (sh->gso_segs > dev->gso_segment_limit) {
      features &= ~NETIF_F_GSO_MASK;
    } else {
      if (!(sh->gso_type & SKB_GSO_PARTIAL)) features &= ~dev->gso_partial_mask;
      if (sh->gso_type & SKB_GSO_TCPV4) {
        u16 off = skb->encapsulated ? skb->inner_network_off : skb->network_off;
        const u8 *iph = skb->head + off;
        if (!(iph[6] & 0x40)) features &= ~NETIF_F_TSO_MANGLEID;
      }
    }
  }
  if (skb->encapsulated) features &= dev->encap_features;
  if (skb->vlan_tag_present || is_vlan_proto(skb->protocol))
    features = netdev_intersect_features(features, dev->vlan_inherit_features | NETIF_F_HW_VLAN_CTAG_TX |
                                                NETIF_F_HW_VLAN_STAG_TX);
  if (dev->driver_ops && dev->driver_ops->ndo_features_check)
    features &= dev->driver_ops->ndo_features_check(skb, dev, features);
  else
    features = netdev_vlan_features_limit(skb, features);
  __be16 type = frame_network_protocol(skb, nullptr);
  if (type == eth_proto(ETH_P_MPLS_UC) || type == eth_proto(ETH_P_MPLS_MC)) features &= dev->mpls_feature_mask;
  if (skb->ip_summed != CHECKSUM_NONE && !can_checksum_protocol(features, type))
    features &= ~(NETIF_F_CSUM_MASK | NETIF_F_GSO_MASK);
  if (!(features & NETIF_F_HIGHDMA) && high_frags(skb)) features &= ~NETIF_F_SG;
  return features;
}

struct skbuff *skb_mac_gso_segment(struct skbuff *skb, netdev_features_t features) {
  int vlan_depth = skb->link_hdr_len;
  __be16 type = frame_network_protocol(skb, &vlan_depth);
  if (!type) return (struct skbuff *)ERR_PTR(-EINVAL);
  __skb_pull(skb, (unsigned int)vlan_depth);
  struct skbuff *segs = (struct skbuff *)ERR_PTR(-EPROTONOSUPPORT);
  rcu_read_lock();
  struct packet_offload *po = offload_find_segment(type);
  if (po) segs = po->segment_fn(skb, features);
  rcu_read_unlock();
  __skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
  return segs;
}

struct skbuff *__skb_gso_segment(struct skbuff *skb, netdev_features_t features, bool tx_path) {
  if (needs_csum_init(skb, tx_path) && skb_header_cloned(skb)) {
    int err = pskb_expand_head(skb, 0, 0, SKB_ATOMIC);
    if (err) return (struct skbuff *)ERR_PTR(err);
  }
  if (features & NETIF_F_GSO_PARTIAL) {
    netdev_features_t partial = NETIF_F_GSO_ROBUST | (skb->dev->features & skb->dev->gso_partial_mask);
    netdev_features_t kind = (netdev_features_t)skb_shinfo(skb)->gso_type << NETIF_F_GSO_SHIFT;
    if ((kind & (features | partial)) != kind) features &= ~NETIF_F_GSO_PARTIAL;
  }
  skb_gso_cb_of(skb)->mac_offset = (int)skb_headroom(skb);
  skb_gso_cb_of(skb)->encap_level = 0;
  skb_reset_mac_header(skb);
  skb->link_hdr_len = (u16)(skb->network_off - skb->mac_off);
  struct skbuff *segs = skb_mac_gso_segment(skb, features);
  if (segs != skb && !IS_ERR(segs) && needs_csum_init(skb, tx_path)) warn_bad_offload(skb);
  return segs;
}

int skb_gso_segment_each(struct skbuff *skb, int (*send)(struct skbuff *seg, void *arg), void *arg) {
  netdev_features_t features = netif_skb_features(skb);
  struct skbuff *segs = __skb_gso_segment(skb, features & ~NETIF_F_GSO_MASK, false);
  if (IS_ERR_OR_NULL(segs)) {
    kfree_skb(skb);
    return -ENOMEM;
  }
  if (segs != skb) kfree_skb(skb);
  int ret = 0;
  while (segs) {
    struct skbuff *next = segs->next;
    segs->next = segs->prev = nullptr;
    int err = send(segs, arg);
    if (err && !ret) ret = err;
    segs = next;
  }
  return ret;
}

struct skbuff *validate_for_device(struct skbuff *skb, struct net_device *dev) {
  netdev_features_t features = netif_skb_features(skb);
  struct shinfo *sh;
  if (skb->vlan_tag_present) {
    bool hw = (skb->vlan_tpid == eth_proto(ETH_P_8021Q) && (features & NETIF_F_HW_VLAN_CTAG_TX)) ||
              (skb->vlan_tpid == eth_proto(ETH_P_8021AD) && (features & NETIF_F_HW_VLAN_STAG_TX));
    if (!hw) {
      skb = vlan_insert_in_frame(skb);
      if (!skb) goto out_null;
    }
  }
  // Read only now: inserting the tag may have moved the head and its shared info.
  sh = skb_shinfo(skb);
  if (sh->gso_size && ((((netdev_features_t)sh->gso_type << NETIF_F_GSO_SHIFT) & ~features) ||
                       (skb_has_chain(skb) && !(features & NETIF_F_FRAGLIST)) ||
                       (skb->ip_summed != CHECKSUM_PARTIAL && skb->ip_summed != CHECKSUM_UNNECESSARY))) {
    struct skbuff *segs = __skb_gso_segment(skb, features, true);
    if (IS_ERR(segs)) goto out_kfree;
    if (segs) {
      kfree_skb(skb);
      skb = segs;
    }
    return skb;
  }
  if (skb_is_nonlinear(skb) && ((skb_has_chain(skb) && !(features & NETIF_F_FRAGLIST)) ||
                                (sh->nr_frags && !(features & NETIF_F_SG)))) {
    if (skb_linearize(skb)) goto out_kfree;
  }
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    if (skb->encapsulated)
      skb->inner_transport_off = skb->csum_begin_off;
    else
      skb->transport_off = skb->csum_begin_off;
    if (skb_csum_hwoffload_help(skb, features)) goto out_kfree;
  }
  return skb;
out_kfree:
  free_in_context(skb);
out_null:
  dev->core_tx_dropped++;
  return nullptr;
}

struct skbuff *validate_xmit_skb_list(struct skbuff *skb, struct net_device *dev, bool *again) {
  struct skbuff *head = nullptr, *tail = nullptr;
  while (skb) {
    struct skbuff *next = skb->next;
    skb->next = nullptr;
    skb = validate_for_device(skb, dev);
    if (skb) {
      if (!head)
        head = skb;
      else
        tail->next = skb;
      tail = skb;
      while (tail->next) tail = tail->next;
    }
    skb = next;
  }
  return head;
}
