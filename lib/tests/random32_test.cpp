// Tests of the pseudo-random generators: the shared one's seeding,
// re-keying and byte filling, the caller-owned one's seeding, and the
// re-keying interval.
#include "nolvo/ktest.h"
#include "nolvo/module.h"
#include "nolvo/random.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "../random32_internal.h"

namespace {

bool no_zero_word(const struct siprand_words &w) { return w.v[0] && w.v[1] && w.v[2] && w.v[3]; }

// Seeding and re-keying leave no zero word, whatever zeros the state had.
void t_seed_and_rekey_no_zero(struct ktest *t) {
  struct siprand_words saved = prandom_state_get();
  static const struct siprand_words starts[] = {{{1, 0, 0, 0}}, {{0, 0, 0, 0x80000000u}}, {{0, 7, 0, 9}}};
  static const u32 entropies[] = {0, 1, 0xffffffffu};
  for (const auto &start : starts) {
    for (u32 e : entropies) {
      prandom_state_set(start);
      prandom_seed(e);
      if (!KT_EXPECT_TRUE(t, no_zero_word(prandom_state_get()))) ktest_note("entropy %#x", e);
    }
  }
  for (int i = 0; i < 16; i++) {
    prandom_rekey();
    KT_EXPECT_TRUE(t, no_zero_word(prandom_state_get()));
  }
  prandom_state_set(saved);
}

// Bytes come from whole output words: 7 bytes take exactly two (the second
// one's low three bytes), 0 bytes none.
void t_bytes_use_whole_words(struct ktest *t) {
  unsigned long flags = arch_local_irq_save();  // the tick stirs the noise
  struct siprand_words start = prandom_state_get();
  u8 buf[8];
  memset(buf, 0xa5, sizeof(buf));
  prandom_bytes(buf, 0);
  struct siprand_words after_none = prandom_state_get();
  prandom_bytes(buf, 7);
  struct siprand_words after_seven = prandom_state_get();
  prandom_state_set(start);
  u32 w1 = prandom_u32(), w2 = prandom_u32();
  struct siprand_words after_two = prandom_state_get();
  arch_local_irq_restore(flags);

  KT_EXPECT_MEMEQ(t, &after_none, &start, sizeof(start));
  KT_EXPECT_MEMEQ(t, &after_seven, &after_two, sizeof(after_two));
  const u8 want[8] = {(u8)w1, (u8)(w1 >> 8), (u8)(w1 >> 16), (u8)(w1 >> 24), (u8)w2, (u8)(w2 >> 8), (u8)(w2 >> 16),
                      0xa5};
  KT_EXPECT_MEMEQ(t, buf, want, sizeof(want));
}

// Seeds below a component's minimum are raised, so the generator never sticks at 0.
void t_full_state_minimums(struct ktest *t) {
  static const u32 seeds[][4] = {{0, 0, 0, 0}, {1, 7, 15, 127}, {2, 8, 16, 128}};
  for (const auto &x : seeds) {
    struct rnd_state s;
    rnd_state_seed(&s, x);
    KT_EXPECT_GE(t, s.s1, 2u);
    KT_EXPECT_GE(t, s.s2, 8u);
    KT_EXPECT_GE(t, s.s3, 16u);
    KT_EXPECT_GE(t, s.s4, 128u);
    u32 any = 0;
    for (int i = 0; i < 8; i++) any |= prandom_u32_state(&s);
    KT_EXPECT_NE(t, any, 0u);
  }
  struct rnd_state s[1];
  prandom_seed_full_state(s);
  KT_EXPECT_TRUE(t, s[0].s1 >= 2 && s[0].s2 >= 8 && s[0].s3 >= 16 && s[0].s4 >= 128);
}

// The same seed gives the same stream, in words and in bytes.
void t_state_streams_repeat(struct ktest *t) {
  static const u32 x[4] = {12345, 67890, 13579, 24680};
  struct rnd_state a, b;
  rnd_state_seed(&a, x);
  rnd_state_seed(&b, x);
  u8 bytes[6];
  prandom_bytes_state(&a, bytes, sizeof(bytes));
  u32 w1 = prandom_u32_state(&b), w2 = prandom_u32_state(&b);
  const u8 want[6] = {(u8)w1, (u8)(w1 >> 8), (u8)(w1 >> 16), (u8)(w1 >> 24), (u8)w2, (u8)(w2 >> 8)};
  KT_EXPECT_MEMEQ(t, bytes, want, sizeof(want));
  KT_EXPECT_EQ(t, prandom_u32_state(&a), prandom_u32_state(&b));
}

// Re-keying waits 40 to 80 seconds before rounding.
void t_reseed_interval(struct ktest *t) {
  struct {
    u32 r;
    unsigned long ticks;
  } const cases[] = {{0, 4000}, {0x80000000u, 6000}, {0xffffffffu, 7999}};
  for (const auto &c : cases) KT_EXPECT_EQ(t, prandom_reseed_delay(c.r), c.ticks);
}

// Modules reach the noise word by name (a kernel symbol holds no module
// reference, so nothing is put back).
void t_noise_exported(struct ktest *t) { KT_EXPECT_TRUE(t, __symbol_get("net_rand_noise") == &net_rand_noise); }

const struct ktest_case random32_cases[] = {
    KTEST_CASE(t_seed_and_rekey_no_zero),
    KTEST_CASE(t_bytes_use_whole_words),
    KTEST_CASE(t_full_state_minimums),
    KTEST_CASE(t_state_streams_repeat),
    KTEST_CASE(t_reseed_interval),
    KTEST_CASE(t_noise_exported),
};

} // namespace

KTEST_SUITE(random32, random32_cases);
