// The verifier's memory-access rules: alignment, the bounds of map values,
// memory regions, packets and the stack, the stack's slot kinds for spills
// and fills, the leak checks for loaders that may not see addresses, and
// the abstract value a load leaves in its destination.
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"
#include "net/bpf_sock_ctx.h"

namespace {

// The limit on a variable offset, 536870912. mem_region refuses an unsigned maximum at or above
// it, and stack_bounds a signed bound at or beyond it on either side, so adding an s32 offset and
// a size afterwards stays far inside s64.
constexpr s64 VAR_OFF_BOUND = 1LL << 29;
// Writes and helper accesses may reach down to fp-512, while plain reads are held to the bytes the
// frame already tracks.
constexpr s32 STACK_LIMIT = 512;

// The innermost frame holds the registers of the instruction under check. A stack pointer among
// them may still name the stack of an outer frame through frame_num.
struct call_frame *frame_of(struct verify_env *env) { return env->current->frame[env->current->top_frame]; }

// An unlisted code gives -EINVAL, which check_memory_op returns before it checks anything else.
int size_bytes(u8 size_code) {
  switch (size_code) {
  case BPF_B: return 1;
  case BPF_H: return 2;
  case BPF_W: return 4;
  case BPF_DW: return 8;
  default: return -EINVAL;
  }
}

bool is_pointer(const struct tracked_reg *reg) { return reg->type != REG_SCALAR && reg->type != REG_NOT_INIT; }

bool is_spillable(enum bpf_reg_type t) { return t != REG_SCALAR && t != REG_NOT_INIT && t != REG_TP_BUFFER; }

// Storing such a value makes SLOT_ZERO bytes, which a later load can read back as the constant 0.
bool is_const_zero(const struct tracked_reg *reg) {
  return reg->type == REG_SCALAR && tnum_is_const(reg->b.var_off) && reg->b.var_off.value == 0;
}

const char *align_name(enum bpf_reg_type t) {
  switch (t) {
  case REG_CTX: return "context ";
  case REG_MAP_VALUE: return "value ";
  case REG_STACK: return "stack ";
  case REG_FLOW_KEYS: return "flow keys ";
  case REG_SOCK: return "sock ";
  case REG_SOCK_COMMON: return "sock_common ";
  case REG_TCP_SOCK: return "tcp_sock ";
  case REG_XDP_SOCK: return "xdp_sock ";
  default: return "";
  }
}

// The tracked number plus a constant has no bit, known or unknown, below
// the access size.
bool aligned_to(struct tnum t, s64 add, int size) {
  // A bit set in value is known to be 1 and a bit set in mask is unknown, so either one below the
  // size means the address may be misaligned. For size 4 the tested bits are 3: a known sum of 6
  // fails on bit 1, and 8 passes. The size must be a power of two.
  struct tnum sum = tnum_add(t, tnum_constant((u64)add));
  return !((sum.value | sum.mask) & (u64)(size - 1));
}

int verify_ptr_alignment(struct verify_env *env, const struct tracked_reg *reg, s32 off, int size, bool strict_once) {
  bool strict = env->align_strict || strict_once;
  char tn[48];
  if (reg->type == REG_PKT || reg->type == REG_PKT_META) {
    if (!strict || size == 1) return 0;
    // Packet offsets are tested with 2 added, so the accepted ones lie 2 short of a multiple of
    // the size. For a 4-byte access a fixed offset of 14 passes as 16, while 12 fails as 14.
    if (!aligned_to(reg->b.var_off, 2 + (s64)reg->off + off, size)) {
      tnum_strn(tn, sizeof(tn), reg->b.var_off);
      verbose(env, "misaligned packet access off %d+%s+%d+%d size %d\n", 2, tn, reg->off, off, size);
      return -EACCES;
    }
    return 0;
  }
  // The stack is always checked strictly.
  if (reg->type == REG_STACK) strict = true;
  if (!strict || size == 1) return 0;
  if (!aligned_to(reg->b.var_off, (s64)reg->off + off, size)) {
    tnum_strn(tn, sizeof(tn), reg->b.var_off);
    verbose(env, "misaligned %saccess off %s+%d+%d size %d\n", align_name(reg->type), tn, reg->off, off, size);
    return -EACCES;
  }
  return 0;
}

int mem_bounds(struct verify_env *env, u32 regno, s64 off, int size, u64 limit, bool zero_ok) {
  const struct tracked_reg *reg = &frame_of(env)->regs[regno];
  // Testing off >= 0 first makes the casts to u64 exact, so the sum cannot wrap around below
  // limit. With a limit of 16, off 8 and size 8 pass as 16 <= 16, while off 12 and size 8 fail as
  // 20.
  if ((size > 0 || (zero_ok && size == 0)) && off >= 0 && (u64)off + (u64)size <= limit) return 0;
  switch (reg->type) {
  case REG_MAP_VALUE:
    verbose(env, "invalid access to map value, value_size=%d off=%d size=%d\n", (int)limit, (int)off, size);
    break;
  case REG_PKT: case REG_PKT_META: case REG_PKT_END:
    verbose(env, "invalid access to packet, off=%d size=%d, R%d(id=%d,off=%d,r=%d)\n", (int)off, size, regno, reg->id,
            reg->off, reg->range);
    break;
  default:
    verbose(env, "invalid access to memory, mem_size=%u off=%d size=%d\n", (u32)limit, (int)off, size);
  }
  return -EACCES;
}

// Proves a variable access by testing both ends of its range with mem_bounds, so that everything
// between them fits too. For a register of 0 to 7 with off 4, size 4 and limit 16, the two
// accesses end at 8 and 15, and both pass.
int mem_region(struct verify_env *env, u32 regno, s32 off, int size, u64 limit, bool zero_ok) {
  struct call_frame *f = frame_of(env);
  const struct tracked_reg *reg = &f->regs[regno];
  if (env->log.level & (LOG_LEVEL_INSNS | LOG_LEVEL_STATE)) log_frame_state(env, f);
  s64 smin = reg->b.smin_value;
  // A negative minimum passes this test only if the constant offset lifts the sum to 0 or more, as
  // -4 with off 8 does. The smallest s64 is refused before the addition, which could overflow, and
  // so is a sum that does not fit in s32.
  if (smin < 0 && (smin == (s64)(1ULL << 63) || smin + off != (s64)(s32)(smin + off) || smin + off < 0)) {
    verbose(env, "R%d min value is negative, either use unsigned index or do a if (index >=0) check.\n", regno);
    return -EACCES;
  }
  int err = mem_bounds(env, regno, smin + off, size, limit, zero_ok);
  if (err) {
    verbose(env, "R%d min value is outside of the allowed memory range\n", regno);
    return err;
  }
  // This must come before the cast below: an unsigned maximum above the s64 range would turn
  // negative there and no longer stand for the highest address.
  if (reg->b.umax_value >= (u64)VAR_OFF_BOUND) {
    verbose(env, "R%d unbounded memory access, make sure to bounds check any such access\n", regno);
    return -EACCES;
  }
  err = mem_bounds(env, regno, (s64)reg->b.umax_value + off, size, limit, zero_ok);
  if (err) verbose(env, "R%d max value is outside of the allowed memory range\n", regno);
  return err;
}

int map_value_check(struct verify_env *env, u32 regno, s32 off, int size, bool zero_ok) {
  const struct tracked_reg *reg = &frame_of(env)->regs[regno];
  const struct bpf_map *map = reg->map;
  int err = mem_region(env, regno, off, size, map->value_size, zero_ok);
  if (err) return err;
  if (map->spin_lock_off >= 0) {
    s64 lock = map->spin_lock_off;
    // Two ranges overlap when each starts before the other ends; the lock takes 4 bytes. With the
    // lock at 8, a 4-byte access at 4 ends at 8 and passes, while a 2-byte access at 10 fails,
    // since 10 < 12 and 8 < 12. mem_region has already kept umax_value small enough for the cast.
    if (reg->b.smin_value + off < lock + 4 && lock < (s64)reg->b.umax_value + off + size) {
      verbose(env, "bpf_spin_lock cannot be accessed directly by load/store\n");
      return -EACCES;
    }
  }
  return 0;
}

// Judges only the direction of the access; off and size serve the message. A caller must also run
// map_value_check, which judges the range.
int map_kind_check(struct verify_env *env, u32 regno, s32 off, int size, int kind) {
  const struct bpf_map *map = frame_of(env)->regs[regno].map;
  if (kind == ACCESS_WRITE && (map->map_flags & MAP_F_PROG_READ_ONLY)) {
    verbose(env, "write into map forbidden, value_size=%d off=%d size=%d\n", map->value_size, off, size);
    return -EACCES;
  }
  if (kind == ACCESS_READ && (map->map_flags & MAP_F_PROG_WRITE_ONLY)) {
    verbose(env, "read from map forbidden, value_size=%d off=%d size=%d\n", map->value_size, off, size);
    return -EACCES;
  }
  return 0;
}

// Only the constant offset is set against range; of the variable part just the sign is tested.
// With a range of 14, a 2-byte access at 12 ends at 14 and passes, and a 4-byte one fails.
int packet_check(struct verify_env *env, u32 regno, s32 off, int size, bool zero_ok) {
  const struct tracked_reg *reg = &frame_of(env)->regs[regno];
  if (reg->b.smin_value < 0) {
    verbose(env, "R%d min value is negative, either use unsigned index or do a if (index >=0) check.\n", regno);
    return -EACCES;
  }
  // A negative range has to be caught before the cast to u64, which would turn it into a huge
  // limit that nearly any access would meet.
  int err = reg->range < 0 ? -EINVAL : mem_bounds(env, regno, off, size, (u64)reg->range, zero_ok);
  if (err) verbose(env, "R%d offset is outside of the packet\n", regno);
  return err;
}

// A proved access raises its buffer's high-water mark (high, when the
// buffer kind keeps one), which the attachment checks against the buffer
// it hands the program.
int buffer_check(struct verify_env *env, u32 regno, s32 off, int size, const char *what, u32 *high) {
  const struct tracked_reg *reg = &frame_of(env)->regs[regno];
  if (off < 0) {
    verbose(env, "R%d invalid %s buffer access: off=%d, size=%d\n", regno, what, off, size);
    return -EACCES;
  }
  // The variable part must be exactly 0, because the mark below records a single end offset and
  // could not stand for a span of possible ones.
  if (!tnum_is_const(reg->b.var_off) || reg->b.var_off.value) {
    char tn[48];
    tnum_strn(tn, sizeof(tn), reg->b.var_off);
    verbose(env, "R%d invalid variable buffer offset: off=%d, var_off=%s\n", regno, off, tn);
    return -EACCES;
  }
  // off is at least 0 here. An access of 8 bytes at 16 raises the mark to 24, and a later one that
  // ends at 8 leaves it there.
  if (high) *high = max(*high, (u32)(off + size));
  return 0;
}

// The stack's byte kinds are indexed from the slot's lowest address: the
// byte at fp-1 is the last byte of slot 0.
u8 &byte_kind_at(struct call_frame *f, s32 slot) { return f->stack[slot / BPF_REG_SIZE].byte_kind[slot % BPF_REG_SIZE]; }

// The caller has already added reg->off into off. Stack offsets count down from the frame pointer,
// so a legal byte is negative; the callers rely on that when they turn a byte b into the index -b
// - 1.
int stack_bounds(struct verify_env *env, const struct call_frame *f, const struct tracked_reg *reg, s32 off, int size,
                 int kind, bool helper) {
  const char *infix = helper ? " indirect access to" : kind == ACCESS_READ ? " read from" : " write to";
  s64 lo, hi;
  if (tnum_is_const(reg->b.var_off)) {
    lo = (s64)reg->b.var_off.value + off;
    // hi is the last byte touched, not one past it: lo -8 with size 8 gives -1, the highest legal
    // byte. A size of 0 tests the start alone.
    hi = size > 0 ? lo + size - 1 : lo;
  } else {
    // Limiting the variable part first keeps the sums below from overflowing.
    if (reg->b.smax_value >= VAR_OFF_BOUND || reg->b.smin_value <= -VAR_OFF_BOUND) {
      verbose(env, "invalid unbounded variable-offset%s stack R%d\n", infix, (int)(reg - frame_of(env)->regs));
      return -EACCES;
    }
    lo = reg->b.smin_value + off;
    hi = reg->b.smax_value + off + size - 1;
  }
  // Below stack_bytes the frame has no record of what the stack holds, so a read stops there. A
  // write may go lower, as the writers grow the frame afterwards. With stack_bytes 16, a read at
  // -24 fails and a write there is accepted.
  s64 limit = (kind == ACCESS_WRITE || helper) ? -STACK_LIMIT : -(s64)f->stack_bytes;
  if (lo <= -1 && hi <= -1 && lo >= limit && hi >= limit) return 0;
  u32 regno = (u32)(reg - frame_of(env)->regs);
  if (tnum_is_const(reg->b.var_off)) {
    verbose(env, "invalid%s stack R%d off=%d size=%d\n", infix, regno, (int)lo, size);
  } else {
    char tn[48];
    tnum_strn(tn, sizeof(tn), reg->b.var_off);
    verbose(env, "invalid variable-offset%s stack R%d var_off=%s size=%d\n", infix, regno, tn, size);
  }
  return -EACCES;
}

// The depth belongs to the function whose frame the pointer names: a callee
// writing through its caller's stack pointer deepens the caller's frame.
void raise_stack_depth(struct verify_env *env, const struct call_frame *f, s64 lowest) {
  struct subprog_desc *sp = &env->subprogs[f->subprog_num];
  // stack_bounds has held lowest between -512 and -1 before either caller gets here, so the
  // negated value is positive and fits in u16.
  if (-lowest > sp->stack_depth) sp->stack_depth = (u16)-lowest;
}

int grow_stack(struct call_frame *f, s64 lowest) {
  // Rounds up to whole slots: lowest -12 gives 19 / 8 * 8 = 16 bytes. A frame is never shrunk
  // here, and the writers call this before they index f->stack, since the slot may not exist until
  // then.
  s32 bytes = (s32)(((-lowest) + BPF_REG_SIZE - 1) / BPF_REG_SIZE * BPF_REG_SIZE);
  if (bytes <= f->stack_bytes) return 0;
  return resize_frame_stack(f, bytes, true);
}

// A store at a known offset ends in one of two ways: the slot keeps a copy of the whole register,
// which an 8-byte load can restore, or the bytes written become zeros or plain data. A negative
// value_regno leaves value null, and the store then counts as plain data.
int stack_write_fixed(struct verify_env *env, struct call_frame *f, s32 off, int size, int value_regno, s32 insn_idx,
                      bool via_fp) {
  // off -16 gives slot 15, so spi 1 and byte index 7; an 8-byte store then covers indexes 7 down
  // to 0 as i rises.
  s32 slot = -off - 1, spi = slot / BPF_REG_SIZE;
  int err = grow_stack(f, off);
  if (err) return err;
  struct stack_slot *st = &f->stack[spi];
  struct tracked_reg *value = value_regno >= 0 ? &frame_of(env)->regs[value_regno] : nullptr;
  // byte_kind[0] stands for the whole slot because a spill marks all eight bytes at once.
  // Replacing only part of a pointer would leave some of its bytes behind as readable data, so
  // such a loader must overwrite the full slot.
  if (!env->may_leak_pointers && st->byte_kind[0] == SLOT_SPILL && size != BPF_REG_SIZE) {
    verbose(env, "attempt to corrupt spilled pointer on stack\n");
    return -EACCES;
  }
  if (!env->skip_spectre_v4) {
    bool barrier = value && is_spillable(value->type);
    for (int i = 0; i < size && !barrier; i++) barrier = st->byte_kind[(slot - i) % BPF_REG_SIZE] == SLOT_INVALID;
    if (barrier) env->insn_meta[insn_idx].spill_barrier = true;
  }
  // An unknown number is described just as well by SLOT_MISC, and a zero by SLOT_ZERO, so neither
  // needs a copy of the register. Without has_bpf_cap, a number of any kind takes the plain-data
  // branch.
  bool bounded_scalar = value && value->type == REG_SCALAR && !tnum_is_unknown(value->b.var_off) &&
                        !is_const_zero(value);
  if (value && size == BPF_REG_SIZE && bounded_scalar && env->has_bpf_cap) {
    // The precision walk follows spills through the frame pointer itself;
    // a slot named through another register is made precise now.
    if (!via_fp && (err = backtrack_precision(env, (u32)value_regno))) return err;
  } else if (value && is_spillable(value->type)) {
    // Only an 8-byte store keeps a whole pointer, and only a whole pointer can be restored by
    // stack_read.
    if (size != BPF_REG_SIZE) {
      verbose_linfo(env, (u32)insn_idx, "; ");
      verbose(env, "invalid size of register spill\n");
      return -EACCES;
    }
    // A callee's frame ends before its caller's, so a pointer into it would outlive what it points
    // to. The test does not look at which frame value names.
    if (value->type == REG_STACK && f != frame_of(env)) {
      verbose(env, "cannot spill pointers to stack into stack frame of the caller\n");
      return -EINVAL;
    }
  } else {
    // Plain data ends a spill. The copy is dropped and all eight bytes lose SLOT_SPILL, those
    // outside this store too, so that none claims a spill with no register behind it.
    st->spilled.type = REG_NOT_INIT;
    if (st->byte_kind[0] == SLOT_SPILL)
      for (int i = 0; i < BPF_REG_SIZE; i++) st->byte_kind[i] = SLOT_MISC;
    // After a 4-byte store the other four bytes may still come from the parent state. Setting
    // LIVE_WRITTEN then would make record_read stop here and hide a read of those bytes from the
    // parent.
    if (size == BPF_REG_SIZE) st->spilled.live |= LIVE_WRITTEN;
    u8 kind = SLOT_MISC;
    if (value && is_const_zero(value)) {
      // SLOT_ZERO holds only for this exact value, so the register must become precise. Otherwise
      // a path with another number could be pruned against a state whose later reads relied on 0.
      if ((err = backtrack_precision(env, (u32)value_regno))) return err;
      kind = SLOT_ZERO;
    }
    for (int i = 0; i < size; i++) st->byte_kind[(slot - i) % BPF_REG_SIZE] = kind;
    return 0;
  }
  st->spilled = *value;
  // Later fills read this copy, not what the slot held before, so record_read must stop at this
  // slot.
  st->spilled.live |= LIVE_WRITTEN;
  for (int i = 0; i < BPF_REG_SIZE; i++) st->byte_kind[i] = SLOT_SPILL;
  return 0;
}

// The store lands on one unknown place in the range, so no byte is sure to be overwritten. Each
// byte takes a kind that is true whether it was hit or not, and no slot gets LIVE_WRITTEN.
int stack_write_var(struct verify_env *env, struct call_frame *f, const struct tracked_reg *ptr, s32 off, int size,
                    int value_regno, s32 insn_idx) {
  // hi is one past the last byte, unlike in stack_bounds. A pointer of -16 to -9 with off 0 and
  // size 1 gives lo -16 and hi -8, so the loop visits -16 to -9. Growing down to lo is enough for
  // every slot it indexes.
  s64 lo = ptr->b.smin_value + off, hi = ptr->b.smax_value + off + size;
  int err = grow_stack(f, lo);
  if (err) return err;
  struct tracked_reg *value = value_regno >= 0 ? &frame_of(env)->regs[value_regno] : nullptr;
  bool zero_value = value && is_const_zero(value), kept_zero = false;
  for (s64 b = lo; b < hi; b++) {
    s32 slot = (s32)(-b - 1);
    struct stack_slot *st = &f->stack[slot / BPF_REG_SIZE];
    u8 &k = st->byte_kind[slot % BPF_REG_SIZE];
    // The spilled value may survive the store, yet its bytes would become plain data that a load
    // can copy into a number. That would show an address to a loader that may not see it.
    if (!env->may_leak_pointers && k == SLOT_SPILL) {
      verbose(env, "spilled ptr in range of var-offset stack write; insn %d, ptr off: %d", insn_idx, (int)b);
      return -EINVAL;
    }
    st->spilled.type = REG_NOT_INIT;
    // A zero byte stays zero whether or not a zero lands on it. Any other pair of old and new
    // content can only be called SLOT_MISC.
    if (k == SLOT_ZERO && zero_value) {
      kept_zero = true;
      continue;
    }
    // The store may miss this byte, so calling it data would let a later load see whatever the
    // stack held before.
    if (k == SLOT_INVALID && !env->may_read_uninit_stack) {
      verbose(env, "uninit stack in range of var-offset write prohibited for !root; insn %d, off: %d", insn_idx, (int)b);
      return -EINVAL;
    }
    k = SLOT_MISC;
  }
  // The zeros that were kept are true only because the stored value is 0, so the register it came
  // from must be precise.
  if (kept_zero) return backtrack_precision(env, (u32)value_regno);
  return 0;
}

// The destination of a read of plain bytes: the constant 0 when all of
// them are known zero, else an unknown scalar.
void set_read_result(struct verify_env *env, int dst, bool all_zero) {
  if (dst < 0) return;
  struct tracked_reg *regs = frame_of(env)->regs;
  if (all_zero) {
    mark_reg_known_zero(env, regs, (u32)dst);
    regs[dst].type = REG_SCALAR;
    // The precision walk drops a slot that holds no spilled number when it reaches a parent state,
    // so the zero is marked precise now and not left for a later walk.
    regs[dst].precise = true;
  } else {
    mark_reg_unknown(env, regs, (u32)dst);
  }
  regs[dst].live |= LIVE_WRITTEN;
}

// A variable offset is proved byte by byte over the full range it can reach; a fixed one works on
// a single slot and can restore a spilled register. A negative dst means that no register receives
// the value, so the bytes are checked and nothing is loaded.
int stack_read(struct verify_env *env, struct call_frame *f, const struct tracked_reg *ptr, s32 off, int size, int dst) {
  u32 ptr_regno = (u32)(ptr - frame_of(env)->regs);
  char tn[48];
  if (!tnum_is_const(ptr->b.var_off)) {
    tnum_strn(tn, sizeof(tn), ptr->b.var_off);
    if (dst < 0) {
      verbose(env, "variable offset stack pointer cannot be passed into helper function; var_off=%s off=%d size=%d\n",
              tn, off, size);
      return -EACCES;
    }
    if (!env->skip_spectre_v1) {
      verbose(env, "R%d variable offset stack access prohibited for !root, var_off=%s\n", ptr_regno, tn);
      return -EACCES;
    }
    bool all_zero = true;
    // Any of these bytes may be the one that is read, so all of them must be readable, and the
    // result is 0 only if all of them are zero.
    for (s64 b = ptr->b.smin_value + off; b < ptr->b.smax_value + off + size; b++) {
      s32 slot = (s32)(-b - 1);
      u8 k = byte_kind_at(f, slot);
      // A spilled register is read here as loose bytes and ends up as an unknown number. That is
      // harmless for a spilled number but turns a pointer into visible data, hence the second
      // condition.
      bool spill_ok = k == SLOT_SPILL && (f->stack[slot / BPF_REG_SIZE].spilled.type == REG_SCALAR || env->may_leak_pointers);
      if (k != SLOT_MISC && k != SLOT_ZERO && !spill_ok) {
        verbose(env, "invalid read from stack R%d var_off %s+%d size %d\n", ptr_regno, tn, (int)(b - ptr->b.smin_value - off), size);
        return -EACCES;
      }
      if (k != SLOT_ZERO) all_zero = false;
      // Liveness is kept per slot, so reading one byte marks the whole slot as read.
      struct tracked_reg *rec = &f->stack[slot / BPF_REG_SIZE].spilled;
      if (int err = record_read(env, rec, rec->parent, LIVE_READ64)) return err;
    }
    set_read_result(env, dst, all_zero);
    return 0;
  }
  off += (s32)ptr->b.var_off.value;
  s32 slot = -off - 1;
  struct stack_slot *st = &f->stack[slot / BPF_REG_SIZE];
  struct tracked_reg *regs = frame_of(env)->regs;
  if (st->byte_kind[0] == SLOT_SPILL) {
    // A narrow load from a spilled number loses its bounds and gives an unknown number, which
    // check_memory_op then cuts to the size. A pointer cannot be loaded in part, whoever the
    // loader is.
    if (size != BPF_REG_SIZE) {
      if (st->spilled.type != REG_SCALAR) {
        verbose_linfo(env, (u32)env->insn_idx, "; ");
        verbose(env, "invalid size of register fill\n");
        return -EACCES;
      }
      if (dst >= 0) {
        mark_reg_unknown(env, regs, (u32)dst);
        regs[dst].live |= LIVE_WRITTEN;
      }
    } else {
      // A variable-offset store may have turned some bytes of the slot into data while byte 0
      // still says SLOT_SPILL, so all eight are tested before the copy is used.
      for (int i = 1; i < BPF_REG_SIZE; i++) {
        if (st->byte_kind[i] != SLOT_SPILL) {
          verbose(env, "corrupted spill memory\n");
          return -EACCES;
        }
      }
      if (dst >= 0) {
        regs[dst] = st->spilled;
        // With no destination register nothing tracks the pointer any further, so a loader that
        // may not see addresses is refused.
        regs[dst].live |= LIVE_WRITTEN;
      } else if (is_pointer(&st->spilled) && !env->may_leak_pointers) {
        verbose(env, "leaking pointer from stack off %d\n", off);
        return -EACCES;
      }
    }
    return record_read(env, &st->spilled, st->spilled.parent, LIVE_READ64);
  }
  bool all_zero = true;
  for (int i = 0; i < size; i++) {
    // A slot may be partly written, so only the bytes in this access count. After a 4-byte store
    // at -8, a load of those four bytes passes, and one of all eight meets SLOT_INVALID and fails.
    u8 k = st->byte_kind[(slot - i) % BPF_REG_SIZE];
    if (k == SLOT_MISC) {
      all_zero = false;
    } else if (k != SLOT_ZERO) {
      verbose(env, "invalid read from stack off %d+%d size %d\n", off, i, size);
      return -EACCES;
    }
  }
  if (int err = record_read(env, &st->spilled, st->spilled.parent, LIVE_READ64)) return err;
  set_read_result(env, dst, all_zero);
  return 0;
}

// The field of the context must be named by the instruction's own offset alone, because
// ctx_access_ok judges a constant offset from the start of the context. The register must
// therefore still hold the unmodified pointer.
int check_ctx_pointer(struct verify_env *env, const struct tracked_reg *reg, u32 regno) {
  if (reg->off) {
    verbose(env, "dereference of modified ctx ptr R%d off=%d disallowed\n", regno, reg->off);
    return -EACCES;
  }
  if (!tnum_is_const(reg->b.var_off) || reg->b.var_off.value) {
    char tn[48];
    tnum_strn(tn, sizeof(tn), reg->b.var_off);
    verbose(env, "variable ctx access var_off=%s disallowed\n", tn);
    return -EACCES;
  }
  return 0;
}

// A read of fewer than 8 bytes leaves only the low bytes' values.
void narrow_to_size(struct tracked_reg *reg, int size) {
  // The size must be below 8, since shifting a 64-bit value by 64 is undefined. check_memory_op
  // tests this before the call.
  u64 mask = (1ULL << (size * 8)) - 1;
  reg->b.var_off = tnum_truncate(reg->b.var_off, (u8)size);
  // The bounds survive the cut only if both ends share the same high bits. For size 1, 0x110 to
  // 0x120 becomes 0x10 to 0x20, but 0x1f0 to 0x210 wraps in the low byte and has to become 0 to
  // 255.
  if ((reg->b.umin_value & ~mask) == (reg->b.umax_value & ~mask)) {
    reg->b.umin_value &= mask;
    reg->b.umax_value &= mask;
  } else {
    reg->b.umin_value = 0;
    reg->b.umax_value = mask;
  }
  // The value now fits in 32 bits at most, so it cannot be negative as an s64 and the signed
  // bounds equal the unsigned ones.
  reg->b.smin_value = (s64)reg->b.umin_value;
  reg->b.smax_value = (s64)reg->b.umax_value;
  if (size < 4) bounds_64_to_32(&reg->b);
  else {
    reg->b.u32_min_value = (u32)reg->b.umin_value;
    reg->b.u32_max_value = (u32)reg->b.umax_value;
    reg->b.s32_min_value = (s32)reg->b.u32_min_value;
    reg->b.s32_max_value = (s32)reg->b.u32_max_value;
    // An unsigned range that crosses 0x80000000 turns around when read as s32: 0x7fffffff to
    // 0x80000001 gives a minimum above the maximum. The full s32 range is the narrowest this code
    // claims then.
    if (reg->b.s32_min_value > reg->b.s32_max_value) {
      reg->b.s32_min_value = (s32)0x80000000;
      reg->b.s32_max_value = 0x7fffffff;
    }
  }
}

// A map that programs may only read, frozen and with no write command in
// flight, holds values the verifier may read as constants.
bool frozen_constant(const struct tracked_reg *reg) {
  const struct bpf_map *map = reg->map;
  // The offset must be constant as well, so that there is one address to read, and the map type
  // must offer map_direct_value_addr to reach it.
  return (map->map_flags & MAP_F_PROG_READ_ONLY) && map->frozen && !bpf_map_has_writers(map) &&
         tnum_is_const(reg->b.var_off) && map->ops->map_direct_value_addr;
}

int read_frozen_value(const struct tracked_reg *reg, s32 off, int size, u64 *value) {
  u64 addr = 0;
  u32 at = (u32)off + (u32)reg->b.var_off.value;
  int err = reg->map->ops->map_direct_value_addr(reg->map, &addr, at);
  if (err) return err;
  const u8 *p = (const u8 *)(unsigned long)addr + at;
  *value = 0;
  // Joins the bytes from the highest address down, as a little-endian load would: 0x34 then 0x12
  // gives 0x1234. Only size bytes go in and the rest stay 0, so the result needs no narrowing.
  for (int i = size - 1; i >= 0; i--) *value = (*value << 8) | p[i];
  return 0;
}

bool leaks(struct verify_env *env, int kind, int value_regno) {
  // A store with no source register has no address to give away.
  return kind == ACCESS_WRITE && value_regno >= 0 && is_pointer(&frame_of(env)->regs[value_regno]) &&
         !env->may_leak_pointers;
}

} // namespace

