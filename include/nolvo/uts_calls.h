// The personality word's bits the system-name calls look at, and what the
// tests of those calls read.
#pragma once

#include "nolvo/types.h"

struct seq_file;

// The 32-bit compatibility execution domain (the personality's low byte).
constexpr unsigned int PER_COMPAT32 = 0x8;
// Report an old release number.
constexpr unsigned int UNAME26 = 0x20000;

// The release the old-release bit reports: "2.6.<60 + minor><rest>"; its length.
int uts_old_release(char *buf, size_t size);
// The text of /proc/execdomains.
int execdomains_proc_show(struct seq_file *m, void *v);
