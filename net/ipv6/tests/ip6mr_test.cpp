// IPv6 multicast forwarding between two test devices: mif slots and the
// register device, forwarding by hop limit, wrong-interface counting and its
// reports, MLD under a router alert, the unresolved queue with its reports,
// limits and expiry, a full daemon queue, the flush kinds and the daemon
// socket options.
#include "../../core/tests/dev_fixture.h"
#include "in6_addr_fixture.h"
#include "ip6_dev_fixture.h"
#include "net/addrconf.h"
#include "net/checksum.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/mroute6.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "nolvo/uio.h"
#include "net/socket.h"
#include "net/sock.h"
#include "nolvo/bottom_half.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/string.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "../../../kernel/credentials/tests/cred_test_util.h"

namespace {

using in6_addr_fixture::a6;

// Set by rig_up: the kernel runs no constructors of namespace-scope objects.
struct in6_addr GROUP, SOURCE;

struct sent_log {
  int ifindex[8];
  u8 hop_limit[8];
  int count;
} sent;

unsigned int record_sent(void *, struct skbuff *skb, const struct nf_hook_state *state) {
  if (ip6_dev_fixture::listener_report(skb)) return NF_ACCEPT;
  const u8 *h = skb_network_header(skb);
  if (!ipv6_addr_is_multicast((const struct in6_addr *)(h + 24)) || h[24 + 1] != 0x05) return NF_ACCEPT;
  if (sent.count < 8) {
    sent.ifindex[sent.count] = state->out ? state->out->ifindex : 0;
    sent.hop_limit[sent.count] = h[7];
    sent.count++;
  }
  return NF_ACCEPT;
}

// Two devices a and b as mifs 0 and 1 of table 254, with multicast forwarding on.
struct rig {
  struct net_device *a, *b;
  struct mr_table *mrt;
  struct nf_hook_ops ops;
  int saved_all;
};

int add_mif(struct mr_table *mrt, u16 mifi, u8 flags, int ifindex, bool by_daemon = false) {
  struct mif6ctl m = {mifi, flags, 1, (u16)ifindex, 0, 0};
  rtnl_lock();
  int err = mr6_vif_add(&init_net, mrt, &m, by_daemon);
  rtnl_unlock();
  return err;
}

bool rig_up(rig &r, bool with_mifs = true) {
  GROUP = a6(0xff05, 0, 0, 1, 3);
  SOURCE = a6(0x2001, 0xdb8, 0, 0, 5);
  r.a = ip6_dev_fixture::up_device(a6(0x2001, 0xdb8, 0, 0, 1));
  r.b = ip6_dev_fixture::up_device(a6(0x2001, 0xdb9, 0, 0, 1));
  r.mrt = mr6_get_table(&init_net, RT6_TABLE_MR_DEFAULT);
  if (!r.a || !r.b || !r.mrt) return false;
  r.saved_all = ipv6_net(&init_net)->devconf_all->mc_forwarding;
  ipv6_net(&init_net)->devconf_all->mc_forwarding = 1;
  if (with_mifs && (add_mif(r.mrt, 0, 0, r.a->ifindex) || add_mif(r.mrt, 1, 0, r.b->ifindex))) return false;
  r.ops = {};
  r.ops.hook = record_sent;
  r.ops.pf = NFPROTO_IPV6;
  r.ops.hooknum = NF_INET_POST_ROUTING;
  sent.count = 0;
  return nf_register_net_hooks(&init_net, &r.ops, 1) == 0;
}

void rig_down(rig &r) {
  nf_unregister_net_hooks(&init_net, &r.ops, 1);
  if (r.mrt) {
    rtnl_lock();
    mr6_flush_tables(r.mrt, MRT6_FLUSH_MFC | MRT6_FLUSH_MFC_STATIC | MRT6_FLUSH_MIFS | MRT6_FLUSH_MIFS_STATIC);
    rtnl_unlock();
    ipv6_net(&init_net)->devconf_all->mc_forwarding = r.saved_all;
  }
  if (r.a) dev_test::tst_destroy(r.a);
  if (r.b) dev_test::tst_destroy(r.b);
  dev_test::tst_drain();
}

// A UDP-sized datagram from src to dst arrives on dev with the given hop limit.
void receive(struct net_device *dev, const struct in6_addr &src, const struct in6_addr &dst, u8 hop_limit) {
  struct skbuff *skb = dev_test::tst_frame(dev, 0x86dd, 48);
  if (!skb) return;
  skb_reset_network_header(skb);
  u8 *h = skb->data;
  memset(h, 0x5a, 48);
  memset(h, 0, 40);
  h[0] = 0x60;
  h[5] = 8;
  h[6] = 59;
  h[7] = hop_limit;
  memcpy(h + 8, &src, 16);
  memcpy(h + 24, &dst, 16);
  skb->pkttype = PACKET_MULTICAST;
  ip6_dev_fixture::receive(dev, skb);
}

int add_entry(rig &r, const struct in6_addr &origin, const struct in6_addr &group, u16 parent, u32 ifset,
              bool by_daemon = false) {
  struct mf6cctl m = {};
  m.mf6cc_origin.addr = origin;
  m.mf6cc_mcastgrp.addr = group;
  m.mf6cc_parent = parent;
  m.mf6cc_ifset[0] = ifset;
  rtnl_lock();
  int err = mfc6_add(&init_net, r.mrt, &m, by_daemon, -1);
  rtnl_unlock();
  return err;
}

struct socket *daemon_socket(struct ktest *t, u32 table = 0) {
  struct socket *sock = nullptr;
  KT_EXPECT_EQ(t, sock_create_kern(&init_net, 10, SOCK_RAW, 58, &sock), 0);
  if (!sock) return nullptr;
  struct sockopt_value val = {};
  val.is_kernel = true;
  if (table) {
    val.kernel = &table;
    KT_EXPECT_EQ(t, mr6_setsockopt(sock->sk, MRT6_TABLE, val, 4), 0);
  }
  int one = 1;
  val.kernel = &one;
  KT_EXPECT_EQ(t, mr6_setsockopt(sock->sk, MRT6_INIT, val, 4), 0);
  // Every ICMPv6 type filtered out: the devices' own listener reports, sent
  // at random times, would otherwise queue beside the upcalls counted here.
  static u32 block_all[8];
  memset(block_all, 0xff, sizeof(block_all));
  val.kernel = block_all;
  KT_EXPECT_EQ(t, sock->sk->common.proto->setsockopt(sock->sk, 58, 1, val, sizeof(block_all)), 0);
  return sock;
}

const struct mrt6msg *report_at(struct socket *s, unsigned int n) {
  unsigned int i = 0;
  for (struct skbuff *skb = skb_peek(&s->sk->receive_queue); skb; skb = skb->next, i++) {
    if (i == n) return (const struct mrt6msg *)skb->data;
    if (skb->next == (struct skbuff *)&s->sk->receive_queue) break;
  }
  return nullptr;
}

// Slots: a taken one is refused, the register device is made once and named
// after its table, removing the highest slot lowers the limit past free
// ones, and unregistering a device empties its slots.
void t_mif_slots(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r, false));
  KT_EXPECT_EQ(t, add_mif(r.mrt, 0, 0, r.a->ifindex), 0);
  KT_EXPECT_EQ(t, add_mif(r.mrt, 0, 0, r.b->ifindex), -EADDRINUSE);
  KT_EXPECT_EQ(t, add_mif(r.mrt, 5, 0, r.b->ifindex), 0);
  KT_EXPECT_EQ(t, r.mrt->vif_limit, 6);
  KT_EXPECT_EQ(t, r.mrt->vifs[5].vif_flags, MIFF_STATIC);
  KT_EXPECT_EQ(t, __in6_dev_get(r.b)->cnf.mc_forwarding, 1);
  const struct {
    u16 slot;
    u8 flags;
    int ifindex;
    int want;
  } refused[] = {
      {32, 0, r.a->ifindex, -ENFILE},
      {3, 0, 65000, -EADDRNOTAVAIL},
      {3, 0x2, r.a->ifindex, -EINVAL},
  };
  for (const auto &c : refused) KT_EXPECT_EQ(t, add_mif(r.mrt, c.slot, c.flags, c.ifindex), c.want);
  KT_EXPECT_EQ(t, add_mif(r.mrt, 2, MIFF_REGISTER, 0, true), 0);
  KT_EXPECT_EQ(t, r.mrt->register_vif, 2);
  KT_EXPECT_STREQ(t, r.mrt->vifs[2].device ? r.mrt->vifs[2].device->name : "", "pim6reg");
  KT_EXPECT_EQ(t, r.mrt->vifs[2].device ? (int)r.mrt->vifs[2].device->mtu : 0, 1452);
  KT_EXPECT_EQ(t, add_mif(r.mrt, 3, MIFF_REGISTER, 0, true), -EADDRINUSE);
  rtnl_lock();
  struct mr_table *seven = mr6_table_create(&init_net, 7);
  rtnl_unlock();
  KT_ASSERT_TRUE(t, !IS_ERR(seven));
  KT_EXPECT_EQ(t, add_mif(seven, 0, MIFF_REGISTER, 0), 0);
  KT_EXPECT_STREQ(t, seven->vifs[0].device ? seven->vifs[0].device->name : "", "pim6reg7");
  KT_EXPECT_EQ(t, add_mif(seven, 4, 0, r.b->ifindex), 0);
  rtnl_lock();
  KT_EXPECT_EQ(t, mr6_vif_remove(r.mrt, 4, false, nullptr), -EADDRNOTAVAIL);
  KT_EXPECT_EQ(t, mr6_vif_remove(r.mrt, 6, false, nullptr), -EADDRNOTAVAIL);
  KT_EXPECT_EQ(t, mr6_vif_remove(r.mrt, 5, false, nullptr), 0);
  KT_EXPECT_EQ(t, r.mrt->vif_limit, 3);
  KT_EXPECT_EQ(t, mr6_vif_remove(r.mrt, 2, false, nullptr), 0);
  KT_EXPECT_EQ(t, r.mrt->register_vif, -1);
  KT_EXPECT_EQ(t, r.mrt->vif_limit, 1);
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "pim6reg") == nullptr);
  rtnl_unlock();
  // b goes away: its slot in table 7 goes with it.
  dev_test::tst_destroy(r.b);
  dev_test::tst_drain();
  r.b = nullptr;
  KT_EXPECT_TRUE(t, seven->vifs[4].device == nullptr);
  KT_EXPECT_EQ(t, seven->vif_limit, 1);
  rtnl_lock();
  mr6_flush_tables(seven, MRT6_FLUSH_MIFS | MRT6_FLUSH_MIFS_STATIC);
  rtnl_unlock();
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "pim6reg7") == nullptr);
  rig_down(r);
}

