// ICMPv6: the receive handler (checksum, counters, dispatch by type), the
// error sender every part of IPv6 calls (`icmp6_send`) with its refusals
// and rate limits, the echo responder, and each namespace's control socket
// through which errors and replies leave.
#include "af_inet6_internal.h"
#include "net/l3mdev.h"
#include "net/addrconf.h"
#include "net/checksum.h"
#include "net/icmp.h"
#include "net/inet_sock.h"
#include "net/ip6_dst.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/mcast6.h"
#include "net/anycast6.h"
#include "net/ipv6_netns.h"
#include "net/ipv6_sock.h"
#include "net/ndisc.h"
#include "net/route6_exception.h"
#include "net/net_namespace.h"
#include "net/netfilter.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/ping.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "net/skb_ext.h"
#include "net/xfrm.h"
#include "net/socket.h"
#include "nolvo/bottom_half.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/percpu.h"
#include "nolvo/sysctl.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"
#include "../ipv4/inetpeer.h"

namespace {

// Counters of the ICMPv6 block, and the per-type message counters (input at
// the type, output at 256 + type).
constexpr unsigned int ICMP6_IN_MSGS = 1, ICMP6_IN_ERRORS = 2, ICMP6_OUT_MSGS = 3, ICMP6_OUT_ERRORS = 4,
                       ICMP6_IN_CSUM_ERRORS = 5;

void icmp6_count(struct net_namespace *net, struct inet6_device *idev, unsigned int field) {
  if (idev && idev->stats.icmpv6) idev->stats.icmpv6[field]++;
  if (ipv6_net(net)->mib.icmpv6) ipv6_net(net)->mib.icmpv6[field]++;
}
void icmp6_count_type(struct net_namespace *net, struct inet6_device *idev, unsigned int slot) {
  if (idev && idev->stats.icmpv6msg) idev->stats.icmpv6msg[slot]++;
  if (ipv6_net(net)->mib.icmpv6msg) ipv6_net(net)->mib.icmpv6msg[slot]++;
}

// The control socket of this processor's slot; none before the namespace's
// set-up made it or after its exit.
struct sock *control_socket(struct net_namespace *net) {
  struct sock **slot = ipv6_net(net)->icmp_sk;
  return slot ? *this_cpu_ptr(slot) : nullptr;
}


const struct in6_addr *saddr_of(const struct skbuff *skb) {
  return (const struct in6_addr *)(skb_network_header(skb) + 8);
}
const struct in6_addr *daddr_of(const struct skbuff *skb) {
  return (const struct in6_addr *)(skb_network_header(skb) + 24);
}

bool ratemask_has(const struct ipv6_netns_state *s, u8 type) { return (s->icmpv6_ratemask[type >> 6] >> (type & 63)) & 1; }

// The per-destination limit: a masked type must pass the destination peer's
// token bucket, whose interval shrinks with shorter route prefixes.  It
// looks the flow's route up itself; a flow without one is refused and
// counted in Ip6OutNoRoutes.
bool peer_rate_allow(struct net_namespace *net, struct sock *sk, u8 type, const struct flowi6 *fl6, int lookup_flags) {
  struct ipv6_netns_state *s = ipv6_net(net);
  if (!ratemask_has(s, type)) return true;
  struct flowi6 probe = *fl6;
  struct route_dst *dst = ip6_route_output_flags(net, sk, &probe, lookup_flags);
  if (dst->error) {
    ip6_stats_inc(net, dst->dev ? __in6_dev_get(dst->dev) : nullptr, IP6_MIB_OUTNOROUTES);
    dst_release(dst);
    return false;
  }
  bool ok = true;
  if (!dst->dev || !(dst->dev->flags & IFF_LOOPBACK)) {
    int tmo = s->icmpv6_time;
    int plen = rt6_of(dst)->dst_key.plen;
    if (plen < 128) tmo >>= (128 - plen) >> 5;
    if (s->peers) {
      struct inet_peer_key key = {};
      memcpy(key.words, &fl6->daddr, 16);
      key.family = 10;
      struct inet_peer *peer = inet_getpeer(s->peers, &key, 1);
      ok = inet_peer_xrlim_allow(peer, tmo);
      if (peer) inet_putpeer(peer);
    }
  }
  dst_release(dst);
  return ok;
}

// Where a message's body is copied from: the quoted packet and the offset
// of the first byte it sends.
struct quote_source {
  const struct skbuff *skb;
  int offset;
  bool error;
};

// Copies len bytes of the quote into the message being built, summing them
// into the buffer's running checksum (byte-swapped at an odd offset).
int icmpv6_quote_copy(void *from, char *to, int offset, int len, int odd, struct skbuff *skb) {
  auto *q = (const struct quote_source *)from;
  __wsum csum = skb_copy_and_csum_bits(q->skb, q->offset + offset, (u8 *)to, len);
  skb->csum = csum_block_add(skb->csum, csum, odd);
  if (q->error) nf_ct_attach(skb, q->skb);
  return 0;
}

} // namespace

