// IPv6 packets through the receive checks, local delivery and forwarding
// between two test devices: which packets pass, which counter each drop
// moves, and what leaves the second device (seen at post-routing).
#include "../../core/tests/dev_fixture.h"
#include "in6_addr_fixture.h"
#include "ip6_dev_fixture.h"
#include "net/addrconf.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/checksum.h"
#include "net/inet_sock.h"
#include "net/raw.h"
#include "net/socket.h"
#include "net/rtnetlink.h"
#include "net/ipv6_sock.h"
#include "net/skbuff.h"
#include "nolvo/bottom_half.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"

namespace {

using in6_addr_fixture::a6;
using ip6_dev_fixture::add_addr;

u64 stat(unsigned int field) { return ip6_stats_read(&init_net, field); }

using ip6_dev_fixture::up_device;

// A received IPv6 packet on dev: a 40-byte header and payload bytes of 0x5a,
// payload length as given unless len_field says otherwise.
struct shape {
  struct in6_addr saddr, daddr;
  unsigned int payload = 8;
  u8 nexthdr = 59;
  u8 hop_limit = 64;
  int len_field = -1;
  u8 version = 6;
  u8 pkttype = PACKET_HOST;
  unsigned int total = 0;  // bytes in the buffer when not 40 + payload
};

struct skbuff *packet(struct net_device *dev, const shape &p) {
  unsigned int total = p.total ? p.total : 40 + p.payload;
  struct skbuff *skb = dev_test::tst_frame(dev, 0x86dd, total);
  if (!skb) return nullptr;
  skb_reset_network_header(skb);
  u8 *h = skb->data;
  memset(h, 0x5a, total);
  if (total >= 40) {
    memset(h, 0, 40);
    h[0] = (u8)(p.version << 4);
    unsigned int len = p.len_field >= 0 ? (unsigned int)p.len_field : p.payload;
    h[4] = (u8)(len >> 8);
    h[5] = (u8)len;
    h[6] = p.nexthdr;
    h[7] = p.hop_limit;
    memcpy(h + 8, &p.saddr, 16);
    memcpy(h + 24, &p.daddr, 16);
  }
  skb->pkttype = p.pkttype;
  return skb;
}

using ip6_dev_fixture::receive;

// The receive checks in their order: what passes (and at what length), and
// the one counter each refusal moves.
void t_receive_checks(struct ktest *t) {
  struct net_device *dev = up_device(a6(0x2001, 0xdb8, 0, 0, 1));
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct inet6_device *idev = __in6_dev_get(dev);
  const struct in6_addr peer = a6(0x2001, 0xdb8, 0, 0, 9), self = a6(0x2001, 0xdb8, 0, 0, 1);
  const struct {
    const char *what;
    struct in6_addr saddr, daddr;
    unsigned int total;
    int len_field;
    u8 version, pkttype;
    int drop_l2, disable;
    unsigned int counter;  // 0: passes
    unsigned int len_after;
  } cases[] = {
      {"39 bytes", peer, self, 39, -1, 6, PACKET_HOST, 0, 0, IP6_MIB_INHDRERRORS, 0},
      {"version 4", peer, self, 48, -1, 4, PACKET_HOST, 0, 0, IP6_MIB_INHDRERRORS, 0},
      {"plain", peer, self, 48, -1, 6, PACKET_HOST, 0, 0, 0, 48},
      {"::1 destination", peer, in6addr_loopback, 48, -1, 6, PACKET_HOST, 0, 0, IP6_MIB_INHDRERRORS, 0},
      {"::1 source", in6addr_loopback, self, 48, -1, 6, PACKET_HOST, 0, 0, IP6_MIB_INHDRERRORS, 0},
      {"ff01::1 from the wire", peer, a6(0xff01, 0, 0, 0, 1), 48, -1, 6, PACKET_MULTICAST, 0, 0,
       IP6_MIB_INHDRERRORS, 0},
      {"ff01::1 looped back", peer, a6(0xff01, 0, 0, 0, 1), 48, -1, 6, PACKET_LOOPBACK, 0, 0, 0, 48},
      {"multicast scope 0", peer, a6(0xff00, 0, 0, 0, 1), 48, -1, 6, PACKET_MULTICAST, 0, 0,
       IP6_MIB_INHDRERRORS, 0},
      {"multicast source", a6(0xff02, 0, 0, 0, 1), self, 48, -1, 6, PACKET_HOST, 0, 0, IP6_MIB_INHDRERRORS, 0},
      {"unicast in broadcast", peer, self, 48, -1, 6, PACKET_BROADCAST, 0, 0, 0, 48},
      {"unicast in broadcast, dropped", peer, self, 48, -1, 6, PACKET_BROADCAST, 1, 0, IP6_MIB_INHDRERRORS, 0},
      {"payload longer than the buffer", peer, self, 48, 9, 6, PACKET_HOST, 0, 0, IP6_MIB_INTRUNCATEDPKTS, 0},
      {"trailing bytes trimmed", peer, self, 60, 8, 6, PACKET_HOST, 0, 0, 0, 48},
      {"IPv6 disabled", peer, self, 48, -1, 6, PACKET_HOST, 0, 1, IP6_MIB_INDISCARDS, 0},
  };
  for (auto &c : cases) {
    shape s;
    s.saddr = c.saddr;
    s.daddr = c.daddr;
    s.payload = 8;
    s.total = c.total;
    s.len_field = c.len_field;
    s.version = c.version;
    s.pkttype = c.pkttype;
    struct skbuff *skb = packet(dev, s);
    KT_ASSERT_TRUE(t, skb != nullptr);
    idev->cnf.drop_unicast_in_l2_multicast = c.drop_l2;
    idev->cnf.disable_ipv6 = c.disable;
    u64 in = stat(IP6_MIB_INPKTS), hdr = stat(IP6_MIB_INHDRERRORS), trunc = stat(IP6_MIB_INTRUNCATEDPKTS),
        disc = stat(IP6_MIB_INDISCARDS);
    local_bh_disable();
    skb = ipv6_receive_check(skb, dev, &init_net);
    local_bh_enable();
    KT_EXPECT_EQ(t, stat(IP6_MIB_INPKTS) - in, 1u);
    if ((skb == nullptr) != (c.counter != 0)) ktest_note("%s", c.what);
    KT_EXPECT_EQ(t, skb == nullptr, c.counter != 0);
    KT_EXPECT_EQ(t, stat(IP6_MIB_INHDRERRORS) - hdr, c.counter == IP6_MIB_INHDRERRORS ? 1u : 0u);
    KT_EXPECT_EQ(t, stat(IP6_MIB_INTRUNCATEDPKTS) - trunc, c.counter == IP6_MIB_INTRUNCATEDPKTS ? 1u : 0u);
    KT_EXPECT_EQ(t, stat(IP6_MIB_INDISCARDS) - disc, c.counter == IP6_MIB_INDISCARDS ? 1u : 0u);
    if (skb) {
      KT_EXPECT_EQ(t, skb->len, c.len_after);
      KT_EXPECT_EQ(t, ((struct ipv6_skb_cb *)skb->control_block)->nhoff, 6);
      KT_EXPECT_EQ(t, ((struct ipv6_skb_cb *)skb->control_block)->iif, dev->ifindex);
      kfree_skb(skb);
    }
  }
  idev->cnf.drop_unicast_in_l2_multicast = 0;
  idev->cnf.disable_ipv6 = 0;
  dev_test::tst_destroy(dev);
}

// What post-routing saw: per packet the output device, length, the IPv6
// header, the first ICMPv6 bytes and whether the ICMPv6 checksum is right.
struct sent_packet {
  int ifindex;
  unsigned int len;
  u8 head[40];
  u8 icmp[16];
  bool csum_ok;
};
struct sent_log {
  sent_packet p[4];
  int count;
} sent;

unsigned int record_sent(void *, struct skbuff *skb, const struct nf_hook_state *state) {
  if (ip6_dev_fixture::own_chatter(skb)) return NF_ACCEPT;
  if (sent.count < 4) {
    auto &s = sent.p[sent.count++];
    s = {};
    s.ifindex = state->out ? state->out->ifindex : 0;
    s.len = skb->len;
    int off = skb_network_offset(skb);
    skb_copy_bits(skb, off, s.head, skb->len < 40 ? (int)skb->len : 40);
    if (skb->len >= 48 && s.head[6] == 58) {
      skb_copy_bits(skb, off + 40, s.icmp, skb->len >= 56 ? 16 : 8);
      __wsum sum = skb_checksum(skb, off + 40, (int)skb->len - off - 40, 0);
      s.csum_ok = csum_ipv6_magic(s.head + 8, s.head + 24, skb->len - (unsigned int)off - 40, 58, sum) == 0;
    }
  }
  return NF_ACCEPT;
}

u32 be32_at(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

struct nf_hook_ops post_routing_recorder() {
  struct nf_hook_ops ops = {};
  ops.hook = record_sent;
  ops.pf = NFPROTO_IPV6;
  ops.hooknum = NF_INET_POST_ROUTING;
  return ops;
}

// A packet for this host whose next header has no protocol is refused as an
// unknown protocol and answered with a parameter problem, code 1, pointing
// at the next-header byte; an echo request is answered with the same
// identifier, sequence and data, hop limit 64 and a right checksum.
void t_local_answers(struct ktest *t) {
  const struct in6_addr self = a6(0x2001, 0xdb8, 0, 0, 1), peer = a6(0x2001, 0xdb8, 0, 0, 0x77);
  struct net_device *dev = up_device(self);
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct nf_hook_ops ops = post_routing_recorder();
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, &ops, 1), 0);

