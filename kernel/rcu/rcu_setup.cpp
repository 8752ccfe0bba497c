// RCU: the start-up steps the start-up sequence calls, in their smallest
// form until RCU exists.
#include "nolvo/kernel.h"
#include "../../startup/boot_services.h"

// Smallest form: nothing; the RCU softirq (9) and SRCU's start come with RCU.
void __init rcu_setup(void) {}

// Smallest form: nothing; RCU learns here that grace periods may now need a switch.
void __init rcu_scheduler_starting(void) {}

// Smallest form: nothing; the tasks grace-period thread "%s_kthread" comes with tasks RCU.
void __init rcu_tasks_thread_start(void) {}
