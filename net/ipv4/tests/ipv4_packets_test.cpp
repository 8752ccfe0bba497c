// IPv4 packets: the header checks of received frames and their counters,
// delivery to a protocol handler (and redelivery as another protocol), the
// link-layer broadcast rule, what ip_local_out sends to 127.0.0.1 coming
// back to a handler, which broadcast and multicast packets loop back,
// fragment sizes and offsets, identifier steps and the identifier table's
// random start, peer token buckets and reclaiming, header options as the
// parser takes them from users and from received packets, and the routes of
// sends with source routes.
#include "ipv4_fixture.h"
#include "../inetpeer.h"
#include "net/icmp.h"
#include "net/scm.h"
#include "net/igmp.h"
#include "net/inet_sock.h"
#include "net/netfilter.h"
#include "net/socket.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mm_util.h"
#include "nolvo/random.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"

namespace {

using ipv4_test::ip;

// What the spare-protocol handlers saw.
struct delivery_log {
  int count;
  unsigned int last_len;
  __be32 last_saddr;
  u8 last_tos;
  int protocol_seen[2];
} seen;

int record_253(struct skbuff *skb) {
  seen.count++;
  seen.last_len = skb->len;
  seen.last_saddr = ip_hdr(skb)->saddr;
  seen.last_tos = ip_hdr(skb)->tos;
  seen.protocol_seen[0]++;
  kfree_skb(skb);
  return 0;
}
int record_254(struct skbuff *skb) {
  seen.protocol_seen[1]++;
  kfree_skb(skb);
  return 0;
}
// Hands the packet back to be delivered as protocol 254.
int redirect_to_254(struct skbuff *skb) { return -254; }

const struct inet_protocol_handler handler_253 = {record_253, nullptr, INET_PROTO_NETNS_OK};
const struct inet_protocol_handler handler_254 = {record_254, nullptr, INET_PROTO_NETNS_OK};
const struct inet_protocol_handler handler_252 = {redirect_to_254, nullptr, INET_PROTO_NETNS_OK};

void receive(struct net_device *dev, struct skbuff *skb) {
  local_bh_disable();
  ipv4_receive_entry(skb, dev, nullptr, dev);
  local_bh_enable();
}

u64 stat(unsigned int field) { return ip_stats_read(&init_net, field); }

// A locally made packet on route rt (the packet takes the caller's
// reference): a zeroed 20-byte header with version, IHL, TTL, protocol and
// the flow's addresses, then payload zero bytes; null (the route released)
// without memory.
struct skbuff *local_packet(struct ipv4_route *rt, const struct ipv4_flow_key &fl, unsigned int payload,
                            u8 protocol = 253, u8 ttl = 64) {
  struct skbuff *skb = alloc_skb(64 + 20 + payload, GFP_KERNEL);
  if (!skb) {
    ip_rt_put(rt);
    return nullptr;
  }
  skb_reserve(skb, 64);
  skb_reset_network_header(skb);
  auto *iph = (struct ipv4_header *)skb_put_zero(skb, 20 + payload);
  iph->ver_ihl = 0x45;
  iph->ttl = ttl;
  iph->protocol = protocol;
  iph->saddr = fl.source;
  iph->daddr = fl.destination;
  skb_dst_set(skb, &rt->dst);
  return skb;
}

enum class fault { none, short19, ihl4, version6, totlen19, truncated, checksum, otherhost, padded, fragment };

void t_header_checks(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, inet_add_protocol(&handler_253, 253), 0);
  const struct {
    fault f;
    unsigned int receives, hdr, truncated, csum, delivered, reasm_fails;
  } cases[] = {
      {fault::none, 1, 0, 0, 0, 1, 0},      {fault::short19, 1, 1, 0, 0, 0, 0},
      {fault::ihl4, 1, 1, 0, 0, 0, 0},      {fault::version6, 1, 1, 0, 0, 0, 0},
      {fault::totlen19, 1, 1, 0, 0, 0, 0},  {fault::truncated, 1, 0, 1, 0, 0, 0},
      {fault::checksum, 1, 1, 0, 1, 0, 0},  {fault::otherhost, 0, 0, 0, 0, 0, 0},
      {fault::padded, 1, 0, 0, 0, 1, 0},    {fault::fragment, 1, 0, 0, 0, 0, 0},
  };
  for (auto &c : cases) {
    ipv4_test::packet_shape p = {ip(10, 1, 1, 2), ip(10, 1, 1, 1)};
    if (c.f == fault::fragment) p.frag_off = IP_MF;
    struct skbuff *skb = ipv4_test::ipv4_packet(dev, p);
    KT_ASSERT_TRUE(t, skb != nullptr);
    auto *iph = (struct ipv4_header *)skb->data;
    switch (c.f) {
    case fault::short19: skb_trim(skb, 19); break;
    case fault::ihl4: iph->ver_ihl = 0x44; break;
    case fault::version6: iph->ver_ihl = 0x65; break;
    case fault::totlen19: iph->tot_len = __builtin_bswap16(19); break;
    case fault::truncated: iph->tot_len = __builtin_bswap16(100); break;
    case fault::otherhost: skb->pkttype = PACKET_OTHERHOST; break;
    case fault::padded: memset(skb_put(skb, 18), 0, 18); break;  // link-layer padding
    default: break;
    }
    if (c.f != fault::short19) ip_send_check(iph);
    if (c.f == fault::checksum) iph->check ^= 1;
    u64 r0 = stat(IPSTATS_MIB_INPKTS), h0 = stat(IPSTATS_MIB_INHDRERRORS), tr0 = stat(IPSTATS_MIB_INTRUNCATEDPKTS),
        c0 = stat(IPSTATS_MIB_CSUMERRORS), d0 = stat(IPSTATS_MIB_INDELIVERS), f0 = stat(IPSTATS_MIB_REASMFAILS);
    seen = {};
    receive(dev, skb);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_INPKTS) - r0, c.receives);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_INHDRERRORS) - h0, c.hdr);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_INTRUNCATEDPKTS) - tr0, c.truncated);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_CSUMERRORS) - c0, c.csum);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_INDELIVERS) - d0, c.delivered);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_REASMFAILS) - f0, c.reasm_fails);
    KT_EXPECT_EQ(t, (unsigned int)seen.count, c.delivered);
    // The padding is gone before the handler sees the payload.
    if (c.delivered) KT_EXPECT_EQ(t, seen.last_len, 8u);
  }
  inet_del_protocol(&handler_253, 253);
  dev_test::tst_destroy(dev);
}

void t_delivery(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, inet_add_protocol(&handler_252, 252), 0);
  KT_ASSERT_EQ(t, inet_add_protocol(&handler_254, 254), 0);
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  const struct {
    u8 protocol;
    u8 pkttype;
    int drop_l2;
    unsigned int delivered, unknown, to_254;
  } cases[] = {
      {252, PACKET_HOST, 0, 1, 0, 1},       // redelivered as 254
      {251, PACKET_HOST, 0, 0, 1, 0},       // nobody takes 251
      {254, PACKET_BROADCAST, 0, 1, 0, 1},  // unicast in a link-layer broadcast: kept by default
      {254, PACKET_BROADCAST, 1, 0, 0, 0},  // and dropped when asked to
  };
  for (auto &c : cases) {
    ipv4_setting_set(&in_dev->cnf, DEVCONF_DROP_UNICAST_IN_L2_MULTICAST, c.drop_l2);
    ipv4_test::packet_shape p = {ip(10, 1, 1, 2), ip(10, 1, 1, 1)};
    p.protocol = c.protocol;
    struct skbuff *skb = ipv4_test::ipv4_packet(dev, p);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb->pkttype = c.pkttype;
    u64 d0 = stat(IPSTATS_MIB_INDELIVERS), u0 = stat(IPSTATS_MIB_INUNKNOWNPROTOS);
    seen = {};
    receive(dev, skb);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_INDELIVERS) - d0, c.delivered);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_INUNKNOWNPROTOS) - u0, c.unknown);
    KT_EXPECT_EQ(t, (unsigned int)seen.protocol_seen[1], c.to_254);
  }
  ipv4_setting_set(&in_dev->cnf, DEVCONF_DROP_UNICAST_IN_L2_MULTICAST, 0);
  inet_del_protocol(&handler_252, 252);
  inet_del_protocol(&handler_254, 254);
  dev_test::tst_destroy(dev);
}

// A received list: good packets in runs by destination and TOS all reach the handler, bad ones drop.
void t_list_receive(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, inet_add_protocol(&handler_253, 253), 0);
  const struct {
    __be32 dst;
    u8 tos;
    bool bad_checksum;
  } packets[] = {
      {ip(10, 1, 1, 1), 0, false},    {ip(10, 1, 1, 1), 0, false}, {ip(10, 1, 1, 1), 0x10, false},
      {ip(10, 1, 1, 1), 0, true},     {ip(10, 1, 1, 255), 0, false}, {ip(10, 1, 1, 1), 0, false},
  };
  struct list_head head;
  INIT_LIST_HEAD(&head);
  for (auto &p : packets) {
    ipv4_test::packet_shape shape = {ip(10, 1, 1, 2), p.dst};
    shape.tos = p.tos;
    struct skbuff *skb = ipv4_test::ipv4_packet(dev, shape);
    KT_ASSERT_TRUE(t, skb != nullptr);
    if (p.bad_checksum) ip_hdr(skb)->check ^= 1;
    list_add_tail(&skb->list_link, &head);
  }
  seen = {};
  u64 h0 = stat(IPSTATS_MIB_INHDRERRORS), b0 = stat(IPSTATS_MIB_INBCASTPKTS);
  local_bh_disable();
  ip_receive_list(&head, nullptr, dev);
  local_bh_enable();
  KT_EXPECT_EQ(t, seen.count, 5);
  KT_EXPECT_EQ(t, stat(IPSTATS_MIB_INHDRERRORS) - h0, 1u);
  KT_EXPECT_EQ(t, stat(IPSTATS_MIB_INBCASTPKTS) - b0, 1u);
  inet_del_protocol(&handler_253, 253);
  dev_test::tst_destroy(dev);
}