  shape s;
  s.saddr = peer;
  s.daddr = self;
  s.nexthdr = 253;
  u64 unknown = stat(IP6_MIB_INUNKNOWNPROTOS), delivered = stat(IP6_MIB_INDELIVERS);
  sent = {};
  receive(dev, packet(dev, s));
  KT_EXPECT_EQ(t, stat(IP6_MIB_INUNKNOWNPROTOS) - unknown, 1u);
  KT_EXPECT_EQ(t, stat(IP6_MIB_INDELIVERS) - delivered, 0u);
  KT_ASSERT_EQ(t, sent.count, 1);
  const sent_packet &pp = sent.p[0];
  KT_EXPECT_EQ(t, pp.ifindex, dev->ifindex);
  KT_EXPECT_MEMEQ(t, pp.head + 8, &self, 16);
  KT_EXPECT_MEMEQ(t, pp.head + 24, &peer, 16);
  KT_EXPECT_EQ(t, pp.icmp[0], 4);
  KT_EXPECT_EQ(t, pp.icmp[1], 1);
  KT_EXPECT_EQ(t, be32_at(pp.icmp + 4), 6u);
  KT_EXPECT_EQ(t, pp.icmp[8] >> 4, 6);  // the quoted packet follows
  KT_EXPECT_TRUE(t, pp.csum_ok);
  KT_EXPECT_EQ(t, pp.len, 40u + 8 + 48);

