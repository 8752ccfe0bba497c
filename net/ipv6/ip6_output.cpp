// IPv6 send and forwarding: the header a connected socket's segment gets
// (`ip6_xmit`), the output of unicast routes through post-routing and the
// MTU rules to the neighbour hand-off, the flow label of local packets, and
// the checks a packet for another host passes before it is forwarded.
#include "net/l3mdev.h"
#include "net/mroute6.h"
#include "net/ip6_fragment.h"
#include "net/gso.h"
#include "nolvo/bpf_cgroup.h"
#include "net/lwtunnel.h"
#include "net/addrconf.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ndisc.h"
#include "net/mcast6.h"
#include "net/ipv6_netns.h"
#include "net/ipv6_sock.h"
#include "net/neighbour.h"
#include "net/arp.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/packet_type.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "net/skb_ext.h"
#include "net/sock.h"
#include "net/xfrm.h"
#include "nolvo/errno.h"
#include "nolvo/jhash.h"
#include "nolvo/jiffies.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"
#include "../ipv4/inetpeer.h"

// The warning about a packet merged by receive offload that cannot be forwarded (IPv4 forwarding has it).
void __skb_warn_lro_forwarding(const struct skbuff *skb);

namespace {

struct ipv6_skb_cb *cb_of(struct skbuff *skb) { return (struct ipv6_skb_cb *)skb->control_block; }
const struct in6_addr *daddr_of(const struct skbuff *skb) {
  return (const struct in6_addr *)(skb_network_header(skb) + 24);
}
const struct in6_addr *saddr_of(const struct skbuff *skb) {
  return (const struct in6_addr *)(skb_network_header(skb) + 8);
}
struct inet6_device *route_idev(struct route_dst *dst) {
  struct inet6_device *idev = rt6_of(dst)->idev;
  return idev ? idev : (dst->dev ? __in6_dev_get(dst->dev) : nullptr);
}

int route_output(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  return skb_dst(skb)->output(net, sk, skb);
}

} // namespace

unsigned int ip6_link_reserve(const struct net_device *dev) {
  return ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
}

unsigned int ip6_packet_mtu(const struct skbuff *skb) {
  struct route_dst *dst = skb_dst(skb);
  struct sock *sk = skb->sk;
  // A socket probing the path sends up to the device's own MTU, less what a tunnel puts in front.
  if (sk && sk_fullsock(sk) && inet6_sk(sk) && inet6_sk(sk)->pmtu_mode >= 3 && !dev_recursion_level()) {
    unsigned int mtu = dst->dev->mtu;
    return mtu - lwtunnel_headroom(dst->lwtstate, mtu);
  }
  return dst->ops->mtu(dst);
}

bool ipv6_device_in_group(struct net_device *dev, const struct in6_addr *group, const struct in6_addr *src) {
  return ipv6_dev_group_accepts(dev, group, src);
}

// ---- flow labels --------------------------------------------------------------------------------------------

__be32 ip6_flowlabel_for_packet(struct net_namespace *net, struct skbuff *skb, __be32 flowlabel, bool autolabel,
                                const struct flowi6 *fl6) {
  if (flowlabel & __builtin_bswap32(0x000fffff)) return flowlabel & __builtin_bswap32(0x000fffff);
  const struct ipv6_netns_state *s = ipv6_net(net);
  if (!s->auto_flowlabels || (s->auto_flowlabels != 3 && !autolabel)) return 0;
  if (!skb->hash) {
    u32 w[9];
    memcpy(w, &fl6->daddr, 16);
    memcpy(w + 4, &fl6->saddr, 16);
    w[8] = fl6->proto ^ fl6->ports;
    skb->hash = jhash2(w, 9, 0x6e6f6c76u);
    skb->hash_is_l4 = fl6->ports || fl6->flowlabel;
    skb->hash_is_sw = 1;
  }
  u32 h = skb->hash;
  u32 label = ((h << 16) | (h >> 16)) & 0x000fffff;
  if (s->flowlabel_state_ranges) label |= 0x80000;
  return __builtin_bswap32(label);
}

bool ip6_auto_flowlabel_enabled(struct net_namespace *net, const struct ipv6_sock_info *np) {
  if (np && np->autoflowlabel_set) return np->autoflowlabel;
  int v = ipv6_net(net)->auto_flowlabels;
  return v == 1 || v == 3;
}

// ---- sending ---------------------------------------------------------------------------------------------

