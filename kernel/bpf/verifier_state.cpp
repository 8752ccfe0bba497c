// The verifier's abstract state: register shapes, call frames, copies of
// whole path states, the stack of paths still to explore, and the text
// form of a frame in the log.
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Keeps the abstract machine state that the verifier explores one path at a time. Register helpers
// write a shape and its bounds into a tracked_reg, a call frame owns one heap array of held
// references and one of stack slots, and a path state owns its frames and jump records.
// push_branch saves a deep copy of env->current on the list at env->head, and pop_branch copies
// the newest entry back into env->current, so paths are explored last in, first out. acquire_ref
// and release_ref change the references of a frame, and log_frame_state prints a frame as one
// line.
const char *const reg_type_name[REG_TYPE_COUNT] = {
    "?",        "inv",         "ctx",         "map_ptr",      "map_value",  "map_value_or_null",
    "fp",       "pkt_meta",    "pkt",         "pkt_end",      "flow_keys",  "sock",
    "sock_or_null", "sock_common", "sock_common_or_null", "tcp_sock", "tcp_sock_or_null", "tp_buffer",
    "xdp_sock", "ptr_",        "ptr_or_null_", "mem",         "mem_or_null", "rdonly_buf",
    "rdonly_buf_or_null", "rdwr_buf", "rdwr_buf_or_null", "percpu_ptr_",
};

namespace {

constexpr u32 MAX_PENDING = 8192;

// Resets the parts that tie a register to a particular object. Type, bounds, precise, live, parent
// and def32_insn stay as they are, so a caller that wants those changed has to set them itself.
void clear_value(struct tracked_reg *reg) {
  reg->map = nullptr;
  reg->off = 0;
  reg->id = 0;
  reg->ref_obj_id = 0;
}

bool may_carry_ref(enum bpf_reg_type t) {
  return t == REG_SOCK || t == REG_SOCK_OR_NULL || t == REG_TCP_SOCK || t == REG_TCP_SOCK_OR_NULL || t == REG_MEM ||
         t == REG_MEM_OR_NULL;
}
bool is_pkt(enum bpf_reg_type t) { return t == REG_PKT || t == REG_PKT_META; }
bool is_map_kind(enum bpf_reg_type t) { return t == REG_MAP_PTR || t == REG_MAP_VALUE || t == REG_MAP_VALUE_OR_NULL; }

// The two arrays belong to this frame alone, since copies are deep. A null frame is accepted
// because a path state copy that ran out of memory leaves gaps in its frame array.
void free_frame(struct call_frame *f) {
  if (!f) return;
  kfree(f->refs);
  kfree(f->stack);
  kfree(f);
}

void print_live(struct verify_env *env, u8 live) {
  if (live & (LIVE_READ32 | LIVE_READ64 | LIVE_WRITTEN | LIVE_DONE)) verbose(env, "_");
  if (live & (LIVE_READ32 | LIVE_READ64)) verbose(env, "r");
  if (live & LIVE_WRITTEN) verbose(env, "w");
  if (live & LIVE_DONE) verbose(env, "D");
}

} // namespace

void reg_set_unknown(struct verify_env *env, struct tracked_reg *reg) {
  clear_value(reg);
  reg->type = REG_SCALAR;
  reg->b.var_off = tnum_unknown;
  reg->frame_num = 0;
  set_unbounded(&reg->b);
  // An unknown scalar starts out precise when the program has more than one subprogram or the BPF
  // capability is absent. The log then shows it with a P.
  reg->precise = env->subprog_count > 1 || !env->has_bpf_cap;
}

// The type is written last because reg_set_unknown has just stored REG_SCALAR there.
void reg_set_not_init(struct verify_env *env, struct tracked_reg *reg) {
  reg_set_unknown(env, reg);
  reg->type = REG_NOT_INIT;
}