// Puts the 8-byte header in front of the queued message, fills its
// checksum over the pseudo-header and every queued byte, and sends it.
void icmpv6_finish_pending(struct sock *sk, const struct flowi6 *fl6, const u8 hdr[8], unsigned int len) {
  struct skbuff *skb = skb_peek(&sk->write_queue);
  if (!skb) return;
  u8 *icmp = skb_transport_header(skb);
  memcpy(icmp, hdr, 8);
  icmp[2] = icmp[3] = 0;
  __wsum sum;
  if (skb_queue_len(&sk->write_queue) == 1) {
    skb->csum = csum_partial(icmp, 8, skb->csum);
    sum = skb->csum;
  } else {
    sum = 0;
    struct skbuff *each;
    skb_queue_walk(&sk->write_queue, each) sum = csum_add(sum, each->csum);
    sum = csum_partial(icmp, 8, sum);
  }
  __sum16 folded = csum_ipv6_magic(fl6->saddr.s6_addr, fl6->daddr.s6_addr, len, NEXTHDR_ICMP, sum);
  memcpy(icmp + 2, &folded, 2);
  ip6_push_pending_frames(sk);
}

namespace {

// Builds one ICMPv6 message (header then body) on the control socket
// through corked output and sends it along dst: 0, or the append's error.
int send_message(struct sock *sk, struct route_dst *dst, const struct flowi6 *fl6, const u8 hdr[8],
                 const struct skbuff *body_skb, int body_off, unsigned int body_len, int hlimit, u8 tclass) {
  struct quote_source q = {body_skb, body_off, hdr[0] < 128};
  struct flowi6 fl = *fl6;
  struct ipv6_send_params params = {};
  params.hop_limit = (s16)hlimit;
  params.tclass = tclass;
  params.dontfrag = (s8)inet6_sk(sk)->no_frag;
  int err = ip6_append_data(sk, icmpv6_quote_copy, &q, (int)(8 + body_len), 8, &params, &fl, dst, MSG_DONTWAIT);
  if (err) {
    ip6_flush_pending_frames(sk);
    return err;
  }
  icmpv6_finish_pending(sk, &fl, hdr, 8 + body_len);
  return 0;
}

// A message whose source is link-local (the link-local address a packet was
// sent to, above all) leaves only through that address's link, even when the
// route to its destination leads elsewhere: it takes the interface and the
// lookup flags that keep it there (none for other sources).
int link_local_source_pin(struct flowi6 *fl6, int ifindex) {
  if (!(ipv6_addr_type(&fl6->saddr) & IPV6_ADDR_LINKLOCAL)) return 0;
  fl6->oif = ifindex;
  return RT6_LOOKUP_F_IFACE;
}

// A route to an anycast destination: flagged so, or the all-zero host of an
// on-link prefix (the subnet-router anycast address).
bool route_is_anycast(struct route_dst *dst, const struct in6_addr *daddr) {
  const auto *rt = rt6_of(dst);
  if (rt->route_flags & RTF6_ANYCAST) return true;
  return rt->dst_key.plen <= 126 && !(rt->route_flags & (RTF6_GATEWAY | RTF6_NONEXTHOP)) &&
         ipv6_addr_equal(&rt->dst_key.addr, daddr);
}

// The route an error leaves by, or an error pointer: never to an anycast
// destination; through the flow's IPsec policies, else through those of the
// quoted packet's flow seen from the other side.
// (A failed route is counted by the peer check of the rate-limited types.)
struct route_dst *error_route_lookup(struct net_namespace *net, struct skbuff *skb, struct sock *sk,
                                     struct flowi6 *fl6, int lookup_flags) {
  struct route_dst *dst = ip6_route_output_flags(net, sk, fl6, lookup_flags);
  if (dst->error) {
    int err = dst->error;
    dst_release(dst);
    return (struct route_dst *)ERR_PTR(err);
  }
  if (route_is_anycast(dst, &fl6->daddr)) {
    dst_release(dst);
    return (struct route_dst *)ERR_PTR(-EINVAL);
  }
  struct xfrm_flow flow;
  xfrm_flow_from_ipv6(fl6, &flow);
  struct route_dst *dst2 = xfrm_lookup(net, dst, &flow, sk, 0);
  if (!IS_ERR(dst2)) {
    if (dst2 != dst) return dst2;
  } else if (PTR_ERR(dst2) == -EPERM) {
    dst = nullptr;
  } else {
    return dst2;
  }
  struct xfrm_flow rev;
  int err = __xfrm_decode_session(skb, &rev, 10, true);
  if (!err) {
    struct flowi6 fl2 = {};
    fl2.proto = rev.proto;
    memcpy(&fl2.daddr, rev.daddr.bytes, 16);
    memcpy(&fl2.saddr, rev.saddr.bytes, 16);
    fl2.oif = fl6->oif;
    fl2.mark = fl6->mark;
    struct route_dst *dst3 = nullptr;
    err = ip6_dst_lookup(net, sk, &dst3, &fl2);
    if (!err) {
      dst3 = xfrm_lookup(net, dst3, &rev, sk, XFRM_LOOKUP_ICMP);
      if (!IS_ERR(dst3)) {
        if (dst) dst_release(dst);
        return dst3;
      }
      err = (int)PTR_ERR(dst3);
      if (err == -EPERM) {
        if (dst) dst_release(dst);
        return dst3;
      }
    }
  }
  return dst ? dst : (struct route_dst *)ERR_PTR(err);
}

// The interface a reply to the sender of skb leaves by: the one it came in
// on (the route's device behind loopback or an L3 master) when the sender is
// link-local or a link-local or smaller multicast scope, else the receiving
// device's L3 master (0 without one).
int reply_oif(const struct skbuff *skb, const struct in6_addr *sender) {
  int iif = skb->dev->ifindex;
  if (((skb->dev->flags & IFF_LOOPBACK) || netif_is_l3_master(skb->dev)) && skb_dst(skb) && skb_dst(skb)->dev)
    iif = skb_dst(skb)->dev->ifindex;
  u32 addr_type = ipv6_addr_type(sender);
  if ((addr_type & IPV6_ADDR_LINKLOCAL) ||
      ((addr_type & IPV6_ADDR_MULTICAST) && ipv6_addr_scope(sender) <= IPV6_ADDR_SCOPE_LINKLOCAL))
    return iif;
  rcu_read_lock();
  int oif = l3mdev_master_ifindex_rcu(skb->dev);
  rcu_read_unlock();
  return oif;
}

// Whether the offending packet carries an ICMPv6 error (never answer an error with one).
bool is_icmp_error(const struct skbuff *skb) {
  int off = skb_network_offset(skb) + 40;
  u8 nexthdr = skb_network_header(skb)[6];
  __be16 frag_off = 0;
  off = ipv6_skip_exthdr(skb, off, &nexthdr, &frag_off);
  if (off < 0 || nexthdr != NEXTHDR_ICMP) return false;
  u8 type;
  // Beyond the packet: only non-first fragments pass (the offset, not the more-fragments flag).
  if (skb_copy_bits(skb, off, &type, 1)) return (__builtin_bswap16(frag_off) & ~0x7) == 0;
  return !(type & 0x80);
}

} // namespace

