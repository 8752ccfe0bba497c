// Splitting large buffers: the generic splitter behind the protocols'
// segmentation callbacks, the splitter of packets that receive coalescing
// built as a chain of buffers, and the per-segment length checks.
#include "net/gso.h"
#include "net/net_ratelimit.h"
#include "net/packet_type.h"
#include "net/sock.h"
#include "net/zerocopy.h"
#include "skbuff_internal.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/mm_types.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

namespace {

// A buffer's page-fragment head data as a fragment descriptor.
struct frag_desc head_as_frag(const struct skbuff *skb) {
  struct page *page = virt_to_page(skb->head);
  struct frag_desc f;
  f.page = page;
  f.offset = (u32)(skb->data - (u8 *)lowmem_page_address(page));
  f.size = skb_headlen(skb);
  return f;
}

template <typename T> void swap_values(T &a, T &b) {
  T t = a;
  a = b;
  b = t;
}

// The device cannot take the buffer's fragments or chain as they are.
bool needs_linearize(const struct skbuff *skb, netdev_features_t features) {
  return skb_is_nonlinear(skb) && ((skb_has_chain(skb) && !(features & NETIF_F_FRAGLIST)) ||
                                   (skb_shinfo(skb)->nr_frags && !(features & NETIF_F_SG)));
}

bool has_shared_frag(const struct skbuff *skb) {
  return skb_is_nonlinear(skb) && (skb_shinfo(skb)->txflags & SKBTX_SHARED_FRAG);
}

// The fragments a segment takes from the source's zero-copy pages.
int share_zerocopy(struct skbuff *nskb, struct skbuff *frag_skb) {
  if (skb_orphan_frags(frag_skb, SKB_ATOMIC)) return -ENOMEM;
  return skb_zc_share(nskb, frag_skb, SKB_ATOMIC) ? -ENOMEM : 0;
}

// The payload checksum of a segment whose device cannot checksum it.
void software_csum(struct skbuff *nskb, unsigned int doffset) {
  if (!nskb->remote_csum_in_use) nskb->ip_summed = CHECKSUM_NONE;
  skb_gso_cb_of(nskb)->csum = skb_checksum(nskb, (int)doffset, (int)(nskb->len - doffset), 0);
  skb_gso_cb_of(nskb)->csum_start = (u16)(skb_headroom(nskb) + doffset);
}

} // namespace

struct skbuff *skb_segment(struct skbuff *head_skb, netdev_features_t features) {
  struct skbuff *segs = nullptr, *tail = nullptr;
  struct shinfo *head_info = skb_shinfo(head_skb);
  struct skbuff *list_skb = head_info->frag_chain;
  struct frag_desc *frag = head_info->frags;
  unsigned int mss = head_info->gso_size;
  unsigned int doffset = (unsigned int)(head_skb->data - skb_mac_header(head_skb));
  struct skbuff *frag_skb = head_skb;
  unsigned int offset = doffset;
  unsigned int tnl_hlen = (unsigned int)skb_tnl_header_len(head_skb);
  unsigned int partial_segs = 0;
  unsigned int headroom;
  unsigned int len = head_skb->len;
  int nfrags = head_info->nr_frags;
  int err = -ENOMEM;
  int i = 0;
  unsigned int pos;
  __be16 proto;
  bool csum, sg;

  // An untrusted size whose chained heads are not page fragments: those
  // buffers cannot be shared as fragments and are copied.
  if (list_skb && (head_info->gso_type & SKB_GSO_DODGY) && mss != GSO_BY_FRAGS && mss != skb_headlen(head_skb)) {
    for (struct skbuff *check = list_skb; check; check = check->next) {
      if (skb_headlen(check) && !check->head_is_frag) {
        features &= ~NETIF_F_SG;
        break;
      }
    }
  }

  __skb_push(head_skb, doffset);
  proto = frame_network_protocol(head_skb, nullptr);
  if (unlikely(!proto)) return (struct skbuff *)ERR_PTR(-EINVAL);

  sg = (features & NETIF_F_SG) != 0;
  csum = can_checksum_protocol(features, proto);