// A copy leaves on a mif only when the hop limit is above the mif's
// threshold (1 for entries of the options), with the hop limit one less.
void t_forward_by_hop_limit(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r));
  KT_ASSERT_EQ(t, add_entry(r, SOURCE, GROUP, 0, 1u << 1), 0);
  struct mfc6_entry *c = mfc6_find(r.mrt, &SOURCE, &GROUP);
  KT_ASSERT_TRUE(t, c != nullptr);
  KT_EXPECT_EQ(t, c->common.mfc_un.res.first_vif, 1);
  KT_EXPECT_EQ(t, c->common.mfc_un.res.end_vif, 2);
  KT_EXPECT_EQ(t, c->common.mfc_un.res.thresholds[1], 1);
  const struct {
    u8 hop_limit;
    int sent;
  } cases[] = {{1, 0}, {2, 1}, {64, 1}};
  for (const auto &k : cases) {
    sent.count = 0;
    receive(r.a, SOURCE, GROUP, k.hop_limit);
    KT_EXPECT_EQ(t, sent.count, k.sent);
    if (k.sent && sent.count) {
      KT_EXPECT_EQ(t, sent.ifindex[0], r.b->ifindex);
      KT_EXPECT_EQ(t, sent.hop_limit[0], (u8)(k.hop_limit - 1));
    }
  }
  KT_EXPECT_EQ(t, c->common.mfc_un.res.fwd_pkts, 3ul);
  KT_EXPECT_EQ(t, c->common.mfc_un.res.fwd_bytes, 3ul * 48);
  KT_EXPECT_EQ(t, r.mrt->vifs[0].in_pkts, 3ul);
  KT_EXPECT_EQ(t, r.mrt->vifs[1].out_pkts, 2ul);
  rig_down(r);
}

// A forwarded copy counts in the output route's IPv6 device and in the
// namespace; a route whose IPv6 device has gone (cleared here at the forward
// hook, put back after) counts in the namespace only, not in the device the
// route still names.
struct {
  struct route_dst *dst;
  struct inet6_device *idev;
  bool strip;
} route_idev_cut;

unsigned int cut_route_idev(void *, struct skbuff *skb, const struct nf_hook_state *) {
  struct route_dst *dst = skb_dst(skb);
  if (route_idev_cut.strip && dst && !route_idev_cut.dst) {
    dst_hold(dst);
    route_idev_cut.dst = dst;
    route_idev_cut.idev = rt6_of(dst)->idev;
    rt6_of(dst)->idev = nullptr;
  }
  return NF_ACCEPT;
}

// What the devices send by themselves meanwhile (listener reports, address
// checks) counts in the same octet counters: their bytes, per device and in
// all, are taken off what the case looks at.
struct {
  struct net_device *dev;
  u64 dev_octets, all_octets;
} own_sent;

unsigned int count_own_sent(void *, struct skbuff *skb, const struct nf_hook_state *state) {
  own_sent.all_octets += skb->len;
  if (state->out == own_sent.dev) own_sent.dev_octets += skb->len;
  return NF_ACCEPT;
}

