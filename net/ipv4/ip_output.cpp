// IPv4 send: header checksums, the local-out step, the output of unicast
// and of local broadcast and multicast routes, the MTU rules, fragmentation
// into fragments that fit the route, the hand-off to the link layer, and the
// single-packet senders of transports.
#include "nolvo/bpf_cgroup.h"
#include "net/lwtunnel.h"
#include "net/arp.h"
#include "net/gso.h"
#include "net/icmp.h"
#include "net/l3mdev.h"
#include "net/net_ratelimit.h"
#include "nolvo/printk.h"
#include "route_internal.h"
#include "net/inet_sock.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/nf_conntrack.h"
#include "net/skb_ext.h"
#include "net/xfrm.h"
#include "net/packet_type.h"
#include "net/sock.h"
#include "nolvo/errno.h"
#include "nolvo/random.h"
#include "nolvo/string.h"

u16 ip_header_sum(const void *iph, unsigned int ihl) {
  const u8 *p = (const u8 *)iph;
  u32 sum = 0;
  for (unsigned int i = 0; i < ihl * 4; i += 2) sum += (u32)(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return (u16)~sum;
}

void ip_send_check(struct ipv4_header *iph) {
  iph->check = 0;
  iph->check = __builtin_bswap16(ip_header_sum(iph, ip_ihl(iph)));
}

unsigned int ip_link_reserve(const struct net_device *dev) {
  return ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
}

// The MTU a packet is sized against.
unsigned int ip_packet_route_mtu(const struct skbuff *skb) {
  struct route_dst *dst = skb_dst(skb);
  struct sock *sk = skb->sk;
  unsigned int mtu;
  if (sk && sk_fullsock(sk) && ((struct inet_sock *)sk)->pmtu_mode >= 3) {
    mtu = dst->dev->mtu;
  } else {
    bool use_pmtu = READ_ONCE(inet_net_defaults(dev_net(dst->dev))->ip_forward_use_pmtu);
    // The route's mtu operation takes its own tunnel headroom off.
    if (use_pmtu || !(IPCB(skb)->cb_flags & IPCB_FORWARDED) || ((struct ipv4_route *)dst)->mtu_locked ||
        (dst_metrics_ptr(dst)[0] & (1u << 2)))
      return dst->ops->mtu(dst);
    mtu = dst_metrics_ptr(dst)[1];
    if (!mtu) mtu = dst->dev->mtu;
  }
  if (mtu > 65535) mtu = 65535;
  return mtu - lwtunnel_headroom(dst->lwtstate, mtu);
}

namespace {

// The hand-off to the link layer: the next hop's neighbour entry (made when
// missing) sends the packet, by its cached header once resolved.
int ipv4_finish_output_neigh(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  struct ipv4_route *rt = skb_rtable(skb);
  struct net_device *dev = rt->dst.dev;
  if (rt->route_type == RTN_MULTICAST) {
    ip_stats_inc(net, IPSTATS_MIB_OUTMCASTPKTS);
    ip_stats_add(net, IPSTATS_MIB_OUTMCASTOCTETS, skb->len);
  } else if (rt->route_type == RTN_BROADCAST) {
    ip_stats_inc(net, IPSTATS_MIB_OUTBCASTPKTS);
    ip_stats_add(net, IPSTATS_MIB_OUTBCASTOCTETS, skb->len);
  }
  unsigned int hh_len = ip_link_reserve(dev);
  if (skb_headroom(skb) < hh_len && dev->header_ops) {
    struct skbuff *nskb = skb_realloc_headroom(skb, hh_len);
    if (!nskb) {
      kfree_skb(skb);
      return -ENOMEM;
    }
    if (skb->sk) skb_set_owner_w(nskb, skb->sk);
    kfree_skb(skb);
    skb = nskb;
  }
  // A lightweight tunnel may take the packet before neighbour resolution.
  if (lwtunnel_xmit_redirect(rt->dst.lwtstate)) {
    int res = lwtunnel_xmit(skb);
    if (res < 0 || res == LWTUNNEL_XMIT_DONE) return res;
  }
  rcu_read_lock();
  struct neighbour *n = ipv4_route_nexthop_neigh(rt, dev, ip_hdr(skb)->daddr);
  if (!IS_ERR(n)) {
    if (skb->neigh_confirm_pending) {
      unsigned long now = jiffies;
      if (READ_ONCE(n->confirmed_at) != now) WRITE_ONCE(n->confirmed_at, now);
      // The socket's confirmation is spent until it sees forward progress again.
      if (sk && READ_ONCE(sk->dst_pending_confirm)) WRITE_ONCE(sk->dst_pending_confirm, 0u);
    }
    // An IPv6 gateway's entry caches a header of the other protocol.
    int res = neigh_output_packet(n, skb, rt->uses_gateway && rt->gateway_family == 10);
    neigh_release(n);
    rcu_read_unlock();
    return res;
  }
  rcu_read_unlock();
  if (net_ratelimit()) pr_debug("%s: No header cache and no neighbour!\n", "ip_finish_output2");
  kfree_skb(skb);
  return -EINVAL;
}

int ipv4_fragment_checked(struct net_namespace *net, struct sock *sk, struct skbuff *skb, unsigned int mtu) {
  if (!(ip_hdr(skb)->frag_off & __builtin_bswap16(IP_DF)))
    return ip_do_fragment(net, sk, skb, ipv4_finish_output_neigh);
  if (skb->local_frag_ok && (!IPCB(skb)->largest_fragment || IPCB(skb)->largest_fragment <= mtu))
    return ip_do_fragment(net, sk, skb, ipv4_finish_output_neigh);
  ip_stats_inc(net, IPSTATS_MIB_FRAGFAILS);
  icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, __builtin_bswap32(mtu));
  kfree_skb(skb);
  return -EMSGSIZE;
}

namespace {

// A segmentation-offload packet whose segments do not fit the MTU (a
// forwarded receive aggregate, say): cut into its segments here, each of
// them fragmented as any packet would be.  The first error is returned.
struct segment_out {
  struct net_namespace *net;
  struct sock *sk;
  unsigned int mtu;
};

int ipv4_segment_send(struct skbuff *seg, void *arg) {
  auto *o = static_cast<segment_out *>(arg);
  return ipv4_fragment_checked(o->net, o->sk, seg, o->mtu);
}

int ipv4_finish_output_segments(struct net_namespace *net, struct sock *sk, struct skbuff *skb, unsigned int mtu) {
  segment_out o{net, sk, mtu};
  return skb_gso_segment_each(skb, ipv4_segment_send, &o);
}

int ipv4_finish_output_mtu(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  // Address translation after routing found a transform for the new flow:
  // the packet leaves by the bundle, past the post-routing hook it has seen.
  if (dst_xfrm(skb_dst(skb))) {
    IPCB(skb)->cb_flags |= IPCB_REROUTED;
    return skb_dst(skb)->output(net, sk, skb);
  }
  unsigned int mtu = ip_packet_route_mtu(skb);
  if (skb_shinfo(skb)->gso_size) {
    // The device cuts segments that fit; others are cut here.
    if (skb_gso_validate_network_len(skb, mtu)) return ipv4_finish_output_neigh(net, sk, skb);
    return ipv4_finish_output_segments(net, sk, skb, mtu);
  }
  if (skb->len > mtu || IPCB(skb)->largest_fragment) return ipv4_fragment_checked(net, sk, skb, mtu);
  return ipv4_finish_output_neigh(net, sk, skb);
}

}  // namespace

// The socket's control-group egress programs may drop the packet (1: with a
// congestion notice) or pass it with a notice (2, reported when sent).
int ipv4_finish_output(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  int verdict = cgroup_bpf_inet_egress(sk, skb);
  if (verdict != 0 && verdict != 2) {
    kfree_skb(skb);
    return verdict;
  }
  int err = ipv4_finish_output_mtu(net, sk, skb);
  return verdict == 2 && !err ? verdict : err;
}

void ip_copy_packet_metadata(struct skbuff *to, struct skbuff *from) {
  to->pkttype = from->pkttype;
  to->priority = from->priority;
  to->protocol = from->protocol;
  to->iif = from->iif;
  struct route_dst *dst = skb_dst(from);
  if (dst) dst_hold(dst);
  skb_dst_set(to, dst);
  to->dev = from->dev;
  to->mark = from->mark;
  to->hash = from->hash;
  to->tc_class_index = from->tc_class_index;
  // Connection tracking and the extensions (an IPsec path) go with every fragment, referenced.
  nf_conntrack_put(skb_nfct(to));
  to->conntrack = from->conntrack;
  nf_conntrack_get(skb_nfct(from));
  if (to->ext_active) __skb_ext_put(to->ext);
  to->ext_active = from->ext_active;
  to->ext = nullptr;
  if (from->ext_active) {
    to->ext = from->ext;
    skb_ext_get_ref(from->ext);
  }
  to->ipvs_owned = from->ipvs_owned;
}

} // namespace

