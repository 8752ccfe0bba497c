// Neighbour discovery over a test Ethernet device: option parsing, which
// solicitations are answered and how, which advertisements change an
// entry, resolution of a neighbour that holds a queued packet, router
// advertisements (default route, hop limit, MTU, timers) and a redirect's
// quoted packet.
#include "../../core/tests/dev_fixture.h"
#include "../../ipv4/af_inet_internal.h"
#include "in6_addr_fixture.h"
#include "ip6_dev_fixture.h"
#include "net/addrconf.h"
#include "net/checksum.h"
#include "net/etherdevice.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/mcast6.h"
#include "net/ndisc.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/netlink.h"
#include "net/socket.h"
#include "net/inet_sock.h"
#include "nolvo/bottom_half.h"
#include "net/ipv6_sock.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/bottom_half.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"

namespace {

using in6_addr_fixture::a6;
using ip6_dev_fixture::add_addr;

const u8 our_mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const u8 peer_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
const u8 router_mac[6] = {0x52, 0x56, 0x00, 0x00, 0x00, 0x02};

// What post-routing saw: the first bytes of each IPv6 packet and whether its ICMPv6 checksum is right.
struct sent_log {
  struct {
    unsigned int len;
    u8 b[128];
    bool csum_ok;
  } p[6];
  int count;
} sent;

unsigned int record_sent(void *, struct skbuff *skb, const struct nf_hook_state *) {
  if (sent.count >= 6 || ip6_dev_fixture::listener_report(skb)) return NF_ACCEPT;
  auto &s = sent.p[sent.count++];
  s = {};
  int off = skb_network_offset(skb);
  s.len = skb->len - (unsigned int)off;
  skb_copy_bits(skb, off, s.b, s.len < sizeof(s.b) ? (int)s.len : (int)sizeof(s.b));
  if (s.len > 40 && s.b[6] == 58) {
    __wsum sum = skb_checksum(skb, off + 40, (int)s.len - 40, 0);
    s.csum_ok = csum_ipv6_magic(s.b + 8, s.b + 24, s.len - 40, 58, sum) == 0;
  }
  return NF_ACCEPT;
}

// The index of the first recorded packet of ICMPv6 type, or -1.
int sent_of_type(u8 type) {
  for (int i = 0; i < sent.count; i++)
    if (sent.p[i].len > 40 && sent.p[i].b[6] == 58 && sent.p[i].b[40] == type) return i;
  return -1;
}

struct rig {
  struct net_device *dev;
  struct nf_hook_ops ops;
};

// An Ethernet-like test device with 2001:db8::1/64 and its link-local address, post-routing recorded.
bool rig_up(rig &r) {
  r.dev = dev_test::tst_create();
  if (!r.dev) return false;
  memcpy(r.dev->address, our_mac, 6);
  memset(r.dev->broadcast, 0xff, 6);
  r.dev->header_ops = &eth_header_ops;
  r.dev->hard_header_len = 14;
  __in6_dev_get(r.dev)->cnf.accept_dad = 0;  // the link-local address is usable at once
  if (dev_test::tst_open(r.dev) || add_addr(r.dev, a6(0x2001, 0xdb8, 0, 0, 1), 64)) {
    dev_test::tst_destroy(r.dev);
    return false;
  }
  r.ops = {};
  r.ops.hook = record_sent;
  r.ops.pf = NFPROTO_IPV6;
  r.ops.hooknum = NF_INET_POST_ROUTING;
  if (nf_register_net_hooks(&init_net, &r.ops, 1)) {
    dev_test::tst_destroy(r.dev);
    return false;
  }
  sent = {};
  return true;
}

void rig_down(rig &r) {
  nf_unregister_net_hooks(&init_net, &r.ops, 1);
  dev_test::tst_destroy(r.dev);
}

void forget_neighbours(struct net_device *dev) {
  rtnl_lock();
  neigh_ifdown(&nd_tbl, dev);
  rtnl_unlock();
}

// A received ICMPv6 message of len bytes (checksum filled in) inside an IPv6 header.
void receive_icmp(struct net_device *dev, const struct in6_addr &saddr, const struct in6_addr &daddr, u8 hop_limit,
                  const u8 *icmp, unsigned int len) {
  struct skbuff *skb = ip6_dev_fixture::ipv6_frame(dev, saddr, daddr, 58, len, hop_limit);
  if (!skb) return;
  u8 *h = skb->data;
  memcpy(h + 40, icmp, len);
  h[42] = h[43] = 0;
  __sum16 sum = csum_ipv6_magic(saddr.s6_addr, daddr.s6_addr, len, 58, csum_partial(h + 40, (int)len, 0));
  memcpy(h + 42, &sum, 2);
  skb->pkttype = ipv6_addr_is_multicast(&daddr) ? PACKET_MULTICAST : PACKET_HOST;
  ip6_dev_fixture::receive(dev, skb);
}

// An ICMPv6 message as ICMPv6 hands it on: data at the message, behind its
// IPv6 header (hop limit 255), the control block cleared.
struct skbuff *icmp_at_transport(struct net_device *dev, const struct in6_addr &saddr, const struct in6_addr &daddr,
                                 const u8 *icmp, unsigned int len) {
  struct skbuff *skb = ip6_dev_fixture::ipv6_frame(dev, saddr, daddr, 58, len, 255);
  if (!skb) return nullptr;
  u8 *h = skb->data;
  memcpy(h + 40, icmp, len);
  __skb_pull(skb, 40);
  skb_reset_transport_header(skb);
  skb->pkttype = ipv6_addr_is_multicast(&daddr) ? PACKET_MULTICAST : PACKET_HOST;
  memset(skb->control_block, 0, sizeof(skb->control_block));
  return skb;
}

// An NS or NA: type, flags byte, target, then the given option bytes.
unsigned int nd_message(u8 *buf, u8 type, u8 code, u8 flags, const struct in6_addr &target, const u8 *opts,
                        unsigned int opts_len) {
  memset(buf, 0, 24);
  buf[0] = type;
  buf[1] = code;
  buf[4] = flags;
  memcpy(buf + 8, &target, 16);
  memcpy(buf + 24, opts, opts_len);
  return 24 + opts_len;
}

u8 neigh_state(struct net_device *dev, const struct in6_addr &a, u8 *ll = nullptr, u8 *flags = nullptr) {
  struct neighbour *n = neigh_lookup(&nd_tbl, &a, dev);
  if (!n) return 0xff;
  u8 st = n->state;
  if (ll) memcpy(ll, n->link_addr, 6);
  if (flags) *flags = n->flags;
  neigh_release(n);
  return st;
}

// ---- option parsing ---------------------------------------------------------------------------------

void t_parse_options(struct ktest *t) {
  struct row {
    const char *what;
    u8 bytes[40];
    int len;
    bool valid;
    int sllao_at;  // offset, -1 none
  };
  static const row rows[] = {
      {"empty", {}, 0, true, -1},
      {"source address", {1, 1, 1, 2, 3, 4, 5, 6}, 8, true, 0},
      {"second source address ignored", {1, 1, 1, 2, 3, 4, 5, 6, 1, 1, 9, 9, 9, 9, 9, 9}, 16, true, 0},
      {"zero length", {1, 0, 0, 0, 0, 0, 0, 0}, 8, false, -1},
      {"longer than the message", {1, 2, 1, 2, 3, 4, 5, 6}, 8, false, -1},
      {"one byte left over", {1, 1, 1, 2, 3, 4, 5, 6, 9}, 9, false, -1},
  };
  for (const row &r : rows) {
    struct nd_option_set set;
    struct nd_option_set *got = nd_parse_options(nullptr, r.bytes, r.len, &set);
    KT_EXPECT_EQ(t, got != nullptr, r.valid);
    if (got != (r.valid ? &set : nullptr)) ktest_note("%s", r.what);
    if (!got) continue;
    auto at = [&](const u8 *p) { return p ? (int)(p - r.bytes) : -1; };
    KT_EXPECT_EQ(t, at(set.opt[ND_OPT_SOURCE_LL_ADDR]), r.sllao_at);
  }
  // A well-formed mix: first and last of the prefixes and of the user options; unknown types skipped.
  const u8 mix[48] = {3, 1, 0, 0, 0, 0, 0, 0, 25, 1, 0, 0, 0, 0, 0, 0, 3, 1, 0, 0, 0, 0, 0, 0,
                      99, 1, 0, 0, 0, 0, 0, 0, 31, 1, 0, 0, 0, 0, 0, 0, 5, 1, 0, 0, 0, 0, 5, 0x78};
  struct nd_option_set set;
  KT_ASSERT_TRUE(t, nd_parse_options(nullptr, mix, 48, &set) == &set);
  KT_EXPECT_TRUE(t, set.opt[ND_OPT_PREFIX_INFO] == mix && set.prefix_last == mix + 16);
  KT_EXPECT_TRUE(t, set.user_first == mix + 8 && set.user_last == mix + 32);
  KT_EXPECT_TRUE(t, set.opt[ND_OPT_MTU] == mix + 40);
  KT_EXPECT_TRUE(t, nd_parse_options(nullptr, mix, -1, &set) == nullptr);
  KT_EXPECT_TRUE(t, nd_parse_options(nullptr, nullptr, 0, &set) == nullptr);
}

// ---- solicitations ----------------------------------------------------------------------------------

void t_solicitations(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, rig_up(r));
  const struct in6_addr self = a6(0x2001, 0xdb8, 0, 0, 1), peer = a6(0x2001, 0xdb8, 0, 0, 9),
                        sol = a6(0xff02, 0, 1, 0xff00, 1), all = a6(0xff02, 0, 0, 0, 1);
  const u8 sllao[8] = {1, 1, 0x02, 0, 0, 0, 0, 0x09};
  const u8 sllao24[24] = {1, 3, 0x02, 0, 0, 0, 0, 0x09};
  const u8 zero_len[8] = {1, 0};
  const u8 unknown_then_sllao[16] = {9, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0x02, 0, 0, 0, 0, 0x09};
  struct row {
    const char *what;
    struct in6_addr saddr, daddr, target;
    u8 hop, code;
    const u8 *opts;
    unsigned int opts_len;
    bool answered;
    struct in6_addr answer_to;
    u8 answer_flags;     // R 0x80, S 0x40, O 0x20
    bool peer_entry;     // the sender's entry is learned with its address
  };
  const row rows[] = {
      {"unicast with source address", peer, self, self, 255, 0, sllao, 8, true, peer, 0x40, true},
      {"to the solicited-node group", peer, sol, self, 255, 0, sllao, 8, true, peer, 0x60, true},
      {"unknown option skipped", peer, self, self, 255, 0, unknown_then_sllao, 16, true, peer, 0x40, true},
      {"unicast without option", peer, self, self, 255, 0, nullptr, 0, true, peer, 0x40, false},
      {"address detection of our address", in6addr_any, sol, self, 255, 0, nullptr, 0, true, all, 0x20, false},
      {"hop limit 254", peer, self, self, 254, 0, sllao, 8, false, {}, 0, false},
      {"code 1", peer, self, self, 255, 1, sllao, 8, false, {}, 0, false},
      {"multicast target", peer, self, all, 255, 0, sllao, 8, false, {}, 0, false},
      {"detection to all nodes", in6addr_any, all, self, 255, 0, nullptr, 0, false, {}, 0, false},
      {"detection with source address", in6addr_any, sol, self, 255, 0, sllao, 8, false, {}, 0, false},
      {"source address of 24 bytes", peer, self, self, 255, 0, sllao24, 24, false, {}, 0, false},
      {"option of length 0", peer, self, self, 255, 0, zero_len, 8, false, {}, 0, false},
      {"target not ours", peer, self, a6(0x2001, 0xdb8, 0, 0, 0x77), 255, 0, sllao, 8, false, {}, 0, false},
  };
  for (const row &c : rows) {
    forget_neighbours(r.dev);
    sent = {};
    u8 msg[64];
    unsigned int len = nd_message(msg, 135, c.code, 0, c.target, c.opts, c.opts_len);
    receive_icmp(r.dev, c.saddr, c.daddr, c.hop, msg, len);
    int i = sent_of_type(136);
    if (!KT_EXPECT_EQ(t, i >= 0, c.answered)) ktest_note("%s", c.what);
    if (i >= 0 && c.answered) {
      const u8 *p = sent.p[i].b;
      KT_EXPECT_EQ(t, p[7], 255);
      KT_EXPECT_MEMEQ(t, p + 8, &self, 16);
      KT_EXPECT_MEMEQ(t, p + 24, &c.answer_to, 16);
      if (!KT_EXPECT_EQ(t, p[44], c.answer_flags)) ktest_note("%s", c.what);
      KT_EXPECT_MEMEQ(t, p + 48, &c.target, 16);
      bool with_option = sent.p[i].len == 40 + 32u;
      KT_EXPECT_EQ(t, with_option, ipv6_addr_is_multicast(&c.daddr));
      if (with_option) {
        const u8 tllao[8] = {2, 1, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
        KT_EXPECT_MEMEQ(t, p + 64, tllao, 8);
      }
      KT_EXPECT_TRUE(t, sent.p[i].csum_ok);
    }
    u8 ll[6] = {};
    u8 st = neigh_state(r.dev, peer, ll);
    if (c.peer_entry) {
      // Stale as learned, or already delayed by the answer that went out through it.
      KT_EXPECT_TRUE(t, st == NUD_STALE || st == NUD_DELAY);
      KT_EXPECT_MEMEQ(t, ll, peer_mac, 6);
    } else if (!c.answered) {
      KT_EXPECT_EQ(t, st, 0xff);  // nothing was learned
    }
  }
  rig_down(r);
}

// Solicitations for addresses that are not settled ours: a proxied address
// on a forwarding device is answered for (at once with no proxy delay, else
// once the proxy queue hands it back), a tentative address of ours is not.
void t_proxied_and_tentative(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, rig_up(r));
  struct inet6_device *idev = __in6_dev_get(r.dev);
  struct ipv6_device_config *all = ipv6_net(&init_net)->devconf_all;
  const struct in6_addr self = a6(0x2001, 0xdb8, 0, 0, 1), peer = a6(0x2001, 0xdb8, 0, 0, 9),
                        proxied = a6(0x2001, 0xdb8, 0, 0, 0x77), proxied_sol = a6(0xff02, 0, 1, 0xff00, 0x77),
                        tentative = a6(0x2001, 0xdb8, 0, 0, 5), tentative_sol = a6(0xff02, 0, 1, 0xff00, 5);
  const int saved_fwd = all->forwarding, saved_proxy = all->proxy_ndp;
  all->forwarding = all->proxy_ndp = 1;
  idev->cnf.forwarding = 1;
  const int saved_delay = neigh_var(idev->nd_parms, NEIGH_VAR_PROXY_DELAY);
  idev->nd_parms->data[NEIGH_VAR_PROXY_DELAY] = 0;
  const u8 sllao[8] = {1, 1, 0x02, 0, 0, 0, 0, 0x09};
  const struct {
    struct in6_addr daddr;
    bool with_option;
  } cases[] = {{proxied, false}, {proxied_sol, true}};
  for (const auto &c : cases) {
    forget_neighbours(r.dev);  // proxy entries too
    rtnl_lock();
    KT_EXPECT_TRUE(t, pneigh_lookup(&nd_tbl, &init_net, &proxied, r.dev, true) != nullptr);
    rtnl_unlock();
    sent = {};
    u8 msg[40];
    receive_icmp(r.dev, peer, c.daddr, 255, msg, nd_message(msg, 135, 0, 0, proxied, sllao, 8));
    int i = sent_of_type(136);
    if (!KT_EXPECT_TRUE(t, i >= 0)) {
      ktest_note("no answer for the solicitation to %pI6c (%d sent)", &c.daddr, sent.count);
      continue;
    }
    const u8 *p = sent.p[i].b;
    KT_EXPECT_MEMEQ(t, p + 8, &self, 16);
    KT_EXPECT_MEMEQ(t, p + 24, &peer, 16);
    KT_EXPECT_EQ(t, p[44], ND_NA_SOLICITED);  // the proxy entry is no router; never overriding
    KT_EXPECT_MEMEQ(t, p + 48, &proxied, 16);
    KT_EXPECT_EQ(t, sent.p[i].len == 40 + 32u, c.with_option);
  }
  // With a proxy delay a multicast solicitation waits on the proxy queue; handed back from there it is answered.
  idev->nd_parms->data[NEIGH_VAR_PROXY_DELAY] = 80;
  {
    sent = {};
    unsigned int queued = skb_queue_len(&nd_tbl.proxy_queue);
    u8 msg[40];
    receive_icmp(r.dev, peer, proxied_sol, 255, msg, nd_message(msg, 135, 0, 0, proxied, sllao, 8));
    KT_EXPECT_EQ(t, sent_of_type(136), -1);
    KT_EXPECT_EQ(t, skb_queue_len(&nd_tbl.proxy_queue), queued + 1);
    // What the queue hands back: the message at its ICMPv6 header, marked as replayed.
    struct skbuff *skb =
        icmp_at_transport(r.dev, peer, proxied_sol, msg, nd_message(msg, 135, 0, 0, proxied, sllao, 8));
    KT_ASSERT_TRUE(t, skb != nullptr);
    ((struct skb_proxy_cb *)skb->control_block)->local = 1;
    local_bh_disable();
    rcu_read_lock();
    nd_proxy_redo(skb);
    rcu_read_unlock();
    local_bh_enable();
    dev_test::tst_drain();
    KT_EXPECT_TRUE(t, sent_of_type(136) >= 0);
    forget_neighbours(r.dev);  // the queued copy goes with the device's entries
    KT_EXPECT_EQ(t, skb_queue_len(&nd_tbl.proxy_queue), queued);
  }
  idev->nd_parms->data[NEIGH_VAR_PROXY_DELAY] = saved_delay;
  idev->cnf.forwarding = 0;
  all->forwarding = saved_fwd;
  all->proxy_ndp = saved_proxy;