void icmp6_send(struct skbuff *skb, u8 type, u8 code, u32 info, const struct in6_addr *force_saddr,
                const struct ipv6_skb_cb *parm) {
  const u8 *iph = skb_network_header(skb);
  if (iph < skb->head || iph + 40 > skb->tail || !skb->dev) return;
  struct net_namespace *net = dev_net(skb->dev);
  struct ipv6_netns_state *s = ipv6_net(net);
  u32 mark = s->fwmark_reflect ? skb->mark : 0;
  const struct in6_addr *hdr_saddr = saddr_of(skb), *hdr_daddr = daddr_of(skb);
  const struct in6_addr *saddr = ipv6_chk_addr_and_flags(net, hdr_daddr, skb->dev, false, 0, 0) ||
                                         ipv6_anycast_lookup_for_source(net, skb->dev, hdr_daddr)
                                     ? hdr_daddr
                                     : nullptr;
  if (ipv6_addr_is_multicast(hdr_daddr) || skb->pkttype != PACKET_HOST) {
    bool allowed = type == 2;
    if (type == 4 && code == 2) {
      u8 opt;
      allowed = skb_copy_bits(skb, skb_network_offset(skb) + (int)info, &opt, 1) || (opt & 0xc0) == 0x80;
    }
    if (!allowed) return;
    saddr = nullptr;
  }
  u32 addr_type = ipv6_addr_type(hdr_saddr);
  int iif = skb->dev->ifindex;
  if (((skb->dev->flags & IFF_LOOPBACK) || netif_is_l3_master(skb->dev)) && skb_dst(skb) && skb_dst(skb)->dev)
    iif = skb_dst(skb)->dev->ifindex;
  // Beyond the link, the reply leaves through the receiving device's L3 domain.
  int oif = reply_oif(skb, hdr_saddr);
  if (addr_type == IPV6_ADDR_ANY || (addr_type & IPV6_ADDR_MULTICAST)) return;
  if (type < 128 && is_icmp_error(skb)) return;
  // The packet must hold the whole quoted header, also when its data was pulled past it.
  if ((long)skb->len - (long)(iph - skb->data) < 40) return;

  local_bh_disable();
  if (!(skb->dev->flags & IFF_LOOPBACK) && ratemask_has(s, type) && !icmp_global_allow()) goto out_bh;
  {
    struct sock *sk = control_socket(net);
    if (!sk) goto out_bh;
    struct flowi6 fl6 = {};
    fl6.proto = NEXTHDR_ICMP;
    fl6.daddr = *hdr_saddr;
    if (force_saddr) saddr = force_saddr;
    if (saddr) fl6.saddr = *saddr;
    fl6.mark = mark;
    fl6.oif = oif;
    fl6.ports = (u32)type | (u32)code << 8;
    fl6.mp_hash = rt6_multipath_flow_hash(net, &fl6, skb, nullptr);  // the offending flow's path
    int source_if = iif;  // where a link-local source belongs
    if (!saddr) {
      // The preferred source of the route back, else one chosen on the device the packet came in on.
      struct flowi6 probe = fl6;
      struct route_dst *back = ip6_route_output_flags(net, sk, &probe, 0);
      rcu_read_lock();
      const struct fib6_info *from = back->error ? nullptr : rt6_of(back)->from;
      if (from && from->prefsrc.plen) fl6.saddr = from->prefsrc.addr;
      rcu_read_unlock();
      dst_release(back);
      if (ipv6_addr_any(&fl6.saddr)) {
        struct net_device *in = parm ? dev_get_by_index_rcu(net, parm->iif) : nullptr;
        if (!in) in = skb->dev;
        if (ipv6_dev_get_saddr(net, in, &fl6.daddr, 0, &fl6.saddr) < 0) goto out_bh;
        source_if = in->ifindex;
      }
    }
    const struct ipv6_sock_info *np = inet6_sk(sk);
    int lookup_flags = link_local_source_pin(&fl6, source_if);
    if (!peer_rate_allow(net, sk, type, &fl6, lookup_flags)) goto out_bh;
    if (!fl6.oif) fl6.oif = ipv6_addr_is_multicast(&fl6.daddr) ? np->mc_out_ifindex : np->uc_out_ifindex;
    fl6.flowlabel |= __builtin_bswap32((u32)np->tx_tclass << 20);  // the traffic class in the flow word
    struct route_dst *dst = error_route_lookup(net, skb, sk, &fl6, lookup_flags);
    if (IS_ERR(dst)) goto out_bh;
    {
      u8 hdr[8] = {type, code, 0, 0, (u8)(info >> 24), (u8)(info >> 16), (u8)(info >> 8), (u8)info};
      int quote_off = skb_network_offset(skb);
      unsigned int len = skb->len - (unsigned int)quote_off;
      if (len > IPV6_MIN_MTU - 48) len = IPV6_MIN_MTU - 48;
      int hlimit = ipv6_addr_is_multicast(&fl6.daddr) ? np->mc_hops : np->uc_hops;
      if (hlimit < 0) hlimit = ip6_dst_hoplimit(dst);
      if (send_message(sk, dst, &fl6, hdr, skb, quote_off, len, hlimit, np->tx_tclass) < 0)
        icmp6_count(net, __in6_dev_get(skb->dev), ICMP6_OUT_ERRORS);
    }
    dst_release(dst);
  }
out_bh:
  local_bh_enable();
}

