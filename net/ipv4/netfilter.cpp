// Routing for netfilter: a locally generated packet that a hook changed
// (address, mark or TOS) is routed again, and the plain IPv4 lookup
// netfilter modules use.
#include "net/netfilter_ipv4.h"
#include "net/dst.h"
#include "net/ip_fib.h"
#include "net/l3mdev.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/tcp.h"
#include "net/xfrm.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"

namespace {

bool ipsec_may_take_output(struct net_namespace *net, const struct sock *sk) {
  const struct ipsec_namespace_state *ns = ipsec_net(net);
  return READ_ONCE(ns->policy_count[XFRM_POLICY_OUT]) || (sk && READ_ONCE(sk->xfrm_policy[XFRM_POLICY_OUT])) ||
         READ_ONCE(ns->default_policy[XFRM_POLICY_OUT]) == XFRM_POLICY_BLOCK;
}

} // namespace

int ip_route_me_harder(struct net_namespace *net, struct sock *sk, struct skbuff *skb, unsigned int addr_type) {
  const struct ipv4_header *iph = ip_hdr(skb);
  struct ipv4_flow_key fl = {};
  struct net_device *dev = skb_dst(skb) ? skb_dst(skb)->dev : nullptr;
  // A request answers for its listener.
  if (sk && sk->common.state == TCP_NEW_SYN_RECV) sk = ((struct request_sock *)sk)->req_listener;
  u8 flags = 0;
  if (sk && (inet_sk(sk)->transparent || inet_sk(sk)->hdrincl)) flags |= FLOWI_ANY_SOURCE;
  if (addr_type == RTN_UNSPEC) addr_type = inet_addr_type_dev_table(net, dev, iph->saddr);
  if (addr_type == RTN_LOCAL || addr_type == RTN_UNICAST) {
    fl.source = iph->saddr;
    flags |= FLOWI_ANY_SOURCE;
  }
  fl.destination = iph->daddr;
  fl.tos = iph->tos & 0x1E;
  fl.out_ifindex = sk ? sk->common.bound_ifindex : 0;
  // An unbound flow stays in the table of the output device's layer-3 master.
  if (!fl.out_ifindex && dev) {
    rcu_read_lock();
    fl.out_ifindex = l3mdev_master_ifindex_rcu(dev);
    rcu_read_unlock();
  }
  fl.mark = skb->mark;
  fl.flow_flags = flags;
  struct ipv4_route *rt = ip_route_output_key_hash(net, &fl, skb);
  if (IS_ERR(rt)) return (int)PTR_ERR(rt);
  skb_dst_drop(skb);
  skb_dst_set(skb, &rt->dst);
  if (rt->dst.error) return rt->dst.error;
  // A rerouted packet may need transforms of its new flow, unless it already went through them: the
  // lookup also finds the socket's own policies, which the namespace's policy count leaves out.  The
  // flow is decoded only when an output policy could take it: one in the namespace, one of the
  // socket's, or a default that blocks.
  if (!(IPCB(skb)->cb_flags & IPCB_XFRM_TRANSFORMED) && ipsec_may_take_output(net, sk)) {
    struct xfrm_flow xf;
    if (__xfrm_decode_session(skb, &xf, XFRM_AF_INET, false) == 0) {
      struct route_dst *dst = skb_dst(skb);
      skb->dst_ref = 0;
      dst = xfrm_lookup(net, dst, &xf, sk, 0);
      if (IS_ERR(dst)) return (int)PTR_ERR(dst);
      skb_dst_set(skb, dst);
      rt = (struct ipv4_route *)dst;
    }
  }
  unsigned int hh_len = rt->dst.dev ? rt->dst.dev->hard_header_len : 0;
  if (skb_headroom(skb) < hh_len &&
      pskb_expand_head(skb, (int)((hh_len - skb_headroom(skb) + 15) & ~15u), 0, SKB_ATOMIC))
    return -ENOMEM;
  return 0;
}

int nf_ip_route(struct net_namespace *net, struct route_dst **dst, struct ipv4_flow_key *fl, bool strict) {
  struct ipv4_route *rt = ip_route_output_key_hash(net, fl, nullptr);
  if (IS_ERR(rt)) return (int)PTR_ERR(rt);
  *dst = &rt->dst;
  return 0;
}
