// IPv6 routing for netfilter: the plain output lookup of hooks, re-routing a
// local packet whose addresses or mark a hook changed, the re-routing check of
// packets coming back from a user-space queue, the fragmentation of bridged
// packets, and the operations table the netfilter core reaches IPv6 through.
#include "net/netfilter_ipv6.h"

#include "../bridge/br_private.h"
#include "net/addrconf.h"
#include "net/dst.h"
#include "net/ip6_fragment.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/netfilter_queue.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "net/tcp.h"
#include "net/xfrm.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"

namespace {

constexpr unsigned int FRAG_HLEN = sizeof(struct ipv6_frag_header);

// Bound to the loopback index and otherwise empty: a socket bound to a device
// asks the output lookup to keep to the flow's output interface.
const struct sock strict_sock = {.common = {.bound_ifindex = 1}};

const struct in6_addr *hdr_daddr(struct skbuff *skb) {
  return (const struct in6_addr *)(skb_network_header(skb) + 24);
}
const struct in6_addr *hdr_saddr(struct skbuff *skb) {
  return (const struct in6_addr *)(skb_network_header(skb) + 8);
}

struct ipv6_skb_cb *cb_of(struct skbuff *skb) { return (struct ipv6_skb_cb *)skb->control_block; }

const struct nf_ipv6_ops ipv6_ops = {
    .route_input = ip6_route_receive,
    .fragment = ip6_fragment_packet,
    .reroute = nf6_queue_reroute,
};

}  // namespace

int __nf_ip6_route(struct net_namespace *net, struct route_dst **dst, struct flowi6 *fl, bool strict) {
  struct route_dst *result = ip6_route_output_flags(net, strict ? &strict_sock : nullptr, fl, 0);
  int err = result->error;
  if (err) {
    dst_release(result);
    return err;
  }
  *dst = result;
  return 0;
}

int ip6_route_me_harder(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  // A connection still in its handshake answers for its listener.
  if (sk && sk->common.state == TCP_NEW_SYN_RECV) sk = ((struct request_sock *)sk)->req_listener;
  const struct in6_addr *daddr = hdr_daddr(skb);
  bool strict = __ipv6_addr_type(daddr) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL);
  struct flowi6 fl6 = {};
  struct route_dst *cur = skb_dst(skb);
  if (sk && sk->common.bound_ifindex)
    fl6.oif = sk->common.bound_ifindex;
  else if (strict && cur && cur->dev)
    fl6.oif = cur->dev->ifindex;
  fl6.mark = skb->mark;
  fl6.uid = sk ? sk->uid : make_kuid(net->user_ns, 0);
  fl6.daddr = *daddr;
  fl6.saddr = *hdr_saddr(skb);
  struct route_dst *dst = ip6_route_output_flags(net, sk, &fl6, 0);
  int err = dst->error;
  if (err) {
    ip6_stats_inc(net, rt6_of(dst)->idev, IP6_MIB_OUTNOROUTES);
    dst_release(dst);
    return err;
  }
  skb_dst_drop(skb);
  skb_dst_set(skb, dst);
  // A packet not yet transformed may need the transforms of its new flow.
  struct xfrm_flow xf;
  if (!(cb_of(skb)->flags & IP6SKB_XFRM_TRANSFORMED) && __xfrm_decode_session(skb, &xf, XFRM_AF_INET6, false) == 0) {
    skb->dst_ref = 0;
    dst = xfrm_lookup(net, dst, &xf, sk, 0);
    if (IS_ERR(dst)) return (int)PTR_ERR(dst);
    skb_dst_set(skb, dst);
  }
  unsigned int hh_len = dst->dev ? dst->dev->hard_header_len : 0;
  if (skb_headroom(skb) < hh_len &&
      pskb_expand_head(skb, (int)((hh_len - skb_headroom(skb) + 15) & ~15u), 0, SKB_ATOMIC))
    return -ENOMEM;
  return 0;
}

