// Services of other parts that process creation and release call, in their
// smallest forms until those parts are built (each says what it stands for).
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/sched/task.h"
#include "../../startup/boot_services.h"
#include "fork_internal.h"
#include "task_internal.h"

// ---- performance events ------------------------------------------------------------

// Smallest form: no event watches task creation yet.
void perf_event_fork(struct task_struct *child) {}


