// Sending on a bundle: for each state of the chain, room is made, the mode's
// encapsulation applied, the state checked and its sequence number taken,
// and the transform kind's output run; tunnel layers pass the local-out and
// post-routing hooks between them.  IPv4 and IPv6 outer headers for
// transport, tunnel and BEET; route optimisation moves IPv6 headers.
#include "net/icmp.h"
#include "net/addrconf.h"
#include "net/inet_sock.h"
#include "net/ip6_fragment.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_sock.h"
#include "net/net_namespace.h"
#include "net/net_ratelimit.h"
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/nf_conntrack.h"
#include "net/packet_type.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "net/skb_ext.h"
#include "net/skbuff.h"
#include "net/xfrm.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "../ipv4/route_internal.h"
#include "xfrm_internal.h"

namespace {

// A bit of props.flags, while the constant below is a bit of props.extra_flags; outer_tos reads
// both, so they act on tunnel mode and not on BEET, which copies the inner TOS unchanged.
constexpr u8 XFRM_STATE_NOECN = 1;
constexpr u32 XFRM_SA_XFLAG_DONT_ENCAP_DSCP = 1;

// A packet with a segment size set still stands for several segments, so comparing its total
// length with an MTU means nothing; the size checks in this code skip it.
bool skb_is_gso(const struct skbuff *skb) { return skb_shinfo(skb)->gso_size != 0; }

// Rounds down to a multiple of 16 and then adds 16, so the result is always larger than the sum:
// 14 bytes give 16, and 16 give 32. Without a device nothing is reserved.
unsigned int link_reserve(const struct net_device *dev) {
  if (!dev) return 0;
  return ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
}

constexpr u8 IPPROTO_BEETPH = 94;

// The inner header's fields an outer tunnel or BEET header is made from.
struct inner_fields {
  u8 tos;
  u8 ttl;
  __be16 frag_off;
  __be16 id;
  u8 protocol;
  // The fixed part only, 20 or 40 bytes; IPv4 options are counted apart in optlen, from 0 to 40.
  u8 header_len;
  u8 optlen;
  u8 flow_lbl[3];
};

struct ipv6_skb_cb *cb6(struct skbuff *skb) { return (struct ipv6_skb_cb *)skb->control_block; }

// A UDP or raw IPv6 socket that asked for too-big sends to fail.
bool ipv6_dontfrag_socket(const struct sock *sk) {
  // Request and time-wait sockets are not full sockets and lack the fields read below, so
  // sk_fullsock has to be asked first.
  if (!sk || !sk_fullsock(sk) || sk->common.family != XFRM_AF_INET6 || !inet6_sk(sk)) return false;
  return (sk->protocol == 17 || sk->type == 3) && inet6_sk(sk)->no_frag;
}

// The IPv6 output MTU of a packet: the device's when its socket probes, else the route's.
unsigned int ipv6_packet_mtu(struct skbuff *skb, struct route_dst *dst) {
  struct sock *sk = skb->sk;
  if (sk && sk_fullsock(sk) && inet6_sk(sk) && inet6_sk(sk)->pmtu_mode >= 3 && dst->dev) return dst->dev->mtu;
  return dst->ops->mtu(dst);
}

// Fills the same fields as the IPv4 path, so the outer-header builders need not know the inner
// family. On -EMSGSIZE the sender has been told, but the packet is not freed here; output_one does
// that.
int inner_ipv6_extract(struct skbuff *skb, inner_fields *in) {
  const u8 *h = skb_network_header(skb);
  struct route_dst *dst = skb_dst(skb);
  if (!skb->local_frag_ok) {
    unsigned int mtu = dst->ops->mtu(dst);
    // IPv6 guarantees 1280 bytes on any link, so a smaller route MTU is raised: with a route MTU
    // of 1200, a 1250-byte packet still passes.
    if (mtu < IPV6_MIN_MTU) mtu = IPV6_MIN_MTU;
    if (!skb_is_gso(skb) && skb->len > mtu) {
      // The device and protocol are set before reporting, because xfrm_local_error picks the
      // address family from skb->protocol and returns silently when it matches neither.
      skb->dev = dst->dev;
      skb->protocol = eth_proto(ETH_P_IPV6);
      if (ipv6_dontfrag_socket(skb->sk)) xfrm_ipv6_local_rxpmtu(skb, mtu);
      else if (skb->sk) xfrm_local_error(skb, (int)mtu);
      else icmp6_send(skb, 2, 0, mtu, nullptr, nullptr);
      return -EMSGSIZE;
    }
  }
  // The traffic class straddles two bytes: 0x6b 0x80 gives 0xb0 | 0x08 = 0xb8.
  in->tos = (u8)((h[0] & 0x0f) << 4 | h[1] >> 4);
  in->ttl = h[7];
  // IPv6 routers do not fragment, so the packet counts as don't-fragment; an IPv4 tunnel header
  // then carries DF unless the state turns path MTU discovery off.
  in->frag_off = __builtin_bswap16(IP_DF);
  in->id = 0;
  // This may name an extension header. header_len stays 40 all the same, so BEET strips the fixed
  // header alone and leaves extension headers in the payload.
  in->protocol = h[6];
  in->header_len = 40;
  in->optlen = 0;
  in->flow_lbl[0] = h[1] & 0x0f;
  in->flow_lbl[1] = h[2];
  in->flow_lbl[2] = h[3];
  return 0;
}

int inner_header_extract(struct xfrm_state *x, struct skbuff *skb, inner_fields *in) {
  // A state whose selector names no family can carry either one, so the packet's own route decides
  // instead of the state's inner mode.
  u16 family = x->selector.family ? x->inner_mode.family : skb_dst(skb)->ops->family;
  if (family == XFRM_AF_INET6) return inner_ipv6_extract(skb, in);
  if (family != XFRM_AF_INET) return -EAFNOSUPPORT;
  const struct ipv4_header *iph = ip_hdr(skb);
  // BEET drops the inner header and rebuilds it from the state at the far end, so a fragment's
  // offset and more-fragments bit have nowhere to travel.
  if (x->outer_mode.mode == XFRM_MODE_BEET && (iph->frag_off & __builtin_bswap16(IP_MF | IP_OFFSET))) {
    if (net_ratelimit()) printk("\0014BEET mode doesn't support inner IPv4 fragments\n");
    return -EAFNOSUPPORT;
  }
  // The size is checked once per walk: an IPv4 tunnel or BEET layer sets IPCB_XFRM_TUNNEL_SIZE
  // after this call, and a later layer then skips the test. Packets without DF pass, as they may
  // be fragmented later.
  if (!(IPCB(skb)->cb_flags & IPCB_XFRM_TUNNEL_SIZE) && (iph->frag_off & __builtin_bswap16(IP_DF)) &&
      !skb->local_frag_ok) {
    unsigned int mtu = skb_dst(skb)->ops->mtu(skb_dst(skb));
    if (!skb_is_gso(skb) && skb->len > mtu) {
      skb->protocol = eth_proto(ETH_P_IP);
      if (skb->sk) xfrm_local_error(skb, mtu);
      else __icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, __builtin_bswap32(mtu), &IPCB(skb)->options);
      return -EMSGSIZE;
    }
  }
  in->tos = iph->tos;
  in->ttl = iph->ttl;
  in->frag_off = iph->frag_off;
  in->id = iph->id;
  in->protocol = iph->protocol;
  in->header_len = 20;
  // The header length is counted in 32-bit words: a value of 6 means 24 bytes, so 4 bytes of
  // options.
  in->optlen = (u8)((iph->ver_ihl & 0xf) * 4 - 20);
  in->flow_lbl[0] = in->flow_lbl[1] = in->flow_lbl[2] = 0;
  return 0;
}

