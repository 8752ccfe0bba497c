// IPv6 fragmentation on output. A packet longer than its path MTU leaves as
// fragments: each carries a copy of the unfragmentable headers, a fragment
// header naming the protocol that followed them, and a multiple of 8 data
// bytes (the last one the rest). A packet built as a chain of buffers that
// already have fragment sizes is cut in place; any other packet is copied
// piece by piece into new buffers.
#include "net/ip6_fragment.h"
#include "net/addrconf.h"
#include "net/dst.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_sock.h"
#include "net/netdevice.h"
#include "net/nf_conntrack.h"
#include "net/route.h"
#include "net/skb_ext.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

constexpr unsigned int FRAG_HLEN = sizeof(struct ipv6_frag_header);
constexpr int RTAX_FEATURES_INDEX = 11;  // metric 12, the route's features
constexpr u32 RTAX_FEATURE_ALLFRAG = 0x8;

struct ipv6_skb_cb *cb_of(struct skbuff *skb) { return (struct ipv6_skb_cb *)skb->control_block; }

struct inet6_device *route_idev(struct route_dst *dst) {
  struct inet6_device *idev = rt6_of(dst)->idev;
  return idev ? idev : (dst->dev ? __in6_dev_get(dst->dev) : nullptr);
}

void set_payload_len(struct skbuff *skb, unsigned int len) {
  u8 *h = skb_network_header(skb);
  h[4] = (u8)(len >> 8);
  h[5] = (u8)len;
}

void write_frag_header(u8 *at, u8 nexthdr, unsigned int offset, bool more, __be32 id) {
  struct ipv6_frag_header fh;
  fh.nexthdr = nexthdr;
  fh.reserved = 0;
  fh.frag_off = __builtin_bswap16((u16)((offset & IP6_FRAG_OFFSET_MASK) | (more ? IP6_FRAG_MORE : 0)));
  fh.identification = id;
  memcpy(at, &fh, sizeof(fh));
}

} // namespace

void ip6_copy_packet_metadata(struct skbuff *to, struct skbuff *from) {
  to->pkttype = from->pkttype;
  to->priority = from->priority;
  to->protocol = from->protocol;
  skb_dst_drop(to);
  struct route_dst *dst = skb_dst(from);
  if (dst) dst_hold(dst);
  skb_dst_set(to, dst);
  to->dev = from->dev;
  to->mark = from->mark;
  to->hash = from->hash;
  to->hash_is_l4 = from->hash_is_l4;
  to->hash_is_sw = from->hash_is_sw;
  to->tc_class_index = from->tc_class_index;
  to->trace_flag = from->trace_flag;
  struct nf_conntrack *ct = skb_nfct(from);
  nf_conntrack_get(ct);
  to->conntrack = from->conntrack;
  // The extension pointer means something only while some extension is active: a fresh packet's may be stale.
  if (to->ext_active) __skb_ext_put(to->ext);
  to->ext_active = from->ext_active;
  to->ext = nullptr;
  if (from->ext_active) {
    skb_ext_get_ref(from->ext);
    to->ext = from->ext;
  }
}

void ip6_frag_init(struct skbuff *skb, unsigned int hlen, unsigned int mtu, u16 needed_tailroom, int hdr_room,
                   u8 *prevhdr, u8 nexthdr, __be32 frag_id, struct ip6_fragment_cursor *state) {
  state->prevhdr = prevhdr;
  state->nexthdr = nexthdr;
  state->frag_id = frag_id;
  state->hlen = hlen;
  state->mtu = mtu;
  state->left = skb->len - hlen;
  state->ptr = (int)hlen;
  state->hroom = hdr_room;
  state->troom = needed_tailroom;
  state->offset = 0;
}

