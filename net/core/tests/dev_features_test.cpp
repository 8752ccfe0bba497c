// Device features and queues: the fix-up rules of a recomputation, the
// driver's set call and its refusal, what an upper device takes from and
// forces on its lowers, aggregated features, the queue counts in use with
// the traffic-class checks, subordinate channels, and the transmit queue
// a buffer gets on a multi-queue device.
#include "dev_fixture.h"
#include "net/flow_dissector.h"
#include "net/qdisc.h"
#include "net/sock.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"

using namespace dev_test;

namespace {

constexpr netdev_features_t F(unsigned int bit) { return netif_f(bit); }

// A test device whose driver can fix, set or refuse features, pick queues,
// and (as an upper device) keep only the checksum bits its lowers all have.
struct feat_driver {
  unsigned int set_calls;
  int set_result;
  bool lowers_limit_csum;
  u16 select;                   // ndo_select_queue's answer
};
feat_driver drv;

netdev_features_t feat_fix(struct net_device *dev, netdev_features_t features) {
  if (drv.lowers_limit_csum) {
    struct list_head *iter;
    struct net_device *lower;
    netdev_for_each_lower_dev(dev, lower, iter) features &= lower->features | ~NETIF_F_CSUM_MASK;
  }
  return features;
}
int feat_set(struct net_device *dev, netdev_features_t features) {
  drv.set_calls++;
  return drv.set_result;
}
u16 feat_select(struct net_device *dev, struct skbuff *skb, struct net_device *sb_dev) { return drv.select; }

struct netdev_driver_ops feat_ops;
netdev_features_t setup_features, setup_hw;

void feat_setup(struct net_device *dev) {
  dev->driver_ops = &feat_ops;
  dev->type = ARPHRD_ETHER;
  dev->addr_len = 6;
  dev->mtu = 1500;
  dev->features = setup_features;
  dev->hw_feature_mask = setup_hw;
  dev->priv_flags |= IFF_NO_QUEUE;
}

struct net_device *feat_create(netdev_features_t features, netdev_features_t hw, unsigned int txqs = 1,
                               bool select = false) {
  feat_ops = tst_ops;
  feat_ops.ndo_fix_features = feat_fix;
  feat_ops.ndo_set_features = feat_set;
  if (select) feat_ops.ndo_select_queue = feat_select;
  setup_features = features;
  setup_hw = hw;
  struct net_device *dev = alloc_netdev_mqs(sizeof(struct tst_priv), "feat%d", NET_NAME_ENUM, feat_setup, txqs, 1);
  if (!dev) return nullptr;
  dev->free_on_unregister = true;
  if (register_netdev(dev)) {
    free_netdev(dev);
    return nullptr;
  }
  return dev;
}

// Feature-change events of one device.
struct feat_events {
  struct notifier_block nb;
  struct net_device *dev;
  unsigned int changes;
};
feat_events fev;
int count_changes(struct notifier_block *nb, unsigned long event, void *ptr) {
  if (event == NETDEV_FEAT_CHANGE && netdev_notifier_info_to_dev(ptr) == fev.dev) fev.changes++;
  return NOTIFY_DONE;
}

// What a wish becomes: every bit is toggleable (but the VLAN filter, which
// needs driver calls), so the result is the wish after the fix-ups.
void t_fixups(struct ktest *t) {
  drv = {};
  const netdev_features_t partial_kind = F(24);
  struct net_device *dev = feat_create(0, ~NETIF_F_HW_VLAN_CTAG_FILTER);
  KT_ASSERT_TRUE(t, dev != nullptr);
  dev->gso_partial_mask = partial_kind;
  const netdev_features_t sg = NETIF_F_SG, hw = NETIF_F_HW_CSUM, ip = NETIF_F_IP_CSUM, ip6 = NETIF_F_IPV6_CSUM;
  const struct {
    netdev_features_t wanted, result;
    bool mixed_warning;
  } cases[] = {
      {NETIF_F_ALL_TSO | ip | ip6, ip | ip6, false},  // segmentation without scatter-gather
      {sg | NETIF_F_TSO | NETIF_F_TSO_ECN | hw, sg | NETIF_F_TSO | NETIF_F_TSO_ECN | hw, false},
      {sg | NETIF_F_TSO | NETIF_F_TSO_ECN | ip6, sg | ip6, false},  // IPv4 segmentation needs its checksum
      {sg | NETIF_F_TSO6 | ip, sg | ip, false},
      {sg | NETIF_F_TSO_MANGLEID | NETIF_F_TSO6 | ip6, sg | NETIF_F_TSO6 | ip6, false},
      {sg | NETIF_F_TSO_ECN | hw, sg | hw, false},  // the ECN bit alone
      {sg | hw | ip | ip6, sg | hw, true},
      {NETIF_F_GSO, 0, false},
      {sg | NETIF_F_GSO, sg | NETIF_F_GSO, false},
      {partial_kind, 0, false},
      {partial_kind | NETIF_F_GSO_PARTIAL, partial_kind | NETIF_F_GSO_PARTIAL, false},
      {NETIF_F_GRO_HW | NETIF_F_HW_TLS_RX, 0, false},
      {NETIF_F_RXCSUM | NETIF_F_GRO_HW | NETIF_F_HW_TLS_RX, NETIF_F_RXCSUM | NETIF_F_GRO_HW | NETIF_F_HW_TLS_RX, false},
      {NETIF_F_RXCSUM | NETIF_F_GRO_HW | NETIF_F_RXFCS | NETIF_F_LRO, NETIF_F_RXCSUM | NETIF_F_RXFCS, false},
  };
  for (const auto &c : cases) {
    ktest_capture_buffer<1024> cap;
    cap.start();
    rtnl_lock();
    dev->requested_features = c.wanted;
    netdev_update_features(dev);
    rtnl_unlock();
    cap.stop();
    if (dev->features != c.result)
      KT_FAIL(t, "wanted %llx: %llx, not %llx", (unsigned long long)c.wanted, (unsigned long long)dev->features,
              (unsigned long long)c.result);
    if (cap.has("mixed HW and IP checksum settings.") != c.mixed_warning)
      KT_FAIL(t, "wanted %llx: the mixed-checksum warning", (unsigned long long)c.wanted);
  }
  tst_destroy(dev);
}

// The driver is asked only for a change; its refusal is logged, leaves
// the features and still tells listeners.
void t_driver_set(struct ktest *t) {
  drv = {};
  struct net_device *dev = feat_create(NETIF_F_SG, NETIF_F_SG | NETIF_F_HW_CSUM);
  KT_ASSERT_TRUE(t, dev != nullptr);
  fev = {};
  fev.nb.notifier_call = count_changes;
  fev.dev = dev;
  register_netdevice_notifier(&fev.nb);
  drv.set_calls = 0;
  rtnl_lock();
  KT_EXPECT_EQ(t, netdev_recompute_features(dev), 0);
  KT_EXPECT_EQ(t, drv.set_calls, 0u);
  netdev_change_features(dev);
  KT_EXPECT_EQ(t, fev.changes, 1u);

  dev->requested_features |= NETIF_F_HW_CSUM;
  netdev_update_features(dev);
  KT_EXPECT_EQ(t, drv.set_calls, 1u);
  KT_EXPECT_TRUE(t, dev->features & NETIF_F_HW_CSUM);
  KT_EXPECT_EQ(t, fev.changes, 2u);

  drv.set_result = -EIO;
  dev->requested_features &= ~NETIF_F_HW_CSUM;
  ktest_capture_buffer<1024> cap;
  cap.start();
  netdev_update_features(dev);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("set_features() failed (-5)"));
  KT_EXPECT_TRUE(t, dev->features & NETIF_F_HW_CSUM);
  KT_EXPECT_EQ(t, fev.changes, 3u);
  KT_EXPECT_EQ(t, netdev_recompute_features(dev), -1);
  rtnl_unlock();
  unregister_netdevice_notifier(&fev.nb);
  drv = {};
  tst_destroy(dev);
}

