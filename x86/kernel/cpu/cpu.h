// Set-up steps shared by the identification code and the vendor records.
#pragma once

#include "nolvo/x86/processor.h"

// The "Unknown" vendor's set-up.
void cpu_default_init(struct cpu_data *c);

// Erratum bits of the boot processor, and the mitigation choice.
void cpu_set_bug_bits(struct cpu_data *c);
void cpu_select_mitigations(void);

// Split-lock detection and TSX control set-up.
void split_lock_setup(struct cpu_data *c);
void tsx_setup(void);