  // An echo request with identifier 0x1234, sequence 7 and 8 data bytes.
  s.nexthdr = 58;
  s.payload = 16;
  s.hop_limit = 5;
  struct skbuff *skb = packet(dev, s);
  KT_ASSERT_TRUE(t, skb != nullptr);
  u8 *icmp = skb->data + 40;
  const u8 echo[16] = {128, 0, 0, 0, 0x12, 0x34, 0, 7, 'n', 'o', 'l', 'v', 'o', '6', '!', '?'};
  memcpy(icmp, echo, 16);
  __sum16 sum = csum_ipv6_magic(peer.s6_addr, self.s6_addr, 16, 58, csum_partial(icmp, 16, 0));
  memcpy(icmp + 2, &sum, 2);
  sent = {};
  receive(dev, skb);
  KT_ASSERT_EQ(t, sent.count, 1);
  const sent_packet &r = sent.p[0];
  KT_EXPECT_EQ(t, r.len, 56u);
  KT_EXPECT_EQ(t, r.head[7], 64);
  KT_EXPECT_MEMEQ(t, r.head + 24, &peer, 16);
  KT_EXPECT_EQ(t, r.icmp[0], 129);
  KT_EXPECT_EQ(t, r.icmp[1], 0);
  KT_EXPECT_MEMEQ(t, r.icmp + 4, echo + 4, 12);
  KT_EXPECT_TRUE(t, r.csum_ok);

  // A request whose checksum is wrong is not answered.
  skb = packet(dev, s);
  KT_ASSERT_TRUE(t, skb != nullptr);
  memcpy(skb->data + 40, echo, 16);
  sent = {};
  receive(dev, skb);
  KT_EXPECT_EQ(t, sent.count, 0);

  nf_unregister_net_hooks(&init_net, &ops, 1);
  dev_test::tst_destroy(dev);
}

