// Processor errata and mitigations, smallest form: no erratum bits are derived and no mitigation is chosen yet.
#include "nolvo/kernel.h"
#include "cpu.h"

void cpu_set_bug_bits(struct cpu_data *c) {}
void cpu_select_mitigations(void) {}
