// Byte queue limits on an Ethernet test device whose driver keeps every
// frame in flight until the case completes it: the stack stops the queue
// once it holds more than its limit, the qdisc keeps what is sent
// meanwhile, a completion that brings the queue back within its limit
// lifts the stop and sends the held frames (as one batch as far as the
// limit lets), and a reset lifts it too.
#include "net/addrconf.h"
#include "net/etherdevice.h"
#include "net/napi.h"
#include "net/qdisc.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/bottom_half.h"
#include "nolvo/ktest.h"
#include "nolvo/softirq.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"

namespace {

constexpr unsigned int FRAME_LEN = 100;
constexpr unsigned int MAX_FLIGHT = 32;

// The driver: frames wait in `flight` (oldest first) until completed.
struct bq_priv {
  struct skbuff *flight[MAX_FLIGHT];
  unsigned int head, count;  // ring of frames in flight
  unsigned int sent, more;   // frames taken; of them, given with another to follow
  bool uncounted;            // a driver that keeps no byte count: frames are freed at once
};
struct bq_priv *bq(struct net_device *dev) { return (struct bq_priv *)netdev_priv(dev); }

int bq_xmit(struct skbuff *skb, struct net_device *dev) {
  struct bq_priv *p = bq(dev);
  if (p->uncounted) {
    p->sent++;
    if (netdev_xmit_more()) p->more++;
    kfree_skb(skb);
    return NETDEV_TX_OK;
  }
  if (p->count == MAX_FLIGHT) {
    netif_stop_queue(dev);
    return NETDEV_TX_BUSY;
  }
  p->flight[(p->head + p->count++) % MAX_FLIGHT] = skb;
  p->sent++;
  if (netdev_xmit_more()) p->more++;
  netdev_tx_sent_queue(netdev_get_tx_queue(dev, 0), skb->len);
  return NETDEV_TX_OK;
}

const struct netdev_driver_ops bq_ops = {.ndo_start_xmit = bq_xmit};

// Runs pending softirqs; when the softirq thread has taken them over, lets it run.
void run_softirqs() {
  for (int i = 0; i < 200 && softirq_pending(); i++) {
    softirq_run_pending_now();
    if (softirq_pending()) msleep(1);
  }
}

// An opened device with pfifo_fast as its qdisc.
struct net_device *bq_create() {
  struct net_device *dev = alloc_etherdev_mqs(sizeof(struct bq_priv), 1, 1);
  if (!dev) return nullptr;
  dev->driver_ops = &bq_ops;
  dev->tx_queue_len = 100;
  dev->free_on_unregister = true;
  static const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x0b};
  memcpy(dev->address, mac, 6);
  if (register_netdev(dev)) {
    free_netdev(dev);
    return nullptr;
  }
  // No IPv6 on it: its own neighbour and listener messages would add to the frames counted.
  if (struct inet6_device *idev = __in6_dev_get(dev)) idev->cnf.disable_ipv6 = 1;
  // pfifo_fast, whose batches the limit sizes.
  char saved[16];
  qdisc_default_name_get(saved, sizeof(saved));
  qdisc_default_set("pfifo_fast");
  rtnl_lock();
  int rc = dev_open(dev, nullptr);
  rtnl_unlock();
  qdisc_default_set(saved);
  if (rc) {
    unregister_netdev(dev);
    return nullptr;
  }
  return dev;
}

