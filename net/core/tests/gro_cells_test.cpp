// GRO cells: a device that is down drops, buffers that cannot be coalesced
// go to the backlog instead, the queue's limit, polling empties it, and
// nothing is left behind.
#include "net/gro_cells.h"
#include "dev_fixture.h"
#include "skbuff_fixture.h"
#include "nolvo/bottom_half.h"

namespace {

struct skbuff *pkt(struct net_device *dev) {
  struct skbuff *skb = dev_test::tst_frame(dev, 0x88b5, 60);  // a protocol nobody handles
  return skb;
}

void t_receive(struct ktest *t) {
  fx_live before = fx_live::now();
  struct net_device *dev = dev_test::tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct gro_cells cells = {};
  KT_ASSERT_EQ(t, gro_cells_init(&cells, dev), 0);
  KT_EXPECT_TRUE(t, cells.cells != nullptr);
  KT_EXPECT_TRUE(t, test_bit(NAPI_ST_NO_ID, &cells.cells->napi.napi_state));
  KT_EXPECT_EQ(t, cells.cells->napi.weight, 64);

  // Down: dropped and counted.
  unsigned long dropped = dev->core_rx_dropped;
  KT_EXPECT_EQ(t, gro_cells_receive(&cells, pkt(dev)), 1);
  KT_EXPECT_EQ(t, dev->core_rx_dropped, dropped + 1);

  KT_ASSERT_EQ(t, dev_test::tst_open(dev), 0);
  // Queued on the cell while bottom halves are off; past the backlog limit dropped.
  int saved = netdev_max_backlog;
  netdev_max_backlog = 2;
  local_bh_disable();
  int rc[4];
  for (int &r : rc) r = gro_cells_receive(&cells, pkt(dev));
  KT_EXPECT_EQ(t, skb_queue_len(&cells.cells->napi_skbs), 3u);
  KT_EXPECT_TRUE(t, test_bit(NAPI_ST_SCHED, &cells.cells->napi.napi_state));
  KT_EXPECT_EQ(t, rc[0] + rc[1] + rc[2], 0);
  KT_EXPECT_EQ(t, rc[3], 1);
  KT_EXPECT_EQ(t, dev->core_rx_dropped, dropped + 2);
  local_bh_enable();
  netdev_max_backlog = saved;
  dev_test::tst_drain();
  KT_EXPECT_EQ(t, skb_queue_len(&cells.cells->napi_skbs), 0u);

  // A shared data area, or a device without coalescing: straight to the backlog.
  struct skbuff *skb = pkt(dev);
  struct skbuff *clone = skb_clone(skb, GFP_KERNEL);
  KT_ASSERT_TRUE(t, clone != nullptr);
  local_bh_disable();
  KT_EXPECT_EQ(t, gro_cells_receive(&cells, clone), 0);
  KT_EXPECT_EQ(t, skb_queue_len(&cells.cells->napi_skbs), 0u);
  dev->features &= ~NETIF_F_GRO;
  KT_EXPECT_EQ(t, gro_cells_receive(&cells, pkt(dev)), 0);
  KT_EXPECT_EQ(t, skb_queue_len(&cells.cells->napi_skbs), 0u);
  dev->features |= NETIF_F_GRO;
  local_bh_enable();
  kfree_skb(skb);
  dev_test::tst_drain();

  gro_cells_destroy(&cells);
  KT_EXPECT_TRUE(t, cells.cells == nullptr);
  gro_cells_destroy(&cells);  // nothing set up: nothing to do
  dev_test::tst_destroy(dev);
  dev_test::tst_drain();
  KT_EXPECT_EQ(t, fx_live::now().head, before.head);
}

const struct ktest_case gro_cells_cases[] = {KTEST_CASE(t_receive)};

} // namespace

KTEST_SUITE(gro_cells, gro_cells_cases);
