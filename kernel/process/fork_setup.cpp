// Process creation, pids and signals: the start-up steps and lookups the
// start-up sequence calls, in their smallest form until tasks exist.
#include "nolvo/kernel.h"
#include "../../startup/boot_services.h"

// Smallest form: writes the marker; the task code later checks it on every switch.
void task_stack_end_mark(unsigned long *stack_lowest_word) { *stack_lowest_word = STACK_END_MAGIC; }

// Smallest form: nothing; the "sigqueue" cache comes with signals.
void __init signals_setup(void) {}
