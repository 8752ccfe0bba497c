// NMI entry body, smallest form: the NMI entry bookkeeping only; no NMI handler classes exist yet.
#include "nolvo/kernel.h"
#include "nolvo/x86/traps.h"

extern "C" void nmi_entry_body(struct saved_regs *regs, unsigned long error_code) {
  exception_entry_state state = nmi_entry_enter(regs);
  nmi_entry_exit(regs, state);
}
