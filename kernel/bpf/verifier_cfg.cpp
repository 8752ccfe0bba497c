// Subprograms and the control-flow check: the table of functions a
// program is cut into, jumps kept inside their function, the function and
// line records, the depth-first search that refuses unreachable code and
// (without the BPF capability) loops, and the combined stack of every call
// chain.
#include "nolvo/bpf_verifier.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/vmalloc.h"

namespace {

constexpr u8 CLASS_MASK = 0x07, OP_MASK = 0xf0;
// The edge number is added to DISCOVERED: 0x11 once the fall-through was taken, 0x12 once the
// branch was. push_edge relies on this numeric order in its >= tests, and 0 means not reached yet.
constexpr s32 DISCOVERED = 0x10, EXPLORED = 0x20, FALLTHROUGH = 1, BRANCH = 2;
constexpr u8 PSEUDO_CALL = 1;

bool is_jump_class(u8 code) { return (code & CLASS_MASK) == BPF_JMP || (code & CLASS_MASK) == BPF_JMP32; }
// src_reg separates the two kinds of call. With PSEUDO_CALL, imm is a relative instruction offset;
// otherwise it names a helper.
bool is_pseudo_call(const struct bpf_insn *i) { return i->code == (BPF_JMP | BPF_CALL) && i->src_reg == PSEUDO_CALL; }

// Takes the start as a signed 64-bit number, so a call reaching before the program or past its end
// is seen as such and not wrapped. Registering the same start twice is fine and returns 0.
int add_subprogram(struct verify_env *env, s64 start) {
  if (start < 0 || start >= env->prog->len) {
    verbose(env, "call to invalid destination\n");
    return -EINVAL;
  }
  if (subprogram_at(env, (u32)start) >= 0) return 0;
  if (env->subprog_count >= (u32)MAX_SUBPROGS) {
    verbose(env, "too many subprograms\n");
    return -E2BIG;
  }
  // Insertion keeps the starts sorted.
  u32 i = env->subprog_count++;
  // Later entries move up one place: with starts 0 and 20, adding 10 gives 0, 10, 20.
  // subprogram_at depends on this order for its binary search.
  while (i > 0 && env->subprogs[i - 1].start > (u32)start) {
    env->subprogs[i] = env->subprogs[i - 1];
    i--;
  }
  // The slot may still hold the entry that was just shifted up, so it is cleared before the start
  // is set.
  env->subprogs[i] = {};
  env->subprogs[i].start = (u32)start;
  return 0;
}

void mark_prune_point(struct verify_env *env, s64 i) {
  // Positions outside the program are ignored, which lets callers pass t + 1 for the last
  // instruction.
  if (i >= 0 && i < env->prog->len) env->insn_meta[i].check_point = true;
}

// 1: a new instruction was pushed; 0: nothing new; negative: refused.
int push_edge(struct verify_env *env, s32 t, s64 w, s32 e, bool loop_ok) {
  s32 *state = env->dfs_state;
  // An instruction stays on the stack while its successors are explored and is looked at again
  // afterwards. These two tests keep it from following an edge twice.
  if (e == FALLTHROUGH && state[t] >= (DISCOVERED | FALLTHROUGH)) return 0;
  if (e == BRANCH && state[t] >= (DISCOVERED | BRANCH)) return 0;
  if (w < 0 || w >= env->prog->len) {
    verbose_linfo(env, (u32)t, "%d: ", t);
    verbose(env, "jump out of range from insn %d to %d\n", t, (s32)w);
    return -EINVAL;
  }
  if (e == BRANCH) mark_prune_point(env, w);
  if (state[w] == 0) {
    state[t] = DISCOVERED | e;
    state[w] = DISCOVERED;
    // Only instructions in state 0 are pushed, and they leave that state at once, so each is
    // stacked at most once and len entries are enough.
    if (env->dfs_depth >= env->prog->len) return -E2BIG;
    env->dfs_stack[env->dfs_depth++] = (s32)w;
    return 1;
  }
  // The target is still on the stack, so this edge closes a loop. It passes only when the caller
  // allows loops for this kind of edge and the program has the BPF capability.
  if ((state[w] & 0xf0) == DISCOVERED) {
    if (loop_ok && env->has_bpf_cap) return 0;
    verbose_linfo(env, (u32)t, "%d: ", t);
    verbose_linfo(env, (u32)w, "%d: ", (s32)w);
    verbose(env, "back-edge from insn %d to %d\n", t, (s32)w);
    return -EINVAL;
  }
  // The target was finished through another route. That is a join and not a loop, so the edge is
  // noted and nothing is pushed.
  if (state[w] == EXPLORED) {
    state[t] = DISCOVERED | e;
    return 0;
  }
  verbose(env, "insn state internal bug\n");
  return -EFAULT;
}

// An iterative search that needs no kernel stack for depth. Take a conditional jump at 0 to 2: it
// first pushes 1, and once 1 is done it is visited again and tries 2. If 2 was already reached
// through 1, nothing is pushed and 0 becomes EXPLORED.
int dfs_walk(struct verify_env *env) {
  const struct bpf_insn *insns = env->prog->insnsi;
  env->dfs_state[0] = DISCOVERED;
  env->dfs_stack[0] = 0;
  env->dfs_depth = 1;
  while (env->dfs_depth) {
    s32 t = env->dfs_stack[env->dfs_depth - 1];
    const struct bpf_insn *insn = &insns[t];
    int ret = 0;
    if (is_jump_class(insn->code)) {
      u8 op = insn->code & OP_MASK;
      if (op == BPF_EXIT) {
        ret = 0;
      } else if (op == BPF_CALL) {
        ret = push_edge(env, t, t + 1, FALLTHROUGH, false);
        if (ret == 0 || ret == 1) {
          mark_prune_point(env, t + 1);
          if (ret == 0 && insn->src_reg == PSEUDO_CALL) {
            mark_prune_point(env, t);
            // The callee is entered only after the code following the call is done. Loops are
            // refused here even with the capability, so a function that calls itself, directly or
            // through others, is reported as a back-edge.
            ret = push_edge(env, t, (s64)t + insn->imm + 1, BRANCH, false);
          }
        }
      } else if (op == BPF_JA) {
        if (insn->code & BPF_X) return -EINVAL;
        // An unconditional jump has a single successor, so its target is recorded under
        // FALLTHROUGH.
        ret = push_edge(env, t, (s64)t + insn->off + 1, FALLTHROUGH, true);
        if (ret >= 0) {
          mark_prune_point(env, (s64)t + insn->off + 1);
          mark_prune_point(env, t + 1);
        }
      } else {
        mark_prune_point(env, t);
        ret = push_edge(env, t, t + 1, FALLTHROUGH, true);
        if (ret == 0) ret = push_edge(env, t, (s64)t + insn->off + 1, BRANCH, true);
      }
    } else {
      ret = push_edge(env, t, t + 1, FALLTHROUGH, false);
    }
    if (ret < 0) return ret;
    if (ret == 1) continue;
    env->dfs_state[t] = EXPLORED;
    if (env->dfs_depth == 0) {
      verbose(env, "pop stack internal bug\n");
      return -EFAULT;
    }
    env->dfs_depth--;
  }
  for (u32 i = 0; i < env->prog->len; i++) {
    if (env->dfs_state[i] != EXPLORED) {
      verbose(env, "unreachable insn %d\n", i);
      return -EINVAL;
    }
  }
  return 0;
}

} // namespace

