// The verifier's arithmetic dispatch and its pointer arithmetic: which
// pointers may move and by how much, the offset limits, and the hardening
// against speculative execution.  Without the spectre-v1 exemption every
// move of a pointer by a register is recorded with the distance the pointer
// may travel, so that the rewrites can mask the offset at run time, and a
// path on which the offset was masked to zero is explored as well.
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/errno.h"
#include "nolvo/limits.h"

const char *const alu_op_name[14] = {"+=", "-=", "*=", "/=", "|=", "&=", "<<=", ">>=", "neg", "%=", "^=", "=",
                                     "s>>=", "endian"};

namespace {

constexpr u8 CLASS_MASK = 0x07, OP_MASK = 0xf0;
constexpr s64 OFF_BOUND = 1LL << 29;
constexpr u32 STACK_BYTES = 512;

// Sanitation results; each becomes one line of the error report.
enum : int { REASON_BOUNDS = -1, REASON_TYPE = -2, REASON_PATHS = -3, REASON_LIMIT = -4, REASON_STACK = -5 };

// What the first sanitation phase found, for the commit phase to use.
struct alu_scratch {
  u8 state;
  u32 limit;
  bool mask_to_left;
};

struct tracked_reg *cur_regs(struct verify_env *env) { return env->current->frame[env->current->top_frame]->regs; }

bool is_pointer(const struct tracked_reg *reg) { return reg->type != REG_SCALAR; }

bool is_pkt(enum bpf_reg_type t) { return t == REG_PKT || t == REG_PKT_META; }

// Bounds that contradict themselves or a constant tracked number: the
// register comes from a path that cannot run.
bool bounds_invalid(const struct reg_bounds *b) {
  return (tnum_is_const(b->var_off) && (b->smin_value != b->smax_value || b->umin_value != b->umax_value)) ||
         b->smin_value > b->smax_value || b->umin_value > b->umax_value;
}

// The pointer keeps its object: the auxiliary word (range, map, type id or
// size) is one 32-bit field on this machine.
void copy_aux(struct tracked_reg *dst, const struct tracked_reg *src) { dst->mem_size = src->mem_size; }
static_assert(sizeof(u32) == sizeof(void *) && sizeof(s32) == sizeof(u32), "the auxiliary union is one word");

// One mask serves every path through the instruction: a second visit must
// come to the same decision.
int store_sanitation(u8 *state, u32 *limit, u8 new_state, u32 new_limit) {
  if (*state && (*state != new_state || *limit != new_limit)) return REASON_PATHS;
  *state = new_state;
  *limit = new_limit;
  return 0;
}

// How far the pointer may move towards the side the mask keeps.
int pointer_limit(const struct tracked_reg *ptr, u32 *limit, bool mask_to_left) {
  u32 max, lim;
  switch (ptr->type) {
  case REG_STACK:
    max = STACK_BYTES + (mask_to_left ? 1 : 0);
    lim = (u32)-(s32)(ptr->b.var_off.value + (u64)(s64)ptr->off);
    break;
  case REG_MAP_VALUE:
    max = ptr->map->value_size;
    lim = (u32)((mask_to_left ? (u64)ptr->b.smin_value : ptr->b.umax_value) + (u64)(s64)ptr->off);
    break;
  default:
    return REASON_TYPE;
  }
  if (lim >= max) return REASON_LIMIT;
  *limit = lim;
  return 0;
}

int sanitize_ptr_arith(struct verify_env *env, const struct bpf_insn *insn, const struct tracked_reg *ptr,
                       const struct tracked_reg *off, struct tracked_reg *dst, bool ptr_is_dst,
                       struct alu_scratch *scratch, bool commit) {
  if (env->skip_spectre_v1 || !(insn->code & BPF_X)) return 0;
  bool off_const = tnum_is_const(off->b.var_off), off_neg = off->b.smin_value < 0;
  u8 op = insn->code & OP_MASK;
  // A speculative path was recorded on the path that led here; only its
  // own masked move is still to explore.
  if (!env->current->speculative) {
    if (!commit) {
      if (!off_const && off->b.smin_value < 0 && off->b.smax_value >= 0) return REASON_BOUNDS;
      scratch->mask_to_left = (op == BPF_ADD && off_neg) || (op == BPF_SUB && !off_neg);
    }
    u32 limit, state;
    int err = pointer_limit(ptr, &limit, scratch->mask_to_left);
    if (err) return err;
    if (commit) {
      state = scratch->state;
      limit = scratch->limit > limit ? scratch->limit - limit : limit - scratch->limit;
    } else {
      state = (off_neg ? 4 : 0) | (off_const ? 16 : 0) | (ptr_is_dst ? 1 : 2);
      // Masks that depend on the offset's value keep pruning from
      // merging paths whose scalars differ.
      if (!off_const) env->exact_scalars = true;
    }
    struct insn_meta *meta = &env->insn_meta[env->insn_idx];
    err = commit ? store_sanitation(&meta->ptr_alu_state, &meta->ptr_alu_limit, (u8)state, limit)
                 : store_sanitation(&scratch->state, &scratch->limit, (u8)state, limit);
    if (err) return err;
  }
  // A constant offset becomes an immediate operation and needs no mask.
  if (commit || off_const) return 0;
  // The masked move leaves the pointer where it was: explore that too,
  // with the pointer copied into the offset's register when that is the
  // destination.
  struct tracked_reg saved;
  if (!ptr_is_dst) {
    saved = *dst;
    *dst = *ptr;
  }
  struct path_state *branch = push_speculative_path(env, nullptr, env->insn_idx + 1, env->insn_idx);
  if (!branch) return REASON_STACK;
  if (!ptr_is_dst) *dst = saved;
  return 0;
}

int report_sanitation(struct verify_env *env, const struct bpf_insn *insn, int reason, bool off_is_dst) {
  static const char tail[] = "pointer arithmetic with it prohibited for !root";
  const char *word = (insn->code & OP_MASK) == BPF_ADD ? "add" : "sub";
  u32 dst = insn->dst_reg, src = insn->src_reg;
  switch (reason) {
  case REASON_BOUNDS:
    verbose(env, "R%d has unknown scalar with mixed signed bounds, %s\n", off_is_dst ? dst : src, tail);
    break;
  case REASON_TYPE:
    verbose(env, "R%d has pointer with unsupported alu operation, %s\n", off_is_dst ? src : dst, tail);
    break;
  case REASON_PATHS:
    verbose(env, "R%d tried to %s from different maps, paths or scalars, %s\n", dst, word, tail);
    break;
  case REASON_LIMIT:
    verbose(env, "R%d tried to %s beyond pointer bounds, %s\n", dst, word, tail);
    break;
  case REASON_STACK:
    verbose(env, "R%d could not be pushed for speculative verification, %s\n", dst, tail);
    break;
  default:
    verbose(env, "verifier internal error: unknown reason (%d)\n", reason);
    return -EINVAL;
  }
  return -EACCES;
}

void add_ptr_bounds(struct reg_bounds *d, const struct reg_bounds *p, const struct reg_bounds *o) {
  if (__builtin_add_overflow(p->smin_value, o->smin_value, &d->smin_value) ||
      __builtin_add_overflow(p->smax_value, o->smax_value, &d->smax_value)) {
    d->smin_value = S64_MIN;
    d->smax_value = S64_MAX;
  }
  if (__builtin_add_overflow(p->umin_value, o->umin_value, &d->umin_value) ||
      __builtin_add_overflow(p->umax_value, o->umax_value, &d->umax_value)) {
    d->umin_value = 0;
    d->umax_value = U64_MAX;
  }
  d->var_off = tnum_add(p->var_off, o->var_off);
}

void sub_ptr_bounds(struct reg_bounds *d, const struct reg_bounds *p, const struct reg_bounds *o) {
  if (__builtin_sub_overflow(p->smin_value, o->smax_value, &d->smin_value) ||
      __builtin_sub_overflow(p->smax_value, o->smin_value, &d->smax_value)) {
    d->smin_value = S64_MIN;
    d->smax_value = S64_MAX;
  }
  if (p->umin_value < o->umax_value) {
    d->umin_value = 0;
    d->umax_value = U64_MAX;
  } else {
    d->umin_value = p->umin_value - o->umax_value;
    d->umax_value = p->umax_value - o->umin_value;
  }
  d->var_off = tnum_sub(p->var_off, o->var_off);
}

void copy_bounds64(struct reg_bounds *d, const struct reg_bounds *p) {
  d->var_off = p->var_off;
  d->smin_value = p->smin_value;
  d->smax_value = p->smax_value;
  d->umin_value = p->umin_value;
  d->umax_value = p->umax_value;
}

// For loaders without the spectre-v1 exemption the result must stay in
// its object on every path, speculative ones included.
int check_result_in_object(struct verify_env *env, u32 dst_no) {
  const struct tracked_reg *dst = &cur_regs(env)[dst_no];
  if (dst->type == REG_STACK) {
    if (!tnum_is_const(dst->b.var_off)) {
      char buf[48];
      tnum_strn(buf, sizeof(buf), dst->b.var_off);
      verbose(env, "R%d variable stack access prohibited for !root, var_off=%s off=%d\n", dst_no, buf, dst->off);
      return -EACCES;
    }
    s64 total = (s64)dst->off + (s64)dst->b.var_off.value;
    if (total >= 0 || total < -(s64)STACK_BYTES) {
      verbose(env, "R%d stack pointer arithmetic goes out of range, prohibited for !root; off=%d\n", dst_no,
              (int)total);
      return -EACCES;
    }
  } else if (dst->type == REG_MAP_VALUE) {
    if (check_map_value_access(env, dst_no, dst->off, 1, false)) {
      verbose(env, "R%d pointer arithmetic of map value goes out of range, prohibited for !root\n", dst_no);
      return -EACCES;
    }
  }
  return 0;
}

} // namespace

