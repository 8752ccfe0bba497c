// IPv4 forwarding between two test devices: what leaves each device (seen
// at post-routing) for packets of different TTLs, sizes, DF bits and types
// of service received on the first, with the counters they move.
#include "ipv4_fixture.h"
#include "../inetpeer.h"
#include "nolvo/jiffies.h"
#include "nolvo/slab.h"
#include "net/icmp.h"
#include "net/netfilter.h"
#include "net/netlink.h"
#include "nolvo/bottom_half.h"
#include "nolvo/ktest.h"

namespace {

using ipv4_test::ip;

// What post-routing saw: per packet the output device, length, priority and the first 48 bytes.
struct sent_packet {
  int ifindex;
  unsigned int len;
  u32 priority;
  u8 head[48];
};
struct sent_log {
  sent_packet p[8];
  int count;
} sent;

unsigned int record_sent(void *priv, struct skbuff *skb, const struct nf_hook_state *state) {
  if (sent.count < 8) {
    sent_packet &s = sent.p[sent.count++];
    s.ifindex = state->out ? state->out->ifindex : 0;
    s.len = skb->len;
    s.priority = skb->priority;
    unsigned int n = skb_headlen(skb) < 48 ? skb_headlen(skb) : 48;
    memset(s.head, 0, sizeof(s.head));
    memcpy(s.head, skb->data, n);
  }
  return NF_ACCEPT;
}

u64 stat(unsigned int field) { return ip_stats_read(&init_net, field); }

void receive(struct net_device *dev, struct skbuff *skb) {
  local_bh_disable();
  ipv4_receive_entry(skb, dev, nullptr, dev);
  local_bh_enable();
  dev_test::tst_drain();
}

// Two devices with forwarding on: a (10.1.1.1/24) where packets come in, b (10.2.2.1/24) where they go.
struct router {
  struct net_device *a, *b;
  struct nf_hook_ops ops;
};

bool router_up(router &r) {
  r.a = ipv4_test::device_with_address(ip(10, 1, 1, 1), 24);
  r.b = ipv4_test::device_with_address(ip(10, 2, 2, 1), 24);
  if (!r.a || !r.b) return false;
  for (struct net_device *d : (struct net_device *[]){r.a, r.b}) ipv4_setting_set(&__in_dev_get_rtnl(d)->cnf, DEVCONF_FORWARDING, 1);
  r.ops = {};
  r.ops.hook = record_sent;
  r.ops.pf = NFPROTO_IPV4;
  r.ops.hooknum = NF_INET_POST_ROUTING;
  return nf_register_net_hooks(&init_net, &r.ops, 1) == 0;
}

void router_down(router &r) {
  nf_unregister_net_hooks(&init_net, &r.ops, 1);
  if (r.a) dev_test::tst_destroy(r.a);
  if (r.b) dev_test::tst_destroy(r.b);
}

u16 be16_at(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

// TTL, DF and the next link's MTU decide between forwarding (TTL one less,
// header sum still right, fragments when allowed) and an ICMP error back to
// the sender with its counter.
void t_forward_decisions(struct ktest *t) {
  router r = {};
  KT_ASSERT_TRUE(t, router_up(r));
  rtnl_lock();
  KT_EXPECT_EQ(t, dev_set_mtu(r.b, 1400), 0);
  rtnl_unlock();
  const struct {
    u8 ttl;
    unsigned int total;
    u16 frag_off;
    unsigned int frames;  // frames b sends (fragments after post-routing)
    u8 icmp_type, icmp_code;
    u32 icmp_info;
    unsigned int counter;  // the counter that moves by one
  } cases[] = {
      {1, 100, 0, 0, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0, IPSTATS_MIB_INHDRERRORS},
      {0, 100, 0, 0, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0, IPSTATS_MIB_INHDRERRORS},
      {2, 100, 0, 1, 0, 0, 0, IPSTATS_MIB_OUTFORWDATAGRAMS},
      {64, 1400, IP_DF, 1, 0, 0, 0, IPSTATS_MIB_OUTFORWDATAGRAMS},
      {64, 1500, IP_DF, 0, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 1400, IPSTATS_MIB_FRAGFAILS},
      {64, 1500, 0, 2, 0, 0, 0, IPSTATS_MIB_FRAGOKS},
  };
  u8 sender = 10;
  for (auto &c : cases) {
    ipv4_test::packet_shape shape = {};
    // A fresh sender each time: ICMP errors are rate-limited per peer.
    shape.saddr = ip(10, 1, 1, sender++);
    shape.daddr = ip(10, 2, 2, 9);
    shape.payload = c.total - 20;
    shape.frag_off = c.frag_off;
    struct skbuff *skb = ipv4_packet(r.a, shape);
    KT_ASSERT_TRUE(t, skb != nullptr);
    auto *iph = ip_hdr(skb);
    iph->ttl = c.ttl;
    ip_send_check(iph);
    sent = {};
    u64 before = stat(c.counter);
    unsigned int frames = dev_test::tst(r.b)->xmit_count;
    receive(r.a, skb);
    KT_EXPECT_EQ(t, dev_test::tst(r.b)->xmit_count - frames, c.frames);
    KT_EXPECT_EQ(t, stat(c.counter) - before, 1u);
    int out_b = 0, out_a = 0;
    for (int i = 0; i < sent.count; i++) {
      const sent_packet &p = sent.p[i];
      const u8 *h = p.head;
      KT_EXPECT_EQ(t, ip_header_sum(h, h[0] & 15u), 0u);
      if (p.ifindex == r.b->ifindex) {
        out_b++;
        KT_EXPECT_EQ(t, h[8], (u8)(c.ttl - 1));
        KT_EXPECT_EQ(t, p.len, c.total);
      } else if (p.ifindex == r.a->ifindex) {
        out_a++;
        KT_EXPECT_EQ(t, h[9], 1);  // ICMP
        KT_EXPECT_MEMEQ(t, h + 16, &shape.saddr, 4);
        const u8 *icmp = h + (h[0] & 15u) * 4;
        KT_EXPECT_EQ(t, icmp[0], c.icmp_type);
        KT_EXPECT_EQ(t, icmp[1], c.icmp_code);
        KT_EXPECT_EQ(t, (u32)be16_at(icmp + 4) << 16 | be16_at(icmp + 6), c.icmp_info);
      }
    }
    KT_EXPECT_EQ(t, out_b, c.frames ? 1 : 0);
    KT_EXPECT_EQ(t, out_a, c.icmp_type ? 1 : 0);
    if (out_b != (c.frames ? 1 : 0)) ktest_note("ttl %u total %u df %u", c.ttl, c.total, c.frag_off);
  }
  router_down(r);
}

// With "ip_forward_update_priority" on, a forwarded packet's priority comes
// from its type of service; with it off the packet keeps its own.
void t_forward_priority(struct ktest *t) {
  router r = {};
  KT_ASSERT_TRUE(t, router_up(r));
  int saved = inet_net_defaults(&init_net)->ip_forward_update_priority;
  const struct {
    int update;
    u8 tos;
    u32 priority;
  } cases[] = {
      {1, 0x00, 0}, {1, 0x02, 0}, {1, 0x08, 2}, {1, 0x10, 6}, {1, 0x18, 4}, {1, 0x1e, 4}, {0, 0x10, 0},
  };
  for (auto &c : cases) {
    inet_net_defaults(&init_net)->ip_forward_update_priority = c.update;
    ipv4_test::packet_shape shape = {};
    shape.saddr = ip(10, 1, 1, 9);
    shape.daddr = ip(10, 2, 2, 9);
    shape.tos = c.tos;
    struct skbuff *skb = ipv4_packet(r.a, shape);
    KT_ASSERT_TRUE(t, skb != nullptr);
    sent = {};
    receive(r.a, skb);
    KT_EXPECT_EQ(t, sent.count, 1);
    if (sent.count == 1) KT_EXPECT_EQ(t, sent.p[0].priority, c.priority);
  }
  inet_net_defaults(&init_net)->ip_forward_update_priority = saved;
  router_down(r);
}

// A packet sent back out of the device it came in on makes a redirect to the
// better gateway, thinned out per sender: after a redirect the next waits
// "redirect_load" << count ticks, none go after "redirect_number" until
// "redirect_silence" ticks of quiet.
void t_redirects(struct ktest *t) {
  router r = {};
  KT_ASSERT_TRUE(t, router_up(r));
  struct fib_route_config c = {};
  c.net = &init_net;
  c.table = RT_TABLE_MAIN;
  c.type = RTN_UNICAST;
  c.scope = RT_SCOPE_UNIVERSE;
  c.gw_family = 2;
  c.gw4 = ip(10, 1, 1, 254);
  c.oif = r.a->ifindex;
  c.protocol = 3;
  KT_ASSERT_EQ(t, ipv4_test::add_main_route(c, ip(10, 9, 0, 0), 16), 0);
  const __be32 sender = ip(10, 1, 1, 77);
  struct inet_peer_key key = {{sender, 0, 0, 0}, 2};
  struct inet_peer *peer = inet_getpeer(inet_peer_base_of(&init_net), &key, 1);
  KT_ASSERT_TRUE(t, peer != nullptr);
  const struct {
    u32 count_before;
    unsigned long ago;  // last_refill this many ticks back
    bool sent;
    u32 count_after;
  } cases[] = {
      {0, 0, true, 1},       // the first one goes at once
      {1, 0, false, 1},      // too soon after it
      {1, 5, true, 2},       // 2 << 1 ticks have passed
      {3, 15, false, 3},     // 2 << 3 = 16 not yet
      {3, 17, true, 4},
      {9, 100, false, 9},    // the sender ignores them: silence
      {9, 2049, true, 1},    // quiet for "redirect_silence": counted afresh
  };
  for (auto &row : cases) {
    peer->redirect_count = row.count_before;
    peer->last_refill = jiffies - row.ago;
    ipv4_test::packet_shape shape = {};
    shape.saddr = sender;
    shape.daddr = ip(10, 9, 0, 5);
    struct skbuff *skb = ipv4_packet(r.a, shape);
    KT_ASSERT_TRUE(t, skb != nullptr);
    sent = {};
    receive(r.a, skb);
    int redirects = 0, forwarded = 0;
    for (int i = 0; i < sent.count; i++) {
      const u8 *h = sent.p[i].head;
      if (sent.p[i].ifindex != r.a->ifindex) continue;
      if (h[9] == 1 && h[20] == ICMP_REDIRECT) {
        redirects++;
        KT_EXPECT_EQ(t, h[21], 1);  // for the host
        KT_EXPECT_MEMEQ(t, h + 24, &c.gw4, 4);
        KT_EXPECT_MEMEQ(t, h + 16, &sender, 4);
      } else if (h[9] == 253) {
        forwarded++;
      }
    }
    KT_EXPECT_EQ(t, forwarded, 1);
    KT_EXPECT_EQ(t, redirects, row.sent ? 1 : 0);
    KT_EXPECT_EQ(t, peer->redirect_count, row.count_after);
  }
  inet_putpeer(peer);
  router_down(r);
}

// The MTU an output route to dst has now (0 without a route).
unsigned int route_mtu_to(__be32 dst, bool *locked = nullptr) {
  struct ipv4_flow_key fl = {};
  fl.destination = dst;
  struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
  if (IS_ERR(rt)) return 0;
  unsigned int mtu = ipv4_route_mtu(&rt->dst);
  if (locked) *locked = rt->mtu_locked;
  ip_rt_put(rt);
  return mtu;
}

// An ICMP "fragmentation needed" quoting a UDP packet from 10.2.2.1 to dst says mtu.
void learn_mtu(__be32 dst, u32 mtu) {
  struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
  if (!skb) return;
  auto *iph = (struct ipv4_header *)skb_put_zero(skb, 28);
  iph->ver_ihl = 0x45;
  iph->protocol = 17;
  iph->saddr = ip(10, 2, 2, 1);
  iph->daddr = dst;
  ipv4_update_pmtu(skb, &init_net, mtu, 0, 17);
  kfree_skb(skb);
}

// Learned path MTUs are kept per destination: they only come down, below
// "min_pmtu" the minimum is locked, they follow a smaller device MTU, other
// destinations keep the device's, and an expired one is forgotten.
void t_learned_mtus(struct ktest *t) {
  router r = {};
  KT_ASSERT_TRUE(t, router_up(r));
  const __be32 d1 = ip(10, 2, 2, 9), d2 = ip(10, 2, 2, 10);
  KT_EXPECT_EQ(t, route_mtu_to(d1), 1500u);
  const struct {
    u32 learned;
    unsigned int mtu;
    bool locked;
  } steps[] = {
      {1400, 1400, false}, {1450, 1400, false}, {1300, 1300, false}, {500, 552, true}, {400, 552, true},
  };
  for (auto &st : steps) {
    learn_mtu(d1, st.learned);
    bool locked = false;
    KT_EXPECT_EQ(t, route_mtu_to(d1, &locked), st.mtu);
    KT_EXPECT_EQ(t, locked, st.locked);
    KT_EXPECT_EQ(t, route_mtu_to(d2), 1500u);
  }
  // The exception keeps the learned MTU for "mtu_expires" ticks.
  struct ipv4_flow_key fl = {};
  fl.destination = d2;
  learn_mtu(d2, 1400);
  struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(rt));
  KT_EXPECT_EQ(t, rt->path_mtu, 1400u);
  long left = (long)(rt->dst.expires - jiffies);
  KT_EXPECT_GT(t, left, 60000 - 100);
  KT_EXPECT_LE(t, left, 60000);
  ip_rt_put(rt);
  // A smaller device MTU brings the learned one down with it.
  rtnl_lock();
  KT_EXPECT_EQ(t, dev_set_mtu(r.b, 1200), 0);
  rtnl_unlock();
  KT_EXPECT_EQ(t, route_mtu_to(d2), 1200u);
  // Expired: the route is remade with the device's MTU.
  struct fib_flow_key key = {d2, 0, RT_SCOPE_UNIVERSE, 0, 0};
  struct fib_lookup_result res;
  rcu_read_lock();
  KT_EXPECT_EQ(t, fib_lookup(&init_net, &key, &res, 0), 0);
  struct route_exception *e = route_exception_find(res.nhc, d2);
  KT_EXPECT_TRUE(t, e != nullptr);
  if (e) e->expires = jiffies - 1;
  rcu_read_unlock();
  KT_EXPECT_EQ(t, route_mtu_to(d2), 1200u);
  rcu_read_lock();
  KT_EXPECT_TRUE(t, route_exception_find(res.nhc, d2) == nullptr);
  rcu_read_unlock();
  rtnl_lock();
  KT_EXPECT_EQ(t, dev_set_mtu(r.b, 1500), 0);
  rtnl_unlock();
  KT_EXPECT_EQ(t, route_mtu_to(d2), 1500u);
  router_down(r);
}

// The gateway an output route to dst goes through (0: none).
__be32 route_gateway_to(__be32 dst) {
  struct ipv4_flow_key fl = {};
  fl.destination = dst;
  struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
  if (IS_ERR(rt)) return 0;
  __be32 gw = rt->uses_gateway ? rt->gateway : 0;
  ip_rt_put(rt);
  return gw;
}

// An ICMP redirect received on dev from `from`, naming gw for UDP from 10.1.1.1 to dst.
void deliver_redirect(struct net_device *dev, __be32 from, __be32 gw, __be32 dst) {
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  if (!skb) return;
  skb_reserve(skb, 32);
  skb_reset_network_header(skb);
  auto *outer = (struct ipv4_header *)skb_put_zero(skb, 20);
  outer->ver_ihl = 0x45;
  outer->protocol = 1;
  outer->saddr = from;
  outer->daddr = ip(10, 1, 1, 1);
  skb_pull(skb, 20);
  skb_reset_transport_header(skb);
  auto *icmph = (struct icmp_header *)skb_put_zero(skb, 8);
  icmph->type = ICMP_REDIRECT;
  icmph->code = 1;
  icmph->un.gateway = gw;
  skb_pull(skb, 8);
  auto *quoted = (struct ipv4_header *)skb_put_zero(skb, 28);
  quoted->ver_ihl = 0x45;
  quoted->protocol = 17;
  quoted->saddr = ip(10, 1, 1, 1);
  quoted->daddr = dst;
  skb->dev = dev;
  ipv4_redirect(skb, &init_net, 0, 17);
  kfree_skb(skb);
}

// A redirect is followed only from the route's own gateway, toward a unicast
// address on the same link, while redirects are accepted; with
// "secure_redirects" only toward a gateway some route already names.
void t_redirect_acceptance(struct ktest *t) {
  router r = {};
  KT_ASSERT_TRUE(t, router_up(r));
  struct in_device *in_dev = __in_dev_get_rtnl(r.a);
  ipv4_setting_set(&in_dev->cnf, DEVCONF_FORWARDING, 0);
  struct ipv4_device_settings *all = devconf_all(&init_net);
  int saved_accept = ipv4_setting(all, DEVCONF_ACCEPT_REDIRECTS), saved_secure = ipv4_setting(all, DEVCONF_SECURE_REDIRECTS),
      saved_shared = ipv4_setting(all, DEVCONF_SHARED_MEDIA);
  struct fib_route_config c = {};
  c.net = &init_net;
  c.table = RT_TABLE_MAIN;
  c.type = RTN_UNICAST;
  c.scope = RT_SCOPE_UNIVERSE;
  c.gw_family = 2;
  c.gw4 = ip(10, 1, 1, 254);
  c.oif = r.a->ifindex;
  c.protocol = 3;
  KT_ASSERT_EQ(t, ipv4_test::add_main_route(c, ip(10, 9, 0, 0), 16), 0);
  c.gw4 = ip(10, 1, 1, 252);
  KT_ASSERT_EQ(t, ipv4_test::add_main_route(c, ip(10, 8, 0, 0), 16), 0);
  const struct {
    int accept, secure, shared;
    __be32 from, gw;
    bool followed;
  } cases[] = {
      {1, 0, 0, ip(10, 1, 1, 254), ip(10, 1, 1, 253), true},
      {1, 0, 0, ip(10, 1, 1, 250), ip(10, 1, 1, 253), false},  // not from the current gateway
      {1, 0, 0, ip(10, 1, 1, 254), ip(224, 0, 0, 1), false},   // multicast
      {1, 0, 0, ip(10, 1, 1, 254), ip(10, 3, 3, 3), false},    // off the link
      {1, 0, 1, ip(10, 1, 1, 254), ip(10, 3, 3, 3), true},     // shared media: any unicast address
      {1, 0, 1, ip(10, 1, 1, 254), ip(10, 1, 1, 1), false},    // shared media: a local address
      {1, 0, 0, ip(10, 1, 1, 254), ip(10, 1, 1, 254), false},  // the same gateway
      {0, 0, 0, ip(10, 1, 1, 254), ip(10, 1, 1, 253), false},  // not accepted
      {1, 1, 0, ip(10, 1, 1, 254), ip(10, 1, 1, 253), false},  // unknown gateway
      {1, 1, 0, ip(10, 1, 1, 254), ip(10, 1, 1, 252), true},   // a gateway of another route
  };
  u8 n = 1;
  for (auto &row : cases) {
    const __be32 dst = ip(10, 9, 0, n++);
    for (struct ipv4_device_settings *set : (struct ipv4_device_settings *[]){all, &in_dev->cnf}) {
      ipv4_setting_set(set, DEVCONF_ACCEPT_REDIRECTS, row.accept);
      ipv4_setting_set(set, DEVCONF_SECURE_REDIRECTS, row.secure);
      ipv4_setting_set(set, DEVCONF_SHARED_MEDIA, row.shared);
    }
    KT_EXPECT_EQ(t, route_gateway_to(dst), ip(10, 1, 1, 254));
    deliver_redirect(r.a, row.from, row.gw, dst);
    KT_EXPECT_EQ(t, route_gateway_to(dst), (row.followed ? row.gw : ip(10, 1, 1, 254)));
    KT_EXPECT_EQ(t, route_gateway_to(ip(10, 9, 0, 200)), ip(10, 1, 1, 254));
  }
  ipv4_setting_set(all, DEVCONF_ACCEPT_REDIRECTS, saved_accept);
  ipv4_setting_set(all, DEVCONF_SECURE_REDIRECTS, saved_secure);
  ipv4_setting_set(all, DEVCONF_SHARED_MEDIA, saved_shared);
  router_down(r);
}

// What one exception dump call with `room` bytes of buffer wrote: messages, and their destinations.
struct dumped {
  int err, index, count;
  __be32 dst[8];
};

dumped dump_exceptions(struct fib_info *fi, int start, unsigned int room) {
  dumped d = {};
  struct skbuff *skb = alloc_skb(4096, GFP_KERNEL), *req = alloc_skb(64, GFP_KERNEL);
  if (!skb || !req) {
    kfree_skb(skb);
    kfree_skb(req);
    d.err = -ENOMEM;
    return d;
  }
  if ((int)room < skb_tailroom(skb)) skb_put_zero(skb, (unsigned int)skb_tailroom(skb) - room);
  unsigned int from = skb->len;
  struct nlmsg_header nlh = {16, 26, 0x301, 77, 0};
  struct netlink_dump_cb cb = {};
  cb.skb = req;
  cb.nlh = &nlh;
  d.err = route_exception_dump(skb, &cb, RT_TABLE_MAIN, fi, &d.index, start, NLM_F_MULTI);
  for (unsigned int off = from; off + 16 <= skb->len && d.count < 8;) {
    auto *h = (const struct nlmsg_header *)(skb->data + off);
    if (h->len < 28 || h->type != 24 || h->seq != 77) break;
    for (unsigned int a = off + 28; a + 8 <= off + h->len;) {
      u16 alen = *(const u16 *)(skb->data + a), atype = *(const u16 *)(skb->data + a + 2);
      if (alen < 4) break;
      if (atype == 1 && alen == 8) memcpy(&d.dst[d.count], skb->data + a + 4, 4);
      a += (alen + 3u) & ~3u;
    }
    d.count++;
    off += (h->len + 3u) & ~3u;
  }
  kfree_skb(skb);
  kfree_skb(req);
  return d;
}

// Cloned-route dumps list each live exception holding a route once, resume
// where a full buffer stopped them, and skip expired ones.
void t_exception_dump(struct ktest *t) {
  router r = {};
  KT_ASSERT_TRUE(t, router_up(r));
  const __be32 dsts[3] = {ip(10, 2, 2, 20), ip(10, 2, 2, 21), ip(10, 2, 2, 22)};
  for (__be32 d : dsts) {
    learn_mtu(d, 1300);
    KT_EXPECT_EQ(t, route_mtu_to(d), 1300u);  // the lookup leaves a route stored in the exception
  }
  struct fib_flow_key key = {dsts[0], 0, RT_SCOPE_UNIVERSE, 0, 0};
  struct fib_lookup_result res;
  rcu_read_lock();
  KT_ASSERT_EQ(t, fib_lookup(&init_net, &key, &res, 0), 0);
  rcu_read_unlock();
  dumped all = dump_exceptions(res.info, 0, 4096);
  KT_EXPECT_EQ(t, all.err, 0);
  KT_EXPECT_EQ(t, all.count, 3);
  KT_EXPECT_EQ(t, all.index, 3);
  int seen = 0;
  for (int i = 0; i < all.count; i++)
    for (__be32 d : dsts) seen += all.dst[i] == d;
  KT_EXPECT_EQ(t, seen, 3);
  dumped rest = dump_exceptions(res.info, 2, 4096);
  KT_EXPECT_EQ(t, rest.count, 1);
  // Room for a single message: the call stops at the second with its index.
  unsigned int one = 0;
  {
    struct skbuff *skb = alloc_skb(4096, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    struct nlmsg_header nlh = {16, 26, 0x301, 77, 0};
    struct netlink_dump_cb cb = {};
    cb.skb = skb;
    cb.nlh = &nlh;
    int index = 0;
    struct skbuff *out = alloc_skb(4096, GFP_KERNEL);
    KT_ASSERT_TRUE(t, out != nullptr);
    KT_EXPECT_EQ(t, route_exception_dump(out, &cb, RT_TABLE_MAIN, res.info, &index, 2, NLM_F_MULTI), 0);
    one = out->len;
    kfree_skb(out);
    kfree_skb(skb);
  }
  dumped part = dump_exceptions(res.info, 0, one + 8);
  KT_EXPECT_EQ(t, part.err, -EMSGSIZE);
  KT_EXPECT_EQ(t, part.count, 1);
  KT_EXPECT_EQ(t, part.index, 1);
  dumped resumed = dump_exceptions(res.info, part.index, 4096);
  KT_EXPECT_EQ(t, resumed.count, 2);
  // An expired exception is not listed.
  rcu_read_lock();
  struct route_exception *e = route_exception_find(res.nhc, dsts[1]);
  KT_EXPECT_TRUE(t, e != nullptr);
  if (e) e->expires = jiffies - 1;
  rcu_read_unlock();
  KT_EXPECT_EQ(t, dump_exceptions(res.info, 0, 4096).count, 2);
  router_down(r);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_forward_decisions),
    KTEST_CASE(t_forward_priority),
    KTEST_CASE(t_redirects),
    KTEST_CASE(t_learned_mtus),
    KTEST_CASE(t_redirect_acceptance),
    KTEST_CASE(t_exception_dump),
};

} // namespace

KTEST_SUITE(ipv4_forward, cases);