// The outer traffic class or TOS: the inner DSCP unless the state keeps it
// out, and the inner ECN with congestion-experienced sent as ECT(0).
u8 outer_tos(const struct xfrm_state *x, u8 inner) {
  u8 tos = (x->props.extra_flags & XFRM_SA_XFLAG_DONT_ENCAP_DSCP) ? 0 : inner;
  u8 ecn = inner & 3;
  // Example: inner 0xbb (DSCP bits 0xb8, ECN 3) gives 0xba; with XFRM_SA_XFLAG_DONT_ENCAP_DSCP it
  // gives 0x02, and with XFRM_STATE_NOECN 0xb8.
  if (ecn == 3) ecn = 2;
  if (x->props.flags & XFRM_STATE_NOECN) ecn = 0;
  return (u8)((tos & ~3) | ecn);
}

// Writes 40 bytes at h, so the network offset must already point at the outer header's place. Only
// the low four bits of flow_lbl[0] are used, since the high half of that byte belongs to the
// traffic class.
void write_ipv6_header(u8 *h, u8 tclass, const u8 *flow_lbl, u8 nexthdr, u8 hop_limit, const struct xfrm_state *x) {
  h[0] = (u8)(0x60 | tclass >> 4);
  h[1] = (u8)(tclass << 4 | (flow_lbl[0] & 0x0f));
  h[2] = flow_lbl[1];
  h[3] = flow_lbl[2];
  h[4] = h[5] = 0;  // the payload length is set on local output
  h[6] = nexthdr;
  h[7] = hop_limit;
  memcpy(h + 8, x->props.saddr.bytes, 16);
  memcpy(h + 24, x->id.daddr.bytes, 16);
}