// Finds only exact starts. An instruction in the middle of a function gives -ENOENT, not the
// function around it.
int subprogram_at(const struct verify_env *env, u32 insn) {
  u32 lo = 0, hi = env->subprog_count;
  while (lo < hi) {
    u32 mid = lo + (hi - lo) / 2;
    if (env->subprogs[mid].start == insn) return (int)mid;
    if (env->subprogs[mid].start < insn)
      lo = mid + 1;
    else
      hi = mid;
  }
  return -ENOENT;
}

// Works in two passes: all call targets are collected first, because the jump check needs the
// final function boundaries. A function found late would otherwise split a range that had already
// been accepted.
int split_subprograms(struct verify_env *env) {
  const struct bpf_insn *insns = env->prog->insnsi;
  u32 len = env->prog->len;
  int err = add_subprogram(env, 0);
  if (err) return err;
  for (u32 i = 0; i < len; i++) {
    if (!is_pseudo_call(&insns[i])) continue;
    if (!env->has_bpf_cap) {
      verbose(env, "function calls to other bpf functions are allowed for CAP_BPF and CAP_SYS_ADMIN\n");
      return -EPERM;
    }
    err = add_subprogram(env, (s64)i + insns[i].imm + 1);
    if (err) return err;
  }
  // An extra entry past the last function holds the program length, so the end of function n is
  // always the start of entry n + 1.
  env->subprogs[env->subprog_count].start = len;
  if (env->log.level & LOG_LEVEL_STATE)
    for (u32 i = 0; i < env->subprog_count; i++) verbose(env, "func#%d @%d\n", i, env->subprogs[i].start);
  u32 cur = 0, start = env->subprogs[0].start, end = env->subprogs[1].start;
  for (u32 i = start; i < len; i++) {
    const struct bpf_insn *insn = &insns[i];
    u8 cls = insn->code & CLASS_MASK, op = insn->code & OP_MASK;
    if (insn->code == (BPF_JMP | BPF_CALL) && insn->imm == HELPER_TAIL_CALL && insn->src_reg != PSEUDO_CALL)
      env->subprogs[cur].calls_tail = true;
    if (cls == BPF_LD && ((insn->code & 0xe0) == BPF_ABS || (insn->code & 0xe0) == BPF_IND))
      env->subprogs[cur].uses_pkt_load = true;
    if (is_jump_class(insn->code) && op != BPF_CALL && op != BPF_EXIT) {
      s64 target = (s64)i + insn->off + 1;
      // With a function covering 10 to 19, a jump to 20 is refused even if 20 is a valid
      // instruction, since it belongs to the next function.
      if (target < start || target >= end) {
        verbose(env, "jump out of range from insn %d to %d\n", i, (s32)target);
        return -EINVAL;
      }
    }
    // The last instruction must be an exit or an unconditional jump, or control would run on into
    // the function placed after it.
    if (i == end - 1) {
      if (insn->code != (BPF_JMP | BPF_EXIT) && insn->code != (BPF_JMP | BPF_JA)) {
        verbose(env, "last insn is not an exit or jmp\n");
        return -EINVAL;
      }
      cur++;
      if (cur < env->subprog_count) {
        start = end;
        end = env->subprogs[cur + 1].start;
      }
    }
  }
  return 0;
}