int ip_local_out_prepare(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  struct ipv4_header *iph = ip_hdr(skb);
  iph->tot_len = __builtin_bswap16((u16)skb->len);
  ip_send_check(iph);
  // Through an L3 slave, its master may take the packet (0: consumed).
  struct skbuff *out = l3mdev_ip_out(sk, skb);
  if (!out) return 0;
  out->protocol = eth_proto(ETH_P_IP);
  // The hook's verdict is returned; on 1 (all accepted) the caller goes on to the route's output itself.
  int ret = nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_OUT, net, sk, out, nullptr, skb_dst(out)->dev, ip_route_output_step);
  if (out == skb) return ret;
  // The master handed back another packet: the caller holds only the one it
  // gave, so this one is sent here.
  if (ret == 1) ret = ip_route_output_step(net, sk, out);
  return ret == 1 ? 0 : ret;
}

int ip_route_output_step(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  return skb_dst(skb)->output(net, sk, skb);
}

int ip_local_out(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  int err = ip_local_out_prepare(net, sk, skb);
  if (err == 1) err = ip_route_output_step(net, sk, skb);
  return err;
}

namespace {

// The post-routing hook, skipped for a packet that was routed again after it
// already passed it.
int post_routing(struct net_namespace *net, struct sock *sk, struct skbuff *skb, struct net_device *in,
                 struct net_device *out, int (*okfn)(struct net_namespace *, struct sock *, struct skbuff *)) {
  if (IPCB(skb)->cb_flags & IPCB_REROUTED) return okfn(net, sk, skb);
  return NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, skb, in, out, okfn);
}

