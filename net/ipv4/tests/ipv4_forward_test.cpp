// IPv4 forwarding between two test devices: what leaves each device (seen
// at post-routing) for packets of different TTLs, sizes, DF bits and types
// of service received on the first, with the counters they move; the
// errors of unreachable routes, aggregates toward a small MTU, IPsec on the
// forwarding path and policy rules on received packets.
#include "ipv4_fixture.h"
#include "../inetpeer.h"
#include "nolvo/jiffies.h"
#include "nolvo/slab.h"
#include "net/icmp.h"
#include "net/netfilter.h"
#include "net/netlink.h"
#include "nolvo/bottom_half.h"
#include "nolvo/ktest.h"
#include "net/fib_rules.h"
#include "net/dst_metadata.h"
#include "net/packet_type.h"
#include "net/skb_ext.h"
#include "net/tcp.h"
#include "net/socket.h"
#include "net/inet_sock.h"
#include "net/xfrm.h"
#include "../../core/tests/rule_request.h"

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
  const __be32 gw = ip(10, 1, 1, 254);
  KT_ASSERT_EQ(t, ipv4_test::add_gateway_route(r.a, ip(10, 9, 0, 0), 16, gw), 0);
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
        KT_EXPECT_MEMEQ(t, h + 24, &gw, 4);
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
// "min_pmtu" the minimum is locked, they follow a smaller device MTU (a
// locked one also an equal one, and is unlocked), other destinations keep
// the device's, and an expired one is forgotten.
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
  // Expired: the route is remade with the device's MTU, and one still held
  // (as by a socket) fails its check.
  struct ipv4_route *held = ip_route_output_key_hash(&init_net, &fl, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(held));
  KT_EXPECT_EQ(t, held->path_mtu, 1200u);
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
  KT_EXPECT_TRUE(t, held->dst.ops->check(&held->dst, 0) == nullptr);
  ip_rt_put(held);
  rtnl_lock();
  KT_EXPECT_EQ(t, dev_set_mtu(r.b, 1500), 0);
  rtnl_unlock();
  KT_EXPECT_EQ(t, route_mtu_to(d2), 1500u);
  // A locked minimum takes a device MTU not above it, and is unlocked.
  bool locked = false;
  KT_EXPECT_EQ(t, route_mtu_to(d1, &locked), 552u);
  KT_EXPECT_TRUE(t, locked);
  rtnl_lock();
  KT_EXPECT_EQ(t, dev_set_mtu(r.b, 552), 0);
  rtnl_unlock();
  KT_EXPECT_EQ(t, route_mtu_to(d1, &locked), 552u);
  KT_EXPECT_FALSE(t, locked);
  rtnl_lock();
  KT_EXPECT_EQ(t, dev_set_mtu(r.b, 1500), 0);
  rtnl_unlock();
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
  KT_ASSERT_EQ(t, ipv4_test::add_gateway_route(r.a, ip(10, 9, 0, 0), 16, ip(10, 1, 1, 254)), 0);
  KT_ASSERT_EQ(t, ipv4_test::add_gateway_route(r.a, ip(10, 8, 0, 0), 16, ip(10, 1, 1, 252)), 0);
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

// The ICMP errors post-routing saw leaving a toward src, by code (type 3 only).
int unreachables_to(__be32 src, u8 code) {
  int n = 0;
  for (int i = 0; i < sent.count; i++) {
    const u8 *h = sent.p[i].head;
    if (h[9] == 1 && h[20] == ICMP_DEST_UNREACH && h[21] == code && !memcmp(h + 16, &src, 4)) n++;
  }
  return n;
}

