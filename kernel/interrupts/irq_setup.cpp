// Interrupt descriptors: the start-up steps the start-up sequence calls, in
// their smallest form until interrupt descriptors exist.
#include "nolvo/kernel.h"
#include "../../startup/boot_services.h"

// Smallest form: nothing; the descriptors ("NR_IRQS: ...") and the vector domain come with them.
__weak void __init irq_setup_early(void) {}

// Smallest form: nothing; /proc/irq comes with the /proc files of interrupts.
__weak void __init irq_proc_init(void) {}
