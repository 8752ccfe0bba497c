// The segment-building walk of drivers without segmentation hardware.
#include "net/tso.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/route.h"
#include "net/tcp.h"
#include "nolvo/string.h"

// Splits one large frame into wire segments in software, with struct tso_cursor carrying the
// position between calls. tso_start loads the cursor; then, for each segment, tso_build_hdr writes
// a patched header copy and tso_build_data consumes payload, crossing into the page fragments. The
// header comes first, because tso_build_data advances the sequence number it writes.
int tso_count_descs(const struct skbuff *skb) {
  return skb_shinfo(skb)->gso_segs * 2 + skb_shinfo(skb)->nr_frags;
}

int tso_start(struct skbuff *skb, struct tso_cursor *tso) {
  const struct shinfo *sh = skb_shinfo(skb);
  // A tlen of 8 is the UDP header, and later marks the frame as not TCP; a TCP header has at least
  // 20 bytes.
  int tlen = (sh->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) ? (int)tcp_doff(tcp_hdr(skb)) * 4 : 8;
  int hdr_len = skb_transport_offset(skb) + tlen;
  tso->tlen = (u8)tlen;
  tso->ip_id = __builtin_bswap16(ip_hdr(skb)->id);
  tso->tcp_seq = tlen != 8 ? __builtin_bswap32(tcp_hdr(skb)->seq) : 0;
  tso->next_frag_idx = 0;
  tso->ipv6 = frame_network_protocol(skb, nullptr) == eth_proto(ETH_P_IPV6);
  tso->size = (int)skb_headlen(skb) - hdr_len;
  tso->data = skb->data + hdr_len;
  // With only headers in the linear part, the payload walk begins in fragment 0.
  if (tso->size == 0 && sh->nr_frags) {
    const struct frag_desc *frag = &sh->frags[0];
    tso->size = (int)frag->size;
    tso->data = (u8 *)skb_frag_address(frag);
    tso->next_frag_idx++;
  }
  return hdr_len;
}

void tso_build_hdr(const struct skbuff *skb, u8 *hdr, struct tso_cursor *tso, int size, bool is_last) {
  int hdr_len = skb_transport_offset(skb) + tso->tlen;
  int mac_hdr_len = skb_network_offset(skb);
  memcpy(hdr, skb->data, (size_t)hdr_len);
  if (!tso->ipv6) {
    auto *iph = (struct ipv4_header *)(hdr + mac_hdr_len);
    iph->id = __builtin_bswap16(tso->ip_id);
    // With 14 MAC, 20 IPv4 and 20 TCP bytes, 1000 payload bytes give 1000 + 54 - 14 = 1040.
    iph->tot_len = __builtin_bswap16((u16)(size + hdr_len - mac_hdr_len));
    tso->ip_id++;
  } else {
    // The IPv6 payload length, 4 bytes into its header.
    __be16 plen = __builtin_bswap16((u16)(size + tso->tlen));
    memcpy(hdr + mac_hdr_len + 4, &plen, 2);
  }
  hdr += skb_transport_offset(skb);
  if (tso->tlen != 8) {
    auto *th = (struct tcp_header *)hdr;
    th->seq = __builtin_bswap32(tso->tcp_seq);
    if (!is_last) th->flags &= (u8)~(TCPHDR_FIN | TCPHDR_RST | TCPHDR_PSH);
  } else {
    // The UDP length, 4 bytes into its header.
    __be16 ulen = __builtin_bswap16((u16)(8 + size));
    memcpy(hdr + 4, &ulen, 2);
  }
}

void tso_build_data(const struct skbuff *skb, struct tso_cursor *tso, int size) {
  const struct shinfo *sh = skb_shinfo(skb);
  tso->tcp_seq += (u32)size;
  // The size passed in must not exceed tso->size: one call cannot span two fragments.
  tso->size -= size;
  tso->data += size;
  if (tso->size == 0 && tso->next_frag_idx < sh->nr_frags) {
    const struct frag_desc *frag = &sh->frags[tso->next_frag_idx];
    tso->size = (int)frag->size;
    tso->data = (u8 *)skb_frag_address(frag);
    tso->next_frag_idx++;
  }
}
