// The verifier's helper calls: each argument register against the
// prototype, the map a call uses and the helpers a map allows, the facts
// the rewrites need (map pointer states, tail-call keys), references
// handed out and taken back, the spin lock, and R0 by the return type.
#include "nolvo/perf_event.h"
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_verifier.h"
#include "net/bpf_net.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"

namespace {

// Sizes must stay below 2^29. Because check_arg tests this before it casts umax_value to int, the
// cast can't turn a huge size into a negative one.
constexpr u32 VAR_OFF_LIMIT = 1u << 29;

// Returns the registers of the innermost frame on the current path, so regno is always read in the
// function being checked and not in its callers.
struct tracked_reg *cur_regs(struct verify_env *env) { return env->current->frame[env->current->top_frame]->regs; }
struct call_frame *cur_frame(struct verify_env *env) { return env->current->frame[env->current->top_frame]; }

bool is_pointer(const struct tracked_reg *reg) { return reg->type != REG_SCALAR; }
bool is_pkt(enum bpf_reg_type t) { return t == REG_PKT || t == REG_PKT_META; }
// Only a scalar known to be exactly 0 counts. A scalar whose range merely includes 0 does not, and
// it then goes through the ordinary type check.
bool is_null_const(const struct tracked_reg *reg) {
  return reg->type == REG_SCALAR && tnum_equals_const(reg->b.var_off, 0);
}

bool is_mem_arg(enum bpf_arg_type t) { return t == ARG_MEM || t == ARG_MEM_OR_NULL || t == ARG_MEM_UNINIT; }
bool is_size_arg(enum bpf_arg_type t) { return t == ARG_SIZE || t == ARG_SIZE_OR_ZERO; }
// For these types check_arg lets a constant 0 stand in for the pointer and skips the type and
// context checks.
bool arg_may_be_null(enum bpf_arg_type t) {
  return t == ARG_MAP_VALUE_OR_NULL || t == ARG_MEM_OR_NULL || t == ARG_CTX_OR_NULL || t == ARG_SOCKET_OR_NULL ||
         t == ARG_ALLOC_MEM_OR_NULL;
}

// For these ids check_call_to_helper opens a new reference with acquire_ref and puts its number in
// R0, in both id and ref_obj_id.
bool is_acquiring(s32 id) { return id == 84 || id == 85 || id == 99 || id == 131; }
bool is_releasing(s32 id) { return id == 86 || id == 132 || id == 133; }
// R0 takes over the ref_obj_id of the argument instead of getting a new one. A later release then
// invalidates both the old pointer and the cast one, since they carry the same number.
bool is_casting(s32 id) { return id == 95 || id == 96 || (id >= 136 && id <= 140); }
// Besides recording the map for the call site, this list gates the read-only test. A writing
// helper left out of it would skip the MAP_F_PROG_READ_ONLY refusal as well.
bool records_map(s32 id) { return (id >= 1 && id <= 3) || id == 12 || (id >= 87 && id <= 89); }

// The register types each argument type accepts.
struct accepted_types {
  // Slots past n are zero-filled, so loops must stop at n. Otherwise the register type whose value
  // is 0 would be accepted by accident.
  enum bpf_reg_type t[7];
  u8 n;
};
constexpr accepted_types MAP_KEY_TYPES = {{REG_STACK, REG_PKT, REG_PKT_META, REG_MAP_VALUE}, 4};
constexpr accepted_types MEM_TYPES = {
    {REG_STACK, REG_PKT, REG_PKT_META, REG_MAP_VALUE, REG_MEM, REG_RDONLY_BUF, REG_RDWR_BUF}, 7};
constexpr accepted_types SCALAR_TYPES = {{REG_SCALAR}, 1};
constexpr accepted_types CTX_TYPES = {{REG_CTX}, 1};
constexpr accepted_types SOCK_COMMON_TYPES = {{REG_SOCK_COMMON, REG_SOCK, REG_TCP_SOCK, REG_XDP_SOCK}, 4};
constexpr accepted_types SOCK_TYPES = {{REG_SOCK}, 1};
constexpr accepted_types ALLOC_MEM_TYPES = {{REG_MEM}, 1};

// The tables are static, so the returned pointer outlives the call. A null result means no table
// exists, and check_arg_type reports that as an internal error. ARG_NONE and ARG_ANY end up in the
// default too, but check_arg handles them before asking.
const accepted_types *types_for(enum bpf_arg_type t) {
  static constexpr accepted_types map_ptr = {{REG_MAP_PTR}, 1}, spin_lock = {{REG_MAP_VALUE}, 1},
                                  btf_id = {{REG_BTF_ID}, 1}, percpu = {{REG_PERCPU_BTF_ID}, 1},
                                  btf_sock = {{REG_SOCK_COMMON, REG_SOCK, REG_TCP_SOCK, REG_XDP_SOCK, REG_BTF_ID}, 5};
  switch (t) {
  case ARG_MAP_PTR: return &map_ptr;
  case ARG_MAP_KEY: case ARG_MAP_VALUE: case ARG_MAP_VALUE_UNINIT: case ARG_MAP_VALUE_OR_NULL:
  case ARG_INT: case ARG_LONG:
    return &MAP_KEY_TYPES;
  case ARG_MEM: case ARG_MEM_OR_NULL: case ARG_MEM_UNINIT: return &MEM_TYPES;
  case ARG_SIZE: case ARG_SIZE_OR_ZERO: case ARG_ALLOC_SIZE_OR_ZERO: return &SCALAR_TYPES;
  case ARG_CTX: case ARG_CTX_OR_NULL: return &CTX_TYPES;
  case ARG_SPIN_LOCK: return &spin_lock;
  case ARG_SOCK_COMMON: return &SOCK_COMMON_TYPES;
  case ARG_SOCKET: case ARG_SOCKET_OR_NULL: return &SOCK_TYPES;
  case ARG_BTF_ID: return &btf_id;
  case ARG_ALLOC_MEM: case ARG_ALLOC_MEM_OR_NULL: return &ALLOC_MEM_TYPES;
  case ARG_BTF_ID_SOCK_COMMON: return &btf_sock;
  case ARG_PERCPU_BTF_ID: return &percpu;
  default: return nullptr;
  }
}

// The match is exact. No list holds a maybe-null register type, so a REG_MAP_VALUE_OR_NULL passed
// as a map key fails with -EACCES until the program has tested it against null.
int check_arg_type(struct verify_env *env, u32 regno, enum bpf_arg_type t) {
  const accepted_types *acc = types_for(t);
  if (!acc) {
    verbose(env, "verifier internal error: unsupported arg type %d\n", t);
    return -EFAULT;
  }
  enum bpf_reg_type have = cur_regs(env)[regno].type;
  for (u8 i = 0; i < acc->n; i++)
    if (acc->t[i] == have) return 0;
  verbose(env, "R%d type=%s expected=", regno, reg_type_name[have]);
  for (u8 i = 0; i < acc->n; i++) verbose(env, "%s%s", reg_type_name[acc->t[i]], i + 1 < acc->n ? ", " : "\n");
  return -EACCES;
}

bool helper_moves_packet(bpf_helper_fn fn) { return helper_changes_packet_data(fn); }

// Checks the prototype itself, not the program. Memory and size arguments must come in adjacent
// pairs, because check_arg verifies the buffer in regno - 1 when it reaches the size. Only one
// ARG_MEM_UNINIT is allowed, since call_meta has room for one raw buffer.
bool proto_sane(const struct helper_proto *fn, s32 id) {
  int uninit = 0, sock_common = 0;
  for (int i = 0; i < 5; i++) {
    enum bpf_arg_type t = fn->arg_type[i];
    if (t == ARG_MEM_UNINIT) uninit++;
    if (t == ARG_SOCK_COMMON) sock_common++;
    // The test for i == 4 comes first so that arg_type[i + 1] is never read past the fifth entry.
    // The next line guards index -1 in the same way.
    if (is_mem_arg(t) && (i == 4 || !is_size_arg(fn->arg_type[i + 1]))) return false;
    if (is_size_arg(t) && (i == 0 || !is_mem_arg(fn->arg_type[i - 1]))) return false;
    // The two sides must agree: a BTF id is set exactly when the argument is ARG_BTF_ID.
    if ((t == ARG_BTF_ID) != (fn->arg_btf_id[i] != nullptr)) return false;
  }
  if (uninit > 1 || sock_common > 1) return false;
  return !(sock_common && (is_acquiring(id) || id == HELPER_MAP_LOOKUP));
}

// The lock inside a map value: taken once per path, released by the same
// pointer's id.
int spin_lock_step(struct verify_env *env, u32 regno, bool lock) {
  const struct tracked_reg *reg = &cur_regs(env)[regno];
  const struct bpf_map *map = reg->map;
  // The offset is compared with one fixed number below, so a register that could point at several
  // offsets can't be judged.
  if (!tnum_is_const(reg->b.var_off)) {
    verbose(env, "R%d doesn't have constant offset. bpf_spin_lock has to be at the constant offset\n", regno);
    return -EINVAL;
  }
  if (!map->btf) {
    verbose(env, "map '%s' has to have BTF in order to use bpf_spin_lock\n", map->name);
    return -EINVAL;
  }
  // A negative spin_lock_off is an error code stored in place of an offset, and the code picks the
  // message. It must be ruled out before the comparison with the real offset.
  if (map->spin_lock_off < 0) {
    if (map->spin_lock_off == -E2BIG)
      verbose(env, "map '%s' has more than one 'struct bpf_spin_lock'\n", map->name);
    else if (map->spin_lock_off == -ENOENT)
      verbose(env, "map '%s' doesn't have 'struct bpf_spin_lock'\n", map->name);
    else
      verbose(env, "map '%s' is not a struct type or bpf_spin_lock is mangled\n", map->name);
    return -EINVAL;
  }
  // The position is the constant part in var_off plus the fixed offset in the register. With
  // var_off 16 and off 8 it is 24, which passes only if spin_lock_off is 24.
  s64 at = (s64)reg->b.var_off.value + reg->off;
  if (at != map->spin_lock_off) {
    verbose(env, "off %lld doesn't point to 'struct bpf_spin_lock'\n", (long long)at);
    return -EINVAL;
  }
  struct path_state *st = env->current;
  if (lock) {
    if (st->held_lock) {
      verbose(env, "Locking two bpf_spin_locks are not allowed\n");
      return -EINVAL;
    }
    // The lock is remembered by the register's id, with 0 meaning none held. Two lookups in the
    // same map get different ids from set_return_value, so a lock taken through id 5 can't be
    // released through id 6, even if both point at the same element.
    st->held_lock = reg->id;
    return 0;
  }
  if (!st->held_lock) {
    verbose(env, "bpf_spin_unlock without taking a lock\n");
    return -EINVAL;
  }
  if (st->held_lock != reg->id) {
    verbose(env, "bpf_spin_unlock of different lock\n");
    return -EINVAL;
  }
  st->held_lock = 0;
  return 0;
}

// Checks argument i, held in register i + 1. Calls must run from 0 to 4, because earlier arguments
// leave facts in meta that later ones need: the map before its key or value, the buffer's mode
// before its size.
int check_arg(struct verify_env *env, const struct helper_proto *fn, int i, struct call_meta *meta) {
  u32 regno = (u32)(i + 1);
  enum bpf_arg_type t = fn->arg_type[i];
  if (t == ARG_NONE) return 0;
  int err = check_reg_read(env, regno);
  if (err) return err;
  struct tracked_reg *reg = &cur_regs(env)[regno];
  // ARG_ANY takes whatever has been initialised, but a pointer passes only when the program may
  // leak pointers, since the helper would see the address as a plain number.
  if (t == ARG_ANY) {
    if (is_pointer(reg) && !env->may_leak_pointers) {
      verbose(env, "R%d leaks addr into helper function\n", regno);
      return -EACCES;
    }
    return 0;
  }
  if (is_pkt(reg->type) && !may_access_packet(env, fn, false)) {
    verbose(env, "helper access to the packet is not allowed\n");
    return -EACCES;
  }
  // This runs before the null shortcut, so even a null ARG_MAP_VALUE_OR_NULL needs a map argument
  // ahead of it.
  if ((t == ARG_MAP_VALUE || t == ARG_MAP_VALUE_UNINIT || t == ARG_MAP_VALUE_OR_NULL) && !meta->map) {
    verbose(env, "invalid map_ptr to access map->type\n");
    return -EACCES;
  }
  bool null_arg = arg_may_be_null(t) && is_null_const(reg);
  if (!null_arg) {
    if ((err = check_arg_type(env, regno, t))) return err;
    if (reg->type == REG_CTX && (err = check_ctx_reg(env, regno))) return err;
  }
  // meta holds a single reference number, later used to release the object or to pass it on to R0.
  // A second referenced argument would make that choice ambiguous, so it is refused.
  if (reg->ref_obj_id) {
    if (meta->ref_obj_id) {
      verbose(env, "verifier internal error: more than one arg with ref_obj_id R%d %u %u\n", regno, reg->ref_obj_id,
              meta->ref_obj_id);
      return -EFAULT;
    }
    meta->ref_obj_id = reg->ref_obj_id;
  }
  switch (t) {
  case ARG_MAP_PTR:
    meta->map = reg->map;
    return 0;
  case ARG_MAP_KEY:
    if (!meta->map) {
      verbose(env, "invalid map_ptr to access map->key\n");
      return -EACCES;
    }
    // The key must be readable for the map's full key_size. Passing null instead of meta keeps the
    // key out of raw mode, so it has to be initialised already.
    return verify_helper_mem(env, regno, (int)meta->map->key_size, false, nullptr);
  case ARG_MAP_VALUE_OR_NULL:
    if (null_arg) return 0;
    [[fallthrough]];
  case ARG_MAP_VALUE:
  case ARG_MAP_VALUE_UNINIT:
    if (!meta->map) {
      verbose(env, "invalid map_ptr to access map->value\n");
      return -EACCES;
    }
    meta->raw_mode = t == ARG_MAP_VALUE_UNINIT;
    return verify_helper_mem(env, regno, (int)meta->map->value_size, false, meta);
  case ARG_SPIN_LOCK:
    // spin_lock_step has already logged the exact reason, and its -EINVAL reaches the caller as
    // -EACCES.
    if (meta->func_id == HELPER_SPIN_LOCK || meta->func_id == HELPER_SPIN_UNLOCK)
      return spin_lock_step(env, regno, meta->func_id == HELPER_SPIN_LOCK) ? -EACCES : 0;
    verbose(env, "verifier internal error\n");
    return -EFAULT;
  case ARG_MEM:
  case ARG_MEM_OR_NULL:
  case ARG_MEM_UNINIT:
    // Only the mode is noted here, since the length is not known yet. The access itself is
    // verified when the size argument in the next register is checked.
    meta->raw_mode = t == ARG_MEM_UNINIT;
    return 0;
  case ARG_SIZE:
  case ARG_SIZE_OR_ZERO: {
    bool zero_ok = t == ARG_SIZE_OR_ZERO;
    // The largest possible size is kept so that check_call_to_helper can cap the result in R0 for
    // helpers that return a length.
    meta->msize_max = reg->b.umax_value;
    // A size that is not known exactly leaves the buffer to be filled
    // before the call.
    struct call_meta *m = tnum_is_const(reg->b.var_off) ? meta : nullptr;
    if (reg->b.smin_value < 0) {
      verbose(env, "R%d min value is negative, either use unsigned or 'var &= const'\n", regno);
      return -EACCES;
    }
    // A size that may be 0 is tried as 0 first, so zero_ok decides whether that is allowed. For a
    // range of 0 to 64 the buffer is checked with 0 and then with 64, and the larger check covers
    // the sizes between.
    if (reg->b.umin_value == 0 && (err = verify_helper_mem(env, regno - 1, 0, zero_ok, m))) return err;
    if (reg->b.umax_value >= VAR_OFF_LIMIT) {
      verbose(env, "R%d unbounded memory access, use 'var &= const' or 'if (var < const)'\n", regno);
      return -EACCES;
    }
    if ((err = verify_helper_mem(env, regno - 1, (int)reg->b.umax_value, zero_ok, m))) return err;
    // The verdict rests on the range of this size, so its register is handed to
    // backtrack_precision once the accesses have passed.
    return backtrack_precision(env, regno);
  }
  case ARG_ALLOC_SIZE_OR_ZERO:
    // The size becomes the mem_size of the memory returned in R0, which is a single number, so a
    // range of sizes can't be described.
    if (!tnum_is_const(reg->b.var_off)) {
      verbose(env, "R%d unbounded size, use 'var &= const' or 'if (var < const)'\n", regno);
      return -EACCES;
    }
    meta->mem_size = (u32)reg->b.var_off.value;
    return 0;
  case ARG_INT:
  case ARG_LONG: {
    // One number serves as both the access length and the required alignment: 4 for ARG_INT, 8 for
    // ARG_LONG.
    int size = t == ARG_INT ? 4 : 8;
    if ((err = verify_helper_mem(env, regno, size, false, meta))) return err;
    return check_ptr_alignment(env, regno, 0, size, true);
  }
  default:
    return 0;
  }
}

// Answers from the map's side, while helper_allows answers from the helper's side, and
// check_map_helper normally needs both. Type 3 with HELPER_MAP_LOOKUP is refused here although
// helper_allows has no objection. A new restricted pair has to be entered in both tables.
bool map_allows(u32 type, s32 h) {
  switch (type) {
  case 3: return h == HELPER_TAIL_CALL;
  case 4: return h == 22 || h == 25 || h == 55 || h == 111 || h == 121;
  case 7: return h == 27;
  case 8: return h == 33 || h == 37;
  case 12: case 13: return h == HELPER_MAP_LOOKUP;
  case 14: case 25: return h == 51 || h == HELPER_MAP_LOOKUP;
  case 16: return h == 51;
  case 19: case 21: return h == 81;
  case 20: return h == 82;
  case 22: case 23: return h >= 87 && h <= 89;
  case 24: return h == 107 || h == 108;
  case 27: return h == 130 || h == 131 || h == 134;
  default: return true;
  }
}

// An unlisted helper works with whatever map_allows lets through. Helper 27 with a map of type 1
// passes map_allows by its default and is stopped here, because 27 needs type 7.
bool helper_allows(s32 h, u32 type) {
  switch (h) {
  case HELPER_TAIL_CALL: return type == 3;
  case 22: case 25: case 55: case 111: case 121: return type == 4;
  case 27: return type == 7;
  case 33: case 37: return type == 8;
  case 51: return type == 14 || type == 16 || type == 25;
  case 52: case 53: case 60: return type == 15;
  case 70: case 71: case 72: return type == 18;
  case 81: return type == 19 || type == 21;
  case 82: return type == 20;
  case 87: case 88: case 89: return type == 22 || type == 23;
  case 107: case 108: return type == 24;
  case 130: case 131: case 134: return type == 27;
  case 145: case 146: return type == 28;
  default: return true;
  }
}

int check_map_helper(struct verify_env *env, const struct bpf_map *map, s32 h) {
  u32 type = map->map_type;
  bool ok = map_allows(type, h) && (type == 12 || type == 13 || helper_allows(h, type));
  if (!ok) {
    verbose(env, "cannot pass map_type %d into func %s#%d\n", type, helper_name(h), h);
    return -EINVAL;
  }
  // subprog_count includes the main program, so a value above 1 means that there is at least one
  // called function.
  if (h == HELPER_TAIL_CALL && env->subprog_count > 1) {
    verbose(env, "tail_calls are not allowed in non-JITed programs with bpf-to-bpf calls\n");
    return -EINVAL;
  }
  return 0;
}

// One map state per call site: the map, or the poison when paths bring
// different maps, with the unprivileged bit of every map seen.
void record_map_state(struct verify_env *env, const struct bpf_map *map) {
  // The state belongs to the instruction, not to the path, so it gathers what every path through
  // this call has brought. Zero means no path has recorded a map yet.
  u64 *state = &env->insn_meta[env->insn_idx].map_state;
  // The flag shares a word with the map's address, so it must be a bit that map addresses leave
  // clear.
  u64 unpriv = map->spec_bypass ? 0 : MAP_STATE_UNPRIV;
  if (!*state) {
    *state = (u64)(unsigned long)map | unpriv;
  } else if (map_state_map(*state) != map) {
    *state = MAP_STATE_POISON | (*state & MAP_STATE_UNPRIV) | unpriv;
  }
}

// Notes whether R3 is the same constant index on all paths that reach this tail call. Anything
// else poisons the key, which is not an error: the call stays legal and the function returns 0.
int record_tail_call_key(struct verify_env *env, const struct bpf_map *map) {
  u64 *key = &env->insn_meta[env->insn_idx].key_state;
  const struct tracked_reg *r3 = &cur_regs(env)[BPF_REG_3];
  // With max_entries 4, a constant 2 goes on to be recorded, while a constant 4 or an unknown
  // value poisons the key.
  if (r3->type != REG_SCALAR || !tnum_is_const(r3->b.var_off) || r3->b.var_off.value >= map->max_entries) {
    *key |= KEY_STATE_POISON;
    return 0;
  }
  int err = backtrack_precision(env, BPF_REG_3);
  if (err) return err;
  // A first path with key 2 stores SEEN with 2, a second path with 2 changes nothing, and a third
  // with 3 adds the poison. The SEEN flag is what tells a recorded key of 0 from no record at all.
  u64 val = r3->b.var_off.value;
  // A key poisoned on an earlier path stays poisoned.
  if (!(*key & (KEY_STATE_SEEN | KEY_STATE_POISON)))
    *key = KEY_STATE_SEEN | val;
  else if (!(*key & KEY_STATE_POISON) && (*key & ~(KEY_STATE_SEEN | KEY_STATE_POISON)) != val)
    *key |= KEY_STATE_POISON;
  return 0;
}

// Expects R0 to have been marked uninitialised by the caller, then describes it by the prototype's
// return type. Cases that break out of the switch are the maybe-null pointers, finished by the
// shared code at the end.
int set_return_value(struct verify_env *env, const struct helper_proto *fn, const struct call_meta *meta, s32 id) {
  struct tracked_reg *regs = cur_regs(env);
  struct tracked_reg *r0 = &regs[BPF_REG_0];
  enum bpf_reg_type type;
  switch (fn->ret_type) {
  case RET_SCALAR:
    mark_reg_unknown(env, regs, BPF_REG_0);
    return 0;
  // R0 stays uninitialised, so a program that reads it after such a call is refused.
  case RET_NONE:
    return 0;
  case RET_MAP_VALUE:
  case RET_MAP_VALUE_OR_NULL:
    if (!meta->map) {
      verbose(env, "kernel subsystem misconfigured verifier\n");
      return -EINVAL;
    }
    // A zero offset means that the pointer refers to the start of the value. It is set before the
    // map and type are filled in.
    mark_reg_known_zero(env, regs, BPF_REG_0);
    r0->map = meta->map;
    if (fn->ret_type == RET_MAP_VALUE) {
      r0->type = REG_MAP_VALUE;
      // Each value holding a lock names its own lock.
      if (meta->map->spin_lock_off >= 0) r0->id = ++env->next_id;
      return 0;
    }
    type = REG_MAP_VALUE_OR_NULL;
    break;
  case RET_SOCKET_OR_NULL: type = REG_SOCK_OR_NULL; break;
  case RET_TCP_SOCK_OR_NULL: type = REG_TCP_SOCK_OR_NULL; break;
  case RET_SOCK_COMMON_OR_NULL: type = REG_SOCK_COMMON_OR_NULL; break;
  case RET_ALLOC_MEM_OR_NULL: type = REG_MEM_OR_NULL; break;
  case RET_BTF_ID_OR_NULL:
  case RET_MEM_OR_BTF_ID_OR_NULL:
  case RET_MEM_OR_BTF_ID:
    // No kernel BTF is carried: no call can name the object it returns.
    if (fn->ret_type != RET_BTF_ID_OR_NULL || !fn->ret_btf_id || !*fn->ret_btf_id) {
      verbose(env, "invalid return type %d of func %s#%d\n", fn->ret_type, helper_name(id), id);
      return -EINVAL;
    }
    type = REG_BTF_ID_OR_NULL;
    break;
  default:
    verbose(env, "unknown return type %d of func %s#%d\n", fn->ret_type, helper_name(id), id);
    return -EINVAL;
  }
  // The map case is skipped because its register was already zeroed before r0->map was stored, and
  // resetting it again could lose the map.
  if (fn->ret_type != RET_MAP_VALUE_OR_NULL) mark_reg_known_zero(env, regs, BPF_REG_0);
  r0->type = type;
  if (type == REG_MEM_OR_NULL) r0->mem_size = meta->mem_size;
  if (type == REG_BTF_ID_OR_NULL) r0->btf_id = *fn->ret_btf_id;
  // The fresh id ties together all copies of this maybe-null pointer, so one null test in the
  // program can settle every copy. For acquiring helpers the reference number replaces it
  // afterwards.
  r0->id = ++env->next_id;
  return 0;
}

} // namespace