int check_func_line_records(struct verify_env *env, const struct verify_attr *attr) {
  if (!attr->func_info_cnt && !attr->line_info_cnt) {
    // Starts at 1, so the main program may use packet loads and tail calls without any records.
    for (u32 i = 1; i < env->subprog_count; i++) {
      if (env->subprogs[i].uses_pkt_load) {
        verbose(env, "LD_ABS is not allowed in subprogs without BTF\n");
        return -EINVAL;
      }
      if (env->subprogs[i].calls_tail) {
        verbose(env, "tail_call is not allowed in subprogs without BTF\n");
        return -EINVAL;
      }
    }
    return 0;
  }
  // Smallest form: programs take no BTF object until function and line records are checked against it, so any descriptor is refused as not BTF.
  struct file *file = fget(attr->prog_btf_fd);
  if (!file) return -EBADF;
  fput(file);
  return -EINVAL;
}

// The zeroed arrays matter: state 0 is how the search knows an instruction was not reached. Both
// arrays are freed whatever the outcome, including when only one allocation succeeded.
int walk_control_flow(struct verify_env *env) {
  u32 len = env->prog->len;
  env->dfs_state = (s32 *)vzalloc((unsigned long)len * sizeof(s32));
  env->dfs_stack = (s32 *)vzalloc((unsigned long)len * sizeof(s32));
  int ret = -ENOMEM;
  if (env->dfs_state && env->dfs_stack) ret = dfs_walk(env);
  vfree(env->dfs_state);
  vfree(env->dfs_stack);
  env->dfs_state = env->dfs_stack = nullptr;
  return ret;
}

