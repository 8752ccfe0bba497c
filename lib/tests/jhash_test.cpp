// Jenkins' lookup3 hash: the byte form against lookup3's own check values,
// and the word-array and one-, two- and three-word forms against the byte
// form over the same little-endian bytes.
#include "nolvo/jhash.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

void t_jhash_check_values(struct ktest *t) {
  static const char text[] = "Four score and seven years ago";
  KT_EXPECT_EQ(t, jhash("", 0, 0), 0xdeadbeefu);
  KT_EXPECT_EQ(t, jhash("", 0, 0xdeadbeefu), 0xbd5b7ddeu);
  KT_EXPECT_EQ(t, jhash(text, 30, 0), 0x17770551u);
  KT_EXPECT_EQ(t, jhash(text, 30, 1), 0xcd628161u);
}

void t_jhash_word_forms(struct ktest *t) {
  static const struct {
    u32 w[3];
    u32 seed;
  } cases[] = {
      {{0, 0, 0}, 0},
      {{0x0100007fu, 0xc0a80001u, 0x00501f90u}, 0x12345678u},
      {{0xffffffffu, 0x80000000u, 1}, 0xfffffff0u},
  };
  for (const auto &c : cases) {
    u8 bytes[12];
    for (int i = 0; i < 12; i++) bytes[i] = (u8)(c.w[i / 4] >> (8 * (i % 4)));
    KT_EXPECT_EQ(t, jhash2(c.w, 3, c.seed), jhash(bytes, 12, c.seed));
    KT_EXPECT_EQ(t, jhash_3words(c.w[0], c.w[1], c.w[2], c.seed), jhash(bytes, 12, c.seed));
    KT_EXPECT_EQ(t, jhash_2words(c.w[0], c.w[1], c.seed), jhash(bytes, 8, c.seed));
    KT_EXPECT_EQ(t, jhash_1word(c.w[0], c.seed), jhash(bytes, 4, c.seed));
  }
}

const struct ktest_case jhash_cases[] = {KTEST_CASE(t_jhash_check_values), KTEST_CASE(t_jhash_word_forms)};

} // namespace

KTEST_SUITE(jhash, jhash_cases);
