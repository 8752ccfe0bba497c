// Tests of the bit operations, bitmaps, bit searches, regions and the
// bitmap text forms.

#include "nolvo/bitmap.h"
#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Runs the bit helpers on small local word arrays and compares the results with literal words or
// with a bit-by-bit model built on ref_bit, which shares no code with the helpers. The literals
// and ref_bit take a map word to be 32 bits wide. Many arrays carry one word more than the map
// needs, set to this pattern and compared again after the calls, so a write past the map's last
// word shows up. Each case builds its own maps, and the table at the end hands the cases to the
// test framework as one suite.
constexpr unsigned long guard = 0xa5a5a5a5UL;

// Reference bit access, independent of the code under test.
bool ref_bit(const unsigned long *map, unsigned int i) { return (map[i / 32] >> (i % 32)) & 1; }

// ---------------------------------------------------------------------------
// Single-bit operations and scans.

void t_bitops_single(struct ktest *t) {
  // The results go through locals: each call changes the map.
  unsigned long m[3] = {0, 0, guard};
  // Both ends of both words, so a wrong word index or a wrong shift within the word gives a
  // visible difference.
  static const unsigned int bits[] = {0, 31, 32, 63};
  for (unsigned int b : bits) {
    bool r[8];
    r[0] = test_bit(b, m);
    r[1] = test_and_set_bit(b, m);
    r[2] = test_bit(b, m);
    r[3] = test_and_set_bit(b, m);
    r[4] = test_and_clear_bit(b, m);
    r[5] = test_and_clear_bit(b, m);
    r[6] = test_and_change_bit(b, m);
    r[7] = test_and_change_bit(b, m);
    // The answers are the bit's state before each call. From clear: test 0, set returns 0, test 1,
    // set again 1, clear 1, clear again 0, change 0 (now set), change 1 (now clear). The bit ends
    // clear, which the next check and the second half of the loop build on.
    static const bool want[8] = {false, false, true, true, true, false, false, true};
    if (!KT_EXPECT_MEMEQ(t, r, want, sizeof(want))) KT_FAIL(t, "test-and-update of bit %u", b);
    KT_EXPECT_FALSE(t, test_bit(b, m));

    set_bit(b, m);
    KT_EXPECT_TRUE(t, test_bit(b, m));
    change_bit(b, m);
    KT_EXPECT_FALSE(t, test_bit(b, m));
    __set_bit(b, m);
    r[0] = __test_and_clear_bit(b, m);
    r[1] = __test_and_set_bit(b, m);
    r[2] = __test_and_change_bit(b, m);
    r[3] = __test_and_change_bit(b, m);
    // The bit is set on entry, so clear returns 1, set 0, change 1 (now clear) and change 0 (now
    // set). The comparison covers the first four bytes of r; the rest still hold values from the
    // first half.
    static const bool want2[4] = {true, false, true, false};
    if (!KT_EXPECT_MEMEQ(t, r, want2, sizeof(want2))) KT_FAIL(t, "plain forms on bit %u", b);
    // The plain forms leave the bit set. Without this clear the zero checks after the loop would
    // fail.
    clear_bit(b, m);
  }
  KT_EXPECT_EQ(t, m[0], 0UL);
  KT_EXPECT_EQ(t, m[1], 0UL);
  KT_EXPECT_EQ(t, m[2], guard);

  // Bit 33 is bit 1 of word 1, hence the value 2. The calls after it leave bits 0 and 5 in word 0,
  // which is 0x21, and clear bit 33 again.
  set_bit(33, m);
  KT_EXPECT_EQ(t, m[1], 2UL);
  __change_bit(0, m);
  __assign_bit(5, m, true);
  assign_bit(33, m, false);
  KT_EXPECT_EQ(t, m[0], 0x21UL);
  KT_EXPECT_EQ(t, m[1], 0UL);
}

// Two numberings are checked side by side: __ffs and __fls count from 0 and have no answer for a
// zero word, while ffs and fls count from 1 and keep 0 for "no bit". For 0x00010010, with bits 4
// and 16 set, that gives 4 and 16 against 5 and 17.
void t_bitops_scans(struct ktest *t) {
  struct {
    u32 w;
    unsigned long ffs0, fls0;  // __ffs, __fls (w != 0)
    int ffs1, fls1;            // ffs, fls
    unsigned int weight;
  } static const cases[] = {
      {1, 0, 0, 1, 1, 1},
      {0x80000000u, 31, 31, 32, 32, 1},
      {0x00010010u, 4, 16, 5, 17, 2},
      {0xffffffffu, 0, 31, 1, 32, 32},
      {0x7ffffffeu, 1, 30, 2, 31, 30},
  };
  for (const auto &c : cases) {
    KT_EXPECT_EQ(t, __ffs(c.w), c.ffs0);
    KT_EXPECT_EQ(t, __fls(c.w), c.fls0);
    KT_EXPECT_EQ(t, ffs((int)c.w), c.ffs1);
    KT_EXPECT_EQ(t, fls(c.w), c.fls1);
    KT_EXPECT_EQ(t, hweight32(c.w), c.weight);
  }
  KT_EXPECT_EQ(t, ffs(0), 0);
  KT_EXPECT_EQ(t, fls(0), 0);
  KT_EXPECT_EQ(t, hweight32(0), 0u);
  KT_EXPECT_EQ(t, ffz(0UL), 0UL);
  KT_EXPECT_EQ(t, ffz(0x7fffffffUL), 31UL);
  KT_EXPECT_EQ(t, fls64(0), 0);
  KT_EXPECT_EQ(t, fls64(1ULL << 63), 64);
  // Bit 32 is the lowest bit of the upper half, so the answer 33 needs the upper half to be looked
  // at first and 32 to be added to its result.
  KT_EXPECT_EQ(t, fls64(0x100000000ULL), 33);
  KT_EXPECT_EQ(t, __ffs64(1ULL << 40), 40u);
  KT_EXPECT_EQ(t, hweight64(~0ULL), 64u);
  KT_EXPECT_EQ(t, hweight8(0xa5), 4u);
  KT_EXPECT_EQ(t, hweight16(0xffff), 16u);
  KT_EXPECT_EQ(t, GENMASK(31, 0), 0xffffffffUL);
  KT_EXPECT_EQ(t, GENMASK(7, 4), 0xf0UL);
  KT_EXPECT_EQ(t, GENMASK_ULL(63, 62), 0xc000000000000000ULL);
  // Bit 31 wraps round to bit 0 and bit 0 moves to bit 1, giving 3. The rotation by 0 further down
  // is an edge case because a plain shift by 32 - 0 would be undefined for a 32-bit value.
  KT_EXPECT_EQ(t, rol32(0x80000001u, 1), 3u);
  KT_EXPECT_EQ(t, ror32(3u, 1), 0x80000001u);
  KT_EXPECT_EQ(t, rol32(0x12345678u, 0), 0x12345678u);
  // The second argument is the index of the sign bit, not a width: with 7, 0x80 has its sign bit
  // set and becomes -128, while 0x7f stays 127.
  KT_EXPECT_EQ(t, sign_extend32(0x80, 7), -128);
  KT_EXPECT_EQ(t, sign_extend32(0x7f, 7), 127);
  // The order is rounded up to the next power of two: 5 needs 8, so order 3, and 8 itself is also
  // order 3.
  KT_EXPECT_EQ(t, get_count_order(1), 0);
  KT_EXPECT_EQ(t, get_count_order(5), 3);
  KT_EXPECT_EQ(t, get_count_order(8), 3);
}

