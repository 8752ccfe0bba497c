// IPv4 forwarding: the input of forwarding routes. A received packet for
// another host is checked (addressed to this host's link address, owned by
// no socket, not an aggregate the device cannot split), offered to
// router-alert sockets, has its TTL taken down by one with the header
// checksum patched in place, is refused with an ICMP error when its TTL ran
// out or it may not be fragmented to the next link's MTU, may cause a
// redirect to its sender, and goes through the forward hook to the route's
// output.
#include "net/icmp.h"
#include "net/net_namespace.h"
#include "net/net_ratelimit.h"
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/packet_type.h"
#include "net/skb_ext.h"
#include "net/tcp.h"
#include "net/xfrm.h"
#include "nolvo/printk.h"
#include "route_internal.h"

const u8 ip_tos2prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};

void __skb_warn_lro_forwarding(const struct skbuff *skb) {
  if (net_ratelimit())
    printk("\0014skbuff: %s: received packets cannot be forwarded while LRO is enabled\n", skb->dev->name);
}

namespace {

// The network length of each segment a segmentation packet becomes.
unsigned int segment_network_len(const struct skbuff *skb) {
  unsigned int hdr = (unsigned int)(skb_transport_header(skb) - skb_network_header(skb));
  const struct ipv4_header *iph = ip_hdr(skb);
  if (iph->protocol == 6) hdr += tcp_doff((const struct tcp_header *)skb_transport_header(skb)) * 4;
  else if (iph->protocol == 17) hdr += 8;
  return hdr + skb_shinfo(skb)->gso_size;
}

// A DF packet that is longer than the MTU and cannot be cut to it.
bool exceeds_mtu(const struct skbuff *skb, unsigned int mtu) {
  if (skb->len <= mtu) return false;
  if (!(ip_hdr(skb)->frag_off & __builtin_bswap16(IP_DF))) return false;
  if (IPCB(skb)->largest_fragment > mtu) return true;
  if (skb->local_frag_ok) return false;
  if (skb_shinfo(skb)->gso_size && segment_network_len(skb) <= mtu) return false;
  return true;
}

// The TTL goes down by one; the header sum, a ones'-complement sum of
// network-order words, goes up by 0x0100 with the end-around carry.
void decrease_ttl(struct ipv4_header *iph) {
  u32 check = __builtin_bswap16(iph->check);
  check += 0x0100;
  iph->check = __builtin_bswap16((u16)(check + (check >= 0xffff)));
  iph->ttl--;
}

} // namespace

int ipv4_forward_finish(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  ip_stats_inc(net, IPSTATS_MIB_OUTFORWDATAGRAMS);
  ip_stats_add(net, IPSTATS_MIB_OUTOCTETS, skb->len);
  if (IPCB(skb)->options.opt_len) ip_forward_options(skb);
  skb->timestamp = 0;
  return skb_dst(skb)->output(net, sk, skb);
}

int ipv4_forward_packet(struct skbuff *skb) {
  struct ipv4_route *rt = skb_rtable(skb);
  struct net_namespace *net = dev_net(rt->dst.dev);
  struct ip_option_info *opt = &IPCB(skb)->options;
  if (skb->pkttype != PACKET_HOST || skb->sk) goto drop;
  if (skb_is_nonlinear(skb) && skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) {
    __skb_warn_lro_forwarding(skb);
    goto drop;
  }
  if (!xfrm4_policy_check(nullptr, XFRM_POLICY_FWD, skb)) goto drop;
  if (opt->ra_at && ip_router_alert_deliver(skb)) return 0;
  if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
  if (ip_hdr(skb)->ttl <= 1) {
    ip_stats_inc(net, IPSTATS_MIB_INHDRERRORS);
    __icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0, opt);
    goto drop;
  }
  // An output policy, or a default output policy that blocks, may send the
  // packet on a bundle instead of its route (or refuse it).
  if ((ipsec_net(net)->policy_count[XFRM_POLICY_OUT] ||
       ipsec_net(net)->default_policy[XFRM_POLICY_OUT] == XFRM_POLICY_BLOCK) &&
      !(rt->dst.flags & DST_NOXFRM)) {
    if (!__xfrm_route_forward(skb, XFRM_AF_INET)) goto drop;
    rt = skb_rtable(skb);
  }
  if ((opt->flags & IPOPT_STRICT_ROUTE) && rt->uses_gateway) {
    __icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0, opt);
    goto drop;
  }
  IPCB(skb)->cb_flags |= IPCB_FORWARDED;
  {
    unsigned int mtu = ip_packet_route_mtu(skb);
    if (exceeds_mtu(skb, mtu)) {
      ip_stats_inc(net, IPSTATS_MIB_FRAGFAILS);
      __icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, __builtin_bswap32(mtu), opt);
      goto drop;
    }
    // The header is about to change: it must be this packet's own, with
    // room in front for the next link's header.
    unsigned int need = ip_link_reserve(rt->dst.dev) + rt->dst.header_len;
    unsigned int room = skb_headroom(skb);
    if (room < need || skb_header_cloned(skb)) {
      unsigned int grow = room < need ? ((need - room) + 63u) & ~63u : 0;
      if (pskb_expand_head(skb, (int)grow, 0, GFP_ATOMIC)) goto drop;
    }
  }
  decrease_ttl(ip_hdr(skb));
  // A packet that came out of a transform gets no redirect: the link it
  // arrived on is not its sender's.
  if ((IPCB(skb)->cb_flags & IPCB_DO_REDIRECT) && !opt->srr_at && !skb_ext_find(skb, SKB_EXT_SEC_PATH))
    ip_route_send_redirect(skb);
  if (inet_net_defaults(net)->ip_forward_update_priority) skb->priority = ip_tos2prio[(ip_hdr(skb)->tos >> 1) & 0x0f];
  return NF_HOOK(NFPROTO_IPV4, NF_INET_FORWARD, net, nullptr, skb, skb->dev, rt->dst.dev, ipv4_forward_finish);
drop:
  kfree_skb(skb);
  return 1;
}