// A looped-back copy of a multicast or broadcast packet goes to this host
// through the loopback device, on a copy of its route there.
int ipv4_multicast_loop_finish(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  // The socket's egress programs see the looped copy as they see what leaves.
  int verdict = cgroup_bpf_inet_egress(sk, skb);
  if (verdict != 0 && verdict != 2) {
    kfree_skb(skb);
    return verdict;
  }
  struct ipv4_route *lrt = rt_dst_clone(net->loopback_dev, skb_rtable(skb));
  if (!lrt) {
    kfree_skb(skb);
    return -ENOMEM;
  }
  lrt->route_ifindex = 0;
  skb_dst_drop(skb);
  skb_dst_set(skb, &lrt->dst);
  return dev_loopback_xmit(net, sk, skb);
}

} // namespace

int ipv4_output(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  struct net_device *dev = skb_dst(skb)->dev, *indev = skb->dev;
  ip_stats_inc(net, IPSTATS_MIB_OUTPKTS);
  ip_stats_add(net, IPSTATS_MIB_OUTOCTETS, skb->len);
  skb->dev = dev;
  skb->protocol = eth_proto(ETH_P_IP);
  return post_routing(net, sk, skb, indev, dev, ipv4_finish_output);
}

int ipv4_multicast_output(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  struct ipv4_route *rt = skb_rtable(skb);
  struct net_device *dev = rt->dst.dev;
  ip_stats_inc(net, IPSTATS_MIB_OUTPKTS);
  ip_stats_add(net, IPSTATS_MIB_OUTOCTETS, skb->len);
  skb->dev = dev;
  skb->protocol = eth_proto(ETH_P_IP);
  // A copy goes back to this host: for multicast when the socket wants its
  // own groups' traffic and either this host is a member or the packet is
  // its own (the multicast router hears it so), for broadcast always.
  if (rt->route_flags & RTCF_MULTICAST) {
    if (sk_mc_loop(sk) && ((rt->route_flags & RTCF_LOCAL) || !(IPCB(skb)->cb_flags & IPCB_FORWARDED))) {
      struct skbuff *clone = skb_clone(skb, GFP_ATOMIC);
      if (clone)
        NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, clone, nullptr, dev, ipv4_multicast_loop_finish);
    }
    // TTL 0 stays on this host.
    if (ip_hdr(skb)->ttl == 0) {
      kfree_skb(skb);
      return 0;
    }
  }
  if (rt->route_flags & RTCF_BROADCAST) {
    struct skbuff *clone = skb_clone(skb, GFP_ATOMIC);
    if (clone) NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, clone, nullptr, dev, ipv4_multicast_loop_finish);
  }
  return post_routing(net, sk, skb, nullptr, dev, ipv4_finish_output);
}

