// ARP: the receive policy of received requests and replies on an Ethernet
// test device (duplicate address detection, loopback targets, "arp_ignore",
// "arp_filter", "arp_accept", the lock time, gratuitous drops), the entries
// it makes or changes, the entries the IPv4 output makes, and the ioctls.
#include "ipv4_fixture.h"
#include "net/arp.h"
#include "net/dst_metadata.h"
#include "net/netfilter.h"
#include "net/etherdevice.h"
#include "net/packet_type.h"
#include "nolvo/ktest.h"

namespace {

using ipv4_test::ip;

constexpr u8 PEER_A[6] = {0x02, 0xaa, 0, 0, 0, 1}, PEER_B[6] = {0x02, 0xbb, 0, 0, 0, 2};

struct net_device *ether_device(__be32 local) {
  struct net_device *dev = ipv4_test::device_with_address(local, 24);
  if (!dev) return nullptr;
  dev->header_ops = &eth_header_ops;
  dev->hard_header_len = 14;
  memset(dev->broadcast, 0xff, 6);
  return dev;
}

// A received ARP frame on dev.
struct skbuff *arp_frame(struct net_device *dev, u16 op, const u8 *sha, __be32 sip, const u8 *tha, __be32 tip,
                         u8 pkttype) {
  struct skbuff *skb = dev_test::tst_frame(dev, ETH_P_ARP_TYPE, 28);
  if (!skb) return nullptr;
  skb_reset_network_header(skb);
  u8 *p = skb->data;
  const u8 head[8] = {0, 1, 8, 0, 6, 4, 0, (u8)op};
  memcpy(p, head, 8);
  memcpy(p + 8, sha, 6);
  memcpy(p + 14, &sip, 4);
  if (tha) memcpy(p + 18, tha, 6);
  else memset(p + 18, 0, 6);
  memcpy(p + 24, &tip, 4);
  skb->pkttype = pkttype;
  return skb;
}

// The state of the entry for addr on dev, 0 when there is none; its address in *lladdr.
int entry_state(struct net_device *dev, __be32 addr, u8 *lladdr = nullptr) {
  struct neighbour *n = neigh_lookup(&arp_tbl, &addr, dev);
  if (!n) return 0;
  int state = n->state;
  if (lladdr) memcpy(lladdr, n->link_addr, 6);
  neigh_release(n);
  return state;
}

void t_receive_policy(struct ktest *t) {
  struct net_device *dev = ether_device(ip(10, 1, 1, 1)), *other = ether_device(ip(10, 2, 2, 1));
  KT_ASSERT_TRUE(t, dev != nullptr && other != nullptr);
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  const struct {
    const char *name;
    unsigned int setting;
    int value;
    u16 op;
    __be32 sip, tip;
    u8 pkttype;
    bool reply;
    int state;        // of the sender's entry afterwards (0: none)
    int arp_filter;   // ArpFilter count added
  } cases[] = {
      {"request", 0, 0, ARPOP_REQUEST, ip(10, 1, 1, 9), ip(10, 1, 1, 1), PACKET_BROADCAST, true, NUD_STALE, 0},
      {"duplicate address detection", 0, 0, ARPOP_REQUEST, 0, ip(10, 1, 1, 1), PACKET_BROADCAST, true, 0, 0},
      {"request for 127.0.0.1", 0, 0, ARPOP_REQUEST, ip(10, 1, 1, 10), ip(127, 0, 0, 1), PACKET_BROADCAST, false, 0, 0},
      {"request for a multicast group", 0, 0, ARPOP_REQUEST, ip(10, 1, 1, 11), ip(224, 0, 0, 1), PACKET_BROADCAST,
       false, 0, 0},
      {"another device's address", 0, 0, ARPOP_REQUEST, ip(10, 1, 1, 12), ip(10, 2, 2, 1), PACKET_BROADCAST, true,
       NUD_STALE, 0},
      {"another device's address, arp_ignore 1", DEVCONF_ARP_IGNORE, 1, ARPOP_REQUEST, ip(10, 1, 1, 13),
       ip(10, 2, 2, 1), PACKET_BROADCAST, false, 0, 0},
      {"own address, arp_ignore 1", DEVCONF_ARP_IGNORE, 1, ARPOP_REQUEST, ip(10, 1, 1, 14), ip(10, 1, 1, 1),
       PACKET_BROADCAST, true, NUD_STALE, 0},
      {"arp_ignore 8", DEVCONF_ARP_IGNORE, 8, ARPOP_REQUEST, ip(10, 1, 1, 15), ip(10, 1, 1, 1), PACKET_BROADCAST,
       false, 0, 0},
      {"arp_filter, answer leaves elsewhere", DEVCONF_ARP_FILTER, 1, ARPOP_REQUEST, ip(10, 2, 2, 5), ip(10, 1, 1, 1),
       PACKET_BROADCAST, false, 0, 1},
      {"arp_filter, answer leaves here", DEVCONF_ARP_FILTER, 1, ARPOP_REQUEST, ip(10, 1, 1, 16), ip(10, 1, 1, 1),
       PACKET_BROADCAST, true, NUD_STALE, 0},
      {"unsolicited reply", 0, 0, ARPOP_REPLY, ip(10, 1, 1, 17), ip(10, 1, 1, 1), PACKET_HOST, false, 0, 0},
      {"unsolicited reply, arp_accept", DEVCONF_ARP_ACCEPT, 1, ARPOP_REPLY, ip(10, 1, 1, 18), ip(10, 1, 1, 1),
       PACKET_HOST, false, NUD_REACHABLE, 0},
      {"broadcast reply, arp_accept", DEVCONF_ARP_ACCEPT, 1, ARPOP_REPLY, ip(10, 1, 1, 19), ip(10, 1, 1, 1),
       PACKET_BROADCAST, false, NUD_STALE, 0},
      {"gratuitous, drop_gratuitous_arp", DEVCONF_DROP_GRATUITOUS_ARP, 1, ARPOP_REQUEST, ip(10, 1, 1, 1),
       ip(10, 1, 1, 1), PACKET_BROADCAST, false, 0, 0},
  };
  for (const auto &c : cases) {
    if (c.setting) ipv4_setting_set(&in_dev->cnf, c.setting, c.value);
    unsigned int frames = dev_test::tst(dev)->xmit_count;
    unsigned long filtered = inet_net_defaults(&init_net)->mib.ext[TCPEXT_ARPFILTER];
    struct skbuff *skb = arp_frame(dev, c.op, PEER_A, c.sip, nullptr, c.tip, c.pkttype);
    KT_ASSERT_TRUE(t, skb != nullptr);
    arp_receive(skb, dev, nullptr, dev);
    bool replied = dev_test::tst(dev)->xmit_count != frames;
    if (replied != c.reply) KT_FAIL(t, "%s: replied %d", c.name, replied);
    if (replied) {
      // To the sender's hardware address, an ARP frame.
      KT_EXPECT_MEMEQ(t, dev_test::tst(dev)->last_head, PEER_A, 6);
      KT_EXPECT_EQ(t, dev_test::tst(dev)->last_head[12], 0x08);
      KT_EXPECT_EQ(t, dev_test::tst(dev)->last_head[13], 0x06);
    }
    if (c.sip && c.sip != c.tip && entry_state(dev, c.sip) != c.state)
      KT_FAIL(t, "%s: entry state %x", c.name, entry_state(dev, c.sip));
    if (inet_net_defaults(&init_net)->mib.ext[TCPEXT_ARPFILTER] - filtered != (unsigned long)c.arp_filter)
      KT_FAIL(t, "%s: ArpFilter", c.name);
    if (c.setting) ipv4_setting_set(&in_dev->cnf, c.setting, 0);
  }
  // Duplicate address detection made no entry for 0.0.0.0.
  KT_EXPECT_EQ(t, entry_state(dev, 0), 0);
  dev_test::tst_destroy(other);
  dev_test::tst_destroy(dev);
}

void t_lock_time(struct ktest *t) {
  struct net_device *dev = ether_device(ip(10, 1, 1, 1));
  KT_ASSERT_TRUE(t, dev != nullptr);
  __be32 peer = ip(10, 1, 1, 30);
  // The request makes the entry with A; a reply with B right after is within the lock time.
  arp_receive(arp_frame(dev, ARPOP_REQUEST, PEER_A, peer, nullptr, ip(10, 1, 1, 1), PACKET_BROADCAST), dev, nullptr,
              dev);
  arp_receive(arp_frame(dev, ARPOP_REPLY, PEER_B, peer, dev->address, ip(10, 1, 1, 1), PACKET_HOST), dev, nullptr, dev);
  u8 ha[6];
  KT_EXPECT_TRUE(t, entry_state(dev, peer, ha) != 0);
  KT_EXPECT_MEMEQ(t, ha, PEER_A, 6);
  // A gratuitous reply (sender = target, target hardware = sender's) overrides at once.
  arp_receive(arp_frame(dev, ARPOP_REPLY, PEER_B, peer, PEER_B, peer, PACKET_BROADCAST), dev, nullptr, dev);
  entry_state(dev, peer, ha);
  KT_EXPECT_MEMEQ(t, ha, PEER_B, 6);
  dev_test::tst_destroy(dev);
}

void t_output_entries(struct ktest *t) {
  struct net_device *dev = ether_device(ip(10, 1, 1, 1));
  KT_ASSERT_TRUE(t, dev != nullptr);
  // An unresolved next hop: the entry probes by broadcast with our address and holds the packet.
  struct neighbour *n = ipv4_neigh_for_nexthop(dev, ip(10, 1, 1, 40));
  KT_ASSERT_TRUE(t, !IS_ERR(n));
  unsigned int frames = dev_test::tst(dev)->xmit_count;
  struct skbuff *skb = ipv4_test::ipv4_packet(dev, {ip(10, 1, 1, 1), ip(10, 1, 1, 40), 253, 8});
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, neigh_output_packet(n, skb, false), 0);
  KT_EXPECT_EQ(t, dev_test::tst(dev)->xmit_count, frames + 1);
  const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  KT_EXPECT_MEMEQ(t, dev_test::tst(dev)->last_head, bcast, 6);
  KT_EXPECT_EQ(t, dev_test::tst(dev)->last_head[13], 0x06);
  KT_EXPECT_EQ(t, n->state, NUD_INCOMPLETE);
  // The reply resolves it: the held packet goes to the peer.
  arp_receive(arp_frame(dev, ARPOP_REPLY, PEER_A, ip(10, 1, 1, 40), dev->address, ip(10, 1, 1, 1), PACKET_HOST), dev,
              nullptr, dev);
  KT_EXPECT_EQ(t, n->state, NUD_REACHABLE);
  KT_EXPECT_EQ(t, dev_test::tst(dev)->xmit_count, frames + 2);
  KT_EXPECT_MEMEQ(t, dev_test::tst(dev)->last_head, PEER_A, 6);
  KT_EXPECT_EQ(t, dev_test::tst(dev)->last_head[13], 0x00);
  neigh_release(n);
  // The broadcast address needs no resolution.
  n = ipv4_neigh_for_nexthop(dev, ip(10, 1, 1, 255));
  KT_ASSERT_TRUE(t, !IS_ERR(n));
  KT_EXPECT_EQ(t, n->state, NUD_NOARP);
  KT_EXPECT_MEMEQ(t, n->link_addr, bcast, 6);
  neigh_release(n);
  dev_test::tst_destroy(dev);
}

