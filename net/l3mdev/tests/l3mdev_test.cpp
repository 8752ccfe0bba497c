// L3 master devices on "tst" devices: masters, slaves with and without an
// upper master, table ids, flow redirection (IPv4 and IPv6 flows), the
// fib-rule match, the output and receive hand-over to a master (IPv4 and
// IPv6) and the one table-id lookup registration.
#include "../../core/tests/dev_fixture.h"
#include "net/fib_rules.h"
#include "net/ip6_route.h"
#include "net/l3mdev.h"
#include "net/net_namespace.h"
#include "net/packet_type.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/rcupdate.h"

namespace {

using namespace dev_test;

u32 table_of_master(const struct net_device *) { return 1001; }
const struct l3mdev_master_ops master_ops = {table_of_master, nullptr, nullptr, nullptr};

struct rig {
  struct net_device *master, *slave, *lone_slave, *plain;
};

bool rig_make(struct ktest *t, struct rig *r) {
  r->master = tst_create();
  r->slave = tst_create();
  r->lone_slave = tst_create();
  r->plain = tst_create();
  if (!KT_EXPECT_TRUE(t, r->master && r->slave && r->lone_slave && r->plain)) return false;
  r->master->priv_flags |= IFF_L3MDEV_MASTER;
  r->master->l3mdev_ops = &master_ops;
  r->slave->priv_flags |= IFF_L3MDEV_SLAVE;
  r->lone_slave->priv_flags |= IFF_L3MDEV_SLAVE;
  rtnl_lock();
  int err = netdev_master_upper_dev_link(r->slave, r->master, nullptr, nullptr, nullptr);
  rtnl_unlock();
  return KT_EXPECT_EQ(t, err, 0);
}

void rig_free(struct rig *r) {
  rtnl_lock();
  netdev_upper_dev_unlink(r->slave, r->master);
  rtnl_unlock();
  struct net_device *all[4] = {r->slave, r->lone_slave, r->plain, r->master};
  for (struct net_device *d : all) {
    d->priv_flags &= ~(IFF_L3MDEV_MASTER | IFF_L3MDEV_SLAVE);
    d->l3mdev_ops = nullptr;
    tst_destroy(d);
  }
}

void t_masters_and_tables(struct ktest *t) {
  struct rig r;
  if (!rig_make(t, &r)) return;
  rcu_read_lock();
  struct {
    struct net_device *dev;
    int master;
    u32 table;
  } rows[] = {
      {r.master, r.master->ifindex, 1001},
      {r.slave, r.master->ifindex, 1001},
      {r.lone_slave, 0, 0},
      {r.plain, 0, 0},
  };
  for (auto &row : rows) {
    KT_EXPECT_EQ(t, l3mdev_master_ifindex_rcu(row.dev), row.master);
    KT_EXPECT_EQ(t, l3mdev_fib_table_rcu(row.dev), row.table);
    KT_EXPECT_EQ(t, l3mdev_fib_table_by_index(&init_net, row.dev->ifindex), row.table);
  }
  KT_EXPECT_EQ(t, l3mdev_master_ifindex_rcu(nullptr), 0);
  KT_EXPECT_EQ(t, l3mdev_fib_table_by_index(&init_net, 0), 0u);
  KT_EXPECT_EQ(t, l3mdev_fib_table_by_index(&init_net, 99999), 0u);
  KT_EXPECT_EQ(t, l3mdev_master_upper_ifindex_by_index_rcu(&init_net, r.slave->ifindex), r.master->ifindex);
  KT_EXPECT_EQ(t, l3mdev_master_upper_ifindex_by_index_rcu(&init_net, r.plain->ifindex), 0);
  KT_EXPECT_EQ(t, l3mdev_master_upper_ifindex_by_index_rcu(&init_net, r.master->ifindex), r.master->ifindex);
  KT_EXPECT_EQ(t, l3mdev_master_upper_ifindex_by_index_rcu(&init_net, r.lone_slave->ifindex), 0);
  KT_EXPECT_EQ(t, l3mdev_master_upper_ifindex_by_index_rcu(&init_net, 99999), 0);
  // A master without operations has no table.
  r.master->l3mdev_ops = nullptr;
  KT_EXPECT_EQ(t, l3mdev_fib_table_rcu(r.slave), 0u);
  rcu_read_unlock();
  rig_free(&r);
}

void t_update_flow_and_rules(struct ktest *t) {
  struct rig r;
  if (!rig_make(t, &r)) return;
  rcu_read_lock();
  struct ipv4_flow_key fl = {};
  fl.out_ifindex = r.slave->ifindex;
  fl.in_ifindex = r.slave->ifindex;
  l3mdev_update_flow(&init_net, &fl);
  KT_EXPECT_EQ(t, fl.out_ifindex, r.master->ifindex);
  KT_EXPECT_EQ(t, fl.in_ifindex, r.slave->ifindex);  // only the output index moves
  KT_EXPECT_EQ(t, fl.flow_flags & FLOWI_FLAG_L3MDEV_SRC, FLOWI_FLAG_L3MDEV_SRC);
  struct ipv4_flow_key in_only = {};
  in_only.out_ifindex = r.plain->ifindex;
  in_only.in_ifindex = r.slave->ifindex;
  l3mdev_update_flow(&init_net, &in_only);
  KT_EXPECT_EQ(t, in_only.out_ifindex, r.plain->ifindex);
  KT_EXPECT_EQ(t, in_only.in_ifindex, r.master->ifindex);
  struct ipv4_flow_key none = {};
  none.out_ifindex = 99999;
  l3mdev_update_flow(&init_net, &none);
  KT_EXPECT_EQ(t, none.out_ifindex, 99999);
  KT_EXPECT_EQ(t, none.flow_flags, 0);
  // An IPv6 flow the same way, marked to skip the next hop's interface.
  struct flowi6 fl6 = {};
  fl6.oif = r.slave->ifindex;
  fl6.iif = r.slave->ifindex;
  l3mdev_update_flow6(&init_net, &fl6);
  KT_EXPECT_EQ(t, fl6.oif, r.master->ifindex);
  KT_EXPECT_EQ(t, fl6.iif, r.slave->ifindex);
  KT_EXPECT_EQ(t, fl6.flags, FLOWI6_FLAG_SKIP_NH_OIF);
  fl6 = {};
  fl6.oif = r.plain->ifindex;
  l3mdev_update_flow6(&init_net, &fl6);
  KT_EXPECT_EQ(t, fl6.oif, r.plain->ifindex);
  KT_EXPECT_EQ(t, fl6.flags, 0);

  // The rule match wants the master itself, never a slave's master.
  struct {
    int oif, iif, want;
    u32 table;
  } rows[] = {
      {r.slave->ifindex, 0, 0, 0},
      {r.slave->ifindex, r.master->ifindex, 1, 1001},
      {r.master->ifindex, 0, 1, 1001},
      {0, r.plain->ifindex, 0, 0},
  };
  for (auto &row : rows) {
    struct fib_rule_flow f = {row.iif, row.oif, 0, 0, 0};
    struct fib_lookup_arg arg = {};
    KT_EXPECT_EQ(t, l3mdev_rule_table_match(&init_net, &f, &arg), row.want);
    KT_EXPECT_EQ(t, arg.table, row.table);
  }
  rcu_read_unlock();
  rig_free(&r);
}

// The walk upward goes on past an upper device that is no L3 master (a
// slave under a plain device under the master) up to the first L3 master.
void t_upper_walk(struct ktest *t) {
  struct rig r;
  if (!rig_make(t, &r)) return;
  rtnl_lock();
  int err = netdev_master_upper_dev_link(r.lone_slave, r.plain, nullptr, nullptr, nullptr);
  if (!err) err = netdev_master_upper_dev_link(r.plain, r.master, nullptr, nullptr, nullptr);
  rtnl_unlock();
  if (KT_EXPECT_EQ(t, err, 0)) {
    rcu_read_lock();
    KT_EXPECT_EQ(t, l3mdev_master_upper_ifindex_by_index_rcu(&init_net, r.lone_slave->ifindex), r.master->ifindex);
    KT_EXPECT_EQ(t, l3mdev_master_upper_ifindex_by_index_rcu(&init_net, r.plain->ifindex), r.master->ifindex);
    // A slave's master is its own upper device, L3 master or not.
    KT_EXPECT_EQ(t, l3mdev_master_ifindex_rcu(r.lone_slave), r.plain->ifindex);
    KT_EXPECT_EQ(t, l3mdev_fib_table_rcu(r.lone_slave), 0u);
    rcu_read_unlock();
  }
  rtnl_lock();
  netdev_upper_dev_unlink(r.plain, r.master);
  netdev_upper_dev_unlink(r.lone_slave, r.plain);
  rtnl_unlock();
  rig_free(&r);
}

struct route_dst link_route;
struct flowi6 *asked_flow;
struct route_dst *link_scope_of(const struct net_device *, struct flowi6 *fl6) {
  asked_flow = fl6;
  return &link_route;
}
const struct l3mdev_master_ops link_ops = {table_of_master, nullptr, nullptr, link_scope_of};

// A link-scope route comes from the master (a slave's or the device itself)
// that has the slot; anything else has none.
void t_link_scope_lookup(struct ktest *t) {
  struct rig r;
  if (!rig_make(t, &r)) return;
  r.master->l3mdev_ops = &link_ops;
  r.plain->l3mdev_ops = &link_ops;  // the slot without the master flag counts for nothing
  struct {
    int oif;
    bool routed;
  } rows[] = {{r.slave->ifindex, true}, {r.master->ifindex, true}, {r.plain->ifindex, false},
              {r.lone_slave->ifindex, false}, {0, false}, {99999, false}};
  rcu_read_lock();
  for (auto &row : rows) {
    struct flowi6 fl6 = {};
    fl6.oif = row.oif;
    asked_flow = nullptr;
    struct route_dst *dst = l3mdev_link_scope_lookup(&init_net, &fl6);
    KT_EXPECT_TRUE(t, dst == (row.routed ? &link_route : nullptr));
    KT_EXPECT_TRUE(t, asked_flow == (row.routed ? &fl6 : nullptr));
  }
  // A master without the slot: none.
  r.master->l3mdev_ops = &master_ops;
  struct flowi6 fl6 = {};
  fl6.oif = r.slave->ifindex;
  KT_EXPECT_TRUE(t, l3mdev_link_scope_lookup(&init_net, &fl6) == nullptr);
  rcu_read_unlock();
  rig_free(&r);
}

int handed_over;
u16 handed_proto;
const bool both_families[] = {true, false};  // IPv6, IPv4
struct skbuff *take_output(struct net_device *, struct sock *, struct skbuff *skb, u16 proto) {
  handed_over++;
  handed_proto = proto;
  kfree_skb(skb);
  return nullptr;
}
struct skbuff *take_input(struct net_device *, struct skbuff *skb, u16 proto) {
  handed_over++;
  handed_proto = proto;
  kfree_skb(skb);
  return nullptr;
}
const struct l3mdev_master_ops output_ops = {table_of_master, take_input, take_output, nullptr};

// A packet routed through a slave is offered to its master's output hook;
// one routed through the master itself or a plain device is not.
void t_output_hand_over(struct ktest *t) {
  struct rig r;
  if (!rig_make(t, &r)) return;
  r.master->l3mdev_ops = &output_ops;
  struct {
    struct net_device *dev;
    int taken;
  } rows[] = {{r.slave, 1}, {r.master, 0}, {r.plain, 0}, {r.lone_slave, 0}};
  for (auto &row : rows) {
    for (bool v6 : both_families) {
      struct route_dst dst = {};
      dst.dev = row.dev;
      struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
      KT_ASSERT_TRUE(t, skb != nullptr);
      skb_dst_set_noref(skb, &dst);
      handed_over = 0;
      handed_proto = 0;
      struct skbuff *back = v6 ? l3mdev_ip6_out(nullptr, skb) : l3mdev_ip_out(nullptr, skb);
      KT_EXPECT_EQ(t, handed_over, row.taken);
      KT_EXPECT_EQ(t, back == nullptr, row.taken == 1);
      if (row.taken) KT_EXPECT_EQ(t, handed_proto, v6 ? ETH_P_IPV6 : ETH_P_IP);
      if (back) {
        skb_dst_drop(back);
        kfree_skb(back);
      }
    }
  }
  rig_free(&r);
}

// A received packet goes to the master of a slave, to a master itself, or
// to a device with an L3 receive handler.  Index checks for a
// master hold outside a read-side section.
void t_receive_hand_over(struct ktest *t) {
  struct rig r;
  if (!rig_make(t, &r)) return;
  r.master->l3mdev_ops = &output_ops;
  r.plain->l3mdev_ops = &output_ops;
  r.plain->priv_flags |= IFF_L3MDEV_RX_HANDLER;
  struct {
    struct net_device *dev;
    int taken_v6, taken_v4;
  } rows[] = {{r.slave, 1, 1}, {r.master, 1, 1}, {r.plain, 1, 1}, {r.lone_slave, 0, 0}};
  for (auto &row : rows) {
    for (bool v6 : both_families) {
      struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
      KT_ASSERT_TRUE(t, skb != nullptr);
      skb->dev = row.dev;
      handed_over = 0;
      rcu_read_lock();
      struct skbuff *back = v6 ? l3mdev_ip6_rcv(skb) : l3mdev_ip_rcv(skb);
      rcu_read_unlock();
      int want = v6 ? row.taken_v6 : row.taken_v4;
      KT_EXPECT_EQ(t, handed_over, want);
      KT_EXPECT_EQ(t, back == nullptr, want == 1);
      if (back) kfree_skb(back);
    }
  }
  KT_EXPECT_TRUE(t, netif_index_is_l3_master(&init_net, r.master->ifindex));
  KT_EXPECT_FALSE(t, netif_index_is_l3_master(&init_net, r.slave->ifindex));
  KT_EXPECT_FALSE(t, netif_index_is_l3_master(&init_net, 0));
  KT_EXPECT_FALSE(t, netif_index_is_l3_master(&init_net, 99999));
  r.plain->priv_flags &= ~IFF_L3MDEV_RX_HANDLER;
  rig_free(&r);
}

int lookup_a(struct net_namespace *, u32 table) { return (int)table + 1; }
int lookup_b(struct net_namespace *, u32) { return 7; }

void t_table_lookup_slot(struct ktest *t) {
  KT_EXPECT_EQ(t, l3mdev_ifindex_lookup_by_table_id(L3MDEV_TYPE_VRF, &init_net, 5), -EINVAL);
  KT_EXPECT_EQ(t, l3mdev_table_lookup_register(2, lookup_a), -EINVAL);
  KT_EXPECT_EQ(t, l3mdev_table_lookup_register(L3MDEV_TYPE_VRF, lookup_a), 0);
  KT_EXPECT_EQ(t, l3mdev_table_lookup_register(L3MDEV_TYPE_VRF, lookup_b), -EBUSY);
  l3mdev_table_lookup_unregister(L3MDEV_TYPE_VRF, lookup_b);  // not the registered one
  KT_EXPECT_EQ(t, l3mdev_ifindex_lookup_by_table_id(L3MDEV_TYPE_VRF, &init_net, 5), 6);
  KT_EXPECT_EQ(t, l3mdev_ifindex_lookup_by_table_id(2, &init_net, 5), -EINVAL);
  l3mdev_table_lookup_unregister(L3MDEV_TYPE_VRF, lookup_a);
  KT_EXPECT_EQ(t, l3mdev_ifindex_lookup_by_table_id(L3MDEV_TYPE_VRF, &init_net, 5), -EINVAL);
}

const struct ktest_case l3mdev_cases[] = {
    KTEST_CASE(t_masters_and_tables),
    KTEST_CASE(t_update_flow_and_rules),
    KTEST_CASE(t_upper_walk),
    KTEST_CASE(t_link_scope_lookup),
    KTEST_CASE(t_output_hand_over),
    KTEST_CASE(t_receive_hand_over),
    KTEST_CASE(t_table_lookup_slot),
};
KTEST_SUITE(l3mdev, l3mdev_cases);

} // namespace
