// One instruction of a test program, spelled field by field.
#pragma once

#include "nolvo/filter.h"

namespace bpf_test {

inline struct bpf_insn insn(u8 code, u8 dst, u8 src, s16 off, s32 imm) {
  struct bpf_insn i = {};
  i.code = code;
  i.dst_reg = dst;
  i.src_reg = src;
  i.off = off;
  i.imm = imm;
  return i;
}

}  // namespace bpf_test