// Pins the tnum and the signed and unsigned bounds of both widths to one constant so that they
// agree. For imm 0xffffffff the 64-bit and u32 bounds are 4294967295 while both s32 bounds are -1.
// The type is left alone, and init_call_frame relies on that to keep REG_STACK.
void set_reg_const(struct tracked_reg *reg, u64 imm) {
  clear_value(reg);
  reg->b.var_off = tnum_constant(imm);
  reg->b.smin_value = reg->b.smax_value = (s64)imm;
  reg->b.umin_value = reg->b.umax_value = imm;
  reg->b.s32_min_value = reg->b.s32_max_value = (s32)(u32)imm;
  reg->b.u32_min_value = reg->b.u32_max_value = (u32)imm;
}

void reg_set_known_zero(struct tracked_reg *reg) { set_reg_const(reg, 0); }

void mark_reg_not_init(struct verify_env *env, struct tracked_reg *regs, u32 regno) {
  // An impossible register number means the caller went wrong. It is logged and R0 to R9 lose
  // their contents, so the path cannot go on with stale values; the frame pointer R10 is kept.
  if (regno >= (u32)MAX_BPF_REG) {
    WARN_ON(1);
    verbose(env, "mark_reg_not_init(regs, %u)\n", regno);
    for (u32 i = 0; i < (u32)BPF_REG_10; i++) reg_set_not_init(env, &regs[i]);
    return;
  }
  reg_set_not_init(env, &regs[regno]);
}

void mark_reg_unknown(struct verify_env *env, struct tracked_reg *regs, u32 regno) {
  if (regno >= (u32)MAX_BPF_REG) {
    WARN_ON(1);
    verbose(env, "mark_reg_unknown(regs, %u)\n", regno);
    for (u32 i = 0; i < (u32)BPF_REG_10; i++) reg_set_not_init(env, &regs[i]);
    return;
  }
  reg_set_unknown(env, &regs[regno]);
}

void mark_reg_known_zero(struct verify_env *env, struct tracked_reg *regs, u32 regno) {
  if (regno >= (u32)MAX_BPF_REG) {
    WARN_ON(1);
    verbose(env, "mark_reg_known_zero(regs, %u)\n", regno);
    // This loop runs one further than in the two functions above and also resets R10.
    for (u32 i = 0; i < (u32)MAX_BPF_REG; i++) reg_set_not_init(env, &regs[i]);
    return;
  }
  reg_set_known_zero(&regs[regno]);
}

void init_call_frame(struct verify_env *env, struct call_frame *frame, s32 callsite, u32 frame_num, u32 subprog) {
  frame->call_insn = callsite;
  frame->frame_num = frame_num;
  frame->subprog_num = subprog;
  for (int i = 0; i < MAX_BPF_REG; i++) {
    reg_set_not_init(env, &frame->regs[i]);
    // These three fields are cleared by hand because reg_set_not_init does not touch them.
    frame->regs[i].live = LIVE_NONE;
    frame->regs[i].parent = nullptr;
    frame->regs[i].def32_insn = 0;
  }
  // R10 points at offset zero of this frame's own stack. Its frame_num must be stored after the
  // loop, which has just reset it to 0.
  struct tracked_reg *fp = &frame->regs[BPF_REG_10];
  fp->type = REG_STACK;
  reg_set_known_zero(fp);
  fp->frame_num = frame_num;
}

namespace {
// Growing allocates a zeroed array and carries the old elements over only with keep. Shrinking
// never reallocates: with keep nothing changes, not even count, and without keep count drops and
// the array is freed when it falls to zero. On -ENOMEM array and count stay as they were. As count
// may lie below the real capacity, growing from 2 to 3 allocates anew even if the buffer once held
// 5.
template <typename T> int resize_array(T *&array, s32 &count, s32 new_count, s32 old_count, bool keep) {
  if (new_count > old_count && new_count) {
    u64 bytes = (u64)new_count * sizeof(T);
    if (bytes > 0xffffffffULL) return -ENOMEM;
    T *fresh = (T *)kzalloc((size_t)bytes, GFP_KERNEL);
    if (!fresh) return -ENOMEM;
    if (keep && array && old_count) memcpy(fresh, array, (size_t)old_count * sizeof(T));
    kfree(array);
    array = fresh;
    count = new_count;
    return 0;
  }
  if (keep) return 0;
  count = new_count;
  if (!new_count && old_count) {
    kfree(array);
    array = nullptr;
  }
  return 0;
}
} // namespace

