// User-mode instruction prevention emulation, smallest form: nothing is emulated, so the fault goes on to SIGSEGV.
#include "nolvo/x86/ptrace.h"

bool x86_umip_fixup(struct saved_regs *regs) { return false; }
