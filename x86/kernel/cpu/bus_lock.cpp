// Split-lock detection, smallest form: detection is never switched on, so no user alignment fault is a split lock.
#include "nolvo/x86/ptrace.h"
#include "cpu.h"

bool split_lock_handle_user(struct saved_regs *regs, unsigned long error_code) { return false; }

void split_lock_setup(struct cpu_data *c) {}
