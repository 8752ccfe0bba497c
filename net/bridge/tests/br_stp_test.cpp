// The spanning tree over "tst%d" ports: states without and with the
// protocol, the configuration BPDU as sent, root and designated selection
// from received BPDUs, BPDUs that are ignored, guard and filter ports, the
// setters' ranges, and carrier following the forwarding ports.
#include "../../core/net_ns_internal.h"
#include "br_fixture.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "nolvo/sched/task.h"
#include "nolvo/user_namespace.h"
#include "nolvo/bottom_half.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

using br_test::rig;

const u8 STP_GROUP[ETH_ALEN] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x00};
const u8 PEER_MAC[ETH_ALEN] = {0x02, 0xee, 0, 0, 0, 9};

struct bpdu_fields {
  u8 version, type, flags;
  u8 root[8];
  u32 cost;
  u8 bridge[8];
  u16 port;
  u16 age, max_age, hello, fwd;  // 1/256 s
};

// A BPDU (after the LLC header) received on port i, handed to the receiver.
void receive_bpdu(struct rig *r, unsigned int i, const bpdu_fields &b, unsigned int len = 35) {
  struct net_device *dev = r->port_dev[i];
  struct skbuff *skb = dev_test::tst_frame(dev, 0x0004, ETH_HLEN + 3 + 35);
  if (!skb) return;
  u8 *d = skb->data;
  memcpy(d, STP_GROUP, ETH_ALEN);
  memcpy(d + 6, PEER_MAC, ETH_ALEN);
  d[12] = 0;
  d[13] = (u8)(3 + len);
  d[14] = d[15] = 0x42;
  d[16] = 0x03;
  u8 *p = d + 17;
  memset(p, 0, 35);
  p[2] = b.version;
  p[3] = b.type;
  p[4] = b.flags;
  memcpy(p + 5, b.root, 8);
  p[13] = (u8)(b.cost >> 24), p[14] = (u8)(b.cost >> 16), p[15] = (u8)(b.cost >> 8), p[16] = (u8)b.cost;
  memcpy(p + 17, b.bridge, 8);
  p[25] = (u8)(b.port >> 8), p[26] = (u8)b.port;
  const u16 times[4] = {b.age, b.max_age, b.hello, b.fwd};
  for (int k = 0; k < 4; k++) p[27 + 2 * k] = (u8)(times[k] >> 8), p[28 + 2 * k] = (u8)times[k];
  skb_reset_mac_header(skb);
  skb_pull(skb, ETH_HLEN + 3);
  skb_trim(skb, len);
  local_bh_disable();
  br_stp_receive(&br_stp_proto, skb, dev);
  local_bh_enable();
}

// A superior root: priority 0x1000.
bpdu_fields superior(u16 port_id) {
  bpdu_fields b = {};
  const u8 id[8] = {0x10, 0x00, 0x02, 0xee, 0, 0, 0, 9};
  memcpy(b.root, id, 8);
  memcpy(b.bridge, id, 8);
  b.port = port_id;
  b.max_age = 20 * 256, b.hello = 2 * 256, b.fwd = 15 * 256;
  return b;
}

bool make_stp_rig(struct ktest *t, struct rig *r, unsigned int n) {
  if (!br_test::rig_make(r, "brs0", n, false)) return false;
  rtnl_lock();
  KT_EXPECT_EQ(t, br_stp_set_mode(r->br, true), 0);
  dev_open(r->br_dev, nullptr);
  rtnl_unlock();
  return true;
}

// Without spanning tree an enabled port forwards at once; with it (no
// user-space program here) the bridge runs the protocol and ports listen.
void t_modes(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brs0", 1, true));
  KT_EXPECT_EQ(t, r.br->stp_enabled, BR_NO_STP);
  KT_EXPECT_EQ(t, br_test::rig_port(&r, 0)->state, BR_STATE_FORWARDING);
  KT_EXPECT_TRUE(t, netif_carrier_ok(r.br_dev));
  br_test::rig_destroy(&r);

  KT_ASSERT_TRUE(t, make_stp_rig(t, &r, 2));
  KT_EXPECT_EQ(t, r.br->stp_enabled, BR_KERNEL_STP);
  for (unsigned int i = 0; i < 2; i++) KT_EXPECT_EQ(t, br_test::rig_port(&r, i)->state, BR_STATE_LISTENING);
  KT_EXPECT_TRUE(t, br_is_root_bridge(r.br));
  KT_EXPECT_TRUE(t, timer_pending(&r.br->hello_timer));
  // Nothing forwards yet: the bridge has no carrier.
  KT_EXPECT_FALSE(t, netif_carrier_ok(r.br_dev));
  rtnl_lock();
  KT_EXPECT_EQ(t, br_stp_set_mode(r.br, false), 0);
  rtnl_unlock();
  KT_EXPECT_EQ(t, r.br->stp_enabled, BR_NO_STP);
  br_test::rig_destroy(&r);
}

