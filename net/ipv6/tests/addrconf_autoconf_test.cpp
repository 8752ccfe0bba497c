// Address autoconfiguration on test devices: detection of a new address
// probe by probe (each step run as its work item would be), what a
// duplicate does to the address, router solicitation counted timer by
// timer, and the prefix options and lifetimes of router advertisements.
#include "../../core/tests/dev_fixture.h"
#include "in6_addr_fixture.h"
#include "ip6_dev_fixture.h"
#include "net/addrconf.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/ipv6_sock.h"
#include "net/ndisc.h"
#include "net/checksum.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/bottom_half.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"

namespace {

using in6_addr_fixture::a6;

// What left the device: per packet the ICMPv6 type, the addresses and
// whether a nonce option (type 14) follows a solicitation's target.
struct sent_log {
  int count;
  struct {
    u8 type;
    struct in6_addr saddr, daddr, target;
    bool nonce;
  } p[16];
} sent;

unsigned int record_sent(void *, struct skbuff *skb, const struct nf_hook_state *) {
  u8 h[40 + 32] = {};
  int n = skb->len < sizeof(h) ? (int)skb->len : (int)sizeof(h);
  if (skb_copy_bits(skb, skb_network_offset(skb), h, n) || n < 48 || h[6] != 58 || sent.count >= 16)
    return NF_ACCEPT;
  auto &p = sent.p[sent.count++];
  p.type = h[40];
  memcpy(&p.saddr, h + 8, 16);
  memcpy(&p.daddr, h + 24, 16);
  if (n >= 64) memcpy(&p.target, h + 48, 16);
  p.nonce = n >= 72 && h[40] == 135 && h[64] == 14;
  return NF_ACCEPT;
}

int count_of(u8 type) {
  int c = 0;
  for (int i = 0; i < sent.count; i++) c += sent.p[i].type == type;
  return c;
}

struct rig {
  struct net_device *dev;
  struct inet6_device *idev;
  struct nf_hook_ops ops;
};

// A device whose link-local address needs no detection (so it solicits at
// once when told to), recording what leaves it.
bool rig_up(rig &r) {
  r.dev = dev_test::tst_create();
  if (!r.dev) return false;
  r.idev = __in6_dev_get(r.dev);
  r.idev->cnf.accept_dad = 0;
  r.idev->cnf.router_solicitations = 0;
  r.ops = {};
  r.ops.hook = record_sent;
  r.ops.pf = NFPROTO_IPV6;
  r.ops.hooknum = NF_INET_POST_ROUTING;
  sent = {};
  if (nf_register_net_hooks(&init_net, &r.ops, 1) || dev_test::tst_open(r.dev)) {
    dev_test::tst_destroy(r.dev);
    return false;
  }
  return true;
}

void rig_down(rig &r) {
  nf_unregister_net_hooks(&init_net, &r.ops, 1);
  dev_test::tst_destroy(r.dev);
}

struct inet6_address *add_tentative(rig &r, const struct in6_addr &a, u32 flags = IFA6_F_PERMANENT,
                                    u32 valid = IN6_INFINITY_LIFE_TIME) {
  struct inet6_address_config cfg = {};
  cfg.pfx = &a;
  cfg.plen = 64;
  cfg.ifa_flags = flags;
  cfg.valid_lft = cfg.preferred_lft = valid;
  cfg.scope = (u16)(ipv6_addr_type(&a) & 0x00f0);
  rtnl_lock();
  struct inet6_address *ifp = inet6_address_create(r.idev, &cfg, true, nullptr);
  if (!IS_ERR(ifp)) addrconf_dad_start(ifp);
  rtnl_unlock();
  return IS_ERR(ifp) ? nullptr : ifp;  // the caller's reference
}

// Runs the address's pending detection step now; false when none was
// pending.  A step queued without delay may have been run by the queue
// already: soon says so, and waiting for the queue then counts as running it.
bool run_dad_step(struct inet6_address *ifp, bool soon = false) {
  if (!cancel_delayed_work(&ifp->dad_work)) {
    if (!soon) return false;
    flush_workqueue(addrconf_wq);
  } else {
    addrconf_dad_work(&ifp->dad_work.work);  // takes over the pending step's reference
  }
  dev_test::tst_drain();
  return true;
}

// Detection of a tentative address: one probe per "dad_transmits", each a
// solicitation from :: to the solicited-node group carrying the nonce when
// "enhanced_dad" is set; the address becomes usable after the last wait.
void t_dad_probes(struct ktest *t) {
  const struct {
    int transmits, enhanced;
  } cases[] = {{1, 1}, {2, 0}, {0, 1}};
  for (auto &c : cases) {
    rig r;
    KT_ASSERT_TRUE(t, rig_up(r));
    r.idev->cnf.accept_dad = 1;
    r.idev->cnf.dad_transmits = c.transmits;
    r.idev->cnf.enhanced_dad = c.enhanced;
    int all_enhanced = ipv6_net(&init_net)->devconf_all->enhanced_dad;
    ipv6_net(&init_net)->devconf_all->enhanced_dad = 0;
    const struct in6_addr a = a6(0x2001, 0xdb8, 0x1, 0x2, 0x3);
    struct in6_addr group = a6(0xff02, 0, 1, 0xff02, 0x3);
    sent = {};
    struct inet6_address *ifp = add_tentative(r, a);
    KT_ASSERT_TRUE(t, ifp != nullptr);
    KT_EXPECT_EQ(t, ifp->state, INET6_IFADDR_STATE_DAD);
    KT_EXPECT_TRUE(t, (ifp->flags & IFA6_F_TENTATIVE) != 0);
    KT_EXPECT_EQ(t, (int)ifp->dad_probes, c.transmits);
    KT_EXPECT_EQ(t, ifp->dad_nonce != 0, c.enhanced != 0);
    KT_EXPECT_TRUE(t, delayed_work_pending(&ifp->dad_work));
    // A drawn wait of 0 queues the step at once, without arming the timer.
    // The wait left is signed: a slow host's ticks may already have passed
    // the expiry of a timer that has not run yet.
    if (timer_pending(&ifp->dad_work.timer))
      KT_EXPECT_LE(t, (long)(ifp->dad_work.timer.expires - jiffies), (long)r.idev->cnf.router_solicitation_delay);
    for (int i = 0; i < c.transmits; i++) {
      KT_ASSERT_TRUE(t, run_dad_step(ifp, i == 0));
      KT_EXPECT_TRUE(t, (ifp->flags & IFA6_F_TENTATIVE) != 0);
    }
    KT_EXPECT_EQ(t, count_of(135), c.transmits);
    for (int i = 0; i < sent.count; i++) {
      if (sent.p[i].type != 135) continue;
      KT_EXPECT_TRUE(t, ipv6_addr_any(&sent.p[i].saddr));
      KT_EXPECT_TRUE(t, ipv6_addr_equal(&sent.p[i].daddr, &group));
      KT_EXPECT_TRUE(t, ipv6_addr_equal(&sent.p[i].target, &a));
      KT_EXPECT_EQ(t, sent.p[i].nonce, c.enhanced != 0);
    }
    KT_ASSERT_TRUE(t, run_dad_step(ifp, c.transmits == 0));
    KT_EXPECT_EQ(t, ifp->flags & (IFA6_F_TENTATIVE | IFA6_F_DADFAILED), 0u);
    KT_EXPECT_EQ(t, ifp->state, INET6_IFADDR_STATE_POSTDAD);
    KT_EXPECT_FALSE(t, delayed_work_pending(&ifp->dad_work));
    KT_EXPECT_TRUE(t, ipv6_chk_addr(&init_net, &a, r.dev, 1));
    if (count_of(135) != c.transmits) ktest_note("dad_transmits %d", c.transmits);
    ipv6_net(&init_net)->devconf_all->enhanced_dad = all_enhanced;
    inet6_address_put(ifp);
    rig_down(r);
  }
}

// An address added while its device is down waits, tentative, with no
// detection step pending; bringing the device up starts its detection,
// after which the address is usable.
void t_dad_waits_for_up(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, rig_up(r));
  r.idev->cnf.accept_dad = 1;
  r.idev->cnf.dad_transmits = 1;
  rtnl_lock();
  dev_close(r.dev);
  rtnl_unlock();
  const struct in6_addr a = a6(0x2001, 0xdb8, 0x5, 0, 0x42);
  struct inet6_address *ifp = add_tentative(r, a);
  KT_ASSERT_TRUE(t, ifp != nullptr);
  KT_EXPECT_TRUE(t, (ifp->flags & IFA6_F_TENTATIVE) != 0);
  KT_EXPECT_FALSE(t, delayed_work_pending(&ifp->dad_work));
  KT_ASSERT_EQ(t, dev_test::tst_open(r.dev), 0);
  KT_EXPECT_TRUE(t, delayed_work_pending(&ifp->dad_work) || ifp->state == INET6_IFADDR_STATE_POSTDAD);
  KT_EXPECT_TRUE(t, run_dad_step(ifp, true));  // the probe
  KT_EXPECT_TRUE(t, run_dad_step(ifp, true));  // the wait after it
  KT_EXPECT_EQ(t, ifp->flags & (IFA6_F_TENTATIVE | IFA6_F_DADFAILED), 0u);
  KT_EXPECT_TRUE(t, ipv6_chk_addr(&init_net, &a, r.dev, 1));
  inet6_address_put(ifp);
  rig_down(r);
}