// Forwarding from a (2001:db8::/64) to b (2001:db9::/64, MTU 1400):
// the hop limit, the next link's MTU and the source's scope decide between
// forwarding with one hop less and a refusal with its counter.
void t_forwarding(struct ktest *t) {
  struct net_device *a = up_device(a6(0x2001, 0xdb8, 0, 0, 1));
  struct net_device *b = up_device(a6(0x2001, 0xdb9, 0, 0, 1));
  KT_ASSERT_TRUE(t, a && b);
  rtnl_lock();
  KT_EXPECT_EQ(t, dev_set_mtu(b, 1400), 0);
  rtnl_unlock();
  KT_EXPECT_EQ(t, __in6_dev_get(b)->cnf.mtu, 1400);
  struct ipv6_device_config *all = ipv6_net(&init_net)->devconf_all;
  int saved = all->forwarding;
  all->forwarding = 1;
  struct nf_hook_ops ops = post_routing_recorder();
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, &ops, 1), 0);
  const struct {
    u8 hop_limit;
    unsigned int total;
    u16 src_prefix;  // the sender: src_prefix::n, a fresh n each time (errors are limited per peer)
    bool leaves;
    unsigned int counter;  // moves by one
    u8 icmp_type, icmp_code;
    u32 icmp_info;
  } cases[] = {
      {1, 100, 0x2001, false, IP6_MIB_INHDRERRORS, 3, 0, 0},
      {0, 100, 0x2001, false, IP6_MIB_INHDRERRORS, 3, 0, 0},
      {2, 100, 0x2001, true, IP6_MIB_OUTFORWDATAGRAMS, 0, 0, 0},
      {64, 1400, 0x2001, true, IP6_MIB_OUTFORWDATAGRAMS, 0, 0, 0},
      {64, 1401, 0x2001, false, IP6_MIB_INTOOBIGERRORS, 2, 0, 1400},
      {64, 1500, 0x2001, false, IP6_MIB_FRAGFAILS, 2, 0, 1400},
      {64, 100, 0xfe80, false, IP6_MIB_INADDRERRORS, 1, 2, 0},
      {64, 100, 0, false, IP6_MIB_INADDRERRORS, 0, 0, 0},
  };
  u16 n = 0x10;
  for (auto &c : cases) {
    shape s;
    s.saddr = c.src_prefix == 0x2001 ? a6(0x2001, 0xdb8, 0, 0, n++) : c.src_prefix ? a6(c.src_prefix, 0, 0, 0, n++)
                                                                                   : in6addr_any;
    s.daddr = a6(0x2001, 0xdb9, 0, 0, 9);
    s.payload = c.total - 40;
    s.hop_limit = c.hop_limit;
    sent = {};
    u64 before = stat(c.counter);
    receive(a, packet(a, s));
    KT_EXPECT_EQ(t, stat(c.counter) - before, 1u);
    int out_b = 0, out_a = 0;
    for (int i = 0; i < sent.count; i++) {
      const sent_packet &p = sent.p[i];
      if (p.ifindex == b->ifindex) {
        out_b++;
        KT_EXPECT_EQ(t, p.len, c.total);
        KT_EXPECT_EQ(t, p.head[7], (u8)(c.hop_limit - 1));
      } else if (p.ifindex == a->ifindex) {
        out_a++;
        KT_EXPECT_MEMEQ(t, p.head + 24, &s.saddr, 16);
        KT_EXPECT_EQ(t, p.icmp[0], c.icmp_type);
        KT_EXPECT_EQ(t, p.icmp[1], c.icmp_code);
        KT_EXPECT_EQ(t, be32_at(p.icmp + 4), c.icmp_info);
        KT_EXPECT_TRUE(t, p.csum_ok);
        KT_EXPECT_TRUE(t, p.len <= 1280);
      }
    }
    KT_EXPECT_EQ(t, out_b, c.leaves ? 1 : 0);
    KT_EXPECT_EQ(t, out_a, c.icmp_type ? 1 : 0);
    if (out_b != (c.leaves ? 1 : 0) || out_a != (c.icmp_type ? 1 : 0))
      ktest_note("hop limit %u total %u source %x", c.hop_limit, c.total, c.src_prefix);
  }
  nf_unregister_net_hooks(&init_net, &ops, 1);
  all->forwarding = saved;
  dev_test::tst_destroy(a);
  dev_test::tst_destroy(b);
}

int gateway_route(const struct in6_addr &dst, struct net_device *dev, const struct in6_addr &gw, u32 metric,
                  bool add, const struct in6_addr *prefsrc = nullptr) {
  struct ip6_route_config cfg = {};
  cfg.table = RT6_TABLE_MAIN;
  cfg.metric = metric;
  cfg.dst = dst;
  cfg.dst_len = 64;
  cfg.ifindex = dev->ifindex;
  cfg.flags = RTF6_GATEWAY | RTF6_UP;
  cfg.gateway = gw;
  cfg.type = RTN6_UNICAST;
  if (prefsrc) cfg.prefsrc = *prefsrc;
  cfg.nlinfo.net = &init_net;
  rtnl_lock();
  int err = add ? ip6_route_config_add(&cfg, GFP_KERNEL, nullptr) : ip6_route_config_del(&cfg, nullptr);
  rtnl_unlock();
  return err;
}

