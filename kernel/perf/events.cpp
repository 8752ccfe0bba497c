// Software performance events, smallest form: no event is ever opened, so nothing is counted.
#include "nolvo/types.h"

struct saved_regs;

void perf_sw_event_guarded(u32 event_id, u64 count, struct saved_regs *regs, u64 addr) {}
