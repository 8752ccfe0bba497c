// Spanning-tree BPDUs on the wire: configuration and topology-change
// notices as they are built and sent on a port, and the receiver the LLC
// layer hands SAP 0x42 frames to.
#include "br_private.h"
#include "net/llc.h"
#include "net/net_ratelimit.h"
#include "net/netfilter.h"
#include "net/packet_type.h"
#include "nolvo/jiffies.h"
#include "nolvo/string.h"

namespace {

// The type is the fourth byte of both BPDU kinds, so br_stp_receive can tell them apart after
// pulling only four bytes.
constexpr u8 BPDU_TYPE_CONFIG = 0x00, BPDU_TYPE_TCN = 0x80;
constexpr u8 BPDU_FLAG_TC = 0x01, BPDU_FLAG_TC_ACK = 0x80;
constexpr u32 TC_PRIO_CONTROL = 7;

// The configuration BPDU after the LLC header; all fields big-endian.
struct config_bpdu_wire {
  // Single bytes and byte arrays only, so the struct has no alignment needs and can be laid over
  // packet data at any address.
  u8 protocol_id[2];
  u8 version;
  u8 type;
  u8 flags;
  u8 root[8];
  u8 root_path_cost[4];
  u8 bridge_id[8];
  u8 port_id[2];
  u8 message_age[2];
  u8 max_age[2];
  u8 hello_time[2];
  u8 forward_delay[2];
} __attribute__((packed));
static_assert(sizeof(config_bpdu_wire) == 35, "wire format");

struct tcn_bpdu_wire {
  u8 protocol_id[2];
  u8 version;
  u8 type;
};
static_assert(sizeof(tcn_bpdu_wire) == 4, "wire format");

struct llc_wire {
  u8 dsap, ssap, ctrl;
};
static_assert(sizeof(llc_wire) == 3, "wire format");

// Keeps the low 16 bits and drops the rest, which put32 relies on for its lower half: 0x12345678
// is written as 12 34, then 56 78.
void put16(u8 *p, u32 v) {
  p[0] = (u8)(v >> 8);
  p[1] = (u8)v;
}
void put32(u8 *p, u32 v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}
u32 get16(const u8 *p) { return (u32)p[0] << 8 | p[1]; }
u32 get32(const u8 *p) { return get16(p) << 16 | get16(p + 2); }

// Ticks to 1/256 s and back.
void put_time(u8 *p, unsigned long ticks) { put16(p, (u32)(ticks * 256 / 100)); }
// Rounds up where put_time rounds down, so a time survives the round trip: 1 tick is sent as 256 /
// 100 = 2, and (2 * 100 + 255) / 256 gives 1 again. Plain division would give 0.
unsigned long get_time(const u8 *p) { return (get16(p) * 100 + 255) / 256; }

int send_finish(struct net_namespace *, struct sock *, struct skbuff *skb) { return dev_queue_xmit(skb); }

// Puts Ethernet and LLC headers in front of the data and sends the frame out of the port's own
// device. The allocation must not sleep; when it fails the BPDU is dropped and the caller is not
// told.
void send_bpdu(struct br_port *p, const void *data, unsigned int len) {
  struct net_device *dev = p->dev;
  unsigned int size = ETH_HLEN + sizeof(struct llc_wire) + len;
  struct skbuff *skb = alloc_skb(size + 32, GFP_ATOMIC);
  if (!skb) return;
  // Leaves 32 bytes of headroom for lower layers to prepend to. The buffer was allocated that much
  // larger, so the skb_put calls below still fit.
  skb_reserve(skb, 32);
  skb->dev = dev;
  skb->protocol = eth_proto(ETH_P_802_2);
  skb->priority = TC_PRIO_CONTROL;
  skb_reset_mac_header(skb);
  struct ethhdr *eh = (struct ethhdr *)skb_put(skb, ETH_HLEN);
  memcpy(eh->h_dest, p->br->group_addr, ETH_ALEN);
  memcpy(eh->h_source, dev->address, ETH_ALEN);
  // An 802.3 length, not an EtherType: 3 + 35 = 38 for a configuration BPDU and 3 + 4 = 7 for a
  // topology notice.
  put16((u8 *)&eh->h_proto, sizeof(struct llc_wire) + len);
  skb_reset_network_header(skb);
  struct llc_wire *llc = (struct llc_wire *)skb_put(skb, sizeof(*llc));
  llc->dsap = llc->ssap = LLC_SAP_BSPAN;
  llc->ctrl = 0x03;
  memcpy(skb_put(skb, len), data, len);
  // The hook takes over the skb, which must not be touched afterwards; send_finish runs only if
  // the netfilter rules let the frame pass.
  NF_HOOK(NFPROTO_BRIDGE, NF_INET_LOCAL_OUT, dev_net(dev), nullptr, skb, nullptr, dev, send_finish);
}

bool may_send(const struct br_port *p) { return p->br->stp_enabled == BR_KERNEL_STP && !(p->flags & BR_BPDU_FILTER); }

} // namespace

