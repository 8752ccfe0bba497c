// Control groups: the start-up steps the start-up sequence calls, in their
// smallest form until control groups exist.
#include "nolvo/kernel.h"
#include "nolvo/cgroup.h"
#include "../../startup/boot_services.h"

// Smallest form: nothing; the default root and the controller checks come with control groups.
void __init cgroup_setup_early(void) {}

// Smallest form: nothing; the hierarchy and the controllers' files come with control groups.
void __init cgroup_setup(void) {}

// The unified hierarchy's "memory_recursiveprot" mount option; no hierarchy is mounted yet.
bool cgroup_memory_recursive_prot;
