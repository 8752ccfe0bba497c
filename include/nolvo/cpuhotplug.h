// CPU hot-plug states: numbered states with a start-up and a tear-down
// callback.  The one CPU never goes away, so registering a state only runs
// its start-up callback when asked to.
#pragma once

#include "nolvo/compiler.h"

#define CPUHP_SOFTIRQ_DEAD 15

// 0 or a negative error.
int __cpuhp_setup_state(int state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                        int (*teardown)(unsigned int cpu), bool multi_instance);

struct hlist_node;
// Multi-instance states: their callbacks get the instance's link.
int cpuhp_setup_state_multi(int state, const char *name, int (*startup)(unsigned int cpu, struct hlist_node *node),
                            int (*teardown)(unsigned int cpu, struct hlist_node *node));
int cpuhp_state_add_instance_nocalls(int state, struct hlist_node *node);
int cpuhp_state_remove_instance_nocalls(int state, struct hlist_node *node);
