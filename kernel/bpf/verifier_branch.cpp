// The verifier's conditional jumps: whether an edge can be taken at all,
// the second path pushed when both can, and what each edge teaches about
// its registers: narrowed scalar bounds, settled null checks and the
// readable range of packet pointers.
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"

namespace {

constexpr u8 CLASS_MASK = 0x07, OP_MASK = 0xf0;
// Packet pointers compared with the packet end: at it, or beyond it.
constexpr s32 AT_PKT_END = -1, BEYOND_PKT_END = -2;

// An instruction's register numbers refer to the innermost call frame.
struct tracked_reg *frame_regs(struct path_state *st) { return st->frame[st->top_frame]->regs; }

bool is_pointer(const struct tracked_reg *reg) { return reg->type != REG_SCALAR; }

// Types whose value can't be zero, which lets branch_outcome decide a comparison with 0. A
// nullable type must stay out of this list, or its null edge would go unexamined.
bool never_null(enum bpf_reg_type t) {
  return t == REG_MAP_VALUE || t == REG_SOCK || t == REG_SOCK_COMMON || t == REG_TCP_SOCK;
}

bool is_pkt_any(enum bpf_reg_type t) { return t == REG_PKT || t == REG_PKT_META || t == REG_PKT_END; }

// The operator with its operands swapped.
u8 flip_op(u8 op) {
  // Swapping operands is not negating: 5 < x becomes x > 5, not x <= 5. Equality and BPF_JSET are
  // symmetric and come back unchanged.
  switch (op) {
  case BPF_JGT: return BPF_JLT;
  case BPF_JLT: return BPF_JGT;
  case BPF_JGE: return BPF_JLE;
  case BPF_JLE: return BPF_JGE;
  case BPF_JSGT: return BPF_JSLT;
  case BPF_JSLT: return BPF_JSGT;
  case BPF_JSGE: return BPF_JSLE;
  case BPF_JSLE: return BPF_JSGE;
  default: return op;
  }
}

bool is_cond_jump(u8 op) {
  switch (op) {
  case BPF_JEQ: case BPF_JGT: case BPF_JGE: case BPF_JSET: case BPF_JNE: case BPF_JSGT: case BPF_JSGE:
  case BPF_JLT: case BPF_JLE: case BPF_JSLT: case BPF_JSLE:
    return true;
  default:
    return false;
  }
}

// The outcome of one comparison on numbers of one width: U and S are the
// unsigned and signed types, the bounds those of the width.
template <typename U, typename S>
int outcome_of(struct tnum n, U umin, U umax, S smin, S smax, U val, u8 op) {
  S sval = (S)val;
  // Returns 1 when the jump is certain, 0 when it can't happen and -1 when both edges remain
  // possible. For BPF_JGT on the unsigned range [3, 7], val 2 gives 1, val 7 gives 0 and val 5
  // gives -1.
  switch (op) {
  case BPF_JEQ:
    // Equality is decided by known bits alone. A range that excludes val still yields -1, which
    // costs precision but keeps both edges under examination.
    if (tnum_is_const(n)) return (U)n.value == val;
    return -1;
  case BPF_JNE:
    if (tnum_is_const(n)) return (U)n.value != val;
    return -1;
  case BPF_JSET:
    // value holds the bits known to be one, so a single hit settles the test; value | mask holds
    // those that may be one, so no hit there rules it out. With value 4 and mask 1, val 4 gives 1,
    // val 2 gives 0 and val 1 gives -1.
    if ((U)n.value & val) return 1;
    if (!((U)(n.value | n.mask) & val)) return 0;
    return -1;
  case BPF_JGT:
    if (umin > val) return 1;
    if (umax <= val) return 0;
    return -1;
  case BPF_JGE:
    if (umin >= val) return 1;
    if (umax < val) return 0;
    return -1;
  case BPF_JLT:
    if (umax < val) return 1;
    if (umin >= val) return 0;
    return -1;
  case BPF_JLE:
    if (umax <= val) return 1;
    if (umin > val) return 0;
    return -1;
  case BPF_JSGT:
    if (smin > sval) return 1;
    if (smax <= sval) return 0;
    return -1;
  case BPF_JSGE:
    if (smin >= sval) return 1;
    if (smax < sval) return 0;
    return -1;
  case BPF_JSLT:
    if (smax < sval) return 1;
    if (smin >= sval) return 0;
    return -1;
  case BPF_JSLE:
    if (smax <= sval) return 1;
    if (smin > sval) return 0;
    return -1;
  default:
    return -1;
  }
}

// Two packet pointers, one of them the end, whose earlier comparison
// already decided this one.
int pkt_outcome(const struct tracked_reg *dst, const struct tracked_reg *src, u8 op) {
  const struct tracked_reg *pkt;
  if (src->type == REG_PKT_END) {
    pkt = dst;
  } else if (dst->type == REG_PKT_END) {
    pkt = src;
    // The operator is turned round so that the switch below can read the packet pointer as the
    // left operand.
    op = flip_op(op);
  } else {
    return -1;
  }
  // A range of zero or more counts readable bytes and decides nothing here; a negative one is a
  // mark left by mark_pkt_end.
  if (pkt->range >= 0) return -1;
  // BEYOND_PKT_END says strictly past the end, AT_PKT_END says at the end or past it. "Greater
  // than the end" therefore needs the first mark, while "greater or equal" follows from either.
  switch (op) {
  case BPF_JLE: case BPF_JGT:
    if (pkt->range == BEYOND_PKT_END) return op == BPF_JGT;
    break;
  case BPF_JLT: case BPF_JGE:
    if (pkt->range == BEYOND_PKT_END || pkt->range == AT_PKT_END) return op == BPF_JGE;
    break;
  default:
    break;
  }
  return -1;
}

// Sets the known bits and both widths together so that they can't disagree. A val of 0xffffffff
// gives s32 limits of -1 but a smin_value of 4294967295.
void set_bounds_const(struct reg_bounds *b, u64 val) {
  b->var_off = tnum_constant(val);
  b->smin_value = b->smax_value = (s64)val;
  b->umin_value = b->umax_value = val;
  b->s32_min_value = b->s32_max_value = (s32)(u32)val;
  b->u32_min_value = b->u32_max_value = (u32)val;
}

template <typename T> T max_of(T a, T b) { return a > b ? a : b; }
template <typename T> T min_of(T a, T b) { return a < b ? a : b; }

// The narrowing of one width's bounds: the taken edge learns that the
// comparison held, the other edge that it did not.
template <typename U, typename S>
void narrow(U &t_umin, U &t_umax, S &t_smin, S &t_smax, U &f_umin, U &f_umax, S &f_smin, S &f_smax, U val, u8 op) {
  S s = (S)val;
  // BPF_JGT with 10 on the range [0, 100] leaves [11, 100] on the taken edge and [0, 10] on the
  // other. A bound can tighten but not loosen. If val is the extreme of its type, val + 1 or val -
  // 1 wraps to the opposite extreme, and max_of or min_of then keeps the old bound.
  switch (op) {
  case BPF_JGE: case BPF_JGT: {
    bool eq = op == BPF_JGE;
    f_umax = min_of<U>(f_umax, eq ? (U)(val - 1) : val);
    t_umin = max_of<U>(t_umin, eq ? val : (U)(val + 1));
    break;
  }
  case BPF_JSGE: case BPF_JSGT: {
    bool eq = op == BPF_JSGE;
    // The step by one is done in the unsigned type, because signed overflow is undefined in C++.
    f_smax = min_of<S>(f_smax, eq ? (S)((U)s - 1) : s);
    t_smin = max_of<S>(t_smin, eq ? s : (S)((U)s + 1));
    break;
  }
  case BPF_JLE: case BPF_JLT: {
    bool eq = op == BPF_JLE;
    f_umin = max_of<U>(f_umin, eq ? (U)(val + 1) : val);
    t_umax = min_of<U>(t_umax, eq ? val : (U)(val - 1));
    break;
  }
  case BPF_JSLE: case BPF_JSLT: {
    bool eq = op == BPF_JSLE;
    f_smin = max_of<S>(f_smin, eq ? (S)((U)s + 1) : s);
    t_smax = min_of<S>(t_smax, eq ? s : (S)((U)s - 1));
    break;
  }
  default:
    break;
  }
}

// Applied to each register that for_each_reg visits. Copies of one pointer share its id, so a
// check of one copy settles the rest.
void settle_one(struct tracked_reg *reg, u32 id, bool is_null) {
  if (!reg_type_may_be_null(reg->type) || reg->id != id) return;
  // A pointer that may be null can never have been moved.
  if (WARN_ON_ONCE(!reg->id || reg->b.smin_value || reg->b.smax_value || reg->b.var_off.value ||
                   reg->b.var_off.mask || reg->off))
    return;
  // The zero offsets just tested stay in place, so on the null edge the register turns into a
  // scalar of value 0 with no tie to an object.
  if (is_null) {
    reg->type = REG_SCALAR;
    reg->id = 0;
    reg->ref_obj_id = 0;
    return;
  }
  switch (reg->type) {
  case REG_MAP_VALUE_OR_NULL: {
    const struct bpf_map *map = reg->map;
    // This test comes before those on map_type. When the map holds other maps, the value found is
    // itself a map, and reg->map has to move to the inner description so that later checks use its
    // layout.
    if (map->inner_meta) {
      reg->type = REG_MAP_PTR;
      reg->map = map->inner_meta;
    } else if (map->map_type == 17) {
      reg->type = REG_XDP_SOCK;
    } else if (map->map_type == 15 || map->map_type == 18) {
      reg->type = REG_SOCK;
    } else {
      reg->type = REG_MAP_VALUE;
    }
    break;
  }
  case REG_SOCK_OR_NULL: reg->type = REG_SOCK; break;
  case REG_SOCK_COMMON_OR_NULL: reg->type = REG_SOCK_COMMON; break;
  case REG_TCP_SOCK_OR_NULL: reg->type = REG_TCP_SOCK; break;
  case REG_BTF_ID_OR_NULL: reg->type = REG_BTF_ID; break;
  case REG_MEM_OR_NULL: reg->type = REG_MEM; break;
  case REG_RDONLY_BUF_OR_NULL: reg->type = REG_RDONLY_BUF; break;
  case REG_RDWR_BUF_OR_NULL: reg->type = REG_RDWR_BUF; break;
  default: break;
  }
  // A value holding a lock keeps the id: it names the lock.
  if (!(reg->type == REG_MAP_VALUE && reg->map->spin_lock_off >= 0)) reg->id = 0;
}

// Marks this one register and not its copies, replacing any count of readable bytes it had. A
// metadata pointer is left unmarked: it is compared with the packet start, so neither mark would
// be true of it.
void mark_pkt_end(struct path_state *st, u32 regno, bool beyond) {
  struct tracked_reg *reg = &frame_regs(st)[regno];
  if (reg->type != REG_PKT) return;
  reg->range = beyond ? BEYOND_PKT_END : AT_PKT_END;
}

// Accepts just the unmoved packet start. A pointer advanced into the packet would make the
// metadata before it look longer than it is.
bool initial_pkt(const struct tracked_reg *r) {
  return r->type == REG_PKT && r->id == 0 && r->off == 0 && tnum_equals_const(r->b.var_off, 0);
}

// Comparisons of packet pointers with the packet end (or of the metadata
// pointer with the packet start) that prove bytes readable.
bool match_pkt_pointers(const struct bpf_insn *insn, u8 op, const struct tracked_reg *dst,
                        const struct tracked_reg *src, struct path_state *fall, struct path_state *jump) {
  // Order between the low halves of two pointers says nothing about the pointers, so the 32-bit
  // form proves no bytes readable.
  if (!(insn->code & BPF_X) || (insn->code & CLASS_MASK) == BPF_JMP32) return false;
  // In case a the pointer being bounded is the left operand, in case b the right one, which is why
  // each operator below has two mirrored arms.
  bool a = (dst->type == REG_PKT && src->type == REG_PKT_END) || (dst->type == REG_PKT_META && initial_pkt(src));
  bool b = (dst->type == REG_PKT_END && src->type == REG_PKT) || (initial_pkt(dst) && src->type == REG_PKT_META);
  if (!a && !b) return false;
  // Local copies: the states' registers change under the marks.
  const struct tracked_reg d = *dst, s = *src;
  u32 dno = insn->dst_reg, sno = insn->src_reg;
  // One edge proves bytes readable and the opposite edge gets a mark. The flag of
  // widen_packet_range is true where the pointer is strictly below the limit, that of mark_pkt_end
  // where it is strictly past it. For "pkt > end" the fall-through has pkt <= end, hence false,
  // and the jump has pkt > end, hence true.
  switch (op) {
  case BPF_JGT:
    if (a) {
      widen_packet_range(fall, &d, d.type, false);
      mark_pkt_end(jump, dno, true);
    } else {
      mark_pkt_end(fall, sno, false);
      widen_packet_range(jump, &s, s.type, true);
    }
    return true;
  case BPF_JLT:
    if (a) {
      mark_pkt_end(fall, dno, false);
      widen_packet_range(jump, &d, d.type, true);
    } else {
      widen_packet_range(fall, &s, s.type, false);
      mark_pkt_end(jump, sno, true);
    }
    return true;
  case BPF_JGE:
    if (a) {
      widen_packet_range(fall, &d, d.type, true);
      mark_pkt_end(jump, dno, false);
    } else {
      mark_pkt_end(fall, sno, true);
      widen_packet_range(jump, &s, s.type, false);
    }
    return true;
  case BPF_JLE:
    if (a) {
      mark_pkt_end(fall, dno, true);
      widen_packet_range(jump, &d, d.type, false);
    } else {
      widen_packet_range(fall, &s, s.type, true);
      mark_pkt_end(jump, sno, false);
    }
    return true;
  // Other operators prove no range, and false sends check_branch on to its test for prohibited
  // pointer comparisons.
  default:
    return false;
  }
}

// For a 32-bit comparison a known low half is enough, whatever the upper half holds.
bool const_in(const struct tracked_reg *r, bool is32) {
  return r->type == REG_SCALAR && (is32 ? tnum_is_const(tnum_low32(r->b.var_off)) : tnum_is_const(r->b.var_off));
}

} // namespace

