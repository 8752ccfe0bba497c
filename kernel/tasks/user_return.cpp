// The return-to-user work loop, smallest form: no scheduler, signal delivery or resume notifications exist yet, so there is no work.
#include <nolvo/sched.h>
#include <nolvo/x86/ptrace.h>

void user_return_work_loop(struct saved_regs *regs) {}
