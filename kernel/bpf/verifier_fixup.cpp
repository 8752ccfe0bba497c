// The rewrites after a program was proved safe: code no path reached is
// removed (or turned into traps for loaders without the BPF capability),
// context loads are converted, divisions by a register are guarded,
// pointer arithmetic gets its speculation masks, helper calls get their
// addresses, 32-bit results their zero extensions, and calls between the
// program's functions their final form.  Every rewrite that changes the
// length goes through one patch routine that keeps the per-instruction
// records, the function table and the patch sites in step.
#include "nolvo/bpf_core.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_offload.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/random.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"
#include "net/bpf_sock_ctx.h"

namespace {

// Turns a verified program into what the compiler or interpreter will run. rewrite_program drives
// the passes in a fixed order, stopping at the first error: dead code, prologue and object
// accesses, arithmetic and calls, zero extensions, then calls between functions. The passes share
// env: insn_meta runs parallel to the instructions, and subprogs carries one extra entry past the
// last function that marks the end. Growth goes through patch_insns and shrinking through
// cut_insns, which shift these tables along with the code. Growing passes walk the old length and
// add a running delta to find each instruction's present index.
constexpr u8 CLASS_MASK = 0x07, OP_MASK = 0xf0, MODE_MASK = 0xe0, SIZE_MASK = 0x18;
constexpr u8 PSEUDO_CALL = 1, TAIL_CALL_CODE = BPF_JMP | 0xf0, NOSPEC_CODE = BPF_ST | 0xc0;
constexpr u32 PROG_FLAG_RANDOM_HI32 = 0x4;
constexpr int BUF_INSNS = 16;

constexpr struct bpf_insn mk(u8 code, u8 dst, u8 src, s16 off, s32 imm) {
  return bpf_raw_insn(code, dst, src, off, imm);
}
constexpr struct bpf_insn ja(s16 off) { return mk(BPF_JMP | BPF_JA, 0, 0, off, 0); }
// A 32-bit move of a register to itself clears its upper half. The immediate 1 sets it apart from
// the ordinary move with immediate 0 that guarded_division emits.
constexpr struct bpf_insn zext(u8 reg) { return mk(BPF_ALU | BPF_MOV | BPF_X, reg, reg, 0, 1); }

bool same_insn(const struct bpf_insn &a, const struct bpf_insn &b) { return !memcmp(&a, &b, sizeof(a)); }

int size_bytes(u8 size_code) {
  switch (size_code) {
  case BPF_B: return 1;
  case BPF_H: return 2;
  case BPF_W: return 4;
  default: return 8;
  }
}

// Runs after the cut, so prog->len is already the new length and equals off when nothing follows
// the removed range. Example: records at 0, 4, 6, 9 and a cut of 3 at 4. Records 4 and 6 fall
// inside, none starts at 7, so the second is moved to 7 and only one is dropped; after subtracting
// 3 the records read 0, 4, 6.
void adjust_line_records(struct verify_env *env, u32 off, u32 cnt) {
  struct bpf_prog_aux *aux = env->prog->aux;
  u32 n = aux->nr_linfo;
  if (!n || !cnt) return;
  struct bpf_line_info *linfo = aux->linfo;
  u32 i = 0;
  while (i < n && linfo[i].insn_off < off) i++;
  u32 first = i, removed = 0;
  while (i < n && linfo[i].insn_off < off + cnt) {
    removed++;
    i++;
  }
  // The first surviving instruction keeps a line: the last removed
  // record moves to it when no record starts there.
  if (env->prog->len != off && removed && (i == n || linfo[i].insn_off != off + cnt)) {
    removed--;
    linfo[--i].insn_off = off + cnt;
  }
  if (removed) {
    memmove(linfo + first, linfo + i, (n - i) * sizeof(*linfo));
    aux->nr_linfo -= removed;
    n = aux->nr_linfo;
  }
  for (i = first; i < n; i++) linfo[i].insn_off -= cnt;
  // The end entry is included. A function whose first line was among the dropped records is set to
  // the first record that remains at that place, later ones move down by the number dropped.
  for (u32 k = 0; k <= env->subprog_count; k++) {
    struct subprog_desc *sp = &env->subprogs[k];
    if (sp->first_line <= first) continue;
    sp->first_line = sp->first_line >= first + removed ? sp->first_line - removed : first;
  }
}

// Removes cnt instructions at off and closes the gap in the function table, type records, line
// records and insn_meta. The old length is taken first because the removal changes prog->len,
// while insn_meta still has its old extent when it is moved at the end.
int cut_insns(struct verify_env *env, u32 off, u32 cnt) {
  if (bpf_prog_is_dev_bound(env->prog)) prog_offload_remove_insns(env, off, cnt);
  u32 old_len = env->prog->len;
  int err = bpf_prog_remove_insns(env->prog, off, cnt);
  if (err) return err < 0 ? err : -ERANGE;
  // Functions wholly inside the removed range vanish; later ones move.
  s32 i = 0, j, count = (s32)env->subprog_count;
  while (i < count && env->subprogs[i].start < off) i++;
  for (j = i; j < count && env->subprogs[j].start < off + cnt; j++) {
  }
  // Now j is the first function to keep. If no function starts right after the range, the last one
  // that starts inside it has surviving instructions, so j steps back to it. With starts 0, 5, 8
  // and end 12, cutting 5..7 leaves j at 2 and drops the second function; cutting 5..6 steps j
  // back to 1 and drops none.
  if (env->subprogs[j].start != off + cnt) j--;
  if (j > i) {
    // The count + 1 takes the end entry along, so the table stays terminated after the function
    // count shrinks.
    memmove(&env->subprogs[i], &env->subprogs[j], (size_t)(count + 1 - j) * sizeof(env->subprogs[0]));
    env->subprog_count -= (u32)(j - i);
    // The functions' type records go with them.
    struct bpf_prog_aux *aux = env->prog->aux;
    if (aux->func_info && aux->func_info_cnt >= (u32)j) {
      memmove(aux->func_info + i, aux->func_info + j, (aux->func_info_cnt - (u32)j) * sizeof(*aux->func_info));
      aux->func_info_cnt -= (u32)(j - i);
    }
  } else if (env->subprogs[i].start == off) {
    // This function loses only its head: its remaining code slides down to off, so its start must
    // not be reduced with the later ones.
    i++;
  }
  for (; i <= (s32)env->subprog_count; i++) env->subprogs[i].start -= cnt;
  adjust_line_records(env, off, cnt);
  memmove(&env->insn_meta[off], &env->insn_meta[off + cnt], (old_len - off - cnt) * sizeof(struct insn_meta));
  return 0;
}

// Patches instruction idx; the program or null (logged) on failure.
struct bpf_prog *patch_insns(struct verify_env *env, u32 idx, const struct bpf_insn *buf, u32 n) {
  // The larger record array is allocated before the program is touched, so running out of memory
  // leaves program and records matching. A one-for-one replacement keeps the old array.
  u32 old_len = env->prog->len;
  struct insn_meta *meta = nullptr;
  if (n > 1) {
    meta = (struct insn_meta *)vzalloc((unsigned long)(old_len + n - 1) * sizeof(struct insn_meta));
    if (!meta) return nullptr;
  }
  struct bpf_prog *prog = bpf_prog_patch_insn(env->prog, idx, buf, n);
  if (IS_ERR(prog)) {
    if (PTR_ERR(prog) == -ERANGE)
      verbose(env, "insn %d cannot be patched due to 16-bit range\n", env->insn_meta[idx].orig_index);
    vfree(meta);
    return nullptr;
  }
  // Patching may return a different program, so env and aux are pointed at it. Callers must fetch
  // instruction and record pointers again after a patch, since the old insn_meta array may be
  // freed as well.
  env->prog = prog;
  prog->aux->prog = prog;
  env->insn_meta[idx].needs_zext = defines_low32(&buf[n - 1]);
  if (n > 1) {
    // The original record goes to the last slot of the patch. With 10 records, idx 3 and n 3,
    // records 0..2 stay, 3..9 move to 5..11, and slots 3 and 4 are new: zeroed except for seen,
    // copied from the original, and needs_zext, worked out from the new instruction.
    memcpy(meta, env->insn_meta, idx * sizeof(struct insn_meta));
    memcpy(meta + idx + n - 1, env->insn_meta + idx, (old_len - idx) * sizeof(struct insn_meta));
    for (u32 k = idx; k < idx + n - 1; k++) {
      meta[k].seen = env->insn_meta[idx].seen;
      meta[k].needs_zext = defines_low32(&buf[k - idx]);
    }
    vfree(env->insn_meta);
    env->insn_meta = meta;
    // The comparison is strict: a function that starts at idx keeps its start, so calls to it
    // enter at the first instruction of the patch and run any guard placed there.
    for (u32 k = 0; k <= env->subprog_count; k++)
      if (env->subprogs[k].start > idx) env->subprogs[k].start += n - 1;
    struct bpf_prog_aux *aux = prog->aux;
    // Patch sites registered by fixup_tail_call hold instruction indexes, and later patches in
    // front of them would leave those stale.
    for (u32 k = 0; k < aux->size_poke_tab; k++)
      if (aux->poke_tab[k].insn_idx > idx) aux->poke_tab[k].insn_idx = (u16)(aux->poke_tab[k].insn_idx + n - 1);
  }
  return prog;
}

bool is_cond_jump_slot(const struct bpf_insn *insn) {
  u8 cls = insn->code & CLASS_MASK, op = insn->code & OP_MASK;
  if (cls == BPF_JMP32) return true;
  return cls == BPF_JMP && op != BPF_JA && op != BPF_CALL && op != BPF_EXIT;
}

// Privileged loaders: a branch with one side never reached becomes a
// plain jump, dead runs go, and so do the jumps to the next instruction.
void hardwire_dead_branches(struct verify_env *env) {
  struct bpf_insn *insns = env->prog->insnsi;
  for (u32 i = 0; i < env->prog->len; i++) {
    if (!is_cond_jump_slot(&insns[i])) continue;
    struct bpf_insn jump;
    // Slot i + 1 is the fall-through side. If it was never reached the branch is always taken and
    // keeps its offset; if the target was never reached, the branch becomes a jump to the next
    // instruction, which drop_nop_jumps can remove. The length does not change here, so the
    // records still line up by index.
    if (!env->insn_meta[i + 1].seen)
      jump = ja(insns[i].off);
    else if (!env->insn_meta[i + 1 + insns[i].off].seen)
      jump = ja(0);
    else
      continue;
    if (bpf_prog_is_dev_bound(env->prog)) prog_offload_replace_insn(env, i, &jump);
    insns[i] = jump;
  }
}

int drop_dead_code(struct verify_env *env) {
  u32 i = 0;
  while (i < env->prog->len) {
    u32 j = 0;
    while (i + j < env->prog->len && !env->insn_meta[i + j].seen) j++;
    if (!j) {
      i++;
      continue;
    }
    // The index stays put after a cut, because the next live instruction has slid into slot i. The
    // whole dead run goes in one call, which spares repeated moves of the tables.
    int err = cut_insns(env, i, j);
    if (err) return err;
  }
  return 0;
}

int drop_nop_jumps(struct verify_env *env) {
  const struct bpf_insn nop = ja(0);
  u32 i = 0;
  while (i < env->prog->len) {
    if (!same_insn(env->prog->insnsi[i], nop)) {
      i++;
      continue;
    }
    int err = cut_insns(env, i, 1);
    if (err) return err;
  }
  return 0;
}

// Loaders without the capability keep the length; dead code traps.
void neutralise_dead_code(struct verify_env *env) {
  for (u32 i = 0; i < env->prog->len; i++) {
    if (env->insn_meta[i].seen) continue;
    // Offsets count from the next instruction, so -1 jumps back to itself. The extension flag is
    // cleared because the replaced instruction's result no longer exists.
    env->prog->insnsi[i] = ja(-1);
    env->insn_meta[i].needs_zext = false;
  }
}

int convert_object_accesses(struct verify_env *env) {
  const struct bpf_verifier_ops *ops = env->ops;
  struct bpf_insn buf[BUF_INSNS];
  u32 delta = 0;
  if ((ops && ops->prologue_gen) || env->writes_packet) {
    if (!ops || !ops->prologue_gen) {
      verbose(env, "bpf verifier is misconfigured\n");
      return -EINVAL;
    }
    int n = ops->prologue_gen(buf, env->writes_packet, env->prog);
    if (n >= BUF_INSNS || n < 0) {
      verbose(env, "bpf verifier is misconfigured\n");
      return -EINVAL;
    }
    // The prologue replaces instruction 0, so n instructions add n - 1. With n = 4, delta starts
    // at 3 and the loop below begins at index 3, past the three added instructions.
    if (n > 0) {
      if (!patch_insns(env, 0, buf, (u32)n)) return -ENOMEM;
      delta += (u32)n - 1;
    }
  }
  // A device's driver translates the program's own accesses itself.
  if (bpf_prog_is_dev_bound(env->prog)) return 0;
  u32 len = env->prog->len - delta;
  for (u32 i = 0; i < len; i++) {
    u32 idx = i + delta;
    struct bpf_insn *insn = &env->prog->insnsi[idx];
    u8 cls = insn->code & CLASS_MASK, mode = insn->code & MODE_MASK;
    int kind;
    if (cls == BPF_LDX && mode == BPF_MEM) kind = ACCESS_READ;
    else if ((cls == BPF_ST || cls == BPF_STX) && mode == BPF_MEM) kind = ACCESS_WRITE;
    else continue;
    const struct insn_meta *meta = &env->insn_meta[idx];
    if (kind == ACCESS_WRITE && meta->spill_barrier) {
      // A store that may bypass an earlier one speculatively gets a barrier.
      const struct bpf_insn pair[2] = {*insn, mk(NOSPEC_CODE, 0, 0, 0, 0)};
      if (!patch_insns(env, idx, pair, 2)) return -ENOMEM;
      delta++;
      continue;
    }
    // Stores of an immediate are not converted; only register loads and stores go on to the
    // converters.
    if (cls == BPF_ST) continue;
    // Context accesses go through the type's converter, socket-pointer reads through their view's.
    decltype(&bpf_sock_view_convert) convert = nullptr;
    switch (meta->mem_reg_type) {
    case REG_CTX: convert = ops ? ops->ctx_convert : nullptr; break;
    case REG_SOCK: case REG_SOCK_COMMON: convert = bpf_sock_view_convert; break;
    case REG_TCP_SOCK: convert = bpf_tcp_view_convert; break;
    case REG_XDP_SOCK: convert = bpf_xdp_sock_view_convert; break;
    default: break;
    }
    if (!convert) continue;
    // A load narrower than its field is done as a load of the field, then shifted and masked. One
    // byte at offset 18 of a 4-byte field becomes a 4-byte load at 16, a right shift by (18 & 3) *
    // 8 = 16 and a mask of 0xff.
    int size = size_bytes(insn->code & SIZE_MASK);
    u32 field = (u32)meta->ctx_load_size;
    bool narrower = (u32)size < field;
    s16 off = insn->off;
    u32 default_size = field;
    // Wider fields are aligned by four-byte units: one byte at offset 21 of an 8-byte field is
    // handed to the converter at offset 20 and then shifted by 8.
    if (field > 4 && field % 4 == 0) default_size = 4;
    if (narrower) {
      if (kind == ACCESS_WRITE) {
        verbose(env, "bpf verifier narrow ctx access misconfigured\n");
        return -EINVAL;
      }
      u8 wide = field == 4 ? BPF_W : field == 8 ? BPF_DW : BPF_H;
      insn->code = BPF_LDX | BPF_MEM | wide;
      insn->off = (s16)(off & ~(s32)(default_size - 1));
    }
    u32 target_size = 0;
    u32 n = convert(kind, insn, buf, env->prog, &target_size);
    // A converter has to emit at least one instruction and leave the buffer short of full, so that
    // one masking instruction still fits. For a sized field it must also report the width it
    // loaded, which decides whether masking is needed.
    if (n == 0 || n >= (u32)BUF_INSNS || (field && !target_size)) {
      verbose(env, "bpf verifier is misconfigured\n");
      return -EINVAL;
    }
    if (narrower && (u32)size < target_size) {
      u32 shift = ((u32)off & (default_size - 1)) * 8;
      // Shift and mask together need two free slots: n = 14 fills the buffer exactly, n = 15 has
      // room only for the mask.
      if (shift && n + 1 >= (u32)BUF_INSNS) {
        verbose(env, "bpf verifier narrow ctx load misconfigured\n");
        return -EINVAL;
      }
      u8 dst = insn->dst_reg;
      if (field <= 4) {
        if (shift) buf[n++] = mk(BPF_ALU | BPF_RSH | BPF_K, dst, 0, 0, (s32)shift);
        buf[n++] = mk(BPF_ALU | BPF_AND | BPF_K, dst, 0, 0, (s32)((1ULL << (size * 8)) - 1));
      } else {
        if (shift) buf[n++] = mk(BPF_ALU64 | BPF_RSH | BPF_K, dst, 0, 0, (s32)shift);
        // A 64-bit AND takes a sign-extended immediate: the four-byte
        // mask would keep the high half, so four bytes are cut by a
        // 32-bit move instead.
        if (size == 4) buf[n++] = zext(dst);
        else buf[n++] = mk(BPF_ALU64 | BPF_AND | BPF_K, dst, 0, 0, (s32)((1ULL << (size * 8)) - 1));
      }
    }
    if (!patch_insns(env, idx, buf, n)) return -ENOMEM;
    delta += n - 1;
  }
  return 0;
}

// Constant blinding applies to everyone at level 2 and only to loaders without CAP_SYS_ADMIN at
// level 1. fixup_tail_call registers no patch site when it is expected.
bool blinding_expected(const struct bpf_prog *prog) {
  if (!prog->jit_requested) return false;
  return bpf_jit_harden == 2 || (bpf_jit_harden == 1 && !capable(CAP_SYS_ADMIN));
}

// The guarded forms of a division or modulo by a register.
u32 guarded_division(const struct bpf_insn *insn, struct bpf_insn *buf) {
  // Division by zero yields 0 and modulo by zero leaves the dividend. The tests use the
  // operation's own width: a divisor of 0x100000000 is nonzero in 64 bits but zero for a 32-bit
  // operation.
  bool is64 = (insn->code & CLASS_MASK) == BPF_ALU64, div = (insn->code & OP_MASK) == BPF_DIV;
  u8 src = insn->src_reg, dst = insn->dst_reg;
  if (div) {
    // A nonzero divisor jumps over two instructions to the division in buf[3]; otherwise dst is
    // cleared and buf[2] skips the division.
    buf[0] = mk((is64 ? BPF_JMP : BPF_JMP32) | BPF_JNE | BPF_K, src, 0, 2, 0);
    buf[1] = mk(BPF_ALU | BPF_XOR | BPF_X, dst, dst, 0, 0);
    buf[2] = ja(1);
    buf[3] = *insn;
    return 4;
  }
  if (!is64) {
    buf[0] = mk(BPF_JMP32 | BPF_JEQ | BPF_K, src, 0, 2, 0);
    buf[1] = *insn;
    buf[2] = ja(1);
    // Taken when the 32-bit modulo is skipped: the move keeps the low half and clears the upper
    // one, as the modulo itself would have.
    buf[3] = mk(BPF_ALU | BPF_MOV | BPF_X, dst, dst, 0, 0);
    return 4;
  }
  buf[0] = mk(BPF_JMP | BPF_JEQ | BPF_K, src, 0, 1, 0);
  buf[1] = *insn;
  return 2;
}

// Masks the offset of a pointer move to the distance the verifier allowed.
u32 masked_pointer_move(const struct bpf_insn *insn, const struct insn_meta *meta, struct bpf_insn *buf) {
  constexpr u8 AX = BPF_REG_AX;
  u8 state = meta->ptr_alu_state;
  bool off_is_src = (state & 3) == 1, neg = state & 4, imm = state & 16;
  u8 off_reg = off_is_src ? insn->src_reg : insn->dst_reg;
  u32 n = 0;
  if (imm) {
    // Here the limit itself serves as the offset, so the register's run-time value plays no part
    // in the addition.
    buf[n++] = mk(BPF_ALU | BPF_MOV | BPF_K, AX, 0, 0, (s32)meta->ptr_alu_limit);
  } else {
    // A negative offset is turned positive first, and the operation below is swapped between add
    // and subtract to make up for it.
    if (neg) buf[n++] = mk(BPF_ALU64 | BPF_MUL | BPF_K, off_reg, 0, 0, -1);
    buf[n++] = mk(BPF_ALU | BPF_MOV | BPF_K, AX, 0, 0, (s32)meta->ptr_alu_limit);
    // Yields the offset if it lies within 0..limit and 0 if it exceeds the limit, without a branch
    // that could be mispredicted. Limit 15, offset 4: 11 | 4 = 15, negated -15, shifted to all
    // ones, the AND gives 4. Offset 20: -5 | 20 = -1, negated 1, shifted to 0, the AND gives 0.
    buf[n++] = mk(BPF_ALU64 | BPF_SUB | BPF_X, AX, off_reg, 0, 0);
    buf[n++] = mk(BPF_ALU64 | BPF_OR | BPF_X, AX, off_reg, 0, 0);
    buf[n++] = mk(BPF_ALU64 | BPF_NEG, AX, 0, 0, 0);
    buf[n++] = mk(BPF_ALU64 | BPF_ARSH | BPF_K, AX, 0, 0, 63);
    buf[n++] = mk(BPF_ALU64 | BPF_AND | BPF_X, AX, off_reg, 0, 0);
  }
  // When the offset was in dst, the pointer is in src; dst can be overwritten because AX already
  // holds the masked offset.
  if (!off_is_src) buf[n++] = mk(BPF_ALU64 | BPF_MOV | BPF_X, insn->dst_reg, insn->src_reg, 0, 0);
  u8 op = insn->code & OP_MASK;
  if (neg) op = op == BPF_ADD ? BPF_SUB : BPF_ADD;
  buf[n++] = mk(BPF_ALU64 | op | BPF_X, insn->dst_reg, AX, 0, 0);
  // The program may still read its source register, so the sign change is undone. An offset in dst
  // needs no such step, as the result replaced it.
  if (off_is_src && neg && !imm) buf[n++] = mk(BPF_ALU64 | BPF_MUL | BPF_K, off_reg, 0, 0, -1);
  return n;
}

int fixup_tail_call(struct verify_env *env, u32 idx, u32 *delta) {
  struct bpf_prog *prog = env->prog;
  struct bpf_insn *insn = &prog->insnsi[idx];
  const struct insn_meta *meta = &env->insn_meta[idx];
  // A tail call may reach programs that read the control block and use
  // the whole stack.
  prog->cb_access = 1;
  prog->aux->stack_depth = 512;
  insn->imm = 0;
  insn->code = TAIL_CALL_CODE;
  u64 state = meta->map_state, key = meta->key_state;
  // Only a call with a single known map and a constant key can be registered as a patch site,
  // since the descriptor names exactly one slot.
  if (env->has_bpf_cap && !blinding_expected(prog) && prog->jit_requested && !(key & KEY_STATE_POISON) &&
      !map_state_poisoned(state) && !(state & MAP_STATE_UNPRIV)) {
    struct bpf_jit_poke poke = {};
    poke.map = map_state_map(state);
    poke.key = (u32)(key & ~(KEY_STATE_SEEN | KEY_STATE_POISON));
    poke.insn_idx = (u16)idx;
    int ret = bpf_jit_poke_register(prog, &poke);
    if (ret < 0) {
      verbose(env, "adding tail call poke descriptor failed\n");
      return ret;
    }
    // Stored one higher than the descriptor's index, so that 0 keeps meaning a call without a
    // descriptor: index 0 is stored as 1.
    insn->imm = ret + 1;
    return 0;
  }
  if (!(state & MAP_STATE_UNPRIV)) return 0;
  // Bounding the index needs one map's size and mask, which a call reached with different maps
  // cannot supply.
  if (map_state_poisoned(state)) {
    verbose(env, "tail_call abusing map_ptr\n");
    return -EINVAL;
  }
  const struct bpf_map *map = map_state_map(state);
  // An index at or past max_entries jumps over the mask and the call, so the program carries on
  // after it. The mask bounds the index even when that branch is mispredicted. The call is copied
  // here with its new opcode already in place.
  const struct bpf_insn buf[3] = {
      mk(BPF_JMP | BPF_JGE | BPF_K, BPF_REG_3, 0, 2, (s32)map->max_entries),
      mk(BPF_ALU | BPF_AND | BPF_K, BPF_REG_3, 0, 0, (s32)bpf_array_index_mask(map)),
      *insn,
  };
  if (!patch_insns(env, idx, buf, 3)) return -ENOMEM;
  *delta += 2;
  return 0;
}

int fixup_calls(struct verify_env *env) {
  const struct bpf_verifier_ops *ops = env->ops;
  struct bpf_insn buf[BUF_INSNS];
  u32 delta = 0, len = env->prog->len;
  for (u32 i = 0; i < len; i++) {
    u32 idx = i + delta;
    struct bpf_insn *insn = &env->prog->insnsi[idx];
    u8 cls = insn->code & CLASS_MASK, op = insn->code & OP_MASK, mode = insn->code & MODE_MASK;
    u32 n = 0;
    if ((cls == BPF_ALU || cls == BPF_ALU64) && (op == BPF_DIV || op == BPF_MOD) && (insn->code & BPF_X)) {
      n = guarded_division(insn, buf);
    } else if (cls == BPF_LD && (mode == BPF_ABS || mode == BPF_IND)) {
      int got = ops && ops->pkt_load_gen ? ops->pkt_load_gen(insn, buf) : 0;
      if (got <= 0 || got >= BUF_INSNS) {
        verbose(env, "bpf verifier is misconfigured\n");
        return -EINVAL;
      }
      n = (u32)got;
    } else if (cls == BPF_ALU64 && (op == BPF_ADD || op == BPF_SUB) && (insn->code & BPF_X)) {
      const struct insn_meta *meta = &env->insn_meta[idx];
      if (!meta->ptr_alu_state || meta->ptr_alu_state == 8) continue;
      n = masked_pointer_move(insn, meta, buf);
    } else if (insn->code == (BPF_JMP | BPF_CALL) && insn->src_reg != PSEUDO_CALL) {
      s32 id = insn->imm;
      if (id == 24) env->prog->dst_needed = 1;
      if (id == 7) bpf_random_state_seed_once();
      if (id == 58) env->prog->kprobe_override = 1;
      if (id == HELPER_TAIL_CALL) {
        int err = fixup_tail_call(env, idx, &delta);
        if (err) return err;
        continue;
      }
      const struct helper_proto *fn = ops && ops->get_func_proto ? ops->get_func_proto(id, env->prog) : nullptr;
      if (!fn || !fn->func) {
        verbose(env, "kernel subsystem misconfigured func %s#%d\n", helper_name(id), id);
        return -EFAULT;
      }
      // Helper addresses are stored as a 32-bit distance from __bpf_call_base. The replacement is
      // in place, so delta is unchanged.
      insn->imm = (s32)((unsigned long)fn->func - (unsigned long)__bpf_call_base);
      continue;
    } else {
      continue;
    }
    if (!patch_insns(env, idx, buf, n)) return -ENOMEM;
    delta += n - 1;
  }
  struct bpf_prog_aux *aux = env->prog->aux;
  // Every patch site's map is told about this program. All three callbacks are required before the
  // first is used, since a map that could add but not update or remove a site would be of no use.
  for (u32 k = 0; k < aux->size_poke_tab; k++) {
    struct bpf_map *map = aux->poke_tab[k].map;
    if (!map->ops->map_poke_add || !map->ops->map_poke_remove || !map->ops->map_poke_update) {
      verbose(env, "bpf verifier is misconfigured\n");
      return -EINVAL;
    }
    int err = map->ops->map_poke_add(map, aux);
    if (err) {
      verbose(env, "tracking tail call prog failed\n");
      return err;
    }
  }
  return 0;
}

// Extends the results flagged in insn_meta, including those patch_insns flagged for instructions
// that earlier passes inserted. With random_hi32, 32-bit results that are not flagged get a random
// upper half instead.
int insert_zero_extensions(struct verify_env *env, bool random_hi32) {
  u32 delta = 0, len = env->prog->len;
  for (u32 i = 0; i < len; i++) {
    u32 idx = i + delta;
    const struct bpf_insn insn = env->prog->insnsi[idx];
    struct bpf_insn buf[4];
    u32 n;
    if (env->insn_meta[idx].needs_zext) {
      buf[0] = insn;
      buf[1] = zext(insn.dst_reg);
      n = 2;
    } else {
      if (!random_hi32) continue;
      u8 cls = insn.code & CLASS_MASK;
      if (cls == BPF_ST || cls == BPF_STX || cls == BPF_JMP || cls == BPF_JMP32) continue;
      if (!defines_low32(&insn)) {
        // A 64-bit immediate load takes two slots, and the second is not an instruction of its
        // own.
        if (insn.code == (BPF_LD | BPF_IMM | BPF_DW)) i++;
        continue;
      }
      // A converted context load may have been widened.
      if (cls == BPF_LDX && env->insn_meta[idx].mem_reg_type == REG_CTX) continue;
      // Garbage in the upper half shows where an extension is missing.
      buf[0] = insn;
      buf[1] = mk(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_AX, 0, 0, (s32)get_random_u32());
      // The shift moves the random value to the upper half and pushes out the sign extension of
      // the move, so the OR leaves the low 32 bits of the result as they were.
      buf[2] = mk(BPF_ALU64 | BPF_LSH | BPF_K, BPF_REG_AX, 0, 0, 32);
      buf[3] = mk(BPF_ALU64 | BPF_OR | BPF_X, insn.dst_reg, BPF_REG_AX, 0, 0);
      n = 4;
    }
    if (!patch_insns(env, idx, buf, n)) return -ENOMEM;
    delta += n - 1;
  }
  return 0;
}

// The x86-32 compiler does not translate calls of program functions, so a
// program of several functions is never compiled function by function: it
// stops asking for compilation (the compiler would otherwise meet the
// interpreter's call instructions) and its calls go through the interpreter.
int compile_subprograms(struct verify_env *env) {
  // With a single function, 0 lets finish_calls return at once. The error for several functions is
  // not fatal: finish_calls goes on to prepare the interpreter's calls.
  if (env->subprog_count < 2) return 0;
  env->prog->jit_requested = 0;
  return -ENOTSUPP;
}

} // namespace

