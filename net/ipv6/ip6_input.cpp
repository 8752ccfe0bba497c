// IPv6 receive: the header checks every received IPv6 frame passes, the
// pre-routing hook and the input route, local delivery through the
// extension-header chain and the upper-layer protocol table (an unknown
// next header draws a parameter problem), and multicast input.
#include "net/mroute6.h"
#include "net/exthdrs.h"
#include "net/l3mdev.h"
#include "af_inet6_internal.h"
#include "net/addrconf.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/checksum.h"
#include "net/nf_conntrack.h"
#include "net/netfilter.h"
#include "net/packet_type.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "net/xfrm.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/spinlock.h"
#include "nolvo/list.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"
#include "../ipv4/af_inet_internal.h"

void ip6_stats_add(struct net_namespace *net, struct inet6_device *idev, unsigned int field, u64 n) {
  unsigned long flags;
  local_irq_save(flags);
  if (idev && idev->stats.ipv6) idev->stats.ipv6[field] += n;
  if (net && ipv6_net(net)->mib.ipv6) ipv6_net(net)->mib.ipv6[field] += n;
  local_irq_restore(flags);
}

u64 ip6_stats_read(struct net_namespace *net, unsigned int field) {
  const u64 *mib = ipv6_net(net)->mib.ipv6;
  return mib ? mib[field] : 0;
}

namespace {

struct ipv6_skb_cb *cb_of(struct skbuff *skb) { return (struct ipv6_skb_cb *)skb->control_block; }
const struct in6_addr *saddr_of(const struct skbuff *skb) {
  return (const struct in6_addr *)(skb_network_header(skb) + 8);
}
const struct in6_addr *daddr_of(const struct skbuff *skb) {
  return (const struct in6_addr *)(skb_network_header(skb) + 24);
}

bool valid_route(const struct skbuff *skb) {
  struct route_dst *dst = skb_dst(skb);
  return dst && !(dst->flags & DST_METADATA);
}

struct skbuff *hdr_error(struct net_namespace *net, struct inet6_device *idev, struct skbuff *skb) {
  ip6_stats_inc(net, idev, IP6_MIB_INHDRERRORS);
  kfree_skb(skb);
  return nullptr;
}

} // namespace

struct skbuff *ipv6_receive_check(struct skbuff *skb, struct net_device *dev, struct net_namespace *net) {
  if (skb->pkttype == PACKET_OTHERHOST) {
    kfree_skb(skb);
    return nullptr;
  }
  struct inet6_device *idev = __in6_dev_get(skb->dev);
  ip6_stats_inc(net, idev, IP6_MIB_INPKTS);
  ip6_stats_add(net, idev, IP6_MIB_INOCTETS, skb->len);
  if (skb_shared(skb)) {
    struct skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
    kfree_skb(skb);
    if (!nskb) {
      ip6_stats_inc(net, idev, IP6_MIB_INDISCARDS);
      return nullptr;
    }
    skb = nskb;
  }
  if (!idev) {
    ip6_stats_inc(net, nullptr, IP6_MIB_INDISCARDS);
    kfree_skb(skb);
    return nullptr;
  }
  if (idev->cnf.disable_ipv6) {
    ip6_stats_inc(net, idev, IP6_MIB_INDISCARDS);
    kfree_skb(skb);
    return nullptr;
  }
  memset(cb_of(skb), 0, sizeof(struct ipv6_skb_cb));
  // A packet looped back to a local address keeps its output route, and so
  // counts as arriving on the interface it was sent through.
  if (valid_route(skb) && rt6_of(skb_dst(skb))->idev)
    cb_of(skb)->iif = rt6_of(skb_dst(skb))->idev->dev->ifindex;
  else
    cb_of(skb)->iif = skb->dev->ifindex;
  if (!pskb_may_pull(skb, 40)) return hdr_error(net, idev, skb);
  skb_reset_network_header(skb);
  const u8 *hdr = skb_network_header(skb);
  if ((hdr[0] >> 4) != 6) return hdr_error(net, idev, skb);
  unsigned int segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
  ip6_stats_add(net, idev, IP6_MIB_NOECTPKTS + ((hdr[1] >> 4) & 3), segs);