// An upper device over two lowers: a lower without checksumming takes the
// upper's away; an upper not wanting LRO turns it off below, and a lower
// that keeps it is reported.
void t_stacked(struct ktest *t) {
  drv = {};
  const netdev_features_t csum = NETIF_F_SG | NETIF_F_HW_CSUM;
  struct net_device *a = feat_create(csum | NETIF_F_LRO, NETIF_F_LRO);
  struct net_device *b = feat_create(NETIF_F_SG | NETIF_F_LRO, NETIF_F_LRO);
  struct net_device *up = feat_create(csum, csum);
  KT_ASSERT_TRUE(t, a && b && up);
  KT_EXPECT_TRUE(t, (a->features & NETIF_F_LRO) && (b->features & NETIF_F_LRO));
  fev = {};
  fev.nb.notifier_call = count_changes;
  fev.dev = a;
  register_netdevice_notifier(&fev.nb);
  drv.lowers_limit_csum = true;
  rtnl_lock();
  KT_EXPECT_EQ(t, netdev_upper_dev_link(a, up, nullptr), 0);
  netdev_update_features(up);
  KT_EXPECT_EQ(t, up->features & NETIF_F_CSUM_MASK, NETIF_F_HW_CSUM);
  // The upper's recomputation took LRO off its lower and told of it.
  KT_EXPECT_FALSE(t, a->features & NETIF_F_LRO);
  KT_EXPECT_EQ(t, fev.changes, 1u);
  KT_EXPECT_EQ(t, netdev_upper_dev_link(b, up, nullptr), 0);
  netdev_update_features(up);
  KT_EXPECT_EQ(t, up->features & NETIF_F_CSUM_MASK, 0ull);
  KT_EXPECT_TRUE(t, up->features & NETIF_F_SG);
  KT_EXPECT_FALSE(t, b->features & NETIF_F_LRO);
  // A lower cannot get LRO back while the upper does not want it.
  a->requested_features |= NETIF_F_LRO;
  netdev_update_features(a);
  KT_EXPECT_FALSE(t, a->features & NETIF_F_LRO);

  netdev_upper_dev_unlink(b, up);
  netdev_upper_dev_unlink(a, up);
  netdev_update_features(up);
  KT_EXPECT_EQ(t, up->features & NETIF_F_CSUM_MASK, NETIF_F_HW_CSUM);
  netdev_update_features(a);
  KT_EXPECT_TRUE(t, a->features & NETIF_F_LRO);
  // A lower whose driver cannot turn LRO off is reported by name.
  KT_EXPECT_EQ(t, netdev_upper_dev_link(a, up, nullptr), 0);
  drv.set_result = -EIO;
  ktest_capture_buffer<2048> cap;
  cap.start();
  dev_disable_lro(up);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("failed to disable") && cap.has(a->name));
  KT_EXPECT_TRUE(t, cap.has("failed to disable LRO!"));
  KT_EXPECT_TRUE(t, a->features & NETIF_F_LRO);
  netdev_upper_dev_unlink(a, up);
  rtnl_unlock();
  unregister_netdevice_notifier(&fev.nb);
  drv = {};
  tst_destroy(a);
  tst_destroy(b);
  tst_destroy(up);
}