// Unreachable and prohibit routes, and no route at all, answer a forwarded
// packet with host unreachable, administratively prohibited and net
// unreachable; the answers to one source come out of its own bucket of
// "error_burst" ticks at "error_cost" each: five of a burst of ten.
void t_error_routes(struct ktest *t) {
  router r = {};
  KT_ASSERT_TRUE(t, router_up(r));
  const u8 types[] = {RTN_UNREACHABLE, RTN_PROHIBIT};
  for (u8 type : types) {
    struct fib_route_config c = ipv4_test::main_route_config(type);
    KT_ASSERT_EQ(t, ipv4_test::add_main_route(c, type == RTN_UNREACHABLE ? ip(10, 3, 0, 0) : ip(10, 4, 0, 0), 16), 0);
  }
  // Only the error bucket limits here: the per-destination ICMP limit,
  // which draws on the same peer, is set aside.
  struct icmp_net_settings *icmp = icmp_settings(&init_net);
  int saved_mask = icmp->ratemask;
  icmp->ratemask = 0;
  const struct {
    __be32 dst;
    int burst;
    u8 code;
    int answers;
    u64 no_routes;  // "InNoRoutes" moves by
  } cases[] = {
      {ip(10, 3, 0, 1), 1, ICMP_HOST_UNREACH, 1, 0},
      {ip(10, 4, 0, 1), 1, ICMP_PKT_FILTERED, 1, 0},
      {ip(10, 5, 0, 1), 1, ICMP_NET_UNREACH, 1, 1},
      {ip(10, 5, 0, 1), 10, ICMP_NET_UNREACH, 5, 10},
  };
  u8 sender = 100;
  for (auto &c : cases) {
    const __be32 src = ip(10, 1, 1, sender++);
    sent = {};
    icmp_global_bucket = {50, (u32)jiffies};
    u64 before = stat(IPSTATS_MIB_INNOROUTES);
    unsigned int frames = dev_test::tst(r.b)->xmit_count;
    for (int i = 0; i < c.burst; i++) {
      ipv4_test::packet_shape shape = {};
      shape.saddr = src;
      shape.daddr = c.dst;
      struct skbuff *skb = ipv4_packet(r.a, shape);
      KT_ASSERT_TRUE(t, skb != nullptr);
      receive(r.a, skb);
    }
    KT_EXPECT_EQ(t, unreachables_to(src, c.code), c.answers);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_INNOROUTES) - before, c.no_routes);
    KT_EXPECT_EQ(t, dev_test::tst(r.b)->xmit_count, frames);
  }
  icmp->ratemask = saved_mask;
  router_down(r);
}

// The frames a device sends, as its packet tap sees them: how many, the longest.
struct frame_tap {
  struct rx_protocol_handler tap;
  unsigned int count, longest;
} frames_out;

int tap_frame(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *, struct net_device *) {
  if (skb->pkttype == PACKET_OUTGOING) {
    frames_out.count++;
    if (skb->len > frames_out.longest) frames_out.longest = skb->len;
  }
  kfree_skb(skb);
  return 0;
}

// A received TCP aggregate of three 1400-byte segments, without DF, toward
// a link of MTU 1000: every frame that leaves fits the link (the segments
// are cut and each fragmented), and all the payload leaves.
void t_aggregate_to_small_mtu(struct ktest *t) {
  router r = {};
  KT_ASSERT_TRUE(t, router_up(r));
  rtnl_lock();
  KT_EXPECT_EQ(t, dev_set_mtu(r.b, 1000), 0);
  rtnl_unlock();
  constexpr unsigned int MSS = 1400, SEGS = 3, TCPH = 20;
  ipv4_test::packet_shape shape = {};
  shape.saddr = ip(10, 1, 1, 9);
  shape.daddr = ip(10, 2, 2, 9);
  shape.protocol = 6;
  shape.payload = TCPH + SEGS * MSS;
  struct skbuff *skb = ipv4_packet(r.a, shape);
  KT_ASSERT_TRUE(t, skb != nullptr);
  auto *th = (struct tcp_header *)(skb->data + 20);
  memset(th, 0, TCPH);
  th->source = tcp_swab16(40000);
  th->dest = tcp_swab16(80);
  th->seq = tcp_swab32(1);
  th->doff_res = (TCPH / 4) << 4;
  th->flags = TCPHDR_ACK;
  th->window = tcp_swab16(512);
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  skb_shinfo(skb)->gso_size = MSS;
  skb_shinfo(skb)->gso_segs = SEGS;
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
  frames_out = {};
  frames_out.tap.proto_type = eth_proto(ETH_P_ALL);
  frames_out.tap.bound_dev = r.b;
  frames_out.tap.receive_fn = tap_frame;
  dev_add_pack(&frames_out.tap);
  u64 fragged = stat(IPSTATS_MIB_FRAGOKS);
  receive(r.a, skb);
  dev_remove_pack(&frames_out.tap);
  KT_EXPECT_GT(t, frames_out.count, SEGS);
  KT_EXPECT_LE(t, frames_out.longest, 1000u);
  KT_EXPECT_EQ(t, stat(IPSTATS_MIB_FRAGOKS) - fragged, (u64)SEGS);
  router_down(r);
}