void t_forward_counters(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r));
  struct nf_hook_ops hooks[2] = {};
  hooks[0].hook = cut_route_idev;
  hooks[0].pf = NFPROTO_IPV6;
  hooks[0].hooknum = NF_INET_FORWARD;
  hooks[1].hook = count_own_sent;
  hooks[1].pf = NFPROTO_IPV6;
  hooks[1].hooknum = NF_INET_LOCAL_OUT;
  own_sent = {};
  own_sent.dev = r.b;
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, hooks, 2), 0);
  KT_ASSERT_EQ(t, add_entry(r, SOURCE, GROUP, 0, 1u << 1), 0);
  struct inet6_device *out = __in6_dev_get(r.b);
  KT_ASSERT_TRUE(t, out && out->stats.ipv6);
  const struct {
    bool strip;
    u64 dev_pkts, dev_octets;
  } cases[] = {{false, 1, 48}, {true, 0, 0}};
  for (const auto &k : cases) {
    route_idev_cut = {};
    route_idev_cut.strip = k.strip;
    u64 dev0 = out->stats.ipv6[IP6_MIB_OUTFORWDATAGRAMS], oct0 = out->stats.ipv6[IP6_MIB_OUTOCTETS];
    u64 ns0 = ip6_stats_read(&init_net, IP6_MIB_OUTFORWDATAGRAMS);
    u64 nsoct0 = ip6_stats_read(&init_net, IP6_MIB_OUTOCTETS);
    u64 own_dev0 = own_sent.dev_octets, own_all0 = own_sent.all_octets;
    receive(r.a, SOURCE, GROUP, 8);
    u64 own_dev = own_sent.dev_octets - own_dev0, own_all = own_sent.all_octets - own_all0;
    if (route_idev_cut.dst) {
      rt6_of(route_idev_cut.dst)->idev = route_idev_cut.idev;
      dst_release(route_idev_cut.dst);
    }
    KT_EXPECT_EQ(t, route_idev_cut.dst != nullptr, k.strip);
    KT_EXPECT_EQ(t, out->stats.ipv6[IP6_MIB_OUTFORWDATAGRAMS] - dev0, k.dev_pkts);
    KT_EXPECT_EQ(t, out->stats.ipv6[IP6_MIB_OUTOCTETS] - oct0 - own_dev, k.dev_octets);
    KT_EXPECT_EQ(t, ip6_stats_read(&init_net, IP6_MIB_OUTFORWDATAGRAMS) - ns0, 1ull);
    KT_EXPECT_EQ(t, ip6_stats_read(&init_net, IP6_MIB_OUTOCTETS) - nsoct0 - own_all, 48ull);
  }
  nf_unregister_net_hooks(&init_net, hooks, 2);
  rig_down(r);
}

// Wildcard entries: a (*, G) entry serving both interfaces forwards its group
// from any source that arrives on its parent and counts any other arrival as a
// wrong interface,
// unless the (*, *) entry of its parent takes that interface into the shared
// tree (then the group goes everywhere but back out of it); the (*, *) entry
// serves groups without an entry of their own, sending only upstream, and
// never what came in on its parent.
void t_wildcard_entries(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r));
  const struct in6_addr any = {};
  const struct in6_addr other_src = a6(0x2001, 0xdb8, 0, 0, 9), other_group = a6(0xff05, 0, 0, 1, 7);
  KT_ASSERT_EQ(t, add_entry(r, any, GROUP, 0, 1u << 0 | 1u << 1), 0);
  struct mfc6_entry *star_g = mfc6_find(r.mrt, &any, &GROUP);
  KT_ASSERT_TRUE(t, star_g != nullptr);
  const struct {
    bool add_star_star;  // before this row
    bool on_b;
    const struct in6_addr *group;
    int sent, out_ifindex_of_b;  // 1: the copy left on b, 0: on a
    unsigned long wrong;         // the (*, G) entry's count after this row
  } rows[] = {
      {false, false, &GROUP, 1, 1, 0},       // from its parent: to b, not back out of a
      {false, true, &GROUP, 0, 0, 1},        // from b: wrong interface
      {false, true, &other_group, 0, 0, 1},  // no entry serves it: not forwarded
      {true, true, &GROUP, 1, 0, 1},         // b is in the shared tree: to a, not back out of b
      {false, true, &other_group, 1, 0, 1},  // the (*, *) entry sends it upstream to a
      {false, false, &other_group, 0, 0, 1}, // nor back out of its parent
  };
  for (const auto &k : rows) {
    if (k.add_star_star) KT_ASSERT_EQ(t, add_entry(r, any, any, 0, 1u << 0 | 1u << 1), 0);
    sent.count = 0;
    receive(k.on_b ? r.b : r.a, other_src, *k.group, 8);
    KT_EXPECT_EQ(t, sent.count, k.sent);
    if (k.sent && sent.count) {
      KT_EXPECT_EQ(t, sent.ifindex[0], k.out_ifindex_of_b ? r.b->ifindex : r.a->ifindex);
      KT_EXPECT_EQ(t, sent.hop_limit[0], (u8)7);
    }
    KT_EXPECT_EQ(t, star_g->common.mfc_un.res.wrong_vif_count, k.wrong);
  }
  rig_down(r);
}

// A router alert for MLD (value 0) on a packet to a group the device has
// not joined: an MLD message (a query) is delivered here and not routed; any
// other message under that alert is dropped; another alert value is routed
// as usual.
void t_mld_router_alert(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r));
  KT_ASSERT_EQ(t, add_entry(r, SOURCE, GROUP, 0, 1u << 1), 0);
  const struct {
    const char *what;
    u8 alert, type;
    int sent;
    u64 delivered;
  } cases[] = {
      {"MLD query, MLD alert", 0, 130, 0, 1},
      {"echo request, MLD alert", 0, 128, 0, 0},
      {"echo request, alert 1", 1, 128, 1, 0},
  };
  for (const auto &c : cases) {
    struct skbuff *skb = dev_test::tst_frame(r.a, 0x86dd, 40 + 8 + 24);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb_reset_network_header(skb);
    u8 *h = skb->data;
    memset(h, 0, 72);
    h[0] = 0x60;
    h[5] = 32;
    h[6] = 0;  // hop-by-hop: router alert, then two bytes of padding
    h[7] = 64;
    memcpy(h + 8, &SOURCE, 16);
    memcpy(h + 24, &GROUP, 16);
    const u8 hbh[8] = {58, 0, 5, 2, 0, c.alert, 1, 0};
    memcpy(h + 40, hbh, 8);
    h[48] = c.type;
    memcpy(h + 56, &GROUP, 16);
    skb->pkttype = PACKET_MULTICAST;
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    sent.count = 0;
    u64 before = __in6_dev_get(r.a)->stats.ipv6[IP6_MIB_INDELIVERS];
    ip6_dev_fixture::receive(r.a, skb);
    if (sent.count != c.sent) KT_FAIL(t, "%s: routed %d", c.what, sent.count);
    u64 delivered = __in6_dev_get(r.a)->stats.ipv6[IP6_MIB_INDELIVERS] - before;
    if (delivered != c.delivered) KT_FAIL(t, "%s: delivered %llu", c.what, (unsigned long long)delivered);
  }
  rig_down(r);
}

