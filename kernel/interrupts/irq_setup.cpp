// Interrupt descriptors: the start-up steps the start-up sequence calls, in
// their smallest form until interrupt descriptors exist.
#include "nolvo/kernel.h"
#include "../../startup/boot_services.h"

// Smallest form: nothing; /proc/irq comes with the /proc files of interrupts.
void __init irq_proc_init(void) {}