void t_local_out_loopback(struct ktest *t) {
  bool was_up = false;
  KT_ASSERT_EQ(t, ipv4_test::loopback_up(&was_up), 0);
  KT_ASSERT_EQ(t, inet_add_protocol(&handler_253, 253), 0);
  struct ipv4_flow_key fl = {};
  fl.destination = ip(127, 0, 0, 1);
  struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(rt));
  KT_EXPECT_EQ(t, fl.source, ip(127, 0, 0, 1));
  struct skbuff *skb = local_packet(rt, fl, 12);
  KT_ASSERT_TRUE(t, skb != nullptr);
  seen = {};
  u64 out0 = stat(IPSTATS_MIB_OUTPKTS);
  KT_EXPECT_EQ(t, ip_local_out(&init_net, nullptr, skb), 0);
  dev_test::tst_drain();
  KT_EXPECT_EQ(t, stat(IPSTATS_MIB_OUTPKTS) - out0, 1u);
  KT_EXPECT_EQ(t, seen.count, 1);
  KT_EXPECT_EQ(t, seen.last_len, 12u);
  KT_EXPECT_EQ(t, seen.last_saddr, ip(127, 0, 0, 1));
  inet_del_protocol(&handler_253, 253);
  ipv4_test::loopback_restore(was_up);
}

// Hooks at every IPv4 point: which points a packet passed, in order, and the
// point whose hook drops it.
struct hook_trail {
  unsigned int order[8];
  int count;
  int drop_at;
} trail;

unsigned int trail_hook(void *priv, struct skbuff *skb, const struct nf_hook_state *state) {
  if (trail.count < 8) trail.order[trail.count++] = state->hook;
  return (int)state->hook == trail.drop_at ? NF_DROP : NF_ACCEPT;
}

struct skbuff *loopback_packet() {
  struct ipv4_flow_key fl = {};
  fl.destination = ip(127, 0, 0, 1);
  struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
  if (IS_ERR(rt)) return nullptr;
  return local_packet(rt, fl, 8);
}

// A packet sent to 127.0.0.1 passes local-out, post-routing, pre-routing and
// local-in in that order (never forward); a drop at any point stops it there.
void t_netfilter_points(struct ktest *t) {
  bool was_up = false;
  KT_ASSERT_EQ(t, ipv4_test::loopback_up(&was_up), 0);
  KT_ASSERT_EQ(t, inet_add_protocol(&handler_253, 253), 0);
  struct nf_hook_ops ops[5] = {};
  for (unsigned int h = 0; h < 5; h++) {
    ops[h].hook = trail_hook;
    ops[h].pf = NFPROTO_IPV4;
    ops[h].hooknum = h;
  }
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, ops, 5), 0);
  const struct {
    int drop_at;
    int passed;  // how many points the packet reached
    int delivered;
    int sent;     // OutRequests
    int discarded;  // OutDiscards
  } cases[] = {
      {-1, 4, 1, 1, 0},
      {NF_INET_LOCAL_OUT, 1, 0, 0, 1},
      {NF_INET_POST_ROUTING, 2, 0, 1, 1},
      {NF_INET_PRE_ROUTING, 3, 0, 1, 0},
      {NF_INET_LOCAL_IN, 4, 0, 1, 0},
  };
  const unsigned int path[4] = {NF_INET_LOCAL_OUT, NF_INET_POST_ROUTING, NF_INET_PRE_ROUTING, NF_INET_LOCAL_IN};
  for (auto &c : cases) {
    struct skbuff *skb = loopback_packet();
    KT_ASSERT_TRUE(t, skb != nullptr);
    trail = {};
    trail.drop_at = c.drop_at;
    seen = {};
    u64 out0 = stat(IPSTATS_MIB_OUTPKTS), disc0 = stat(IPSTATS_MIB_OUTDISCARDS), del0 = stat(IPSTATS_MIB_INDELIVERS);
    int ret = ip_send_packet(&init_net, skb);
    dev_test::tst_drain();
    KT_EXPECT_EQ(t, ret < 0, c.discarded == 1);
    KT_EXPECT_EQ(t, trail.count, c.passed);
    for (int i = 0; i < trail.count && i < 4; i++) KT_EXPECT_EQ(t, trail.order[i], path[i]);
    KT_EXPECT_EQ(t, seen.count, c.delivered);
    KT_EXPECT_EQ(t, (int)(stat(IPSTATS_MIB_INDELIVERS) - del0), c.delivered);
    KT_EXPECT_EQ(t, (int)(stat(IPSTATS_MIB_OUTPKTS) - out0), c.sent);
    KT_EXPECT_EQ(t, (int)(stat(IPSTATS_MIB_OUTDISCARDS) - disc0), c.discarded);
  }
  nf_unregister_net_hooks(&init_net, ops, 5);
  inet_del_protocol(&handler_253, 253);
  ipv4_test::loopback_restore(was_up);
}

// A received frame and a received list: a pre-routing drop stops every packet before routing.
void t_pre_routing_drop(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, inet_add_protocol(&handler_253, 253), 0);
  struct nf_hook_ops op = {};
  op.hook = trail_hook;
  op.pf = NFPROTO_IPV4;
  op.hooknum = NF_INET_PRE_ROUTING;
  KT_ASSERT_EQ(t, nf_register_net_hook(&init_net, &op), 0);
  static const int drops[] = {1, 0};
  for (int drop : drops) {
    trail = {};
    trail.drop_at = drop ? (int)NF_INET_PRE_ROUTING : -1;
    seen = {};
    struct skbuff *skb = ipv4_test::ipv4_packet(dev, {ip(10, 1, 1, 2), ip(10, 1, 1, 1)});
    KT_ASSERT_TRUE(t, skb != nullptr);
    receive(dev, skb);
    struct list_head head;
    INIT_LIST_HEAD(&head);
    for (int i = 0; i < 3; i++) {
      skb = ipv4_test::ipv4_packet(dev, {ip(10, 1, 1, 2), ip(10, 1, 1, 1)});
      KT_ASSERT_TRUE(t, skb != nullptr);
      list_add_tail(&skb->list_link, &head);
    }
    local_bh_disable();
    ip_receive_list(&head, nullptr, dev);
    local_bh_enable();
    KT_EXPECT_EQ(t, trail.count, 4);
    KT_EXPECT_EQ(t, seen.count, drop ? 0 : 4);
  }
  nf_unregister_net_hook(&init_net, &op);
  inet_del_protocol(&handler_253, 253);
  dev_test::tst_destroy(dev);
}

// A broadcast sent out of the test device is also delivered here, through loopback.
void t_broadcast_loops_back(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, inet_add_protocol(&handler_253, 253), 0);
  struct ipv4_flow_key fl = {};
  fl.destination = ip(10, 1, 1, 255);
  struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(rt));
  KT_EXPECT_EQ(t, rt->route_type, RTN_BROADCAST);
  KT_EXPECT_TRUE(t, rt->dst.output == ipv4_multicast_output);
  struct skbuff *skb = local_packet(rt, fl, 6, 253, 1);
  KT_ASSERT_TRUE(t, skb != nullptr);
  seen = {};
  u64 bcast = stat(IPSTATS_MIB_OUTBCASTPKTS);
  ip_local_out(&init_net, nullptr, skb);
  dev_test::tst_drain();
  KT_EXPECT_EQ(t, seen.count, 1);
  KT_EXPECT_EQ(t, seen.last_len, 6u);
  KT_EXPECT_EQ(t, stat(IPSTATS_MIB_OUTBCASTPKTS) - bcast, 1u);
  inet_del_protocol(&handler_253, 253);
  dev_test::tst_destroy(dev);
}

// The test's multicast packets leaving the test device, as post-routing sees
// them; the group's own membership reports (sent on a timer) are not counted.
int multicast_out;
unsigned int count_multicast_out(void *, struct skbuff *skb, const struct nf_hook_state *state) {
  if (ipv4_is_multicast(ip_hdr(skb)->daddr) && ip_hdr(skb)->protocol == 253) multicast_out++;
  return NF_ACCEPT;
}

