// System-call handlers.
//
// Every handler takes the saved_regs frame of the call and returns the
// result, which becomes the frame's ax: a value from -4095 to -1 is a
// negated error number.  Arguments 1 to 6 are the frame's bx, cx, dx, si,
// di and bp.
//
// The slots are listed in x86/entry/syscalls/syscall_32.tbl; the build
// generates the table and the handlers' prototypes from that list.  A
// handler is a C-linkage function, `extern "C" long sys_NAME(struct
// saved_regs *regs)`, entered in the list's third column.
#pragma once

#include "nolvo/compiler.h"

struct saved_regs;

typedef long (*syscall_fn_t)(struct saved_regs *regs);

extern "C" {
// The handler of every slot without a call: -ENOSYS.
long syscall_not_implemented(struct saved_regs *regs);
}