  const struct in6_addr *saddr = saddr_of(skb), *daddr = daddr_of(skb);
  bool loop_dev = dev->flags & IFF_LOOPBACK;
  // Loopback addresses arrive only on loopback and on L3 master devices.
  if ((ipv6_addr_loopback(saddr) || ipv6_addr_loopback(daddr)) && !loop_dev && !netif_is_l3_master(dev))
    return hdr_error(net, idev, skb);
  bool mcast = ipv6_addr_is_multicast(daddr);
  u32 mscope = daddr->s6_addr[1] & 0xf;
  if (!(skb->pkttype == PACKET_LOOPBACK || loop_dev) && mcast && mscope == IPV6_ADDR_SCOPE_NODELOCAL)
    return hdr_error(net, idev, skb);
  if (!mcast && (skb->pkttype == PACKET_BROADCAST || skb->pkttype == PACKET_MULTICAST) &&
      idev->cnf.drop_unicast_in_l2_multicast)
    return hdr_error(net, idev, skb);
  if (mcast && mscope == 0) return hdr_error(net, idev, skb);
  if (ipv6_addr_is_multicast(saddr)) return hdr_error(net, idev, skb);

  skb->transport_off = (u16)(skb->network_off + 40);
  cb_of(skb)->nhoff = 6;
  unsigned int pkt_len = (unsigned int)(hdr[4] << 8 | hdr[5]);
  u8 nexthdr = hdr[6];
  if (pkt_len || nexthdr != NEXTHDR_HOP) {
    if (pkt_len + 40 > skb->len) {
      ip6_stats_inc(net, idev, IP6_MIB_INTRUNCATEDPKTS);
      kfree_skb(skb);
      return nullptr;
    }
    if (pkt_len + 40 < skb->len) {
      int err = skb->ip_summed == CHECKSUM_COMPLETE ? pskb_trim_rcsum_slow(skb, pkt_len + 40)
                                                    : pskb_trim(skb, pkt_len + 40);
      if (err) return hdr_error(net, idev, skb);
    }
  }
  if (nexthdr == NEXTHDR_HOP && hbh_header_receive(skb) < 0) {
    // The walk dropped or answered the packet.
    ip6_stats_inc(net, idev, IP6_MIB_INHDRERRORS);
    return nullptr;
  }
  if (skb->destructor != sock_pfree) {
    WARN_ON(skb->sk && !skb->destructor);
    skb_orphan(skb);
  }
  return skb;
}

namespace {

void ipv6_receive_route(struct net_namespace *net, struct skbuff *skb) {
  struct inet_net_defaults *d = inet_net_defaults(net);
  if (d->ip_early_demux && !skb_dst(skb) && !skb->sk) {
    u8 nexthdr = skb_network_header(skb)[6];
    if (nexthdr == NEXTHDR_TCP && d->tcp_early_demux)
      tcp_ipv6_rx_socket_hint(skb);
    else if (nexthdr == NEXTHDR_UDP && d->udp_early_demux)
      udp_ipv6_rx_socket_hint(skb);
  }
  if (!valid_route(skb)) ip6_route_receive(skb);
}

} // namespace

int ipv6_receive_finish(struct net_namespace *net, struct sock *, struct skbuff *skb) {
  // The L3 master of the receiving device may take the packet first.
  skb = l3mdev_ip6_rcv(skb);
  if (!skb) return 0;
  ipv6_receive_route(net, skb);
  return skb_dst(skb)->input(skb);
}

int ipv6_receive_entry(struct skbuff *skb, struct net_device *dev, struct rx_protocol_handler *,
                       struct net_device *) {
  struct net_namespace *net = dev_net(skb->dev);
  skb = ipv6_receive_check(skb, dev, net);
  if (!skb) return 1;
  return NF_HOOK(NFPROTO_IPV6, NF_INET_PRE_ROUTING, net, nullptr, skb, dev, nullptr, ipv6_receive_finish);
}

namespace {

// Routes a run of checked packets of one device: a packet to the same
// destination as the one before reuses its route unless routes depend on
// more than the destination.
void ipv6_receive_sublist(struct list_head *head, struct net_device *dev, struct net_namespace *net) {
  const struct nf_hook_entries *e = nf_hook_entries_of(net, NFPROTO_IPV6, NF_INET_PRE_ROUTING);
  bool may_hint = !ipv6_net(net)->fib6_has_custom_rules && !ipv6_net(net)->fib6_routes_require_src;
  // The previous packet's destination and route (valid under the receive's RCU section).
  struct route_dst *hint_dst = nullptr;
  struct in6_addr hint_daddr = {};
  struct skbuff *skb, *next;
  list_for_each_entry_safe(skb, next, head, list_link) {
    skb_list_del_init(skb);
    if (e) {
      struct nf_hook_state state = {NF_INET_PRE_ROUTING, NFPROTO_IPV6, dev, nullptr, nullptr, net,
                                    ipv6_receive_finish};
      if (nf_hook_slow(skb, &state, e, 0) != 1) continue;
    }
    // The L3 master of the receiving device may take the packet first, as for a single packet.
    skb = l3mdev_ip6_rcv(skb);
    if (!skb) continue;
    if (hint_dst && !skb_dst(skb) && ipv6_addr_equal(daddr_of(skb), &hint_daddr)) {
      dst_hold(hint_dst);
      skb_dst_set(skb, hint_dst);
    } else {
      ipv6_receive_route(net, skb);
    }
    struct route_dst *dst = skb_dst(skb);
    hint_dst = may_hint && valid_route(skb) ? dst : nullptr;
    hint_daddr = *daddr_of(skb);
    dst->input(skb);
  }
}

} // namespace