bool ptr_offset_sane(struct verify_env *env, const struct tracked_reg *reg, enum bpf_reg_type type) {
  const char *name = reg_type_name[type];
  s64 val = (s64)reg->b.var_off.value, smin = reg->b.smin_value;
  if (tnum_is_const(reg->b.var_off) && (val >= OFF_BOUND || val <= -OFF_BOUND)) {
    verbose(env, "math between %s pointer and %lld is not allowed\n", name, (long long)val);
    return false;
  }
  if (reg->off >= OFF_BOUND || reg->off <= -OFF_BOUND) {
    verbose(env, "%s pointer offset %d is not allowed\n", name, reg->off);
    return false;
  }
  if (smin == S64_MIN) {
    verbose(env, "math between %s pointer and register with unbounded min value is not allowed\n", name);
    return false;
  }
  if (smin >= OFF_BOUND || smin <= -OFF_BOUND) {
    verbose(env, "value %lld makes %s pointer be out of bounds\n", (long long)smin, name);
    return false;
  }
  return true;
}

struct path_state *push_speculative_path(struct verify_env *env, const struct bpf_insn *insn, s32 next_idx,
                                         s32 cur_idx) {
  struct path_state *branch = push_branch(env, next_idx, cur_idx, true);
  if (branch && insn) {
    struct tracked_reg *regs = branch->frame[branch->top_frame]->regs;
    if (insn->code & BPF_X) mark_reg_unknown(env, regs, insn->src_reg);
    mark_reg_unknown(env, regs, insn->dst_reg);
  }
  return branch;
}

