// Scalar arithmetic of the verifier: a table of operations on ranges,
// each with the bounds the result must have (the edges of shifts,
// multiplication, overflowing sums and differences, masks, and counts that
// may reach the width), and the outcome and narrowing of comparisons.
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/ktest.h"
#include "nolvo/limits.h"
#include "nolvo/slab.h"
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

// Branch outcomes and the bounds each edge learns: a table of a range,
// a comparison with a constant, the predicted outcome, and the unsigned
// bounds of the taken and the other edge.
struct branch_case {
  const char *name;
  u64 lo, hi;
  u8 op;
  bool is32;
  u64 val;
  int outcome;
  u64 t_umin, t_umax, f_umin, f_umax;
};

void branch_table(struct ktest *t) {
  static const branch_case cases[] = {
      {"[0,10] > 5", 0, 10, BPF_JGT, false, 5, -1, 6, 10, 0, 5},
      {"[0,10] > 10", 0, 10, BPF_JGT, false, 10, 0, 11, 10, 0, 10},
      {"unknown > 10", 0, U64_MAX, BPF_JGT, false, 10, -1, 11, U64_MAX, 0, 10},
      {"unknown >= 0", 0, U64_MAX, BPF_JGE, false, 0, 1, 0, U64_MAX, 0, U64_MAX},
      {"[3,3] == 3", 3, 3, BPF_JEQ, false, 3, 1, 3, 3, 3, 3},
      // 0 - 1 wraps: the taken edge, which cannot happen, learns nothing.
      {"[0,10] < 0", 0, 10, BPF_JLT, false, 0, 0, 0, 10, 0, 10},
      {"[0,15] s> 7", 0, 15, BPF_JSGT, false, 7, -1, 8, 15, 0, 7},
      {"[0,31] & 16", 0, 31, BPF_JSET, false, 16, -1, 16, 31, 0, 15},
      // The other edge cannot happen: its bounds cross.
      {"[1,1] & 1", 1, 1, BPF_JSET, false, 1, 1, 1, 1, 1, 0},
      // Only the low half is narrowed; the high half stays unknown.
      {"32-bit unknown > 10", 0, U64_MAX, BPF_JGT, true, 10, -1, 0, U64_MAX, 0, 0xffffffff0000000fULL},
      {"32-bit [0,0xffff] <= 9", 0, 0xffff, BPF_JLE, true, 9, -1, 0, 9, 10, 0xffff},
  };
  for (const auto &c : cases) {
    struct tracked_reg taken = range_reg(c.lo, c.hi), other = taken;
    int got = branch_outcome(&taken, c.val, c.op, c.is32);
    if (got != c.outcome) KT_FAIL(t, "%s: outcome %d, want %d", c.name, got, c.outcome);
    refine_on_compare(&taken, &other, c.val, (u32)c.val, c.op, c.is32);
    if (taken.b.umin_value != c.t_umin || taken.b.umax_value != c.t_umax || other.b.umin_value != c.f_umin ||
        other.b.umax_value != c.f_umax)
      KT_FAIL(t, "%s: taken [%llx, %llx] other [%llx, %llx]", c.name, (unsigned long long)taken.b.umin_value,
              (unsigned long long)taken.b.umax_value, (unsigned long long)other.b.umin_value,
              (unsigned long long)other.b.umax_value);
  }
  // The low half known as 7 under an unknown high half: equal on 32 bits,
  // undecided on 64.
  struct tracked_reg half = range_reg(0, U64_MAX);
  half.b.var_off = tnum_with_low32(tnum_unknown, 7);
  sync_bounds(&half.b);
  KT_EXPECT_EQ(t, branch_outcome(&half, 7, BPF_JEQ, true), 1);
  KT_EXPECT_EQ(t, branch_outcome(&half, 7, BPF_JEQ, false), -1);
  // A value pointer is never null; other pointers are undecided.
  struct tracked_reg ptr = {};
  ptr.type = REG_MAP_VALUE;
  KT_EXPECT_EQ(t, branch_outcome(&ptr, 0, BPF_JEQ, false), 0);
  KT_EXPECT_EQ(t, branch_outcome(&ptr, 0, BPF_JNE, false), 1);
  KT_EXPECT_EQ(t, branch_outcome(&ptr, 8, BPF_JNE, false), -1);
  ptr.type = REG_STACK;
  KT_EXPECT_EQ(t, branch_outcome(&ptr, 0, BPF_JEQ, false), -1);
  // Equal registers share the tighter of both bounds.
  struct tracked_reg a = range_reg(0, 100), b = range_reg(50, 200);
  refine_equal_regs(&a, &b);
  KT_EXPECT_EQ(t, a.b.umin_value, 50ull);
  KT_EXPECT_EQ(t, b.b.umax_value, 100ull);
}

