// UDP offloads for IPv4: receive coalescing of datagrams of one flow for
// sockets that asked for it (option 104) or devices that chain whole
// packets, the hand-over of tunnel packets to their socket's coalescing,
// and splitting large UDP packets into datagrams (or IP fragments for the
// old fragmentation offload) when the device cannot.
#include "net/gro.h"
#include "net/gso.h"
#include "net/inet_sock.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/ipv6.h"
#include "net/route.h"
#include "net/skb_ext.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "net/udp.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"

namespace {

constexpr unsigned int UDP_HLEN = sizeof(struct udp_header);
constexpr u8 MAX_CSUM_LEVEL = 3;

u16 be16(__be16 v) { return __builtin_bswap16(v); }
__be16 to_be16(u16 v) { return __builtin_bswap16(v); }

// Ones'-complement 16-bit arithmetic on checksum fields.
__sum16 csum16_add(__sum16 a, __be16 b) {
  u32 s = (u32)a + (u32)b;
  return (__sum16)((s & 0xffff) + (s >> 16));
}
__sum16 csum16_sub(__sum16 a, __be16 b) { return csum16_add(a, (__be16)~b); }
// A complemented checksum field after one covered 16-bit word changed from `from` to `to`.
__sum16 csum16_replace(__sum16 check, __be16 from, __be16 to) { return csum16_add(csum16_sub(check, to), from); }

bool ports_equal(const struct udp_header *a, const struct udp_header *b) {
  return a->source == b->source && a->dest == b->dest;
}

// The IPv4 header of a packet inside coalescing, in the fragment when the head holds none.
const struct ipv4_header *gro_ip_header(struct skbuff *skb) { return (const struct ipv4_header *)gro_network_header(skb); }

void flush_packet(struct skbuff *skb) { gro_cb_of(skb)->no_merge |= 1; }

struct skbuff *udp_gro_segment_receive(struct list_head *head, struct skbuff *skb, const struct udp_header *uh) {
  struct gro_cb *cb = gro_cb_of(skb);
  unsigned int ulen = be16(uh->len);
  int off = cb->parse_off;
  // Segmenting a coalesced packet needs checksums: zero-checksum datagrams stay apart.
  if (!uh->check || ulen <= UDP_HLEN || ulen != skb->len - (u32)off) {
    flush_packet(skb);
    return nullptr;
  }
  skb_set_transport_header(skb, off);
  gro_pull(skb, uh, UDP_HLEN);
  struct skbuff *p;
  list_for_each_entry(p, head, list_link) {
    struct gro_cb *pcb = gro_cb_of(p);
    if (!pcb->maybe_same_flow) continue;
    const struct udp_header *uh2 = (const struct udp_header *)(p->data + off);
    if (!ports_equal(uh, uh2)) {
      pcb->maybe_same_flow = 0;
      continue;
    }
    if (pcb->chain_merge != cb->chain_merge) {
      flush_packet(skb);
      return p;
    }
    unsigned int seg = be16(uh2->len);
    // A longer datagram cannot follow, nor one whose IP header differs in
    // TOS, TTL or DF (marked by the IPv4 layer): the held packet goes out
    // as it is, so no datagram is delivered with another's header.
    if (ulen > seg || pcb->no_merge) return p;
    int ret;
    if (cb->chain_merge) {
      if (!pskb_may_pull(skb, (unsigned int)cb->parse_off) || skb->ip_summed != p->ip_summed ||
          skb->csum_level != p->csum_level) {
        flush_packet(skb);
        return nullptr;
      }
      ret = skb_gro_chain(p, skb);
    } else {
      ret = skb_gro_merge(p, skb);
    }
    // A shorter datagram ends the train; so does the 64th.
    if (ret || ulen != seg || pcb->seg_count >= UDP_GRO_MAX_SEGS) return p;
    return nullptr;
  }
  return nullptr;
}

} // namespace

