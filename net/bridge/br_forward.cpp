// Frames leaving the bridge: forwarding to one port, flooding, delivery to
// the host through the bridge device, and the forward, local-out and
// post-routing hook points before a frame is queued on a port.
#include "nolvo/percpu.h"
#include "br_private.h"
#include "net/netfilter.h"
#include "net/packet_type.h"
#include "net/route.h"
#include "net/skb_vlan.h"
#include "nolvo/export.h"
#include "nolvo/string.h"

namespace {

// Both ends must be isolated for the isolation test to refuse a frame: an isolated port still
// receives from a non-isolated one. The port a frame came in on is refused unless hairpin mode is
// set, while a frame whose device is the bridge itself matches no port here.
bool may_deliver(const struct br_port *p, const struct skbuff *skb) {
  return ((p->flags & BR_HAIRPIN_MODE) || skb->dev != p->dev) &&
         vlan_egress_allowed(rcu_dereference(p->vlan_group), skb) && p->state == BR_STATE_FORWARDING &&
         !((p->flags & BR_ISOLATED) && (br_cb((struct skbuff *)skb)->flags & BR_CB_SRC_ISOLATED));
}

// The netfilter glue may have attached the bridge's placeholder route; it
// must not go further with the frame.
void drop_placeholder_route(struct skbuff *skb) {
  struct route_dst *dst = skb_dst(skb);
  // Recognised by its ops table, so a real route attached to the frame stays in place.
  if (dst && dst->ops == &br_fake_dst_ops) skb_dst_drop(skb);
}

// The caller has already set skb->dev to the bridge device, so the stack receives the frame as if
// it had arrived there.
int deliver_local_finish(struct net_namespace *, struct sock *, struct skbuff *skb) {
  drop_placeholder_route(skb);
  netif_receive_skb(skb);
  return 0;
}

// Consumes skb on every path. A null result from the tagging step means the frame is already gone,
// so there is nothing left to free.
void forward_to_port(const struct br_port *to, struct skbuff *skb, bool local_orig) {
  skb = vlan_egress_tagging(to->br, to, rcu_dereference(to->vlan_group), skb);
  if (!skb) return;
  // Saved before skb->dev is overwritten, because the forward hook needs the input device as well
  // as the output one.
  struct net_device *indev = skb->dev;
  skb->dev = to->dev;
  unsigned int hook = NF_INET_LOCAL_OUT;
  if (local_orig) {
    indev = nullptr;
  } else {
    // An aggregated large-receive frame cannot leave as it is.
    if (skb->paged_len && skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) {
      kfree_skb(skb);
      return;
    }
    // A checksum the receiving device computed over the whole frame has no meaning to a
    // transmitting one.
    if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
    hook = NF_INET_FORWARD;
  }
  NF_HOOK(NFPROTO_BRIDGE, hook, dev_net(to->dev), nullptr, skb, indev, to->dev, br_forward_finish);
}

// Sends a copy and leaves skb with the caller, whether or not the clone succeeds.
void clone_forward(const struct br_port *to, struct skbuff *skb, bool local_orig) {
  struct net_device *br_dev = br_cb(skb)->bridge_dev;
  struct skbuff *c = skb_clone(skb, GFP_ATOMIC);
  if (!c) {
    if (br_dev) br_dev->legacy_stats.tx_dropped++;
    return;
  }
  forward_to_port(to, c, local_orig);
}

} // namespace