  // A tentative address (its detection not started) answers neither a plain nor a detection solicitation.
  struct inet6_address_config cfg = {};
  cfg.pfx = &tentative;
  cfg.plen = 64;
  cfg.ifa_flags = IFA6_F_PERMANENT;
  cfg.valid_lft = cfg.preferred_lft = IN6_INFINITY_LIFE_TIME;
  rtnl_lock();
  struct inet6_address *ifp = inet6_address_create(idev, &cfg, true, nullptr);
  rtnl_unlock();
  if (!KT_EXPECT_TRUE(t, !IS_ERR(ifp))) {
    rig_down(r);
    return;
  }
  KT_EXPECT_TRUE(t, ifp->flags & IFA6_F_TENTATIVE);
  const struct {
    struct in6_addr saddr, daddr;
    const u8 *opts;
  } quiet[] = {{peer, tentative_sol, sllao}, {in6addr_any, tentative_sol, nullptr}};
  for (const auto &c : quiet) {
    sent = {};
    u8 msg[40];
    receive_icmp(r.dev, c.saddr, c.daddr, 255, msg, nd_message(msg, 135, 0, 0, tentative, c.opts, c.opts ? 8 : 0));
    KT_EXPECT_EQ(t, sent_of_type(136), -1);
  }
  rtnl_lock();
  inet6_address_delete(ifp);  // takes our reference
  rtnl_unlock();
  rig_down(r);
}