int branch_outcome(const struct tracked_reg *reg, u64 val, u8 op, bool is32) {
  if (is_pointer(reg)) {
    // A pointer's comparison is decided just against 0, and just for a type that can't be null;
    // the rest stay open with -1.
    if (!never_null(reg->type) || val) return -1;
    if (op == BPF_JEQ) return 0;
    if (op == BPF_JNE) return 1;
    return -1;
  }
  const struct reg_bounds *b = &reg->b;
  if (is32)
    return outcome_of<u32, s32>(tnum_low32(b->var_off), b->u32_min_value, b->u32_max_value, b->s32_min_value,
                                b->s32_max_value, (u32)val, op);
  return outcome_of<u64, s64>(b->var_off, b->umin_value, b->umax_value, b->smin_value, b->smax_value, val, op);
}

// t belongs to the taken edge and f to the fall-through. Both must hold the same register as it
// was before the comparison, which is why testing the type of f is enough. The 32-bit form works
// from val32, the 64-bit form from val.
void refine_on_compare(struct tracked_reg *t, struct tracked_reg *f, u64 val, u32 val32, u8 op, bool is32) {
  if (f->type != REG_SCALAR) return;
  struct tnum t64 = t->b.var_off, f64 = f->b.var_off, t32 = tnum_low32(t64), f32 = tnum_low32(f64);
  struct reg_bounds *tb = &t->b, *fb = &f->b;
  switch (op) {
  case BPF_JEQ:
  case BPF_JNE: {
    // The edge where the two are equal knows the value; copies with the
    // same id learn it from the id propagation.
    struct reg_bounds *eq = op == BPF_JEQ ? tb : fb;
    // Equality of the low halves leaves the upper bits of var_off and the 64-bit ranges as they
    // were.
    if (is32) {
      eq->var_off = tnum_with_low32(eq->var_off, val32);
      eq->u32_min_value = eq->u32_max_value = val32;
      eq->s32_min_value = eq->s32_max_value = (s32)val32;
    } else {
      set_bounds_const(eq, val);
    }
    return;
  }
  // When the jump is not taken, each bit of val is zero in the register. When it is taken, at
  // least one is set, which identifies a bit only if val has a single one: 8 proves bit 3, while
  // 12 could mean bit 2 or bit 3. val & (val - 1) is zero for such powers of two and for 0, which
  // is excluded separately.
  case BPF_JSET:
    if (is32) {
      f32 = tnum_and(f32, tnum_constant(~(u64)val32));
      if (val32 && !(val32 & (val32 - 1))) t32 = tnum_or(t32, tnum_constant(val32));
    } else {
      f64 = tnum_and(f64, tnum_constant(~val));
      if (val && !(val & (val - 1))) t64 = tnum_or(t64, tnum_constant(val));
    }
    break;
  case BPF_JGE: case BPF_JGT: case BPF_JSGE: case BPF_JSGT: case BPF_JLE: case BPF_JLT: case BPF_JSLE:
  case BPF_JSLT:
    if (is32)
      narrow<u32, s32>(tb->u32_min_value, tb->u32_max_value, tb->s32_min_value, tb->s32_max_value, fb->u32_min_value,
                       fb->u32_max_value, fb->s32_min_value, fb->s32_max_value, val32, op);
    else
      narrow<u64, s64>(tb->umin_value, tb->umax_value, tb->smin_value, tb->smax_value, fb->umin_value,
                       fb->umax_value, fb->smin_value, fb->smax_value, val, op);
    break;
  default:
    return;
  }
  // A 32-bit comparison can change just the low half of the known bits, so the old upper half is
  // put back beside it. The narrowed width then passes on what it learned: 32 to 64 bits here, 64
  // to 32 in the other arm.
  if (is32) {
    tb->var_off = tnum_or(tnum_high32(t64), tnum_low32(t32));
    fb->var_off = tnum_or(tnum_high32(f64), tnum_low32(f32));
    bounds_32_to_64(tb);
    bounds_32_to_64(fb);
  } else {
    tb->var_off = t64;
    fb->var_off = f64;
    bounds_64_to_32(tb);
    bounds_64_to_32(fb);
  }
}