// Answers to a packet sent to a's link-local address fe80::a1 from
// 2001:db7::n, a prefix whose best route leads out of b: the parameter
// problem and the echo reply leave from fe80::a1 and therefore only through
// a (by a's own, worse route); with no route through a nothing is sent.
void t_link_local_source_stays(struct ktest *t) {
  struct net_device *a = up_device(a6(0x2001, 0xdb8, 0, 0, 1));
  struct net_device *b = up_device(a6(0x2001, 0xdb9, 0, 0, 1));
  KT_ASSERT_TRUE(t, a && b);
  const struct in6_addr self = a6(0xfe80, 0, 0, 0, 0xa1), far = a6(0x2001, 0xdb7, 0, 0, 0),
                        gw_a = a6(0xfe80, 0, 0, 0, 8), gw_b = a6(0xfe80, 0, 0, 0, 9);
  const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x08};
  KT_ASSERT_EQ(t, add_addr(a, self, 64), 0);
  KT_ASSERT_EQ(t, gateway_route(far, b, gw_b, 100, true), 0);
  KT_ASSERT_EQ(t, gateway_route(far, a, gw_a, 200, true), 0);
  KT_ASSERT_EQ(t, ip6_dev_fixture::stale_neighbour(gw_a, a, mac), 0);
  KT_ASSERT_EQ(t, ip6_dev_fixture::stale_neighbour(gw_b, b, mac), 0);
  struct nf_hook_ops ops = post_routing_recorder();
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, &ops, 1), 0);
  const u8 echo[16] = {128, 0, 0, 0, 0x43, 0x21, 0, 1, 'l', 'i', 'n', 'k', '-', 'l', 'c', 'l'};
  const struct {
    const char *what;
    u16 source;  // 2001:db7::source
    bool echo, route_a;
    u8 type;     // of the answer through a (0: none anywhere)
  } cases[] = {
      {"unknown next header", 5, false, true, 4},
      {"echo request", 6, true, true, 129},
      {"unknown next header, no route through a", 7, false, false, 0},
      {"echo request, no route through a", 8, true, false, 0},
  };
  bool route_a = true;
  for (auto &c : cases) {
    if (route_a && !c.route_a) {
      KT_EXPECT_EQ(t, gateway_route(far, a, gw_a, 200, false), 0);
      route_a = false;
    }
    shape s;
    s.saddr = a6(0x2001, 0xdb7, 0, 0, c.source);
    s.daddr = self;
    s.nexthdr = c.echo ? 58 : 253;
    s.payload = 16;
    struct skbuff *skb = packet(a, s);
    KT_ASSERT_TRUE(t, skb != nullptr);
    if (c.echo) {
      memcpy(skb->data + 40, echo, 16);
      __sum16 sum = csum_ipv6_magic(s.saddr.s6_addr, self.s6_addr, 16, 58, csum_partial(skb->data + 40, 16, 0));
      memcpy(skb->data + 42, &sum, 2);
    }
    sent = {};
    receive(a, skb);
    int via_a = 0, elsewhere = 0;
    for (int i = 0; i < sent.count; i++) {
      const sent_packet &p = sent.p[i];
      if (p.ifindex != a->ifindex) {
        elsewhere++;
        continue;
      }
      via_a++;
      KT_EXPECT_MEMEQ(t, p.head + 8, &self, 16);
      KT_EXPECT_MEMEQ(t, p.head + 24, &s.saddr, 16);
      KT_EXPECT_EQ(t, p.icmp[0], c.type);
      KT_EXPECT_TRUE(t, p.csum_ok);
    }
    if (elsewhere || via_a != (c.type ? 1 : 0)) ktest_note("%s: %d through a, %d elsewhere", c.what, via_a, elsewhere);
    KT_EXPECT_EQ(t, elsewhere, 0);
    KT_EXPECT_EQ(t, via_a, c.type ? 1 : 0);
  }
  nf_unregister_net_hooks(&init_net, &ops, 1);
  gateway_route(far, b, gw_b, 100, false);
  dev_test::tst_destroy(a);
  dev_test::tst_destroy(b);
}

