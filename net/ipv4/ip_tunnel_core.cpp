// The IP tunnel core shared by tunnel drivers: the outer IPv4 header on
// transmit, stripping outer headers on receive, offload marks, device
// counters, the protocol probe of tunnel header operations, the path-MTU
// check of bridged tunnels with the too-big reply built on the spot, and
// the metadata-user count and encapsulation tables.
#include "net/checksum.h"
#include "net/dst.h"
#include "net/etherdevice.h"
#include "net/gso.h"
#include "net/ip_tunnels.h"
#include "net/ipv6.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/errno.h"
#include "nolvo/percpu.h"
#include "nolvo/static_key.h"
#include "nolvo/string.h"

struct static_key ip_tunnel_metadata_cnt = STATIC_KEY_INIT_FALSE;
const struct ip_tunnel_encap_ops *iptun_encaps[MAX_IPTUN_ENCAP_OPS];
const struct ip6_tunnel_encap_ops *ip6tun_encaps[MAX_IPTUN_ENCAP_OPS];

namespace {

constexpr u16 ETH_P_IP = 0x0800, ETH_P_IPV6 = 0x86dd, ETH_P_TEB = 0x6558, ETH_P_802_2 = 0x0004;
constexpr __be16 be16(u16 v) { return __builtin_bswap16(v); }
constexpr int RTAX_MTU = 2;
constexpr u32 ENCAP_GSO_TYPES = SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_IPXIP4 | SKB_GSO_IPXIP6 |
                                SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM;

bool skb_is_gso(const struct skbuff *skb) { return skb_shinfo(skb)->gso_size != 0; }

int header_unclone(struct skbuff *skb) {
  if (!skb_header_cloned(skb)) return 0;
  return pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
}

void clear_hash_if_not_l4(struct skbuff *skb) {
  if (!skb->hash_is_l4) {
    skb->hash = 0;
    skb->hash_is_sw = 0;
  }
}

bool mtu_locked(const struct ipv4_route *rt) {
  return rt->mtu_locked || (dst_metrics_ptr(&rt->dst)[RTAX_LOCK - 1] & (1u << RTAX_MTU));
}

void count_xmit(struct net_device *dev, int pkt_len) {
  if (pkt_len > 0) {
    if (dev->tstats) {
      struct pcpu_sw_netstats *s = this_cpu_ptr(dev->tstats);
      unsigned long flags;
      local_irq_save(flags);
      s->tx_packets++;
      s->tx_bytes += (u64)pkt_len;
      local_irq_restore(flags);
    }
  } else if (pkt_len < 0) {
    dev->legacy_stats.tx_errors++;
    dev->legacy_stats.tx_aborted_errors++;
  } else {
    dev->legacy_stats.tx_dropped++;
  }
}

bool is_multicast4(__be32 a) { return (__builtin_bswap32(a) & 0xf0000000u) == 0xe0000000u; }

// Takes the link header off (saved) and shortens the packet to what the
// reply may quote, with room in front for the reply's headers.
int strip_for_reply(struct skbuff *skb, unsigned int nhlen, unsigned int quote, struct ethhdr *eh) {
  if (!pskb_may_pull(skb, ETH_HLEN + nhlen)) return -EINVAL;
  memcpy(eh, skb->data, ETH_HLEN);
  __skb_pull(skb, ETH_HLEN);
  skb_reset_network_header(skb);
  int err = pskb_trim(skb, quote);
  if (err) return err;
  return skb_cow(skb, nhlen + 8 + ETH_HLEN);
}

// The reply goes back where the packet came from: the link addresses swapped.
int finish_reply(struct skbuff *skb, const struct ethhdr *eh) {
  skb->ip_summed = CHECKSUM_NONE;
  auto *neh = (struct ethhdr *)skb_push(skb, ETH_HLEN);
  memcpy(neh->h_dest, eh->h_source, 6);
  memcpy(neh->h_source, eh->h_dest, 6);
  neh->h_proto = eh->h_proto;
  skb_reset_mac_header(skb);
  return (int)skb->len;
}

int pmtud_reply_v4(struct skbuff *skb, unsigned int mtu) {
  const struct ipv4_header *iph = ip_hdr(skb);
  if (mtu < 576 || iph->frag_off != be16(IP_DF)) return 0;
  __be32 saddr = iph->saddr, daddr = iph->daddr;
  u32 s = __builtin_bswap32(saddr);
  if (daddr == 0xffffffffu || is_multicast4(daddr) || saddr == 0 || saddr == 0xffffffffu || (s >> 24) == 127 ||
      is_multicast4(saddr))
    return 0;
  if (iph->protocol == 1) {
    u8 type;
    if (skb_copy_bits(skb, skb_network_offset(skb) + (int)ip_ihl(iph) * 4, &type, 1) == 0 &&
        (type == 3 || type == 4 || type == 5 || type == 11 || type == 12))
      return 0;
  }
  u8 ttl = iph->ttl;
  struct ethhdr eh;
  int err = strip_for_reply(skb, sizeof(struct ipv4_header), 576 - 20 - 8, &eh);
  if (err) return err;
  unsigned int len = skb->len + 8;
  u8 *icmph = skb_push(skb, 8);
  icmph[0] = 3;
  icmph[1] = 4;
  memset(icmph + 2, 0, 4);
  icmph[6] = (u8)(mtu >> 8);
  icmph[7] = (u8)mtu;
  __sum16 sum = csum_fold(csum_partial(icmph, (int)len, 0));
  memcpy(icmph + 2, &sum, 2);
  skb_reset_transport_header(skb);
  auto *niph = (struct ipv4_header *)skb_push(skb, sizeof(struct ipv4_header));
  memset(niph, 0, sizeof(*niph));
  niph->ver_ihl = 0x45;
  niph->tot_len = be16((u16)(len + sizeof(*niph)));
  niph->frag_off = be16(IP_DF);
  niph->ttl = ttl;
  niph->protocol = 1;
  niph->saddr = daddr;
  niph->daddr = saddr;
  ip_send_check(niph);
  skb_reset_network_header(skb);
  return finish_reply(skb, &eh);
}

int pmtud_reply_v6(struct skbuff *skb, unsigned int mtu) {
  if (mtu < 1280) return 0;
  u8 h[40];
  if (skb_copy_bits(skb, skb_network_offset(skb), h, sizeof(h))) return 0;
  struct in6_addr saddr, daddr;
  memcpy(&saddr, h + 8, 16);
  memcpy(&daddr, h + 24, 16);
  u32 type = ipv6_addr_type(&saddr);
  if (type == IPV6_ADDR_ANY || (type & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LOOPBACK))) return 0;
  u8 nexthdr = h[6];
  __be16 frag_off;
  int offset = ipv6_skip_exthdr(skb, skb_network_offset(skb) + 40, &nexthdr, &frag_off);
  if (offset < 0 || (frag_off & be16(0xfff8))) return 0;
  if (nexthdr == 58) {
    u8 icmp6_type;
    if (skb_copy_bits(skb, offset, &icmp6_type, 1)) return 0;
    if ((icmp6_type >= 1 && icmp6_type <= 4) || icmp6_type == 137) return 0;
  }
  u8 hop_limit = h[7];
  struct ethhdr eh;
  int err = strip_for_reply(skb, 40, 1280 - 40 - 8, &eh);
  if (err) return err;
  unsigned int len = skb->len + 8;
  u8 *icmp6h = skb_push(skb, 8);
  icmp6h[0] = 2;
  icmp6h[1] = 0;
  icmp6h[2] = icmp6h[3] = 0;
  __be32 m = __builtin_bswap32(mtu);
  memcpy(icmp6h + 4, &m, 4);
  skb_reset_transport_header(skb);
  u8 *nip6h = skb_push(skb, 40);
  memset(nip6h, 0, 4);
  nip6h[0] = 0x60;
  nip6h[4] = (u8)(len >> 8);
  nip6h[5] = (u8)len;
  nip6h[6] = 58;
  nip6h[7] = hop_limit;
  memcpy(nip6h + 8, &daddr, 16);
  memcpy(nip6h + 24, &saddr, 16);
  __sum16 sum = csum_ipv6_magic(nip6h + 8, nip6h + 24, len, 58, csum_partial(icmp6h, (int)len, 0));
  memcpy(icmp6h + 2, &sum, 2);
  skb_reset_network_header(skb);
  return finish_reply(skb, &eh);
}

