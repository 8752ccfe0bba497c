// Socket-buffer figures: alloc_skb+kfree_skb of 256 and 1500 bytes beside
// kmalloc+kfree of the same sizes, and skb_clone+kfree_skb (of an ordinary
// buffer and of a fast-clone pair) beside kmalloc+kfree of one record,
// timed in the same boot.  Not run by default: boot with
// "ktest=bench_skbuff".
#include "net/skbuff.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/slab.h"

namespace {

// Times each socket-buffer operation over the same number of rounds as a plain kmalloc and kfree
// baseline taken just before it, and reports the pair together. Each round frees what it
// allocated, so memory does not pile up. Failed allocations are counted rather than ending the
// loop, and any failure fails the test afterwards.
constexpr unsigned int ROUNDS = 100000;

// Returns the cycles for all n rounds, not for one. Failures are added to the caller's counter,
// which goes on to collect those of the second loop.
u64 time_kmalloc(size_t size, unsigned int n, unsigned int *failed) {
  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < n; i++) {
    void *p = kmalloc(size, GFP_ATOMIC);
    if (!p) {
      (*failed)++;
      continue;
    }
    kfree(p);
  }
  return ktest_cycles() - start;
}

void bench_alloc(struct ktest *t, unsigned int size) {
  unsigned int failed = 0;
  u64 base = time_kmalloc(size, ROUNDS, &failed);
  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < ROUNDS; i++) {
    struct skbuff *skb = alloc_skb(size, GFP_ATOMIC);
    if (!skb) {
      failed++;
      continue;
    }
    kfree_skb(skb);
  }
  u64 cycles = ktest_cycles() - start;
  KT_EXPECT_EQ(t, failed, 0u);
  ktest_bench_note_vs(ROUNDS, cycles, ROUNDS, base, "kmalloc+kfree", "bench_skbuff: alloc_skb+kfree_skb %u bytes",
                      size);
}

void bench_clone(struct ktest *t, bool fclone) {
  unsigned int failed = 0;
  u64 base = time_kmalloc(sizeof(struct skbuff), ROUNDS, &failed);
  // Allocated before the clock starts and freed after it stops, so the cost of the original stays
  // out of the figure. Each clone is freed before the next is made.
  struct skbuff *skb = fclone ? alloc_skb_fclone(1500, GFP_ATOMIC) : alloc_skb(1500, GFP_ATOMIC);
  KT_ASSERT_TRUE(t, skb != nullptr);
  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < ROUNDS; i++) {
    struct skbuff *c = skb_clone(skb, GFP_ATOMIC);
    if (!c) {
      failed++;
      continue;
    }
    kfree_skb(c);
  }
  u64 cycles = ktest_cycles() - start;
  kfree_skb(skb);
  KT_EXPECT_EQ(t, failed, 0u);
  ktest_bench_note_vs(ROUNDS, cycles, ROUNDS, base, "kmalloc+kfree of a record",
                      "bench_skbuff: skb_clone+kfree_skb of %s", fclone ? "a fast-clone pair" : "a buffer");
}

void t_bench_skbuff(struct ktest *t) {
  // Creates the caches only if they are not there yet, as the allocations below need them.
  if (!skbuff_head_cache) skb_caches_init();
  bench_alloc(t, 256);
  bench_alloc(t, 1500);
  bench_clone(t, false);
  bench_clone(t, true);
}

const struct ktest_case bench_skbuff_cases[] = {KTEST_CASE(t_bench_skbuff)};

} // namespace

KTEST_SUITE_CONFIGURED(bench_skbuff, bench_skbuff_cases);