// Raw IPv6 sockets: the control socket of a protocol (kept out of the
// table, checksum at the protocol's offset) and sockets of user programs
// (in the table under their protocol, sends refused for now).
void t_raw_sockets(struct ktest *t) {
  const struct {
    int protocol;
    bool control;
    int checksum_on, checksum_offset;
  } cases[] = {
      {58, true, 1, 2},
      {58, false, 1, 2},
      {135, false, 1, 4},
      {253, false, 0, 0},
  };
  for (auto &c : cases) {
    struct socket *sock = nullptr;
    struct sock *sk = nullptr;
    if (c.control) {
      KT_ASSERT_EQ(t, inet_ctl_sock_create(&sk, 10, 3, (unsigned char)c.protocol, &init_net), 0);
      sock = sk->socket;
    } else {
      KT_ASSERT_EQ(t, sock_create_kern(&init_net, 10, 3, c.protocol, &sock), 0);
      sk = sock->sk;
    }
    KT_EXPECT_EQ(t, sk->common.proto, &raw6_proto_desc);
    KT_EXPECT_EQ(t, (int)inet_num(sk), c.protocol);
    const int *fields = (const int *)((const u8 *)sk + sizeof(struct inet_sock));
    KT_EXPECT_EQ(t, fields[0], c.checksum_on);
    KT_EXPECT_EQ(t, fields[1], c.checksum_offset);
    bool in_table = false;
    struct sock *s2;
    hlist_for_each_entry(s2, &raw_v6_hashinfo.ht[c.protocol], common.hash_link) in_table |= s2 == sk;
    KT_EXPECT_EQ(t, in_table, !c.control);
    KT_EXPECT_TRUE(t, inet6_sk(sk) != nullptr && inet6_sk(sk)->uc_hops == -1);
    if (!c.control) {
      // Out-of-band data is refused before anything is looked at.
      struct sock_msg oob = {};
      oob.flags = 0x1;
      KT_EXPECT_EQ(t, sk->common.proto->sendmsg(sk, &oob, 0), -EOPNOTSUPP);
    }
    sock_release(sock);
  }
}

// An echo reply carries the request's flow label only when bit 4 of
// flowlabel_reflect is set (bit 2 is for TCP's resets).
void t_echo_flow_label(struct ktest *t) {
  const struct in6_addr self = a6(0x2001, 0xdb8, 0, 0, 1), peer = a6(0x2001, 0xdb8, 0, 0, 0x79);
  struct net_device *dev = up_device(self);
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct nf_hook_ops ops = post_routing_recorder();
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, &ops, 1), 0);
  int saved = ipv6_net(&init_net)->flowlabel_reflect;
  const struct {
    int reflect;
    bool label_back;
  } cases[] = {{4, true}, {2, false}, {1 | 2 | 4, true}};
  const u8 echo[16] = {128, 0, 0, 0, 0x56, 0x78, 0, 3, 'f', 'l', 'o', 'w', 'l', 'a', 'b', 'l'};
  for (auto &c : cases) {
    ipv6_net(&init_net)->flowlabel_reflect = c.reflect;
    shape s;
    s.saddr = peer;
    s.daddr = self;
    s.nexthdr = 58;
    s.payload = 16;
    struct skbuff *skb = packet(dev, s);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb->data[1] = 0x0a;  // flow label 0xabcde
    skb->data[2] = 0xbc;
    skb->data[3] = 0xde;
    u8 *icmp = skb->data + 40;
    memcpy(icmp, echo, 16);
    __sum16 sum = csum_ipv6_magic(peer.s6_addr, self.s6_addr, 16, 58, csum_partial(icmp, 16, 0));
    memcpy(icmp + 2, &sum, 2);
    sent = {};
    receive(dev, skb);
    KT_ASSERT_EQ(t, sent.count, 1);
    KT_EXPECT_EQ(t, sent.p[0].icmp[0], 129);
    u32 label = be32_at(sent.p[0].head) & 0xfffff;
    KT_EXPECT_EQ(t, label == 0xabcde, c.label_back);
  }
  ipv6_net(&init_net)->flowlabel_reflect = saved;
  nf_unregister_net_hooks(&init_net, &ops, 1);
  dev_test::tst_destroy(dev);
}