struct skbuff *ip6_frag_next(struct skbuff *skb, struct ip6_fragment_cursor *state) {
  unsigned int len = state->left < state->mtu ? state->left : state->mtu;
  if (len < state->left) len &= ~7u;
  unsigned int hlen = state->hlen;
  struct skbuff *frag = alloc_skb(len + hlen + FRAG_HLEN + (unsigned int)state->hroom + state->troom, GFP_ATOMIC);
  if (!frag) return (struct skbuff *)ERR_PTR(-ENOMEM);
  ip6_copy_packet_metadata(frag, skb);
  skb_reserve(frag, state->hroom);
  skb_put(frag, len + hlen + FRAG_HLEN);
  skb_reset_network_header(frag);
  frag->transport_off = (u16)(frag->network_off + hlen + FRAG_HLEN);
  if (skb->sk) skb_set_owner_w(frag, skb->sk);
  u8 *nh = skb_network_header(frag);
  memcpy(nh, skb_network_header(skb), hlen);
  // The copy of the byte that named the next header now names the fragment header.
  nh[state->prevhdr - skb_network_header(skb)] = NEXTHDR_FRAGMENT;
  state->left -= len;
  write_frag_header(nh + hlen, state->nexthdr, (unsigned int)state->offset, state->left > 0, state->frag_id);
  if (skb_copy_bits(skb, state->ptr, nh + hlen + FRAG_HLEN, (int)len)) BUG();
  set_payload_len(frag, frag->len - 40);
  memcpy(frag->control_block, skb->control_block, sizeof(struct ipv6_skb_cb));
  state->ptr += (int)len;
  state->offset += (int)len;
  return frag;
}

int ip6_fraglist_init(struct skbuff *skb, unsigned int hlen, u8 *prevhdr, u8 nexthdr, __be32 frag_id,
                      struct ip6_fraglist_cursor *iter) {
  *prevhdr = NEXTHDR_FRAGMENT;
  iter->tmp_hdr = (u8 *)kmalloc(hlen, GFP_ATOMIC);
  if (!iter->tmp_hdr) return -ENOMEM;
  memcpy(iter->tmp_hdr, skb_network_header(skb), hlen);
  iter->frag = skb_chain_first(skb);
  skb_shinfo(skb)->frag_chain = nullptr;
  // The head keeps only its own bytes (linear part and page fragments).
  unsigned int chained = 0;
  for (struct skbuff *f = iter->frag; f; f = f->next) chained += f->len;
  skb->len -= chained;
  skb->paged_len -= chained;
  iter->offset = 0;
  iter->hlen = hlen;
  iter->frag_id = frag_id;
  iter->nexthdr = nexthdr;
  __skb_pull(skb, hlen);
  u8 *fh = __skb_push(skb, FRAG_HLEN);
  __skb_push(skb, hlen);
  skb_reset_network_header(skb);
  memcpy(skb_network_header(skb), iter->tmp_hdr, hlen);
  write_frag_header(fh, nexthdr, 0, true, frag_id);
  set_payload_len(skb, skb->len - 40);
  return 0;
}

void ip6_fraglist_prepare(struct skbuff *skb, struct ip6_fraglist_cursor *iter) {
  struct skbuff *frag = iter->frag;
  unsigned int hlen = iter->hlen;
  frag->ip_summed = CHECKSUM_NONE;
  skb_reset_transport_header(frag);
  u8 *fh = __skb_push(frag, FRAG_HLEN);
  __skb_push(frag, hlen);
  skb_reset_network_header(frag);
  memcpy(skb_network_header(frag), iter->tmp_hdr, hlen);
  iter->offset += (int)(skb->len - hlen - FRAG_HLEN);
  write_frag_header(fh, iter->nexthdr, (unsigned int)iter->offset, frag->next != nullptr, iter->frag_id);
  set_payload_len(frag, frag->len - 40);
  memcpy(frag->control_block, skb->control_block, sizeof(struct ipv6_skb_cb));
  ip6_copy_packet_metadata(frag, skb);
}