// The protocol number a tunnel's outer header names for the inner packet's
// family, taken from the route the packet follows.
u8 tunnel_inner_protocol(struct skbuff *skb) {
  u16 route_family = skb_dst(skb)->ops->family;
  return route_family == XFRM_AF_INET ? 4 : route_family == XFRM_AF_INET6 ? 41 : 0;
}

// Where BEET's outer header of `outer_len` bytes starts, from the data, and
// in `*hdrlen` the length of the pseudo-header carrying inner options.
int beet_outer_offset(const struct xfrm_state *x, const inner_fields &in, int outer_len, int *hdrlen) {
  *hdrlen = in.optlen ? 8 - (in.optlen & 4) : 0;
  // With header_len 24 and an IPv4 inner packet in an IPv4 outer header, the offset is -16 without
  // options and -20 with 4 bytes of them. After beet_pull_inner the gap between outer header and
  // data is 16 in both cases: header_len less 8 for an IPv4 selector, all of header_len for an
  // IPv6 one.
  int off = -x->props.header_len - *hdrlen + (in.header_len - outer_len);
  if (x->selector.family != XFRM_AF_INET6) off += 8;
  return off;
}

// Pulls the inner header, keeping `hdrlen` bytes of it for the options'
// pseudo-header; the protocol the outer header names.
u8 beet_pull_inner(struct skbuff *skb, const inner_fields &in, int hdrlen) {
  // The pseudo-header overwrites the last hdrlen bytes of the fixed inner header, so the fields
  // must have been copied into `in` before this runs. Without options hdrlen is 0 and nothing is
  // written.
  u8 *ph = (u8 *)__skb_pull(skb, (unsigned int)(in.header_len - hdrlen));
  if (!in.optlen) return in.protocol;
  // Four header bytes, the padding and the options together fill a multiple of 8: 8 bytes of
  // options get 4 of padding (16 in all), 12 get none (also 16). The length byte below counts
  // 8-byte units less one, so it is 1 in both cases.
  u8 pad = (u8)(4 - (in.optlen & 4));
  ph[0] = in.protocol;
  ph[1] = (u8)(in.optlen / 8);
  ph[2] = pad;
  ph[3] = 0;
  memset(ph + 4, 1, pad);  // no-operation options
  return IPPROTO_BEETPH;
}

int outer_ipv6_tunnel(struct xfrm_state *x, struct skbuff *skb) {
  inner_fields in;
  // Extraction reads the inner header through the network offset, so it has to finish before that
  // offset is moved to the outer header.
  int err = inner_header_extract(x, skb, &in);
  if (err) return err;
  cb6(skb)->flags |= IP6SKB_XFRM_TUNNEL_SIZE;
  skb->protocol = eth_proto(ETH_P_IPV6);
  skb->inner_network_off = skb->network_off;
  skb->inner_transport_off = skb->transport_off;
  // The data pointer stays on the inner header, which becomes payload; the new header is placed
  // header_len bytes in front, leaving the rest of that room to the transform.
  skb_set_network_header(skb, -x->props.header_len);
  // mac_off is reused to mark the next-protocol byte, at 6 in an IPv6 header and 9 in an IPv4 one;
  // transport_off marks where the transform's own header goes.
  skb->mac_off = (u16)(skb->network_off + 6);
  skb->transport_off = (u16)(skb->network_off + 40);
  struct xfrm_dst *b = xfrm_dst_of(skb_dst(skb));
  write_ipv6_header(skb_network_header(skb), outer_tos(x, in.tos), in.flow_lbl, tunnel_inner_protocol(skb),
                    (u8)ip6_dst_hoplimit(b->child), x);
  return 0;
}

