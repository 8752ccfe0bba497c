// "lo" in every namespace and "blackhole_dev": what they look like, that a
// frame sent on "lo" comes back on it and is counted both ways, and that
// the blackhole swallows everything.
#include "net/dst.h"
#include "net/etherdevice.h"
#include "net/route.h"
#include "net/ethtool.h"
#include "net/net_namespace.h"
#include "net/packet_type.h"
#include "net/qdisc.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/bottom_half.h"
#include "nolvo/err.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/softirq.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/sched/task.h"
#include "nolvo/user_namespace.h"
#include "../../../net/core/net_ns_internal.h"

namespace {

inline constexpr u16 TEST_PROTO = 0x88b5;
unsigned int seen;
int rx_seen(struct skbuff *skb, struct net_device *dev, struct rx_protocol_handler *pt, struct net_device *orig) {
  seen++;
  kfree_skb(skb);
  return 0;
}

void check_lo(struct ktest *t, struct net_namespace *net) {
  struct net_device *lo = net->loopback_dev;
  KT_ASSERT_TRUE(t, lo != nullptr);
  KT_EXPECT_STREQ(t, lo->name, "lo");
  KT_EXPECT_EQ(t, lo->ifindex, 1);
  KT_EXPECT_EQ(t, lo->mtu, 65536u);
  KT_EXPECT_EQ(t, (int)lo->type, 772);
  KT_EXPECT_EQ(t, lo->flags & 0xffu, IFF_LOOPBACK);
  KT_EXPECT_TRUE(t, list_first_entry(&net->device_list, struct net_device, namespace_link) == lo);
}

// "lo" is the first device of the initial namespace and of a new one.
void t_lo_everywhere(struct ktest *t) {
  check_lo(t, &init_net);
  struct net_namespace *net = net_namespace_copy(CLONE_NEW_NET_NS, &init_user_ns, &init_net);
  KT_ASSERT_TRUE(t, !IS_ERR(net));
  check_lo(t, net);
  put_net(net);
  net_cleanup_flush();
}

// Up, "lo" gets "noqueue"; a frame sent on it arrives again on it and the
// statistics show it both ways.
void t_lo_xmit(struct ktest *t) {
  struct net_device *lo = init_net.loopback_dev;
  rtnl_lock();
  bool was_up = lo->flags & IFF_UP;
  KT_ASSERT_EQ(t, dev_open(lo, nullptr), 0);
  rtnl_unlock();
  KT_EXPECT_STREQ(t, netdev_get_tx_queue(lo, 0)->active_qdisc->ops->id, "noqueue");
  // ethtool's link query (ETHTOOL_GLINK) answers that the link is there.
  KT_EXPECT_EQ(t, ethtool_get_link_state(lo), 1);
  static struct rx_protocol_handler h;
  h = {};
  h.proto_type = eth_proto(TEST_PROTO);
  h.receive_fn = rx_seen;
  dev_add_pack(&h);
  struct rtnl_link_stats64 before = {}, after = {};
  dev_get_stats(lo, &before);
  seen = 0;
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_reserve(skb, 32);
  memset(skb_put(skb, 60), 0, 60);
  skb->dev = lo;
  KT_EXPECT_EQ(t, eth_header(skb, lo, TEST_PROTO, nullptr, nullptr, 60), 14);
  KT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
  for (int i = 0; i < 200 && !seen; i++) {
    softirq_run_pending_now();
    if (!seen) msleep(1);
  }
  KT_EXPECT_EQ(t, seen, 1u);
  dev_get_stats(lo, &after);
  KT_EXPECT_EQ(t, after.tx_packets - before.tx_packets, 1u);
  KT_EXPECT_EQ(t, after.rx_packets, after.tx_packets);
  KT_EXPECT_EQ(t, after.rx_bytes - before.rx_bytes, 60u);
  dev_remove_pack(&h);
  if (!was_up) {
    rtnl_lock();
    dev_close(lo);
    rtnl_unlock();
  }
}

// A frame on "lo" keeps the route entry it borrowed, taking a reference,
// unless the entry is already going (no references left): then it arrives
// without one.  A frame the full backlog refuses is not counted, and
// transmit still says it was sent.
struct route_dst *dst_seen[8];
int dst_refs_seen[8];
unsigned int dst_seen_n;
int rx_dst(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *, struct net_device *) {
  if (dst_seen_n < ARRAY_SIZE(dst_seen)) {
    dst_seen[dst_seen_n] = skb_dst(skb);
    dst_refs_seen[dst_seen_n] = skb_dst(skb) ? atomic_read(&skb_dst(skb)->refcnt) : -1;
  }
  dst_seen_n++;
  kfree_skb(skb);
  return 0;
}

struct skbuff *lo_frame(struct net_device *lo) {
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  memset(skb_put(skb, 60), 0, 60);
  skb->dev = lo;
  eth_header(skb, lo, TEST_PROTO, nullptr, nullptr, 60);
  return skb;
}

void drain_backlog(unsigned int want) {
  for (int i = 0; i < 200 && dst_seen_n < want; i++) {
    softirq_run_pending_now();
    if (dst_seen_n < want) msleep(1);
  }
}

void t_lo_routes_and_backlog(struct ktest *t) {
  struct net_device *lo = init_net.loopback_dev;
  rtnl_lock();
  bool was_up = lo->flags & IFF_UP;
  KT_ASSERT_EQ(t, dev_open(lo, nullptr), 0);
  rtnl_unlock();
  static struct rx_protocol_handler h;
  h = {};
  h.proto_type = eth_proto(TEST_PROTO);
  h.receive_fn = rx_dst;
  dev_add_pack(&h);

  static struct route_dst live, dying;
  live = {};
  dying = {};
  atomic_set(&live.refcnt, 1);
  atomic_set(&dying.refcnt, 0);
  dst_seen_n = 0;
  struct route_dst *dsts[] = {&live, &dying};
  for (struct route_dst *d : dsts) {
    struct skbuff *skb = lo_frame(lo);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb_dst_set_noref(skb, d);
    // Straight to the device's transmit: the core's queueing would take
    // the reference itself.
    local_bh_disable();
    KT_EXPECT_EQ(t, lo->driver_ops->ndo_start_xmit(skb, lo), NETDEV_TX_OK);
    local_bh_enable();
  }
  drain_backlog(2);
  KT_ASSERT_EQ(t, dst_seen_n, 2u);
  KT_EXPECT_TRUE(t, dst_seen[0] == &live);
  KT_EXPECT_EQ(t, dst_refs_seen[0], 2);  // the frame's own reference
  KT_EXPECT_TRUE(t, dst_seen[1] == nullptr);
  // The reference the frame took went with it.
  KT_EXPECT_EQ(t, atomic_read(&live.refcnt), 1);
  KT_EXPECT_EQ(t, atomic_read(&dying.refcnt), 0);

  // A backlog of three: of five frames sent at once, two are refused.
  struct rtnl_link_stats64 before = {}, after = {};
  dev_get_stats(lo, &before);
  int saved = netdev_max_backlog;
  dst_seen_n = 0;
  local_bh_disable();
  netdev_max_backlog = 2;
  int sent = 0;
  for (int i = 0; i < 5; i++) {
    struct skbuff *skb = lo_frame(lo);
    if (skb && dev_queue_xmit(skb) == 0) sent++;
  }
  netdev_max_backlog = saved;
  local_bh_enable();
  drain_backlog(3);
  KT_EXPECT_EQ(t, sent, 5);
  KT_EXPECT_EQ(t, dst_seen_n, 3u);
  dev_get_stats(lo, &after);
  KT_EXPECT_EQ(t, after.tx_packets - before.tx_packets, 3u);
  KT_EXPECT_EQ(t, after.tx_bytes - before.tx_bytes, 3u * 60);
  KT_EXPECT_EQ(t, after.rx_packets - before.rx_packets, 3u);

  dev_remove_pack(&h);
  if (!was_up) {
    rtnl_lock();
    dev_close(lo);
    rtnl_unlock();
  }
}

// The blackhole is up and running, on no list, and drops with a warning.
void t_blackhole(struct ktest *t) {
  KT_ASSERT_TRUE(t, blackhole_netdev != nullptr);
  KT_EXPECT_EQ(t, blackhole_netdev->flags, IFF_LOOPBACK | IFF_UP | IFF_RUNNING);
  KT_EXPECT_EQ(t, blackhole_netdev->mtu, 68u);
  rtnl_lock();
  KT_EXPECT_TRUE(t, __dev_get_by_name(&init_net, "blackhole_dev") == nullptr);
  rtnl_unlock();
  struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_put(skb, 20);
  skb->dev = blackhole_netdev;
  ktest_capture_buffer<1024> cap;
  cap.start();
  KT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("blackhole_netdev_xmit(): Dropping skb."));
}

const struct ktest_case loopback_cases[] = {
    KTEST_CASE(t_lo_everywhere),
    KTEST_CASE(t_lo_xmit),
    KTEST_CASE(t_lo_routes_and_backlog),
    KTEST_CASE(t_blackhole),
};

} // namespace

KTEST_SUITE(loopback, loopback_cases);