int check_map_value_access(struct verify_env *env, u32 regno, s32 off, int size, bool zero_ok) {
  return map_value_check(env, regno, off, size, zero_ok);
}

int check_ctx_reg(struct verify_env *env, u32 regno) {
  return check_ctx_pointer(env, &frame_of(env)->regs[regno], regno);
}

// Returns 0 when the access is allowed and its effect has been applied: a load has set its
// destination register, a stack store its slots. Each pointer type has its own case, and a type
// without one is refused. A negative value_regno means that no register is loaded or stored.
int check_memory_op(struct verify_env *env, s32 insn_idx, u32 regno, s32 off, u8 size_code, int kind,
                    int value_regno, bool strict_once) {
  struct tracked_reg *regs = frame_of(env)->regs;
  struct tracked_reg *reg = &regs[regno];
  int size = size_bytes(size_code);
  if (size < 0) return size;
  int err = verify_ptr_alignment(env, reg, off, size, strict_once);
  if (err) return err;
  // verify_ptr_alignment adds reg->off itself, so it is folded in only after that call; the checks
  // below take the sum.
  off += reg->off;
  // The common result of a load is an unknown number. Cases that know more either return early or
  // clear this flag.
  bool unknown_result = kind == ACCESS_READ && value_regno >= 0;
  switch (reg->type) {
  case REG_MAP_VALUE:
    if (leaks(env, kind, value_regno)) {
      verbose(env, "R%d leaks addr into map\n", value_regno);
      return -EACCES;
    }
    if ((err = map_kind_check(env, regno, off, size, kind))) return err;
    if ((err = map_value_check(env, regno, off, size, false))) return err;
    // This has to follow map_value_check, because read_frozen_value really reads the map's memory
    // at this offset.
    if (unknown_result && frozen_constant(reg)) {
      u64 value = 0;
      if ((err = read_frozen_value(reg, off, size, &value))) return err;
      mark_reg_unknown(env, regs, (u32)value_regno);
      set_reg_const(&regs[value_regno], value);
      return 0;
    }
    break;
  case REG_MEM:
    if (leaks(env, kind, value_regno)) {
      verbose(env, "R%d leaks addr into mem\n", value_regno);
      return -EACCES;
    }
    if ((err = mem_region(env, regno, off, size, reg->mem_size, false))) return err;
    break;
  case REG_CTX:
    if (leaks(env, kind, value_regno)) {
      verbose(env, "R%d leaks addr into ctx\n", value_regno);
      return -EACCES;
    }
    if ((err = check_ctx_pointer(env, reg, regno))) return err;
    {
      // Starts out as a plain number; ctx_access_ok can change reg_type to say that the field
      // holds a pointer.
      struct ctx_access_info info = {REG_SCALAR, 0, &env->log};
      if (!env->ops || !env->ops->ctx_access_ok || !env->ops->ctx_access_ok(off, size, kind, env->prog, &info)) {
        verbose(env, "invalid bpf_context access off=%d size=%d\n", off, size);
        verbose_linfo(env, (u32)insn_idx, "; ");
        return -EACCES;
      }
      env->insn_meta[insn_idx].ctx_load_size = info.ctx_field_size;
      if (kind == ACCESS_READ && value_regno >= 0 && info.reg_type != REG_SCALAR) {
        // The pointer starts with a known offset of 0, and its type is set on top of that.
        // Returning here keeps mark_reg_unknown below from wiping it out.
        mark_reg_known_zero(env, regs, (u32)value_regno);
        regs[value_regno].type = info.reg_type;
        // 0 says that no 32-bit instruction set this register, so propagate_reg_read will ask for
        // no zero extension on its account.
        regs[value_regno].def32_insn = 0;
        // A pointer that may be null gets a fresh id, so that a null test on one copy can settle
        // all copies that share it. Incrementing first keeps 0 free to mean no id.
        if (info.reg_type == REG_MAP_VALUE_OR_NULL || info.reg_type == REG_SOCK_OR_NULL ||
            info.reg_type == REG_SOCK_COMMON_OR_NULL || info.reg_type == REG_TCP_SOCK_OR_NULL ||
            info.reg_type == REG_BTF_ID_OR_NULL || info.reg_type == REG_MEM_OR_NULL ||
            info.reg_type == REG_RDONLY_BUF_OR_NULL || info.reg_type == REG_RDWR_BUF_OR_NULL)
          regs[value_regno].id = ++env->next_id;
        return 0;
      }
    }
    break;
  case REG_STACK: {
    // The pointer may name a caller's frame.
    struct call_frame *f = reg->frame_num < (u32)MAX_CALL_FRAMES ? env->current->frame[reg->frame_num] : nullptr;
    if (!f) {
      verbose(env, "verifier bug. Stack pointer of frame %u\n", reg->frame_num);
      return -EFAULT;
    }
    if ((err = stack_bounds(env, f, reg, off, size, kind, false))) return err;
    // The lowest byte the access can reach, so that the recorded depth covers the worst case of a
    // variable offset.
    s64 lowest = tnum_is_const(reg->b.var_off) ? (s64)reg->b.var_off.value + off : reg->b.smin_value + off;
    raise_stack_depth(env, f, lowest);
    if (kind == ACCESS_WRITE) {
      // Both writers get reg->off inside off. The fixed one also needs the constant part of
      // var_off added; the variable one adds the register's bounds itself.
      if (tnum_is_const(reg->b.var_off))
        return stack_write_fixed(env, f, off + (s32)reg->b.var_off.value, size, value_regno, insn_idx,
                                 regno == BPF_REG_10);
      return stack_write_var(env, f, reg, off, size, value_regno, insn_idx);
    }
    if ((err = stack_read(env, f, reg, off, size, value_regno))) return err;
    // stack_read has already set the destination, perhaps to a restored pointer or a known zero,
    // and marking it unknown at the end would lose that.
    unknown_result = false;
    break;
  }
  case REG_PKT:
  case REG_PKT_META:
    if (kind == ACCESS_WRITE && !may_access_packet(env, nullptr, true)) {
      verbose(env, "cannot write into packet\n");
      return -EACCES;
    }
    if (leaks(env, kind, value_regno)) {
      verbose(env, "R%d leaks addr into packet\n", value_regno);
      return -EACCES;
    }
    if ((err = packet_check(env, regno, off, size, false))) return err;
    break;
  case REG_FLOW_KEYS:
    if (leaks(env, kind, value_regno)) {
      verbose(env, "R%d leaks addr into flow keys\n", value_regno);
      return -EACCES;
    }
    if (off < 0 || off + size > 56) {
      verbose(env, "invalid access to flow keys off=%d size=%d\n", off, size);
      return -EACCES;
    }
    break;
  case REG_SOCK:
  case REG_SOCK_COMMON:
  case REG_TCP_SOCK:
  case REG_XDP_SOCK:
    if (kind == ACCESS_WRITE) {
      verbose(env, "R%d cannot write into %s\n", regno, reg_type_name[reg->type]);
      return -EACCES;
    }
    if (reg->b.smin_value < 0) {
      verbose(env, "R%d min value is negative, either use unsigned index or do a if (index >=0) check.\n", regno);
      return -EACCES;
    }
    {
      struct ctx_access_info info = {REG_SCALAR, 0, &env->log};
      // Each socket type has its own rules for offset and size. The last arm is the XDP socket, as
      // the case labels admit just these four.
      bool ok = reg->type == REG_SOCK          ? bpf_sock_view_check(off, size, kind, &info)
                : reg->type == REG_SOCK_COMMON ? bpf_sock_common_view_check(off, size, kind, &info)
                : reg->type == REG_TCP_SOCK    ? bpf_tcp_view_check(off, size, kind, &info)
                                               : bpf_xdp_sock_view_check(off, size, kind, &info);
      if (!ok) {
        verbose(env, "R%d invalid %s access off=%d size=%d\n", regno, reg_type_name[reg->type], off, size);
        return -EACCES;
      }
      env->insn_meta[insn_idx].ctx_load_size = info.ctx_field_size;
    }
    break;
  case REG_TP_BUFFER:
    if ((err = buffer_check(env, regno, off, size, "tracepoint", nullptr))) return err;
    break;
  case REG_MAP_PTR:
    verbose(env, "map_ptr access not supported without CONFIG_DEBUG_INFO_BTF\n");
    return -ENOTSUPP;
  case REG_RDONLY_BUF:
    if (kind == ACCESS_WRITE) {
      verbose(env, "R%d cannot write into %s\n", regno, "rdonly_buf");
      return -EACCES;
    }
    if ((err = buffer_check(env, regno, off, size, "rdonly", &env->prog->aux->max_rdonly_access))) return err;
    break;
  case REG_RDWR_BUF:
    if ((err = buffer_check(env, regno, off, size, "rdwr", &env->prog->aux->max_rdwr_access))) return err;
    break;
  default:
    verbose(env, "R%d invalid mem access '%s'\n", regno, reg_type_name[reg->type]);
    return -EACCES;
  }
  if (unknown_result) mark_reg_unknown(env, regs, (u32)value_regno);
  // A one-byte load leaves 0 to 255 here. Loads of 8 bytes are kept out because narrow_to_size
  // cannot take that size.
  if (kind == ACCESS_READ && value_regno >= 0 && size < 8 && regs[value_regno].type == REG_SCALAR)
    narrow_to_size(&regs[value_regno], size);
  return 0;
}

