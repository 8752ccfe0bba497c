// The Atom power-management controller's registers: 0, or -ENODEV before
// its set-up found one.
#pragma once

#include "nolvo/types.h"

int pmc_atom_read(int offset, u32 *value);
int pmc_atom_write(int offset, u32 value);
