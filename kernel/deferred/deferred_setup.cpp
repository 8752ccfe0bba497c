// Workqueues and asynchronous calls: the start-up steps the start-up
// sequence calls, in their smallest form until they exist.
#include "nolvo/kernel.h"
#include "../../startup/boot_services.h"

// Smallest form: nothing; the "pool_workqueue" cache, the pools and the system workqueues come with workqueues.
void __init workqueue_setup_early(void) {}

// Smallest form: nothing; the first workers and the rescuers come with workqueues.
void __init workqueue_setup_late(void) {}

// Smallest form: no asynchronous call can be pending, so there is nothing to wait for.
void async_synchronize_full(void) {}