void t_increment(struct ktest *t) {
  const netdev_features_t sg = NETIF_F_SG, hw = NETIF_F_HW_CSUM, ip = NETIF_F_IP_CSUM, ip6 = NETIF_F_IPV6_CSUM;
  const netdev_features_t every = ~(netdev_features_t)0;
  const struct {
    netdev_features_t all, one, mask, result;
  } cases[] = {
      {0, sg | ip, every, sg | ip},
      {0, sg | ip, every & ~sg, ip},               // a mask without scatter-gather never adds it
      {ip | ip6, hw, hw, hw},                      // the generic checksum replaces the IP ones
      {0, ip, hw, ip},                             // a generic-checksum mask admits the IP ones
      {NETIF_F_FSO | NETIF_F_NOCACHE_COPY, sg, every, sg},  // lost unless this one has them
      {NETIF_F_FSO | NETIF_F_NOCACHE_COPY, NETIF_F_FSO, every, NETIF_F_FSO},
      {0, NETIF_F_VLAN_CHALLENGED, 0, NETIF_F_VLAN_CHALLENGED},
      {0, NETIF_F_LRO | NETIF_F_GRO, every, 0},    // not passed up from one device
  };
  for (const auto &c : cases) {
    netdev_features_t r = netdev_increment_features(c.all, c.one, c.mask);
    if (r != c.result)
      KT_FAIL(t, "%llx + %llx under %llx: %llx, not %llx", (unsigned long long)c.all, (unsigned long long)c.one,
              (unsigned long long)c.mask, (unsigned long long)r, (unsigned long long)c.result);
  }
}