// With local_rcv set the caller keeps skb and still delivers it to the host, so each path here
// sends only copies; otherwise skb is sent or freed before returning.
void br_mcast_deliver(struct br_bridge *br, struct mdb_group *g, struct skbuff *skb, bool local_rcv, bool local_orig) {
  u16 proto = __builtin_bswap16(skb->protocol);
  // Version-3 (*,G) entries leave INCLUDE members to their (S,G) entries.
  bool star_v3 = g && !mcast_key_is_sg(&g->key) &&
                 ((proto == MC_PROTO_IPV4 && br->mcast.igmp_version == 3) ||
                  (proto == MC_PROTO_IPV6 && br->mcast.mld_version == 2));
  const u8 *src = br_eth_hdr(skb)->h_source;
  u8 igmp = br_cb(skb)->igmp;
  struct mdb_port_group *pg = g ? rcu_dereference(g->ports) : nullptr;
  struct list_head *rl = READ_ONCE(br->mcast.router_list.next);
  struct br_port *prev = nullptr;
  // Both lists run in descending port order: merge them, each port once.
  while (pg || rl != &br->mcast.router_list) {
    struct br_port *rp = rl != &br->mcast.router_list ? container_of(rl, struct br_port, mcast.router_link) : nullptr;
    struct br_port *port;
    struct mdb_port_group *member = nullptr;
    // The higher port goes first, and on a tie both lists advance. With members on ports 5 and 3
    // and routers on 4 and 3, the order is 5, 4, 3, and port 3 is taken as a member.
    if (pg && (!rp || !mcast_port_lower(pg->key.port, rp))) {
      port = pg->key.port;
      member = pg;
      pg = rcu_dereference(pg->next);
      if (port == rp) rl = READ_ONCE(rl->next);
      if ((member->flags & PG_BLOCKED) || (star_v3 && member->filter_mode == MCAST_INCLUDE)) {
        if (port != rp) continue;
        member = nullptr;  // still a router port
      }
    } else {
      port = rp;
      rl = READ_ONCE(rl->next);
    }
    if (member && (port->flags & BR_MULTICAST_TO_UNICAST)) {
      // Each host behind the port gets its own copy, addressed to it.
      if (!may_deliver(port, skb) || (skb->dev == port->dev && !memcmp(src, member->eth_addr, ETH_ALEN))) continue;
      // A full copy, not a clone, because the destination address is rewritten below and a clone
      // would share those bytes with the other ports' frames.
      struct skbuff *c = skb_copy(skb, GFP_ATOMIC);
      if (!c) {
        br->dev->legacy_stats.tx_dropped++;
        continue;
      }
      // A member recorded with the broadcast address names no single host, so its copy keeps the
      // group destination.
      if (memcmp(member->eth_addr, br->dev->broadcast, ETH_ALEN)) memcpy(br_eth_hdr(c)->h_dest, member->eth_addr, ETH_ALEN);
      mcast_count_message(br, port, c, igmp, MCAST_DIR_TX);
      forward_to_port(port, c, local_orig);
      continue;
    }
    if (!may_deliver(port, skb)) continue;
    mcast_count_message(br, port, skb, igmp, MCAST_DIR_TX);
    // Sending lags one port behind, so the last port can take the original. For ports A, B and C,
    // A and B get clones and C gets skb itself, or a third clone when local_rcv is set.
    if (prev) {
      struct skbuff *c = skb_clone(skb, GFP_ATOMIC);
      if (!c) {
        br->dev->legacy_stats.tx_dropped++;
        if (!local_rcv) kfree_skb(skb);
        return;
      }
      forward_to_port(prev, c, local_orig);
    }
    prev = port;
  }
  // Also reached when every delivery was a per-host copy, which leaves the original unsent.
  if (!prev) {
    if (!local_rcv) kfree_skb(skb);
    return;
  }
  if (local_rcv)
    clone_forward(prev, skb, local_orig);
  else
    forward_to_port(prev, skb, local_orig);
}

