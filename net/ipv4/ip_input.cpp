// IPv4 receive: the header checks every received IPv4 frame passes, the
// input route, header options, the packet-type counters, local delivery to
// the transport handlers (with redelivery as another protocol), and the
// list receive that routes runs of packets to one destination once.
#include "net/icmp.h"
#include "net/inet_frag.h"
#include "net/ip_fib.h"
#include "net/l3mdev.h"
#include "net/raw.h"
#include "route_internal.h"
#include "net/inet_sock.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/packet_type.h"
#include "net/sock.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "net/nf_conntrack.h"
#include "net/xfrm.h"
#include "af_inet_internal.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/string.h"


namespace {

void hdr_error(struct net_namespace *net, struct skbuff *skb) {
  ip_stats_inc(net, IPSTATS_MIB_INHDRERRORS);
  kfree_skb(skb);
}

} // namespace

void ip_stats_add(struct net_namespace *net, unsigned int field, u64 n) {
  unsigned long flags;
  local_irq_save(flags);
  ip_mib(net)[field] += n;
  local_irq_restore(flags);
}
u64 ip_stats_read(struct net_namespace *net, unsigned int field) { return snmp_fold_field64(ip_mib(net), field); }

// The checks of a received IPv4 header, in order: the packet (possibly a
// clone) ready for routing, or nothing when it was dropped.
struct skbuff *ipv4_header_checks(struct skbuff *skb, struct net_namespace *net) {
  if (skb->pkttype == PACKET_OTHERHOST) {
    kfree_skb(skb);
    return nullptr;
  }
  ip_stats_inc(net, IPSTATS_MIB_INPKTS);
  ip_stats_add(net, IPSTATS_MIB_INOCTETS, skb->len);
  if (skb_shared(skb)) {
    struct skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
    kfree_skb(skb);
    if (!nskb) {
      ip_stats_inc(net, IPSTATS_MIB_INDISCARDS);
      return nullptr;
    }
    skb = nskb;
  }
  if (!pskb_may_pull(skb, sizeof(struct ipv4_header))) {
    hdr_error(net, skb);
    return nullptr;
  }
  skb_reset_network_header(skb);
  struct ipv4_header *iph = ip_hdr(skb);
  if (ip_ihl(iph) < 5 || (iph->ver_ihl >> 4) != 4) {
    hdr_error(net, skb);
    return nullptr;
  }
  unsigned int segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
  ip_stats_add(net, IPSTATS_MIB_NOECTPKTS + (iph->tos & 3), segs);
  unsigned int hlen = ip_ihl(iph) * 4;
  if (!pskb_may_pull(skb, hlen)) {
    hdr_error(net, skb);
    return nullptr;
  }
  iph = ip_hdr(skb);
  if (ip_header_sum(iph, ip_ihl(iph))) {
    ip_stats_inc(net, IPSTATS_MIB_CSUMERRORS);
    hdr_error(net, skb);
    return nullptr;
  }
  unsigned int len = __builtin_bswap16(iph->tot_len);
  if (skb->len < len) {
    ip_stats_inc(net, IPSTATS_MIB_INTRUNCATEDPKTS);
    kfree_skb(skb);
    return nullptr;
  }
  if (len < hlen) {
    hdr_error(net, skb);
    return nullptr;
  }
  // Link-layer padding goes before routing.
  if (skb->len > len) {
    int err = skb->ip_summed == CHECKSUM_COMPLETE ? pskb_trim_rcsum_slow(skb, len) : pskb_trim(skb, len);
    if (err) {
      ip_stats_inc(net, IPSTATS_MIB_INDISCARDS);
      kfree_skb(skb);
      return nullptr;
    }
  }
  skb->transport_off = (u16)(skb->network_off + hlen);
  memset(skb->control_block, 0, sizeof(struct ipv4_control_block));
  IPCB(skb)->input_ifindex = skb->iif;
  if (skb->destructor != sock_pfree) {
    WARN_ON(skb->sk && !skb->destructor);
    skb_orphan(skb);
  }
  return skb;
}

