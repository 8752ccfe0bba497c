// The seeded generator of BPF programs that the verifier and compiler
// tests share: an opcode grammar with valid and broken encodings, the
// prologue that gives every program a context, a stack and a map value
// between canary bytes, loading through the verifier as a loader with a
// given capability set, and running compiled code over a dirtied stack.
#pragma once

#include "nolvo/bpf_map.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/ktest.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace bpf_gen {

constexpr u32 CTX_BYTES = 8, STACK_BYTES = 512, CANARY = 64, VALUE_BYTES = 16, RUNS = 100;
constexpr u32 PROGRAMS = 2000, MAX_INSNS = 32, MAX_BODY = 8;
constexpr u32 PROLOGUE_INSNS = 18;
static_assert(PROLOGUE_INSNS + MAX_BODY + 2 <= MAX_INSNS);
constexpr u8 CANARY_BYTE = 0xa5;
constexpr u8 LDDW = BPF_LD | BPF_IMM | BPF_DW, EXIT = BPF_JMP | BPF_EXIT;

inline struct bpf_insn I(u8 code, u8 dst = 0, u8 src = 0, s16 off = 0, s32 imm = 0) {
  return bpf_raw_insn(code, dst, src, off, imm);
}

// The test type: an 8-byte context whose second word is writable.
inline const struct helper_proto *fuzz_func_proto(s32 id, const struct bpf_prog *) {
  return bpf_generic_helper_proto(id);
}
inline bool fuzz_ctx_access(s32 off, int size, int kind, const struct bpf_prog *, struct ctx_access_info *info) {
  info->ctx_field_size = size;
  return off >= 0 && off + size <= (s32)CTX_BYTES && (kind == ACCESS_READ || off >= 4);
}
inline u32 fuzz_ctx_convert(int, const struct bpf_insn *insn, struct bpf_insn *buf, struct bpf_prog *,
                            u32 *target_size) {
  static const u32 bytes[4] = {4, 2, 1, 8};
  buf[0] = *insn;
  *target_size = bytes[(insn->code >> 3) & 3];
  return 1;
}
inline const struct bpf_verifier_ops fuzz_ops = {fuzz_func_proto, nullptr, fuzz_ctx_access, nullptr, fuzz_ctx_convert};

// The memory a program may touch, each piece between canaries.
struct arena {
  u8 ctx_below[CANARY], ctx[CTX_BYTES], ctx_above[CANARY];
  u8 stack_below[CANARY], stack[STACK_BYTES], stack_above[CANARY];
};

struct rng {
  u64 s;
  u32 next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return (u32)(s >> 11);
  }
  u32 below(u32 n) { return next() % n; }
  bool one_in(u32 n) { return below(n) == 0; }
};

inline bool all_canary(const u8 *p, u32 n) {
  for (u32 i = 0; i < n; i++)
    if (p[i] != CANARY_BYTE) return false;
  return true;
}

// The map value in use is element 1 of a 3-element array: elements 0 and
// 2 are its canaries.
struct fuzz_map {
  int fd;
  struct bpf_map *map;
  u8 *values;  // element 0
};

inline void fill(struct arena *a, const struct fuzz_map *m, rng &r) {
  memset(a, CANARY_BYTE, sizeof(*a));
  for (u8 &b : a->ctx) b = (u8)r.next();
  for (u8 &b : a->stack) b = (u8)r.next();
  memset(m->values, CANARY_BYTE, 3 * VALUE_BYTES);
  for (u32 i = 0; i < VALUE_BYTES; i++) m->values[VALUE_BYTES + i] = (u8)r.next();
}

// Which canary changed, or null.
inline const char *escaped(const struct arena *a, const struct fuzz_map *m) {
  if (!all_canary(a->ctx_below, CANARY) || !all_canary(a->ctx_above, CANARY)) return "context";
  if (!all_canary(a->stack_below, CANARY) || !all_canary(a->stack_above, CANARY)) return "stack";
  if (!all_canary(m->values, VALUE_BYTES) || !all_canary(m->values + 2 * VALUE_BYTES, VALUE_BYTES)) return "map value";
  return nullptr;
}

