// "lo" in every namespace and "blackhole_dev": what they look like, that a
// frame sent on "lo" comes back on it and is counted both ways, and that
// the blackhole swallows everything.
#include "net/etherdevice.h"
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
    KTEST_CASE(t_blackhole),
};

} // namespace

KTEST_SUITE(loopback, loopback_cases);
