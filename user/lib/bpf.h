// The bpf() system call of the test programs: one attribute record, filled
// field by field at its byte offsets, and the instruction word of a program.
#pragma once

#include <stdint.h>

#include "sys.h"

namespace {

constexpr long NR_BPF = 357;

struct insn {
  uint8_t code;
  uint8_t regs;  // destination register in the low nibble, source in the high one
  int16_t off;
  int32_t imm;
};
static_assert(sizeof(insn) == 8);
[[maybe_unused]] constexpr insn I(uint8_t code, uint8_t dst = 0, uint8_t src = 0, int16_t off = 0, int32_t imm = 0) {
  return {code, (uint8_t)(dst | src << 4), off, imm};
}

// The attribute record, with room for the 4096-byte forms; a call passes the size it means.
alignas(8) unsigned char rec[4100];

[[maybe_unused]] void clear() {
  for (auto &b : rec) b = 0;
}
template <typename T> void put(unsigned int off, T v) { __builtin_memcpy(rec + off, &v, sizeof(v)); }
template <typename T> T get(unsigned int off) {
  T v;
  __builtin_memcpy(&v, rec + off, sizeof(v));
  return v;
}
// A pointer as the record's 64-bit address field holds it.
[[maybe_unused]] uint64_t addr(const void *p) { return (uint32_t)(unsigned long)p; }
[[maybe_unused]] long bpf(long cmd, long size = 120) { return sys::call(NR_BPF, cmd, (long)rec, size); }

}  // namespace
