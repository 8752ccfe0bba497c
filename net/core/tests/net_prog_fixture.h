// Programs for the networking-type tests: instruction builders, and a
// verified, runnable program of a given type made from an instruction table.
#pragma once

#include "net/bpf_net.h"
#include "nolvo/bpf_map.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace net_prog {

inline struct bpf_insn I(u8 code, u8 dst = 0, u8 src = 0, s16 off = 0, s32 imm = 0) {
  return bpf_raw_insn(code, dst, src, off, imm);
}
constexpr u8 LDX_B = 0x71, LDX_H = 0x69, LDX_W = 0x61, LDX_DW = 0x79, STX_B = 0x73, STX_H = 0x6b, STX_W = 0x63,
             STX_DW = 0x7b, MOV_K = 0xb7, MOV_X = 0xbf, ADD_K = 0x07, EXIT = 0x95, CALL = 0x85, JGT_X = 0x2d,
             JNE_K = 0x55, JEQ_K = 0x15, LD_ABS_B = 0x30, LD_ABS_H = 0x28;

// Verifies the instructions as a program of the type (an error when the
// verifier refuses them) and makes the result runnable.
inline struct bpf_prog *make(u32 type, const struct bpf_insn *insns, u32 n, u32 expected_attach = 0) {
  struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(n), 0);
  if (!prog) return (struct bpf_prog *)ERR_PTR(-ENOMEM);
  prog->type = type;
  prog->expected_attach = expected_attach;
  prog->len = n;
  memcpy(prog->insnsi, insns, n * sizeof(*insns));
  struct verify_attr attr = {};
  int err = verify_program(&prog, &attr, bpf_net_verifier_ops(type));
  if (err) {
    bpf_prog_free_memory(prog);
    return (struct bpf_prog *)ERR_PTR(err);
  }
  prog = bpf_prog_select_runtime(prog, &err);
  if (err) return (struct bpf_prog *)ERR_PTR(err);
  return prog;
}

// Whether the verifier accepts them.
inline int verdict(u32 type, const struct bpf_insn *insns, u32 n, u32 expected_attach = 0) {
  struct bpf_prog *p = make(type, insns, n, expected_attach);
  if (IS_ERR(p)) return (int)PTR_ERR(p);
  bpf_prog_put(p);
  return 0;
}

} // namespace net_prog
