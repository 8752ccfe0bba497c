// Queueing disciplines on an Ethernet test device: pfifo_fast's bands,
// ring limits and shrinking, the fallback to "noqueue", a stopped queue
// that keeps its frames in order, the run quota, requeueing of a busy
// driver, the watchdog, and rate parameters.
#include "net/addrconf.h"
#include "net/etherdevice.h"
#include "net/gen_stats.h"
#include "net/napi.h"
#include "net/qdisc.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/bottom_half.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/jiffies.h"
#include "nolvo/softirq.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"

namespace {

struct qt_priv {
  bool busy;
  unsigned int sent, timeouts;
  u32 order[400];
};
struct qt_priv *qt(struct net_device *dev) { return (struct qt_priv *)netdev_priv(dev); }

int qt_xmit(struct skbuff *skb, struct net_device *dev) {
  struct qt_priv *p = qt(dev);
  if (p->busy) return NETDEV_TX_BUSY;
  if (p->sent < 400) p->order[p->sent] = skb->mark;
  p->sent++;
  kfree_skb(skb);
  return NETDEV_TX_OK;
}
void qt_timeout(struct net_device *dev, unsigned int q) { qt(dev)->timeouts++; }

const struct netdev_driver_ops qt_ops = {.ndo_start_xmit = qt_xmit, .ndo_tx_timeout = qt_timeout};

struct net_device *qt_create(unsigned int txqlen) {
  struct net_device *dev = alloc_etherdev_mqs(sizeof(struct qt_priv), 1, 1);
  if (!dev) return nullptr;
  dev->driver_ops = &qt_ops;
  dev->tx_queue_len = txqlen;
  dev->free_on_unregister = true;
  static const u8 mac[6] = {0x02, 0, 0, 0, 0, 9};
  memcpy(dev->address, mac, 6);
  if (register_netdev(dev)) {
    free_netdev(dev);
    return nullptr;
  }
  // No IPv6 on it: its own neighbour and listener messages would add to the frames the cases count.
  if (struct inet6_device *idev = __in6_dev_get(dev)) idev->cnf.disable_ipv6 = 1;
  rtnl_lock();
  dev_open(dev, nullptr);
  rtnl_unlock();
  return dev;
}

struct skbuff *frame(struct net_device *dev, u32 mark, u32 prio) {
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  skb_reserve(skb, 32);
  memset(skb_put(skb, 60), 0, 60);
  skb->dev = dev;
  skb->mark = mark;
  skb->priority = prio;
  return skb;
}

// Runs pending softirqs; when the softirq thread has taken them over, lets
// it run.
void run_softirqs() {
  for (int i = 0; i < 200 && softirq_pending(); i++) {
    softirq_run_pending_now();
    if (softirq_pending()) msleep(1);
  }
}

// These cases are about "pfifo_fast": it is the default kind while one runs.
struct pfifo_fast_default {
  char saved[16];
  pfifo_fast_default() {
    qdisc_default_name_get(saved, sizeof(saved));
    qdisc_default_set("pfifo_fast");
  }
  ~pfifo_fast_default() { qdisc_default_set(saved); }
};

struct Qdisc *qd(struct net_device *dev) { return netdev_get_tx_queue(dev, 0)->sleeping_qdisc; }

// Takes the device's watchdog timer off, with the reference it held.
void watchdog_off(struct net_device *dev) {
  local_bh_disable();
  if (del_timer(&dev->watchdog_timer)) dev_put(dev);
  local_bh_enable();
}

// pfifo_fast straight: priority 6 leaves before queued priority 0; a ring
// of N takes N, the next is dropped and counted; shrinking 10 -> 4 keeps
// the 4 oldest of each band in order.
void t_pfifo_fast_bands(struct ktest *t) {
  pfifo_fast_default kind;
  struct net_device *dev = qt_create(10);
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct Qdisc *q = qd(dev);
  KT_EXPECT_STREQ(t, q->ops->id, "pfifo_fast");
  KT_EXPECT_TRUE(t, q->flags & TCQ_F_CAN_BYPASS);
  struct skbuff *to_free = nullptr;
  for (u32 i = 0; i < 10; i++) KT_EXPECT_EQ(t, q->enqueue(frame(dev, i, 0), q, &to_free), NET_XMIT_SUCCESS);
  KT_EXPECT_EQ(t, q->enqueue(frame(dev, 99, 0), q, &to_free), NET_XMIT_DROP);
  KT_EXPECT_EQ(t, q->cpu_qstats->drops, 1u);
  KT_ASSERT_TRUE(t, to_free != nullptr);
  kfree_skb_list(to_free);
  to_free = nullptr;
  KT_EXPECT_EQ(t, q->enqueue(frame(dev, 100, 6), q, &to_free), NET_XMIT_SUCCESS);
  KT_EXPECT_EQ(t, qdisc_qlen_sum(q), 11u);
  KT_EXPECT_EQ(t, q->ops->change_tx_queue_len(q, 4), 0);
  // The 6 packets that no longer fit leave the counts too.
  KT_EXPECT_EQ(t, qdisc_qlen_sum(q), 5u);
  struct skbuff *skb = q->dequeue(q);
  KT_EXPECT_EQ(t, skb->mark, 100u);
  kfree_skb(skb);
  for (u32 i = 0; i < 4; i++) {
    skb = q->dequeue(q);
    KT_ASSERT_TRUE(t, skb != nullptr);
    KT_EXPECT_EQ(t, skb->mark, i);
    kfree_skb(skb);
  }
  KT_EXPECT_TRUE(t, q->dequeue(q) == nullptr);
  KT_EXPECT_TRUE(t, q->empty);
  KT_EXPECT_EQ(t, qdisc_qlen_sum(q), 0u);
  unregister_netdev(dev);
}

// A transmit queue length of 0: pfifo_fast refuses (-22) and the device
// falls back to "noqueue" with a warning naming both kinds.
void t_fallback(struct ktest *t) {
  pfifo_fast_default kind;
  struct net_device *dev = alloc_etherdev_mqs(sizeof(struct qt_priv), 1, 1);
  KT_ASSERT_TRUE(t, dev != nullptr);
  dev->driver_ops = &qt_ops;
  dev->free_on_unregister = true;
  KT_ASSERT_EQ(t, register_netdev(dev), 0);
  dev->tx_queue_len = 0;
  struct Qdisc *q = qdisc_alloc(netdev_get_tx_queue(dev, 0), &pfifo_fast_ops, nullptr);
  KT_EXPECT_EQ(t, pfifo_fast_ops.init(q, nullptr, nullptr), -22);
  qdisc_put(q);
  ktest_capture_buffer<1024> cap;
  cap.start();
  rtnl_lock();
  dev_open(dev, nullptr);
  rtnl_unlock();
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("default qdisc (pfifo_fast) fail, fallback to noqueue"));
  KT_EXPECT_STREQ(t, qd(dev)->ops->id, "noqueue");
  KT_EXPECT_FALSE(t, dev->priv_flags & IFF_NO_QUEUE);
  unregister_netdev(dev);
}

