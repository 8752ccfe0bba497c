// A counted loop whose one taken branch is known, for the tests of branch
// records: "dec; jnz" back to its head, run for a while of wall time.
#pragma once

#include "sys.h"

extern "C" void branch_loop(long n);
extern "C" char branch_loop_head[], branch_loop_branch[], branch_loop_end[];
asm(".text\n"
    ".globl branch_loop\n"
    "branch_loop:\n"
    "  movl 4(%esp), %ecx\n"
    ".globl branch_loop_head\n"
    "branch_loop_head:\n"
    "  decl %ecx\n"
    ".globl branch_loop_branch\n"
    "branch_loop_branch:\n"
    "  jnz branch_loop_head\n"
    "  ret\n"
    ".globl branch_loop_end\n"
    "branch_loop_end:\n");

namespace branch_loop_run {

constexpr unsigned long long KERNEL_START = 0xc0000000ull;

// Runs the loop until `done` says so or `ms` milliseconds passed.
template <typename F>
void until(long ms, F done) {
  for (long long end = sys::now_us() + ms * 1000LL; sys::now_us() < end && !done();) branch_loop(1000000);
}

// An address inside the loop's code.
inline bool inside(unsigned long long a) {
  return a >= (unsigned long)branch_loop && a < (unsigned long)branch_loop_end;
}

// The loop's back edge.
inline bool back_edge(unsigned long long from, unsigned long long to) {
  return from == (unsigned long)branch_loop_branch && to == (unsigned long)branch_loop_head;
}

}  // namespace branch_loop_run