// An ICMPv4 error about a tunnelled IPv6 packet (at `nhs` past the data)
// becomes an ICMPv6 error to that packet's sender, from the IPv4-mapped form
// of the ICMPv4 sender; with an RFC 4884 quoted length the padding goes in
// before the extensions.  1 when nothing could be sent.
int ip6_err_gen_icmpv6_unreach(struct skbuff *skb, int nhs, int type, unsigned int data_len) {
  if (nhs < 0 || !pskb_may_pull(skb, (unsigned int)nhs + 40 + 8)) return 1;
  if (data_len && (data_len < 128 || (data_len & 7) || skb->len < data_len || data_len <= (unsigned int)nhs))
    data_len = 0;
  struct skbuff *skb2 = data_len ? skb_copy(skb, GFP_ATOMIC) : skb_clone(skb, GFP_ATOMIC);
  if (!skb2) return 1;
  skb_dst_drop(skb2);
  skb_pull(skb2, (unsigned int)nhs);
  skb_reset_network_header(skb2);
  struct in6_addr inner_src;
  memcpy(&inner_src, skb_network_header(skb2) + 8, 16);
  struct rt6_entry *rt = rt6_lookup(dev_net(skb->dev), &inner_src, nullptr, 0, skb, 0);
  if (rt && rt->dst.dev) skb2->dev = rt->dst.dev;
  struct in6_addr mapped = {};
  mapped.s6_addr[10] = mapped.s6_addr[11] = 0xff;
  memcpy(&mapped.s6_addr[12], skb_network_header(skb) + 12, 4);
  u32 info = 0;
  if (data_len) {
    __skb_push(skb2, (unsigned int)nhs);
    skb_reset_network_header(skb2);
    const unsigned int moved = data_len - (unsigned int)nhs;
    memmove(skb2->data, skb2->data + nhs, moved);
    memset(skb2->data + moved, 0, (size_t)nhs);
    info = (data_len / 8) << 24;  // the length in 64-bit words
  }
  if (type == 11)  // time exceeded
    icmp6_send(skb2, 3, 0, info, &mapped, (const struct ipv6_skb_cb *)skb2->control_block);
  else
    icmp6_send(skb2, 1, 3, info, &mapped, (const struct ipv6_skb_cb *)skb2->control_block);
  if (rt) dst_release(&rt->dst);
  kfree_skb(skb2);
  return 0;
}