// Router solicitations teach a router the sender's address; a host, and a solicitation from ::, teach nothing.
void t_router_solicitations(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, rig_up(r));
  struct inet6_device *idev = __in6_dev_get(r.dev);
  const struct in6_addr host = a6(0xfe80, 0, 0, 0, 9), all_routers = a6(0xff02, 0, 0, 0, 2);
  const struct {
    int forwarding;
    struct in6_addr saddr;
    u8 opt_len;  // of the source option, in units
    u8 state;    // of the sender's entry afterwards (0xff: none)
  } cases[] = {
      {1, host, 1, NUD_STALE},
      {0, host, 1, 0xff},
      {1, in6addr_any, 0, 0xff},
      {1, host, 3, 0xff},
  };
  rtnl_lock();
  ipv6_dev_mc_inc(r.dev, &all_routers);
  rtnl_unlock();
  for (const auto &c : cases) {
    forget_neighbours(r.dev);
    idev->cnf.forwarding = c.forwarding;
    u8 msg[32] = {133};
    unsigned int len = 8;
    if (c.opt_len) {
      msg[8] = 1;
      msg[9] = c.opt_len;
      memcpy(msg + 10, peer_mac, 6);
      len += c.opt_len * 8u;
    }
    receive_icmp(r.dev, c.saddr, all_routers, 255, msg, len);
    u8 ll[6] = {};
    KT_EXPECT_EQ(t, neigh_state(r.dev, host, ll), c.state);
    if (c.state == NUD_STALE) KT_EXPECT_MEMEQ(t, ll, peer_mac, 6);
  }
  idev->cnf.forwarding = 0;
  rtnl_lock();
  ipv6_dev_mc_dec(r.dev, &all_routers);
  rtnl_unlock();
  rig_down(r);
}

// A reassembled solicitation is dropped while "suppress_frag_ndisc" is set and answered when it is not.
void t_fragmented_messages(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, rig_up(r));
  struct inet6_device *idev = __in6_dev_get(r.dev);
  const struct in6_addr self = a6(0x2001, 0xdb8, 0, 0, 1), peer = a6(0x2001, 0xdb8, 0, 0, 9);
  const u8 sllao[8] = {1, 1, 0x02, 0, 0, 0, 0, 0x09};
  const int saved = idev->cnf.suppress_frag_ndisc;
  const struct {
    int suppress;
    bool answered;
  } cases[] = {{1, false}, {0, true}};
  for (const auto &c : cases) {
    forget_neighbours(r.dev);
    idev->cnf.suppress_frag_ndisc = c.suppress;
    sent = {};
    u8 msg[40];
    struct skbuff *skb = icmp_at_transport(r.dev, peer, self, msg, nd_message(msg, 135, 0, 0, self, sllao, 8));
    KT_ASSERT_TRUE(t, skb != nullptr);
    ((struct ipv6_skb_cb *)skb->control_block)->flags = IP6SKB_FRAGMENTED;
    local_bh_disable();
    rcu_read_lock();
    KT_EXPECT_EQ(t, nd_receive(skb), 0);
    rcu_read_unlock();
    local_bh_enable();
    kfree_skb(skb);
    dev_test::tst_drain();
    KT_EXPECT_EQ(t, sent_of_type(136) >= 0, c.answered);
  }
  idev->cnf.suppress_frag_ndisc = saved;
  rig_down(r);
}