// ---------------------------------------------------------------------------
// Word-wise operations.

void t_wordwise_tail_bits(struct ktest *t) {
  // 33 bits: word 1 holds bit 32 and 31 tail bits.
  const unsigned long a[2] = {0xf0f0f0f0UL, 0xfffffff1UL};
  const unsigned long b[2] = {0x0ff00ff0UL, 0x80000003UL};
  unsigned long d[3] = {0, 0, guard};

  __bitmap_or(d, a, b, 33);
  KT_EXPECT_EQ(t, d[0], 0xfff0fff0UL);
  KT_EXPECT_EQ(t, d[1], 0xfffffff3UL);  // whole word, tail bits included
  __bitmap_xor(d, a, b, 33);
  KT_EXPECT_EQ(t, d[1], 0x7ffffff2UL);
  // The result says whether a bit inside the map is left. Word 1 is 0x80000001 before masking, and
  // bit 31 of it is a tail bit, so 1 is stored. For andnot the same word keeps nothing within the
  // map, and the true result comes from word 0 alone.
  KT_EXPECT_TRUE(t, __bitmap_and(d, a, b, 33));
  KT_EXPECT_EQ(t, d[0], 0x00f000f0UL);
  KT_EXPECT_EQ(t, d[1], 1UL);           // tail bits cleared
  KT_EXPECT_TRUE(t, __bitmap_andnot(d, a, b, 33));
  KT_EXPECT_EQ(t, d[0], 0xf000f000UL);
  KT_EXPECT_EQ(t, d[1], 0UL);
  __bitmap_complement(d, a, 33);
  KT_EXPECT_EQ(t, d[1], 0x0000000eUL);
  KT_EXPECT_EQ(t, d[2], guard);

  // Only the tail bits differ: the map results ignore them.
  const unsigned long x[2] = {0x1UL, 0x1UL};
  // Word 1 holds bit 32 and bits 40-47. A 33-bit map sees bit 32 alone, so x and y look equal; at
  // 41 bits, bit 40 comes into view and they differ. The weights follow: 2 in 33 bits, 1 + 9 = 10
  // in 64.
  const unsigned long y[2] = {0x1UL, 0xff01UL};
  // Despite its name this map has bits 33-63 set; it is empty when taken as 33 bits and no longer
  // empty at 34.
  const unsigned long zero[2] = {0, 0xfffffffeUL};
  KT_EXPECT_TRUE(t, __bitmap_equal(x, y, 33));
  KT_EXPECT_FALSE(t, __bitmap_equal(x, y, 41));
  KT_EXPECT_TRUE(t, __bitmap_subset(y, x, 33));
  KT_EXPECT_FALSE(t, __bitmap_subset(y, x, 64));
  KT_EXPECT_FALSE(t, __bitmap_intersects(zero, y, 33));
  KT_EXPECT_TRUE(t, __bitmap_intersects(zero, y, 41));
  KT_EXPECT_EQ(t, __bitmap_weight(y, 33), 2u);
  KT_EXPECT_EQ(t, __bitmap_weight(y, 64), 10u);
  KT_EXPECT_EQ(t, __bitmap_weight(zero, 33), 0u);
  KT_EXPECT_FALSE(t, __bitmap_and(d, zero, y, 33));
  KT_EXPECT_FALSE(t, __bitmap_andnot(d, zero, zero, 33));
  KT_EXPECT_TRUE(t, bitmap_empty(zero, 33));
  KT_EXPECT_FALSE(t, bitmap_empty(zero, 34));

  const unsigned long u1[2] = {0x0000ffffUL, 0};
  const unsigned long u2[2] = {0xffff0000UL, 1};
  // Bits 48-63 are in neither input. At 33 bits they are tail bits and the union matches; at 49
  // bits, bit 48 counts and the match fails.
  const unsigned long uz[2] = {0xffffffffUL, 0xffff0001UL};
  KT_EXPECT_TRUE(t, bitmap_union_equals(u1, u2, uz, 33));
  KT_EXPECT_FALSE(t, bitmap_union_equals(u1, u2, uz, 49));
  KT_EXPECT_FALSE(t, bitmap_union_equals(u1, u1, uz, 33));

  // Replace takes new where mask is set, old elsewhere.
  const unsigned long old_[2] = {0x11111111UL, 0x22222222UL};
  const unsigned long new_[2] = {0xaaaaaaaaUL, 0xbbbbbbbbUL};
  const unsigned long mask[2] = {0xffff0000UL, 0x0000ffffUL};
  __bitmap_replace(d, old_, new_, mask, 64);
  KT_EXPECT_EQ(t, d[0], 0xaaaa1111UL);
  KT_EXPECT_EQ(t, d[1], 0x2222bbbbUL);
  KT_EXPECT_EQ(t, d[2], guard);

  // Empty and full maps of a size that is not a multiple of 32.
  unsigned long f[3] = {~0UL, 0x3fffUL, 0};
  // 46 bits are one full word and 14 bits of the next, which 0x3fff fills exactly. One bit more
  // reaches the clear bit 46.
  KT_EXPECT_TRUE(t, bitmap_full(f, 46));
  KT_EXPECT_FALSE(t, bitmap_full(f, 47));
  KT_EXPECT_EQ(t, bitmap_weight(f, 46), 46u);
}

