// Frames received on bridge ports: the receive handler every port carries,
// the link-local group addresses, the pre-routing hook point and the
// bridge's decision to forward, flood or deliver to the host.
#include "br_private.h"
#include "net/netfilter.h"
#include "nolvo/export.h"
#include "nolvo/jiffies.h"
#include "nolvo/string.h"

namespace {

// Learns the sender of a frame that goes up to the host instead of through br_handle_frame_finish.
// The VLAN check stands last because it also fills in vid, which is valid only if it returns true.
void learn_local(struct br_port *p, struct skbuff *skb) {
  u16 vid;
  if ((p->flags & BR_LEARNING) && (p->state == BR_STATE_LEARNING || p->state == BR_STATE_FORWARDING) &&
      !(p->br->options & BROPT_NO_LL_LEARN) && vlan_learn_allowed(p, skb, &vid))
    br_fdb_learn(p->br, p, br_eth_hdr(skb)->h_source, vid, 0);
}

// The final step handed to NF_HOOK for frames meant for the host. It returns 1 without consuming
// the frame, so the caller can tell an accepted frame, which it passes up, from one a hook dropped
// or took.
int learn_local_if_enabled(struct net_namespace *, struct sock *, struct skbuff *skb) {
  struct br_port *p = br_port_of(skb->dev);
  if (p && p->state != BR_STATE_DISABLED) learn_local(p, skb);
  return 1;
}

// The pre-routing hook point run hook by hook: the route-instead mark of
// the netfilter glue passes the frame up unchanged.
int run_pre_routing(struct net_namespace *net, struct skbuff *skb) {
  const struct nf_hook_entries *e = nf_hook_entries_of(net, NFPROTO_BRIDGE, NF_INET_PRE_ROUTING);
  if (!e) {
    // Without hooks the frame goes straight to the forwarding step, which takes it over, hence
    // RX_HANDLER_CONSUMED.
    br_handle_frame_finish(net, nullptr, skb);
    return RX_HANDLER_CONSUMED;
  }
  struct nf_hook_state state = {NF_INET_PRE_ROUTING, NFPROTO_BRIDGE, skb->dev, nullptr, nullptr, net,
                                br_handle_frame_finish};
  for (unsigned int i = 0; i < e->num_hook_entries; i++) {
    unsigned int verdict = e->hooks[i].hook(e->hooks[i].priv, skb, &state);
    switch (verdict & NF_VERDICT_MASK) {
    case NF_ACCEPT:
      // The mark is checked after each accepting hook, so later hooks do not see a frame that is
      // to be routed.
      if (br_cb(skb)->flags & BR_CB_ROUTE_INSTEAD) return RX_HANDLER_PASS;
      break;
    case NF_DROP:
      kfree_skb(skb);
      return RX_HANDLER_CONSUMED;
    case NF_QUEUE:
      // A result of 1 means that the frame was not queued and may go on with the next hook. With
      // any other result the frame is no longer ours.
      if (nf_queue(skb, &state, i, verdict) == 1) continue;
      return RX_HANDLER_CONSUMED;
    default:
      // For other verdicts, such as NF_STOLEN, the hook has taken the frame, so it must not be
      // freed here.
      return RX_HANDLER_CONSUMED;
    }
  }
  br_handle_frame_finish(net, nullptr, skb);
  return RX_HANDLER_CONSUMED;
}

int frame_by_state(struct br_port *p, struct skbuff *skb) {
  struct br_bridge *br = p->br;
  const u8 *dest = br_eth_hdr(skb)->h_dest;
  switch (p->state) {
  case BR_STATE_LEARNING:
  case BR_STATE_FORWARDING:
    // The packet type was set by comparing with the port's address. A frame for the bridge's own
    // address must be marked for the host as well, or the upper layers would discard it.
    if (!memcmp(dest, br->dev->address, ETH_ALEN)) skb->pkttype = PACKET_HOST;
    return run_pre_routing(dev_net(skb->dev), skb);
  case BR_STATE_DISABLED: {
    if (!memcmp(dest, br->dev->address, ETH_ALEN)) skb->pkttype = PACKET_HOST;
    int ret = NF_HOOK(NFPROTO_BRIDGE, NF_INET_PRE_ROUTING, dev_net(skb->dev), nullptr, skb, skb->dev, nullptr,
                      learn_local_if_enabled);
    if (ret != 1) return RX_HANDLER_CONSUMED;
    if (p->state != BR_STATE_DISABLED) learn_local(p, skb);
    return RX_HANDLER_PASS;
  }
  // Ordinary frames are dropped in the remaining states. Link-local control frames were sorted out
  // earlier in br_frame_handle, so those passed up from there still arrive on a port held in such
  // a state.
  default:
    kfree_skb(skb);
    return RX_HANDLER_CONSUMED;
  }
}

} // namespace