// A multicast packet sent on the test device is also looped back to this
// host (post-routing sees the copy and the packet) when its socket wants
// its own traffic and either the host is a member of the group or, with
// multicast forwarding on, the packet is the host's own rather than one
// the router forwards.
void t_multicast_loop(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  struct ipv4_device_settings *all = devconf_all(&init_net);
  struct socket *quiet = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 17, &quiet), 0);
  inet_sk(quiet->sk)->mc_loop = 0;
  struct nf_hook_ops op = {};
  op.hook = count_multicast_out;
  op.pf = NFPROTO_IPV4;
  op.hooknum = NF_INET_POST_ROUTING;
  KT_ASSERT_EQ(t, nf_register_net_hook(&init_net, &op), 0);
  const __be32 group = ip(239, 1, 2, 3);
  const struct {
    bool member, mc_forwarding, forwarded, no_loop;
    int seen;
  } cases[] = {
      {true, false, false, false, 2},  {true, false, true, false, 2}, {true, false, false, true, 1},
      {false, true, false, false, 2},  {false, true, true, false, 1}, {false, false, false, false, 1},
  };
  for (auto &c : cases) {
    rtnl_lock();
    if (c.member) ip_mc_inc_group(in_dev, group);
    rtnl_unlock();
    ipv4_setting_set(all, DEVCONF_MC_FORWARDING, c.mc_forwarding);
    ipv4_setting_set(&in_dev->cnf, DEVCONF_MC_FORWARDING, c.mc_forwarding);
    ip_route_cache_flush(&init_net);
    struct ipv4_flow_key fl = {};
    fl.destination = group;
    fl.source = ip(10, 1, 1, 1);
    fl.out_ifindex = dev->ifindex;
    struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(rt));
    struct skbuff *skb = local_packet(rt, fl, 8, 253, 1);
    KT_ASSERT_TRUE(t, skb != nullptr);
    if (c.forwarded) IPCB(skb)->cb_flags |= IPCB_FORWARDED;
    multicast_out = 0;
    ip_local_out(&init_net, c.no_loop ? quiet->sk : nullptr, skb);
    dev_test::tst_drain();
    KT_EXPECT_EQ(t, multicast_out, c.seen);
    rtnl_lock();
    if (c.member) ip_mc_dec_group(in_dev, group);
    rtnl_unlock();
  }
  ipv4_setting_set(all, DEVCONF_MC_FORWARDING, 0);
  nf_unregister_net_hook(&init_net, &op);
  sock_release(quiet);
  dev_test::tst_destroy(dev);
}

// Address translation at post-routing that routed the packet again and
// found an IPsec bundle, stood in for by a hook: the packet's route becomes
// a bundle (a copy of its route with a transform and an output of its own).
struct {
  struct ipv4_route route;
  int xfrm;  // stands in for the transform; only its presence counts
  int outputs;
  bool rerouted;
} bundle;

int bundle_output(struct net_namespace *, struct sock *, struct skbuff *skb) {
  bundle.outputs++;
  bundle.rerouted = IPCB(skb)->cb_flags & IPCB_REROUTED;
  kfree_skb(skb);
  return 0;
}

unsigned int reroute_to_bundle(void *, struct skbuff *skb, const struct nf_hook_state *) {
  if (ip_hdr(skb)->protocol != 253) return NF_ACCEPT;
  bundle.route = *skb_rtable(skb);
  bundle.route.dst.xfrm = &bundle.xfrm;
  bundle.route.dst.output = bundle_output;
  skb_dst_drop(skb);
  skb_dst_set_noref(skb, &bundle.route.dst);
  return NF_ACCEPT;
}

// The re-routed packet leaves by the bundle's output, marked as re-routed
// (the bundle's own post-routing pass is not repeated), not by the
// device's neighbour: nothing, not even a neighbour query, is sent.
void t_rerouted_to_bundle(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  dev_test::tst(dev)->skip_chatter_of = dev;
  struct nf_hook_ops op = {};
  op.hook = reroute_to_bundle;
  op.pf = NFPROTO_IPV4;
  op.hooknum = NF_INET_POST_ROUTING;
  KT_ASSERT_EQ(t, nf_register_net_hook(&init_net, &op), 0);
  struct ipv4_flow_key fl = {};
  fl.destination = ip(10, 1, 1, 77);
  struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(rt));
  struct skbuff *skb = local_packet(rt, fl, 40);
  KT_ASSERT_TRUE(t, skb != nullptr);
  bundle = {};
  unsigned int sent = dev_test::tst(dev)->xmit_count;
  KT_EXPECT_EQ(t, ip_local_out(&init_net, nullptr, skb), 0);
  dev_test::tst_drain();
  KT_EXPECT_EQ(t, bundle.outputs, 1);
  KT_EXPECT_TRUE(t, bundle.rerouted);
  KT_EXPECT_EQ(t, dev_test::tst(dev)->xmit_count, sent);
  nf_unregister_net_hook(&init_net, &op);
  dev_test::tst_destroy(dev);
}

// The fragments ip_do_fragment produced.
struct frag_log {
  unsigned int n, data[8], offset[8];
  bool more[8];
  u16 id[8];
  struct skbuff *buffer[8];
} frags;

int capture(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  struct ipv4_header *iph = ip_hdr(skb);
  if (frags.n < 8 && !ip_header_sum(iph, ip_ihl(iph))) {
    u16 word = __builtin_bswap16(iph->frag_off);
    frags.data[frags.n] = __builtin_bswap16(iph->tot_len) - ip_ihl(iph) * 4;
    frags.offset[frags.n] = word & IP_OFFSET;
    frags.more[frags.n] = word & IP_MF;
    frags.buffer[frags.n] = skb;
    frags.id[frags.n++] = iph->id;
  }
  kfree_skb(skb);
  return 0;
}

void t_fragment_sizes(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct ipv4_flow_key fl = {};
  fl.destination = ip(10, 1, 1, 5);
  struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(rt));
  KT_EXPECT_EQ(t, ipv4_route_mtu(&rt->dst), 1500u);
  // A 4000-byte datagram behind an 8-byte transport header: 4008 data bytes.
  struct skbuff *skb = local_packet(rt, fl, 4008, 17);
  KT_ASSERT_TRUE(t, skb != nullptr);
  struct ipv4_header *iph = ip_hdr(skb);
  iph->tot_len = __builtin_bswap16(4028);
  __ip_select_ident(&init_net, iph, 1);
  u16 id = iph->id;
  frags = {};
  u64 creates = stat(IPSTATS_MIB_FRAGCREATES), oks = stat(IPSTATS_MIB_FRAGOKS);
  KT_EXPECT_EQ(t, ip_do_fragment(&init_net, nullptr, skb, capture), 0);
  const unsigned int want_data[] = {1480, 1480, 1048}, want_offset[] = {0, 185, 370};
  KT_ASSERT_EQ(t, frags.n, 3u);
  for (unsigned int i = 0; i < 3; i++) {
    KT_EXPECT_EQ(t, frags.data[i], want_data[i]);
    KT_EXPECT_EQ(t, frags.offset[i], want_offset[i]);
    KT_EXPECT_EQ(t, frags.more[i], i < 2);
    KT_EXPECT_EQ(t, frags.id[i], id);
  }
  KT_EXPECT_EQ(t, stat(IPSTATS_MIB_FRAGCREATES) - creates, 3u);
  KT_EXPECT_EQ(t, stat(IPSTATS_MIB_FRAGOKS) - oks, 1u);
  dev_test::tst_destroy(dev);
}

void t_identifiers(struct ktest *t) {
  // Within one tick a counter moves by exactly the segments asked for.
  const int steps[] = {1, 1, 5, 1};
  for (int attempt = 0; attempt < 10; attempt++) {
    unsigned long tick = jiffies;
    u32 first = ip_idents_reserve(0x1234, 1);  // stamps the bucket with this tick
    u32 ids[4];
    for (int i = 0; i < 4; i++) ids[i] = ip_idents_reserve(0x1234, steps[i]);
    if (jiffies != tick) continue;
    KT_EXPECT_EQ(t, ids[0], first + 1);
    for (int i = 1; i < 4; i++) KT_EXPECT_EQ(t, ids[i], ids[i - 1] + (u32)steps[i - 1]);
    return;
  }
  KT_FAIL(t, "the tick never held still for five calls");
}

// The table's counters start random, from one request to the generator
// (while it is empty, one extraction of the pool), and its stamps at 0.
void t_identifier_table_fill(struct ktest *t) {
  constexpr unsigned long count = 2048;
  auto *table = (struct ip_ident_bucket *)kvzalloc(count * sizeof(struct ip_ident_bucket), GFP_KERNEL);
  KT_ASSERT_TRUE(t, table != nullptr);
  const u32 extractions = random_pool_extractions();
  ip_idents_fill(table, count);
  KT_EXPECT_LE(t, random_pool_extractions() - extractions, 1u);
  unsigned long stamped = 0, high = 0, repeats = 0;
  for (unsigned long i = 0; i < count; i++) {
    stamped += table[i].stamp != 0;
    high += table[i].counter >> 31;
    repeats += i && table[i].counter == table[i - 1].counter;
  }
  KT_EXPECT_EQ(t, stamped, 0ul);
  KT_EXPECT_EQ(t, repeats, 0ul);
  // About half the counters have their top bit set.
  KT_EXPECT_GT(t, high, count / 4);
  KT_EXPECT_LT(t, high, count * 3 / 4);
  kvfree(table);
}

