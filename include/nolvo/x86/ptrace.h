// The register frame saved at every kernel entry.
#pragma once

// Byte offsets into saved_regs, usable from assembly; moving a field there means changing its
// number here.
#define PT_BX 0
#define PT_CX 4
#define PT_DX 8
#define PT_SI 12
#define PT_DI 16
#define PT_BP 20
#define PT_AX 24
#define PT_DS 28
#define PT_ES 32
#define PT_FS 36
#define PT_GS 40
#define PT_ORIG_AX 44
#define PT_IP 48
#define PT_CS 52
#define PT_FLAGS 56
#define PT_SP 60
#define PT_SS 64

#ifndef __ASSEMBLY__
#include "nolvo/types.h"

struct saved_regs {
  unsigned long bx, cx, dx, si, di, bp, ax;
  unsigned long ds, es, fs, gs;
  unsigned long orig_ax;
  unsigned long ip, cs, flags, sp, ss;
};
// Only the size and four offsets are checked, so swapping bx and cx would still compile.
static_assert(sizeof(saved_regs) == 17 * 4);
static_assert(__builtin_offsetof(saved_regs, gs) == PT_GS);
static_assert(__builtin_offsetof(saved_regs, orig_ax) == PT_ORIG_AX);
static_assert(__builtin_offsetof(saved_regs, ip) == PT_IP);
static_assert(__builtin_offsetof(saved_regs, ss) == PT_SS);

// The low two bits of cs hold the privilege level: 0x73 gives 3, user; 0x60 gives 0, kernel.
static inline bool user_mode(const struct saved_regs *regs) { return (regs->cs & 3) != 0; }
#endif