int verify_ptr_arith(struct verify_env *env, const struct bpf_insn *insn, const struct tracked_reg *ptr_in,
                     const struct tracked_reg *off_in) {
  struct tracked_reg *regs = cur_regs(env);
  u32 dst_no = insn->dst_reg;
  struct tracked_reg *dst = &regs[dst_no];
  bool ptr_is_dst = ptr_in == dst, off_is_dst = off_in == dst;
  // Work on copies: the destination may be either operand.
  const struct tracked_reg ptr = *ptr_in, off = *off_in;
  u8 op = insn->code & OP_MASK;
  bool off_const = tnum_is_const(off.b.var_off);
  s64 smin_val = off.b.smin_value;
  if (bounds_invalid(&off.b)) {
    mark_reg_unknown(env, regs, dst_no);
    return 0;
  }
  if ((insn->code & CLASS_MASK) == BPF_ALU) {
    if (op == BPF_SUB && env->may_leak_pointers) {
      mark_reg_unknown(env, regs, dst_no);
      return 0;
    }
    verbose(env, "R%d 32-bit pointer arithmetic prohibited\n", dst_no);
    return -EACCES;
  }
  if (ptr.type == REG_MAP_VALUE_OR_NULL) {
    verbose(env, "R%d pointer arithmetic on %s prohibited, null-check it first\n", dst_no, reg_type_name[ptr.type]);
    return -EACCES;
  }
  bool fixed = ptr.type == REG_PKT_END || ptr.type == REG_SOCK || ptr.type == REG_SOCK_COMMON ||
               ptr.type == REG_TCP_SOCK || ptr.type == REG_XDP_SOCK || reg_type_may_be_null(ptr.type) ||
               (ptr.type == REG_MAP_PTR && !(op == BPF_ADD && off_const && smin_val == 0));
  if (fixed) {
    verbose(env, "R%d pointer arithmetic on %s prohibited\n", dst_no, reg_type_name[ptr.type]);
    return -EACCES;
  }
  // The result points into the pointer's object: the same frame's stack,
  // the same reference, whichever register held the pointer.
  dst->type = ptr.type;
  dst->id = ptr.id;
  dst->frame_num = ptr.frame_num;
  dst->ref_obj_id = ptr.ref_obj_id;
  if (!ptr_offset_sane(env, &off, ptr.type) || !ptr_offset_sane(env, &ptr, ptr.type)) return -EINVAL;
  dst->b.s32_min_value = S32_MIN;
  dst->b.s32_max_value = S32_MAX;
  dst->b.u32_min_value = 0;
  dst->b.u32_max_value = U32_MAX;
  struct alu_scratch scratch = {};
  if (op == BPF_ADD || op == BPF_SUB) {
    int reason = sanitize_ptr_arith(env, insn, &ptr, &off, dst, ptr_is_dst, &scratch, false);
    if (reason) return report_sanitation(env, insn, reason, off_is_dst);
    // A failed push freed the state; a success may not have moved it.
    regs = cur_regs(env);
    dst = &regs[dst_no];
  }
  s64 moved;
  switch (op) {
  case BPF_ADD:
    if (off_const && !__builtin_add_overflow(ptr.off, smin_val, &moved) && moved == (s64)(s32)moved) {
      copy_bounds64(&dst->b, &ptr.b);
      copy_aux(dst, &ptr);
      dst->off = (s32)moved;
      break;
    }
    add_ptr_bounds(&dst->b, &ptr.b, &off.b);
    dst->off = ptr.off;
    copy_aux(dst, &ptr);
    if (is_pkt(ptr.type)) {
      dst->id = ++env->next_id;
      dst->range = 0;
    }
    break;
  case BPF_SUB:
    if (!ptr_is_dst) {
      verbose(env, "R%d tried to subtract pointer from scalar\n", dst_no);
      return -EACCES;
    }
    if (ptr.type == REG_STACK) {
      verbose(env, "R%d subtraction from stack pointer prohibited\n", dst_no);
      return -EACCES;
    }
    if (off_const && !__builtin_sub_overflow((s64)ptr.off, smin_val, &moved) && moved == (s64)(s32)moved) {
      copy_bounds64(&dst->b, &ptr.b);
      dst->id = ptr.id;
      copy_aux(dst, &ptr);
      dst->off = (s32)moved;
      break;
    }
    sub_ptr_bounds(&dst->b, &ptr.b, &off.b);
    dst->off = ptr.off;
    copy_aux(dst, &ptr);
    if (is_pkt(ptr.type)) {
      dst->id = ++env->next_id;
      if (smin_val < 0) dst->range = 0;
    }
    break;
  case BPF_AND: case BPF_OR: case BPF_XOR:
    verbose(env, "R%d bitwise operator %s on pointer prohibited\n", dst_no, alu_op_name[op >> 4]);
    return -EACCES;
  default:
    verbose(env, "R%d pointer arithmetic with %s operator prohibited\n", dst_no, alu_op_name[op >> 4]);
    return -EACCES;
  }
  if (!ptr_offset_sane(env, dst, dst->type)) return -EINVAL;
  sync_bounds(&dst->b);
  if (!env->skip_spectre_v1) {
    int err = check_result_in_object(env, dst_no);
    if (err) return err;
  }
  if (op == BPF_ADD || op == BPF_SUB) {
    int reason = sanitize_ptr_arith(env, insn, dst, &off, dst, ptr_is_dst, &scratch, true);
    if (reason) return report_sanitation(env, insn, reason, off_is_dst);
  }
  return 0;
}