// A packet of an (S, G) entry arriving on another mif is counted and not
// forwarded; with asserts on it is reported once (type 2 on the arrival mif),
// and not again within 3 seconds.
void t_wrong_interface(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r));
  struct socket *d = daemon_socket(t);
  KT_ASSERT_TRUE(t, d != nullptr);
  KT_ASSERT_EQ(t, add_entry(r, SOURCE, GROUP, 0, 1u << 1, true), 0);
  struct mfc6_entry *c = mfc6_find(r.mrt, &SOURCE, &GROUP);
  KT_ASSERT_TRUE(t, c != nullptr);
  sent.count = 0;
  receive(r.b, SOURCE, GROUP, 64);
  KT_EXPECT_EQ(t, sent.count, 0);
  KT_EXPECT_EQ(t, c->common.mfc_un.res.wrong_vif_count, 1ul);
  KT_EXPECT_EQ(t, skb_queue_len(&d->sk->receive_queue), 0u);  // asserts are off
  r.mrt->assert_on = true;
  receive(r.b, SOURCE, GROUP, 64);
  receive(r.b, SOURCE, GROUP, 64);
  KT_EXPECT_EQ(t, c->common.mfc_un.res.wrong_vif_count, 3ul);
  KT_EXPECT_EQ(t, skb_queue_len(&d->sk->receive_queue), 1u);
  const struct mrt6msg *m = report_at(d, 0);
  if (m) {
    KT_EXPECT_EQ(t, m->im6_mbz, 0);
    KT_EXPECT_EQ(t, m->im6_msgtype, MRT6MSG_WRONGMIF);
    KT_EXPECT_EQ(t, m->im6_mif, 1);
    KT_EXPECT_TRUE(t, ipv6_addr_equal(&m->im6_src, &SOURCE) && ipv6_addr_equal(&m->im6_dst, &GROUP));
  }
  // Once the interval is over the next one is reported again.
  c->common.mfc_un.res.assert_time = jiffies - 3 * HZ - 1;
  receive(r.b, SOURCE, GROUP, 64);
  KT_EXPECT_EQ(t, skb_queue_len(&d->sk->receive_queue), 2u);
  KT_EXPECT_EQ(t, sent.count, 0);
  r.mrt->assert_on = false;
  sock_release(d);
  rig_down(r);
}

// Five packets of an unknown flow: the first makes the unresolved entry and
// a type 1 report, four wait and the fifth is dropped; the entry the daemon
// adds forwards those four and stops the timer; a flow nobody resolves
// expires.
void t_unresolved_queue(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r));
  struct socket *d = daemon_socket(t);
  KT_ASSERT_TRUE(t, d != nullptr);
  for (int i = 0; i < 5; i++) receive(r.a, SOURCE, GROUP, 8);
  KT_EXPECT_EQ(t, atomic_read(&r.mrt->unresolved_count), 1);
  KT_EXPECT_EQ(t, skb_queue_len(&d->sk->receive_queue), 1u);
  struct skbuff *msg = skb_peek(&d->sk->receive_queue);
  if (msg) {
    KT_EXPECT_EQ(t, msg->len, 40u);
    auto *m = (const struct mrt6msg *)msg->data;
    KT_EXPECT_EQ(t, m->im6_msgtype, MRT6MSG_NOCACHE);
    KT_EXPECT_EQ(t, m->im6_mif, 0);
    KT_EXPECT_TRUE(t, ipv6_addr_equal(&m->im6_src, &SOURCE) && ipv6_addr_equal(&m->im6_dst, &GROUP));
  }
  KT_ASSERT_TRUE(t, !list_empty(&r.mrt->unresolved_queue));
  struct mr_mfc *u = list_first_entry(&r.mrt->unresolved_queue, struct mr_mfc, list);
  KT_EXPECT_EQ(t, skb_queue_len(&u->mfc_un.unres.pending), 4u);
  KT_EXPECT_EQ(t, u->in_vif, (u16)0xffff);
  KT_EXPECT_TRUE(t, timer_pending(&r.mrt->unresolved_timer));
  // A packet beyond the four waiting ones is refused with -105.
  struct skbuff *extra = dev_test::tst_frame(r.a, 0x86dd, 40);
  KT_ASSERT_TRUE(t, extra != nullptr);
  skb_reset_network_header(extra);
  memset(extra->data, 0, 40);
  extra->data[0] = 0x60;
  memcpy(extra->data + 8, &SOURCE, 16);
  memcpy(extra->data + 24, &GROUP, 16);
  KT_EXPECT_EQ(t, mfc6_queue_unresolved(r.mrt, 0, extra, r.a), -ENOBUFS);
  sent.count = 0;
  KT_EXPECT_EQ(t, add_entry(r, SOURCE, GROUP, 0, 1u << 1, true), 0);
  KT_EXPECT_EQ(t, sent.count, 4);
  KT_EXPECT_EQ(t, atomic_read(&r.mrt->unresolved_count), 0);
  KT_EXPECT_FALSE(t, timer_pending(&r.mrt->unresolved_timer));
  // Another flow waits and expires.
  const struct in6_addr other = a6(0xff05, 0, 0, 1, 4);
  receive(r.a, SOURCE, other, 8);
  KT_EXPECT_EQ(t, atomic_read(&r.mrt->unresolved_count), 1);
  u = list_first_entry(&r.mrt->unresolved_queue, struct mr_mfc, list);
  u->mfc_un.unres.expiry = jiffies - 1;
  del_timer(&r.mrt->unresolved_timer);
  local_bh_disable();
  r.mrt->unresolved_timer.callback(&r.mrt->unresolved_timer);
  local_bh_enable();
  KT_EXPECT_EQ(t, atomic_read(&r.mrt->unresolved_count), 0);
  KT_EXPECT_TRUE(t, list_empty(&r.mrt->unresolved_queue));
  // Closing the daemon socket removes what the daemon made: its entry goes, the static mifs stay.
  sock_release(d);
  KT_EXPECT_TRUE(t, r.mrt->daemon_sk == nullptr);
  KT_EXPECT_TRUE(t, mfc6_find(r.mrt, &SOURCE, &GROUP) == nullptr);
  KT_EXPECT_TRUE(t, r.mrt->vifs[0].device == r.a && r.mrt->vifs[1].device == r.b);
  rig_down(r);
}

// A daemon whose queue is full: the report is dropped with the warning and
// the flow is not queued; with room again it is.
void t_daemon_queue_full(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r));
  struct socket *d = daemon_socket(t);
  KT_ASSERT_TRUE(t, d != nullptr);
  int saved = d->sk->recv_buf;
  d->sk->recv_buf = 0;
  static char log[512];
  static struct ktest_capture cap;
  ktest_capture_begin(&cap, log, sizeof(log));
  receive(r.a, SOURCE, GROUP, 8);
  ktest_capture_end(&cap);
  d->sk->recv_buf = saved;
  KT_EXPECT_TRUE(t, strstr(log, "mroute6: pending queue full, dropping entries\n") != nullptr);
  KT_EXPECT_EQ(t, skb_queue_len(&d->sk->receive_queue), 0u);
  KT_EXPECT_EQ(t, atomic_read(&r.mrt->unresolved_count), 0);
  receive(r.a, SOURCE, GROUP, 8);
  KT_EXPECT_EQ(t, skb_queue_len(&d->sk->receive_queue), 1u);
  KT_EXPECT_EQ(t, atomic_read(&r.mrt->unresolved_count), 1);
  sock_release(d);
  rig_down(r);
}

