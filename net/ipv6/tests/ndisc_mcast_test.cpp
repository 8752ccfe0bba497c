// The neighbour-discovery table and the device multicast groups: the
// link-layer group mapping by device kind, entry set-up by device and key,
// lookups keyed by address and device, the IPv6-disabled refusal, proxy
// entries joining their solicited-node group, and the groups a device holds
// (all-nodes, solicited-node, users, flags, the device's multicast filter)
// across address changes and the device going down and up.
#include "../../core/tests/dev_fixture.h"
#include "in6_addr_fixture.h"
#include "net/addrconf.h"
#include "net/etherdevice.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/ipv6_sock.h"
#include "net/sock.h"
#include "net/mcast6.h"
#include "net/ndisc.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

using in6_addr_fixture::a6;

struct in6_addr addr_of(const u8 (&b)[16]) {
  struct in6_addr a;
  memcpy(a.s6_addr, b, 16);
  return a;
}

void t_mc_map(struct ktest *t) {
  struct row {
    u16 type;
    int dir;
    u8 bcast[4];
    u8 group[16];
    int rc;
    u8 out[6];
    unsigned int out_len;
  };
  static const row rows[] = {
      // Ethernet, IEEE 802 and FDDI: 33:33 and the group's last four bytes.
      {1, 0, {}, {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0x12, 0x34, 0x56}, 0, {0x33, 0x33, 0xff, 0x12, 0x34, 0x56}, 6},
      {6, 0, {}, {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, {0x33, 0x33, 0, 0, 0, 1}, 6},
      {774, 1, {}, {0xff, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 0, {0x33, 0x33, 0, 0, 0, 2}, 6},
      // ARCnet: a single zero byte.
      {7, 0, {}, {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, {0}, 1},
      // GRE: a set broadcast address wins; else an IPv4-mapped group's IPv4 part; else refused.
      {778, 0, {10, 0, 0, 1}, {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, {10, 0, 0, 1}, 4},
      {778, 0, {}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 224, 1, 2, 3}, 0, {224, 1, 2, 3}, 4},
      {778, 0, {}, {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, -EINVAL, {}, 0},
      // Any other kind: its broadcast address when sending, else refused.
      {512, 1, {9, 8, 7, 6}, {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, {9, 8, 7, 6}, 4},
      {512, 0, {9, 8, 7, 6}, {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, -EINVAL, {}, 0},
  };
  auto *dev = (struct net_device *)kzalloc(sizeof(struct net_device), GFP_KERNEL);
  KT_ASSERT_TRUE(t, dev != nullptr);
  for (const row &r : rows) {
    dev->type = r.type;
    dev->addr_len = 4;
    memset(dev->broadcast, 0, sizeof(dev->broadcast));
    memcpy(dev->broadcast, r.bcast, 4);
    u8 out[MAX_ADDR_LEN];
    memset(out, 0xee, sizeof(out));
    struct in6_addr g = addr_of(r.group);
    KT_EXPECT_EQ(t, ndisc_mc_map(&g, out, dev, r.dir), r.rc);
    if (r.out_len) KT_EXPECT_MEMEQ(t, out, r.out, r.out_len);
    KT_EXPECT_EQ(t, out[r.out_len], 0xee);  // nothing written past the address
  }
  // InfiniBand: the fixed head with the broadcast address's scope nibble and key, then the group's bytes 6-15.
  dev->type = 32;
  dev->addr_len = 20;
  for (int i = 0; i < 20; i++) dev->broadcast[i] = (u8)(0xa0 + i);
  const u8 group[16] = {0xff, 0x12, 0x60, 0x1b, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct in6_addr g = addr_of(group);
  u8 out[MAX_ADDR_LEN];
  KT_EXPECT_EQ(t, ndisc_mc_map(&g, out, dev, 0), 0);
  const u8 want[20] = {0, 0xff, 0xff, 0xff, 0xff, 0x15, 0x60, 0x1b, 0xa8, 0xa9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  KT_EXPECT_MEMEQ(t, out, want, 20);
  kfree(dev);
}

struct net_device *up_device() {
  struct net_device *dev = dev_test::tst_create();
  if (!dev) return nullptr;
  static const u8 mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  memcpy(dev->address, mac, 6);
  if (dev_test::tst_open(dev)) {
    dev_test::tst_destroy(dev);
    return nullptr;
  }
  return dev;
}

struct mld_group *group_of(struct net_device *dev, const struct in6_addr &g) {
  struct inet6_device *idev = __in6_dev_get(dev);
  for (struct mld_group *mc = idev ? idev->mc.list : nullptr; mc; mc = mc->next)
    if (ipv6_addr_equal(&mc->addr, &g)) return mc;
  return nullptr;
}

// The device filter's count for link-layer address ll (0 when absent).
int filter_users(struct net_device *dev, const u8 *ll) {
  struct hw_addr_entry *e;
  list_for_each_entry(e, &dev->mc.list, list) if (!memcmp(e->addr, ll, 6)) return e->refcount;
  return 0;
}

int add_addr(struct net_device *dev, const struct in6_addr &a) {
  struct inet6_address_config cfg = {};
  cfg.pfx = &a;
  cfg.plen = 64;
  cfg.ifa_flags = IFA6_F_PERMANENT | IFA6_F_NODAD;
  cfg.valid_lft = cfg.preferred_lft = IN6_INFINITY_LIFE_TIME;
  cfg.scope = (u16)(ipv6_addr_type(&a) & 0x00f0);
  rtnl_lock();
  struct inet6_address *ifp = inet6_address_create(__in6_dev_get(dev), &cfg, true, nullptr);
  int rc = IS_ERR(ifp) ? (int)PTR_ERR(ifp) : 0;
  if (!rc) {
    addrconf_dad_start(ifp);
    inet6_address_put(ifp);
  }
  rtnl_unlock();
  return rc;
}

void del_addr(struct net_device *dev, const struct in6_addr &a) {
  rtnl_lock();
  struct inet6_address *ifp = ipv6_address_get(&init_net, &a, dev, 1);
  if (ifp) inet6_address_delete(ifp);
  rtnl_unlock();
}

void t_entry_setup(struct ktest *t) {
  struct net_device *dev = up_device();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct row {
    bool header_ops;
    unsigned int flags;  // added to the device's
    bool multicast;
    u8 state;
    u8 type;
    int which_ops;       // 0 direct, 1 cached-header (the Ethernet header operations cache)
    u8 ll[6];
  };
  static const row rows[] = {
      {false, 0, false, NUD_NOARP, 1, 0, {}},
      {true, 0, false, NUD_NONE, 1, 1, {}},
      {true, 0, true, NUD_NOARP, 5, 1, {0x33, 0x33, 0xff, 0x12, 0x34, 0x56}},
      {true, IFF_NOARP, false, NUD_NOARP, 1, 1, {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}},
      {true, IFF_POINTOPOINT, false, NUD_NOARP, 1, 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  memset(dev->broadcast, 0xff, 6);
  const unsigned int base = dev->flags;
  const struct in6_addr uni = a6(0xfe80, 0, 0x5054, 0xff, 0xfe12), multi = a6(0xff02, 0, 1, 0xff12, 0x3456);
  for (const row &r : rows) {
    dev->header_ops = r.header_ops ? &eth_header_ops : nullptr;
    dev->flags = base | r.flags;
    struct neighbour *n = __neigh_create(&nd_tbl, r.multicast ? &multi : &uni, dev, true);
    KT_ASSERT_TRUE(t, !IS_ERR(n));
    KT_EXPECT_EQ(t, n->state, r.state);
    KT_EXPECT_EQ(t, n->addr_type, r.type);
    KT_EXPECT_TRUE(t, n->tunables == __in6_dev_get(dev)->nd_parms);
    if (r.which_ops == 0) KT_EXPECT_TRUE(t, n->output == neigh_direct_output);
    else KT_EXPECT_TRUE(t, n->ops->solicit == nd_solicit && n->ops->connected_output == neigh_resolve_output);
    if (r.state & NUD_VALID) KT_EXPECT_TRUE(t, n->output == n->ops->connected_output);
    if (r.ll[0] || r.ll[1]) KT_EXPECT_MEMEQ(t, n->link_addr, r.ll, 6);
    // Found again by key and device only.
    struct neighbour *found = neigh_lookup(&nd_tbl, r.multicast ? &multi : &uni, dev);
    KT_EXPECT_TRUE(t, found == n);
    if (found) neigh_release(found);
    struct in6_addr other = r.multicast ? multi : uni;
    other.s6_addr[15] ^= 1;
    found = neigh_lookup(&nd_tbl, &other, dev);
    KT_EXPECT_TRUE(t, found == nullptr);
    if (found) neigh_release(found);
    neigh_release(n);
    rtnl_lock();
    neigh_ifdown(&nd_tbl, dev);
    rtnl_unlock();
  }
  dev->flags = base;
  dev->header_ops = nullptr;
  // A device without IPv6 state takes no entries; one with IPv6 disabled refuses additions.
  struct netlink_extended_ack ack = {};
  KT_EXPECT_TRUE(t, nd_allow_add(dev, &ack));
  __in6_dev_get(dev)->cnf.disable_ipv6 = 1;
  KT_EXPECT_TRUE(t, !nd_allow_add(dev, &ack));
  KT_EXPECT_STREQ(t, ack.msg, "IPv6 is disabled on this device");
  __in6_dev_get(dev)->cnf.disable_ipv6 = 0;
  struct net_device *bare = dev_test::tst_create();
  KT_ASSERT_TRUE(t, bare != nullptr);
  rtnl_lock();
  dev_set_mtu(bare, 1000);  // below the IPv6 minimum: the IPv6 state goes
  rtnl_unlock();
  KT_EXPECT_TRUE(t, __in6_dev_get(bare) == nullptr);
  struct neighbour *n = __neigh_create(&nd_tbl, &uni, bare, true);
  KT_EXPECT_EQ(t, IS_ERR(n) ? (int)PTR_ERR(n) : 0, -EINVAL);
  if (!IS_ERR(n)) neigh_release(n);
  dev_test::tst_destroy(bare);
  dev_test::tst_destroy(dev);
}

void t_device_groups(struct ktest *t) {
  struct net_device *dev = up_device();
  KT_ASSERT_TRUE(t, dev != nullptr);
  const struct in6_addr all_nodes = a6(0xff02, 0, 0, 0, 1), if_nodes = a6(0xff01, 0, 0, 0, 1),
                        solicited = a6(0xff02, 0, 1, 0xff12, 0x3456);
  const u8 ll_all[6] = {0x33, 0x33, 0, 0, 0, 1}, ll_sol[6] = {0x33, 0x33, 0xff, 0x12, 0x34, 0x56};
  // Groups from the start: all-nodes loaded but never reported, interface-local not loaded.
  struct mld_group *mc = group_of(dev, all_nodes);
  KT_ASSERT_TRUE(t, mc != nullptr);
  KT_EXPECT_EQ(t, mc->flags, MAF_LOADED | MAF_NOREPORT);
  KT_EXPECT_EQ(t, filter_users(dev, ll_all), 1);
  mc = group_of(dev, if_nodes);
  KT_ASSERT_TRUE(t, mc != nullptr);
  KT_EXPECT_EQ(t, mc->flags, MAF_NOREPORT);
  // The link-local address joined its solicited-node group; a second address with the same low 24 bits shares it.
  mc = group_of(dev, solicited);
  KT_ASSERT_TRUE(t, mc != nullptr);
  KT_EXPECT_EQ(t, mc->flags, MAF_LOADED);
  int base_users = mc->users;
  const struct in6_addr global = a6(0x2001, 0xdb8, 0x5054, 0xff, 0xfe12);
  struct in6_addr g2 = global;
  g2.s6_addr[13] = 0x12, g2.s6_addr[14] = 0x34, g2.s6_addr[15] = 0x56;
  KT_ASSERT_EQ(t, add_addr(dev, g2), 0);
  KT_EXPECT_EQ(t, group_of(dev, solicited)->users, base_users + 1);
  KT_EXPECT_EQ(t, filter_users(dev, ll_sol), 1);
  del_addr(dev, g2);
  KT_EXPECT_EQ(t, group_of(dev, solicited)->users, base_users);
  // Down: the filter is emptied and the records stay; up loads them again.
  rtnl_lock();
  dev_close(dev);
  rtnl_unlock();
  KT_EXPECT_EQ(t, filter_users(dev, ll_all), 0);
  KT_EXPECT_TRUE(t, group_of(dev, all_nodes) && !(group_of(dev, all_nodes)->flags & MAF_LOADED));
  KT_ASSERT_EQ(t, dev_test::tst_open(dev), 0);
  KT_EXPECT_EQ(t, filter_users(dev, ll_all), 1);
  KT_EXPECT_EQ(t, filter_users(dev, ll_sol), 1);
  dev_test::tst_destroy(dev);
}

void t_group_users(struct ktest *t) {
  struct net_device *dev = up_device();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct row {
    struct in6_addr group;
    unsigned int flags;
    bool in_filter;
  };
  const row rows[] = {
      {a6(0xff05, 0, 0, 0, 0x1234), MAF_LOADED, true},   // site scope: loaded and reported
      {a6(0xff02, 0, 0, 0, 0x1234), MAF_LOADED, true},   // link scope
      {a6(0xff01, 0, 0, 0, 0x1234), MAF_NOREPORT, false},  // interface-local: neither
  };
  rtnl_lock();
  for (const row &r : rows) {
    KT_EXPECT_EQ(t, ipv6_dev_mc_inc(dev, &r.group), 0);
    KT_EXPECT_EQ(t, ipv6_dev_mc_inc(dev, &r.group), 0);
    struct mld_group *mc = group_of(dev, r.group);
    KT_ASSERT_TRUE(t, mc != nullptr);
    KT_EXPECT_EQ(t, mc->users, 2);
    KT_EXPECT_EQ(t, mc->flags, r.flags);
    KT_EXPECT_EQ(t, mc->filter_count[MCAST_EXCLUDE], 2ul);
    u8 ll[6] = {0x33, 0x33, 0, 0, 0x12, 0x34};
    KT_EXPECT_EQ(t, filter_users(dev, ll), r.in_filter ? 1 : 0);
    // Any source is wanted from an exclude-mode group without sources.
    const struct in6_addr src = a6(0x2001, 0xdb8, 0, 0, 9);
    KT_EXPECT_TRUE(t, ipv6_dev_group_accepts(dev, &r.group, &src));
    KT_EXPECT_TRUE(t, ipv6_dev_group_accepts(dev, &r.group, nullptr));
    KT_EXPECT_EQ(t, ipv6_dev_mc_dec(dev, &r.group), 0);
    KT_EXPECT_EQ(t, group_of(dev, r.group)->users, 1);
    KT_EXPECT_EQ(t, ipv6_dev_mc_dec(dev, &r.group), 0);
    KT_EXPECT_TRUE(t, group_of(dev, r.group) == nullptr);
    KT_EXPECT_EQ(t, filter_users(dev, ll), 0);
    KT_EXPECT_EQ(t, ipv6_dev_mc_dec(dev, &r.group), -ENOENT);
    KT_EXPECT_TRUE(t, !ipv6_dev_group_accepts(dev, &r.group, nullptr));
  }
  rtnl_unlock();
  // Without IPv6 state: -ENODEV, and nothing is accepted.
  struct net_device *bare = dev_test::tst_create();
  KT_ASSERT_TRUE(t, bare != nullptr);
  rtnl_lock();
  dev_set_mtu(bare, 1000);
  KT_EXPECT_EQ(t, ipv6_dev_mc_dec(bare, &rows[0].group), -ENODEV);
  KT_EXPECT_EQ(t, ipv6_dev_mc_inc(bare, &rows[0].group), -EINVAL);
  rtnl_unlock();
  KT_EXPECT_TRUE(t, !ipv6_dev_group_accepts(bare, &rows[0].group, nullptr));
  dev_test::tst_destroy(bare);
  dev_test::tst_destroy(dev);
}

void t_proxy_entry(struct ktest *t) {
  struct net_device *dev = up_device();
  KT_ASSERT_TRUE(t, dev != nullptr);
  const struct in6_addr proxied = a6(0x2001, 0xdb8, 0, 0xab, 0xcdef), group = a6(0xff02, 0, 1, 0xffab, 0xcdef);
  rtnl_lock();
  KT_EXPECT_TRUE(t, pneigh_lookup(&nd_tbl, &init_net, &proxied, dev, true) != nullptr);
  rtnl_unlock();
  struct mld_group *mc = group_of(dev, group);
  KT_ASSERT_TRUE(t, mc != nullptr);
  KT_EXPECT_EQ(t, mc->users, 1);
  rtnl_lock();
  KT_EXPECT_EQ(t, proxy_neigh_delete(&nd_tbl, &init_net, &proxied, dev), 0);
  // A proxy entry without a device has no group to join: refused.
  KT_EXPECT_TRUE(t, pneigh_lookup(&nd_tbl, &init_net, &proxied, nullptr, true) == nullptr);
  rtnl_unlock();
  KT_EXPECT_TRUE(t, group_of(dev, group) == nullptr);
  dev_test::tst_destroy(dev);
}

// The namespace's control sockets: neighbour discovery sends with hop limit 255 and no loop-back, MLD with 1.
void t_control_sockets(struct ktest *t) {
  struct ipv6_netns_state *s = ipv6_net(&init_net);
  KT_ASSERT_TRUE(t, s->nd_sk && s->mld_sk && s->mld_autojoin_sk);
  KT_EXPECT_EQ(t, inet6_sk(s->nd_sk)->uc_hops, 255);
  KT_EXPECT_EQ(t, inet6_sk(s->nd_sk)->mc_loop, 0);
  KT_EXPECT_EQ(t, inet6_sk(s->mld_sk)->uc_hops, 1);
  KT_EXPECT_EQ(t, s->nd_sk->protocol, 58);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_control_sockets),
    KTEST_CASE(t_mc_map),
    KTEST_CASE(t_entry_setup),
    KTEST_CASE(t_device_groups),
    KTEST_CASE(t_group_users),
    KTEST_CASE(t_proxy_entry),
};

} // namespace

KTEST_SUITE(ndisc_groups, cases);