// The marks an edge gives every copy of a register: a null check settles
// all registers and spilled registers sharing the id, in every frame; a
// packet comparison widens the range of every pointer sharing the id.
void edge_marks(struct ktest *t) {
  auto *st = (struct path_state *)kzalloc(sizeof(struct path_state), GFP_KERNEL);
  auto *map = (struct bpf_map *)kzalloc(sizeof(struct bpf_map), GFP_KERNEL);
  KT_ASSERT_TRUE(t, st && map);
  map->map_type = MAP_ARRAY;
  map->spin_lock_off = -2;
  st->top_frame = 1;
  for (int f = 0; f < 2; f++) {
    st->frame[f] = (struct call_frame *)kzalloc(sizeof(struct call_frame), GFP_KERNEL);
    KT_ASSERT_TRUE(t, st->frame[f] && !resize_frame_stack(st->frame[f], 8, false));
  }
  struct tracked_reg maybe = {};
  maybe.type = REG_MAP_VALUE_OR_NULL;
  maybe.map = map;
  maybe.id = 5;
  struct tracked_reg pkt = {};
  pkt.type = REG_PKT;
  pkt.id = 3;
  for (int edge = 0; edge < 2; edge++) {
    struct call_frame *caller = st->frame[0], *callee = st->frame[1];
    callee->regs[0] = maybe;
    callee->regs[6] = maybe;
    caller->regs[7] = maybe;
    caller->stack[0].spilled = maybe;
    memset(caller->stack[0].byte_kind, SLOT_SPILL, BPF_REG_SIZE);
    callee->regs[8] = maybe;
    callee->regs[8].id = 6;
    bool is_null = edge == 0;
    settle_null_check(st, 0, is_null);
    enum bpf_reg_type want = is_null ? REG_SCALAR : REG_MAP_VALUE;
    KT_EXPECT_EQ(t, callee->regs[0].type, want);
    KT_EXPECT_EQ(t, callee->regs[6].type, want);
    KT_EXPECT_EQ(t, caller->regs[7].type, want);
    KT_EXPECT_EQ(t, caller->stack[0].spilled.type, want);
    KT_EXPECT_EQ(t, callee->regs[0].id, 0u);
    KT_EXPECT_EQ(t, callee->regs[8].type, REG_MAP_VALUE_OR_NULL);
  }
  // A pointer at offset 14 proved not beyond the end: 14 bytes for every
  // pointer with its id; proved strictly before the end: 15.
  struct call_frame *f = st->frame[1];
  f->regs[1] = pkt;
  f->regs[1].off = 14;
  f->regs[2] = pkt;
  f->regs[3] = pkt;
  f->regs[3].id = 4;
  widen_packet_range(st, &f->regs[1], REG_PKT, false);
  KT_EXPECT_EQ(t, f->regs[2].range, 14);
  KT_EXPECT_EQ(t, f->regs[1].range, 14);
  KT_EXPECT_EQ(t, f->regs[3].range, 0);
  widen_packet_range(st, &f->regs[1], REG_PKT, true);
  KT_EXPECT_EQ(t, f->regs[2].range, 15);
  // An offset that could overflow a 16-bit range proves nothing.
  f->regs[1].b.umax_value = 0x10000;
  f->regs[2].range = 0;
  widen_packet_range(st, &f->regs[1], REG_PKT, false);
  KT_EXPECT_EQ(t, f->regs[2].range, 0);
  free_path_state(st, true);
  kfree(map);
}

const struct ktest_case cases[] = {
    KTEST_CASE(scalar_table),
    KTEST_CASE(branch_table),
    KTEST_CASE(edge_marks),
};

} // namespace

KTEST_SUITE(bpf_verifier_alu, cases);
