// Services of other parts that process creation calls.
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/sched/task.h"
#include "../../startup/boot_services.h"
#include "fork_internal.h"
#include "task_internal.h"
#include "nolvo/perf_event.h"

// ---- performance events ------------------------------------------------------------

// The fork record for the events that watch task creation.
void perf_event_fork(struct task_struct *child) { perf_record_fork(child); }


