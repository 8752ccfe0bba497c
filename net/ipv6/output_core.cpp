// IPv6 output services present for every caller: the hop limit a route
// gives, and local output through the netfilter local-output hook before
// the route's own output.
#include "net/l3mdev.h"
#include "net/addrconf.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/netfilter.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/skbuff.h"
#include "nolvo/rcupdate.h"

int ip6_dst_hoplimit(struct route_dst *dst) {
  int hoplimit = (int)dst_metrics_ptr(dst)[9];  // the hop-limit metric
  if (hoplimit) return hoplimit;
  struct net_device *dev = dst->dev;
  rcu_read_lock();
  const struct inet6_device *idev = dev ? __in6_dev_get(dev) : nullptr;
  if (idev)
    hoplimit = idev->cnf.hop_limit;
  else if (dev)
    hoplimit = ipv6_net(dev_net(dev))->devconf_all->hop_limit;
  else
    hoplimit = 64;
  rcu_read_unlock();
  return hoplimit;
}

namespace {

int route_output_step(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  return skb_dst(skb)->output(net, sk, skb);
}

} // namespace

int __ip6_local_out(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  u8 *iph = skb_network_header(skb);
  unsigned int len = skb->len - 40;
  if (len > 0xffff) len = 0;  // a jumbogram carries its length elsewhere
  iph[4] = (u8)(len >> 8);
  iph[5] = (u8)len;
  ((struct ipv6_skb_cb *)skb->control_block)->nhoff = 6;  // the header's own next-header byte
  // An L3 master may take the packet (its driver sends it on itself).
  skb = l3mdev_ip6_out(sk, skb);
  if (!skb) return 0;
  skb->protocol = eth_proto(ETH_P_IPV6);
  return nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, skb_dst(skb)->dev, route_output_step);
}

int ip6_local_out(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  int err = __ip6_local_out(net, sk, skb);
  if (err == 1) err = route_output_step(net, sk, skb);
  return err;
}
