// State pruning: path states recorded at pruning points, the test that a
// new path is no more permissive than a recorded one proved safe, loop
// detection, read marks carried up the chain of recorded states, and the
// precision of the scalars whose exact values decided something, walked
// back through the instructions that fed them.
#include "nolvo/bpf_disasm.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

constexpr u8 CLASS_MASK = 0x07, OP_MASK = 0xf0, MODE_MASK = 0xe0, SIZE_MASK = 0x18;
// Tests for a read of either width. The widths are kept as separate bits because only a 64-bit
// read can call for a zero extension.
constexpr u8 LIVE_READ = LIVE_READ32 | LIVE_READ64;
// Comparisons by memcmp stop before parent, so the link to a recorded state cannot make two equal
// registers differ.
constexpr size_t REG_PREFIX = __builtin_offsetof(tracked_reg, parent);
// Compared with > before recording, so a state is still added when 64 were seen and none is added
// at 65.
constexpr int UNPRIV_BUCKET_LIMIT = 64;
// A path's jump history is copied whole by every branch it pushes.  Inside
// a loop whose other edge records states of its own each turn, the rule
// that records less often inside loops never lets the looping path record
// one, so its history would grow by every turn and the copies with it:
// past this many entries the path records at its next pruning point,
// which empties its history.
constexpr u32 HISTORY_LIMIT = 64;

bool log_on(const struct verify_env *env) { return env->log.level & (LOG_LEVEL_INSNS | LOG_LEVEL_STATE); }

struct explored_entry **bucket_of(struct verify_env *env, s32 idx) {
  const struct path_state *cur = env->current;
  u32 callsite = (u32)cur->frame[cur->top_frame]->call_insn;
  // Mixing in the call instruction spreads one instruction reached from several calls over
  // different buckets: idx 12 with call 5 gives 9. Different instructions can land in the same
  // bucket, so users of a bucket must compare insn_idx too.
  return &env->explored[((u32)idx ^ callsite) % env->prog->len];
}

void log_insn(void *pd, const char *fmt, ...) {
  auto *env = (struct verify_env *)pd;
  if (!log_needed(&env->log)) return;
  va_list ap;
  va_start(ap, fmt);
  log_vprint(&env->log, fmt, ap);
  va_end(ap);
}

// Every register and spilled register of every frame of st.
template <typename Fn> void for_each_frame_reg(struct path_state *st, Fn fn) {
  for (u32 i = 0; i <= st->top_frame; i++) {
    struct call_frame *f = st->frame[i];
    for (int r = 0; r < BPF_REG_10; r++) fn(f, &f->regs[r]);
    for (s32 k = 0; k < f->stack_bytes / BPF_REG_SIZE; k++)
      if (f->stack[k].byte_kind[0] == SLOT_SPILL) fn(f, &f->stack[k].spilled);
  }
}

// Ids are only names and differ between paths; what has to agree is which registers share one. The
// first meeting pairs the two ids and later ones must repeat the pair: old 5, 5 matches current 8,
// 8 but not 8, 9. An entry with old_id 0 is free.
bool ids_correspond(struct verify_env *env, u32 old_id, u32 cur_id) {
  for (auto &p : env->id_pairs) {
    if (!p.old_id) {
      p.old_id = old_id;
      p.cur_id = cur_id;
      return true;
    }
    if (p.old_id == old_id) return p.cur_id == cur_id;
  }
  WARN_ON_ONCE(1);
  return false;
}

bool range_covers(const struct tracked_reg *old, const struct tracked_reg *cur) {
  return bounds_cover(&old->b, &cur->b) && tnum_contains(old->b.var_off, cur->b.var_off);
}

