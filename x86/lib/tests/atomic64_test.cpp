// Tests of the 64-bit atomics: arithmetic across the 32-bit boundary, the
// conditional forms and the register convention of the out-of-line routines.

#include "nolvo/atomic64.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/limits.h"

#include "regcall.h"

namespace {

// Runs the 64-bit atomic operations on local counters and compares what they return, and what they
// leave in memory, with expected values. The inputs cluster around the carry out of the low 32
// bits and the wrap at the signed limits, where an operation built from two 32-bit halves can go
// wrong. One test bypasses the inline wrappers and calls the out-of-line routines with a chosen
// register image, to see which registers survive. The case table at the end hands the tests to the
// suite; they share no mutable state, so their order does not matter.
struct addsub_case {
  s64 start, operand, sum, difference;
};

// Carries and borrows between the halves, and wrap-around at the ends.
const addsub_case addsub_cases[] = {
    {0, 0, 0, 0},
    {0x00000000ffffffffll, 1, 0x0000000100000000ll, 0x00000000fffffffell},
    {0x0000000100000000ll, -1, 0x00000000ffffffffll, 0x0000000100000001ll},
    {0x00000001ffffffffll, 0x00000000ffffffffll, 0x00000002fffffffell, 0x0000000100000000ll},
    {0, 1, 1, -1},
    {-1, 1, 0, -2},
    {0x7fffffffffffffffll, 1, S64_MIN, 0x7ffffffffffffffell},
    {S64_MIN, 1, (s64)0x8000000000000001ull, S64_MAX},
    {0x123456789abcdef0ll, 0x0fedcba987654321ll, 0x2222222222222211ll, 0x02468acf13579bcfll},
};

void t_add_sub_return(struct ktest *t) {
  for (const auto &c : addsub_cases) {
    atomic64_t v = ATOMIC64_INIT(c.start);
    KT_EXPECT_EQ(t, atomic64_add_return(c.operand, &v), c.sum);
    KT_EXPECT_EQ(t, v.counter, c.sum);
    // The addition has already stored its sum, so the start value must be put back. In the second
    // row a subtraction from the leftover 0x100000000 would give 0xffffffff, not the expected
    // 0xfffffffe.
    atomic64_set(&v, c.start);
    KT_EXPECT_EQ(t, atomic64_sub_return(c.operand, &v), c.difference);
    KT_EXPECT_EQ(t, v.counter, c.difference);
    atomic64_set(&v, c.start);
    // The forms without a result are checked as a round trip, which holds across a wrap too:
    // S64_MAX plus 1 becomes S64_MIN, and taking 1 away returns to S64_MAX.
    atomic64_add(c.operand, &v);
    atomic64_sub(c.operand, &v);
    KT_EXPECT_EQ(t, atomic64_read(&v), c.start);
  }
}

void t_inc_dec_at_boundaries(struct ktest *t) {
  static const s64 starts[] = {0, -1, 0x00000000ffffffffll, 0x0000000100000000ll,
                               0x7fffffffffffffffll, S64_MIN};
  for (s64 s : starts) {
    atomic64_t v = ATOMIC64_INIT(s);
    // Computed unsigned because signed overflow is undefined in C++: from S64_MAX, up must be
    // S64_MIN, and from S64_MIN, down must be S64_MAX.
    s64 up = (s64)((u64)s + 1), down = (s64)((u64)s - 1);
    KT_EXPECT_EQ(t, atomic64_inc_return(&v), up);
    KT_EXPECT_EQ(t, atomic64_dec_return(&v), s);
    // The counter walks s, s+1, s, s-1 and back to s, so each start is crossed in both directions.
    // From 0x100000000 this step borrows from the high half and gives 0xffffffff.
    KT_EXPECT_EQ(t, atomic64_dec_return(&v), down);
    atomic64_inc(&v);
    KT_EXPECT_EQ(t, v.counter, s);
  }
}

void t_read_set_xchg(struct ktest *t) {
  atomic64_t v = ATOMIC64_INIT(0x1122334455667788ll);
  KT_EXPECT_EQ(t, atomic64_read(&v), 0x1122334455667788ll);
  KT_EXPECT_EQ(t, v.counter, 0x1122334455667788ll);  // the read stores nothing new
  atomic64_set(&v, (s64)0xdeadbeef00000001ull);
  KT_EXPECT_EQ(t, v.counter, (s64)0xdeadbeef00000001ull);
  // An exchange returns the value it replaced, so the second exchange also proves what the first
  // one stored.
  KT_EXPECT_EQ(t, atomic64_xchg(&v, 0x00000001ffffffffll), (s64)0xdeadbeef00000001ull);
  KT_EXPECT_EQ(t, atomic64_xchg(&v, 0), 0x00000001ffffffffll);
  KT_EXPECT_EQ(t, atomic64_read(&v), 0);
}

void t_dec_if_positive(struct ktest *t) {
  static const struct {
    s64 start, result, after;
  } cases[] = {
      {0, -1, 0},                                          // nothing stored
      {1, 0, 0},                                           // stores 0
      {2, 1, 1},
      {0x0000000100000000ll, 0x00000000ffffffffll, 0x00000000ffffffffll},  // borrow
      {-5, -6, -5},
      {S64_MAX, 0x7ffffffffffffffell, 0x7ffffffffffffffell},
      // The most negative value stays put and the result stays negative
      // (a plain wrap would store the most positive value).
      {S64_MIN, S64_MIN, S64_MIN},
  };
  for (const auto &c : cases) {
    atomic64_t v = ATOMIC64_INIT(c.start);
    // The result is the decremented value even when nothing is stored: a counter of 0 returns -1
    // and remains 0. Result and counter therefore need separate expectations.
    KT_EXPECT_EQ(t, atomic64_dec_if_positive(&v), c.result);
    KT_EXPECT_EQ(t, v.counter, c.after);
  }
}

void t_add_unless(struct ktest *t) {
  static const struct {
    s64 start, add, forbidden;
    bool added;
  } cases[] = {
      {5, 3, 5, false},
      {0x0000000100000002ll, 7, 0x0000000100000002ll, false},
      // Equal low halves or equal high halves alone are no match.
      {0x0000000100000002ll, 7, 0x0000000000000002ll, true},
      {0x0000000100000002ll, 7, 0x0000000100000003ll, true},
      {0x00000000ffffffffll, 1, 0, true},  // carry into the high half
      {-1, -1, 0, true},
  };
  for (const auto &c : cases) {
    atomic64_t v = ATOMIC64_INIT(c.start);
    KT_EXPECT_EQ(t, atomic64_add_unless(&v, c.add, c.forbidden), c.added);
    // The sum is formed unsigned so that a carry or wrap is well defined: 0xffffffff plus 1 must
    // leave 0x100000000. A refused addition must leave the start value.
    KT_EXPECT_EQ(t, v.counter, c.added ? (s64)((u64)c.start + (u64)c.add) : c.start);
  }
}

void t_inc_not_zero(struct ktest *t) {
  static const struct {
    s64 start;
    bool incremented;
  } cases[] = {
      {0, false},
      {1, true},
      {0x0000000100000000ll, true},  // low half 0 alone is not zero
      {0x00000000ffffffffll, true},
      {-1, true},
  };
  for (const auto &c : cases) {
    atomic64_t v = ATOMIC64_INIT(c.start);
    KT_EXPECT_EQ(t, atomic64_inc_not_zero(&v), c.incremented);
    KT_EXPECT_EQ(t, v.counter, c.incremented ? (s64)((u64)c.start + 1) : c.start);
  }
}

// Each routine may change only %eax and %edx (its results or the registers
// its inline callers declare destroyed).
void t_register_convention(struct ktest *t) {
  static const struct {
    const char *name;
    void (*fn)(void);
  } routines[] = {
      {"read", atomic64_read_cx8},
      {"set", atomic64_set_cx8},
      {"xchg", atomic64_xchg_cx8},
      {"add_return", atomic64_add_return_cx8},
      {"sub_return", atomic64_sub_return_cx8},
      {"inc_return", atomic64_inc_return_cx8},
      {"dec_return", atomic64_dec_return_cx8},
      {"dec_if_positive", atomic64_dec_if_positive_cx8},
      {"add_unless", atomic64_add_unless_cx8},
      {"inc_not_zero", atomic64_inc_not_zero_cx8},
  };
  for (const auto &r : routines) {
    // The low half is all ones, so adding 1 carries into the high half and gives 0x200000000.
    atomic64_t v = ATOMIC64_INIT(0x00000001ffffffffll);
    // The routines are declared without parameters, so their inputs arrive only in registers. One
    // slot holds the counter's address; the distinct filler values make a swapped or overwritten
    // register visible.
    u32 regs[RC_NR] = {0x11111111, 0x22222222, 0x33333333, 0x44444444, 0,
                       0x66666666, (u32)&v, 0x88888888};
    u32 before[RC_NR];
    // The snapshot must precede the call, since regs is read again afterwards as the state the
    // routine left.
    for (int i = 0; i < RC_NR; i++) before[i] = regs[i];
    x86lib_regcall(r.fn, regs);
    static const regcall_reg kept[] = {RC_CX, RC_BX, RC_BP, RC_SI, RC_DI};
    // The loop goes on after a mismatch, so one run names every changed register of a routine.
    for (regcall_reg k : kept)
      if (!KT_EXPECT_EQ(t, regs[k], before[k])) KT_FAIL(t, "%s changed register %d", r.name, k);
  }
}

// Modules reach every routine.
void t_exported(struct ktest *t) {
  static const struct ktest_export syms[] = {
      KTEST_EXPORT(atomic64_read_cx8),           KTEST_EXPORT(atomic64_set_cx8),
      KTEST_EXPORT(atomic64_xchg_cx8),           KTEST_EXPORT(atomic64_add_return_cx8),
      KTEST_EXPORT(atomic64_sub_return_cx8),     KTEST_EXPORT(atomic64_inc_return_cx8),
      KTEST_EXPORT(atomic64_dec_return_cx8),     KTEST_EXPORT(atomic64_dec_if_positive_cx8),
      KTEST_EXPORT(atomic64_add_unless_cx8),     KTEST_EXPORT(atomic64_inc_not_zero_cx8),
  };
  ktest_expect_exported(t, syms);
}

const struct ktest_case atomic64_cases[] = {
    KTEST_CASE(t_add_sub_return),   KTEST_CASE(t_inc_dec_at_boundaries),
    KTEST_CASE(t_read_set_xchg),    KTEST_CASE(t_dec_if_positive),
    KTEST_CASE(t_add_unless),       KTEST_CASE(t_inc_not_zero),
    KTEST_CASE(t_register_convention), KTEST_CASE(t_exported),
};

}  // namespace

KTEST_SUITE(atomic64, atomic64_cases);