struct skbuff *udp_gro_receive(struct list_head *head, struct skbuff *skb, struct udp_header *uh, struct sock *sk) {
  struct gro_cb *cb = gro_cb_of(skb);
  struct skbuff *pp = nullptr;
  struct udp_sock *up = sk ? udp_sk(sk) : nullptr;
  bool flush = true;
  if (skb->dev->features & NETIF_F_GRO_FRAGLIST) cb->chain_merge = (up && up->coalescing_enabled) ? 0 : 1;
  if ((up && up->coalescing_enabled) || cb->chain_merge) {
    // The nesting count reaching the limit flushes instead of nesting once more.
    if (cb->gro_depth + 1u >= GRO_DEPTH_LIMIT) {
      cb->gro_depth = GRO_DEPTH_LIMIT;
      flush_packet(skb);
      return nullptr;
    }
    cb->gro_depth++;
    return udp_gro_segment_receive(head, skb, uh);
  }
  if (!up || cb->encap_seen || (skb->ip_summed != CHECKSUM_PARTIAL && !cb->csum_units && !cb->csum_ok) ||
      !up->gro_receive_hook)
    goto out;
  cb->encap_seen = 1;
  {
    int off = cb->parse_off;
    struct skbuff *p;
    list_for_each_entry(p, head, list_link) {
      struct gro_cb *pcb = gro_cb_of(p);
      if (!pcb->maybe_same_flow) continue;
      const struct udp_header *uh2 = (const struct udp_header *)(p->data + off);
      if (!ports_equal(uh, uh2) || !uh->check != !uh2->check) pcb->maybe_same_flow = 0;
    }
    skb_set_transport_header(skb, off);
  }
  gro_pull(skb, uh, UDP_HLEN);
  if (cb->gro_depth + 1u >= GRO_DEPTH_LIMIT) {
    cb->gro_depth = GRO_DEPTH_LIMIT;
    goto out;
  }
  cb->gro_depth++;
  pp = up->gro_receive_hook(sk, head, skb);
  flush = false;
out:
  if (flush && !(IS_ERR(pp) && PTR_ERR(pp) == -EINPROGRESS)) flush_packet(skb);
  return pp;
}

struct udp_header *udp_gro_checksum_verified(struct skbuff *skb, __wsum pseudo) {
  struct gro_cb *cb = gro_cb_of(skb);
  bool good;
  if (cb->csum_units) {
    cb->csum_units--;
    good = true;
  } else if (cb->csum_ok) {
    good = !csum_fold(csum_add(cb->gro_csum, pseudo));
  } else {
    cb->gro_csum = pseudo;
    good = !__skb_gro_checksum_complete(skb);
  }
  if (!good) {
    flush_packet(skb);
    return nullptr;
  }
  // Verified without a sum: layers inside may still use one.
  if (!cb->csum_units && !cb->csum_ok) {
    cb->gro_csum = ~pseudo;
    cb->csum_ok = 1;
  }
  auto *uh = (struct udp_header *)gro_header(skb, UDP_HLEN);
  if (!uh) {
    flush_packet(skb);
    return nullptr;
  }
  return uh;
}

struct skbuff *udp4_gro_receive_entry(struct list_head *head, struct skbuff *skb) {
  struct gro_cb *cb = gro_cb_of(skb);
  struct udp_header *uh = (struct udp_header *)gro_header(skb, UDP_HLEN);
  if (!uh) {
    flush_packet(skb);
    return nullptr;
  }
  if (!cb->no_merge && uh->check) {
    const struct ipv4_header *iph = gro_ip_header(skb);
    u32 ulen = skb->len - (u32)cb->parse_off;
    __wsum pseudo = csum_tcpudp_nofold(iph->saddr, iph->daddr, ulen, IPPROTO_UDP_NUM, 0);
    uh = udp_gro_checksum_verified(skb, pseudo);
    if (!uh) return nullptr;
  }
  cb->over_ipv6 = 0;
  // The receiving socket by the packet's input interface: a frame straight
  // from a driver has none yet (delivery sets it), so a socket bound to a
  // device is not offered it.  The IPv4 header is read where coalescing
  // keeps it, and no L3 master has taken the packet yet (the control block
  // is the coalescing area, not the IP control block).
  struct sock *sk = udp_encap_needed() ? udp4_lib_lookup_skb_at(skb, gro_ip_header(skb), uh->source, uh->dest, 0)
                                       : nullptr;
  return udp_gro_receive(head, skb, uh, sk);
}