// An ICMPv4 error quoting a tunnelled IPv6 packet becomes an ICMPv6 error to
// the inner sender from the IPv4-mapped ICMPv4 sender: time exceeded stays
// one, anything else is address unreachable; an RFC 4884 length of 128 is
// announced as 16 words and put after the quote, one of 120 is not.
void t_errors_from_icmpv4(struct ktest *t) {
  const struct in6_addr self = a6(0x2001, 0xdb8, 0, 0, 1), peer = a6(0x2001, 0xdb8, 0, 0, 0x78),
                        far = a6(0x2001, 0xdb9, 0, 0, 5);
  struct net_device *dev = up_device(self);
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct nf_hook_ops ops = post_routing_recorder();
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, &ops, 1), 0);
  const struct {
    int type;
    unsigned int quoted;
    u8 want_type, want_code;
    u32 want_info;
  } cases[] = {
      {11, 0, 3, 0, 0}, {3, 0, 1, 3, 0}, {3, 120, 1, 3, 0}, {3, 128, 1, 3, 16u << 24},
  };
  const u8 mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 9};
  constexpr unsigned int NHS = 20 + 8 + 20, TOTAL = NHS + 40 + 80;
  for (auto &c : cases) {
    struct skbuff *skb = dev_test::tst_frame(dev, 0x0800, TOTAL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb_reset_network_header(skb);
    skb->pkttype = PACKET_HOST;
    u8 *h = skb->data;
    memset(h, 0, TOTAL);
    h[0] = 0x45;  // the ICMPv4 error from 192.0.2.9
    h[9] = 1;
    memcpy(h + 12, mapped + 12, 4);
    h[20] = (u8)c.type;
    h[28] = 0x45;  // the quoted IPv4 header of the tunnel
    h[37] = 41;
    u8 *v6 = h + NHS;
    v6[0] = 0x60;
    v6[5] = 80;
    v6[6] = 59;
    v6[7] = 64;
    memcpy(v6 + 8, &peer, 16);
    memcpy(v6 + 24, &far, 16);
    sent = {};
    KT_EXPECT_EQ(t, ip6_err_gen_icmpv6_unreach(skb, (int)NHS, c.type, c.quoted), 0);
    kfree_skb(skb);
    KT_ASSERT_EQ(t, sent.count, 1);
    KT_EXPECT_MEMEQ(t, sent.p[0].head + 8, mapped, 16);
    KT_EXPECT_MEMEQ(t, sent.p[0].head + 24, &peer, 16);
    KT_EXPECT_EQ(t, sent.p[0].icmp[0], c.want_type);
    KT_EXPECT_EQ(t, sent.p[0].icmp[1], c.want_code);
    KT_EXPECT_EQ(t, be32_at(sent.p[0].icmp + 4), c.want_info);
    KT_EXPECT_EQ(t, sent.p[0].icmp[8], 0x60);  // the quote starts at the inner IPv6 header
    KT_EXPECT_TRUE(t, sent.p[0].csum_ok);
  }
  nf_unregister_net_hooks(&init_net, &ops, 1);
  dev_test::tst_destroy(dev);
}

// An error about a forwarded packet leaves from the preferred source of the
// route back to its sender when that route has one (2001:db9::1, an address
// of b), else from an address chosen on the device it came in on.
void t_error_source_from_route(struct ktest *t) {
  struct net_device *a = up_device(a6(0x2001, 0xdb8, 0, 0, 1));
  struct net_device *b = up_device(a6(0x2001, 0xdb9, 0, 0, 1));
  KT_ASSERT_TRUE(t, a && b);
  struct ipv6_device_config *all = ipv6_net(&init_net)->devconf_all;
  int saved = all->forwarding;
  all->forwarding = 1;
  const struct in6_addr far = a6(0x2001, 0xdb6, 0, 0, 0), gw = a6(0xfe80, 0, 0, 0, 0x18),
                        pref = a6(0x2001, 0xdb9, 0, 0, 1), own_a = a6(0x2001, 0xdb8, 0, 0, 1);
  const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x18};
  KT_ASSERT_EQ(t, gateway_route(far, a, gw, 100, true, &pref), 0);
  KT_ASSERT_EQ(t, ip6_dev_fixture::stale_neighbour(gw, a, mac), 0);
  struct nf_hook_ops ops = post_routing_recorder();
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, &ops, 1), 0);
  const struct {
    u16 sender_prefix;  // of the sender 2001:<prefix>::21
    const struct in6_addr *want_source;
  } cases[] = {{0xdb6, &pref}, {0xdb8, &own_a}};
  for (auto &c : cases) {
    shape s;
    s.saddr = a6(0x2001, c.sender_prefix, 0, 0, 0x21);
    s.daddr = a6(0x2001, 0xdb9, 0, 0, 9);
    s.hop_limit = 1;
    sent = {};
    receive(a, packet(a, s));
    KT_ASSERT_EQ(t, sent.count, 1);
    KT_EXPECT_EQ(t, sent.p[0].ifindex, a->ifindex);
    KT_EXPECT_EQ(t, sent.p[0].icmp[0], 3);
    KT_EXPECT_MEMEQ(t, sent.p[0].head + 8, c.want_source, 16);
    KT_EXPECT_MEMEQ(t, sent.p[0].head + 24, &s.saddr, 16);
  }
  nf_unregister_net_hooks(&init_net, &ops, 1);
  KT_EXPECT_EQ(t, gateway_route(far, a, gw, 100, false), 0);
  all->forwarding = saved;
  dev_test::tst_destroy(a);
  dev_test::tst_destroy(b);
}