// A frame holding only an Ethernet header whose source is the other node.
struct skbuff *claim_from(struct net_device *dev) {
  struct skbuff *skb = dev_test::tst_frame(dev, 0x86dd, 14);
  if (!skb) return nullptr;
  skb_reset_mac_header(skb);
  skb_set_network_header(skb, 14);
  static const u8 other[6] = {0x52, 0x54, 0, 0xaa, 0xbb, 0xcc};
  memcpy(skb->data + 6, other, 6);
  return skb;
}

// Another node claims the address while it is checked: a permanent address
// stays, tentative and marked "dadfailed"; one with a finite lifetime goes;
// with "accept_dad" 2 a duplicate of the hardware-based link-local address
// disables IPv6 on the device, which takes its addresses down.  A claim after detection changes nothing.
void t_dad_conflict(struct ktest *t) {
  const struct {
    const char *what;
    bool link_local;
    u32 flags, valid;
    int accept_dad;
    bool claim_after;
    bool stays, failed, disabled;
  } cases[] = {
      {"permanent", false, IFA6_F_PERMANENT, IN6_INFINITY_LIFE_TIME, 1, false, true, true, false},
      {"with a lifetime", false, 0, 3600, 1, false, false, true, false},
      {"hardware link-local, accept_dad 2", true, IFA6_F_PERMANENT, IN6_INFINITY_LIFE_TIME, 2, false, false, true, true},
      {"claimed after detection", false, IFA6_F_PERMANENT, IN6_INFINITY_LIFE_TIME, 1, true, true, false, false},
  };
  for (auto &c : cases) {
    rig r;
    KT_ASSERT_TRUE(t, rig_up(r));
    r.idev->cnf.accept_dad = c.accept_dad;
    r.idev->cnf.dad_transmits = 1;
    struct in6_addr a = a6(0x2001, 0xdb8, 0, 0, 0x77);
    if (c.link_local) {
      a = a6(0xfe80);
      KT_ASSERT_EQ(t, ipv6_interface_id_from_hw(a.s6_addr + 8, r.dev), 0);
      // The device's own link-local address is already there: take it away first.
      rtnl_lock();
      inet6_address_del(&init_net, r.dev->ifindex, 0, &a, 64);
      rtnl_unlock();
    }
    struct inet6_address *ifp = add_tentative(r, a, c.flags, c.valid);
    KT_ASSERT_TRUE(t, ifp != nullptr);
    KT_ASSERT_TRUE(t, run_dad_step(ifp, true));  // the probe
    if (c.claim_after) KT_ASSERT_TRUE(t, run_dad_step(ifp));
    struct skbuff *skb = claim_from(r.dev);
    KT_ASSERT_TRUE(t, skb != nullptr);
    inet6_address_hold(ifp);
    rtnl_lock();
    addrconf_dad_conflict(skb, ifp);
    rtnl_unlock();
    kfree_skb(skb);
    if (!c.claim_after) KT_EXPECT_TRUE(t, run_dad_step(ifp, true));
    bool listed = ipv6_chk_addr_and_flags(&init_net, &a, r.dev, false, 1, 0);
    KT_EXPECT_EQ(t, listed, c.stays);
    KT_EXPECT_EQ(t, (ifp->flags & IFA6_F_DADFAILED) != 0, c.failed);
    if (c.stays) KT_EXPECT_EQ(t, (ifp->flags & IFA6_F_TENTATIVE) != 0, c.failed);
    if (c.stays && c.failed) KT_EXPECT_FALSE(t, ipv6_chk_addr(&init_net, &a, r.dev, 1));
    KT_EXPECT_EQ(t, r.idev->cnf.disable_ipv6 != 0, c.disabled);
    if (listed != c.stays) ktest_note("%s", c.what);
    inet6_address_put(ifp);
    r.idev->cnf.disable_ipv6 = 0;
    rig_down(r);
  }
}