int ip6_xmit(const struct sock *sk, struct skbuff *skb, struct flowi6 *fl6, u32 mark,
             struct ipv6_tx_options *opt, int tclass, u32 priority) {
  struct route_dst *dst = skb_dst(skb);
  struct net_device *dev = dst->dev;
  struct net_namespace *net = dev_net(dev);
  unsigned int head_room = 40 + ip6_link_reserve(dev);
  if (opt) head_room += opt->opt_nflen + opt->opt_flen;
  if (skb_headroom(skb) < head_room) {
    struct skbuff *nskb = skb_realloc_headroom(skb, head_room);
    if (!nskb) {
      ip6_stats_inc(net, route_idev(dst), IP6_MIB_OUTDISCARDS);
      kfree_skb(skb);
      return -ENOBUFS;
    }
    if (skb->sk) skb_set_owner_w(nskb, skb->sk);
    kfree_skb(skb);
    skb = nskb;
  }
  // The option headers go in front of the segment; a routing header takes the first hop as destination.
  u8 proto = fl6->proto;
  struct in6_addr first_hop = fl6->daddr, *daddr = &first_hop;
  if (opt) {
    if (opt->opt_flen) ipv6_push_frag_opts(skb, opt, &proto);
    if (opt->opt_nflen) exthdr_push_unfragmentable(skb, opt, &proto, &daddr);
  }
  unsigned int payload = skb->len;
  u8 *h = skb_push(skb, 40);
  skb_reset_network_header(skb);
  const struct ipv6_sock_info *np = sk ? inet6_sk(sk) : nullptr;
  int hlimit = np && np->uc_hops >= 0 ? np->uc_hops : ip6_dst_hoplimit(dst);
  __be32 label = ip6_flowlabel_for_packet(net, skb, fl6->flowlabel, ip6_auto_flowlabel_enabled(net, np), fl6);
  u32 word = 0x60000000u | ((u32)(tclass & 0xff) << 20);
  word = __builtin_bswap32(word) | label;
  memcpy(h, &word, 4);
  h[4] = (u8)(payload > 0xffff ? 0 : payload >> 8);
  h[5] = (u8)(payload > 0xffff ? 0 : payload);
  h[6] = proto;
  h[7] = (u8)hlimit;
  memcpy(h + 8, &fl6->saddr, 16);
  memcpy(h + 24, daddr, 16);
  skb->protocol = eth_proto(ETH_P_IPV6);
  skb->priority = priority;
  skb->mark = mark;
  unsigned int mtu = dst->ops->mtu(dst);
  if (skb->len <= mtu || skb->local_frag_ok || skb_shinfo(skb)->gso_size) {
    ip6_stats_inc(net, route_idev(dst), IP6_MIB_OUTPKTS);
    ip6_stats_add(net, route_idev(dst), IP6_MIB_OUTOCTETS, skb->len);
    skb = l3mdev_ip6_out((struct sock *)sk, skb);
    if (!skb) return 0;
    return NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, (struct sock *)sk, skb, nullptr, dev, route_output);
  }
  skb->dev = dev;
  if (sk) dgram_queue_local_error((struct sock *)sk, EMSGSIZE, fl6, mtu);
  ip6_stats_inc(net, route_idev(dst), IP6_MIB_FRAGFAILS);
  kfree_skb(skb);
  return -EMSGSIZE;
}