// The last ARP frame a device sent, as its packet tap saw it.
struct arp_capture {
  struct rx_protocol_handler tap;
  u8 frame[42];
  unsigned int count;
} capture;

int capture_frame(struct skbuff *skb, struct net_device *dev, struct rx_protocol_handler *pt,
                  struct net_device *orig_dev) {
  if (skb->pkttype == PACKET_OUTGOING && skb->len >= 42 && skb->data[12] == 0x08 && skb->data[13] == 0x06) {
    skb_copy_bits(skb, 0, capture.frame, 42);
    capture.count++;
  }
  kfree_skb(skb);
  return 0;
}

void capture_start(struct net_device *dev) {
  capture = {};
  capture.tap.proto_type = eth_proto(ETH_P_ALL);
  capture.tap.bound_dev = dev;
  capture.tap.receive_fn = capture_frame;
  dev_add_pack(&capture.tap);
}
void capture_stop() { dev_remove_pack(&capture.tap); }
__be32 captured_ip(unsigned int off) {
  __be32 a;
  memcpy(&a, capture.frame + 14 + off, 4);
  return a;
}

// The sender address of a solicitation follows "arp_announce": the packet's
// own local source, or the device's primary address.
void t_announce(struct ktest *t) {
  struct net_device *dev = ether_device(ip(10, 1, 1, 1));
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, ipv4_test::add_address(dev, ip(10, 1, 1, 50), 24), 0);
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  capture_start(dev);
  const struct { int announce; __be32 saddr, want; } cases[] = {
      {0, ip(10, 1, 1, 50), ip(10, 1, 1, 50)},
      {1, ip(10, 1, 1, 50), ip(10, 1, 1, 50)},
      {2, ip(10, 1, 1, 50), ip(10, 1, 1, 1)},
      {0, ip(192, 0, 2, 7), ip(10, 1, 1, 1)},  // not an address of ours
  };
  u32 n = 0;
  for (const auto &c : cases) {
    ipv4_setting_set(&in_dev->cnf, DEVCONF_ARP_ANNOUNCE, c.announce);
    __be32 target = ip(10, 1, 1, 60 + n++);
    struct neighbour *nb = ipv4_neigh_for_nexthop(dev, target);
    KT_ASSERT_TRUE(t, !IS_ERR(nb));
    struct skbuff *skb = ipv4_test::ipv4_packet(dev, {c.saddr, target, 253, 8});
    KT_ASSERT_TRUE(t, skb != nullptr);
    unsigned int before = capture.count;
    neigh_output_packet(nb, skb, false);
    KT_EXPECT_EQ(t, capture.count, before + 1);
    KT_EXPECT_EQ(t, capture.frame[21], ARPOP_REQUEST);
    KT_EXPECT_EQ(t, captured_ip(14), c.want);
    KT_EXPECT_EQ(t, captured_ip(24), target);
    neigh_release(nb);
  }
  ipv4_setting_set(&in_dev->cnf, DEVCONF_ARP_ANNOUNCE, 0);
  capture_stop();
  dev_test::tst_destroy(dev);
}