// The configuration BPDU a root bridge sends: 802.3 and LLC headers, then
// the 35 bytes with its own identifier as root and the times in 1/256 s.
void t_config_bpdu_sent(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make_stp_rig(t, &r, 1));
  br_test::tap tap;
  br_test::tap_attach(&tap, r.port_dev[0]);
  struct br_port *p = br_test::rig_port(&r, 0);
  del_timer(&p->hold_timer);
  spin_lock_bh(&r.br->lock);
  br_transmit_config(p);
  spin_unlock_bh(&r.br->lock);
  br_test::tap_detach(&tap);
  KT_ASSERT_EQ(t, tap.count, 1u);
  KT_ASSERT_EQ(t, tap.len, 14u + 3 + 35);
  const u8 *f = tap.frame;
  KT_EXPECT_MEMEQ(t, f, STP_GROUP, ETH_ALEN);
  KT_EXPECT_MEMEQ(t, f + 6, r.port_dev[0]->address, ETH_ALEN);
  const u8 head[] = {0x00, 38, 0x42, 0x42, 0x03, 0, 0, 0, 0x00, 0x00};
  KT_EXPECT_MEMEQ(t, f + 12, head, sizeof(head));
  const u8 *b = f + 17;
  u8 id[8] = {0x80, 0x00};
  memcpy(id + 2, r.br_dev->address, ETH_ALEN);
  KT_EXPECT_MEMEQ(t, b + 5, id, 8);    // root: ourselves
  KT_EXPECT_MEMEQ(t, b + 17, id, 8);   // bridge
  const u8 tail[] = {0, 0, 0, 0,       // root path cost
                     0x80, 0x01,       // port id: priority 32, port 1
                     0, 0,             // message age
                     0x14, 0x00,       // max age 20 s
                     0x02, 0x00,       // hello 2 s
                     0x0f, 0x00};      // forward delay 15 s
  KT_EXPECT_MEMEQ(t, b + 13, tail, 4);
  KT_EXPECT_MEMEQ(t, b + 25, tail + 4, 10);
  KT_EXPECT_EQ(t, p->stp_stats.tx_bpdu, 1u);
  br_test::rig_destroy(&r);
}

// A superior BPDU makes its port root; the same information on a second
// port (a loop) leaves that one neither root nor designated: blocking.
void t_root_selection(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make_stp_rig(t, &r, 2));
  // Ports are visited newest first; port 2 is the one added last.
  receive_bpdu(&r, 0, superior(0x8001));
  struct br_port *p1 = br_test::rig_port(&r, 0), *p2 = br_test::rig_port(&r, 1);
  KT_EXPECT_FALSE(t, br_is_root_bridge(r.br));
  KT_EXPECT_EQ(t, r.br->root_port, p1->port_no);
  KT_EXPECT_EQ(t, r.br->root_path_cost, p1->path_cost);
  KT_EXPECT_EQ(t, r.br->designated_root.prio[0], 0x10);
  KT_EXPECT_TRUE(t, br_is_designated_port(p2));
  receive_bpdu(&r, 1, superior(0x8002));
  // Port 2 hears the same root at the same cost from a worse port id than port 1: not taken.
  KT_EXPECT_EQ(t, r.br->root_port, p1->port_no);
  KT_EXPECT_FALSE(t, br_is_designated_port(p2));
  KT_EXPECT_EQ(t, p2->state, BR_STATE_BLOCKING);
  KT_EXPECT_EQ(t, p1->stp_stats.rx_bpdu, 1u);
  // A better port id on port 2 moves the root port there.
  receive_bpdu(&r, 1, superior(0x8000));
  KT_EXPECT_EQ(t, r.br->root_port, p2->port_no);
  KT_EXPECT_EQ(t, p1->state, BR_STATE_BLOCKING);
  br_test::rig_destroy(&r);
}

// BPDUs that change nothing: too old, another protocol version, a
// filtered port; a guarded port is disabled instead.
void t_ignored_bpdus(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, make_stp_rig(t, &r, 2));
  struct br_port *p1 = br_test::rig_port(&r, 0), *p2 = br_test::rig_port(&r, 1);
  bpdu_fields old = superior(0x8001);
  old.age = 21 * 256;
  bpdu_fields v2 = superior(0x8001);
  v2.version = 2;
  receive_bpdu(&r, 0, old);
  receive_bpdu(&r, 0, v2);
  receive_bpdu(&r, 0, superior(0x8001), 20);  // cut short
  p1->flags |= BR_BPDU_FILTER;
  receive_bpdu(&r, 0, superior(0x8001));
  KT_EXPECT_TRUE(t, br_is_root_bridge(r.br));
  KT_EXPECT_EQ(t, p1->stp_stats.rx_bpdu, 0u);
  p2->flags |= BR_BPDU_GUARD;
  receive_bpdu(&r, 1, superior(0x8001));
  KT_EXPECT_EQ(t, p2->state, BR_STATE_DISABLED);
  KT_EXPECT_TRUE(t, br_is_root_bridge(r.br));
  br_test::rig_destroy(&r);
}