int udp_gro_complete(struct skbuff *skb, int nhoff, struct sock *(*lookup)(struct skbuff *, __be16, __be16)) {
  struct udp_header *uh = (struct udp_header *)(skb->data + nhoff);
  struct shinfo *sh = skb_shinfo(skb);
  int err = 0;
  uh->len = to_be16((u16)(skb->len - (u32)nhoff));
  struct sock *sk = lookup ? lookup(skb, uh->source, uh->dest) : nullptr;
  if (sk && udp_sk(sk)->gro_complete_hook) {
    sh->gso_type = uh->check ? SKB_GSO_UDP_TUNNEL_CSUM : SKB_GSO_UDP_TUNNEL;
    skb->encapsulated = 1;
    err = udp_sk(sk)->gro_complete_hook(sk, skb, nhoff + (int)UDP_HLEN);
  } else {
    skb->csum_begin_off = (u16)((u8 *)uh - skb->head);
    skb->csum_field_off = 6;
    skb->ip_summed = CHECKSUM_PARTIAL;
    sh->gso_segs = gro_cb_of(skb)->seg_count;
    sh->gso_type |= SKB_GSO_UDP_L4;
    if (skb->encapsulated) skb->inner_transport_off = skb->transport_off;
  }
  if (gro_cb_of(skb)->remcsum_start) sh->gso_type |= SKB_GSO_TUNNEL_REMCSUM;
  return err;
}

namespace {

// The receiving lookup again, on the held packet whose headers are in its head now.
struct sock *udp4_complete_lookup(struct skbuff *skb, __be16 sport, __be16 dport) {
  return udp4_lib_lookup_skb_at(skb, ip_hdr(skb), sport, dport, 0);
}

} // namespace

int udp4_gro_complete_entry(struct skbuff *skb, int nhoff) {
  struct gro_cb *cb = gro_cb_of(skb);
  struct udp_header *uh = (struct udp_header *)(skb->data + nhoff);
  const struct ipv4_header *iph = ip_hdr(skb);
  if (cb->chain_merge) {
    uh->len = to_be16((u16)(skb->len - (u32)nhoff));
    skb_shinfo(skb)->gso_type |= SKB_GSO_FRAGLIST | SKB_GSO_UDP_L4;
    skb_shinfo(skb)->gso_segs = cb->seg_count;
    if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
      if (skb->csum_level < MAX_CSUM_LEVEL) skb->csum_level++;
    } else {
      skb->ip_summed = CHECKSUM_UNNECESSARY;
      skb->csum_level = 0;
    }
    return 0;
  }
  if (uh->check)
    uh->check = (__sum16)~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - (u32)nhoff, IPPROTO_UDP_NUM, 0);
  return udp_gro_complete(skb, nhoff, udp4_complete_lookup);
}

// ---- segmentation ---------------------------------------------------------------------------------------------

