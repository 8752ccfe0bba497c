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

// The map-creation record's first six fields (a caller may add more before bpf(0)).
[[maybe_unused]] void map_record(uint32_t type, uint32_t ksize, uint32_t vsize, uint32_t max, uint32_t flags = 0,
                                 uint32_t inner = 0) {
  clear();
  put<uint32_t>(0, type);
  put<uint32_t>(4, ksize);
  put<uint32_t>(8, vsize);
  put<uint32_t>(12, max);
  put<uint32_t>(16, flags);
  put<uint32_t>(20, inner);
}
// Map creation (command 0) from those fields: the descriptor or -errno.
[[maybe_unused]] long map_create(uint32_t type, uint32_t ksize, uint32_t vsize, uint32_t max, uint32_t flags = 0,
                                 uint32_t inner = 0) {
  map_record(type, ksize, vsize, max, flags, inner);
  return bpf(0);
}
// The load record of a GPL program of `n` instructions (a caller may add fields before bpf(5)).
[[maybe_unused]] void prog_record(uint32_t type, const insn *code, uint32_t n) {
  clear();
  put<uint32_t>(0, type);
  put<uint32_t>(4, n);
  put<uint64_t>(8, addr(code));
  put<uint64_t>(16, addr("GPL"));
}
// Loads that program: the descriptor or -errno.
[[maybe_unused]] long prog_load(uint32_t type, const insn *code, uint32_t n) {
  prog_record(type, code, n);
  return bpf(5);
}
// One test run (command 10) on a zeroed 60-byte packet: the program's return value, or -errno.
[[maybe_unused]] long run_on_zero_packet(long prog) {
  static char pkt[64];
  clear();
  put<uint32_t>(0, (uint32_t)prog);
  put<uint32_t>(8, 60);
  put<uint64_t>(16, addr(pkt));
  put<uint32_t>(32, 1);
  long r = bpf(10);
  return r ? r : (long)get<uint32_t>(4);
}
// The record of a command on one element of a map (lookup, update, delete, next key).
[[maybe_unused]] void elem_record(long fd, const void *key, void *value, uint64_t flags = 0) {
  clear();
  put<uint32_t>(0, (uint32_t)fd);
  put<uint64_t>(8, addr(key));
  put<uint64_t>(16, addr(value));
  put<uint64_t>(24, flags);
}
[[maybe_unused]] long map_elem(long cmd, long fd, const void *key, void *value, uint64_t flags = 0) {
  elem_record(fd, key, value, flags);
  return bpf(cmd);
}
// The information record (command 15) of the object behind `fd`, `size` bytes of it into `info`: 0 or -errno.
[[maybe_unused]] long obj_info(long fd, void *info, uint32_t size) {
  clear();
  put<uint32_t>(0, (uint32_t)fd);
  put<uint32_t>(4, size);
  put<uint64_t>(8, addr(info));
  return bpf(15);
}
// Lifts the locked-memory limit that the maps' and programs' charges count
// against: earlier cases' objects return their charge only after their
// deferred frees, which a loaded host delays.
[[maybe_unused]] void no_memlock_limit() {
  struct { unsigned long cur, max; } unlimited = {~0ul, ~0ul};
  sys::call(75, 8, (long)&unlimited);  // RLIMIT_MEMLOCK
}

// Programs that hold objects for tools to inspect: a whole file written (or
// nothing when it cannot be created), then sleeping until killed.
[[maybe_unused]] void write_file(const char *path, const void *data, size_t n) {
  long f = sys::open(path, sys::O_WRONLY | sys::O_CREAT | sys::O_TRUNC, 0644);
  if (f < 0) return;
  sys::write((int)f, data, n);
  sys::close((int)f);
}
[[noreturn, maybe_unused]] void hold_forever() {
  for (;;) {
    struct { long s, ns; } t = {60, 0};
    sys::call(sys::NR_NANOSLEEP, (long)&t, 0);
  }
}

}  // namespace