// Returns RX_HANDLER_PASS to let the stack continue with *pskb, or RX_HANDLER_CONSUMED when the
// frame was freed or taken over. In the second case the caller must not touch it again.
int br_frame_handle(struct skbuff **pskb) {
  struct skbuff *skb = *pskb;
  if (skb->pkttype == PACKET_LOOPBACK) return RX_HANDLER_PASS;
  const u8 *src = br_eth_hdr(skb)->h_source;
  // A group or all-zero source address cannot name a station and must not reach the forwarding
  // database.
  if (!is_valid_ether_addr(src)) {
    kfree_skb(skb);
    return RX_HANDLER_CONSUMED;
  }
  // Others hold a shared buffer too, and the control block and packet type are written below, so
  // the bridge works on its own clone. *pskb must follow, as the old reference is already dropped
  // when the frame is passed up.
  if (skb_shared(skb)) {
    struct skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
    kfree_skb(skb);
    if (!nskb) return RX_HANDLER_CONSUMED;
    skb = nskb;
    *pskb = skb;
  }
  // Flags left by an earlier layer would otherwise be read as the bridge's own, such as
  // BR_CB_ROUTE_INSTEAD.
  memset(br_cb(skb), 0, sizeof(struct br_input_cb));
  // Read directly and not through br_port_of, which would return null in the short time when the
  // handler is registered but IFF_BRIDGE_PORT is not yet set.
  struct br_port *p = (struct br_port *)rcu_dereference(skb->dev->rx_handler_data);
  struct br_bridge *br = p->br;
  if (br_flow_cache_input(p, skb)) return RX_HANDLER_CONSUMED;
  // Untagged frames from a metadata tunnel take the VLAN of their tunnel id;
  // a frame the tunnel step refuses goes.
  if ((p->flags & BR_VLAN_TUNNEL) && vlan_tunnel_ingress(skb, p, rcu_dereference(p->vlan_group))) {
    kfree_skb(skb);
    return RX_HANDLER_CONSUMED;
  }
  const u8 *dest = br_eth_hdr(skb)->h_dest;

  if (br_is_link_local(dest)) {
    // Bit n stands for the group address whose last byte is n, so 0x0E is tested with 1 << 14, or
    // 0x4000. The bridge-wide group_fwd_mask is kept out of `mask` because it must not cause
    // spanning-tree frames (0x00) to be forwarded; only the required mask and the port's own can.
    // Leaving the switch by break means the frame is treated like any other.
    u16 mask = br->group_fwd_mask_required | p->group_fwd_mask;
    u16 all = mask | br->group_fwd_mask;
    switch (dest[5]) {
    case 0x00:
      if (p->flags & BR_BPDU_FILTER) goto drop;
      // Without spanning tree on this bridge these frames are forwarded like others, so that the
      // protocol can still work between its neighbours.
      if (br->stp_enabled == BR_NO_STP || (mask & 1)) break;
      learn_local(p, skb);
      return RX_HANDLER_PASS;
    case 0x01:
      // Pause frames concern one link only and are never forwarded, whatever the masks say.
      goto drop;
    case 0x0E:
      if (all & (1u << 14)) break;
      learn_local(p, skb);
      return RX_HANDLER_PASS;
    default: {
      if (all & (1u << dest[5])) break;
      int ret = NF_HOOK(NFPROTO_BRIDGE, NF_INET_LOCAL_IN, dev_net(skb->dev), nullptr, skb, skb->dev, nullptr,
                        learn_local_if_enabled);
      return ret == 1 ? RX_HANDLER_PASS : RX_HANDLER_CONSUMED;
    }
    }
  }
  return frame_by_state(p, skb);
drop:
  kfree_skb(skb);
  return RX_HANDLER_CONSUMED;
}