// Valid on the edge where the full 64-bit values are equal. The common value lies in both ranges,
// so each register takes the intersection: [0, 10] and [5, 20] leave both at [5, 10]. The 32-bit
// ranges are not intersected here but left to sync_bounds.
void refine_equal_regs(struct tracked_reg *a, struct tracked_reg *b) {
  struct reg_bounds *x = &a->b, *y = &b->b;
  x->umin_value = y->umin_value = max_of(x->umin_value, y->umin_value);
  x->umax_value = y->umax_value = min_of(x->umax_value, y->umax_value);
  x->smin_value = y->smin_value = max_of(x->smin_value, y->smin_value);
  x->smax_value = y->smax_value = min_of(x->smax_value, y->smax_value);
  x->var_off = y->var_off = tnum_meet(x->var_off, y->var_off);
  sync_bounds(x);
  sync_bounds(y);
}

void settle_null_check(struct path_state *st, u32 regno, bool is_null) {
  struct call_frame *cur = st->frame[st->top_frame];
  struct tracked_reg *reg = &cur->regs[regno];
  // Read before the walk, because settle_one may clear both fields in this very register while its
  // copies are still to be matched.
  u32 id = reg->id, ref = reg->ref_obj_id;
  // On the null edge the object was never obtained: nothing to release.
  if (ref && ref == id && is_null) WARN_ON_ONCE(release_ref(cur, (s32)id));
  for_each_reg(st, [&](struct tracked_reg *r) { settle_one(r, id, is_null); });
}