// Proxy ARP on a forwarding device for a host behind another device: a
// request addressed to us is answered at once, a broadcast one waits in the
// proxy queue for its delay.
void t_proxy(struct ktest *t) {
  struct net_device *dev = ether_device(ip(10, 1, 1, 1)), *other = ether_device(ip(10, 2, 2, 1));
  KT_ASSERT_TRUE(t, dev != nullptr && other != nullptr);
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  ipv4_setting_set(&in_dev->cnf, DEVCONF_FORWARDING, 1);
  ipv4_setting_set(&in_dev->cnf, DEVCONF_PROXY_ARP, 1);
  capture_start(dev);
  unsigned int queued = skb_queue_len(&arp_tbl.proxy_queue);
  arp_receive(arp_frame(dev, ARPOP_REQUEST, PEER_A, ip(10, 1, 1, 9), nullptr, ip(10, 2, 2, 7), PACKET_HOST), dev,
              nullptr, dev);
  KT_EXPECT_EQ(t, capture.count, 1u);
  KT_EXPECT_EQ(t, capture.frame[21], ARPOP_REPLY);
  KT_EXPECT_EQ(t, captured_ip(14), ip(10, 2, 2, 7));  // we answer for the other host
  KT_EXPECT_MEMEQ(t, capture.frame + 22, dev->address, 6);
  KT_EXPECT_EQ(t, captured_ip(24), ip(10, 1, 1, 9));
  arp_receive(arp_frame(dev, ARPOP_REQUEST, PEER_A, ip(10, 1, 1, 9), nullptr, ip(10, 2, 2, 8), PACKET_BROADCAST), dev,
              nullptr, dev);
  KT_EXPECT_EQ(t, capture.count, 1u);
  KT_EXPECT_EQ(t, skb_queue_len(&arp_tbl.proxy_queue), queued + 1);
  // Without proxy_arp the host behind the other device is nobody's business.
  ipv4_setting_set(&in_dev->cnf, DEVCONF_PROXY_ARP, 0);
  arp_receive(arp_frame(dev, ARPOP_REQUEST, PEER_A, ip(10, 1, 1, 9), nullptr, ip(10, 2, 2, 9), PACKET_HOST), dev,
              nullptr, dev);
  KT_EXPECT_EQ(t, capture.count, 1u);
  capture_stop();
  ipv4_setting_set(&in_dev->cnf, DEVCONF_FORWARDING, 0);
  dev_test::tst_destroy(other);
  dev_test::tst_destroy(dev);
}