void t_set_clear_ranges(struct ktest *t) {
  struct {
    unsigned int start, len;
  } static const cases[] = {
      {0, 1}, {0, 32}, {0, 96}, {31, 1}, {31, 2}, {5, 20}, {30, 40}, {32, 32}, {95, 1}, {1, 94},
      {10, 0},
  };
  // Each range is tried on an empty and on a full three-word map. {30, 40} covers bits 30-69, so
  // it needs a partial first word, a whole middle word and a partial last one; {10, 0} must change
  // nothing.
  for (const auto &c : cases) {
    unsigned long m[4] = {0, 0, 0, guard};
    __bitmap_set(m, c.start, (int)c.len);
    unsigned int bad = 0;
    for (unsigned int i = 0; i < 96; i++)
      if (ref_bit(m, i) != (i >= c.start && i < c.start + c.len)) bad++;
    if (!KT_EXPECT_EQ(t, bad, 0u) || !KT_EXPECT_EQ(t, m[3], guard))
      KT_FAIL(t, "set %u+%u", c.start, c.len);

    unsigned long z[4] = {~0UL, ~0UL, ~0UL, guard};
    __bitmap_clear(z, c.start, (int)c.len);
    bad = 0;
    // The map began full, so the test is reversed: a bit is wrong when its value equals "inside
    // the range".
    for (unsigned int i = 0; i < 96; i++)
      if (ref_bit(z, i) == (i >= c.start && i < c.start + c.len)) bad++;
    if (!KT_EXPECT_EQ(t, bad, 0u) || !KT_EXPECT_EQ(t, z[3], guard))
      KT_FAIL(t, "clear %u+%u", c.start, c.len);
  }
}

// A 70-bit source with a recognisable pattern and set tail bits.
void shift_source(unsigned long *src) {
  src[0] = 0x8badf00dUL;
  src[1] = 0xdeadbeefUL;
  src[2] = 0xffffff25UL;  // bits 64-69 = 100101, tail bits set
}

void t_shifts(struct ktest *t) {
  constexpr unsigned int n = 70;
  // The distances lie around the word boundaries, where a shift turns into a move of whole words.
  // 69 leaves one bit in the map, and 70, 96 and 200 must leave none.
  static const unsigned int shifts[] = {0, 1, 7, 31, 32, 33, 63, 64, 69, 70, 96, 200};
  for (unsigned int k : shifts) {
    unsigned long src[3], dst[4];
    shift_source(src);

    // The filler has bits set in every word, so a destination word the shift does not write is
    // seen as wrong bits. The guard goes in afterwards because the fill covers it too.
    memset(dst, 0x5a, sizeof(dst));
    dst[3] = guard;
    __bitmap_shift_right(dst, src, k, n);
    unsigned int bad = 0;
    // Bit i comes from bit i + k, or is zero once that is past the map. With k = 7, bit 69 would
    // come from source bit 76, a set tail bit, and must still read 0.
    for (unsigned int i = 0; i < n; i++)
      if (ref_bit(dst, i) != (i + k < n && ref_bit(src, i + k))) bad++;
    if (!KT_EXPECT_EQ(t, bad, 0u) || !KT_EXPECT_EQ(t, dst[3], guard))
      KT_FAIL(t, "shift right by %u", k);

    memset(dst, 0x5a, sizeof(dst));
    dst[3] = guard;
    __bitmap_shift_left(dst, src, k, n);
    bad = 0;
    // Testing i >= k first gives the zeros at the bottom and also keeps i - k from wrapping to a
    // huge index.
    for (unsigned int i = 0; i < n; i++)
      if (ref_bit(dst, i) != (i >= k && ref_bit(src, i - k))) bad++;
    if (!KT_EXPECT_EQ(t, bad, 0u) || !KT_EXPECT_EQ(t, dst[3], guard))
      KT_FAIL(t, "shift left by %u", k);

    // In place gives the same words as into a separate map.
    unsigned long in[4], out[3];
    shift_source(in);
    in[3] = guard;
    __bitmap_shift_right(out, src, k, n);
    __bitmap_shift_right(in, in, k, n);
    if (!KT_EXPECT_MEMEQ(t, in, out, sizeof(out)) || !KT_EXPECT_EQ(t, in[3], guard))
      KT_FAIL(t, "in-place shift right by %u", k);
    // The previous shift overwrote this map, so the source is loaded again before the other
    // direction is tried. The guard in word 3 is left as it was.
    shift_source(in);
    __bitmap_shift_left(out, src, k, n);
    __bitmap_shift_left(in, in, k, n);
    if (!KT_EXPECT_MEMEQ(t, in, out, sizeof(out)) || !KT_EXPECT_EQ(t, in[3], guard))
      KT_FAIL(t, "in-place shift left by %u", k);
  }

  // The top k bits of a right shift are zero, the tail bits of the source
  // do not come down into the map.
  unsigned long s[2] = {0, 0xffffffffUL}, d[2];
  // Bits 32-35 land in 28-31 and bits 36-39 in 32-35. If tail bits 40-43 came down as well, the
  // low byte of word 1 would be 0xff instead of 0x0f.
  __bitmap_shift_right(d, s, 4, 40);
  KT_EXPECT_EQ(t, d[0], 0xf0000000UL);
  KT_EXPECT_EQ(t, d[1] & 0xffUL, 0x0fUL);
}