void icmpv6_send_param_problem(struct skbuff *skb, u8 code, u32 pos) {
  icmp6_send(skb, 4, code, pos, nullptr, (const struct ipv6_skb_cb *)skb->control_block);
  kfree_skb(skb);
}

namespace {

// Answers an echo request: the same identifier, sequence and data back to the sender.
void answer_echo(struct skbuff *skb) {
  struct net_namespace *net = dev_net(skb->dev);
  struct ipv6_netns_state *s = ipv6_net(net);
  const struct in6_addr *daddr = daddr_of(skb);
  if (ipv6_addr_is_multicast(daddr) && s->icmpv6_echo_ignore_multicast) return;
  struct route_dst *in_dst = skb_dst(skb);
  bool acast = in_dst && route_is_anycast(in_dst, daddr);
  if (acast && s->icmpv6_echo_ignore_anycast) return;
  struct sock *sk = control_socket(net);
  if (!sk) return;
  struct flowi6 fl6 = {};
  fl6.proto = NEXTHDR_ICMP;
  fl6.daddr = *saddr_of(skb);
  // An anycast destination answers from itself only when the setting allows it.
  if (!ipv6_addr_is_multicast(daddr) && (!acast || s->anycast_src_echo_reply)) fl6.saddr = *daddr;
  fl6.oif = reply_oif(skb, &fl6.daddr);
  fl6.mark = s->fwmark_reflect ? skb->mark : 0;
  fl6.ports = 129;
  if (s->flowlabel_reflect & 4) {  // bit 2 is TCP's resets, bit 4 echo replies
    __be32 w;
    memcpy(&w, skb_network_header(skb), 4);
    fl6.flowlabel = w & __builtin_bswap32(0x000fffff);
  }
  if (ipv6_addr_any(&fl6.saddr) && ipv6_dev_get_saddr(net, skb->dev, &fl6.daddr, 0, &fl6.saddr) < 0) return;
  int lookup_flags = link_local_source_pin(&fl6, skb->dev->ifindex);
  {
    const struct ipv6_sock_info *np = inet6_sk(sk);
    if (!fl6.oif) fl6.oif = ipv6_addr_is_multicast(&fl6.daddr) ? np->mc_out_ifindex : np->uc_out_ifindex;
  }
  local_bh_disable();
  struct route_dst *dst = ip6_route_output_flags(net, sk, &fl6, lookup_flags);
  if (dst->error) {
    dst_release(dst);
    local_bh_enable();
    return;
  }
  // Replies to an IPsec peer leave through the flow's policies.
  {
    struct xfrm_flow flow;
    xfrm_flow_from_ipv6(&fl6, &flow);
    dst = xfrm_lookup(net, dst, &flow, sk, 0);
    if (IS_ERR(dst)) {
      local_bh_enable();
      return;
    }
  }
  // The global credit is not spent on loopback; the peer limit lets a loopback route pass by itself.
  bool allowed = (skb->dev->flags & IFF_LOOPBACK) || !ratemask_has(s, 129) || icmp_global_allow();
  if (allowed && peer_rate_allow(net, sk, 129, &fl6, lookup_flags)) {
    u8 hdr[8];
    memcpy(hdr, skb_transport_header(skb), 8);
    hdr[0] = 129;
    const struct ipv6_sock_info *np = inet6_sk(sk);
    int hlimit = ipv6_addr_is_multicast(&fl6.daddr) ? np->mc_hops : np->uc_hops;
    if (hlimit < 0) hlimit = ip6_dst_hoplimit(dst);
    u8 tclass = (u8)((skb_network_header(skb)[0] << 4) | (skb_network_header(skb)[1] >> 4));
    int body_off = (int)(skb_transport_header(skb) - skb->data) + 8;
    unsigned int body_len = skb->len - (unsigned int)body_off;
    if (send_message(sk, dst, &fl6, hdr, skb, body_off, body_len, hlimit, tclass) < 0)
      icmp6_count(net, __in6_dev_get(skb->dev), ICMP6_OUT_ERRORS);
  }
  dst_release(dst);
  local_bh_enable();
}

} // namespace

