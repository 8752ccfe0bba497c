// Performance events: the start-up step, in its smallest form.
#include "nolvo/kernel.h"
#include "../../startup/boot_services.h"

// Smallest form: nothing; the PMU registry and the per-CPU contexts come with performance events.
void __init perf_events_setup(void) {}