  if (sg && csum && mss != GSO_BY_FRAGS) {
    bool partial_ok = true;
    if (!(features & NETIF_F_GSO_PARTIAL)) {
      // Super-segments along the chain: every chained buffer but the last
      // as long as the first, and the part outside the chain as long too.
      if (!list_skb || !net_gso_ok(features, head_info->gso_type)) {
        partial_ok = false;
      } else {
        unsigned int frag_len = list_skb->len;
        for (struct skbuff *iter = list_skb; iter; iter = iter->next) {
          if ((frag_len != iter->len && iter->next) || (skb_headlen(iter) && !iter->head_is_frag)) {
            partial_ok = false;
            break;
          }
          len -= iter->len;
        }
        if (partial_ok && len != frag_len) partial_ok = false;
      }
    }
    if (partial_ok) {
      partial_segs = len / mss;
      if (partial_segs > 1)
        mss *= partial_segs;
      else
        partial_segs = 0;
    }
  }

  headroom = skb_headroom(head_skb);
  pos = skb_headlen(head_skb);

  do {
    struct skbuff *nskb;
    struct frag_desc *nskb_frag;
    unsigned int hsize;

    if (unlikely(mss == GSO_BY_FRAGS)) {
      if (!list_skb) {
        err = -EINVAL;
        goto err;
      }
      len = list_skb->len;
    } else {
      len = min(head_skb->len - offset, mss);
    }

    hsize = skb_headlen(head_skb) > offset ? skb_headlen(head_skb) - offset : 0;
    if (hsize > len || !sg) hsize = len;

    if (!hsize && i >= nfrags && list_skb && skb_headlen(list_skb) && (skb_headlen(list_skb) == len || sg)) {
      // The next chained buffer is this segment: reuse it.
      if (WARN_ON(skb_headlen(list_skb) > len)) {
        err = -EINVAL;
        goto err;
      }
      i = 0;
      nfrags = skb_shinfo(list_skb)->nr_frags;
      frag = skb_shinfo(list_skb)->frags;
      frag_skb = list_skb;
      pos += skb_headlen(list_skb);
      while (pos < offset + len) {
        if (WARN_ON(i >= nfrags)) {
          err = -EINVAL;
          goto err;
        }
        unsigned int size = frag->size;
        if (pos + size > offset + len) break;
        i++;
        pos += size;
        frag++;
      }

      nskb = skb_clone(list_skb, SKB_ATOMIC);
      list_skb = list_skb->next;
      if (unlikely(!nskb)) goto err;
      if (unlikely(pskb_trim(nskb, len))) {
        kfree_skb(nskb);
        goto err;
      }
      unsigned int old_end = skb_end_offset(nskb);
      if (skb_cow_head(nskb, doffset + headroom)) {
        kfree_skb(nskb);
        goto err;
      }
      nskb->true_size += skb_end_offset(nskb) - old_end;
      skb_release_head_state(nskb);
      __skb_push(nskb, doffset);
    } else {
      nskb = __alloc_skb(hsize + doffset + headroom, SKB_ATOMIC, head_skb->from_reserves ? SKB_ALLOC_RX : 0, -1);
      if (unlikely(!nskb)) goto err;
      skb_reserve(nskb, (int)headroom);
      __skb_put(nskb, doffset);
    }

    if (segs)
      tail->next = nskb;
    else
      segs = nskb;
    tail = nskb;

    skb_copy_header_fields(nskb, head_skb);
    skb_headers_offset_update(nskb, (int)skb_headroom(nskb) - (int)headroom);
    nskb->link_hdr_len = (u16)(nskb->network_off - nskb->mac_off);
    memcpy(nskb->data - tnl_hlen, head_skb->data - tnl_hlen, doffset + tnl_hlen);

    if (nskb->len == len + doffset) goto perform_csum_check;

    if (!sg) {
      if (!csum) {
        if (!nskb->remote_csum_in_use) nskb->ip_summed = CHECKSUM_NONE;
        skb_gso_cb_of(nskb)->csum = skb_copy_and_csum_bits(head_skb, (int)offset, skb_put(nskb, len), (int)len);
        skb_gso_cb_of(nskb)->csum_start = (u16)(skb_headroom(nskb) + doffset);
      } else if (skb_copy_bits(head_skb, (int)offset, skb_put(nskb, len), (int)len)) {
        goto err;
      }
      continue;
    }

    nskb_frag = skb_shinfo(nskb)->frags;
    memcpy(skb_put(nskb, hsize), head_skb->data + offset, hsize);
    skb_shinfo(nskb)->txflags |= head_info->txflags & SKBTX_SHARED_FRAG;
    if (share_zerocopy(nskb, frag_skb)) goto err;

    while (pos < offset + len) {
      if (i >= nfrags) {
        if (WARN_ON(!list_skb)) {
          err = -EINVAL;
          goto err;
        }
        i = 0;
        nfrags = skb_shinfo(list_skb)->nr_frags;
        frag = skb_shinfo(list_skb)->frags;
        frag_skb = list_skb;
        if (!skb_headlen(list_skb)) {
          WARN_ON(!nfrags);
        } else {
          // Only a page-fragment head can be shared as a fragment; taking
          // page references on any other head would corrupt its memory.
          if (WARN_ON_ONCE(!list_skb->head_is_frag)) {
            err = -EINVAL;
            goto err;
          }
          // The head comes first, as index -1.
          i--;
          frag--;
        }
        if (share_zerocopy(nskb, frag_skb)) goto err;
        list_skb = list_skb->next;
      }

      if (unlikely(skb_shinfo(nskb)->nr_frags >= MAX_SKB_FRAGS)) {
        if (net_ratelimit()) printk("\0014skbuff: skb_segment: too many frags: %u %u\n", pos, mss);
        err = -EINVAL;
        goto err;
      }

      *nskb_frag = i < 0 ? head_as_frag(frag_skb) : *frag;
      get_page(nskb_frag->page);
      unsigned int size = nskb_frag->size;
      if (pos < offset) {
        nskb_frag->offset += offset - pos;
        nskb_frag->size -= offset - pos;
      }
      skb_shinfo(nskb)->nr_frags++;
      if (pos + size <= offset + len) {
        i++;
        frag++;
        pos += size;
      } else {
        nskb_frag->size -= pos + size - (offset + len);
        break;
      }
      nskb_frag++;
    }

    nskb->paged_len = len - hsize;
    nskb->len += nskb->paged_len;
    nskb->true_size += nskb->paged_len;

  perform_csum_check:
    if (!csum) {
      if (has_shared_frag(nskb) && skb_linearize(nskb)) goto err;
      software_csum(nskb, doffset);
    }
  } while ((offset += len) < head_skb->len);