namespace {

// The hand-off to the link layer: the next hop's neighbour entry (made when
// missing) sends the packet, by its cached header once resolved.
int ip6_finish_output2(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  struct route_dst *dst = skb_dst(skb);
  struct rt6_entry *rt = rt6_of(dst);
  struct net_device *dev = dst->dev;
  struct inet6_device *idev = route_idev(dst);
  unsigned int hh_len = ip6_link_reserve(dev);
  if (skb_headroom(skb) < hh_len && dev->header_ops) {
    struct skbuff *nskb = skb_realloc_headroom(skb, (hh_len + 63) & ~63u);
    if (!nskb) {
      ip6_stats_inc(net, idev, IP6_MIB_OUTDISCARDS);
      kfree_skb(skb);
      return -ENOMEM;
    }
    if (skb->sk) skb_set_owner_w(nskb, skb->sk);
    kfree_skb(skb);
    skb = nskb;
  }
  const struct in6_addr *daddr = daddr_of(skb);
  if (ipv6_addr_is_multicast(daddr)) {
    bool mc_loop = sk_mc_loop(sk);
    // A local packet is looped back for members here, and for the routing daemon of its table.
    bool to_router = mr6_forwarding_on(net) && !(cb_of(skb)->flags & IP6SKB_FORWARDED) &&
                     mroute6_is_socket(net, skb) != nullptr;
    if (!(dev->flags & IFF_LOOPBACK) && mc_loop && (to_router || ipv6_device_in_group(dev, daddr, saddr_of(skb)))) {
      struct skbuff *copy = skb_clone(skb, GFP_ATOMIC);
      if (copy) NF_HOOK(NFPROTO_IPV6, NF_INET_POST_ROUTING, net, sk, copy, nullptr, copy->dev, dev_loopback_xmit);
      if (skb_network_header(skb)[7] == 0) {
        ip6_stats_inc(net, idev, IP6_MIB_OUTDISCARDS);
        kfree_skb(skb);
        return 0;
      }
    }
    ip6_stats_inc(net, idev, IP6_MIB_OUTMCASTPKTS);
    ip6_stats_add(net, idev, IP6_MIB_OUTMCASTOCTETS, skb->len);
    u32 scope = daddr->s6_addr[1] & 0xf;
    if (scope <= IPV6_ADDR_SCOPE_NODELOCAL && !(dev->flags & IFF_LOOPBACK)) {
      kfree_skb(skb);
      return 0;
    }
  }
  // A lightweight tunnel may take the packet before neighbour resolution.
  if (lwtunnel_xmit_redirect(rt->dst.lwtstate)) {
    int res = lwtunnel_xmit(skb);
    if (res <= 0) return res;
  }
  struct in6_addr nexthop = *daddr;
  if (rt->route_flags & RTF6_GATEWAY)
    nexthop = rt->gateway;
  else if (rt->route_flags & RTF6_CACHE)
    nexthop = rt->dst_key.addr;
  struct neigh_table *tbl = neigh_table_get(NEIGH_ND_TABLE);  // absent only when IPv6 never started
  rcu_read_lock();
  struct neighbour *n = tbl ? neigh_lookup(tbl, &nexthop, dev) : nullptr;
  if (tbl && !n) n = __neigh_create(tbl, &nexthop, dev, true);
  if (IS_ERR_OR_NULL(n)) {
    rcu_read_unlock();
    ip6_stats_inc(net, idev, IP6_MIB_OUTNOROUTES);
    kfree_skb(skb);
    return -EINVAL;
  }
  if (skb->neigh_confirm_pending) {
    unsigned long now = jiffies;
    if (READ_ONCE(n->confirmed_at) != now) WRITE_ONCE(n->confirmed_at, now);
    if (sk) sk->dst_pending_confirm = 0;
  }
  int res = neigh_output_packet(n, skb, false);
  neigh_release(n);
  rcu_read_unlock();
  return res;
}

// A segmentation-offload packet whose segments do not fit the path: cut in
// software, each segment longer than the MTU then fragmented (a shorter
// last one leaves whole); the first error is returned.
namespace {
struct segment_out {
  struct net_namespace *net;
  struct sock *sk;
  unsigned int mtu;
};

int ip6_segment_send(struct skbuff *seg, void *arg) {
  auto *o = static_cast<segment_out *>(arg);
  return seg->len > o->mtu ? ip6_fragment_packet(o->net, o->sk, seg, ip6_finish_output2)
                           : ip6_finish_output2(o->net, o->sk, seg);
}
}  // namespace

int ip6_output_segments(struct net_namespace *net, struct sock *sk, struct skbuff *skb, unsigned int mtu) {
  segment_out o{net, sk, mtu};
  return skb_gso_segment_each(skb, ip6_segment_send, &o);
}

int ip6_output_finish(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  struct route_dst *dst = skb_dst(skb);
  // A hook gave the packet a route with transforms: send it through them.
  if (dst->xfrm) {
    cb_of(skb)->flags |= IP6SKB_REROUTED;
    return dst->output(net, sk, skb);
  }
  unsigned int mtu = ip6_packet_mtu(skb);
  if (skb_shinfo(skb)->gso_size) {
    // Segments too long for the path are cut here, each then fragmented as any packet would be.
    if (!skb_gso_validate_network_len(skb, mtu)) return ip6_output_segments(net, sk, skb, mtu);
  } else if (skb->len > mtu) {
    return ip6_fragment_packet(net, sk, skb, ip6_finish_output2);
  }
  u16 frag_max = cb_of(skb)->frag_max_size;
  bool allfrag = dst_metrics_ptr(dst)[RTAX_FEATURES - 1] & 0x8;  // the route's all-fragment feature bit
  if (allfrag || (frag_max && skb->len > frag_max)) return ip6_fragment_packet(net, sk, skb, ip6_finish_output2);
  return ip6_finish_output2(net, sk, skb);
}

// The socket's control-group egress programs may drop the packet (1: with a
// congestion notice) or pass it with a notice (2, reported when sent).
int ip6_output_egress(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  int verdict = cgroup_bpf_inet_egress(sk, skb);
  if (verdict != 0 && verdict != 2) {
    kfree_skb(skb);
    return verdict;
  }
  int err = ip6_output_finish(net, sk, skb);
  return verdict == 2 && !err ? verdict : err;
}


} // namespace