// True means that what was accepted with old is accepted with cur as well. The order counts: an
// unread register passes before its type or value is looked at.
bool reg_covers(struct verify_env *env, const struct tracked_reg *old, const struct tracked_reg *cur) {
  // Nothing ever read the old value: anything here is as good.
  if (!(old->live & LIVE_READ)) return true;
  bool equal = !memcmp(old, cur, REG_PREFIX);
  // The same offset in another frame is another place, so a stack pointer must be identical and
  // name the same frame.
  if (old->type == REG_STACK) return equal && old->frame_num == cur->frame_num;
  // The recorded paths were accepted with this register uninitialised, so whatever cur holds is no
  // worse.
  if (equal || old->type == REG_NOT_INIT) return true;
  if (cur->type == REG_NOT_INIT) return false;
  switch (old->type) {
  case REG_SCALAR:
    if (env->exact_scalars || cur->type != REG_SCALAR) return false;
    // Neither number has decided anything so far, so an old 5 matches a current 900. If either is
    // precise, the old range must contain the current one. Pruning therefore depends on
    // backtrack_precision having marked each number that mattered.
    if (!old->precise && !cur->precise) return true;
    return range_covers(old, cur);
  case REG_MAP_VALUE:
    return cur->type == old->type && cur->map == old->map && cur->off == old->off && range_covers(old, cur);
  // The ids must pair up because a null test on one register also settles the others that share
  // its id.
  case REG_MAP_VALUE_OR_NULL:
    return cur->type == old->type && cur->map == old->map && cur->off == old->off &&
           ids_correspond(env, old->id, cur->id);
  case REG_PKT_META:
  case REG_PKT:
    // More proved range is fine and less is not: accesses accepted within 14 bytes also hold for a
    // pointer with 20, but not the other way round.
    if (cur->type != old->type || old->range > cur->range || old->off != cur->off) return false;
    if (old->id && !ids_correspond(env, old->id, cur->id)) return false;
    return range_covers(old, cur);
  // For the other types only an identical register will do, and that was tested above.
  default:
    return false;
  }
}

bool stack_covers(struct verify_env *env, const struct call_frame *old, const struct call_frame *cur) {
  for (s32 i = 0; i < old->stack_bytes; i++) {
    s32 spi = i / BPF_REG_SIZE;
    const struct stack_slot *os = &old->stack[spi];
    if (!(os->spilled.live & LIVE_READ)) {
      // Read marks are kept per slot, so an unread slot is skipped whole: this moves to its last
      // byte and the loop's own step goes on to the next slot.
      i += BPF_REG_SIZE - 1;
      continue;
    }
    u8 ok = os->byte_kind[i % BPF_REG_SIZE];
    // The recorded paths were accepted with this byte uninitialised, so any current content will
    // do, even none.
    if (ok == SLOT_INVALID) continue;
    if (i >= cur->stack_bytes) return false;
    const struct stack_slot *cs = &cur->stack[spi];
    u8 ck = cs->byte_kind[i % BPF_REG_SIZE];
    // Known zeros are one kind of data.
    if (ok == SLOT_MISC && ck == SLOT_ZERO) continue;
    if (ok != ck) return false;
    // One register copy describes the whole slot, so it is compared once, at byte index 0.
    if (i % BPF_REG_SIZE || os->byte_kind[0] != SLOT_SPILL) continue;
    if (!reg_covers(env, &os->spilled, &cs->spilled)) return false;
  }
  return true;
}

bool frame_covers(struct verify_env *env, const struct call_frame *old, const struct call_frame *cur) {
  memset(env->id_pairs, 0, sizeof(env->id_pairs));
  for (int r = 0; r < MAX_BPF_REG; r++)
    if (!reg_covers(env, &old->regs[r], &cur->regs[r])) return false;
  if (!stack_covers(env, old, cur)) return false;
  // The references are compared as raw memory, so the same ones in another order count as
  // different. That costs only a missed match.
  return old->ref_count == cur->ref_count &&
         (!old->ref_count || !memcmp(old->refs, cur->refs, (size_t)old->ref_count * sizeof(struct acquired_ref)));
}

bool states_match(struct verify_env *env, const struct path_state *old, const struct path_state *cur) {
  // A state reached only by simulating speculative execution cannot vouch for a real path, while
  // the reverse is allowed.
  if (old->top_frame != cur->top_frame || (old->speculative && !cur->speculative) || old->held_lock != cur->held_lock)
    return false;
  for (u32 i = 0; i <= old->top_frame; i++) {
    // With different call sites the frames would return to different instructions, so the rest of
    // the two paths would not be the same.
    if (old->frame[i]->call_insn != cur->frame[i]->call_insn) return false;
    if (!frame_covers(env, old->frame[i], cur->frame[i])) return false;
  }
  return true;
}