// The prologue every generated program starts with: r6 = context, r8 =
// element 1 of the map (exit when the lookup fails), r7 = frame pointer,
// and scalars in the others: a context word, a value word and constants.
inline u32 prologue(struct bpf_insn *p, int map_fd) {
  u32 n = 0;
  p[n++] = I(BPF_ALU64 | BPF_MOV | BPF_X, 6, 1);
  p[n++] = I(BPF_ST | BPF_MEM | BPF_W, 10, 0, -4, 1);
  p[n++] = I(BPF_ALU64 | BPF_MOV | BPF_X, 2, 10);
  p[n++] = I(BPF_ALU64 | BPF_ADD | BPF_K, 2, 0, 0, -4);
  p[n++] = I(LDDW, 1, 1, 0, map_fd);
  p[n++] = I(0);
  p[n++] = I(BPF_JMP | BPF_CALL, 0, 0, 0, HELPER_MAP_LOOKUP);
  p[n++] = I(BPF_JMP | BPF_JNE | BPF_K, 0, 0, 1, 0);
  p[n++] = I(EXIT);
  p[n++] = I(BPF_ALU64 | BPF_MOV | BPF_X, 8, 0);
  p[n++] = I(BPF_ALU64 | BPF_MOV | BPF_X, 7, 10);
  p[n++] = I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0);
  p[n++] = I(BPF_LDX | BPF_MEM | BPF_W, 1, 6, 0);
  p[n++] = I(BPF_LDX | BPF_MEM | BPF_DW, 2, 8, 0);
  p[n++] = I(BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, 16);
  p[n++] = I(BPF_ALU64 | BPF_MOV | BPF_K, 4, 0, 0, -1);
  p[n++] = I(BPF_ALU64 | BPF_MOV | BPF_K, 5, 0, 0, 1);
  p[n++] = I(BPF_ALU64 | BPF_MOV | BPF_K, 9, 0, 0, 0);
  return n;
}

inline s32 pick_imm(rng &r) {
  static const s32 imms[] = {0, 1, -1, 2, 3, 4, 7, 8, 15, 16, 31, 32, 63, 64, 255, 512, -512, -8};
  return r.one_in(4) ? (s32)r.next() : imms[r.below(ARRAY_SIZE(imms))];
}

// A memory access through one of the three bases, near its edges.
inline void pick_access(rng &r, u8 *base, s16 *off) {
  static const s16 ctx_offs[] = {0, 1, 2, 4, 6, 7, 8, -1, 16};
  static const s16 stack_offs[] = {-1, -2, -4, -8, -16, -64, -504, -512, -520, 0, 8};
  static const s16 value_offs[] = {0, 1, 4, 8, 12, 14, 15, 16, -1, -8};
  switch (r.below(4)) {
  case 0: *base = 6, *off = ctx_offs[r.below(ARRAY_SIZE(ctx_offs))]; break;
  case 1: *base = 10, *off = stack_offs[r.below(ARRAY_SIZE(stack_offs))]; break;
  case 2: *base = 8, *off = value_offs[r.below(ARRAY_SIZE(value_offs))]; break;
  default: *base = (u8)r.below(11), *off = (s16)(r.below(33) - 16); break;
  }
}

