// Bridge ports and the forwarding database: the refusals of attaching, port
// numbers and the bridge address taken from the ports, learning and where
// frames then go (one port, flooding, the host), ageing, local and static
// entries and the user's requests.
#include "br_fixture.h"
#include "net/ethtool.h"
#include "net/net_namespace.h"
#include "net/netfilter.h"
#include "net/rtnetlink.h"
#include "net/route.h"
#include "net/rtnl_bridge.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"
#include "net/bridge.h"

namespace {

using br_test::rig;

const u8 HOST_A[ETH_ALEN] = {0x02, 0xaa, 0, 0, 0, 1};
const u8 HOST_B[ETH_ALEN] = {0x02, 0xbb, 0, 0, 0, 2};
const u8 BCAST[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr u16 TEST_TYPE = 0x88b5;  // a local experimental type nobody receives

struct br_port *dst_of(struct rig *r, const u8 *addr) {
  struct br_fdb_entry *f = br_fdb_lookup(r->br, addr, 0);
  return f ? f->dst : nullptr;
}

void t_attach_refusals(struct ktest *t) {
  struct rig r, other;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brt0", 1, false));
  KT_ASSERT_TRUE(t, br_test::rig_make(&other, "brt1", 0, false));
  struct net_device *dev = dev_test::tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct extack_case {
    u8 addr0;
    u8 addr5;
    int err;
  };
  // A zero and a multicast address are refused; a good one is taken.
  static const extack_case rows[] = {{0x00, 0x00, -EINVAL}, {0x01, 0x05, -EINVAL}, {0x02, 0x07, 0}};
  for (const auto &row : rows) {
    u8 mac[ETH_ALEN] = {row.addr0, 0, 0, 0, 0, row.addr5};
    memcpy(dev->address, mac, ETH_ALEN);
    rtnl_lock();
    KT_EXPECT_EQ(t, br_port_attach(other.br, dev, nullptr), row.err);
    rtnl_unlock();
  }
  struct netlink_extended_ack ack = {};
  rtnl_lock();
  // Already enslaved to another bridge; and a bridge into a bridge.
  KT_EXPECT_EQ(t, br_port_attach(r.br, dev, nullptr), -EBUSY);
  KT_EXPECT_EQ(t, br_port_attach(r.br, other.br_dev, &ack), -ELOOP);
  KT_EXPECT_STREQ(t, ack.msg, "Can not enslave a bridge to a bridge");
  KT_EXPECT_EQ(t, br_port_detach(r.br, dev), -EINVAL);
  KT_EXPECT_EQ(t, br_port_detach(other.br, dev), 0);
  rtnl_unlock();
  dev_test::tst_destroy(dev);
  br_test::rig_destroy(&other);
  br_test::rig_destroy(&r);
}

// Port numbers from the lowest free one; the bridge address is the lowest
// port address until the user sets one; the MTU follows the ports.
void t_ports_and_address(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brt0", 3, false));
  u8 mac[ETH_ALEN];
  br_test::port_mac(mac, 1);
  KT_EXPECT_MEMEQ(t, r.br_dev->address, mac, ETH_ALEN);
  KT_EXPECT_EQ(t, br_test::rig_port(&r, 1)->port_no, 2);
  rtnl_lock();
  KT_EXPECT_EQ(t, br_port_detach(r.br, r.port_dev[0]), 0);
  br_test::port_mac(mac, 2);
  KT_EXPECT_MEMEQ(t, r.br_dev->address, mac, ETH_ALEN);
  KT_EXPECT_MEMEQ(t, r.br->bridge_id.addr, mac, ETH_ALEN);
  // The old address left the database with its port, the new one is local.
  KT_EXPECT_TRUE(t, br_fdb_lookup(r.br, r.port_dev[0]->address, 0) == nullptr);
  KT_EXPECT_TRUE(t, br_fdb_lookup(r.br, mac, 0) != nullptr);
  KT_EXPECT_EQ(t, br_port_attach(r.br, r.port_dev[0], nullptr), 0);
  KT_EXPECT_EQ(t, br_test::rig_port(&r, 0)->port_no, 1);
  dev_set_mtu(r.port_dev[2], 1400);
  KT_EXPECT_EQ(t, r.br_dev->mtu, 1400u);
  for (unsigned int i = 0; i < 3; i++) KT_EXPECT_EQ(t, br_port_detach(r.br, r.port_dev[i]), 0);
  u8 zero[ETH_ALEN] = {};
  KT_EXPECT_MEMEQ(t, r.br_dev->address, zero, ETH_ALEN);
  KT_EXPECT_EQ(t, r.br_dev->mtu, 1500u);
  // An address the user sets stays; so does an MTU the user sets.
  struct sockaddr_hw sa = {ARPHRD_ETHER, {0x02, 0x55, 0, 0, 0, 0x55}};
  KT_EXPECT_EQ(t, dev_set_mac_address(r.br_dev, &sa, nullptr), 0);
  KT_EXPECT_EQ(t, dev_set_mtu(r.br_dev, 1300), 0);
  KT_EXPECT_EQ(t, br_port_attach(r.br, r.port_dev[0], nullptr), 0);
  KT_EXPECT_MEMEQ(t, r.br_dev->address, sa.sa_data, ETH_ALEN);
  KT_EXPECT_MEMEQ(t, r.br->bridge_id.addr, sa.sa_data, ETH_ALEN);
  KT_EXPECT_EQ(t, r.br_dev->mtu, 1300u);
  // The bridge's own address is a local entry without port.
  struct br_fdb_entry *f = br_fdb_lookup(r.br, (const u8 *)sa.sa_data, 0);
  KT_EXPECT_TRUE(t, f && !f->dst && (f->flags & BR_FDB_LOCAL));
  rtnl_unlock();
  br_test::rig_destroy(&r);
}

void t_delete_by_name(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brt0", 1, true));
  rtnl_lock();
  KT_EXPECT_EQ(t, br_bridge_delete_by_name(&init_net, "brt-none"), -ENXIO);
  KT_EXPECT_EQ(t, br_bridge_delete_by_name(&init_net, r.port_dev[0]->name), -EPERM);
  KT_EXPECT_EQ(t, br_bridge_delete_by_name(&init_net, "brt0"), -EBUSY);
  dev_close(r.br_dev);
  dev_test::tst(r.port_dev[0])->skip_chatter_of = nullptr;  // the bridge device goes now
  KT_EXPECT_EQ(t, br_bridge_delete_by_name(&init_net, "brt0"), 0);
  // The port is free again.
  KT_EXPECT_TRUE(t, br_port_of(r.port_dev[0]) == nullptr);
  KT_EXPECT_TRUE(t, netdev_master_upper_dev_get(r.port_dev[0]) == nullptr);
  rtnl_unlock();
  r.br_dev = nullptr;
  br_test::rig_destroy(&r);
}

// A reply to a learned address leaves by one port; unknown and broadcast
// destinations are flooded; an address seen elsewhere moves.
void t_learning_and_flooding(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brt0", 3, true));
  KT_ASSERT_EQ(t, br_test::rig_port(&r, 0)->state, BR_STATE_FORWARDING);
  unsigned int s0 = br_test::rig_sent(&r, 0), s1 = br_test::rig_sent(&r, 1), s2 = br_test::rig_sent(&r, 2);
  br_test::rig_receive(&r, 0, HOST_B, HOST_A, TEST_TYPE, 46);
  KT_EXPECT_EQ(t, br_test::rig_sent(&r, 0), s0);
  KT_EXPECT_EQ(t, br_test::rig_sent(&r, 1), s1 + 1);
  KT_EXPECT_EQ(t, br_test::rig_sent(&r, 2), s2 + 1);
  KT_EXPECT_TRUE(t, dst_of(&r, HOST_A) == br_test::rig_port(&r, 0));
  br_test::rig_receive(&r, 1, HOST_A, HOST_B, TEST_TYPE, 46);
  KT_EXPECT_EQ(t, br_test::rig_sent(&r, 0), s0 + 1);
  KT_EXPECT_EQ(t, br_test::rig_sent(&r, 2), s2 + 1);
  KT_EXPECT_MEMEQ(t, dev_test::tst(r.port_dev[0])->last_head, HOST_A, ETH_ALEN);
  // Broadcast: every other port and the host.
  u64 host_rx = r.br->stats->rx_packets;
  br_test::rig_receive(&r, 2, BCAST, HOST_A, TEST_TYPE, 46);
  KT_EXPECT_EQ(t, br_test::rig_sent(&r, 0), s0 + 2);
  KT_EXPECT_EQ(t, br_test::rig_sent(&r, 1), s1 + 2);
  KT_EXPECT_EQ(t, r.br->stats->rx_packets, host_rx + 1);
  KT_EXPECT_TRUE(t, dst_of(&r, HOST_A) == br_test::rig_port(&r, 2));
  // Frames with a multicast or zero source are dropped before learning.
  const u8 zero[ETH_ALEN] = {};
  br_test::rig_receive(&r, 0, HOST_B, zero, TEST_TYPE, 46);
  br_test::rig_receive(&r, 0, HOST_B, BCAST, TEST_TYPE, 46);
  KT_EXPECT_EQ(t, br_test::rig_sent(&r, 1), s1 + 2);
  KT_EXPECT_TRUE(t, br_fdb_lookup(r.br, zero, 0) == nullptr);
  br_test::rig_destroy(&r);
}

// The forward path through the bridge: a hop of the bridge to the port
// behind the destination, then that port; no path to an address the
// database does not place behind a port. With VLAN filtering the hop
// carries the PVID, tagged on entry and untagged by the port: kept as is.
void t_forward_path(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brt4", 2, true));
  br_test::rig_receive(&r, 1, HOST_A, HOST_B, TEST_TYPE, 46);
  struct net_device_path_stack stack;
  KT_EXPECT_EQ(t, dev_fill_forward_path(r.br_dev, HOST_B, &stack), 0);
  KT_ASSERT_EQ(t, stack.num_paths, 2);
  KT_EXPECT_EQ(t, stack.path[0].type, DEV_PATH_BRIDGE);
  KT_EXPECT_TRUE(t, stack.path[0].dev == r.br_dev);
  KT_EXPECT_EQ(t, stack.path[0].data[0], (unsigned long)BR_PATH_VLAN_KEEP);
  KT_EXPECT_EQ(t, stack.path[1].type, (int)DEV_PATH_ETHERNET);
  KT_EXPECT_TRUE(t, stack.path[1].dev == r.port_dev[1]);
  // Unknown, and a local entry of the bridge itself (no port).
  KT_EXPECT_EQ(t, dev_fill_forward_path(r.br_dev, HOST_A, &stack), -1);
  const u8 own[ETH_ALEN] = {0x02, 0xcc, 0, 0, 0, 3};
  KT_ASSERT_EQ(t, br_fdb_add_local(r.br, nullptr, own, 0), 0);
  KT_EXPECT_EQ(t, dev_fill_forward_path(r.br_dev, own, &stack), -1);

  rtnl_lock();
  int err = vlan_set_filtering(r.br, 1);
  rtnl_unlock();
  KT_ASSERT_EQ(t, err, 0);
  br_test::rig_receive(&r, 1, HOST_A, HOST_B, TEST_TYPE, 46);
  KT_EXPECT_EQ(t, dev_fill_forward_path(r.br_dev, HOST_B, &stack), 0);
  KT_ASSERT_EQ(t, stack.num_paths, 2);
  KT_EXPECT_EQ(t, stack.path[0].data[0], (unsigned long)BR_PATH_VLAN_KEEP);
  KT_EXPECT_EQ(t, stack.path[0].data[1], 1ul);
  KT_EXPECT_TRUE(t, stack.path[1].dev == r.port_dev[1]);
  // Port 1 leaves VLAN 1: no path through it.
  rtnl_lock();
  vlan_port_delete(br_test::rig_port(&r, 1), 1);
  rtnl_unlock();
  KT_EXPECT_EQ(t, dev_fill_forward_path(r.br_dev, HOST_B, &stack), -1);
  br_test::rig_destroy(&r);
}

// Local entries: frames to a port's address go to the host only; a frame
// from such an address changes nothing; with ageing time 0 nothing is learned.
void t_local_entries(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brt0", 2, true));
  struct br_fdb_entry *f = br_fdb_lookup(r.br, r.port_dev[1]->address, 0);
  KT_ASSERT_TRUE(t, f != nullptr);
  KT_EXPECT_EQ(t, f->flags & (BR_FDB_LOCAL | BR_FDB_STATIC), BR_FDB_LOCAL | BR_FDB_STATIC);
  unsigned int s1 = br_test::rig_sent(&r, 1);
  u64 host_rx = r.br->stats->rx_packets;
  br_test::rig_receive(&r, 0, r.port_dev[1]->address, HOST_A, TEST_TYPE, 46);
  KT_EXPECT_EQ(t, br_test::rig_sent(&r, 1), s1);
  KT_EXPECT_EQ(t, r.br->stats->rx_packets, host_rx + 1);
  br_test::rig_receive(&r, 1, HOST_A, r.port_dev[0]->address, TEST_TYPE, 46);
  KT_EXPECT_TRUE(t, dst_of(&r, r.port_dev[0]->address) == br_test::rig_port(&r, 0));
  // With ageing time 0 nothing is learned, so replies are flooded.
  br_stp_ageing_time_set(r.br, 0);
  br_test::rig_receive(&r, 1, HOST_A, HOST_B, TEST_TYPE, 46);
  KT_EXPECT_TRUE(t, br_fdb_lookup(r.br, HOST_B, 0) == nullptr);
  s1 = br_test::rig_sent(&r, 1);
  br_test::rig_receive(&r, 0, HOST_B, HOST_A, TEST_TYPE, 46);
  KT_EXPECT_EQ(t, br_test::rig_sent(&r, 1), s1 + 1);
  br_test::rig_destroy(&r);
}

int user_add(struct net_device *dev, const u8 *addr, u16 state, u16 nlflags) {
  struct fdb_msg ndm = {};
  ndm.family = PF_BRIDGE;
  ndm.state = state;
  struct nlattr *tb[FDB_ATTR_MAX + 1] = {};
  rtnl_lock();
  int err = br_fdb_user_add(&ndm, tb, dev, addr, 0, nlflags, nullptr);
  rtnl_unlock();
  return err;
}

int user_del(struct net_device *dev, const u8 *addr) {
  struct fdb_msg ndm = {};
  struct nlattr *tb[FDB_ATTR_MAX + 1] = {};
  rtnl_lock();
  int err = br_fdb_user_del(&ndm, tb, dev, addr, 0);
  rtnl_unlock();
  return err;
}

// The user's entries: state checks, static entries on a port that does
// not forward, what survives ageing and flushing, and deletion.
void t_static_entries(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brt0", 2, false));  // ports stay disabled
  constexpr u16 NEW = NLM_F_CREATE;
  struct row {
    int dev;  // port index, or -1 for the bridge
    const u8 *addr;
    u16 state;
    u16 flags;
    int err;
  };
  const row rows[] = {
      {0, HOST_A, 0x04, NEW, -EINVAL},             // stale only: invalid state
      {0, HOST_A, 0x02, NEW, -EPERM},              // dynamic on a port that does not learn
      {0, HOST_A, 0x40, 0, -ENOENT},               // no create flag
      {0, HOST_A, 0x40, NEW, 0},                   // static: taken
      {0, HOST_A, 0x40, NEW | NLM_F_EXCL, -EEXIST},
      {-1, HOST_B, 0x40, NEW, -EINVAL},            // on the bridge it must be permanent
      {-1, HOST_B, 0x80, NEW, 0},
  };
  for (const row &w : rows) {
    struct net_device *dev = w.dev < 0 ? r.br_dev : r.port_dev[w.dev];
    KT_EXPECT_EQ(t, user_add(dev, w.addr, w.state, w.flags), w.err);
  }
  struct br_fdb_entry *a = br_fdb_lookup(r.br, HOST_A, 0);
  KT_ASSERT_TRUE(t, a != nullptr);
  KT_EXPECT_TRUE(t, a->dst == br_test::rig_port(&r, 0));
  KT_EXPECT_EQ(t, a->flags & (BR_FDB_STATIC | BR_FDB_LOCAL | BR_FDB_ADDED_BY_USER), BR_FDB_STATIC | BR_FDB_ADDED_BY_USER);
  KT_EXPECT_TRUE(t, br_fdb_lookup(r.br, HOST_B, 0)->dst == nullptr);

  // A learned entry next to them.
  rtnl_lock();
  dev_open(r.br_dev, nullptr);
  rtnl_unlock();
  const u8 HOST_C[ETH_ALEN] = {0x02, 0xcc, 0, 0, 0, 3};
  br_test::rig_receive(&r, 1, HOST_A, HOST_C, TEST_TYPE, 46);
  struct br_fdb_entry *c = br_fdb_lookup(r.br, HOST_C, 0);
  KT_ASSERT_TRUE(t, c != nullptr);
  KT_EXPECT_EQ(t, br_fdb_expired(r.br, c), false);
  // Everything last seen long ago: ageing removes only the learned entry.
  a->updated -= r.br->ageing_time + 1;
  c->updated -= r.br->ageing_time + 1;
  KT_EXPECT_EQ(t, br_fdb_expired(r.br, a), false);
  KT_EXPECT_EQ(t, br_fdb_expired(r.br, c), true);
  br_fdb_gc(&r.br->ageing_work.work);
  KT_EXPECT_TRUE(t, br_fdb_lookup(r.br, HOST_C, 0) == nullptr);
  KT_EXPECT_TRUE(t, br_fdb_lookup(r.br, HOST_A, 0) != nullptr);
  br_test::rig_receive(&r, 1, HOST_A, HOST_C, TEST_TYPE, 46);
  br_fdb_flush_dynamic(r.br);
  KT_EXPECT_TRUE(t, br_fdb_lookup(r.br, HOST_C, 0) == nullptr);
  KT_EXPECT_TRUE(t, br_fdb_lookup(r.br, HOST_A, 0) != nullptr);
  // Learning moves an entry that is not sticky, static or not.
  br_test::rig_receive(&r, 1, HOST_B, HOST_A, TEST_TYPE, 46);
  KT_EXPECT_TRUE(t, dst_of(&r, HOST_A) == br_test::rig_port(&r, 1));

  // Deleting through the wrong port fails; through the right one it works.
  // The request without a VLAN also made the copy in the default VLAN 1,
  // which learning in VLAN 0 left on port 0: that one goes first.
  KT_EXPECT_EQ(t, user_del(r.port_dev[0], HOST_A), 0);
  KT_EXPECT_EQ(t, user_del(r.port_dev[0], HOST_A), -ENOENT);
  KT_EXPECT_EQ(t, user_del(r.port_dev[1], HOST_A), 0);
  KT_EXPECT_EQ(t, user_del(r.br_dev, HOST_B), 0);
  KT_EXPECT_EQ(t, user_del(r.br_dev, HOST_B), -ENOENT);
  br_test::rig_destroy(&r);
}

// Port speeds as a driver reports them, by the last byte of the address.
const u32 SPEEDS[] = {SPEED_UNKNOWN, 10, 100, 1000, 10000, 2500};

int speed_settings(struct net_device *dev, struct link_settings_record *ls) {
  ls->base.speed = SPEEDS[dev->address[5] % (sizeof(SPEEDS) / sizeof(SPEEDS[0]))];
  ls->base.duplex = DUPLEX_FULL;
  return 0;
}

const struct ethtool_ops speed_ops = {.get_link_ksettings = speed_settings};

// A port's default cost follows its speed, names decide for other speeds;
// the bridge reports the fastest usable port and its driver strings.
void t_link_speed_and_cost(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brt0", 0, true));
  const struct {
    u8 index;
    u32 cost;
  } rows[] = {{1, 100}, {2, 19}, {3, 4}, {4, 2}, {5, 100}, {0, 100}};
  struct net_device *devs[6] = {};
  for (unsigned int i = 0; i < 6; i++) {
    devs[i] = dev_test::tst_create();
    KT_ASSERT_TRUE(t, devs[i] != nullptr);
    br_test::port_mac(devs[i]->address, 0);
    devs[i]->address[5] = rows[i].index;
    devs[i]->ethtool_ops = &speed_ops;
    dev_test::tst_open(devs[i]);
    rtnl_lock();
    KT_EXPECT_EQ(t, br_port_attach(r.br, devs[i], nullptr), 0);
    struct br_port *p = br_port_of(devs[i]);
    KT_EXPECT_TRUE(t, p != nullptr);
    if (p) KT_EXPECT_EQ(t, p->path_cost, rows[i].cost);
    rtnl_unlock();
  }
  struct link_settings_record ls;
  rtnl_lock();
  KT_EXPECT_EQ(t, __ethtool_get_link_ksettings(r.br_dev, &ls), 0);
  KT_EXPECT_EQ(t, ls.base.speed, 10000u);
  KT_EXPECT_EQ(t, ls.base.duplex, DUPLEX_UNKNOWN);
  KT_EXPECT_EQ(t, ls.base.port, PORT_OTHER);
  // A port that is down does not count.
  dev_close(devs[3]);
  KT_EXPECT_EQ(t, __ethtool_get_link_ksettings(r.br_dev, &ls), 0);
  KT_EXPECT_EQ(t, ls.base.speed, 2500u);
  for (unsigned int i = 0; i < 6; i++) KT_EXPECT_EQ(t, br_port_detach(r.br, devs[i]), 0);
  KT_EXPECT_EQ(t, __ethtool_get_link_ksettings(r.br_dev, &ls), 0);
  KT_EXPECT_EQ(t, ls.base.speed, SPEED_UNKNOWN);
  rtnl_unlock();
  struct driver_info_record info = {};
  r.br_dev->ethtool_ops->get_drvinfo(r.br_dev, &info);
  KT_EXPECT_STREQ(t, info.driver, "bridge");
  KT_EXPECT_STREQ(t, info.version, "2.3");
  KT_EXPECT_STREQ(t, info.fw_version, "N/A");
  KT_EXPECT_STREQ(t, info.bus_info, "N/A");
  for (unsigned int i = 0; i < 6; i++) dev_test::tst_destroy(devs[i]);
  br_test::rig_destroy(&r);
}

// Head room: a port that needs more raises the bridge and every port; a
// placeholder value set from outside is no need; a port whose need was the
// bridge's takes it down with it when it leaves, and is reset itself.
struct headroom_seen {
  struct net_device *dev;
  int last;  // -2: never told
};
headroom_seen hr_seen[3];
struct netdev_driver_ops hr_ops;

void hr_record(struct net_device *dev, int room) {
  for (auto &s : hr_seen)
    if (s.dev == dev) s.last = room;
}

void t_headroom(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brt0", 0, false));
  hr_ops = dev_test::tst_ops;
  hr_ops.ndo_set_rx_headroom = hr_record;
  struct net_device *d[3];
  static const unsigned int need[3] = {0, 32, 64};
  for (unsigned int i = 0; i < 3; i++) {
    d[i] = dev_test::tst_create();
    KT_ASSERT_TRUE(t, d[i] != nullptr);
    br_test::port_mac(d[i]->address, i + 1);
    d[i]->driver_ops = &hr_ops;
    d[i]->needed_headroom = (u16)need[i];
    hr_seen[i] = {d[i], -2};
  }
  // The third device's 64 is only a value set from outside.
  d[2]->priv_flags |= IFF_PHONY_HEADROOM;
  struct step {
    bool attach;
    unsigned int dev;
    unsigned int bridge_room;
    int told[3];  // what each device was last told
  };
  static const step steps[] = {
      {true, 0, 0, {0, -2, -2}},
      {true, 1, 32, {32, 32, -2}},
      {true, 2, 32, {32, 32, 32}},
      {false, 1, 0, {0, -1, 0}},
      {false, 2, 0, {0, -1, -1}},
      {false, 0, 0, {-1, -1, -1}},
  };
  rtnl_lock();
  for (const auto &s : steps) {
    int err = s.attach ? br_port_attach(r.br, d[s.dev], nullptr) : br_port_detach(r.br, d[s.dev]);
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, (unsigned int)r.br_dev->needed_headroom, s.bridge_room);
    for (unsigned int i = 0; i < 3; i++) KT_EXPECT_EQ(t, hr_seen[i].last, s.told[i]);
  }
  rtnl_unlock();
  for (auto *dev : d) dev_test::tst_destroy(dev);
  for (auto &s : hr_seen) s.dev = nullptr;
  br_test::rig_destroy(&r);
}

// A device refused at the last steps of attaching (its VLAN filter takes no
// VLAN) leaves as it came: no promiscuity or all-multicast count, not a
// port, no head room of the bridge; the one automatic port there was is
// non-promiscuous again under VLAN filtering.
int refuse_vid(struct net_device *, __be16, u16) { return -EIO; }
struct netdev_driver_ops refuse_vid_ops;

void t_refused_attach(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brt0", 1, false));
  r.port_dev[0]->priv_flags |= IFF_UNICAST_FLT;
  rtnl_lock();
  KT_EXPECT_EQ(t, vlan_set_filtering(r.br, 1), 0);
  rtnl_unlock();
  KT_ASSERT_EQ(t, r.port_dev[0]->promiscuity, 0u);
  refuse_vid_ops = dev_test::tst_ops;
  refuse_vid_ops.ndo_vlan_rx_add_vid = refuse_vid;
  struct net_device *dev = dev_test::tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  br_test::port_mac(dev->address, 2);
  dev->driver_ops = &refuse_vid_ops;
  dev->features |= NETIF_F_HW_VLAN_CTAG_FILTER;
  dev->needed_headroom = 16;
  rtnl_lock();
  KT_EXPECT_EQ(t, br_port_attach(r.br, dev, nullptr), -EIO);
  KT_EXPECT_EQ(t, dev->promiscuity, 0u);
  KT_EXPECT_EQ(t, dev->allmulti, 0u);
  KT_EXPECT_TRUE(t, br_port_of(dev) == nullptr);
  KT_EXPECT_TRUE(t, netdev_master_upper_dev_get(dev) == nullptr);
  KT_EXPECT_EQ(t, (unsigned int)r.br_dev->needed_headroom, 0u);
  KT_EXPECT_EQ(t, r.port_dev[0]->promiscuity, 0u);
  KT_EXPECT_EQ(t, r.br->auto_port_count, 1u);
  rtnl_unlock();
  dev_test::tst_destroy(dev);
  br_test::rig_destroy(&r);
}

// br_port_flag_is_set: for modules too; only a port's own bits.
void t_port_flag_is_set(struct ktest *t) {
  bool exported = false;
  for (const struct kernel_symbol *s = __start___ksymtab; s < __stop___ksymtab; s++)
    if (kernel_symbol_value(s) == (unsigned long)&br_port_flag_is_set) exported = true;
  KT_EXPECT_TRUE(t, exported);
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brt0", 1, false));
  KT_EXPECT_TRUE(t, br_port_flag_is_set(r.port_dev[0], BR_LEARNING | BR_ISOLATED));
  KT_EXPECT_FALSE(t, br_port_flag_is_set(r.port_dev[0], BR_ISOLATED));
  KT_EXPECT_FALSE(t, br_port_flag_is_set(r.br_dev, ~0ul));
  br_test::rig_destroy(&r);
}

// A bridge netfilter glue's transmit hook sees the host's frames first: one
// it takes is neither counted nor flooded; without a glue it is flooded.
// Frames the bridge device's own stack sends meanwhile (timer-chosen
// reports and solicitations, which the ports drop uncounted) are taken too
// but not counted.
unsigned int glue_taken;
int glue_take(struct skbuff *skb) {
  if (skb->protocol == __builtin_bswap16(TEST_TYPE)) glue_taken++;
  kfree_skb(skb);
  return 1;
}
const struct nf_br_glue_ops take_all_glue = {.br_dev_xmit_hook = glue_take};

void host_broadcast(struct rig *r) {
  struct skbuff *skb = alloc_skb(64 + 32, GFP_KERNEL);
  if (!skb) return;
  skb_reserve(skb, 16);
  u8 *h = (u8 *)skb_put(skb, 64);
  memset(h, 0, 64);
  memcpy(h, BCAST, ETH_ALEN);
  memcpy(h + ETH_ALEN, r->br_dev->address, ETH_ALEN);
  h[12] = TEST_TYPE >> 8;
  h[13] = TEST_TYPE & 0xff;
  skb->dev = r->br_dev;
  skb->protocol = __builtin_bswap16(TEST_TYPE);
  local_bh_disable();
  dev_queue_xmit(skb);
  local_bh_enable();
}

void t_glue_xmit_hook(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brt0", 2, true));
  KT_ASSERT_EQ(t, br_test::rig_port(&r, 0)->state, BR_STATE_FORWARDING);
  // The bridge device's counter also counts its stack's own sends; those
  // come from timers and work items, which wait while bottom halves (and
  // so preemption) are held off from the first reading to the last.
  local_bh_disable();
  unsigned int s0 = br_test::rig_sent(&r, 0), s1 = br_test::rig_sent(&r, 1);
  u64 tx = r.br->stats->tx_packets;
  glue_taken = 0;
  WRITE_ONCE(nf_br_ops, (const void *)&take_all_glue);
  host_broadcast(&r);
  WRITE_ONCE(nf_br_ops, (const void *)nullptr);
  unsigned int taken = glue_taken, a0 = br_test::rig_sent(&r, 0), a1 = br_test::rig_sent(&r, 1);
  u64 tx_taken = r.br->stats->tx_packets;
  host_broadcast(&r);
  unsigned int taken2 = glue_taken, b0 = br_test::rig_sent(&r, 0), b1 = br_test::rig_sent(&r, 1);
  u64 tx_flooded = r.br->stats->tx_packets;
  local_bh_enable();
  KT_EXPECT_EQ(t, taken, 1u);
  KT_EXPECT_EQ(t, a0, s0);
  KT_EXPECT_EQ(t, a1, s1);
  KT_EXPECT_EQ(t, tx_taken, tx);
  KT_EXPECT_EQ(t, taken2, 1u);
  KT_EXPECT_EQ(t, b0, s0 + 1);
  KT_EXPECT_EQ(t, b1, s1 + 1);
  KT_EXPECT_EQ(t, tx_flooded, tx + 1);
  br_test::rig_destroy(&r);
}

// What modules may call: the forwarding database's and the bridge path's
// exported operations.
void t_exports(struct ktest *t) {
  const unsigned long want[] = {
      (unsigned long)&br_fdb_find_port,       (unsigned long)&br_fdb_clear_offload,
      (unsigned long)&br_handle_frame_finish, (unsigned long)&br_forward,
      (unsigned long)&br_forward_finish,      (unsigned long)&br_dev_queue_push_xmit,
  };
  for (unsigned long w : want) {
    bool exported = false;
    for (const struct kernel_symbol *s = __start___ksymtab; s < __stop___ksymtab; s++)
      if (kernel_symbol_value(s) == w) exported = true;
    KT_EXPECT_TRUE(t, exported);
  }
}

// The extended attributes of a request: activity notify = value.
struct notify_attrs {
  struct nlattr nest;
  struct nlattr notify;
  u8 value;
  u8 pad[3];
};

int user_add_ext(struct net_device *dev, const u8 *addr, u16 state, u8 ntf, int notify, struct netlink_extended_ack *ack) {
  struct fdb_msg ndm = {};
  ndm.family = PF_BRIDGE;
  ndm.state = state;
  ndm.flags = ntf;
  struct nlattr *tb[FDB_ATTR_MAX + 1] = {};
  struct notify_attrs na = {};
  if (notify >= 0) {
    na.nest.len = sizeof(na.nest) + sizeof(na.notify) + 1;
    na.nest.type = 14 | NLA_F_NESTED;
    na.notify.len = sizeof(na.notify) + 1;
    na.notify.type = 1;
    na.value = (u8)notify;
    tb[14] = &na.nest;
  }
  rtnl_lock();
  int err = br_fdb_user_add(&ndm, tb, dev, addr, 0, NLM_F_CREATE, ack);
  rtnl_unlock();
  return err;
}

// Entries of an external learner: towards the bridge only permanent ones,
// with the reason in the acknowledgement; software learning elsewhere
// takes one over and it loses the external mark.
void t_ext_learned_entries(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brt0", 2, true));
  struct netlink_extended_ack ack = {};
  KT_EXPECT_EQ(t, user_add_ext(r.br_dev, HOST_A, 0x40, 0x10, -1, &ack), -EINVAL);
  KT_EXPECT_STREQ(t, ack.msg, "bridge: FDB entry towards bridge must be permanent");
  KT_EXPECT_TRUE(t, br_fdb_lookup(r.br, HOST_A, 0) == nullptr);
  KT_EXPECT_EQ(t, user_add_ext(r.port_dev[0], HOST_A, 0x40, 0x10, -1, nullptr), 0);
  struct br_fdb_entry *f = br_fdb_lookup(r.br, HOST_A, 0);
  KT_ASSERT_TRUE(t, f != nullptr);
  KT_EXPECT_EQ(t, f->flags & (BR_FDB_ADDED_BY_EXT_LEARN | BR_FDB_ADDED_BY_USER | BR_FDB_LOCAL),
               BR_FDB_ADDED_BY_EXT_LEARN | BR_FDB_ADDED_BY_USER);
  // Never aged.
  f->updated -= r.br->ageing_time + 1;
  br_fdb_gc(&r.br->ageing_work.work);
  KT_ASSERT_TRUE(t, br_fdb_lookup(r.br, HOST_A, 0) == f);
  br_test::rig_receive(&r, 1, HOST_B, HOST_A, TEST_TYPE, 46);
  KT_EXPECT_TRUE(t, f->dst == br_test::rig_port(&r, 1));
  KT_EXPECT_EQ(t, f->flags & BR_FDB_ADDED_BY_EXT_LEARN, 0u);
  br_test::rig_destroy(&r);
}

// Activity notification: a static entry nobody refreshed within the hold
// time is marked idle by ageing and stays; traffic from it clears the
// mark; a dynamic entry with the same request goes at expiry.
void t_activity_notify(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brt0", 2, true));
  KT_EXPECT_EQ(t, user_add_ext(r.port_dev[0], HOST_A, 0x40, 0, 2, nullptr), -EINVAL);
  KT_EXPECT_EQ(t, user_add_ext(r.port_dev[0], HOST_A, 0x40, 0, 4, nullptr), -EINVAL);
  KT_EXPECT_EQ(t, user_add_ext(r.port_dev[0], HOST_A, 0x40, 0, 1, nullptr), 0);
  KT_EXPECT_EQ(t, user_add_ext(r.port_dev[0], HOST_B, 0x02, 0, 1, nullptr), 0);
  struct br_fdb_entry *a = br_fdb_lookup(r.br, HOST_A, 0), *b = br_fdb_lookup(r.br, HOST_B, 0);
  KT_ASSERT_TRUE(t, a != nullptr && b != nullptr);
  KT_EXPECT_EQ(t, a->flags & (BR_FDB_NOTIFY | BR_FDB_NOTIFY_INACTIVE), BR_FDB_NOTIFY);
  br_fdb_gc(&r.br->ageing_work.work);
  KT_EXPECT_EQ(t, a->flags & BR_FDB_NOTIFY_INACTIVE, 0u);
  a->updated -= r.br->ageing_time + 1;
  b->updated -= r.br->ageing_time + 1;
  br_fdb_gc(&r.br->ageing_work.work);
  KT_EXPECT_TRUE(t, br_fdb_lookup(r.br, HOST_A, 0) == a);
  KT_EXPECT_EQ(t, a->flags & BR_FDB_NOTIFY_INACTIVE, BR_FDB_NOTIFY_INACTIVE);
  KT_EXPECT_TRUE(t, br_fdb_lookup(r.br, HOST_B, 0) == nullptr);
  br_test::rig_receive(&r, 0, HOST_B, HOST_A, TEST_TYPE, 46);
  KT_EXPECT_EQ(t, a->flags & (BR_FDB_NOTIFY | BR_FDB_NOTIFY_INACTIVE), BR_FDB_NOTIFY);
  br_test::rig_destroy(&r);
}

// A pre-routing hook of a netfilter glue that attaches the bridge's
// placeholder route: the route goes before the frame reaches the host's
// stack on the bridge device, and before it is queued on a port.
struct rig *placeholder_rig;
unsigned int attach_placeholder(void *, struct skbuff *skb, const struct nf_hook_state *) {
  skb_dst_set_noref(skb, &placeholder_rig->br->fake_route);
  return NF_ACCEPT;
}
int seen_host, seen_host_routed, seen_sent, seen_sent_routed;
int host_rcv(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *, struct net_device *) {
  if (skb->pkttype != PACKET_OUTGOING) {
    seen_host++;
    if (skb_dst(skb)) seen_host_routed++;
  }
  kfree_skb(skb);
  return 0;
}
struct netdev_driver_ops route_seen_ops;
int route_seen_xmit(struct skbuff *skb, struct net_device *dev) {
  // Only the case's own frames: the stack's own reports and solicitations
  // leave the port too, at timer-chosen moments.
  const u8 *h = skb->data;
  if (skb_headlen(skb) >= ETH_HLEN && ((h[12] << 8) | h[13]) == TEST_TYPE) {
    seen_sent++;
    if (skb_dst(skb)) seen_sent_routed++;
  }
  return dev_test::tst_ops.ndo_start_xmit(skb, dev);
}

void t_placeholder_route(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brt0", 2, true));
  route_seen_ops = dev_test::tst_ops;
  route_seen_ops.ndo_start_xmit = route_seen_xmit;
  r.port_dev[1]->driver_ops = &route_seen_ops;
  // The device keeps a frame's route to its driver.
  r.port_dev[1]->priv_flags &= ~IFF_XMIT_DST_RELEASE;
  br_test::rig_receive(&r, 1, HOST_A, HOST_B, TEST_TYPE, 46);  // HOST_B behind port 1
  placeholder_rig = &r;
  struct nf_hook_ops ops = {};
  ops.hook = attach_placeholder;
  ops.pf = NFPROTO_BRIDGE;
  ops.hooknum = NF_INET_PRE_ROUTING;
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, &ops, 1), 0);
  struct rx_protocol_handler pt = {};
  pt.proto_type = __builtin_bswap16(TEST_TYPE);
  pt.bound_dev = r.br_dev;
  pt.receive_fn = host_rcv;
  dev_add_pack(&pt);
  seen_host = seen_host_routed = seen_sent = seen_sent_routed = 0;
  // To the bridge's own address (port 0's), then to HOST_B.
  br_test::rig_receive(&r, 1, r.br_dev->address, HOST_A, TEST_TYPE, 46);
  br_test::rig_receive(&r, 0, HOST_B, HOST_A, TEST_TYPE, 46);
  dev_remove_pack(&pt);
  nf_unregister_net_hooks(&init_net, &ops, 1);
  KT_EXPECT_EQ(t, seen_host, 1);
  KT_EXPECT_EQ(t, seen_host_routed, 0);
  KT_EXPECT_EQ(t, seen_sent, 1);
  KT_EXPECT_EQ(t, seen_sent_routed, 0);
  r.port_dev[1]->driver_ops = &dev_test::tst_ops;
  r.port_dev[1]->priv_flags |= IFF_XMIT_DST_RELEASE;
  br_test::rig_destroy(&r);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_attach_refusals),
    KTEST_CASE(t_ports_and_address),
    KTEST_CASE(t_delete_by_name),
    KTEST_CASE(t_learning_and_flooding),
    KTEST_CASE(t_local_entries),
    KTEST_CASE(t_static_entries),
    KTEST_CASE(t_link_speed_and_cost),
    KTEST_CASE(t_forward_path),
    KTEST_CASE(t_headroom),
    KTEST_CASE(t_refused_attach),
    KTEST_CASE(t_port_flag_is_set),
    KTEST_CASE(t_glue_xmit_hook),
    KTEST_CASE(t_exports),
    KTEST_CASE(t_ext_learned_entries),
    KTEST_CASE(t_activity_notify),
    KTEST_CASE(t_placeholder_route),
};

} // namespace

KTEST_SUITE(br_fdb, cases);