int br_deliver_local(struct skbuff *skb) {
  struct net_device *indev = skb->dev;
  struct net_device *br_dev = br_cb(skb)->bridge_dev;
  struct br_bridge *br = br_of(br_dev);
  // Counted before the VLAN check, so frames dropped by it are included.
  this_cpu_ptr(br->stats)->rx_packets++;
  this_cpu_ptr(br->stats)->rx_bytes += skb->len;
  struct vlan_member_set *vg = rcu_dereference(br->vlan_group);
  // A promiscuous bridge device sees frames of VLANs it is not a member of.
  if (!(br_dev->flags & IFF_PROMISC) && !vlan_egress_allowed(vg, skb)) {
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  skb->dev = br_dev;
  skb = vlan_egress_tagging(br, nullptr, vg, skb);
  if (!skb) return NET_RX_DROP;
  mcast_count_message(br, nullptr, skb, br_cb(skb)->igmp, MCAST_DIR_RX);
  return NF_HOOK(NFPROTO_BRIDGE, NF_INET_LOCAL_IN, dev_net(indev), nullptr, skb, indev, nullptr,
                 deliver_local_finish);
}

void br_forward(struct br_port *to, struct skbuff *skb, bool local_rcv, bool local_orig) {
  if (!to) {
    if (!local_rcv) kfree_skb(skb);
    return;
  }
  // The backup replaces the port only while the carrier is down, and must then pass the delivery
  // checks itself.
  struct br_port *backup = READ_ONCE(to->backup_port);
  if (backup && !netif_carrier_ok(to->dev)) to = backup;
  if (may_deliver(to, skb)) {
    if (local_rcv)
      clone_forward(to, skb, local_orig);
    else
      forward_to_port(to, skb, local_orig);
    return;
  }
  if (!local_rcv) kfree_skb(skb);
}
EXPORT_SYMBOL(br_forward);

void br_flood_ports(struct br_bridge *br, struct skbuff *skb, enum br_pkt_type type, bool local_rcv, bool local_orig) {
  static const u8 stp_group[ETH_ALEN] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x00};
  // Frames from the host ignore the multicast and broadcast flood flags, but unknown unicast obeys
  // BR_FLOOD whatever its origin.
  bool from_host = skb->dev == br->dev;
  const u8 *dest = br_eth_hdr(skb)->h_dest;
  struct br_port *prev = nullptr, *p;
  list_for_each_entry(p, &br->ports, list) {
    switch (type) {
    case BR_PKT_UNICAST:
      if (!(p->flags & BR_FLOOD)) continue;
      break;
    case BR_PKT_MULTICAST:
      if (!(p->flags & BR_MCAST_FLOOD) && !from_host) continue;
      if ((p->flags & BR_BPDU_FILTER) && !memcmp(dest, stp_group, ETH_ALEN)) continue;
      break;
    case BR_PKT_BROADCAST:
      if (!(p->flags & BR_BCAST_FLOOD) && !from_host) continue;
      break;
    }
    if (p->flags & BR_PROXYARP) continue;
    // These ports are skipped only when the request has already been answered; BR_PROXYARP ports
    // above are skipped regardless.
    if ((p->flags & (BR_PROXYARP_WIFI | BR_NEIGH_SUPPRESS)) && (br_cb(skb)->flags & BR_CB_PROXYARP_REPLIED)) continue;
    if (!may_deliver(p, skb)) continue;
    mcast_count_message(br, p, skb, br_cb(skb)->igmp, MCAST_DIR_TX);
    // Same one-behind scheme as in br_mcast_deliver. A failed clone ends the flood for prev and
    // all later ports.
    if (prev) {
      struct skbuff *c = skb_clone(skb, GFP_ATOMIC);
      if (!c) {
        br->dev->legacy_stats.tx_dropped++;
        if (!local_rcv) kfree_skb(skb);
        return;
      }
      forward_to_port(prev, c, local_orig);
    }
    prev = p;
  }
  if (!prev) {
    if (!local_rcv) kfree_skb(skb);
    return;
  }
  if (local_rcv)
    clone_forward(prev, skb, local_orig);
  else
    forward_to_port(prev, skb, local_orig);
}

int br_forward_finish(struct net_namespace *net, struct sock *, struct skbuff *skb) {
  skb->timestamp = 0;
  return NF_HOOK(NFPROTO_BRIDGE, NF_INET_POST_ROUTING, net, nullptr, skb, nullptr, skb->dev, br_dev_queue_push_xmit);
}
EXPORT_SYMBOL(br_forward_finish);

int br_dev_queue_push_xmit(struct net_namespace *, struct sock *, struct skbuff *skb) {
  // Runs after the hooks and egress tagging, so only frames that passed them create flows, and the
  // tag stored is the one the frame leaves with.
  br_flow_cache_record(skb);
  // The data pointer has been past the link header until now; the length check and the device both
  // need the header included.
  skb_push(skb, ETH_HLEN);
  if (!is_skb_forwardable(skb->dev, skb)) {
    kfree_skb(skb);
    return 0;
  }
  drop_placeholder_route(skb);
  if (skb->ip_summed == CHECKSUM_PARTIAL && eth_type_vlan(skb->protocol)) {
    // Find the network header behind up to seven VLAN headers.
    unsigned int off = ETH_HLEN - 4;
    __be16 proto = skb->protocol;
    int depth = 0;
    while (eth_type_vlan(proto)) {
      u8 tag[4];
      // An eighth nested tag or a frame too short to hold the next one is dropped.
      if (++depth > 7 || skb_copy_bits(skb, (int)off + 4, tag, 4)) {
        kfree_skb(skb);
        return 0;
      }
      off += 4;
      memcpy(&proto, tag + 2, 2);
    }
    if (!proto) {
      kfree_skb(skb);
      return 0;
    }
    skb_set_network_header(skb, (int)off + 4);
  }
  dev_queue_xmit(skb);
  return 0;
}
EXPORT_SYMBOL(br_dev_queue_push_xmit);