void widen_packet_range(struct path_state *st, const struct tracked_reg *dst, enum bpf_reg_type type,
                        bool right_open) {
  if (dst->off < 0 || (dst->off == 0 && right_open)) return;
  // Ranges are 16-bit quantities; anything larger could overflow.
  if (dst->b.umax_value > 0xffff || dst->b.umax_value + (u64)dst->off > 0xffff) return;
  // The pointer lies off bytes past the base it shares with registers of the same id. If it is at
  // or before the end, off bytes from that base are readable; strictly before, one more. An off of
  // 14 gives 14, or 15 with right_open.
  s32 new_range = dst->off + (right_open ? 1 : 0);
  u32 id = dst->id;
  for_each_reg(st, [&](struct tracked_reg *r) {
    // Keeps the larger range if an earlier check proved more.
    if (r->type == type && r->id == id) r->range = max_of(r->range, new_range);
  });
}

// Callers must make sure the id is not 0. Scalars without a recorded copy share that value, and a
// match on it would overwrite unrelated registers.
void copy_to_equal_scalars(struct path_state *st, const struct tracked_reg *known) {
  const struct tracked_reg copy = *known;
  for_each_reg(st, [&](struct tracked_reg *r) {
    if (r->type == REG_SCALAR && r->id == copy.id) *r = copy;
  });
}