// Queue counts in use, the class checks when they shrink, and the
// subordinate channels.
void t_queue_counts(struct ktest *t) {
  drv = {};
  struct net_device *dev = feat_create(0, 0, 4);
  struct net_device *sb = feat_create(0, 0, 1);
  KT_ASSERT_TRUE(t, dev && sb);
  rtnl_lock();
  KT_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 0), -EINVAL);
  KT_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 5), -EINVAL);
  KT_EXPECT_EQ(t, netif_set_real_num_rx_queues(dev, 0), -EINVAL);
  KT_EXPECT_EQ(t, netif_set_real_num_rx_queues(dev, 2), -EINVAL);
  KT_EXPECT_EQ(t, netif_set_real_num_rx_queues(dev, 1), 0);
  KT_EXPECT_EQ(t, dev->real_tx_queue_count, 4u);

  KT_EXPECT_EQ(t, netdev_set_num_tc(dev, 17), -EINVAL);
  KT_EXPECT_EQ(t, netdev_set_num_tc(dev, 2), 0);
  KT_EXPECT_EQ(t, netdev_set_tc_queue(dev, 2, 1, 0), -EINVAL);
  KT_EXPECT_EQ(t, netdev_set_tc_queue(dev, 0, 2, 0), 0);
  KT_EXPECT_EQ(t, netdev_set_tc_queue(dev, 1, 2, 2), 0);
  dev->priority_tc_map[3] = 1;
  const int txq_tc[] = {0, 0, 1, 1};
  for (unsigned int q = 0; q < 4; q++) KT_EXPECT_EQ(t, netdev_txq_to_tc(dev, q), txq_tc[q]);
  KT_EXPECT_EQ(t, netdev_txq_to_tc(dev, 4), -1);

  // Shrinking to two queues: priority 3's class no longer fits; each
  // queue directory gone gives back its device reference.
  int refs = netdev_refcnt_read(dev);
  ktest_capture_buffer<2048> cap;
  cap.start();
  KT_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 2), 0);
  cap.stop();
  KT_EXPECT_EQ(t, dev->real_tx_queue_count, 2u);
  KT_EXPECT_EQ(t, netdev_refcnt_read(dev), refs - 2);
  KT_EXPECT_TRUE(t, cap.has("Priority 3 to tc mapping 1 is no longer valid"));
  KT_EXPECT_EQ(t, (int)dev->priority_tc_map[3], 0);
  KT_EXPECT_EQ(t, (int)dev->tc_count, 2);
  // The same count again still succeeds.
  KT_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 2), 0);
  // One queue: class 0 no longer fits, classes are off.
  cap.start();
  KT_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 1), 0);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("invalidating tc mappings"));
  KT_EXPECT_EQ(t, (int)dev->tc_count, 0);
  KT_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 4), 0);
  KT_EXPECT_EQ(t, netdev_refcnt_read(dev), refs);

  // Subordinate channels.
  KT_EXPECT_EQ(t, netdev_set_sb_channel(dev, 1), -ENODEV);
  KT_EXPECT_EQ(t, netdev_set_sb_channel(sb, 32768), -EINVAL);
  KT_EXPECT_EQ(t, netdev_set_num_tc(dev, 2), 0);
  KT_EXPECT_EQ(t, netdev_bind_sb_channel_queue(dev, sb, 0, 2, 2), -EINVAL);  // not a subordinate channel yet
  KT_EXPECT_EQ(t, netdev_set_sb_channel(sb, 3), 0);
  KT_EXPECT_EQ(t, (int)sb->tc_count, -3);
  KT_EXPECT_EQ(t, netdev_bind_sb_channel_queue(dev, sb, 2, 1, 0), -EINVAL);
  KT_EXPECT_EQ(t, netdev_bind_sb_channel_queue(dev, sb, 0, 2, 3), -EINVAL);
  KT_EXPECT_EQ(t, netdev_bind_sb_channel_queue(dev, sb, 0, 2, 2), 0);
  KT_EXPECT_TRUE(t, netdev_get_tx_queue(dev, 2)->subordinate_device == sb &&
                        netdev_get_tx_queue(dev, 3)->subordinate_device == sb &&
                        !netdev_get_tx_queue(dev, 1)->subordinate_device);
  KT_EXPECT_EQ(t, netdev_txq_to_tc(sb, 3), 0);
  KT_EXPECT_EQ(t, netdev_reset_tc(dev), 0);
  KT_EXPECT_TRUE(t, !netdev_get_tx_queue(dev, 2)->subordinate_device && sb->tc_queue_map[0].count == 0);
  KT_EXPECT_EQ(t, (int)dev->tc_count, 0);
  KT_EXPECT_EQ(t, netdev_set_sb_channel(sb, 0), 0);
  KT_EXPECT_EQ(t, (int)sb->tc_count, 0);

  struct tx_queue *ingress = ingress_queue_create(dev);
  KT_ASSERT_TRUE(t, ingress != nullptr);
  KT_EXPECT_TRUE(t, ingress_queue_create(dev) == ingress && dev->ingress_queue == ingress);
  KT_EXPECT_TRUE(t, ingress->dev == dev && ingress->lock_owner_cpu == -1 && ingress->active_qdisc == &noop_qdisc &&
                        ingress->sleeping_qdisc == &noop_qdisc);
  rtnl_unlock();
  tst_destroy(dev);
  tst_destroy(sb);
}