void t_peers(struct ktest *t) {
  struct inet_peer_base *base = (struct inet_peer_base *)kmalloc(sizeof(struct inet_peer_base), GFP_KERNEL);
  KT_ASSERT_TRUE(t, base != nullptr);
  inet_peer_base_init(base);
  struct inet_peer_key a = {{ip(192, 0, 2, 1), 0, 0, 0}, 2}, b = {{ip(192, 0, 2, 2), 0, 0, 0}, 2},
                       c = {{ip(192, 0, 2, 3), 0, 0, 0}, 2};
  KT_EXPECT_TRUE(t, inet_getpeer(base, &a, 0) == nullptr);
  struct inet_peer *pa = inet_getpeer(base, &a, 1);
  KT_ASSERT_TRUE(t, pa != nullptr);
  KT_EXPECT_TRUE(t, inet_getpeer(base, &a, 0) == pa);
  inet_putpeer(pa);
  // A new peer's bucket is full: six sends of a 1000-tick cost, then none.
  int allowed = 0;
  for (int i = 0; i < 8; i++) allowed += inet_peer_xrlim_allow(pa, 1000);
  KT_EXPECT_EQ(t, allowed, 6);
  KT_EXPECT_TRUE(t, inet_peer_xrlim_allow(nullptr, 1000));
  // At the threshold every idle record on an insertion path goes, whatever its age;
  // one still held by a user stays.
  int saved = inet_peer_threshold;
  inet_peer_threshold = 1;
  inet_putpeer(pa);  // only the tree holds a now
  struct inet_peer *pb = inet_getpeer(base, &b, 1);
  KT_ASSERT_TRUE(t, pb != nullptr);
  KT_EXPECT_EQ(t, base->total, 1);
  KT_EXPECT_TRUE(t, inet_getpeer(base, &a, 0) == nullptr);
  struct inet_peer *pc = inet_getpeer(base, &c, 1);  // b is held: it stays
  KT_ASSERT_TRUE(t, pc != nullptr);
  KT_EXPECT_EQ(t, base->total, 2);
  inet_peer_threshold = saved;
  inet_putpeer(pb);
  inet_putpeer(pc);
  inetpeer_invalidate_tree(base);
  KT_EXPECT_EQ(t, base->total, 0);
  rcu_barrier();
  kfree(base);
}

// Options from a user (no packet): the parser's result, the offending byte and the record.
void t_user_options(struct ktest *t) {
  const struct {
    u8 bytes[12];
    int len;
    int err;
    u8 bad_offset;
    u8 srr_at, rr_at, ts_at, ra_at;
  } cases[] = {
      {{131, 7, 4, 192, 0, 2, 1}, 7, 0, 0, 20, 0, 0, 0},
      {{131, 7, 5, 192, 0, 2, 1}, 7, -EINVAL, 21, 0, 0, 0, 0},  // the pointer must be 4
      {{137, 11, 4, 192, 0, 2, 1, 192, 0, 2, 2}, 11, 0, 0, 20, 0, 0, 0},
      {{7, 7, 4, 0, 0, 0, 0}, 7, 0, 0, 0, 20, 0, 0},
      {{7, 7, 3, 0, 0, 0, 0}, 7, -EINVAL, 22, 0, 0, 0, 0},
      {{7, 7, 4, 0, 0, 0, 0, 7, 3, 4, 1, 0}, 10, -EINVAL, 27, 0, 0, 0, 0},  // a second record route
      {{68, 8, 5, 0, 0, 0, 0, 0}, 8, 0, 0, 0, 0, 20, 0},
      {{68, 3, 5}, 3, -EINVAL, 21, 0, 0, 0, 0},
      {{148, 4, 0, 0}, 4, 0, 0, 0, 0, 0, 20},
      {{148, 3, 0}, 3, -EINVAL, 21, 0, 0, 0, 0},
      {{1, 1, 7, 9, 4}, 5, -EINVAL, 22, 0, 0, 0, 0},  // length beyond the end
  };
  for (auto &c : cases) {
    u8 buf[sizeof(struct ip_option_info) + 16] = {};
    auto *opt = (struct ip_option_info *)buf;
    memcpy(ip_opt_data(opt), c.bytes, (size_t)c.len);
    opt->opt_len = (u8)((c.len + 3) & ~3);
    u32 info = 0;
    KT_EXPECT_EQ(t, __ip_options_compile(&init_net, opt, nullptr, &info), c.err);
    if (c.err) {
      KT_EXPECT_EQ(t, __builtin_bswap32(info) >> 24, (u32)c.bad_offset);
      continue;
    }
    KT_EXPECT_EQ(t, opt->srr_at, c.srr_at);
    KT_EXPECT_EQ(t, opt->rr_at, c.rr_at);
    KT_EXPECT_EQ(t, opt->ts_at, c.ts_at);
    KT_EXPECT_EQ(t, opt->ra_at, c.ra_at);
    if (c.srr_at) KT_EXPECT_EQ(t, opt->first_hop, ip(192, 0, 2, 1));  // taken out of the list
  }
  // Three bytes are padded with one End-of-List byte.
  const u8 three[] = {1, 1, 1};
  struct ip_option_info *opt = ip_options_from_bytes(&init_net, three, 3);
  KT_ASSERT_TRUE(t, !IS_ERR(opt));
  KT_EXPECT_EQ(t, opt->opt_len, 4);
  KT_EXPECT_EQ(t, ip_opt_data(opt)[3], 0);
  kfree(opt);
  // Into a slot: a good record replaces the old one; a bad one or too many bytes leave it.
  struct ip_option_info *slot = nullptr;
  const u8 ra[] = {148, 4, 0, 0}, bad[] = {148, 3, 0};
  u8 many[41] = {};
  KT_EXPECT_EQ(t, ip_options_from_user(&init_net, &slot, ra, 4, true), 0);
  KT_ASSERT_TRUE(t, slot != nullptr);
  KT_EXPECT_EQ(t, slot->ra_at, 20);
  struct ip_option_info *first = slot;
  KT_EXPECT_EQ(t, ip_options_from_user(&init_net, &slot, bad, 3, true), -EINVAL);
  KT_EXPECT_EQ(t, ip_options_from_user(&init_net, &slot, many, 41, true), -EINVAL);
  KT_EXPECT_TRUE(t, slot == first);
  KT_EXPECT_EQ(t, ip_options_from_user(&init_net, &slot, (const void *)1, 4, false), -EFAULT);
  kfree(slot);
}

// Options of received packets to 10.1.1.1 (parsed with their route).
void t_received_options(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  const struct {
    u8 bytes[12];
    int len;
    int err;
    u8 bad_offset;
    u8 pointer_after, flags_byte_after;  // bytes 2 and 3 of the option afterwards
    bool address_written;
  } cases[] = {
      {{7, 7, 8, 1, 2, 3, 4, 0}, 8, 0, 0, 8, 1, false},  // record route already full: unchanged
      {{7, 7, 4, 0, 0, 0, 0, 0}, 8, 0, 0, 8, 0, true},   // this host's address goes in
      {{68, 8, 9, 0xf0, 0, 0, 0, 0}, 8, -EINVAL, 23, 9, 0xf0, false},  // full, overflow 15
      {{68, 8, 9, 0x30, 0, 0, 0, 0}, 8, 0, 0, 9, 0x40, false},         // full: overflow counts up
  };
  for (auto &c : cases) {
    struct skbuff *skb = ipv4_test::ipv4_packet(dev, {ip(10, 1, 1, 2), ip(10, 1, 1, 1)}, c.bytes, (unsigned int)c.len);
    KT_ASSERT_TRUE(t, skb != nullptr);
    local_bh_disable();
    KT_EXPECT_EQ(t, ip_route_input_noref(skb, ip(10, 1, 1, 1), ip(10, 1, 1, 2), 0, dev), 0);
    struct ip_option_info *opt = &IPCB(skb)->options;
    memset(opt, 0, sizeof(*opt));
    opt->opt_len = (u8)c.len;
    u32 info = 0;
    KT_EXPECT_EQ(t, __ip_options_compile(&init_net, opt, skb, &info), c.err);
    local_bh_enable();
    if (c.err) KT_EXPECT_EQ(t, __builtin_bswap32(info) >> 24, (u32)c.bad_offset);
    const u8 *o = skb_network_header(skb) + 20;
    KT_EXPECT_EQ(t, o[2], c.pointer_after);
    if (o[0] == 68) KT_EXPECT_EQ(t, o[3], c.flags_byte_after);
    if (c.address_written) KT_EXPECT_MEMEQ(t, o + 3, "\x0a\x01\x01\x01", 4);
    kfree_skb(skb);
  }
  // Through the receive path a bad option counts a header error.
  const u8 bad[] = {68, 8, 9, 0xf0, 0, 0, 0, 0};
  struct skbuff *skb = ipv4_test::ipv4_packet(dev, {ip(10, 1, 1, 2), ip(10, 1, 1, 1)}, bad, sizeof(bad));
  KT_ASSERT_TRUE(t, skb != nullptr);
  u64 h0 = stat(IPSTATS_MIB_INHDRERRORS);
  receive(dev, skb);
  KT_EXPECT_EQ(t, stat(IPSTATS_MIB_INHDRERRORS) - h0, 1u);
  // A source route to this host whose pointer names a slot the option has
  // no room for draws a parameter problem at the pointer and is dropped.
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  const int all_srr = ipv4_setting(devconf_all(&init_net), DEVCONF_ACCEPT_SOURCE_ROUTE);
  ipv4_setting_set(devconf_all(&init_net), DEVCONF_ACCEPT_SOURCE_ROUTE, 1);
  ipv4_setting_set(&in_dev->cnf, DEVCONF_ACCEPT_SOURCE_ROUTE, 1);
  const u8 short_slot[] = {131, 6, 4, 10, 1, 1, 0, 0};
  skb = ipv4_test::ipv4_packet(dev, {ip(10, 1, 1, 77), ip(10, 1, 1, 1)}, short_slot, sizeof(short_slot));
  KT_ASSERT_TRUE(t, skb != nullptr);
  unsigned long sent0 = inet_net_defaults(&init_net)->mib.icmpmsg[256 + ICMP_PARAMETERPROB];
  u64 d0 = stat(IPSTATS_MIB_INDELIVERS);
  receive(dev, skb);
  KT_EXPECT_EQ(t, (unsigned long)inet_net_defaults(&init_net)->mib.icmpmsg[256 + ICMP_PARAMETERPROB] - sent0, 1ul);
  KT_EXPECT_EQ(t, stat(IPSTATS_MIB_INDELIVERS) - d0, 0u);
  ipv4_setting_set(devconf_all(&init_net), DEVCONF_ACCEPT_SOURCE_ROUTE, all_srr);
  dev_test::tst_destroy(dev);
}