// Forwarding and IPsec: a packet that came through a transform makes no
// redirect (the same packet in the clear does), and a default output
// policy that blocks refuses forwarded packets although no policy exists.
void t_forward_ipsec(struct ktest *t) {
  router r = {};
  KT_ASSERT_TRUE(t, router_up(r));
  KT_ASSERT_EQ(t, ipv4_test::add_gateway_route(r.a, ip(10, 9, 0, 0), 16, ip(10, 1, 1, 254)), 0);
  struct ipsec_namespace_state *ns = ipsec_net(&init_net);
  const struct {
    bool sec_path, block_out;
    __be32 dst;
    int redirects, forwarded;
  } cases[] = {
      {false, false, ip(10, 9, 0, 5), 1, 1},
      {true, false, ip(10, 9, 0, 5), 0, 1},
      {false, false, ip(10, 2, 2, 9), 0, 1},
      {false, true, ip(10, 2, 2, 9), 0, 0},
  };
  u8 sender = 150;
  for (auto &row : cases) {
    ipv4_test::packet_shape shape = {};
    shape.saddr = ip(10, 1, 1, sender++);
    shape.daddr = row.dst;
    struct skbuff *skb = ipv4_packet(r.a, shape);
    KT_ASSERT_TRUE(t, skb != nullptr);
    if (row.sec_path) {
      auto *sp = (struct secpath *)skb_ext_add(skb, SKB_EXT_SEC_PATH);
      KT_ASSERT_TRUE(t, sp != nullptr);
      sp->len = sp->olen = 0;
    }
    ns->default_policy[XFRM_POLICY_OUT] = row.block_out ? XFRM_POLICY_BLOCK : 2;
    sent = {};
    unsigned int frames = dev_test::tst(r.a)->xmit_count + dev_test::tst(r.b)->xmit_count;
    receive(r.a, skb);
    ns->default_policy[XFRM_POLICY_OUT] = 2;
    int redirects = 0, forwarded = 0;
    for (int i = 0; i < sent.count; i++) {
      const u8 *h = sent.p[i].head;
      if (h[9] == 1 && h[20] == ICMP_REDIRECT) redirects++;
      else if (h[9] == 253) forwarded++;
    }
    KT_EXPECT_EQ(t, redirects, row.redirects);
    KT_EXPECT_EQ(t, forwarded, row.forwarded);
    KT_EXPECT_EQ(t, dev_test::tst(r.a)->xmit_count + dev_test::tst(r.b)->xmit_count - frames,
                 (unsigned int)(row.redirects + row.forwarded));
  }
  router_down(r);
}

// ---- policy rules on received packets (these leave the namespace with rules of its own: they run last) ----