// BEET over IPv6: as over IPv4 with a 40-byte outer header.
int outer_ipv6_beet(struct xfrm_state *x, struct skbuff *skb) {
  inner_fields in;
  int err = inner_header_extract(x, skb, &in);
  if (err) return err;
  cb6(skb)->flags |= IP6SKB_XFRM_TUNNEL_SIZE;
  skb->protocol = eth_proto(ETH_P_IPV6);
  int hdrlen;
  // The offset is relative to the data pointer before the inner header is pulled, so this must
  // precede beet_pull_inner.
  skb_set_network_header(skb, beet_outer_offset(x, in, 40, &hdrlen));
  skb->mac_off = (u16)(skb->network_off + 6);
  skb->transport_off = (u16)(skb->network_off + 40);
  u8 nexthdr = beet_pull_inner(skb, in, hdrlen);
  // TOS and hop limit are copied, not derived from the route, because this is the packet's only IP
  // header.
  write_ipv6_header(skb_network_header(skb), in.tos, in.flow_lbl, nexthdr, in.ttl, x);
  return 0;
}

// Transport and route optimisation over IPv6: the transform goes after the
// headers the kind says stay in front of it.
int outer_ipv6_transport(struct xfrm_state *x, struct skbuff *skb) {
  if (!x->type || !x->type->hdr_offset) return -EINVAL;
  u8 *prevhdr;
  // Returns the length of the headers that stay in front and points prevhdr at the byte naming
  // what follows them; a negative result is an error.
  int hdr_len = x->type->hdr_offset(x, skb, &prevhdr);
  if (hdr_len < 0) return hdr_len;
  // The mark follows the next-header byte to where the headers move.
  skb->mac_off = (u16)(prevhdr - skb->head - x->props.header_len);
  skb_set_network_header(skb, -x->props.header_len);
  skb->transport_off = (u16)(skb->network_off + hdr_len);
  u8 *old = skb->data;
  __skb_pull(skb, (unsigned int)hdr_len);
  // With 40 bytes of headers and header_len 24, the headers move to -24, transport_off is at 16
  // and the data at 40, which opens a 24-byte gap for the transform. Source and target can
  // overlap, hence memmove.
  memmove(skb_network_header(skb), old, (size_t)hdr_len);
  return 0;
}

// Moves the IPv4 header with its options down by header_len and leaves the gap behind it, as the
// IPv6 variant does; the length comes from the header itself, so 24 bytes move when there are 4
// bytes of options.
int outer_ipv4_transport(struct xfrm_state *x, struct skbuff *skb) {
  int ihl = (ip_hdr(skb)->ver_ihl & 0xf) * 4;
  skb->inner_transport_off = skb->transport_off;
  skb_set_network_header(skb, -x->props.header_len);
  skb->mac_off = (u16)(skb->network_off + 9);
  skb->transport_off = (u16)(skb->network_off + ihl);
  u8 *old = skb->data;
  __skb_pull(skb, (unsigned int)ihl);
  memmove(skb_network_header(skb), old, (size_t)ihl);
  return 0;
}

int outer_ipv4_tunnel(struct xfrm_state *x, struct skbuff *skb) {
  inner_fields in;
  int err = inner_header_extract(x, skb, &in);
  if (err) return err;
  IPCB(skb)->cb_flags |= IPCB_XFRM_TUNNEL_SIZE;
  skb->protocol = eth_proto(ETH_P_IP);
  skb->inner_network_off = skb->network_off;
  skb->inner_transport_off = skb->transport_off;
  skb_set_network_header(skb, -x->props.header_len);
  skb->mac_off = (u16)(skb->network_off + 9);
  skb->transport_off = (u16)(skb->network_off + 20);
  struct ipv4_header *top = ip_hdr(skb);
  struct xfrm_dst *b = xfrm_dst_of(skb_dst(skb));
  // Version 4 and five words: inner options stay in the inner header and are not copied outwards.
  top->ver_ihl = 0x45;
  top->protocol = tunnel_inner_protocol(skb);
  top->tos = outer_tos(x, in.tos);
  // DF alone is carried over; the more-fragments bit and offset describe the inner packet and
  // would make the outer one look like a fragment.
  top->frag_off = (x->props.flags & XFRM_STATE_NOPMTUDISC) ? 0 : (in.frag_off & __builtin_bswap16(IP_DF));
  top->ttl = (u8)ip_select_ttl(nullptr, b->child);
  top->saddr = x->props.saddr.a4;
  top->daddr = x->id.daddr.a4;
  top->check = 0;
  // A packet that cannot be fragmented needs no identification, so 0 will do; any other takes a
  // fresh one, so that its fragments are reassembled together.
  if ((top->frag_off & __builtin_bswap16(IP_DF)) && !skb->local_frag_ok) top->id = 0;
  else __ip_select_ident(dev_net(skb_dst(skb)->dev), top, 1);
  return 0;
}

