// Tracked numbers and scalar bounds: operation tables with exact results,
// the containment and text forms, and the bounds conversions at the 32-bit
// sign and width edges.
#include "nolvo/export.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"
#include "nolvo/tnum.h"

namespace {

// Compares tracked-number arithmetic and register bounds with fixed results. A tnum is a value and
// a mask: a set mask bit is unknown, and the value holds the known bits, so {4, 3} stands for 4 to
// 7. The first cases check the arithmetic, predicates, text and export of tnums. The later ones
// start from unbounded(), narrow a few fields, call one conversion and read what it derived in the
// other views: signed, unsigned, 32-bit, 64-bit and var_off.
constexpr u64 ALL = ~0ULL;

struct op_case {
  const char *what;
  struct tnum got, want;
};

// Unknown bits spread wherever a carry or borrow may reach. In the carry chain, 0 or 1 plus 1 is 1
// or 2, so bits 0 and 1 are both unknown: {0, 3}. In the subtraction, 4 or 5 minus 1 is 3 or 4,
// binary 011 or 100, so three bits are unknown: {0, 7}. The sar rows show the width choosing the
// sign bit: bit 31 of 0x80000000 is copied down at width 32 but is plain data at width 64.
void operations(struct ktest *t) {
  const struct op_case cases[] = {
      {"span all", tnum_span(0, ALL), tnum_unknown},
      {"span 5..5", tnum_span(5, 5), {5, 0}},
      {"span 4..7", tnum_span(4, 7), {4, 3}},
      {"span 8..9", tnum_span(8, 9), {8, 1}},
      {"add constants", tnum_add({3, 0}, {4, 0}), {7, 0}},
      {"add carry chain", tnum_add({0, 1}, {1, 0}), {0, 3}},
      {"add wraps", tnum_add({ALL, 0}, {2, 0}), {1, 0}},
      {"sub constants", tnum_sub({3, 0}, {5, 0}), {(u64)-2, 0}},
      {"sub unknown low bit", tnum_sub({4, 1}, {1, 0}), {0, 7}},
      {"and", tnum_and({0xf0, 0x0f}, {0x3c, 0}), {0x30, 0x0c}},
      {"or", tnum_or({0x10, 0x03}, {0x01, 0}), {0x11, 0x02}},
      {"xor", tnum_xor({0x0f, 0x30}, {0xff, 0}), {0xc0, 0x30}},
      {"mul constants", tnum_mul({6, 0}, {7, 0}), {42, 0}},
      {"mul by unknown bit", tnum_mul({3, 0}, {0, 1}), {0, 3}},
      {"meet", tnum_meet({0, 0xff}, {0x10, 0x0f}), {0x10, 0x0f}},
      {"shl", tnum_shl({1, 2}, 4), {0x10, 0x20}},
      {"shr", tnum_shr({0x80, 0x100}, 4), {0x8, 0x10}},
      {"sar 32", tnum_sar({0x80000000, 0}, 4, 32), {0xf8000000, 0}},
      {"sar 64", tnum_sar({0x80000000, 0}, 4, 64), {0x8000000, 0}},
      {"sar 64 negative", tnum_sar({1ULL << 63, 0}, 4, 64), {0xf8ULL << 56, 0}},
      {"truncate 2", tnum_truncate({0x12345, 0xf0000}, 2), {0x2345, 0}},
      {"low32", tnum_low32({0x100000001ULL, 0x200000002ULL}), {1, 2}},
      {"high32", tnum_high32({0x100000001ULL, 0x200000002ULL}), {0x100000000ULL, 0x200000000ULL}},
      {"with low32", tnum_with_low32({0x100000000ULL, 0xff}, 7), {0x100000007ULL, 0}},
  };
  for (const auto &c : cases)
    if (c.got.value != c.want.value || c.got.mask != c.want.mask)
      KT_FAIL(t, "%s: (%llx; %llx), want (%llx; %llx)", c.what, (unsigned long long)c.got.value,
              (unsigned long long)c.got.mask, (unsigned long long)c.want.value, (unsigned long long)c.want.mask);
}

void predicates_and_text(struct ktest *t) {
  KT_EXPECT_TRUE(t, tnum_contains(tnum_unknown, tnum_constant(12345)));
  KT_EXPECT_TRUE(t, tnum_contains(tnum_unknown, tnum_unknown));
  KT_EXPECT_TRUE(t, tnum_contains(tnum_constant(9), tnum_constant(9)));
  // Containment is one-way: the first number must allow every value the second may take, and 9
  // alone does not cover an unknown.
  KT_EXPECT_FALSE(t, tnum_contains(tnum_constant(9), tnum_unknown));
  KT_EXPECT_TRUE(t, tnum_contains(tnum_span(0, 1), tnum_constant(1)));
  KT_EXPECT_FALSE(t, tnum_contains(tnum_span(0, 1), tnum_constant(2)));
  // {8, 0x10} is 8 or 24, both multiples of 8, while {8, 1} may be 9. Size 0 accepts even 3.
  KT_EXPECT_TRUE(t, tnum_aligned({8, 0x10}, 8));
  KT_EXPECT_FALSE(t, tnum_aligned({8, 0x1}, 8));
  KT_EXPECT_TRUE(t, tnum_aligned({3, 0}, 0));
  char buf[48];
  tnum_strn(buf, sizeof(buf), tnum_unknown);
  KT_EXPECT_STREQ(t, buf, "(0x0; 0xffffffffffffffff)");
  tnum_strn(buf, sizeof(buf), tnum_constant(5));
  KT_EXPECT_STREQ(t, buf, "(0x5; 0x0)");
  char bits[70];
  // The text runs from bit 63 down to bit 0, so the unknown bit 1 is the x just before the final
  // 1.
  KT_EXPECT_EQ(t, tnum_bits_text(bits, sizeof(bits), {0x8000000000000001ULL, 2}), 64);
  KT_EXPECT_EQ(t, strlen(bits), 64u);
  KT_EXPECT_STREQ(t, bits + 60, "00x1");
  KT_EXPECT_EQ(t, bits[0], '1');
  char small[4];
  // Four bytes hold three characters and the terminator; the rest of the 64 is cut off.
  tnum_bits_text(small, sizeof(small), {0, ALL});
  KT_EXPECT_STREQ(t, small, "xxx");
}

// Modules print tracked numbers through the exported-symbol tables.
void text_exported(struct ktest *t) {
  unsigned long want = (unsigned long)&tnum_strn;
  bool found = false;
  // The symbol may sit in the plain or the GPL-only table, and a hit in either counts.
  for (const struct kernel_symbol *s = __start___ksymtab; s < __stop___ksymtab; s++)
    found |= kernel_symbol_value(s) == want;
  for (const struct kernel_symbol *s = __start___ksymtab_gpl; s < __stop___ksymtab_gpl; s++)
    found |= kernel_symbol_value(s) == want;
  KT_EXPECT_TRUE(t, found);
}

struct reg_bounds unbounded() {
  struct reg_bounds r = {};
  r.var_off = tnum_unknown;
  set_unbounded(&r);
  return r;
}

void bounds(struct ktest *t) {
  // A constant fixes every view.
  struct reg_bounds r = unbounded();
  r.var_off = tnum_constant(0x1234);
  sync_bounds(&r);
  KT_EXPECT_EQ(t, r.smin_value, 0x1234);
  KT_EXPECT_EQ(t, r.umax_value, 0x1234u);
  KT_EXPECT_EQ(t, r.s32_max_value, 0x1234);
  // Unsigned 0..15 (both widths) gives signed 0..15 and four unknown low bits.
  r = unbounded();
  r.umax_value = 15;
  r.u32_max_value = 15;
  sync_bounds(&r);
  KT_EXPECT_EQ(t, r.smin_value, 0);
  KT_EXPECT_EQ(t, r.smax_value, 15);
  KT_EXPECT_EQ(t, r.var_off.mask, 15u);
  KT_EXPECT_EQ(t, r.u32_max_value, 15u);
  // Signed -1..1 crosses the sign boundary: the unsigned range stays wide.
  r = unbounded();
  r.smin_value = -1;
  r.smax_value = 1;
  sync_bounds(&r);
  // As unsigned numbers -1 is the largest value and 0 the smallest, so a range holding both cannot
  // be narrower than 0..ALL.
  KT_EXPECT_EQ(t, r.umin_value, 0u);
  KT_EXPECT_EQ(t, r.umax_value, ALL);
  // All-negative: the unsigned view bounds the signed one.
  r = unbounded();
  // Both ends have the top bit set, so signed and unsigned order agree between them and the range
  // carries over as -8..-2.
  r.umin_value = (u64)-8;
  r.umax_value = (u64)-2;
  sync_bounds(&r);
  KT_EXPECT_EQ(t, r.smin_value, -8);
  KT_EXPECT_EQ(t, r.smax_value, -2);
}

void width_conversions(struct ktest *t) {
  // Both ends must fit in a signed 32-bit number to be copied. -0x80000001 lies one below the
  // minimum and 0x80000000 one above the maximum, so each spoils its row.
  struct {
    s64 smin, smax;
    bool copied;
  } cases[] = {
      {-0x80000000LL, 0x7fffffffLL, true},
      {-0x80000001LL, 0, false},
      {0, 0x80000000LL, false},
      {-5, 5, true},
  };
  for (const auto &c : cases) {
    struct reg_bounds r = unbounded();
    r.smin_value = c.smin;
    r.smax_value = c.smax;
    bounds_64_to_32(&r);
    bool copied = r.s32_min_value == (s32)c.smin && r.s32_max_value == (s32)c.smax;
    if (copied != c.copied) KT_FAIL(t, "64->32 of %lld..%lld: copied %d", (long long)c.smin, (long long)c.smax, copied);
  }
  // Zero extension of -1..1 in the low half: the upper half is zero, so the
  // value lies anywhere in 0..2^32-1.
  struct reg_bounds r = unbounded();
  r.s32_min_value = -1;
  r.s32_max_value = 1;
  zero_extend_low32(&r);
  KT_EXPECT_EQ(t, r.smin_value, 0);
  KT_EXPECT_EQ(t, r.smax_value, 0xffffffffLL);
  KT_EXPECT_EQ(t, r.var_off.mask, 0xffffffffu);
  // 32 -> 64 with a known-zero upper half copies the non-negative range.
  r = unbounded();
  // Mask 0xff leaves bits 8 to 63 known to be zero, so the low half is the whole value.
  r.var_off = {0, 0xff};
  r.u32_min_value = 3;
  r.u32_max_value = 9;
  r.s32_min_value = 3;
  r.s32_max_value = 9;
  bounds_32_to_64(&r);
  KT_EXPECT_EQ(t, r.umin_value, 3u);
  KT_EXPECT_EQ(t, r.umax_value, 9u);
  KT_EXPECT_EQ(t, r.smax_value, 9);
  // Unknown upper half: the 64-bit bounds open up, and only the low bits
  // the 32-bit range fixes stay known.
  r = unbounded();
  r.u32_max_value = 9;
  bounds_32_to_64(&r);
  // A maximum of 9 needs four bits, so bits 0 to 3 are unknown and bits 4 to 31 are zero. With the
  // upper half all ones the maximum ends in f, not 9, because it comes from the bits. The signed
  // minimum has only bit 63 set.
  KT_EXPECT_EQ(t, r.umax_value, 0xffffffff0000000fULL);
  KT_EXPECT_EQ(t, r.smin_value, (s64)(1ULL << 63));
  struct reg_bounds wide = unbounded(), narrow = unbounded();
  narrow.umax_value = 10;
  narrow.s32_min_value = 0;
  // The first argument must contain the second; narrow differs from wide only in the two fields
  // set above, with no sync between.
  KT_EXPECT_TRUE(t, bounds_cover(&wide, &narrow));
  KT_EXPECT_FALSE(t, bounds_cover(&narrow, &wide));
}

const struct ktest_case cases[] = {
    KTEST_CASE(operations),
    KTEST_CASE(predicates_and_text),
    KTEST_CASE(text_exported),
    KTEST_CASE(bounds),
    KTEST_CASE(width_conversions),
};

} // namespace

KTEST_SUITE(bpf_tnum, cases);