int resize_frame_refs(struct call_frame *frame, s32 count, bool keep) {
  return resize_array(frame->refs, frame->ref_count, count, frame->ref_count, keep);
}

// Works in whole slots and rounds down: a fresh frame asked for 20 bytes gets 2 slots, and
// stack_bytes becomes 16.
int resize_frame_stack(struct call_frame *frame, s32 bytes, bool keep) {
  s32 slots = bytes / BPF_REG_SIZE, old = frame->stack_bytes / BPF_REG_SIZE, count = old;
  int err = resize_array(frame->stack, count, slots, old, keep);
  if (!err) frame->stack_bytes = count * BPF_REG_SIZE;
  return err;
}

// Makes dst a deep copy and reuses its arrays where their counts suffice. dst must be zeroed or
// hold a valid state. After -ENOMEM it is half copied: free_path_state can still release it, but
// its contents mean nothing.
int copy_path_state(struct path_state *dst, const struct path_state *src) {
  if (!dst->jumps || dst->jump_count < src->jump_count) {
    kfree(dst->jumps);
    dst->jumps = nullptr;
    if (src->jump_count) {
      dst->jumps = (struct jump_record *)kcalloc(src->jump_count, sizeof(struct jump_record), GFP_KERNEL);
      if (!dst->jumps) return -ENOMEM;
    }
  }
  if (src->jump_count) memcpy(dst->jumps, src->jumps, src->jump_count * sizeof(struct jump_record));
  dst->jump_count = src->jump_count;
  // Deeper frames must go before top_frame drops, since free_path_state stops at top_frame and
  // would miss them. With dst at 3 and src at 1, frames 2 and 3 are freed.
  for (u32 i = src->top_frame + 1; i <= dst->top_frame && i < (u32)MAX_CALL_FRAMES; i++) {
    free_frame(dst->frame[i]);
    dst->frame[i] = nullptr;
  }
  dst->speculative = src->speculative;
  dst->top_frame = src->top_frame;
  dst->held_lock = src->held_lock;
  dst->branches = src->branches;
  dst->parent = src->parent;
  dst->first_idx = src->first_idx;
  dst->last_idx = src->last_idx;
  for (u32 i = 0; i <= src->top_frame; i++) {
    struct call_frame *d = dst->frame[i];
    const struct call_frame *s = src->frame[i];
    if (!d) {
      d = (struct call_frame *)kzalloc(sizeof(*d), GFP_KERNEL);
      if (!d) return -ENOMEM;
      dst->frame[i] = d;
    }
    // The old contents need not be kept, as the copies below overwrite them.
    int err = resize_frame_refs(d, s->ref_count, false);
    if (!err) err = resize_frame_stack(d, s->stack_bytes, false);
    if (err) return err;
    memcpy(d->regs, s->regs, sizeof(d->regs));
    d->call_insn = s->call_insn;
    d->frame_num = s->frame_num;
    d->subprog_num = s->subprog_num;
    if (s->ref_count) memcpy(d->refs, s->refs, (size_t)s->ref_count * sizeof(struct acquired_ref));
    if (s->stack_bytes) memcpy(d->stack, s->stack, (size_t)(s->stack_bytes / BPF_REG_SIZE) * sizeof(struct stack_slot));
  }
  return 0;
}

void free_path_state(struct path_state *st, bool free_self) {
  if (!st) return;
  for (u32 i = 0; i <= st->top_frame && i < (u32)MAX_CALL_FRAMES; i++) {
    free_frame(st->frame[i]);
    st->frame[i] = nullptr;
  }
  kfree(st->jumps);
  st->jumps = nullptr;
  st->jump_count = 0;
  if (free_self) kfree(st);
}