  // The list's end, for callers that append it elsewhere.
  segs->prev = tail;

  if (partial_segs) {
    u32 type = head_info->gso_type;
    u16 gso_size = head_info->gso_size;
    if (features & NETIF_F_GSO_PARTIAL) type |= SKB_GSO_PARTIAL;
    type &= ~SKB_GSO_DODGY;
    for (struct skbuff *iter = segs; iter; iter = iter->next) {
      skb_shinfo(iter)->gso_size = gso_size;
      skb_shinfo(iter)->gso_segs = (u16)partial_segs;
      skb_shinfo(iter)->gso_type = type;
      skb_gso_cb_of(iter)->data_offset = (int)(skb_headroom(iter) + doffset);
    }
    if (tail->len - doffset <= gso_size)
      skb_shinfo(tail)->gso_size = 0;
    else if (tail != segs)
      skb_shinfo(tail)->gso_segs = (u16)DIV_ROUND_UP(tail->len - doffset, gso_size);
  }

  // The socket stays charged until the last segment is freed.
  if (head_skb->destructor == sock_wfree) {
    swap_values(tail->true_size, head_skb->true_size);
    swap_values(tail->destructor, head_skb->destructor);
    swap_values(tail->sk, head_skb->sk);
  }
  return segs;

err:
  kfree_skb_list(segs);
  return (struct skbuff *)ERR_PTR(err);
}

struct skbuff *skb_segment_list(struct skbuff *skb, netdev_features_t features, unsigned int offset) {
  unsigned int tnl_hlen = (unsigned int)skb_tnl_header_len(skb);
  unsigned int delta_truesize = 0, delta_len = 0;
  struct skbuff *tail = nullptr, *nskb;