namespace {

// The bytes a helper reads from the stack must all hold data; a helper
// may also write them, so spilled scalars it touches are forgotten.
int stack_range_init(struct verify_env *env, u32 regno, s32 off, int size, bool zero_ok, struct call_meta *meta) {
  struct tracked_reg *reg = &frame_of(env)->regs[regno];
  if (size == 0 && !zero_ok) {
    verbose(env, "invalid zero-sized read\n");
    return -EACCES;
  }
  struct call_frame *f = reg->frame_num < (u32)MAX_CALL_FRAMES ? env->current->frame[reg->frame_num] : nullptr;
  if (!f) {
    verbose(env, "verifier bug. Stack pointer of frame %u\n", reg->frame_num);
    return -EFAULT;
  }
  // Checked as a write, so the buffer may reach below the tracked bytes as far as fp-512. The loop
  // further down still refuses any byte there that holds no data.
  int err = stack_bounds(env, f, reg, off, size, ACCESS_WRITE, true);
  if (err) return err;
  char tn[48];
  bool var = !tnum_is_const(reg->b.var_off);
  s64 lo, hi;
  if (var) {
    tnum_strn(tn, sizeof(tn), reg->b.var_off);
    if (!env->skip_spectre_v1) {
      verbose(env, "R%d%s variable offset stack access prohibited for !root, var_off=%s\n", regno, " indirect", tn);
      return -EACCES;
    }
    // A variable offset cannot say which bytes the helper fills.
    if (meta) meta->raw_mode = false;
    lo = reg->b.smin_value + off;
    hi = reg->b.smax_value + off;
  } else {
    lo = hi = (s64)reg->b.var_off.value + off;
  }
  // In raw mode the earlier contents do not matter, so no byte is required to be initialised. The
  // size and register are left in meta for the caller, and the slots stay as they are.
  if (meta && meta->raw_mode) {
    meta->access_size = size;
    meta->regno = (s32)regno;
    return 0;
  }
  // hi is the highest start, so the range ends at hi + size: lo -16, hi -12 and size 4 cover bytes
  // -16 to -9. With a fixed offset and size 0 the loop does not run at all.
  for (s64 b = lo; b < hi + size; b++) {
    s32 slot = (s32)(-b - 1);
    // A slot past stack_bytes has no record, so it fails below just as an uninitialised byte does.
    struct stack_slot *st = slot < f->stack_bytes ? &f->stack[slot / BPF_REG_SIZE] : nullptr;
    u8 *kind = st ? &byte_kind_at(f, slot) : nullptr;
    if (kind && (*kind == SLOT_MISC || *kind == SLOT_ZERO)) {
      *kind = SLOT_MISC;
    } else if (kind && st->byte_kind[0] == SLOT_SPILL && (st->spilled.type == REG_SCALAR || env->may_leak_pointers)) {
      reg_set_unknown(env, &st->spilled);
      // The saved register described all eight bytes together, so touching one of them turns the
      // whole slot into data.
      for (u8 &k : st->byte_kind) k = SLOT_MISC;
    } else {
      if (var)
        verbose(env, "invalid%s read from stack R%d var_off %s+%d size %d\n", " indirect", regno, tn, (int)(b - lo),
                size);
      else
        verbose(env, "invalid%s read from stack R%d off %d+%d size %d\n", " indirect", regno, (int)lo, (int)(b - lo),
                size);
      return -EACCES;
    }
    // st cannot be null here, because the branch for a missing slot has already returned.
    if ((err = record_read(env, &st->spilled, st->spilled.parent, LIVE_READ64))) return err;
  }
  raise_stack_depth(env, f, lo);
  return 0;
}

} // namespace