void t_cut(struct ktest *t) {
  constexpr unsigned int n = 70;
  struct {
    unsigned int first, cut;
  } static const cases[] = {
      {0, 0}, {0, 1}, {0, 32}, {3, 5}, {31, 1}, {31, 33}, {32, 32}, {40, 29}, {69, 1}, {10, 100},
      {60, 0},
  };
  // The cut removes `cut` bits from `first` on and moves the higher ones down. For {3, 5}, bits
  // 0-2 stay and bit 3 takes the old bit 8.
  for (const auto &c : cases) {
    unsigned long src[3], dst[4];
    shift_source(src);
    dst[3] = guard;
    bitmap_cut(dst, src, c.first, c.cut, n);
    unsigned int bad = 0;
    for (unsigned int i = 0; i < n; i++) {
      // Unlike the shift, the cut is expected to bring tail bits down: for {3, 5}, bit 69 takes
      // bit 74 of the last source word. Zeros come in from bit 96 on, and that check also keeps
      // ref_bit inside the three words when the cut is 100.
      bool want = i < c.first ? ref_bit(src, i) : (i + c.cut < 96 && ref_bit(src, i + c.cut));
      if (ref_bit(dst, i) != want) bad++;
    }
    if (!KT_EXPECT_EQ(t, bad, 0u) || !KT_EXPECT_EQ(t, dst[3], guard))
      KT_FAIL(t, "cut %u+%u", c.first, c.cut);

    unsigned long in[4];
    shift_source(in);
    in[3] = guard;
    bitmap_cut(in, in, c.first, c.cut, n);
    if (!KT_EXPECT_MEMEQ(t, in, dst, sizeof(src)) || !KT_EXPECT_EQ(t, in[3], guard))
      KT_FAIL(t, "in-place cut %u+%u", c.first, c.cut);
  }
}

// ---------------------------------------------------------------------------
// Searches.

void t_find_edges(struct ktest *t) {
  // 70 bits: bits 0, 31, 32 and 69 set; the tail bits above 69 set too.
  unsigned long m[3] = {0x80000001UL, 0x00000001UL, 0xffffffe0UL};
  constexpr unsigned long n = 70;

  // The start position itself is included in a search, and "nothing found" is reported as the map
  // size. Callers therefore compare the result with the size, not with zero.
  KT_EXPECT_EQ(t, find_first_bit(m, n), 0UL);
  KT_EXPECT_EQ(t, find_next_bit(m, n, 1), 31UL);
  KT_EXPECT_EQ(t, find_next_bit(m, n, 31), 31UL);
  KT_EXPECT_EQ(t, find_next_bit(m, n, 32), 32UL);
  KT_EXPECT_EQ(t, find_next_bit(m, n, 33), 69UL);
  KT_EXPECT_EQ(t, find_next_bit(m, n, 69), 69UL);
  KT_EXPECT_EQ(t, find_next_bit(m, 69, 33), 69UL);  // bit 69 outside a 69-bit map
  KT_EXPECT_EQ(t, find_next_bit(m, 65, 33), 65UL);  // tail bits never found
  KT_EXPECT_EQ(t, find_next_bit(m, n, n), n);
  KT_EXPECT_EQ(t, find_next_bit(m, n, n + 100), n);
  KT_EXPECT_EQ(t, find_last_bit(m, n), 69UL);
  KT_EXPECT_EQ(t, find_last_bit(m, 69), 32UL);
  // The same result 0 has two meanings here: with size 1 it is the set bit 0, and with size 0 it
  // equals the size, so nothing was found.
  KT_EXPECT_EQ(t, find_last_bit(m, 1), 0UL);
  KT_EXPECT_EQ(t, find_last_bit(m, 0), 0UL);

  KT_EXPECT_EQ(t, find_first_zero_bit(m, n), 1UL);
  KT_EXPECT_EQ(t, find_next_zero_bit(m, n, 31), 33UL);
  KT_EXPECT_EQ(t, find_next_zero_bit(m, n, 69), n);
  KT_EXPECT_EQ(t, find_next_zero_bit(m, n, 68), 68UL);

  // At or past the end the map is not read at all.
  KT_EXPECT_EQ(t, find_next_bit(nullptr, n, n), n);
  KT_EXPECT_EQ(t, find_next_zero_bit(nullptr, n, n + 1), n);
  KT_EXPECT_EQ(t, find_next_and_bit(nullptr, nullptr, n, n), n);
  KT_EXPECT_EQ(t, find_first_bit(nullptr, 0), 0UL);
  KT_EXPECT_EQ(t, find_last_bit(nullptr, 0), 0UL);

  // Empty and full maps.
  const unsigned long empty[3] = {0, 0, 0};
  const unsigned long full[3] = {~0UL, ~0UL, ~0UL};
  KT_EXPECT_EQ(t, find_first_bit(empty, n), n);
  KT_EXPECT_EQ(t, find_last_bit(empty, n), n);
  KT_EXPECT_EQ(t, find_next_bit(empty, n, 5), n);
  KT_EXPECT_EQ(t, find_first_zero_bit(full, n), n);
  KT_EXPECT_EQ(t, find_next_zero_bit(full, n, 40), n);
  KT_EXPECT_EQ(t, find_last_bit(full, n), 69UL);
  KT_EXPECT_EQ(t, find_first_zero_bit(full, 64), 64UL);

  // Both maps.
  const unsigned long a2[3] = {0x80000000UL, 0x10UL, 0x20UL};
  // The common bits are 31 and 69; bit 36 is in a2 alone. The two answers of 69 below differ in
  // meaning: in 70 bits it is a found bit, in 69 bits it is the size.
  KT_EXPECT_EQ(t, find_next_and_bit(m, a2, n, 0), 31UL);
  KT_EXPECT_EQ(t, find_next_and_bit(m, a2, n, 32), 69UL);
  KT_EXPECT_EQ(t, find_next_and_bit(m, a2, 69, 32), 69UL);
  KT_EXPECT_EQ(t, find_next_and_bit(m, empty, n, 0), n);

  unsigned long bit, count = 0, sum = 0;
  for_each_set_bit(bit, m, n) {
    count++;
    sum += bit;
  }
  KT_EXPECT_EQ(t, count, 4UL);
  KT_EXPECT_EQ(t, sum, 0UL + 31 + 32 + 69);
  count = 0;
  for_each_clear_bit(bit, m, n) count++;
  KT_EXPECT_EQ(t, count, 66UL);
}