int ip6_fragment_packet(struct net_namespace *net, struct sock *sk, struct skbuff *skb, ip6_frag_output_fn output) {
  struct route_dst *dst = skb_dst(skb);
  struct inet6_device *idev = route_idev(dst);
  const struct in6_addr *daddr = (const struct in6_addr *)(skb_network_header(skb) + 24);
  const struct in6_addr *saddr = (const struct in6_addr *)(skb_network_header(skb) + 8);
  u8 *prevhdr;
  int err = ip6_find_1stfragopt(skb, &prevhdr);
  unsigned int hlen, mtu;
  u8 nexthdr;
  u64 tstamp = skb->timestamp;
  __be32 frag_id;
  int hroom;
  if (err < 0) goto fail;
  hlen = (unsigned int)err;
  nexthdr = *prevhdr;
  mtu = ip6_packet_mtu(skb);
  {
    u16 frag_max = cb_of(skb)->frag_max_size;
    if ((!skb->local_frag_ok && skb->len > mtu) || (frag_max && frag_max > mtu)) goto too_big;
    if (frag_max) mtu = frag_max < IPV6_MIN_MTU ? IPV6_MIN_MTU : frag_max;
  }
  if (skb->sk && sk_fullsock(skb->sk) && inet6_sk(skb->sk)) {
    u32 fs = inet6_sk(skb->sk)->frag_limit;
    if (fs && fs < mtu) mtu = fs;
  }
  if (mtu < hlen + FRAG_HLEN + 8) goto too_big;
  mtu -= hlen + FRAG_HLEN;
  frag_id = ipv6_select_ident(net, daddr, saddr);
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    err = skb_checksum_help(skb);
    if (err) goto fail;
  }
  hroom = (int)ip6_link_reserve(dst->dev);

  if (skb_has_chain(skb)) {
    unsigned int own = skb->len;
    for (struct skbuff *f = skb_chain_first(skb); f; f = f->next) own -= f->len;
    bool ok = own >= hlen && own - hlen <= mtu && !((own - hlen) & 7) && !skb_cloned(skb) &&
              skb_headroom(skb) >= (unsigned int)hroom + FRAG_HLEN;
    struct skbuff *stop = nullptr;
    for (struct skbuff *f = skb_chain_first(skb); ok && f; f = f->next) {
      if (f->len > mtu || ((f->len & 7) && f->next) || skb_headroom(f) < hlen + (unsigned int)hroom + FRAG_HLEN ||
          skb_shared(f) || f->sk) {
        ok = false;
        stop = f;
        break;
      }
      if (skb->sk) {
        f->sk = skb->sk;
        f->destructor = sock_wfree;
      }
      skb->true_size -= f->true_size;
    }
    if (!ok) {
      // Undo the charges moved so far and copy instead.
      for (struct skbuff *f = skb_chain_first(skb); stop && f != stop; f = f->next) {
        f->sk = nullptr;
        f->destructor = nullptr;
        skb->true_size += f->true_size;
      }
    } else {
      struct ip6_fraglist_cursor iter;
      err = ip6_fraglist_init(skb, hlen, prevhdr, nexthdr, frag_id, &iter);
      if (err) goto fail;
      for (;;) {
        if (iter.frag) ip6_fraglist_prepare(skb, &iter);
        skb->timestamp = tstamp;
        err = output(net, sk, skb);
        if (!err) ip6_stats_inc(net, idev, IP6_MIB_FRAGCREATES);
        if (err || !iter.frag) break;
        skb = iter.frag;
        iter.frag = skb->next;
        skb->next = nullptr;
      }
      kfree(iter.tmp_hdr);
      if (!err) {
        ip6_stats_inc(net, idev, IP6_MIB_FRAGOKS);
        return 0;
      }
      kfree_skb_list(iter.frag);
      ip6_stats_inc(net, idev, IP6_MIB_FRAGFAILS);
      return err;
    }
  }

  {
    struct ip6_fragment_cursor state;
    ip6_frag_init(skb, hlen, mtu, dst->dev->needed_tailroom, hroom, prevhdr, nexthdr, frag_id, &state);
    while (state.left > 0) {
      struct skbuff *frag = ip6_frag_next(skb, &state);
      if (IS_ERR(frag)) {
        err = (int)PTR_ERR(frag);
        goto fail;
      }
      frag->timestamp = tstamp;
      err = output(net, sk, frag);
      if (err) goto fail;
      ip6_stats_inc(net, idev, IP6_MIB_FRAGCREATES);
    }
    ip6_stats_inc(net, idev, IP6_MIB_FRAGOKS);
    kfree_skb(skb);
    return 0;
  }

too_big:
  if (skb->sk && sk_fullsock(skb->sk) && (dst_metrics_ptr(dst)[RTAX_FEATURES_INDEX] & RTAX_FEATURE_ALLFRAG))
    skb->sk->route_caps &= ~NETIF_F_GSO_MASK;
  skb->dev = dst->dev;
  icmp6_send(skb, 2, 0, mtu, nullptr, nullptr);
  err = -EMSGSIZE;
fail:
  ip6_stats_inc(net, idev, IP6_MIB_FRAGFAILS);
  kfree_skb(skb);
  return err;
}