// The same through the wire: another node's advertisement for our
// tentative address, to all nodes, fails the address ("dadfailed").
void t_dad_advertised_elsewhere(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, rig_up(r));
  r.idev->cnf.accept_dad = 1;
  const struct in6_addr a = a6(0x2001, 0xdb8, 0, 0, 0x78), other = a6(0xfe80, 0, 0, 0, 0x99);
  struct inet6_address *ifp = add_tentative(r, a);
  KT_ASSERT_TRUE(t, ifp != nullptr);
  KT_EXPECT_EQ(t, ifp->state, INET6_IFADDR_STATE_DAD);
  const unsigned int len = 24 + 8;
  struct skbuff *skb = ip6_dev_fixture::ipv6_frame(r.dev, other, in6addr_linklocal_allnodes, 58, len, 255);
  KT_ASSERT_TRUE(t, skb != nullptr);
  u8 *h = skb->data;
  u8 *na = h + 40;
  na[0] = 136;
  na[4] = 0x20;  // override, unsolicited
  memcpy(na + 8, &a, 16);
  const u8 tllao[8] = {2, 1, 0x52, 0x54, 0, 0xaa, 0xbb, 0xcc};
  memcpy(na + 24, tllao, 8);
  __sum16 sum = csum_ipv6_magic(other.s6_addr, in6addr_linklocal_allnodes.s6_addr, len, 58, csum_partial(na, (int)len, 0));
  memcpy(na + 2, &sum, 2);
  skb->pkttype = PACKET_MULTICAST;
  ip6_dev_fixture::receive(r.dev, skb);
  KT_EXPECT_TRUE(t, run_dad_step(ifp, true));
  KT_EXPECT_EQ(t, ifp->flags & (IFA6_F_DADFAILED | IFA6_F_TENTATIVE), IFA6_F_DADFAILED | IFA6_F_TENTATIVE);
  KT_EXPECT_FALSE(t, ipv6_chk_addr(&init_net, &a, r.dev, 1));
  inet6_address_put(ifp);
  rig_down(r);
}