struct skbuff *frame(struct net_device *dev) {
  struct skbuff *skb = alloc_skb(FRAME_LEN + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  memset(skb_put(skb, FRAME_LEN), 0, FRAME_LEN);
  skb->dev = dev;
  return skb;
}

// Completes the oldest frames in flight, reporting `bytes` of them.
void complete(struct net_device *dev, unsigned int frames, unsigned int bytes) {
  struct bq_priv *p = bq(dev);
  for (; frames && p->count; frames--, p->count--) {
    kfree_skb(p->flight[p->head]);
    p->head = (p->head + 1) % MAX_FLIGHT;
  }
  local_bh_disable();
  netdev_tx_completed_queue(netdev_get_tx_queue(dev, 0), bytes);
  local_bh_enable();
}

enum class op { send, complete, reset };

// One step and the state after it: frames the driver took (and of them
// given with another to follow), the stop of the byte limit, the bytes in
// flight and the frames the qdisc holds.
struct step {
  op what;
  unsigned int n;  // frames to send or to complete
  unsigned int bytes;  // bytes a completion reports
  unsigned int sent, more;
  bool stopped;
  unsigned int inflight, held;
};

// The limit is held at 1000 bytes; frames are 100 bytes.  After a reset
// the limit is 0 until the first completion, so the first frame stops the
// queue.
const step steps[] = {
    {op::send, 1, 0, 1, 0, true, 100, 0},
    {op::send, 4, 0, 1, 0, true, 100, 4},
    // Within the limit again: the four held leave as one batch, as the
    // limit leaves room for them.
    {op::complete, 1, 100, 5, 3, false, 400, 0},
    // 1000 bytes in flight is at the limit, not over it.
    {op::send, 6, 0, 11, 3, false, 1000, 0},
    {op::send, 1, 0, 12, 3, true, 1100, 0},
    {op::send, 2, 0, 12, 3, true, 1100, 2},
    // Still over the limit: the stop stays and nothing is sent.
    {op::complete, 0, 50, 12, 3, true, 1050, 2},
    // At the limit: one held frame goes and takes the queue over it again.
    {op::complete, 0, 50, 13, 3, true, 1100, 1},
    // Nothing to report: nothing changes.
    {op::complete, 0, 0, 13, 3, true, 1100, 1},
    // A reset lifts the stop, and the last held frame goes (and stops the
    // queue, the limit being 0 again).
    {op::reset, 0, 0, 14, 3, true, 100, 0},
    {op::complete, 1, 100, 14, 3, false, 0, 0},
};

void t_limit_steps(struct ktest *t) {
  struct net_device *dev = bq_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct tx_queue *txq = netdev_get_tx_queue(dev, 0);
  KT_EXPECT_EQ(t, txq->dql.queued - txq->dql.completed, 0u);
  txq->dql.limit_min = txq->dql.limit_max = 1000;
  struct bq_priv *p = bq(dev);
  for (unsigned int i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
    const step &s = steps[i];
    switch (s.what) {
      case op::send:
        for (unsigned int k = 0; k < s.n; k++) KT_EXPECT_EQ(t, dev_queue_xmit(frame(dev)), NET_XMIT_SUCCESS);
        break;
      case op::complete:
        complete(dev, s.n, s.bytes);
        break;
      case op::reset:
        local_bh_disable();
        netdev_tx_reset_queue(txq);
        local_bh_enable();
        break;
    }
    run_softirqs();
    bool ok = KT_EXPECT_EQ(t, p->sent, s.sent);
    ok &= KT_EXPECT_EQ(t, p->more, s.more);
    ok &= KT_EXPECT_EQ(t, test_bit(QUEUE_STATE_STACK_XOFF, &txq->queue_state), s.stopped);
    ok &= KT_EXPECT_EQ(t, txq->dql.queued - txq->dql.completed, s.inflight);
    ok &= KT_EXPECT_EQ(t, qdisc_qlen_sum(txq->active_qdisc), s.held);
    KT_EXPECT_FALSE(t, netif_tx_queue_stopped(txq));
    if (!ok) ktest_note("step %u", i);
  }
  complete(dev, MAX_FLIGHT, 0);
  unregister_netdev(dev);
}

// A queue whose driver keeps no byte count is never stopped by the stack,
// and the qdisc sends what it holds one frame at a time.
void t_uncounted(struct ktest *t) {
  struct net_device *dev = bq_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct tx_queue *txq = netdev_get_tx_queue(dev, 0);
  struct bq_priv *p = bq(dev);
  p->uncounted = true;
  netif_tx_stop_queue(txq);
  for (int i = 0; i < 4; i++) dev_queue_xmit(frame(dev));
  KT_EXPECT_EQ(t, qdisc_qlen_sum(txq->active_qdisc), 4u);
  local_bh_disable();
  netif_tx_wake_queue(txq);
  local_bh_enable();
  run_softirqs();
  KT_EXPECT_EQ(t, p->sent, 4u);
  KT_EXPECT_EQ(t, p->more, 0u);
  KT_EXPECT_FALSE(t, test_bit(QUEUE_STATE_STACK_XOFF, &txq->queue_state));
  KT_EXPECT_EQ(t, txq->dql.queued, 0u);
  unregister_netdev(dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_limit_steps),
    KTEST_CASE(t_uncounted),
};

}  // namespace

KTEST_SUITE(netdev_bql, cases);