// BEET sends no inner header: the outer one takes its fields, and inner
// options travel behind a pseudo-header padded with no-operation bytes.
int outer_ipv4_beet(struct xfrm_state *x, struct skbuff *skb) {
  inner_fields in;
  int err = inner_header_extract(x, skb, &in);
  if (err) return err;
  IPCB(skb)->cb_flags |= IPCB_XFRM_TUNNEL_SIZE;
  skb->protocol = eth_proto(ETH_P_IP);
  int hdrlen;
  skb_set_network_header(skb, beet_outer_offset(x, in, 20, &hdrlen));
  skb->mac_off = (u16)(skb->network_off + 9);
  skb->transport_off = (u16)(skb->network_off + 20);
  struct ipv4_header *top = ip_hdr(skb);
  top->ver_ihl = 0x45;
  top->tos = in.tos;
  top->id = in.id;
  top->frag_off = in.frag_off;
  top->ttl = in.ttl;
  top->protocol = in.protocol;
  top->check = 0;
  // Replaces the inner protocol stored above: with options the result is IPPROTO_BEETPH, without
  // them the same value again.
  top->protocol = beet_pull_inner(skb, in, hdrlen);
  top->saddr = x->props.saddr.a4;
  top->daddr = x->id.daddr.a4;
  return 0;
}

// On success the data pointer is at the transform's payload, network_off at the outer header and
// transport_off at the transform's place. On error the packet still belongs to the caller.
int outer_mode_output(struct xfrm_state *x, struct skbuff *skb) {
  switch (x->outer_mode.mode) {
  case XFRM_MODE_TRANSPORT:
    if (x->outer_mode.family == XFRM_AF_INET) return outer_ipv4_transport(x, skb);
    if (x->outer_mode.family == XFRM_AF_INET6) return outer_ipv6_transport(x, skb);
    return -EOPNOTSUPP;
  case XFRM_MODE_TUNNEL:
    if (x->outer_mode.family == XFRM_AF_INET) return outer_ipv4_tunnel(x, skb);
    if (x->outer_mode.family == XFRM_AF_INET6) return outer_ipv6_tunnel(x, skb);
    return -EOPNOTSUPP;
  case XFRM_MODE_BEET:
    if (x->outer_mode.family == XFRM_AF_INET) return outer_ipv4_beet(x, skb);
    if (x->outer_mode.family == XFRM_AF_INET6) return outer_ipv6_beet(x, skb);
    return -EOPNOTSUPP;
  case XFRM_MODE_ROUTEOPTIMIZATION:
    if (x->outer_mode.family != XFRM_AF_INET6) return -EOPNOTSUPP;
    {
      int err = outer_ipv6_transport(x, skb);
      if (err) return err;
      x->last_used = (u64)ktime_get_real_seconds();
      return 0;
    }
  default:
    WARN_ON_ONCE(1);
    return -EOPNOTSUPP;
  }
}