// Adds (or deletes) a rule: from src/32 when src is set, of protocol ip_proto and destination port dport when
// set, with action and priority.  The request's result.
int rule_change(int type, u8 action, u32 priority, __be32 src, u8 ip_proto = 0, u16 dport = 0) {
  struct skbuff *skb = alloc_skb(512, GFP_KERNEL);
  if (!skb) return -ENOMEM;
  struct nlmsg_header *nlh = nlmsg_put(skb, 0, 1, type, sizeof(struct fib_rule_hdr), NLM_F_REQUEST);
  auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
  memset(frh, 0, sizeof(*frh));
  frh->family = 2;
  frh->action = action;
  if (src) {
    frh->src_len = 32;
    nla_put(skb, FRA_SRC, 4, &src);
  }
  nla_put_u32(skb, FRA_PRIORITY, priority);
  if (ip_proto) nla_put_u8(skb, FRA_IP_PROTO, ip_proto);
  if (dport) {
    struct fib_rule_port_range range = {dport, dport};
    nla_put(skb, FRA_DPORT_RANGE, sizeof(range), &range);
  }
  return rule_request_send(type, skb, nlh, nullptr);
}

// The packets post-routing saw leave b, from src.
int forwarded_from(const router &r, __be32 src) {
  int n = 0;
  for (int i = 0; i < sent.count; i++)
    if (sent.p[i].ifindex == r.b->ifindex && !memcmp(sent.p[i].head + 12, &src, 4)) n++;
  return n;
}

// With a rule that blackholes one source, a list of two packets to the same
// destination, blocked and allowed in either order, forwards only the
// allowed one: no packet borrows the route of the one before it.
void t_rules_and_list_hints(struct ktest *t) {
  router r = {};
  KT_ASSERT_TRUE(t, router_up(r));
  const __be32 blocked = ip(10, 1, 1, 3), allowed = ip(10, 1, 1, 4);
  KT_ASSERT_EQ(t, rule_change(RTM_NEWRULE, FR_ACT_BLACKHOLE, 100, blocked), 0);
  const __be32 orders[2][2] = {{blocked, allowed}, {allowed, blocked}};
  for (auto &order : orders) {
    struct list_head head;
    INIT_LIST_HEAD(&head);
    for (__be32 src : order) {
      ipv4_test::packet_shape shape = {};
      shape.saddr = src;
      shape.daddr = ip(10, 2, 2, 9);
      struct skbuff *skb = ipv4_packet(r.a, shape);
      KT_ASSERT_TRUE(t, skb != nullptr);
      list_add_tail(&skb->list_link, &head);
    }
    sent = {};
    local_bh_disable();
    ip_receive_list(&head, nullptr, r.a);
    local_bh_enable();
    dev_test::tst_drain();
    KT_EXPECT_EQ(t, forwarded_from(r, allowed), 1);
    KT_EXPECT_EQ(t, forwarded_from(r, blocked), 0);
  }
  KT_EXPECT_EQ(t, rule_change(RTM_DELRULE, FR_ACT_BLACKHOLE, 100, blocked), 0);
  router_down(r);
}

// A rule by protocol and destination port sees the received packet's:
// UDP to port 19 is blackholed, UDP to 20 and TCP to 19 are forwarded.
void t_rules_by_port(struct ktest *t) {
  router r = {};
  KT_ASSERT_TRUE(t, router_up(r));
  KT_ASSERT_EQ(t, rule_change(RTM_NEWRULE, FR_ACT_BLACKHOLE, 101, 0, 17, 19), 0);
  const struct {
    u8 protocol;
    u16 dport;
    int forwarded;
  } cases[] = {{17, 19, 0}, {17, 20, 1}, {6, 19, 1}};
  for (auto &c : cases) {
    ipv4_test::packet_shape shape = {};
    shape.saddr = ip(10, 1, 1, 9);
    shape.daddr = ip(10, 2, 2, 9);
    shape.protocol = c.protocol;
    shape.payload = 20;
    struct skbuff *skb = ipv4_packet(r.a, shape);
    KT_ASSERT_TRUE(t, skb != nullptr);
    const u16 ports[2] = {__builtin_bswap16(5000), __builtin_bswap16(c.dport)};
    memcpy(skb->data + 20, ports, 4);
    sent = {};
    unsigned int frames = dev_test::tst(r.b)->xmit_count;
    receive(r.a, skb);
    KT_EXPECT_EQ(t, dev_test::tst(r.b)->xmit_count - frames, (unsigned int)c.forwarded);
  }
  KT_EXPECT_EQ(t, rule_change(RTM_DELRULE, FR_ACT_BLACKHOLE, 101, 0, 17, 19), 0);
  router_down(r);
}