// Walks every call chain from the main program without recursion, keeping return positions in two
// small arrays. Depth grows on entering a function and shrinks on leaving it, so it is always the
// total for the present chain.
int check_call_chain_stack(struct verify_env *env) {
  const struct bpf_insn *insns = env->prog->insnsi;
  int depth = 0, frame = 0, idx = 0;
  int ret_insn[MAX_CALL_FRAMES], ret_prog[MAX_CALL_FRAMES];
  // Once set, this is not cleared during the walk, so functions that are on the chain at a later
  // return get marked as well.
  bool tail_call_reachable = false;
  u32 i = env->subprogs[0].start;
  for (;;) {
    // Entering subprogram idx.
    if (idx && env->subprogs[idx].calls_tail && depth >= 256) {
      verbose(env, "tail_calls are not allowed when call stack of previous frames is %d bytes. Too large\n", depth);
      return -EACCES;
    }
    u32 sd = env->subprogs[idx].stack_depth;
    // Each frame counts as at least 1 byte and is rounded up to 32. A main program using 40 bytes
    // and a callee using none cost 64 + 32 = 96.
    depth += (int)(((sd ? sd : 1) + 31) & ~31u);
    if (depth > MAX_BPF_STACK) {
      verbose(env, "combined stack size of %d calls is %d. Too large\n", frame + 1, depth);
      return -EACCES;
    }
  continue_func:
    u32 end = env->subprogs[idx + 1].start;
    for (; i < end; i++) {
      if (!is_pseudo_call(&insns[i])) continue;
      ret_insn[frame] = (int)i + 1;
      ret_prog[frame] = idx;
      s64 target = (s64)i + insns[i].imm + 1;
      int callee = subprogram_at(env, (u32)target);
      if (callee < 0) {
        WARN_ONCE(1, "verifier bug. No program starts at insn %d\n", (int)target);
        return -EFAULT;
      }
      idx = callee;
      if (env->subprogs[idx].calls_tail) tail_call_reachable = true;
      frame++;
      // The limit is tested before the next write to ret_insn and ret_prog, which have exactly
      // MAX_CALL_FRAMES slots.
      if (frame >= MAX_CALL_FRAMES) {
        verbose(env, "the call stack of %d frames is too deep !\n", frame);
        return -E2BIG;
      }
      i = env->subprogs[idx].start;
      goto next_frame;
    }
    // The end of this subprogram.
    if (tail_call_reachable)
      for (int j = 0; j < frame; j++) env->subprogs[ret_prog[j]].under_tail_call = true;
    if (env->subprogs[0].under_tail_call) env->prog->aux->tail_call_reachable = true;
    if (frame == 0) return 0;
    {
      u32 sd2 = env->subprogs[idx].stack_depth;
      // Must use the same rounding as on entry, or depth would drift with each call and return.
      depth -= (int)(((sd2 ? sd2 : 1) + 31) & ~31u);
    }
    frame--;
    // Resumes the caller just behind the call, without adding its frame again, since that was
    // counted when it was entered.
    i = (u32)ret_insn[frame];
    idx = ret_prog[frame];
    goto continue_func;
  next_frame:;
  }
}
