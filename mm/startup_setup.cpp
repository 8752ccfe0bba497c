// Memory set-up steps of the start routine and of the first task, in their
// smallest form until the page allocator and its companions exist.  The
// early allocator of slab_early.cpp serves every allocation meanwhile.
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/workqueue.h"
#include "../startup/boot_services.h"

// Smallest form: the first low-memory page frame is frame 0.
unsigned long min_low_pfn;

// Smallest form: nothing; the "mm/page_alloc:dead" state comes with the page allocator.
void __init page_alloc_cpuhp_setup(void) {}

// Smallest form: makes "mm_percpu_wq"; /proc/buddyinfo, pagetypeinfo, vmstat and zoneinfo come with procfs.
void __init mm_internals_setup(void) { mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM, 0); }
