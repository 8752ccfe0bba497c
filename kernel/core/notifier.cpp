// The die notifier chain, smallest form: nobody registers on it yet, so every call answers "done".
#include "nolvo/notifier.h"

int die_notifier_call_chain(unsigned long event, const char *message, struct saved_regs *regs,
                            long error_code, int trapnr, int signo) {
  return NOTIFY_DONE;
}
