// Crash-dump information: the text a crash kernel reads to find its way
// through this kernel's memory.
#pragma once

#include "nolvo/compiler.h"

// Appends one formatted line (79 characters at most) to the information text.
void vmcoreinfo_append(const char *fmt, ...) __printf(1, 2);

// The old kernel's core header when this kernel captures a crash dump; all
// ones on a normal boot.
extern unsigned long long elfcorehdr_addr;
