// Interrupt descriptors: the start-up steps the start-up sequence calls, in
// the smallest forms of the services they stand for.
#include "nolvo/kernel.h"
#include "../../startup/boot_services.h"

// Smallest form: nothing; the /proc/irq tree is the part of the interrupt statistics files still to come.
void __init irq_proc_init(void) {}