// One body instruction of the grammar at position at of len.
inline struct bpf_insn body_insn(rng &r, u32 at, u32 len) {
  static const u8 sizes[4] = {BPF_B, BPF_H, BPF_W, BPF_DW};
  u8 reg = (u8)r.below(r.one_in(4) ? 11 : 6);
  u8 src = (u8)r.below(11);
  switch (r.below(20)) {
  case 0: case 1: case 2: case 3: case 4: case 5: {
    u8 op = (u8)(r.below(14) << 4);
    u8 cls = r.one_in(3) ? BPF_ALU : BPF_ALU64;
    bool x = r.one_in(2);
    if (op == BPF_END || op == BPF_NEG) return I(cls | op, reg, 0, 0, op == BPF_END ? 16 << r.below(3) : 0);
    return I(cls | op | (x ? BPF_X : BPF_K), reg, x ? src : 0, 0, x ? 0 : pick_imm(r));
  }
  case 6: case 7: case 8: case 9: {
    u8 base;
    s16 off;
    pick_access(r, &base, &off);
    return I(BPF_LDX | BPF_MEM | sizes[r.below(4)], reg, base, off, 0);
  }
  case 10: case 11: case 12: case 13: {
    u8 base;
    s16 off;
    pick_access(r, &base, &off);
    if (r.one_in(2)) return I(BPF_ST | BPF_MEM | sizes[r.below(4)], base, 0, off, pick_imm(r));
    if (r.one_in(6)) return I(BPF_STX | BPF_XADD | (r.one_in(2) ? BPF_W : BPF_DW), base, src, off, 0);
    return I(BPF_STX | BPF_MEM | sizes[r.below(4)], base, src, off, 0);
  }
  case 14: case 15: case 16: case 17: case 18: {
    static const u8 ops[] = {BPF_JEQ, BPF_JGT, BPF_JGE, BPF_JSET, BPF_JNE, BPF_JSGT, BPF_JSGE,
                             BPF_JLT, BPF_JLE, BPF_JSLT, BPF_JSLE};
    // Forward only, and never past the epilogue's exit.
    s16 off = (s16)r.below(len - at - 1);
    bool x = r.one_in(3);
    u8 cls = r.one_in(4) ? BPF_JMP32 : BPF_JMP;
    return I(cls | ops[r.below(ARRAY_SIZE(ops))] | (x ? BPF_X : BPF_K), reg, x ? src : 0, off, x ? 0 : pick_imm(r));
  }
  default:
    // A broken encoding: any code, any registers and fields.
    return I((u8)r.next(), (u8)r.below(16), (u8)r.below(16), (s16)(r.below(9) - 4), pick_imm(r));
  }
}

// A program: the prologue, a body and an epilogue that returns 0, or with
// whole_result one of the registers that start as scalars, all 64 bits of it.
inline u32 generate(rng &r, struct bpf_insn *p, int map_fd, bool whole_result = false) {
  static const u8 scalars[] = {0, 1, 2, 3, 4, 5, 9};
  u32 n = prologue(p, map_fd);
  u32 body = 1 + r.below(MAX_BODY);
  u32 len = n + body + 2;
  for (u32 i = 0; i < body; i++, n++) p[n] = body_insn(r, n, len);
  if (whole_result)
    p[n++] = I(BPF_ALU64 | BPF_MOV | BPF_X, 0, scalars[r.below(ARRAY_SIZE(scalars))]);
  else
    p[n++] = I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0);
  p[n++] = I(EXIT);
  return n;
}

// Drops the program's maps (and its tail-call sites' registrations).
inline void release_maps(struct bpf_prog *prog) {
  bpf_prog_release_used_maps(prog->aux, prog->aux->used_maps, prog->aux->used_map_cnt);
  kfree(prog->aux->used_maps);
  prog->aux->used_maps = nullptr;
  prog->aux->used_map_cnt = 0;
}