// A route's routing class (realm) counts the packets it forwards in
// /proc/net/rt_acct: to its class, and from the class of the sender's
// route (none here); a route without a class counts nothing.
void t_route_classes(struct ktest *t) {
  router r = {};
  KT_ASSERT_TRUE(t, router_up(r));
  struct fib_route_config c = ipv4_test::main_route_config();
  c.gw_family = 2;
  c.gw4 = ip(10, 2, 2, 254);
  c.oif = r.b->ifindex;
  c.flow = 5;
  KT_ASSERT_EQ(t, ipv4_test::add_main_route(c, ip(10, 7, 7, 0), 24), 0);
  const struct {
    __be32 dst;
    u32 to5, from0;
  } cases[] = {{ip(10, 7, 7, 9), 1, 1}, {ip(10, 2, 2, 9), 0, 0}, {ip(10, 7, 7, 10), 1, 1}};
  for (auto &cs : cases) {
    const struct route_class_acct to = ip_rt_acct[5], from = ip_rt_acct[0];
    ipv4_test::packet_shape shape = {};
    shape.saddr = ip(10, 1, 1, 9);
    shape.daddr = cs.dst;
    struct skbuff *skb = ipv4_packet(r.a, shape);
    KT_ASSERT_TRUE(t, skb != nullptr);
    receive(r.a, skb);
    KT_EXPECT_EQ(t, ip_rt_acct[5].o_packets - to.o_packets, cs.to5);
    KT_EXPECT_EQ(t, ip_rt_acct[5].o_bytes - to.o_bytes, cs.to5 * 28);
    KT_EXPECT_EQ(t, ip_rt_acct[0].i_packets - from.i_packets, cs.from0);
  }
  router_down(r);
}

// A raw socket on the router-alert chain takes forwarded packets of its
// protocol that carry the option, instead of their being forwarded; it is
// on the chain once, and only a socket on it can leave it.
void t_router_alert(struct ktest *t) {
  router r = {};
  KT_ASSERT_TRUE(t, router_up(r));
  struct socket *sock = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_RAW, 253, &sock), 0);
  int on = 1, off = 0;
  struct sockopt_value von = {}, voff = {};
  von.kernel = &on;
  von.is_kernel = true;
  voff.kernel = &off;
  voff.is_kernel = true;
  const u8 ra[] = {148, 4, 0, 0};
  const struct {
    struct sockopt_value *v;
    int err;
    unsigned int queued, forwarded;
  } steps[] = {{&von, 0, 1, 0}, {&von, -EADDRINUSE, 1, 0}, {&voff, 0, 0, 1}, {&voff, -ENOBUFS, 0, 1}};
  for (auto &st : steps) {
    KT_EXPECT_EQ(t, ip_setsockopt(sock->sk, 0, 5, *st.v, 4), st.err);
    ipv4_test::packet_shape shape = {};
    shape.saddr = ip(10, 1, 1, 9);
    shape.daddr = ip(10, 2, 2, 9);
    struct skbuff *skb = ipv4_test::ipv4_packet(r.a, shape, ra, sizeof(ra));
    KT_ASSERT_TRUE(t, skb != nullptr);
    unsigned int frames = dev_test::tst(r.b)->xmit_count;
    receive(r.a, skb);
    KT_EXPECT_EQ(t, skb_queue_len(&sock->sk->receive_queue), st.queued);
    KT_EXPECT_EQ(t, dev_test::tst(r.b)->xmit_count - frames, st.forwarded);
    skb_queue_purge(&sock->sk->receive_queue);
  }
  sock_release(sock);
  router_down(r);
}

