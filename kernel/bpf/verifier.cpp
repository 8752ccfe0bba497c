// The verifier's driver and main loop: the environment of one
// verification, the log set-up, the map references resolved from the
// program's wide immediate loads, the passes in their order, and the
// simulation of every path, instruction by instruction, over the abstract
// state.
#include "nolvo/bpf_core.h"
#include "nolvo/bpf_disasm.h"
#include "nolvo/bpf_cgroup.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_offload.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/btf.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "nolvo/vmalloc.h"

namespace {

// Verifications by loaders without the BPF capability run one at a time.
DEFINE_MUTEX(bpf_verifier_lock);

constexpr u8 CLASS_MASK = 0x07, OP_MASK = 0xf0, MODE_MASK = 0xe0, SIZE_MASK = 0x18;
constexpr u8 PSEUDO_CALL = 1, PSEUDO_MAP_FD = 1, PSEUDO_MAP_VALUE = 2, PSEUDO_BTF_ID = 3;
constexpr u32 MAX_INSNS_FOR_META = 119304647;

enum reg_use { USE_READ = 0, USE_WRITE = 1, USE_WRITE_NOMARK = 2 };

bool is_pointer(const struct tracked_reg *reg) { return reg->type != REG_SCALAR; }

struct call_frame *cur_frame(struct verify_env *env) { return env->current->frame[env->current->top_frame]; }
struct tracked_reg *cur_regs(struct verify_env *env) { return cur_frame(env)->regs; }

// Register access: reads need an initialised register, writes never reach
// the frame pointer.
int check_reg_use(struct verify_env *env, u32 regno, enum reg_use use) {
  if (regno >= (u32)MAX_BPF_REG) {
    verbose(env, "R%d is invalid\n", regno);
    return -EINVAL;
  }
  struct tracked_reg *reg = &cur_regs(env)[regno];
  if (use == USE_READ) {
    if (reg->type == REG_NOT_INIT) {
      verbose(env, "R%d !read_ok\n", regno);
      return -EACCES;
    }
    if (regno == BPF_REG_10) return 0;
    // A 32-bit result read as 64 bits needs its zero extension.
    bool wide = is_64bit_use(&env->prog->insnsi[env->insn_idx], regno, reg, ACCESS_READ);
    if (wide && reg->def32_insn) {
      env->insn_meta[reg->def32_insn - 1].needs_zext = true;
      reg->def32_insn = 0;
    }
    return record_read(env, reg, reg->parent, wide ? LIVE_READ64 : LIVE_READ32);
  }
  if (regno == BPF_REG_10) {
    verbose(env, "frame pointer is read only\n");
    return -EACCES;
  }
  reg->live |= LIVE_WRITTEN;
  reg->def32_insn = is_64bit_use(&env->prog->insnsi[env->insn_idx], regno, nullptr, ACCESS_WRITE) ? 0
                                                                                                    : env->insn_idx + 1;
  if (use == USE_WRITE) mark_reg_unknown(env, cur_regs(env), regno);
  return 0;
}

// Loads and stores through these pointers are rewritten for one type.
bool converted_type(enum bpf_reg_type t) {
  switch (t) {
  case REG_CTX: case REG_SOCK: case REG_SOCK_OR_NULL: case REG_SOCK_COMMON: case REG_SOCK_COMMON_OR_NULL:
  case REG_TCP_SOCK: case REG_TCP_SOCK_OR_NULL: case REG_XDP_SOCK: case REG_BTF_ID: case REG_BTF_ID_OR_NULL:
    return true;
  default:
    return false;
  }
}

// The atomic add reads and writes the same word, strictly aligned; its
// source must not leave an address in memory.
int check_xadd(struct verify_env *env, const struct bpf_insn *insn) {
  u8 size = insn->code & SIZE_MASK;
  if ((size != BPF_W && size != BPF_DW) || insn->imm) {
    verbose(env, "BPF_XADD uses reserved fields\n");
    return -EINVAL;
  }
  int err = check_reg_use(env, insn->src_reg, USE_READ);
  if (!err) err = check_reg_use(env, insn->dst_reg, USE_READ);
  if (err) return err;
  struct tracked_reg *regs = cur_regs(env);
  if (is_pointer(&regs[insn->src_reg]) && !env->may_leak_pointers) {
    verbose(env, "R%d leaks addr into mem\n", insn->src_reg);
    return -EACCES;
  }
  switch (regs[insn->dst_reg].type) {
  case REG_CTX: case REG_PKT: case REG_PKT_META: case REG_FLOW_KEYS: case REG_SOCK: case REG_SOCK_COMMON:
  case REG_TCP_SOCK: case REG_XDP_SOCK:
    verbose(env, "BPF_XADD stores into R%d %s is not allowed\n", insn->dst_reg, reg_type_name[regs[insn->dst_reg].type]);
    return -EACCES;
  default:
    break;
  }
  err = check_memory_op(env, env->insn_idx, insn->dst_reg, insn->off, size, ACCESS_READ, -1, true);
  if (!err) err = check_memory_op(env, env->insn_idx, insn->dst_reg, insn->off, size, ACCESS_WRITE, -1, true);
  return err;
}

void log_insn(void *pd, const char *fmt, ...) {
  auto *env = (struct verify_env *)pd;
  if (!log_needed(&env->log)) return;
  va_list ap;
  va_start(ap, fmt);
  log_vprint(&env->log, fmt, ap);
  va_end(ap);
}

// The table of allowed return values, by program type.
struct ret_range {
  enum { ACCEPT, RANGE, UNSUPPORTED } kind;
  s64 lo, hi;
};

// A tracing or extension program loaded for a target program is checked
// by the rules of the target's type.
u32 effective_type(const struct bpf_prog *prog) {
  const struct bpf_prog *dst = prog->aux->dst_prog;
  return dst ? dst->type : prog->type;
}

// The expected attach type and attach type id are the checked program's own.
struct ret_range allowed_return(const struct bpf_prog *prog) {
  u32 ea = prog->expected_attach;
  switch (effective_type(prog)) {
  case 18:
    if (ea == 19 || ea == 20 || (ea >= 29 && ea <= 32)) return {ret_range::RANGE, 1, 1};
    return {ret_range::RANGE, 0, 1};
  case 8:
    if (ea == 1) return {ret_range::RANGE, 0, 3};
    return {ret_range::RANGE, 0, 1};
  case 9: case 13: case 15: case 23: case 25: case 30:
    return {ret_range::RANGE, 0, 1};
  case 17:
    if (prog->aux->attach_btf_id) return {ret_range::RANGE, 0, 0};
    return {ret_range::ACCEPT, 0, 0};
  case 26:
    if (ea == 24 || ea == 25) return {ret_range::RANGE, 0, 0};
    if (ea == 23 || ea == 26) return {ret_range::ACCEPT, 0, 0};
    if (ea == 28) return {ret_range::RANGE, 0, 1};
    return {ret_range::UNSUPPORTED, 0, 0};
  default:
    return {ret_range::ACCEPT, 0, 0};
  }
}

int check_return_value(struct verify_env *env) {
  int err = check_reg_use(env, BPF_REG_0, USE_READ);
  if (err) return err;
  struct tracked_reg *r0 = &cur_regs(env)[BPF_REG_0];
  if (is_pointer(r0) && !env->may_leak_pointers) {
    verbose(env, "R0 leaks addr as return value\n");
    return -EACCES;
  }
  if (cur_frame(env)->subprog_num != 0) {
    if (r0->type != REG_SCALAR) {
      verbose(env, "At subprogram exit the register R0 is not a scalar value (%s)\n", reg_type_name[r0->type]);
      return -EINVAL;
    }
    return 0;
  }
  struct ret_range range = allowed_return(env->prog);
  if (range.kind == ret_range::ACCEPT) return 0;
  if (range.kind == ret_range::UNSUPPORTED) return -ENOTSUPP;
  if (r0->type != REG_SCALAR) {
    verbose(env, "At program exit the register R0 is not a known value (%s)\n", reg_type_name[r0->type]);
    return -EINVAL;
  }
  struct tnum want = tnum_span((u64)range.lo, (u64)range.hi);
  if (!tnum_contains(want, r0->b.var_off)) {
    char buf[48];
    verbose(env, "At program exit the register R0 ");
    if (!tnum_is_unknown(r0->b.var_off)) {
      tnum_strn(buf, sizeof(buf), r0->b.var_off);
      verbose(env, "has value %s", buf);
    } else {
      verbose(env, "has unknown scalar value");
    }
    tnum_strn(buf, sizeof(buf), want);
    verbose(env, " should have been in %s\n", buf);
    return -EINVAL;
  }
  // An egress packet program that can only answer 2 or 3 must be attached where it was verified.
  if (effective_type(env->prog) == 8 && env->prog->expected_attach == 1 &&
      tnum_contains(tnum_span(2, 3), r0->b.var_off))
    env->prog->enforce_expected_attach = 1;
  return 0;
}

int check_alu_op(struct verify_env *env, const struct bpf_insn *insn) {
  u8 cls = insn->code & CLASS_MASK, op = insn->code & OP_MASK;
  bool src_is_reg = insn->code & BPF_X;
  struct tracked_reg *regs = cur_regs(env);
  int err;
  if (op == BPF_NEG || op == BPF_END) {
    if (op == BPF_NEG) {
      if (src_is_reg || insn->src_reg || insn->off || insn->imm) {
        verbose(env, "BPF_NEG uses reserved fields\n");
        return -EINVAL;
      }
    } else if (insn->src_reg || insn->off || (insn->imm != 16 && insn->imm != 32 && insn->imm != 64) ||
               cls == BPF_ALU64) {
      verbose(env, "BPF_END uses reserved fields\n");
      return -EINVAL;
    }
    if ((err = check_reg_use(env, insn->dst_reg, USE_READ))) return err;
    if (is_pointer(&regs[insn->dst_reg]) && !env->may_leak_pointers) {
      verbose(env, "R%d pointer arithmetic prohibited\n", insn->dst_reg);
      return -EACCES;
    }
    return check_reg_use(env, insn->dst_reg, USE_WRITE);
  }
  if (op == BPF_MOV) {
    if (src_is_reg ? (insn->imm || insn->off) : (insn->src_reg || insn->off)) {
      verbose(env, "BPF_MOV uses reserved fields\n");
      return -EINVAL;
    }
    if (src_is_reg && (err = check_reg_use(env, insn->src_reg, USE_READ))) return err;
    if ((err = check_reg_use(env, insn->dst_reg, USE_WRITE_NOMARK))) return err;
    struct tracked_reg *dst = &regs[insn->dst_reg];
    if (src_is_reg) {
      struct tracked_reg *src = &regs[insn->src_reg];
      if (cls == BPF_ALU64) {
        if (src->type == REG_SCALAR && !src->id) src->id = ++env->next_id;
        *dst = *src;
        dst->live |= LIVE_WRITTEN;
        dst->def32_insn = 0;
      } else {
        if (is_pointer(src) && !env->may_leak_pointers) {
          verbose(env, "R%d partial copy of pointer\n", insn->src_reg);
          return -EACCES;
        }
        if (src->type == REG_SCALAR) {
          *dst = *src;
          dst->id = 0;
          dst->live |= LIVE_WRITTEN;
          dst->def32_insn = env->insn_idx + 1;
        } else {
          mark_reg_unknown(env, regs, insn->dst_reg);
        }
        zero_extend_low32(&dst->b);
        sync_bounds(&dst->b);
      }
    } else {
      mark_reg_unknown(env, regs, insn->dst_reg);
      dst->type = REG_SCALAR;
      set_reg_const(dst, cls == BPF_ALU64 ? (u64)(s64)insn->imm : (u64)(u32)insn->imm);
    }
    return 0;
  }
  if (op > BPF_END) {
    verbose(env, "invalid BPF_ALU opcode %x\n", op);
    return -EINVAL;
  }
  if (src_is_reg ? (insn->imm || insn->off) : (insn->src_reg || insn->off)) {
    verbose(env, "BPF_ALU uses reserved fields\n");
    return -EINVAL;
  }
  if (src_is_reg && (err = check_reg_use(env, insn->src_reg, USE_READ))) return err;
  if ((err = check_reg_use(env, insn->dst_reg, USE_READ))) return err;
  if ((op == BPF_DIV || op == BPF_MOD) && !src_is_reg && insn->imm == 0) {
    verbose(env, "div by zero\n");
    return -EINVAL;
  }
  if ((op == BPF_LSH || op == BPF_RSH || op == BPF_ARSH) && !src_is_reg) {
    int limit = cls == BPF_ALU64 ? 64 : 32;
    if (insn->imm < 0 || insn->imm >= limit) {
      verbose(env, "invalid shift %d\n", insn->imm);
      return -EINVAL;
    }
  }
  if ((err = check_reg_use(env, insn->dst_reg, USE_WRITE_NOMARK))) return err;
  return check_alu_arith(env, insn);
}

int check_ld_imm(struct verify_env *env, const struct bpf_insn *insn) {
  if ((insn->code & SIZE_MASK) != BPF_DW) {
    verbose(env, "invalid BPF_LD_IMM insn\n");
    return -EINVAL;
  }
  if (insn->off) {
    verbose(env, "BPF_LD_IMM64 uses reserved fields\n");
    return -EINVAL;
  }
  int err = check_reg_use(env, insn->dst_reg, USE_WRITE);
  if (err) return err;
  struct tracked_reg *dst = &cur_regs(env)[insn->dst_reg];
  if (insn->src_reg == 0) {
    dst->type = REG_SCALAR;
    set_reg_const(dst, (u64)(u32)insn[0].imm | ((u64)(u32)insn[1].imm << 32));
    return 0;
  }
  const struct insn_meta *meta = &env->insn_meta[env->insn_idx];
  struct bpf_map *map = env->maps_used[meta->map_index];
  reg_set_known_zero(dst);
  dst->map = map;
  if (insn->src_reg == PSEUDO_MAP_VALUE) {
    dst->type = REG_MAP_VALUE;
    dst->off = (s32)meta->map_off;
    if (map->spin_lock_off >= 0) dst->id = ++env->next_id;
  } else if (insn->src_reg == PSEUDO_MAP_FD) {
    dst->type = REG_MAP_PTR;
  } else {
    verbose(env, "bpf verifier is misconfigured\n");
    return -EINVAL;
  }
  return 0;
}

int check_pkt_load(struct verify_env *env, const struct bpf_insn *insn) {
  u32 type = effective_type(env->prog);
  if (type != 1 && type != 3 && type != 4) {
    verbose(env, "BPF_LD_[ABS|IND] instructions not allowed for this program type\n");
    return -EINVAL;
  }
  if (!env->ops || !env->ops->pkt_load_gen) {
    verbose(env, "bpf verifier is misconfigured\n");
    return -EINVAL;
  }
  if (insn->dst_reg || insn->off || (insn->code & SIZE_MASK) == BPF_DW ||
      ((insn->code & MODE_MASK) == BPF_ABS && insn->src_reg)) {
    verbose(env, "BPF_LD_[ABS|IND] uses reserved fields\n");
    return -EINVAL;
  }
  int err = check_reg_use(env, BPF_REG_6, USE_READ);
  if (err) return err;
  if ((err = check_refs_released(env))) {
    verbose(env, "BPF_LD_[ABS|IND] cannot be mixed with socket references\n");
    return err;
  }
  if (env->current->held_lock) {
    verbose(env, "BPF_LD_[ABS|IND] cannot be used inside bpf_spin_lock-ed region\n");
    return -EINVAL;
  }
  if (cur_regs(env)[BPF_REG_6].type != REG_CTX) {
    verbose(env, "at the time of BPF_LD_ABS|IND R6 != pointer to skb\n");
    return -EINVAL;
  }
  if ((insn->code & MODE_MASK) == BPF_IND && (err = check_reg_use(env, insn->src_reg, USE_READ))) return err;
  if ((err = check_ctx_reg(env, BPF_REG_6))) return err;
  // The load calls into the packet reader: the caller-saved registers are
  // lost and R0 holds the loaded bytes.
  struct tracked_reg *regs = cur_regs(env);
  for (int i = BPF_REG_0; i <= BPF_REG_5; i++) {
    mark_reg_not_init(env, regs, (u32)i);
    check_reg_use(env, (u32)i, USE_WRITE_NOMARK);
  }
  mark_reg_unknown(env, regs, BPF_REG_0);
  regs[BPF_REG_0].def32_insn = 0;
  return 0;
}

// Frees a frame above the path's top and empties its slot.
void drop_frame(struct path_state *st, u32 frame_num) {
  struct call_frame *f = st->frame[frame_num];
  st->frame[frame_num] = nullptr;
  if (!f) return;
  kfree(f->refs);
  kfree(f->stack);
  kfree(f);
}

int call_subprogram(struct verify_env *env, const struct bpf_insn *insn) {
  struct path_state *st = env->current;
  if (st->top_frame + 1 >= (u32)MAX_CALL_FRAMES) {
    verbose(env, "the call stack of %d frames is too deep\n", st->top_frame + 2);
    return -E2BIG;
  }
  s32 target = env->insn_idx + insn->imm;
  int subprog = subprogram_at(env, (u32)(target + 1));
  if (subprog < 0) {
    verbose(env, "verifier bug. No program starts at insn %d\n", target + 1);
    return -EFAULT;
  }
  if (st->frame[st->top_frame + 1]) {
    verbose(env, "verifier bug. Frame %d already allocated\n", st->top_frame + 1);
    return -EFAULT;
  }
  struct call_frame *caller = st->frame[st->top_frame];
  int match = btf_check_subprog_call(env, subprog, caller->regs);
  if (match == -EFAULT) return match;
  if (env->prog->aux->func_info && env->subprogs[subprog].linkage == BTF_FUNC_GLOBAL) {
    if (match) {
      verbose(env, "Caller passes invalid args into func#%d\n", subprog);
      return match;
    }
    if (env->log.level & (LOG_LEVEL_INSNS | LOG_LEVEL_STATE))
      verbose(env, "Func#%d is global and valid. Skipping.\n", subprog);
    for (int i = BPF_REG_0; i <= BPF_REG_5; i++) {
      mark_reg_not_init(env, caller->regs, (u32)i);
      check_reg_use(env, (u32)i, USE_WRITE_NOMARK);
    }
    mark_reg_unknown(env, caller->regs, BPF_REG_0);
    caller->regs[BPF_REG_0].def32_insn = 0;  // a full 64-bit result, as from any function
    return 0;
  }
  auto *callee = (struct call_frame *)kzalloc(sizeof(struct call_frame), GFP_KERNEL);
  if (!callee) return -ENOMEM;
  st->frame[st->top_frame + 1] = callee;
  init_call_frame(env, callee, env->insn_idx, st->top_frame + 1, (u32)subprog);
  int err = resize_frame_refs(callee, caller->ref_count, false);
  if (err) {
    drop_frame(st, st->top_frame + 1);  // not yet part of the path: nothing else frees it
    return err;
  }
  if (caller->ref_count) memcpy(callee->refs, caller->refs, (size_t)caller->ref_count * sizeof(struct acquired_ref));
  for (int i = BPF_REG_1; i <= BPF_REG_5; i++) callee->regs[i] = caller->regs[i];
  for (int i = BPF_REG_0; i <= BPF_REG_5; i++) {
    mark_reg_not_init(env, caller->regs, (u32)i);
    check_reg_use(env, (u32)i, USE_WRITE_NOMARK);
  }
  st->top_frame++;
  env->insn_idx = target;
  if (env->log.level & (LOG_LEVEL_INSNS | LOG_LEVEL_STATE)) {
    verbose(env, "caller:\n");
    log_frame_state(env, caller);
    verbose(env, "callee:\n");
    log_frame_state(env, callee);
  }
  return 0;
}

int return_from_callee(struct verify_env *env) {
  struct path_state *st = env->current;
  struct call_frame *callee = st->frame[st->top_frame];
  if (callee->regs[BPF_REG_0].type == REG_STACK) {
    verbose(env, "cannot return stack pointer to the caller\n");
    return -EINVAL;
  }
  st->top_frame--;
  struct call_frame *caller = st->frame[st->top_frame];
  caller->regs[BPF_REG_0] = callee->regs[BPF_REG_0];
  int err = resize_frame_refs(caller, callee->ref_count, false);
  if (err) {
    drop_frame(st, st->top_frame + 1);  // above the top now: nothing else frees it
    return err;
  }
  if (callee->ref_count) memcpy(caller->refs, callee->refs, (size_t)callee->ref_count * sizeof(struct acquired_ref));
  env->insn_idx = callee->call_insn + 1;
  if (env->log.level & (LOG_LEVEL_INSNS | LOG_LEVEL_STATE)) {
    verbose(env, "returning from callee:\n");
    log_frame_state(env, callee);
    verbose(env, "to caller at %d:\n", env->insn_idx);
    log_frame_state(env, caller);
  }
  drop_frame(st, st->top_frame + 1);
  return 0;
}

void update_branch_counts(struct path_state *st) {
  while (st) {
    if (st->branches == 0) {
      WARN_ONCE(1, "BUG update_branch_counts:branches_to_explore=%d\n", -1);
      return;
    }
    if (--st->branches) return;
    st = st->parent;
  }
}

// 1 when the path ended, 0 to go on with insn_idx, negative on refusal.
int step(struct verify_env *env, bool *do_print_state) {
  const struct bpf_insn *insn = &env->prog->insnsi[env->insn_idx];
  u8 cls = insn->code & CLASS_MASK;
  int err;
  switch (cls) {
  case BPF_ALU:
  case BPF_ALU64:
    if ((err = check_alu_op(env, insn))) return err;
    break;
  case BPF_LDX: {
    if ((err = check_reg_use(env, insn->src_reg, USE_READ))) return err;
    if ((err = check_reg_use(env, insn->dst_reg, USE_WRITE_NOMARK))) return err;
    enum bpf_reg_type src_type = cur_regs(env)[insn->src_reg].type;
    if ((err = check_memory_op(env, env->insn_idx, insn->src_reg, insn->off, insn->code & SIZE_MASK, ACCESS_READ,
                               insn->dst_reg, false)))
      return err;
    // One instruction must read the same kind of pointer on every path:
    // the rewrites convert it once.
    enum bpf_reg_type *seen = &env->insn_meta[env->insn_idx].mem_reg_type;
    if (*seen == REG_NOT_INIT) {
      *seen = src_type;
    } else if (src_type != *seen && (converted_type(src_type) || converted_type(*seen))) {
      verbose(env, "same insn cannot be used with different pointers\n");
      return -EINVAL;
    }
    break;
  }
  case BPF_STX: {
    if ((insn->code & MODE_MASK) == BPF_XADD) {
      if ((err = check_xadd(env, insn))) return err;
      break;
    }
    if ((err = check_reg_use(env, insn->src_reg, USE_READ))) return err;
    if ((err = check_reg_use(env, insn->dst_reg, USE_READ))) return err;
    enum bpf_reg_type dst_type = cur_regs(env)[insn->dst_reg].type;
    if ((err = check_memory_op(env, env->insn_idx, insn->dst_reg, insn->off, insn->code & SIZE_MASK, ACCESS_WRITE,
                               insn->src_reg, false)))
      return err;
    enum bpf_reg_type *seen = &env->insn_meta[env->insn_idx].mem_reg_type;
    if (*seen == REG_NOT_INIT) {
      *seen = dst_type;
    } else if (dst_type != *seen && (converted_type(dst_type) || converted_type(*seen))) {
      verbose(env, "same insn cannot be used with different pointers\n");
      return -EINVAL;
    }
    break;
  }
  case BPF_ST:
    if ((insn->code & MODE_MASK) != BPF_MEM || insn->src_reg) {
      verbose(env, "BPF_ST uses reserved fields\n");
      return -EINVAL;
    }
    if ((err = check_reg_use(env, insn->dst_reg, USE_READ))) return err;
    if (cur_regs(env)[insn->dst_reg].type == REG_CTX) {
      verbose(env, "BPF_ST stores into R%d %s is not allowed\n", insn->dst_reg, "ctx");
      return -EACCES;
    }
    if ((err = check_memory_op(env, env->insn_idx, insn->dst_reg, insn->off, insn->code & SIZE_MASK, ACCESS_WRITE, -1,
                               false)))
      return err;
    break;
  case BPF_JMP:
  case BPF_JMP32: {
    env->processed_jumps++;
    u8 op = insn->code & OP_MASK;
    if (op == BPF_CALL) {
      if ((insn->code & BPF_X) || insn->off || (insn->src_reg != 0 && insn->src_reg != PSEUDO_CALL) ||
          insn->dst_reg || cls == BPF_JMP32) {
        verbose(env, "BPF_CALL uses reserved fields\n");
        return -EINVAL;
      }
      if (env->current->held_lock && (insn->src_reg == PSEUDO_CALL || insn->imm != HELPER_SPIN_UNLOCK)) {
        verbose(env, "function calls are not allowed while holding a lock\n");
        return -EINVAL;
      }
      if (insn->src_reg != PSEUDO_CALL) {
        if ((err = check_call_to_helper(env, insn->imm, env->insn_idx))) return err;
        break;
      }
      // The callee's first instruction follows the target.
      if ((err = call_subprogram(env, insn))) return err;
      break;
    }
    if (op == BPF_JA) {
      if ((insn->code & BPF_X) || insn->imm || insn->src_reg || insn->dst_reg || cls == BPF_JMP32) {
        verbose(env, "BPF_JA uses reserved fields\n");
        return -EINVAL;
      }
      env->insn_idx += insn->off + 1;
      return 0;
    }
    if (op == BPF_EXIT) {
      if ((insn->code & BPF_X) || insn->imm || insn->src_reg || insn->dst_reg || cls == BPF_JMP32) {
        verbose(env, "BPF_EXIT uses reserved fields\n");
        return -EINVAL;
      }
      if (env->current->held_lock) {
        verbose(env, "bpf_spin_unlock is missing\n");
        return -EINVAL;
      }
      if (env->current->top_frame) {
        *do_print_state = true;
        return return_from_callee(env);
      }
      if ((err = check_refs_released(env))) return err;
      if ((err = check_return_value(env))) return err;
      return 1;
    }
    if ((err = check_branch(env, insn))) return err;
    break;
  }
  case BPF_LD: {
    u8 mode = insn->code & MODE_MASK;
    if (mode == BPF_ABS || mode == BPF_IND) {
      if ((err = check_pkt_load(env, insn))) return err;
      break;
    }
    if (mode == BPF_IMM) {
      if ((err = check_ld_imm(env, insn))) return err;
      env->insn_idx++;
      if (!env->current->speculative) env->insn_meta[env->insn_idx].seen = env->pass_num;
      break;
    }
    verbose(env, "invalid BPF_LD mode\n");
    return -EINVAL;
  }
  }
  env->insn_idx++;
  return 0;
}

int run_loop(struct verify_env *env) {
  bool do_print_state = false;
  s32 prev = -1;
  u32 len = env->prog->len;
  const struct insn_print_cbs cbs = {log_insn, nullptr, nullptr, env};
  for (;;) {
    env->from_idx = prev;
    if ((u32)env->insn_idx >= len) {
      verbose(env, "invalid insn idx %d insn_cnt %d\n", env->insn_idx, len);
      return -EFAULT;
    }
    if (++env->processed_insns > MAX_PROCESSED_INSNS) {
      verbose(env, "BPF program is too large. Processed %d insn\n", env->processed_insns);
      return -E2BIG;
    }
    int err = is_state_visited(env, env->insn_idx);
    bool ended = false;
    if (err < 0) return err;
    if (err == 1) {
      if (env->log.level & (LOG_LEVEL_INSNS | LOG_LEVEL_STATE)) {
        if (do_print_state)
          verbose(env, "\nfrom %d to %d%s: safe\n", env->from_idx, env->insn_idx,
                  env->current->speculative ? " (speculative execution)" : "");
        else
          verbose(env, "%d: safe\n", env->insn_idx);
      }
      ended = true;
    }
    if (!ended) {
      if (task_signal_pending(current_task)) return -EAGAIN;
      _cond_resched();
      if (env->log.level & LOG_LEVEL_STATE) {
        verbose(env, "%d:", env->insn_idx);
        log_frame_state(env, cur_frame(env));
      } else if ((env->log.level & LOG_LEVEL_INSNS) && do_print_state) {
        verbose(env, "\nfrom %d to %d%s:", env->from_idx, env->insn_idx,
                env->current->speculative ? " (speculative execution)" : "");
        log_frame_state(env, cur_frame(env));
      }
      do_print_state = false;
      if (env->log.level & (LOG_LEVEL_INSNS | LOG_LEVEL_STATE)) {
        verbose_linfo(env, (u32)env->insn_idx, "; ");
        verbose(env, "%d: ", env->insn_idx);
        print_insn_text(&cbs, &env->prog->insnsi[env->insn_idx], env->may_leak_pointers);
      }
      if (bpf_prog_is_dev_bound(env->prog)) {
        err = prog_offload_insn_hook(env, env->insn_idx, prev);
        if (err) return err;
      }
      if (!env->current->speculative) env->insn_meta[env->insn_idx].seen = env->pass_num;
      prev = env->insn_idx;
      err = step(env, &do_print_state);
      if (err < 0) return err;
      ended = err == 1;
    }
    if (!ended) continue;
    update_branch_counts(env->current);
    err = pop_branch(env, &prev, &env->insn_idx, !(env->log.level & LOG_LEVEL_STATE));
    if (err == -ENOENT) return 0;
    if (err) return err;
    do_print_state = true;
  }
}

int verify_function(struct verify_env *env, u32 subprog) {
  env->last_line = nullptr;
  env->pass_num++;
  bool pop_log = !(env->log.level & LOG_LEVEL_STATE);
  auto *st = (struct path_state *)kzalloc(sizeof(struct path_state), GFP_KERNEL);
  if (!st) return -ENOMEM;
  st->branches = 1;
  st->frame[0] = (struct call_frame *)kzalloc(sizeof(struct call_frame), GFP_KERNEL);
  if (!st->frame[0]) {
    kfree(st);
    return -ENOMEM;
  }
  env->current = st;
  init_call_frame(env, st->frame[0], -1, 0, subprog);
  struct tracked_reg *regs = st->frame[0]->regs;
  int ret;
  if (subprog != 0 || env->prog->type == 28) {
    ret = btf_prepare_global_func(env, (int)subprog, regs);
    for (u32 i = BPF_REG_1; !ret && i <= BPF_REG_5; i++) {
      if (regs[i].type == REG_CTX)
        mark_reg_known_zero(env, regs, i);
      else if (regs[i].type == REG_SCALAR)
        mark_reg_unknown(env, regs, i);
    }
  } else {
    regs[BPF_REG_1].type = REG_CTX;
    mark_reg_known_zero(env, regs, BPF_REG_1);
    ret = btf_check_subprog_call(env, 0, regs);
    if (ret != -EFAULT) ret = 0;  // only a broken description ends the run
  }
  if (!ret) ret = run_loop(env);
  free_path_state(env->current, true);
  env->current = nullptr;
  while (!pop_branch(env, nullptr, nullptr, false)) {
  }
  if (ret == 0 && pop_log) log_cut(&env->log, 0);
  // The next function starts with no proved states of its own.
  free_explored(env);
  return ret;
}

bool map_is_prealloc(const struct bpf_map *map) {
  bool hash = map->map_type == MAP_HASH || map->map_type == MAP_PERCPU_HASH || map->map_type == 13;
  return !(hash && (map->map_flags & MAP_F_NO_PREALLOC));
}

int check_map_compatibility(struct verify_env *env, const struct bpf_map *map) {
  // An extension or tracing program loaded for a target program is held to the target's rules.
  const struct bpf_prog *target = env->prog->aux->dst_prog;
  u32 type = target ? target->type : env->prog->type;
  bool tracing = type == 2 || type == 5 || type == 7 || type == 17;
  const struct bpf_map *inner = map->inner_meta;
  if (tracing && (!map_is_prealloc(map) || (inner && !map_is_prealloc(inner)))) {
    if (type == 7) {
      verbose(env, "perf_event programs can only use preallocated hash map\n");
      return -EINVAL;
    }
    pr_warn_once("trace type BPF program uses run-time allocation\n");
    verbose(env, "trace type programs with run-time allocated hash maps are unsafe. Switch to preallocated hash maps.\n");
  }
  if ((tracing || type == BPF_PROG_TYPE_SOCKET_FILTER) && map->spin_lock_off >= 0) {
    verbose(env, "tracing progs cannot use bpf_spin_lock yet\n");
    return -EINVAL;
  }
  if ((bpf_prog_is_dev_bound(env->prog) || bpf_map_is_dev_bound(map)) &&
      !offload_prog_map_match(env->prog, (struct bpf_map *)map)) {
    verbose(env, "offload device mismatch between prog and map\n");
    return -EINVAL;
  }
  if (map->map_type == 26) {
    verbose(env, "bpf_struct_ops map cannot be used in prog\n");
    return -EINVAL;
  }
  if (env->prog->aux->sleepable) {
    if (map->map_type != MAP_HASH && map->map_type != MAP_ARRAY && map->map_type != MAP_LRU_HASH) {
      verbose(env, "Sleepable programs can only use array and hash maps\n");
      return -EINVAL;
    }
    if (!map_is_prealloc(map)) {
      verbose(env, "Sleepable programs can only use preallocated hash maps\n");
      return -EINVAL;
    }
  }
  return 0;
}

int resolve_maps(struct verify_env *env) {
  int err = bpf_prog_compute_tag(env->prog);
  if (err) return err;
  struct bpf_insn *insns = env->prog->insnsi;
  u32 len = env->prog->len;
  for (u32 i = 0; i < len; i++) {
    struct bpf_insn *insn = &insns[i];
    u8 cls = insn->code & CLASS_MASK, mode = insn->code & MODE_MASK;
    if (cls == BPF_LDX && (mode != BPF_MEM || insn->imm)) {
      verbose(env, "BPF_LDX uses reserved fields\n");
      return -EINVAL;
    }
    if (cls == BPF_STX && ((mode != BPF_MEM && mode != BPF_XADD) || insn->imm)) {
      verbose(env, "BPF_STX uses reserved fields\n");
      return -EINVAL;
    }
    if (insn->code == (BPF_LD | BPF_IMM | BPF_DW)) {
      if (i == len - 1 || insn[1].code || insn[1].dst_reg || insn[1].src_reg || insn[1].off) {
        verbose(env, "invalid bpf_ld_imm64 insn\n");
        return -EINVAL;
      }
      if (insn->src_reg == 0) {
        i++;
        continue;
      }
      if (insn->src_reg == PSEUDO_BTF_ID) {
        verbose(env, "kernel is missing BTF, make sure CONFIG_DEBUG_INFO_BTF=y is specified in Kconfig.\n");
        return -EINVAL;
      }
      if ((insn->src_reg != PSEUDO_MAP_FD && insn->src_reg != PSEUDO_MAP_VALUE) ||
          (insn->src_reg == PSEUDO_MAP_FD && insn[1].imm)) {
        verbose(env, "unrecognized bpf_ld_imm64 insn\n");
        return -EINVAL;
      }
      struct bpf_map *map = bpf_map_by_fd(insn->imm);
      if (IS_ERR(map)) {
        verbose(env, "fd %d is not pointing to valid bpf_map\n", insn->imm);
        return (int)PTR_ERR(map);
      }
      // The reference taken by the lookup is kept only for a map new to the program.
      err = check_map_compatibility(env, map);
      struct insn_meta *meta = &env->insn_meta[i];
      u64 addr = (unsigned long)map;
      if (!err && insn->src_reg == PSEUDO_MAP_VALUE) {
        u32 off = (u32)insn[1].imm;
        if (off >= (1u << 29)) {
          verbose(env, "direct value offset of %u is not allowed\n", off);
          err = -EINVAL;
        } else if (!map->ops->map_direct_value_addr) {
          verbose(env, "no direct value access support for this map type\n");
          err = -EINVAL;
        } else if ((err = map->ops->map_direct_value_addr(map, &addr, off))) {
          verbose(env, "invalid access to map value pointer, value_size=%u off=%u\n", map->value_size, off);
        } else {
          meta->map_off = off;
          addr += off;
        }
      }
      if (err) {
        bpf_map_put(map);
        return err;
      }
      insn[0].imm = (s32)(u32)addr;
      insn[1].imm = (s32)(u32)(addr >> 32);
      u32 j;
      for (j = 0; j < env->maps_used_count; j++)
        if (env->maps_used[j] == map) break;
      if (j < env->maps_used_count) {
        meta->map_index = j;
        bpf_map_put(map);
      } else {
        if (env->maps_used_count >= (u32)MAX_USED_MAPS) {
          bpf_map_put(map);
          return -E2BIG;
        }
        if ((map->map_type == 19 || map->map_type == 21) && cgroup_storage_assign(env->prog->aux, map)) {
          verbose(env, "only one cgroup storage of each type is allowed\n");
          bpf_map_put(map);
          return -EBUSY;
        }
        meta->map_index = env->maps_used_count;
        env->maps_used[env->maps_used_count++] = map;
      }
      i++;
      continue;
    }
    if (!bpf_opcode_is_valid(insn->code)) {
      verbose(env, "unknown opcode %02x\n", insn->code);
      return -EINVAL;
    }
  }
  return 0;
}

void print_statistics(struct verify_env *env) {
  if (env->log.level & LOG_LEVEL_STATS) {
    verbose(env, "verification time %lld usec\n", (long long)(env->verify_ns / 1000));
    verbose(env, "stack depth ");
    for (u32 i = 0; i < env->subprog_count; i++) {
      verbose(env, "%d", env->subprogs[i].stack_depth);
      if (i + 1 < env->subprog_count) verbose(env, "+");
    }
    verbose(env, "\n");
  }
  verbose(env, "processed %d insns (limit %d) max_states_per_insn %d total_states %d peak_states %d mark_read %d\n",
          env->processed_insns, MAX_PROCESSED_INSNS, env->max_states_per_insn, env->total_states, env->peak_states,
          env->longest_read_walk);
}

} // namespace

