// Tests of the software population count: tables of words, a comparison with
// a bit-by-bit count, and the register discipline that lets a POPCNT
// instruction stand in for the call.

#include "nolvo/hweight.h"
#include "nolvo/ktest.h"

#include "regcall.h"

namespace {

// Adds the lowest bit and shifts right until nothing is left, so 0 gives 0 without a pass. A u32
// argument widens with zero bits, which lets one reference serve both widths.
unsigned int ref_count(u64 v) {
  unsigned int n = 0;
  for (; v; v >>= 1) n += (unsigned int)(v & 1);
  return n;
}

void t_hweight32_table(struct ktest *t) {
  static const struct {
    u32 w;
    unsigned int n;
  } cases[] = {
      {0, 0},           {1, 1},           {0x80000000u, 1}, {0xffffffffu, 32}, {0xfffffffeu, 31},
      {0x55555555u, 16}, {0xaaaaaaaau, 16}, {0x0f0f0f0fu, 16}, {0x00ff00ffu, 16}, {0x12345678u, 13},
      {0x80000001u, 2}, {0x7fffffffu, 31},
  };
  for (const auto &c : cases) {
    KT_EXPECT_EQ(t, __sw_hweight32(c.w), c.n);
    KT_EXPECT_EQ(t, arch_hweight32(c.w), c.n);
  }
}

// Several words straddle the two 32-bit halves: 0x0000000100000001 must give 2, while a count that
// dropped either half would give 1.
void t_hweight64_table(struct ktest *t) {
  static const struct {
    u64 w;
    unsigned int n;
  } cases[] = {
      {0, 0},
      {1ull << 63, 1},
      {~0ull, 64},
      {0x0000000100000001ull, 2},
      {0xffffffff00000000ull, 32},
      {0x00000000ffffffffull, 32},
      {0x8000000080000000ull, 2},
      {0x0123456789abcdefull, 32},
  };
  for (const auto &c : cases) {
    KT_EXPECT_EQ(t, __sw_hweight64(c.w), c.n);
    KT_EXPECT_EQ(t, arch_hweight64(c.w), c.n);
  }
}

void t_against_reference(struct ktest *t) {
  // The seed must not be 0, since xorshift maps 0 to itself. Being fixed, it makes a failing word
  // come up again on the next run.
  u64 x = 0x9e3779b97f4a7c15ull;  // xorshift sequence
  for (int i = 0; i < 2000; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if (!KT_EXPECT_EQ(t, __sw_hweight64(x), ref_count(x))) return;
    if (!KT_EXPECT_EQ(t, __sw_hweight32((u32)x), ref_count((u32)x))) return;
  }
}

// Only %eax may change: POPCNT writes nothing else but the flags.
void t_register_discipline(struct ktest *t) {
  static void (*const routines[])(void) = {(void (*)(void))__sw_hweight32,
                                           (void (*)(void))__sw_hweight64};
  for (auto fn : routines) {
    // 0xf0f0f0f0 in the RC_AX slot has 16 bits set and 0x0000ffff adds 16 as the high half. The
    // 32-bit routine must therefore return 16 and the 64-bit one 32.
    u32 regs[RC_NR] = {0xf0f0f0f0u, 0x22222222, 0x0000ffffu, 0x44444444, 0,
                       0x66666666, 0x77777777, 0x88888888};
    u32 before[RC_NR];
    for (int i = 0; i < RC_NR; i++) before[i] = regs[i];
    x86lib_regcall(fn, regs);
    KT_EXPECT_EQ(t, regs[RC_AX], fn == (void (*)(void))__sw_hweight32 ? 16u : 32u);
    // RC_AX is left out because it now holds the result.
    for (int i = RC_CX; i < RC_NR; i++)
      if (i != RC_UNUSED && !KT_EXPECT_EQ(t, regs[i], before[i])) KT_FAIL(t, "register %d", i);
  }
}

const struct ktest_case hweight_cases[] = {
    KTEST_CASE(t_hweight32_table),
    KTEST_CASE(t_hweight64_table),
    KTEST_CASE(t_against_reference),
    KTEST_CASE(t_register_discipline),
};

}  // namespace

KTEST_SUITE(hweight, hweight_cases);
