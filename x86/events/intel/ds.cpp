// Intel debug store: the per-processor area that describes the branch-trace
// and PEBS buffers to the processor.  The CPU entry area maps it.
#include "nolvo/kernel.h"
#include "nolvo/x86/perf_event.h"

// Smallest form: the area stays zero (no buffers) until PEBS and branch tracing set it up and register it.
__page_aligned_bss u8 cpu_debug_store[4096];

// Smallest form: no model has BTS or PEBS yet, so there are no buffers to reserve with the counters or to release.
void reserve_ds_buffers(void) {}
void release_ds_buffers(void) {}