struct arp_request request(__be32 addr, const u8 *ha, int flags, const char *dev) {
  struct arp_request r = {};
  u16 fam = 2;
  memcpy(r.arp_pa, &fam, 2);
  memcpy(r.arp_pa + 4, &addr, 4);
  u16 type = 1;
  memcpy(r.arp_ha, &type, 2);
  if (ha) memcpy(r.arp_ha + 2, ha, 6);
  r.arp_flags = flags;
  if (dev) strncpy(r.arp_dev, dev, 15);
  return r;
}

void t_ioctls(struct ktest *t) {
  struct net_device *dev = ether_device(ip(10, 1, 1, 1));
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct net_namespace *net = &init_net;
  const struct {
    const char *name;
    unsigned int cmd;
    __be32 addr;
    const u8 *ha;
    int flags;
    bool named;
    int want;
    int get_flags;  // the flags a get then reports, -1: the get fails with -6
  } cases[] = {
      {"permanent", 0x8955, ip(10, 1, 1, 50), PEER_A, ATF_PERM, true, 0, ATF_PERM | ATF_COM},
      {"complete", 0x8955, ip(10, 1, 1, 51), PEER_B, ATF_COM, true, 0, ATF_COM},
      // The entry is made; without an address the update is refused, and the get reports no flags.
      {"not complete", 0x8955, ip(10, 1, 1, 52), nullptr, 0, true, -22, 0},
      {"routed to its device", 0x8955, ip(10, 1, 1, 53), PEER_A, ATF_COM, false, 0, ATF_COM},
      {"delete", 0x8953, ip(10, 1, 1, 51), nullptr, 0, true, 0, -1},
      {"delete a missing one", 0x8953, ip(10, 1, 1, 59), nullptr, 0, true, -6, -1},
      {"netmask without published", 0x8955, ip(10, 1, 1, 54), PEER_A, ATF_NETMASK, true, -22, -1},
      {"proxy", 0x8955, ip(10, 1, 1, 60), nullptr, ATF_PUBL, true, 0, -1},
  };
  for (const auto &c : cases) {
    struct arp_request r = request(c.addr, c.ha, c.flags, c.named ? dev->name : nullptr);
    int err = arp_request_run(net, c.cmd, &r);
    if (err != c.want) KT_FAIL(t, "%s: %d", c.name, err);
    struct arp_request g = request(c.addr, nullptr, 0, dev->name);
    err = arp_request_run(net, 0x8954, &g);
    if (c.get_flags < 0) {
      if (err != -6) KT_FAIL(t, "%s: get %d", c.name, err);
      continue;
    }
    if (err || g.arp_flags != c.get_flags) KT_FAIL(t, "%s: get %d flags %x", c.name, err, g.arp_flags);
    if (c.ha) KT_EXPECT_MEMEQ(t, g.arp_ha + 2, c.ha, 6);
  }
  // Published with a host mask: a proxy entry of this device.
  KT_EXPECT_TRUE(t, __pneigh_lookup(&arp_tbl, net, &cases[7].addr, dev) != nullptr);
  // Refusals before any lookup.
  struct arp_request r = request(ip(10, 1, 1, 61), PEER_A, ATF_COM, "nosuch0");
  KT_EXPECT_EQ(t, arp_request_run(net, 0x8955, &r), -19);
  r = request(ip(10, 1, 1, 61), nullptr, 0, nullptr);
  KT_EXPECT_EQ(t, arp_request_run(net, 0x8954, &r), -19);
  r.arp_pa[0] = 10;
  KT_EXPECT_EQ(t, arp_request_run(net, 0x8954, &r), -96);
  dev_test::tst_destroy(dev);
}

