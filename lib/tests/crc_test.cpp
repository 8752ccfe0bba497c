// The CRCs against their published check values over "123456789", and the
// zero-run shift against feeding the zero bytes one at a time.
#include "nolvo/crc16.h"
#include "nolvo/crc32.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

const u8 check_input[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

void t_crc_check_values(struct ktest *t) {
  KT_EXPECT_EQ(t, crc32_le(0xffffffffu, check_input, 9), 0x340bc6d9u);
  KT_EXPECT_EQ(t, ~crc32_le(0xffffffffu, check_input, 9), 0xcbf43926u);
  KT_EXPECT_EQ(t, ~__crc32c_le(0xffffffffu, check_input, 9), 0xe3069283u);
  KT_EXPECT_EQ(t, crc16(0, check_input, 9), (u16)0xbb3d);
  KT_EXPECT_EQ(t, crc32_be(0xffffffffu, check_input, 9), 0x0376e6e7u);
  KT_EXPECT_EQ(t, ~crc32_be(0xffffffffu, check_input, 9), 0xfc891918u);
  // Length 0 returns the running value; a split run equals the whole one.
  KT_EXPECT_EQ(t, crc32_le(0x1234u, check_input, 0), 0x1234u);
  KT_EXPECT_EQ(t, __crc32c_le(__crc32c_le(0xffffffffu, check_input, 4), check_input + 4, 5),
               __crc32c_le(0xffffffffu, check_input, 9));
  KT_EXPECT_EQ(t, crc16_table[1], (u16)0xc0c1);
}

void t_crc32_shift(struct ktest *t) {
  static const u8 zeros[300] = {};
  static const u32 seeds[] = {0, 1, 0xffffffffu, 0x12345678u, 0x80000000u};
  static const unsigned int lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 16, 31, 64, 129, 300};
  for (u32 c : seeds) {
    for (unsigned int n : lengths) {
      if (!KT_EXPECT_EQ(t, crc32_le_shift(c, n), crc32_le(c, zeros, n)) ||
          !KT_EXPECT_EQ(t, __crc32c_le_shift(c, n), __crc32c_le(c, zeros, n)))
        ktest_note("seed %#x, %u zero bytes", c, n);
    }
  }
  KT_EXPECT_EQ(t, crc32_le_shift(0x12345678u, 5), 0x7c52c6efu);
}

const struct ktest_case crc_cases[] = {
    KTEST_CASE(t_crc_check_values),
    KTEST_CASE(t_crc32_shift),
};

} // namespace

KTEST_SUITE(crc, crc_cases);