// The looping test: the path came back to an ancestor with the very same
// registers in its innermost frame.
bool same_innermost_regs(const struct path_state *old, const struct path_state *cur) {
  if (old->top_frame != cur->top_frame) return false;
  const struct call_frame *a = old->frame[old->top_frame], *b = cur->frame[cur->top_frame];
  // A cheap first test; is_state_visited still asks states_match before it reports a loop.
  for (int r = 0; r < MAX_BPF_REG; r++)
    if (memcmp(&a->regs[r], &b->regs[r], REG_PREFIX)) return false;
  return true;
}

int propagate_reg_read(struct verify_env *env, struct tracked_reg *recorded, struct tracked_reg *cur, bool is_reg) {
  u8 r = recorded->live & LIVE_READ, p = cur->live & LIVE_READ;
  // cur takes the place of the recorded register, so reads made after the recorded one count as
  // reads of cur. Nothing is left to do if there were none, if cur has the same mark, or if it
  // already has the stronger 64-bit one.
  if (p == LIVE_READ64 || !r || p == r) return 0;
  int err = record_read(env, recorded, cur, r);
  if (err) return err;
  if (is_reg && r == LIVE_READ64 && cur->def32_insn) {
    // def32_insn is an instruction index plus one. A 64-bit read of a register last set by a
    // 32-bit instruction uses its upper half, so that instruction needs a zero extension; clearing
    // the field records that it has been requested.
    env->insn_meta[cur->def32_insn - 1].needs_zext = true;
    cur->def32_insn = 0;
  }
  return 0;
}

int propagate_live(struct verify_env *env, struct path_state *recorded, struct path_state *cur) {
  if (recorded->top_frame != cur->top_frame) {
    WARN(1, "propagate_live: parent frame %d current frame %d\n", recorded->top_frame, cur->top_frame);
    return -EFAULT;
  }
  for (u32 j = 0; j <= cur->top_frame; j++) {
    struct call_frame *rf = recorded->frame[j], *cf = cur->frame[j];
    // In an outer frame a call is in progress, and r0 to r5 do not survive a call, so only r6 to
    // r9 can be read again there.
    for (int r = j < cur->top_frame ? BPF_REG_6 : BPF_REG_0; r < BPF_REG_10; r++) {
      int err = propagate_reg_read(env, &rf->regs[r], &cf->regs[r], true);
      if (err) return err;
    }
    // Only a slot that both frames track can carry a mark across.
    s32 slots = (rf->stack_bytes < cf->stack_bytes ? rf->stack_bytes : cf->stack_bytes) / BPF_REG_SIZE;
    for (s32 k = 0; k < slots; k++) {
      int err = propagate_reg_read(env, &rf->stack[k].spilled, &cf->stack[k].spilled, false);
      if (err) return err;
    }
  }
  return 0;
}

int push_jump_history(struct verify_env *env, struct path_state *cur) {
  auto *grown = (struct jump_record *)kcalloc(cur->jump_count + 1, sizeof(struct jump_record), GFP_KERNEL);
  if (!grown) return -ENOMEM;
  // The old array is freed only after the new one is filled, so a failed allocation leaves the
  // history intact.
  if (cur->jump_count) memcpy(grown, cur->jumps, cur->jump_count * sizeof(struct jump_record));
  grown[cur->jump_count].from_insn = (u32)env->from_idx;
  grown[cur->jump_count].to_insn = (u32)env->insn_idx;
  kfree(cur->jumps);
  cur->jumps = grown;
  cur->jump_count++;
  return 0;
}