namespace {

// The full checksum of one segment whose field holds the pseudo-header sum.
void segment_csum(struct skbuff *seg, struct udp_header *uh, __sum16 pseudo) {
  uh->check = pseudo;
  if (seg->ip_summed == CHECKSUM_PARTIAL) {
    seg->csum_begin_off = (u16)((u8 *)uh - seg->head);
    seg->csum_field_off = 6;
    return;
  }
  int off = (int)((u8 *)uh - seg->data);
  __sum16 sum = csum_fold(skb_checksum(seg, off, (int)seg->len - off, 0));
  uh->check = sum ? sum : (__sum16)0xffff;
}

// Rewrites a 4-byte address in a header and fixes the checksums that cover it.
void rewrite_addr(__be32 *field, __be32 to, __sum16 *ipsum, __sum16 *l4sum) {
  __be32 from = *field;
  if (from == to) return;
  u16 f[2], t[2];
  memcpy(f, &from, 4);
  memcpy(t, &to, 4);
  // A zero field means no checksum: it stays zero.
  bool l4 = l4sum && *l4sum;
  for (int i = 0; i < 2; i++) {
    *ipsum = csum16_replace(*ipsum, f[i], t[i]);
    if (l4) *l4sum = csum16_replace(*l4sum, f[i], t[i]);
  }
  if (l4 && !*l4sum) *l4sum = (__sum16)0xffff;
  *field = to;
}

// The IPv6 form: no header checksum, only the UDP one (when present) follows the address.
void rewrite_addr6(u8 *field, const u8 *to, __sum16 *l4sum) {
  if (!memcmp(field, to, 16)) return;
  bool l4 = *l4sum != 0;
  for (int i = 0; l4 && i < 16; i += 2) {
    __be16 f, t;
    memcpy(&f, field + i, 2);
    memcpy(&t, to + i, 2);
    *l4sum = csum16_replace(*l4sum, f, t);
  }
  if (l4 && !*l4sum) *l4sum = (__sum16)0xffff;
  memcpy(field, to, 16);
}

void rewrite_port(__be16 *field, __be16 to, __sum16 *l4sum) {
  if (*field == to) return;
  if (*l4sum) {
    *l4sum = csum16_replace(*l4sum, *field, to);
    if (!*l4sum) *l4sum = (__sum16)0xffff;
  }
  *field = to;
}

struct skbuff *udp_gso_fraglist_segment(struct skbuff *skb, u64 features, bool ipv6) {
  unsigned int mss = skb_shinfo(skb)->gso_size;
  struct skbuff *segs = skb_segment_list(skb, features, (unsigned int)(skb->network_off - skb->mac_off));
  if (IS_ERR(segs)) return segs;
  struct udp_header *uh0 = udp_hdr(segs);
  uh0->len = to_be16((u16)(UDP_HLEN + mss));
  // Translated after coalescing: every segment gets the first one's addresses and ports back.
  if (ipv6) {
    const u8 *h0 = skb_network_header(segs);
    for (struct skbuff *seg = segs->next; seg; seg = seg->next) {
      struct udp_header *uh = udp_hdr(seg);
      u8 *h = skb_network_header(seg);
      // A forwarded chain had only its head's hop limit lowered.
      h[7] = h0[7];
      // Source and destination lie together at offset 8 of the fixed header.
      if (!memcmp(h + 8, h0 + 8, 32) && ports_equal(uh, uh0)) continue;
      rewrite_addr6(h + 8, h0 + 8, &uh->check);
      rewrite_addr6(h + 24, h0 + 24, &uh->check);
      rewrite_port(&uh->source, uh0->source, &uh->check);
      rewrite_port(&uh->dest, uh0->dest, &uh->check);
    }
    return segs;
  }
  struct ipv4_header *ip0 = ip_hdr(segs);
  for (struct skbuff *seg = segs->next; seg; seg = seg->next) {
    struct udp_header *uh = udp_hdr(seg);
    struct ipv4_header *iph = ip_hdr(seg);
    // A forwarded chain had only its head's time to live lowered.
    if (iph->ttl != ip0->ttl) {
      u16 from, to;
      memcpy(&from, &iph->ttl, 2);
      iph->ttl = ip0->ttl;
      memcpy(&to, &iph->ttl, 2);
      iph->check = csum16_replace(iph->check, from, to);
    }
    if (iph->saddr == ip0->saddr && iph->daddr == ip0->daddr && ports_equal(uh, uh0)) continue;
    rewrite_addr(&iph->saddr, ip0->saddr, &iph->check, &uh->check);
    rewrite_addr(&iph->daddr, ip0->daddr, &iph->check, &uh->check);
    rewrite_port(&uh->source, uh0->source, &uh->check);
    rewrite_port(&uh->dest, uh0->dest, &uh->check);
  }
  return segs;
}

} // namespace

struct skbuff *__udp_gso_segment(struct skbuff *gso_skb, u64 features, bool ipv6) {
  struct shinfo *gsh = skb_shinfo(gso_skb);
  if (gsh->gso_type & SKB_GSO_FRAGLIST) return udp_gso_fraglist_segment(gso_skb, features, ipv6);
  struct sock *sk = gso_skb->sk;
  unsigned int mss = gsh->gso_size;
  if (gso_skb->len <= UDP_HLEN + mss) return (struct skbuff *)ERR_PTR(-EINVAL);
  skb_pull(gso_skb, UDP_HLEN);
  // Segmentation must not move the socket's charge; it is settled below.
  bool copy_dtor = gso_skb->destructor == sock_wfree;
  if (copy_dtor) gso_skb->destructor = nullptr;
  struct skbuff *segs = skb_segment(gso_skb, features);
  if (IS_ERR_OR_NULL(segs)) {
    if (copy_dtor) gso_skb->destructor = sock_wfree;
    return segs;
  }
  if (skb_shinfo(segs)->gso_size) mss *= skb_shinfo(segs)->gso_segs;
  skb_shinfo(segs)->tx_ts_key = gsh->tx_ts_key;
  skb_shinfo(segs)->txflags |= (u8)(gsh->txflags & SKBTX_ANY_TSTAMP);