// The driver stops its queue: 300 frames wait and leave in order after
// the wake; 100 queued frames take two runs of the quota.
void t_stopped_queue(struct ktest *t) {
  pfifo_fast_default kind;
  struct net_device *dev = qt_create(1000);
  KT_ASSERT_TRUE(t, dev != nullptr);
  // A loaded host can keep the queue stopped past the watchdog's period;
  // its one warning is the watchdog case's to see.
  watchdog_off(dev);
  struct tx_queue *txq = netdev_get_tx_queue(dev, 0);
  netif_tx_stop_queue(txq);
  for (u32 i = 0; i < 300; i++) KT_EXPECT_EQ(t, dev_queue_xmit(frame(dev, i, 0)), 0);
  KT_EXPECT_EQ(t, qt(dev)->sent, 0u);
  KT_EXPECT_EQ(t, qdisc_qlen_sum(qd(dev)), 300u);
  local_bh_disable();
  netif_tx_wake_queue(txq);
  local_bh_enable();
  run_softirqs();
  KT_EXPECT_EQ(t, qt(dev)->sent, 300u);
  bool in_order = true;
  for (u32 i = 0; i < 300; i++) in_order &= qt(dev)->order[i] == i;
  KT_EXPECT_TRUE(t, in_order);

  // Quota: a single run sends 64 of 100 and schedules the rest.
  qt(dev)->sent = 0;
  netif_tx_stop_queue(txq);
  for (u32 i = 0; i < 100; i++) dev_queue_xmit(frame(dev, i, 0));
  clear_bit(QUEUE_STATE_DRV_XOFF, &txq->queue_state);
  local_bh_disable();
  struct Qdisc *q = qd(dev);
  KT_ASSERT_TRUE(t, qdisc_run_begin(q));
  qdisc_run_budgeted(q);
  qdisc_run_end(q);
  KT_EXPECT_EQ(t, qt(dev)->sent, 64u);
  KT_EXPECT_TRUE(t, test_bit(QDISC_STATE_SCHED, &q->state));
  local_bh_enable();
  run_softirqs();
  KT_EXPECT_EQ(t, qt(dev)->sent, 100u);
  unregister_netdev(dev);
}