// An IPv4 UDP datagram from 10.0.0.1:src to 10.0.0.2:dst.
struct skbuff *udp_frame(struct net_device *dev, u16 src, u16 dst) {
  struct skbuff *skb = tst_frame(dev, 0x0800, 28);
  if (!skb) return nullptr;
  u8 *p = skb->data;
  memset(p, 0, 28);
  p[0] = 0x45;
  p[3] = 28;
  p[8] = 64;
  p[9] = 17;
  p[12] = 10, p[15] = 1;
  p[16] = 10, p[19] = 2;
  p[20] = (u8)(src >> 8), p[21] = (u8)src;
  p[22] = (u8)(dst >> 8), p[23] = (u8)dst;
  skb_reset_network_header(skb);
  return skb;
}

// The queue of a buffer on a four-queue device.
void t_queue_choice(struct ktest *t) {
  drv = {};
  struct net_device *dev = feat_create(0, 0, 4);
  KT_ASSERT_TRUE(t, dev != nullptr);
  static struct sock sk;
  static int route_stand_in;
  struct skbuff *skb = tst_frame(dev, 0x0800, 60);
  KT_ASSERT_TRUE(t, skb != nullptr);
  const struct {
    int tc_count;          // classes {2 queues at 0}, {2 queues at 2} when 2
    u16 class1_count;
    u32 priority;
    u32 hash;
    u16 queue_index;       // a recorded receive queue + 1
    int sk_queue;          // -1: no socket
    bool change_ok, cached_route;
    u16 expected;
    int sk_queue_after;
  } cases[] = {
      {0, 0, 0, 0x80000000u, 0, -1, false, false, 2, -1},
      {0, 0, 0, 0xffffffffu, 0, -1, false, false, 3, -1},
      {0, 0, 0, 0x80000000u, 7, -1, false, false, 2, -1},   // receive queue 6
      {0, 0, 0, 0x80000000u, 0, 1, false, false, 1, 1},     // the socket's queue
      {0, 0, 0, 0x80000000u, 0, 9, false, true, 2, 2},      // beyond the count: chosen and remembered
      {0, 0, 0, 0x80000000u, 0, 1, true, false, 2, 1},      // may change, but no route to remember it by
      {2, 2, 1, 0x80000000u, 0, -1, false, false, 3, -1},   // priority 1 in class 1
      {2, 2, 0, 0xffffffffu, 0, -1, false, false, 1, -1},
      {2, 2, 1, 0, 8, -1, false, false, 3, -1},             // receive queue 7 folded into class 1
      {2, 0, 1, 0x80000000u, 0, -1, false, false, 2, -1},   // an empty class: all queues
  };
  for (const auto &c : cases) {
    netdev_reset_tc(dev);
    if (c.tc_count) {
      netdev_set_num_tc(dev, (u8)c.tc_count);
      netdev_set_tc_queue(dev, 0, 2, 0);
      netdev_set_tc_queue(dev, 1, c.class1_count, 2);
      dev->priority_tc_map[1] = 1;
    }
    skb->priority = c.priority;
    skb->hash = c.hash;
    skb->hash_is_sw = 1;
    skb->queue_index = c.queue_index;
    skb->queue_change_ok = c.change_ok;
    sk.common.tx_queue = c.sk_queue < 0 ? 0xffff : (u16)c.sk_queue;
    sk.dst_cache = c.cached_route ? (struct route_dst *)&route_stand_in : nullptr;
    skb->sk = c.sk_queue < 0 ? nullptr : &sk;
    ktest_capture_buffer<1024> cap;
    cap.start();
    struct tx_queue *txq = netdev_choose_tx_queue(dev, skb, nullptr);
    cap.stop();
    unsigned int got = (unsigned int)(txq - dev->tx_queue_array);
    if (got != c.expected || skb->queue_index != c.expected)
      KT_FAIL(t, "hash %x, recorded %u, socket %d: queue %u, not %u", c.hash, c.queue_index, c.sk_queue, got,
              c.expected);
    int after = sk.common.tx_queue == 0xffff ? -1 : sk.common.tx_queue;
    if (c.sk_queue >= 0 && after != c.sk_queue_after) KT_FAIL(t, "socket %d: remembers %d", c.sk_queue, after);
    if (cap.has("invalid qcount") != (c.tc_count && !c.class1_count)) KT_FAIL(t, "the empty-class warning");
  }
  skb->sk = nullptr;
  netdev_reset_tc(dev);
  // A device being dismantled has no queues in use left: queue 0, whatever
  // was recorded, and no division by the empty count.
  unsigned int real = dev->real_tx_queue_count;
  dev->real_tx_queue_count = 0;
  skb->queue_index = 7;
  KT_EXPECT_EQ(t, (int)netdev_pick_tx(dev, skb, nullptr), 0);
  skb->queue_index = 7;
  KT_EXPECT_TRUE(t, netdev_choose_tx_queue(dev, skb, nullptr) == netdev_get_tx_queue(dev, 0));
  dev->real_tx_queue_count = real;
  kfree_skb(skb);
  tst_destroy(dev);

  // A driver's choice beyond the queues in use gives queue 0; with one
  // queue in use the driver is not asked.
  drv.select = 5;
  dev = feat_create(0, 0, 4, true);
  KT_ASSERT_TRUE(t, dev != nullptr);
  skb = tst_frame(dev, 0x0800, 60);
  KT_ASSERT_TRUE(t, skb != nullptr);
  ktest_capture_buffer<1024> cap;
  cap.start();
  KT_EXPECT_TRUE(t, netdev_choose_tx_queue(dev, skb, nullptr) == netdev_get_tx_queue(dev, 0));
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("selects TX queue 5, but real number of TX queues is 4"));
  drv.select = 3;
  KT_EXPECT_TRUE(t, netdev_choose_tx_queue(dev, skb, nullptr) == netdev_get_tx_queue(dev, 3));
  rtnl_lock();
  KT_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 1), 0);
  rtnl_unlock();
  KT_EXPECT_TRUE(t, netdev_choose_tx_queue(dev, skb, nullptr) == netdev_get_tx_queue(dev, 0));
  kfree_skb(skb);
  tst_destroy(dev);
  drv = {};
}

// A buffer without a hash gets the flow's: the same both ways, over ports.
void t_flow_hash(struct ktest *t) {
  struct net_device *dev = tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct skbuff *out = udp_frame(dev, 1000, 53), *back = udp_frame(dev, 53, 1000), *other = udp_frame(dev, 1001, 53);
  KT_ASSERT_TRUE(t, out && back && other);
  __skb_get_hash(out);
  __skb_get_hash(back);
  __skb_get_hash(other);
  KT_EXPECT_TRUE(t, out->hash_is_sw && out->hash_is_l4 && out->hash != 0);
  KT_EXPECT_EQ(t, out->hash, back->hash);
  KT_EXPECT_NE(t, out->hash, other->hash);
  kfree_skb(out);
  kfree_skb(back);
  kfree_skb(other);
  tst_destroy(dev);
}

const struct ktest_case features_cases[] = {
    KTEST_CASE(t_fixups),       KTEST_CASE(t_driver_set),   KTEST_CASE(t_stacked), KTEST_CASE(t_increment),
    KTEST_CASE(t_queue_counts), KTEST_CASE(t_queue_choice), KTEST_CASE(t_flow_hash),
};

} // namespace

KTEST_SUITE(dev_features, features_cases);