namespace {

// The fast way for a packet whose sender already cut it into fragment-sized
// buffers: each chained buffer gets a copy of the header in its own room.
// 0 or an error when it was sent this way, 1 when the buffers do not fit it.
int fragment_chain(struct net_namespace *net, struct sock *sk, struct skbuff *skb, unsigned int hlen,
                   unsigned int space, unsigned int ll_rs,
                   int (*output)(struct net_namespace *, struct sock *, struct skbuff *)) {
  unsigned int first_len = skb_headlen(skb);
  struct ipv4_header *iph = ip_hdr(skb);
  if (first_len - hlen > space || ((first_len - hlen) & 7) || ip_is_fragment(iph) || skb_cloned(skb) ||
      skb_headroom(skb) < ll_rs || skb_frag_count(skb))
    return 1;
  for (struct skbuff *frag = skb_chain_first(skb); frag; frag = frag->next) {
    bool fits = frag->len <= space && (!(frag->len & 7) || !frag->next) && skb_headroom(frag) >= hlen + ll_rs &&
                !skb_shared(frag) && !frag->sk;
    if (!fits) {
      // Undo the charging of the buffers visited so far.
      for (struct skbuff *f2 = skb_chain_first(skb); f2 != frag; f2 = f2->next) {
        f2->sk = nullptr;
        f2->destructor = nullptr;
        skb->true_size += f2->true_size;
      }
      return 1;
    }
    if (skb->sk) {
      frag->sk = skb->sk;
      frag->destructor = sock_wfree;
    }
    skb->true_size -= frag->true_size;
  }
  // Detach the chain; the first part is the first fragment.
  struct skbuff *next = skb_chain_first(skb);
  skb_shinfo(skb)->frag_chain = nullptr;
  skb->paged_len = 0;
  skb->len = first_len;
  iph->tot_len = __builtin_bswap16((u16)first_len);
  iph->frag_off = __builtin_bswap16(IP_MF);
  ip_send_check(iph);
  unsigned int offset = 0;
  bool first = true;
  u64 tstamp = skb->timestamp;
  int err = 0;
  for (;;) {
    if (next) {
      // The next buffer's header, made from this one's before it goes.
      struct skbuff *to = next;
      __skb_push(to, hlen);
      skb_reset_network_header(to);
      to->transport_off = (u16)(to->network_off + hlen);
      memcpy(skb_network_header(to), skb_network_header(skb), hlen);
      memcpy(to->control_block, skb->control_block, sizeof(struct ipv4_control_block));
      ip_copy_packet_metadata(to, skb);
      struct ipv4_header *tiph = ip_hdr(to);
      tiph->tot_len = __builtin_bswap16((u16)to->len);
      offset += skb->len - hlen;
      u16 word = (u16)(offset >> 3);
      if (to->next) word |= IP_MF;
      tiph->frag_off = __builtin_bswap16(word);
      if (first && IPCB(skb)->options.opt_len) {
        // Later fragments carry only the options copied into every fragment.
        ip_options_for_fragment(to);
      }
      ip_send_check(tiph);
    }
    first = false;
    skb->timestamp = tstamp;
    err = output(net, sk, skb);
    if (!err) ip_stats_inc(net, IPSTATS_MIB_FRAGCREATES);
    if (err || !next) break;
    skb = next;
    next = skb->next;
    skb->next = nullptr;
  }
  if (!err) {
    ip_stats_inc(net, IPSTATS_MIB_FRAGOKS);
    return 0;
  }
  kfree_skb_list(next);
  ip_stats_inc(net, IPSTATS_MIB_FRAGFAILS);
  return err;
}

} // namespace