// A positive err starts with the state on the packet's route, 0 goes on after a transform that
// finished later, and a negative one frees the packet. Returns 0 with the packet on its next
// route, or -EINPROGRESS while the transform owns it; after any other error the packet is gone.
int output_one(struct skbuff *skb, int err) {
  struct route_dst *dst = skb_dst(skb);
  struct xfrm_state *x = dst_xfrm(dst);
  if (err <= 0) goto resume;
  do {
    {
      // Both values are shortages and may be negative: 56 bytes of headers plus 32 reserved
      // against 64 free gives 24 to add. Negative ones are passed on as 0.
      int head = (int)(dst->header_len + link_reserve(dst->dev)) - (int)skb_headroom(skb);
      int tail = (int)(dst->dev ? dst->dev->needed_tailroom : 0) - (int)skb_tailroom(skb);
      if ((head > 0 || tail > 0) && (err = pskb_expand_head(skb, head > 0 ? head : 0, tail > 0 ? tail : 0,
                                                            SKB_ATOMIC)))
        goto error_nolock;
    }
    // Only bits under the state's mask change: mark 0x12 with value 0x05 and mask 0x0f becomes
    // 0x15.
    skb->mark = (skb->mark & ~x->props.output_mark.mask) | (x->props.output_mark.value & x->props.output_mark.mask);
    err = outer_mode_output(x, skb);
    if (err) goto error_nolock;

    spin_lock_bh(&x->lock);
    // The bundle may outlive the state's validity, so this is tested for each packet, under the
    // lock that also covers the sequence number and the counters.
    if (x->km.kind != XFRM_STATE_VALID) {
      err = -EINVAL;
      goto error;
    }
    err = xfrm_state_check_expire(x);
    if (err) goto error;
    if (x->replay_ops && (err = x->replay_ops->overflow(x, skb))) goto error;
    // Counts from the data pointer after encapsulation: the whole inner packet in tunnel mode, but
    // not the moved IP header in transport mode.
    x->usage.bytes += skb->len;
    x->usage.packets++;
    spin_unlock_bh(&x->lock);

    // A borrowed route is only valid inside the current RCU section, while the transform may
    // complete after it, so a real reference is taken. If that fails, dst_ref is cleared to keep
    // kfree_skb from dropping a reference that was not held.
    if (skb->dst_ref & SKB_DST_NOREF) {
      if (!dst_hold_safe(dst)) {
        err = -EHOSTUNREACH;
        skb->dst_ref = 0;
        goto error_nolock;
      }
      skb->dst_ref &= ~SKB_DST_NOREF;
    }
    skb->encapsulated = 0;
    err = x->type && x->type->output ? x->type->output(x, skb) : -EINVAL;
    if (err == -EINPROGRESS) return err;
  resume:
    if (err) goto error_nolock;
    {
      struct route_dst *child = xfrm_dst_of(dst)->child;
      if (!child) {
        err = -EHOSTUNREACH;
        goto error_nolock;
      }
      // The child is held before the parent is dropped, since the parent may carry the last
      // reference to it.
      dst_hold(child);
      skb_dst_drop(skb);
      skb_dst_set(skb, child);
      dst = child;
    }
    // States without the tunnel flag are applied back to back; a tunnel state or the end of the
    // chain leaves the loop, so that xfrm_output_resume can run the hooks first.
    x = dst_xfrm(dst);
  } while (x && !(x->outer_mode.flags & XFRM_MODE_FLAG_TUNNEL));
  return 0;

error:
  spin_unlock_bh(&x->lock);
error_nolock:
  kfree_skb(skb);
  return err;
}

int xfrm_output_after_hook(struct net_namespace *, struct sock *sk, struct skbuff *skb) {
  return xfrm_output_resume(sk, skb, 1);
}

// The post-routing hook of the route's family between two tunnel layers,
// for its verdict: 1 when every hook accepted (the walk goes on in its
// caller), 0 when a hook kept the packet (it comes back through
// xfrm_output_after_hook), or the error of a drop.  The continuation is not run
// here, so that what the route's output returns (NET_XMIT_DROP is 1, say)
// is never taken for a verdict.
int post_routing_verdict(struct net_namespace *net, struct sock *sk, struct skbuff *skb, struct route_dst *dst) {
  u8 pf = dst->ops->family == XFRM_AF_INET ? NFPROTO_IPV4 : NFPROTO_IPV6;
  return nf_hook(pf, NF_INET_POST_ROUTING, net, sk, skb, nullptr, dst->dev, xfrm_output_after_hook);
}

int xfrm_ipv6_output_fragment_finish(struct net_namespace *, struct sock *sk, struct skbuff *skb) {
  return xfrm_output(sk, skb);
}

