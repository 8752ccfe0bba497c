// The core-dump mode of an address space (bits 0-1 of its state flags) and
// the system-wide mode for programs that changed privileges.
#pragma once

struct mm_struct;

#define SUID_DUMP_DISABLE 0  // not dumpable
#define SUID_DUMP_USER 1     // dumpable
#define SUID_DUMP_ROOT 2     // dumped readable by root only

// sysctl "suid_dumpable": the mode set when credentials lose privileges.
extern int suid_dumpable;

void mm_set_dumpable_mode(struct mm_struct *mm, int mode);
int mm_dumpable_mode(const struct mm_struct *mm);