// A busy driver: the frame is requeued and sent first once the driver
// takes frames again. A stalled queue: the watchdog warns once but calls
// the driver's timeout every time.
void t_busy_and_watchdog(struct ktest *t) {
  pfifo_fast_default kind;
  struct net_device *dev = qt_create(1000);
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_EXPECT_EQ(t, dev->watchdog_timeo, 500);
  struct Qdisc *q = qd(dev);
  qt(dev)->busy = true;
  KT_EXPECT_EQ(t, dev_queue_xmit(frame(dev, 7, 0)), 0);
  KT_EXPECT_EQ(t, q->gso_skb.qlen, 1u);
  KT_EXPECT_GE(t, q->cpu_qstats->requeues, 1u);  // the transmit softirq retries it too
  qt(dev)->busy = false;
  KT_EXPECT_EQ(t, dev_queue_xmit(frame(dev, 8, 6)), 0);
  run_softirqs();
  KT_EXPECT_EQ(t, qt(dev)->sent, 2u);
  KT_EXPECT_EQ(t, qt(dev)->order[0], 7u);

  struct tx_queue *txq = netdev_get_tx_queue(dev, 0);
  // The device's own watchdog timer is taken off first and the two calls
  // made and counted with bottom halves off: on a loaded host the real
  // timer could otherwise come due among them and add a time-out of its own.
  local_bh_disable();
  watchdog_off(dev);
  netif_tx_stop_queue(txq);
  ktest_capture_buffer<4096> cap;
  cap.start();
  for (int i = 0; i < 2; i++) {
    txq->last_start_jiffies = jiffies - 1000;
    dev->watchdog_timer.callback(&dev->watchdog_timer);
    dev_hold(dev);  // the callback dropped the timer's reference
  }
  cap.stop();
  const unsigned int timeouts = qt(dev)->timeouts;
  const unsigned long trans_timeout = txq->trans_timeout;
  local_bh_enable();
  KT_EXPECT_EQ(t, timeouts, 2u);
  KT_EXPECT_EQ(t, trans_timeout, 2ul);
  char msg[96];
  snprintf(msg, sizeof(msg), "NETDEV WATCHDOG: %s (%s): transmit queue 0 timed out", dev->name,
           netdev_driver_name(dev));
  KT_EXPECT_EQ(t, cap.count(msg), 1u);
  netif_tx_wake_queue(txq);
  unregister_netdev(dev);
}

void t_ratecfg(struct ktest *t) {
  pfifo_fast_default kind;
  struct psched_ratecfg r;
  struct tc_ratespec spec = {};
  psched_ratecfg_precompute(&r, &spec, 0);
  KT_EXPECT_EQ(t, r.mult, 1u);
  KT_EXPECT_EQ(t, r.shift, 0);
  spec.rate = 125000;
  psched_ratecfg_precompute(&r, &spec, 0);
  KT_EXPECT_TRUE(t, r.mult & (1u << 31));
  KT_EXPECT_EQ(t, r.rate_bytes_ps, 125000ull);
}

// A classifier-only hook's two records take turns: each swap publishes the
// record not in use with the new list, and a null list unpublishes.
void t_mini_qdisc_pair(struct ktest *t) {
  struct Qdisc q = {};
  struct gnet_stats_basic b = {};
  struct gnet_stats_queue qs = {};
  q.cpu_bstats = &b;
  q.cpu_qstats = &qs;
  struct mini_Qdisc *place = nullptr;
  struct mini_Qdisc_pair pair = {};
  mini_qdisc_pair_init(&pair, &q, &place);
  mini_qdisc_pair_block_init(&pair, (struct tcf_block *)&b);
  KT_EXPECT_TRUE(t, pair.miniq2.cpu_qstats == &qs && pair.miniq1.block == (struct tcf_block *)&b);
  struct tcf_proto *a = (struct tcf_proto *)&qs, *c = (struct tcf_proto *)&b;
  mini_qdisc_pair_swap(&pair, a);
  KT_ASSERT_TRUE(t, place == &pair.miniq1);
  KT_EXPECT_TRUE(t, place->filter_list == a);
  mini_qdisc_pair_swap(&pair, c);
  KT_ASSERT_TRUE(t, place == &pair.miniq2);
  KT_EXPECT_TRUE(t, place->filter_list == c);
  mini_qdisc_pair_swap(&pair, a);
  KT_EXPECT_TRUE(t, place == &pair.miniq1);
  mini_qdisc_pair_swap(&pair, nullptr);
  KT_EXPECT_TRUE(t, place == nullptr);
  rcu_barrier();
}

const struct ktest_case sch_cases[] = {
    KTEST_CASE(t_pfifo_fast_bands), KTEST_CASE(t_fallback), KTEST_CASE(t_stopped_queue),
    KTEST_CASE(t_busy_and_watchdog), KTEST_CASE(t_ratecfg), KTEST_CASE(t_mini_qdisc_pair),
};

} // namespace

KTEST_SUITE(qdisc, sch_cases);