// After the post-routing hook: tunnel packets that outgrew the path are
// reported or fragmented before their transforms run.
int xfrm_ipv6_output_checked(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  struct route_dst *dst = skb_dst(skb);
  struct xfrm_state *x = dst_xfrm(dst);
  // A hook may have re-routed the packet to a route without a state. The mark makes
  // xfrm_ipv6_output skip the hook should the packet come by again.
  if (!x) {
    cb6(skb)->flags |= IP6SKB_REROUTED;
    return dst->output(net, sk, skb);
  }
  if (x->props.mode != XFRM_MODE_TUNNEL) return xfrm_output(sk, skb);
  unsigned int mtu = skb->protocol == eth_proto(ETH_P_IPV6) ? ipv6_packet_mtu(skb, dst) : dst->ops->mtu(dst);
  bool too_big = skb->len > mtu && !skb_is_gso(skb);
  if (too_big && ipv6_dontfrag_socket(skb->sk)) {
    xfrm_ipv6_local_rxpmtu(skb, mtu);
    kfree_skb(skb);
    return -EMSGSIZE;
  }
  if (too_big) {
    const u8 *h = skb_network_header(skb);
    // The packet is already a fragment whose payload is ESP or AH. Byte 40 is the first of the
    // fragment header and names that payload; the length test makes sure it lies in the linear
    // area. Fragmenting is then left to a later step.
    if (h[6] == NEXTHDR_FRAGMENT && skb_headlen(skb) >= 41 && (h[40] == IPPROTO_ESP_XFRM || h[40] == IPPROTO_AH_XFRM)) {
      skb->local_frag_ok = 1;
      return xfrm_output(sk, skb);
    }
    // A local sender is told and the packet dropped; one without a socket falls through and is
    // fragmented.
    if (!skb->local_frag_ok && skb->sk) {
      xfrm_local_error(skb, (int)mtu);
      kfree_skb(skb);
      return -EMSGSIZE;
    }
  }
  // The route's feature bit sends even packets that fit through the fragmenting path. Each piece
  // comes back through the finish callback and gets its own run of the transforms.
  if (too_big || (dst_metrics_ptr(dst)[RTAX_FEATURES - 1] & 0x8))
    return ip6_fragment_packet(net, sk, skb, xfrm_ipv6_output_fragment_finish);
  return xfrm_output(sk, skb);
}

int xfrm_ipv4_output_finish(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  if (!skb_dst(skb)->xfrm) {
    IPCB(skb)->cb_flags |= IPCB_REROUTED;
    return skb_dst(skb)->output(net, sk, skb);
  }
  return xfrm_output(sk, skb);
}

}  // namespace

int xfrm_output_resume(struct sock *sk, struct skbuff *skb, int err) {
  struct net_namespace *net = dev_net(skb_dst(skb)->dev);
  while (true) {
    err = output_one(skb, err);
    // A transform still at work counts as success for the caller; the walk goes on when this
    // function is entered again with its result.
    if (err) return err == -EINPROGRESS ? 0 : err;
    // To the hooks the encapsulated packet is a new flow, so the inner packet's connection
    // tracking must not stick to it.
    nf_conntrack_put(skb_nfct(skb));
    skb->conntrack = 0;
    struct route_dst *dst = skb_dst(skb);
    err = dst->ops->local_out ? dst->ops->local_out(net, sk, skb) : 1;
    if (err != 1) return err;
    // The hooks may have replaced the route, so it is read again before choosing between plain
    // output and another state.
    dst = skb_dst(skb);
    if (!dst->xfrm) return dst->output(net, sk, skb);
    err = post_routing_verdict(net, sk, skb, dst);
    // A verdict of 1 goes round with err still 1, which output_one takes as a fresh start on the
    // next state.
    if (err != 1) return err;
  }
}