int check_alu_arith(struct verify_env *env, const struct bpf_insn *insn) {
  struct tracked_reg *regs = cur_regs(env);
  struct tracked_reg *dst = &regs[insn->dst_reg];
  u8 op = insn->code & OP_MASK;
  if (dst->type == REG_SCALAR) dst->id = 0;
  if (insn->code & BPF_X) {
    struct tracked_reg *src = &regs[insn->src_reg];
    if (is_pointer(dst) && is_pointer(src)) {
      if (op == BPF_SUB && env->may_leak_pointers) {
        mark_reg_unknown(env, regs, insn->dst_reg);
        return 0;
      }
      verbose(env, "R%d pointer %s pointer prohibited\n", insn->dst_reg, alu_op_name[op >> 4]);
      return -EACCES;
    }
    if (is_pointer(src)) {
      int err = backtrack_precision(env, insn->dst_reg);
      return err ? err : verify_ptr_arith(env, insn, src, dst);
    }
    if (is_pointer(dst)) {
      int err = backtrack_precision(env, insn->src_reg);
      return err ? err : verify_ptr_arith(env, insn, dst, src);
    }
    // Scalar sanitation: one mask decision serves every path through an
    // addition or subtraction by a register.
    if ((op == BPF_ADD || op == BPF_SUB) && !env->skip_spectre_v1) {
      struct insn_meta *meta = &env->insn_meta[env->insn_idx];
      if ((meta->ptr_alu_state && meta->ptr_alu_state != 8) || meta->ptr_alu_limit)
        return report_sanitation(env, insn, REASON_PATHS, false);
      meta->ptr_alu_state = 8;
    }
    return scalar_alu(env, insn, dst, src);
  }
  if (is_pointer(dst)) {
    struct tracked_reg k = {};
    set_reg_const(&k, (u64)(s64)insn->imm);
    k.type = REG_SCALAR;
    return verify_ptr_arith(env, insn, dst, &k);
  }
  return scalar_alu(env, insn, dst, nullptr);
}