// A recorded state whose paths have all ended keeps only what was read:
// the rest is forgotten, so that it matches anything later.
void clean_entry(struct verify_env *env, struct path_state *st) {
  for (u32 i = 0; i <= st->top_frame; i++) {
    struct call_frame *f = st->frame[i];
    for (int r = 0; r < BPF_REG_10; r++) {
      struct tracked_reg *reg = &f->regs[r];
      bool read = reg->live & LIVE_READ;
      // LIVE_DONE closes the register to further read marks; record_read reports an error if it
      // meets one. It is set again after the reset below, so the mark is there whatever the reset
      // does.
      reg->live |= LIVE_DONE;
      if (!read) {
        reg_set_not_init(env, reg);
        reg->live |= LIVE_DONE;
      }
    }
    for (s32 k = 0; k < f->stack_bytes / BPF_REG_SIZE; k++) {
      struct stack_slot *s = &f->stack[k];
      bool read = s->spilled.live & LIVE_READ;
      s->spilled.live |= LIVE_DONE;
      if (!read) {
        reg_set_not_init(env, &s->spilled);
        s->spilled.live |= LIVE_DONE;
        for (u8 &b : s->byte_kind) b = SLOT_INVALID;
      }
    }
  }
}

void clean_bucket(struct verify_env *env, s32 idx) {
  const struct path_state *cur = env->current;
  for (struct explored_entry *e = *bucket_of(env, idx); e; e = e->next) {
    struct path_state *st = &e->st;
    // While branches are left, their paths may still add read marks, and cleaning now would forget
    // values that turn out to matter.
    if (st->branches || st->insn_idx != (u32)idx || st->top_frame != cur->top_frame) continue;
    bool same_calls = true;
    for (u32 i = 0; i <= st->top_frame && same_calls; i++)
      same_calls = st->frame[i]->call_insn == cur->frame[i]->call_insn;
    // r0 of frame 0 stands for the whole state: clean_entry marks it with the rest, so LIVE_DONE
    // there means the state was cleaned before.
    if (!same_calls || (st->frame[0]->regs[BPF_REG_0].live & LIVE_DONE)) continue;
    clean_entry(env, st);
  }
}

void free_entry(struct explored_entry *e) {
  free_path_state(&e->st, false);
  kfree(e);
}

// The precise scalars of a matched state must be precise here too.
int propagate_precision(struct verify_env *env, const struct path_state *old) {
  const struct call_frame *f = old->frame[old->top_frame];
  for (int r = 0; r < BPF_REG_10; r++) {
    // The paths after the recorded state depended on this number, so the current path will too,
    // and the instructions that produced it here have to be marked as well.
    if (f->regs[r].type != REG_SCALAR || !f->regs[r].precise) continue;
    if (env->log.level & LOG_LEVEL_STATE) verbose(env, "propagating r%d\n", r);
    int err = backtrack_precision(env, (u32)r);
    if (err) return err;
  }
  for (s32 k = 0; k < f->stack_bytes / BPF_REG_SIZE; k++) {
    const struct stack_slot *s = &f->stack[k];
    if (s->byte_kind[0] != SLOT_SPILL || s->spilled.type != REG_SCALAR || !s->spilled.precise) continue;
    if (env->log.level & LOG_LEVEL_STATE) verbose(env, "propagating fp%d\n", -8 * (k + 1));
    int err = backtrack_precision_slot(env, (u32)k);
    if (err) return err;
  }
  return 0;
}

int stack_slot_of(struct verify_env *env, s16 off, u32 *spi) {
  // Offset -16 gives 15 / 8 = 1. An offset of 0 or more wraps to a huge unsigned number and fails
  // the test below, which also keeps the slot within the 64 bits of a stack mask.
  u32 s = (u32)(-(s32)off - 1) / BPF_REG_SIZE;
  if (s >= 64) {
    verbose(env, "BUG spi %d\n", (int)s);
    WARN_ONCE(1, "verifier backtracking bug");
    return -EFAULT;
  }
  *spi = s;
  return 0;
}

