// Process creation, pids and signals: the start-up steps and lookups the
// start-up sequence calls, in their smallest form until tasks exist.
#include "nolvo/kernel.h"
#include "../../startup/boot_services.h"

// Smallest form: writes the marker; the task code later checks it on every switch.
__weak void task_stack_end_mark(unsigned long *stack_lowest_word) { *stack_lowest_word = STACK_END_MAGIC; }

// Smallest form: prints the limits; the "pid" cache and the namespace allocator come with pids.
__weak void __init pid_setup(void) { pr_info("pid_max: default: %u minimum: %u\n", 32768u, 301u); }

// Smallest form: nothing; the "task_struct" cache and the fork limits come with process creation.
__weak void __init fork_setup(void) {}

// Smallest form: nothing; the "sighand_cache" ... "vm_area_struct" caches come with process creation.
__weak void __init proc_caches_setup(void) {}

// Smallest form: nothing; the "sigqueue" cache comes with signals.
__weak void __init signals_setup(void) {}

// Smallest form: no pid records exist yet, so there is none to return.
__weak struct pid *get_task_pid(struct task_struct *task, int type) { return nullptr; }