int check_reg_read(struct verify_env *env, u32 regno) { return check_reg_use(env, regno, USE_READ); }

// Global functions are checked on their own, for any arguments that match their prototypes.
int verify_global_functions(struct verify_env *env) {
  if (!env->prog->aux->func_info) return 0;
  for (u32 i = 1; i < env->subprog_count; i++) {
    if (env->subprogs[i].linkage != BTF_FUNC_GLOBAL) continue;
    env->insn_idx = (s32)env->subprogs[i].start;
    int ret = verify_function(env, i);
    if (ret) return ret;
    if (env->log.level & (LOG_LEVEL_INSNS | LOG_LEVEL_STATE))
      verbose(env, "Func#%d is safe for any args that match its prototype\n", i);
  }
  return 0;
}

int verify_main(struct verify_env *env) {
  env->insn_idx = 0;
  int ret = verify_function(env, 0);
  if (!ret) env->prog->aux->stack_depth = env->subprogs[0].stack_depth;
  return ret;
}

int verify_program(struct bpf_prog **prog_ptr, const struct verify_attr *attr, const struct bpf_verifier_ops *ops) {
  u64 start = ktime_get_mono_fast_ns();
  struct bpf_prog *prog = *prog_ptr;
  if (prog->len > MAX_INSNS_FOR_META) return -ENOMEM;
  auto *env = (struct verify_env *)vzalloc(sizeof(struct verify_env));
  if (!env) return -ENOMEM;
  env->insn_meta = (struct insn_meta *)vzalloc((unsigned long)(prog->len ? prog->len : 1) * sizeof(struct insn_meta));
  if (!env->insn_meta) {
    vfree(env);
    return -ENOMEM;
  }
  for (u32 i = 0; i < prog->len; i++) env->insn_meta[i].orig_index = i;
  env->prog = prog;
  env->ops = ops;
  bool has_bpf = capable(CAP_BPF) || capable(CAP_SYS_ADMIN);
  bool perfmon = capable(CAP_PERFMON) || capable(CAP_SYS_ADMIN);
  if (!has_bpf) mutex_lock(&bpf_verifier_lock);
  int ret = 0;
  struct verify_log *log = &env->log;
  if (attr->log_level || attr->log_buf || attr->log_size) {
    log->level = attr->log_level;
    log->user_buf = (char __user *)(unsigned long)attr->log_buf;
    log->size = attr->log_size;
    if (log->size < LOG_SIZE_MIN || log->size > LOG_SIZE_MAX || !log->user_buf || !log->level ||
        (log->level & ~(LOG_LEVEL_INSNS | LOG_LEVEL_STATE | LOG_LEVEL_STATS))) {
      ret = -EINVAL;
      goto out_unlock;
    }
  }
  env->align_strict = (attr->prog_flags & PROG_FLAG_STRICT_ALIGNMENT) && !(attr->prog_flags & PROG_FLAG_ANY_ALIGNMENT);
  env->has_bpf_cap = has_bpf;
  env->may_leak_pointers = env->may_read_uninit_stack = env->may_map_ptr_access = perfmon;
  env->skip_spectre_v1 = env->skip_spectre_v4 = perfmon;
  if (has_bpf && (attr->prog_flags & PROG_FLAG_TEST_STATE_FREQ)) env->record_every_point = true;

  env->explored = (struct explored_entry **)vzalloc((unsigned long)(prog->len ? prog->len : 1) *
                                                    sizeof(struct explored_entry *));
  if (!env->explored) {
    ret = -ENOMEM;
    goto out_unlock;
  }
  ret = split_subprograms(env);
  if (!ret) ret = check_func_line_records(env, attr);
  if (!ret) ret = check_attach(env);
  if (!ret) ret = resolve_maps(env);
  if (!ret && bpf_prog_is_dev_bound(env->prog)) ret = prog_offload_prepare(env->prog);
  if (!ret) ret = walk_control_flow(env);
  if (!ret) ret = verify_global_functions(env);
  if (!ret) ret = verify_main(env);
  if (!ret && bpf_prog_is_dev_bound(env->prog)) ret = prog_offload_finalize(env);
  free_explored(env);
  if (!ret) ret = check_call_chain_stack(env);
  if (!ret) ret = rewrite_program(env, attr->prog_flags);

  env->verify_ns = ktime_get_mono_fast_ns() - start;
  print_statistics(env);
  if (int log_err = log_result(log)) ret = log_err;
  if (!ret && env->maps_used_count) {
    struct bpf_prog_aux *aux = env->prog->aux;
    aux->used_maps = (struct bpf_map **)kmemdup(env->maps_used, env->maps_used_count * sizeof(struct bpf_map *),
                                                GFP_KERNEL);
    if (!aux->used_maps) {
      ret = -ENOMEM;
    } else {
      aux->used_map_cnt = env->maps_used_count;
      struct bpf_insn *insns = env->prog->insnsi;
      for (u32 i = 0; i < env->prog->len; i++) {
        if (insns[i].code != (BPF_LD | BPF_IMM | BPF_DW)) continue;
        insns[i].src_reg = 0;
        i++;
      }
    }
  }
  if (ret || !env->maps_used_count)
    for (u32 i = 0; i < env->maps_used_count; i++) bpf_map_put(env->maps_used[i]);
  if (!ret && env->prog->aux->func_info)  // the functions' starts after the rewrites
    for (u32 i = 0; i < env->prog->aux->func_info_cnt; i++)
      env->prog->aux->func_info[i].insn_off = env->subprogs[i].start;
  if (env->prog->type == 28) env->prog->expected_attach = 0;
  *prog_ptr = env->prog;
out_unlock:
  if (!has_bpf) mutex_unlock(&bpf_verifier_lock);
  free_explored(env);
  vfree(env->explored);
  vfree(env->insn_meta);
  vfree(env);
  return ret;
}