// Reply options reverse a received loose source route; compiled user options restore.
void t_reply_and_restore(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  const __be32 a = ip(192, 0, 2, 10), b = ip(192, 0, 2, 20), s_other = ip(10, 1, 1, 2);
  const struct {
    __be32 sender;
    u8 want_len;     // the reply option's length byte
    u8 want_optlen;  // the reply's option bytes, padded
  } cases[] = {
      {s_other, 11, 12},  // slots: A, then the reply's destination
      {a, 7, 8},          // the sender was the first hop: its own slot only
  };
  for (auto &c : cases) {
    u8 lsrr[12] = {131, 11, 12};
    memcpy(lsrr + 3, &a, 4);
    memcpy(lsrr + 7, &b, 4);
    lsrr[11] = 1;
    struct skbuff *skb = ipv4_test::ipv4_packet(dev, {c.sender, ip(10, 1, 1, 1)}, lsrr, sizeof(lsrr));
    KT_ASSERT_TRUE(t, skb != nullptr);
    local_bh_disable();
    KT_EXPECT_EQ(t, ip_route_input_noref(skb, ip(10, 1, 1, 1), c.sender, 0, dev), 0);
    struct ip_option_info *opt = &IPCB(skb)->options;
    memset(opt, 0, sizeof(*opt));
    opt->opt_len = 12;
    KT_EXPECT_EQ(t, __ip_options_compile(&init_net, opt, skb, nullptr), 0);
    u8 rbuf[sizeof(struct ip_option_info) + 40];
    auto *reply = (struct ip_option_info *)rbuf;
    KT_EXPECT_EQ(t, ip_options_reply(&init_net, reply, skb, opt), 0);
    local_bh_enable();
    KT_EXPECT_EQ(t, reply->first_hop, b);
    KT_EXPECT_EQ(t, reply->opt_len, c.want_optlen);
    KT_EXPECT_EQ(t, reply->srr_at, 20);
    const u8 *r = ip_opt_data(reply);
    KT_EXPECT_EQ(t, r[0], 131);
    KT_EXPECT_EQ(t, r[1], c.want_len);
    KT_EXPECT_EQ(t, r[2], 4);
    if (c.want_len == 11) KT_EXPECT_MEMEQ(t, r + 3, &a, 4);
    kfree_skb(skb);
  }
  // Compiling a user's options and restoring them gives the bytes back.
  const u8 originals[][12] = {
      {131, 11, 4, 192, 0, 2, 10, 192, 0, 2, 20, 0},
      {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {68, 12, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (auto &o : originals) {
    struct ip_option_info *opt = ip_options_from_bytes(&init_net, o, 12);
    KT_ASSERT_TRUE(t, !IS_ERR(opt));
    KT_EXPECT_FALSE(t, !memcmp(ip_opt_data(opt), o, 12));  // compiling changed them
    ip_options_restore(opt);
    KT_EXPECT_MEMEQ(t, ip_opt_data(opt), o, 12);
    kfree(opt);
  }
  dev_test::tst_destroy(dev);
}

// A raw transport of the test's own, for a sock to cork datagrams on.
void corking_close(struct sock *sk, long timeout) { sk_common_release(sk); }
void corking_unhash(struct sock *sk) {}
int corking_hash(struct sock *sk) { return 0; }
struct proto corking_raw;

// Makes the data up: byte i of the datagram is i mod 256.
int copy_pattern(void *from, char *to, int offset, int len, int odd, struct skbuff *skb) {
  for (int i = 0; i < len; i++) to[i] = (char)(offset + i);
  return 0;
}

struct inet_socket_type_entry corking_entry;

// A sock of the test transport, or null.
struct socket *corking_socket(int protocol) {
  corking_raw = {};
  corking_raw.close = corking_close;
  corking_raw.unhash = corking_unhash;
  corking_raw.hash = corking_hash;
  corking_raw.obj_size = sizeof(struct inet_sock);
  __builtin_strcpy(corking_raw.name, "CORKRAW");
  if (proto_register(&corking_raw, 1)) return nullptr;
  corking_entry = {};
  corking_entry.type = SOCK_RAW;
  corking_entry.prot = &corking_raw;
  corking_entry.ops = &inet_sockraw_ops;
  inet_register_protosw(&corking_entry);
  struct socket *sock = nullptr;
  if (sock_create_kern(&init_net, AF_INET, SOCK_RAW, protocol, &sock)) sock = nullptr;
  return sock;
}
void corking_done() {
  inet_unregister_protosw(&corking_entry);
  proto_unregister(&corking_raw);
}

// What one read of a socket's error queue gave: the result, the extended
// error record with its offender, the name, and the packet-info message.
struct error_read {
  int ret;
  struct sock_ee_record ee;
  struct sockaddr_in offender, name;
  bool has_record, has_pktinfo, has_drops;
  struct in_pktinfo pktinfo;
};

error_read read_error_queue(struct socket *sock) {
  error_read r = {};
  static char buf[64];
  alignas(4) char control[128] = {};
  struct sockaddr_in name = {};
  struct sock_msg msg = {};
  msg.name = &name;
  msg.control = control;
  msg.controllen = sizeof(control);
  struct kvec vec = {buf, sizeof(buf)};
  r.ret = kernel_recvmsg(sock, &msg, &vec, 1, sizeof(buf), 0x2000);  // MSG_ERRQUEUE
  r.name = name;
  size_t used = sizeof(control) - msg.controllen;
  for (size_t off = 0; off + sizeof(struct cmsg_header) <= used;) {
    struct cmsg_header h;
    memcpy(&h, control + off, sizeof(h));
    if (h.len < sizeof(h)) break;
    const char *data = control + off + sizeof(h);
    if (h.level == 0 && h.type == 11 && h.len >= sizeof(h) + 32) {
      r.has_record = true;
      memcpy(&r.ee, data, 16);
      memcpy(&r.offender, data + 16, 16);
    } else if (h.level == 0 && h.type == 8 && h.len >= sizeof(h) + sizeof(r.pktinfo)) {
      r.has_pktinfo = true;
      memcpy(&r.pktinfo, data, sizeof(r.pktinfo));
    } else if (h.level == 1 && h.type == 40) {  // SO_RXQ_OVFL
      r.has_drops = true;
    }
    off += (h.len + 3) & ~3u;
  }
  return r;
}

// The error queue: empty it gives -11; a local error names its destination
// and has no offender; a time stamp names its packet's source as offender
// (with the packet information) only when the socket asked for control
// messages with its stamps.  A read gives stamps but never a drop count,
// even to a socket that asked for drop counts: the error record fills the
// control block where a received packet keeps its count.
void t_error_queue_reads(struct ktest *t) {
  struct socket *sock = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 17, &sock), 0);
  struct sock *sk = sock->sk;
  KT_EXPECT_EQ(t, read_error_queue(sock).ret, -EAGAIN);
  ip_sock_set_recverr(sk);
  ip_local_error_queue(sk, EMSGSIZE, ip(10, 9, 9, 9), __builtin_bswap16(53), 1400);
  error_read e = read_error_queue(sock);
  KT_EXPECT_EQ(t, e.ret, 0);
  KT_EXPECT_TRUE(t, e.has_record);
  KT_EXPECT_EQ(t, e.ee.ee_errno, (u32)EMSGSIZE);
  KT_EXPECT_EQ(t, e.ee.ee_origin, SO_EE_ORIGIN_LOCAL);
  KT_EXPECT_EQ(t, e.ee.ee_info, 1400u);
  KT_EXPECT_EQ(t, e.offender.sin_family, 0);
  KT_EXPECT_EQ(t, e.name.sin_addr.s_addr, ip(10, 9, 9, 9));
  KT_EXPECT_EQ(t, e.name.sin_port, __builtin_bswap16(53));
  inet_sk(sk)->cmsg_flags |= IP_CMSG_PKTINFO;
  sock_set_flag(sk, sk_flag::rxq_ovfl);
  const struct {
    u16 tsflags;
    bool offender;
  } stamps[] = {{0x400, true}, {0, false}};
  for (auto &c : stamps) {
    sk->tsflags = c.tsflags;
    struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb_reset_network_header(skb);
    auto *iph = (struct ipv4_header *)skb_put_zero(skb, 28);
    iph->ver_ihl = 0x45;
    iph->protocol = 17;
    iph->saddr = ip(10, 1, 1, 1);
    iph->daddr = ip(10, 9, 9, 9);
    struct skb_err_cb *serr = skb_err(skb);
    memset(serr, 0, sizeof(*serr));
    serr->ee.ee_errno = ENOMSG;
    serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
    serr->iif = 3;
    serr->has_opt_stats = 1;
    KT_ASSERT_EQ(t, sock_queue_err_skb(sk, skb), 0);
    e = read_error_queue(sock);
    KT_EXPECT_EQ(t, e.ret, 28);
    KT_EXPECT_TRUE(t, e.has_record);
    KT_EXPECT_FALSE(t, e.has_drops);
    KT_EXPECT_EQ(t, e.ee.ee_origin, SO_EE_ORIGIN_TIMESTAMPING);
    KT_EXPECT_EQ(t, e.offender.sin_family, c.offender ? AF_INET : 0);
    KT_EXPECT_EQ(t, e.offender.sin_addr.s_addr, c.offender ? ip(10, 1, 1, 1) : 0);
    KT_EXPECT_EQ(t, e.has_pktinfo, c.offender);
    if (e.has_pktinfo) {
      KT_EXPECT_EQ(t, e.pktinfo.ipi_ifindex, 3);
      KT_EXPECT_EQ(t, e.pktinfo.ipi_spec_dst, ip(10, 1, 1, 1));
    }
  }
  sk->tsflags = 0;
  sock_release(sock);
}

// A socket that asked for identified time stamps numbers the datagrams it
// builds, each under the next key; without the option keys stay 0.
void t_datagram_stamp_ids(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *sock = corking_socket(17);
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  const struct {
    u16 tsflags;
    u32 key;
  } cases[] = {{0x80, 0}, {0x80, 1}, {0, 0}};
  sk->tskey = 0;
  for (auto &c : cases) {
    sk->tsflags = c.tsflags;
    struct ipv4_flow_key fl = {};
    fl.destination = ip(10, 1, 1, 5);
    struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(rt));
    struct ip_send_cookie ipc = {};
    ipc.tos = -1;
    ipc.tsflags = 0x2;  // a software send stamp
    struct inet_cork_state cork = {};
    struct skbuff *skb = ip_make_packet_oneshot(sk, &fl, copy_pattern, nullptr, 16, 8, &ipc, &rt, &cork, 0);
    ip_rt_put(rt);
    KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(skb));
    KT_EXPECT_EQ(t, skb_shinfo(skb)->tx_ts_key, c.key);
    kfree_skb(skb);
  }
  sk->tsflags = 0;
  sock_release(sock);
  corking_done();
  dev_test::tst_destroy(dev);
}