// A rule from src/32 (when set) or of fwmark mark (when set) looking up table: the request's result.
int table_rule_change(int type, u32 priority, __be32 src, u32 mark, u32 table) {
  struct skbuff *skb = alloc_skb(512, GFP_KERNEL);
  if (!skb) return -ENOMEM;
  struct nlmsg_header *nlh = nlmsg_put(skb, 0, 1, type, sizeof(struct fib_rule_hdr), NLM_F_REQUEST);
  auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
  memset(frh, 0, sizeof(*frh));
  frh->family = 2;
  frh->action = FR_ACT_TO_TBL;
  if (src) {
    frh->src_len = 32;
    nla_put(skb, FRA_SRC, 4, &src);
  }
  if (mark) nla_put_u32(skb, FRA_FWMARK, mark);
  nla_put_u32(skb, FRA_PRIORITY, priority);
  nla_put_u32(skb, FRA_TABLE, table);
  return rule_request_send(type, skb, nlh, nullptr);
}

// dst/plen through gw on dev in table id.
int add_table_gateway_route(u32 id, struct net_device *dev, __be32 dst, u8 plen, __be32 gw) {
  struct fib_route_config c = ipv4_test::main_route_config();
  c.table = id;
  c.gw_family = 2;
  c.gw4 = gw;
  c.oif = dev->ifindex;
  rtnl_lock();
  struct fib_table *tb = fib_new_table(&init_net, id);
  struct fib_info *fi = tb ? fib_info_build(&c, nullptr) : (struct fib_info *)ERR_PTR(-ENOMEM);
  int err = (int)PTR_ERR(fi);
  if (!IS_ERR(fi)) {
    struct fib_route_request req = {dst, plen, 0, RTN_UNICAST, NLM_F_CREATE_FLAG, fi};
    err = fib_table_add_route(tb, &req, nullptr);
  }
  rtnl_unlock();
  return err;
}

// The MTU of the output route of a flow from src with mark to dst.
unsigned int flow_mtu(__be32 src, u32 mark, __be32 dst) {
  struct ipv4_flow_key fl = {};
  fl.source = src;
  fl.mark = mark;
  fl.destination = dst;
  struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
  if (IS_ERR(rt)) return 0;
  unsigned int mtu = ipv4_route_mtu(&rt->dst);
  ip_rt_put(rt);
  return mtu;
}

// A packet a tunnel received on a metadata route is routed by its tunnel
// key: a rule blackholes key 42, a packet under key 7 is forwarded.
void t_rules_by_tunnel_key(struct ktest *t) {
  router r = {};
  KT_ASSERT_TRUE(t, router_up(r));
  const __be64 key42 = __builtin_bswap64(42);
  const int types[] = {RTM_NEWRULE, RTM_DELRULE};
  for (int type : types) {
    if (type == RTM_DELRULE) {
      const struct {
        u64 key;
        unsigned int forwarded;
      } cases[] = {{42, 0}, {7, 1}};
      for (auto &c : cases) {
        ipv4_test::packet_shape shape = {};
        shape.saddr = ip(10, 1, 1, 9);
        shape.daddr = ip(10, 2, 2, 9);
        struct skbuff *skb = ipv4_packet(r.a, shape);
        KT_ASSERT_TRUE(t, skb != nullptr);
        struct metadata_dst *md = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_KERNEL);
        KT_ASSERT_TRUE(t, md != nullptr);
        md->u.tun_info.key.tun_id = __builtin_bswap64(c.key);
        skb_dst_set(skb, &md->dst);
        unsigned int frames = dev_test::tst(r.b)->xmit_count;
        receive(r.a, skb);
        KT_EXPECT_EQ(t, dev_test::tst(r.b)->xmit_count - frames, c.forwarded);
      }
    }
    struct skbuff *skb = alloc_skb(512, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    struct nlmsg_header *nlh = nlmsg_put(skb, 0, 1, type, sizeof(struct fib_rule_hdr), NLM_F_REQUEST);
    auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
    memset(frh, 0, sizeof(*frh));
    frh->family = 2;
    frh->action = FR_ACT_BLACKHOLE;
    nla_put_u32(skb, FRA_PRIORITY, 102);
    nla_put(skb, FRA_TUN_ID, 8, &key42);
    KT_EXPECT_EQ(t, rule_request_send(type, skb, nlh, nullptr), 0);
  }
  router_down(r);
}