void t_find_clump8(struct ktest *t) {
  const unsigned long m[2] = {0x00ab0000UL, 0x81000000UL};
  unsigned long clump = 0;
  // A set bit is looked up first and its position rounded down to a multiple of 8; the whole byte
  // there is handed back. From 24 the next set bit is 56, so the byte 0x81 is returned.
  KT_EXPECT_EQ(t, find_next_clump8(&clump, m, 64, 0), 16UL);
  KT_EXPECT_EQ(t, clump, 0xabUL);
  KT_EXPECT_EQ(t, find_next_clump8(&clump, m, 64, 24), 56UL);
  KT_EXPECT_EQ(t, clump, 0x81UL);
  KT_EXPECT_EQ(t, find_next_clump8(&clump, m, 64, 60), 56UL);  // bit 63 rounds down
  clump = 7;
  KT_EXPECT_EQ(t, find_next_clump8(&clump, m, 64, 64), 64UL);
  KT_EXPECT_EQ(t, clump, 7UL);  // untouched when nothing is found

  unsigned long start, n = 0;
  // The two set bits of 0x81 lie in one byte and count once, so the loop runs for 16 and 56.
  for_each_set_clump8(start, clump, m, 64) n++;
  KT_EXPECT_EQ(t, n, 2UL);
}

// ---------------------------------------------------------------------------
// Free areas and regions.

void t_zero_area(struct ktest *t) {
  // 100 bits: 0-9 used, 20 used, 64-69 used.
  unsigned long m[5] = {0, 0, 0, 0, guard};
  __bitmap_set(m, 0, 10);
  __set_bit(20, m);
  __bitmap_set(m, 64, 6);

  // `mask` is the alignment minus one, and `offset` is added before aligning and taken off again:
  // from 10 with 7 and 2, 12 rounds up to 16, which gives 14. A result is a fit when result + nr
  // is within the 100 bits; a failure returns a value above 100.
  struct {
    unsigned long start;
    unsigned int nr;
    unsigned long mask, offset, want;
  } static const cases[] = {
      {0, 5, 0, 0, 10},      // first gap
      {0, 10, 0, 0, 10},     // exactly fits 10-19
      {0, 11, 0, 0, 21},     // 10-20 blocked by 20
      {0, 4, 7, 0, 16},      // aligned to 8: 10 moves to 16
      {0, 4, 7, 2, 14},      // (p + 2) % 8 == 0
      {0, 40, 0, 0, 21},     // 21-60
      {0, 44, 0, 0, 114},    // 21-64 blocked, 70-113 too long: its end returned
      {65, 30, 0, 0, 70},    // 70-99, up to the last bit
      {65, 31, 0, 0, 101},   // end of the last candidate, above n
      {99, 1, 0, 0, 99},     // the last bit
      {100, 1, 0, 0, 101},
      {0, 0, 0, 0, 10},
  };
  for (const auto &c : cases) {
    unsigned long got = bitmap_find_next_zero_area_off(m, 100, c.start, c.nr, c.mask, c.offset);
    if (!KT_EXPECT_EQ(t, got, c.want))
      KT_FAIL(t, "area start %lu nr %u mask %lu off %lu", c.start, c.nr, c.mask, c.offset);
  }
  KT_EXPECT_EQ(t, bitmap_find_next_zero_area(m, 100, 0, 4, 3), 12UL);

  // A count so large that the candidate's end would wrap must not pass as
  // a fit.
  KT_EXPECT_GT(t, bitmap_find_next_zero_area_off(m, 100, 0, 0xfffffff8u, 0, 0), 100UL);
  KT_EXPECT_GT(t, bitmap_find_next_zero_area_off(m, 100, 21, ~0u, 0, 0), 100UL);
  KT_EXPECT_EQ(t, m[4], guard);
}