// One instruction, walked backwards: which registers and stack slots fed
// the ones still to be made precise.  -ENOTSUPP gives up.
int backtrack_insn(struct verify_env *env, s32 idx, u32 *reg_mask, u64 *stack_mask) {
  const struct bpf_insn *insn = &env->prog->insnsi[idx];
  u8 cls = insn->code & CLASS_MASK, op = insn->code & OP_MASK, mode = insn->code & MODE_MASK;
  u32 dreg = 1u << insn->dst_reg, sreg = 1u << insn->src_reg, spi;
  // A zero code is the second half of a 64-bit immediate load and has no effect of its own.
  if (insn->code == 0) return 0;
  if (log_on(env)) {
    const struct insn_print_cbs cbs = {log_insn, nullptr, nullptr, env};
    verbose(env, "regs=%x stack=%llx before ", *reg_mask, (unsigned long long)*stack_mask);
    verbose(env, "%d: ", idx);
    print_insn_text(&cbs, insn, env->may_leak_pointers);
  }
  switch (cls) {
  case BPF_ALU:
  case BPF_ALU64:
    if (!(*reg_mask & dreg)) return 0;
    // A move replaces the destination, so the demand passes to the source register or ends at a
    // constant. Other operations also use the old destination, so it stays wanted. With mask 0x2,
    // r1 = r2 gives 0x4 and r1 += r2 gives 0x6.
    if (op == BPF_MOV) {
      *reg_mask &= ~dreg;
      if (insn->code & BPF_X) *reg_mask |= sreg;
    } else if (insn->code & BPF_X) {
      *reg_mask |= sreg;
    }
    return 0;
  case BPF_LDX:
    if (!(*reg_mask & dreg)) return 0;
    *reg_mask &= ~dreg;
    // Only an 8-byte load through r10 moves the demand from the register to a stack slot; for
    // other loads it ends here.
    if (insn->src_reg != BPF_REG_10 || (insn->code & SIZE_MASK) != BPF_DW) return 0;
    if (int err = stack_slot_of(env, insn->off, &spi)) return err;
    *stack_mask |= 1ULL << spi;
    return 0;
  case BPF_ST:
  case BPF_STX:
    // dst_reg is used as an address here, so a wanted number was computed from a pointer. The walk
    // does not follow that and gives up.
    if (*reg_mask & dreg) return -ENOTSUPP;
    if (insn->dst_reg != BPF_REG_10 || (insn->code & SIZE_MASK) != BPF_DW) return 0;
    if (int err = stack_slot_of(env, insn->off, &spi)) return err;
    if (!(*stack_mask & (1ULL << spi))) return 0;
    *stack_mask &= ~(1ULL << spi);
    // BPF_ST stores a constant, so the demand ends with it, while BPF_STX hands it to the register
    // that was stored.
    if (cls == BPF_STX) *reg_mask |= sreg;
    return 0;
  case BPF_JMP:
  case BPF_JMP32:
    if (op == BPF_CALL) {
      // This call enters another function of the program, which the walk does not follow.
      if (insn->src_reg == 1) return -ENOTSUPP;
      *reg_mask &= ~1u;
      // The demand for r0 ended at the call that set it. Calls also destroy r1 to r5, bits 0x3e,
      // so nothing after the call can have used their old values; one still wanted means the walk
      // has lost its way.
      if (*reg_mask & 0x3e) {
        verbose(env, "BUG regs %x\n", *reg_mask);
        WARN_ONCE(1, "verifier backtracking bug");
        return -EFAULT;
      }
    } else if (op == BPF_EXIT) {
      return -ENOTSUPP;
    }
    return 0;
  case BPF_LD:
    if (!(*reg_mask & dreg)) return 0;
    *reg_mask &= ~dreg;
    // A 64-bit immediate is a constant and ends the demand, but for the packet loads BPF_ABS and
    // BPF_IND the walk gives up.
    if (mode == BPF_ABS || mode == BPF_IND) return -ENOTSUPP;
    return 0;
  default:
    return 0;
  }
}