// Fires the pending solicitation timer now, as the timer wheel would.
bool fire_rs_timer(struct inet6_device *idev) {
  if (!del_timer(&idev->rs_timer)) return false;
  local_bh_disable();
  idev->rs_timer.callback(&idev->rs_timer);  // takes over the pending timer's reference
  local_bh_enable();
  dev_test::tst_drain();
  return true;
}

// Solicitations once the link-local address is usable: "router_solicitations"
// of them, the first intervals 0.9 to 1.1 times "router_solicitation_interval"
// and then growing towards the bound, the last followed by the start delay;
// -1 keeps soliciting; an advertisement seen stops it.
void t_router_solicitation(struct ktest *t) {
  const struct {
    int solicitations, fires;
    bool advert_after_two;
    int expect;
  } cases[] = {{3, 5, false, 3}, {-1, 8, false, 9}, {-1, 8, true, 2}, {1, 1, false, 1}};
  for (auto &c : cases) {
    rig r;
    KT_ASSERT_TRUE(t, rig_up(r));
    r.idev->cnf.router_solicitations = c.solicitations;
    r.idev->cnf.router_solicitation_interval = 400;
    r.idev->cnf.router_solicitation_max_interval = 1000;
    r.idev->cnf.router_solicitation_delay = 100;
    // The link-local address came without detection and without soliciting: start now.
    rtnl_lock();
    addrconf_rs_restart(r.idev, IFA6_F_TENTATIVE);
    rtnl_unlock();
    dev_test::tst_drain();
    KT_EXPECT_TRUE(t, (r.idev->if_flags & IF6_RS_SENT) != 0);
    KT_EXPECT_GE(t, r.idev->rs_interval, 360);
    KT_EXPECT_LE(t, r.idev->rs_interval, 440);
    for (int i = 0; i < c.fires; i++) {
      if (c.advert_after_two && i == 1) r.idev->if_flags |= IF6_RA_RCVD;
      bool pending = timer_pending(&r.idev->rs_timer);
      long left = (long)(r.idev->rs_timer.expires - jiffies);
      if (i > 0 && pending && c.solicitations > 0 && r.idev->rs_probes == c.solicitations) KT_EXPECT_LE(t, left, 100L);
      if (!fire_rs_timer(r.idev)) break;
      KT_EXPECT_LE(t, r.idev->rs_interval, 1100);
    }
    KT_EXPECT_EQ(t, count_of(133), c.expect);
    for (int i = 0; i < sent.count; i++)
      if (sent.p[i].type == 133) KT_EXPECT_TRUE(t, ipv6_addr_equal(&sent.p[i].daddr, &in6addr_linklocal_allrouters));
    if (c.solicitations > 0) KT_EXPECT_FALSE(t, timer_pending(&r.idev->rs_timer));
    if (count_of(133) != c.expect) ktest_note("router_solicitations %d", c.solicitations);
    rig_down(r);
  }
}

