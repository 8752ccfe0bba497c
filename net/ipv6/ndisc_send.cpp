// Neighbour discovery, sending side: the message buffers, the link-layer
// address options, the common transmit (checksum, IPv6 header with hop limit
// 255, counters, local-out hook), and the solicitations, advertisements,
// router solicitations, unsolicited announcements and redirects built on it.
#include "net/ndisc.h"
#include "net/addrconf.h"
#include "net/checksum.h"
#include "net/dst.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/ipv6_sock.h"
#include "net/l3mdev.h"
#include "net/net_namespace.h"
#include "net/net_ratelimit.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "net/xfrm.h"
#include "nolvo/err.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "../ipv4/inetpeer.h"
#include "route6_internal.h"

namespace {

constexpr u16 ARPHRD_INFINIBAND = 32;
const struct in6_addr all_nodes = {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

int opt_pad(const struct net_device *dev) { return dev->type == ARPHRD_INFINIBAND ? 2 : 0; }

void fill_ll_option(struct skbuff *skb, int type, const struct net_device *dev, const u8 *addr) {
  __ndisc_fill_addr_option(skb, type, addr, dev->addr_len, opt_pad(dev));
}

struct sock *nd_socket(const struct net_device *dev) { return ipv6_net(dev_net(dev))->nd_sk; }

} // namespace

int nd_opt_addr_space(const struct net_device *dev) { return ((dev->addr_len + opt_pad(dev) + 2 + 7) / 8) * 8; }

int nd_opt_addr_space_out(const struct net_device *dev, u8 icmp6_type, struct neighbour *n, void *data) {
  int space = nd_opt_addr_space(dev);
  const struct nd_device_hooks *h = dev->nd_hooks;
  if (h && h->opt_addr_space) space += h->opt_addr_space(dev, icmp6_type, n, data);
  return space;
}

const u8 *nd_opt_addr_data(const u8 *opt, const struct net_device *dev, u8 icmp6_type) {
  if (opt[1] * 8 != nd_opt_addr_space_out(dev, icmp6_type, nullptr, nullptr)) return nullptr;
  return opt + 2 + opt_pad(dev);
}

void __ndisc_fill_addr_option(struct skbuff *skb, int type, const void *data, int data_len, int pad) {
  int space = ((data_len + pad + 2 + 7) / 8) * 8;
  u8 *opt = (u8 *)skb_put(skb, (unsigned int)space);
  memset(opt, 0, (size_t)space);
  opt[0] = (u8)type;
  opt[1] = (u8)(space >> 3);
  memcpy(opt + 2 + pad, data, (size_t)data_len);
}

struct skbuff *ndisc_alloc_skb(struct net_device *dev, int len) {
  unsigned int hlen = ip6_link_reserve(dev);
  struct skbuff *skb = alloc_skb(hlen + 40 + (unsigned int)len + dev->needed_tailroom, GFP_ATOMIC);
  if (!skb) {
    if (net_ratelimit()) pr_err("ICMPv6: ndisc: %s failed to allocate an skb\n", "ndisc_alloc_skb");
    return nullptr;
  }
  skb->protocol = eth_proto(ETH_P_IPV6);
  skb->dev = dev;
  skb_reserve(skb, (int)(hlen + 40));
  skb_reset_transport_header(skb);
  struct sock *sk = nd_socket(dev);
  if (sk) skb_set_owner_w(skb, sk);
  return skb;
}

void nd_transmit(struct skbuff *skb, const struct in6_addr *daddr, const struct in6_addr *saddr) {
  struct net_device *dev = skb->dev;
  struct net_namespace *net = dev_net(dev);
  struct sock *sk = nd_socket(dev);
  u8 *icmp = skb_transport_header(skb);
  u8 type = icmp[0];
  struct route_dst *dst = skb_dst(skb);
  if (!dst) {
    struct flowi6 fl6;
    icmpv6_flow_prepare(sk, &fl6, type, saddr, daddr, dev->ifindex);
    dst = icmp6_host_route_alloc(dev, &fl6);
    if (IS_ERR(dst)) {
      kfree_skb(skb);
      return;
    }
    skb_dst_set(skb, dst);
  }
  unsigned int len = skb->len;
  icmp[2] = icmp[3] = 0;
  __sum16 sum = csum_ipv6_magic(saddr->s6_addr, daddr->s6_addr, len, NEXTHDR_ICMP, csum_partial(icmp, (int)len, 0));
  memcpy(icmp + 2, &sum, 2);

  rcu_read_lock();
  struct inet6_device *own = __in6_dev_get(dev);
  u8 tclass = own ? (u8)own->cnf.ndisc_tclass : 0;
  u8 *h = skb_push(skb, 40);
  skb_reset_network_header(skb);
  u32 word = __builtin_bswap32(0x60000000u | ((u32)tclass << 20));
  memcpy(h, &word, 4);
  h[4] = (u8)(len >> 8);
  h[5] = (u8)len;
  h[6] = NEXTHDR_ICMP;
  h[7] = sk ? (u8)inet6_sk(sk)->uc_hops : 255;
  memcpy(h + 8, saddr, 16);
  memcpy(h + 24, daddr, 16);
  struct inet6_device *idev = __in6_dev_get(dst->dev);
  ip6_stats_inc(net, idev, IP6_MIB_OUTPKTS);
  ip6_stats_add(net, idev, IP6_MIB_OUTOCTETS, skb->len);
  // Counted as sent only when the device took it: a transmit result above
  // 0 (dropped, congested) is no success.
  int err = ip6_local_out(net, sk, skb);
  if (!err) icmp6_out_count(net, idev, type);
  rcu_read_unlock();
}

void nd_send_solicitation(struct net_device *dev, const struct in6_addr *target, const struct in6_addr *daddr,
                          const struct in6_addr *saddr, u64 nonce) {
  struct in6_addr src;
  if (saddr) {
    src = *saddr;
  } else if (ipv6_link_local_lookup(dev, &src, IFA6_F_TENTATIVE | IFA6_F_OPTIMISTIC)) {
    return;
  }
  bool ll_opt = dev->addr_len && !ipv6_addr_any(&src);
  int len = (int)sizeof(struct nd_msg) + (ll_opt ? nd_opt_addr_space_out(dev, NDISC_NEIGHBOUR_SOLICITATION, nullptr, nullptr) : 0) +
            (nonce ? 8 : 0);
  struct skbuff *skb = ndisc_alloc_skb(dev, len);
  if (!skb) return;
  auto *msg = (struct nd_msg *)skb_put(skb, sizeof(struct nd_msg));
  memset(msg, 0, sizeof(*msg));
  msg->type = NDISC_NEIGHBOUR_SOLICITATION;
  msg->target = *target;
  if (ll_opt) fill_ll_option(skb, ND_OPT_SOURCE_LL_ADDR, dev, dev->address);
  if (nonce) {
    u8 n[6];
    for (int i = 0; i < 6; i++) n[i] = (u8)(nonce >> (8 * i));
    __ndisc_fill_addr_option(skb, ND_OPT_NONCE, n, 6, 0);
  }
  nd_transmit(skb, daddr, &src);
}

void nd_send_advertisement(struct net_device *dev, const struct in6_addr *daddr, const struct in6_addr *target,
                           bool router, bool solicited, bool override, bool include_opt) {
  struct net_namespace *net = dev_net(dev);
  struct in6_addr src;
  struct inet6_address *ifp = ipv6_address_get(net, target, dev, 1);
  if (ifp) {
    src = *target;
    if (ifp->flags & IFA6_F_OPTIMISTIC) override = false;
    include_opt |= ifp->idev->cnf.force_tllao != 0;
    inet6_address_put(ifp);
  } else {
    // The control socket keeps the default source preferences.
    if (ipv6_dev_get_saddr(net, dev, daddr, 0, &src)) return;
  }
  if (!dev->addr_len) include_opt = false;
  int len = (int)sizeof(struct nd_msg) +
            (include_opt ? nd_opt_addr_space_out(dev, NDISC_NEIGHBOUR_ADVERTISEMENT, nullptr, nullptr) : 0);
  struct skbuff *skb = ndisc_alloc_skb(dev, len);
  if (!skb) return;
  auto *msg = (struct nd_msg *)skb_put(skb, sizeof(struct nd_msg));
  memset(msg, 0, sizeof(*msg));
  msg->type = NDISC_NEIGHBOUR_ADVERTISEMENT;
  msg->flags = (u8)((router ? ND_NA_ROUTER : 0) | (solicited ? ND_NA_SOLICITED : 0) | (override ? ND_NA_OVERRIDE : 0));
  msg->target = *target;
  if (include_opt) {
    fill_ll_option(skb, ND_OPT_TARGET_LL_ADDR, dev, dev->address);
    const struct nd_device_hooks *h = dev->nd_hooks;
    if (h && h->fill_addr_option) h->fill_addr_option(dev, skb, NDISC_NEIGHBOUR_ADVERTISEMENT, nullptr);
  }
  nd_transmit(skb, daddr, &src);
}

void nd_send_router_solicitation(struct net_device *dev, const struct in6_addr *saddr, const struct in6_addr *daddr) {
  bool ll_opt = dev->addr_len != 0;
  int len = 8 + (ll_opt ? nd_opt_addr_space_out(dev, NDISC_ROUTER_SOLICITATION, nullptr, nullptr) : 0);
  struct skbuff *skb = ndisc_alloc_skb(dev, len);
  if (!skb) return;
  u8 *msg = (u8 *)skb_put(skb, 8);
  memset(msg, 0, 8);
  msg[0] = NDISC_ROUTER_SOLICITATION;
  if (ll_opt) fill_ll_option(skb, ND_OPT_SOURCE_LL_ADDR, dev, dev->address);
  nd_transmit(skb, daddr, saddr);
}

void nd_announce_addresses(struct net_device *dev) {
  struct inet6_device *idev = in6_dev_get(dev);
  if (!idev) return;
  // The addresses are copied out first: sending looks addresses up again.
  struct in6_addr *addrs = nullptr;
  int n = 0, room = 0;
  bool router = false;
  for (;;) {
    spin_lock_bh(&idev->lock);
    int want = 0;
    struct inet6_address *ifp;
    list_for_each_entry(ifp, &idev->addr_list, if_list) {
      if ((ifp->flags & IFA6_F_TENTATIVE) && !(ifp->flags & IFA6_F_OPTIMISTIC)) continue;
      if (want < room) addrs[want] = ifp->addr;
      want++;
    }
    router = idev->cnf.forwarding != 0;
    spin_unlock_bh(&idev->lock);
    if (want <= room) {
      n = want;
      break;
    }
    kfree(addrs);
    room = want;
    addrs = (struct in6_addr *)kmalloc(sizeof(struct in6_addr) * (size_t)room, GFP_ATOMIC);
    if (!addrs) break;
  }
  for (int i = 0; i < n; i++) nd_send_advertisement(dev, &all_nodes, &addrs[i], router, false, true, true);
  kfree(addrs);
  in6_dev_put(idev);
}

void nd_send_redirect(struct skbuff *skb, const struct in6_addr *target) {
  struct net_device *dev = skb->dev;
  struct net_namespace *net = dev_net(dev);
  if (netif_is_l3_master(dev)) {
    // Received through an L3 master: the slave it came in on sends.
    dev = dev_get_by_index_rcu(net, ((const struct ipv6_skb_cb *)skb->control_block)->iif);
    if (!dev) return;
  }
  struct in6_addr saddr;
  if (ipv6_link_local_lookup(dev, &saddr, IFA6_F_TENTATIVE)) return;
  const u8 *iph = skb_network_header(skb);
  struct in6_addr pkt_saddr, pkt_daddr;
  memcpy(&pkt_saddr, iph + 8, 16);
  memcpy(&pkt_daddr, iph + 24, 16);
  if (!ipv6_addr_equal(&pkt_daddr, target) &&
      (ipv6_addr_type(target) & (IPV6_ADDR_UNICAST | IPV6_ADDR_LINKLOCAL)) != (IPV6_ADDR_UNICAST | IPV6_ADDR_LINKLOCAL))
    return;
  struct sock *sk = nd_socket(dev);
  struct flowi6 fl6;
  icmpv6_flow_prepare(sk, &fl6, NDISC_REDIRECT, &saddr, &pkt_saddr, dev->ifindex);
  struct route_dst *dst = ip6_route_output_flags(net, sk, &fl6, 0);
  if (dst->error) {
    dst_release(dst);
    return;
  }
  // The redirect leaves through the flow's IPsec policies.
  {
    struct xfrm_flow flow;
    xfrm_flow_from_ipv6(&fl6, &flow);
    dst = xfrm_lookup(net, dst, &flow, nullptr, 0);
    if (IS_ERR(dst)) return;
  }
  if (rt6_of(dst)->route_flags & RTF6_GATEWAY) {
    dst_release(dst);
    return;
  }
  struct ipv6_netns_state *s = ipv6_net(net);
  struct inet_peer_key key = {};
  memcpy(key.words, &pkt_saddr, 16);
  key.family = 10;
  struct inet_peer *peer = s->peers ? inet_getpeer(s->peers, &key, 1) : nullptr;
  bool allow = inet_peer_xrlim_allow(peer, 100);
  if (peer) inet_putpeer(peer);
  if (!allow) {
    dst_release(dst);
    return;
  }
  u8 ha[32];
  bool ha_valid = false;
  int optlen = 0;
  if (dev->addr_len) {
    struct neighbour *n = neigh_lookup(&nd_tbl, target, skb_dst(skb) ? skb_dst(skb)->dev : dev);
    if (!n) {
      dst_release(dst);
      return;
    }
    spin_lock_bh(&n->lock);
    if (n->state & NUD_VALID) {
      unsigned int alen = dev->addr_len < sizeof(ha) ? dev->addr_len : sizeof(ha);
      memcpy(ha, n->link_addr, alen);
      ha_valid = true;
    }
    spin_unlock_bh(&n->lock);
    neigh_release(n);
    if (ha_valid) optlen += nd_opt_addr_space_out(dev, NDISC_REDIRECT, nullptr, ha);
  }
  // The quoted packet, within what fits the minimum MTU after both headers.
  int pkt_len = (int)skb->len - skb_network_offset(skb);
  int rd_len = 1280 - 40 - 40 - optlen;
  if (pkt_len + 8 < rd_len) rd_len = pkt_len + 8;
  rd_len &= ~0x7;
  if (rd_len < 8) rd_len = 0;
  struct skbuff *buff = ndisc_alloc_skb(dev, (int)sizeof(struct rd_msg) + optlen + rd_len);
  if (!buff) {
    dst_release(dst);
    return;
  }
  auto *msg = (struct rd_msg *)skb_put(buff, sizeof(struct rd_msg));
  memset(msg, 0, sizeof(*msg));
  msg->type = NDISC_REDIRECT;
  msg->target = *target;
  msg->dest = pkt_daddr;
  if (ha_valid) fill_ll_option(buff, ND_OPT_TARGET_LL_ADDR, dev, ha);
  if (rd_len) {
    u8 *opt = (u8 *)skb_put(buff, (unsigned int)rd_len);
    memset(opt, 0, 8);
    opt[0] = ND_OPT_REDIRECT_HDR;
    opt[1] = (u8)(rd_len >> 3);
    if (skb_copy_bits(skb, skb_network_offset(skb), opt + 8, rd_len - 8)) {
      kfree_skb(buff);
      dst_release(dst);
      return;
    }
  }
  skb_dst_set(buff, dst);
  nd_transmit(buff, &pkt_saddr, &saddr);
}