// A decided comparison follows one edge by moving env->insn_idx. An open one pushes the jump edge
// as a separate state and carries on with the current state as the fall-through, each narrowed by
// what its edge proves.
int check_branch(struct verify_env *env, const struct bpf_insn *insn) {
  u8 op = insn->code & OP_MASK;
  bool is32 = (insn->code & CLASS_MASK) == BPF_JMP32, src_is_reg = insn->code & BPF_X;
  if (!is_cond_jump(op)) {
    verbose(env, "invalid BPF_JMP/JMP32 opcode %x\n", op);
    return -EINVAL;
  }
  int err;
  if (src_is_reg) {
    if (insn->imm) {
      verbose(env, "BPF_JMP/JMP32 uses reserved fields\n");
      return -EINVAL;
    }
    if ((err = check_reg_read(env, insn->src_reg))) return err;
    if (is_pointer(&frame_regs(env->current)[insn->src_reg]) && !env->may_leak_pointers) {
      verbose(env, "R%d pointer comparison prohibited\n", insn->src_reg);
      return -EACCES;
    }
  } else if (insn->src_reg) {
    verbose(env, "BPF_JMP/JMP32 uses reserved fields\n");
    return -EINVAL;
  }
  if ((err = check_reg_read(env, insn->dst_reg))) return err;
  struct tracked_reg *regs = frame_regs(env->current);
  struct tracked_reg *dst = &regs[insn->dst_reg], *src = src_is_reg ? &regs[insn->src_reg] : nullptr;
  // Stays -1 unless there is an immediate, a source known in the compared width, or a 64-bit
  // comparison of two packet pointers. A constant in dst alone is not tried here, though it still
  // narrows src further down.
  int pred = -1;
  if (!src_is_reg)
    pred = branch_outcome(dst, (u64)(s64)insn->imm, op, is32);
  else if (const_in(src, is32))
    pred = branch_outcome(dst, src->b.var_off.value, op, is32);
  else if (!is32 && is_pkt_any(dst->type) && is_pkt_any(src->type))
    pred = pkt_outcome(dst, src, op);
  if (pred >= 0) {
    // The decision rests on these values: they must match exactly
    // wherever pruning compares states.
    if (!is_pointer(dst) && (err = backtrack_precision(env, insn->dst_reg))) return err;
    if (src && !is_pointer(src) && (err = backtrack_precision(env, insn->src_reg))) return err;
    // The edge that cannot happen may still run speculatively.
    s32 here = env->insn_idx, other = pred ? here + 1 : here + insn->off + 1;
    // other is the edge not followed: the next instruction when the jump is certain, the jump
    // target when it is ruled out.
    if (!env->skip_spectre_v1 && !push_speculative_path(env, insn, other, here)) return -EFAULT;
    // Adds off without the final 1 of the target address; as on the fall-through edge, that step
    // is left to the caller.
    if (pred) env->insn_idx += insn->off;
    return 0;
  }
  // Pushed before any narrowing, so both states start from the same registers and each then learns
  // just its own edge's facts.
  struct path_state *jump = push_branch(env, env->insn_idx + insn->off + 1, env->insn_idx, false);
  if (!jump) return -EFAULT;
  struct path_state *fall = env->current;
  struct tracked_reg *jregs = frame_regs(jump);
  dst = &regs[insn->dst_reg];
  if (src_is_reg) {
    src = &regs[insn->src_reg];
    if (dst->type == REG_SCALAR && src->type == REG_SCALAR) {
      if (const_in(src, is32)) {
        u64 v = src->b.var_off.value;
        refine_on_compare(&jregs[insn->dst_reg], dst, v, (u32)v, op, is32);
      } else if (const_in(dst, is32)) {
        u64 v = dst->b.var_off.value;
        // Here src is the register being narrowed and the constant stands on the left, hence the
        // flipped operator.
        refine_on_compare(&jregs[insn->src_reg], src, v, (u32)v, flip_op(op), is32);
      } else if (!is32 && (op == BPF_JEQ || op == BPF_JNE)) {
        // Two unknown registers teach something when they are equal, which is the jump edge for
        // BPF_JEQ and the fall-through for BPF_JNE.
        if (op == BPF_JEQ) refine_equal_regs(&jregs[insn->dst_reg], &jregs[insn->src_reg]);
        else refine_equal_regs(dst, src);
      }
      // Has to follow the narrowing above, so that the copies receive the new bounds. Each state
      // takes them from its own version of the register, as the two now differ.
      if (src->id) {
        copy_to_equal_scalars(fall, src);
        copy_to_equal_scalars(jump, &jregs[insn->src_reg]);
      }
    }
  } else if (dst->type == REG_SCALAR) {
    refine_on_compare(&jregs[insn->dst_reg], dst, (u64)(s64)insn->imm, (u32)insn->imm, op, is32);
  }
  if (dst->type == REG_SCALAR && dst->id) {
    copy_to_equal_scalars(fall, dst);
    copy_to_equal_scalars(jump, &jregs[insn->dst_reg]);
  }
  // A 32-bit test would prove just half of the pointer zero, so it settles nothing. BPF_JNE falls
  // through on null and BPF_JEQ jumps on null, hence the opposite flags. Null checks and the
  // packet comparisons accepted by match_pkt_pointers need no permission; another undecided
  // comparison of a pointer needs may_leak_pointers, since its outcome reveals something about the
  // address.
  if (!is32 && !src_is_reg && insn->imm == 0 && (op == BPF_JEQ || op == BPF_JNE) && reg_type_may_be_null(dst->type)) {
    settle_null_check(fall, insn->dst_reg, op == BPF_JNE);
    settle_null_check(jump, insn->dst_reg, op == BPF_JEQ);
  } else if (!(src_is_reg && match_pkt_pointers(insn, op, dst, src, fall, jump)) && is_pointer(dst) &&
             !env->may_leak_pointers) {
    verbose(env, "R%d pointer comparison prohibited\n", insn->dst_reg);
    return -EACCES;
  }
  // Logged after the narrowing, so the output shows the fall-through state with its new bounds.
  if (env->log.level & (LOG_LEVEL_INSNS | LOG_LEVEL_STATE)) log_frame_state(env, fall->frame[fall->top_frame]);
  return 0;
}
