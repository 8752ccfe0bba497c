// Scalar arithmetic of the verifier: a table of operations on ranges,
// each with the bounds the result must have (the edges of shifts,
// multiplication, overflowing sums and differences, masks, and counts that
// may reach the width).
#include "nolvo/bpf_verifier.h"
#include "nolvo/ktest.h"
#include "nolvo/limits.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"

namespace {

struct tracked_reg range_reg(u64 lo, u64 hi) {
  struct tracked_reg r = {};
  r.type = REG_SCALAR;
  set_unbounded(&r.b);
  r.b.var_off = tnum_span(lo, hi);
  r.b.umin_value = lo;
  r.b.umax_value = hi;
  sync_bounds(&r.b);
  return r;
}

struct alu_case {
  const char *name;
  u8 code;
  u64 dst_lo, dst_hi;
  bool src_is_reg;
  u64 src_lo, src_hi;  // the register source's range; src_lo is the immediate otherwise
  u64 umin, umax;
  s64 smin, smax;
};

constexpr u8 ALU64 = 0x07, ALU32 = 0x04;

void scalar_table(struct ktest *t) {
  auto *env = (struct verify_env *)vzalloc(sizeof(struct verify_env));
  KT_ASSERT_TRUE(t, env != nullptr);
  env->has_bpf_cap = true;
  static const alu_case cases[] = {
      // The unsigned bounds shift; the signed ones come back from the known bits.
      {"[0,2] << 62", ALU64 | BPF_LSH, 0, 2, false, 62, 0, 0, 0x8000000000000000ULL, S64_MIN, 0x4000000000000000LL},
      // 3 exceeds 1 << 1: the bounds are only those of the known bits.
      {"[0,3] << 62 spills over", ALU64 | BPF_LSH, 0, 3, false, 62, 0, 0, 0xc000000000000000ULL, S64_MIN,
       0x4000000000000000LL},
      {"<< by [0,8]", ALU64 | BPF_LSH | BPF_X, 1, 1, true, 0, 8, 0, U64_MAX, S64_MIN, S64_MAX},
      {"<< by a register holding 64", ALU64 | BPF_LSH | BPF_X, 1, 1, true, 64, 64, 0, U64_MAX, S64_MIN, S64_MAX},
      {"32-bit >> by a register holding 32", ALU32 | BPF_RSH | BPF_X, 8, 8, true, 32, 32, 0, U32_MAX, 0, U32_MAX},
      {"64-bit >> by a register holding 63", ALU64 | BPF_RSH | BPF_X, 0, U64_MAX, true, 63, 63, 0, 1, 0, 1},
      {"[0,0x10000] * 0x10000", ALU64 | BPF_MUL, 0, 0x10000, false, 0x10000, 0, 0, 0x100000000ULL, 0,
       0x100000000LL},
      {"* a non-constant", ALU64 | BPF_MUL | BPF_X, 2, 2, true, 1, 2, 0, U64_MAX, S64_MIN, S64_MAX},
      {"sum that may wrap", ALU64 | BPF_ADD, U64_MAX - 1, U64_MAX, false, 1, 0, 0, U64_MAX, -1, 0},
      {"signed sum that may overflow", ALU64 | BPF_ADD, S64_MAX - 1, S64_MAX, false, 1, 0, 0x7fffffffffffffffULL,
       0x8000000000000000ULL, S64_MIN, S64_MAX},
      {"[5,10] - [1,2]", ALU64 | BPF_SUB | BPF_X, 5, 10, true, 1, 2, 3, 9, 3, 9},
      {"[1,10] - [2,3] may go below 0", ALU64 | BPF_SUB | BPF_X, 1, 10, true, 2, 3, 0, U64_MAX, -2, 8},
      {"[0,255] & 15", ALU64 | BPF_AND, 0, 255, false, 15, 0, 0, 15, 0, 15},
      {"[0,255] & [0,7]", ALU64 | BPF_AND | BPF_X, 0, 255, true, 0, 7, 0, 7, 0, 7},
      {"[0,3] | 8", ALU64 | BPF_OR, 0, 3, false, 8, 0, 8, 11, 8, 11},
      {"[0,3] ^ 4", ALU64 | BPF_XOR, 0, 3, false, 4, 0, 4, 7, 4, 7},
      {"32-bit 0xffffffff + 1", ALU32 | BPF_ADD, U32_MAX, U32_MAX, false, 1, 0, 0, 0, 0, 0},
      {"32-bit sum keeps 32 bits", ALU32 | BPF_ADD, 0xfffffff0, 0xfffffff0, false, 0x20, 0, 0x10, 0x10, 0x10, 0x10},
      {"-8 s>> 1", ALU64 | BPF_ARSH, (u64)-8, (u64)-8, false, 1, 0, (u64)-4, (u64)-4, -4, -4},
      {"division by a register", ALU64 | BPF_DIV | BPF_X, 100, 100, true, 5, 5, 0, U64_MAX, S64_MIN, S64_MAX},
      {"[16,32] >> 2", ALU64 | BPF_RSH, 16, 32, false, 2, 0, 4, 8, 4, 8},
  };
  for (const auto &c : cases) {
    struct tracked_reg dst = range_reg(c.dst_lo, c.dst_hi), src = range_reg(c.src_lo, c.src_hi);
    struct bpf_insn insn = {};
    insn.code = c.code;
    insn.dst_reg = 1;
    insn.src_reg = c.src_is_reg ? 2 : 0;
    insn.imm = c.src_is_reg ? 0 : (s32)c.src_lo;
    int err = scalar_alu(env, &insn, &dst, c.src_is_reg ? &src : nullptr);
    if (err) KT_FAIL(t, "%s: error %d", c.name, err);
    if (dst.b.umin_value != c.umin || dst.b.umax_value != c.umax || dst.b.smin_value != c.smin ||
        dst.b.smax_value != c.smax)
      KT_FAIL(t, "%s: u [%llx, %llx] s [%lld, %lld], want u [%llx, %llx] s [%lld, %lld]", c.name,
              (unsigned long long)dst.b.umin_value, (unsigned long long)dst.b.umax_value, (long long)dst.b.smin_value,
              (long long)dst.b.smax_value, (unsigned long long)c.umin, (unsigned long long)c.umax, (long long)c.smin,
              (long long)c.smax);
  }
  vfree(env);
}

const struct ktest_case cases[] = {
    KTEST_CASE(scalar_table),
};

} // namespace

KTEST_SUITE(bpf_verifier_alu, cases);