// Hands an error about one of our packets to the protocol it quotes.
void icmpv6_deliver_error(struct skbuff *skb, u8 type, u8 code, __be32 info) {
  struct inet6_device *idev = __in6_dev_get(skb->dev);
  struct net_namespace *net = dev_net(skb->dev);
  if (!pskb_may_pull(skb, 40)) {
    icmp6_count(net, idev, ICMP6_IN_ERRORS);
    return;
  }
  u8 nexthdr = skb->data[6];
  int inner = 40;
  if (ipv6_ext_hdr(nexthdr)) {
    __be16 frag_off;
    inner = ipv6_skip_exthdr(skb, 40, &nexthdr, &frag_off);
    if (inner < 0) {
      icmp6_count(net, idev, ICMP6_IN_ERRORS);
      return;
    }
  }
  if (!pskb_may_pull(skb, (unsigned int)inner + 8)) {
    icmp6_count(net, idev, ICMP6_IN_ERRORS);
    return;
  }
  const struct inet6_protocol_entry *ipprot = __atomic_load_n(&ipv6_protocol_table[nexthdr], __ATOMIC_ACQUIRE);
  if (ipprot && ipprot->err_handler) ipprot->err_handler(skb, nullptr, type, code, inner, info);
  raw6_deliver_icmp_error(skb, nexthdr, type, code, inner, info);
}

int icmpv6_err_convert(u8 type, u8 code, int *err) {
  struct conversion {
    u8 err;
    u8 fatal;
  };
  // Destination unreachable, by code.
  static constexpr conversion unreach[7] = {
      {ENETUNREACH, 0}, {EACCES, 1}, {EHOSTUNREACH, 0}, {EHOSTUNREACH, 0}, {ECONNREFUSED, 1}, {EACCES, 1}, {EACCES, 1},
  };
  *err = EPROTO;
  switch (type) {
  case 1:
    if (code < 7) {
      *err = unreach[code].err;
      return unreach[code].fatal;
    }
    return 1;
  case 2: *err = EMSGSIZE; return 0;
  case 3: *err = EHOSTUNREACH; return 0;
  case 4: return 1;
  default: return 0;
  }
}

void icmpv6_flow_prepare(struct sock *, struct flowi6 *fl6, u8 type, const struct in6_addr *saddr,
                         const struct in6_addr *daddr, int oif) {
  memset(fl6, 0, sizeof(*fl6));
  fl6->saddr = *saddr;
  fl6->daddr = *daddr;
  fl6->proto = NEXTHDR_ICMP;
  fl6->ports = type;  // the ICMP type, code 0
  fl6->oif = oif;
}

void icmp6_in_error_count(struct net_namespace *net, struct inet6_device *idev) {
  icmp6_count(net, idev, ICMP6_IN_ERRORS);
}

void icmp6_out_count(struct net_namespace *net, struct inet6_device *idev, u8 type) {
  icmp6_count(net, idev, ICMP6_OUT_MSGS);
  icmp6_count_type(net, idev, 256u + type);
}