// ---- advertisements and resolution ------------------------------------------------------------------

// An echo reply to a peer nobody has resolved yet waits for the neighbour:
// a multicast solicitation goes to its solicited-node group, and the
// solicited advertisement lets the queued reply leave to its address.
void t_resolution(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, rig_up(r));
  const struct in6_addr self = a6(0x2001, 0xdb8, 0, 0, 1), peer = a6(0x2001, 0xdb8, 0, 0, 9);
  const u8 echo[16] = {128, 0, 0, 0, 0x12, 0x34, 0, 1, 'r', 'e', 's', 'o', 'l', 'v', 'e', '!'};
  unsigned int before = dev_test::tst(r.dev)->xmit_count;
  receive_icmp(r.dev, peer, self, 64, echo, 16);
  int reply = sent_of_type(129), ns = sent_of_type(135);
  KT_ASSERT_TRUE(t, reply >= 0 && ns >= 0);
  const u8 *p = sent.p[ns].b;
  const struct in6_addr sol = a6(0xff02, 0, 1, 0xff00, 9);
  KT_EXPECT_EQ(t, p[7], 255);
  KT_EXPECT_MEMEQ(t, p + 24, &sol, 16);
  KT_EXPECT_MEMEQ(t, p + 48, &peer, 16);
  const u8 sllao[8] = {1, 1, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  KT_EXPECT_EQ(t, sent.p[ns].len, 40u + 32);
  KT_EXPECT_MEMEQ(t, p + 64, sllao, 8);
  KT_EXPECT_TRUE(t, sent.p[ns].csum_ok);
  KT_EXPECT_EQ(t, neigh_state(r.dev, peer), NUD_INCOMPLETE);
  // Only the solicitation reached the wire: its group's address is the frame's destination.
  KT_EXPECT_EQ(t, dev_test::tst(r.dev)->xmit_count - before, 1u);
  const u8 group_mac[6] = {0x33, 0x33, 0xff, 0, 0, 9};
  KT_EXPECT_MEMEQ(t, dev_test::tst(r.dev)->last_head, group_mac, 6);

  u8 msg[40];
  const u8 tllao[8] = {2, 1, 0x02, 0, 0, 0, 0, 0x09};
  unsigned int len = nd_message(msg, 136, 0, ND_NA_SOLICITED | ND_NA_OVERRIDE, peer, tllao, 8);
  receive_icmp(r.dev, peer, self, 255, msg, len);
  u8 ll[6] = {};
  KT_EXPECT_EQ(t, neigh_state(r.dev, peer, ll), NUD_REACHABLE);
  KT_EXPECT_MEMEQ(t, ll, peer_mac, 6);
  KT_EXPECT_EQ(t, dev_test::tst(r.dev)->xmit_count - before, 2u);
  KT_EXPECT_MEMEQ(t, dev_test::tst(r.dev)->last_head, peer_mac, 6);
  KT_EXPECT_MEMEQ(t, dev_test::tst(r.dev)->last_head + 6, our_mac, 6);
  rig_down(r);
}

void t_advertisements(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, rig_up(r));
  struct inet6_device *idev = __in6_dev_get(r.dev);
  const struct in6_addr self = a6(0x2001, 0xdb8, 0, 0, 1), peer = a6(0x2001, 0xdb8, 0, 0, 9),
                        all = a6(0xff02, 0, 0, 0, 1);
  const u8 tllao[8] = {2, 1, 0x02, 0, 0, 0, 0, 0x09};
  const u8 tllao24[24] = {2, 3, 0x02, 0, 0, 0, 0, 0x09};
  struct row {
    const char *what;
    struct in6_addr daddr, target;
    u8 hop, flags;
    const u8 *opts;
    unsigned int opts_len;
    int drop_unsolicited;
    u8 state;  // of the entry afterwards (NUD_NONE: unchanged)
    bool router;
  };
  const row rows[] = {
      {"solicited", self, peer, 255, 0x60, tllao, 8, 0, NUD_REACHABLE, false},
      {"solicited from a router", self, peer, 255, 0xe0, tllao, 8, 0, NUD_REACHABLE, true},
      {"unsolicited to all nodes", all, peer, 255, 0x20, tllao, 8, 0, NUD_STALE, false},
      {"unsolicited, refused by the setting", all, peer, 255, 0x20, tllao, 8, 1, NUD_NONE, false},
      {"solicited to all nodes", all, peer, 255, 0x60, tllao, 8, 0, NUD_NONE, false},
      {"multicast target", self, all, 255, 0x60, tllao, 8, 0, NUD_NONE, false},
      {"target address of 24 bytes", self, peer, 255, 0x60, tllao24, 24, 0, NUD_NONE, false},
      {"hop limit 64", self, peer, 64, 0x60, tllao, 8, 0, NUD_NONE, false},
  };
  for (const row &c : rows) {
    forget_neighbours(r.dev);
    struct neighbour *n = __neigh_create(&nd_tbl, &peer, r.dev, true);
    KT_ASSERT_TRUE(t, !IS_ERR(n));
    neigh_release(n);
    idev->cnf.drop_unsolicited_na = c.drop_unsolicited;
    u8 msg[64];
    unsigned int len = nd_message(msg, 136, 0, c.flags, c.target, c.opts, c.opts_len);
    receive_icmp(r.dev, peer, c.daddr, c.hop, msg, len);
    u8 ll[6] = {}, flags = 0;
    if (!KT_EXPECT_EQ(t, neigh_state(r.dev, peer, ll, &flags), c.state)) ktest_note("%s", c.what);
    if (c.state != NUD_NONE) {
      KT_EXPECT_MEMEQ(t, ll, peer_mac, 6);
      KT_EXPECT_EQ(t, (flags & NTF_ROUTER) != 0, c.router);
    }
  }
  idev->cnf.drop_unsolicited_na = 0;
  // Advertisements never create entries.
  forget_neighbours(r.dev);
  u8 msg[40];
  unsigned int len = nd_message(msg, 136, 0, 0x20, peer, tllao, 8);
  receive_icmp(r.dev, peer, all, 255, msg, len);
  KT_EXPECT_EQ(t, neigh_state(r.dev, peer), 0xff);
  rig_down(r);
}

// ---- router advertisements --------------------------------------------------------------------------

unsigned int ra_message(u8 *buf, u8 hop, u8 flags, u16 lifetime, u32 reachable_ms, u32 retrans_ms, u32 mtu) {
  memset(buf, 0, 32);
  buf[0] = 134;
  buf[4] = hop;
  buf[5] = flags;
  buf[6] = (u8)(lifetime >> 8);
  buf[7] = (u8)lifetime;
  for (int i = 0; i < 4; i++) {
    buf[8 + i] = (u8)(reachable_ms >> (24 - 8 * i));
    buf[12 + i] = (u8)(retrans_ms >> (24 - 8 * i));
  }
  const u8 sllao[8] = {1, 1, 0x52, 0x56, 0, 0, 0, 0x02};
  memcpy(buf + 16, sllao, 8);
  if (!mtu) return 24;
  u8 *o = buf + 24;
  o[0] = 5;
  o[1] = 1;
  for (int i = 0; i < 4; i++) o[4 + i] = (u8)(mtu >> (24 - 8 * i));
  return 32;
}