  skb_push(skb, (unsigned int)(-skb_network_offset(skb)) + offset);
  // Detaching the chain rewrites shinfo: a clone sharing the data area (a
  // tap's copy) keeps the chain it counts in its length.
  if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, SKB_ATOMIC)) return (struct skbuff *)ERR_PTR(-ENOMEM);
  struct skbuff *list_skb = skb_shinfo(skb)->frag_chain;
  skb_shinfo(skb)->frag_chain = nullptr;

  do {
    nskb = list_skb;
    list_skb = list_skb->next;

    // A shared chained buffer is not ours to relink: its holders still
    // walk the chain through it.  Its clone takes its place.
    if (skb_shared(nskb)) {
      struct skbuff *tmp = skb_clone(nskb, SKB_ATOMIC);
      if (!tmp) {
        // The rest of the chain goes back to the head buffer for freeing.
        list_skb = nskb;
        goto err_linearize;
      }
      kfree_skb(nskb);
      nskb = tmp;
      if (pskb_expand_head(nskb, 0, 0, SKB_ATOMIC)) {
        nskb->next = list_skb;
        list_skb = nskb;
        goto err_linearize;
      }
    }
    nskb->next = nullptr;

    if (!tail)
      skb->next = nskb;
    else
      tail->next = nskb;
    tail = nskb;

    delta_len += nskb->len;
    delta_truesize += nskb->true_size;

    skb_push(nskb, (unsigned int)(-skb_network_offset(nskb)) + offset);
    skb_release_head_state(nskb);
    skb_copy_header_fields(nskb, skb);
    nskb->next = nullptr;
    skb_headers_offset_update(nskb, (int)skb_headroom(nskb) - (int)skb_headroom(skb));
    nskb->link_hdr_len = (u16)(nskb->network_off - nskb->mac_off);
    memcpy(nskb->data - tnl_hlen, skb->data - tnl_hlen, offset + tnl_hlen);
    if (needs_linearize(nskb, features) && skb_linearize(nskb)) goto err_linearize;
  } while (list_skb);

  skb->true_size -= delta_truesize;
  skb->paged_len -= delta_len;
  skb->len -= delta_len;
  skb_shinfo(skb)->gso_size = 0;
  skb_shinfo(skb)->gso_segs = 0;
  skb_shinfo(skb)->gso_type = 0;
  skb->prev = tail;
  if (needs_linearize(skb, features) && skb_linearize(skb)) goto err_linearize;
  skb_get(skb);
  return skb;

err_linearize:
  // The built segments are freed; the buffers still chained stay with skb.
  kfree_skb_list(skb->next);
  skb->next = nullptr;
  skb_shinfo(skb)->frag_chain = list_skb;
  return (struct skbuff *)ERR_PTR(-ENOMEM);
}

// ---- per-segment lengths ----------------------------------------------------------------------------------

unsigned int skb_gso_seg_transport_len(const struct skbuff *skb) {
  const struct shinfo *sh = skb_shinfo(skb);
  unsigned int thlen = 0;
  // The segment's own transport header (the inner one behind a tunnel),
  // then the tunnel headers between the outer and the inner transport.
  if (sh->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) {
    u16 th = skb->encapsulated ? skb->inner_transport_off : skb->transport_off;
    thlen = (unsigned int)(skb->head[th + 12] >> 4) * 4;
  } else if (sh->gso_type & SKB_GSO_SCTP) {
    thlen = 12;
  } else if (sh->gso_type & SKB_GSO_UDP_L4) {
    thlen = 8;
  }
  if (skb->encapsulated) thlen += (unsigned int)(skb->inner_transport_off - skb->transport_off);
  return thlen + sh->gso_size;
}

namespace {

// Every segment (its headers and payload, seg_len bytes for a fixed size) fits max_len.
bool segments_fit(const struct skbuff *skb, unsigned int seg_len, unsigned int max_len) {
  const struct shinfo *sh = skb_shinfo(skb);
  if (sh->gso_size != GSO_BY_FRAGS) return seg_len <= max_len;
  // Each chained buffer's head data is one segment's payload: seg_len
  // counted the marker size in its place.
  seg_len -= GSO_BY_FRAGS;
  for (const struct skbuff *iter = sh->frag_chain; iter; iter = iter->next)
    if (seg_len + skb_headlen(iter) > max_len) return false;
  return true;
}

} // namespace

bool skb_gso_validate_network_len(const struct skbuff *skb, unsigned int mtu) {
  unsigned int hdr = (unsigned int)(skb->transport_off - skb->network_off);
  return segments_fit(skb, skb_gso_seg_transport_len(skb) + hdr, mtu);
}

bool skb_gso_validate_mac_len(const struct skbuff *skb, unsigned int len) {
  unsigned int hdr = (unsigned int)(skb->transport_off - skb->mac_off);
  return segments_fit(skb, skb_gso_seg_transport_len(skb) + hdr, len);
}
