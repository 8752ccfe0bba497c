// Software performance events, smallest form: no event is ever opened, so nothing is counted.
#include "nolvo/types.h"

struct saved_regs;
struct vm_area_struct;

void perf_sw_event_guarded(u32 event_id, u64 count, struct saved_regs *regs, u64 addr) {}

// Smallest form: no event asks for mapping records, so none is emitted.
void perf_record_mmap_region(struct vm_area_struct *area) {}