// Re-adding an entry updates it in place; flush 1 keeps static entries,
// flush 15 removes everything including the register device.
void t_entries_and_flush(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r));
  KT_EXPECT_EQ(t, add_entry(r, SOURCE, GROUP, 0, 1u << 1, true), 0);
  struct mfc6_entry *c = mfc6_find(r.mrt, &SOURCE, &GROUP);
  KT_ASSERT_TRUE(t, c != nullptr);
  KT_EXPECT_EQ(t, add_entry(r, SOURCE, GROUP, 1, 1u << 0, true), 0);
  KT_EXPECT_TRUE(t, mfc6_find(r.mrt, &SOURCE, &GROUP) == c);
  KT_EXPECT_EQ(t, c->common.in_vif, 1);
  KT_EXPECT_EQ(t, c->common.mfc_un.res.thresholds[0], 1);
  KT_EXPECT_EQ(t, c->common.mfc_un.res.thresholds[1], MR_TTL_NONE);
  const struct in6_addr g2 = a6(0xff05, 0, 0, 1, 9);
  KT_EXPECT_EQ(t, add_entry(r, SOURCE, g2, 0, 1u << 1, false), 0);  // static
  // A group that is not multicast, a parent past the slots.
  KT_EXPECT_EQ(t, add_entry(r, SOURCE, a6(0x2001, 0xdb8, 0, 0, 7), 0, 1), -EINVAL);
  KT_EXPECT_EQ(t, add_entry(r, SOURCE, GROUP, 32, 1), -ENFILE);
  KT_EXPECT_EQ(t, add_mif(r.mrt, 2, MIFF_REGISTER, 0, true), 0);
  rtnl_lock();
  mr6_flush_tables(r.mrt, MRT6_FLUSH_MFC);
  rtnl_unlock();
  KT_EXPECT_TRUE(t, mfc6_find(r.mrt, &SOURCE, &GROUP) == nullptr);
  KT_EXPECT_TRUE(t, mfc6_find(r.mrt, &SOURCE, &g2) != nullptr);
  KT_EXPECT_TRUE(t, r.mrt->vifs[2].device != nullptr);
  struct mf6cctl m = {};
  m.mf6cc_origin.addr = SOURCE;
  m.mf6cc_mcastgrp.addr = GROUP;
  rtnl_lock();
  KT_EXPECT_EQ(t, mfc6_remove(r.mrt, &m, -1), -ENOENT);
  mr6_flush_tables(r.mrt, 15);
  rtnl_unlock();
  KT_EXPECT_TRUE(t, mfc6_find(r.mrt, &SOURCE, &g2) == nullptr);
  KT_EXPECT_EQ(t, r.mrt->vif_limit, 0);
  KT_EXPECT_EQ(t, r.mrt->register_vif, -1);
  rtnl_lock();
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "pim6reg") == nullptr);
  rtnl_unlock();
  rig_down(r);
}

// The options: raw ICMPv6 sockets only, one daemon per table, the table
// choice and its limits, the version and switches read back, and the
// administration check on sockets that are not the daemon.
void t_daemon_options(struct ktest *t) {
  struct mr_table *mrt = mr6_get_table(&init_net, RT6_TABLE_MR_DEFAULT);
  KT_ASSERT_TRUE(t, mrt != nullptr);
  struct socket *udp = nullptr, *raw_udp = nullptr, *d1 = nullptr, *d2 = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, 10, SOCK_DGRAM, 17, &udp), 0);
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, 10, SOCK_RAW, 17, &raw_udp), 0);
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, 10, SOCK_RAW, 58, &d1), 0);
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, 10, SOCK_RAW, 58, &d2), 0);
  int v = 1;
  struct sockopt_value val = {};
  val.kernel = &v;
  val.is_kernel = true;
  KT_EXPECT_EQ(t, mr6_setsockopt(udp->sk, MRT6_INIT, val, 4), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, mr6_setsockopt(raw_udp->sk, MRT6_INIT, val, 4), -EOPNOTSUPP);
  struct socket *raw4 = nullptr;  // protocol 58, but of the IPv4 family
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, 2, SOCK_RAW, 58, &raw4), 0);
  KT_EXPECT_EQ(t, mr6_setsockopt(raw4->sk, MRT6_INIT, val, 4), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, mr6_daemon_detach(raw4->sk), -EACCES);
  sock_release(raw4);
  KT_EXPECT_EQ(t, mr6_setsockopt(d1->sk, MRT6_INIT, val, 2), -EINVAL);
  KT_EXPECT_EQ(t, mr6_setsockopt(d1->sk, MRT6_INIT, val, 4), 0);
  KT_EXPECT_EQ(t, ipv6_net(&init_net)->devconf_all->mc_forwarding > 0, true);
  KT_EXPECT_EQ(t, mr6_setsockopt(d2->sk, MRT6_INIT, val, 4), -EADDRINUSE);
  KT_EXPECT_EQ(t, mr6_setsockopt(d1->sk, MRT6_VERSION, val, 4), -ENOPROTOOPT);
  KT_EXPECT_EQ(t, mr6_setsockopt(d1->sk, 213, val, 4), -ENOPROTOOPT);
  KT_EXPECT_EQ(t, mr6_setsockopt(d1->sk, MRT6_ASSERT, val, 2), -EINVAL);
  struct mif6ctl big = {32, 0, 1, 1, 0, 0};
  val.kernel = &big;
  KT_EXPECT_EQ(t, mr6_setsockopt(d1->sk, MRT6_ADD_MIF, val, sizeof(big)), -ENFILE);
  KT_EXPECT_EQ(t, mr6_setsockopt(d1->sk, MRT6_ADD_MIF, val, sizeof(big) - 1), -EINVAL);
  val.kernel = &v;
  // PIM on sets asserts too; off clears both.
  KT_EXPECT_EQ(t, mr6_setsockopt(d1->sk, MRT6_PIM, val, 4), 0);
  KT_EXPECT_TRUE(t, mrt->pim_on && mrt->assert_on);
  v = 0;
  KT_EXPECT_EQ(t, mr6_setsockopt(d1->sk, MRT6_PIM, val, 4), 0);
  KT_EXPECT_FALSE(t, mrt->pim_on || mrt->assert_on);
  // Read back: the version, at most 4 bytes.
  {
    ktest_user_window win(t, 0x37100000, 1);
    if (win) {
      int *out = &win.obj<int>(0), *out_len = &win.obj<int>(8);
      char __user *uout = (char __user *)win.user(0);
      int __user *ulen = (int __user *)win.user(8);
      *out_len = 2;
      KT_EXPECT_EQ(t, mr6_getsockopt(d1->sk, MRT6_VERSION, uout, ulen), 0);
      KT_EXPECT_EQ(t, *out_len, 2);
      KT_EXPECT_EQ(t, *out, 0x0305);
      *out_len = 8;
      KT_EXPECT_EQ(t, mr6_getsockopt(d1->sk, MRT6_ASSERT, uout, ulen), 0);
      KT_EXPECT_EQ(t, *out_len, 4);
      KT_EXPECT_EQ(t, *out, 0);
      *out_len = -1;
      KT_EXPECT_EQ(t, mr6_getsockopt(d1->sk, MRT6_PIM, uout, ulen), -EINVAL);
      KT_EXPECT_EQ(t, mr6_getsockopt(udp->sk, MRT6_VERSION, uout, ulen), -EOPNOTSUPP);
      KT_EXPECT_EQ(t, mr6_getsockopt(d1->sk, 213, uout, ulen), -ENOPROTOOPT);
    }
  }
  // Tables: the daemon cannot switch; the largest id is 99999999.
  u32 id = 7;
  val.kernel = &id;
  KT_EXPECT_EQ(t, mr6_setsockopt(d1->sk, MRT6_TABLE, val, 4), -EBUSY);
  id = 100000000;
  KT_EXPECT_EQ(t, mr6_setsockopt(d2->sk, MRT6_TABLE, val, 4), -EINVAL);
  id = 99999999;
  KT_EXPECT_EQ(t, mr6_setsockopt(d2->sk, MRT6_TABLE, val, 4), 0);
  KT_EXPECT_TRUE(t, mr6_get_table(&init_net, 99999999) != nullptr);
  val.kernel = &v;
  v = 1;
  KT_EXPECT_EQ(t, mr6_setsockopt(d2->sk, MRT6_INIT, val, 4), 0);
  KT_EXPECT_TRUE(t, mr6_get_table(&init_net, 99999999)->daemon_sk == d2->sk);
  // A register interface on it is named with the id and fits a device name.
  struct mif6ctl reg = {0, MIFF_REGISTER, 1, 0, 0, 0};
  val.kernel = &reg;
  KT_EXPECT_EQ(t, mr6_setsockopt(d2->sk, MRT6_ADD_MIF, val, sizeof(reg)), 0);
  rtnl_lock();
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "pim6reg99999999") != nullptr);
  rtnl_unlock();
  // Stopping removes the daemon's own register interface.
  KT_EXPECT_EQ(t, mr6_setsockopt(d2->sk, MRT6_DONE, val, 0), 0);
  KT_EXPECT_TRUE(t, mr6_get_table(&init_net, 99999999)->daemon_sk == nullptr);
  rtnl_lock();
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "pim6reg99999999") == nullptr);
  rtnl_unlock();
  KT_EXPECT_EQ(t, mr6_daemon_detach(d2->sk), -EACCES);
  KT_EXPECT_EQ(t, mr6_daemon_detach(udp->sk), -EACCES);
  // Table 0 is a table of its own, not the default one d1 holds.
  {
    struct socket *d3 = nullptr;
    KT_ASSERT_EQ(t, sock_create_kern(&init_net, 10, SOCK_RAW, 58, &d3), 0);
    id = 0;
    val.kernel = &id;
    KT_EXPECT_EQ(t, mr6_setsockopt(d3->sk, MRT6_TABLE, val, 4), 0);
    val.kernel = &v;
    KT_EXPECT_EQ(t, mr6_setsockopt(d3->sk, MRT6_INIT, val, 4), 0);
    struct mr_table *t0 = mr6_get_table(&init_net, 0);
    KT_EXPECT_TRUE(t, t0 != nullptr && t0->daemon_sk == d3->sk);
    KT_EXPECT_TRUE(t, mrt->daemon_sk == d1->sk);
    sock_release(d3);
    KT_EXPECT_TRUE(t, t0 == nullptr || t0->daemon_sk == nullptr);
  }
  sock_release(udp);
  sock_release(raw_udp);
  sock_release(d2);
  sock_release(d1);
  KT_EXPECT_TRUE(t, mrt->daemon_sk == nullptr);
}