namespace {

constexpr u8 XFRM_STATE_ICMP = 0x10;

// The message's checksum, from the state the device or an earlier layer
// left: a verified level is used up; a local packet whose sum is still to be
// filled counts as verified; a device's complete sum is trusted when it and
// the pseudo-header fold to zero; otherwise the pseudo-header sum is stored
// and every byte summed in software.
bool icmpv6_checksum_ok(struct skbuff *skb, const u8 *nh) {
  if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
    if (skb->csum_level == 0) skb->ip_summed = CHECKSUM_NONE;
    else skb->csum_level--;
    return true;
  }
  if (skb->csum_verified) return true;
  if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) >= 0) return true;
  __wsum psum = csum_unfold((__sum16)~csum_ipv6_magic(nh + 8, nh + 24, skb->len, NEXTHDR_ICMP, 0));
  if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(csum_add(psum, skb->csum))) {
    skb->csum_verified = 1;
    return true;
  }
  skb->csum = psum;
  return __skb_checksum_complete(skb) == 0;
}

// An error that came through a state accepting ICMP passes when the packet it
// quotes would, seen from the other side.
bool icmp_error_policy_ok(struct skbuff *skb) {
  const auto *sp = (const struct secpath *)skb_ext_find(skb, SKB_EXT_SEC_PATH);
  if (!sp || !sp->len || !(sp->xvec[sp->len - 1]->props.flags & XFRM_STATE_ICMP)) return false;
  if (!pskb_may_pull(skb, 8 + 40)) return false;
  int nh = skb_network_offset(skb);
  skb_set_network_header(skb, 8);
  bool ok = xfrm6_policy_check(nullptr, XFRM_POLICY_IN | 4, skb);
  skb_set_network_header(skb, nh);
  return ok;
}

int icmpv6_receive(struct skbuff *skb) {
  struct net_device *dev = skb->dev;
  if (((dev->flags & IFF_LOOPBACK) || netif_is_l3_master(dev)) && skb_dst(skb) && skb_dst(skb)->dev)
    dev = skb_dst(skb)->dev;
  struct inet6_device *idev = __in6_dev_get(dev);
  struct net_namespace *net = dev_net(skb->dev);
  if (!xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb) && !icmp_error_policy_ok(skb)) {
    kfree_skb(skb);
    return 0;
  }
  icmp6_count(net, idev, ICMP6_IN_MSGS);
  const u8 *nh = skb_network_header(skb);
  if (!icmpv6_checksum_ok(skb, nh)) {
    icmp6_count(net, idev, ICMP6_IN_CSUM_ERRORS);
    icmp6_count(net, idev, ICMP6_IN_ERRORS);
    kfree_skb(skb);
    return 0;
  }
  if (!pskb_may_pull(skb, 8)) {
    icmp6_count(net, idev, ICMP6_IN_ERRORS);
    kfree_skb(skb);
    return 0;
  }
  u8 type = skb->data[0], code = skb->data[1];
  __be32 word;
  memcpy(&word, skb->data + 4, 4);
  icmp6_count_type(net, idev, type);
  switch (type) {
  case 128:
    if (!ipv6_net(net)->icmpv6_echo_ignore_all) answer_echo(skb);
    break;
  case 129:
    if (pskb_may_pull(skb, 8)) {
      __skb_pull(skb, 8);
      ping_rcv_v6(skb);
    }
    break;
  case 130:
    mld_query_receive(skb);
    break;
  case 131:
    mld_report_receive(skb);
    break;
  case 132: case 143:
    break;  // other listeners' done messages and version 2 reports are for routers
  case 133: case 134: case 135: case 136: case 137:
    nd_receive(skb);
    break;
  default:
    if (type & 0x80) break;  // other informational types
    if (type == 2 && !pskb_may_pull(skb, 48)) {
      icmp6_count(net, idev, ICMP6_IN_ERRORS);
      break;
    }
    __skb_pull(skb, 8);
    icmpv6_deliver_error(skb, type, code, word);
    break;
  }
  kfree_skb(skb);
  return 0;
}

// An error quoting one of our ICMPv6 messages: an echo request's goes to its echo socket.
int icmpv6_error_on_own_message(struct skbuff *skb, void *, u8 type, u8 code, int offset, __be32 info) {
  struct net_namespace *net = dev_net(skb->dev);
  // No socket of a user sent it: it was the namespace's root user's.
  const u32 root = make_kuid(net->user_ns, 0);
  if (type == 2) {
    ip6_update_pmtu(skb, net, info, skb->dev->ifindex, 0, root);
  } else if (type == 137) {
    ip6_redirect(skb, net, skb->dev->ifindex, 0, root);
    return 0;  // a redirect is no error of the echo socket's
  }
  if (type >= 128 || !pskb_may_pull(skb, (unsigned int)offset + 8)) return 0;
  if (skb->data[offset] == 128) ping_err_v6(skb, offset, type, code, info);
  return 0;
}