int nf6_queue_reroute(struct skbuff *skb, const struct nf_queue_entry *entry) {
  if (entry->state.hook != NF_INET_LOCAL_OUT) return 0;
  const auto *saved = (const struct ip6_rt_info *)nf_queue_entry_reroute((struct nf_queue_entry *)entry);
  if (!memcmp(saved->daddr, hdr_daddr(skb), 16) && !memcmp(saved->saddr, hdr_saddr(skb), 16) &&
      saved->mark == skb->mark)
    return 0;
  return ip6_route_me_harder(entry->state.net, entry->state.sk, skb);
}

int br_ip6_fragment(struct net_namespace *net, struct sock *sk, struct skbuff *skb,
                    const struct nf_bridge_frag_data *data, br_ip6_output_fn output) {
  struct net_device *dev = skb->dev;
  u64 tstamp = skb->timestamp;
  unsigned int frag_max = br_cb(skb)->max_fragment;
  u8 *prevhdr;
  int err = ip6_find_1stfragopt(skb, &prevhdr);
  if (err < 0 || !dev) goto drop;
  {
    unsigned int hlen = (unsigned int)err;
    u8 nexthdr = *prevhdr;
    if (frag_max > dev->mtu || frag_max < IPV6_MIN_MTU || frag_max < hlen + FRAG_HLEN + 8) goto drop;
    unsigned int mtu = frag_max - hlen - FRAG_HLEN;
    __be32 frag_id = ipv6_select_ident(net, hdr_daddr(skb), hdr_saddr(skb));
    if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_help(skb)) goto drop;
    unsigned int hroom = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;

    if (skb_has_chain(skb)) {
      unsigned int own = skb->len;
      for (struct skbuff *f = skb_chain_first(skb); f; f = f->next) own -= f->len;
      if (own < hlen || own - hlen > mtu || skb_headroom(skb) < hroom + FRAG_HLEN) goto drop;
      // A cloned packet goes the copying way before its pieces are looked at.
      // Pieces that are not whole multiples of 8 bytes (but the last) cannot keep
      // their offsets when cut in place, so they go the copying way too.
      bool in_place = !skb_cloned(skb) && !((own - hlen) & 7);
      for (struct skbuff *f = skb_cloned(skb) ? nullptr : skb_chain_first(skb); f; f = f->next) {
        if (f->len > mtu || skb_headroom(f) < hlen + hroom + FRAG_HLEN) goto drop;
        if (skb_shared(f) || ((f->len & 7) && f->next)) in_place = false;
      }
      if (in_place) {
        struct ip6_fraglist_cursor iter;
        if (ip6_fraglist_init(skb, hlen, prevhdr, nexthdr, frag_id, &iter)) goto drop;
        for (;;) {
          if (iter.frag) ip6_fraglist_prepare(skb, &iter);
          skb->timestamp = tstamp;
          err = output(net, sk, data, skb);
          if (err || !iter.frag) break;
          skb = iter.frag;
          iter.frag = skb->next;
          skb->next = nullptr;
        }
        kfree(iter.tmp_hdr);
        if (!err) return 0;
        kfree_skb_list(iter.frag);
        return err;
      }
    }

    struct ip6_fragment_cursor state;
    ip6_frag_init(skb, hlen, mtu, dev->needed_tailroom, (int)hroom, prevhdr, nexthdr, frag_id, &state);
    while (state.left > 0) {
      struct skbuff *frag = ip6_frag_next(skb, &state);
      if (IS_ERR(frag)) goto drop;
      frag->timestamp = tstamp;
      if (output(net, sk, data, frag)) goto drop;
    }
    kfree_skb(skb);
    return 0;
  }
drop:
  // The caller sees success for a dropped packet and must not free it again.
  kfree_skb(skb);
  return 0;
}

int ipv6_netfilter_setup(void) {
  __atomic_store_n(&nf_ipv6_ops, &ipv6_ops, __ATOMIC_RELEASE);
  return 0;
}

void ipv6_netfilter_teardown(void) { __atomic_store_n(&nf_ipv6_ops, nullptr, __ATOMIC_RELEASE); }
