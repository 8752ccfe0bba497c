// Processor errata and mitigations, smallest form: no erratum bits are derived and no mitigation is chosen yet.
#include "nolvo/kernel.h"
#include "nolvo/x86/bugs.h"
#include "cpu.h"

void cpu_set_bug_bits(struct cpu_data *c) {}
void cpu_select_mitigations(void) {}

// The modes and switches keep their defaults until the selection sets them.
int l1tf_mode = L1TF_MITIGATION_FLUSH;
int ibpb_always_on_switch;
int ibpb_conditional_on_switch;
