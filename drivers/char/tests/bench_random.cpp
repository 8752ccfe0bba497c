// Random output costs, per value and per byte: get_random_u32 from its
// batch beside get_random_bytes of 4 bytes (a fresh state each time), and
// bulk output of 4096 bytes beside one ChaCha20 block per 64 bytes.  Not
// run by default: boot with "ktest=bench_random".
#include "nolvo/chacha.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/random.h"

namespace {

constexpr unsigned int ROUNDS = 20000, BULK_ROUNDS = 500;
u8 bulk[4096];

void t_bench_random_outputs(struct ktest *t) {
  // The batches only serve a ready generator.
  if (!rng_is_initialized()) pool_credit_bits(256);
  volatile u32 sink = 0;
  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < ROUNDS; i++) {
    u32 v;
    get_random_bytes(&v, sizeof(v));
    sink = sink + v;
  }
  u64 direct = ktest_cycles() - start;
  start = ktest_cycles();
  for (unsigned int i = 0; i < ROUNDS; i++) sink = sink + get_random_u32();
  u64 batched = ktest_cycles() - start;
  ktest_bench_note_vs(ROUNDS, batched, ROUNDS, direct, "get_random_bytes of 4", "bench_random: get_random_u32");

  u32 state[CHACHA_STATE_WORDS] = {};
  start = ktest_cycles();
  for (unsigned int i = 0; i < BULK_ROUNDS; i++)
    for (unsigned int off = 0; off < sizeof(bulk); off += CHACHA_BLOCK_SIZE) chacha_block_generic(state, bulk + off, 20);
  u64 blocks = ktest_cycles() - start;
  start = ktest_cycles();
  for (unsigned int i = 0; i < BULK_ROUNDS; i++) get_random_bytes(bulk, sizeof(bulk));
  u64 generated = ktest_cycles() - start;
  ktest_bench_note_vs(BULK_ROUNDS, generated, BULK_ROUNDS, blocks, "64 bare ChaCha20 blocks",
                      "bench_random: get_random_bytes of 4096");
  KT_EXPECT_TRUE(t, rng_is_initialized());
}

const struct ktest_case bench_random_cases[] = {
    KTEST_CASE(t_bench_random_outputs),
};

} // namespace

KTEST_SUITE_CONFIGURED(bench_random, bench_random_cases);