int md_replies;
__be32 md_reply_dst;

unsigned int record_reply_route(void *, struct skbuff *skb, const struct nf_hook_state *) {
  struct metadata_dst *md = skb_metadata_dst(skb);
  if (md) {
    md_replies++;
    md_reply_dst = md->u.tun_info.key.u.ipv4.dst;
  }
  return NF_ACCEPT;
}

// A request that came through a metadata tunnel is answered through it: the
// reply carries the tunnel's metadata turned round.
void t_metadata_tunnel_reply(struct ktest *t) {
  struct net_device *dev = ether_device(ip(10, 1, 1, 1));
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct nf_hook_ops ops = {};
  ops.hook = record_reply_route;
  ops.pf = NFPROTO_ARP;
  ops.hooknum = 1;  // output
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, &ops, 1), 0);
  struct metadata_dst *rx = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_KERNEL);
  KT_ASSERT_TRUE(t, rx != nullptr);
  rx->u.tun_info.key.u.ipv4.src = ip(192, 0, 2, 7);
  rx->u.tun_info.key.u.ipv4.dst = ip(192, 0, 2, 8);
  struct skbuff *skb = arp_frame(dev, ARPOP_REQUEST, PEER_A, ip(10, 1, 1, 30), nullptr, ip(10, 1, 1, 1),
                                 PACKET_BROADCAST);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_dst_set(skb, &rx->dst);
  md_replies = 0;
  unsigned int frames = dev_test::tst(dev)->xmit_count;
  arp_receive(skb, dev, nullptr, dev);
  KT_EXPECT_EQ(t, dev_test::tst(dev)->xmit_count, frames + 1);
  KT_EXPECT_EQ(t, md_replies, 1);
  KT_EXPECT_EQ(t, md_reply_dst, ip(192, 0, 2, 7));
  nf_unregister_net_hooks(&init_net, &ops, 1);
  dev_test::tst_destroy(dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_receive_policy),
    KTEST_CASE(t_lock_time),
    KTEST_CASE(t_output_entries),
    KTEST_CASE(t_announce),
    KTEST_CASE(t_proxy),
    KTEST_CASE(t_ioctls),
    KTEST_CASE(t_metadata_tunnel_reply),
};

} // namespace

KTEST_SUITE(arp, cases);
