// Memory set-up steps of the start routine and of the first task.
#include "nolvo/kernel.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/gfp.h"
#include "nolvo/lru.h"
#include "nolvo/slab.h"
#include "nolvo/workqueue.h"
#include "../startup/boot_services.h"

// The first low-memory page frame: memory starts at frame 0 on pc.
unsigned long min_low_pfn;

// A processor that went away hands its LRU batches and page lists back.
static int page_alloc_cpu_dead(unsigned int cpu) {
  lru_drain_batches_of_cpu((int)cpu);
  drain_all_cpu_pages(nullptr);
  return 0;
}

void __init page_alloc_cpuhp_setup(void) {
  int ret = __cpuhp_setup_state(CPUHP_PAGE_ALLOC_DEAD, "mm/page_alloc:dead", false, nullptr, page_alloc_cpu_dead,
                                false);
  WARN_ON(ret < 0);
}

// The workqueue for per-processor memory work; the zone reports make their files themselves.
void __init mm_internals_setup(void) { mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM, 0); }