__be16 parse_protocol(const struct skbuff *skb) {
  const u8 *nh = skb_network_header(skb);
  if (nh >= skb->head && nh + 20 <= skb->tail && (nh[0] >> 4) == 4) return be16(ETH_P_IP);
  if (nh >= skb->head && nh + 40 <= skb->tail && (nh[0] >> 4) == 6) return be16(ETH_P_IPV6);
  return 0;
}

} // namespace

const struct header_ops ip_tunnel_header_ops = {nullptr, nullptr, nullptr, nullptr, nullptr, parse_protocol};

__be16 ip_tunnel_parse_protocol(const struct skbuff *skb) { return parse_protocol(skb); }

void ip_tunnel_need_metadata(void) { static_key_slow_inc(&ip_tunnel_metadata_cnt); }
void ip_tunnel_unneed_metadata(void) { static_key_slow_dec(&ip_tunnel_metadata_cnt); }

void iptunnel_xmit(struct sock *sk, struct ipv4_route *rt, struct skbuff *skb, __be32 src, __be32 dst, u8 proto,
                   u8 tos, u8 ttl, __be16 df, bool xnet) {
  int pkt_len = (int)skb->len - (int)(skb->head + skb->inner_network_off - skb->data);
  struct net_namespace *net = dev_net(rt->dst.dev);
  struct net_device *dev = skb->dev;
  skb_scrub_packet(skb, xnet);
  clear_hash_if_not_l4(skb);
  skb_dst_drop(skb);
  skb_dst_set(skb, &rt->dst);
  memset(IPCB(skb), 0, sizeof(struct ipv4_control_block));
  auto *iph = (struct ipv4_header *)skb_push(skb, sizeof(struct ipv4_header));
  skb_reset_network_header(skb);
  iph->ver_ihl = 0x45;
  iph->frag_off = mtu_locked(rt) ? 0 : df;
  iph->protocol = proto;
  iph->tos = tos;
  iph->daddr = dst;
  iph->saddr = src;
  iph->ttl = ttl;
  iph->tot_len = be16((u16)skb->len);
  unsigned int segs = skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;
  __ip_select_ident(net, iph, (int)(segs ? segs : 1));
  int err = ip_local_out(net, sk, skb);
  if (dev) {
    if (err != 0 && err != 2) pkt_len = 0;  // not sent (congestion still counts as sent)
    count_xmit(dev, pkt_len);
  }
}