void t_regions(struct ktest *t) {
  unsigned long m[5] = {0, 0, 0, 0, guard};
  int r;

  // Order 6 in a 100-bit map: only position 0 fits.
  r = bitmap_find_free_region(m, 100, 6);
  KT_EXPECT_EQ(t, r, 0);
  KT_EXPECT_EQ(t, m[0], ~0UL);
  KT_EXPECT_EQ(t, m[1], ~0UL);
  r = bitmap_find_free_region(m, 100, 6);
  KT_EXPECT_EQ(t, r, -ENOMEM);
  KT_EXPECT_EQ(t, m[2], 0UL);
  KT_EXPECT_EQ(t, m[3], 0UL);

  // Small regions go to the first aligned free place.
  struct {
    unsigned int bits;
    int order, want;
  } static const seq[] = {
      {100, 2, 64}, {100, 0, 68}, {100, 2, 72}, {100, 3, 80},
      {100, 5, -ENOMEM},  // 96-127 is past 100
      {128, 5, 96},
  };
  // The steps build on each other in one map. After 64-67 and bit 68 are taken, the next order 2
  // request skips 68 and gets 72; order 3 skips the busy 72 and gets 80. Reordering the rows
  // changes the expected positions and the word checked afterwards.
  for (const auto &c : seq) {
    r = bitmap_find_free_region(m, c.bits, c.order);
    if (!KT_EXPECT_EQ(t, r, c.want)) KT_FAIL(t, "order %d in %u bits", c.order, c.bits);
  }
  KT_EXPECT_EQ(t, m[2], 0x00ff0f1fUL);
  KT_EXPECT_EQ(t, m[3], ~0UL);

  // A busy region changes nothing.
  r = bitmap_allocate_region(m, 68, 2);
  KT_EXPECT_EQ(t, r, -EBUSY);
  KT_EXPECT_EQ(t, m[2], 0x00ff0f1fUL);
  r = bitmap_allocate_region(m, 76, 2);
  KT_EXPECT_EQ(t, r, 0);
  KT_EXPECT_EQ(t, m[2], 0x00ffff1fUL);
  // Bit 68 was allocated on its own and lies just outside 64-67, so it stays as 0x10, next to bits
  // 72-79 as 0xff00.
  bitmap_release_region(m, 64, 2);
  bitmap_release_region(m, 80, 3);
  KT_EXPECT_EQ(t, m[2], 0x0000ff10UL);
  bitmap_release_region(m, 0, 6);
  KT_EXPECT_EQ(t, m[0], 0UL);
  KT_EXPECT_EQ(t, m[1], 0UL);
  r = bitmap_allocate_region(m, 32, 5);
  KT_EXPECT_EQ(t, r, 0);
  KT_EXPECT_EQ(t, m[1], ~0UL);
  r = bitmap_allocate_region(m, 32, 5);
  KT_EXPECT_EQ(t, r, -EBUSY);

  // Sizes too small for any region, and the last bit of a map.
  unsigned long s[1] = {0};
  r = bitmap_find_free_region(s, 0, 0);
  KT_EXPECT_EQ(t, r, -ENOMEM);
  r = bitmap_find_free_region(s, 3, 2);
  KT_EXPECT_EQ(t, r, -ENOMEM);
  r = bitmap_find_free_region(s, 32, 5);
  KT_EXPECT_EQ(t, r, 0);
  KT_EXPECT_EQ(t, s[0], ~0UL);
  // Frees the top bit of a full word, so the one place left is the last bit of the map.
  bitmap_release_region(s, 31, 0);
  r = bitmap_find_free_region(s, 32, 0);
  KT_EXPECT_EQ(t, r, 31);
  KT_EXPECT_EQ(t, s[0], ~0UL);
  KT_EXPECT_EQ(t, m[4], guard);
}

void t_alloc(struct ktest *t) {
  unsigned long *m = bitmap_zalloc(100, GFP_KERNEL);
  KT_ASSERT_NE(t, m, (unsigned long *)nullptr);
  KT_EXPECT_TRUE(t, bitmap_empty(m, 100));
  // 100 bits take four words, so this is the last one, and the comparison includes its 28 unused
  // bits.
  KT_EXPECT_EQ(t, m[3], 0UL);
  bitmap_fill(m, 100);
  KT_EXPECT_TRUE(t, bitmap_full(m, 100));
  bitmap_free(m);
  m = bitmap_alloc(1, GFP_KERNEL);
  KT_ASSERT_NE(t, m, (unsigned long *)nullptr);
  m[0] = 0;
  bitmap_free(m);
}

// ---------------------------------------------------------------------------
// Text forms.