int ip6_output_packet(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  struct route_dst *dst = skb_dst(skb);
  struct net_device *dev = dst->dev, *indev = skb->dev;
  struct inet6_device *idev = route_idev(dst);
  skb->protocol = eth_proto(ETH_P_IPV6);
  skb->dev = dev;
  if (!idev || idev->cnf.disable_ipv6) {
    ip6_stats_inc(net, idev, IP6_MIB_OUTDISCARDS);
    kfree_skb(skb);
    return 0;
  }
  if (cb_of(skb)->flags & IP6SKB_REROUTED) return ip6_output_egress(net, sk, skb);
  return NF_HOOK(NFPROTO_IPV6, NF_INET_POST_ROUTING, net, sk, skb, indev, dev, ip6_output_egress);
}

// ---- forwarding -------------------------------------------------------------------------------------------

namespace {

int ip6_forward_done(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  struct route_dst *dst = skb_dst(skb);
  ip6_stats_inc(net, route_idev(dst), IP6_MIB_OUTFORWDATAGRAMS);
  ip6_stats_add(net, route_idev(dst), IP6_MIB_OUTOCTETS, skb->len);
  skb->timestamp = 0;
  return dst->output(net, sk, skb);
}

// The network length of each segment a segmentation packet becomes.
unsigned int segment_network_len(const struct skbuff *skb) {
  unsigned int hdr = (unsigned int)(skb_transport_header(skb) - skb_network_header(skb));
  u8 proto = skb_network_header(skb)[6];
  if (proto == NEXTHDR_TCP) hdr += (skb_transport_header(skb)[12] >> 4) * 4;
  else if (proto == NEXTHDR_UDP) hdr += 8;
  return hdr + skb_shinfo(skb)->gso_size;
}

unsigned int forward_mtu(struct route_dst *dst) {
  const u32 *m = dst_metrics_ptr(dst);
  unsigned int mtu = 0;
  if ((m[RTAX_LOCK - 1] & (1u << 2)) && m[1]) {  // a locked MTU metric
    mtu = m[1];
  } else {
    const struct inet6_device *idev = dst->dev ? __in6_dev_get(dst->dev) : nullptr;
    mtu = idev ? (unsigned int)idev->cnf.mtu : IPV6_MIN_MTU;
  }
  mtu -= lwtunnel_headroom(dst->lwtstate, mtu);
  return mtu < IPV6_MIN_MTU ? IPV6_MIN_MTU : mtu;
}

} // namespace