void t_router_advertisements(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, rig_up(r));
  struct inet6_device *idev = __in6_dev_get(r.dev);
  KT_ASSERT_TRUE(t, idev && idev->nd_parms);
  struct neigh_tunables *p = idev->nd_parms;
  const struct in6_addr router = a6(0xfe80, 0, 0, 0, 2), all = a6(0xff02, 0, 0, 0, 1);
  const int saved_hop = idev->cnf.hop_limit;
  u8 msg[32];

  unsigned long now = jiffies;
  receive_icmp(r.dev, router, all, 255, msg, ra_message(msg, 32, 0xc0, 1800, 50, 5, 1400));
  struct fib6_info *rt = rt6_default_router_get(&init_net, &router, r.dev);
  KT_ASSERT_TRUE(t, rt != nullptr);
  KT_EXPECT_TRUE(t, rt->flags & RTF6_EXPIRES);
  KT_EXPECT_GE(t, rt->expiry, now + 180000);
  KT_EXPECT_LE(t, rt->expiry, jiffies + 180000);
  fib6_info_release(rt);
  KT_EXPECT_EQ(t, idev->cnf.hop_limit, 32);
  KT_EXPECT_EQ(t, idev->cnf.mtu, 1400);
  KT_EXPECT_EQ(t, neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME), 10);  // 50 ms is below the least, 10 jiffies
  KT_EXPECT_EQ(t, neigh_var(p, NEIGH_VAR_GC_STALETIME), 30);
  KT_EXPECT_EQ(t, neigh_var(p, NEIGH_VAR_RETRANS_TIME), 1);          // 5 ms: at least one jiffy
  KT_EXPECT_EQ(t, idev->if_flags & (IF6_RA_MANAGED | IF6_RA_OTHERCONF), IF6_RA_MANAGED | IF6_RA_OTHERCONF);
  u8 ll[6] = {}, flags = 0;
  KT_EXPECT_EQ(t, neigh_state(r.dev, router, ll, &flags), NUD_STALE);
  KT_EXPECT_MEMEQ(t, ll, router_mac, 6);
  KT_EXPECT_TRUE(t, flags & NTF_ROUTER);

  // Lifetime 0 takes the route away; an MTU below the IPv6 minimum and one above the device's are ignored.
  receive_icmp(r.dev, router, all, 255, msg, ra_message(msg, 0, 0, 0, 0, 0, 1279));
  rt = rt6_default_router_get(&init_net, &router, r.dev);
  KT_EXPECT_TRUE(t, rt == nullptr);
  if (rt) fib6_info_release(rt);
  KT_EXPECT_EQ(t, idev->cnf.mtu, 1400);
  KT_EXPECT_EQ(t, idev->if_flags & (IF6_RA_MANAGED | IF6_RA_OTHERCONF), 0u);
  receive_icmp(r.dev, router, all, 255, msg, ra_message(msg, 0, 0, 0, 0, 0, 1501));
  KT_EXPECT_EQ(t, idev->cnf.mtu, 1400);

  // Without default routers accepted: no route and no hop limit, but the timers still follow.
  idev->cnf.accept_ra_defrtr = 0;
  receive_icmp(r.dev, router, all, 255, msg, ra_message(msg, 40, 0, 1800, 2000, 0, 0));
  rt = rt6_default_router_get(&init_net, &router, r.dev);
  KT_EXPECT_TRUE(t, rt == nullptr);
  if (rt) fib6_info_release(rt);
  KT_EXPECT_EQ(t, idev->cnf.hop_limit, 32);
  KT_EXPECT_EQ(t, neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME), 200);
  idev->cnf.accept_ra_defrtr = 1;

  // A forwarding device that takes advertisements only with accept_ra 2 learns the router's address and nothing else.
  forget_neighbours(r.dev);
  idev->cnf.forwarding = 1;
  receive_icmp(r.dev, router, all, 255, msg, ra_message(msg, 77, 0, 1800, 0, 0, 0));
  idev->cnf.forwarding = 0;
  rt = rt6_default_router_get(&init_net, &router, r.dev);
  KT_EXPECT_TRUE(t, rt == nullptr);
  if (rt) fib6_info_release(rt);
  KT_EXPECT_EQ(t, idev->cnf.hop_limit, 32);
  KT_EXPECT_EQ(t, neigh_state(r.dev, router, ll), NUD_STALE);
  KT_EXPECT_MEMEQ(t, ll, router_mac, 6);

  // Refused outright: a source that is not link-local, a hop limit below 255.
  const struct {
    struct in6_addr saddr;
    u8 hop;
  } refused[] = {{a6(0x2001, 0xdb8, 0, 0, 2), 255}, {router, 254}};
  for (const auto &c : refused) {
    receive_icmp(r.dev, c.saddr, all, c.hop, msg, ra_message(msg, 50, 0, 1800, 0, 0, 0));
    KT_EXPECT_EQ(t, idev->cnf.hop_limit, 32);
    rt = rt6_default_router_get(&init_net, &c.saddr, r.dev);
    KT_EXPECT_TRUE(t, rt == nullptr);
    if (rt) fib6_info_release(rt);
  }
  idev->cnf.hop_limit = saved_hop;
  rig_down(r);
}

// With accept_ra_from_local 0 an advertisement from one of this host's
// addresses skips the default router and the hop limit; a tentative address
// is not yet one of them, so its advertisement takes those steps, and a
// lifetime above 0 then asks for a default route through one of this host's
// addresses, which the route code refuses: the rest of the message goes
// unread.
void t_router_advertisement_from_local(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, rig_up(r));
  struct inet6_device *idev = __in6_dev_get(r.dev);
  KT_ASSERT_TRUE(t, idev && idev->nd_parms);
  struct neigh_tunables *p = idev->nd_parms;
  const struct in6_addr ours = a6(0xfe80, 0, 0, 0, 0x77), all = a6(0xff02, 0, 0, 0, 1);
  KT_ASSERT_EQ(t, add_addr(r.dev, ours, 64), 0);
  struct inet6_address *ifp = ipv6_address_get(&init_net, &ours, r.dev, 1);
  KT_ASSERT_TRUE(t, ifp != nullptr);
  const int saved_hop = idev->cnf.hop_limit, saved_from_local = idev->cnf.accept_ra_from_local;
  idev->cnf.accept_ra_from_local = 0;
  idev->cnf.hop_limit = 64;
  const struct {
    bool tentative;
    u16 lifetime;
    u8 hop;
    u32 reachable_ms;
    int hop_after, reachable_after;  // jiffies
  } rows[] = {
      {false, 1800, 33, 3000, 64, 300},
      {true, 0, 44, 4000, 44, 400},
      {true, 1800, 55, 5000, 44, 400},
  };
  u8 msg[32];
  for (const auto &c : rows) {
    if (c.tentative) ifp->flags |= IFA6_F_TENTATIVE;
    else ifp->flags &= ~IFA6_F_TENTATIVE;
    receive_icmp(r.dev, ours, all, 255, msg, ra_message(msg, c.hop, 0, c.lifetime, c.reachable_ms, 0, 0));
    struct fib6_info *rt = rt6_default_router_get(&init_net, &ours, r.dev);
    bool ok = KT_EXPECT_TRUE(t, rt == nullptr);
    if (rt) fib6_info_release(rt);
    ok &= KT_EXPECT_EQ(t, idev->cnf.hop_limit, c.hop_after);
    ok &= KT_EXPECT_EQ(t, neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME), c.reachable_after);
    if (!ok) ktest_note("tentative %d, lifetime %u", c.tentative, c.lifetime);
  }
  ifp->flags &= ~IFA6_F_TENTATIVE;
  inet6_address_put(ifp);
  idev->cnf.accept_ra_from_local = saved_from_local;
  idev->cnf.hop_limit = saved_hop;
  rig_down(r);
}