void t_parse_mask(struct ktest *t) {
  // Groups of hex digits are read with the most significant first, each filling one word. Nine
  // digits overflow a group even in a 64-bit map, and "0,0,0" overflows because three groups need
  // three words. Leading zeros do not count: "00000001" fits 4 bits. For 41 bits the top group may
  // hold 9 bits, so 1ff passes and 3ff does not.
  struct {
    const char *text;
    unsigned int len;  // 0: the whole text
    int nbits;
    int ret;
    unsigned long w0, w1;
  } static const cases[] = {
      {"1,00000000", 0, 64, 0, 0, 1},
      {"1,00000000", 0, 32, -EOVERFLOW, 0, 0},
      {"ff", 0, 4, -EOVERFLOW, 0xff, 0},
      {"f", 0, 4, 0, 0xf, 0},
      {"123456789", 0, 64, -EOVERFLOW, 0, 0},
      {"12g4", 0, 64, -EINVAL, 0, 0},
      {"", 0, 64, 0, 0, 0},
      {"  ,  ", 0, 64, 0, 0, 0},
      {"DeadBeef", 0, 64, 0, 0xdeadbeef, 0},
      {"ab , cd", 0, 64, 0, 0xcd, 0xab},
      {"1,,2", 0, 64, 0, 2, 1},
      {"ffffffff\n12", 0, 64, 0, 0xffffffff, 0},
      {"12345678", 4, 64, 0, 0x1234, 0},
      {"00000001", 0, 4, 0, 1, 0},
      {"80000000", 0, 32, 0, 0x80000000, 0},
      {"0,0,0", 0, 64, -EOVERFLOW, 0, 0},
      {"1ff,ffffffff", 0, 41, 0, 0xffffffff, 0x1ff},
      {"3ff,ffffffff", 0, 41, -EOVERFLOW, 0xffffffff, 0x3ff},
      {"1 2", 0, 64, 0, 2, 1},
      {"-1", 0, 64, -EINVAL, 0, 0},
      {"1", 0, 0, -EOVERFLOW, 0, 0},
      {"", 0, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    unsigned long m[3] = {0, 0, guard};
    unsigned int len = c.len ? c.len : (unsigned int)strlen(c.text);
    int ret = bitmap_parse(c.text, len, m, c.nbits);
    bool ok = KT_EXPECT_EQ(t, ret, c.ret);
    // The words are compared after success only, so w0 and w1 in the failing rows are not checked.
    // Word 1 belongs to the map only above 32 bits.
    if (ret == 0 && c.nbits > 0) {
      ok &= KT_EXPECT_EQ(t, m[0], c.w0);
      if (c.nbits > 32) ok &= KT_EXPECT_EQ(t, m[1], c.w1);
    }
    ok &= KT_EXPECT_EQ(t, m[2], guard);
    if (!ok) KT_FAIL(t, "mask \"%s\" into %d bits", c.text, c.nbits);
  }

  // Words above the last group are cleared up to bit n, not beyond it.
  unsigned long m[3] = {~0UL, ~0UL, guard};
  // In 40 bits, word 1 has 8 map bits. They are cleared and bits 40-63 keep their ones, hence
  // 0xffffff00.
  KT_EXPECT_EQ(t, bitmap_parse("1", 1, m, 40), 0);
  KT_EXPECT_EQ(t, m[0], 1UL);
  KT_EXPECT_EQ(t, m[1], 0xffffff00UL);
  KT_EXPECT_EQ(t, m[2], guard);
}

void t_parse_list(struct ktest *t) {
  // "a-b:used/group" sets the first `used` bits of each group: 0-9:2/5 gives 0, 1, 5 and 6, which
  // is 0x63. In 5-9:1/4294967295 the next group would start at 5 + 4294967295, which wraps to 4 in
  // 32 bits; the expected 0x20 means the walk ends there. Malformed text gives -EINVAL, a bit
  // outside the map -ERANGE, and a number beyond 32 bits -EOVERFLOW.
  struct {
    const char *text;
    int nbits;
    int ret;
    unsigned long w0, w1;
  } static const cases[] = {
      {"0-3,8", 64, 0, 0x10f, 0},
      {"0-3 , 8", 64, 0, 0x10f, 0},
      {"  ,, 7 ,,", 64, 0, 0x80, 0},
      {"", 64, 0, 0, 0},
      {"0", 1, 0, 1, 0},
      {"63", 64, 0, 0, 0x80000000},
      {"31-32", 64, 0, 0x80000000, 1},
      {"0-63", 64, 0, 0xffffffff, 0xffffffff},
      {"0-9:2/5", 64, 0, 0x63, 0},
      {"0-6:3/4", 64, 0, 0x77, 0},
      {"0-63:1/32", 64, 0, 1, 1},
      {"0-9:0/5", 64, 0, 0, 0},
      {"0-9:5/5", 64, 0, 0x3ff, 0},
      {"1\n2", 64, 0, 2, 0},
      {"0-9:2/5 40", 64, 0, 0x63, 0x100},
      {"5-9:1/4294967295", 64, 0, 0x20, 0},
      {"5-2", 64, -EINVAL, 0, 0},
      {"0-9:6/5", 64, -EINVAL, 0, 0},
      {"0-9:1/0", 64, -EINVAL, 0, 0},
      {"0-9:2", 64, -EINVAL, 0, 0},
      {"0-9:2/5x", 64, -EINVAL, 0x63, 0},
      {"0-9:/5", 64, -EINVAL, 0, 0},
      {"3x", 64, -EINVAL, 0, 0},
      {"3-", 64, -EINVAL, 0, 0},
      {"3-5x", 64, -EINVAL, 0, 0},
      {"3:1/2", 64, -EINVAL, 0, 0},
      {"-3", 64, -EINVAL, 0, 0},
      {"+3", 64, -EINVAL, 0, 0},
      {"0x1", 64, -EINVAL, 0, 0},
      {"1,2,x", 64, -EINVAL, 6, 0},  // bits so far stay
      {"0-99", 64, -ERANGE, 0, 0},
      {"64", 64, -ERANGE, 0, 0},
      {"4,64", 64, -ERANGE, 0x10, 0},
      {"4294967295", 64, -ERANGE, 0, 0},
      {"4294967296", 64, -EOVERFLOW, 0, 0},
      {"1-99999999999", 64, -EOVERFLOW, 0, 0},
      {"0-9:4294967296/5", 64, -EOVERFLOW, 0, 0},
      {"0", 0, -ERANGE, 0, 0},
  };
  for (const auto &c : cases) {
    // Starting from all ones proves the clearing: the words are compared after errors too, so a
    // failing row that expects 0 shows the map was emptied before the text was rejected.
    unsigned long m[3] = {~0UL, ~0UL, guard};  // cleared by the parser
    int ret = bitmap_parselist(c.text, m, c.nbits);
    bool ok = KT_EXPECT_EQ(t, ret, c.ret);
    if (c.nbits > 0) {
      ok &= KT_EXPECT_EQ(t, m[0], c.w0);
      if (c.nbits > 32) ok &= KT_EXPECT_EQ(t, m[1], c.w1);
    }
    ok &= KT_EXPECT_EQ(t, m[2], guard);
    if (!ok) KT_FAIL(t, "list \"%s\" into %d bits", c.text, c.nbits);
  }

  unsigned long m[2] = {~0UL, ~0UL};
  KT_EXPECT_EQ(t, bitmap_parselist(nullptr, m, 64), 0);
  KT_EXPECT_EQ(t, m[0], 0UL);
  KT_EXPECT_EQ(t, m[1], 0UL);

  // A large group: every 3rd bit of 1000.
  unsigned long big[32];
  KT_EXPECT_EQ(t, bitmap_parselist("0-999:1/3", big, 1000), 0);
  // Bits 0, 3, 6 up to 999 are 334 bits, and the last group holds just its first bit.
  KT_EXPECT_EQ(t, bitmap_weight(big, 1000), 334u);
  KT_EXPECT_EQ(t, find_last_bit(big, 1000), 999UL);
}

// The user-text forms: only `length` bytes are taken (the copy is
// terminated by the parser's own zero), and a text the copy cannot read
// gives -EFAULT with the map as it was.
void t_parse_user(struct ktest *t) {
  ktest_user_window w(t, 0x37300000);
  if (!w) return;
  // "f0,3-4,9" with nothing after it but the end of the page.
  static const char text[] = "f0,3-4,9";
  constexpr unsigned long len = sizeof(text) - 1;
  // Places the 8 characters at offset 4088, so the last one is the final byte of the page. There
  // is no room for a terminating zero, and reading one byte more than the text runs off the page.
  const unsigned long off = 4096 - len;
  memcpy(&w.obj<char>(off), text, len);
  const char __user *u = (const char __user *)w.user(off);

  unsigned long m[3] = {~0UL, ~0UL, guard};
  KT_EXPECT_EQ(t, bitmap_parse_user(u, 2, m, 64), 0);  // "f0"
  KT_EXPECT_EQ(t, m[0], 0xf0UL);
  KT_EXPECT_EQ(t, m[1], 0UL);
  KT_EXPECT_EQ(t, bitmap_parse_user(u, 3, m, 64), 0);  // "f0,"
  KT_EXPECT_EQ(t, m[0], 0xf0UL);
  KT_EXPECT_EQ(t, bitmap_parse_user(u, 5, m, 64), -EINVAL);  // "f0,3-"

  const char __user *ul = u + 3;  // "3-4,9"
  KT_EXPECT_EQ(t, bitmap_parselist_user(ul, 3, m, 64), 0);  // "3-4"
  KT_EXPECT_EQ(t, m[0], 0x18UL);
  KT_EXPECT_EQ(t, bitmap_parselist_user(ul, 5, m, 64), 0);
  KT_EXPECT_EQ(t, m[0], 0x218UL);
  // Bit 9 is outside an 8-bit map, so the same text that just succeeded now fails.
  KT_EXPECT_EQ(t, bitmap_parselist_user(ul, 5, m, 8), -ERANGE);

  // One byte past the page: the copy fails and nothing is parsed.
  m[0] = m[1] = 0x5a5a5a5aUL;
  KT_EXPECT_EQ(t, bitmap_parse_user(u, len + 1, m, 64), -EFAULT);
  // The list text starts 3 bytes in and has 5 bytes left, so len - 2 = 6 is also one byte too
  // many.
  KT_EXPECT_EQ(t, bitmap_parselist_user(ul, len - 2, m, 64), -EFAULT);
  KT_EXPECT_EQ(t, m[0], 0x5a5a5a5aUL);
  KT_EXPECT_EQ(t, m[1], 0x5a5a5a5aUL);
  KT_EXPECT_EQ(t, m[2], guard);
}

// Two pages: the print routine must stay inside the first.
__attribute__((aligned(4096))) char print_pages[2 * 4096];

void t_print_pagebuf(struct ktest *t) {
  unsigned long m[2] = {0, 0};
  __bitmap_set(m, 0, 4);
  __set_bit(8, m);
  __set_bit(39, m);
  char *buf = print_pages;

  int n = bitmap_print_to_pagebuf(true, buf, m, 40);
  KT_EXPECT_STREQ(t, buf, "0-3,8,39\n");
  KT_EXPECT_EQ(t, n, 9);
  // The top group is printed with just the digits its bits need: 40 bits leave 8 for it, so two
  // digits, 64 bits give eight digits, and 9 bits give three in all. The return value counts the
  // newline but not the terminating zero.
  n = bitmap_print_to_pagebuf(false, buf, m, 40);
  KT_EXPECT_STREQ(t, buf, "80,0000010f\n");
  KT_EXPECT_EQ(t, n, 12);
  n = bitmap_print_to_pagebuf(false, buf, m, 64);
  KT_EXPECT_STREQ(t, buf, "00000080,0000010f\n");
  KT_EXPECT_EQ(t, n, 18);
  n = bitmap_print_to_pagebuf(false, buf, m, 9);
  KT_EXPECT_STREQ(t, buf, "10f\n");
  KT_EXPECT_EQ(t, n, 4);

  const unsigned long empty[1] = {0};
  n = bitmap_print_to_pagebuf(true, buf, empty, 32);
  KT_EXPECT_STREQ(t, buf, "\n");
  KT_EXPECT_EQ(t, n, 1);
  n = bitmap_print_to_pagebuf(false, buf, empty, 32);
  KT_EXPECT_STREQ(t, buf, "00000000\n");
  KT_EXPECT_EQ(t, n, 9);

  // Five bytes before the end of the page: four characters and the zero.
  print_pages[4096] = 'G';
  // The routine gets no buffer size; its room ends at the page boundary after the pointer. That is
  // why the array is page-aligned and why the first byte of the second page is marked.
  buf = print_pages + 4096 - 5;
  n = bitmap_print_to_pagebuf(true, buf, m, 40);
  KT_EXPECT_EQ(t, n, 4);
  KT_EXPECT_STREQ(t, buf, "0-3,");
  KT_EXPECT_EQ(t, print_pages[4096], 'G');

  // A round trip through the list form.
  unsigned long back[2];
  KT_EXPECT_EQ(t, bitmap_print_to_pagebuf(true, print_pages, m, 40), 9);
  // The printed text ends in a newline, which the parser takes as the end of the list. `back`
  // needs no initial value because the parser clears the map first.
  KT_EXPECT_EQ(t, bitmap_parselist(print_pages, back, 40), 0);
  KT_EXPECT_TRUE(t, bitmap_equal(back, m, 40));
}

// A new case has to be entered here as well, since this table is what the suite is built from.
const struct ktest_case bitmap_cases[] = {
    KTEST_CASE(t_bitops_single),  KTEST_CASE(t_bitops_scans),   KTEST_CASE(t_wordwise_tail_bits),
    KTEST_CASE(t_set_clear_ranges), KTEST_CASE(t_shifts),      KTEST_CASE(t_cut),
    KTEST_CASE(t_find_edges),     KTEST_CASE(t_find_clump8),    KTEST_CASE(t_zero_area),
    KTEST_CASE(t_regions),        KTEST_CASE(t_alloc),          KTEST_CASE(t_parse_mask),
    KTEST_CASE(t_parse_list),     KTEST_CASE(t_parse_user),     KTEST_CASE(t_print_pagebuf),
};

} // namespace

KTEST_SUITE(bitmap, bitmap_cases);
