// Side-band records that other subsystems report: they come with the ring
// buffer, until which no event receives them.
#include "nolvo/types.h"
#include "nolvo/perf_event.h"

struct vm_area_struct;

// Smallest form: no event asks for mapping records, so none is emitted.
void perf_record_mmap_region(struct vm_area_struct *area) {}

// Smallest form: no event asks for name records, so none is emitted.
void perf_comm_notify(struct task_struct *task, bool exec) {}