int ip6_forward_packet(struct skbuff *skb) {
  struct route_dst *dst = skb_dst(skb);
  struct net_namespace *net = dev_net(dst->dev);
  struct ipv6_netns_state *s = ipv6_net(net);
  struct net_device *indev = dev_get_by_index_rcu(net, cb_of(skb)->iif);
  struct inet6_device *in_idev = indev ? __in6_dev_get(indev) : nullptr;
  u8 *hdr;
  unsigned int mtu;

  if (!s->devconf_all->forwarding) goto error;
  if (skb->pkttype != PACKET_HOST || skb->sk) goto drop;
  if (skb_is_nonlinear(skb) && skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) {
    __skb_warn_lro_forwarding(skb);
    goto drop;
  }
  // "disable_policy" on "all" or on the receiving device exempts the packet from the forward policy.
  if (!s->devconf_all->disable_policy && !(in_idev && in_idev->cnf.disable_policy) &&
      !xfrm6_policy_check(nullptr, XFRM_POLICY_FWD, skb)) {
    ip6_stats_inc(net, in_idev, IP6_MIB_INDISCARDS);
    goto drop;
  }
  if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
  if ((cb_of(skb)->flags & IP6SKB_ROUTERALERT) && ip6_ra_chain_deliver(skb, __builtin_bswap16(cb_of(skb)->ra)))
    return 0;
  hdr = skb_network_header(skb);
  if (hdr[7] <= 1) {
    icmp6_send(skb, 3, 0, 0, nullptr, cb_of(skb));
    ip6_stats_inc(net, in_idev, IP6_MIB_INHDRERRORS);
    kfree_skb(skb);
    return -ETIMEDOUT;
  }
  if (s->devconf_all->proxy_ndp) {
    struct neigh_table *tbl = neigh_table_get(NEIGH_ND_TABLE);
    if (tbl && indev && pneigh_lookup(tbl, net, daddr_of(skb), indev, 0)) {
      u8 nexthdr = hdr[6];
      __be16 frag_off;
      int off = ipv6_skip_exthdr(skb, 40, &nexthdr, &frag_off);
      if (off >= 0 && nexthdr == NEXTHDR_ICMP) {
        u8 type = 0;
        if (!skb_copy_bits(skb, skb_network_offset(skb) + off, &type, 1) && type >= 133 && type <= 137)
          return ip6_input(skb);
      }
      // A chain that cannot be walked counts as not proxied.
      if (off >= 0 && (ipv6_addr_type(daddr_of(skb)) & IPV6_ADDR_LINKLOCAL)) {
        if (dst->ops->link_failure) dst->ops->link_failure(skb);
        ip6_stats_inc(net, in_idev, IP6_MIB_INDISCARDS);
        goto drop;
      }
    }
  }
  // An output policy may send the packet on a bundle instead of its route.
  if (ipsec_net(net)->policy_count[XFRM_POLICY_OUT] && !(dst->flags & DST_NOXFRM)) {
    if (!__xfrm_route_forward(skb, XFRM_AF_INET6)) {
      ip6_stats_inc(net, in_idev, IP6_MIB_INDISCARDS);
      goto drop;
    }
    dst = skb_dst(skb);
  }
  if (indev && cb_of(skb)->iif == dst->dev->ifindex && !cb_of(skb)->srcrt && !skb_ext_find(skb, SKB_EXT_SEC_PATH)) {
    struct rt6_entry *rt = rt6_of(dst);
    const struct in6_addr *target = (rt->route_flags & RTF6_GATEWAY) ? &rt->gateway : daddr_of(skb);
    struct inet_peer_key key = {};
    memcpy(key.words, daddr_of(skb), 16);
    key.family = 10;
    struct inet_peer *peer = s->peers ? inet_getpeer(s->peers, &key, 1) : nullptr;
    if (inet_peer_xrlim_allow(peer, HZ)) nd_send_redirect(skb, target);
    if (peer) inet_putpeer(peer);
  } else {
    u32 type = ipv6_addr_type(saddr_of(skb));
    if (type == IPV6_ADDR_ANY || (type & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LOOPBACK))) goto error;
    if (type & IPV6_ADDR_LINKLOCAL) {
      icmp6_send(skb, 1, 2, 0, nullptr, cb_of(skb));
      goto error;
    }
  }
  mtu = forward_mtu(dst);
  if (skb->len > mtu &&
      ((cb_of(skb)->frag_max_size && cb_of(skb)->frag_max_size > mtu) ||
       (!skb->local_frag_ok && !(skb_shinfo(skb)->gso_size && segment_network_len(skb) <= mtu)))) {
    skb->dev = dst->dev;
    icmp6_send(skb, 2, 0, mtu, nullptr, cb_of(skb));
    ip6_stats_inc(net, in_idev, IP6_MIB_INTOOBIGERRORS);
    ip6_stats_inc(net, route_idev(dst), IP6_MIB_FRAGFAILS);
    kfree_skb(skb);
    return -EMSGSIZE;
  }
  {
    unsigned int need = dst->dev->hard_header_len, room = skb_headroom(skb);
    if (room < need || skb_header_cloned(skb)) {
      unsigned int grow = room < need ? ((need - room) + 63u) & ~63u : 0;
      if (pskb_expand_head(skb, (int)grow, 0, GFP_ATOMIC)) {
        ip6_stats_inc(net, route_idev(dst), IP6_MIB_OUTDISCARDS);
        goto drop;
      }
    }
  }
  // Only now that the head is the packet's own may the hop limit change.
  skb_network_header(skb)[7]--;
  return NF_HOOK(NFPROTO_IPV6, NF_INET_FORWARD, net, nullptr, skb, skb->dev, dst->dev, ip6_forward_done);

error:
  ip6_stats_inc(net, in_idev, IP6_MIB_INADDRERRORS);
drop:
  kfree_skb(skb);
  return -EINVAL;
}