// Verifies as a loader holding the capability set caps, one that asked
// for compilation when jit is set, a program of the test type unless ops
// and type say otherwise; the rewritten program, or null when refused (the
// verifier's answer in *err when asked).
inline struct bpf_prog *load_as(const struct bpf_insn *insns, u32 n, kernel_cap_t caps, bool jit,
                                int *err = nullptr, const struct bpf_verifier_ops *ops = &fuzz_ops, u32 type = 0) {
  struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(n), 0);
  if (err) *err = -ENOMEM;
  if (!prog) return nullptr;
  prog->len = n;
  prog->type = type;
  prog->jit_requested = jit;
  memcpy(prog->insnsi, insns, n * sizeof(*insns));
  const struct cred *saved = nullptr;
  struct cred *limited = nullptr;
  if (caps != CAP_FULL_SET) {
    limited = prepare_creds();
    limited->caps_effective = limited->caps_permitted = caps;
    limited->caps_inheritable = limited->caps_ambient = 0;
    saved = override_creds(limited);
  }
  struct verify_attr attr = {};
  int ret = verify_program(&prog, &attr, ops);
  if (limited) {
    revert_creds(saved);
    cred_put(limited);
  }
  if (err) *err = ret;
  if (ret) {
    release_maps(prog);
    bpf_prog_free_memory(prog);
    return nullptr;
  }
  return prog;
}

// Verifies as a loader with or without every capability.
inline struct bpf_prog *load(const struct bpf_insn *insns, u32 n, bool privileged) {
  return load_as(insns, n, privileged ? CAP_FULL_SET : CAP_EMPTY_SET, false);
}

inline void unload(struct bpf_prog *prog) {
  release_maps(prog);
  bpf_prog_free_memory(prog);
}

inline void log_program(u64 seed, u32 index, const struct bpf_insn *p, u32 n) {
  pr_info("bpf fuzz: seed %llu program %u, %u instructions:\n", (unsigned long long)seed, index, n);
  for (u32 i = 0; i < n; i++)
    pr_info("bpf fuzz:   %2u: %02x %x %x %d %d\n", i, p[i].code, p[i].dst_reg, p[i].src_reg, p[i].off, p[i].imm);
}

// Runs the program times times; the first escape found, or null.
inline const char *run_watched(const struct bpf_insn *insns, struct arena *a, const struct fuzz_map *m, rng &r,
                               u32 times) {
  for (u32 k = 0; k < times; k++) {
    fill(a, m, r);
    bpf_interp_run_on_stack(a->ctx, a->stack + STACK_BYTES, insns);
    if (const char *where = escaped(a, m)) return where;
  }
  return nullptr;
}

// Fills the stack below the caller with a known pattern, a different word
// at each place, so that what compiled code would find in its frame's
// register slots before writing them is the same on every run.
noinline inline void dirty_stack() {
  u32 junk[512];
  for (u32 i = 0; i < 512; i++) junk[i] = 0x5a000000u | (i * 0x10203u);
  asm volatile("" : : "r"(junk) : "memory");
}

// Runs a compiled program over a dirtied stack; the whole 64-bit R0 (edx:eax).
noinline inline u64 run_compiled(const struct bpf_prog *prog, const void *ctx) {
  typedef u64(BPF_RUN_CC * run64_fn)(const void *, const struct bpf_insn *);
  dirty_stack();
  return ((run64_fn)(void *)prog->bpf_func)(ctx, prog->insnsi);
}

inline bool open_map(struct ktest *t, struct fuzz_map *m) {
  union bpf_call_attr attr = {};
  attr.create.map_type = MAP_ARRAY;
  attr.create.key_size = 4;
  attr.create.value_size = VALUE_BYTES;
  attr.create.max_entries = 3;
  m->fd = (int)bpf_cmd_map_create(&attr, nullptr);
  if (m->fd < 0) {
    KT_FAIL(t, "map: %d", m->fd);
    return false;
  }
  m->map = bpf_map_by_fd(m->fd);
  u32 key = 0;
  m->values = (u8 *)m->map->ops->map_lookup_elem(m->map, &key);
  key = 1;
  if (!m->values || (u8 *)m->map->ops->map_lookup_elem(m->map, &key) != m->values + VALUE_BYTES) {
    KT_FAIL(t, "array elements are not adjacent");
    return false;
  }
  return true;
}

inline void close_map(struct fuzz_map *m) {
  bpf_map_put(m->map);
  fd_close_range((unsigned int)m->fd, (unsigned int)m->fd, 0);
}

}  // namespace bpf_gen
