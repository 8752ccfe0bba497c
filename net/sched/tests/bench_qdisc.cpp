// fq_codel's enqueue and dequeue beside pfifo_fast's on the same Ethernet
// test device: batches of packets over 64 flows go in and come out again.
// Not run by default: boot with "ktest=bench_qdisc".
#include "net/etherdevice.h"
#include "net/qdisc.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/string.h"
#include "test_dev.h"

namespace {

constexpr unsigned int BATCH = 256, ROUNDS = 200;

// Cycles to enqueue and dequeue BATCH packets ROUNDS times; the packets
// are made once and reused.
u64 run(struct ktest *t, struct Qdisc *q, struct skbuff **pkts) {
  u64 total = 0;
  for (unsigned int r = 0; r < ROUNDS; r++) {
    struct skbuff *to_free = nullptr;
    u64 t0 = ktest_cycles();
    for (unsigned int i = 0; i < BATCH; i++) q->enqueue(pkts[i], q, &to_free);
    for (unsigned int i = 0; i < BATCH; i++) pkts[i] = q->dequeue(q);
    total += ktest_cycles() - t0;
    KT_EXPECT_TRUE(t, to_free == nullptr);
    for (unsigned int i = 0; i < BATCH; i++)
      if (!pkts[i]) {
        KT_FAIL(t, "packet %u did not come back", i);
        return total;
      }
  }
  return total;
}

void t_bench_fq_codel_vs_pfifo_fast(struct ktest *t) {
  struct net_device *dev = sched_test_dev({.mac_last = 0x14, .tx_queue_len = 1000});
  KT_ASSERT_TRUE(t, dev);
  static struct skbuff *pkts[BATCH];
  for (unsigned int i = 0; i < BATCH; i++) {
    pkts[i] = alloc_skb(128, GFP_KERNEL);
    skb_reserve(pkts[i], 32);
    memset(skb_put(pkts[i], 64), 0, 64);
    *(u32 *)pkts[i]->control_block = 64;
    pkts[i]->hash = i % 64 * 0x4000000u + 1;  // 64 flows
    pkts[i]->hash_is_sw = 1;
  }
  struct tx_queue *txq = netdev_get_tx_queue(dev, 0);
  struct Qdisc *fq = qdisc_create_dflt(txq, &fq_codel_qdisc_ops, TC_H_ROOT, nullptr);
  struct Qdisc *pf = qdisc_create_dflt(txq, &pfifo_fast_ops, TC_H_ROOT, nullptr);
  KT_ASSERT_TRUE(t, fq && pf);
  u64 base = run(t, pf, pkts);
  u64 cycles = run(t, fq, pkts);
  ktest_bench_note_vs((u64)BATCH * ROUNDS, cycles, (u64)BATCH * ROUNDS, base, "pfifo_fast enqueue+dequeue",
                      "bench_qdisc: fq_codel enqueue+dequeue over 64 flows");
  for (unsigned int i = 0; i < BATCH; i++) kfree_skb(pkts[i]);
  rtnl_lock();
  qdisc_put(fq);
  qdisc_put(pf);
  rtnl_unlock();
  unregister_netdev(dev);
}

const struct ktest_case bench_cases[] = {KTEST_CASE(t_bench_fq_codel_vs_pfifo_fast)};

}  // namespace

KTEST_SUITE_CONFIGURED(bench_qdisc, bench_cases);