// Returns the saved copy so that the caller can adjust it; the pending list keeps ownership. On
// failure the whole exploration ends: the list is drained and env->current is null when nullptr
// comes back.
struct path_state *push_branch(struct verify_env *env, s32 insn_idx, s32 prev_idx, bool speculative) {
  auto *elem = (struct pending_branch *)kzalloc(sizeof(struct pending_branch), GFP_KERNEL);
  if (elem) {
    elem->insn_idx = insn_idx;
    elem->from_idx = prev_idx;
    elem->log_mark = env->log.used;
    // The entry is linked before it is filled, so a failed copy or an entry over the limit is
    // released by the drain below along with the rest. The 8193rd pending entry is the first one
    // refused.
    elem->next = env->head;
    env->head = elem;
    env->stack_size++;
    if (!copy_path_state(&elem->st, env->current)) {
      elem->st.speculative |= speculative;
      if (env->stack_size > MAX_PENDING) {
        verbose(env, "The sequence of %d jumps is too complex.\n", env->stack_size);
      } else {
        if (elem->st.parent) elem->st.parent->branches++;
        return &elem->st;
      }
    }
  }
  free_path_state(env->current, true);
  // With no current state pop_branch skips its copy, so the drain needs no memory and ends with
  // -ENOENT on the empty list.
  env->current = nullptr;
  while (!pop_branch(env, nullptr, nullptr, false)) {
  }
  return nullptr;
}

// The copy comes first because it is the step that can fail, and the entry then stays on the list.
// With cut_log the log goes back to the mark taken at the push.
int pop_branch(struct verify_env *env, s32 *prev_idx, s32 *insn_idx, bool cut_log) {
  struct pending_branch *head = env->head;
  if (!head) return -ENOENT;
  if (env->current) {
    int err = copy_path_state(env->current, &head->st);
    if (err) return err;
  }
  if (cut_log) log_cut(&env->log, head->log_mark);
  if (insn_idx) *insn_idx = head->insn_idx;
  if (prev_idx) *prev_idx = head->from_idx;
  env->head = head->next;
  free_path_state(&head->st, false);
  kfree(head);
  env->stack_size--;
  return 0;
}