// Takes over the frame: each path forwards, delivers or frees it, or hands it to a step that does.
// The return value of 0 carries no information.
int br_handle_frame_finish(struct net_namespace *, struct sock *, struct skbuff *skb) {
  struct br_port *p = br_port_of(skb->dev);
  // The port is looked up again because the frame may have waited in a netfilter queue, during
  // which the port could be disabled or removed.
  if (!p || p->state == BR_STATE_DISABLED) {
    kfree_skb(skb);
    return 0;
  }
  struct br_bridge *br = p->br;
  // A local copy, since the VLAN step receives its address and can substitute the state that
  // applies to the frame's VLAN. The same call may replace skb, so the header is read only
  // afterwards.
  u8 state = p->state;
  u16 vid;
  if (!vlan_ingress_allowed(br, rcu_dereference(p->vlan_group), &skb, &vid, &state)) return 0;
  const u8 *src = br_eth_hdr(skb)->h_source, *dest = br_eth_hdr(skb)->h_dest;
  if (p->flags & BR_LEARNING) br_fdb_learn(br, p, src, vid, 0);
  bool local_rcv = br->dev->flags & IFF_PROMISC;
  enum br_pkt_type type = BR_PKT_UNICAST;
  if (is_multicast_ether_addr(dest)) {
    // Broadcast also passes the multicast test, so it has to be singled out first.
    if (!memcmp(dest, br->dev->broadcast, ETH_ALEN)) {
      type = BR_PKT_BROADCAST;
      local_rcv = true;
    } else {
      type = BR_PKT_MULTICAST;
      if (mcast_snoop_rcv(br, p, skb, vid)) {
        kfree_skb(skb);
        return 0;
      }
    }
  }
  // Checked only after the source was learned: a learning port fills the database but does not
  // forward yet.
  if (state == BR_STATE_LEARNING) {
    kfree_skb(skb);
    return 0;
  }
  br_cb(skb)->bridge_dev = br->dev;
  if (p->flags & BR_ISOLATED) br_cb(skb)->flags |= BR_CB_SRC_ISOLATED;
  br_neigh_suppress_frame(skb, br, vid, p);

  struct br_fdb_entry *dst = nullptr;
  struct mdb_group *mdst = nullptr;
  bool mcast_route = false;
  if (type == BR_PKT_MULTICAST) {
    // With a database entry (or for routers only) and a querier the frame
    // goes to members and router ports; otherwise it is flooded and also
    // goes to the host.
    mdst = mdb_lookup_for_frame(br, skb, vid);
    if ((mdst || (br_cb(skb)->flags & BR_CB_MROUTERS_ONLY)) &&
        mcast_querier_present(br, __builtin_bswap16(skb->protocol))) {
      if ((mdst && mdst->host_joined) || br_multicast_router(br->dev)) {
        local_rcv = true;
        br->dev->legacy_stats.multicast++;
      }
      mcast_route = true;
    } else {
      local_rcv = true;
      br->dev->legacy_stats.multicast++;
    }
  } else if (type == BR_PKT_UNICAST) {
    dst = br_fdb_lookup(br, dest, vid);
  }

  if (dst) {
    // The address belongs to the host, so the frame goes up once and is not forwarded, even if
    // local_rcv is also set.
    if (READ_ONCE(dst->flags) & BR_FDB_LOCAL) {
      br_deliver_local(skb);
      return 0;
    }
    unsigned long now = jiffies;
    // Writing only on a change keeps processors that forward to the same entry from passing its
    // cache line back and forth.
    if (dst->used != now) dst->used = now;
    // local_rcv tells the forwarding functions that the frame is still needed. If it is false they
    // take it over, and skb must not be used after them.
    br_forward(READ_ONCE(dst->dst), skb, local_rcv, false);
  } else {
    br_cb(skb)->flags &= (u8)~BR_CB_OFFLOAD_CANDIDATE;
    if (mcast_route)
      br_mcast_deliver(br, mdst, skb, local_rcv, false);
    else
      br_flood_ports(br, skb, type, local_rcv, false);
  }
  if (local_rcv) br_deliver_local(skb);
  return 0;
}
EXPORT_SYMBOL(br_handle_frame_finish);