// Advertised timers up to a minute between solicitations and an hour of
// reachability are taken, exactly; longer ones leave the timers as they
// were (0xffffffff ms kept entries INCOMPLETE for 49.7 days, and 42,949,673
// ms once wrapped to one tick); and a default route added while the
// neighbour table refuses its router's entry still takes the advertised
// lifetime (it was left expired on arrival, listed "expires 0sec").
void t_router_advertisement_limits(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, rig_up(r));
  struct inet6_device *idev = __in6_dev_get(r.dev);
  KT_ASSERT_TRUE(t, idev && idev->nd_parms);
  struct neigh_tunables *p = idev->nd_parms;
  const struct in6_addr router = a6(0xfe80, 0, 0, 0, 2), all = a6(0xff02, 0, 0, 0, 1);
  u8 msg[32];
  const struct {
    u32 retrans_ms, reachable_ms;
    int retrans, reachable;  // ticks afterwards
  } timers[] = {
      {60000, 3600000, 6000, 360000},
      {60001, 3600001, 6000, 360000},
      {42949673, 42949673, 6000, 360000},
      {0xffffffff, 0xffffffff, 6000, 360000},
      {1000, 30000, 100, 3000},
      {0xffffffff, 0, 100, 3000},
      {0, 0xffffffff, 100, 3000},
  };
  for (const auto &c : timers) {
    receive_icmp(r.dev, router, all, 255, msg, ra_message(msg, 0, 0, 0, c.reachable_ms, c.retrans_ms, 0));
    if (neigh_var(p, NEIGH_VAR_RETRANS_TIME) != c.retrans ||
        neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME) != c.reachable)
      ktest_note("retransmission timer %u ms, reachable time %u ms", c.retrans_ms, c.reachable_ms);
    KT_EXPECT_EQ(t, neigh_var(p, NEIGH_VAR_RETRANS_TIME), c.retrans);
    KT_EXPECT_EQ(t, neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME), c.reachable);
    KT_EXPECT_EQ(t, neigh_var(p, NEIGH_VAR_GC_STALETIME), 3 * c.reachable);
  }

  // A table at its limit with nothing it may shrink: fresh entries fill it
  // until one more is refused.
  forget_neighbours(r.dev);
  const int saved2 = nd_tbl.gc_thresh2, saved3 = nd_tbl.gc_thresh3;
  nd_tbl.gc_thresh2 = nd_tbl.gc_thresh3 = 0;
  bool full = false;
  for (u16 i = 0; i < 256 && !full; i++) {
    const struct in6_addr filler = a6(0x2001, 0xdb8, 0, 0x77, i);
    struct neighbour *n = __neigh_create(&nd_tbl, &filler, r.dev, true);
    if (IS_ERR(n))
      full = true;
    else
      neigh_release(n);
  }
  KT_EXPECT_TRUE(t, full);
  unsigned long now = jiffies;
  receive_icmp(r.dev, router, all, 255, msg, ra_message(msg, 0, 0, 1800, 0, 0, 0));
  KT_EXPECT_EQ(t, neigh_state(r.dev, router), 0xff);
  nd_tbl.gc_thresh2 = saved2;
  nd_tbl.gc_thresh3 = saved3;
  struct fib6_info *rt = rt6_default_router_get(&init_net, &router, r.dev);
  KT_ASSERT_TRUE(t, rt != nullptr);
  KT_EXPECT_TRUE(t, rt->flags & RTF6_EXPIRES);
  KT_EXPECT_TRUE(t, time_after_eq(rt->expiry, now + 180000));  // the tick count may wrap meanwhile
  KT_EXPECT_TRUE(t, time_before_eq(rt->expiry, jiffies + 180000));
  fib6_info_release(rt);
  rig_down(r);
}

// A user option of an advertisement (here a DNS server list, type 25)
// reaches the listeners of its routing group: the option in a type-68
// message with the receiving device and the router's address.
void t_user_options_relayed(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, rig_up(r));
  struct socket *s = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, 0, &s), 0);
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 1u << (20 - 1)};
  KT_ASSERT_EQ(t, kernel_bind(s, (struct sockaddr *)&a, sizeof(a)), 0);
  const struct in6_addr router = a6(0xfe80, 0, 0, 0, 2), all = a6(0xff02, 0, 0, 0, 1);
  u8 msg[64];
  unsigned int len = ra_message(msg, 0, 0, 0, 0, 0, 0);
  const u8 rdnss[24] = {25, 3, 0, 0, 0, 0, 0x0e, 0x10, 0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
  memcpy(msg + len, rdnss, 24);
  receive_icmp(r.dev, router, all, 255, msg, len + 24);
  u8 in[256];
  struct sock_msg m = {};
  struct kvec v = {in, sizeof(in)};
  int n = kernel_recvmsg(s, &m, &v, 1, sizeof(in), MSG_DONTWAIT);
  // Header (16), the relayed head (16), the option (24), the source attribute (20).
  KT_EXPECT_EQ(t, n, 16 + 16 + 24 + 20);
  if (n >= 76) {
    KT_EXPECT_EQ(t, in[4] | in[5] << 8, 68);
    const u8 *p = in + 16;
    KT_EXPECT_EQ(t, p[0], 10);
    KT_EXPECT_EQ(t, p[2] | p[3] << 8, 24);
    s32 ifindex;
    memcpy(&ifindex, p + 4, 4);
    KT_EXPECT_EQ(t, ifindex, r.dev->ifindex);
    KT_EXPECT_EQ(t, p[8], 134);
    KT_EXPECT_MEMEQ(t, p + 16, rdnss, 24);
    const u8 attr_head[4] = {20, 0, 1, 0};
    KT_EXPECT_MEMEQ(t, p + 40, attr_head, 4);
    KT_EXPECT_MEMEQ(t, p + 44, &router, 16);
  }
  sock_release(s);
  rig_down(r);
}

// ---- redirects ----------------------------------------------------------------------------------------