int ip_do_fragment(struct net_namespace *net, struct sock *sk, struct skbuff *skb,
                   int (*output)(struct net_namespace *, struct sock *, struct skbuff *)) {
  if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_help(skb)) goto fail;
  {
    struct ipv4_route *rt = skb_rtable(skb);
    struct ipv4_header *iph = ip_hdr(skb);
    unsigned int mtu = ip_packet_route_mtu(skb);
    if (IPCB(skb)->largest_fragment && IPCB(skb)->largest_fragment < mtu) mtu = IPCB(skb)->largest_fragment;
    unsigned int hlen = ip_ihl(iph) * 4;
    if (mtu < hlen + 8) goto fail;
    unsigned int space = mtu - hlen;
    IPCB(skb)->cb_flags |= IPCB_FRAG_COMPLETE;
    unsigned int ll_rs = ip_link_reserve(rt->dst.dev);
    if (skb_has_chain(skb)) {
      int err = fragment_chain(net, sk, skb, hlen, space, ll_rs, output);
      if (err != 1) return err;
    }
    // The data after the header is copied fragment by fragment into new buffers;
    // a chain of buffers built by a sender is read the same way.
    unsigned int left = skb->len - hlen, ptr = hlen;
    u16 frag_word = __builtin_bswap16(iph->frag_off);
    unsigned int offset = (frag_word & IP_OFFSET) << 3;
    bool not_last = (frag_word & IP_MF) != 0;
    bool df = (IPCB(skb)->cb_flags & IPCB_FRAG_PMTU) != 0;
    bool first = true;
    while (left > 0) {
      unsigned int len = left < space ? left : space;
      if (len < left) len &= ~7u;
      struct skbuff *frag = alloc_skb(len + hlen + ll_rs, GFP_ATOMIC);
      if (!frag) {
        kfree_skb(skb);
        ip_stats_inc(net, IPSTATS_MIB_FRAGFAILS);
        return -ENOMEM;
      }
      ip_copy_packet_metadata(frag, skb);
      skb_reserve(frag, (int)ll_rs);
      skb_put(frag, len + hlen);
      skb_reset_network_header(frag);
      frag->transport_off = (u16)(frag->network_off + hlen);
      if (skb->sk) skb_set_owner_w(frag, skb->sk);
      memcpy(skb_network_header(frag), skb_network_header(skb), hlen);
      if (skb_copy_bits(skb, (int)ptr, skb_network_header(frag) + hlen, (int)len)) BUG();
      left -= len;
      struct ipv4_header *fiph = ip_hdr(frag);
      u16 word = (u16)(offset >> 3);
      if (df) word |= IP_DF;
      if (left > 0 || not_last) word |= IP_MF;
      fiph->frag_off = __builtin_bswap16(word);
      fiph->tot_len = __builtin_bswap16((u16)(len + hlen));
      memcpy(frag->control_block, skb->control_block, sizeof(struct ipv4_control_block));
      // Later fragments carry only the options copied into every fragment.
      if (first) {
        ip_options_for_fragment(skb);
        first = false;
      }
      ip_send_check(fiph);
      ptr += len;
      offset += len;
      frag->timestamp = skb->timestamp;
      int err = output(net, sk, frag);
      if (err) {
        kfree_skb(skb);
        ip_stats_inc(net, IPSTATS_MIB_FRAGFAILS);
        return err;
      }
      ip_stats_inc(net, IPSTATS_MIB_FRAGCREATES);
    }
    kfree_skb(skb);
    ip_stats_inc(net, IPSTATS_MIB_FRAGOKS);
    return 0;
  }