// Tells whether the instruction reads (ACCESS_READ) or writes the register in its full 64 bits.
// The kind matters where the two differ: a 4-byte load reads a 64-bit address but defines only 32
// bits. For a register store, a non-scalar register counts as 64-bit, while a scalar follows the
// store's size.
bool is_64bit_use(const struct bpf_insn *insn, u32 regno, const struct tracked_reg *reg, int kind) {
  (void)regno;
  u8 cls = insn->code & CLASS_MASK, op = insn->code & OP_MASK, mode = insn->code & MODE_MASK;
  switch (cls) {
  case BPF_JMP:
    if (op == BPF_EXIT) return true;
    if (op == BPF_CALL) return insn->src_reg == PSEUDO_CALL ? false : kind == ACCESS_READ;
    return true;
  case BPF_ALU64:
    return true;
  case BPF_ALU:
    return op == BPF_END && insn->imm == 64;
  case BPF_JMP32:
    return false;
  case BPF_LDX:
    return kind == ACCESS_READ || (insn->code & SIZE_MASK) == BPF_DW;
  case BPF_STX:
    return (reg && reg->type != REG_SCALAR) || (insn->code & SIZE_MASK) == BPF_DW;
  case BPF_LD:
    if (mode == BPF_IMM) return true;
    if (mode == BPF_ABS || mode == BPF_IND) return kind == ACCESS_READ;
    return true;
  default:
    return true;
  }
}