// Without the administration capability a socket that is not the table's
// daemon gets -13 for every option but 200; the daemon itself keeps working.
void t_options_need_admin(struct ktest *t) {
  struct mr_table *mrt = mr6_get_table(&init_net, RT6_TABLE_MR_DEFAULT);
  KT_ASSERT_TRUE(t, mrt != nullptr);
  struct socket *d = nullptr, *other = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, 10, SOCK_RAW, 58, &d), 0);
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, 10, SOCK_RAW, 58, &other), 0);
  int v = 1;
  struct sockopt_value val = {};
  val.kernel = &v;
  val.is_kernel = true;
  {
    cred_test::cred_restore cr;
    cred_test::commit_changed([](struct cred *n) { n->caps_effective &= ~cap_bit(CAP_NET_ADMIN); });
    KT_EXPECT_EQ(t, mr6_setsockopt(d->sk, MRT6_INIT, val, 4), 0);
    const int options[] = {MRT6_DONE, MRT6_ADD_MIF, MRT6_DEL_MIF, MRT6_ADD_MFC, MRT6_DEL_MFC, MRT6_VERSION,
                           MRT6_ASSERT, MRT6_PIM, MRT6_TABLE, MRT6_ADD_MFC_PROXY, MRT6_DEL_MFC_PROXY, MRT6_FLUSH};
    for (int o : options) KT_EXPECT_EQ(t, mr6_setsockopt(other->sk, o, val, 4), -EACCES);
    KT_EXPECT_EQ(t, mr6_setsockopt(other->sk, MRT6_INIT, val, 4), -EADDRINUSE);
    KT_EXPECT_EQ(t, mr6_setsockopt(d->sk, MRT6_ASSERT, val, 4), 0);
    KT_EXPECT_TRUE(t, mrt->assert_on);
    v = 0;
    KT_EXPECT_EQ(t, mr6_setsockopt(d->sk, MRT6_ASSERT, val, 4), 0);
  }
  sock_release(other);
  sock_release(d);
  KT_EXPECT_TRUE(t, mrt->daemon_sk == nullptr);
}

// A packet the register device transmits reaches the daemon whole, behind a
// type 3 report header naming the register mif.
void t_register_whole_packet(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r));
  struct socket *d = daemon_socket(t);
  KT_ASSERT_TRUE(t, d != nullptr);
  KT_ASSERT_EQ(t, add_mif(r.mrt, 2, MIFF_REGISTER, 0, true), 0);
  KT_ASSERT_EQ(t, add_entry(r, SOURCE, GROUP, 0, 1u << 2, true), 0);
  receive(r.a, SOURCE, GROUP, 9);
  KT_EXPECT_EQ(t, skb_queue_len(&d->sk->receive_queue), 1u);
  struct skbuff *msg = skb_peek(&d->sk->receive_queue);
  if (msg) {
    KT_EXPECT_EQ(t, msg->len, 40u + 48u);
    auto *m = (const struct mrt6msg *)msg->data;
    KT_EXPECT_EQ(t, m->im6_msgtype, MRT6MSG_WHOLEPKT);
    KT_EXPECT_EQ(t, m->im6_mif, 2);
    KT_EXPECT_EQ(t, msg->data[40] >> 4, 6);
    KT_EXPECT_EQ(t, msg->data[40 + 7], 9);  // the packet as it arrived
  }
  KT_EXPECT_EQ(t, r.mrt->vifs[2].out_pkts, 1ul);
  sock_release(d);
  rig_down(r);
}