// Never an error about an error: a fragment whose ICMPv6 type lies beyond
// it is answered only when it is not the first one (the fragment offset
// decides, the more-fragments flag does not).
void t_error_about_fragment(struct ktest *t) {
  const struct in6_addr self = a6(0x2001, 0xdb8, 0, 0, 1);
  struct net_device *dev = up_device(self);
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct nf_hook_ops ops = post_routing_recorder();
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, &ops, 1), 0);
  const struct {
    u16 frag_word;  // offset << 3 | more-fragments flag
    int answers;
  } cases[] = {{0x0001, 0}, {0x0000, 0}, {0x0009, 1}, {0x0010, 1}};
  u16 n = 0x30;
  for (auto &c : cases) {
    shape s;
    s.saddr = a6(0x2001, 0xdb8, 0, 0, n++);  // a fresh sender each time: errors are limited per peer
    s.daddr = self;
    s.nexthdr = 44;
    s.payload = 8;  // the fragment header alone
    struct skbuff *skb = packet(dev, s);
    KT_ASSERT_TRUE(t, skb != nullptr);
    u8 *frag = skb->data + 40;
    memset(frag, 0, 8);
    frag[0] = 58;
    frag[2] = (u8)(c.frag_word >> 8);
    frag[3] = (u8)c.frag_word;
    sent = {};
    struct ipv6_skb_cb cb = {};
    cb.iif = dev->ifindex;
    icmp6_send(skb, 1, 4, 0, nullptr, &cb);
    kfree_skb(skb);
    KT_EXPECT_EQ(t, sent.count, c.answers);
    if (sent.count != c.answers) ktest_note("fragment word %#x", c.frag_word);
  }
  nf_unregister_net_hooks(&init_net, &ops, 1);
  dev_test::tst_destroy(dev);
}

// No error goes to an anycast address: a packet from the subnet-router
// anycast address of the link's prefix (its all-zero host) is not answered,
// one from another host of the prefix is.
void t_no_error_to_anycast(struct ktest *t) {
  const struct in6_addr self = a6(0x2001, 0xdb8, 0, 0, 1);
  struct net_device *dev = up_device(self);
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct nf_hook_ops ops = post_routing_recorder();
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, &ops, 1), 0);
  const struct {
    u16 host;
    int answers;
  } cases[] = {{0, 0}, {0x41, 1}};
  for (auto &c : cases) {
    shape s;
    s.saddr = a6(0x2001, 0xdb8, 0, 0, c.host);
    s.daddr = self;
    s.nexthdr = 253;
    sent = {};
    receive(dev, packet(dev, s));
    KT_EXPECT_EQ(t, sent.count, c.answers);
  }
  nf_unregister_net_hooks(&init_net, &ops, 1);
  dev_test::tst_destroy(dev);
}

// An error to a sender with no route back counts Ip6OutNoRoutes for the
// rate-limited types only: destination unreachable yes, packet too big not.
void t_error_without_route_counted(struct ktest *t) {
  const struct in6_addr self = a6(0x2001, 0xdb8, 0, 0, 1);
  struct net_device *dev = up_device(self);
  KT_ASSERT_TRUE(t, dev != nullptr);
  const struct {
    u8 type, code;
    u64 counted;
  } cases[] = {{1, 4, 1}, {2, 0, 0}, {3, 0, 1}};
  for (auto &c : cases) {
    shape s;
    s.saddr = a6(0x3fff, 0x77, 0, 0, 9);  // nothing routes there
    s.daddr = self;
    s.nexthdr = 253;
    struct skbuff *skb = packet(dev, s);
    KT_ASSERT_TRUE(t, skb != nullptr);
    struct ipv6_skb_cb cb = {};
    cb.iif = dev->ifindex;
    u64 before = ip6_stats_read(&init_net, IP6_MIB_OUTNOROUTES);
    icmp6_send(skb, c.type, c.code, c.type == 2 ? 1280 : 0, nullptr, &cb);
    kfree_skb(skb);
    KT_EXPECT_EQ(t, ip6_stats_read(&init_net, IP6_MIB_OUTNOROUTES) - before, c.counted);
    if (ip6_stats_read(&init_net, IP6_MIB_OUTNOROUTES) - before != c.counted) ktest_note("type %u", c.type);
  }
  dev_test::tst_destroy(dev);
}

struct ktest_case cases[] = {
    KTEST_CASE(t_raw_sockets),
    KTEST_CASE(t_no_error_to_anycast),
    KTEST_CASE(t_error_about_fragment),
    KTEST_CASE(t_error_without_route_counted),
    KTEST_CASE(t_error_source_from_route),
    KTEST_CASE(t_echo_flow_label),
    KTEST_CASE(t_errors_from_icmpv4),
    KTEST_CASE(t_receive_checks),
    KTEST_CASE(t_local_answers),
    KTEST_CASE(t_forwarding),
    KTEST_CASE(t_link_local_source_stays),
};

} // namespace

KTEST_SUITE(ip6_packets, cases);