// A redirect whose quoted packet is one of our echo requests changes routes
// only: the echo socket that sent the request hears nothing of it, even with
// IPV6_RECVERR on.
void t_redirect_quoting_echo(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, rig_up(r));
  const struct in6_addr self = a6(0x2001, 0xdb8, 0, 0, 1), far = a6(0x2001, 0xdb7, 0, 0, 5),
                        router = a6(0xfe80, 0, 0, 0, 2), better = a6(0xfe80, 0, 0, 0, 3);
  struct inet_net_defaults *d = inet_net_defaults(&init_net);
  const u32 saved[2] = {d->ping_group_range[0], d->ping_group_range[1]};
  d->ping_group_range[0] = d->ping_group_range[1] = 0;  // echo sockets for group 0
  struct socket *sock = nullptr;
  int err = sock_create_kern(&init_net, 10, SOCK_DGRAM, 58, &sock);
  d->ping_group_range[0] = saved[0];
  d->ping_group_range[1] = saved[1];
  KT_ASSERT_EQ(t, err, 0);
  struct sockaddr_in6 sa = {};
  sa.sin6_family = 10;
  sa.sin6_addr = self;
  KT_ASSERT_EQ(t, sock->ops->bind(sock, (struct sockaddr *)&sa, sizeof(sa)), 0);
  inet6_sk(sock->sk)->report_errors = 1;
  const u16 ident = (u16)inet_num(sock->sk);
  u8 msg[40 + 8 + 48] = {};
  msg[0] = NDISC_REDIRECT;
  memcpy(msg + 8, &better, 16);
  memcpy(msg + 24, &far, 16);
  u8 *opt = msg + 40;
  opt[0] = ND_OPT_REDIRECT_HDR;
  opt[1] = 7;
  u8 *q = opt + 8;  // our echo request to far
  q[0] = 0x60;
  q[5] = 8;
  q[6] = 58;
  q[7] = 64;
  memcpy(q + 8, &self, 16);
  memcpy(q + 24, &far, 16);
  q[40] = 128;
  q[44] = (u8)(ident >> 8);
  q[45] = (u8)ident;
  q[47] = 1;
  receive_icmp(r.dev, router, self, 255, msg, sizeof(msg));
  KT_EXPECT_EQ(t, skb_queue_len(&sock->sk->error_queue), 0u);
  KT_EXPECT_EQ(t, sock->sk->pending_error, 0);
  sock_release(sock);
  rig_down(r);
}

// A router's redirect for a 3000-byte packet quotes as much of it as fits
// the minimum MTU after the target's link-layer option: 1192 bytes.
void t_redirect_sent(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, rig_up(r));
  const struct in6_addr peer = a6(0x2001, 0xdb8, 0, 0, 9), far = a6(0x2001, 0xdb9, 0, 0, 5),
                        better = a6(0xfe80, 0, 0, 0, 2);
  KT_ASSERT_EQ(t, ip6_dev_fixture::stale_neighbour(better, r.dev, router_mac), 0);
  struct skbuff *skb = ip6_dev_fixture::ipv6_frame(r.dev, peer, far, 59, 2960);
  KT_ASSERT_TRUE(t, skb != nullptr);
  sent = {};
  ip6_dev_fixture::send_redirect(skb, better);
  int i = sent_of_type(137);
  KT_ASSERT_TRUE(t, i >= 0);
  const u8 *p = sent.p[i].b;
  KT_EXPECT_EQ(t, sent.p[i].len, 40u + 40 + 8 + 1192);
  KT_EXPECT_MEMEQ(t, p + 24, &peer, 16);
  KT_EXPECT_MEMEQ(t, p + 48, &better, 16);
  KT_EXPECT_MEMEQ(t, p + 64, &far, 16);
  const u8 tllao[8] = {2, 1, 0x52, 0x56, 0, 0, 0, 0x02};
  KT_EXPECT_MEMEQ(t, p + 80, tllao, 8);
  KT_EXPECT_EQ(t, p[88], 4);
  KT_EXPECT_EQ(t, p[89], 1192 / 8);
  KT_EXPECT_EQ(t, p[96], 0x60);  // the quoted header
  KT_EXPECT_TRUE(t, sent.p[i].csum_ok);
  kfree_skb(skb);
  rig_down(r);
}

// A packet forwarded out of the device it came in on, towards a gateway on
// that link, draws a redirect to its sender naming the gateway.
void t_redirect_on_forwarding(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, rig_up(r));
  const struct in6_addr peer = a6(0x2001, 0xdb8, 0, 0, 9), far = a6(0x2001, 0xdb8, 1, 0, 5),
                        gw = a6(0xfe80, 0, 0, 0, 2);
  struct ip6_route_config cfg = {};
  cfg.table = RT6_TABLE_MAIN;
  cfg.metric = 1024;
  cfg.dst = a6(0x2001, 0xdb8, 1, 0, 0);
  cfg.dst_len = 96;
  cfg.ifindex = r.dev->ifindex;
  cfg.flags = RTF6_GATEWAY | RTF6_UP;
  cfg.gateway = gw;
  cfg.type = RTN6_UNICAST;
  cfg.nlinfo.net = &init_net;
  rtnl_lock();
  int err = ip6_route_config_add(&cfg, GFP_KERNEL, nullptr);
  rtnl_unlock();
  KT_ASSERT_EQ(t, err, 0);
  KT_ASSERT_EQ(t, ip6_dev_fixture::stale_neighbour(gw, r.dev, router_mac), 0);
  struct ipv6_device_config *all = ipv6_net(&init_net)->devconf_all;
  int saved = all->forwarding;
  all->forwarding = 1;
  struct skbuff *skb = ip6_dev_fixture::ipv6_frame(r.dev, peer, far, 59, 60);
  KT_ASSERT_TRUE(t, skb != nullptr);
  sent = {};
  ip6_dev_fixture::receive(r.dev, skb);
  all->forwarding = saved;
  int i = sent_of_type(137);
  KT_ASSERT_TRUE(t, i >= 0);
  const u8 *p = sent.p[i].b;
  KT_EXPECT_MEMEQ(t, p + 24, &peer, 16);
  KT_EXPECT_MEMEQ(t, p + 48, &gw, 16);
  KT_EXPECT_MEMEQ(t, p + 64, &far, 16);
  KT_EXPECT_EQ(t, sent.p[i].len, 40u + 40 + 8 + 104);  // 96 of its 100 bytes quoted: a multiple of 8
  KT_EXPECT_TRUE(t, sent.p[i].csum_ok);
  rig_down(r);
}

// Unsolicited announcements: one overriding advertisement per usable address, to all nodes.
void t_announcements(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, rig_up(r));
  const struct in6_addr global = a6(0x2001, 0xdb8, 0, 0, 1), all = a6(0xff02, 0, 0, 0, 1);
  struct in6_addr link_local = a6(0xfe80);
  const u8 id[8] = {0x50, 0x54, 0x00, 0xff, 0xfe, 0x12, 0x34, 0x56};
  memcpy(link_local.s6_addr + 8, id, 8);
  sent = {};
  nd_announce_addresses(r.dev);
  dev_test::tst_drain();
  KT_ASSERT_EQ(t, sent.count, 2);
  bool seen_global = false, seen_ll = false;
  for (int i = 0; i < sent.count; i++) {
    const u8 *p = sent.p[i].b;
    KT_EXPECT_EQ(t, p[40], 136);
    KT_EXPECT_MEMEQ(t, p + 24, &all, 16);
    KT_EXPECT_EQ(t, p[44], ND_NA_OVERRIDE);
    KT_EXPECT_MEMEQ(t, p + 8, p + 48, 16);  // each from the address it announces
    seen_global |= !memcmp(p + 48, &global, 16);
    seen_ll |= !memcmp(p + 48, &link_local, 16);
    const u8 tllao[8] = {2, 1, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    KT_EXPECT_MEMEQ(t, p + 64, tllao, 8);
  }
  KT_EXPECT_TRUE(t, seen_global && seen_ll);
  rig_down(r);
}

// ---- a device's own options -------------------------------------------------------------------------

// What the hooks of the test device saw.
struct hook_log {
  int updates;
  u8 update_type;
  int fills;
} hooks_seen;

bool hook_is_useropt(const struct net_device *, u8 type) { return type == 200; }
// Takes option type 201 for itself.
bool hook_parse(const struct net_device *, const u8 *opt, struct nd_option_set *) { return opt[0] == 201; }
void hook_update(const struct net_device *, struct neighbour *, u32, u8 type, const struct nd_option_set *) {
  hooks_seen.updates++;
  hooks_seen.update_type = type;
}
int hook_space(const struct net_device *, u8 type, struct neighbour *, void *) { return type == 136 ? 8 : 0; }
void hook_fill(const struct net_device *, struct skbuff *skb, u8 type, const void *) {
  if (type != 136) return;
  hooks_seen.fills++;
  u8 *o = (u8 *)skb_put(skb, 8);
  memset(o, 0, 8);
  o[0] = 201;
  o[1] = 1;
}
const struct nd_device_hooks test_hooks = {hook_is_useropt, hook_parse, hook_update, hook_space, hook_fill, nullptr};

