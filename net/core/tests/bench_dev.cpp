// Device data-path figures: frames sent on an open test device that loops
// them through netif_rx, the backlog and the receive softirq to a handler,
// beside alloc_skb+kfree_skb of the same size, timed in the same boot.
// Not run by default: boot with "ktest=bench_dev".
#include "dev_fixture.h"
#include "nolvo/bottom_half.h"
#include "nolvo/ktest_bench.h"

using namespace dev_test;

namespace {

constexpr unsigned int ROUNDS = 50000;
constexpr unsigned int FRAME = 256;
unsigned int delivered;

int count_rx(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *, struct net_device *) {
  delivered++;
  kfree_skb(skb);
  return 0;
}

void t_bench_dev(struct ktest *t) {
  unsigned int failed = 0;
  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < ROUNDS; i++) {
    struct skbuff *skb = alloc_skb(FRAME + 64, GFP_ATOMIC);
    if (!skb) {
      failed++;
      continue;
    }
    kfree_skb(skb);
  }
  u64 base = ktest_cycles() - start;

  struct net_device *dev = tst_create("tst%d", 0, tst_mode::loopback);
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, tst_open(dev), 0);
  static struct rx_protocol_handler h;
  h = {};
  h.proto_type = eth_proto(0x88b5);
  h.receive_fn = count_rx;
  dev_add_pack(&h);
  delivered = 0;
  start = ktest_cycles();
  for (unsigned int i = 0; i < ROUNDS; i++) {
    struct skbuff *skb = tst_frame(dev, 0x88b5, FRAME);
    if (!skb) {
      failed++;
      continue;
    }
    dev_queue_xmit(skb);
    // When the softirq thread took over, let it catch up before the backlog fills.
    if (skb_queue_len(&softnet_state.backlog_input) > 512) tst_drain();
  }
  tst_drain();
  u64 cycles = ktest_cycles() - start;
  dev_remove_pack(&h);
  tst_destroy(dev);
  KT_EXPECT_EQ(t, failed, 0u);
  KT_EXPECT_EQ(t, delivered, ROUNDS);
  ktest_bench_note_vs(ROUNDS, cycles, ROUNDS, base, "alloc_skb+kfree_skb",
                      "bench_dev: frames of %u bytes through dev_queue_xmit, netif_rx and softirq 3", FRAME);
}

const struct ktest_case bench_dev_cases[] = {KTEST_CASE(t_bench_dev)};

} // namespace

KTEST_SUITE_CONFIGURED(bench_dev, bench_dev_cases);