fail:
  kfree_skb(skb);
  ip_stats_inc(net, IPSTATS_MIB_FRAGFAILS);
  return -EMSGSIZE;
}

int ip_select_ttl(const struct inet_sock *inet, const struct route_dst *dst) {
  if (inet && inet->ttl >= 0) return inet->ttl;
  u32 hoplimit = dst_metrics_ptr(dst)[9];  // metric 10
  if (hoplimit) return (int)hoplimit;
  return inet_net_defaults(dev_net(dst->dev))->ip_default_ttl;
}

// Path MTU discovery modes: don't fragment and ignore DF locally.
bool ip_dont_fragment(const struct inet_sock *inet, const struct route_dst *dst) {
  // Locked: by what this host learned, or by the route's own MTU metric.
  bool locked = ((const struct ipv4_route *)dst)->mtu_locked || (dst_metrics_ptr(dst)[0] & (1u << 2));
  return inet->pmtu_mode == 2 || (inet->pmtu_mode == 1 && !locked);
}

void ip_select_ident_for_socket(struct net_namespace *net, struct skbuff *skb, struct sock *sk, int segs) {
  struct ipv4_header *iph = ip_hdr(skb);
  struct inet_sock *inet = (struct inet_sock *)sk;
  if (sk && sk->common.dest_addr) {
    iph->id = __builtin_bswap16(inet->ip_id);
    inet->ip_id = (u16)(inet->ip_id + segs);
    return;
  }
  if ((iph->frag_off & __builtin_bswap16(IP_DF)) && !skb->local_frag_ok) {
    iph->id = 0;
    return;
  }
  __ip_select_ident(net, iph, segs);
}

int ip_build_and_send_pkt(struct skbuff *skb, struct sock *sk, __be32 saddr, __be32 daddr,
                          const struct ip_option_info *opt, u8 tos) {
  struct inet_sock *inet = (struct inet_sock *)sk;
  struct ipv4_route *rt = skb_rtable(skb);
  struct net_namespace *net = sock_net(sk);
  unsigned int optlen = opt ? opt->opt_len : 0;
  skb_push(skb, sizeof(struct ipv4_header) + optlen);
  skb_reset_network_header(skb);
  struct ipv4_header *iph = ip_hdr(skb);
  iph->ver_ihl = 0x45;
  iph->tos = tos;
  iph->ttl = (u8)ip_select_ttl(inet, &rt->dst);
  iph->daddr = opt && opt->srr_at ? opt->first_hop : daddr;
  iph->saddr = saddr;
  iph->protocol = sk->protocol;
  if (skb->len <= 68 || ip_dont_fragment(inet, &rt->dst)) {
    iph->frag_off = __builtin_bswap16(IP_DF);
    iph->id = 0;
  } else {
    iph->frag_off = 0;
    if (sk->protocol == 6) iph->id = (u16)get_random_u32();
    else __ip_select_ident(net, iph, 1);
  }
  if (optlen) {
    iph->ver_ihl = (u8)(0x40 | (5 + optlen / 4));
    ip_options_write(skb, opt, daddr, rt, false);
  }
  skb->priority = sk->priority;
  if (!skb->mark) skb->mark = sk->mark;
  return ip_local_out(net, sk, skb);
}

