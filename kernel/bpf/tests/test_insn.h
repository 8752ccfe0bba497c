// One instruction of a test program, spelled field by field.
#pragma once

#include "nolvo/filter.h"

namespace bpf_test {

inline struct bpf_insn insn(u8 code, u8 dst, u8 src, s16 off, s32 imm) {
  return bpf_raw_insn(code, dst, src, off, imm);
}

}  // namespace bpf_test
