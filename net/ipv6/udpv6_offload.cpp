// UDP over IPv6's offloads: the IPv6 pseudo-header around UDP's shared
// layer-4 and tunnel segmentation and its receive coalescing.
#include "ip6_offload.h"
#include "net/checksum.h"
#include "net/gro.h"
#include "net/gso.h"
#include "net/inet_sock.h"
#include "net/ipv6.h"
#include "net/netdevice.h"
#include "net/udp.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"

namespace {

constexpr unsigned int UDP_HLEN = 8, FRAG_HLEN = 8;
constexpr u8 MAX_CSUM_LEVEL = 3;

const u8 *saddr_of(const struct skbuff *skb) { return skb_network_header(skb) + 8; }
const u8 *daddr_of(const struct skbuff *skb) { return skb_network_header(skb) + 24; }

void flush_packet(struct skbuff *skb) { gro_cb_of(skb)->no_merge |= 1; }

struct sock *udp6_lookup_for(struct skbuff *skb, __be16 sport, __be16 dport) {
  return ipv6_bpf_stub->udp6_lib_lookup(dev_net(skb->dev), (const struct in6_addr *)saddr_of(skb), sport,
                                        (const struct in6_addr *)daddr_of(skb), dport, skb->dev->ifindex, 0, nullptr,
                                        nullptr);
}

} // namespace

struct skbuff *udp6_offload_segment(struct skbuff *skb, u64 features) {
  u32 gso_type = skb_shinfo(skb)->gso_type;
  if (skb->len <= skb_shinfo(skb)->gso_size) return (struct skbuff *)ERR_PTR(-EINVAL);
  if (skb->encapsulated && (gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
    return skb_udp_tunnel_segment(skb, features, true);
  if (!(gso_type & (SKB_GSO_UDP | SKB_GSO_UDP_L4))) return (struct skbuff *)ERR_PTR(-EINVAL);
  if (!pskb_may_pull(skb, UDP_HLEN)) return (struct skbuff *)ERR_PTR(-EINVAL);
  if (gso_type & SKB_GSO_UDP_L4) return __udp_gso_segment(skb, features, true);
  // Fragmentation in software: the checksum over the whole datagram goes in
  // now (only the first fragment carries the UDP header), then a fragment
  // header is put in front of the data; ipv6_offload_segment fills each
  // fragment's offset.
  struct udp_header *uh = udp_hdr(skb);
  unsigned int ulen = skb->len;
  uh->check = 0;
  __wsum csum = skb_checksum(skb, 0, (int)ulen, 0);
  uh->check = csum_ipv6_magic(saddr_of(skb), daddr_of(skb), ulen, IPPROTO_UDP_NUM, csum);
  if (!uh->check) uh->check = (__sum16)0xffff;
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  if (!skb->encapsulated || !(gso_type & SKB_GSO_UDP_TUNNEL_CSUM)) features |= NETIF_F_HW_CSUM;
  // The frame starts where segmentation began, tunnel headers included
  // (skb_segment repeats them from there): room for the fragment header
  // goes in front of that start, and the start moves with what is moved.
  struct skb_gso_cb *gso_cb = skb_gso_cb_of(skb);
  unsigned int tnl_hlen = (unsigned int)skb_tnl_header_len(skb);
  if (skb->mac_off < tnl_hlen + FRAG_HLEN) {
    unsigned int old_headroom = skb_headroom(skb);
    if (pskb_expand_head(skb, (int)(tnl_hlen + FRAG_HLEN), 0, GFP_ATOMIC)) return (struct skbuff *)ERR_PTR(-EINVAL);
    gso_cb->mac_offset += (int)(skb_headroom(skb) - old_headroom);
  }
  u8 *prevhdr;
  int unfrag_ip6hlen = ip6_find_1stfragopt(skb, &prevhdr);
  if (unfrag_ip6hlen < 0) return (struct skbuff *)ERR_PTR(unfrag_ip6hlen);
  u8 nexthdr = *prevhdr;
  *prevhdr = NEXTHDR_FRAGMENT;
  u8 *packet_start = skb->head + gso_cb->mac_offset;
  unsigned int unfrag_len =
      (unsigned int)(skb_network_header(skb) - skb_mac_header(skb)) + (unsigned int)unfrag_ip6hlen + tnl_hlen;
  memmove(packet_start - FRAG_HLEN, packet_start, unfrag_len);
  gso_cb->mac_offset -= (int)FRAG_HLEN;
  skb->mac_off = (u16)(skb->mac_off - FRAG_HLEN);
  skb->network_off = (u16)(skb->network_off - FRAG_HLEN);
  u8 *fh = skb_network_header(skb) + unfrag_ip6hlen;
  fh[0] = nexthdr;
  fh[1] = 0;
  fh[2] = fh[3] = 0;
  __be32 ident = ipv6_proxy_select_ident(skb->dev ? dev_net(skb->dev) : nullptr, skb);
  memcpy(fh + 4, &ident, 4);
  return skb_segment(skb, features);
}

struct skbuff *udp6_offload_gro_receive(struct list_head *head, struct skbuff *skb) {
  struct gro_cb *cb = gro_cb_of(skb);
  struct udp_header *uh = (struct udp_header *)gro_header(skb, UDP_HLEN);
  if (!uh) {
    flush_packet(skb);
    return nullptr;
  }
  if (!cb->no_merge && uh->check) {
    u32 ulen = skb->len - (u32)cb->parse_off;
    __wsum pseudo = ~csum_unfold(csum_ipv6_magic(saddr_of(skb), daddr_of(skb), ulen, IPPROTO_UDP_NUM, 0));
    uh = udp_gro_checksum_verified(skb, pseudo);
    if (!uh) return nullptr;
  }
  cb->over_ipv6 = 1;
  // Only IPv6 encapsulation sockets are looked for here.
  struct sock *sk = udpv6_encap_needed() ? udp6_lookup_for(skb, uh->source, uh->dest) : nullptr;
  return udp_gro_receive(head, skb, uh, sk);
}

int udp6_offload_gro_complete(struct skbuff *skb, int nhoff) {
  struct gro_cb *cb = gro_cb_of(skb);
  struct udp_header *uh = (struct udp_header *)(skb->data + nhoff);
  if (cb->chain_merge) {
    uh->len = __builtin_bswap16((u16)(skb->len - (u32)nhoff));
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
    uh->check = (__sum16)~csum_ipv6_magic(saddr_of(skb), daddr_of(skb), skb->len - (u32)nhoff, IPPROTO_UDP_NUM, 0);
  return udp_gro_complete(skb, nhoff, udp6_lookup_for);
}

namespace {

const struct net_offload udpv6_offload = {udp6_offload_segment, udp6_offload_gro_receive, udp6_offload_gro_complete,
                                          0};

} // namespace

int udp6_offload_register(void) { return inet6_add_offload(&udpv6_offload, IPPROTO_UDP_NUM); }
void udp6_offload_unregister(void) { inet6_del_offload(&udpv6_offload, IPPROTO_UDP_NUM); }
