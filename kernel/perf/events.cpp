// Software performance events, smallest form: no event is ever opened, so nothing is counted.
#include "nolvo/types.h"
#include "nolvo/perf_event.h"

struct saved_regs;
struct vm_area_struct;

void perf_sw_event_guarded(u32 event_id, u64 count, struct saved_regs *regs, u64 addr) {}

// Smallest form: no event asks for mapping records, so none is emitted.
void perf_record_mmap_region(struct vm_area_struct *area) {}

// Smallest form: no per-task event exists, so an exec has nothing to re-enable.
void perf_exec_notify(void) {}
// Smallest form: no event asks for name records, so none is emitted.
void perf_comm_notify(struct task_struct *task, bool exec) {}
// Smallest form: no task owns events yet, so there is nothing to detach.
void perf_task_events_detach(struct task_struct *task) {}
