// The kernel's symbol table: names of the functions in core and start-up
// text, for printing code addresses.  Built from the linked image by
// tools/kallsyms.py and linked in by a second pass.
#pragma once

#include "nolvo/types.h"

// The name of the function holding `addr` (table storage, never freed), or
// null outside all known text.  *size and *offset (each may be null) get
// the function's extent and the address's offset into it.
const char *kallsyms_lookup(unsigned long addr, unsigned long *size, unsigned long *offset);