int check_ptr_alignment(struct verify_env *env, u32 regno, s32 off, int size, bool strict) {
  return verify_ptr_alignment(env, &frame_of(env)->regs[regno], off, size, strict);
}

// Checks size bytes behind a helper's argument with the same range rules as a plain load or store,
// chosen by the register's type. zero_ok lets an empty buffer through, and raw mode means that the
// helper writes the buffer and does not read it.
int verify_helper_mem(struct verify_env *env, u32 regno, int size, bool zero_ok, struct call_meta *meta) {
  struct tracked_reg *reg = &frame_of(env)->regs[regno];
  bool raw = meta && meta->raw_mode;
  s32 off = reg->off;
  switch (reg->type) {
  case REG_PKT:
  case REG_PKT_META:
    return packet_check(env, regno, off, size, zero_ok);
  case REG_MAP_VALUE:
    // A buffer the helper fills is held to the map's rule for writes, any other to the rule for
    // reads.
    if (map_kind_check(env, regno, off, size, raw ? ACCESS_WRITE : ACCESS_READ)) return -EACCES;
    return map_value_check(env, regno, off, size, zero_ok);
  case REG_MEM:
    return mem_region(env, regno, off, size, reg->mem_size, zero_ok);
  case REG_RDONLY_BUF:
    if (raw) return -EACCES;
    return buffer_check(env, regno, off, size, "rdonly", &env->prog->aux->max_rdonly_access);
  case REG_RDWR_BUF:
    return buffer_check(env, regno, off, size, "rdwr", &env->prog->aux->max_rdwr_access);
  case REG_STACK:
    return stack_range_init(env, regno, off, size, zero_ok, meta);
  default:
    // A null pointer is tracked as the number 0. It is accepted only for an empty buffer, and only
    // where the helper allows one.
    if (zero_ok && size == 0 && reg->type == REG_SCALAR && tnum_equals_const(reg->b.var_off, 0)) return 0;
    verbose(env, "R%d type=%s expected=%s\n", regno, reg_type_name[reg->type], reg_type_name[REG_STACK]);
    return -EACCES;
  }
}