// A PIM register message to this host: a well-formed one brings its inner
// packet in through "pim6reg", where the entry whose parent is the register
// mif forwards it; a null register, a bad checksum, an inner packet that is
// not multicast or claims more than it carries is dropped.
void t_pim_register_input(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r));
  KT_ASSERT_EQ(t, add_mif(r.mrt, 2, MIFF_REGISTER, 0), 0);
  KT_ASSERT_EQ(t, add_entry(r, SOURCE, GROUP, 2, 1u << 1), 0);
  struct net_device *reg = r.mrt->vifs[2].device;
  KT_ASSERT_TRUE(t, reg != nullptr);
  const struct in6_addr rp = a6(0x2001, 0xdb8, 0, 0, 1), peer = a6(0x2001, 0xdb8, 0, 0, 9);
  enum class fault { none, null_register, checksum, unicast_inner, long_inner };
  const struct {
    fault f;
    int sent;
  } cases[] = {{fault::none, 1}, {fault::null_register, 0}, {fault::checksum, 0}, {fault::unicast_inner, 0},
               {fault::long_inner, 0}};
  unsigned long received = 0;
  for (const auto &c : cases) {
    struct skbuff *skb = ip6_dev_fixture::ipv6_frame(r.a, peer, rp, IPPROTO_PIM6, 8 + 48);
    KT_ASSERT_TRUE(t, skb != nullptr);
    u8 *h = skb->data;
    u8 *pim = h + 40, *inner = pim + 8;
    pim[0] = 0x21;
    if (c.f == fault::null_register) pim[4] = 0x40;
    inner[0] = 0x60;
    inner[5] = c.f == fault::long_inner ? 49 : 8;  // 49 + 8 is past the 56 bytes from the PIM header on
    inner[6] = 59;
    inner[7] = 9;
    memcpy(inner + 8, &SOURCE, 16);
    const struct in6_addr dst = c.f == fault::unicast_inner ? a6(0x2001, 0xdb9, 0, 0, 7) : GROUP;
    memcpy(inner + 24, &dst, 16);
    __sum16 sum = csum_ipv6_magic(h + 8, h + 24, 8, IPPROTO_PIM6, csum_partial(pim, 8, 0));
    if (c.f == fault::checksum) sum = (__sum16)(sum ^ 0x0101);
    memcpy(pim + 2, &sum, 2);
    sent.count = 0;
    ip6_dev_fixture::receive(r.a, skb);
    dev_test::tst_drain();
    KT_EXPECT_EQ(t, sent.count, c.sent);
    if (c.sent && sent.count) {
      KT_EXPECT_EQ(t, sent.ifindex[0], r.b->ifindex);
      KT_EXPECT_EQ(t, sent.hop_limit[0], 8);
      received++;
    }
    KT_EXPECT_EQ(t, reg->legacy_stats.rx_packets, received);
  }
  struct mfc6_entry *e = mfc6_find(r.mrt, &SOURCE, &GROUP);
  KT_EXPECT_TRUE(t, e && e->common.mfc_un.res.fwd_pkts == 1 && e->common.mfc_un.res.wrong_vif_count == 0);
  rig_down(r);
}

struct socket *nl_client() {
  struct socket *s;
  if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s)) return nullptr;
  struct sockaddr_netlink a = {AF_NETLINK, 0, 0, 0};
  if (kernel_bind(s, (struct sockaddr *)&a, sizeof(a))) {
    sock_release(s);
    return nullptr;
  }
  return s;
}

// What the socket has to read now (a negative error when nothing is there).
int read_reply(struct socket *s, u8 *in, size_t size) {
  struct sock_msg rmsg = {};
  struct kvec rv = {in, size};
  return kernel_recvmsg(s, &rmsg, &rv, 1, size, MSG_DONTWAIT);
}

// An IPv6 route request for (SOURCE, group) arriving on device `iif`, sequence `seq`.
int route_get(struct socket *s, const struct in6_addr &group, int iif, u32 seq) {
  static u8 buf[128] __aligned(4);
  memset(buf, 0, sizeof(buf));
  auto *nlh = (struct nlmsg_header *)buf;
  nlh->type = 26;
  nlh->flags = NLM_F_REQUEST;
  nlh->seq = seq;
  auto *rtm = (struct route_msg_header *)nlmsg_data(nlh);
  rtm->family = 10;
  rtm->dst_len = 128;
  rtm->src_len = 128;
  u32 len = nlmsg_total_size(sizeof(*rtm));
  const struct {
    u16 type;
    const void *data;
    int size;
  } attrs[] = {{1, &group, 16}, {2, &SOURCE, 16}, {3, &iif, 4}};
  for (const auto &a : attrs) {
    auto *na = (struct nlattr *)(buf + len);
    na->type = a.type;
    na->len = (u16)nla_attr_size(a.size);
    memcpy(na + 1, a.data, (size_t)a.size);
    len += (u32)nla_total_size(a.size);
  }
  nlh->len = len;
  struct sockaddr_netlink addr = {AF_NETLINK, 0, 0, 0};
  struct sock_msg msg = {};
  msg.name = &addr;
  msg.namelen = sizeof(addr);
  struct kvec v = {buf, len};
  return kernel_sendmsg(s, &msg, &v, 1, len) < 0 ? -1000 : 0;
}

// The payload of attribute `type` of a route message, or null.
const u8 *route_attr(const struct nlmsg_header *nlh, u16 type, int *alen) {
  u32 off = nlmsg_total_size(sizeof(struct route_msg_header));
  while (off + sizeof(struct nlattr) <= nlh->len) {
    auto *a = (const struct nlattr *)((const u8 *)nlh + off);
    if (a->len < sizeof(struct nlattr) || off + a->len > nlh->len) return nullptr;
    if ((a->type & 0x3fff) == type) {
      *alen = a->len - (int)sizeof(struct nlattr);
      return (const u8 *)(a + 1);
    }
    off += (a->len + 3u) & ~3u;
  }
  return nullptr;
}

// A route answer for (SOURCE, GROUP) arriving on a and sent to b with threshold 1.
void expect_route_answer(struct ktest *t, const rig &r, const u8 *in, int n, u32 seq) {
  auto *nlh = (const struct nlmsg_header *)in;
  KT_ASSERT_TRUE(t, n >= (int)nlmsg_total_size(sizeof(struct route_msg_header)));
  KT_EXPECT_EQ(t, nlh->type, 24);
  KT_EXPECT_EQ(t, nlh->seq, seq);
  KT_EXPECT_EQ(t, (int)nlh->len, n);
  KT_EXPECT_EQ(t, ((const struct route_msg_header *)nlmsg_data(nlh))->type, 5);
  int alen = 0;
  const u8 *iif = route_attr(nlh, 3, &alen);
  KT_EXPECT_TRUE(t, iif && alen == 4 && *(const int *)iif == r.a->ifindex);
  const u8 *mp = route_attr(nlh, 9, &alen);
  KT_EXPECT_TRUE(t, mp && alen == 8 && mp[3] == 1 && *(const int *)(mp + 4) == r.b->ifindex);
}