// The instruction executed before idx on this state's path.
s32 previous_insn(const struct path_state *st, s32 idx, u32 *history) {
  // Entries are used up from the newest to the oldest, and one counts only if it arrived at idx.
  // With an entry from 7 to 20, the step back from 20 goes to 7, while the step back from 21 goes
  // to 20.
  if (*history && st->jumps[*history - 1].to_insn == (u32)idx) {
    (*history)--;
    return (s32)st->jumps[*history].from_insn;
  }
  return idx - 1;
}

// Marks a register or slot precise in the current state, then walks the executed instructions
// backwards to find what fed it, repeating the marking in each parent state. It ends when nothing
// is wanted any more, when a parent had all the marks, or when the chain runs out.
int mark_chain_precision(struct verify_env *env, int regno, int spi) {
  if (!env->has_bpf_cap) return 0;
  struct path_state *st = env->current;
  struct call_frame *f = st->frame[st->top_frame];
  u32 reg_mask = regno >= 0 ? 1u << regno : 0;
  u64 stack_mask = spi >= 0 ? 1ULL << spi : 0;
  bool new_marks = false;
  if (regno >= 0) {
    struct tracked_reg *reg = &f->regs[regno];
    if (reg->type != REG_SCALAR) {
      WARN_ONCE(1, "backtracing misuse");
      return -EFAULT;
    }
    // If the mark is already there, an earlier walk has dealt with the sources and nothing new is
    // wanted.
    if (!reg->precise) new_marks = true;
    else reg_mask = 0;
    reg->precise = true;
  }
  if (spi >= 0) {
    struct stack_slot *s = spi < f->stack_bytes / BPF_REG_SIZE ? &f->stack[spi] : nullptr;
    if (!s || s->byte_kind[0] != SLOT_SPILL || s->spilled.type != REG_SCALAR || s->spilled.precise) {
      stack_mask = 0;
    } else {
      new_marks = true;
      s->spilled.precise = true;
    }
  }
  if (!new_marks || (!reg_mask && !stack_mask)) return 0;
  s32 last = env->insn_idx, first = st->first_idx;
  // The instruction at last is the one that asked for the value, not one that made it, so it is
  // passed over once. In parent states the last instruction is walked like the rest.
  bool skip_first = true;
  for (;;) {
    u32 history = st->jump_count;
    if (log_on(env)) verbose(env, "last_idx %d first_idx %d\n", last, first);
    for (s32 i = last;;) {
      int err = skip_first ? 0 : backtrack_insn(env, i, &reg_mask, &stack_mask);
      skip_first = false;
      // Giving up is not an error: marking every number precise from this state upward only costs
      // later matches.
      if (err == -ENOTSUPP) {
        make_all_precise(env, st);
        return 0;
      }
      if (err) return err;
      if (!reg_mask && !stack_mask) return 0;
      if (i == first) break;
      i = previous_insn(st, i, &history);
      // Stepping back from instruction 0 gives -1, which is huge as u32 and so is caught here too.
      if ((u32)i >= env->prog->len) {
        verbose(env, "BUG backtracking idx %d\n", i);
        WARN_ONCE(1, "verifier backtracking bug");
        return -EFAULT;
      }
    }
    st = st->parent;
    if (!st) break;
    new_marks = false;
    f = st->frame[st->top_frame];
    for (int r = 0; r < MAX_BPF_REG; r++) {
      if (!(reg_mask & (1u << r))) continue;
      struct tracked_reg *reg = &f->regs[r];
      // Only numbers carry precision, so a register that held something else in the parent is no
      // longer followed.
      if (reg->type != REG_SCALAR) {
        reg_mask &= ~(1u << r);
        continue;
      }
      if (!reg->precise) new_marks = true;
      reg->precise = true;
    }
    for (int k = 0; k < 64; k++) {
      if (!(stack_mask & (1ULL << k))) continue;
      if (k >= f->stack_bytes / BPF_REG_SIZE) {
        // The slot is not tracked here: precision cannot be placed.
        make_all_precise(env, st);
        return 0;
      }
      struct stack_slot *s = &f->stack[k];
      if (s->byte_kind[0] != SLOT_SPILL || s->spilled.type != REG_SCALAR) {
        stack_mask &= ~(1ULL << k);
        continue;
      }
      if (!s->spilled.precise) new_marks = true;
      s->spilled.precise = true;
    }
    if (log_on(env)) {
      log_frame_state(env, f);
      verbose(env, "parent %s regs=%x stack=%llx marks\n", new_marks ? "didn't have" : "already had", reg_mask,
              (unsigned long long)stack_mask);
    }
    // If the parent already had every mark, an earlier walk went on from there and there is
    // nothing to add above it.
    if ((!reg_mask && !stack_mask) || !new_marks) break;
    last = st->last_idx;
    first = st->first_idx;
  }
  return 0;
}

} // namespace

