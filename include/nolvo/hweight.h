// Software population count for processors without the POPCNT instruction.
//
// The generic bit-count helpers (hweight32, hweight64, ...) are in
// <nolvo/bitops.h>.  These are the out-of-line routines that stand in for
// POPCNT at an inline call site: operand in %eax (%edx:%eax for 64 bits),
// count in %eax, no other register changed.  With regparm they can also be
// called as ordinary functions.
#pragma once

#include "nolvo/compiler.h"

extern "C" {
__attribute__((regparm(1))) unsigned int __sw_hweight32(unsigned int w);
__attribute__((regparm(2))) unsigned int __sw_hweight64(u64 w);
}

// The call-site forms: one call that clobbers only the result register.
static __always_inline unsigned int arch_hweight32(unsigned int w) {
  unsigned int r;
  __asm__("call __sw_hweight32" : "=a"(r) : "a"(w) : "cc");
  return r;
}

static __always_inline unsigned int arch_hweight64(u64 w) {
  unsigned int r;
  __asm__("call __sw_hweight64" : "=a"(r) : "A"(w) : "cc");
  return r;
}