namespace {

// The route, header options and packet-type rules of a checked packet: 0,
// or 1 when it was dropped.
int ipv4_receive_finish(struct net_namespace *net, struct skbuff *skb, struct net_device *dev,
                        const struct skbuff *hint) {
  struct ipv4_header *iph = ip_hdr(skb);
  int err = 0;
  // A packet looped back by this host keeps the route it was sent by.
  const bool arrived_routed = skb_dst(skb) != nullptr;
  if (hint && !skb_dst(skb) && iph->daddr == ip_hdr(hint)->daddr && iph->tos == ip_hdr(hint)->tos) {
    err = ip_route_from_hint(skb, iph->daddr, iph->saddr, iph->tos, dev, hint);
    if (err) goto drop_error;
  }
  // A connected socket found before routing lends its cached input route.
  if (inet_net_defaults(net)->ip_early_demux && !skb_dst(skb) && !skb->sk && !ip_is_fragment(iph)) {
    if (iph->protocol == IPPROTO_TCP_NUM && inet_net_defaults(net)->tcp_early_demux) {
      tcp_ipv4_rx_socket_hint(skb);
      iph = ip_hdr(skb);
    } else if (iph->protocol == IPPROTO_UDP_NUM && inet_net_defaults(net)->udp_early_demux) {
      err = udp4_early_demux(skb);
      if (err) goto drop_error;
      iph = ip_hdr(skb);
    }
  }
  if (!skb_dst(skb) || (skb_dst(skb)->flags & DST_METADATA)) {
    err = ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, dev);
    if (err) goto drop_error;
  } else if (!arrived_routed) {
    // A route borrowed from the run's first packet or from the socket: the
    // device's "disable_policy" exempts this packet as input routing would.
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    if (in_dev && in_dev_any(in_dev, DEVCONF_DISABLE_POLICY)) IPCB(skb)->cb_flags |= IPCB_NO_POLICY;
  }
  {
    struct ipv4_route *rt = skb_rtable(skb);
    // The route's class counts the packet going to it and coming from the class its source's route gave.
    if (u32 cls = rt->dst.tclassid) {
      struct route_class_acct *to = &ip_rt_acct[cls & 0xff], *from = &ip_rt_acct[(cls >> 16) & 0xff];
      to->o_packets++;
      to->o_bytes += skb->len;
      from->i_packets++;
      from->i_bytes += skb->len;
    }
    if (ip_ihl(iph) > 5 && ip_options_rcv(skb, dev)) {
      kfree_skb(skb);
      return 1;
    }
    // A source route through this host may have routed the packet again.
    rt = skb_rtable(skb);
    if (rt->route_type == RTN_MULTICAST) {
      ip_stats_inc(net, IPSTATS_MIB_INMCASTPKTS);
      ip_stats_add(net, IPSTATS_MIB_INMCASTOCTETS, skb->len);
    } else if (rt->route_type == RTN_BROADCAST) {
      ip_stats_inc(net, IPSTATS_MIB_INBCASTPKTS);
      ip_stats_add(net, IPSTATS_MIB_INBCASTOCTETS, skb->len);
    } else if (skb->pkttype == PACKET_BROADCAST || skb->pkttype == PACKET_MULTICAST) {
      struct in_device *in_dev = __in_dev_get_rtnl(dev);
      if (in_dev && in_dev_any(in_dev, DEVCONF_DROP_UNICAST_IN_L2_MULTICAST)) {
        kfree_skb(skb);
        return 1;
      }
    }
  }
  return 0;

drop_error:
  if (err == -EXDEV) ext_stats_inc(net, TCPEXT_IPRPFILTER);
  kfree_skb(skb);
  return 1;
}

int ipv4_receive_continue(struct net_namespace *net, struct skbuff *skb) {
  // The L3 master of the receiving device may take the packet first; the
  // packet is routed as received on that device.
  struct net_device *dev = skb->dev;
  skb = l3mdev_ip_rcv(skb);
  if (!skb) return 0;
  if (ipv4_receive_finish(net, skb, dev, nullptr)) return 1;
  return skb_dst(skb)->input(skb);
}

// The pre-routing hook's continuation has the hook's shape.
int ipv4_receive_continue_hook(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  return ipv4_receive_continue(net, skb);
}

// Runs the pre-routing hook over a sublist once: the packets a hook kept or
// dropped leave it.
void ip_sublist_pre_routing(struct list_head *head, struct net_device *dev, struct net_namespace *net) {
  rcu_read_lock();
  const struct nf_hook_entries *e = nf_hook_entries_of(net, NFPROTO_IPV4, NF_INET_PRE_ROUTING);
  if (e) {
    struct nf_hook_state state = {NF_INET_PRE_ROUTING, NFPROTO_IPV4, dev, nullptr, nullptr, net,
                                  ipv4_receive_continue_hook};
    struct skbuff *chain = nullptr, **tail = &chain, *skb, *next;
    list_for_each_entry_safe(skb, next, head, list_link) {
      skb_list_del_init(skb);
      *tail = skb;
      tail = &skb->next;
    }
    *tail = nullptr;
    nf_hook_slow_list(&chain, &state, e);
    INIT_LIST_HEAD(head);
    while (chain) {
      skb = chain;
      chain = skb->next;
      skb->next = nullptr;
      list_add_tail(&skb->list_link, head);
    }
  }
  rcu_read_unlock();
}

void ip_deliver_sublist(struct list_head *run) {
  struct skbuff *skb, *next;
  list_for_each_entry_safe(skb, next, run, list_link) {
    skb_list_del_init(skb);
    skb->next = skb->prev = nullptr;
    skb_dst(skb)->input(skb);
  }
}