void ipv6_receive_list(struct list_head *head, struct rx_protocol_handler *, struct net_device *) {
  struct net_device *curr_dev = nullptr;
  struct net_namespace *curr_net = nullptr;
  LIST_HEAD(sublist);
  struct skbuff *skb, *next;
  list_for_each_entry_safe(skb, next, head, list_link) {
    struct net_device *dev = skb->dev;
    struct net_namespace *net = dev_net(dev);
    skb_list_del_init(skb);
    skb = ipv6_receive_check(skb, dev, net);
    if (!skb) continue;
    if (curr_dev != dev || curr_net != net) {
      if (!list_empty(&sublist)) ipv6_receive_sublist(&sublist, curr_dev, curr_net);
      INIT_LIST_HEAD(&sublist);
      curr_dev = dev;
      curr_net = net;
    }
    list_add_tail(&skb->list_link, &sublist);
  }
  if (!list_empty(&sublist)) ipv6_receive_sublist(&sublist, curr_dev, curr_net);
}

// ---- local delivery -------------------------------------------------------------------------------------

namespace {

bool is_mld(struct skbuff *skb, u8 nexthdr) {
  if (nexthdr != NEXTHDR_ICMP || !pskb_may_pull(skb, 8)) return false;
  u8 type = skb->data[0];
  return type == 130 || type == 131 || type == 132 || type == 143;
}

void discard(struct net_namespace *net, struct inet6_device *idev, struct skbuff *skb) {
  ip6_stats_inc(net, idev, IP6_MIB_INDISCARDS);
  kfree_skb(skb);
}

int ip6_input_deliver(struct net_namespace *net, struct sock *, struct skbuff *skb) {
  rcu_read_lock();
  ip6_deliver_upper(net, skb, 0, false);
  rcu_read_unlock();
  return 0;
}

} // namespace

void ip6_deliver_upper(struct net_namespace *net, struct skbuff *skb, int nexthdr, bool have_final) {
  struct inet6_device *idev = rt6_of(skb_dst(skb))->idev;
  for (;;) {
    unsigned int nhoff = cb_of(skb)->nhoff;
    if (!have_final) {
      int off = (int)(skb_transport_header(skb) - skb->data);
      if (off < 0 || !pskb_pull(skb, (unsigned int)off)) return discard(net, idev, skb);
      nexthdr = skb_network_header(skb)[nhoff];
    }
    for (;;) {
      bool raw = raw6_deliver(skb, (u8)nexthdr);
      const struct inet6_protocol_entry *ipprot =
          __atomic_load_n(&ipv6_protocol_table[nexthdr & 0xff], __ATOMIC_ACQUIRE);
      if (!ipprot) {
        if (raw) {
          ip6_stats_inc(net, idev, IP6_MIB_INDELIVERS);
        } else if (xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
          // Only a packet its input policy lets in is answered.
          ip6_stats_inc(net, idev, IP6_MIB_INUNKNOWNPROTOS);
          icmp6_send(skb, 4, 1, nhoff, nullptr, cb_of(skb));
        }
        kfree_skb(skb);
        return;
      }
      if (ipprot->flags & INET6_PROTO_FINAL) {
        if (!have_final) {
          have_final = true;
          nf_conntrack_put(skb_nfct(skb));
          skb->conntrack = 0;
          if (skb->ip_summed == CHECKSUM_COMPLETE) {
            // The full sum covered the headers before the transport one; take them out.
            unsigned int hlen = (unsigned int)(skb_transport_header(skb) - skb_network_header(skb));
            skb->csum = csum_sub(skb->csum, csum_partial(skb_network_header(skb), (int)hlen, 0));
          } else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < 0) {
            skb->ip_summed = CHECKSUM_NONE;
          }
          struct net_device *dev = skb->dev;
          if (cb_of(skb)->flags & IP6SKB_L3SLAVE) {
            // Through an L3 master: group membership is the slave's.
            dev = dev_get_by_index_rcu(net, cb_of(skb)->iif);
            if (!dev) return discard(net, idev, skb);
          }
          const struct in6_addr *daddr = daddr_of(skb);
          if (ipv6_addr_is_multicast(daddr) && !ipv6_device_in_group(dev, daddr, saddr_of(skb)) &&
              !is_mld(skb, (u8)nexthdr))
            return discard(net, idev, skb);
        }
      } else if (have_final) {
        return discard(net, idev, skb);
      }
      if (!(ipprot->flags & INET6_PROTO_NOPOLICY) && !xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb))
        return discard(net, idev, skb);
      int ret = ipprot->handler(skb);
      if (ret > 0) {
        if (ipprot->flags & INET6_PROTO_FINAL) {
          nexthdr = ret;
          continue;
        }
        break;  // an extension header moved the transport header: read the next one
      }
      if (ret == 0) ip6_stats_inc(net, idev, IP6_MIB_INDELIVERS);
      return;
    }
  }
}

