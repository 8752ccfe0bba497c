// Crash-dump information for a crash kernel.  Kexec, the crash image and the
// information page come with the kexec service.
#include "nolvo/kernel.h"
#include "nolvo/crash_core.h"

// Smallest form: the information page exists only with kexec and crash dumps; until then the line is dropped.
void vmcoreinfo_append(const char *fmt, ...) {}

// Smallest form: the "elfcorehdr" set-up word comes with crash dumps, so this kernel is never a capture kernel.
unsigned long long elfcorehdr_addr = ~0ull;