// "Don't fragment": path MTU mode 2 always sets DF, mode 0 never, and mode 1
// only while the route's MTU is not locked, neither by a learned lock nor
// by the route's own locked MTU metric ("mtu lock 1400").
void t_dont_fragment_modes(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct metric {
    u16 len, type;
    u32 value;
  };
  const metric locked[] = {{8, 1, 1u << 2}, {8, 2, 1400}};
  struct fib_route_config c = ipv4_test::main_route_config();
  c.gw_family = 2;
  c.gw4 = ip(10, 1, 1, 254);
  c.oif = dev->ifindex;
  c.mx = locked;
  c.mx_len = sizeof(locked);
  KT_ASSERT_EQ(t, ipv4_test::add_main_route(c, ip(10, 9, 0, 0), 16), 0);
  // A report below "min_pmtu" locks what this host learned for 10.1.1.6.
  {
    struct skbuff *icmp = alloc_skb(64, GFP_KERNEL);
    KT_ASSERT_TRUE(t, icmp != nullptr);
    auto *iph = (struct ipv4_header *)skb_put_zero(icmp, 28);
    iph->ver_ihl = 0x45;
    iph->protocol = 17;
    iph->saddr = ip(10, 1, 1, 1);
    iph->daddr = ip(10, 1, 1, 6);
    ipv4_update_pmtu(icmp, &init_net, 300, 0, 17);
    kfree_skb(icmp);
  }
  struct socket *sock = corking_socket(17);
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  const struct {
    __be32 dst;
    u8 pmtu_mode;
    bool df;
  } cases[] = {
      {ip(10, 1, 1, 5), 1, true},  {ip(10, 1, 1, 5), 0, false},  // an MTU nobody locked
      {ip(10, 1, 1, 6), 1, false}, {ip(10, 1, 1, 6), 2, true},   // a learned lock
      {ip(10, 9, 0, 5), 1, false}, {ip(10, 9, 0, 5), 2, true},   // the route's locked metric
  };
  for (auto &k : cases) {
    inet_sk(sk)->pmtu_mode = k.pmtu_mode;
    struct ipv4_flow_key fl = {};
    fl.destination = k.dst;
    struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(rt));
    struct ip_send_cookie ipc = {};
    ipc.tos = -1;
    struct inet_cork_state cork = {};
    struct skbuff *skb = ip_make_packet_oneshot(sk, &fl, copy_pattern, nullptr, 100, 8, &ipc, &rt, &cork, 0);
    ip_rt_put(rt);
    KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(skb));
    KT_EXPECT_EQ(t, (ip_hdr(skb)->frag_off & __builtin_bswap16(IP_DF)) != 0, k.df);
    kfree_skb(skb);
  }
  sock_release(sock);
  corking_done();
  dev_test::tst_destroy(dev);
}

void t_corked_datagram(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *sock = corking_socket(17);
  KT_EXPECT_TRUE(t, sock != nullptr);
  const struct {
    u8 pmtu_mode;
    int err;
  } cases[] = {{1, 0}, {2, -EMSGSIZE}};
  for (auto &c : cases) {
    if (!sock) break;
    struct sock *sk = sock->sk;
    inet_sk(sk)->pmtu_mode = c.pmtu_mode;
    struct ipv4_flow_key fl = {};
    fl.destination = ip(10, 1, 1, 5);
    struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(rt));
    struct ip_send_cookie ipc = {};
    ipc.tos = -1;
    struct inet_cork_state cork = {};
    // A 4000-byte datagram behind an 8-byte transport header.
    struct skbuff *skb = ip_make_packet_oneshot(sk, &fl, copy_pattern, nullptr, 4008, 8, &ipc, &rt, &cork, 0);
    ip_rt_put(rt);  // left to the caller only when the cork did not take it
    if (c.err) {
      KT_EXPECT_EQ(t, IS_ERR(skb) ? (int)PTR_ERR(skb) : 0, c.err);
      continue;
    }
    KT_ASSERT_TRUE(t, !IS_ERR(skb) && skb);
    KT_EXPECT_EQ(t, skb->len, 4028u);
    KT_EXPECT_TRUE(t, skb_has_chain(skb));  // queued in fragment-sized buffers
    KT_EXPECT_EQ(t, ip_hdr(skb)->frag_off & __builtin_bswap16(IP_DF), 0);
    KT_EXPECT_EQ(t, ip_hdr(skb)->protocol, 17);
    KT_EXPECT_EQ(t, sk_wmem_alloc_get(sk), (int)skb->true_size);  // the datagram is charged to the sock
    ip_local_out_prepare(&init_net, sk, skb);  // lengths and checksum
    struct skbuff *queued[3] = {skb, skb_chain_first(skb), skb_chain_first(skb)->next};
    frags = {};
    u64 creates = stat(IPSTATS_MIB_FRAGCREATES), oks = stat(IPSTATS_MIB_FRAGOKS);
    KT_EXPECT_EQ(t, ip_do_fragment(&init_net, sk, skb, capture), 0);
    KT_EXPECT_EQ(t, sk_wmem_alloc_get(sk), 0);
    const unsigned int want_data[] = {1480, 1480, 1048}, want_offset[] = {0, 185, 370};
    KT_ASSERT_EQ(t, frags.n, 3u);
    for (unsigned int i = 0; i < 3; i++) {
      KT_EXPECT_EQ(t, frags.data[i], want_data[i]);
      KT_EXPECT_EQ(t, frags.offset[i], want_offset[i]);
      KT_EXPECT_EQ(t, frags.more[i], i < 2);
      KT_EXPECT_TRUE(t, frags.buffer[i] == queued[i]);  // the queued buffers went out as they were
    }
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_FRAGCREATES) - creates, 3u);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_FRAGOKS) - oks, 1u);
  }
  if (sock) {
    KT_EXPECT_EQ(t, sk_wmem_alloc_get(sock->sk), 0);
    KT_EXPECT_EQ(t, sock->sk->queued_send, 0);
    KT_EXPECT_EQ(t, sock->sk->prepaid_mem, 0);
    // Releasing a sock with nothing charged any more warns of nothing.
    ktest_capture_buffer<2048> cap;
    cap.start();
    sock_release(sock);
    cap.stop();
    KT_EXPECT_EQ(t, cap.count("WARNING"), 0u);
  }
  corking_done();
  dev_test::tst_destroy(dev);
}