// Logs every reference still open in the current frame before failing, so the program's author
// sees the whole list at once. Returns 0 when there are none.
int check_refs_released(struct verify_env *env) {
  struct call_frame *f = cur_frame(env);
  int err = 0;
  for (s32 i = 0; i < f->ref_count; i++) {
    verbose(env, "Unreleased reference id=%d alloc_insn=%d\n", f->refs[i].id, f->refs[i].insn_idx);
    err = -EINVAL;
  }
  return err;
}

// Runs in a fixed order: the prototype is vetted, the arguments are checked while R1 to R5 still
// hold them, the effects on maps, buffers and references are applied, and only then are the
// registers wiped and R0 described.
int check_call_to_helper(struct verify_env *env, s32 id, s32 insn_idx) {
  if (id < 0 || id >= HELPER_ID_COUNT) {
    verbose(env, "invalid func %s#%d\n", helper_name(id), id);
    return -EINVAL;
  }
  // The program type's own table decides which helpers exist for it, so a valid id can still be
  // unknown here.
  const struct helper_proto *fn = env->ops && env->ops->get_func_proto ? env->ops->get_func_proto(id, env->prog)
                                                                       : nullptr;
  if (!fn) {
    verbose(env, "unknown func %s#%d\n", helper_name(id), id);
    return -EINVAL;
  }
  if (fn->allowed && !fn->allowed(env->prog)) {
    verbose(env, "helper call is not allowed in probe\n");
    return -EINVAL;
  }
  bool moves_packet = helper_moves_packet(fn->func);
  // A helper that can move packet data must take the context as its first argument. A prototype
  // that says otherwise is refused before any argument is looked at.
  if (moves_packet && fn->arg_type[0] != ARG_CTX) {
    verbose(env, "kernel subsystem misconfigured func %s#%d: r1 != ctx\n", helper_name(id), id);
    return -EINVAL;
  }
  struct call_meta meta = {};
  meta.pkt_access = fn->pkt_access;
  meta.func_id = id;
  if (!proto_sane(fn, id)) {
    verbose(env, "kernel subsystem misconfigured func %s#%d\n", helper_name(id), id);
    return -EINVAL;
  }
  int err;
  for (int i = 0; i < 5; i++)
    if ((err = check_arg(env, fn, i, &meta))) return err;
  if (records_map(id)) {
    if (!meta.map) {
      verbose(env, "kernel subsystem misconfigured verifier\n");
      return -EINVAL;
    }
    // These four ids are refused on a map that programs may only read. Other recorded ids, such as
    // 1, remain usable on it.
    if ((meta.map->map_flags & MAP_F_PROG_READ_ONLY) && (id == 2 || id == 3 || id == 87 || id == 88)) {
      verbose(env, "write into map forbidden\n");
      return -EACCES;
    }
    record_map_state(env, meta.map);
  }
  if (id == HELPER_TAIL_CALL) {
    if (meta.map->map_type != 3) {
      verbose(env, "kernel subsystem misconfigured verifier\n");
      return -EINVAL;
    }
    if ((err = record_tail_call_key(env, meta.map))) return err;
  }
  // The helper fills the raw-mode buffer: its bytes now hold data.
  for (s32 i = 0; i < meta.access_size; i++)
    if ((err = check_memory_op(env, insn_idx, (u32)meta.regno, i, BPF_B, ACCESS_WRITE, -1, false))) return err;
  // A successful tail call does not come back, so nothing after it could release an open
  // reference. All of them must be gone before the call.
  if (id == HELPER_TAIL_CALL) {
    if ((err = check_refs_released(env))) {
      verbose(env, "tail_call would lead to reference leak\n");
      return err;
    }
  } else if (is_releasing(id)) {
    if ((err = release_ref(cur_frame(env), (s32)meta.ref_obj_id))) {
      verbose(env, "func %s#%d reference has not been acquired before\n", helper_name(id), id);
      return err;
    }
    // Every copy of the released object is gone.
    u32 ref = meta.ref_obj_id;
    for_each_reg(env->current, [&](struct tracked_reg *r) {
      if (r->ref_obj_id != ref) return;
      if (env->may_leak_pointers) reg_set_unknown(env, r);
      else reg_set_not_init(env, r);
    });
  }
  // R2 has to be examined here, because the loop below wipes R1 to R5.
  if (id == 81) {
    const struct tracked_reg *r2 = &cur_regs(env)[BPF_REG_2];
    if (r2->type != REG_SCALAR || !tnum_equals_const(r2->b.var_off, 0)) {
      verbose(env, "get_local_storage() doesn't support non-zero flags\n");
      return -EINVAL;
    }
  }
  // The caller-saved registers are lost; R0 holds a 64-bit result.
  struct tracked_reg *regs = cur_regs(env);
  for (u32 i = BPF_REG_0; i <= BPF_REG_5; i++) {
    mark_reg_not_init(env, regs, i);
    regs[i].live |= LIVE_WRITTEN;
    regs[i].def32_insn = 0;
  }
  if ((err = set_return_value(env, fn, &meta, id))) return err;
  struct tracked_reg *r0 = &regs[BPF_REG_0];
  // A cast shares the argument's reference, while an acquiring helper opens a new one tied to this
  // instruction. The two are exclusive, so R0 never ends up with both.
  if (is_casting(id)) {
    r0->ref_obj_id = meta.ref_obj_id;
  } else if (is_acquiring(id)) {
    int ref = acquire_ref(env, insn_idx);
    if (ref < 0) return ref;
    regs = cur_regs(env);
    r0 = &regs[BPF_REG_0];
    r0->id = r0->ref_obj_id = (u32)ref;
  }
  // These helpers return a length or a negative error. With a size of at most 64, R0 lies between
  // -MAX_ERRNO and 64, which lets the program use it as an offset after ruling out negatives.
  // sync_bounds then brings the remaining bounds into line.
  if ((id == 45 || id == 67 || id == 114 || id == 115) && fn->ret_type == RET_SCALAR) {
    r0->b.smax_value = (s64)meta.msize_max;
    r0->b.s32_max_value = (s32)meta.msize_max;
    r0->b.smin_value = -MAX_ERRNO;
    r0->b.s32_min_value = -MAX_ERRNO;
    sync_bounds(&r0->b);
  }
  if (meta.map && (err = check_map_helper(env, meta.map, id))) return err;
  if (id == 67 || id == 141) {
    // The program keeps the call-chain buffers until it is freed.
    if (!env->prog->aux->callchain_buf) {
      // The flag in aux makes this happen once per program however many such calls it has, and it
      // is set only after the buffers were obtained, so a failure leaves nothing marked as held.
      int got = perf_callchain_buffers_get(sysctl_perf_event_max_stack);
      if (got) {
        verbose(env, "cannot get callchain buffer for func %s#%d\n", helper_name(id), id);
        return got;
      }
      env->prog->aux->callchain_buf = true;
    }
  }
  if (id == 27 || id == 67) env->prog->call_get_stack = 1;
  // Old packet pointers may no longer match the data, so they become plain unknown values. The
  // program must load them again from the context and repeat its bounds checks.
  if (moves_packet) {
    for_each_reg(env->current, [&](struct tracked_reg *r) {
      if (r->type == REG_PKT || r->type == REG_PKT_META || r->type == REG_PKT_END) reg_set_unknown(env, r);
    });
  }
  return 0;
}
