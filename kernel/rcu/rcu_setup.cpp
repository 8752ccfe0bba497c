// RCU: the start-up step of tasks RCU, in its smallest form until tasks RCU exists.
#include "nolvo/kernel.h"
#include "../../startup/boot_services.h"

// Smallest form: nothing; the tasks grace-period thread "%s_kthread" comes with tasks RCU.
void __init rcu_tasks_thread_start(void) {}