  struct skbuff *seg = segs;
  struct udp_header *uh = udp_hdr(seg);
  __be16 newlen = to_be16((u16)(UDP_HLEN + mss));
  __sum16 check = csum16_add(csum16_sub(uh->check, uh->len), newlen);
  u32 sum_truesize = 0;
  for (;;) {
    if (copy_dtor) {
      seg->destructor = sock_wfree;
      seg->sk = sk;
      sum_truesize += seg->true_size;
    }
    if (!seg->next) break;
    uh->len = newlen;
    segment_csum(seg, uh, check);
    seg = seg->next;
    uh = udp_hdr(seg);
  }
  // The last segment carries what is left.
  newlen = to_be16((u16)(seg->len - (u32)(skb_transport_header(seg) - seg->data)));
  check = csum16_add(csum16_sub(uh->check, uh->len), newlen);
  uh->len = newlen;
  segment_csum(seg, uh, check);
  if (copy_dtor) {
    int delta = (int)sum_truesize - (int)gso_skb->true_size;
    if (delta >= 0)
      refcount_add(delta, &sk->send_mem);
    else
      WARN_ON_ONCE(refcount_sub_and_test(-delta, &sk->send_mem));
  }
  return segs;
}

struct skbuff *skb_udp_tunnel_segment(struct skbuff *skb, u64 features, bool ipv6) {
  struct skbuff *(*inner_segment)(struct skbuff *, u64);
  if (skb->inner_proto_is_ip) {
    // The inner protocol field holds the IP protocol number then.
    const struct net_offload *const *table = ipv6 ? ipv6_offload_table : inet_offloads;
    const struct net_offload *ops = READ_ONCE(table[(u8)skb->inner_proto]);
    if (!ops || !ops->gso_segment) return (struct skbuff *)ERR_PTR(-EINVAL);
    inner_segment = ops->gso_segment;
  } else if (skb->inner_proto == eth_proto(ETH_P_TEB)) {
    inner_segment = skb_mac_gso_segment;
  } else {
    return (struct skbuff *)ERR_PTR(-EINVAL);
  }
  struct shinfo *sh = skb_shinfo(skb);
  int tnl_hlen = (int)skb->inner_mac_off - (int)skb->transport_off;
  u16 mac_off = skb->mac_off, net_off = skb->network_off, mac_len = skb->link_hdr_len;
  __be16 protocol = skb->protocol;
  int outer_hlen = (int)skb->inner_mac_off - (int)mac_off;
  int udp_from_mac = (int)skb->transport_off - (int)mac_off, net_from_mac = (int)net_off - (int)mac_off;
  bool partial = (sh->gso_type & SKB_GSO_PARTIAL) != 0;
  if (tnl_hlen < (int)UDP_HLEN || !pskb_may_pull(skb, (unsigned int)(skb->transport_off - skb_headroom(skb)) + (unsigned int)tnl_hlen))
    return (struct skbuff *)ERR_PTR(-EINVAL);
  struct udp_header *ouh = udp_hdr(skb);
  u32 oldlen = partial ? be16(ouh->len) : skb->len - (u32)(skb->transport_off - skb_headroom(skb));
  // The outer sum without the old length, the new one is added per segment.
  __wsum partial_sum = csum_sub(csum_unfold(ouh->check), (__wsum)__builtin_bswap32(oldlen));
  __skb_pull(skb, (unsigned int)(skb->inner_mac_off - skb_headroom(skb)));
  skb->encapsulated = 0;
  skb->mac_off = skb->inner_mac_off;
  skb->network_off = skb->inner_network_off;
  skb->transport_off = skb->inner_transport_off;
  skb->link_hdr_len = (u16)(skb->inner_network_off - skb->inner_mac_off);
  skb->protocol = skb->inner_proto;
  bool need_csum = (sh->gso_type & SKB_GSO_UDP_TUNNEL_CSUM) != 0;
  bool remcsum = (sh->gso_type & SKB_GSO_TUNNEL_REMCSUM) != 0;
  struct net_device *dev = skb->dev;
  netdev_features_t csum_feat = ipv6 ? NETIF_F_IPV6_CSUM : NETIF_F_IP_CSUM;
  bool offload_csum = need_csum && !skb_ext_find(skb, SKB_EXT_SEC_PATH) && (dev->features & (NETIF_F_HW_CSUM | csum_feat));
  netdev_features_t inner_features = features & dev->encap_features;
  if (need_csum) inner_features &= ~NETIF_F_SCTP_CRC;
  if (remcsum) {
    inner_features &= ~NETIF_F_CSUM_MASK;
    if (!need_csum || offload_csum) inner_features |= NETIF_F_HW_CSUM;
  }
  struct skbuff *segs = inner_segment(skb, inner_features);
  if (IS_ERR_OR_NULL(segs)) {
    skb->encapsulated = 1;
    skb->mac_off = mac_off;
    skb->network_off = net_off;
    skb->transport_off = (u16)(mac_off + udp_from_mac);
    skb->link_hdr_len = mac_len;
    skb->protocol = protocol;
    __skb_push(skb, (unsigned int)(skb_headroom(skb) - mac_off));
    return segs;
  }
  for (struct skbuff *seg = segs; seg; seg = seg->next) {
    if (remcsum) seg->ip_summed = CHECKSUM_NONE;
    bool seg_partial = seg->ip_summed == CHECKSUM_PARTIAL;
    if (seg_partial) {
      seg->inner_mac_off = (u16)skb_headroom(seg);
      seg->inner_network_off = seg->network_off;
      seg->inner_transport_off = seg->transport_off;
      seg->encapsulated = 1;
    }
    seg->link_hdr_len = mac_len;
    seg->protocol = protocol;
    __skb_push(seg, (unsigned int)outer_hlen);
    skb_reset_mac_header(seg);
    seg->network_off = (u16)(seg->mac_off + net_from_mac);
    seg->transport_off = (u16)(seg->mac_off + udp_from_mac);
    struct udp_header *uh = udp_hdr(seg);
    u32 len;
    if (skb_shinfo(seg)->gso_size && partial)
      len = skb_shinfo(seg)->gso_size + (u32)(seg->len - (u32)(seg->transport_off - skb_headroom(seg))) -
            (seg->len - (u32)(seg->inner_transport_off - skb_headroom(seg)));
    else
      len = seg->len - (u32)(seg->transport_off - skb_headroom(seg));
    uh->len = to_be16((u16)len);
    if (!need_csum) continue;
    uh->check = (__sum16)~csum_fold(csum_add(partial_sum, (__wsum)__builtin_bswap32(len)));
    if (seg->encapsulated || !offload_csum) {
      int off = (int)((u8 *)uh - seg->data);
      __sum16 sum = csum_fold(skb_checksum(seg, off, (int)len, 0));
      uh->check = sum ? sum : (__sum16)0xffff;
    } else {
      seg->csum_begin_off = (u16)((u8 *)uh - seg->head);
      seg->csum_field_off = 6;
      seg->ip_summed = CHECKSUM_PARTIAL;
    }
  }
  return segs;
}