// Takes over the packet, whatever the result. Its route must carry a state, for x is used without
// a test.
int xfrm_output(struct sock *sk, struct skbuff *skb) {
  struct xfrm_state *x = dst_xfrm(skb_dst(skb));
  if (x->outer_mode.family == XFRM_AF_INET) {
    memset(IPCB(skb), 0, sizeof(struct ipv4_control_block));
    IPCB(skb)->cb_flags |= IPCB_XFRM_TRANSFORMED;
  } else if (x->outer_mode.family == XFRM_AF_INET6) {
    memset(cb6(skb), 0, sizeof(struct ipv6_skb_cb));
    cb6(skb)->flags |= IP6SKB_XFRM_TRANSFORMED;
  }
  __skb_ext_del(skb, SKB_EXT_SEC_PATH);
  if (skb_is_gso(skb)) {
    // Each segment needs its own sequence number and transform, so splitting happens here and not
    // in the device. The original is freed before the result is looked at, which is why a null
    // result has to be an error.
    struct skbuff *segs = __skb_gso_segment(skb, 0, true);
    kfree_skb(skb);
    if (IS_ERR(segs)) return (int)PTR_ERR(segs);
    if (!segs) return -EINVAL;
    while (segs) {
      struct skbuff *next = segs->next;
      segs->next = nullptr;
      int err = xfrm_output_resume(sk, segs, 1);
      if (err) {
        // The failing segment was freed by xfrm_output_resume; those not yet tried are freed here,
        // and earlier ones have already been sent.
        while (next) {
          struct skbuff *n = next->next;
          next->next = nullptr;
          kfree_skb(next);
          next = n;
        }
        return err;
      }
      segs = next;
    }
    return 0;
  }
  // A checksum left to the device must be filled in now, because the transform covers or encrypts
  // the bytes it is computed over.
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    int err = skb_checksum_help(skb);
    if (err) {
      kfree_skb(skb);
      return err;
    }
  }
  return xfrm_output_resume(sk, skb, 1);
}

// Runs the header step alone, with no state check, counting or transform; on error the caller
// keeps the packet.
int pktgen_xfrm_outer_mode_output(struct xfrm_state *x, struct skbuff *skb) { return outer_mode_output(x, skb); }

void xfrm_local_error(struct skbuff *skb, int mtu) {
  u16 family;
  // A request socket's SYN-ACK has no error queue to report to.
  if (!skb->sk || !sk_fullsock(skb->sk)) return;
  // The packet's protocol decides, not the socket's family: an IPv4 packet from an IPv6 socket is
  // reported the IPv4 way.
  if (skb->protocol == eth_proto(ETH_P_IP))
    family = XFRM_AF_INET;
  else if (skb->protocol == eth_proto(ETH_P_IPV6) && skb->sk && skb->sk->common.family == XFRM_AF_INET6)
    family = XFRM_AF_INET6;
  else
    return;
  struct xfrm_state_family_ops *ops = xfrm_state_afinfo_get_rcu(family);
  if (ops && ops->local_error) ops->local_error(skb, (u32)mtu);
}

int xfrm_ipv4_output(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  if (IPCB(skb)->cb_flags & IPCB_REROUTED) return xfrm_ipv4_output_finish(net, sk, skb);
  return NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, skb, nullptr, skb_dst(skb)->dev, xfrm_ipv4_output_finish);
}

void xfrm_ipv4_local_error(struct skbuff *skb, u32 mtu) {
  const struct ipv4_header *iph =
      skb->encapsulated ? (const struct ipv4_header *)(skb->head + skb->inner_network_off) : ip_hdr(skb);
  struct sock *sk = skb->sk;
  if (!sk) return;
  ip_local_error_queue(sk, EMSGSIZE, iph->daddr, sk->common.dest_port, mtu);
}

int xfrm_ipv6_output(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  if (cb6(skb)->flags & IP6SKB_REROUTED) return xfrm_ipv6_output_checked(net, sk, skb);
  return NF_HOOK(NFPROTO_IPV6, NF_INET_POST_ROUTING, net, sk, skb, nullptr, skb_dst(skb)->dev,
                 xfrm_ipv6_output_checked);
}

void xfrm_ipv6_local_error(struct skbuff *skb, u32 mtu) {
  struct sock *sk = skb->sk;
  if (!sk) return;
  // With encapsulated set, network_off is at the outer header, so the destination the socket knows
  // is read from the saved inner offset.
  const u8 *h = skb->encapsulated ? skb->head + skb->inner_network_off : skb_network_header(skb);
  struct flowi6 fl6 = {};
  memcpy(&fl6.daddr, h + 24, 16);
  fl6.ports = (u32)sk->common.dest_port;  // the destination port leads the ports word
  dgram_queue_local_error(sk, EMSGSIZE, &fl6, mtu);
}

void xfrm_ipv6_local_rxpmtu(struct skbuff *skb, u32 mtu) {
  struct sock *sk = skb->sk;
  if (!sk) return;
  struct flowi6 fl6 = {};
  fl6.oif = sk->common.bound_ifindex;
  memcpy(&fl6.daddr, skb_network_header(skb) + 24, 16);
  dgram_note_path_mtu(sk, &fl6, mtu);
}