void log_frame_state(struct verify_env *env, const struct call_frame *frame) {
  if (frame->frame_num) verbose(env, " frame%d:", frame->frame_num);
  for (int i = 0; i < MAX_BPF_REG; i++) {
    const struct tracked_reg *reg = &frame->regs[i];
    enum bpf_reg_type t = reg->type;
    if (t == REG_NOT_INIT) continue;
    verbose(env, " R%d", i);
    print_live(env, reg->live);
    verbose(env, "=%s", t < REG_TYPE_COUNT ? reg_type_name[t] : "?");
    if (t == REG_SCALAR && reg->precise) verbose(env, "P");
    // A constant prints as one signed number with off added in: value 16 with off -8 appears as 8.
    if ((t == REG_SCALAR || t == REG_STACK) && tnum_is_const(reg->b.var_off)) {
      verbose(env, "%lld", (long long)(reg->b.var_off.value + (u64)(s64)reg->off));
      continue;
    }
    const struct reg_bounds *b = &reg->b;
    verbose(env, "(id=%d", reg->id);
    if (may_carry_ref(t)) verbose(env, ",ref_obj_id=%d", reg->ref_obj_id);
    if (t != REG_SCALAR) verbose(env, ",off=%d", reg->off);
    if (is_pkt(t))
      verbose(env, ",r=%d", reg->range);
    else if (is_map_kind(t) && reg->map)
      verbose(env, ",ks=%d,vs=%d", reg->map->key_size, reg->map->value_size);
    if (tnum_is_const(b->var_off)) {
      verbose(env, ",imm=%llx", (unsigned long long)b->var_off.value);
    } else {
      // A bound is printed only where it adds something to those already shown. A scalar known to
      // lie in 0 to 255 gives umax_value=255 and var_off; its signed and 32-bit bounds equal the
      // others and are left out.
      if (b->smin_value != (s64)b->umin_value && b->smin_value != (s64)(1ULL << 63))
        verbose(env, ",smin_value=%lld", (long long)b->smin_value);
      if (b->smax_value != (s64)b->umax_value && b->smax_value != (s64)((1ULL << 63) - 1))
        verbose(env, ",smax_value=%lld", (long long)b->smax_value);
      if (b->umin_value) verbose(env, ",umin_value=%llu", (unsigned long long)b->umin_value);
      if (b->umax_value != ~0ULL) verbose(env, ",umax_value=%llu", (unsigned long long)b->umax_value);
      if (!tnum_is_unknown(b->var_off)) {
        char buf[48];
        tnum_strn(buf, sizeof(buf), b->var_off);
        verbose(env, ",var_off=%s", buf);
      }
      // Each low-half bound is compared with the whole 64-bit bound, and
      // the unsigned ones print as signed numbers.
      if ((s64)b->s32_min_value != b->smin_value && b->s32_min_value != (s32)0x80000000u)
        verbose(env, ",s32_min_value=%d", b->s32_min_value);
      if ((s64)b->s32_max_value != b->smax_value && b->s32_max_value != 0x7fffffff)
        verbose(env, ",s32_max_value=%d", b->s32_max_value);
      if ((u64)b->u32_min_value != b->umin_value && b->u32_min_value)
        verbose(env, ",u32_min_value=%d", (int)b->u32_min_value);
      if ((u64)b->u32_max_value != b->umax_value && b->u32_max_value != ~0u)
        verbose(env, ",u32_max_value=%d", (int)b->u32_max_value);
    }
    verbose(env, ")");
  }
  // Slots count downwards from the frame pointer: slot 0 prints as fp-8 and slot 2 as fp-24. Slots
  // whose bytes are all SLOT_INVALID are skipped.
  for (s32 spi = 0; spi < frame->stack_bytes / BPF_REG_SIZE; spi++) {
    const struct stack_slot *slot = &frame->stack[spi];
    bool used = false;
    for (int k = 0; k < BPF_REG_SIZE; k++) used |= slot->byte_kind[k] != SLOT_INVALID;
    if (!used) continue;
    verbose(env, " fp%d", -8 * (spi + 1));
    print_live(env, slot->spilled.live);
    if (slot->byte_kind[0] == SLOT_SPILL) {
      const struct tracked_reg *reg = &slot->spilled;
      verbose(env, "=%s", reg->type < REG_TYPE_COUNT ? reg_type_name[reg->type] : "?");
      if (reg->type == REG_SCALAR && reg->precise) verbose(env, "P");
      if (reg->type == REG_SCALAR && tnum_is_const(reg->b.var_off))
        verbose(env, "%lld", (long long)(reg->b.var_off.value + (u64)(s64)reg->off));
    } else {
      static const char kind_char[4] = {'?', 'r', 'm', '0'};
      char kinds[BPF_REG_SIZE + 1];
      for (int k = 0; k < BPF_REG_SIZE; k++) kinds[k] = kind_char[slot->byte_kind[k] & 3];
      kinds[BPF_REG_SIZE] = 0;
      verbose(env, "=%s", kinds);
    }
  }
  if (frame->ref_count && frame->refs[0].id) {
    verbose(env, " refs=%d", frame->refs[0].id);
    for (s32 i = 1; i < frame->ref_count; i++)
      if (frame->refs[i].id) verbose(env, ",%d", frame->refs[i].id);
  }
  verbose(env, "\n");
}

// The array grows before an id is drawn, so a failed allocation uses up no id. The result is the
// new id or a negative error.
int acquire_ref(struct verify_env *env, s32 insn_idx) {
  struct call_frame *f = env->current->frame[env->current->top_frame];
  s32 n = f->ref_count;
  int err = resize_frame_refs(f, n + 1, true);
  if (err) return err;
  s32 id = (s32)++env->next_id;
  f->refs[n].id = id;
  f->refs[n].insn_idx = insn_idx;
  return id;
}

// The last entry fills the gap, so order is not kept: releasing 4 from 4, 5, 6 leaves 6, 5. An id
// that is not held gives -EINVAL, also on a frame without references.
int release_ref(struct call_frame *frame, s32 id) {
  s32 last = frame->ref_count - 1;
  for (s32 i = 0; i <= last; i++) {
    if (frame->refs[i].id != id) continue;
    frame->refs[i] = frame->refs[last];
    frame->refs[last] = {};
    frame->ref_count--;
    return 0;
  }
  return -EINVAL;
}