struct skbuff *udp4_segment(struct skbuff *skb, u64 features) {
  u32 gso_type = skb_shinfo(skb)->gso_type;
  if (skb->encapsulated && (gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
    return skb_udp_tunnel_segment(skb, features, false);
  if (!(gso_type & (SKB_GSO_UDP | SKB_GSO_UDP_L4))) return (struct skbuff *)ERR_PTR(-EINVAL);
  if (!pskb_may_pull(skb, UDP_HLEN)) return (struct skbuff *)ERR_PTR(-EINVAL);
  if (gso_type & SKB_GSO_UDP_L4) return __udp_gso_segment(skb, features, false);
  // Old-style fragmentation offload: one datagram split into IP fragments.
  unsigned int mss = skb_shinfo(skb)->gso_size;
  if (skb->len <= mss) return (struct skbuff *)ERR_PTR(-EINVAL);
  struct udp_header *uh = udp_hdr(skb);
  const struct ipv4_header *iph = ip_hdr(skb);
  int off = (int)((u8 *)uh - skb->data);
  uh->check = 0;
  __wsum csum = skb_checksum(skb, off, (int)skb->len - off, 0);
  uh->check = csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - (u32)off, IPPROTO_UDP_NUM, csum);
  if (!uh->check) uh->check = (__sum16)0xffff;
  // The fragments need no checksum work (only the first holds the UDP
  // header); the large packet keeps its own state for its caller.
  u8 summed = skb->ip_summed;
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  if (!skb->encapsulated || !(gso_type & SKB_GSO_UDP_TUNNEL_CSUM)) features |= NETIF_F_HW_CSUM;
  struct skbuff *segs = skb_segment(skb, features);
  skb->ip_summed = summed;
  return segs;
}

namespace {

const struct net_offload udpv4_offload = {udp4_segment, udp4_gro_receive_entry, udp4_gro_complete_entry, 0};

} // namespace

int udpv4_offload_init(void) { return inet_add_offload(&udpv4_offload, IPPROTO_UDP_NUM); }
