// The test framework's hooks in the appliance image, which links no test
// code: no case runs, so no trap is expected, a halt has no run to report
// and the command line selects no suite.
#include "nolvo/ktest.h"

bool ktest_trap_hook(struct saved_regs *regs, int vector, unsigned long error_code, unsigned long cr2) {
  return false;
}

void ktest_abort(const char *why) {}

bool ktest_running(void) { return false; }

void ktest_run_selected(const char *cmdline) {}