const struct inet6_protocol_entry icmpv6_protocol = {
    .handler = icmpv6_receive,
    .err_handler = icmpv6_error_on_own_message,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

#define IC_FIELD(f) ((void *)__builtin_offsetof(struct ipv6_netns_state, f))
// Entry data are offsets into the namespace state until a copy is made.
const struct sysctl_table icmpv6_sysctl_template[] = {
    {"ratelimit", IC_FIELD(icmpv6_time), 4, 0644, nullptr, proc_dointvec_ms_jiffies, nullptr, nullptr, nullptr},
    {"echo_ignore_all", IC_FIELD(icmpv6_echo_ignore_all), 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"echo_ignore_multicast", IC_FIELD(icmpv6_echo_ignore_multicast), 4, 0644, nullptr, proc_dointvec, nullptr,
     nullptr, nullptr},
    {"echo_ignore_anycast", IC_FIELD(icmpv6_echo_ignore_anycast), 4, 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"ratemask", IC_FIELD(icmpv6_ratemask_ptr), 256, 0644, nullptr, proc_do_large_bitmap, nullptr, nullptr, nullptr},
};
#undef IC_FIELD
constexpr unsigned int icmpv6_sysctl_entries = sizeof(icmpv6_sysctl_template) / sizeof(icmpv6_sysctl_template[0]);
static_assert(icmpv6_sysctl_entries == 5, "the ICMPv6 settings table has 5 entries");

} // namespace

struct sysctl_table *icmpv6_sysctl_table_clone(struct net_namespace *net) {
  struct ipv6_netns_state *s = ipv6_net(net);
  auto *t = (struct sysctl_table *)kzalloc((icmpv6_sysctl_entries + 1) * sizeof(struct sysctl_table), GFP_KERNEL);
  if (!t) return nullptr;
  // The bitmap handler reaches the bitmap through a pointer to it.
  s->icmpv6_ratemask_ptr = (unsigned long *)s->icmpv6_ratemask;
  for (unsigned int i = 0; i < icmpv6_sysctl_entries; i++) {
    t[i] = icmpv6_sysctl_template[i];
    t[i].data = (u8 *)s + (uintptr_t)icmpv6_sysctl_template[i].data;
  }
  return t;
}

namespace {

int icmpv6_netns_init(struct net_namespace *net) {
  auto **slot = (struct sock **)__alloc_percpu(sizeof(struct sock *), alignof(struct sock *));
  if (!slot) return -ENOMEM;
  int cpu;
  for_each_possible_cpu(cpu) {
    struct sock *sk;
    int err = inet_ctl_sock_create(&sk, 10, 3, NEXTHDR_ICMP, net);
    if (err < 0) {
      pr_err("IPv6: Failed to initialize the ICMP6 control socket (err %d)\n", err);
      for (int made = 0; made < cpu; made++) sock_release((*per_cpu_ptr(slot, made))->socket);
      free_percpu(slot);
      return err;
    }
    // Room for a burst of errors and replies (the largest message twice over, with overhead).
    sk->send_buf = 2 * ((64 * 1024) + 448);
    *per_cpu_ptr(slot, cpu) = sk;
  }
  ipv6_net(net)->icmp_sk = slot;
  return 0;
}

void icmpv6_netns_exit(struct net_namespace *net) {
  struct sock **slot = ipv6_net(net)->icmp_sk;
  ipv6_net(net)->icmp_sk = nullptr;
  if (!slot) return;
  int cpu;
  for_each_possible_cpu(cpu) {
    struct sock *sk = *per_cpu_ptr(slot, cpu);
    if (sk && sk->socket) sock_release(sk->socket);
  }
  free_percpu(slot);
}

struct pernet_ops_record icmpv6_net_ops = {
    .list = {},
    .init = icmpv6_netns_init,
    .exit_early = nullptr,
    .exit = icmpv6_netns_exit,
    .exit_many = nullptr,
    .id = nullptr,
    .size = 0,
};

} // namespace

int icmpv6_register(void) {
  int err = register_pernet_subsys(&icmpv6_net_ops);
  if (err) return err;
  if (inet6_add_protocol(&icmpv6_protocol, NEXTHDR_ICMP) < 0) {
    pr_err("IPv6: Failed to register ICMP6 protocol\n");
    unregister_pernet_subsys(&icmpv6_net_ops);
    return -EAGAIN;
  }
  return 0;
}

void icmpv6_unregister(void) {
  inet6_del_protocol(&icmpv6_protocol, NEXTHDR_ICMP);
  unregister_pernet_subsys(&icmpv6_net_ops);
}
