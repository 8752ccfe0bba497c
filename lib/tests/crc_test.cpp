// The CRCs against their published check values over "123456789", the
// reflected CRCs against a bit-at-a-time register over every start alignment
// and the lengths where the word, block and three-run paths begin and end,
// and the zero-run shift against feeding the zero bytes one at a time.
#include "nolvo/bitrev.h"
#include "nolvo/crc16.h"
#include "nolvo/crc32.h"
#include "nolvo/gfp.h"
#include "nolvo/ktest.h"
#include "nolvo/module.h"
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

u32 crc_bitwise(u32 crc, const u8 *p, size_t len, u32 poly) {
  while (len--) {
    crc ^= *p++;
    for (int b = 0; b < 8; b++) crc = (crc >> 1) ^ (crc & 1 ? poly : 0);
  }
  return crc;
}

void t_crc32_lengths_alignments(struct ktest *t) {
  // Three runs of 256 bytes make one block of the three-register path.
  constexpr unsigned int MAX = 3 * 768 + 64, SLACK = 8;
  u8 *buf = (u8 *)__get_free_pages(GFP_KERNEL, 1);
  KT_ASSERT_TRUE(t, buf != nullptr);
  for (unsigned int i = 0; i < MAX + SLACK; i++) buf[i] = (u8)(i * 167 + (i >> 7) * 13 + 1);
  static const unsigned int lengths[] = {0,   1,   2,   3,   4,   5,   7,   8,   15,  16,   17,   19,
                                         31,  32,  63,  64,  65,  255, 256, 257, 767, 768,  769,  771,
                                         783, 784, 1023, 1536, 1537, 2303, 2304, 2305, 2307, MAX};
  static const u32 seeds[] = {0xffffffffu, 0, 0x12345678u};
  unsigned int bad = 0;
  for (unsigned int off = 0; off < SLACK; off++) {
    for (unsigned int n : lengths) {
      for (u32 seed : seeds) {
        u32 want_c = crc_bitwise(seed, buf + off, n, CRC32C_POLY_LE);
        u32 want_le = crc_bitwise(seed, buf + off, n, CRC32_POLY_LE);
        u32 got_c = __crc32c_le(seed, buf + off, n), got_le = crc32_le(seed, buf + off, n);
        if (got_c != want_c || got_le != want_le) {
          if (bad++ < 8)
            ktest_note("offset %u length %u seed %#x: crc32c %#x (want %#x), crc32 %#x (want %#x)", off, n, seed,
                       got_c, want_c, got_le, want_le);
        }
      }
    }
  }
  KT_EXPECT_EQ(t, bad, 0u);
  // A run split anywhere equals the whole run.
  static const unsigned int splits[] = {1, 3, 4, 255, 768, 769, 1000};
  for (unsigned int s : splits)
    KT_EXPECT_EQ(t, __crc32c_le(__crc32c_le(~0u, buf + 1, s), buf + 1 + s, MAX - s), __crc32c_le(~0u, buf + 1, MAX));
  free_pages((unsigned long)buf, 1);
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

// Modules reach the 16-bit table by name (a kernel symbol holds no module
// reference, so nothing is put back).
void t_crc16_table_exported(struct ktest *t) { KT_EXPECT_TRUE(t, __symbol_get("crc16_table") == crc16_table); }

// The big-endian Ethernet CRC the drivers hash multicast addresses with:
// the reflected CRC of the bytes, bit-reversed, equals the MSB-first CRC of
// the bytes each reversed through the table.
void t_bitrev_big_endian_crc(struct ktest *t) {
  static const u8 addr[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
  u8 rev[6];
  for (int i = 0; i < 6; i++) rev[i] = bitrev8(addr[i]);
  KT_EXPECT_EQ(t, bitrev32(crc32_le(~0u, addr, 6)), crc32_be(~0u, rev, 6));
  KT_EXPECT_EQ(t, bitrev16(0x1234), 0x2c48u);
  KT_EXPECT_EQ(t, bitrev32(0x00000001u), 0x80000000u);
  KT_EXPECT_TRUE(t, __symbol_get("byte_rev_table") == byte_rev_table);
}

const struct ktest_case crc_cases[] = {
    KTEST_CASE(t_bitrev_big_endian_crc),
    KTEST_CASE(t_crc_check_values),
    KTEST_CASE(t_crc32_lengths_alignments),
    KTEST_CASE(t_crc32_shift),
    KTEST_CASE(t_crc16_table_exported),
};

} // namespace

KTEST_SUITE(crc, crc_cases);
