// The start-up step that marks the boot task's stack end.
#include "nolvo/kernel.h"
#include "../../startup/boot_services.h"

// Writes the marker; a kernel fault report finds it overwritten when the stack overran.
void task_stack_end_mark(unsigned long *stack_lowest_word) { *stack_lowest_word = STACK_END_MAGIC; }