int record_read(struct verify_env *env, struct tracked_reg *state, struct tracked_reg *parent, u8 flag) {
  // A write in this state screens the read from the parent.
  bool screens = parent == state->parent;
  u32 steps = 0;
  while (parent) {
    // propagate_reg_read passes a parent that need not be state's own, and a write mark in state
    // then says nothing about it. From the second step on the link is a real one and write marks
    // count.
    if (screens && (state->live & LIVE_WRITTEN)) break;
    if (parent->live & LIVE_DONE) {
      verbose(env, "verifier BUG type %s var_off %lld off %d\n", reg_type_name[parent->type],
              (long long)parent->b.var_off.value, parent->off);
      return -EFAULT;
    }
    u8 have = parent->live & (LIVE_READ32 | LIVE_READ64);
    // The same mark, or the stronger 64-bit one, means an earlier walk already went up from here.
    // Stopping keeps the work down to new marks.
    if (have == flag || (have & LIVE_READ64)) break;
    parent->live |= flag;
    if (flag == LIVE_READ64) parent->live &= (u8)~LIVE_READ32;
    state = parent;
    parent = state->parent;
    screens = true;
    steps++;
  }
  if (steps > env->longest_read_walk) env->longest_read_walk = steps;
  return 0;
}

int backtrack_precision(struct verify_env *env, u32 regno) { return mark_chain_precision(env, (int)regno, -1); }
int backtrack_precision_slot(struct verify_env *env, u32 spi) { return mark_chain_precision(env, -1, (int)spi); }

// The fallback for a walk that gives up. It covers every frame of st and of all its ancestors, so
// later matches against them need ranges that fit.
void make_all_precise(struct verify_env *env, struct path_state *st) {
  (void)env;
  for (; st; st = st->parent)
    for_each_frame_reg(st, [](struct call_frame *, struct tracked_reg *r) {
      if (r->type == REG_SCALAR) r->precise = true;
    });
}

