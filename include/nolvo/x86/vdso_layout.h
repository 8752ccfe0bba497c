// The fixed layout of the shared system-call image "nolvo-gate.so.1" and of
// the signal frames its trampolines return from: offsets that user space,
// the image's own code and the kernel all depend on.  Usable from assembly.
#pragma once

#include "nolvo/version.h"

#define GATE_IMAGE_SIZE 0x1000
#define GATE_OFF_VSYSCALL 0x540
#define GATE_OFF_LANDING 0x549
#define GATE_OFF_SIGRETURN 0x560
#define GATE_OFF_RT_SIGRETURN 0x570
#define GATE_OFF_ALT 0xb42
#define GATE_ALT_LEN 0x54
// The data area lies below the image: the data page, then three pages
// that are never provided.
#define GATE_DATA_START (-0x4000)
#define GATE_DATA_PAGE (-0x4000)
#define GATE_DATA_SIZE 0x4000
// The clock data records start this far into the data page.
#define GATE_CLOCK_DATA_OFF 0x80

// Processor features the patch records name (word * 32 + bit).
#define GATE_FEATURE_SEP 11
#define GATE_FEATURE_RDTSCP 59
#define GATE_FEATURE_LFENCE_RDTSC 114

#define GATE_NR_SIGRETURN 119
#define GATE_NR_RT_SIGRETURN 173
#define GATE_NR_GETTIMEOFDAY 78
#define GATE_NR_CLOCK_GETTIME 265
#define GATE_NR_CLOCK_GETRES 266
#define GATE_NR_CLOCK_GETTIME64 403

#define GATE_VERSION_CODE NOLVO_VERSION_CODE

// Signal context field offsets.
#define SIGCONTEXT_OFF_EDI 16
#define SIGCONTEXT_OFF_ESI 20
#define SIGCONTEXT_OFF_EBP 24
#define SIGCONTEXT_OFF_ESP 28
#define SIGCONTEXT_OFF_EBX 32
#define SIGCONTEXT_OFF_EDX 36
#define SIGCONTEXT_OFF_ECX 40
#define SIGCONTEXT_OFF_EAX 44
#define SIGCONTEXT_OFF_EIP 56
// The context inside the real-time frame.
#define RT_SIGFRAME_OFF_CONTEXT 164