// Sends one transport segment of a connection socket.  The packet carries
// its route, or the socket's cached route is used while it stays valid, or
// the socket's flow is routed again and the result cached in the socket.
// The flow gives the header's addresses and is filled by a new lookup.
int __ip_queue_xmit(struct sock *sk, struct skbuff *skb, struct ipv4_flow_key *fl, u8 tos) {
  struct inet_sock *inet = (struct inet_sock *)sk;
  struct net_namespace *net = sock_net(sk);
  rcu_read_lock();
  const struct ip_option_info *opt = (const struct ip_option_info *)rcu_dereference(inet->ip_options);
  struct ipv4_route *rt = skb_rtable(skb);
  if (!rt) {
    rt = (struct ipv4_route *)__sk_dst_check(sk, 0);
    if (!rt) {
      struct ipv4_flow_key *key = fl;
      *key = {};
      key->out_ifindex = sk->common.bound_ifindex;
      key->mark = sk->mark;
      key->tos = (u8)((tos & 0x1e) | (sock_flag(sk, sk_flag::local_route) ? RTO_ONLINK : 0));
      key->protocol = (u8)sk->protocol;
      key->flow_flags = (inet->transparent || inet->hdrincl) ? FLOWI_ANY_SOURCE : 0;
      key->destination = opt && opt->srr_at ? opt->first_hop : inet_daddr(sk);
      key->source = inet->saddr;
      key->source_port = inet->sport;
      key->dest_port = inet_dport(sk);
      key->uid = sk->uid;
      rt = ip_route_output_flow(net, key, sk);
      if (IS_ERR(rt)) goto no_route;
      // The socket owns the lookup's reference from here on.
      sk_setup_caps(sk, &rt->dst);
    }
    skb_dst_set_noref(skb, &rt->dst);
  }
  // A strict source route may not leave through a gateway.
  if (opt && (opt->flags & IPOPT_STRICT_ROUTE) && rt->uses_gateway) goto no_route;
  {
    unsigned int optlen = opt ? opt->opt_len : 0;
    skb_push(skb, sizeof(struct ipv4_header) + optlen);
    skb_reset_network_header(skb);
    struct ipv4_header *iph = ip_hdr(skb);
    iph->ver_ihl = 0x45;
    iph->tos = tos;
    iph->frag_off = ip_dont_fragment(inet, &rt->dst) && !skb->local_frag_ok ? __builtin_bswap16(IP_DF) : 0;
    iph->ttl = (u8)ip_select_ttl(inet, &rt->dst);
    iph->protocol = (u8)sk->protocol;
    iph->saddr = fl->source;
    iph->daddr = fl->destination;
    if (optlen) {
      iph->ver_ihl = (u8)(0x40 | (5 + optlen / 4));
      ip_options_write(skb, opt, inet_daddr(sk), rt, false);
    }
    int segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
    ip_select_ident_for_socket(net, skb, sk, segs);
    skb->priority = sk->priority;
    skb->mark = sk->mark;
    int res = ip_local_out(net, sk, skb);
    rcu_read_unlock();
    return res;
  }
no_route:
  rcu_read_unlock();
  ip_stats_inc(net, IPSTATS_MIB_OUTNOROUTES);
  kfree_skb(skb);
  return -EHOSTUNREACH;
}

int ip_queue_xmit(struct sock *sk, struct skbuff *skb, struct ipv4_flow_key *fl) {
  return __ip_queue_xmit(sk, skb, fl, ((struct inet_sock *)sk)->tos);
}