// A device with hooks: its user option type is a user option, the option it
// parses itself fills no slot, every entry update reaches it, and an
// advertisement carries its option after the target address option.
void t_device_hooks(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, rig_up(r));
  r.dev->nd_hooks = &test_hooks;
  hooks_seen = {};
  const u8 opts[24] = {200, 1, 0, 0, 0, 0, 0, 0, 201, 1, 0, 0, 0, 0, 0, 0, 5, 1, 0, 0, 0, 0, 5, 0xdc};
  struct nd_option_set set;
  KT_ASSERT_TRUE(t, nd_parse_options(r.dev, opts, 24, &set) == &set);
  KT_EXPECT_TRUE(t, set.user_first == opts && set.user_last == opts);
  KT_EXPECT_TRUE(t, set.opt[ND_OPT_MTU] == opts + 16);
  KT_EXPECT_TRUE(t, nd_parse_options(nullptr, opts, 24, &set) == &set && !set.user_first);

  // A solicitation from a peer: its entry is updated, the answer carries both options.
  const struct in6_addr peer = a6(0x2001, 0xdb8, 0, 0, 9), self = a6(0x2001, 0xdb8, 0, 0, 1);
  const struct in6_addr snode = a6(0xff02, 0, 1, 0xff00, 1);
  u8 sllao[8] = {1, 1};
  memcpy(sllao + 2, peer_mac, 6);
  u8 msg[40];
  unsigned int len = nd_message(msg, 135, 0, 0, self, sllao, 8);
  sent = {};
  receive_icmp(r.dev, peer, snode, 255, msg, len);
  dev_test::tst_drain();
  KT_EXPECT_EQ(t, hooks_seen.updates, 1);
  KT_EXPECT_EQ(t, hooks_seen.update_type, 135);
  KT_EXPECT_EQ(t, hooks_seen.fills, 1);
  int na = sent_of_type(136);
  KT_ASSERT_TRUE(t, na >= 0);
  KT_EXPECT_EQ(t, sent.p[na].len, 40u + 24 + 8 + 8);
  KT_EXPECT_EQ(t, sent.p[na].b[64], ND_OPT_TARGET_LL_ADDR);
  KT_EXPECT_EQ(t, sent.p[na].b[72], 201);
  KT_EXPECT_TRUE(t, sent.p[na].csum_ok);

  // A received link-layer option must be as long as the hook makes it for
  // the message's type: an advertisement's takes 8 bytes more here.
  const u8 new_mac[6] = {0x02, 0, 0, 0, 0, 0x5a};
  const struct {
    u8 units;     // the option's length in 8-byte units
    bool taken;   // the entry takes the advertised address
  } lengths[] = {{1, false}, {2, true}};
  for (auto &c : lengths) {
    forget_neighbours(r.dev);
    KT_ASSERT_EQ(t, ip6_dev_fixture::stale_neighbour(peer, r.dev, peer_mac), 0);
    u8 tllao[16] = {ND_OPT_TARGET_LL_ADDR, c.units};
    memcpy(tllao + 2, new_mac, 6);
    len = nd_message(msg, 136, 0, 0x20, peer, tllao, c.units * 8u);  // override
    receive_icmp(r.dev, peer, self, 255, msg, len);
    dev_test::tst_drain();
    u8 ll[6] = {};
    KT_EXPECT_TRUE(t, neigh_state(r.dev, peer, ll) != 0xff);
    KT_EXPECT_EQ(t, memcmp(ll, new_mac, 6) == 0, c.taken);
  }
  r.dev->nd_hooks = nullptr;
  forget_neighbours(r.dev);
  rig_down(r);
}

// A message counts as sent (Icmp6OutMsgs and its type's counter, of the
// namespace and of the device) only when the device took it: one the
// driver dropped counts nothing.
void t_sent_counters(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, rig_up(r));
  const struct in6_addr routers = a6(0xff02, 0, 0, 0, 2);
  const struct in6_addr ll = a6(0xfe80, 0, 0, 0, 1);
  constexpr unsigned int OUT_MSGS = 3;  // Icmp6OutMsgs
  const struct {
    dev_test::tst_mode mode;
    unsigned long counted;
  } rows[] = {{dev_test::tst_mode::record, 1}, {dev_test::tst_mode::drop, 0}};
  struct ipv6_netns_state *s = ipv6_net(&init_net);
  struct inet6_device *idev = __in6_dev_get(r.dev);
  for (const auto &c : rows) {
    dev_test::tst(r.dev)->mode = c.mode;
    // The device's own reports and solicitations go out from timers and
    // work items; with bottom halves (and so preemption) held off none of
    // them runs, or finishes its counting, between the two readings.  The
    // send is atomic and reaches the driver before it returns.
    local_bh_disable();
    unsigned long ns_msgs = s->mib.icmpv6[OUT_MSGS], ns_type = s->mib.icmpv6msg[256 + 133];
    unsigned long dev_msgs = idev->stats.icmpv6[OUT_MSGS], dev_type = idev->stats.icmpv6msg[256 + 133];
    unsigned int xmits = dev_test::tst(r.dev)->xmit_count;
    nd_send_router_solicitation(r.dev, &ll, &routers);
    unsigned int xmitted = dev_test::tst(r.dev)->xmit_count - xmits;
    unsigned long d_ns_msgs = s->mib.icmpv6[OUT_MSGS] - ns_msgs, d_ns_type = s->mib.icmpv6msg[256 + 133] - ns_type;
    unsigned long d_dev_msgs = idev->stats.icmpv6[OUT_MSGS] - dev_msgs;
    unsigned long d_dev_type = idev->stats.icmpv6msg[256 + 133] - dev_type;
    local_bh_enable();
    KT_EXPECT_EQ(t, xmitted, 1u);
    KT_EXPECT_EQ(t, d_ns_msgs, c.counted);
    KT_EXPECT_EQ(t, d_ns_type, c.counted);
    KT_EXPECT_EQ(t, d_dev_msgs, c.counted);
    KT_EXPECT_EQ(t, d_dev_type, c.counted);
    dev_test::tst_drain();
  }
  dev_test::tst(r.dev)->mode = dev_test::tst_mode::record;
  rig_down(r);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_parse_options),
    KTEST_CASE(t_solicitations),
    KTEST_CASE(t_proxied_and_tentative),
    KTEST_CASE(t_router_solicitations),
    KTEST_CASE(t_fragmented_messages),
    KTEST_CASE(t_resolution),
    KTEST_CASE(t_advertisements),
    KTEST_CASE(t_router_advertisements),
    KTEST_CASE(t_router_advertisement_limits),
    KTEST_CASE(t_router_advertisement_from_local),
    KTEST_CASE(t_user_options_relayed),
    KTEST_CASE(t_redirect_sent),
    KTEST_CASE(t_redirect_quoting_echo),
    KTEST_CASE(t_redirect_on_forwarding),
    KTEST_CASE(t_announcements),
    KTEST_CASE(t_device_hooks),
    KTEST_CASE(t_sent_counters),
};

} // namespace

KTEST_SUITE(ndisc, cases);