int ip6_input(struct skbuff *skb) {
  return NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_IN, dev_net(skb->dev), nullptr, skb, skb->dev, nullptr,
                 ip6_input_deliver);
}

int ip6_multicast_input(struct skbuff *skb) {
  struct net_device *rdev = skb_dst(skb)->dev;
  struct inet6_device *idev = __in6_dev_get(skb->dev);
  struct net_namespace *net = rdev ? dev_net(rdev) : dev_net(skb->dev);
  ip6_stats_inc(net, idev, IP6_MIB_INMCASTPKTS);
  ip6_stats_add(net, idev, IP6_MIB_INMCASTOCTETS, skb->len);
  struct net_device *dev = skb->dev;
  if (cb_of(skb)->flags & IP6SKB_L3SLAVE) {
    dev = dev_get_by_index_rcu(dev_net(skb->dev), cb_of(skb)->iif);
    if (!dev) {
      kfree_skb(skb);
      return -ENODEV;
    }
  }
  bool deliver = ipv6_device_in_group(dev, daddr_of(skb), nullptr);
  // With a routing daemon at work, packets of a scope wider than the link
  // that this host did not forward itself go to multicast routing as well.
  if (mr6_forwarding_on(net) && !(cb_of(skb)->flags & IP6SKB_FORWARDED) &&
      (daddr_of(skb)->s6_addr[1] & 0xf) > IPV6_ADDR_SCOPE_LINKLOCAL) {
    if ((cb_of(skb)->flags & IP6SKB_ROUTERALERT) && cb_of(skb)->ra == 0) {
      // A router alert for MLD: delivered here when it is MLD, never routed.
      u8 nexthdr = skb_network_header(skb)[6];
      __be16 frag_off;
      int off = ipv6_ext_hdr(nexthdr) ? ipv6_skip_exthdr(skb, 40, &nexthdr, &frag_off) : -1;
      u8 icmp[8];
      if (off >= 0 && nexthdr == NEXTHDR_ICMP && !skb_copy_bits(skb, skb_network_offset(skb) + off, icmp, 8) &&
          (icmp[0] == 130 || icmp[0] == 131 || icmp[0] == 132 || icmp[0] == 143)) {
        ip6_input(skb);
        return 0;
      }
      kfree_skb(skb);
      return 0;
    }
    struct skbuff *routed = deliver ? skb_clone(skb, GFP_ATOMIC) : skb;
    if (routed) mr6_input(routed);
    if (!deliver) return 0;
  }
  if (deliver)
    ip6_input(skb);
  else
    kfree_skb(skb);
  return 0;
}

// ---- registration ----------------------------------------------------------------------------------------

namespace {

struct rx_protocol_handler ipv6_packet_type = {
    .proto_type = eth_proto(ETH_P_IPV6),
    .skip_outgoing = false,
    .bound_dev = nullptr,
    .receive_fn = ipv6_receive_entry,
    .receive_list_fn = ipv6_receive_list,
    .owner_match_fn = nullptr,
    .owner_namespace = nullptr,
    .owner_socket = nullptr,
    .registry_link = {},
};

} // namespace

void ipv6_packet_init(void) { dev_add_pack(&ipv6_packet_type); }
void ipv6_packet_cleanup(void) { dev_remove_pack(&ipv6_packet_type); }