struct prefix_info option(const struct in6_addr &prefix, u8 plen, u8 flags, u32 valid, u32 preferred) {
  struct prefix_info p = {};
  p.type = 3;
  p.length = 4;
  p.prefix_len = plen;
  p.flags = flags;
  p.valid = __builtin_bswap32(valid);
  p.preferred = __builtin_bswap32(preferred);
  p.prefix = prefix;
  return p;
}

void receive_option(rig &r, const struct prefix_info &p, int len = 32) {
  rtnl_lock();
  addrconf_prefix_option_receive(r.dev, (const u8 *)&p, len, true);
  rtnl_unlock();
}

struct fib6_info *prefix_route(rig &r, const struct in6_addr &pfx, int plen) {
  return addrconf_prefix_route_find(&pfx, plen, r.dev, RTF6_ADDRCONF | RTF6_PREFIX_RT, RTF6_DEFAULT, true);
}

// What a device's hook for received prefixes was told.
struct {
  int calls;
  struct in6_addr addr;
  u8 plen;
  bool hw_identifier;
} prefix_heard;

void prefix_hook(struct net_device *, const struct prefix_info *pinfo, const struct in6_addr *addr, bool hw) {
  prefix_heard.calls++;
  prefix_heard.addr = *addr;
  prefix_heard.plen = pinfo->prefix_len;
  prefix_heard.hw_identifier = hw;
}