// Stores and jumps are ruled out first since they define no destination register here, which is
// also why a null register state can be passed on.
bool defines_low32(const struct bpf_insn *insn) {
  u8 cls = insn->code & CLASS_MASK;
  if (cls == BPF_ST || cls == BPF_STX || cls == BPF_JMP || cls == BPF_JMP32) return false;
  return !is_64bit_use(insn, insn->dst_reg, nullptr, ACCESS_WRITE);
}

int finish_calls(struct verify_env *env) {
  struct bpf_prog *prog = env->prog;
  if (prog->jit_requested && !bpf_prog_is_dev_bound(prog)) {
    int err = compile_subprograms(env);
    // Success ends the work and -EFAULT fails the load; other errors fall through to the
    // interpreter's form.
    if (!err || err == -EFAULT) return err;
  }
  if (env->subprog_count > 1 && prog->aux->tail_call_reachable) {
    verbose(env, "tail_calls are not allowed in non-JITed programs with bpf-to-bpf calls\n");
    return -EINVAL;
  }
  for (u32 i = 0; i < prog->len; i++) {
    struct bpf_insn *insn = &prog->insnsi[i];
    if (insn->code != (BPF_JMP | BPF_CALL) || insn->src_reg != PSEUDO_CALL) continue;
    // A call's immediate counts from the next instruction: a call at 10 with immediate 4 enters at
    // 15, and a function must start exactly there. This relies on the function table having
    // followed each earlier patch and cut.
    s32 start = (s32)i + insn->imm + 1;
    int sub = start >= 0 ? subprogram_at(env, (u32)start) : -1;
    if (sub < 0) {
      WARN_ONCE(1, "verifier bug. No program starts at insn %d\n", start);
      return -EFAULT;
    }
    bpf_interp_patch_call(insn, env->subprogs[sub].stack_depth);
  }
  return 0;
}

int rewrite_program(struct verify_env *env, u32 prog_flags) {
  int err = 0;
  if (env->has_bpf_cap) {
    // Branches are settled first, while the seen marks match the code and before their dead sides
    // are removed; the jumps this leaves behind are dropped last.
    hardwire_dead_branches(env);
    err = drop_dead_code(env);
    if (!err) err = drop_nop_jumps(env);
  } else {
    neutralise_dead_code(env);
  }
  if (!err) err = convert_object_accesses(env);
  if (!err) err = fixup_calls(env);
  if (!err && !bpf_prog_is_dev_bound(env->prog)) {
    err = insert_zero_extensions(env, prog_flags & PROG_FLAG_RANDOM_HI32);
    env->prog->aux->verifier_zext = !err;
  }
  // Comes last because it looks up call targets by instruction index, so the length must be final
  // by then.
  if (!err) err = finish_calls(env);
  return err;
}