// Returns 1 when a recorded state covers the current path, which then need not be followed
// further, 0 to carry on and a negative error otherwise. On 0 at a pruning point the path was
// either recorded or had this jump added to its history.
int is_state_visited(struct verify_env *env, s32 idx) {
  struct path_state *cur = env->current;
  // Set before anything else, so that a copy recorded below knows where its stretch of
  // instructions ended; mark_chain_precision starts from there.
  cur->last_idx = env->from_idx;
  if (!env->insn_meta[idx].check_point) return 0;
  bool forced = cur->jump_count >= HISTORY_LIMIT;
  // Normally two jumps and eight instructions must pass between records, which keeps short
  // stretches from filling the buckets.
  bool add = env->record_every_point || forced ||
             (env->processed_jumps - env->jumps_at_last_record >= 2 &&
              env->processed_insns - env->insns_at_last_record >= 8);
  // Done before the search, so that finished entries are compared in their reduced form and match
  // more paths.
  clean_bucket(env, idx);
  struct explored_entry **link = bucket_of(env, idx);
  u32 states = 0;
  int err;
  while (struct explored_entry *e = *link) {
    states++;
    if (e->st.insn_idx != (u32)idx) {
      link = &e->next;
      continue;
    }
    if (e->st.branches) {
      // The path came back to one of its own ancestors.
      if (same_innermost_regs(&e->st, cur) && states_match(env, &e->st, cur)) {
        verbose_linfo(env, (u32)idx, "; ");
        verbose(env, "infinite loop detected at insn %d\n", idx);
        return -EINVAL;
      }
      // Inside a loop, record less often.
      if (!forced && env->processed_jumps - env->jumps_at_last_record < 20 &&
          env->processed_insns - env->insns_at_last_record < 100)
        add = false;
    } else if (states_match(env, &e->st, cur)) {
      e->hits++;
      if ((err = propagate_live(env, &e->st, cur))) return err;
      // The jump to here has to be in the history before propagate_precision runs, because its
      // walk goes back from the current instruction through that jump.
      if ((err = push_jump_history(env, cur))) return err;
      if ((err = propagate_precision(env, &e->st))) return err;
      return 1;
    }
    if (add) e->misses++;
    // An entry with no hits is evicted at its fourth miss, one with a single hit at its seventh.
    // Misses count only while the path still means to record a state.
    if (e->misses > e->hits * 3 + 3) {
      // Evicted: a cleaned entry has no descendants and can go now;
      // others may still be reached through parent links.
      *link = e->next;
      if (e->st.frame[0]->regs[BPF_REG_0].live & LIVE_DONE) {
        WARN_ONCE(e->st.branches, "BUG live_done but branches_to_explore %d\n", e->st.branches);
        free_entry(e);
        env->peak_states--;
      } else {
        e->next = env->retired;
        env->retired = e;
      }
      continue;
    }
    link = &e->next;
  }
  if (states > env->max_states_per_insn) env->max_states_per_insn = states;
  // Even when nothing is recorded, the jump must go into the history, or a later backward walk
  // would take the wrong predecessor.
  if ((!env->has_bpf_cap && states > (u32)UNPRIV_BUCKET_LIMIT) || !add) return push_jump_history(env, cur);
  auto *fresh = (struct explored_entry *)kzalloc(sizeof(struct explored_entry), GFP_KERNEL);
  if (!fresh) return -ENOMEM;
  env->total_states++;
  env->peak_states++;
  env->jumps_at_last_record = env->processed_jumps;
  env->insns_at_last_record = env->processed_insns;
  if ((err = copy_path_state(&fresh->st, cur))) {
    free_entry(fresh);
    return err;
  }
  fresh->st.insn_idx = (u32)idx;
  WARN_ONCE(fresh->st.branches != 1, "BUG is_state_visited:branches_to_explore=%d insn %d\n", fresh->st.branches,
            idx);
  // From here cur covers a new stretch of instructions. The copy taken above holds the finished
  // one, so the history starts empty and a backward walk goes on into the parent.
  cur->parent = &fresh->st;
  cur->first_idx = idx;
  kfree(cur->jumps);
  cur->jumps = nullptr;
  cur->jump_count = 0;
  struct explored_entry **head = bucket_of(env, idx);
  fresh->next = *head;
  *head = fresh;
  // The current path continues from the recorded state: its reads are
  // now reads of that state.
  for (u32 j = 0; j <= cur->top_frame; j++) {
    struct call_frame *f = cur->frame[j], *nf = fresh->st.frame[j];
    for (int r = j == cur->top_frame ? BPF_REG_0 : BPF_REG_6; r < BPF_REG_10; r++) f->regs[r].parent = &nf->regs[r];
    // Write marks from before the recording would screen later reads from the recorded state, so
    // both kinds of mark start afresh.
    for (int r = 0; r < BPF_REG_10; r++) f->regs[r].live = LIVE_NONE;
    for (s32 k = 0; k < f->stack_bytes / BPF_REG_SIZE; k++) {
      f->stack[k].spilled.live = LIVE_NONE;
      f->stack[k].spilled.parent = &nf->stack[k].spilled;
    }
  }
  return 0;
}

void free_explored(struct verify_env *env) {
  while (struct explored_entry *e = env->retired) {
    env->retired = e->next;
    free_entry(e);
  }
  // With no bucket array, the retired list was all there was to free.
  if (!env->explored) return;
  for (u32 i = 0; i < env->prog->len; i++) {
    while (struct explored_entry *e = env->explored[i]) {
      env->explored[i] = e->next;
      free_entry(e);
    }
  }
}