// Prefix options: which make an on-link route (expiring with the valid
// lifetime) and which an address from the device's identifier, and which
// are ignored.
void t_prefix_options(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, rig_up(r));
  struct in6_addr eui = {};
  KT_ASSERT_EQ(t, ipv6_interface_id_from_hw(eui.s6_addr + 8, r.dev), 0);
  const u8 LA = PREFIX_INFO_ONLINK | PREFIX_INFO_AUTOCONF;
  const struct {
    const char *what;
    u16 group1;
    u8 plen, flags;
    u32 valid, preferred;
    int len;
    bool route, address;
  } cases[] = {
      {"on-link and autonomous", 0x11, 64, LA, 3600, 1800, 32, true, true},
      {"preferred above valid", 0x12, 64, LA, 5, 10, 32, false, false},
      {"short option", 0x13, 64, LA, 3600, 1800, 24, false, false},
      {"on-link only", 0x14, 64, PREFIX_INFO_ONLINK, 3600, 1800, 32, true, false},
      {"autonomous /48", 0x15, 48, LA, 3600, 1800, 32, true, false},
      {"infinite", 0x16, 64, LA, IN6_INFINITY_LIFE_TIME, IN6_INFINITY_LIFE_TIME, 32, true, true},
      {"valid 0", 0x17, 64, LA, 0, 0, 32, false, false},
  };
  for (auto &c : cases) {
    struct in6_addr pfx = a6(0x2001, c.group1);
    receive_option(r, option(pfx, c.plen, c.flags, c.valid, c.preferred), c.len);
    struct fib6_info *rt = prefix_route(r, pfx, c.plen);
    KT_EXPECT_EQ(t, rt != nullptr, c.route);
    if (rt) {
      bool finite = c.valid != IN6_INFINITY_LIFE_TIME;
      KT_EXPECT_EQ(t, (rt->flags & RTF6_EXPIRES) != 0, finite);
      if (finite) KT_EXPECT_LE(t, (long)(rt->expiry - jiffies), (long)c.valid * HZ);
      fib6_info_release(rt);
    }
    struct in6_addr a = eui;
    memcpy(a.s6_addr, pfx.s6_addr, 8);
    struct inet6_address *ifp = ipv6_address_get(&init_net, &a, r.dev, 1);
    KT_EXPECT_EQ(t, ifp != nullptr, c.address);
    if (ifp) {
      KT_EXPECT_EQ(t, ifp->valid_lft, c.valid);
      KT_EXPECT_EQ(t, ifp->prefered_lft, c.preferred);
      KT_EXPECT_EQ(t, ifp->flags & (IFA6_F_PERMANENT | IFA6_F_MANAGETEMPADDR), IFA6_F_MANAGETEMPADDR);
      inet6_address_put(ifp);
    }
    if ((rt != nullptr) != c.route || (ifp != nullptr) != c.address) ktest_note("%s", c.what);
  }
  // Valid lifetime 0 takes an existing on-link route away.
  struct in6_addr pfx = a6(0x2001, 0x14);
  receive_option(r, option(pfx, 64, PREFIX_INFO_ONLINK, 0, 0));
  struct fib6_info *rt = prefix_route(r, pfx, 64);
  KT_EXPECT_TRUE(t, rt == nullptr);
  if (rt) fib6_info_release(rt);

  // A device with a hook for received prefixes hears of each address made
  // from one (its identifier the hardware's), and of nothing else.
  static const struct nd_device_hooks hooks = {nullptr, nullptr, nullptr, nullptr, nullptr, prefix_hook};
  r.dev->nd_hooks = &hooks;
  prefix_heard = {};
  receive_option(r, option(a6(0x2001, 0x21), 64, LA, 3600, 1800));
  receive_option(r, option(a6(0x2001, 0x22), 64, PREFIX_INFO_ONLINK, 3600, 1800));
  receive_option(r, option(a6(0x2001, 0x23), 48, LA, 3600, 1800));
  r.dev->nd_hooks = nullptr;
  KT_EXPECT_EQ(t, prefix_heard.calls, 1);
  struct in6_addr made = eui;
  memcpy(made.s6_addr, a6(0x2001, 0x21).s6_addr, 8);
  KT_EXPECT_TRUE(t, ipv6_addr_equal(&prefix_heard.addr, &made));
  KT_EXPECT_EQ(t, prefix_heard.plen, 64);
  KT_EXPECT_TRUE(t, prefix_heard.hw_identifier);
  rig_down(r);
}