// Page data appended to a corked datagram: page fragments fill each
// fragment-sized buffer, continuation buffers take the rest, contiguous
// pieces of one page share a fragment, and the bytes are charged to the sock.
void t_page_appends(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *sock = corking_socket(17);
  struct page *page = alloc_page(GFP_KERNEL);
  KT_EXPECT_TRUE(t, sock && page);
  if (sock && page) {
    struct sock *sk = sock->sk;
    struct ipv4_flow_key fl = {};
    fl.destination = ip(10, 1, 1, 5);
    KT_EXPECT_EQ(t, ip_append_page_data(sk, &fl, page, 0, 100, 0x10), 0);  // a probe sends nothing
    KT_EXPECT_EQ(t, ip_append_page_data(sk, &fl, page, 0, 100, 0), -EINVAL);  // nothing corked
    struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(rt));
    struct ip_send_cookie ipc = {};
    ipc.tos = -1;
    // 100 bytes (8 of them the transport header), then 3000 bytes of the page in three pieces.
    KT_ASSERT_EQ(t, ip_append_to_socket(sk, &fl, copy_pattern, nullptr, 100, 8, &ipc, &rt, 0x8000), 0);
    ip_rt_put(rt);
    dev->features &= ~NETIF_F_SG;
    KT_EXPECT_EQ(t, ip_append_page_data(sk, &fl, page, 0, 100, 0), -EOPNOTSUPP);
    dev->features |= NETIF_F_SG;
    KT_EXPECT_EQ(t, ip_append_page_data(sk, &fl, page, 0, 1000, 0), 0);
    KT_EXPECT_EQ(t, ip_append_page_data(sk, &fl, page, 1000, 1900, 0), 0);  // follows on in the page
    KT_EXPECT_EQ(t, ip_append_page_data(sk, &fl, page, 3000, 100, 0), 0);   // a gap: a new fragment
    const struct {
      unsigned int len, nr_frags;
      struct frag_desc first, last;
    } want[] = {
        {1500, 1, {page, 1380, 0}, {page, 1380, 0}},
        {1500, 1, {page, 1480, 1380}, {page, 1480, 1380}},
        {160, 2, {page, 40, 2860}, {page, 100, 3000}},
    };
    unsigned int n = 0;
    int charged = 0;
    struct skbuff *skb;
    skb_queue_walk(&sk->write_queue, skb) {
      charged += (int)skb->true_size;
      if (n < 3) {
        struct shinfo *sh = skb_shinfo(skb);
        KT_EXPECT_EQ(t, skb->len, want[n].len);
        KT_EXPECT_EQ(t, (unsigned int)sh->nr_frags, want[n].nr_frags);
        const struct frag_desc *f[2] = {&sh->frags[0], &sh->frags[sh->nr_frags ? sh->nr_frags - 1 : 0]};
        const struct frag_desc *w[2] = {&want[n].first, &want[n].last};
        for (int i = 0; i < 2; i++) {
          KT_EXPECT_TRUE(t, f[i]->page == w[i]->page);
          KT_EXPECT_EQ(t, f[i]->size, w[i]->size);
          KT_EXPECT_EQ(t, f[i]->offset, w[i]->offset);
        }
      }
      n++;
    }
    KT_EXPECT_EQ(t, n, 3u);
    KT_EXPECT_EQ(t, sk_wmem_alloc_get(sk), charged);
    ip_flush_pending(sk);
    KT_EXPECT_EQ(t, sk_wmem_alloc_get(sk), 0);
    KT_EXPECT_EQ(t, page_ref_count(page), 1);  // the fragments gave their references back
  }
  if (page) __free_page(page);
  if (sock) sock_release(sock);
  corking_done();
  dev_test::tst_destroy(dev);
}

// A reader whose bytes run on across appends: from points to the count of bytes handed over before.
int running_pattern(void *from, char *to, int offset, int len, int odd, struct skbuff *skb) {
  int base = *(int *)from;
  for (int i = 0; i < len; i++) to[i] = (char)((base + offset + i) % 251);
  return 0;
}

// Copied data appended to a corked datagram: on a scatter-gather device it
// fills each queued buffer through page fragments of the sock's cache (one
// page shared by the buffers, contiguous runs merged), new buffers are
// linear; without scatter-gather a buffer made with room for the fragment
// size keeps the data linear, and one without that room takes it as page
// data instead of overrunning its end.  Every byte lands in order and is
// charged to the sock.
void t_copied_page_appends(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *sock = corking_socket(17);
  KT_EXPECT_TRUE(t, sock != nullptr);
  if (sock) {
    // Which cache the copies go to, by the sock's allocation flags.
    const struct {
      gfp_t gfp;
      bool task;
    } caches[] = {{GFP_KERNEL, true}, {GFP_ATOMIC, false}, {GFP_NOFS, false}, {GFP_KERNEL | __GFP_MEMALLOC, false}};
    for (auto &c : caches) {
      sock->sk->allocation = c.gfp;
      KT_EXPECT_TRUE(t, sk_page_frag(sock->sk) == (c.task ? &current_task->task_frag : &sock->sk->frag));
    }
  }
  struct buffer_shape {
    unsigned int len, linear, nr_frags, frag_size, frag_offset;
  };
  const struct {
    bool sg;
    unsigned int flags;
    buffer_shape want[3];
  } cases[] = {
      {true, 0x8000, {{1500, 120, 1, 1380, 0}, {1500, 240, 1, 1260, 1380}, {760, 760, 0, 0, 0}}},
      {false, 0x8000, {{1500, 1500, 0, 0, 0}, {1500, 1500, 0, 0, 0}, {760, 760, 0, 0, 0}}},
      {false, 0, {{1500, 120, 1, 1380, 0}, {1500, 240, 1, 1260, 1380}, {760, 760, 0, 0, 0}}},
  };
  // 100 bytes (8 of them the transport header), then 1000, 600 and 2000.
  const int appends[] = {100, 1000, 600, 2000};
  for (auto &c : cases) {
    if (!sock) break;
    struct sock *sk = sock->sk;
    sk->allocation = GFP_ATOMIC;  // the sock's own cache
    if (c.sg) dev->features |= NETIF_F_SG;
    else dev->features &= ~NETIF_F_SG;
    struct ipv4_flow_key fl = {};
    fl.destination = ip(10, 1, 1, 5);
    struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
    KT_ASSERT_TRUE(t, !IS_ERR(rt));
    struct ip_send_cookie ipc = {};
    ipc.tos = -1;
    int base = 0;
    for (unsigned int i = 0; i < 4; i++) {
      KT_EXPECT_EQ(t, ip_append_to_socket(sk, &fl, running_pattern, &base, appends[i], i ? 0 : 8, &ipc, &rt, c.flags), 0);
      base += appends[i] - (i ? 0 : 8);
    }
    ip_rt_put(rt);  // taken by the cork
    unsigned int n = 0;
    int charged = 0, at = 0, wrong = 0;
    struct skbuff *skb;
    skb_queue_walk(&sk->write_queue, skb) {
      charged += (int)skb->true_size;
      if (n < 3) {
        const buffer_shape &w = c.want[n];
        struct shinfo *sh = skb_shinfo(skb);
        KT_EXPECT_EQ(t, skb->len, w.len);
        KT_EXPECT_EQ(t, skb_headlen(skb), w.linear);
        KT_EXPECT_EQ(t, (unsigned int)sh->nr_frags, w.nr_frags);
        if (sh->nr_frags && w.nr_frags) {
          KT_EXPECT_TRUE(t, sh->frags[0].page == sk->frag.page);
          KT_EXPECT_EQ(t, sh->frags[0].size, w.frag_size);
          KT_EXPECT_EQ(t, sh->frags[0].offset, w.frag_offset);
        }
        // The data after the headers continues the running pattern.
        int from = 20 + (n ? 0 : 8);
        static u8 bytes[1500];
        KT_ASSERT_EQ(t, skb_copy_bits(skb, skb_network_offset(skb) + from, bytes, (int)skb->len - from), 0);
        for (int b = 0; b < (int)skb->len - from; b++, at++)
          if (bytes[b] != (u8)(at % 251)) wrong++;
      }
      n++;
    }
    KT_EXPECT_EQ(t, n, 3u);
    KT_EXPECT_EQ(t, at, base);
    KT_EXPECT_EQ(t, wrong, 0);
    KT_EXPECT_EQ(t, sk_wmem_alloc_get(sk), charged);
    ip_flush_pending(sk);
    KT_EXPECT_EQ(t, sk_wmem_alloc_get(sk), 0);
    // The fragments gave their page references back; the cache keeps its own.
    if (sk->frag.page) KT_EXPECT_EQ(t, page_ref_count(sk->frag.page), 1);
  }
  dev->features |= NETIF_F_SG;
  if (sock) sock_release(sock);
  corking_done();
  dev_test::tst_destroy(dev);
}

// A control sock answers a packet from 127.0.0.1: the reply comes back to the handler.
void t_reply_segment(struct ktest *t) {
  struct net_device *lo = init_net.loopback_dev;
  bool was_up = false;
  KT_ASSERT_EQ(t, ipv4_test::loopback_up(&was_up), 0);
  KT_ASSERT_EQ(t, inet_add_protocol(&handler_253, 253), 0);
  struct socket *sock = corking_socket(253);
  KT_EXPECT_TRUE(t, sock != nullptr);
  struct skbuff *skb = ipv4_test::ipv4_packet(lo, {ip(127, 0, 0, 1), ip(127, 0, 0, 1)});
  if (sock && skb) {
    skb->transport_off = (u16)(skb->network_off + 20);
    static const char reply_data[] = "reply-data";
    struct ip_reply_arg arg = {};
    arg.data = reply_data;
    arg.len = 10;
    arg.csumoffset = -1;
    seen = {};
    ip_send_reply_segment(sock->sk, skb, &IPCB(skb)->options, ip(127, 0, 0, 1), ip(127, 0, 0, 1), &arg, 10, 0);
    dev_test::tst_drain();
    KT_EXPECT_EQ(t, seen.count, 1);
    KT_EXPECT_EQ(t, seen.last_len, 10u);
    KT_EXPECT_EQ(t, seen.last_saddr, ip(127, 0, 0, 1));
  }
  kfree_skb(skb);
  if (sock) sock_release(sock);
  corking_done();
  inet_del_protocol(&handler_253, 253);
  ipv4_test::loopback_restore(was_up);
}