// A path MTU learned for a flow that policy rules send through another
// table is kept on that table's nexthop, so the flow's own route sees it:
// a rule by source, and one by mark with the error's mark reflected.
void t_learned_mtus_by_rules(struct ktest *t) {
  router r = {};
  KT_ASSERT_TRUE(t, router_up(r));
  const u32 table = 100;
  KT_ASSERT_EQ(t, ipv4_test::add_gateway_route(r.a, ip(10, 9, 9, 0), 24, ip(10, 1, 1, 254)), 0);
  KT_ASSERT_EQ(t, add_table_gateway_route(table, r.b, ip(10, 9, 9, 0), 24, ip(10, 2, 2, 254)), 0);
  KT_ASSERT_EQ(t, table_rule_change(RTM_NEWRULE, 200, ip(10, 2, 2, 1), 0, table), 0);
  KT_ASSERT_EQ(t, table_rule_change(RTM_NEWRULE, 201, 0, 7, table), 0);
  int &reflect = icmp_settings(&init_net)->fwmark_reflect;
  const int old_reflect = reflect;
  reflect = 1;
  const struct {
    __be32 src;
    u32 mark;
    __be32 dst;
    u32 mtu;
  } cases[] = {
      {ip(10, 2, 2, 1), 0, ip(10, 9, 9, 9), 1400},
      {ip(10, 1, 1, 1), 7, ip(10, 9, 9, 10), 1300},
  };
  for (auto &c : cases) {
    struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    auto *iph = (struct ipv4_header *)skb_put_zero(skb, 28);
    iph->ver_ihl = 0x45;
    iph->protocol = 17;
    iph->saddr = c.src;
    iph->daddr = c.dst;
    skb->mark = c.mark;
    ipv4_update_pmtu(skb, &init_net, c.mtu, 0, 17);
    kfree_skb(skb);
    KT_EXPECT_EQ(t, flow_mtu(c.src, c.mark, c.dst), c.mtu);
    // The main table's path to the destination learned nothing.
    KT_EXPECT_EQ(t, flow_mtu(ip(10, 1, 1, 1), 0, c.dst), 1500u);
  }
  reflect = old_reflect;
  KT_EXPECT_EQ(t, table_rule_change(RTM_DELRULE, 201, 0, 7, table), 0);
  KT_EXPECT_EQ(t, table_rule_change(RTM_DELRULE, 200, ip(10, 2, 2, 1), 0, table), 0);
  router_down(r);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_forward_decisions),
    KTEST_CASE(t_forward_priority),
    KTEST_CASE(t_redirects),
    KTEST_CASE(t_learned_mtus),
    KTEST_CASE(t_redirect_acceptance),
    KTEST_CASE(t_exception_dump),
    KTEST_CASE(t_error_routes),
    KTEST_CASE(t_aggregate_to_small_mtu),
    KTEST_CASE(t_forward_ipsec),
    KTEST_CASE(t_route_classes),
    KTEST_CASE(t_router_alert),
    // Last: they give the namespace rules of its own.
    KTEST_CASE(t_rules_and_list_hints),
    KTEST_CASE(t_rules_by_port),
    KTEST_CASE(t_learned_mtus_by_rules),
    KTEST_CASE(t_rules_by_tunnel_key),
};

} // namespace

KTEST_SUITE(ipv4_forward, cases);