// A refresh cannot cut the valid lifetime below two hours (or what is left
// when that is less); addresses past their preferred lifetime are
// deprecated and past their valid lifetime deleted by the lifetime check.
void t_prefix_lifetimes(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, rig_up(r));
  struct in6_addr eui = {};
  KT_ASSERT_EQ(t, ipv6_interface_id_from_hw(eui.s6_addr + 8, r.dev), 0);
  const struct {
    u32 first_valid, age, refresh_valid, expect_valid;
  } refresh[] = {
      {3 * 3600, 0, 60, 7200},
      {3600, 0, 60, 3600},
      {3 * 3600, 0, 4 * 3600, 4 * 3600},
      {3600, 600, 60, 3000},
  };
  u16 g = 0x40;
  for (auto &c : refresh) {
    struct in6_addr pfx = a6(0x2001, g++), a = eui;
    memcpy(a.s6_addr, pfx.s6_addr, 8);
    receive_option(r, option(pfx, 64, PREFIX_INFO_AUTOCONF, c.first_valid, 60));
    struct inet6_address *ifp = ipv6_address_get(&init_net, &a, r.dev, 1);
    KT_ASSERT_TRUE(t, ifp != nullptr);
    ifp->tstamp -= (unsigned long)c.age * HZ;
    receive_option(r, option(pfx, 64, PREFIX_INFO_AUTOCONF, c.refresh_valid, 60));
    KT_EXPECT_EQ(t, ifp->valid_lft, c.expect_valid);
    if (ifp->valid_lft != c.expect_valid) ktest_note("valid %u, %u s old, refreshed with %u", c.first_valid, c.age, c.refresh_valid);
    inet6_address_put(ifp);
  }

  const struct {
    u32 valid, preferred, age;
    bool listed, deprecated;
  } ages[] = {
      {100, 50, 10, true, false},
      {100, 50, 60, true, true},
      {100, 50, 101, false, false},
  };
  for (auto &c : ages) {
    struct in6_addr pfx = a6(0x2001, g++), a = eui;
    memcpy(a.s6_addr, pfx.s6_addr, 8);
    receive_option(r, option(pfx, 64, PREFIX_INFO_AUTOCONF, c.valid, c.preferred));
    struct inet6_address *ifp = ipv6_address_get(&init_net, &a, r.dev, 1);
    KT_ASSERT_TRUE(t, ifp != nullptr);
    ifp->tstamp -= (unsigned long)c.age * HZ;
    rtnl_lock();
    addrconf_lifetime_check();
    rtnl_unlock();
    KT_EXPECT_EQ(t, ipv6_chk_addr_and_flags(&init_net, &a, r.dev, false, 1, 0), c.listed);
    if (c.listed) KT_EXPECT_EQ(t, (ifp->flags & IFA6_F_DEPRECATED) != 0, c.deprecated);
    inet6_address_put(ifp);
  }
  rig_down(r);
}

struct ktest_case cases[] = {
    KTEST_CASE(t_dad_probes),         KTEST_CASE(t_dad_waits_for_up), KTEST_CASE(t_dad_conflict),
    KTEST_CASE(t_dad_advertised_elsewhere),
    KTEST_CASE(t_router_solicitation),
    KTEST_CASE(t_prefix_options),     KTEST_CASE(t_prefix_lifetimes),
};

} // namespace

KTEST_SUITE(addrconf_autoconf, cases);