// An 8-byte segment of a connection socket, sent with the given tos.
int queue_segment(struct sock *sk, struct ipv4_flow_key *fl, u8 tos) {
  struct skbuff *skb = alloc_skb(128 + 8, GFP_KERNEL);
  if (!skb) return -ENOMEM;
  skb_reserve(skb, 128);
  memset(skb_put(skb, 8), 0x5a, 8);
  int err = __ip_queue_xmit(sk, skb, fl, tos);
  dev_test::tst_drain();
  return err;
}

int set_socket_options(struct sock *sk, const u8 *bytes, unsigned int len) {
  struct sockopt_value v = {};
  v.kernel = (void *)bytes;
  v.is_kernel = true;
  return ip_setsockopt(sk, 0, IP_OPTIONS, v, len);
}

// A connection socket's segments: the first one routes the socket's flow and
// the route stays with the socket, so later segments need no lookup until the
// namespace's routes change; then the socket's flow is routed again.
void t_queue_xmit_route_cache(struct ktest *t) {
  bool was_up = false;
  KT_ASSERT_EQ(t, ipv4_test::loopback_up(&was_up), 0);
  KT_ASSERT_EQ(t, inet_add_protocol(&handler_253, 253), 0);
  struct socket *sock = corking_socket(253);
  KT_EXPECT_TRUE(t, sock != nullptr);
  if (sock) {
    struct sock *sk = sock->sk;
    inet_daddr(sk) = ip(127, 0, 0, 1);
    struct ipv4_flow_key fl = {};
    seen = {};
    KT_EXPECT_EQ(t, queue_segment(sk, &fl, 0x10), 0);
    KT_EXPECT_EQ(t, seen.count, 1);
    KT_EXPECT_EQ(t, seen.last_len, 8u);
    KT_EXPECT_EQ(t, seen.last_saddr, ip(127, 0, 0, 1));
    KT_EXPECT_EQ(t, seen.last_tos, 0x10);
    KT_EXPECT_EQ(t, fl.destination, ip(127, 0, 0, 1));
    KT_EXPECT_EQ(t, fl.source, ip(127, 0, 0, 1));
    KT_EXPECT_TRUE(t, __sk_dst_get(sk) != nullptr);
    // A peer without a route: the kept route still carries the flow.
    inet_daddr(sk) = ip(10, 77, 0, 1);
    KT_EXPECT_EQ(t, queue_segment(sk, &fl, 0), 0);
    KT_EXPECT_EQ(t, seen.count, 2);
    // Stale after a flush: routed again, and there is no route.
    ip_route_cache_flush(&init_net);
    u64 noroutes = stat(IPSTATS_MIB_OUTNOROUTES);
    KT_EXPECT_EQ(t, queue_segment(sk, &fl, 0), -EHOSTUNREACH);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_OUTNOROUTES) - noroutes, 1u);
    KT_EXPECT_EQ(t, seen.count, 2);
    KT_EXPECT_TRUE(t, __sk_dst_get(sk) == nullptr);
    sock_release(sock);
  }
  corking_done();
  inet_del_protocol(&handler_253, 253);
  ipv4_test::loopback_restore(was_up);
}

// The socket's options go into each segment's header and a source route's
// first hop is where the segment goes; a strict source route may not start
// through a gateway.
void t_queue_xmit_options(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, ipv4_test::add_gateway_route(dev, ip(10, 5, 0, 0), 16, ip(10, 1, 1, 254)), 0);
  struct socket *sock = corking_socket(253);
  KT_EXPECT_TRUE(t, sock != nullptr);
  const struct {
    u8 bytes[8];
    unsigned int len;
    int err;
    u8 ver_ihl;
    __be32 next_hop;
  } cases[] = {
      {{}, 0, 0, 0x45, ip(10, 5, 0, 9)},
      {{7, 7, 4, 0, 0, 0, 0}, 7, 0, 0x47, ip(10, 5, 0, 9)},                        // record route
      {{131, 7, 4, 10, 5, 0, 7}, 7, 0, 0x47, ip(10, 5, 0, 7)},                     // loose, through the gateway
      {{137, 7, 4, 10, 5, 0, 7}, 7, -EHOSTUNREACH, 0, 0},                          // strict, through the gateway
      {{137, 7, 4, 10, 1, 1, 7}, 7, 0, 0x47, ip(10, 1, 1, 7)},                     // strict, on the link
  };
  for (auto &c : cases) {
    if (!sock) break;
    struct sock *sk = sock->sk;
    inet_daddr(sk) = ip(10, 5, 0, 9);
    KT_ASSERT_EQ(t, set_socket_options(sk, c.bytes, c.len), 0);
    sk_dst_reset(sk);
    struct ipv4_flow_key fl = {};
    unsigned int frames = dev_test::tst(dev)->xmit_count;
    u64 noroutes = stat(IPSTATS_MIB_OUTNOROUTES);
    KT_EXPECT_EQ(t, queue_segment(sk, &fl, 0), c.err);
    KT_EXPECT_EQ(t, dev_test::tst(dev)->xmit_count - frames, c.err ? 0u : 1u);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_OUTNOROUTES) - noroutes, c.err ? 1u : 0u);
    if (c.err) continue;
    KT_EXPECT_EQ(t, dev_test::tst(dev)->last_head[0], c.ver_ihl);
    KT_EXPECT_EQ(t, fl.destination, c.next_hop);
    KT_EXPECT_EQ(t, dev_test::tst(dev)->last_len, 20u + 8u + (c.ver_ihl & 15u) * 4u - 20u);
  }
  if (sock) sock_release(sock);
  corking_done();
  dev_test::tst_destroy(dev);
}

// A raw socket's source route sends to its first hop, routed as any other
// destination: a strict route does not ask for the hop to be on the link
// (only the local-route flag or MSG_DONTROUTE do).
void t_raw_source_routes(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, ipv4_test::add_gateway_route(dev, ip(10, 5, 0, 0), 16, ip(10, 1, 1, 254)), 0);
  struct socket *sock = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_RAW, 253, &sock), 0);
  const struct {
    const char *what;
    u8 bytes[8];
    unsigned int len, flags;
    int result;
  } cases[] = {
      {"loose, through the gateway", {131, 7, 4, 10, 5, 0, 7}, 7, 0, 8},
      {"strict, through the gateway", {137, 7, 4, 10, 5, 0, 7}, 7, 0, 8},
      {"strict, on the link", {137, 7, 4, 10, 1, 1, 7}, 7, 0, 8},
      {"strict, through the gateway, MSG_DONTROUTE", {137, 7, 4, 10, 5, 0, 7}, 7, MSG_DONTROUTE, -ENETUNREACH},
      {"none, through the gateway, MSG_DONTROUTE", {}, 0, MSG_DONTROUTE, -ENETUNREACH},
  };
  for (auto &c : cases) {
    KT_ASSERT_EQ(t, set_socket_options(sock->sk, c.bytes, c.len), 0);
    struct sockaddr_in to = {AF_INET, 0, {ip(10, 5, 0, 9)}, {}};
    struct sock_msg msg = {};
    msg.name = &to;
    msg.namelen = sizeof(to);
    msg.flags = c.flags;
    char payload[8] = "payload";
    struct kvec v = {payload, sizeof(payload)};
    if (!KT_EXPECT_EQ(t, kernel_sendmsg(sock, &msg, &v, 1, sizeof(payload)), c.result)) KT_FAIL(t, "%s", c.what);
  }
  sock_release(sock);
  dev_test::tst_destroy(dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_header_checks), KTEST_CASE(t_delivery), KTEST_CASE(t_list_receive), KTEST_CASE(t_local_out_loopback), KTEST_CASE(t_broadcast_loops_back),
    KTEST_CASE(t_multicast_loop), KTEST_CASE(t_rerouted_to_bundle),
    KTEST_CASE(t_netfilter_points), KTEST_CASE(t_pre_routing_drop),
    KTEST_CASE(t_fragment_sizes), KTEST_CASE(t_identifiers), KTEST_CASE(t_identifier_table_fill), KTEST_CASE(t_peers),
    KTEST_CASE(t_user_options), KTEST_CASE(t_received_options), KTEST_CASE(t_reply_and_restore),
    KTEST_CASE(t_corked_datagram), KTEST_CASE(t_dont_fragment_modes), KTEST_CASE(t_datagram_stamp_ids), KTEST_CASE(t_error_queue_reads), KTEST_CASE(t_page_appends), KTEST_CASE(t_copied_page_appends),
    KTEST_CASE(t_reply_segment), KTEST_CASE(t_queue_xmit_route_cache), KTEST_CASE(t_queue_xmit_options),
    KTEST_CASE(t_raw_source_routes),
};

} // namespace

KTEST_SUITE(ipv4_packets, cases);