void ip_receive_sublist(struct list_head *head, struct net_device *dev, struct net_namespace *net) {
  struct skbuff *skb, *next, *hint = nullptr;
  struct route_dst *cur = nullptr;
  struct list_head run;
  INIT_LIST_HEAD(&run);
  ip_sublist_pre_routing(head, dev, net);
  list_for_each_entry_safe(skb, next, head, list_link) {
    skb_list_del_init(skb);
    struct net_device *in = skb->dev;
    skb = l3mdev_ip_rcv(skb);
    if (!skb) continue;
    if (ipv4_receive_finish(net, skb, in, hint)) continue;
    struct route_dst *dst = skb_dst(skb);
    if (dst != cur) {
      ip_deliver_sublist(&run);
      cur = dst;
      // A broadcast route is no hint: its packets need their own checks.
      // Nor is any route once rules may pick one by more than destination
      // and type of service.
      hint = skb_rtable(skb)->route_type == RTN_BROADCAST || fib4_has_custom_rules(net) ? nullptr : skb;
    }
    list_add_tail(&skb->list_link, &run);
  }
  ip_deliver_sublist(&run);
}

} // namespace

void ip_receive_list(struct list_head *head, struct rx_protocol_handler *pt, struct net_device *orig_dev) {
  struct net_device *curr_dev = nullptr;
  struct net_namespace *curr_net = nullptr;
  struct skbuff *skb, *next;
  struct list_head sublist;
  INIT_LIST_HEAD(&sublist);
  list_for_each_entry_safe(skb, next, head, list_link) {
    struct net_device *dev = skb->dev;
    struct net_namespace *net = dev_net(dev);
    skb_list_del_init(skb);
    skb = ipv4_header_checks(skb, net);
    if (!skb) continue;
    if (curr_dev != dev || curr_net != net) {
      if (!list_empty(&sublist)) ip_receive_sublist(&sublist, curr_dev, curr_net);
      INIT_LIST_HEAD(&sublist);
      curr_dev = dev;
      curr_net = net;
    }
    list_add_tail(&skb->list_link, &sublist);
  }
  if (!list_empty(&sublist)) ip_receive_sublist(&sublist, curr_dev, curr_net);
}

namespace {

struct rx_protocol_handler ip_packet_type = {
    .proto_type = eth_proto(ETH_P_IP),
    .skip_outgoing = false,
    .bound_dev = nullptr,
    .receive_fn = ipv4_receive_entry,
    .receive_list_fn = ip_receive_list,
    .owner_match_fn = nullptr,
    .owner_namespace = nullptr,
    .owner_socket = nullptr,
    .registry_link = {},
};

} // namespace

void __init ip_packet_type_init(void) { dev_add_pack(&ip_packet_type); }

int ipv4_receive_entry(struct skbuff *skb, struct net_device *dev, struct rx_protocol_handler *pt,
                       struct net_device *orig_dev) {
  struct net_namespace *net = dev_net(dev);
  skb = ipv4_header_checks(skb, net);
  if (!skb) return 1;
  // A hook's drop error reads as a drop to the receive path.
  int ret = NF_HOOK(NFPROTO_IPV4, NF_INET_PRE_ROUTING, net, nullptr, skb, dev, nullptr, ipv4_receive_continue_hook);
  return ret < 0 ? 1 : ret;
}

void ip_protocol_deliver(struct net_namespace *net, struct skbuff *skb, int protocol) {
  for (;;) {
    bool raw = raw4_local_deliver(skb, protocol);
    const struct inet_protocol_handler *ipprot = __atomic_load_n(&inet_protos[protocol], __ATOMIC_ACQUIRE);
    if (ipprot) {
      // Handlers that check the policy themselves are exempt here.
      if (!(ipprot->flags & INET_PROTO_NO_POLICY)) {
        if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
          kfree_skb(skb);
          return;
        }
        nf_conntrack_put(skb_nfct(skb));
        skb->conntrack = 0;
      }
      // The two handlers nearly every packet goes to are called directly.
      int ret = ipprot->handler == tcp_ipv4_receive ? tcp_ipv4_receive(skb)
                : ipprot->handler == udp4_receive  ? udp4_receive(skb)
                                                   : ipprot->handler(skb);
      if (ret < 0) {
        protocol = -ret;
        continue;
      }
      ip_stats_inc(net, IPSTATS_MIB_INDELIVERS);
      return;
    }
    if (raw) {
      ip_stats_inc(net, IPSTATS_MIB_INDELIVERS);
    } else if (xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
      // Only a packet its input policy lets in is answered.
      ip_stats_inc(net, IPSTATS_MIB_INUNKNOWNPROTOS);
      icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
    }
    kfree_skb(skb);
    return;
  }
}

int ipv4_local_deliver(struct skbuff *skb) {
  struct net_namespace *net = dev_net(skb->dev);
  if (ip_is_fragment(ip_hdr(skb))) {
    // Held or dropped until the datagram is whole; then skb is all of it.
    if (ip_defrag(net, skb, IP_DEFRAG_LOCAL_DELIVER)) return 0;
  }
  return NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_IN, net, nullptr, skb, skb->dev, nullptr, ipv4_local_deliver_finish);
}

int ipv4_local_deliver_finish(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  __skb_pull(skb, (unsigned int)(skb_transport_header(skb) - skb->data));
  ip_protocol_deliver(net, skb, ip_hdr(skb)->protocol);
  return 0;
}
