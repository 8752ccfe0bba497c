// Memory set-up steps of the start routine and of the first task, in the
// smallest forms of the services they stand for.
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/workqueue.h"
#include "../startup/boot_services.h"

// Smallest form: the first low-memory page frame is frame 0 until the DMA-mapping code sets it.
unsigned long min_low_pfn;

// Smallest form: nothing; the "mm/page_alloc:dead" state comes with CPU hot-plug states.
void __init page_alloc_cpuhp_setup(void) {}

// Smallest form: makes "mm_percpu_wq"; /proc/buddyinfo, pagetypeinfo, vmstat and zoneinfo come with the memory statistics files.
void __init mm_internals_setup(void) { mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM, 0); }
