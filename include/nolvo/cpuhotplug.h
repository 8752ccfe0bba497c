// CPU hot-plug states: numbered states with a start-up and a tear-down
// callback, kept in one table.  The one CPU never goes away and is online
// before anything registers, so registering a state with the invoke flag
// runs its start-up callback at once, and removing one its tear-down.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/list.h"

// The numbers are fixed by their callers.  Below CPUHP_BP_PREPARE_DYN:
// prepare and dead states; two ranges are handed out on request (ask for
// their first number); CPUHP_ONLINE is the fully online state.
#define CPUHP_OFFLINE 0
#define CPUHP_SOFTIRQ_DEAD 15
#define CPUHP_PRINTK_DEAD 26
#define CPUHP_MM_MEMCQ_DEAD 27
#define CPUHP_RADIX_DEAD 29
#define CPUHP_PAGE_ALLOC_DEAD 30
#define CPUHP_BP_PREPARE_DYN 67
#define CPUHP_BP_PREPARE_DYN_END 87
#define CPUHP_AP_ONLINE_DYN 185
#define CPUHP_AP_ONLINE_DYN_END 215
#define CPUHP_ONLINE 219

// Registers state 1 to 218, or the first free one of a dynamic range:
// the number handed out for a dynamic range, 0 for a fixed state, or
// -EINVAL, -EBUSY (already named), -ENOSPC (range full), -EAGAIN or the
// start-up callback's error (the state is left free).  The _cpuslocked
// form is for callers that hold the processor lock.
int __cpuhp_setup_state(int state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                        int (*teardown)(unsigned int cpu), bool multi_instance);
int __cpuhp_setup_state_cpuslocked(int state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                                   int (*teardown)(unsigned int cpu), bool multi_instance);
// A multi-instance state's callbacks take the instance too.
static inline int cpuhp_setup_state_multi(int state, const char *name,
                                          int (*startup)(unsigned int cpu, struct hlist_node *node),
                                          int (*teardown)(unsigned int cpu, struct hlist_node *node)) {
  return __cpuhp_setup_state(state, name, false, (int (*)(unsigned int))(void *)startup,
                             (int (*)(unsigned int))(void *)teardown, true);
}
// Frees the state (with the tear-down when invoke is set); a number
// outside 1 to 218 stops the kernel.
void __cpuhp_remove_state(int state, bool invoke);
void __cpuhp_remove_state_cpuslocked(int state, bool invoke);
// Instances of a multi-instance state (-EINVAL for another state): added
// at the head of its list after the start-up callback (whose error keeps
// it out), removed after the tear-down.
int __cpuhp_state_add_instance(int state, struct hlist_node *node, bool invoke);
int __cpuhp_state_remove_instance(int state, struct hlist_node *node, bool invoke);
static inline int cpuhp_state_add_instance_nocalls(int state, struct hlist_node *node) {
  return __cpuhp_state_add_instance(state, node, false);
}
static inline int cpuhp_state_remove_instance_nocalls(int state, struct hlist_node *node) {
  return __cpuhp_state_remove_instance(state, node, false);
}
// The state's name, or null while it is free.
const char *cpuhp_state_name(int state);
// The boot processor's state, and a failure injected into the next call
// of a state's callback (-EAGAIN).
int cpuhp_boot_cpu_state(void);
void cpuhp_fail_next_call(int state);

bool cpu_mitigations_off(void);
bool cpu_mitigations_auto_nosmt(void);
// The active-processor mask as a word, and the count of online processors.
unsigned long cpu_active_word(void);
unsigned int num_online_cpus(void);