void br_transmit_config(struct br_port *p) {
  // At most one configuration BPDU per hold time leaves a port. A request that comes too early is
  // only remembered in config_pending.
  if (timer_pending(&p->hold_timer)) {
    p->config_pending = 1;
    return;
  }
  struct br_bridge *br = p->br;
  unsigned long message_age = 0;
  if (!br_is_root_bridge(br)) {
    struct br_port *root = br_port_by_no(br, br->root_port);
    // The age is the time since the root port last heard the root's information, plus one tick so
    // that it grows at each bridge even when passed on at once: heard 30 ticks ago, it is sent as
    // 31. The root itself sends 0.
    if (root) message_age = jiffies - root->designated_received + 1;
  }
  // Information that has reached its maximum age must not be spread further. This return leaves
  // change_ack and config_pending as they were.
  if (message_age >= br->max_age) return;
  if (may_send(p)) {
    // Zeroing also sets the protocol id and version, which br_stp_receive requires to be 0.
    struct config_bpdu_wire w = {};
    w.type = BPDU_TYPE_CONFIG;
    w.flags = (u8)((br->topology_change ? BPDU_FLAG_TC : 0) | (p->change_ack ? BPDU_FLAG_TC_ACK : 0));
    // Bridge ids are held as bytes in wire order, so they are copied without swapping.
    memcpy(w.root, &br->designated_root, 8);
    put32(w.root_path_cost, br->root_path_cost);
    memcpy(w.bridge_id, &br->bridge_id, 8);
    put16(w.port_id, p->port_id);
    put_time(w.message_age, message_age);
    put_time(w.max_age, br->max_age);
    put_time(w.hello_time, br->hello_time);
    put_time(w.forward_delay, br->forward_delay);
    send_bpdu(p, &w, sizeof(w));
    p->stp_stats.tx_bpdu++;
  }
  // Cleared even if may_send refused the frame, so a filtered port does not keep a request open.
  p->change_ack = 0;
  p->config_pending = 0;
  if (br->stp_enabled == BR_KERNEL_STP) mod_timer(&p->hold_timer, round_jiffies(jiffies + BR_HOLD_TIME));
}

// The notice goes out on the root port only, towards the root bridge, and is not held back by the
// hold timer.
void br_transmit_tcn(struct br_bridge *br) {
  struct br_port *p = br_port_by_no(br, br->root_port);
  if (!p) {
    pr_notice("%s: root port %u not found for topology notice\n", br->dev->name, br->root_port);
    return;
  }
  if (!may_send(p)) return;
  struct tcn_bpdu_wire w = {{0, 0}, 0, BPDU_TYPE_TCN};
  send_bpdu(p, &w, sizeof(w));
  p->stp_stats.tx_tcn++;
}

// Owns the skb and frees it on every path; the protocol code gets only the port and a decoded copy
// on the stack.
void br_stp_receive(const struct stp_proto *, struct skbuff *skb, struct net_device *dev) {
  struct br_port *p;
  struct br_bridge *br;
  const u8 *buf;
  if (!pskb_may_pull(skb, 4)) goto out;
  buf = skb->data;
  // A nonzero version is dropped too, so rapid spanning tree frames (version 2) are ignored.
  if (buf[0] || buf[1] || buf[2]) goto out;
  p = br_port_of(dev);
  if (!p) goto out;
  br = p->br;
  spin_lock(&br->lock);
  // Tested under the lock, as mode, port state and group address can change. The address is
  // compared here because each bridge has its own.
  if (br->stp_enabled != BR_KERNEL_STP || !(br->dev->flags & IFF_UP) || (p->flags & BR_BPDU_FILTER) ||
      p->state == BR_STATE_DISABLED || memcmp(br_eth_hdr(skb)->h_dest, br->group_addr, ETH_ALEN))
    goto unlock;
  // The guard comes before the type is looked at, so even a BPDU of unknown type shuts the port.
  if (p->flags & BR_BPDU_GUARD) {
    pr_notice("%s: BPDU received on blocked port %u(%s)\n", br->dev->name, p->port_no, p->dev->name);
    br_stp_disable_port(p);
    goto unlock;
  }
  if (buf[3] == BPDU_TYPE_CONFIG) {
    // The full 35 bytes are needed now. Pulling may move the packet data, so w is taken from
    // skb->data again and buf must not be used after it.
    if (!pskb_may_pull(skb, 3 + 32)) goto unlock;
    const struct config_bpdu_wire *w = (const struct config_bpdu_wire *)skb->data;
    struct br_config_bpdu bpdu;
    bpdu.topology_change = w->flags & BPDU_FLAG_TC;
    bpdu.topology_change_ack = w->flags & BPDU_FLAG_TC_ACK;
    memcpy(&bpdu.root, w->root, 8);
    bpdu.root_path_cost = get32(w->root_path_cost);
    memcpy(&bpdu.bridge_id, w->bridge_id, 8);
    bpdu.port_id = (u16)get16(w->port_id);
    bpdu.message_age = get_time(w->message_age);
    bpdu.max_age = get_time(w->max_age);
    bpdu.hello_time = get_time(w->hello_time);
    bpdu.forward_delay = get_time(w->forward_delay);
    // An age equal to the maximum still passes; only an older one is dropped, with a rate-limited
    // message since a neighbour can send these at will.
    if (bpdu.message_age > bpdu.max_age) {
      if (net_ratelimit())
        pr_notice("%s: port %u config from %pM (message_age %ul > max_age %ul)\n", br->dev->name, p->port_no,
                  br_eth_hdr(skb)->h_source, (unsigned int)bpdu.message_age, (unsigned int)bpdu.max_age);
      goto unlock;
    }
    br_received_config_bpdu(p, &bpdu);
  } else if (buf[3] == BPDU_TYPE_TCN) {
    br_received_tcn_bpdu(p);
  }
unlock:
  spin_unlock(&br->lock);
out:
  kfree_skb(skb);
}

const struct stp_proto br_stp_proto = {{0, 0, 0, 0, 0, 0}, br_stp_receive, nullptr};