void t_setters(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brs0", 1, false));
  struct br_port *p = br_test::rig_port(&r, 0);
  // Forward delay 100 passes while no spanning tree runs, and is raised to 200 when it starts.
  KT_EXPECT_EQ(t, br_stp_forward_delay_set(r.br, 100), 0);
  struct row {
    int (*set)(struct br_bridge *, unsigned long);
    unsigned long value;
    int err;
  };
  const row rows[] = {
      {br_stp_hello_time_set, 1001, -ERANGE}, {br_stp_hello_time_set, 99, -ERANGE},
      {br_stp_hello_time_set, 1000, 0},       {br_stp_max_age_set, 599, -ERANGE},
      {br_stp_max_age_set, 4001, -ERANGE},    {br_stp_max_age_set, 600, 0},
  };
  for (const row &w : rows) KT_EXPECT_EQ(t, w.set(r.br, w.value), w.err);
  KT_EXPECT_EQ(t, r.br->hello_time, 1000u);
  rtnl_lock();
  br_stp_set_mode(r.br, true);
  rtnl_unlock();
  KT_EXPECT_EQ(t, r.br->cfg_forward_delay, 200u);
  KT_EXPECT_EQ(t, br_stp_forward_delay_set(r.br, 100), -ERANGE);
  spin_lock_bh(&r.br->lock);
  KT_EXPECT_EQ(t, br_stp_port_priority_set(p, 64), -ERANGE);
  KT_EXPECT_EQ(t, br_stp_port_priority_set(p, 1), 0);
  KT_EXPECT_EQ(t, p->port_id, (1u << 10) | 1);
  KT_EXPECT_EQ(t, br_stp_port_cost_set(p, 0), -ERANGE);
  KT_EXPECT_EQ(t, br_stp_port_cost_set(p, 65536), -ERANGE);
  KT_EXPECT_EQ(t, br_stp_port_cost_set(p, 7), 0);
  spin_unlock_bh(&r.br->lock);
  KT_EXPECT_EQ(t, p->path_cost, 7u);
  KT_EXPECT_TRUE(t, p->flags & BR_ADMIN_COST);
  // User states only outside the kernel's own spanning tree.
  KT_EXPECT_EQ(t, br_port_state_set_user(p, 5), -EINVAL);
  KT_EXPECT_EQ(t, br_port_state_set_user(p, BR_STATE_FORWARDING), -EBUSY);
  br_test::rig_destroy(&r);
}

// The bridge has carrier while a port forwards and loses it with the last one.
void t_carrier(struct ktest *t) {
  struct rig r;
  KT_ASSERT_TRUE(t, br_test::rig_make(&r, "brs0", 1, true));
  KT_EXPECT_TRUE(t, netif_carrier_ok(r.br_dev));
  rtnl_lock();
  dev_close(r.port_dev[0]);
  rtnl_unlock();
  KT_EXPECT_EQ(t, br_test::rig_port(&r, 0)->state, BR_STATE_DISABLED);
  KT_EXPECT_FALSE(t, netif_carrier_ok(r.br_dev));
  br_test::rig_destroy(&r);
}

// Outside the initial namespace "/sbin/bridge-stp" is never run: the kernel
// runs the protocol. The namespace going away takes the bridge with it and
// lets its port go, which returns to the initial namespace a plain device.
void t_child_namespace(struct ktest *t) {
  struct net_namespace *net = net_namespace_copy(CLONE_NEW_NET_NS, &init_user_ns, &init_net);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(net));
  struct net_device *port = dev_test::tst_create();
  KT_ASSERT_TRUE(t, port != nullptr);
  br_test::port_mac(port->address, 1);
  KT_ASSERT_EQ(t, br_bridge_create(net, "brn0"), 0);
  rtnl_lock();
  KT_EXPECT_EQ(t, dev_change_net_namespace(port, net, "tst%d"), 0);
  struct net_device *dev = __dev_get_by_name(net, "brn0");
  KT_EXPECT_TRUE(t, dev && __dev_get_by_name(&init_net, "brn0") == nullptr);
  if (dev) {
    KT_EXPECT_EQ(t, br_port_attach(br_of(dev), port, nullptr), 0);
    KT_EXPECT_EQ(t, br_stp_set_mode(br_of(dev), true), 0);
    KT_EXPECT_EQ(t, br_of(dev)->stp_enabled, BR_KERNEL_STP);
    dev_open(dev, nullptr);
  }
  rtnl_unlock();
  put_net(net);
  net_cleanup_flush();
  rtnl_lock();
  KT_EXPECT_TRUE(t, dev_net(port) == &init_net);
  KT_EXPECT_TRUE(t, br_port_of(port) == nullptr && !(port->priv_flags & IFF_BRIDGE_PORT));
  KT_EXPECT_TRUE(t, netdev_master_upper_dev_get(port) == nullptr && port->rx_handler == nullptr);
  rtnl_unlock();
  dev_test::tst_destroy(port);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_modes),          KTEST_CASE(t_config_bpdu_sent), KTEST_CASE(t_root_selection),
    KTEST_CASE(t_ignored_bpdus),  KTEST_CASE(t_setters),          KTEST_CASE(t_carrier),
    KTEST_CASE(t_child_namespace),
};

} // namespace

KTEST_SUITE(br_stp, cases);