int __iptunnel_pull_header(struct skbuff *skb, int hdr_len, __be16 inner_proto, bool raw_proto, bool xnet) {
  if (!pskb_may_pull(skb, (unsigned int)hdr_len)) return -ENOMEM;
  skb_pull_rcsum(skb, (unsigned int)hdr_len);
  if (!raw_proto && inner_proto == be16(ETH_P_TEB)) {
    if (!pskb_may_pull(skb, ETH_HLEN)) return -ENOMEM;
    const auto *eh = (const struct ethhdr *)skb->data;
    skb->protocol = __builtin_bswap16(eh->h_proto) >= 0x0600 ? eh->h_proto : be16(ETH_P_802_2);
  } else {
    skb->protocol = inner_proto;
  }
  clear_hash_if_not_l4(skb);
  skb->vlan_tag_present = 0;
  skb->queue_index = 0;
  skb_scrub_packet(skb, xnet);
  if (skb_is_gso(skb)) {
    int err = header_unclone(skb);
    if (err) return err;
    skb_shinfo(skb)->gso_type &= ~ENCAP_GSO_TYPES;
  }
  skb->encapsulated = 0;
  return 0;
}

int iptunnel_handle_offloads(struct skbuff *skb, unsigned int gso_type_mask) {
  if (!skb->encapsulated) {
    skb->inner_mac_off = skb->mac_off;
    skb->inner_network_off = skb->network_off;
    skb->inner_transport_off = skb->transport_off;
    skb->encapsulated = 1;
  }
  if (skb_is_gso(skb)) {
    int err = header_unclone(skb);
    if (err) return err;
    skb_shinfo(skb)->gso_type |= gso_type_mask;
    return 0;
  }
  if (skb->ip_summed != CHECKSUM_PARTIAL) {
    skb->ip_summed = CHECKSUM_NONE;
    // No inner checksum offload is attempted.
    skb->encapsulated = 0;
  }
  return 0;
}

void ip_tunnel_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *tot) {
  netdev_stats_to_stats64(tot, &dev->legacy_stats);
  if (!dev->tstats) return;
  int cpu;
  for_each_possible_cpu(cpu) dev_fetch_sw_netstats(tot, per_cpu_ptr(dev->tstats, cpu));
}

int skb_tunnel_check_pmtu(struct skbuff *skb, struct route_dst *encap_dst, int headroom, bool reply) {
  int dmtu = (int)encap_dst->ops->mtu(encap_dst) - headroom;
  if (dmtu < 0) dmtu = 0;
  unsigned int mtu = (unsigned int)dmtu;
  if (skb_is_gso(skb) ? skb_gso_validate_network_len(skb, mtu) : skb->len - (unsigned int)skb_network_offset(skb) <= mtu)
    return 0;
  struct route_dst *own = skb_dst(skb);
  if (own && own->ops->update_pmtu) own->ops->update_pmtu(own, nullptr, skb, mtu, false);
  if (!reply || skb->pkttype == PACKET_HOST) return 0;
  if (skb->protocol == be16(ETH_P_IP)) return pmtud_reply_v4(skb, mtu);
  if (skb->protocol == be16(ETH_P_IPV6)) return pmtud_reply_v6(skb, mtu);
  return 0;
}