// A route request for a routed group: an entry answers at once; a flow
// without one makes the answer wait (one report) until the daemon adds the
// entry, or time out; a fifth waiting request is refused.
void t_route_query(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r));
  struct socket *d = daemon_socket(t);
  KT_ASSERT_TRUE(t, d != nullptr);
  struct socket *s = nl_client();
  KT_ASSERT_TRUE(t, s != nullptr);
  static u8 in[1024] __aligned(4);
  KT_ASSERT_EQ(t, route_get(s, GROUP, r.a->ifindex, 41), 0);
  KT_EXPECT_TRUE(t, read_reply(s, in, sizeof(in)) < 0);
  KT_EXPECT_EQ(t, atomic_read(&r.mrt->unresolved_count), 1);
  KT_EXPECT_EQ(t, skb_queue_len(&d->sk->receive_queue), 1u);
  const struct mrt6msg *m = report_at(d, 0);
  KT_EXPECT_TRUE(t, m && m->im6_msgtype == MRT6MSG_NOCACHE && m->im6_mif == 0);
  sent.count = 0;
  KT_EXPECT_EQ(t, add_entry(r, SOURCE, GROUP, 0, 1u << 1, true), 0);
  KT_EXPECT_EQ(t, sent.count, 0);  // a held request is answered, not forwarded
  KT_EXPECT_EQ(t, atomic_read(&r.mrt->unresolved_count), 0);
  expect_route_answer(t, r, in, read_reply(s, in, sizeof(in)), 41);
  KT_ASSERT_EQ(t, route_get(s, GROUP, r.a->ifindex, 42), 0);
  expect_route_answer(t, r, in, read_reply(s, in, sizeof(in)), 42);
  const struct in6_addr other = a6(0xff05, 0, 0, 1, 4);
  for (u32 i = 0; i < 4; i++) KT_EXPECT_EQ(t, route_get(s, other, r.a->ifindex, 50 + i), 0);
  KT_EXPECT_TRUE(t, read_reply(s, in, sizeof(in)) < 0);
  KT_ASSERT_EQ(t, route_get(s, other, r.a->ifindex, 54), 0);
  auto *nlh = (const struct nlmsg_header *)in;
  int n = read_reply(s, in, sizeof(in));
  KT_EXPECT_TRUE(t, n >= (int)NLMSG_HDRLEN + 4 && nlh->type == NLMSG_ERROR && nlh->seq == 54 &&
                        *(const int *)nlmsg_data(nlh) == -ENOBUFS);
  // Expiry answers each waiting request with a time-out error.
  struct mr_mfc *u = list_first_entry(&r.mrt->unresolved_queue, struct mr_mfc, list);
  KT_ASSERT_EQ(t, skb_queue_len(&u->mfc_un.unres.pending), 4u);
  u->mfc_un.unres.expiry = jiffies - 1;
  del_timer(&r.mrt->unresolved_timer);
  local_bh_disable();
  r.mrt->unresolved_timer.callback(&r.mrt->unresolved_timer);
  local_bh_enable();
  KT_EXPECT_EQ(t, atomic_read(&r.mrt->unresolved_count), 0);
  for (u32 i = 0; i < 4; i++) {
    n = read_reply(s, in, sizeof(in));
    KT_ASSERT_EQ(t, n, (int)nlmsg_msg_size(sizeof(struct nlmsg_error_record)));
    auto *e = (const struct nlmsg_error_record *)nlmsg_data(nlh);
    KT_EXPECT_EQ(t, nlh->type, NLMSG_ERROR);
    KT_EXPECT_EQ(t, nlh->seq, 50 + i);
    KT_EXPECT_EQ(t, e->error, -ETIMEDOUT);
  }
  sock_release(s);
  sock_release(d);
  rig_down(r);
}

struct dump_result {
  int routes;  // route messages
  int unresolved;  // of them, with the unresolved flag
  int end;     // the error of the closing message (0 for a plain end)
};

// A family-129 route dump on a strictly checking socket, of one table when `table` is not 0.
dump_result route_dump(struct socket *s, u32 table) {
  static u8 buf[64] __aligned(4);
  memset(buf, 0, sizeof(buf));
  auto *nlh = (struct nlmsg_header *)buf;
  nlh->type = 26;
  nlh->flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->seq = 77;
  auto *rtm = (struct route_msg_header *)nlmsg_data(nlh);
  rtm->family = RTNL_FAMILY_IP6MR;
  u32 len = nlmsg_total_size(sizeof(*rtm));
  if (table) {
    auto *na = (struct nlattr *)(buf + len);
    na->type = 15;  // table
    na->len = (u16)nla_attr_size(4);
    memcpy(na + 1, &table, 4);
    len += (u32)nla_total_size(4);
  }
  nlh->len = len;
  dump_result res = {0, 0, -1000};
  struct sockaddr_netlink addr = {AF_NETLINK, 0, 0, 0};
  struct sock_msg msg = {};
  msg.name = &addr;
  msg.namelen = sizeof(addr);
  struct kvec v = {buf, len};
  if (kernel_sendmsg(s, &msg, &v, 1, len) < 0) return res;
  static u8 in[4096] __aligned(4);
  for (int round = 0; round < 8; round++) {
    int n = read_reply(s, in, sizeof(in));
    if (n <= 0) return res;
    for (int off = 0; off + (int)NLMSG_HDRLEN <= n;) {
      auto *m = (const struct nlmsg_header *)(in + off);
      if (m->len < NLMSG_HDRLEN || off + (int)m->len > n) return res;
      if (m->type == NLMSG_DONE || m->type == NLMSG_ERROR) {
        res.end = m->len >= NLMSG_HDRLEN + 4 ? *(const int *)nlmsg_data(m) : 0;
        return res;
      }
      if (m->type == 24) {
        auto *r = (const struct route_msg_header *)nlmsg_data(m);
        res.routes++;
        if (r->family == RTNL_FAMILY_IP6MR && r->dst_len == 128 && (r->flags & RTM_F_MR_UNRESOLVED)) res.unresolved++;
      }
      off += (int)((m->len + 3u) & ~3u);
    }
  }
  return res;
}

// The route dump: resolved entries, then unresolved ones; a table that does
// not exist is an error for this family.
void t_route_dump(struct ktest *t) {
  rig r = {};
  KT_ASSERT_TRUE(t, rig_up(r));
  struct socket *d = daemon_socket(t);
  KT_ASSERT_TRUE(t, d != nullptr);
  KT_ASSERT_EQ(t, add_entry(r, SOURCE, GROUP, 0, 1u << 1), 0);
  receive(r.a, SOURCE, a6(0xff05, 0, 0, 1, 4), 8);
  KT_EXPECT_EQ(t, atomic_read(&r.mrt->unresolved_count), 1);
  struct socket *s = nl_client();
  KT_ASSERT_TRUE(t, s != nullptr);
  int one = 1;
  struct sockopt_value v = {};
  v.kernel = &one;
  v.is_kernel = true;
  KT_ASSERT_EQ(t, s->ops->setsockopt(s, SOL_NETLINK, NETLINK_GET_STRICT_CHK, v, sizeof(one)), 0);
  const struct {
    u32 table;
    int routes, unresolved, end;
  } cases[] = {{0, 2, 1, 0}, {RT6_TABLE_MR_DEFAULT, 2, 1, 0}, {77, 0, 0, -ENOENT}};
  for (const auto &c : cases) {
    dump_result res = route_dump(s, c.table);
    KT_EXPECT_EQ(t, res.routes, c.routes);
    KT_EXPECT_EQ(t, res.unresolved, c.unresolved);
    KT_EXPECT_EQ(t, res.end, c.end);
  }
  sock_release(s);
  sock_release(d);
  rig_down(r);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_mif_slots),
    KTEST_CASE(t_forward_by_hop_limit),
    KTEST_CASE(t_forward_counters),
    KTEST_CASE(t_wildcard_entries),
    KTEST_CASE(t_mld_router_alert),
    KTEST_CASE(t_wrong_interface),
    KTEST_CASE(t_unresolved_queue),
    KTEST_CASE(t_daemon_queue_full),
    KTEST_CASE(t_entries_and_flush),
    KTEST_CASE(t_daemon_options),
    KTEST_CASE(t_options_need_admin),
    KTEST_CASE(t_register_whole_packet),
    KTEST_CASE(t_route_query),
    KTEST_CASE(t_pim_register_input),
    KTEST_CASE(t_route_dump),
};

} // namespace

KTEST_SUITE(ip6mr, cases);
